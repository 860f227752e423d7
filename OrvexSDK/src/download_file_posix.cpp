// POSIX: descriptors, fsync and rename.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

#include "download_file.h"

namespace orvex::download {
namespace {

// Reads errno, so it has to run right after the failed call. The result is false in every case,
// which lets callers return it directly; if building the text throws, *error keeps its old value.
bool Fail(const char* operation, std::string* error) noexcept {
  try {
    *error = std::string(operation) + " failed: " + std::strerror(errno);
  } catch (...) {
  }
  return false;
}

}  // namespace

bool OutputFile::Open(const std::filesystem::path& path, std::string* error) noexcept {
  Close();
  // Without O_TRUNC an existing file keeps its bytes; CutAt decides how many stay.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return Fail("open", error);
  handle_ = fd;
  return true;
}

bool OutputFile::CutAt(std::uint64_t size, std::string* error) noexcept {
  const int fd = static_cast<int>(handle_);
  if (::ftruncate(fd, static_cast<off_t>(size)) != 0) return Fail("truncate", error);
  // ftruncate leaves the file offset alone. After a cut at 600, this makes the next Write start at
  // byte 600.
  if (::lseek(fd, static_cast<off_t>(size), SEEK_SET) < 0) return Fail("seek", error);
  return true;
}

bool OutputFile::Write(const char* data, std::size_t size, std::string* error) noexcept {
  const int fd = static_cast<int>(handle_);
  while (size > 0) {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return Fail("write", error);
    }
    // A write may be short: with 6 of 10 bytes taken, the next round sends the remaining 4.
    data += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool OutputFile::FlushAndClose(std::string* error) noexcept {
  // Cleared first, so a later Close does nothing, whichever way this ends.
  const int fd = static_cast<int>(std::exchange(handle_, kNoHandle));
  if (::fsync(fd) != 0) {
    // Before the close, which could overwrite errno.
    Fail("flush", error);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) return Fail("close", error);
  return true;
}

void OutputFile::Close() noexcept {
  if (handle_ != kNoHandle) ::close(static_cast<int>(std::exchange(handle_, kNoHandle)));
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* error) noexcept {
  if (std::rename(from.c_str(), to.c_str()) != 0) return Fail("rename", error);
  return true;
}

}  // namespace orvex::download
