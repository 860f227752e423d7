// Where a fetch's reads land: straight into the body's block when it has
// room, the spare buffer otherwise; the body comes out the same either way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fetch_wait.h"
#include "response_body.h"

namespace {

std::string Bytes(std::size_t size) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 31 + i / 251);
  return bytes;
}

struct Collected {
  std::string body;
  int reads_into_body = 0;  // reads whose buffer was the body's own block
  int spare_reads = 0;
  int small_reads = 0;       // spare reads given only a few bytes of room
  std::size_t capacity = 0;  // of the block at the end
};

// Plays the stack: each read gets up to `step` bytes of `source`, then the
// read that finds the end gets none.
// `anchored`: the block was made before the head came, as a fetch does.
Collected Feed(const std::string& source, std::size_t announced, std::size_t step,
               bool anchored = false) {
  ResponseBody body;
  if (anchored) {
    EXPECT_TRUE(body.Anchor());
  }
  FetchWait wait;
  PrefaultedBody prefaulted(body, wait);
  BodyReads reads(prefaulted);
  EXPECT_TRUE(reads.ok());
  if (announced > 0) {
    EXPECT_TRUE(prefaulted.Reserve(announced));
  }
  Collected out;
  std::size_t at = 0;
  for (;;) {
    Cronet_BufferPtr buffer = reads.Next();
    const bool into_body = Cronet_Buffer_GetData(buffer) == static_cast<void*>(body.end());
    if (into_body) {
      EXPECT_GT(Cronet_Buffer_GetSize(buffer), 0u);
      ++out.reads_into_body;
    } else {
      const std::uint64_t room = Cronet_Buffer_GetSize(buffer);
      EXPECT_TRUE(room == BodyReads::kSpareBytes || room == BodyReads::kEndReadBytes) << room;
      ++out.spare_reads;
      if (room == BodyReads::kEndReadBytes) ++out.small_reads;
    }
    const std::size_t n = std::min(
        {step, source.size() - at, static_cast<std::size_t>(Cronet_Buffer_GetSize(buffer))});
    std::memcpy(Cronet_Buffer_GetData(buffer), source.data() + at, n);
    EXPECT_TRUE(reads.Collect(n));
    at += n;
    if (n == 0) break;
  }
  out.body.assign(body.data(), body.size());
  out.capacity = body.capacity();
  return out;
}

TEST(BodyReads, AnnouncedBodyIsReadIntoItsOwnBlock) {
  const std::string source = Bytes(300000);
  const Collected out = Feed(source, source.size(), 70000);
  EXPECT_EQ(out.body, source);
  EXPECT_EQ(out.reads_into_body, 5);  // 4 full steps and the rest
  EXPECT_EQ(out.spare_reads, 1);      // the read that finds the end,
  EXPECT_EQ(out.small_reads, 1);      // which needs no block of its own
}

// A body longer than announced (one that decodes to more, say) keeps every
// byte: the first bytes past the block come through the spare buffer, and
// the block grown for them takes the rest.
TEST(BodyReads, BytesBeyondTheAnnouncedLengthAreKept) {
  const std::string source = Bytes(100000);
  const Collected out = Feed(source, 1000, 50000);
  EXPECT_EQ(out.body, source);
  EXPECT_GE(out.spare_reads, 1);
}

// An unannounced body starts in the spare buffer (most are small); its block
// then grows only for bytes that came, so the reads land in it and a body
// that fills its block exactly is not given twice the room.
TEST(BodyReads, UnannouncedBodyGrowsItsBlockOnlyForBytesThatCame) {
  for (const std::size_t size : {0u, 10u, 16384u, 1u << 20, 5000000u}) {
    const std::string source = Bytes(size);
    const Collected out = Feed(source, 0, 40000);
    EXPECT_EQ(out.body, source) << size;
    EXPECT_LT(out.capacity, 2 * std::max<std::size_t>(size, 64 * 1024)) << size;
    if (size > BodyReads::kSpareBytes) {
      EXPECT_GT(out.reads_into_body, 4 * out.spare_reads) << size;
    }
  }
}

// A block made ahead, before the body's length is known, counts as no room:
// every read lands where it would without it, and the body comes out whole.
TEST(BodyReads, AnAnchoredBlockChangesNoRead) {
  struct Case {
    std::size_t size, announced, step;
  };
  for (const Case& c :
       {Case{0, 0, 4096}, Case{10, 0, 4096}, Case{70000, 0, 40000}, Case{300000, 300000, 70000},
        Case{100000, 1000, 50000}, Case{1 << 20, 0, 65536}}) {
    const std::string source = Bytes(c.size);
    const Collected plain = Feed(source, c.announced, c.step);
    const Collected anchored = Feed(source, c.announced, c.step, true);
    EXPECT_EQ(anchored.body, source) << c.size;
    EXPECT_EQ(anchored.reads_into_body, plain.reads_into_body) << c.size;
    EXPECT_EQ(anchored.spare_reads, plain.spare_reads) << c.size;
    EXPECT_EQ(anchored.small_reads, plain.small_reads) << c.size;
    EXPECT_EQ(anchored.capacity, plain.capacity) << c.size;
  }
}

// What the game gets: the bytes and a NUL, also for an anchored block that
// nothing came into.
TEST(ResponseBody, ReleasedAnchoredBlockIsTheBodyAsText) {
  ResponseBody empty;
  ASSERT_TRUE(empty.Anchor());
  char* text = empty.Release();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  std::free(text);
  EXPECT_EQ(empty.size(), 0u);

  ResponseBody body;
  ASSERT_TRUE(body.Anchor());
  ASSERT_TRUE(body.Anchor());  // a second call keeps the block
  ASSERT_TRUE(body.Append("hello", 5));
  text = body.Release();
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "hello");
  std::free(text);
}

}  // namespace
