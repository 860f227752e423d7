// The parts of the nginx fixture that do not depend on the OS: its URLs and
// the generated files it serves.
#include "nginx_fixture.h"

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "http_test_server.h"

namespace orvex::testing {

// Builds the file in blocks of 1 MiB, so a large size never sits in memory whole. The last piece
// is whatever remains: a size of 1024 gives one piece of 1024 bytes. A size of 0 skips the loop
// and leaves an empty file.
bool WritePatternFile(const std::string& path, uint64_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<char> block(1 << 20);
  for (uint64_t offset = 0; offset < size && out;) {
    const size_t piece = static_cast<size_t>(std::min<uint64_t>(block.size(), size - offset));
    for (size_t i = 0; i < piece; ++i) block[i] = static_cast<char>(PatternByte(offset + i));
    out.write(block.data(), static_cast<std::streamsize>(piece));
    offset += piece;
  }
  return static_cast<bool>(out);
}

// The path is appended as it stands, so it needs its own leading slash; an empty one gives the
// bare base URL.
std::string NginxServer::HttpUrl(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(http_port_) + std::string(path);
}

std::string NginxServer::HttpsUrl(std::string_view path) const {
  return "https://localhost:" + std::to_string(https_port_) + std::string(path);
}

std::string NginxServer::UntrustedUrl(std::string_view path) const {
  return "https://localhost:" + std::to_string(untrusted_port_) + std::string(path);
}

// Same listener as HttpsUrl, so only the host name check can differ.
std::string NginxServer::WrongHostUrl(std::string_view path) const {
  return "https://127.0.0.1:" + std::to_string(https_port_) + std::string(path);
}

}  // namespace orvex::testing
