// What a server sends back, read the same by every backend: Location
// references made absolute, status lines, and head lines to a ResponseHead.
#include "http_util.h"

#include <gtest/gtest.h>

#include <string>

#include "response_head_parser.h"

namespace {

using morwire::ResolveReference;
using morwire::ResponseHeadParser;

// The base has a directory part "/b/c/", a last segment "d;p" and a query, so each kind of
// reference shows which parts it keeps. "?y" keeps "d;p" and replaces the query, and "#s" keeps
// the query too. "../../g" climbs from "/b/c/" to "/" and gives "/g"; in "../../../g" the third
// step has nothing left to remove. In "g;x=1/../y" the whole segment "g;x=1" goes, parameter
// included.
TEST(ResolveReference, FollowsReferenceResolutionOnTheStandardExamples) {
  // The normal and abnormal examples of RFC 3986 section 5.4.
  const char* kBase = "http://a/b/c/d;p?q";
  const struct {
    const char* reference;
    const char* resolved;
  } kCases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ResolveReference(kBase, c.reference), c.resolved) << c.reference;
  }
}

// The scheme and host come back in lower case while the port stays as given. A space or tab inside
// the reference, or a base that is not a URL, yields the same empty string as an empty reference.
// The ftp row shows that the resolver does not filter schemes, so a caller that follows only some
// of them must check the result itself.
TEST(ResolveReference, HandlesWhatRedirectsMeet) {
  const struct {
    const char* base;
    const char* reference;
    const char* resolved;  // "" when there is nothing to follow
  } kCases[] = {
      {"http://127.0.0.1:8080/three", "four", "http://127.0.0.1:8080/four"},
      {"http://127.0.0.1:8080", "next", "http://127.0.0.1:8080/next"},
      {"http://h/a/b?q#f", "", ""},
      {"http://h/a", "HTTPS://Other:444", "https://Other:444/"},
      {"https://h/a/b", "//cdn.example/x?y", "https://cdn.example/x?y"},
      {"http://[::1]:81/a/b", "../c", "http://[::1]:81/c"},
      {"http://h/a", "/with space", ""},
      {"http://h/a", "/tab\there", ""},
      {"http://h/a", "ftp://h/file", "ftp://h/file"},
      {"not a url", "/x", ""},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(ResolveReference(c.base, c.reference), c.resolved) << c.base << " + " << c.reference;
  }
}

// The return value and well_formed answer different questions: a line can be recognised as a
// status line and still be malformed. The malformed rows fix what is salvaged: "abc" leaves the
// status 0 but keeps the reason, and "2000" yields its first three digits, 200, with the reason
// "Big".
TEST(ParseStatusLine, ReadsStatusAndReasonAndTellsWhetherTheLineIsWellFormed) {
  const struct {
    const char* line;
    bool is_status;
    int status;
    const char* reason;
    bool well_formed;
  } kCases[] = {
      {"HTTP/1.1 200 OK", true, 200, "OK", true},
      {"HTTP/1.0 404 Not Found", true, 404, "Not Found", true},
      {"HTTP/2 204", true, 204, "", true},
      {"HTTP/1.1 301 Moved  Permanently", true, 301, "Moved  Permanently", true},
      {"HTTP/1.1 abc OK", true, 0, "OK", false},
      {"HTTP/7.2 200 OK", true, 200, "OK", false},
      {"HTTP/1.1 2000 Big", true, 200, "Big", false},
      {"HTTP/1.1", true, 0, "", false},
      {"hello, no status line", false, 0, "", false},
      {"", false, 0, "", false},
  };
  for (const auto& c : kCases) {
    morwire::StatusLine parsed;
    ASSERT_EQ(morwire::ParseStatusLine(c.line, &parsed), c.is_status) << c.line;
    // For a line that is not a status line the other columns are only fillers, and nothing is
    // compared with them.
    if (!c.is_status) continue;
    EXPECT_EQ(parsed.status, c.status) << c.line;
    EXPECT_EQ(parsed.reason, c.reason) << c.line;
    EXPECT_EQ(parsed.well_formed, c.well_formed) << c.line;
  }
}

