// kelvo_crash_wer.dll: the system's error reporting loads it into a process
// of its own when a game that registered it ends by fail-fast (__fastfail,
// RaiseFailFastException, heap corruption on Windows). Such an exit runs no
// handler inside the game, so this module does what the game's exception
// filter does: it fills in the shared channel from outside, wakes the game's
// kelvo_crash_handler.exe, waits for the report and ends the game with the
// exception's code. Nothing here allocates or throws; a record that does not
// check out leaves the crash to the system.
#include <windows.h>

#include <cstddef>
#include <cstdint>

#include "crash_channel.h"

namespace {

constexpr DWORD kReportWaitMs = 60000;

// The system's description of the crash, as it hands it to the callbacks.
struct RuntimeExceptionInformation {
  DWORD size;
  HANDLE process;  // the game, with full access
  HANDLE thread;   // the thread that failed
  EXCEPTION_RECORD exception_record;
  CONTEXT context;
  const wchar_t* report_id;
  BOOL is_fatal;
  DWORD reserved;
};

template <typename T>
bool ReadGame(HANDLE game, uint64_t address, T* out) {
  SIZE_T read = 0;
  return address &&
         ReadProcessMemory(game, reinterpret_cast<const void*>(static_cast<uintptr_t>(address)),
                           out, sizeof(T), &read) &&
         read == sizeof(T);
}

template <typename T>
bool WriteGame(HANDLE game, uint64_t address, const T& value) {
  SIZE_T written = 0;
  return address &&
         WriteProcessMemory(game, reinterpret_cast<void*>(static_cast<uintptr_t>(address)), &value,
                            sizeof(T), &written) &&
         written == sizeof(T);
}

HANDLE FromGame(HANDLE game, uint64_t value) {
  HANDLE copy = nullptr;
  if (!value || !DuplicateHandle(game, reinterpret_cast<HANDLE>(static_cast<uintptr_t>(value)),
                                 GetCurrentProcess(), &copy, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
    return nullptr;
  }
  return copy;
}

// Hands the crash to the game's handler; true once the game is ended.
bool ReportFailFast(const kelvo::CrashFailFastContext& c, const RuntimeExceptionInformation& info) {
  HANDLE game = info.process;
  const DWORD thread_id = GetThreadId(info.thread);
  const uint32_t code = info.exception_record.ExceptionCode;
  // A crash that the game's own filter already reports is left to it.
  LONG handling = 0;
  if (!ReadGame(game, c.handling_thread, &handling) || handling != 0) return false;
  if (!WriteGame(game, c.handling_thread, static_cast<LONG>(thread_id ? thread_id : 1)))
    return false;

  EXCEPTION_POINTERS pointers{};
  pointers.ExceptionRecord =
      reinterpret_cast<EXCEPTION_RECORD*>(static_cast<uintptr_t>(c.exception_record));
  pointers.ContextRecord = reinterpret_cast<CONTEXT*>(static_cast<uintptr_t>(c.context_record));
  const bool exception_written = WriteGame(game, c.exception_record, info.exception_record) &&
                                 WriteGame(game, c.context_record, info.context) &&
                                 WriteGame(game, c.exception_pointers, pointers);
  const uint64_t channel = c.channel;
  const bool channel_written =
      WriteGame(game, channel + offsetof(kelvo::CrashChannel, thread_id),
                static_cast<uint32_t>(thread_id)) &&
      WriteGame(game, channel + offsetof(kelvo::CrashChannel, exception_code), code) &&
      WriteGame(game, channel + offsetof(kelvo::CrashChannel, exception_address),
                static_cast<uint64_t>(
                    reinterpret_cast<uintptr_t>(info.exception_record.ExceptionAddress))) &&
      WriteGame(game, channel + offsetof(kelvo::CrashChannel, exception_pointers),
                exception_written ? c.exception_pointers : uint64_t{0});
  if (!channel_written) return false;

  HANDLE crash = FromGame(game, c.crash_event);
  HANDLE done = FromGame(game, c.done_event);
  HANDLE handler = FromGame(game, c.handler_process);
  bool ended = false;
  if (crash && done && SetEvent(crash)) {
    HANDLE waits[] = {done, handler};
    WaitForMultipleObjects(handler ? 2 : 1, waits, FALSE, kReportWaitMs);
    // As after every other crash: the report is written, and the system's
    // dialog would only hold the game open.
    ended = TerminateProcess(game, code) != FALSE;
  }
  if (crash) CloseHandle(crash);
  if (done) CloseHandle(done);
  if (handler) CloseHandle(handler);
  return ended;
}

}  // namespace

// The three callbacks the system looks up by name. Only the first does
// anything: the crash is never claimed, so the system asks for no signature
// and no debugger.
extern "C" __declspec(dllexport) HRESULT WINAPI
    OutOfProcessExceptionEventCallback(PVOID context, const RuntimeExceptionInformation* info,
                                       BOOL* ownership_claimed, PWSTR /*event_name*/,
                                       PDWORD /*event_name_chars*/, PDWORD /*signature_count*/) {
  if (ownership_claimed) *ownership_claimed = FALSE;
  if (!info || !info->process || !context) return S_OK;
  kelvo::CrashFailFastContext c{};
  if (!ReadGame(info->process, reinterpret_cast<uintptr_t>(context), &c) ||
      c.magic != kelvo::kFailFastContextMagic || c.version != kelvo::kFailFastContextVersion) {
    return S_OK;
  }
  ReportFailFast(c, *info);
  return S_OK;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    OutOfProcessExceptionEventSignatureCallback(PVOID, const RuntimeExceptionInformation*, DWORD,
                                                PWSTR, PDWORD, PWSTR, PDWORD) {
  return E_NOTIMPL;
}

extern "C" __declspec(dllexport) HRESULT WINAPI
    OutOfProcessExceptionEventDebuggerLaunchCallback(PVOID, const RuntimeExceptionInformation*,
                                                     PBOOL is_custom_debugger, PWSTR, PDWORD,
                                                     PBOOL is_autolaunch) {
  if (is_custom_debugger) *is_custom_debugger = FALSE;
  if (is_autolaunch) *is_autolaunch = FALSE;
  return S_OK;
}
