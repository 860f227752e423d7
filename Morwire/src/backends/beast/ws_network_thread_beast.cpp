#include "backends/beast/ws_network_thread_beast.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <cstdint>
#include <thread>

#include "env_setting.h"
#include "orvex_common/signal_stack.h"
#include "orvex_common/spin.h"

namespace morwire::ws::beast_session {

namespace {

namespace net = boost::asio;

// The longest the network thread polls before it sleeps; MORWIRE_WS_SPIN_US
// replaces it for the process.
constexpr uint32_t kDefaultSpinUs = 300;
constexpr uint32_t kMaxSpinUs = 10000;

class NetworkThread {
 public:
  NetworkThread()
      : work_(net::make_work_guard(context_)),
        spin_(std::chrono::microseconds(0),
              std::chrono::microseconds(morwire::MicrosecondsFromEnvironment(
                  "MORWIRE_WS_SPIN_US", kDefaultSpinUs, kMaxSpinUs))),
        thread_([this] { Run(); }) {}
  net::io_context& context() { return context_; }

 private:
  void Run() {
    orvex_common::EnsureSignalStack();
    for (;;) {
      try {
        Loop();
        return;
      } catch (...) {
        // A handler that throws must not take every connection down with it.
      }
    }
  }

  // While messages keep coming back within the spin window (a game that
  // answers each message, a request and its reply), the thread polls instead
  // of sleeping and sees the next one without a wake-up; otherwise it sleeps
  // at once, and an idle process costs nothing.
  void Loop() {
    using Clock = orvex_common::SpinWindow::Clock;
    while (!context_.stopped()) {
      if (context_.poll() > 0) {
        spin_.Work(Clock::now());
        continue;
      }
      const Clock::time_point now = Clock::now();
      spin_.Idle(now);
      if (now < spin_.Deadline()) {
        orvex_common::CpuRelax();
        continue;
      }
      if (context_.run_one() > 0) spin_.Work(Clock::now());
    }
  }

  net::io_context context_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  orvex_common::SpinWindow spin_;  // the network thread's own
  std::thread thread_;
};

// The network thread is never joined, so at exit it may still be freeing a
// TLS session; OpenSSL's own exit-time cleanup would free its locks under
// it. Asked for at load, before anything in the process starts OpenSSL.
const bool kOpenSslKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

}  // namespace

net::io_context& NetworkContext() {
  // Deliberately never destroyed: connections may still be closing when the
  // process exits, and a static destructor that stopped or joined this thread
  // could wait on a silent peer, or tear down sessions that handlers still
  // use. The thread simply ends with the process.
  static NetworkThread* const thread = new NetworkThread;
  return thread->context();
}

}  // namespace morwire::ws::beast_session
