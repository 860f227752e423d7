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
// each. Writes go to a thread of the store's own, which sleeps until one is
// queued: a miss pays for a copy of its body, not for creating and renaming
// a file while other transfers wait.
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

  std::optional<std::string> Load(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto queued = pending_.find(name);
    if (queued != pending_.end()) {
      index_.Touch(name);
      return *queued->second;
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

  bool Save(const std::string& name, const std::string& bytes) override {
    if (bytes.size() > max_entry_) return false;
    auto shared = std::make_shared<const std::string>(bytes);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return false;
      if (pending_.insert_or_assign(name, shared).second) queue_.push_back(name);
      index_.Set(name, bytes.size());
      EvictLocked();
    }
    wake_.notify_all();
    return true;
  }

  void Remove(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A queued write of the name is dropped; one being written is not renamed.
    pending_.erase(name);
    std::error_code ignored;
    fs::remove(EntryPath(name), ignored);
    index_.Erase(name);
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

  void EvictLocked() {
    while (auto victim = index_.Victim(limit_)) {
      pending_.erase(*victim);
      std::error_code ignored;
      fs::remove(EntryPath(*victim), ignored);
      index_.Erase(*victim);
    }
  }

  // The writer thread.
  void WriteLoop() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and every queued entry written
      const std::string name = std::move(queue_.front());
      queue_.pop_front();
      auto it = pending_.find(name);
      if (it == pending_.end()) continue;  // removed or evicted meanwhile
      std::shared_ptr<const std::string> bytes = it->second;
      writing_ = true;
      const fs::path temp = dir_ / (name + "." + std::to_string(salt_) + "-" +
                                    std::to_string(++writes_) + kTempSuffix);
      lock.unlock();
      bool written = false;
      {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
        out.close();
        written = !out.fail();
      }
      lock.lock();
      // Renamed only while still wanted: a Remove or a newer Save meanwhile
      // wins over this write.
      it = pending_.find(name);
      const bool wanted = it != pending_.end() && it->second == bytes;
      if (wanted) {
        pending_.erase(it);
      } else if (it != pending_.end()) {
        // Saved again while this write ran: the newer bytes still go out.
        queue_.push_back(name);
      }
      if (!wanted || !written || !RenameOver(temp, EntryPath(name))) {
        std::error_code ignored;
        fs::remove(temp, ignored);
        if (wanted) {
          index_.Erase(name);
          if (!warned_) {
            warned_ = true;
            LogLine("HTTP cache: an entry could not be written in \"%s\" (logged once)",
                    Utf8Path(dir_).c_str());
          }
        }
      }
      writing_ = false;
      if (queue_.empty()) idle_.notify_all();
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
  std::unordered_map<std::string, std::shared_ptr<const std::string>>
      pending_;                    // guarded by mutex_
  std::deque<std::string> queue_;  // guarded by mutex_; names of pending_ in order
  bool writing_ = false;           // guarded by mutex_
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
