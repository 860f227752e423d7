/*
 * Turns header lists, a status and clock readings into the decisions a cache has to make: whether
 * a response may be kept, whether it is still usable, and how to ask the origin about it again.
 * Raw header text goes through lookup and list splitting into parsed directives and dates, and the
 * storability and freshness rules work from those. IsFreshFor weighs CurrentAge against
 * FreshnessLifetime. For a stale entry, ConditionalHeaders supplies the question and
 * MergeNotModified folds the 304 into the stored headers. VaryNames and VaryKey work as a pair:
 * names from the response, values from a request.
 */
#include "cache/cache_policy.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "http_util.h"

namespace morwire::cache {

namespace {

// The cap takes effect once Last-Modified lies more than ten days before Date, since the heuristic
// grants a tenth of that gap.
constexpr Seconds kMaxHeuristicLifetime = 24 * 60 * 60;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Calls `each` with every item of a comma-separated list, trimmed, commas
// inside quoted strings kept, empty items skipped.
template <typename Each>
void ForEachListItem(std::string_view text, Each each) {
  bool quoted = false;
  size_t begin = 0;
  // Runs one step past the last character so that the final item, which no comma follows, is
  // passed on too. The text `no-cache="a, b", max-age=60` gives two items; an unclosed quote makes
  // the rest of the text one item. The views handed to `each` point into `text`.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] == '"') quoted = !quoted;
    if (i == text.size() || (text[i] == ',' && !quoted)) {
      std::string_view part = Trim(text.substr(begin, i - begin));
      if (!part.empty()) each(part);
      begin = i + 1;
    }
  }
}

// CombinedValue(headers, name) as a view: of the one line of `name` where
// there is one (the usual case, no copy), else of `joined`, which holds the
// lines joined.
std::string_view FieldValue(const Headers& headers, std::string_view name, std::string* joined) {
  const std::string* only = nullptr;
  for (const auto& [key, value] : headers) {
    if (!EqualsIgnoreCase(key, name)) continue;
    // Only a second matching line forces the copy. The result views either `headers` or `*joined`,
    // so both must stay alive and unchanged while it is in use.
    if (only != nullptr) {
      *joined = CombinedValue(headers, name);
      return *joined;
    }
    only = &value;
  }
  return only != nullptr ? Trim(*only) : std::string_view();
}

// A delta-seconds value; a malformed one is none, a huge one saturates.
std::optional<Seconds> ParseDelta(std::string_view text) {
  if (text.size() >= 2 && text.front() == '"' && text.back() == '"') {
    text = text.substr(1, text.size() - 2);
  }
  if (text.empty()) return std::nullopt;
  Seconds value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Clamping after each digit keeps the next multiplication by ten far inside 64 bits, so a
    // digit string of any length cannot overflow.
    value = std::min<Seconds>(value * 10 + (c - '0'), Seconds{1} << 31);
  }
  return value;
}

Seconds DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so January and February belong to the year before and a leap day
  // comes last. For 1970-01-01 this gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 *
  // 146097 + 135080 - 719468 is 0, the epoch.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int MonthIndex(std::string_view name) {
  static const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                        "jul", "aug", "sep", "oct", "nov", "dec"};
  for (int i = 0; i < 12; ++i) {
    if (EqualsIgnoreCase(name, kMonths[i])) return i + 1;
  }
  return 0;
}

bool IsHeuristicStatus(int status) {
  switch (status) {
    case 200:
    case 203:
    case 204:
    case 300:
    case 301:
    case 308:
    case 404:
    case 405:
    case 410:
    case 414:
    case 501:
      return true;
    default:
      return false;
  }
}

bool IsUnderstoodStatus(int status) {
  return IsHeuristicStatus(status) || status == 302 || status == 307;
}

}  // namespace

// An absent header and an empty one both give an empty string. Where the difference matters, as
// for Expires, HasHeader has to be asked as well.
std::string HeaderValue(const Headers& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (EqualsIgnoreCase(key, name)) return value;
  }
  return std::string();
}

