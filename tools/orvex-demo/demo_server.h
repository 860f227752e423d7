// The demo's own HTTP/1.1 server on 127.0.0.1: one request per connection.
//   GET  /hello.json  a small JSON document
//   POST /echo        the request body back, with what the server saw
//   GET  /old         302 to /hello.json
//   anything else     404
#ifndef ORVEX_DEMO_DEMO_SERVER_H_
#define ORVEX_DEMO_DEMO_SERVER_H_

#include <atomic>
#include <thread>

class DemoServer {
 public:
  DemoServer() = default;
  ~DemoServer();
  // False when no loopback port could be bound.
  bool Start();
  int port() const { return port_; }

 private:
  void AcceptLoop();
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
};

// A loopback port that was free a moment ago and has no listener now.
int UnusedLoopbackPort();

#endif  // ORVEX_DEMO_DEMO_SERVER_H_
