// Calls that wait for the network callback thread, made from inside a network
// callback, and responses that carry no body.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string>

#include "fetch_test_util.h"
#include "http_test_server.h"

namespace {

using fetch_test::FetchRaw;
using fetch_test::Response;
using orvex::testing::HttpReply;
using orvex::testing::HttpTestServer;

// What the misbehaving callback saw; written on the callback thread.
std::atomic<bool> g_callbackRan{false};
std::atomic<int> g_nestedFetchError{0};
std::promise<void>* g_callbackDone = nullptr;
std::string g_nestedUrl;

void FetchAndDestroyFromCallback(const char*, uint64_t) {
  if (g_callbackRan.exchange(true)) return;
  fetch_test::Request request;
  request.url = g_nestedUrl;
  Response nested(FetchRaw(request));
  g_nestedFetchError = nested.errorCode();
  OrvexDestroy();  // must be refused, not end the process
  g_callbackDone->set_value();
}

TEST(CallbackMisuseTest, FetchAndDestroyInsideACallbackAreRefused) {
  HttpTestServer server;
  server.Reply("/ok", HttpReply{.status = 200, .body = "ok"});
  g_nestedUrl = server.Url("/ok");
  std::promise<void> done;
  g_callbackDone = &done;

  const std::string url = "ws://127.0.0.1:" + std::to_string(fetch_test::UnusedPort()) + "/";
  void* client = OrvexCreateWSClient(url.c_str(), nullptr, 0, nullptr, nullptr, nullptr,
                                     &FetchAndDestroyFromCallback);
  ASSERT_NE(client, nullptr);
  // Generous: only a hang, not a slow machine, reaches it.
  ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  OrvexWS_Destroy(client);

  EXPECT_TRUE(g_callbackRan);
  EXPECT_EQ(g_nestedFetchError, -4);
  // The executor survived the refused destroy and still serves fetches.
  fetch_test::Request request;
  request.url = server.Url("/ok");
  Response after(FetchRaw(request));
  EXPECT_EQ(after.status(), 200);
  EXPECT_EQ(after.body(), "ok");
}

long VmPeakKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmPeak:", 0) == 0) return std::strtol(line.c_str() + 7, nullptr, 10);
  }
  return 0;
}

TEST(CallbackMisuseTest, HeadResponseReservesNoBodySpace) {
  HttpTestServer server;
  HttpReply reply;
  reply.headers = {{"content-length", "2000000000"}};
  reply.framing = HttpReply::Framing::kUntilClose;
  server.Reply("/big", reply);

  const long before = VmPeakKb();
  fetch_test::Request request;
  request.method = "HEAD";
  request.url = server.Url("/big");
  Response response(FetchRaw(request));
  EXPECT_EQ(response.errorCode(), 0);
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.body(), "");
  // The announced 2 GB would show in the peak had it been reserved.
  EXPECT_LT(VmPeakKb() - before, 512L * 1024);
}

}  // namespace
