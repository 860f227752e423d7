// Kelvo's own messages go to standard error, never into its log files, so a
// failing log file can still be reported. Errors always print; notes only in
// debug mode.
#ifndef KELVO_SRC_DIAGNOSTICS_H_
#define KELVO_SRC_DIAGNOSTICS_H_

#include <atomic>
#include <string>

namespace kelvo {

void SetDebugDiagnostics(bool on);
bool DebugDiagnostics();
void ReportError(const std::string& text);
void ReportNote(const std::string& text);

// Prints an error the first time a condition starts and stays quiet until
// Clear says it is over, so a full disk costs one message, not one a line.
class OnceDiagnostic {
 public:
  void Report(const std::string& text) {
    if (!active_.exchange(true, std::memory_order_relaxed)) ReportError(text);
  }
  bool Clear() { return active_.exchange(false, std::memory_order_relaxed); }

 private:
  std::atomic<bool> active_{false};
};

}  // namespace kelvo

#endif  // KELVO_SRC_DIAGNOSTICS_H_
