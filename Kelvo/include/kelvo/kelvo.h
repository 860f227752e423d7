// Kelvo: crash and log reporter.
//
// Objects are made by the C-linkage factories below and given back with the
// matching destroy function, which takes the address of the pointer and sets
// it to null. A builder is consumed by the call it is given to: that call
// copies what it needs, and the caller destroys the builder right after.
// Texts are NUL-terminated (paths in UTF-8) and read during the call only.
// No operation throws.
#ifndef KELVO_KELVO_H_
#define KELVO_KELVO_H_

#include <cstdint>

#if defined(_WIN32)
#if defined(KELVO_BUILDING)
#define KELVO_EXPORT __declspec(dllexport)
#else
#define KELVO_EXPORT __declspec(dllimport)
#endif
#else
#define KELVO_EXPORT __attribute__((visibility("default")))
#endif

namespace kelvo {

// Level of one log line.
enum KEPLOG_LEVEL : int32_t {
  KEPLOG_LEVEL_DEBUG = 1,
  KEPLOG_LEVEL_INFO = 2,
  KEPLOG_LEVEL_WARN = 3,
  KEPLOG_LEVEL_ERROR = 4,
};

// How often the log recorder sends its batch, in milliseconds.
enum RECORD_INTERVAL : int32_t {
  RECORD_INTERVAL_5S = 5000,
  RECORD_INTERVAL_15S = 15000,
  RECORD_INTERVAL_60S = 60000,
};

// Which records the log recorder keeps: 1 every record, 2 records of normal
// importance and above, 3 important records only.
enum LOG_RECORD_LEVEL : int32_t {
  LOG_RECORD_LEVEL_VERBOSE = 1,
  LOG_RECORD_LEVEL_NORMAL = 2,
  LOG_RECORD_LEVEL_IMPORTANT = 3,
};

// Told whether crash capture runs, with a readable reason. May be called on
// any thread, before or after InitCrashServerOnWin returns.
using CrashServerResultFunc = void (*)(bool ok, const char* text);

class KELVO_EXPORT KelvoGlobalEnvBuilderBase {
 public:
  virtual ~KelvoGlobalEnvBuilderBase() = default;
  virtual KelvoGlobalEnvBuilderBase* SetHost(const char* host) = 0;
  virtual KelvoGlobalEnvBuilderBase* SetRootPathName(const char* root_path) = 0;
  virtual KelvoGlobalEnvBuilderBase* SetDid(const char* did) = 0;
  virtual KelvoGlobalEnvBuilderBase* SetUid(const char* uid) = 0;
  virtual KelvoGlobalEnvBuilderBase* SetAppVersion(const char* version) = 0;
  virtual KelvoGlobalEnvBuilderBase* SetChannel(const char* channel) = 0;
  // Process-wide; call before InitGlobalEnv. Debug adds diagnostics on stderr.
  static void SetIsDebug(bool is_debug);
};

class KELVO_EXPORT KelvoEnvBuilderBase {
 public:
  virtual ~KelvoEnvBuilderBase() = default;
  virtual KelvoEnvBuilderBase* SetProcessName(const char* process_name) = 0;
  virtual KelvoEnvBuilderBase* SetPid(const char* pid) = 0;
};

class KELVO_EXPORT KelvoLogRecorderBase {
 public:
  virtual ~KelvoLogRecorderBase() = default;
  virtual KelvoLogRecorderBase* WriteCategory(const char* category) = 0;
  virtual KelvoLogRecorderBase* WriteLog(const char* log) = 0;
  // Closes the record made of the category and log written since the last one.
  virtual void DoRecord() = 0;
};

class KELVO_EXPORT KelvoWrapperBase {
 public:
  virtual ~KelvoWrapperBase() = default;
  virtual void InitGlobalEnv(KelvoGlobalEnvBuilderBase* builder) = 0;
  virtual void ResetGlobalEnv(KelvoGlobalEnvBuilderBase* builder) = 0;
  virtual void InitInstanceEnv(KelvoEnvBuilderBase* builder) = 0;
  virtual void InitKeplog(const char* directory, const char* name) = 0;
  // Any thread; never blocks on disk or network for long.
  virtual void WriteKeplog(KEPLOG_LEVEL level, const char* tag, const char* text) = 0;
  virtual void UploadKeplogIfCrashed() = 0;
  virtual void LaunchReport() = 0;
  // Polls the host for commands every `interval_ms` milliseconds.
  virtual void OpenCloudMessage(int32_t interval_ms) = 0;
  virtual void InitCrashServerOnWin(const char* handler_path, const char* database_dir,
                                    CrashServerResultFunc on_result) = 0;
  virtual void Upload() = 0;
  // The recorder belongs to the wrapper and lives as long as it does.
  virtual KelvoLogRecorderBase* CreateLogRecorder(RECORD_INTERVAL interval,
                                                  LOG_RECORD_LEVEL level) = 0;
};

}  // namespace kelvo

extern "C" {
KELVO_EXPORT kelvo::KelvoWrapperBase* CreateKelvoWrapper();
KELVO_EXPORT kelvo::KelvoGlobalEnvBuilderBase* CreateKelvoGlobalEnvBuilder(int32_t app_id);
KELVO_EXPORT kelvo::KelvoEnvBuilderBase* CreateKelvoEnvBuilder(int32_t app_id,
                                                               const char* instance_name);
// Ends the upload thread and waits for it, then closes the log files. On
// Windows never call it from a DLL's unload notification (DllMain or a
// DLL's exit registration at process end): a thread cannot end while that
// notification holds the loader lock. Leave the wrapper to the system there.
KELVO_EXPORT void DestroyKelvoWrapper(kelvo::KelvoWrapperBase** wrapper);
KELVO_EXPORT void DestroyKelvoGlobalEnvBuilder(kelvo::KelvoGlobalEnvBuilderBase** builder);
KELVO_EXPORT void DestroyKelvoEnvBuilder(kelvo::KelvoEnvBuilderBase** builder);
}

#endif  // KELVO_KELVO_H_
