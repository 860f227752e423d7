// The SDK's WebSocket client against a synchronous Beast client, both in
// this process, both talking to the independent npm `ws` server
// (testing/ws/node) over loopback:
//   - 64-byte echoes, one outstanding: round-trip time median and p99, and
//     CPU per round trip (the whole process's user + system time), in paired
//     rounds;
//   - idle CPU with the SDK's client open and nothing sent, as a share of
//     one core.
// The synchronous client is the least a game could write for the same job:
// write, then read the echo on the calling thread. The SDK side's game code
// is as lean: send, then sleep on a futex that the message callback bumps.
//
// The server runs on a CPU of its own (the first this process may use), the
// clients on the others: the server spends more CPU per echo than either
// client, and where the scheduler put it (and its collector threads) beside
// one side's threads moved that side's figures by half between runs. Both
// sides get the same CPUs; each round also shows the server's CPU per echo,
// so a server busier in one side's rounds than the other's would show.
#include <dirent.h>
#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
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
// More than the usual seven: the per-round CPU ratio moves by a quarter
// with the host's load, and the median of 15 moved by a twentieth between
// runs where that of 7 moved by a tenth or more.
constexpr int kRounds = 15;
constexpr size_t kMessageBytes = 64;
constexpr auto kIdleWindow = std::chrono::seconds(4);

// One echo at a time is outstanding: the game side sleeps on the count of
// echoes received, which the message callback (on the SDK's callback thread)
// bumps. A bare futex, as a condition variable would add its mutex's own
// wake-ups to the SDK side's figures.
std::atomic<uint32_t> received{0};
std::mutex open_mutex;
std::condition_variable open_changed;
bool opened = false;  // guarded by open_mutex

void FutexWait(std::atomic<uint32_t>& word, uint32_t seen, const timespec& limit) {
  syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, seen, &limit, nullptr, 0);
}
void FutexWake(std::atomic<uint32_t>& word) {
  syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void OnOpen() {
  std::lock_guard<std::mutex> lock(open_mutex);
  opened = true;
  open_changed.notify_all();
}
void OnMessage(const char*, uint64_t) {
  received.fetch_add(1, std::memory_order_release);
  FutexWake(received);
}
void OnError(const char* text, uint64_t length) {
  std::fprintf(stderr, "bench-ws: %.*s\n", static_cast<int>(length), text);
}

// The CPU time of every thread of process `pid` (the server), from the
// scheduler's nanosecond counts; 0 where they cannot be read.
double ProcessCpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  double total = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream schedstat(tasks + "/" + entry->d_name + "/schedstat");
    double ns = 0;
    if (schedstat >> ns) total += ns * 1e-9;
  }
  ::closedir(dir);
  return total;
}

// Every thread of `pid` on `cpus`; false when one refused.
bool PlaceProcess(pid_t pid, const cpu_set_t& cpus) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = ::opendir(tasks.c_str());
  if (dir == nullptr) return false;
  bool ok = true;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    ok = ::sched_setaffinity(std::atoi(entry->d_name), sizeof cpus, &cpus) == 0 && ok;
  }
  ::closedir(dir);
  return ok;
}

// The server on the first CPU this process may use, this process (and the
// threads it starts later) on the rest. Says what it did.
void PlaceServerApart(pid_t server) {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) {
    std::printf("one CPU allowed: the server shares it with both clients\n");
    return;
  }
  cpu_set_t server_cpus, client_cpus;
  CPU_ZERO(&server_cpus);
  CPU_ZERO(&client_cpus);
  CPU_SET(cpus[0], &server_cpus);
  for (size_t i = 1; i < cpus.size(); ++i) CPU_SET(cpus[i], &client_cpus);
  if (!PlaceProcess(server, server_cpus) || !PlaceProcess(::getpid(), client_cpus)) {
    std::printf("the server could not be given a CPU of its own\n");
    return;
  }
  std::printf("server on CPU %d, both clients on CPUs %d-%d\n", cpus[0], cpus[1], cpus.back());
}

// What a turn costs a thread that wakes a thread on another CPU and then
// sleeps until woken from there: two threads on two of this process's CPUs
// take turns; CPU per thread and turn. Each echo takes one such turn of the
// sync client's thread and one of each of the SDK side's two (the game
// thread and the callback thread); on a virtual machine whose idle CPUs
// halt, that is most of either side's CPU. 0 with fewer than two CPUs.
double WakeAndSleepTurn() {
  cpu_set_t allowed;
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 0;
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE && cpus.size() < 2; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  if (cpus.size() < 2) return 0;
  const auto pin = [](int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    ::sched_setaffinity(0, sizeof one, &one);
  };
  constexpr int kTurns = 5000;
  const timespec limit{1, 0};     // a lost wake-up costs a second, not a hang
  std::atomic<uint32_t> turn{0};  // 1: the partner's, 0: ours
  double partner_cpu = 0;
  std::thread partner([&] {
    pin(cpus[1]);
    const double start = ThreadCpuSeconds();
    for (int i = 0; i < kTurns; ++i) {
      while (turn.load(std::memory_order_acquire) != 1) FutexWait(turn, 0, limit);
      turn.store(0, std::memory_order_release);
      FutexWake(turn);
    }
    partner_cpu = ThreadCpuSeconds() - start;
  });
  pin(cpus[0]);
  const double start = ThreadCpuSeconds();
  for (int i = 0; i < kTurns; ++i) {
    turn.store(1, std::memory_order_release);
    FutexWake(turn);
    while (turn.load(std::memory_order_acquire) != 0) FutexWait(turn, 1, limit);
  }
  const double own_cpu = ThreadCpuSeconds() - start;
  partner.join();
  ::sched_setaffinity(0, sizeof allowed, &allowed);
  return (own_cpu + partner_cpu) / 2 / kTurns;
}

