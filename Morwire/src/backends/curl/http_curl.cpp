// The Linux backend: one network thread drives every exchange of the process
// through one libcurl multi handle.
#include <curl/curl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backends/curl/content_decoder_curl.h"
#include "backends/curl/errors_curl.h"
#include "backends/curl/hsts_cache_curl.h"
#include "http_util.h"
#include "log.h"
#include "net_error.h"
#include "orvex_common/signal_stack.h"
#include "orvex_common/spin.h"
#include "response_head_parser.h"
#include "transport.h"

namespace morwire {

namespace {

using Clock = std::chrono::steady_clock;

// Large receive chunks: fewer reads from the socket and fewer handler passes
// per megabyte of a big body. libcurl allocates it lazily, so small
// responses touch only its first pages.
constexpr long kReceiveBufferSize = 512 * 1024;
constexpr int kMaxPollMs = 1000;
// Looks at the task flag between two looks at the sockets while spinning: a
// flag costs a cache line, a look at the sockets a system call.
constexpr int kSpinFlagPolls = 16;
// The longest the network thread spins, past the engines' own spin, while
// busy passes follow one another that closely.
constexpr auto kAdaptiveSpinLimit = std::chrono::microseconds(1000);
// Finished easy handles are kept for the next exchange of the same engine:
// a new handle costs allocations and, with a storage path, a read of the
// alt-svc and HSTS files.
constexpr size_t kMaxIdleHandles = 16;
constexpr auto kIdleHandleLifetime = std::chrono::seconds(30);
// An alt-svc entry lives a day unless its header says otherwise; a repeated
// header rewrites the file once an hour, so the entry on disk stays fresh.
constexpr auto kAltSvcRenewal = std::chrono::hours(1);
constexpr size_t kMaxAltSvcOrigins = 256;
// Decoded body bytes go to the sink this much at a time: what waits while
// the sink holds the transfer back is at most one piece and one raw chunk.
constexpr size_t kDecodedPiece = 64 * 1024;

class CurlTransport;

bool HasHeader(const HeaderList& headers, const char* name) {
  return FindHeader(headers, name) != nullptr;
}

const char* ProtocolName(long version) {
  switch (version) {
    case CURL_HTTP_VERSION_1_0:
      return "http/1.0";
    case CURL_HTTP_VERSION_1_1:
      return "http/1.1";
    case CURL_HTTP_VERSION_2_0:
      return "h2";
    case CURL_HTTP_VERSION_3:
      return "h3";
    default:
      return "unknown";
  }
}

class CurlExchange final : public Exchange {
 public:
  CurlExchange(CurlTransport* transport, std::shared_ptr<ExchangeSink> sink,
               std::shared_ptr<const EngineConfig> config)
      : transport_(transport),
        sink_(std::move(sink)),
        config_(std::move(config)),
        stall_(std::chrono::milliseconds(config_->stall_timeout_ms)) {
    error_[0] = '\0';
  }
  ~CurlExchange() override;

  void ResumeReceive() override;
  void ResumeSend() override;
  void RequestPassEnd() override;
  void Abort() override;

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* self);
  static size_t OnBody(char* data, size_t size, size_t count, void* self);
  static size_t OnPull(char* dest, size_t size, size_t count, void* self);
  static int OnProgress(void* self, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal,
                        curl_off_t ulnow);

  void Touch();
  size_t HeaderLine(char* data, size_t length);
  size_t Body(char* data, size_t length);
  // Body() for an encoded body: decodes `data` a piece at a time.
  size_t DecodedBody(const char* data, size_t length);
  size_t Pull(char* dest, size_t size);
  // Gives the easy handle back. When the response may have changed the
  // alt-svc or HSTS cache, libcurl writes the files here, so they are on disk
  // before the request's final handler runs.
  void ReleaseHandle();

