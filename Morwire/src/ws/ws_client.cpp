// The Cronet_WSClient family: configuration, delegates and the delivery of
// every event as a runnable on the delegate's executor. The connection itself
// belongs to the OS backend behind WsTransport.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "http_util.h"
#include "morwire/cronet_c.h"
#include "orvex_common/thread_marks.h"
#include "runnable.h"
#include "transport.h"
#include "ws/ws_transport.h"

using morwire::ws::WsConfig;
using morwire::ws::WsEventSink;
using morwire::ws::WsTransport;

struct Cronet_WSClientDelegate {
  Cronet_WSClientDelegate_OnStateChangedFunc on_state = nullptr;
  Cronet_WSClientDelegate_OnTextFunc on_text = nullptr;
  Cronet_WSClientDelegate_OnDataFunc on_data = nullptr;
  Cronet_WSClientDelegate_OnKeepAliveFunc on_ping = nullptr;
  Cronet_WSClientDelegate_OnKeepAliveFunc on_pong = nullptr;
  Cronet_ClientContext client_context = nullptr;
};

struct Cronet_WSClientConnectionParams {
  std::vector<std::string> urls;
  std::vector<std::string> custom_headers;  // name, value, name, value
  bool shared_connection = false;
  int32_t mode = Cronet_WSClientConnectionParams_MODE_NO_RECONNECT;
  uint32_t connect_timeout_ms = 0;
  uint32_t ping_interval_ms = 0;
  uint32_t idle_timeout_ms = 0;
  uint64_t max_message_size = 0;
  std::string ca_bundle_path;
};

namespace {

// Lets handlers of one delegate binding run until the binding is closed, and
// lets Close() wait for the ones in flight on other threads. A handler that
// closes its own binding (the thread is inside Enter/Leave) is not waited for,
// so removing a delegate from inside its own handler cannot deadlock.
class DelegateGate {
 public:
  // `mark`, in the caller's frame, says on this thread that it is inside the
  // gate until Leave(mark). Out of line: inlined into the frame that holds
  // the mark, GCC takes its entry for a pointer left dangling, as it cannot
  // see that Leave takes it off.
  __attribute__((noinline)) bool Enter(orvex_common::ThreadMark* mark) {
    // Lock-free while open: every message passes here twice. Either Close
    // sees this count, or this sees closed_ (both sequentially consistent).
    busy_.fetch_add(1);
    if (closed_.load()) {
      Release();
      return false;
    }
    orvex_common::ThreadMarks::Enter(mark, this);
    return true;
  }

  void Leave(orvex_common::ThreadMark* mark) {
    orvex_common::ThreadMarks::Leave(mark);
    Release();
  }

  void Close() {
    const long mine = orvex_common::ThreadMarks::Count(this);
    std::unique_lock<std::mutex> lock(mutex_);
    closed_.store(true);
    idle_.wait(lock, [&] { return busy_.load() <= mine; });
  }

 private:
  void Release() {
    busy_.fetch_sub(1);
    // Close looks at busy_ under the mutex: taking it before the signal
    // means the signal cannot fall between its look and its wait.
    if (closed_.load()) {
      { std::lock_guard<std::mutex> lock(mutex_); }
      idle_.notify_all();
    }
  }

  std::mutex mutex_;              // orders Release's signal with Close's wait
  std::condition_variable idle_;  // signalled when busy_ drops after closing
  std::atomic<bool> closed_{false};
  std::atomic<long> busy_{0};  // threads inside Enter/Leave
};

// Fans the events of the client's connections out to its delegates. Events
// arrive on the network thread; each becomes one runnable per delegate.
class WsDispatcher final : public WsEventSink {
 public:
  int32_t state() const { return state_.load(std::memory_order_acquire); }
  void set_state(int32_t state) { state_.store(state, std::memory_order_release); }

