// Runs orvex-fetch as a child process, one file per OS.
#ifndef ORVEX_FETCH_TESTS_TOOL_RUNNER_H_
#define ORVEX_FETCH_TESTS_TOOL_RUNNER_H_

#include <string>
#include <vector>

namespace orvex_fetch_test {

struct ToolRun {
  int exit_code = -1;  // -1: it did not start or did not exit normally
  std::string out, err;
};

// orvex-fetch beside this test binary, run with `args` (UTF-8). With
// `terminal`, its standard error is a pseudo-terminal; false from
// TerminalSupported() means that cannot be made here.
ToolRun RunTool(const std::vector<std::string>& args, bool terminal = false);
bool TerminalSupported();

}  // namespace orvex_fetch_test

#endif  // ORVEX_FETCH_TESTS_TOOL_RUNNER_H_
