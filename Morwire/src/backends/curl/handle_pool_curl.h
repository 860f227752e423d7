// Finished easy handles kept for the next exchange of the same engine: a new
// handle costs allocations and, with a storage path, a read of the alt-svc
// and HSTS files. A handle that learnt something for those files is cleaned
// up so that libcurl writes them, and the idle handles holding the older copy
// are dropped: each engine's pool counts these changes as generations. One
// set of pools serves every network thread, so what one thread's handle
// learnt reaches the handles of all; an easy handle outside a transfer may
// join any thread's multi handle. Any network thread.
#ifndef MORWIRE_SRC_BACKENDS_CURL_HANDLE_POOL_CURL_H_
#define MORWIRE_SRC_BACKENDS_CURL_HANDLE_POOL_CURL_H_

#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "backends/curl/exchange_curl.h"
#include "backends/curl/hsts_cache_curl.h"
#include "engine.h"

namespace morwire::curl {

class CurlHandlePools {
 public:
  // A handle set up for `config`'s engine, null when libcurl has none;
  // `generation` is the pool's when the handle was taken, `kept` whether it
  // served an exchange before (and still carries that exchange's options).
  CURL* Take(const std::shared_ptr<const EngineConfig>& config, uint64_t* generation, bool* kept);
  // Takes the exchange's handle back: kept, or cleaned up for what it learnt.
  void Return(CurlExchange* exchange);
  // Cleans up handles idle for too long; an engine whose handles are all
  // gone lets go of its settings.
  void DropIdle(Clock::time_point now);
  // Any thread: `config`'s engine has shut down. Its idle handles are cleaned
  // up now and its pool lets go of the settings, at once or when the last
  // handle still out comes back, which is then not kept.
  void Close(const std::shared_ptr<const EngineConfig>& config);
  // When DropIdle next has a handle to clean up; max while none is idle.
  // Lock-free: every network thread asks before it sleeps.
  Clock::time_point NextDrop() const;

 private:
  struct IdleHandle {
    CURL* easy;
    uint64_t generation;
    Clock::time_point since;
  };
  // The handles of one engine's settings. `generation` counts the changes of
  // its alt-svc and HSTS caches; a handle made before the last one holds an
  // old copy and is not used again.
  struct HandlePool {
    std::shared_ptr<const EngineConfig> config;
    std::unique_ptr<HstsCache> hsts;  // memory only without a storage path
    // The Alt-Svc value last written for each origin, and when.
    std::unordered_map<std::string, std::pair<std::string, Clock::time_point>> alt_svc_saved;
    // Whether the alt-svc file may hold entries: it was there when the pool
    // was made, or a handle of this process wrote it. Without it a new handle
    // is not given the file, which libcurl would try to read for every one.
    bool alt_svc_on_disk = false;
    uint64_t generation = 0;
    std::vector<IdleHandle> idle;
    size_t taken = 0;     // handles out with an exchange
    bool closed = false;  // the engine shut down: handles coming back are not kept
  };
  HandlePool& PoolForLocked(const std::shared_ptr<const EngineConfig>& config);
  // Cleans a handle up without writing its storage files: it holds nothing
  // the files do not, or an older copy that must not overwrite them.
  static void Discard(HandlePool& pool, CURL* easy);
  // Whether the exchange's Alt-Svc headers say what the file does not yet.
  static bool AltSvcIsNew(HandlePool& pool, const CurlExchange& exchange);
  // Before a handle that learnt an Alt-Svc is cleaned up: gives it the file
  // to write, and tells every pool of that file that it is there now.
  void NoteAltSvcWritten(HandlePool& pool, CURL* easy);
  // Removes a closed pool once no handle of it is out: the handles out
  // point at its HSTS cache.
  void EraseIfClosedLocked(const HandlePool& pool);
  // Brings NextDrop forward to `due` if that is sooner.
  void NoteDropLocked(Clock::time_point due);

  // Held while handles are cleaned up, so the storage files are written by
  // one thread at a time.
  std::mutex mutex_;
  std::vector<HandlePool> pools_;  // guarded by mutex_
  Clock::time_point last_drop_{};  // guarded by mutex_
  // last_drop_ as Clock ticks, for the look without the lock; written under mutex_.
  std::atomic<Clock::rep> last_drop_seen_{0};
  // NextDrop's answer, as Clock ticks; written under mutex_.
  std::atomic<Clock::rep> next_drop_{Clock::time_point::max().time_since_epoch().count()};
};

}  // namespace morwire::curl

#endif  // MORWIRE_SRC_BACKENDS_CURL_HANDLE_POOL_CURL_H_
