// The engine's executor slot and the callback executor, through the exports
// and the stack's own executor calls.
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fetch_test_util.h"
#include "http_test_server.h"
#include "morwire/cronet_c.h"
#include "stack_spy.h"

namespace {

using fetch_test::Response;

// A fetch that the SDK answers without the network: it still brings up the
// engine and the executor first.
void BringUpExecutor() {
  fetch_test::Request request;
  request.method = "NOT-A-METHOD";
  request.url = "http://127.0.0.1:9/";
  Response response(fetch_test::FetchRaw(request));
  ASSERT_TRUE(response.IsAllZero());
}

// What one test runnable saw.
struct Probe {
  std::atomic<int> runs{0};
  std::function<void()> onRun;
};

void RunProbe(Cronet_RunnablePtr self) {
  auto* probe = static_cast<Probe*>(Cronet_Runnable_GetClientContext(self));
  probe->runs.fetch_add(1);
  if (probe->onRun) probe->onRun();
}

Cronet_RunnablePtr MakeRunnable(Probe& probe) {
  Cronet_RunnablePtr runnable = Cronet_Runnable_CreateWith(&RunProbe);
  Cronet_Runnable_SetClientContext(runnable, &probe);
  spy::TrackRunnable(runnable);
  return runnable;
}

TEST(CallbackExecutor, IsCreatedOncePerLifetimeAndAfreshAfterDestroy) {
  OrvexDestroy();
  const int before = spy::ExecutorsCreated();
  BringUpExecutor();
  BringUpExecutor();
  EXPECT_EQ(spy::ExecutorsCreated(), before + 1);

  OrvexDestroy();
  OrvexDestroy();  // the second finds no executor
  EXPECT_EQ(spy::ExecutorsCreated(), before + 1);
  BringUpExecutor();
  EXPECT_EQ(spy::ExecutorsCreated(), before + 2);
}

TEST(CallbackExecutor, RunsRunnablesInArrivalOrderOnOneThread) {
  OrvexDestroy();
  BringUpExecutor();
  Cronet_ExecutorPtr executor = spy::LastExecutor();

  constexpr int kCount = 200;
  std::vector<Probe> probes(kCount);
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  std::promise<void> done;
  std::vector<Cronet_RunnablePtr> runnables;
  for (int i = 0; i < kCount; ++i) {
    // Only the worker appends, one runnable at a time.
    probes[i].onRun = [&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
      if (i == kCount - 1) done.set_value();
    };
    runnables.push_back(MakeRunnable(probes[i]));
  }
  for (Cronet_RunnablePtr runnable : runnables) Cronet_Executor_Execute(executor, runnable);
  done.get_future().wait();
  OrvexDestroy();  // joins the worker, so its writes are visible here

  for (int i = 0; i < kCount; ++i) {
    EXPECT_EQ(order[i], i);
    EXPECT_EQ(threads[i], threads[0]);
    EXPECT_EQ(spy::DestroyCount(runnables[i]), 1);
  }
  EXPECT_NE(threads[0], std::this_thread::get_id());
}

TEST(CallbackExecutor, RunnablePostedAsTheWorkerGoesToSleepStillRuns) {
  OrvexDestroy();
  BringUpExecutor();
  Cronet_ExecutorPtr executor = spy::LastExecutor();

  // Each poster hands over one runnable and waits for it to run before the
  // next, so every post meets a worker that has just run out of work. A
  // wake-up lost on the way shows as a runnable that never runs.
  constexpr int kPosters = 4;
  constexpr int kEach = 2000;
  std::atomic<int> lost{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < kEach && lost.load() == 0; ++i) {
        struct Hop {
          Probe probe;
          std::promise<void> ran;
        };
        auto hop = std::make_unique<Hop>();
        hop->probe.onRun = [&ran = hop->ran] { ran.set_value(); };
        Cronet_Executor_Execute(executor, MakeRunnable(hop->probe));
        if (hop->ran.get_future().wait_for(std::chrono::seconds(60)) !=
            std::future_status::ready) {
          ++lost;
          hop.release();  // still queued: it may yet run
          return;
        }
      }
    });
  }
  for (std::thread& poster : posters) poster.join();
  OrvexDestroy();
  EXPECT_EQ(lost.load(), 0);
}

