// The upload worker ("kelvo-upload" thread): the one thread that talks to the
// reporter host. It runs posted disk tasks, sends the on-disk queue oldest
// first with backoff, polls for cloud commands and runs periodic flushes.
// Nothing here blocks a caller on the network: callers only post.
#ifndef KELVO_SRC_UPLOADER_H_
#define KELVO_SRC_UPLOADER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "settings.h"
#include "transport.h"
#include "upload_queue.h"

namespace kelvo {

class Uploader {
 public:
  using Task = std::function<void()>;
  using CommandHandler = std::function<void(const std::string& command)>;

  Uploader(const Settings& settings, std::unique_ptr<Transport> transport);
  ~Uploader();  // Stop()

  // Any thread. Host and identity query used by the requests made from now on.
  void SetHost(const std::string& host, const std::string& command_query);
  // Any thread, once a root path is known; jobs added before wait in memory.
  void SetQueueDirectory(const std::string& directory);
  // Any thread; `task` runs on the worker, in order. Tasks do disk work only.
  void Post(Task task);
  // Worker thread (inside tasks and periodic work): stores one request.
  void Enqueue(const std::string& endpoint, const std::string& body,
               const std::string& mark_from = {}, const std::string& mark_to = {});
  // Any thread. Polls for commands every `interval_ms`; replaces an earlier poll.
  void SetPolling(int64_t interval_ms, CommandHandler handler);
  // Any thread. `work` runs on the worker every `interval_ms`, and once more
  // when the worker stops so nothing batched is lost.
  void AddPeriodic(int64_t interval_ms, Task work);
  // Flushes to disk and ends the worker; a request in flight is cancelled.
  void Stop();

 private:
  struct Periodic {
    int64_t interval_ms;
    int64_t due_ms;
    Task work;
  };
  struct PendingJob {
    std::string endpoint, body, mark_from, mark_to;
  };

  void Run();
  void SendOneLocked(std::unique_lock<std::mutex>& lock);
  void PollLocked(std::unique_lock<std::mutex>& lock);
  int64_t BackoffMs();
  static int64_t NowMs();

  const Settings settings_;
  std::unique_ptr<Transport> transport_;  // worker thread only

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Task> tasks_;                // guarded by mutex_
  std::vector<Periodic> periodic_;        // guarded by mutex_
  std::vector<PendingJob> waiting_jobs_;  // guarded by mutex_; until a queue exists
  std::unique_ptr<UploadQueue> queue_;    // guarded by mutex_ (set once)
  std::string host_;                      // guarded by mutex_
  std::string command_query_;             // guarded by mutex_
  int64_t poll_interval_ms_ = 0;          // guarded by mutex_; 0 = no polling
  int64_t poll_due_ms_ = 0;               // guarded by mutex_
  CommandHandler on_command_;             // guarded by mutex_
  bool queue_may_have_jobs_ = false;      // guarded by mutex_
  int64_t not_before_ms_ = 0;             // guarded by mutex_; backoff or Retry-After
  int attempts_ = 0;                      // guarded by mutex_
  bool rescheduled_ = false;              // guarded by mutex_; timers changed while waiting
  std::atomic<bool> stopping_{false};
  OnceDiagnostic bad_host_;
  std::thread worker_;
};

}  // namespace kelvo

#endif  // KELVO_SRC_UPLOADER_H_
