// Text, error and certificate helpers shared by the WinHTTP backends (HTTP and WebSocket).
#ifndef MORWIRE_SRC_UTIL_WINHTTP_H_
#define MORWIRE_SRC_UTIL_WINHTTP_H_

#include <windows.h>
// After windows.h, which declares its types.
#include <wincrypt.h>
#include <winhttp.h>

#include <string>

#include "orvex_common/text_win.h"

namespace morwire::winhttp {

using orvex_common::NarrowToUtf8;
using orvex_common::WidenUtf8;
// "<what>: <system message>" for a Win32 or WinHTTP error code.
std::string LastErrorText(const char* what, DWORD error = GetLastError());

// Checks the server certificate of a TLS connection that WinHTTP was told to
// accept from unknown authorities: the chain must end in a certificate of
// the PEM bundle at `bundle_path` (or in the system store) and name `host`.
// Empty when it holds, else why not.
std::string VerifyWithBundle(HINTERNET request, const std::string& bundle_path,
                             const std::wstring& host);

}  // namespace morwire::winhttp

#endif  // MORWIRE_SRC_UTIL_WINHTTP_H_
