// One stored response as bytes: a checked layout, so a torn, truncated or
// foreign file is recognised and never served.
//
//   preamble: "MWHC" | u32 version | u64 generation | u64 body length
//             | u32 checksum of body | u32 checksum of the preamble before it
//   body
//   one or more heads: u32 payload length | u32 checksum of payload | payload
//
// The body comes first so that a revalidated response's new head can be
// appended without rewriting the body; the last head is the entry's. Every
// head names the generation of the preamble it was written for, so a head
// never pairs with another write's body. Integers are little-endian; strings
// are a u32 length and the bytes.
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

// The layout's checksum (CRC-32C) of bytes that come in pieces, worked out
// as each piece goes by: a body summed where it is copied, while its bytes
// are still in the CPU's cache, is not read again to be written. Against
// damage, not against forgery.
class RunningChecksum {
 public:
  RunningChecksum() = default;
  // What DecodeEntry read and checked: `value` over `length` bytes.
  static RunningChecksum Known(uint32_t value, uint64_t length);
  void Add(std::string_view bytes);
  uint32_t value() const { return ~state_; }
  uint64_t length() const { return length_; }

 private:
  uint32_t state_ = 0xffffffffu;
  uint64_t length_ = 0;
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
  // Of `body`, when whoever filled it summed it as it went (and DecodeEntry
  // sets it): an encoder sums only a body whose length it does not cover.
  // One that is wrong all the same makes an entry that is dropped when read.
  RunningChecksum body_checksum;
  // Which write of the entry's bytes this is; a head appended later must
  // name the same one. Set by the store that writes it, read back by decoding.
  uint64_t generation = 0;
};

std::string EncodeEntry(const StoredResponse& entry);
// EncodeEntry's result but for the body: the sizes of the bytes before it
// and after it, and those bytes written into room of those sizes, so that a
// writer can write the body from where it is, without a copy, and the
// frames of many entries from one block.
struct EntryFrame {
  size_t before = 0;
  size_t after = 0;
};
EntryFrame EntryFrameSize(const StoredResponse& entry);
void EncodeEntryFrame(const StoredResponse& entry, char* before, char* after);
// What EncodeEntry's result measures, without encoding.
size_t EncodedSize(const StoredResponse& entry);
// None for anything that is not a whole, intact entry, a torn last head
// included.
std::optional<StoredResponse> DecodeEntry(std::string_view bytes);

// The bytes that, appended to an entry of `entry.generation` with the same
// body, make `entry`'s head the one it answers with.
std::string EncodeHead(const StoredResponse& entry);

constexpr size_t kEntryPreambleSize = 32;
struct EntryPreamble {
  uint64_t generation = 0;
  uint64_t body_length = 0;
  uint32_t body_checksum = 0;
};
// The preamble at the start of `bytes` (kEntryPreambleSize of them), if it
// is intact and of this version.
std::optional<EntryPreamble> DecodePreamble(std::string_view bytes);

// The checksum the layout uses (CRC-32C, with the CPU's instruction where it
// has one): against damage, not against forgery.
uint32_t EntryChecksum(std::string_view bytes);
// The same by table alone, as CPUs without the instruction work it out.
uint32_t TableChecksum(std::string_view bytes);

// A key's name in a store: 16 hex digits of its hash.
std::string EntryName(std::string_view key);

// A pack: the entries of one burst of saves, in one file written once, whole,
// by one writer, under a name no other writer uses.
//
//   head: "MWPK" | u32 version | u32 record count
//         | per record: u8 type | 16-character name | i64 time | u64 offset | u32 length
//         | u32 checksum of the head before it
//   then the records' bytes at their offsets (an entry's: EncodeEntry's)
//
// Of the records of one name, in any pack or entry file, the latest time
// wins: an entry, or a tombstone that says the name was removed. A touch
// carries a later use of the name's entry. Times are nanoseconds since 1970.
enum class PackRecordType : uint8_t { kEntry = 1, kTombstone = 2, kTouch = 3 };
struct PackRecord {
  PackRecordType type = PackRecordType::kEntry;
  std::string name;
  int64_t time = 0;
  uint64_t offset = 0;  // kEntry: where its bytes start in the pack
  uint32_t length = 0;  // kEntry: how many; 0 for the others
};
constexpr size_t kPackStartSize = 12;
constexpr size_t kPackRecordSize = 1 + 16 + 8 + 8 + 4;
constexpr uint32_t kMaxPackRecords = 1u << 20;
inline uint64_t PackHeadSize(uint32_t count) {
  return kPackStartSize + uint64_t{count} * kPackRecordSize + 4;
}
// The head for `records`, whose entries' bytes follow it in their order; their
// offsets are filled in. `room` more bytes are left after it, for a writer
// to fill.
std::string EncodePackHead(std::vector<PackRecord>& records, size_t room = 0);
// The record count that the first kPackStartSize bytes of a pack state, if
// they are a pack's of this version.
std::optional<uint32_t> PackRecordCount(std::string_view start);
// The records of a pack's head (PackHeadSize bytes); none when it is damaged.
// An entry whose bytes would end past `file_size` (a torn write) is left out.
std::optional<std::vector<PackRecord>> DecodePackHead(std::string_view head, uint64_t file_size);

}  // namespace morwire::cache

#endif  // MORWIRE_SRC_CACHE_CACHE_ENTRY_H_
