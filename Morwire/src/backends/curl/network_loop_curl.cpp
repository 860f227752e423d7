// The curl backend's network threads: tasks posted from any thread,
// libcurl's sockets on epoll, its timer, stalled transfers. A thread with
// nothing to do sleeps in epoll_wait until a task, a socket or a timer is
// due; after a pass with work it may first spin, as the engine's network
// spin says (none by default).
#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "backends/curl/transport_curl.h"
#include "log.h"
#include "orvex_common/signal_stack.h"
#include "runnable.h"
#include "ws/ws_transport.h"

namespace morwire::curl {

namespace {

// curl_multi_poll takes no endless wait; a day stands for one.
constexpr int kLongestPollMs = 24 * 60 * 60 * 1000;
// While spinning, the task flag is looked at between two looks at the
// sockets: a flag costs a cache line, a look at the sockets a system call.
constexpr int kSpinFlagPolls = 16;
// Body bytes that arrive within this time of a pass's first ones end that
// pass together, as on the Windows backend: a read fills from many bursts
// of the socket and goes back once, not once per burst.
constexpr auto kPassGather = std::chrono::milliseconds(2);

CurlTransport* g_transport = nullptr;
thread_local CurlNetworkLoop* t_loop = nullptr;

unsigned LaneCount() {
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const unsigned fallback = std::clamp(cores / 4, 1u, kDefaultMaxLanes);
  const char* text = std::getenv("MORWIRE_NETWORK_THREADS");
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long count = std::strtoul(text, &end, 10);
  if (*end != '\0' || text[0] == '-' || count == 0) {
    LogLine("MORWIRE_NETWORK_THREADS=\"%.40s\" is not a count of threads; %u are used", text,
            fallback);
    return fallback;
  }
  return static_cast<unsigned>(std::min<unsigned long>(count, kMaxLanes));
}

void QuiesceAtExit() {
  if (g_transport) g_transport->Quiesce();
}

}  // namespace

CurlTransport::CurlTransport() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const unsigned lanes = LaneCount();
  for (unsigned i = 0; i < lanes; ++i) {
    loops_.push_back(std::make_unique<CurlNetworkLoop>(&pools_, static_cast<int>(i)));
  }
}

CurlNetworkLoop& CurlTransport::LoopOf(int lane) const {
  if (lane >= kFirstLentLane) {
    const auto slot = static_cast<size_t>(lane - kFirstLentLane);
    if (slot < kMaxLentLanes) {
      if (CurlLentLane* lent = lent_[slot].load(std::memory_order_acquire)) return *lent->loop();
    }
  }
  const size_t index = lane >= 0 ? static_cast<size_t>(lane) : 0;
  return *loops_[index < loops_.size() ? index : 0];
}

int CurlTransport::TakeLane(Cronet_ExecutorPtr executor) {
  if (executor && executor->lent_lane) {
    // One request at a time on the lending thread: more would queue behind
    // one another there, where the network threads move them side by side.
    const int lane = executor->lent_lane->lane();
    int none = 0;
    if (LoopOf(lane).load().compare_exchange_strong(none, 1, std::memory_order_relaxed)) {
      return lane;
    }
  }
  // The least busy lane, the first of equals: one caller fetching one thing
  // after another stays on one thread and its kept connections.
  size_t best = 0;
  int best_load = loops_[0]->load().load(std::memory_order_relaxed);
  for (size_t i = 1; i < loops_.size() && best_load > 0; ++i) {
    const int load = loops_[i]->load().load(std::memory_order_relaxed);
    if (load < best_load) {
      best = i;
      best_load = load;
    }
  }
  loops_[best]->load().fetch_add(1, std::memory_order_relaxed);
  return static_cast<int>(best);
}

void CurlTransport::ReleaseLane(int lane) {
  LoopOf(lane).load().fetch_sub(1, std::memory_order_relaxed);
}

void CurlTransport::Post(int lane, std::function<void()> task) {
  LoopOf(lane).Post(std::move(task));
}

void CurlTransport::PostFromCaller(int lane, std::function<void()> task) {
  LoopOf(lane).PostFromCaller(std::move(task));
}

bool CurlTransport::OnNetworkThread(int lane) const {
  return LoopOf(lane).OnThread();
}

