// One synchronous fetch from the caller's request to the collected result:
// the request's flow and its six handlers.
#include "fetch.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#include "logging.h"
#include "quelnet_single_instance.h"

namespace {

// Every read of a body that goes to a file; the file takes it whole.
constexpr std::size_t kFileReadBytes = 1024 * 1024;

struct ParamsDeleter {
  void operator()(Cronet_UrlRequestParams* params) const {
    Cronet_UrlRequestParams_Destroy(params);
  }
};
using StackParams = std::unique_ptr<Cronet_UrlRequestParams, ParamsDeleter>;

std::string TextOf(Cronet_String text) {
  return text != nullptr ? std::string(text) : std::string();
}

bool IsBlank(char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A "content-length" value as the stack handed it: leading blanks and one
// sign allowed, digits up to the first non-digit. Saturates instead of
// overflowing. None without digits or for a negative number.
std::optional<std::uint64_t> ParseAnnouncedLength(const std::string& value) {
  std::size_t i = 0;
  while (i < value.size() && IsBlank(value[i])) ++i;
  bool negative = false;
  if (i < value.size() && (value[i] == '+' || value[i] == '-')) {
    negative = value[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  std::uint64_t length = 0;
  for (; i < value.size() && value[i] >= '0' && value[i] <= '9'; ++i) {
    const std::uint64_t digit = static_cast<std::uint64_t>(value[i] - '0');
    length = length > (UINT64_MAX - digit) / 10 ? UINT64_MAX : length * 10 + digit;
  }
  if (i == firstDigit || (negative && length != 0)) {
    return std::nullopt;
  }
  return length;
}

// Responses that carry no body whatever their "content-length" says.
bool HasNoBody(std::int32_t statusCode) {
  return statusCode == 204 || statusCode == 304 || (statusCode >= 100 && statusCode < 200);
}

const char* ResultName(Cronet_RESULT result) {
  switch (result) {
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL:
    case Cronet_RESULT_NULL_POINTER_URL:
      return "invalid URL";
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER:
    case Cronet_RESULT_NULL_POINTER_HEADER_NAME:
    case Cronet_RESULT_NULL_POINTER_HEADER_VALUE:
      return "invalid header";
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD:
      return "invalid method";
    case Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HOSTNAME:
      return "invalid host name";
    case Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED:
      return "engine not started";
    default:
      return "refused";
  }
}

}  // namespace

bool EqualsIgnoreCase(const std::string& a, const char* lowerName) {
  const std::size_t n = std::strlen(lowerName);
  if (a.size() != n) return false;
  for (std::size_t i = 0; i < n; ++i) {
    const char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] + 32) : a[i];
    if (x != lowerName[i]) return false;
  }
  return true;
}

const std::string* FindHeader(const HeaderMap& headers, const char* lowerName) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, lowerName)) return &value;
  }
  return nullptr;
}

FetchResult FailedResult(std::int32_t code, std::string message) {
  FetchResult result;
  result.error = FetchError{code, std::move(message)};
  return result;
}

// ---- FetchCallback ----------------------------------------------------------

FetchCallback::FetchCallback() {
  stackCallback = Cronet_UrlRequestCallback_CreateWith(
      &FetchCallback::OnRedirectReceived, &FetchCallback::OnResponseStarted,
      &FetchCallback::OnReadCompleted, &FetchCallback::OnSucceeded, &FetchCallback::OnFailed,
      &FetchCallback::OnCanceled);
  Cronet_UrlRequestCallback_SetClientContext(stackCallback, this);
}

FetchCallback::~FetchCallback() {
  Cronet_UrlRequestCallback_Destroy(stackCallback);
  // Lent to the stack only while a read was outstanding; the request is gone.
  if (fileBuffer != nullptr) Cronet_Buffer_Destroy(fileBuffer);
}

Cronet_BufferPtr FetchCallback::NextRead() { return bodyToFile ? fileBuffer : reads.Next(); }

FetchCallback* FetchCallback::From(Cronet_UrlRequestCallbackPtr self) {
  return static_cast<FetchCallback*>(Cronet_UrlRequestCallback_GetClientContext(self));
}

void FetchCallback::Abandon(Cronet_UrlRequestPtr request, std::int32_t code,
                            std::string message) noexcept {
  body.Clear();
  try {
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch abandoned: " << message;
    result.error = FetchError{code, std::move(message)};
  } catch (...) {
    result.error.emplace().code = code;
  }
  Cronet_UrlRequest_Cancel(request);
}

