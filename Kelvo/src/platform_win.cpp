// The reporter's OS seam on Windows. Paths arrive as UTF-8 and are opened
// through the wide file functions, so any user name or folder works.
#include "platform.h"

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "text_win.h"

namespace kelvo {

std::string LastErrorText(const char* what, DWORD err) {
  char buffer[256] = {};
  DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                           err, 0, buffer, sizeof buffer, nullptr);
  while (n > 0 && (buffer[n - 1] == '\n' || buffer[n - 1] == '\r' || buffer[n - 1] == ' ')) {
    buffer[--n] = '\0';
  }
  std::string text = std::string(what) + ": ";
  text += n > 0 ? std::string(buffer, n) : "error " + std::to_string(err);
  return text;
}

namespace {

std::string LastErrorText(const char* what) { return kelvo::LastErrorText(what, GetLastError()); }

// An invalid path (not UTF-8) must fail the open, not open some other file.
HANDLE OpenPath(const std::string& path, DWORD access, DWORD share, DWORD disposition) {
  std::wstring wide = WidenUtf8(path);
  if (wide.empty()) {
    SetLastError(ERROR_INVALID_NAME);
    return INVALID_HANDLE_VALUE;
  }
  return CreateFileW(wide.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                     nullptr);
}

bool SetFileLength(HANDLE file, uint64_t length) {
  LARGE_INTEGER at;
  at.QuadPart = static_cast<LONGLONG>(length);
  return SetFilePointerEx(file, at, nullptr, FILE_BEGIN) && SetEndOfFile(file);
}

// NTFS allocates the clusters of a file's new length with the length; a file
// system that extends a file sparsely (as Wine's hosts do) has not, and is
// made to by writing the zeros itself.
bool ReserveClusters(HANDLE file, uint64_t size) {
  FILE_STANDARD_INFO info{};
  if (GetFileInformationByHandleEx(file, FileStandardInfo, &info, sizeof info) &&
      static_cast<uint64_t>(info.AllocationSize.QuadPart) >= size) {
    return true;
  }
  static const char kZeros[64 * 1024] = {};
  for (uint64_t at = 0; at < size;) {
    OVERLAPPED where{};
    where.Offset = static_cast<DWORD>(at);
    where.OffsetHigh = static_cast<DWORD>(at >> 32);
    const DWORD chunk = static_cast<DWORD>(std::min<uint64_t>(size - at, sizeof kZeros));
    DWORD written = 0;
    if (!WriteFile(file, kZeros, chunk, &written, &where)) return false;
    if (written == 0) {
      SetLastError(ERROR_DISK_FULL);
      return false;
    }
    at += written;
  }
  return true;
}

class WinSegment final : public MappedSegment {
 public:
  WinSegment(HANDLE file, HANDLE mapping, char* data, size_t size)
      : file_(file), mapping_(mapping), data_(data), size_(size) {}
  ~WinSegment() override { Finish(size_); }
  char* data() override { return data_; }
  size_t size() const override { return size_; }
  void Finish(size_t used) override {
    if (file_ == INVALID_HANDLE_VALUE) return;
    // The view's pages reach the file through the system cache even if this
    // process dies before here; flushing is not needed for that.
    UnmapViewOfFile(data_);
    CloseHandle(mapping_);
    // On failure the tail stays zero-filled; recovery at the next start cuts it.
    SetFileLength(file_, used);
    CloseHandle(file_);  // ends the exclusive sharing that marks it in use
    file_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE file_;
  HANDLE mapping_;
  char* data_;
  size_t size_;
};

class WinAppendFile final : public AppendFile {
 public:
  explicit WinAppendFile(HANDLE file) : file_(file) {}
  ~WinAppendFile() override { CloseHandle(file_); }
  bool Append(const std::string& bytes) override {
    size_t done = 0;
    while (done < bytes.size()) {
      // Offset all ones: each write goes to the current end of the file.
      OVERLAPPED at{};
      at.Offset = 0xFFFFFFFF;
      at.OffsetHigh = 0xFFFFFFFF;
      DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1u << 30));
      DWORD written = 0;
      if (!WriteFile(file_, bytes.data() + done, chunk, &written, &at) || written == 0) {
        return false;
      }
      done += written;
    }
    return true;
  }
  bool Truncate() override { return SetFileLength(file_, 0); }

