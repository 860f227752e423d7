// Failures and cancellation: each ends a request with exactly one final
// handler, with a code a caller can act on.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "http_test_server.h"
#include "request_driver.h"

namespace {

using morwire_test::CancelAt;
using morwire_test::Fetch;
using morwire_test::TestEngine;
using orvex::testing::HttpReply;

class HttpFailure : public ::testing::Test {
 protected:
  orvex::testing::HttpTestServer server_;
  morwire_test::TestExecutor executor_;
};

TEST_F(HttpFailure, ResetInTheMiddleOfABodyFailsAfterTheBytesBeforeIt) {
  TestEngine engine;
  server_.Reply("/reset", {.pattern_bytes = 1 << 20, .reset_after = 100000});
  const auto out = Fetch(engine.get(), executor_, server_.Url("/reset"));
  EXPECT_EQ(out.LastEvent(), "failed");
  EXPECT_EQ(out.events.front(), "started");
  EXPECT_EQ(out.status, 200);
  EXPECT_TRUE(out.error_code == Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET ||
              out.error_code == Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED)
      << out.error_code << " " << out.error_message;
  EXPECT_NE(out.internal_error_code, 0);
  EXPECT_LE(out.body.size(), 100000u);
  EXPECT_EQ(out.finals, 1);
}

TEST_F(HttpFailure, ServerThatNeverAnswersReachesTheStallTimeout) {
  TestEngine engine({.stall_timeout_ms = 300});
  server_.Reply("/silent", {.never_answer = true});
  const auto out = Fetch(engine.get(), executor_, server_.Url("/silent"));
  EXPECT_EQ(out.events, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT);
#if defined(_WIN32)
  EXPECT_EQ(out.internal_error_code, 12002);  // ERROR_WINHTTP_TIMEOUT
#else
  EXPECT_EQ(out.internal_error_code, 28);  // CURLE_OPERATION_TIMEDOUT
#endif
  EXPECT_NE(out.error_message.find("timed out"), std::string::npos);
}

// After a first exchange the executor's thread idles; one that lends itself
// to the network then sleeps until the network or a timer wakes it, and the
// next request's start must still bring it the stall timeout.
TEST_F(HttpFailure, ServerThatNeverAnswersAfterAnEarlierExchangeReachesTheStallTimeout) {
  TestEngine engine({.stall_timeout_ms = 300});
  server_.Reply("/ok", {.body = "ok"});
  server_.Reply("/silent", {.never_answer = true});
  EXPECT_EQ(Fetch(engine.get(), executor_, server_.Url("/ok")).LastEvent(), "succeeded");
  const auto out = Fetch(engine.get(), executor_, server_.Url("/silent"));
  EXPECT_EQ(out.events, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT) << out.error_message;
  EXPECT_TRUE(out.all_on_executor);
}

TEST_F(HttpFailure, HandshakeThatNeverCompletesReachesTheConnectTimeout) {
  TestEngine engine({.connect_timeout_ms = 300});
  server_.Reply("/", {.never_answer = true});
  const std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/";
  const auto out = Fetch(engine.get(), executor_, url);
  EXPECT_EQ(out.LastEvent(), "failed");
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT)
      << out.error_message;
}

// A request's own connect timeout replaces the engine's, shorter or longer,
// and ends with the engine's failure.
TEST_F(HttpFailure, RequestConnectTimeoutReplacesTheEngines) {
  struct Case {
    uint32_t engine_ms;
    uint32_t request_ms;
  };
  for (const Case& c : {Case{30000, 300}, Case{300, 1500}}) {
    SCOPED_TRACE(std::to_string(c.engine_ms) + " / " + std::to_string(c.request_ms));
    TestEngine engine({.connect_timeout_ms = c.engine_ms});
    server_.Reply("/", {.never_answer = true});
    const std::string url = "https://127.0.0.1:" + std::to_string(server_.port()) + "/";
    morwire_test::RequestOptions options;
    options.connect_timeout_ms = c.request_ms;
    const auto started = std::chrono::steady_clock::now();
    const auto out = Fetch(engine.get(), executor_, url, options);
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(out.LastEvent(), "failed");
    EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT)
        << out.error_message;
    EXPECT_GE(took, std::chrono::milliseconds(c.request_ms - 50));
    EXPECT_LT(took, std::chrono::milliseconds(c.request_ms + 10000));
  }
}

TEST_F(HttpFailure, ClosedPortIsConnectionRefused) {
  TestEngine engine;
  uint16_t port = 0;
  {
    orvex::testing::HttpTestServer gone;  // a port that was just closed
    port = gone.port();
  }
  const auto out =
      Fetch(engine.get(), executor_, "http://127.0.0.1:" + std::to_string(port) + "/");
  EXPECT_EQ(out.events, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED);
#if defined(_WIN32)
  EXPECT_EQ(out.internal_error_code, 12029);  // ERROR_WINHTTP_CANNOT_CONNECT
#else
  EXPECT_EQ(out.internal_error_code, 7);  // CURLE_COULDNT_CONNECT
#endif
  EXPECT_NE(out.error_message.find("refused"), std::string::npos) << out.error_message;
}

