// The Cronet_WSClient family over the Beast backend where only the in-process
// server shows it: ping replies, TLS by address, close frames over TLS and in
// pieces, what the server got. The cases every backend shares are in
// ws_contract_test.cpp, run here against the in-process server and the npm
// ws server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "orvex_testing/ws_test_server.h"
#include "ws_test_support.h"

namespace wstest {

const BackendTraits kBackend = {
    // Beast keeps its request headers in a multiset by name.
    /*repeated_headers_together=*/true,
    /*answers_close_with_its_code=*/true,
    /*tells_0_and_1005_from_no_code=*/true,
    // OpenSSL's words for a chain it could not verify.
    /*certificate_refused=*/"certificate verify failed",
};

}  // namespace wstest

namespace {

using orvex::testing::GetTestCertificates;
using orvex::testing::WsTestServer;
using wstest::Events;
using wstest::Settings;
using wstest::TestClient;
using wstest::TestExecutor;

using wstest::kConnecting;
using wstest::kFailed;
using wstest::kOpen;

WsTestServer::Options TlsServer(const std::string& cert, const std::string& key) {
  WsTestServer::Options o;
  o.tls = true;
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

TEST(WsClient, ConnectFailuresNameTheirCause) {
  std::string refusing;
  {
    WsTestServer gone;
    refusing = gone.Url("/echo");
  }
  struct Case {
    const char* what;
    std::string url;
    int32_t code;
    const char* text;
  } cases[] = {
      {"refused", refusing, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED, "refused"},
      {"unknown host", "ws://no-such-host.invalid/",
       Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED, "resolve"},
  };
  TestExecutor executor;
  for (const auto& k : cases) {
    TestClient c(executor);
    ASSERT_TRUE(c.Start(k.url)) << k.what;
    ASSERT_TRUE(c.events.WaitEnded()) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kFailed})) << k.what;
    EXPECT_EQ(c.events.state_codes.back(), k.code) << k.what;
    ASSERT_EQ(c.events.Texts().size(), 1u) << k.what;
    EXPECT_NE(c.events.texts[0].find(k.text), std::string::npos)
        << k.what << ": " << c.events.texts[0];
  }
}

// WinHTTP hides pongs; here they are counted. Whether the pings come on the
// ping interval or, without one before the idle timeout, at half of it, a
// peer that answers them stays open past several idle timeouts.
TEST(WsClient, PingsKeepALivePeerOpenPastTheIdleTimeout) {
  const struct {
    const char* what;
    int ping_ms;
    int pongs;  // replies that span more than three idle timeouts
  } kCases[] = {
      {"pings every 50 ms", 50, 20},
      {"silence for half the idle timeout sends a ping", 600000, 8},
  };
  for (const auto& k : kCases) {
    WsTestServer server;
    TestExecutor executor;
    TestClient c(executor);
    ASSERT_TRUE(c.Open(server.Url("/echo"), wstest::Timeouts(0, k.ping_ms, 300))) << k.what;
    ASSERT_TRUE(c.events.Wait([&](Events& e) { return e.pongs >= k.pongs || e.states.size() > 2; }))
        << k.what;
    ASSERT_EQ(c.Send("still here"), Cronet_RESULT_SUCCESS) << k.what;
    ASSERT_TRUE(c.events.WaitMessages(1)) << k.what;
    EXPECT_EQ(c.events.States(), (std::vector<int>{kConnecting, kOpen})) << k.what;
  }
}

