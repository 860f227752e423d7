// The steerable fetch beside what a game would do without it, on Debian's
// nginx over loopback (HTTP/1.1, no TLS):
//   - 64 concurrent 1 KiB fetches kept in flight through OrvexFetchStart from
//     one thread, against 64 threads each calling OrvexFetchSync in a loop:
//     requests per second, the process's threads, CPU time per request;
//   - a 1 GiB download to a file through the download path, against
//     `curl -o FILE`: throughput as a ratio, CPU time, and the peak resident
//     memory of the process that downloads.
// The two sides of each comparison take turns, round by round (A B A B ...),
// so load from other processes falls on both alike; each side is timed the
// same way, from the start of its work to the file or the last answer; the
// disk's write-back of a downloaded file happens between sides, untimed.
#include <dirent.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "nginx_fixture.h"
#include "orvex_sdk.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Serves both sides of the small test: the cap on requests in flight for AsyncSmall and the number
// of threads in SyncSmall. The thread-count target in main is measured against it too.
constexpr int kConcurrency = 64;
constexpr int kSmallPerRound = 6400;
constexpr int kSmallRounds = 7;
// 1 GiB, or 1024 MiB, which is the 1024 that main divides by a round's seconds to get MiB/s.
// Change the two together.
constexpr uint64_t kBigSize = 1ull << 30;
constexpr int kBigRounds = 7;
constexpr double kDownloadRatioTarget = 0.9;
constexpr uint64_t kPeakTarget = 32ull << 20;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

double CpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// RUSAGE_SELF adds up all threads of this process and leaves out its children, so the curl child's
// time never enters here.
double ProcessCpu() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return CpuSeconds(usage);
}

// Counts the entries of /proc/self/task, one per thread, passing over "." and "..". If the
// directory cannot be opened the result is 0, which the callers' std::max ignores.
int ThreadCount() {
  int count = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
    closedir(tasks);
  }
  return count;
}

// The field name is passed with its colon, and strtoull skips the blanks after it. The kernel
// gives these values in KiB: "VmHWM:   20480 kB" becomes 20480 * 1024 = 20971520. A field that is
// not found gives 0.
uint64_t StatusBytes(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10) * 1024;
  }
  return 0;
}

