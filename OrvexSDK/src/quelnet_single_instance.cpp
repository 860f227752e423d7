// The process-wide engine and the callback executor.
#include "quelnet_single_instance.h"

#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "config.h"
#include "logging.h"
#include "path_text.h"
#include "utils.h"

namespace {

constexpr const char* kUserAgent = "orvex/unitysdk";
constexpr const char* kStorageDirName = "ZelConfig";

// Whether `dir` is a directory. A check that fails for any reason other than
// "not found", and a path held by something that is not a directory, are
// reported through `ec`, as a failed creation would be.
bool StorageDirExists(const std::filesystem::path& dir, std::error_code& ec);

}  // namespace

thread_local std::vector<CallbackExecutor::AfterRunnable>* CallbackExecutor::afterRunnable =
    nullptr;

QuelnetSingleInstance* QuelnetSingleInstance::GetInstance() {
  // Never destroyed beyond its mutex: the engine outlives every caller.
  static QuelnetSingleInstance instance;
  return &instance;
}

QuelnetSingleInstance::QuelnetSingleInstance() {
  // The engine exists before any of its parameters is set.
  engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_EngineParams_user_agent_set(params, kUserAgent);
  Cronet_EngineParams_enable_quic_set(params, true);
  Cronet_EngineParams_http_cache_mode_set(params, Cronet_EngineParams_HTTP_CACHE_MODE_DISK);

  // configDir is read once, here; a later SetConfigDir does not move it.
  const std::filesystem::path storageDir = orvex::configDir / kStorageDirName;
  // A missing directory is made with its parents. Whatever else leaves no
  // directory there (a failed check, a file in its place, a failed creation)
  // is an Error line with the system's own text, and the engine starts
  // without a storage path: a game installed where its user cannot write
  // still fetches, with the stack's caches kept in memory only.
  std::error_code ec;
  bool usable = StorageDirExists(storageDir, ec);
  if (!usable && !ec) {
    // Nothing created and nothing failed: made meanwhile, or taken by a file.
    usable = std::filesystem::create_directories(storageDir, ec) ||
             (!ec && StorageDirExists(storageDir, ec));
  }
  if (!usable) {
    // Without a recorded error code there is no system text to add, so a
    // generic one still says that the creation failed.
    const std::string reason = ec ? ec.message() : std::string("unknown error");
    ORVEX_LOG(Error) << "[ORVEXSDK] Create config dir failed." << reason;
  } else {
    Cronet_EngineParams_storage_path_set(params, orvex::PathToUtf8(storageDir).c_str());
  }
  Cronet_EngineParams_enable_verbose_log_set(params, false);
  Cronet_EngineParams_enable_check_result_set(params, false);
  // Not examined: a refused start shows in every request's init result.
  Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
}

CallbackExecutor* QuelnetSingleInstance::EnsureExecutor() {
  std::lock_guard<std::mutex> lock(mutex);
  if (executor != nullptr) {
    return executor;
  }
  try {
    executor = new CallbackExecutor();
  } catch (const std::exception& e) {
    ORVEX_LOG(Error) << "[ORVEXSDK] Start callback executor failed: " << e.what();
    return nullptr;
  } catch (...) {
    ORVEX_LOG(Error) << "[ORVEXSDK] Start callback executor failed.";
    return nullptr;
  }
  return executor;
}

void QuelnetSingleInstance::DestroyExecutor() {
  std::lock_guard<std::mutex> lock(mutex);
  if (executor != nullptr && executor->RunsOnWorker()) {
    // Joining its own thread would end the process; refuse instead.
    ORVEX_LOG(Error) << "[ORVEXSDK] OrvexDestroy called from a network callback; ignored.";
    return;
  }
  // The destructor runs the stop sequence while the engine's mutex is held.
  delete std::exchange(executor, nullptr);
}

bool QuelnetSingleInstance::RunsOnWorker() {
  std::lock_guard<std::mutex> lock(mutex);
  return executor != nullptr && executor->RunsOnWorker();
}

CallbackExecutor::CallbackExecutor() {
  worker = std::thread([this] {
    orvex_common::EnsureSignalStack();
    WorkerLoop();
  });
  stackExecutor = Cronet_Executor_CreateWith(&CallbackExecutor::Execute);
  Cronet_Executor_SetClientContext(stackExecutor, this);
  // The worker may be parked already; it must move to the stack's loop now,
  // as the connections that will live there bring it no runnable before
  // that loop has run.
  if (Cronet_Executor_LendThread(stackExecutor)) {
    lendsThread.store(true, std::memory_order_release);
    parker.Notify();
  }
}

