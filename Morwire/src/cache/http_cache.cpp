#include "cache/http_cache.h"

#include <filesystem>
#include <system_error>

#include "file_path.h"
#include "log.h"
#include "morwire/cronet_c.h"

namespace morwire::cache {

namespace {

std::string VariantKey(const std::string& url, const std::vector<std::string>& names,
                       const Headers& request_headers) {
  return url + "\nvary\n" + VaryKey(names, request_headers);
}

// A body may take an eighth of the cache; its head and the entry's own
// fields get as much again.
uint64_t MaxEntryFile(uint64_t max_size) {
  return max_size / 4;
}

}  // namespace

HttpCache::HttpCache(std::unique_ptr<CacheStore> store, uint64_t max_size)
    // One entry may take an eighth of the cache, so a few large bodies do
    // not push out everything else.
    : store_(std::move(store)), max_entry_size_(max_size / 8) {}

std::optional<StoredResponse> HttpCache::LoadKey(const std::string& key) {
  std::optional<StoredResponse> entry = store_->LoadEntry(EntryName(key));
  if (!entry) return std::nullopt;
  // Another key with the same hash: not this key's answer.
  if (entry->key != key) return std::nullopt;
  return entry;
}

std::optional<StoredResponse> HttpCache::FindUnsafe(const std::string& url,
                                                    const Headers& request_headers) {
  std::optional<StoredResponse> entry = LoadKey(url);
  if (!entry || entry->kind == EntryKind::kResponse) return entry;
  entry = LoadKey(VariantKey(url, entry->vary, request_headers));
  if (!entry || entry->kind != EntryKind::kResponse) return std::nullopt;
  return entry;
}

void HttpCache::PutUnsafe(const std::string& url, const Headers& request_headers,
                          StoredResponse&& response, bool refresh) {
  if (response.body.size() > max_entry_size_) return;
  const std::vector<std::string> vary = VaryNames(response.headers);
  std::string key = vary.empty() ? url : VariantKey(url, vary, request_headers);
  const std::string name = EntryName(key);
  // A revalidated entry still under the key it was found at: its variants
  // record, if any, still names it.
  if (refresh && key == response.key) {
    store_->SaveHead(name, std::move(response));
    return;
  }
  response.key = std::move(key);
  if (vary.empty()) {
    store_->SaveEntry(name, std::move(response));
    return;
  }
  if (!store_->SaveEntry(name, std::move(response))) return;
  StoredResponse variants;
  variants.key = url;
  variants.kind = EntryKind::kVariants;
  variants.vary = vary;
  store_->SaveEntry(EntryName(url), std::move(variants));
}

void HttpCache::InvalidateUnsafe(const std::string& url) {
  // Variants under the old record stay on disk unreachable until evicted.
  store_->Remove(EntryName(url));
}

// The network thread runs these; no failure of the cache (out of memory, a
// file system error) may leave it, only a miss or an entry not kept.
std::optional<StoredResponse> HttpCache::Find(const std::string& url,
                                              const Headers& request_headers) {
  try {
    return FindUnsafe(url, request_headers);
  } catch (...) {
    LogLine("HTTP cache: a lookup failed; the request goes to the network");
    return std::nullopt;
  }
}

void HttpCache::Put(const std::string& url, const Headers& request_headers,
                    StoredResponse response) {
  try {
    PutUnsafe(url, request_headers, std::move(response), false);
  } catch (...) {
    LogLine("HTTP cache: a response could not be kept");
  }
}

void HttpCache::Refresh(const std::string& url, const Headers& request_headers,
                        StoredResponse response) {
  try {
    PutUnsafe(url, request_headers, std::move(response), true);
  } catch (...) {
    LogLine("HTTP cache: a revalidated response could not be kept");
  }
}

void HttpCache::Invalidate(const std::string& url) {
  try {
    InvalidateUnsafe(url);
  } catch (...) {
    LogLine("HTTP cache: an entry could not be dropped");
  }
}

void HttpCache::Flush() {
  try {
    store_->Flush();
  } catch (...) {
    LogLine("HTTP cache: waiting for its writes failed");
  }
}

namespace {

std::shared_ptr<HttpCache> MakeCache(int mode, const std::string& storage_path, uint64_t max_size) {
  if (max_size == 0) max_size = kDefaultMaxSize;
  if (mode == Cronet_EngineParams_HTTP_CACHE_MODE_IN_MEMORY) {
    return std::make_shared<HttpCache>(MakeMemoryStore(max_size, MaxEntryFile(max_size)), max_size);
  }
  if (mode != Cronet_EngineParams_HTTP_CACHE_MODE_DISK) return nullptr;
  if (!storage_path.empty()) {
    const std::filesystem::path dir = FilePath(storage_path) / kCacheFolder;
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (std::filesystem::is_directory(dir, error)) {
      return std::make_shared<HttpCache>(MakeDiskStore(dir, max_size, MaxEntryFile(max_size)),
                                         max_size);
    }
    LogLine("HTTP cache: cannot create \"%s\"; the cache is kept in memory", Utf8Path(dir).c_str());
  }
  return std::make_shared<HttpCache>(MakeMemoryStore(max_size, MaxEntryFile(max_size)), max_size);
}

}  // namespace

std::shared_ptr<HttpCache> MakeEngineCache(int mode, const std::string& storage_path,
                                           uint64_t max_size) {
  try {
    return MakeCache(mode, storage_path, max_size);
  } catch (...) {
    LogLine("HTTP cache: it could not be set up; the engine runs without one");
    return nullptr;
  }
}

}  // namespace morwire::cache