TEST(CallbackExecutor, StopDropsQueuedAndLateRunnablesUnrun) {
  OrvexDestroy();
  BringUpExecutor();
  Cronet_ExecutorPtr executor = spy::LastExecutor();

  // The blocker holds the worker so that the others stay queued.
  std::promise<void> blockerRunning;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Probe blocker;
  blocker.onRun = [&] {
    blockerRunning.set_value();
    released.wait();
  };
  Cronet_RunnablePtr blockerRunnable = MakeRunnable(blocker);
  Cronet_Executor_Execute(executor, blockerRunnable);
  blockerRunning.get_future().wait();

  std::vector<Probe> queued(3);
  std::vector<Cronet_RunnablePtr> queuedRunnables;
  for (Probe& probe : queued) {
    queuedRunnables.push_back(MakeRunnable(probe));
    Cronet_Executor_Execute(executor, queuedRunnables.back());
  }

  std::thread destroyer([] { OrvexDestroy(); });
  // Once the stop flag is up, the execute function destroys what it is
  // handed before it returns; until then probes simply queue up.
  std::vector<std::unique_ptr<Probe>> probes;
  std::vector<Cronet_RunnablePtr> probeRunnables;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  bool stopSeen = false;
  while (!stopSeen && std::chrono::steady_clock::now() < deadline) {
    probes.push_back(std::make_unique<Probe>());
    probeRunnables.push_back(MakeRunnable(*probes.back()));
    Cronet_Executor_Execute(executor, probeRunnables.back());
    stopSeen = spy::DestroyCount(probeRunnables.back()) == 1;
    if (!stopSeen) std::this_thread::yield();
  }
  release.set_value();
  destroyer.join();
  ASSERT_TRUE(stopSeen);

  EXPECT_EQ(blocker.runs.load(), 1);
  EXPECT_EQ(spy::DestroyCount(blockerRunnable), 1);
  for (size_t i = 0; i < queued.size(); ++i) {
    EXPECT_EQ(queued[i].runs.load(), 0);
    EXPECT_EQ(spy::DestroyCount(queuedRunnables[i]), 1);
  }
  for (size_t i = 0; i < probes.size(); ++i) {
    EXPECT_EQ(probes[i]->runs.load(), 0);
    EXPECT_EQ(spy::DestroyCount(probeRunnables[i]), 1);
  }
}

TEST(CallbackExecutor, WorkerThatCannotStartGivesAFailureResponse) {
  OrvexDestroy();
  OrvexWriteLog(1, "test", "the reporter exists before thread starts fail");
  fetch_test::Request request;
  request.url = "http://127.0.0.1:" + std::to_string(fetch_test::UnusedPort()) + "/";

  testing::internal::CaptureStderr();
  spy::FailThreadStartOnThisThread(true);
  Response failed(fetch_test::FetchRaw(request));
  spy::FailThreadStartOnThisThread(false);
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ(failed.status(), 0);
  EXPECT_EQ(failed.errorCode(), -1);
  ASSERT_TRUE(failed.errorMessage());
  EXPECT_NE(failed.errorMessage()->find("could not be started"), std::string::npos);
  EXPECT_EQ(failed.raw().headerCount, 0u);
  EXPECT_NE(failed.raw().body.data, nullptr);
  EXPECT_NE(logged.find("[Error]("), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ORVEXSDK] Start callback executor failed: "), std::string::npos)
      << logged;

  // Nothing was left half-made: the next fetch starts a worker and runs.
  Response next(fetch_test::FetchRaw(request));
  EXPECT_EQ(next.errorCode(), Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED);
}

// The fetching thread wakes only once the worker is done with every runnable
// of its request: the final handler's runnable is destroyed by then, so the
// request's destruction never waits for the worker. Each way a fetch ends.
TEST(CallbackExecutor, FetchReturnsAfterTheWorkerLetGoOfItsRunnables) {
  orvex::testing::HttpTestServer server;
  orvex::testing::HttpReply answer;
  answer.body = "answer";
  server.Reply("/r", answer);
  struct Case {
    const char* name;
    std::string url;
    bool cancel;
    int errorCode;
  };
  const Case cases[] = {
      {"succeeded", server.Url("/r"), false, 0},
      {"failed", "http://127.0.0.1:" + std::to_string(fetch_test::UnusedPort()) + "/", false,
       Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED},
      {"canceled", server.Url("/r"), true, 0},
  };
  BringUpExecutor();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fetch_test::Request request;
    request.url = c.url;
    testing::internal::CaptureStdout();
    spy::CancelOnRead(c.cancel);
    for (int i = 0; i < 20; ++i) {
      const int handed = spy::RunnablesHanded();
      const int destroyed = spy::RunnablesDestroyed();
      Response response(fetch_test::FetchRaw(request));
      EXPECT_EQ(response.errorCode(), c.errorCode);
      // Read on the fetching thread right after the return, with no wait.
      EXPECT_EQ(spy::RunnablesDestroyed() - destroyed, spy::RunnablesHanded() - handed);
      EXPECT_GT(spy::RunnablesHanded(), handed);
    }
    spy::CancelOnRead(false);
    testing::internal::GetCapturedStdout();
  }
}

}  // namespace
