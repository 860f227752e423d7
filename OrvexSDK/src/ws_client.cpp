#include "ws_client.h"

#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "logging.h"
#include "quelnet_single_instance.h"

namespace {

WSCallbacks* CallbacksOf(Cronet_WSClientDelegatePtr delegate) {
  return static_cast<WSCallbacks*>(Cronet_WSClientDelegate_GetClientContext(delegate));
}

// Each handler calls a copy of the game's callback: the game may destroy the
// client, and so the record, from inside it.

void OnStateChanged(Cronet_WSClientDelegatePtr self, int32_t state, int32_t /*code*/) {
  try {
    WSCallbacks* callbacks = CallbacksOf(self);
    if (callbacks == nullptr) return;
    if (state == Cronet_WSClient_STATE_OPEN) {
      auto onOpen = callbacks->onOpen;
      onOpen();
    } else if (state == Cronet_WSClient_STATE_CLOSED) {
      auto onClose = callbacks->onClose;
      onClose();
    }
  } catch (...) {
  }
}

void OnText(Cronet_WSClientDelegatePtr self, int32_t /*kind*/, int32_t /*code*/,
            Cronet_String text) {
  try {
    WSCallbacks* callbacks = CallbacksOf(self);
    if (callbacks == nullptr || text == nullptr) return;
    auto onError = callbacks->onError;
    onError(std::string_view(text, std::strlen(text)));
  } catch (...) {
  }
}

void OnData(Cronet_WSClientDelegatePtr self, const char* data, uint64_t length) {
  try {
    WSCallbacks* callbacks = CallbacksOf(self);
    if (callbacks == nullptr) return;
    auto onMessage = callbacks->onMessage;
    onMessage(data, length);
  } catch (...) {
  }
}

void Ignore(Cronet_WSClientDelegatePtr /*self*/) {}

WSCallbacks WrapCallbacks(OrvexWSOpenCallback onOpen, OrvexWSCloseCallback onClose,
                          OrvexWSMessageCallback onMessage, OrvexWSErrorCallback onError) {
  return WSCallbacks{
      [onOpen] {
        if (onOpen != nullptr) onOpen();
      },
      [onClose] {
        if (onClose != nullptr) onClose();
      },
      [onError](std::string_view text) {
        if (onError != nullptr) onError(text.data(), text.size());
      },
      [onMessage](const char* data, uint64_t length) {
        if (onMessage != nullptr) onMessage(data, length);
      },
  };
}

// Error texts for clients that never connect, on their way to the callback
// thread. A runnable carries only its notice's id: a notice cancelled by
// OrvexWS_Destroy, or dropped by a stopped executor, leaves nothing behind,
// and a later notice can never be taken for it.
class RefusalNotices {
 public:
  static RefusalNotices& Get() {
    // Never destroyed: the callback thread may still deliver during exit.
    static auto* notices = new RefusalNotices;
    return *notices;
  }

  // Any thread. Keeps the notice for Deliver; 0 when it cannot be kept.
  uintptr_t Register(const WSCallbacks& callbacks, std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    const uintptr_t id = next_id_++;
    pending_[id] = Notice{callbacks.onError, std::move(text), false, {}};
    return id;
  }

  // Any thread. Hands notice `id` to the callback thread, or forgets it when
  // no runnable can be made.
  void Deliver(uintptr_t id, Cronet_ExecutorPtr executor) {
    Cronet_RunnablePtr runnable = Cronet_Runnable_CreateWith(&RefusalNotices::Run);
    if (runnable == nullptr) {
      Cancel(id);
      return;
    }
    Cronet_Runnable_SetClientContext(runnable, reinterpret_cast<Cronet_ClientContext>(id));
    Cronet_Executor_Execute(executor, runnable);
  }

  // Any thread, the notice's own error callback included. Once it returns
  // the notice's callback does not run, and is not running on another thread.
  void Cancel(uintptr_t id) {
    if (id == 0) return;
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    if (it->second.running && it->second.runner != std::this_thread::get_id()) {
      done_.wait(lock, [&] { return pending_.count(id) == 0; });
      return;
    }
    pending_.erase(it);
  }

 private:
  struct Notice {
    std::function<void(std::string_view)> onError;
    std::string text;
    bool running = false;
    std::thread::id runner;  // while running
  };

  // The callback thread.
  static void Run(Cronet_RunnablePtr runnable) {
    RefusalNotices& self = Get();
    const auto id = reinterpret_cast<uintptr_t>(Cronet_Runnable_GetClientContext(runnable));
    std::function<void(std::string_view)> onError;
    std::string text;
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      auto it = self.pending_.find(id);
      if (it == self.pending_.end()) return;  // cancelled
      it->second.running = true;
      it->second.runner = std::this_thread::get_id();
      // Moved out: the callback may destroy the client, and so cancel this.
      onError = std::move(it->second.onError);
      text = std::move(it->second.text);
    }
    try {
      onError(text);
    } catch (...) {
    }
    {
      std::lock_guard<std::mutex> lock(self.mutex_);
      self.pending_.erase(id);
    }
    self.done_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable done_;                   // a running notice ended
  std::unordered_map<uintptr_t, Notice> pending_;  // guarded by mutex_
  uintptr_t next_id_ = 1;                          // guarded by mutex_
};

// What the game is told when the stack refuses the client's settings.
std::string RefusalText(const char* url, Cronet_RESULT result) {
  if (url == nullptr) return "OrvexCreateWSClient: the URL is null; nothing connects";
  switch (result) {
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL:
      return "OrvexCreateWSClient: the network stack refused the URL (a ws:// or wss:// URL with "
             "a host, and no fragment, user info, spaces or control characters); nothing connects";
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER:
      return "OrvexCreateWSClient: the network stack refused a handshake header (a name is a "
             "token; CR, LF and NUL are allowed in neither name nor value); nothing connects";
    default:
      return "OrvexCreateWSClient: the network stack refused the connection settings (result " +
             std::to_string(result) + "); nothing connects";
  }
}

// Tells the game, through its error callback on the callback thread, why the
// client never connects: without it a game waiting for open or error would
// wait forever. The URL is left out of the text, which the game may show or
// log: it may carry credentials.
void NoticeRefusal(WSClientContext* context, Cronet_ExecutorPtr executor, const std::string& text) {
  ORVEX_LOG(Error) << "[ORVEXSDK] " << text;
  context->refusal = RefusalNotices::Get().Register(context->callbacks, text);
  RefusalNotices::Get().Deliver(context->refusal, executor);
}

}  // namespace

