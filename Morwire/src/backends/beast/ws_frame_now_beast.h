// The small-frame fast path of plain connections: a message of up to
// FrameNow::kLimit bytes is written to the socket as one whole frame on the
// caller's thread while the session is idle, so the network thread does not
// have to wake for it. What makes that safe lives here too: the session lock
// that every handler of a session runs under (LockedExecutor), and the
// stream layer that counts Beast's own writes (CountedWrites), so a frame
// written from outside never lands inside another.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_FRAME_NOW_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_FRAME_NOW_BEAST_H_

#include <atomic>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace morwire::ws::beast_session {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using beast::error_code;

// One whole masked frame, written to a socket from the caller's thread.
// Used under the session lock.
class FrameNow {
 public:
  static constexpr std::size_t kLimit = 1024;  // larger messages take Beast's way

  // `message` (at most kLimit bytes) as one final text or binary frame
  // masked with `mask`, in `frame`.
  static void Encode(std::string_view message, bool binary, const unsigned char (&mask)[4],
                     std::string& frame);

  // Writes `message` to the connected socket `fd`. False when nothing was
  // written (no mask could be drawn, or the socket took nothing): the
  // message must then take Beast's way. A frame that only partly fits is
  // finished before this returns; a peer that takes none of the rest for a
  // second has the socket shut down, which fails the session's read.
  bool Write(int fd, std::string_view message, bool binary);

 private:
  bool NextMask(unsigned char (&mask)[4]);
  void Finish(int fd, std::size_t sent);

  std::string frame_;  // kept for its capacity
  // Masking keys drawn from OpenSSL's generator a batch at a time: one draw
  // costs microseconds on a thread that just woke, about a tenth of a
  // loopback round trip.
  unsigned char masks_[256];
  std::size_t masks_used_ = sizeof masks_;
};

// The lock of one session. Every handler of the session (its stream, timers
// and resolver, Beast's own steps included) runs holding it, so a caller's
// thread that takes it may start a write itself instead of waking the
// network thread first.
class SessionLock {
 public:
  bool HeldHere() const {
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  }
  bool TryLock() {
    if (HeldHere() || !mutex_.try_lock()) return false;
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    return true;
  }
  void Lock() {
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Unlock() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
  }

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};  // the holder, for re-entry checks
};

// Events a handler raised, handed to the sink once the session lock is
// released: handing one over may wake the executor's thread, which may then
// run in our place and must not find the session still locked. Null outside
// a locked handler.
inline thread_local std::vector<std::function<void()>>* events_after_unlock = nullptr;

// Runs `f` holding `lock`, or at once when this thread holds it already.
template <typename F>
void RunLocked(SessionLock& lock, F& f) {
  if (lock.HeldHere()) {
    f();
    return;
  }
  // The list keeps its room for this thread's next handler; a nested run
  // finds the spare taken and starts an empty one.
  static thread_local std::vector<std::function<void()>> spare;
  std::vector<std::function<void()>> events = std::move(spare);
  events.clear();
  auto* const outer = std::exchange(events_after_unlock, &events);
  {
    lock.Lock();
    struct Release {
      SessionLock& lock;
      std::vector<std::function<void()>>* outer;
      ~Release() {
        lock.Unlock();
        events_after_unlock = outer;
      }
    } release{lock, outer};
    f();
  }
  for (auto& event : events) event();
  events.clear();
  spare = std::move(events);
}

// An executor that runs each function on `Inner` holding the session lock.
// The lock is shared with every copy, so the last handler may free the
// session while the lock stays valid until it is released.
template <typename Inner>
class LockedExecutor {
 public:
  LockedExecutor(Inner inner, std::shared_ptr<SessionLock> lock)
      : inner_(std::move(inner)), lock_(std::move(lock)) {}

  const std::shared_ptr<SessionLock>& lock() const { return lock_; }

  template <typename Property,
            typename = std::enable_if_t<net::can_query<const Inner&, Property>::value>>
  decltype(auto) query(const Property& p) const {
    return net::query(inner_, p);
  }
  template <typename Property,
            typename = std::enable_if_t<net::can_require<const Inner&, Property>::value>>
  auto require(const Property& p) const {
    return LockedExecutor<std::decay_t<decltype(net::require(inner_, p))>>(net::require(inner_, p),
                                                                           lock_);
  }
  template <typename Property,
            typename = std::enable_if_t<net::can_prefer<const Inner&, Property>::value>>
  auto prefer(const Property& p) const {
    return LockedExecutor<std::decay_t<decltype(net::prefer(inner_, p))>>(net::prefer(inner_, p),
                                                                          lock_);
  }

  template <typename F>
  void execute(F&& f) const {
    if (lock_->HeldHere() &&
        net::query(inner_, net::execution::blocking) != net::execution::blocking.never) {
      f();
      return;
    }
    net::execution::execute(
        inner_, [lock = lock_, f = std::forward<F>(f)]() mutable { RunLocked(*lock, f); });
  }

  friend bool operator==(const LockedExecutor& a, const LockedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.lock_ == b.lock_;
  }
  friend bool operator!=(const LockedExecutor& a, const LockedExecutor& b) noexcept {
    return !(a == b);
  }

 private:
  template <typename>
  friend class LockedExecutor;
  Inner inner_;
  std::shared_ptr<SessionLock> lock_;
};

// The byte stream under a plain connection's WebSocket layer, counting the
// writes under way (Beast's own pings, pongs and close frames included), so
// that a frame written straight to the socket never lands inside another.
template <typename Next>
class CountedWrites {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  explicit CountedWrites(const executor_type& executor) : next_(executor) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // With the session lock held.
  bool writing() const { return writes_ != 0; }

  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers, error_code& ec) {
    return next_.read_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t read_some(const Buffers& buffers) {
    return next_.read_some(buffers);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers, error_code& ec) {
    return next_.write_some(buffers, ec);
  }
  template <typename Buffers>
  std::size_t write_some(const Buffers& buffers) {
    return next_.write_some(buffers);
  }
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    next_.async_read_some(buffers, std::forward<Handler>(handler));
  }
  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    ++writes_;
    next_.async_write_some(buffers,
                           Written<std::decay_t<Handler>>{this, std::forward<Handler>(handler)});
  }

  friend void teardown(beast::role_type role, CountedWrites& stream, error_code& ec) {
    using websocket::teardown;
    teardown(role, stream.next_, ec);
  }
  template <typename Handler>
  friend void async_teardown(beast::role_type role, CountedWrites& stream, Handler&& handler) {
    using websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }

 private:
  // Keeps the wrapped handler's executor and allocator. The stream lives in
  // Beast's state, which every write under way holds.
  template <typename Handler>
  struct Written {
    CountedWrites* stream;
    Handler handler;

    using executor_type = net::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const noexcept {
      return net::get_associated_executor(handler, stream->next_.get_executor());
    }
    using allocator_type = net::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept { return net::get_associated_allocator(handler); }

    void operator()(error_code ec, std::size_t bytes) {
      --stream->writes_;
      handler(ec, bytes);
    }
  };

  Next next_;
  int writes_ = 0;  // guarded by the session lock
};

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_FRAME_NOW_BEAST_H_
