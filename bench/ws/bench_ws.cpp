// bench-ws: how much the SDK's WebSocket path costs next to a plain Beast
// client. Both talk to the same in-process echo server in the same run:
//   - round trips of 64-byte messages per second (send, wait for the echo)
//   - throughput of 1 MiB messages, echoed one after another
// Targets: at least 0.8x the plain client's round trips and 0.9x its
// throughput.
//
// The plain client is what a game would write on Beast itself for the same
// job: an asynchronous client on a network thread of its own, the game
// thread sending and being woken by the completion handler. A blocking
// client that reads on the game thread is printed as well, for reference:
// it shares no thread hand-off with anything a game can use from a frame.
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "orvex_sdk.h"
#include "orvex_testing/ws_test_server.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;

// Each side is measured in many short rounds, paired, so that load from
// other processes, which comes and goes, falls on both sides alike.
constexpr int kRounds = 15;
constexpr int kRoundTrips = 2000;  // per round
constexpr int kBigMessages = 40;   // per round
constexpr size_t kSmall = 64, kBig = 1 << 20;

// One echo at a time is outstanding, so a counter and a condition variable
// are all the game side needs.
struct Echoes {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t received = 0;
  bool open = false;
} echoes;

void OnOpen() {
  std::lock_guard<std::mutex> lock(echoes.mutex);
  echoes.open = true;
  echoes.changed.notify_all();
}
// Notifies after unlocking, as the plain client does, so the woken game
// thread does not block on the mutex at once.
void OnMessage(const char*, uint64_t) {
  {
    std::lock_guard<std::mutex> lock(echoes.mutex);
    ++echoes.received;
  }
  echoes.changed.notify_all();
}
void OnError(const char* text, uint64_t length) {
  std::fprintf(stderr, "bench-ws: %.*s\n", static_cast<int>(length), text);
}

double SdkSeconds(void* client, size_t size, int count) {
  const std::string message(size, 'x');
  uint64_t expected;
  {
    std::lock_guard<std::mutex> lock(echoes.mutex);
    expected = echoes.received;
  }
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    OrvexWS_SendMessage(client, message.data(), message.size());
    ++expected;
    std::unique_lock<std::mutex> lock(echoes.mutex);
    echoes.changed.wait(lock, [&] { return echoes.received >= expected; });
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double BeastSeconds(websocket::stream<net::ip::tcp::socket>& ws, size_t size, int count) {
  const std::string message(size, 'x');
  beast::flat_buffer buffer;
  const auto start = Clock::now();
  for (int i = 0; i < count; ++i) {
    ws.write(net::buffer(message));
    buffer.clear();
    ws.read(buffer);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Asynchronous Beast client on its own network thread.
class AsyncBeastClient {
 public:
  explicit AsyncBeastClient(uint16_t port) : ws_(io_), work_(net::make_work_guard(io_)) {
    net::ip::tcp::resolver resolver(io_);
    beast::get_lowest_layer(ws_).connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    beast::get_lowest_layer(ws_).socket().set_option(net::ip::tcp::no_delay(true));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/echo");
    Read();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~AsyncBeastClient() {
    net::post(io_, [this] {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().close(ignored);
      work_.reset();
    });
    thread_.join();
  }

  double Seconds(size_t size, int count) {
    const std::string message(size, 'x');
    uint64_t expected;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      expected = received_;
    }
    const auto start = Clock::now();
    for (int i = 0; i < count; ++i) {
      net::post(io_, [this, message] {
        outgoing_ = message;
        ws_.text(true);
        ws_.async_write(net::buffer(outgoing_), [](beast::error_code, size_t) {});
      });
      ++expected;
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] { return received_ >= expected; });
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }

 private:
  void Read() {
    ws_.async_read(buffer_, [this](beast::error_code ec, size_t n) {
      if (ec) return;
      buffer_.consume(n);
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++received_;
      }
      changed_.notify_all();
      Read();
    });
  }

  net::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  beast::flat_buffer buffer_;
  std::string outgoing_;
  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t received_ = 0;  // guarded by mutex_
  std::thread thread_;
};

// CPU time of the whole process, the server's threads included.
double ProcessCpuSeconds() {
  timespec spent{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) * 1e-9;
}

// A game's pace: one round trip per 60 Hz frame. The threads' spin must not
// turn that into a busy core: returns the CPU share of the process.
double CpuShareAtFramePace(void* client) {
  constexpr int kFrames = 60;
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  for (int frame = 1; frame <= kFrames; ++frame) {
    SdkSeconds(client, kSmall, 1);
    std::this_thread::sleep_until(start + frame * std::chrono::microseconds(16667));
  }
  return (ProcessCpuSeconds() - cpu) /
         std::chrono::duration<double>(Clock::now() - start).count();
}

double Median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Medians of each side's rates, and the median of the rounds' ratios.
void Report(const char* what, const char* unit, double sdk, double plain, double ratio,
            double target) {
  std::printf("%-28s sdk %10.1f %s   plain beast %10.1f %s   ratio %.2fx (target >= %.1fx) %s\n",
              what, sdk, unit, plain, unit, ratio, target, ratio >= target ? "OK" : "BELOW TARGET");
}

}  // namespace