  CurlTransport* transport_;  // not owned; never destroyed
  std::shared_ptr<ExchangeSink> sink_;  // reset once the exchange has ended
  std::shared_ptr<const EngineConfig> config_;
  CURL* easy_ = nullptr;
  uint64_t generation_ = 0;      // of the storage files when the handle loaded them
  bool reusable_ = false;        // the transfer ran to its end inside libcurl
  std::string alt_svc_;        // the values of the Alt-Svc headers that came
  bool hsts_seen_ = false;     // a Strict-Transport-Security header came
  curl_slist* headers_ = nullptr;
  char error_[CURL_ERROR_SIZE];
  bool in_multi_ = false;
  bool ended_ = false;
  bool receive_paused_ = false;
  bool send_paused_ = false;
  bool touched_ = false;  // listed for this pass's OnPassEnd
  std::string url_;  // what this exchange asked for; redirects resolve against it
  ResponseHeadParser parser_;
  bool decode_ = false;           // Accept-Encoding is ours, so are the codings
  // Content decoding. libcurl delivers the bytes of a call that paused again
  // on resume; `replay_skip_` of them (counted from the start of that call)
  // were fed to the decoder already. `decoded_` is output the sink refused.
  std::unique_ptr<ContentDecoder> decoder_;
  std::unique_ptr<char[]> piece_;  // kDecodedPiece bytes, made on first use
  std::string decoded_;
  size_t replay_skip_ = 0;
  bool decode_ended_ = false;
  bool decode_failed_ = false;
  bool head_started_ = false;
  bool head_delivered_ = false;  // the final head went to the sink
  Clock::time_point last_activity_;
  Clock::duration stall_;
  curl_off_t last_down_ = 0;
  curl_off_t last_up_ = 0;
};

class CurlTransport final : public Transport {
 public:
  CurlTransport();

  void Post(std::function<void()> task) override;
  bool OnNetworkThread() const override { return std::this_thread::get_id() == thread_id_; }
  std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec, std::shared_ptr<ExchangeSink> sink,
                                  ExchangeOutcome* failure) override;
  ExchangeOutcome MakeFailure(RuleFailure kind, std::string message) const override {
    return CurlRuleFailure(kind, std::move(message));
  }

  // Network thread.
  void Remove(CurlExchange* exchange);
  void ReturnHandle(CurlExchange* exchange);
  void MarkTouched(CurlExchange* exchange);
  // The pass served a request of this engine: the thread spins as long as
  // its settings say before it sleeps.
  void NoteWork(const EngineConfig& config) {
    pass_spin_us_ = std::max(pass_spin_us_, config.network_spin_us);
  }

  // At process exit: stops the network thread between two passes so nothing
  // is mid-transfer while the C and TLS libraries clean up behind it.
  void Quiesce();

