// The fixture of the loopback suites: an in-process server, one engine and a
// callback thread, fresh for each test. Each suite names it for itself.
#ifndef MORWIRE_TESTS_HTTP_LOOPBACK_TEST_H_
#define MORWIRE_TESTS_HTTP_LOOPBACK_TEST_H_

#include <gtest/gtest.h>

#include "http_test_server.h"
#include "request_driver.h"

namespace morwire_test {

class LoopbackTest : public ::testing::Test {
 protected:
  orvex::testing::HttpTestServer server_;
  TestEngine engine_;
  TestExecutor executor_;
};

}  // namespace morwire_test

#endif  // MORWIRE_TESTS_HTTP_LOOPBACK_TEST_H_
