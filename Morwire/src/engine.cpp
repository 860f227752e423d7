/*
 * Implements the C calls that configure, start and stop an engine. Setters write into a params
 * object; starting copies its config, completes it, claims the storage path within this process
 * and publishes the result as a shared constant object that requests can hold on their own.
 * Shutdown and destroy take the config out under the engine's mutex and hand it to LetGo, which
 * flushes the cache, drops the reference and frees the path for the next engine.
 */
#include "engine.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <set>
#include <system_error>

#include "cache/http_cache.h"
#include "file_path.h"
#include "log.h"
#include "orvex_common/parker.h"
#include "transport.h"

namespace {

using morwire::EngineConfig;

constexpr const char kVersion[] = "Morwire/0.1";
constexpr const char kDefaultUserAgent[] = "Morwire/0.1";

// Storage paths held by started engines: two engines writing the same cache
// files would overwrite each other's entries.
struct StoragePaths {
  std::mutex mutex;
  std::set<std::string> in_use;  // guarded by mutex
};

StoragePaths& Paths() {
  // Never destroyed: an engine may still be released during static destruction.
  static auto* paths = new StoragePaths;
  return *paths;
}

void ReleaseStoragePath(const std::string& path) {
  // An engine without a storage path claimed nothing at start, so there is nothing to give back.
  if (path.empty()) return;
  std::lock_guard<std::mutex> lock(Paths().mutex);
  Paths().in_use.erase(path);
}

// An engine that shut down (or was destroyed) lets go of its settings, and
// with them of its HTTP cache, before another engine may take its storage
// path: what the cache took in is on disk, and a store nothing else holds is
// closed here. An exchange still ending holds its own reference until it ends.
void LetGo(std::shared_ptr<const EngineConfig> config) noexcept {
  try {
    if (config->http_cache) config->http_cache->Flush();
    // Only a backend that served the engine holds its settings; one that
    // never ran is not started for this.
    if (config.use_count() > 1) morwire::GetTransport().ForgetEngine(config);
    // The string lives inside the config, so it is copied before the reference that may be the
    // last one goes.
    const std::string path = config->storage_path;
    config.reset();
    // Comes last: once the path is free, another engine may start on the same files.
    ReleaseStoragePath(path);
  } catch (...) {
    morwire::LogLine("an engine's shutdown could not let go of everything: out of memory");
  }
}

std::string CopyText(Cronet_String text) { return text ? std::string(text) : std::string(); }

Cronet_RESULT Refuse(Cronet_RESULT result, const char* what) {
  morwire::LogLine("Cronet_Engine_StartWithParams refused: %s", what);
  return result;
}

}  // namespace

std::shared_ptr<const EngineConfig> Cronet_Engine::Config() {
  // The caller gets its own reference, so the settings outlive a shutdown that empties this field
  // right after the lock is released.
  std::lock_guard<std::mutex> lock(mutex);
  return config;
}

