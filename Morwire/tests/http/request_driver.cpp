/*
 * Runs one request at a time through the Cronet C interface and turns its callbacks into an
 * Outcome that a test can compare. Fetch keeps a Run and an Upload on its own stack, passes their
 * addresses as client contexts, starts the request and sleeps until a final handler sets done or
 * the limit passes. The handlers run on the TestExecutor's worker, and each non-final one asks for
 * the next step: follow, read or cancel. The request must be destroyed before the records are
 * read, because until then a handler may still write to them. TestEngine supplies the engine and a
 * temporary directory that goes with it.
 */
#include "request_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#if defined(_WIN32)
#include <windows.h>
#endif

namespace morwire_test {

namespace {

// The sizes are compared first because this form of std::equal reads as many characters from b as
// a has. The casts are needed since tolower is undefined for negative char values.
bool SameText(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The state of one upload, reached by the static callbacks through the provider's client context.
// It must outlive the request, which may call them until it is destroyed.
struct Upload {
  std::string body;
  // Never passes body.size(), so the subtraction in Read cannot wrap.
  size_t position = 0;
  size_t piece = 0;
  bool chunked = false;
  int rewinds = 0;
  bool closed = false;
  Cronet_UploadDataProviderPtr provider = nullptr;

  static Upload* From(Cronet_UploadDataProviderPtr provider) {
    return static_cast<Upload*>(Cronet_UploadDataProvider_GetClientContext(provider));
  }
  static int64_t Length(Cronet_UploadDataProviderPtr provider) {
    Upload* self = From(provider);
    // With -1 the length is unknown, and the end is told only by the final flag that Read passes.
    return self->chunked ? -1 : static_cast<int64_t>(self->body.size());
  }
  static void Read(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink,
                   Cronet_BufferPtr buffer) {
    Upload* self = From(provider);
    // The smallest of the three limits wins: a 10000-byte body with a piece of 7000 and a
    // 16384-byte buffer goes out as 7000 and then 3000 bytes.
    const size_t n = std::min({self->piece, self->body.size() - self->position,
                               static_cast<size_t>(Cronet_Buffer_GetSize(buffer))});
    std::memcpy(Cronet_Buffer_GetData(buffer), self->body.data() + self->position, n);
    self->position += n;
    // The final flag is raised only for a chunked upload; with a known length it stays false even
    // on the last piece. An empty chunked body is flagged on its first read, with n at 0.
    Cronet_UploadDataSink_OnReadSucceeded(sink, n,
                                          self->chunked && self->position == self->body.size());
  }
  static void Rewind(Cronet_UploadDataProviderPtr provider, Cronet_UploadDataSinkPtr sink) {
    Upload* self = From(provider);
    // Reset before success is reported, so that a Read that follows starts at the first byte.
    self->position = 0;
    ++self->rewinds;
    Cronet_UploadDataSink_OnRewindSucceeded(sink);
  }
  static void Close(Cronet_UploadDataProviderPtr provider) { From(provider)->closed = true; }
};

// Shared by the thread in Fetch and the callback thread. Only done is guarded; the handlers write
// the other records without a lock, and Fetch reads them after the request is destroyed.
struct Run {
  RequestOptions options;
  Outcome out;
  std::thread::id executor_thread;
  Cronet_BufferPtr buffer = nullptr;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;  // guarded by mutex

  static Run* From(Cronet_UrlRequestCallbackPtr callback) {
    return static_cast<Run*>(Cronet_UrlRequestCallback_GetClientContext(callback));
  }
  // The flag only ever goes from true to false, so a single handler on a wrong thread stays
  // visible at the end.
  void Note(const char* event) {
    out.events.push_back(event);
    if (std::this_thread::get_id() != executor_thread) out.all_on_executor = false;
  }
  // Everything is recorded before done is set, since that lets Fetch go on. Notifying with the
  // lock held keeps the waiter from leaving, and ending the life of the condition variable, while
  // notify_all still uses it. A second final handler would show as finals being 2.
  void Final(const char* event) {
    Note(event);
    ++out.finals;
    std::lock_guard<std::mutex> lock(mutex);
    done = true;
    finished.notify_all();
  }
  void TakeInfo(Cronet_UrlResponseInfoPtr info) {
    out.status = Cronet_UrlResponseInfo_http_status_code_get(info);
    out.status_text = Cronet_UrlResponseInfo_http_status_text_get(info);
    out.protocol = Cronet_UrlResponseInfo_negotiated_protocol_get(info);
    out.was_cached = Cronet_UrlResponseInfo_was_cached_get(info);
    out.url = Cronet_UrlResponseInfo_url_get(info);
    // Both lists are emptied first, so a later call replaces the earlier response instead of
    // adding to it.
    out.headers.clear();
    for (uint32_t i = 0; i < Cronet_UrlResponseInfo_all_headers_list_size(info); ++i) {
      Cronet_HttpHeaderPtr header = Cronet_UrlResponseInfo_all_headers_list_at(info, i);
      out.headers.emplace_back(Cronet_HttpHeader_name_get(header),
                               Cronet_HttpHeader_value_get(header));
    }
    out.url_chain.clear();
    for (uint32_t i = 0; i < Cronet_UrlResponseInfo_url_chain_size(info); ++i) {
      out.url_chain.push_back(Cronet_UrlResponseInfo_url_chain_at(info, i));
    }
  }

  static void OnRedirect(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                         Cronet_UrlResponseInfoPtr info, Cronet_String location) {
    Run* self = From(callback);
    self->Note("redirect");
    self->out.redirects.push_back(location);
    // Only the status is taken from a redirect. A run cancelled here therefore reports the 3xx
    // status with no headers, while a followed one has it overwritten by TakeInfo.
    self->out.status = Cronet_UrlResponseInfo_http_status_code_get(info);
    // The request waits for one of these two calls. Not following is done by cancelling, so such a
    // run ends with "canceled".
    if (self->options.cancel_at == CancelAt::kRedirect || !self->options.follow_redirects) {
      Cronet_UrlRequest_Cancel(request);
    } else {
      Cronet_UrlRequest_FollowRedirect(request);
    }
  }
  static void OnStarted(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                        Cronet_UrlResponseInfoPtr info) {
    Run* self = From(callback);
    self->Note("started");
    self->TakeInfo(info);
    if (self->options.cancel_at == CancelAt::kResponseStarted) {
      Cronet_UrlRequest_Cancel(request);
    } else {
      // This blocks the callback thread itself, so no other runnable of the same executor runs
      // meanwhile.
      std::this_thread::sleep_for(self->options.first_read_delay);
      Cronet_UrlRequest_Read(request, self->buffer);
    }
  }
  static void OnRead(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr request,
                     Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer, uint64_t bytes) {
    Run* self = From(callback);
    self->Note("read");
    ++self->out.reads;
    self->out.largest_read = std::max(self->out.largest_read, bytes);
    // Only the first bytes of the buffer are valid, and they must be copied before the same buffer
    // is handed to the next Read.
    self->out.body.append(static_cast<const char*>(Cronet_Buffer_GetData(buffer)), bytes);
    if (self->options.cancel_at == CancelAt::kFirstRead) {
      Cronet_UrlRequest_Cancel(request);
    } else {
      Cronet_UrlRequest_Read(request, buffer);
    }
  }
  static void OnSucceeded(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                          Cronet_UrlResponseInfoPtr) {
    From(callback)->Final("succeeded");
  }
  static void OnFailed(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                       Cronet_UrlResponseInfoPtr, Cronet_ErrorPtr error) {
    Run* self = From(callback);
    // The error is copied before Final, which wakes the waiting thread.
    self->out.has_error = true;
    self->out.error_code = Cronet_Error_error_code_get(error);
    self->out.internal_error_code = Cronet_Error_internal_error_code_get(error);
    self->out.error_message = Cronet_Error_message_get(error);
    self->Final("failed");
  }
  static void OnCanceled(Cronet_UrlRequestCallbackPtr callback, Cronet_UrlRequestPtr,
                         Cronet_UrlResponseInfoPtr) {
    From(callback)->Final("canceled");
  }
};

}  // namespace

bool LendThreads() {
  // Only the first character counts; an unset or empty variable means no lending.
  const char* lend = std::getenv("MORWIRE_TEST_LEND_THREAD");
  return lend && *lend == '1';
}

TestExecutor::TestExecutor() {
  executor_ = Cronet_Executor_CreateWith(&TestExecutor::Execute);
  Cronet_Executor_SetClientContext(executor_, this);
  // LendThread is called only when the environment asks for it. If it refuses, the worker falls
  // back to waiting on wakeup_. Both lends_ and executor_ must be set before the thread starts,
  // because Loop reads them.
  lends_ = LendThreads() && Cronet_Executor_LendThread(executor_);
  worker_ = std::thread([this] { Loop(); });
}

TestExecutor::~TestExecutor() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    // Set even with an empty queue, because a worker inside the network wait looks at this flag
    // and not at stop_.
    has_work_ = true;
  }
  wakeup_.notify_one();
  if (lends_) Cronet_Executor_WakeNetwork(executor_);
  worker_.join();
  // Runnables that were never run are destroyed here. No lock is needed once the worker has been
  // joined, and the executor goes last because the worker uses it until then.
  for (Cronet_RunnablePtr runnable : queue_) Cronet_Runnable_Destroy(runnable);
  Cronet_Executor_Destroy(executor_);
}

