// The peers of the Linux suites: the in-process server, which also sees what
// reached it, and the npm `ws` server as an independent one.
#include <memory>

#include "orvex_testing/ws_peer.h"
#include "orvex_testing/ws_test_server.h"

namespace orvex::testing {

namespace {

WsTestServer::Options Tls(const std::string& cert, const std::string& key) {
  WsTestServer::Options o;
  o.tls = true;
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

WsTestServer::Options Holding() {
  WsTestServer::Options o;
  o.hold_handshake = true;
  return o;
}

// A port on which nothing listens: bound, then released.
std::string RefusingUrl() {
  // The constructor lets the system pick a port. The URL is built before the server is destroyed
  // on return, which closes the listening socket.
  WsTestServer gone;
  return gone.Url("/echo");
}

std::string Wss(uint16_t port) {
  return "wss://localhost:" + std::to_string(port);
}

// Runs one server per kind of connection, since TLS and holding are fixed for a server when it is
// constructed. All four are listening before the constructor body asks for their ports.
class InProcessPeer : public WsPeer {
 public:
  explicit InProcessPeer(const TestCertificates& certs)
      : trusted_(Tls(certs.server_cert_file, certs.server_key_file)),
        untrusted_(Tls(certs.untrusted_cert_file, certs.untrusted_key_file)),
        hold_(Holding()) {
    urls_.plain = plain_.Url("");
    urls_.trusted = Wss(trusted_.port());
    urls_.untrusted = Wss(untrusted_.port());
    urls_.hold = hold_.Url("");
    urls_.ca_file = certs.ca_file;
    urls_.refusing = RefusingUrl();
  }
  // Counts connections accepted since the server started, including ones that have closed since;
  // false means the time ran out first.
  bool WaitHeld(size_t count, std::chrono::milliseconds timeout) override {
    return hold_.WaitForAccepted(count, timeout);
  }
  // Looks at the plain server only. On a timeout the list holds what was recorded so far, so it
  // can be shorter than count.
  std::optional<std::vector<int>> WaitClientCloses(size_t count,
                                                   std::chrono::milliseconds timeout) override {
    return plain_.WaitForClientCloses(count, timeout);
  }

 private:
  WsTestServer plain_, trusted_, untrusted_, hold_;
};

// Leaves both wait methods to the base class, because the child process reports nothing but its
// ports.
class NodePeer : public WsPeer {
 public:
  NodePeer(const TestCertificates& certs, const NodeWsPeer::Options& options) : node_(options) {
    if (!node_.ok()) return;
    urls_.plain = node_.Url("");
    // The names must match the first word of the lines the script prints; an unknown name would
    // give port 0.
    urls_.trusted = Wss(node_.Port("tls"));
    urls_.untrusted = Wss(node_.Port("untrusted"));
    urls_.hold = "ws://127.0.0.1:" + std::to_string(node_.Port("hold"));
    urls_.ca_file = certs.ca_file;
    urls_.refusing = RefusingUrl();
  }
  const NodeWsPeer& node() const { return node_; }

 private:
  NodeWsPeer node_;
};

// Writes why_not only on failure and leaves it alone otherwise.
const TestCertificates* Certificates(std::string* why_not) {
  const TestCertificates* certs = GetTestCertificates();
  if (!certs) *why_not = "the openssl command could not make the test CA";
  return certs;
}

std::unique_ptr<WsPeer> StartInProcess(std::string* why_not) {
  const TestCertificates* certs = Certificates(why_not);
  if (!certs) return nullptr;
  // A server that cannot bind or load its certificate throws from here; that case does not come
  // back as null with a reason.
  return std::make_unique<InProcessPeer>(*certs);
}

std::unique_ptr<WsPeer> StartNode(std::string* why_not) {
  const TestCertificates* certs = Certificates(why_not);
  if (!certs) return nullptr;
  NodeWsPeer::Options options;
  options.tls_cert_file = certs->server_cert_file;
  options.tls_key_file = certs->server_key_file;
  options.untrusted_cert_file = certs->untrusted_cert_file;
  options.untrusted_key_file = certs->untrusted_key_file;
  options.hold = true;
  auto peer = std::make_unique<NodePeer>(*certs, options);
  // The error text is copied out before the return destroys the peer that owns it.
  if (!peer->node().ok()) {
    *why_not = peer->node().error();
    return nullptr;
  }
  return peer;
}

}  // namespace

// Listing the sources starts nothing; a peer comes up only when its function is called.
std::vector<WsPeerSource> WsPeerSources() {
  return {{"InProcess", &StartInProcess}, {"NodeWs", &StartNode}};
}

}  // namespace orvex::testing
