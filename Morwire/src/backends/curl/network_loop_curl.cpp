// The curl backend's network thread: tasks posted from any thread, libcurl's
// sockets on epoll, its timer, stalled transfers, and the spin after a busy
// pass that spares the next request a wake-up.
#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "backends/curl/transport_curl.h"
#include "log.h"
#include "orvex_common/signal_stack.h"

namespace morwire::curl {

namespace {

constexpr int kMaxPollMs = 1000;
// Looks at the task flag between two looks at the sockets while spinning: a
// flag costs a cache line, a look at the sockets a system call.
constexpr int kSpinFlagPolls = 16;

CurlTransport* g_transport = nullptr;

void QuiesceAtExit() {
  if (g_transport) g_transport->Quiesce();
}

}  // namespace

CurlTransport::CurlTransport() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  multi_ = curl_multi_init();
  epoll_fd_ = epoll_create1(EPOLL_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  epoll_event wake{};
  wake.events = EPOLLIN;
  wake.data.fd = wake_fd_;
  if (epoll_fd_ < 0 || wake_fd_ < 0 || epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, wake_fd_, &wake) != 0) {
    LogLine("no epoll for the network thread; it polls through libcurl instead");
    if (epoll_fd_ >= 0) close(epoll_fd_);
    if (wake_fd_ >= 0) close(wake_fd_);
    epoll_fd_ = wake_fd_ = -1;
  } else {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlTransport::OnSocket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlTransport::OnTimer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  }
  std::mutex started_mutex;
  std::condition_variable started_cv;
  bool started = false;
  thread_ = std::thread([&] {
    {
      // Notified under the lock: the waiting constructor owns the condition
      // variable and may return the moment it sees `started`.
      std::lock_guard<std::mutex> lock(started_mutex);
      // Named so that a profile or a debugger of the game shows whose it is.
      pthread_setname_np(pthread_self(), "morwire-net");
      thread_id_ = std::this_thread::get_id();
      orvex_common::EnsureSignalStack();
      started = true;
      started_cv.notify_one();
    }
    Run();
  });
  std::unique_lock<std::mutex> lock(started_mutex);
  started_cv.wait(lock, [&] { return started; });
}

void CurlTransport::Post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tasks_.push_back(std::move(task));
    has_tasks_.store(true);
  }
  // An awake thread takes the task before it waits again; a sleeping one
  // needs one wake-up for all the tasks that pile up meanwhile.
  if (sleeping_.exchange(false)) Wake();
}

void CurlTransport::Quiesce() {
  if (OnNetworkThread()) return;
  std::unique_lock<std::mutex> lock(mutex_);
  exiting_ = true;
  Wake();
  // Bounded: an exit must not hang on a network thread stuck in a handler's
  // executor; in that case the process ends around it.
  if (stopped_cv_.wait_for(lock, std::chrono::seconds(2), [this] { return stopped_; })) {
    lock.unlock();
    thread_.join();
  }
}

void CurlTransport::Wake() {
  if (wake_fd_ < 0) {
    curl_multi_wakeup(multi_);
    return;
  }
  const uint64_t one = 1;
  // A full counter already wakes the thread; nothing else can go wrong here.
  [[maybe_unused]] const ssize_t written = write(wake_fd_, &one, sizeof one);
}

