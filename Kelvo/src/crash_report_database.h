// The crash database: report files, and their minidumps on Windows, in one
// folder per state. The capture writes a report into new/; the upload worker
// moves it to pending/ once its upload is queued, and the upload queue moves
// it to sent/ once the host has it. A dump moves with its report. Upload
// worker only, but for the layout constants the capture uses.
#ifndef KELVO_SRC_CRASH_REPORT_DATABASE_H_
#define KELVO_SRC_CRASH_REPORT_DATABASE_H_

#include <cstdint>
#include <string>
#include <vector>

namespace kelvo {

// Report folders below the database directory.
inline constexpr char kCrashNewDir[] = "new";
inline constexpr char kCrashPendingDir[] = "pending";
inline constexpr char kCrashSentDir[] = "sent";
inline constexpr char kCrashReportExt[] = ".kcrash";
// The minidump that goes with a report (Windows) has the report's stem:
// "crash-<ms>-<pid>.dmp" beside "crash-<ms>-<pid>.kcrash".
inline constexpr char kCrashDumpExt[] = ".dmp";

// The dump's file name for a report's file or path; empty when `report` is
// not a report's name.
inline std::string CrashDumpNameFor(const std::string& report) {
  constexpr size_t ext = sizeof(kCrashReportExt) - 1;
  if (report.size() <= ext || report.compare(report.size() - ext, ext, kCrashReportExt) != 0) {
    return {};
  }
  return report.substr(0, report.size() - ext) + kCrashDumpExt;
}

// The value of a report's "key: value" line, or empty.
std::string CrashReportField(const std::string& report, const std::string& key);

enum class CrashReportState { kNew, kPending, kSent };

// A new report's minidump as its upload takes it.
struct CrashDumpFile {
  std::string name;        // empty: the report goes without a dump
  uint64_t size = 0;       // bytes on disk
  bool too_large = false;  // named with its size only; it stays on disk
  std::string bytes;       // the dump, unless too large
};

class CrashReportDatabase {
 public:
  explicit CrashReportDatabase(std::string directory);
  const std::string& directory() const { return directory_; }

  // Where a report or dump file of the state lives.
  std::string PathOf(CrashReportState state, const std::string& file) const;
  // Report file names in new/, oldest first (the names carry the time).
  std::vector<std::string> ListNew() const;
  // A new report's text; empty when it cannot be read.
  std::string ReadNew(const std::string& name) const;
  // The dump a new report names in its "minidump:" line. Only the report's
  // own dump is read: the name comes from a file on disk and must not lead
  // the upload to any other file. A dump over `max_bytes` is not read.
  CrashDumpFile NewDump(const std::string& name, const std::string& report,
                        uint64_t max_bytes) const;
  // Moves a new report to pending/, with its dump when `with_dump`.
  void MarkPending(const std::string& name, bool with_dump) const;
  // Moves a report from `pending_path` to `sent_path` (the two paths its
  // upload job keeps), with the dump beside it when there is one.
  static void MarkSent(const std::string& pending_path, const std::string& sent_path);

 private:
  const std::string directory_;
};

}  // namespace kelvo

#endif  // KELVO_SRC_CRASH_REPORT_DATABASE_H_
