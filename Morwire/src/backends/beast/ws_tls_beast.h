// TLS for wss:// connections: OpenSSL through Asio's context.
#ifndef MORWIRE_SRC_BACKENDS_BEAST_WS_TLS_BEAST_H_
#define MORWIRE_SRC_BACKENDS_BEAST_WS_TLS_BEAST_H_

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "ws/ws_transport.h"

namespace morwire::ws::beast_session {

// A client context that verifies peers against the system store and the
// configured bundle; `error` says why the bundle could not be loaded.
std::unique_ptr<boost::asio::ssl::context> MakeTlsContext(const WsConfig& config,
                                                          std::string& error);

// Makes the handshake of `ssl` check the peer's certificate against `host`,
// a name (also sent as the server name) or an IP literal.
void ExpectPeer(SSL* ssl, const std::string& host);

// Why the peer's certificate was refused, in parentheses; empty when the
// handshake failed for another reason.
std::string CertificateFailure(SSL* ssl);

}  // namespace morwire::ws::beast_session

#endif  // MORWIRE_SRC_BACKENDS_BEAST_WS_TLS_BEAST_H_
