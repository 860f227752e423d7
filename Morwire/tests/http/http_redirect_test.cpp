// Redirects: reported, followed only when asked, limited, with the method
// and body rules browsers use.
#include <gtest/gtest.h>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using orvex::testing::HttpReply;

using HttpRedirect = morwire_test::LoopbackTest;

TEST_F(HttpRedirect, ChainIsReportedHopByHopAndEndsAtTheTarget) {
  server_.Redirect("/one", 301, "/two");
  server_.Redirect("/two", 307, server_.Url("/three"));
  server_.Redirect("/three", 308, "four");  // relative to /three
  server_.Reply("/four", {.body = "end"});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/one"));
  EXPECT_EQ(out.events,
            (std::vector<std::string>{"redirect", "redirect", "redirect", "started", "read",
                                      "succeeded"}));
  EXPECT_EQ(out.redirects, (std::vector<std::string>{server_.Url("/two"), server_.Url("/three"),
                                                     server_.Url("/four")}));
  EXPECT_EQ(out.body, "end");
  EXPECT_EQ(out.url, server_.Url("/four"));
  EXPECT_EQ(out.url_chain.size(), 4u);
}

TEST_F(HttpRedirect, NotFollowingLeavesTheTargetUntouched) {
  server_.Redirect("/from", 302, "/to");
  server_.Reply("/to", {.body = "x"});
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/from"), {.follow_redirects = false});
  EXPECT_EQ(out.events, (std::vector<std::string>{"redirect", "canceled"}));
  EXPECT_EQ(server_.RequestCount(), 1u);
}

TEST_F(HttpRedirect, LoopStopsAfterTwentyHops) {
  server_.Redirect("/loop", 302, "/loop");
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/loop"));
  EXPECT_EQ(out.redirects.size(), 20u);
  EXPECT_EQ(out.LastEvent(), "failed");
  EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_OTHER);
  EXPECT_NE(out.error_message.find("redirect"), std::string::npos) << out.error_message;
  EXPECT_EQ(server_.RequestCount(), 21u);
}

TEST_F(HttpRedirect, RedirectToAnotherSchemeFails) {
  server_.Redirect("/ftp", 302, "ftp://127.0.0.1/file");
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/ftp"));
  EXPECT_EQ(out.LastEvent(), "failed");
  EXPECT_EQ(out.redirects.size(), 0u);
}

// Which method and body reach the target, per status.
TEST_F(HttpRedirect, MethodAndBodyFollowTheBrowserRules) {
  server_.Echo("/target");
  const struct {
    int status;
    const char* method;
    const char* sent_method;
    bool body_kept;
  } kCases[] = {
      {301, "POST", "GET", false}, {302, "POST", "GET", false}, {303, "POST", "GET", false},
      {303, "PUT", "GET", false},  {301, "PUT", "PUT", true},   {302, "DELETE", "DELETE", true},
      {307, "POST", "POST", true}, {308, "PUT", "PUT", true},
  };
  for (const auto& c : kCases) {
    const std::string from = "/r" + std::to_string(c.status);
    server_.Redirect(from, c.status, "/target");
    const size_t before = server_.RequestCount();
    const auto out = Fetch(engine_.get(), executor_, server_.Url(from),
                           {.method = c.method,
                            .headers = {{"Content-Type", "text/plain"}},
                            .body = std::string(20000, 'b')});
    const std::string label = std::to_string(c.status) + " " + c.method;
    ASSERT_EQ(out.LastEvent(), "succeeded") << label << ": " << out.error_message;
    const auto requests = server_.Requests();
    ASSERT_EQ(requests.size(), before + 2) << label;
    const auto& target = requests.back();
    EXPECT_EQ(target.method, c.sent_method) << label;
    EXPECT_EQ(target.body, c.body_kept ? std::string(20000, 'b') : "") << label;
    EXPECT_EQ(target.HeaderCount("Content-Type"), c.body_kept ? 1 : 0) << label;
    // The kept body was read again from the start.
    EXPECT_EQ(out.upload_rewinds, c.body_kept ? 1 : 0) << label;
  }
  // HEAD stays HEAD through a 303.
  server_.Redirect("/head303", 303, "/target");
  const auto out = Fetch(engine_.get(), executor_, server_.Url("/head303"), {.method = "HEAD"});
  ASSERT_EQ(out.LastEvent(), "succeeded");
  EXPECT_EQ(server_.Requests().back().method, "HEAD");
}

TEST_F(HttpRedirect, AuthorizationStaysWithItsOrigin) {
  orvex::testing::HttpTestServer other;
  other.Echo("/there");
  server_.Echo("/here");
  server_.Redirect("/same", 302, "/here");
  server_.Redirect("/away", 302, other.Url("/there"));
  const morwire_test::RequestOptions options{.headers = {{"Authorization", "Bearer t"}}};
  Fetch(engine_.get(), executor_, server_.Url("/same"), options);
  Fetch(engine_.get(), executor_, server_.Url("/away"), options);
  EXPECT_EQ(server_.Requests().at(1).Header("Authorization"), "Bearer t");
  ASSERT_EQ(other.RequestCount(), 1u);
  EXPECT_EQ(other.Requests()[0].HeaderCount("Authorization"), 0);
}

}  // namespace