  Cronet_RESULT Add(Cronet_WSClientDelegatePtr delegate, Cronet_ExecutorPtr executor) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& b : *bindings_) {
      if (b.delegate == delegate) return Cronet_RESULT_ILLEGAL_ARGUMENT;
    }
    auto next = std::make_shared<std::vector<Binding>>(*bindings_);
    next->push_back({delegate, executor, std::make_shared<DelegateGate>()});
    bindings_ = std::move(next);
    return Cronet_RESULT_SUCCESS;
  }

  Cronet_RESULT Remove(Cronet_WSClientDelegatePtr delegate) {
    std::shared_ptr<DelegateGate> gate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto next = std::make_shared<std::vector<Binding>>(*bindings_);
      auto it = std::find_if(next->begin(), next->end(),
                             [&](const Binding& b) { return b.delegate == delegate; });
      if (it == next->end()) return Cronet_RESULT_ILLEGAL_ARGUMENT;
      gate = it->gate;
      next->erase(it);
      bindings_ = std::move(next);
    }
    gate->Close();
    return Cronet_RESULT_SUCCESS;
  }

  // The loop of the one delegate's executor, when it lends its thread: a
  // connection started there delivers without a hop. Null otherwise.
  morwire::ws::WsLoop* SoleLoop() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bindings_->size() == 1 ? bindings_->front().executor->lent_loop : nullptr;
  }

  void RemoveAll() {
    std::shared_ptr<const std::vector<Binding>> bindings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      bindings = std::exchange(bindings_, std::make_shared<const std::vector<Binding>>());
    }
    for (const auto& b : *bindings) b.gate->Close();
  }

  void OnState(int32_t state, int32_t code) override {
    set_state(state);
    Dispatch([state, code](Cronet_WSClientDelegatePtr d) {
      if (d->on_state) d->on_state(d, state, code);
    });
  }

  void OnText(int32_t kind, int32_t code, std::string text) override {
    Dispatch([kind, code, text = std::make_shared<const std::string>(std::move(text))](
                 Cronet_WSClientDelegatePtr d) {
      if (d->on_text) d->on_text(d, kind, code, text->c_str());
    });
  }

  void OnMessage(std::string message) override {
    const auto bindings = Current();
    if (bindings->size() == 1) {
      // The usual single delegate: the message moves into its runnable.
      DispatchTo(bindings->front(), [message = std::move(message)](Cronet_WSClientDelegatePtr d) {
        if (d->on_data) d->on_data(d, message.data(), message.size());
      });
      return;
    }
    const auto shared = std::make_shared<const std::string>(std::move(message));
    for (const auto& b : *bindings) {
      DispatchTo(b, [shared](Cronet_WSClientDelegatePtr d) {
        if (d->on_data) d->on_data(d, shared->data(), shared->size());
      });
    }
  }

  void OnPing() override {
    Dispatch([](Cronet_WSClientDelegatePtr d) {
      if (d->on_ping) d->on_ping(d);
    });
  }

  void OnPong() override {
    Dispatch([](Cronet_WSClientDelegatePtr d) {
      if (d->on_pong) d->on_pong(d);
    });
  }

 private:
  struct Binding {
    Cronet_WSClientDelegatePtr delegate;  // not owned; outlives the binding
    Cronet_ExecutorPtr executor;          // not owned; outlives the binding
    std::shared_ptr<DelegateGate> gate;   // shared with queued runnables
  };

  // Posts outside the lock (an executor may run the task inline), each post
  // inside the binding's gate so that a removal waits for it and the executor
  // is never touched once RemoveDelegate has returned.
  template <typename Call>
  void Dispatch(const Call& call) {
    // Held here: the list may be replaced while its delegates are called.
    const auto bindings = Current();
    for (const auto& b : *bindings) DispatchTo(b, call);
  }

  std::shared_ptr<const std::vector<Binding>> Current() {
    std::lock_guard<std::mutex> lock(mutex_);
    return bindings_;
  }

  template <typename Call>
  void DispatchTo(const Binding& b, Call call) {
    orvex_common::ThreadMark posting;
    if (!b.gate->Enter(&posting)) return;
    morwire::PostTo(b.executor, [gate = b.gate, delegate = b.delegate, call = std::move(call)] {
      orvex_common::ThreadMark running;
      if (!gate->Enter(&running)) return;
      // The handler may remove and destroy the delegate, or destroy the
      // client: nothing but the gate is touched after it returns.
      call(delegate);
      gate->Leave(&running);
    });
    b.gate->Leave(&posting);
  }

  std::atomic<int32_t> state_{Cronet_WSClient_STATE_IDLE};
  std::mutex mutex_;
  // Guarded by mutex_; replaced, never changed in place, so that an event
  // takes the current list without copying it.
  std::shared_ptr<const std::vector<Binding>> bindings_ =
      std::make_shared<const std::vector<Binding>>();
};

