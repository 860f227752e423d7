// The WebSocket backend on Windows: WinHTTP's WebSocket functions. Each
// connection has a reader thread (connect, handshake, then every receive)
// and a writer thread (queued texts, then the close frame). Events reach the
// sink one at a time under one lock, in the order they happened, and the
// connection ends with exactly one CONNECT_FAILED or CLOSED. WinHTTP answers
// pings itself and sends its own keep-alive pings.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log.h"
#include "morwire/cronet_c.h"
#include "util_winhttp.h"
#include "ws_transport.h"

namespace morwire::ws {

namespace {

using winhttp::LastErrorText;
using winhttp::Widen;

constexpr int32_t kCloseNormal = 1000;
// 1005 and 1006 are only reported to the sink and are not sent in a close frame: 1005 when the
// peer's close carried no status, 1006 when the connection ended without a close frame from the
// peer.
constexpr int32_t kCloseNoStatus = 1005;
constexpr int32_t kCloseAbnormal = 1006;
constexpr int32_t kCloseTooBig = 1009;

// Any error not listed becomes ERROR_OTHER; the text that FailConnectWith builds still carries the
// WinHTTP error.
int32_t ConnectErrorCode(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED;
    case ERROR_WINHTTP_TIMEOUT:
      return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT;
    case ERROR_WINHTTP_CONNECTION_ERROR:
      return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET;
    default:
      return Cronet_Error_ERROR_CODE_ERROR_OTHER;
  }
}

// Tells FailConnectWith to blame the TLS handshake in its text rather than the step that was under
// way.
bool IsTlsError(DWORD error) {
  switch (error) {
    case ERROR_WINHTTP_SECURE_FAILURE:
    case ERROR_WINHTTP_SECURE_INVALID_CA:
    case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
    case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
    case ERROR_WINHTTP_SECURE_INVALID_CERT:
    case ERROR_WINHTTP_SECURE_CERT_REVOKED:
    case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
      return true;
    default:
      return false;
  }
}

// One connection, shared by its transport object and its two threads. phase_ moves only forward,
// from kConnecting to kOpen, kClosing and kDone, and may skip steps; Finish is the one place that
// sets kDone. The thread whose Finish succeeds reports the end, and closing the handles then frees
// a thread blocked in WinHTTP.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(const WsConfig& config, std::shared_ptr<WsEventSink> sink)
      : config_(config),
        sink_(std::move(sink)),
        where_((config.url.secure ? "wss://" : "ws://") + HostHeader(config.url) +
               config.url.target) {}

  // Runs once the transport and both threads have let go, so no WinHTTP call of theirs can still
  // be using a handle.
  ~Connection() { CloseHandles(); }

  // Needs a shared_ptr to own the object already, because shared_from_this has nothing to share
  // before that; this is why it is not part of the constructor. The CONNECTING event runs on the
  // caller's thread, before the transport is returned.
  void Start() {
    // Reported before any thread runs, so it always comes first.
    Emit(Phase::kConnecting, [this] { sink_->OnState(Cronet_WSClient_STATE_CONNECTING, 0); });
    auto self = shared_from_this();
    // Detached: the threads hold the connection; the transport object may go
    // while the connection lives on (Close ends it).
    std::thread([self] { self->ReadSide(); }).detach();
    std::thread([self] { self->WriteSide(); }).detach();
  }

