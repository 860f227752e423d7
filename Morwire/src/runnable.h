// Runnables and executors: how every handler of the stack reaches the caller.
#ifndef MORWIRE_SRC_RUNNABLE_H_
#define MORWIRE_SRC_RUNNABLE_H_

#include <functional>

#include "morwire/cronet_c.h"

namespace morwire {
class LentLane;
namespace ws {
class WsLoop;
}
}  // namespace morwire

struct Cronet_Runnable {
  Cronet_Runnable_RunFunc run_func = nullptr;  // set for caller-made runnables
  std::function<void()> task;                  // set for the stack's own
  Cronet_ClientContext client_context = nullptr;
  // Set for a runnable that carries its task's state in the same block (a
  // type derived from this one): frees that block. Null: plain delete.
  void (*destroy_func)(Cronet_Runnable* self) = nullptr;
};

struct Cronet_Executor {
  Cronet_Executor_ExecuteFunc execute_func = nullptr;
  Cronet_ClientContext client_context = nullptr;
  // Set by Cronet_Executor_LendThread before the stack sees the executor,
  // then only read; the backend's, never freed (ws_transport.h).
  morwire::ws::WsLoop* lent_loop = nullptr;
  // The HTTP lane the same thread drives, set and owned alike (transport.h).
  morwire::LentLane* lent_lane = nullptr;
};

namespace morwire {

// Wraps `task` into a runnable that the executor owns once handed over.
Cronet_RunnablePtr MakeRunnable(std::function<void()> task);

// Hands `task` to `executor`; the executor runs it or drops it, then destroys
// it. Never call with a lock held: an executor may run the task inline.
void PostTo(Cronet_ExecutorPtr executor, std::function<void()> task);

}  // namespace morwire

#endif  // MORWIRE_SRC_RUNNABLE_H_
