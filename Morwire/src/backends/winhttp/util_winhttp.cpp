/*
 * Turns Windows error codes into readable text and checks a server's certificate against a PEM
 * bundle. VerifyWithBundle takes the certificate from the request, has Windows build a chain with
 * the bundle's certificates at hand, judges the chain's status and then applies the TLS server
 * policy. BundleStore parses a bundle once and shares the store between threads through a map
 * under a mutex.
 */
#include "backends/winhttp/util_winhttp.h"

#include <winhttp.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "file_path.h"
#include "log.h"

namespace morwire::winhttp {

// A code without a message still gives usable text: LastErrorText("WinHttpOpen", 12345) would then
// return "WinHttpOpen: error 12345 (12345)".
std::string LastErrorText(const char* what, DWORD error) {
  char buffer[256] = {};
  // WinHTTP's messages live in its own module.
  HMODULE winhttp = GetModuleHandleA("winhttp.dll");
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                               (winhttp ? FORMAT_MESSAGE_FROM_HMODULE : 0),
                           winhttp, error, 0, buffer, sizeof buffer, nullptr);
  // System messages end in a full stop and a line break, which would split the text before the
  // code is added.
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ' ||
                   buffer[n - 1] == '.')) {
    buffer[--n] = '\0';
  }
  std::string text = std::string(what) + ": ";
  text += n > 0 ? std::string(buffer, n) : "error " + std::to_string(error);
  return text + " (" + std::to_string(error) + ")";
}

namespace {

// A memory store with every certificate of a PEM file; loaded once per path
// and kept for the process (the engine's bundle does not change).
HCERTSTORE BundleStore(const std::string& path) {
  static std::mutex mutex;
  static auto* stores = new std::map<std::string, HCERTSTORE>();  // never destroyed
  // Held while the file is loaded too, so two threads asking for the same path cannot both parse
  // it.
  std::lock_guard<std::mutex> lock(mutex);
  auto found = stores->find(path);
  if (found != stores->end()) return found->second;
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  // Not entered in the map, so the next call tries again.
  if (!store) return nullptr;
  std::ifstream file(FilePath(path), std::ios::binary);
  if (!file) {
    // Kept as an empty store: the server is checked against the system's
    // authorities only, and the refusal names an untrusted authority.
    LogLine("CA bundle \"%s\" cannot be read", path.c_str());
  }
  const std::string pem((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const std::string begin = "-----BEGIN CERTIFICATE-----", end = "-----END CERTIFICATE-----";
  for (size_t at = pem.find(begin); at != std::string::npos; at = pem.find(begin, at)) {
    size_t stop = pem.find(end, at);
    // A block without its end marker ends the loop; the certificates before it stay in the store.
    if (stop == std::string::npos) break;
    stop += end.size();
    const std::string block = pem.substr(at, stop - at);
    DWORD size = 0;
    // The first call only reports the decoded size, and the second fills the buffer. A block that
    // does not decode is skipped and the loop goes on.
    if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                             CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr, nullptr)) {
      std::string der(size, '\0');
      if (CryptStringToBinaryA(block.c_str(), static_cast<DWORD>(block.size()),
                               CRYPT_STRING_BASE64HEADER, reinterpret_cast<BYTE*>(der.data()),
                               &size, nullptr, nullptr)) {
        CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING,
                                         reinterpret_cast<const BYTE*>(der.data()), size,
                                         CERT_STORE_ADD_USE_EXISTING, nullptr);
      }
    }
    at = stop;
  }
  stores->emplace(path, store);
  return store;
}

}  // namespace

std::string VerifyWithBundle(HINTERNET request, const std::string& bundle_path,
                             const std::wstring& host) {
  PCCERT_CONTEXT cert = nullptr;
  DWORD length = sizeof cert;
  if (!WinHttpQueryOption(request, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &cert, &length) || !cert) {
    return "the server's certificate is not available";
  }
  HCERTSTORE bundle = BundleStore(bundle_path);
  std::string why;
  char server_auth[] = szOID_PKIX_KP_SERVER_AUTH;
  LPSTR usages[] = {server_auth};
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = 1;
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  // The extra store only offers certificates for building the chain and does not make them
  // trusted. A chain that ends in a bundle root therefore still reports an untrusted root, which
  // is dealt with below.
  if (!CertGetCertificateChain(nullptr, cert, nullptr, bundle, &para, 0, nullptr, &chain)) {
    why = LastErrorText("the certificate chain could not be built");
  } else {
    const DWORD status = chain->TrustStatus.dwErrorStatus;
    const CERT_SIMPLE_CHAIN* simple = chain->rgpChain[0];
    // Elements run from the server's certificate upwards, so with three of them index 2 is the top
    // one.
    PCCERT_CONTEXT root = simple->rgpElement[simple->cElement - 1]->pCertContext;
    const bool root_in_bundle =
        bundle && CertFindCertificateInStore(bundle, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                             root, nullptr) != nullptr;
    // Status 0x20 (untrusted root) leaves nothing after masking when the root is in the bundle,
    // and the check goes on. Without the root there, 0x20 remains and the server is refused. An
    // incomplete chain has its own bit, which is not masked.
    const DWORD ignorable = CERT_TRUST_REVOCATION_STATUS_UNKNOWN |
                            CERT_TRUST_IS_OFFLINE_REVOCATION |
                            (root_in_bundle ? CERT_TRUST_IS_UNTRUSTED_ROOT : 0);
    if (status & ~ignorable) {
      char bits[40];
      std::snprintf(bits, sizeof bits, " (chain status 0x%lx)",
                    static_cast<unsigned long>(status));
      // Validity dates take precedence: 0x21 is reported as expired or not yet valid. The other
      // bits share the authority text, so the appended status is what tells them apart.
      why = (status & CERT_TRUST_IS_NOT_TIME_VALID)
                ? "the certificate has expired or is not yet valid"
                : "the certificate's authority is not trusted";
      why += bits;
    } else {
      // Host name and the rest of the TLS server rules; the authority was
      // settled above.
      SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
      ssl.cbSize = sizeof ssl;
      ssl.dwAuthType = AUTHTYPE_SERVER;
      // The policy check looks at the chain's trust again and would refuse a bundle root without
      // this flag.
      ssl.fdwChecks = root_in_bundle ? SECURITY_FLAG_IGNORE_UNKNOWN_CA : 0;
      ssl.pwszServerName = const_cast<wchar_t*>(host.c_str());
      CERT_CHAIN_POLICY_PARA policy{};
      policy.cbSize = sizeof policy;
      policy.pvExtraPolicyPara = &ssl;
      CERT_CHAIN_POLICY_STATUS result{};
      result.cbSize = sizeof result;
      // The return value only says whether the check could run; the verdict is in result.dwError.
      if (!CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &result)) {
        why = LastErrorText("the certificate policy could not be checked");
      } else if (result.dwError == static_cast<DWORD>(CERT_E_CN_NO_MATCH)) {
        why = "the certificate does not name the host";
      } else if (result.dwError != 0) {
        why = LastErrorText("the certificate was refused", result.dwError);
      }
    }
    CertFreeCertificateChain(chain);
  }
  // The query handed over a reference to the certificate, which is released here whatever the
  // verdict.
  CertFreeCertificateContext(cert);
  return why;
}

}  // namespace morwire::winhttp
