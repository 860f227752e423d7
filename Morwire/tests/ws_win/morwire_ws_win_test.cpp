// The Cronet_WSClient family over the WinHTTP backend, against the node `ws`
// peer on the Linux side of Wine (see ws_win_peer.h).
#include <gtest/gtest.h>

#include <future>
#include <memory>

#include "ws_test_support.h"
#include "ws_win_peer.h"

namespace {

using wstest::Events;
using wstest::Settings;
using wstest::TestClient;
using wstest::TestExecutor;

constexpr int kConnecting = Cronet_WSClient_STATE_CONNECTING;
constexpr int kFailed = Cronet_WSClient_STATE_CONNECT_FAILED;
constexpr int kClosed = Cronet_WSClient_STATE_CLOSED;
constexpr int kOpen = Cronet_WSClient_STATE_OPEN;
constexpr int kClosing = Cronet_WSClient_STATE_CLOSING;

class WinWs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = wswin::MissingPeer();
    if (!missing.empty()) GTEST_SKIP() << missing;
  }
  static std::string Url(const char* listener, const std::string& path) {
    return wswin::Env(listener) + path;
  }
  static std::string Plain(const std::string& path) { return Url(wswin::kPlain, path); }
};

TEST_F(WinWs, EchoesTextWithNulBytesWholeThenClosesInOrder) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  const std::string with_nul("ab\0cd", 5);
  std::string mutated = "hello";
  ASSERT_EQ(c.Send(mutated), Cronet_RESULT_SUCCESS);
  mutated.assign("XXXXX");  // the client copied the bytes before returning
  ASSERT_EQ(c.Send(with_nul), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(Cronet_WSClient_AsyncSendText(c.client(), nullptr, 0), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(3)) << c.events.AllTexts();
  EXPECT_EQ(c.events.messages[0], "hello");
  EXPECT_EQ(c.events.messages[1], with_nul);
  EXPECT_EQ(c.events.messages[2], "");

  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1000);
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
  EXPECT_FALSE(c.events.wrong_thread);
  EXPECT_EQ(c.Send("late"), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN);
}

TEST_F(WinWs, OneMebibyteMessageAndAThousandMoreInOrder) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  // Arbitrary bytes, not UTF-8: they must still arrive unchanged.
  std::string big(1u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  ASSERT_EQ(c.Send(big), Cronet_RESULT_SUCCESS);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.Send(std::to_string(i)), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(1001)) << c.events.messages.size() << c.events.AllTexts();
  EXPECT_TRUE(c.events.messages[0] == big);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.events.messages[i + 1], std::to_string(i));
}

TEST_F(WinWs, CustomHeadersReachThePeerInTheGivenOrder) {
  TestExecutor executor;
  TestClient c(executor);
  Settings s = wstest::Headers({"X-Zeta", "1", "Authorization", "Bearer t0ken", "X-Alpha", "2",
                                "X-Zeta", "3", "X-Empty", ""});
  ASSERT_TRUE(c.Open(Plain("/headers"), s)) << c.events.AllTexts();
  ASSERT_TRUE(c.events.WaitMessages(1));
  std::vector<std::string> custom;
  const std::string& seen = c.events.messages[0];
  for (size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = seen.substr(at, end - at);
    if (line.rfind("X-", 0) == 0 || line.rfind("Authorization:", 0) == 0) custom.push_back(line);
  }
  EXPECT_EQ(custom, (std::vector<std::string>{"X-Zeta: 1", "Authorization: Bearer t0ken",
                                              "X-Alpha: 2", "X-Zeta: 3", "X-Empty: "}))
      << seen;
}

TEST_F(WinWs, ConnectFailuresReachTheTextHandlerThenConnectFailed) {
  struct Case {
    const char* what;
    std::string url;
    Settings settings;
    int32_t code;
    const char* text;
  } cases[] = {
      {"refused", wswin::RefusingUrl(), {}, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED,
       "cannot connect to ws://127.0.0.1:"},
      {"handshake never answered", Url(wswin::kHold, "/echo"), wstest::Timeouts(300),
       Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "timed out after 300 ms"},
      {"handshake refused", Plain("/reject"), {}, Cronet_Error_ERROR_CODE_ERROR_OTHER, "HTTP 403"},
  };
  TestExecutor executor;
  for (const auto& k : cases) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(k.url, k.settings)) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    EXPECT_EQ(c.events.state_codes.back(), k.code) << k.what;
    ASSERT_EQ(c.events.Texts().size(), 1u) << k.what;
    EXPECT_NE(c.events.texts[0].find(k.text), std::string::npos) << k.what << ": " << c.events.texts[0];
  }
}

