// Spinning before sleeping, for threads that hand work to one another.
// Waking a sleeping thread costs tens of microseconds on a virtual machine,
// as much as a whole loopback round trip, so a thread that runs out of work
// may do better to keep looking for a while. Only when work tends to come
// back soon, though: a thread that spins after every bit of work burns a core
// for nothing while work comes seldom.
#ifndef ORVEX_COMMON_SPIN_H_
#define ORVEX_COMMON_SPIN_H_

#include <algorithm>
#include <chrono>

namespace orvex_common {

// Tells the processor that the thread is spinning on a value another thread
// will change, so the wait costs its sibling core less.
inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// How long a thread that ran out of work keeps looking for more before it
// sleeps: `base` always, and up to `limit` while the recent idle gaps (from
// running out of work to the next work) were short enough for a spin of
// twice their typical length to catch the next one. The typical length
// follows a longer gap at once and a shorter one slowly (a sixteenth of the
// difference per gap), so work that comes in bursts is waited for as long as
// the pauses between its bursts. One thread only.
class SpinWindow {
 public:
  using Clock = std::chrono::steady_clock;

  SpinWindow(std::chrono::microseconds base, std::chrono::microseconds limit)
      : base_(base), limit_(std::max(base, limit)), typical_(limit_) {}

  // The thread found no work at `now` and starts to look.
  void Idle(Clock::time_point now) {
    if (idle_since_ == Clock::time_point()) idle_since_ = now;
  }

  // Work came at `now`, found by the spin or after a sleep. Gaps count at
  // most twice the limit, so one long pause puts the spin out of reach at
  // once, and a run of short gaps brings it back.
  void Work(Clock::time_point now) {
    if (idle_since_ == Clock::time_point()) return;  // busy all along
    const Clock::duration gap = std::min<Clock::duration>(now - idle_since_, 2 * limit_);
    typical_ = gap > typical_ ? gap : typical_ - (typical_ - gap) / 16;
    idle_since_ = Clock::time_point();
  }

  // How long to look before sleeping, from the start of this idle time.
  Clock::duration Length() const {
    if (typical_ >= limit_) return base_;
    return std::clamp<Clock::duration>(2 * typical_, base_, limit_);
  }

  // When the look that started at Idle() ends.
  Clock::time_point Deadline() const { return idle_since_ + Length(); }

 private:
  Clock::duration base_;
  Clock::duration limit_;
  Clock::duration typical_;  // of the recent idle gaps
  Clock::time_point idle_since_{};
};

}  // namespace orvex_common

#endif  // ORVEX_COMMON_SPIN_H_
