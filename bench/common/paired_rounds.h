// What every benchmark here shares, so that both sides of a comparison are
// measured the same way:
//   - Paired rounds: side A and side B take turns (A B, then B A, ...), each
//     round timed in this process with the same clock, so load from other
//     processes falls on both alike. A side's figure is the median of its
//     rounds, shown with min and max; a comparison is the median of the
//     per-round ratios, never a ratio of two medians taken at other times.
//   - CPU time (user + system, getrusage) beside every rate.
//   - Peak resident memory since a reset (/proc/self/clear_refs).
//   - The summary table: each row goes to the file named by ORVEX_BENCH_TABLE
//     (scripts/bench prints them all at the end), and to standard output.
#ifndef ORVEX_BENCH_PAIRED_ROUNDS_H_
#define ORVEX_BENCH_PAIRED_ROUNDS_H_

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace orvex_bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

inline double TimevalSeconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}
inline double RusageSeconds(int who) {
  rusage usage{};
  getrusage(who, &usage);
  return TimevalSeconds(usage.ru_utime) + TimevalSeconds(usage.ru_stime);
}
// User + system time of the whole process, every thread included.
inline double ProcessCpuSeconds() {
  return RusageSeconds(RUSAGE_SELF);
}
// The calling thread's CPU time, from the scheduler's nanosecond count.
inline double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Resident bytes now, and the peak since the last ResetPeakResident.
inline uint64_t CurrentResident() {
  std::ifstream statm("/proc/self/statm");
  uint64_t pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
}
inline uint64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(1 << 12, '\n');
  }
  return 0;
}
// False when the kernel refuses: peak memory is then not measured.
inline bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  return static_cast<bool>(clear.flush());
}

// One timed run of one side.
struct Sample {
  bool ok = false;
  double seconds = 0;  // wall time
  double cpu = 0;      // CPU seconds of the process during the run
  double ops = 0;      // requests, lines, round trips... done in the run
  // Side-specific figures (latency percentiles, peak memory); compared
  // round by round like the rate.
  std::vector<double> extra;

  double Rate() const { return seconds > 0 ? ops / seconds : 0; }
  double CpuPerOp() const { return ops > 0 ? cpu / ops : 0; }
};

// Runs `body` and fills in wall and CPU time around it; `body` sets ok, ops
// and extra.
inline Sample Timed(const std::function<void(Sample&)>& body) {
  Sample s;
  const double cpu = ProcessCpuSeconds();
  const auto start = Clock::now();
  body(s);
  s.seconds = Seconds(Clock::now() - start);
  s.cpu = ProcessCpuSeconds() - cpu;
  return s;
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
inline Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.min = v.front();
  s.max = v.back();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  return s;
}

struct Paired {
  bool ok = false;
  std::vector<Sample> a, b;  // one per round, in round order
  // Per round: f(a) / f(b); the spread of those ratios.
  Spread Ratio(const std::function<double(const Sample&)>& f) const {
    std::vector<double> r;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
      const double denominator = f(b[i]);
      if (denominator > 0) r.push_back(f(a[i]) / denominator);
    }
    return SpreadOf(r);
  }
  static Spread Of(const std::vector<Sample>& side, const std::function<double(const Sample&)>& f) {
    std::vector<double> v;
    for (const Sample& s : side) v.push_back(f(s));
    return SpreadOf(v);
  }
};

constexpr int kDefaultRounds = 7;

// Where results are printed; standard output unless a program points it
// elsewhere (bench-log keeps standard output for the SDK's console lines).
inline FILE*& Output() {
  static FILE* out = stdout;
  return out;
}

// `rounds` rounds of A then B, B then A, ...; stops at the first failed run.
inline Paired RunPaired(int rounds, const std::function<Sample()>& a,
                        const std::function<Sample()>& b) {
  Paired p;
  for (int round = 0; round < rounds; ++round) {
    Sample first = round % 2 == 0 ? a() : b();
    if (!first.ok) return p;
    Sample second = round % 2 == 0 ? b() : a();
    if (!second.ok) return p;
    p.a.push_back(round % 2 == 0 ? first : second);
    p.b.push_back(round % 2 == 0 ? second : first);
  }
  p.ok = true;
  return p;
}

// "name: min / median / max unit" with the values scaled by `scale`.
inline void PrintSpread(const char* side, const char* what, const Spread& s, double scale,
                        const char* unit) {
  std::fprintf(Output(), "  %-22s %-26s min %10.2f  median %10.2f  max %10.2f %s\n", side, what,
               s.min * scale, s.median * scale, s.max * scale, unit);
}

// One row of the summary table, in the order `id` gives (scripts/bench
// sorts by it). `now` is the measured figure as text; "met", "not met" or
// "skipped" for `met`.
inline void TableRow(int id, const std::string& measure, const std::string& now,
                     const std::string& target, const std::string& met) {
  std::fprintf(Output(), "  => %s: %s (target %s) %s\n", measure.c_str(), now.c_str(),
               target.c_str(), met.c_str());
  std::fflush(Output());
  if (const char* path = std::getenv("ORVEX_BENCH_TABLE")) {
    if (FILE* f = std::fopen(path, "a")) {
      std::fprintf(f, "%02d\t%s\t%s\t%s\t%s\n", id, measure.c_str(), now.c_str(), target.c_str(),
                   met.c_str());
      std::fclose(f);
    }
  }
}
inline const char* Met(bool met) {
  return met ? "met" : "not met";
}

inline std::string Format(const char* format, double a, double b = 0, double c = 0, double d = 0) {
  char buf[256];
  std::snprintf(buf, sizeof(buf), format, a, b, c, d);
  return buf;
}

}  // namespace orvex_bench

#endif  // ORVEX_BENCH_PAIRED_ROUNDS_H_
