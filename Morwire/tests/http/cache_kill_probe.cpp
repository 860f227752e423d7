// A process that a test kills with SIGKILL while the HTTP cache is taking in
// a body: it stores one response whole, says "stored", starts a second
// cacheable response, says "started" once its head is in, and never reads
// its body, so the entry stays half received until the process dies.
//
//   morwire_cache_kill_probe <storage dir> <whole url> <partial url>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "morwire/cronet_c.h"

namespace {

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_whole_done = false;  // guarded by g_mutex
Cronet_BufferPtr g_buffer = nullptr;

void RunInline(Cronet_ExecutorPtr, Cronet_RunnablePtr runnable) {
  Cronet_Runnable_Run(runnable);
  Cronet_Runnable_Destroy(runnable);
}

void Redirect(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr,
              Cronet_String) {
  Cronet_UrlRequest_FollowRedirect(request);
}
void WholeStarted(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                  Cronet_UrlResponseInfoPtr) {
  Cronet_UrlRequest_Read(request, g_buffer);
}
void PartialStarted(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  std::printf("started\n");
  std::fflush(stdout);
}
void Read(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request, Cronet_UrlResponseInfoPtr,
          Cronet_BufferPtr buffer, uint64_t) {
  Cronet_UrlRequest_Read(request, buffer);
}
void Done(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_whole_done = true;
  g_cv.notify_all();
}
void Failed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
            Cronet_UrlResponseInfoPtr info, Cronet_ErrorPtr) {
  Done(callback, request, info);
}

Cronet_UrlRequestPtr Start(Cronet_EnginePtr engine, Cronet_ExecutorPtr executor, const char* url,
                           Cronet_UrlRequestCallbackPtr callback) {
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  Cronet_UrlRequest_InitWithParams(request, engine, url, params, callback, executor);
  Cronet_UrlRequestParams_Destroy(params);
  Cronet_UrlRequest_Start(request);
  return request;
}

Cronet_EnginePtr StartEngine(const char* storage) {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_EngineParams_storage_path_set(params, storage);
  Cronet_EngineParams_http_cache_mode_set(params, Cronet_EngineParams_HTTP_CACHE_MODE_DISK);
  const Cronet_RESULT result = Cronet_Engine_StartWithParams(engine, params);
  Cronet_EngineParams_Destroy(params);
  return result == Cronet_RESULT_SUCCESS ? engine : nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) return 2;
  Cronet_EnginePtr engine = StartEngine(argv[1]);
  if (!engine) return 3;
  Cronet_ExecutorPtr executor = Cronet_Executor_CreateWith(&RunInline);
  g_buffer = Cronet_Buffer_Create();
  Cronet_Buffer_InitWithAlloc(g_buffer, 64 * 1024);

  Cronet_UrlRequestCallbackPtr whole =
      Cronet_UrlRequestCallback_CreateWith(&Redirect, &WholeStarted, &Read, &Done, &Failed, &Done);
  Cronet_UrlRequestPtr first = Start(engine, executor, argv[2], whole);
  {
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_whole_done; });
  }
  // A shutdown puts what the cache took in on disk.
  Cronet_UrlRequest_Destroy(first);
  Cronet_Engine_Shutdown(engine);
  Cronet_Engine_Destroy(engine);
  engine = StartEngine(argv[1]);
  if (!engine) return 4;
  std::printf("stored\n");
  std::fflush(stdout);

  Cronet_UrlRequestCallbackPtr partial = Cronet_UrlRequestCallback_CreateWith(
      &Redirect, &PartialStarted, &Read, &Done, &Failed, &Done);
  Start(engine, executor, argv[3], partial);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
