#include "cache/cache_entry.h"

#include <array>
#include <bit>
#include <cstring>

#if defined(__x86_64__) || defined(_M_X64)
#if defined(_MSC_VER) && !defined(__clang__)
#include <intrin.h>
#define MORWIRE_CRC_TARGET
#else
#include <cpuid.h>
#include <nmmintrin.h>
#define MORWIRE_CRC_TARGET __attribute__((target("sse4.2")))
#endif
#define MORWIRE_HAVE_CRC_INSTRUCTION 1
#endif

namespace morwire::cache {

namespace {

constexpr char kMagic[4] = {'M', 'W', 'H', 'C'};
// 4: CRC-32C checksums of 32 bits; 3: the body before the head, and heads
// that a revalidation appends. A file of an earlier version is dropped and
// refetched like any foreign one.
constexpr uint32_t kVersion = 4;
constexpr size_t kPreamble = kEntryPreambleSize;
static_assert(kPreamble == 4 + 4 + 8 + 8 + 4 + 4);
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

// CRC-32C, bit-reflected. The register functions below take and give the
// register without the inversions before and after, which RunningChecksum
// adds; that register is linear in its input, so a run of bytes can be
// summed in three independent streams and the sums joined by shifting one
// over the length of the next (multiplying it by x^(8n) mod P).
static_assert(std::endian::native == std::endian::little, "words are read as stored");
constexpr uint32_t kCrcPoly = 0x82f63b78u;

uint64_t Word(const char* p) {
  uint64_t v = 0;
  std::memcpy(&v, p, sizeof v);
  return v;
}

using CrcTable = std::array<std::array<uint32_t, 256>, 8>;

// Row 0 sums one byte; row k a byte followed by k zero bytes, so that eight
// rows sum a word at once.
constexpr CrcTable MakeCrcTable() {
  CrcTable table{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t crc = i;
    for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? kCrcPoly : 0);
    table[0][i] = crc;
  }
  for (size_t k = 1; k < 8; ++k) {
    for (uint32_t i = 0; i < 256; ++i) {
      table[k][i] = (table[k - 1][i] >> 8) ^ table[0][table[k - 1][i] & 0xff];
    }
  }
  return table;
}
constexpr CrcTable kCrcTable = MakeCrcTable();

// For CPUs without the instruction: eight bytes a step through the table.
uint32_t SoftwareCrc(uint32_t crc, const char* p, size_t n) {
  for (; n >= 8; p += 8, n -= 8) {
    const uint64_t w = Word(p) ^ crc;
    crc = kCrcTable[7][w & 0xff] ^ kCrcTable[6][(w >> 8) & 0xff] ^ kCrcTable[5][(w >> 16) & 0xff] ^
          kCrcTable[4][(w >> 24) & 0xff] ^ kCrcTable[3][(w >> 32) & 0xff] ^
          kCrcTable[2][(w >> 40) & 0xff] ^ kCrcTable[1][(w >> 48) & 0xff] ^ kCrcTable[0][w >> 56];
  }
  for (; n > 0; ++p, --n) {
    crc = kCrcTable[0][(crc ^ static_cast<unsigned char>(*p)) & 0xff] ^ (crc >> 8);
  }
  return crc;
}

#if defined(MORWIRE_HAVE_CRC_INSTRUCTION)

// The bytes of each of the three streams: large enough that joining them is
// cheap beside summing them, small enough that a 16 KiB body runs mostly in
// three streams.
constexpr size_t kStride = 1024;

// a * b mod P, where bit 31 of a register is x^0 and bit 0 is x^31.
constexpr uint32_t MultiplyModP(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (int i = 31; i >= 0; --i) {
    if ((a >> i) & 1) product ^= b;
    b = (b >> 1) ^ ((b & 1) ? kCrcPoly : 0);
  }
  return product;
}

using ShiftTable = std::array<std::array<uint32_t, 256>, 4>;

// Row j, entry v: the register v << 8j after kStride zero bytes.
constexpr ShiftTable MakeShiftTable() {
  uint32_t x_power = 1u << 31;
  for (size_t bit = 0; bit < 8 * kStride; ++bit) {
    x_power = (x_power >> 1) ^ ((x_power & 1) ? kCrcPoly : 0);
  }
  ShiftTable table{};
  for (uint32_t j = 0; j < 4; ++j) {
    for (uint32_t v = 0; v < 256; ++v) table[j][v] = MultiplyModP(v << (8 * j), x_power);
  }
  return table;
}
constexpr ShiftTable kShiftTable = MakeShiftTable();

uint32_t ShiftOverStride(uint32_t crc) {
  return kShiftTable[0][crc & 0xff] ^ kShiftTable[1][(crc >> 8) & 0xff] ^
         kShiftTable[2][(crc >> 16) & 0xff] ^ kShiftTable[3][crc >> 24];
}

MORWIRE_CRC_TARGET uint32_t HardwareCrc(uint32_t crc, const char* p, size_t n) {
  uint64_t a = crc;
  for (; n >= 3 * kStride; p += 3 * kStride, n -= 3 * kStride) {
    uint64_t b = 0;
    uint64_t c = 0;
    for (size_t i = 0; i < kStride; i += 16) {
      a = _mm_crc32_u64(a, Word(p + i));
      b = _mm_crc32_u64(b, Word(p + kStride + i));
      c = _mm_crc32_u64(c, Word(p + 2 * kStride + i));
      a = _mm_crc32_u64(a, Word(p + i + 8));
      b = _mm_crc32_u64(b, Word(p + kStride + i + 8));
      c = _mm_crc32_u64(c, Word(p + 2 * kStride + i + 8));
    }
    a = ShiftOverStride(ShiftOverStride(static_cast<uint32_t>(a)) ^ static_cast<uint32_t>(b)) ^
        static_cast<uint32_t>(c);
  }
  for (; n >= 8; p += 8, n -= 8) a = _mm_crc32_u64(a, Word(p));
  uint32_t tail = static_cast<uint32_t>(a);
  for (; n > 0; ++p, --n) tail = _mm_crc32_u8(tail, static_cast<unsigned char>(*p));
  return tail;
}

bool HasCrcInstruction() {
#if defined(_MSC_VER) && !defined(__clang__)
  int info[4] = {};
  __cpuid(info, 1);
  return (info[2] >> 20) & 1;
#else
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSE4_2) != 0;
#endif
}

