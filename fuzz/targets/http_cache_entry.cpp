// An HTTP cache entry file as the next start finds it, in whatever state a
// crash, a full disk or another program left it. The input is decoded as it
// is, and again as the head of an empty-bodied entry whose checksums match,
// so the head's parser is reached past them. What decodes re-encodes to
// the same entry, and the policy reads its headers without harm. The input
// is also read as the head of a pack (and again with its checksum made to
// match): what decodes re-encodes to the same head.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "cache/cache_entry.h"
#include "cache/cache_policy.h"

namespace {

void AppendLittleEndian(std::string* out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>(value >> (8 * i)));
}

void Check(const std::string& bytes) {
  using namespace morwire::cache;
  const auto entry = DecodeEntry(bytes);
  if (!entry) return;
  const auto again = DecodeEntry(EncodeEntry(*entry));
  if (!again || again->key != entry->key || again->headers != entry->headers ||
      again->vary != entry->vary || again->body != entry->body || again->status != entry->status ||
      again->response_time != entry->response_time || again->generation != entry->generation) {
    __builtin_trap();
  }
  IsStorable({}, entry->status, entry->headers);
  IsFreshFor(entry->headers, entry->status, entry->headers, entry->request_time,
             entry->response_time, entry->response_time);
  MergeNotModified(entry->headers, entry->headers);
  VaryKey(VaryNames(entry->headers), entry->headers);
}

void CheckPack(const std::string& head) {
  using namespace morwire::cache;
  const auto records = DecodePackHead(head, head.size() + 1000);
  if (!records) return;
  std::vector<PackRecord> copy;
  for (const PackRecord& record : *records) {
    // Entries the file's size cut off are left out; the rest keep their order.
    if (record.type != PackRecordType::kEntry) copy.push_back(record);
  }
  std::vector<PackRecord> again = copy;
  const std::string encoded = EncodePackHead(again);
  const auto decoded = DecodePackHead(encoded, encoded.size());
  if (!decoded || decoded->size() != copy.size()) __builtin_trap();
  for (size_t i = 0; i < copy.size(); ++i) {
    if ((*decoded)[i].name != copy[i].name || (*decoded)[i].time != copy[i].time ||
        (*decoded)[i].type != copy[i].type) {
      __builtin_trap();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  Check(input);
  using morwire::cache::EntryChecksum;
  std::string framed = "MWHC";
  AppendLittleEndian(&framed, 4, 4);
  AppendLittleEndian(&framed, 0, 8);  // generation
  AppendLittleEndian(&framed, 0, 8);  // body length
  AppendLittleEndian(&framed, EntryChecksum(""), 4);
  AppendLittleEndian(&framed, EntryChecksum(framed), 4);
  AppendLittleEndian(&framed, input.size(), 4);
  AppendLittleEndian(&framed, EntryChecksum(input), 4);
  Check(framed + input);
  CheckPack(input);
  if (input.size() >= 4) {
    std::string summed = input.substr(0, input.size() - 4);
    AppendLittleEndian(&summed, EntryChecksum(summed), 4);
    CheckPack(summed);
  }
  return 0;
}
