#include <mutex>

#include "cache/cache_store.h"

namespace morwire::cache {

namespace {

class MemoryStore final : public CacheStore {
 public:
  MemoryStore(uint64_t limit, uint64_t max_entry) : limit_(limit), max_entry_(max_entry) {}

  std::optional<std::string> Load(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(name);
    if (it == entries_.end()) return std::nullopt;
    index_.Touch(name);
    return it->second;
  }

  bool Save(const std::string& name, std::string bytes) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (bytes.size() > max_entry_) return false;
    const uint64_t size = bytes.size();
    entries_[name] = std::move(bytes);
    index_.Set(name, size);
    while (auto victim = index_.Victim(limit_)) {
      entries_.erase(*victim);
      index_.Erase(*victim);
    }
    return true;
  }

  void Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.erase(name);
    index_.Erase(name);
  }

  uint64_t TotalSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.total();
  }

 private:
  const uint64_t limit_;
  const uint64_t max_entry_;
  std::mutex mutex_;
  std::unordered_map<std::string, std::string> entries_;  // guarded by mutex_
  LruIndex index_;                                        // guarded by mutex_
};

}  // namespace

std::unique_ptr<CacheStore> MakeMemoryStore(uint64_t limit, uint64_t max_entry) {
  return std::make_unique<MemoryStore>(limit, max_entry);
}

}  // namespace morwire::cache
