// The keep-alive schedule against a simulated peer and the two timers that
// carry it out: how often each timer wakes, how many pings go out, and when
// a silent peer is given up.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "backends/beast/ws_keep_alive_beast.h"

namespace {

using morwire::ws::beast_session::KeepAlive;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using Clock = KeepAlive::Clock;

constexpr microseconds kNever = microseconds::max();
constexpr Clock::duration kAlive = Clock::duration::max();

struct Peer {
  milliseconds ping_interval;
  milliseconds idle_timeout;
  microseconds pong_after;  // kNever: a peer that never answers
  microseconds timer_late;  // how late each timer's handler runs
};

struct Outcome {
  int pings = 0;
  int idle_wakes = 0;                   // wake-ups of the idle timer
  Clock::duration dead_after = kAlive;  // silence when given up
};

// Runs the session's two timers, as ws_session_beast.cpp does, for `span`.
Outcome Simulate(const Peer& peer, Clock::duration span) {
  KeepAlive keep_alive(peer.ping_interval, peer.idle_timeout);
  const Clock::time_point opened = Clock::now();
  Clock::time_point heard = opened;
  Clock::time_point next_ping = opened + peer.ping_interval;
  Clock::time_point pong_at = Clock::time_point::max();  // none pending
  Outcome out;
  const auto apply = [&](Clock::time_point now, const KeepAlive::Step& step) {
    if (step.dead) {
      out.dead_after = now - heard;
      return false;
    }
    if (step.ping) {
      ++out.pings;
      if (peer.pong_after != kNever) pong_at = now + peer.pong_after;
    }
    return true;
  };
  Clock::time_point check_at = keep_alive.At(opened, heard, false, next_ping).check_at;
  for (;;) {
    const Clock::time_point ping_wake = next_ping + peer.timer_late;
    const Clock::time_point idle_wake =
        check_at == Clock::time_point::max() ? check_at : check_at + peer.timer_late;
    const Clock::time_point now = std::min({ping_wake, idle_wake, pong_at});
    if (now - opened > span) return out;
    if (now == pong_at) {
      heard = pong_at;
      pong_at = Clock::time_point::max();
      continue;
    }
    const bool ping_due = now == ping_wake;
    if (ping_due) {
      next_ping = now + peer.ping_interval;
    } else {
      ++out.idle_wakes;
    }
    const KeepAlive::Step step = keep_alive.At(now, heard, ping_due, next_ping);
    if (!apply(now, step)) return out;
    check_at = step.check_at;
  }
}

TEST(KeepAlive, APeerThatAnswersIsPingedOnTheIntervalAndTheIdleTimerStaysAsleep) {
  const struct {
    const char* what;
    Peer peer;
    int pings;  // over ten minutes
  } kCases[] = {
      // The defaults: half the idle timeout is the ping interval, so both
      // timers would come due within a round trip of each other.
      {"pong before the timer's lateness",
       {milliseconds(15000), milliseconds(30000), microseconds(100), microseconds(300)},
       40},
      {"pong after it",
       {milliseconds(15000), milliseconds(30000), microseconds(2000), microseconds(50)},
       40},
      {"on time",
       {milliseconds(15000), milliseconds(30000), microseconds(1000), microseconds(0)},
       40},
      {"no idle timeout",
       {milliseconds(15000), milliseconds(0), microseconds(1000), microseconds(300)},
       40},
  };
  for (const auto& k : kCases) {
    const Outcome out = Simulate(k.peer, std::chrono::minutes(10));
    EXPECT_EQ(out.dead_after, kAlive) << k.what;
    EXPECT_EQ(out.idle_wakes, 0) << k.what;
    EXPECT_NEAR(out.pings, k.pings, 1) << k.what;
  }
}

TEST(KeepAlive, WithoutAPingBeforeIt_SilenceForHalfTheIdleTimeoutSendsOne) {
  // A 10-minute ping interval: the idle timer sends the pings, one per half
  // idle timeout, each answered, so the connection stays. Arrivals do not
  // move the timer, so it may wake once more per ping and find it early.
  const Outcome out =
      Simulate({milliseconds(600000), milliseconds(300), microseconds(1000), microseconds(100)},
               std::chrono::seconds(3));
  EXPECT_EQ(out.dead_after, kAlive);
  EXPECT_NEAR(out.pings, 20, 1);
  EXPECT_LE(out.idle_wakes, 2 * out.pings);
}

TEST(KeepAlive, ASilentPeerIsGivenUpAfterTheIdleTimeoutAndHardlyLater) {
  const struct {
    const char* what;
    Peer peer;
    Clock::duration latest;  // the idle timeout, a sixteenth and the lateness
  } kCases[] = {
      {"pinged on the interval",
       {milliseconds(100), milliseconds(500), kNever, microseconds(200)},
       milliseconds(500) + microseconds(6250) + microseconds(200)},
      {"at the defaults",
       {milliseconds(15000), milliseconds(30000), kNever, microseconds(200)},
       milliseconds(30000) + milliseconds(938) + microseconds(200)},
      {"pinged by the idle timer",
       {milliseconds(600000), milliseconds(300), kNever, microseconds(200)},
       milliseconds(300) + microseconds(200)},
  };
  for (const auto& k : kCases) {
    const Outcome out = Simulate(k.peer, std::chrono::minutes(2));
    ASSERT_NE(out.dead_after, kAlive) << k.what;
    EXPECT_GE(out.dead_after, k.peer.idle_timeout) << k.what;
    EXPECT_LE(out.dead_after, k.latest) << k.what;
    EXPECT_GE(out.pings, 1) << k.what;
  }
}

}  // namespace
