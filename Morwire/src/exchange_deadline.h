// When an exchange has waited too long, the same on every backend: while the
// connection is being made the connect timeout counts, after it only silence
// (no byte in either direction for the stall timeout). A transfer our side
// holds back (a slow reader, a slow upload provider) is not a dead peer, so
// holding it stops the clock. The backend reports what happens and looks at
// `due()` with its own timer. Network thread only.
#ifndef MORWIRE_SRC_EXCHANGE_DEADLINE_H_
#define MORWIRE_SRC_EXCHANGE_DEADLINE_H_

#include <chrono>
#include <cstdint>

#include "net_error.h"
#include "transport.h"

namespace morwire {

class ExchangeDeadline {
 public:
  using Clock = std::chrono::steady_clock;

  // `connect_ms` 0: the library keeps the connect timeout itself, and the
  // stall clock runs from the start.
  ExchangeDeadline(uint32_t connect_ms, uint32_t stall_ms)
      : connect_(std::chrono::milliseconds(connect_ms)),
        stall_(std::chrono::milliseconds(stall_ms)) {}

  void Start(Clock::time_point now);
  // The connection stands: from here on only silence counts.
  void Connected(Clock::time_point now);
  // Bytes moved, or our side let a held transfer go on.
  void Activity(Clock::time_point now);
  // Our side holds the transfer back: no deadline until the next Activity.
  void Hold() { due_ = Clock::time_point::max(); }

  // Clock::time_point::max() while none runs.
  Clock::time_point due() const { return due_; }
  bool Expired(Clock::time_point now) const { return now >= due_; }
  // The failure once `due()` passed, with the library's code for a timeout.
  ExchangeOutcome Failure(int32_t internal_code) const;

 private:
  bool ConnectClockRuns() const { return !connected_ && connect_.count() > 0; }

  Clock::duration connect_;
  Clock::duration stall_;
  bool connected_ = false;
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace morwire

#endif  // MORWIRE_SRC_EXCHANGE_DEADLINE_H_