 private:
  void Run();
  void Wake();
  // libcurl tells which sockets to watch and when its next timeout is due,
  // so a pass touches only the transfers that have something to do.
  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  void RunTimerIfDue();
  int WaitMs(Clock::time_point now) const;
  void CollectFinished();
  void CheckStalls(Clock::time_point now);
  void EndPass();
  int PollTimeoutMs(Clock::time_point now) const;
  // Polls the sockets and the task flag until `deadline`: the number of
  // socket events, 0 for tasks or a due timer, -1 when nothing came.
  int SpinForWork(Clock::time_point deadline, epoll_event* events, int capacity);
  void HandleEvents(const epoll_event* events, int count);
  void Finish(const std::shared_ptr<CurlExchange>& exchange, ExchangeOutcome outcome);
  CURL* TakeHandle(const std::shared_ptr<const EngineConfig>& config, uint64_t* generation);
  void DropIdle(Clock::time_point now);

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
    uint64_t generation = 0;
    std::vector<IdleHandle> idle;
  };
  HandlePool& PoolFor(const std::shared_ptr<const EngineConfig>& config);
  // Cleans a handle up without writing its storage files: it holds nothing
  // the files do not, or an older copy that must not overwrite them.
  static void Discard(HandlePool& pool, CURL* easy);
  // Whether the exchange's Alt-Svc headers say what the file does not yet.
  static bool AltSvcIsNew(HandlePool& pool, const CurlExchange& exchange);

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;  // -1: the loop falls back to curl_multi_poll
  int wake_fd_ = -1;
  bool timer_set_ = false;  // network thread only, as the three below
  Clock::time_point timer_due_;
  int64_t pass_spin_us_ = 0;  // the longest spin of the requests this pass served
  // The end of the spin that the last busy pass started. A pass that only ran
  // a libcurl timer leaves it as it is: such timers come due often during a
  // transfer, and ending the spin at each would put the thread to sleep just
  // before the next request.
  Clock::time_point spin_until_{};
  orvex_common::SpinWindow spin_window_{std::chrono::microseconds(0), kAdaptiveSpinLimit};
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  // Set by the thread just before it waits, taken by the first Post that
  // finds it; with `has_tasks_` neither side can miss the other. Not set
  // while the thread spins: it sees `has_tasks_` then, without a wake-up.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> has_tasks_{false};  // tasks_ is not empty; set under mutex_
  bool exiting_ = false;                      // guarded by mutex_
  bool stopped_ = false;                      // guarded by mutex_

  // Network thread only.
  std::unordered_set<curl_socket_t> registered_;  // in the epoll set
  std::unordered_map<CURL*, std::shared_ptr<CurlExchange>> active_;
  std::vector<std::shared_ptr<CurlExchange>> touched_;
  std::vector<HandlePool> pools_;
};

CurlTransport* g_transport = nullptr;

void QuiesceAtExit() {
  if (g_transport) g_transport->Quiesce();
}

CurlExchange::~CurlExchange() { ReleaseHandle(); }

void CurlExchange::ReleaseHandle() {
  if (easy_) {
    if (in_multi_) transport_->Remove(this);
    transport_->ReturnHandle(this);
    easy_ = nullptr;
  }
  curl_slist_free_all(headers_);
  headers_ = nullptr;
}

void CurlExchange::Touch() {
  last_activity_ = Clock::now();
  transport_->MarkTouched(this);
  transport_->NoteWork(*config_);
}

void CurlExchange::ResumeReceive() {
  if (ended_ || !in_multi_ || !receive_paused_) return;
  receive_paused_ = false;
  last_activity_ = Clock::now();
  curl_easy_pause(easy_, send_paused_ ? CURLPAUSE_SEND : CURLPAUSE_CONT);
}

void CurlExchange::ResumeSend() {
  if (ended_ || !in_multi_ || !send_paused_) return;
  send_paused_ = false;
  last_activity_ = Clock::now();
  curl_easy_pause(easy_, receive_paused_ ? CURLPAUSE_RECV : CURLPAUSE_CONT);
}

void CurlExchange::RequestPassEnd() {
  if (ended_) return;
  transport_->MarkTouched(this);
  transport_->NoteWork(*config_);
}

void CurlExchange::Abort() {
  ended_ = true;
  ReleaseHandle();
  sink_.reset();
}

// libcurl is C: nothing may unwind through it, so each callback catches and
// answers with the value that ends the transfer.
size_t CurlExchange::OnHeaderLine(char* data, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->HeaderLine(data, size * count);
  } catch (...) {
    return 0;
  }
}

size_t CurlExchange::OnBody(char* data, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->Body(data, size * count);
  } catch (...) {
    return 0;
  }
}

size_t CurlExchange::OnPull(char* dest, size_t size, size_t count, void* self_ptr) {
  try {
    return static_cast<CurlExchange*>(self_ptr)->Pull(dest, size * count);
  } catch (...) {
    return CURL_READFUNC_ABORT;
  }
}

