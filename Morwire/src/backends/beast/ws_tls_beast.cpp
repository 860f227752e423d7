/*
 * Prepares a TLS 1.2 or later client context, ties one connection's handshake to the host it
 * should reach, and puts a certificate refusal into words. The host must be set on the SSL object
 * before its handshake; the verify result is read from that object afterwards.
 */
#include "backends/beast/ws_tls_beast.h"

#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <boost/system/error_code.hpp>

namespace morwire::ws::beast_session {

namespace ssl = boost::asio::ssl;

std::unique_ptr<ssl::context> MakeTlsContext(const WsConfig& config, std::string& error) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  boost::system::error_code ec;
  context->set_default_verify_paths(ec);
  if (!config.ca_bundle_path.empty()) {
    context->load_verify_file(config.ca_bundle_path, ec);
    // A context is returned even so: only `error` tells the caller, and success leaves it as it
    // was.
    if (ec) error = "cannot load the CA bundle " + config.ca_bundle_path + ": " + ec.message();
  }
  return context;
}

void ExpectPeer(SSL* ssl, const std::string& host) {
  boost::system::error_code not_ip;
  boost::asio::ip::make_address(host, not_ip);
  // The parse is only a test for an IP literal; SNI carries DNS names, so a literal sends none.
  if (!not_ip) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
}

std::string CertificateFailure(SSL* ssl) {
  const long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return {};
  return std::string(" (") + X509_verify_cert_error_string(verify) + ")";
}

}  // namespace morwire::ws::beast_session
