/*
 * Stands in for a few network stack functions and pthread_create: each wrapper records the call,
 * then passes it to the real function found through dlsym, unless a switch or a repeated
 * destruction stops it. Executors are made with a counting execute function in place of the
 * caller's, which is kept in a map and looked up for each runnable. The accessors in spy read the
 * counters and set the switches; counters run for the whole process, so a test compares values
 * from before and after.
 */
#include "stack_spy.h"

#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unordered_map>

namespace {

template <typename Fn>
Fn Real(const char* name) {
  // Resolved once per function; the next definition after this executable is
  // the stack's own (or the sanitizer's, for pthread_create).
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

std::atomic<int> executorsCreated{0};
std::atomic<Cronet_ExecutorPtr> lastExecutor{nullptr};
std::atomic<bool> cancelOnRead{false};
std::atomic<int> digestCalls{0};
std::atomic<std::uint64_t> lastDigestLength{0};
// Per thread, so arming it leaves thread starts made by other threads alone.
thread_local bool failThreadStart = false;
std::atomic<int> runnablesHanded{0};
std::atomic<int> runnablesDestroyed{0};
// The execute function each executor was made with, for the counting one.
std::mutex executeMutex;
std::unordered_map<Cronet_ExecutorPtr, Cronet_Executor_ExecuteFunc>& Executes() {
  // Allocated and never freed, so the map outlives static destruction and threads still running at
  // exit can use it.
  static auto* executes = new std::unordered_map<Cronet_ExecutorPtr, Cronet_Executor_ExecuteFunc>();
  return *executes;
}

void CountingExecute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
  Cronet_Executor_ExecuteFunc execute = nullptr;
  {
    // Held for the lookup only: execute runs unlocked, so it may take its time or create another
    // executor without deadlock.
    std::lock_guard<std::mutex> lock(executeMutex);
    execute = Executes()[self];
  }
  runnablesHanded.fetch_add(1);
  execute(self, runnable);
}

std::mutex trackedMutex;
std::unordered_map<Cronet_RunnablePtr, int>& Tracked() {
  static auto* tracked = new std::unordered_map<Cronet_RunnablePtr, int>();
  return *tracked;
}

}  // namespace

namespace spy {

int ExecutorsCreated() { return executorsCreated.load(); }
Cronet_ExecutorPtr LastExecutor() { return lastExecutor.load(); }
void CancelOnRead(bool armed) { cancelOnRead.store(armed); }
int DigestCalls() { return digestCalls.load(); }
std::uint64_t LastDigestLength() { return lastDigestLength.load(); }
void FailThreadStartOnThisThread(bool armed) { failThreadStart = armed; }
int RunnablesHanded() { return runnablesHanded.load(); }
int RunnablesDestroyed() { return runnablesDestroyed.load(); }

void TrackRunnable(Cronet_RunnablePtr runnable) {
  std::lock_guard<std::mutex> lock(trackedMutex);
  // Also sets a runnable tracked earlier back to 0.
  Tracked()[runnable] = 0;
}

int DestroyCount(Cronet_RunnablePtr runnable) {
  std::lock_guard<std::mutex> lock(trackedMutex);
  auto it = Tracked().find(runnable);
  // -1 means never tracked, which differs from 0, tracked but not yet destroyed.
  return it == Tracked().end() ? -1 : it->second;
}

}  // namespace spy

extern "C" {

Cronet_ExecutorPtr Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc execute) {
  static auto real = Real<Cronet_ExecutorPtr (*)(Cronet_Executor_ExecuteFunc)>(
      "Cronet_Executor_CreateWith");
  Cronet_ExecutorPtr executor = real(&CountingExecute);
  if (executor != nullptr) {
    std::lock_guard<std::mutex> lock(executeMutex);
    // Stored before the executor is returned, so the caller cannot hand it a runnable that
    // CountingExecute finds no function for.
    Executes()[executor] = execute;
  }
  lastExecutor.store(executor);
  executorsCreated.fetch_add(1);
  return executor;
}

void Cronet_Runnable_Destroy(Cronet_RunnablePtr runnable) {
  static auto real = Real<void (*)(Cronet_RunnablePtr)>("Cronet_Runnable_Destroy");
  runnablesDestroyed.fetch_add(1);
  {
    std::lock_guard<std::mutex> lock(trackedMutex);
    auto it = Tracked().find(runnable);
    if (it != Tracked().end()) {
      // The first destruction makes this 1 and goes on to the real call; a second makes it 2 and
      // returns. runnablesDestroyed has counted both by then.
      ++it->second;
      // A second destruction would free the runnable twice: count it, keep it.
      if (it->second > 1) return;
    }
  }
  real(runnable);
}

Cronet_RESULT Cronet_UrlRequest_Read(Cronet_UrlRequestPtr request, Cronet_BufferPtr buffer) {
  static auto real =
      Real<Cronet_RESULT (*)(Cronet_UrlRequestPtr, Cronet_BufferPtr)>("Cronet_UrlRequest_Read");
  static auto cancel = Real<void (*)(Cronet_UrlRequestPtr)>("Cronet_UrlRequest_Cancel");
  if (cancelOnRead.load()) {
    cancel(request);
    // The caller is told the read started, so it learns of the cancel the way it would of any
    // other.
    return Cronet_RESULT_SUCCESS;
  }
  return real(request, buffer);
}

void Cronet_Engine_SetMD5Header(Cronet_EnginePtr engine, Cronet_UrlRequestParamsPtr params,
                                const char* body, uint64_t length) {
  static auto real =
      Real<void (*)(Cronet_EnginePtr, Cronet_UrlRequestParamsPtr, const char*, uint64_t)>(
          "Cronet_Engine_SetMD5Header");
  // Stored before the count rises, so whoever sees the new count also sees this length or a later
  // one.
  lastDigestLength.store(length);
  digestCalls.fetch_add(1);
  real(engine, params, body, length);
}

// Exported like the stack's functions above, so the thread library binds to it.
__attribute__((visibility("default"))) int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*start)(void*),
                   void* arg) {
  static auto real =
      Real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (failThreadStart) {
    // pthread_create returns its error rather than setting errno; std::thread turns it into a
    // std::system_error.
    return EAGAIN;
  }
  return real(thread, attr, start, arg);
}

}  // extern "C"
