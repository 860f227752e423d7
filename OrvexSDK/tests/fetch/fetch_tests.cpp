// OrvexFetchSync and OrvexDeleteResponse against loopback servers.
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fetch_test_util.h"
#include "http_test_server.h"
#include "morwire/cronet_c.h"
#include "stack_spy.h"

namespace {

using fetch_test::Request;
using fetch_test::Response;
using orvex::testing::HttpReply;
using orvex::testing::HttpRequest;
using orvex::testing::HttpTestServer;

// Response can be neither copied nor moved, so this return relies on guaranteed copy elision: the
// caller's object is built directly from the raw response, and OrvexDeleteResponse runs once, when
// that object goes out of scope.
Response Fetch(const Request& request) { return Response(fetch_test::FetchRaw(request)); }

// Leaves the rest of Request at its defaults: method "GET", no headers, and a null body pointer.
Response Get(const std::string& url) {
  Request request;
  request.url = url;
  return Fetch(request);
}

// The values of one exact header name, as the server received them.
std::vector<std::string> Received(const HttpRequest& request, const std::string& name) {
  // Collects duplicates in the order they arrived, so comparing against a one-element vector
  // checks the count as well as the value. The name match is case-sensitive.
  std::vector<std::string> values;
  for (const auto& [key, value] : request.headers) {
    if (key == name) values.push_back(value);
  }
  return values;
}

// The first eight characters of the console line holding `text`, or "" when
// no line holds it.
std::string LinePrefix(const std::string& console, const std::string& text) {
  const size_t at = console.find(text);
  if (at == std::string::npos) return "";
  // Searches backwards from the match for the newline that ends the previous line; npos means the
  // match is on the first line, which starts at 0. In "a\n[Warn ](7) x" the text "x" is at 13 and
  // the newline at 1, so the eight characters from 2 are "[Warn ](". "[Error](" is eight long as
  // well, so one length serves both levels.
  const size_t lineStart = console.rfind('\n', at);
  return console.substr(lineStart == std::string::npos ? 0 : lineStart + 1, 8);
}

// Byte i is PatternByte(i). The body tests compare this string with what the server sends for
// `pattern_bytes`, so the two have to generate the same sequence.
std::string PatternBody(uint64_t size) {
  std::string body(size, '\0');
  for (uint64_t i = 0; i < size; ++i) body[i] = static_cast<char>(orvex::testing::PatternByte(i));
  return body;
}

// Replies built field by field (the record has many defaulted members).
HttpReply Answer(int status, std::string body = {}, orvex::testing::HeaderPairs headers = {}) {
  HttpReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.headers = std::move(headers);
  return reply;
}

// Works on its own copy of the reply. It always overwrites `pattern_bytes`, so leaving out the
// last argument sets it to 0 and the cases then expect the reply's own `body` back.
HttpReply Framed(HttpReply reply, HttpReply::Framing framing, uint64_t patternBytes = 0) {
  reply.framing = framing;
  reply.pattern_bytes = patternBytes;
  return reply;
}

constexpr auto kChunked = HttpReply::Framing::kChunked;

// GoogleTest builds a new fixture for each test, so each starts with its own server and no
// recorded requests. The absolute RequestCount() checks below depend on that.
class FetchTest : public testing::Test {
 protected:
  HttpTestServer server;
};

TEST_F(FetchTest, EveryMethodOfTheTableGoesOutAsWritten) {
  server.Reply("/m", Answer(200, "answer"));
  for (const char* method : {"GET", "POST", "PUT", "DELETE", "OPTIONS", "HEAD"}) {
    SCOPED_TRACE(method);
    Request request;
    request.method = method;
    request.url = server.Url("/m");
    Response response = Fetch(request);
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.errorCode(), 0);
    EXPECT_FALSE(response.errorMessage());
    // The server is given the same "answer" for each method, but a HEAD response carries no body,
    // so an empty one is expected there.
    EXPECT_EQ(response.body(), std::string(method) == "HEAD" ? "" : "answer");
    // Stops the test before back() is called on an empty list, which would be undefined behavior.
    ASSERT_GT(server.RequestCount(), 0u);
    EXPECT_EQ(server.Requests().back().method, method);
  }
}

