/*
 * Opens the asynchronous WinHTTP session and its requests, and passes WinHTTP's events on to
 * listener objects. OpenSession installs OnSessionStatus, which the handles made under the session
 * inherit. A handle's context value points to a HandleContext, and the callback finds the listener
 * through it. That context is freed by the handle's closing event, so the notifications asked for
 * must include the handle events. NetErrorFor turns the resulting error codes into the program's
 * own.
 */
#include "backends/winhttp/session_winhttp.h"

#include <exception>
#include <utility>

#include "backends/winhttp/util_winhttp.h"
#include "log.h"

namespace morwire::winhttp {

namespace {

// The listener is held weakly, so an open handle does not keep it alive. The buffers are held
// strongly, so memory that WinHTTP may still write to outlives the listener.
struct HandleContext {
  std::weak_ptr<StatusListener> listener;
  std::shared_ptr<IoBuffers> io;
};

// WinHTTP's threads. No exception may go back into WinHTTP.
void CALLBACK OnSessionStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info,
                              DWORD info_length) {
  auto* held = reinterpret_cast<HandleContext*>(context);
  if (!held) return;
  // This is the last event a handle reports, so nothing can use the context afterwards. It is
  // handled before the listener is looked up, because the context must be freed even when the
  // listener is gone.
  if (status == WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING) {
    delete held;
    return;
  }
  // The strong reference keeps the listener alive until OnStatus returns, even if its last other
  // owner lets go meanwhile.
  std::shared_ptr<StatusListener> listener = held->listener.lock();
  if (!listener) return;
  try {
    listener->OnStatus(status, info, info_length);
  } catch (const std::exception& e) {
    LogLine("WinHTTP event failed: %s", e.what());
  } catch (...) {
    LogLine("WinHTTP event failed");
  }
}

}  // namespace

HINTERNET OpenSession(DWORD notifications, DWORD* error, std::string* why) {
  // The system's proxy settings, as a browser on the machine would use;
  // systems without automatic proxy discovery take the configured one.
  HINTERNET session =
      WinHttpOpen(L"morwire", WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME,
                  WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  if (!session) {
    session = WinHttpOpen(L"morwire", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                          WINHTTP_NO_PROXY_BYPASS, WINHTTP_FLAG_ASYNC);
  }
  if (!session) {
    *error = GetLastError();
    *why = LastErrorText("WinHttpOpen", *error);
    return nullptr;
  }
  // Success returns the previous callback, which is null on a new session, so only the invalid
  // value means failure.
  if (WinHttpSetStatusCallback(session, &OnSessionStatus, notifications, 0) ==
      WINHTTP_INVALID_STATUS_CALLBACK) {
    *error = GetLastError();
    *why = LastErrorText("WinHttpSetStatusCallback", *error);
    WinHttpCloseHandle(session);
    return nullptr;
  }
  return session;
}

DWORD_PTR MakeContext(std::weak_ptr<StatusListener> listener, std::shared_ptr<IoBuffers> io) {
  return reinterpret_cast<DWORD_PTR>(new HandleContext{std::move(listener), std::move(io)});
}

void DeleteContext(DWORD_PTR context) {
  delete reinterpret_cast<HandleContext*>(context);
}

DWORD AttachContext(HINTERNET request, std::weak_ptr<StatusListener> listener,
                    std::shared_ptr<IoBuffers> io) {
  DWORD_PTR context = MakeContext(std::move(listener), std::move(io));
  if (!WinHttpSetOption(request, WINHTTP_OPTION_CONTEXT_VALUE, &context, sizeof context)) {
    // Read before DeleteContext, since freeing memory may change the thread's last error. On
    // failure the context is freed here; on success the handle's closing event frees it.
    const DWORD error = GetLastError();
    DeleteContext(context);
    return error;
  }
  return NO_ERROR;
}

HINTERNET OpenRequest(HINTERNET connect, const wchar_t* verb, const std::wstring& target,
                      bool secure, bool with_bundle) {
  HINTERNET request = WinHttpOpenRequest(
      connect, verb, target.c_str(), nullptr, WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
      (secure ? WINHTTP_FLAG_SECURE : 0) | WINHTTP_FLAG_ESCAPE_DISABLE |
          WINHTTP_FLAG_ESCAPE_DISABLE_QUERY);
  // Only the unknown authority is let through. A wrong host name or an expired certificate still
  // fails the handshake.
  if (request && secure && with_bundle) {
    // WinHTTP alone knows only the system store.
    DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA;
    WinHttpSetOption(request, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof flags);
  }
  return request;
}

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

// Socket errors that Wine's WinHTTP passes on as they are, where Windows'
// reports its own timeout and connection errors.
constexpr DWORD kSocketConnectionAborted = 10053;  // WSAECONNABORTED
constexpr DWORD kSocketConnectionReset = 10054;    // WSAECONNRESET
constexpr DWORD kSocketTimedOut = 10060;           // WSAETIMEDOUT

// TLS errors are sorted out first, and codes without a case become kOther. Timeouts depend on
// `connected`: 10060 gives kConnectTimedOut when it is false and kStalled when it is true.
NetError NetErrorFor(DWORD error, bool connected) {
  if (IsTlsError(error)) return NetError::kTls;
  switch (error) {
    case ERROR_WINHTTP_NAME_NOT_RESOLVED:
      return NetError::kHostNotResolved;
    case ERROR_WINHTTP_CANNOT_CONNECT:
      return NetError::kConnectionRefused;
    case ERROR_WINHTTP_TIMEOUT:
    case kSocketTimedOut:
      return connected ? NetError::kStalled : NetError::kConnectTimedOut;
    case ERROR_WINHTTP_CONNECTION_ERROR:
    case kSocketConnectionAborted:
    case kSocketConnectionReset:
      return NetError::kConnectionReset;
    case ERROR_WINHTTP_INVALID_SERVER_RESPONSE:
      return NetError::kInvalidOrNoResponse;
    case ERROR_WINHTTP_HEADER_COUNT_EXCEEDED:
    case ERROR_WINHTTP_HEADER_SIZE_OVERFLOW:
    case ERROR_WINHTTP_CHUNKED_ENCODING_HEADER_SIZE_OVERFLOW:
      return NetError::kHeaderTooLarge;
    default:
      return NetError::kOther;
  }
}

}  // namespace morwire::winhttp
