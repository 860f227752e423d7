/*
 * Carries work to the caller's executor and frees it afterwards. A runnable holds a C function or
 * a std::function task; PostTo wraps a task in one and passes it through Cronet_Executor_Execute
 * to the executor's own function. Whoever holds the runnable last must destroy it, since running
 * it does not free it.
 */
#include "runnable.h"

#include <new>
#include <utility>

#include "transport.h"
#include "ws/ws_transport.h"

extern "C" {

Cronet_RunnablePtr Cronet_Runnable_CreateWith(Cronet_Runnable_RunFunc RunFunc) {
  auto* runnable = new (std::nothrow) Cronet_Runnable;
  if (runnable) runnable->run_func = RunFunc;
  return runnable;
}

void Cronet_Runnable_Destroy(Cronet_RunnablePtr self) {
  // A derived runnable has to go through destroy_func, because the base has no virtual destructor.
  // A null self reaches the delete, which ignores it.
  if (self && self->destroy_func) {
    self->destroy_func(self);
  } else {
    delete self;
  }
}

void Cronet_Runnable_SetClientContext(Cronet_RunnablePtr self, Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_Runnable_GetClientContext(Cronet_RunnablePtr self) {
  return self ? self->client_context : nullptr;
}

void Cronet_Runnable_Run(Cronet_RunnablePtr self) {
  if (!self) return;
  try {
    // run_func wins if both are set; with neither, the call does nothing.
    if (self->run_func) {
      self->run_func(self);
    } else if (self->task) {
      self->task();
    }
  } catch (...) {
    // A handler's exception must not unwind into the caller's executor loop.
  }
}

Cronet_ExecutorPtr Cronet_Executor_CreateWith(Cronet_Executor_ExecuteFunc ExecuteFunc) {
  auto* executor = new (std::nothrow) Cronet_Executor;
  if (executor) executor->execute_func = ExecuteFunc;
  return executor;
}

void Cronet_Executor_Destroy(Cronet_ExecutorPtr self) {
  // Both pointers are read from self, so retiring comes before the delete; the lane and loop
  // themselves outlive the executor.
  if (self && self->lent_lane) self->lent_lane->Retire();
  if (self && self->lent_loop) self->lent_loop->Retire();
  delete self;
}

void Cronet_Executor_SetClientContext(Cronet_ExecutorPtr self, Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_Executor_GetClientContext(Cronet_ExecutorPtr self) {
  return self ? self->client_context : nullptr;
}

void Cronet_Executor_Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr command) {
  if (!command) return;
  if (!self || !self->execute_func) {
    // Ownership passes even when nothing can run the command, so callers must not touch it
    // afterwards.
    Cronet_Runnable_Destroy(command);
    return;
  }
  self->execute_func(self, command);
}

}  // extern "C"

namespace morwire {

Cronet_RunnablePtr MakeRunnable(std::function<void()> task) {
  auto* runnable = new (std::nothrow) Cronet_Runnable;
  if (runnable) runnable->task = std::move(task);
  return runnable;
}

void PostTo(Cronet_ExecutorPtr executor, std::function<void()> task) {
  Cronet_RunnablePtr runnable = MakeRunnable(std::move(task));
  // When allocation fails the task is dropped unrun, and the caller is not told.
  if (runnable) Cronet_Executor_Execute(executor, runnable);
}

}  // namespace morwire