TEST_F(FetchTest, MethodOutsideTheTableGivesTheAllZeroResponse) {
  server.Reply("/m", Answer(200, "answer"));
  // The match is exact: other letter case, a trailing space or line break, and a real HTTP method
  // missing from the table are each turned down.
  for (const char* method : {"get", "Get", "pOST", "Delete", "PATCH", "", "GET ", "HEAD\n"}) {
    SCOPED_TRACE(method);
    Request request;
    request.method = method;
    request.url = server.Url("/m");
    EXPECT_TRUE(Fetch(request).IsAllZero());
  }
  // FetchRaw takes the method from a std::string and so can't pass a null one. This request is
  // built by hand to reach the null method, and the next call passes a null request.
  OrvexRequest noMethod{};
  const std::string url = server.Url("/m");
  noMethod.url = url.c_str();
  EXPECT_TRUE(Response(OrvexFetchSync(&noMethod)).IsAllZero());
  EXPECT_TRUE(Response(OrvexFetchSync(nullptr)).IsAllZero());
  // The path has a working reply, so a count of zero shows that the calls above ended before
  // anything was sent.
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(FetchTest, LaterRequestHeaderOfTheSameNameReplacesTheEarlier) {
  server.Reply("/h", Answer(204));
  Request request;
  request.url = server.Url("/h");
  // Names are compared with their case. The third entry replaces the first, while "x-dup" counts
  // as a different name and is sent beside it.
  request.headers = {{"X-Dup", "first"}, {"x-dup", "other case"}, {"X-Dup", "second"}};
  EXPECT_EQ(Fetch(request).status(), 204);
  ASSERT_EQ(server.RequestCount(), 1u);
  const HttpRequest received = server.Requests()[0];
  EXPECT_EQ(Received(received, "X-Dup"), std::vector<std::string>{"second"});
  EXPECT_EQ(Received(received, "x-dup"), std::vector<std::string>{"other case"});
}

TEST_F(FetchTest, OnlyPostUploadsItsBodyWithADigest) {
  server.Echo("/up");
  const std::string large = PatternBody(3 * 1048576 + 17);
  // A request body is a text, so the large one must hold no NUL byte.
  std::string largeText = large;
  // FetchRaw hands over a bare c_str() with no length, so the first NUL would cut the upload
  // short.
  for (char& c : largeText) c = c == '\0' ? 'z' : c;
  const struct {
    const char* method;
    std::optional<std::string> body;
    bool sent;
    const char* digest;  // Content-MD5 the server sees; null: none
  } cases[] = {
      {"POST", "hello", true, "XUFAKrxLKna5cZ2REBfFkg=="},
      {"POST", "", true, "1B2M2Y8AsgTpgAmY7PhCfg=="},
      {"POST", largeText, true, nullptr},
      {"POST", std::nullopt, false, nullptr},
      {"PUT", "hello", false, nullptr},
      {"DELETE", "hello", false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " body of " +
                 (c.body ? std::to_string(c.body->size()) : "none"));
    // The spy's counter keeps running across cases, so each case compares against its value just
    // before the fetch.
    const int digestsBefore = spy::DigestCalls();
    Request request;
    request.method = c.method;
    request.url = server.Url("/up");
    // An empty string and no body differ: "" becomes a pointer to an empty text and is uploaded
    // with a digest, while nullopt becomes a null pointer and sends neither.
    request.body = c.body;
    Response response = Fetch(request);
    ASSERT_EQ(response.status(), 200);
    const HttpRequest received = server.Requests().back();
    if (c.sent) {
      EXPECT_EQ(received.body, *c.body);
      EXPECT_EQ(response.body(), *c.body);
      EXPECT_EQ(received.Header("content-length"), std::to_string(c.body->size()));
      EXPECT_EQ(spy::DigestCalls(), digestsBefore + 1);
      EXPECT_EQ(spy::LastDigestLength(), c.body->size());
      // The large body has no expected digest in the table, so for it only the number of digest
      // calls and the digested length are checked.
      if (c.digest != nullptr) {
        EXPECT_EQ(received.Header("content-md5"), c.digest);
      }
    } else {
      // PUT and DELETE reach this branch with "hello" set in the request, so the empty body here
      // shows that it was left out of the upload.
      EXPECT_EQ(received.body, "");
      EXPECT_EQ(spy::DigestCalls(), digestsBefore);
      EXPECT_EQ(received.HeaderCount("content-md5"), 0);
    }
  }
}

TEST_F(FetchTest, ResponseHeadersKeepTheFirstValueAndTheirExactNames) {
  server.Reply("/h", Answer(200, "hello",
                            {{"X-Twice", "first"},
                             {"X-Twice", "second"},
                             {"x-twice", "other case"},
                             {"X-Empty", ""}}));
  Response response = Get(server.Url("/h"));
  ASSERT_EQ(response.status(), 200);
  // The first value wins here, the reverse of request headers, where the last one does.
  EXPECT_EQ(response.HeaderValues("X-Twice"), std::vector<std::string>{"first"});
  EXPECT_EQ(response.HeaderValues("x-twice"), std::vector<std::string>{"other case"});
  EXPECT_EQ(response.HeaderValues("Content-Length"), std::vector<std::string>{"5"});
  EXPECT_TRUE(response.HeaderValues("content-length").empty());
  // A header with an empty value must still be listed, as one entry holding "", and not be dropped
  // as if it were absent.
  ASSERT_EQ(response.HeaderValues("X-Empty"), std::vector<std::string>{""});
  // Every handed-out text ends in a NUL, the empty ones too.
  for (uint32_t i = 0; i < response.raw().headerCount; ++i) {
    const KvPair& pair = response.raw().headers[i];
    ASSERT_NE(pair.key.data, nullptr);
    ASSERT_NE(pair.value.data, nullptr);
    // The NUL sits at index `len`, just past the counted characters, so `len` itself doesn't
    // include it.
    EXPECT_EQ(pair.key.data[pair.key.len], '\0');
    EXPECT_EQ(pair.value.data[pair.value.len], '\0');
  }
  EXPECT_EQ(response.body(), "hello");
}

TEST_F(FetchTest, BodiesArriveWholeWithOneMoreNul) {
  // Several cases pair chunked framing with a "content-length" header of their own, so the
  // announced size and the size that really arrives can differ. The text with NUL bytes is built
  // with an explicit length of 6, as a plain literal would end at its first NUL.
  const struct {
    const char* name;
    HttpReply reply;
    std::string expected;
  } cases[] = {
      {"empty", Answer(200), ""},
      {"empty chunked", Framed(Answer(200), kChunked), ""},
      {"with NUL bytes", Answer(200, std::string("a\0b\0\0c", 6)),
       std::string("a\0b\0\0c", 6)},
      {"64 MiB announced", Framed(Answer(200), HttpReply::Framing::kLength, 64u << 20),
       PatternBody(64u << 20)},
      {"3 MiB chunked", Framed(Answer(200), kChunked, 3u << 20), PatternBody(3u << 20)},
      // Either side of the edge of the block made before the request, which
      // a small announced body is collected in as it is.
      {"4095 announced", Framed(Answer(200), HttpReply::Framing::kLength, 4095), PatternBody(4095)},
      {"4096 announced", Framed(Answer(200), HttpReply::Framing::kLength, 4096), PatternBody(4096)},
      {"4095 chunked", Framed(Answer(200), kChunked, 4095), PatternBody(4095)},
      {"4097 chunked", Framed(Answer(200), kChunked, 4097), PatternBody(4097)},
      // The reserved block is outgrown and moves while it is being filled.
      {"20 MiB beyond an announced 6 MiB",
       Framed(Answer(200, {}, {{"content-length", "6291456"}}), kChunked, 20u << 20),
       PatternBody(20u << 20)},
      // A block announced far larger than what comes is handed out whole.
      {"5 MiB of an announced 64 MiB",
       Framed(Answer(200, {}, {{"content-length", "67108864"}}), kChunked, 5u << 20),
       PatternBody(5u << 20)},
      {"until close", Framed(Answer(200, "to the end"), HttpReply::Framing::kUntilClose),
       "to the end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.Reply("/b", c.reply);
    Response response = Get(server.Url("/b"));
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.errorCode(), 0);
    // An empty body still has a block of its own, holding just the closing NUL, so the pointer is
    // never null here.
    ASSERT_NE(response.raw().body.data, nullptr);
    ASSERT_EQ(response.raw().body.len, c.expected.size());
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings on a mismatch, up to
    // 64 MiB each.
    EXPECT_TRUE(response.body() == c.expected);
    EXPECT_EQ(response.raw().body.data[response.raw().body.len], '\0');
  }
}

// "content-length" values that announce nothing usable are ignored; the
// chunked framing keeps the transfer itself valid whatever they say.
TEST_F(FetchTest, UnusableAnnouncedLengthIsTreatedAsAbsent) {
  // "hello world" is 11 bytes, so "0" and "5" are well-formed but too small, and the body has to
  // grow past them. The others are malformed, or far larger than what arrives. 4294967295 is the
  // largest value that isn't yet over the limit tested below.
  for (const char* length :
       {"0", "5", "+3", "12abc", "2147483647x", "2147483648", "4294967295", "abc", "-5", ""}) {
    SCOPED_TRACE(std::string("content-length: ") + length);
    server.Reply("/l", Framed(Answer(200, "hello world", {{"content-length", length}}), kChunked));
    Response response = Get(server.Url("/l"));
    if (response.errorCode() != 0) {
      // The stack may refuse such a header itself; that is a failure, not a crash.
      EXPECT_TRUE(response.errorMessage());
      continue;
    }
    EXPECT_EQ(response.status(), 200);
    EXPECT_EQ(response.body(), "hello world");
    // Ignoring the value affects only how the body is collected; the header itself is still handed
    // out as received.
    EXPECT_EQ(response.HeaderValues("content-length"), std::vector<std::string>{length});
  }
}

TEST_F(FetchTest, BodyOfFourGiBOrMoreIsAFailureNotATruncatedSuccess) {
  // The server sends just 1 MiB, so the announced length alone has to cause the failure. The last
  // value doesn't fit in 64 bits either, and must count as too large, not as unusable like "abc".
  for (const char* length : {"4294967296", "5000000000", "99999999999999999999999"}) {
    SCOPED_TRACE(length);
    server.Reply("/big", Framed(Answer(200, {}, {{"content-length", length}}), kChunked, 1u << 20));
    Response response = Get(server.Url("/big"));
    EXPECT_EQ(response.errorCode(), -2);
    ASSERT_TRUE(response.errorMessage());
    EXPECT_NE(response.errorMessage()->find("exceeds the limit of 4294967295 bytes"),
              std::string::npos)
        << *response.errorMessage();
    ASSERT_NE(response.raw().body.data, nullptr);
    EXPECT_EQ(response.raw().body.len, 0u);
  }
  // A HEAD answer announces a body it does not carry.
  server.Reply("/big", Framed(Answer(200, {}, {{"content-length", "5000000000"}}), kChunked));
  Request head;
  head.method = "HEAD";
  head.url = server.Url("/big");
  Response response = Fetch(head);
  // The same kind of length that fails a GET is accepted here, so the limit must not be applied to
  // a HEAD answer.
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.errorCode(), 0);
}

