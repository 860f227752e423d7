// UTF-8 and UTF-16 on Windows: texts and paths cross our interfaces as UTF-8
// and reach the system through its wide functions.
#ifndef ORVEX_COMMON_TEXT_WIN_H_
#define ORVEX_COMMON_TEXT_WIN_H_

#include <windows.h>

#include <cstddef>
#include <string>

namespace orvex_common {

// Empty for empty or invalid UTF-8, so a bad path fails instead of naming
// some other file.
inline std::wstring WidenUtf8(const std::string& utf8) {
  if (utf8.empty()) return std::wstring();
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(),
                                    static_cast<int>(utf8.size()), nullptr, 0);
  if (n <= 0) return std::wstring();
  std::wstring wide(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()),
                      wide.data(), n);
  return wide;
}

// Unpaired surrogates become U+FFFD.
inline std::string NarrowToUtf8(const wchar_t* wide, size_t length) {
  if (length == 0) return std::string();
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), nullptr, 0,
                                    nullptr, nullptr);
  if (n <= 0) return std::string();
  std::string utf8(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(length), utf8.data(), n, nullptr,
                      nullptr);
  return utf8;
}

}  // namespace orvex_common

#endif  // ORVEX_COMMON_TEXT_WIN_H_
