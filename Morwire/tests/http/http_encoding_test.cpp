// Bodies sent with a Content-Encoding arrive decoded, whole, whatever the
// pace of the callback thread. The encoded bodies are written by hand (one
// byte repeated, as a deflate block of back-references), so the suite needs
// no compression library and a tiny wire body can stand for a huge one.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;

// On Windows the codings are WinHTTP's to ask for and undo; Wine's WinHTTP
// does neither, so there is nothing of ours to test under it.
class HttpEncoding : public morwire_test::LoopbackTest {
 protected:
  void SetUp() override {
    if (morwire_test::UnderWine()) {
      GTEST_SKIP() << "Wine's WinHTTP neither asks for nor undoes content codings";
    }
  }
};

// Bits in deflate's order: values from the lowest bit, Huffman codes from
// the highest.
class BitWriter {
 public:
  void Put(uint32_t value, int bits) {
    for (int i = 0; i < bits; ++i) Bit((value >> i) & 1);
  }
  void PutCode(uint32_t code, int bits) {
    for (int i = bits - 1; i >= 0; --i) Bit((code >> i) & 1);
  }
  std::string Finish() {
    if (count_ > 0) out_ += static_cast<char>(byte_);
    return out_;
  }

 private:
  void Bit(uint32_t bit) {
    byte_ |= bit << count_;
    if (++count_ == 8) {
      out_ += static_cast<char>(byte_);
      byte_ = 0;
      count_ = 0;
    }
  }
  std::string out_;
  uint32_t byte_ = 0;
  int count_ = 0;
};

// `size` copies of `c` as one dynamic-Huffman deflate block: the literal,
// then copies of 258 bytes at distance 1 in two bits each (about 1000:1),
// then literals for the rest.
std::string DeflateRun(unsigned char c, uint64_t size) {
  BitWriter w;
  w.Put(1, 1);   // the final block
  w.Put(2, 2);   // dynamic codes
  w.Put(29, 5);  // 286 literal/length codes
  w.Put(0, 5);   // 1 distance code
  w.Put(14, 4);  // 18 code length codes
  // Code length code lengths in their order 16 17 18 0 8 7 9 6 10 5 11 4 12
  // 3 13 2 14 1: symbol 0 gets 1 bit ("0"), symbols 1 and 2 two ("10", "11").
  const int kCodeLengthLengths[18] = {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2};
  for (int length : kCodeLengthLengths) w.Put(length, 3);
  auto code_length = [&w](int length) {
    if (length == 0) w.PutCode(0, 1);
    if (length == 1) w.PutCode(2, 2);
    if (length == 2) w.PutCode(3, 2);
  };
  // Literal/length lengths: 285 (length 258) 1 bit "0", the literal "10",
  // end of block "11"; the one distance code (distance 1) 1 bit "0".
  for (int symbol = 0; symbol < 286; ++symbol) {
    code_length(symbol == 285 ? 1 : symbol == c || symbol == 256 ? 2 : 0);
  }
  code_length(1);
  uint64_t left = size;
  if (left > 0) {
    w.PutCode(2, 2);
    --left;
  }
  for (; left >= 258; left -= 258) w.PutCode(0, 2);
  for (; left > 0; --left) w.PutCode(2, 2);
  w.PutCode(3, 2);
  return w.Finish();
}

void PutLittle32(std::string* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) *out += static_cast<char>((value >> (8 * i)) & 0xff);
}

uint32_t Crc32OfRun(unsigned char c, uint64_t size) {
  uint32_t table[256];
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int k = 0; k < 8; ++k) value = (value & 1) ? 0xEDB88320u ^ (value >> 1) : value >> 1;
    table[i] = value;
  }
  uint32_t crc = 0xFFFFFFFFu;
  for (uint64_t i = 0; i < size; ++i) crc = table[(crc ^ c) & 0xff] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

std::string GzipRun(unsigned char c, uint64_t size) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  out += DeflateRun(c, size);
  PutLittle32(&out, Crc32OfRun(c, size));
  PutLittle32(&out, static_cast<uint32_t>(size));
  return out;
}

