// The C surface of requests: each export checks its handle and forwards.
#include <new>

#include "log.h"
#include "md5.h"
#include "url_request.h"

namespace {

// Runs `call` and passes its result through. The exports have C linkage, so whatever the core
// throws must stop here rather than unwind into the caller; it comes back as
// Cronet_RESULT_ILLEGAL_STATE.
template <typename Call>
Cronet_RESULT Guarded(Call call) {
  try {
    return call();
  } catch (...) {
    morwire::LogLine("out of memory in a request call");
    return Cronet_RESULT_ILLEGAL_STATE;
  }
}

// Answers a null handle before `self->core` is touched; `call` is the export's name, for the log
// line.
Cronet_RESULT NullRequest(const char* call) {
  morwire::LogLine("%s refused: null request", call);
  return Cronet_RESULT_NULL_POINTER;
}

}  // namespace

extern "C" {

// Gives null when the allocation fails. The caller owns the result and ends it with
// Cronet_UrlRequestParams_Destroy.
Cronet_UrlRequestParamsPtr Cronet_UrlRequestParams_Create(void) {
  return new (std::nothrow) Cronet_UrlRequestParams;
}

// Null is fine here. The upload provider and its executor are borrowed pointers, so they stay
// alive.
void Cronet_UrlRequestParams_Destroy(Cronet_UrlRequestParamsPtr self) { delete self; }

void Cronet_UrlRequestParams_http_method_set(Cronet_UrlRequestParamsPtr self,
                                             Cronet_String http_method) {
  if (!self) return;
  try {
    // Null stores an empty string in place of the default "GET", since a std::string can't be
    // assigned from a null pointer.
    self->http_method = http_method ? http_method : "";
  } catch (...) {
  }
}

void Cronet_UrlRequestParams_request_headers_add(Cronet_UrlRequestParamsPtr self,
                                                 Cronet_HttpHeaderPtr element) {
  if (!self || !element) return;
  try {
    // Stores a copy, so the caller keeps its own element. Repeated names are all kept, in the
    // order added.
    self->request_headers.push_back(*element);
  } catch (...) {
  }
}

void Cronet_UrlRequestParams_disable_cache_set(Cronet_UrlRequestParamsPtr self,
                                               bool disable_cache) {
  if (self) self->disable_cache = disable_cache;
}

// With this set, Start may begin the exchange on the thread that calls it.
void Cronet_UrlRequestParams_caller_waits_set(Cronet_UrlRequestParamsPtr self, bool caller_waits) {
  if (self) self->caller_waits = caller_waits;
}

void Cronet_UrlRequestParams_connect_timeout_ms_set(Cronet_UrlRequestParamsPtr self,
                                                    uint32_t timeout_ms) {
  if (self) self->connect_timeout_ms = timeout_ms;
}

// Stores the pointer only: the provider must outlive the request that uses it. Null takes an
// earlier one back.
void Cronet_UrlRequestParams_upload_data_provider_set(
    Cronet_UrlRequestParamsPtr self, Cronet_UploadDataProviderPtr upload_data_provider) {
  if (self) self->upload_data_provider = upload_data_provider;
}

// Borrowed like the provider. With null, the provider's functions run on the network thread.
void Cronet_UrlRequestParams_upload_data_provider_executor_set(
    Cronet_UrlRequestParamsPtr self, Cronet_ExecutorPtr upload_data_provider_executor) {
  if (self) self->upload_data_provider_executor = upload_data_provider_executor;
}

// The handlers are stored as given, with no check for null. The client context stays null until
// Cronet_UrlRequestCallback_SetClientContext sets it.
Cronet_UrlRequestCallbackPtr Cronet_UrlRequestCallback_CreateWith(
    Cronet_UrlRequestCallback_OnRedirectReceivedFunc OnRedirectReceivedFunc,
    Cronet_UrlRequestCallback_OnResponseStartedFunc OnResponseStartedFunc,
    Cronet_UrlRequestCallback_OnReadCompletedFunc OnReadCompletedFunc,
    Cronet_UrlRequestCallback_OnSucceededFunc OnSucceededFunc,
    Cronet_UrlRequestCallback_OnFailedFunc OnFailedFunc,
    Cronet_UrlRequestCallback_OnCanceledFunc OnCanceledFunc) {
  auto* callback = new (std::nothrow) Cronet_UrlRequestCallback;
  if (!callback) return nullptr;
  callback->on_redirect_received = OnRedirectReceivedFunc;
  callback->on_response_started = OnResponseStartedFunc;
  callback->on_read_completed = OnReadCompletedFunc;
  callback->on_succeeded = OnSucceededFunc;
  callback->on_failed = OnFailedFunc;
  callback->on_canceled = OnCanceledFunc;
  return callback;
}

// Requests hold this pointer without owning it, so it must outlive each request initialised with
// it.
void Cronet_UrlRequestCallback_Destroy(Cronet_UrlRequestCallbackPtr self) { delete self; }

void Cronet_UrlRequestCallback_SetClientContext(Cronet_UrlRequestCallbackPtr self,
                                                Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_UrlRequestCallback_GetClientContext(Cronet_UrlRequestCallbackPtr self) {
  return self ? self->client_context : nullptr;
}

Cronet_UrlRequestPtr Cronet_UrlRequest_Create(void) {
  try {
    auto* request = new Cronet_UrlRequest;
    // The core is shared, not held by value, because tasks posted to the network thread keep their
    // own reference to it and may outlast the handle.
    request->core = std::make_shared<morwire::UrlRequestCore>();
    return request;
  } catch (...) {
    return nullptr;
  }
}

void Cronet_UrlRequest_Destroy(Cronet_UrlRequestPtr self) {
  if (!self) return;
  try {
    // Must come before the delete: the core holds a plain pointer to this handle, and Destroy
    // waits until no handler can run any more.
    self->core->Destroy();
  } catch (...) {
  }
  // Reached even when Destroy threw. It drops only the handle's reference; a task still holding
  // the core frees it later.
  delete self;
}

void Cronet_UrlRequest_SetClientContext(Cronet_UrlRequestPtr self,
                                        Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_UrlRequest_GetClientContext(Cronet_UrlRequestPtr self) {
  return self ? self->client_context : nullptr;
}

Cronet_RESULT Cronet_UrlRequest_InitWithParams(Cronet_UrlRequestPtr self, Cronet_EnginePtr engine,
                                               Cronet_String url, Cronet_UrlRequestParamsPtr params,
                                               Cronet_UrlRequestCallbackPtr callback,
                                               Cronet_ExecutorPtr executor) {
  if (!self) return NullRequest("Cronet_UrlRequest_InitWithParams");
  // The handle itself goes in too; the core keeps it as an unowned pointer.
  return Guarded([&] { return self->core->Init(self, engine, url, params, callback, executor); });
}

Cronet_RESULT Cronet_UrlRequest_Start(Cronet_UrlRequestPtr self) {
  if (!self) return NullRequest("Cronet_UrlRequest_Start");
  return Guarded([&] { return self->core->Start(); });
}

Cronet_RESULT Cronet_UrlRequest_FollowRedirect(Cronet_UrlRequestPtr self) {
  if (!self) return NullRequest("Cronet_UrlRequest_FollowRedirect");
  return Guarded([&] { return self->core->FollowRedirect(); });
}

Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequestPtr self, Cronet_BufferPtr buffer) {
  if (!self) return NullRequest("Cronet_UrlRequest_Read");
  // A null or empty buffer is refused by the core. An accepted one is borrowed until the read
  // completes or the request ends.
  return Guarded([&] { return self->core->Read(buffer); });
}

// There is no result to return, so a null handle and an exception both pass silently.
void Cronet_UrlRequest_Cancel(Cronet_UrlRequestPtr self) {
  if (!self) return;
  try {
    self->core->Cancel();
  } catch (...) {
  }
}

bool Cronet_UrlRequest_IsDone(Cronet_UrlRequestPtr self) {
  // Null counts as done, so a caller polling for the end doesn't wait forever.
  return self ? self->core->IsDone() : true;
}

void Cronet_Engine_SetMD5Header(Cronet_EnginePtr engine, Cronet_UrlRequestParamsPtr params,
                                const char* body, uint64_t length) {
  (void)engine;  // the digest needs no engine state
  if (!params) {
    morwire::LogLine("Cronet_Engine_SetMD5Header ignored: null params");
    return;
  }
  // Null with length 0 passes: it means an empty body, which has a digest too.
  if (!body && length > 0) {
    morwire::LogLine("Cronet_Engine_SetMD5Header ignored: null body of %llu bytes",
                     static_cast<unsigned long long>(length));
    return;
  }
  // Matters where size_t has 32 bits: a length of 2^32 would be cut to 0 by the cast below and the
  // wrong bytes digested.
  if (length > SIZE_MAX) return;
  try {
    // Computed before the headers are touched, so a throw here leaves the list as it was.
    std::string digest = morwire::ContentMd5(body ? body : "", static_cast<size_t>(length));
    // One Content-MD5 per request: a second call replaces the first digest.
    for (Cronet_HttpHeader& header : params->request_headers) {
      if (header.name == "Content-MD5") {
        header.value = std::move(digest);
        // Has to return here: `digest` has been moved from, and going on would add a second
        // header.
        return;
      }
    }
    params->request_headers.push_back({"Content-MD5", std::move(digest)});
  } catch (...) {
    morwire::LogLine("Cronet_Engine_SetMD5Header: out of memory");
  }
}

}  // extern "C"
