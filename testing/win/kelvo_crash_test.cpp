// Kelvo's crash path on Windows, through its public header: a child "game"
// process starts the crash handler and crashes; the crash database then
// holds a minidump and a report, and the next start uploads both to
// kelvo-collector. The collector is the Linux build's, started by
// scripts/test-extra, which names it in ORVEX_WINE_COLLECTOR_URL and
// ORVEX_WINE_COLLECTOR_DIR; without them the upload checks are skipped.
//
// The universal C runtime's rows run ucrt_game.exe, a stand-in game linked
// against ucrtbase.dll that starts the SDK through its C exports, as a player
// built with Microsoft's compiler does beside the SDK's msvcrt-based DLLs.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kChildTimeoutMs = 60000;
// Half the minute a crashing game gives its handler for the report: a game
// that waits it out counts as not ending. A crash normally ends the game in
// well under a second; the bound only tells a hang from a slow machine.
constexpr DWORD kReportWaitBoundMs = 30000;
constexpr auto kUploadTimeout = std::chrono::seconds(30);
constexpr int kTableWorkers = 4;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<fs::path> FilesWithExtension(const fs::path& dir, const std::string& ext) {
  std::vector<fs::path> found;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ext) found.push_back(it->path());
  }
  return found;
}

fs::path ThisProgram() {
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, path, MAX_PATH * 2);
  return fs::path(path);
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// ---- the child game --------------------------------------------------------

std::promise<std::pair<bool, std::string>>* g_result = nullptr;

void OnCrashServerResult(bool ok, const char* text) {
  if (g_result) g_result->set_value({ok, text ? text : ""});
}

struct Game {
  kelvo::KelvoWrapperBase* wrapper = nullptr;
  std::string database;
};

// Starts the reporter the way OrvexSDK does, under `dir`.
Game StartGame(const fs::path& dir, const std::string& host) {
  Game game;
  game.wrapper = CreateKelvoWrapper();
  auto* global = CreateKelvoGlobalEnvBuilder(521229);
  const std::string root = (dir / "Ventry").string();
  fs::create_directories(dir / "Ventry");
  global->SetHost(host.c_str())->SetRootPathName(root.c_str())->SetDid("wine-device")->SetUid("wine-user");
  global->SetAppVersion("1.0.0")->SetChannel("app_store");
  game.wrapper->InitGlobalEnv(global);
  DestroyKelvoGlobalEnvBuilder(&global);
  auto* instance = CreateKelvoEnvBuilder(521229, "instance1");
  const std::string pid = std::to_string(GetCurrentProcessId());
  instance->SetProcessName("orvex-unity-sdk")->SetPid(pid.c_str());
  game.wrapper->InitInstanceEnv(instance);
  DestroyKelvoEnvBuilder(&instance);
  fs::create_directories(dir / "Keplog");
  game.wrapper->InitKeplog((dir / "Keplog").string().c_str(), "orvex-unity-sdk");
  game.wrapper->UploadKeplogIfCrashed();
  game.database = (dir / "CrashDatabase").string();
  fs::create_directories(game.database);
  return game;
}

// Ends this process's kelvo_crash_handler.exe and waits for its end.
bool EndChildHandler() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  bool ended = false;
  for (BOOL more = Process32FirstW(snapshot, &entry); more && !ended; more = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID != GetCurrentProcessId() ||
        _wcsicmp(entry.szExeFile, L"kelvo_crash_handler.exe") != 0) {
      continue;
    }
    HANDLE handler = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ProcessID);
    if (handler && TerminateProcess(handler, 1)) ended = WaitForSingleObject(handler, INFINITE) == WAIT_OBJECT_0;
    if (handler) CloseHandle(handler);
  }
  CloseHandle(snapshot);
  return ended;
}

// ---- ways to crash ---------------------------------------------------------

// Recurses until the stack is gone; the depth check the compiler cannot see
// through keeps the recursion from being called infinite.
volatile int g_depth_limit = 1 << 30;
__attribute__((noinline)) int Recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  if (depth > g_depth_limit) return frame[0];
  return Recurse(depth + 1) + frame[0];
}

void NullWrite() {
  *static_cast<volatile int*>(nullptr) = 1;
}

