// A host program for one scenario: runs the calls named on its command line
// against OrvexSDK, in order, as a game would. The test that starts it reads
// its console output and the files it leaves.
//
//   frame_host <op> [args...] [<op> [args...]]...
//
//   tid <file>                  write this thread's OS id to <file>
//   cfg <dir> | cfg-null | cfg-empty | cfg-hex <hex bytes>
//   cfg-utf8-hex <hex bytes>    OrvexSetConfigDirUtf8
//   locale-utf8                 switch the C runtime's locale to UTF-8
//   log <type> <tag> <message>  OrvexWriteLog
//   app <appId> <userId> <deviceId>
//   record <category> <log> | record-null
//   race <threads> <lines>      threads start together; each writes <lines>
//                               Info lines and one log record
//   await <dir> <count>        wait (at most a minute) until <dir> holds
//                               <count> .json files: uploads run in the
//                               background
//   busy <threads>              threads log until the process has exited;
//                               main returns at once
//   fetch <url>                 OrvexFetchSync GET; prints
//                               "fetch <errorCode> <status> <body>"
//   overflow <where>            overflows a stack that never logged, and so
//                               ends the process: "fetch" on a fresh thread
//                               whose only call was a fetch of an invalid
//                               URL, "ws-callback" in a WebSocket error
//                               callback, on the library's callback thread
//
// Text arguments: "<null>" is a null pointer, "<empty>" an empty text, and
// "\n" inside a text a line break.
#include <atomic>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sdk.h"

#if defined(_WIN32)
#include <windows.h>
static unsigned long long OsThreadId() {
  return GetCurrentThreadId();
}
#else
#include <unistd.h>
static unsigned long long OsThreadId() {
  return static_cast<unsigned long long>(gettid());
}
#endif

namespace {

std::optional<std::string> Text(const char* arg) {
  if (std::strcmp(arg, "<null>") == 0) return std::nullopt;
  if (std::strcmp(arg, "<empty>") == 0) return std::string();
  std::string text;
  for (const char* p = arg; *p != '\0'; ++p) {
    if (p[0] == '\\' && p[1] == 'n') {
      text += '\n';
      ++p;
    } else {
      text += *p;
    }
  }
  return text;
}

const char* Ptr(const std::optional<std::string>& text) {
  return text ? text->c_str() : nullptr;
}

std::string FromHex(const char* hex) {
  std::string bytes;
  for (size_t i = 0; hex[i] != '\0' && hex[i + 1] != '\0'; i += 2) {
    bytes += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
  }
  return bytes;
}

// All threads wait at the gate, so their first calls meet.
void Race(int threads, int lines) {
  std::atomic<int> waiting{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&waiting, t, lines] {
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      const std::string tag = "t" + std::to_string(t);
      OrvexLogRecord record{};
      record.category = "race";
      record.log = tag.c_str();
      OrvexWriteLogRecord(&record);
      for (int i = 0; i < lines; ++i) {
        OrvexWriteLog(1, tag.c_str(), std::to_string(i).c_str());
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
}

// Threads that are still logging when the process exits and the library
// releases the reporter.
void Busy(int threads) {
  std::atomic<int> started{0};
  for (int t = 0; t < threads; ++t) {
    std::thread([&started] {
      started.fetch_add(1);
      for (;;) OrvexWriteLog(2, "busy", "line");
    }).detach();
  }
  while (started.load() < threads) std::this_thread::yield();
}

// Recursion the compiler can neither drop nor turn into a loop: every frame
// keeps a buffer and uses the deeper result.
volatile int g_overflow_limit = 1 << 30;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth >= g_overflow_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void OverflowInErrorCallback(const char*, uint64_t) {
  Recurse(0);
}
void Ignore() {}
void IgnoreText(const char*, uint64_t) {}

// Returns only when the overflow did not end the process, or `where` names
// no place (false).
bool Overflow(const std::string& where) {
  if (where == "fetch") {
    std::thread([] {
      OrvexRequest request{};
      request.url = "not a url";
      request.method = "GET";
      OrvexResponse response = OrvexFetchSync(&request);
      OrvexDeleteResponse(&response);
      Recurse(0);
    }).join();
  } else if (where == "ws-callback") {
    // Port 1 on loopback: nothing listens, the connection is refused.
    OrvexCreateWSClient("ws://127.0.0.1:1/", nullptr, 0, Ignore, Ignore, IgnoreText,
                        OverflowInErrorCallback);
    std::this_thread::sleep_for(std::chrono::minutes(1));
  } else {
    return false;
  }
  return true;
}

bool Await(const std::filesystem::path& dir, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (std::chrono::steady_clock::now() < deadline) {
    int found = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
      if (entry.path().extension() == ".json") ++found;
    }
    if (found >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int Usage(const char* op) {
  std::fprintf(stderr, "frame_host: bad operation or arguments at '%s'\n", op);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc;) {
    const std::string op = argv[i++];
    auto need = [&](int n) { return i + n <= argc; };
    if (op == "tid" && need(1)) {
      std::ofstream(argv[i++]) << OsThreadId();
    } else if (op == "cfg" && need(1)) {
      SetConfigDir(argv[i++]);
    } else if (op == "cfg-null") {
      SetConfigDir(nullptr);
    } else if (op == "cfg-empty") {
      SetConfigDir("");
    } else if (op == "cfg-hex" && need(1)) {
      SetConfigDir(FromHex(argv[i++]).c_str());
    } else if (op == "cfg-utf8-hex" && need(1)) {
      OrvexSetConfigDirUtf8(FromHex(argv[i++]).c_str());
    } else if (op == "locale-utf8") {
      if (std::setlocale(LC_ALL, ".UTF-8") == nullptr) return 5;
    } else if (op == "log" && need(3)) {
      const int type = std::atoi(argv[i]);
      const auto tag = Text(argv[i + 1]);
      const auto message = Text(argv[i + 2]);
      i += 3;
      OrvexWriteLog(type, Ptr(tag), Ptr(message));
    } else if (op == "app" && need(3)) {
      const auto app = Text(argv[i]);
      const auto user = Text(argv[i + 1]);
      const auto device = Text(argv[i + 2]);
      i += 3;
      InitAppInfo(Ptr(app), Ptr(user), Ptr(device));
    } else if (op == "record" && need(2)) {
      const auto category = Text(argv[i]);
      const auto log = Text(argv[i + 1]);
      i += 2;
      OrvexLogRecord record{};
      record.category = Ptr(category);
      record.log = Ptr(log);
      OrvexWriteLogRecord(&record);
    } else if (op == "record-null") {
      OrvexWriteLogRecord(nullptr);
    } else if (op == "race" && need(2)) {
      Race(std::atoi(argv[i]), std::atoi(argv[i + 1]));
      i += 2;
    } else if (op == "await" && need(2)) {
      if (!Await(argv[i], std::atoi(argv[i + 1]))) return 4;
      i += 2;
    } else if (op == "fetch" && need(1)) {
      OrvexRequest request{};
      request.url = argv[i++];
      request.method = "GET";
      OrvexResponse response = OrvexFetchSync(&request);
      std::printf("fetch %d %d %.*s\n", response.errorCode, response.statusCode,
                  static_cast<int>(response.body.len),
                  response.body.data ? response.body.data : "");
      std::fflush(stdout);
      OrvexDeleteResponse(&response);
    } else if (op == "busy" && need(1)) {
      Busy(std::atoi(argv[i++]));
    } else if (op == "overflow" && need(1)) {
      return Overflow(argv[i]) ? 6 : Usage(argv[i]);
    } else {
      return Usage(op.c_str());
    }
  }
  return 0;
}
