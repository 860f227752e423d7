// Linux: /proc for the executable, the system's machine id file, gettid,
// and madvise for faulting pages in ahead of writes.
#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <fstream>

#include "platform.h"

namespace orvex::platform {
namespace {

// Set once the kernel has refused to fault pages in ahead; not asked again.
std::atomic<bool> g_prefault_refused{false};

}  // namespace

std::filesystem::path ExecutablePath() noexcept {
  try {
    std::array<char, PATH_MAX> buffer{};
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size()) return {};
    return std::filesystem::path(std::string(buffer.data(), static_cast<size_t>(length)));
  } catch (...) {
    return {};
  }
}

std::string MachineId() noexcept {
  try {
    for (const char* file : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
      std::ifstream in(file);
      std::string id;
      if (in && std::getline(in, id) && !id.empty()) return id;
    }
  } catch (...) {
  }
  return {};
}

namespace {
// Every log line asks for the thread id; the system call is made once per
// thread. A forked child's one thread has a new id, so fork forgets it.
thread_local std::uint64_t t_thread_id = 0;
void ForgetThreadIdInChild() {
  t_thread_id = 0;
}
[[maybe_unused]] const int g_thread_id_fork_hook =
    ::pthread_atfork(nullptr, nullptr, &ForgetThreadIdInChild);
}  // namespace

std::uint64_t CurrentThreadId() noexcept {
  if (t_thread_id == 0) t_thread_id = static_cast<std::uint64_t>(::gettid());
  return t_thread_id;
}

std::uint32_t CurrentProcessId() noexcept {
  return static_cast<std::uint32_t>(::getpid());
}

// Narrow text is the native form of a path here: nothing to convert.
std::optional<std::filesystem::path> NarrowToPath(const char* text) noexcept {
  try {
    return std::filesystem::path(text != nullptr ? text : "");
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::filesystem::path> Utf8ToPath(const char* text) noexcept {
  return NarrowToPath(text);
}

std::string PathToNarrow(const std::filesystem::path& path) noexcept {
  try {
    return path.native();
  } catch (...) {
    return {};
  }
}

// A shared library is unloaded here without a loader lock around our exit
// registrations: they may wait for the library's threads as usual.
bool LibraryIsDetaching() noexcept {
  return false;
}

std::size_t PageSize() noexcept {
  static const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return page;
}

bool PrefaultAvailable() noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  return !g_prefault_refused.load(std::memory_order_relaxed);
#else
  return false;
#endif
}

bool PrefaultPages([[maybe_unused]] void* start, [[maybe_unused]] std::size_t bytes) noexcept {
#if defined(__linux__) && defined(MADV_POPULATE_WRITE)
  if (::madvise(start, bytes, MADV_POPULATE_WRITE) == 0) {
    return true;
  }
  // Not known to this kernel: the plain faults of the writes stay.
  if (errno == EINVAL) {
    g_prefault_refused.store(true, std::memory_order_relaxed);
  }
#endif
  return false;
}

}  // namespace orvex::platform
