// The Cronet_WSClient family against loopback peers: the in-process Beast
// server for exact scenarios and the npm ws server as an independent peer.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "orvex_testing/ws_test_server.h"
#include "ws_test_support.h"

namespace {

using orvex::testing::GetTestCertificates;
using orvex::testing::NodeWsPeer;
using orvex::testing::WsTestServer;
using wstest::Events;
using wstest::Settings;
using wstest::TestClient;
using wstest::TestExecutor;

constexpr int kConnecting = Cronet_WSClient_STATE_CONNECTING;
constexpr int kFailed = Cronet_WSClient_STATE_CONNECT_FAILED;
constexpr int kClosed = Cronet_WSClient_STATE_CLOSED;
constexpr int kOpen = Cronet_WSClient_STATE_OPEN;
constexpr int kClosing = Cronet_WSClient_STATE_CLOSING;

WsTestServer::Options SilentServer() {
  WsTestServer::Options o;
  o.hold_handshake = true;
  return o;
}

WsTestServer::Options TlsServer(const std::string& cert, const std::string& key) {
  WsTestServer::Options o;
  o.tls = true;
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

// A port on which nothing listens: bound, then released.
std::string RefusingUrl() {
  std::string url;
  {
    WsTestServer server;
    url = server.Url("/echo");
  }
  return url;
}

TEST(WsClientConfig, RefusesBadParameters) {
  struct Case {
    const char* what;
    std::string url;
    std::vector<std::string> headers;
    Cronet_RESULT expected;
  } cases[] = {
      {"http scheme", "http://127.0.0.1/", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"no host", "ws:///x", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"port 0", "ws://127.0.0.1:0/", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"port too big", "ws://127.0.0.1:65536/", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"fragment", "ws://127.0.0.1/a#b", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"space", "ws://127.0.0.1/a b", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"CR LF in URL", "ws://127.0.0.1/a\r\nX: 1", {}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"CR in value", "ws://127.0.0.1/", {"A", "1\rX: 2"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"LF in value", "ws://127.0.0.1/", {"A", "1\nX: 2"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"LF in name", "ws://127.0.0.1/", {"A\nB", "1"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"colon in name", "ws://127.0.0.1/", {"A:B", "1"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"empty name", "ws://127.0.0.1/", {"", "1"}, Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"name without value", "ws://127.0.0.1/", {"A"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"good", "WSS://[::1]:8443/p?q=1", {"A", "1", "B", ""}, Cronet_RESULT_SUCCESS},
  };
  for (const auto& c : cases) {
    Cronet_WSClientPtr client = Cronet_WSClient_Create();
    Settings s;
    s.headers = c.headers;
    EXPECT_EQ(wstest::Configure(client, c.url, s), c.expected) << c.what;
    Cronet_WSClient_Destroy(client);
  }
}

TEST(WsClientConfig, RefusesWhatItCannotDoAndCallsNoHandler) {
  TestExecutor executor;
  TestClient c(executor);
  Cronet_WSClientPtr client = c.client();
  EXPECT_EQ(Cronet_WSClient_SetupMode(client, 1), Cronet_RESULT_ILLEGAL_ARGUMENT);
  EXPECT_EQ(Cronet_WSClient_StartConnection(client), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_CONFIGURED);
  EXPECT_EQ(Cronet_WSClient_AsyncSendText(client, "x", 1), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN);
  EXPECT_EQ(Cronet_WSClient_AsyncSendText(client, nullptr, 3), Cronet_RESULT_NULL_POINTER_BUFFER);
  EXPECT_EQ(Cronet_WSClient_AddDelegate(client, nullptr, executor.get()),
            Cronet_RESULT_NULL_POINTER_DELEGATE);
  EXPECT_EQ(Cronet_WSClient_AddDelegate(client, c.delegate(), nullptr),
            Cronet_RESULT_NULL_POINTER_EXECUTOR);
  EXPECT_EQ(Cronet_WSClient_RemoveDelegate(client, c.delegate()), Cronet_RESULT_ILLEGAL_ARGUMENT);
  EXPECT_EQ(Cronet_WSClient_StopConnection(client), Cronet_RESULT_SUCCESS);

  Cronet_WSClientConnectionParamsPtr params = Cronet_WSClientConnectionParams_Create();
  Cronet_WSClientConnectionParams_urls_add(params, "ws://127.0.0.1/");
  Cronet_WSClientConnectionParams_sharedConnection_set(params, true);
  EXPECT_EQ(Cronet_WSClient_ConfigConnection(client, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  Cronet_WSClientConnectionParams_sharedConnection_set(params, false);
  Cronet_WSClientConnectionParams_mode_set(params, 0);
  EXPECT_EQ(Cronet_WSClient_ConfigConnection(client, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  Cronet_WSClientConnectionParams_Destroy(params);
  EXPECT_TRUE(c.events.States().empty());
}

TEST(WsClient, EchoesTextWithNulBytesAndClosesInOrder) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/echo")));
  EXPECT_EQ(Cronet_WSClient_StartConnection(c.client()), Cronet_RESULT_ILLEGAL_STATE_WS_ALREADY_STARTED);

  std::string with_nul("ab\0cd", 5);
  std::string mutated = "hello";
  ASSERT_EQ(c.Send(mutated), Cronet_RESULT_SUCCESS);
  mutated.assign("XXXXX");  // the client copied the bytes before returning
  ASSERT_EQ(c.Send(with_nul), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(Cronet_WSClient_AsyncSendText(c.client(), nullptr, 0), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(3));
  EXPECT_EQ(c.events.messages[0], "hello");
  EXPECT_EQ(c.events.messages[1], with_nul);
  EXPECT_EQ(c.events.messages[1].size(), 5u);
  EXPECT_EQ(c.events.messages[2], "");

  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1000);
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
  EXPECT_EQ(server.WaitForClientCloses(1, wstest::kEventBound), std::vector<int>{1000});
  EXPECT_FALSE(c.events.wrong_thread);
  EXPECT_EQ(c.Send("late"), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN);
}

TEST(WsClient, LargeMessagesArriveWholeAndManyInOrder) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/echo")));
  // Arbitrary bytes, not UTF-8: they must still arrive unchanged.
  std::string big(16u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  ASSERT_EQ(c.Send(big), Cronet_RESULT_SUCCESS);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.Send(std::to_string(i)), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(1001)) << c.events.messages.size() << c.events.AllTexts();
  EXPECT_TRUE(c.events.messages[0] == big);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.events.messages[i + 1], std::to_string(i));
}

// Small messages may be framed by the client itself; every length encoding,
// text and binary, sent alone and in a burst, must reach the peer intact.
TEST(WsClient, EveryFrameLengthEchoesUnchanged) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/echo")));
  std::vector<std::string> sent;
  for (size_t size : {1, 125, 126, 127, 1023, 1024, 1025, 65535, 65536}) {
    std::string text(size, 'a'), binary(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
      binary[i] = static_cast<char>(0x80 + i % 97);  // not UTF-8: a binary frame
    }
    sent.push_back(text);
    sent.push_back(binary);
  }
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(c.Send(sent[i]), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(i + 1)) << c.events.AllTexts();
  }
  for (const auto& message : sent) ASSERT_EQ(c.Send(message), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(2 * sent.size())) << c.events.AllTexts();
  for (size_t i = 0; i < 2 * sent.size(); ++i) {
    EXPECT_TRUE(c.events.messages[i] == sent[i % sent.size()]) << "message " << i;
  }
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
}

TEST(WsClient, ServerMessagesAreDeliveredWholeUpToTheLimit) {
  WsTestServer server;
  TestExecutor executor;
  TestClient fits(executor), too_big(executor);
  Settings limit;
  limit.max_message_size = 1 << 20;
  ASSERT_TRUE(fits.Open(server.Url("/push/3/1048576"), limit));
  ASSERT_TRUE(fits.events.WaitMessages(3));
  EXPECT_EQ(fits.events.messages[2].size(), 1u << 20);
  EXPECT_EQ(fits.events.messages[2].substr(0, 2), "2.");

  ASSERT_TRUE(too_big.Open(server.Url("/push/1/1048577"), limit));
  ASSERT_TRUE(too_big.events.WaitEnded());
  EXPECT_EQ(too_big.events.states.back(), kClosed);
  EXPECT_EQ(too_big.events.state_codes.back(), 1009);
  EXPECT_TRUE(too_big.events.messages.empty());
  EXPECT_NE(too_big.events.AllTexts().find("limit of 1048576 bytes"), std::string::npos)
      << too_big.events.AllTexts();
}

TEST(WsClient, SendsCustomHeadersInTheGivenOrder) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  Settings s;
  s.headers = {"X-Zeta", "1", "Authorization", "Bearer t0ken", "X-Alpha", "2", "X-Zeta", "3",
               "X-Empty", ""};
  ASSERT_TRUE(c.Open(server.Url("/headers"), s));
  std::vector<std::pair<std::string, std::string>> custom;
  for (const auto& [name, value] : server.LastHandshakeHeaders()) {
    if (name.rfind("X-", 0) == 0 || name == "Authorization") custom.emplace_back(name, value);
  }
  // Repeats of one name travel together, in their given order.
  EXPECT_EQ(custom, (orvex::testing::HeaderList{{"X-Zeta", "1"},
                                                 {"X-Zeta", "3"},
                                                 {"Authorization", "Bearer t0ken"},
                                                 {"X-Alpha", "2"},
                                                 {"X-Empty", ""}}));
}

TEST(WsClient, ConnectFailuresReachTheTextHandlerThenConnectFailed) {
  WsTestServer silent(SilentServer());
  WsTestServer server;
  struct Case {
    const char* what;
    std::string url;
    Settings settings;
    int32_t code;
    const char* text;
  } cases[] = {
      {"refused", RefusingUrl(), {}, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "refused"},
      {"handshake never answered", silent.Url("/echo"), wstest::Timeouts(300),
       Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "timed out after 300 ms"},
      {"handshake refused", server.Url("/reject"), {}, Cronet_Error_ERROR_CODE_ERROR_OTHER,
       "HTTP 403"},
      {"unknown host", "ws://no-such-host.invalid/", {},
       Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED, "resolve"},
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

TEST(WsClient, IdleTimeoutDetectsAPeerThatVanished) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/vanish"), wstest::Timeouts(0, 100, 500)));
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1006);
  EXPECT_NE(c.events.AllTexts().find("sent nothing for 500 ms"), std::string::npos)
      << c.events.AllTexts();
}

TEST(WsClient, PingsKeepALivePeerOpenPastTheIdleTimeout) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/echo"), wstest::Timeouts(0, 50, 300)));
  // Replies to the pings are the only traffic: twenty of them span more than
  // three idle timeouts.
  ASSERT_TRUE(c.events.Wait([](Events& e) { return e.pongs >= 20 || e.states.size() > 2; }));
  ASSERT_EQ(c.Send("still here"), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(1));
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen}));
}

TEST(WsClient, PeerCloseReportsItsCodeAndAbnormalOnesAsText) {
  WsTestServer server;
  TestExecutor executor;
  struct Case {
    int code;
    bool text;
  } cases[] = {{1000, false}, {1011, true}, {4001, true}};
  for (const auto& k : cases) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(server.Url("/close/" + std::to_string(k.code))));
    ASSERT_TRUE(c.events.WaitEnded());
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed})) << k.code;
    EXPECT_EQ(c.events.state_codes.back(), k.code);
    const std::string texts = c.events.AllTexts();
    if (k.text) {
      EXPECT_NE(texts.find("code " + std::to_string(k.code) + ": bye"), std::string::npos) << texts;
    } else {
      EXPECT_EQ(texts, "");
    }
  }
}

