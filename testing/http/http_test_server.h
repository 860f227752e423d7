// An in-process HTTP/1.1 server on a free 127.0.0.1 port, for tests that need
// exact server behaviour: scripted status, headers and bodies, chunked or
// close-delimited framing, redirects, a reset in the middle of a body, a
// request that is never answered or answered a byte at a time, a head that
// never ends, large generated bodies, and a record of
// every request received.
//
//   orvex::testing::HttpTestServer server;
//   server.Reply("/hello", {.status = 200, .body = "hi"});
//   server.Redirect("/old", 302, "/hello");
//   ... fetch server.Url("/old") ...
//   server.Requests()  // what arrived, in order
//
// Handlers run on the server's own thread. Unknown paths answer 404.
#ifndef ORVEX_TESTING_HTTP_TEST_SERVER_H_
#define ORVEX_TESTING_HTTP_TEST_SERVER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::testing {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;    // target without the query
  HeaderPairs headers;
  std::string body;
  bool chunked = false;  // the body came in chunked framing
  // First value of a header, compared without case; empty when absent.
  std::string Header(std::string_view name) const;
  int HeaderCount(std::string_view name) const;
};

struct HttpReply {
  enum class Framing { kLength, kChunked, kUntilClose };
  int status = 200;
  std::string reason;  // empty: the usual text for the status
  HeaderPairs headers;
  std::string body;
  Framing framing = Framing::kLength;
  uint64_t pattern_bytes = 0;  // > 0: the body is PatternByte(0 .. n-1), streamed
  uint64_t pattern_start = 0;  // the pattern body is PatternByte(start .. start+n-1) instead
  std::chrono::milliseconds drip{0};  // > 0: the body goes out drip_bytes per this interval
  size_t drip_bytes = 1;
  bool stall_in_head = false;  // send the head without its closing blank line, then say nothing
  int64_t reset_after = -1;    // >= 0: reset the connection after this many body bytes
  bool cut_cleanly = false;    // with reset_after: close the connection there instead
  bool never_answer = false;   // keep the connection open and say nothing
  bool drop_without_reply = false;  // close the connection without a byte of reply
  bool close = false;          // close the connection after this reply
  std::string raw;             // non-empty: the whole reply, sent as is; then the connection closes
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

// The byte at `offset` of a generated body; not periodic at small strides,
// so a lost, repeated or reordered block shows up.
inline uint8_t PatternByte(uint64_t offset) {
  return static_cast<uint8_t>(offset + (offset >> 8) * 7 + (offset >> 16) * 13 + (offset >> 24));
}

class HttpTestServer {
 public:
  HttpTestServer();
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string Url(std::string_view path) const;

  void Handle(std::string path, HttpHandler handler);
  void Reply(std::string path, HttpReply reply);
  void Redirect(std::string path, int status, std::string location);
  // Answers 200 with the request's own body; the request itself is in Requests().
  void Echo(std::string path);

  std::vector<HttpRequest> Requests() const;
  size_t RequestCount() const;
  // Waits until at least `count` requests arrived; false on timeout.
  bool WaitForRequests(size_t count, std::chrono::milliseconds timeout) const;
  int ConnectionCount() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvex::testing

#endif  // ORVEX_TESTING_HTTP_TEST_SERVER_H_
