// The HTTP backend on Windows: WinHTTP in asynchronous mode. WinHTTP calls
// back on its own worker threads; every callback is turned into a task on
// this backend's one network thread, so the request rules above see the same
// threading as with the other backends. One exchange is one WinHTTP request:
// WinHTTP follows no redirect (the rules decide), keeps connections alive per
// session, and verifies TLS against the system store, plus the engine's CA
// bundle when one is set.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "backends/winhttp/clock_winhttp.h"
#include "backends/winhttp/session_winhttp.h"
#include "backends/winhttp/util_winhttp.h"
#include "engine.h"
#include "exchange_deadline.h"
#include "http_util.h"
#include "log.h"
#include "net_error.h"
#include "response_head_parser.h"
#include "transport.h"

namespace morwire {

namespace {

using winhttp::LastErrorText;
using winhttp::NarrowToUtf8;
using winhttp::WidenUtf8;

class WinHttpTransport;

constexpr size_t kSendChunk = 64 * 1024;
// Reads take only what WinHTTP has (Wine's reports at most 8 KiB at a time),
// so the pieces that arrive this close together make one pass: the caller's
// read gets them together, and a stalled body still reaches it at once.
constexpr auto kPassGather = std::chrono::milliseconds(2);

// Header bytes reach WinHTTP one byte per wide character, so a value goes on
// the wire as it was given.
std::wstring BytesToWide(const std::string& bytes) {
  std::wstring wide(bytes.size(), L'\0');
  for (size_t i = 0; i < bytes.size(); ++i) wide[i] = static_cast<unsigned char>(bytes[i]);
  return wide;
}

std::string WideToBytes(const wchar_t* wide, size_t length) {
  bool latin1 = std::all_of(wide, wide + length, [](wchar_t c) { return c < 0x100; });
  if (!latin1) return NarrowToUtf8(wide, length);
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>(wide[i]);
  return bytes;
}

ExchangeOutcome Failure(NetError kind, DWORD error, std::string_view detail) {
  return NetFailure(kind, static_cast<int32_t>(error), detail);
}

ExchangeOutcome MapFailure(DWORD error, bool connected, const std::string& tls_detail) {
  const NetError kind = winhttp::NetErrorFor(error, connected);
  if (kind == NetError::kTls && !tls_detail.empty()) return Failure(kind, error, tls_detail);
  return Failure(kind, error, LastErrorText("WinHTTP", error));
}

// One exchange. Its methods and its fields belong to the network thread,
// except `request_` (closed by whichever thread gets it first) and the TLS
// check, which runs on WinHTTP's thread before the request is sent.
class WinExchange final : public Exchange,
                          public winhttp::StatusListener,
                          public std::enable_shared_from_this<WinExchange> {
 public:
  WinExchange(WinHttpTransport* transport, ExchangeSpec spec, std::shared_ptr<ExchangeSink> sink)
      : transport_(transport),
        spec_(std::move(spec)),
        sink_(std::move(sink)),
        deadline_(spec_.ConnectTimeoutMs(), spec_.config->stall_timeout_ms) {}
  ~WinExchange() override { CloseHandles(); }

  bool Open(HINTERNET session, ExchangeOutcome* failure);
  void StartConnectClock();

  void ResumeReceive() override;
  void ResumeSend() override;
  void RequestPassEnd() override;
  void Abort() override {
    sink_.reset();
    CloseHandles();
  }

  // WinHTTP's threads. Only posts, but for the TLS check below.
  void OnStatus(DWORD status, void* info, DWORD info_length) override;

  // WinHTTP's events, already moved to the network thread.
  void OnSendComplete();
  void OnWriteComplete(DWORD written);
  void OnHeadersAvailable();
  void OnDataAvailable(DWORD available);
  void OnReadComplete(DWORD bytes);
  void OnError(DWORD error);
  // Network thread: the connect or stall deadline may have passed.
  void OnTimer(uint64_t generation);
  // The request's head went out: connect and TLS are done.
  void OnConnected();
  void OnSecureFailure(DWORD flags);
  // WinHTTP's thread, before the request leaves: a server that the engine's
  // CA bundle does not vouch for gets no byte of it.
  void CheckServerBeforeSending();
  void OnServerRefused();

 private:
  void SendBodyChunk();
  // Asks how many body bytes wait; the read that follows takes no more, so
  // it completes at once instead of when its buffer is full.
  void StartRead();
  void EndBody();
  // A delivered piece ends its pass kPassGather later, with whatever else
  // arrived by then.
  void EndPassSoon();
  void EndPassNow();
  // Activity: the stall deadline starts over. Waiting on the caller (a
  // paused send or receive) stops the clock.
  void Touch();
  void StopClock() { deadline_.Hold(); }
  bool DeliverHeld();
  void Finish(ExchangeOutcome outcome);
  void FailNow(DWORD error);
  void CloseHandles();
  HINTERNET request() const { return request_.load(std::memory_order_acquire); }

  WinHttpTransport* transport_;  // not owned; lives until the process ends
  ExchangeSpec spec_;
  std::shared_ptr<ExchangeSink> sink_;  // null once done or aborted
  HINTERNET connect_ = nullptr;
  std::atomic<HINTERNET> request_{nullptr};
  std::wstring host_;
  bool verify_with_bundle_ = false;
  std::atomic<bool> server_refused_{false};
  std::string refusal_;     // written before server_refused_ is set
  bool connected_ = false;  // the request went out: connect and TLS are done
  ExchangeDeadline deadline_;
  winhttp::Alarm alarm_;  // armed for deadline_.due(); network thread, its task only posts
  void ArmAt(std::chrono::steady_clock::time_point when);
  int64_t content_length_ = -1;  // of the body as it arrives; -1 unknown
  int64_t body_bytes_ = 0;
  bool chunked_ = false;
  bool body_ended_ = false;
  bool send_paused_ = false;
  bool receive_paused_ = false;
  bool pass_end_requested_ = false;
  bool pass_open_ = false;     // pieces were delivered and their pass has not ended
  winhttp::Alarm pass_alarm_;  // ends the open pass; network thread, its task only posts
  std::string tls_detail_;
  std::shared_ptr<winhttp::IoBuffers> io_ = std::make_shared<winhttp::IoBuffers>();
  std::string held_;  // received bytes the sink paused on
  int64_t received_ = 0;
};

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport() {
    thread_ = std::thread([this] { Run(); });
  }

