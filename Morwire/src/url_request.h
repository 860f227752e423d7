// One URL request: the rules between the caller and the network thread.
#ifndef MORWIRE_SRC_URL_REQUEST_H_
#define MORWIRE_SRC_URL_REQUEST_H_

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_objects.h"
#include "morwire/cronet_c.h"
#include "orvex_common/parker.h"
#include "orvex_common/thread_marks.h"
#include "transport.h"

struct Cronet_UrlRequestParams {
  std::string http_method = "GET";
  std::vector<Cronet_HttpHeader> request_headers;
  bool disable_cache = false;
  uint32_t connect_timeout_ms = 0;                              // 0: the engine's
  bool caller_waits = false;  // the starting thread blocks until the request ends
  Cronet_UploadDataProviderPtr upload_data_provider = nullptr;  // not owned
  Cronet_ExecutorPtr upload_data_provider_executor = nullptr;   // not owned
};

struct Cronet_UrlRequestCallback {
  Cronet_UrlRequestCallback_OnRedirectReceivedFunc on_redirect_received = nullptr;
  Cronet_UrlRequestCallback_OnResponseStartedFunc on_response_started = nullptr;
  Cronet_UrlRequestCallback_OnReadCompletedFunc on_read_completed = nullptr;
  Cronet_UrlRequestCallback_OnSucceededFunc on_succeeded = nullptr;
  Cronet_UrlRequestCallback_OnFailedFunc on_failed = nullptr;
  Cronet_UrlRequestCallback_OnCanceledFunc on_canceled = nullptr;
  Cronet_ClientContext client_context = nullptr;
};

struct Cronet_UploadDataProvider {
  Cronet_UploadDataProvider_GetLengthFunc get_length = nullptr;
  Cronet_UploadDataProvider_ReadFunc read = nullptr;
  Cronet_UploadDataProvider_RewindFunc rewind = nullptr;
  Cronet_UploadDataProvider_CloseFunc close = nullptr;
  Cronet_ClientContext client_context = nullptr;
};

namespace morwire {
class UrlRequestCore;
}

// Handed to the upload provider; answers go back to its request.
struct Cronet_UploadDataSink {
  std::weak_ptr<morwire::UrlRequestCore> request;
};

namespace morwire {

// Where a request stands. Read and FollowRedirect are accepted only in the
// Awaiting* phases, which begin when the handler that allows them starts.
enum class Phase {
  kNew,             // created
  kReady,           // initialised, not started
  kWaitingHead,     // an exchange runs, no response head reported yet
  kRedirectPosted,  // OnRedirectReceived handed to the executor
  kAwaitingFollow,  // its handler runs or ran: FollowRedirect allowed
  kHeadPosted,      // OnResponseStarted handed to the executor
  kReadPosted,      // OnReadCompleted handed to the executor
  kAwaitingRead,    // Read allowed
  kReading,         // one read outstanding
  kFinal,           // a final handler was handed over, or the request was destroyed
};

enum class HandlerKind { kRedirect, kResponseStarted, kReadCompleted, kSucceeded, kFailed, kCanceled };

struct Delivery {
  Delivery(HandlerKind handler, std::shared_ptr<Cronet_UrlResponseInfo> response)
      : kind(handler), info(std::move(response)) {}
  HandlerKind kind;
  std::shared_ptr<Cronet_UrlResponseInfo> info;
  std::shared_ptr<Cronet_Error> error;
  std::string location;
  Cronet_BufferPtr buffer = nullptr;  // not owned
  uint64_t bytes = 0;
};

// Handlers waiting to be handed to the executor once the lock is released.
// Lives in the frame that sends it, on one thread.
struct Outbox {
  Outbox() = default;
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;
  ~Outbox();  // destroys runnables that were never sent

  void Add(Cronet_RunnablePtr runnable);

