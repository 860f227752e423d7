/*
 * Adds up the kernel and user time Windows reports for the calling thread or the process, in
 * microseconds.
 */
#include <windows.h>

#include "orvex_testing/cpu_time.h"

namespace orvex_testing {

namespace {

// FILETIME counts 100 ns ticks.
std::chrono::microseconds Ticks(const FILETIME& time) {
  const ULONGLONG ticks = (static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime;
  // Whole microseconds only: 25 ticks give 2.
  return std::chrono::microseconds(ticks / 10);
}

}  // namespace

std::chrono::microseconds ThreadCpuTime() {
  FILETIME created, ended, kernel, user;
  // A failed query gives zero, which a caller cannot tell from no time used.
  if (!GetThreadTimes(GetCurrentThread(), &created, &ended, &kernel, &user)) return {};
  return Ticks(kernel) + Ticks(user);
}

std::chrono::microseconds ProcessCpuTime() {
  FILETIME created, ended, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &ended, &kernel, &user)) return {};
  return Ticks(kernel) + Ticks(user);
}

}  // namespace orvex_testing
