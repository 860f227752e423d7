// The one deadline rule of every backend: the connect timeout while
// connecting, then silence; a transfer held back by our side never expires.
#include "exchange_deadline.h"

#include <gtest/gtest.h>

namespace {

using morwire::ExchangeDeadline;
using ms = std::chrono::milliseconds;
const ExchangeDeadline::Clock::time_point kT0{std::chrono::hours(1)};

TEST(ExchangeDeadline, ConnectTimeoutCountsUntilConnectedThenOnlySilence) {
  ExchangeDeadline deadline(300, 1000);
  deadline.Start(kT0);
  deadline.Activity(kT0 + ms(200));  // handshake bytes do not stretch the connect timeout
  EXPECT_EQ(deadline.due(), kT0 + ms(300));
  const auto connect = deadline.Failure(12002);
  EXPECT_EQ(connect.error_code, Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT);
  EXPECT_EQ(connect.message, "connection timed out: no connection for 300 ms");
  EXPECT_EQ(connect.internal_error_code, 12002);

  deadline.Connected(kT0 + ms(250));
  EXPECT_EQ(deadline.due(), kT0 + ms(1250));
  deadline.Activity(kT0 + ms(900));
  EXPECT_FALSE(deadline.Expired(kT0 + ms(1899)));
  EXPECT_TRUE(deadline.Expired(kT0 + ms(1900)));
  const auto stall = deadline.Failure(28);
  EXPECT_EQ(stall.error_code, Cronet_Error_ERROR_CODE_ERROR_TIMED_OUT);
  EXPECT_EQ(stall.message, "timed out: no data in either direction for 1000 ms");
}

TEST(ExchangeDeadline, WithoutAConnectTimeoutSilenceCountsFromTheStart) {
  ExchangeDeadline deadline(0, 500);  // the library keeps the connect timeout
  deadline.Start(kT0);
  EXPECT_EQ(deadline.due(), kT0 + ms(500));
  deadline.Activity(kT0 + ms(400));
  EXPECT_EQ(deadline.due(), kT0 + ms(900));
}

TEST(ExchangeDeadline, AHeldTransferNeverExpiresAndResumesWithAFullWindow) {
  ExchangeDeadline deadline(0, 500);
  deadline.Start(kT0);
  deadline.Hold();
  EXPECT_FALSE(deadline.Expired(kT0 + std::chrono::hours(24)));
  deadline.Activity(kT0 + ms(10000));
  EXPECT_EQ(deadline.due(), kT0 + ms(10500));
}

}  // namespace
