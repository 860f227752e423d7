#include "hsts_store.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <unordered_map>

#include "file_path.h"
#include "log.h"

namespace morwire {

namespace {

constexpr size_t kMaxLine = 512;
// An expiry that only moved on by less than this is not worth a write: each
// response renews the policy from its own clock, so it moves on every second.
constexpr time_t kExpirySlack = 24 * 60 * 60;
// A larger max-age is held to this, so the expiry stays a four-digit year.
constexpr long long kMaxAgeCap = 100LL * 365 * 24 * 60 * 60;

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
#ifdef _WIN32
  return _mkgmtime(&parts);
#else
  return timegm(&parts);
#endif
}

std::string FormatExpiry(time_t when) {
  tm parts{};
#ifdef _WIN32
  if (gmtime_s(&parts, &when) != 0) return {};
#else
  if (!gmtime_r(&when, &parts)) return {};
#endif
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d %02d:%02d:%02d", parts.tm_year + 1900,
                parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
  return text;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string Trim(const std::string& text) {
  size_t begin = 0, end = text.size();
  while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
  while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
  return text.substr(begin, end - begin);
}

// Where the authority of `url` after `scheme` ("http://") sits, and its host
// (lowercase, without a trailing dot) and port text. False when `url` has
// another scheme or no host.
struct Authority {
  size_t begin = 0;  // after "scheme://"
  size_t end = 0;    // at the path, query, fragment or end
  size_t host_begin = 0;
  std::string host;
  std::string port;  // empty when not given
  bool bracketed = false;
};

bool SplitAuthority(const std::string& url, const char* scheme, Authority* out) {
  const std::string prefix = std::string(scheme) + "://";
  if (url.size() <= prefix.size() || Lower(url.substr(0, prefix.size())) != prefix) return false;
  out->begin = prefix.size();
  out->end = url.find_first_of("/?#", out->begin);
  if (out->end == std::string::npos) out->end = url.size();
  const size_t at = url.rfind('@', out->end - 1);
  out->host_begin = at != std::string::npos && at >= out->begin ? at + 1 : out->begin;
  std::string hostport = url.substr(out->host_begin, out->end - out->host_begin);
  if (!hostport.empty() && hostport[0] == '[') {
    out->bracketed = true;
    const size_t close = hostport.find(']');
    if (close == std::string::npos) return false;
    out->host = hostport.substr(1, close - 1);
    if (close + 1 < hostport.size() && hostport[close + 1] == ':') out->port = hostport.substr(close + 2);
  } else {
    const size_t colon = hostport.rfind(':');
    out->host = hostport.substr(0, colon);
    if (colon != std::string::npos) out->port = hostport.substr(colon + 1);
  }
  out->host = Lower(out->host);
  while (!out->host.empty() && out->host.back() == '.') out->host.pop_back();
  return !out->host.empty();
}

// Addresses get no policy: HSTS names hosts, and an address says nothing of
// who answers on it later.
bool IsAddress(const Authority& authority) {
  if (authority.bracketed || authority.host.find(':') != std::string::npos) return true;
  for (char c : authority.host) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '.') return false;
  }
  return true;
}

}  // namespace

std::vector<HstsEntry> LoadHstsFile(const std::string& path) {
  std::vector<HstsEntry> entries;
  std::ifstream in(FilePath(path));
  std::string line;
  while (entries.size() < kMaxHstsEntries && std::getline(in, line)) {
    if (line.size() > kMaxLine || line.empty() || line[0] == '#') continue;
    const size_t space = line.find(' ');
    const size_t open = line.find('"', space);
    const size_t close = open == std::string::npos ? open : line.find('"', open + 1);
    if (space == std::string::npos || space == 0 || close == std::string::npos) continue;
    HstsEntry entry;
    entry.host = line.substr(0, space);
    if (entry.host[0] == '.') {
      entry.include_subdomains = true;
      entry.host.erase(0, 1);
    }
    entry.expire = line.substr(open + 1, close - open - 1);
    if (!entry.host.empty()) entries.push_back(std::move(entry));
  }
  return entries;
}

void SaveHstsFile(const std::string& path, const std::vector<HstsEntry>& entries) {
  // Written aside and renamed over, so a crash mid-write leaves the old file.
  const std::string temp = path + ".tmp";
  std::error_code ignored;
  {
    std::ofstream out(FilePath(temp), std::ios::trunc);
    out << "# HSTS policies of this engine; a leading dot covers subdomains.\n";
    for (const HstsEntry& entry : entries) {
      out << (entry.include_subdomains ? "." : "") << entry.host << " \"" << entry.expire
          << "\"\n";
    }
    if (!out.flush()) {
      LogLine("could not write the HSTS cache \"%s\"", temp.c_str());
      std::filesystem::remove(FilePath(temp), ignored);
      return;
    }
  }
  if (!RenameOver(FilePath(temp), FilePath(path))) {
    LogLine("could not replace the HSTS cache \"%s\"", path.c_str());
    std::filesystem::remove(FilePath(temp), ignored);
  }
}

