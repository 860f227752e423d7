// How a thread that runs out of work waits for more: it looks once, spins
// for at most one short window (none by default), then sleeps until a
// producer wakes it. A producer wakes only a thread that sleeps: while none
// does, Notify is a fence and a load, with no lock and no system call.
//
//   consumer:  parker.Wait([&] { return pending.load(std::memory_order_acquire); });
//   producer:  pending.store(true, std::memory_order_release);
//              parker.Notify();
//
// The spin window is the process's one setting, ORVEX_SPIN_US (see
// ProcessSpinLimit). Each library compiles its own copy of this header and
// reads the same variable.
#ifndef ORVEX_COMMON_PARKER_H_
#define ORVEX_COMMON_PARKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>

#include "orvex_common/spin.h"

namespace orvex_common {

inline constexpr std::chrono::microseconds kMaxSpin{10000};

// A spin setting's text: a decimal count of microseconds, larger counts taken
// as kMaxSpin. Nothing for null or empty text; nothing, with `*malformed`
// set, for anything else that is not such a count.
inline std::optional<std::chrono::microseconds> ParseSpinSetting(const char* text,
                                                                 bool* malformed) {
  *malformed = false;
  if (text == nullptr || *text == '\0') return std::nullopt;
  long long us = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') {
      *malformed = true;
      return std::nullopt;
    }
    if (us <= kMaxSpin.count()) us = us * 10 + (*c - '0');
  }
  return std::chrono::microseconds(us > kMaxSpin.count() ? kMaxSpin.count() : us);
}

// The spin window from the environment: ORVEX_SPIN_US, else the older
// MORWIRE_SPIN_US and MORWIRE_WS_SPIN_US (in that order), else 0. A value
// that is not a count is named on standard error and passed over.
inline std::chrono::microseconds SpinLimitFromEnvironment() {
  for (const char* name : {"ORVEX_SPIN_US", "MORWIRE_SPIN_US", "MORWIRE_WS_SPIN_US"}) {
    const char* text = std::getenv(name);
    bool malformed = false;
    if (const auto limit = ParseSpinSetting(text, &malformed)) return *limit;
    if (malformed) {
      std::fprintf(stderr, "%s=\"%.40s\" is not a count of microseconds; ignored\n", name, text);
    }
  }
  return std::chrono::microseconds(0);
}

// The process's spin window, read from the environment on the first call.
// Spinning after a wake-up is worth it only when the work it catches would
// otherwise cost more CPU in sleeping and waking than the spin burns; on the
// machines measured it never did, hence 0 unless a deployment asks.
inline std::chrono::microseconds ProcessSpinLimit() {
  static const std::chrono::microseconds limit = SpinLimitFromEnvironment();
  return limit;
}

// The spin half of a wait, for a thread whose sleep belongs to something
// else (an event loop's blocking poll). Looks for at most `limit`, and only
// while recent gaps were short enough for a spin to catch the next one (the
// SpinWindow policy). One thread at a time.
class SpinPhase {
 public:
  using Clock = SpinWindow::Clock;

  SpinPhase() : SpinPhase(ProcessSpinLimit()) {}
  explicit SpinPhase(std::chrono::microseconds limit)
      : enabled_(limit.count() > 0), window_(std::chrono::microseconds(0), limit) {}

  bool enabled() const { return enabled_; }

  // Polls `ready` until it holds (true) or the window ends (false). Without
  // a window, returns false at once and reads no clock.
  template <class Ready>
  bool Spin(Ready&& ready) {
    if (!enabled_) return false;
    Clock::time_point now = Clock::now();
    window_.Idle(now);
    const Clock::time_point deadline = window_.Deadline();
    while (now < deadline) {
      // The clock costs more than a poll: read it once per round.
      for (int i = 0; i < 64; ++i) {
        if (ready()) {
          window_.Work(Clock::now());
          return true;
        }
        CpuRelax();
      }
      now = Clock::now();
    }
    return false;
  }

  // Work came after the thread slept: the gap counts towards the next window.
  void Woke() {
    if (enabled_) window_.Work(Clock::now());
  }

 private:
  bool enabled_;
  SpinWindow window_;
};

// The whole wait: look, spin, park. Consumer: one thread at a time calls
// Wait (a SpinPhase is one thread's); producers: any thread calls Notify.
// `ready` must read only atomics (or other state safe to read from any
// thread): it runs without the caller's locks, during the spin and under the
// parker's own mutex.
class Parker {
 public:
  Parker() = default;
  explicit Parker(std::chrono::microseconds spin_limit) : spin_(spin_limit) {}
  Parker(const Parker&) = delete;
  Parker& operator=(const Parker&) = delete;

  // Returns once `ready()` holds.
  template <class Ready>
  void Wait(Ready&& ready) {
    if (ready() || spin_.Spin(ready)) return;
    std::unique_lock<std::mutex> lock(mutex_);
    Announce();
    while (!ready()) wake_.wait(lock);
    parked_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    spin_.Woke();
  }

  // As Wait, but gives up at `deadline`; returns whether `ready()` holds.
  template <class Ready, class WaitClock, class Duration>
  bool WaitUntil(std::chrono::time_point<WaitClock, Duration> deadline, Ready&& ready) {
    if (ready() || spin_.Spin(ready)) return true;
    std::unique_lock<std::mutex> lock(mutex_);
    Announce();
    bool done = ready();
    while (!done && wake_.wait_until(lock, deadline) != std::cv_status::timeout) done = ready();
    done = done || ready();
    parked_.fetch_sub(1, std::memory_order_relaxed);
    lock.unlock();
    if (done) spin_.Woke();
    return done;
  }

  // Any thread, after the store that makes `ready()` hold: wakes every
  // parked waiter. Never blocks for long and never throws.
  void Notify() noexcept {
    // Pairs with the fence in Announce: either this load sees the waiter, or
    // the waiter's check after its fence sees the store made before this one.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (parked_.load(std::memory_order_relaxed) == 0) return;
    // A waiter counted in parked_ holds mutex_ from its count to its sleep,
    // so once the lock is ours it sleeps (or has seen the store).
    { std::lock_guard<std::mutex> lock(mutex_); }
    wake_.notify_all();
  }

 private:
  // Under mutex_, before the last check of `ready`.
  void Announce() {
    parked_.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  SpinPhase spin_;  // the waiting thread's
  std::mutex mutex_;
  std::condition_variable wake_;  // a Notify while someone sleeps
  std::atomic<int> parked_{0};    // waiters between Announce and their wake-up
};

}  // namespace orvex_common

#endif  // ORVEX_COMMON_PARKER_H_
