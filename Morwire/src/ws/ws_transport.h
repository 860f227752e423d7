// The seam between the WebSocket C surface (ws_client.cpp) and the backend
// that moves the bytes: backends/beast on Linux, backends/winhttp on Windows.
// The build compiles one of them, and it defines what is marked below as
// the backend's.
#ifndef MORWIRE_SRC_WS_TRANSPORT_H_
#define MORWIRE_SRC_WS_TRANSPORT_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "morwire/cronet_c.h"

namespace morwire::ws {

struct WsUrl {
  bool secure = false;  // wss
  std::string host;     // without brackets for IPv6 literals
  std::string port;     // always set, defaulted from the scheme
  bool default_port = true;
  std::string target;  // path and query, at least "/"
};

// Accepts ws:// and wss:// URLs with a host, an optional port, path and
// query; refuses anything else (fragments, user info, control characters).
std::optional<WsUrl> ParseWsUrl(std::string_view url);

// Host header value: the host, bracketed when IPv6, with the port unless it
// is the scheme's default.
std::string HostHeader(const WsUrl& url);

// How long a connection may hear nothing before it is dead, unless the
// caller says; 0 for never. The backend's: it depends on what it can see.
std::chrono::milliseconds DefaultIdleTimeout();

struct WsConfig {
  WsUrl url;
  std::vector<std::pair<std::string, std::string>> headers;  // handshake order
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds ping_interval{15000};
  std::chrono::milliseconds idle_timeout = DefaultIdleTimeout();
  uint64_t max_message_size = 64ull << 20;
  std::string ca_bundle_path;  // empty: system store only
};

// Receives one connection's events on the network thread, in order. Each
// connection ends with exactly one CONNECT_FAILED or CLOSED state.
class WsEventSink {
 public:
  virtual ~WsEventSink() = default;
  virtual void OnState(int32_t state, int32_t code) = 0;
  virtual void OnText(int32_t kind, int32_t code, std::string text) = 0;
  virtual void OnMessage(std::string message) = 0;
  virtual void OnPing() = 0;
  virtual void OnPong() = 0;
};

// One connection attempt and its life. Methods may be called from any
// thread and return at once; the work happens on the network thread.
// Destroying the transport does not end the connection: Close() does.
class WsTransport {
 public:
  virtual ~WsTransport() = default;
  // Queues one message; dropped when the connection is not open.
  virtual void Send(std::string message, bool binary) = 0;
  // Orderly close after the queued messages; abandons a connection that is
  // still being made.
  virtual void Close() = 0;
};

// True when `bytes` is well-formed UTF-8 (what a text frame must carry).
bool IsUtf8(std::string_view bytes);

// The network work a thread that runs an executor's runnables does while it
// has none (Cronet_Executor_LendThread): the connections started on the loop
// live on that thread, so their messages are read where they are delivered.
// Loops are never freed: a retired one finishes its connections on a thread
// of the backend's, then waits for its next lender.
class WsLoop {
 public:
  virtual ~WsLoop() = default;
  // The lending thread: as Cronet_Executor_RunNetworkUntil. Never throws.
  virtual void RunUntil(Cronet_Executor_ReadyFunc ready, void* context) = 0;
  // Any thread: as Cronet_Executor_WakeNetwork. Never throws.
  virtual void Wake() = 0;
  // The lending thread has stopped for good. Never throws.
  virtual void Retire() = 0;

  // For an HTTP lane the same thread drives (transport.h's LentLane), so
  // that the thread has one wait for both. Never throw.
  // Any thread: whether a connection lives on the loop.
  virtual bool HasConnections() const = 0;
  // Any thread: `wake(context)` runs whenever a connection starts on the
  // loop, so a lender waiting elsewhere moves here; null to stop.
  virtual void SetAttachWake(void (*wake)(void*), void* context) = 0;
  // The lending thread: the work that is due, without waiting.
  virtual void Poll() = 0;
  // The lending thread: has the loop watch `fd` for reading, from now until
  // it turns readable; called before each look at what `fd` stands for, so
  // that nothing arriving after that look goes unseen.
  virtual void Watch(int fd) = 0;
  // The lending thread: waits in the loop until a handler of its own ran,
  // the watched descriptor turned readable or `timeout_ms` passed (-1: no
  // limit), unless `ready(context)` holds already.
  virtual void WaitWatching(Cronet_Executor_ReadyFunc ready, void* context, int timeout_ms) = 0;
};

// A loop for one more lending thread; null where the backend does its I/O
// on threads of its own only. The backend's.
WsLoop* LendWsLoop();

// Starts connecting at once, on `loop` when there is one, else on the
// backend's own threads. The backend's.
std::unique_ptr<WsTransport> StartWsTransport(const WsConfig& config,
                                              std::shared_ptr<WsEventSink> sink, WsLoop* loop);

}  // namespace morwire::ws

#endif  // MORWIRE_SRC_WS_TRANSPORT_H_
