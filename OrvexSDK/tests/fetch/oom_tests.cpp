// Allocation failures of what a response hands out end the process with the
// Fatal line of the header array, naming the size asked for. This executable
// replaces malloc (not built with sanitizers, which own malloc themselves) so
// that one size fails on one thread.
#include <atomic>
#include <cstddef>
#include <string>

#include <gtest/gtest.h>

#include "fetch_test_util.h"
#include "http_test_server.h"

extern "C" void* __libc_malloc(size_t size);

namespace {
// The test thread arms it only around the marshalling, which runs on the
// fetching thread; the stack and the worker thread allocate as usual.
thread_local size_t failingSize = 0;
}  // namespace

extern "C" void* malloc(size_t size) {
  if (size != 0 && size == failingSize) return nullptr;
  return __libc_malloc(size);
}

namespace {

using orvex::testing::HttpReply;

TEST(ResponseOutOfMemoryDeathTest, HandedOutTextThatCannotBeAllocatedIsFatal) {
  orvex::testing::HttpTestServer server;
  // A header value of 777 bytes needs a block of 778.
  HttpReply reply;
  reply.status = 200;
  reply.headers = {{"X-Long", std::string(777, 'v')}};
  server.Reply("/long", reply);
  fetch_test::Request request;
  request.url = server.Url("/long");
  EXPECT_DEATH(
      {
        failingSize = 778;
        fetch_test::Response response(fetch_test::FetchRaw(request));
      },
      "\\[Fatal\\]\\[[^]]*orvex\\.cpp:[0-9]+\\] Out of memory when malloc 778bytes");
}

// An allocation that fails while the request is read in ends as a failure
// the game can tell from an empty success.
TEST(FetchOutOfMemory, RequestThatCannotBeBuiltGivesAFailureResponse) {
  orvex::testing::HttpTestServer server;
  // The URL's copy is the one block of its size: path of 4000 bytes.
  const std::string url = server.Url("/" + std::string(4000, 'p'));
  fetch_test::Request request;
  request.url = url;
  testing::internal::CaptureStderr();
  failingSize = url.size() + 1;
  fetch_test::Response failed(fetch_test::FetchRaw(request));
  failingSize = 0;
  const std::string logged = testing::internal::GetCapturedStderr();

  EXPECT_EQ(failed.errorCode(), -3);
  EXPECT_EQ(failed.errorMessage(), "out of memory performing the request");
  EXPECT_EQ(failed.status(), 0);
  EXPECT_EQ(failed.raw().headerCount, 0u);
  EXPECT_EQ(failed.raw().body.len, 0u);
  ASSERT_NE(failed.raw().body.data, nullptr);
  EXPECT_NE(logged.find("[Error]("), std::string::npos) << logged;
  EXPECT_NE(logged.find("[ORVEXSDK] fetch failed: out of memory performing the request"),
            std::string::npos)
      << logged;

  // Nothing was left half-made: the same request runs once memory is there.
  fetch_test::Response next(fetch_test::FetchRaw(request));
  EXPECT_EQ(next.errorCode(), 0);
  EXPECT_EQ(next.status(), 404);
}

}  // namespace
