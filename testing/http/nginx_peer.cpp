// The nginx peer for test programs that cannot start nginx themselves: the
// Windows suite under Wine reaches it on loopback. Starts the fixture's nginx
// with WinePeerOptions(), prints its addresses as shell `export` lines, and
// stays until process PARENT is gone or a signal ends it; nginx is stopped and
// its directory removed on the way out.
//   nginx_peer PARENT
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <string>
#include <string_view>

#include "nginx_fixture.h"

namespace {

int wake_fds[2] = {-1, -1};

void OnSignal(int) {
  const char byte = 0;
  [[maybe_unused]] const ssize_t ignored = ::write(wake_fds[1], &byte, 1);
}

bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 || errno == EPERM; }

// Wine maps the Unix root to drive Z:; forward slashes are fine on Windows.
std::string WinePath(const std::string& path) { return "Z:" + path; }

}  // namespace

int main(int argc, char** argv) {
  pid_t parent = 0;
  const std::string_view arg = argc == 2 ? argv[1] : "";
  if (std::from_chars(arg.data(), arg.data() + arg.size(), parent).ec != std::errc() ||
      parent <= 1) {
    std::fprintf(stderr, "usage: nginx_peer PARENT\n");
    return 2;
  }
  // Caught signals fall back to their defaults in nginx at exec, so the child
  // still stops on the fixture's SIGTERM.
  if (::pipe2(wake_fds, O_CLOEXEC | O_NONBLOCK) != 0) return 1;
  struct sigaction action {};
  action.sa_handler = OnSignal;
  for (const int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &action, nullptr);

  std::string error;
  const auto nginx = orvex::testing::NginxServer::Start(orvex::testing::WinePeerOptions(), &error);
  if (!nginx) {
    std::fprintf(stderr, "nginx_peer: %s\n", error.c_str());
    return 1;
  }
  const std::string text = "export ORVEX_WINE_NGINX_HTTP_URL=" + nginx->HttpUrl("") +
                           "\n"
                           "export ORVEX_WINE_NGINX_HTTPS_URL=" +
                           nginx->HttpsUrl("") +
                           "\n"
                           "export ORVEX_WINE_NGINX_UNTRUSTED_URL=" +
                           nginx->UntrustedUrl("") +
                           "\n"
                           "export ORVEX_WINE_NGINX_WRONG_HOST_URL=" +
                           nginx->WrongHostUrl("") +
                           "\n"
                           "export ORVEX_WINE_NGINX_ROOT=" +
                           WinePath(nginx->root()) +
                           "\n"
                           "export ORVEX_WINE_NGINX_CA_FILE=" +
                           WinePath(nginx->ca_bundle()) + "\n";
  // One write, so a reader polling a file sees all the lines or none.
  if (::write(STDOUT_FILENO, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return 1;
  }

  // The parent's end is an event where pidfd_open exists; otherwise checked
  // twice a second.
  const int parent_fd = static_cast<int>(::syscall(SYS_pidfd_open, parent, 0));
  pollfd fds[2] = {{wake_fds[0], POLLIN, 0}, {parent_fd, POLLIN, 0}};
  while (Alive(parent)) {
    const int ready = ::poll(fds, parent_fd >= 0 ? 2 : 1, parent_fd >= 0 ? -1 : 500);
    if (ready > 0 && (fds[0].revents != 0 || fds[1].revents != 0)) break;
  }
  if (parent_fd >= 0) ::close(parent_fd);
  return 0;
}
