// The shared memory between a game process and its kelvo_crash_handler.exe.
// The game writes it ahead of time (database folder, report context) and, on
// a crash, fills in the exception and signals; the handler reads it. Both
// sides are built from this one declaration.
#ifndef KELVO_CRASH_HANDLER_CRASH_CHANNEL_H_
#define KELVO_CRASH_HANDLER_CRASH_CHANNEL_H_

#include <cstdint>

namespace kelvo {

inline constexpr uint32_t kCrashChannelVersion = 1;
inline constexpr uint32_t kCrashChannelPathChars = 1024;
inline constexpr uint32_t kCrashChannelContextBytes = 8192;

struct CrashChannel {
  uint32_t version;
  // Two copies of the settings, so an update never changes the copy that a
  // crash may be reading; `current` names the live one.
  volatile int32_t current;
  struct Settings {
    wchar_t new_dir[kCrashChannelPathChars];  // "<database>/new", NUL-terminated
    char context[kCrashChannelContextBytes];  // "key: value" lines, NUL-terminated
  } settings[2];
  // Written by the crashing thread just before it signals the handler.
  uint32_t thread_id;
  uint32_t exception_code;
  uint64_t exception_address;
  uint64_t exception_pointers;  // EXCEPTION_POINTERS* in the game's address space
};

// Exception codes that Kelvo raises itself for C runtime failures that are
// not exceptions: abort() and std::terminate (as the system's own
// STATUS_FATAL_APP_EXIT), a pure virtual call (a code of Kelvo's own, in the
// range for application codes), and an invalid parameter to a C runtime
// function (the system's STATUS_INVALID_CRUNTIME_PARAMETER).
inline constexpr uint32_t kAbortException = 0x40000015;
inline constexpr uint32_t kPureCallException = 0xE04B0001;
inline constexpr uint32_t kInvalidParameterException = 0xC0000417;

// What kelvo_crash_wer.dll needs to hand a fail-fast exit to the handler.
// The system's error reporting loads that DLL into a process of its own and
// gives it the crashed game's process and thread handles and the pointer the
// game registered, which is this record's address in the game. The DLL reads
// the record with ReadProcessMemory; every field is the game's (addresses in
// its address space, handle values in its handle table). The game writes it
// once, before it registers the DLL, and never changes it.
inline constexpr uint32_t kFailFastContextMagic = 0x4B57524Bu;  // "KRWK"
inline constexpr uint32_t kFailFastContextVersion = 1;

struct CrashFailFastContext {
  uint32_t magic;
  uint32_t version;
  uint64_t channel;             // CrashChannel*
  uint64_t crash_event;         // HANDLE: wakes the handler
  uint64_t done_event;          // HANDLE: set by the handler once it has written
  uint64_t handler_process;     // HANDLE: the handler's end also ends the wait
  uint64_t handling_thread;     // volatile LONG*: nonzero once a crash is being reported
  uint64_t exception_pointers;  // EXCEPTION_POINTERS storage for the DLL to fill in
  uint64_t exception_record;    // EXCEPTION_RECORD storage
  uint64_t context_record;      // CONTEXT storage (16-byte aligned)
};

// Command line of the handler, after the program name:
//   --channel H --crash H --done H --ready H --process H
// each H an inherited handle value in decimal.

}  // namespace kelvo

#endif  // KELVO_CRASH_HANDLER_CRASH_CHANNEL_H_
