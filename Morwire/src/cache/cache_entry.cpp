#include "cache/cache_entry.h"

#include <bit>
#include <cstring>

namespace morwire::cache {

namespace {

constexpr char kMagic[4] = {'M', 'W', 'H', 'C'};
// 3: the body before the head, and heads that a revalidation appends; a
// file of an earlier version is dropped and refetched like any foreign one.
constexpr uint32_t kVersion = 3;
constexpr size_t kPreamble = kEntryPreambleSize;
static_assert(kPreamble == 4 + 4 + 8 + 8 + 8 + 8);
// No header list or name list of a real response comes near this.
constexpr uint32_t kMaxListSize = 10000;
constexpr int64_t kMaxTime = int64_t{1} << 40;

uint64_t Fnv1a(std::string_view bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// The payload's checksum: four independent lanes of multiply-rotate over
// 8-byte little-endian words, so it runs several bytes per cycle rather
// than one dependent multiply per byte. Each word passes through a
// bijective step of one lane, so any change of a single word (a flipped
// byte, a torn write) changes the sum. It guards against damage, not
// against anyone who means to forge an entry.
static_assert(std::endian::native == std::endian::little, "words are read as stored");
constexpr uint64_t kP1 = 0x9e3779b185ebca87ull;
constexpr uint64_t kP2 = 0xc2b2ae3d27d4eb4full;
constexpr uint64_t kP3 = 0x165667b19e3779f9ull;

uint64_t Word(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

uint64_t Lane(uint64_t acc, uint64_t word) {
  return std::rotl(acc + word * kP2, 31) * kP1;
}

uint64_t Checksum(std::string_view bytes) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  uint64_t v[4] = {kP1 + kP2, kP2, 0, 0 - kP1};
  for (; left >= 32; p += 32, left -= 32) {
    for (int i = 0; i < 4; ++i) v[i] = Lane(v[i], Word(p + 8 * i));
  }
  uint64_t h = std::rotl(v[0], 1) + std::rotl(v[1], 7) + std::rotl(v[2], 12) + std::rotl(v[3], 18) +
               bytes.size();
  for (; left >= 8; p += 8, left -= 8) h = std::rotl(h ^ Lane(0, Word(p)), 27) * kP1 + kP3;
  for (; left > 0; ++p, --left) {
    h = std::rotl(h ^ (static_cast<unsigned char>(*p) * kP3), 11) * kP1;
  }
  h ^= h >> 33;
  h *= kP2;
  h ^= h >> 29;
  h *= kP3;
  return h ^ (h >> 32);
}

class Writer {
 public:
  explicit Writer(size_t capacity) { out_.reserve(capacity); }
  void U8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void U32(uint32_t v) {
    for (int i = 0; i < 4; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) U8(static_cast<uint8_t>(v >> (8 * i)));
  }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    out_.append(s.data(), s.size());
  }
  std::string& out() { return out_; }

 private:
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool U8(uint8_t* v) {
    if (in_.size() < 1) return false;
    *v = static_cast<uint8_t>(in_[0]);
    in_.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* v) {
    uint64_t wide = 0;
    if (!Bytes(4, &wide)) return false;
    *v = static_cast<uint32_t>(wide);
    return true;
  }
  bool U64(uint64_t* v) { return Bytes(8, v); }
  bool I64(int64_t* v) {
    uint64_t u = 0;
    if (!U64(&u)) return false;
    *v = static_cast<int64_t>(u);
    return true;
  }
  bool Str(std::string* s) {
    uint32_t size = 0;
    if (!U32(&size) || in_.size() < size) return false;
    s->assign(in_.data(), size);
    in_.remove_prefix(size);
    return true;
  }
  bool Pairs(Headers* pairs) {
    uint32_t count = 0;
    if (!U32(&count) || count > kMaxListSize) return false;
    pairs->resize(count);
    for (auto& [name, value] : *pairs) {
      if (!Str(&name) || !Str(&value)) return false;
    }
    return true;
  }
  bool empty() const { return in_.empty(); }

 private:
  bool Bytes(int count, uint64_t* v) {
    if (in_.size() < static_cast<size_t>(count)) return false;
    *v = 0;
    for (int i = 0; i < count; ++i) {
      *v |= static_cast<uint64_t>(static_cast<unsigned char>(in_[static_cast<size_t>(i)]))
            << (8 * i);
    }
    in_.remove_prefix(static_cast<size_t>(count));
    return true;
  }
  std::string_view in_;
};

}  // namespace

namespace {

constexpr size_t kHeadFrame = 4 + 8;

size_t HeadPayloadSize(const StoredResponse& entry) {
  size_t size = 8 + 4 + entry.key.size() + 1 + 4 + 4 + entry.status_text.size() + 4 +
                entry.protocol.size() + 4 + entry.redirect_url.size() + 8 + 8 + 4 + 4;
  for (const auto& [name, value] : entry.headers) size += 8 + name.size() + value.size();
  for (const std::string& name : entry.vary) size += 4 + name.size();
  return size;
}

// A head record, framed, at the end of `out`.
void AppendHead(const StoredResponse& entry, Writer& out) {
  const size_t frame_at = out.out().size();
  out.out().append(kHeadFrame, '\0');
  out.U64(entry.generation);
  out.Str(entry.key);
  out.U8(static_cast<uint8_t>(entry.kind));
  out.U32(static_cast<uint32_t>(entry.status));
  out.Str(entry.status_text);
  out.Str(entry.protocol);
  out.Str(entry.redirect_url);
  out.U64(static_cast<uint64_t>(entry.request_time));
  out.U64(static_cast<uint64_t>(entry.response_time));
  out.U32(static_cast<uint32_t>(entry.headers.size()));
  for (const auto& [name, value] : entry.headers) {
    out.Str(name);
    out.Str(value);
  }
  out.U32(static_cast<uint32_t>(entry.vary.size()));
  for (const std::string& name : entry.vary) out.Str(name);
  const size_t payload_at = frame_at + kHeadFrame;
  const std::string_view payload = std::string_view(out.out()).substr(payload_at);
  Writer frame(kHeadFrame);
  frame.U32(static_cast<uint32_t>(payload.size()));
  frame.U64(Checksum(payload));
  out.out().replace(frame_at, kHeadFrame, frame.out());
}

// The fields of one head's payload into `entry`; false unless they are
// exactly the payload and within what this cache writes.
bool DecodeHead(std::string_view payload, uint64_t generation, StoredResponse* entry) {
  Reader in(payload);
  uint64_t written_for = 0;
  uint8_t kind = 0;
  uint32_t status = 0;
  uint32_t vary_count = 0;
  if (!in.U64(&written_for) || written_for != generation || !in.Str(&entry->key) || !in.U8(&kind) ||
      kind > 1 || !in.U32(&status) || status > 999 || !in.Str(&entry->status_text) ||
      !in.Str(&entry->protocol) || !in.Str(&entry->redirect_url) || !in.I64(&entry->request_time) ||
      !in.I64(&entry->response_time) || !in.Pairs(&entry->headers) || !in.U32(&vary_count) ||
      vary_count > kMaxListSize) {
    return false;
  }
  // Times are the writer's clock in seconds; anything far outside it is not
  // an entry this cache wrote, and would overflow the age arithmetic.
  if (entry->request_time < 0 || entry->request_time > kMaxTime || entry->response_time < 0 ||
      entry->response_time > kMaxTime) {
    return false;
  }
  entry->kind = static_cast<EntryKind>(kind);
  entry->status = static_cast<int>(status);
  entry->vary.resize(vary_count);
  for (std::string& name : entry->vary) {
    if (!in.Str(&name)) return false;
  }
  return in.empty();
}

// The preamble into an empty writer: what its own checksum covers is the
// writer's whole text so far.
void AppendPreamble(const StoredResponse& entry, Writer& out) {
  out.out().append(kMagic, sizeof kMagic);
  out.U32(kVersion);
  out.U64(entry.generation);
  out.U64(entry.body.size());
  out.U64(Checksum(entry.body));
  out.U64(Checksum(std::string_view(out.out())));
}

}  // namespace

uint64_t EntryChecksum(std::string_view bytes) {
  return Checksum(bytes);
}

size_t EncodedSize(const StoredResponse& entry) {
  return kPreamble + entry.body.size() + kHeadFrame + HeadPayloadSize(entry);
}

// One buffer of the final size: the body is copied once, and the checksums
// are filled in once what they cover is in place.
std::string EncodeEntry(const StoredResponse& entry) {
  Writer out(EncodedSize(entry));
  AppendPreamble(entry, out);
  out.out().append(entry.body);
  AppendHead(entry, out);
  return std::move(out.out());
}

void EncodeEntryAround(const StoredResponse& entry, std::string* before, std::string* after) {
  Writer out(kPreamble);
  AppendPreamble(entry, out);
  *before = std::move(out.out());
  *after = EncodeHead(entry);
}

std::string EncodeHead(const StoredResponse& entry) {
  Writer out(kHeadFrame + HeadPayloadSize(entry));
  AppendHead(entry, out);
  return std::move(out.out());
}

std::optional<EntryPreamble> DecodePreamble(std::string_view bytes) {
  if (bytes.size() < kPreamble || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  Reader in(bytes.substr(sizeof kMagic, kPreamble - sizeof kMagic));
  uint32_t version = 0;
  uint64_t body_checksum = 0;
  uint64_t checksum = 0;
  EntryPreamble preamble;
  in.U32(&version);
  in.U64(&preamble.generation);
  in.U64(&preamble.body_length);
  in.U64(&body_checksum);
  in.U64(&checksum);
  if (version != kVersion || checksum != Checksum(bytes.substr(0, kPreamble - 8))) {
    return std::nullopt;
  }
  return preamble;
}

std::optional<StoredResponse> DecodeEntry(std::string_view bytes) {
  const std::optional<EntryPreamble> preamble = DecodePreamble(bytes);
  if (!preamble || preamble->body_length > bytes.size() - kPreamble) return std::nullopt;
  const std::string_view body = bytes.substr(kPreamble, preamble->body_length);
  Reader checksums(bytes.substr(kPreamble - 16, 8));
  uint64_t body_checksum = 0;
  checksums.U64(&body_checksum);
  if (Checksum(body) != body_checksum) return std::nullopt;
  // Every head must be whole; the last one answers. A head cut short by a
  // crash mid-append drops the entry rather than fall back to an older one
  // that the cache had already replaced.
  std::string_view heads = bytes.substr(kPreamble + body.size());
  std::string_view last;
  while (!heads.empty()) {
    Reader frame(heads);
    uint32_t length = 0;
    uint64_t checksum = 0;
    if (!frame.U32(&length) || !frame.U64(&checksum) || heads.size() - kHeadFrame < length) {
      return std::nullopt;
    }
    const std::string_view payload = heads.substr(kHeadFrame, length);
    if (Checksum(payload) != checksum) return std::nullopt;
    last = payload;
    heads.remove_prefix(kHeadFrame + length);
  }
  if (last.empty()) return std::nullopt;
  StoredResponse entry;
  if (!DecodeHead(last, preamble->generation, &entry)) return std::nullopt;
  entry.generation = preamble->generation;
  entry.body.assign(body.data(), body.size());
  return entry;
}

std::string EntryName(std::string_view key) {
  static const char kHex[] = "0123456789abcdef";
  const uint64_t hash = Fnv1a(key);
  std::string name(16, '0');
  for (int i = 0; i < 16; ++i) name[static_cast<size_t>(15 - i)] = kHex[(hash >> (4 * i)) & 15];
  return name;
}

namespace {

constexpr char kPackMagic[4] = {'M', 'W', 'P', 'K'};
constexpr uint32_t kPackVersion = 1;

bool IsStoreName(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string EncodePackHead(std::vector<PackRecord>& records) {
  const uint64_t head_size = PackHeadSize(static_cast<uint32_t>(records.size()));
  Writer out(static_cast<size_t>(head_size));
  out.out().append(kPackMagic, sizeof kPackMagic);
  out.U32(kPackVersion);
  out.U32(static_cast<uint32_t>(records.size()));
  uint64_t offset = head_size;
  for (PackRecord& record : records) {
    if (record.type != PackRecordType::kEntry) record.length = 0;
    record.offset = record.type == PackRecordType::kEntry ? offset : 0;
    offset += record.length;
    out.U8(static_cast<uint8_t>(record.type));
    std::string name = record.name;
    name.resize(16, '0');
    out.out().append(name);
    out.U64(static_cast<uint64_t>(record.time));
    out.U64(record.offset);
    out.U32(record.length);
  }
  out.U64(Checksum(out.out()));
  return std::move(out.out());
}

std::optional<uint32_t> PackRecordCount(std::string_view start) {
  if (start.size() < kPackStartSize || std::memcmp(start.data(), kPackMagic, 4) != 0) {
    return std::nullopt;
  }
  Reader in(start.substr(4, 8));
  uint32_t version = 0;
  uint32_t count = 0;
  in.U32(&version);
  in.U32(&count);
  if (version != kPackVersion || count > kMaxPackRecords) return std::nullopt;
  return count;
}

std::optional<std::vector<PackRecord>> DecodePackHead(std::string_view head, uint64_t file_size) {
  const std::optional<uint32_t> count = PackRecordCount(head);
  if (!count || head.size() != PackHeadSize(*count)) return std::nullopt;
  Reader sum(head.substr(head.size() - 8));
  uint64_t checksum = 0;
  sum.U64(&checksum);
  if (checksum != Checksum(head.substr(0, head.size() - 8))) return std::nullopt;
  Reader in(head.substr(kPackStartSize, head.size() - kPackStartSize - 8));
  std::vector<PackRecord> records;
  records.reserve(*count);
  for (uint32_t i = 0; i < *count; ++i) {
    PackRecord record;
    uint8_t type = 0;
    uint64_t time = 0;
    in.U8(&type);
    record.name.resize(16);
    for (char& c : record.name) {
      uint8_t byte = 0;
      in.U8(&byte);
      c = static_cast<char>(byte);
    }
    in.U64(&time);
    in.U64(&record.offset);
    in.U32(&record.length);
    record.time = static_cast<int64_t>(time);
    // Within the checksum, so written this way by a writer of another kind:
    // the whole pack is not this cache's.
    if (type < 1 || type > 3 || !IsStoreName(record.name) || record.time < 0) {
      return std::nullopt;
    }
    record.type = static_cast<PackRecordType>(type);
    if (record.type == PackRecordType::kEntry) {
      if (record.offset < head.size() || record.offset > file_size ||
          record.length > file_size - record.offset) {
        continue;  // torn: the file ends before this record does
      }
    } else if (record.length != 0 || record.offset != 0) {
      return std::nullopt;
    }
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace morwire::cache
