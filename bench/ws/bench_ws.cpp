// The SDK's WebSocket client against a synchronous Beast client, both in
// this process, both talking to the independent npm `ws` server
// (testing/ws/node) over loopback:
//   - 64-byte echoes, one outstanding: round-trip time median and p99, and
//     CPU per round trip (the whole process's user + system time), in paired
//     rounds;
//   - idle CPU with the SDK's client open and nothing sent, as a share of
//     one core.
// The synchronous client is the least a game could write for the same job:
// write, then read the echo on the calling thread.
#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "orvex_sdk.h"
#include "orvex_testing/ws_test_server.h"
#include "paired_rounds.h"

using namespace orvex_bench;

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr int kRoundTrips = 2000;  // per round
constexpr size_t kMessageBytes = 64;
constexpr auto kIdleWindow = std::chrono::seconds(4);

// One echo at a time is outstanding, so a counter and a condition variable
// are all the game side needs. Callbacks run on the SDK's callback thread.
struct Echoes {
  std::mutex mutex;
  std::condition_variable changed;
  uint64_t received = 0;  // guarded by mutex
  bool open = false;      // guarded by mutex
} echoes;

void OnOpen() {
  std::lock_guard<std::mutex> lock(echoes.mutex);
  echoes.open = true;
  echoes.changed.notify_all();
}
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

// Round-trip times of `count` echoes, one outstanding; extra = p50, p99.
template <typename OneRoundTrip>
Sample RoundTrips(int count, OneRoundTrip one) {
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(count));
  Sample s = Timed([&](Sample& s) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!one()) return;
      rtt.push_back(Seconds(Clock::now() - start));
    }
    s.ok = true;
    s.ops = count;
  });
  std::sort(rtt.begin(), rtt.end());
  if (!rtt.empty()) {
    s.extra.push_back(rtt[rtt.size() / 2]);
    s.extra.push_back(rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
  }
  return s;
}

bool SdkRoundTrip(void* client, const std::string& message) {
  uint64_t expected;
  {
    std::lock_guard<std::mutex> lock(echoes.mutex);
    expected = echoes.received + 1;
  }
  OrvexWS_SendMessage(client, message.data(), message.size());
  std::unique_lock<std::mutex> lock(echoes.mutex);
  return echoes.changed.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return echoes.received >= expected; });
}

}  // namespace

