#include "kelvo_single_instance.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <system_error>
#include <thread>

#include "config.h"
#include "path_text.h"
#include "platform.h"

// A build setting, not an OS difference: the build passes the reporter's
// origin to every unit that compiles this file.
#ifndef ORVEX_REPORTER_HOST
#error "ORVEX_REPORTER_HOST is set by the build"
#endif

namespace orvex {

namespace {

namespace fs = std::filesystem;

constexpr std::int32_t kAppId = 521229;
constexpr char kReporterHost[] = ORVEX_REPORTER_HOST;
constexpr char kAppVersion[] = "1.0.0";
constexpr char kChannel[] = "app_store";
constexpr char kInstanceName[] = "instance1";
constexpr char kProcessName[] = "orvex-unity-sdk";
constexpr std::int32_t kCloudMessageValue = 30000;
constexpr char kCrashHandlerName[] = "kelvo_crash_handler.exe";

// Keeps the unload release from destroying the wrapper under a thread that
// still uses it. Constant-initialised and trivially destructible, so it is
// usable from any thread at any time, exit included.
struct WrapperUseGuard {
  std::atomic<int> users{0};
  std::atomic<bool> released{false};
};
constinit WrapperUseGuard g_wrapper_guard;

// Set once the instance exists; read by the unload release.
KelvoSingleInstance* g_instance = nullptr;

// Makes sure `dir` is a directory, creating missing parents. A failure, of
// any kind, costs only the caller's step.
bool EnsureDirectory(const fs::path& dir) {
  std::error_code error;
  if (fs::is_directory(dir, error)) return true;
  // Another process may create it between the two calls: check again.
  if (fs::create_directories(dir, error) || fs::is_directory(dir, error)) return true;
  std::fputs("Create kelvo config dir failed.", stderr);
  return false;
}

// A global builder with every field set, in the order the reporter expects.
kelvo::KelvoGlobalEnvBuilderBase* MakeGlobalEnvBuilder(const std::string& root, const char* did,
                                                       const char* uid) {
  kelvo::KelvoGlobalEnvBuilderBase* builder = CreateKelvoGlobalEnvBuilder(kAppId);
  if (builder == nullptr) return nullptr;
  builder->SetHost(kReporterHost);
  builder->SetRootPathName(root.c_str());
  builder->SetDid(did);
  builder->SetUid(uid);
  builder->SetAppVersion(kAppVersion);
  builder->SetChannel(kChannel);
  return builder;
}

// Resets the reporter's global environment when InitAppInfo changes an id.
// Holds the "Ventry" path as it was at creation and the address of the
// instance's wrapper, so it uses whatever wrapper the instance holds now.
class IdentityChangeHandler {
 public:
  enum class Field { DeviceId, UserId };

  IdentityChangeHandler(Field field, fs::path ventry, kelvo::KelvoWrapperBase* const* wrapper)
      : field_(field), ventry_(std::move(ventry)), wrapper_(wrapper) {}

  // Runs on the thread that called InitAppInfo.
  void operator()(const char* value) const {
    if (value == nullptr) value = "";
    AppInfo& info = GetAppInfo();
    const bool device = field_ == Field::DeviceId;
    kelvo::KelvoGlobalEnvBuilderBase* builder = MakeGlobalEnvBuilder(
        PathToUtf8(ventry_), device ? value : info.did.c_str(), device ? info.uid.c_str() : value);
    if (builder != nullptr) {
      WrapperLease wrapper(wrapper_);
      if (wrapper) wrapper->ResetGlobalEnv(builder);
      DestroyKelvoGlobalEnvBuilder(&builder);
    }
    std::printf(device ? "Change did to %s\n" : "Change uid to %s\n", value);
  }

