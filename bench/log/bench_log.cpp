// OrvexWriteLog, the export a game calls, against spdlog's async file logger
// writing the same lines, both in this process:
//   - lines per second from 1 and 8 threads, with CPU time per line, in
//     paired rounds. A round ends when its lines are safe from the process's
//     death: for OrvexWriteLog when the calls have returned (the reporter
//     copies each line into a mapped file), for spdlog when the logger has
//     been flushed and its worker joined;
//   - lines lost when a child process that has just written them is killed
//     with SIGKILL, for both.
// The SDK's console line goes to standard output, which is /dev/null during
// the rounds, as it is for a game without a console; the results are printed
// on the original standard output.
#include <fcntl.h>
#include <signal.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sdk.h"
#include "paired_rounds.h"

namespace fs = std::filesystem;
using namespace orvex_bench;

namespace {

constexpr int kLinesPerRound = 200000;
constexpr int kKillLines = 400000;
constexpr int kKillThreads = 8;
constexpr char kTag[] = "Bench";

// 100 bytes: a typical SDK message with a counter in front.
std::string Message(int thread, int i) {
  char head[32];
  const int n = std::snprintf(head, sizeof(head), "%02d-%08d ", thread, i);
  std::string text(head, static_cast<size_t>(n));
  text += "[ORVEXSDK] GET https://cdn.example.invalid/assets/bundle-07.bin finished: 200";
  text.resize(100, '.');
  return text;
}

// Every thread writes `lines_per_thread` lines through `write`.
template <typename Write>
void RunThreads(int threads, int lines_per_thread, Write write) {
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::string text = Message(t, 0);
      for (int i = 0; i < lines_per_thread; ++i) {
        // The counter's eight digits after "TT-", in place.
        for (int d = 10, v = i; d >= 3; --d, v /= 10) text[d] = static_cast<char>('0' + v % 10);
        write(text.c_str());
      }
    });
  }
  for (auto& th : pool) th.join();
}

void OrvexLines(int threads, int lines_per_thread) {
  RunThreads(threads, lines_per_thread, [](const char* text) { OrvexWriteLog(1, kTag, text); });
}

// The reporter's line carries time, level, pid, thread, its tag, then the
// SDK's text "(<thread>) [<tag>]<message>": spdlog writes the same fields.
void SpdlogLines(const fs::path& file, int threads, int lines_per_thread) {
  spdlog::init_thread_pool(8192, 1);
  auto logger =
      spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("bench", file.string(), true);
  logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %P %t [OrvexSDKNative] (%t) [Bench]%v");
  RunThreads(threads, lines_per_thread, [&logger](const char* text) { logger->info(text); });
  logger->flush();
  logger.reset();
  spdlog::shutdown();  // joins the worker: every line is in the file
}

// Lines of `dir`'s files (recursively) that hold `marker`; a segment's
// unwritten tail holds none.
long CountLines(const fs::path& dir, const std::string& marker) {
  long count = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(marker) != std::string::npos) ++count;
    }
  }
  return count;
}

// Child: writes the lines, tells the parent on `ready_fd`, then waits to be
// killed.
[[noreturn]] void ChildWrite(const std::string& side, const fs::path& dir, int ready_fd) {
  const int per_thread = kKillLines / kKillThreads;
  if (side == "orvex") {
    SetConfigDir((dir / "Orvex").c_str());
    OrvexLines(kKillThreads, per_thread);
  } else {
    spdlog::init_thread_pool(8192, 1);
    auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>(
        "bench", (dir / "spdlog.log").string(), true);
    logger->set_pattern("%Y-%m-%d %H:%M:%S.%e %l %P %t [OrvexSDKNative] (%t) [Bench]%v");
    RunThreads(kKillThreads, per_thread, [&logger](const char* text) { logger->info(text); });
  }
  const char done = 'x';
  (void)!write(ready_fd, &done, 1);
  for (;;) pause();
}

// Lines lost by `side` at SIGKILL right after its last call returned; -1
// when the child could not run.
long LostAtKill(const char* self, const std::string& side, const fs::path& dir) {
  fs::create_directories(dir);
  int fds[2];
  if (pipe(fds) != 0) return -1;
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    close(fds[0]);
    const std::string fd = std::to_string(fds[1]);
    execl(self, self, "--child", side.c_str(), dir.c_str(), fd.c_str(), nullptr);
    _exit(127);
  }
  close(fds[1]);
  char done = 0;
  const bool ready = read(fds[0], &done, 1) == 1;
  close(fds[0]);
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ready) return -1;
  return kKillLines - CountLines(dir, "[ORVEXSDK] GET https://cdn.example.invalid");
}

}  // namespace

