// orvex-demo: loads OrvexSDK the way a game engine loads a native plugin (by
// name, at run time, through its C exports) and walks through what a game
// does with it: set-up, logging, a handful of fetches, shut-down. The SDK's
// reporter sends to a local kelvo-collector started for the demo.
#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "demo_host.h"
#include "demo_server.h"
#include "orvex_sdk.h"

namespace fs = std::filesystem;

namespace {

// The exports a game binds by name.
struct OrvexApi {
  // decltype takes only the type from the SDK header, so the pointers follow its declarations
  // without the program having to link against the library.
  decltype(&SetConfigDir) setConfigDir = nullptr;
  decltype(&InitAppInfo) initAppInfo = nullptr;
  decltype(&OrvexWriteLog) writeLog = nullptr;
  decltype(&OrvexWriteLogRecord) writeLogRecord = nullptr;
  decltype(&OrvexFetchSync) fetchSync = nullptr;
  decltype(&OrvexDeleteResponse) deleteResponse = nullptr;
  decltype(&OrvexDestroy) destroy = nullptr;
};

bool LoadOrvex(const fs::path& path, OrvexApi& api) {
  // RTLD_NOW resolves the library's undefined symbols here, so an unmet dependency fails the load
  // rather than a later call. The binds below are joined with & and not &&, so every export is
  // tried even after one has failed; true needs all of them.
  void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "orvex-demo: cannot load %s: %s\n", path.c_str(), dlerror());
    return false;
  }
  // Kept loaded until exit, as a game keeps its plugins.
  return demo_host::Bind("orvex-demo", library, "SetConfigDir", api.setConfigDir) &
         demo_host::Bind("orvex-demo", library, "InitAppInfo", api.initAppInfo) &
         demo_host::Bind("orvex-demo", library, "OrvexWriteLog", api.writeLog) &
         demo_host::Bind("orvex-demo", library, "OrvexWriteLogRecord", api.writeLogRecord) &
         demo_host::Bind("orvex-demo", library, "OrvexFetchSync", api.fetchSync) &
         demo_host::Bind("orvex-demo", library, "OrvexDeleteResponse", api.deleteResponse) &
         demo_host::Bind("orvex-demo", library, "OrvexDestroy", api.destroy);
}

void Step(const std::string& title) {
  std::printf("\n---- %s\n", title.c_str());
  // Flushed so that the heading comes out before anything the SDK or the collector writes through
  // other buffers.
  std::fflush(stdout);
}

// The collector runs as a child; its port arrives through a file.
struct Collector {
  // Greater than 0 only while there is a child to stop. main also reads it to decide whether there
  // is anything to show from the collector.
  pid_t pid = -1;
  int port = 0;

