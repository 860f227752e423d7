// The nginx peer on the Windows build: a Windows test program cannot start
// Debian's nginx, so under Wine scripts/test-extra starts it beside the suite
// from the Linux build (nginx_peer.cpp) and exports its addresses as
// ORVEX_WINE_NGINX_* variables. Start hands out that running server; without
// the variables it fails and the nginx tests skip.
#include <charconv>
#include <cstdlib>
#include <string>

#include "nginx_fixture.h"

namespace orvex::testing {

namespace {

const char* Variable(const char* name, std::string* missing) {
  const char* value = std::getenv(name);
  if (!value || !*value) {
    if (!missing->empty()) *missing += ", ";
    *missing += name;
  }
  return value ? value : "";
}

// The port after a base URL's last colon; 0 when there is none.
uint16_t PortOf(const std::string& url) {
  const size_t colon = url.rfind(':');
  uint16_t port = 0;
  if (colon == std::string::npos) return 0;
  const auto [end, ec] = std::from_chars(url.data() + colon + 1, url.data() + url.size(), port);
  return ec == std::errc() && end == url.data() + url.size() ? port : 0;
}

// The peer serves WinePeerOptions(); asking for something else is a test
// needing a change there too.
bool Covers(const NginxOptions& peer, const NginxOptions& wanted, std::string* error) {
  if (wanted.keepalive_requests != peer.keepalive_requests) {
    *error = "the nginx peer keeps " + std::to_string(peer.keepalive_requests) +
             " requests per connection, not " + std::to_string(wanted.keepalive_requests);
    return false;
  }
  for (const auto& file : wanted.files) {
    bool served = false;
    for (const auto& have : peer.files) served = served || have == file;
    if (!served) {
      *error = "the nginx peer does not serve " + file.first + " of " +
               std::to_string(file.second) + " bytes (add it to WinePeerOptions)";
      return false;
    }
  }
  return true;
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions& options, std::string* error) {
  std::string missing;
  const std::string http = Variable("ORVEX_WINE_NGINX_HTTP_URL", &missing);
  const std::string https = Variable("ORVEX_WINE_NGINX_HTTPS_URL", &missing);
  const std::string untrusted = Variable("ORVEX_WINE_NGINX_UNTRUSTED_URL", &missing);
  const std::string wrong_host = Variable("ORVEX_WINE_NGINX_WRONG_HOST_URL", &missing);
  const std::string root = Variable("ORVEX_WINE_NGINX_ROOT", &missing);
  const std::string ca_file = Variable("ORVEX_WINE_NGINX_CA_FILE", &missing);
  std::string ignored;
  if (!error) error = &ignored;
  if (!missing.empty()) {
    *error = "the nginx peer is missing: " + missing +
             " unset (scripts/test-extra starts nginx_peer from the Linux build)";
    return nullptr;
  }
  if (!Covers(WinePeerOptions(), options, error)) return nullptr;
  std::unique_ptr<NginxServer> server(new NginxServer);
  server->http_port_ = PortOf(http);
  server->https_port_ = PortOf(https);
  server->untrusted_port_ = PortOf(untrusted);
  server->root_ = root;
  server->ca_bundle_ = ca_file;
  // The URLs are built from the ports as on Linux; a peer printing other
  // forms is from another build.
  if (server->HttpUrl("") != http || server->HttpsUrl("") != https ||
      server->UntrustedUrl("") != untrusted || server->WrongHostUrl("") != wrong_host) {
    *error = "the nginx peer's URLs are not the ones this build makes: " + http + " " + https +
             " " + untrusted + " " + wrong_host;
    return nullptr;
  }
  return server;
}

// The peer is stopped by scripts/test-extra, after the whole suite.
NginxServer::~NginxServer() = default;

}  // namespace orvex::testing
