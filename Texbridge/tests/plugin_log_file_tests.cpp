// The log file across processes: the first message of a process truncates it.
#include <gmock/gmock.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fstream>

#include "texbridge_test_support.h"

extern char** environ;

using ::testing::ElementsAre;
using namespace texbridge_test;

namespace {

std::string ProbePath() {
  char self[4096];
  // readlink adds no terminator, so the path is built from the returned length. From /b/tests the
  // result is /b/texbridge_log_probe; on failure the bare name remains.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string path(self, n > 0 ? n : 0);
  return path.substr(0, path.rfind('/') + 1) + "texbridge_log_probe";
}

// Runs the probe with TMPDIR set to `dir`; returns its exit status.
int RunProbe(const std::string& dir, const std::string& mode) {
  std::vector<std::string> env = {"TMPDIR=" + dir};
  // Skips the inherited TMPDIR, so the child sees one value for it.
  for (char** e = environ; *e; ++e)
    if (std::string(*e).rfind("TMPDIR=", 0) != 0) env.emplace_back(*e);
  std::vector<char*> envp;
  // Collected only once env is complete, since growing the vector could move the strings these
  // pointers refer to.
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string probe = ProbePath(), argument = mode;
  char* argv[] = {probe.data(), argument.data(), nullptr};
  pid_t pid;
  if (posix_spawn(&pid, probe.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  // A probe killed by a signal gives -1, as does one that could not be started, so neither passes
  // for exit status 0.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string MakeProbeDir() {
  std::string dir = std::string(std::getenv("TMPDIR")) + "/probe-XXXXXX";
  // mkdtemp replaces the X's in place, so dir holds the real name afterwards; an empty string
  // reports failure.
  return mkdtemp(dir.data()) ? dir : std::string();
}

TEST(PluginLogFileTest, FirstMessageOfAProcessTruncatesLaterOnesAppend) {
  const std::string dir = MakeProbeDir();
  ASSERT_FALSE(dir.empty());
  const std::string path = dir + "//Texbridge.log";
  std::ofstream(path) << "line of an earlier run\nanother\n";

  ASSERT_EQ(RunProbe(dir, "3"), 0);
  constexpr const char* kNoDevice = "you must run unity with d3d11 first!";
  EXPECT_THAT(ReadLines(path), ElementsAre(kNoDevice, kNoDevice, kNoDevice));
  // One line instead of four shows that the second process truncated the file rather than
  // appending.
  ASSERT_EQ(RunProbe(dir, "1"), 0);
  EXPECT_THAT(ReadLines(path), ElementsAre(kNoDevice));
  // Each line ends with exactly one line break.
  std::ifstream in(path, std::ios::binary);
  std::string raw((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(raw, std::string(kNoDevice) + "\n");
}

TEST(PluginLogFileTest, UnwritableDirectoryDropsMessagesQuietly) {
  // The exit status is the check here: the probe has to survive messages it cannot write.
  ASSERT_EQ(RunProbe("/nonexistent-texbridge-dir", "2"), 0);
  ASSERT_EQ(RunProbe("/" + std::string(300, 'x'), "2"), 0);  // longer than the path buffer
}

TEST(PluginLogFileTest, WithUnitysLogTheFileIsNeverCreated) {
  const std::string dir = MakeProbeDir();
  ASSERT_FALSE(dir.empty());
  // The probe exits with 3 unless the host received exactly two messages, so 0 also shows that
  // logging took place.
  ASSERT_EQ(RunProbe(dir, "unity"), 0);
  EXPECT_FALSE(std::ifstream(dir + "//Texbridge.log").good());
}

}  // namespace
