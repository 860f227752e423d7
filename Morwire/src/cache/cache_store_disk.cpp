// One file per entry, "<name>.entry", in the cache's own folder. A file that
// replaces an entry is written under a name of its own
// ("<name>.<random>.tmp") and renamed over it, so a reader finds the old
// entry or the new, whole; a name without an entry is written in place, and
// a revalidated entry takes its new head at its end. The entry's checksums
// catch what a crash, a full disk or a concurrent reader of another engine
// found half-written, and such an entry is dropped, never served.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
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
constexpr char kTempSuffix[] = ".tmp";
constexpr size_t kNameLength = 16;
// A folder that someone filled with junk is listed only this far.
constexpr size_t kMaxListedFiles = 100000;
// A temporary file this old belongs to no write still running.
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

// Reads run on the caller's thread (the network thread), one bounded file
// each, and only for names the store knows: a miss is answered from the
// index without touching the disk. Writes go to a thread of the store's own,
// which sleeps until one is queued and encodes the entries it is handed: a
// miss pays for one copy of its body as it streams, not for encoding it or
// for creating and renaming a file while other transfers wait. An entry that
// another engine on the folder writes meanwhile is found by the next store
// that lists the folder; until then a lookup here goes to the network.
class DiskStore final : public CacheStore {
 public:
  DiskStore(fs::path dir, uint64_t limit, uint64_t max_entry)
      : dir_(std::move(dir)), limit_(limit), max_entry_(max_entry) {
    // The clock too: some C runtimes' random_device repeats in every process.
    std::random_device seed;
    salt_ = ((static_cast<uint64_t>(seed()) << 32) ^ seed()) ^
            static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
            reinterpret_cast<uintptr_t>(this);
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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!index_.Contains(name)) return std::nullopt;
      auto queued = pending_.find(name);
      if (queued == pending_.end()) {
        // Read below, without the lock, so that the writer and other
        // lookups never wait on this file.
      } else {
        index_.Touch(name);
        queued->second.used = NextUseLocked();
        queued_item = queued->second.item;
      }
    }
    if (queued_item) return queued_item->Bytes();
    const fs::path path = EntryPath(name);
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
      // Evicted or dropped by another engine on the same folder.
      std::lock_guard<std::mutex> lock(mutex_);
      if (!pending_.count(name)) index_.Erase(name);
      return std::nullopt;
    }
    // Bounded work on the network thread: no file larger than an entry may be.
    if (size > max_entry_) return std::nullopt;
    std::string bytes(static_cast<size_t>(size), '\0');
    {
      std::ifstream in(path, std::ios::binary);
      if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    }
    int64_t used = 0;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Saved again or removed while it was read: the newer state stands.
      if (!index_.Contains(name) || pending_.count(name)) return bytes;
      index_.Set(name, size);
      used = NextUseLocked();
    }
    // The order of use survives a restart through the files' times.
    SetFileWriteTime(path, used);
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

  // The entry keeps the generation it was loaded with: its file, if still
  // that write, takes the new head at its end and the body stays as it is.
  bool SaveHead(const std::string& name, StoredResponse entry) override {
    return QueueEntry(name, std::move(entry), true);
  }

  void Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A queued write of the name is dropped; one being written is removed
    // again once renamed.
    Drop(name);
  }

  uint64_t TotalSize() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return index_.total();
  }

  void Flush() override {
    std::unique_lock<std::mutex> lock(mutex_);
    ++flushing_;
    gather_.notify_all();
    idle_.wait(lock, [this] { return queue_.empty() && unlinks_.empty() && !writing_; });
    --flushing_;
  }

 private:
  fs::path EntryPath(const std::string& name) const { return dir_ / (name + kEntrySuffix); }

  // A time for a use of an entry, later than any given before, so that the
  // files' times, which carry the order of use across a restart, never tie.
  int64_t NextUseLocked() {
    const int64_t now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // 1 us apart: NTFS keeps 100 ns.
    last_use_ = std::max(now, last_use_ + 1000);
    return last_use_;
  }

  // Unique across stores and processes on the folder, as far as the salt is.
  uint64_t NextGeneration() {
    uint64_t z = salt_ + 0x9e3779b97f4a7c15ull * ++generations_;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    return z ^ (z >> 31);
  }

  bool QueueEntry(const std::string& name, StoredResponse entry, bool head_only) {
    const uint64_t size = EncodedSize(entry);
    if (size > max_entry_) return false;
    auto pending = std::make_shared<StoredItem>();
    pending->entry = std::move(entry);
    pending->head_only = head_only;
    return Queue(name, std::move(pending), size);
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
    // Only the writer waits on these; while it gathers, a save costs no wake.
    if (wake) wake_.notify_one();
    if (gathered) gather_.notify_one();
    return true;
  }

  // The file goes on the writer's thread, before any later write of the
  // name: a removal or an eviction on the network thread costs no unlink.
  void Drop(const std::string& name) {
    auto queued = pending_.find(name);
    if (queued != pending_.end()) {
      // A name never written has no file to remove.
      if (!queued->second.item->new_name) unlinks_.push_back(name);
      pending_.erase(queued);
    } else {
      unlinks_.push_back(name);
    }
    if (writing_ && name == writing_name_) writing_dropped_ = true;
    index_.Erase(name);
    if (writer_idle_) wake_.notify_one();
  }

  void EvictLocked() {
    while (auto victim = index_.Victim(limit_)) Drop(*victim);
  }

  // The writer thread.
  void WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      writer_idle_ = true;
      // Whichever way the last name went (written, or removed before its
      // turn), a Flush waiting for the queue to run empty hears of it.
      if (queue_.empty() && unlinks_.empty()) idle_.notify_all();
      wake_.wait(lock, [this] { return stop_ || !queue_.empty() || !unlinks_.empty(); });
      writer_idle_ = false;
      // Stopping, and every queued entry written.
      if (queue_.empty() && unlinks_.empty()) return;
      gather_.wait_for(lock, kGatherTime, [this] {
        return stop_ || flushing_ > 0 || gathered_bytes_ >= kGatherBytes;
      });
      gathered_bytes_ = 0;
      std::vector<std::shared_ptr<const StoredItem>> written;
      while (!queue_.empty() || !unlinks_.empty()) {
        UnlinkLocked(lock);
        if (!queue_.empty()) written.push_back(WriteOneLocked(lock));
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

  // The writer thread, with `lock` held; releases it while it writes.
  // Returns the entry written, for the caller to free without the lock.
  std::shared_ptr<const StoredItem> WriteOneLocked(std::unique_lock<std::mutex>& lock) {
    const std::string name = std::move(queue_.front());
    queue_.pop_front();
    auto it = pending_.find(name);
    if (it == pending_.end()) return nullptr;  // removed or evicted meanwhile
    std::shared_ptr<const StoredItem> pending = it->second.item;
    const int64_t used = it->second.used;
    writing_ = true;
    writing_name_ = name;
    const uint64_t write_number = ++writes_;
    lock.unlock();
    const fs::path path = EntryPath(name);
    std::optional<uint64_t> appended;
    if (pending->head_only) appended = AppendHead(path, *pending->entry);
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
    if (!appended) {
      std::string encoded;
      if (pending->entry) encoded = EncodeEntry(*pending->entry);
      const std::string& bytes = pending->entry ? encoded : pending->bytes;
      // Stamped with the entry's last use rather than the write's own time,
      // which may come well after uses of other entries; on the handle that
      // wrote it, not by a second lookup of the file.
      written = WriteFileWithTime(target, bytes, used);
    }
    if (appended) SetFileWriteTime(path, used);
    // Renamed without the lock, so that lookups and saves of the network
    // thread never wait on the file system; a Remove or an eviction of
    // the name meanwhile marks the write dropped, and what it put in place
    // is removed again below.
    const bool renamed = appended || (written && (in_place || RenameOver(temp, path)));
    std::error_code ignored;
    if (!renamed) fs::remove(target, ignored);
    lock.lock();
    it = pending_.find(name);
    const bool wanted = !writing_dropped_ && it != pending_.end() && it->second.item == pending;
    if (wanted) {
      // Used again while it was written.
      if (renamed && it->second.used != used) SetFileWriteTime(path, it->second.used);
      pending_.erase(it);
      if (appended) {
        index_.Resize(name, *appended);
        EvictLocked();
      }
    } else if (it != pending_.end() && it->second.item != pending) {
      // Saved again while this write ran: the newer bytes still go out.
      queue_.push_back(name);
    }
    if (renamed && writing_dropped_) fs::remove(path, ignored);
    if (wanted && !renamed) {
      index_.Erase(name);
      if (!warned_) {
        warned_ = true;
        LogLine("HTTP cache: an entry could not be written in \"%s\" (logged once)",
                Utf8Path(dir_).c_str());
      }
    }
    writing_name_.clear();
    writing_dropped_ = false;
    writing_ = false;
    return pending;
  }

  // Runs once, from the constructor.
  void List() {
    struct Found {
      std::string name;
      uint64_t size;
      int64_t time;
    };
    std::vector<Found> found;
    std::error_code error;
    const auto now = fs::file_time_type::clock::now();
    size_t listed = 0;
    for (fs::directory_iterator it(dir_, error), end; !error && it != end; it.increment(error)) {
      if (++listed > kMaxListedFiles) break;
      std::error_code file_error;
      if (!it->is_regular_file(file_error)) continue;
      const std::string file_name = Utf8Path(it->path().filename());
      if (EndsWith(file_name, kTempSuffix)) {
        // Left by a process that died mid-write.
        const fs::file_time_type time = it->last_write_time(file_error);
        if (!file_error && now - time > kStaleTempAge) fs::remove(it->path(), file_error);
        continue;
      }
      if (!IsEntryName(file_name)) continue;
      const uintmax_t size = it->file_size(file_error);
      const std::optional<int64_t> time = FileWriteTime(it->path());
      if (file_error || !time) continue;
      found.push_back({file_name.substr(0, kNameLength), size, *time});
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
  uint64_t salt_ = 0;  // set once; tells this store's temporary files from others'
  std::atomic<uint64_t> generations_{0};  // any thread; NextGeneration's count
  std::mutex mutex_;
  std::condition_variable wake_;    // a write was queued while writer_idle_, or stop_
  std::condition_variable gather_;  // flushing_, gathered_bytes_ or stop_ grew
  std::condition_variable idle_;    // the queue ran empty
  LruIndex index_;                  // guarded by mutex_
  // Entries saved but not yet written, served by Load meanwhile, with the
  // time of their last use.
  struct Pending {
    std::shared_ptr<const StoredItem> item;
    int64_t used = 0;
  };
  std::unordered_map<std::string, Pending> pending_;  // guarded by mutex_
  std::deque<std::string> queue_;     // guarded by mutex_; names of pending_ in order
  std::vector<std::string> unlinks_;  // guarded by mutex_; files of dropped names to remove
  bool writing_ = false;              // guarded by mutex_
  std::string writing_name_;          // guarded by mutex_; the name being written
  bool writing_dropped_ = false;      // guarded by mutex_; it was removed or evicted meanwhile
  bool stop_ = false;                 // guarded by mutex_
  bool writer_idle_ = false;          // guarded by mutex_; the writer waits for a first save
  int flushing_ = 0;                  // guarded by mutex_; callers waiting in Flush
  uint64_t gathered_bytes_ = 0;       // guarded by mutex_; saved since the writer woke
  uint64_t writes_ = 0;               // guarded by mutex_
  bool warned_ = false;               // guarded by mutex_
  int64_t last_use_ = 0;              // guarded by mutex_; NextUseLocked's last
  std::thread writer_;
};

}  // namespace

std::unique_ptr<CacheStore> MakeDiskStore(const std::filesystem::path& dir, uint64_t limit,
                                          uint64_t max_entry) {
  return std::make_unique<DiskStore>(dir, limit, max_entry);
}

}  // namespace morwire::cache
