// Request lifecycle: init, start, redirects, cancel, destroy, and how
// handlers reach the caller's executor.
#include "url_request.h"

#include <algorithm>
#include <new>
#include <thread>
#include <utility>

#include "cache/cache_exchange.h"
#include "hsts_policy.h"
#include "http_util.h"
#include "log.h"
#include "runnable.h"

namespace morwire {

namespace {

constexpr uint64_t kUploadChunk = 64 * 1024;

bool IsBodyHeader(const std::string& name) {
  static const char* const kNames[] = {"content-type", "content-length", "content-encoding",
                                       "content-language", "content-location", "content-md5"};
  for (const char* body_name : kNames) {
    if (EqualsIgnoreCase(name, body_name)) return true;
  }
  return false;
}

bool IsFramingHeader(const std::string& name) {
  return EqualsIgnoreCase(name, "content-length") || EqualsIgnoreCase(name, "transfer-encoding");
}

void RemoveHeaders(HeaderList* headers, bool (*drop)(const std::string&)) {
  headers->erase(std::remove_if(headers->begin(), headers->end(),
                                [drop](const auto& header) { return drop(header.first); }),
                 headers->end());
}

}  // namespace

UrlRequestCore::UrlRequestCore() = default;

UrlRequestCore::~UrlRequestCore() {
  if (upload_buffer_) Cronet_Buffer_Destroy(upload_buffer_);
  if (lane_taken_) GetTransport().ReleaseLane(lane_);
}

Cronet_RESULT UrlRequestCore::RefuseLocked(Cronet_RESULT result, const char* call, const char* why) {
  LogLine("%s refused: %s", call, why);
  return result;
}

Cronet_RESULT UrlRequestCore::Init(Cronet_UrlRequestPtr handle, Cronet_EnginePtr engine,
                                   Cronet_String url, Cronet_UrlRequestParamsPtr params,
                                   Cronet_UrlRequestCallbackPtr callback,
                                   Cronet_ExecutorPtr executor) {
  static const char kCall[] = "Cronet_UrlRequest_InitWithParams";
  std::lock_guard<std::mutex> lock(mutex_);
  if (phase_ != Phase::kNew) {
    return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_INITIALIZED, kCall,
                        "the request was initialised before");
  }
  if (!engine) return RefuseLocked(Cronet_RESULT_NULL_POINTER_ENGINE, kCall, "null engine");
  if (!url) return RefuseLocked(Cronet_RESULT_NULL_POINTER_URL, kCall, "null URL");
  if (!params) return RefuseLocked(Cronet_RESULT_NULL_POINTER_PARAMS, kCall, "null params");
  if (!callback) return RefuseLocked(Cronet_RESULT_NULL_POINTER_CALLBACK, kCall, "null callback");
  if (!executor) return RefuseLocked(Cronet_RESULT_NULL_POINTER_EXECUTOR, kCall, "null executor");
  std::shared_ptr<const EngineConfig> config = engine->Config();
  if (!config) {
    return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED, kCall,
                        "the engine is not started");
  }
  if (!ParseHttpUrl(url, nullptr)) {
    LogLine("%s refused: \"%.200s\" is not an http or https URL", kCall, url);
    return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL;
  }
  std::string method = params->http_method.empty() ? "GET" : params->http_method;
  if (!IsToken(method)) {
    return RefuseLocked(Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD, kCall,
                        "the method is not a token");
  }
  HeaderList headers;
  for (const Cronet_HttpHeader& header : params->request_headers) {
    if (!IsToken(header.name) || !IsValidHeaderValue(header.value)) {
      LogLine("%s refused: header \"%.100s\" has a bad name or a value with CR, LF or NUL", kCall,
              header.name.c_str());
      return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER;
    }
    if (IsFramingHeader(header.name)) {
      // The body's framing is the stack's to state: a length that disagrees
      // with what goes out leaves the server waiting for bytes that never come.
      LogLine("%s refused: header \"%.100s\" is set by the stack from the body", kCall,
              header.name.c_str());
      return Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER;
    }
    headers.emplace_back(header.name, header.value);
  }
  if (params->upload_data_provider) {
    upload_buffer_ = Cronet_Buffer_Create();
    if (upload_buffer_) Cronet_Buffer_InitWithAlloc(upload_buffer_, kUploadChunk);
    if (!upload_buffer_ || Cronet_Buffer_GetSize(upload_buffer_) == 0) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_ARGUMENT, kCall, "out of memory");
    }
    provider_ = params->upload_data_provider;
    upload_executor_ = params->upload_data_provider_executor;
    sink_ = std::make_unique<Cronet_UploadDataSink>();
    sink_->request = weak_from_this();
    send_body_ = true;
  }
  handle_ = handle;
  config_ = std::move(config);
  live_requests_ = engine->live_requests;
  callback_ = callback;
  executor_ = executor;
  url_ = url;
  url_chain_ = std::make_shared<const std::vector<std::string>>(1, url_);
  use_cache_ = !params->disable_cache;
  method_ = std::move(method);
  headers_ = std::move(headers);
  connect_timeout_ms_ = params->connect_timeout_ms;
  caller_waits_ = params->caller_waits;
  live_requests_->fetch_add(1);
  lane_ = GetTransport().TakeLane(executor);
  lane_taken_ = true;
  phase_ = Phase::kReady;
  return Cronet_RESULT_SUCCESS;
}

