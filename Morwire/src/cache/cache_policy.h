// What a private HTTP cache may keep and for how long: storability, freshness
// and age, validators, Vary and the merge of a 304. Pure functions over
// header lists, so every rule is checked on its own in a table of cases.
#ifndef MORWIRE_SRC_CACHE_CACHE_POLICY_H_
#define MORWIRE_SRC_CACHE_CACHE_POLICY_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morwire::cache {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Seconds since the epoch.
using Seconds = int64_t;

struct CacheControl {
  bool no_store = false;
  bool no_cache = false;
  bool must_revalidate = false;
  bool is_public = false;
  bool is_private = false;
  std::optional<Seconds> max_age;
  std::optional<Seconds> s_maxage;
};

// Every Cache-Control line of `headers`, directives joined. A request's
// "Pragma: no-cache" counts as no-cache when it carries no Cache-Control.
CacheControl ParseCacheControl(const Headers& headers, bool is_request = false);

// IMF-fixdate, RFC 850 and asctime forms; none for anything else.
std::optional<Seconds> ParseHttpDate(std::string_view text);
std::string FormatHttpDate(Seconds when);

// First value of `name`, any case; empty when absent.
std::string HeaderValue(const Headers& headers, std::string_view name);
// Every value of `name` joined with ", ", as one field line would carry them.
std::string CombinedValue(const Headers& headers, std::string_view name);
bool HasHeader(const Headers& headers, std::string_view name);

// A final response a private cache may keep for a later GET: RFC 9111
// section 3, for the statuses this cache understands (no partial content).
bool IsStorable(const Headers& request_headers, int status, const Headers& response_headers);
// The same, with the Cache-Control of each side already parsed
// (ParseCacheControl(request_headers, true) and of response_headers).
bool IsStorable(const Headers& request_headers, const CacheControl& request, int status,
                const Headers& response_headers, const CacheControl& response);

// How long the response stays fresh: max-age, else Expires minus Date, else a
// tenth of the time since Last-Modified (at most a day) for a status that is
// cacheable by default; 0 when nothing says.
Seconds FreshnessLifetime(int status, const Headers& response_headers, Seconds response_time);
// The same, with `response` the parsed Cache-Control of response_headers.
Seconds FreshnessLifetime(int status, const Headers& response_headers, const CacheControl& response,
                          Seconds response_time);

// The response's current age (RFC 9111 section 4.2.3).
Seconds CurrentAge(const Headers& response_headers, Seconds request_time, Seconds response_time,
                   Seconds now);

// Whether a stored response may answer `request_headers` now without asking
// the origin: fresh, and neither side demands revalidation.
bool IsFreshFor(const Headers& request_headers, int status, const Headers& response_headers,
                Seconds request_time, Seconds response_time, Seconds now);

// If-None-Match / If-Modified-Since for the stored response's validators;
// empty when it has none.
Headers ConditionalHeaders(const Headers& response_headers);

// The stored headers updated by those of a 304: each name the 304 carries
// replaces the stored lines of that name, but the body's framing stays; the
// stored Age goes.
Headers MergeNotModified(const Headers& stored, const Headers& not_modified);

// Names listed by Vary, lower case; "*" alone when it says "*".
std::vector<std::string> VaryNames(const Headers& response_headers);

// The request's values of the Vary names, one string per name: what a
// stored response must match.
std::string VaryKey(const std::vector<std::string>& names, const Headers& request_headers);

// Requests a cache lets through untouched: conditional or ranged ones, which
// the caller manages itself.
bool IsCallerConditional(const Headers& request_headers);

}  // namespace morwire::cache

#endif  // MORWIRE_SRC_CACHE_CACHE_POLICY_H_
