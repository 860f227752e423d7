// Kelvo's crash path on Windows, through its public header: a child "game"
// process starts the crash handler and crashes; the crash database then
// holds a minidump and a report, and the next start uploads both to
// kelvo-collector. The collector is the Linux build's, started by
// scripts/test-extra, which names it in ORVEX_WINE_COLLECTOR_URL and
// ORVEX_WINE_COLLECTOR_DIR; without them the upload case is skipped.
#include <windows.h>
#include <tlhelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "kelvo/kelvo.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kChildTimeoutMs = 60000;
// Half the minute a crashing game gives its handler for the report: a game
// that waits it out counts as not ending.
constexpr DWORD kReportWaitBoundMs = 30000;
constexpr auto kUploadTimeout = std::chrono::seconds(30);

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

int RunChild(const std::string& mode, const fs::path& dir) {
  const std::string host = Env("ORVEX_WINE_COLLECTOR_URL").empty() ? "http://127.0.0.1:9"
                                                                    : Env("ORVEX_WINE_COLLECTOR_URL");
  Game game = StartGame(dir, host);
  std::promise<std::pair<bool, std::string>> result;
  g_result = &result;
  const std::string handler = (ThisProgram().parent_path() / "kelvo_crash_handler.exe").string();
  game.wrapper->InitCrashServerOnWin(handler.c_str(), game.database.c_str(), OnCrashServerResult);
  auto answer = result.get_future();
  if (answer.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return 10;
  auto [ok, text] = answer.get();
  std::printf("crash server: %d %s\n", ok ? 1 : 0, text.c_str());
  std::fflush(stdout);
  if (!ok) return 11;
  game.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "Wine", "the line before the crash");

  if (mode == "crash") {
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == "orphan") {
    // The handler is ended from outside before the crash.
    if (!EndChildHandler()) return 13;
    *static_cast<volatile int*>(nullptr) = 1;
  } else if (mode == "abort") {
    std::abort();
  } else if (mode == "upload") {
    // The report of the last run moves to sent/ once the collector has it.
    const fs::path sent = fs::path(game.database) / "sent";
    const auto deadline = std::chrono::steady_clock::now() + kUploadTimeout;
    while (FilesWithExtension(sent, ".kcrash").empty()) {
      if (std::chrono::steady_clock::now() > deadline) return 12;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  DestroyKelvoWrapper(&game.wrapper);
  return 0;
}

// ---- the tests -------------------------------------------------------------

class KelvoCrashWine : public testing::Test {
 protected:
  void SetUp() override {
    wchar_t temp[MAX_PATH + 1] = {};
    GetTempPathW(MAX_PATH + 1, temp);
    dir_ = fs::path(temp) / ("kelvo-wine-" + std::to_string(GetCurrentProcessId()) + "-" +
                             testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // Runs this program as a child game; returns its exit code.
  DWORD RunGame(const std::string& mode, DWORD timeout_ms = kChildTimeoutMs) {
    std::wstring command = L"\"" + ThisProgram().wstring() + L"\" --kelvo-child " +
                           std::wstring(mode.begin(), mode.end()) + L" \"" + dir_.wstring() + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
      ADD_FAILURE() << "cannot start the child game: " << GetLastError();
      return 0xFFFFFFFF;
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, timeout_ms) != WAIT_OBJECT_0) {
      TerminateProcess(process.hProcess, 99);
      ADD_FAILURE() << "the child game did not end";
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return code;
  }

  fs::path dir_;
};

struct CrashCase {
  const char* mode;
  DWORD exit_code;
  const char* exception_line;
};

TEST_F(KelvoCrashWine, CrashingGameLeavesMinidumpAndReport) {
  const CrashCase cases[] = {
      {"crash", 0xC0000005, "exception: 0xc0000005 EXCEPTION_ACCESS_VIOLATION\n"},
      // abort() ends with its usual code 3 after the report.
      {"abort", 3, "exception: 0x40000015 STATUS_FATAL_APP_EXIT\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    EXPECT_EQ(c.exit_code, RunGame(c.mode));

    const fs::path new_dir = dir_ / "CrashDatabase" / "new";
    const auto reports = FilesWithExtension(new_dir, ".kcrash");
    ASSERT_EQ(1u, reports.size());
    const std::string report = ReadFile(reports[0]);
    EXPECT_EQ(0u, report.find("kelvo-crash-report: 1\n")) << report;
    EXPECT_NE(std::string::npos, report.find(c.exception_line)) << report;
    EXPECT_NE(std::string::npos, report.find("\nend\n")) << report;

    const auto dumps = FilesWithExtension(new_dir, ".dmp");
    ASSERT_EQ(1u, dumps.size());
    EXPECT_NE(std::string::npos, report.find("minidump: " + dumps[0].filename().string() + "\n"));
    EXPECT_EQ(0u, ReadFile(dumps[0]).find("MDMP"));
    EXPECT_TRUE(FilesWithExtension(new_dir, ".tmp").empty());
  }
}

TEST_F(KelvoCrashWine, NextStartUploadsTheReportAndItsMinidump) {
  const std::string collector_dir = Env("ORVEX_WINE_COLLECTOR_DIR");
  if (Env("ORVEX_WINE_COLLECTOR_URL").empty() || collector_dir.empty()) {
    GTEST_SKIP() << "no kelvo-collector (scripts/test-extra starts the Linux build's)";
  }
  const auto before = FilesWithExtension(fs::path(collector_dir) / "crash", ".kcrash").size();
  const auto before_dumps = FilesWithExtension(fs::path(collector_dir) / "crash", ".dmp").size();
  EXPECT_EQ(0xC0000005, RunGame("crash"));
  EXPECT_EQ(0u, RunGame("upload"));

  const auto stored = FilesWithExtension(fs::path(collector_dir) / "crash", ".kcrash");
  ASSERT_EQ(before + 1, stored.size());
  bool found = false;
  for (const auto& path : stored) {
    const std::string report = ReadFile(path);
    found = found || (report.find("pid: ") != std::string::npos &&
                      report.find("exception: 0xc0000005 EXCEPTION_ACCESS_VIOLATION") != std::string::npos);
  }
  EXPECT_TRUE(found);

  // The minidump went in the same upload, and follows its report to sent/.
  const auto dumps = FilesWithExtension(fs::path(collector_dir) / "crash", ".dmp");
  ASSERT_EQ(before_dumps + 1, dumps.size());
  const fs::path newest = *std::max_element(dumps.begin(), dumps.end());
  const std::string received = ReadFile(newest);
  EXPECT_EQ(0u, received.find("MDMP"));
  const fs::path database = dir_ / "CrashDatabase";
  const auto sent_dumps = FilesWithExtension(database / "sent", ".dmp");
  ASSERT_EQ(1u, sent_dumps.size());
  EXPECT_EQ(ReadFile(sent_dumps[0]), received) << "the collector has the dump byte for byte";
  EXPECT_TRUE(FilesWithExtension(database / "new", ".dmp").empty());
  EXPECT_TRUE(FilesWithExtension(database / "pending", ".dmp").empty());
}

// A game whose handler was ended (by the user, or a security tool) still
// crashes the usual way, without waiting out the report's time limit.
TEST_F(KelvoCrashWine, GameWithoutItsHandlerEndsAtOnceOnACrash) {
  EXPECT_EQ(0xC0000005, RunGame("orphan", kReportWaitBoundMs));
  EXPECT_TRUE(FilesWithExtension(dir_ / "CrashDatabase" / "new", ".kcrash").empty());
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
  if (argc == 4 && std::string(argv[1]) == "--kelvo-child") return RunChild(argv[2], argv[3]);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
