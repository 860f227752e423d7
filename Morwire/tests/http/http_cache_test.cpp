// The HTTP cache through the stack's interface, against an origin that
// counts what reaches it: freshness, revalidation, what is never kept, Vary,
// invalidation, the store on disk across engines, damaged entries and the
// size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "engine.h"
#include "http_test_server.h"
#include "request_driver.h"

namespace {

namespace fs = std::filesystem;

using morwire_test::Fetch;
using morwire_test::Outcome;
using morwire_test::RequestOptions;
using morwire_test::TestEngine;
using orvex::testing::HttpReply;
using orvex::testing::HttpRequest;

constexpr auto kDiskCache = Cronet_EngineParams_HTTP_CACHE_MODE_DISK;

class HttpCache : public ::testing::Test {
 protected:
  HttpCache() {
    // Unique across the test processes that run at once.
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("morwire-cache-test-" + std::to_string(random()) + "-" + std::to_string(random()) +
            "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    StartEngine();
  }
  ~HttpCache() override {
    engine_.reset();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  // A new engine on the same storage path, as after a restart.
  void StartEngine(Cronet_EngineParams_HTTP_CACHE_MODE mode = kDiskCache, int64_t max_size = 0) {
    engine_.reset();
    engine_.emplace(TestEngine::Settings{.storage_dir = morwire_test::Utf8OfPath(dir_),
                                         .cache_mode = mode,
                                         .cache_max_size = max_size});
    ASSERT_EQ(engine_->start_result(), Cronet_RESULT_SUCCESS);
  }

  Outcome Get(const std::string& path, RequestOptions options = RequestOptions()) {
    return Fetch(engine_->get(), executor_, server_.Url(path), options);
  }

  size_t OriginRequests(const std::string& path) const {
    size_t count = 0;
    for (const HttpRequest& request : server_.Requests()) count += request.path == path;
    return count;
  }

  // Entries up to 256 KiB share packs; larger ones have a file each.
  std::vector<fs::path> EntryFiles() const {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir_ / "HttpCache")) {
      if (item.path().extension() == ".entry") files.push_back(item.path());
    }
    return files;
  }
  std::vector<fs::path> CacheFiles() const {
    std::vector<fs::path> files;
    for (const auto& item : fs::directory_iterator(dir_ / "HttpCache")) {
      if (item.path().extension() == ".entry" || item.path().extension() == ".pack") {
        files.push_back(item.path());
      }
    }
    return files;
  }