// Runs the crash of `mode`; returns only for a mode it does not know.
void Crash(const std::string& mode, Game& game) {
  if (mode == "null-write") NullWrite();
  if (mode == "divide") {
    volatile int dividend = 7, zero = 0;
    volatile int result = dividend / zero;
    (void)result;
  }
  if (mode == "illegal-instruction") __builtin_trap();
  if (mode == "raise-heap-corruption")
    RaiseException(0xC0000374, EXCEPTION_NONCONTINUABLE, 0, nullptr);
  if (mode == "overflow-main") Recurse(0);
  if (mode == "overflow-thread") {
    // A thread that never logged: its first call into the SDK is the crash.
    std::thread([] { Recurse(0); }).join();
  }
  if (mode == "abort") std::abort();
  if (mode == "terminate") std::terminate();
  if (mode == "thread-throw") {
    std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
  }
  if (mode == "two-threads") {
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread first([go] {
      WaitForSingleObject(go, INFINITE);
      NullWrite();
    });
    std::thread second([go] {
      WaitForSingleObject(go, INFINITE);
      NullWrite();
    });
    SetEvent(go);
    first.join();
    second.join();
  }
  if (mode == "while-logging") {
    HANDLE logged = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Bounded, so that a crash the scheduler delays cannot rotate the line
    // before the crash out of the capped log files.
    std::thread([&game, logged] {
      for (int i = 0; i < 100000; ++i) {
        game.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "Wine",
                                  ("tick " + std::to_string(i)).c_str());
        if (i == 100) SetEvent(logged);
      }
      Sleep(INFINITE);
    }).detach();
    WaitForSingleObject(logged, INFINITE);
    NullWrite();
  }
}

int RunChild(const std::string& mode, const fs::path& dir, HANDLE crashing) {
  const std::string host = Env("ORVEX_WINE_COLLECTOR_URL").empty() ? "http://127.0.0.1:9"
                                                                    : Env("ORVEX_WINE_COLLECTOR_URL");
  Game game = StartGame(dir, host);
  std::promise<std::pair<bool, std::string>> result;
  g_result = &result;
  fs::path handler_dir = ThisProgram().parent_path();
  if (mode == "handler-alone") {
    // A player that ships the handler without kelvo_crash_wer.dll.
    handler_dir = dir / "handler-alone";
    fs::create_directories(handler_dir);
    fs::copy_file(ThisProgram().parent_path() / "kelvo_crash_handler.exe",
                  handler_dir / "kelvo_crash_handler.exe");
  }
  const std::string handler = (handler_dir / "kelvo_crash_handler.exe").string();
  game.wrapper->InitCrashServerOnWin(handler.c_str(), game.database.c_str(), OnCrashServerResult);
  auto answer = result.get_future();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 10;
  auto [ok, text] = answer.get();
  std::printf("crash server: %d %s\n", ok ? 1 : 0, text.c_str());
  std::fflush(stdout);
  std::ofstream(dir / "crash-server.txt", std::ios::binary) << text;
  if (!ok) return 11;
  game.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "Wine", "the line before the crash");

  if (mode == "upload") {
    // The report of the last run moves to sent/ once the collector has it.
    const fs::path sent = fs::path(game.database) / "sent";
    const auto deadline = std::chrono::steady_clock::now() + kUploadTimeout;
    while (FilesWithExtension(sent, ".kcrash").empty()) {
      if (std::chrono::steady_clock::now() > deadline) return 12;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    DestroyKelvoWrapper(&game.wrapper);
    return 0;
  }
  if (mode == "orphan") {
    // The handler is ended from outside before the crash.
    if (!EndChildHandler()) return 13;
    NullWrite();
  }
  if (crashing) SetEvent(crashing);
  if (mode == "wait") Sleep(INFINITE);  // ended from outside
  if (mode == "handler-alone") NullWrite();
  Crash(mode, game);
  std::printf("unknown mode %s\n", mode.c_str());
  return 16;
}

// ---- what a crash leaves ---------------------------------------------------

// The minidump's stream types that a backtrace needs.
constexpr uint32_t kThreadListStream = 3;
constexpr uint32_t kExceptionStream = 6;

template <typename T>
bool ReadAt(const std::string& bytes, size_t offset, T* out) {
  if (offset > bytes.size() || bytes.size() - offset < sizeof(T)) return false;
  std::memcpy(out, bytes.data() + offset, sizeof(T));
  return true;
}

