/*
 * Attach gives a handle a position in the shared entry list and installs the two callbacks; Read
 * then advances that position with each entry it hands over. Release forgets the position and
 * destroys the handle. When it collects, that cleanup runs Write, which fills a separate list that
 * replaces the shared one only if they differ.
 */
#include "backends/curl/hsts_cache_curl.h"

#include <cstdio>
#include <cstring>

namespace morwire {

void HstsCache::Attach(CURL* easy) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!loaded_) Load();
  feeding_[easy] = 0;
  curl_easy_setopt(easy, CURLOPT_HSTS_CTRL, static_cast<long>(CURLHSTS_ENABLE));
  curl_easy_setopt(easy, CURLOPT_HSTSREADFUNCTION, &HstsCache::Read);
  curl_easy_setopt(easy, CURLOPT_HSTSREADDATA, this);
  curl_easy_setopt(easy, CURLOPT_HSTSWRITEFUNCTION, &HstsCache::Write);
  curl_easy_setopt(easy, CURLOPT_HSTSWRITEDATA, this);
}

bool HstsCache::Release(CURL* easy, bool collect) {
  std::lock_guard<std::mutex> lock(mutex_);
  feeding_.erase(easy);
  if (!collect) {
    // Turning HSTS off drops the handle's copy without handing it back.
    curl_easy_setopt(easy, CURLOPT_HSTS_CTRL, 0L);
    curl_easy_cleanup(easy);
    return false;
  }
  // A collecting Release that found no change leaves its entries here, so they must go before
  // Write appends.
  collected_.clear();
  collecting_ = true;
  curl_easy_cleanup(easy);  // hands every entry to Write
  collecting_ = false;
  if (SameHstsEntries(entries_, collected_)) return false;
  entries_ = std::move(collected_);
  collected_.clear();
  if (!path_.empty()) SaveHstsFile(path_, entries_);
  return true;
}

// libcurl asks at the start of every transfer; a handle gets the entries
// once, at its first.
CURLSTScode HstsCache::Read(CURL* easy, curl_hstsentry* entry, void* self_ptr) {
  auto* self = static_cast<HstsCache*>(self_ptr);
  std::lock_guard<std::mutex> lock(self->mutex_);
  auto it = self->feeding_.find(easy);
  if (it == self->feeding_.end()) return CURLSTS_DONE;
  while (it->second < self->entries_.size()) {
    const Entry& next = self->entries_[it->second++];
    // The terminator needs room too: with a namelen of 256, a 255-character host fits and a
    // 256-character one is skipped. The position has already moved on, so the loop cannot stick.
    if (next.host.empty() || next.host.size() >= entry->namelen) continue;
    std::memcpy(entry->name, next.host.c_str(), next.host.size() + 1);
    entry->includeSubDomains = next.include_subdomains ? 1 : 0;
    std::snprintf(entry->expire, sizeof entry->expire, "%s", next.expire.c_str());
    return CURLSTS_OK;
  }
  // No list size exceeds kFed, so later transfers get nothing more, even if entries_ has grown.
  it->second = kFed;
  return CURLSTS_DONE;
}

CURLSTScode HstsCache::Write(CURL*, curl_hstsentry* entry, curl_index*, void* self_ptr) {
  auto* self = static_cast<HstsCache*>(self_ptr);
  if (!self->collecting_ || !entry->name) return CURLSTS_DONE;
  // DONE ends libcurl's hand-over, so entries past the cap are lost.
  if (self->collected_.size() >= kMaxHstsEntries) return CURLSTS_DONE;
  self->collected_.push_back(
      {std::string(entry->name, strnlen(entry->name, entry->namelen)),
       entry->includeSubDomains != 0, std::string(entry->expire, strnlen(entry->expire, sizeof entry->expire))});
  return CURLSTS_OK;
}

void HstsCache::Load() {
  // Set whatever the read yields, so the file is tried once.
  loaded_ = true;
  if (!path_.empty()) entries_ = LoadHstsFile(path_);
}

}  // namespace morwire
