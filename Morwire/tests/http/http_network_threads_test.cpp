// The network threads: requests from many threads at once spread over them
// and each gets its own body whole; a waiting caller starts its request
// without waking them; an idle stack leaves them asleep. The
// suite runs with MORWIRE_NETWORK_THREADS=3 (CMakeLists.txt), so the spread
// shows on any machine; the Windows backend has one thread of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "loopback_test.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using orvex::testing::HttpReply;
using orvex::testing::PatternByte;

using HttpNetworkThreads = morwire_test::LoopbackTest;

bool IsPattern(const std::string& body, uint64_t size) {
  if (body.size() != size) return false;
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<uint8_t>(body[i]) != PatternByte(i)) return false;
  }
  return true;
}

// Each request's bytes reach its own caller and no other, whichever thread
// moved them; small and large bodies mixed, so exchanges of one thread
// interleave.
TEST_F(HttpNetworkThreads, ConcurrentRequestsEachGetTheirOwnBody) {
  constexpr int kCallers = 12;
  constexpr int kEach = 6;
  for (int i = 0; i < kCallers; ++i) {
    server_.Reply("/body" + std::to_string(i), {.pattern_bytes = 1000u + i * 40000u});
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int n = 0; n < kEach; ++n) {
        const int which = (c + n) % kCallers;
        const auto out =
            Fetch(engine_.get(), executor_, server_.Url("/body" + std::to_string(which)),
                  {.buffer_size = 32 * 1024});
        if (out.LastEvent() != "succeeded" || !IsPattern(out.body, 1000u + which * 40000u)) {
          ++wrong;
        }
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(wrong.load(), 0);
}

#ifdef __linux__
struct NetworkThreadUse {
  long long ticks = 0;     // CPU ticks used so far by the stack's network threads
  long long switches = 0;  // times they were switched out: each wake-up ends in one
  long long sleeps = 0;    // of those, the times they went to sleep themselves
  int threads = 0;
};

NetworkThreadUse NetworkThreads() {
  NetworkThreadUse use;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("morwire-net", 0) != 0) continue;
    ++use.threads;
    std::ifstream stat(task.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // Fields after the name in parentheses: state is the 3rd, utime the
    // 14th, stime the 15th.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 13; ++i) fields >> field;
    long long utime = 0;
    long long stime = 0;
    fields >> utime >> stime;
    use.ticks += utime + stime;
    std::ifstream status(task.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.find("ctxt_switches:") == std::string::npos) continue;
      const long long count = std::stoll(line.substr(line.find(':') + 1));
      use.switches += count;
      if (line.rfind("voluntary", 0) == 0) use.sleeps += count;
    }
  }
  return use;
}

// After work, with nothing left to do, the network threads sleep until
// something wakes them: no timer of theirs ticks while nothing is in flight.
TEST_F(HttpNetworkThreads, IdleNetworkThreadsUseNoCpu) {
  server_.Reply("/a", {.pattern_bytes = 200000});
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(Fetch(engine_.get(), executor_, server_.Url("/a")).LastEvent(), "succeeded");
  }
  // What the last fetch left to the network threads settles first.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const NetworkThreadUse before = NetworkThreads();
  EXPECT_EQ(before.threads, 3);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const NetworkThreadUse after = NetworkThreads();
  // 1.5 s are 150 ticks of one polling thread.
  EXPECT_LE(after.ticks - before.ticks, 1) << "over " << before.threads << " threads";
  EXPECT_EQ(after.switches - before.switches, 0)
      << "wake-ups over " << before.threads << " threads";
}

// A caller that waits for its request begins it itself while the network
// thread sleeps in epoll: that thread wakes once a request, for the answer,
// and not first to send the request as well.
TEST_F(HttpNetworkThreads, WaitingCallerSendsItsRequestWhileTheNetworkThreadSleeps) {
  if (executor_.lends()) GTEST_SKIP() << "the lending thread drives its requests itself";
  constexpr int kRequests = 10;
  // Late enough that the caller's own pass is over before the answer comes,
  // however slow the build.
  server_.Handle("/late", [](const orvex::testing::HttpRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    return HttpReply{.body = "late"};
  });
  ASSERT_EQ(Fetch(engine_.get(), executor_, server_.Url("/late")).LastEvent(), "succeeded");
  // The timers of the connection's set-up have gone off by then.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const NetworkThreadUse before = NetworkThreads();
  for (int i = 0; i < kRequests; ++i) {
    const auto out = Fetch(engine_.get(), executor_, server_.Url("/late"));
    ASSERT_EQ(out.LastEvent(), "succeeded");
    ASSERT_EQ(out.body, "late");
  }
  // Woken for the start too, a thread would sleep twice a request: once
  // before it, once waiting for the answer. A busy machine adds a few sleeps
  // on a lock, never one a request.
  EXPECT_LT(NetworkThreads().sleeps - before.sleeps, 2 * kRequests)
      << "over " << before.threads << " threads";
}

// CPU time of the whole process: the callback thread included.
std::chrono::microseconds ProcessCpu() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return std::chrono::microseconds(static_cast<long long>(now.tv_sec) * 1000000 +
                                   now.tv_nsec / 1000);
}

// A thread that lends itself moves its requests' bytes: the network threads
// stay asleep however much it fetches, and once it is done it sleeps too.
TEST_F(HttpNetworkThreads, LendingCallbackThreadDrivesItsRequestsThenSleeps) {
  if (!executor_.lends()) GTEST_SKIP() << "the executor does not lend its thread";
  server_.Reply("/big", {.pattern_bytes = 4 << 20});
  const NetworkThreadUse before = NetworkThreads();
  for (int i = 0; i < 8; ++i) {
    const auto out = Fetch(engine_.get(), executor_, server_.Url("/big"));
    ASSERT_EQ(out.LastEvent(), "succeeded");
    ASSERT_TRUE(IsPattern(out.body, 4 << 20));
  }
  // 32 MiB through a network thread would be many 10 ms ticks of it.
  EXPECT_LE(NetworkThreads().ticks - before.ticks, 1) << "over " << before.threads << " threads";
  const auto idle_from = ProcessCpu();
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  EXPECT_LE(ProcessCpu() - idle_from, std::chrono::milliseconds(20));
}
#endif

}  // namespace
