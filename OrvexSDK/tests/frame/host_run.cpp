/*
 * Runs a host executable through the system shell with its standard output and error sent to two
 * files in a work directory, then reads them back once the process has ended. The status is kept
 * raw, so the HostResult predicates decode it per platform. On POSIX a collector process can run
 * beside the host: construct it first, then pass its HostSetting() to RunHostAt as environment.
 * The other helpers prepare directories and pick text out of stored files.
 */
#include "host_run.h"

#include "child_output.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#if !defined(_WIN32)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#else
#include <process.h>
#endif

#ifndef FRAME_HOST_PATH
#error "FRAME_HOST_PATH names the built frame_host"
#endif

namespace frame_test {
namespace fs = std::filesystem;

namespace {

std::string Quote(const std::string& arg) {
#if defined(_WIN32)
  return "\"" + arg + "\"";
#else
  // Inside single quotes the shell expands nothing, so just the quote itself needs care: close,
  // add an escaped quote, reopen. it's becomes 'it'\''s'.
  std::string quoted = "'";
  for (char c : arg) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
#endif
}

int ProcessId() {
#if defined(_WIN32)
  return _getpid();
#else
  return static_cast<int>(getpid());
#endif
}

}  // namespace

bool HostResult::ExitedCleanly() const {
#if defined(_WIN32)
  return status == 0;
#else
  // std::system returns -1 when it could not run a child; that is no wait status, so it is ruled
  // out before the macros decode it.
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
#endif
}

bool HostResult::Aborted() const {
#if defined(_WIN32)
  return status == 3;  // the C runtime's abort
#else
  return EndedBySignal(SIGABRT);
#endif
}

#if !defined(_WIN32)
bool HostResult::EndedBySignal(int signal) const {
  if (status == -1) return false;
  // The shell either became the host (signal) or reports 128 + signal.
  return (WIFSIGNALED(status) && WTERMSIG(status) == signal) ||
         (WIFEXITED(status) && WEXITSTATUS(status) == 128 + signal);
}
#endif

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  // The process id separates test processes running at the same time, the counter separates
  // objects within one.
  path_ = fs::temp_directory_path() /
          ("orvex-frame-" + std::to_string(ProcessId()) + "-" + std::to_string(counter++));
  fs::remove_all(path_);
  fs::create_directories(path_);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string ReadFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

HostResult RunHostAt(const fs::path& exe, const fs::path& work,
                     const std::vector<std::string>& args,
                     const std::vector<std::string>& environment) {
  fs::create_directories(work);
  const fs::path out = work / "stdout.txt";
  const fs::path err = work / "stderr.txt";
  std::string command;
#if defined(_WIN32)
  // No space before &&, because set would take it into the variable's value.
  for (const std::string& setting : environment) command += "set " + setting + "&& ";
#else
  for (const std::string& setting : environment) command += "export " + Quote(setting) + "; ";
  // exec replaces the shell with the host, so a signal that ends the host shows directly in the
  // status.
  if (!environment.empty()) command += "exec ";
#endif
  command += Quote(exe.string());
  for (const std::string& arg : args) command += " " + Quote(arg);
  command += " >" + Quote(out.string()) + " 2>" + Quote(err.string());
#if defined(_WIN32)
  // cmd strips one pair of quotes around the whole line.
  command = "\"" + command + "\"";
#endif
  HostResult result;
  result.status = std::system(command.c_str());
  // The host writes in text mode: lines end in "\r\n" on Windows.
  result.out = WithoutCr(ReadFile(out));
  result.raw_err = WithoutCr(ReadFile(err));
  // A note is removed only with its closing newline; raw_err keeps the text as it was before this.
  static const std::regex kReporterNote("kelvo: [^\n]*\n");
  result.err = std::regex_replace(result.raw_err, kReporterNote, "");
  return result;
}

HostResult RunHost(const fs::path& work, const std::vector<std::string>& args) {
  return RunHostAt(FRAME_HOST_PATH, work, args);
}

fs::path CopyHostInto(const fs::path& dir) {
  const fs::path host = FRAME_HOST_PATH;
  fs::create_directories(dir);
  for (const auto& entry : fs::directory_iterator(host.parent_path())) {
    const std::string name = entry.path().filename().string();
    // Searching the whole name also finds versioned libraries: libx.so.1 has the extension ".1".
    const bool library =
        name.find(".so") != std::string::npos || entry.path().extension() == ".dll";
    if (entry.is_regular_file() && library) {
      fs::copy_file(entry.path(), dir / name, fs::copy_options::overwrite_existing);
    }
  }
  const fs::path copy = dir / host.filename();
  fs::copy_file(host, copy, fs::copy_options::overwrite_existing);
  return copy;
}

#if !defined(_WIN32)
extern "C" char** environ;

Collector::Collector(const fs::path& dir) : store_(dir / "store") {
  const fs::path collector = fs::path(FRAME_HOST_PATH).parent_path() / "kelvo-collector";
  const fs::path port_file = dir / "collector-port";
  const std::string program = collector.string();
  const std::string dir_arg = store_.string();
  const std::string port_arg = port_file.string();
  // Points into the named strings above, which must therefore live until posix_spawn returns.
  const char* argv[] = {program.c_str(), "--dir",          dir_arg.c_str(), "--port", "0",
                        "--port-file",   port_arg.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const std::string log = (dir / "collector.log").string();
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open of descriptor 1, so that standard error joins standard output in the log.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr,
                                  const_cast<char* const*>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Leaves pid_ at -1 and port_ at 0: running() is false and the destructor has nothing to stop.
  if (spawned != 0) return;
  pid_ = pid;
  // The collector writes the port once it listens.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (port_ == 0 && std::chrono::steady_clock::now() < deadline) {
    const std::string text = ReadFile(port_file);
    // The closing newline shows the number is complete; without this check a half-written "543" of
    // "54321" would be taken as the port. On timeout port_ stays 0, but pid_ is set, so the child
    // is still stopped.
    if (!text.empty() && text.back() == '\n') port_ = std::stoi(text);
    if (port_ == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Collector::~Collector() {
  // kill would treat -1 as every process it may signal and 0 as the caller's own group.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::string Collector::HostSetting() const {
  return "KELVO_HOST=http://127.0.0.1:" + std::to_string(port_);
}

std::vector<std::string> Collector::Bodies(const std::string& kind) const {
  std::vector<fs::path> files;
  std::error_code error;
  // With the error_code, a kind that has no directory yet gives an empty list instead of an
  // exception.
  for (const auto& entry : fs::directory_iterator(store_ / kind, error)) {
    if (entry.path().extension() == ".json") files.push_back(entry.path());
  }
  // Directory iteration has no defined order; sorting by path makes the file names decide it.
  std::sort(files.begin(), files.end());
  std::vector<std::string> bodies;
  for (const fs::path& file : files) bodies.push_back(ReadFile(file));
  return bodies;
}
#endif

std::string ReadKeplog(const fs::path& keplog_dir) {
  std::string lines;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(keplog_dir, error)) {
    if (!entry.is_regular_file()) continue;
    for (char c : ReadFile(entry.path())) {
      if (c != '\0') lines += c;  // unused space of a mapped segment
    }
  }
  return lines;
}

std::string TakeCrashServerResultLine(std::string* out) {
  static const std::regex kLine("Kelvo Crash repoert init res = [^\n]*\n");
  std::smatch match;
  if (!std::regex_search(*out, match, kLine)) return {};
  // Copied before the erase, since the match holds iterators into *out.
  std::string line = match.str();
  out->erase(static_cast<size_t>(match.position()), line.size());
  return line;
}

}  // namespace frame_test
