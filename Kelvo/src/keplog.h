// Log files of one (directory, name): lines are copied into a mapped segment
// file, so a line is safe in the page cache as soon as WriteLine returns,
// whatever happens to the process next. Segments rotate at a fixed size
// (smaller ones while the disk has no room for that); the oldest are deleted
// to keep the total under a cap. A segment left behind by
// a process that died is recovered (unused tail and torn lines cut) when the
// next logger opens the same directory.
#ifndef KELVO_SRC_KEPLOG_H_
#define KELVO_SRC_KEPLOG_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "diagnostics.h"
#include "platform.h"

namespace kelvo {

struct LogFileSlice {
  std::string path;
  std::string file_name;
  size_t limit;  // bytes of the file that hold lines
};

class Keplog {
 public:
  Keplog(std::string directory, std::string name, size_t segment_bytes, size_t total_bytes);
  ~Keplog();
  Keplog(const Keplog&) = delete;
  Keplog& operator=(const Keplog&) = delete;

  // Any thread. Never throws; a line that cannot be stored is dropped.
  void WriteLine(int level, const char* tag, const char* text);

  const std::string& directory() const { return directory_; }
  const std::string& name() const { return name_; }
  // File names of this run start with it: "<name>_<start time>-<pid>_".
  const std::string& run_prefix() const { return run_prefix_; }
  // Every log file of this name, oldest first, with how much of each to read.
  std::vector<LogFileSlice> Files();

  // Cuts a dead writer's segment to its lines. Exposed for the uploader,
  // which may meet logs of a directory no logger has opened in this run.
  static void RecoverSegment(const std::string& path);
  static std::vector<LogFileSlice> ListFiles(const std::string& directory, const std::string& name);
  // Reads the lines of a slice (torn or unwritten parts left out).
  static std::string ReadSlice(const LogFileSlice& slice, size_t max_tail_bytes);

 private:
  bool OpenNextSegmentLocked();
  void EnforceCapLocked();

  const std::string directory_;
  const std::string name_;
  const size_t segment_bytes_;
  const size_t total_bytes_;
  std::string run_prefix_;

  std::mutex mutex_;
  std::unique_ptr<MappedSegment> segment_;  // guarded by mutex_
  std::string segment_path_;                // guarded by mutex_
  size_t used_ = 0;                         // guarded by mutex_
  uint32_t sequence_ = 0;                   // guarded by mutex_
  int64_t retry_at_ms_ = 0;                 // guarded by mutex_; next try after a failure
  uint64_t dropped_ = 0;                    // guarded by mutex_
  OnceDiagnostic failing_;
};

// Keeps only characters safe in a file name.
std::string SafeFileName(const std::string& name);

}  // namespace kelvo

#endif  // KELVO_SRC_KEPLOG_H_
