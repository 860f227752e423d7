// The WebSocket peers a test program runs its backend-neutral cases against,
// one set per OS: on Linux the in-process server and the npm `ws` server, on
// Windows (under Wine) the npm `ws` server that scripts/test-extra starts.
#ifndef ORVEX_TESTING_WS_PEER_H_
#define ORVEX_TESTING_WS_PEER_H_

#include <chrono>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace orvex::testing {

// Where one peer listens, each a URL without its path. The plain listener
// serves every path the cases use:
//   /echo, /headers, /close/<code>, /vanish, /reject  as in ws_test_server.h
//   /rawclose/<id>/<hex>   sends a close frame with the payload <hex> as it
//                          is, valid or not, and keeps the code of the
//                          client's answering close frame under <id>
//   /rawclose-answer/<id>  sends that code as text once it is known ("none"
//                          for a frame without one, "-1" for no frame)
struct WsPeerUrls {
  std::string plain;      // ws://127.0.0.1:<port>
  std::string trusted;    // wss://localhost:<port>, a certificate of the test CA
  std::string untrusted;  // wss://localhost:<port>, a self-signed certificate
  std::string hold;       // ws://127.0.0.1:<port>, never answers the opening handshake
  std::string ca_file;    // the test CA, PEM, as a path of this OS
  std::string refusing;   // ws://127.0.0.1:<port>/echo on a port nothing listens on
};

class WsPeer {
 public:
  virtual ~WsPeer() = default;
  const WsPeerUrls& urls() const { return urls_; }

  // What only a peer in this process can see; a peer elsewhere cannot tell
  // and answers at once (true, or nothing).
  // Waits until the hold listener has accepted `count` connections.
  virtual bool WaitHeld(size_t /*count*/, std::chrono::milliseconds /*timeout*/) { return true; }
  // Waits until `count` clients sent the plain listener a close frame on
  // /echo, /headers or /close/<code>, and returns the codes seen so far.
  virtual std::optional<std::vector<int>> WaitClientCloses(size_t /*count*/,
                                                           std::chrono::milliseconds /*timeout*/) {
    return std::nullopt;
  }

 protected:
  WsPeerUrls urls_;
};

// One peer the cases can run against. `start` brings up a fresh one for a
// test, or returns null and says why (the test then skips).
struct WsPeerSource {
  const char* name;  // the suffix of the test names
  std::unique_ptr<WsPeer> (*start)(std::string* why_not);
};

// For test names and failure messages.
inline void PrintTo(const WsPeerSource& source, std::ostream* os) {
  *os << source.name;
}

// The peers of this OS.
std::vector<WsPeerSource> WsPeerSources();

}  // namespace orvex::testing

#endif  // ORVEX_TESTING_WS_PEER_H_
