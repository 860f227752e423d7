// The file a download writes, one implementation file per OS
// (download_file_posix.cpp, download_file_win.cpp). Paths are the system's
// own (wide on Windows); failures carry the system's text. Nothing throws.
#ifndef ORVEX_SDK_DOWNLOAD_FILE_H_
#define ORVEX_SDK_DOWNLOAD_FILE_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>

namespace orvex::download {

// One file open for writing. Move-only; closes on destruction.
class OutputFile {
 public:
  OutputFile() = default;
  ~OutputFile() { Close(); }
  OutputFile(OutputFile&& other) noexcept : handle_(std::exchange(other.handle_, kNoHandle)) {}
  OutputFile& operator=(OutputFile&& other) noexcept {
    if (this != &other) {
      Close();
      handle_ = std::exchange(other.handle_, kNoHandle);
    }
    return *this;
  }
  OutputFile(const OutputFile&) = delete;
  OutputFile& operator=(const OutputFile&) = delete;

  // Opens `path` for writing, made when missing, its bytes kept. False, with
  // the system's text in `error`, when it cannot be opened.
  bool Open(const std::filesystem::path& path, std::string* error) noexcept;
  bool IsOpen() const { return handle_ != kNoHandle; }
  // Cuts the file to `size` bytes; the next write goes there.
  bool CutAt(std::uint64_t size, std::string* error) noexcept;
  bool Write(const char* data, std::size_t size, std::string* error) noexcept;
  // Flushes what was written to the disk and closes.
  bool FlushAndClose(std::string* error) noexcept;
  void Close() noexcept;

 private:
  static constexpr std::intptr_t kNoHandle = -1;
  std::intptr_t handle_ = kNoHandle;  // owned: a descriptor, or a HANDLE on Windows
};

// Renames `from` to `to`, replacing a file already there in one step.
bool MoveIntoPlace(const std::filesystem::path& from, const std::filesystem::path& to,
                   std::string* error) noexcept;

}  // namespace orvex::download

#endif  // ORVEX_SDK_DOWNLOAD_FILE_H_
