// The reporter instance behind KelvoWrapperBase. Every entry point catches
// everything; the work that touches the network runs on the upload worker.
#ifndef KELVO_SRC_WRAPPER_H_
#define KELVO_SRC_WRAPPER_H_

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "env.h"
#include "keplog.h"
#include "kelvo/kelvo.h"
#include "settings.h"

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
  KelvoLogRecorderBase* CreateLogRecorder(RECORD_INTERVAL interval, LOG_RECORD_LEVEL level) override;

 private:
  const Settings settings_;

  std::mutex mutex_;
  GlobalEnv global_;      // guarded by mutex_
  InstanceEnv instance_;  // guarded by mutex_
  // Loggers replaced by a later InitKeplog stay alive until the wrapper goes,
  // since a writer may still hold the old pointer.
  std::vector<std::unique_ptr<Keplog>> keplogs_;  // guarded by mutex_
  std::atomic<Keplog*> keplog_{nullptr};          // the current one; read lock-free
};

}  // namespace kelvo

#endif  // KELVO_SRC_WRAPPER_H_
