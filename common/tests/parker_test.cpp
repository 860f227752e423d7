// The wait every work thread uses: no wake-up lost however the producer's
// store and the consumer's sleep interleave, and a parked thread burns no CPU,
// with and without a spin window.
#include "orvex_common/parker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "orvex_testing/cpu_time.h"

namespace {

using orvex_common::Parker;
using std::chrono::microseconds;

// Long enough that only a lost wake-up reaches it.
constexpr auto kLostWakeUp = std::chrono::seconds(20);

TEST(SpinSettingTest, IsACountOfMicrosecondsOrNothing) {
  struct Case {
    const char* text;
    std::optional<microseconds> limit;
    bool malformed;
  };
  const Case cases[] = {
      {nullptr, std::nullopt, false},
      {"", std::nullopt, false},
      {"0", microseconds(0), false},
      {"50", microseconds(50), false},
      {"10000", microseconds(10000), false},
      {"10001", microseconds(10000), false},
      {"99999999999999999999999", microseconds(10000), false},
      {"-1", std::nullopt, true},
      {"50us", std::nullopt, true},
      {" 50", std::nullopt, true},
      {"abc", std::nullopt, true},
  };
  for (const Case& c : cases) {
    bool malformed = false;
    EXPECT_EQ(orvex_common::ParseSpinSetting(c.text, &malformed), c.limit)
        << (c.text ? c.text : "(null)");
    EXPECT_EQ(malformed, c.malformed) << (c.text ? c.text : "(null)");
  }
}

// Every test runs without a spin and with one, since the spin changes when
// the waiter reaches its last check.
class ParkerTest : public ::testing::TestWithParam<int> {
 protected:
  microseconds Spin() const { return microseconds(GetParam()); }
};

TEST_P(ParkerTest, PingPongLosesNoWakeUp) {
  // Each side waits for its turn and hands the turn over: every hand-over
  // races the other side's way to sleep. Side 0 waits with a deadline, side
  // 1 without; should side 0 give up, it wakes side 1 for good.
  constexpr int kRounds = 10000;
  Parker parkers[2]{Parker(Spin()), Parker(Spin())};
  std::atomic<int> turn{0};  // hand-overs so far; even: side 0's turn
  std::atomic<bool> gave_up{false};
  std::thread other([&] {
    for (int round = 1; round < 2 * kRounds && !gave_up.load(); round += 2) {
      parkers[1].Wait(
          [&] { return turn.load(std::memory_order_acquire) == round || gave_up.load(); });
      turn.store(round + 1, std::memory_order_release);
      parkers[0].Notify();
    }
  });
  for (int round = 0; round < 2 * kRounds; round += 2) {
    const bool mine = parkers[0].WaitUntil(std::chrono::steady_clock::now() + kLostWakeUp, [&] {
      return turn.load(std::memory_order_acquire) == round;
    });
    if (!mine) {
      ADD_FAILURE() << "a wake-up was lost at hand-over " << round;
      gave_up.store(true);
      parkers[1].Notify();
      break;
    }
    turn.store(round + 1, std::memory_order_release);
    parkers[1].Notify();
  }
  other.join();
  EXPECT_EQ(turn.load(), 2 * kRounds);
}

TEST_P(ParkerTest, ManyProducersLoseNoWakeUp) {
  constexpr int kProducers = 4;
  constexpr int kEach = 5000;
  Parker parker(Spin());
  std::atomic<int> produced{0};
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        produced.fetch_add(1, std::memory_order_release);
        parker.Notify();
      }
    });
  }
  // The consumer takes whatever came, then waits for more.
  int seen = 0;
  bool stuck = false;
  while (seen < kProducers * kEach && !stuck) {
    stuck = !parker.WaitUntil(std::chrono::steady_clock::now() + kLostWakeUp,
                              [&] { return produced.load(std::memory_order_acquire) > seen; });
    seen = produced.load(std::memory_order_acquire);
  }
  for (std::thread& producer : producers) producer.join();
  EXPECT_FALSE(stuck) << "stuck at " << seen;
  EXPECT_EQ(seen, kProducers * kEach);
}

TEST_P(ParkerTest, ParkedThreadUsesNoCpu) {
  // First a run of quick hand-overs, which opens the spin window as far as
  // it goes; then a second with nothing to do: the window is spent and the
  // thread sleeps. The bound is loose: it tells sleeping from spinning, not
  // fast from slow.
  constexpr int kWarmUp = 200;
  Parker parker(Spin());
  Parker acks;
  std::atomic<int> sent{0};
  std::atomic<int> taken{0};
  microseconds used{};
  bool woke = true;
  std::thread waiter([&] {
    for (int i = 1; i <= kWarmUp; ++i) {
      parker.Wait([&] { return sent.load(std::memory_order_acquire) >= i; });
      taken.store(i, std::memory_order_release);
      acks.Notify();
    }
    const microseconds before = orvex_testing::ThreadCpuTime();
    woke = parker.WaitUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                            [&] { return sent.load(std::memory_order_acquire) > kWarmUp; });
    used = orvex_testing::ThreadCpuTime() - before;
  });
  for (int i = 1; i <= kWarmUp; ++i) {
    sent.store(i, std::memory_order_release);
    parker.Notify();
    acks.Wait([&] { return taken.load(std::memory_order_acquire) >= i; });
  }
  waiter.join();
  EXPECT_FALSE(woke);
  EXPECT_LT(used, std::chrono::milliseconds(50));
}

INSTANTIATE_TEST_SUITE_P(SpinWindows, ParkerTest, ::testing::Values(0, 200, 10000),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "Spin" + std::to_string(info.param) + "us";
                         });

}  // namespace