size_t CurlExchange::HeaderLine(char* data, size_t length) {
  if (ended_ || !sink_) return length;
  Touch();
  switch (parser_.Feed(std::string_view(data, length))) {
    case ResponseHeadParser::Line::kStatus:
      // A new response begins: an interim one, a redirect or the final one.
      head_started_ = true;
      return length;
    case ResponseHeadParser::Line::kField: {
      const auto& [name, value] = parser_.head().headers.back();
      if (EqualsIgnoreCase(name, "alt-svc")) {
        alt_svc_ += value;
        alt_svc_ += '\n';
      }
      if (EqualsIgnoreCase(name, "strict-transport-security")) hsts_seen_ = true;
      return length;
    }
    case ResponseHeadParser::Line::kEnd:
      break;
    default:
      return length;
  }
  head_started_ = false;
  ResponseHead head = parser_.TakeHead();
  if (head.status >= 100 && head.status < 200) return length;
  long version = 0;
  curl_easy_getinfo(easy_, CURLINFO_HTTP_VERSION, &version);
  head.protocol = ProtocolName(version);
  head.redirect_url = RedirectTarget(head, url_);
  // Several fields make a list, which no decoder takes.
  std::string content_encoding;
  for (const auto& [name, value] : head.headers) {
    if (!EqualsIgnoreCase(name, "content-encoding")) continue;
    if (!content_encoding.empty()) content_encoding += ',';
    content_encoding += value;
  }
  head_delivered_ = true;
  decoder_ = decode_ ? ContentDecoder::For(content_encoding) : nullptr;
  decoded_.clear();
  replay_skip_ = 0;
  decode_ended_ = false;
  sink_->OnHead(std::move(head));
  return length;
}

size_t CurlExchange::Body(char* data, size_t length) {
  if (ended_ || !sink_) return 0;
  Touch();
  if (decoder_) return DecodedBody(data, length);
  switch (sink_->OnData(data, length)) {
    case DataVerdict::kTaken:
      return length;
    case DataVerdict::kPause:
      receive_paused_ = true;
      return CURL_WRITEFUNC_PAUSE;
    case DataVerdict::kAbort:
      break;
  }
  return 0;
}

size_t CurlExchange::DecodedBody(const char* data, size_t length) {
  // Bytes of this call, counted from its start, that the decoder has had;
  // more than `length` when an earlier pause came after later bytes too.
  size_t fed = replay_skip_;
  replay_skip_ = 0;
  size_t pos = std::min(fed, length);
  auto offer = [&](const char* bytes, size_t size) {
    switch (sink_->OnData(bytes, size)) {
      case DataVerdict::kTaken:
        return true;
      case DataVerdict::kPause:
        decoded_.assign(bytes, size);
        // This call's bytes come again first on resume.
        replay_skip_ = fed;
        receive_paused_ = true;
        return false;
      case DataVerdict::kAbort:
        return false;
    }
    return false;
  };
  if (!decoded_.empty()) {
    const std::string waiting = std::move(decoded_);
    decoded_.clear();
    if (!offer(waiting.data(), waiting.size())) {
      return receive_paused_ ? CURL_WRITEFUNC_PAUSE : 0;
    }
  }
  if (!piece_) piece_.reset(new char[kDecodedPiece]);
  // Output can wait inside the decoder after its input is used up, as long
  // as the last piece came out full; the first round looks for it.
  size_t produced = kDecodedPiece;
  while (!decode_ended_ && (pos < length || produced == kDecodedPiece)) {
    size_t consumed = 0;
    const ContentDecoder::Status status = decoder_->Decode(data + pos, length - pos, &consumed,
                                                           piece_.get(), kDecodedPiece, &produced);
    pos += consumed;
    fed = std::max(fed, pos);
    if (status == ContentDecoder::Status::kError) {
      decode_failed_ = true;
      return 0;
    }
    decode_ended_ = status == ContentDecoder::Status::kEnd;
    if (produced > 0 && !offer(piece_.get(), produced)) {
      return receive_paused_ ? CURL_WRITEFUNC_PAUSE : 0;
    }
    if (consumed == 0 && produced == 0) break;
  }
  replay_skip_ = fed - std::min(fed, length);
  return length;
}

