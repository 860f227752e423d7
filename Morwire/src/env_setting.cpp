#include "env_setting.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "log.h"

namespace morwire {

uint32_t MicrosecondsFromEnvironment(const char* name, uint32_t fallback, uint32_t max) {
  const char* text = std::getenv(name);
  if (!text || !*text) return fallback;
  char* end = nullptr;
  errno = 0;
  const unsigned long long us = std::strtoull(text, &end, 10);
  if (*end != '\0' || errno != 0 || text[0] == '-') {
    LogLine("%s=\"%.40s\" is not a count of microseconds; %u is used", name, text, fallback);
    return fallback;
  }
  return static_cast<uint32_t>(std::min<unsigned long long>(us, max));
}

}  // namespace morwire
