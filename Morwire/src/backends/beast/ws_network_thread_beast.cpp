#include "backends/beast/ws_network_thread_beast.h"

#include <openssl/crypto.h>

#include <boost/asio/executor_work_guard.hpp>
#include <thread>

#include "orvex_common/parker.h"
#include "orvex_common/signal_stack.h"

namespace morwire::ws::beast_session {

namespace {

namespace net = boost::asio;

class NetworkThread {
 public:
  NetworkThread() : work_(net::make_work_guard(context_)), thread_([this] { Run(); }) {}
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

  // The thread sleeps in the context's own wait, which the context wakes
  // only when it sleeps. With the process's spin window open, it first
  // polls while messages keep coming back that soon (a game that answers
  // each message) and sees the next one without a wake-up.
  void Loop() {
    if (!spin_.enabled()) {
      context_.run();
      return;
    }
    while (!context_.stopped()) {
      if (context_.poll() > 0) continue;
      if (spin_.Spin([this] { return context_.poll() > 0; })) continue;
      if (context_.run_one() > 0) spin_.Woke();
    }
  }

  net::io_context context_{1};
  net::executor_work_guard<net::io_context::executor_type> work_;
  orvex_common::SpinPhase spin_;  // the network thread's own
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
