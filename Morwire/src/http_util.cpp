/*
 * Parses and checks HTTP text: URLs, tokens, header values, status lines and relative references.
 * No function keeps state between calls, and letter case is folded for ASCII only. ParseHttpUrl
 * and ParseStatusLine fill a local result and hand it over on success, so a failed parse leaves
 * the caller's object as it was. ResolveReference splits both texts into views, chooses each part
 * from one or the other, and joins them again. It does not run ParseHttpUrl on the result, which
 * may therefore have a scheme other than http or https.
 */
#include "http_util.h"

#include <cctype>
#include <utility>

namespace morwire {

namespace {

// Bytes outside A to Z pass unchanged, so UTF-8 text is not disturbed.
char Lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string ToLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = Lower(c);
  return out;
}

bool IsTokenChar(unsigned char c) {
  // ASCII ranges, not isalnum: that follows the locale, which a game may set.
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  // Equal sizes also make it valid to index `b` with positions of `a` below.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool IsToken(std::string_view text) {
  if (text.empty()) return false;
  for (unsigned char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsValidHeaderValue(std::string_view value) {
  // CR or LF would end the header line early and turn the rest of the value into a line of its
  // own. An empty value passes.
  for (char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

namespace {

// 1 for a byte a header value may not show (controls but tab, and DEL),
// else 0; without branches, so that a loop over a value widens.
unsigned IsControlByte(unsigned byte) {
  return (static_cast<unsigned>(byte < 0x20) & static_cast<unsigned>(byte != '\t')) |
         static_cast<unsigned>(byte == 0x7f);
}

}  // namespace

void ReplaceControlBytes(std::string* value) {
  // Values almost never hold one: a look without branches, which the
  // compiler widens, and a rewrite only for a value that needs it.
  const auto* bytes = reinterpret_cast<const unsigned char*>(value->data());
  const size_t size = value->size();
  unsigned found = 0;
  for (size_t i = 0; i < size; ++i) found |= IsControlByte(bytes[i]);
  if (found == 0) return;
  for (char& c : *value) {
    if (IsControlByte(static_cast<unsigned char>(c))) c = ' ';
  }
  // Reached only after a replacement, so a value without control bytes keeps its outer blanks. If
  // only blanks are left, the value becomes empty.
  const size_t first = value->find_first_not_of(" \t");
  if (first == std::string::npos) {
    value->clear();
    return;
  }
  // Some byte other than a blank exists here, so the search succeeds. Cutting the tail before the
  // front keeps `first` a valid position.
  value->erase(value->find_last_not_of(" \t") + 1);
  value->erase(0, first);
}

bool ParseHttpUrl(std::string_view url, UrlParts* parts) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return false;
  }
  const size_t colon = url.find("://");
  if (colon == std::string_view::npos) return false;
  UrlParts out;
  out.scheme = ToLower(url.substr(0, colon));
  uint16_t default_port = 0;
  if (out.scheme == "http") {
    default_port = 80;
  } else if (out.scheme == "https") {
    default_port = 443;
  } else {
    return false;
  }
  std::string_view rest = url.substr(colon + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // User info is dropped at the last @, so "u@v@h" has the host "h".
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    // The opening bracket is at 0, so a closing one at 1 means "[]", an empty address.
    if (close == std::string_view::npos || close < 2) return false;
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return false;
      port = after.substr(1);
    }
    // Checks the characters and not the shape of the address. A zone suffix is refused because of
    // its percent sign.
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
  } else {
    // Splitting at the last colon and refusing any colon left in the host rejects IPv6 without
    // brackets: "::1" splits into host ":" and port "1", and fails below.
    const size_t port_colon = authority.rfind(':');
    host = authority.substr(0, port_colon);
    if (port_colon != std::string_view::npos) port = authority.substr(port_colon + 1);
    for (unsigned char c : host) {
      if (c == '[' || c == ']' || c == '\\' || c == '%' || c == ':') return false;
    }
  }
  if (host.empty()) return false;
  out.port = default_port;
  if (!port.empty()) {
    // Five digits give at most 99999, so `value` cannot overflow before the range check.
    if (port.size() > 5) return false;
    uint32_t value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    out.port = static_cast<uint16_t>(value);
  }
  out.host = ToLower(host);
  // `parts` may be null when only the verdict is wanted.
  if (parts) *parts = std::move(out);
  return true;
}

namespace {

// The five parts of a URI reference; a part that is absent differs from one
// that is empty ("http://h/p?" has an empty query).
struct Reference {
  // Views into the text given to SplitReference, which must outlive them.
  std::string_view scheme, authority, path, query, fragment;
  bool has_scheme = false, has_authority = false, has_query = false, has_fragment = false;
};

bool IsSchemeChar(char c, bool first) {
  const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

// Cuts the fragment first and the query next, so their colons, slashes and question marks cannot
// be taken for earlier parts. "//h/p?a:b#c?d" gives authority "h", path "/p", query "a:b" and
// fragment "c?d".
Reference SplitReference(std::string_view text) {
  Reference ref;
  const size_t hash = text.find('#');
  if (hash != std::string_view::npos) {
    ref.has_fragment = true;
    ref.fragment = text.substr(hash + 1);
    text = text.substr(0, hash);
  }
  const size_t question = text.find('?');
  if (question != std::string_view::npos) {
    ref.has_query = true;
    ref.query = text.substr(question + 1);
    text = text.substr(0, question);
  }
  // A scheme ends at the first colon, before any slash.
  size_t scheme_end = 0;
  while (scheme_end < text.size() && IsSchemeChar(text[scheme_end], scheme_end == 0)) ++scheme_end;
  // "a/b:c" stops at the slash and has no scheme, while "h:80" is read as scheme "h" with path
  // "80".
  if (scheme_end > 0 && scheme_end < text.size() && text[scheme_end] == ':') {
    ref.has_scheme = true;
    ref.scheme = text.substr(0, scheme_end);
    text.remove_prefix(scheme_end + 1);
  }
  if (text.substr(0, 2) == "//") {
    ref.has_authority = true;
    text.remove_prefix(2);
    // The query and fragment are already gone, so only a slash can end the authority.
    const size_t slash = text.find('/');
    ref.authority = text.substr(0, slash);
    text = slash == std::string_view::npos ? std::string_view() : text.substr(slash);
  }
  ref.path = text;
  return ref;
}

// RFC 3986 section 5.2.4.
std::string RemoveDotSegments(std::string_view input) {
  // Each turn shortens the input, so the loop ends. For "/a/b/../c" the output grows to "/a/b",
  // the ".." cuts it back to "/a", and "/c" is appended to give "/a/c".
  std::string output;
  while (!input.empty()) {
    if (input.substr(0, 3) == "../") {
      input.remove_prefix(3);
    } else if (input.substr(0, 2) == "./") {
      input.remove_prefix(2);
    } else if (input.substr(0, 3) == "/./") {
      // The second slash stays, since it begins the next segment.
      input.remove_prefix(2);
    } else if (input == "/.") {
      input = "/";
    } else if (input.substr(0, 4) == "/../" || input == "/..") {
      input = input.size() == 3 ? std::string_view("/") : input.substr(3);
      const size_t last = output.rfind('/');
      // With nothing left to remove the output stays empty, so "/../a" gives "/a" and cannot climb
      // above the root.
      output.erase(last == std::string::npos ? 0 : last);
    } else if (input == "." || input == "..") {
      input = std::string_view();
    } else {
      // Starts at 1 so that the segment's own leading slash is not taken for its end.
      const size_t next = input.find('/', 1);
      output.append(input.substr(0, next));
      input = next == std::string_view::npos ? std::string_view() : input.substr(next);
    }
  }
  return output;
}

}  // namespace

std::string ResolveReference(std::string_view base_text, std::string_view reference) {
  if (reference.empty()) return std::string();
  for (unsigned char c : reference) {
    if (c <= 0x20 || c == 0x7f) return std::string();
  }
  const Reference base = SplitReference(base_text);
  if (!base.has_scheme) return std::string();
  const Reference ref = SplitReference(reference);
  std::string scheme, authority, path;
  std::string_view query;
  bool has_authority = false, has_query = false;
  // A reference with its own scheme takes nothing from the base, even if the schemes are equal.
  if (ref.has_scheme) {
    scheme = ToLower(ref.scheme);
    has_authority = ref.has_authority;
    authority = ref.authority;
    path = RemoveDotSegments(ref.path);
    has_query = ref.has_query;
    query = ref.query;
  } else {
    scheme = ToLower(base.scheme);
    if (ref.has_authority) {
      has_authority = true;
      authority = ref.authority;
      path = RemoveDotSegments(ref.path);
      has_query = ref.has_query;
      query = ref.query;
    } else {
      has_authority = base.has_authority;
      authority = base.authority;
      if (ref.path.empty()) {
        path = std::string(base.path);
        has_query = ref.has_query || base.has_query;
        query = ref.has_query ? ref.query : base.query;
      } else {
        if (ref.path.front() == '/') {
          path = RemoveDotSegments(ref.path);
        } else {
          // Merged with the base path up to its last slash.
          std::string merged;
          if (base.has_authority && base.path.empty()) {
            merged = "/";
          } else {
            const size_t slash = base.path.rfind('/');
            if (slash != std::string_view::npos) merged = base.path.substr(0, slash + 1);
          }
          // For base path "/a/b" and reference "../c", this makes "/a/../c", which is then reduced
          // to "/c".
          merged += ref.path;
          path = RemoveDotSegments(merged);
        }
        has_query = ref.has_query;
        query = ref.query;
      }
    }
  }
  // A URL with a host always has a path; "http://h" asks for "/".
  // (push_back, not `= "/"`: GCC 12 at -O3 takes that assignment for an
  // overlapping copy, -Wrestrict.)
  if (has_authority && path.empty()) path.push_back('/');
  std::string out = scheme + ":";
  if (has_authority) out += "//" + authority;
  out += path;
  // Tests the flag and not the text, so a bare "?" survives.
  if (has_query) {
    out += '?';
    out += query;
  }
  // The base's fragment is never carried over.
  if (ref.has_fragment) {
    out += '#';
    out += ref.fragment;
  }
  return out;
}

bool ParseStatusLine(std::string_view line, StatusLine* out) {
  if (line.substr(0, 5) != "HTTP/") return false;
  StatusLine parsed;
  const size_t space = line.find(' ');
  // Without a space the rest of the line is the version, the status stays 0 and `well_formed`
  // stays false.
  parsed.version = std::string(line.substr(5, space == std::string_view::npos ? space : space - 5));
  size_t digits = 0;
  if (space != std::string_view::npos) {
    const std::string_view rest = line.substr(space + 1);
    // Stops after three digits: "2000" gives status 200, but `well_formed` is false because a
    // fourth character other than a space follows.
    for (; digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9';
         ++digits) {
      parsed.status = parsed.status * 10 + (rest[digits] - '0');
    }
    const size_t text = rest.find(' ');
    if (text != std::string_view::npos) parsed.reason = std::string(rest.substr(text + 1));
    const bool known_version = parsed.version == "1.1" || parsed.version == "1.0" ||
                               parsed.version == "2" || parsed.version == "2.0";
    parsed.well_formed = known_version && digits == 3 && (rest.size() == 3 || rest[3] == ' ');
  }
  *out = std::move(parsed);
  return true;
}

}  // namespace morwire
