// What every WebSocket backend does, through the C interface only, against
// each peer of this OS (orvex_testing/ws_peer.h). Compiled into the test
// program of each backend, which defines wstest::kBackend.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <random>

#include "orvex_testing/ws_peer.h"
#include "ws_test_support.h"

namespace {

using orvex::testing::WsPeer;
using orvex::testing::WsPeerSource;
using wstest::Events;
using wstest::kBackend;
using wstest::Settings;
using wstest::TestClient;
using wstest::TestExecutor;

using wstest::kClosed;
using wstest::kClosing;
using wstest::kConnecting;
using wstest::kFailed;
using wstest::kOpen;

// A case passes when Configure returns exactly its expected result. Configure builds the
// parameters, hands them to ConfigConnection and destroys them, so no connection starts and
// nothing has to listen at these addresses.
TEST(WsClientConfig, RefusesBadParameters) {
  struct Case {
    const char* what;
    std::string url;
    // Flat list of names and values in turn, so an odd count leaves the last name without its
    // value.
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
      {"CR in value",
       "ws://127.0.0.1/",
       {"A", "1\rX: 2"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"LF in value",
       "ws://127.0.0.1/",
       {"A", "1\nX: 2"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"LF in name",
       "ws://127.0.0.1/",
       {"A\nB", "1"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"colon in name",
       "ws://127.0.0.1/",
       {"A:B", "1"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"empty name",
       "ws://127.0.0.1/",
       {"", "1"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"name without value",
       "ws://127.0.0.1/",
       {"A"},
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"good", "WSS://[::1]:8443/p?q=1", {"A", "1", "B", ""}, Cronet_RESULT_SUCCESS},
  };
  for (const auto& c : cases) {
    // A new client for each case keeps a refused configuration from affecting the next one.
    Cronet_WSClientPtr client = Cronet_WSClient_Create();
    Settings s;
    s.headers = c.headers;
    EXPECT_EQ(wstest::Configure(client, c.url, s), c.expected) << c.what;
    Cronet_WSClient_Destroy(client);
  }
}

// The calls hit a client that was never configured or started, so the results show which check
// comes first as well as which calls are refused.
TEST(WsClientConfig, RefusesWhatItCannotDoAndCallsNoHandler) {
  TestExecutor executor;
  TestClient c(executor);
  Cronet_WSClientPtr client = c.client();
  EXPECT_EQ(Cronet_WSClient_SetupMode(client, 1), Cronet_RESULT_ILLEGAL_ARGUMENT);
  EXPECT_EQ(Cronet_WSClient_StartConnection(client), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_CONFIGURED);
  EXPECT_EQ(Cronet_WSClient_AsyncSendText(client, "x", 1), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN);
  // The client is no more open than on the line above, yet the null buffer is what gets reported:
  // the argument check comes before the state check. Null is refused here because the length is 3;
  // with length 0 it is a valid empty message.
  EXPECT_EQ(Cronet_WSClient_AsyncSendText(client, nullptr, 3), Cronet_RESULT_NULL_POINTER_BUFFER);
  EXPECT_EQ(Cronet_WSClient_AddDelegate(client, nullptr, executor.get()),
            Cronet_RESULT_NULL_POINTER_DELEGATE);
  EXPECT_EQ(Cronet_WSClient_AddDelegate(client, c.delegate(), nullptr),
            Cronet_RESULT_NULL_POINTER_EXECUTOR);
  // Removing a delegate that is not registered is an error, so this also proves that the refused
  // AddDelegate calls left nothing behind.
  EXPECT_EQ(Cronet_WSClient_RemoveDelegate(client, c.delegate()), Cronet_RESULT_ILLEGAL_ARGUMENT);
  // Stopping a client that never started succeeds and does nothing that a handler would see.
  EXPECT_EQ(Cronet_WSClient_StopConnection(client), Cronet_RESULT_SUCCESS);

  // The parameters are built by hand because Configure sets sharedConnection to false and the mode
  // to NO_RECONNECT, which would hide both refusals tested here.
  Cronet_WSClientConnectionParamsPtr params = Cronet_WSClientConnectionParams_Create();
  Cronet_WSClientConnectionParams_urls_add(params, "ws://127.0.0.1/");
  Cronet_WSClientConnectionParams_sharedConnection_set(params, true);
  EXPECT_EQ(Cronet_WSClient_ConfigConnection(client, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  // Put back so that the shared connection cannot be the cause of the next refusal, leaving the
  // mode to explain it.
  Cronet_WSClientConnectionParams_sharedConnection_set(params, false);
  Cronet_WSClientConnectionParams_mode_set(params, 0);
  EXPECT_EQ(Cronet_WSClient_ConfigConnection(client, params), Cronet_RESULT_ILLEGAL_ARGUMENT);
  Cronet_WSClientConnectionParams_Destroy(params);
  EXPECT_TRUE(c.events.States().empty());
}

// Each test gets a fresh peer, so that what it counts is its own.
class WsContract : public ::testing::TestWithParam<WsPeerSource> {
 protected:
  void SetUp() override {
    std::string why_not;
    peer_ = GetParam().start(&why_not);
    // A source that cannot start its peer returns null and a reason. Skipping inside SetUp keeps
    // the test body from running, which is why peer() and Plain() dereference peer_ without a
    // check.
    if (!peer_) {
      GTEST_SKIP() << why_not;
    }
  }
  WsPeer& peer() { return *peer_; }
  // The path is appended as it is, so it has to begin with a slash, as in "/echo".
  std::string Plain(const std::string& path) const { return peer_->urls().plain + path; }
  // The codes of the close frames of `count` clients, when the peer can tell.
  void ExpectClientCloses(const std::vector<int>& codes) {
    // The peer counts closes from its start, not from the last call, so a test that closes several
    // clients must pass the codes of all of them so far, in order. When the peer has no answer the
    // comparison is skipped.
    const auto seen = peer_->WaitClientCloses(codes.size(), wstest::kEventBound);
    if (seen) {
      EXPECT_EQ(*seen, codes);
    }
  }

 private:
  // Owned by the fixture, so it outlives the clients and executors that are local to a test body.
  std::unique_ptr<WsPeer> peer_;
};

TEST_P(WsContract, EchoesTextWithNulBytesAndClosesInOrder) {
  // Declared before the client so that it is destroyed after it: the client's destructor removes
  // the delegate while the executor still exists.
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  // A second start is refused without disturbing the open connection, which the echoes below still
  // use.
  EXPECT_EQ(Cronet_WSClient_StartConnection(c.client()),
            Cronet_RESULT_ILLEGAL_STATE_WS_ALREADY_STARTED);

  // The explicit length keeps the bytes after the NUL; built from the literal alone the string
  // would end at "ab".
  const std::string with_nul("ab\0cd", 5);
  std::string mutated = "hello";
  ASSERT_EQ(c.Send(mutated), Cronet_RESULT_SUCCESS);
  mutated.assign("XXXXX");  // the client copied the bytes before returning
  ASSERT_EQ(c.Send(with_nul), Cronet_RESULT_SUCCESS);
  // An empty message must come back as a message of its own, not be dropped, so the wait below
  // counts three.
  ASSERT_EQ(Cronet_WSClient_AsyncSendText(c.client(), nullptr, 0), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(3)) << c.events.AllTexts();
  EXPECT_EQ(c.events.messages[0], "hello");
  EXPECT_EQ(c.events.messages[1], with_nul);
  EXPECT_EQ(c.events.messages[1].size(), 5u);
  EXPECT_EQ(c.events.messages[2], "");

  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  // CLOSING appears because this side asked for the close. When the peer closes first, the client
  // goes from OPEN straight to CLOSED.
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1000);
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
  ExpectClientCloses({1000});
  // The handlers set this flag when they run on a thread other than the executor's worker.
  EXPECT_FALSE(c.events.wrong_thread);
  EXPECT_EQ(c.Send("late"), Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN);
}

// All sends are issued without waiting for an echo, so the small messages queue up behind two of
// 16 MiB and must not overtake them.
TEST_P(WsContract, LargeMessagesArriveWholeAndManyInOrder) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  // Arbitrary bytes, not UTF-8, and one all of a letter: both arrive unchanged.
  std::string big(16u << 20, '\0');
  // i * 7 alone repeats after 256 bytes, so a lost or swapped block could go unnoticed. Adding i
  // >> 13 shifts the pattern by one in each 8 KiB: byte 0 is 0, while byte 8192 is 57344 + 1,
  // which is 1 after the cast to char.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + (i >> 13));
  const std::string letters(16u << 20, 'b');
  ASSERT_EQ(c.Send(big), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(c.Send(letters), Cronet_RESULT_SUCCESS);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.Send(std::to_string(i)), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(1002)) << c.events.messages.size() << c.events.AllTexts();
  // Compared with == inside EXPECT_TRUE because EXPECT_EQ would print both 16 MiB strings on a
  // failure.
  EXPECT_TRUE(c.events.messages[0] == big);
  EXPECT_TRUE(c.events.messages[1] == letters);
  // Indexes 0 and 1 hold the two large messages, so number i is found at i + 2.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(c.events.messages[i + 2], std::to_string(i));
}

// Small messages may be framed by the client itself; every length encoding,
// text and binary, sent alone and in a burst, must reach the peer intact.
TEST_P(WsContract, EveryFrameLengthEchoesUnchanged) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  std::vector<std::string> sent;
  // The sizes sit on both sides of the points where the frame header changes: up to 125 the length
  // fits in 7 bits, from 126 to 65535 it takes 16 more bits, and from 65536 it takes 64.
  for (size_t size : {1, 125, 126, 127, 1023, 1024, 1025, 65535, 65536}) {
    std::string text(size, 'a'), binary(size, '\0');
    for (size_t i = 0; i < size; ++i) {
      text[i] = static_cast<char>('a' + i % 26);
      // The values run from 0x80 to 0xE0. The first byte, 0x80, can only continue a UTF-8
      // sequence, so even the message of one byte is not valid text.
      binary[i] = static_cast<char>(0x80 + i % 97);  // not UTF-8: a binary frame
    }
    sent.push_back(text);
    sent.push_back(binary);
  }
  // First pass: each message waits for its echo before the next goes out, so no two are in flight
  // together.
  for (size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(c.Send(sent[i]), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(i + 1)) << c.events.AllTexts();
  }
  // Second pass: the same messages go out back to back.
  for (const auto& message : sent) ASSERT_EQ(c.Send(message), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(2 * sent.size())) << c.events.AllTexts();
  for (size_t i = 0; i < 2 * sent.size(); ++i) {
    // Nine sizes in two forms make 18 messages, and both passes land in one list of 36. Message
    // 18, the first of the burst, is therefore compared with sent[0].
    EXPECT_TRUE(c.events.messages[i] == sent[i % sent.size()]) << "message " << i;
  }
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
}

TEST_P(WsContract, MessagesAreDeliveredWholeUpToTheLimit) {
  TestExecutor executor;
  TestClient c(executor);
  Settings limit;
  // The limit is inclusive: an echo of exactly 1048576 bytes is delivered and one of 1048577 ends
  // the connection.
  limit.max_message_size = 1 << 20;
  ASSERT_TRUE(c.Open(Plain("/echo"), limit)) << c.events.AllTexts();
  ASSERT_EQ(c.Send(std::string(1 << 20, 'a')), Cronet_RESULT_SUCCESS);
  // The send itself succeeds, since the limit applies to what the client receives and not to what
  // it sends.
  ASSERT_EQ(c.Send(std::string((1 << 20) + 1, 'b')), Cronet_RESULT_SUCCESS);  // its echo is too big
  ASSERT_TRUE(c.events.WaitEnded());
  // No CLOSING here, although the client itself ends the connection: that state belongs to
  // StopConnection.
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1009);
  ASSERT_EQ(c.events.messages.size(), 1u);
  EXPECT_EQ(c.events.messages[0].size(), 1u << 20);
  EXPECT_NE(c.events.AllTexts().find("limit of 1048576 bytes"), std::string::npos)
      << c.events.AllTexts();
}

TEST_P(WsContract, SendsCustomHeadersInTheGivenOrder) {
  TestExecutor executor;
  TestClient c(executor);
  // X-Zeta is given twice with other headers between, which is the case where backends order the
  // headers differently.
  Settings s = wstest::Headers({"X-Zeta", "1", "Authorization", "Bearer t0ken", "X-Alpha", "2",
                                "X-Zeta", "3", "X-Empty", ""});
  ASSERT_TRUE(c.Open(Plain("/headers"), s)) << c.events.AllTexts();
  ASSERT_TRUE(c.events.WaitMessages(1));
  std::vector<std::string> custom;
  const std::string& seen = c.events.messages[0];
  // The peer answers with one header per line, and only text ended by a newline counts as a line.
  // With "A: 1\nB: 2\n" the first newline is at 4, so the next line starts at 5.
  for (size_t at = 0, end; (end = seen.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = seen.substr(at, end - at);
    // rfind with position 0 tests for a prefix. The filter drops what the handshake adds by
    // itself, such as Host and Upgrade.
    if (line.rfind("X-", 0) == 0 || line.rfind("Authorization:", 0) == 0) custom.push_back(line);
  }
  // When the backend groups repeated names, "X-Zeta: 3" moves up beside "X-Zeta: 1"; otherwise the
  // order is the one given. The header without a value still goes out, as its name, a colon and a
  // space.
  const std::vector<std::string> expected =
      kBackend.repeated_headers_together
          ? std::vector<std::string>{"X-Zeta: 1", "X-Zeta: 3", "Authorization: Bearer t0ken",
                                     "X-Alpha: 2", "X-Empty: "}
          : std::vector<std::string>{"X-Zeta: 1", "Authorization: Bearer t0ken", "X-Alpha: 2",
                                     "X-Zeta: 3", "X-Empty: "};
  EXPECT_EQ(custom, expected) << seen;
}

TEST_P(WsContract, ConnectFailuresReachTheTextHandlerThenConnectFailed) {
  struct Case {
    const char* what;
    std::string url;
    Settings settings;
    int32_t code;
    const char* text;
  } cases[] = {
      {"refused",
       peer().urls().refusing,
       {},
       Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED,
       "cannot connect to ws://127.0.0.1:"},
      {"handshake never answered", peer().urls().hold + "/echo", wstest::Timeouts(300),
       Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, "timed out after 300 ms"},
      {"handshake refused", Plain("/reject"), {}, Cronet_Error_ERROR_CODE_ERROR_OTHER, "HTTP 403"},
  };
  TestExecutor executor;
  for (const auto& k : cases) {
    TestClient c(executor);
    // Start and not Open: OPEN never comes in these cases, and Open would wait out the whole event
    // bound for it.
    ASSERT_TRUE(c.Start(k.url, k.settings)) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    EXPECT_EQ(c.events.state_codes.back(), k.code) << k.what;
    // Read as soon as the final state is in, so the single text must have been delivered before
    // CONNECT_FAILED, not after it.
    ASSERT_EQ(c.events.Texts().size(), 1u) << k.what;
    EXPECT_NE(c.events.texts[0].find(k.text), std::string::npos)
        << k.what << ": " << c.events.texts[0];
  }
}

TEST_P(WsContract, IdleTimeoutDetectsAPeerThatVanished) {
  TestExecutor executor;
  TestClient c(executor);
  // The arguments are the connect timeout, the ping interval and the idle timeout: a ping each 100
  // ms gives the peer several chances to answer within the 500 ms.
  ASSERT_TRUE(c.Open(Plain("/vanish"), wstest::Timeouts(0, 100, 500))) << c.events.AllTexts();
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed}));
  // 1006 is the code for a connection that ended without a close frame; it is reported locally and
  // never sent.
  EXPECT_EQ(c.events.state_codes.back(), 1006);
  EXPECT_NE(c.events.AllTexts().find("sent nothing for 500 ms"), std::string::npos)
      << c.events.AllTexts();
}

TEST_P(WsContract, TrafficKeepsTheConnectionOpenPastTheIdleTimeout) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(Plain("/echo"), wstest::Timeouts(0, 100, 2000))) << c.events.AllTexts();
  // Echoes come back well inside the idle timeout, for more than two of them.
  const auto start = std::chrono::steady_clock::now();
  // i is the total of beats sent, so waiting for i messages lets one beat be outstanding at a
  // time. The loop lasts 5000 ms, more than twice the idle timeout of 2000 ms.
  for (size_t i = 1; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(5000);
       ++i) {
    ASSERT_EQ(c.Send("beat"), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(i)) << c.events.AllTexts();
  }
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen})) << c.events.AllTexts();
}

