// The process-wide network engine and the one executor that runs every
// network callback of the process.
//
//   QuelnetSingleInstance* quelnet = QuelnetSingleInstance::GetInstance();
//   CallbackExecutor* executor = quelnet->EnsureExecutor();
//   if (executor == nullptr) { /* worker could not start; already logged */ }
//   ... pass executor->stackExecutor to the stack ...
//
// Lock order: QuelnetSingleInstance::mutex, then CallbackExecutor's mutex.
#ifndef ORVEX_SDK_QUELNET_SINGLE_INSTANCE_H_
#define ORVEX_SDK_QUELNET_SINGLE_INSTANCE_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <thread>

#include "morwire/cronet_c.h"
#include "orvex_common/signal_stack.h"
#include "orvex_common/spin.h"

// Runs the stack's runnables one at a time, in arrival order, on one worker
// thread. Stack threads enter only through the execute function.
class CallbackExecutor {
 public:
  // Starts the worker thread, then creates the stack executor. Throws
  // std::system_error when the thread cannot be started.
  CallbackExecutor();
  // The stop sequence: sets `stop`, wakes and joins the worker (which drops
  // whatever is still queued) and destroys the stack executor. Must not run
  // on the worker thread itself.
  ~CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  // Whether the calling thread is the worker, i.e. inside a network callback,
  // where waiting for the worker (a fetch, the stop sequence) never ends.
  bool RunsOnWorker() const { return std::this_thread::get_id() == worker.get_id(); }

 private:
  // Stack threads: queues `runnable`, or destroys it at once after stop.
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable);
  // Worker thread.
  void WorkerLoop();
  // Worker thread, without the lock: returns when a runnable may be queued
  // or when the spin window ends.
  void SpinForRunnable();

  // Always this long before sleeping; up to kSpinLimit while runnables keep
  // coming back that soon (a stream of WebSocket messages, requests one
  // after another).
  static constexpr std::chrono::microseconds kSpinBase{50};
  static constexpr std::chrono::microseconds kSpinLimit{300};

  std::mutex mutex;
  std::deque<Cronet_RunnablePtr> queue;  // guarded by mutex; owns each entry
  // The length of queue as last written under mutex, for the spin to poll
  // without taking it.
  std::atomic<std::size_t> queued{0};
  std::condition_variable wakeup;        // queued runnable or stop
  bool stop = false;                     // guarded by mutex; set once, never cleared
  std::thread worker;
  orvex_common::SpinWindow spin{kSpinBase, kSpinLimit};  // worker thread only

 public:
  // Given to the stack as the callback executor of every URL request and
  // WebSocket delegate; its client context is this object. Owned.
  Cronet_ExecutorPtr stackExecutor = nullptr;
};

// The started engine and the slot of the callback executor. Built once, on
// the first network call, and never shut down: at exit only the mutex is
// destroyed, and an executor still in the slot is left running.
class QuelnetSingleInstance {
 public:
  // Builds the instance on the first call (engine, storage directory
  // "ZelConfig" under the configuration directory as it is at that moment).
  // A storage directory that cannot be made is an Error line; the engine
  // then starts without a storage path.
  static QuelnetSingleInstance* GetInstance();

  // Makes sure the executor slot holds a running executor and returns it.
  // Returns null, after an Error line, when the worker thread cannot start.
  // Never throws.
  CallbackExecutor* EnsureExecutor();

  // Stops and frees the executor, if any; the next EnsureExecutor builds a
  // fresh one. Not while a fetch runs or a WebSocket client exists; called on
  // the executor's worker thread it logs an Error line and does nothing.
  void DestroyExecutor();

  // Whether the calling thread is the running executor's worker, i.e. inside
  // a network callback. Never creates an executor.
  bool RunsOnWorker();

  Cronet_EnginePtr engine = nullptr;  // started; never changed or released

 private:
  QuelnetSingleInstance();
  ~QuelnetSingleInstance() = default;  // destroys only the mutex
  QuelnetSingleInstance(const QuelnetSingleInstance&) = delete;
  QuelnetSingleInstance& operator=(const QuelnetSingleInstance&) = delete;

  std::mutex mutex;
  // Owned, but deliberately not freed at exit (the worker may still be
  // running then). Written under mutex; fetches read it without the lock.
  CallbackExecutor* executor = nullptr;
};

#endif  // ORVEX_SDK_QUELNET_SINGLE_INSTANCE_H_
