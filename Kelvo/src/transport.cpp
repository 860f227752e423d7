/*
 * Text checks that need neither the network nor an operating system's HTTP library. OriginAllowed
 * judges from the text of a configured host whether requests may go there, and ParseRetryAfterMs
 * turns a header value into a wait in milliseconds. Both keep no state, and the caller passes in
 * the current time.
 */
#include "transport.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>

namespace kelvo {
namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text;
}

bool IsLoopbackHost(const std::string& host) {
  if (host == "localhost" || host == "[::1]") return true;
  // 127.0.0.0/8 written as a dotted quad.
  if (host.rfind("127.", 0) != 0) return false;
  int parts = 0;
  size_t i = 0;
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    if (dot == i || dot - i > 3) return false;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(host.data() + i, host.data() + dot, value);
    if (ec != std::errc() || end != host.data() + dot || value > 255) return false;
    ++parts;
    i = dot + 1;
  }
  return parts == 4;
}

int MonthIndex(const char* name) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i) {
    if (std::strncmp(name, kMonths[i], 3) == 0) return i + 1;
  }
  return 0;
}

// Days from 1970-01-01 to a Gregorian date. January and February count with the year before, which
// puts the leap day last. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080,
// so 584388 + 135080 - 719468 = 0.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

}  // namespace

bool OriginAllowed(const std::string& host, std::string* why) {
  std::string lower = Lower(host);
  std::string rest;
  bool https = false;
  if (lower.rfind("https://", 0) == 0) {
    https = true;
    rest = lower.substr(8);
  } else if (lower.rfind("http://", 0) == 0) {
    rest = lower.substr(7);
  } else {
    *why = "reporter host \"" + host + "\" is not an http(s) origin";
    return false;
  }
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  if (authority.empty() || authority.find('@') != std::string::npos) {
    *why = "reporter host \"" + host + "\" has no usable host name";
    return false;
  }
  if (https) return true;
  std::string name = authority;
  // Brackets are handled apart because an IPv6 address has colons of its own. Without a closing
  // one, npos + 1 wraps to 0 and the empty name fails the loopback test.
  if (name[0] == '[') {
    name = name.substr(0, name.find(']') + 1);
  } else {
    name = name.substr(0, name.find(':'));
  }
  if (IsLoopbackHost(name)) return true;
  *why = "reporter host \"" + host + "\" uses plain http off loopback; https is required";
  return false;
}

int64_t ParseRetryAfterMs(const std::string& value, int64_t now_ms) {
  std::string text = value;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  size_t start = text.find_first_not_of(" \t");
  if (start == std::string::npos) return -1;
  text = text.substr(start);
  int64_t seconds = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec == std::errc() && end == text.data() + text.size()) {
    // Capped at one day before the multiplication, so that a huge count cannot overflow: 120 gives
    // 120000, 999999 gives 86400000.
    return seconds < 0 ? -1 : std::min<int64_t>(seconds, 86400) * 1000;
  }
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  char wday[4] = {}, month[4] = {};
  int day = 0, year = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text.c_str(), "%3s %d %3s %d %d:%d:%d", wday, &day, month, &year, &hh, &mm,
                  &ss) != 7) {
    return -1;
  }
  int m = MonthIndex(month);
  // A year past four digits is no HTTP date, and would overflow below.
  if (m == 0 || day < 1 || day > 31 || year < 1 || year > 9999 || hh < 0 || hh > 23 || mm < 0 ||
      mm > 59 || ss < 0 || ss > 60) {
    return -1;
  }
  int64_t at_ms = (DaysFromCivil(year, m, day) * 86400 + hh * 3600 + mm * 60 + ss) * 1000;
  return std::max<int64_t>(0, at_ms - now_ms);
}

}  // namespace kelvo
