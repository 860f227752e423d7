// What orvex-fetch needs of the system, one file per OS.
#ifndef ORVEX_FETCH_PLATFORM_H_
#define ORVEX_FETCH_PLATFORM_H_

#include <cstdio>
#include <string>
#include <vector>

namespace orvex_fetch {

// The command line as UTF-8, the text the SDK takes for URLs, headers and
// paths (on Windows read from the wide command line, whatever the code page).
std::vector<std::string> Utf8Arguments(int argc, char** argv);

// Opens a file named in UTF-8 for binary reading; null on failure.
std::FILE* OpenForReading(const std::string& utf8Path);

bool StderrIsTerminal();

// Makes standard output carry bytes as they are (a body is not text).
void SetBinaryStandardOutput();

}  // namespace orvex_fetch

#endif  // ORVEX_FETCH_PLATFORM_H_
