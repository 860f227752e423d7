// The two stores behind one interface: what is saved is loaded back, removed
// is gone, the least recently used goes first past the limit; and the disk
// store's writes in the background land whole and in order.
#include "cache/cache_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "file_path.h"

namespace {

namespace fs = std::filesystem;
using morwire::cache::CacheStore;
using morwire::cache::EntryName;
using morwire::cache::StoredResponse;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CacheStoreTest : public ::testing::Test {
 protected:
  CacheStoreTest() {
    // Unique across the test processes that run at once.
    std::random_device random;
    dir_ = fs::temp_directory_path() /
           ("morwire-store-test-" + std::to_string(random()) + "-" + std::to_string(random()) +
            "-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~CacheStoreTest() override {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }
  fs::path dir_;
};

TEST_F(CacheStoreTest, BothStoresKeepEvictAndRemove) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<CacheStore>()> make;
  } kStores[] = {
      {"memory", [] { return morwire::cache::MakeMemoryStore(300, 150); }},
      {"disk", [this] { return morwire::cache::MakeDiskStore(dir_, 300, 150); }},
  };
  for (const auto& c : kStores) {
    auto store = c.make();
    EXPECT_FALSE(store->Load("a")) << c.name;
    EXPECT_FALSE(store->Save("big", std::string(151, 'x'))) << c.name;
    ASSERT_TRUE(store->Save("a", std::string(100, 'a'))) << c.name;
    ASSERT_TRUE(store->Save("b", std::string(100, 'b'))) << c.name;
    EXPECT_EQ(store->Load("a"), std::string(100, 'a')) << c.name;  // a is now the most recent
    ASSERT_TRUE(store->Save("c", std::string(150, 'c'))) << c.name;
    EXPECT_LE(store->TotalSize(), 300u) << c.name;
    EXPECT_FALSE(store->Load("b")) << c.name;
    EXPECT_TRUE(store->Load("a")) << c.name;
    store->Remove("a");
    EXPECT_FALSE(store->Load("a")) << c.name;
    EXPECT_EQ(store->Load("c"), std::string(150, 'c')) << c.name;
  }
}

// Saves of one name in quick succession, some while the previous one is
// being written: a new store on the folder finds the last, whole.
TEST_F(CacheStoreTest, DiskStoreKeepsTheLastOfManySavesAcrossRestart) {
  // Names as the cache makes them: a new store finds only those.
  const std::string same = EntryName("same");
  const std::string removed = EntryName("removed");
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
    store->Save("warm", "the writer runs");
    store->Flush();
    for (int i = 0; i < 300; ++i) store->Save(same, std::string(30000 + i, 'a' + i % 26));
    store->Save(removed, "x");
    store->Remove(removed);
  }
  auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
  EXPECT_EQ(store->Load(same), std::string(30299, 'a' + 299 % 26));
  EXPECT_FALSE(store->Load(removed));
  for (const auto& item : fs::directory_iterator(dir_)) {
    EXPECT_NE(item.path().extension(), ".tmp") << item.path();
  }
}

// The two layouts of the disk store: every entry in a file of its own, and
// entries up to 256 KiB in packs.
struct Layout {
  const char* name;
  uint64_t pack_max;
};
constexpr Layout kLayouts[] = {{"entry files", 0}, {"packs", morwire::cache::kPackedEntryMax}};

void ClearFolder(const fs::path& dir) {
  for (const auto& item : fs::directory_iterator(dir)) fs::remove(item.path());
}

// Removals while the writer is busy with the same names, some of them
// mid-write: none of the removed comes back, in this store or the next.
TEST_F(CacheStoreTest, DiskStoreRemovalDuringItsWriteWins) {
  for (const Layout& layout : kLayouts) {
    ClearFolder(dir_);
    {
      auto store = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 16, layout.pack_max);
      for (int i = 0; i < 200; ++i) {
        const std::string name = EntryName("n" + std::to_string(i));
        store->Save(name, std::string(40000, 'a'));
        if (i % 3 == 0) store->Flush();  // some removals find the file in place
        store->Remove(name);
        EXPECT_FALSE(store->Load(name)) << name << " " << layout.name;
      }
      store->Save(EntryName("kept"), "k");
    }
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 16, layout.pack_max);
    EXPECT_EQ(store->Load(EntryName("kept")), "k") << layout.name;
    EXPECT_EQ(store->TotalSize(), 1u) << layout.name;
    for (int i = 0; i < 200; ++i) {
      EXPECT_FALSE(store->Load(EntryName("n" + std::to_string(i)))) << i << " " << layout.name;
    }
    for (const auto& item : fs::directory_iterator(dir_)) {
      if (layout.pack_max == 0) {
        EXPECT_EQ(item.path().filename(), EntryName("kept") + ".entry");
      } else {
        EXPECT_EQ(item.path().extension(), ".pack") << item.path();
      }
    }
  }
}