int CurlTransport::OnSocket(CURL*, curl_socket_t socket, int what, void* self_ptr, void*) {
  auto* self = static_cast<CurlTransport*>(self_ptr);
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

int CurlTransport::OnTimer(CURLM*, long timeout_ms, void* self_ptr) {
  auto* self = static_cast<CurlTransport*>(self_ptr);
  self->timer_set_ = timeout_ms >= 0;
  if (self->timer_set_) self->timer_due_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
  return 0;
}

void CurlTransport::RunTimerIfDue() {
  if (!timer_set_ || Clock::now() < timer_due_) return;
  timer_set_ = false;
  int running = 0;
  curl_multi_socket_action(multi_, CURL_SOCKET_TIMEOUT, 0, &running);
}

int CurlTransport::WaitMs(Clock::time_point now) const {
  int wait = PollTimeoutMs(now);
  if (timer_set_) {
    // Rounded up: waking a little early would only spin until it is due.
    const auto due = std::chrono::ceil<std::chrono::milliseconds>(timer_due_ - now).count();
    wait = static_cast<int>(std::clamp<long long>(due, 0, wait));
  }
  return wait;
}

void CurlTransport::MarkTouched(CurlExchange* exchange) {
  if (exchange->touched_ || !exchange->easy_) return;
  auto it = active_.find(exchange->easy_);
  if (it == active_.end()) return;
  exchange->touched_ = true;
  touched_.push_back(it->second);
}

void CurlTransport::Remove(CurlExchange* exchange) {
  curl_multi_remove_handle(multi_, exchange->easy_);
  exchange->in_multi_ = false;
  active_.erase(exchange->easy_);
}

void CurlTransport::Finish(const std::shared_ptr<CurlExchange>& exchange, ExchangeOutcome outcome) {
  if (exchange->ended_) return;
  exchange->ended_ = true;
  // The caller's next request usually follows within a few wake-ups.
  NoteWork(*exchange->config_);
  std::shared_ptr<ExchangeSink> sink = std::move(exchange->sink_);
  if (sink) sink->OnDone(std::move(outcome));
}

void CurlTransport::CollectFinished() {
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
}

void CurlTransport::CheckStalls(Clock::time_point now) {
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

void CurlTransport::EndPass() {
  std::vector<std::shared_ptr<CurlExchange>> touched;
  touched.swap(touched_);
  for (auto& exchange : touched) {
    exchange->touched_ = false;
    if (!exchange->ended_ && exchange->sink_) {
      std::shared_ptr<ExchangeSink> sink = exchange->sink_;
      sink->OnPassEnd();
    }
  }
}

int CurlTransport::PollTimeoutMs(Clock::time_point now) const {
  Clock::duration wait = std::chrono::milliseconds(kMaxPollMs);
  for (const auto& [easy, exchange] : active_) {
    if (exchange->deadline_.due() != Clock::time_point::max()) {
      wait = std::min(wait, exchange->deadline_.due() - now);
    }
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wait).count() + 1;
  return static_cast<int>(std::clamp<long long>(ms, 0, kMaxPollMs));
}

void CurlTransport::Run() {
  std::vector<std::function<void()>> tasks;
  for (;;) {
    const Clock::time_point pass_start = Clock::now();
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
    for (auto& task : tasks) {
      try {
        task();
      } catch (...) {
        LogLine("a network task threw; the exception was dropped");
      }
    }
    tasks.clear();
    int running = 0;
    if (epoll_fd_ < 0) {
      curl_multi_perform(multi_, &running);
    } else {
      RunTimerIfDue();
    }
    CollectFinished();
    const Clock::time_point now = Clock::now();
    CheckStalls(now);
    pools_.DropIdle(now);
    EndPass();
    if (pass_spin_us_ > 0) {
      // The engine's spin at least; longer while requests keep coming back
      // soon after the last busy pass (a caller that fetches one thing after
      // another).
      spin_window_.Work(pass_start);
      spin_window_.Idle(now);
      spin_until_ = std::max(
          {spin_until_, now + std::chrono::microseconds(pass_spin_us_), spin_window_.Deadline()});
    }
    pass_spin_us_ = 0;
    if (epoll_fd_ < 0) {
      // With tasks already queued the sockets are only looked at, so neither
      // side waits for the other.
      sleeping_.store(true);
      const bool busy = has_tasks_.load();
      if (busy) sleeping_.store(false);
      curl_multi_poll(multi_, nullptr, 0, busy ? 0 : PollTimeoutMs(Clock::now()), nullptr);
      sleeping_.store(false);
      continue;
    }
    epoll_event events[64];
    // After a busy pass more work tends to follow at once (the caller's next
    // request, the server's answer): polling for it a little while spares
    // this thread a sleep and the poster the system call that wakes it. An
    // idle pass never spins, so an idle engine costs no CPU.
    int count = Clock::now() < spin_until_ && !has_tasks_.load()
                    ? SpinForWork(spin_until_, events, 64)
                    : -1;
    if (count < 0) {
      sleeping_.store(true);
      const bool busy = has_tasks_.load();
      if (busy) sleeping_.store(false);
      count = epoll_wait(epoll_fd_, events, 64, busy ? 0 : WaitMs(Clock::now()));
      sleeping_.store(false);
    }
    HandleEvents(events, count);
  }
}

int CurlTransport::SpinForWork(Clock::time_point deadline, epoll_event* events, int capacity) {
  for (;;) {
    for (int i = 0; i < kSpinFlagPolls; ++i) {
      if (has_tasks_.load(std::memory_order_acquire)) return 0;
      orvex_common::CpuRelax();
    }
    const int count = epoll_wait(epoll_fd_, events, capacity, 0);
    if (count > 0) return count;
    const Clock::time_point now = Clock::now();
    if (timer_set_ && now >= timer_due_) return 0;
    if (now >= deadline) return -1;
  }
}

void CurlTransport::HandleEvents(const epoll_event* events, int count) {
  int running = 0;
  for (int i = 0; i < count; ++i) {
    const int fd = events[i].data.fd;
    if (fd == wake_fd_) {
      uint64_t value = 0;
      [[maybe_unused]] const ssize_t got = read(wake_fd_, &value, sizeof value);
      continue;
    }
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
