// Crash capture on Windows: the game process only signals. At install it
// starts kelvo_crash_handler.exe (expected beside the game's executable) with
// a shared channel; on an unhandled exception (abort() included) the
// crashing thread fills in the exception, wakes the handler and waits while
// the handler writes the minidump and the report from outside.
#include <windows.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include "../crash_handler/crash_channel.h"
#include "crash_capture.h"
#include "paths.h"
#include "text_win.h"

namespace kelvo {

namespace {

constexpr DWORD kAbortException = 0x40000015;  // STATUS_FATAL_APP_EXIT
constexpr DWORD kHandlerStartMs = 10000;
constexpr DWORD kReportWaitMs = 60000;

// Set once when the handler runs, then only read; never destroyed, since a
// crash may come during exit.
CrashChannel* g_channel = nullptr;
HANDLE g_crash_event = nullptr;
HANDLE g_done_event = nullptr;
HANDLE g_handler_process = nullptr;  // the handler's end also ends the wait
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
volatile LONG g_handling_thread = 0;

std::mutex g_update_mutex;  // writers of the channel's settings; never the filter
std::wstring g_new_dir;     // guarded by g_update_mutex
std::string g_context;      // guarded by g_update_mutex

void PublishLocked() {
  if (!g_channel) return;
  const int32_t next = 1 - (g_channel->current & 1);
  auto& s = g_channel->settings[next];
  const size_t dir = std::min<size_t>(g_new_dir.size(), kCrashChannelPathChars - 1);
  std::memcpy(s.new_dir, g_new_dir.data(), dir * sizeof(wchar_t));
  s.new_dir[dir] = L'\0';
  const size_t context = std::min<size_t>(g_context.size(), kCrashChannelContextBytes - 1);
  std::memcpy(s.context, g_context.data(), context);
  s.context[context] = '\0';
  InterlockedExchange(reinterpret_cast<volatile LONG*>(&g_channel->current), next);
}

LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG first = InterlockedCompareExchange(&g_handling_thread, self, 0);
  if (first != 0 && first != self) {
    Sleep(INFINITE);  // another thread reports; the process ends with it
  }
  if (first == 0 && g_channel) {
    g_channel->thread_id = static_cast<uint32_t>(self);
    g_channel->exception_code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
    g_channel->exception_address =
        info && info->ExceptionRecord ? reinterpret_cast<uintptr_t>(info->ExceptionRecord->ExceptionAddress) : 0;
    g_channel->exception_pointers = reinterpret_cast<uintptr_t>(info);
    MemoryBarrier();
    SetEvent(g_crash_event);
    // A handler that has gone (ended by the user or a security tool) writes
    // nothing: the game does not wait for it.
    HANDLE waits[] = {g_done_event, g_handler_process};
    WaitForMultipleObjects(g_handler_process ? 2 : 1, waits, FALSE, kReportWaitMs);
  }
  // abort() keeps its usual ending (exit code 3) once the report is written.
  if (info && info->ExceptionRecord && info->ExceptionRecord->ExceptionCode == kAbortException) {
    TerminateProcess(GetCurrentProcess(), 3);
  }
  // A filter installed before ours (the game engine's, or the C runtime's)
  // still gets its turn. When it leaves the crash to the system, the process
  // ends quietly with the exception's code: the report is written, and the
  // system's crash dialog or debugger would only hold the game open.
  const LONG previous = g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
  return previous == EXCEPTION_CONTINUE_SEARCH ? EXCEPTION_EXECUTE_HANDLER : previous;
}

// abort() (and std::terminate) raise SIGABRT; turn it into an exception so it
// reaches the same report.
void OnAbortSignal(int) { RaiseException(kAbortException, EXCEPTION_NONCONTINUABLE, 0, nullptr); }

HANDLE Inheritable(HANDLE h) {
  HANDLE copy = nullptr;
  DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS);
  return copy;
}