size_t CurlExchange::Pull(char* dest, size_t size) {
  if (ended_ || !sink_) return CURL_READFUNC_ABORT;
  const size_t pulled = sink_->PullBody(dest, size);
  if (pulled == ExchangeSink::kPullPause) {
    send_paused_ = true;
    return CURL_READFUNC_PAUSE;
  }
  if (pulled == ExchangeSink::kPullAbort) return CURL_READFUNC_ABORT;
  Touch();
  return pulled;
}

int CurlExchange::OnProgress(void* self_ptr, curl_off_t, curl_off_t dlnow, curl_off_t,
                             curl_off_t ulnow) {
  auto* self = static_cast<CurlExchange*>(self_ptr);
  if (dlnow != self->last_down_ || ulnow != self->last_up_) {
    self->last_down_ = dlnow;
    self->last_up_ = ulnow;
    self->last_activity_ = Clock::now();
  }
  return 0;
}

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

CurlTransport::HandlePool& CurlTransport::PoolFor(
    const std::shared_ptr<const EngineConfig>& config) {
  for (HandlePool& pool : pools_) {
    if (pool.config == config) return pool;
  }
  HandlePool pool;
  pool.config = config;
  // Without a storage path the policies still hold for the engine's life.
  pool.hsts = std::make_unique<HstsCache>(config->hsts_file);
  pools_.push_back(std::move(pool));
  return pools_.back();
}

CURL* CurlTransport::TakeHandle(const std::shared_ptr<const EngineConfig>& config,
                                uint64_t* generation) {
  HandlePool& pool = PoolFor(config);
  *generation = pool.generation;
  if (!pool.idle.empty()) {
    CURL* easy = pool.idle.back().easy;
    pool.idle.pop_back();
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  // What stays the same for every exchange of one engine.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlExchange::OnProgress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(config->connect_timeout_ms));
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   config->enable_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config->ca_bundle_path.empty()) {
    // The extra bundle joins the system's hashed directory, so both are trusted.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    curl_easy_setopt(easy, CURLOPT_CAINFO, config->ca_bundle_path.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH,
                     info && info->capath ? info->capath : "/etc/ssl/certs");
  }
  // Without a file libcurl keeps what it learns in the handle's memory.
  curl_easy_setopt(easy, CURLOPT_ALTSVC_CTRL, static_cast<long>(CURLALTSVC_H1 | CURLALTSVC_H2));
  if (!config->alt_svc_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_ALTSVC, config->alt_svc_file.c_str());
  }
  if (pool.hsts) pool.hsts->Attach(easy);
  if (config->verbose_log) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, config->user_agent.c_str());
  return easy;
}

void KeepAltSvcFile(CURL* easy, const EngineConfig& config) {
  if (!config.alt_svc_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_ALTSVC_CTRL,
                     static_cast<long>(CURLALTSVC_H1 | CURLALTSVC_H2 | CURLALTSVC_READONLYFILE));
  }
}

bool CurlTransport::AltSvcIsNew(HandlePool& pool, const CurlExchange& exchange) {
  if (exchange.alt_svc_.empty()) return false;
  UrlParts url;
  if (!ParseHttpUrl(exchange.url_, &url)) return true;
  // Host and port: an HSTS upgrade keeps the plain URL's scheme here.
  const std::string origin = url.host + ":" + std::to_string(url.port);
  const Clock::time_point now = Clock::now();
  // Most servers repeat the same Alt-Svc on every response; the file needs
  // it again only when it changed or its entry is getting old.
  auto it = pool.alt_svc_saved.find(origin);
  if (it != pool.alt_svc_saved.end() && it->second.first == exchange.alt_svc_ &&
      now - it->second.second < kAltSvcRenewal) {
    return false;
  }
  if (pool.alt_svc_saved.size() >= kMaxAltSvcOrigins) pool.alt_svc_saved.clear();
  pool.alt_svc_saved[origin] = {exchange.alt_svc_, now};
  return true;
}