  orvex::testing::HttpTestServer server_;
  fs::path dir_;
  std::optional<TestEngine> engine_;
  morwire_test::TestExecutor executor_;
};

std::string Body(size_t size) {
  std::string body(size, '\0');
  for (size_t i = 0; i < size; ++i) body[i] = static_cast<char>(orvex::testing::PatternByte(i));
  return body;
}

// A second fetch sees what the first saw, read through the caller's own
// (small) buffer, with no second origin request.
TEST_F(HttpCache, FreshResponseIsServedFromCacheExactlyAsFromTheNetwork) {
  const std::string body = Body(100000);
  server_.Reply("/fresh", {.status = 200,
                           .reason = "Fine",
                           .headers = {{"Cache-Control", "max-age=60"}, {"X-Tag", "a"}},
                           .body = body});
  const Outcome first = Get("/fresh", {.buffer_size = 4096});
  const Outcome second = Get("/fresh", {.buffer_size = 4096});
  ASSERT_EQ(first.LastEvent(), "succeeded") << first.error_message;
  ASSERT_EQ(second.LastEvent(), "succeeded") << second.error_message;
  EXPECT_FALSE(first.was_cached);
  EXPECT_TRUE(second.was_cached);
  EXPECT_EQ(second.status, first.status);
  EXPECT_EQ(second.status_text, "Fine");
  EXPECT_EQ(second.headers, first.headers);
  EXPECT_EQ(second.protocol, first.protocol);
  EXPECT_EQ(second.url, first.url);
  EXPECT_TRUE(second.body == body);
  EXPECT_GE(second.reads, static_cast<int>(body.size() / 4096));
  EXPECT_LE(second.largest_read, 4096u);
  EXPECT_TRUE(second.all_on_executor);
  EXPECT_EQ(OriginRequests("/fresh"), 1u);

  // A HEAD is answered by the stored GET, without a body.
  const Outcome head = Get("/fresh", {.method = "HEAD"});
  EXPECT_EQ(head.events, (std::vector<std::string>{"started", "succeeded"}));
  EXPECT_TRUE(head.was_cached);
  EXPECT_EQ(OriginRequests("/fresh"), 1u);
}

// A stale entry is revalidated with its validator; the 304 brings the stored
// body back whole and makes the entry fresh again.
TEST_F(HttpCache, StaleEntryIsRevalidatedAndA304ServesTheStoredBody) {
  const struct {
    const char* name;
    const char* validator;
    const char* value;
    const char* condition;
  } kCases[] = {
      {"etag", "ETag", "\"v1\"", "If-None-Match"},
      {"last-modified", "Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT", "If-Modified-Since"},
  };
  const std::string body = Body(50000);
  for (const auto& c : kCases) {
    const std::string path = std::string("/stale-") + c.name;
    server_.Handle(path, [&](const HttpRequest& request) {
      if (request.Header(c.condition) == c.value) {
        return HttpReply{.status = 304,
                         .headers = {{"Cache-Control", "max-age=60"}, {"X-Rev", "2"}}};
      }
      // Older than its lifetime on arrival.
      return HttpReply{.headers = {{"Cache-Control", "max-age=60"},
                                   {"Age", "120"},
                                   {c.validator, c.value},
                                   {"X-Rev", "1"}},
                       .body = body};
    });
    const Outcome first = Get(path);
    const Outcome second = Get(path);
    const Outcome third = Get(path);
    ASSERT_EQ(second.LastEvent(), "succeeded") << c.name << ": " << second.error_message;
    const auto requests = server_.Requests();
    ASSERT_EQ(OriginRequests(path), 2u) << c.name;
    EXPECT_EQ(requests.back().Header(c.condition), c.value) << c.name;
    EXPECT_EQ(second.status, 200) << c.name;
    EXPECT_TRUE(second.body == body) << c.name << ": " << second.body.size();
    EXPECT_TRUE(second.was_cached) << c.name;
    EXPECT_EQ(second.Header("X-Rev"), "2") << c.name;     // updated by the 304
    EXPECT_EQ(second.Header("Content-Length"), "50000");  // the stored body's framing kept
    EXPECT_TRUE(third.was_cached && third.body == body) << c.name;
    EXPECT_FALSE(first.was_cached);
  }
}

// Every fetch of a response that must be revalidated gets a 304: the entry
// file of a large body keeps its bytes and takes the new head at its end, and
// a new engine answers with that head. A head cut short on disk drops the
// entry: the next fetch is a plain one, not a revalidation of what was torn.
TEST_F(HttpCache, A304AppendsItsHeadAndATornHeadIsDropped) {
  const std::string body = Body(300000);
  std::atomic<int> revision{0};
  server_.Handle("/reval", [&](const HttpRequest& request) {
    const std::string rev = std::to_string(++revision);
    if (request.Header("If-None-Match") == "\"v1\"") {
      return HttpReply{.status = 304, .headers = {{"Cache-Control", "no-cache"}, {"X-Rev", rev}}};
    }
    return HttpReply{.headers = {{"Cache-Control", "no-cache"}, {"ETag", "\"v1\""}, {"X-Rev", rev}},
                     .body = body};
  });
  auto file_bytes = [this] {
    const auto files = EntryFiles();
    EXPECT_EQ(files.size(), 1u);
    if (files.size() != 1) return std::string();
    std::ifstream in(files[0], std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  ASSERT_EQ(Get("/reval").Header("X-Rev"), "1");
  StartEngine();
  const std::string before = file_bytes();
  ASSERT_EQ(Get("/reval").Header("X-Rev"), "2");
  StartEngine();
  const std::string after = file_bytes();
  EXPECT_GT(after.size(), before.size());
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0);
  const Outcome third = Get("/reval");
  EXPECT_TRUE(third.was_cached);
  EXPECT_EQ(third.Header("X-Rev"), "3");
  EXPECT_TRUE(third.body == body);
  EXPECT_EQ(server_.Requests().back().Header("If-None-Match"), "\"v1\"");

  StartEngine();
  fs::resize_file(EntryFiles()[0], file_bytes().size() - 1);
  StartEngine();
  const Outcome refetched = Get("/reval");
  EXPECT_FALSE(refetched.was_cached);
  EXPECT_TRUE(refetched.body == body);
  EXPECT_EQ(server_.Requests().back().Header("If-None-Match"), "");
  EXPECT_EQ(OriginRequests("/reval"), 4u);
}

// Each case is fetched twice; the origin sees what the cache let through.
TEST_F(HttpCache, WhatIsStoredAndWhatIsNot) {
  const struct {
    const char* name;
    int status;
    orvex::testing::HeaderPairs response;
    RequestOptions request;
    size_t origin_requests;
  } kCases[] = {
      {"max-age", 200, {{"Cache-Control", "max-age=60"}}, {}, 1},
      {"no-store", 200, {{"Cache-Control", "no-store, max-age=60"}}, {}, 2},
      {"no-cache without a validator", 200, {{"Cache-Control", "no-cache, max-age=60"}}, {}, 2},
      {"max-age=0 without a validator", 200, {{"Cache-Control", "max-age=0"}}, {}, 2},
      {"expires in the future", 200, {{"Expires", "Fri, 01 Jan 2100 00:00:00 GMT"}}, {}, 1},
      {"expires invalid", 200, {{"Expires", "0"}}, {}, 2},
      {"heuristic from an old Last-Modified",
       200,
       {{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"}},
       {},
       1},
      {"404 with max-age", 404, {{"Cache-Control", "max-age=60"}}, {}, 1},
      {"500 with max-age", 500, {{"Cache-Control", "max-age=60"}}, {}, 2},
      {"302 without freshness", 302, {{"Location", "/elsewhere"}}, {.follow_redirects = false}, 2},
      {"Vary: *", 200, {{"Cache-Control", "max-age=60"}, {"Vary", "*"}}, {}, 2},
      {"Authorization",
       200,
       {{"Cache-Control", "max-age=60"}},
       {.headers = {{"Authorization", "Bearer x"}}},
       2},
      {"Authorization with public",
       200,
       {{"Cache-Control", "public, max-age=60"}},
       {.headers = {{"Authorization", "Bearer x"}}},
       1},
      {"request no-store",
       200,
       {{"Cache-Control", "max-age=60"}},
       {.headers = {{"Cache-Control", "no-store"}}},
       2},
      {"request no-cache",
       200,
       {{"Cache-Control", "max-age=60"}},
       {.headers = {{"Cache-Control", "no-cache"}}},
       2},
      {"Range", 200, {{"Cache-Control", "max-age=60"}}, {.headers = {{"Range", "bytes=0-1"}}}, 2},
      {"disable_cache", 200, {{"Cache-Control", "max-age=60"}}, {.disable_cache = true}, 2},
  };
  int n = 0;
  for (const auto& c : kCases) {
    const std::string path = "/case" + std::to_string(n++);
    server_.Reply(path, {.status = c.status, .headers = c.response, .body = "body"});
    const Outcome first = Get(path, c.request);
    const Outcome second = Get(path, c.request);
    EXPECT_EQ(OriginRequests(path), c.origin_requests) << c.name;
    EXPECT_EQ(second.status, c.status) << c.name;
    EXPECT_EQ(second.was_cached, c.origin_requests == 1) << c.name;
    if (c.status != 302) {
      EXPECT_EQ(second.body, "body") << c.name;
    }
  }
}

TEST_F(HttpCache, VaryKeepsEachLanguageApart) {
  server_.Handle("/greeting", [](const HttpRequest& request) {
    const std::string language = request.Header("Accept-Language");
    return HttpReply{.headers = {{"Cache-Control", "max-age=60"}, {"Vary", "Accept-Language"}},
                     .body = language == "de" ? "Hallo" : "Hello"};
  });
  for (int round = 0; round < 2; ++round) {
    const Outcome en = Get("/greeting", {.headers = {{"Accept-Language", "en"}}});
    const Outcome de = Get("/greeting", {.headers = {{"Accept-Language", "de"}}});
    EXPECT_EQ(en.body, "Hello");
    EXPECT_EQ(de.body, "Hallo");
    EXPECT_EQ(en.was_cached, round == 1);
    EXPECT_EQ(de.was_cached, round == 1);
  }
  EXPECT_EQ(OriginRequests("/greeting"), 2u);
}

// A caller's own Accept-Encoding gets the body as the server sent it; the
// stack's own asks for codings it decodes. Each is kept apart even when the
// server does not say Vary.
TEST_F(HttpCache, CallersOwnAcceptEncodingIsKeptApart) {
  server_.Handle("/coded", [](const HttpRequest& request) {
    return HttpReply{.headers = {{"Cache-Control", "max-age=60"}},
                     .body = request.Header("Accept-Encoding") == "br" ? "as sent" : "decoded"};
  });
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(Get("/coded", {.headers = {{"Accept-Encoding", "br"}}}).body, "as sent");
    EXPECT_EQ(Get("/coded").body, "decoded");
  }
  EXPECT_EQ(OriginRequests("/coded"), 2u);
}

// A successful POST forgets the URL, and the same-origin URL its Location
// names; a failed one forgets nothing.
TEST_F(HttpCache, UnsafeMethodInvalidatesAfterSuccess) {
  server_.Reply("/item", {.headers = {{"Cache-Control", "max-age=60"}}, .body = "item"});
  server_.Reply("/list", {.headers = {{"Cache-Control", "max-age=60"}}, .body = "list"});
  server_.Handle("/item-fails", [](const HttpRequest&) { return HttpReply{.status = 500}; });
  ASSERT_EQ(Get("/item").body, "item");
  ASSERT_EQ(Get("/list").body, "list");
  server_.Handle("/item", [](const HttpRequest& request) {
    if (request.method == "POST")
      return HttpReply{.status = 201, .headers = {{"Location", "/list"}}};
    return HttpReply{.headers = {{"Cache-Control", "max-age=60"}}, .body = "item2"};
  });
  ASSERT_EQ(Get("/item", {.method = "POST", .body = std::string("x")}).status, 201);
  EXPECT_EQ(Get("/item").body, "item2");
  EXPECT_FALSE(Get("/list").was_cached);
  EXPECT_EQ(OriginRequests("/item"), 3u);

  // A failed DELETE leaves the entry alone.
  server_.Reply("/kept", {.headers = {{"Cache-Control", "max-age=60"}}, .body = "kept"});
  ASSERT_EQ(Get("/kept").body, "kept");
  server_.Handle("/kept", [](const HttpRequest& request) {
    return request.method == "DELETE" ? HttpReply{.status = 500} : HttpReply{.body = "changed"};
  });
  EXPECT_EQ(Get("/kept", {.method = "DELETE"}).status, 500);
  EXPECT_TRUE(Get("/kept").was_cached);
}

// A cached redirect is reported and followed like a network one; each hop
// is its own lookup.
TEST_F(HttpCache, CachedRedirectIsFollowedLikeANetworkOne) {
  server_.Reply("/moved", {.status = 301,
                           .headers = {{"Location", "/target"}, {"Cache-Control", "max-age=60"}}});
  server_.Reply("/target", {.headers = {{"Cache-Control", "max-age=60"}}, .body = "target"});
  const Outcome first = Get("/moved");
  const Outcome second = Get("/moved");
  EXPECT_EQ(second.events, first.events);
  EXPECT_EQ(second.redirects, first.redirects);
  EXPECT_EQ(second.url_chain, first.url_chain);
  EXPECT_EQ(second.body, "target");
  EXPECT_TRUE(second.was_cached);
  EXPECT_EQ(OriginRequests("/moved") + OriginRequests("/target"), 2u);
}

// Mode 3 keeps entries in a folder of the storage path that a new engine
// reads; modes 0 and 2 keep no HTTP responses; mode 1 and mode 3 without a
// storage path keep them in memory only.
TEST_F(HttpCache, ModesAndTheStoreOnDiskAcrossEngines) {
  server_.Reply("/kept", {.headers = {{"Cache-Control", "max-age=60"}}, .body = "kept"});
  ASSERT_FALSE(Get("/kept").was_cached);
  StartEngine();
  const Outcome after_restart = Get("/kept");
  EXPECT_TRUE(after_restart.was_cached);
  EXPECT_EQ(after_restart.body, "kept");
  engine_.reset();
  std::vector<fs::path> on_disk = CacheFiles();
  std::sort(on_disk.begin(), on_disk.end());
  EXPECT_FALSE(on_disk.empty());

  const struct {
    Cronet_EngineParams_HTTP_CACHE_MODE mode;
    bool storage;
    bool cached;
  } kModes[] = {{Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED, true, false},
                {Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY, true, true},
                {Cronet_EngineParams_HTTP_CACHE_MODE_DISK_NO_HTTP, true, false},
                {kDiskCache, false, true}};
  int n = 0;
  for (const auto& c : kModes) {
    const std::string path = "/mode" + std::to_string(n++);
    server_.Reply(path, {.headers = {{"Cache-Control", "max-age=60"}}, .body = "m"});
    engine_.reset();
    engine_.emplace(TestEngine::Settings{.storage = c.storage, .cache_mode = c.mode});
    Get(path);
    EXPECT_EQ(Get(path).was_cached, c.cached) << "mode " << c.mode;
  }
  // Nothing of the memory caches reached the folder on disk.
  std::vector<fs::path> after = CacheFiles();
  std::sort(after.begin(), after.end());
  EXPECT_EQ(after, on_disk);
}

// An engine lets go of its settings, and so of its cache's entries and its
// store, when it shuts down (or is destroyed without a shutdown), not when
// its idle connections time out later on a network thread. A new engine on
// the same path right after reads every entry the first one stored, whole.
TEST_F(HttpCache, ShutdownLetsGoOfTheCacheAndItsSettings) {
  engine_.reset();
  const std::string body = Body(16 * 1024);
  constexpr int kUrls = 64;
  for (int i = 0; i < kUrls; ++i) {
    server_.Reply("/r" + std::to_string(i),
                  {.headers = {{"Cache-Control", "max-age=60"}}, .body = body});
  }
  server_.Reply("/post", {.body = "posted"});
  const struct {
    Cronet_EngineParams_HTTP_CACHE_MODE mode;
    bool shutdown;  // false: destroyed without a shutdown
  } kCases[] = {{Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY, true},
                {Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY, false},
                {kDiskCache, true},
                {kDiskCache, false}};
  int round = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE("mode " + std::to_string(c.mode) + (c.shutdown ? ", shutdown" : ", destroy"));
    fs::remove_all(dir_ / "HttpCache");
    // Each round asks for URLs the origin has not seen yet.
    const std::string prefix = "?round=" + std::to_string(round++);
    const std::string storage = morwire_test::Utf8OfPath(dir_);
    auto start = [&] {
      Cronet_EnginePtr engine = Cronet_Engine_Create();
      Cronet_EngineParamsPtr params = Cronet_EngineParams_Create();
      Cronet_EngineParams_storage_path_set(params, storage.c_str());
      Cronet_EngineParams_http_cache_mode_set(params, c.mode);
      EXPECT_EQ(Cronet_Engine_StartWithParams(engine, params), Cronet_RESULT_SUCCESS);
      Cronet_EngineParams_Destroy(params);
      return engine;
    };
    Cronet_EnginePtr engine = start();
    for (int i = 0; i < kUrls; ++i) {
      const Outcome miss = Fetch(engine, executor_, server_.Url("/r" + std::to_string(i) + prefix));
      ASSERT_EQ(miss.LastEvent(), "succeeded") << miss.error_message;
    }
    EXPECT_TRUE(Fetch(engine, executor_, server_.Url("/r0" + prefix)).was_cached);
    EXPECT_EQ(Fetch(engine, executor_, server_.Url("/post"), {.method = "POST", .body = "up"}).body,
              "posted");

    std::weak_ptr<const morwire::EngineConfig> settings;
    {
      std::lock_guard<std::mutex> lock(engine->mutex);
      settings = engine->config;
    }
    const std::weak_ptr<morwire::cache::HttpCache> cache = settings.lock()->http_cache;
    ASSERT_FALSE(cache.expired());
    if (c.shutdown) {
      ASSERT_EQ(Cronet_Engine_Shutdown(engine), Cronet_RESULT_SUCCESS);
    } else {
      Cronet_Engine_Destroy(engine);
    }
    // At once, or once the last request's release on its network thread is
    // done; idle connections live far longer.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!settings.expired() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    EXPECT_TRUE(settings.expired());
    EXPECT_TRUE(cache.expired());
    if (c.shutdown) Cronet_Engine_Destroy(engine);

    if (c.mode == kDiskCache) {
      Cronet_EnginePtr next = start();
      for (int i = 0; i < kUrls; ++i) {
        const Outcome hit = Fetch(next, executor_, server_.Url("/r" + std::to_string(i) + prefix));
        EXPECT_TRUE(hit.was_cached) << i;
        EXPECT_TRUE(hit.body == body) << i;
      }
      Cronet_Engine_Shutdown(next);
      Cronet_Engine_Destroy(next);
    }
  }
}

// A damaged entry is dropped and fetched again, never served: in a pack
// (a small body) and in a file of its own (a large one).
TEST_F(HttpCache, DamagedEntryIsRefetched) {
  const struct {
    const char* name;
    void (*damage)(const fs::path&);
  } kCases[] = {
      {"truncated", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"one byte flipped",
       [](const fs::path& file) {
         std::fstream f(file, std::ios::in | std::ios::out | std::ios::binary);
         f.seekg(-100, std::ios::end);
         char c = 0;
         f.get(c);
         f.seekp(-100, std::ios::end);
         f.put(static_cast<char>(c ^ 0x20));
       }},
      {"garbage", [](const fs::path& file) { std::ofstream(file, std::ios::binary) << "garbage"; }},
      {"empty",
       [](const fs::path& file) { std::ofstream(file, std::ios::binary | std::ios::trunc); }},
  };
  for (const size_t size : {size_t{20000}, size_t{300000}}) {
    const std::string body = Body(size);
    const std::string path = "/damaged" + std::to_string(size);
    server_.Reply(path, {.headers = {{"Cache-Control", "max-age=60"}}, .body = body});
    size_t expected_requests = OriginRequests(path);
    for (const auto& c : kCases) {
      ASSERT_EQ(Get(path).body, body);
      if (OriginRequests(path) == expected_requests) ADD_FAILURE() << c.name;
      expected_requests = OriginRequests(path);
      StartEngine();
      const auto files = CacheFiles();
      ASSERT_EQ(files.size(), 1u) << c.name;
      c.damage(files[0]);
      const Outcome out = Get(path);
      EXPECT_EQ(out.LastEvent(), "succeeded") << c.name << " " << size;
      EXPECT_FALSE(out.was_cached) << c.name << " " << size;
      EXPECT_TRUE(out.body == body) << c.name << " " << size;
      EXPECT_EQ(OriginRequests(path), ++expected_requests) << c.name << " " << size;
      // The refetched copy is whole again.
      StartEngine();
      EXPECT_TRUE(Get(path).was_cached) << c.name << " " << size;
      ASSERT_EQ(OriginRequests(path), expected_requests);
      engine_.reset();
      for (const fs::path& file : CacheFiles()) fs::remove(file);
      StartEngine();
    }
  }
}

// A body that did not arrive whole is never kept: cut by the server, or
// canceled by the caller, with the engine shut down right after.
TEST_F(HttpCache, IncompleteBodyIsNotStored) {
  server_.Reply("/cut", {.headers = {{"Cache-Control", "max-age=60"}},
                         .pattern_bytes = 200000,
                         .reset_after = 100000});
  server_.Reply("/canceled",
                {.headers = {{"Cache-Control", "max-age=60"}}, .pattern_bytes = 4u << 20});
  const struct {
    const char* path;
    RequestOptions options;
    const char* last_event;
  } kCases[] = {{"/cut", {}, "failed"},
                {"/canceled",
                 {.buffer_size = 4096, .cancel_at = morwire_test::CancelAt::kFirstRead},
                 "canceled"}};
  for (const auto& c : kCases) {
    EXPECT_EQ(Get(c.path, c.options).LastEvent(), c.last_event) << c.path;
    StartEngine();
    EXPECT_TRUE(CacheFiles().empty()) << c.path;
    EXPECT_FALSE(Get(c.path, c.options).was_cached) << c.path;
    EXPECT_EQ(OriginRequests(c.path), 2u) << c.path;
  }
}

// 1,000 distinct URLs through a small cache: the folder stays under the
// limit, the newest entries stay, the oldest went.
TEST_F(HttpCache, SizeLimitHoldsUnderAThousandUrls) {
  constexpr int64_t kLimit = 256 * 1024;
  StartEngine(kDiskCache, kLimit);
  const std::string body = Body(2000);
  for (int i = 0; i < 1000; ++i) {
    const std::string path = "/many/" + std::to_string(i);
    server_.Reply(path, {.headers = {{"Cache-Control", "max-age=600"}}, .body = body});
    ASSERT_EQ(Get(path).LastEvent(), "succeeded") << i;
  }
  EXPECT_TRUE(Get("/many/999").was_cached);
  EXPECT_FALSE(Get("/many/0").was_cached);
  StartEngine(kDiskCache, kLimit);
  uint64_t total = 0;
  for (const fs::path& file : CacheFiles()) total += fs::file_size(file);
  EXPECT_LE(total, static_cast<uint64_t>(kLimit));
  EXPECT_GT(total, static_cast<uint64_t>(kLimit) / 2);
  // A new engine with a smaller limit evicts down to it at start; the
  // rewrite of the packs it thinned out is done once its writer is.
  StartEngine(kDiskCache, kLimit / 2);
  StartEngine(kDiskCache, kLimit / 2);
  total = 0;
  for (const fs::path& file : CacheFiles()) total += fs::file_size(file);
  EXPECT_LE(total, static_cast<uint64_t>(kLimit) / 2);
  EXPECT_TRUE(Get("/many/999").was_cached);
}

// Requests for one URL at once each get the whole body; what is left on
// disk is one intact entry.
TEST_F(HttpCache, ConcurrentRequestsForOneUrl) {
  const std::string body = Body(300000);
  server_.Reply("/shared", {.headers = {{"Cache-Control", "max-age=60"}}, .body = body});
  std::vector<std::thread> threads;
  std::vector<Outcome> outcomes(8);
  std::vector<std::unique_ptr<morwire_test::TestExecutor>> executors;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    executors.push_back(std::make_unique<morwire_test::TestExecutor>());
  }
  for (size_t i = 0; i < outcomes.size(); ++i) {
    threads.emplace_back(
        [&, i] { outcomes[i] = Fetch(engine_->get(), *executors[i], server_.Url("/shared")); });
  }
  for (auto& thread : threads) thread.join();
  for (const Outcome& out : outcomes) EXPECT_TRUE(out.body == body) << out.error_message;
  StartEngine();
  const Outcome later = Get("/shared");
  EXPECT_TRUE(later.was_cached);
  EXPECT_TRUE(later.body == body);
  EXPECT_EQ(EntryFiles().size(), 1u);
}

}  // namespace
