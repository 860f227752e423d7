#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_output.h"
#include "host_run.h"
#include "http_test_server.h"
#include "orvex_sdk.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

extern "C" {
extern const size_t orvex_c_sizes[7];
extern const size_t orvex_c_offsets[];
extern const size_t orvex_c_offset_count;
extern void (*const orvex_c_write_log)(int, const char*, const char*);
OrvexResponse orvex_c_copy_response(const OrvexResponse* response);
}

namespace {

namespace fs = std::filesystem;
using frame_test::HostResult;
using frame_test::RunHost;
using frame_test::TempDir;

constexpr char kSuccessLine[] = "Ventri SDK init success!\n";
constexpr char kDirFailed[] = "Create kelvo config dir failed.";

std::string RegexEscape(const std::string& text) {
  static const std::regex kSpecial(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, kSpecial, R"(\$&)");
}

// "crash_handler_path = " and the quoted, escaped handler path beside `exe`.
std::string CrashHandlerLine(const fs::path& exe) {
  std::string path = fs::canonical(exe).parent_path().string();
  path += fs::path::preferred_separator;
  path += "kelvo_crash_handler.exe";
  std::string line = "crash_handler_path = \"";
  for (char c : path) {
    if (c == '"' || c == '\\') line += '\\';
    line += c;
  }
  return line + "\"\n";
}

std::string StatusLines(const fs::path& exe = FRAME_HOST_PATH) {
  return CrashHandlerLine(exe) + kSuccessLine;
}

// The reporter level word of the first stored line at or after `*from`
// whose text is `text`, or ""; moves `*from` past that line.
std::string KeplogLevelOf(const std::string& keplog, const std::string& text, size_t* from) {
  const std::regex line("([A-Z]+) [0-9]+ [0-9]+ \\[OrvexSDKNative\\] " + RegexEscape(text) + "\n");
  std::smatch match;
  auto start = keplog.begin() + static_cast<std::ptrdiff_t>(*from);
  if (!std::regex_search(start, keplog.end(), match, line)) return "";
  *from += static_cast<size_t>(match.position() + match.length());
  return match[1].str();
}

bool IsDirectory(const fs::path& dir) {
  std::error_code error;
  return fs::is_directory(dir, error);
}

void ExpectReporterDirectories(const fs::path& config) {
  for (const char* name : {"Ventry", "Keplog", "CrashDatabase"}) {
    EXPECT_TRUE(IsDirectory(config / name)) << config / name;
  }
}

// ---- records ---------------------------------------------------------------

TEST(Records, AssignmentOperatorsStandInTheExportTable) {
  const char* const kOperators[] = {
      "_ZN8OrvexStraSERKS_",      "_ZN8OrvexStraSEOS_",         "_ZN6KvPairaSERKS_",
      "_ZN6KvPairaSEOS_",         "_ZN6HeaderaSERKS_",          "_ZN6HeaderaSEOS_",
      "_ZN12OrvexRequestaSERKS_", "_ZN12OrvexRequestaSEOS_",    "_ZN13OrvexResponseaSERKS_",
      "_ZN13OrvexResponseaSEOS_", "_ZN14OrvexLogRecordaSERKS_", "_ZN14OrvexLogRecordaSEOS_",
  };
#if defined(_WIN32)
  HMODULE library = LoadLibraryA(ORVEX_LIBRARY_PATH);
  ASSERT_NE(library, nullptr);
  for (const char* name : kOperators) {
    EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(library, name)), nullptr) << name;
  }
#else
  void* library = dlopen(ORVEX_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(library, nullptr) << dlerror();
  for (const char* name : kOperators) EXPECT_NE(dlsym(library, name), nullptr) << name;
  dlclose(library);
#endif
}