  // The handlers' runnables, owned until sent, in posting order. A request
  // posts one or two at a time: they fit here without a block of their own.
  static constexpr size_t kInline = 4;
  Cronet_RunnablePtr runnables[kInline] = {};
  size_t count = 0;
  std::vector<Cronet_RunnablePtr> more;  // beyond the first kInline
  bool callout = false;                  // a callout was counted for the posting
  orvex_common::ThreadMark mark;         // this thread's part in it while counted
};

class UrlRequestCore final : public ExchangeSink,
                             public std::enable_shared_from_this<UrlRequestCore> {
 public:
  UrlRequestCore();
  ~UrlRequestCore() override;

  // Caller threads.
  Cronet_RESULT Init(Cronet_UrlRequestPtr handle, Cronet_EnginePtr engine, Cronet_String url,
                     Cronet_UrlRequestParamsPtr params, Cronet_UrlRequestCallbackPtr callback,
                     Cronet_ExecutorPtr executor);
  Cronet_RESULT Start();
  Cronet_RESULT FollowRedirect();
  Cronet_RESULT Read(Cronet_BufferPtr buffer);
  void Cancel();
  // Cancels, waits until the network thread and other threads let go; no
  // handler runs after it returns.
  void Destroy();
  bool IsDone();

  // Answers of the upload provider; any thread.
  void UploadReadSucceeded(uint64_t bytes, bool final_chunk);
  void UploadReadFailed(const char* message);
  void UploadRewindSucceeded();
  void UploadRewindFailed(const char* message);

  // ExchangeSink: network thread.
  void OnHead(ResponseHead head) override;
  DataVerdict OnData(const char* data, size_t size) override;
  size_t PullBody(char* dest, size_t size) override;
  void OnPassEnd() override;
  void OnDone(ExchangeOutcome outcome) override;

 private:
  // Network thread.
  void BeginExchange();
  void BeginExchangeWithLength(int64_t length);
  void RequestUploadRead();
  void RequestRewind();
  // Aborts the exchange and closes the provider; runs once the request is final.
  void ReleaseOnNetwork();
  // Resumes a paused exchange and has a partly filled read completed.
  void ServeReadOnNetwork();
  void ResumeSendOnNetwork();

  // Any thread: runs `task` on this request's network thread, in call order.
  void PostToNetwork(std::function<void()> task) { GetTransport().Post(lane_, std::move(task)); }

  // Runs an upload provider call on the network thread when the provider has
  // no executor, else posts it there. `always` runs it even after Destroy
  // began (Close, while Destroy waits for the network thread).
  void CallProvider(std::function<void()> call, bool always = false);

  Cronet_RESULT RefuseLocked(Cronet_RESULT result, const char* call, const char* why);
  void FailLocked(ExchangeOutcome outcome, Outbox* out);
  void SucceedLocked(Outbox* out);
  void FinishLocked(Outbox* out);
  void PostLocked(Delivery delivery, Outbox* out);
  // Copies waiting body bytes into the outstanding read and posts its
  // completion, or the final handler when the body has ended.
  // A read only partly filled completes at once when `complete_partial`,
  // else at the end of the next network pass, which may fill it further.
  void ServeReadLocked(Outbox* out, bool complete_partial);
  DataVerdict TakeDataLocked(const char* data, size_t size, Outbox* out);
  void Send(Outbox* out);
  void RunHandler(const Delivery& delivery);
  // A handler's runnable, with the request and the delivery in its block.
  struct DeliveryRunnable;
  static void RunDelivery(Cronet_RunnablePtr runnable);
  static void DestroyDelivery(Cronet_RunnablePtr runnable);
  // A callout is counted in callouts_ and marks the calling thread, which
  // must end it.
  void BeginCalloutLocked(orvex_common::ThreadMark* mark);
  void EndCalloutLocked(orvex_common::ThreadMark* mark);
  void EndCallout(orvex_common::ThreadMark* mark);
  // Takes the strings of `head`.
  std::shared_ptr<Cronet_UrlResponseInfo> MakeInfoLocked(ResponseHead&& head) const;
  size_t PendingSize() const { return pending_.size(); }

  // Body bytes no read has taken yet, in blocks taken from the front. Drained
  // blocks are kept for the next bytes, so a long body neither moves what
  // waits nor faults in fresh memory at every pass.
  class BodyQueue {
   public:
    size_t size() const { return size_; }
    void append(const char* data, size_t size);
    // Moves up to `size` bytes into `dest`; returns how many.
    size_t take(char* dest, size_t size);
    void clear();

   private:
    struct Block {
      std::unique_ptr<char[]> bytes;
      size_t capacity = 0;
      size_t begin = 0;
      size_t end = 0;
    };
    // Into spare_ while it has room, else freed; leaves `block` empty.
    void Keep(Block& block);
    // The oldest block waits in place and the later ones in rest_[first_..],
    // whose slots before first_ are drained and empty: nothing is allocated
    // for the queue itself, and a body that waits in one block (most that
    // wait at all) costs only that block.
    Block front_;
    std::vector<Block> rest_;
    size_t first_ = 0;
    std::vector<Block> spare_;
    size_t size_ = 0;
  };

  std::mutex mutex_;
  // Destroy's wait: callouts_ dropped or the network thread let go.
  orvex_common::Parker settled_;

  // Set by Init, then read only.
  Cronet_UrlRequestPtr handle_ = nullptr;          // not owned; the caller's handle
  std::shared_ptr<std::atomic<int>> live_requests_;  // the engine's count of requests
  std::shared_ptr<const EngineConfig> config_;
  Cronet_UrlRequestCallbackPtr callback_ = nullptr;  // not owned; outlives the request
  Cronet_ExecutorPtr executor_ = nullptr;            // not owned; outlives the request
  Cronet_UploadDataProviderPtr provider_ = nullptr;  // not owned; outlives the request
  Cronet_ExecutorPtr upload_executor_ = nullptr;     // not owned; null: network thread
  std::unique_ptr<Cronet_UploadDataSink> sink_;
  Cronet_BufferPtr upload_buffer_ = nullptr;  // owned; the provider reads into it
  // The network thread of every exchange and task of this request.
  int lane_ = 0;

  // Guarded by mutex_.
  bool lane_taken_ = false;  // given back at the end, or by the destructor
  Phase phase_ = Phase::kNew;
  bool destroyed_ = false;
  bool cancel_deferred_ = false;  // OnCanceled waits for the running handler
  int running_ = 0;               // handlers running now
  // Threads inside caller code for this request; changed under mutex_, read
  // without it by Destroy's wait.
  std::atomic<int> callouts_{0};
  bool release_posted_ = false;  // ReleaseOnNetwork is queued or ran
  std::string url_;
  std::string method_;
  HeaderList headers_;
  uint32_t connect_timeout_ms_ = 0;  // 0: the engine's
  bool caller_waits_ = false;        // Start may begin the exchange on its caller
  bool send_body_ = false;
  std::shared_ptr<const std::vector<std::string>> url_chain_;  // replaced, not changed, per hop
  bool use_cache_ = true;  // false: the caller disabled the cache for this request
  int redirects_ = 0;
  std::string redirect_location_;
  std::shared_ptr<Cronet_UrlResponseInfo> info_;           // final response, once its head came
  std::shared_ptr<Cronet_UrlResponseInfo> redirect_info_;  // the redirect being reported
  // Per exchange.
  bool head_ready_ = false;
  bool small_body_ = false;     // the head announced a body that may wait whole
  bool head_reported_ = false;  // OnResponseStarted was handed over
  bool redirect_cut_ = false;  // a redirect body was cut short on purpose
  uint64_t redirect_body_bytes_ = 0;
  bool exchange_done_ = false;
  ExchangeOutcome outcome_;
  BodyQueue pending_;
  bool receive_paused_ = false;             // held back while no read is outstanding
  Cronet_BufferPtr read_buffer_ = nullptr;  // not owned; borrowed while kReading
  uint64_t read_filled_ = 0;
  // Upload.
  int64_t upload_length_ = -1;
  bool upload_length_known_ = false;
  bool upload_touched_ = false;  // the provider was read at least once
  bool upload_read_pending_ = false;
  bool upload_at_end_ = false;
  std::atomic<bool> upload_closed_{false};  // written under mutex_; Destroy's wait reads it
  bool upload_failed_ = false;
  std::string upload_error_;
  uint64_t upload_sent_ = 0;
  uint64_t staged_size_ = 0;
  uint64_t staged_offset_ = 0;

  // Network thread only.
  std::shared_ptr<Exchange> exchange_;
  // What the running exchange asked for, after any HSTS upgrade; kept only
  // where the stack applies HSTS itself.
  std::string exchange_url_;
};

}  // namespace morwire

struct Cronet_UrlRequest {
  std::shared_ptr<morwire::UrlRequestCore> core;
  Cronet_ClientContext client_context = nullptr;
};

#endif  // MORWIRE_SRC_URL_REQUEST_H_
