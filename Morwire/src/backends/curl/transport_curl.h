// The Linux backend: a few network threads (lanes), each driving its own
// libcurl multi handle and waiting on epoll for the sockets libcurl names (or
// on curl_multi_poll where epoll is missing). A request stays on the lane it
// took, so its exchanges and tasks keep one thread; the kept easy handles,
// with the alt-svc and HSTS caches they carry, are shared by every lane. A
// lent lane has no thread of its own: the thread that runs one executor's
// runnables drives it while it has none to run (transport.h's LentLane).
#ifndef MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_
#define MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_

#include <curl/curl.h>
#include <sys/epoll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "backends/curl/errors_curl.h"
#include "backends/curl/exchange_curl.h"
#include "backends/curl/handle_pool_curl.h"
#include "orvex_common/parker.h"
#include "transport.h"

namespace morwire::curl {

// Lanes when MORWIRE_NETWORK_THREADS does not say: one per four cores, at
// most kDefaultMaxLanes; a lane that has nothing to do sleeps.
constexpr unsigned kDefaultMaxLanes = 4;
constexpr unsigned kMaxLanes = 16;
// Lent lanes are numbered from kFirstLentLane on; past kMaxLentLanes lending
// threads, executors use the network threads.
constexpr int kFirstLentLane = 1000;
constexpr unsigned kMaxLentLanes = 64;

// One network thread with its multi handle and the exchanges that run on it.
class CurlNetworkLoop {
 public:
  // `pools` is not owned and outlives the loop; `index` names the thread. A
  // lent loop starts no thread: lenders drive it (RunLent).
  CurlNetworkLoop(CurlHandlePools* pools, int index, bool lent = false);

  // Any thread.
  void Post(std::function<void()> task);
  // A thread that holds no lock of a request's: as Post, but while the
  // loop's thread (its own or a lender) only waits in epoll, the task runs at
  // once, in a pass of this thread's (PassWhileLenderWaits), and the loop's
  // thread sleeps on.
  void PostFromCaller(std::function<void()> task);
  bool OnThread() const {
    return std::this_thread::get_id() == thread_id_.load(std::memory_order_acquire);
  }
  // Requests that took this lane and were not destroyed yet.
  std::atomic<int>& load() { return load_; }
  // At process exit: stops the thread between two passes so nothing is
  // mid-transfer while the C and TLS libraries clean up behind it.
  void Quiesce();

  // This loop's thread.
  std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec, std::shared_ptr<ExchangeSink> sink,
                                  ExchangeOutcome* failure);
  void Remove(CurlExchange* exchange);
  void ReturnHandle(CurlExchange* exchange) { pools_->Return(exchange); }
  void MarkTouched(CurlExchange* exchange);
  // Ends `exchange` with `result` once the pass's tasks have run: a failure
  // that libcurl reported outside its own run of the transfer
  // (curl_easy_pause).
  void FailSoon(CurlExchange* exchange, CURLcode result);
  // Has OnPassEnd called at the end of the first pass from `now` plus
  // kPassGather on, unless a pass ends for the exchange sooner.
  void GatherPass(CurlExchange* exchange, Clock::time_point now);
  // Forgets the exchange's gathered pass, if it has one.
  void DropGather(CurlExchange* exchange);
  // The pass served an exchange: the thread may spin before it sleeps.
  void NoteWork() { pass_worked_ = true; }
  // The loop whose thread calls, or null off the network threads.
  static CurlNetworkLoop* Current();

  // Lent loops. The lender, as LentLane::RunUntil.
  void RunLent(Cronet_Executor_ReadyFunc ready, void* context, ws::WsLoop* ws);
  // Any thread, as LentLane::Wake.
  void WakeLent();
  // Any thread: takes the loop for a lender; false while another drives it.
  bool Lend();
  // The lender has stopped for good: a thread of the backend's finishes the
  // exchanges, then `done` runs (puts the loop back for the next lender).
  void Retire(std::function<void()> done);

