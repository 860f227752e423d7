// Morwire's HTTP cache, on an in-process loopback origin:
//   - 1,000 fetches of one cached 16 KiB resource against 1,000 fetches of it
//     from the origin (cache off): rate, and CPU time of the process per fetch;
//   - a miss with the cache on (each URL new, its response stored on disk, or
//     in memory) against the same with the cache off: what looking up and
//     storing cost. Each such round runs on an engine of its own, on an empty
//     folder, and its CPU time runs to the engine's shutdown, which waits for
//     the store's writer: the write of every miss is counted, though it runs
//     on another thread after the fetch has ended. The wall time stops at the
//     last fetch's end, which is what a game waits for.
//   - revalidations: a response that must be revalidated (no-cache, an ETag)
//     fetched again and again, each a 304 from the origin and the body from
//     the disk cache, against the same fetches with the cache off (each a
//     200 with the body): what a 304 costs, its update of the entry
//     included (counted to the engine's shutdown, as for a miss).
// The sides take turns (A B, then B A), and a comparison is the median of the
// per-round ratios (bench/common). A miss round is short (1,000 fetches) and
// the two sides differ by a few percent, so the miss and revalidation pairs
// run more rounds, after one unmeasured round of each side, so that the
// first measured round of neither pays for cold allocator pages or files. BENCH_CACHE_OFF runs the
// cache-on sides with the cache off too, which shows how far two equal sides differ.
#include <sys/resource.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "morwire/cronet_c.h"
#include "paired_rounds.h"

namespace {

using orvex_bench::Paired;
using orvex_bench::Sample;

constexpr int kFetches = 1000;
constexpr size_t kBodySize = 16 * 1024;
constexpr double kMissTarget = 1.05;
// Odd, so that the median is one round's ratio.
constexpr int kMissRounds = 21;

// `rounds` paired rounds of `a` and `b` after one unmeasured run of each.
orvex_bench::Paired WarmedPairs(int rounds, const std::function<orvex_bench::Sample()>& a,
                                const std::function<orvex_bench::Sample()>& b) {
  a();
  b();
  return orvex_bench::RunPaired(rounds, a, b);
}

// Runs handlers on the thread that waits for them: the caller blocks on a
// condition variable, as OrvexSDK's blocking fetch does.
class Waiter {
 public:
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
    auto* waiter = static_cast<Waiter*>(Cronet_Executor_GetClientContext(self));
    std::lock_guard<std::mutex> lock(waiter->mutex_);
    waiter->queue_.push_back(runnable);
    waiter->ready_.notify_one();
  }
  // Runs runnables until `done` holds.
  void RunUntil(const bool& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!done) {
      ready_.wait(lock, [this] { return !queue_.empty(); });
      Cronet_RunnablePtr runnable = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Cronet_Runnable_Run(runnable);
      Cronet_Runnable_Destroy(runnable);
      lock.lock();
    }
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Cronet_RunnablePtr> queue_;
};

struct Fetch {
  Cronet_BufferPtr buffer = nullptr;
  bool done = false;
  size_t bytes = 0;
  bool cached = false;

  static Fetch* From(Cronet_UrlRequestCallbackPtr callback) {
    return static_cast<Fetch*>(Cronet_UrlRequestCallback_GetClientContext(callback));
  }
  static void Redirect(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                       Cronet_UrlResponseInfoPtr, Cronet_String) {
    Cronet_UrlRequest_FollowRedirect(request);
  }
  static void Started(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                      Cronet_UrlResponseInfoPtr info) {
    From(callback)->cached = Cronet_UrlResponseInfo_was_cached_get(info);
    Cronet_UrlRequest_Read(request, From(callback)->buffer);
  }
  static void Read(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                   Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer, uint64_t bytes) {
    From(callback)->bytes += bytes;
    Cronet_UrlRequest_Read(request, buffer);
  }
  static void Done(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                   Cronet_UrlResponseInfoPtr) {
    From(callback)->done = true;
  }
  static void Failed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                     Cronet_UrlResponseInfoPtr, Cronet_ErrorPtr) {
    From(callback)->done = true;
  }
};

class Engine {
 public:
  Engine(Cronet_EngineParams_HTTP_CACHE_MODE mode, const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    engine_ = Cronet_Engine_Create();
    Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
    Cronet_EngineParams_storage_path_set(params, dir.c_str());
    Cronet_EngineParams_http_cache_mode_set(params, mode);
    Cronet_EngineParams_http_cache_max_size_set(params, 256ll << 20);
    Cronet_Engine_StartWithParams(engine_, params);
    Cronet_EngineParams_Destroy(params);
    executor_ = Cronet_Executor_CreateWith(&Waiter::Execute);
    Cronet_Executor_SetClientContext(executor_, &waiter_);
    buffer_ = Cronet_Buffer_Create();
    Cronet_Buffer_InitWithAlloc(buffer_, 64 * 1024);
  }
  ~Engine() {
    Cronet_Buffer_Destroy(buffer_);
    Cronet_Executor_Destroy(executor_);
    Cronet_Engine_Shutdown(engine_);
    Cronet_Engine_Destroy(engine_);
  }