#endif  // MORWIRE_HAVE_CRC_INSTRUCTION

using CrcFunction = uint32_t (*)(uint32_t, const char*, size_t);

CrcFunction ChooseCrc() {
#if defined(MORWIRE_HAVE_CRC_INSTRUCTION)
  if (HasCrcInstruction()) return &HardwareCrc;
#endif
  return &SoftwareCrc;
}

uint32_t CrcRegister(uint32_t crc, std::string_view bytes) {
  static const CrcFunction crc_function = ChooseCrc();
  return crc_function(crc, bytes.data(), bytes.size());
}

uint32_t Checksum(std::string_view bytes) {
  return ~CrcRegister(0xffffffffu, bytes);
}

void Store32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// Fills room that its caller sized exactly.
class Writer {
 public:
  explicit Writer(char* out) : at_(out) {}
  void U8(uint8_t v) { *at_++ = static_cast<char>(v); }
  void U32(uint32_t v) {
    Store32(at_, v);
    at_ += 4;
  }
  void U64(uint64_t v) {
    for (int i = 0; i < 8; ++i) at_[i] = static_cast<char>(v >> (8 * i));
    at_ += 8;
  }
  void Raw(std::string_view s) {
    if (!s.empty()) std::memcpy(at_, s.data(), s.size());
    at_ += s.size();
  }
  void Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    Raw(s);
  }
  char* at() const { return at_; }

 private:
  char* at_;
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

constexpr size_t kHeadFrame = 4 + 4;

size_t HeadPayloadSize(const StoredResponse& entry) {
  size_t size = 8 + 4 + entry.key.size() + 1 + 4 + 4 + entry.status_text.size() + 4 +
                entry.protocol.size() + 4 + entry.redirect_url.size() + 8 + 8 + 4 + 4;
  for (const auto& [name, value] : entry.headers) size += 8 + name.size() + value.size();
  for (const std::string& name : entry.vary) size += 4 + name.size();
  return size;
}

// A head record, framed, into room of kHeadFrame + HeadPayloadSize bytes.
void WriteHead(const StoredResponse& entry, char* at) {
  Writer out(at + kHeadFrame);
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
  const std::string_view payload(at + kHeadFrame, static_cast<size_t>(out.at() - at) - kHeadFrame);
  Store32(at, static_cast<uint32_t>(payload.size()));
  Store32(at + 4, Checksum(payload));
}

uint32_t BodyChecksum(const StoredResponse& entry) {
  if (entry.body_checksum.length() == entry.body.size()) return entry.body_checksum.value();
  return Checksum(entry.body);
}

// The preamble into room of kPreamble bytes.
void WritePreamble(const StoredResponse& entry, char* at) {
  Writer out(at);
  out.Raw({kMagic, sizeof kMagic});
  out.U32(kVersion);
  out.U64(entry.generation);
  out.U64(entry.body.size());
  out.U32(BodyChecksum(entry));
  out.U32(Checksum({at, kPreamble - 4}));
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

}  // namespace

RunningChecksum RunningChecksum::Known(uint32_t value, uint64_t length) {
  RunningChecksum sum;
  sum.state_ = ~value;
  sum.length_ = length;
  return sum;
}