Cronet_RESULT UrlRequestCore::Start() {
  static const char kCall[] = "Cronet_UrlRequest_Start";
  bool on_caller = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kNew) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_INITIALIZED, kCall,
                          "the request is not initialised");
    }
    if (phase_ != Phase::kReady || destroyed_) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_STARTED, kCall,
                          "the request was started before");
    }
    phase_ = Phase::kWaitingHead;
    on_caller = caller_waits_ && !provider_;
  }
  auto begin = [self = shared_from_this()] { self->BeginExchange(); };
  // Without a provider, beginning the exchange calls no caller code: it may
  // run on this thread, which holds nothing of the request's now and would
  // only wait for another thread to do it.
  if (on_caller) {
    GetTransport().PostFromCaller(lane_, std::move(begin));
  } else {
    PostToNetwork(std::move(begin));
  }
  return Cronet_RESULT_SUCCESS;
}

Cronet_RESULT UrlRequestCore::FollowRedirect() {
  bool rewind = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ != Phase::kAwaitingFollow || destroyed_) {
      return RefuseLocked(Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT,
                          "Cronet_UrlRequest_FollowRedirect", "no redirect is waiting");
    }
    const int status = redirect_info_->http_status_code;
    // How browsers treat the method: 303 turns everything but HEAD into a
    // GET, 301 and 302 turn a POST into a GET; the rest keep method and body.
    const bool to_get = (status == 303 && method_ != "HEAD") ||
                        ((status == 301 || status == 302) && method_ == "POST");
    if (to_get) {
      method_ = "GET";
      send_body_ = false;
      RemoveHeaders(&headers_, [](const std::string& name) { return IsBodyHeader(name); });
    }
    UrlParts from;
    UrlParts to;
    ParseHttpUrl(url_, &from);
    ParseHttpUrl(redirect_location_, &to);
    if (from.scheme != to.scheme || from.host != to.host || from.port != to.port) {
      // Credentials meant for one origin are not handed to another.
      RemoveHeaders(&headers_,
                    [](const std::string& name) { return EqualsIgnoreCase(name, "authorization"); });
    }
    url_ = redirect_location_;
    // Infos handed out before share the old chain; this hop gets a new one.
    auto chain = std::make_shared<std::vector<std::string>>(*url_chain_);
    chain->push_back(url_);
    url_chain_ = std::move(chain);
    ++redirects_;
    phase_ = Phase::kWaitingHead;
    rewind = send_body_ && upload_touched_;
  }
  auto self = shared_from_this();
  if (rewind) {
    PostToNetwork([self] { self->RequestRewind(); });
  } else {
    PostToNetwork([self] { self->BeginExchange(); });
  }
  return Cronet_RESULT_SUCCESS;
}

