// The uploader's transport on Windows: one blocking WinHTTP exchange at a
// time on the upload worker. A watcher ends the exchange when it is
// cancelled or runs past its time; WinHTTP verifies TLS against the system
// store and follows no redirect.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "platform.h"
#include "text_win.h"
#include "transport.h"

namespace kelvo {

namespace {

constexpr size_t kMaxBody = 1u << 20;

// WinHTTP's own codes have their text in winhttp.dll and not in the system table, so both are
// searched. The number is added in either case, so a code without text still reads "WinHTTP error
// (n)".
std::string WinHttpErrorText(DWORD error) {
  char buffer[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           GetModuleHandleA("winhttp.dll"), error, 0, buffer, sizeof buffer,
                           nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) {
    buffer[--n] = '\0';
  }
  std::string text = n > 0 ? std::string(buffer, n) : "WinHTTP error";
  return text + " (" + std::to_string(error) + ")";
}

// Closes the request when `cancel` turns true or the deadline passes, which
// makes the blocked WinHTTP call return with an error.
class Watchdog {
 public:
  // The thread starts in the body, once the other members are built, since it uses them at once.
  // `cancel` is held by reference and must live until Stop() returns. Stop() has to run before
  // destruction: destroying a joinable std::thread ends the process.
  Watchdog(HINTERNET request, int64_t timeout_ms, const std::atomic<bool>& cancel)
      : request_(request), cancel_(cancel) {
    thread_ = std::thread([this, timeout_ms] {
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
      // Given up only inside wait_for, so the close below and Stop() setting done_ cannot overlap:
      // whichever gets the mutex first settles who closes the request.
      std::unique_lock<std::mutex> lock(mutex_);
      // The cancel flag has no signal of its own: look at it every 50 ms.
      while (!done_ && !cancel_.load(std::memory_order_relaxed) &&
             std::chrono::steady_clock::now() < deadline) {
        wake_.wait_for(lock, std::chrono::milliseconds(50));
      }
      if (!done_) {
        fired_ = true;
        WinHttpCloseHandle(request_);
      }
    });
  }
  // Returns whether the watchdog closed the request (the caller must not).
  bool Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    wake_.notify_all();
    thread_.join();
    // Read without the mutex: the join orders the thread's write before it.
    return fired_;
  }

 private:
  HINTERNET request_;
  const std::atomic<bool>& cancel_;
  std::mutex mutex_;
  std::condition_variable wake_;  // done_ turned true
  bool done_ = false;             // guarded by mutex_
  bool fired_ = false;            // written before the thread ends
  std::thread thread_;
};

class WinHttpTransport final : public Transport {
 public:
  WinHttpTransport() {
    session_ = WinHttpOpen(L"kelvo/1", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                           WINHTTP_NO_PROXY_BYPASS, 0);
    // Automatic proxy needs Windows 8.1 or later. Where that access type is refused, the second
    // try takes the default proxy settings.
    if (!session_) {
      session_ = WinHttpOpen(L"kelvo/1", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                             WINHTTP_NO_PROXY_BYPASS, 0);
    }
  }
  ~WinHttpTransport() override {
    if (session_) WinHttpCloseHandle(session_);
  }

