// Kelvo's log files on Windows, through its public header, on a real small
// disk: scripts/test-extra mounts a tmpfs of 256 KiB and names it (as a
// Windows path) in ORVEX_WINE_SMALL_DISK; without it the test is skipped.
// A child process writes the lines, so its standard error can be read.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/kelvo.h"

namespace fs = std::filesystem;

namespace {

constexpr DWORD kChildTimeoutMs = 120000;
constexpr char kName[] = "orvex-unity-sdk";

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string LineText(int i) {
  return "line " + std::to_string(i) + " " + std::string(60, 's');
}

int RunChild(const fs::path& dir, int count) {
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(dir.string().c_str(), kName);
  for (int i = 0; i < count; ++i) {
    w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "small", LineText(i).c_str());
  }
  DestroyKelvoWrapper(&w);
  return 0;
}

struct ChildResult {
  DWORD exit_code = 0xFFFFFFFF;
  std::string err;
};

ChildResult StartChild(const fs::path& dir, int count, const fs::path& err_file) {
  ChildResult result;
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE err = CreateFileW(err_file.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (err == INVALID_HANDLE_VALUE) return result;
  wchar_t self[MAX_PATH * 2] = {};
  GetModuleFileNameW(nullptr, self, MAX_PATH * 2);
  std::wstring line = L"\"" + std::wstring(self) + L"\" --kelvo-child \"" + dir.wstring() + L"\" " +
                      std::to_wstring(count);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = err;
  startup.hStdError = err;
  PROCESS_INFORMATION process{};
  const BOOL started = CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                                      CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process);
  CloseHandle(err);
  if (!started) return result;
  CloseHandle(process.hThread);
  if (WaitForSingleObject(process.hProcess, kChildTimeoutMs) != WAIT_OBJECT_0) {
    TerminateProcess(process.hProcess, 99);
  }
  GetExitCodeProcess(process.hProcess, &result.exit_code);
  CloseHandle(process.hProcess);
  result.err = ReadFile(err_file);
  return result;
}

// A disk with less room than one whole segment (4 MiB by default): the lines
// that fit are kept, whole and in order, with no unused space left in any
// file; the shortage is reported once.
TEST(KelvoLogsWine, DiskSmallerThanOneSegmentKeepsTheLinesThatFit) {
  const char* disk_env = std::getenv("ORVEX_WINE_SMALL_DISK");
  if (disk_env == nullptr || *disk_env == '\0') {
    GTEST_SKIP() << "no small disk (scripts/test-extra mounts one when it may)";
  }
  const fs::path disk = fs::path(disk_env) / ("logs-" + std::to_string(GetCurrentProcessId()));
  std::error_code ec;
  fs::remove_all(disk, ec);
  ASSERT_TRUE(fs::create_directories(disk, ec)) << ec.message();
  // The error output lives off the small disk.
  const fs::path err_file = fs::temp_directory_path() /
                            ("kelvo-logs-err-" + std::to_string(GetCurrentProcessId()) + ".txt");

  const ChildResult child = StartChild(disk, 5000, err_file);
  fs::remove(err_file, ec);
  EXPECT_EQ(child.exit_code, 0u) << child.err;
  const size_t first = child.err.find("cannot be written");
  EXPECT_NE(first, std::string::npos) << child.err;
  if (first != std::string::npos) {
    EXPECT_EQ(child.err.find("cannot be written", first + 1), std::string::npos)
        << "one diagnostic only:\n"
        << child.err;
  }

  std::vector<fs::path> files;
  for (fs::directory_iterator it(disk, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".log") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  std::string all;
  for (const fs::path& f : files) {
    const std::string content = ReadFile(f);
    EXPECT_EQ(content.find('\0'), std::string::npos) << f;
    all += content;
  }
  fs::remove_all(disk, ec);
  std::istringstream in(all);
  int expected = 0;
  for (std::string line; std::getline(in, line); ++expected) {
    const std::string tail = "[small] " + LineText(expected);
    ASSERT_TRUE(line.size() > tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << "lines whole and in order: " << line;
  }
  // About 120 bytes a line on 256 KiB, less what the file system keeps.
  EXPECT_GT(expected, 1000) << "the lines that fit are kept";
  EXPECT_LT(expected, 5000);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--kelvo-child") {
    return RunChild(argv[2], std::atoi(argv[3]));
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