 private:
  HANDLE file_;
};

}  // namespace

int64_t WallClockMs() {
  FILETIME ft;
  GetSystemTimePreciseAsFileTime(&ft);
  ULARGE_INTEGER t;
  t.LowPart = ft.dwLowDateTime;
  t.HighPart = ft.dwHighDateTime;
  // 100 ns ticks since 1601 to milliseconds since 1970.
  return static_cast<int64_t>(t.QuadPart / 10000) - 11644473600000LL;
}

uint64_t CurrentPid() { return GetCurrentProcessId(); }

uint64_t CurrentThreadId() { return GetCurrentThreadId(); }

bool ProcessMayBeAlive(uint64_t pid) {
  if (pid == 0 || pid > 0xFFFFFFFFull) return false;
  HANDLE process =
      OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (process == nullptr) {
    // Access refused means it exists; an invalid id means it is gone.
    return GetLastError() == ERROR_ACCESS_DENIED;
  }
  bool alive = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
  CloseHandle(process);
  return alive;
}

// Windows has no signal for a file size limit: a failed write is reported.
void PrepareProcessForLogging() {}

std::string EnvironmentValue(const char* name) {
  std::wstring wide_name = WidenUtf8(name ? std::string(name) : std::string());
  if (wide_name.empty()) return std::string();
  DWORD n = GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (n == 0) return std::string();
  std::wstring value(n, L'\0');
  n = GetEnvironmentVariableW(wide_name.c_str(), value.data(), n);
  if (n == 0 || n >= value.size()) return std::string();
  return NarrowToUtf8(value.data(), n);
}

std::unique_ptr<MappedSegment> MappedSegment::Create(const std::string& path, size_t size,
                                                     std::string* error, bool* no_room) {
  *no_room = false;
  // Readers may look at the segment; no second writer may open it, which is
  // what SegmentIsIdle tests.
  HANDLE file = OpenPath(path, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    *error = LastErrorText("open");
    return nullptr;
  }
  auto fail = [&](const char* what) -> std::unique_ptr<MappedSegment> {
    const DWORD err = GetLastError();
    *error = LastErrorText(what, err);
    *no_room = err == ERROR_DISK_FULL || err == ERROR_HANDLE_DISK_FULL;
    CloseHandle(file);
    DeleteFileW(WidenUtf8(path).c_str());
    return nullptr;
  };
  // Reserving the clusters up front turns a full disk into an error here
  // rather than a fault when a mapped page is first touched.
  if (!SetFileLength(file, size) || !ReserveClusters(file, size)) return fail("reserve");
  ULARGE_INTEGER length;
  length.QuadPart = size;
  HANDLE mapping =
      CreateFileMappingW(file, nullptr, PAGE_READWRITE, length.HighPart, length.LowPart, nullptr);
  if (mapping == nullptr) return fail("map");
  void* data = MapViewOfFile(mapping, FILE_MAP_WRITE, 0, 0, size);
  if (data == nullptr) {
    DWORD err = GetLastError();
    CloseHandle(mapping);
    SetLastError(err);
    return fail("map");
  }
  return std::make_unique<WinSegment>(file, mapping, static_cast<char*>(data), size);
}

// The crash handler runs in another process on Windows and does not know the
// segments; a crashed writer's tail is cut when the next logger starts.
void TrimLiveSegmentsForCrash() {}

bool SegmentIsIdle(const std::string& path) {
  HANDLE file = OpenPath(path, GENERIC_READ | GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  if (file == INVALID_HANDLE_VALUE) return false;
  CloseHandle(file);
  return true;
}

std::unique_ptr<AppendFile> AppendFile::Open(const std::string& path, std::string* error) {
  HANDLE file = OpenPath(path, GENERIC_WRITE,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_ALWAYS);
  if (file == INVALID_HANDLE_VALUE) {
    *error = LastErrorText("open");
    return nullptr;
  }
  return std::make_unique<WinAppendFile>(file);
}

}  // namespace kelvo
