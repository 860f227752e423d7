/*
 * Builds a ResponseHead from raw header lines and finds the redirect target in it. Feed works as a
 * small state machine: a status line opens a new head at any time, fields count only while a head
 * is open, and a blank line closes it. FeedBlock cuts a whole head into lines and runs them
 * through Feed. A finished head stays in the parser until TakeHead moves it out or the next status
 * line replaces it.
 */
#include "response_head_parser.h"

#include <utility>

namespace morwire {

namespace {

constexpr size_t kUsualFields = 16;

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

ResponseHeadParser::Line ResponseHeadParser::Feed(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  StatusLine status;
  if (ParseStatusLine(line, &status)) {
    head_ = ResponseHead();
    // Room for a usual head at once, rather than growing through 1, 2, 4, 8.
    head_.headers.reserve(kUsualFields);
    head_.status = status.status;
    head_.status_text = status.reason;
    // Moved only after `head_` has copied the status and reason from it.
    status_line_ = std::move(status);
    in_head_ = true;
    return Line::kStatus;
  }
  if (!in_head_) return Line::kSkipped;
  if (line.empty()) {
    in_head_ = false;
    return Line::kEnd;
  }
  // A folded line before any field has no value to join, so it goes on to the colon test.
  if ((line.front() == ' ' || line.front() == '\t') && !head_.headers.empty()) {
    std::string& value = head_.headers.back().second;
    value += ' ';
    value += TrimSpaces(line);
    return Line::kContinuation;
  }
  // Only the first colon splits, so a URL in the value keeps its own.
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return Line::kSkipped;
  head_.headers.emplace_back(std::string(line.substr(0, colon)),
                             std::string(TrimSpaces(line.substr(colon + 1))));
  return Line::kField;
}

// Text that ends without a blank line still returns true, with the head left open until TakeHead
// or a later blank line.
bool ResponseHeadParser::FeedBlock(std::string_view raw) {
  bool began = false;
  while (!raw.empty()) {
    const size_t end = raw.find('\n');
    const std::string_view line = raw.substr(0, end);
    raw = end == std::string_view::npos ? std::string_view() : raw.substr(end + 1);
    const Line kind = Feed(line);
    if (!began) {
      // The first line must be the status line.
      if (kind != Line::kStatus) return false;
      began = true;
    } else if (kind == Line::kEnd) {
      break;
    }
  }
  return began;
}

ResponseHead ResponseHeadParser::TakeHead() {
  in_head_ = false;
  // The exchange leaves a fresh head behind. `status_line_` is kept.
  return std::exchange(head_, ResponseHead());
}

const std::string* FindHeader(const HeaderList& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (EqualsIgnoreCase(header.first, name)) return &header.second;
  }
  return nullptr;
}

std::string RedirectTarget(const ResponseHead& head, std::string_view url) {
  if (head.status < 300 || head.status >= 400) return std::string();
  const std::string* location = FindHeader(head.headers, "location");
  return location ? ResolveReference(url, *location) : std::string();
}

}  // namespace morwire