  ExchangeOutcome MakeFailure(RuleFailure kind, std::string message) const override {
    switch (kind) {
      case RuleFailure::kTooManyRedirects:
        return RuleFailureOutcome(NetError::kTooManyRedirects, ERROR_WINHTTP_REDIRECT_FAILED,
                                  std::move(message));
      case RuleFailure::kBadRedirect:
        return RuleFailureOutcome(NetError::kUnsupportedUrl, ERROR_WINHTTP_INVALID_URL,
                                  std::move(message));
      case RuleFailure::kUploadFailed:
        return RuleFailureOutcome(NetError::kCanceled, ERROR_WINHTTP_OPERATION_CANCELLED,
                                  std::move(message));
      case RuleFailure::kEmptyResponse:
        return RuleFailureOutcome(NetError::kInvalidOrNoResponse,
                                  ERROR_WINHTTP_INVALID_SERVER_RESPONSE, std::move(message));
    }
    return RuleFailureOutcome(NetError::kOther, ERROR_WINHTTP_INTERNAL_ERROR, std::move(message));
  }

  // WinHTTP has its own thread pool behind one thread of ours: one lane.
  void Post(int, std::function<void()> task) override { Post(std::move(task)); }
  void Post(std::function<void()> task) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
  }

  bool OnNetworkThread(int) const override {
    return std::this_thread::get_id() == thread_.get_id();
  }

  std::shared_ptr<Exchange> Begin(const ExchangeSpec& spec, std::shared_ptr<ExchangeSink> sink,
                                  ExchangeOutcome* failure) override {
    if (!session_ && !OpenSession(failure)) return nullptr;
    auto exchange = std::make_shared<WinExchange>(this, spec, std::move(sink));
    if (!exchange->Open(session_, failure)) return nullptr;
    if (spec.ConnectTimeoutMs() > 0) {
      exchange->StartConnectClock();
    }
    return exchange;
  }

 private:
  bool OpenSession(ExchangeOutcome* failure) {
    DWORD error = NO_ERROR;
    std::string why;
    session_ = winhttp::OpenSession(
        WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
            WINHTTP_CALLBACK_FLAG_SEND_REQUEST | WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
        &error, &why);
    if (!session_) {
      *failure = Failure(NetError::kSetupFailed, error, why);
      return false;
    }
    // HTTP/2 where the system has it; older systems speak HTTP/1.1.
    DWORD protocols = WINHTTP_PROTOCOL_FLAG_HTTP2;
    WinHttpSetOption(session_, WINHTTP_OPTION_ENABLE_HTTP_PROTOCOL, &protocols, sizeof protocols);
    return true;
  }

