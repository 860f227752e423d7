// Calls the stack refuses: a Cronet_RESULT error and no handler.
#include <gtest/gtest.h>

#include <atomic>

#include "http_test_server.h"
#include "request_driver.h"

namespace {

using morwire_test::TestEngine;
using morwire_test::TestExecutor;

std::atomic<int> g_handlers{0};

void CountRedirect(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
                   Cronet_String) {
  ++g_handlers;
}
void CountStarted(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  ++g_handlers;
}
void CountRead(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
               Cronet_BufferPtr, uint64_t) {
  ++g_handlers;
}
void CountFinal(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
  ++g_handlers;
}
void CountFailed(Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
                 Cronet_ErrorPtr) {
  ++g_handlers;
}

class HttpRefusal : public ::testing::Test {
 protected:
  HttpRefusal() {
    callback_ = Cronet_UrlRequestCallback_CreateWith(&CountRedirect, &CountStarted, &CountRead,
                                                     &CountFinal, &CountFailed, &CountFinal);
    buffer_ = Cronet_Buffer_Create();
    Cronet_Buffer_InitWithAlloc(buffer_, 1024);
    g_handlers = 0;
  }
  ~HttpRefusal() override {
    Cronet_UrlRequestCallback_Destroy(callback_);
    Cronet_Buffer_Destroy(buffer_);
  }

  Cronet_RESULT Init(Cronet_UrlRequestPtr request, const char* url,
                     const std::vector<std::pair<std::string, std::string>>& headers = {},
                     const char* method = "GET") {
    Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
    Cronet_UrlRequestParams_http_method_set(params, method);
    for (const auto& [name, value] : headers) {
      Cronet_HttpHeaderPtr header = Cronet_HttpHeader_Create();
      Cronet_HttpHeader_name_set(header, name.c_str());
      Cronet_HttpHeader_value_set(header, value.c_str());
      Cronet_UrlRequestParams_request_headers_add(params, header);
      Cronet_HttpHeader_Destroy(header);
    }
    const Cronet_RESULT result = Cronet_UrlRequest_InitWithParams(
        request, engine_.get(), url, params, callback_, executor_.get());
    Cronet_UrlRequestParams_Destroy(params);
    return result;
  }

  orvex::testing::HttpTestServer server_;
  TestEngine engine_;
  TestExecutor executor_;
  Cronet_UrlRequestCallbackPtr callback_ = nullptr;
  Cronet_BufferPtr buffer_ = nullptr;
};

TEST_F(HttpRefusal, BadUrlsMethodsAndHeadersAreRefusedAtInit) {
  const struct {
    const char* url;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* method;
    Cronet_RESULT expected;
  } kCases[] = {
      {"", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"ftp://127.0.0.1/x", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"file:///etc/passwd", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"http://", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"127.0.0.1/path", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"http://a b/", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"http://127.0.0.1:99999/", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"http://127.0.0.1/\r\nX: y", {}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_URL},
      {"http://127.0.0.1/",
       {{"X-A", "one\r\nX-B: two"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"X-A", "one\ntwo"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"X-A", "one\rtwo"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"Bad Name", "v"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"X:Y", "v"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/", {{"", "v"}}, "GET", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      // Framing is the stack's: a length or coding of the caller's own would
      // disagree with the body that goes out.
      {"http://127.0.0.1/",
       {{"Content-Length", "100"}},
       "GET",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"content-length", "0"}},
       "POST",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/",
       {{"X-A", "1"}, {"Transfer-Encoding", "chunked"}},
       "PUT",
       Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_HEADER},
      {"http://127.0.0.1/", {}, "GE T", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD},
      {"http://127.0.0.1/", {}, "GET\r\n", Cronet_RESULT_ILLEGAL_ARGUMENT_INVALID_HTTP_METHOD},
  };
  for (const auto& c : kCases) {
    Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
    EXPECT_EQ(Init(request, c.url, c.headers, c.method), c.expected) << c.url;
    // A refused init leaves a request that cannot start.
    EXPECT_EQ(Cronet_UrlRequest_Start(request), Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_INITIALIZED);
    Cronet_UrlRequest_Destroy(request);
  }
  EXPECT_EQ(g_handlers, 0);
}

TEST_F(HttpRefusal, NullHandlesAreRefused) {
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  const char* url = "http://127.0.0.1/";
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(nullptr, engine_.get(), url, params, callback_,
                                             executor_.get()),
            Cronet_RESULT_NULL_POINTER);
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, nullptr, url, params, callback_,
                                             executor_.get()),
            Cronet_RESULT_NULL_POINTER_ENGINE);
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, engine_.get(), nullptr, params, callback_,
                                             executor_.get()),
            Cronet_RESULT_NULL_POINTER_URL);
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, engine_.get(), url, nullptr, callback_,
                                             executor_.get()),
            Cronet_RESULT_NULL_POINTER_PARAMS);
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, engine_.get(), url, params, nullptr,
                                             executor_.get()),
            Cronet_RESULT_NULL_POINTER_CALLBACK);
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, engine_.get(), url, params, callback_,
                                             nullptr),
            Cronet_RESULT_NULL_POINTER_EXECUTOR);
  EXPECT_EQ(Cronet_UrlRequest_Start(nullptr), Cronet_RESULT_NULL_POINTER);
  EXPECT_EQ(Cronet_UrlRequest_Read(nullptr, buffer_), Cronet_RESULT_NULL_POINTER);
  EXPECT_EQ(Cronet_UrlRequest_FollowRedirect(nullptr), Cronet_RESULT_NULL_POINTER);
  EXPECT_EQ(Cronet_Engine_StartWithParams(nullptr, nullptr), Cronet_RESULT_NULL_POINTER_ENGINE);
  Cronet_UrlRequest_Cancel(nullptr);
  Cronet_UrlRequest_Destroy(nullptr);
  Cronet_Engine_SetMD5Header(engine_.get(), nullptr, "x", 1);
  Cronet_UrlRequestParams_Destroy(params);
  Cronet_UrlRequest_Destroy(request);
  EXPECT_EQ(g_handlers, 0);
}