TEST_P(WsContract, CloseThatThePeerNeverAnswersEndsAfterTheConnectTimeout) {
  TestExecutor executor;
  TestClient c(executor);
  // The connect timeout of 300 ms also bounds the wait for the peer's close frame, so a silent
  // peer cannot hold the client in CLOSING.
  ASSERT_TRUE(c.Open(Plain("/vanish"), wstest::Timeouts(300))) << c.events.AllTexts();
  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosing, kClosed}));
  EXPECT_EQ(c.events.state_codes.back(), 1006);
  // Unlike an idle timeout, this 1006 comes without an error text, because the close was asked
  // for.
  EXPECT_TRUE(c.events.Texts().empty()) << c.events.AllTexts();
}

TEST_P(WsContract, PeerCloseReportsItsCodeAndAbnormalOnesAsText) {
  TestExecutor executor;
  // Grows with the loop because the peer remembers earlier closes. After the third pass it holds
  // 1000, 1011, 4001, or 1000 three times for a backend that answers with 1000.
  std::vector<int> answers;
  for (int code : {1000, 1011, 4001}) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(Plain("/close/" + std::to_string(code))));
    ASSERT_TRUE(c.events.WaitEnded());
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen, kClosed})) << code;
    EXPECT_EQ(c.events.state_codes.back(), code);
    const std::string texts = c.events.AllTexts();
    if (code == 1000) {
      EXPECT_EQ(texts, "");
    } else {
      EXPECT_NE(texts.find("code " + std::to_string(code) + ": bye"), std::string::npos) << texts;
    }
    answers.push_back(kBackend.answers_close_with_its_code ? code : 1000);
    ExpectClientCloses(answers);
  }
}

