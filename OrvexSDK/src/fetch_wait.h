// The fetching thread's wait for the end of its request, which meanwhile
// faults in the pages of a large reserved body ahead of the bytes arriving,
// and the body as the handlers collect it into that block.
#ifndef ORVEX_SDK_FETCH_WAIT_H_
#define ORVEX_SDK_FETCH_WAIT_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "morwire/cronet_c.h"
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
  // The handlers' last call: the fetching thread may free this object as
  // soon as it returns.
  void Ended();

 private:
  bool HasStepLocked() const;

  // The lock and the fetching thread's wake-up, shared with Ended: it wakes
  // the fetching thread after unlocking, so the woken thread does not block
  // on a lock still held, while the fetching thread may free this object.
  struct Signal {
    std::mutex mutex;
    std::condition_variable toFetcher;  // a step to take, or the end
  };
  std::shared_ptr<Signal> signal = std::make_shared<Signal>();
  std::mutex& mutex = signal->mutex;
  std::condition_variable& toFetcher = signal->toFetcher;
  std::condition_variable toWorker;  // the step in progress is done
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
  // As ResponseBody's.
  std::size_t size() const { return body_.size(); }
  std::size_t capacity() const { return body_.capacity(); }
  char* end() { return body_.end(); }
  void Commit(std::size_t count);

 private:
  ResponseBody& body_;  // not owned; the fetch's result
  FetchWait& wait_;     // not owned; the fetch's wait
};

// Where each read of a fetch lands. Into the free end of the body's block
// when it has room, so the stack copies the bytes once, straight into the
// body: a body reserved from its announced length takes every read there.
// A small spare buffer takes a read when the block is full: the read that
// finds the end, the first read of an unannounced body (most are small), and
// the first bytes past the block, for which Append then grows it (doubling),
// so the reads after them land in the block again. Worker thread, inside
// the handlers.
class BodyReads {
 public:
  explicit BodyReads(PrefaultedBody& body);
  ~BodyReads();
  BodyReads(const BodyReads&) = delete;
  BodyReads& operator=(const BodyReads&) = delete;

  // False when the buffers could not be made.
  bool ok() const { return tail_ != nullptr && spare_ != nullptr; }
  // The buffer for the next read.
  Cronet_BufferPtr Next();
  // The read into the buffer Next gave completed with `bytes` bytes; false
  // (nothing collected) when the body cannot hold them. Growing the block
  // may move it; no read is outstanding then, so the stack holds no pointer
  // into it.
  bool Collect(std::uint64_t bytes);

  static constexpr std::size_t kSpareBytes = 16 * 1024;
  // The read after a filled block mostly only finds the end of the body.
  static constexpr std::size_t kEndReadBytes = 512;

 private:
  PrefaultedBody& body_;              // not owned; the fetch's body
  Cronet_BufferPtr tail_ = nullptr;   // owned; points into the body's block
  Cronet_BufferPtr spare_ = nullptr;  // owned; kSpareBytes once a read needs them, else endRead_
  Cronet_BufferPtr last_ = nullptr;   // not owned; one of the two, given by Next
  bool spareAllocated_ = false;       // spare_ holds its own kSpareBytes
  char endRead_[kEndReadBytes];       // spare_'s bytes until then
};

#endif  // ORVEX_SDK_FETCH_WAIT_H_