void RunningChecksum::Add(std::string_view bytes) {
  state_ = CrcRegister(state_, bytes);
  length_ += bytes.size();
}

uint32_t EntryChecksum(std::string_view bytes) {
  return Checksum(bytes);
}

uint32_t TableChecksum(std::string_view bytes) {
  return ~SoftwareCrc(0xffffffffu, bytes.data(), bytes.size());
}

size_t EncodedSize(const StoredResponse& entry) {
  return kPreamble + entry.body.size() + kHeadFrame + HeadPayloadSize(entry);
}

// One buffer of the final size: the body is copied once, and the checksums
// are filled in once what they cover is in place.
std::string EncodeEntry(const StoredResponse& entry) {
  std::string out(EncodedSize(entry), '\0');
  WritePreamble(entry, out.data());
  if (!entry.body.empty())
    std::memcpy(out.data() + kPreamble, entry.body.data(), entry.body.size());
  WriteHead(entry, out.data() + kPreamble + entry.body.size());
  return out;
}

EntryFrame EntryFrameSize(const StoredResponse& entry) {
  return EntryFrame{kPreamble, kHeadFrame + HeadPayloadSize(entry)};
}

void EncodeEntryFrame(const StoredResponse& entry, char* before, char* after) {
  WritePreamble(entry, before);
  WriteHead(entry, after);
}

std::string EncodeHead(const StoredResponse& entry) {
  std::string out(kHeadFrame + HeadPayloadSize(entry), '\0');
  WriteHead(entry, out.data());
  return out;
}

std::optional<EntryPreamble> DecodePreamble(std::string_view bytes) {
  if (bytes.size() < kPreamble || std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) {
    return std::nullopt;
  }
  Reader in(bytes.substr(sizeof kMagic, kPreamble - sizeof kMagic));
  uint32_t version = 0;
  uint32_t checksum = 0;
  EntryPreamble preamble;
  in.U32(&version);
  in.U64(&preamble.generation);
  in.U64(&preamble.body_length);
  in.U32(&preamble.body_checksum);
  in.U32(&checksum);
  if (version != kVersion || checksum != Checksum(bytes.substr(0, kPreamble - 4))) {
    return std::nullopt;
  }
  return preamble;
}

std::optional<StoredResponse> DecodeEntry(std::string_view bytes) {
  const std::optional<EntryPreamble> preamble = DecodePreamble(bytes);
  if (!preamble || preamble->body_length > bytes.size() - kPreamble) return std::nullopt;
  const std::string_view body = bytes.substr(kPreamble, preamble->body_length);
  if (Checksum(body) != preamble->body_checksum) return std::nullopt;
  // Every head must be whole; the last one answers. A head cut short by a
  // crash mid-append drops the entry rather than fall back to an older one
  // that the cache had already replaced.
  std::string_view heads = bytes.substr(kPreamble + body.size());
  std::string_view last;
  while (!heads.empty()) {
    Reader frame(heads);
    uint32_t length = 0;
    uint32_t checksum = 0;
    if (!frame.U32(&length) || !frame.U32(&checksum) || heads.size() - kHeadFrame < length) {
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
  // Checked just now: writing the entry again need not sum its body again.
  entry.body_checksum = RunningChecksum::Known(preamble->body_checksum, body.size());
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
// 2: a CRC-32C of 32 bits closes the head.
constexpr uint32_t kPackVersion = 2;

bool IsStoreName(std::string_view name) {
  if (name.size() != 16) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::string EncodePackHead(std::vector<PackRecord>& records, size_t room) {
  const uint64_t head_size = PackHeadSize(static_cast<uint32_t>(records.size()));
  std::string head(static_cast<size_t>(head_size) + room, '\0');
  Writer out(head.data());
  out.Raw({kPackMagic, sizeof kPackMagic});
  out.U32(kPackVersion);
  out.U32(static_cast<uint32_t>(records.size()));
  uint64_t offset = head_size;
  for (PackRecord& record : records) {
    if (record.type != PackRecordType::kEntry) record.length = 0;
    record.offset = record.type == PackRecordType::kEntry ? offset : 0;
    offset += record.length;
    out.U8(static_cast<uint8_t>(record.type));
    const std::string_view name = std::string_view(record.name).substr(0, 16);
    out.Raw(name);
    for (size_t pad = name.size(); pad < 16; ++pad) out.U8('0');
    out.U64(static_cast<uint64_t>(record.time));
    out.U64(record.offset);
    out.U32(record.length);
  }
  out.U32(Checksum({head.data(), static_cast<size_t>(head_size) - 4}));
  return head;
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
  Reader sum(head.substr(head.size() - 4));
  uint32_t checksum = 0;
  sum.U32(&checksum);
  if (checksum != Checksum(head.substr(0, head.size() - 4))) return std::nullopt;
  Reader in(head.substr(kPackStartSize, head.size() - kPackStartSize - 4));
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