int main() {
  // The reporter's uploads go nowhere but a closed loopback port.
  setenv("KELVO_HOST", "http://127.0.0.1:9", 1);
  orvex::testing::NodeWsPeer peer;
  if (!peer.ok()) {
    std::printf("bench-ws: skipped, the npm ws server is unavailable: %s\n", peer.error().c_str());
    TableRow(30, "WebSocket 64-byte echo RTT median vs sync Beast (node ws)", "not measured",
             "report", "skipped");
    TableRow(31, "WebSocket 64-byte echo RTT p99 vs sync Beast (node ws)", "not measured",
             "<= 1.5x", "skipped");
    TableRow(32, "WebSocket CPU per round trip vs sync Beast", "not measured", "<= 2x", "skipped");
    TableRow(50, "idle CPU with a WebSocket open", "not measured", "<= 0.1% of a core", "skipped");
    return 0;
  }
  std::string dir = (std::filesystem::temp_directory_path() / "bench-ws-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  SetConfigDir((std::filesystem::path(dir) / "Orvex").c_str());

  const std::string url = peer.Url("/echo");
  void* client =
      OrvexCreateWSClient(url.c_str(), nullptr, 0, &OnOpen, nullptr, &OnMessage, &OnError);
  {
    std::unique_lock<std::mutex> lock(echoes.mutex);
    if (!echoes.changed.wait_for(lock, std::chrono::seconds(10), [] { return echoes.open; })) {
      std::fprintf(stderr, "bench-ws: the SDK client did not connect\n");
      return 1;
    }
  }
  const std::string port = url.substr(url.rfind(':') + 1, url.find('/', 5) - url.rfind(':') - 1);
  net::io_context io;
  websocket::stream<net::ip::tcp::socket> beast_ws(io);
  net::ip::tcp::resolver resolver(io);
  net::connect(beast_ws.next_layer(), resolver.resolve("127.0.0.1", port));
  beast_ws.next_layer().set_option(net::ip::tcp::no_delay(true));
  beast_ws.handshake("127.0.0.1:" + port, "/echo");
  beast::flat_buffer buffer;

  const std::string message(kMessageBytes, 'x');
  const auto sdk = [&] {
    return RoundTrips(kRoundTrips, [&] { return SdkRoundTrip(client, message); });
  };
  const auto beast_side = [&] {
    return RoundTrips(kRoundTrips, [&] {
      beast::error_code ec;
      beast_ws.text(true);
      beast_ws.write(net::buffer(message), ec);
      if (ec) return false;
      buffer.clear();
      beast_ws.read(buffer, ec);
      return !ec && buffer.size() == kMessageBytes;
    });
  };
  sdk();
  beast_side();

  std::printf("WebSocket %zu-byte echo against node ws at %s, %d round trips a round, %d rounds\n",
              kMessageBytes, url.c_str(), kRoundTrips, kDefaultRounds);
  Paired p = RunPaired(kDefaultRounds, sdk, beast_side);
  if (p.ok) {
    const auto p50 = [](const Sample& s) { return s.extra[0]; };
    const auto p99 = [](const Sample& s) { return s.extra[1]; };
    const auto cpu = [](const Sample& s) { return s.CpuPerOp(); };
    PrintSpread("SDK client", "RTT median", Paired::Of(p.a, p50), 1e6, "us");
    PrintSpread("sync Beast", "RTT median", Paired::Of(p.b, p50), 1e6, "us");
    PrintSpread("SDK client", "RTT p99", Paired::Of(p.a, p99), 1e6, "us");
    PrintSpread("sync Beast", "RTT p99", Paired::Of(p.b, p99), 1e6, "us");
    PrintSpread("SDK client", "CPU per round trip", Paired::Of(p.a, cpu), 1e6, "us");
    PrintSpread("sync Beast", "CPU per round trip", Paired::Of(p.b, cpu), 1e6, "us");
    const Spread r50 = p.Ratio(p50), r99 = p.Ratio(p99), rcpu = p.Ratio(cpu);
    PrintSpread("ratio", "RTT median", r50, 1, "x");
    PrintSpread("ratio", "RTT p99", r99, 1, "x");
    PrintSpread("ratio", "CPU per round trip", rcpu, 1, "x");
    TableRow(30, "WebSocket 64-byte echo RTT median vs sync Beast (node ws)",
             Format("%.2fx", r50.median), "report", "met");
    TableRow(31, "WebSocket 64-byte echo RTT p99 vs sync Beast (node ws)",
             Format("%.2fx", r99.median), "<= 1.5x", Met(r99.median <= 1.5));
    TableRow(32, "WebSocket CPU per round trip vs sync Beast", Format("%.2fx", rcpu.median),
             "<= 2x", Met(rcpu.median <= 2.0));
  } else {
    std::printf("  an echo did not come back; round trips not measured\n");
  }

  // Nothing sent: only the SDK's own threads (and the idle Beast socket,
  // which has none) may use CPU.
  const Sample idle = Timed([&](Sample& s) {
    std::this_thread::sleep_for(kIdleWindow);
    s.ok = true;
  });
  const double share = idle.cpu / idle.seconds;
  std::printf(" idle, WebSocket open: %.4f%% of a core over %.1f s\n", 100 * share, idle.seconds);
  TableRow(50, "idle CPU with a WebSocket open", Format("%.3f%% of a core", 100 * share),
           "<= 0.1% of a core", Met(share <= 0.001));

  beast::error_code ignored;
  beast_ws.close(websocket::close_code::normal, ignored);
  OrvexWS_Close(client);
  OrvexWS_Destroy(client);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
