// An alternate signal stack for the calling thread. The crash handler runs
// with SA_ONSTACK; on a thread without an alternate stack, a stack overflow
// leaves it no room at all, and the kernel ends the process without a
// report. Every thread our libraries start, and every thread that enters an
// export, calls EnsureSignalStack() first.
//
// Each library compiles its own copy of this header, so a thread may pass
// through several copies: whichever comes first makes the stack, the others
// find it in place and leave it (as they leave a stack the game set up).
#ifndef ORVEX_COMMON_SIGNAL_STACK_H_
#define ORVEX_COMMON_SIGNAL_STACK_H_

#if !defined(_WIN32)
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#endif

namespace orvex_common {

#if defined(_WIN32)

// Windows reports a stack overflow through its own exception path, which
// reserves its room per thread elsewhere; nothing to do here.
inline void EnsureSignalStack() noexcept {}

#else

// Enough for the crash handler: a backtrace, symbol lookups and its small
// write buffers.
inline constexpr size_t kSignalStackBytes = 64 * 1024;

// The mapping of one thread's alternate stack, with a guard page below it so
// a handler that outgrows it faults instead of writing over other memory.
// Made at most once per thread; unmapped when the thread ends.
class ThreadSignalStack {
 public:
  ThreadSignalStack() noexcept {
    stack_t current{};
    if (sigaltstack(nullptr, &current) != 0 || !(current.ss_flags & SS_DISABLE)) return;
    const long page = sysconf(_SC_PAGESIZE);
    guard_ = page > 0 ? static_cast<size_t>(page) : 4096;
    size_t usable = kSignalStackBytes;
#if defined(_SC_MINSIGSTKSZ)
    // Processors with wide vector registers need larger signal frames.
    const long minimum = sysconf(_SC_MINSIGSTKSZ);
    if (minimum > 0) usable = std::max(usable, 4 * static_cast<size_t>(minimum));
#endif
    usable = (usable + guard_ - 1) / guard_ * guard_;
    void* memory =
        mmap(nullptr, guard_ + usable, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return;
    // The stack grows down: the guard is the lowest page. Without it the
    // stack still works, so a refusal is not a failure.
    (void)mprotect(memory, guard_, PROT_NONE);
    stack_t ss{};
    ss.ss_sp = static_cast<char*>(memory) + guard_;
    ss.ss_size = usable;
    if (sigaltstack(&ss, nullptr) != 0) {
      munmap(memory, guard_ + usable);
      return;
    }
    memory_ = memory;
    usable_ = usable;
  }

  ~ThreadSignalStack() {
    if (!memory_) return;
    // Only our own stack is switched off: a later owner's stays.
    stack_t current{};
    if (sigaltstack(nullptr, &current) == 0 &&
        current.ss_sp == static_cast<char*>(memory_) + guard_) {
      stack_t off{};
      off.ss_flags = SS_DISABLE;
      if (sigaltstack(&off, nullptr) != 0) return;  // still in use: leave it mapped
    }
    munmap(memory_, guard_ + usable_);
  }

  ThreadSignalStack(const ThreadSignalStack&) = delete;
  ThreadSignalStack& operator=(const ThreadSignalStack&) = delete;

 private:
  void* memory_ = nullptr;  // owned; the guard page and the usable stack
  size_t guard_ = 0;
  size_t usable_ = 0;
};

// Cheap after the first call on a thread: one thread-local test.
inline void EnsureSignalStack() noexcept {
  thread_local bool done = false;
  if (done) return;
  done = true;
  thread_local ThreadSignalStack stack;
  (void)stack;
}

#endif

}  // namespace orvex_common

#endif  // ORVEX_COMMON_SIGNAL_STACK_H_
