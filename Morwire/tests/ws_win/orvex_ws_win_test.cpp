// The OrvexSDK WebSocket exports as a game on Windows uses them, over the
// WinHTTP backend, against the node `ws` peer on the Linux side of Wine.
// ws_win_peer.h brings winsock2.h, which must come before windows.h.
#include "ws_win_peer.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <future>

#include "ws_exports_support.h"

namespace {

using wsx::Events;
using wsx::Recorder;

class OrvexWinWs : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = wswin::MissingPeer();
    if (!missing.empty()) GTEST_SKIP() << missing;
    Events().Reset();
  }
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
  static std::string Plain(const std::string& path) { return wswin::Env(wswin::kPlain) + path; }
  std::vector<void*> handles_;  // destroyed after each test
};

TEST_F(OrvexWinWs, EchoesNulBytesLargeAndManyMessagesThenCloses) {
  void* handle = Connect(Plain("/echo"));
  auto& events = Events();
  ASSERT_TRUE(events.WaitOpens(1)) << events.AllErrors();
  const std::string five("ab\0cd", 5);
  std::string big(1u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + (i * 31 + (i >> 12)) % 26);
  wsx::Send(handle, five);
  wsx::Send(handle, big);
  for (int i = 0; i < 1000; ++i) wsx::Send(handle, "m" + std::to_string(i));
  ASSERT_TRUE(events.WaitMessages(1002)) << events.messages.size() << " " << events.AllErrors();
  EXPECT_EQ(events.messages[0], five);
  EXPECT_EQ(events.messages[0].size(), 5u);
  EXPECT_TRUE(events.messages[1] == big) << "1 MiB message changed on the way";
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(events.messages[2 + i], "m" + std::to_string(i));

  OrvexWS_Close(handle);
  ASSERT_TRUE(events.WaitCloses(1));
  EXPECT_EQ(events.opens, 1);
  EXPECT_TRUE(events.errors.empty()) << events.AllErrors();
}

TEST_F(OrvexWinWs, SendsHeadersInArrayOrder) {
  Connect(Plain("/headers"), {wsx::MakeHeader("X-B", "2"), wsx::MakeHeader("X-A", "1"),
                              wsx::MakeHeader("Cookie", "k=v; w=x")});
  ASSERT_TRUE(Events().WaitMessages(1)) << Events().AllErrors();
  const std::string seen = Events().messages[0];
  const size_t b = seen.find("X-B: 2\n"), a = seen.find("X-A: 1\n"),
               cookie = seen.find("Cookie: k=v; w=x\n");
  ASSERT_TRUE(b != std::string::npos && a != std::string::npos && cookie != std::string::npos)
      << seen;
  EXPECT_LT(b, a);
  EXPECT_LT(a, cookie);
}

TEST_F(OrvexWinWs, RefusedConnectionReachesOnErrorAndNeverOnOpen) {
  Connect(wswin::RefusingUrl());
  ASSERT_TRUE(Events().WaitErrors(1));
  EXPECT_NE(Events().errors[0].find("cannot connect to ws://127.0.0.1:"), std::string::npos)
      << Events().errors[0];
  // Nothing else is queued behind the error: a second client's message,
  // which comes later on the same thread, finds the counts unchanged.
  void* marker = Connect(Plain("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1));
  wsx::Send(marker, "marker");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().opens, 1);  // the marker's own
  EXPECT_EQ(Events().closes, 0);
  EXPECT_EQ(Events().errors.size(), 1u);
}

// A deployment's process-wide keep-alive setting, read when the client is
// made: a peer that stops answering is found by the idle timeout.
TEST_F(OrvexWinWs, SilentPeerIsFoundByTheIdleTimeout) {
  ASSERT_EQ(_putenv_s("MORWIRE_WS_IDLE_TIMEOUT_MS", "800"), 0);
  Connect(Plain("/vanish"));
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
  for (const char* listener : {wswin::kTrusted, wswin::kUntrusted}) {
    Events().Reset();
    Connect(wswin::Env(listener) + "/echo");
    ASSERT_TRUE(Events().WaitErrors(1)) << listener;
    EXPECT_NE(Events().errors[0].find("TLS handshake with wss://localhost:"), std::string::npos)
        << Events().errors[0];
    EXPECT_EQ(Events().opens, 0);
  }
}

// Games destroy a client from its own callbacks.
TEST_F(OrvexWinWs, DestroyFromInsideItsOwnCallbacks) {
  struct Case {
    const char* path;
    std::function<void()> Recorder::*hook;
  } cases[] = {{"/close/1000", &Recorder::after_close},
               {"/headers", &Recorder::after_message},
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
    handle = wsx::Connect(Plain(k.path));
    ASSERT_EQ(destroyed.get_future().wait_for(wsx::kEventBound), std::future_status::ready) << k.path;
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

int main(int argc, char** argv) { return wsx::RunAllTests(argc, argv); }
