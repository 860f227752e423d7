// The per-thread alternate signal stack: made once on a thread without one,
// with a guard page below it; a stack the thread already has is kept.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <signal.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex_common/signal_stack.h"

namespace {

// The permissions column of /proc/self/maps for the mapping holding `address`.
std::string PermissionsAt(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    uintptr_t start = 0, end = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%" SCNxPTR "-%" SCNxPTR " %4s", &start, &end, perms) == 3 &&
        address >= start && address < end) {
      return perms;
    }
  }
  return "";
}

stack_t CurrentStack() {
  stack_t current{};
  sigaltstack(nullptr, &current);
  return current;
}

TEST(SignalStack, FreshThreadGetsOneStackWithAGuardPage) {
  std::thread([] {
    // AddressSanitizer gives the threads it starts a stack of its own.
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    ASSERT_EQ(sigaltstack(&off, nullptr), 0);
    orvex_common::EnsureSignalStack();
    const stack_t first = CurrentStack();
    ASSERT_FALSE(first.ss_flags & SS_DISABLE);
    EXPECT_GE(first.ss_size, orvex_common::kSignalStackBytes);
    orvex_common::EnsureSignalStack();
    EXPECT_EQ(CurrentStack().ss_sp, first.ss_sp) << "made once per thread";
    const auto below = reinterpret_cast<uintptr_t>(first.ss_sp) - 1;
    EXPECT_EQ(PermissionsAt(below), "---p") << "the page below is a guard";
  }).join();
}

TEST(SignalStack, StackTheThreadAlreadyHasIsKept) {
  std::thread([] {
    std::vector<char> own(256 * 1024);
    stack_t ss{};
    ss.ss_sp = own.data();
    ss.ss_size = own.size();
    ASSERT_EQ(sigaltstack(&ss, nullptr), 0);
    orvex_common::EnsureSignalStack();
    EXPECT_EQ(CurrentStack().ss_sp, own.data());
    stack_t off{};
    off.ss_flags = SS_DISABLE;
    sigaltstack(&off, nullptr);
  }).join();
}

}  // namespace
#endif