std::shared_ptr<Exchange> CurlTransport::Begin(const ExchangeSpec& spec,
                                               std::shared_ptr<ExchangeSink> sink,
                                               ExchangeOutcome* failure) {
  CurlNetworkLoop* loop = CurlNetworkLoop::Current();
  if (!loop) {
    *failure = MapCurlFailure(CURLE_FAILED_INIT, 0, "an exchange began off the network threads");
    return nullptr;
  }
  return loop->Begin(spec, std::move(sink), failure);
}

void CurlTransport::Quiesce() {
  for (auto& loop : loops_) loop->Quiesce();
  for (auto& slot : lent_) {
    if (CurlLentLane* lent = slot.load(std::memory_order_acquire)) lent->loop()->Quiesce();
  }
}

LentLane* CurlTransport::LendLane() {
  try {
    std::lock_guard<std::mutex> lock(lent_mutex_);
    for (auto it = idle_lent_.begin(); it != idle_lent_.end(); ++it) {
      // A lane drained again for a late task stays until that is done.
      if ((*it)->loop()->Lend()) {
        CurlLentLane* lane = *it;
        idle_lent_.erase(it);
        return lane;
      }
    }
    if (lent_count_ == kMaxLentLanes) return nullptr;
    auto loop = std::make_unique<CurlNetworkLoop>(&pools_, static_cast<int>(lent_count_), true);
    if (!loop->Lend()) return nullptr;  // no epoll: nothing a lender could wait in
    auto* lane = new CurlLentLane(loop.release(), kFirstLentLane + static_cast<int>(lent_count_));
    lent_[lent_count_++].store(lane, std::memory_order_release);
    return lane;
  } catch (...) {
    return nullptr;
  }
}

void CurlTransport::ReturnLentLane(CurlLentLane* lane) {
  std::lock_guard<std::mutex> lock(lent_mutex_);
  idle_lent_.push_back(lane);
}

void CurlLentLane::Retire() {
  loop_->Retire([this] {
    if (g_transport) g_transport->ReturnLentLane(this);
  });
}

// ---- CurlNetworkLoop --------------------------------------------------------

CurlNetworkLoop* CurlNetworkLoop::Current() {
  return t_loop;
}

CurlNetworkLoop::CurlNetworkLoop(CurlHandlePools* pools, int index, bool lent)
    : pools_(pools), lent_(lent) {
  multi_ = curl_multi_init();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // Edge-triggered: every write is one wake-up and the counter is never read
  // back down (2^64 wake-ups would fill it), which saves a read per wake-up.
  epoll_event wake{};
  wake.events = EPOLLIN | EPOLLET;
  wake.data.fd = wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    LogLine("no epoll for the network thread; it polls through libcurl instead");
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
  } else {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlNetworkLoop::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlNetworkLoop::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  if (epoll_fd_ >= 0) {
    // Edge-triggered and never read, as the wake counter: each arming
    // clears it, each expiry is one wake-up.
    timer_fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    epoll_event timer{};
    timer.events = EPOLLIN | EPOLLET;
    timer.data.fd = timer_fd_;
    if (timer_fd_ >= 0 && epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, timer_fd_, &timer) != 0) {
      close(timer_fd_);
      timer_fd_ = -1;
    }
  }
  if (lent_) return;
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  thread_ = std::thread([&, index] {
    {
      // Notified under the lock: the waiting constructor owns the condition
      // variable and may return the moment it sees `started`.
      std::lock_guard<std::mutex> lock(started_mutex);
      // Named so that a profile or a debugger of the game shows whose it is.
      char name[16];
      std::snprintf(name, sizeof name, index == 0 ? "morwire-net" : "morwire-net%d", index);
      pthread_setname_np(pthread_self(), name);
      thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
      t_loop = this;
      orvex_common::EnsureSignalStack();
      started = true;
      started_cv.notify_one();
    }
    Run();
  });
  std::unique_lock<std::mutex> lock(started_mutex);
  started_cv.wait(lock, [&] { return started; });
}

void CurlNetworkLoop::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    has_tasks_.store(true);
  }
  if (lent_) {
    NotifyLent();
    return;
  }
  // An awake thread takes the task before it waits again; a sleeping one
  // needs one wake-up for all the tasks that pile up meanwhile.
  if (sleeping_.exchange(false)) Wake();
}

void CurlNetworkLoop::NotifyLent() {
  WakeLent();
  // Nobody drives a retired loop once its exchanges are done.
  if (owner_.load(std::memory_order_acquire) == kNobody) DrainSoon(nullptr);
}