 private:
  Field field_;
  fs::path ventry_;
  kelvo::KelvoWrapperBase* const* wrapper_;  // not owned; the instance's member
};

// Called by the reporter on a thread of its choosing.
void OnCrashServerResult(bool ok, const char* /*text*/) {
  std::printf("Kelvo Crash repoert init res = %d\n", ok ? 1 : 0);
}

// "crash_handler_path = " and the path in double quotes, with each quote and
// backslash inside it escaped.
void PrintCrashHandlerPath(const fs::path& path) {
  std::string line = "crash_handler_path = \"";
  for (char c : platform::PathToNarrow(path)) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  line += "\"\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
}

// Runs at unload (or exit). Threads may still be logging: wait for the ones
// inside a call, bounded so exit never hangs; a wrapper still in use then is
// left to the process's end rather than destroyed under its user.
//
// On Windows a library's exit registrations run inside its unload
// notification at process end, after the system has ended every other
// thread, possibly inside a lock of the C runtime or the system. Ending the
// upload worker and closing the log files there can wait forever, so the
// wrapper is left to the system: the log files' unused tails are cut and
// pending records adopted by the next start.
void ReleaseWrapperAtUnload() {
  g_wrapper_guard.released.store(true);
  if (platform::LibraryIsDetaching()) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (g_wrapper_guard.users.load() != 0) {
    if (std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::yield();
  }
  if (g_instance != nullptr) DestroyKelvoWrapper(&g_instance->wrapper);
}

}  // namespace

WrapperLease::WrapperLease(kelvo::KelvoWrapperBase* const* slot) noexcept {
  g_wrapper_guard.users.fetch_add(1);
  if (!g_wrapper_guard.released.load() && slot != nullptr) wrapper_ = *slot;
}

WrapperLease::~WrapperLease() {
  g_wrapper_guard.users.fetch_sub(1);
}

KelvoSingleInstance& KelvoSingleInstance::GetInstance() {
  // Static storage that is never destroyed: threads may log while the
  // process exits. The wrapper alone is released, by ReleaseWrapperAtUnload.
  alignas(KelvoSingleInstance) static unsigned char storage[sizeof(KelvoSingleInstance)];
  static KelvoSingleInstance* const instance = ::new (storage) KelvoSingleInstance();
  return *instance;
}

KelvoSingleInstance::KelvoSingleInstance() {
  wrapper = nullptr;
  wrapper = CreateKelvoWrapper();
  kelvo::KelvoGlobalEnvBuilderBase::SetIsDebug(true);
  const fs::path config_dir = configDir;  // read once; later changes do not move us

  InitKelvoGlobalEnv(config_dir);

  if (kelvo::KelvoEnvBuilderBase* builder = CreateKelvoEnvBuilder(kAppId, kInstanceName)) {
    builder->SetProcessName(kProcessName);
    builder->SetPid(std::to_string(platform::CurrentProcessId()).c_str());
    if (wrapper != nullptr) wrapper->InitInstanceEnv(builder);
    DestroyKelvoEnvBuilder(&builder);
  }

  InitKelvoKeplog(config_dir);
  InitKelvoCrashServer(config_dir);
  std::fputs("Ventri SDK init success!\n", stdout);

  g_instance = this;
  std::atexit(&ReleaseWrapperAtUnload);
}

void KelvoSingleInstance::InitKelvoGlobalEnv(const fs::path& config_dir) {
  const fs::path ventry = config_dir / "Ventry";
  if (!EnsureDirectory(ventry)) return;
  AppInfo& info = GetAppInfo();
  kelvo::KelvoGlobalEnvBuilderBase* builder =
      MakeGlobalEnvBuilder(PathToUtf8(ventry), info.did.c_str(), info.uid.c_str());
  if (builder != nullptr) {
    if (wrapper != nullptr) wrapper->InitGlobalEnv(builder);
    DestroyKelvoGlobalEnvBuilder(&builder);
  }
  using Field = IdentityChangeHandler::Field;
  info.onDidChanged = IdentityChangeHandler(Field::DeviceId, ventry, &wrapper);
  info.onUidChanged = IdentityChangeHandler(Field::UserId, ventry, &wrapper);
}

void KelvoSingleInstance::InitKelvoKeplog(const fs::path& config_dir) {
  const fs::path keplog = config_dir / "Keplog";
  if (!EnsureDirectory(keplog)) return;
  if (wrapper == nullptr) return;
  wrapper->InitKeplog(PathToUtf8(keplog).c_str(), kProcessName);
  wrapper->UploadKeplogIfCrashed();
  wrapper->OpenCloudMessage(kCloudMessageValue);
  wrapper->LaunchReport();
}

void KelvoSingleInstance::InitKelvoCrashServer(const fs::path& config_dir) {
  const fs::path handler = ExecutableDirectory() / kCrashHandlerName;
  PrintCrashHandlerPath(handler);
  const fs::path database = config_dir / "CrashDatabase";
  if (!EnsureDirectory(database)) return;
  if (wrapper == nullptr) return;
  wrapper->InitCrashServerOnWin(PathToUtf8(handler).c_str(), PathToUtf8(database).c_str(),
                                &OnCrashServerResult);
}

void WriteLogRecord(const char* category, const char* log) {
  KelvoSingleInstance& reporter = KelvoSingleInstance::GetInstance();
  // Made once, under one-time initialisation; never released.
  static kelvo::KelvoLogRecorderBase* const recorder = [&reporter] {
    WrapperLease wrapper(&reporter.wrapper);
    return wrapper ? wrapper->CreateLogRecorder(kelvo::RECORD_INTERVAL_15S,
                                                kelvo::LOG_RECORD_LEVEL_NORMAL)
                   : nullptr;
  }();
  if (category == nullptr || log == nullptr) return;
  // The recorder belongs to the wrapper: use it only while the wrapper lives.
  WrapperLease wrapper(&reporter.wrapper);
  if (!wrapper || recorder == nullptr) return;
  recorder->WriteCategory(category);
  recorder->WriteLog(log);
  recorder->DoRecord();
}

}  // namespace orvex
