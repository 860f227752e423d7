// kelvo_crash_handler.exe: watches one game process from outside. When the
// game crashes it signals through the shared channel and waits; the handler
// writes a minidump of the game and a report into the crash database, then
// lets the game end. When the game exits normally, the handler exits too.
#include <windows.h>
#include <dbghelp.h>
#include <psapi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "../src/text_win.h"
#include "crash_channel.h"

namespace {

struct Handles {
  HANDLE channel = nullptr;
  HANDLE crash = nullptr;
  HANDLE done = nullptr;
  HANDLE ready = nullptr;
  HANDLE process = nullptr;
};

bool ParseHandles(int argc, wchar_t** argv, Handles* out) {
  for (int i = 1; i + 1 < argc; i += 2) {
    HANDLE value = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(_wcstoui64(argv[i + 1], nullptr, 10)));
    if (!std::wcscmp(argv[i], L"--channel")) out->channel = value;
    else if (!std::wcscmp(argv[i], L"--crash")) out->crash = value;
    else if (!std::wcscmp(argv[i], L"--done")) out->done = value;
    else if (!std::wcscmp(argv[i], L"--ready")) out->ready = value;
    else if (!std::wcscmp(argv[i], L"--process")) out->process = value;
  }
  return out->channel && out->crash && out->done && out->ready && out->process;
}