// Round-trip times of `count` echoes, one outstanding; extra = p50, p99, the
// calling thread's CPU per round trip, the server's CPU per round trip.
template <typename OneRoundTrip>
Sample RoundTrips(pid_t server, int count, OneRoundTrip one) {
  std::vector<double> rtt;
  rtt.reserve(static_cast<size_t>(count));
  const double caller_cpu = ThreadCpuSeconds();
  const double server_cpu = ProcessCpuSeconds(server);
  Sample s = Timed([&](Sample& s) {
    for (int i = 0; i < count; ++i) {
      const auto start = Clock::now();
      if (!one()) return;
      rtt.push_back(Seconds(Clock::now() - start));
    }
    s.ok = true;
    s.ops = count;
  });
  const double caller = ThreadCpuSeconds() - caller_cpu;
  const double served = ProcessCpuSeconds(server) - server_cpu;
  std::sort(rtt.begin(), rtt.end());
  if (!rtt.empty()) {
    s.extra.push_back(rtt[rtt.size() / 2]);
    s.extra.push_back(rtt[std::min(rtt.size() - 1, rtt.size() * 99 / 100)]);
    s.extra.push_back(caller / count);
    s.extra.push_back(served / count);
  }
  return s;
}

bool SdkRoundTrip(void* client, const std::string& message) {
  const uint32_t before = received.load(std::memory_order_acquire);
  OrvexWS_SendMessage(client, message.data(), message.size());
  const auto limit = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    const uint32_t now = received.load(std::memory_order_acquire);
    if (now != before) return true;
    const auto left = limit - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    FutexWait(received, now, timespec{static_cast<time_t>(ns / 1000000000), ns % 1000000000});
  }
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
  // Before the SDK starts a thread: its threads take this process's CPUs.
  PlaceServerApart(peer.pid());
  std::string dir = (std::filesystem::temp_directory_path() / "bench-ws-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) return 1;
  SetConfigDir((std::filesystem::path(dir) / "Orvex").c_str());

  const std::string url = peer.Url("/echo");
  void* client =
      OrvexCreateWSClient(url.c_str(), nullptr, 0, &OnOpen, nullptr, &OnMessage, &OnError);
  {
    std::unique_lock<std::mutex> lock(open_mutex);
    if (!open_changed.wait_for(lock, std::chrono::seconds(10), [] { return opened; })) {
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
    return RoundTrips(peer.pid(), kRoundTrips, [&] { return SdkRoundTrip(client, message); });
  };
  const auto beast_side = [&] {
    return RoundTrips(peer.pid(), kRoundTrips, [&] {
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
              kMessageBytes, url.c_str(), kRoundTrips, kRounds);
  Paired p = RunPaired(kRounds, sdk, beast_side);
  if (p.ok) {
    const auto p50 = [](const Sample& s) { return s.extra[0]; };
    const auto p99 = [](const Sample& s) { return s.extra[1]; };
    const auto cpu = [](const Sample& s) { return s.CpuPerOp(); };
    const auto caller = [](const Sample& s) { return s.extra[2]; };
    const auto server = [](const Sample& s) { return s.extra[3]; };
    PrintSpread("SDK client", "RTT median", Paired::Of(p.a, p50), 1e6, "us");
    PrintSpread("sync Beast", "RTT median", Paired::Of(p.b, p50), 1e6, "us");
    PrintSpread("SDK client", "RTT p99", Paired::Of(p.a, p99), 1e6, "us");
    PrintSpread("sync Beast", "RTT p99", Paired::Of(p.b, p99), 1e6, "us");
    PrintSpread("SDK client", "CPU per round trip", Paired::Of(p.a, cpu), 1e6, "us");
    PrintSpread("sync Beast", "CPU per round trip", Paired::Of(p.b, cpu), 1e6, "us");
    PrintSpread("SDK client", " of it, the game thread", Paired::Of(p.a, caller), 1e6, "us");
    PrintSpread("sync Beast", " of it, the game thread", Paired::Of(p.b, caller), 1e6, "us");
    PrintSpread("server, SDK rounds", "CPU per round trip", Paired::Of(p.a, server), 1e6, "us");
    PrintSpread("server, Beast rounds", "CPU per round trip", Paired::Of(p.b, server), 1e6, "us");
    const Spread r50 = p.Ratio(p50), r99 = p.Ratio(p99), rcpu = p.Ratio(cpu);
    PrintSpread("ratio", "RTT median", r50, 1, "x");
    PrintSpread("ratio", "RTT p99", r99, 1, "x");
    PrintSpread("ratio", "CPU per round trip", rcpu, 1, "x");
    if (const double turn = WakeAndSleepTurn(); turn > 0) {
      std::printf(
          "  waking a thread on another CPU, then sleeping until woken from there: %.2f us "
          "of CPU a turn here (per echo, one turn of the sync client's thread, one of each "
          "of the SDK side's two)\n",
          turn * 1e6);
    }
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
