// Against an independent server: Debian's nginx with a test CA, over TLS with
// HTTP/2 negotiated, and the two ways a certificate must be refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "http_test_server.h"
#include "nginx_fixture.h"
#include "request_driver.h"

namespace {

using morwire_test::Fetch;
using orvex::testing::NginxServer;
using orvex::testing::PatternByte;

class HttpNginx : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string error;
    nginx_ = NginxServer::Start({.files = {{"1k.bin", 1024}, {"4m.bin", 4 << 20}}}, &error)
                 .release();
    if (!nginx_) start_error_ = new std::string(error);
  }
  static void TearDownTestSuite() {
    delete nginx_;
    nginx_ = nullptr;
    delete start_error_;
    start_error_ = nullptr;
  }
  void SetUp() override {
#ifdef _WIN32
    // Under Wine the peer comes from the Linux build (scripts/test-extra);
    // without one there is nothing to test against.
    if (!nginx_) GTEST_SKIP() << *start_error_;
#endif
    ASSERT_NE(nginx_, nullptr) << *start_error_;
    engine_.emplace(morwire_test::TestEngine::Settings{.ca_bundle = nginx_->ca_bundle()});
  }

  static NginxServer* nginx_;
  static std::string* start_error_;
  std::optional<morwire_test::TestEngine> engine_;
  morwire_test::TestExecutor executor_;
};

NginxServer* HttpNginx::nginx_ = nullptr;
std::string* HttpNginx::start_error_ = nullptr;

bool IsPattern(const std::string& body) {
  for (size_t i = 0; i < body.size(); ++i) {
    if (static_cast<uint8_t>(body[i]) != PatternByte(i)) return false;
  }
  return true;
}

TEST_F(HttpNginx, HttpsNegotiatesHttp2AndDeliversTheBody) {
  const auto out = Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/4m.bin"),
                         {.buffer_size = 1 << 20});
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.Header("content-length"), std::to_string(4 << 20));
  ASSERT_EQ(out.body.size(), 4u << 20);
  EXPECT_TRUE(IsPattern(out.body));
#ifdef _WIN32
  GTEST_SKIP() << "Wine's WinHTTP speaks HTTP/1.1 only; got " << out.protocol;
#endif
  EXPECT_EQ(out.protocol, "h2");
}

TEST_F(HttpNginx, HttpsWithoutHttp2SpeaksHttp11) {
  morwire_test::TestEngine engine({.ca_bundle = nginx_->ca_bundle(), .http2 = false});
  const auto out = Fetch(engine.get(), executor_, nginx_->HttpsUrl("/1k.bin"));
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.protocol, "http/1.1");
  EXPECT_TRUE(IsPattern(out.body));
}

TEST_F(HttpNginx, RedirectAndStatusOverHttp2) {
  auto out = Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/redirect"));
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.redirects, std::vector<std::string>{nginx_->HttpsUrl("/1k.bin")});
  EXPECT_EQ(out.body.size(), 1024u);
  out = Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/status/404"));
  EXPECT_EQ(out.LastEvent(), "succeeded");
  EXPECT_EQ(out.status, 404);
}

TEST_F(HttpNginx, CertificateProblemsFailTheRequest) {
  const struct {
    const char* name;
    std::string url;
  } kCases[] = {{"untrusted certificate", nginx_->UntrustedUrl("/1k.bin")},
                {"wrong host name", nginx_->WrongHostUrl("/1k.bin")}};
  for (const auto& c : kCases) {
    const auto out = Fetch(engine_->get(), executor_, c.url);
    EXPECT_EQ(out.events, (std::vector<std::string>{"failed"})) << c.name;
    EXPECT_EQ(out.error_code, Cronet_Error_ERROR_CODE_ERROR_OTHER) << c.name;
    EXPECT_NE(out.error_message.find("TLS"), std::string::npos) << c.name << ": " << out.error_message;
    EXPECT_NE(out.internal_error_code, 0) << c.name;
  }
}

TEST_F(HttpNginx, TestCaIsNotTrustedWithoutTheBundle) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine's WinHTTP keeps one pool of idle connections for all sessions, so this "
                  "engine would reuse a connection an earlier one verified with the bundle";
#endif
  morwire_test::TestEngine engine;
  const auto out = Fetch(engine.get(), executor_, nginx_->HttpsUrl("/1k.bin"));
  EXPECT_EQ(out.LastEvent(), "failed");
}

}  // namespace

