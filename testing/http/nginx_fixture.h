// Debian's nginx as an independent test peer: started as a child process on
// free loopback ports with a throwaway configuration, and a test certificate
// authority made with the openssl command when the fixture starts.
//
//   std::string error;
//   auto nginx = orvex::testing::NginxServer::Start({.files = {{"1k.bin", 1024}}}, &error);
//   if (!nginx) GTEST_SKIP() << error;   // or fail, as the suite prefers
//   nginx->HttpsUrl("/1k.bin")      // https://localhost:<port>/..., HTTP/2 and HTTP/1.1
//   nginx->HttpUrl("/1k.bin")       // plain HTTP/1.1
//   nginx->UntrustedUrl("/1k.bin")  // a self-signed certificate no CA vouches for
//   nginx->WrongHostUrl("/1k.bin")  // the trusted certificate, reached by a name it lacks
//   nginx->ca_bundle()              // PEM file of the test CA
//
// Files are generated in the document root: PatternByte content of the given
// size (sparse-free, so sendfile streams real bytes). Routes: "/status/204", "/status/404" and
// "/status/500" answer with that status; "/redirect" answers 302 to "/1k.bin" when such a
// file exists. The trusted HTTPS server sends Strict-Transport-Security
// (one hour) and an Alt-Svc naming itself. The process is stopped and the directory removed on destruction.
#ifndef ORVEX_TESTING_NGINX_FIXTURE_H_
#define ORVEX_TESTING_NGINX_FIXTURE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvex::testing {

struct NginxOptions {
  std::vector<std::pair<std::string, uint64_t>> files;  // name, size in bytes
  int keepalive_requests = 100000;  // requests one connection may carry
};

class NginxServer {
 public:
  // Null, with `error` set, when nginx or openssl is missing or fails to start.
  static std::unique_ptr<NginxServer> Start(const NginxOptions& options, std::string* error);
  ~NginxServer();

  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  uint16_t untrusted_port() const { return untrusted_port_; }
  const std::string& ca_bundle() const { return ca_bundle_; }
  const std::string& root() const { return root_; }

  std::string HttpUrl(std::string_view path) const;
  std::string HttpsUrl(std::string_view path) const;
  std::string UntrustedUrl(std::string_view path) const;
  std::string WrongHostUrl(std::string_view path) const;

 private:
  NginxServer() = default;

  std::string dir_;
  std::string root_;
  std::string ca_bundle_;
  int pid_ = -1;  // the child's process id on POSIX; unused on Windows
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  uint16_t untrusted_port_ = 0;
};

// Writes `size` PatternByte bytes to `path`; false on an I/O error.
bool WritePatternFile(const std::string& path, uint64_t size);

// What the nginx peer of the Windows suite serves (nginx_peer.cpp, started by
// scripts/test-extra from the Linux build): under Wine, Start hands out that
// peer, so it accepts only options these cover. Kept to what the suites ask.
inline NginxOptions WinePeerOptions() { return {.files = {{"1k.bin", 1024}, {"4m.bin", 4 << 20}}}; }

}  // namespace orvex::testing

#endif  // ORVEX_TESTING_NGINX_FIXTURE_H_
