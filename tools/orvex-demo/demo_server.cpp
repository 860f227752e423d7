/*
 * Answers HTTP requests on a loopback port the kernel picks, one connection at a time, on a
 * background thread. Start binds, listens and records the port before it starts that thread, which
 * loops over accept4 and hands each connection to Serve. Serve reads up to the blank line after
 * the headers, then the body that Content-Length announces, builds a reply with Response and sends
 * it with SendAll. The destructor raises stopping_ and shuts the listener down to end the loop.
 */
#include "demo_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr std::size_t kMaxRequestBytes = 1 << 20;

bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    // send may take only part of the data: of 200 bytes, 80 remain after a send of 120.
    // MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that would end the
    // process.
    const ssize_t sent = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

std::string HeaderValue(std::string_view head, std::string_view name) {
  std::size_t pos = 0;
  while ((pos = head.find("\r\n", pos)) != std::string_view::npos) {
    pos += 2;
    const std::size_t colon = head.find(':', pos);
    const std::size_t end = head.find("\r\n", pos);
    // When this line has no colon, the one found belongs to a later line, hence the test against
    // end. The last header has no line break after it in head, so end is npos and substr stops at
    // the end of the text.
    if (colon == std::string_view::npos || colon > end) continue;
    std::string_view key = head.substr(pos, colon - pos);
    if (key.size() == name.size() &&
        strncasecmp(key.data(), name.data(), name.size()) == 0) {
      std::string_view value = head.substr(colon + 1, end - colon - 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      return std::string(value);
    }
  }
  return {};
}

std::string Response(int status, const char* reason, std::string_view type,
                     std::string_view body, std::string_view extra = {}) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: " + std::string(type) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  // Each line in extra must bring its own line break, because the Server line follows directly.
  out += extra;
  out += "Server: orvex-demo\r\nConnection: close\r\n\r\n";
  out += body;
  return out;
}

void Serve(int fd) {
  std::string request;
  char chunk[4096];
  std::size_t headEnd;
  while ((headEnd = request.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0 || request.size() > kMaxRequestBytes) return;
    request.append(chunk, static_cast<std::size_t>(got));
  }
  const std::string head = request.substr(0, headEnd);
  std::string body = request.substr(headEnd + 4);
  // A missing header gives an empty string, which strtoul reads as 0, so a request without a body
  // is answered at once.
  const std::size_t length = std::strtoul(HeaderValue(head, "Content-Length").c_str(), nullptr, 10);
  while (body.size() < length && length <= kMaxRequestBytes) {
    const ssize_t got = recv(fd, chunk, sizeof chunk, 0);
    if (got <= 0) return;
    body.append(chunk, static_cast<std::size_t>(got));
  }
  const std::string_view line(head.data(), head.find("\r\n"));
  const std::size_t space = line.find(' ');
  const std::string method(line.substr(0, space));
  // For "GET /hello.json HTTP/1.1" the spaces are at 3 and 15, so the target is the 15 - 3 - 1 =
  // 11 characters from index 4.
  const std::string target(line.substr(space + 1, line.find(' ', space + 1) - space - 1));

  std::string out;
  if (method == "GET" && target == "/hello.json") {
    out = Response(200, "OK", "application/json",
                   R"({"message":"hello from the demo server","items":[1,2,3]})");
  } else if (method == "POST" && target == "/echo") {
    const std::string md5 = HeaderValue(head, "Content-MD5");
    out = Response(200, "OK", "text/plain", body,
                   "X-Seen-Content-MD5: " + (md5.empty() ? std::string("(none)") : md5) + "\r\n");
  } else if (target == "/old") {
    out = Response(302, "Found", "text/plain", "moved", "Location: /hello.json\r\n");
  } else {
    out = Response(404, "Not Found", "text/plain", "no such page: " + target);
  }
  SendAll(fd, out);
}

}  // namespace

DemoServer::~DemoServer() {
  if (listener_ >= 0) {
    stopping_ = true;
    shutdown(listener_, SHUT_RDWR);
    // The join comes before the close so that the acceptor never calls accept4 on a descriptor
    // number already given to something else. After a failed Start there is no thread to join,
    // only the socket to close.
    if (acceptor_.joinable()) acceptor_.join();
    close(listener_);
  }
}

bool DemoServer::Start() {
  listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port in addr is still 0, which asks the kernel for a free one; getsockname then writes the
  // chosen port back into addr.
  if (bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener_, 16) != 0 ||
      getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return false;
  }
  port_ = ntohs(addr.sin_port);
  // Started last, since the thread reads listener_. Call Start once per object: assigning over a
  // running std::thread terminates the process.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void DemoServer::AcceptLoop() {
  while (!stopping_) {
    const int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    // One connection at a time is plenty for the demo's sequential fetches.
    Serve(fd);
    close(fd);
  }
}

int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  // Bound but never put into listening, so a connection to this port is refused once the socket is
  // closed. A failure leaves the result at 0.
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}
