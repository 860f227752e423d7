// OrvexFetchStart, OrvexFetchCancel and OrvexFetchSyncWithOptions through the
// built library: deadlines, cancel at every point, progress, downloads with
// resume, the body limit, many fetches at once, refusals, OrvexDestroy.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"
#include "orvex_sdk.h"
#include "steer_support.h"

namespace {

using orvex::testing::HttpReply;
using orvex::testing::HttpRequest;
using orvex::testing::PatternByte;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int32_t kCanceled = -5;
constexpr int32_t kTimedOut = -6;
constexpr int32_t kDownloadFile = -7;
constexpr int32_t kBodyTooLarge = -2;
constexpr int32_t kStackConnectTimedOut = 6;  // the stack's connection-timed-out code

// What one fetch's callbacks saw, copied out of the callbacks.
struct Seen {
  int dones = 0;
  int32_t errorCode = 0;
  int32_t status = 0;
  std::string errorMessage;
  std::string body;
  std::map<std::string, std::string> headers;
  std::vector<std::pair<int64_t, int64_t>> progress;  // received, total
  bool callbacksOnOneThread = true;
  std::thread::id doneThread;
  Clock::time_point doneAt;
};

// Collects every fetch's callbacks; `onProgress`/`onDone` hooks run inside
// them, on the network callback thread.
class Recorder {
 public:
  std::function<void(uint64_t id, int64_t received)> duringProgress;
  std::function<void(uint64_t id)> duringDone;

  OrvexFetchOptions Options() {
    OrvexFetchOptions options{};
    options.size = sizeof options;
    options.onProgress = &Recorder::Progress;
    options.progressContext = this;
    return options;
  }

  uint64_t Start(const OrvexRequest& request, const OrvexFetchOptions* options) {
    std::lock_guard<std::mutex> lock(mutex_);  // a fast onDone waits for the id
    return OrvexFetchStart(&request, options, &Recorder::Done, this);
  }

  // False when `count` fetches have not all ended within the bound.
  bool WaitForDones(size_t count, milliseconds bound = milliseconds(60000)) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return ended_ >= count; });
  }

  Seen Get(uint64_t id) {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_[id];
  }

 private:
  static void Progress(void* context, uint64_t id, int64_t received, int64_t total) {
    auto* self = static_cast<Recorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      Seen& seen = self->seen_[id];
      seen.progress.emplace_back(received, total);
      self->NoteThread(seen);
    }
    if (self->duringProgress) self->duringProgress(id, received);
  }

  static void Done(void* context, uint64_t id, OrvexResponse* response) {
    auto* self = static_cast<Recorder*>(context);
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      Seen& seen = self->seen_[id];
      ++seen.dones;
      seen.errorCode = response->errorCode;
      seen.status = response->statusCode;
      if (response->errorMessage.data != nullptr) {
        seen.errorMessage.assign(response->errorMessage.data, response->errorMessage.len);
      }
      if (response->body.data != nullptr) seen.body.assign(response->body.data, response->body.len);
      for (uint32_t i = 0; i < response->headerCount; ++i) {
        const KvPair& pair = response->headers[i];
        seen.headers.emplace(std::string(pair.key.data, pair.key.len),
                             std::string(pair.value.data, pair.value.len));
      }
      self->NoteThread(seen);
      seen.doneThread = std::this_thread::get_id();
      seen.doneAt = Clock::now();
    }
    OrvexDeleteResponse(response);
    if (self->duringDone) self->duringDone(id);
    // Under the lock: the waiter may destroy the recorder once it is released.
    std::lock_guard<std::mutex> lock(self->mutex_);
    ++self->ended_;
    self->changed_.notify_all();
  }

  void NoteThread(Seen& seen) {
    if (!callbackThread_) callbackThread_ = std::this_thread::get_id();
    if (*callbackThread_ != std::this_thread::get_id()) seen.callbacksOnOneThread = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<uint64_t, Seen> seen_;
  size_t ended_ = 0;
  std::optional<std::thread::id> callbackThread_;
};

struct Get {
  std::string url;
  std::string method = "GET";
  OrvexRequest raw{};
  explicit Get(std::string u, std::string m = "GET") : url(std::move(u)), method(std::move(m)) {
    raw.url = url.c_str();
    raw.method = method.c_str();
  }
};

