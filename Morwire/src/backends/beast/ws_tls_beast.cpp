// wss:// connections: the Beast session over an OpenSSL stream.
#include "backends/beast/ws_session_beast.h"

namespace morwire::ws::beast_session {

std::unique_ptr<WsTransport> StartTls(const WsConfig& config, std::shared_ptr<WsEventSink> sink) {
  return Start<true>(config, std::move(sink));
}

}  // namespace morwire::ws::beast_session
