// The WebSocket exports as a game uses them, against the in-process Beast
// server and the npm ws server on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <iterator>
#include <map>
#include <optional>
#include <set>

#include "http_test_server.h"
#include "orvex_testing/ws_test_server.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::NodeWsPeer;
using orvex::testing::WsTestServer;
using wsx::Events;
using wsx::Recorder;

class OrvexWs : public ::testing::Test {
 protected:
  void SetUp() override { Events().Reset(); }
  void TearDown() override {
    for (void* handle : handles_) OrvexWS_Destroy(handle);
    Events().Reset();
  }
  void* Connect(const std::string& url, const std::vector<Header>& headers = {}) {
    void* handle = wsx::Connect(url, headers);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  NodeWsPeer& Peer() {
    if (!peer_) peer_.emplace();
    return *peer_;
  }
  // Peers are members so that they outlive the clients, which TearDown
  // destroys: a peer going first would send its errors into the next test.
  WsTestServer server_;
  std::optional<NodeWsPeer> peer_;
  std::vector<void*> handles_;  // destroyed after each test
};

// The same conversation with our own server and with the npm ws server.
void EchoConversation(void* handle) {
  auto& events = Events();
  ASSERT_TRUE(events.WaitOpens(1)) << events.AllErrors();
  const std::string five("ab\0cd", 5);
  const std::string nuls("\0\0x\0", 4);
  std::string big(16u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31 + (i >> 12)) % 26);
  wsx::Send(handle, five);
  wsx::Send(handle, nuls);
  OrvexWS_SendMessage(handle, nullptr, 0);
  wsx::Send(handle, big);
  for (int i = 0; i < 1000; ++i) wsx::Send(handle, "m" + std::to_string(i));
  ASSERT_TRUE(events.WaitMessages(1004)) << events.messages.size() << " " << events.AllErrors();
  EXPECT_EQ(events.messages[0], five);
  EXPECT_EQ(events.messages[0].size(), 5u);
  EXPECT_EQ(events.messages[1], nuls);
  EXPECT_EQ(events.messages[2], "");
  EXPECT_TRUE(events.messages[3] == big) << "16 MiB message changed on the way";
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(events.messages[4 + i], "m" + std::to_string(i));

  OrvexWS_Close(handle);
  ASSERT_TRUE(events.WaitCloses(1));
  EXPECT_EQ(events.opens, 1);
  EXPECT_TRUE(events.errors.empty()) << events.AllErrors();
}

TEST_F(OrvexWs, EchoesAgainstTheBeastServer) {
  WsTestServer& server = server_;
  EchoConversation(Connect(server.Url("/echo")));
  EXPECT_EQ(server.WaitForClientCloses(1, wsx::kEventBound), std::vector<int>{1000});
}

TEST_F(OrvexWs, EchoesAgainstTheNpmWsServer) {
  NodeWsPeer& peer = Peer();
  if (!peer.ok()) GTEST_SKIP() << peer.error();
  EchoConversation(Connect(peer.Url("/echo")));
}

TEST_F(OrvexWs, SendsHeadersInArrayOrder) {
  WsTestServer& server = server_;
  NodeWsPeer& peer = Peer();
  const std::vector<Header> headers = {wsx::MakeHeader("X-B", "2"), wsx::MakeHeader("X-A", "1"),
                                       wsx::MakeHeader("Cookie", "k=v; w=x")};
  std::vector<std::string> urls = {server.Url("/headers")};
  if (peer.ok()) urls.push_back(peer.Url("/headers"));
  for (const auto& url : urls) {
    Events().Reset();
    Connect(url, headers);
    ASSERT_TRUE(Events().WaitMessages(1)) << url;
    const std::string seen = Events().messages[0];
    const size_t b = seen.find("X-B: 2\n"), a = seen.find("X-A: 1\n"),
                 cookie = seen.find("Cookie: k=v; w=x\n");
    ASSERT_TRUE(b != std::string::npos && a != std::string::npos && cookie != std::string::npos)
        << url << "\n" << seen;
    EXPECT_LT(b, a) << url;
    EXPECT_LT(a, cookie) << url;
  }
}

