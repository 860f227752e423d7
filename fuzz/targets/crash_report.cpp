// A crash database as the next start finds it: a report in new/ in any state
// (cut short, fields missing or repeated, a minidump name that points
// elsewhere), its minidump, and the log file it names. Read by the reporter,
// turned into an upload and moved to pending/; the upload itself goes to a
// closed loopback port and waits for a retry that never comes in the run.
// Input: report, minidump and log segment, separated by NUL bytes. The run
// works in its scratch directory, so a report's "log_dir: logs" names the
// log written here.
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.h"
#include "kelvo/kelvo.h"

namespace {

bool ReportsLeft(const std::string& dir) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".kcrash") return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("KELVO_HOST", "http://127.0.0.1:1", 1);
  setenv("KELVO_RETRY_MIN_MS", "3600000", 1);
  setenv("KELVO_RETRY_MAX_MS", "3600000", 1);
  if (chdir(orvex_fuzz::ScratchRoot().c_str()) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> fields = orvex_fuzz::SplitFields(data, size, 3);
  const std::string root = orvex_fuzz::FreshDir("root");
  const std::string db = orvex_fuzz::FreshDir("db");
  const std::string logs = orvex_fuzz::FreshDir("logs");
  orvex_fuzz::FreshDir("db/new");
  orvex_fuzz::WriteFile(db + "/new/crash-1767225600000-4242.kcrash", fields[0]);
  orvex_fuzz::WriteFile(db + "/new/crash-1767225600000-4242.dmp", fields[1]);
  orvex_fuzz::WriteFile(logs + "/game_20260101000000-4242_000000.log", fields[2]);
  orvex_fuzz::WriteFile(root + "/crash_database.txt", db + "\n");

  kelvo::KelvoWrapperBase* wrapper = CreateKelvoWrapper();
  kelvo::KelvoGlobalEnvBuilderBase* builder = CreateKelvoGlobalEnvBuilder(1);
  builder->SetHost("http://127.0.0.1:1")->SetRootPathName(root.c_str())->SetDid("d")->SetUid("u");
  wrapper->InitGlobalEnv(builder);
  DestroyKelvoGlobalEnvBuilder(&builder);
  wrapper->UploadKeplogIfCrashed();
  // The report leaves new/ once its upload is queued.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (ReportsLeft(db + "/new")) {
    if (std::chrono::steady_clock::now() > deadline) __builtin_trap();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  DestroyKelvoWrapper(&wrapper);
  return 0;
}