// Lets VmHWM start again from what is resident now.
bool ResetPeak() {
  // The kernel takes "5" here as a request to reset the peak resident size. The write is buffered
  // until the flush, so a refusal shows up in the stream's state only after it.
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// Takes a copy, so sorting leaves the caller's round order alone. The input must not be empty.
// Seven rounds give the value at index 3; an even count gives the mean of the middle two.
double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// One value per round of one side. Min, Max and Med need at least one value, which main ensures by
// printing after its rounds have run.
struct Series {
  std::vector<double> values;
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
  double Med() const { return Median(values); }
};

// One round of one side: what it did, in how long, at what cost.
struct Round {
  // Starts as false, so a side that returns early with a default Round is counted as failed.
  bool ok = false;
  double seconds = 0;
  double cpu = 0;     // CPU seconds of the process doing the work
  // A sampled maximum, filled by the two small-fetch sides; the download sides leave it at 0.
  int threads = 0;    // the process's threads at their most
  uint64_t peak = 0;  // peak resident bytes of the process doing the work
};

// --- 64 concurrent small fetches ---------------------------------------

struct AsyncPool {
  std::mutex mutex;
  std::condition_variable changed;
  int inFlight = 0;  // guarded by mutex
  int done = 0;      // guarded by mutex
  // Read and written under the mutex as well. Once set it stays set for the round.
  bool failed = false;
};

// Network callback thread.
void OnSmallDone(void* context, uint64_t, OrvexResponse* response) {
  auto* pool = static_cast<AsyncPool*>(context);
  // The verdict is taken before the response is deleted, since it reads the response's fields. A
  // body of any length other than 1024 counts as a failure, even with status 200.
  const bool ok =
      response->errorCode == 0 && response->statusCode == 200 && response->body.len == 1024;
  OrvexDeleteResponse(response);
  {
    std::lock_guard<std::mutex> lock(pool->mutex);
    --pool->inFlight;
    ++pool->done;
    pool->failed |= !ok;
  }
  pool->changed.notify_one();
}

// Keeps a sliding window of requests open from the calling thread: it starts requests until 64 are
// in flight, sleeps until a callback frees a slot, then tops the window up, until 6400 are done or
// one has failed.
Round AsyncSmall(const std::string& url) {
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = "GET";
  AsyncPool pool;
  Round round;
  const double cpu = ProcessCpu();
  const auto start = Clock::now();
  int started = 0;
  std::unique_lock<std::mutex> lock(pool.mutex);
  while (pool.done < kSmallPerRound && !pool.failed) {
    while (started < kSmallPerRound && pool.inFlight < kConcurrency) {
      // Counted before the start, because the callback may run before OrvexFetchStart returns and
      // would otherwise take the count below zero. The lock is dropped around the call so that
      // callbacks can take it meanwhile.
      ++pool.inFlight;
      lock.unlock();
      const bool ok = OrvexFetchStart(&request, nullptr, &OnSmallDone, &pool) != 0;
      // Reading /proc for each request would weigh on the measurement, so one start in 256 takes a
      // sample: 6400 / 256 = 25 samples a round.
      if (++started % 256 == 0) round.threads = std::max(round.threads, ThreadCount());
      lock.lock();
      // A return of 0 is treated as a request that will bring no callback, so its place in the
      // count is given back here.
      if (!ok) {
        --pool.inFlight;
        pool.failed = true;
      }
    }
    // Wakes for a free slot while requests remain to be started, for the last answer, or for a
    // failure. Once all 6400 are started, the first condition can no longer hold.
    pool.changed.wait(lock, [&] {
      return (started < kSmallPerRound && pool.inFlight < kConcurrency) ||
             pool.done >= kSmallPerRound || pool.failed;
    });
  }
  // After a full round the count is already 0 and this returns at once. After a failure the loop
  // above ends with requests still open, and their callbacks still have to count themselves out of
  // the pool.
  pool.changed.wait(lock, [&] { return pool.inFlight == 0; });
  round.seconds = Seconds(Clock::now() - start);
  round.cpu = ProcessCpu() - cpu;
  round.ok = !pool.failed;
  return round;
}

// The threads are created first and held at a gate, so the clock and the CPU count start after
// their creation. They then draw requests from one shared counter until it runs out.
Round SyncSmall(const std::string& url) {
  std::mutex mutex;
  std::condition_variable go;
  bool released = false;
  std::atomic<int> next{0};
  std::atomic<bool> failed{false};
  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kConcurrency; ++t) {
    threads.emplace_back([&] {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // The flag, not the notification, opens the gate: a thread that gets here after notify_all
        // sees released already true and does not wait.
        go.wait(lock, [&] { return released; });
      }
      OrvexRequest request{};
      request.url = url.c_str();
      request.method = "GET";
      // fetch_add returns the value before the addition, so the draws 0 to 6399 each make one
      // request. Each of the 64 threads then draws once more and stops, leaving the counter at
      // 6464.
      while (next.fetch_add(1) < kSmallPerRound) {
        OrvexResponse response = OrvexFetchSync(&request);
        // A failure marks the round but does not stop it; the remaining requests are still made.
        if (response.errorCode != 0 || response.statusCode != 200 || response.body.len != 1024)
          failed = true;
        OrvexDeleteResponse(&response);
      }
      // Lets the main thread see when the work is over while it is still sampling, which a
      // blocking join would not allow.
      finished.fetch_add(1);
    });
  }
  Round round;
  const double cpu = ProcessCpu();
  const auto start = Clock::now();
  {
    std::lock_guard<std::mutex> lock(mutex);
    released = true;
  }
  go.notify_all();
  // The main thread only looks at the thread count now and then.
  while (finished.load() < kConcurrency) {
    round.threads = std::max(round.threads, ThreadCount());
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The threads use this function's locals by reference, so they must all have ended before it
  // returns.
  for (auto& thread : threads) thread.join();
  round.seconds = Seconds(Clock::now() - start);
  round.cpu = ProcessCpu() - cpu;
  round.ok = !failed;
  return round;
}

// --- a 1 GiB download to a file ------------------------------------------

struct DownloadWait {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;  // guarded by mutex
  bool ok = false;    // guarded by mutex
};

