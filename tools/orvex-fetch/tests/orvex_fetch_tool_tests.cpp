// orvex-fetch as a user runs it: a child process with a command line, its
// exit code, its standard streams and the files it leaves.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "http_test_server.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::HttpReply;
using orvex::testing::HttpRequest;
using orvex::testing::HttpTestServer;
using orvex::testing::PatternByte;

struct ToolRun {
  int exit_code = -1;
  std::string out, err;
};

std::string ReadAll(int fd) {
  std::string text;
  char block[4096];
  for (ssize_t n; (n = read(fd, block, sizeof block)) > 0;)
    text.append(block, static_cast<size_t>(n));
  return text;
}

// Runs orvex-fetch with `args`; with `terminal`, its standard error is a
// pseudo-terminal (read into `err`), else a pipe.
ToolRun RunTool(const std::vector<std::string>& args, const fs::path& dir, bool terminal = false) {
  std::vector<std::string> all = {ORVEX_FETCH_BINARY, "--config-dir", (dir / "Orvex").string()};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  int master = -1;
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  if (terminal && openpty(&master, &err[1], nullptr, nullptr, nullptr) != 0) return {};
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(err[1], 2);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out[1]);
  close(err[1]);
  ToolRun run;
  const int err_fd = terminal ? master : err[0];
  std::thread err_reader([&] { run.err = ReadAll(err_fd); });
  run.out = ReadAll(out[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A pseudo-terminal's reader sees EIO, not the end, once the child is gone.
  if (terminal) close(master);
  err_reader.join();
  close(out[0]);
  close(err[0]);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

std::string Pattern(uint64_t from, uint64_t to) {
  std::string bytes;
  for (uint64_t i = from; i < to; ++i) bytes.push_back(static_cast<char>(PatternByte(i)));
  return bytes;
}

std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class OrvexFetchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("orvex-fetch-tool-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path dir_;
  HttpTestServer server_;
};

TEST_F(OrvexFetchTool, RefusesOptionsItCannotHonour) {
  const std::string url = server_.Url("/x");
  const std::string file = (dir_ / "f").string();
  const struct {
    std::vector<std::string> args;
    const char* says;
  } cases[] = {
      {{"-C", "100", "-o", file, url}, "only '-'"},
      {{"-C", "-", url}, "give -o"},
      {{"--max-time", "soon", url}, "positive number of seconds"},
      {{"--max-time", "0", url}, "positive number of seconds"},
      {{"--connect-timeout", "-1", url}, "positive number of seconds"},
      {{"--max-time", url}, "positive number of seconds"},
      {{"-o", "", url}, "needs a file name"},
  };
  for (const auto& c : cases) {
    const ToolRun run = RunTool(c.args, dir_);
    EXPECT_EQ(run.exit_code, 1) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
  const ToolRun help = RunTool({"--help"}, dir_);
  EXPECT_NE(help.out.find("Only\n                         \"-\" is supported"), std::string::npos)
      << help.out;
}

TEST_F(OrvexFetchTool, MaxTimeEndsASilentServerWithItsExitCode) {
  server_.Reply("/silent", {.never_answer = true});
  const ToolRun run = RunTool({"--max-time", "0.3", server_.Url("/silent")}, dir_);
  EXPECT_EQ(run.exit_code, 6) << run.err;
  EXPECT_NE(run.err.find("error -6"), std::string::npos) << run.err;
}

TEST_F(OrvexFetchTool, OutputGoesThroughTheDownloadPath) {
  constexpr uint64_t kSize = 3 << 20;
  server_.Reply("/big", {.pattern_bytes = kSize});
  const fs::path file = dir_ / "big.bin";
  const ToolRun run = RunTool({"-i", "-o", file.string(), server_.Url("/big")}, dir_);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FileText(file), Pattern(0, kSize));
  EXPECT_EQ(run.out.rfind("HTTP 200\r\n", 0), 0u) << "the head alone on standard output";
  EXPECT_EQ(run.out.size(), run.out.find("\r\n\r\n") + 4);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "the file and the configuration directory, no temporary file";

  const ToolRun missing =
      RunTool({"-o", (dir_ / "no-such-dir" / "f").string(), server_.Url("/big")}, dir_);
  EXPECT_EQ(missing.exit_code, 5) << missing.err;
}

TEST_F(OrvexFetchTool, ContinueAtResumesACutDownload) {
  constexpr uint64_t kSize = 1 << 20;
  bool cut = true;
  server_.Handle("/file", [&](const HttpRequest& request) {
    HttpReply reply{.headers = {{"ETag", "\"e1\""}}, .pattern_bytes = kSize};
    if (cut) {
      reply.reset_after = kSize / 2;
    } else if (!request.Header("Range").empty()) {
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(kSize / 2) + "-" +
                                                      std::to_string(kSize - 1) + "/" +
                                                      std::to_string(kSize));
      reply.pattern_bytes = 0;
      reply.body = Pattern(kSize / 2, kSize);
    }
    return reply;
  });
  const fs::path file = dir_ / "file.bin";
  const ToolRun first = RunTool({"-o", file.string(), server_.Url("/file")}, dir_);
  EXPECT_EQ(first.exit_code, 3) << first.err;
  EXPECT_FALSE(fs::exists(file));

  cut = false;
  const ToolRun resumed = RunTool({"-C", "-", "-o", file.string(), server_.Url("/file")}, dir_);
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(FileText(file), Pattern(0, kSize));
  const std::vector<HttpRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Range"), "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"e1\"");
}

TEST_F(OrvexFetchTool, ProgressBarOnlyOnATerminal) {
  constexpr uint64_t kSize = 2 << 20;
  server_.Reply("/p", {.pattern_bytes = kSize});
  const fs::path file = dir_ / "p.bin";
  const ToolRun piped = RunTool({"-o", file.string(), server_.Url("/p")}, dir_);
  EXPECT_EQ(piped.exit_code, 0) << piped.err;
  EXPECT_EQ(piped.err.find("\r["), std::string::npos) << piped.err;

  const ToolRun shown = RunTool({"-o", file.string(), server_.Url("/p")}, dir_, /*terminal=*/true);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  EXPECT_NE(shown.err.find("100% 2.0 MiB / 2.0 MiB"), std::string::npos) << shown.err;
}

}  // namespace
