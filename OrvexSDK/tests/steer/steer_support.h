// What the steered fetch tests share: the process's directory, its memory
// peak, and a record of every callback a fetch made.
#ifndef ORVEX_TESTS_STEER_STEER_SUPPORT_H_
#define ORVEX_TESTS_STEER_STEER_SUPPORT_H_

#include <cstdint>
#include <filesystem>
#include <optional>

namespace steer_test {

// A directory of this test process's own, removed at its end.
const std::filesystem::path& RunDir();

// The process's peak resident memory so far; none where it cannot be read.
std::optional<std::uint64_t> PeakResidentBytes();
// The resident memory now; none where it cannot be read.
std::optional<std::uint64_t> ResidentBytes();

}  // namespace steer_test

#endif  // ORVEX_TESTS_STEER_STEER_SUPPORT_H_