namespace {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// nginx's own validators: its static file comes with ETag and Last-Modified
// and no stated lifetime, so the cache keeps it and a second fetch is
// answered from the cache (after a 304 while the heuristic lifetime is 0).
TEST_F(HttpNginx, StaticFileWithValidatorsIsAnsweredFromTheCache) {
  morwire_test::TestEngine engine(
      {.ca_bundle = nginx_->ca_bundle(), .cache_mode = Cronet_EngineParams_HTTP_CACHE_MODE_DISK});
  const auto first = Fetch(engine.get(), executor_, nginx_->HttpsUrl("/4m.bin"));
  const auto second = Fetch(engine.get(), executor_, nginx_->HttpsUrl("/4m.bin"));
  ASSERT_EQ(second.LastEvent(), "succeeded") << second.error_message;
  EXPECT_FALSE(first.was_cached);
  EXPECT_FALSE(first.Header("ETag").empty());
  EXPECT_TRUE(second.was_cached);
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.Header("ETag"), first.Header("ETag"));
  EXPECT_TRUE(second.body == first.body && IsPattern(second.body));
}

// The engine's storage path keeps what servers said about themselves: after
// one HTTPS answer with Strict-Transport-Security, a plain http:// URL to the
// same host goes out over TLS (here to a port that speaks only TLS).
TEST_F(HttpNginx, HstsIsKeptInTheStoragePathAndUpgradesPlainUrls) {
  ASSERT_EQ(Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/1k.bin")).LastEvent(), "succeeded");
  const std::string plain =
      "http://localhost:" + std::to_string(nginx_->https_port()) + "/1k.bin";
  const auto out = Fetch(engine_->get(), executor_, plain);
  EXPECT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.body.size(), 1024u);
  EXPECT_NE(ReadFile(engine_->storage() + "/hsts.txt").find("localhost"), std::string::npos);
#ifndef _WIN32
  // Alt-Svc is optional on the WinHTTP backend, which does not keep it.
  EXPECT_NE(ReadFile(engine_->storage() + "/alt-svc.txt").find("localhost"), std::string::npos);
#endif
}

// A request initialised and not yet destroyed keeps its network thread
// busy, so the next request goes to another one. What the stack learns on
// one thread (here an HSTS policy) holds for requests on the others.
class BusyRequest {
 public:
  BusyRequest(Cronet_EnginePtr engine, Cronet_ExecutorPtr executor, const std::string& url)
      : request_(Cronet_UrlRequest_Create()),
        params_(Cronet_UrlRequestParams_Create()),
        callback_(Cronet_UrlRequestCallback_CreateWith(nullptr, nullptr, nullptr, nullptr, nullptr,
                                                       nullptr)) {
    result_ = Cronet_UrlRequest_InitWithParams(request_, engine, url.c_str(), params_, callback_,
                                               executor);
  }
  ~BusyRequest() {
    Cronet_UrlRequest_Destroy(request_);
    Cronet_UrlRequestParams_Destroy(params_);
    Cronet_UrlRequestCallback_Destroy(callback_);
  }
  Cronet_RESULT result() const { return result_; }

 private:
  Cronet_UrlRequestPtr request_;
  Cronet_UrlRequestParamsPtr params_;
  Cronet_UrlRequestCallbackPtr callback_;
  Cronet_RESULT result_;
};

TEST_F(HttpNginx, HstsLearntOnOneNetworkThreadHoldsOnTheOthers) {
  morwire_test::TestEngine engine({.ca_bundle = nginx_->ca_bundle(), .storage = false});
  const std::string plain = "http://localhost:" + std::to_string(nginx_->https_port()) + "/1k.bin";
  {
    // The first two threads are taken: the policy is learnt on the third.
    BusyRequest first(engine.get(), executor_.get(), plain);
    BusyRequest second(engine.get(), executor_.get(), plain);
    ASSERT_EQ(first.result(), Cronet_RESULT_SUCCESS);
    ASSERT_EQ(second.result(), Cronet_RESULT_SUCCESS);
    ASSERT_EQ(Fetch(engine.get(), executor_, nginx_->HttpsUrl("/1k.bin")).LastEvent(), "succeeded");
  }
  // Back on the first thread, which has never talked to this host.
  const auto out = Fetch(engine.get(), executor_, plain);
  EXPECT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  // Plain HTTP to the TLS port would get nginx's 400 page.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.size(), 1024u);
}

// Paths are UTF-8 text whatever the system's code page: a CA bundle and a
// storage path under folders named in any script are used as they are.
TEST_F(HttpNginx, CaBundleAndStoragePathNamedInAnyScriptAreUsed) {
  for (const std::string name : {"Zürich", "ユーザー"}) {
    const std::filesystem::path folder =
        morwire_test::PathOfUtf8(engine_->storage()) / morwire_test::PathOfUtf8(name);
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(morwire_test::PathOfUtf8(nginx_->ca_bundle()), folder / "ca.pem");
    morwire_test::TestEngine engine(
        {.ca_bundle = morwire_test::Utf8OfPath(folder / "ca.pem"), .storage_name = name});
    ASSERT_EQ(engine.start_result(), Cronet_RESULT_SUCCESS) << name;
    const auto out = Fetch(engine.get(), executor_, nginx_->HttpsUrl("/1k.bin"));
    EXPECT_EQ(out.LastEvent(), "succeeded") << name << ": " << out.error_message;
    const std::filesystem::path storage = morwire_test::PathOfUtf8(engine.storage());
    EXPECT_EQ(storage.filename(), morwire_test::PathOfUtf8(name));
    EXPECT_NE(ReadFile(storage / "hsts.txt").find("localhost"), std::string::npos) << name;
  }
}

