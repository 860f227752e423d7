/*
 * Keeps one due time for an exchange: the connect timeout applies first, then a stall timeout that
 * activity restarts, and Failure words the error by the timeout that was running.
 */
#include "exchange_deadline.h"

#include <string>

namespace morwire {

void ExchangeDeadline::Start(Clock::time_point now) {
  due_ = now + (ConnectClockRuns() ? connect_ : stall_);
}

void ExchangeDeadline::Connected(Clock::time_point now) {
  // A repeated call leaves the deadline alone; only the first one moves it to the stall timeout.
  if (connected_) return;
  connected_ = true;
  due_ = now + stall_;
}

void ExchangeDeadline::Activity(Clock::time_point now) {
  // Bytes of the handshake do not stretch the connect timeout.
  if (ConnectClockRuns()) return;
  due_ = now + stall_;
}

ExchangeOutcome ExchangeDeadline::Failure(int32_t internal_code) const {
  const bool connecting = ConnectClockRuns();
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(connecting ? connect_ : stall_).count();
  if (connecting) {
    return NetFailure(NetError::kConnectTimedOut, internal_code,
                      "no connection for " + std::to_string(ms) + " ms");
  }
  return NetFailure(NetError::kStalled, internal_code,
                    "no data in either direction for " + std::to_string(ms) + " ms");
}

}  // namespace morwire
