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
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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
    // A second save of a name replaces its bytes and its share of the total.
    ASSERT_TRUE(store->Save("c", std::string(50, 'C'))) << c.name;
    EXPECT_EQ(store->Load("c"), std::string(50, 'C')) << c.name;
    ASSERT_TRUE(store->Save("d", std::string(150, 'd'))) << c.name;
    ASSERT_TRUE(store->Save("e", std::string(100, 'e'))) << c.name;
    EXPECT_EQ(store->Load("c"), std::string(50, 'C')) << c.name;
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

StoredResponse Entry(const std::string& key, char fill, size_t size) {
  StoredResponse entry;
  entry.key = key;
  entry.status = 200;
  entry.headers = {{"X-Key", key}};
  entry.body = std::string(size, fill);
  return entry;
}

// Three entries in one pack, and the pack damaged after: a cut anywhere in
// its last record, a flipped byte in one entry's bytes, a flipped byte in
// the head. Only what is damaged is dropped, and a dropped entry stays gone
// after the next restart too.
TEST_F(CacheStoreTest, DiskStorePackDropsOnlyWhatIsDamaged) {
  const std::string keys[] = {"http://h/a", "http://h/b", "http://h/c"};
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
    for (int i = 0; i < 3; ++i) store->SaveEntry(EntryName(keys[i]), Entry(keys[i], 'a' + i, 300));
  }
  std::vector<fs::path> files;
  for (const auto& item : fs::directory_iterator(dir_)) files.push_back(item.path());
  ASSERT_EQ(files.size(), 1u);
  const fs::path pack = files[0];
  const std::string bytes = ReadFile(pack);
  const auto count = morwire::cache::PackRecordCount(bytes);
  ASSERT_TRUE(count);
  const auto records = morwire::cache::DecodePackHead(
      std::string_view(bytes).substr(0, morwire::cache::PackHeadSize(*count)), bytes.size());
  ASSERT_TRUE(records);
  ASSERT_EQ(records->size(), 3u);
  // What a new store serves after the pack became `damaged`.
  auto served = [&](const std::string& damaged) {
    ClearFolder(dir_);
    { std::ofstream(pack, std::ios::binary) << damaged; }
    std::string kept;
    for (int restart = 0; restart < 2; ++restart) {
      auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
      std::string now;
      for (int i = 0; i < 3; ++i) {
        const auto entry = store->LoadEntry(EntryName(keys[i]));
        if (!entry) continue;
        EXPECT_EQ(entry->body, std::string(300, 'a' + i));
        now.push_back('a' + i);
      }
      if (restart == 0) kept = now;
      EXPECT_EQ(now, kept) << "a dropped entry came back";
    }
    return kept;
  };
  EXPECT_EQ(served(bytes), "abc");
  const morwire::cache::PackRecord& last = records->back();
  for (uint64_t cut = last.offset; cut < bytes.size(); ++cut) {
    EXPECT_EQ(served(bytes.substr(0, cut)), "ab") << "cut at " << cut;
  }
  std::string flipped = bytes;
  flipped[(*records)[1].offset + 200] ^= 0x20;
  EXPECT_EQ(served(flipped), "ac");
  flipped = bytes;
  flipped[20] ^= 0x01;
  EXPECT_EQ(served(flipped), "");
  EXPECT_EQ(served("garbage"), "");
}

// A removal and an eviction of packed entries: neither comes back after a
// restart, and a name saved again and again leaves no trail of packs.
TEST_F(CacheStoreTest, DiskStorePackedRemovalsAndEvictionsStayGone) {
  const std::string names[] = {EntryName("a"), EntryName("b"), EntryName("c"), EntryName("d")};
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
    for (const std::string& name : names) store->Save(name, std::string(1000, name[0]));
    store->Flush();
    store->Remove(names[1]);
  }
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
    EXPECT_FALSE(store->Load(names[1]));
    for (const std::string& name : {names[0], names[2], names[3]}) EXPECT_TRUE(store->Load(name));
  }
  {
    // Room for two: "a", used first, goes.
    auto store = morwire::cache::MakeDiskStore(dir_, 2600, 1 << 16);
    EXPECT_EQ(store->TotalSize(), 2000u);
  }
  {
    auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
    EXPECT_FALSE(store->Load(names[0]));
    EXPECT_FALSE(store->Load(names[1]));
    EXPECT_EQ(store->Load(names[2]), std::string(1000, names[2][0]));
    EXPECT_EQ(store->Load(names[3]), std::string(1000, names[3][0]));
    for (int i = 0; i < 100; ++i) {
      store->Save(names[2], std::string(1000 + i, 'x'));
      store->Flush();
    }
  }
  uint64_t total = 0;
  for (const auto& item : fs::directory_iterator(dir_)) total += fs::file_size(item.path());
  EXPECT_LT(total, 6000u);
  auto store = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
  EXPECT_EQ(store->Load(names[2]), std::string(1099, 'x'));
  EXPECT_EQ(store->Load(names[3]), std::string(1000, names[3][0]));
}

