/*
 * Keeps cached responses in process memory, bounded by a total size and a size per entry. Both
 * save methods wrap their data in a StoredItem and meet in Keep, which stores it and erases the
 * victims the index names; both loads go through Find. One mutex guards the index and is not held
 * while an entry is copied out.
 */
#include <memory>
#include <mutex>

#include "cache/cache_store.h"

namespace morwire::cache {

namespace {

class MemoryStore final : public CacheStore {
 public:
  MemoryStore(uint64_t limit, uint64_t max_entry) : limit_(limit), max_entry_(max_entry) {}

  std::optional<std::string> Load(const std::string& name) override {
    std::shared_ptr<const StoredItem> item = Find(name);
    if (!item) return std::nullopt;
    return item->Bytes();
  }

  // Entries are kept as they came, never encoded: a hit copies one out, a
  // miss stores it without a copy.
  std::optional<StoredResponse> LoadEntry(const std::string& name) override {
    std::shared_ptr<const StoredItem> item = Find(name);
    if (!item) return std::nullopt;
    // SaveEntry fills this field; an item stored by Save has just bytes and falls through to the
    // base class.
    if (item->entry) return *item->entry;
    return CacheStore::LoadEntry(name);
  }

  bool Save(const std::string& name, std::string bytes) override {
    auto item = std::make_shared<StoredItem>();
    item->bytes = std::move(bytes);
    return Keep(name, std::move(item));
  }

  bool SaveEntry(const std::string& name, StoredResponse entry) override {
    auto item = std::make_shared<StoredItem>();
    item->entry = std::move(entry);
    return Keep(name, std::move(item));
  }

  void Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    index_.Erase(name);
  }

  uint64_t TotalSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.total();
  }

 private:
  // The copy out of an entry runs without the lock.
  std::shared_ptr<const StoredItem> Find(const std::string& name) {
    // The returned pointer shares ownership, so an item that another thread erases meanwhile stays
    // alive until this reader is done.
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.Use(name);
  }

  bool Keep(const std::string& name, std::shared_ptr<const StoredItem> item) {
    const uint64_t size = item->Size();
    // With a cache of 32 MiB, MakeCache passes 8 MiB here; a larger item is refused before it can
    // push others out.
    if (size > max_entry_) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    index_.Set(name, size, std::move(item));
    while (auto victim = index_.Victim(limit_)) index_.Erase(*victim);
    return true;
  }

  const uint64_t limit_;
  const uint64_t max_entry_;
  std::mutex mutex_;
  LruIndex index_;  // guarded by mutex_; holds the items too
};

}  // namespace

std::unique_ptr<CacheStore> MakeMemoryStore(uint64_t limit, uint64_t max_entry) {
  return std::make_unique<MemoryStore>(limit, max_entry);
}

}  // namespace morwire::cache
