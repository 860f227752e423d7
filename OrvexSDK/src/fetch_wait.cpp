// Faulting a reserved body in while its fetch runs, on the fetching thread.
#include "fetch_wait.h"

#include <algorithm>

#include "platform.h"

namespace {

// A body block smaller than this is not worth faulting in ahead.
constexpr std::size_t kFaultInMinBytes = 4 * 1024 * 1024;
// One step of the fetching thread, and how far it may run ahead of the
// collected bytes (so a length announced but never sent commits little).
constexpr std::size_t kFaultInStep = 2 * 1024 * 1024;
constexpr std::size_t kFaultInWindow = 16 * 1024 * 1024;

std::uintptr_t PageSize() {
  return static_cast<std::uintptr_t>(orvex::platform::PageSize());
}

std::uintptr_t PageDown(std::uintptr_t address) {
  return address & ~(PageSize() - 1);
}

}  // namespace

// ---- FetchWait --------------------------------------------------------------

bool FetchWait::HasStepLocked() const {
  return next < std::min(end, limit);
}

void FetchWait::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!ended) {
    if (!HasStepLocked()) {
      sleeping = true;
      toFetcher.wait(lock);
      sleeping = false;
      continue;
    }
    const std::uintptr_t start = next;
    next = std::min({start + kFaultInStep, end, limit});
    busy = true;
    lock.unlock();
    const bool faulted =
        orvex::platform::PrefaultPages(reinterpret_cast<void*>(start), next - start);
    lock.lock();
    busy = false;
    if (!faulted) {
      end = next;
    }
    if (withdrawing) {
      toWorker.notify_one();
    }
  }
}

void FetchWait::OfferBlock(const char* block, std::size_t filled, std::size_t capacity) {
  if (capacity - filled < kFaultInMinBytes || !orvex::platform::PrefaultAvailable()) {
    return;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = address;
    next = PageDown(address + filled + PageSize() - 1);
    end = PageDown(address + capacity);
    limit = PageDown(address + filled + kFaultInWindow);
    wake = sleeping && HasStepLocked();
  }
  offered = true;
  if (wake) {
    toFetcher.notify_one();
  }
}

void FetchWait::Collected(std::size_t collected) {
  if (!offered) {
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    limit = PageDown(base + collected + kFaultInWindow);
    wake = sleeping && HasStepLocked();
  }
  if (wake) {
    toFetcher.notify_one();
  }
}

void FetchWait::Withdraw() {
  if (!offered) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  end = next;
  withdrawing = true;
  toWorker.wait(lock, [this] { return !busy; });
  withdrawing = false;
  offered = false;
}

void FetchWait::Ended() {
  // Once the lock is released the fetching thread may return and free this
  // object; the signal stays alive for the wake-up.
  const std::shared_ptr<Signal> keep = signal;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(keep->mutex);
    ended = true;
    wake = sleeping;
  }
  if (wake) {
    keep->toFetcher.notify_one();
  }
}

// ---- PrefaultedBody ---------------------------------------------------------

bool PrefaultedBody::Reserve(std::size_t bytes) {
  if (bytes > body_.capacity()) {
    wait_.Withdraw();
  }
  if (!body_.Reserve(bytes)) {
    return false;
  }
  wait_.OfferBlock(body_.data(), body_.size(), body_.capacity());
  return true;
}

bool PrefaultedBody::Append(const char* bytes, std::size_t count) {
  const bool grows = count > body_.capacity() - body_.size();
  if (grows) {
    // The block may move: the old one is not faulted in any further.
    wait_.Withdraw();
  }
  if (!body_.Append(bytes, count)) {
    return false;
  }
  if (grows) {
    wait_.OfferBlock(body_.data(), body_.size(), body_.capacity());
  } else {
    wait_.Collected(body_.size());
  }
  return true;
}

void PrefaultedBody::Clear() {
  wait_.Withdraw();
  body_.Clear();
}

void PrefaultedBody::Commit(std::size_t count) {
  body_.Commit(count);
  wait_.Collected(body_.size());
}

// ---- BodyReads --------------------------------------------------------------

BodyReads::BodyReads(PrefaultedBody& body) : body_(body) {
  tail_ = Cronet_Buffer_Create();
  spare_ = Cronet_Buffer_Create();
}

BodyReads::~BodyReads() {
  // Borrowed by the stack only while a read was outstanding; the request is
  // gone by now. The tail buffer does not own the body's bytes.
  Cronet_Buffer_Destroy(tail_);
  Cronet_Buffer_Destroy(spare_);
}

Cronet_BufferPtr BodyReads::Next() {
  // A full block grows only for bytes that came: the spare buffer takes the
  // next read, and Append grows the block for what it brought. A body that
  // ends where its block does is never given room it does not use.
  const std::size_t room = body_.capacity() - body_.size();
  if (room > 0) {
    Cronet_Buffer_InitWithDataAndCallback(tail_, body_.end(), room, nullptr);
    last_ = tail_;
    return last_;
  }
  last_ = spare_;
  if (spareAllocated_) {
    return last_;
  }
  // A filled block was mostly reserved from the announced length, and the
  // read after it finds the end: a few bytes do for that, and the rare bytes
  // beyond it grow the block. An empty block takes a first read of size.
  if (body_.size() > 0) {
    Cronet_Buffer_InitWithDataAndCallback(spare_, endRead_, kEndReadBytes, nullptr);
    return last_;
  }
  Cronet_Buffer_InitWithAlloc(spare_, kSpareBytes);
  spareAllocated_ = Cronet_Buffer_GetSize(spare_) == kSpareBytes;
  if (!spareAllocated_) {
    // Without the memory the reads are only smaller.
    Cronet_Buffer_InitWithDataAndCallback(spare_, endRead_, kEndReadBytes, nullptr);
  }
  return last_;
}

bool BodyReads::Collect(std::uint64_t bytes) {
  if (last_ == nullptr) {
    return bytes == 0;
  }
  const std::uint64_t size = std::min<std::uint64_t>(bytes, Cronet_Buffer_GetSize(last_));
  if (last_ == tail_) {
    body_.Commit(static_cast<std::size_t>(size));
    return true;
  }
  return body_.Append(static_cast<const char*>(Cronet_Buffer_GetData(spare_)),
                      static_cast<std::size_t>(size));
}