std::string PatternText(uint64_t from, uint64_t count) {
  std::string text(count, '\0');
  for (uint64_t i = 0; i < count; ++i) text[i] = static_cast<char>(PatternByte(from + i));
  return text;
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Whether the file holds exactly PatternByte(0 .. size-1), read in blocks.
bool HoldsPattern(const std::filesystem::path& path, uint64_t size) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  uint64_t at = 0;
  while (in) {
    in.read(block.data(), static_cast<std::streamsize>(block.size()));
    const auto got = static_cast<uint64_t>(in.gcount());
    for (uint64_t i = 0; i < got; ++i) {
      if (static_cast<uint8_t>(block[i]) != PatternByte(at + i)) return false;
    }
    at += got;
  }
  return at == size;
}

// The partial file beside a download's target.
std::filesystem::path PartOf(std::filesystem::path target) {
  return target += ".part";
}

std::string Utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

class SteeredFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = steer_test::RunDir() / "downloads" /
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
  }
  // A name outside ASCII, so Windows must take the UTF-8 path wide.
  std::filesystem::path Target(const char8_t* name = u8"données-データ.bin") const {
    return dir_ / std::filesystem::path(name);
  }

  orvex::testing::HttpTestServer server_;
  Recorder recorder_;
  std::filesystem::path dir_;
};

// ---- deadlines ---------------------------------------------------------------

// A server that never answers, and one that drips a byte a second, both end
// at the whole-request deadline with its own code, in both forms.
TEST_F(SteeredFetch, WholeRequestDeadlineEndsSilentAndDrippingServers) {
  server_.Reply("/silent", {.never_answer = true});
  server_.Reply("/drip", {.body = std::string(100, 'x'), .drip = milliseconds(1000)});
  constexpr uint32_t kDeadlineMs = 700;
  for (const char* path : {"/silent", "/drip"}) {
    for (const bool blocking : {false, true}) {
      SCOPED_TRACE(std::string(path) + (blocking ? " blocking" : " started"));
      Recorder recorder;
      Get get(server_.Url(path));
      OrvexFetchOptions options = recorder.Options();
      options.timeoutMs = kDeadlineMs;
      const Clock::time_point started = Clock::now();
      int32_t code = 0;
      std::string message;
      Clock::time_point ended;
      if (blocking) {
        OrvexResponse response = OrvexFetchSyncWithOptions(&get.raw, &options);
        ended = Clock::now();
        code = response.errorCode;
        message.assign(response.errorMessage.data, response.errorMessage.len);
        OrvexDeleteResponse(&response);
      } else {
        const uint64_t id = recorder.Start(get.raw, &options);
        ASSERT_NE(id, 0u);
        ASSERT_TRUE(recorder.WaitForDones(1));
        const Seen seen = recorder.Get(id);
        ended = seen.doneAt;
        code = seen.errorCode;
        message = seen.errorMessage;
      }
      EXPECT_EQ(code, kTimedOut);
      EXPECT_EQ(message, "timed out");
      EXPECT_GE(ended - started, milliseconds(kDeadlineMs));
      // Within 100 ms of it on a quiet machine; the bound leaves room for a busy one.
      EXPECT_LT(ended - started, milliseconds(kDeadlineMs + 2000));
    }
  }
}

// A connect deadline that passes fails with the stack's own connect-timeout
// code, long before the stack's default.
TEST_F(SteeredFetch, ConnectDeadlineFailsWithTheStacksConnectTimeout) {
  server_.Reply("/", {.never_answer = true});
  // TLS to a plain server that says nothing: the handshake never completes.
  Get get("https://127.0.0.1:" + std::to_string(server_.port()) + "/");
  OrvexFetchOptions options = recorder_.Options();
  options.connectTimeoutMs = 300;
  const Clock::time_point started = Clock::now();
  OrvexResponse response = OrvexFetchSyncWithOptions(&get.raw, &options);
  EXPECT_EQ(response.errorCode, kStackConnectTimedOut);
  EXPECT_LT(Clock::now() - started, milliseconds(10000));
  OrvexDeleteResponse(&response);
}

// ---- cancel ------------------------------------------------------------------

enum class CancelPoint {
  kBeforeResponse,
  kDuringHead,
  kMidBody,
  kInsideProgress,
  kAfterEnd,
  kInsideDone,
  kTwice
};

struct CancelCase {
  const char* name;
  CancelPoint point;
  int32_t expectCode;
};

