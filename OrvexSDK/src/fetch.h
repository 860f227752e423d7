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
#include <future>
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

// A result that carries only a failure of this library's own.
FetchResult FailedResult(std::int32_t code, std::string message);

// The state of one running fetch and its six handlers. Built and destroyed by
// the fetching thread; the handlers run on the executor's worker thread and
// touch `result` only until they set the promise.
class FetchCallback {
 public:
  FetchCallback();
  ~FetchCallback();
  FetchCallback(const FetchCallback&) = delete;
  FetchCallback& operator=(const FetchCallback&) = delete;

  // Blocks the fetching thread until a final handler has set the promise.
  void WaitForEnd();

  std::string lastErrorText;
  std::promise<bool> promise;
  std::future<bool> future;
  Cronet_UrlRequestCallbackPtr stackCallback = nullptr;  // owned
  FetchResult result;
  Cronet_BufferPtr buffer = nullptr;  // owned; 1 MiB, reused by every read
  // A HEAD response announces the length of a body it does not carry.
  bool headOnly = false;
  FetchWait wait;
  PrefaultedBody body{result.body, wait};  // collects into result.body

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
  // Records a failure of this library's own and cancels the request; the
  // stack then ends it with OnCanceled, which keeps the recorded error. Must
  // be the handler's last use of this object.
  void Abandon(Cronet_UrlRequestPtr request, std::int32_t code, std::string message) noexcept;
};

// Runs one request to its end on `executor` and returns what was collected.
// A request the stack refuses at init or start ends at once with an error.
// The request is consumed: its body moves into the upload provider.
FetchResult PerformFetch(QuelnetSingleInstance& engine, CallbackExecutor& executor,
                         FetchRequest&& request);

// The front of OrvexFetchSync: reaches the engine and its executor, reads the
// caller's request and runs it. None when the request names no supported
// method, which the caller answers with the all-zero response.
std::optional<FetchResult> FetchFromCaller(const OrvexRequest* request);

#endif  // ORVEX_SDK_FETCH_H_