void CurlNetworkLoop::PostFromCaller(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    has_tasks_.store(true);
  }
  if (PassWhileLenderWaits()) return;
  if (lent_) {
    NotifyLent();
  } else if (sleeping_.exchange(false)) {
    Wake();
  }
}

bool CurlNetworkLoop::BeginLentPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (exiting_) return false;
  in_pass_ = true;
  lent_tasks_.swap(tasks_);
  has_tasks_.store(false);
  return true;
}

void CurlNetworkLoop::EndLentPass() {
  std::lock_guard<std::mutex> lock(mutex_);
  in_pass_ = false;
  // Quiesce waits for the pass that ran when the process began to exit.
  if (exiting_) stopped_cv_.notify_all();
}

bool CurlNetworkLoop::PassWhileLenderWaits() {
  // Not from inside a pass of this loop (a handler run inline), nor where
  // the loop's thread is awake, the lender has left or waits with WebSocket
  // connections.
  if (timer_fd_ < 0 || t_loop == this || waiting_.load(std::memory_order_acquire) != kInEpoll) {
    return false;
  }
  if (lent_) {
    if (owner_.load(std::memory_order_acquire) != kLender) return false;
    ws::WsLoop* const ws = ws_.load(std::memory_order_acquire);
    if (ws && ws->HasConnections()) return false;
  }
  std::unique_lock<std::mutex> pass(pass_mutex_, std::try_to_lock);
  // A thread that woke meanwhile runs the task itself.
  if (!pass.owns_lock() || waiting_.load(std::memory_order_acquire) != kInEpoll) return false;
  // A network thread with exchanges in flight wakes for their sockets soon
  // anyway, and callers' passes would only hold it back from them there.
  if (!lent_ && !active_.empty()) return false;
  if (!BeginLentPass()) return false;
  CurlNetworkLoop* const outer = t_loop;
  t_loop = this;
  // For the pass this thread is the loop's: what a task asks of OnThread
  // must not wait for the thread asleep behind it.
  const std::thread::id sleeper = thread_id_.load(std::memory_order_relaxed);
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  try {
    RunPass(lent_tasks_);
  } catch (...) {
    LogLine("a caller's network pass failed; the loop's thread goes on at its next one");
  }
  thread_id_.store(sleeper, std::memory_order_release);
  t_loop = outer;
  EndLentPass();
  // The loop's thread sleeps on; what this pass started may be due before
  // it wakes.
  if (Watching()) {
    const Clock::time_point due = WakeDue();
    if (due < lender_due_) ArmLenderTimer(due);
  }
  return true;
}

void CurlNetworkLoop::ArmLenderTimer(Clock::time_point due) {
  // steady_clock is CLOCK_MONOTONIC here; a zero time would disarm instead.
  const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(due.time_since_epoch());
  itimerspec spec{};
  spec.it_value.tv_sec = static_cast<time_t>(since.count() / 1000000000);
  spec.it_value.tv_nsec = static_cast<long>(since.count() % 1000000000);
  if (spec.it_value.tv_sec == 0 && spec.it_value.tv_nsec == 0) spec.it_value.tv_nsec = 1;
  if (timerfd_settime(timer_fd_, TFD_TIMER_ABSTIME, &spec, nullptr) != 0) {
    // Without the timer only a wake-up makes the lender look again.
    Wake();
    return;
  }
  armed_due_ = due;
  lender_due_ = due;
}

void CurlNetworkLoop::DisarmTimer() {
  const itimerspec never{};
  if (timerfd_settime(timer_fd_, 0, &never, nullptr) == 0) armed_due_ = Clock::time_point::max();
}

void CurlNetworkLoop::Quiesce() {
  if (OnThread()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  exiting_ = true;
  if (lent_) {
    // The lender goes on running runnables; it only stops passing.
    stopped_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return !in_pass_; });
    return;
  }
  Wake();
  // Bounded: an exit must not hang on a network thread stuck in a handler's
  // executor; in that case the process ends around it.
  if (stopped_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopped_; })) {
    lock.unlock();
    thread_.join();
  }
}

