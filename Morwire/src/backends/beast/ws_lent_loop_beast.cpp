#include "backends/beast/ws_lent_loop_beast.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <mutex>
#include <thread>
#include <vector>

#include "orvex_common/signal_stack.h"

namespace morwire::ws::beast_session {

namespace {

namespace net = boost::asio;

// Loops between two lenders. Never destroyed, like the loops it holds: a
// draining thread may hand one back while the process exits.
struct IdleLoops {
  std::mutex mutex;
  std::vector<LentLoop*> loops;  // guarded by mutex
};

IdleLoops& Idle() {
  static IdleLoops* const idle = new IdleLoops;
  return *idle;
}

}  // namespace

LentLoop::LentLoop() : work_(net::make_work_guard(context_)) {}

void LentLoop::RunUntil(Cronet_Executor_ReadyFunc ready, void* context) {
  try {
    if (ready(context)) {
      Poll();
      return;
    }
    for (;;) {
      if (connections_.load(std::memory_order_acquire) == 0) {
        // Nothing of the network's to do: the lender sleeps as any waiting
        // thread does, and a runnable costs it no more than before.
        parker_.Wait(
            [&] { return ready(context) || connections_.load(std::memory_order_acquire) > 0; });
        if (ready(context)) break;
        continue;
      }
      // With the process's spin window open, first polls a while, as the
      // network thread does (ws_network_thread_beast.cpp).
      if (spin_.Spin([&] { return ready(context) || PollNow() > 0; })) {
        if (ready(context)) break;
        continue;
      }
      sleeping_.store(true, std::memory_order_relaxed);
      // Pairs with the fence in Wake: either the waker sees sleeping_, or
      // this check sees what the waker stored before it.
      std::atomic_thread_fence(std::memory_order_seq_cst);
      if (ready(context)) break;
      const std::size_t ran = context_.run_one();
      looks_to_skip_ = kLooksSkippedPerWait;
      if (ran > 0) spin_.Woke();
      if (ready(context)) break;
    }
  } catch (...) {
    // A handler that threw must not unwind into the caller's executor; the
    // caller comes back when it runs out of runnables again.
  }
  sleeping_.store(false, std::memory_order_relaxed);
}

void LentLoop::Attach() {
  connections_.fetch_add(1, std::memory_order_acq_rel);
  // A lender parked for want of connections moves to the loop.
  parker_.Notify();
  std::lock_guard<std::mutex> lock(attach_mutex_);
  if (attach_wake_) attach_wake_(attach_context_);
}

void LentLoop::SetAttachWake(void (*wake)(void*), void* context) {
  std::lock_guard<std::mutex> lock(attach_mutex_);
  attach_wake_ = wake;
  attach_context_ = context;
}

void LentLoop::Poll() {
  try {
    if (connections_.load(std::memory_order_relaxed) == 0) return;
    // Between a wait in the loop (a message read, its handler queued) and
    // the next, the lender looks twice: before the batch of runnables and
    // before it waits again, which looks anyway. Each only costs a system
    // call when the batch is short, so both are skipped once per wait, and
    // work that came meanwhile waits at most two batches more.
    if (looks_to_skip_ > 0) {
      --looks_to_skip_;
      return;
    }
    PollNow();
  } catch (...) {
  }
}

std::size_t LentLoop::PollNow() {
  looks_to_skip_ = 0;
  return context_.poll();
}

void LentLoop::Watch(int fd) {
  try {
    if (watched_fd_ != fd) {
      // A copy, as the descriptor closes what it holds; a lane keeps its
      // own descriptor for good, so this happens once per lender.
      if (watched_) watched_->close();
      watched_.reset();
      watching_ = false;
      const int copy = ::dup(fd);
      if (copy < 0) return;
      watched_.emplace(context_, copy);
      watched_fd_ = fd;
    }
    if (watching_) return;
    watching_ = true;
    // A wait, unlike a read, is never tried before the reactor reports the
    // descriptor, so it must be pending before the readiness it is for.
    watched_->async_wait(net::posix::descriptor_base::wait_read,
                         [this](const boost::system::error_code&) { watching_ = false; });
  } catch (...) {
    watching_ = false;
  }
}

void LentLoop::WaitWatching(Cronet_Executor_ReadyFunc ready, void* context, int timeout_ms) {
  try {
    bool timed = false;
    if (timeout_ms >= 0) {
      timed = true;
      timer_.expires_after(std::chrono::milliseconds(timeout_ms));
      timer_.async_wait([](const boost::system::error_code&) {});
    }
    sleeping_.store(true, std::memory_order_relaxed);
    // As in RunUntil: either a waker sees sleeping_, or this sees its store.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (!ready(context)) {
      context_.run_one();
      looks_to_skip_ = kLooksSkippedPerWait;
    }
    sleeping_.store(false, std::memory_order_relaxed);
    if (timed) {
      timer_.cancel();
      // The cancelled wait's handler, so that it never counts as work later.
      PollNow();
    }
  } catch (...) {
    sleeping_.store(false, std::memory_order_relaxed);
  }
}

void LentLoop::Detach() {
  connections_.fetch_sub(1, std::memory_order_acq_rel);
}

void LentLoop::Wake() {
  parker_.Notify();
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (!sleeping_.load(std::memory_order_relaxed)) return;
  // A handler of the loop's own raising an event: the lender is awake.
  if (context_.get_executor().running_in_this_thread()) return;
  if (!sleeping_.exchange(false, std::memory_order_relaxed)) return;  // woken already
  try {
    net::post(context_, [] {});
  } catch (...) {
  }
}

void LentLoop::Retire() {
  try {
    std::thread([this] { Drain(); }).detach();
  } catch (...) {
    // No thread to finish on: what is left waits for the next lender.
    std::lock_guard<std::mutex> lock(Idle().mutex);
    Idle().loops.push_back(this);
  }
}

void LentLoop::Drain() {
  orvex_common::EnsureSignalStack();
  // Close handshakes and the last reads end here, as on the network thread;
  // run returns once no connection has work left.
  work_.reset();
  SetAttachWake(nullptr, nullptr);
  if (watched_) {
    // The lane's wait must not keep the loop running.
    boost::system::error_code ignored;
    watched_->cancel(ignored);
  }
  for (;;) {
    try {
      context_.run();
      break;
    } catch (...) {
    }
  }
  context_.restart();
  work_.emplace(net::make_work_guard(context_));
  std::lock_guard<std::mutex> lock(Idle().mutex);
  Idle().loops.push_back(this);
}

}  // namespace morwire::ws::beast_session

namespace morwire::ws {

WsLoop* LendWsLoop() {
  auto& idle = beast_session::Idle();
  {
    std::lock_guard<std::mutex> lock(idle.mutex);
    if (!idle.loops.empty()) {
      WsLoop* loop = idle.loops.back();
      idle.loops.pop_back();
      return loop;
    }
  }
  return new beast_session::LentLoop;
}

}  // namespace morwire::ws
