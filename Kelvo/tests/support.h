// Test support: a kelvo-collector child on loopback, scratch directories,
// child runs of this binary, and bounded polling on files.
#ifndef KELVO_TESTS_SUPPORT_H_
#define KELVO_TESTS_SUPPORT_H_

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace kelvo_test {

namespace fs = std::filesystem;

// A fresh directory, removed at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  const fs::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

 private:
  fs::path path_;
};

class CollectorProcess {
 public:
  explicit CollectorProcess(const fs::path& dir, int port = 0);
  ~CollectorProcess();
  void Stop();
  void Start();
  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  const fs::path& dir() const { return dir_; }
  // POST to a /control/ path; true on 200.
  bool Control(const std::string& path, const std::string& body);
  // Stored bodies of one kind ("logs", "crash", ...), oldest first.
  std::vector<std::string> Bodies(const std::string& kind) const;
  std::vector<std::string> RequestLog() const;

 private:
  fs::path dir_;
  int port_;
  pid_t pid_ = -1;
};

// A loopback listener that accepts nothing and answers nothing: a request to
// it waits for its timeout.
class HangingListener {
 public:
  HangingListener();
  ~HangingListener();
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nothing listens on now and that the system never
// hands to a socket bound to port 0, so a test that leaves it closed on
// purpose does not find another test's server there later. 0 if none.
int QuietLoopbackPort();

std::string ReadFile(const fs::path& path);
std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& ext = "");
// Polls `done` until it holds or 30 s pass; the bound is for hangs only.
bool WaitFor(const std::function<bool()>& done);
fs::path ExecutableDir();

struct ChildResult {
  int exit_code = -1;  // when it exited
  int signal = 0;      // when a signal ended it
  std::string err;     // its standard error
};
// Runs this test binary as `--child <args...>` (see kelvo_test_main.cpp).
ChildResult RunChild(const std::vector<std::string>& args,
                     const std::vector<std::string>& env = {});

// A wrapper with identity, the way the SDK sets it up.
struct Reporter {
  kelvo::KelvoWrapperBase* wrapper = nullptr;
  Reporter(const std::string& root, const std::string& host, const std::string& did,
           const std::string& uid);
  ~Reporter();
  void Reset(const std::string& root, const std::string& host, const std::string& did,
             const std::string& uid);
};

// Sets (or clears, with "") an environment variable for the test's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value);
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_;
  std::string old_;
};

}  // namespace kelvo_test

#endif  // KELVO_TESTS_SUPPORT_H_
