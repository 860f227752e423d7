#include "backends/beast/ws_session_beast.h"

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "backends/beast/ws_close_check_beast.h"
#include "backends/beast/ws_errors_beast.h"
#include "backends/beast/ws_frame_now_beast.h"
#include "backends/beast/ws_keep_alive_beast.h"
#include "backends/beast/ws_lent_loop_beast.h"
#include "backends/beast/ws_network_thread_beast.h"
#include "backends/beast/ws_tls_beast.h"
#include "morwire/cronet_c.h"

namespace morwire::ws::beast_session {

namespace {

namespace ssl = net::ssl;
using tcp = net::ip::tcp;

using SessionExecutor = LockedExecutor<net::io_context::executor_type>;
// A bare socket: the session keeps its own timers, and Beast's timed stream
// would wrap every read and write in a timeout step that is never armed.
using SessionTcpStream = net::basic_stream_socket<tcp, SessionExecutor>;
using PlainStream = websocket::stream<CloseFrameCheck<CountedWrites<SessionTcpStream>>>;
using TlsStream = websocket::stream<CloseFrameCheck<beast::ssl_stream<SessionTcpStream>>>;
using SessionTimer =
    net::basic_waitable_timer<std::chrono::steady_clock,
                              net::wait_traits<std::chrono::steady_clock>, SessionExecutor>;
using SessionResolver = net::ip::basic_resolver<tcp, SessionExecutor>;

// Every handler of a session runs on its loop's thread (the network
// thread, or a lent one) holding the session's lock; Send may take that lock on the caller's thread
// instead (ws_frame_now_beast.h). Members below tls_ are guarded by it.
template <bool kTls>
class Session final : public std::enable_shared_from_this<Session<kTls>> {
  using Stream = std::conditional_t<kTls, TlsStream, PlainStream>;

 public:
  // On `loop` when there is one, else on the network thread.
  Session(LentLoop* loop, const WsConfig& config, std::shared_ptr<WsEventSink> sink)
      : attachment_(loop),
        executor_((loop ? loop->context() : NetworkContext()).get_executor(),
                  std::make_shared<SessionLock>()),
        config_(config),
        sink_(std::move(sink)),
        where_((config.url.secure ? "wss://" : "ws://") + HostHeader(config.url) +
               config.url.target),
        tls_(kTls ? MakeTlsContext(config, setup_error_) : nullptr),
        ws_(MakeStream(executor_, tls_.get())),
        resolver_(executor_),
        deadline_(executor_),
        ping_timer_(executor_),
        idle_timer_(executor_),
        keep_alive_(config.ping_interval, config.idle_timeout) {}

  const SessionExecutor& executor() const { return executor_; }

  void Start() {
    net::post(executor_, [self = this->shared_from_this()] { self->Begin(); });
  }

  // Any thread. When the session is free and no earlier message is still on
  // its way to the network thread, the write starts here: the bytes leave at
  // once and the network thread only sees the completion. The caller never
  // waits for the network thread; a busy session gets the message posted.
  void Send(std::string message, bool binary) {
    SessionLock& lock = *executor_.lock();
    if (posted_sends_.load(std::memory_order_acquire) == 0 && lock.TryLock()) {
      const bool direct = posted_sends_.load(std::memory_order_acquire) == 0;
      if (direct && !WriteFrameNow(message, binary)) SendLocked(std::move(message), binary);
      lock.Unlock();
      if (direct) return;
    }
    posted_sends_.fetch_add(1, std::memory_order_acq_rel);
    net::post(executor_,
              [self = this->shared_from_this(), message = std::move(message), binary]() mutable {
                self->posted_sends_.fetch_sub(1, std::memory_order_acq_rel);
                self->SendLocked(std::move(message), binary);
              });
  }
  void Close() {
    net::post(executor_, [self = this->shared_from_this()] { self->BeginClose(); });
  }

 private:
  enum class Phase { kIdle, kConnecting, kOpen, kClosing, kDone };
  struct Outgoing {
    enum Kind { kText, kBinary, kPing, kClose } kind;
    std::string data;
  };

  static Stream MakeStream(const SessionExecutor& executor, ssl::context* tls) {
    if constexpr (kTls) {
      return Stream(executor, *tls);
    } else {
      (void)tls;
      return Stream(executor);
    }
  }