CallbackExecutor::~CallbackExecutor() {
  {
    std::lock_guard<std::mutex> lock(mutex);
    stop.store(true, std::memory_order_relaxed);
    pending.store(true, std::memory_order_release);
  }
  WakeWorker();
  worker.join();
  Cronet_Executor_Destroy(stackExecutor);
}

void CallbackExecutor::Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
  auto* executor = static_cast<CallbackExecutor*>(Cronet_Executor_GetClientContext(self));
  bool queued = false;
  {
    std::lock_guard<std::mutex> lock(executor->mutex);
    if (!executor->stop.load(std::memory_order_relaxed)) {
      executor->queue.push_back(runnable);
      executor->pending.store(true, std::memory_order_release);
      queued = true;
    }
  }
  if (queued) {
    // After unlocking, so the woken worker does not block on the mutex;
    // a worker that is awake costs no wake-up.
    executor->WakeWorker();
  } else {
    Cronet_Runnable_Destroy(runnable);
  }
}

bool CallbackExecutor::CallAfterRunnable(void (*call)(void*), void* context) {
  if (afterRunnable == nullptr) {
    return false;
  }
  try {
    afterRunnable->push_back({call, context});
  } catch (...) {
    return false;
  }
  return true;
}

bool CallbackExecutor::HasPending(void* self) {
  return static_cast<CallbackExecutor*>(self)->pending.load(std::memory_order_acquire);
}

void CallbackExecutor::WakeWorker() {
  // Both, as the worker may still be in parker when lending begins.
  parker.Notify();
  if (lendsThread.load(std::memory_order_acquire)) Cronet_Executor_WakeNetwork(stackExecutor);
}

void CallbackExecutor::WorkerLoop() {
  // The two lists trade places at every batch and keep their room, so a
  // steady stream of runnables allocates nothing.
  std::vector<Cronet_RunnablePtr> batch;
  size_t next = 0;
  std::vector<AfterRunnable> after;
  after.reserve(4);
  afterRunnable = &after;
  for (;;) {
    if (lendsThread.load(std::memory_order_acquire)) {
      // Returns when a runnable is pending; when one is already, after only
      // the network work that is due, so that the connections on this
      // thread are served between batches.
      Cronet_Executor_RunNetworkUntil(stackExecutor, &CallbackExecutor::HasPending, this);
      if (!pending.load(std::memory_order_acquire)) continue;
    } else {
      parker.Wait([this] {
        return pending.load(std::memory_order_acquire) ||
               lendsThread.load(std::memory_order_acquire);
      });
      if (!pending.load(std::memory_order_acquire)) continue;
    }
    {
      std::lock_guard<std::mutex> lock(mutex);
      batch.swap(queue);
      pending.store(stop.load(std::memory_order_relaxed), std::memory_order_relaxed);
    }
    // No lock while a handler runs: it may hand new runnables to Execute.
    for (next = 0; next < batch.size() && !stop.load(std::memory_order_acquire); ++next) {
      Cronet_Runnable_Run(batch[next]);
      Cronet_Runnable_Destroy(batch[next]);
      // Index loop: a call may not add more, but stays safe if one does.
      for (size_t i = 0; i < after.size(); ++i) after[i].call(after[i].context);
      after.clear();
    }
    if (next < batch.size()) break;  // stopped: the rest is dropped below
    batch.clear();
    if (stop.load(std::memory_order_acquire)) break;
  }

  std::vector<Cronet_RunnablePtr> dropped;
  {
    std::lock_guard<std::mutex> lock(mutex);
    dropped.swap(queue);
  }
  for (; next < batch.size(); ++next) Cronet_Runnable_Destroy(batch[next]);
  for (Cronet_RunnablePtr runnable : dropped) Cronet_Runnable_Destroy(runnable);
  afterRunnable = nullptr;
}

namespace {

bool StorageDirExists(const std::filesystem::path& dir, std::error_code& ec) {
  const std::filesystem::file_status status = std::filesystem::status(dir, ec);
  if (status.type() == std::filesystem::file_type::not_found) {
    ec.clear();
    return false;
  }
  if (!ec && !std::filesystem::is_directory(status)) {
    ec = std::make_error_code(std::errc::not_a_directory);
  }
  return !ec;
}

}  // namespace
