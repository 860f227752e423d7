// The peer of the Windows suites: the npm `ws` server on the Linux side of
// Wine, which scripts/test-extra starts (testing/ws/node/wine-peer) and
// names in the environment.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <memory>

#include "orvex_testing/ws_peer.h"

namespace orvex::testing {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  // An unset variable and an empty one look the same, and StartWine() treats both as missing.
  return value ? value : "";
}

// ws://127.0.0.1:<port>/echo on a port nothing listens on: bound, then released.
std::string RefusingUrl() {
  WSADATA data;
  // Winsock must be started before any socket call. Starts are counted, so the matching WSACleanup
  // below does not disturb other users in the process.
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  // The port stays 0, which makes bind pick a free one; getsockname then overwrites address with
  // the port chosen.
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  std::string url;
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/echo";
  }
  // The socket was bound but never listened, and its port is already in url by now.
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return url;
}

class WinePeer : public WsPeer {
 public:
  // Holds addresses only. The servers behind them are not started or stopped by this object.
  explicit WinePeer(WsPeerUrls urls) { urls_ = std::move(urls); }
};

std::unique_ptr<WsPeer> StartWine(std::string* why_not) {
  WsPeerUrls urls;
  // Each entry points at a field of the local urls, so the table must not be used once urls has
  // been moved from.
  const struct {
    const char* variable;
    std::string* into;
  } names[] = {
      {"ORVEX_WINE_WS_URL", &urls.plain},
      {"ORVEX_WINE_WSS_URL", &urls.trusted},
      {"ORVEX_WINE_WSS_UNTRUSTED_URL", &urls.untrusted},
      {"ORVEX_WINE_WS_HOLD_URL", &urls.hold},
      {"ORVEX_WINE_WS_CA_FILE", &urls.ca_file},
  };
  // Stops at the first missing variable and names that one alone.
  for (const auto& name : names) {
    *name.into = Env(name.variable);
    if (name.into->empty()) {
      *why_not = std::string(name.variable) +
                 " is not set: the node ws peer runs only when scripts/test-extra starts the suite";
      return nullptr;
    }
  }
  // This address does not come from the environment: the port is picked on the side where the
  // client runs.
  urls.refusing = RefusingUrl();
  if (urls.refusing.empty()) {
    *why_not = "no free loopback port for a refused connection";
    return nullptr;
  }
  return std::make_unique<WinePeer>(std::move(urls));
}

}  // namespace

std::vector<WsPeerSource> WsPeerSources() {
  return {{"WineNodeWs", &StartWine}};
}

}  // namespace orvex::testing
