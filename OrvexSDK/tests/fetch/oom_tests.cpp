// Allocation failures of what a response hands out end the process with the
// Fatal line of the header array, naming the size asked for. This executable
// replaces malloc (not built with sanitizers, which own malloc themselves) so
// that one size fails on one thread, and realloc, so that a test sees the
// blocks a body grows through.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <string>

#include "fetch_test_util.h"
#include "http_test_server.h"

extern "C" void* __libc_malloc(size_t size);
extern "C" void* __libc_realloc(void* block, size_t size);

namespace {
// The test thread arms it only around the marshalling, which runs on the
// fetching thread; the stack and the worker thread allocate as usual.
thread_local size_t failingSize = 0;
// The largest reallocation of any thread, of this size or more, while armed.
std::atomic<size_t> reallocFrom{0};
std::atomic<size_t> largestRealloc{0};
}  // namespace

extern "C" void* malloc(size_t size) {
  if (size != 0 && size == failingSize) return nullptr;
  return __libc_malloc(size);
}

extern "C" void* realloc(void* block, size_t size) {
  const size_t from = reallocFrom.load(std::memory_order_relaxed);
  if (from != 0 && size >= from) {
    size_t largest = largestRealloc.load(std::memory_order_relaxed);
    while (size > largest && !largestRealloc.compare_exchange_weak(largest, size)) {
    }
  }
  return __libc_realloc(block, size);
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

// An HTTP/1.1 server names the length "Content-Length". It is no content
// length to the fetch, yet the body is collected in one block of the size it
// announces (plus the NUL the game's text needs), not in one that keeps
// doubling and moving as the body streams in.
TEST(FetchBodyBlock, CapitalisedContentLengthSizesTheBodyBlockOnce) {
  constexpr size_t kSize = 3000000;
  orvex::testing::HttpTestServer server;
  HttpReply reply;
  reply.status = 200;
  reply.pattern_bytes = kSize;  // sent with "Content-Length: 3000000"
  server.Reply("/sized", reply);
  fetch_test::Request request;
  request.url = server.Url("/sized");
  largestRealloc = 0;
  reallocFrom = 64 * 1024;
  fetch_test::Response response(fetch_test::FetchRaw(request));
  reallocFrom = 0;
  ASSERT_EQ(response.errorCode(), 0);
  ASSERT_EQ(response.raw().body.len, kSize);
  EXPECT_EQ(response.HeaderValues("Content-Length"), std::vector<std::string>{"3000000"});
  // A block grown by doubling would have reached 4 MiB.
  EXPECT_EQ(largestRealloc.load(), kSize + 1);
}

}  // namespace
