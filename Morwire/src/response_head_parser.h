// Raw response head lines to the ResponseHead the request rules see, the
// same for every backend: a library that hands over lines one at a time
// feeds them as they come, one that hands over the whole head feeds it at once.
#ifndef MORWIRE_SRC_RESPONSE_HEAD_PARSER_H_
#define MORWIRE_SRC_RESPONSE_HEAD_PARSER_H_

#include <string>
#include <string_view>

#include "http_util.h"
#include "transport.h"

namespace morwire {

// One parser per exchange; it reads one head after another (interim 1xx
// heads, then the final one). Network thread only.
class ResponseHeadParser {
 public:
  enum class Line {
    kStatus,        // a new head began; the previous one is dropped
    kField,         // "Name: value" added to the head
    kContinuation,  // an obsolete folded line joined the previous value
    kEnd,           // the blank line: the head is complete
    kSkipped,       // outside a head, or a line that is not a field
  };

  // One line, with or without its CR LF.
  Line Feed(std::string_view line);
  // A whole head, lines separated by LF or CR LF; stops at its blank line.
  // False when no status line began it.
  bool FeedBlock(std::string_view raw);

  bool in_head() const { return in_head_; }
  const StatusLine& status_line() const { return status_line_; }
  // The head so far: status, reason and fields; the protocol and redirect
  // target are the backend's and the resolver's to fill in.
  ResponseHead& head() { return head_; }
  // The head, leaving the parser empty for the next one.
  ResponseHead TakeHead();

 private:
  bool in_head_ = false;
  StatusLine status_line_;
  ResponseHead head_;
};

// The value of the first field called `name`, or null.
const std::string* FindHeader(const HeaderList& headers, std::string_view name);

// The absolute target of a 3xx head that answered `url`, from its first
// Location field; empty for other heads or when there is none to follow.
std::string RedirectTarget(const ResponseHead& head, std::string_view url);

}  // namespace morwire

#endif  // MORWIRE_SRC_RESPONSE_HEAD_PARSER_H_
