// Responses as a caller sees them: heads, bodies in every framing, large
// bodies through a bounded buffer, and where the handlers run.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using morwire_test::RequestOptions;
using orvex::testing::HttpReply;
using orvex::testing::PatternByte;

using HttpFetch = morwire_test::LoopbackTest;

TEST_F(HttpFetch, GetReportsHeadBodyAndSuccessOnTheExecutor) {
  server_.Reply("/hello", {.status = 201,
                           .reason = "Made It",
                           .headers = {{"X-One", "1"}, {"X-Two", "a, b"}, {"X-One", "again"}},
                           .body = "hello world"});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/hello"));
  EXPECT_EQ(out.events, (std::vector<std::string>{"started", "read", "succeeded"}));
  EXPECT_EQ(out.status, 201);
  EXPECT_EQ(out.status_text, "Made It");
  EXPECT_EQ(out.protocol, "http/1.1");
  EXPECT_EQ(out.url, server_.Url("/hello"));
  EXPECT_EQ(out.body, "hello world");
  // Every header line, in order, repeated names included.
  std::vector<std::pair<std::string, std::string>> expected = {
      {"X-One", "1"}, {"X-Two", "a, b"}, {"X-One", "again"}, {"Content-Length", "11"}};
  EXPECT_EQ(out.headers, expected);
  EXPECT_TRUE(out.all_on_executor);
  EXPECT_EQ(out.finals, 1);
  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].Header("User-Agent"), "morwire-test");
}

