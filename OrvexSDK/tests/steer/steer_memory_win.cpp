// Windows: Wine's working-set figures do not follow the process's own
// allocations, so the memory bound is shown on Linux only.
#include "steer_support.h"

namespace steer_test {

std::optional<std::uint64_t> PeakResidentBytes() {
  return std::nullopt;
}

std::optional<std::uint64_t> ResidentBytes() {
  return std::nullopt;
}

}  // namespace steer_test
