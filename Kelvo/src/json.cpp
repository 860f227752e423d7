/*
 * Writes JSON strings and base64 onto the end of a caller's string, and picks one string value out
 * of a JSON text by searching instead of parsing. AppendJsonString walks the bytes once and asks
 * Utf8Length about those from 0x80 up, which decides whether a sequence is copied whole or
 * replaced.
 */
#include "json.h"

#include <cstdint>

namespace kelvo {
namespace {

// Length of the valid UTF-8 sequence at `p`, or 0.
size_t Utf8Length(const unsigned char* p, size_t left) {
  unsigned char c = p[0];
  // The lead byte gives the length, so 0xE2 means 3. Below 0xC2 lie continuation bytes and leads
  // that could only start overlong forms; from 0xF5 up the code point would pass U+10FFFF.
  size_t n = c < 0xC2 ? 0 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : c < 0xF5 ? 4 : 0;
  if (n == 0 || n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
  }
  if (c == 0xE0 && p[1] < 0xA0) return 0;   // overlong
  if (c == 0xED && p[1] >= 0xA0) return 0;  // surrogates
  // After 0xF0 a second byte below 0x90 would be overlong; after 0xF4 one from 0x90 up would pass
  // U+10FFFF.
  if (c == 0xF0 && p[1] < 0x90) return 0;
  if (c == 0xF4 && p[1] >= 0x90) return 0;
  return n;
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  out->push_back('"');
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = p[i];
    if (c >= 0x80) {
      size_t n = Utf8Length(p + i, text.size() - i);
      if (n == 0) {
        out->append("\xEF\xBF\xBD");
        // Skips one byte only, so a good character right after a broken lead byte survives. E2 82
        // followed by a quote gives two replacement characters and then the escaped quote.
        ++i;
      } else {
        out->append(text.data() + i, n);
        i += n;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default:
        if (c < 0x20) {
          out->append("\\u00");
          out->push_back(kHex[c >> 4]);
          out->push_back(kHex[c & 15]);
        } else {
          out->push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out->push_back('"');
}

std::string JsonString(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  AppendJsonString(&out, text);
  return out;
}

void AppendBase64(std::string* out, std::string_view bytes) {
  static const char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t n = bytes.size();
  // Rounds up to whole groups of three: 4 bytes need (4 + 2) / 3 * 4 = 8 characters.
  out->reserve(out->size() + (n + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t{p[i]} << 16 | uint32_t{p[i + 1]} << 8 | p[i + 2];
    const char quad[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63], kDigits[(v >> 6) & 63],
                          kDigits[v & 63]};
    out->append(quad, 4);
  }
  if (i < n) {
    // One or two bytes remain, and the missing ones count as zero bits. A single "M" (0x4D) gives
    // digits 19 and 16, so "TQ==".
    const uint32_t v = uint32_t{p[i]} << 16 | (i + 1 < n ? uint32_t{p[i + 1]} << 8 : 0);
    const char quad[4] = {kDigits[v >> 18], kDigits[(v >> 12) & 63],
                          i + 1 < n ? kDigits[(v >> 6) & 63] : '=', '='};
    out->append(quad, 4);
  }
}

std::string JsonStringField(std::string_view json, std::string_view key) {
  // The quotes are part of the search, so the key id does not match inside "uid".
  std::string needle(1, '"');
  needle.append(key).push_back('"');
  size_t at = json.find(needle);
  if (at == std::string_view::npos) return {};
  at = json.find(':', at + needle.size());
  if (at == std::string_view::npos) return {};
  at = json.find('"', at);
  if (at == std::string_view::npos) return {};
  std::string value;
  for (size_t i = at + 1; i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return value;
    if (c == '\\' && i + 1 < json.size()) {
      char e = json[++i];
      switch (e) {
        case 'n':
          value.push_back('\n');
          break;
        case 't':
          value.push_back('\t');
          break;
        case 'r':
          value.push_back('\r');
          break;
        default:
          value.push_back(e);  // \" \\ \/; \u escapes are not used in commands
      }
      continue;
    }
    value.push_back(c);
  }
  // The closing quote never came: a value that was cut off counts as empty, not as a shorter
  // value.
  return {};
}

}  // namespace kelvo
