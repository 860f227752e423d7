// Windows: wide-path handles, FlushFileBuffers and MoveFileExW.
#include <windows.h>

#include <utility>

#include "download_file.h"
#include "orvex_common/text_win.h"

namespace orvex::download {
namespace {

bool Fail(const char* operation, std::string* error) noexcept {
  // Taken first, because the calls below can replace the thread's last error.
  const DWORD code = GetLastError();
  try {
    wchar_t* text = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in `text`, hence
    // the cast and the LocalFree. IGNORE_INSERTS leaves placeholders such as %1 alone, as no
    // arguments are passed.
    const DWORD length = FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string reason = length > 0 ? orvex_common::NarrowToUtf8(text, length) : std::string();
    if (text != nullptr) LocalFree(text);
    // System messages usually end in a full stop and a line break: "Access is denied.\r\n" becomes
    // "Access is denied". If nothing is left, the number is reported, as in "error 5".
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == '\r' ||
                               reason.back() == ' ' || reason.back() == '.')) {
      reason.pop_back();
    }
    *error = std::string(operation) +
             " failed: " + (reason.empty() ? "error " + std::to_string(code) : reason);
  } catch (...) {
  }
  return false;
}

HANDLE AsHandle(std::intptr_t handle) {
  return reinterpret_cast<HANDLE>(handle);
}

}  // namespace

bool OutputFile::Open(const std::filesystem::path& path, std::string* error) noexcept {
  Close();
  // Readers may look at the partial file; nobody else writes, renames or
  // deletes it while it is open.
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  // CreateFileW signals failure with this value, not with null.
  if (file == INVALID_HANDLE_VALUE) return Fail("open", error);
  handle_ = reinterpret_cast<std::intptr_t>(file);
  return true;
}

bool OutputFile::CutAt(std::uint64_t size, std::string* error) noexcept {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(size);
  // SetEndOfFile cuts at the current file pointer, so the seek comes first. The pointer stays
  // there, and the next Write continues from `size`.
  if (!SetFilePointerEx(AsHandle(handle_), at, nullptr, FILE_BEGIN)) return Fail("seek", error);
  if (!SetEndOfFile(AsHandle(handle_))) return Fail("truncate", error);
  return true;
}

bool OutputFile::Write(const char* data, std::size_t size, std::string* error) noexcept {
  while (size > 0) {
    // WriteFile counts in 32 bits, so a larger size goes out in pieces of at most 1 GiB; 2.5 GiB
    // takes at least three calls.
    const DWORD piece = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(AsHandle(handle_), data, piece, &written, nullptr)) return Fail("write", error);
    data += written;
    size -= written;
  }
  return true;
}

bool OutputFile::FlushAndClose(std::string* error) noexcept {
  // The member gives up the handle before anything can fail, so a later Close cannot close it
  // twice.
  HANDLE file = AsHandle(std::exchange(handle_, kNoHandle));
  if (!FlushFileBuffers(file)) {
    // Reported before CloseHandle, which could change the last error.
    Fail("flush", error);
    CloseHandle(file);
    return false;
  }
  if (!CloseHandle(file)) return Fail("close", error);
  return true;
}

void OutputFile::Close() noexcept {
  if (handle_ != kNoHandle) CloseHandle(AsHandle(std::exchange(handle_, kNoHandle)));
}

bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* error) noexcept {
  // Replaces an existing target. Without MOVEFILE_COPY_ALLOWED, a move to another volume fails
  // instead of turning into a copy.
  if (!MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return Fail("rename", error);
  }
  return true;
}

}  // namespace orvex::download
