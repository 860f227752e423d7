// An SDK with nothing to do uses no CPU: the engine up, a fetch done and a
// WebSocket open, every thread the SDK started has worked and then sleeps.
// The bound tells sleeping from spinning, not fast from slow.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "http_test_server.h"
#include "orvex_testing/cpu_time.h"
#include "orvex_testing/ws_test_server.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::WsTestServer;
using wsx::Events;

class OrvexIdle : public wsx::ClientsTest<> {
 protected:
  WsTestServer server_;  // outlives the clients
};

TEST_F(OrvexIdle, EngineWithAnOpenWebSocketUsesNoCpuWhileNothingHappens) {
  orvex::testing::HttpTestServer http;
  orvex::testing::HttpReply hello;
  hello.body = "hello";
  http.Reply("/hello", hello);
  const std::string url = http.Url("/hello");
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = "GET";
  OrvexResponse response = OrvexFetchSync(&request);
  EXPECT_EQ(response.statusCode, 200);
  OrvexDeleteResponse(&response);

  void* handle = Connect(server_.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1)) << Events().AllErrors();
  wsx::Send(handle, "ping");
  ASSERT_TRUE(Events().WaitMessages(1)) << Events().AllErrors();

  // What idles here: the test's own servers too, which sleep as well.
  const auto wall_before = std::chrono::steady_clock::now();
  const std::chrono::microseconds before = orvex_testing::ProcessCpuTime();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::chrono::microseconds used = orvex_testing::ProcessCpuTime() - before;
  const auto wall = std::chrono::steady_clock::now() - wall_before;
  // 2% of a core.
  EXPECT_LT(used, std::chrono::duration_cast<std::chrono::microseconds>(wall) / 50)
      << "the process used " << used.count() << " us of CPU in "
      << std::chrono::duration_cast<std::chrono::milliseconds>(wall).count() << " ms of idling";
}

}  // namespace