// The second status line starts a new head, so X-Interim from the 100 response must not reach the
// result. Values lose blanks and tabs at both ends, and a continuation is joined to the value
// before it with one space, giving "first second".
TEST(ResponseHeadParser, LinesOneAtATimeMakeTheFinalHeadAfterInterimOnes) {
  ResponseHeadParser parser;
  using Line = ResponseHeadParser::Line;
  EXPECT_EQ(parser.Feed("X-Before: any head\r\n"), Line::kSkipped);
  EXPECT_EQ(parser.Feed("HTTP/1.1 100 Continue\r\n"), Line::kStatus);
  EXPECT_EQ(parser.Feed("X-Interim: 1\r\n"), Line::kField);
  EXPECT_EQ(parser.Feed("\r\n"), Line::kEnd);
  EXPECT_EQ(parser.Feed("HTTP/1.1 302 Found\r\n"), Line::kStatus);
  EXPECT_EQ(parser.Feed("Location:   /next \t\r\n"), Line::kField);
  EXPECT_EQ(parser.Feed("X-Folded: first\r\n"), Line::kField);
  EXPECT_EQ(parser.Feed("   second  \r\n"), Line::kContinuation);
  EXPECT_EQ(parser.Feed("no colon here\r\n"), Line::kSkipped);
  EXPECT_EQ(parser.Feed("Empty:\r\n"), Line::kField);
  EXPECT_EQ(parser.Feed("\r\n"), Line::kEnd);
  const morwire::ResponseHead head = parser.TakeHead();
  EXPECT_EQ(head.status, 302);
  EXPECT_EQ(head.status_text, "Found");
  // The whole list is compared in order, so a skipped line or an interim field that slipped in
  // would fail here.
  EXPECT_EQ(head.headers, (morwire::HeaderList{
                              {"Location", "/next"}, {"X-Folded", "first second"}, {"Empty", ""}}));
  EXPECT_EQ(morwire::RedirectTarget(head, "http://h/a/b"), "http://h/next");
}

// The block mixes CRLF with a bare LF after "A: 1", and both end a line. Reading stops at the
// blank line, so "C" is not a header.
TEST(ResponseHeadParser, AWholeHeadMustBeginWithItsStatusLine) {
  ResponseHeadParser parser;
  ASSERT_TRUE(parser.FeedBlock("HTTP/1.0 200 OK\r\nA: 1\nB: 2\r\n\r\nC: after the head\r\n"));
  EXPECT_EQ(parser.status_line().version, "1.0");
  EXPECT_EQ(parser.TakeHead().headers, (morwire::HeaderList{{"A", "1"}, {"B", "2"}}));

  // Feed skips stray lines until a status line comes, but FeedBlock fails when the first line is
  // not one, even if a valid one follows.
  ResponseHeadParser no_status;
  EXPECT_FALSE(no_status.FeedBlock("hello\r\nHTTP/1.1 200 OK\r\n\r\n"));
  EXPECT_FALSE(ResponseHeadParser().FeedBlock(""));
}

// The field name is in lower case here and capitalised in the parser test above, so the lookup
// must ignore case. 299 and 400 are the nearest statuses on either side of the 3xx range.
TEST(RedirectTarget, OnlyA3xxHeadWithALocationPointsAnywhere) {
  morwire::ResponseHead head;
  head.headers = {{"location", "/there"}};
  for (int status : {200, 204, 299, 400, 500}) {
    head.status = status;
    EXPECT_EQ(morwire::RedirectTarget(head, "http://h/"), "") << status;
  }
  head.status = 307;
  EXPECT_EQ(morwire::RedirectTarget(head, "http://h/x"), "http://h/there");
  head.headers.clear();
  EXPECT_EQ(morwire::RedirectTarget(head, "http://h/x"), "");
}

// Long values go through the wide look, whose tail is looked at byte by
// byte: a control byte is found wherever it sits, and nothing else changes.
TEST(ReplaceControlBytes, FindsAControlByteAnywhereInALongValue) {
  // The tab and the bytes above 0x7f must survive. Where char is signed, \xc3 is negative, so a
  // plain "less than space" comparison would wrongly replace it.
  const std::string kLong = "Fri, 25 Dec 2026 15:06:08 GMT; \xc3\xa9t\xc3\xa9\tok";
  std::string clean = kLong;
  morwire::ReplaceControlBytes(&clean);
  EXPECT_EQ(clean, kLong);
  for (const char bad : {'\x01', '\x0a', '\x0d', '\x1f', '\x7f'}) {
    // The first and last positions are left out because a blank at either end is trimmed, which
    // would change the length; inside, one byte becomes one space.
    for (size_t at = 1; at + 1 < kLong.size(); ++at) {
      std::string value = kLong;
      value[at] = bad;
      std::string expected = kLong;
      expected[at] = ' ';
      morwire::ReplaceControlBytes(&value);
      EXPECT_EQ(value, expected) << "byte " << static_cast<int>(bad) << " at " << at;
    }
  }
  // At either end it goes with the blanks around it.
  std::string edged = "\x01 " + kLong + "\x7f";
  morwire::ReplaceControlBytes(&edged);
  EXPECT_EQ(edged, kLong);
}

}  // namespace