// Takes ownership of the runnable: it is either queued, and later destroyed by Loop or the
// destructor, or destroyed at once when the executor is stopping. The pointer is nulled on
// queueing, so the code below can tell the two cases apart.
void TestExecutor::Execute(Cronet_ExecutorPtr self, Cronet_RunnablePtr runnable) {
  auto* executor = static_cast<TestExecutor*>(Cronet_Executor_GetClientContext(self));
  {
    std::lock_guard<std::mutex> lock(executor->mutex_);
    if (!executor->stop_) {
      executor->queue_.push_back(runnable);
      executor->has_work_ = true;
      runnable = nullptr;
    }
  }
  if (runnable) {
    Cronet_Runnable_Destroy(runnable);
  } else {
    executor->wakeup_.notify_one();
    if (executor->lends_) Cronet_Executor_WakeNetwork(self);
  }
}

bool TestExecutor::HasWork(void* self) {
  return static_cast<TestExecutor*>(self)->has_work_.load();
}

void TestExecutor::Loop() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (lends_) {
      // Without this unlock, Execute would block on the mutex and has_work_ could never be set to
      // end the network wait.
      lock.unlock();
      Cronet_Executor_RunNetworkUntil(executor_, &TestExecutor::HasWork, this);
      lock.lock();
    } else {
      wakeup_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    }
    // Tested before the queue, so stopping does not wait for pending runnables; they are left to
    // the destructor.
    if (stop_) return;
    if (queue_.empty()) continue;
    Cronet_RunnablePtr runnable = queue_.front();
    queue_.pop_front();
    // With two runnables queued this stays true after the first is taken, and the next network
    // wait can end at once. It cannot undo the destructor's true, because stop_ was checked under
    // the same hold of the lock.
    has_work_ = !queue_.empty();
    // The runnable runs unlocked, so it may call Execute on this same executor without deadlock.
    lock.unlock();
    Cronet_Runnable_Run(runnable);
    Cronet_Runnable_Destroy(runnable);
    lock.lock();
  }
}

