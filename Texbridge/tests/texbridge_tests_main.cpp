// Runs Texbridge's tests with a temporary directory of their own, in which the
// plugin's log file is opened (and truncated) before the first test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "texbridge/texbridge.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  std::string dir = (std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") +
                    std::string("/texbridge-tests-XXXXXX");
  if (!mkdtemp(dir.data())) return 1;
  setenv("TMPDIR", dir.c_str(), 1);
  // No host is loaded: this refusal is the process's first file message.
  init(nullptr);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}
