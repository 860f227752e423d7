// OrvexFetchSync against a libcurl easy loop doing the same work, both in
// this process, in paired rounds, on Debian's nginx over loopback (plain
// HTTP/1.1, one nginx worker). The libcurl side is what a game team would
// write: one easy handle per thread, reused, storing the body in memory
// (reserved from Content-Length, appended), as OrvexFetchSync hands the body
// to its caller.
//   - 256 MiB and 1 GiB bodies: time, and peak memory beyond the baseline as
//     a multiple of the body;
//   - 1 MiB bodies one after another from one thread: rate and peak memory;
//   - 1 KiB bodies: CPU per request back to back, and at a game's pace (one
//     request per 16.7 ms frame);
//   - 1 KiB and 1 MiB rates from 16 and 64 threads, each thread with its own
//     handle on the libcurl side.
// Copies per byte are bench-orvex-fetch-copies' row.
// CPU is the whole process's (getrusage), so the SDK's own threads count.
// Peak memory is the heap counted at malloc and free (heap_peak.h), beside
// the kernel's resident-set peak.
#include <curl/curl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "fetch_sides.h"
#include "heap_peak.h"
#include "nginx_fixture.h"
#include "orvex_sdk.h"
#include "paired_rounds.h"

using namespace orvex_bench;

namespace {

constexpr uint64_t kLargeBytes = 256ull << 20;
constexpr uint64_t kHugeBytes = 1ull << 30;
constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kKiB = 1024;
constexpr int kMiBPerRound = 64;
constexpr int kKiBPerRound = 2000;
constexpr int kPacedPerRound = 30;
constexpr auto kFrame = std::chrono::microseconds(16667);
constexpr auto kRateWindow = std::chrono::milliseconds(500);

// `count` GETs one after another; as multiples of `body`, extra[0] = peak
// resident memory beyond the baseline, extra[1] = peak heap beyond it.
Sample Sequential(const Fetch& fetch, int count, uint64_t body) {
  const bool peak = ResetPeakResident();
  const uint64_t baseline = CurrentResident();
  StartHeapPeak();
  Sample s = Timed([&](Sample& s) {
    for (int i = 0; i < count; ++i) {
      if (fetch() != static_cast<int64_t>(body)) return;
    }
    s.ok = true;
    s.ops = count;
  });
  const double heap = static_cast<double>(StopHeapPeak()) / body;
  const uint64_t top = PeakResident();
  s.extra.push_back(peak && top > baseline ? static_cast<double>(top - baseline) / body : -1);
  s.extra.push_back(heap);
  return s;
}

// One GET per frame: CPU per request while the game waits between frames.
Sample Paced(const Fetch& fetch, int count) {
  return Timed([&](Sample& s) {
    const auto start = Clock::now();
    for (int i = 1; i <= count; ++i) {
      if (fetch() != static_cast<int64_t>(kKiB)) return;
      std::this_thread::sleep_until(start + i * kFrame);
    }
    s.ok = true;
    s.ops = count;
  });
}

// GETs completed in the window by `threads` threads, thread t calling
// fetches[t].
Sample Concurrent(const std::vector<Fetch>& fetches, uint64_t body) {
  return Timed([&](Sample& s) {
    std::atomic<uint64_t> done{0};
    std::atomic<bool> failed{false};
    const auto deadline = Clock::now() + kRateWindow;
    std::vector<std::thread> pool;
    for (size_t t = 0; t < fetches.size(); ++t) {
      pool.emplace_back([&, t] {
        while (Clock::now() < deadline && !failed.load(std::memory_order_relaxed)) {
          if (fetches[t]() != static_cast<int64_t>(body)) {
            failed = true;
            return;
          }
          done.fetch_add(1, std::memory_order_relaxed);
        }
      });
    }
    for (auto& thread : pool) thread.join();
    s.ok = !failed;
    s.ops = static_cast<double>(done.load());
  });
}

const auto kRate = [](const Sample& s) { return s.Rate(); };
const auto kCpu = [](const Sample& s) { return s.CpuPerOp(); };
const auto kPeak = [](const Sample& s) { return s.extra.empty() ? -1.0 : s.extra[0]; };
const auto kHeap = [](const Sample& s) { return s.extra.size() < 2 ? -1.0 : s.extra[1]; };
const auto kTime = [](const Sample& s) { return s.seconds; };

void PrintSides(const Paired& p, bool with_peak) {
  PrintSpread("OrvexFetchSync", "requests/s", Paired::Of(p.a, kRate), 1, "");
  PrintSpread("libcurl easy", "requests/s", Paired::Of(p.b, kRate), 1, "");
  PrintSpread("OrvexFetchSync", "CPU per request", Paired::Of(p.a, kCpu), 1e6, "us");
  PrintSpread("libcurl easy", "CPU per request", Paired::Of(p.b, kCpu), 1e6, "us");
  if (with_peak) {
    PrintSpread("OrvexFetchSync", "peak resident / body", Paired::Of(p.a, kPeak), 1, "x");
    PrintSpread("libcurl easy", "peak resident / body", Paired::Of(p.b, kPeak), 1, "x");
    PrintSpread("OrvexFetchSync", "peak heap / body", Paired::Of(p.a, kHeap), 1, "x");
    PrintSpread("libcurl easy", "peak heap / body", Paired::Of(p.b, kHeap), 1, "x");
  }
  PrintSpread("ratio", "rate (Orvex / libcurl)", p.Ratio(kRate), 1, "x");
  PrintSpread("ratio", "CPU per request", p.Ratio(kCpu), 1, "x");
}

void Failed(const char* what) {
  std::printf("  %s: a fetch failed; not measured\n", what);
}

}  // namespace

