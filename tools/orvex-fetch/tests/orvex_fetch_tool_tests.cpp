// orvex-fetch as a user runs it: a child process with a command line, its
// exit code, its standard streams and the files it leaves.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "http_test_server.h"
#include "tool_runner.h"

namespace {

namespace fs = std::filesystem;
using orvex::testing::HttpReply;
using orvex::testing::HttpRequest;
using orvex::testing::HttpTestServer;
using orvex::testing::PatternByte;
using orvex_fetch_test::ToolRun;

// A UTF-8 file name that no code page holds whole.
const std::u8string kWideName = u8"\u00dcn\u00efc\u00f8d\u00e9 \u4e0b\u8f7d \U0001F600.bin";

// u8string() yields char8_t text in C++20, which does not convert to std::string by itself, so the
// bytes are copied one by one.
std::string Utf8(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// Bytes from..to-1 of the server's pattern, indexed from the start of the body: Pattern(0, 4)
// followed by Pattern(4, 9) equals Pattern(0, 9). That lets a test check a joined download against
// one whole pattern.
std::string Pattern(uint64_t from, uint64_t to) {
  std::string bytes;
  for (uint64_t i = from; i < to; ++i) bytes.push_back(static_cast<char>(PatternByte(i)));
  return bytes;
}

// A file that cannot be opened reads as an empty string, so comparing it with a non-empty pattern
// fails for a missing file too.
std::string FileText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Gives each test its own empty directory and its own server, so request counts and directory
// listings hold that test's traces alone.
class OrvexFetchTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random number keeps simultaneous runs apart; the test name tells whose directory was
    // left behind.
    dir_ = fs::temp_directory_path() /
           ("orvex-fetch-tool-" + std::to_string(std::random_device()()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload does not throw, so a file still in use cannot turn cleanup into a
    // test failure.
    fs::remove_all(dir_, ec);
  }
  // orvex-fetch with its configuration directory in dir_.
  ToolRun Run(std::vector<std::string> args, bool terminal = false) const {
    args.insert(args.begin(), {"--config-dir", Utf8(dir_ / "Orvex")});
    return orvex_fetch_test::RunTool(args, terminal);
  }

  fs::path dir_;
  HttpTestServer server_;
};

// Each bad command line must exit with 1 and name its problem on standard error. In the case with
// --max-time directly before the URL, the URL itself is taken as the number, hence the complaint
// about seconds.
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
    const ToolRun run = Run(c.args);
    EXPECT_EQ(run.exit_code, 1) << c.says;
    EXPECT_NE(run.err.find(c.says), std::string::npos) << run.err;
  }
  // Checked after the whole table: a refusal has to come before anything is sent.
  EXPECT_EQ(server_.RequestCount(), 0u);
  const ToolRun help = Run({"--help"});
  // The match includes the line break and indent, so rewrapping the help text means changing this
  // string as well.
  EXPECT_NE(help.out.find("Only \"-\" is\n                         supported"), std::string::npos)
      << help.out;
}

TEST_F(OrvexFetchTool, MaxTimeEndsASilentServerWithItsExitCode) {
  server_.Reply("/silent", {.never_answer = true});
  // A fraction of a second is a valid limit, and it keeps the test short.
  const ToolRun run = Run({"--max-time", "0.3", server_.Url("/silent")});
  EXPECT_EQ(run.exit_code, 6) << run.err;
  EXPECT_NE(run.err.find("error -6"), std::string::npos) << run.err;
}