std::string Hex(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

struct ExceptionCodeName {
  uint32_t code;
  const char* name;
};

// Names for the status codes a game meets; any other code is reported as
// "EXCEPTION" beside its number.
constexpr ExceptionCodeName kExceptionNames[] = {
    {EXCEPTION_ACCESS_VIOLATION, "EXCEPTION_ACCESS_VIOLATION"},
    {EXCEPTION_ARRAY_BOUNDS_EXCEEDED, "EXCEPTION_ARRAY_BOUNDS_EXCEEDED"},
    {EXCEPTION_BREAKPOINT, "EXCEPTION_BREAKPOINT"},
    {EXCEPTION_DATATYPE_MISALIGNMENT, "EXCEPTION_DATATYPE_MISALIGNMENT"},
    {EXCEPTION_FLT_DENORMAL_OPERAND, "EXCEPTION_FLT_DENORMAL_OPERAND"},
    {EXCEPTION_FLT_DIVIDE_BY_ZERO, "EXCEPTION_FLT_DIVIDE_BY_ZERO"},
    {EXCEPTION_FLT_INEXACT_RESULT, "EXCEPTION_FLT_INEXACT_RESULT"},
    {EXCEPTION_FLT_INVALID_OPERATION, "EXCEPTION_FLT_INVALID_OPERATION"},
    {EXCEPTION_FLT_OVERFLOW, "EXCEPTION_FLT_OVERFLOW"},
    {EXCEPTION_FLT_STACK_CHECK, "EXCEPTION_FLT_STACK_CHECK"},
    {EXCEPTION_FLT_UNDERFLOW, "EXCEPTION_FLT_UNDERFLOW"},
    {EXCEPTION_GUARD_PAGE, "EXCEPTION_GUARD_PAGE"},
    {EXCEPTION_ILLEGAL_INSTRUCTION, "EXCEPTION_ILLEGAL_INSTRUCTION"},
    {EXCEPTION_IN_PAGE_ERROR, "EXCEPTION_IN_PAGE_ERROR"},
    {EXCEPTION_INT_DIVIDE_BY_ZERO, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
    {EXCEPTION_INT_OVERFLOW, "EXCEPTION_INT_OVERFLOW"},
    {EXCEPTION_INVALID_DISPOSITION, "EXCEPTION_INVALID_DISPOSITION"},
    {EXCEPTION_INVALID_HANDLE, "EXCEPTION_INVALID_HANDLE"},
    {EXCEPTION_NONCONTINUABLE_EXCEPTION, "EXCEPTION_NONCONTINUABLE_EXCEPTION"},
    {EXCEPTION_PRIV_INSTRUCTION, "EXCEPTION_PRIV_INSTRUCTION"},
    {EXCEPTION_SINGLE_STEP, "EXCEPTION_SINGLE_STEP"},
    {EXCEPTION_STACK_OVERFLOW, "EXCEPTION_STACK_OVERFLOW"},
    {0xC0000017, "STATUS_NO_MEMORY"},
    {0xC0000135, "STATUS_DLL_NOT_FOUND"},
    {0xC0000139, "STATUS_ENTRYPOINT_NOT_FOUND"},
    {0xC0000142, "STATUS_DLL_INIT_FAILED"},
    {0xC000013A, "STATUS_CONTROL_C_EXIT"},
    {0xC0000374, "STATUS_HEAP_CORRUPTION"},
    {0xC0000409, "STATUS_STACK_BUFFER_OVERRUN"},  // also every fail-fast exit
    {0xC0000420, "STATUS_ASSERTION_FAILURE"},
    {0xC0000602, "STATUS_FAIL_FAST_EXCEPTION"},
    {0xE06D7363, "CPP_EXCEPTION"},  // an uncaught throw from Microsoft's compiler's code
    {kelvo::kAbortException, "STATUS_FATAL_APP_EXIT"},  // abort(), std::terminate
    {kelvo::kPureCallException, "PURE_VIRTUAL_CALL"},
    {kelvo::kInvalidParameterException, "STATUS_INVALID_CRUNTIME_PARAMETER"},
};

const char* ExceptionName(uint32_t code) {
  for (const auto& entry : kExceptionNames) {
    if (entry.code == code) return entry.name;
  }
  return "EXCEPTION";
}

// The game's loaded modules, one "base size path" line each.
std::string ModuleLines(HANDLE process) {
  HMODULE modules[1024];
  DWORD needed = 0;
  std::string lines;
  if (!EnumProcessModulesEx(process, modules, sizeof modules, &needed, LIST_MODULES_ALL)) return lines;
  const DWORD count = std::min<DWORD>(needed / sizeof(HMODULE), 1024);
  for (DWORD i = 0; i < count; ++i) {
    wchar_t path[MAX_PATH * 2] = {};
    DWORD length = GetModuleFileNameExW(process, modules[i], path, MAX_PATH * 2);
    MODULEINFO info{};
    GetModuleInformation(process, modules[i], &info, sizeof info);
    lines += Hex(reinterpret_cast<uintptr_t>(info.lpBaseOfDll)) + " " + Hex(info.SizeOfImage) + " " +
             kelvo::NarrowToUtf8(path, length) + "\n";
  }
  return lines;
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size() && FlushFileBuffers(file);
  CloseHandle(file);
  return ok;
}

void WriteCrash(const Handles& h, const kelvo::CrashChannel& channel) {
  const auto& settings = channel.settings[channel.current & 1];
  const size_t dir_length = wcsnlen(settings.new_dir, kelvo::kCrashChannelPathChars);
  if (dir_length == 0) return;
  const std::wstring dir(settings.new_dir, dir_length);
  const DWORD pid = GetProcessId(h.process);

  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  const uint64_t ms = ((static_cast<uint64_t>(now.dwHighDateTime) << 32 | now.dwLowDateTime) / 10000) -
                      11644473600000ull;
  const std::wstring stem = L"crash-" + std::to_wstring(ms) + L"-" + std::to_wstring(pid);

  // The dump first: the report names it, and a report is only ever seen whole.
  const std::wstring dump_path = dir + L"\\" + stem + L".dmp";
  bool dumped = false;
  HANDLE dump = CreateFileW(dump_path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (dump != INVALID_HANDLE_VALUE) {
    MINIDUMP_EXCEPTION_INFORMATION exception{};
    exception.ThreadId = channel.thread_id;
    exception.ExceptionPointers = reinterpret_cast<PEXCEPTION_POINTERS>(static_cast<uintptr_t>(channel.exception_pointers));
    exception.ClientPointers = TRUE;  // the pointers are the game's
    // Threads, their stacks and the loaded modules: enough for a backtrace
    // of every thread, small enough to upload.
    const auto type = static_cast<MINIDUMP_TYPE>(MiniDumpNormal);
    // A symbol session without loaded modules: the dump needs none, and a
    // writer that has to open one itself may first read every module's
    // symbols (seconds, while the game waits).
    const bool session = SymInitializeW(h.process, nullptr, FALSE);
    dumped = MiniDumpWriteDump(h.process, pid, dump, type, channel.exception_pointers ? &exception : nullptr,
                               nullptr, nullptr);
    if (session) SymCleanup(h.process);
    CloseHandle(dump);
    if (!dumped) DeleteFileW(dump_path.c_str());
  }

  const size_t context_length = strnlen(settings.context, kelvo::kCrashChannelContextBytes);
  std::string report = "kelvo-crash-report: 1\ntime_ms: " + std::to_string(ms) + "\npid: " + std::to_string(pid) +
                       "\ntid: " + std::to_string(channel.thread_id) + "\nexception: " +
                       Hex(channel.exception_code) + " " + ExceptionName(channel.exception_code) +
                       "\naddress: " + Hex(channel.exception_address) + "\n";
  report += dumped ? "minidump: " + kelvo::NarrowToUtf8(stem.c_str(), stem.size()) + ".dmp\n" : "minidump: none\n";
  report.append(settings.context, context_length);
  if (context_length > 0 && settings.context[context_length - 1] != '\n') report += "\n";
  report += "backtrace:\n(in the minidump)\nmodules:\n" + ModuleLines(h.process) + "end\n";

  const std::wstring path = dir + L"\\" + stem + L".kcrash";
  const std::wstring tmp = path + L".tmp";
  if (WriteFileBytes(tmp, report)) MoveFileExW(tmp.c_str(), path.c_str(), MOVEFILE_WRITE_THROUGH);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  Handles h;
  if (!argv || !ParseHandles(argc, argv, &h)) return 2;
  auto* channel = static_cast<kelvo::CrashChannel*>(
      MapViewOfFile(h.channel, FILE_MAP_READ, 0, 0, sizeof(kelvo::CrashChannel)));
  if (!channel || channel->version != kelvo::kCrashChannelVersion) return 3;
  SetEvent(h.ready);

  HANDLE waits[] = {h.crash, h.process};
  if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return 0;  // the game ended
  WriteCrash(h, *channel);
  SetEvent(h.done);
  return 0;
}
