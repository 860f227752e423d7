// Loopback WebSocket peers for tests, demos and benchmarks.
#ifndef ORVEX_TESTING_WS_TEST_SERVER_H_
#define ORVEX_TESTING_WS_TEST_SERVER_H_

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvex::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// An in-process server, one thread per connection. What a connection does is
// chosen by the request path:
//   /echo           echoes every message, text as text and binary as binary
//   /headers        sends the handshake's request headers ("Name: value" lines,
//                   in the order received) as one text message, then echoes
//   /close/<code>   closes at once with <code> and the reason "bye"
//   /rawclose/<hex> sends a close frame with the payload <hex> as it is, valid
//                   or not, and waits for the client's close frame (0 when it
//                   holds no code, -1 when none came)
//   /rawclose-split/<hex>  the same, the frame sent a byte at a time
//   /rawclose/<id>/<hex>   the same, the answer also kept under <id> for
//   /rawclose-answer/<id>  which sends it as text once it is known ("none"
//                          for a frame without a code, "-1" for no frame)
//   /vanish         goes silent after the handshake: reads nothing, answers no
//                   ping, keeps the socket open
//   /push/<n>/<sz>  sends n binary messages of sz bytes (each starts with its
//                   index as decimal text, then '.' padding), then echoes
//   /reject         answers the handshake with HTTP 403
class WsTestServer {
 public:
  struct Options {
    bool tls = false;
    std::string cert_file;  // PEM chain, with tls
    std::string key_file;   // PEM key, with tls
    // Accepts TCP connections and never answers the opening handshake.
    bool hold_handshake = false;
  };

  WsTestServer();
  explicit WsTestServer(Options options);
  ~WsTestServer();
  WsTestServer(const WsTestServer&) = delete;
  WsTestServer& operator=(const WsTestServer&) = delete;

  uint16_t port() const { return port_; }
  // ws://127.0.0.1:<port><path>, or wss:// with tls.
  std::string Url(const std::string& path) const;

  // Request headers of the latest opening handshake, in the order received.
  HeaderList LastHandshakeHeaders() const;
  // Waits until `count` clients have sent a close frame (on /close/<code>:
  // their reply to the server's) (or `timeout`
  // passes) and returns the close codes seen so far.
  std::vector<int> WaitForClientCloses(size_t count, std::chrono::milliseconds timeout) const;
  // Waits until `count` TCP connections were accepted.
  bool WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
};

// A test CA and certificates for 127.0.0.1 and localhost, made once per
// process with the openssl command in a fresh temporary directory.
struct TestCertificates {
  std::string ca_file;           // the test CA, PEM
  std::string server_cert_file;  // issued by the test CA
  std::string server_key_file;
  std::string untrusted_cert_file;  // self-signed, trusted by nobody
  std::string untrusted_key_file;
  std::string other_host_cert_file;  // issued by the test CA for other.invalid only
  std::string other_host_key_file;
};
// Null when the openssl command failed (the reason goes to standard error).
const TestCertificates* GetTestCertificates();

// The npm `ws` server (testing/ws/node/server.js) in a child process on a
// loopback port. Paths: /echo, /headers, /close/<code>, /vanish, /reject and
// the /rawclose/<id>/<hex> pair, as above.
class NodeWsPeer {
 public:
  struct Options {
    // Also listen with TLS: "tls" with a certificate of the test CA,
    // "untrusted" with a self-signed one (each a PEM chain and key).
    std::string tls_cert_file, tls_key_file;
    std::string untrusted_cert_file, untrusted_key_file;
    // Also a "hold" listener that never answers the opening handshake.
    bool hold = false;
  };
  NodeWsPeer();
  explicit NodeWsPeer(const Options& options);
  ~NodeWsPeer();
  NodeWsPeer(const NodeWsPeer&) = delete;
  NodeWsPeer& operator=(const NodeWsPeer&) = delete;

  bool ok() const { return port_ != 0; }
  const std::string& error() const { return error_; }
  // ws://127.0.0.1:<port><path> of the plain listener.
  std::string Url(const std::string& path) const;
  // The port of listener "tls", "untrusted" or "hold"; 0 when it has none.
  uint16_t Port(const std::string& listener) const;
  // The server's process, for a benchmark that places or measures it.
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  uint16_t port_ = 0;
  std::vector<std::pair<std::string, uint16_t>> listeners_;  // beside the plain one
  std::string error_;
};

}  // namespace orvex::testing

#endif  // ORVEX_TESTING_WS_TEST_SERVER_H_