// Network callback thread.
void OnDownloadDone(void* context, uint64_t, OrvexResponse* response) {
  auto* wait = static_cast<DownloadWait*>(context);
  const bool ok = response->errorCode == 0 && response->statusCode == 200;
  // The message comes with a length, so it is printed with a precision and no terminator is relied
  // on. This has to come before the response is deleted.
  if (!ok) {
    std::printf("  download failed: error %d, status %d: %.*s\n", response->errorCode,
                response->statusCode, static_cast<int>(response->errorMessage.len),
                response->errorMessage.data != nullptr ? response->errorMessage.data : "");
  }
  OrvexDeleteResponse(response);
  {
    std::lock_guard<std::mutex> lock(wait->mutex);
    wait->done = true;
    wait->ok = ok;
  }
  wait->ended.notify_one();
}

Round OrvexDownload(const std::string& url, const std::string& path) {
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = "GET";
  OrvexFetchOptions options{};
  options.size = sizeof options;
  options.downloadPath = path.c_str();
  DownloadWait wait;
  Round round;
  // Without the reset, VmHWM would still hold the highest value from earlier in the process's
  // life. If the reset is refused, the peak is reported as 0, which stands for "not measured".
  const bool peakReset = ResetPeak();
  const double cpu = ProcessCpu();
  const auto start = Clock::now();
  if (OrvexFetchStart(&request, &options, &OnDownloadDone, &wait) == 0) return round;
  {
    std::unique_lock<std::mutex> lock(wait.mutex);
    wait.ended.wait(lock, [&] { return wait.done; });
    round.ok = wait.ok;
  }
  round.seconds = Seconds(Clock::now() - start);
  round.cpu = ProcessCpu() - cpu;
  round.peak = peakReset ? StatusBytes("VmHWM:") : 0;
  // The size is asked for only after a reported success, since file_size throws when the file does
  // not exist.
  round.ok = round.ok && fs::file_size(path) == kBigSize;
  return round;
}

// `curl -s -o FILE URL` as a child: its wall time from the fork to its end,
// its own CPU time and peak resident memory.
Round CurlDownload(const std::string& url, const std::string& path) {
  Round round;
  const auto start = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    execlp("curl", "curl", "-s", "-o", path.c_str(), url.c_str(), static_cast<char*>(nullptr));
    // Reached only if curl could not be executed. _exit skips the exit handlers and stdio buffers
    // copied from the parent, and 127 makes the parent's exit-status check fail.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 hands back the usage of this one child, where RUSAGE_CHILDREN would add up the children
  // of all rounds so far.
  if (pid < 0 || wait4(pid, &status, 0, &usage) != pid) return round;
  round.seconds = Seconds(Clock::now() - start);
  round.cpu = CpuSeconds(usage);
  // Linux gives ru_maxrss in KiB.
  round.peak = static_cast<uint64_t>(usage.ru_maxrss) * 1024;
  round.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0 && fs::file_size(path) == kBigSize;
  return round;
}

// Compares 1 MiB at a time. For two equal 1 GiB files, 1024 full reads match, then the next read
// gets 0 bytes on both sides and sets eof, which ends the loop with true. A file that cannot be
// opened never reaches eof, so the result is false.
bool SameFile(const std::string& a, const std::string& b) {
  std::ifstream left(a, std::ios::binary), right(b, std::ios::binary);
  std::vector<char> x(1 << 20), y(1 << 20);
  while (left && right) {
    left.read(x.data(), static_cast<std::streamsize>(x.size()));
    right.read(y.data(), static_cast<std::streamsize>(y.size()));
    if (left.gcount() != right.gcount() ||
        !std::equal(x.begin(), x.begin() + left.gcount(), y.begin()))
      return false;
  }
  return left.eof() && right.eof();
}

// --- the table -----------------------------------------------------------

struct TableRow {
  std::string what;
  std::string value;
  std::string target;
  bool met;
};

void PrintRange(const char* side, const Series& rate, const char* unit, const Series& cpu,
                const char* cpuUnit) {
  std::printf("  %-28s %10.1f %10.1f %10.1f %s   CPU %8.2f %s (median)\n", side, rate.Min(),
              rate.Med(), rate.Max(), unit, cpu.Med(), cpuUnit);
}

}  // namespace