std::filesystem::path PathOfUtf8(const std::string& utf8) {
  // Going through char8_t makes the path read the bytes as UTF-8; a plain char string would be
  // read in the platform's narrow encoding, which differs on Windows.
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8OfPath(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

TestEngine::TestEngine(const Settings& settings) {
  static std::atomic<int> counter{0};
  // The process id separates test processes running side by side, and the counter separates
  // engines within one process.
  root_ = std::filesystem::temp_directory_path() /
          ("morwire-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  // storage_dir wins over storage_name. A name "x" gives root_/x, and with neither set root_
  // itself is the storage.
  const std::filesystem::path storage =
      !settings.storage_dir.empty()   ? PathOfUtf8(settings.storage_dir)
      : settings.storage_name.empty() ? root_
                                      : root_ / PathOfUtf8(settings.storage_name);
  std::filesystem::create_directories(storage);
  storage_ = Utf8OfPath(storage);
  engine_ = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  Cronet_EngineParams_user_agent_set(params, "morwire-test");
  // storage_ is filled in and the directory exists even when the engine is not told about it.
  if (settings.storage) Cronet_EngineParams_storage_path_set(params, storage_.c_str());
  Cronet_EngineParams_enable_http2_set(params, settings.http2);
  Cronet_EngineParams_http_cache_mode_set(params, settings.cache_mode);
  Cronet_EngineParams_http_cache_max_size_set(params, settings.cache_max_size);
  Cronet_EngineParams_connect_timeout_ms_set(params, settings.connect_timeout_ms);
  Cronet_EngineParams_stall_timeout_ms_set(params, settings.stall_timeout_ms);
  if (settings.network_spin_us) {
    Cronet_EngineParams_network_spin_us_set(params, *settings.network_spin_us);
  }
  if (!settings.ca_bundle.empty()) {
    Cronet_EngineParams_ca_bundle_path_set(params, settings.ca_bundle.c_str());
  }
  // The result is kept rather than checked, so a test can also examine a start that fails.
  start_result_ = Cronet_Engine_StartWithParams(engine_, params);
  Cronet_EngineParams_Destroy(params);
}

TestEngine::~TestEngine() {
  // The engine goes before its directory, so files are not removed from under it. With storage_dir
  // set, root_ was never created here and the removal leaves the caller's directory alone. The
  // error_code overload reports failure without throwing out of the destructor.
  Cronet_Engine_Shutdown(engine_);
  Cronet_Engine_Destroy(engine_);
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// A missing header and one with an empty value both return an empty string.
std::string Outcome::Header(const std::string& name) const {
  for (const auto& [key, value] : headers) {
    if (SameText(key, name)) return value;
  }
  return std::string();
}

Outcome Fetch(Cronet_EnginePtr engine, TestExecutor& executor, const std::string& url,
              const RequestOptions& options, std::chrono::seconds limit) {
  Run run;
  run.options = options;
  run.executor_thread = executor.thread_id();
  run.buffer = Cronet_Buffer_Create();
  Cronet_Buffer_InitWithAlloc(run.buffer, options.buffer_size);

  Cronet_UrlRequestCallbackPtr callback = Cronet_UrlRequestCallback_CreateWith(
      &Run::OnRedirect, &Run::OnStarted, &Run::OnRead, &Run::OnSucceeded, &Run::OnFailed,
      &Run::OnCanceled);
  Cronet_UrlRequestCallback_SetClientContext(callback, &run);

  Upload upload;
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  Cronet_UrlRequestParams_http_method_set(params, options.method.c_str());
  Cronet_UrlRequestParams_disable_cache_set(params, options.disable_cache);
  Cronet_UrlRequestParams_connect_timeout_ms_set(params, options.connect_timeout_ms);
  // This thread waits for the end below.
  Cronet_UrlRequestParams_caller_waits_set(params, true);
  for (const auto& [name, value] : options.headers) {
    Cronet_HttpHeaderPtr header = Cronet_HttpHeader_Create();
    Cronet_HttpHeader_name_set(header, name.c_str());
    Cronet_HttpHeader_value_set(header, value.c_str());
    Cronet_UrlRequestParams_request_headers_add(params, header);
    Cronet_HttpHeader_Destroy(header);
  }
  // Declared outside the block below so that its thread lives until the request is destroyed.
  std::optional<TestExecutor> upload_executor;
  if (options.body) {
    upload.body = *options.body;
    upload.piece = options.upload_piece;
    upload.chunked = options.chunked_upload;
    upload.provider = Cronet_UploadDataProvider_CreateWith(&Upload::Length, &Upload::Read,
                                                           &Upload::Rewind, &Upload::Close);
    Cronet_UploadDataProvider_SetClientContext(upload.provider, &upload);
    Cronet_UrlRequestParams_upload_data_provider_set(params, upload.provider);
    if (options.upload_on_executor) {
      upload_executor.emplace();
      Cronet_UrlRequestParams_upload_data_provider_executor_set(params, upload_executor->get());
    }
    // Has an effect only with a body, as it sits inside that branch.
    if (options.content_md5) {
      Cronet_Engine_SetMD5Header(engine, params, upload.body.data(), upload.body.size());
    }
  }

  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  const Cronet_RESULT init = Cronet_UrlRequest_InitWithParams(request, engine, url.c_str(), params,
                                                              callback, executor.get());
  Cronet_UrlRequestParams_Destroy(params);
  // Start is tried only after a successful init. If either fails no wait takes place, and the
  // outcome holds "refused" with finals at 0.
  if (init == Cronet_RESULT_SUCCESS && Cronet_UrlRequest_Start(request) == Cronet_RESULT_SUCCESS) {
    if (options.cancel_at == CancelAt::kAfterStart) Cronet_UrlRequest_Cancel(request);
    std::unique_lock<std::mutex> lock(run.mutex);
    // The predicate also covers a request that ended before the wait began, as well as spurious
    // wakeups.
    if (!run.finished.wait_for(lock, limit, [&] { return run.done; })) run.out.timed_out = true;
  } else {
    run.out.events.push_back("refused");
  }
  // The lock above has been released by now, so a final handler that arrives late, after a
  // timeout, can still take run.mutex.
  Cronet_UrlRequest_Destroy(request);
  // Nothing runs for this request any more: its records are final.
  upload_executor.reset();
  Outcome out = std::move(run.out);
  out.upload_rewinds = upload.rewinds;
  out.upload_closed = upload.closed;
  if (upload.provider) Cronet_UploadDataProvider_Destroy(upload.provider);
  Cronet_UrlRequestCallback_Destroy(callback);
  Cronet_Buffer_Destroy(run.buffer);
  return out;
}

bool UnderWine() {
#if defined(_WIN32)
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  // Wine's ntdll exports this function and the one in Windows does not, so its presence tells them
  // apart.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
#else
  return false;
#endif
}

}  // namespace morwire_test