TEST(Records, AssignmentCopiesEveryField) {
  char text[] = "body";
  KvPair pair{};
  OrvexResponse source{};
  source.errorCode = -7;
  source.statusCode = 404;
  source.errorMessage.data = text;
  source.errorMessage.len = 3;
  source.headers = &pair;
  source.headerCount = 1;
  source.body.data = text + 1;
  source.body.len = 2;

  const auto same = [&](const OrvexResponse& r) {
    return r.errorCode == -7 && r.statusCode == 404 && r.errorMessage.data == text &&
           r.errorMessage.len == 3 && r.headers == &pair && r.headerCount == 1 &&
           r.body.data == text + 1 && r.body.len == 2;
  };
  OrvexResponse copied{};
  EXPECT_EQ(&(copied = source), &copied);
  EXPECT_TRUE(same(copied));
  OrvexResponse moved{};
  OrvexResponse from = source;
  EXPECT_EQ(&(moved = std::move(from)), &moved);
  EXPECT_TRUE(same(moved));
  EXPECT_TRUE(same(orvex_c_copy_response(&source)));

  OrvexRequest request{};
  OrvexRequest filled{};
  filled.url = "u";
  filled.method = "GET";
  filled.headerCount = 3;
  filled.reserved = 9;
  request = filled;
  EXPECT_EQ(request.url, filled.url);
  EXPECT_EQ(request.method, filled.method);
  EXPECT_EQ(request.headerCount, 3u);
  EXPECT_EQ(request.reserved, 9u);
}

TEST(Records, LayoutSeenFromCMatchesTheInterface) {
  const size_t sizes[7] = {16, 32, 16, 48, 56, 16, 48};
  const size_t offsets[] = {8,  16, 8, 8, 16, 24, 32, 40, 4,  8, 24,
                            32, 40, 8, 4, 8,  12, 16, 24, 32, 40};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(orvex_c_sizes[i], sizes[i]) << "record " << i;
  ASSERT_EQ(orvex_c_offset_count, std::size(offsets));
  for (size_t i = 0; i < std::size(offsets); ++i) {
    EXPECT_EQ(orvex_c_offsets[i], offsets[i]) << "offset " << i;
  }
#if defined(_WIN32)
  // The C unit takes the address of the DLL import's local stub, the C++ unit
  // that of the export itself: the two are equal only on ELF.
  EXPECT_NE(orvex_c_write_log, nullptr);
#else
  EXPECT_EQ(orvex_c_write_log, &OrvexWriteLog);
#endif
}

// ---- logging ---------------------------------------------------------------

struct LogCase {
  int type;
  const char* tag;  // frame_host spelling: <null>, <empty>, \n
  const char* message;
  const char* text;  // the line's text after the thread prefix; null: no line
  bool to_stderr;
  const char* console;  // console name
  const char* stored;   // the reporter's level word; text as stored
  const char* stored_text;
};

TEST(Logging, ConsoleFormsStreamsAndReporterLevels) {
  const LogCase cases[] = {
      {1, "Net", "one", "[Net]one", false, "Info ", "INFO", "[Net]one"},
      {2, "Net", "slow", "[Net]slow", false, "Warn ", "WARN", "[Net]slow"},
      {3, "Net", "bad", "[Net]bad", true, "Error", "ERROR", "[Net]bad"},
      {1, "<empty>", "<empty>", "[]", false, "Info ", "INFO", "[]"},
      {3, "<null>", "<null>", "[]", true, "Error", "ERROR", "[]"},
      {2, "T", "ends\\n", "[T]ends\n", false, "Warn ", "WARN", "[T]ends\\n"},
      {0, "X", "never0", nullptr, false, "", "", ""},
      {5, "X", "never5", nullptr, false, "", "", ""},
      {-1, "X", "never-1", nullptr, false, "", "", ""},
  };
  TempDir dir;
  std::vector<std::string> args = {"tid", (dir / "tid").string(), "cfg", (dir / "cfg").string()};
  for (const LogCase& c : cases) {
    args.insert(args.end(), {"log", std::to_string(c.type), c.tag, c.message});
  }
  HostResult result = RunHost(dir / "run", args);
  ASSERT_TRUE(result.ExitedCleanly()) << result.status << result.raw_err;

  const std::string prefix = "(" + frame_test::ReadFile(dir / "tid") + ") ";
  std::string out = StatusLines();
  std::string err;
  for (const LogCase& c : cases) {
    if (c.text == nullptr) continue;
    (c.to_stderr ? err : out) += "[" + std::string(c.console) + "]" + prefix + c.text + "\n";
  }
  frame_test::TakeCrashServerResultLine(&result.out);
  EXPECT_EQ(result.out, out);
  EXPECT_EQ(result.err, err);

  const std::string keplog = frame_test::ReadKeplog(dir / "cfg" / "Keplog");
  size_t from = 0;
  for (const LogCase& c : cases) {
    if (c.text == nullptr) {
      EXPECT_EQ(keplog.find(c.message), std::string::npos) << c.message;
    } else {
      EXPECT_EQ(KeplogLevelOf(keplog, prefix + c.stored_text, &from), c.stored) << c.stored_text;
    }
  }
}

