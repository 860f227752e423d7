/*
 * Reads the system's CPU clocks for the calling thread and the whole process and turns seconds
 * plus nanoseconds into microseconds.
 */
#include <time.h>

#include "orvex_testing/cpu_time.h"

namespace orvex_testing {

namespace {

std::chrono::microseconds Read(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  // The cast cuts and does not round: 1999 ns become 1 us.
  return std::chrono::seconds(now.tv_sec) + std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::nanoseconds(now.tv_nsec));
}

}  // namespace

std::chrono::microseconds ThreadCpuTime() {
  return Read(CLOCK_THREAD_CPUTIME_ID);
}

std::chrono::microseconds ProcessCpuTime() {
  return Read(CLOCK_PROCESS_CPUTIME_ID);
}

}  // namespace orvex_testing
