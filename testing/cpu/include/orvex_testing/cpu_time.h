// CPU time (user and system) used so far, read from the system.
#ifndef ORVEX_TESTING_CPU_TIME_H_
#define ORVEX_TESTING_CPU_TIME_H_

#include <chrono>

namespace orvex_testing {

// By the calling thread.
std::chrono::microseconds ThreadCpuTime();

// By every thread of the process.
std::chrono::microseconds ProcessCpuTime();

}  // namespace orvex_testing

#endif  // ORVEX_TESTING_CPU_TIME_H_
