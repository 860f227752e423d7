#include "hsts_cache_curl.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <unordered_map>

#include "log.h"

namespace morwire {

namespace {

// A file that someone filled with junk is read only this far.
constexpr size_t kMaxEntries = 10000;
constexpr size_t kMaxLine = 512;
// An expiry that only moved on by less than this is not worth a write: each
// response renews the policy from its own clock, so it moves on every second.
constexpr time_t kExpirySlack = 24 * 60 * 60;

// Seconds since the epoch of "YYYYMMDD HH:MM:SS"; -1 when it is not one.
time_t ParseExpiry(const std::string& text) {
  tm parts{};
  if (text.size() != 17 ||
      std::sscanf(text.c_str(), "%4d%2d%2d %2d:%2d:%2d", &parts.tm_year, &parts.tm_mon,
                  &parts.tm_mday, &parts.tm_hour, &parts.tm_min, &parts.tm_sec) != 6) {
    return -1;
  }
  parts.tm_year -= 1900;
  parts.tm_mon -= 1;
  return timegm(&parts);
}

}  // namespace

void HstsCache::Attach(CURL* easy) {
  if (!loaded_) Load();
  feeding_[easy] = 0;
  curl_easy_setopt(easy, CURLOPT_HSTS_CTRL, static_cast<long>(CURLHSTS_ENABLE));
  curl_easy_setopt(easy, CURLOPT_HSTSREADFUNCTION, &HstsCache::Read);
  curl_easy_setopt(easy, CURLOPT_HSTSREADDATA, this);
  curl_easy_setopt(easy, CURLOPT_HSTSWRITEFUNCTION, &HstsCache::Write);
  curl_easy_setopt(easy, CURLOPT_HSTSWRITEDATA, this);
}

bool HstsCache::Release(CURL* easy, bool collect) {
  feeding_.erase(easy);
  if (!collect) {
    // Turning HSTS off drops the handle's copy without handing it back.
    curl_easy_setopt(easy, CURLOPT_HSTS_CTRL, 0L);
    curl_easy_cleanup(easy);
    return false;
  }
  collected_.clear();
  collecting_ = true;
  curl_easy_cleanup(easy);  // hands every entry to Write
  collecting_ = false;
  if (SameAs(collected_)) return false;
  entries_ = std::move(collected_);
  collected_.clear();
  Save();
  return true;
}

// libcurl asks at the start of every transfer; a handle gets the entries
// once, at its first.
CURLSTScode HstsCache::Read(CURL* easy, curl_hstsentry* entry, void* self_ptr) {
  auto* self = static_cast<HstsCache*>(self_ptr);
  auto it = self->feeding_.find(easy);
  if (it == self->feeding_.end()) return CURLSTS_DONE;
  while (it->second < self->entries_.size()) {
    const Entry& next = self->entries_[it->second++];
    if (next.host.empty() || next.host.size() >= entry->namelen) continue;
    std::memcpy(entry->name, next.host.c_str(), next.host.size() + 1);
    entry->includeSubDomains = next.include_subdomains ? 1 : 0;
    std::snprintf(entry->expire, sizeof entry->expire, "%s", next.expire.c_str());
    return CURLSTS_OK;
  }
  it->second = kFed;
  return CURLSTS_DONE;
}

CURLSTScode HstsCache::Write(CURL*, curl_hstsentry* entry, curl_index*, void* self_ptr) {
  auto* self = static_cast<HstsCache*>(self_ptr);
  if (!self->collecting_ || !entry->name) return CURLSTS_DONE;
  if (self->collected_.size() >= kMaxEntries) return CURLSTS_DONE;
  self->collected_.push_back(
      {std::string(entry->name, strnlen(entry->name, entry->namelen)),
       entry->includeSubDomains != 0, std::string(entry->expire, strnlen(entry->expire, sizeof entry->expire))});
  return CURLSTS_OK;
}

// The file keeps the layout libcurl gives its own HSTS files, one host a line:
//   [.]host "YYYYMMDD HH:MM:SS"
// with a leading dot for a policy that covers subdomains.
void HstsCache::Load() {
  loaded_ = true;
  std::ifstream in(path_);
  std::string line;
  while (entries_.size() < kMaxEntries && std::getline(in, line)) {
    if (line.size() > kMaxLine || line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const size_t open = line.find('"', space);
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (space == std::string::npos || space == 0 || close == std::string::npos) continue;
    Entry entry;
    entry.host = line.substr(0, space);
    if (entry.host[0] == '.') {
      entry.include_subdomains = true;
      entry.host.erase(0, 1);
    }
    entry.expire = line.substr(open + 1, close - open - 1);
    if (!entry.host.empty()) entries_.push_back(std::move(entry));
  }
}

void HstsCache::Save() const {
  // Written aside and renamed over, so a crash mid-write leaves the old file.
  const std::string temp = path_ + ".tmp";
  {
    std::ofstream out(temp, std::ios::trunc);
    out << "# HSTS policies of this engine; a leading dot covers subdomains.\n";
    for (const Entry& entry : entries_) {
      out << (entry.include_subdomains ? "." : "") << entry.host << " \"" << entry.expire
          << "\"\n";
    }
    if (!out.flush()) {
      LogLine("could not write the HSTS cache \"%s\"", temp.c_str());
      std::remove(temp.c_str());
      return;
    }
  }
  if (std::rename(temp.c_str(), path_.c_str()) != 0) {
    LogLine("could not replace the HSTS cache \"%s\"", path_.c_str());
    std::remove(temp.c_str());
  }
}

bool HstsCache::SameAs(const std::vector<Entry>& other) const {
  if (other.size() != entries_.size()) return false;
  std::unordered_map<std::string, const Entry*> known;
  for (const Entry& entry : entries_) known[entry.host] = &entry;
  for (const Entry& entry : other) {
    auto it = known.find(entry.host);
    if (it == known.end() || it->second->include_subdomains != entry.include_subdomains) {
      return false;
    }
    if (it->second->expire == entry.expire) continue;
    const time_t before = ParseExpiry(it->second->expire);
    const time_t after = ParseExpiry(entry.expire);
    // A shortened policy is written at once; a renewed one only when it
    // moved on by a lot.
    if (before < 0 || after < before || after - before > kExpirySlack) return false;
  }
  return true;
}

}  // namespace morwire
