// One synchronous fetch from the caller's request to the collected result.
#include "fetch.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <utility>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#endif

#include "logging.h"
#include "orvex_common/spin.h"
#include "quelnet_single_instance.h"

namespace {

constexpr std::uint64_t kReadBufferBytes = 1048576;
// Growth below this size is left to doubling; a released block keeps at most
// this much slack before it is trimmed.
constexpr std::size_t kMinBodyGrowth = 64 * 1024;

template <auto Destroy>
struct StackDeleter {
  template <typename T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};
using StackRequest = std::unique_ptr<Cronet_UrlRequest, StackDeleter<Cronet_UrlRequest_Destroy>>;
using StackParams =
    std::unique_ptr<Cronet_UrlRequestParams, StackDeleter<Cronet_UrlRequestParams_Destroy>>;
using StackProvider =
    std::unique_ptr<Cronet_UploadDataProvider, StackDeleter<Cronet_UploadDataProvider_Destroy>>;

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

// A body block smaller than this is not worth faulting in ahead.
constexpr std::size_t kFaultInMinBytes = 4 * 1024 * 1024;
// One step of the fetching thread, and how far it may run ahead of the
// collected bytes (so a length announced but never sent commits little).
constexpr std::size_t kFaultInStep = 2 * 1024 * 1024;
constexpr std::size_t kFaultInWindow = 16 * 1024 * 1024;
// Polls of the promise between the end signal and a sleep on the future.
constexpr int kEndSpins = 200;

// Set once the system has refused to fault pages in ahead; not asked again.
std::atomic<bool> faultInRefused{false};

std::uintptr_t PageSize() {
#if defined(__linux__)
  static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  return page;
#else
  return 4096;
#endif
}

std::uintptr_t PageDown(std::uintptr_t address) { return address & ~(PageSize() - 1); }

// Makes the pages of [start, start + bytes) present and writable without
// changing a byte of them. False when the system refuses.
bool FaultIn([[maybe_unused]] std::uintptr_t start, [[maybe_unused]] std::size_t bytes) {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (madvise(reinterpret_cast<void*>(start), bytes, MADV_POPULATE_WRITE) == 0) {
    return true;
  }
  // Not known to this kernel: the plain faults of the copies stay.
  if (errno == EINVAL) {
    faultInRefused.store(true, std::memory_order_relaxed);
  }
#endif
  return false;
}

bool FaultInAvailable() {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  return !faultInRefused.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

}  // namespace

// ---- FetchWait --------------------------------------------------------------

bool FetchWait::HasStepLocked() const { return next < std::min(end, limit); }

void FetchWait::Run() {
  std::unique_lock<std::mutex> lock(mutex);
  while (!ended) {
    if (!HasStepLocked()) {
      sleeping = true;
      toFetcher.wait(lock);
      sleeping = false;
      continue;
    }
    const std::uintptr_t start = next;
    next = std::min({start + kFaultInStep, end, limit});
    busy = true;
    lock.unlock();
    const bool faulted = FaultIn(start, next - start);
    lock.lock();
    busy = false;
    if (!faulted) {
      end = next;
    }
    if (withdrawing) {
      toWorker.notify_one();
    }
  }
}

void FetchWait::OfferBlock(const char* block, std::size_t filled, std::size_t capacity) {
  if (capacity - filled < kFaultInMinBytes || !FaultInAvailable()) {
    return;
  }
  const auto address = reinterpret_cast<std::uintptr_t>(block);
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    base = address;
    next = PageDown(address + filled + PageSize() - 1);
    end = PageDown(address + capacity);
    limit = PageDown(address + filled + kFaultInWindow);
    wake = sleeping && HasStepLocked();
  }
  offered = true;
  if (wake) {
    toFetcher.notify_one();
  }
}

void FetchWait::Collected(std::size_t collected) {
  if (!offered) {
    return;
  }
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    limit = PageDown(base + collected + kFaultInWindow);
    wake = sleeping && HasStepLocked();
  }
  if (wake) {
    toFetcher.notify_one();
  }
}

void FetchWait::Withdraw() {
  if (!offered) {
    return;
  }
  std::unique_lock<std::mutex> lock(mutex);
  end = next;
  withdrawing = true;
  toWorker.wait(lock, [this] { return !busy; });
  withdrawing = false;
  offered = false;
}