// A close frame the protocol does not allow fails the connection with 1002
// (1007 for a reason that is not UTF-8) instead of being echoed; sound ones
// are answered as they are. Over TLS too, whose byte stream is layered apart.
TEST(WsClient, PeerCloseFramesAreJudgedBeforeTheyAreAnswered) {
  const auto* certs = GetTestCertificates();
  ASSERT_NE(certs, nullptr) << "the openssl command could not make the test CA";
  WsTestServer plain;
  WsTestServer tls(TlsServer(certs->server_cert_file, certs->server_key_file));
  TestExecutor executor;
  size_t answered[2] = {0, 0};  // plain, TLS
  struct Case {
    const char* payload;  // hex, after "split/" sent a byte at a time
    int answer;           // the code of the client's close frame
    int reported;         // the code of the CLOSED state
    const char* said;     // in the error text; null: no text
    bool over_tls;
  } cases[] = {
      {"1388", 1002, 1002, "invalid code 5000", false},
      {"1388", 1002, 1002, "invalid code 5000", true},
      {"ffff", 1002, 1002, "invalid code 65535", false},
      {"0000", 1002, 1002, "invalid code 0", false},
      {"03e7", 1002, 1002, "invalid code 999", false},
      {"03ec", 1002, 1002, "invalid code 1004", false},
      {"03ed", 1002, 1002, "invalid code 1005", false},
      {"03ee", 1002, 1002, "invalid code 1006", false},
      {"03f6", 1002, 1002, "invalid code 1014", false},
      {"03f7", 1002, 1002, "invalid code 1015", false},
      {"03f8", 1002, 1002, "invalid code 1016", false},
      {"0bb7", 1002, 1002, "invalid code 2999", false},
      {"03", 1002, 1002, "1-byte payload", false},
      {"03e8ff", 1007, 1007, "reason is not UTF-8", false},
      {"0fa06f6bc3", 1007, 1007, "reason is not UTF-8", true},
      {"03e8c3a9", 1000, 1000, nullptr, false},
      {"03f5", 1013, 1013, "code 1013", false},
      {"0bb8", 3000, 3000, "code 3000", false},
      {"1387", 4999, 4999, "code 4999", true},
      {"", 1000, 1005, "code 1005", false},
      // Read in pieces: the frame is held back until it is whole.
      {"split/1388", 1002, 1002, "invalid code 5000", false},
      {"split/03e8c3", 1007, 1007, "reason is not UTF-8", true},
      {"split/0fa06f6b", 4000, 4000, "code 4000: ok", true},
  };
  for (const auto& k : cases) {
    WsTestServer& server = k.over_tls ? tls : plain;
    TestClient c(executor);
    const bool split = std::string(k.payload).rfind("split/", 0) == 0;
    const std::string path = split ? std::string("/rawclose-split/") + (k.payload + 6)
                                   : std::string("/rawclose/") + k.payload;
    ASSERT_TRUE(
        c.Start(server.Url(path), k.over_tls ? wstest::CaBundle(certs->ca_file) : Settings()));
    ASSERT_TRUE(c.events.WaitEnded()) << k.payload;
    wstest::ExpectPeerClosed(c.events, k.reported, k.said, k.payload);
    const size_t n = ++answered[k.over_tls];
    const std::vector<int> answers = server.WaitForClientCloses(n, wstest::kEventBound);
    ASSERT_EQ(answers.size(), n) << k.payload;
    EXPECT_EQ(answers.back(), k.answer) << k.payload;
  }
}

