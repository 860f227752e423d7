// Lines per second of WriteKeplog from 1 and 8 threads, as a ratio to
// spdlog's async file logger writing the same lines in the same run. Both are
// timed until their lines are in the file (Kelvo: calls returned and the
// wrapper destroyed; spdlog: calls returned and the logger flushed and
// dropped), the median of a few rounds each.
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 3;

// The same text for both: a typical SDK line with a counter.
std::string Text(int thread, int i) {
  return "[ORVEXSDK] request " + std::to_string(thread) + "-" + std::to_string(i) +
         " finished with status 200 in 12 ms";
}

template <typename Write>
double RunThreads(int threads, int lines_per_thread, Write write) {
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      for (int i = 0; i < lines_per_thread; ++i) write(t, Text(t, i));
    });
  }
  for (auto& th : pool) th.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double KelvoRound(const fs::path& dir, int threads, int lines_per_thread) {
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(dir.c_str(), "bench");
  auto start = Clock::now();
  RunThreads(threads, lines_per_thread, [w](int, const std::string& text) {
    w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "bench", text.c_str());
  });
  DestroyKelvoWrapper(&w);
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double SpdlogRound(const fs::path& dir, int threads, int lines_per_thread) {
  spdlog::init_thread_pool(8192, 1);
  auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
      "bench", (dir / "spdlog.log").string(), true);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %P %t [bench] %v");
  auto start = Clock::now();
  RunThreads(threads, lines_per_thread,
             [&logger](int, const std::string& text) { logger->info(text); });
  logger->flush();
  logger.reset();
  spdlog::shutdown();  // joins the worker: every line is in the file
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int total_lines = argc > 1 ? std::atoi(argv[1]) : 400000;
  // Every line is kept so both write the same bytes.
  setenv("KELVO_LOG_TOTAL_BYTES", "4294967296", 1);
  setenv("KELVO_LOG_SEGMENT_BYTES", "16777216", 1);
  fs::path root = fs::temp_directory_path() / ("kelvo-bench-" + std::to_string(getpid()));
  std::printf("%-8s %16s %16s %8s\n", "threads", "kelvo lines/s", "spdlog lines/s", "ratio");
  bool below = false;
  for (int threads : {1, 8}) {
    int per_thread = total_lines / threads;
    std::vector<double> kelvo_s, spdlog_s;
    for (int round = 0; round < kRounds; ++round) {
      std::string suffix = std::to_string(round);
      fs::path k = root / "kelvo" / suffix, s = root / "spdlog" / suffix;
      fs::create_directories(k);
      fs::create_directories(s);
      kelvo_s.push_back(KelvoRound(k, threads, per_thread));
      spdlog_s.push_back(SpdlogRound(s, threads, per_thread));
      fs::remove_all(k);
      fs::remove_all(s);
    }
    double lines = static_cast<double>(per_thread) * threads;
    double kelvo_rate = lines / Median(kelvo_s), spdlog_rate = lines / Median(spdlog_s);
    double ratio = kelvo_rate / spdlog_rate;
    below = below || ratio < 1.0;
    std::printf("%-8d %16.0f %16.0f %7.2fx\n", threads, kelvo_rate, spdlog_rate, ratio);
  }
  std::error_code ec;
  fs::remove_all(root, ec);
  if (below) std::printf("note: below the 1.0x target\n");
  return 0;
}
