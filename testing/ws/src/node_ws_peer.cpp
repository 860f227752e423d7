#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "orvex_testing/ws_test_server.h"

extern char** environ;

namespace orvex::testing {

NodeWsPeer::NodeWsPeer() {
  const std::filesystem::path dir = ORVEX_WS_NODE_DIR;
  if (!std::filesystem::exists(dir / "node_modules" / "ws")) {
    error_ = "the npm ws module is not installed in " + dir.string() + " (run scripts/setup)";
    return;
  }
  int in[2], out[2];
  if (::pipe(in) != 0) return;
  if (::pipe(out) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  const std::string script = (dir / "server.js").string();
  char node[] = "node";
  char* argv[] = {node, const_cast<char*>(script.c_str()), nullptr};
  const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  stdin_fd_ = in[1];
  if (spawned != 0) {
    pid_ = -1;
    ::close(out[0]);
    error_ = "cannot start node";
    return;
  }
  // The script prints "port N" once it listens.
  FILE* lines = ::fdopen(out[0], "r");
  unsigned port = 0;
  if (!lines || std::fscanf(lines, "port %u", &port) != 1 || port == 0 || port > 65535) {
    error_ = "the node ws server did not report its port";
  } else {
    port_ = static_cast<uint16_t>(port);
  }
  if (lines) {
    std::fclose(lines);
  } else {
    ::close(out[0]);
  }
}

NodeWsPeer::~NodeWsPeer() {
  // Closing its standard input ends the script; the signal covers a script
  // that hangs.
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string NodeWsPeer::Url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace orvex::testing
