// Morwire's HTTP cache, on an in-process loopback origin:
//   - 1,000 fetches of one cached 16 KiB resource against 1,000 fetches of it
//     from the origin (cache off): rate, and CPU time of the process per fetch;
//   - a miss with the cache on (each URL new, its response stored on disk, or
//     in memory with BENCH_CACHE_MEMORY set, or not at all with BENCH_CACHE_OFF,
//     which shows what the two sides differ by without a cache)
//     against the same with the cache off: the cost of looking up and storing.
// The sides take turns, round by round, so load from other processes on the
// machine falls on both alike; the median round is printed.
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "morwire/cronet_c.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kFetches = 1000;
constexpr int kRounds = 5;
constexpr size_t kBodySize = 16 * 1024;

double CpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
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

struct Round {
  double seconds = 0;
  double cpu = 0;
  int cached = 0;
  int failed = 0;
};

Round Run(Engine& engine, const std::vector<std::string>& urls) {
  Round round;
  const double cpu = CpuSeconds();
  const auto start = Clock::now();
  for (const std::string& url : urls) {
    bool cached = false;
    if (!engine.Get(url, &cached)) ++round.failed;
    round.cached += cached;
  }
  round.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  round.cpu = CpuSeconds() - cpu;
  return round;
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

void Report(const char* name, const std::vector<Round>& rounds) {
  std::vector<double> rates;
  std::vector<double> cpu;
  int cached = 0;
  int failed = 0;
  for (const Round& round : rounds) {
    rates.push_back(kFetches / round.seconds);
    cpu.push_back(round.cpu * 1e6 / kFetches);
    cached += round.cached;
    failed += round.failed;
  }
  std::printf("%-28s %9.0f fetches/s  %7.1f us CPU/fetch  (%d cached, %d failed)\n", name,
              Median(rates), Median(cpu), cached, failed);
}

}  // namespace

int main() {
  orvex::testing::HttpTestServer server;
  std::string body(kBodySize, 'x');
  server.Reply("/cached", {.headers = {{"Cache-Control", "max-age=3600"}}, .body = body});
  const std::filesystem::path root =
      std::filesystem::temp_directory_path() / ("bench-cache-" + std::to_string(getpid()));
  std::filesystem::remove_all(root);

  Engine on(std::getenv("BENCH_CACHE_OFF")      ? Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED
            : std::getenv("BENCH_CACHE_MEMORY") ? Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY
                                                : Cronet_EngineParams_HTTP_CACHE_MODE_DISK,
            root / "on");
  Engine off(Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED, root / "off");
  const std::vector<std::string> same(kFetches, server.Url("/cached"));
  bool cached = false;
  on.Get(same[0], &cached);  // stored once, before the rounds

  std::vector<Round> hits, origin, miss_on, miss_off;
  for (int r = 0; r < kRounds; ++r) {
    hits.push_back(Run(on, same));
    origin.push_back(Run(off, same));
    // Every URL new, so each fetch is a miss that the cache on also stores.
    std::vector<std::string> fresh_on, fresh_off;
    for (int i = 0; i < kFetches; ++i) {
      const std::string path = "/miss/" + std::to_string(r) + "/" + std::to_string(i);
      server.Reply(path + "/on", {.headers = {{"Cache-Control", "max-age=3600"}}, .body = body});
      server.Reply(path + "/off", {.headers = {{"Cache-Control", "max-age=3600"}}, .body = body});
      fresh_on.push_back(server.Url(path + "/on"));
      fresh_off.push_back(server.Url(path + "/off"));
    }
    miss_on.push_back(Run(on, fresh_on));
    miss_off.push_back(Run(off, fresh_off));
  }
  std::printf("%d fetches of a %zu-byte resource per round, median of %d rounds\n", kFetches,
              kBodySize, kRounds);
  Report("hit (cache on)", hits);
  Report("origin (cache off)", origin);
  Report("miss, cache on (stored)", miss_on);
  Report("miss, cache off", miss_off);
  std::vector<double> on_times, off_times;
  for (int r = 0; r < kRounds; ++r) {
    on_times.push_back(miss_on[r].seconds);
    off_times.push_back(miss_off[r].seconds);
  }
  std::printf("miss cost of the cache: %+.1f%% time\n",
              (Median(on_times) / Median(off_times) - 1) * 100);
  std::filesystem::remove_all(root);
  return 0;
}