  HttpResponse Send(const HttpRequest& request, int64_t timeout_ms,
                    const std::atomic<bool>& cancel) override {
    HttpResponse response;
    if (!session_) {
      response.error = LastErrorText("WinHTTP could not be initialised", GetLastError());
      return response;
    }
    std::wstring url = WidenUtf8(request.url);
    URL_COMPONENTS parts{};
    parts.dwStructSize = sizeof parts;
    // A length of -1 with a null pointer asks for pointers into `url` instead of copies. The
    // pieces are not null-terminated, so they are copied below by length, and `url` has to live
    // until then.
    parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
        static_cast<DWORD>(-1);
    if (url.empty() || !WinHttpCrackUrl(url.c_str(), 0, 0, &parts) ||
        (parts.nScheme != INTERNET_SCHEME_HTTP && parts.nScheme != INTERNET_SCHEME_HTTPS)) {
      response.error = "not an http or https URL: " + request.url;
      return response;
    }
    std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
    std::wstring target(parts.lpszUrlPath, parts.dwUrlPathLength);
    // The extra info is the query, from the "?" on; a command poll carries its parameters there.
    target.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
    if (target.empty()) target = L"/";

    HINTERNET connect = WinHttpConnect(session_, host.c_str(), parts.nPort, 0);
    if (!connect) {
      response.error = WinHttpErrorText(GetLastError());
      return response;
    }
    const bool post = request.method == "POST";
    HINTERNET handle = WinHttpOpenRequest(
        connect, post ? L"POST" : L"GET", target.c_str(), nullptr, WINHTTP_NO_REFERER,
        WINHTTP_DEFAULT_ACCEPT_TYPES, parts.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0);
    if (!handle) {
      response.error = WinHttpErrorText(GetLastError());
      WinHttpCloseHandle(connect);
      return response;
    }
    // At least 1, because WinHTTP takes a timeout of 0 as no timeout.
    const int total = static_cast<int>(std::clamp<int64_t>(timeout_ms, 1, INT32_MAX));
    const int connect_ms = std::min(total, 10000);
    // These limits hold for single steps (lookup, connect, send, receive), so an answer that
    // trickles in could run far past timeout_ms in sum. The watchdog is what bounds the total.
    WinHttpSetTimeouts(handle, connect_ms, connect_ms, total, total);
    DWORD policy = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    WinHttpSetOption(handle, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);

    // Started after the options are set: from here until Stop() returns, the handle may be closed
    // by the watchdog at any moment.
    Watchdog watchdog(handle, timeout_ms, cancel);
    DWORD error = Exchange(handle, request, post, &response);
    const bool closed_by_watchdog = watchdog.Stop();
    if (!closed_by_watchdog) WinHttpCloseHandle(handle);
    WinHttpCloseHandle(connect);
    if (error != NO_ERROR) {
      // The exchange can fail halfway through the body, after the status was stored. Both are
      // reset so that the caller does not take part of an answer for a whole one.
      response.status = 0;
      response.body.clear();
      // A closed handle gives an error code that does not tell why it was closed. Cancel is asked
      // first, because it makes the watchdog fire just as the deadline does.
      response.error = cancel.load() ? "cancelled"
                       : closed_by_watchdog
                           ? "timed out after " + std::to_string(timeout_ms) + " ms"
                           : WinHttpErrorText(error);
    }
    return response;
  }

 private:
  // The blocking part; returns the first error, or NO_ERROR.
  static DWORD Exchange(HINTERNET handle, const HttpRequest& request, bool post,
                        HttpResponse* response) {
    const wchar_t* headers = post ? L"Content-Type: application/json\r\n" : nullptr;
    const DWORD size = post ? static_cast<DWORD>(request.body.size()) : 0;
    // A header length of -1 lets WinHTTP measure the null-terminated text. The body is passed by
    // pointer, so `request` must stay unchanged until the response has been received.
    if (!WinHttpSendRequest(handle, headers ? headers : WINHTTP_NO_ADDITIONAL_HEADERS,
                            headers ? static_cast<DWORD>(-1L) : 0,
                            post ? const_cast<char*>(request.body.data()) : WINHTTP_NO_REQUEST_DATA,
                            size, size, 0) ||
        !WinHttpReceiveResponse(handle, nullptr)) {
      return GetLastError();
    }
    DWORD status = 0, length = sizeof status;
    WinHttpQueryHeaders(handle, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                        WINHTTP_HEADER_NAME_BY_INDEX, &status, &length, WINHTTP_NO_HEADER_INDEX);
    response->status = static_cast<int>(status);
    wchar_t retry[64] = {};
    // Counted in bytes, both in and out. A value too long for the buffer makes the query fail,
    // which leaves retry_after_ms at -1 just as a missing header does.
    length = sizeof retry;
    if (WinHttpQueryHeaders(handle, WINHTTP_QUERY_CUSTOM, L"Retry-After", retry, &length,
                            WINHTTP_NO_HEADER_INDEX)) {
      std::string value;
      for (size_t i = 0; i < length / sizeof(wchar_t); ++i) value += static_cast<char>(retry[i]);
      response->retry_after_ms = ParseRetryAfterMs(value, WallClockMs());
    }
    char buffer[16 * 1024];
    for (;;) {
      DWORD read = 0;
      if (!WinHttpReadData(handle, buffer, sizeof buffer, &read)) return GetLastError();
      if (read == 0) break;
      // Answers are small; the rest of an oversized one is dropped.
      const size_t room = kMaxBody - std::min(kMaxBody, response->body.size());
      // Once the cap is reached room is 0 and the loop only drains the answer, until its end or
      // the deadline.
      response->body.append(buffer, std::min<size_t>(read, room));
    }
    return NO_ERROR;
  }

  HINTERNET session_ = nullptr;  // used by the upload worker only
};

}  // namespace

std::unique_ptr<Transport> CreateTransport() { return std::make_unique<WinHttpTransport>(); }

}  // namespace kelvo
