/*
 * Gives stores a default way to load a decoded entry, and keeps the order of use and byte total
 * that eviction relies on. A list holds the names from newest to oldest use and a map finds a
 * name's place in it. Both change together, and the total follows each change.
 */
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
  // splice relinks the node without copying it, so the iterator in `where_` stays valid.
  order_.splice(order_.begin(), order_, it->second);
}

void LruIndex::Set(const std::string& name, uint64_t size, std::shared_ptr<const StoredItem> item) {
  auto it = where_.find(name);
  if (it == where_.end()) {
    order_.push_front(Slot{name, size, std::move(item)});
    // The key must view the slot's own name; a view of the parameter would dangle once the
    // caller's string is gone.
    where_.emplace(order_.front().name, order_.begin());
  } else {
    total_ -= it->second->size;
    it->second->size = size;
    it->second->item = std::move(item);
    order_.splice(order_.begin(), order_, it->second);
  }
  total_ += size;
}

std::shared_ptr<const StoredItem> LruIndex::Use(const std::string& name) {
  auto it = where_.find(name);
  if (it == where_.end()) return nullptr;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->item;
}

void LruIndex::Resize(const std::string& name, uint64_t size) {
  auto it = where_.find(name);
  if (it == where_.end()) return;
  total_ = total_ - it->second->size + size;
  it->second->size = size;
}

void LruIndex::Erase(const std::string& name) {
  auto it = where_.find(name);
  if (it == where_.end()) return;
  const std::list<Slot>::iterator slot = it->second;
  total_ -= slot->size;
  // The key views the slot's name: gone from the map before the slot goes.
  where_.erase(it);
  order_.erase(slot);
}

std::optional<std::string> LruIndex::Victim(uint64_t limit) const {
  if (total_ <= limit || order_.empty()) return std::nullopt;
  // Returned as a copy, since erasing the victim destroys the slot's name.
  return order_.back().name;
}

}  // namespace morwire::cache
