// The keep-alive rules of an open connection: a ping on every ping
// interval, a ping after silence for half the idle timeout, and the end of
// the connection after silence for all of it. Two timers carry them out,
// the ping timer and the idle timer; this decides, at each of their
// wake-ups, what is due and whether the idle timer must wake on its own
// again. It need not when the ping timer wakes about then anyway: with
// the default idle timeout of twice the ping interval, both would
// otherwise wake within a round trip of each other, for one ping.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_KEEP_ALIVE_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_KEEP_ALIVE_BEAST_H_

#include <algorithm>
#include <chrono>

namespace morwire::ws::beast_session {

class KeepAlive {
 public:
  using Clock = std::chrono::steady_clock;

  struct Step {
    bool dead = false;  // silence lasted the idle timeout: nothing else applies
    bool ping = false;  // a ping goes out now
    // When the idle timer must wake next; the end of time when the ping
    // timer's next wake-up comes first, or close enough before the check to
    // stand in.
    Clock::time_point check_at = Clock::time_point::max();
  };

  // `idle_timeout` 0: silence never ends the connection.
  KeepAlive(std::chrono::milliseconds ping_interval, std::chrono::milliseconds idle_timeout)
      : idle_(idle_timeout),
        // A check this much before the next ping's wake-up waits for it:
        // late by no more than a sixteenth of either period.
        slack_((idle_timeout.count() > 0 ? std::min(ping_interval, idle_timeout) : ping_interval) /
               16) {}

  // At a wake-up of either timer (`ping_due` for the ping timer's, whose
  // next wake-up, `next_ping`, is already set), `heard` being when the peer
  // was last heard, or when the connection opened.
  Step At(Clock::time_point now, Clock::time_point heard, bool ping_due,
          Clock::time_point next_ping) {
    Step step;
    const bool watching = idle_.count() > 0;
    const auto silence = now - heard;
    if (watching && silence >= idle_) {
      step.dead = true;
      return step;
    }
    // Any ping that went out after the last arrival is the one that half
    // the idle timeout asks for.
    step.ping = ping_due || (watching && silence >= idle_ / 2 && pinged_after_ != heard);
    if (step.ping) pinged_after_ = heard;
    if (watching) {
      const auto at = heard + (pinged_after_ == heard ? idle_ : idle_ / 2);
      if (at < next_ping - slack_) step.check_at = at;
    }
    return step;
  }

 private:
  const std::chrono::milliseconds idle_;
  const Clock::duration slack_;
  // The arrival the last ping went out after; the start of time for none.
  Clock::time_point pinged_after_ = Clock::time_point::min();
};

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_KEEP_ALIVE_BEAST_H_