  // Forks the collector and polls for its port file, up to 100 times 50 ms, or about 5 seconds.
  // False can mean that the child is still running without having reported a port, so the caller
  // has to call Stop in that case too.
  bool Start(const fs::path& binary, const fs::path& dir) {
    const fs::path portFile = dir / "port";
    pid = fork();
    if (pid == 0) {
      execl(binary.c_str(), binary.c_str(), "--dir", dir.c_str(), "--port-file", portFile.c_str(),
            static_cast<char*>(nullptr));
      // Reached only when execl fails. _exit skips the flushing of stdio buffers copied from the
      // parent, which could otherwise print the same text twice.
      _exit(127);
    }
    if (pid < 0) return false;
    // A demo may wait a moment; bounded so a broken collector cannot hang it.
    for (int i = 0; i < 100 && port == 0; ++i) {
      std::ifstream in(portFile);
      // A file that is missing or still empty fails the read; port goes back to 0 so that the loop
      // tries again.
      if (!(in >> port)) {
        port = 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    return port != 0;
  }

  void Stop() {
    // The guard matters because kill with a pid of -1 would signal every process this user may
    // signal. Waiting reaps the child, and resetting pid makes a second Stop do nothing.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
  }
};

// Keeps a body on one console line: at most max bytes, with line breaks turned into spaces, and
// "..." added only when something was cut off.
std::string Shorten(std::string_view text, std::size_t max = 160) {
  std::string out(text.substr(0, max));
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  if (text.size() > max) out += "...";
  return out;
}

std::string_view View(const OrvexStr& s) {
  return s.data != nullptr ? std::string_view(s.data, s.len) : std::string_view();
}

void Fetch(const OrvexApi& api, const char* method, const std::string& url, const char* body,
           std::vector<Header> headers = {}) {
  std::printf("\n> %s %s%s\n", method, url.c_str(), body != nullptr ? "  (with a body)" : "");
  std::fflush(stdout);
  // The request only borrows pointers to the URL, the body and the headers vector, which is this
  // function's own copy. They all live until the function returns, well past the fetch.
  OrvexRequest request{};
  request.url = url.c_str();
  request.method = method;
  request.headers = headers.empty() ? nullptr : headers.data();
  request.headerCount = static_cast<std::uint32_t>(headers.size());
  request.body = body;
  OrvexResponse response = api.fetchSync(&request);
  std::printf("< status %d, error code %d%s%s\n", response.statusCode, response.errorCode,
              response.errorMessage.data != nullptr ? ", error message: " : "",
              response.errorMessage.data != nullptr ? response.errorMessage.data : "");
  for (std::uint32_t i = 0; i < response.headerCount; ++i) {
    std::printf("<   %s: %s\n", response.headers[i].key.data, response.headers[i].value.data);
  }
  std::printf("< body (%u bytes): %s\n", response.body.len, Shorten(View(response.body)).c_str());
  std::fflush(stdout);
  // Must stay after the last print, because the header, body and error texts above are read
  // straight from the response.
  api.deleteResponse(&response);
}

void ShowTree(const fs::path& root) {
  std::error_code ec;
  std::printf("%s/\n", root.c_str());
  // A directory that cannot be opened sets ec and ends the walk, leaving just the root line.
  // Errors from the calls in the body do not end it, since increment sets ec anew before the next
  // test.
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // Entries directly under root have depth 0 and get 2 spaces; one level further down gets 4.
    const std::string indent(2 * static_cast<std::size_t>(it.depth() + 1), ' ');
    if (it->is_directory(ec)) {
      std::printf("%s%s/\n", indent.c_str(), it->path().filename().c_str());
    } else {
      std::printf("%s%s (%ju bytes)\n", indent.c_str(), it->path().filename().c_str(),
                  static_cast<std::uintmax_t>(it->file_size(ec)));
    }
  }
}

void ShowCollected(const fs::path& dir) {
  ShowTree(dir);
  std::ifstream requests(dir / "requests.log");
  std::string line;
  bool any = false;
  // A missing log file makes the first getline fail just as an empty one does, so both end in the
  // "nothing yet" message.
  while (std::getline(requests, line)) {
    if (!any) std::printf("requests the collector answered:\n");
    std::printf("  %s\n", line.c_str());
    any = true;
  }
  if (!any) std::printf("the collector has received nothing yet\n");
}

// Uploads run in the reporter's background; give them a moment to land.
void WaitForUploads(const fs::path& dir) {
  for (int i = 0; i < 60; ++i) {
    std::error_code ec;
    // exists has to come first: on a missing file file_size returns the largest uintmax_t, which
    // would pass the > 0 test.
    if (fs::exists(dir / "requests.log", ec) && fs::file_size(dir / "requests.log", ec) > 0) {
      // The first logged request may be followed by others, so they get another 300 ms. Without
      // any request the loop gives up after 60 waits of 100 ms, about 6 seconds.
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

}  // namespace

int main() {
  const fs::path bin = demo_host::SelfDirectory();
  const fs::path work = bin / "orvex-demo-data";
  std::error_code ec;
  // Clears the last run's data, including the collector's port file; an old one would make
  // Collector::Start return a port that nobody serves any more.
  fs::remove_all(work, ec);
  fs::create_directories(work / "collector", ec);
  const fs::path configDir = work / "Orvex";

  Step("loopback HTTP server");
  DemoServer server;
  if (!server.Start()) {
    std::fprintf(stderr, "orvex-demo: cannot listen on 127.0.0.1\n");
    return 1;
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  std::printf("serving %s\n", base.c_str());

  Step("reporter collector");
  Collector collector;
  const fs::path collectorBinary = bin / "kelvo-collector";
  if (!fs::exists(collectorBinary, ec)) {
    std::printf("kelvo-collector is not built (%s missing); the reporter will have no server\n",
                collectorBinary.c_str());
  } else if (!collector.Start(collectorBinary, work / "collector")) {
    std::printf("kelvo-collector did not start; the reporter will have no server\n");
    // Start may have failed with the child still alive. Stop also sets pid back to -1, which skips
    // the collector section at the end.
    collector.Stop();
  } else {
    const std::string host = "http://127.0.0.1:" + std::to_string(collector.port);
    // Read by the reporter when the SDK creates it, on the first log line.
    setenv("KELVO_HOST", host.c_str(), 1);
    std::printf("kelvo-collector at %s, storing in %s\n", host.c_str(),
                (work / "collector").c_str());
  }

  Step("load OrvexSDK as a game does");
  OrvexApi api;
  const fs::path library = bin / "libOrvexSDK.so";
  if (!LoadOrvex(library, api)) {
    // Collector has no destructor, so each way out of main after a start has to stop the child
    // itself.
    collector.Stop();
    return 1;
  }
  std::printf("loaded %s\n", library.c_str());

  Step("SetConfigDir, then InitAppInfo");
  api.setConfigDir(configDir.c_str());
  std::printf("configuration directory: %s\n", configDir.c_str());
  api.initAppInfo("orvex-demo", "demo-player-1", "demo-device-1");

  Step("logging");
  api.writeLog(1, "Demo", "an Info line from the game");
  api.writeLog(2, "Demo", "a Warn line from the game");
  api.writeLog(3, "Demo", "an Error line from the game (on standard error)");
  // Value-initialised, so the fields not set here are zero or null.
  OrvexLogRecord record{};
  record.category = "demo";
  record.log = "a categorised record for the reporter's log recorder";
  api.writeLogRecord(&record);

  Step("fetches");
  Header accept{};
  accept.key = "Accept";
  accept.value = "application/json";
  Fetch(api, "GET", base + "/hello.json", nullptr, {accept});
  Fetch(api, "POST", base + "/echo", "{\"score\":42,\"player\":\"demo-player-1\"}");
  Fetch(api, "GET", base + "/old", nullptr);
  Fetch(api, "GET", base + "/missing", nullptr);
  // A port nobody listens on: the failure arrives before any response.
  Fetch(api, "GET", "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort()) + "/", nullptr);
  Fetch(api, "get", base + "/hello.json", nullptr);
  std::printf("(a method name in lower case is not started: the all-zero response)\n");

  Step("OrvexDestroy");
  api.destroy();
  std::printf("the network callback thread has stopped\n");

  Step("the Orvex directory");
  ShowTree(configDir);

  if (collector.pid > 0) {
    Step("what the collector received");
    // Both calls come after OrvexDestroy, so this section depends on logging and InitAppInfo still
    // working once the callback thread has stopped.
    api.writeLog(1, "Demo", "asking the reporter to upload");
    api.initAppInfo("orvex-demo", "demo-player-1", "demo-device-1");
    WaitForUploads(work / "collector");
    ShowCollected(work / "collector");
    // Stopped only after the listing, so the collector is still there to take uploads while
    // WaitForUploads polls.
    collector.Stop();
  }
  std::printf("\ndemo finished\n");
  return 0;
}
