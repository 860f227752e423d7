// Linux: /proc for the executable, the system's machine id file, gettid.
#include <unistd.h>

#include <array>
#include <climits>
#include <fstream>

#include "platform.h"

namespace orvex::platform {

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

std::uint64_t CurrentThreadId() noexcept {
  return static_cast<std::uint64_t>(::gettid());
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

}  // namespace orvex::platform
