// The nginx peer on the Windows build: nginx is a Linux child process of the
// Linux suites, which a Windows test program cannot start, so the Windows
// suite leaves the nginx tests out (scripts/test-extra) and this stand-in
// only answers why.
#include "nginx_fixture.h"

namespace orvex::testing {

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions&, std::string* error) {
  if (error) *error = "nginx runs beside the Linux build only";
  return nullptr;
}

NginxServer::~NginxServer() = default;

}  // namespace orvex::testing
