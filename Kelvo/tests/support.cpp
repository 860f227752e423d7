/*
 * Gives the tests their surroundings: scratch directories, sockets, environment changes, a
 * collector process, child runs of the test binary and a ready wrapper. Most of these are objects
 * whose destructor undoes what the constructor did, so a test that returns early still cleans up.
 * The collector and the child runs are separate programs found beside the running executable and
 * started by fork and exec. Tests then learn what happened from files on disk, captured stderr and
 * exit status, usually through ReadFile and FilesIn, with WaitFor where the result takes time.
 */
#include "support.h"

#include <curl/curl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

namespace kelvo_test {

ScratchDir::ScratchDir() {
  static std::random_device rd;
  // The process id and a random number keep apart test processes running at once and several
  // directories within one process.
  path_ = fs::temp_directory_path() /
          ("kelvo-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload does not throw on a file system error, which matters in a destructor;
  // a failed removal is ignored.
  fs::remove_all(path_, ec);
}

// Listens but never accepts. The kernel completes connections into the backlog, so a client
// connects and then waits for an answer that does not come. SOCK_CLOEXEC keeps the socket out of
// programs started later.
HangingListener::HangingListener() {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 8) != 0)
    return;
  socklen_t len = sizeof addr;
  // The port was left at 0 in the bind, so the kernel chose one, and this call reads it back.
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

HangingListener::~HangingListener() {
  close(fd_);
}

// Finds a loopback port with no listener, or returns 0 if none turns up. With the usual first
// automatic port of 32768 it draws from 10000 to 32767, a range from which the kernel does not
// hand out ports by itself, so the port is unlikely to be taken while the test runs.
int QuietLoopbackPort() {
  // Ports below the system's range for port 0 are given out only on request.
  int first_automatic = 32768;
  // If the file cannot be opened, the extraction fails and the preset 32768 stays.
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> first_automatic;
  const int lowest = 10000;
  if (first_automatic <= lowest + 1) return 0;
  std::mt19937 pick(std::random_device{}());
  std::uniform_int_distribution<int> ports(lowest, first_automatic - 1);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = ports(pick);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    // The bind is only a trial and the socket is closed at once, so the port is free again when it
    // is returned but not reserved.
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (free) return port;
  }
  return 0;
}

fs::path ExecutableDir() {
  return fs::read_symlink("/proc/self/exe").parent_path();
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// An empty `ext` accepts every regular file. A missing directory gives an empty list through `ec`.
// Directory order is unspecified, so callers that rely on name order depend on the sort.
std::vector<fs::path> FilesIn(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file() && (ext.empty() || it->path().extension() == ext))
      out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

bool WaitFor(const std::function<bool()>& done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last check, for a condition that came true during the final sleep. `done` may thus run
  // many times, including once after the deadline.
  return done();
}

CollectorProcess::CollectorProcess(const fs::path& dir, int port) : dir_(dir), port_(port) {
  Start();
}

CollectorProcess::~CollectorProcess() {
  Stop();
}

void CollectorProcess::Start() {
  fs::path port_file = dir_ / "port.txt";
  std::error_code ec;
  fs::create_directories(dir_, ec);
  // A port file left by an earlier run would end the wait below at once and give the old port.
  fs::remove(port_file, ec);
  std::string exe = (ExecutableDir() / "kelvo-collector").string();
  // The strings are built before the fork, so the child has nothing to allocate before execl. That
  // matters because another thread may have held the allocator's lock at the fork.
  std::string dir = dir_.string(), port = std::to_string(port_), pf = port_file.string();
  pid_ = fork();
  if (pid_ == 0) {
    execl(exe.c_str(), exe.c_str(), "--dir", dir.c_str(), "--port", port.c_str(), "--port-file",
          pf.c_str(), static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit leaves without running the parent's exit handlers or
    // flushing its copied buffers.
    _exit(127);
  }
  WaitFor([&] { return fs::exists(port_file); });
  // Keeps the port the collector reported, so a Stop followed by a Start asks for the same one
  // again.
  port_ = std::atoi(ReadFile(port_file).c_str());
}

void CollectorProcess::Stop() {
  // Makes a second Stop harmless, and keeps kill from getting 0 or a negative id, which would
  // signal a group of processes.
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

bool CollectorProcess::Control(const std::string& path, const std::string& body) {
  CURL* c = curl_easy_init();
  std::string url = origin() + path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  // Discards the answer, which libcurl would otherwise print to stdout. Returning less than the
  // full size would make the transfer fail.
  curl_easy_setopt(
      c, CURLOPT_WRITEFUNCTION, +[](char*, size_t s, size_t n, void*) { return s * n; });
  CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(c);
  return rc == CURLE_OK && status == 200;
}

std::vector<std::string> CollectorProcess::Bodies(const std::string& kind) const {
  std::vector<std::string> out;
  for (const fs::path& p : FilesIn(dir_ / kind, ".json")) out.push_back(ReadFile(p));
  return out;
}

std::vector<std::string> CollectorProcess::RequestLog() const {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(dir_ / "requests.log"));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Starts this same binary with `--child` and collects its stderr. A normal end sets exit_code and
// a death by signal sets signal; the other field keeps its initial value.
ChildResult RunChild(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  ChildResult result;
  int err_pipe[2];
  if (pipe(err_pipe) != 0) return result;
  std::string exe = (ExecutableDir() / "kelvo_tests").string();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(err_pipe[1], 2);
    close(err_pipe[0]);
    close(err_pipe[1]);
    // putenv keeps the pointer rather than a copy; the strings live until execv. This runs after
    // the fork, so the parent's environment does not change.
    for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> argv{const_cast<char*>(exe.c_str()), const_cast<char*>("--child")};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(exe.c_str(), argv.data());
    _exit(127);
  }
  // While the parent held a write end, the read loop would never see end of file.
  close(err_pipe[1]);
  char buf[4096];
  ssize_t n;
  // Drains the pipe before waitpid. Waiting first could hang: a child with much to say blocks on a
  // full pipe and never exits.
  while ((n = read(err_pipe[0], buf, sizeof buf)) > 0)
    result.err.append(buf, static_cast<size_t>(n));
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status)) result.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  return result;
}

