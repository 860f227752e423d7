// Drives Morwire requests the way a caller does, and records what the
// handlers saw: a test executor with its own thread, a scripted upload
// provider and a request runner that can cancel at each stage.
#ifndef MORWIRE_TESTS_HTTP_REQUEST_DRIVER_H_
#define MORWIRE_TESTS_HTTP_REQUEST_DRIVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "morwire/cronet_c.h"

namespace morwire_test {

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// Whether threaded executors lend their thread to the network
// (Cronet_Executor_LendThread), as the SDK's does: the suite runs once
// without and once with MORWIRE_TEST_LEND_THREAD=1.
bool LendThreads();

// One worker thread running runnables in order, like a game's callback thread.
class TestExecutor {
 public:
  TestExecutor();
  ~TestExecutor();
  Cronet_ExecutorPtr get() const { return executor_; }
  std::thread::id thread_id() const { return worker_.get_id(); }
  // The worker drives the requests' network work too.
  bool lends() const { return lends_; }

 private:
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable);
  static bool HasWork(void* self);
  void Loop();

  std::mutex mutex_;
  std::condition_variable wakeup_;
  std::deque<Cronet_RunnablePtr> queue_;  // guarded by mutex_
  bool stop_ = false;                     // guarded by mutex_
  // Written under mutex_; read by a lending worker's network wait without it.
  std::atomic<bool> has_work_{false};
  bool lends_ = false;  // set before the worker starts
  Cronet_ExecutorPtr executor_ = nullptr;
  std::thread worker_;
};

// Paths as the stack's interface carries them (UTF-8 text) and back, by the
// standard library's own conversion rather than the stack's.
std::filesystem::path PathOfUtf8(const std::string& utf8);
std::string Utf8OfPath(const std::filesystem::path& path);

// A started engine, by default with its own storage directory.
class TestEngine {
 public:
  struct Settings {
    uint32_t connect_timeout_ms = 0;
    uint32_t stall_timeout_ms = 0;
    std::string ca_bundle;
    bool http2 = true;
    std::optional<uint32_t> network_spin_us;  // unset: the engine's default
    std::string storage_name;                 // UTF-8; set: the storage directory is called so
    bool storage = true;                      // false: the engine starts without a storage path
    // Set: this existing directory (UTF-8) is the storage path, kept after
    // the engine, so a later engine finds what this one stored.
    std::string storage_dir;
    Cronet_EngineParams_HTTP_CACHE_MODE cache_mode = Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED;
    int64_t cache_max_size = 0;
  };
  TestEngine() : TestEngine(Settings()) {}
  explicit TestEngine(const Settings& settings);
  ~TestEngine();
  Cronet_EnginePtr get() const { return engine_; }
  const std::string& storage() const { return storage_; }  // UTF-8
  Cronet_RESULT start_result() const { return start_result_; }

 private:
  Cronet_EnginePtr engine_ = nullptr;
  std::string storage_;
  std::filesystem::path root_;  // removed with the engine
  Cronet_RESULT start_result_ = Cronet_RESULT_SUCCESS;
};

enum class CancelAt { kNever, kAfterStart, kRedirect, kResponseStarted, kFirstRead };

struct RequestOptions {
  std::string method = "GET";
  HeaderPairs headers;
  std::optional<std::string> body;  // sent through an upload provider
  bool chunked_upload = false;      // provider length -1, last chunk flagged
  size_t upload_piece = 7000;       // most bytes the provider hands over per read
  bool upload_on_executor = false;  // provider called on its own executor
  bool content_md5 = false;
  bool disable_cache = false;
  uint64_t buffer_size = 64 * 1024;
  bool follow_redirects = true;
  // A slow callback thread: OnResponseStarted holds its first read this long.
  std::chrono::milliseconds first_read_delay{0};
  CancelAt cancel_at = CancelAt::kNever;
  uint32_t connect_timeout_ms = 0;  // the request's own; 0: the engine's
};

struct Outcome {
  std::vector<std::string> events;  // "redirect", "started", "read", "succeeded", "failed", "canceled"
  std::vector<std::string> redirects;  // new locations, in order
  int status = 0;
  std::string status_text;
  HeaderPairs headers;
  std::string protocol;
  bool was_cached = false;
  std::string url;
  std::vector<std::string> url_chain;
  std::string body;
  int reads = 0;
  uint64_t largest_read = 0;
  bool has_error = false;
  Cronet_Error_ERROR_CODE error_code = Cronet_Error_ERROR_CODE_ERROR_OTHER;
  int internal_error_code = 0;
  std::string error_message;
  int finals = 0;
  bool all_on_executor = true;  // every handler ran on the executor's thread
  int upload_rewinds = 0;
  bool upload_closed = false;
  bool timed_out = false;  // no final handler within the test's bound

  std::string Header(const std::string& name) const;  // first value, any case
  std::string LastEvent() const { return events.empty() ? "" : events.back(); }
};

// Runs one request to its end (bounded by `limit`), destroys it, and
// returns what the handlers saw.
Outcome Fetch(Cronet_EnginePtr engine, TestExecutor& executor, const std::string& url,
              const RequestOptions& options = RequestOptions(),
              std::chrono::seconds limit = std::chrono::seconds(60));

// Whether the suite runs under Wine, whose WinHTTP differs from Windows' in
// a few places the tests name.
bool UnderWine();

}  // namespace morwire_test

#endif  // MORWIRE_TESTS_HTTP_REQUEST_DRIVER_H_
