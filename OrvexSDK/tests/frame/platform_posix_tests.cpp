// The thread id of the log prefix on Linux: the kernel's id of the calling
// thread, which a forked child must not inherit from its parent's thread.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <thread>

#include "platform.h"

namespace {

namespace platform = orvex::platform;

TEST(PlatformThreadId, IsTheKernelsIdOfEachThreadAndOfAForkedChild) {
  const std::uint64_t main_id = platform::CurrentThreadId();  // asked once, so kept
  EXPECT_EQ(main_id, static_cast<std::uint64_t>(::gettid()));
  std::uint64_t other = 0;
  std::thread([&] { other = platform::CurrentThreadId(); }).join();
  EXPECT_NE(other, main_id);

  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child's one thread has the child's process id as its thread id.
    _exit(platform::CurrentThreadId() == static_cast<std::uint64_t>(::getpid()) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "a forked child reported its parent's thread id";
  EXPECT_EQ(platform::CurrentThreadId(), main_id);
}

}  // namespace