// The defaults may be overridden per process by an environment variable
// (deployments with other network conditions, and tests that cannot wait
// half a minute for a dead peer).
std::chrono::milliseconds DefaultFromEnvironment(const char* name,
                                                 std::chrono::milliseconds fallback) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  const unsigned long long ms = std::strtoull(text, &end, 10);
  if (*end != '\0' || ms == 0 || ms > UINT32_MAX) return fallback;
  return std::chrono::milliseconds(ms);
}

std::chrono::milliseconds OrDefault(uint32_t ms, const char* variable,
                                    std::chrono::milliseconds fallback) {
  return ms ? std::chrono::milliseconds(ms) : DefaultFromEnvironment(variable, fallback);
}

bool IsRunning(int32_t state) {
  return state == Cronet_WSClient_STATE_CONNECTING || state == Cronet_WSClient_STATE_OPEN ||
         state == Cronet_WSClient_STATE_CLOSING;
}

}  // namespace

struct Cronet_WSClient {
  std::mutex mutex;
  bool configured = false;  // guarded by mutex
  WsConfig config;          // guarded by mutex
  const std::shared_ptr<WsDispatcher> dispatcher = std::make_shared<WsDispatcher>();
  std::unique_ptr<WsTransport> transport;  // guarded by mutex; the latest connection
};