  // Any thread.
  void Send(std::string message, bool binary) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // The phase is checked under the same lock as the push, so nothing joins the queue once
      // Close has moved the phase on, and the writer can drain it to a definite end before the
      // close frame.
      if (phase_ != Phase::kOpen) return;
      outbox_.push_back({std::move(message), binary});
    }
    wake_.notify_all();
  }

  // Acts once: a second call finds kClosing or kDone and returns. While connecting there is no
  // peer to say goodbye to, so the connection ends here with CLOSED and 1000. Once open, it only
  // asks the writer to send the close frame and leaves the final state to the reader, or to the
  // writer's timeout.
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
          break;
        default:
          return;
      }
    }
    if (abandon) {
      // The phase must be kDone before the handles go: the reader's call then fails, and its Ended
      // check keeps that failure from being reported as a connect error.
      if (Finish(Cronet_WSClient_STATE_CLOSED, kCloseNormal)) CloseHandles();
      return;
    }
    Emit(Phase::kClosing, [this] { sink_->OnState(Cronet_WSClient_STATE_CLOSING, 0); });
    wake_.notify_all();
  }

 private:
  enum class Phase { kConnecting, kOpen, kClosing, kDone };

  // Calls `event` unless the connection ended; `only_in` limits it to one
  // phase (or kDone for any live phase). Never two events at once.
  template <class F>
  void Emit(Phase only_in, F event) {
    // event_mutex_ is taken before mutex_, and mutex_ is released before the sink runs, so a sink
    // may call Send from an event. It must not call Close there, since that would lock
    // event_mutex_ a second time on the same thread.
    std::lock_guard<std::mutex> events(event_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ == Phase::kDone || (only_in != Phase::kDone && phase_ != only_in)) return;
    }
    event();
  }

  // Ends the connection with its one final state; false when it had ended.
  bool Finish(int32_t state, int32_t code, int32_t text_code = 0, std::string text = {}) {
    // Holding event_mutex_ from the phase change to the last call means an event already running
    // finishes first, and a later Emit sees kDone and drops its own. Messages still queued are
    // discarded.
    std::lock_guard<std::mutex> events(event_mutex_);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (phase_ == Phase::kDone) return false;
      phase_ = Phase::kDone;
      outbox_.clear();
    }
    wake_.notify_all();
    // The error text goes out before the final state, so that the state is the last thing the sink
    // hears. An empty text means an expected end, and only the state is sent.
    if (!text.empty()) sink_->OnText(Cronet_WSClient_TEXT_KIND_ERROR, text_code, std::move(text));
    sink_->OnState(state, code);
    return true;
  }

  void FailConnect(int32_t code, std::string text) {
    // If Finish returns false, Close got there first, has reported the end and closes the handles
    // itself.
    if (Finish(Cronet_WSClient_STATE_CONNECT_FAILED, code, code, std::move(text))) CloseHandles();
  }

  void FailConnectWith(DWORD error, const char* what) {
    if (error == ERROR_WINHTTP_TIMEOUT) {
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT,
                  "WebSocket connect to " + where_ + " timed out after " +
                      std::to_string(config_.connect_timeout.count()) + " ms");
    } else if (IsTlsError(error) || !refusal_.empty()) {
      // A refusal by the bundle check shows up as a failed send, because OnStatus closed the
      // request. The error code then says nothing about the certificate, so refusal_ decides the
      // branch and supplies the text.
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER,
                  "TLS handshake with " + where_ + " failed: " +
                      (refusal_.empty() ? LastErrorText("WinHTTP", error) : refusal_));
    } else {
      FailConnect(ConnectErrorCode(error),
                  std::string(what) + " " + where_ + ": " + LastErrorText("WinHTTP", error));
    }
  }

  // Any thread; unblocks whatever WinHTTP call the threads are in.
  void CloseHandles() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    // Children go before their parents, from the socket up to the session. Each handle is nulled
    // as it is closed, so a repeated call from another thread or the destructor finds nothing left
    // to close.
    for (HINTERNET* h : {&socket_, &request_, &connect_, &session_}) {
      if (*h) WinHttpCloseHandle(std::exchange(*h, nullptr));
    }
  }

  bool Ended() {
    std::lock_guard<std::mutex> lock(mutex_);
    return phase_ == Phase::kDone;
  }

  // Runs on this connection's reader thread while the handshake request is
  // about to leave: a server that the CA bundle does not vouch for gets none
  // of the custom headers.
  static void CALLBACK OnStatus(HINTERNET request, DWORD_PTR context, DWORD status, LPVOID,
                                DWORD) {
    if (status != WINHTTP_CALLBACK_STATUS_SENDING_REQUEST || !context) return;
    auto* self = reinterpret_cast<Connection*>(context);
    // An empty string means the certificate passed. Otherwise closing the request here makes
    // WinHttpSendRequest fail, and Connect reports the refusal.
    self->refusal_ = winhttp::VerifyWithBundle(request, self->config_.ca_bundle_path, self->host_);
    if (!self->refusal_.empty()) {
      std::lock_guard<std::mutex> lock(self->handle_mutex_);
      if (self->request_) WinHttpCloseHandle(std::exchange(self->request_, nullptr));
    }
  }

  // ---- the reader thread -------------------------------------------------

  void ReadSide() {
    if (!Connect()) return;
    ReceiveLoop();
  }

  // Handles are made under handle_mutex_ so that Close can end a connect in
  // progress; each step first checks that nobody did.
  bool Connect() {
    HINTERNET request = nullptr;
    {
      // The Ended check and the making of the handles share one lock. Had Close run before it, no
      // handle is made; if it runs after, CloseHandles finds them all.
      std::lock_guard<std::mutex> lock(handle_mutex_);
      if (Ended()) return false;
      session_ = WinHttpOpen(L"morwire", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY,
                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
      // Where automatic proxy detection is not supported the first open fails, and the default
      // proxy settings are used instead.
      if (!session_) {
        session_ = WinHttpOpen(L"morwire", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                               WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
      }
      // WinHTTP takes an int, so a longer timeout is cut to the largest one. Name resolution,
      // connecting, sending and receiving each get the full value, not a share of it.
      const int timeout = static_cast<int>(
          std::min<long long>(config_.connect_timeout.count(), 0x7FFFFFFF));
      host_ = Widen(config_.url.host);
      INTERNET_PORT port = static_cast<INTERNET_PORT>(std::stoi(config_.url.port));
      if (session_) WinHttpSetTimeouts(session_, timeout, timeout, timeout, timeout);
      // Each step needs the handle before it, so any failure leaves request_ null and one check
      // below covers them all.
      if (session_) connect_ = WinHttpConnect(session_, host_.c_str(), port, 0);
      if (connect_) {
        // The escape flags keep WinHTTP from rewriting the target, which goes out as the URL
        // spelled it.
        request_ = WinHttpOpenRequest(connect_, L"GET", Widen(config_.url.target).c_str(),
                                      nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                      (config_.url.secure ? WINHTTP_FLAG_SECURE : 0) |
                                          WINHTTP_FLAG_ESCAPE_DISABLE |
                                          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
      }
      request = request_;
    }
    if (!request) {
      if (!Ended()) FailConnectWith(GetLastError(), "cannot connect to");
      return false;
    }
    WinHttpSetOption(request, WINHTTP_OPTION_UPGRADE_TO_WEB_SOCKET, nullptr, 0);
    // With redirects off, a 302 comes back as it is and fails the 101 check below instead of
    // leading to another host.
    DWORD features = WINHTTP_DISABLE_COOKIES | WINHTTP_DISABLE_REDIRECTS;
    WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
    if (config_.url.secure && !config_.ca_bundle_path.empty()) {
      // This flag and OnStatus belong together. The flag lets the TLS handshake get past a CA the
      // system does not know, so that the callback can judge the certificate against the bundle;
      // without the callback such a server would be accepted unchecked.
      DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
      WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
      DWORD_PTR context = reinterpret_cast<DWORD_PTR>(this);
      WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context);
      WinHttpSetStatusCallback(request, &Connection::OnStatus, WINHTTP_CALLBACK_FLAG_SEND_REQUEST,
                               0);
    }
    // Custom headers go out in the caller's order; one that names a header
    // of the handshake's own replaces it.
    std::wstring headers;
    for (const auto& [name, value] : config_.headers) {
      headers += Widen(name) + L": " + Widen(value) + L"\r\n";
    }
    if (!headers.empty()) {
      WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                               WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE);
    }
    // Runs without handle_mutex_: OnStatus takes it on this same thread during the send, and Close
    // needs it to break off a request that is waiting.
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                            0, 0) ||
        !WinHttpReceiveResponse(request, nullptr)) {
      DWORD error = GetLastError();
      if (!Ended()) FailConnectWith(error, "cannot connect to");
      return false;
    }
    DWORD status = 0, length = sizeof status;
    WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX);
    // status starts at 0, so a status that could not be read is refused too.
    if (status != 101) {
      wchar_t reason[128] = {};
      length = sizeof reason;
      WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_TEXT, WINHTTP_HEADER_NAME_BY_INDEX, reason,
                          &length, WINHTTP_NO_HEADER_INDEX);
      FailConnect(Cronet_Error_ERROR_CODE_ERROR_OTHER,
                  "WebSocket handshake with " + where_ + " was refused: HTTP " +
                      std::to_string(status) + " " +
                      winhttp::Narrow(reason, length / sizeof(wchar_t)));
      return false;
    }
    HINTERNET socket = WinHttpWebSocketCompleteUpgrade(request, 0);
    {
      std::lock_guard<std::mutex> lock(handle_mutex_);
      // Close may have ended the connection during the upgrade, when socket_ was not yet set for
      // CloseHandles to find. The new handle is then closed here, or it would leak.
      if (!socket || Ended()) {
        if (socket) WinHttpCloseHandle(socket);
      } else {
        socket_ = socket;
        if (request_) WinHttpCloseHandle(std::exchange(request_, nullptr));
        // Keep-alive pings at the configured interval (WinHTTP's floor is 15 s).
        DWORD interval = static_cast<DWORD>(
            std::max<long long>(config_.ping_interval.count(), 15000));
        WinHttpSetOption(socket_, WINHTTP_OPTION_WEB_SOCKET_KEEPALIVE_INTERVAL, &interval,
                         sizeof interval);
      }
    }
    if (!socket) {
      FailConnectWith(GetLastError(), "WebSocket handshake failed with");
      return false;
    }
    {
      std::lock_guard<std::mutex> events(event_mutex_);
      std::lock_guard<std::mutex> lock(mutex_);
      // If Close ended the connection meanwhile, CLOSED has been reported; OPEN must not follow
      // it, and the reader stops here.
      if (phase_ != Phase::kConnecting) return false;
      phase_ = Phase::kOpen;
    }
    Emit(Phase::kDone, [this] { sink_->OnState(Cronet_WSClient_STATE_OPEN, 0); });
    wake_.notify_all();
    return true;
  }

  // Copies the handle out so that the lock is not held during a blocking call. CloseHandles could
  // not get in to end that call otherwise.
  HINTERNET Socket() {
    std::lock_guard<std::mutex> lock(handle_mutex_);
    return socket_;
  }

  // Gathers fragments until WinHTTP marks one as the end of a message, then hands the whole
  // message over. Leaves on an error, a close frame or a message over the limit, and closes the
  // handles on the way out, which also frees a writer blocked in a send.
  void ReceiveLoop() {
    std::string message;
    std::vector<char> buffer(64 * 1024);
    for (;;) {
      HINTERNET socket = Socket();
      if (!socket) break;
      DWORD read = 0;
      WINHTTP_WEB_SOCKET_BUFFER_TYPE type{};
      DWORD error = WinHttpWebSocketReceive(socket, buffer.data(),
                                            static_cast<DWORD>(buffer.size()), &read, &type);
      if (error != NO_ERROR) {
        // After our own Close a lost connection is no surprise, so it ends with 1006 and no error
        // text. If another thread ended it first, Finish does nothing and an error caused by
        // closing the handles goes unreported.
        bool closing;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          closing = phase_ == Phase::kClosing;
        }
        if (closing) {
          Finish(Cronet_WSClient_STATE_CLOSED, kCloseAbnormal);
        } else {
          Finish(Cronet_WSClient_STATE_CLOSED, kCloseAbnormal, kCloseAbnormal,
                 "WebSocket " + where_ + " lost: " + LastErrorText("WinHTTP", error));
        }
        break;
      }
      if (type == WINHTTP_WEB_SOCKET_CLOSE_BUFFER_TYPE) {
        OnPeerClose(socket);
        break;
      }
      message.append(buffer.data(), read);
      // Checked for every fragment, not just at the end, so an endless message is stopped when it
      // has passed the limit by at most one buffer of 64 KiB. A message of exactly the limit is
      // delivered.
      if (message.size() > config_.max_message_size) {
        WinHttpWebSocketShutdown(socket, kCloseTooBig, nullptr, 0);
        Finish(Cronet_WSClient_STATE_CLOSED, kCloseTooBig, kCloseTooBig,
               "WebSocket " + where_ + " sent a message larger than the limit of " +
                   std::to_string(config_.max_message_size) + " bytes");
        break;
      }
      // The fragment types fall through, and the next receive appends to the same message.
      if (type == WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE ||
          type == WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE) {
        Emit(Phase::kDone, [&] { sink_->OnMessage(std::move(message)); });
        // A moved-from string has no promised content, so the next message starts from a fresh
        // one.
        message = std::string();
      }
    }
    CloseHandles();
  }

  void OnPeerClose(HINTERNET socket) {
    USHORT status = 0;
    char reason[WINHTTP_WEB_SOCKET_MAX_CLOSE_REASON_LENGTH] = {};
    DWORD reason_length = 0;
    // Stays 1005 if the query fails or gives status 0.
    int32_t code = kCloseNoStatus;
    if (WinHttpWebSocketQueryCloseStatus(socket, &status, reason, sizeof reason, &reason_length) ==
            NO_ERROR &&
        status != 0) {
      code = status;
    }
    bool closing;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing = phase_ == Phase::kClosing;
    }
    if (!closing) {
      // Answer the peer's close frame before letting go.
      WinHttpWebSocketShutdown(socket, kCloseNormal, nullptr, 0);
    }
    // A close we asked for, or one with 1000, ends without an error text. With 1001 and the reason
    // bye, the sink first gets a text ending in "code 1001: bye", then CLOSED with 1001.
    if (closing || code == kCloseNormal) {
      Finish(Cronet_WSClient_STATE_CLOSED, code);
      return;
    }
    std::string text = "WebSocket " + where_ + " closed by the peer with code " +
                       std::to_string(code);
    if (reason_length > 0) text += ": " + std::string(reason, reason_length);
    Finish(Cronet_WSClient_STATE_CLOSED, code, code, std::move(text));
  }

  // ---- the writer thread -------------------------------------------------

  void WriteSide() {
    for (;;) {
      Outgoing message;
      bool close = false;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [&] {
          return phase_ == Phase::kDone || !outbox_.empty() || close_wanted_;
        });
        if (phase_ == Phase::kDone) return;
        // The queue comes before close_wanted_: with two messages queued and then Close, both go
        // out ahead of the close frame.
        if (!outbox_.empty()) {
          message = std::move(outbox_.front());
          outbox_.pop_front();
        } else {
          close = true;
          close_wanted_ = false;
        }
      }
      // Messages and close_wanted_ appear only after kOpen, when socket_ is set, so null here
      // means the handles were closed after Finish. The next wait then returns at once and the
      // thread ends.
      HINTERNET socket = Socket();
      if (!socket) continue;  // still connecting: the phase check above waits
      if (close) {
        WinHttpWebSocketShutdown(socket, kCloseNormal, nullptr, 0);
        // The peer's close frame ends the reader; one that never comes ends
        // the connection after the connect timeout.
        std::unique_lock<std::mutex> lock(mutex_);
        if (!wake_.wait_for(lock, config_.connect_timeout,
                            [&] { return phase_ == Phase::kDone; })) {
          // Finish takes event_mutex_ and then mutex_, so keeping this lock would deadlock. If the
          // reader finishes in between, this Finish has no effect.
          lock.unlock();
          Finish(Cronet_WSClient_STATE_CLOSED, kCloseAbnormal);
          CloseHandles();
        }
        return;
      }
      DWORD error = WinHttpWebSocketSend(
          socket,
          message.binary ? WINHTTP_WEB_SOCKET_BINARY_MESSAGE_BUFFER_TYPE
                         : WINHTTP_WEB_SOCKET_UTF8_MESSAGE_BUFFER_TYPE,
          message.data.data(), static_cast<DWORD>(message.data.size()));
      // A failed send also fails the receive, which reports it.
      if (error != NO_ERROR) LogLine("WebSocket send failed: %lu", static_cast<unsigned long>(error));
    }
  }

  // Const along with sink_ and where_, so both threads read them without a lock.
  const WsConfig config_;
  const std::shared_ptr<WsEventSink> sink_;
  const std::string where_;  // the URL, for texts
  std::wstring host_;        // set before the handshake request is made
  std::string refusal_;      // the bundle check's verdict; reader thread

  // Taken before mutex_ where both are needed; the reverse order could deadlock with Emit or
  // Finish.
  std::mutex event_mutex_;  // held while the sink runs, so events never overlap

  std::mutex mutex_;
  std::condition_variable wake_;     // phase_, outbox_ or close_wanted_ changed
  Phase phase_ = Phase::kConnecting;  // guarded by mutex_
  struct Outgoing {
    std::string data;
    bool binary = false;
  };
  std::deque<Outgoing> outbox_;       // guarded by mutex_
  bool close_wanted_ = false;         // guarded by mutex_

  // Connect calls Ended while holding this, which takes mutex_, so handle_mutex_ must not be taken
  // by a thread that already holds mutex_.
  std::mutex handle_mutex_;  // guards the four handles
  HINTERNET session_ = nullptr;
  HINTERNET connect_ = nullptr;
  HINTERNET request_ = nullptr;
  HINTERNET socket_ = nullptr;
};

// A thin handle for the caller. Dropping it gives up one reference, while the two threads keep the
// connection going until it ends.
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

std::unique_ptr<WsTransport> StartWsTransport(const WsConfig& config,
                                              std::shared_ptr<WsEventSink> sink) {
  // make_shared comes first because Start hands each thread a reference of its own. A failed
  // connect does not show in the return value; it reaches the sink as CONNECT_FAILED.
  auto connection = std::make_shared<Connection>(config, std::move(sink));
  connection->Start();
  return std::make_unique<WinHttpWsTransport>(std::move(connection));
}

}  // namespace morwire::ws