  // Small messages on plain connections go to the socket on the caller's
  // thread, only while nothing else is being written. False when the
  // message must take Beast's way instead (nothing was written then).
  bool WriteFrameNow(const std::string& message, bool binary) {
    if constexpr (kTls) {
      (void)message;
      (void)binary;
      return false;
    } else {
      if (phase_ != Phase::kOpen || writing_ || !queue_.empty() || peer_closing_ ||
          ws_.next_layer().next_layer().writing()) {
        return false;
      }
      return frame_now_.Write(socket().native_handle(), message, binary);
    }
  }

  // Raises one event; see events_after_unlock.
  template <typename Event>
  void Emit(Event event) {
    if (events_after_unlock != nullptr) {
      events_after_unlock->push_back(
          [sink = sink_, event = std::move(event)]() mutable { event(*sink); });
    } else {
      event(*sink_);
    }
  }

  void SendLocked(std::string message, bool binary) {
    if (phase_ == Phase::kOpen) {
      Enqueue({binary ? Outgoing::kBinary : Outgoing::kText, std::move(message)});
    }
  }

  auto& socket() { return beast::get_lowest_layer(ws_); }

  // ---- connecting ---------------------------------------------------------

  void Begin() {
    if (phase_ != Phase::kIdle) return;
    phase_ = Phase::kConnecting;
    Emit([](WsEventSink& sink) { sink.OnState(Cronet_WSClient_STATE_CONNECTING, 0); });
    if (!setup_error_.empty()) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER, setup_error_);
      return;
    }
    auto self = this->shared_from_this();
    deadline_.expires_after(config_.connect_timeout);
    deadline_.async_wait([self](error_code ec) {
      if (!ec) self->OnDeadline();
    });
    resolver_.async_resolve(config_.url.host, config_.url.port,
                            [self](error_code ec, tcp::resolver::results_type results) {
                              if (self->Proceed(ec, "cannot resolve the host of")) {
                                self->Connect(results);
                              }
                            });
  }

  void OnDeadline() {
    if (phase_ != Phase::kConnecting) return;
    timed_out_ = true;
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
  }

