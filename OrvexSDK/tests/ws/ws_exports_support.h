// The game's side of the WebSocket exports for tests: plain C callbacks that
// record into one process-wide recorder (the callbacks carry no context, as
// in a game), and a main() that keeps the library's files in a temporary
// directory.
#ifndef ORVEX_TESTS_WS_WS_EXPORTS_SUPPORT_H_
#define ORVEX_TESTS_WS_WS_EXPORTS_SUPPORT_H_

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sdk.h"

namespace wsx {

// Bounds waits for events that should come at once.
constexpr std::chrono::seconds kEventBound{60};

struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int opens = 0;
  int closes = 0;
  std::vector<std::string> errors;
  std::vector<std::string> messages;
  std::set<std::thread::id> threads;  // every thread a callback ran on
  // Run on the callback thread after the event was recorded, outside the lock.
  std::function<void()> after_open, after_close, after_message, after_error;

  void Reset() {
    std::lock_guard<std::mutex> lock(mutex);
    opens = closes = 0;
    errors.clear();
    messages.clear();
    threads.clear();
    after_open = after_close = after_message = after_error = nullptr;
  }
  template <typename Pred>
  bool Wait(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, kEventBound, [&] { return pred(*this); });
  }
  bool WaitOpens(int n) {
    return Wait([n](Recorder& r) { return r.opens >= n; });
  }
  bool WaitCloses(int n) {
    return Wait([n](Recorder& r) { return r.closes >= n; });
  }
  bool WaitMessages(size_t n) {
    return Wait([n](Recorder& r) { return r.messages.size() >= n; });
  }
  bool WaitErrors(size_t n) {
    return Wait([n](Recorder& r) { return r.errors.size() >= n; });
  }
  std::string AllErrors() {
    std::lock_guard<std::mutex> lock(mutex);
    std::string all;
    for (const auto& e : errors) all += e + "\n";
    return all;
  }

  template <typename Record>
  void Note(Record record, std::function<void()> Recorder::*hook) {
    std::function<void()> then;
    {
      std::lock_guard<std::mutex> lock(mutex);
      threads.insert(std::this_thread::get_id());
      record(*this);
      then = this->*hook;
    }
    changed.notify_all();
    if (then) then();
  }
};

inline Recorder& Events() {
  static Recorder recorder;
  return recorder;
}

inline void OnOpen() {
  Events().Note([](Recorder& r) { ++r.opens; }, &Recorder::after_open);
}
inline void OnClose() {
  Events().Note([](Recorder& r) { ++r.closes; }, &Recorder::after_close);
}
inline void OnMessage(const char* data, uint64_t length) {
  Events().Note([&](Recorder& r) { r.messages.emplace_back(data, length); }, &Recorder::after_message);
}
inline void OnError(const char* text, uint64_t length) {
  Events().Note([&](Recorder& r) { r.errors.emplace_back(text, length); }, &Recorder::after_error);
}

// Header is value-initialised and filled, as from C++ every record is.
inline Header MakeHeader(const char* key, const char* value) {
  Header header{};
  header.key = key;
  header.value = value;
  return header;
}

inline void* Connect(const std::string& url, const std::vector<Header>& headers = {}) {
  return OrvexCreateWSClient(url.c_str(), headers.empty() ? nullptr : headers.data(),
                             static_cast<uint32_t>(headers.size()), &OnOpen, &OnClose, &OnMessage,
                             &OnError);
}

inline void Send(void* handle, const std::string& bytes) {
  OrvexWS_SendMessage(handle, bytes.empty() ? nullptr : bytes.data(), bytes.size());
}

// A fixture's clients, destroyed after each test and before the peer or
// server the fixture holds, which would otherwise send its errors into the
// next test.
template <typename Base = ::testing::Test>
class ClientsTest : public Base {
 protected:
  void SetUp() override { Events().Reset(); }
  void TearDown() override {
    for (void* handle : handles_) OrvexWS_Destroy(handle);
    Events().Reset();
  }
  void* Connect(const std::string& url, const std::vector<Header>& headers = {}) {
    void* handle = wsx::Connect(url, headers);
    EXPECT_NE(handle, nullptr);
    handles_.push_back(handle);
    return handle;
  }
  std::vector<void*> handles_;
};

// Sets the configuration directory to a fresh temporary one before any test.
int RunAllTests(int argc, char** argv);

}  // namespace wsx

#endif  // ORVEX_TESTS_WS_WS_EXPORTS_SUPPORT_H_
