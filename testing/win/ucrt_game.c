/* A stand-in game built against the universal C runtime (ucrtbase.dll), as a
 * player and plugins built with Microsoft's compiler are, beside the SDK's
 * mingw DLLs, which use msvcrt. It starts the SDK through its C exports and
 * then fails in that runtime's own way. Started by kelvo_crash_wine_test:
 *   ucrt_game.exe MODE DIR CRASHING
 * MODE abort, terminate, purecall or invalid-parameter, or
 * kept-invalid-parameter for a game with its own invalid-parameter handler;
 * DIR the SDK's configuration directory; CRASHING an inherited event handle
 * (decimal, 0 for none), set just before the failure. */
#include <windows.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "orvex_sdk.h"

/* The runtime's entry points for std::terminate and a pure virtual call,
 * which C has no header for. */
void __cdecl terminate(void);
void __cdecl _purecall(void);

static void __cdecl IgnoreInvalidParameter(const wchar_t* expression, const wchar_t* function,
                                           const wchar_t* file, unsigned int line,
                                           uintptr_t reserved) {
  (void)expression, (void)function, (void)file, (void)line, (void)reserved;
}

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  const char* mode = argv[1];
  /* mingw's start-up code installs a handler that ignores invalid
   * parameters; a game built with Microsoft's compiler starts with none. */
  _set_invalid_parameter_handler(strcmp(mode, "kept-invalid-parameter") ? NULL : IgnoreInvalidParameter);
  SetConfigDir(argv[2]);
  /* The first line creates the reporter, which starts the crash handler. */
  OrvexWriteLog(1, "Wine", "the line before the crash");
  HANDLE crashing = (HANDLE)(uintptr_t)_strtoui64(argv[3], NULL, 10);
  if (crashing) SetEvent(crashing);
  if (!strcmp(mode, "abort")) abort();
  if (!strcmp(mode, "terminate")) terminate();
  if (!strcmp(mode, "purecall")) _purecall();
  /* A null destination is refused through the invalid-parameter handler. */
  if (!strcmp(mode, "invalid-parameter")) strcpy_s(NULL, 0, NULL);
  /* The game's own handler decides: here the call only fails. */
  if (!strcmp(mode, "kept-invalid-parameter")) return strcpy_s(NULL, 0, NULL) != 0 ? 17 : 18;
  return 16;
}
