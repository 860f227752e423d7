// The reporter instance behind KelvoWrapperBase. Every entry point catches
// everything. Entry points run on the caller's thread and only post work;
// disk scans and the network run on the upload worker.
#ifndef KELVO_SRC_WRAPPER_H_
#define KELVO_SRC_WRAPPER_H_

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "env.h"
#include "kelvo/kelvo.h"
#include "keplog.h"
#include "log_recorder.h"
#include "settings.h"
#include "uploader.h"

namespace kelvo {

class KelvoWrapper final : public KelvoWrapperBase {
 public:
  KelvoWrapper();
  ~KelvoWrapper() override;

  void InitGlobalEnv(KelvoGlobalEnvBuilderBase* builder) override;
  void ResetGlobalEnv(KelvoGlobalEnvBuilderBase* builder) override;
  void InitInstanceEnv(KelvoEnvBuilderBase* builder) override;
  void InitKeplog(const char* directory, const char* name) override;
  void WriteKeplog(KEPLOG_LEVEL level, const char* tag, const char* text) override;
  void UploadKeplogIfCrashed() override;
  void LaunchReport() override;
  void OpenCloudMessage(int32_t interval_ms) override;
  void InitCrashServerOnWin(const char* handler_path, const char* database_dir,
                            CrashServerResultFunc on_result) override;
  void Upload() override;
  KelvoLogRecorderBase* CreateLogRecorder(RECORD_INTERVAL interval,
                                          LOG_RECORD_LEVEL level) override;

 private:
  void SetGlobalEnv(KelvoGlobalEnvBuilderBase* builder, const char* what);
  void IdentityChangedLocked();
  std::string IdentityJsonLocked() const;
  void ScanCrashesLocked();
  // Upload worker only.
  void UploadLogFiles(Keplog* keplog, const std::string& identity);
  void UploadCrashReports(const std::string& database_dir, const std::string& identity);
  void FlushRecorder(LogRecorder* recorder);

  const Settings settings_;

  std::mutex mutex_;
  GlobalEnv global_;                   // guarded by mutex_
  InstanceEnv instance_;               // guarded by mutex_
  std::string queue_root_;             // guarded by mutex_; root path the queue lives under
  std::string database_dir_;           // guarded by mutex_
  bool crash_scan_requested_ = false;  // guarded by mutex_
  // Loggers replaced by a later InitKeplog stay alive until the wrapper goes,
  // since a writer may still hold the old pointer.
  std::vector<std::unique_ptr<Keplog>> keplogs_;         // guarded by mutex_
  std::vector<std::unique_ptr<LogRecorder>> recorders_;  // guarded by mutex_
  std::atomic<Keplog*> keplog_{nullptr};                 // the current one; read lock-free
  std::atomic<bool> crash_capture_on_{false};

  // Upload worker only.
  std::map<std::string, size_t> log_bytes_sent_;  // per log file, this run
  std::set<std::string> scanned_databases_;

  // Declared last: stopped first, while everything its tasks touch exists.
  std::unique_ptr<Uploader> uploader_;
};

}  // namespace kelvo

#endif  // KELVO_SRC_WRAPPER_H_
