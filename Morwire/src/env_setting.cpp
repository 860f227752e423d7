/*
 * Reads unsigned numbers from environment variables; both public functions share one parser and
 * differ only in the wording of the log line.
 */
#include "env_setting.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "log.h"

namespace morwire {

namespace {

uint32_t NumberFromEnvironment(const char* name, const char* what, uint32_t fallback,
                               uint32_t max) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long number = std::strtoull(text, &end, 10);
  // strtoull accepts a minus sign and wraps, so "-1" would end up as max. "5ms" leaves text after
  // the digits, and an overflow sets errno; each gives the fallback.
  if (*end != '\0' || errno != 0 || text[0] == '-') {
    LogLine("%s=\"%.40s\" is not %s; %u is used", name, text, what, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(std::min<unsigned long long>(number, max));
}

}  // namespace

uint32_t MicrosecondsFromEnvironment(const char* name, uint32_t fallback, uint32_t max) {
  return NumberFromEnvironment(name, "a count of microseconds", fallback, max);
}

uint32_t CountFromEnvironment(const char* name, uint32_t fallback, uint32_t max) {
  return NumberFromEnvironment(name, "a count", fallback, max);
}

}  // namespace morwire