 private:
  void Run();
  void Wake();
  // One pass: the posted tasks, failures, timers, finished and stalled
  // exchanges, pass ends. `tasks` is the caller's scratch list.
  void RunPass(std::vector<std::function<void()>>& tasks);
  // Lent loops: drives the loop on the calling thread until no exchange and
  // no task is left.
  void Drain();
  // Starts a thread that drains a loop nobody drives; false when one drives.
  bool DrainSoon(std::function<void()> done);
  // After a task was queued: reaches the lent loop's driver, or a drainer.
  void NotifyLent();
  // Runs the queued tasks and one pass on the calling thread when the
  // loop's thread waits in epoll; false (nothing run) otherwise.
  bool PassWhileLenderWaits();
  // A pass of a lender, a drainer or a caller: takes the queued tasks into
  // lent_tasks_, false once the process exits and no pass may start; then
  // marks the pass over.
  bool BeginLentPass();
  void EndLentPass();
  // An exchange, libcurl's timer or a gathered pass wants the sockets looked at.
  bool Watching() const { return !active_.empty() || timer_set_ || !gathering_.empty(); }
  // Has the loop's sleeping thread woken at `due` (timer_fd_). Under
  // pass_mutex_.
  void ArmLenderTimer(Clock::time_point due);
  // Stops timer_fd_. Under pass_mutex_.
  void DisarmTimer();
  static void WakeFromAttach(void* self);
  static bool LentReady(void* args);
  // libcurl tells which sockets to watch and when its next timeout is due,
  // so a pass touches only the transfers that have something to do.
  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  void RunTimerIfDue();
  // When the loop must next look, whatever wakes it or not: the earliest of
  // NextDue, libcurl's timer and a gathered pass; max when nothing is due.
  Clock::time_point WakeDue() const;
  // The epoll wait until WakeDue, -1 when nothing is due.
  int WaitMs(Clock::time_point now) const;
  static int MsUntil(Clock::time_point now, Clock::time_point due);
  void CollectFinished();
  // Ends an exchange already out of the multi handle, as `result` says.
  void EndWith(const std::shared_ptr<CurlExchange>& exchange, CURLcode result);
  void EndFailed();
  void CheckStalls(Clock::time_point now);
  // Lists the exchanges whose gathered pass is due for this pass's end.
  void EndGatheredPasses(Clock::time_point now);
  void EndPass();
  // The earliest exchange deadline or idle handle drop; max when none.
  Clock::time_point NextDue() const;
  void HandleEvents(const epoll_event* events, int count);
  void Finish(const std::shared_ptr<CurlExchange>& exchange, ExchangeOutcome outcome);

  CurlHandlePools* pools_;  // not owned; shared by every loop, never destroyed
  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;  // -1: the loop falls back to curl_multi_poll
  int wake_fd_ = -1;
  bool timer_set_ = false;  // this loop's thread only, as the four below
  Clock::time_point timer_due_;
  bool pass_worked_ = false;
  // The spin after a pass with work, at most the longest network spin of the
  // engines served here (by default none: the thread sleeps at once).
  int64_t spin_limit_us_ = 0;
  orvex_common::SpinPhase spin_{std::chrono::microseconds(0)};
  std::atomic<int> load_{0};
  std::thread thread_;
  // The thread that runs the loop: its own, or its latest lender or drainer.
  std::atomic<std::thread::id> thread_id_{};

  // Where the loop's thread (its own, a lender or a drainer) waits, so that a
  // waker knows how to reach it and a caller when it may run a pass itself.
  enum Waiting : int { kAwake, kInEpoll, kParked };
  std::atomic<int> waiting_{kAwake};
  // Held by whoever drives the loop: its own thread or its lender (either
  // lets go only while it waits), a drainer, or a caller's pass while the
  // loop's thread waits in epoll. Everything the loop's thread only touches
  // is guarded by it there.
  std::mutex pass_mutex_;
  // A one-shot timer in the epoll set: a caller's pass makes the sleeping
  // thread wake for what it started. -1 (no caller passes) without one.
  int timer_fd_ = -1;
  // Guarded by pass_mutex_: when the thread in epoll wakes at the latest,
  // and when timer_fd_ goes off (max: disarmed).
  Clock::time_point lender_due_ = Clock::time_point::max();
  Clock::time_point armed_due_ = Clock::time_point::max();
  std::vector<std::function<void()>> lent_tasks_;  // scratch of a pass not of Run()

