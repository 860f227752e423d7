// One file per entry, "<name>.entry", in the cache's own folder. A file is
// written under a name of its own ("<name>.<random>.tmp") and renamed over
// the entry, so engines in other processes sharing the folder only ever see
// whole files; the entry's checksum catches what a crash or a full disk left.
#include <algorithm>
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
    writer_.join();
  }

  std::optional<StoredResponse> LoadEntry(const std::string& name) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!index_.Contains(name)) return std::nullopt;
      auto queued = pending_.find(name);
      if (queued != pending_.end() && queued->second->entry) {
        index_.Touch(name);
        return *queued->second->entry;
      }
    }
    return CacheStore::LoadEntry(name);
  }

  std::optional<std::string> Load(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!index_.Contains(name)) return std::nullopt;
    auto queued = pending_.find(name);
    if (queued != pending_.end()) {
      index_.Touch(name);
      return queued->second->Bytes();
    }
    const fs::path path = EntryPath(name);
    std::error_code error;
    const uintmax_t size = fs::file_size(path, error);
    if (error) {
      // Evicted or dropped by another engine on the same folder.
      index_.Erase(name);
      return std::nullopt;
    }
    // Bounded work on the network thread: no file larger than an entry may be.
    if (size > max_entry_) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    std::string bytes(static_cast<size_t>(size), '\0');
    if (!in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) return std::nullopt;
    index_.Set(name, size);
    // The order of use survives a restart through the files' times.
    fs::last_write_time(path, fs::file_time_type::clock::now(), error);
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
    const uint64_t size = EncodedSize(entry);
    if (size > max_entry_) return false;
    auto pending = std::make_shared<StoredItem>();
    pending->entry = std::move(entry);
    return Queue(name, std::move(pending), size);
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
    idle_.wait(lock, [this] { return queue_.empty() && !writing_; });
  }

 private:
  fs::path EntryPath(const std::string& name) const { return dir_ / (name + kEntrySuffix); }

  bool Queue(const std::string& name, std::shared_ptr<const StoredItem> pending, uint64_t size) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      if (pending_.insert_or_assign(name, std::move(pending)).second) queue_.push_back(name);
      index_.Set(name, size);
      EvictLocked();
    }
    wake_.notify_one();  // only the writer waits on it
    return true;
  }

  void Drop(const std::string& name) {
    pending_.erase(name);
    if (writing_ && name == writing_name_) writing_dropped_ = true;
    std::error_code ignored;
    fs::remove(EntryPath(name), ignored);
    index_.Erase(name);
  }

  void EvictLocked() {
    while (auto victim = index_.Victim(limit_)) Drop(*victim);
  }

  // The writer thread.
  void WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Whichever way the last name went (written, or removed before its
      // turn), a Flush waiting for the queue to run empty hears of it.
      if (queue_.empty()) idle_.notify_all();
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every queued entry written
      const std::string name = std::move(queue_.front());
      queue_.pop_front();
      auto it = pending_.find(name);
      if (it == pending_.end()) continue;  // removed or evicted meanwhile
      std::shared_ptr<const StoredItem> pending = it->second;
      writing_ = true;
      writing_name_ = name;
      const fs::path temp = dir_ / (name + "." + std::to_string(salt_) + "-" +
                                    std::to_string(++writes_) + kTempSuffix);
      lock.unlock();
      bool written = false;
      {
        std::string encoded;
        if (pending->entry) encoded = EncodeEntry(*pending->entry);
        const std::string& bytes = pending->entry ? encoded : pending->bytes;
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        out.close();
        written = !out.fail();
      }
      // Renamed without the lock, so that lookups and saves of the network
      // thread never wait on the file system; a Remove or an eviction of
      // the name meanwhile marks the write dropped, and what it renamed
      // into place is removed again below.
      const bool renamed = written && RenameOver(temp, EntryPath(name));
      std::error_code ignored;
      if (!renamed) fs::remove(temp, ignored);
      lock.lock();
      it = pending_.find(name);
      const bool wanted = !writing_dropped_ && it != pending_.end() && it->second == pending;
      if (wanted) {
        pending_.erase(it);
      } else if (it != pending_.end() && it->second != pending) {
        // Saved again while this write ran: the newer bytes still go out.
        queue_.push_back(name);
      }
      if (renamed && writing_dropped_) fs::remove(EntryPath(name), ignored);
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
    }
  }

  // Runs once, from the constructor.
  void List() {
    struct Found {
      std::string name;
      uint64_t size;
      fs::file_time_type time;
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
      const fs::file_time_type time = it->last_write_time(file_error);
      if (file_error) continue;
      if (EndsWith(file_name, kTempSuffix)) {
        // Left by a process that died mid-write.
        if (now - time > kStaleTempAge) fs::remove(it->path(), file_error);
        continue;
      }
      if (!IsEntryName(file_name)) continue;
      const uintmax_t size = it->file_size(file_error);
      if (file_error) continue;
      found.push_back({file_name.substr(0, kNameLength), size, time});
    }
    std::sort(found.begin(), found.end(),
              [](const Found& a, const Found& b) { return a.time < b.time; });
    for (const Found& entry : found) index_.Set(entry.name, entry.size);
    EvictLocked();
  }

  const fs::path dir_;
  const uint64_t limit_;
  const uint64_t max_entry_;
  uint64_t salt_ = 0;  // set once; tells this store's temporary files from others'
  std::mutex mutex_;
  std::condition_variable wake_;  // a write was queued, or stop_
  std::condition_variable idle_;  // the queue ran empty
  LruIndex index_;                // guarded by mutex_
  // Entries saved but not yet renamed into place, served by Load meanwhile.
  std::unordered_map<std::string, std::shared_ptr<const StoredItem>> pending_;  // guarded by mutex_
  std::deque<std::string> queue_;  // guarded by mutex_; names of pending_ in order
  bool writing_ = false;           // guarded by mutex_
  std::string writing_name_;       // guarded by mutex_; the name being written
  bool writing_dropped_ = false;   // guarded by mutex_; it was removed or evicted meanwhile
  bool stop_ = false;              // guarded by mutex_
  uint64_t writes_ = 0;            // guarded by mutex_
  bool warned_ = false;            // guarded by mutex_
  std::thread writer_;
};

}  // namespace

std::unique_ptr<CacheStore> MakeDiskStore(const std::filesystem::path& dir, uint64_t limit,
                                          uint64_t max_entry) {
  return std::make_unique<DiskStore>(dir, limit, max_entry);
}

}  // namespace morwire::cache