TEST_F(HttpRefusal, EngineMustBeStartedOnceWithAnExistingStoragePath) {
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  EXPECT_EQ(Cronet_UrlRequest_InitWithParams(request, engine, "http://127.0.0.1/", params,
                                             callback_, executor_.get()),
            Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED);
  Cronet_EngineParamsPtr engine_params = Cronet_EngineParams_Create();
  Cronet_EngineParams_storage_path_set(engine_params, "/nonexistent/morwire/dir");
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, engine_params),
            Cronet_RESULT_ILLEGAL_ARGUMENT_STORAGE_PATH_MUST_EXIST);
  Cronet_EngineParams_storage_path_set(engine_params, engine_.storage().c_str());
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, engine_params),
            Cronet_RESULT_ILLEGAL_STATE_STORAGE_PATH_IN_USE);
  Cronet_EngineParams_storage_path_set(engine_params, "");
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, engine_params), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, engine_params),
            Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED);
  Cronet_EngineParams_Destroy(engine_params);
  Cronet_UrlRequestParams_Destroy(params);
  Cronet_UrlRequest_Destroy(request);
  Cronet_Engine_Destroy(engine);
}

// The storage path is UTF-8 text whatever the system's code page: a folder
// named in any script starts the engine and its requests run.
TEST_F(HttpRefusal, StoragePathNamedInAnyScriptStartsTheEngine) {
  server_.Reply("/x", {.body = "ok"});
  for (const char* name : {"Zürich", "ユーザー"}) {
    TestEngine engine({.storage_name = name});
    ASSERT_EQ(engine.start_result(), Cronet_RESULT_SUCCESS) << name;
    const auto out = morwire_test::Fetch(engine.get(), executor_, server_.Url("/x"));
    EXPECT_EQ(out.LastEvent(), "succeeded") << name << ": " << out.error_message;
    EXPECT_EQ(out.body, "ok") << name;
  }
#ifdef _WIN32
  // Bytes that are not UTF-8 name no folder here; elsewhere they are a name
  // like any other.
  Cronet_EnginePtr engine = Cronet_Engine_Create();
  Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
  const std::string not_utf8 = engine_.storage() + "\\Z\xfcrich";
  Cronet_EngineParams_storage_path_set(params, not_utf8.c_str());
  EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params),
            Cronet_RESULT_ILLEGAL_ARGUMENT_STORAGE_PATH_MUST_EXIST);
  Cronet_EngineParams_Destroy(params);
  Cronet_Engine_Destroy(engine);
#endif
}

