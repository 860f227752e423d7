// The HSTS file of an engine's storage path as the next start finds it, in
// whatever state a crash, a full disk or another program left it: read by
// the portable store (Upgrade, Note, a rewrite) and by the Linux backend's
// cache, which hands each entry to libcurl.
// Input: the file, a NUL, then a host the upgrade is asked about.
#include <curl/curl.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "backends/curl/hsts_cache_curl.h"
#include "hsts_store.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = orvex_fuzz::SplitFields(data, size, 2);
  const std::string dir = orvex_fuzz::FreshDir("hsts");
  const std::string path = dir + "/hsts.txt";
  orvex_fuzz::WriteFile(path, fields[0]);

  std::vector<morwire::HstsEntry> entries = morwire::LoadHstsFile(path);
  if (entries.size() > morwire::kMaxHstsEntries) __builtin_trap();
  // What the store writes, it reads back entry for entry.
  morwire::SaveHstsFile(path + ".copy", entries);
  const std::vector<morwire::HstsEntry> again = morwire::LoadHstsFile(path + ".copy");
  if (again.size() != entries.size()) __builtin_trap();
  for (size_t i = 0; i < again.size(); ++i) {
    if (again[i].host != entries[i].host || again[i].expire != entries[i].expire ||
        again[i].include_subdomains != entries[i].include_subdomains) {
      __builtin_trap();
    }
  }
  morwire::SameHstsEntries(entries, again);

  {
    morwire::HstsStore store(path);
    const std::string url = "http://" + fields[1] + "/";
    const std::string upgraded = store.Upgrade(url);
    if (upgraded != url && upgraded.rfind("https://", 0) != 0) __builtin_trap();
    store.Upgrade("http://" + (entries.empty() ? std::string("a.test") : entries[0].host) +
                  ":8080/x");
    store.Note("https://" + fields[1] + "/", "max-age=3600; includeSubDomains");
  }

  // libcurl asks for the entries when a transfer starts; a closed loopback
  // port ends the transfer at once.
  morwire::HstsCache cache(path);
  CURL* easy = curl_easy_init();
  cache.Attach(easy);
  curl_easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:1/");
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, 1000L);
  curl_easy_perform(easy);
  cache.Release(easy, true);
  return 0;
}
