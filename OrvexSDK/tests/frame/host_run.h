// Runs frame_host as a child process, the way a game process starts fresh,
// and captures what it printed byte for byte.
#ifndef ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_
#define ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_

#include <filesystem>
#include <string>
#include <vector>

namespace frame_test {

struct HostResult {
  int status = -1;   // raw result of std::system
  std::string out;   // standard output
  std::string err;   // standard error, the reporter's own "kelvo: " notes removed
  std::string raw_err;

  bool ExitedCleanly() const;
  bool Aborted() const;
};

// A fresh directory below the system's temporary directory, removed again.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Runs the frame_host built beside the tests. Output goes to files in
// `work` (created if missing).
HostResult RunHost(const std::filesystem::path& work, const std::vector<std::string>& args);

// Copies frame_host and the libraries it loads into `dir`, so that `dir` is
// "beside the host executable"; returns the copied executable.
std::filesystem::path CopyHostInto(const std::filesystem::path& dir);
HostResult RunHostAt(const std::filesystem::path& exe, const std::filesystem::path& work,
                     const std::vector<std::string>& args);

// Every line the reporter stored in the log files of `keplog_dir`.
std::string ReadKeplog(const std::filesystem::path& keplog_dir);

std::string ReadFile(const std::filesystem::path& file);

// The "Kelvo Crash repoert init res = " line comes from a reporter thread
// at a time of its choosing; takes it out of `out` and returns it (or "").
std::string TakeCrashServerResultLine(std::string* out);

}  // namespace frame_test

#endif  // ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_
