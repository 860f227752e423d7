#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform.h"

namespace kelvo {

int64_t WallClockMs() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

uint64_t CurrentPid() {
  return static_cast<uint64_t>(getpid());
}

uint64_t CurrentThreadId() {
  thread_local const uint64_t tid = static_cast<uint64_t>(syscall(SYS_gettid));
  return tid;
}

bool ProcessMayBeAlive(uint64_t pid) {
  if (pid == 0 || pid > static_cast<uint64_t>(INT32_MAX)) return false;
  return kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

void PrepareProcessForLogging() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Past a file size limit the kernel kills by default; with the signal
    // ignored the write fails with EFBIG and the logger drops lines instead.
    struct sigaction current {};
    if (sigaction(SIGXFSZ, nullptr, &current) == 0 && current.sa_handler == SIG_DFL &&
        !(current.sa_flags & SA_SIGINFO)) {
      signal(SIGXFSZ, SIG_IGN);
    }
  });
}

std::string EnvironmentValue(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

namespace {

std::string ErrnoText(const char* what, int err) {
  return std::string(what) + ": " + std::strerror(err);
}

// The segments being written, for the crash handler. A slot goes from free
// to live when a segment is made, and back when it is finished; the crash
// handler claims a live slot before it touches its file, so a finished (and
// closed) descriptor is never cut. Fixed size: the handler may not allocate.
struct LiveSegmentSlot {
  static constexpr int kFree = 0, kLive = 1, kClaimed = 2;
  std::atomic<int> state{kFree};
  pid_t pid = 0;  // the writer: a forked child that crashes leaves the file alone
  int fd = -1;
  char* data = nullptr;
  size_t size = 0;
};
LiveSegmentSlot g_live_segments[16];

LiveSegmentSlot* RegisterLiveSegment(int fd, char* data, size_t size) {
  for (LiveSegmentSlot& slot : g_live_segments) {
    int expected = LiveSegmentSlot::kFree;
    // Claimed while it is filled in, so the handler never reads half a slot.
    if (!slot.state.compare_exchange_strong(expected, LiveSegmentSlot::kClaimed)) continue;
    slot.pid = getpid();
    slot.fd = fd;
    slot.data = data;
    slot.size = size;
    slot.state.store(LiveSegmentSlot::kLive, std::memory_order_release);
    return &slot;
  }
  return nullptr;  // more segments than slots: that one keeps its tail after a crash
}

void UnregisterLiveSegment(LiveSegmentSlot* slot) {
  if (!slot) return;
  int expected = LiveSegmentSlot::kLive;
  if (slot->state.compare_exchange_strong(expected, LiveSegmentSlot::kFree)) return;
  // The crash handler holds it and ends the process; the file stays open
  // until then.
  timespec pause{1, 0};
  for (;;) nanosleep(&pause, nullptr);
}

class PosixSegment final : public MappedSegment {
 public:
  PosixSegment(int fd, char* data, size_t size)
      : fd_(fd), data_(data), size_(size), live_(RegisterLiveSegment(fd, data, size)) {}
  ~PosixSegment() override { Finish(size_); }
  char* data() override { return data_; }
  size_t size() const override { return size_; }
  void Finish(size_t used) override {
    if (fd_ < 0) return;
    UnregisterLiveSegment(live_);
    live_ = nullptr;
    munmap(data_, size_);
    if (ftruncate(fd_, static_cast<off_t>(used)) != 0) {
      // The tail stays zero-filled; recovery at the next start cuts it.
    }
    close(fd_);  // drops the lock
    fd_ = -1;
  }

 private:
  int fd_;
  char* data_;
  size_t size_;
  LiveSegmentSlot* live_;  // not owned; null when every slot was taken
};

class PosixAppendFile final : public AppendFile {
 public:
  explicit PosixAppendFile(int fd) : fd_(fd) {}
  ~PosixAppendFile() override { close(fd_); }
  bool Append(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = write(fd_, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }
  bool Truncate() override { return ftruncate(fd_, 0) == 0; }

 private:
  int fd_;
};

}  // namespace

std::unique_ptr<MappedSegment> MappedSegment::Create(const std::string& path, size_t size,
                                                     std::string* error, bool* no_room) {
  *no_room = false;
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = ErrnoText("open", errno);
    return nullptr;
  }
  flock(fd, LOCK_EX | LOCK_NB);
  // Reserving the blocks up front turns a full disk into an error here rather
  // than a SIGBUS when a mapped page is first touched.
  int rc = posix_fallocate(fd, 0, static_cast<off_t>(size));
  if (rc != 0) {
    *error = ErrnoText("reserve", rc);
    *no_room = rc == ENOSPC || rc == EDQUOT || rc == EFBIG;
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  void* data = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (data == MAP_FAILED) {
    *error = ErrnoText("mmap", errno);
    close(fd);
    unlink(path.c_str());
    return nullptr;
  }
  return std::make_unique<PosixSegment>(fd, static_cast<char*>(data), size);
}

void TrimLiveSegmentsForCrash() {
  const pid_t self = getpid();
  for (LiveSegmentSlot& slot : g_live_segments) {
    int expected = LiveSegmentSlot::kLive;
    if (!slot.state.compare_exchange_strong(expected, LiveSegmentSlot::kClaimed,
                                            std::memory_order_acquire)) {
      continue;
    }
    if (slot.pid != self) continue;
    // Lines hold no NUL, and the unused tail is all NUL: the lines end at the
    // last line break before the first NUL. A line another thread was still
    // copying is cut with the tail.
    const void* nul = std::memchr(slot.data, '\0', slot.size);
    size_t end = nul ? static_cast<size_t>(static_cast<const char*>(nul) - slot.data) : slot.size;
    while (end > 0 && slot.data[end - 1] != '\n') --end;
    if (ftruncate(slot.fd, static_cast<off_t>(end)) != 0) {
      // The tail stays; recovery at the next start cuts it.
    }
  }
}

bool SegmentIsIdle(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool idle = flock(fd, LOCK_EX | LOCK_NB) == 0;
  close(fd);
  return idle;
}

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string* error) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    *error = ErrnoText("open", errno);
    return nullptr;
  }
  return std::make_unique<PosixAppendFile>(fd);
}

}  // namespace kelvo