void CurlNetworkLoop::Wake() {
  if (wake_fd_ < 0) {
    curl_multi_wakeup(multi_);
    return;
  }
  const uint64_t one = 1;
  // Nothing can go wrong here that needs an answer: the counter cannot fill.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

int CurlNetworkLoop::OnSocket(CURL*, curl_socket_t socket, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlNetworkLoop*>(self_ptr);
  if (what == CURL_POLL_REMOVE) {
    epoll_ctl(self->epoll_fd_, EPOLL_CTL_DEL, socket, nullptr);
    self->registered_.erase(socket);
    return 0;
  }
  epoll_event event{};
  event.data.fd = socket;
  if (what & CURL_POLL_IN) event.events |= EPOLLIN;
  if (what & CURL_POLL_OUT) event.events |= EPOLLOUT;
  // A socket leaves the set when its transfer ends, so a kept-alive
  // connection is added again by the next request and changed while it runs;
  // the other call covers a socket closed or reopened without a removal.
  const bool known = self->registered_.count(socket) != 0;
  if (epoll_ctl(self->epoll_fd_, known ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, socket, &event) != 0) {
    if (errno == ENOENT || errno == EEXIST) {
      epoll_ctl(self->epoll_fd_, known ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, socket, &event);
    }
  }
  self->registered_.insert(socket);
  return 0;
}

int CurlNetworkLoop::OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlNetworkLoop*>(self_ptr);
  self->timer_set_ = timeout_ms >= 0;
  if (self->timer_set_) self->timer_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

void CurlNetworkLoop::RunTimerIfDue() {
  if (!timer_set_ || Clock::now() < timer_due_) return;
  timer_set_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

Clock::time_point CurlNetworkLoop::WakeDue() const {
  Clock::time_point due = NextDue();
  if (timer_set_) due = std::min(due, timer_due_);
  if (!gathering_.empty()) due = std::min(due, gathering_.front().first);
  return due;
}

int CurlNetworkLoop::WaitMs(Clock::time_point now) const {
  return MsUntil(now, WakeDue());
}

int CurlNetworkLoop::MsUntil(Clock::time_point now, Clock::time_point due) {
  // Nothing due: the thread sleeps until a socket or a task wakes it.
  if (due == Clock::time_point::max()) return -1;
  // Rounded up: waking a little early would only spin until it is due.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  return static_cast<int>(std::clamp<long long>(ms, 0, kLongestPollMs));
}

void CurlNetworkLoop::MarkTouched(CurlExchange* exchange) {
  if (exchange->touched_ || !exchange->easy_) return;
  auto it = active_.find(exchange->easy_);
  if (it == active_.end()) return;
  exchange->touched_ = true;
  touched_.push_back(it->second);
}

void CurlNetworkLoop::GatherPass(CurlExchange* exchange, Clock::time_point now) {
  if (exchange->gathering_ || exchange->touched_ || !exchange->easy_) return;
  auto it = active_.find(exchange->easy_);
  if (it == active_.end()) return;
  exchange->gathering_ = true;
  // Every gather lasts as long, so appending keeps the list in due order.
  gathering_.emplace_back(now + kPassGather, it->second);
}

void CurlNetworkLoop::EndGatheredPasses(Clock::time_point now) {
  size_t due = 0;
  while (due < gathering_.size() && gathering_[due].first <= now) {
    CurlExchange* exchange = gathering_[due].second.get();
    exchange->gathering_ = false;
    MarkTouched(exchange);
    ++due;
  }
  gathering_.erase(gathering_.begin(), gathering_.begin() + static_cast<std::ptrdiff_t>(due));
}

void CurlNetworkLoop::DropGather(CurlExchange* exchange) {
  if (!exchange->gathering_) return;
  exchange->gathering_ = false;
  // A gather that no longer waits must not wake the thread when due.
  for (auto it = gathering_.begin(); it != gathering_.end(); ++it) {
    if (it->second.get() == exchange) {
      gathering_.erase(it);
      return;
    }
  }
}

void CurlNetworkLoop::Remove(CurlExchange* exchange) {
  DropGather(exchange);
  curl_multi_remove_handle(multi_, exchange->easy_);
  exchange->in_multi_ = false;
  active_.erase(exchange->easy_);
}

void CurlNetworkLoop::Finish(const std::shared_ptr<CurlExchange>& exchange,
                             ExchangeOutcome outcome) {
  if (exchange->ended_) return;
  exchange->ended_ = true;
  std::shared_ptr<ExchangeSink> sink = std::move(exchange->sink_);
  if (sink) sink->OnDone(std::move(outcome));
}

void CurlNetworkLoop::CollectFinished() {
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
    if (message->msg != CURLMSG_DONE) continue;
    auto it = active_.find(message->easy_handle);
    if (it == active_.end()) continue;
    std::shared_ptr<CurlExchange> exchange = it->second;
    const CURLcode result = message->data.result;
    Remove(exchange.get());
    // A handle that ended while held back keeps that state inside libcurl.
    exchange->reusable_ = !exchange->receive_paused_ && !exchange->send_paused_;
    EndWith(exchange, result);
  }
}

void CurlNetworkLoop::EndWith(const std::shared_ptr<CurlExchange>& exchange, CURLcode result) {
  ExchangeOutcome outcome;
  if (result == CURLE_OK) {
    outcome.ok = true;
  } else {
    long os_errno = 0;
    curl_easy_getinfo(exchange->easy_, CURLINFO_OS_ERRNO, &os_errno);
    long request_bytes = 0;
    curl_easy_getinfo(exchange->easy_, CURLINFO_REQUEST_SIZE, &request_bytes);
    CurlFailureStage stage;
    stage.request_sent = request_bytes > 0;
    // Headers are handed over line by line, so an oversized line shows as
    // a head that began and never ended (or never began at all).
    stage.head_pending =
        exchange->head_started_ || (stage.request_sent && !exchange->head_delivered_);
    outcome = exchange->decode_failed_
                  ? MapCurlFailure(CURLE_BAD_CONTENT_ENCODING, 0,
                                   "the body does not decode as its Content-Encoding says")
                  : MapCurlFailure(result, os_errno, exchange->error_, stage);
  }
  curl_off_t down = 0;
  long header_bytes = 0;
  curl_easy_getinfo(exchange->easy_, CURLINFO_SIZE_DOWNLOAD_T, &down);
  curl_easy_getinfo(exchange->easy_, CURLINFO_HEADER_SIZE, &header_bytes);
  outcome.received_bytes = static_cast<int64_t>(down) + header_bytes;
  exchange->ReleaseHandle();
  Finish(exchange, std::move(outcome));
}

void CurlNetworkLoop::FailSoon(CurlExchange* exchange, CURLcode result) {
  auto it = active_.find(exchange->easy_);
  if (it != active_.end()) failed_.emplace_back(it->second, result);
}

void CurlNetworkLoop::EndFailed() {
  std::vector<std::pair<std::shared_ptr<CurlExchange>, CURLcode>> failed;
  failed.swap(failed_);
  for (auto& [exchange, result] : failed) {
    if (exchange->ended_ || !exchange->easy_) continue;
    Remove(exchange.get());
    EndWith(exchange, result);
  }
}

void CurlNetworkLoop::CheckStalls(Clock::time_point now) {
  std::vector<std::shared_ptr<CurlExchange>> stalled;
  for (auto& [easy, exchange] : active_) {
    if (exchange->receive_paused_ || exchange->send_paused_) {
      exchange->deadline_.Hold();
    } else if (exchange->deadline_.Expired(now)) {
      stalled.push_back(exchange);
    }
  }
  for (auto& exchange : stalled) {
    Remove(exchange.get());
    exchange->ReleaseHandle();
    Finish(exchange, exchange->deadline_.Failure(CURLE_OPERATION_TIMEDOUT));
  }
}

void CurlNetworkLoop::EndPass() {
  std::vector<std::shared_ptr<CurlExchange>> touched;
  touched.swap(touched_);
  for (auto& exchange : touched) {
    exchange->touched_ = false;
    // This pass end takes the bytes a gathered one waited for.
    DropGather(exchange.get());
    if (!exchange->ended_ && exchange->sink_) {
      std::shared_ptr<ExchangeSink> sink = exchange->sink_;
      sink->OnPassEnd();
    }
  }
  // The list keeps its room for the next pass, unless this one's pass ends
  // touched more already.
  touched.clear();
  if (touched_.empty()) touched_.swap(touched);
}

Clock::time_point CurlNetworkLoop::NextDue() const {
  Clock::time_point due = pools_->NextDrop();
  for (const auto& [easy, exchange] : active_) due = std::min(due, exchange->deadline_.due());
  return due;
}

void CurlNetworkLoop::RunPass(std::vector<std::function<void()>>& tasks) {
  for (auto& task : tasks) {
    try {
      task();
    } catch (...) {
      LogLine("a network task threw; the exception was dropped");
    }
  }
  tasks.clear();
  // Before libcurl runs the transfers again, which could carry one that
  // failed on resume to an end that looks whole.
  EndFailed();
  int running = 0;
  if (epoll_fd_ < 0) {
    curl_multi_perform(multi_, &running);
  } else {
    RunTimerIfDue();
  }
  CollectFinished();
  const Clock::time_point now = Clock::now();
  CheckStalls(now);
  pools_->DropIdle(now);
  EndGatheredPasses(now);
  EndPass();
}

void CurlNetworkLoop::Run() {
  std::vector<std::function<void()>> tasks;
  // Let go only while this thread sleeps in epoll, where a caller that
  // waits for its request may run its start itself (PassWhileLenderWaits).
  std::unique_lock<std::mutex> pass(pass_mutex_);
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (exiting_) {
        stopped_ = true;
        stopped_cv_.notify_all();
        return;
      }
      tasks.swap(tasks_);
      has_tasks_.store(false);
    }
    RunPass(tasks);
    // With tasks already queued the sockets are only looked at, so neither
    // side waits for the other; otherwise the thread sleeps until a socket,
    // a task or a timer wants it.
    sleeping_.store(true);
    const bool busy = has_tasks_.load();
    if (busy) sleeping_.store(false);
    if (epoll_fd_ < 0) {
      // libcurl's own timeout shortens the wait by itself.
      const Clock::time_point now = Clock::now();
      const int wait = MsUntil(now, NextDue());
      curl_multi_poll(multi_, nullptr, 0, busy ? 0 : (wait < 0 ? kLongestPollMs : wait), nullptr);
      sleeping_.store(false);
      continue;
    }
    epoll_event events[64];
    int count = -1;
    if (!busy && pass_worked_ && spin_.enabled()) {
      // The one spin policy (orvex_common::SpinPhase), over the task flag and
      // a look at the sockets every few polls; sleeping_ stays clear, so a
      // Post during it costs no wake-up.
      sleeping_.store(false);
      int polls = 0;
      const bool found = spin_.Spin([&] {
        if (has_tasks_.load(std::memory_order_acquire)) return true;
        if (++polls % kSpinFlagPolls != 0) return false;
        count = epoll_wait(epoll_fd_, events, 64, 0);
        return count > 0 || (timer_set_ && Clock::now() >= timer_due_);
      });
      if (found) {
        count = std::max(count, 0);
      } else {
        count = -1;
        sleeping_.store(true);
      }
    }
    pass_worked_ = false;
    if (count < 0) {
      const bool now_busy = has_tasks_.load();
      if (now_busy) sleeping_.store(false);
      const Clock::time_point now = Clock::now();
      const Clock::time_point due = WakeDue();
      const int wait_ms = now_busy ? 0 : MsUntil(now, due);
      if (wait_ms != 0 && timer_fd_ >= 0) {
        // A timer that went off already wakes nobody; one that a caller's
        // pass armed for what is over now would wake this thread for nothing.
        if (armed_due_ <= now) {
          armed_due_ = Clock::time_point::max();
        } else if (due == Clock::time_point::max() && armed_due_ != due) {
          DisarmTimer();
        }
        lender_due_ = std::min(due, armed_due_);
        waiting_.store(kInEpoll);
        pass.unlock();
        count = epoll_wait(epoll_fd_, events, 64, wait_ms);
        pass.lock();
        waiting_.store(kAwake);
        lender_due_ = Clock::time_point::max();
      } else {
        count = epoll_wait(epoll_fd_, events, 64, wait_ms);
      }
      if (count > 0 || has_tasks_.load()) spin_.Woke();
    }
    sleeping_.store(false);
    HandleEvents(events, count);
  }
}

