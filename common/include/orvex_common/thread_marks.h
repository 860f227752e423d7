// Which objects the calling thread is inside of, for the waits that must not
// wait for their own thread: a request destroyed from inside its own handler,
// a delegate removed from inside its own handler.
//
// Each mark lives in its caller's frame, and the thread's marks are chained
// from one thread_local pointer: nothing is allocated, and the end of the
// thread has nothing to destroy. A thread_local with a destructor is not safe
// in the Windows DLLs: with the static MinGW runtime, a thread's emulated TLS
// block is freed before such destructors run, so the destructor frees what
// it reads from freed memory, and the heap is corrupt once the thread ends.
//
//   orvex_common::ThreadMark mark;
//   orvex_common::ThreadMarks::Enter(&mark, this);
//   ... call out ...
//   orvex_common::ThreadMarks::Leave(&mark);
//   ... elsewhere: orvex_common::ThreadMarks::Count(this) on this thread
#ifndef ORVEX_COMMON_THREAD_MARKS_H_
#define ORVEX_COMMON_THREAD_MARKS_H_

namespace orvex_common {

// One mark: entered and left on the thread whose frame holds it, and not
// moved in between.
struct ThreadMark {
  ThreadMark() = default;
  ThreadMark(const ThreadMark&) = delete;
  ThreadMark& operator=(const ThreadMark&) = delete;
  // Still entered (an exception skipped its Leave): taken off, so that the
  // thread's list never points into a frame that is gone.
  inline ~ThreadMark();

  const void* owner = nullptr;  // null while not entered
  ThreadMark* outer = nullptr;  // the mark entered before this one
};

class ThreadMarks {
 public:
  // The calling thread is inside `owner` (not null) until Leave(mark).
  static void Enter(ThreadMark* mark, const void* owner) {
    mark->owner = owner;
    mark->outer = innermost_;
    innermost_ = mark;
  }

  // Takes `mark` off wherever it stands: marks need not be left innermost
  // first. A mark not entered on this thread is left alone.
  static void Leave(ThreadMark* mark) {
    for (ThreadMark** at = &innermost_; *at != nullptr; at = &(*at)->outer) {
      if (*at == mark) {
        *at = mark->outer;
        mark->outer = nullptr;
        mark->owner = nullptr;
        return;
      }
    }
  }

  // How many marks of `owner` the calling thread is inside of.
  static int Count(const void* owner) {
    int count = 0;
    for (const ThreadMark* mark = innermost_; mark != nullptr; mark = mark->outer) {
      count += mark->owner == owner ? 1 : 0;
    }
    return count;
  }

 private:
  static inline thread_local ThreadMark* innermost_ = nullptr;
};

ThreadMark::~ThreadMark() {
  if (owner != nullptr) ThreadMarks::Leave(this);
}

}  // namespace orvex_common

#endif  // ORVEX_COMMON_THREAD_MARKS_H_
