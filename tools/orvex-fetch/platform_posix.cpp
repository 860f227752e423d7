/*
 * Hands arguments and paths on as the bytes the system gave, with no conversion and no text mode
 * to switch off.
 */
#include <unistd.h>

#include "platform.h"

namespace orvex_fetch {

std::vector<std::string> Utf8Arguments(int argc, char** argv) {
  return std::vector<std::string>(argv, argv + argc);
}

std::FILE* OpenForReading(const std::string& utf8Path) {
  return std::fopen(utf8Path.c_str(), "rb");
}

bool StderrIsTerminal() {
  return isatty(STDERR_FILENO) == 1;
}

void SetBinaryStandardOutput() {}

}  // namespace orvex_fetch