int main(int argc, char** argv) {
  // The reporter's uploads go nowhere but a closed loopback port.
  setenv("KELVO_HOST", "http://127.0.0.1:9", 1);
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0) {
    // Nothing may be deleted to stay under the cap: only the kill loses lines.
    setenv("KELVO_LOG_TOTAL_BYTES", "4294967296", 1);
    if (freopen("/dev/null", "w", stdout) == nullptr) return 1;
    ChildWrite(argv[2], argv[3], std::atoi(argv[4]));
  }
  // Results go to the original standard output; the SDK's console lines to
  // /dev/null.
  const int results_fd = dup(STDOUT_FILENO);
  FILE* results = fdopen(results_fd, "w");
  const int null_fd = open("/dev/null", O_WRONLY);
  if (results == nullptr || null_fd < 0) return 1;
  std::fflush(stdout);
  dup2(null_fd, STDOUT_FILENO);
  close(null_fd);

  const fs::path root = fs::temp_directory_path() / ("bench-log-" + std::to_string(getpid()));
  fs::create_directories(root);
  SetConfigDir((root / "Orvex").c_str());
  // The first line creates the reporter; that is not part of any round.
  OrvexWriteLog(1, kTag, "bench-log starts");

  Output() = results;

  std::fprintf(results,
               "OrvexWriteLog vs spdlog async file logger, %d lines of 100 bytes a round\n",
               kLinesPerRound);
  for (int threads : {1, 8}) {
    const int per_thread = kLinesPerRound / threads;
    int round = 0;
    Paired p = RunPaired(
        kDefaultRounds,
        [&] {
          return Timed([&](Sample& s) {
            OrvexLines(threads, per_thread);
            s.ops = static_cast<double>(per_thread) * threads;
            s.ok = true;
          });
        },
        [&] {
          const fs::path file = root / ("spdlog-" + std::to_string(round++) + ".log");
          Sample s = Timed([&](Sample& s) {
            SpdlogLines(file, threads, per_thread);
            s.ops = static_cast<double>(per_thread) * threads;
            s.ok = true;
          });
          std::error_code ec;
          fs::remove(file, ec);
          return s;
        });
    const auto rate = [](const Sample& s) { return s.Rate(); };
    const auto cpu = [](const Sample& s) { return s.CpuPerOp(); };
    const Spread ratio = p.Ratio(rate);
    std::fprintf(results, " %d thread(s):\n", threads);
    PrintSpread("OrvexWriteLog", "lines/s", Paired::Of(p.a, rate), 1, "");
    PrintSpread("spdlog async", "lines/s", Paired::Of(p.b, rate), 1, "");
    PrintSpread("OrvexWriteLog", "CPU per line", Paired::Of(p.a, cpu), 1e9, "ns");
    PrintSpread("spdlog async", "CPU per line", Paired::Of(p.b, cpu), 1e9, "ns");
    PrintSpread("ratio", "lines/s per round", ratio, 1, "x");
    if (threads == 1) {
      TableRow(40, "OrvexWriteLog lines/s, 1 thread, vs spdlog async",
               Format("%.2fx (CPU/line %.2fx)", ratio.median, p.Ratio(cpu).median), ">= 1.0x",
               Met(ratio.median >= 1.0));
    } else {
      TableRow(41, "OrvexWriteLog lines/s, 8 threads, vs spdlog async",
               Format("%.2fx (CPU/line %.2fx)", ratio.median, p.Ratio(cpu).median), ">= 10x",
               Met(ratio.median >= 10.0));
    }
  }

  const long orvex_lost = LostAtKill(argv[0], "orvex", root / "kill-orvex");
  const long spdlog_lost = LostAtKill(argv[0], "spdlog", root / "kill-spdlog");
  std::fprintf(results, " lines lost at SIGKILL of a child right after %d lines from %d threads:\n",
               kKillLines, kKillThreads);
  std::fprintf(results, "  OrvexWriteLog %ld, spdlog async %ld\n", orvex_lost, spdlog_lost);
  TableRow(42, "OrvexWriteLog lines lost at kill -9 (spdlog async)",
           orvex_lost < 0 ? std::string("not measured (child failed)")
                          : std::to_string(orvex_lost) + " of " + std::to_string(kKillLines) +
                                " (spdlog " + std::to_string(spdlog_lost) + ")",
           "0", orvex_lost < 0 ? "skipped" : Met(orvex_lost == 0));

  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