void FetchCallback::Reset() {
  body.Clear();
  result = FetchResult();
  received = 0;
  bodyToFile = false;
  lastErrorText.clear();
}

void FetchCallback::OnRedirectReceived(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                                       Cronet_UrlResponseInfoPtr, Cronet_String) {
  Cronet_UrlRequest_FollowRedirect(request);
}

void FetchCallback::OnResponseStarted(Cronet_UrlRequestCallbackPtr self,
                                      Cronet_UrlRequestPtr request,
                                      Cronet_UrlResponseInfoPtr info) {
  FetchCallback* callback = From(self);
  try {
    callback->CollectResponse(request, info);
  } catch (const std::exception& e) {
    callback->Abandon(request, kFetchErrorInternal,
                      std::string("collecting the response failed: ") + e.what());
  }
}

void FetchCallback::CollectResponse(Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info) {
  result.statusCode = Cronet_UrlResponseInfo_http_status_code_get(info);
  const std::uint32_t headerCount = Cronet_UrlResponseInfo_all_headers_list_size(info);
  // Room for every name at once rather than growing through several tables.
  result.headers.reserve(result.headers.size() + headerCount);
  for (std::uint32_t i = 0; i < headerCount; ++i) {
    Cronet_HttpHeaderPtr header = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
    // The first value of a name stays.
    result.headers.try_emplace(TextOf(Cronet_HttpHeader_name_get(header)),
                               TextOf(Cronet_HttpHeader_value_get(header)));
  }

  if (steering != nullptr) {
    if (std::optional<FetchError> refused = steering->OnHead(*this)) {
      Abandon(request, refused->code, std::move(refused->message));
      return;
    }
  }

  result.contentLength = 0;
  const auto found = result.headers.find("content-length");
  if (found != result.headers.end()) {
    const std::optional<std::uint64_t> announced = ParseAnnouncedLength(found->second);
    if (announced && *announced > bodyLimit && !HasNoBody(result.statusCode) && !headOnly) {
      Abandon(request, kFetchErrorBodyTooLarge,
              "response body of " + std::to_string(*announced) + " bytes exceeds the limit of " +
                  std::to_string(bodyLimit) + " bytes");
      return;
    }
    // A value that does not fit 32 bits, or space that cannot be reserved,
    // counts as no announcement: the body still arrives, just unreserved.
    // A response that carries no body (HEAD, 204, 304, 1xx) reserves nothing.
    if (announced && *announced <= INT32_MAX && !headOnly && !HasNoBody(result.statusCode) &&
        !bodyToFile) {
      result.contentLength = static_cast<std::int64_t>(*announced);
      if (!body.Reserve(static_cast<std::size_t>(*announced))) {
        result.contentLength = 0;
      }
    }
  } else if (const std::string* other = FindHeader(result.headers, "content-length")) {
    // HTTP/1.1 servers write the name capitalised. It is no content length
    // here, but the block is still made the size it announces, so the body
    // lands in it in one piece rather than in a block that keeps growing;
    // a shorter body gives the slack back when it is handed out.
    const std::optional<std::uint64_t> announced = ParseAnnouncedLength(*other);
    if (announced && *announced <= std::min<std::uint64_t>(bodyLimit, INT32_MAX) && !headOnly &&
        !HasNoBody(result.statusCode) && !bodyToFile) {
      body.Reserve(static_cast<std::size_t>(*announced));
    }
  }
  if (bodyToFile && fileBuffer == nullptr) {
    fileBuffer = Cronet_Buffer_Create();
    Cronet_Buffer_InitWithAlloc(fileBuffer, kFileReadBytes);
    if (Cronet_Buffer_GetSize(fileBuffer) != kFileReadBytes) {
      Abandon(request, kFetchErrorOutOfMemory, "out of memory preparing a download's read buffer");
      return;
    }
  }
  Cronet_UrlRequest_Read(request, NextRead());
}

void FetchCallback::OnReadCompleted(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                                    Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer,
                                    std::uint64_t bytesRead) {
  FetchCallback* callback = From(self);
  try {
    callback->CollectBody(request, std::min(bytesRead, Cronet_Buffer_GetSize(buffer)));
  } catch (const std::exception& e) {
    callback->Abandon(request, kFetchErrorInternal,
                      std::string("collecting the body failed: ") + e.what());
  }
}