TEST(WsClientTls, VerifiesTheServerAgainstTheCaBundle) {
  const auto* certs = GetTestCertificates();
  ASSERT_NE(certs, nullptr) << "the openssl command could not make the test CA";
  WsTestServer trusted(TlsServer(certs->server_cert_file, certs->server_key_file));
  WsTestServer untrusted(TlsServer(certs->untrusted_cert_file, certs->untrusted_key_file));
  WsTestServer other_host(TlsServer(certs->other_host_cert_file, certs->other_host_key_file));
  TestExecutor executor;
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Open(trusted.Url("/echo"), wstest::CaBundle(certs->ca_file))) << c.events.AllTexts();
    ASSERT_EQ(c.Send(std::string("t\0ls", 4)), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(1));
    EXPECT_EQ(c.events.messages[0], std::string("t\0ls", 4));
  }
  {
    // By name: SNI and host-name verification.
    TestClient c(executor);
    const std::string url = "wss://localhost:" + std::to_string(trusted.port()) + "/echo";
    ASSERT_TRUE(c.Open(url, wstest::CaBundle(certs->ca_file))) << c.events.AllTexts();
  }
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
  } failing[] = {
      {"untrusted certificate", untrusted.Url("/echo"), certs->ca_file},
      {"system store only", trusted.Url("/echo"), ""},
      {"certificate for another host", other_host.Url("/echo"), certs->ca_file},
  };
  for (const auto& k : failing) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(k.url, wstest::CaBundle(k.ca))) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    EXPECT_NE(c.events.AllTexts().find("certificate verify failed"), std::string::npos)
        << k.what << ": " << c.events.AllTexts();
  }
  TestClient missing_bundle(executor);
  ASSERT_TRUE(missing_bundle.Start(trusted.Url("/echo"), wstest::CaBundle("/nonexistent/ca.pem")));
  ASSERT_TRUE(missing_bundle.events.WaitEnded());
  EXPECT_NE(missing_bundle.events.AllTexts().find("/nonexistent/ca.pem"), std::string::npos);
}

