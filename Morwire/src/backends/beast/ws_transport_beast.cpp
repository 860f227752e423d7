// The WebSocket backend on Linux: Boost.Beast over Asio, TLS by OpenSSL.
// Every connection lives on the one network thread (ws_network_thread_beast)
// or on a thread lent to it (ws_lent_loop_beast), each as a session whose
// handlers hold its lock (ws_session_beast).
#include <chrono>
#include <memory>
#include <utility>

#include "backends/beast/ws_session_beast.h"
#include "ws/ws_transport.h"

namespace morwire::ws {

// Beast sees the peer's pongs, so silence means a dead peer or network.
std::chrono::milliseconds DefaultIdleTimeout() {
  return std::chrono::milliseconds(30000);
}

std::unique_ptr<WsTransport> StartWsTransport(const WsConfig& config,
                                              std::shared_ptr<WsEventSink> sink, WsLoop* loop) {
  return config.url.secure ? beast_session::StartSession<true>(config, std::move(sink), loop)
                           : beast_session::StartSession<false>(config, std::move(sink), loop);
}

}  // namespace morwire::ws
