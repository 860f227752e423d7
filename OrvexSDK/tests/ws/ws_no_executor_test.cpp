// A client created while no callback executor can be started. The test
// executable defines pthread_create and two of the stack's functions, so
// OrvexSDK's calls bind to these, which fail or count and then forward.
#include <dlfcn.h>
#include <pthread.h>

#include <atomic>
#include <cerrno>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "morwire/cronet_c.h"
#include "orvex_sdk.h"
#include "orvex_testing/ws_test_server.h"
#include "ws_exports_support.h"

namespace {

template <typename Fn>
Fn Real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

thread_local bool failThreadStart = false;
std::atomic<int> startCalls{0};
std::atomic<int> addDelegateCalls{0};

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pthread_create(pthread_t* thread,
                                                          const pthread_attr_t* attr,
                                                          void* (*start)(void*), void* arg) {
  static auto real =
      Real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
  if (failThreadStart) return EAGAIN;
  return real(thread, attr, start, arg);
}

Cronet_RESULT Cronet_WSClient_StartConnection(Cronet_WSClientPtr client) {
  static auto real = Real<Cronet_RESULT (*)(Cronet_WSClientPtr)>("Cronet_WSClient_StartConnection");
  startCalls.fetch_add(1);
  return real(client);
}

Cronet_RESULT Cronet_WSClient_AddDelegate(Cronet_WSClientPtr client,
                                          Cronet_WSClientDelegatePtr delegate,
                                          Cronet_ExecutorPtr executor) {
  static auto real =
      Real<Cronet_RESULT (*)(Cronet_WSClientPtr, Cronet_WSClientDelegatePtr, Cronet_ExecutorPtr)>(
          "Cronet_WSClient_AddDelegate");
  addDelegateCalls.fetch_add(1);
  return real(client, delegate, executor);
}

}  // extern "C"

namespace wsx {
namespace {

TEST(OrvexWsWithoutExecutor, ClientNeverConnectsAndItsHandleDoesNothing) {
  orvex::testing::WsTestServer server;
  // The engine and the reporter exist first, and no executor runs, so the
  // next client must start one: that start is what fails.
  OrvexWriteLog(1, "test", "before the executor fails");
  OrvexDestroy();

  testing::internal::CaptureStderr();
  failThreadStart = true;
  void* inert = Connect(server.Url("/echo"));
  failThreadStart = false;
  const std::string log = testing::internal::GetCapturedStderr();

  ASSERT_NE(inert, nullptr);
  EXPECT_EQ(startCalls.load(), 0);
  EXPECT_EQ(addDelegateCalls.load(), 0);
  EXPECT_THAT(log, testing::HasSubstr("[Error]"));
  EXPECT_THAT(log, testing::HasSubstr("OrvexCreateWSClient: no callback executor runs"));
  OrvexWS_SendMessage(inert, "hello", 5);
  OrvexWS_Close(inert);
  OrvexWS_Destroy(inert);

  // Once threads start again, the next client connects as usual.
  Recorder& events = Events();
  events.Reset();
  void* client = Connect(server.Url("/echo"));
  ASSERT_TRUE(events.WaitOpens(1)) << events.AllErrors();
  EXPECT_EQ(startCalls.load(), 1);
  Send(client, "hello");
  ASSERT_TRUE(events.WaitMessages(1));
  OrvexWS_Close(client);
  ASSERT_TRUE(events.WaitCloses(1));
  OrvexWS_Destroy(client);
  std::lock_guard<std::mutex> lock(events.mutex);
  EXPECT_EQ(events.opens, 1);
  EXPECT_EQ(events.messages, std::vector<std::string>{"hello"});
}

}  // namespace
}  // namespace wsx

int main(int argc, char** argv) { return wsx::RunAllTests(argc, argv); }
