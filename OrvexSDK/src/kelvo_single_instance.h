// The one process-wide user of the Kelvo reporter: identity, log files,
// crash capture and upload for the whole process.
#ifndef ORVEX_SDK_KELVO_SINGLE_INSTANCE_H_
#define ORVEX_SDK_KELVO_SINGLE_INSTANCE_H_

#include <atomic>
#include <filesystem>

#include "kelvo/kelvo.h"

namespace orvex {

class KelvoSingleInstance {
 public:
  // Creates the instance on the first call (thread-safe; a second caller
  // waits for the creation to finish). Creation never logs through
  // EmitLogLine, so it never waits on itself.
  static KelvoSingleInstance& GetInstance();

  KelvoSingleInstance(const KelvoSingleInstance&) = delete;
  KelvoSingleInstance& operator=(const KelvoSingleInstance&) = delete;

  // Owned; made at creation, given back with DestroyKelvoWrapper when the
  // library unloads. Read it through WrapperLease, which keeps the release
  // from running while a thread still uses it.
  kelvo::KelvoWrapperBase* wrapper = nullptr;

 private:
  KelvoSingleInstance();
  // Never runs: the instance outlives every thread that may still log while
  // the process exits; only the wrapper is released at unload.
  ~KelvoSingleInstance() = default;

  void InitKelvoGlobalEnv(const std::filesystem::path& config_dir);
  void InitKelvoKeplog(const std::filesystem::path& config_dir);
  void InitKelvoCrashServer(const std::filesystem::path& config_dir);
};

// Borrows the wrapper found at `slot` for the lease's lifetime; get() is null
// once the wrapper has been released at unload. Any thread.
class WrapperLease {
 public:
  explicit WrapperLease(kelvo::KelvoWrapperBase* const* slot) noexcept;
  ~WrapperLease();
  WrapperLease(const WrapperLease&) = delete;
  WrapperLease& operator=(const WrapperLease&) = delete;

  kelvo::KelvoWrapperBase* get() const noexcept { return wrapper_; }
  kelvo::KelvoWrapperBase* operator->() const noexcept { return wrapper_; }
  explicit operator bool() const noexcept { return wrapper_ != nullptr; }

 private:
  kelvo::KelvoWrapperBase* wrapper_ = nullptr;  // borrowed
};

// OrvexWriteLogRecord's work: one record through the process's one log
// recorder, made on the first call. Null texts record nothing.
void WriteLogRecord(const char* category, const char* log);

}  // namespace orvex

#endif  // ORVEX_SDK_KELVO_SINGLE_INSTANCE_H_
