// A log file left by a process that died: a mapped segment with its unused
// zero tail, torn lines, NULs in the middle, no final line break. Recovered
// when the next logger opens the directory and read for upload.
// Input: the segment's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "keplog.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dir = orvex_fuzz::FreshDir("keplog");
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  orvex_fuzz::WriteFile(dir + "/game_20260101000000-4242_000000.log", bytes);

  for (const kelvo::LogFileSlice& slice : kelvo::Keplog::ListFiles(dir, "game")) {
    const std::string before = kelvo::Keplog::ReadSlice(slice, SIZE_MAX);
    kelvo::Keplog::RecoverSegment(slice.path);
    // Recovery keeps exactly the lines a reader sees, and reads the same again.
    const std::string after = kelvo::Keplog::ReadSlice(slice, SIZE_MAX);
    if (after != before) __builtin_trap();
    const std::string tail = kelvo::Keplog::ReadSlice(slice, size / 2);
    if (tail.size() > size / 2) __builtin_trap();
  }
  // A logger opening the directory recovers what is there and writes on.
  kelvo::Keplog log(dir, "game", 4096, 16384);
  log.WriteLine(1, "fuzz", "after recovery");
  log.Files();
  return 0;
}
