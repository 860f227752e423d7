// The OS seam of the reporter: everything here has one implementation per OS
// (platform_posix.cpp, platform_win.cpp); the rest of Kelvo is portable.
#ifndef KELVO_SRC_PLATFORM_H_
#define KELVO_SRC_PLATFORM_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace kelvo {

int64_t WallClockMs();
uint64_t CurrentPid();
// Kernel id of the calling thread, cached per thread.
uint64_t CurrentThreadId();
// True unless the process is known to be gone (a live one may be another
// program after id reuse; callers only use it to leave files alone).
bool ProcessMayBeAlive(uint64_t pid);
// Set once per process: a file size limit must cost lines, not the process.
void PrepareProcessForLogging();
std::string EnvironmentValue(const char* name);

// A log segment file: made at a fixed size with its blocks reserved, mapped
// shared so lines are in the page cache (and survive the process) as soon as
// they are copied in, and locked so another process never recovers it while
// it is in use.
class MappedSegment {
 public:
  // Null with `error` set when the file cannot be made, reserved or mapped;
  // `no_room` then tells whether it was only too big for the disk (or the
  // process's file size limit), so that a smaller one may still fit.
  static std::unique_ptr<MappedSegment> Create(const std::string& path, size_t size,
                                               std::string* error, bool* no_room);
  virtual ~MappedSegment() = default;
  virtual char* data() = 0;
  virtual size_t size() const = 0;
  // Unmaps and cuts the file to the bytes in use.
  virtual void Finish(size_t used) = 0;
};

// True when no live writer holds the segment at `path`; holds nothing after.
bool SegmentIsIdle(const std::string& path);

// Cuts every segment this process is writing to its whole lines, so a crash
// leaves no unused tail. Async-signal-safe: for an in-process crash handler,
// once it has written its report; the process must end after it.
void TrimLiveSegmentsForCrash();

// Append-only file for records written one at a time from any thread (the
// caller serialises).
class AppendFile {
 public:
  static std::unique_ptr<AppendFile> Open(const std::string& path, std::string* error);
  virtual ~AppendFile() = default;
  virtual bool Append(const std::string& bytes) = 0;
  virtual bool Truncate() = 0;
};

}  // namespace kelvo

#endif  // KELVO_SRC_PLATFORM_H_
