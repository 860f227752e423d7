// An executor and a recording delegate for tests of the Cronet_WSClient
// family through the public header only.
#ifndef MORWIRE_TESTS_WS_WS_TEST_SUPPORT_H_
#define MORWIRE_TESTS_WS_WS_TEST_SUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "morwire/cronet_c.h"

namespace wstest {

// Generous bound for waits on events that should come at once; only a
// broken build ever waits this long.
constexpr std::chrono::seconds kEventBound{30};

// The client's states, short.
constexpr int kConnecting = Cronet_WSClient_STATE_CONNECTING;
constexpr int kFailed = Cronet_WSClient_STATE_CONNECT_FAILED;
constexpr int kClosed = Cronet_WSClient_STATE_CLOSED;
constexpr int kOpen = Cronet_WSClient_STATE_OPEN;
constexpr int kClosing = Cronet_WSClient_STATE_CLOSING;

// Whether threaded executors lend their thread to the network
// (Cronet_Executor_LendThread), as the SDK's does: the suite runs once
// without and once with MORWIRE_TEST_LEND_THREAD=1.
inline bool LendThreads() {
  const char* lend = std::getenv("MORWIRE_TEST_LEND_THREAD");
  return lend && *lend == '1';
}

// Runs runnables in order on its own thread, or (manual) only when told.
class TestExecutor {
 public:
  explicit TestExecutor(bool threaded = true) : executor_(Cronet_Executor_CreateWith(&Execute)) {
    Cronet_Executor_SetClientContext(executor_, this);
    lends_ = threaded && LendThreads() && Cronet_Executor_LendThread(executor_);
    if (threaded) worker_ = std::thread([this] { Work(); });
  }
  ~TestExecutor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
      has_work_ = true;
    }
    changed_.notify_all();
    if (lends_) Cronet_Executor_WakeNetwork(executor_);
    if (worker_.joinable()) worker_.join();
    for (auto* r : queue_) Cronet_Runnable_Destroy(r);
    Cronet_Executor_Destroy(executor_);
  }
  Cronet_ExecutorPtr get() const { return executor_; }

  bool WaitQueued(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventBound, [&] { return queue_.size() >= count; });
  }
  void RunQueued() {
    std::deque<Cronet_RunnablePtr> batch;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      batch.swap(queue_);
      has_work_ = stop_;
    }
    for (auto* r : batch) {
      Cronet_Runnable_Run(r);
      Cronet_Runnable_Destroy(r);
    }
  }
  std::thread::id worker_id() const { return worker_.get_id(); }

 private:
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
    auto* me = static_cast<TestExecutor*>(Cronet_Executor_GetClientContext(self));
    {
      std::lock_guard<std::mutex> lock(me->mutex_);
      if (!me->stop_) {
        me->queue_.push_back(runnable);
        me->has_work_ = true;
        runnable = nullptr;
      }
    }
    if (runnable) Cronet_Runnable_Destroy(runnable);
    me->changed_.notify_all();
    if (me->lends_) Cronet_Executor_WakeNetwork(self);
  }
  static bool HasWork(void* self) { return static_cast<TestExecutor*>(self)->has_work_; }
  void Work() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (lends_) {
        lock.unlock();
        Cronet_Executor_RunNetworkUntil(executor_, &HasWork, this);
        lock.lock();
        if (!stop_ && queue_.empty()) continue;
      } else {
        changed_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      }
      if (stop_) return;
      auto* r = queue_.front();
      queue_.pop_front();
      has_work_ = !queue_.empty();
      lock.unlock();
      Cronet_Runnable_Run(r);
      Cronet_Runnable_Destroy(r);
      lock.lock();
    }
  }

  Cronet_ExecutorPtr executor_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Cronet_RunnablePtr> queue_;  // guarded by mutex_
  bool stop_ = false;                     // guarded by mutex_
  // Written under mutex_; read by the network's wait without it.
  std::atomic<bool> has_work_{false};
  bool lends_ = false;  // set before the worker starts
  std::thread worker_;
};

