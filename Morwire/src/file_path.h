// Paths cross Morwire's C interface as UTF-8 text, whatever the system's code
// page. These turn that text into paths for the file functions and back, so
// a storage directory or CA bundle under any user name works.
#ifndef MORWIRE_SRC_FILE_PATH_H_
#define MORWIRE_SRC_FILE_PATH_H_

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morwire {

// Empty when `utf8` is empty or, where the system needs it converted
// (Windows), not UTF-8: a bad path then fails to open instead of naming some
// other file.
std::filesystem::path FilePath(const std::string& utf8);

// `path` as the UTF-8 text that the interface and the settings carry.
std::string Utf8Path(const std::filesystem::path& path);

// Moves `from` over `to` in one step, replacing an existing `to`.
bool RenameOver(const std::filesystem::path& from, const std::filesystem::path& to);

// A file's last write time in nanoseconds since 1970, as finely as the file
// system keeps it (std::filesystem rounds it to seconds with some C
// runtimes); none when it cannot be read.
std::optional<int64_t> FileWriteTime(const std::filesystem::path& path);
// Sets it; false when it could not be set.
bool SetFileWriteTime(const std::filesystem::path& path, int64_t nanoseconds);

// Creates or truncates `path`, writes `bytes` into it and sets its last
// write time to `nanoseconds`, all through one open handle: no stream
// buffer, and no second lookup of the path for the time. False when any
// step failed (the file may then hold a part).
bool WriteFileWithTime(const std::filesystem::path& path, std::string_view bytes,
                       int64_t nanoseconds);
// The same for bytes in several pieces, written one after the other: one
// file and, where the system can, one write, without first joining them.
bool WritePiecesWithTime(const std::filesystem::path& path,
                         const std::vector<std::string_view>& pieces, int64_t nanoseconds);
// The same, the file keeping the time of its write: a system call fewer.
bool WritePieces(const std::filesystem::path& path, const std::vector<std::string_view>& pieces);

// `length` bytes from `offset`, or none when the file cannot be opened or
// holds fewer. Opened so that another process may delete or rename the file
// meanwhile (it is then read as it was).
std::optional<std::string> ReadFileRange(const std::filesystem::path& path, uint64_t offset,
                                         uint64_t length);

}  // namespace morwire

#endif  // MORWIRE_SRC_FILE_PATH_H_