TEST(WsClientDelegates, NoHandlerRunsAfterRemoveDelegateNotEvenAQueuedOne) {
  WsTestServer server;
  TestExecutor manual(/*threaded=*/false);
  TestClient c(manual);
  ASSERT_TRUE(c.Start(server.Url("/push/5/10")));
  // CONNECTING, OPEN and a message are queued on the executor, not run.
  ASSERT_TRUE(manual.WaitQueued(3));
  ASSERT_EQ(Cronet_WSClient_RemoveDelegate(c.client(), c.delegate()), Cronet_RESULT_SUCCESS);
  manual.RunQueued();
  EXPECT_TRUE(c.events.States().empty());
  EXPECT_TRUE(c.events.messages.empty());
}

TEST(WsClientDelegates, EveryDelegateGetsEveryEvent) {
  WsTestServer server;
  TestExecutor first, second;
  TestClient c(first);
  Events other;
  Cronet_WSClientDelegatePtr extra = Cronet_WSClientDelegate_CreateWith(
      &Events::OnState, &Events::OnText, &Events::OnData, nullptr, nullptr);
  Cronet_WSClientDelegate_SetClientContext(extra, &other);
  other.expected_thread = second.worker_id();
  ASSERT_EQ(Cronet_WSClient_AddDelegate(c.client(), extra, second.get()), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(Cronet_WSClient_AddDelegate(c.client(), extra, second.get()), Cronet_RESULT_ILLEGAL_ARGUMENT);
  ASSERT_TRUE(c.Open(server.Url("/push/2/4")));
  ASSERT_TRUE(c.events.WaitMessages(2));
  ASSERT_TRUE(other.WaitMessages(2));
  EXPECT_EQ(other.messages, c.events.messages);
  EXPECT_FALSE(other.wrong_thread);
  ASSERT_EQ(Cronet_WSClient_RemoveDelegate(c.client(), extra), Cronet_RESULT_SUCCESS);
  Cronet_WSClientDelegate_Destroy(extra);
}

// Games destroy the client from its own close or message handler.
TEST(WsClientDelegates, DestroyFromInsideItsOwnHandler) {
  WsTestServer server;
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
    ASSERT_TRUE(c->Start(server.Url(when == kOpen ? "/echo" : "/close/1000")));
    ASSERT_EQ(destroyed.get_future().wait_for(wstest::kEventBound), std::future_status::ready);
    c->Forget();
    if (when == kOpen) {
      EXPECT_EQ(server.WaitForClientCloses(1, wstest::kEventBound), std::vector<int>{1000});
    }
  }
}

