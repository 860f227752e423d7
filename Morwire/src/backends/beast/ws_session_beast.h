// The Beast session of one WebSocket connection: connecting, the open
// connection's reads and writes, and its close, every step holding the
// session's lock (ws_frame_now_beast.h).
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_SESSION_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_SESSION_BEAST_H_

#include <memory>

#include "ws/ws_transport.h"

namespace morwire::ws::beast_session {

// Starts connecting on `loop` (a LentLoop), or on the network thread when
// it is null, and returns at once. Instantiated for plain (false) and TLS
// (true) streams.
template <bool kTls>
std::unique_ptr<WsTransport> StartSession(const WsConfig& config, std::shared_ptr<WsEventSink> sink,
                                          WsLoop* loop);

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_SESSION_BEAST_H_
