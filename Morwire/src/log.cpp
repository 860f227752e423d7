#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace morwire {

void LogLine(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // One write per line so lines of several threads do not interleave.
  std::fprintf(stderr, "[morwire] %s\n", text);
}

}  // namespace morwire
