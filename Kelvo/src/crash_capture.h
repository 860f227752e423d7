// Crash capture: one report per crash, written into "<database>/new" by the
// crashing process itself on POSIX (crash_capture_posix.cpp) and by an
// out-of-process handler on Windows. Reports are text: "key: value" lines,
// then "backtrace:" and "modules:" sections (see README-protocol.md).
#ifndef KELVO_SRC_CRASH_CAPTURE_H_
#define KELVO_SRC_CRASH_CAPTURE_H_

#include <string>

namespace kelvo {

struct CrashCaptureResult {
  bool ok = false;
  std::string text;
};

// Installs the process-wide capture; a second call only moves the database.
CrashCaptureResult InstallCrashCapture(const std::string& handler_path,
                                       const std::string& database_dir);
// "key: value" lines copied into every later report (identity, log files).
void SetCrashReportContext(const std::string& lines);
// Makes the calling thread able to report a crash on an exhausted stack.
void PrepareThreadForCrashCapture();

}  // namespace kelvo

#endif  // KELVO_SRC_CRASH_CAPTURE_H_