std::string CombinedValue(const Headers& headers, std::string_view name) {
  std::string out;
  for (const auto& [key, value] : headers) {
    if (!EqualsIgnoreCase(key, name)) continue;
    if (!out.empty()) out += ", ";
    out += Trim(value);
  }
  return out;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return true;
  }
  return false;
}

CacheControl ParseCacheControl(const Headers& headers, bool is_request) {
  CacheControl cc;
  std::string joined;
  const std::string_view value = FieldValue(headers, "cache-control", &joined);
  ForEachListItem(value, [&cc](std::string_view directive) {
    // Without an '=' `eq` is npos, and substr(0, npos) takes the whole item as the name. A
    // repeated max-age overwrites the earlier one, so the last one counts.
    const size_t eq = directive.find('=');
    const std::string_view name = Trim(directive.substr(0, eq));
    const std::string_view argument =
        eq == std::string_view::npos ? std::string_view() : Trim(directive.substr(eq + 1));
    if (EqualsIgnoreCase(name, "no-store")) {
      cc.no_store = true;
    } else if (EqualsIgnoreCase(name, "no-cache")) {
      // With field names it still forbids reuse without revalidation here:
      // this cache does not strip single fields.
      cc.no_cache = true;
    } else if (EqualsIgnoreCase(name, "must-revalidate")) {
      cc.must_revalidate = true;
    } else if (EqualsIgnoreCase(name, "public")) {
      cc.is_public = true;
    } else if (EqualsIgnoreCase(name, "private")) {
      cc.is_private = true;
    } else if (EqualsIgnoreCase(name, "max-age")) {
      // A malformed max-age makes the response stale, not fresh forever.
      cc.max_age = ParseDelta(argument).value_or(0);
    } else if (EqualsIgnoreCase(name, "s-maxage")) {
      cc.s_maxage = ParseDelta(argument).value_or(0);
    }
  });
  if (is_request && value.empty() &&
      EqualsIgnoreCase(Trim(CombinedValue(headers, "pragma")), "no-cache")) {
    cc.no_cache = true;
  }
  return cc;
}

std::optional<Seconds> ParseHttpDate(std::string_view text) {
  text = Trim(text);
  char weekday[16] = {};
  char month[4] = {};
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  // sscanf needs a terminated string, which a view does not promise. A format counts only when all
  // seven fields convert; a failed try may leave some fields filled, but the one that succeeds
  // overwrites them all.
  const std::string copy(text);
  bool parsed = false;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d %3s %4d %2d:%2d:%2d GMT", weekday, &day, month,
                  &year, &hour, &minute, &second) == 7) {
    parsed = true;
  } else if (std::sscanf(copy.c_str(), "%15[A-Za-z], %2d-%3s-%2d %2d:%2d:%2d GMT", weekday, &day,
                         month, &year, &hour, &minute, &second) == 7) {
    // RFC 850: a two-digit year; one more than fifty years ahead is in the past.
    year += year < 70 ? 2000 : 1900;
    parsed = true;
  } else if (std::sscanf(copy.c_str(), "%15[A-Za-z] %3s %2d %2d:%2d:%2d %4d", weekday, month, &day,
                         &hour, &minute, &second, &year) == 7) {
    parsed = true;  // asctime
  }
  // Month 0 stands for both an unmatched format and an unknown month name, so the test below
  // rejects either. Second 60 passes, for a leap second.
  const int month_index = parsed ? MonthIndex(month) : 0;
  if (month_index == 0 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 60 ||
      year < 1900 || hour < 0 || minute < 0 || second < 0) {
    return std::nullopt;
  }
  return DaysFromCivil(year, static_cast<unsigned>(month_index), static_cast<unsigned>(day)) *
             86400 +
         hour * 3600 + minute * 60 + second;
}

