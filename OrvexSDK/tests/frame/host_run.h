// Runs frame_host as a child process, the way a game process starts fresh,
// and captures what it printed byte for byte.
#ifndef ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_
#define ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_

#include <filesystem>
#include <string>
#include <vector>

namespace frame_test {

struct HostResult {
  int status = -1;  // raw result of std::system
  std::string out;  // standard output
  std::string err;  // standard error, the reporter's own "kelvo: " notes removed
  std::string raw_err;

  bool ExitedCleanly() const;
  bool Aborted() const;
#if !defined(_WIN32)
  bool EndedBySignal(int signal) const;
#endif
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
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& environment = {});

#if !defined(_WIN32)
// The reporter's local collector (tools/kelvo-collector) on a free loopback
// port, storing under `dir`; stopped with the object.
class Collector {
 public:
  explicit Collector(const std::filesystem::path& dir);
  ~Collector();
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  bool running() const { return port_ != 0; }
  // "KELVO_HOST=http://127.0.0.1:<port>", for RunHostAt's environment.
  std::string HostSetting() const;
  const std::filesystem::path& store() const { return store_; }
  // The bodies of one kind ("logs", "records", ...) as received, in order.
  std::vector<std::string> Bodies(const std::string& kind) const;

 private:
  std::filesystem::path store_;
  int pid_ = -1;
  int port_ = 0;
};
#endif

// Every line the reporter stored in the log files of `keplog_dir`.
std::string ReadKeplog(const std::filesystem::path& keplog_dir);

std::string ReadFile(const std::filesystem::path& file);

// The "Kelvo Crash repoert init res = " line comes from a reporter thread
// at a time of its choosing; takes it out of `out` and returns it (or "").
std::string TakeCrashServerResultLine(std::string* out);

}  // namespace frame_test

#endif  // ORVEX_SDK_TESTS_FRAME_HOST_RUN_H_
