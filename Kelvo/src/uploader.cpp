/*
 * Runs uploading on one worker thread: posted tasks, periodic flushes, command polls and the
 * sending of queued jobs. The setters change state under mutex_ and wake the worker; Run takes
 * what is due in that order and releases the mutex around work that can block. Enqueue stores a
 * job on disk, or in memory while no directory is set, and SendOneLocked later claims, sends and
 * settles it. Polls and uploads share one host and one earliest time for the next request, so a
 * 429 to either holds back both. Stop ends the loop after a last round of flushes and tasks.
 */
#include "uploader.h"

#include <algorithm>
#include <chrono>
#include <random>

#include "orvex_common/signal_stack.h"
#include "platform.h"
#include "protocol.h"

namespace kelvo {

namespace {

std::string Origin(std::string host) {
  while (!host.empty() && host.back() == '/') host.pop_back();
  return host;
}

// Status 0 means no answer came. What is neither listed here nor 2xx, a redirect included, counts
// as a final refusal.
bool Retryable(int status) {
  return status == 0 || status == 408 || status == 429 || status >= 500;
}

}  // namespace

Uploader::Uploader(const Settings& settings, std::unique_ptr<Transport> transport)
    : settings_(settings), transport_(std::move(transport)) {
  worker_ = std::thread([this] {
    orvex_common::EnsureSignalStack();
    Run();
  });
}

Uploader::~Uploader() {
  Stop();
}

// Run turns this value back into a steady_clock time_point to sleep until it, so both must stay on
// the same clock.
int64_t Uploader::NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void Uploader::SetHost(const std::string& host, const std::string& command_query) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (host != host_) {
    bad_host_.Clear();
    not_before_ms_ = 0;  // a new host owes nothing to the old one's backoff
    attempts_ = 0;
  }
  host_ = host;
  command_query_ = command_query;
  rescheduled_ = true;
  wake_.notify_all();
}

void Uploader::SetQueueDirectory(const std::string& directory) {
  // Posted so that the disk work of opening and reclaiming runs on the worker. Jobs that came
  // before the directory was known are swapped out under the lock but stored after its release,
  // since Enqueue locks mutex_ itself.
  Post([this, directory] {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (queue_) return;  // the first root path keeps the queue
    }
    auto queue = std::make_unique<UploadQueue>(directory, settings_.queue_bytes);
    queue->ReclaimAbandoned();
    std::vector<PendingJob> waiting;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      queue_ = std::move(queue);
      waiting.swap(waiting_jobs_);
      queue_may_have_jobs_ = true;  // jobs of earlier runs
    }
    for (const PendingJob& job : waiting)
      Enqueue(job.endpoint, job.body, job.mark_from, job.mark_to);
  });
}

void Uploader::Post(Task task) {
  std::lock_guard<std::mutex> lock(mutex_);
  tasks_.push_back(std::move(task));
  wake_.notify_all();
}

void Uploader::Enqueue(const std::string& endpoint, const std::string& body,
                       const std::string& mark_from, const std::string& mark_to) {
  UploadQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!queue_) {
      waiting_jobs_.push_back({endpoint, body, mark_from, mark_to});
      return;
    }
    queue = queue_.get();  // set once, lives as long as the worker
  }
  if (!queue->Add(endpoint, body, mark_from, mark_to)) return;
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing is woken here: when a task or periodic flush calls Enqueue on the worker, Run reads
  // the flag before it next sleeps.
  queue_may_have_jobs_ = true;
}

void Uploader::SetPolling(int64_t interval_ms, CommandHandler handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  poll_interval_ms_ = interval_ms;
  // The first poll is due at once, while AddPeriodic waits a full interval before its first run.
  poll_due_ms_ = NowMs();
  on_command_ = std::move(handler);
  rescheduled_ = true;
  wake_.notify_all();
}

void Uploader::AddPeriodic(int64_t interval_ms, Task work) {
  std::lock_guard<std::mutex> lock(mutex_);
  periodic_.push_back({interval_ms, NowMs() + interval_ms, std::move(work)});
  rescheduled_ = true;
  wake_.notify_all();
}

void Uploader::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under mutex_ so that the worker cannot test it, miss the wake and then sleep on. It is
    // also the cancel flag given to Send, which cuts a running exchange short. Stop must come from
    // another thread, as the worker cannot join itself.
    stopping_.store(true);
    wake_.notify_all();
  }
  if (worker_.joinable()) worker_.join();
}

// The base doubles with each failure, up to retry_max_ms, and the wait is drawn from its upper
// half. With attempts_ 3 and retry_min_ms 1000 the shift is 2, the base 4000 if the maximum allows
// it, and the wait 2000 to 4000 ms. Call it with mutex_ held, since it reads attempts_.
int64_t Uploader::BackoffMs() {
  static thread_local std::minstd_rand random(static_cast<unsigned>(WallClockMs() ^ CurrentPid()));
  int shift = std::min(attempts_ > 0 ? attempts_ - 1 : 0, 30);
  int64_t base = std::min(settings_.retry_max_ms, settings_.retry_min_ms << shift);
  // Jitter keeps many games from retrying in step after an outage.
  std::uniform_int_distribution<int64_t> jitter(base / 2, base);
  return std::max<int64_t>(1, jitter(random));
}

