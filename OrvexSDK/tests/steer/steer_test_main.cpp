// Each test process keeps its configuration and downloads in a directory of
// its own below the working directory, set before any other export.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <system_error>

#include "orvex_sdk.h"
#include "steer_support.h"

namespace steer_test {
namespace {
std::filesystem::path runDir;
}

const std::filesystem::path& RunDir() {
  return runDir;
}

}  // namespace steer_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  std::random_device random;
  const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  steer_test::runDir = std::filesystem::current_path() /
                       ("steer-run-" + std::to_string(stamp) + "-" + std::to_string(random()));
  std::filesystem::create_directories(steer_test::runDir / "downloads");
  const std::u8string config = (steer_test::runDir / "Orvex").u8string();
  OrvexSetConfigDirUtf8(reinterpret_cast<const char*>(config.c_str()));
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(steer_test::runDir, ec);
  return result;
}