  // True when the connecting step may go on; otherwise reports why not, once.
  bool Proceed(const error_code& ec, const char* what) {
    if (phase_ != Phase::kConnecting) return false;  // abandoned by Close
    if (timed_out_) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT,
                  "WebSocket connect to " + where_ + " timed out after " +
                      std::to_string(config_.connect_timeout.count()) + " ms");
      return false;
    }
    if (ec) {
      FailConnect(ConnectErrorCode(ec), std::string(what) + " " + where_ + ": " + ec.message());
      return false;
    }
    return true;
  }

  void Connect(const tcp::resolver::results_type& results) {
    net::async_connect(socket(), results,
                       [self = this->shared_from_this()](error_code ec, const tcp::endpoint&) {
                         if (self->Proceed(ec, "cannot connect to")) self->Connected();
                       });
  }

  void Connected() {
    error_code ignored;
    socket().set_option(tcp::no_delay(true), ignored);
    if constexpr (kTls) {
      ExpectPeer(ws_.next_layer().next_layer().native_handle(), config_.url.host);
      ws_.next_layer().next_layer().async_handshake(
          ssl::stream_base::client, [self = this->shared_from_this()](error_code ec) {
            if (ec && !self->timed_out_ && self->phase_ == Phase::kConnecting) {
              self->FailTls(ec);
              return;
            }
            if (self->Proceed(ec, "TLS handshake failed with")) self->Handshake();
          });
    } else {
      Handshake();
    }
  }

  void FailTls(const error_code& ec) {
    std::string text = "TLS handshake with " + where_ + " failed: " + ec.message();
    if constexpr (kTls) text += CertificateFailure(ws_.next_layer().next_layer().native_handle());
    FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER, text);
  }

  void Handshake() {
    // Custom headers go out in the caller's order, after the handshake's
    // own; a custom header that names one of those replaces it.
    ws_.set_option(websocket::stream_base::decorator(
        [headers = config_.headers](websocket::request_type& request) {
          std::vector<std::string> own;
          for (const auto& field : request) own.emplace_back(field.name_string());
          for (const auto& header : headers) {
            // A named variable, not a structured binding: clang before 16
            // cannot capture those in the lambda below.
            const std::string& name = header.first;
            const std::string& value = header.second;
            auto it = std::find_if(own.begin(), own.end(),
                                   [&](const std::string& n) { return beast::iequals(n, name); });
            if (it != own.end()) {
              request.set(name, value);
              own.erase(it);
            } else {
              request.insert(name, value);
            }
          }
        }));
    ws_.read_message_max(static_cast<std::size_t>(config_.max_message_size));
    // Large messages go out in 64 KiB frames so that keep-alive pings can
    // pass between them during a long upload.
    ws_.auto_fragment(true);
    ws_.write_buffer_bytes(64 * 1024);
    ws_.async_handshake(
        response_, HostHeader(config_.url), config_.url.target,
        [self = this->shared_from_this()](error_code ec) { self->HandshakeDone(ec); });
  }

  void HandshakeDone(const error_code& ec) {
    if (ec == websocket::error::upgrade_declined && !timed_out_ && phase_ == Phase::kConnecting) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER, "WebSocket handshake with " + where_ +
                                                           " was refused: HTTP " +
                                                           std::to_string(response_.result_int()) +
                                                           " " + std::string(response_.reason()));
      return;
    }
    if (!Proceed(ec, "WebSocket handshake failed with")) return;
    deadline_.cancel();
    phase_ = Phase::kOpen;
    // The connect timeout also bounds the close handshake. The idle timeout
    // is watched here (KeepAliveStep), not by the stream, which would re-arm its
    // timer for every message read.
    websocket::stream_base::timeout timeouts{};
    timeouts.handshake_timeout = config_.connect_timeout;
    timeouts.idle_timeout = websocket::stream_base::none();
    timeouts.keep_alive_pings = false;
    ws_.set_option(timeouts);
    // Only runs inside this session's own read, which holds the session.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      // Beast answers the peer's close; nothing may be written after that.
      if (kind == websocket::frame_type::close) peer_closing_ = true;
      if (kind == websocket::frame_type::ping) Emit([](WsEventSink& sink) { sink.OnPing(); });
      if (kind == websocket::frame_type::pong) Emit([](WsEventSink& sink) { sink.OnPong(); });
    });
    Emit([](WsEventSink& sink) { sink.OnState(Cronet_WSClient_STATE_OPEN, 0); });
    SchedulePing();
    opened_at_ = std::chrono::steady_clock::now();
    KeepAliveStep(false);
    Read();
  }

  void FailConnect(int32_t code, std::string text) {
    if (phase_ != Phase::kConnecting) return;
    phase_ = Phase::kDone;
    deadline_.cancel();
    resolver_.cancel();
    error_code ignored;
    socket().close(ignored);
    Emit([code, text = std::move(text)](WsEventSink& sink) mutable {
      sink.OnText(Cronet_WSClient_TEXT_KIND_ERROR, code, std::move(text));
    });
    Emit([code](WsEventSink& sink) { sink.OnState(Cronet_WSClient_STATE_CONNECT_FAILED, code); });
  }

  // ---- open ---------------------------------------------------------------

  void Read() {
    inbox_.clear();
    inbox_buffer_.emplace(inbox_);
    ws_.async_read(*inbox_buffer_, [self = this->shared_from_this()](error_code ec, std::size_t) {
      self->ReadDone(ec);
    });
  }

  void ReadDone(const error_code& ec) {
    if (phase_ == Phase::kDone) return;
    if (!ec) {
      inbox_buffer_.reset();
      Emit([message = std::move(inbox_)](WsEventSink& sink) mutable {
        sink.OnMessage(std::move(message));
      });
      inbox_ = std::string();
      Read();
      return;
    }
    const CloseVerdict& refused = ws_.next_layer().verdict();
    if (refused.code != 0 && phase_ != Phase::kClosing) {
      // The close frame was replaced by one with refused.code, which Beast
      // has answered.
      const int32_t code = refused.code;
      Emit([code, text = "WebSocket " + where_ + " sent " + refused.why +
                         "; the connection is failed with code " +
                         std::to_string(code)](WsEventSink& sink) mutable {
        sink.OnText(Cronet_WSClient_TEXT_KIND_ERROR, code, std::move(text));
      });
      Finish(code);
      return;
    }
    if (ec == websocket::error::closed) {
      int32_t code = ws_.reason().code;
      if (code == websocket::close_code::none) code = websocket::close_code::no_status;
      if (phase_ != Phase::kClosing && code != websocket::close_code::normal) {
        std::string text =
            "WebSocket " + where_ + " closed by the peer with code " + std::to_string(code);
        if (!ws_.reason().reason.empty())
          text += ": " + std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        Emit([code, text = std::move(text)](WsEventSink& sink) mutable {
          sink.OnText(Cronet_WSClient_TEXT_KIND_ERROR, code, std::move(text));
        });
      }
      Finish(code);
      return;
    }
    if (phase_ == Phase::kClosing) {
      // We asked to close; how the peer let go does not matter any more.
      Finish(websocket::close_code::abnormal);
      return;
    }
    std::string text;
    int32_t code = websocket::close_code::abnormal;
    // The idle timeout is told only to the operation that looks first; when
    // that was a write (ours or the stream's own keep-alive ping), the read
    // sees just an abort it did not ask for.
    const error_code cause =
        ec == net::error::operation_aborted && write_error_ ? write_error_ : ec;
    if (idle_timed_out_ || cause == beast::error::timeout ||
        cause == net::error::operation_aborted) {
      text = "WebSocket " + where_ + " sent nothing for " +
             std::to_string(config_.idle_timeout.count()) + " ms; the connection is dead";
    } else if (cause == websocket::error::message_too_big) {
      code = websocket::close_code::too_big;
      text = "WebSocket " + where_ + " sent a message larger than the limit of " +
             std::to_string(config_.max_message_size) + " bytes";
    } else {
      text = "WebSocket " + where_ + " lost: " + cause.message();
    }
    Emit([code, text = std::move(text)](WsEventSink& sink) mutable {
      sink.OnText(Cronet_WSClient_TEXT_KIND_ERROR, code, std::move(text));
    });
    Finish(code);
  }

  void SchedulePing() {
    ping_timer_.expires_after(config_.ping_interval);
    ping_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (ec || self->phase_ != Phase::kOpen) return;
      // Re-armed first: the step needs the next ping's time.
      self->SchedulePing();
      self->KeepAliveStep(true);
    });
  }

  // The idle timer wakes at most twice per idle timeout, whatever the
  // traffic (each read only notes the time, CloseFrameCheck), and not at
  // all while the ping timer wakes first.
  void KeepAliveStep(bool ping_due) {
    if (phase_ != Phase::kOpen) return;
    const auto heard = std::max(ws_.next_layer().last_heard(), opened_at_);
    const KeepAlive::Step step =
        keep_alive_.At(std::chrono::steady_clock::now(), heard, ping_due, ping_timer_.expiry());
    if (step.dead) {
      // The read fails with the socket, and reports the silence.
      idle_timed_out_ = true;
      error_code ignored;
      socket().close(ignored);
      return;
    }
    if (step.ping && !ping_queued_) {
      ping_queued_ = true;
      Enqueue({Outgoing::kPing, {}});
    }
    if (step.check_at == KeepAlive::Clock::time_point::max()) {
      idle_timer_.cancel();
      return;
    }
    idle_timer_.expires_at(step.check_at);
    idle_timer_.async_wait([self = this->shared_from_this()](error_code ec) {
      if (!ec) self->KeepAliveStep(false);
    });
  }

  // Beast allows one write at a time: texts, our pings and the close frame
  // take turns through this queue.
  void Enqueue(Outgoing item) {
    queue_.push_back(std::move(item));
    Pump();
  }

  void Pump() {
    if (writing_ || queue_.empty() || phase_ == Phase::kDone) return;
    writing_ = true;
    Outgoing& item = queue_.front();
    auto self = this->shared_from_this();
    switch (item.kind) {
      case Outgoing::kText:
      case Outgoing::kBinary:
        ws_.text(item.kind == Outgoing::kText);
        ws_.async_write(net::buffer(item.data),
                        [self](error_code ec, std::size_t) { self->Written(ec); });
        break;
      case Outgoing::kPing:
        ws_.async_ping({}, [self](error_code ec) { self->Written(ec); });
        break;
      case Outgoing::kClose:
        ws_.async_close(websocket::close_code::normal, [self](error_code ec) {
          self->writing_ = false;
          self->queue_.clear();
          self->Finish(ec ? websocket::close_code::abnormal : websocket::close_code::normal);
        });
        break;
    }
  }

  void Written(const error_code& ec) {
    writing_ = false;
    if (!queue_.empty()) {
      if (queue_.front().kind == Outgoing::kPing) ping_queued_ = false;
      queue_.pop_front();
    }
    // A failed write also fails the read, which reports it.
    if (ec) {
      write_error_ = ec;
      queue_.clear();
      return;
    }
    Pump();
  }

  void BeginClose() {
    switch (phase_) {
      case Phase::kIdle:
      case Phase::kConnecting: {
        phase_ = Phase::kDone;
        deadline_.cancel();
        resolver_.cancel();
        error_code ignored;
        socket().close(ignored);
        Emit([](WsEventSink& sink) {
          sink.OnState(Cronet_WSClient_STATE_CLOSED, websocket::close_code::normal);
        });
        break;
      }
      case Phase::kOpen:
        phase_ = Phase::kClosing;
        Emit([](WsEventSink& sink) { sink.OnState(Cronet_WSClient_STATE_CLOSING, 0); });
        Enqueue({Outgoing::kClose, {}});
        break;
      case Phase::kClosing:
      case Phase::kDone:
        break;
    }
  }

  void Finish(int32_t code) {
    if (phase_ == Phase::kDone) return;
    phase_ = Phase::kDone;
    ping_timer_.cancel();
    idle_timer_.cancel();
    queue_.clear();
    Emit([code](WsEventSink& sink) { sink.OnState(Cronet_WSClient_STATE_CLOSED, code); });
  }

  const LentLoop::Attachment attachment_;
  const SessionExecutor executor_;  // every handler of this session runs on it
  const WsConfig config_;
  const std::shared_ptr<WsEventSink> sink_;
  const std::string where_;            // the URL, for texts
  std::string setup_error_;            // reported when connecting begins
  std::unique_ptr<ssl::context> tls_;  // outlives ws_, which borrows it
  Stream ws_;
  SessionResolver resolver_;
  SessionTimer deadline_;    // connect and opening handshakes
  SessionTimer ping_timer_;  // keep-alive pings while open
  SessionTimer idle_timer_;  // silence from the peer while open (KeepAliveStep)
  KeepAlive keep_alive_;     // when the two timers above have work
  std::chrono::steady_clock::time_point opened_at_{};
  bool idle_timed_out_ = false;  // the socket was closed by KeepAliveStep
  websocket::response_type response_;
  std::string inbox_;
  std::optional<net::dynamic_string_buffer<char, std::char_traits<char>, std::allocator<char>>>
      inbox_buffer_;
  Phase phase_ = Phase::kIdle;
  bool timed_out_ = false;
  std::deque<Outgoing> queue_;  // front is being written while writing_
  bool writing_ = false;
  error_code write_error_;  // how the last failed write of ours ended
  bool ping_queued_ = false;
  bool peer_closing_ = false;  // the peer's close frame has arrived
  FrameNow frame_now_;         // plain connections' small messages
  // Messages posted by Send and not yet queued; while there are any, later
  // ones are posted behind them. Changed outside the lock.
  std::atomic<int> posted_sends_{0};
};