// Checks a minidump's header, its thread list and its exception stream (the
// crashing thread and the exception code); empty when all hold.
std::string CheckMinidump(const std::string& dump, uint32_t thread_id, uint32_t code) {
  uint32_t streams = 0, directory = 0;
  if (dump.compare(0, 4, "MDMP") != 0) return "no MDMP signature";
  if (!ReadAt(dump, 8, &streams) || !ReadAt(dump, 12, &directory)) return "truncated header";
  bool threads = false, exception = false;
  for (uint32_t i = 0; i < streams; ++i) {
    uint32_t type = 0, size = 0, rva = 0;
    const size_t entry = directory + size_t{12} * i;
    if (!ReadAt(dump, entry, &type) || !ReadAt(dump, entry + 4, &size) ||
        !ReadAt(dump, entry + 8, &rva)) {
      return "truncated stream directory";
    }
    if (type == kThreadListStream) {
      uint32_t count = 0;
      threads = ReadAt(dump, rva, &count) && count >= 1;
    } else if (type == kExceptionStream) {
      uint32_t tid = 0, dumped_code = 0;
      if (!ReadAt(dump, rva, &tid) || !ReadAt(dump, rva + 8, &dumped_code))
        return "truncated exception stream";
      if (tid != thread_id) return "exception stream names thread " + std::to_string(tid);
      if (dumped_code != code) return "exception stream has code " + std::to_string(dumped_code);
      exception = true;
    }
  }
  if (!threads) return "no thread list";
  if (!exception) return "no exception stream";
  return {};
}

// Every log file's text, one after the other.
std::string LogText(const fs::path& dir) {
  std::string text;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir / "Keplog", ec), end; !ec && it != end;
       it.increment(ec)) {
    if (it->is_regular_file()) text += ReadFile(it->path());
  }
  return text;
}

// The value of the "key: " line of a report.
std::string ReportValue(const std::string& report, const std::string& key) {
  const size_t at = report.find("\n" + key + ": ");
  if (at == std::string::npos) return {};
  const size_t start = at + key.size() + 3;
  return report.substr(start, report.find('\n', start) - start);
}

// A crash's one report and one minidump in new/, whole; empty when they hold.
std::string CheckCrashDatabase(const fs::path& database, uint32_t code,
                               const std::string& exception_line, std::string* report_out) {
  const fs::path new_dir = database / "new";
  const auto reports = FilesWithExtension(new_dir, ".kcrash");
  const auto dumps = FilesWithExtension(new_dir, ".dmp");
  if (reports.size() != 1 || dumps.size() != 1) {
    return std::to_string(reports.size()) + " reports and " + std::to_string(dumps.size()) +
           " minidumps";
  }
  const std::string report = ReadFile(reports[0]);
  *report_out = report;
  if (report.rfind("kelvo-crash-report: 1\n", 0) != 0) return "report header: " + report;
  if (report.find("\n" + exception_line + "\n") == std::string::npos)
    return "no \"" + exception_line + "\": " + report;
  if (report.find("\nend\n") == std::string::npos) return "report not whole: " + report;
  if (ReportValue(report, "minidump") != dumps[0].filename().string())
    return "report names another dump: " + report;
  if (!FilesWithExtension(new_dir, ".tmp").empty()) return "a temporary file is left";
  const std::string dump =
      CheckMinidump(ReadFile(dumps[0]), std::stoul(ReportValue(report, "tid")), code);
  return dump.empty() ? std::string() : "minidump: " + dump;
}

// ---- the tests -------------------------------------------------------------

fs::path FreshDir(const std::string& name) {
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const fs::path dir =
      fs::path(temp) / ("kelvo-wine-" + std::to_string(GetCurrentProcessId()) + "-" + name);
  std::error_code ec;
  fs::remove_all(dir, ec);
  fs::create_directories(dir);
  return dir;
}

// A child game. `crashing`, when given, is inherited and set by the child
// just before its crash.
struct ChildGame {
  PROCESS_INFORMATION process{};
  std::string error;

