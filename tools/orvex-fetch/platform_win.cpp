// windows.h comes first: the other system headers build on it.
// clang-format off
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
// clang-format on

#include <cwchar>

#include "orvex_common/text_win.h"
#include "platform.h"

namespace orvex_fetch {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) {
    args.push_back(orvex_common::NarrowToUtf8(wide[i], std::wcslen(wide[i])));
  }
  LocalFree(wide);
  return args;
}

std::FILE* OpenForReading(const std::string& utf8Path) {
  const std::wstring wide = orvex_common::WidenUtf8(utf8Path);
  return wide.empty() ? nullptr : _wfopen(wide.c_str(), L"rb");
}

bool StderrIsTerminal() {
  return _isatty(_fileno(stderr)) != 0;
}

// The C runtime's text mode would turn each LF of a body into CR LF.
void SetBinaryStandardOutput() {
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace orvex_fetch