// The close frames only the in-process server sends: over TLS, whose byte
// stream is layered apart, a byte at a time, and a 1-byte payload (which
// WinHTTP refuses before the client sees it).
TEST(WsClient, PeerCloseFramesOverTlsAndInPiecesAreJudgedBeforeTheyAreAnswered) {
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
      {"1388", 1002, 1002, "invalid code 5000", true},
      {"03", 1002, 1002, "1-byte payload", false},
      {"0fa06f6bc3", 1007, 1007, "reason is not UTF-8", true},
      {"1387", 4999, 4999, "code 4999", true},
      // Read in pieces: the frame is held back until it is whole.
      {"split/1388", 1002, 1002, "invalid code 5000", false},
      {"split/03e8c3", 1007, 1007, "reason is not UTF-8", true},
      {"split/0fa06f6b", 4000, 4000, "code 4000: ok", true},
  };
  for (const auto& k : cases) {
    WsTestServer& server = k.over_tls ? tls : plain;
    TestClient c(executor);
    const std::string payload = k.payload;
    const bool split = payload.rfind("split/", 0) == 0;
    const std::string path =
        split ? "/rawclose-split/" + payload.substr(6) : "/rawclose/" + payload;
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

// By address (the shared cases connect by name), for a certificate of
// another host, and with a bundle that is not there.
TEST(WsClientTls, VerifiesTheServerByAddressAndNamesAMissingBundle) {
  const auto* certs = GetTestCertificates();
  ASSERT_NE(certs, nullptr) << "the openssl command could not make the test CA";
  WsTestServer trusted(TlsServer(certs->server_cert_file, certs->server_key_file));
  WsTestServer untrusted(TlsServer(certs->untrusted_cert_file, certs->untrusted_key_file));
  WsTestServer other_host(TlsServer(certs->other_host_cert_file, certs->other_host_key_file));
  TestExecutor executor;
  {
    TestClient c(executor);
    ASSERT_TRUE(c.Open(trusted.Url("/echo"), wstest::CaBundle(certs->ca_file)))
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

TEST(WsClient, DestroyWhileOpenClosesCleanly) {
  WsTestServer server;
  TestExecutor executor;
  auto c = std::make_unique<TestClient>(executor);
  ASSERT_TRUE(c->Open(server.Url("/echo")));
  c.reset();
  EXPECT_EQ(server.WaitForClientCloses(1, wstest::kEventBound), std::vector<int>{1000});
}

// The executor goes right after its client: the close handshake still ends
// cleanly (with a lent thread, on a thread of the stack's), and the next
// executor's connection works, on the same loop or a fresh one.
TEST(WsClient, DestroyWithTheExecutorRightAfterClosesCleanly) {
  WsTestServer server;
  for (size_t round = 1; round <= 2; ++round) {
    auto executor = std::make_unique<TestExecutor>();
    auto c = std::make_unique<TestClient>(*executor);
    ASSERT_TRUE(c->Open(server.Url("/echo")));
    ASSERT_EQ(c->Send("round"), Cronet_RESULT_SUCCESS);
    ASSERT_TRUE(c->events.WaitMessages(1));
    EXPECT_FALSE(c->events.wrong_thread);
    c.reset();
    executor.reset();
    EXPECT_EQ(server.WaitForClientCloses(round, wstest::kEventBound).size(), round);
  }
  EXPECT_EQ(server.WaitForClientCloses(2, wstest::kEventBound), (std::vector<int>{1000, 1000}));
}

// An executor that never runs out of runnables (each one queues the next)
// still has its connection served: with a lent thread, the network's turn
// between runnables must come however busy the thread is.
TEST(WsClient, EchoArrivesWhileTheExecutorNeverRunsOutOfRunnables) {
  WsTestServer server;
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Open(server.Url("/echo")));
  struct Chain {
    explicit Chain(Cronet_ExecutorPtr e) : executor(e) {}
    Cronet_ExecutorPtr executor;
    std::atomic<bool> stop{false};
    std::atomic<long> runs{0};
    std::promise<void> ended;  // by the one run that finds stop set
    static void Run(Cronet_RunnablePtr self) {
      auto* chain = static_cast<Chain*>(Cronet_Runnable_GetClientContext(self));
      chain->runs.fetch_add(1);
      if (chain->stop.load()) {
        chain->ended.set_value();
      } else {
        chain->Queue();
      }
    }
    void Queue() {
      Cronet_RunnablePtr next = Cronet_Runnable_CreateWith(&Run);
      Cronet_Runnable_SetClientContext(next, this);
      Cronet_Executor_Execute(executor, next);
    }
  } chain(executor.get());
  chain.Queue();
  ASSERT_EQ(c.Send("busy"), Cronet_RESULT_SUCCESS);
  const bool echoed = c.events.WaitMessages(1);
  const long runs_by_then = chain.runs.load();
  chain.stop.store(true);
  // The chain's last runnable must be done before the chain goes.
  ASSERT_EQ(chain.ended.get_future().wait_for(wstest::kEventBound), std::future_status::ready);
  ASSERT_TRUE(echoed);
  EXPECT_GT(runs_by_then, 0);
  EXPECT_FALSE(c.events.wrong_thread);
}

}  // namespace
