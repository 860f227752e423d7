// A configuration directory whose name is not ASCII, as a player's profile
// folder often is: set through SetConfigDir in the code page of narrow file
// names and through OrvexSetConfigDirUtf8 in UTF-8, it must reach the
// reporter and the network stack as that same name. Every check here reads
// the file system through the standard library's own UTF-8 conversion (the
// wide file functions on Windows), never through the library under test.
#include <algorithm>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "host_run.h"
#include "nginx_fixture.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace {

namespace fs = std::filesystem;
using frame_test::HostResult;
using frame_test::RunHost;
using frame_test::TempDir;

constexpr const char* kNames[] = {"Zürich", "ユーザー"};

fs::path PathOfUtf8(const std::string& utf8) {
  return fs::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string Utf8OfPath(const fs::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

// `utf8` in the code page SetConfigDir reads (the bytes as they are outside
// Windows); nullopt when that code page lacks one of its characters.
std::optional<std::string> CodePageBytes(const std::string& utf8) {
#if defined(_WIN32)
  const int wide_length =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring wide(static_cast<size_t>(wide_length), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(),
                      wide_length);
  BOOL lost = FALSE;
  const int length = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length,
                                         nullptr, 0, nullptr, &lost);
  if (length <= 0 || lost) return std::nullopt;
  std::string bytes(static_cast<size_t>(length), '\0');
  WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), wide_length, bytes.data(), length,
                      nullptr, nullptr);
  return bytes;
#else
  return utf8;
#endif
}

std::string Hex(const std::string& bytes) {
  std::string hex;
  char pair[3];
  for (unsigned char c : bytes) {
    std::snprintf(pair, sizeof pair, "%02x", c);
    hex += pair;
  }
  return hex;
}

std::set<std::string> EntryNames(const fs::path& dir) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(dir, error)) {
    names.insert(Utf8OfPath(entry.path().filename()));
  }
  return names;
}

// How many log files of `keplog` still end in the zero bytes of an unused
// segment tail, which each start cuts from the files earlier runs left.
int FilesWithUnusedTail(const fs::path& keplog) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(keplog, error)) {
    const std::string content = frame_test::ReadFile(entry.path());
    if (!content.empty() && content.back() == '\0') ++count;
  }
  return count;
}

// "<errorCode> <statusCode>" of frame_host's "fetch" line, or "none".
std::string FetchResult(const std::string& out) {
  const size_t at = out.find("fetch ");
  if (at == std::string::npos) return "none";
  // The body follows the status; only the two numbers are compared.
  const size_t first_space = out.find(' ', at + 6);
  const size_t end = first_space == std::string::npos ? std::string::npos : out.find(' ', first_space + 1);
  return out.substr(at + 6, std::min(end, out.find('\n', at)) - at - 6);
}

// Under Wine, the code-page run of this suite names the code page it was
// started for; Wine takes it from the locale it starts in.
std::optional<unsigned> RequiredCodePage() {
  const char* wanted = std::getenv("ORVEX_TEST_CODE_PAGE");
  if (wanted == nullptr || *wanted == '\0') return std::nullopt;
  return static_cast<unsigned>(std::strtoul(wanted, nullptr, 10));
}

unsigned CurrentCodePage() {
#if defined(_WIN32)
  return GetACP();
#else
  return 0;
#endif
}

