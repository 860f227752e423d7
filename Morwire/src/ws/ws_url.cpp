/*
 * Splits a WebSocket URL into what a connection needs, builds the Host value from those pieces,
 * and checks bytes for well-formed UTF-8. ParseWsUrl strips IPv6 brackets and fills in the port
 * and target, and HostHeader relies on that to put the brackets back and drop a default port.
 * These are pure functions with no shared state.
 */
#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstring>

#include "ws/ws_transport.h"

namespace morwire::ws {

namespace {

// Only the text is lowered, so the prefix must be given in lower case.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(), [](char lower, char c) {
           return std::tolower(static_cast<unsigned char>(c)) == lower;
         });
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::optional<WsUrl> ParseWsUrl(std::string_view url) {
  // Control characters, spaces and bytes past ASCII have no place in a URL
  // that ends up in a request line.
  if (std::any_of(url.begin(), url.end(),
                  [](unsigned char c) { return c <= 0x20 || c >= 0x7f; })) {
    return std::nullopt;
  }
  WsUrl out;
  if (StartsWithNoCase(url, "wss://")) {
    out.secure = true;
    url.remove_prefix(6);
  } else if (StartsWithNoCase(url, "ws://")) {
    url.remove_prefix(5);
  } else {
    return std::nullopt;
  }
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  // The authority stops at the first slash or question mark, so an @ in the path or query does not
  // count as user info.
  const size_t authority_end = url.find_first_of("/?");
  std::string_view authority = url.substr(0, authority_end);
  std::string_view rest = authority_end == std::string_view::npos ? "" : url.substr(authority_end);
  if (authority.find('@') != std::string_view::npos) return std::nullopt;

  std::string_view host, port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    const size_t colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  if (host.empty()) return std::nullopt;
  if (!port.empty()) {
    // Five digits at most keep std::stoi in range. Converting also drops leading zeros, so 00443
    // becomes 443 and is still the default for wss.
    if (!AllDigits(port) || port.size() > 5) return std::nullopt;
    const int number = std::stoi(std::string(port));
    if (number < 1 || number > 65535) return std::nullopt;
    out.port = std::to_string(number);
    out.default_port = number == (out.secure ? 443 : 80);
  } else {
    out.port = out.secure ? "443" : "80";
  }
  out.host = std::string(host);
  const bool needs_slash = rest.empty() || rest.front() == '?';
  // The copy fills the tail: ?a=1 has 4 bytes, the target gets 5, and the slash left in front
  // makes /?a=1.
  out.target.resize(rest.size() + (needs_slash ? 1 : 0), '/');
  std::copy(rest.begin(), rest.end(), out.target.end() - static_cast<std::ptrdiff_t>(rest.size()));
  return out;
}

bool IsUtf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* end = p + bytes.size();
  while (p < end) {
    // Game traffic is mostly ASCII: skip it eight bytes at a time.
    while (end - p >= 8) {
      uint64_t word;
      std::memcpy(&word, p, sizeof word);
      if (word & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    int extra;
    uint32_t cp;
    if ((*p & 0xe0) == 0xc0) {
      extra = 1, cp = *p & 0x1f;
    } else if ((*p & 0xf0) == 0xe0) {
      extra = 2, cp = *p & 0x0f;
    } else if ((*p & 0xf8) == 0xf0) {
      extra = 3, cp = *p & 0x07;
    } else {
      return false;
    }
    // A sequence takes extra + 1 bytes. With 0xE2 and one byte after it, end - p is 2 and extra is
    // 2, so it is cut short and refused before p[2] is read.
    if (end - p <= extra) return false;
    for (int i = 1; i <= extra; ++i) {
      if ((p[i] & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3f);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by extra: 0xC0 0x80 decodes to 0, below the 0x80 a two-byte form must reach.
    if (cp < kMin[extra] || (cp >= 0xd800 && cp <= 0xdfff) || cp > 0x10ffff) return false;
    p += extra + 1;
  }
  return true;
}

std::string HostHeader(const WsUrl& url) {
  // A parsed host can hold a colon only if it came in brackets.
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (!url.default_port) host += ":" + url.port;
  return host;
}

}  // namespace morwire::ws