  // One GET to its end; false when it failed or fell short.
  bool Get(const std::string& url, bool* cached) {
    Fetch fetch;
    fetch.buffer = buffer_;
    Cronet_UrlRequestCallbackPtr callback =
        Cronet_UrlRequestCallback_CreateWith(&Fetch::Redirect, &Fetch::Started, &Fetch::Read,
                                             &Fetch::Done, &Fetch::Failed, &Fetch::Done);
    Cronet_UrlRequestCallback_SetClientContext(callback, &fetch);
    Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
    Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
    Cronet_UrlRequest_InitWithParams(request, engine_, url.c_str(), params, callback, executor_);
    Cronet_UrlRequestParams_Destroy(params);
    Cronet_UrlRequest_Start(request);
    waiter_.RunUntil(fetch.done);
    Cronet_UrlRequest_Destroy(request);
    Cronet_UrlRequestCallback_Destroy(callback);
    *cached = fetch.cached;
    return fetch.bytes == kBodySize;
  }

 private:
  Cronet_EnginePtr engine_ = nullptr;
  Cronet_ExecutorPtr executor_ = nullptr;
  Cronet_BufferPtr buffer_ = nullptr;
  Waiter waiter_;
};

// The process's user and system CPU time and its page faults: where a miss's
// CPU goes (the kernel's share, fresh memory), beside the sample's sum.
enum UsageFigure { kUser, kSystem, kFaults };
struct Usage {
  double user = 0;
  double system = 0;
  long faults = 0;
  Usage operator-(const Usage& o) const {
    return {user - o.user, system - o.system, faults - o.faults};
  }
};
Usage UsageNow() {
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return {orvex_bench::TimevalSeconds(r.ru_utime), orvex_bench::TimevalSeconds(r.ru_stime),
          r.ru_minflt + r.ru_majflt};
}

// One round of fetches, each to its end. `engine` is shut down (its writes
// waited for) inside the round's CPU time, after its wall time. Its extra
// figures, per fetch: user and system CPU seconds, page faults (UsageFigure).
Sample Run(std::unique_ptr<Engine> engine, const std::vector<std::string>& urls) {
  Sample s;
  s.ok = true;
  const Usage before = UsageNow();
  const double cpu = orvex_bench::ProcessCpuSeconds();
  const auto start = orvex_bench::Clock::now();
  for (const std::string& url : urls) {
    bool cached = false;
    if (!engine->Get(url, &cached)) s.ok = false;
  }
  s.seconds = orvex_bench::Seconds(orvex_bench::Clock::now() - start);
  engine.reset();
  s.cpu = orvex_bench::ProcessCpuSeconds() - cpu;
  s.ops = static_cast<double>(urls.size());
  const Usage used = UsageNow() - before;
  s.extra = {used.user / s.ops, used.system / s.ops, static_cast<double>(used.faults) / s.ops};
  return s;
}

// Fetches of one URL on an engine that lives across rounds; `cached` counts
// the fetches that the cache answered.
Sample RunSame(Engine& engine, const std::string& url, int* cached) {
  return orvex_bench::Timed([&](Sample& s) {
    s.ok = true;
    for (int i = 0; i < kFetches; ++i) {
      bool hit = false;
      if (!engine.Get(url, &hit)) s.ok = false;
      *cached += hit;
    }
    s.ops = kFetches;
  });
}

double Rate(const Sample& s) {
  return s.Rate();
}
double Cpu(const Sample& s) {
  return s.CpuPerOp();
}
double Time(const Sample& s) {
  return s.seconds;
}

void PrintSides(const char* a, const char* b, const Paired& p) {
  orvex_bench::PrintSpread(a, "fetches/s", Paired::Of(p.a, Rate), 1, "");
  orvex_bench::PrintSpread(a, "CPU per fetch", Paired::Of(p.a, Cpu), 1e6, "us");
  orvex_bench::PrintSpread(b, "fetches/s", Paired::Of(p.b, Rate), 1, "");
  orvex_bench::PrintSpread(b, "CPU per fetch", Paired::Of(p.b, Cpu), 1e6, "us");
}

}  // namespace