bool SameHstsEntries(const std::vector<HstsEntry>& before, const std::vector<HstsEntry>& after) {
  if (after.size() != before.size()) return false;
  std::unordered_map<std::string, const HstsEntry*> known;
  for (const HstsEntry& entry : before) known[entry.host] = &entry;
  for (const HstsEntry& entry : after) {
    auto it = known.find(entry.host);
    if (it == known.end() || it->second->include_subdomains != entry.include_subdomains) {
      return false;
    }
    if (it->second->expire == entry.expire) continue;
    const time_t was = ParseExpiry(it->second->expire);
    const time_t now = ParseExpiry(entry.expire);
    // A shortened policy is written at once; a renewed one only when it
    // moved on by a lot.
    if (was < 0 || now < was || now - was > kExpirySlack) return false;
  }
  return true;
}

void HstsStore::Load() {
  loaded_ = true;
  if (path_.empty()) return;  // an engine without a storage path keeps its policies in memory
  entries_ = LoadHstsFile(path_);
  for (HstsEntry& entry : entries_) entry.host = Lower(entry.host);
}

std::string HstsStore::Upgrade(const std::string& url) {
  Authority authority;
  if (!SplitAuthority(url, "http", &authority) || IsAddress(authority)) return url;
  if (!loaded_) Load();
  const time_t now = std::time(nullptr);
  bool covered = false;
  for (const HstsEntry& entry : entries_) {
    const std::string& host = authority.host;
    const bool exact = host == entry.host;
    const bool below = entry.include_subdomains && host.size() > entry.host.size() &&
                       host.compare(host.size() - entry.host.size(), entry.host.size(), entry.host) == 0 &&
                       host[host.size() - entry.host.size() - 1] == '.';
    if ((exact || below) && ParseExpiry(entry.expire) > now) {
      covered = true;
      break;
    }
  }
  if (!covered) return url;
  // Port 80 is plain HTTP's own; the TLS default takes its place. Another
  // explicit port is kept, as the server named it.
  size_t authority_end = authority.end;
  if (authority.port == "80" || authority.port.empty()) {
    authority_end = authority.end - (authority.port.empty() ? 0 : authority.port.size() + 1);
    // A bare "host:" keeps nothing of the colon either.
    if (authority.port.empty() && authority_end > authority.begin && url[authority_end - 1] == ':') {
      --authority_end;
    }
  }
  return "https://" + url.substr(authority.begin, authority_end - authority.begin) +
         url.substr(authority.end);
}

void HstsStore::Note(const std::string& url, const std::string& header_value) {
  Authority authority;
  if (!SplitAuthority(url, "https", &authority) || IsAddress(authority)) return;
  long long max_age = -1;
  bool include_subdomains = false;
  size_t start = 0;
  while (start <= header_value.size()) {
    size_t semicolon = header_value.find(';', start);
    if (semicolon == std::string::npos) semicolon = header_value.size();
    const std::string directive = Trim(header_value.substr(start, semicolon - start));
    start = semicolon + 1;
    const size_t equals = directive.find('=');
    const std::string name = Lower(Trim(directive.substr(0, equals)));
    std::string value = equals == std::string::npos ? "" : Trim(directive.substr(equals + 1));
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (name == "max-age") {
      // A header that says max-age twice, or not as a number, says nothing.
      if (max_age >= 0 || value.empty() || value.find_first_not_of("0123456789") != std::string::npos) {
        return;
      }
      max_age = value.size() > 12 ? kMaxAgeCap : std::min(std::stoll(value), kMaxAgeCap);
    } else if (name == "includesubdomains") {
      include_subdomains = true;
    }
  }
  if (max_age < 0) return;
  if (!loaded_) Load();
  std::vector<HstsEntry> next;
  next.reserve(entries_.size() + 1);
  for (const HstsEntry& entry : entries_) {
    if (entry.host != authority.host) next.push_back(entry);
  }
  // max-age=0 is the server taking its policy back.
  if (max_age > 0) {
    if (next.size() >= kMaxHstsEntries) return;
    next.push_back({authority.host, include_subdomains,
                    FormatExpiry(std::time(nullptr) + static_cast<time_t>(max_age))});
  }
  if (SameHstsEntries(entries_, next)) return;
  entries_ = std::move(next);
  if (!path_.empty()) SaveHstsFile(path_, entries_);
}

}  // namespace morwire
