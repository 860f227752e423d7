// The fetching thread's wait for the end of its request, which meanwhile
// faults in the pages of a large reserved body ahead of the bytes arriving,
// and the body as the handlers collect it into that block.
#ifndef ORVEX_SDK_FETCH_WAIT_H_
#define ORVEX_SDK_FETCH_WAIT_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "response_body.h"

// While the fetching thread waits it faults in the pages of a large reserved
// body a little ahead of the bytes that arrive, so the worker thread's copies
// into the body do not stop at every fresh page. Where the system has no such
// call (platform.h) nothing is offered and the wait is a plain one.
class FetchWait {
 public:
  // Fetching thread: returns once a final handler has called Ended.
  void Run();

  // Worker thread, inside the handlers.
  // The body's block, of which `filled` bytes are collected: the pages up to
  // `capacity` may be faulted in, a window ahead of what has been collected.
  void OfferBlock(const char* block, std::size_t filled, std::size_t capacity);
  // `collected` bytes of the block are filled.
  void Collected(std::size_t collected);
  // Before the block is moved or freed: stops the faulting and waits for the
  // step in progress.
  void Withdraw();
  // Just before the promise is set.
  void Ended();

 private:
  bool HasStepLocked() const;

  std::mutex mutex;
  std::condition_variable toFetcher;  // a step to take, or the end
  std::condition_variable toWorker;   // the step in progress is done
  // All below guarded by mutex.
  std::uintptr_t next = 0;   // first page not yet faulted in
  std::uintptr_t end = 0;    // end of the pages offered
  std::uintptr_t limit = 0;  // faulting stops here until more is collected
  std::uintptr_t base = 0;   // the block's start
  bool busy = false;         // the fetching thread is faulting a step in
  bool sleeping = false;     // the fetching thread waits on toFetcher
  bool withdrawing = false;  // the worker thread waits on toWorker
  bool ended = false;
  // Worker thread only: a block is on offer.
  bool offered = false;
};

// A response body collected on the worker thread, its block offered to the
// wait whenever it is in place, and withdrawn before it moves or is freed.
class PrefaultedBody {
 public:
  PrefaultedBody(ResponseBody& body, FetchWait& wait) : body_(body), wait_(wait) {}

  // As ResponseBody's, with the offer to the wait kept in step.
  bool Reserve(std::size_t bytes);
  bool Append(const char* bytes, std::size_t count);
  void Clear();

 private:
  ResponseBody& body_;  // not owned; the fetch's result
  FetchWait& wait_;     // not owned; the fetch's wait
};

#endif  // ORVEX_SDK_FETCH_WAIT_H_