  void Run() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        wake_.wait(lock, [this] { return !tasks_.empty(); });
        task = std::move(tasks_.front());
        tasks_.pop_front();
      }
      winhttp::RunTask("network", task);
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;             // tasks_ gained an entry
  std::deque<std::function<void()>> tasks_;  // guarded by mutex_
  HINTERNET session_ = nullptr;              // network thread; opened on the first exchange
  std::thread thread_;
};

void WinExchange::OnStatus(DWORD status, void* info, DWORD info_length) {
  DWORD value = 0;
  if (status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR && info) {
    value = static_cast<DWORD>(static_cast<WINHTTP_ASYNC_RESULT*>(info)->dwError);
  } else if (status == WINHTTP_CALLBACK_STATUS_READ_COMPLETE) {
    value = info_length;
  } else if ((status == WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE ||
              status == WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE) &&
             info) {
    value = *static_cast<DWORD*>(info);
  } else if (status == WINHTTP_CALLBACK_STATUS_SECURE_FAILURE && info) {
    value = *static_cast<DWORD*>(info);
  }
  if (status == WINHTTP_CALLBACK_STATUS_SENDING_REQUEST) {
    CheckServerBeforeSending();
    return;
  }
  auto exchange = shared_from_this();
  transport_->Post([exchange, status, value] {
    switch (status) {
      case WINHTTP_CALLBACK_STATUS_REQUEST_SENT:
        exchange->OnConnected();
        break;
      case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        exchange->OnSendComplete();
        break;
      case WINHTTP_CALLBACK_STATUS_WRITE_COMPLETE:
        exchange->OnWriteComplete(value);
        break;
      case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
        exchange->OnHeadersAvailable();
        break;
      case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
        exchange->OnDataAvailable(value);
        break;
      case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
        exchange->OnReadComplete(value);
        break;
      case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
        exchange->OnSecureFailure(value);
        break;
      case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR:
        exchange->OnError(value);
        break;
      default:
        break;
    }
  });
}

bool WinExchange::Open(HINTERNET session, ExchangeOutcome* failure) {
  auto fail = [&](const char* what) {
    *failure = Failure(NetError::kSetupFailed, GetLastError(), LastErrorText(what));
    CloseHandles();
    return false;
  };
  std::wstring url = WidenUtf8(spec_.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts)) return fail("WinHttpCrackUrl");
  host_.assign(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
  target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (auto hash = target.find(L'#'); hash != std::wstring::npos) target.resize(hash);
  if (target.empty()) target = L"/";
  const bool secure = parts.nScheme == INTERNET_SCHEME_HTTPS;

  connect_ = WinHttpConnect(session, host_.c_str(), parts.nPort, 0);
  if (!connect_) return fail("WinHttpConnect");
  const auto& config = *spec_.config;
  // The bundle's authorities are checked before the request leaves.
  verify_with_bundle_ = secure && !config.ca_bundle_path.empty();
  request_ = winhttp::OpenRequest(connect_, WidenUtf8(spec_.method).c_str(), target, secure,
                                  verify_with_bundle_);
  if (!request()) return fail("WinHttpOpenRequest");
  HINTERNET request = this->request();

  // Redirects go to the rules; cookies are not kept, as on the other backend.
  DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(request, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD features = WINHTTP_DISABLE_COOKIES;
  WinHttpSetOption(request, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features);
  DWORD decompress = WINHTTP_DECOMPRESSION_FLAG_ALL;
  WinHttpSetOption(request, WINHTTP_OPTION_DECOMPRESSION, &decompress, sizeof decompress);
  const int connect_ms = static_cast<int>(std::min<uint32_t>(spec_.ConnectTimeoutMs(), INT32_MAX));
  const int stall_ms = static_cast<int>(std::min<uint32_t>(config.stall_timeout_ms, INT32_MAX));
  WinHttpSetTimeouts(request, connect_ms, connect_ms, stall_ms, stall_ms);

  std::wstring headers;
  bool has_agent = false;
  for (const auto& [name, value] : spec_.headers) {
    has_agent = has_agent || EqualsIgnoreCase(name, "User-Agent");
    headers += BytesToWide(name) + L": " + BytesToWide(value) + L"\r\n";
  }
  if (!has_agent && !config.user_agent.empty()) {
    headers += L"User-Agent: " + BytesToWide(config.user_agent) + L"\r\n";
  }
  chunked_ = spec_.has_body && spec_.body_length < 0;
  if (chunked_) headers += L"Transfer-Encoding: chunked\r\n";
  if (!headers.empty() &&
      !WinHttpAddRequestHeaders(request, headers.c_str(), static_cast<DWORD>(headers.size()),
                                WINHTTP_ADDREQ_FLAG_ADD | WINHTTP_ADDREQ_FLAG_REPLACE)) {
    return fail("WinHttpAddRequestHeaders");
  }

  if (const DWORD error = winhttp::AttachContext(request, weak_from_this(), io_)) {
    SetLastError(error);
    return fail("WinHttpSetOption");
  }
  DWORD total = WINHTTP_IGNORE_REQUEST_TOTAL_LENGTH;
  if (spec_.has_body && spec_.body_length >= 0) {
    total = static_cast<DWORD>(std::min<int64_t>(spec_.body_length, 0xFFFFFFFEll));
  } else if (!spec_.has_body) {
    total = 0;
  }
  if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0,
                          total, 0)) {
    return fail("WinHttpSendRequest");
  }
  return true;
}

