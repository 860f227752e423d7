// The engine: settings shared by every request made on it.
#ifndef MORWIRE_SRC_ENGINE_H_
#define MORWIRE_SRC_ENGINE_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "morwire/cronet_c.h"

namespace morwire {

// Fixed when the engine starts; requests keep a reference, so an engine
// destroyed under a running request does not pull its settings away.
struct EngineConfig {
  std::string user_agent;
  std::string storage_path;    // empty: nothing is kept on disk
  std::string ca_bundle_path;  // extra trusted authorities, beside the system store
  std::string alt_svc_file;    // inside storage_path
  std::string hsts_file;       // inside storage_path
  bool enable_http2 = true;
  bool enable_quic = false;  // accepted; the backends speak HTTP/1.1 and HTTP/2
  bool verbose_log = false;
  bool check_result = false;
  Cronet_EngineParams_HTTP_CACHE_MODE cache_mode = Cronet_EngineParams_HTTP_CACHE_MODE_DISABLED;
  uint32_t connect_timeout_ms = 30000;
  uint32_t stall_timeout_ms = 60000;
  // How long the network thread polls for more work after a busy pass before
  // it sleeps; -1 until the engine starts: the process's ORVEX_SPIN_US.
  int64_t network_spin_us = -1;
};

constexpr uint32_t kDefaultConnectTimeoutMs = 30000;
constexpr uint32_t kDefaultStallTimeoutMs = 60000;
// A longer spin buys nothing a sleep would not: a wake-up costs tens of
// microseconds, not milliseconds.
constexpr uint32_t kMaxNetworkSpinUs = 10000;

}  // namespace morwire

struct Cronet_EngineParams {
  morwire::EngineConfig config;
};

struct Cronet_Engine {
  std::mutex mutex;
  std::shared_ptr<const morwire::EngineConfig> config;  // guarded by mutex; null until started
  // Initialised requests not yet destroyed; shared so a request that outlives
  // its engine still has a counter to give back to.
  std::shared_ptr<std::atomic<int>> live_requests = std::make_shared<std::atomic<int>>(0);
  Cronet_ClientContext client_context = nullptr;

  // Any thread. Null when the engine has not been started (or was shut down).
  std::shared_ptr<const morwire::EngineConfig> Config();
};

#endif  // MORWIRE_SRC_ENGINE_H_
