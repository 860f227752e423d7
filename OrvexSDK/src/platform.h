// The few operating-system facts OrvexSDK needs, one implementation file per
// OS (platform_posix.cpp, platform_win.cpp). Nothing here throws.
#ifndef ORVEX_SDK_PLATFORM_H_
#define ORVEX_SDK_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace orvex::platform {

// Full path of the process's executable (the host program, not this
// library), as the system reports it; empty when it cannot be read.
std::filesystem::path ExecutablePath() noexcept;

// The machine's identifier text, or empty when it cannot be read.
std::string MachineId() noexcept;

// Operating-system id of the calling thread.
std::uint64_t CurrentThreadId() noexcept;

std::uint32_t CurrentProcessId() noexcept;

// Narrow text to path with the code page the platform uses for narrow file
// names; nullopt when the bytes are not valid in it.
std::optional<std::filesystem::path> NarrowToPath(const char* text) noexcept;

// UTF-8 text to path (wide conversion on Windows, the bytes as they are
// elsewhere); nullopt when the text is not valid UTF-8 on Windows.
std::optional<std::filesystem::path> Utf8ToPath(const char* text) noexcept;

// Path to narrow text in that same code page, for console lines. Characters
// the code page lacks are replaced rather than failing.
std::string PathToNarrow(const std::filesystem::path& path) noexcept;

// True once the system has begun unloading this library, which on Windows it
// only does when the process ends; always false where unloading runs no code
// of ours under a loader lock.
bool LibraryIsDetaching() noexcept;

// The size of a memory page.
std::size_t PageSize() noexcept;

// Whether PrefaultPages can succeed: false where the system has no such call,
// and from the first time it refused the call itself.
bool PrefaultAvailable() noexcept;

// Makes the pages of [start, start + bytes) present and writable without
// changing a byte of them, so later writes do not stop at each fresh page.
// False when the system refuses (or has no such call).
bool PrefaultPages(void* start, std::size_t bytes) noexcept;

}  // namespace orvex::platform

#endif  // ORVEX_SDK_PLATFORM_H_