// onDone comes exactly once wherever the cancel lands; a cancel after the end
// changes nothing.
TEST_F(SteeredFetch, CancelAtEveryPointEndsOnceWithCanceled) {
  server_.Reply("/silent", {.never_answer = true});
  server_.Reply("/head", {.headers = {{"X-A", "1"}}, .stall_in_head = true});
  // 40 pieces of 16 KiB, 25 ms apart: a second of body.
  server_.Reply(
      "/drip",
      {.body = std::string(40 * 16384, 'y'), .drip = milliseconds(25), .drip_bytes = 16384});
  server_.Reply("/quick", {.body = "done"});
  const CancelCase cases[] = {
      {"before the response", CancelPoint::kBeforeResponse, kCanceled},
      {"during the head", CancelPoint::kDuringHead, kCanceled},
      {"in the middle of the body", CancelPoint::kMidBody, kCanceled},
      {"inside onProgress", CancelPoint::kInsideProgress, kCanceled},
      {"after the end", CancelPoint::kAfterEnd, 0},
      {"inside onDone", CancelPoint::kInsideDone, 0},
      {"twice", CancelPoint::kTwice, kCanceled},
  };
  for (const CancelCase& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    const size_t before = server_.RequestCount();
    const char* path = "/silent";
    if (c.point == CancelPoint::kDuringHead) path = "/head";
    if (c.point == CancelPoint::kMidBody || c.point == CancelPoint::kInsideProgress) {
      path = "/drip";
    }
    if (c.point == CancelPoint::kAfterEnd || c.point == CancelPoint::kInsideDone) path = "/quick";
    std::atomic<bool> canceledInside{false};
    if (c.point == CancelPoint::kInsideProgress) {
      recorder.duringProgress = [&](uint64_t id, int64_t received) {
        if (received > 0 && !canceledInside.exchange(true)) OrvexFetchCancel(id);
      };
    }
    if (c.point == CancelPoint::kInsideDone) {
      recorder.duringDone = [](uint64_t id) { OrvexFetchCancel(id); };
    }
    Get get(server_.Url(path));
    OrvexFetchOptions options = recorder.Options();
    const uint64_t id = recorder.Start(get.raw, &options);
    ASSERT_NE(id, 0u);
    switch (c.point) {
      case CancelPoint::kBeforeResponse:
        OrvexFetchCancel(id);
        break;
      case CancelPoint::kDuringHead:
      case CancelPoint::kTwice:
        ASSERT_TRUE(server_.WaitForRequests(before + 1, milliseconds(10000)));
        OrvexFetchCancel(id);
        if (c.point == CancelPoint::kTwice) OrvexFetchCancel(id);
        break;
      case CancelPoint::kMidBody:
        ASSERT_TRUE(server_.WaitForRequests(before + 1, milliseconds(10000)));
        std::this_thread::sleep_for(milliseconds(200));  // some 8 of 40 pieces sent
        OrvexFetchCancel(id);
        break;
      case CancelPoint::kAfterEnd:
        ASSERT_TRUE(recorder.WaitForDones(1));
        OrvexFetchCancel(id);
        break;
      case CancelPoint::kInsideProgress:
      case CancelPoint::kInsideDone:
        break;
    }
    ASSERT_TRUE(recorder.WaitForDones(1));
    // A second onDone, were one queued, would run within this.
    std::this_thread::sleep_for(milliseconds(100));
    const Seen seen = recorder.Get(id);
    EXPECT_EQ(seen.dones, 1);
    EXPECT_EQ(seen.errorCode, c.expectCode) << seen.errorMessage;
    if (c.expectCode == kCanceled) {
      EXPECT_EQ(seen.errorMessage, "canceled");
    } else {
      EXPECT_EQ(seen.status, 200);
      EXPECT_EQ(seen.body, "done");
    }
  }
}

// ---- progress ----------------------------------------------------------------