// ---- Lent loops -------------------------------------------------------------

namespace {

// What a lender waits for while the loop is idle or waits elsewhere.
struct LentWait {
  Cronet_Executor_ReadyFunc ready;
  void* context;
  const std::atomic<bool>* has_tasks;
};

}  // namespace

bool CurlNetworkLoop::LentReady(void* args) {
  const auto* wait = static_cast<const LentWait*>(args);
  return wait->has_tasks->load(std::memory_order_acquire) || wait->ready(wait->context);
}

void CurlNetworkLoop::WakeFromAttach(void* self) {
  static_cast<CurlNetworkLoop*>(self)->WakeLent();
}

bool CurlNetworkLoop::Lend() {
  if (epoll_fd_ < 0) return false;
  int nobody = kNobody;
  return owner_.compare_exchange_strong(nobody, kLender, std::memory_order_acq_rel);
}

void CurlNetworkLoop::RunLent(Cronet_Executor_ReadyFunc ready, void* context, ws::WsLoop* ws) {
  const std::thread::id me = std::this_thread::get_id();
  if (thread_id_.load(std::memory_order_relaxed) != me) {
    thread_id_.store(me, std::memory_order_release);
  }
  if (ws_.load(std::memory_order_relaxed) != ws) {
    ws_.store(ws, std::memory_order_release);
    // A connection that starts while the lender waits in epoll moves it.
    if (ws) ws->SetAttachWake(&CurlNetworkLoop::WakeFromAttach, this);
  }
  CurlNetworkLoop* const outer = t_loop;
  t_loop = this;
  const LentWait wait{ready, context, &has_tasks_};
  epoll_event events[64];
  // Let go only while this thread waits (PassWhileLenderWaits). A caller's
  // pass holds the loop for a moment: with runnables waiting, this thread
  // runs those rather than wait for it.
  std::unique_lock<std::mutex> pass(pass_mutex_, std::defer_lock);
  auto take_loop = [&] {
    if (pass.try_lock()) return true;
    if (ready(context)) return false;
    pass.lock();
    return true;
  };
  if (!take_loop()) {
    t_loop = outer;
    return;
  }
  // The sockets were looked at by the wait this thread just woke from.
  bool looked = false;
  try {
    for (;;) {
      if (!BeginLentPass()) {
        // The process is exiting: runnables still run, the network no more.
        pass.unlock();
        parker_.Wait([&] { return ready(context); });
        break;
      }
      // The WebSocket loop watches this loop's epoll from before the look
      // at the sockets, so what arrives after it reaches either wait.
      if (ws) ws->Watch(epoll_fd_);
      // The sockets are looked at without waiting first: a wait that
      // started with events pending might not see them again. With no
      // exchange, timer or gather the set holds only the wake counter, whose
      // news has_tasks_ carries: a lender that runs a request's handlers one
      // batch after another makes no system call between them. Nor does a
      // lender that just woke with every event the set held: what came since
      // is still pending for its next wait in epoll.
      const bool fresh = std::exchange(looked, false);
      const int count = Watching() && !fresh ? epoll_wait(epoll_fd_, events, 64, 0) : 0;
      HandleEvents(events, count);
      RunPass(lent_tasks_);
      EndLentPass();
      if (ws) ws->Poll();
      if (ready(context)) break;
      if (count > 0 || has_tasks_.load()) continue;
      // The WebSocket loop's wait sees only what comes after its watch began.
      if (fresh && ws && ws->HasConnections()) continue;
      const bool idle = !Watching();
      waiting_.store(kInEpoll);
      // Pairs with the fence in WakeLent: either the waker sees waiting_,
      // or this sees what the waker stored before it.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      void* const args = const_cast<LentWait*>(&wait);
      if (LentReady(args)) {
        waiting_.store(kAwake);
        continue;
      }
      // Without WebSocket connections the lender waits in this loop's epoll,
      // where a caller may drive it; a connection that starts from now on
      // wakes it there. Looked at after the fence for that reason.
      const bool ws_live = ws && ws->HasConnections();
      if (idle && ws_live) {
        // No exchange to watch: the lender waits in the WebSocket loop.
        waiting_.store(kParked);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (LentReady(args)) {
          waiting_.store(kAwake);
          continue;
        }
        pass.unlock();
        ws->RunUntil(&CurlNetworkLoop::LentReady, args);
        if (!take_loop()) break;
      } else if (ws_live) {
        // One wait for both: the WebSocket loop watches this loop's epoll.
        const int wait_ms = WaitMs(Clock::now());
        pass.unlock();
        ws->WaitWatching(&CurlNetworkLoop::LentReady, args, wait_ms);
        if (!take_loop()) break;
      } else {
        // Idle, without end: a caller that starts a request meanwhile runs
        // its pass itself and arms timer_fd_ for what it started.
        const Clock::time_point now = Clock::now();
        const Clock::time_point due = idle ? Clock::time_point::max() : WakeDue();
        const int wait_ms = MsUntil(now, due);
        // A timer that went off already wakes nobody.
        if (armed_due_ <= now) armed_due_ = Clock::time_point::max();
        lender_due_ = std::min(due, armed_due_);
        pass.unlock();
        const int woke = epoll_wait(epoll_fd_, events, 64, wait_ms);
        // Sockets still ready are reported again; a timer's expiry is
        // looked at by the next pass anyway.
        if (!take_loop()) break;
        waiting_.store(kAwake);
        lender_due_ = Clock::time_point::max();
        HandleEvents(events, woke);
        looked = woke >= 0 && woke < 64;
      }
      waiting_.store(kAwake);
    }
  } catch (...) {
    // A task's failure is caught in RunPass; this is libcurl or memory.
    LogLine("a lent network pass failed; it goes on at the next one");
  }
  waiting_.store(kAwake);
  t_loop = outer;
}

