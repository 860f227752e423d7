// The WebSocket exports as a game uses them, the same on every backend:
// against each peer of this OS (orvex_testing/ws_peer.h). Compiled into the
// Linux suite and the Windows one; each brings its main().
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "orvex_testing/ws_peer.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::WsPeer;
using orvex::testing::WsPeerSource;
using wsx::Events;
using wsx::Recorder;

class OrvexWsContract : public wsx::ClientsTest<::testing::TestWithParam<WsPeerSource>> {
 protected:
  void SetUp() override {
    ClientsTest::SetUp();
    std::string why_not;
    peer_ = GetParam().start(&why_not);
    if (!peer_) {
      GTEST_SKIP() << why_not;
    }
  }
  std::string Plain(const std::string& path) const { return peer_->urls().plain + path; }
  WsPeer& peer() { return *peer_; }
  // The codes of the close frames of `count` clients, when the peer can tell.
  void ExpectClientCloses(const std::vector<int>& codes) {
    const auto seen = peer_->WaitClientCloses(codes.size(), wsx::kEventBound);
    if (seen) {
      EXPECT_EQ(*seen, codes);
    }
  }

  std::unique_ptr<WsPeer> peer_;
};

TEST_P(OrvexWsContract, EchoesNulBytesLargeAndManyMessagesThenCloses) {
  void* handle = Connect(Plain("/echo"));
  auto& events = Events();
  ASSERT_TRUE(events.WaitOpens(1)) << events.AllErrors();
  const std::string five("ab\0cd", 5);
  const std::string nuls("\0\0x\0", 4);
  std::string big(16u << 20, '\0');
  for (size_t i = 0; i < big.size(); ++i)
    big[i] = static_cast<char>('a' + (i * 31 + (i >> 12)) % 26);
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
  ExpectClientCloses({1000});
}

TEST_P(OrvexWsContract, SendsHeadersInArrayOrder) {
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

TEST_P(OrvexWsContract, RefusedConnectionReachesOnErrorAndNeverOnOpen) {
  Connect(peer().urls().refusing);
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

TEST_P(OrvexWsContract, InvalidInputIsRefusedWithoutCrashing) {
  // Null handles, and a null text with a length, do nothing.
  OrvexWS_SendMessage(nullptr, "x", 1);
  OrvexWS_Close(nullptr);
  OrvexWS_Destroy(nullptr);
  void* handle = Connect(Plain("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1)) << Events().AllErrors();
  OrvexWS_SendMessage(handle, nullptr, 3);
  wsx::Send(handle, "after");
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().messages[0], "after");
}

// Destroyed from inside its error callback, or before the error was due: no
// callback touches the freed record, and a destroyed client stays silent.
TEST_P(OrvexWsContract, RefusedClientDestroyedEarlyOrFromItsErrorCallback) {
  auto refused = [] {
    return OrvexCreateWSClient("http://127.0.0.1/", nullptr, 0, &wsx::OnOpen, &wsx::OnClose,
                               &wsx::OnMessage, &wsx::OnError);
  };
  // The first error holds the callback thread while a second refused client
  // is made and destroyed behind it, then destroys its own client. The
  // hook's state is shared with it: the third error's hook may still be
  // running when the test has returned.
  struct Shared {
    std::promise<void> second_gone;
    std::shared_future<void> second_gone_future = second_gone.get_future().share();
    std::atomic<void*> first{nullptr};
    std::atomic<int> errors_seen{0};
  };
  auto shared = std::make_shared<Shared>();
  {
    std::lock_guard<std::mutex> lock(Events().mutex);
    Events().after_error = [shared] {
      if (shared->errors_seen++ != 0) return;
      // The callback may run before the handle has reached the caller.
      void* mine = nullptr;
      while ((mine = shared->first.exchange(nullptr)) == nullptr) std::this_thread::yield();
      shared->second_gone_future.wait();
      OrvexWS_Destroy(mine);
    };
  }
  shared->first = refused();
  void* second = refused();
  OrvexWS_Destroy(second);
  shared->second_gone.set_value();
  void* third = refused();
  handles_.push_back(third);
  ASSERT_TRUE(Events().WaitErrors(2));
  // The third's error came after the place of the second's: had the second
  // spoken, it would be here too.
  EXPECT_EQ(Events().errors.size(), 2u) << Events().AllErrors();
  EXPECT_EQ(shared->first.load(), nullptr);
}

// Games destroy a client from its own callbacks; under ASan this also shows
// that nothing touches the freed record.
TEST_P(OrvexWsContract, DestroyFromInsideItsOwnCallbacks) {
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
    ASSERT_EQ(destroyed.get_future().wait_for(wsx::kEventBound), std::future_status::ready)
        << k.path;
  }
  Events().Reset();
  // Each client answered or sent a close frame, also the ones destroyed
  // while open.
  ExpectClientCloses({1000, 1000, 1000});
}

INSTANTIATE_TEST_SUITE_P(Peers, OrvexWsContract,
                         ::testing::ValuesIn(orvex::testing::WsPeerSources()),
                         [](const ::testing::TestParamInfo<WsPeerSource>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
