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

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "morwire/cronet_c.h"
#include "orvex_sdk.h"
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

// The largest body a response can describe (its length is 32-bit).
constexpr std::uint64_t kMaxBodyBytes = UINT32_MAX;

using HeaderMap = std::unordered_map<std::string, std::string>;

struct FetchRequest {
  MethodType method = MethodType::GET;
  std::string url;
  HeaderMap headers;  // keys compared as exact bytes
  std::optional<std::string> body;
};

// Body bytes in a malloc block with room for one more byte, so the block can
// be handed to the game as a text without a second copy.
class ResponseBody {
 public:
  ResponseBody() = default;
  ~ResponseBody();
  ResponseBody(ResponseBody&& other) noexcept;
  ResponseBody& operator=(ResponseBody&& other) noexcept;
  ResponseBody(const ResponseBody&) = delete;
  ResponseBody& operator=(const ResponseBody&) = delete;

  std::size_t size() const { return size_; }
  // Bytes that fit without growing.
  std::size_t capacity() const { return capacity_; }
  const char* data() const { return data_; }

  // Grows the block to hold `bytes` bytes; false (nothing changed) when the
  // allocator refuses.
  bool Reserve(std::size_t bytes);
  // False (nothing appended) when the block cannot grow.
  bool Append(const char* bytes, std::size_t count);
  // Frees the bytes collected so far.
  void Clear();
  // Hands out the block, NUL-terminated, and leaves this body empty. Null only
  // when a block for an empty body cannot be allocated.
  char* Release();

 private:
  char* data_ = nullptr;  // owned; malloc block of capacity_ + 1 bytes
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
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

// The body of a POST, handed to the stack in the slices it asks for. The
// stack calls its handlers on its network thread (no upload executor).
class TestUploadDataProvider {
 public:
  explicit TestUploadDataProvider(std::string body);
  virtual ~TestUploadDataProvider();
  virtual std::int64_t GetLength() const;
  virtual void Read(Cronet_UploadDataSinkPtr sink, Cronet_BufferPtr buffer);
  void Rewind(Cronet_UploadDataSinkPtr sink);

  std::vector<std::string> chunks;
  Cronet_ExecutorPtr executor = nullptr;  // never set: upload callbacks run on the stack's thread
  bool chunked = false;
  std::size_t readIndex = 0;
  std::size_t readOffset = 0;
};

// A result that carries only a failure of this library's own.
FetchResult FailedResult(std::int32_t code, std::string message);

// The fetching thread's wait for the end of its request. While it waits it
// faults in the pages of a large reserved body a little ahead of the bytes
// that arrive, so the worker thread's copies into the body do not stop at
// every fresh page. Where the system has no such call nothing is offered and
// the wait is a plain one.
class FetchWait {
 public:
  // Fetching thread: returns once a final handler has called Ended.
  void Run();

  // Worker thread, inside the handlers.
  // The body's block, of which `filled` bytes are collected: the pages up to
  // `capacity` may be faulted in, a window ahead of what has been collected.
  void OfferBlock(const char* block, std::size_t filled, std::size_t capacity);
  // `collected` bytes of the block are filled.
  void Collected(std::size_t collected);
  // Before the block is moved or freed: stops the faulting and waits for the
  // step in progress.
  void Withdraw();
  // Just before the promise is set.
  void Ended();

 private:
  bool HasStepLocked() const;

  std::mutex mutex;
  std::condition_variable toFetcher;  // a step to take, or the end
  std::condition_variable toWorker;   // the step in progress is done
  // All below guarded by mutex.
  std::uintptr_t next = 0;   // first page not yet faulted in
  std::uintptr_t end = 0;    // end of the pages offered
  std::uintptr_t limit = 0;  // faulting stops here until more is collected
  std::uintptr_t base = 0;   // the block's start
  bool busy = false;         // the fetching thread is faulting a step in
  bool sleeping = false;     // the fetching thread waits on toFetcher
  bool withdrawing = false;  // the worker thread waits on toWorker
  bool ended = false;
  // Worker thread only: a block is on offer.
  bool offered = false;
};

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
