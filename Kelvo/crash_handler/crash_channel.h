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

// Command line of the handler, after the program name:
//   --channel H --crash H --done H --ready H --process H
// each H an inherited handle value in decimal.

}  // namespace kelvo

#endif  // KELVO_CRASH_HANDLER_CRASH_CHANNEL_H_