WSClientContext* CreateWSClient(const char* url, const Header* headers, uint32_t headerCount,
                                OrvexWSOpenCallback onOpen, OrvexWSCloseCallback onClose,
                                OrvexWSMessageCallback onMessage, OrvexWSErrorCallback onError) {
  auto context = std::make_unique<WSClientContext>();
  {
    WSCallbacks callbacks = WrapCallbacks(onOpen, onClose, onMessage, onError);
    context->callbacks = callbacks;
  }
  context->engine = QuelnetSingleInstance::GetInstance();
  CallbackExecutor* executor = context->engine->EnsureExecutor();
  if (executor == nullptr) {
    // Nothing could ever report this client's events, so it never connects:
    // the handle stays valid and send, close and destroy do nothing more.
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient: no callback executor runs; "
                        "the client does not connect";
    return context.release();
  }

  context->delegate =
      Cronet_WSClientDelegate_CreateWith(&OnStateChanged, &OnText, &OnData, &Ignore, &Ignore);
  context->client = Cronet_WSClient_Create();
  Cronet_WSClientDelegate_SetClientContext(context->delegate, &context->callbacks);

  Cronet_WSClientConnectionParamsPtr params = Cronet_WSClientConnectionParams_Create();
  if (url != nullptr) Cronet_WSClientConnectionParams_urls_add(params, url);
  if (headers == nullptr && headerCount != 0) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient: " << headerCount
                     << " headers announced but the array is null; none sent";
    headerCount = 0;
  }
  for (uint32_t i = 0; i < headerCount; ++i) {
    Cronet_WSClientConnectionParams_customHeaders_add(params, headers[i].key);
    Cronet_WSClientConnectionParams_customHeaders_add(params, headers[i].value);
  }
  Cronet_WSClientConnectionParams_sharedConnection_set(params, false);
  Cronet_WSClientConnectionParams_mode_set(params, Cronet_WSClientConnectionParams_MODE_NO_RECONNECT);

  Cronet_WSClient_SetupMode(context->client, Cronet_WSClient_MODE_DEDICATED);
  const Cronet_RESULT configured = Cronet_WSClient_ConfigConnection(context->client, params);
  Cronet_WSClientConnectionParams_Destroy(params);
  if (configured != Cronet_RESULT_SUCCESS) {
    // The stack calls no handler for a refused call, and nothing is started.
    NoticeRefusal(context.get(), executor->stackExecutor, RefusalText(url, configured));
    return context.release();
  }

  const Cronet_RESULT added =
      Cronet_WSClient_AddDelegate(context->client, context->delegate, executor->stackExecutor);
  if (added != Cronet_RESULT_SUCCESS) {
    NoticeRefusal(context.get(), executor->stackExecutor,
                  "OrvexCreateWSClient: the network stack could not take the client's callbacks "
                  "(result " +
                      std::to_string(added) + "); nothing connects");
    return context.release();
  }
  const Cronet_RESULT started = Cronet_WSClient_StartConnection(context->client);
  if (started != Cronet_RESULT_SUCCESS) {
    NoticeRefusal(context.get(), executor->stackExecutor,
                  "OrvexCreateWSClient: the network stack could not start the connection (result " +
                      std::to_string(started) + "); nothing connects");
  }
  return context.release();
}

void SendWSMessage(WSClientContext* context, const char* text, uint64_t length) {
  if (text == nullptr && length != 0) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_SendMessage: null text with length " << length
                     << "; nothing sent";
    return;
  }
  if (context->client == nullptr) return;  // never connected: see CreateWSClient
  // The stack copies the bytes before it returns; a message it has no room
  // for is the one failure worth a line (a closed connection drops quietly).
  if (Cronet_WSClient_AsyncSendText(context->client, text, length) == Cronet_RESULT_ILLEGAL_STATE) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_SendMessage: the message of " << length
                     << " bytes could not be taken; nothing sent";
  }
}

void CloseWSClient(WSClientContext* context) {
  if (context->client != nullptr) Cronet_WSClient_StopConnection(context->client);
}

void DestroyWSClient(WSClientContext* context) {
  if (context == nullptr) return;
  RefusalNotices::Get().Cancel(context->refusal);
  if (context->client != nullptr) {
    Cronet_WSClient_RemoveDelegate(context->client, context->delegate);
    Cronet_WSClientDelegate_Destroy(context->delegate);
    Cronet_WSClient_Destroy(context->client);
  }
  context->callbacks = WSCallbacks{};
  delete context;
}