int main() {
  std::string dir = (std::filesystem::temp_directory_path() / "bench-ws-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  SetConfigDir((std::filesystem::path(dir) / "Orvex").c_str());

  orvex::testing::WsTestServer server;
  void* client = OrvexCreateWSClient(server.Url("/echo").c_str(), nullptr, 0, &OnOpen, nullptr,
                                     &OnMessage, &OnError);
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
    if (!echoes.changed.wait_for(lock, std::chrono::seconds(10), [] { return echoes.open; })) {
      std::fprintf(stderr, "bench-ws: the SDK client did not connect\n");
      return 1;
    }
  }
  AsyncBeastClient plain(server.port());
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> blocking(io);
  net::ip::tcp::resolver resolver(io);
  net::connect(blocking.next_layer(), resolver.resolve("127.0.0.1", std::to_string(server.port())));
  blocking.next_layer().set_option(net::ip::tcp::no_delay(true));
  blocking.handshake("127.0.0.1:" + std::to_string(server.port()), "/echo");

  // Warm every path up, then measure in rounds. Each round times both sides
  // back to back, in alternating order, and the median of the rounds'
  // ratios is the result, so a load burst that hits one round does not
  // decide it.
  SdkSeconds(client, kSmall, 500);
  plain.Seconds(kSmall, 500);
  BeastSeconds(blocking, kSmall, 500);
  std::vector<double> sdk_small, plain_small, ratio_small, sdk_big, plain_big, ratio_big;
  std::vector<double> blocking_small, blocking_big;
  for (int round = 0; round < kRounds; ++round) {
    const bool sdk_first = round % 2 == 0;
    // One paired round: the two sides in turn, the one that goes first
    // alternating, so outside load falls on both alike.
    auto paired = [&](size_t message, int count, std::vector<double>& sdk_rates,
                      std::vector<double>& plain_rates, std::vector<double>& ratios,
                      std::vector<double>& blocking_rates) {
      double sdk = 0;
      if (sdk_first) sdk = count / SdkSeconds(client, message, count);
      const double other = count / plain.Seconds(message, count);
      if (!sdk_first) sdk = count / SdkSeconds(client, message, count);
      sdk_rates.push_back(sdk);
      plain_rates.push_back(other);
      ratios.push_back(sdk / other);
      blocking_rates.push_back(count / BeastSeconds(blocking, message, count));
    };
    paired(kSmall, kRoundTrips, sdk_small, plain_small, ratio_small, blocking_small);
    paired(kBig, kBigMessages, sdk_big, plain_big, ratio_big, blocking_big);
  }
  Report("64-byte round trips", "rt/s ", Median(sdk_small), Median(plain_small),
         Median(ratio_small), 0.8);
  Report("1 MiB echo throughput", "MiB/s", Median(sdk_big), Median(plain_big), Median(ratio_big),
         0.9);
  std::printf("round ratios, 64-byte:");
  for (double r : ratio_small) std::printf(" %.2f", r);
  std::printf("\nCPU at one round trip per 60 Hz frame: %.1f%% of one core\n",
              100 * CpuShareAtFramePace(client));
  std::printf("for reference, a blocking Beast client on the calling thread: %.1f rt/s, %.1f MiB/s\n",
              Median(blocking_small), Median(blocking_big));

  blocking.close(websocket::close_code::normal);
  OrvexWS_Close(client);
  OrvexWS_Destroy(client);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
