// Body bytes that wait for a read: reads of every size across the blocks the
// waiting bytes are kept in, with the transfer held back and resumed many
// times, a request whose exchange restarts after a redirect, and reads that
// come back full while bytes wait but are not held when the server pauses.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using orvex::testing::HttpReply;
using orvex::testing::PatternByte;

using HttpBodyRead = morwire_test::LoopbackTest;

// Index of the first byte that breaks the pattern, or the size when none does.
size_t FirstWrong(const std::string& body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<uint8_t>(body[i]) != PatternByte(i)) return i;
  }
  return body.size();
}

TEST_F(HttpBodyRead, ReadsOfAnySizeTakeEveryWaitingByteInOrder) {
  constexpr uint64_t kSize = (12ull << 20) + 12345;
  server_.Reply("/big", {.pattern_bytes = kSize});
  server_.Reply("/chunked", {.framing = HttpReply::Framing::kChunked, .pattern_bytes = kSize});
  // Sizes off every block boundary: smaller than a block, just over one,
  // over several, and larger than the whole limit of waiting bytes.
  for (const uint64_t buffer_size : {1000ull, 16385ull, 262145ull, (3ull << 20) + 7}) {
    for (const char* path : {"/big", "/chunked"}) {
      const auto out =
          Fetch(engine_.get(), executor_, server_.Url(path), {.buffer_size = buffer_size});
      ASSERT_EQ(out.LastEvent(), "succeeded") << path << " " << buffer_size << out.error_message;
      ASSERT_EQ(out.body.size(), kSize) << path << " " << buffer_size;
      EXPECT_EQ(FirstWrong(out.body), kSize) << path << " " << buffer_size;
      EXPECT_LE(out.largest_read, buffer_size);
    }
  }
}

// The bytes kept for the first exchange are dropped when a redirect starts
// the next one; the final body then arrives alone and whole.
TEST_F(HttpBodyRead, BodyAfterRedirectArrivesAloneAndWhole) {
  constexpr uint64_t kSize = 3ull << 20;
  server_.Reply("/moved", {.status = 302,
                           .headers = {{"Location", "/final"}},
                           .body = std::string(200000, 'r')});
  server_.Reply("/final", {.pattern_bytes = kSize});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/moved"), {.buffer_size = 70000});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  ASSERT_EQ(out.body.size(), kSize);
  EXPECT_EQ(FirstWrong(out.body), kSize);
}

// A large buffer is filled from the bytes that wait before it comes back,
// not handed back one network pass each; when the server stops sending, the
// bytes already there come back without waiting for the rest.
TEST_F(HttpBodyRead, ReadsComeBackFullWhileBytesWaitAndPartlyWhenTheServerPauses) {
  constexpr uint64_t kSize = 3ull << 20;
  constexpr uint64_t kBeforePause = 100000;
  std::string flowing(kSize, '\0');
  for (size_t i = 0; i < flowing.size(); ++i) flowing[i] = static_cast<char>(PatternByte(i));
  // A ready body, so the server writes as fast as the stack reads.
  server_.Reply("/flowing", {.body = flowing});
  server_.Reply("/pausing", {.pattern_bytes = 2 * kBeforePause,
                             .pause_after = kBeforePause,
                             .pause_for = std::chrono::milliseconds(1500)});
  auto out = Fetch(engine_.get(), executor_, server_.Url("/flowing"), {.buffer_size = 1 << 20});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  ASSERT_EQ(FirstWrong(out.body), kSize);
#ifndef _WIN32
  // More than one of the server's 256 KiB writes in a read (WinHTTP hands
  // over each of its own reads).
  EXPECT_GT(out.largest_read, 256u * 1024);
#endif

  out = Fetch(engine_.get(), executor_, server_.Url("/pausing"), {.buffer_size = 1 << 20});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  ASSERT_EQ(FirstWrong(out.body), 2 * kBeforePause);
  EXPECT_GE(out.reads, 2);
  EXPECT_LE(out.largest_read, kBeforePause);
}

// A read takes what has arrived, however much room it has: a body sent in
// small pieces with pauses reaches the caller piece by piece, and the bytes
// before a stall reach it before the stall times out.
TEST_F(HttpBodyRead, ArrivedBytesComeBackWithoutWaitingForTheBufferToFill) {
  using std::chrono::milliseconds;
  server_.Reply("/drip", {.pattern_bytes = 4 * 500, .drip = milliseconds(300), .drip_bytes = 500});
  auto out = Fetch(engine_.get(), executor_, server_.Url("/drip"));
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  ASSERT_EQ(out.body.size(), 2000u);
  EXPECT_EQ(FirstWrong(out.body), 2000u);
  // One read for all four would need the callback thread to be late by the
  // whole second the pieces take.
  EXPECT_GE(out.reads, 2);

  morwire_test::TestEngine stalling({.stall_timeout_ms = 1500});
  server_.Reply("/stall",
                {.pattern_bytes = 2000, .pause_after = 700, .pause_for = milliseconds(60000)});
  out = Fetch(stalling.get(), executor_, server_.Url("/stall"));
  EXPECT_EQ(out.LastEvent(), "failed");
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT) << out.error_message;
  EXPECT_EQ(out.body.size(), 700u);
  EXPECT_EQ(FirstWrong(out.body), out.body.size());
}

}  // namespace