// Two stores on one folder, as two engines on one storage path, save,
// load, remove and flush the same names at once, the second starting on
// what the first has written (so it may rewrite and delete the first's
// packs). Nothing either loads, and nothing a third store finds, is a mix.
TEST_F(CacheStoreTest, DiskStoresSharingAFolderCorruptNothing) {
  constexpr int kNames = 40;
  auto key = [](int i) { return "http://h/" + std::to_string(i); };
  auto check = [&](const std::optional<StoredResponse>& entry, int i) {
    if (!entry) return;
    EXPECT_EQ(entry->key, key(i));
    ASSERT_FALSE(entry->body.empty());
    EXPECT_EQ(entry->body, std::string(entry->body.size(), entry->body[0])) << i;
  };
  auto work = [&](CacheStore& store, char fill, int seed) {
    std::mt19937 random(seed);
    for (int round = 0; round < 400; ++round) {
      const int i = static_cast<int>(random() % kNames);
      const std::string name = EntryName(key(i));
      switch (random() % 5) {
        case 0:
          store.Remove(name);
          break;
        case 1:
          check(store.LoadEntry(name), i);
          break;
        case 2:
          store.Flush();
          break;
        default:
          store.SaveEntry(name, Entry(key(i), fill, 500 + random() % 3000));
      }
    }
  };
  auto first = morwire::cache::MakeDiskStore(dir_, 60000, 1 << 16);
  work(*first, 'f', 1);
  first->Flush();
  auto second = morwire::cache::MakeDiskStore(dir_, 60000, 1 << 16);
  std::thread other([&] { work(*second, 's', 2); });
  work(*first, 'g', 3);
  other.join();
  first.reset();
  second.reset();
  auto third = morwire::cache::MakeDiskStore(dir_, 1 << 20, 1 << 16);
  for (int i = 0; i < kNames; ++i) check(third->LoadEntry(EntryName(key(i))), i);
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

// A pack's write goes out in several system calls, cut within pieces and
// past the count of pieces one call takes: the file is the pieces joined,
// each byte once and in its place.
TEST_F(CacheStoreTest, WritePiecesLandsWholeWhateverTheirSizes) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  };
  const std::vector<Case> cases = {
      {"one piece of several writes", {(5u << 20) / 2}},
      {"pieces that straddle the writes", {700 * 1024, 0, 700 * 1024, 700 * 1024, 1, 900 * 1024}},
      {"more pieces than one call takes", std::vector<size_t>(3000, 1001)},
      {"a piece ending on a write's end", {1u << 20, 1u << 20, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> pieces;
    std::string whole;
    for (size_t size : c.sizes) {
      std::string piece(size, '\0');
      for (size_t i = 0; i < size; ++i) {
        piece[i] = static_cast<char>((i * 131 + pieces.size() * 7 + i / 4096) & 0xff);
      }
      whole += piece;
      pieces.push_back(std::move(piece));
    }
    const std::vector<std::string_view> views(pieces.begin(), pieces.end());
    const fs::path path = dir_ / "pack";
    ASSERT_TRUE(morwire::WritePieces(path, views));
    EXPECT_TRUE(ReadFile(path) == whole);
  }
}

// The layout's checksum is CRC-32C on every path: the published check
// values, and a bit-by-bit reference over lengths that end in each part of
// the three-stream loop, its joins and its tail, at every alignment, whole,
// by table alone, and summed in pieces.
TEST(CacheEntry, ChecksumIsCrc32cOnEveryPathAndInPieces) {
  using morwire::cache::EntryChecksum;
  using morwire::cache::TableChecksum;
  auto reference = [](std::string_view bytes) {
    uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
      crc ^= c;
      for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ ((crc & 1) ? 0x82f63b78u : 0);
    }
    return ~crc;
  };
  std::string ascending;
  for (int i = 0; i < 32; ++i) ascending.push_back(static_cast<char>(i));
  const struct {
    std::string bytes;
    uint32_t crc;
  } kKnown[] = {{"", 0},
                {"123456789", 0xe3069283u},
                {std::string(32, '\0'), 0x8a9136aau},
                {std::string(32, '\xff'), 0x62a8ab43u},
                {ascending, 0x46dd794eu}};
  for (const auto& c : kKnown) {
    EXPECT_EQ(EntryChecksum(c.bytes), c.crc) << c.bytes.size();
    EXPECT_EQ(TableChecksum(c.bytes), c.crc) << c.bytes.size();
  }
  std::mt19937 random(7);
  std::string data(7 * 1024 + 64, '\0');
  for (char& c : data) c = static_cast<char>(random());
  for (size_t length : {1u, 7u, 8u, 9u, 1023u, 3071u, 3072u, 3073u, 3080u, 6144u, 6150u, 7168u}) {
    for (size_t offset = 0; offset < 8; ++offset) {
      const std::string_view bytes = std::string_view(data).substr(offset, length);
      const uint32_t expected = reference(bytes);
      EXPECT_EQ(EntryChecksum(bytes), expected) << length << "@" << offset;
      EXPECT_EQ(TableChecksum(bytes), expected) << length << "@" << offset;
      morwire::cache::RunningChecksum pieces;
      for (size_t at = 0, step = 1; at < bytes.size(); at += step, step = step * 3 + 1) {
        pieces.Add(bytes.substr(at, step));
      }
      EXPECT_EQ(pieces.value(), expected) << length << "@" << offset;
      EXPECT_EQ(pieces.length(), length);
    }
  }
}

