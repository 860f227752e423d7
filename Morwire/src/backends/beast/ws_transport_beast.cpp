// WebSocket connections over Boost.Beast and Asio, TLS by OpenSSL. Every
// connection of the process lives on one network thread; the public methods
// only post to it. This unit holds that thread and the plain connections.
#include <chrono>
#include <cstdint>
#include <thread>

#include <openssl/crypto.h>

#include "env_setting.h"
#include "orvex_common/signal_stack.h"
#include "orvex_common/spin.h"
#include "backends/beast/ws_session_beast.h"

namespace morwire::ws {

namespace beast_session {

namespace {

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


int32_t ConnectErrorCode(const error_code& ec) {
  if (ec == net::error::connection_refused) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_REFUSED;
  if (ec == net::error::host_not_found || ec == net::error::host_not_found_try_again ||
      ec == net::error::no_data) {
    return Cronet_Error_ERROR_CODE_ERROR_HOSTNAME_NOT_RESOLVED;
  }
  if (ec == net::error::connection_reset) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_RESET;
  if (ec == net::error::network_unreachable || ec == net::error::host_unreachable) {
    return Cronet_Error_ERROR_CODE_ERROR_ADDRESS_UNREACHABLE;
  }
  if (ec == net::error::timed_out) return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_TIMED_OUT;
  if (ec == net::error::eof || ec == beast::http::error::end_of_stream) {
    return Cronet_Error_ERROR_CODE_ERROR_CONNECTION_CLOSED;
  }
  return Cronet_Error_ERROR_CODE_ERROR_OTHER;
}

std::unique_ptr<ssl::context> MakeTlsContext(const WsConfig& config, std::string& error) {
  auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
  context->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                       ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                       ssl::context::no_tlsv1_1);
  context->set_verify_mode(ssl::verify_peer);
  error_code ec;
  context->set_default_verify_paths(ec);
  if (!config.ca_bundle_path.empty()) {
    context->load_verify_file(config.ca_bundle_path, ec);
    if (ec) error = "cannot load the CA bundle " + config.ca_bundle_path + ": " + ec.message();
  }
  return context;
}

std::unique_ptr<WsTransport> StartPlain(const WsConfig& config, std::shared_ptr<WsEventSink> sink) {
  return Start<false>(config, std::move(sink));
}

}  // namespace beast_session

std::unique_ptr<WsTransport> StartWsTransport(const WsConfig& config,
                                              std::shared_ptr<WsEventSink> sink) {
  return config.url.secure ? beast_session::StartTls(config, std::move(sink))
                           : beast_session::StartPlain(config, std::move(sink));
}

}  // namespace morwire::ws
