/*
 * Starts the tool with CreateProcessW, collects both output streams through pipes and returns them
 * with the exit code. The arguments are first joined into one quoted command line, since Windows
 * passes a single string. Each pipe is drained while the child runs, and the process is waited for
 * only after both have ended.
 */
#include <windows.h>

#include <cwchar>
#include <thread>

#include "orvex_common/text_win.h"
#include "tool_runner.h"

namespace orvex_fetch_test {
namespace {

// One argument as CommandLineToArgvW reads it back.
void AppendQuoted(std::wstring& line, const std::wstring& arg) {
  line += L" \"";
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are special only before a quote: there they are doubled and one more escapes the
    // quote, so a\"b is written a\\\"b. Elsewhere they stay as they are.
    line.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  // Trailing backslashes meet the closing quote, so they are doubled to keep it a delimiter.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

std::string ReadAll(HANDLE pipe) {
  std::string text;
  char block[4096];
  DWORD n = 0;
  while (ReadFile(pipe, block, sizeof block, &n, nullptr) && n > 0) text.append(block, n);
  return text;
}

}  // namespace

bool TerminalSupported() {
  return false;
}

ToolRun RunTool(const std::vector<std::string>& args, bool) {
  wchar_t self[MAX_PATH * 2];
  const DWORD length = GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring program(self, length);
  program = program.substr(0, program.find_last_of(L"\\/") + 1) + L"orvex-fetch.exe";
  std::wstring line = L"\"" + program + L"\"";
  for (const std::string& arg : args) AppendQuoted(line, orvex_common::WidenUtf8(arg));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE out_read, out_write, err_read, err_write;
  if (!CreatePipe(&out_read, &out_write, &inherit, 0)) return {};
  if (!CreatePipe(&err_read, &err_write, &inherit, 0)) return {};
  // The child must not inherit the reading ends; it gets the writing ends alone.
  SetHandleInformation(out_read, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(err_read, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = out_write;
  startup.hStdError = err_write;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0,
                                      nullptr, nullptr, &startup, &process);
  // While this process holds a writing end, ReadAll would never see the pipe end, even after the
  // child exits.
  CloseHandle(out_write);
  CloseHandle(err_write);
  ToolRun run;
  if (started) {
    // Reading one stream after the other could deadlock once the child fills the unread pipe.
    std::thread err_reader([&] { run.err = ReadAll(err_read); });
    run.out = ReadAll(out_read);
    err_reader.join();
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    if (GetExitCodeProcess(process.hProcess, &code)) run.exit_code = static_cast<int>(code);
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
  }
  CloseHandle(out_read);
  CloseHandle(err_read);
  return run;
}

}  // namespace orvex_fetch_test