// Lines just below and past the size a thread keeps a buffer for (2 KiB)
// arrive whole on the console and at the reporter. (Few: the Windows shell
// that starts the host takes a command line of 8 KiB at most.)
TEST(Logging, LongLinesArriveWhole) {
  const size_t lengths[] = {2030, 2046, 2060};
  TempDir dir;
  std::vector<std::string> args = {"tid", (dir / "tid").string(), "cfg", (dir / "cfg").string()};
  std::vector<std::string> messages;
  for (size_t length : lengths) {
    messages.push_back(std::string(length, static_cast<char>('a' + messages.size())));
    args.insert(args.end(), {"log", "2", "L", messages.back()});
  }
  HostResult result = RunHost(dir / "run", args);
  ASSERT_TRUE(result.ExitedCleanly()) << result.status << result.raw_err;

  const std::string prefix = "(" + frame_test::ReadFile(dir / "tid") + ") [L]";
  std::string out = StatusLines();
  for (const std::string& message : messages) out += "[Warn ]" + prefix + message + "\n";
  frame_test::TakeCrashServerResultLine(&result.out);
  EXPECT_EQ(result.out, out);
  const std::string keplog = frame_test::ReadKeplog(dir / "cfg" / "Keplog");
  size_t from = 0;
  for (const std::string& message : messages) {
    EXPECT_EQ(KeplogLevelOf(keplog, prefix + message, &from), "WARN") << message.size();
  }
}

// A death test's child runs the test body again in a new process, so the
// directory both share is named by the test and the build, not the process.
class FatalLine : public testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto* test = testing::UnitTest::GetInstance()->current_test_info();
    dir_ = fs::temp_directory_path() / ("orvex-frame-" + std::string(test->name()) + "-" +
                                        std::to_string(std::hash<std::string>{}(FRAME_HOST_PATH)));
    if (!testing::internal::InDeathTestChild()) fs::remove_all(dir_);
  }
  void TearDown() override {
    if (!testing::internal::InDeathTestChild()) fs::remove_all(dir_);
  }
  fs::path dir_;
};

#if defined(_WIN32)
const auto kAborted = testing::ExitedWithCode(3);
#else
const auto kAborted = testing::KilledBySignal(SIGABRT);
#endif

TEST_F(FatalLine, PrintsToStderrForwardsThenAborts) {
  const fs::path config = dir_ / "cfg";
  const fs::path after = dir_ / "returned";
  EXPECT_EXIT(
      {
        SetConfigDir(config.string().c_str());
        OrvexWriteLog(4, "Net", "boom");
        std::ofstream(after) << "the call returned";
      },
      kAborted, frame_test::StderrHas("\\[Fatal\\]\\[src/orvex\\.cpp:[0-9]+\\] \\[Net\\]boom\n"));
  EXPECT_FALSE(fs::exists(after));
  const std::string keplog = frame_test::ReadKeplog(config / "Keplog");
  EXPECT_TRUE(std::regex_search(keplog, std::regex("ERROR [0-9]+ [0-9]+ \\[OrvexSDKNative\\] "
                                                   "\\[src/orvex\\.cpp:[0-9]+\\] \\[Net\\]boom\n")))
      << keplog;
}