extern "C" {

Cronet_EngineParamsPtr Cronet_EngineParams_Create(void) {
  return new (std::nothrow) Cronet_EngineParams;
}

void Cronet_EngineParams_Destroy(Cronet_EngineParamsPtr self) { delete self; }

void Cronet_EngineParams_enable_check_result_set(Cronet_EngineParamsPtr self,
                                                 bool enable_check_result) {
  if (self) self->config.check_result = enable_check_result;
}

void Cronet_EngineParams_user_agent_set(Cronet_EngineParamsPtr self, Cronet_String user_agent) {
  if (!self) return;
  // An exception must not cross into a C caller. The copy is built before it is assigned, so when
  // memory runs out the earlier value stays.
  try {
    self->config.user_agent = CopyText(user_agent);
  } catch (...) {
  }
}

void Cronet_EngineParams_storage_path_set(Cronet_EngineParamsPtr self,
                                          Cronet_String storage_path) {
  if (!self) return;
  try {
    self->config.storage_path = CopyText(storage_path);
  } catch (...) {
  }
}

void Cronet_EngineParams_enable_quic_set(Cronet_EngineParamsPtr self, bool enable_quic) {
  if (self) self->config.enable_quic = enable_quic;
}

void Cronet_EngineParams_enable_http2_set(Cronet_EngineParamsPtr self, bool enable_http2) {
  if (self) self->config.enable_http2 = enable_http2;
}

void Cronet_EngineParams_http_cache_mode_set(Cronet_EngineParamsPtr self,
                                             Cronet_EngineParams_HTTP_CACHE_MODE http_cache_mode) {
  if (self) self->config.cache_mode = http_cache_mode;
}

void Cronet_EngineParams_http_cache_max_size_set(Cronet_EngineParamsPtr self, int64_t max_size) {
  // Zero stands for unset: MakeCache replaces it with kDefaultMaxSize. A negative size is treated
  // the same way instead of turning into a huge unsigned one.
  if (self) self->config.cache_max_size = max_size > 0 ? static_cast<uint64_t>(max_size) : 0;
}

void Cronet_EngineParams_enable_verbose_log_set(Cronet_EngineParamsPtr self,
                                                bool enable_verbose_log) {
  if (self) self->config.verbose_log = enable_verbose_log;
}

void Cronet_EngineParams_connect_timeout_ms_set(Cronet_EngineParamsPtr self, uint32_t timeout_ms) {
  // Zero brings back the default, so a caller cannot switch this timeout off.
  if (self) self->config.connect_timeout_ms = timeout_ms ? timeout_ms : morwire::kDefaultConnectTimeoutMs;
}

void Cronet_EngineParams_stall_timeout_ms_set(Cronet_EngineParamsPtr self, uint32_t timeout_ms) {
  if (self) self->config.stall_timeout_ms = timeout_ms ? timeout_ms : morwire::kDefaultStallTimeoutMs;
}

void Cronet_EngineParams_network_spin_us_set(Cronet_EngineParamsPtr self, uint32_t spin_us) {
  // 25000 is stored as 10000, while 0 stays 0. The value is never negative, which keeps an
  // explicit zero apart from the unset -1 that start looks for.
  if (self) self->config.network_spin_us = std::min(spin_us, morwire::kMaxNetworkSpinUs);
}

void Cronet_EngineParams_ca_bundle_path_set(Cronet_EngineParamsPtr self,
                                            Cronet_String ca_bundle_path) {
  if (!self) return;
  try {
    self->config.ca_bundle_path = CopyText(ca_bundle_path);
  } catch (...) {
  }
}

Cronet_EnginePtr Cronet_Engine_Create(void) { return new (std::nothrow) Cronet_Engine; }

void Cronet_Engine_Destroy(Cronet_EnginePtr self) {
  if (!self) return;
  std::shared_ptr<const EngineConfig> config;
  {
    // The lock covers just the handover. LetGo waits for cache writes, and the mutex must be
    // released before delete destroys it.
    std::lock_guard<std::mutex> lock(self->mutex);
    config = std::move(self->config);
    self->config.reset();
  }
  // Requests still running keep their own reference to the settings.
  if (config) LetGo(std::move(config));
  delete self;
}

void Cronet_Engine_SetClientContext(Cronet_EnginePtr self, Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_Engine_GetClientContext(Cronet_EnginePtr self) {
  return self ? self->client_context : nullptr;
}

Cronet_RESULT Cronet_Engine_StartWithParams(Cronet_EnginePtr self, Cronet_EngineParamsPtr params) {
  if (!self) return Refuse(Cronet_RESULT_NULL_POINTER_ENGINE, "null engine");
  if (!params) return Refuse(Cronet_RESULT_NULL_POINTER_PARAMS, "null params");
  try {
    // Held for the whole start, so of two concurrent calls the second sees the config of the first
    // and is refused.
    std::lock_guard<std::mutex> lock(self->mutex);
    if (self->config) {
      return Refuse(Cronet_RESULT_ILLEGAL_STATE_ENGINE_ALREADY_STARTED, "engine already started");
    }
    // A copy, so the caller may change, reuse or destroy the params afterwards without touching a
    // started engine.
    auto config = std::make_shared<EngineConfig>(params->config);
    if (config->user_agent.empty()) config->user_agent = kDefaultUserAgent;
    if (config->network_spin_us < 0) {
      // Unset by the caller: the whole process's spin window.
      config->network_spin_us = orvex_common::ProcessSpinLimit().count();
    }
    if (!config->storage_path.empty()) {
      const std::filesystem::path dir = morwire::FilePath(config->storage_path);
      if (dir.empty()) {
        morwire::LogLine("storage path \"%s\" is not UTF-8 text", config->storage_path.c_str());
        return Cronet_RESULT_ILLEGAL_ARGUMENT_STORAGE_PATH_MUST_EXIST;
      }
      // With an error code the check reports a failed lookup as false instead of throwing, so it
      // ends in the storage path result and not in the catch below.
      std::error_code error;
      if (!std::filesystem::is_directory(dir, error)) {
        morwire::LogLine("storage path \"%s\" is not an existing directory",
                         config->storage_path.c_str());
        return Cronet_RESULT_ILLEGAL_ARGUMENT_STORAGE_PATH_MUST_EXIST;
      }
      {
        std::lock_guard<std::mutex> paths_lock(Paths().mutex);
        // insert gives false in second when the path is already in the set, so the check and the
        // claim are one step under the lock.
        if (!Paths().in_use.insert(config->storage_path).second) {
          morwire::LogLine("storage path \"%s\" is in use by another engine",
                           config->storage_path.c_str());
          return Cronet_RESULT_ILLEGAL_STATE_STORAGE_PATH_IN_USE;
        }
      }
      config->alt_svc_file = morwire::Utf8Path(dir / "alt-svc.txt");
      config->hsts_file = morwire::Utf8Path(dir / "hsts.txt");
    }
    // Runs after the path is claimed, because a disk cache opens its folder under it. The result
    // may be null, when the mode asks for no cache or it could not be set up; the engine starts
    // anyway.
    config->http_cache = morwire::cache::MakeEngineCache(config->cache_mode, config->storage_path,
                                                         config->cache_max_size);
    // Published last: until here Config returns null, so no request sees half-filled settings.
    self->config = std::move(config);
    return Cronet_RESULT_SUCCESS;
  } catch (...) {
    return Refuse(Cronet_RESULT_ILLEGAL_ARGUMENT, "out of memory");
  }
}

Cronet_RESULT Cronet_Engine_Shutdown(Cronet_EnginePtr self) {
  if (!self) return Cronet_RESULT_NULL_POINTER_ENGINE;
  std::shared_ptr<const EngineConfig> config;
  {
    std::lock_guard<std::mutex> lock(self->mutex);
    if (!self->config) return Cronet_RESULT_ILLEGAL_STATE_ENGINE_NOT_STARTED;
    // Checked before anything is taken out, so a refused shutdown leaves the engine running and
    // can be repeated once the requests are destroyed.
    if (self->live_requests->load() > 0) {
      morwire::LogLine("Cronet_Engine_Shutdown refused: requests are still alive");
      return Cronet_RESULT_ILLEGAL_STATE;
    }
    // From here Config returns null and the engine counts as not started, so it may be started
    // again with new params.
    config = std::move(self->config);
    self->config.reset();
  }
  LetGo(std::move(config));
  return Cronet_RESULT_SUCCESS;
}

// The text is a static constant: the caller must not free it, and it does not depend on an engine,
// even a null one.
Cronet_String Cronet_Engine_GetVersionString(Cronet_EnginePtr) { return kVersion; }

Cronet_String Cronet_Engine_GetDefaultUserAgent(Cronet_EnginePtr) { return kDefaultUserAgent; }

}  // extern "C"