  // Modes starting with "ucrt-" run the rest of the mode in ucrt_game.exe,
  // the others run in this program.
  ChildGame(const std::string& mode, const fs::path& dir, HANDLE crashing = nullptr) {
    const bool ucrt = mode.rfind("ucrt-", 0) == 0;
    const std::string arg = ucrt ? mode.substr(5) : mode;
    std::wstring command =
        ucrt ? L"\"" + (ThisProgram().parent_path() / "ucrt_game.exe").wstring() + L"\" "
             : L"\"" + ThisProgram().wstring() + L"\" --kelvo-child ";
    command += std::wstring(arg.begin(), arg.end()) + L" \"" + dir.wstring() + L"\" " +
               std::to_wstring(reinterpret_cast<uintptr_t>(crashing));
    // The rows run side by side, and this process opens their crash files
    // to check them: a child that inherited every inheritable handle would
    // hold another row's minidump open, and that row's move of it to
    // pending/ would fail. Only `crashing` is handed down.
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    std::string attributes;
    DWORD flags = 0;
    if (crashing) {
      SIZE_T size = 0;
      InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
      attributes.resize(size);
      auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
      if (!InitializeProcThreadAttributeList(list, 1, 0, &size) ||
          !UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, &crashing,
                                     sizeof crashing, nullptr, nullptr)) {
        error = "cannot name the handle the child game inherits: " + std::to_string(GetLastError());
        return;
      }
      startup.lpAttributeList = list;
      flags = EXTENDED_STARTUPINFO_PRESENT;
    }
    const BOOL started =
        CreateProcessW(nullptr, command.data(), nullptr, nullptr, crashing != nullptr, flags,
                       nullptr, nullptr, &startup.StartupInfo, &process);
    if (!started) error = "cannot start the child game: " + std::to_string(GetLastError());
    if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  }
  ~ChildGame() {
    if (!process.hProcess) return;
    if (WaitForSingleObject(process.hProcess, 0) != WAIT_OBJECT_0)
      TerminateProcess(process.hProcess, 99);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
  }
  // Waits for the end; false when it did not come within `timeout_ms`.
  bool Wait(DWORD timeout_ms, DWORD* code) {
    if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) return false;
    GetExitCodeProcess(process.hProcess, code);
    return true;
  }
};

// Runs a child game to its end; its exit code, or 0xFFFFFFFF with a failure.
DWORD RunGame(const std::string& mode, const fs::path& dir, DWORD timeout_ms = kChildTimeoutMs) {
  ChildGame child(mode, dir);
  if (!child.error.empty()) {
    ADD_FAILURE() << child.error;
    return 0xFFFFFFFF;
  }
  DWORD code = 0xFFFFFFFF;
  if (!child.Wait(timeout_ms, &code)) ADD_FAILURE() << mode << ": the child game did not end";
  return code;
}

void SetUcrtGameHost() {
  const std::string collector = Env("ORVEX_WINE_COLLECTOR_URL");
  SetEnvironmentVariableA("KELVO_HOST",
                          collector.empty() ? "http://127.0.0.1:9" : collector.c_str());
}

struct CrashRow {
  const char* mode;
  uint32_t exception_code;
  DWORD exit_code;
  const char* name;
};

// One row's outcome, gathered on a worker thread (GoogleTest's assertions are
// not thread-safe in this build) and checked on the test's thread.
struct RowOutcome {
  std::string failure;  // empty when the row held
  double end_after_crash_s = 0;
};