namespace {
// The caller owns the builder and must pass it to DestroyKelvoGlobalEnvBuilder.
kelvo::KelvoGlobalEnvBuilderBase* Builder(const std::string& root, const std::string& host,
                                          const std::string& did, const std::string& uid) {
  kelvo::KelvoGlobalEnvBuilderBase* b = CreateKelvoGlobalEnvBuilder(521229);
  b->SetHost(host.c_str())->SetRootPathName(root.c_str())->SetDid(did.c_str())->SetUid(uid.c_str());
  b->SetAppVersion("1.0.0")->SetChannel("app_store");
  return b;
}
}  // namespace

Reporter::Reporter(const std::string& root, const std::string& host, const std::string& did,
                   const std::string& uid) {
  wrapper = CreateKelvoWrapper();
  kelvo::KelvoGlobalEnvBuilderBase* b = Builder(root, host, did, uid);
  wrapper->InitGlobalEnv(b);
  DestroyKelvoGlobalEnvBuilder(&b);
  kelvo::KelvoEnvBuilderBase* e = CreateKelvoEnvBuilder(521229, "instance1");
  e->SetProcessName("orvex-unity-sdk")->SetPid(std::to_string(getpid()).c_str());
  wrapper->InitInstanceEnv(e);
  DestroyKelvoEnvBuilder(&e);
}

// Replaces only the global environment of the same wrapper; the instance name, process name and
// pid are not set again.
void Reporter::Reset(const std::string& root, const std::string& host, const std::string& did,
                     const std::string& uid) {
  kelvo::KelvoGlobalEnvBuilderBase* b = Builder(root, host, did, uid);
  wrapper->ResetGlobalEnv(b);
  DestroyKelvoGlobalEnvBuilder(&b);
}

Reporter::~Reporter() {
  DestroyKelvoWrapper(&wrapper);
}

ScopedEnv::ScopedEnv(const char* name, const std::string& value) : name_(name) {
  const char* old = std::getenv(name);
  // Tells a variable that was unset from one that was set but empty, so the destructor can restore
  // either state.
  had_ = old != nullptr;
  if (old) old_ = old;
  if (value.empty()) {
    unsetenv(name);
  } else {
    setenv(name, value.c_str(), 1);
  }
}

// Scopes for the same name unwind correctly because locals are destroyed in reverse order, each
// putting back what it found.
ScopedEnv::~ScopedEnv() {
  if (had_) {
    setenv(name_.c_str(), old_.c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace kelvo_test
