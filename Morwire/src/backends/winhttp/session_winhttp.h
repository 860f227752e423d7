// What the WinHTTP HTTP and WebSocket backends share: the asynchronous
// session, the status callback that routes WinHTTP's events to the object
// behind a handle, the memory WinHTTP reads into and sends from, opening a
// request, and the mapping of WinHTTP's errors.
#ifndef MORWIRE_SRC_SESSION_WINHTTP_H_
#define MORWIRE_SRC_SESSION_WINHTTP_H_

#include <windows.h>
#include <winhttp.h>

#include <memory>
#include <string>
#include <vector>

#include "net_error.h"

namespace morwire::winhttp {

// Receives WinHTTP's events for the handles it is attached to. Called on
// WinHTTP's threads, possibly from inside the call that started an
// operation, so never with a lock of the listener's held.
class StatusListener {
 public:
  virtual void OnStatus(DWORD status, void* info, DWORD info_length) = 0;

 protected:
  ~StatusListener() = default;
};

constexpr size_t kIoChunk = 64 * 1024;

// The memory WinHTTP reads into and sends from. An operation may still be in
// WinHTTP's hands when its owner is gone (cancelled, closed), so each handle's
// context keeps these until WinHTTP closes the handle for good.
struct IoBuffers {
  std::string send;                                         // in flight with a write or send
  std::vector<char> receive = std::vector<char>(kIoChunk);  // in flight with a read or receive
  // Filled only by synchronous WebSocket receives; asynchronous ones report
  // through the callback, but the pointers must stay valid all the same.
  DWORD received = 0;
  WINHTTP_WEB_SOCKET_BUFFER_TYPE received_type{};
};

// A session in asynchronous mode with the system's proxy settings, whose
// handles report `notifications` to their listeners. Null on failure, with
// `*error` and `*why` (what failed, in words) set.
HINTERNET OpenSession(DWORD notifications, DWORD* error, std::string* why);

// A handle's context: the listener while it lives and `io` until WinHTTP
// closes the handle, which deletes the context. DeleteContext is for one that
// never reached a handle.
DWORD_PTR MakeContext(std::weak_ptr<StatusListener> listener, std::shared_ptr<IoBuffers> io);
void DeleteContext(DWORD_PTR context);
// Attaches a new context to `request`; NO_ERROR or why it failed.
DWORD AttachContext(HINTERNET request, std::weak_ptr<StatusListener> listener,
                    std::shared_ptr<IoBuffers> io);

// A request on `connect` that sends `target` as given (no escaping), over
// TLS when `secure`. When the engine has a CA bundle, `with_bundle` lets the
// TLS handshake pass an unknown authority: the bundle is checked by hand
// (VerifyWithBundle) once the server's certificate is known.
HINTERNET OpenRequest(HINTERNET connect, const wchar_t* verb, const std::wstring& target,
                      bool secure, bool with_bundle);

// The errors of a TLS handshake or of the server's certificate.
bool IsTlsError(DWORD error);

// What a WinHTTP error means, for both halves; the Cronet code and the
// message's words come from the NetError table. `connected`: the connection
// stood when the error came, which tells a stalled response from a connect
// timeout.
NetError NetErrorFor(DWORD error, bool connected);

}  // namespace morwire::winhttp

#endif  // MORWIRE_SRC_SESSION_WINHTTP_H_
