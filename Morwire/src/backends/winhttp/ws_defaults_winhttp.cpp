// What the WinHTTP WebSocket backend brings to every connection's settings.
#include <chrono>

#include "ws/ws_transport.h"

namespace morwire::ws {

// WinHTTP hides pongs, so silence is the only clock there is, and it would
// close a live peer that is merely quiet. Off unless asked for; a host that
// is gone still fails the keep-alive frames' sends.
std::chrono::milliseconds DefaultIdleTimeout() {
  return std::chrono::milliseconds(0);
}

}  // namespace morwire::ws
