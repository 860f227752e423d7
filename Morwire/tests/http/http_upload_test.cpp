// Request bodies from the upload provider: exact bytes, Content-MD5, chunked
// uploads, the provider on its own executor.
#include <gtest/gtest.h>

#include <cstdio>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using orvex::testing::PatternByte;

using HttpUpload = morwire_test::LoopbackTest;

// Wine's WinHTTP puts "Content-Length: 0" beside our "Transfer-Encoding:
// chunked" on a POST sent without a total length; Windows sends no length.
bool WineSendsALengthWithChunkedUploads() { return morwire_test::UnderWine(); }

std::string PatternBody(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(PatternByte(i));
  return body;
}

TEST_F(HttpUpload, ExactBytesArriveInEveryMode) {
  server_.Echo("/up");
  const std::string body = PatternBody(1 << 20);
  const struct {
    const char* name;
    bool chunked;
    bool on_executor;
  } kCases[] = {{"length, network thread", false, false},
                {"chunked, network thread", true, false},
                {"length, own executor", false, true}};
  for (const auto& c : kCases) {
    if (c.chunked && WineSendsALengthWithChunkedUploads()) {
      std::printf("skipped under Wine (it adds Content-Length: 0 to a chunked POST): %s\n",
                  c.name);
      continue;
    }
    const auto out = Fetch(engine_.get(), executor_, server_.Url("/up"),
                           {.method = "POST",
                            .body = body,
                            .chunked_upload = c.chunked,
                            .upload_on_executor = c.on_executor});
    ASSERT_EQ(out.LastEvent(), "succeeded") << c.name << ": " << out.error_message;
    const auto request = server_.Requests().back();
    EXPECT_TRUE(request.body == body) << c.name << ": " << request.body.size();
    EXPECT_EQ(request.chunked, c.chunked) << c.name;
    EXPECT_TRUE(out.body == body) << c.name;
    // No form type is invented, and the body does not wait for a 100.
    EXPECT_EQ(request.HeaderCount("Content-Type"), 0) << c.name;
    EXPECT_EQ(request.HeaderCount("Expect"), 0) << c.name;
    if (!c.on_executor) {
      EXPECT_TRUE(out.upload_closed) << c.name;
    }
  }
}

TEST_F(HttpUpload, ContentMd5MatchesKnownVectors) {
  server_.Echo("/md5");
  const struct {
    std::string body;
    const char* digest;
  } kCases[] = {{"", "1B2M2Y8AsgTpgAmY7PhCfg=="},
                {"The quick brown fox jumps over the lazy dog", "nhB9nTcrtoJr2B01QqQZ1g=="}};
  for (const auto& c : kCases) {
    const auto out = Fetch(engine_.get(), executor_, server_.Url("/md5"),
                           {.method = "POST", .body = c.body, .content_md5 = true});
    ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
    const auto request = server_.Requests().back();
    EXPECT_EQ(request.Header("Content-MD5"), c.digest);
    EXPECT_EQ(request.HeaderCount("Content-MD5"), 1);
    EXPECT_EQ(request.body, c.body);
    EXPECT_EQ(request.Header("Content-Length"), std::to_string(c.body.size()));
  }
}

TEST_F(HttpUpload, PostWithoutProviderSendsAnEmptyBody) {
  server_.Echo("/nobody");
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/nobody"), {.method = "POST"});
  ASSERT_EQ(out.LastEvent(), "succeeded");
  EXPECT_EQ(server_.Requests().back().Header("Content-Length"), "0");
}

}  // namespace