// Start twice, read before the response, a second outstanding read, follow
// without a redirect: each refused, and the request still ends normally.
TEST_F(HttpRefusal, OutOfOrderCallsAreRefusedWithoutHandlers) {
  server_.Reply("/slow", {.never_answer = true});
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  ASSERT_EQ(Init(request, server_.Url("/slow").c_str()), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(Init(request, server_.Url("/slow").c_str()),
            Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_INITIALIZED);
  EXPECT_EQ(Cronet_UrlRequest_Read(request, buffer_),
            Cronet_RESULT_ILLEGAL_STATE_REQUEST_NOT_STARTED);
  EXPECT_EQ(Cronet_UrlRequest_FollowRedirect(request),
            Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT);
  ASSERT_EQ(Cronet_UrlRequest_Start(request), Cronet_RESULT_SUCCESS);
  EXPECT_EQ(Cronet_UrlRequest_Start(request), Cronet_RESULT_ILLEGAL_STATE_REQUEST_ALREADY_STARTED);
  // Before OnResponseStarted has run (it only counts here) a read is refused.
  EXPECT_EQ(Cronet_UrlRequest_Read(request, buffer_), Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ);
  EXPECT_EQ(Cronet_UrlRequest_Read(request, nullptr), Cronet_RESULT_NULL_POINTER_BUFFER);
  Cronet_UrlRequest_Destroy(request);
}

// Inside OnResponseStarted: a read is accepted once, the second is refused
// while the first is outstanding.
struct ReadTwice {
  Cronet_BufferPtr buffer = nullptr;
  Cronet_RESULT first = Cronet_RESULT_SUCCESS;
  Cronet_RESULT second = Cronet_RESULT_SUCCESS;
  Cronet_RESULT follow = Cronet_RESULT_SUCCESS;
  std::mutex mutex;
  std::condition_variable done_cv;
  bool done = false;
};

TEST_F(HttpRefusal, SecondReadWhileOneIsOutstandingIsRefused) {
  server_.Reply("/body", {.body = std::string(10, 'x')});
  static ReadTwice* state = nullptr;
  ReadTwice read_twice;
  read_twice.buffer = buffer_;
  state = &read_twice;
  auto started = [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                    Cronet_UrlResponseInfoPtr) {
    state->first = Cronet_UrlRequest_Read(request, state->buffer);
    state->second = Cronet_UrlRequest_Read(request, state->buffer);
    state->follow = Cronet_UrlRequest_FollowRedirect(request);
  };
  auto read = [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr request,
                 Cronet_UrlResponseInfoPtr, Cronet_BufferPtr buffer, uint64_t) {
    Cronet_UrlRequest_Read(request, buffer);
  };
  auto final = [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr) {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->done = true;
    state->done_cv.notify_all();
  };
  auto failed = [](Cronet_UrlRequestCallbackPtr, Cronet_UrlRequestPtr, Cronet_UrlResponseInfoPtr,
                   Cronet_ErrorPtr) {};
  Cronet_UrlRequestCallbackPtr callback =
      Cronet_UrlRequestCallback_CreateWith(&CountRedirect, started, read, final, failed, final);
  Cronet_UrlRequestPtr request = Cronet_UrlRequest_Create();
  Cronet_UrlRequestParamsPtr params = Cronet_UrlRequestParams_Create();
  ASSERT_EQ(Cronet_UrlRequest_InitWithParams(request, engine_.get(), server_.Url("/body").c_str(),
                                             params, callback, executor_.get()),
            Cronet_RESULT_SUCCESS);
  Cronet_UrlRequestParams_Destroy(params);
  ASSERT_EQ(Cronet_UrlRequest_Start(request), Cronet_RESULT_SUCCESS);
  {
    std::unique_lock<std::mutex> lock(read_twice.mutex);
    ASSERT_TRUE(read_twice.done_cv.wait_for(lock, std::chrono::seconds(30),
                                            [&] { return read_twice.done; }));
  }
  Cronet_UrlRequest_Destroy(request);
  Cronet_UrlRequestCallback_Destroy(callback);
  EXPECT_EQ(read_twice.first, Cronet_RESULT_SUCCESS);
  EXPECT_EQ(read_twice.second, Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_READ);
  EXPECT_EQ(read_twice.follow, Cronet_RESULT_ILLEGAL_STATE_UNEXPECTED_REDIRECT);
}

}  // namespace