// Crashes one child game, checks what it left, starts it again and, with a
// collector, checks the one upload.
RowOutcome RunCrashRow(const CrashRow& row, const fs::path& dir) {
  RowOutcome out;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE crashing = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  DWORD pid = 0;
  {
    ChildGame child(row.mode, dir, crashing);
    if (!child.error.empty()) {
      CloseHandle(crashing);
      out.failure = child.error;
      return out;
    }
    pid = child.process.dwProcessId;
    HANDLE waits[] = {crashing, child.process.hProcess};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kChildTimeoutMs);
    const auto crash_time = std::chrono::steady_clock::now();
    DWORD code = 0;
    if (woke != WAIT_OBJECT_0) {
      child.Wait(0, &code);
      out.failure = "the game ended (code " + std::to_string(code) + ") or hung before its crash";
    } else if (!child.Wait(kReportWaitBoundMs, &code)) {
      out.failure = "the game did not end after its crash";
    } else {
      out.end_after_crash_s =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - crash_time).count();
      if (code != row.exit_code) out.failure = "exit code " + std::to_string(code);
    }
  }
  CloseHandle(crashing);
  if (!out.failure.empty()) return out;

  char line[96];
  std::snprintf(line, sizeof line, "exception: 0x%x %s", row.exception_code, row.name);
  std::string report;
  out.failure = CheckCrashDatabase(dir / "CrashDatabase", row.exception_code, line, &report);
  if (!out.failure.empty()) return out;
  if (ReportValue(report, "pid") != std::to_string(pid))
    return {"report of another process: " + report};
  if (LogText(dir).find("the line before the crash") == std::string::npos)
    return {"the last log line is lost"};

  const std::string collector_dir = Env("ORVEX_WINE_COLLECTOR_DIR");
  if (Env("ORVEX_WINE_COLLECTOR_URL").empty() || collector_dir.empty()) return out;
  ChildGame next("upload", dir);
  DWORD code = 0;
  if (!next.error.empty() || !next.Wait(kChildTimeoutMs, &code) || code != 0) {
    return {"the next start did not upload (code " + std::to_string(code) + ")"};
  }
  const fs::path database = dir / "CrashDatabase";
  if (FilesWithExtension(database / "sent", ".kcrash").size() != 1 ||
      FilesWithExtension(database / "sent", ".dmp").size() != 1 ||
      !FilesWithExtension(database / "new", ".kcrash").empty() ||
      !FilesWithExtension(database / "pending", ".kcrash").empty()) {
    return {"the report and its dump did not move to sent/ once"};
  }
  int stored = 0;
  for (const auto& path : FilesWithExtension(fs::path(collector_dir) / "crash", ".kcrash")) {
    const std::string text = ReadFile(path);
    // The whole report: its time, pid and thread tell it from every other
    // (Wine reuses process ids soon).
    stored += text.find(report) != std::string::npos;
  }
  if (stored != 1)
    return {"the collector holds " + std::to_string(stored) + " copies of the report"};
  // The minidump went in the same upload: the collector has it byte for byte.
  const std::string sent_dump = ReadFile(FilesWithExtension(database / "sent", ".dmp")[0]);
  int dumps = 0;
  for (const auto& path : FilesWithExtension(fs::path(collector_dir) / "crash", ".dmp")) {
    dumps += ReadFile(path) == sent_dump;
  }
  if (dumps != 1)
    return {"the collector holds " + std::to_string(dumps) + " copies of the minidump"};
  return out;
}

