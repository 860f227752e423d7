// The Cronet_WSClient family over the WinHTTP backend: the cases every
// backend shares (ws_contract_test.cpp) run against the node `ws` peer on the
// Linux side of Wine; here what only WinHTTP does.
#include <gtest/gtest.h>
#include <windows.h>

#include <memory>

#include "orvex_testing/ws_peer.h"
#include "ws_test_support.h"

namespace wstest {

const BackendTraits kBackend = {
    // WinHTTP sends the added headers in the order given.
    /*repeated_headers_together=*/false,
    // WinHTTP answers a sound close frame with 1000, whatever its code.
    /*answers_close_with_its_code=*/false,
    // WinHTTP shows a close frame without a code as 1005, and one with code
    // 0 as one without.
    /*tells_0_and_1005_from_no_code=*/false,
    // Wine's TLS errors have no fixed words.
    /*certificate_refused=*/nullptr,
};

}  // namespace wstest

namespace {

using wstest::TestClient;
using wstest::TestExecutor;

// WinHTTP refuses a close frame with a 1-byte payload itself, without saying
// why; the client still fails the connection with 1002.
TEST(WinWs, CloseFrameWinHttpRefusesEndsWith1002) {
  std::string why_not;
  const auto peer = orvex::testing::WsPeerSources().at(0).start(&why_not);
  if (!peer) {
    GTEST_SKIP() << why_not;
  }
  const std::string plain = peer->urls().plain;
  const std::string id = std::to_string(GetCurrentProcessId()) + "-one-byte";
  TestExecutor executor;
  TestClient c(executor);
  ASSERT_TRUE(c.Start(plain + "/rawclose/" + id + "/03"));
  ASSERT_TRUE(c.events.WaitEnded());
  wstest::ExpectPeerClosed(c.events, 1002, "breaks the protocol", "03");
  TestClient asked(executor);
  ASSERT_TRUE(asked.Open(plain + "/rawclose-answer/" + id)) << asked.events.AllTexts();
  ASSERT_TRUE(asked.events.WaitMessages(1));
  EXPECT_EQ(asked.events.messages[0], "1002");
}

}  // namespace