TEST_F(HttpFailure, ConnectionClosedBeforeAnyResponse) {
  TestEngine engine;
  server_.Reply("/drop", {.drop_without_reply = true});
  const auto out = Fetch(engine.get(), executor_, server_.Url("/drop"));
  EXPECT_EQ(out.events, (std::vector<std::string>{"failed"}));
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED) << out.error_message;
  EXPECT_EQ(out.finals, 1);
}

// Replies that are not HTTP or whose head is over the limit fail with words
// that name the cause, and keep their codes.
TEST_F(HttpFailure, BrokenRepliesFailWithTheirCause) {
  TestEngine engine;
  std::string many_headers = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 50; ++i)
    many_headers += "X-H" + std::to_string(i) + ": " + std::string(9000, 'b') + "\r\n";
  const struct {
    const char* path;
    std::string raw;
    const char* words;
    int curl_code;
  } kCases[] = {
      {"/long-line", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(1 << 20, 'a') + "\r\n\r\n",
       "response header too large", 27},  // CURLE_OUT_OF_MEMORY
      {"/many", many_headers + "Content-Length: 2\r\n\r\nhi", "response header too large",
       56},  // CURLE_RECV_ERROR
      {"/status", "HTTP/1.1 abc OK\r\nContent-Length: 2\r\n\r\nhi",
       "invalid response from the server", 1},  // CURLE_UNSUPPORTED_PROTOCOL
      {"/version", "HTTP/7.2 200 OK\r\nContent-Length: 2\r\n\r\nhi",
       "invalid response from the server", 1},
      {"/http09", "hello, no status line at all\n", "invalid response from the server", 1},
  };
  for (const auto& c : kCases) {
    if (std::string(c.words) == "response header too large" && morwire_test::UnderWine()) {
      std::printf("skipped %s under Wine: its WinHTTP cuts long header lines short, silently\n",
                  c.path);
      continue;
    }
    server_.Reply(c.path, {.raw = c.raw});
    const auto out = Fetch(engine.get(), executor_, server_.Url(c.path));
    EXPECT_EQ(out.LastEvent(), "failed") << c.path;
    EXPECT_EQ(out.finals, 1) << c.path;
    EXPECT_EQ(out.error_message.rfind(c.words, 0), 0u) << c.path << ": " << out.error_message;
#if !defined(_WIN32)
    EXPECT_EQ(out.internal_error_code, c.curl_code) << c.path;
    EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_OTHER) << c.path;
#endif
  }
}

// Cancel at each stage: exactly one OnCanceled, nothing after it.
TEST_F(HttpFailure, CancelAtEachStageEndsWithOneCanceled) {
  TestEngine engine;
  server_.Redirect("/moved", 302, "/big");
  server_.Reply("/big", {.pattern_bytes = 8 << 20});
  server_.Reply("/silent", {.never_answer = true});
  const struct {
    CancelAt at;
    const char* path;
    std::vector<std::string> events;
  } kCases[] = {
      {CancelAt::kAfterStart, "/silent", {"canceled"}},
      {CancelAt::kRedirect, "/moved", {"redirect", "canceled"}},
      {CancelAt::kResponseStarted, "/big", {"started", "canceled"}},
      {CancelAt::kFirstRead, "/big", {"started", "read", "canceled"}},
  };
  for (const auto& c : kCases) {
    const auto out =
        Fetch(engine.get(), executor_, server_.Url(c.path), {.cancel_at = c.at});
    EXPECT_EQ(out.events, c.events) << c.path;
    EXPECT_FALSE(out.has_error);
  }
}

TEST_F(HttpFailure, DestroyOfALiveRequestReturnsAndNoHandlerFollows) {
  TestEngine engine;
  server_.Reply("/silent", {.never_answer = true});
  // A very short bound: the request is still waiting when it is destroyed.
  const auto out = Fetch(engine.get(), executor_, server_.Url("/silent"), {},
                         std::chrono::seconds(0));
  EXPECT_TRUE(out.timed_out);
  EXPECT_TRUE(out.events.empty());
}

}  // namespace

namespace {

// A response whose first header line is a folded one, on an engine whose
// previous exchange left its handle behind: older libcurl reads the freed
// header of that exchange (the sanitizer presets catch it). Each request
// still ends with one final handler; Wine's HTTP service waits for more body
// after such a head, which the stall timeout ends.
TEST_F(HttpFailure, FoldedFirstHeaderAfterAnEarlierExchangeEndsCleanly) {
  TestEngine engine({.stall_timeout_ms = 3000});
  server_.Reply("/plain", {.headers = {{"X-First", "one"}}, .body = "ok"});
  server_.Reply("/folded", {.headers = {{" x", "y"}, {"X-After", "two"}}, .body = "ok"});
  for (const char* path : {"/plain", "/folded", "/plain", "/folded"}) {
    const auto out = Fetch(engine.get(), executor_, server_.Url(path));
    EXPECT_EQ(out.finals, 1) << path;
    EXPECT_TRUE(out.LastEvent() == "succeeded" || out.LastEvent() == "failed")
        << path << " " << out.LastEvent();
  }
}

}  // namespace
