// OrvexFetchSync beside the tools a game team would compare it with, on
// Debian's nginx over loopback:
//   - a 256 MiB body: throughput as a ratio to `curl -o /dev/null`, and the
//     process's peak memory beyond its baseline as a multiple of the body;
//   - 1 KiB bodies: requests per second from 1 and 16 threads as a ratio to
//     libcurl easy handles (one reused handle per thread).
#include <curl/curl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "nginx_fixture.h"
#include "orvex_sdk.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kLargeBytes = 256ull << 20;
constexpr double kThroughputTarget = 0.85;
constexpr double kMemoryTarget = 1.25;
constexpr double kRateTarget = 0.75;
constexpr int kRounds = 5;
constexpr auto kRateWindow = std::chrono::seconds(2);

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Peak resident memory of this process, in bytes, since the last reset.
uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}

uint64_t CurrentResident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}

// Lets the peak start again from what is resident now.
bool ResetPeak() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

struct Fetched {
  bool ok = false;
  uint64_t bytes = 0;
};

Fetched OrvexGet(const std::string& url) {
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = "GET";
  OrvexResponse response = OrvexFetchSync(&request);
  Fetched fetched{response.statusCode == 200 && response.errorCode == 0, response.body.len};
  OrvexDeleteResponse(&response);
  return fetched;
}

double BestCurlCommandSeconds(const std::string& url) {
  double best = 1e9;
  const std::string command = "curl -s -o /dev/null " + url;
  for (int i = 0; i < kRounds; ++i) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) return -1;
    best = std::min(best, Seconds(Clock::now() - start));
  }
  return best;
}

size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

// Requests completed in the window by `threads` threads, each running `one`.
template <typename PerThread>
double Rate(int threads, PerThread makeWorker) {
  std::atomic<uint64_t> done{0};
  std::atomic<bool> failed{false};
  const auto deadline = Clock::now() + kRateWindow;
  std::vector<std::thread> pool;
  const auto start = Clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      auto one = makeWorker();
      while (Clock::now() < deadline) {
        if (!one()) {
          failed = true;
          return;
        }
        done.fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& thread : pool) thread.join();
  if (failed) return -1;
  return static_cast<double>(done.load()) / Seconds(Clock::now() - start);
}

double OrvexRate(const std::string& url, int threads) {
  return Rate(threads, [&] { return [&] { return OrvexGet(url).bytes == 1024; }; });
}

double CurlRate(const std::string& url, int threads) {
  struct Easy {
    CURL* handle;
    explicit Easy(const std::string& url) : handle(curl_easy_init()) {
      curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
      curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &Discard);
      curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    }
    ~Easy() { curl_easy_cleanup(handle); }
  };
  return Rate(threads, [&] {
    auto easy = std::make_shared<Easy>(url);
    return [easy] { return curl_easy_perform(easy->handle) == CURLE_OK; };
  });
}

void Line(const char* what, double value, double target, bool higherIsBetter, const char* unit) {
  const bool met = higherIsBetter ? value >= target : value < target;
  std::printf("%-44s %8.3f%s  (target %s %.2f%s)  %s\n", what, value, unit,
              higherIsBetter ? ">=" : "<", target, unit, met ? "met" : "BELOW TARGET");
}

// Throughput and memory of one large body, best of a few rounds each. False
// when a fetch failed.
bool MeasureLarge(const std::string& large) {
  double orvexBest = 1e9;
  double memoryWorst = 0;
  for (int i = 0; i < kRounds; ++i) {
    const uint64_t baseline = CurrentResident();
    const bool peakReset = ResetPeak();
    const auto start = Clock::now();
    const Fetched fetched = OrvexGet(large);
    const double seconds = Seconds(Clock::now() - start);
    if (!fetched.ok || fetched.bytes != kLargeBytes) {
      std::printf("bench-orvex-fetch: the 256 MiB fetch failed\n");
      return false;
    }
    orvexBest = std::min(orvexBest, seconds);
    if (peakReset) {
      memoryWorst = std::max(memoryWorst, static_cast<double>(PeakResident() - baseline) /
                                              static_cast<double>(kLargeBytes));
    }
  }
  const double curlBest = BestCurlCommandSeconds(large);

  std::printf("OrvexFetchSync over %s\n", large.c_str());
  std::printf("  256 MiB: OrvexFetchSync %.3f s (%.0f MiB/s), curl -o /dev/null %.3f s\n",
              orvexBest, 256 / orvexBest, curlBest);
  if (curlBest > 0) {
    Line("256 MiB throughput, ratio to curl", curlBest / orvexBest, kThroughputTarget, true, "x");
  } else {
    std::printf("  curl command unavailable; throughput ratio not measured\n");
  }
  if (memoryWorst > 0) {
    Line("256 MiB peak memory beyond baseline, x body", memoryWorst, kMemoryTarget, false, "x");
  } else {
    std::printf("  peak memory not measured (/proc/self/clear_refs refused)\n");
  }
  return true;
}

}  // namespace

// `--large` or `--small` runs one part alone, for profiling it.
int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  const bool runLarge = only != "--small";
  const bool runSmall = only != "--large";
  std::string error;
  auto nginx = orvex::testing::NginxServer::Start(
      {.files = {{"256m.bin", kLargeBytes}, {"1k.bin", 1024}}, .keepalive_requests = 100000},
      &error);
  if (!nginx) {
    std::printf("bench-orvex-fetch: skipped, nginx fixture unavailable: %s\n", error.c_str());
    return 0;
  }
  const std::string scratch = (std::filesystem::temp_directory_path() /
                               ("bench-orvex-fetch-" + std::to_string(getpid())))
                                  .string();
  SetConfigDir((scratch + "/Orvex").c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);

  const std::string large = nginx->HttpUrl("/256m.bin");
  const std::string small = nginx->HttpUrl("/1k.bin");
  if (!OrvexGet(small).ok) {
    std::printf("bench-orvex-fetch: a first fetch failed; nothing measured\n");
    return 1;
  }

  // Returning from main stops the nginx fixture.
  if (runLarge && !MeasureLarge(large)) return 1;
  if (runSmall) {
    for (int threads : {1, 16}) {
      const double orvex = OrvexRate(small, threads);
      const double curl = CurlRate(small, threads);
      std::printf("  1 KiB from %2d thread(s): OrvexFetchSync %.0f req/s, libcurl easy %.0f req/s\n",
                  threads, orvex, curl);
      if (orvex > 0 && curl > 0) {
        const std::string what = "1 KiB rate from " + std::to_string(threads) +
                                 " thread(s), ratio to libcurl";
        Line(what.c_str(), orvex / curl, kRateTarget, true, "x");
      }
    }
  }

  OrvexDestroy();
  curl_global_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
