// The proxy's cache of shared textures: one entry per shared handle.
// Insertion and lookup may run on several threads at once (a lock per shard,
// held only inside the map operation); removal and destruction must not run at
// the same time as any other use, which the exports' callers guarantee.
#pragma once

#include <array>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include "texbridge/com_ref.h"

struct TextureEntry {
  // Declared before srv, so the entry releases srv first, then tex.
  ComRef<ID3D11Texture2D> tex;
  ComRef<ID3D11ShaderResourceView> srv;  // views tex; its raw pointer goes to the game
  HANDLE handle = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
  DXGI_FORMAT format = DXGI_FORMAT_UNKNOWN;
};

class TextureCache {
 public:
  TextureCache() = default;
  TextureCache(const TextureCache&) = delete;
  TextureCache& operator=(const TextureCache&) = delete;

  // The entry for `handle`, or null. The entry stays where it is until it is
  // removed: later insertions do not move it.
  const TextureEntry* find(HANDLE handle) const;
  // Inserts unless the handle is present; then the present entry stays and
  // `entry` is left with the caller, who releases it. True when inserted.
  bool insert(HANDLE handle, TextureEntry& entry);
  // Removes the entry; true when there was one.
  bool erase(HANDLE handle);
  uint32_t size() const;

 private:
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::mutex mutex;
    std::unordered_map<HANDLE, TextureEntry> entries;  // guarded by mutex
  };
  Shard& ShardOf(HANDLE handle) const;

  mutable std::array<Shard, kShards> shards_;
};
