#include "cache/cache_store.h"

#include "log.h"

namespace morwire::cache {

std::optional<StoredResponse> CacheStore::LoadEntry(const std::string& name) {
  std::optional<std::string> bytes = Load(name);
  if (!bytes) return std::nullopt;
  std::optional<StoredResponse> entry = DecodeEntry(*bytes);
  if (!entry) {
    LogLine("HTTP cache: a damaged entry was dropped");
    Remove(name);
  }
  return entry;
}

void LruIndex::Touch(const std::string& name) {
  auto it = where_.find(name);
  if (it == where_.end()) return;
  order_.splice(order_.begin(), order_, it->second.position);
}

void LruIndex::Set(const std::string& name, uint64_t size) {
  auto it = where_.find(name);
  if (it == where_.end()) {
    order_.push_front(name);
    where_[name] = Slot{order_.begin(), size};
  } else {
    total_ -= it->second.size;
    it->second.size = size;
    order_.splice(order_.begin(), order_, it->second.position);
  }
  total_ += size;
}

void LruIndex::Resize(const std::string& name, uint64_t size) {
  auto it = where_.find(name);
  if (it == where_.end()) return;
  total_ = total_ - it->second.size + size;
  it->second.size = size;
}

void LruIndex::Erase(const std::string& name) {
  auto it = where_.find(name);
  if (it == where_.end()) return;
  total_ -= it->second.size;
  order_.erase(it->second.position);
  where_.erase(it);
}

std::optional<std::string> LruIndex::Victim(uint64_t limit) const {
  if (total_ <= limit || order_.empty()) return std::nullopt;
  return order_.back();
}

}  // namespace morwire::cache
