// In-process crash capture for POSIX. The handler runs on an alternate stack
// and uses only async-signal-safe calls: no locks, no allocation, no stdio.
// Everything it needs (paths, identity text) is prepared ahead in static
// buffers that are never destroyed.
#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>

#include "crash_capture.h"
#include "crash_report_database.h"
#include "orvex_common/signal_stack.h"
#include "paths.h"
#include "platform.h"

namespace kelvo {
namespace {

constexpr size_t kPathBytes = 4096;
constexpr size_t kContextBytes = 8192;
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

struct CrashConfig {
  char new_dir[kPathBytes];
  char context[kContextBytes];
};

// Two configurations so an update never changes the one a handler reads.
CrashConfig g_configs[2];
std::atomic<int> g_current{0};
std::atomic<bool> g_installed{false};
std::atomic<pid_t> g_handling_tid{0};
struct sigaction g_previous[NSIG];
std::mutex g_update_mutex;  // writers of g_configs; never taken by the handler
std::string g_new_dir;      // guarded by g_update_mutex
std::string g_context;      // guarded by g_update_mutex

void CopyBounded(char* dst, size_t cap, const std::string& src) {
  size_t n = std::min(src.size(), cap - 1);
  std::memcpy(dst, src.data(), n);
  dst[n] = '\0';
}

void PublishLocked() {
  int next = 1 - g_current.load(std::memory_order_relaxed);
  CopyBounded(g_configs[next].new_dir, kPathBytes, g_new_dir);
  CopyBounded(g_configs[next].context, kContextBytes, g_context);
  g_current.store(next, std::memory_order_release);
}

// Writes the decimal digits of `v` ending at `end`; returns where they start.
char* DecimalBefore(char* end, uint64_t v) {
  do {
    *--end = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  return end;
}

// A small buffered writer over a file descriptor, safe in a signal handler.
class ReportWriter {
 public:
  explicit ReportWriter(int fd) : fd_(fd) {}
  ~ReportWriter() { Flush(); }
  void Bytes(const char* data, size_t n) {
    while (n > 0) {
      if (used_ == sizeof(buf_)) Flush();
      size_t take = std::min(n, sizeof(buf_) - used_);
      std::memcpy(buf_ + used_, data, take);
      used_ += take;
      data += take;
      n -= take;
    }
  }
  void Str(const char* s) { Bytes(s, std::strlen(s)); }
  void Dec(uint64_t v) {
    char digits[24];
    char* start = DecimalBefore(digits + sizeof(digits), v);
    Bytes(start, static_cast<size_t>(digits + sizeof(digits) - start));
  }
  void SignedDec(int64_t v) {
    if (v < 0) {
      Str("-");
      Dec(static_cast<uint64_t>(-(v + 1)) + 1);
    } else {
      Dec(static_cast<uint64_t>(v));
    }
  }
  void Hex(uint64_t v) {
    static const char kHex[] = "0123456789abcdef";
    char digits[18];
    int i = 18;
    do {
      digits[--i] = kHex[v & 15];
      v >>= 4;
    } while (v != 0);
    digits[--i] = 'x';
    digits[--i] = '0';
    Bytes(digits + i, static_cast<size_t>(18 - i));
  }
  void Flush() {
    size_t done = 0;
    while (done < used_) {
      ssize_t n = write(fd_, buf_ + done, used_ - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    used_ = 0;
  }

 private:
  int fd_;
  char buf_[2048];
  size_t used_ = 0;
};

const char* SignalName(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGFPE:
      return "SIGFPE";
    case SIGILL:
      return "SIGILL";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "SIGNAL";
  }
}

// Copies the executable mappings of /proc/self/maps: the module list.
void WriteModules(ReportWriter& w) {
  int fd = open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char chunk[1024];
  char line[1024];
  size_t len = 0;
  bool overflow = false;
  auto finish_line = [&] {
    // "start-end perms offset dev inode path": keep mappings with 'x'.
    const char* perms = static_cast<const char*>(std::memchr(line, ' ', len));
    if (perms && perms + 3 < line + len && perms[3] == 'x') {
      w.Bytes(line, len);
      w.Str("\n");
    }
    len = 0;
    overflow = false;
  };
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      if (chunk[i] == '\n') {
        finish_line();
      } else if (len < sizeof(line)) {
        line[len++] = chunk[i];
      } else {
        overflow = true;
      }
    }
  }
  if (len > 0 && !overflow) finish_line();
  close(fd);
}

uint64_t FaultPc(void* ucontext) {
#if defined(__x86_64__)
  if (ucontext)
    return static_cast<uint64_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  if (ucontext) return static_cast<uint64_t>(static_cast<ucontext_t*>(ucontext)->uc_mcontext.pc);
#else
  (void)ucontext;
#endif
  return 0;
}

// One frame a line: "module(symbol+0xoff)[0xaddr]". Frames below the faulting
// one are return addresses, which may already lie past the end of their
// function (a call to a noreturn function is often its last instruction), so
// they are looked up one byte back.
void WriteBacktrace(ReportWriter& w, uint64_t fault_pc) {
  void* frames[64];
  int n = backtrace(frames, 64);
  bool below_fault = false;
  for (int i = 0; i < n; ++i) {
    auto addr = reinterpret_cast<uintptr_t>(frames[i]);
    uintptr_t lookup = below_fault && addr > 0 ? addr - 1 : addr;
    if (addr == fault_pc) below_fault = true;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(lookup), &info) != 0 && info.dli_fname) {
      w.Str(info.dli_fname);
      w.Str("(");
      if (info.dli_sname && info.dli_saddr) {
        w.Str(info.dli_sname);
        w.Str("+");
        w.Hex(addr - reinterpret_cast<uintptr_t>(info.dli_saddr));
      } else {
        w.Str("+");
        w.Hex(addr - reinterpret_cast<uintptr_t>(info.dli_fbase));
      }
      w.Str(")");
    } else {
      w.Str("?");
    }
    w.Str("[");
    w.Hex(addr);
    w.Str("]\n");
  }
}