// The zlib wrapper that "deflate" names: header, block, Adler-32 (big end).
std::string ZlibRun(unsigned char c, uint64_t size) {
  std::string out("\x78\x01", 2);
  out += DeflateRun(c, size);
  uint32_t a = 1, b = 0;
  for (uint64_t i = 0; i < size; ++i) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  const uint32_t adler = (b << 16) | a;
  for (int i = 3; i >= 0; --i) out += static_cast<char>((adler >> (8 * i)) & 0xff);
  return out;
}

bool AllBytesAre(const std::string& body, char c) {
  return body.find_first_not_of(c) == std::string::npos;
}

// To a callback thread that holds its first read, so the body waits while
// it is decoded, piece by piece: 128 MiB that are 130 KB on the wire, and a
// body whose very last piece is the one held back. None of it is lost or
// kept twice.
TEST_F(HttpEncoding, HighlyCompressedBodyReachesASlowReaderWhole) {
  for (const uint64_t size : {128ull << 20, (1ull << 20) + 1000}) {
    server_.Reply("/run", {.headers = {{"Content-Encoding", "gzip"}}, .body = GzipRun('z', size)});
    const auto out =
        Fetch(engine_.get(), executor_, server_.Url("/run"),
              {.buffer_size = 1 << 20, .first_read_delay = std::chrono::milliseconds(300)});
    ASSERT_EQ(out.LastEvent(), "succeeded") << size << ": " << out.error_message;
    EXPECT_EQ(out.body.size(), size);
    EXPECT_TRUE(AllBytesAre(out.body, 'z')) << size;
  }
  EXPECT_NE(server_.Requests().at(0).Header("Accept-Encoding").find("gzip"), std::string::npos);
}

TEST_F(HttpEncoding, EveryCodingAndFramingDecodes) {
  constexpr uint64_t kSize = 300000;
  std::string raw_deflate = DeflateRun('d', kSize);
  const struct {
    const char* coding;
    std::string body;
  } kCases[] = {
      {"gzip", GzipRun('d', kSize)},
      {"x-gzip", GzipRun('d', kSize)},
      {"deflate", ZlibRun('d', kSize)},
      {"deflate", raw_deflate},  // as some servers send it
  };
  for (const auto& c : kCases) {
    for (const auto framing : {orvex::testing::HttpReply::Framing::kLength,
                               orvex::testing::HttpReply::Framing::kChunked}) {
      server_.Reply(
          "/d", {.headers = {{"Content-Encoding", c.coding}}, .body = c.body, .framing = framing});
      const auto out = Fetch(engine_.get(), executor_, server_.Url("/d"), {.buffer_size = 4096});
      ASSERT_EQ(out.LastEvent(), "succeeded") << c.coding << ": " << out.error_message;
      EXPECT_EQ(out.body.size(), kSize) << c.coding;
      EXPECT_TRUE(AllBytesAre(out.body, 'd')) << c.coding;
    }
  }
}

#if !defined(_WIN32)
// A body that does not decode fails the request instead of handing out the
// bytes it garbles, also when the failure shows only as the held-back bytes
// are handed over on resume (an unannounced body waits for the first read
// that way); a caller that asks for codings itself gets them as sent.
// (WinHTTP has its own rules for both.)
TEST_F(HttpEncoding, BrokenCodingFailsAndCallersOwnAcceptEncodingGetsRawBytes) {
  std::string broken = GzipRun('b', 100000);
  broken[broken.size() - 8] ^= 0x55;  // the CRC
  morwire_test::Outcome out;
  for (const auto framing : {orvex::testing::HttpReply::Framing::kLength,
                             orvex::testing::HttpReply::Framing::kChunked}) {
    server_.Reply("/broken",
                  {.headers = {{"Content-Encoding", "gzip"}}, .body = broken, .framing = framing});
    out = Fetch(engine_.get(), executor_, server_.Url("/broken"));
    EXPECT_EQ(out.LastEvent(), "failed");
    EXPECT_EQ(out.error_message.rfind("invalid response from the server", 0), 0u)
        << out.error_message;
  }
  const std::string gzip = GzipRun('r', 1000);
  server_.Reply("/raw", {.headers = {{"Content-Encoding", "gzip"}}, .body = gzip});
  out = Fetch(engine_.get(), executor_, server_.Url("/raw"),
              {.headers = {{"Accept-Encoding", "gzip"}}});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_TRUE(out.body == gzip);
}
#endif

}  // namespace
