// Exports under process-wide settings a game's deployment would make: short
// keep-alive timings (so a vanished server is found in under a second) and
// a test CA as the system's trust store (OpenSSL's SSL_CERT_FILE).
#include <stdlib.h>

#include <gtest/gtest.h>

#include "orvex_testing/ws_test_server.h"
#include "ws_exports_support.h"

namespace {

using orvex::testing::WsTestServer;
using wsx::Events;

WsTestServer::Options Tls(const std::string& cert, const std::string& key) {
  WsTestServer::Options o;
  o.tls = true;
  o.cert_file = cert;
  o.key_file = key;
  return o;
}

class OrvexWsEnv : public ::testing::Test {
 protected:
  void SetUp() override { Events().Reset(); }
  void TearDown() override {
    OrvexWS_Destroy(handle_);
    Events().Reset();
  }
  void* handle_ = nullptr;
};

TEST_F(OrvexWsEnv, VanishedServerIsFoundByTheIdleTimeout) {
  WsTestServer server;
  handle_ = wsx::Connect(server.Url("/vanish"));
  ASSERT_TRUE(Events().WaitOpens(1));
  ASSERT_TRUE(Events().WaitCloses(1));
  ASSERT_EQ(Events().errors.size(), 1u);
  EXPECT_NE(Events().errors[0].find("sent nothing for 800 ms"), std::string::npos)
      << Events().errors[0];
}

TEST_F(OrvexWsEnv, WssTrustsTheTestCaAndRefusesAnUntrustedCertificate) {
  const auto* certs = orvex::testing::GetTestCertificates();
  ASSERT_NE(certs, nullptr);
  WsTestServer trusted(Tls(certs->server_cert_file, certs->server_key_file));
  WsTestServer untrusted(Tls(certs->untrusted_cert_file, certs->untrusted_key_file));

  handle_ = wsx::Connect(trusted.Url("/echo"));
  ASSERT_TRUE(Events().WaitOpens(1)) << Events().AllErrors();
  wsx::Send(handle_, std::string("t\0ls", 4));
  ASSERT_TRUE(Events().WaitMessages(1));
  EXPECT_EQ(Events().messages[0], std::string("t\0ls", 4));
  OrvexWS_Destroy(handle_);

  Events().Reset();
  handle_ = wsx::Connect(untrusted.Url("/echo"));
  ASSERT_TRUE(Events().WaitErrors(1));
  EXPECT_NE(Events().errors[0].find("certificate verify failed"), std::string::npos)
      << Events().errors[0];
  EXPECT_EQ(Events().opens, 0);
}

}  // namespace

int main(int argc, char** argv) {
  // Before the first thread of the process: setenv is not thread-safe.
  const auto* certs = orvex::testing::GetTestCertificates();
  if (certs != nullptr) ::setenv("SSL_CERT_FILE", certs->ca_file.c_str(), 1);
  ::setenv("MORWIRE_WS_PING_INTERVAL_MS", "100", 1);
  ::setenv("MORWIRE_WS_IDLE_TIMEOUT_MS", "800", 1);
  return wsx::RunAllTests(argc, argv);
}