TEST_F(HttpFetch, BodiesArriveWholeInEveryFraming) {
  std::string body(300000, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(PatternByte(i));
  const struct {
    const char* name;
    HttpReply::Framing framing;
  } kCases[] = {{"length", HttpReply::Framing::kLength},
                {"chunked", HttpReply::Framing::kChunked},
                {"until-close", HttpReply::Framing::kUntilClose}};
  for (const auto& c : kCases) {
    server_.Reply("/body", {.body = body, .framing = c.framing});
    const auto out = Fetch(engine_.get(), executor_, server_.Url("/body"));
    EXPECT_EQ(out.LastEvent(), "succeeded") << c.name << ": " << out.error_message;
    EXPECT_TRUE(out.body == body) << c.name << ": " << out.body.size() << " bytes";
  }
}

TEST_F(HttpFetch, EmptyBodiesAndHeadSucceedWithoutReads) {
  server_.Reply("/empty", {.status = 204});
  server_.Reply("/head", {.body = "not sent to a HEAD"});
  for (const char* method : {"GET", "HEAD"}) {
    const auto out = Fetch(engine_.get(), executor_,
                           server_.Url(std::string(method) == "GET" ? "/empty" : "/head"),
                           {.method = method});
    EXPECT_EQ(out.events, (std::vector<std::string>{"started", "succeeded"})) << method;
    EXPECT_EQ(out.body, "");
  }
  EXPECT_EQ(server_.Requests().back().method, "HEAD");
}

// 64 MiB through one 1 MiB buffer: every byte in order, in few large reads,
// while the transfer is held back whenever the reader falls behind.
TEST_F(HttpFetch, LargeBodyThroughOneMebibyteBufferArrivesWholeAndInOrder) {
  constexpr uint64_t kSize = 64ull << 20;
  server_.Reply("/big", {.pattern_bytes = kSize});
  const auto out =
      Fetch(engine_.get(), executor_, server_.Url("/big"), {.buffer_size = 1 << 20});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  ASSERT_EQ(out.body.size(), kSize);
  size_t first_wrong = kSize;
  for (size_t i = 0; i < kSize; ++i) {
    if (static_cast<uint8_t>(out.body[i]) != PatternByte(i)) {
      first_wrong = i;
      break;
    }
  }
  EXPECT_EQ(first_wrong, kSize);
  EXPECT_LE(out.largest_read, 1u << 20);
  // Reads are filled from what is waiting rather than one network packet
  // each: on average far more than a socket read. Wine's WinHTTP hands over
  // at most 8 KiB at a time, so there a read gathers more than one of those.
  const uint64_t gathered = morwire_test::UnderWine() ? 8 * 1024 : 64 * 1024;
  EXPECT_LT(out.reads, static_cast<int>(kSize / gathered));
}

TEST_F(HttpFetch, SmallBufferSeesEveryByte) {
  server_.Reply("/small", {.framing = HttpReply::Framing::kChunked, .pattern_bytes = 100000});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/small"), {.buffer_size = 7});
  ASSERT_EQ(out.LastEvent(), "succeeded");
  ASSERT_EQ(out.body.size(), 100000u);
  EXPECT_EQ(out.largest_read, 7u);
  for (size_t i = 0; i < out.body.size(); i += 997) {
    ASSERT_EQ(static_cast<uint8_t>(out.body[i]), PatternByte(i)) << i;
  }
}

TEST_F(HttpFetch, ConnectionIsKeptAliveAcrossRequests) {
  server_.Reply("/a", {.body = "a"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Fetch(engine_.get(), executor_, server_.Url("/a")).body, "a");
  }
  EXPECT_EQ(server_.ConnectionCount(), 1);
}

// With the spin off every post must wake the sleeping network thread; at its
// longest the thread is mostly awake when posts come. Neither may lose one.
TEST_F(HttpFetch, RequestsFollowOneAnotherWithTheNetworkSpinOffAndAtItsLongest) {
  std::string big(300000, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(PatternByte(i));
  server_.Reply("/small", {.body = "small"});
  server_.Reply("/big", {.body = big});
  for (const uint32_t spin_us : {0u, 10000u, 1000000u}) {
    morwire_test::TestEngine engine({.network_spin_us = spin_us});
    for (int i = 0; i < 20; ++i) {
      const auto out = Fetch(engine.get(), executor_, server_.Url("/small"));
      ASSERT_EQ(out.body, "small") << spin_us << " us, request " << i << ": " << out.error_message;
    }
    const auto out = Fetch(engine.get(), executor_, server_.Url("/big"));
    EXPECT_TRUE(out.body == big) << spin_us << " us: " << out.body.size() << " bytes";
  }
}

// Threads that make requests and then end, as a game's worker threads do,
// each with a callback thread that ends with it: what a thread's end leaves
// of the stack must not hurt the process, so the later rounds and requests
// still work.
TEST_F(HttpFetch, RequestsFromThreadsThatEndLeaveTheProcessSound) {
  server_.Reply("/short", {.body = "short-lived"});
  for (int round = 0; round < 12; ++round) {
    std::vector<morwire_test::Outcome> outcomes(16);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < outcomes.size(); ++i) {
      threads.emplace_back([&, i] {
        morwire_test::TestExecutor executor;
        outcomes[i] = Fetch(engine_.get(), executor, server_.Url("/short"));
      });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& out : outcomes) {
      EXPECT_EQ(out.body, "short-lived") << "round " << round << ": " << out.error_message;
    }
  }
  EXPECT_EQ(Fetch(engine_.get(), executor_, server_.Url("/short")).body, "short-lived");
}

TEST_F(HttpFetch, RequestHeadersAndMethodGoOutAsSet) {
  server_.Echo("/echo");
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/echo?q=1"),
                         {.method = "DELETE",
                          .headers = {{"X-Token", "abc"}, {"X-Empty", ""}, {"User-Agent", "mine"}}});
  ASSERT_EQ(out.LastEvent(), "succeeded");
  const auto request = server_.Requests().at(0);
  EXPECT_EQ(request.method, "DELETE");
  EXPECT_EQ(request.target, "/echo?q=1");
  EXPECT_EQ(request.Header("X-Token"), "abc");
  EXPECT_EQ(request.HeaderCount("X-Empty"), 1);
  EXPECT_EQ(request.Header("User-Agent"), "mine");
  EXPECT_EQ(request.HeaderCount("User-Agent"), 1);
}

// A bare CR or another control byte inside a received value never reaches
// the caller: a value written back out as it came could not split into
// headers of the server's choosing.
TEST_F(HttpFetch, ControlBytesInReceivedHeaderValuesBecomeSpaces) {
  server_.Reply("/ctl", {.raw = "HTTP/1.1 200 OK\r\n"
                                "X-Split: 1\rX-Injected: 2\r\n"
                                "X-Ctl: a\x01"
                                "b\x7f"
                                "c\td\r\n"
                                "X-Edge: \x02v\x1f\r\n"
                                "Content-Length: 2\r\n\r\nhi"});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/ctl"));
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.body, "hi");
  for (const auto& [name, value] : out.headers) {
    for (const char c : value) {
      EXPECT_TRUE(static_cast<unsigned char>(c) >= 0x20 || c == '\t') << name << ": " << value;
      EXPECT_NE(c, '\x7f') << name;
    }
  }
  EXPECT_EQ(out.Header("X-Ctl"), "a b c\td");
  EXPECT_EQ(out.Header("X-Edge"), "v");
#if !defined(_WIN32)
  // WinHTTP has its own view of a lone CR; libcurl leaves it in the value.
  EXPECT_EQ(out.Header("X-Split"), "1 X-Injected: 2");
  EXPECT_EQ(out.Header("X-Injected"), "");
#endif
}

}  // namespace
