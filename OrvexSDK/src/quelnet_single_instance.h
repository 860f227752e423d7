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
#include <mutex>
#include <thread>
#include <vector>

#include "morwire/cronet_c.h"
#include "orvex_common/parker.h"
#include "orvex_common/signal_stack.h"

// Runs the stack's runnables one at a time, in arrival order, on one worker
// thread. Stack threads enter only through the execute function. The worker
// takes every queued runnable under one lock and runs them as a batch; a
// stack thread wakes it only when it sleeps. Out of runnables, the worker
// does the stack's network work for the WebSocket connections whose
// handlers it runs (Cronet_Executor_LendThread), so that a message is read
// on the thread that delivers it; where the stack has none to give, it
// sleeps in `parker`.
class CallbackExecutor {
 public:
  // Starts the worker thread, then creates the stack executor. Throws
  // std::system_error when the thread cannot be started.
  CallbackExecutor();
  // The stop sequence: sets `stop`, wakes and joins the worker (which drops
  // whatever is still queued, after the runnable it may be running) and
  // destroys the stack executor. Must not run on the worker thread itself.
  ~CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  // Whether the calling thread is the worker, i.e. inside a network callback,
  // where waiting for the worker (a fetch, the stop sequence) never ends.
  bool RunsOnWorker() const { return std::this_thread::get_id() == worker.get_id(); }

  // Worker thread, inside a runnable: has `call(context)` run once that
  // runnable has returned and been destroyed, so a thread it wakes finds the
  // stack done with the request and need not wait for the worker again.
  // False (nothing kept) on any other thread: the caller then calls at once.
  static bool CallAfterRunnable(void (*call)(void*), void* context);

 private:
  struct AfterRunnable {
    void (*call)(void*);
    void* context;
  };
  // The worker's calls for after the runnable it runs; null on other threads.
  static thread_local std::vector<AfterRunnable>* afterRunnable;
  // Stack threads: queues `runnable`, or destroys it at once after stop.
  static void Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable);
  // Worker thread.
  void WorkerLoop();
  // Any thread: the worker's wait is over (a runnable or stop is pending).
  static bool HasPending(void* self);
  // Any thread, after `pending` was set: wakes the worker if it sleeps.
  void WakeWorker();

  std::mutex mutex;
  std::vector<Cronet_RunnablePtr> queue;  // guarded by mutex; owns each entry
  // Written under mutex, read by the worker without it.
  std::atomic<bool> pending{false};  // queue holds a runnable, or stop is set
  std::atomic<bool> stop{false};     // set once, never cleared
  orvex_common::Parker parker;       // the worker sleeps here until pending
  // Set once, after stackExecutor, when the worker waits in the stack's
  // network work instead of parker.
  std::atomic<bool> lendsThread{false};
  std::thread worker;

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