void UrlRequestCore::Cancel() {
  Outbox out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_ || phase_ == Phase::kNew || phase_ == Phase::kReady || phase_ == Phase::kFinal) {
      return;
    }
    FinishLocked(&out);
    // A running handler finishes first; OnCanceled follows it.
    if (running_ > 0) {
      cancel_deferred_ = true;
    } else {
      PostLocked({HandlerKind::kCanceled, head_reported_ ? info_ : nullptr}, &out);
    }
  }
  Send(&out);
}

void UrlRequestCore::Destroy() {
  bool wait_for_network = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    destroyed_ = true;
    const bool started = phase_ != Phase::kNew && phase_ != Phase::kReady;
    if (started && phase_ != Phase::kFinal) FinishLocked(nullptr);
    phase_ = Phase::kFinal;
    // From here on nothing of the network thread reaches the caller's code
    // (every callout checks destroyed_), except the provider's Close, which
    // the release still owes; only then is there something to wait for.
    wait_for_network = started && provider_ && !upload_closed_;
    if (wait_for_network && !release_posted_) {
      release_posted_ = true;
      PostToNetwork([self = shared_from_this()] { self->ReleaseOnNetwork(); });
    }
  }
  // The usual wait is for the final handler's thread, which woke the caller
  // from inside the handler and only has to return. On the network thread
  // itself (an upload handler or an inline executor) the release runs after
  // this returns; waiting for it would never end. Nor does Destroy called
  // from a handler wait for its own thread's callouts.
  const int own = orvex_common::ThreadMarks::Count(this);
  const bool wait_for_close = wait_for_network && !GetTransport().OnNetworkThread(lane_);
  settled_.Wait([this, own, wait_for_close] {
    return callouts_.load() <= own && (!wait_for_close || upload_closed_.load());
  });
  std::lock_guard<std::mutex> lock(mutex_);
  if (live_requests_) {
    live_requests_->fetch_sub(1);
    live_requests_.reset();
  }
}

bool UrlRequestCore::IsDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return phase_ == Phase::kFinal;
}

void UrlRequestCore::FinishLocked(Outbox*) {
  phase_ = Phase::kFinal;
  // The lane is free for the caller's next request before this one's end is
  // reported, so requests that follow one another keep one thread and its
  // kept connections. Tasks still posted here go to the same lane.
  if (lane_taken_) {
    lane_taken_ = false;
    GetTransport().ReleaseLane(lane_);
  }
  // A finished exchange without a provider leaves nothing on the network
  // thread to let go of.
  if ((!exchange_done_ || provider_) && !release_posted_) {
    release_posted_ = true;
    PostToNetwork([self = shared_from_this()] { self->ReleaseOnNetwork(); });
  }
}

void UrlRequestCore::FailLocked(ExchangeOutcome outcome, Outbox* out) {
  auto error = std::make_shared<Cronet_Error>();
  error->error_code = outcome.error_code;
  error->internal_error_code = outcome.internal_error_code;
  error->message = std::move(outcome.message);
  error->immediately_retryable =
      outcome.error_code == Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET ||
      outcome.error_code == Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED;
  FinishLocked(out);
  Delivery delivery{HandlerKind::kFailed, head_reported_ ? info_ : nullptr};
  delivery.error = std::move(error);
  PostLocked(std::move(delivery), out);
}

void UrlRequestCore::SucceedLocked(Outbox* out) {
  FinishLocked(out);
  PostLocked({HandlerKind::kSucceeded, info_}, out);
}

void UrlRequestCore::BeginCalloutLocked(orvex_common::ThreadMark* mark) {
  ++callouts_;
  orvex_common::ThreadMarks::Enter(mark, this);
}

void UrlRequestCore::EndCalloutLocked(orvex_common::ThreadMark* mark) {
  --callouts_;
  orvex_common::ThreadMarks::Leave(mark);
}

void UrlRequestCore::EndCallout(orvex_common::ThreadMark* mark) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    EndCalloutLocked(mark);
  }
  settled_.Notify();
}

struct UrlRequestCore::DeliveryRunnable : Cronet_Runnable {
  DeliveryRunnable(std::shared_ptr<UrlRequestCore> core, Delivery&& what)
      : request(std::move(core)), delivery(std::move(what)) {
    run_func = &UrlRequestCore::RunDelivery;
    destroy_func = &UrlRequestCore::DestroyDelivery;
  }
  std::shared_ptr<UrlRequestCore> request;
  Delivery delivery;
};

