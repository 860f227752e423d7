// One stored response as bytes: a checked layout that a store keeps whole,
// so a torn, truncated or foreign file is recognised and never served.
//
//   "MWHC" | u32 version | u64 payload length | u64 checksum of payload | payload
//
// Integers are little-endian; strings are a u32 length and the bytes.
#ifndef MORWIRE_SRC_CACHE_CACHE_ENTRY_H_
#define MORWIRE_SRC_CACHE_CACHE_ENTRY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/cache_policy.h"

namespace morwire::cache {

enum class EntryKind : uint8_t {
  kResponse = 0,
  // Stands at a URL's own key when its response varies: `vary` names the
  // request headers whose values pick the key of the stored variant.
  kVariants = 1,
};

struct StoredResponse {
  std::string key;  // what the entry answers; a file found under another key is not used
  EntryKind kind = EntryKind::kResponse;
  int status = 0;
  std::string status_text;
  std::string protocol;
  std::string redirect_url;  // absolute Location of a redirect, else empty
  Headers headers;
  std::vector<std::string> vary;  // kVariants: the names; kResponse: unused
  Seconds request_time = 0;
  Seconds response_time = 0;
  std::string body;
};

std::string EncodeEntry(const StoredResponse& entry);
// What EncodeEntry's result measures, without encoding.
size_t EncodedSize(const StoredResponse& entry);
// None for anything that is not a whole, intact entry.
std::optional<StoredResponse> DecodeEntry(std::string_view bytes);

// A key's name in a store: 16 hex digits of its hash.
std::string EntryName(std::string_view key);

}  // namespace morwire::cache

#endif  // MORWIRE_SRC_CACHE_CACHE_ENTRY_H_
