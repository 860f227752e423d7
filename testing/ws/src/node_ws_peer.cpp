/*
 * Runs a Node script as a child process and learns from its standard output which loopback ports
 * it listens on. The constructor does the work: it checks for the npm module, spawns the child
 * over two pipes and reads one "name port" line per expected listener. Url() and Port() then only
 * read what it stored. The child lives as long as the object, and the destructor ends and reaps
 * it.
 */
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "orvex_testing/ws_test_server.h"

extern char** environ;

namespace orvex::testing {

NodeWsPeer::NodeWsPeer() : NodeWsPeer(Options{}) {}

NodeWsPeer::NodeWsPeer(const Options& options) {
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
  // The child must not keep the parent's ends: with its own copy of in[1] open, it would never see
  // end of input when the destructor closes stdin_fd_.
  posix_spawn_file_actions_addclose(&actions, in[1]);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  std::vector<std::string> args = {"node", (dir / "server.js").string()};
  size_t expected_lines = 1;  // "port", then one per further listener
  if (!options.tls_cert_file.empty()) {
    args.insert(args.end(), {"--tls", options.tls_cert_file, options.tls_key_file});
    ++expected_lines;
  }
  if (!options.untrusted_cert_file.empty()) {
    args.insert(args.end(),
                {"--untrusted", options.untrusted_cert_file, options.untrusted_key_file});
    ++expected_lines;
  }
  if (options.hold) {
    args.emplace_back("--hold");
    ++expected_lines;
  }
  std::vector<char*> argv;
  // The pointers lead into the strings of args, so args must stay unchanged until the spawn.
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  const int spawned = posix_spawnp(&pid_, "node", &actions, nullptr, argv.data(), environ);
  // The parent then drops the child's ends. If it kept out[1], the reads below would never see end
  // of file when the child dies early.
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
  // Once every listener is up the script prints "port N", then a line
  // "<listener> N" for each further one.
  FILE* lines = ::fdopen(out[0], "r");
  char line[128];
  std::vector<std::pair<std::string, uint16_t>> ports;
  // Blocks until all lines have come or the child closes its output. With TLS, untrusted and hold
  // all set, four lines are expected.
  while (lines && ports.size() < expected_lines && std::fgets(line, sizeof line, lines)) {
    char name[32];
    unsigned port = 0;
    // The width 31 leaves room for the terminator in name. A line such as "tls 70000" stops the
    // reading, and the count check below then reports the failure.
    if (std::sscanf(line, "%31s %u", name, &port) != 2 || port == 0 || port > 65535) break;
    ports.emplace_back(name, static_cast<uint16_t>(port));
  }
  if (ports.size() != expected_lines || ports[0].first != "port") {
    error_ = "the node ws server did not report its ports";
  } else {
    port_ = ports[0].second;
    listeners_.assign(ports.begin() + 1, ports.end());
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
  // The signal goes out before the wait, which would otherwise block for as long as the script
  // runs.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

std::string NodeWsPeer::Url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

uint16_t NodeWsPeer::Port(const std::string& listener) const {
  for (const auto& [name, port] : listeners_) {
    if (name == listener) return port;
  }
  // Zero cannot be mistaken for a real port, since the constructor rejects a reported 0.
  return 0;
}

}  // namespace orvex::testing
