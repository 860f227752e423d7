// Process-wide tunings read from the environment, so a deployment can change
// them without a rebuild.
#ifndef MORWIRE_SRC_ENV_SETTING_H_
#define MORWIRE_SRC_ENV_SETTING_H_

#include <cstdint>

namespace morwire {

// The count of microseconds in the variable `name`, at most `max`; `fallback`
// when it is unset, and (with a log line) when it holds no such count.
uint32_t MicrosecondsFromEnvironment(const char* name, uint32_t fallback, uint32_t max);
// The same for a count of things (threads, entries).
uint32_t CountFromEnvironment(const char* name, uint32_t fallback, uint32_t max);

}  // namespace morwire

#endif  // MORWIRE_SRC_ENV_SETTING_H_