// A close frame the protocol does not allow fails the connection with 1002
// (1007 for a reason that is not UTF-8) instead of being answered; sound ones
// are answered.
TEST_P(WsContract, PeerCloseFramesAreJudgedBeforeTheyAreAnswered) {
  TestExecutor executor;
  struct Case {
    // A close payload is a code of two bytes, high byte first, followed by the reason: "1388" is
    // 0x1388, or 5000.
    const char* payload;  // hex
    // The last row names 1000 outright because its reported code, 1005, means that no code was
    // received and must not be sent in a frame.
    int answer;           // the code of the client's close frame; 0: a sound one's own
    int reported;         // the code of the CLOSED state
    const char* said;     // in the error text; null: no text
  } cases[] = {
      {"1388", 1002, 1002, "invalid code 5000"},
      {"ffff", 1002, 1002, "invalid code 65535"},
      {"0000", 1002, 1002, "invalid code 0"},
      {"03e7", 1002, 1002, "invalid code 999"},
      {"03ec", 1002, 1002, "invalid code 1004"},
      {"03ed", 1002, 1002, "invalid code 1005"},
      {"03ee", 1002, 1002, "invalid code 1006"},
      {"03f6", 1002, 1002, "invalid code 1014"},
      {"03f7", 1002, 1002, "invalid code 1015"},
      {"03f8", 1002, 1002, "invalid code 1016"},
      {"0bb7", 1002, 1002, "invalid code 2999"},
      {"03e8ff", 1007, 1007, "reason is not UTF-8"},
      {"0fa06f6bc3", 1007, 1007, "reason is not UTF-8"},
      {"03e8c3a9", 0, 1000, nullptr},
      {"03f5", 0, 1013, "code 1013"},
      {"0bb8", 0, 3000, "code 3000"},
      {"1387", 0, 4999, "code 4999"},
      {"", 1000, 1005, "code 1005"},
  };
  // The peer keeps answers by id; several test programs may share it.
  const std::string run = std::to_string(std::random_device{}());
  int n = 0;
  for (const auto& k : cases) {
    const std::string payload = k.payload;
    // A backend without this trait takes these two payloads for a close without a code, so the
    // refusal expected in the table cannot be observed.
    if ((payload == "0000" || payload == "03ed") && !kBackend.tells_0_and_1005_from_no_code) {
      continue;
    }
    // For "03f5" the table has 0, so the answer is 1013 when the backend repeats the peer's code
    // and 1000 when it does not. Rows with a fixed answer, such as 1002, ignore the trait.
    const int answer = k.answer != 0                          ? k.answer
                       : kBackend.answers_close_with_its_code ? k.reported
                                                              : 1000;
    const std::string id = run + "-" + std::to_string(n++);
    TestClient c(executor);
    ASSERT_TRUE(c.Start(Plain("/rawclose/" + id + "/" + payload)));
    ASSERT_TRUE(c.events.WaitEnded()) << payload;
    wstest::ExpectPeerClosed(c.events, k.reported, k.said, payload);
    // The answer is fetched over a second connection by the id of the first. This client sends
    // nothing: the peer delivers the recorded code as a decimal text once the connection is open.
    TestClient asked(executor);
    ASSERT_TRUE(asked.Open(Plain("/rawclose-answer/" + id))) << asked.events.AllTexts();
    ASSERT_TRUE(asked.events.WaitMessages(1)) << payload;
    EXPECT_EQ(asked.events.messages[0], std::to_string(answer)) << payload;
  }
}