void CurlTransport::Discard(HandlePool& pool, CURL* easy) {
  KeepAltSvcFile(easy, *pool.config);
  if (pool.hsts) {
    pool.hsts->Release(easy, false);
  } else {
    curl_easy_cleanup(easy);
  }
}

void CurlTransport::ReturnHandle(CurlExchange* exchange) {
  CURL* easy = exchange->easy_;
  // Nothing of the exchange may stay reachable from a kept handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  HandlePool& pool = PoolFor(exchange->config_);
  const EngineConfig& config = *pool.config;
  const bool alt_svc_seen = !config.alt_svc_file.empty() && AltSvcIsNew(pool, *exchange);
  const bool hsts_seen = pool.hsts && exchange->hsts_seen_;
  if (alt_svc_seen || hsts_seen) {
    // The handle is cleaned up for what it learnt: libcurl writes its alt-svc
    // file then, and hands its HSTS entries back to the cache.
    if (!alt_svc_seen) KeepAltSvcFile(easy, config);
    bool changed = alt_svc_seen;
    if (pool.hsts) {
      changed = pool.hsts->Release(easy, hsts_seen) || changed;
    } else {
      curl_easy_cleanup(easy);
    }
    if (changed) {
      // The idle handles hold the old copy and must not write it back.
      for (const IdleHandle& idle : pool.idle) Discard(pool, idle.easy);
      pool.idle.clear();
      ++pool.generation;
    }
    return;
  }
  if (!exchange->reusable_ || exchange->generation_ != pool.generation ||
      pool.idle.size() >= kMaxIdleHandles) {
    Discard(pool, easy);
    return;
  }
  pool.idle.push_back(IdleHandle{easy, exchange->generation_, Clock::now()});
}

void CurlTransport::DropIdle(Clock::time_point now) {
  for (HandlePool& pool : pools_) {
    auto old = std::remove_if(pool.idle.begin(), pool.idle.end(), [&](const IdleHandle& idle) {
      if (now - idle.since < kIdleHandleLifetime) return false;
      Discard(pool, idle.easy);
      return true;
    });
    pool.idle.erase(old, pool.idle.end());
  }
  // An engine whose handles are all gone lets go of its settings.
  pools_.erase(std::remove_if(pools_.begin(), pools_.end(),
                              [](const HandlePool& pool) {
                                return pool.idle.empty() && pool.config.use_count() == 1;
                              }),
               pools_.end());
}