TEST_F(WinWs, IdleTimeoutDetectsAPeerThatWentSilent) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/vanish"), wstest::Timeouts(0, 100, 500))) << c.events.AllTexts();
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1006);
  EXPECT_NE(c.events.AllTexts().find("sent nothing for 500 ms"), std::string::npos)
      << c.events.AllTexts();
}

TEST_F(WinWs, CloseThatThePeerNeverAnswersEndsAfterTheConnectTimeout) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/vanish"), wstest::Timeouts(300))) << c.events.AllTexts();
  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1006);
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
}

TEST_F(WinWs, MessageOverTheLimitClosesWith1009AndIsNotDelivered) {
  TestExecutor executor;
  TestClient c(executor);
  Settings limit;
  limit.max_message_size = 1024;
  ASSERT_TRUE(c.Open(Plain("/echo"), limit)) << c.events.AllTexts();
  ASSERT_EQ(c.Send(std::string(1024, 'a')), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(c.Send(std::string(1025, 'b')), Cronet_RESULT_SUCCESS);  // its echo is too big
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.states.back(), kClosed);
  EXPECT_EQ(c.events.state_codes.back(), 1009);
  ASSERT_EQ(c.events.messages.size(), 1u);
  EXPECT_EQ(c.events.messages[0].size(), 1024u);
  EXPECT_NE(c.events.AllTexts().find("limit of 1024 bytes"), std::string::npos)
      << c.events.AllTexts();
}

TEST_F(WinWs, TrafficKeepsTheConnectionOpenPastTheIdleTimeout) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"), wstest::Timeouts(0, 100, 2000))) << c.events.AllTexts();
  // Echoes come back well inside the idle timeout, for more than two of them.
  const auto start = std::chrono::steady_clock::now();
  for (size_t i = 1; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5000); ++i) {
    ASSERT_EQ(c.Send("beat"), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(i)) << c.events.AllTexts();
  }
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen})) << c.events.AllTexts();
}

TEST_F(WinWs, PeerCloseReportsItsCodeAndAbnormalOnesAsText) {
  TestExecutor executor;
  for (int code : {1000, 4001}) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(Plain("/close/" + std::to_string(code))));
    ASSERT_TRUE(c.events.WaitEnded());
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed})) << code;
    EXPECT_EQ(c.events.state_codes.back(), code);
    const std::string texts = c.events.AllTexts();
    if (code == 1000) {
      EXPECT_EQ(texts, "");
    } else {
      EXPECT_NE(texts.find("code 4001: bye"), std::string::npos) << texts;
    }
  }
}

// WinHTTP hands the peer's close code and reason over; one the protocol does
// not allow fails the connection with 1002 (1007 for a reason that is not
// UTF-8) instead of being answered with 1000. A code of 1005 cannot be told
// from a frame without one, so it is not among the cases.
TEST_F(WinWs, PeerCloseFramesAreJudgedBeforeTheyAreAnswered) {
  TestExecutor executor;
  struct Case {
    const char* payload;  // hex
    const char* answer;   // the code of the client's close frame, as the peer tells it
    int reported;         // the code of the CLOSED state
    const char* said;     // in the error text; null: no text
  } cases[] = {
      {"1388", "1002", 1002, "invalid code 5000"},
      {"03e7", "1002", 1002, "invalid code 999"},
      {"03ec", "1002", 1002, "invalid code 1004"},
      {"03ee", "1002", 1002, "invalid code 1006"},
      {"03f7", "1002", 1002, "invalid code 1015"},
      {"03f8", "1002", 1002, "invalid code 1016"},
      {"03e8ff", "1007", 1007, "reason is not UTF-8"},
      // WinHTTP refuses this frame itself, without saying why.
      {"03", "1002", 1002, "breaks the protocol"},
      {"03e8c3a9", "1000", 1000, nullptr},
      {"0bb8", "1000", 3000, "code 3000"},
      {"", "1000", 1005, "code 1005"},
  };
  int n = 0;
  for (const auto& k : cases) {
    const std::string id = std::to_string(GetCurrentProcessId()) + "-" + std::to_string(n++);
    TestClient c(executor);
    ASSERT_TRUE(c.Start(Plain("/rawclose/" + id + "/" + k.payload)));
    ASSERT_TRUE(c.events.WaitEnded()) << k.payload;
    wstest::ExpectPeerClosed(c.events, k.reported, k.said, k.payload);
    TestClient answer(executor);
    ASSERT_TRUE(answer.Open(Plain("/rawclose-answer/" + id))) << answer.events.AllTexts();
    ASSERT_TRUE(answer.events.WaitMessages(1)) << k.payload;
    EXPECT_EQ(answer.events.messages[0], k.answer) << k.payload;
  }
}

