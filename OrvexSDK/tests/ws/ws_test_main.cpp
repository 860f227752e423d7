#include <stdlib.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "ws_exports_support.h"

namespace wsx {

int RunAllTests(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::string dir = (std::filesystem::current_path() / "ws-run-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 2;
  // Before any other export: the long-lived objects read it once.
  SetConfigDir((std::filesystem::path(dir) / "Orvex").c_str());
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return result;
}

}  // namespace wsx
