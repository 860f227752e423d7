#include "backends/curl/handle_pool_curl.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "http_util.h"

namespace morwire::curl {

namespace {

// libcurl before 8.1.0 keeps a pointer to the last stored header of a
// handle's previous transfer; a response whose first header line is a folded
// one then makes it read freed memory. curl_easy_reset leaves that pointer
// too, so a reset handle is no safer. Such a libcurl gets a fresh handle for
// every exchange (connections are still kept, by the multi handle).
bool HandlesReusable() {
  static const bool reusable = curl_version_info(CURLVERSION_NOW)->version_num >= 0x080100;
  return reusable;
}

// Receive chunks four times libcurl's own: a big body takes few reads from
// the socket. Not larger: a handle that is not kept allocates the buffer for
// each transfer, and a transfer held back before its first read keeps up to
// one chunk aside, so both sit beside the body while it arrives.
constexpr long kReceiveBufferSize = 64 * 1024;
constexpr size_t kMaxIdleHandles = 16;
constexpr auto kIdleHandleLifetime = std::chrono::seconds(30);
constexpr auto kDropInterval = std::chrono::milliseconds(500);
// An alt-svc entry lives a day unless its header says otherwise; a repeated
// header rewrites the file once an hour, so the entry on disk stays fresh.
constexpr auto kAltSvcRenewal = std::chrono::hours(1);
constexpr size_t kMaxAltSvcOrigins = 256;

bool FileExists(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return false;
  std::fclose(file);
  return true;
}

}  // namespace

CurlHandlePools::HandlePool& CurlHandlePools::PoolForLocked(
    const std::shared_ptr<const EngineConfig>& config) {
  for (HandlePool& pool : pools_) {
    if (pool.config == config) return pool;
  }
  HandlePool pool;
  pool.config = config;
  // Without a storage path the policies still hold for the engine's life.
  pool.hsts = std::make_unique<HstsCache>(config->hsts_file);
  // Another engine of this process may have written the file already.
  for (const HandlePool& other : pools_) {
    if (other.config->alt_svc_file == config->alt_svc_file) {
      pool.alt_svc_on_disk = other.alt_svc_on_disk;
    }
  }
  if (!pool.alt_svc_on_disk && !config->alt_svc_file.empty()) {
    pool.alt_svc_on_disk = FileExists(config->alt_svc_file);
  }
  pools_.push_back(std::move(pool));
  return pools_.back();
}

CURL* CurlHandlePools::Take(const std::shared_ptr<const EngineConfig>& config, uint64_t* generation,
                            bool* kept) {
  std::lock_guard<std::mutex> lock(mutex_);
  HandlePool& pool = PoolForLocked(config);
  *generation = pool.generation;
  *kept = !pool.idle.empty();
  if (*kept) {
    CURL* easy = pool.idle.back().easy;
    pool.idle.pop_back();
    ++pool.taken;
    return easy;
  }
  CURL* easy = curl_easy_init();
  if (!easy) return nullptr;
  ++pool.taken;
  // What stays the same for every exchange of one engine.
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &CurlExchange::OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &CurlExchange::OnBody);
  curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &CurlExchange::OnProgress);
  curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReceiveBufferSize);
  curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
  // Codings are undone by the exchange, never by libcurl (the exchange sets
  // the connect timeout, as it may differ per request).
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION,
                   config->enable_http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!config->ca_bundle_path.empty()) {
    // The extra bundle joins the system's hashed directory, so both are trusted.
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    curl_easy_setopt(easy, CURLOPT_CAINFO, config->ca_bundle_path.c_str());
    curl_easy_setopt(easy, CURLOPT_CAPATH, info && info->capath ? info->capath : "/etc/ssl/certs");
  }
  // Without a file libcurl keeps what it learns in the handle's memory. A
  // file that is not there would only be looked for in vain: the handle gets
  // it once it has something to write (NoteAltSvcWritten).
  curl_easy_setopt(easy, CURLOPT_ALTSVC_CTRL, static_cast<long>(CURLALTSVC_H1 | CURLALTSVC_H2));
  if (pool.alt_svc_on_disk) {
    curl_easy_setopt(easy, CURLOPT_ALTSVC, config->alt_svc_file.c_str());
  }
  if (pool.hsts) pool.hsts->Attach(easy);
  if (config->verbose_log) curl_easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(easy, CURLOPT_USERAGENT, config->user_agent.c_str());
  return easy;
}

namespace {

void KeepAltSvcFile(CURL* easy, const EngineConfig& config) {
  if (!config.alt_svc_file.empty()) {
    curl_easy_setopt(easy, CURLOPT_ALTSVC_CTRL,
                     static_cast<long>(CURLALTSVC_H1 | CURLALTSVC_H2 | CURLALTSVC_READONLYFILE));
  }
}

}  // namespace

bool CurlHandlePools::AltSvcIsNew(HandlePool& pool, const CurlExchange& exchange) {
  if (exchange.alt_svc_.empty()) return false;
  UrlParts url;
  if (!ParseHttpUrl(exchange.url_, &url)) return true;
  // Host and port: an HSTS upgrade keeps the plain URL's scheme here.
  const std::string origin = url.host + ":" + std::to_string(url.port);
  const Clock::time_point now = Clock::now();
  // Most servers repeat the same Alt-Svc on every response; the file needs
  // it again only when it changed or its entry is getting old.
  auto it = pool.alt_svc_saved.find(origin);
  if (it != pool.alt_svc_saved.end() && it->second.first == exchange.alt_svc_ &&
      now - it->second.second < kAltSvcRenewal) {
    return false;
  }
  if (pool.alt_svc_saved.size() >= kMaxAltSvcOrigins) pool.alt_svc_saved.clear();
  pool.alt_svc_saved[origin] = {exchange.alt_svc_, now};
  return true;
}

