// Windows: the narrow file functions would read the ANSI code page, so every
// path goes through its UTF-16 form.
#include <windows.h>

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

bool SetFileWriteTime(const std::filesystem::path& path, int64_t nanoseconds) {
  HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  const uint64_t ticks = static_cast<uint64_t>(nanoseconds / 100 + kTicksFrom1601To1970);
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(ticks);
  time.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  const bool set = SetFileTime(file, nullptr, nullptr, &time) != 0;
  CloseHandle(file);
  return set;
}

}  // namespace morwire
