// The loops that threads lend to the network (ws_transport.h's WsLoop): the
// connections started on one live on the thread that runs its executor's
// runnables, so a received message reaches its handler without a hop.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_LENT_LOOP_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_LENT_LOOP_BEAST_H_

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <mutex>
#include <optional>

#include "orvex_common/parker.h"
#include "ws/ws_transport.h"

namespace morwire::ws::beast_session {

class LentLoop final : public WsLoop {
 public:
  LentLoop();

  boost::asio::io_context& context() { return context_; }

  void RunUntil(Cronet_Executor_ReadyFunc ready, void* context) override;
  void Wake() override;
  void Retire() override;
  bool HasConnections() const override { return connections_.load(std::memory_order_acquire) > 0; }
  void SetAttachWake(void (*wake)(void*), void* context) override;
  void Poll() override;
  void Watch(int fd) override;
  void WaitWatching(Cronet_Executor_ReadyFunc ready, void* context, int timeout_ms) override;

  // Counts the connections that live on a loop: a lender busy with
  // runnables looks for their work, and one without any waits in a parker
  // rather than in the loop, whose wake-ups cost more.
  class Attachment {
   public:
    explicit Attachment(LentLoop* loop) : loop_(loop) {
      if (loop_) loop_->Attach();
    }
    ~Attachment() {
      if (loop_) loop_->Detach();
    }
    Attachment(const Attachment&) = delete;
    Attachment& operator=(const Attachment&) = delete;

   private:
    LentLoop* const loop_;  // not owned; loops are never freed
  };

 private:
  static constexpr int kLooksSkippedPerWait = 2;

  void Attach();
  void Detach();
  // Runs what is due without waiting; the lender's.
  std::size_t PollNow();
  // A thread of the backend's, after Retire: runs what is left, then puts
  // the loop back for the next lender.
  void Drain();

  boost::asio::io_context context_{1};
  // Keeps the lender's run_one waiting when no connection lives here.
  // Touched by the lender, or by the draining thread once it has retired.
  std::optional<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work_;
  // The lender is in RunUntil's wait, or about to be: a Wake must post.
  std::atomic<bool> sleeping_{false};
  std::atomic<int> connections_{0};
  orvex_common::SpinPhase spin_;  // the lender's
  // Poll's looks still skipped since the lender last waited; the lender's.
  int looks_to_skip_ = 0;
  // The lender waits here while no connection lives on the loop.
  orvex_common::Parker parker_;

  // What WaitWatching watches; the lender's (or the draining thread's).
  std::optional<boost::asio::posix::stream_descriptor> watched_;
  int watched_fd_ = -1;    // the descriptor `watched_` is a copy of
  bool watching_ = false;  // a wait on `watched_` is pending
  boost::asio::steady_timer timer_{context_};
  // Set by the lane that waits elsewhere; a pair, so stored under a lock.
  mutable std::mutex attach_mutex_;
  void (*attach_wake_)(void*) = nullptr;  // guarded by attach_mutex_
  void* attach_context_ = nullptr;        // guarded by attach_mutex_
};

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_LENT_LOOP_BEAST_H_
