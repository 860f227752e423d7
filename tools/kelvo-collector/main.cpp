// kelvo-collector: a small reporter host on loopback. It takes what Kelvo
// sends, stores it under a directory and hands out cloud commands; it can be
// told to refuse requests so retry paths can be exercised.
//
//   kelvo-collector --dir D [--port P] [--port-file F] [--bind ADDR] [--command C]
//
// See Kelvo/README-protocol.md for the protocol and the stored layout.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {

// Checked after each receive while the end of the headers is still missing, so the data can exceed
// this by up to one receive buffer.
constexpr size_t kMaxHeaderBytes = 64 * 1024;
constexpr size_t kMaxBodyBytes = 256u << 20;

// A failure to inject into the next `remaining` requests under /v1/.
struct Failure {
  int status = 0;  // 0: none; -1: close the connection without an answer
  int remaining = 0;
  // Negative means that no Retry-After header is sent.
  int retry_after_s = -1;
};

// Shared by reference between main() and every connection thread. The directory is set before the
// first thread starts and only read afterwards, so it needs no lock.
struct Collector {
  fs::path dir;
  std::mutex mutex;
  std::deque<std::string> commands;     // guarded by mutex
  Failure failure;                      // guarded by mutex
  std::map<std::string, int> next_seq;  // guarded by mutex
};

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A reader sees the old file or the whole new one, never a part, because the rename replaces the
// name in one step. The inner scope closes the stream first, so that all bytes are written out
// before the rename. Two writers must not share a path, as they would share the temporary file
// too.
void WriteAtomically(const fs::path& path, const std::string& content) {
  fs::path tmp = path;
  tmp += ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
  fs::rename(tmp, path);
}

void AppendLine(const fs::path& path, const std::string& line) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  out << line << '\n';
}

// The string value of a top-level "key" of a JSON object; enough for the
// bodies Kelvo sends (\uXXXX escapes are written back as UTF-8).
bool JsonStringField(const std::string& json, const std::string& key, std::string* value) {
  // Matches the exact text with no space around the colon, and takes the first hit at any depth.
  // That is how Store() reaches "base64" inside "minidump".
  std::string needle = "\"" + key + "\":\"";
  size_t at = json.find(needle);
  if (at == std::string::npos) return false;
  value->clear();
  for (size_t i = at + needle.size(); i < json.size(); ++i) {
    char c = json[i];
    if (c == '"') return true;
    // A backslash at the very end has nothing to escape and is kept as it is; the loop then ends
    // without a closing quote.
    if (c != '\\' || i + 1 >= json.size()) {
      value->push_back(c);
      continue;
    }
    char e = json[++i];
    switch (e) {
      case 'n':
        value->push_back('\n');
        break;
      case 'r':
        value->push_back('\r');
        break;
      case 't':
        value->push_back('\t');
        break;
      case 'b':
        value->push_back('\b');
        break;
      case 'f':
        value->push_back('\f');
        break;
      case 'u': {
        // Four digits and at least one more character must follow. If the digits are not
        // hexadecimal, stoul throws and the connection thread catches it.
        if (i + 4 >= json.size()) return false;
        unsigned cp = static_cast<unsigned>(std::stoul(json.substr(i + 1, 4), nullptr, 16));
        i += 4;
        if (cp < 0x80) {
          value->push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
          value->push_back(static_cast<char>(0xC0 | (cp >> 6)));
          value->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
          value->push_back(static_cast<char>(0xE0 | (cp >> 12)));
          value->push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
          value->push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
        break;
      }
      // Covers the quote, the backslash and the slash, which stand for themselves.
      default:
        value->push_back(e);
    }
  }
  // No closing quote was found. The value may hold part of the text, so callers must go by the
  // result.
  return false;
}

// Standard base64 (padding optional); false on any other character.
bool DecodeBase64(const std::string& text, std::string* bytes) {
  bytes->clear();
  uint32_t bits = 0;
  int count = 0;
  for (char c : text) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return false;
    // Each character adds six bits, and a byte leaves once eight are waiting. For "TWFu", T and W
    // (19 and 22) make 1238 with 12 bits; shifted right by 4 that is 77, "M", and 4 bits stay for
    // the next byte. Older bits fall off the top of the unsigned value harmlessly, and fewer than
    // eight left at the end are dropped.
    bits = bits << 6 | static_cast<uint32_t>(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      bytes->push_back(static_cast<char>((bits >> count) & 0xFF));
    }
  }
  return true;
}

std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

bool SendAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // One call may take only part of the data, so the loop goes on from what was sent. The flag
    // turns a closed peer into an error return instead of a signal.
    ssize_t n = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Every answer announces that the connection closes, matching Handle(), which serves one request