// Each name through each export, in two starts of a game: the reporter's
// and the network stack's directories appear under that name and nowhere
// else, lines reach the log files, a fetch runs, the network stack reads its
// HSTS cache from "ZelConfig", and the second start cuts the unused tail of
// the log file the first one left.
TEST(ConfigDirNames, EveryDirectoryLogFetchAndStorageFileUnderTheName) {
  const std::optional<unsigned> code_page = RequiredCodePage();
  if (code_page && *code_page != CurrentCodePage()) {
    GTEST_SKIP() << "not started in code page " << *code_page << " but " << CurrentCodePage()
                 << ": no ja_JP.UTF-8 locale under LOCPATH (scripts/test-extra makes one)";
  }
  std::string error;
  const auto nginx = orvex::testing::NginxServer::Start({.files = {{"1k.bin", 1024}}}, &error);
#if defined(_WIN32)
  // Under Wine the peer comes from the Linux build (scripts/test-extra).
  if (!nginx) GTEST_SKIP() << error;
#endif
  ASSERT_NE(nginx, nullptr) << error;
  // nginx's TLS port: plain HTTP there gets its 400 page, while an HSTS
  // upgrade to https meets a certificate the system does not trust.
  const std::string to_tls_port =
      "http://localhost:" + std::to_string(nginx->https_port()) + "/1k.bin";

  int code_page_cases = 0;
  for (const std::string name : kNames) {
    for (const bool utf8 : {false, true}) {
      TempDir dir;
      const fs::path home = dir / "home";
      const fs::path config = home / PathOfUtf8(name) / "Orvex";
      const std::optional<std::string> bytes =
          utf8 ? Utf8OfPath(config) : CodePageBytes(Utf8OfPath(config));
      if (!bytes) continue;  // this code page cannot spell the name
      code_page_cases += utf8 ? 0 : 1;
      SCOPED_TRACE(name + (utf8 ? " through OrvexSetConfigDirUtf8" : " through SetConfigDir"));
      const std::string set = utf8 ? "cfg-utf8-hex" : "cfg-hex";

      HostResult first = RunHost(dir / "run1", {set, Hex(*bytes), "log", "1", "a", "first run",
                                                "fetch", nginx->HttpUrl("/1k.bin")});
      ASSERT_TRUE(first.ExitedCleanly()) << first.raw_err;
      EXPECT_EQ(FetchResult(first.out), "0 200") << first.out;
      EXPECT_EQ(EntryNames(home), std::set<std::string>{name});
      EXPECT_EQ(EntryNames(config),
                (std::set<std::string>{"CrashDatabase", "Keplog", "Ventry", "ZelConfig"}));

      std::ofstream(config / "ZelConfig" / "hsts.txt") << "localhost \"20991231 23:59:59\"\n";
      HostResult second = RunHost(
          dir / "run2", {set, Hex(*bytes), "log", "1", "a", "second run", "fetch", to_tls_port});
      ASSERT_TRUE(second.ExitedCleanly()) << second.raw_err;
      // Failed (TLS) rather than nginx's 400 page: the policy was read.
      const std::string upgraded = FetchResult(second.out);
      EXPECT_NE(upgraded, "none") << second.out;
      EXPECT_NE(upgraded.rfind("0 ", 0), 0u) << second.out;

      const std::string keplog = frame_test::ReadKeplog(config / "Keplog");
      EXPECT_NE(keplog.find("[a]first run\n"), std::string::npos) << keplog;
      EXPECT_NE(keplog.find("[a]second run\n"), std::string::npos) << keplog;
      EXPECT_LE(FilesWithUnusedTail(config / "Keplog"), 1);
    }
  }
  EXPECT_GT(code_page_cases, 0) << "code page " << CurrentCodePage() << " spells none of the names";
}

#if defined(_WIN32)
// Text that does not convert changes nothing: the refusal goes straight to
// stderr (a log line would create the reporter on the old directory), and
// the reporter's directories appear under the directory set before.
TEST(ConfigDirNames, TextThatDoesNotConvertKeepsThePreviousDirectory) {
  struct Case {
    const char* set;
    const char* hex;
    const char* refusal;
  };
  std::vector<Case> cases = {{"cfg-utf8-hex", "5a c3 28 ff", "OrvexSetConfigDirUtf8: "}};
  // A lead byte without its trail byte; other code pages read every byte.
  if (CurrentCodePage() == 932) cases.push_back({"cfg-hex", "5a 81 20", "SetConfigDir: "});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.set);
    TempDir dir;
    const fs::path config = dir / "cfg";
    std::string hex = c.hex;
    std::erase(hex, ' ');
    HostResult result =
        RunHost(dir / "run", {"cfg", config.string(), c.set, hex, "log", "1", "a", "b"});
    ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
    EXPECT_EQ(result.err.rfind(c.refusal, 0), 0u) << result.err;
    EXPECT_EQ(result.err.find('['), std::string::npos) << result.err;
    EXPECT_EQ(EntryNames(config), (std::set<std::string>{"CrashDatabase", "Keplog", "Ventry"}));
  }
}
#endif

}  // namespace