// What one delegate saw, in order.
struct Events {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<int> states;
  std::vector<int> state_codes;
  std::vector<std::string> texts;
  std::vector<std::string> messages;
  int pongs = 0;
  bool wrong_thread = false;
  std::thread::id expected_thread;
  // Runs on the executor after a state was recorded, outside the lock.
  std::function<void(int state)> after_state;

  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kEventBound, [&] { return pred(*this); });
  }
  bool WaitState(int state) {
    return Wait([state](Events& e) {
      for (int s : e.states) {
        if (s == state) return true;
      }
      return false;
    });
  }
  // Waits for CLOSED or CONNECT_FAILED.
  bool WaitEnded() {
    return Wait([](Events& e) {
      return !e.states.empty() && (e.states.back() == Cronet_WSClient_STATE_CLOSED ||
                                   e.states.back() == Cronet_WSClient_STATE_CONNECT_FAILED);
    });
  }
  bool WaitMessages(size_t count) {
    return Wait([count](Events& e) { return e.messages.size() >= count; });
  }
  std::vector<int> States() {
    std::lock_guard<std::mutex> lock(mutex);
    return states;
  }
  std::vector<std::string> Texts() {
    std::lock_guard<std::mutex> lock(mutex);
    return texts;
  }
  std::string AllTexts() {
    std::string all;
    for (const auto& t : Texts()) all += t + "\n";
    return all;
  }

  static Events* Of(Cronet_WSClientDelegatePtr d) {
    return static_cast<Events*>(Cronet_WSClientDelegate_GetClientContext(d));
  }
  void CheckThread() {
    if (expected_thread != std::thread::id() && std::this_thread::get_id() != expected_thread) {
      wrong_thread = true;
    }
  }
  static void OnState(Cronet_WSClientDelegatePtr d, int32_t state, int32_t code) {
    Events* e = Of(d);
    std::function<void(int)> hook;
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->CheckThread();
      e->states.push_back(state);
      e->state_codes.push_back(code);
      hook = e->after_state;
    }
    e->changed.notify_all();
    if (hook) hook(state);  // may destroy everything, `e` included
  }
  static void OnText(Cronet_WSClientDelegatePtr d, int32_t, int32_t, Cronet_String text) {
    Events* e = Of(d);
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->CheckThread();
      e->texts.emplace_back(text ? text : "<null>");
    }
    e->changed.notify_all();
  }
  static void OnData(Cronet_WSClientDelegatePtr d, const char* data, uint64_t length) {
    Events* e = Of(d);
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      e->CheckThread();
      e->messages.emplace_back(data, length);
    }
    e->changed.notify_all();
  }
  static void OnKeepAlive(Cronet_WSClientDelegatePtr) {}
  static void OnPong(Cronet_WSClientDelegatePtr d) {
    Events* e = Of(d);
    {
      std::lock_guard<std::mutex> lock(e->mutex);
      ++e->pongs;
    }
    e->changed.notify_all();
  }
};

struct Settings {
  std::vector<std::string> headers;  // name, value, ...
  uint32_t connect_timeout_ms = 0;
  uint32_t ping_interval_ms = 0;
  uint32_t idle_timeout_ms = 0;
  uint64_t max_message_size = 0;
  std::string ca_bundle;
};

inline Settings Timeouts(uint32_t connect_ms, uint32_t ping_ms = 0, uint32_t idle_ms = 0) {
  Settings s;
  s.connect_timeout_ms = connect_ms;
  s.ping_interval_ms = ping_ms;
  s.idle_timeout_ms = idle_ms;
  return s;
}
inline Settings Headers(std::vector<std::string> headers) {
  Settings s;
  s.headers = std::move(headers);
  return s;
}
inline Settings CaBundle(std::string path) {
  Settings s;
  s.ca_bundle = std::move(path);
  return s;
}

inline Cronet_RESULT Configure(Cronet_WSClientPtr client, const std::string& url,
                               const Settings& s = {}) {
  Cronet_WSClientConnectionParamsPtr params = Cronet_WSClientConnectionParams_Create();
  Cronet_WSClientConnectionParams_urls_add(params, url.c_str());
  for (const auto& h : s.headers) Cronet_WSClientConnectionParams_customHeaders_add(params, h.c_str());
  Cronet_WSClientConnectionParams_sharedConnection_set(params, false);
  Cronet_WSClientConnectionParams_mode_set(params, Cronet_WSClientConnectionParams_MODE_NO_RECONNECT);
  Cronet_WSClientConnectionParams_connectTimeoutMs_set(params, s.connect_timeout_ms);
  Cronet_WSClientConnectionParams_pingIntervalMs_set(params, s.ping_interval_ms);
  Cronet_WSClientConnectionParams_idleTimeoutMs_set(params, s.idle_timeout_ms);
  Cronet_WSClientConnectionParams_maxMessageSize_set(params, s.max_message_size);
  if (!s.ca_bundle.empty()) {
    Cronet_WSClientConnectionParams_caBundlePath_set(params, s.ca_bundle.c_str());
  }
  Cronet_RESULT result = Cronet_WSClient_ConfigConnection(client, params);
  Cronet_WSClientConnectionParams_Destroy(params);
  return result;
}

