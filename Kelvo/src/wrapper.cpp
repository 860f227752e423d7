#include "wrapper.h"

#include "diagnostics.h"

namespace kelvo {

KelvoWrapper::KelvoWrapper() : settings_(Settings::FromEnvironment()) {}

KelvoWrapper::~KelvoWrapper() {
  keplog_.store(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  keplogs_.clear();
}

void KelvoWrapper::InitGlobalEnv(KelvoGlobalEnvBuilderBase* builder) {
  ResetGlobalEnv(builder);
}

void KelvoWrapper::ResetGlobalEnv(KelvoGlobalEnvBuilderBase* builder) {
  try {
    const GlobalEnvBuilder* ours = AsOurs(builder);
    if (!ours) return ReportError("global environment ignored: not made by CreateKelvoGlobalEnvBuilder");
    std::lock_guard<std::mutex> lock(mutex_);
    global_ = ours->env();
  } catch (...) {
    ReportError("ResetGlobalEnv failed");
  }
}

void KelvoWrapper::InitInstanceEnv(KelvoEnvBuilderBase* builder) {
  try {
    const EnvBuilder* ours = AsOurs(builder);
    if (!ours) return ReportError("instance environment ignored: not made by CreateKelvoEnvBuilder");
    std::lock_guard<std::mutex> lock(mutex_);
    instance_ = ours->env();
  } catch (...) {
    ReportError("InitInstanceEnv failed");
  }
}

void KelvoWrapper::InitKeplog(const char* directory, const char* name) {
  try {
    if (!directory || !*directory) return ReportError("InitKeplog: no directory");
    auto keplog = std::make_unique<Keplog>(directory, name ? name : "", settings_.log_segment_bytes,
                                           settings_.log_total_bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    keplog_.store(keplog.get(), std::memory_order_release);
    keplogs_.push_back(std::move(keplog));
  } catch (...) {
    ReportError("InitKeplog failed");
  }
}

void KelvoWrapper::WriteKeplog(KEPLOG_LEVEL level, const char* tag, const char* text) {
  try {
    if (Keplog* keplog = keplog_.load(std::memory_order_acquire)) keplog->WriteLine(level, tag, text);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the game goes on.
  }
}

void KelvoWrapper::UploadKeplogIfCrashed() {}
void KelvoWrapper::LaunchReport() {}
void KelvoWrapper::OpenCloudMessage(int32_t) {}

void KelvoWrapper::InitCrashServerOnWin(const char*, const char*, CrashServerResultFunc on_result) {
  if (on_result) on_result(false, "crash capture not available yet");
}

void KelvoWrapper::Upload() {}

KelvoLogRecorderBase* KelvoWrapper::CreateLogRecorder(RECORD_INTERVAL, LOG_RECORD_LEVEL) {
  return nullptr;
}

}  // namespace kelvo
