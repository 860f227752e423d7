// The Linux backend: one network thread drives every exchange of the process
// through one libcurl multi handle, waiting on epoll for the sockets libcurl
// names (or on curl_multi_poll where epoll is missing).
#ifndef MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_
#define MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_

#include <curl/curl.h>
#include <sys/epoll.h>

#include <algorithm>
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
#include "orvex_common/spin.h"
#include "transport.h"

namespace morwire::curl {

// The longest the network thread spins, past the engines' own spin, while
// busy passes follow one another that closely.
constexpr auto kAdaptiveSpinLimit = std::chrono::microseconds(1000);

class CurlTransport final : public Transport {
 public:
  CurlTransport();

  void Post(std::function<void()> task) override;
  bool OnNetworkThread() const override { return std::this_thread::get_id() == thread_id_; }
  std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec, std::shared_ptr<ExchangeSink> sink,
                                  ExchangeOutcome* failure) override;
  ExchangeOutcome MakeFailure(RuleFailure kind, std::string message) const override {
    return CurlRuleFailure(kind, std::move(message));
  }
  // libcurl's own HSTS, fed from and written to the engine's file by
  // HstsCache (same layout as HstsStore's).
  bool KeepsHsts() const override { return true; }

  // Network thread.
  void Remove(CurlExchange* exchange);
  void ReturnHandle(CurlExchange* exchange) { pools_.Return(exchange); }
  void MarkTouched(CurlExchange* exchange);
  // The pass served a request of this engine: the thread spins as long as
  // its settings say before it sleeps.
  void NoteWork(const EngineConfig& config) {
    pass_spin_us_ = std::max(pass_spin_us_, config.network_spin_us);
  }

  // At process exit: stops the network thread between two passes so nothing
  // is mid-transfer while the C and TLS libraries clean up behind it.
  void Quiesce();

 private:
  void Run();
  void Wake();
  // libcurl tells which sockets to watch and when its next timeout is due,
  // so a pass touches only the transfers that have something to do.
  static int OnSocket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
  static int OnTimer(CURLM* multi, long timeout_ms, void* self);
  void RunTimerIfDue();
  int WaitMs(Clock::time_point now) const;
  void CollectFinished();
  void CheckStalls(Clock::time_point now);
  void EndPass();
  int PollTimeoutMs(Clock::time_point now) const;
  // Polls the sockets and the task flag until `deadline`: the number of
  // socket events, 0 for tasks or a due timer, -1 when nothing came.
  int SpinForWork(Clock::time_point deadline, epoll_event* events, int capacity);
  void HandleEvents(const epoll_event* events, int count);
  void Finish(const std::shared_ptr<CurlExchange>& exchange, ExchangeOutcome outcome);

  CURLM* multi_ = nullptr;
  int epoll_fd_ = -1;  // -1: the loop falls back to curl_multi_poll
  int wake_fd_ = -1;
  bool timer_set_ = false;  // network thread only, as the three below
  Clock::time_point timer_due_;
  int64_t pass_spin_us_ = 0;  // the longest spin of the requests this pass served
  // The end of the spin that the last busy pass started. A pass that only ran
  // a libcurl timer leaves it as it is: such timers come due often during a
  // transfer, and ending the spin at each would put the thread to sleep just
  // before the next request.
  Clock::time_point spin_until_{};
  orvex_common::SpinWindow spin_window_{std::chrono::microseconds(0), kAdaptiveSpinLimit};
  std::thread thread_;
  std::thread::id thread_id_;

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  std::vector<std::function<void()>> tasks_;  // guarded by mutex_
  // Set by the thread just before it waits, taken by the first Post that
  // finds it; with `has_tasks_` neither side can miss the other. Not set
  // while the thread spins: it sees `has_tasks_` then, without a wake-up.
  std::atomic<bool> sleeping_{false};
  std::atomic<bool> has_tasks_{false};  // tasks_ is not empty; set under mutex_
  bool exiting_ = false;                // guarded by mutex_
  bool stopped_ = false;                // guarded by mutex_

  // Network thread only.
  std::unordered_set<curl_socket_t> registered_;  // in the epoll set
  std::unordered_map<CURL*, std::shared_ptr<CurlExchange>> active_;
  std::vector<std::shared_ptr<CurlExchange>> touched_;
  CurlHandlePools pools_;
};

}  // namespace morwire::curl

#endif  // MORWIRE_SRC_BACKENDS_CURL_TRANSPORT_CURL_H_
