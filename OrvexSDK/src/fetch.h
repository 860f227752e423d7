// One synchronous fetch: the request as read from the caller, the handlers
// that follow it on the callback executor's worker thread, and what they
// collect.
//
//   FetchResult result = PerformFetch(*quelnet, *executor, request);
//
// PerformFetch blocks the calling thread until the stack has ended the
// request; it must never run on the executor's worker thread.
#ifndef ORVEX_SDK_FETCH_H_
#define ORVEX_SDK_FETCH_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "fetch_wait.h"
#include "morwire/cronet_c.h"
#include "orvex_sdk.h"
#include "response_body.h"
#include "upload_data_provider.h"
#include "utils.h"

class QuelnetSingleInstance;
class CallbackExecutor;

// Error codes of failures that this library detects itself. The stack's own
// codes are 0 and up; a request the stack refused at init or start carries
// that call's Cronet_RESULT, which is -100 or below.
constexpr std::int32_t kFetchErrorExecutorUnavailable = -1;
constexpr std::int32_t kFetchErrorBodyTooLarge = -2;
constexpr std::int32_t kFetchErrorOutOfMemory = -3;
constexpr std::int32_t kFetchErrorInternal = -4;
constexpr std::int32_t kFetchErrorCanceled = -5;      // OrvexFetchCancel, OrvexDestroy
constexpr std::int32_t kFetchErrorTimedOut = -6;      // the whole-request deadline
constexpr std::int32_t kFetchErrorDownloadFile = -7;  // the download path's file

// The largest body a response can describe (its length is 32-bit).
constexpr std::uint64_t kMaxBodyBytes = UINT32_MAX;

using HeaderMap = std::unordered_map<std::string, std::string>;

struct FetchRequest {
  MethodType method = MethodType::GET;
  std::string url;
  HeaderMap headers;  // keys compared as exact bytes
  std::optional<std::string> body;
};

struct FetchError {
  std::int32_t code = 0;
  std::string message;
};

struct FetchResult {
  std::int32_t statusCode = 0;
  std::int64_t contentLength = 0;  // announced; only used to reserve `body`
  ResponseBody body;
  HeaderMap headers;  // first value of each exact name
  std::optional<FetchError> error;
};

// True when `a` is `lowerName` in any letter case.
bool EqualsIgnoreCase(const std::string& a, const char* lowerName);
// The value of a header named `lowerName` in any letter case; the first one
// the map's order finds when several differ only in case.
const std::string* FindHeader(const HeaderMap& headers, const char* lowerName);

// A result that carries only a failure of this library's own.
FetchResult FailedResult(std::int32_t code, std::string message);

class FetchCallback;

// What a steered fetch (fetch_steered.h) adds to the handlers: a look at the
// head, a file in place of the memory body, progress, and the end handed on
// instead of waking a fetching thread. Worker thread only.
class FetchSteering {
 public:
  // The head is in `callback.result`. An error abandons the request; may set
  // `callback.bodyToFile`.
  virtual std::optional<FetchError> OnHead(FetchCallback& callback) = 0;
  // Body bytes, when `bodyToFile` is set.
  virtual std::optional<FetchError> OnBodyBytes(const char* data, std::size_t size) = 0;
  // After each piece of the body, with the body bytes received so far.
  virtual void OnReceived(std::uint64_t received) = 0;
  // The handlers' last use of the callback.
  virtual void OnEnd(bool succeeded) = 0;

 protected:
  ~FetchSteering() = default;
};

// The state of one running fetch and its six handlers. Built and destroyed by
// the fetching thread; the handlers run on the executor's worker thread and
// touch `result` only until they end the fetching thread's wait.
class FetchCallback {
 public:
  FetchCallback();
  ~FetchCallback();
  FetchCallback(const FetchCallback&) = delete;
  FetchCallback& operator=(const FetchCallback&) = delete;

  // Blocks the fetching thread until a final handler has ended the fetch.
  void WaitForEnd();
  // Forgets what was collected, for the same fetch asked anew.
  void Reset();
  // Records a failure of this library's own and cancels the request; the
  // stack then ends it with OnCanceled, which keeps the recorded error. Must
  // be the handler's last use of this object.
  void Abandon(Cronet_UrlRequestPtr request, std::int32_t code, std::string message) noexcept;
  // The buffer for the next read of the body.
  Cronet_BufferPtr NextRead();