TEST_P(WsContract, WssVerifiesThePeerAgainstTheCaBundle) {
  const std::string& ca = peer().urls().ca_file;
  TestExecutor executor;
  {
    TestClient c(executor);
    // This success comes first to show that the bundle and the trusted peer work together, so the
    // failures below come from the changed certificate or store.
    ASSERT_TRUE(c.Open(peer().urls().trusted + "/echo", wstest::CaBundle(ca)))
        << c.events.AllTexts();
    ASSERT_EQ(c.Send(std::string("t\0ls", 4)), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c.events.WaitMessages(1));
    EXPECT_EQ(c.events.messages[0], std::string("t\0ls", 4));
  }
  struct Case {
    const char* what;
    std::string url;
    std::string ca;
  } failing[] = {
      {"untrusted certificate", peer().urls().untrusted + "/echo", ca},
      {"system store only", peer().urls().trusted + "/echo", ""},
  };
  for (const auto& k : failing) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(k.url, wstest::CaBundle(k.ca))) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    // A certificate failure ends the attempt before OPEN, so it counts as a failed connect and not
    // as a close.
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    const std::string texts = c.events.AllTexts();
    EXPECT_NE(texts.find("TLS handshake with wss://localhost:"), std::string::npos)
        << k.what << ": " << texts;
    // The trait may be null, and a null pointer must not reach find().
    if (kBackend.certificate_refused) {
      EXPECT_NE(texts.find(kBackend.certificate_refused), std::string::npos)
          << k.what << ": " << texts;
    }
  }
}

