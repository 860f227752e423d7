// The cache's rules as tables: storability, freshness lifetime and its
// heuristic, age, dates, the merge of a 304, Vary keys, and the entry layout
// refusing anything that is not whole.
#include "cache/cache_policy.h"

#include <gtest/gtest.h>

#include "cache/cache_entry.h"

namespace {

using namespace morwire::cache;

// A fixed moment, so no expectation depends on the clock. It is in whole seconds because an HTTP
// date carries nothing finer, so a time written with FormatHttpDate and parsed again comes back
// equal.
constexpr Seconds kNow = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

// The statuses fall in three groups. 200, 301 and 404 are stored with no freshness given, 302 and
// 307 need max-age or Expires, and 206, 304 and 500 are refused even with max-age=60. A request
// with Authorization needs the response to carry public, must-revalidate or s-maxage; max-age
// alone does not do.
TEST(CachePolicy, Storable) {
  const struct {
    const char* name;
    Headers request;
    int status;
    Headers response;
    bool storable;
  } kCases[] = {
      {"plain 200", {}, 200, {}, true},
      {"max-age", {}, 200, {{"Cache-Control", "max-age=60"}}, true},
      {"private in a private cache", {}, 200, {{"Cache-Control", "private"}}, true},
      {"no-store", {}, 200, {{"Cache-Control", "max-age=60, no-store"}}, false},
      {"no-store on a second line",
       {},
       200,
       {{"Cache-Control", "max-age=60"}, {"cache-control", "No-Store"}},
       false},
      {"request no-store", {{"Cache-Control", "no-store"}}, 200, {}, false},
      {"206", {}, 206, {{"Cache-Control", "max-age=60"}}, false},
      {"304", {}, 304, {{"Cache-Control", "max-age=60"}}, false},
      {"500", {}, 500, {{"Cache-Control", "max-age=60"}}, false},
      {"301 by default", {}, 301, {}, true},
      {"404 by default", {}, 404, {}, true},
      {"302 without freshness", {}, 302, {}, false},
      {"302 with max-age", {}, 302, {{"Cache-Control", "max-age=5"}}, true},
      {"307 with Expires", {}, 307, {{"Expires", "Thu, 01 Jan 2099 00:00:00 GMT"}}, true},
      {"Vary *", {}, 200, {{"Vary", "Accept, *"}}, false},
      {"Authorization", {{"Authorization", "x"}}, 200, {{"Cache-Control", "max-age=60"}}, false},
      {"Authorization public", {{"Authorization", "x"}}, 200, {{"Cache-Control", "public"}}, true},
      {"Authorization must-revalidate",
       {{"Authorization", "x"}},
       200,
       {{"Cache-Control", "must-revalidate"}},
       true},
      {"Authorization s-maxage",
       {{"Authorization", "x"}},
       200,
       {{"Cache-Control", "s-maxage=5"}},
       true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(IsStorable(c.request, c.status, c.response), c.storable) << c.name;
  }
}

// The sources of a lifetime rank: max-age first, then Expires minus Date, then a tenth of the time
// from Last-Modified to Date. A malformed max-age or Expires gives 0, which makes the response
// stale at once and sends it to revalidation. For the heuristic, 1000 seconds since the last
// change give 100, while 100 days would give ten days and are capped at 86400 seconds.
TEST(CachePolicy, FreshnessLifetime) {
  // Date and the offsets in Expires and Last-Modified share one base, so the differences come out
  // exact: kNow + 300 less kNow is 300.
  const std::string now = FormatHttpDate(kNow);
  const struct {
    const char* name;
    int status;
    Headers response;
    Seconds lifetime;
  } kCases[] = {
      {"nothing", 200, {}, 0},
      {"max-age", 200, {{"Cache-Control", "max-age=60"}}, 60},
      {"max-age beats Expires",
       200,
       {{"Cache-Control", "max-age=60"}, {"Date", now}, {"Expires", FormatHttpDate(kNow + 999)}},
       60},
      {"quoted max-age", 200, {{"Cache-Control", "max-age=\"30\""}}, 30},
      {"malformed max-age is stale", 200, {{"Cache-Control", "max-age=abc"}}, 0},
      {"a comma inside quotes ends no directive",
       200,
       {{"Cache-Control", "private=\"X-A, max-age=0\", MAX-AGE=30"}},
       30},
      {"lines joined, an empty one skipped",
       200,
       {{"Cache-Control", " "}, {"cache-control", "max-age=40"}},
       40},
      {"s-maxage is for shared caches", 200, {{"Cache-Control", "s-maxage=60"}}, 0},
      {"Expires minus Date", 200, {{"Date", now}, {"Expires", FormatHttpDate(kNow + 300)}}, 300},
      {"Expires without Date", 200, {{"Expires", FormatHttpDate(kNow + 300)}}, 300},
      {"Expires in the past", 200, {{"Date", now}, {"Expires", FormatHttpDate(kNow - 300)}}, 0},
      {"invalid Expires", 200, {{"Expires", "0"}}, 0},
      {"heuristic: a tenth",
       200,
       {{"Date", now}, {"Last-Modified", FormatHttpDate(kNow - 1000)}},
       100},
      {"heuristic at most a day",
       200,
       {{"Date", now}, {"Last-Modified", FormatHttpDate(kNow - 100 * 86400)}},
       86400},
      {"heuristic not for 302",
       302,
       {{"Date", now}, {"Last-Modified", FormatHttpDate(kNow - 1000)}},
       0},
      {"Last-Modified after Date",
       200,
       {{"Date", now}, {"Last-Modified", FormatHttpDate(kNow + 10)}},
       0},
  };
  for (const auto& c : kCases) {
    // The last argument stands in for a missing Date: the case with Expires alone gets its 300
    // seconds by measuring from kNow.
    EXPECT_EQ(FreshnessLifetime(c.status, c.response, kNow), c.lifetime) << c.name;
  }
}

// Age adds up from what the response had on arrival and the time it has been held since. With Age
// 100 and five seconds held it is 105. A Date 50 seconds back counts as 50 even without an Age
// header, while a Date ahead of the response time counts as 0, never as a negative age.
TEST(CachePolicy, CurrentAge) {
  const struct {
    const char* name;
    Headers response;
    // The gap from here to response_time is the delay added to the Age header: sent at kNow - 3
    // and answered at kNow, an Age of 10 becomes 13.
    Seconds request_time;
    Seconds response_time;
    Seconds now;
    Seconds age;
  } kCases[] = {
      {"just received", {}, kNow, kNow, kNow, 0},
      {"resident time", {}, kNow, kNow, kNow + 30, 30},
      {"Age header", {{"Age", "100"}}, kNow, kNow, kNow + 5, 105},
      {"response delay added to Age", {{"Age", "10"}}, kNow - 3, kNow, kNow, 13},
      {"apparent age from Date", {{"Date", FormatHttpDate(kNow - 50)}}, kNow, kNow, kNow, 50},
      {"Date in the future counts nothing",
       {{"Date", FormatHttpDate(kNow + 50)}},
       kNow,
       kNow,
       kNow,
       0},
      {"bad Age ignored", {{"Age", "-5"}}, kNow, kNow, kNow, 0},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(CurrentAge(c.response, c.request_time, c.response_time, c.now), c.age) << c.name;
  }
}

TEST(CachePolicy, FreshForRequest) {
  const Headers fresh = {{"Cache-Control", "max-age=60"}};
  // A response is fresh only while its age is below its lifetime: with max-age=60 it still answers
  // at 59 seconds and no longer at exactly 60.
  EXPECT_TRUE(IsFreshFor({}, 200, fresh, kNow, kNow, kNow + 59));
  EXPECT_FALSE(IsFreshFor({}, 200, fresh, kNow, kNow, kNow + 60));
  EXPECT_FALSE(IsFreshFor({{"Cache-Control", "no-cache"}}, 200, fresh, kNow, kNow, kNow));
  EXPECT_FALSE(IsFreshFor({{"Pragma", "no-cache"}}, 200, fresh, kNow, kNow, kNow));
  // The request can tighten the limit but the stored lifetime stays as it was: 10 seconds old is
  // well within 60, yet over the 5 this request accepts.
  EXPECT_FALSE(IsFreshFor({{"Cache-Control", "max-age=5"}}, 200, fresh, kNow, kNow, kNow + 10));
  // no-cache in the response wins over its own max-age, so even at age 0 the entry must be
  // revalidated before use.
  EXPECT_FALSE(IsFreshFor({}, 200, {{"Cache-Control", "max-age=60, no-cache"}}, kNow, kNow, kNow));
}

// The first three texts are the same second in the three forms HTTP allows, among them a two-digit
// year and a day padded with a space. Bad text gives nullopt rather than 0, since 0 is itself a
// valid time, the epoch.
TEST(CachePolicy, HttpDates) {
  const struct {
    const char* text;
    std::optional<Seconds> when;
  } kCases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Tue, 14 Nov 2023 22:13:20 GMT", kNow},
      {"0", std::nullopt},
      {"", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 36 Nov 1994 08:49:37 GMT", std::nullopt},
  };
  for (const auto& c : kCases) EXPECT_EQ(ParseHttpDate(c.text), c.when) << c.text;
  EXPECT_EQ(FormatHttpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
}

TEST(CachePolicy, ValidatorsMergeAndVary) {
  const Headers stored = {{"ETag", "\"a\""},
                          {"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                          {"Content-Length", "5"},
                          {"Age", "100"},
                          {"X-Old", "1"}};
  // The ETag goes out with its quotes, as they are part of the validator, and Last-Modified is
  // sent back as the text that was received.
  EXPECT_EQ(ConditionalHeaders(stored),
            (Headers{{"If-None-Match", "\"a\""},
                     {"If-Modified-Since", "Sun, 06 Nov 1994 08:49:37 GMT"}}));
  // With neither validator there is nothing to ask a conditional request with, and the empty
  // result says so.
  EXPECT_TRUE(ConditionalHeaders({{"Cache-Control", "max-age=1"}}).empty());
  const Headers merged =
      MergeNotModified(stored, {{"ETag", "\"b\""}, {"Content-Length", "0"}, {"X-New", "2"}});
  // A field in the 304 replaces the stored one and moves to the end. Content-Length is the
  // exception: the 304's 0 would contradict the stored five-byte body, so 5 stays. The stored Age
  // goes too, because it described the earlier response and would make the renewed one look 100
  // seconds old.
  EXPECT_EQ(merged, (Headers{{"Last-Modified", "Sun, 06 Nov 1994 08:49:37 GMT"},
                             {"Content-Length", "5"},
                             {"X-Old", "1"},
                             {"ETag", "\"b\""},
                             {"X-New", "2"}}));
  // Names are lower-cased and gathered from each Vary line in order, so servers that spell them
  // differently lead to the same key.
  EXPECT_EQ(VaryNames({{"Vary", "Accept-Language, Accept"}, {"vary", "X-A"}}),
            (std::vector<std::string>{"accept-language", "accept", "x-a"}));
  const std::vector<std::string> names = {"accept-language"};
  // Header names compare without regard to case, but a different value must give a different key,
  // or a German reader could be served the English response.
  EXPECT_EQ(VaryKey(names, {{"accept-language", "en"}}),
            VaryKey(names, {{"Accept-Language", "en"}}));
  EXPECT_NE(VaryKey(names, {{"Accept-Language", "en"}}),
            VaryKey(names, {{"Accept-Language", "de"}}));
}

TEST(CacheEntry, RoundTripsAndRefusesWhatIsNotWhole) {
  StoredResponse entry;
  entry.key = "http://h/x";
  entry.status = 200;
  entry.status_text = "OK";
  entry.protocol = "http/1.1";
  // An empty header value has to survive as a header, not vanish.
  entry.headers = {{"A", "1"}, {"B", ""}};
  entry.vary = {"accept"};
  entry.request_time = kNow - 1;
  entry.response_time = kNow;
  // Long enough, and odd, for every stride of the checksum to run.
  entry.body = std::string("bo\0dy", 5) + std::string(70, 'z');
  const std::string bytes = EncodeEntry(entry);
  // The size is computed apart from the encoding, so a change to the layout has to be made in
  // both.
  EXPECT_EQ(EncodedSize(entry), bytes.size());
  const auto back = DecodeEntry(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->key, entry.key);
  EXPECT_EQ(back->headers, entry.headers);
  EXPECT_EQ(back->vary, entry.vary);
  EXPECT_EQ(back->response_time, kNow);
  EXPECT_EQ(back->body, entry.body);
  // Every truncation, and a flip of any byte, is refused.
  for (size_t size = 0; size < bytes.size(); ++size) {
    EXPECT_FALSE(DecodeEntry(bytes.substr(0, size))) << size;
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string flipped = bytes;
    // Flipping the lowest bit always changes the byte, whatever it held.
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    EXPECT_FALSE(DecodeEntry(flipped)) << i;
  }
  // Bytes after the body are read as an appended head, so a single stray one counts as a torn head
  // and the entry is refused.
  EXPECT_FALSE(DecodeEntry(bytes + "x"));
  EXPECT_EQ(EntryName("http://h/x").size(), 16u);
  EXPECT_NE(EntryName("http://h/x"), EntryName("http://h/y"));
}

// A revalidation appends a head: the entry then answers with it and the same
// body. An append cut anywhere, or a head written for another write of the
// body, drops the entry instead of serving the old head or a mixed one.
TEST(CacheEntry, AppendedHeadAnswersAndATornOneDropsTheEntry) {
  StoredResponse entry;
  entry.key = "http://h/x";
  entry.status = 200;
  entry.headers = {{"ETag", "\"1\""}, {"X-Rev", "1"}};
  entry.response_time = kNow;
  // The generation ties a head to one write of the body; an appended head must carry the same
  // number.
  entry.generation = 7;
  entry.body = std::string(100, 'b');
  const std::string bytes = EncodeEntry(entry);
  StoredResponse updated = entry;
  updated.headers = {{"ETag", "\"1\""}, {"X-Rev", "2"}};
  updated.response_time = kNow + 10;
  const std::string head = EncodeHead(updated);

  const auto back = DecodeEntry(bytes + head);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->headers, updated.headers);
  EXPECT_EQ(back->response_time, kNow + 10);
  EXPECT_EQ(back->body, entry.body);
  EXPECT_EQ(back->generation, 7u);
  updated.headers.back().second = "3";
  // With several heads appended the last one answers, here the third with X-Rev 3.
  EXPECT_EQ(DecodeEntry(bytes + head + EncodeHead(updated))->headers, updated.headers);

  // Starts at 1 because a cut at 0 leaves the bare entry, which is whole and decodes.
  for (size_t size = 1; size < head.size(); ++size) {
    EXPECT_FALSE(DecodeEntry(bytes + head.substr(0, size))) << size;
  }
  for (size_t i = 0; i < head.size(); ++i) {
    std::string flipped = head;
    flipped[i] = static_cast<char>(flipped[i] ^ 1);
    EXPECT_FALSE(DecodeEntry(bytes + flipped)) << i;
  }
  StoredResponse other = updated;
  // This head is intact and differs in its generation alone, so the refusal comes from the
  // mismatch, not from damage.
  other.generation = 8;
  EXPECT_FALSE(DecodeEntry(bytes + EncodeHead(other)));
  // The preamble gives the generation and body length that a head must agree with.
  ASSERT_TRUE(DecodePreamble(bytes));
  EXPECT_EQ(DecodePreamble(bytes)->generation, 7u);
  EXPECT_EQ(DecodePreamble(bytes)->body_length, 100u);
}

}  // namespace
