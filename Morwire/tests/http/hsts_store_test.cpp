// The portable HSTS cache: which answers set a policy, which URLs it
// upgrades, and that a second store on the same file sees it.
#include "hsts_store.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// One answer to feed to Note: the scheme and host of url decide whether and for whom the policy
// counts, and header is the policy text.
struct Answer {
  std::string url;
  std::string header;
};

// The answers are noted in order before request is upgraded. An expected equal to request means
// the URL must come back untouched; what labels the failure message.
struct Case {
  const char* what;
  std::vector<Answer> answers;
  std::string request;
  std::string expected;
};

// The address of name goes into the folder name, not its text, so spaces or other scripts never
// reach the path here. An address can come round again, so leftovers are removed first. The folder
// is created but hsts.txt is not: a store begins without a file.
std::string FreshPath(const char* name) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("hsts-store-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                    "-" + std::to_string(reinterpret_cast<uintptr_t>(name)));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return (dir / "hsts.txt").string();
}

TEST(HstsStore, AnswersSetPoliciesThatUpgradePlainUrls) {
  const std::string kHour = "max-age=3600";
  const std::string kHourSubs = "max-age=3600; includeSubDomains";
  // An explicit port 80 has to go, since https on it would reach the plain port, while 8080 stays
  // and only the scheme changes. The name xa.example ends with the text a.example but has no dot
  // before it, so includeSubDomains must not cover it.
  const Case cases[] = {
      {"covered host", {{"https://a.example/", kHour}}, "http://a.example/x?q=1", "https://a.example/x?q=1"},
      {"port 80 becomes the default", {{"https://a.example/", kHour}}, "http://a.example:80/x", "https://a.example/x"},
      {"another port stays", {{"https://a.example/", kHour}}, "http://a.example:8080/x", "https://a.example:8080/x"},
      {"host names match without case", {{"https://A.Example/", kHour}}, "http://a.EXAMPLE/", "https://a.EXAMPLE/"},
      {"subdomain without the flag", {{"https://a.example/", kHour}}, "http://b.a.example/", "http://b.a.example/"},
      {"subdomain with the flag", {{"https://a.example/", kHourSubs}}, "http://b.a.example/", "https://b.a.example/"},
      {"a longer name is no subdomain", {{"https://a.example/", kHourSubs}}, "http://xa.example/", "http://xa.example/"},
      {"quoted max-age", {{"https://a.example/", "max-age=\"60\""}}, "http://a.example/", "https://a.example/"},
      {"over plain http", {{"http://a.example/", kHour}}, "http://a.example/", "http://a.example/"},
      {"an address host", {{"https://127.0.0.1/", kHour}}, "http://127.0.0.1/", "http://127.0.0.1/"},
      {"two max-age values", {{"https://a.example/", "max-age=60; max-age=70"}}, "http://a.example/", "http://a.example/"},
      {"max-age not a number", {{"https://a.example/", "max-age=soon"}}, "http://a.example/", "http://a.example/"},
      {"max-age=0 drops the policy", {{"https://a.example/", kHour}, {"https://a.example/", "max-age=0"}},
       "http://a.example/", "http://a.example/"},
      {"https stays as it is", {{"https://a.example/", kHour}}, "https://a.example/", "https://a.example/"},
  };
  for (const Case& k : cases) {
    const std::string path = FreshPath(k.what);
    morwire::HstsStore store(path);
    // Order matters for the max-age=0 row: the first answer sets the policy that the second one
    // drops.
    for (const Answer& a : k.answers) store.Note(a.url, a.header);
    EXPECT_EQ(store.Upgrade(k.request), k.expected) << k.what;
    // What one engine learnt, the next one reads from the storage path.
    morwire::HstsStore next(path);
    // The first store is still alive here, so the file must already be up to date when Note
    // returns, not only after destruction. For the max-age=0 row this also shows that the removal
    // reached the file.
    EXPECT_EQ(next.Upgrade(k.request), k.expected) << k.what << " (second store)";
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
  }
}

// The store's path is UTF-8 text whatever the system's code page: the file
// is written, replaced and read back under folders named in any script.
TEST(HstsStore, PathsWithNamesInAnyScriptAreWrittenAndReadBack) {
  for (const std::string name : {"Zürich", "ユーザー"}) {
    // Going through u8string makes the library take the bytes as UTF-8; a plain std::string would
    // be read in the system code page on Windows.
    const std::filesystem::path dir = std::filesystem::path(FreshPath(name.c_str())).parent_path() /
                                      std::u8string(name.begin(), name.end());
    std::filesystem::create_directories(dir);
    // The way back avoids dir.string() for the same reason: the UTF-8 bytes are copied unchanged
    // into the string the store takes.
    const std::u8string file = (dir / "hsts.txt").u8string();
    const std::string path(file.begin(), file.end());
    {
      morwire::HstsStore store(path);
      store.Note("https://a.example/", "max-age=3600");
      // A second policy replaces the file written for the first.
      store.Note("https://b.example/", "max-age=3600");
    }
    // Looking through the filesystem path shows that the file lies under the properly named
    // folder; a store that misread the bytes could still read back its own file elsewhere.
    EXPECT_TRUE(std::filesystem::is_regular_file(dir / "hsts.txt")) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "hsts.txt.tmp")) << name;
    morwire::HstsStore next(path);
    // Both hosts must be there: the second write has to carry the first policy along.
    EXPECT_EQ(next.Upgrade("http://a.example/"), "https://a.example/") << name;
    EXPECT_EQ(next.Upgrade("http://b.example/"), "https://b.example/") << name;
    std::filesystem::remove_all(dir.parent_path());
  }
}

}  // namespace