void WinExchange::CloseHandles() {
  if (HINTERNET request = request_.exchange(nullptr)) WinHttpCloseHandle(request);
  if (connect_) WinHttpCloseHandle(std::exchange(connect_, nullptr));
}

void WinExchange::CheckServerBeforeSending() {
  if (!verify_with_bundle_) return;
  HINTERNET request = this->request();
  if (!request) return;
  std::string why = winhttp::VerifyWithBundle(request, spec_.config->ca_bundle_path, host_);
  if (why.empty()) return;
  refusal_ = why;
  server_refused_.store(true, std::memory_order_release);
  // Closing stops the send; the failure is reported on the network thread.
  if (HINTERNET own = request_.exchange(nullptr)) WinHttpCloseHandle(own);
  auto self = shared_from_this();
  transport_->Post([self] { self->OnServerRefused(); });
}

void WinExchange::OnServerRefused() {
  if (!sink_) return;
  Finish(Failure(NetError::kTls, ERROR_WINHTTP_SECURE_INVALID_CA, refusal_));
}

void WinExchange::Finish(ExchangeOutcome outcome) {
  std::shared_ptr<ExchangeSink> sink = std::move(sink_);
  CloseHandles();
  if (!sink) return;
  outcome.received_bytes = received_;
  sink->OnDone(std::move(outcome));
}

void WinExchange::FailNow(DWORD error) {
  // The pieces before the failure reach the caller first.
  EndPassNow();
  Finish(MapFailure(error, connected_, tls_detail_));
}

void WinExchange::OnError(DWORD error) {
  if (!sink_ || error == ERROR_WINHTTP_OPERATION_CANCELLED) return;
  if (server_refused_.load(std::memory_order_acquire)) return;  // OnServerRefused reports it
  FailNow(error);
}

void WinExchange::OnSecureFailure(DWORD flags) {
  if (flags & WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA) {
    tls_detail_ = "the certificate's authority is not trusted";
  } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID) {
    tls_detail_ = "the certificate does not name the host";
  } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID) {
    tls_detail_ = "the certificate has expired or is not yet valid";
  } else if (flags & WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED) {
    tls_detail_ = "the certificate was revoked";
  } else {
    tls_detail_ = "the server's certificate was refused";
  }
}

void WinExchange::StartConnectClock() {
  deadline_.Start(std::chrono::steady_clock::now());
  ArmAt(deadline_.due());
}

void WinExchange::ArmAt(std::chrono::steady_clock::time_point when) {
  // The clock thread only hands the deadline to the network thread.
  std::weak_ptr<WinExchange> weak = weak_from_this();
  WinHttpTransport* transport = transport_;
  alarm_.ArmAt(when, [weak, transport](uint64_t generation) {
    transport->Post([weak, generation] {
      if (auto self = weak.lock()) self->OnTimer(generation);
    });
  });
}

void WinExchange::Touch() {
  deadline_.Activity(std::chrono::steady_clock::now());
  if (deadline_.due() != std::chrono::steady_clock::time_point::max()) ArmAt(deadline_.due());
}