TEST_F(FetchTest, RedirectsYieldOnlyTheFinalStatusAndHeaders) {
  server.Redirect("/first", 302, "/second");
  server.Redirect("/second", 307, "/final");
  server.Reply("/final", Answer(201, "arrived", {{"X-Final", "yes"}}));
  Response response = Get(server.Url("/first"));
  EXPECT_EQ(response.status(), 201);
  EXPECT_EQ(response.body(), "arrived");
  EXPECT_EQ(response.HeaderValues("X-Final"), std::vector<std::string>{"yes"});
  // A Location here would mean that headers from one of the two redirect answers had leaked into
  // the result.
  EXPECT_TRUE(response.HeaderValues("Location").empty());
  EXPECT_EQ(server.RequestCount(), 3u);
}

TEST_F(FetchTest, FailureBeforeAnyResponseCarriesTheStackError) {
  testing::internal::CaptureStderr();
  Response response =
      Get("http://127.0.0.1:" + std::to_string(fetch_test::UnusedPort()) + "/nobody");
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_EQ(response.status(), 0);
  // This is the stack's own code passed through unchanged, unlike the negative codes expected for
  // an oversized body or a request refused at init.
  EXPECT_EQ(response.errorCode(), Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED);
  ASSERT_TRUE(response.errorMessage());
  EXPECT_FALSE(response.errorMessage()->empty());
  EXPECT_EQ(response.raw().headerCount, 0u);
  ASSERT_NE(response.raw().body.data, nullptr);
  EXPECT_EQ(response.raw().body.len, 0u);
  // The line's own newline, then the console's.
  EXPECT_EQ(LinePrefix(logged, "[ORVEXSDK] fetch onfailed called: " + *response.errorMessage() +
                                   "\n\n"),
            "[Error](")
      << logged;
}

