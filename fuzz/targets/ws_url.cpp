// WebSocket URLs as a game passes them: scheme, host (names, IPv4, bracketed
// IPv6), port, path and query. An accepted URL must make a request line and
// a Host header with nothing that could split them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ws/ws_transport.h"

namespace {

bool Clean(std::string_view text) {
  for (unsigned char c : text) {
    if (c <= 0x20 || c >= 0x7f) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view url(reinterpret_cast<const char*>(data), size);
  auto parsed = morwire::ws::ParseWsUrl(url);
  if (!parsed) return 0;
  if (parsed->host.empty() || parsed->port.empty() || parsed->target.empty() ||
      parsed->target[0] != '/') {
    __builtin_trap();
  }
  const std::string host = morwire::ws::HostHeader(*parsed);
  if (!Clean(host) || !Clean(parsed->target) || !Clean(parsed->port)) __builtin_trap();
  return 0;
}