// Progress rises, comes on the thread of onDone, and ends once at the final
// count: with the announced total, or -1 when none was announced.
TEST_F(SteeredFetch, ProgressRisesAndEndsAtTheTotal) {
  // Slow enough for several reports: 24 pieces of 16 KiB, 20 ms apart.
  constexpr uint64_t kSize = 24 * 16384;
  struct Case {
    const char* path;
    HttpReply::Framing framing;
    int64_t total;
  };
  for (const Case& c : {Case{"/length", HttpReply::Framing::kLength, int64_t{kSize}},
                        Case{"/chunked", HttpReply::Framing::kChunked, int64_t{-1}}}) {
    SCOPED_TRACE(c.path);
    server_.Reply(c.path, {.body = PatternText(0, kSize),
                           .framing = c.framing,
                           .drip = milliseconds(20),
                           .drip_bytes = 16384});
    Recorder recorder;
    Get get(server_.Url(c.path));
    OrvexFetchOptions options = recorder.Options();
    const Clock::time_point started = Clock::now();
    const uint64_t id = recorder.Start(get.raw, &options);
    ASSERT_TRUE(recorder.WaitForDones(1));
    const Seen seen = recorder.Get(id);
    ASSERT_EQ(seen.errorCode, 0) << seen.errorMessage;
    EXPECT_EQ(seen.body, PatternText(0, kSize));
    const auto took = std::chrono::duration_cast<milliseconds>(seen.doneAt - started);
    ASSERT_GE(seen.progress.size(), 2u);
    // Rising; the closing report may repeat a count already reported.
    for (size_t i = 1; i < seen.progress.size(); ++i) {
      if (i + 1 < seen.progress.size()) {
        EXPECT_GT(seen.progress[i].first, seen.progress[i - 1].first);
      } else {
        EXPECT_GE(seen.progress[i].first, seen.progress[i - 1].first);
      }
    }
    for (const auto& [received, total] : seen.progress) EXPECT_EQ(total, c.total);
    EXPECT_EQ(seen.progress.back().first, static_cast<int64_t>(kSize));
    // At most one report per 50 ms, and the last.
    EXPECT_LE(seen.progress.size(), static_cast<size_t>(took.count() / 50 + 2));
    EXPECT_TRUE(seen.callbacksOnOneThread);
  }
}

// ---- downloads ---------------------------------------------------------------

// A large body goes to the file byte for byte without being held in memory.
TEST_F(SteeredFetch, LargeDownloadIsIdenticalWithBoundedMemory) {
#if defined(__SANITIZE_ADDRESS__) || defined(_WIN32)
  // The sanitizer and Wine are slower by far: a smaller body shows the same.
  constexpr uint64_t kSize = uint64_t{96} << 20;
#else
  constexpr uint64_t kSize = uint64_t{1} << 30;
#endif
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizer keeps freed blocks resident for a while: memory is measured
  // without it.
  constexpr bool kMeasureMemory = false;
#else
  constexpr bool kMeasureMemory = true;
#endif
  server_.Reply("/big", {.pattern_bytes = kSize});
  const std::optional<uint64_t> residentBefore = steer_test::ResidentBytes();
  const std::filesystem::path target = Target();
  const std::string path = Utf8(target);
  Get get(server_.Url("/big"));
  OrvexFetchOptions options = recorder_.Options();
  options.downloadPath = path.c_str();
  const uint64_t id = recorder_.Start(get.raw, &options);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(recorder_.WaitForDones(1, milliseconds(200000)));
  const std::optional<uint64_t> peak = steer_test::PeakResidentBytes();
  const Seen seen = recorder_.Get(id);
  ASSERT_EQ(seen.errorCode, 0) << seen.errorMessage;
  EXPECT_EQ(seen.status, 200);
  EXPECT_TRUE(seen.body.empty());
  EXPECT_EQ(seen.progress.back(), (std::pair<int64_t, int64_t>(kSize, kSize)));
  EXPECT_TRUE(HoldsPattern(target, kSize));
  EXPECT_FALSE(std::filesystem::exists(PartOf(target)));
  if (kMeasureMemory && peak && residentBefore) {
    EXPECT_LT(*peak - *residentBefore, uint64_t{32} << 20);
  }
}

