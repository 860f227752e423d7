// The OrvexSDK WebSocket exports over the WinHTTP backend where Windows
// differs: a process setting made with _putenv_s and the system's own trust
// store. The cases every backend shares (ws_exports_contract_test.cpp) run
// beside these against the node `ws` peer on the Linux side of Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <memory>

#include "orvex_testing/ws_peer.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::WsPeer;
using wsx::Events;

class OrvexWinWs : public wsx::ClientsTest<> {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    std::string why_not;
    peer_ = orvex::testing::WsPeerSources().at(0).start(&why_not);
    if (!peer_) {
      GTEST_SKIP() << why_not;
    }
  }
  std::unique_ptr<WsPeer> peer_;
};

// A deployment's process-wide keep-alive setting, read when the client is
// made: a peer that stops answering is found by the idle timeout.
TEST_F(OrvexWinWs, SilentPeerIsFoundByTheIdleTimeout) {
  ASSERT_EQ(_putenv_s("MORWIRE_WS_IDLE_TIMEOUT_MS", "800"), 0);
  Connect(peer_->urls().plain + "/vanish");
  _putenv_s("MORWIRE_WS_IDLE_TIMEOUT_MS", "");
  ASSERT_TRUE(Events().WaitOpens(1)) << Events().AllErrors();
  ASSERT_TRUE(Events().WaitCloses(1));
  ASSERT_EQ(Events().errors.size(), 1u);
  EXPECT_NE(Events().errors[0].find("sent nothing for 800 ms"), std::string::npos)
      << Events().errors[0];
}

// The exports verify against the system store only, which a test cannot
// extend under Wine (its root store comes from the host), so the test CA's
// acceptance is shown through Morwire's CA bundle (morwire_ws_win_test); here
// both of the peer's certificates are strangers.
TEST_F(OrvexWinWs, WssRefusesCertificatesTheSystemDoesNotTrust) {
  for (const std::string& listener : {peer_->urls().trusted, peer_->urls().untrusted}) {
    Events().Reset();
    Connect(listener + "/echo");
    ASSERT_TRUE(Events().WaitErrors(1)) << listener;
    EXPECT_NE(Events().errors[0].find("TLS handshake with wss://localhost:"), std::string::npos)
        << Events().errors[0];
    EXPECT_EQ(Events().opens, 0);
  }
}

}  // namespace

namespace wsx {

// The library's files go to a fresh directory under the temporary folder.
int RunAllTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("orvex-ws-win-" + std::to_string(GetCurrentProcessId()));
  std::error_code ignored;
  std::filesystem::create_directories(dir, ignored);
  // Before any other export: the long-lived objects read it once.
  SetConfigDir((dir / "Orvex").string().c_str());
  const int result = RUN_ALL_TESTS();
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace wsx

int main(int argc, char** argv) {
  return wsx::RunAllTests(argc, argv);
}
