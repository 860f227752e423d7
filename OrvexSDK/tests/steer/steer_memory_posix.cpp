// Linux: the kernel's account of this process's resident memory.
#include <fstream>
#include <string>

#include "steer_support.h"

namespace steer_test {
namespace {

// Includes the colon, so a longer field name cannot match. stoull skips leading blanks and stops
// at the unit: "VmRSS: 2048 kB" gives 2048 * 1024 = 2097152 bytes. Without a matching line,
// nullopt.
std::optional<std::uint64_t> StatusKiB(const std::string& field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, field.size() + 1, field + ":") == 0) {
      return std::stoull(line.substr(field.size() + 1)) * 1024;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::uint64_t> PeakResidentBytes() {
  return StatusKiB("VmHWM");
}

std::optional<std::uint64_t> ResidentBytes() {
  return StatusKiB("VmRSS");
}

}  // namespace steer_test