TEST_F(OrvexWs, RefusedConnectionReachesOnErrorAndNeverOnOpen) {
  std::string url;
  {
    WsTestServer gone;
    url = gone.Url("/echo");
  }
  Connect(url);
  ASSERT_TRUE(Events().WaitErrors(1));
  EXPECT_NE(Events().errors[0].find("refused"), std::string::npos) << Events().errors[0];
  // Nothing else is queued behind the error: a second client's message,
  // which comes later on the same thread, finds the count unchanged.
  WsTestServer& server = server_;
  void* marker = Connect(server.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  wsx::Send(marker, "marker");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().opens, 1);  // the marker's own
  EXPECT_EQ(Events().closes, 0);
  EXPECT_EQ(Events().errors.size(), 1u);
}

TEST_F(OrvexWs, InvalidInputIsRefusedWithoutCrashing) {
  WsTestServer& server = server_;
  // Null handles, and a null text with a length, do nothing.
  OrvexWS_SendMessage(nullptr, "x", 1);
  OrvexWS_Close(nullptr);
  OrvexWS_Destroy(nullptr);
  void* handle = Connect(server.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  OrvexWS_SendMessage(handle, nullptr, 3);
  wsx::Send(handle, "after");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().messages[0], "after");
}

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

// Destroyed from inside its error callback, or before the error was due: no
// callback touches the freed record, and a destroyed client stays silent.
TEST_F(OrvexWs, RefusedClientDestroyedEarlyOrFromItsErrorCallback) {
  auto refused = [] {
    return OrvexCreateWSClient("http://127.0.0.1/", nullptr, 0, &wsx::OnOpen, &wsx::OnClose,
                               &wsx::OnMessage, &wsx::OnError);
  };
  // The first error holds the callback thread while a second refused client
  // is made and destroyed behind it, then destroys its own client.
  // Shared with the callback, which may still be running for the third error
  // when the wait below returns.
  struct State {
    std::promise<void> second_gone;
    std::shared_future<void> second_gone_future = second_gone.get_future().share();
    std::atomic<void*> first{nullptr};
    std::atomic<int> errors_seen{0};
  };
  auto state = std::make_shared<State>();
  {
    std::lock_guard<std::mutex> lock(Events().mutex);
    Events().after_error = [state] {
      if (state->errors_seen++ != 0) return;
      // The callback may run before the handle has reached the caller.
      void* mine = nullptr;
      while ((mine = state->first.exchange(nullptr)) == nullptr) std::this_thread::yield();
      state->second_gone_future.wait();
      OrvexWS_Destroy(mine);
    };
  }
  state->first = refused();
  void* second = refused();
  OrvexWS_Destroy(second);
  state->second_gone.set_value();
  void* third = refused();
  handles_.push_back(third);
  ASSERT_TRUE(Events().WaitErrors(2));
  // The third's error came after the place of the second's: had the second
  // spoken, it would be here too.
  EXPECT_EQ(Events().errors.size(), 2u) << Events().AllErrors();
  EXPECT_EQ(state->first.load(), nullptr);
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

// Games destroy a client from its own callbacks; under ASan this also shows
// that nothing touches the freed record.
TEST_F(OrvexWs, DestroyFromInsideItsOwnCallbacks) {
  WsTestServer& server = server_;
  struct Case {
    const char* path;
    std::function<void()> Recorder::*hook;
  } cases[] = {{"/close/1000", &Recorder::after_close},
               {"/push/1/3", &Recorder::after_message},
               {"/echo", &Recorder::after_open}};
  for (const auto& k : cases) {
    Events().Reset();
    std::promise<void> destroyed;
    std::atomic<void*> handle{nullptr};
    {
      std::lock_guard<std::mutex> lock(Events().mutex);
      Events().*(k.hook) = [&] {
        // The callback may run before the handle has reached the caller.
        void* mine = nullptr;
        while ((mine = handle.exchange(nullptr)) == nullptr) std::this_thread::yield();
        OrvexWS_Destroy(mine);
        destroyed.set_value();
      };
    }
    handle = wsx::Connect(server.Url(k.path));
    ASSERT_EQ(destroyed.get_future().wait_for(wsx::kEventBound), std::future_status::ready) << k.path;
  }
  Events().Reset();
  // Each client answered or sent a close frame, also the ones destroyed
  // while open.
  EXPECT_EQ(server.WaitForClientCloses(3, wsx::kEventBound), (std::vector<int>{1000, 1000, 1000}));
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

}  // namespace

int main(int argc, char** argv) { return wsx::RunAllTests(argc, argv); }