// `--small` or `--download` runs one part alone.
int main(int argc, char** argv) {
  // Line buffering shows each result as it is printed, even into a pipe, and keeps finished lines
  // out of the buffer that fork copies.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::string only = argc > 1 ? argv[1] : "";
  // Each part is switched off by the other's flag, so no argument, or an unknown one, runs both.
  const bool runSmall = only != "--download";
  const bool runDownload = only != "--small";
  std::string error;
  // The big file shrinks to 1 KiB when no download will ask for it. The small part makes 7 * 2 *
  // 6400 = 89600 requests, so even a single connection carrying them all would stay under the
  // keep-alive limit of 100000.
  auto nginx = orvex::testing::NginxServer::Start(
      {.files = {{"1k.bin", 1024}, {"1g.bin", runDownload ? kBigSize : 1024}},
       .keepalive_requests = 100000},
      &error);
  if (!nginx) {
    // No nginx counts as a skip and exits with 0; a fetch that fails later exits with 1.
    std::printf("bench-fetch-async: skipped, nginx fixture unavailable: %s\n", error.c_str());
    return 0;
  }
  const fs::path scratch =
      fs::temp_directory_path() / ("bench-fetch-async-" + std::to_string(getpid()));
  fs::create_directories(scratch);
  SetConfigDir((scratch / "Orvex").string().c_str());
  const std::string small = nginx->HttpUrl("/1k.bin");
  const std::string big = nginx->HttpUrl("/1g.bin");
  {
    // One untimed fetch gets the SDK's first-use work done before the memory baseline and the
    // first round, and shows early whether the server answers.
    OrvexRequest request{};
    request.url = small.c_str();
    request.method = "GET";
    OrvexResponse first = OrvexFetchSync(&request);
    const bool ok = first.statusCode == 200;
    OrvexDeleteResponse(&first);
    if (!ok) {
      std::printf("bench-fetch-async: a first fetch failed; nothing measured\n");
      return 1;
    }
  }
  std::vector<TableRow> table;
  // Reused for each row: push_back copies the text into a std::string before the next snprintf
  // overwrites it.
  char text[128];

  // The download first, while the process holds only what start-up made.
  if (runDownload) {
    const std::string orvexFile = (scratch / "orvex.bin").string();
    const std::string curlFile = (scratch / "curl.bin").string();
    Series orvexRate, curlRate, ratios, orvexCpu, curlCpu, orvexPeak, curlPeak;
    // Printed for comparison only. The 32 MiB target is held against the whole process's peak, not
    // the growth over this value.
    const uint64_t baseline = StatusBytes("VmRSS:");
    for (int i = 0; i < kBigRounds; ++i) {
      // With the old files gone, a round's size check cannot pass on what an earlier round left
      // behind.
      fs::remove(orvexFile);
      fs::remove(curlFile);
      // Each side's dirty pages are written back before the other side runs
      // (untimed), so neither pays for the other's file.
      ::sync();
      const Round a = OrvexDownload(big, orvexFile);
      ::sync();
      const Round b = CurlDownload(big, curlFile);
      if (!a.ok || !b.ok) {
        std::printf("bench-fetch-async: a 1 GiB download failed (OrvexFetchStart %s, curl %s)\n",
                    a.ok ? "ok" : "failed", b.ok ? "ok" : "failed");
        return 1;
      }
      // The content is compared in the first round only, outside the timed part; later rounds rely
      // on the size check.
      if (i == 0 && !SameFile(orvexFile, (fs::path(nginx->root()) / "1g.bin").string())) {
        std::printf("bench-fetch-async: the downloaded file differs from the served one\n");
        return 1;
      }
      orvexRate.values.push_back(1024 / a.seconds);
      curlRate.values.push_back(1024 / b.seconds);
      // curl's time over the SDK's, so above 1 means the SDK was faster: 0.95 s against 1.00 s
      // gives 0.95, which meets 0.9. Ratios are taken within a pair and the median comes
      // afterwards, so a slow spell that hits both sides of a round largely cancels out.
      ratios.values.push_back(b.seconds / a.seconds);
      orvexCpu.values.push_back(a.cpu);
      curlCpu.values.push_back(b.cpu);
      orvexPeak.values.push_back(static_cast<double>(a.peak) / (1 << 20));
      curlPeak.values.push_back(static_cast<double>(b.peak) / (1 << 20));
    }
    fs::remove(orvexFile);
    fs::remove(curlFile);
    std::printf("1 GiB to a file, %d paired rounds; MiB/s min / median / max\n", kBigRounds);
    PrintRange("OrvexFetchStart downloadPath", orvexRate, "MiB/s", orvexCpu, "s");
    PrintRange("curl -o FILE", curlRate, "MiB/s", curlCpu, "s");
    std::printf(
        "  peak resident: OrvexSDK process %.1f MiB at most (%.1f MiB before the downloads), curl "
        "%.1f MiB\n",
        orvexPeak.Max(), static_cast<double>(baseline) / (1 << 20), curlPeak.Max());
    std::snprintf(text, sizeof text, "%.3f x (rounds %.3f .. %.3f)", ratios.Med(), ratios.Min(),
                  ratios.Max());
    table.push_back({"1 GiB download, median ratio to curl", text, ">= 0.9 x",
                     ratios.Med() >= kDownloadRatioTarget});
    // The maximum is 0 only when no round could reset the peak. The row then counts as not met
    // rather than being left out.
    if (orvexPeak.Max() > 0) {
      std::snprintf(text, sizeof text, "%.1f MiB", orvexPeak.Max());
      table.push_back({"1 GiB download, peak resident memory", text, "< 32 MiB",
                       orvexPeak.Max() * (1 << 20) < static_cast<double>(kPeakTarget)});
    } else {
      table.push_back({"1 GiB download, peak resident memory", "not measured (clear_refs refused)",
                       "< 32 MiB", false});
    }
  }

  if (runSmall) {
    Series asyncRate, syncRate, ratios, asyncCpu, syncCpu;
    int asyncThreads = 0, syncThreads = 0;
    for (int i = 0; i < kSmallRounds; ++i) {
      const Round a = AsyncSmall(small);
      const Round b = SyncSmall(small);
      if (!a.ok || !b.ok) {
        std::printf(
            "bench-fetch-async: a 1 KiB fetch failed (OrvexFetchStart %s, OrvexFetchSync %s)\n",
            a.ok ? "ok" : "failed", b.ok ? "ok" : "failed");
        return 1;
      }
      asyncRate.values.push_back(kSmallPerRound / a.seconds);
      syncRate.values.push_back(kSmallPerRound / b.seconds);
      ratios.values.push_back(b.seconds / a.seconds);
      // CPU seconds spread over the round's requests, in microseconds: 0.64 s over 6400 requests
      // is 100 us each.
      asyncCpu.values.push_back(a.cpu / kSmallPerRound * 1e6);
      syncCpu.values.push_back(b.cpu / kSmallPerRound * 1e6);
      asyncThreads = std::max(asyncThreads, a.threads);
      syncThreads = std::max(syncThreads, b.threads);
    }
    std::printf(
        "%d concurrent 1 KiB fetches, %d per round, %d paired rounds; req/s min / median / max\n",
        kConcurrency, kSmallPerRound, kSmallRounds);
    PrintRange("OrvexFetchStart, 1 thread", asyncRate, "req/s", asyncCpu, "us/req");
    PrintRange("OrvexFetchSync, 64 threads", syncRate, "req/s", syncCpu, "us/req");
    std::printf("  threads in the process at most: OrvexFetchStart %d, OrvexFetchSync %d\n",
                asyncThreads, syncThreads);
    std::snprintf(text, sizeof text, "%.3f x (rounds %.3f .. %.3f)", ratios.Med(), ratios.Min(),
                  ratios.Max());
    table.push_back(
        {"64 in flight, median rate ratio to 64 threads", text, ">= 0.9 x", ratios.Med() >= 0.9});
    std::snprintf(text, sizeof text, "%.1f against %.1f us", asyncCpu.Med(), syncCpu.Med());
    // Compares the two medians directly, unlike the rate row, which takes the median of per-round
    // ratios.
    table.push_back(
        {"CPU per request, against 64 threads", text, "<= 1.0 x", asyncCpu.Med() <= syncCpu.Med()});
    std::snprintf(text, sizeof text, "%d against %d", asyncThreads, syncThreads);
    // The count covers the whole process, the calling thread and the SDK's own threads included.
    table.push_back(
        {"threads in the process, against 64 threads", text, "< 64", asyncThreads < kConcurrency});
  }

  std::printf("\n%-48s %-34s %-10s %s\n", "measure", "value", "target", "");
  // A missed target is shown here but does not change the exit code.
  for (const TableRow& row : table) {
    std::printf("%-48s %-34s %-10s %s\n", row.what.c_str(), row.value.c_str(), row.target.c_str(),
                row.met ? "met" : "NOT MET");
  }
  // The SDK is shut down before the scratch directory goes, because its config directory lies
  // inside it.
  OrvexDestroy();
  // With an error_code, remove_all reports trouble there instead of throwing, and a failed
  // clean-up does not spoil a finished run.
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