// per connection. The status can be any number given to /control/fail, hence the fallback reason.
void Respond(int fd, int status, const std::string& body, int retry_after_s = -1) {
  const char* reason = status == 200   ? "OK"
                       : status == 400 ? "Bad Request"
                       : status == 404 ? "Not Found"
                       : status == 411 ? "Length Required"
                       : status == 413 ? "Payload Too Large"
                       : status == 429 ? "Too Many Requests"
                       : status == 503 ? "Service Unavailable"
                                       : "Error";
  std::string head =
      "HTTP/1.1 " + std::to_string(status) + " " + reason +
      "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
      "\r\nConnection: close\r\n";
  if (retry_after_s >= 0) head += "Retry-After: " + std::to_string(retry_after_s) + "\r\n";
  SendAll(fd, head + "\r\n" + body);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Stores one upload: the body as received, plus its main text decoded.
std::string Store(Collector& c, const std::string& kind, const std::string& body) {
  int seq;
  {
    // Only the number is taken under the lock. Parallel uploads of one kind get different numbers,
    // so their files can be written without it.
    std::lock_guard<std::mutex> lock(c.mutex);
    seq = c.next_seq[kind]++;
  }
  char name[32];
  // Number 7 becomes "000007", so names sort in upload order.
  std::snprintf(name, sizeof name, "%06d", seq);
  fs::path dir = c.dir / kind;
  fs::create_directories(dir);
  std::string text;
  if (kind == "logs" && JsonStringField(body, "content", &text))
    WriteAtomically(dir / (std::string(name) + ".log"), text);
  if (kind == "crash" && JsonStringField(body, "report", &text)) {
    WriteAtomically(dir / (std::string(name) + ".kcrash"), text);
  }
  // The minidump attached to a crash upload ("minidump":{"base64":...}).
  std::string dump;
  // A missing or undecodable dump is no error; the upload is still kept whole in the .json file.
  if (kind == "crash" && JsonStringField(body, "base64", &text) && DecodeBase64(text, &dump)) {
    WriteAtomically(dir / (std::string(name) + ".dmp"), dump);
  }
  // Written for each upload, whatever fields it has, and last, so its presence means the other
  // files are in place. main() counts these files to continue the numbering.
  WriteAtomically(dir / (std::string(name) + ".json"), body);
  return name;
}

// Serves one request and leaves closing the socket to the thread that called it. A plain return
// therefore closes the connection without an answer.
void Handle(Collector& c, int fd) {
  std::string data;
  char buf[16384];
  size_t header_end = std::string::npos;
  while (header_end == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data.append(buf, static_cast<size_t>(n));
    // Searches from the start each time, because the blank line may be split between two receives.
    header_end = data.find("\r\n\r\n");
    if (header_end == std::string::npos && data.size() > kMaxHeaderBytes)
      return Respond(fd, 400, "{}");
  }
  std::istringstream head(data.substr(0, header_end));
  std::string method, target, version, line;
  head >> method >> target >> version;
  // Drops the rest of the request line, so that the loop starts at the first header.
  std::getline(head, line);
  size_t length = 0;
  bool expect_continue = false;
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = Lower(line.substr(0, colon));
    // Skips the spaces after the colon; a value of nothing but spaces becomes empty.
    std::string value = line.substr(line.find_first_not_of(' ', colon + 1) == std::string::npos
                                        ? line.size()
                                        : line.find_first_not_of(' ', colon + 1));
    // A value that is not a number throws, which ends the connection unanswered.
    if (name == "content-length") length = std::stoul(value);
    // Chunked bodies are not decoded, so the client is told to send a length.
    if (name == "transfer-encoding") return Respond(fd, 411, "{}");
    if (name == "expect" && Lower(value) == "100-continue") expect_continue = true;
  }
  if (length > kMaxBodyBytes) return Respond(fd, 413, "{}");
  std::string body = data.substr(header_end + 4);
  // Such a client holds its body back until it gets this line. It is not needed when the body came
  // along with the headers.
  if (expect_continue && body.size() < length) SendAll(fd, "HTTP/1.1 100 Continue\r\n\r\n");
  while (body.size() < length) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    body.append(buf, static_cast<size_t>(n));
  }
  // Cuts off bytes received beyond the announced length.
  body.resize(length);
  std::string path = target.substr(0, target.find('?'));

  int status = 200;
  std::string answer = "{}";
  auto log_request = [&](int code) {
    AppendLine(c.dir / "requests.log",
               std::to_string(NowMs()) + " " + method + " " + target + " " + std::to_string(code));
  };

  // Control requests are neither logged nor hit by injected failures, so a failure can be changed
  // while it is active. The lock is held until the answer has been sent.
  if (path.rfind("/control/", 0) == 0) {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (method == "POST" && path == "/control/command") {
      c.commands.push_back(body);
    } else if (method == "POST" && path == "/control/fail") {
      // "<status|drop> <count> [retry-after seconds]"
      std::istringstream in(body);
      // For example, "503 2 5" answers the next two requests with 503 and Retry-After: 5, and
      // "drop 1" closes one connection silently.
      std::string what;
      Failure f;
      in >> what >> f.remaining;
      // A failed read can leave 0 in the field, which would send "Retry-After: 0"; a missing or
      // bad number has to mean no header.
      if (!(in >> f.retry_after_s)) f.retry_after_s = -1;
      f.status = what == "drop" ? -1 : std::atoi(what.c_str());
      // Replaces the previous failure; a count of 0 switches it off.
      c.failure = f;
    } else {
      status = 404;
    }
    return Respond(fd, status, answer);
  }
  // Answered before the failure check, so unknown paths do not use up an injected failure.
  if (path.rfind("/v1/", 0) != 0) {
    log_request(404);
    return Respond(fd, 404, "{}");
  }
  Failure fail;
  {
    std::lock_guard<std::mutex> lock(c.mutex);
    if (c.failure.remaining > 0) {
      // Copied before the count goes down, so the copy of a last failure still has remaining at 1
      // and passes the test below.
      fail = c.failure;
      --c.failure.remaining;
    }
  }
  if (fail.remaining > 0) {
    // A dropped request is logged with code 0, since no status was sent.
    log_request(fail.status < 0 ? 0 : fail.status);
    if (fail.status < 0) return;  // closed without an answer, as a host going down
    return Respond(fd, fail.status, "{}", fail.retry_after_s);
  }
  std::string kind = path.substr(4);
  if (method == "GET" && kind == "command") {
    std::string command;
    {
      std::lock_guard<std::mutex> lock(c.mutex);
      if (!c.commands.empty()) {
        command = c.commands.front();
        // Each command is handed out once: it leaves the queue before the answer is sent. An empty
        // queue is answered with an empty string.
        c.commands.pop_front();
      }
    }
    answer = "{\"command\":" + JsonQuote(command) + "}";
    if (!command.empty())
      AppendLine(c.dir / "commands.log", std::to_string(NowMs()) + " " + command);
  } else if (method == "POST" &&
             (kind == "logs" || kind == "crash" || kind == "launch" || kind == "records")) {
    // The files are written before the answer names them. The name is digits only and needs no
    // quoting.
    answer = "{\"stored\":\"" + Store(c, kind, body) + "\"}";
  } else {
    status = 404;
  }
  log_request(status);
  Respond(fd, status, answer);
}