void CurlNetworkLoop::WakeLent() {
  parker_.Notify();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  const int waiting = waiting_.load(std::memory_order_relaxed);
  if (waiting == kInEpoll) {
    int expected = kInEpoll;
    if (waiting_.compare_exchange_strong(expected, kAwake)) Wake();
  } else if (waiting == kParked) {
    if (ws::WsLoop* ws = ws_.load(std::memory_order_acquire)) ws->Wake();
  }
}

void CurlNetworkLoop::Retire(std::function<void()> done) {
  if (ws::WsLoop* ws = ws_.exchange(nullptr, std::memory_order_acq_rel)) {
    ws->SetAttachWake(nullptr, nullptr);
  }
  owner_.store(kNobody, std::memory_order_release);
  if (!DrainSoon(std::move(done))) {
    // No thread to finish on, or one drains already: the exchanges wait
    // for the next lender.
  }
}

bool CurlNetworkLoop::DrainSoon(std::function<void()> done) {
  int nobody = kNobody;
  if (!owner_.compare_exchange_strong(nobody, kDrainer, std::memory_order_acq_rel)) return false;
  try {
    std::thread([this, done = std::move(done)] {
      orvex_common::EnsureSignalStack();
      Drain();
      owner_.store(kNobody, std::memory_order_release);
      // A task posted while the drain ended is run by a drain of its own.
      if (has_tasks_.load()) DrainSoon(nullptr);
      if (done) done();
    }).detach();
  } catch (...) {
    owner_.store(kNobody, std::memory_order_release);
    if (done) done();
    return false;
  }
  return true;
}