void WinExchange::OnTimer(uint64_t generation) {
  if (!alarm_.Fired(generation)) return;
  if (!sink_ || deadline_.due() == std::chrono::steady_clock::time_point::max()) return;
  if (!deadline_.Expired(std::chrono::steady_clock::now())) {
    ArmAt(deadline_.due());
    return;
  }
  Finish(deadline_.Failure(ERROR_WINHTTP_TIMEOUT));
}

void WinExchange::OnConnected() {
  if (!sink_ || connected_) return;
  // From here on only silence counts.
  connected_ = true;
  deadline_.Connected(std::chrono::steady_clock::now());
  ArmAt(deadline_.due());
}

void WinExchange::OnSendComplete() {
  if (!sink_) return;
  OnConnected();
  if (!spec_.has_body) {
    body_ended_ = true;
    if (!WinHttpReceiveResponse(request(), nullptr)) FailNow(GetLastError());
    return;
  }
  SendBodyChunk();
}

void WinExchange::RequestPassEnd() {
  if (pass_end_requested_) return;
  pass_end_requested_ = true;
  auto self = shared_from_this();
  transport_->Post([self] {
    self->pass_end_requested_ = false;
    if (self->sink_) self->sink_->OnPassEnd();
  });
}

void WinExchange::ResumeSend() {
  if (!sink_ || !send_paused_) return;
  send_paused_ = false;
  Touch();
  SendBodyChunk();
}

void WinExchange::SendBodyChunk() {
  if (body_ended_) {
    if (!WinHttpReceiveResponse(request(), nullptr)) FailNow(GetLastError());
    return;
  }
  // Room for the chunk framing around the payload when the length is unknown.
  constexpr size_t kFrame = 12;
  std::string& buffer = io_->send;
  buffer.resize(kSendChunk + kFrame);
  char* payload = buffer.data() + (chunked_ ? kFrame - 2 : 0);
  size_t n = sink_->PullBody(payload, kSendChunk);
  if (!sink_) return;
  if (n == ExchangeSink::kPullPause) {
    send_paused_ = true;
    StopClock();
    return;
  }
  if (n == ExchangeSink::kPullAbort) {
    Finish(RuleFailureOutcome(NetError::kCanceled, ERROR_WINHTTP_OPERATION_CANCELLED,
                              "the upload was stopped"));
    return;
  }
  const char* data = payload;
  size_t size = n;
  if (n == 0) body_ended_ = true;
  if (chunked_) {
    char head[kFrame];
    int h = std::snprintf(head, sizeof head, "%zx\r\n", n);
    char* start = payload - h;
    std::memcpy(start, head, static_cast<size_t>(h));
    std::memcpy(payload + n, "\r\n", 2);
    data = start;
    size = static_cast<size_t>(h) + n + 2;
  } else if (n == 0) {
    SendBodyChunk();
    return;
  }
  if (!WinHttpWriteData(request(), data, static_cast<DWORD>(size), nullptr)) {
    FailNow(GetLastError());
  }
}

void WinExchange::OnWriteComplete(DWORD) {
  if (!sink_) return;
  Touch();
  SendBodyChunk();
}