TEST_F(FetchTest, RequestRefusedAtInitEndsAtOnceWithAFailure) {
  // With a working reply on "/ok", the two bad-header cases would succeed if they were let
  // through, so the zero request count at the end is meaningful.
  server.Reply("/ok", Answer(200));
  const struct {
    const char* name;
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
  } cases[] = {
      {"malformed URL", "not a url", {}},
      {"empty URL", "", {}},
      {"header name with a line break", server.Url("/ok"), {{"Bad\r\nName", "v"}}},
      {"header value with a line break", server.Url("/ok"), {{"X-Bad", "a\r\nInjected: yes"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request;
    request.url = c.url;
    request.headers = c.headers;
    Response response = Fetch(request);
    EXPECT_EQ(response.status(), 0);
    // Refusals at init are reported at -100 or below, which keeps them apart from the -1 and -2
    // used for other failures.
    EXPECT_LE(response.errorCode(), -100);
    ASSERT_TRUE(response.errorMessage());
    EXPECT_NE(response.errorMessage()->find("request refused at init: "), std::string::npos)
        << *response.errorMessage();
  }
  EXPECT_EQ(server.RequestCount(), 0u);
}

TEST_F(FetchTest, CancellationEndsWithoutAnError) {
  server.Reply("/c", Answer(200, "never read", {{"X-Seen", "yes"}}));
  testing::internal::CaptureStdout();
  // The cancel comes at the read, after the response has started. That is why the status and
  // headers below are filled in while the body stays empty.
  spy::CancelOnRead(true);
  Response response = Get(server.Url("/c"));
  spy::CancelOnRead(false);
  const std::string logged = testing::internal::GetCapturedStdout();
  // A canceled fetch has the same code as a success and no message; the warning on stdout is what
  // records it.
  EXPECT_EQ(response.errorCode(), 0);
  EXPECT_FALSE(response.errorMessage());
  EXPECT_EQ(response.status(), 200);
  EXPECT_EQ(response.HeaderValues("X-Seen"), std::vector<std::string>{"yes"});
  EXPECT_EQ(response.body(), "");
  EXPECT_EQ(LinePrefix(logged, "[ORVEXSDK] fetch oncanceled called\n\n"), "[Warn ](") << logged;
}

TEST_F(FetchTest, SixtyFourThreadsFetchAtOnce) {
  // Each answer repeats its own request target, so a response delivered to the wrong thread shows
  // up as a wrong body.
  server.Handle("/n", [](const HttpRequest& request) {
    return Answer(200, "for " + request.target);
  });
  constexpr int kThreads = 64;
  std::latch start(kThreads);
  // Sized before the threads start, and each thread writes only its own element, so no lock is
  // needed. The results are read after the joins.
  std::vector<std::string> bodies(kThreads);
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Holds each thread until all 64 have arrived, so that the fetches overlap instead of
      // running as the threads happen to start.
      start.arrive_and_wait();
      Response response = Get(server.Url("/n?i=" + std::to_string(i)));
      statuses[i] = response.status();
      bodies[i] = response.body();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(statuses[i], 200);
    EXPECT_EQ(bodies[i], "for /n?i=" + std::to_string(i));
  }
}

// Response's destructor passes whatever it holds to OrvexDeleteResponse, so the tests that expect
// an all-zero response depend on this too.
TEST(FetchResponse, DeletingTheAllZeroResponseOrNullIsHarmless) {
  OrvexResponse zero{};
  OrvexDeleteResponse(&zero);
  OrvexDeleteResponse(nullptr);
}

}  // namespace