extern "C" {

bool Cronet_Executor_LendThread(Cronet_ExecutorPtr self) {
  if (!self) return false;
  if (self->lent_loop || self->lent_lane) return true;
  try {
    self->lent_loop = morwire::ws::LendWsLoop();
    self->lent_lane = morwire::GetTransport().LendLane();
  } catch (...) {
  }
  return self->lent_loop != nullptr || self->lent_lane != nullptr;
}

void Cronet_Executor_RunNetworkUntil(Cronet_ExecutorPtr self, Cronet_Executor_ReadyFunc ready,
                                     void* context) {
  if (!self || !ready) return;
  // The HTTP lane's wait serves the WebSocket loop too.
  if (self->lent_lane) {
    self->lent_lane->RunUntil(ready, context, self->lent_loop);
  } else if (self->lent_loop) {
    self->lent_loop->RunUntil(ready, context);
  }
}

void Cronet_Executor_WakeNetwork(Cronet_ExecutorPtr self) {
  if (!self) return;
  if (self->lent_lane) {
    self->lent_lane->Wake();
  } else if (self->lent_loop) {
    self->lent_loop->Wake();
  }
}

Cronet_WSClientDelegatePtr Cronet_WSClientDelegate_CreateWith(
    Cronet_WSClientDelegate_OnStateChangedFunc OnStateChangedFunc,
    Cronet_WSClientDelegate_OnTextFunc OnTextFunc, Cronet_WSClientDelegate_OnDataFunc OnDataFunc,
    Cronet_WSClientDelegate_OnKeepAliveFunc OnPingFunc,
    Cronet_WSClientDelegate_OnKeepAliveFunc OnPongFunc) {
  auto* delegate = new (std::nothrow) Cronet_WSClientDelegate;
  if (!delegate) return nullptr;
  delegate->on_state = OnStateChangedFunc;
  delegate->on_text = OnTextFunc;
  delegate->on_data = OnDataFunc;
  delegate->on_ping = OnPingFunc;
  delegate->on_pong = OnPongFunc;
  return delegate;
}

void Cronet_WSClientDelegate_Destroy(Cronet_WSClientDelegatePtr self) {
  delete self;
}

void Cronet_WSClientDelegate_SetClientContext(Cronet_WSClientDelegatePtr self,
                                              Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_WSClientDelegate_GetClientContext(Cronet_WSClientDelegatePtr self) {
  return self ? self->client_context : nullptr;
}

Cronet_WSClientConnectionParamsPtr Cronet_WSClientConnectionParams_Create(void) {
  return new (std::nothrow) Cronet_WSClientConnectionParams;
}

void Cronet_WSClientConnectionParams_Destroy(Cronet_WSClientConnectionParamsPtr self) {
  delete self;
}

void Cronet_WSClientConnectionParams_urls_add(Cronet_WSClientConnectionParamsPtr self,
                                              Cronet_String url) {
  try {
    // A null URL is kept as a marker so ConfigConnection can refuse it.
    if (self) self->urls.emplace_back(url ? url : std::string("\0", 1));
  } catch (...) {
  }
}

void Cronet_WSClientConnectionParams_customHeaders_add(Cronet_WSClientConnectionParamsPtr self,
                                                       Cronet_String element) {
  try {
    if (self) self->custom_headers.emplace_back(element ? element : std::string("\0", 1));
  } catch (...) {
  }
}

void Cronet_WSClientConnectionParams_sharedConnection_set(Cronet_WSClientConnectionParamsPtr self,
                                                          bool shared_connection) {
  if (self) self->shared_connection = shared_connection;
}

void Cronet_WSClientConnectionParams_mode_set(Cronet_WSClientConnectionParamsPtr self,
                                              int32_t mode) {
  if (self) self->mode = mode;
}

void Cronet_WSClientConnectionParams_connectTimeoutMs_set(Cronet_WSClientConnectionParamsPtr self,
                                                          uint32_t timeout_ms) {
  if (self) self->connect_timeout_ms = timeout_ms;
}

void Cronet_WSClientConnectionParams_pingIntervalMs_set(Cronet_WSClientConnectionParamsPtr self,
                                                        uint32_t interval_ms) {
  if (self) self->ping_interval_ms = interval_ms;
}

void Cronet_WSClientConnectionParams_idleTimeoutMs_set(Cronet_WSClientConnectionParamsPtr self,
                                                       uint32_t timeout_ms) {
  if (self) self->idle_timeout_ms = timeout_ms;
}

void Cronet_WSClientConnectionParams_maxMessageSize_set(Cronet_WSClientConnectionParamsPtr self,
                                                        uint64_t max_bytes) {
  if (self) self->max_message_size = max_bytes;
}

void Cronet_WSClientConnectionParams_caBundlePath_set(Cronet_WSClientConnectionParamsPtr self,
                                                      Cronet_String ca_bundle_path) {
  try {
    if (self) self->ca_bundle_path = ca_bundle_path ? ca_bundle_path : "";
  } catch (...) {
  }
}

Cronet_WSClientPtr Cronet_WSClient_Create(void) {
  try {
    return new Cronet_WSClient;
  } catch (...) {
    return nullptr;
  }
}

void Cronet_WSClient_Destroy(Cronet_WSClientPtr self) {
  if (!self) return;
  try {
    self->dispatcher->RemoveAll();
    std::unique_ptr<WsTransport> transport;
    {
      std::lock_guard<std::mutex> lock(self->mutex);
      transport = std::move(self->transport);
    }
    // The close handshake finishes on the network thread after we are gone.
    if (transport && IsRunning(self->dispatcher->state())) transport->Close();
  } catch (...) {
  }
  delete self;
}

Cronet_RESULT Cronet_WSClient_SetupMode(Cronet_WSClientPtr self, int32_t mode) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  // Only dedicated connections exist in this stack.
  return mode == Cronet_WSClient_MODE_DEDICATED ? Cronet_RESULT_SUCCESS
                                                : Cronet_RESULT_ILLEGAL_ARGUMENT;
}

Cronet_RESULT Cronet_WSClient_ConfigConnection(Cronet_WSClientPtr self,
                                               Cronet_WSClientConnectionParamsPtr params) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  if (!params) return Cronet_RESULT_NULL_POINTER_PARAMS;
  try {
    if (params->urls.empty()) return Cronet_RESULT_NULL_POINTER_URL;
    // One dedicated connection, never shared and never reconnected.
    if (params->shared_connection ||
        params->mode != Cronet_WSClientConnectionParams_MODE_NO_RECONNECT) {
      return Cronet_RESULT_ILLEGAL_ARGUMENT;
    }
    WsConfig config;
    auto url = morwire::ws::ParseWsUrl(params->urls.front());
    if (!url) return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL;
    config.url = std::move(*url);
    const auto& h = params->custom_headers;
    if (h.size() % 2 != 0) return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER;
    for (size_t i = 0; i < h.size(); i += 2) {
      if (!morwire::IsToken(h[i]) || !morwire::IsValidHeaderValue(h[i + 1])) {
        return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER;
      }
      config.headers.emplace_back(h[i], h[i + 1]);
    }
    config.connect_timeout = OrDefault(params->connect_timeout_ms, "MORWIRE_WS_CONNECT_TIMEOUT_MS",
                                       config.connect_timeout);
    config.ping_interval =
        OrDefault(params->ping_interval_ms, "MORWIRE_WS_PING_INTERVAL_MS", config.ping_interval);
    config.idle_timeout =
        OrDefault(params->idle_timeout_ms, "MORWIRE_WS_IDLE_TIMEOUT_MS", config.idle_timeout);
    if (params->max_message_size) config.max_message_size = params->max_message_size;
    config.ca_bundle_path = params->ca_bundle_path;

    std::lock_guard<std::mutex> lock(self->mutex);
    if (IsRunning(self->dispatcher->state())) {
      return Cronet_RESULT_ILLEGAL_STATE_WS_ALREADY_STARTED;
    }
    self->config = std::move(config);
    self->configured = true;
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

Cronet_RESULT Cronet_WSClient_AddDelegate(Cronet_WSClientPtr self,
                                          Cronet_WSClientDelegatePtr delegate,
                                          Cronet_ExecutorPtr executor) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  if (!delegate) return Cronet_RESULT_NULL_POINTER_DELEGATE;
  if (!executor) return Cronet_RESULT_NULL_POINTER_EXECUTOR;
  try {
    return self->dispatcher->Add(delegate, executor);
  } catch (...) {
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

Cronet_RESULT Cronet_WSClient_RemoveDelegate(Cronet_WSClientPtr self,
                                             Cronet_WSClientDelegatePtr delegate) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  if (!delegate) return Cronet_RESULT_NULL_POINTER_DELEGATE;
  return self->dispatcher->Remove(delegate);
}

Cronet_RESULT Cronet_WSClient_StartConnection(Cronet_WSClientPtr self) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  try {
    std::unique_ptr<WsTransport> previous;
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->configured) return Cronet_RESULT_ILLEGAL_STATE_WS_NOT_CONFIGURED;
    if (IsRunning(self->dispatcher->state())) {
      return Cronet_RESULT_ILLEGAL_STATE_WS_ALREADY_STARTED;
    }
    // Marked before the backend starts so that a second start is refused
    // even before the network thread has reported CONNECTING.
    self->dispatcher->set_state(Cronet_WSClient_STATE_CONNECTING);
    previous = std::move(self->transport);
    self->transport =
        morwire::ws::StartWsTransport(self->config, self->dispatcher, self->dispatcher->SoleLoop());
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    self->dispatcher->set_state(Cronet_WSClient_STATE_CONNECT_FAILED);
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

Cronet_RESULT Cronet_WSClient_AsyncSendText(Cronet_WSClientPtr self, const char* data,
                                            uint64_t length) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  if (!data && length) return Cronet_RESULT_NULL_POINTER_BUFFER;
  try {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->transport || self->dispatcher->state() != Cronet_WSClient_STATE_OPEN) {
      return Cronet_RESULT_ILLEGAL_STATE_WS_NOT_OPEN;
    }
    std::string message = length ? std::string(data, length) : std::string();
    // A text frame must hold UTF-8, or the peer fails the connection; other
    // bytes travel unchanged in a binary frame.
    const bool binary = !morwire::ws::IsUtf8(message);
    self->transport->Send(std::move(message), binary);
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

Cronet_RESULT Cronet_WSClient_StopConnection(Cronet_WSClientPtr self) {
  if (!self) return Cronet_RESULT_NULL_POINTER;
  try {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->transport && IsRunning(self->dispatcher->state())) self->transport->Close();
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

}  // extern "C"