// The order of use, not of writing, decides what a new store on the folder
// evicts first: each case leaves the entry "kept" used last, though another
// was written after it, and a store with room for one keeps it.
TEST_F(CacheStoreTest, DiskStoreOrderOfUseSurvivesARestart) {
  const std::string kept = EntryName("kept");
  const std::string other = EntryName("other");
  const std::string kept_bytes(1000, 'K');
  const struct {
    const char* name;
    std::function<void(CacheStore&)> use;
  } kCases[] = {
      {"saved again while its first save waits",
       [&](CacheStore& store) {
         store.Save(kept, std::string(1000, 'k'));
         store.Save(other, std::string(1000, 'o'));
         store.Save(kept, kept_bytes);
       }},
      {"read from disk while another save waits",
       [&](CacheStore& store) {
         store.Save(kept, kept_bytes);
         store.Flush();
         store.Save(other, std::string(1000, 'o'));
         EXPECT_TRUE(store.Load(kept));
       }},
      {"read from disk after the other was written",
       [&](CacheStore& store) {
         store.Save(kept, kept_bytes);
         store.Flush();
         store.Save(other, std::string(1000, 'o'));
         store.Flush();
         EXPECT_TRUE(store.Load(kept));
       }},
      {"read while waiting to be written",
       [&](CacheStore& store) {
         store.Save(kept, kept_bytes);
         store.Save(other, std::string(1000, 'o'));
         EXPECT_TRUE(store.Load(kept));
       }},
  };
  for (const Layout& layout : kLayouts) {
    for (const auto& c : kCases) {
      ClearFolder(dir_);
      c.use(*morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16, layout.pack_max));
      // Room for one entry and what a pack's head takes, not for two.
      auto store = morwire::cache::MakeDiskStore(dir_, 1500, 1500, layout.pack_max);
      EXPECT_EQ(store->Load(kept), kept_bytes) << c.name << ", " << layout.name;
      EXPECT_FALSE(store->Load(other)) << c.name << ", " << layout.name;
    }
  }
}

// A revalidated entry file gets its new head appended, its body's bytes left as
// they are; a head for a body that was replaced meanwhile writes the whole
// revalidated entry instead, and heads appended without end are folded back
// into one.
TEST_F(CacheStoreTest, DiskStoreRevalidationWritesOnlyTheHead) {
  const std::string name = EntryName("http://h/r");
  const fs::path file = dir_ / (name + ".entry");
  StoredResponse entry;
  entry.key = "http://h/r";
  entry.status = 200;
  entry.headers = {{"X-Rev", "1"}};
  for (int i = 0; i < 50000; ++i) entry.body.push_back(static_cast<char>('a' + i % 23));
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 20, 0);
    store->SaveEntry(name, entry);
  }
  const std::string before = ReadFile(file);
  std::optional<StoredResponse> loaded;
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 20, 0);
    loaded = store->LoadEntry(name);
    ASSERT_TRUE(loaded);
    loaded->headers = {{"X-Rev", "2"}};
    store->SaveHead(name, *loaded);
  }
  const std::string after = ReadFile(file);
  EXPECT_EQ(after.size(), before.size() + morwire::cache::EncodeHead(*loaded).size());
  EXPECT_TRUE(after.compare(0, before.size(), before) == 0);
  auto store = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 20, 0);
  auto found = store->LoadEntry(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->headers, loaded->headers);
  EXPECT_TRUE(found->body == entry.body);

  StoredResponse replaced = entry;
  replaced.body = "another body";
  store->SaveEntry(name, replaced);
  store->Flush();
  loaded->headers = {{"X-Rev", "3"}};
  store->SaveHead(name, *loaded);
  store->Flush();
  found = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 20, 0)->LoadEntry(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->headers, loaded->headers);
  EXPECT_TRUE(found->body == entry.body);

  for (int i = 0; i < 500; ++i) {
    loaded->headers = {{"X-Rev", std::to_string(i)}};
    store->SaveHead(name, *loaded);
    store->Flush();
    EXPECT_LE(fs::file_size(file), entry.body.size() + 40 * 1024) << i;
  }
  found = morwire::cache::MakeDiskStore(dir_, 1 << 24, 1 << 20, 0)->LoadEntry(name);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->headers, loaded->headers);
  EXPECT_TRUE(found->body == entry.body);
}

// A flush that begins while a removed entry's name still waits in the
// writer's queue, behind a long write, returns once the writer is through.
TEST_F(CacheStoreTest, DiskStoreFlushReturnsWhenTheQueueEndsInARemovedEntry) {
  auto store = morwire::cache::MakeDiskStore(dir_, 1 << 26, 1 << 25);
  const std::string large(16 << 20, 'l');
  store->Save(EntryName("large"), large);
  store->Save(EntryName("gone"), "g");
  store->Remove(EntryName("gone"));
  std::promise<void> flushed;
  std::future<void> done = flushed.get_future();
  std::thread flusher([&] {
    store->Flush();
    flushed.set_value();
  });
  // Long enough that only a lost wake-up reaches it.
  const bool returned = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // A write of its own would wake a Flush that missed its wake-up.
  if (!returned) store->Save(EntryName("unblock"), "u");
  flusher.join();
  EXPECT_TRUE(returned);
  EXPECT_TRUE(store->Load(EntryName("large")) == large);
  EXPECT_FALSE(store->Load(EntryName("gone")));
}

// The writer's one-handle write: the bytes replace a longer file whole, the
// time is the one given to the nanosecond the file system keeps (not the
// write's own), and a file that cannot be created is a failure.
TEST_F(CacheStoreTest, WriteFileWithTimeReplacesBytesAndKeepsTheGivenTime) {
  const fs::path path = dir_ / "entry";
  { std::ofstream(path, std::ios::binary) << std::string(100, 'o'); }
  // An hour ago, with a sub-second part that NTFS (100 ns) keeps too.
  const int64_t when = (std::chrono::duration_cast<std::chrono::nanoseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count() /
                        100 * 100) -
                       int64_t{3600} * 1000000000 + 1234500;
  const std::string bytes(70000, 'n');
  ASSERT_TRUE(morwire::WriteFileWithTime(path, bytes, when));
  EXPECT_EQ(ReadFile(path), bytes);
  EXPECT_EQ(morwire::FileWriteTime(path), when);
  ASSERT_TRUE(morwire::WriteFileWithTime(path, "", when + 1000));
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(morwire::FileWriteTime(path), when + 1000);
  EXPECT_FALSE(morwire::WriteFileWithTime(dir_ / "missing" / "entry", bytes, when));
}

}  // namespace
