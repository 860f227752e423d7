// The reporter host's answers as Kelvo reads them: the command field of a
// cloud message, a Retry-After value, the origin a setting names; and the
// JSON strings Kelvo writes from outside text, which must stay valid.
// Input: any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "json.h"
#include "transport.h"

namespace {

// The bytes of a JSON string literal, checked by hand: quotes, escapes, no
// raw control bytes.
bool IsJsonString(std::string_view text) {
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  for (size_t i = 1; i + 1 < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == '"') return false;
    if (c == '\\') {
      if (i + 2 >= text.size()) return false;
      ++i;
    }
  }
  return true;
}

bool OnlyPlainBytes(std::string_view text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n' && c != '\r' && c != '\t') || c >= 0x80) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  kelvo::JsonStringField(input, "command");
  kelvo::JsonStringField(input, "");

  const int64_t now_ms = 1767225600000;  // 2026-01-01
  const int64_t wait = kelvo::ParseRetryAfterMs(input, now_ms);
  if (wait < -1) __builtin_trap();

  std::string why;
  kelvo::OriginAllowed(input, &why);

  const std::string quoted = kelvo::JsonString(input);
  if (!IsJsonString(quoted)) __builtin_trap();
  // What Kelvo writes, it reads back: plain text survives the round trip.
  if (OnlyPlainBytes(input) && kelvo::JsonStringField("{\"k\":" + quoted + "}", "k") != input) {
    __builtin_trap();
  }
  std::string base64;
  kelvo::AppendBase64(&base64, input);
  if (base64.size() != (size + 2) / 3 * 4) __builtin_trap();
  return 0;
}
