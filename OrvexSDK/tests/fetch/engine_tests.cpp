// The engine's storage directory, set up on the first network call. Each
// case that depends on being first runs in a child process of its own.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "fetch_test_util.h"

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

// Storage directories that cannot be made, or whose existence cannot even be
// checked: a Fatal line that names this unit's statement, then abort.
TEST(EngineDeathTest, UnusableStorageDirectoryIsFatal) {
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
    EXPECT_DEATH(
        {
          SetConfigDir(c.config.c_str());
          OrvexDestroy();
        },
        "\\[Fatal\\]\\[[^]]*quelnet_single_instance\\.cpp:60\\] "
        "\\[ORVEXSDK\\] Create config dir failed\\." +
            std::string(c.systemText));
  }
}

}  // namespace