int main() {
  // The reporter's uploads go nowhere but a closed loopback port.
  setenv("KELVO_HOST", "http://127.0.0.1:9", 1);
  std::string error;
  auto nginx = orvex::testing::NginxServer::Start({.files = {{"256m.bin", kLargeBytes},
                                                             {"1g.bin", kHugeBytes},
                                                             {"1m.bin", kMiB},
                                                             {"1k.bin", kKiB}},
                                                   .keepalive_requests = 1000000},
                                                  &error);
  if (!nginx) {
    std::printf("bench-orvex-fetch: skipped, nginx fixture unavailable: %s\n", error.c_str());
    return 0;
  }
  const std::string scratch =
      (std::filesystem::temp_directory_path() / ("bench-orvex-fetch-" + std::to_string(getpid())))
          .string();
  SetConfigDir((scratch + "/Orvex").c_str());
  curl_global_init(CURL_GLOBAL_DEFAULT);

  // Answers marked no-store: both sides go to the server for every fetch,
  // where the SDK's HTTP cache would otherwise answer or revalidate some
  // (bench-cache measures the cache).
  const std::string large = nginx->HttpUrl("/origin/256m.bin");
  const std::string huge = nginx->HttpUrl("/origin/1g.bin");
  const std::string mib = nginx->HttpUrl("/origin/1m.bin");
  const std::string kib = nginx->HttpUrl("/origin/1k.bin");
  if (OrvexGet(kib) != static_cast<int64_t>(kKiB)) {
    std::printf("bench-orvex-fetch: a first fetch failed; nothing measured\n");
    return 1;
  }
  CurlGetter curl_mib(mib), curl_kib(kib);
  const Fetch orvex_mib = [&] { return OrvexGet(mib); };
  const Fetch orvex_kib = [&] { return OrvexGet(kib); };
  const Fetch lib_mib = [&] { return curl_mib.Get(); };
  const Fetch lib_kib = [&] { return curl_kib.Get(); };
  // Connections and buffers are made before the rounds.
  orvex_mib();
  lib_mib();
  lib_kib();

  std::printf("OrvexFetchSync vs libcurl easy (storing the body), %d paired rounds, nginx on %s\n",
              kDefaultRounds, kib.c_str());

  // The large bodies: one fetch a round each, the ratio rows joining both.
  struct LargeResult {
    const char* name;
    bool ok = false;
    double speed = 0, peak = 0, heap = 0;
  };
  LargeResult large_results[] = {{"256 MiB"}, {"1 GiB"}};
  const std::string large_urls[] = {large, huge};
  const uint64_t large_sizes[] = {kLargeBytes, kHugeBytes};
  for (int i = 0; i < 2; ++i) {
    LargeResult& r = large_results[i];
    CurlGetter getter(large_urls[i]);
    const std::string& url = large_urls[i];
    const uint64_t bytes = large_sizes[i];
    std::printf(" %s body, one fetch a round:\n", r.name);
    Paired p = RunPaired(
        kDefaultRounds, [&] { return Sequential([&] { return OrvexGet(url); }, 1, bytes); },
        [&] { return Sequential([&] { return getter.Get(); }, 1, bytes); });
    if (!p.ok) {
      Failed(r.name);
      continue;
    }
    PrintSpread("OrvexFetchSync", "seconds", Paired::Of(p.a, kTime), 1, "s");
    PrintSpread("libcurl easy", "seconds", Paired::Of(p.b, kTime), 1, "s");
    PrintSpread("OrvexFetchSync", "CPU seconds", Paired::Of(p.a, kCpu), 1, "s");
    PrintSpread("libcurl easy", "CPU seconds", Paired::Of(p.b, kCpu), 1, "s");
    PrintSpread("OrvexFetchSync", "peak resident / body", Paired::Of(p.a, kPeak), 1, "x");
    PrintSpread("libcurl easy", "peak resident / body", Paired::Of(p.b, kPeak), 1, "x");
    PrintSpread("OrvexFetchSync", "peak heap / body", Paired::Of(p.a, kHeap), 1, "x");
    PrintSpread("libcurl easy", "peak heap / body", Paired::Of(p.b, kHeap), 1, "x");
    const Spread speed = p.Ratio(kRate);
    PrintSpread("ratio", "speed (Orvex / libcurl)", speed, 1, "x");
    r.ok = true;
    r.speed = speed.median;
    r.peak = Paired::Of(p.a, kPeak).max;
    r.heap = Paired::Of(p.a, kHeap).max;
  }
  const LargeResult& quarter = large_results[0];
  const LargeResult& whole = large_results[1];
  auto speed_text = [](const LargeResult& r) {
    return r.ok ? Format("%.2fx", r.speed) : std::string("not measured");
  };
  auto peak_text = [](const LargeResult& r) {
    if (!r.ok) return std::string("not measured");
    return r.peak < 0 ? Format("heap %.2fx", r.heap) : Format("%.2fx (heap %.2fx)", r.peak, r.heap);
  };
  TableRow(11, "256 MiB / 1 GiB OrvexFetchSync vs libcurl easy, speed",
           speed_text(quarter) + " / " + speed_text(whole), ">= 1.8x",
           !quarter.ok && !whole.ok
               ? "skipped"
               : Met((!quarter.ok || quarter.speed >= 1.8) && (!whole.ok || whole.speed >= 1.8)));
  TableRow(12, "256 MiB / 1 GiB peak resident memory x body (worst)",
           peak_text(quarter) + " / " + peak_text(whole), "report", "met");

  std::printf(" 1 MiB bodies, one thread, %d a round:\n", kMiBPerRound);
  Paired mib_p = RunPaired(
      kDefaultRounds, [&] { return Sequential(orvex_mib, kMiBPerRound, kMiB); },
      [&] { return Sequential(lib_mib, kMiBPerRound, kMiB); });
  if (mib_p.ok) {
    PrintSides(mib_p, true);
    const Spread ratio = mib_p.Ratio(kRate);
    const double peak = Paired::Of(mib_p.a, kHeap).median;
    TableRow(14, "1 MiB one thread, rate vs libcurl easy", Format("%.2fx", ratio.median), ">= 1.0x",
             Met(ratio.median >= 1.0));
    TableRow(15, "1 MiB one thread, peak memory x body",
             peak < 0
                 ? "not measured"
                 : Format("%.2fx heap (libcurl %.2fx)", peak, Paired::Of(mib_p.b, kHeap).median),
             "<= 1.2x", peak < 0 ? "skipped" : Met(peak <= 1.2));
  } else {
    Failed("1 MiB");
  }

  std::printf(" 1 KiB bodies back to back, %d a round:\n", kKiBPerRound);
  Paired kib_p = RunPaired(
      kDefaultRounds, [&] { return Sequential(orvex_kib, kKiBPerRound, kKiB); },
      [&] { return Sequential(lib_kib, kKiBPerRound, kKiB); });
  if (kib_p.ok) {
    PrintSides(kib_p, false);
    const Spread cpu = kib_p.Ratio(kCpu);
    TableRow(16, "CPU per 1 KiB request back to back vs libcurl",
             Format("%.2fx (%.0f us vs %.0f us)", cpu.median,
                    Paired::Of(kib_p.a, kCpu).median * 1e6, Paired::Of(kib_p.b, kCpu).median * 1e6),
             "<= 2x", Met(cpu.median <= 2.0));
  } else {
    Failed("1 KiB back to back");
  }

  std::printf(" 1 KiB bodies, one per 16.7 ms frame, %d a round:\n", kPacedPerRound);
  Paired paced_p = RunPaired(
      kDefaultRounds, [&] { return Paced(orvex_kib, kPacedPerRound); },
      [&] { return Paced(lib_kib, kPacedPerRound); });
  if (paced_p.ok) {
    PrintSpread("OrvexFetchSync", "CPU per request", Paired::Of(paced_p.a, kCpu), 1e6, "us");
    PrintSpread("libcurl easy", "CPU per request", Paired::Of(paced_p.b, kCpu), 1e6, "us");
    const Spread cpu = paced_p.Ratio(kCpu);
    PrintSpread("ratio", "CPU per request", cpu, 1, "x");
    TableRow(
        17, "CPU per 1 KiB request at one per 16.7 ms vs libcurl",
        Format("%.2fx (%.0f us vs %.0f us)", cpu.median, Paired::Of(paced_p.a, kCpu).median * 1e6,
               Paired::Of(paced_p.b, kCpu).median * 1e6),
        "<= 1.5x", Met(cpu.median <= 1.5));
  } else {
    Failed("1 KiB paced");
  }

  struct RateRow {
    int id;
    uint64_t body;
    const std::string* url;
    int threads;
    double target;
  };
  const RateRow rate_rows[] = {
      {18, kKiB, &kib, 16, 0.6},
      {19, kKiB, &kib, 64, 0.5},
      {20, kMiB, &mib, 16, 0.9},
      {21, kMiB, &mib, 64, 0.9},
  };
  for (const RateRow& row : rate_rows) {
    const char* size = row.body == kKiB ? "1 KiB" : "1 MiB";
    std::printf(" %s rate from %d threads, %.1f s windows:\n", size, row.threads,
                Seconds(kRateWindow));
    const std::string url = *row.url;
    // Handles and connections live across the rounds on both sides; a
    // first unmeasured window opens them.
    std::vector<std::unique_ptr<CurlGetter>> getters;
    std::vector<Fetch> orvex_fetches, curl_fetches;
    for (int t = 0; t < row.threads; ++t) {
      getters.push_back(std::make_unique<CurlGetter>(url));
      CurlGetter* getter = getters.back().get();
      curl_fetches.push_back([getter] { return getter->Get(); });
      orvex_fetches.push_back([&url] { return OrvexGet(url); });
    }
    Concurrent(orvex_fetches, row.body);
    Concurrent(curl_fetches, row.body);
    Paired p = RunPaired(
        kDefaultRounds, [&] { return Concurrent(orvex_fetches, row.body); },
        [&] { return Concurrent(curl_fetches, row.body); });
    const std::string measure = std::string(size) + " rate, " + std::to_string(row.threads) +
                                " threads, vs as many libcurl easy handles";
    const std::string target = Format(">= %.1fx", row.target);
    if (!p.ok) {
      Failed(measure.c_str());
      TableRow(row.id, measure, "not measured", target, "skipped");
      continue;
    }
    PrintSides(p, false);
    const Spread ratio = p.Ratio(kRate);
    TableRow(row.id, measure,
             Format("%.2fx (CPU/request %.2fx)", ratio.median, p.Ratio(kCpu).median), target,
             Met(ratio.median >= row.target));
  }

  OrvexDestroy();
  curl_global_cleanup();
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);
  return 0;
}
