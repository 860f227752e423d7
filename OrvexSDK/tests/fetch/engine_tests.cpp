// The engine's storage directory, set up on the first network call. Each
// case that depends on being first runs in a child process of its own.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fetch_test_util.h"
#include "http_test_server.h"

namespace fs = std::filesystem;

namespace {

// A directory for one case, below the per-process one.
fs::path CaseDir(const std::string& name) {
  const fs::path dir = fetch_test::ConfigDir().parent_path() / name;
  fs::create_directories(dir);
  return dir;
}

TEST(EngineDeathTest, DestroyAsFirstCallCreatesTheStorageDirectory) {
  const fs::path config = CaseDir("first-destroy") / "a" / "b" / "Orvex";
  EXPECT_EXIT(
      {
        SetConfigDir(config.c_str());
        OrvexDestroy();
        OrvexDestroy();
        std::exit(fs::is_directory(config / "ZelConfig") ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EngineDeathTest, ExistingStorageDirectoryIsKept) {
  const fs::path config = CaseDir("existing") / "Orvex";
  fs::create_directories(config / "ZelConfig");
  std::ofstream(config / "ZelConfig" / "keep.txt") << "kept";
  EXPECT_EXIT(
      {
        SetConfigDir(config.c_str());
        OrvexDestroy();
        std::ifstream in(config / "ZelConfig" / "keep.txt");
        std::string text;
        in >> text;
        std::exit(text == "kept" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(EngineDeathTest, ConfigDirChangedAfterFirstFetchDoesNotMoveStorage) {
  const fs::path first = CaseDir("moved") / "first";
  const fs::path second = CaseDir("moved") / "second";
  EXPECT_EXIT(
      {
        SetConfigDir(first.c_str());
        fetch_test::Request request;
        request.url = "http://127.0.0.1:" + std::to_string(fetch_test::UnusedPort()) + "/";
        fetch_test::Response(fetch_test::FetchRaw(request));
        SetConfigDir(second.c_str());
        fetch_test::Response(fetch_test::FetchRaw(request));
        OrvexDestroy();
        const bool ok = fs::is_directory(first / "ZelConfig") && !fs::exists(second / "ZelConfig");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

// Fetches from an in-process server and ends the process: 0 when the answer
// came whole.
[[noreturn]] void FetchAndExit() {
  orvex::testing::HttpTestServer server;
  server.Reply("/ok", {.body = "fine"});
  fetch_test::Request request;
  request.url = server.Url("/ok");
  bool ok = true;
  for (int i = 0; i < 2; ++i) {
    fetch_test::Response response(fetch_test::FetchRaw(request));
    ok = ok && response.errorCode() == 0 && response.status() == 200 && response.body() == "fine";
  }
  std::exit(ok ? 0 : 1);
}

// Storage directories that cannot be made, or whose existence cannot even be
// checked: an Error line that names the system's reason, and the engine
// runs without a storage path.
TEST(EngineDeathTest, UnusableStorageDirectoryIsAnErrorAndFetchesStillWork) {
  const fs::path base = CaseDir("unusable");
  std::ofstream(base / "plain-file") << "not a directory";
  fs::create_directories(base / "taken" / "Orvex");
  std::ofstream(base / "taken" / "Orvex" / "ZelConfig") << "a file where the directory goes";
  const struct {
    fs::path config;
    const char* systemText;
  } cases[] = {
      {base / "plain-file" / "Orvex", "Not a directory"},
      {base / std::string(300, 'n'), "File name too long"},
      {base / "taken" / "Orvex", "Not a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config.string().substr(0, 80));
    EXPECT_EXIT(
        {
          SetConfigDir(c.config.c_str());
          FetchAndExit();
        },
        testing::ExitedWithCode(0),
        "\\[Error\\]\\([0-9]+\\) \\[ORVEXSDK\\] Create config dir failed\\." +
            std::string(c.systemText));
  }
}

// Mounts a read-only file system on `dir`, in a mount namespace of this
// process only; false when the system allows neither kind of namespace.
// Permission bits would not do: the tests may run as root, who ignores them.
bool MountReadOnly(const fs::path& dir) {
  if (unshare(CLONE_NEWNS) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
  // Nothing mounted here may reach the parent's namespace.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return mount("tmpfs", dir.c_str(), "tmpfs", MS_RDONLY, nullptr) == 0;
}

TEST(EngineDeathTest, ReadOnlyConfigDiskIsAnErrorAndFetchesStillWork) {
  const fs::path disk = CaseDir("read-only-disk");
  // Probed in a child of its own, so this process keeps its namespaces.
  const pid_t probe = fork();
  if (probe == 0) _exit(MountReadOnly(disk) ? 0 : 1);
  int status = -1;
  waitpid(probe, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    GTEST_SKIP() << "no mount namespace here for a read-only file system";
  }
  EXPECT_EXIT(
      {
        if (!MountReadOnly(disk)) std::exit(2);
        SetConfigDir((disk / "Orvex").c_str());
        FetchAndExit();
      },
      testing::ExitedWithCode(0),
      "\\[Error\\]\\([0-9]+\\) \\[ORVEXSDK\\] Create config dir failed\\.Read-only file system");
}

}  // namespace
