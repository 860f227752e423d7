// The frame's units compiled into the test: EmitLogLine at levels no
// statement of the library uses, and the executable-directory rule.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <string>

#include "config.h"
#include "child_output.h"
#include "logging.h"

namespace {

namespace fs = std::filesystem;

// Joins the bytes of the files directly inside `dir`, dropping NULs so that zero bytes cannot
// split the text being searched for. A missing directory sets `error` and gives "", so the
// caller's expectation fails instead of an exception ending the test.
std::string ReadWithoutNul(const fs::path& dir) {
  std::string text;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    std::ifstream in(entry.path(), std::ios::binary);
    for (auto it = std::istreambuf_iterator<char>(in); it != std::istreambuf_iterator<char>();
         ++it) {
      if (*it != '\0') text += *it;
    }
  }
  return text;
}

// Death-test children run the body again: the directory is named by the
// test, the same in both processes.
class EmitLogLineTest : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The hash of the working directory keeps test runs started from different directories from
    // sharing files.
    dir_ = fs::temp_directory_path() /
           ("orvex-frame-internal-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
            std::to_string(std::hash<std::string>{}(fs::current_path().string())));
    // Only the parent clears and creates the directory. The child must find it in place, as its
    // freopen does not create folders.
    if (!testing::internal::InDeathTestChild()) {
      fs::remove_all(dir_);
      fs::create_directories(dir_);
    }
  }
  void TearDown() override {
    if (!testing::internal::InDeathTestChild()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(EmitLogLineTest, DebugPrintsOnStdoutAndForwardsAtLevelOne) {
  const fs::path out = dir_ / "stdout.txt";
  // The child sets configDir before its first line, which creates the reporter there. _Exit need
  // not flush stdio, hence the explicit fflush; exit code 2 marks a failed redirect.
  EXPECT_EXIT(
      {
        orvex::configDir = dir_ / "cfg";
        if (std::freopen(out.string().c_str(), "w", stdout) == nullptr) std::_Exit(2);
        orvex::EmitLogLine(orvex::LogLevel::Debug, "dbg\n");
        std::fflush(stdout);
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "");
  std::ifstream in(out, std::ios::binary);
  const std::string printed = frame_test::WithoutCr(
      {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()});
  EXPECT_NE(printed.find("Ventri SDK init success!\n[Debug]dbg\n\n"), std::string::npos) << printed;
  const std::string stored = ReadWithoutNul(dir_ / "cfg" / "Keplog");
  // The message's own newline is stored as a backslash and an "n", then a real newline ends the
  // record. On the console above, the same message shows two real newlines.
  EXPECT_TRUE(
      std::regex_search(stored, std::regex(" DEBUG [0-9]+ [0-9]+ \\[OrvexSDKNative\\] dbg\\\\n\n")))
      << stored;
}

TEST_F(EmitLogLineTest, ImpossibleLevelIsFatal) {
#if defined(_WIN32)
  // On Windows abort() ends the process with exit code 3, not with a signal.
  const auto aborted = testing::ExitedWithCode(3);
#else
  const auto aborted = testing::KilledBySignal(SIGABRT);
#endif
  EXPECT_EXIT(
      {
        orvex::configDir = dir_ / "cfg";
        orvex::EmitLogLine(static_cast<orvex::LogLevel>(5), "lost");
      },
      aborted,
      frame_test::StderrHas("\\[Fatal\\]\\[src/logging\\.cpp:[0-9]+\\] Should not reachedInvalid LogLevel\n"));
  const std::string stored = ReadWithoutNul(dir_ / "cfg" / "Keplog");
  // The text given with the bad level is dropped; only the fatal line reaches the store, under the
  // level word ERROR.
  EXPECT_EQ(stored.find("lost"), std::string::npos);
  EXPECT_NE(stored.find("ERROR"), std::string::npos) << stored;
}

struct DirectoryCase {
  const char* exe;
  const char* directory;
};

TEST(ExecutableDirectory, KeepsTheLastSeparatorAfterTheRoot) {
#if defined(_WIN32)
  const DirectoryCase cases[] = {
      {"C:\\Games\\Demo\\Demo.exe", "C:\\Games\\Demo\\"},
      {"C:\\Demo.exe", "C:\\"},
      {"C:/Games/Demo.exe", "C:/Games/"},
      {"\\\\server\\share\\Demo.exe", "\\\\server\\share\\"},
  };
#else
  const DirectoryCase cases[] = {
      {"/opt/games/demo", "/opt/games/"},
      {"/demo", "/"},
      {"/a\\b/demo", "/a\\b/"},  // a backslash is a name character here
      {"", ""},
  };
#endif
  for (const DirectoryCase& c : cases) {
    EXPECT_EQ(orvex::DirectoryOfExecutable(c.exe).string(), c.directory) << c.exe;
  }
#if defined(_WIN32)
  // Without the kept separator, "C:" / "Orvex" would be "C:Orvex", which is relative to the
  // current directory of drive C.
  EXPECT_EQ((orvex::DirectoryOfExecutable("C:\\Demo.exe") / "Orvex").string(), "C:\\Orvex");
#endif
}

TEST(ExecutableDirectory, IsTheRunningProgramsDirectoryWithOrvexAsDefault) {
  const fs::path dir = orvex::ExecutableDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_FALSE(dir.has_filename()) << dir;  // the trailing separator stays
  EXPECT_TRUE(fs::exists(dir / "frame_internal_tests") ||
              fs::exists(dir / "frame_internal_tests.exe"))
      << dir;
  // The default is still in place because the tests above assign configDir only inside death-test
  // children, never in this process.
  EXPECT_EQ(orvex::configDir, dir / "Orvex");
}

}  // namespace
