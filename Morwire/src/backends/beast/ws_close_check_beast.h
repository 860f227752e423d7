// The byte stream under Beast's WebSocket layer that judges each close frame
// of the peer before Beast reads it (CloseFrameScanner): Beast answers any
// close code it does not know to be reserved, so a code such as 5000 would
// be echoed, and it fails a reason that is not UTF-8 with 1002, not 1007.
#ifndef MORWIRE_SRC_WS_CLOSE_CHECK_BEAST_H_
#define MORWIRE_SRC_WS_CLOSE_CHECK_BEAST_H_

#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/bind_handler.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <chrono>
#include <cstddef>
#include <string_view>
#include <type_traits>
#include <utility>

#include "ws/ws_close_frame.h"

namespace morwire::ws::beast_session {

template <typename Next>
class CloseFrameCheck {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <typename... Args>
  explicit CloseFrameCheck(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  // With the session lock held: why the peer's close frame failed the
  // connection; code 0 when none did.
  const CloseVerdict& verdict() const { return scanner_.verdict(); }
  // With the session lock held: when bytes of the peer last arrived; the
  // epoch until any have.
  std::chrono::steady_clock::time_point last_heard() const { return last_heard_; }

  template <typename Buffers, typename Handler>
  void async_write_some(const Buffers& buffers, Handler&& handler) {
    next_.async_write_some(buffers, std::forward<Handler>(handler));
  }

  // Beast reads one piece at a time, so at most one read is under way.
  template <typename Buffers, typename Handler>
  void async_read_some(const Buffers& buffers, Handler&& handler) {
    using Decayed = std::decay_t<Handler>;
    if (!scanner_.ready().empty()) {
      const std::size_t n = boost::asio::buffer_copy(
          buffers, boost::asio::buffer(scanner_.ready().data(), scanner_.ready().size()));
      scanner_.Consume(n);
      auto executor = boost::asio::get_associated_executor(handler, next_.get_executor());
      boost::asio::post(executor, boost::beast::bind_front_handler(std::forward<Handler>(handler),
                                                                   boost::beast::error_code{}, n));
      return;
    }
    if (scanner_.holding()) {
      next_.async_read_some(
          boost::asio::buffer(more_),
          Step<Buffers, Decayed, true>{this, buffers, std::forward<Handler>(handler)});
      return;
    }
    next_.async_read_some(
        buffers, Step<Buffers, Decayed, false>{this, buffers, std::forward<Handler>(handler)});
  }

  friend void teardown(boost::beast::role_type role, CloseFrameCheck& stream,
                       boost::beast::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, stream.next_, ec);
  }
  template <typename Handler>
  friend void async_teardown(boost::beast::role_type role, CloseFrameCheck& stream,
                             Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, stream.next_, std::forward<Handler>(handler));
  }

 private:
  // One read's completion: either bytes read into Beast's buffers (scanned,
  // a close frame's start kept back) or, while a close frame is held, more
  // of it read into more_. Keeps the wrapped handler's executor and
  // allocator; the stream lives in Beast's state, which every read holds.
  template <typename Buffers, typename Handler, bool kIntoHeld>
  struct Step {
    CloseFrameCheck* stream;
    Buffers buffers;
    Handler handler;

    using executor_type = boost::asio::associated_executor_t<Handler, typename Next::executor_type>;
    executor_type get_executor() const noexcept {
      return boost::asio::get_associated_executor(handler, stream->next_.get_executor());
    }
    using allocator_type = boost::asio::associated_allocator_t<Handler>;
    allocator_type get_allocator() const noexcept {
      return boost::asio::get_associated_allocator(handler);
    }

    void operator()(boost::beast::error_code ec, std::size_t bytes) {
      // One clock read per read: cheaper than re-arming a timer for each.
      if (bytes > 0) stream->last_heard_ = std::chrono::steady_clock::now();
      CloseFrameScanner& scanner = stream->scanner_;
      if constexpr (kIntoHeld) {
        scanner.Hold(std::string_view(stream->more_, bytes));
      } else {
        std::size_t seen = 0;
        std::size_t passed = 0;
        for (auto it = boost::asio::buffer_sequence_begin(buffers);
             it != boost::asio::buffer_sequence_end(buffers) && seen < bytes; ++it) {
          const boost::asio::mutable_buffer piece = *it;
          const std::string_view part(static_cast<const char*>(piece.data()),
                                      std::min(piece.size(), bytes - seen));
          if (passed == seen && !scanner.holding()) {
            passed += scanner.Scan(part);
            if (passed < seen + part.size()) scanner.Hold(part.substr(passed - seen));
          } else {
            scanner.Hold(part);
          }
          seen += part.size();
        }
        if (passed > 0) {
          handler(ec, passed);
          return;
        }
      }
      if (ec) {
        // A close frame cut short is a connection lost.
        handler(ec, 0);
        return;
      }
      // Again, from the bytes held or with more of them.
      stream->async_read_some(buffers, std::move(handler));
    }
  };

  Next next_;
  CloseFrameScanner scanner_;                           // guarded by the session lock
  char more_[512];                                      // reads of a close frame held back
  std::chrono::steady_clock::time_point last_heard_{};  // guarded by the session lock
};

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_WS_CLOSE_CHECK_BEAST_H_