std::string FormatHttpDate(Seconds when) {
  static const char* const kDays[] = {"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                        "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Division rounds toward zero, so times before the epoch are shifted first to round down. For -1
  // this gives day -1 and rest 86399, printed as Wed, 31 Dec 1969 23:59:59 GMT.
  int64_t days = when >= 0 ? when / 86400 : (when - 86399) / 86400;
  const int64_t rest = when - days * 86400;
  const char* weekday = kDays[((days % 7) + 7) % 7];
  // Civil from days.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  // Takes the leap days out before dividing by 365, undoing DaysFromCivil. A doe of 135080 gives
  // (135080 - 92 + 3 - 0) / 365 = 369; doy is then 306 and mp 10, which is January, day 1.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02u %s %04lld %02d:%02d:%02d GMT", weekday, d,
                kMonths[m - 1], static_cast<long long>(y), static_cast<int>(rest / 3600),
                static_cast<int>(rest / 60 % 60), static_cast<int>(rest % 60));
  return out;
}

bool IsStorable(const Headers& request_headers, int status, const Headers& response_headers) {
  // Tested before any header is parsed, so a status that is not kept costs no parsing. The other
  // overload repeats the test because it can be called directly.
  if (!IsUnderstoodStatus(status)) return false;
  return IsStorable(request_headers, ParseCacheControl(request_headers, true), status,
                    response_headers, ParseCacheControl(response_headers));
}

bool IsStorable(const Headers& request_headers, const CacheControl& request, int status,
                const Headers& response_headers, const CacheControl& response) {
  if (!IsUnderstoodStatus(status)) return false;
  if (request.no_store || response.no_store) return false;
  const std::vector<std::string> vary = VaryNames(response_headers);
  if (std::find(vary.begin(), vary.end(), "*") != vary.end()) return false;
  // The answer to a request with credentials is kept only if the response opts in through public,
  // must-revalidate or s-maxage; max-age alone is not enough.
  if (HasHeader(request_headers, "authorization") && !response.is_public &&
      !response.must_revalidate && !response.s_maxage) {
    return false;
  }
  const bool explicit_freshness = response.max_age || HasHeader(response_headers, "expires") ||
                                  response.is_public || response.is_private;
  return explicit_freshness || IsHeuristicStatus(status);
}

Seconds FreshnessLifetime(int status, const Headers& response_headers, Seconds response_time) {
  return FreshnessLifetime(status, response_headers, ParseCacheControl(response_headers),
                           response_time);
}

Seconds FreshnessLifetime(int status, const Headers& response_headers, const CacheControl& cc,
                          Seconds response_time) {
  // max-age wins over Expires even when it is 0. s-maxage is not consulted here, since it
  // addresses shared caches.
  if (cc.max_age) return *cc.max_age;
  const std::optional<Seconds> date = ParseHttpDate(HeaderValue(response_headers, "date"));
  const Seconds date_value = date.value_or(response_time);
  if (HasHeader(response_headers, "expires")) {
    // An invalid Expires (such as "0") means already expired.
    const std::optional<Seconds> expires = ParseHttpDate(HeaderValue(response_headers, "expires"));
    return expires ? std::max<Seconds>(0, *expires - date_value) : 0;
  }
  // A 302 marked only `public` passes IsStorable but gets lifetime 0 here, so IsFreshFor refuses
  // it.
  if (!IsHeuristicStatus(status)) return 0;
  const std::optional<Seconds> modified =
      ParseHttpDate(HeaderValue(response_headers, "last-modified"));
  if (!modified || *modified >= date_value) return 0;
  // A page last modified 5 days before its Date gets 432000 / 10 = 43200 seconds, half a day.
  return std::min(kMaxHeuristicLifetime, (date_value - *modified) / 10);
}

Seconds CurrentAge(const Headers& response_headers, Seconds request_time, Seconds response_time,
                   Seconds now) {
  const std::optional<Seconds> date = ParseHttpDate(HeaderValue(response_headers, "date"));
  // ParseDelta reads a view of a temporary string that dies at the end of this statement, so the
  // lookup and the parse must not be split without keeping the string.
  const Seconds age_value = ParseDelta(Trim(HeaderValue(response_headers, "age"))).value_or(0);
  const Seconds apparent_age = std::max<Seconds>(0, response_time - date.value_or(response_time));
  const Seconds response_delay = std::max<Seconds>(0, response_time - request_time);
  const Seconds corrected_age_value = age_value + response_delay;
  // The larger of two estimates is taken. With Date 990, Age 5, request sent at 1000 and answered
  // at 1004, the apparent age is 14 and the corrected one 5 + 4 = 9, so 14 counts; at now = 1064
  // the result is 14 + 60 = 74. The clamps to 0 keep clock skew from making an age negative.
  const Seconds corrected_initial_age = std::max(apparent_age, corrected_age_value);
  const Seconds resident_time = std::max<Seconds>(0, now - response_time);
  return corrected_initial_age + resident_time;
}