Outbox::~Outbox() {
  for (size_t i = 0; i < count && i < kInline; ++i) Cronet_Runnable_Destroy(runnables[i]);
  for (Cronet_RunnablePtr runnable : more) Cronet_Runnable_Destroy(runnable);
}

void Outbox::Add(Cronet_RunnablePtr runnable) {
  if (!runnable) return;
  if (count < kInline) {
    runnables[count] = runnable;
  } else {
    try {
      more.push_back(runnable);
    } catch (...) {
      Cronet_Runnable_Destroy(runnable);
      return;
    }
  }
  ++count;
}

void UrlRequestCore::PostLocked(Delivery delivery, Outbox* out) {
  if (destroyed_) return;
  if (delivery.kind == HandlerKind::kResponseStarted) head_reported_ = true;
  if (!out->callout) {
    // Counted until the executor has taken it: Destroy must not return while
    // this thread still uses the caller's executor.
    BeginCalloutLocked(&out->mark);
    out->callout = true;
  }
  // One block per handler: the runnable holds the request and the delivery.
  // Without it the handler is lost, as when the executor drops a runnable.
  out->Add(new (std::nothrow) DeliveryRunnable(shared_from_this(), std::move(delivery)));
}

void UrlRequestCore::RunDelivery(Cronet_RunnablePtr runnable) {
  auto* self = static_cast<DeliveryRunnable*>(runnable);
  self->request->RunHandler(self->delivery);
}

void UrlRequestCore::DestroyDelivery(Cronet_RunnablePtr runnable) {
  delete static_cast<DeliveryRunnable*>(runnable);
}

void UrlRequestCore::Send(Outbox* out) {
  const size_t count = out->count;
  out->count = 0;
  std::vector<Cronet_RunnablePtr> more = std::move(out->more);
  out->more.clear();
  // The executor owns each runnable from here on, and may run it inline.
  for (size_t i = 0; i < count && i < Outbox::kInline; ++i) {
    Cronet_Executor_Execute(executor_, out->runnables[i]);
  }
  for (Cronet_RunnablePtr runnable : more) Cronet_Executor_Execute(executor_, runnable);
  if (out->callout) {
    out->callout = false;
    EndCallout(&out->mark);
  }
}

void UrlRequestCore::RunHandler(const Delivery& delivery) {
  const bool final_handler = delivery.kind == HandlerKind::kSucceeded ||
                             delivery.kind == HandlerKind::kFailed ||
                             delivery.kind == HandlerKind::kCanceled;
  orvex_common::ThreadMark mark;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (destroyed_) return;
    if (!final_handler) {
      // Canceled while it waited in the executor's queue.
      if (phase_ == Phase::kFinal) return;
      phase_ = delivery.kind == HandlerKind::kRedirect ? Phase::kAwaitingFollow
                                                       : Phase::kAwaitingRead;
    }
    ++running_;
    BeginCalloutLocked(&mark);
  }
  Cronet_UrlRequestCallbackPtr cb = callback_;
  Cronet_UrlResponseInfoPtr info = delivery.info.get();
  try {
    switch (delivery.kind) {
      case HandlerKind::kRedirect:
        if (cb->on_redirect_received) {
          cb->on_redirect_received(cb, handle_, info, delivery.location.c_str());
        }
        break;
      case HandlerKind::kResponseStarted:
        if (cb->on_response_started) cb->on_response_started(cb, handle_, info);
        break;
      case HandlerKind::kReadCompleted:
        if (cb->on_read_completed) {
          cb->on_read_completed(cb, handle_, info, delivery.buffer, delivery.bytes);
        }
        break;
      case HandlerKind::kSucceeded:
        if (cb->on_succeeded) cb->on_succeeded(cb, handle_, info);
        break;
      case HandlerKind::kFailed:
        if (cb->on_failed) cb->on_failed(cb, handle_, info, delivery.error.get());
        break;
      case HandlerKind::kCanceled:
        if (cb->on_canceled) cb->on_canceled(cb, handle_, info);
        break;
    }
  } catch (...) {
    LogLine("a request handler threw; the exception was dropped");
  }
  Outbox out;
  {
    // One lock for both: a caller in Destroy waits for exactly this.
    std::lock_guard<std::mutex> lock(mutex_);
    --running_;
    if (running_ == 0 && cancel_deferred_) {
      cancel_deferred_ = false;
      PostLocked({HandlerKind::kCanceled, head_reported_ ? info_ : nullptr}, &out);
    }
    EndCalloutLocked(&mark);
  }
  settled_.Notify();
  Send(&out);
}

