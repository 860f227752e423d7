// Pieces the fuzz targets share: a loopback server that answers every
// connection with bytes the target sets, a scratch directory removed at
// exit, and a splitter for inputs that carry several fields.
#ifndef ORVEX_FUZZ_SUPPORT_FUZZ_SUPPORT_H_
#define ORVEX_FUZZ_SUPPORT_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace orvex_fuzz {

// Accepts on 127.0.0.1, reads the peer's request head (up to the blank line),
// writes what `answer` makes of it, half-closes and drains the connection.
// One connection at a time, on the server's own thread.
class RawServer {
 public:
  using Answer = std::function<std::string(const std::string& request_head)>;
  explicit RawServer(Answer answer);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  uint16_t port() const { return port_; }
  void set_answer(Answer answer);

 private:
  void Loop();
  void Serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::mutex mutex_;
  Answer answer_;      // guarded by mutex_
  bool stop_ = false;  // guarded by mutex_
  std::thread thread_;
};

// One `T` per process, made on first use and never destroyed: libFuzzer may
// end the process from any thread while a target's peers still run.
template <typename T>
T& Lasting() {
  static T* object = new T();
  return *object;
}

// A fresh directory under the system's temporary one, removed at exit.
const std::string& ScratchRoot();
// An empty directory `name` below ScratchRoot(), emptied first if it exists.
std::string FreshDir(const std::string& name);
void WriteFile(const std::string& path, std::string_view bytes);

// The input cut at NUL bytes into at most `count` fields; the last field
// keeps the rest, NULs included. Missing fields are empty.
std::vector<std::string> SplitFields(const uint8_t* data, size_t size, size_t count);

}  // namespace orvex_fuzz

#endif  // ORVEX_FUZZ_SUPPORT_FUZZ_SUPPORT_H_
