// Each test process (and each death-test child, which runs the binary anew)
// keeps its files in a directory of its own below the working directory.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "fetch_test_util.h"

namespace fetch_test {
namespace {
std::filesystem::path configDir;
}

const std::filesystem::path& ConfigDir() { return configDir; }

int UnusedPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), len);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace fetch_test

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // Children start from main, so none inherits the parent's engine thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death-test child makes its directory inside its parent's, which the
  // parent removes: the child itself ends without cleaning up.
  const char* parentDir = std::getenv("ORVEX_FETCH_TEST_DIR");
  const std::filesystem::path under =
      parentDir != nullptr ? std::filesystem::path(parentDir) : std::filesystem::current_path();
  std::string pattern = (under / "fetch-run-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return 2;
  if (parentDir == nullptr) setenv("ORVEX_FETCH_TEST_DIR", pattern.c_str(), 1);
  fetch_test::configDir = std::filesystem::path(pattern) / "Orvex";
  // Before any other export: every long-lived object reads it once.
  SetConfigDir(fetch_test::configDir.c_str());
  const int result = RUN_ALL_TESTS();
  std::error_code ec;
  std::filesystem::remove_all(pattern, ec);
  return result;
}