TEST_F(OrvexFetchTool, OutputGoesThroughTheDownloadPath) {
  constexpr uint64_t kSize = 3 << 20;
  server_.Reply("/big", {.pattern_bytes = kSize});
  const fs::path file = dir_ / kWideName;
  const ToolRun run = Run({"-i", "-o", Utf8(file), server_.Url("/big")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(FileText(file), Pattern(0, kSize));
  // rfind from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(run.out.rfind("HTTP 200\r\n", 0), 0u) << "the head alone on standard output";
  // The first blank line must also be the end of the output: its position plus its four bytes
  // equals the size, so no body byte follows.
  EXPECT_EQ(run.out.size(), run.out.find("\r\n\r\n") + 4);
  EXPECT_EQ(run.err.find("\r["), std::string::npos) << "no progress bar into a pipe: " << run.err;
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 2)
      << "the file and the configuration directory, no temporary file";

  const ToolRun missing = Run({"-o", Utf8(dir_ / "no-such-dir" / "f"), server_.Url("/big")});
  EXPECT_EQ(missing.exit_code, 5) << missing.err;

  // Aimed at the file already downloaded above, to show that the 404 body goes to standard output
  // while the old content survives.
  server_.Reply("/gone", {.status = 404, .body = "not here"});
  const ToolRun gone = Run({"-o", Utf8(file), server_.Url("/gone")});
  EXPECT_EQ(gone.exit_code, 4) << gone.err;
  EXPECT_EQ(gone.out, "not here");
  EXPECT_EQ(FileText(file), Pattern(0, kSize)) << "an error answer leaves the file as it was";
}

TEST_F(OrvexFetchTool, BodyReachesStandardOutputByteForByte) {
  // The explicit length carries the string past its inner NUL; 18 is the 17 written characters
  // plus the literal's terminator. 0x1A is in there because Windows text mode treats it as end of
  // file.
  const std::string body("line\nCRLF\r\n\x1a\0end\n", 18);
  server_.Reply("/bytes", {.body = body});
  const ToolRun run = Run({server_.Url("/bytes")});
  EXPECT_EQ(run.exit_code, 0) << run.err;
  EXPECT_EQ(run.out, body);
}

TEST_F(OrvexFetchTool, ContinueAtResumesACutDownload) {
  constexpr uint64_t kSize = 1 << 20;
  std::atomic<bool> cut{true};  // read by the server's thread
  // The first answer ends after half the body, with the connection closed
  // (not reset, which would drop bytes the client has not read yet).
  server_.Handle("/file", [&](const HttpRequest& request) {
    HttpReply reply{.headers = {{"ETag", "\"e1\""}}, .pattern_bytes = kSize};
    const std::string range = request.Header("Range");
    if (cut.load()) {
      // The header promises 1048576 bytes but only 524288 follow, so the client can tell that the
      // body is incomplete.
      reply.raw = "HTTP/1.1 200 OK\r\nETag: \"e1\"\r\nContent-Length: " + std::to_string(kSize) +
                  "\r\n\r\n" + Pattern(0, kSize / 2);
    } else if (range.rfind("bytes=", 0) == 0) {
      // Skips the six characters of "bytes=", and stoull stops at the dash: "bytes=524288-" gives
      // 524288. The reply then reads "bytes 524288-1048575/1048576", as the last position is
      // inclusive.
      const uint64_t from = std::stoull(range.substr(6));
      reply.status = 206;
      reply.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                                      std::to_string(kSize - 1) + "/" +
                                                      std::to_string(kSize));
      reply.pattern_bytes = 0;
      reply.body = Pattern(from, kSize);
    }
    return reply;
  });
  const fs::path file = dir_ / kWideName;
  const ToolRun first = Run({"-C", "-", "-o", Utf8(file), server_.Url("/file")});
  EXPECT_EQ(first.exit_code, 3) << first.err;
  // The partial body must not appear under the final name, or a user could take it for the
  // finished file.
  EXPECT_FALSE(fs::exists(file));

  cut.store(false);
  const ToolRun resumed = Run({"-C", "-", "-o", Utf8(file), server_.Url("/file")});
  EXPECT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(FileText(file), Pattern(0, kSize));
  // Two requests in all: the second asks only for the missing half, and If-Range ties it to the
  // ETag of the first answer, so that halves of different versions are not joined.
  const std::vector<HttpRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].Header("Range"), "bytes=" + std::to_string(kSize / 2) + "-");
  EXPECT_EQ(seen[1].Header("If-Range"), "\"e1\"");
}

TEST_F(OrvexFetchTool, ProgressBarOnATerminal) {
  if (!orvex_fetch_test::TerminalSupported()) GTEST_SKIP() << "no pseudo-terminal here";
  constexpr uint64_t kSize = 2 << 20;
  server_.Reply("/p", {.pattern_bytes = kSize});
  const ToolRun shown = Run({"-o", Utf8(dir_ / "p.bin"), server_.Url("/p")}, /*terminal=*/true);
  EXPECT_EQ(shown.exit_code, 0) << shown.err;
  // 2 << 20 bytes is exactly 2.0 MiB, so the final state of the bar has a fixed text.
  EXPECT_NE(shown.err.find("100% 2.0 MiB / 2.0 MiB"), std::string::npos) << shown.err;
}

}  // namespace