// An existing target is replaced only by a finished download; an error
// status leaves it alone and carries its body in the response.
TEST_F(SteeredFetch, DownloadReplacesTheTargetOnlyOnSuccess) {
  const std::filesystem::path target = Target(u8"kept.bin");
  std::ofstream(target, std::ios::binary) << "old";
  server_.Reply("/missing", {.status = 404, .body = "not here"});
  server_.Reply("/new", {.body = "new bytes"});
  server_.Reply("/cut", {.pattern_bytes = 100000, .reset_after = 50000});
  const std::string path = Utf8(target);
  struct Case {
    const char* path;
    int32_t status;
    bool failed;
    std::string body;
    std::string file;
  };
  for (const Case& c :
       {Case{"/missing", 404, false, "not here", "old"}, Case{"/cut", 200, true, "", "old"},
        Case{"/new", 200, false, "", "new bytes"}}) {
    SCOPED_TRACE(c.path);
    Get get(server_.Url(c.path));
    OrvexFetchOptions options = recorder_.Options();
    options.downloadPath = path.c_str();
    OrvexResponse response = OrvexFetchSyncWithOptions(&get.raw, &options);
    EXPECT_EQ(response.statusCode, c.status);
    EXPECT_EQ(response.errorCode != 0, c.failed);
    EXPECT_EQ(std::string(response.body.data, response.body.len), c.body);
    OrvexDeleteResponse(&response);
    EXPECT_EQ(ReadAll(target), c.file);
    // Without the resume flag nothing partial stays behind.
    EXPECT_FALSE(std::filesystem::exists(PartOf(target)));
  }
}

enum class ResumeAnswer { kHonoursRange, kIgnoresRange, kWrongStart, kUnsatisfiable };

// A download the server cut at half is continued with Range and If-Range;
// whatever the server then does with the range, the file ends identical.
TEST_F(SteeredFetch, ResumedDownloadEndsIdenticalWhateverTheServerDoes) {
  constexpr uint64_t kSize = 600000;
  constexpr uint64_t kCut = kSize / 2;
  const char* const kEtag = "\"v1\"";
  struct Case {
    const char* name;
    ResumeAnswer answer;
    int32_t status;  // of the resumed fetch
  };
  const Case cases[] = {
      {"honours the range", ResumeAnswer::kHonoursRange, 206},
      {"ignores the range", ResumeAnswer::kIgnoresRange, 200},
      {"answers a range from elsewhere", ResumeAnswer::kWrongStart, 200},
      {"answers 416", ResumeAnswer::kUnsatisfiable, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string route = std::string("/resume-") + std::to_string(static_cast<int>(c.answer));
    auto served = std::make_shared<std::atomic<int>>(0);
    server_.Handle(route, [served, kEtag, c](const HttpRequest& request) {
      HttpReply reply{.headers = {{"ETag", kEtag}}, .pattern_bytes = kSize};
      if ((*served)++ == 0) {
        // Closed, not reset: every byte before the cut arrives.
        reply.reset_after = static_cast<int64_t>(kCut);
        reply.cut_cleanly = true;
        return reply;
      }
      const bool ranged = !request.Header("Range").empty();
      switch (c.answer) {
        case ResumeAnswer::kHonoursRange:
          if (ranged) {
            reply.status = 206;
            reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(kCut) + "-" +
                                                            std::to_string(kSize - 1) + "/" +
                                                            std::to_string(kSize));
            reply.pattern_start = kCut;
            reply.pattern_bytes = kSize - kCut;
          }
          break;
        case ResumeAnswer::kIgnoresRange:
          break;
        case ResumeAnswer::kWrongStart:
          if (ranged) {
            reply.status = 206;
            reply.headers.emplace_back("Content-Range", "bytes 10-" + std::to_string(kSize - 1) +
                                                            "/" + std::to_string(kSize));
            reply.pattern_start = 10;
            reply.pattern_bytes = kSize - 10;
          }
          break;
        case ResumeAnswer::kUnsatisfiable:
          if (ranged) {
            reply = HttpReply{.status = 416,
                              .headers = {{"Content-Range", "bytes */" + std::to_string(kSize)}}};
          }
          break;
      }
      return reply;
    });
    const std::filesystem::path target = Target(u8"resumed-データ.bin");
    std::error_code ec;
    std::filesystem::remove(target, ec);
    const std::string path = Utf8(target);
    const size_t before = server_.RequestCount();

    Get get(server_.Url(route));
    OrvexFetchOptions options = recorder_.Options();
    options.flags = ORVEX_FETCH_RESUME;
    options.downloadPath = path.c_str();
    OrvexResponse cut = OrvexFetchSyncWithOptions(&get.raw, &options);
    EXPECT_NE(cut.errorCode, 0);
    OrvexDeleteResponse(&cut);
    ASSERT_FALSE(std::filesystem::exists(target));
    const std::filesystem::path part = PartOf(target);
    ASSERT_TRUE(std::filesystem::exists(part));
    const uint64_t kept = std::filesystem::file_size(part);
    EXPECT_EQ(kept, kCut);

    Recorder recorder;
    options = recorder.Options();
    options.flags = ORVEX_FETCH_RESUME;
    options.downloadPath = path.c_str();
    const uint64_t id = recorder.Start(get.raw, &options);
    ASSERT_TRUE(recorder.WaitForDones(1));
    const Seen seen = recorder.Get(id);
    EXPECT_EQ(seen.errorCode, 0) << seen.errorMessage;
    EXPECT_EQ(seen.status, c.status);
    EXPECT_TRUE(HoldsPattern(target, kSize));
    EXPECT_FALSE(std::filesystem::exists(part));
    std::filesystem::path validator = part;
    validator += ".validator";
    EXPECT_FALSE(std::filesystem::exists(validator));
    ASSERT_FALSE(seen.progress.empty());
    EXPECT_EQ(seen.progress.back(), (std::pair<int64_t, int64_t>(kSize, kSize)));

    const std::vector<HttpRequest> requests = server_.Requests();
    ASSERT_GE(requests.size(), before + 2);
    const HttpRequest& resumed = requests[before + 1];
    EXPECT_EQ(resumed.Header("Range"), "bytes=" + std::to_string(kept) + "-");
    EXPECT_EQ(resumed.Header("If-Range"), kEtag);
    // A refused range is asked for again whole, without Range.
    const bool askedAgain =
        c.answer == ResumeAnswer::kWrongStart || c.answer == ResumeAnswer::kUnsatisfiable;
    ASSERT_EQ(requests.size(), before + (askedAgain ? 3 : 2));
    if (askedAgain) {
      EXPECT_EQ(requests.back().Header("Range"), "");
    }
  }
}