void CurlNetworkLoop::Drain() {
  thread_id_.store(std::this_thread::get_id(), std::memory_order_release);
  t_loop = this;
  epoll_event events[64];
  std::unique_lock<std::mutex> pass(pass_mutex_);
  for (;;) {
    if (!BeginLentPass()) return;
    RunPass(lent_tasks_);
    EndLentPass();
    if (active_.empty() && !has_tasks_.load()) return;
    // Posts reach a drainer as they reach a lender waiting in epoll.
    waiting_.store(kInEpoll);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    const int wait_ms = has_tasks_.load() ? 0 : WaitMs(Clock::now());
    pass.unlock();
    const int count = epoll_wait(epoll_fd_, events, 64, wait_ms);
    pass.lock();
    waiting_.store(kAwake);
    HandleEvents(events, count);
  }
}

void CurlNetworkLoop::HandleEvents(const epoll_event* events, int count) {
  int running = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd_ || fd == timer_fd_) continue;  // edge-triggered: nothing to read
    int flags = 0;
    if (events[i].events & EPOLLIN) flags |= CURL_CSELECT_IN;
    if (events[i].events & EPOLLOUT) flags |= CURL_CSELECT_OUT;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) flags |= CURL_CSELECT_ERR;
    curl_multi_socket_action(multi_, fd, flags, &running);
  }
}

}  // namespace morwire::curl

namespace morwire {

Transport& GetTransport() {
  // Never destroyed: requests may still be alive when static destruction
  // runs, and the network thread must not see its own object torn down. The
  // exit hook only parks the thread.
  static curl::CurlTransport* transport = [] {
    auto* created = new curl::CurlTransport;
    curl::g_transport = created;
    std::atexit(&curl::QuiesceAtExit);
    return created;
  }();
  return *transport;
}

}  // namespace morwire