std::shared_ptr<Exchange> CurlTransport::Begin(const ExchangeSpec& spec,
                                               std::shared_ptr<ExchangeSink> sink,
                                               ExchangeOutcome* failure) {
  const EngineConfig& config = *spec.config;
  auto exchange = std::make_shared<CurlExchange>(this, std::move(sink), spec.config);
  CURL* easy = TakeHandle(spec.config, &exchange->generation_);
  if (!easy) {
    *failure = MapCurlFailure(CURLE_OUT_OF_MEMORY, 0, "");
    return nullptr;
  }
  exchange->easy_ = easy;
  exchange->url_ = spec.url;
  curl_easy_setopt(easy, CURLOPT_URL, spec.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PRIVATE, exchange.get());
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, exchange->error_);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, exchange.get());
  curl_easy_setopt(easy, CURLOPT_XFERINFODATA, exchange.get());
  // Over TLS a second request waits to share an HTTP/2 connection being set up.
  curl_easy_setopt(easy, CURLOPT_PIPEWAIT,
                   config.enable_http2 && spec.url.rfind("https", 0) == 0 ? 1L : 0L);
  // Codings are asked for and undone here, not by libcurl (see
  // content_decoder_curl.h); a caller's own Accept-Encoding gets the body as
  // it came.
  exchange->decode_ = !HasHeader(spec.headers, "accept-encoding");
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  // A kept handle still carries the method of its last exchange.
  curl_easy_setopt(easy, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(easy, CURLOPT_READDATA, nullptr);
  curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);

  curl_slist* headers = nullptr;
  auto add_header = [&headers](const std::string& line) {
    if (curl_slist* grown = curl_slist_append(headers, line.c_str())) headers = grown;
  };
  for (const auto& [name, value] : spec.headers) {
    // "Name;" is how libcurl is told to send a header with an empty value.
    add_header(value.empty() ? name + ";" : name + ": " + value);
  }
  if (exchange->decode_) add_header(std::string("Accept-Encoding: ") + ContentDecoder::kAccepted);
  // Bodies go out at once, as browsers send them, without waiting for a 100.
  if (!HasHeader(spec.headers, "expect")) add_header("Expect:");
  if (spec.method == "HEAD") {
    curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else if (spec.has_body) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_READFUNCTION, &CurlExchange::OnPull);
    curl_easy_setopt(easy, CURLOPT_READDATA, exchange.get());
    if (spec.body_length >= 0) {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(spec.body_length));
    } else {
      add_header("Transfer-Encoding: chunked");
    }
    // No form type is made up for a body the caller did not label.
    if (!HasHeader(spec.headers, "content-type")) add_header("Content-Type:");
    if (spec.method != "POST") curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  } else if (spec.method == "POST") {
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    if (!HasHeader(spec.headers, "content-type")) add_header("Content-Type:");
  } else if (spec.method == "GET") {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, spec.method.c_str());
  }
  exchange->headers_ = headers;
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const CURLMcode added = curl_multi_add_handle(multi_, easy);
  if (added != CURLM_OK) {
    *failure = MapCurlFailure(CURLE_FAILED_INIT, 0, curl_multi_strerror(added));
    return nullptr;
  }
  exchange->in_multi_ = true;
  exchange->last_activity_ = Clock::now();
  active_[easy] = exchange;
  NoteWork(config);
  return exchange;
}

void CurlTransport::Finish(const std::shared_ptr<CurlExchange>& exchange,
                           ExchangeOutcome outcome) {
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
    // A transfer held back by our side (a slow reader, a slow upload
    // provider) is not a dead peer.
    if (exchange->receive_paused_ || exchange->send_paused_) {
      exchange->last_activity_ = now;
    } else if (now - exchange->last_activity_ >= exchange->stall_) {
      stalled.push_back(exchange);
    }
  }
  for (auto& exchange : stalled) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(exchange->stall_).count();
    Remove(exchange.get());
    exchange->ReleaseHandle();
    Finish(exchange, NetFailure(NetError::kStalled, CURLE_OPERATION_TIMEDOUT,
                                "no data in either direction for " + std::to_string(ms) + " ms"));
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
    wait = std::min(wait, exchange->last_activity_ + exchange->stall_ - now);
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
    DropIdle(now);
    EndPass();
    if (pass_spin_us_ > 0) {
      // The engine's spin at least; longer while requests keep coming back
      // soon after the last busy pass (a caller that fetches one thing after
      // another).
      spin_window_.Work(pass_start);
      spin_window_.Idle(now);
      spin_until_ = std::max({spin_until_, now + std::chrono::microseconds(pass_spin_us_),
                              spin_window_.Deadline()});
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

}  // namespace

Transport& GetTransport() {
  // Never destroyed: requests may still be alive when static destruction
  // runs, and the network thread must not see its own object torn down. The
  // exit hook only parks the thread.
  static CurlTransport* transport = [] {
    auto* created = new CurlTransport;
    g_transport = created;
    std::atexit(&QuiesceAtExit);
    return created;
  }();
  return *transport;
}

}  // namespace morwire
