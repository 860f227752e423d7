/*
 * Makes a short-lived test CA and three server certificates with the openssl command, and hands
 * out their paths. The first GetTestCertificates() call runs Make(), which writes the config files
 * into a new temporary directory, runs the openssl steps in order and fills in the paths only when
 * all have succeeded. The outcome, good or bad, is kept for later calls. The directory goes away
 * with the static objects at exit, so the paths must not be used after that.
 */
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "orvex_testing/ws_test_server.h"

namespace orvex::testing {

namespace {

bool Run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) == 0) return true;
  std::fprintf(stderr, "test certificates: failed: %s\n", command.c_str());
  return false;
}

bool Write(const std::filesystem::path& file, const char* text) {
  std::ofstream out(file);
  out << text;
  return static_cast<bool>(out);
}

// Removes the temporary directory when the process ends normally.
struct TempDir {
  std::filesystem::path path;
  ~TempDir() {
    // With an error code, remove_all reports failures without throwing, which a destructor must
    // not do. The path is empty when no directory was made.
    std::error_code ignored;
    if (!path.empty()) std::filesystem::remove_all(path, ignored);
  }
};

bool Make(TempDir& dir, TestCertificates& out) {
  // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
  // literal.
  char templ[] = "/tmp/orvex-test-certs-XXXXXX";
  if (!::mkdtemp(templ)) return false;
  dir.path = templ;
  const auto& d = dir.path;
  // An opening quote and the directory; each use adds a file name and the closing quote, so q +
  // "ca.pem'" is one quoted shell word.
  std::string q = "'";
  q.append(d.string()).append("/");
  const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
  if (!Write(d / "ca.cnf",
             "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=Orvex Test CA\n"
             "[v3_ca]\nbasicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"
             "subjectKeyIdentifier=hash\n") ||
      !Write(d / "server.cnf", "[req]\ndistinguished_name=dn\nprompt=no\n[dn]\nCN=localhost\n") ||
      !Write(d / "server.ext",
             "basicConstraints=CA:FALSE\nkeyUsage=digitalSignature,keyEncipherment\n"
             "extendedKeyUsage=serverAuth\nsubjectAltName=IP:127.0.0.1,DNS:localhost\n") ||
      !Write(d / "other.ext", "subjectAltName=DNS:other.invalid\n")) {
    return false;
  }
  // The CA comes first because later steps sign with its key. The untrusted certificate has the
  // right host names but signs itself, so just the trust check should fail; the other one is
  // signed by the CA but names other.invalid, so just the host check should fail.
  if (!Run("openssl req -x509 -config " + q + "ca.cnf' -extensions v3_ca" + ec + " -days 3 -keyout " +
           q + "ca.key' -out " + q + "ca.pem'") ||
      !Run("openssl req -new -config " + q + "server.cnf'" + ec + " -keyout " + q +
           "server.key' -out " + q + "server.csr'") ||
      !Run("openssl x509 -req -in " + q + "server.csr' -CA " + q + "ca.pem' -CAkey " + q +
           "ca.key' -CAcreateserial -days 3 -extfile " + q + "server.ext' -out " + q +
           "server.pem'") ||
      !Run("openssl req -x509 -config " + q + "server.cnf'" + ec + " -days 3 -addext " +
           "'subjectAltName=IP:127.0.0.1,DNS:localhost' -keyout " + q + "untrusted.key' -out " + q +
           "untrusted.pem'") ||
      !Run("openssl req -new -config " + q + "server.cnf'" + ec + " -keyout " + q +
           "other.key' -out " + q + "other.csr'") ||
      !Run("openssl x509 -req -in " + q + "other.csr' -CA " + q + "ca.pem' -CAkey " + q +
           "ca.key' -CAcreateserial -days 3 -extfile " + q + "other.ext' -out " + q + "other.pem'")) {
    return false;
  }
  out.ca_file = (d / "ca.pem").string();
  out.server_cert_file = (d / "server.pem").string();
  out.server_key_file = (d / "server.key").string();
  out.untrusted_cert_file = (d / "untrusted.pem").string();
  out.untrusted_key_file = (d / "untrusted.key").string();
  out.other_host_cert_file = (d / "other.pem").string();
  out.other_host_key_file = (d / "other.key").string();
  return true;
}

}  // namespace

const TestCertificates* GetTestCertificates() {
  static TempDir dir;
  static TestCertificates certificates;
  static bool ok = false;
  static std::once_flag once;
  // Callers that arrive during the first run wait for it to finish. If Make() throws, the flag
  // stays unset and the next call tries again.
  std::call_once(once, [] { ok = Make(dir, certificates); });
  return ok ? &certificates : nullptr;
}

}  // namespace orvex::testing
