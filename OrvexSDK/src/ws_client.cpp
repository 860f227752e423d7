#include "ws_client.h"

#include <cstring>
#include <memory>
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
  if (url == nullptr) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient: the URL is null; nothing connects";
  } else {
    Cronet_WSClientConnectionParams_urls_add(params, url);
  }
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
  if (configured != Cronet_RESULT_SUCCESS && url != nullptr) {
    // Only said in the log: the URL may carry credentials, and the game
    // learns of the failure by never hearing from the client.
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexCreateWSClient: the stack refused the URL or a header "
                        "(CR, LF and NUL are not allowed); nothing connects (result "
                     << configured << ")";
  }

  Cronet_WSClient_AddDelegate(context->client, context->delegate, executor->stackExecutor);
  Cronet_WSClient_StartConnection(context->client);
  return context.release();
}

void SendWSMessage(WSClientContext* context, const char* text, uint64_t length) {
  if (text == nullptr && length != 0) {
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexWS_SendMessage: null text with length " << length
                     << "; nothing sent";
    return;
  }
  if (context->client == nullptr) return;  // never connected: see CreateWSClient
  std::unique_ptr<char[]> copy;
  if (length != 0) {
    copy.reset(new char[length]);
    std::memcpy(copy.get(), text, length);
  }
  Cronet_WSClient_AsyncSendText(context->client, copy.get(), length);
}

void CloseWSClient(WSClientContext* context) {
  if (context->client != nullptr) Cronet_WSClient_StopConnection(context->client);
}

void DestroyWSClient(WSClientContext* context) {
  if (context == nullptr) return;
  if (context->client != nullptr) {
    Cronet_WSClient_RemoveDelegate(context->client, context->delegate);
    Cronet_WSClientDelegate_Destroy(context->delegate);
    Cronet_WSClient_Destroy(context->client);
  }
  context->callbacks = WSCallbacks{};
  delete context;
}
