// POSIX: file names are bytes; the UTF-8 text is used as it is.
#include <fcntl.h>
#include <sys/stat.h>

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

bool SetFileWriteTime(const std::filesystem::path& path, int64_t nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;  // the access time stays
  times[1].tv_sec = static_cast<time_t>(nanoseconds / 1000000000);
  times[1].tv_nsec = static_cast<long>(nanoseconds % 1000000000);
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

}  // namespace morwire
