// ws-demo: a game's WebSocket round trip through OrvexSDK's exports. The
// library is loaded by name beside this program; the echo server runs in
// this process on a loopback port.
#include <dlfcn.h>
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>

#include "demo_host.h"
#include "orvex_sdk.h"
#include "orvex_testing/ws_test_server.h"

namespace fs = std::filesystem;

namespace {

// The pointer types are taken from the declarations in the SDK header, so a changed signature
// shows up here at compile time. main fills them from the loaded library before any call.
struct OrvexWsApi {
  decltype(&SetConfigDir) setConfigDir = nullptr;
  decltype(&OrvexCreateWSClient) create = nullptr;
  decltype(&OrvexWS_SendMessage) send = nullptr;
  decltype(&OrvexWS_Close) close = nullptr;
  decltype(&OrvexWS_Destroy) destroy = nullptr;
};

// What the game's callbacks saw; they run on the SDK's callback thread.
struct Session {
  // Guards every field below. Each callback changes the state under it and then notifies, so a
  // waiter cannot miss a change between testing its condition and going to sleep.
  std::mutex mutex;
  std::condition_variable changed;
  bool open = false, closed = false;
  std::string reply, error;
} session;

void OnOpen() {
  std::lock_guard<std::mutex> lock(session.mutex);
  session.open = true;
  session.changed.notify_all();
}
void OnClose() {
  std::lock_guard<std::mutex> lock(session.mutex);
  session.closed = true;
  session.changed.notify_all();
}
void OnMessage(const char* data, uint64_t length) {
  std::lock_guard<std::mutex> lock(session.mutex);
  // Copied by length, so the reply may hold zero bytes and outlives the callback's buffer.
  session.reply.assign(data, length);
  session.changed.notify_all();
}
void OnError(const char* text, uint64_t length) {
  std::lock_guard<std::mutex> lock(session.mutex);
  session.error.assign(text, length);
  // An error also counts as closed, so that waits end at once instead of running into their
  // timeout.
  session.closed = true;
  session.changed.notify_all();
}

// Waits up to ten seconds and returns the last result of pred, so false means a timeout. pred runs
// with the mutex held: it may read session directly but must not lock it again.
template <typename Pred>
bool WaitFor(Pred pred) {
  std::unique_lock<std::mutex> lock(session.mutex);
  return session.changed.wait_for(lock, std::chrono::seconds(10), pred);
}

}  // namespace

int main() {
  // A full path keeps dlopen from searching the system's library directories and finding another
  // copy.
  const fs::path library_path = demo_host::SelfDirectory() / "libOrvexSDK.so";
  void* library = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::fprintf(stderr, "ws-demo: cannot load %s: %s\n", library_path.c_str(), dlerror());
    return 1;
  }
  OrvexWsApi api;
  // The single & evaluates every operand, so all five names are looked up even if one fails; &&
  // would stop at the first failure.
  if (!(demo_host::Bind("ws-demo", library, "SetConfigDir", api.setConfigDir) &
        demo_host::Bind("ws-demo", library, "OrvexCreateWSClient", api.create) &
        demo_host::Bind("ws-demo", library, "OrvexWS_SendMessage", api.send) &
        demo_host::Bind("ws-demo", library, "OrvexWS_Close", api.close) &
        demo_host::Bind("ws-demo", library, "OrvexWS_Destroy", api.destroy))) {
    return 1;
  }
  std::string dir = (fs::temp_directory_path() / "ws-demo-XXXXXX").string();
  // mkdtemp replaces the X characters in place, which is why dir is a writable string and holds
  // the real name afterwards.
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  // Set before the client is created, so the SDK's files go into the temporary directory removed
  // at the end.
  api.setConfigDir((fs::path(dir) / "Orvex").c_str());

  orvex::testing::WsTestServer server;
  const std::string url = server.Url("/echo");
  Header headers[1] = {};
  headers[0].key = "X-Demo";
  headers[0].value = "ws-demo";
  std::printf("ws-demo: connecting to the embedded echo server at %s\n", url.c_str());
  void* client = api.create(url.c_str(), headers, 1, &OnOpen, &OnClose, &OnMessage, &OnError);
  int status = 0;
  // The wait also ends on a failed connection, so open is tested again to tell success from an
  // error or a timeout.
  if (!WaitFor([] { return session.open || session.closed; }) || !session.open) {
    std::printf("ws-demo: could not connect: %s\n", session.error.c_str());
    status = 1;
  } else {
    const std::string text = "hello from ws-demo";
    // Taken before the send, so the printed time covers the call itself and the way back.
    const auto sent_at = std::chrono::steady_clock::now();
    api.send(client, text.data(), text.size());
    std::printf("ws-demo: sent     \"%s\" (%zu bytes)\n", text.c_str(), text.size());
    // An empty reply is how "nothing yet" is told, which works because the text sent is not empty.
    if (WaitFor([] { return !session.reply.empty() || session.closed; }) &&
        !session.reply.empty()) {
      const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                          std::chrono::steady_clock::now() - sent_at)
                          .count();
      std::printf("ws-demo: received \"%s\" (%zu bytes) after %lld us\n", session.reply.c_str(),
                  session.reply.size(), static_cast<long long>(us));
      if (session.reply != text) status = 1;
    } else {
      std::printf("ws-demo: no echo: %s\n", session.error.c_str());
      status = 1;
    }
    api.close(client);
    // Gives the close callback time to arrive before the client is destroyed.
    if (WaitFor([] { return session.closed; })) std::printf("ws-demo: closed\n");
  }
  // Reached on success and failure alike, and while the server still exists, since that is
  // destroyed only when main returns.
  api.destroy(client);
  std::error_code ignored;
  fs::remove_all(dir, ignored);
  std::printf("ws-demo: %s\n", status == 0 ? "round trip OK" : "FAILED");
  return status;
}
