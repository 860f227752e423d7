// Crash capture on Windows: the game process only signals. At install it
// starts kelvo_crash_handler.exe (expected beside the game's executable) with
// a shared channel; on an unhandled exception the crashing thread fills in
// the exception, wakes the handler and waits while the handler writes the
// minidump and the report from outside, then ends the process.
//
// C runtime failures that are not exceptions (abort(), std::terminate, pure
// virtual calls, invalid parameters) are turned into exceptions in each C
// runtime the process has loaded: msvcrt for the mingw DLLs, ucrtbase for a
// game and plugins built with Microsoft's compiler. Fail-fast exits run no
// handler in the process at all; the system's error reporting hands them to
// kelvo_crash_wer.dll (beside the handler), which signals the same channel.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <filesystem>
#include <mutex>
#include <string>

#include "../crash_handler/crash_channel.h"
#include "crash_capture.h"
#include "crash_report_database.h"
#include "diagnostics.h"
#include "paths.h"
#include "text_win.h"

namespace kelvo {

namespace {

constexpr DWORD kHandlerStartMs = 10000;
constexpr DWORD kReportWaitMs = 60000;
// Stack kept back on every thread for the filter when the stack overflows.
constexpr ULONG kStackGuaranteeBytes = 64 * 1024;
constexpr wchar_t kFailFastModuleName[] = L"kelvo_crash_wer.dll";

// Set once when the handler runs, then only read; never destroyed, since a
// crash may come during exit.
CrashChannel* g_channel = nullptr;
HANDLE g_crash_event = nullptr;
HANDLE g_done_event = nullptr;
HANDLE g_handler_process = nullptr;  // the handler's end also ends the wait
LPTOP_LEVEL_EXCEPTION_FILTER g_previous_filter = nullptr;
volatile LONG g_handling_thread = 0;
// Threads started after install take the stack guarantee as they start.
volatile LONG g_installed = 0;

// Read by kelvo_crash_wer.dll from outside; written once before the
// registration. The storage behind it is filled in only by that DLL.
CrashFailFastContext g_fail_fast_context{};
EXCEPTION_POINTERS g_fail_fast_pointers{};
EXCEPTION_RECORD g_fail_fast_record{};
CONTEXT g_fail_fast_cpu_context{};  // CONTEXT carries its own 16-byte alignment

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

// Runs on the crashing thread, perhaps with almost no stack left: it only
// writes the channel, wakes the handler and waits.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* info) {
  const DWORD code = info && info->ExceptionRecord ? info->ExceptionRecord->ExceptionCode : 0;
  const LONG self = static_cast<LONG>(GetCurrentThreadId());
  const LONG first = InterlockedCompareExchange(&g_handling_thread, self, 0);
  if (first != 0 && first != self) {
    Sleep(INFINITE);  // another thread reports; the process ends with it
  }
  if (first == 0 && g_channel) {
    g_channel->thread_id = static_cast<uint32_t>(self);
    g_channel->exception_code = code;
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
  // abort(), std::terminate and pure virtual calls keep the runtime's usual
  // ending (exit code 3) once the report is written.
  if (code == kAbortException || code == kPureCallException)
    TerminateProcess(GetCurrentProcess(), 3);
  // An overflowed stack has no room for another filter, and the system's own
  // ending of a thread without stack may never come.
  if (code == EXCEPTION_STACK_OVERFLOW) TerminateProcess(GetCurrentProcess(), code);
  // A filter installed before ours (the game engine's, or the C runtime's)
  // still gets its turn. When it leaves the crash to the system, the process
  // ends here with the exception's code: the report is written, and the
  // system's crash dialog or debugger would only hold the game open.
  const LONG previous = g_previous_filter ? g_previous_filter(info) : EXCEPTION_CONTINUE_SEARCH;
  if (previous == EXCEPTION_CONTINUE_EXECUTION) return previous;
  TerminateProcess(GetCurrentProcess(), code);
  return EXCEPTION_EXECUTE_HANDLER;
}

// abort() (and std::terminate) raise SIGABRT; turn it into an exception so it
// reaches the same report.
void __cdecl OnAbortSignal(int) {
  RaiseException(kAbortException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void __cdecl OnPureCall() {
  RaiseException(kPureCallException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

void __cdecl OnInvalidParameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int,
                                uintptr_t) {
  RaiseException(kInvalidParameterException, EXCEPTION_NONCONTINUABLE, 0, nullptr);
}

// The C runtime entry points Kelvo calls, as each runtime DLL exports them.
using SignalHandler = void(__cdecl*)(int);
using SignalFunction = SignalHandler(__cdecl*)(int, SignalHandler);
using SetAbortBehaviorFunction = unsigned int(__cdecl*)(unsigned int flags, unsigned int mask);
using PureCallHandler = void(__cdecl*)();
using SetPureCallHandlerFunction = PureCallHandler(__cdecl*)(PureCallHandler);
using InvalidParameterHandler = void(__cdecl*)(const wchar_t*, const wchar_t*, const wchar_t*,
                                               unsigned int, uintptr_t);
using SetInvalidParameterHandlerFunction =
    InvalidParameterHandler(__cdecl*)(InvalidParameterHandler);
constexpr int kSigAbrt = 22;
constexpr unsigned int kWriteAbortMessage = 0x1;  // abort() shows a message box
constexpr unsigned int kCallReportFault = 0x2;    // abort() ends by fail-fast, past every handler

template <typename Function>
Function RuntimeFunction(HMODULE runtime, const char* name) {
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(runtime, name)));
}

// Routes one C runtime's failures into the filter. A purecall or
// invalid-parameter handler the game set itself is kept: it decides. Returns
// what was routed, for the install note.
std::string RouteRuntimeFailures(const wchar_t* name) {
  HMODULE runtime = GetModuleHandleW(name);
  if (!runtime) return {};
  std::string routed;
  if (auto set_signal = RuntimeFunction<SignalFunction>(runtime, "signal")) {
    if (set_signal(kSigAbrt, OnAbortSignal) != reinterpret_cast<SignalHandler>(-1))
      routed += " abort";
  }
  if (auto set_behavior =
          RuntimeFunction<SetAbortBehaviorFunction>(runtime, "_set_abort_behavior")) {
    // No message box that holds the game open, and no fail-fast that would
    // pass SIGABRT's handler by.
    set_behavior(0, kWriteAbortMessage | kCallReportFault);
  }
  if (auto set_purecall =
          RuntimeFunction<SetPureCallHandlerFunction>(runtime, "_set_purecall_handler")) {
    if (PureCallHandler game = set_purecall(OnPureCall)) {
      if (game != OnPureCall) set_purecall(game);
    } else {
      routed += " purecall";
    }
  }
  if (auto set_invalid = RuntimeFunction<SetInvalidParameterHandlerFunction>(
          runtime, "_set_invalid_parameter_handler")) {
    if (InvalidParameterHandler game = set_invalid(OnInvalidParameter)) {
      if (game != OnInvalidParameter) set_invalid(game);
    } else {
      routed += " invalid-parameter";
    }
  }
  return routed.empty() ? std::string()
                        : " " + NarrowToUtf8(name, std::wcslen(name)) + ":" + routed;
}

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

// Registers kelvo_crash_wer.dll (beside the handler) with the system's error
// reporting, which calls it on fail-fast exits. Resolved at run time: the
// function is missing on old systems and the library must still load there.
// Returns the note for the install text; a failure is logged as an error.
std::string RegisterFailFastModule(const std::wstring& handler, HANDLE crash, HANDLE done,
                                   HANDLE handler_process) {
  const size_t slash = handler.find_last_of(L"\\/");
  const std::wstring module =
      (slash == std::wstring::npos ? L"" : handler.substr(0, slash + 1)) + kFailFastModuleName;
  const std::string module_text = NarrowToUtf8(module.c_str(), module.size());
  const DWORD attributes = GetFileAttributesW(module.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) {
    ReportError("fail-fast module \"" + module_text +
                "\" not found; fail-fast exits are not captured");
    return "; fail-fast exits not captured (no " +
           NarrowToUtf8(kFailFastModuleName, wcslen(kFailFastModuleName)) + ")";
  }
  using RegisterFunction = HRESULT(WINAPI*)(PCWSTR, PVOID);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  auto register_module = reinterpret_cast<RegisterFunction>(reinterpret_cast<void*>(
      kernel ? GetProcAddress(kernel, "WerRegisterRuntimeExceptionModule") : nullptr));
  if (!register_module) {
    ReportError(
        "this system has no WerRegisterRuntimeExceptionModule; fail-fast exits are not captured");
    return "; fail-fast exits not captured (no error reporting registration)";
  }
  auto& c = g_fail_fast_context;
  c.magic = kFailFastContextMagic;
  c.version = kFailFastContextVersion;
  c.channel = reinterpret_cast<uintptr_t>(g_channel);
  c.crash_event = reinterpret_cast<uintptr_t>(crash);
  c.done_event = reinterpret_cast<uintptr_t>(done);
  c.handler_process = reinterpret_cast<uintptr_t>(handler_process);
  c.handling_thread = reinterpret_cast<uintptr_t>(&g_handling_thread);
  c.exception_pointers = reinterpret_cast<uintptr_t>(&g_fail_fast_pointers);
  c.exception_record = reinterpret_cast<uintptr_t>(&g_fail_fast_record);
  c.context_record = reinterpret_cast<uintptr_t>(&g_fail_fast_cpu_context);
  const HRESULT hr = register_module(module.c_str(), &g_fail_fast_context);
  char context_text[24];
  std::snprintf(context_text, sizeof context_text, "0x%llx",
                static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&g_fail_fast_context)));
  if (FAILED(hr)) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lx", static_cast<unsigned long>(hr));
    ReportError("fail-fast module \"" + module_text + "\" could not be registered (" + code +
                "); fail-fast exits are not captured");
    return std::string("; fail-fast exits not captured (registration failed with ") + code + ")";
  }
  return "; fail-fast exits go through \"" + module_text + "\" (context " + context_text + ")";
}

}  // namespace