void WriteReport(int sig, const siginfo_t* info, void* ucontext, pid_t tid) {
  const CrashConfig& config = g_configs[g_current.load(std::memory_order_acquire)];
  if (config.new_dir[0] == '\0') return;
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  uint64_t ms =
      static_cast<uint64_t>(now.tv_sec) * 1000 + static_cast<uint64_t>(now.tv_nsec) / 1000000;
  pid_t pid = getpid();

  // "<dir>/crash-<ms>-<pid>.kcrash", written under a temporary name first so
  // the uploader never sees half a report.
  char path[kPathBytes + 96];
  char tmp[kPathBytes + 128];
  {
    size_t dir_len = std::strlen(config.new_dir);
    std::memcpy(path, config.new_dir, dir_len);
    char* p = path + dir_len;
    auto put = [&p](const char* s) {
      size_t n = std::strlen(s);
      std::memcpy(p, s, n);
      p += n;
    };
    auto put_dec = [&p](uint64_t v) {
      char d[24];
      char* start = DecimalBefore(d + sizeof(d), v);
      std::memcpy(p, start, static_cast<size_t>(d + sizeof(d) - start));
      p += d + sizeof(d) - start;
    };
    put("/crash-");
    put_dec(ms);
    put("-");
    put_dec(static_cast<uint64_t>(pid));
    put(kCrashReportExt);
    *p = '\0';
    size_t path_len = static_cast<size_t>(p - path);
    std::memcpy(tmp, path, path_len);
    std::memcpy(tmp + path_len, ".tmp", 5);
  }
  int fd = open(tmp, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return;
  {
    ReportWriter w(fd);
    w.Str("kelvo-crash-report: 1\ntime_ms: ");
    w.Dec(ms);
    w.Str("\npid: ");
    w.Dec(static_cast<uint64_t>(pid));
    w.Str("\ntid: ");
    w.Dec(static_cast<uint64_t>(tid));
    w.Str("\nsignal: ");
    w.Dec(static_cast<uint64_t>(sig));
    w.Str(" ");
    w.Str(SignalName(sig));
    w.Str("\ncode: ");
    w.SignedDec(info ? info->si_code : 0);
    w.Str("\naddress: ");
    w.Hex(info ? reinterpret_cast<uintptr_t>(info->si_addr) : 0);
    uint64_t pc = FaultPc(ucontext);
    w.Str("\npc: ");
    w.Hex(pc);
    w.Str("\n");
    w.Str(config.context);
    w.Str("backtrace:\n");
    WriteBacktrace(w, pc);
    w.Str("modules:\n");
    WriteModules(w);
    w.Str("end\n");
  }
  fsync(fd);
  close(fd);
  rename(tmp, path);
}

// Hands the signal to whoever had it before us (by default: the kernel's
// action, which ends the process as it would have without us).
void PassOn(int sig, pid_t tid) {
  sigaction(sig, &g_previous[sig], nullptr);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  syscall(SYS_tgkill, getpid(), tid, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
}

void OnFatalSignal(int sig, siginfo_t* info, void* ucontext) {
  int saved_errno = errno;
  pid_t tid = static_cast<pid_t>(syscall(SYS_gettid));
  pid_t expected = 0;
  if (!g_handling_tid.compare_exchange_strong(expected, tid)) {
    if (expected != tid) {
      // Another thread is writing its report and will end the process.
      timespec pause{1, 0};
      for (;;) nanosleep(&pause, nullptr);
    }
    PassOn(sig, tid);  // a fault inside our own handler
    return;
  }
  // Symbol lookup takes the loader's lock; should another thread hold it
  // forever, the alarm ends the process rather than leaving it hung.
  alarm(10);
  WriteReport(sig, info, ucontext, tid);
  // The log lines before the crash stay; the files' unused tails go. Only
  // when the kernel's action ends the process next: a handler from before
  // ours (a runtime that recovers from faults) may let it go on logging,
  // into files that must still be whole.
  const struct sigaction& next = g_previous[sig];
  if (!(next.sa_flags & SA_SIGINFO) && next.sa_handler == SIG_DFL) TrimLiveSegmentsForCrash();
  alarm(0);
  PassOn(sig, tid);
  errno = saved_errno;
}

}  // namespace

void PrepareThreadForCrashCapture() {
  orvex_common::EnsureSignalStack();
}

void SetCrashReportContext(const std::string& lines) {
  std::lock_guard<std::mutex> lock(g_update_mutex);
  g_context = lines;
  if (!g_context.empty() && g_context.back() != '\n') g_context.push_back('\n');
  PublishLocked();
}

CrashCaptureResult InstallCrashCapture(const std::string& handler_path,
                                       const std::string& database_dir) {
  CrashCaptureResult result;
  std::error_code ec;
  std::filesystem::path new_dir = PathFromUtf8(database_dir) / kCrashNewDir;
  std::filesystem::create_directories(new_dir, ec);
  if (ec) {
    result.text = "crash database " + database_dir + " cannot be made: " + ec.message();
    return result;
  }
  std::string new_dir_text = Utf8FromPath(new_dir);
  if (new_dir_text.size() >= kPathBytes - 64) {
    result.text = "crash database path is too long";
    return result;
  }
  {
    std::lock_guard<std::mutex> lock(g_update_mutex);
    g_new_dir = new_dir_text;
    PublishLocked();
    if (!g_installed.load()) {
      // The first backtrace loads the unwinder, which allocates: do it now.
      void* warm[4];
      backtrace(warm, 4);
      Dl_info info{};
      dladdr(reinterpret_cast<void*>(&InstallCrashCapture), &info);
      struct sigaction action {};
      action.sa_sigaction = OnFatalSignal;
      action.sa_flags = SA_SIGINFO | SA_ONSTACK;
      sigemptyset(&action.sa_mask);
      for (int sig : kSignals) {
        if (sigaction(sig, &action, &g_previous[sig]) != 0) {
          result.text = std::string("cannot install the handler for ") + SignalName(sig) + ": " +
                        std::strerror(errno);
          return result;
        }
      }
      g_installed.store(true);
    }
  }
  PrepareThreadForCrashCapture();
  struct stat st {};
  bool handler_found =
      !handler_path.empty() && stat(handler_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  result.ok = true;
  result.text = "in-process crash capture installed; reports go to " + new_dir_text +
                "; crash handler \"" + handler_path +
                (handler_found ? "\" found but not used on this OS" : "\" not found");
  return result;
}

}  // namespace kelvo
