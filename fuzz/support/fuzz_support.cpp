/*
 * Gives fuzz targets a loopback server, scratch directories and an input splitter. The server's
 * constructor listens before it starts the thread, so a client can connect once the object exists.
 * That thread runs Loop(), which passes each accepted socket to Serve() and closes it afterwards;
 * the answer and the stop flag reach it under mutex_. Directories from FreshDir() lie below
 * ScratchRoot(), whose exit handler removes the whole tree.
 */
#include "fuzz_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace orvex_fuzz {

namespace fs = std::filesystem;

namespace {

// Long enough for a slow client under the sanitizers, short enough that a
// client that never finishes its request does not stall the run.
constexpr int kReadTimeoutMs = 2000;

}  // namespace

RawServer::RawServer(Answer answer) : answer_(std::move(answer)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof addr;
  // The port in `addr` is still 0, so bind() picks a free one and getsockname() reads it back.
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &length) != 0) {
    std::perror("fuzz server: cannot listen on loopback");
    std::abort();
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Ends a poll() on the listening socket early; otherwise Loop() would see stop_ only after its
  // 200 ms timeout. The descriptor is closed after the join, as the thread uses it until then.
  shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  close(listen_fd_);
}

void RawServer::set_answer(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answer_ = std::move(answer);
}

void RawServer::Loop() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    poll(&p, 1, 200);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
    }
    if (!(p.revents & POLLIN)) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Serve(fd);
    close(fd);
  }
}

void RawServer::Serve(int fd) {
  std::string head;
  char buffer[4096];
  // The size is checked before each read, so the head can pass 1 MiB by up to 4095 bytes. It may
  // also hold the start of a body that came with the blank line.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (1u << 20)) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    head.append(buffer, static_cast<size_t>(n));
  }
  Answer answer;
  {
    // Copied so that the call runs without the lock: set_answer() need not wait for a running
    // answer, and its change counts from the next copy.
    std::lock_guard<std::mutex> lock(mutex_);
    answer = answer_;
  }
  const std::string reply = answer ? answer(head) : std::string();
  size_t sent = 0;
  while (sent < reply.size()) {
    ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Whatever the client still sends (a request body, a close frame) is read
  // and dropped until it closes, so it never meets a reset.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadTimeoutMs) <= 0) break;
    if (recv(fd, buffer, sizeof buffer, 0) <= 0) break;
  }
}

const std::string& ScratchRoot() {
  // Never destroyed: the exit handler below still needs it.
  static const std::string* root = [] {
    // mkdtemp() writes the final name over the X's in `base`.
    std::string base = (fs::temp_directory_path() / "orvex-fuzz-XXXXXX").string();
    if (!mkdtemp(base.data())) {
      std::perror("fuzz: no scratch directory");
      std::abort();
    }
    std::atexit([] {
      std::error_code ec;
      fs::remove_all(ScratchRoot(), ec);
    });
    return new std::string(base);
  }();
  return *root;
}

std::string FreshDir(const std::string& name) {
  const fs::path dir = fs::path(ScratchRoot()) / name;
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir, ec);
  return dir.string();
}

void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t count) {
  std::vector<std::string> fields;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  // With a count of 3, "a\0b\0c\0d" gives "a", "b" and "c\0d", while "a" alone gives "a" and two
  // empty fields.
  while (fields.size() + 1 < count) {
    const size_t nul = rest.find('\0');
    if (nul == std::string_view::npos) break;
    fields.emplace_back(rest.substr(0, nul));
    rest.remove_prefix(nul + 1);
  }
  fields.emplace_back(rest);
  fields.resize(count);
  return fields;
}

}  // namespace orvex_fuzz