void PrepareThreadForCrashCapture() {
  // Leaves room on the stack for the filter when the stack overflows.
  ULONG reserve = kStackGuaranteeBytes;
  if (!SetThreadStackGuarantee(&reserve)) return;
  // The guarantee takes effect as a guard page moves down a growing stack.
  // Where the whole stack is committed up front (Wine does so for every
  // thread), the only guard page is the last one, and the overflow comes with
  // less stack than the system needs to reach any handler. A guard page just
  // above the guaranteed bytes restores the usual growth, so the overflow is
  // raised while they are still free. A stack that grows as usual has only
  // reserved pages there and is left alone.
  SYSTEM_INFO system{};
  GetSystemInfo(&system);
  const ULONG_PTR page = system.dwPageSize;
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);
  const ULONG_PTR guaranteed = (kStackGuaranteeBytes + page - 1) / page * page;
  const ULONG_PTR guard = low + 2 * page + guaranteed;
  const auto here = reinterpret_cast<ULONG_PTR>(&reserve);
  if (low == 0 || guard + 2 * page > here) return;
  MEMORY_BASIC_INFORMATION region{};
  if (VirtualQuery(reinterpret_cast<void*>(guard), &region, sizeof region) != sizeof region ||
      region.State != MEM_COMMIT || region.Protect != PAGE_READWRITE) {
    return;
  }
  DWORD previous = 0;
  VirtualProtect(reinterpret_cast<void*>(guard), page, PAGE_READWRITE | PAGE_GUARD, &previous);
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
  // The mingw DLLs' runtime, then the one of a game built with Microsoft's
  // compiler; each keeps its own handlers.
  const std::string routed =
      RouteRuntimeFailures(L"msvcrt.dll") + RouteRuntimeFailures(L"ucrtbase.dll");
  PrepareThreadForCrashCapture();
  InterlockedExchange(&g_installed, 1);
  result.ok = true;
  result.text = "crash handler \"" + handler_path + "\" running; reports go to " + new_dir_text +
                "; C runtime failures routed:" + (routed.empty() ? std::string(" none") : routed) +
                RegisterFailFastModule(handler, crash, done, handler_process);
  return result;
}

}  // namespace kelvo

// Every thread started once capture is installed gets its stack guarantee
// here, also one that never calls into Kelvo: an overflow on it still finds
// stack for the filter. Threads older than the install get it when they first
// log.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_THREAD_ATTACH && kelvo::g_installed) kelvo::PrepareThreadForCrashCapture();
  return TRUE;
}