bool IsFreshFor(const Headers& request_headers, int status, const Headers& response_headers,
                Seconds request_time, Seconds response_time, Seconds now) {
  const CacheControl request = ParseCacheControl(request_headers, true);
  const CacheControl response = ParseCacheControl(response_headers);
  if (request.no_cache || response.no_cache) return false;
  const Seconds age = CurrentAge(response_headers, request_time, response_time, now);
  if (request.max_age && age > *request.max_age) return false;
  // Strictly greater: a response whose age equals its lifetime is already stale, so max-age=0 is
  // never fresh. The request's own max-age above still admits an equal age.
  return FreshnessLifetime(status, response_headers, response, response_time) > age;
}

// Validators are sent back exactly as they were stored, the date included, because an origin may
// compare them as plain text.
Headers ConditionalHeaders(const Headers& response_headers) {
  Headers out;
  const std::string etag = HeaderValue(response_headers, "etag");
  if (!etag.empty()) out.emplace_back("If-None-Match", etag);
  const std::string modified = HeaderValue(response_headers, "last-modified");
  if (!modified.empty()) out.emplace_back("If-Modified-Since", modified);
  return out;
}

Headers MergeNotModified(const Headers& stored, const Headers& not_modified) {
  static const char* const kKept[] = {"content-length", "content-encoding", "transfer-encoding",
                                      "content-range",  "connection",       "keep-alive"};
  auto kept = [](const std::string& name) {
    for (const char* keep : kKept) {
      if (EqualsIgnoreCase(name, keep)) return true;
    }
    return false;
  };
  auto updated = [&](const std::string& name) {
    return !kept(name) && HasHeader(not_modified, name);
  };
  Headers out;
  // Dropping every stored line of an updated name first lets a name with several lines be replaced
  // as a group, without leaving old and new mixed. Updated names therefore move to the end of the
  // list.
  for (const auto& header : stored) {
    // The stored Age told how old the first response was; the 304 is a new
    // response and carries its own age, or none.
    if (!updated(header.first) && !EqualsIgnoreCase(header.first, "age")) out.push_back(header);
  }
  for (const auto& header : not_modified) {
    // A 304 has no body, so its framing fields must not describe the stored one: a stored
    // Content-Length of 500 survives a 304 that says 0.
    if (!kept(header.first)) out.push_back(header);
  }
  return out;
}

std::vector<std::string> VaryNames(const Headers& response_headers) {
  std::vector<std::string> names;
  std::string joined;
  ForEachListItem(FieldValue(response_headers, "vary", &joined),
                  [&names](std::string_view name) { names.push_back(Lower(name)); });
  if (std::find(names.begin(), names.end(), "*") != names.end()) return {"*"};
  return names;
}

// Accept with the value a/b gives "accept:3:a/b\n". A missing header and an empty one give the
// same key, no names give an empty key, and the order of `names` matters, so keys compare only
// when built from the same list.
std::string VaryKey(const std::vector<std::string>& names, const Headers& request_headers) {
  std::string key;
  for (const std::string& name : names) {
    // Lengths make the key unambiguous whatever the values hold.
    const std::string value = CombinedValue(request_headers, name);
    key += name + ":" + std::to_string(value.size()) + ":" + value + "\n";
  }
  return key;
}

// Presence alone decides; the values are not looked at.
bool IsCallerConditional(const Headers& request_headers) {
  static const char* const kNames[] = {"if-none-match",       "if-modified-since", "if-match",
                                       "if-unmodified-since", "if-range",          "range"};
  for (const char* name : kNames) {
    if (HasHeader(request_headers, name)) return true;
  }
  return false;
}

}  // namespace morwire::cache