void FetchCallback::CollectBody(Cronet_UrlRequestPtr request, std::uint64_t bytesRead) {
  if (bytesRead > bodyLimit - received) {
    Abandon(request, kFetchErrorBodyTooLarge,
            "response body exceeds the limit of " + std::to_string(bodyLimit) + " bytes");
    return;
  }
  if (bodyToFile) {
    const char* bytes = static_cast<const char*>(Cronet_Buffer_GetData(fileBuffer));
    if (std::optional<FetchError> failed =
            steering->OnBodyBytes(bytes, static_cast<std::size_t>(bytesRead))) {
      Abandon(request, failed->code, std::move(failed->message));
      return;
    }
  } else if (!reads.Collect(bytesRead)) {
    Abandon(request, kFetchErrorOutOfMemory,
            "out of memory collecting a response body of more than " +
                std::to_string(result.body.size()) + " bytes");
    return;
  }
  received += bytesRead;
  if (steering != nullptr) steering->OnReceived(received);
  Cronet_UrlRequest_Read(request, NextRead());
}

void FetchCallback::End(bool succeeded) {
  if (steering != nullptr) {
    // Nobody waits: the steered fetch takes over, and may destroy this.
    steering->OnEnd(succeeded);
    return;
  }
  // Woken only once the stack has let go of the handler, the fetching thread
  // destroys the request without waiting for this thread a second time.
  if (!CallbackExecutor::CallAfterRunnable(&FetchCallback::WakeFetcher, this)) {
    WakeFetcher(this);
  }
}

void FetchCallback::WakeFetcher(void* self) {
  // Last use of the callback: the fetching thread wakes and destroys it.
  static_cast<FetchCallback*>(self)->wait.Ended();
}

void FetchCallback::WaitForEnd() {
  wait.Run();
}

void FetchCallback::OnSucceeded(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr,
                                Cronet_UrlResponseInfoPtr) {
  From(self)->End(true);
}

void FetchCallback::OnFailed(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr,
                             Cronet_UrlResponseInfoPtr, Cronet_ErrorPtr error) {
  FetchCallback* callback = From(self);
  const std::int32_t code = static_cast<std::int32_t>(Cronet_Error_error_code_get(error));
  try {
    callback->lastErrorText = TextOf(Cronet_Error_message_get(error));
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch onfailed called: " << callback->lastErrorText << "\n";
    callback->result.error = FetchError{code, TextOf(Cronet_Error_message_get(error))};
  } catch (...) {
    // The code alone still tells the game that the request failed.
    callback->result.error.emplace().code = code;
  }
  callback->End(false);
}

void FetchCallback::OnCanceled(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr,
                               Cronet_UrlResponseInfoPtr) {
  FetchCallback* callback = From(self);
  try {
    ORVEX_LOG(Warn) << "[ORVEXSDK] fetch oncanceled called"
                    << "\n";
  } catch (...) {
    // The waiting thread must wake whatever happens to the log line.
  }
  callback->End(false);
}

// ---- StackFetch and PerformFetch -------------------------------------------

std::optional<FetchError> StackFetch::Start(QuelnetSingleInstance& engine,
                                            CallbackExecutor& executor, FetchRequest&& request,
                                            FetchCallback& callback, std::uint32_t connectTimeoutMs,
                                            bool callerWaits) {
  request_.reset(Cronet_UrlRequest_Create());
  StackParams params(Cronet_UrlRequestParams_Create());
  Cronet_UrlRequestParams_http_method_set(params.get(), MethodTypeToString(request.method).c_str());
  Cronet_UrlRequestParams_connect_timeout_ms_set(params.get(), connectTimeoutMs);
  Cronet_UrlRequestParams_caller_waits_set(params.get(), callerWaits);
  for (const auto& [name, value] : request.headers) {
    Cronet_HttpHeaderPtr header = Cronet_HttpHeader_Create();
    Cronet_HttpHeader_name_set(header, name.c_str());
    Cronet_HttpHeader_value_set(header, value.c_str());
    Cronet_UrlRequestParams_request_headers_add(params.get(), header);
    Cronet_HttpHeader_Destroy(header);
  }

  // Only a POST sends its body; the stack borrows the provider until the
  // request is destroyed.
  if (request.method == MethodType::POST && request.body) {
    provider_.emplace(std::move(*request.body));
    stackProvider_.reset(CreateStackUploadProvider(&*provider_));
    Cronet_UrlRequestParams_upload_data_provider_set(params.get(), stackProvider_.get());
    Cronet_UrlRequestParams_upload_data_provider_executor_set(params.get(), provider_->executor);
    const std::string& body = provider_->chunks.front();
    Cronet_Engine_SetMD5Header(engine.engine, params.get(), body.data(), body.size());
  }

  const Cronet_RESULT initResult = Cronet_UrlRequest_InitWithParams(
      request_.get(), engine.engine, request.url.c_str(), params.get(), callback.stackCallback,
      executor.stackExecutor);
  params.reset();
  // A refused init or start calls no handler, so waiting would never end.
  const char* refusedAt = nullptr;
  Cronet_RESULT refusal = initResult;
  if (initResult != Cronet_RESULT_SUCCESS) {
    refusedAt = "init";
  } else if ((refusal = Cronet_UrlRequest_Start(request_.get())) != Cronet_RESULT_SUCCESS) {
    refusedAt = "start";
  } else {
    return std::nullopt;
  }
  std::string message = std::string("request refused at ") + refusedAt + ": " +
                        ResultName(refusal) + " (result " + std::to_string(refusal) + ")";
  ORVEX_LOG(Error) << "[ORVEXSDK] fetch " << message;
  return FetchError{static_cast<std::int32_t>(refusal), std::move(message)};
}