void Uploader::Run() {
  std::unique_lock<std::mutex> lock(mutex_);
  auto run_tasks = [&] {
    while (!tasks_.empty()) {
      Task task = std::move(tasks_.front());
      tasks_.pop_front();
      // Unlocked so that a task may call Post or Enqueue, which lock mutex_ themselves.
      lock.unlock();
      try {
        task();
      } catch (...) {
        ReportError("background task failed");
      }
      lock.lock();
    }
  };
  auto run_periodic = [&](bool all) {
    // An index instead of an iterator, and a copy of the work: AddPeriodic may grow the vector
    // while the lock is released.
    for (size_t i = 0; i < periodic_.size(); ++i) {
      int64_t now = NowMs();
      if (!all && now < periodic_[i].due_ms) continue;
      periodic_[i].due_ms = now + periodic_[i].interval_ms;
      Task work = periodic_[i].work;
      lock.unlock();
      try {
        work();
      } catch (...) {
        ReportError("periodic flush failed");
      }
      lock.lock();
    }
  };

  while (true) {
    // Cleared at the start of a pass: a change made while the mutex is released further down sets
    // it again, and the wait then returns at once.
    rescheduled_ = false;
    run_tasks();
    if (stopping_.load()) break;
    run_periodic(false);
    if (!tasks_.empty() || stopping_.load()) continue;
    int64_t now = NowMs();
    bool may_send = now >= not_before_ms_;
    if (poll_interval_ms_ > 0 && now >= poll_due_ms_ && may_send) {
      PollLocked(lock);
      continue;
    }
    if (queue_ && queue_may_have_jobs_ && may_send) {
      SendOneLocked(lock);
      continue;
    }
    int64_t wake_at = INT64_MAX;
    for (const Periodic& p : periodic_) wake_at = std::min(wake_at, p.due_ms);
    // During backoff poll_due_ms_ may already lie in the past; waking at that time would make the
    // loop spin until not_before_ms_.
    if (poll_interval_ms_ > 0) wake_at = std::min(wake_at, std::max(poll_due_ms_, not_before_ms_));
    if (queue_ && queue_may_have_jobs_) wake_at = std::min(wake_at, not_before_ms_);
    auto ready = [this] { return stopping_.load() || !tasks_.empty() || rescheduled_; };
    if (wake_at == INT64_MAX) {
      wake_.wait(lock, ready);
    } else {
      auto until = std::chrono::steady_clock::time_point(std::chrono::milliseconds(wake_at));
      wake_.wait_until(lock, until, ready);
    }
  }
  // Whatever is batched in memory goes to the disk queue for the next run.
  run_periodic(true);
  // Comes after the flushes because they may post tasks of their own.
  run_tasks();
}

// Entered and left with the lock held, but works on disk and network without it.
void Uploader::SendOneLocked(std::unique_lock<std::mutex>& lock) {
  UploadQueue* queue = queue_.get();
  std::string host = host_;
  lock.unlock();
  std::string why;
  if (!OriginAllowed(host, &why)) {
    bad_host_.Report(why + "; uploads wait in the queue");
    lock.lock();
    // Asking again soon is pointless while the host stays the same; SetHost resets this time when
    // it changes.
    not_before_ms_ = NowMs() + settings_.retry_max_ms;
    return;
  }
  std::optional<UploadJob> job = queue->ClaimOldest();
  if (!job) {
    lock.lock();
    queue_may_have_jobs_ = false;
    return;
  }
  HttpResponse r = transport_->Send({"POST", Origin(host) + job->endpoint, job->body},
                                    settings_.request_timeout_ms, stopping_);
  int64_t now = NowMs();
  if (r.status >= 200 && r.status < 300) {
    queue->Done(*job);
    lock.lock();
    attempts_ = 0;
    not_before_ms_ = 0;
    return;
  }
  if (Retryable(r.status)) {
    // Also reached when Stop cancels the exchange, which gives status 0: the job goes back to the
    // queue for a later run.
    queue->Release(*job);
    lock.lock();
    ++attempts_;
    // The host's own wait replaces the backoff only with 429 or 503. A wait of 0 counts as told;
    // -1 means there was none.
    bool told = r.retry_after_ms >= 0 && (r.status == 429 || r.status == 503);
    int64_t delay = told ? r.retry_after_ms : BackoffMs();
    not_before_ms_ = now + delay;
    ReportNote("upload of " + job->endpoint + " deferred " + std::to_string(delay) + " ms (" +
               (r.status ? "status " + std::to_string(r.status) : r.error) + ")");
    return;
  }
  ReportError("reporter host refused " + job->endpoint + " with status " +
              std::to_string(r.status) + "; the job is kept under failed/");
  queue->Fail(*job);
  lock.lock();
}

void Uploader::PollLocked(std::unique_lock<std::mutex>& lock) {
  std::string host = host_;
  std::string query = command_query_;
  CommandHandler handler = on_command_;
  // Moved on before the request, so that an unusable host or a failed poll also waits a full
  // interval.
  poll_due_ms_ = NowMs() + poll_interval_ms_;
  lock.unlock();
  std::string why;
  if (!OriginAllowed(host, &why)) {
    bad_host_.Report(why + "; cloud commands are not polled");
    lock.lock();
    return;
  }
  HttpResponse r = transport_->Send({"GET", Origin(host) + kCommandEndpoint + "?" + query, {}},
                                    settings_.request_timeout_ms, stopping_);
  if (r.status == 429) {
    lock.lock();
    ++attempts_;
    not_before_ms_ = NowMs() + (r.retry_after_ms >= 0 ? r.retry_after_ms : BackoffMs());
    return;
  }
  if (r.status >= 200 && r.status < 300 && handler) {
    std::string command = CommandFromAnswer(r.body);
    if (!command.empty()) {
      try {
        // Runs on the worker with mutex_ free, so the handler may call members that lock it, such
        // as Post.
        handler(command);
      } catch (...) {
        ReportError("cloud command \"" + command + "\" failed");
      }
    }
  }
  lock.lock();
}

}  // namespace kelvo
