// The nginx peer on the Windows build: nginx is a Linux child process of the
// Linux suites, which a Windows test program cannot start, so the Windows
// suite leaves the nginx tests out (scripts/test-extra) and this stand-in
// only answers why.
#include <algorithm>
#include <fstream>

#include "http_test_server.h"
#include "nginx_fixture.h"

namespace orvex::testing {

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions&, std::string* error) {
  if (error) *error = "nginx runs beside the Linux build only";
  return nullptr;
}

NginxServer::~NginxServer() = default;

std::string NginxServer::HttpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}
std::string NginxServer::HttpsUrl(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}
std::string NginxServer::UntrustedUrl(std::string_view path) const {
  return "https://localhost:" + std::to_string(untrusted_port_) + std::string(path);
}
std::string NginxServer::WrongHostUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

bool WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  char chunk[4096];
  for (uint64_t done = 0; done < size && out;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof chunk, size - done));
    for (size_t i = 0; i < n; ++i) chunk[i] = static_cast<char>(PatternByte(done + i));
    out.write(chunk, static_cast<std::streamsize>(n));
    done += n;
  }
  return static_cast<bool>(out.flush());
}

}  // namespace orvex::testing