template <bool kTls>
class BeastTransport final : public WsTransport {
 public:
  explicit BeastTransport(std::shared_ptr<Session<kTls>> session) : session_(std::move(session)) {}

  ~BeastTransport() override {
    // Let go of the session on the network thread, where its handlers run.
    try {
      const SessionExecutor executor = session_->executor();
      net::post(executor, [session = std::move(session_)] {});
    } catch (...) {
    }
  }

  void Send(std::string message, bool binary) override {
    session_->Send(std::move(message), binary);
  }
  void Close() override { session_->Close(); }

 private:
  std::shared_ptr<Session<kTls>> session_;
};

// Both kinds of stream, compiled once here.
template class Session<false>;
template class Session<true>;

}  // namespace

template <bool kTls>
std::unique_ptr<WsTransport> StartSession(const WsConfig& config, std::shared_ptr<WsEventSink> sink,
                                          WsLoop* loop) {
  auto session =
      std::make_shared<Session<kTls>>(static_cast<LentLoop*>(loop), config, std::move(sink));
  session->Start();
  return std::make_unique<BeastTransport<kTls>>(std::move(session));
}

template std::unique_ptr<WsTransport> StartSession<false>(const WsConfig&,
                                                          std::shared_ptr<WsEventSink>, WsLoop*);
template std::unique_ptr<WsTransport> StartSession<true>(const WsConfig&,
                                                         std::shared_ptr<WsEventSink>, WsLoop*);

}  // namespace morwire::ws::beast_session