// ---- body limit --------------------------------------------------------------

// A body over the caller's limit fails the fetch, announced or not, and a
// download over it never reaches its target.
TEST_F(SteeredFetch, BodyOverTheLimitFailsTheFetch) {
  server_.Reply("/announced", {.body = std::string(5000, 'b')});
  server_.Reply("/chunked",
                {.body = std::string(5000, 'b'), .framing = HttpReply::Framing::kChunked});
  server_.Reply("/at-limit", {.body = std::string(1000, 'b')});
  const std::filesystem::path target = Target(u8"limited.bin");
  const std::string path = Utf8(target);
  struct Case {
    const char* path;
    bool toFile;
    int32_t code;
  };
  for (const Case& c :
       {Case{"/announced", false, kBodyTooLarge}, Case{"/chunked", false, kBodyTooLarge},
        Case{"/chunked", true, kBodyTooLarge}, Case{"/at-limit", false, 0}}) {
    SCOPED_TRACE(std::string(c.path) + (c.toFile ? " to a file" : ""));
    Get get(server_.Url(c.path));
    OrvexFetchOptions options = recorder_.Options();
    options.maxBodyBytes = 1000;
    if (c.toFile) options.downloadPath = path.c_str();
    OrvexResponse response = OrvexFetchSyncWithOptions(&get.raw, &options);
    EXPECT_EQ(response.errorCode, c.code);
    if (c.code != 0) {
      const std::string message(response.errorMessage.data, response.errorMessage.len);
      EXPECT_NE(message.find("limit of 1000 bytes"), std::string::npos) << message;
      EXPECT_EQ(response.body.len, 0u);
    } else {
      EXPECT_EQ(response.body.len, 1000u);
    }
    OrvexDeleteResponse(&response);
    EXPECT_FALSE(std::filesystem::exists(target));
    EXPECT_FALSE(std::filesystem::exists(PartOf(target)));
  }
}

// ---- many, refusals, destroy -------------------------------------------------

// 200 fetches started at once all end, each with its own body, and the first
// matches what the blocking export answers.
TEST_F(SteeredFetch, TwoHundredAtOnceAllComplete) {
  constexpr int kCount = 200;
  server_.Handle("/n", [](const HttpRequest& request) {
    return HttpReply{.body = "body of " + request.target};
  });
  std::vector<Get> gets;
  gets.reserve(kCount);
  for (int i = 0; i < kCount; ++i) gets.emplace_back(server_.Url("/n?" + std::to_string(i)));
  std::vector<uint64_t> ids;
  for (const Get& get : gets) ids.push_back(recorder_.Start(get.raw, nullptr));
  ASSERT_TRUE(recorder_.WaitForDones(kCount, milliseconds(120000)));
  for (int i = 0; i < kCount; ++i) {
    ASSERT_NE(ids[i], 0u);
    const Seen seen = recorder_.Get(ids[i]);
    EXPECT_EQ(seen.dones, 1);
    EXPECT_EQ(seen.status, 200) << seen.errorMessage;
    EXPECT_EQ(seen.body, "body of /n?" + std::to_string(i));
  }
  OrvexResponse sync = OrvexFetchSync(&gets[0].raw);
  const Seen first = recorder_.Get(ids[0]);
  EXPECT_EQ(std::string(sync.body.data, sync.body.len), first.body);
  EXPECT_EQ(sync.headerCount, first.headers.size());
  OrvexDeleteResponse(&sync);
}

