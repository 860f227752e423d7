// The cache's own folder holds two kinds of file. Entries up to a size
// (kPackedEntryMax) go into packs, "<writer>-<n>.pack": each burst of saves
// that the writer gathers becomes one pack, created and written once, whole,
// under a name no other writer uses, so a burst costs one file and one
// write, not one of each per entry. Larger entries keep a file of their own,
// "<name>.entry": one that replaces an entry is written under a name of its
// own ("<name>.<random>.tmp") and renamed over it, so a reader finds the old
// entry or the new, whole; a name without an entry is written in place, and
// a revalidated entry takes its new head at its end.
//
// Of all the records of a name, in packs and entry files, the latest time
// wins; a removal writes a tombstone into the next pack while an older
// record of the name is still on disk, and a use of a packed entry a touch,
// so neither a removed entry nor the order of use is lost to a restart. A
// pack whose live entries fall under half of its entries' bytes is
// rewritten into the next pack and deleted, so dead bytes stay bounded; they
// count against the limit. The checksums of the pack's head and of each
// entry catch what a crash, a full disk or a concurrent reader of another
// engine found half-written, and such a record is dropped, never served.
// The folder is found by listing it and reading the packs' heads: there is
// no index that a killed process could leave stale.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "cache/cache_store.h"
#include "file_path.h"
#include "log.h"

namespace morwire::cache {

namespace {

namespace fs = std::filesystem;

constexpr char kEntrySuffix[] = ".entry";
constexpr char kPackSuffix[] = ".pack";
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kNameLength = 16;
// A folder that someone filled with junk is listed only this far.
constexpr size_t kMaxListedFiles = 100000;
// A temporary file, or a pack whose head does not read, this old belongs to
// no write still running.
constexpr auto kStaleTempAge = std::chrono::minutes(10);
// Heads appended past their body, by revalidations, before the entry is
// written whole again with one.
constexpr uint64_t kMaxAppendedHeads = 32 * 1024;
// Once woken, the writer lets a burst of saves gather this long, or up to
// this many bytes, before it turns to the disk: it wakes once for a burst
// of misses, not once for each. A process killed meanwhile loses them,
// which costs a cache only refetches.
constexpr auto kGatherTime = std::chrono::milliseconds(50);
constexpr uint64_t kGatherBytes = 4u << 20;

bool EndsWith(const std::string& text, const std::string& suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool IsEntryName(const std::string& file_name) {
  if (file_name.size() != kNameLength + sizeof kEntrySuffix - 1 ||
      !EndsWith(file_name, kEntrySuffix)) {
    return false;
  }
  return std::all_of(file_name.begin(), file_name.begin() + kNameLength,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

int64_t NowNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Reads run on the caller's thread (the network thread), one bounded range
// of one file each, and only for names the store knows: a miss is answered
// from the index without touching the disk. Writes, removals of files and
// the times of uses go to a thread of the store's own, which sleeps until
// there is work and encodes the entries it is handed: a miss pays for one
// copy of its body as it streams, not for encoding it or for creating a
// file while other transfers wait. An entry that another engine on the
// folder writes meanwhile is found by the next store that lists the folder;
// until then a lookup here goes to the network.
class DiskStore final : public CacheStore {
 public:
  DiskStore(fs::path dir, uint64_t limit, uint64_t max_entry, uint64_t pack_max)
      : dir_(std::move(dir)), limit_(limit), max_entry_(max_entry), pack_max_(pack_max) {
    // The clock too: some C runtimes' random_device repeats in every process.
    std::random_device seed;
    salt_ = ((static_cast<uint64_t>(seed()) << 32) ^ seed()) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<uintptr_t>(this);
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(salt_));
    writer_name_ = hex;
    List();
    writer_ = std::thread([this] { WriteLoop(); });
  }

  ~DiskStore() override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    gather_.notify_all();
    writer_.join();
  }

  std::optional<StoredResponse> LoadEntry(const std::string& name) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!index_.Contains(name)) return std::nullopt;
      auto queued = pending_.find(name);
      if (queued != pending_.end() && queued->second.item->entry) {
        index_.Touch(name);
        queued->second.used = NextUseLocked();
        return *queued->second.item->entry;
      }
    }
    return CacheStore::LoadEntry(name);
  }