void FetchWait::Ended() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mutex);
    ended = true;
    wake = sleeping;
  }
  // The fetching thread cannot leave before the promise is set, so the
  // signal may follow the unlock.
  if (wake) {
    toFetcher.notify_one();
  }
}

FetchResult FailedResult(std::int32_t code, std::string message) {
  FetchResult result;
  result.error = FetchError{code, std::move(message)};
  return result;
}

// ---- ResponseBody -----------------------------------------------------------

ResponseBody::~ResponseBody() {
  std::free(data_);
}

ResponseBody::ResponseBody(ResponseBody&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
  if (this != &other) {
    std::free(data_);
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

bool ResponseBody::Reserve(std::size_t bytes) {
  if (bytes <= capacity_) {
    return true;
  }
  if (bytes == SIZE_MAX) {
    return false;
  }
  // One byte more than asked, for the NUL the game's text needs.
  auto* grown = static_cast<char*>(std::realloc(data_, bytes + 1));
  if (grown == nullptr) {
    return false;
  }
  data_ = grown;
  capacity_ = bytes;
  return true;
}

bool ResponseBody::Append(const char* bytes, std::size_t count) {
  if (count == 0) {
    return true;
  }
  if (count > SIZE_MAX - 1 - size_) {
    return false;
  }
  const std::size_t needed = size_ + count;
  if (needed > capacity_) {
    // Doubling keeps an unannounced body at amortised linear cost; when the
    // doubled block is refused, the exact size may still fit.
    const std::size_t doubled = capacity_ > SIZE_MAX / 4 ? needed : capacity_ * 2;
    if (!Reserve(std::max({needed, doubled, kMinBodyGrowth})) && !Reserve(needed)) {
      return false;
    }
  }
  std::memcpy(data_ + size_, bytes, count);
  size_ = needed;
  return true;
}

void ResponseBody::Clear() {
  std::free(std::exchange(data_, nullptr));
  size_ = 0;
  capacity_ = 0;
}

char* ResponseBody::Release() {
  if (data_ == nullptr) {
    data_ = static_cast<char*>(std::malloc(1));
    if (data_ == nullptr) {
      return nullptr;
    }
  } else if (capacity_ - size_ > kMinBodyGrowth && capacity_ - size_ > size_ / 8) {
    // Give back the slack of the last doubling; keep the block if refused.
    if (auto* trimmed = static_cast<char*>(std::realloc(data_, size_ + 1))) {
      data_ = trimmed;
    }
  }
  data_[size_] = '\0';
  char* released = std::exchange(data_, nullptr);
  size_ = 0;
  capacity_ = 0;
  return released;
}

// ---- TestUploadDataProvider -------------------------------------------------

namespace {

TestUploadDataProvider* ProviderOf(Cronet_UploadDataProviderPtr self) {
  return static_cast<TestUploadDataProvider*>(Cronet_UploadDataProvider_GetClientContext(self));
}

std::int64_t UploadGetLength(Cronet_UploadDataProviderPtr self) {
  return ProviderOf(self)->GetLength();
}

void UploadRead(Cronet_UploadDataProviderPtr self, Cronet_UploadDataSinkPtr sink,
                Cronet_BufferPtr buffer) {
  ProviderOf(self)->Read(sink, buffer);
}

void UploadRewind(Cronet_UploadDataProviderPtr self, Cronet_UploadDataSinkPtr sink) {
  ProviderOf(self)->Rewind(sink);
}

void UploadClose(Cronet_UploadDataProviderPtr) {}

}  // namespace

TestUploadDataProvider::TestUploadDataProvider(std::string body) {
  chunks.push_back(std::move(body));
}

TestUploadDataProvider::~TestUploadDataProvider() = default;

std::int64_t TestUploadDataProvider::GetLength() const {
  if (chunked) {
    return -1;
  }
  std::uint64_t length = 0;
  for (const std::string& chunk : chunks) {
    length += chunk.size();
  }
  return static_cast<std::int64_t>(length);
}

void TestUploadDataProvider::Read(Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer) {
  bool finalChunk = false;
  std::uint64_t count = 0;
  if (readIndex < chunks.size()) {
    const std::string& chunk = chunks[readIndex];
    count = std::min<std::uint64_t>(chunk.size() - readOffset, Cronet_Buffer_GetSize(buffer));
    if (count != 0) {
      std::memcpy(Cronet_Buffer_GetData(buffer), chunk.data() + readOffset, count);
    }
    readOffset += count;
    if (readOffset == chunk.size()) {
      ++readIndex;
      readOffset = 0;
      finalChunk = chunked && readIndex == chunks.size();
    }
  }
  Cronet_UploadDataSink_OnReadSucceeded(sink, count, finalChunk);
}

void TestUploadDataProvider::Rewind(Cronet_UploadDataSinkPtr sink) {
  readIndex = 0;
  readOffset = 0;
  Cronet_UploadDataSink_OnRewindSucceeded(sink);
}

// ---- FetchCallback ----------------------------------------------------------

FetchCallback::FetchCallback() : future(promise.get_future()) {
  stackCallback = Cronet_UrlRequestCallback_CreateWith(
      &FetchCallback::OnRedirectReceived, &FetchCallback::OnResponseStarted,
      &FetchCallback::OnReadCompleted, &FetchCallback::OnSucceeded, &FetchCallback::OnFailed,
      &FetchCallback::OnCanceled);
  Cronet_UrlRequestCallback_SetClientContext(stackCallback, this);
  buffer = Cronet_Buffer_Create();
  Cronet_Buffer_InitWithAlloc(buffer, kReadBufferBytes);
}

FetchCallback::~FetchCallback() {
  Cronet_UrlRequestCallback_Destroy(stackCallback);
  // Borrowed by the stack only while a read was outstanding; the request is
  // gone by now, so the buffer is ours to give back.
  Cronet_Buffer_Destroy(buffer);
}

FetchCallback* FetchCallback::From(Cronet_UrlRequestCallbackPtr self) {
  return static_cast<FetchCallback*>(Cronet_UrlRequestCallback_GetClientContext(self));
}

void FetchCallback::Abandon(Cronet_UrlRequestPtr request, std::int32_t code,
                            std::string message) noexcept {
  wait.Withdraw();
  result.body.Clear();
  try {
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch abandoned: " << message;
    result.error = FetchError{code, std::move(message)};
  } catch (...) {
    result.error.emplace().code = code;
  }
  Cronet_UrlRequest_Cancel(request);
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
  for (std::uint32_t i = 0; i < Cronet_UrlResponseInfo_all_headers_list_size(info); ++i) {
    Cronet_HttpHeaderPtr header = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
    // The first value of a name stays.
    result.headers.try_emplace(TextOf(Cronet_HttpHeader_name_get(header)),
                               TextOf(Cronet_HttpHeader_value_get(header)));
  }

  result.contentLength = 0;
  const auto found = result.headers.find("content-length");
  if (found != result.headers.end()) {
    const std::optional<std::uint64_t> announced = ParseAnnouncedLength(found->second);
    if (announced && *announced > kMaxBodyBytes && !HasNoBody(result.statusCode) && !headOnly) {
      Abandon(request, kFetchErrorBodyTooLarge,
              "response body of " + std::to_string(*announced) + " bytes exceeds the limit of " +
                  std::to_string(kMaxBodyBytes) + " bytes");
      return;
    }
    // A value that does not fit 32 bits, or space that cannot be reserved,
    // counts as no announcement: the body still arrives, just unreserved.
    // A response that carries no body (HEAD, 204, 304, 1xx) reserves nothing.
    if (announced && *announced <= INT32_MAX && !headOnly && !HasNoBody(result.statusCode)) {
      result.contentLength = static_cast<std::int64_t>(*announced);
      if (!result.body.Reserve(static_cast<std::size_t>(*announced))) {
        result.contentLength = 0;
      } else {
        wait.OfferBlock(result.body.data(), 0, result.body.capacity());
      }
    }
  }
  Cronet_UrlRequest_Read(request, buffer);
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
  if (bytesRead > kMaxBodyBytes - result.body.size()) {
    Abandon(request, kFetchErrorBodyTooLarge,
            "response body exceeds the limit of " + std::to_string(kMaxBodyBytes) + " bytes");
    return;
  }
  const bool grows = bytesRead > result.body.capacity() - result.body.size();
  if (grows) {
    // The block may move: the old one is not faulted in any further.
    wait.Withdraw();
  }
  if (!result.body.Append(static_cast<const char*>(Cronet_Buffer_GetData(buffer)),
                          static_cast<std::size_t>(bytesRead))) {
    Abandon(request, kFetchErrorOutOfMemory,
            "out of memory collecting a response body of more than " +
                std::to_string(result.body.size()) + " bytes");
    return;
  }
  if (grows) {
    wait.OfferBlock(result.body.data(), result.body.size(), result.body.capacity());
  } else {
    wait.Collected(result.body.size());
  }
  Cronet_UrlRequest_Read(request, buffer);
}

void FetchCallback::End(bool succeeded) {
  wait.Ended();
  // Last use of the callback: the fetching thread wakes and destroys it.
  promise.set_value(succeeded);
}

void FetchCallback::WaitForEnd() {
  wait.Run();
  // The promise is set right after the end signal.
  for (int i = 0; i < kEndSpins; ++i) {
    if (future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
      return;
    }
    orvex_common::CpuRelax();
  }
  future.wait();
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

// ---- PerformFetch -----------------------------------------------------------

FetchResult PerformFetch(QuelnetSingleInstance& engine, CallbackExecutor& executor,
                         FetchRequest&& request) {
  FetchCallback callback;
  if (callback.stackCallback == nullptr ||
      Cronet_Buffer_GetSize(callback.buffer) != kReadBufferBytes) {
    return FailedResult(kFetchErrorOutOfMemory, "out of memory preparing the request");
  }
  callback.headOnly = request.method == MethodType::HEAD;

  StackRequest stackRequest(Cronet_UrlRequest_Create());
  StackParams params(Cronet_UrlRequestParams_Create());
  Cronet_UrlRequestParams_http_method_set(params.get(), MethodTypeToString(request.method).c_str());
  for (const auto& [name, value] : request.headers) {
    Cronet_HttpHeaderPtr header = Cronet_HttpHeader_Create();
    Cronet_HttpHeader_name_set(header, name.c_str());
    Cronet_HttpHeader_value_set(header, value.c_str());
    Cronet_UrlRequestParams_request_headers_add(params.get(), header);
    Cronet_HttpHeader_Destroy(header);
  }

  // Only a POST sends its body; the stack borrows the provider until the
  // request is destroyed.
  std::optional<TestUploadDataProvider> provider;
  StackProvider stackProvider;
  if (request.method == MethodType::POST && request.body) {
    provider.emplace(std::move(*request.body));
    stackProvider.reset(Cronet_UploadDataProvider_CreateWith(&UploadGetLength, &UploadRead,
                                                             &UploadRewind, &UploadClose));
    Cronet_UploadDataProvider_SetClientContext(stackProvider.get(), &*provider);
    Cronet_UrlRequestParams_upload_data_provider_set(params.get(), stackProvider.get());
    Cronet_UrlRequestParams_upload_data_provider_executor_set(params.get(), provider->executor);
    const std::string& body = provider->chunks.front();
    Cronet_Engine_SetMD5Header(engine.engine, params.get(), body.data(), body.size());
  }

  const Cronet_RESULT initResult = Cronet_UrlRequest_InitWithParams(
      stackRequest.get(), engine.engine, request.url.c_str(), params.get(), callback.stackCallback,
      executor.stackExecutor);
  params.reset();
  // A refused init or start calls no handler, so waiting would never end.
  const char* refusedAt = nullptr;
  Cronet_RESULT refusal = initResult;
  if (initResult != Cronet_RESULT_SUCCESS) {
    refusedAt = "init";
  } else if ((refusal = Cronet_UrlRequest_Start(stackRequest.get())) != Cronet_RESULT_SUCCESS) {
    refusedAt = "start";
  } else {
    callback.WaitForEnd();
  }
  stackRequest.reset();

  if (refusedAt != nullptr) {
    std::string message = std::string("request refused at ") + refusedAt + ": " +
                          ResultName(refusal) + " (result " + std::to_string(refusal) + ")";
    ORVEX_LOG(Error) << "[ORVEXSDK] fetch " << message;
    callback.result.error = FetchError{static_cast<std::int32_t>(refusal), std::move(message)};
  }
  FetchResult result = std::move(callback.result);
  // The stack handle before the object it points at; the callback last.
  stackProvider.reset();
  provider.reset();
  return result;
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
  return PerformFetch(*quelnet, *executor, std::move(fetchRequest));
}