TEST_F(WinWs, WssVerifiesThePeerAgainstTheCaBundle) {
  const std::string ca = wswin::Env(wswin::kCaFile);
  TestExecutor executor;
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Open(Url(wswin::kTrusted, "/echo"), wstest::CaBundle(ca))) << c.events.AllTexts();
    ASSERT_EQ(c.Send(std::string("t\0ls", 4)), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(1));
    EXPECT_EQ(c.events.messages[0], std::string("t\0ls", 4));
  }
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
  } failing[] = {
      {"untrusted certificate", Url(wswin::kUntrusted, "/echo"), ca},
      {"system store only", Url(wswin::kTrusted, "/echo"), ""},
  };
  for (const auto& k : failing) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(k.url, wstest::CaBundle(k.ca))) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    EXPECT_NE(c.events.AllTexts().find("TLS handshake with wss://localhost:"), std::string::npos)
        << k.what << ": " << c.events.AllTexts();
  }
}

TEST_F(WinWs, NoHandlerRunsAfterRemoveDelegateNotEvenAQueuedOne) {
  TestExecutor manual(/*threaded=*/false);
  TestClient c(manual);
  ASSERT_TRUE(c.Start(Plain("/headers")));
  // CONNECTING, OPEN and the headers message are queued on the executor, not run.
  ASSERT_TRUE(manual.WaitQueued(3));
  ASSERT_EQ(Cronet_WSClient_RemoveDelegate(c.client(), c.delegate()), Cronet_RESULT_SUCCESS);
  manual.RunQueued();
  EXPECT_TRUE(c.events.States().empty());
  EXPECT_TRUE(c.events.messages.empty());
}

// Games destroy the client from its own close or open handler.
TEST_F(WinWs, DestroyFromInsideItsOwnHandler) {
  TestExecutor executor;
  for (int when : {kOpen, kClosed}) {
    auto c = std::make_unique<TestClient>(executor);
    std::promise<void> destroyed;
    Cronet_WSClientPtr client = c->client();
    Cronet_WSClientDelegatePtr delegate = c->delegate();
    c->events.after_state = [&, when](int state) {
      if (state != when) return;
      EXPECT_EQ(Cronet_WSClient_RemoveDelegate(client, delegate), Cronet_RESULT_SUCCESS);
      Cronet_WSClientDelegate_Destroy(delegate);
      Cronet_WSClient_Destroy(client);  // still connected when `when` is OPEN
      destroyed.set_value();
    };
    ASSERT_TRUE(c->Start(Plain(when == kOpen ? "/echo" : "/close/1000")));
    ASSERT_EQ(destroyed.get_future().wait_for(wstest::kEventBound), std::future_status::ready) << when;
    c->Forget();
  }
}

TEST_F(WinWs, StopWhileConnectingEndsWithClosedAndTheClientConnectsAgain) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Start(Url(wswin::kHold, "/echo")));
  ASSERT_TRUE(c.events.WaitState(kConnecting));
  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kClosed}));
  ASSERT_EQ(wstest::Configure(c.client(), Plain("/echo")), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(Cronet_WSClient_StartConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitState(kOpen)) << c.events.AllTexts();
}

}  // namespace