// A body summed as it arrived is written with that sum, the same bytes as
// one summed by the encoder; a decoded entry carries its checked sum. A sum
// that covers another length is not used, and a wrong one of the same length
// makes an entry that is refused when read, never one served.
TEST(CacheEntry, ABodySummedAsItArrivedIsWrittenWithItsSum) {
  StoredResponse entry = Entry("http://h/s", 'b', 5000);
  const std::string plain = morwire::cache::EncodeEntry(entry);
  for (size_t at = 0; at < entry.body.size(); at += 1000) {
    entry.body_checksum.Add(std::string_view(entry.body).substr(at, 1000));
  }
  EXPECT_EQ(morwire::cache::EncodeEntry(entry), plain);
  const auto decoded = morwire::cache::DecodeEntry(plain);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->body_checksum.length(), entry.body.size());
  EXPECT_EQ(decoded->body_checksum.value(), entry.body_checksum.value());
  EXPECT_EQ(morwire::cache::EncodeEntry(*decoded), plain);

  StoredResponse longer = entry;
  longer.body += "more";
  EXPECT_TRUE(morwire::cache::DecodeEntry(morwire::cache::EncodeEntry(longer)));
  StoredResponse changed = entry;
  changed.body[10] = 'x';
  EXPECT_FALSE(morwire::cache::DecodeEntry(morwire::cache::EncodeEntry(changed)));
}

}  // namespace

// Small entries saved while the writer is busy with a file of its own, or
// with a pack, wait for the next pack: the folder holds one file per large
// entry and packs, not a file for each small entry that came in meanwhile.
TEST_F(CacheStoreTest, DiskStoreSmallSavesDuringAWriteGoIntoPacks) {
  auto store = morwire::cache::MakeDiskStore(dir_, 1ull << 30, 1ull << 28);
  const std::string large(64 << 20, 'l');
  store->Save(EntryName("large"), large);
  constexpr int kSmall = 300;
  for (int i = 0; i < kSmall; ++i) {
    store->SaveEntry(EntryName("small" + std::to_string(i)),
                     Entry("small" + std::to_string(i), 's', 4096));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  store->Flush();
  int entry_files = 0;
  for (const auto& item : fs::directory_iterator(dir_)) {
    if (item.path().extension() == ".entry") ++entry_files;
  }
  EXPECT_EQ(entry_files, 1);
  auto reopened = morwire::cache::MakeDiskStore(dir_, 1ull << 30, 1ull << 28);
  for (int i = 0; i < kSmall; ++i) {
    const std::optional<StoredResponse> found =
        reopened->LoadEntry(EntryName("small" + std::to_string(i)));
    ASSERT_TRUE(found) << i;
    EXPECT_EQ(found->body, std::string(4096, 's'));
  }
  EXPECT_TRUE(reopened->Load(EntryName("large")) == large);
}