// What is wrong at the call is refused there: 0 and no callback from the
// started form, the all-zero response or a failure from the blocking one.
TEST_F(SteeredFetch, BadInputIsRefusedAtTheCall) {
  server_.Reply("/ok", {.body = "ok"});
  Get good(server_.Url("/ok"));
  Get badMethod(server_.Url("/ok"), "FETCH");
  const std::string missingDir = Utf8(dir_ / "no such dir" / "file.bin");
  struct Case {
    const char* name;
    const OrvexRequest* request;
    uint32_t size;
    const char* downloadPath;
    bool nullDone;
    int32_t blockingCode;  // 0: the all-zero response
  };
  const Case cases[] = {
      {"null request", nullptr, 48, nullptr, false, 0},
      {"unknown method", &badMethod.raw, 48, nullptr, false, 0},
      {"options too small", &good.raw, 40, nullptr, false, 0},
      {"no onDone", &good.raw, 48, nullptr, true, 0},
      {"download path that cannot be opened", &good.raw, 48, missingDir.c_str(), false,
       kDownloadFile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrvexFetchOptions options = recorder_.Options();
    options.size = c.size;
    options.downloadPath = c.downloadPath;
    int calls = 0;
    const uint64_t id = OrvexFetchStart(
        c.request, &options,
        c.nullDone ? nullptr
                   : +[](void* context, uint64_t, OrvexResponse* response) {
                       ++*static_cast<int*>(context);
                       OrvexDeleteResponse(response);
                     },
        &calls);
    EXPECT_EQ(id, 0u);
    if (c.nullDone) continue;
    OrvexResponse response = OrvexFetchSyncWithOptions(c.request, &options);
    EXPECT_EQ(response.errorCode, c.blockingCode);
    if (c.blockingCode == 0) {
      EXPECT_EQ(response.statusCode, 0);
      EXPECT_EQ(response.headers, nullptr);
      EXPECT_EQ(response.body.data, nullptr);
    } else {
      const std::string message(response.errorMessage.data, response.errorMessage.len);
      EXPECT_NE(message.find("open failed"), std::string::npos) << message;
    }
    OrvexDeleteResponse(&response);
    EXPECT_EQ(calls, 0);
  }
  // A record from a newer header, larger than this one, is read as far as known.
  struct Newer {
    OrvexFetchOptions known;
    uint64_t later = 0;
  } newer{};
  newer.known.size = sizeof newer;
  OrvexResponse response = OrvexFetchSyncWithOptions(&good.raw, &newer.known);
  EXPECT_EQ(response.statusCode, 200);
  OrvexDeleteResponse(&response);
}

// OrvexDestroy cancels what still runs and returns once every onDone has
// run; the next fetch starts a new callback thread.
TEST_F(SteeredFetch, DestroyCancelsRunningFetchesAndWaitsForTheirEnd) {
  server_.Reply("/silent", {.never_answer = true});
  server_.Reply("/ok", {.body = "ok"});
  Get silent(server_.Url("/silent"));
  std::vector<uint64_t> ids;
  for (int i = 0; i < 3; ++i) ids.push_back(recorder_.Start(silent.raw, nullptr));
  ASSERT_TRUE(server_.WaitForRequests(3, milliseconds(10000)));
  OrvexDestroy();
  for (uint64_t id : ids) {
    const Seen seen = recorder_.Get(id);
    EXPECT_EQ(seen.dones, 1);
    EXPECT_EQ(seen.errorCode, kCanceled);
  }
  Get ok(server_.Url("/ok"));
  const uint64_t id = recorder_.Start(ok.raw, nullptr);
  ASSERT_TRUE(recorder_.WaitForDones(4));
  EXPECT_EQ(recorder_.Get(id).body, "ok");
}

}  // namespace