  std::string lastErrorText;
  Cronet_UrlRequestCallbackPtr stackCallback = nullptr;  // owned
  FetchResult result;
  // A HEAD response announces the length of a body it does not carry.
  bool headOnly = false;
  // The most body bytes taken before the fetch fails as too large.
  std::uint64_t bodyLimit = kMaxBodyBytes;
  std::uint64_t received = 0;         // body bytes so far, in memory or to the file
  bool bodyToFile = false;            // the body goes to steering, not into result.body
  FetchSteering* steering = nullptr;  // not owned; outlives the handlers; null: OrvexFetchSync
  FetchWait wait;
  PrefaultedBody body{result.body, wait};  // collects into result.body
  BodyReads reads{body};                   // the buffer of every read into memory
  // Owned; every read of a body that goes to a file, made when one does.
  Cronet_BufferPtr fileBuffer = nullptr;

 private:
  static FetchCallback* From(Cronet_UrlRequestCallbackPtr self);
  static void OnRedirectReceived(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                                 Cronet_UrlResponseInfoPtr info, Cronet_String newLocation);
  static void OnResponseStarted(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                                Cronet_UrlResponseInfoPtr info);
  static void OnReadCompleted(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                              Cronet_UrlResponseInfoPtr info, Cronet_BufferPtr buffer,
                              std::uint64_t bytesRead);
  static void OnSucceeded(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                          Cronet_UrlResponseInfoPtr info);
  static void OnFailed(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                       Cronet_UrlResponseInfoPtr info, Cronet_ErrorPtr error);
  static void OnCanceled(Cronet_UrlRequestCallbackPtr self, Cronet_UrlRequestPtr request,
                         Cronet_UrlResponseInfoPtr info);

  void CollectResponse(Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr info);
  void CollectBody(Cronet_UrlRequestPtr request, std::uint64_t bytesRead);
  // The final step of OnSucceeded, OnFailed and OnCanceled.
  void End(bool succeeded);
  // Ends the fetching thread's wait; the last use of the callback.
  static void WakeFetcher(void* self);
};

// The stack's request of one fetch and the upload it borrows, destroyed in
// that order. Owned by the thread that starts it; Release may run inside the
// request's own final handler.
class StackFetch {
 public:
  StackFetch() = default;
  ~StackFetch() { Release(); }
  StackFetch(const StackFetch&) = delete;
  StackFetch& operator=(const StackFetch&) = delete;

  // Builds the stack's request for `request` (consumed) with `callback`'s
  // handlers and starts it. A refusal at init or start, which no handler
  // follows, comes back as the error to report (already logged).
  // `connectTimeoutMs` 0 keeps the engine's. `callerWaits`: the calling
  // thread blocks until the request has ended, so the stack may begin the
  // exchange on it rather than wake the executor's thread for that.
  std::optional<FetchError> Start(QuelnetSingleInstance& engine, CallbackExecutor& executor,
                                  FetchRequest&& request, FetchCallback& callback,
                                  std::uint32_t connectTimeoutMs, bool callerWaits = false);
  Cronet_UrlRequestPtr get() const { return request_.get(); }
  void Release();

 private:
  template <auto Destroy>
  struct Deleter {
    template <typename T>
    void operator()(T* handle) const {
      Destroy(handle);
    }
  };
  // Declared so that destruction runs request, stack provider, provider.
  std::optional<TestUploadDataProvider> provider_;
  std::unique_ptr<Cronet_UploadDataProvider, Deleter<Cronet_UploadDataProvider_Destroy>>
      stackProvider_;  // borrows provider_
  std::unique_ptr<Cronet_UrlRequest, Deleter<Cronet_UrlRequest_Destroy>> request_;
};

// Runs one request to its end on `executor` and returns what was collected.
// A request the stack refuses at init or start ends at once with an error.
// The request is consumed: its body moves into the upload provider.
FetchResult PerformFetch(QuelnetSingleInstance& engine, CallbackExecutor& executor,
                         FetchRequest&& request);

// The caller's request as a fetch takes it: None for a null request or one
// that names no supported method.
std::optional<FetchRequest> ReadCallerRequest(const OrvexRequest* request);

// The front of OrvexFetchSync: reaches the engine and its executor, reads the
// caller's request and runs it. None when the request names no supported
// method, which the caller answers with the all-zero response.
std::optional<FetchResult> FetchFromCaller(const OrvexRequest* request);

// The response record handed to the game for `result` (orvex.cpp).
OrvexResponse ResponseForGame(FetchResult result);

#endif  // ORVEX_SDK_FETCH_H_
