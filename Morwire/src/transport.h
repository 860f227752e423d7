// The seam between a request's rules (redirects, reads, handlers) and the
// library that moves its bytes. One backend per OS: backends/curl/ on Linux,
// backends/winhttp/ on Windows. A backend runs one or more network threads
// for the whole process, each request on one of them (its lane), and
// performs single exchanges: one URL, one response, no redirect followed on
// its own. What every backend needs is written once on
// this side: head parsing and Location (response_head_parser.h), deadlines
// (exchange_deadline.h), the failure table (net_error.h), HSTS (hsts_policy.h).
#ifndef MORWIRE_SRC_TRANSPORT_H_
#define MORWIRE_SRC_TRANSPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "engine.h"
#include "morwire/cronet_c.h"

namespace morwire {

namespace ws {
class WsLoop;
}
class LentLane;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct ExchangeSpec {
  std::string url;
  std::string method;
  HeaderList headers;           // as the caller set them, checked
  bool has_body = false;        // the body comes from ExchangeSink::PullBody
  int64_t body_length = -1;     // -1: unknown, sent chunked
  std::shared_ptr<const EngineConfig> config;
  int lane = 0;                 // the request's network thread (Transport::TakeLane)
  uint32_t connect_timeout_ms = 0;  // the request's own; 0: the engine's

  uint32_t ConnectTimeoutMs() const {
    return connect_timeout_ms != 0 ? connect_timeout_ms : config->connect_timeout_ms;
  }
};

// The head of the final (non-1xx) response of one exchange.
struct ResponseHead {
  int status = 0;
  std::string status_text;
  HeaderList headers;         // in arrival order, names as received
  std::string protocol;       // "http/1.1", "h2", ...
  std::string redirect_url;   // absolute Location of a 3xx response, else empty
  bool from_cache = false;    // answered by the HTTP cache (cache/cache_exchange.h)
};

struct ExchangeOutcome {
  bool ok = false;
  Cronet_Error_ERROR_CODE error_code = Cronet_Error_ERROR_CODE_ERROR_OTHER;
  int32_t internal_error_code = 0;
  std::string message;
  int64_t received_bytes = 0;  // headers and body, as they came off the wire
};

enum class DataVerdict { kTaken, kPause, kAbort };

// What an exchange reports to. Every method runs on the network thread of the
// lane the exchange began on, never
// inside another call of the same sink, and never after the exchange was
// aborted or OnDone returned.
class ExchangeSink {
 public:
  virtual ~ExchangeSink() = default;
  virtual void OnHead(ResponseHead head) = 0;
  // kTaken consumes all `size` bytes; kPause takes none and stops receiving
  // until Exchange::ResumeReceive; kAbort ends the exchange.
  virtual DataVerdict OnData(const char* data, size_t size) = 0;
  // Fills `dest` with up to `size` body bytes: the count, 0 at the end, or
  // kPullPause when none is ready yet (until Exchange::ResumeSend), or
  // kPullAbort to end the exchange.
  static constexpr size_t kPullPause = static_cast<size_t>(-1);
  static constexpr size_t kPullAbort = static_cast<size_t>(-2);
  virtual size_t PullBody(char* dest, size_t size) = 0;
  // After a network pass in which the exchange saw any activity. Body bytes
  // may end their pass a few milliseconds after they came, together with
  // what arrives meanwhile.
  virtual void OnPassEnd() = 0;
  virtual void OnDone(ExchangeOutcome outcome) = 0;
};

// Owned through shared_ptr by the backend while it runs, and by the sink.
// The network thread it began on only.
class Exchange {
 public:
  virtual ~Exchange() = default;
  virtual void ResumeReceive() = 0;
  virtual void ResumeSend() = 0;
  // Has the sink's OnPassEnd called after the next network pass.
  virtual void RequestPassEnd() = 0;
  // Stops the exchange at once; the sink hears nothing more.
  virtual void Abort() = 0;
};

// Failures the request rules decide on their own; the backend gives each its
// own library's code so every failure carries one kind of internal code.
enum class RuleFailure { kTooManyRedirects, kBadRedirect, kUploadFailed, kEmptyResponse };

class Transport {
 public:
  virtual ~Transport() = default;
  virtual ExchangeOutcome MakeFailure(RuleFailure kind, std::string message) const = 0;
  // True when the backend's library applies HSTS itself (from the engine's
  // HSTS file); otherwise the rules upgrade each exchange's URL and note the
  // policies (hsts_policy.h).
  virtual bool KeepsHsts() const { return false; }
  // Any thread: the lane of a new request whose handlers run on `executor`:
  // the lane that executor's thread drives when it lends itself
  // (LendLane), else the least busy one. Every task and exchange of the
  // request goes to it; it is given back once, by ReleaseLane.
  virtual int TakeLane(Cronet_ExecutorPtr /*executor*/) { return 0; }
  virtual void ReleaseLane(int /*lane*/) {}
  // Any thread: runs `task` on the lane's network thread, soon, in call order
  // with the other tasks of that lane.
  virtual void Post(int lane, std::function<void()> task) = 0;
  // A caller's thread that holds no lock of the request's: as Post, but
  // where the lane's thread only waits for the network, the calling thread
  // may run the task itself instead of waking it.
  virtual void PostFromCaller(int lane, std::function<void()> task) { Post(lane, std::move(task)); }
  virtual bool OnNetworkThread(int lane) const = 0;
  // A lane for one more lending thread; null where the backend runs its
  // lanes on threads of its own only.
  virtual LentLane* LendLane() { return nullptr; }
  // On a network thread, which then runs the exchange. Null when the backend
  // could not set the exchange up; `failure` then says why.
  virtual std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec,
                                          std::shared_ptr<ExchangeSink> sink,
                                          ExchangeOutcome* failure) = 0;
  // Any thread: the engine of `config` has shut down. The backend lets go
  // of what it keeps for the engine's later requests (and with it of the
  // settings); exchanges still ending keep theirs until they end.
  virtual void ForgetEngine(const std::shared_ptr<const EngineConfig>& /*config*/) {}
};

// A lane driven by the thread that runs one executor's runnables, while it
// has none to run (Cronet_Executor_LendThread): the requests whose handlers
// run there start, move their bytes and hand over their handlers on that one
// thread. Lanes are never freed: a retired one finishes its exchanges on a
// thread of the backend's, then waits for its next lender.
class LentLane {
 public:
  virtual ~LentLane() = default;
  virtual int lane() const = 0;
  // The lending thread: as Cronet_Executor_RunNetworkUntil, with the
  // WebSocket loop the same thread lends (may be null) served by the same
  // wait. Never throws.
  virtual void RunUntil(Cronet_Executor_ReadyFunc ready, void* context, ws::WsLoop* ws) = 0;
  // Any thread: as Cronet_Executor_WakeNetwork. Never throws.
  virtual void Wake() = 0;
  // The lending thread has stopped for good. Never throws.
  virtual void Retire() = 0;
};

// The process-wide backend, started on first use and never destroyed.
Transport& GetTransport();

}  // namespace morwire

#endif  // MORWIRE_SRC_TRANSPORT_H_