// One row per crash family; the rows run a few at a time, each in its own
// folder. abort(), std::terminate and pure virtual calls end with the C
// runtime's usual code 3, every other crash with its exception code.
TEST(KelvoCrashWineTable, EveryFamilyLeavesOneReportAndDumpUploadedOnce) {
  const CrashRow rows[] = {
      {"null-write", 0xC0000005, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {"divide", 0xC0000094, 0xC0000094, "EXCEPTION_INT_DIVIDE_BY_ZERO"},
      {"illegal-instruction", 0xC000001D, 0xC000001D, "EXCEPTION_ILLEGAL_INSTRUCTION"},
      {"raise-heap-corruption", 0xC0000374, 0xC0000374, "STATUS_HEAP_CORRUPTION"},
      {"overflow-main", 0xC00000FD, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {"overflow-thread", 0xC00000FD, 0xC00000FD, "EXCEPTION_STACK_OVERFLOW"},
      {"abort", 0x40000015, 3, "STATUS_FATAL_APP_EXIT"},
      {"terminate", 0x40000015, 3, "STATUS_FATAL_APP_EXIT"},
      {"ucrt-abort", 0x40000015, 3, "STATUS_FATAL_APP_EXIT"},
      {"ucrt-terminate", 0x40000015, 3, "STATUS_FATAL_APP_EXIT"},
      {"ucrt-purecall", 0xE04B0001, 3, "PURE_VIRTUAL_CALL"},
      {"ucrt-invalid-parameter", 0xC0000417, 0xC0000417, "STATUS_INVALID_CRUNTIME_PARAMETER"},
      {"thread-throw", 0x40000015, 3, "STATUS_FATAL_APP_EXIT"},
      {"two-threads", 0xC0000005, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
      {"while-logging", 0xC0000005, 0xC0000005, "EXCEPTION_ACCESS_VIOLATION"},
  };
  constexpr size_t count = std::size(rows);
  // ucrt_game.exe reaches the reporter through the SDK, which names its own
  // host: this sends it where every other child game sends its reports.
  SetUcrtGameHost();
  std::vector<fs::path> dirs;
  for (const auto& row : rows) dirs.push_back(FreshDir(std::string("table-") + row.mode));
  std::vector<RowOutcome> outcomes(count);
  std::atomic<size_t> next{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kTableWorkers; ++i) {
    workers.emplace_back([&] {
      for (size_t r = next++; r < count; r = next++) {
        try {
          outcomes[r] = RunCrashRow(rows[r], dirs[r]);
        } catch (const std::exception& e) {
          outcomes[r].failure = e.what();
        }
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (size_t r = 0; r < count; ++r) {
    EXPECT_EQ("", outcomes[r].failure) << rows[r].mode;
    std::printf("%-24s ended %.2f s after its crash\n", rows[r].mode,
                outcomes[r].end_after_crash_s);
    std::error_code ec;
    fs::remove_all(dirs[r], ec);
  }
}

class KelvoCrashWine : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshDir(testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
};

// A game whose handler was ended (by the user, or a security tool) still
// crashes the usual way, without waiting out the report's time limit.
TEST_F(KelvoCrashWine, GameWithoutItsHandlerEndsAtOnceOnACrash) {
  EXPECT_EQ(0xC0000005, RunGame("orphan", dir_, kReportWaitBoundMs));
  EXPECT_TRUE(FilesWithExtension(dir_ / "CrashDatabase" / "new", ".kcrash").empty());
}

// An invalid-parameter handler the game set itself decides: the call only
// fails, and nothing is reported.
TEST_F(KelvoCrashWine, GameOwnInvalidParameterHandlerIsKept) {
  SetUcrtGameHost();
  EXPECT_EQ(17u, RunGame("ucrt-kept-invalid-parameter", dir_));
  EXPECT_TRUE(FilesWithExtension(dir_ / "CrashDatabase" / "new", ".kcrash").empty());
}

// ---- fail-fast exits -------------------------------------------------------

// The system's description of a crash, as it hands it to the module.
struct RuntimeExceptionInformation {
  DWORD size;
  HANDLE process;
  HANDLE thread;
  EXCEPTION_RECORD exception_record;
  CONTEXT context;
  const wchar_t* report_id;
  BOOL is_fatal;
  DWORD reserved;
};
using EventCallback = HRESULT(WINAPI*)(PVOID, const RuntimeExceptionInformation*, BOOL*, PWSTR,
                                       PDWORD, PDWORD);

constexpr uint32_t kFastFailFatalAppExit = 7;

// The system would load kelvo_crash_wer.dll into its own process and call it
// for a game that ended by fail-fast; Wine does not, so this test does it,
// as that process would, with the game's handles and its registered pointer.
TEST_F(KelvoCrashWine, FailFastModuleHandsTheExitToTheHandler) {
  HMODULE module = LoadLibraryW((ThisProgram().parent_path() / "kelvo_crash_wer.dll").c_str());
  ASSERT_NE(nullptr, module);
  auto callback = reinterpret_cast<EventCallback>(
      reinterpret_cast<void*>(GetProcAddress(module, "OutOfProcessExceptionEventCallback")));
  ASSERT_NE(nullptr, callback);
  EXPECT_NE(nullptr, GetProcAddress(module, "OutOfProcessExceptionEventSignatureCallback"));
  EXPECT_NE(nullptr, GetProcAddress(module, "OutOfProcessExceptionEventDebuggerLaunchCallback"));

  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE ready = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ChildGame game("wait", dir_, ready);
  ASSERT_EQ("", game.error);
  // The child sets `ready` once the handler runs and its install note is written.
  HANDLE waits[] = {ready, game.process.hProcess};
  const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, kChildTimeoutMs);
  CloseHandle(ready);
  ASSERT_EQ(WAIT_OBJECT_0, woke) << "the game ended or hung before it was ready";
  const std::string note = ReadFile(dir_ / "crash-server.txt");
  const size_t at = note.find("(context 0x");
  if (at == std::string::npos) {
    // Registration is the system's: its failure must be said, not hidden.
    EXPECT_NE(std::string::npos, note.find("fail-fast exits not captured (")) << note;
    GTEST_SKIP() << "this system refused the registration: " << note;
  }
  void* context = reinterpret_cast<void*>(
      static_cast<uintptr_t>(std::stoull(note.substr(at + 9), nullptr, 16)));

  auto info = std::make_unique<RuntimeExceptionInformation>();
  info->size = sizeof *info;
  info->process = game.process.hProcess;
  info->thread = game.process.hThread;
  info->exception_record.ExceptionCode = 0xC0000409;
  info->exception_record.ExceptionFlags = EXCEPTION_NONCONTINUABLE;
  info->exception_record.NumberParameters = 1;
  info->exception_record.ExceptionInformation[0] = kFastFailFatalAppExit;
  info->context.ContextFlags = CONTEXT_FULL;
  ASSERT_NE(static_cast<DWORD>(-1), SuspendThread(game.process.hThread));
  ASSERT_TRUE(GetThreadContext(game.process.hThread, &info->context));
  info->exception_record.ExceptionAddress = reinterpret_cast<void*>(info->context.Rip);
  info->is_fatal = TRUE;

  // A pointer that is not the game's record leaves the crash to the system.
  BOOL claimed = TRUE;
  EXPECT_EQ(S_OK, callback(static_cast<char*>(context) + 8, info.get(), &claimed, nullptr, nullptr,
                           nullptr));
  EXPECT_FALSE(claimed);
  DWORD code = 0;
  EXPECT_FALSE(game.Wait(0, &code));
  EXPECT_TRUE(FilesWithExtension(dir_ / "CrashDatabase" / "new", ".kcrash").empty());

  claimed = TRUE;
  EXPECT_EQ(S_OK, callback(context, info.get(), &claimed, nullptr, nullptr, nullptr));
  EXPECT_FALSE(claimed);
  ASSERT_TRUE(game.Wait(kReportWaitBoundMs, &code));
  EXPECT_EQ(0xC0000409, code);
  std::string report;
  EXPECT_EQ("", CheckCrashDatabase(dir_ / "CrashDatabase", 0xC0000409,
                                   "exception: 0xc0000409 STATUS_STACK_BUFFER_OVERRUN", &report));
  EXPECT_EQ(std::to_string(GetThreadId(game.process.hThread)), ReportValue(report, "tid"));
  FreeLibrary(module);
}

// Without the module beside the handler, fail-fast exits are said to be
// uncaptured, and every other crash is still reported.
TEST_F(KelvoCrashWine, HandlerWithoutTheFailFastModuleStillReports) {
  EXPECT_EQ(0xC0000005, RunGame("handler-alone", dir_));
  const std::string note = ReadFile(dir_ / "crash-server.txt");
  EXPECT_NE(std::string::npos, note.find("fail-fast exits not captured (no kelvo_crash_wer.dll)"))
      << note;
  std::string report;
  EXPECT_EQ("", CheckCrashDatabase(dir_ / "CrashDatabase", 0xC0000005,
                                   "exception: 0xc0000005 EXCEPTION_ACCESS_VIOLATION", &report));
}

TEST(KelvoCrashWineResult, MissingHandlerIsReportedAsNotRunning) {
  kelvo::KelvoWrapperBase* wrapper = CreateKelvoWrapper();
  std::promise<std::pair<bool, std::string>> result;
  g_result = &result;
  wchar_t temp[MAX_PATH + 1] = {};
  GetTempPathW(MAX_PATH + 1, temp);
  const std::string database = (fs::path(temp) / "kelvo-wine-no-handler").string();
  wrapper->InitCrashServerOnWin("C:\\nowhere\\kelvo_crash_handler.exe", database.c_str(),
                                OnCrashServerResult);
  auto answer = result.get_future();
  ASSERT_EQ(std::future_status::ready, answer.wait_for(std::chrono::seconds(30)));
  auto [ok, text] = answer.get();
  EXPECT_FALSE(ok);
  EXPECT_NE(std::string::npos, text.find("not found")) << text;
  g_result = nullptr;
  DestroyKelvoWrapper(&wrapper);
  std::error_code ec;
  fs::remove_all(database, ec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--kelvo-child") {
    return RunChild(argv[2], argv[3],
                    reinterpret_cast<HANDLE>(static_cast<uintptr_t>(std::stoull(argv[4]))));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