// Without a storage path the same policy holds for the engine's life.
TEST_F(HttpNginx, HstsWithoutAStoragePathLivesInMemory) {
  morwire_test::TestEngine engine({.ca_bundle = nginx_->ca_bundle(), .storage = false});
  ASSERT_EQ(Fetch(engine.get(), executor_, nginx_->HttpsUrl("/1k.bin")).LastEvent(), "succeeded");
  const std::string plain = "http://localhost:" + std::to_string(nginx_->https_port()) + "/1k.bin";
  const auto out = Fetch(engine.get(), executor_, plain);
  EXPECT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  // Plain HTTP to the TLS port would get nginx's 400 page.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.size(), 1024u);
  EXPECT_TRUE(std::filesystem::is_empty(morwire_test::PathOfUtf8(engine.storage())));
}

// The storage files are read once per engine and written when what they hold
// changes, not on every response that repeats the same policies.
TEST_F(HttpNginx, StorageFilesAreReadOnceAndWrittenOnlyOnChange) {
#ifdef _WIN32
  GTEST_SKIP() << "the WinHTTP backend does not keep Alt-Svc in the storage path yet";
#endif
  const std::string hsts = engine_->storage() + "/hsts.txt";
  const std::string alt_svc = engine_->storage() + "/alt-svc.txt";
  // A policy left by an earlier run upgrades the very first plain request.
  std::ofstream(hsts) << "# left by an earlier run\nlocalhost \"20991231 23:59:59\"\n";
  const std::string plain =
      "http://localhost:" + std::to_string(nginx_->https_port()) + "/1k.bin";
  auto out = Fetch(engine_->get(), executor_, plain);
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  // Plain HTTP to the TLS port would get nginx's 400 page.
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body.size(), 1024u);
  // nginx's shorter max-age replaced the old one on disk.
  EXPECT_EQ(ReadFile(hsts).find("2099"), std::string::npos);
  EXPECT_NE(ReadFile(hsts).find("localhost"), std::string::npos);
  ASSERT_NE(ReadFile(alt_svc).find("localhost"), std::string::npos);

  // The same headers again change nothing, so nothing is written back.
  std::remove(hsts.c_str());
  std::remove(alt_svc.c_str());
  for (int i = 0; i < 3; ++i) {
    out = Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/1k.bin"));
    ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  }
  EXPECT_FALSE(std::ifstream(hsts).good());
  EXPECT_FALSE(std::ifstream(alt_svc).good());
  // The policy still lives in the engine: plain requests keep being upgraded.
  out = Fetch(engine_->get(), executor_, plain);
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  EXPECT_EQ(out.status, 200);
}

// An alt-svc file left by an earlier run is read before the first exchange:
// what the server says replaces the file's entry for it, and the entries for
// other origins are kept when the file is written again.
TEST_F(HttpNginx, AltSvcFileOfAnEarlierRunIsReadBeforeTheFirstExchange) {
#ifdef _WIN32
  GTEST_SKIP() << "the WinHTTP backend does not keep Alt-Svc in the storage path";
#endif
  const std::string alt_svc = engine_->storage() + "/alt-svc.txt";
  const std::string port = std::to_string(nginx_->https_port());
  std::ofstream(alt_svc) << "# left by an earlier run\n"
                         << "h2 localhost " << port << " h2 localhost " << port
                         << " \"20991231 23:59:59\" 0 0\n"
                         << "h2 other.example 443 h2 other.example 8443 \"20991231 23:59:59\" 0 0\n";
  const auto out = Fetch(engine_->get(), executor_, nginx_->HttpsUrl("/1k.bin"));
  ASSERT_EQ(out.LastEvent(), "succeeded") << out.error_message;
  const std::string saved = ReadFile(alt_svc);
  EXPECT_NE(saved.find("localhost " + port), std::string::npos) << saved;
  // nginx's hour replaced the old entry's expiry.
  EXPECT_EQ(saved.find("h2 localhost " + port + " h2 localhost " + port + " \"2099"),
            std::string::npos)
      << saved;
  EXPECT_NE(saved.find("other.example"), std::string::npos) << saved;
}

}  // namespace
