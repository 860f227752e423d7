// Where entries live: in memory, or on disk in a folder of its own (packs of
// small entries, a file for each large one). Both keep the total under a byte limit by evicting the
// least recently used entries. Every method may be called from any thread (the network thread, in
// practice, and Flush from the engine's caller); each store holds its own lock and never calls out.
#ifndef MORWIRE_SRC_CACHE_CACHE_STORE_H_
#define MORWIRE_SRC_CACHE_CACHE_STORE_H_

#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cache/cache_entry.h"

namespace morwire::cache {

class CacheStore {
 public:
  virtual ~CacheStore() = default;
  // The bytes last saved under `name`, or none.
  virtual std::optional<std::string> Load(const std::string& name) = 0;
  // Replaces what `name` held, as one step: a reader sees the old bytes or
  // the new, never a part. False when nothing was kept.
  virtual bool Save(const std::string& name, std::string bytes) = 0;
  // Save of EncodeEntry(entry); a store may encode later, on a thread of its
  // own, so the caller's thread pays for neither the encoding nor its copy.
  virtual bool SaveEntry(const std::string& name, StoredResponse entry) {
    return Save(name, EncodeEntry(entry));
  }
  // SaveEntry of an entry loaded from this store whose body is unchanged
  // (a revalidation): a store may write only its new head.
  virtual bool SaveHead(const std::string& name, StoredResponse entry) {
    return SaveEntry(name, std::move(entry));
  }
  // DecodeEntry of what Load gives; a store may keep entries unencoded and
  // hand back a copy. A damaged entry is logged, removed, and none.
  virtual std::optional<StoredResponse> LoadEntry(const std::string& name);
  virtual void Remove(const std::string& name) = 0;
  // Bytes the store holds now, as far as it knows.
  virtual uint64_t TotalSize() = 0;
  // Returns once what was saved before is where a new store would find it.
  virtual void Flush() {}
};

// What a store keeps under a name: the bytes, or the entry they are still to
// be made from. Never changed once kept, so any thread may read it.
struct StoredItem {
  std::string bytes;
  std::optional<StoredResponse> entry;  // set: bytes is empty, made on demand
  // The entry came through SaveHead: its file, when still of the entry's
  // generation, needs only the new head.
  bool head_only = false;
  // The disk store held no entry of the name when it was saved.
  bool new_name = false;
  uint64_t Size() const { return entry ? EncodedSize(*entry) : bytes.size(); }
  std::string Bytes() const { return entry ? EncodeEntry(*entry) : bytes; }
};

// Least-recently-used bookkeeping of a store's names and sizes. Not locked:
// its store's lock guards it.
class LruIndex {
 public:
  LruIndex() = default;
  // Its map's keys view the names in its own list.
  LruIndex(const LruIndex&) = delete;
  LruIndex& operator=(const LruIndex&) = delete;

  void Touch(const std::string& name);
  // `item` is what the name holds, for a store that keeps its items here
  // (the memory store); others leave it null.
  void Set(const std::string& name, uint64_t size,
           std::shared_ptr<const StoredItem> item = nullptr);
  // Touch of a name it holds, and its item; null when it holds none.
  std::shared_ptr<const StoredItem> Use(const std::string& name);
  // A new size for a name it holds, its place in the order kept.
  void Resize(const std::string& name, uint64_t size);
  void Erase(const std::string& name);
  bool Contains(const std::string& name) const { return where_.count(name) != 0; }
  uint64_t total() const { return total_; }
  // The least recently used name while the total exceeds `limit`, else none.
  std::optional<std::string> Victim(uint64_t limit) const;

 private:
  struct Slot {
    std::string name;
    uint64_t size = 0;
    std::shared_ptr<const StoredItem> item;
  };
  // Each name is held once, in its slot; the map's keys view it, so a new
  // name costs one hash and no second copy.
  std::list<Slot> order_;  // most recent first
  std::unordered_map<std::string_view, std::list<Slot>::iterator> where_;
  uint64_t total_ = 0;
};

// `limit` is the total; no entry larger than `max_entry` is kept or read.
std::unique_ptr<CacheStore> MakeMemoryStore(uint64_t limit, uint64_t max_entry);
// Entries up to this size share pack files; larger ones have a file each.
constexpr uint64_t kPackedEntryMax = 256 * 1024;
// `dir` must exist. What it already holds is found by listing it, so there is
// no index that a killed process could leave stale. `pack_max` 0 gives every
// entry a file of its own.
std::unique_ptr<CacheStore> MakeDiskStore(const std::filesystem::path& dir, uint64_t limit,
                                          uint64_t max_entry, uint64_t pack_max = kPackedEntryMax);

}  // namespace morwire::cache

#endif  // MORWIRE_SRC_CACHE_CACHE_STORE_H_
