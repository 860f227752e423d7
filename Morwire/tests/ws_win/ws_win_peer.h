// Where the node `ws` peer of the Windows suite listens: scripts/test-extra
// starts it on the Linux side and passes its addresses in the environment.
#ifndef MORWIRE_TESTS_WS_WIN_WS_WIN_PEER_H_
#define MORWIRE_TESTS_WS_WIN_WS_WIN_PEER_H_

#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdlib>
#include <string>

namespace wswin {

// ws://127.0.0.1:<port> of the plain listener; its paths: /echo, /headers,
// /close/<code>, /vanish, /reject (testing/ws/node/server.js).
constexpr const char* kPlain = "ORVEX_WINE_WS_URL";
// wss://localhost:<port> with a certificate of the test CA, and with a
// self-signed one.
constexpr const char* kTrusted = "ORVEX_WINE_WSS_URL";
constexpr const char* kUntrusted = "ORVEX_WINE_WSS_UNTRUSTED_URL";
// Accepts and never answers the opening handshake.
constexpr const char* kHold = "ORVEX_WINE_WS_HOLD_URL";
// The test CA, PEM, as a Windows path.
constexpr const char* kCaFile = "ORVEX_WINE_WS_CA_FILE";

inline std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Empty when every variable is set, else why the suite cannot run.
inline std::string MissingPeer() {
  for (const char* name : {kPlain, kTrusted, kUntrusted, kHold, kCaFile}) {
    if (Env(name).empty()) {
      return std::string(name) +
             " is not set: the node ws peer runs only when scripts/test-extra starts the suite";
    }
  }
  return "";
}

// ws://127.0.0.1:<port>/ on a port nothing listens on: bound, then released.
inline std::string RefusingUrl() {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return "";
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int length = sizeof address;
  std::string url;
  if (s != INVALID_SOCKET && bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    url = "ws://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/echo";
  }
  if (s != INVALID_SOCKET) closesocket(s);
  WSACleanup();
  return url;
}

}  // namespace wswin

#endif  // MORWIRE_TESTS_WS_WIN_WS_WIN_PEER_H_