void WinExchange::OnHeadersAvailable() {
  if (!sink_) return;
  DWORD length = 0;
  WinHttpQueryHeaders(request(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                      nullptr, &length, WINHTTP_NO_HEADER_INDEX);
  std::wstring raw(length / sizeof(wchar_t) + 1, L'\0');
  if (length > 0 &&
      WinHttpQueryHeaders(request(), WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX,
                          raw.data(), &length, WINHTTP_NO_HEADER_INDEX)) {
    raw.resize(length / sizeof(wchar_t));
  } else {
    raw.clear();
  }
  const std::string raw_bytes = WideToBytes(raw.data(), raw.size());
  received_ += static_cast<int64_t>(raw_bytes.size());
  // Windows' WinHTTP refuses a status line it does not speak itself; Wine's
  // passes it on.
  ResponseHeadParser parser;
  if (!parser.FeedBlock(raw_bytes) || !parser.status_line().well_formed) {
    FailNow(ERROR_WINHTTP_INVALID_SERVER_RESPONSE);
    return;
  }
  const bool http10 = parser.status_line().version == "1.0";
  ResponseHead head = parser.TakeHead();
  DWORD used = 0;
  length = sizeof used;
  if (WinHttpQueryOption(request(), WINHTTP_OPTION_HTTP_PROTOCOL_USED, &used, &length) &&
      (used & WINHTTP_PROTOCOL_FLAG_HTTP2)) {
    head.protocol = "h2";
  } else if (http10) {
    head.protocol = "http/1.0";
  } else {
    head.protocol = "http/1.1";
  }
  head.redirect_url = RedirectTarget(head, spec_.url);
  content_length_ = -1;
  bool encoded = false;
  for (const auto& [name, value] : head.headers) {
    if (EqualsIgnoreCase(name, "Content-Encoding") || EqualsIgnoreCase(name, "Transfer-Encoding")) {
      encoded = true;
    } else if (EqualsIgnoreCase(name, "Content-Length")) {
      content_length_ = std::strtoll(value.c_str(), nullptr, 10);
    }
  }
  // Only a plain body's length can be held against what arrived.
  if (encoded || spec_.method == "HEAD" || head.status == 204 || head.status == 304) {
    content_length_ = -1;
  }
  Touch();
  sink_->OnHead(std::move(head));
  if (!sink_) return;
  sink_->OnPassEnd();
  if (!sink_) return;
  StartRead();
}

void WinExchange::StartRead() {
  if (!WinHttpQueryDataAvailable(request(), nullptr)) FailNow(GetLastError());
}

void WinExchange::OnDataAvailable(DWORD available) {
  if (!sink_) return;
  if (available == 0) {
    EndBody();
    return;
  }
  std::vector<char>& buffer = io_->receive;
  const DWORD size = static_cast<DWORD>(std::min<size_t>(available, buffer.size()));
  if (!WinHttpReadData(request(), buffer.data(), size, nullptr)) FailNow(GetLastError());
}

void WinExchange::EndPassSoon() {
  if (pass_open_) return;
  pass_open_ = true;
  std::weak_ptr<WinExchange> weak = weak_from_this();
  WinHttpTransport* transport = transport_;
  pass_alarm_.ArmAt(std::chrono::steady_clock::now() + kPassGather,
                    [weak, transport](uint64_t generation) {
                      transport->Post([weak, generation] {
                        auto self = weak.lock();
                        if (self && self->pass_alarm_.Fired(generation)) self->EndPassNow();
                      });
                    });
}

void WinExchange::EndPassNow() {
  if (!pass_open_) return;
  pass_open_ = false;
  if (sink_) sink_->OnPassEnd();
}

void WinExchange::EndBody() {
  if (pass_open_) {
    // What the pass end sets off runs before the end, as after any pass.
    EndPassNow();
    if (!sink_) return;
    auto self = shared_from_this();
    transport_->Post([self] {
      if (self->sink_) self->EndBody();
    });
    return;
  }
  if (content_length_ >= 0 && body_bytes_ < content_length_) {
    // The connection ended inside the body.
    Finish(Failure(
        NetError::kClosedInBody, ERROR_WINHTTP_CONNECTION_ERROR,
        std::to_string(body_bytes_) + " of " + std::to_string(content_length_) + " body bytes"));
    return;
  }
  ExchangeOutcome ok;
  ok.ok = true;
  Finish(std::move(ok));
}

void WinExchange::OnReadComplete(DWORD bytes) {
  if (!sink_) return;
  if (bytes == 0) {
    EndBody();
    return;
  }
  Touch();
  received_ += bytes;
  body_bytes_ += bytes;
  held_.assign(io_->receive.data(), bytes);
  if (DeliverHeld()) StartRead();
}

// Hands the held bytes to the sink; false when it paused or the exchange ended.
bool WinExchange::DeliverHeld() {
  DataVerdict verdict = sink_->OnData(held_.data(), held_.size());
  if (!sink_) return false;
  switch (verdict) {
    case DataVerdict::kTaken:
      held_.clear();
      EndPassSoon();
      return true;
    case DataVerdict::kPause:
      receive_paused_ = true;
      StopClock();
      pass_open_ = false;
      sink_->OnPassEnd();
      return false;
    case DataVerdict::kAbort:
      Finish(RuleFailureOutcome(NetError::kCanceled, ERROR_WINHTTP_OPERATION_CANCELLED,
                                "the response body was refused"));
      return false;
  }
  return false;
}

void WinExchange::ResumeReceive() {
  if (!sink_ || !receive_paused_) return;
  receive_paused_ = false;
  Touch();
  if (DeliverHeld()) StartRead();
}

}  // namespace

Transport& GetTransport() {
  // Never destroyed: WinHTTP may still call back while the process exits.
  static WinHttpTransport* transport = new WinHttpTransport();
  return *transport;
}

}  // namespace morwire
