// HSTS policies in the text layout both backends share, one host a line:
//   [.]host "YYYYMMDD HH:MM:SS"
// with a leading dot for a policy that covers subdomains, so one storage path
// serves either backend. The file functions are portable; `HstsStore` is the
// whole cache for a backend whose HTTP library keeps no HSTS of its own.
#ifndef MORWIRE_SRC_HSTS_STORE_H_
#define MORWIRE_SRC_HSTS_STORE_H_

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

namespace morwire {

struct HstsEntry {
  std::string host;
  bool include_subdomains = false;
  std::string expire;  // "YYYYMMDD HH:MM:SS", UTC
};

// A file that someone filled with junk is read only this far.
constexpr size_t kMaxHstsEntries = 10000;

// Missing or unreadable: no entries.
std::vector<HstsEntry> LoadHstsFile(const std::string& path);
// Written aside and renamed over; a failure is logged and leaves the old file.
void SaveHstsFile(const std::string& path, const std::vector<HstsEntry>& entries);
// Whether `after` is worth no write over `before`: the same hosts and flags,
// and expiries only renewed by a little.
bool SameHstsEntries(const std::vector<HstsEntry>& before, const std::vector<HstsEntry>& after);

// One engine's policies: read once, kept in memory, written when they change
// (never read or written with an empty path). Network thread only.
class HstsStore {
 public:
  explicit HstsStore(std::string path) : path_(std::move(path)) {}
  HstsStore(const HstsStore&) = delete;
  HstsStore& operator=(const HstsStore&) = delete;

  // `url` moved to https:// when it is http:// to a host under a live policy
  // (port 80 becomes the default, another explicit port stays); else `url`.
  std::string Upgrade(const std::string& url);
  // A Strict-Transport-Security value that came with a response to `url`;
  // only an https:// URL to a named host (not an address) sets a policy.
  void Note(const std::string& url, const std::string& header_value);

 private:
  void Load();

  std::string path_;
  bool loaded_ = false;
  std::vector<HstsEntry> entries_;  // as on disk
};

}  // namespace morwire

#endif  // MORWIRE_SRC_HSTS_STORE_H_
