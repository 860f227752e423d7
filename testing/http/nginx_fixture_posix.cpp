/*
 * Runs a private nginx out of a fresh directory under /tmp and clears it away afterwards. Start
 * makes the directory, the certificates and the served files before it picks ports, writes the
 * configuration and forks, because nginx loads the certificates as it starts. It then watches both
 * the child and the three ports, and tries again on new ports if the child exits or the wait runs
 * out. The directory and process id are stored in the NginxServer object as soon as they exist, so
 * an early return from Start cleans up through the destructor.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "http_test_server.h"
#include "nginx_fixture.h"

namespace orvex::testing {

namespace {

namespace fs = std::filesystem;

// A port the kernel picks now; nginx binds it a moment later, and a lost race
// shows as a failed start, which Start retries.
uint16_t FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  uint16_t port = 0;
  // The zeroed sin_port asks the kernel to choose a port, and getsockname reads back its choice.
  // If either call fails, the result stays 0.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  ::close(fd);
  return port;
}

// Tests only that a TCP connection is accepted, with no TLS or HTTP exchanged, so one probe serves
// the plain and the HTTPS listeners alike.
bool Accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// Runs a command line of fixed, fixture-made arguments; true on exit status 0.
bool Run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// The steps depend on their order: the signing step reads the CA key, the request and the
// extension file written before it. The first failure stops the run and is reported with its full
// command. The directory is single-quoted for the shell, so its path must not contain a single
// quote.
bool MakeCertificates(const std::string& dir, std::string* error) {
  const std::string d = "'" + dir + "'";
  const char* steps[] = {
      // The test CA.
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=Orvex-Test-CA "
      "-keyout {d}/ca.key -out {d}/ca.pem",
      // The server certificate it signs, for "localhost" only.
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout {d}/server.key "
      "-out {d}/server.csr",
      "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > {d}/server.ext",
      "openssl x509 -req -in {d}/server.csr -CA {d}/ca.pem -CAkey {d}/ca.key -CAcreateserial "
      "-days 2 -extfile {d}/server.ext -out {d}/server.pem",
      // A self-signed certificate nobody vouches for.
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
      "/CN=localhost "
      "-addext subjectAltName=DNS:localhost -keyout {d}/untrusted.key -out {d}/untrusted.pem",
  };
  for (std::string step : steps) {
    // Replaces each placeholder in this copy of the step: "{d}/ca.pem" becomes "'<dir>'/ca.pem",
    // which the shell joins into one word. The search restarts from the front each time, so it
    // ends only because the directory itself does not contain "{d}".
    for (size_t at; (at = step.find("{d}")) != std::string::npos;) step.replace(at, 3, d);
    if (!Run(step)) {
      *error = "openssl failed: " + step;
      return false;
    }
  }
  return true;
}

// The directory goes into the configuration unquoted, so it must hold no spaces, semicolons or
// braces.
std::string Config(const std::string& dir, const NginxOptions& options, uint16_t http_port,
                   uint16_t https_port, uint16_t untrusted_port) {
  const std::string keepalive = std::to_string(options.keepalive_requests);
  // Shared by all three servers, so each route exists on every port. In nginx a location with its
  // own add_header does not inherit those of its server, so /origin/ replies on the HTTPS port
  // carry Cache-Control but neither Strict-Transport-Security nor Alt-Svc.
  std::string server_common = "    root " + dir +
                              "/root;\n"
                              "    keepalive_requests " +
                              keepalive +
                              ";\n"
                              "    location = /status/204 { return 204; }\n"
                              "    location = /status/404 { return 404; }\n"
                              "    location = /status/500 { return 500; }\n"
                              "    location = /redirect { return 302 /1k.bin; }\n"
                              // The same files, never to be stored: for
                              // measuring transfers that a cache must not
                              // answer.
                              "    location /origin/ { alias " +
                              dir +
                              "/root/; add_header Cache-Control \"no-store\" always; }\n";
  // Staying in the foreground without a master process makes the forked child the one nginx
  // process, so the pid held by Start is the one to wait for and to signal.
  return "daemon off;\n"
         "master_process off;\n"
         "worker_processes 1;\n"
         "pid " +
         dir +
         "/nginx.pid;\n"
         "error_log " +
         dir +
         "/error.log warn;\n"
         "events { worker_connections 256; }\n"
         "http {\n"
         "  access_log off;\n"
         "  sendfile on;\n"
         "  tcp_nopush on;\n"
         "  default_type application/octet-stream;\n"
         "  client_body_temp_path " +
         dir +
         "/tmp/body;\n"
         "  proxy_temp_path " +
         dir +
         "/tmp/proxy;\n"
         "  fastcgi_temp_path " +
         dir +
         "/tmp/fastcgi;\n"
         "  uwsgi_temp_path " +
         dir +
         "/tmp/uwsgi;\n"
         "  scgi_temp_path " +
         dir +
         "/tmp/scgi;\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(http_port) + ";\n" + server_common +
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(https_port) +
         " ssl http2;\n"
         "    server_name localhost;\n"
         "    ssl_certificate " +
         dir +
         "/server.pem;\n"
         "    ssl_certificate_key " +
         dir +
         "/server.key;\n"
         "    add_header Strict-Transport-Security \"max-age=3600\" always;\n"
         "    add_header Alt-Svc 'h2=\":" +
         std::to_string(https_port) + "\"; ma=3600' always;\n" + server_common +
         "  }\n"
         "  server {\n"
         "    listen 127.0.0.1:" +
         std::to_string(untrusted_port) +
         " ssl http2;\n"
         "    ssl_certificate " +
         dir +
         "/untrusted.pem;\n"
         "    ssl_certificate_key " +
         dir + "/untrusted.key;\n" + server_common +
         "  }\n"
         "}\n";
}

}  // namespace

std::unique_ptr<NginxServer> NginxServer::Start(const NginxOptions& options, std::string* error) {
  const char* nginx = "/usr/sbin/nginx";
  if (::access(nginx, X_OK) != 0) {
    *error = "nginx is not installed (Debian package nginx-light)";
    return nullptr;
  }
  // mkdtemp overwrites the X characters in place, so this has to be a writable array.
  char pattern[] = "/tmp/orvex-nginx-XXXXXX";
  if (!::mkdtemp(pattern)) {
    *error = "cannot make a temporary directory";
    return nullptr;
  }
  // The constructor is private, which rules out make_unique.
  std::unique_ptr<NginxServer> server(new NginxServer);
  server->dir_ = pattern;
  server->root_ = server->dir_ + "/root";
  server->ca_bundle_ = server->dir_ + "/ca.pem";
  std::error_code ignored;
  // Errors here are not reported at once: a missing root fails the first file write, and a missing
  // tmp keeps nginx from creating its own directories below it.
  fs::create_directories(server->root_, ignored);
  fs::create_directories(server->dir_ + "/tmp", ignored);
  if (!MakeCertificates(server->dir_, error)) return nullptr;
  // Names are joined to the root unchanged, and no subdirectories are made for them.
  for (const auto& [name, size] : options.files) {
    if (!WritePatternFile(server->root_ + "/" + name, size)) {
      *error = "cannot write " + name;
      return nullptr;
    }
  }
  // With up to ten seconds of waiting per attempt, a start that keeps hanging takes about 50
  // seconds to fail.
  for (int attempt = 0; attempt < 5; ++attempt) {
    server->http_port_ = FreePort();
    server->https_port_ = FreePort();
    server->untrusted_port_ = FreePort();
    const std::string conf = server->dir_ + "/nginx.conf";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child reads it.
    std::ofstream(conf) << Config(server->dir_, options, server->http_port_, server->https_port_,
                                  server->untrusted_port_);
    const pid_t pid = ::fork();
    // If exec fails, _exit ends the child without running the exit handlers or flushing the stdio
    // buffers copied from the test process. The parent then sees an exited child.
    if (pid == 0) {
      ::execl(nginx, nginx, "-p", server->dir_.c_str(), "-c", conf.c_str(), nullptr);
      ::_exit(127);
    }
    if (pid < 0) {
      *error = "fork failed";
      return nullptr;
    }
    server->pid_ = pid;
    // Bounded wait for the three listeners, or for nginx to give up.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Records that waitpid has already reaped the child; its pid may since belong to another
    // process and must not be signalled.
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) {
        exited = true;
        break;
      }
      if (Accepts(server->http_port_) && Accepts(server->https_port_) &&
          Accepts(server->untrusted_port_)) {
        return server;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!exited) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    // The child is gone and reaped by now, so the destructor must not signal this pid.
    server->pid_ = -1;
  }
  // Read before returning, since destroying the server deletes the log with its directory. nginx
  // appends to it across attempts, so the first 500 characters come from the earliest messages.
  std::ifstream log(server->dir_ + "/error.log");
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  *error = "nginx did not start: " + text.substr(0, 500);
  return nullptr;
}

// The check on pid_ matters because kill with -1 would signal every process the user may reach.
// Waiting after SIGTERM lets nginx finish before its directory is removed.
NginxServer::~NginxServer() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // The overload taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

}  // namespace orvex::testing
