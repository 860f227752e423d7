// Morwire's HTTP path against peers, all on one nginx over loopback
// (HTTP/1.1, no TLS, so the stacks and not the ciphers are compared):
//   - throughput of a 256 MiB body, as a ratio to a libcurl easy handle in
//     this process that, like Morwire's side here, counts the body and drops it;
//   - 1 KiB requests one after another over one kept-alive connection, as a
//     ratio to a plain libcurl easy-handle loop;
//   - Morwire's peak resident memory during the big transfer, beyond the
//     process's baseline.
// The two sides of each ratio take turns, round by round, so load from other
// processes on the machine falls on both alike.
// Morwire is driven the way OrvexSDK drives it: the handlers run on one
// executor thread that sleeps when it runs out of runnables, as the SDK's
// callback executor does by default, and the calling thread sleeps until the
// final handler wakes it, as the SDK's blocking fetch does.
#include <curl/curl.h>
#include <dirent.h>
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "morwire/cronet_c.h"
#include "nginx_fixture.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint64_t kBigSize = 256ull << 20;
constexpr int kBigRounds = 7;
constexpr int kSmallRounds = 6;
constexpr int kSmallPerRound = 500;

double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

long StatusKib(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  }
  return 0;
}

// What one thread of the process has spent: CPU seconds (its CPU clock),
// the user and system parts of it (the kernel's ticks, coarse), and how often
// it went to sleep (voluntary context switches), each wake-up a hand-off.
struct ThreadUse {
  double cpu = 0;
  double user = 0;
  double system = 0;
  double sleeps = 0;
  ThreadUse& operator+=(const ThreadUse& other) {
    cpu += other.cpu;
    user += other.user;
    system += other.system;
    sleeps += other.sleeps;
    return *this;
  }
  ThreadUse operator-(const ThreadUse& other) const {
    return {cpu - other.cpu, user - other.user, system - other.system, sleeps - other.sleeps};
  }
};

// Each thread of the process, keyed "name/tid".
std::map<std::string, ThreadUse> ThreadUses() {
  std::map<std::string, ThreadUse> uses;
  DIR* dir = opendir("/proc/self/task");
  if (!dir) return uses;
  const double tick = 1.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const std::string task = std::string("/proc/self/task/") + entry->d_name;
    std::string name;
    std::getline(std::ifstream(task + "/comm"), name);
    // Linux's CPU clock of one thread of this process, named by its id.
    const unsigned tid = static_cast<unsigned>(std::atoi(entry->d_name));
    const auto clock = static_cast<clockid_t>((~tid << 3) | 6);
    timespec spent{};
    if (clock_gettime(clock, &spent) != 0) continue;
    ThreadUse use;
    use.cpu = static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
    // utime and stime are fields 14 and 15, counted after the name's ")".
    std::string stat;
    std::getline(std::ifstream(task + "/stat"), stat);
    const size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      std::istringstream fields(stat.substr(close + 2));
      std::string field;
      for (int i = 3; i <= 15 && fields >> field; ++i) {
        if (i == 14) use.user = std::atof(field.c_str()) * tick;
        if (i == 15) use.system = std::atof(field.c_str()) * tick;
      }
    }
    std::ifstream status(task + "/status");
    std::string line;
    while (std::getline(status, line)) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0) {
        use.sleeps = std::atof(line.c_str() + std::strlen("voluntary_ctxt_switches:"));
      }
    }
    uses[name + "/" + entry->d_name] = use;
  }
  closedir(dir);
  return uses;
}

// One worker thread, as a game's callback thread, asleep while it has nothing
// to run.
class Executor {
 public:
  Executor() {
    executor_ = Cronet_Executor_CreateWith(&Execute);
    Cronet_Executor_SetClientContext(executor_, this);
    worker_ = std::thread([this] { Loop(); });
  }
  ~Executor() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wakeup_.notify_one();
    worker_.join();
    Cronet_Executor_Destroy(executor_);
  }
  Cronet_ExecutorPtr get() const { return executor_; }

 private:
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
    auto* executor = static_cast<Executor*>(Cronet_Executor_GetClientContext(self));
    {
      std::lock_guard<std::mutex> lock(executor->mutex_);
      executor->queue_.push_back(runnable);
    }
    executor->wakeup_.notify_one();
  }
  void Loop() {
    pthread_setname_np(pthread_self(), "bench-executor");
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wakeup_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (stop_) break;
      Cronet_RunnablePtr runnable = queue_.front();
      queue_.pop_front();
      lock.unlock();
      Cronet_Runnable_Run(runnable);
      Cronet_Runnable_Destroy(runnable);
      lock.lock();
    }
    for (Cronet_RunnablePtr runnable : queue_) Cronet_Runnable_Destroy(runnable);
  }

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Cronet_RunnablePtr> queue_;
  bool stop_ = false;
  Cronet_ExecutorPtr executor_;
  std::thread worker_;
};

