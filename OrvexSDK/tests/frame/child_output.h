// What a child process printed, the same on every OS: a Windows child's
// text-mode streams end each line with "\r\n", and GoogleTest's own death-test
// expressions lack bracket classes on Windows.
#ifndef ORVEX_SDK_TESTS_FRAME_CHILD_OUTPUT_H_
#define ORVEX_SDK_TESTS_FRAME_CHILD_OUTPUT_H_

#include <gtest/gtest.h>

#include <ostream>
#include <regex>
#include <string>

namespace frame_test {

// `text` as the program wrote it: "\r\n" back to "\n".
inline std::string WithoutCr(std::string text) {
  size_t kept = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    text[kept++] = text[i];
  }
  text.resize(kept);
  return text;
}

class StderrMatcher : public testing::MatcherInterface<const std::string&> {
 public:
  explicit StderrMatcher(std::string pattern)
      : pattern_(std::move(pattern)), regex_(pattern_) {}
  bool MatchAndExplain(const std::string& text, testing::MatchResultListener*) const override {
    return std::regex_search(WithoutCr(text), regex_);
  }
  void DescribeTo(std::ostream* os) const override {
    *os << "contains regular expression \"" << pattern_ << "\"";
  }

 private:
  std::string pattern_;
  std::regex regex_;
};

// An ECMAScript expression searched for in the child's stderr.
inline testing::Matcher<const std::string&> StderrHas(std::string pattern) {
  return testing::MakeMatcher(new StderrMatcher(std::move(pattern)));
}

}  // namespace frame_test

#endif  // ORVEX_SDK_TESTS_FRAME_CHILD_OUTPUT_H_