// One client with one recording delegate on `executor`.
class TestClient {
 public:
  explicit TestClient(TestExecutor& executor)
      : client_(Cronet_WSClient_Create()),
        delegate_(Cronet_WSClientDelegate_CreateWith(&Events::OnState, &Events::OnText,
                                                     &Events::OnData, &Events::OnKeepAlive,
                                                     &Events::OnPong)),
        executor_(executor) {
    Cronet_WSClientDelegate_SetClientContext(delegate_, &events);
    events.expected_thread = executor.worker_id();
  }
  ~TestClient() { Release(); }

  // Configures, adds the delegate and starts; false when any step refused.
  bool Start(const std::string& url, const Settings& s = {}) {
    return Cronet_WSClient_SetupMode(client_, Cronet_WSClient_MODE_DEDICATED) == Cronet_RESULT_SUCCESS &&
           Configure(client_, url, s) == Cronet_RESULT_SUCCESS &&
           Cronet_WSClient_AddDelegate(client_, delegate_, executor_.get()) == Cronet_RESULT_SUCCESS &&
           Cronet_WSClient_StartConnection(client_) == Cronet_RESULT_SUCCESS;
  }
  bool Open(const std::string& url, const Settings& s = {}) {
    return Start(url, s) && events.WaitState(Cronet_WSClient_STATE_OPEN);
  }
  Cronet_RESULT Send(const std::string& bytes) {
    return Cronet_WSClient_AsyncSendText(client_, bytes.empty() ? nullptr : bytes.data(), bytes.size());
  }
  // Gives up ownership, for tests that destroy from inside a handler.
  void Forget() { client_ = nullptr, delegate_ = nullptr; }
  void Release() {
    if (client_) {
      Cronet_WSClient_RemoveDelegate(client_, delegate_);
      Cronet_WSClient_Destroy(client_);
    }
    Cronet_WSClientDelegate_Destroy(delegate_);
    Forget();
  }
  Cronet_WSClientPtr client() const { return client_; }
  Cronet_WSClientDelegatePtr delegate() const { return delegate_; }

  Events events;

 private:
  Cronet_WSClientPtr client_;
  Cronet_WSClientDelegatePtr delegate_;
  TestExecutor& executor_;
};

// Where the backend under test differs from the others in what a peer or a
// test can see; each test program defines its backend's `kBackend`.
struct BackendTraits {
  // Custom headers that repeat a name go out beside its first one.
  bool repeated_headers_together;
  // A sound close frame of the peer is answered with its own code (else
  // with 1000).
  bool answers_close_with_its_code;
  // A close frame with code 0 or 1005 can be told from one without a code.
  bool tells_0_and_1005_from_no_code;
  // In the error text of a connection refused for its certificate; null
  // when the backend has no fixed words for it.
  const char* certificate_refused;
};
extern const BackendTraits kBackend;

// After the peer closed an open connection: CLOSED came with `code`, and
// the error texts hold `said` (none when it is null). `what` names the case.
inline void ExpectPeerClosed(Events& events, int32_t code, const char* said,
                             const std::string& what) {
  EXPECT_EQ(events.States(),
            (std::vector<int>{Cronet_WSClient_STATE_CONNECTING, Cronet_WSClient_STATE_OPEN,
                              Cronet_WSClient_STATE_CLOSED}))
      << what;
  EXPECT_EQ(events.state_codes.back(), code) << what;
  const std::string texts = events.AllTexts();
  if (said) {
    EXPECT_NE(texts.find(said), std::string::npos) << what << ": " << texts;
  } else {
    EXPECT_EQ(texts, "") << what;
  }
}

}  // namespace wstest

#endif  // MORWIRE_TESTS_WS_WS_TEST_SUPPORT_H_
