#include "texture_cache.h"

TextureCache::Shard& TextureCache::ShardOf(HANDLE handle) const {
  // Handles are often multiples of 4 or 64: mix the bits before picking.
  uint64_t h = reinterpret_cast<uintptr_t>(handle);
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  return shards_[h % kShards];
}

const TextureEntry* TextureCache::find(HANDLE handle) const {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  auto it = shard.entries.find(handle);
  return it == shard.entries.end() ? nullptr : &it->second;
}

bool TextureCache::insert(HANDLE handle, TextureEntry& entry) {
  Shard& shard = ShardOf(handle);
  std::lock_guard<std::mutex> lock(shard.mutex);
  // try_emplace leaves `entry` untouched when the handle is present.
  return shard.entries.try_emplace(handle, std::move(entry)).second;
}

bool TextureCache::erase(HANDLE handle) {
  TextureEntry removed;  // released after the shard's lock is dropped
  {
    Shard& shard = ShardOf(handle);
    std::lock_guard<std::mutex> lock(shard.mutex);
    auto it = shard.entries.find(handle);
    if (it == shard.entries.end()) return false;
    removed = std::move(it->second);
    shard.entries.erase(it);
  }
  return true;
}

uint32_t TextureCache::size() const {
  size_t total = 0;
  for (Shard& shard : shards_) {
    std::lock_guard<std::mutex> lock(shard.mutex);
    total += shard.entries.size();
  }
  return static_cast<uint32_t>(total);
}
