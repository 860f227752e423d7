// Starts requests that cannot finish (one to a server that never answers,
// one streaming a large body that nobody reads further), then leaves main
// with the engine and the requests alive. The test passes when the process
// exits with status 0: no crash and no hang in static destruction.
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "http_test_server.h"
#include "morwire/cronet_c.h"

namespace {

// Alive at exit on purpose, as a game leaves them; held here so leak checks
// see them as still in use rather than lost.
struct Alive {
  orvex::testing::HttpTestServer* server = nullptr;
  Cronet_EnginePtr engine = nullptr;
  Cronet_ExecutorPtr executor = nullptr;
  Cronet_UrlRequestCallbackPtr callback = nullptr;
  Cronet_UrlRequestPtr requests[3] = {};
} g_alive;

std::mutex g_mutex;
std::condition_variable g_cv;
int g_started = 0;

void Ignore(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
            Cronet_String) {}
void Started(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  ++g_started;
  g_cv.notify_all();
}
void Read(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
          Cronet_BufferPtr, uint64_t) {}
void Final(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {}
void Failed(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
            Cronet_ErrorPtr) {}

// Runs every runnable on its own detached thread: the executor a game might
// never stop.
void Execute(Cronet_ExecutorPtr, Cronet_RunnablePtr runnable) {
  std::thread([runnable] {
    Cronet_Runnable_Run(runnable);
    Cronet_Runnable_Destroy(runnable);
  }).detach();
}

}  // namespace

int main() {
  // The server keeps talking while the process ends.
  auto* server = g_alive.server = new orvex::testing::HttpTestServer;
  server->Reply("/silent", {.never_answer = true});
  server->Reply("/big", {.pattern_bytes = 1ull << 30});

  Cronet_EnginePtr engine = g_alive.engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
  Cronet_ExecutorPtr executor = g_alive.executor = Cronet_Executor_CreateWith(&Execute);
  Cronet_UrlRequestCallbackPtr callback = g_alive.callback =
      Cronet_UrlRequestCallback_CreateWith(&Ignore, &Started, &Read, &Final, &Failed, &Final);
  const char* paths[] = {"/silent", "/big", "/big"};
  for (int i = 0; i < 3; ++i) {
    const char* path = paths[i];
    Cronet_UrlRequestPtr request = g_alive.requests[i] = Cronet_UrlRequest_Create();
    Cronet_UrlRequestParamsPtr request_params = Cronet_UrlRequestParams_Create();
    Cronet_UrlRequest_InitWithParams(request, engine, server->Url(path).c_str(), request_params,
                                     callback, executor);
    Cronet_UrlRequestParams_Destroy(request_params);
    Cronet_UrlRequest_Start(request);
  }
  std::unique_lock<std::mutex> lock(g_mutex);
  if (!g_cv.wait_for(lock, std::chrono::seconds(30), [] { return g_started == 2; })) {
    std::fprintf(stderr, "responses did not start\n");
    return 1;
  }
  std::printf("leaving main with live requests\n");
  return 0;
}
