// The WebSocket backend on Windows: WinHTTP's WebSocket functions in
// asynchronous mode. WinHTTP calls back on its own threads; each call below
// runs to its end there, one WinHTTP operation of a kind at a time (one
// receive, one send or close frame), so the connection needs no thread of
// its own. Events reach the sink one at a time under one lock, in the order
// they happened, and the connection ends with exactly one CONNECT_FAILED or
// CLOSED.
//
// WinHTTP answers the peer's pings itself, shows no control frame to its
// caller and cannot send a ping: the ping and pong events are not reported,
// and the only sign of a live peer is what it sends. So the idle timeout
// counts from the last bytes received and is off unless the caller sets it
// (a quiet peer is not a dead one); WinHTTP's own keep-alive frames go out
// at the ping interval (15 s at least), so a host that is gone still ends
// the connection through a failed send. The connect, idle and close
// deadlines are kept on the shared clock (clock_winhttp.h).
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backends/winhttp/clock_winhttp.h"
#include "backends/winhttp/session_winhttp.h"
#include "backends/winhttp/util_winhttp.h"
#include "log.h"
#include "morwire/cronet_c.h"
#include "net_error.h"
#include "ws/ws_close_frame.h"
#include "ws/ws_transport.h"

namespace morwire::ws {

namespace {

using winhttp::LastErrorText;
using winhttp::WidenUtf8;

constexpr int32_t kCloseNormal = 1000;
constexpr int32_t kCloseProtocolError = 1002;
constexpr int32_t kCloseNoStatus = 1005;
constexpr int32_t kCloseAbnormal = 1006;
constexpr int32_t kCloseTooBig = 1009;
class Connection final : public winhttp::StatusListener,
                         public std::enable_shared_from_this<Connection> {
 public:
  Connection(const WsConfig& config, std::shared_ptr<WsEventSink> sink)
      : config_(config),
        sink_(std::move(sink)),
        where_((config.url.secure ? "wss://" : "ws://") + HostHeader(config.url) +
               config.url.target) {}

  ~Connection() { CloseHandles(); }

  // The caller's thread; the caller holds the connection.
  void Start() {
    // Reported before anything can call back, so it always comes first.
    Emit(Phase::kConnecting, [this] { sink_->OnState(Cronet_WSClient_STATE_CONNECTING, 0); });
    {
      std::lock_guard<std::mutex> lock(mutex_);
      self_ = shared_from_this();  // until the handles are closed
      ArmLocked(DeadlineLocked());
    }
    const DWORD error = OpenRequest();
    if (error != NO_ERROR && !Ended()) FailConnectWith(error, "cannot connect to");
  }

  // Any thread.
  void Send(std::string message, bool binary) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ != Phase::kOpen) return;
      outbox_.push_back({std::move(message), binary});
    }
    Pump();
  }

  void Close() {
    bool abandon = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      switch (phase_) {
        case Phase::kConnecting:
          abandon = true;
          break;
        case Phase::kOpen:
          phase_ = Phase::kClosing;
          close_wanted_ = true;
          // The peer's close frame ends the connection; one that never
          // comes ends it after the connect timeout.
          close_deadline_ = Clock::now() + config_.connect_timeout;
          ArmLocked(close_deadline_);
          break;
        default:
          return;
      }
    }
    if (abandon) {
      if (Finish(Cronet_WSClient_STATE_CLOSED, kCloseNormal)) CloseHandles();
      return;
    }
    Emit(Phase::kClosing, [this] { sink_->OnState(Cronet_WSClient_STATE_CLOSING, 0); });
    Pump();
  }

  // WinHTTP's threads.
  void OnStatus(DWORD status, void* info, DWORD info_length) override {
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_SENDING_REQUEST:
        CheckServerBeforeSending();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        if (HINTERNET request = Request(); request && !WinHttpReceiveResponse(request, nullptr)) {
          OnError(GetLastError());
        }
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        OnHandshakeAnswered();
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        if (info && info_length >= sizeof(WINHTTP_WEB_SOCKET_STATUS)) {
          const auto* done = static_cast<const WINHTTP_WEB_SOCKET_STATUS*>(info);
          OnReceived(done->dwBytesTransferred, done->eBufferType);
        }
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
      case WINHTTP_CALLBACK_STATUS_SHUTDOWN_COMPLETE:
        OnSent();
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        // The WebSocket form starts with the request form.
        if (info) OnError(static_cast<const WINHTTP_ASYNC_RESULT*>(info)->dwError);
        break;
      default:
        break;
    }
  }

 private:
  enum class Phase { kConnecting, kOpen, kClosing, kDone };
  using Clock = std::chrono::steady_clock;
  struct Outgoing {
    std::string data;
    bool binary = false;
  };

  // ---- deadlines -----------------------------------------------------------

  // The deadline of the current phase.
  Clock::time_point DeadlineLocked() const {
    switch (phase_) {
      case Phase::kConnecting:
        return started_ + config_.connect_timeout;
      case Phase::kOpen:
        return config_.idle_timeout.count() > 0 ? last_heard_ + config_.idle_timeout
                                                : Clock::time_point::max();
      case Phase::kClosing:
        return close_deadline_;
      case Phase::kDone:
        // Answering the peer's close frame, which gets as long as a close.
        return lingering_ ? close_deadline_ : Clock::time_point::max();
    }
    return Clock::time_point::max();
  }

  void ArmLocked(Clock::time_point when) {
    std::weak_ptr<Connection> weak = weak_from_this();
    alarm_.ArmAt(when, [weak](uint64_t generation) {
      if (auto self = weak.lock()) self->OnClock(generation);
    });
  }

  // The clock thread.
  void OnClock(uint64_t generation) {
    Phase phase;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!alarm_.Fired(generation)) return;
      const Clock::time_point deadline = DeadlineLocked();
      if (deadline == Clock::time_point::max()) return;
      if (Clock::now() < deadline) {
        ArmLocked(deadline);
        return;
      }
      phase = phase_;
    }
    switch (phase) {
      case Phase::kConnecting:
        FailConnect(Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, ConnectTimeoutText());
        break;
      case Phase::kOpen:
        EndAbnormally("WebSocket " + where_ + " sent nothing for " +
                      std::to_string(config_.idle_timeout.count()) + " ms; the connection is dead");
        break;
      case Phase::kClosing:
        EndAbnormally();
        break;
      case Phase::kDone:
        CloseHandles();
        break;
    }
  }

  // Ends an open or closing connection with code 1006; an error text is
  // reported only for one that was open.
  void EndAbnormally(std::string error_text = {}) {
    if (Finish(Cronet_WSClient_STATE_CLOSED, kCloseAbnormal, kCloseAbnormal, std::move(error_text))) {
      CloseHandles();
    }
  }

  // WinHTTP refused what the peer sent (a frame that breaks the framing
  // rules, such as a close frame with a 1-byte payload): a protocol error,
  // answered with 1002 when WinHTTP still lets the close frame out.
  void FailProtocol(DWORD error) {
    HINTERNET socket = Socket();
    const bool answered =
        socket && WinHttpWebSocketShutdown(socket, kCloseProtocolError, nullptr, 0) == NO_ERROR;
    if (!Finish(Cronet_WSClient_STATE_CLOSED, kCloseProtocolError, kCloseProtocolError,
                "WebSocket " + where_ + " sent what breaks the protocol (" +
                    LastErrorText("WinHTTP", error) +
                    "); the connection is failed with code 1002")) {
      return;
    }
    if (answered) {
      Linger();
    } else {
      CloseHandles();
    }
  }

  std::string ConnectTimeoutText() const {
    return "WebSocket connect to " + where_ + " timed out after " +
           std::to_string(config_.connect_timeout.count()) + " ms";
  }

  // ---- events --------------------------------------------------------------

  // Calls `event` unless the connection ended; `only_in` limits it to one
  // phase (or kDone for any live phase). Never two events at once.
  template <class F>
  void Emit(Phase only_in, F event) {
    std::lock_guard<std::mutex> events(event_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ == Phase::kDone || (only_in != Phase::kDone && phase_ != only_in)) return;
    }
    event();
  }

  // Ends the connection with its one final state; false when it had ended.
  bool Finish(int32_t state, int32_t code, int32_t text_code = 0, std::string text = {}) {
    std::lock_guard<std::mutex> events(event_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ == Phase::kDone) return false;
      phase_ = Phase::kDone;
      outbox_.clear();
    }
    if (!text.empty()) sink_->OnText(Cronet_WSClient_TEXT_KIND_ERROR, text_code, std::move(text));
    sink_->OnState(state, code);
    return true;
  }

  void FailConnect(int32_t code, std::string text) {
    if (Finish(Cronet_WSClient_STATE_CONNECT_FAILED, code, code, std::move(text))) CloseHandles();
  }

  void FailConnectWith(DWORD error, const char* what) {
    std::string refusal;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refusal = refusal_;
    }
    if (error == ERROR_WINHTTP_TIMEOUT) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT, ConnectTimeoutText());
    } else if (winhttp::IsTlsError(error) || !refusal.empty()) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER,
                  "TLS handshake with " + where_ + " failed: " +
                      (refusal.empty() ? LastErrorText("WinHTTP", error) : refusal));
    } else {
      // A handshake answered with what is not HTTP fails as a refused
      // handshake does, not as a closed connection.
      const int32_t code = error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE
                               ? Cronet_Error_ERROR_CODE_ERROR_OTHER
                               : DescribeNetError(winhttp::NetErrorFor(error, false)).code;
      FailConnect(code, std::string(what) + " " + where_ + ": " + LastErrorText("WinHTTP", error));
    }
  }

  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_ == Phase::kDone;
  }

  Phase CurrentPhase() {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_;
  }

  // Any WinHTTP error of the handshake, a receive, a send or a close frame.
  void OnError(DWORD error) {
    switch (CurrentPhase()) {
      case Phase::kConnecting:
        FailConnectWith(error, "cannot connect to");
        break;
      case Phase::kOpen:
        if (error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE) {
          FailProtocol(error);
          break;
        }
        EndAbnormally("WebSocket " + where_ + " lost: " + LastErrorText("WinHTTP", error));
        break;
      case Phase::kClosing:
        // We asked to close; how the peer let go does not matter any more.
        EndAbnormally();
        break;
      case Phase::kDone:
        // Answering the peer's close failed, or a cancelled operation.
        CloseHandles();
        break;
    }
  }

  // ---- handles -------------------------------------------------------------

  HINTERNET Request() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    return request_;
  }
  HINTERNET Socket() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    return socket_;
  }

  // Any thread; cancels whatever WinHTTP is doing for the connection. The
  // handles are closed outside the lock: closing may call back at once.
  void CloseHandles() {
    HINTERNET handles[4];
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      handles[0] = std::exchange(socket_, nullptr);
      handles[1] = std::exchange(request_, nullptr);
      handles[2] = std::exchange(connect_, nullptr);
      handles[3] = std::exchange(session_, nullptr);
    }
    for (HINTERNET h : handles) {
      if (h) WinHttpCloseHandle(h);
    }
    std::shared_ptr<Connection> last;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lingering_ = false;
      // Whoever called holds the connection for the rest of this call.
      last = std::move(self_);
    }
  }

  // Makes the handles and sends the opening handshake; the error of a step
  // that fails at once.
  DWORD OpenRequest() {
    const int timeout =
        static_cast<int>(std::min<long long>(config_.connect_timeout.count(), 0x7FFFFFFF));
    host_ = WidenUtf8(config_.url.host);
    const INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(config_.url.port));
    DWORD error = NO_ERROR;
    std::string why;
    HINTERNET session =
        winhttp::OpenSession(WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                 WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                             &error, &why);
    if (!session) return error;
    // Also the asynchronous parts, where the system honours them.
    WinHttpSetTimeouts(session, timeout, timeout, timeout, timeout);
    HINTERNET connect = WinHttpConnect(session, host_.c_str(), port, 0);
    HINTERNET request = nullptr;
    if (connect) {
      request = winhttp::OpenRequest(connect, L"GET", WidenUtf8(config_.url.target),
                                     config_.url.secure, !config_.ca_bundle_path.empty());
    }
    if (!request) error = GetLastError();
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      session_ = session;
      connect_ = connect;
      request_ = request;
    }
    if (!request) return error;

    WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    // Custom headers go out in the caller's order, a repeated name as often
    // as given. WinHTTP adds its own handshake headers only where the
    // caller named none, so a custom one of those replaces it.
    for (const auto& [name, value] : config_.headers) {
      const std::wstring line = WidenUtf8(name) + L": " + WidenUtf8(value) + L"\r\n";
      WinHttpAddRequestHeaders(request, line.c_str(), static_cast<DWORD>(line.size()),
                               WINHTTP_ADDREQ_FLAG_ADD);
    }
    if (const DWORD failed = winhttp::AttachContext(request, weak_from_this(), io_)) return failed;
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0)) {
      return GetLastError();
    }
    return NO_ERROR;
  }

  // WinHTTP's thread, before the handshake leaves: a server that the CA
  // bundle does not vouch for gets none of the custom headers.
  void CheckServerBeforeSending() {
    if (!config_.url.secure || config_.ca_bundle_path.empty()) return;
    HINTERNET request = Request();
    if (!request) return;
    std::string why = winhttp::VerifyWithBundle(request, config_.ca_bundle_path, host_);
    if (why.empty()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      refusal_ = std::move(why);
    }
    FailConnectWith(ERROR_WINHTTP_SECURE_INVALID_CA, "cannot connect to");
  }

  void OnHandshakeAnswered() {
    HINTERNET request = Request();
    if (!request) return;
    DWORD status = 0, length = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX);
    if (status != 101) {
      wchar_t reason[128] = {};
      length = sizeof reason;
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason,
                          &length, WINHTTP_NO_HEADER_INDEX);
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER,
                  "WebSocket handshake with " + where_ + " was refused: HTTP " +
                      std::to_string(status) + " " +
                      winhttp::NarrowToUtf8(reason, length / sizeof(wchar_t)));
      return;
    }
    const DWORD_PTR context = winhttp::MakeContext(weak_from_this(), io_);
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, context);
    if (!socket) {
      const DWORD error = GetLastError();
      winhttp::DeleteContext(context);
      FailConnectWith(error, "WebSocket handshake failed with");
      return;
    }
    bool ended;
    HINTERNET old_request = nullptr;
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      ended = Ended();
      if (!ended) {
        socket_ = socket;
        old_request = std::exchange(request_, nullptr);
      }
    }
    if (ended) {
      WinHttpCloseHandle(socket);
      return;
    }
    if (old_request) WinHttpCloseHandle(old_request);
    // Keep-alive frames at the configured interval (WinHTTP's floor is 15 s).
    DWORD interval =
        static_cast<DWORD>(std::clamp<long long>(config_.ping_interval.count(), 15000, 0x7FFFFFFF));
    WinHttpSetOption(socket, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval,
                     sizeof interval);
    {
      std::lock_guard<std::mutex> events(event_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ != Phase::kConnecting) return;
      phase_ = Phase::kOpen;
      last_heard_ = Clock::now();
      ArmLocked(DeadlineLocked());
    }
    Emit(Phase::kDone, [this] { sink_->OnState(Cronet_WSClient_STATE_OPEN, 0); });
    Receive();
    Pump();
  }

  // ---- receiving: one receive at a time -------------------------------------

  // Starts the next receive. A completion that comes while a receive is
  // being started (inside that call, or on another thread) leaves the next
  // one to this loop, so the stack does not grow with buffered messages.
  void Receive() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      receive_again_ = true;
      if (starting_receive_) return;
      starting_receive_ = true;
    }
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!receive_again_) {
          starting_receive_ = false;
          return;
        }
        receive_again_ = false;
      }
      HINTERNET socket = Socket();
      const DWORD error =
          socket ? WinHttpWebSocketReceive(socket, io_->receive.data(),
                                           static_cast<DWORD>(io_->receive.size()),
                                           &io_->received, &io_->received_type)
                 : ERROR_INVALID_HANDLE;
      if (error != NO_ERROR) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          starting_receive_ = false;
        }
        if (socket) OnError(error);
        return;
      }
    }
  }

  void OnReceived(DWORD bytes, WINHTTP_WEB_SOCKET_BUFFER_TYPE type) {
    if (Ended()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last_heard_ = Clock::now();
    }
    if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
      OnPeerClose();
      return;
    }
    inbox_.append(io_->receive.data(), std::min<size_t>(bytes, io_->receive.size()));
    if (inbox_.size() > config_.max_message_size) {
      if (HINTERNET socket = Socket()) WinHttpWebSocketShutdown(socket, kCloseTooBig, nullptr, 0);
      if (Finish(Cronet_WSClient_STATE_CLOSED, kCloseTooBig, kCloseTooBig,
                 "WebSocket " + where_ + " sent a message larger than the limit of " +
                     std::to_string(config_.max_message_size) + " bytes")) {
        Linger();
      }
      return;
    }
    if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
        type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
      Emit(Phase::kDone, [&] { sink_->OnMessage(std::move(inbox_)); });
      inbox_ = std::string();
    }
    Receive();
  }

  void OnPeerClose() {
    HINTERNET socket = Socket();
    if (!socket) return;
    USHORT status = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
    DWORD reason_length = 0;
    int32_t code = kCloseNoStatus;
    if (WinHttpWebSocketQueryCloseStatus(socket, &status, reason, sizeof reason, &reason_length) ==
            NO_ERROR &&
        status != 0) {
      code = status;
    }
    if (CurrentPhase() == Phase::kClosing) {
      // Our close frame went first; the exchange is complete.
      if (Finish(Cronet_WSClient_STATE_CLOSED, code)) CloseHandles();
      return;
    }
    // WinHTTP hands over the code and reason but not the frame; a frame
    // without a code reads as 1005, which a peer may not send itself.
    std::string payload;
    if (code != kCloseNoStatus || reason_length > 0) {
      payload = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
      payload.append(reason, std::min<size_t>(reason_length, sizeof reason));
    }
    const CloseVerdict refused = JudgeClosePayload(payload);
    std::string text;
    USHORT answer = kCloseNormal;
    if (refused.code != 0) {
      code = refused.code;
      answer = static_cast<USHORT>(refused.code);
      text = "WebSocket " + where_ + " sent " + refused.why +
             "; the connection is failed with code " + std::to_string(code);
    } else if (code != kCloseNormal) {
      text = "WebSocket " + where_ + " closed by the peer with code " + std::to_string(code);
      if (reason_length > 0) text += ": " + std::string(reason, reason_length);
    }
    if (!Finish(Cronet_WSClient_STATE_CLOSED, code, code, std::move(text))) return;
    // Answer the peer's close frame before letting go.
    const DWORD error = WinHttpWebSocketShutdown(socket, answer, nullptr, 0);
    if (error == NO_ERROR) {
      Linger();
    } else {
      CloseHandles();
    }
  }

  // After the end: the handles stay until our close frame is out, or for as
  // long as a close may take.
  void Linger() {
    std::lock_guard<std::mutex> lock(mutex_);
    lingering_ = true;
    close_deadline_ = Clock::now() + config_.connect_timeout;
    ArmLocked(close_deadline_);
  }

  // ---- sending: one send or close frame at a time ---------------------------

  // Any thread. WinHTTP may complete a send inside the call that starts it;
  // that completion finds this loop running and leaves the next send to it,
  // so the stack does not grow with the queue.
  void Pump() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pumping_) return;
      pumping_ = true;
    }
    for (;;) {
      bool close = false;
      bool binary = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool can_send = phase_ == Phase::kOpen || phase_ == Phase::kClosing;
        if (!can_send || sending_ || (outbox_.empty() && !close_wanted_)) {
          pumping_ = false;
          return;
        }
        sending_ = true;
        if (!outbox_.empty()) {
          io_->send = std::move(outbox_.front().data);
          binary = outbox_.front().binary;
          outbox_.pop_front();
        } else {
          close = true;
          close_wanted_ = false;
        }
      }
      HINTERNET socket = Socket();
      DWORD error = ERROR_INVALID_HANDLE;
      if (socket && close) {
        error = WinHttpWebSocketShutdown(socket, kCloseNormal, nullptr, 0);
      } else if (socket) {
        error = WinHttpWebSocketSend(socket,
                                     binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                                            : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
                                     io_->send.empty() ? nullptr : io_->send.data(),
                                     static_cast<DWORD>(io_->send.size()));
      }
      if (error != NO_ERROR) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          pumping_ = false;
        }
        OnError(error);
        return;
      }
    }
  }

  void OnSent() {
    bool linger_done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      sending_ = false;
      linger_done = lingering_;
    }
    if (linger_done) {
      CloseHandles();
      return;
    }
    Pump();
  }

  const WsConfig config_;
  const std::shared_ptr<WsEventSink> sink_;
  const std::string where_;  // the URL, for texts
  std::wstring host_;        // set before the handshake request is made
  const std::shared_ptr<winhttp::IoBuffers> io_ = std::make_shared<winhttp::IoBuffers>();
  std::string inbox_;  // the message being received; one receive at a time

  std::mutex event_mutex_;  // held while the sink runs, so events never overlap

  std::mutex mutex_;
  Phase phase_ = Phase::kConnecting;  // guarded by mutex_
  std::shared_ptr<Connection> self_;  // guarded by mutex_; kept alive while WinHTTP works
  std::string refusal_;               // guarded by mutex_; the bundle check's verdict
  std::deque<Outgoing> outbox_;       // guarded by mutex_
  bool close_wanted_ = false;         // guarded by mutex_
  bool sending_ = false;              // guarded by mutex_; a send or close frame is out
  bool pumping_ = false;              // guarded by mutex_; Pump is running
  bool starting_receive_ = false;     // guarded by mutex_; Receive is running
  bool receive_again_ = false;        // guarded by mutex_; a receive is wanted
  bool lingering_ = false;            // guarded by mutex_; ended, our close frame going out
  const Clock::time_point started_ = Clock::now();
  Clock::time_point last_heard_{};      // guarded by mutex_; while open
  Clock::time_point close_deadline_{};  // guarded by mutex_; while closing or lingering
  winhttp::Alarm alarm_;                // guarded by mutex_

  std::mutex handle_mutex_;  // guards the four handles
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  HINTERNET socket_ = nullptr;
};

class WinHttpWsTransport final : public WsTransport {
 public:
  explicit WinHttpWsTransport(std::shared_ptr<Connection> connection)
      : connection_(std::move(connection)) {}
  void Send(std::string message, bool binary) override {
    connection_->Send(std::move(message), binary);
  }
  void Close() override { connection_->Close(); }

 private:
  std::shared_ptr<Connection> connection_;
};

}  // namespace

// WinHTTP calls back on its own threads, so a lent thread would have
// nothing to do.
WsLoop* LendWsLoop() {
  return nullptr;
}

std::unique_ptr<WsTransport> StartWsTransport(const WsConfig& config,
                                              std::shared_ptr<WsEventSink> sink, WsLoop*) {
  auto connection = std::make_shared<Connection>(config, std::move(sink));
  connection->Start();
  return std::make_unique<WinHttpWsTransport>(std::move(connection));
}

}  // namespace morwire::ws
