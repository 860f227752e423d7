// The whole-request deadlines of steered fetches: one thread for the
// process, asleep until the earliest deadline, that hands each one that
// passes to `expire` (which cancels that fetch). An idle timer uses no CPU.
//
//   FetchTimer& timer = FetchTimer::Get();
//   timer.Arm(id, due);     // any thread
//   timer.Disarm(id, due);  // at the fetch's end; a passed deadline is harmless
#ifndef ORVEX_SDK_FETCH_TIMER_H_
#define ORVEX_SDK_FETCH_TIMER_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>

class FetchTimer {
 public:
  using Clock = std::chrono::steady_clock;

  // Built on first use with its thread; never destroyed (the thread may be
  // asleep at exit), like the engine.
  static FetchTimer& Get();

  // Any thread. False when the timer's thread cannot be started.
  bool Arm(std::uint64_t id, Clock::time_point due);
  void Disarm(std::uint64_t id, Clock::time_point due);

 private:
  FetchTimer() = default;
  // The timer's thread: calls ExpireFetch for each passed deadline, without
  // the lock.
  void Run();

  std::mutex mutex;
  std::condition_variable changed;                      // an earlier deadline, or the first
  std::multimap<Clock::time_point, std::uint64_t> due;  // guarded by mutex
  bool started = false;                                 // guarded by mutex
};

// Defined by the steered fetch: ends fetch `id` as timed out, if it still runs.
void ExpireFetch(std::uint64_t id);

#endif  // ORVEX_SDK_FETCH_TIMER_H_
