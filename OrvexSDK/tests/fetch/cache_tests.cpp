// The stack's HTTP cache as a game sees it through OrvexFetchSync: the same
// response again, without a second trip to the server.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "fetch_test_util.h"
#include "http_test_server.h"

namespace {

namespace fs = std::filesystem;

using fetch_test::Request;
using fetch_test::Response;

std::vector<std::pair<std::string, std::string>> Headers(const Response& response) {
  std::vector<std::pair<std::string, std::string>> headers;
  for (uint32_t i = 0; i < response.raw().headerCount; ++i) {
    const KvPair& pair = response.raw().headers[i];
    headers.emplace_back(std::string(pair.key.data, pair.key.len),
                         std::string(pair.value.data, pair.value.len));
  }
  return headers;
}

TEST(FetchCache, SecondFetchOfACacheableUrlIsAnsweredByTheCache) {
  orvex::testing::HttpTestServer server;
  orvex::testing::HttpReply reply;
  reply.status = 200;
  reply.headers = {{"Cache-Control", "max-age=60"}, {"X-Config", "v7"}};
  reply.body = "{\"difficulty\":3}";
  server.Reply("/config.json", reply);
  Request request;
  request.url = server.Url("/config.json");
  const Response first(fetch_test::FetchRaw(request));
  const Response second(fetch_test::FetchRaw(request));
  ASSERT_EQ(first.status(), 200);
  EXPECT_EQ(second.status(), first.status());
  EXPECT_EQ(Headers(second), Headers(first));
  EXPECT_EQ(second.body(), "{\"difficulty\":3}");
  EXPECT_EQ(second.raw().body.data[second.raw().body.len], '\0');
  EXPECT_EQ(server.RequestCount(), 1u);
  // The cache keeps to a folder of its own in the stack's storage directory.
  const fs::path folder = fetch_test::ConfigDir() / "ZelConfig" / "HttpCache";
  ASSERT_TRUE(fs::is_directory(folder));
  for (const auto& item : fs::directory_iterator(fetch_test::ConfigDir() / "ZelConfig")) {
    EXPECT_NE(item.path().extension(), ".entry") << item.path();
  }
}

}  // namespace
