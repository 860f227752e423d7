// The WinHTTP backends' one way of keeping time. WinHTTP's own timeouts are
// not relied on for asynchronous work (Wine never fires them, and they do not
// cover a whole WebSocket handshake), so deadlines are kept here.
#ifndef MORWIRE_SRC_CLOCK_WINHTTP_H_
#define MORWIRE_SRC_CLOCK_WINHTTP_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <utility>

namespace morwire::winhttp {

// Runs `task` on the process's one clock thread at `when` (or soon after).
// Tasks run one at a time and must not block; a task that finds nothing due
// any more simply returns.
void RunAt(std::chrono::steady_clock::time_point when, std::function<void()> task);

// Runs one task of a backend thread (`thread`: "clock", "network"). What it
// throws is logged, and the thread goes on with the next.
void RunTask(const char* thread, const std::function<void()>& task);

// Keeps one clock task armed for an owner's earliest deadline. A later
// deadline is left to the task already armed, which re-arms for the rest
// when it finds nothing due; a task that an earlier deadline replaced finds
// another generation and does nothing. Not locked: the owner calls it from
// its one thread or under its own lock, also from the task.
class Alarm {
 public:
  using Clock = std::chrono::steady_clock;

  // `on_due(generation)` runs on the clock thread at `when`; max() arms nothing.
  template <class OnDue>
  void ArmAt(Clock::time_point when, OnDue on_due) {
    if (when == Clock::time_point::max() || (armed_ && armed_at_ <= when)) return;
    armed_ = true;
    armed_at_ = when;
    RunAt(when, [on_due = std::move(on_due), generation = ++generation_] { on_due(generation); });
  }

  // From the task: false when it is one that an earlier deadline replaced.
  bool Fired(uint64_t generation) {
    if (generation != generation_) return false;
    armed_ = false;
    return true;
  }

 private:
  bool armed_ = false;
  uint64_t generation_ = 0;
  Clock::time_point armed_at_{};
};

}  // namespace morwire::winhttp

#endif  // MORWIRE_SRC_CLOCK_WINHTTP_H_
