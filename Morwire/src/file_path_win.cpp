// Windows: the narrow file functions would read the ANSI code page, so every
// path goes through its UTF-16 form.
#include <windows.h>

#include <algorithm>

#include "file_path.h"
#include "orvex_common/text_win.h"

namespace morwire {

std::filesystem::path FilePath(const std::string& utf8) {
  return std::filesystem::path(orvex_common::WidenUtf8(utf8));
}

std::string Utf8Path(const std::filesystem::path& path) {
  const std::wstring& wide = path.native();
  return orvex_common::NarrowToUtf8(wide.data(), wide.size());
}

bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to) {
  // rename() does not replace an existing file here; this does, in one step.
  return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

namespace {

// FILETIME counts 100 ns ticks since 1601.
constexpr int64_t kTicksFrom1601To1970 = 116444736000000000;

}  // namespace

std::optional<int64_t> FileWriteTime(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  const int64_t ticks = (static_cast<int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                        data.ftLastWriteTime.dwLowDateTime;
  return (ticks - kTicksFrom1601To1970) * 100;
}

namespace {

bool SetHandleWriteTime(HANDLE file, int64_t nanoseconds) {
  const uint64_t ticks = static_cast<uint64_t>(nanoseconds / 100 + kTicksFrom1601To1970);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return SetFileTime(file, nullptr, nullptr, &time) != 0;
}

}  // namespace

bool SetFileWriteTime(const std::filesystem::path& path, int64_t nanoseconds) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const bool set = SetHandleWriteTime(file, nanoseconds);
  CloseHandle(file);
  return set;
}

bool WriteFileWithTime(const std::filesystem::path& path, std::string_view bytes,
                       int64_t nanoseconds) {
  return WritePiecesWithTime(path, {bytes}, nanoseconds);
}

namespace {

// Creates or truncates `path` and writes `pieces` into it; the handle, open,
// or INVALID_HANDLE_VALUE.
HANDLE CreateWithPieces(const std::filesystem::path& path,
                        const std::vector<std::string_view>& pieces) {
  // Shared as the C runtime's files are, so that a reader or a rename by
  // another engine on the folder is not refused meanwhile.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return file;
  for (std::string_view bytes : pieces) {
    for (size_t done = 0; done < bytes.size();) {
      const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      DWORD wrote = 0;
      if (!WriteFile(file, bytes.data() + done, chunk, &wrote, nullptr) || wrote == 0) {
        CloseHandle(file);
        return INVALID_HANDLE_VALUE;
      }
      done += wrote;
    }
  }
  return file;
}

}  // namespace

bool WritePiecesWithTime(const std::filesystem::path& path,
                         const std::vector<std::string_view>& pieces, int64_t nanoseconds) {
  HANDLE file = CreateWithPieces(path, pieces);
  if (file == INVALID_HANDLE_VALUE) return false;
  // After the write: a time set on the handle is kept through its close.
  bool ok = SetHandleWriteTime(file, nanoseconds);
  if (!CloseHandle(file)) ok = false;
  return ok;
}

bool WritePieces(const std::filesystem::path& path, const std::vector<std::string_view>& pieces) {
  HANDLE file = CreateWithPieces(path, pieces);
  return file != INVALID_HANDLE_VALUE && CloseHandle(file) != 0;
}

std::optional<std::string> ReadFileRange(const std::filesystem::path& path, uint64_t offset,
                                         uint64_t length) {
  // Delete sharing: another engine may delete or replace the file while it
  // is read here, as it could on POSIX.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  size_t done = 0;
  while (done < bytes.size()) {
    const uint64_t at = offset + done;
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
    DWORD got = 0;
    if (!ReadFile(file, bytes.data() + done, chunk, &got, &where) || got == 0) break;
    done += got;
  }
  CloseHandle(file);
  if (done != bytes.size()) return std::nullopt;
  return bytes;
}

}  // namespace morwire
