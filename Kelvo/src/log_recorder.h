// The log recorder: categorised records batched in memory and on disk, and
// sent by the upload worker every interval. WriteCategory, WriteLog and
// DoRecord of one record may run on many threads at once without a lock
// around the three calls, so the record being built is kept per thread (in
// the recorder, keyed by the thread, until its DoRecord).
#ifndef KELVO_SRC_LOG_RECORDER_H_
#define KELVO_SRC_LOG_RECORDER_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo/kelvo.h"
#include "platform.h"

namespace kelvo {

// Importance of a record from the first word of its category: "verbose",
// "debug" and "trace" are 1, "important", "error", "fatal" and "crash" are 3,
// anything else 2 (case-insensitive; the word ends at '.', ':', '/' or a space).
int RecordImportance(const std::string& category);

class LogRecorder final : public KelvoLogRecorderBase {
 public:
  // `records_dir` empty: records stay in memory until sent.
  LogRecorder(int64_t interval_ms, int level, const std::string& records_dir);
  KelvoLogRecorderBase* WriteCategory(const char* category) override;
  KelvoLogRecorderBase* WriteLog(const char* log) override;
  void DoRecord() override;

  int64_t interval_ms() const { return interval_ms_; }
  int level() const { return level_; }
  uint64_t serial() const { return serial_; }
  // Upload worker: the batch's records (RecordJson objects), or none; then
  // Committed once the batch is in the upload queue, which clears it from
  // the disk file.
  std::vector<std::string> TakeBatch();
  void Committed();

 private:
  const uint64_t serial_;
  const int64_t interval_ms_;
  const int level_;
  std::mutex mutex_;
  std::vector<std::string> batch_;    // guarded by mutex_; JSON objects
  std::unique_ptr<AppendFile> file_;  // guarded by mutex_

  struct Pending {
    std::string category;
    std::string log;
  };
  std::mutex pending_mutex_;
  std::unordered_map<uint64_t, Pending> pending_;  // guarded by pending_mutex_; by thread
};

}  // namespace kelvo

#endif  // KELVO_SRC_LOG_RECORDER_H_
