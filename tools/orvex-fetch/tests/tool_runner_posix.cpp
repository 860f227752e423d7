#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "tool_runner.h"

namespace orvex_fetch_test {
namespace {

std::string ReadAll(int fd) {
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<size_t>(n));
  return text;
}

}  // namespace

bool TerminalSupported() {
  return true;
}

ToolRun RunTool(const std::vector<std::string>& args, bool terminal) {
  std::vector<std::string> all = {
      (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "orvex-fetch").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Standard error is a pipe, or the slave side of a pseudo-terminal.
  int out[2], err[2] = {-1, -1};
  int master = -1;
  if (pipe(out) != 0) return {};
  if (terminal ? openpty(&master, &err[1], nullptr, nullptr, nullptr) != 0 : pipe(err) != 0) {
    return {};
  }
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun run;
  const int err_fd = terminal ? master : err[0];
  std::thread err_reader([&] { run.err = ReadAll(err_fd); });
  run.out = ReadAll(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A pseudo-terminal's reader sees an error, not the end, once the child is
  // gone; its descriptor is closed only after the reader is done with it.
  err_reader.join();
  if (terminal) close(master);
  close(out[0]);
  if (err[0] >= 0) close(err[0]);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

}  // namespace orvex_fetch_test