// One request to its end; the body is counted and dropped, as a streaming
// consumer would. The caller blocks on a future, as a game's blocking fetch does.
struct Transfer {
  Cronet_BufferPtr buffer = nullptr;
  uint64_t bytes = 0;
  uint64_t reads = 0;
  std::promise<bool> done;

  static Transfer* From(Cronet_UrlRequestCallbackPtr callback) {
    return static_cast<Transfer*>(Cronet_UrlRequestCallback_GetClientContext(callback));
  }
  static void Redirect(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                       Cronet_UrlResponseInfoPtr, Cronet_String) {
    Cronet_UrlRequest_FollowRedirect(request);
  }
  static void Started(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                      Cronet_UrlResponseInfoPtr) {
    Cronet_UrlRequest_Read(request, From(callback)->buffer);
  }
  static void Read(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                   Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer, uint64_t bytes) {
    From(callback)->bytes += bytes;
    ++From(callback)->reads;
    Cronet_UrlRequest_Read(request, buffer);
  }
  static void Succeeded(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                        Cronet_UrlResponseInfoPtr) {
    From(callback)->done.set_value(true);
  }
  static void Failed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                     Cronet_UrlResponseInfoPtr, Cronet_ErrorPtr error) {
    std::fprintf(stderr, "request failed: %s\n", Cronet_Error_message_get(error));
    From(callback)->done.set_value(false);
  }
  static void Canceled(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                       Cronet_UrlResponseInfoPtr) {
    From(callback)->done.set_value(false);
  }
};

// `caller_waits` tells the stack that the caller blocks until the end, as
// OrvexFetchSync does for every request it makes.
bool MorwireFetch(Cronet_EnginePtr engine, Executor& executor, const std::string& url,
                  Cronet_BufferPtr buffer, uint64_t* bytes, uint64_t* reads = nullptr,
                  bool caller_waits = false) {
  Transfer transfer;
  transfer.buffer = buffer;
  std::future<bool> done = transfer.done.get_future();
  Cronet_UrlRequestCallbackPtr callback = Cronet_UrlRequestCallback_CreateWith(
      &Transfer::Redirect, &Transfer::Started, &Transfer::Read, &Transfer::Succeeded,
      &Transfer::Failed, &Transfer::Canceled);
  Cronet_UrlRequestCallback_SetClientContext(callback, &transfer);
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  Cronet_UrlRequestParams_caller_waits_set(params, caller_waits);
  Cronet_UrlRequest_InitWithParams(request, engine, url.c_str(), params, callback, executor.get());
  Cronet_UrlRequestParams_Destroy(params);
  const bool ok = Cronet_UrlRequest_Start(request) == Cronet_RESULT_SUCCESS && done.get();
  Cronet_UrlRequest_Destroy(request);
  Cronet_UrlRequestCallback_Destroy(callback);
  if (bytes) *bytes = transfer.bytes;
  if (reads) *reads = transfer.reads;
  return ok;
}

size_t Discard(char*, size_t size, size_t count, void*) {
  return size * count;
}

void PrintVerdict(const char* what, bool met) {
  std::printf("  %-28s %s\n", what, met ? "met" : "NOT MET");
}