std::shared_ptr<Cronet_UrlResponseInfo> UrlRequestCore::MakeInfoLocked(
    ResponseHead&& head) const {
  auto info = std::make_shared<Cronet_UrlResponseInfo>();
  info->url_chain = url_chain_;  // shared, never changed
  info->http_status_code = head.status;
  info->http_status_text = std::move(head.status_text);
  info->negotiated_protocol = std::move(head.protocol);
  info->was_cached = head.from_cache;
  info->headers.reserve(head.headers.size());
  for (auto& [name, value] : head.headers) {
    // Control bytes in a value could split it into headers of the caller's
    // own when it is written out again.
    ReplaceControlBytes(&value);
    info->headers.push_back({std::move(name), std::move(value)});
  }
  return info;
}

void UrlRequestCore::BeginExchange() {
  bool need_length = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kFinal) return;
    need_length = send_body_ && !upload_length_known_;
  }
  if (!need_length) {
    BeginExchangeWithLength(upload_length_);
    return;
  }
  auto self = shared_from_this();
  CallProvider([self] {
    const int64_t length = self->provider_->get_length
                               ? self->provider_->get_length(self->provider_)
                               : -1;
    self->PostToNetwork([self, length] { self->BeginExchangeWithLength(length); });
  });
}

void UrlRequestCore::BeginExchangeWithLength(int64_t length) {
  ExchangeSpec spec;
  bool use_cache = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (phase_ == Phase::kFinal) return;
    if (send_body_) {
      upload_length_ = length < 0 ? -1 : length;
      upload_length_known_ = true;
    }
    head_ready_ = false;
    small_body_ = false;
    redirect_location_.clear();
    redirect_info_.reset();
    redirect_cut_ = false;
    redirect_body_bytes_ = 0;
    exchange_done_ = false;
    outcome_ = ExchangeOutcome();
    pending_.clear();
    receive_paused_ = false;
    upload_read_pending_ = false;
    upload_at_end_ = upload_length_ == 0;
    upload_failed_ = false;
    upload_sent_ = 0;
    staged_size_ = staged_offset_ = 0;
    spec.url = url_;
    spec.method = method_;
    spec.headers = headers_;
    spec.has_body = send_body_;
    spec.body_length = upload_length_;
    spec.config = config_;
    spec.lane = lane_;
    spec.connect_timeout_ms = connect_timeout_ms_;
    use_cache = use_cache_;
  }
  // A host under an HSTS policy is only ever asked over TLS; the response
  // and its redirects answer the https:// URL.
  if (!GetTransport().KeepsHsts()) {
    spec.url = HstsUpgrade(spec.config, spec.url);
    exchange_url_ = spec.url;
  }
  ExchangeOutcome failure;
  // Each exchange, each redirect hop too, asks the HTTP cache first.
  std::shared_ptr<Exchange> exchange =
      BeginCachedExchange(spec, use_cache, shared_from_this(), &failure);
  if (!exchange) {
    Outbox out;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ != Phase::kFinal) FailLocked(std::move(failure), &out);
    }
    Send(&out);
    return;
  }
  exchange_ = std::move(exchange);
}

void UrlRequestCore::ReleaseOnNetwork() {
  if (exchange_) {
    exchange_->Abort();
    exchange_.reset();
  }
  bool close = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    close = provider_ && !upload_closed_;
  }
  if (close) {
    auto self = shared_from_this();
    CallProvider(
        [self] {
          if (self->provider_->close) self->provider_->close(self->provider_);
        },
        true);
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    upload_closed_ = true;
  }
  settled_.Notify();
}

}  // namespace morwire