int Usage() {
  std::fprintf(
      stderr,
      "usage: kelvo-collector --dir D [--port P] [--port-file F] [--bind ADDR] [--command C]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Collector c;
  int port = 0;
  std::string port_file;
  std::string bind_addr = "127.0.0.1";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Every option takes a value, so a last argument standing alone is an error.
    if (i + 1 >= argc) return Usage();
    std::string v = argv[++i];
    if (a == "--dir")
      c.dir = v;
    else if (a == "--port")
      port = std::atoi(v.c_str());
    else if (a == "--port-file")
      port_file = v;
    else if (a == "--bind")
      bind_addr = v;
    else if (a == "--command")
      c.commands.push_back(v);
    else
      return Usage();
  }
  if (c.dir.empty()) return Usage();
  // Writing to a closed pipe or socket then returns an error instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  std::error_code ec;
  fs::create_directories(c.dir, ec);
  // Numbering continues after what an earlier run stored.
  for (const char* kind : {"logs", "crash", "launch", "records"}) {
    int count = 0;
    // A missing directory sets ec and leaves the count at 0. Files 000000 to 000002 give 3, the
    // next free number, which holds as long as no .json file is removed.
    for (fs::directory_iterator it(c.dir / kind, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().extension() == ".json") ++count;
    }
    c.next_seq[kind] = count;
  }

  int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  // Lets a restart bind the same port while old connections are still timing out.
  setsockopt(server, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // Takes a numeric IPv4 address only; host names are not looked up.
  if (inet_pton(AF_INET, bind_addr.c_str(), &addr.sin_addr) != 1) return Usage();
  if (bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(server, 64) != 0) {
    std::fprintf(stderr, "kelvo-collector: cannot listen on %s:%d: %s\n", bind_addr.c_str(), port,
                 std::strerror(errno));
    return 1;
  }
  socklen_t len = sizeof addr;
  // With port 0 the system chose the port, so the real one has to be read back.
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  int bound = ntohs(addr.sin_port);
  // Written only after listen has succeeded, so a script waiting for this file finds a complete
  // number and can connect at once.
  if (!port_file.empty()) {
    WriteAtomically(port_file, std::to_string(bound) + "\n");
  }
  std::printf("kelvo-collector listening on http://%s:%d, storing in %s\n", bind_addr.c_str(),
              bound, c.dir.c_str());
  // Output to a pipe is buffered, and without this the line could stay unseen while the loop below
  // runs.
  std::fflush(stdout);
  for (;;) {
    int fd = accept4(server, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call or a client that gave up early is no reason to stop; other errors end
      // the program.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      std::fprintf(stderr, "kelvo-collector: accept: %s\n", std::strerror(errno));
      return 1;
    }
    // The descriptor is copied, since the loop moves on to the next one while this thread runs.
    std::thread([&c, fd] {
      // An exception leaving a thread would end the whole process; caught here, it costs just this
      // connection.
      try {
        Handle(c, fd);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "kelvo-collector: %s\n", e.what());
      }
      // Reached after every return from Handle() and after a caught exception.
      close(fd);
    }).detach();
  }
}