double ProcessSeconds() {
  timespec spent{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

double ThreadSeconds() {
  timespec spent{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

}  // namespace

// `bench-fetch --small` runs only the request-rate part, `--big` only the
// throughput part, for profiling one of them.
int main(int argc, char** argv) {
  const bool small_only =
      argc > 1 && (std::strcmp(argv[1], "--small") == 0 || std::strcmp(argv[1], "--crowd") == 0);
  const bool big_only = argc > 1 && std::strcmp(argv[1], "--big") == 0;
  std::string error;
  auto nginx = orvex::testing::NginxServer::Start(
      {.files = {{"256m.bin", small_only ? 0 : kBigSize}, {"1k.bin", 1024}}}, &error);
  if (!nginx) {
    std::fprintf(stderr, "bench-fetch: %s\n", error.c_str());
    return 1;
  }
  const std::string big_url = nginx->HttpUrl("/256m.bin");
  const std::string small_url = nginx->HttpUrl("/1k.bin");
  std::printf("bench-fetch: nginx on 127.0.0.1:%u, HTTP/1.1\n", nginx->http_port());

  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_EngineParams_user_agent_set(params, "bench-fetch");
  Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
  Executor executor;
  Cronet_BufferPtr buffer = Cronet_Buffer_Create();
  Cronet_Buffer_InitWithAlloc(buffer, 1 << 20);
  // Warm the engine and its thread before the baseline is taken.
  MorwireFetch(engine, executor, small_url, buffer, nullptr);

  // Throughput: the best round of each side, the two taking turns.
  CURL* big_easy = curl_easy_init();
  curl_easy_setopt(big_easy, CURLOPT_URL, big_url.c_str());
  curl_easy_setopt(big_easy, CURLOPT_WRITEFUNCTION, &Discard);
  double curl_best = 1e9;
  double morwire_best = 1e9;
  double curl_cpu = 0, morwire_cpu_big = 0;  // process CPU seconds, all rounds
  long peak_over_kib = 0;
  uint64_t reads = 0;
  for (int round = 0; round < (small_only ? 0 : kBigRounds); ++round) {
    auto start = Clock::now();
    double cpu_start = ProcessSeconds();
    if (curl_easy_perform(big_easy) != CURLE_OK) {
      std::fprintf(stderr, "bench-fetch: libcurl failed\n");
      return 1;
    }
    curl_best = std::min(curl_best, Seconds(Clock::now() - start));
    curl_cpu += ProcessSeconds() - cpu_start;

    // Resets the peak resident size to the current one.
    std::ofstream("/proc/self/clear_refs") << "5";
    const long baseline = StatusKib("VmRSS:");
    uint64_t bytes = 0;
    start = Clock::now();
    cpu_start = ProcessSeconds();
    if (!MorwireFetch(engine, executor, big_url, buffer, &bytes, &reads) || bytes != kBigSize) {
      std::fprintf(stderr, "bench-fetch: the big transfer failed (%llu bytes)\n",
                   static_cast<unsigned long long>(bytes));
      return 1;
    }
    morwire_best = std::min(morwire_best, Seconds(Clock::now() - start));
    morwire_cpu_big += ProcessSeconds() - cpu_start;
    peak_over_kib = std::max(peak_over_kib, StatusKib("VmHWM:") - baseline);
  }
  curl_easy_cleanup(big_easy);
  const double mib = static_cast<double>(kBigSize) / (1 << 20);
  const double throughput_ratio = curl_best / morwire_best;
  const double peak_mib = static_cast<double>(peak_over_kib) / 1024.0;
  if (!small_only) {
    std::printf(
        "throughput, 256 MiB body:  morwire %.0f MiB/s (CPU %.2f s a transfer), libcurl easy %.0f "
        "MiB/s (CPU %.2f s)\n",
        mib / morwire_best, morwire_cpu_big / kBigRounds, mib / curl_best, curl_cpu / kBigRounds);
    std::printf(
        "  ratio %.2fx (target >= 0.90x); %llu reads of 1 MiB buffers, %.0f KiB each\n",
        throughput_ratio, static_cast<unsigned long long>(reads),
        static_cast<double>(kBigSize) / 1024.0 / static_cast<double>(std::max<uint64_t>(reads, 1)));
    std::printf(
        "peak memory during the 256 MiB transfer: %.1f MiB over baseline (target < 64 MiB)\n",
        peak_mib);
  }

  // Request rate: a plain easy-handle loop and Morwire, one connection each,
  // in alternating blocks; each side's time is the sum of its blocks. Morwire
  // runs twice a round: a plain start, and a start that says its caller waits
  // (as OrvexFetchSync's do).
  const int small_rounds = big_only ? 0 : kSmallRounds;
  const int small_requests = small_rounds * kSmallPerRound;
  CURL* easy = curl_easy_init();
  curl_easy_setopt(easy, CURLOPT_URL, small_url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Discard);
  curl_easy_perform(easy);
  double easy_seconds = 0;
  double easy_cpu = 0;
  struct MorwireSide {
    const char* name;
    bool caller_waits;
    double seconds = 0;
    std::map<std::string, ThreadUse> threads;
  };
  MorwireSide sides[] = {{"plain start", false}, {"caller waits", true}};
  for (int round = 0; round < small_rounds; ++round) {
    const double cpu_start = ThreadSeconds();
    auto start = Clock::now();
    for (int i = 0; i < kSmallPerRound; ++i) curl_easy_perform(easy);
    easy_seconds += Seconds(Clock::now() - start);
    easy_cpu += ThreadSeconds() - cpu_start;

    for (MorwireSide& side : sides) {
      const auto before = ThreadUses();
      start = Clock::now();
      for (int i = 0; i < kSmallPerRound; ++i) {
        if (!MorwireFetch(engine, executor, small_url, buffer, nullptr, nullptr,
                          side.caller_waits)) {
          return 1;
        }
      }
      side.seconds += Seconds(Clock::now() - start);
      for (const auto& [name, use] : ThreadUses()) {
        auto was = before.find(name);
        side.threads[name] += was == before.end() ? use : use - was->second;
      }
    }
  }
  curl_easy_cleanup(easy);
  if (!big_only) {
    std::printf(
        "request rate, 1 KiB bodies, one kept-alive connection (handlers on an executor that "
        "sleeps when it has nothing to run and lends no thread; the caller sleeps until the "
        "end):\n");
    std::printf("  libcurl easy loop %.0f/s, cpu per request %.0f us\n",
                small_requests / easy_seconds, easy_cpu * 1e6 / small_requests);
    for (const MorwireSide& side : sides) {
      double cpu = 0;
      for (const auto& [name, use] : side.threads) cpu += use.cpu;
      std::printf(
          "  morwire, %s: %.0f/s, cpu per request %.0f us (all threads), ratio %.2fx "
          "(target >= 0.80x)\n",
          side.name, small_requests / side.seconds, cpu * 1e6 / small_requests,
          easy_seconds / side.seconds);
      // Where the time of one request goes, thread by thread: CPU (user +
      // system) and how often the thread slept and was woken.
      std::printf("    per request:");
      for (const auto& [name, use] : side.threads) {
        if (use.cpu * 1e6 / small_requests < 1) continue;
        std::printf(" %s %.0f us (%.0f+%.0f) %.2f sleeps;", name.substr(0, name.find('/')).c_str(),
                    use.cpu * 1e6 / small_requests, use.user * 1e6 / small_requests,
                    use.system * 1e6 / small_requests, use.sleeps / small_requests);
      }
      std::printf("\n");
    }
  }
  // Many callers at once, each with its own buffer, one executor for all
  // (as OrvexFetchSync's from many threads): the network threads carry
  // several requests each. Plain starts and waiting callers' starts take
  // turns; a waiting caller may begin its request itself.
  const bool crowd = argc > 1 && std::strcmp(argv[1], "--crowd") == 0;
  if (crowd) {
    constexpr int kCallers = 16;
    constexpr int kEach = 200;
    double crowd_seconds[2] = {0, 0};
    double crowd_cpu[2] = {0, 0};
    for (int round = 0; round < kSmallRounds; ++round) {
      for (int waits = 0; waits < 2; ++waits) {
        const double cpu_start = ProcessSeconds();
        const auto start = Clock::now();
        std::vector<std::thread> callers;
        std::atomic<int> failed{0};
        for (int c = 0; c < kCallers; ++c) {
          callers.emplace_back([&] {
            Cronet_BufferPtr own = Cronet_Buffer_Create();
            Cronet_Buffer_InitWithAlloc(own, 64 << 10);
            for (int i = 0; i < kEach; ++i) {
              if (!MorwireFetch(engine, executor, small_url, own, nullptr, nullptr, waits != 0)) {
                ++failed;
              }
            }
            Cronet_Buffer_Destroy(own);
          });
        }
        for (auto& caller : callers) caller.join();
        if (failed.load() > 0) return 1;
        crowd_seconds[waits] += Seconds(Clock::now() - start);
        crowd_cpu[waits] += ProcessSeconds() - cpu_start;
      }
    }
    const double requests = static_cast<double>(kSmallRounds) * kCallers * kEach;
    std::printf("%d callers at once, 1 KiB bodies:\n", kCallers);
    for (int waits = 0; waits < 2; ++waits) {
      std::printf("  morwire, %s: %.0f/s, process cpu per request %.0f us\n",
                  waits ? "caller waits" : "plain start", requests / crowd_seconds[waits],
                  crowd_cpu[waits] * 1e6 / requests);
    }
  }

  if (!small_only) {
    PrintVerdict("throughput", throughput_ratio >= 0.9);
    PrintVerdict("peak memory", peak_mib < 64.0);
  }
  if (!big_only) {
    PrintVerdict("request rate", easy_seconds / sides[0].seconds >= 0.8);
    PrintVerdict("request rate, caller waits", easy_seconds / sides[1].seconds >= 0.8);
  }

  Cronet_Buffer_Destroy(buffer);
  return 0;
}
