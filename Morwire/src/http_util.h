// Checks of what a caller hands in (URLs, methods, header names and values)
// and of what a server sends back (status lines, Location references).
#ifndef MORWIRE_SRC_HTTP_UTIL_H_
#define MORWIRE_SRC_HTTP_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace morwire {

struct UrlParts {
  std::string scheme;  // "http" or "https", lower case
  std::string host;    // lower case; IPv6 without brackets
  uint16_t port = 0;   // explicit or the scheme's default
};

// True for an absolute http or https URL with a host, a valid port and no
// white space or control bytes.
bool ParseHttpUrl(std::string_view url, UrlParts* parts);

// RFC 9110 token: what a method or a header name may be made of.
bool IsToken(std::string_view text);

// A header value may hold anything but CR, LF and NUL.
bool IsValidHeaderValue(std::string_view value);

// Turns each control byte of a received header value (C0 but the tab, and
// DEL) into a space, then trims spaces and tabs at either end.
void ReplaceControlBytes(std::string* value);

// `reference` (absolute or relative, as a Location header holds it) made
// absolute against the absolute URL `base`, by the reference resolution of
// RFC 3986 (dot segments removed, the fragment kept). Empty when `reference`
// is empty or holds white space or control bytes, or `base` has no scheme.
std::string ResolveReference(std::string_view base, std::string_view reference);

// "HTTP/1.1 200 OK". `status` is up to three digits after the first space,
// `reason` what follows the next space; `well_formed` holds when the version
// is 1.0, 1.1 or 2 and the status is exactly three digits.
struct StatusLine {
  std::string version;  // after "HTTP/": "1.1", "2", ...
  int status = 0;
  std::string reason;
  bool well_formed = false;
};

// False when `line` does not begin with "HTTP/".
bool ParseStatusLine(std::string_view line, StatusLine* out);

bool EqualsIgnoreCase(std::string_view a, std::string_view b);

}  // namespace morwire

#endif  // MORWIRE_SRC_HTTP_UTIL_H_
