// POSIX: file names are bytes; the UTF-8 text is used as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "file_path.h"

namespace morwire {

std::filesystem::path FilePath(const std::string& utf8) {
  return std::filesystem::path(utf8);
}

std::string Utf8Path(const std::filesystem::path& path) {
  return path.native();
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  return std::rename(from.c_str(), to.c_str()) == 0;
}

std::optional<int64_t> FileWriteTime(const std::filesystem::path& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return std::nullopt;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
}

namespace {

// The access time stays as it is.
void WriteTimes(int64_t nanoseconds, struct timespec times[2]) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
}

}  // namespace

bool SetFileWriteTime(const std::filesystem::path& path, int64_t nanoseconds) {
  struct timespec times[2];
  WriteTimes(nanoseconds, times);
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

bool WriteFileWithTime(const std::filesystem::path& path, std::string_view bytes,
                       int64_t nanoseconds) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = true;
  // One write, in practice; the loop is for a write that the kernel cut short.
  for (size_t done = 0; ok && done < bytes.size();) {
    const ssize_t wrote = write(fd, bytes.data() + done, bytes.size() - done);
    if (wrote > 0) {
      done += static_cast<size_t>(wrote);
    } else if (wrote < 0 && errno == EINTR) {
      continue;
    } else {
      ok = false;
    }
  }
  // After the write, which would otherwise stamp the file again.
  struct timespec times[2];
  WriteTimes(nanoseconds, times);
  if (ok && futimens(fd, times) != 0) ok = false;
  if (close(fd) != 0) ok = false;
  return ok;
}

}  // namespace morwire
