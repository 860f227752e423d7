// One engine's HTTP cache: the policy applied to a store. A URL's responses
// are kept under its own key, or, when they vary, under keys made of the URL
// and the request's values of the Vary names, with a small record at the
// URL's key that names them. Any thread; the store does the locking. No
// method throws.
#ifndef MORWIRE_SRC_CACHE_HTTP_CACHE_H_
#define MORWIRE_SRC_CACHE_HTTP_CACHE_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "cache/cache_entry.h"
#include "cache/cache_store.h"

namespace morwire::cache {

// A limit the engine's caller did not set.
constexpr uint64_t kDefaultMaxSize = 32ull << 20;

class HttpCache {
 public:
  HttpCache(std::unique_ptr<CacheStore> store, uint64_t max_size);

  // The stored response for a GET of `url` with `request_headers` (its Vary
  // fields matching), fresh or not; none when there is none intact.
  std::optional<StoredResponse> Find(const std::string& url, const Headers& request_headers);
  // Keeps `response` (its key is set here) as the answer to `url`.
  void Put(const std::string& url, const Headers& request_headers, StoredResponse response);
  // Put of an entry that Find gave, revalidated: its body unchanged, its
  // head (headers, times) new. The store may write only the head.
  void Refresh(const std::string& url, const Headers& request_headers, StoredResponse response);
  // Forgets every response of `url`.
  void Invalidate(const std::string& url);

  // A body larger than this is passed through but not kept.
  uint64_t max_entry_size() const { return max_entry_size_; }
  uint64_t TotalSize() { return store_->TotalSize(); }
  // Waits until every response kept so far is on disk (engine shutdown).
  // Never throws.
  void Flush();

 private:
  std::optional<StoredResponse> LoadKey(const std::string& key);
  // What the public methods do; these may throw.
  std::optional<StoredResponse> FindUnsafe(const std::string& url, const Headers& request_headers);
  void PutUnsafe(const std::string& url, const Headers& request_headers, StoredResponse&& response,
                 bool refresh);
  void InvalidateUnsafe(const std::string& url);

  std::unique_ptr<CacheStore> store_;
  const uint64_t max_entry_size_;
};

// The cache a started engine of `mode` uses: none for modes 0 and 2, memory
// for 1, and for 3 a folder under `storage_path` (memory without one). Never
// throws: a cache that cannot be made is logged, and the engine runs without.
std::shared_ptr<HttpCache> MakeEngineCache(int mode, const std::string& storage_path,
                                           uint64_t max_size);

// The cache's folder under a storage path.
constexpr char kCacheFolder[] = "HttpCache";

}  // namespace morwire::cache

#endif  // MORWIRE_SRC_CACHE_HTTP_CACHE_H_
