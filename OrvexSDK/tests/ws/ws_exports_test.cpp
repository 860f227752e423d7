// The WebSocket exports where the in-process server shows what reached it,
// and beside fetches. The cases every backend shares are in
// ws_exports_contract_test.cpp, run here against the in-process server and
// the npm ws server.
#include <gtest/gtest.h>

#include <atomic>
#include <iterator>
#include <map>
#include <set>

#include "http_test_server.h"
#include "orvex_testing/ws_test_server.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::WsTestServer;
using wsx::Events;

class OrvexWs : public wsx::ClientsTest<> {
 protected:
  // A member so that it outlives the clients, which TearDown destroys: a
  // server going first would send its errors into the next test.
  WsTestServer server_;
};

// A client the stack refuses says so once through onError, on the callback
// thread, and nothing follows; its handle stays valid for the other calls.
TEST_F(OrvexWs, RefusedClientReportsOnceWhatWasRefused) {
  WsTestServer& server = server_;
  struct Case {
    const char* url;  // null: a null URL; empty: the server's echo
    std::vector<Header> headers;
    const char* said;
  } cases[] = {
      {nullptr, {}, "URL is null"},
      {"http://127.0.0.1/", {}, "refused the URL"},
      {"ws://127.0.0.1/a b", {}, "refused the URL"},
      {"", {wsx::MakeHeader("X-A", "1\r\nX-Injected: 1")}, "refused a handshake header"},
      {"", {wsx::MakeHeader("X A", "1")}, "refused a handshake header"},
  };
  // The callback thread, as a normal client's open shows it.
  Connect(server.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  const std::set<std::thread::id> callback_thread = Events().threads;
  Events().Reset();

  for (const auto& k : cases) {
    const std::string url = k.url == nullptr ? "" : *k.url ? k.url : server.Url("/echo");
    void* handle = OrvexCreateWSClient(k.url ? url.c_str() : nullptr,
                                       k.headers.empty() ? nullptr : k.headers.data(),
                                       static_cast<uint32_t>(k.headers.size()), &wsx::OnOpen,
                                       &wsx::OnClose, &wsx::OnMessage, &wsx::OnError);
    ASSERT_NE(handle, nullptr) << k.said;
    handles_.push_back(handle);
    OrvexWS_SendMessage(handle, "x", 1);
    OrvexWS_Close(handle);
  }
  ASSERT_TRUE(Events().WaitErrors(std::size(cases)));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_NE(Events().errors[i].find(cases[i].said), std::string::npos) << Events().errors[i];
  }
  // Nothing more is queued behind the errors: a later client's echo, on the
  // same thread, finds them unchanged.
  void* marker = Connect(server.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  wsx::Send(marker, "marker");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().opens, 1);
  EXPECT_EQ(Events().closes, 0);
  EXPECT_EQ(Events().errors.size(), std::size(cases)) << Events().AllErrors();
  EXPECT_EQ(Events().threads, callback_thread);
  // Only the two good clients reached the server.
  EXPECT_TRUE(server.WaitForAccepted(2, wsx::kEventBound));
  EXPECT_FALSE(server.WaitForAccepted(3, std::chrono::milliseconds(0)));
}

TEST_F(OrvexWs, AllCallbacksNullStillConnectsAndIgnoresEveryEvent) {
  WsTestServer& server = server_;
  // Opening, a closing text and the close all fall on null callbacks.
  void* handle = OrvexCreateWSClient(server.Url("/close/4001").c_str(), nullptr, 0, nullptr,
                                     nullptr, nullptr, nullptr);
  ASSERT_NE(handle, nullptr);
  handles_.push_back(handle);
  EXPECT_EQ(server.WaitForClientCloses(1, wsx::kEventBound), std::vector<int>{4001});
  // Those events were queued before any of a later client's, on the same
  // thread: once its echo is back, they have run.
  void* marker = Connect(server.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  wsx::Send(marker, "marker");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().opens, 1);
  EXPECT_TRUE(Events().errors.empty()) << Events().AllErrors();
}

TEST_F(OrvexWs, FiftyClientsShareTheCallbackThreadWithFetches) {
  WsTestServer& server = server_;
  orvex::testing::HttpTestServer http;
  orvex::testing::HttpReply hello;
  hello.body = "hello";
  http.Reply("/hello", hello);
  constexpr int kClients = 50, kEach = 20;
  std::vector<void*> clients;
  for (int i = 0; i < kClients; ++i) clients.push_back(Connect(server.Url("/echo")));
  ASSERT_TRUE(Events().WaitOpens(kClients)) << Events().AllErrors();

  std::atomic<int> fetched_ok{0};
  std::vector<std::thread> fetchers;
  for (int t = 0; t < 4; ++t) {
    fetchers.emplace_back([&] {
      const std::string url = http.Url("/hello");
      for (int n = 0; n < 10; ++n) {
        OrvexRequest request{};
        request.url = url.c_str();
        request.method = "GET";
        OrvexResponse response = OrvexFetchSync(&request);
        if (response.statusCode == 200 && response.body.len == 5) ++fetched_ok;
        OrvexDeleteResponse(&response);
      }
    });
  }
  for (int j = 0; j < kEach; ++j) {
    for (int i = 0; i < kClients; ++i) {
      wsx::Send(clients[i], std::to_string(i) + ":" + std::to_string(j));
    }
  }
  for (auto& f : fetchers) f.join();
  ASSERT_TRUE(Events().WaitMessages(kClients * kEach));
  EXPECT_EQ(fetched_ok.load(), 40);

  std::map<int, int> next;  // per client, the next index expected
  for (const auto& m : Events().messages) {
    const int client = std::stoi(m.substr(0, m.find(':')));
    EXPECT_EQ(std::stoi(m.substr(m.find(':') + 1)), next[client]++) << m;
  }
  EXPECT_EQ(next.size(), static_cast<size_t>(kClients));
  EXPECT_EQ(Events().threads.size(), 1u) << "callbacks ran on more than one thread";
}

// One after another, fetches go to the lane that the callback thread drives,
// while an open connection keeps that thread waiting in the WebSocket loop:
// large bodies arrive whole and messages keep flowing between them.
TEST_F(OrvexWs, LargeFetchesOneAfterAnotherBesideAnOpenConnection) {
  orvex::testing::HttpTestServer http;
  constexpr uint64_t kBody = 3u << 20;
  orvex::testing::HttpReply big;
  big.pattern_bytes = kBody;
  http.Reply("/big", big);
  void* client = Connect(server_.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1)) << Events().AllErrors();
  const std::string url = http.Url("/big");
  constexpr int kFetches = 4;
  for (int n = 0; n < kFetches; ++n) {
    OrvexRequest request{};
    request.url = url.c_str();
    request.method = "GET";
    OrvexResponse response = OrvexFetchSync(&request);
    ASSERT_EQ(response.statusCode, 200);
    ASSERT_EQ(response.body.len, kBody);
    const auto* bytes = reinterpret_cast<const uint8_t*>(response.body.data);
    for (uint64_t i = 0; i < kBody; i += 4093) {
      ASSERT_EQ(bytes[i], orvex::testing::PatternByte(i)) << i;
    }
    OrvexDeleteResponse(&response);
    wsx::Send(client, "after " + std::to_string(n));
    ASSERT_TRUE(Events().WaitMessages(n + 1));
  }
  EXPECT_EQ(Events().messages.back(), "after " + std::to_string(kFetches - 1));
  EXPECT_TRUE(Events().errors.empty()) << Events().AllErrors();
}

}  // namespace

int main(int argc, char** argv) { return wsx::RunAllTests(argc, argv); }