TEST(WsClient, DestroyWhileOpenClosesCleanly) {
  WsTestServer server;
  TestExecutor executor;
  auto c = std::make_unique<TestClient>(executor);
  ASSERT_TRUE(c->Open(server.Url("/echo")));
  c.reset();
  EXPECT_EQ(server.WaitForClientCloses(1, wstest::kEventBound), std::vector<int>{1000});
}

TEST(WsClient, StopWhileConnectingEndsWithClosed) {
  WsTestServer silent(SilentServer());
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Start(silent.Url("/echo")));
  ASSERT_TRUE(silent.WaitForAccepted(1, wstest::kEventBound));
  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kClosed}));
  // A closed client may connect again.
  WsTestServer server;
  ASSERT_EQ(wstest::Configure(c.client(), server.Url("/echo")), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(Cronet_WSClient_StartConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitState(kOpen));
}

TEST(WsClientNodePeer, EchoHeadersAndCloseAgainstTheNpmWsServer) {
  NodeWsPeer peer;
  if (!peer.ok()) GTEST_SKIP() << peer.error();
  TestExecutor executor;
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Open(peer.Url("/echo")));
    std::string with_nul("x\0y\0z", 5);
    std::string big(16u << 20, 'b');
    ASSERT_EQ(c.Send(with_nul), Cronet_RESULT_SUCCESS);
    ASSERT_EQ(c.Send(big), Cronet_RESULT_SUCCESS);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.Send(std::to_string(i)), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(1002));
    EXPECT_EQ(c.events.messages[0], with_nul);
    EXPECT_TRUE(c.events.messages[1] == big);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.events.messages[i + 2], std::to_string(i));
    ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitEnded());
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  }
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Open(peer.Url("/headers"), wstest::Headers({"X-B", "2", "X-A", "1"})));
    ASSERT_TRUE(c.events.WaitMessages(1));
    const std::string& seen = c.events.messages[0];
    const size_t b = seen.find("X-B: 2\n"), a = seen.find("X-A: 1\n");
    ASSERT_NE(b, std::string::npos) << seen;
    ASSERT_NE(a, std::string::npos) << seen;
    EXPECT_LT(b, a);
  }
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(peer.Url("/close/4002")));
    ASSERT_TRUE(c.events.WaitEnded());
    EXPECT_EQ(c.events.state_codes.back(), 4002);
    EXPECT_NE(c.events.AllTexts().find("4002: bye"), std::string::npos);
  }
}

}  // namespace