void CurlHandlePools::NoteAltSvcWritten(HandlePool& pool, CURL* easy) {
  if (pool.alt_svc_on_disk) return;
  // Reads nothing (the file was not there), and names where cleanup writes.
  curl_easy_setopt(easy, CURLOPT_ALTSVC, pool.config->alt_svc_file.c_str());
  for (HandlePool& other : pools_) {
    if (other.config->alt_svc_file == pool.config->alt_svc_file) other.alt_svc_on_disk = true;
  }
}

void CurlHandlePools::Discard(HandlePool& pool, CURL* easy) {
  KeepAltSvcFile(easy, *pool.config);
  if (pool.hsts) {
    pool.hsts->Release(easy, false);
  } else {
    curl_easy_cleanup(easy);
  }
}

void CurlHandlePools::Return(CurlExchange* exchange) {
  CURL* easy = exchange->easy_;
  // Nothing of the exchange may stay reachable from a kept handle.
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(easy, CURLOPT_PRIVATE, nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  HandlePool& pool = PoolForLocked(exchange->config_);
  const EngineConfig& config = *pool.config;
  const bool alt_svc_seen = !config.alt_svc_file.empty() && AltSvcIsNew(pool, *exchange);
  const bool hsts_seen = pool.hsts && exchange->hsts_seen_;
  if (alt_svc_seen || hsts_seen) {
    // The handle is cleaned up for what it learnt: libcurl writes its alt-svc
    // file then, and hands its HSTS entries back to the cache.
    if (alt_svc_seen) {
      NoteAltSvcWritten(pool, easy);
    } else {
      KeepAltSvcFile(easy, config);
    }
    bool changed = alt_svc_seen;
    if (pool.hsts) {
      changed = pool.hsts->Release(easy, hsts_seen) || changed;
    } else {
      curl_easy_cleanup(easy);
    }
    if (changed) {
      // The idle handles hold the old copy and must not write it back.
      for (const IdleHandle& idle : pool.idle) Discard(pool, idle.easy);
      pool.idle.clear();
      ++pool.generation;
    }
    if (pool.taken > 0) --pool.taken;
    EraseIfClosedLocked(pool);
    return;
  }
  if (pool.taken > 0) --pool.taken;
  if (pool.closed || !exchange->reusable_ || !HandlesReusable() ||
      exchange->generation_ != pool.generation || pool.idle.size() >= kMaxIdleHandles) {
    Discard(pool, easy);
    EraseIfClosedLocked(pool);
    return;
  }
  const Clock::time_point now = Clock::now();
  pool.idle.push_back(IdleHandle{easy, exchange->generation_, now});
  NoteDropLocked(std::max(now + kIdleHandleLifetime, last_drop_ + kDropInterval));
}

void CurlHandlePools::Close(const std::shared_ptr<const EngineConfig>& config) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (HandlePool& pool : pools_) {
    if (pool.config != config) continue;
    // The idle handles learnt nothing the files lack: what they learnt was
    // written when they came back.
    for (const IdleHandle& idle : pool.idle) Discard(pool, idle.easy);
    pool.idle.clear();
    pool.closed = true;
    EraseIfClosedLocked(pool);
    return;
  }
}

void CurlHandlePools::EraseIfClosedLocked(const HandlePool& pool) {
  if (!pool.closed || pool.taken > 0) return;
  // The last handle's cleanup is done: nothing points at the pool's HSTS cache.
  pools_.erase(pools_.begin() + (&pool - pools_.data()));
}

void CurlHandlePools::NoteDropLocked(Clock::time_point due) {
  if (due.time_since_epoch().count() < next_drop_.load(std::memory_order_relaxed)) {
    next_drop_.store(due.time_since_epoch().count(), std::memory_order_relaxed);
  }
}

Clock::time_point CurlHandlePools::NextDrop() const {
  return Clock::time_point(Clock::duration(next_drop_.load(std::memory_order_relaxed)));
}

void CurlHandlePools::DropIdle(Clock::time_point now) {
  // Every pass of every thread comes here; handles age in seconds. Passes
  // in between take no lock, which the request's threads would pass around.
  const Clock::rep interval = std::chrono::duration_cast<Clock::duration>(kDropInterval).count();
  if (now.time_since_epoch().count() - last_drop_seen_.load(std::memory_order_relaxed) < interval) {
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (now - last_drop_ < kDropInterval) return;
  last_drop_ = now;
  last_drop_seen_.store(now.time_since_epoch().count(), std::memory_order_relaxed);
  next_drop_.store(Clock::time_point::max().time_since_epoch().count(), std::memory_order_relaxed);
  for (HandlePool& pool : pools_) {
    auto old = std::remove_if(pool.idle.begin(), pool.idle.end(), [&](const IdleHandle& idle) {
      if (now - idle.since < kIdleHandleLifetime) {
        NoteDropLocked(std::max(idle.since + kIdleHandleLifetime, now + kDropInterval));
        return false;
      }
      Discard(pool, idle.easy);
      return true;
    });
    pool.idle.erase(old, pool.idle.end());
  }
  // An engine whose handles are all gone lets go of its settings.
  pools_.erase(std::remove_if(pools_.begin(), pools_.end(),
                              [](const HandlePool& pool) {
                                return pool.idle.empty() && pool.config.use_count() == 1;
                              }),
               pools_.end());
}

}  // namespace morwire::curl
