// Copies that game threads queue for Unity's render thread. Direct3D 11's
// immediate context is not free-threaded and Unity renders on it from its own
// thread, so a copy from the game thread waits here until Unity's render
// thread runs the plugin's render event for it.
//
// A job holds its own references to the device and both resources, so it
// stays valid whatever the game releases or removes meanwhile. Unity's event
// carries the job's ticket number in its data pointer, never an address: an
// event that runs twice, late or after the job was dropped finds nothing.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "texbridge/com_ref.h"
#include "texbridge/unity_plugin_interface.h"

struct CopyJob {
  ComRef<ID3D11Device1> device;  // its immediate context does the copy
  ComRef<ID3D11Resource> destination;
  ComRef<ID3D11Resource> source;
};

class RenderCopyQueue {
 public:
  // Jobs that may wait at once: a game issues one event per queued copy, so
  // a full queue means events are not being issued.
  static constexpr size_t kMaxPending = 256;

  enum class Missing {
    Unknown,  // never handed out, or already run
    Dropped,  // dropped by the last Clear
  };

  // Room for every ticket Clear records, so that Clear never allocates.
  RenderCopyQueue() { lastDropped_.reserve(kMaxPending); }
  // Jobs still waiting keep their references: at unload or exit their device
  // may be gone already, and releasing into it could crash the process.
  ~RenderCopyQueue();
  RenderCopyQueue(const RenderCopyQueue&) = delete;
  RenderCopyQueue& operator=(const RenderCopyQueue&) = delete;

  // Any thread. The job's ticket (never 0), or 0 when kMaxPending jobs wait.
  uint64_t Push(CopyJob job);
  // Any thread (Unity's render thread). Removes and returns the ticket's job;
  // without one, `why` says which kind of ticket it was.
  std::optional<CopyJob> Take(uint64_t ticket, Missing* why);
  // Drops every waiting job; its references are released on the calling
  // thread, after the lock.
  void Clear();

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<uint64_t, CopyJob>> pending_;  // guarded by mutex_; ticket order
  uint64_t nextTicket_ = 1;                           // guarded by mutex_
  std::vector<uint64_t> lastDropped_;  // guarded by mutex_; tickets of the last Clear, ascending
};

// The process's queue, ended when the library is unloaded.
RenderCopyQueue& RenderCopies();

// The render event with data: runs the copy whose ticket `data` carries, on
// the calling thread (Unity's render thread). Never throws.
void UNITY_INTERFACE_API DoRenderEventAndData(int eventId, void* data);