TEST_P(WsContract, NoHandlerRunsAfterRemoveDelegateNotEvenAQueuedOne) {
  // Without a worker thread the handlers run only inside RunQueued, on the test's own thread,
  // which fixes the moment of removal relative to the queued events.
  TestExecutor manual(/*threaded=*/false);
  TestClient c(manual);
  // Open would not do here: it waits for a recorded state, and none is recorded until the queue is
  // run.
  ASSERT_TRUE(c.Start(Plain("/headers")));
  // CONNECTING, OPEN and the headers message are queued on the executor, not run.
  ASSERT_TRUE(manual.WaitQueued(3));
  // The three runnables stay in the executor's queue. Running them afterwards must find the
  // delegate gone and call nothing.
  ASSERT_EQ(Cronet_WSClient_RemoveDelegate(c.client(), c.delegate()), Cronet_RESULT_SUCCESS);
  manual.RunQueued();
  EXPECT_TRUE(c.events.States().empty());
  EXPECT_TRUE(c.events.messages.empty());
}

TEST_P(WsContract, EveryDelegateGetsEveryEvent) {
  TestExecutor first, second;
  TestClient c(first);
  Events other;
  Cronet_WSClientDelegatePtr extra = Cronet_WSClientDelegate_CreateWith(
      &Events::OnState, &Events::OnText, &Events::OnData, nullptr, nullptr);
  Cronet_WSClientDelegate_SetClientContext(extra, &other);
  // Set before the connection starts, because the handlers compare their thread with it from the
  // first event on.
  other.expected_thread = second.worker_id();
  // Added before Open so that this delegate sees CONNECTING too; otherwise the two state lists
  // could not be equal.
  ASSERT_EQ(Cronet_WSClient_AddDelegate(c.client(), extra, second.get()), Cronet_RESULT_SUCCESS);
  // The same delegate cannot be registered twice, which would deliver each event to it twice.
  EXPECT_EQ(Cronet_WSClient_AddDelegate(c.client(), extra, second.get()),
            Cronet_RESULT_ILLEGAL_ARGUMENT);
  ASSERT_TRUE(c.Open(Plain("/echo"))) << c.events.AllTexts();
  ASSERT_EQ(c.Send("one"), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(c.Send("two"), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitMessages(2));
  // The two executors run independently, so one recorder having both messages says nothing about
  // the other.
  ASSERT_TRUE(other.WaitMessages(2));
  EXPECT_EQ(other.messages, c.events.messages);
  EXPECT_EQ(other.States(), c.events.States());
  EXPECT_FALSE(other.wrong_thread);
  EXPECT_FALSE(c.events.wrong_thread);
  // The delegate must leave the client before it is destroyed, and before `other`, its context,
  // goes out of scope ahead of `c`.
  ASSERT_EQ(Cronet_WSClient_RemoveDelegate(c.client(), extra), Cronet_RESULT_SUCCESS);
  Cronet_WSClientDelegate_Destroy(extra);
}

// Games destroy the client from its own open or close handler.
TEST_P(WsContract, DestroyFromInsideItsOwnHandler) {
  TestExecutor executor;
  for (int when : {kOpen, kClosed}) {
    auto c = std::make_unique<TestClient>(executor);
    std::promise<void> destroyed;
    // Plain copies of the handles, since the handler destroys both objects itself without going
    // through TestClient.
    Cronet_WSClientPtr client = c->client();
    Cronet_WSClientDelegatePtr delegate = c->delegate();
    // OnState calls this from its own copy, after releasing the lock. The recorder belongs to
    // TestClient and survives the handler; only the client and the delegate go away.
    c->events.after_state = [&, when](int state) {
      if (state != when) return;
      // Removal comes first so that the client no longer refers to the delegate when it is
      // destroyed; the client itself goes last.
      EXPECT_EQ(Cronet_WSClient_RemoveDelegate(client, delegate), Cronet_RESULT_SUCCESS);
      Cronet_WSClientDelegate_Destroy(delegate);
      Cronet_WSClient_Destroy(client);  // still connected when `when` is OPEN
      destroyed.set_value();
    };
    // "/echo" leaves the connection up, so the client is destroyed while open; "/close/1000" makes
    // the peer end it, which brings the CLOSED case.
    ASSERT_TRUE(c->Start(Plain(when == kOpen ? "/echo" : "/close/1000")));
    ASSERT_EQ(destroyed.get_future().wait_for(wstest::kEventBound), std::future_status::ready)
        << when;
    // The handles are already destroyed, so they are cleared before the TestClient destructor
    // would release them a second time.
    c->Forget();
    // The one destroyed while open said goodbye too.
    ExpectClientCloses(when == kOpen ? std::vector<int>{1000} : std::vector<int>{1000, 1000});
  }
}

TEST_P(WsContract, StopWhileConnectingEndsWithClosedAndTheClientConnectsAgain) {
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Start(peer().urls().hold + "/echo"));
  ASSERT_TRUE(c.events.WaitState(kConnecting));
  // CONNECTING alone does not show that the peer was reached. Waiting until it holds the
  // connection makes the stop fall in the middle of the handshake.
  ASSERT_TRUE(peer().WaitHeld(1, wstest::kEventBound));
  ASSERT_EQ(Cronet_WSClient_StopConnection(c.client()), Cronet_RESULT_SUCCESS);
  ASSERT_TRUE(c.events.WaitEnded());
  // A stop during the handshake ends in CLOSED, not CONNECT_FAILED, and skips CLOSING because
  // nothing was open yet.
  EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kClosed}));
  // Configure and StartConnection are called directly because TestClient::Start would add the
  // delegate again, and a second registration is refused.
  ASSERT_EQ(wstest::Configure(c.client(), Plain("/echo")), Cronet_RESULT_SUCCESS);
  ASSERT_EQ(Cronet_WSClient_StartConnection(c.client()), Cronet_RESULT_SUCCESS);
  // States pile up over both connections, but the check above showed no OPEN from the first, so
  // this one belongs to the second.
  ASSERT_TRUE(c.events.WaitState(kOpen)) << c.events.AllTexts();
}

INSTANTIATE_TEST_SUITE_P(Peers, WsContract, ::testing::ValuesIn(orvex::testing::WsPeerSources()),
                         [](const ::testing::TestParamInfo<WsPeerSource>& info) {
                           // The peer's name becomes part of the test name, so it has to be unique
                           // and made of letters, digits and underscores.
                           return std::string(info.param.name);
                         });

}  // namespace