TEST_F(FatalLine, NullTextsAreEmpty) {
  EXPECT_EXIT(
      {
        SetConfigDir((dir_ / "cfg").string().c_str());
        OrvexWriteLog(4, nullptr, nullptr);
      },
      kAborted, frame_test::StderrHas("\\[Fatal\\]\\[src/orvex\\.cpp:[0-9]+\\] \\[\\]\n"));
}

// ---- reporter instance: directories and status lines ----------------------

TEST(Reporter, DirectoriesBesideTheExecutableByDefault) {
  TempDir dir;
  // Quote and backslash in the executable's directory show the escaping.
#if defined(_WIN32)
  const fs::path home = dir / "game dir";
#else
  const fs::path home = dir / "game \"dir\\x";
#endif
  const fs::path exe = frame_test::CopyHostInto(home);
  HostResult result = frame_test::RunHostAt(exe, dir / "run", {"log", "1", "a", "b"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  frame_test::TakeCrashServerResultLine(&result.out);
  EXPECT_EQ(result.out.rfind(StatusLines(exe) + "[Info ](", 0), 0u) << result.out;
  ExpectReporterDirectories(home / "Orvex");
  EXPECT_EQ(result.err, "");
}

TEST(Reporter, DirectoriesUnderTheConfigDirSetFirst) {
  TempDir dir;
  const fs::path exe = frame_test::CopyHostInto(dir / "game");
  const fs::path config = dir / "missing" / "parents" / "cfg";
  const fs::path later = dir / "later";
  // Null and empty texts keep the directory; a change after the first line
  // does not move the reporter.
  HostResult result =
      frame_test::RunHostAt(exe, dir / "run",
                            {"cfg", config.string(), "cfg-null", "cfg-empty", "log", "1", "a", "b",
                             "cfg", later.string(), "log", "1", "a", "c"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  ExpectReporterDirectories(config);
  EXPECT_FALSE(fs::exists(later));
  EXPECT_FALSE(fs::exists(dir / "game" / "Orvex"));
  const std::string keplog = frame_test::ReadKeplog(config / "Keplog");
  EXPECT_NE(keplog.find("[a]c\n"), std::string::npos) << keplog;
}

#if defined(_WIN32)
// Bytes that are not UTF-8 under a UTF-8 locale do not convert: configDir
// stays, and the refusal goes straight to stderr, not through a log line
// that would create the reporter on the old directory.
TEST(Reporter, UnconvertibleConfigDirKeepsThePreviousOne) {
  TempDir dir;
  const fs::path config = dir / "cfg";
  HostResult result = RunHost(dir / "run", {"locale-utf8", "cfg", config.string(), "cfg-hex",
                                            "c328ff", "log", "1", "a", "b"});
  if (result.status == 5) GTEST_SKIP() << "the C runtime has no UTF-8 locale";
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  EXPECT_EQ(result.err.rfind("SetConfigDir: ", 0), 0u) << result.err;
  EXPECT_EQ(result.err.find('['), std::string::npos) << result.err;
  ExpectReporterDirectories(config);
}
#endif

// A directory that cannot be made costs its own step only: the failure
// message, no crash, the other directories, the success line and the line.
TEST(Reporter, UnmakeableDirectoryCostsOnlyItsStep) {
  const std::string names[] = {"Ventry", "Keplog", "CrashDatabase"};
  for (const std::string& blocked : names) {
    SCOPED_TRACE(blocked);
    TempDir dir;
    const fs::path config = dir / "cfg";
    fs::create_directories(config);
    std::ofstream(config / blocked) << "a file where the directory belongs";
    HostResult result =
        RunHost(dir / "run", {"tid", (dir / "tid").string(), "cfg", config.string(), "app", "game1",
                              "<null>", "dev1", "log", "1", "a", "b"});
    ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
    EXPECT_EQ(result.err, kDirFailed);
    for (const std::string& name : names) {
      if (name != blocked) {
        EXPECT_TRUE(IsDirectory(config / name)) << name;
      }
    }
    const std::string prefix = "(" + frame_test::ReadFile(dir / "tid") + ") ";
    // Without "Ventry" no change handler exists: the new id is kept silently.
    const std::string change = blocked == "Ventry" ? "" : "Change did to dev1\n";
    frame_test::TakeCrashServerResultLine(&result.out);
    EXPECT_EQ(result.out, StatusLines() + "[Info ]" + prefix + "Appid = game1\n" + change +
                              "[Info ]" + prefix + "[a]b\n");
  }
}

TEST(Reporter, ConfigDirThroughARegularFileFailsEachStep) {
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  HostResult result =
      RunHost(dir / "run", {"cfg", (dir / "file" / "sub").string(), "log", "2", "a", "b"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  EXPECT_EQ(result.err, std::string(kDirFailed) + kDirFailed + kDirFailed);
  EXPECT_NE(result.out.find(kSuccessLine), std::string::npos);
  EXPECT_NE(result.out.find("[Warn ]("), std::string::npos);
}

// ---- network engine --------------------------------------------------------

// Whether the system really refuses a new directory inside `dir`: permission
// bits do not stop an administrator (or root, as tests may run).
bool RefusesNewDirectories(const fs::path& dir) {
  std::error_code ec;
  const fs::path probe = dir / "probe";
  if (fs::create_directory(probe, ec)) {
    fs::remove(probe, ec);
    return false;
  }
  return true;
}

// A storage directory that cannot be made is an Error line; the engine then
// runs without a storage path and every fetch works.
TEST(Network, UnmakeableStorageDirectoryIsAnErrorAndFetchesStillWork) {
  orvex::testing::HttpTestServer server;
  server.Reply("/ok", {.body = "fine"});
  TempDir dir;
  std::ofstream(dir / "file") << "not a directory";
  fs::create_directories(dir / "taken");
  std::ofstream(dir / "taken" / "ZelConfig") << "a file where the directory belongs";
  fs::create_directories(dir / "locked");
  fs::permissions(dir / "locked",
                  fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                  fs::perm_options::remove);
#if defined(_WIN32)
  SetFileAttributesW((dir / "locked").c_str(), FILE_ATTRIBUTE_READONLY);
#endif
  const struct {
    const char* name;
    fs::path config;
  } kCases[] = {
      {"a file where the config dir belongs", dir / "file" / "Orvex"},
      {"a file named ZelConfig", dir / "taken"},
      {"a read-only folder", dir / "locked" / "Orvex"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.config.parent_path() == dir / "locked" && !RefusesNewDirectories(dir / "locked")) {
      std::printf("skipped %s: this user may write into read-only folders\n", c.name);
      continue;
    }
    HostResult result = RunHost(dir / "run", {"cfg", c.config.string(), "fetch", server.Url("/ok"),
                                              "fetch", server.Url("/ok")});
    ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
    EXPECT_TRUE(std::regex_search(result.err, std::regex("\\[Error\\]\\([0-9]+\\) \\[ORVEXSDK\\] "
                                                         "Create config dir failed\\.[^\\n]+\\n")))
        << result.err;
    EXPECT_NE(result.out.find("fetch 0 200 fine\nfetch 0 200 fine\n"), std::string::npos)
        << result.out;
  }
  fs::permissions(dir / "locked", fs::perms::owner_write, fs::perm_options::add);
#if defined(_WIN32)
  SetFileAttributesW((dir / "locked").c_str(), FILE_ATTRIBUTE_NORMAL);
#endif
}

// ---- identity --------------------------------------------------------------

struct IdentityCase {
  const char* name;
  std::vector<std::string> calls;  // frame_host "app" triples
  std::string change_lines;        // what the change handlers print, in order
};

TEST(Identity, ChangeHandlersRunOnlyForNewIds) {
  const IdentityCase cases[] = {
      {"new device id, twice",
       {"g1", "<null>", "abc", "g1", "<null>", "abc"},
       "Change did to abc\n"},
      {"new user id, twice", {"g1", "u1", "<null>", "g1", "u1", "<null>"}, "Change uid to u1\n"},
      {"both new: device first", {"g1", "u2", "d2"}, "Change did to d2\nChange uid to u2\n"},
      {"null and empty ids", {"g1", "<null>", "<null>", "g1", "<empty>", "<empty>"}, ""},
      {"the default user id", {"g1", "orvexUnityCplusSdk", "<null>"}, ""},
      {"back and forth",
       {"g1", "a", "<null>", "g1", "b", "<null>", "g1", "a", "<null>"},
       "Change uid to a\nChange uid to b\nChange uid to a\n"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> args = {"cfg", (dir / "cfg").string()};
    for (size_t i = 0; i < c.calls.size(); i += 3) {
      args.insert(args.end(), {"app", c.calls[i], c.calls[i + 1], c.calls[i + 2]});
    }
    HostResult result = RunHost(dir / "run", args);
    ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
    frame_test::TakeCrashServerResultLine(&result.out);
    static const std::regex kAppIdLine("\\[Info \\]\\([0-9]+\\) Appid = g1\n");
    EXPECT_EQ(std::regex_replace(result.out, kAppIdLine, ""), StatusLines() + c.change_lines);
    EXPECT_EQ(result.err, "");
  }
}

#if !defined(_WIN32)
TEST(Identity, MachineIdIsTheInitialDeviceId) {
  std::ifstream in("/etc/machine-id");
  std::string machine_id;
  if (!std::getline(in, machine_id) || machine_id.empty()) GTEST_SKIP() << "no machine id";
  TempDir dir;
  HostResult result = RunHost(dir / "run", {"cfg", (dir / "cfg").string(), "app", "g1", "<null>",
                                            machine_id, "app", "g1", "<null>", "other"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  EXPECT_EQ(result.out.find("Change did to " + machine_id), std::string::npos);
  EXPECT_NE(result.out.find("Change did to other\n"), std::string::npos);
}
#endif

#if !defined(_WIN32)
// "did" and "uid" of each identity the collector received in `bodies`.
std::vector<std::string> Identities(const std::vector<std::string>& bodies) {
  static const std::regex kIds(R"re("did":"([^"]*)","uid":"([^"]*)")re");
  std::vector<std::string> ids;
  for (const std::string& body : bodies) {
    std::smatch match;
    ids.push_back(std::regex_search(body, match, kIds) ? match[1].str() + "/" + match[2].str()
                                                       : "none");
  }
  return ids;
}

// Each InitAppInfo uploads under the identity as it then stands: a new device
// id keeps the user id, a new user id keeps the device id.
TEST(Identity, CollectorReceivesTheIdentityOfEachUpload) {
  TempDir dir;
  frame_test::Collector collector(dir.path());
  ASSERT_TRUE(collector.running());
  // Each upload sends the lines since the last one: wait for it before the
  // next call, so each call's own line goes under its own identity.
  const std::string logs = (collector.store() / "logs").string();
  HostResult result =
      frame_test::RunHostAt(FRAME_HOST_PATH, dir / "run", {"cfg",    (dir / "cfg").string(),
                                                           "app",    "g1",
                                                           "<null>", "abc",
                                                           "await",  logs,
                                                           "1",      "app",
                                                           "g1",     "u9",
                                                           "<null>", "await",
                                                           logs,     "2",
                                                           "app",    "g1",
                                                           "u9",     "abc",
                                                           "await",  logs,
                                                           "3"},
                            {collector.HostSetting()});
  ASSERT_TRUE(result.ExitedCleanly()) << result.status << result.raw_err;
  EXPECT_EQ(Identities(collector.Bodies("logs")),
            (std::vector<std::string>{"abc/orvexUnityCplusSdk", "abc/u9", "abc/u9"}));
}

TEST(LogRecord, CollectorReceivesTheValidRecordsOnly) {
  TempDir dir;
  frame_test::Collector collector(dir.path());
  ASSERT_TRUE(collector.running());
  HostResult result =
      frame_test::RunHostAt(FRAME_HOST_PATH, dir / "run",
                            {"cfg", (dir / "cfg").string(), "record-null", "record", "<null>", "x",
                             "record", "cat", "<null>", "record", "cat", "one", "record", "cat",
                             "two", "await", (collector.store() / "records").string(), "1"},
                            {collector.HostSetting(), "KELVO_RECORD_INTERVAL_MS=50"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.status << result.raw_err;
  std::string received;
  static const std::regex kRecord(R"re("category":"([^"]*)","log":"([^"]*)")re");
  for (const std::string& body : collector.Bodies("records")) {
    for (auto it = std::sregex_iterator(body.begin(), body.end(), kRecord);
         it != std::sregex_iterator(); ++it) {
      received += (*it)[1].str() + "/" + (*it)[2].str() + " ";
    }
  }
  EXPECT_EQ(received, "cat/one cat/two ");
}
#endif

// ---- log records -----------------------------------------------------------

TEST(LogRecord, NullRecordOrTextsAreRefusedWithAnError) {
  TempDir dir;
  HostResult result = RunHost(dir / "run", {"cfg", (dir / "cfg").string(), "record-null", "record",
                                            "<null>", "text", "record", "cat", "<null>"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  const std::regex refused("\\[Error\\]\\([0-9]+\\) OrvexWriteLogRecord: [^\n]*\n");
  EXPECT_EQ(std::distance(std::sregex_iterator(result.err.begin(), result.err.end(), refused),
                          std::sregex_iterator()),
            3)
      << result.err;
}

TEST(LogRecord, FirstRecordCreatesTheReporterThenOneRecorder) {
  TempDir dir;
  HostResult result = RunHost(
      dir / "run", {"cfg", (dir / "cfg").string(), "record", "cat", "one", "record", "cat", "two"});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  frame_test::TakeCrashServerResultLine(&result.out);
  EXPECT_EQ(result.out, StatusLines());
  ExpectReporterDirectories(dir / "cfg");
  // One recorder for the process: the reporter keeps one records file each.
  int recorders = 0;
  for (const auto& entry : fs::directory_iterator(dir / "cfg" / "Ventry" / "records")) {
    recorders += entry.path().extension() == ".jsonl";
  }
  EXPECT_EQ(recorders, 1);
}

}  // namespace

namespace {

// ---- threads ---------------------------------------------------------------

// Threads whose first calls meet: one reporter, status lines once, and
// every line whole, in its thread's order.
TEST(Threads, FirstLinesRaceToOneReporterAndLinesNeverMix) {
  constexpr int kThreads = 8;
  constexpr int kLines = 50;
  TempDir dir;
  HostResult result = RunHost(dir / "run", {"cfg", (dir / "cfg").string(), "race",
                                            std::to_string(kThreads), std::to_string(kLines)});
  ASSERT_TRUE(result.ExitedCleanly()) << result.raw_err;
  frame_test::TakeCrashServerResultLine(&result.out);
  ASSERT_EQ(result.out.rfind(StatusLines(), 0), 0u) << result.out.substr(0, 300);
  std::istringstream lines(result.out.substr(StatusLines().size()));
  const std::regex kLine(R"(\[Info \]\([0-9]+\) \[t([0-9]+)\]([0-9]+))");
  std::vector<int> next(kThreads, 0);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, kLine)) << line;
    const int thread = std::stoi(match[1].str());
    EXPECT_EQ(std::stoi(match[2].str()), next[thread]++) << line;
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
  EXPECT_EQ(result.err, "");
}

// The reporter is released at exit while other threads still log.
TEST(Threads, ExitWhileThreadsLogIsClean) {
  TempDir dir;
  HostResult result =
      RunHost(dir / "run", {"cfg", (dir / "cfg").string(), "log", "1", "a", "b", "busy", "4"});
  EXPECT_TRUE(result.ExitedCleanly()) << result.status << result.raw_err.substr(0, 2000);
  EXPECT_EQ(result.err, "") << result.err.substr(0, 2000);
}

#if !defined(_WIN32)
// A stack overflow on a thread that never logged: the crash handler can run
// only on the alternate stack that the export, or the library's own thread
// start, gave that thread. One report, and the lines logged before are kept.
TEST(Threads, StackOverflowOnAThreadThatNeverLoggedIsReported) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer takes the overflow's signal before any handler of the library";
#endif
  for (const char* where : {"fetch", "ws-callback"}) {
    SCOPED_TRACE(where);
    TempDir dir;
    const fs::path cfg = dir / "cfg";
    HostResult result =
        RunHost(dir / "run", {"tid", (dir / "tid").string(), "cfg", cfg.string(), "log", "1",
                              "main", "first", "log", "2", "main", "last", "overflow", where});
#if defined(__SANITIZE_ADDRESS__)
    // The signal goes on to AddressSanitizer's handler, which reports and exits.
    EXPECT_FALSE(result.ExitedCleanly()) << result.status;
#else
    EXPECT_TRUE(result.EndedBySignal(SIGSEGV)) << result.status << result.raw_err.substr(0, 2000);
#endif
    std::vector<fs::path> reports;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(cfg / "CrashDatabase" / "new", error)) {
      reports.push_back(entry.path());
    }
    ASSERT_EQ(reports.size(), 1u) << "exactly one finished report";
    EXPECT_EQ(reports[0].extension(), ".kcrash");
    EXPECT_NE(frame_test::ReadFile(reports[0]).find("\nsignal: 11 SIGSEGV\n"), std::string::npos);
    const std::string keplog = frame_test::ReadKeplog(cfg / "Keplog");
    const std::string prefix = "(" + frame_test::ReadFile(dir / "tid") + ") [main]";
    size_t from = 0;
    EXPECT_EQ(KeplogLevelOf(keplog, prefix + "first", &from), "INFO") << keplog;
    EXPECT_EQ(KeplogLevelOf(keplog, prefix + "last", &from), "WARN") << keplog;
  }
}
#endif

#if defined(_WIN32)
// A process with the reporter, its upload worker and its crash handler ends
// when main returns, every time: the library's unload at process end runs
// after the system has ended the other threads and must not wait for them.
// One run in a few used to hang there, so several runs make one case.
TEST(Threads, ProcessWithTheReporterEndsEveryTime) {
  constexpr int kRuns = 12;
  constexpr DWORD kHangMs = 60000;  // far past any normal exit: a hang, not a slow machine
  TempDir dir;
  const std::wstring command = L"\"" + fs::path(FRAME_HOST_PATH).wstring() + L"\" cfg \"" +
                               (dir / "cfg").wstring() + L"\" log 2 tag line busy 2";
  for (int run = 0; run < kRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::wstring line = command;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(process.hThread);
    const DWORD waited = WaitForSingleObject(process.hProcess, kHangMs);
    if (waited != WAIT_OBJECT_0) TerminateProcess(process.hProcess, 99);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0) << "the host did not end";
    EXPECT_EQ(code, 0u);
  }
}
#endif

}  // namespace
