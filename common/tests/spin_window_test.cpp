// The spin window as the threads that use it see it: idle gaps in, the
// length of the next look out. Time is given, never read.
#include "orvex_common/spin.h"

#include <gtest/gtest.h>

namespace {

using orvex_common::SpinWindow;
using std::chrono::microseconds;

class SpinWindowTest : public ::testing::Test {
 protected:
  // One idle time of `gap` that ends with work.
  void Gap(SpinWindow& window, microseconds gap) {
    window.Idle(now_);
    now_ += gap;
    window.Work(now_);
    now_ += microseconds(5);  // the work itself
  }

  SpinWindow::Clock::time_point now_ = SpinWindow::Clock::now();
};

TEST_F(SpinWindowTest, LooksOnlyTheBaseUntilWorkComesBackSoon) {
  SpinWindow window(microseconds(50), microseconds(300));
  EXPECT_EQ(window.Length(), microseconds(50));
  // Gaps of 60 us: the typical gap comes down from the limit step by step,
  // and the look settles at twice the gap.
  for (int i = 0; i < 100; ++i) Gap(window, microseconds(60));
  EXPECT_GE(window.Length(), microseconds(120));
  EXPECT_LE(window.Length(), microseconds(122));
  window.Idle(now_);
  EXPECT_EQ(window.Deadline(), now_ + window.Length());
}

TEST_F(SpinWindowTest, OneLongPauseEndsTheLongLookAtOnce) {
  SpinWindow window(microseconds(50), microseconds(300));
  for (int i = 0; i < 100; ++i) Gap(window, microseconds(60));
  Gap(window, microseconds(16000));  // a frame without traffic
  EXPECT_EQ(window.Length(), microseconds(50));
  // A run of short gaps brings it back.
  for (int i = 0; i < 20; ++i) Gap(window, microseconds(60));
  EXPECT_GT(window.Length(), microseconds(50));
  EXPECT_LE(window.Length(), microseconds(300));
}

TEST_F(SpinWindowTest, BurstsAreWaitedForAsLongAsTheirLongestPause) {
  SpinWindow window(microseconds(0), microseconds(300));
  for (int burst = 0; burst < 10; ++burst) {
    for (int i = 0; i < 4; ++i) Gap(window, microseconds(2));
    Gap(window, microseconds(80));
  }
  // Right after the short gaps of a burst the look still covers its pause.
  for (int i = 0; i < 4; ++i) Gap(window, microseconds(2));
  EXPECT_GE(window.Length(), microseconds(80));
}

TEST_F(SpinWindowTest, TheLimitBoundsTheLookAndZeroTurnsItOff) {
  SpinWindow capped(microseconds(10), microseconds(100));
  for (int i = 0; i < 100; ++i) Gap(capped, microseconds(90));
  EXPECT_EQ(capped.Length(), microseconds(100));

  SpinWindow off(microseconds(0), microseconds(0));
  for (int i = 0; i < 20; ++i) Gap(off, microseconds(1));
  EXPECT_EQ(off.Length(), microseconds(0));
}

TEST_F(SpinWindowTest, WorkWithoutAnIdleTimeChangesNothing) {
  SpinWindow window(microseconds(50), microseconds(300));
  for (int i = 0; i < 100; ++i) Gap(window, microseconds(60));
  const auto before = window.Length();
  // A thread that stays busy reports work that it never waited for.
  for (int i = 0; i < 20; ++i) window.Work(now_ += microseconds(1000));
  EXPECT_EQ(window.Length(), before);
}

}  // namespace