int main() {
  using orvex_bench::Format;
  using orvex_bench::Met;
  using orvex_bench::TableRow;
  orvex::testing::HttpTestServer server;
  const std::string body(kBodySize, 'x');
  const orvex::testing::HttpReply reply{.headers = {{"Cache-Control", "max-age=3600"}},
                                        .body = body};
  server.Reply("/cached", reply);
  server.Reply("/miss", reply);  // every query a URL of its own
  server.Handle("/revalidated", [&body](const orvex::testing::HttpRequest& request) {
    if (request.Header("If-None-Match") == "\"v1\"") {
      return orvex::testing::HttpReply{.status = 304, .headers = {{"Cache-Control", "no-cache"}}};
    }
    return orvex::testing::HttpReply{.headers = {{"Cache-Control", "no-cache"}, {"ETag", "\"v1\""}},
                                     .body = body};
  });
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("bench-cache-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);
  const bool cache_off = std::getenv("BENCH_CACHE_OFF") != nullptr;
  // BENCH_CACHE_PROFILE=disk|memory|off runs one unpaired round of misses of
  // that mode and stops: a short run to count under a profiler.
  // BENCH_CACHE_PROFILE_ROUNDS=N runs N such rounds, each on an engine and a
  // folder of its own, as the paired rounds do, so that a profile of the
  // later ones shows a warm process rather than its first allocations.
  if (const char* profile = std::getenv("BENCH_CACHE_PROFILE")) {
    const std::string mode = profile;
    const auto chosen = mode == "disk"     ? Cronet_EngineParams_HTTP_CACHE_MODE_DISK
                        : mode == "memory" ? Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY
                                           : Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED;
    const char* rounds_text = std::getenv("BENCH_CACHE_PROFILE_ROUNDS");
    const int profile_rounds = std::max(1, rounds_text ? std::atoi(rounds_text) : 1);
    bool ok = true;
    for (int r = 0; r < profile_rounds; ++r) {
      const std::string name = "profile-" + std::to_string(r);
      std::vector<std::string> urls;
      for (int i = 0; i < kFetches; ++i) {
        urls.push_back(server.Url("/miss?" + name + "-" + std::to_string(i)));
      }
      const Sample s = Run(std::make_unique<Engine>(chosen, root / name), urls);
      std::filesystem::remove_all(root / name);
      std::printf(
          "%s: %d misses, %.1f us CPU each (user %.1f, system %.1f), %.2f page faults each, %s\n",
          mode.c_str(), kFetches, s.CpuPerOp() * 1e6, s.extra[kUser] * 1e6, s.extra[kSystem] * 1e6,
          s.extra[kFaults], s.ok ? "ok" : "a fetch failed");
      ok = ok && s.ok;
    }
    std::filesystem::remove_all(root);
    return ok ? 0 : 1;
  }
  const int rounds = orvex_bench::kDefaultRounds;
  std::printf("%d fetches of a %zu-byte resource per round, %d rounds (%d for misses and 304s)%s\n",
              kFetches, kBodySize, rounds, kMissRounds,
              cache_off ? " (BENCH_CACHE_OFF: both sides without a cache)" : "");

  // Hits against the origin.
  {
    Engine on(cache_off ? Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED
                        : Cronet_EngineParams_HTTP_CACHE_MODE_DISK,
              root / "hits");
    Engine off(Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED, root / "origin");
    const std::string url = server.Url("/cached");
    bool cached = false;
    on.Get(url, &cached);  // stored once, before the rounds
    int hits = 0;
    int ignored = 0;
    const Paired p = orvex_bench::RunPaired(
        rounds, [&] { return RunSame(on, url, &hits); },
        [&] { return RunSame(off, url, &ignored); });
    std::printf(
        "hit (cache on, disk) against the origin (cache off): %d of %d answered by the cache\n",
        hits, rounds * kFetches);
    if (!p.ok) {
      std::printf("a fetch failed\n");
      TableRow(60, "cached 16 KiB fetch rate vs origin", "failed", "report", "skipped");
    } else {
      PrintSides("hit", "origin", p);
      const auto rate = p.Ratio(Rate);
      const auto cpu = p.Ratio(Cpu);
      TableRow(60, "cached 16 KiB fetch rate vs origin",
               Format("%.2fx (%.0f vs %.0f /s)", rate.median, Paired::Of(p.a, Rate).median,
                      Paired::Of(p.b, Rate).median),
               "report", "met");
      TableRow(61, "cached 16 KiB fetch CPU vs origin",
               Format("%.2fx (%.0f vs %.0f us)", cpu.median, Paired::Of(p.a, Cpu).median * 1e6,
                      Paired::Of(p.b, Cpu).median * 1e6),
               "report", "met");
    }
  }

  // Misses, cache on against cache off, for each store.
  struct Store {
    const char* name;
    Cronet_EngineParams_HTTP_CACHE_MODE mode;
    int row;
  };
  const Store kStores[] = {{"disk", Cronet_EngineParams_HTTP_CACHE_MODE_DISK, 62},
                           {"memory", Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY, 64}};
  int round = 0;
  for (const Store& store : kStores) {
    auto side = [&](Cronet_EngineParams_HTTP_CACHE_MODE mode, const char* tag) {
      const std::string name = std::string(store.name) + "-" + tag + "-" + std::to_string(round++);
      std::vector<std::string> urls;
      for (int i = 0; i < kFetches; ++i) {
        urls.push_back(server.Url("/miss?" + name + "-" + std::to_string(i)));
      }
      auto engine = std::make_unique<Engine>(mode, root / name);
      const Sample s = Run(std::move(engine), urls);
      // Untimed: each round starts on the same file system, not on the
      // folders of every round before it.
      std::filesystem::remove_all(root / name);
      return s;
    };
    const Paired p = WarmedPairs(
        kMissRounds,
        [&] {
          return side(cache_off ? Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED : store.mode, "on");
        },
        [&] { return side(Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED, "off"); });
    std::printf("miss, %s cache on (each stored) against cache off\n", store.name);
    const std::string time_measure = std::string("miss, ") + store.name + " cache on vs off, time";
    const std::string cpu_measure =
        std::string("miss, ") + store.name + " cache on vs off, CPU (writes too)";
    if (!p.ok) {
      std::printf("a fetch failed\n");
      TableRow(store.row, time_measure, "failed", "<= 1.05x", "skipped");
      continue;
    }
    PrintSides("miss, cache on", "miss, cache off", p);
    for (const auto& [side, samples] :
         {std::pair{"miss, cache on", &p.a}, {"miss, cache off", &p.b}}) {
      orvex_bench::PrintSpread(side, "user CPU per fetch",
                               Paired::Of(*samples, [](const Sample& s) { return s.extra[kUser]; }),
                               1e6, "us");
      orvex_bench::PrintSpread(
          side, "system CPU per fetch",
          Paired::Of(*samples, [](const Sample& s) { return s.extra[kSystem]; }), 1e6, "us");
      orvex_bench::PrintSpread(
          side, "page faults per fetch",
          Paired::Of(*samples, [](const Sample& s) { return s.extra[kFaults]; }), 1, "");
    }
    const auto time = p.Ratio(Time);
    const auto cpu = p.Ratio(Cpu);
    orvex_bench::PrintSpread("on / off", "time", time, 1, "x");
    orvex_bench::PrintSpread("on / off", "CPU", cpu, 1, "x");
    TableRow(store.row, time_measure,
             Format("%+.1f%% (%.0f vs %.0f /s)", (time.median - 1) * 100,
                    Paired::Of(p.a, Rate).median, Paired::Of(p.b, Rate).median),
             "<= +5%", Met(time.median <= kMissTarget));
    TableRow(store.row + 1, cpu_measure,
             Format("%+.1f%% (%.0f vs %.0f us)", (cpu.median - 1) * 100,
                    Paired::Of(p.a, Cpu).median * 1e6, Paired::Of(p.b, Cpu).median * 1e6),
             "<= +5%", Met(cpu.median <= kMissTarget));
  }

  // Revalidations: each round on an engine of its own; the cache's side
  // stores the response with its first fetch.
  {
    const std::vector<std::string> urls(kFetches, server.Url("/revalidated"));
    int round304 = 0;
    auto side = [&](Cronet_EngineParams_HTTP_CACHE_MODE mode, const char* tag) {
      const std::string name = std::string("revalidated-") + tag + "-" + std::to_string(round304++);
      const Sample s = Run(std::make_unique<Engine>(mode, root / name), urls);
      std::filesystem::remove_all(root / name);
      return s;
    };
    const Paired p = WarmedPairs(
        kMissRounds,
        [&] {
          return side(cache_off ? Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED
                                : Cronet_EngineParams_HTTP_CACHE_MODE_DISK,
                      "on");
        },
        [&] { return side(Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED, "off"); });
    std::printf(
        "304 from the origin and the body from the disk cache, against a 200 with the body (cache "
        "off)\n");
    if (!p.ok) {
      std::printf("a fetch failed\n");
      TableRow(66, "304 revalidation, disk cache, CPU vs 200 (cache off)", "failed", "report",
               "skipped");
    } else {
      PrintSides("304 + cache", "200, cache off", p);
      const auto cpu = p.Ratio(Cpu);
      TableRow(66, "304 revalidation, disk cache, CPU vs 200 (cache off)",
               Format("%.2fx (%.0f vs %.0f us)", cpu.median, Paired::Of(p.a, Cpu).median * 1e6,
                      Paired::Of(p.b, Cpu).median * 1e6),
               "report", "met");
    }
  }
  std::filesystem::remove_all(root);
  return 0;
}