  std::optional<std::string> Load(const std::string& name) override {
    std::shared_ptr<const StoredItem> queued_item;
    Durable where;
    fs::path path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!index_.Contains(name)) return std::nullopt;
      auto queued = pending_.find(name);
      if (queued != pending_.end()) {
        index_.Touch(name);
        queued->second.used = NextUseLocked();
        queued_item = queued->second.item;
      } else {
        auto found = durable_.find(name);
        if (found == durable_.end()) {
          index_.Erase(name);
          return std::nullopt;
        }
        where = found->second;
        path = where.pack == 0 ? EntryPath(name) : packs_.at(where.pack).path;
      }
    }
    // Copied and read without the lock, so that the writer and other
    // lookups never wait on this file.
    if (queued_item) return queued_item->Bytes();
    std::optional<std::string> bytes;
    if (where.pack != 0) {
      bytes = ReadFileRange(path, where.offset, where.length);
    } else {
      std::error_code error;
      const uintmax_t size = fs::file_size(path, error);
      // Bounded work on the network thread: no file larger than an entry may be.
      if (!error && size <= max_entry_) bytes = ReadFileRange(path, 0, size);
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = durable_.find(name);
    // Saved again or removed while it was read: the newer state stands.
    const bool same = found != durable_.end() && found->second.pack == where.pack &&
                      found->second.offset == where.offset && !pending_.count(name);
    if (!same) return bytes;
    if (!bytes) {
      // Evicted or dropped by another engine on the same folder.
      DropLocked(name);
      return std::nullopt;
    }
    if (where.pack == 0) index_.Resize(name, bytes->size());
    index_.Touch(name);
    // The order of use survives a restart: the writer puts this use into a
    // touch of the next pack, or into the entry file's time.
    touched_[name] = NextUseLocked();
    WakeLocked();
    return bytes;
  }

  bool Save(const std::string& name, std::string bytes) override {
    const uint64_t size = bytes.size();
    if (size > max_entry_) return false;
    auto pending = std::make_shared<StoredItem>();
    pending->bytes = std::move(bytes);
    return Queue(name, std::move(pending), size);
  }

  bool SaveEntry(const std::string& name, StoredResponse entry) override {
    entry.generation = NextGeneration();
    return QueueEntry(name, std::move(entry), false);
  }

  // The entry keeps the generation it was loaded with: an entry file, if
  // still that write, takes the new head at its end and the body stays as
  // it is. A packed entry is written again whole, into the next pack.
  bool SaveHead(const std::string& name, StoredResponse entry) override {
    return QueueEntry(name, std::move(entry), true);
  }

  void Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    DropLocked(name);
  }

  uint64_t TotalSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.total();
  }

  void Flush() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++flushing_;
    gather_.notify_all();
    WakeLocked();
    idle_.wait(lock, [this] { return !HasWorkLocked() && !writing_; });
    --flushing_;
  }

 private:
  // Where the entry of a name is on disk: a pack's record, or its own file.
  struct Durable {
    uint64_t pack = 0;  // 0: the entry file
    uint64_t offset = 0;
    uint32_t length = 0;
    int64_t used = 0;       // its last use as the disk has it
    uint64_t use_pack = 0;  // the pack whose record holds `used`; 0: none or the entry file
  };
  struct Pack {
    fs::path path;
    uint64_t size = 0;
    uint64_t entry_bytes = 0;  // of all its entry records
    uint64_t live = 0;         // of those that durable_ points at
    // To be rewritten into the next pack and deleted; not counted in
    // dead_kept_. A pack of tombstones and touches only is always doomed.
    bool doomed = true;
    std::vector<PackRecord> records;
  };
  // One record of the pack the writer is making.
  struct Outgoing {
    PackRecord record;
    std::shared_ptr<const StoredItem> item;  // a new save
    uint64_t from_pack = 0;                  // or an entry carried from a doomed pack
    uint64_t from_offset = 0;
    // A carried entry's bytes; a new save's are written from the item where
    // it is, an entry's with its frame around its body.
    std::string bytes;
    EntryFrame frame;
    bool lost = false;  // the carried entry could not be read
  };
  // A tombstone or a touch: a record without bytes.
  static Outgoing Small(PackRecordType type, const std::string& name, int64_t time) {
    Outgoing out;
    out.record.type = type;
    out.record.name = name;
    out.record.time = time;
    return out;
  }

  fs::path EntryPath(const std::string& name) const { return dir_ / (name + kEntrySuffix); }

  // A time for a use of an entry, later than any given before, so that the
  // records' and files' times, which carry the order of use across a
  // restart, never tie.
  int64_t NextUseLocked() {
    // 1 us apart: NTFS keeps 100 ns.
    last_use_ = std::max(NowNanoseconds(), last_use_ + 1000);
    return last_use_;
  }

  // Unique across stores and processes on the folder, as far as the salt is.
  uint64_t NextGeneration() {
    uint64_t z = salt_ + 0x9e3779b97f4a7c15ull * ++generations_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  bool HasWorkLocked() const {
    return !queue_.empty() || !unlinks_.empty() || !tombstones_.empty() || !touched_.empty() ||
           (doomed_with_entries_ > 0 && !compaction_failed_);
  }

  // Only the writer waits on wake_; while it works or gathers, this costs
  // no system call.
  void WakeLocked() {
    if (writer_idle_) wake_.notify_one();
  }

  bool QueueEntry(const std::string& name, StoredResponse entry, bool head_only) {
    const uint64_t size = EncodedSize(entry);
    if (size > max_entry_) return false;
    // Summed on the caller's thread, which has just copied the body in as
    // it streamed: a body of a pack's size is still in this core's cache
    // here, and costs the writer a read of it from memory later. Larger
    // ones, and an entry that comes with its sum, are left as they are.
    if (entry.body.size() <= kPackedEntryMax && entry.body_checksum.length() != entry.body.size()) {
      entry.body_checksum = RunningChecksum();
      entry.body_checksum.Add(entry.body);
    }
    auto pending = std::make_shared<StoredItem>();
    pending->entry = std::move(entry);
    pending->head_only = head_only;
    return Queue(name, std::move(pending), size);
  }

  bool Queue(const std::string& name, std::shared_ptr<StoredItem> pending, uint64_t size) {
    bool wake = false;
    bool gathered = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      pending->new_name = !index_.Contains(name);
      const bool queued =
          pending_.insert_or_assign(name, Pending{std::move(pending), NextUseLocked()}).second;
      if (queued) queue_.push_back(name);
      index_.Set(name, size);
      EvictLocked();
      gathered_bytes_ += size;
      wake = writer_idle_;
      gathered = gathered_bytes_ >= kGatherBytes;
    }
    if (wake) wake_.notify_one();
    if (gathered) gather_.notify_one();
    return true;
  }

  // The bytes of a pack's record no longer serve; the pack is doomed once
  // they outweigh the live ones.
  void KillRecordLocked(uint64_t pack_id, uint32_t length) {
    auto it = packs_.find(pack_id);
    if (it == packs_.end()) return;
    Pack& pack = it->second;
    pack.live -= std::min<uint64_t>(pack.live, length);
    if (pack.doomed) return;
    dead_kept_ += length;
    if (pack.live * 2 < pack.entry_bytes) DoomLocked(pack);
  }

  void DoomLocked(Pack& pack) {
    if (pack.doomed) return;
    pack.doomed = true;
    dead_kept_ -= pack.size - pack.live;
    ++doomed_with_entries_;
  }

  // Files go on the writer's thread: a removal or an eviction on the
  // network thread costs no system call.
  void DropLocked(const std::string& name) {
    pending_.erase(name);
    if (writing_ && name == writing_name_) writing_dropped_ = true;
    auto where = durable_.find(name);
    if (where != durable_.end()) {
      if (where->second.pack == 0) {
        unlinks_.push_back(name);
      } else {
        KillRecordLocked(where->second.pack, where->second.length);
      }
      durable_.erase(where);
    }
    // An older record in a pack would come back at a restart without it.
    if (disk_records_.count(name)) tombstones_[name] = NextUseLocked();
    index_.Erase(name);
    WakeLocked();
  }

  // The entry of `name` is now `where`; what held it before no longer does.
  void MoveDurableLocked(const std::string& name, const Durable& where) {
    auto old = durable_.find(name);
    if (old != durable_.end()) {
      if (old->second.pack != 0) {
        KillRecordLocked(old->second.pack, old->second.length);
      } else if (where.pack != 0) {
        // The entry file is older than the record that replaced it, and a
        // new store would take the record; the file only takes room.
        unlinks_.push_back(name);
      }
    }
    durable_[name] = where;
    if (where.pack != 0) packs_.at(where.pack).live += where.length;
  }

  void EvictLocked() {
    for (;;) {
      const uint64_t dead = dead_kept_ + small_bytes_;
      const uint64_t room = dead >= limit_ ? 0 : limit_ - dead;
      const std::optional<std::string> victim = index_.Victim(room);
      if (!victim) return;
      auto where = durable_.find(*victim);
      const uint64_t pack = where == durable_.end() ? 0 : where->second.pack;
      DropLocked(*victim);
      // An evicted record frees nothing while its pack stays: the pack's
      // live rest goes into the next pack instead, and the pack's bytes no
      // longer count.
      auto doomed = packs_.find(pack);
      if (doomed != packs_.end()) DoomLocked(doomed->second);
    }
  }

  // Once every record of a pack is in its place or no longer needed.
  void ForgetPackLocked(uint64_t id) {
    auto it = packs_.find(id);
    if (it == packs_.end()) return;
    Pack& pack = it->second;
    if (pack.doomed && pack.entry_bytes > 0) --doomed_with_entries_;
    if (pack.entry_bytes == 0) small_bytes_ -= pack.size;
    if (!pack.doomed) dead_kept_ -= pack.size - pack.live;
    for (const PackRecord& record : pack.records) {
      if (record.type == PackRecordType::kEntry) {
        auto count = disk_records_.find(record.name);
        if (count != disk_records_.end() && --count->second == 0) disk_records_.erase(count);
        auto where = durable_.find(record.name);
        if (where != durable_.end() && where->second.pack == id &&
            where->second.offset == record.offset) {
          // Not carried: the name's next write stands, or none.
          durable_.erase(where);
          if (!pending_.count(record.name)) index_.Erase(record.name);
        }
      } else if (record.type == PackRecordType::kTombstone) {
        auto tomb = tomb_pack_.find(record.name);
        if (tomb != tomb_pack_.end() && tomb->second == id) tomb_pack_.erase(tomb);
      }
    }
    packs_.erase(it);
  }

  // The writer thread.
  void WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      writer_idle_ = true;
      // Whichever way the last work went, a Flush waiting for it hears of it.
      if (!HasWorkLocked()) idle_.notify_all();
      wake_.wait(lock, [this] { return stop_ || HasWorkLocked(); });
      writer_idle_ = false;
      if (!HasWorkLocked()) return;  // stopping, and every queued entry written
      gather_.wait_for(lock, kGatherTime, [this] {
        return stop_ || flushing_ > 0 || gathered_bytes_ >= kGatherBytes;
      });
      gathered_bytes_ = 0;
      std::vector<std::shared_ptr<const StoredItem>> written;
      // Only the entries too large for the pack get files of their own;
      // those saved while the pack was written wait for the next one,
      // rather than cost a file each.
      for (size_t large = WritePackLocked(lock, written); large > 0 && !queue_.empty(); --large) {
        UnlinkLocked(lock);
        written.push_back(WriteOneLocked(lock));
      }
      // Freed without the lock, which every lookup and save takes: freeing
      // a burst of bodies may hand memory back to the system.
      lock.unlock();
      written.clear();
      lock.lock();
    }
  }

  // The writer thread, with `lock` held; releases it while it removes the
  // files of names dropped since, all before any later write of them.
  void UnlinkLocked(std::unique_lock<std::mutex>& lock) {
    if (unlinks_.empty()) return;
    std::vector<std::string> names;
    names.swap(unlinks_);
    lock.unlock();
    for (const std::string& name : names) {
      std::error_code ignored;
      fs::remove(EntryPath(name), ignored);
    }
    lock.lock();
  }

  // The writer thread, with `lock` held; releases it while it works on the
  // disk. One pack of every queued entry that fits one, the entries carried
  // out of doomed packs, and the tombstones and touches due; then the doomed
  // packs go. Entries too large for a pack stay at the front of queue_;
  // returns how many, for saves made meanwhile queue behind them.
  size_t WritePackLocked(std::unique_lock<std::mutex>& lock,
                         std::vector<std::shared_ptr<const StoredItem>>& written) {
    std::vector<Outgoing> out;
    std::deque<std::string> own_files;
    // The names move out of queue_, which own_files then replaces.
    for (std::string& name : queue_) {
      auto it = pending_.find(name);
      if (it == pending_.end()) continue;  // removed or evicted meanwhile
      if (it->second.item->Size() > pack_max_) {
        own_files.push_back(std::move(name));
        continue;
      }
      Outgoing record;
      record.record.type = PackRecordType::kEntry;
      record.record.name = std::move(name);
      record.record.time = it->second.used;
      record.item = it->second.item;
      out.push_back(std::move(record));
    }
    queue_.swap(own_files);
    const size_t large = queue_.size();

    // The doomed packs: their live entries are carried, the touches and
    // tombstones still needed written again.
    std::vector<uint64_t> deleting;
    std::unordered_map<std::string, int> deleting_records;
    if (!compaction_failed_ || !out.empty()) {
      for (const auto& [id, pack] : packs_) {
        if (pack.doomed) deleting.push_back(id);
      }
    }
    for (uint64_t id : deleting) {
      for (const PackRecord& record : packs_.at(id).records) {
        auto where = durable_.find(record.name);
        const bool durable = where != durable_.end();
        if (record.type == PackRecordType::kEntry) {
          ++deleting_records[record.name];
          if (durable && where->second.pack == id && where->second.offset == record.offset &&
              !pending_.count(record.name)) {
            Outgoing carried;
            carried.record = record;
            carried.record.time = where->second.used;
            auto touch = touched_.find(record.name);
            if (touch != touched_.end()) {
              carried.record.time = std::max(carried.record.time, touch->second);
              touched_.erase(touch);
            }
            carried.from_pack = id;
            carried.from_offset = record.offset;
            out.push_back(std::move(carried));
          }
        } else if (record.type == PackRecordType::kTouch) {
          if (durable && where->second.use_pack == id && where->second.pack != id) {
            int64_t& time = touched_[record.name];
            time = std::max(time, where->second.used);
          }
        } else {
          auto tomb = tomb_pack_.find(record.name);
          if (tomb != tomb_pack_.end() && tomb->second == id) {
            int64_t& time = tombstones_[record.name];
            time = std::max(time, record.time);
          }
        }
      }
    }
    for (const auto& [name, time] : tombstones_) {
      auto count = disk_records_.find(name);
      auto going = deleting_records.find(name);
      const int left = (count == disk_records_.end() ? 0 : count->second) -
                       (going == deleting_records.end() ? 0 : going->second);
      // A name written again since needs none: its newer record wins.
      if (left <= 0 || durable_.count(name)) continue;
      out.push_back(Small(PackRecordType::kTombstone, name, time));
    }
    tombstones_.clear();
    std::vector<std::pair<std::string, int64_t>> file_touches;
    for (const auto& [name, time] : touched_) {
      auto where = durable_.find(name);
      if (where == durable_.end()) continue;
      if (where->second.pack == 0) {
        file_touches.emplace_back(name, time);
        continue;
      }
      out.push_back(Small(PackRecordType::kTouch, name, time));
    }
    touched_.clear();
    std::vector<fs::path> from_paths;
    std::unordered_map<uint64_t, size_t> from_index;
    for (uint64_t id : deleting) {
      from_index[id] = from_paths.size();
      from_paths.push_back(packs_.at(id).path);
    }
    const uint64_t id = ++pack_ids_;
    const fs::path path = dir_ / (writer_name_ + "-" + std::to_string(id) + kPackSuffix);
    std::vector<std::string> unlinks;
    unlinks.swap(unlinks_);
    writing_ = true;
    lock.unlock();

    for (const std::string& name : unlinks) {
      std::error_code ignored;
      fs::remove(EntryPath(name), ignored);
    }
    for (const auto& [name, time] : file_touches) SetFileWriteTime(EntryPath(name), time);
    std::vector<PackRecord> records;
    records.reserve(out.size());
    // The entries' frames go into one block after the pack's head, in the
    // file's order, so that a frame after a body and the one before the
    // next body are written as one piece.
    size_t frame_bytes = 0;
    for (Outgoing& record : out) {
      uint64_t length = 0;
      if (record.item && record.item->entry) {
        record.frame = EntryFrameSize(*record.item->entry);
        frame_bytes += record.frame.before + record.frame.after;
        length = record.frame.before + record.item->entry->body.size() + record.frame.after;
      } else if (record.item) {
        length = record.item->bytes.size();
      } else if (record.from_pack != 0) {
        std::optional<std::string> bytes = ReadFileRange(
            from_paths[from_index.at(record.from_pack)], record.from_offset, record.record.length);
        if (bytes) {
          record.bytes = std::move(*bytes);
          length = record.bytes.size();
        } else {
          record.lost = true;
        }
      }
      if (record.lost) continue;
      record.record.length = static_cast<uint32_t>(length);
      records.push_back(std::move(record.record));
    }
    bool ok = true;
    uint64_t size = 0;
    if (!records.empty()) {
      std::string head = EncodePackHead(records, frame_bytes);
      const size_t head_size = head.size() - frame_bytes;
      char* frames = head.data() + head_size;
      std::vector<std::string_view> pieces;
      pieces.reserve(2 * out.size() + 1);
      auto add = [&pieces](std::string_view piece) {
        if (piece.empty()) return;
        if (!pieces.empty() && pieces.back().data() + pieces.back().size() == piece.data()) {
          pieces.back() = {pieces.back().data(), pieces.back().size() + piece.size()};
        } else {
          pieces.push_back(piece);
        }
      };
      add({head.data(), head_size});
      for (const Outgoing& record : out) {
        if (record.lost) continue;
        if (record.item && record.item->entry) {
          const StoredResponse& entry = *record.item->entry;
          char* before = frames;
          char* after = frames + record.frame.before;
          frames = after + record.frame.after;
          EncodeEntryFrame(entry, before, after);
          add({before, record.frame.before});
          add(entry.body);
          add({after, record.frame.after});
        } else if (record.item) {
          add(record.item->bytes);
        } else if (record.from_pack != 0) {
          add(record.bytes);
        }
      }
      size = head_size;
      for (const PackRecord& record : records) size += record.length;
      // The pack's own time only tells how old it is; its records carry
      // theirs.
      ok = WritePieces(path, pieces);
      if (!ok) {
        std::error_code ignored;
        fs::remove(path, ignored);
      }
    }
    // Only once their records are in the new pack: a crash in between
    // leaves both, and the newer records win.
    if (ok) {
      for (const fs::path& old : from_paths) {
        std::error_code ignored;
        fs::remove(old, ignored);
      }
    }

    lock.lock();
    writing_ = false;
    compaction_failed_ = !ok && !deleting.empty();
    if (ok && !records.empty()) {
      Pack& pack = packs_[id];
      pack.path = path;
      pack.size = size;
      for (const PackRecord& record : records) {
        if (record.type == PackRecordType::kEntry) {
          pack.entry_bytes += record.length;
          ++disk_records_[record.name];
        } else if (record.type == PackRecordType::kTombstone) {
          tomb_pack_[record.name] = id;
        }
      }
    }
    size_t next = 0;
    for (Outgoing& record : out) {
      if (record.lost) {
        auto where = durable_.find(record.record.name);
        if (where != durable_.end() && where->second.pack == record.from_pack &&
            where->second.offset == record.from_offset) {
          DropLocked(record.record.name);
        }
        continue;
      }
      const PackRecord& placed = records[next++];
      const std::string& name = placed.name;
      if (record.item) {
        auto it = pending_.find(name);
        const bool wanted = it != pending_.end() && it->second.item == record.item;
        if (!wanted && it != pending_.end()) {
          queue_.push_back(name);  // saved again meanwhile: the newer bytes still go out
        } else if (!wanted && ok && !durable_.count(name)) {
          // Removed while it was written: what was written must not return.
          tombstones_[name] = NextUseLocked();
        } else if (wanted && ok) {
          MoveDurableLocked(name, Durable{id, placed.offset, placed.length, placed.time, id});
          if (it->second.used != placed.time) touched_[name] = it->second.used;
          pending_.erase(it);
        } else if (wanted) {
          pending_.erase(it);
          index_.Erase(name);
          WarnLocked();
        }
        written.push_back(std::move(record.item));
      } else if (placed.type == PackRecordType::kEntry && ok) {
        auto where = durable_.find(name);
        if (where != durable_.end() && where->second.pack == record.from_pack &&
            where->second.offset == record.from_offset) {
          MoveDurableLocked(name, Durable{id, placed.offset, placed.length, placed.time, id});
        }
      } else if (placed.type == PackRecordType::kTouch && ok) {
        auto where = durable_.find(name);
        if (where != durable_.end() && where->second.used <= placed.time) {
          where->second.used = placed.time;
          where->second.use_pack = id;
        }
      }
    }
    if (ok) {
      for (uint64_t old : deleting) ForgetPackLocked(old);
    }
    if (ok && !records.empty()) {
      Pack& pack = packs_.at(id);
      pack.records = std::move(records);
      if (pack.entry_bytes > 0 && pack.live * 2 >= pack.entry_bytes) {
        pack.doomed = false;
        dead_kept_ += pack.size - pack.live;
      } else if (pack.entry_bytes > 0) {
        ++doomed_with_entries_;
      } else {
        small_bytes_ += pack.size;
      }
    }
    EvictLocked();
    return large;
  }

  void WarnLocked() {
    if (warned_) return;
    warned_ = true;
    LogLine("HTTP cache: an entry could not be written in \"%s\" (logged once)",
            Utf8Path(dir_).c_str());
  }

  // Writer thread. Appends `entry`'s head to its file when that file is the
  // write the entry came from and its appended heads have room; the new
  // size of the file, or none when the whole entry must be written instead.
  // An append cut short leaves a torn last head, which drops the entry
  // rather than serve it.
  std::optional<uint64_t> AppendHead(const fs::path& path, const StoredResponse& entry) const {
    std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
    char start[kEntryPreambleSize];
    if (!file || !file.read(start, sizeof start)) return std::nullopt;
    const std::optional<EntryPreamble> preamble = DecodePreamble({start, sizeof start});
    if (!preamble || preamble->generation != entry.generation ||
        preamble->body_length != entry.body.size()) {
      return std::nullopt;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff end = file.tellg();
    const uint64_t heads_at = kEntryPreambleSize + entry.body.size();
    if (end < 0 || static_cast<uint64_t>(end) < heads_at) return std::nullopt;
    const std::string head = EncodeHead(entry);
    const uint64_t size = static_cast<uint64_t>(end) + head.size();
    if (size - heads_at > kMaxAppendedHeads || size > max_entry_) return std::nullopt;
    file.seekp(0, std::ios::end);
    file.write(head.data(), static_cast<std::streamsize>(head.size()));
    file.close();
    if (file.fail()) return std::nullopt;
    return size;
  }

  // The writer thread, with `lock` held; releases it while it writes one
  // entry file. Returns the entry written, for the caller to free without
  // the lock.
  std::shared_ptr<const StoredItem> WriteOneLocked(std::unique_lock<std::mutex>& lock) {
    const std::string name = std::move(queue_.front());
    queue_.pop_front();
    auto it = pending_.find(name);
    if (it == pending_.end()) return nullptr;  // removed or evicted meanwhile
    std::shared_ptr<const StoredItem> pending = it->second.item;
    const int64_t used = it->second.used;
    // Only an entry file's own write of the body takes a head at its end.
    auto where = durable_.find(name);
    const bool own_file = where != durable_.end() && where->second.pack == 0;
    writing_ = true;
    writing_name_ = name;
    const uint64_t write_number = ++writes_;
    lock.unlock();
    const fs::path path = EntryPath(name);
    std::optional<uint64_t> appended;
    if (pending->head_only && own_file) appended = AppendHead(path, *pending->entry);
    // A name that had no entry when it was saved is written in place: there
    // is no good entry for a torn write to replace, and the checksum drops
    // a torn one. Over an existing entry a temporary file is renamed, so
    // that a reader finds the old entry or the new, never a part.
    const bool in_place = !appended && pending->new_name;
    fs::path temp;
    if (!appended && !in_place) {
      temp = dir_ / (name + "." + std::to_string(salt_) + "-" + std::to_string(write_number) +
                     kTempSuffix);
    }
    const fs::path& target = in_place ? path : temp;
    bool written = false;
    // Stamped with the entry's last use rather than the write's own time,
    // which may come well after uses of other entries; on the handle that
    // wrote it, not by a second lookup of the file. The body is written from
    // where it is, between its frames.
    if (!appended && pending->entry) {
      const StoredResponse& entry = *pending->entry;
      const EntryFrame frame = EntryFrameSize(entry);
      std::string frames(frame.before + frame.after, '\0');
      EncodeEntryFrame(entry, frames.data(), frames.data() + frame.before);
      written = WritePiecesWithTime(target,
                                    {std::string_view(frames).substr(0, frame.before), entry.body,
                                     std::string_view(frames).substr(frame.before)},
                                    used);
    } else if (!appended) {
      written = WriteFileWithTime(target, pending->bytes, used);
    }
    if (appended) SetFileWriteTime(path, used);
    // Renamed without the lock, so that lookups and saves of the network
    // thread never wait on the file system; a Remove or an eviction of
    // the name meanwhile marks the write dropped, and what it put in place
    // is removed again below.
    const bool renamed = appended || (written && (in_place || RenameOver(temp, path)));
    std::error_code ignored;
    if (!renamed) fs::remove(target, ignored);
    uint64_t size = 0;
    if (renamed) size = appended ? *appended : fs::file_size(path, ignored);
    lock.lock();
    it = pending_.find(name);
    const bool wanted = !writing_dropped_ && it != pending_.end() && it->second.item == pending;
    if (wanted) {
      // Used again while it was written.
      if (renamed && it->second.used != used) touched_[name] = it->second.used;
      pending_.erase(it);
      if (renamed) {
        MoveDurableLocked(name, Durable{0, 0, 0, used, 0});
        index_.Resize(name, size);
        EvictLocked();
      }
    } else if (it != pending_.end() && it->second.item != pending) {
      // Saved again while this write ran: the newer bytes still go out.
      queue_.push_back(name);
      if (renamed) MoveDurableLocked(name, Durable{0, 0, 0, used, 0});
    }
    if (renamed && writing_dropped_) fs::remove(path, ignored);
    if (wanted && !renamed) {
      index_.Erase(name);
      WarnLocked();
    }
    writing_name_.clear();
    writing_dropped_ = false;
    writing_ = false;
    return pending;
  }

  // Runs once, from the constructor: the entry files and the packs' heads,
  // and of each name the latest record.
  void List() {
    struct Newest {
      int64_t time = 0;
      uint64_t pack = 0;  // 0: the entry file
      uint64_t offset = 0;
      uint32_t length = 0;
      bool tombstone = false;
      bool set = false;
    };
    std::unordered_map<std::string, Newest> newest;
    std::unordered_map<std::string, std::pair<int64_t, uint64_t>> last_touch;
    std::vector<std::string> files;
    auto offer = [&newest](const std::string& name, const Newest& record) {
      Newest& now = newest[name];
      if (!now.set || record.time > now.time) now = record;
    };
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    size_t listed = 0;
    for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
      if (++listed > kMaxListedFiles) break;
      std::error_code file_error;
      if (!it->is_regular_file(file_error)) continue;
      const std::string file_name = Utf8Path(it->path().filename());
      auto stale = [&] {
        const fs::file_time_type time = it->last_write_time(file_error);
        return !file_error && now - time > kStaleTempAge;
      };
      if (EndsWith(file_name, kTempSuffix)) {
        // Left by a process that died mid-write.
        if (stale()) fs::remove(it->path(), file_error);
        continue;
      }
      if (EndsWith(file_name, kPackSuffix)) {
        const uintmax_t size = it->file_size(file_error);
        if (file_error) continue;
        std::optional<std::vector<PackRecord>> records;
        const std::optional<std::string> start = ReadFileRange(it->path(), 0, kPackStartSize);
        const std::optional<uint32_t> count =
            start ? PackRecordCount(*start) : std::optional<uint32_t>();
        if (count && PackHeadSize(*count) <= size) {
          const std::optional<std::string> head =
              ReadFileRange(it->path(), 0, PackHeadSize(*count));
          if (head) records = DecodePackHead(*head, size);
        }
        if (!records) {
          // Damaged, or still being written by another engine: left alone
          // until it is old enough to be neither.
          if (stale()) fs::remove(it->path(), file_error);
          continue;
        }
        const uint64_t id = ++pack_ids_;
        Pack& pack = packs_[id];
        pack.path = it->path();
        pack.size = size;
        for (const PackRecord& record : *records) {
          if (record.type == PackRecordType::kEntry) {
            pack.entry_bytes += record.length;
            ++disk_records_[record.name];
            offer(record.name, Newest{record.time, id, record.offset, record.length, false, true});
          } else if (record.type == PackRecordType::kTombstone) {
            offer(record.name, Newest{record.time, id, 0, 0, true, true});
            auto tomb = tomb_pack_.find(record.name);
            if (tomb == tomb_pack_.end() || record.time >= newest[record.name].time) {
              tomb_pack_[record.name] = id;
            }
          } else {
            auto& touch = last_touch[record.name];
            if (record.time > touch.first) touch = {record.time, id};
          }
        }
        pack.records = std::move(*records);
        continue;
      }
      if (!IsEntryName(file_name)) continue;
      const uintmax_t size = it->file_size(file_error);
      const std::optional<int64_t> time = FileWriteTime(it->path());
      if (file_error || !time) continue;
      const std::string name = file_name.substr(0, kNameLength);
      files.push_back(name);
      offer(name, Newest{*time, 0, 0, static_cast<uint32_t>(std::min<uintmax_t>(size, UINT32_MAX)),
                         false, true});
    }
    struct Found {
      std::string name;
      uint64_t size;
      int64_t time;
    };
    std::vector<Found> found;
    for (const auto& [name, record] : newest) {
      if (record.tombstone) continue;
      Durable where{record.pack, record.offset, record.length, record.time, record.pack};
      auto touch = last_touch.find(name);
      if (touch != last_touch.end() && touch->second.first > record.time) {
        where.used = touch->second.first;
        where.use_pack = touch->second.second;
      }
      durable_[name] = where;
      if (record.pack != 0) packs_.at(record.pack).live += record.length;
      found.push_back({name, record.length, where.used});
    }
    // An entry file that a later record replaced or removed.
    for (const std::string& name : files) {
      auto where = durable_.find(name);
      if (where == durable_.end() || where->second.pack != 0) unlinks_.push_back(name);
    }
    for (auto tomb = tomb_pack_.begin(); tomb != tomb_pack_.end();) {
      tomb = disk_records_.count(tomb->first) ? std::next(tomb) : tomb_pack_.erase(tomb);
    }
    for (auto& [id, pack] : packs_) {
      if (pack.entry_bytes == 0) {
        small_bytes_ += pack.size;
        continue;
      }
      if (pack.live * 2 < pack.entry_bytes) {
        ++doomed_with_entries_;
      } else {
        pack.doomed = false;
        dead_kept_ += pack.size - pack.live;
      }
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.time < b.time; });
    for (const Found& entry : found) index_.Set(entry.name, entry.size);
    EvictLocked();
    // Before the engine starts, so that the folder is within the limit then.
    for (const std::string& name : unlinks_) fs::remove(EntryPath(name), error);
    unlinks_.clear();
  }

  const fs::path dir_;
  const uint64_t limit_;
  const uint64_t max_entry_;
  const uint64_t pack_max_;
  uint64_t salt_ = 0;                     // set once; tells this store's files from others'
  std::string writer_name_;               // set once; salt_ in hex, the start of its packs' names
  std::atomic<uint64_t> generations_{0};  // any thread; NextGeneration's count
  std::mutex mutex_;
  std::condition_variable wake_;    // there is work while writer_idle_, or stop_
  std::condition_variable gather_;  // flushing_, gathered_bytes_ or stop_ grew
  std::condition_variable idle_;    // the writer ran out of work
  LruIndex index_;                  // guarded by mutex_
  // Entries saved but not yet written, served by Load meanwhile, with the
  // time of their last use.
  struct Pending {
    std::shared_ptr<const StoredItem> item;
    int64_t used = 0;
  };
  std::unordered_map<std::string, Pending> pending_;  // guarded by mutex_
  std::deque<std::string> queue_;  // guarded by mutex_; names of pending_ in order
  // Guarded by mutex_: the entry on disk of each name that has one.
  std::unordered_map<std::string, Durable> durable_;
  std::unordered_map<uint64_t, Pack> packs_;  // guarded by mutex_; the packs known, by id
  // Guarded by mutex_: how many entry records of each name the packs hold,
  // live or not, and the pack with its newest tombstone.
  std::unordered_map<std::string, int> disk_records_;
  std::unordered_map<std::string, uint64_t> tomb_pack_;
  // Guarded by mutex_: what the next pack must say.
  std::unordered_map<std::string, int64_t> tombstones_;
  std::unordered_map<std::string, int64_t> touched_;
  std::vector<std::string> unlinks_;  // guarded by mutex_; entry files to remove
  uint64_t dead_kept_ = 0;            // guarded by mutex_; dead bytes of packs not doomed
  uint64_t small_bytes_ = 0;          // guarded by mutex_; packs without entries
  int doomed_with_entries_ = 0;       // guarded by mutex_; packs to rewrite
  bool compaction_failed_ = false;    // guarded by mutex_; tried again with the next save
  uint64_t pack_ids_ = 0;             // guarded by mutex_
  bool writing_ = false;              // guarded by mutex_
  std::string writing_name_;          // guarded by mutex_; the entry file being written
  bool writing_dropped_ = false;      // guarded by mutex_; it was removed or evicted meanwhile
  bool stop_ = false;                 // guarded by mutex_
  bool writer_idle_ = false;          // guarded by mutex_; the writer waits for work
  int flushing_ = 0;                  // guarded by mutex_; callers waiting in Flush
  uint64_t gathered_bytes_ = 0;       // guarded by mutex_; saved since the writer woke
  uint64_t writes_ = 0;               // guarded by mutex_
  bool warned_ = false;               // guarded by mutex_
  int64_t last_use_ = 0;              // guarded by mutex_; NextUseLocked's last
  std::thread writer_;
};

}  // namespace

std::unique_ptr<CacheStore> MakeDiskStore(const std::filesystem::path& dir, uint64_t limit,
                                          uint64_t max_entry, uint64_t pack_max) {
  return std::make_unique<DiskStore>(dir, limit, max_entry, pack_max);
}

}  // namespace morwire::cache