// Starts the handler with exactly the channel's handles inherited. Returns
// the empty text on success, with the handler's process in `*started_process`.
std::string StartHandler(const std::wstring& handler, HANDLE mapping, HANDLE crash, HANDLE done, HANDLE ready,
                         HANDLE* started_process) {
  HANDLE self = Inheritable(GetCurrentProcess());
  if (!self) return LastErrorText("cannot share the process handle", GetLastError());
  HANDLE inherited[] = {mapping, crash, done, ready, self};
  std::wstring command = L"\"" + handler + L"\"";
  const wchar_t* names[] = {L"--channel", L"--crash", L"--done", L"--ready", L"--process"};
  for (int i = 0; i < 5; ++i) {
    command += std::wstring(L" ") + names[i] + L" " + std::to_wstring(reinterpret_cast<uintptr_t>(inherited[i]));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::string storage(size, '\0');
  auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
  DWORD flags = CREATE_NO_WINDOW;
  if (size > 0 && InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
      UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited,
                                nullptr, nullptr)) {
    // Only these handles reach the handler, none of the game's own.
    startup.lpAttributeList = attributes;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }
  PROCESS_INFORMATION process{};
  BOOL started = CreateProcessW(handler.c_str(), command.data(), nullptr, nullptr, TRUE, flags, nullptr, nullptr,
                                &startup.StartupInfo, &process);
  const DWORD error = GetLastError();
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(attributes);
  CloseHandle(self);
  if (!started) return LastErrorText("cannot start the crash handler", error);
  CloseHandle(process.hThread);

  HANDLE waits[] = {ready, process.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kHandlerStartMs);
  std::string why;
  if (woke == WAIT_OBJECT_0 + 1) {
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    why = "the crash handler ended at start with code " + std::to_string(code);
  } else if (woke != WAIT_OBJECT_0) {
    why = "the crash handler did not answer within " + std::to_string(kHandlerStartMs) + " ms";
    TerminateProcess(process.hProcess, 1);
  }
  if (why.empty()) {
    *started_process = process.hProcess;
  } else {
    CloseHandle(process.hProcess);
  }
  return why;
}

}  // namespace

void PrepareThreadForCrashCapture() {
  // Leaves room on the stack for the filter when the stack overflows.
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
}

void SetCrashReportContext(const std::string& lines) {
  std::lock_guard<std::mutex> lock(g_update_mutex);
  g_context = lines;
  if (!g_context.empty() && g_context.back() != '\n') g_context.push_back('\n');
  PublishLocked();
}

CrashCaptureResult InstallCrashCapture(const std::string& handler_path, const std::string& database_dir) {
  CrashCaptureResult result;
  std::error_code ec;
  const std::filesystem::path new_dir = PathFromUtf8(database_dir) / kCrashNewDir;
  std::filesystem::create_directories(new_dir, ec);
  if (ec) {
    result.text = "crash database " + database_dir + " cannot be made: " + ec.message();
    return result;
  }
  const std::string new_dir_text = Utf8FromPath(new_dir);
  std::lock_guard<std::mutex> lock(g_update_mutex);
  g_new_dir = new_dir.wstring();
  if (g_new_dir.size() >= kCrashChannelPathChars) {
    result.text = "crash database path is too long";
    return result;
  }
  if (g_channel) {
    PublishLocked();
    result.ok = true;
    result.text = "crash handler running; reports go to " + new_dir_text;
    return result;
  }

  const std::wstring handler = WidenUtf8(handler_path);
  const DWORD attributes = handler.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(handler.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    result.text = "crash handler \"" + handler_path + "\" not found; crashes are not captured";
    return result;
  }
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE mapping = CreateFileMappingW(INVALID_HANDLE_VALUE, &inherit, PAGE_READWRITE, 0, sizeof(CrashChannel), nullptr);
  HANDLE crash = CreateEventW(&inherit, FALSE, FALSE, nullptr);
  HANDLE done = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  HANDLE ready = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  void* view = mapping ? MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, sizeof(CrashChannel)) : nullptr;
  HANDLE handler_process = nullptr;
  std::string why;
  if (!view || !crash || !done || !ready) {
    why = LastErrorText("cannot make the crash channel", GetLastError());
  } else {
    auto* channel = static_cast<CrashChannel*>(view);
    channel->version = kCrashChannelVersion;
    g_channel = channel;
    PublishLocked();
    why = StartHandler(handler, mapping, crash, done, ready, &handler_process);
  }
  // The handler holds its own copies; the process keeps the view, the two
  // events and the handler's process, which the filter uses.
  if (mapping) CloseHandle(mapping);
  if (ready) CloseHandle(ready);
  if (!why.empty()) {
    g_channel = nullptr;
    if (view) UnmapViewOfFile(view);
    if (crash) CloseHandle(crash);
    if (done) CloseHandle(done);
    result.text = why;
    return result;
  }
  g_crash_event = crash;
  g_done_event = done;
  g_handler_process = handler_process;
  g_previous_filter = SetUnhandledExceptionFilter(OnUnhandledException);
  std::signal(SIGABRT, OnAbortSignal);
  result.ok = true;
  result.text = "crash handler \"" + handler_path + "\" running; reports go to " + new_dir_text;
  return result;
}

}  // namespace kelvo
