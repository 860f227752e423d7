// POSIX: file names are bytes; the UTF-8 text is used as it is.
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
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
  return WritePiecesWithTime(path, {bytes}, nanoseconds);
}

namespace {

// The most one write hands the kernel. A larger write has the page cache
// take 2 MiB pages for it, and where freed memory goes back to the host of
// a virtual machine, each such page costs a fault there: a pack of 4 MiB
// took up to seven times the kernel time of the same bytes in 1 MiB writes,
// which cost the same as one write where memory stays with the system.
constexpr size_t kMaxWriteBytes = 1u << 20;

// Creates or truncates `path` and writes `pieces` into it; the descriptor,
// open, or -1.
int CreateWithPieces(const std::filesystem::path& path,
                     const std::vector<std::string_view>& pieces) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return -1;
  // One writev for each kMaxWriteBytes of up to IOV_MAX pieces; the loop
  // also takes up a write that the kernel cut short.
  std::vector<iovec> left;
  left.reserve(pieces.size());
  for (std::string_view piece : pieces) {
    if (!piece.empty()) left.push_back({const_cast<char*>(piece.data()), piece.size()});
  }
  size_t first = 0;
  while (first < left.size()) {
    size_t count = 0;
    size_t bytes = 0;
    while (first + count < left.size() && count < static_cast<size_t>(IOV_MAX) &&
           bytes < kMaxWriteBytes) {
      bytes += left[first + count++].iov_len;
    }
    // The last piece of this write cut at the limit; the loop below takes
    // up its rest with the next write.
    iovec& last = left[first + count - 1];
    const size_t last_length = last.iov_len;
    if (bytes > kMaxWriteBytes) last.iov_len -= bytes - kMaxWriteBytes;
    const ssize_t wrote = writev(fd, left.data() + first, static_cast<int>(count));
    last.iov_len = last_length;
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) {
      close(fd);
      return -1;
    }
    size_t done = static_cast<size_t>(wrote);
    while (first < left.size() && done >= left[first].iov_len) done -= left[first++].iov_len;
    if (done > 0) {
      left[first].iov_base = static_cast<char*>(left[first].iov_base) + done;
      left[first].iov_len -= done;
    }
  }
  return fd;
}

}  // namespace

bool WritePiecesWithTime(const std::filesystem::path& path,
                         const std::vector<std::string_view>& pieces, int64_t nanoseconds) {
  const int fd = CreateWithPieces(path, pieces);
  if (fd < 0) return false;
  // After the write, which would otherwise stamp the file again.
  struct timespec times[2];
  WriteTimes(nanoseconds, times);
  bool ok = futimens(fd, times) == 0;
  if (close(fd) != 0) ok = false;
  return ok;
}

bool WritePieces(const std::filesystem::path& path, const std::vector<std::string_view>& pieces) {
  const int fd = CreateWithPieces(path, pieces);
  return fd >= 0 && close(fd) == 0;
}

std::optional<std::string> ReadFileRange(const std::filesystem::path& path, uint64_t offset,
                                         uint64_t length) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got =
        pread(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    done += static_cast<size_t>(got);
  }
  close(fd);
  if (done != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace morwire