void StackFetch::Release() {
  // The stack handle before the object it points at.
  request_.reset();
  stackProvider_.reset();
  provider_.reset();
}

FetchResult PerformFetch(QuelnetSingleInstance& engine, CallbackExecutor& executor,
                         FetchRequest&& request) {
  FetchCallback callback;
  if (callback.stackCallback == nullptr || !callback.reads.ok()) {
    return FailedResult(kFetchErrorOutOfMemory, "out of memory preparing the request");
  }
  callback.headOnly = request.method == MethodType::HEAD;
  // The handlers grow the body on the executor's worker, but the game mostly
  // frees it on this thread. Made here, the block comes from this thread's heap,
  // where the next fetch finds it again; made on the worker, the blocks of
  // many threads fetching at once would share the worker's heap, which then
  // gives memory back to the system and faults it in again at every fetch.
  callback.result.body.Anchor();

  StackFetch stack;
  std::optional<FetchError> refusal =
      stack.Start(engine, executor, std::move(request), callback, 0, true);
  if (!refusal) {
    callback.WaitForEnd();
  }
  // The callback last.
  stack.Release();
  if (refusal) {
    callback.result.error = std::move(*refusal);
  }
  return std::move(callback.result);
}

// ---- the front of OrvexFetchSync --------------------------------------------

std::optional<FetchResult> FetchFromCaller(const OrvexRequest* request) {
  QuelnetSingleInstance* quelnet = QuelnetSingleInstance::GetInstance();
  CallbackExecutor* executor = quelnet->EnsureExecutor();
  if (executor == nullptr) {
    return FailedResult(kFetchErrorExecutorUnavailable,
                        "the network callback thread could not be started");
  }
  if (executor->RunsOnWorker()) {
    // Its handlers could only run on this very thread: the wait would never end.
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexFetchSync called from a network callback; refused.";
    return FailedResult(kFetchErrorInternal, "OrvexFetchSync called from a network callback");
  }
  std::optional<FetchRequest> fetchRequest = ReadCallerRequest(request);
  if (!fetchRequest) {
    return std::nullopt;
  }
  return PerformFetch(*quelnet, *executor, std::move(*fetchRequest));
}

std::optional<FetchRequest> ReadCallerRequest(const OrvexRequest* request) {
  if (request == nullptr || request->method == nullptr) {
    return std::nullopt;
  }
  const std::optional<MethodType> method = MethodTypeFromText(request->method);
  if (!method) {
    return std::nullopt;
  }

  HeaderMap headers;
  if (request->headers != nullptr) {
    for (std::uint32_t i = 0; i < request->headerCount; ++i) {
      const Header& header = request->headers[i];
      // A later header of the same name replaces the earlier value.
      headers.insert_or_assign(header.key != nullptr ? header.key : "",
                               header.value != nullptr ? header.value : "");
    }
  }

  FetchRequest fetchRequest;
  fetchRequest.method = *method;
  fetchRequest.url = request->url != nullptr ? request->url : "";
  fetchRequest.headers = std::move(headers);
  if (request->body != nullptr) {
    fetchRequest.body = request->body;
  }
  return fetchRequest;
}