  // Lent loops only.
  const bool lent_;
  enum Owner : int { kNobody, kLender, kDrainer };
  std::atomic<int> owner_{kNobody};
  // The WebSocket loop the lender serves too; the lender sets it.
  std::atomic<ws::WsLoop*> ws_{nullptr};
  orvex_common::Parker parker_;  // the lender waits here with nothing to do

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  // Set by the thread just before it waits, taken by the first Post that
  // finds it; with `has_tasks_` neither side can miss the other.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> has_tasks_{false};  // tasks_ is not empty; set under mutex_
  bool exiting_ = false;                // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_
  bool in_pass_ = false;                // lent loops; guarded by mutex_

  // This loop's thread only.
  std::unordered_set<curl_socket_t> registered_;  // in the epoll set
  std::unordered_map<CURL*, std::shared_ptr<CurlExchange>> active_;
  std::vector<std::shared_ptr<CurlExchange>> touched_;
  std::vector<std::pair<std::shared_ptr<CurlExchange>, CURLcode>> failed_;
  // Gathered passes with their due times, earliest first; one entry for
  // each exchange whose gathering_ is set.
  std::vector<std::pair<Clock::time_point, std::shared_ptr<CurlExchange>>> gathering_;
};

class CurlLentLane final : public LentLane {
 public:
  CurlLentLane(CurlNetworkLoop* loop, int lane) : loop_(loop), lane_(lane) {}
  int lane() const override { return lane_; }
  void RunUntil(Cronet_Executor_ReadyFunc ready, void* context, ws::WsLoop* ws) override {
    loop_->RunLent(ready, context, ws);
  }
  void Wake() override { loop_->WakeLent(); }
  void Retire() override;
  CurlNetworkLoop* loop() const { return loop_; }

 private:
  CurlNetworkLoop* const loop_;  // not owned; lent loops are never freed
  const int lane_;
};

class CurlTransport final : public Transport {
 public:
  CurlTransport();

  int TakeLane(Cronet_ExecutorPtr executor) override;
  LentLane* LendLane() override;
  // A retired lane's exchanges are done: it waits for its next lender.
  void ReturnLentLane(CurlLentLane* lane);
  void ReleaseLane(int lane) override;
  void Post(int lane, std::function<void()> task) override;
  void PostFromCaller(int lane, std::function<void()> task) override;
  bool OnNetworkThread(int lane) const override;
  std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec, std::shared_ptr<ExchangeSink> sink,
                                  ExchangeOutcome* failure) override;
  ExchangeOutcome MakeFailure(RuleFailure kind, std::string message) const override {
    return CurlRuleFailure(kind, std::move(message));
  }
  // libcurl's own HSTS, fed from and written to the engine's file by
  // HstsCache (same layout as HstsStore's).
  bool KeepsHsts() const override { return true; }
  void ForgetEngine(const std::shared_ptr<const EngineConfig>& config) override {
    pools_.Close(config);
  }

  // At process exit: parks every network thread.
  void Quiesce();

 private:
  CurlNetworkLoop& LoopOf(int lane) const;

  CurlHandlePools pools_;
  std::vector<std::unique_ptr<CurlNetworkLoop>> loops_;  // fixed once constructed
  // Lent lanes, by lane - kFirstLentLane; each set once, never freed.
  std::atomic<CurlLentLane*> lent_[kMaxLentLanes] = {};
  std::mutex lent_mutex_;
  unsigned lent_count_ = 0;               // guarded by lent_mutex_
  std::vector<CurlLentLane*> idle_lent_;  // guarded by lent_mutex_
};

}  // namespace morwire::curl

#endif  // MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_
