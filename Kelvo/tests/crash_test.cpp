// Crash capture: a child that dereferences null leaves one report; the next
// start sends it with that run's logs and marks it sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support.h"

namespace kelvo_test {
namespace {

// The result callback has no user pointer, so what it saw lives in statics. They keep their values
// between tests; a test that checks "called" has to reset it if an earlier one may have set it.
struct ResultSeen {
  static inline bool called = false;
  static inline bool ok = false;
  static inline std::string text;
  static void Record(bool ok_flag, const char* text_in) {
    called = true;
    ok = ok_flag;
    // Copied, since the wrapper passes a pointer into a local string that is gone after the
    // callback.
    text = text_in ? text_in : "";
  }
};

// One way to crash the child, with the signal it must die from and the lines its report must hold.
struct CrashCase {
  const char* kind;
  int signal;
  const char* signal_line;
  const char* function;
  const char* code_line;
};

// GoogleTest finds this by argument-dependent lookup and shows the kind in messages instead of the
// raw bytes of the struct.
void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.kind;
}

class CrashTest : public testing::TestWithParam<CrashCase> {};

// Goes through three starts on one set of folders: a child that crashes, a start that uploads its
// report, and one that must find nothing left.
TEST_P(CrashTest, ReportIsUploadedWithItsLogsAtNextStart) {
  const CrashCase& c = GetParam();
#if defined(KELVO_TEST_SANITIZER)
  if (c.signal == SIGSEGV) GTEST_SKIP() << "the sanitizers stop a null store before it faults";
#endif
  ScratchDir dir;
  std::string root = dir / "Ventry", logs = dir / "Keplog", db = dir / "CrashDatabase";
  // The child's host is not the collector, which starts later, so what the collector receives
  // comes from the later starts.
  ChildResult child = RunChild({"crash", root, logs, db, "http://127.0.0.1:9", c.kind});
  // The capture must write its report and still let the signal end the process.
  ASSERT_EQ(child.signal, c.signal) << "died as it would have without the reporter\n" << child.err;
  // The 1 is the ok flag: capture works even though the handler file is missing.
  EXPECT_NE(child.err.find("crash server result 1: "), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("not found"), std::string::npos) << child.err;

  std::vector<fs::path> reports = FilesIn(fs::path(db) / "new");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].extension(), ".kcrash");
  std::string report = ReadFile(reports[0]);
  for (const char* expected : {c.signal_line, c.code_line, "did: did-crash\n", "uid: uid-crash\n",
                               "process_name: orvex-unity-sdk\n", "backtrace:\n", c.function,
                               "modules:\n", "kelvo_tests\n", "end\n"}) {
    EXPECT_NE(report.find(expected), std::string::npos) << expected << " missing from\n" << report;
  }

  // Next start, as the SDK orders it: logs, crash upload, crash server.
  CollectorProcess collector(dir.path() / "collected");
  // Set before the Reporter exists, because the wrapper reads its settings once, in its
  // constructor. It overrides the unused host passed below.
  ScopedEnv host("KELVO_HOST", collector.origin());
  // An existing file at the handler path changes the result text from "not found" to "found but
  // not used".
  std::string handler = dir / "kelvo_crash_handler.exe";
  { std::ofstream(handler) << "stand-in"; }
  {
    Reporter r(root, "https://unused.invalid", "did-next", "uid-next");
    r.wrapper->InitKeplog(logs.c_str(), "orvex-unity-sdk");
    r.wrapper->UploadKeplogIfCrashed();
    r.wrapper->InitCrashServerOnWin(handler.c_str(), db.c_str(), ResultSeen::Record);
    // Can be checked at once: the callback runs on this thread before InitCrashServerOnWin
    // returns.
    EXPECT_TRUE(ResultSeen::called);
    EXPECT_TRUE(ResultSeen::ok);
    EXPECT_NE(ResultSeen::text.find("found but not used"), std::string::npos) << ResultSeen::text;

    // The upload runs on the worker, so the test waits for the report to reach sent/, which
    // happens after its request.
    ASSERT_TRUE(WaitFor([&] { return !FilesIn(fs::path(db) / "sent").empty(); }));
    std::vector<std::string> bodies = collector.Bodies("crash");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(c.function), std::string::npos);
    EXPECT_NE(bodies[0].find("before crash 19"), std::string::npos)
        << "that run's logs go with the report";
    // The request carries the identity of the start that sends it, while the report inside still
    // says did-crash.
    EXPECT_NE(bodies[0].find("\"did\":\"did-next\""), std::string::npos);
    EXPECT_TRUE(FilesIn(fs::path(db) / "new").empty());
    EXPECT_TRUE(FilesIn(fs::path(db) / "pending").empty());
    // The collector got the report exactly as the child left it.
    EXPECT_EQ(ReadFile(FilesIn(collector.dir() / "crash", ".kcrash").at(0)), report);
  }

  // A third start has nothing left to send.
  {
    Reporter r(root, "https://unused.invalid", "did-next", "uid-next");
    r.wrapper->UploadKeplogIfCrashed();
    r.wrapper->InitCrashServerOnWin(handler.c_str(), db.c_str(), nullptr);
    // The launch request works as a marker: the queue goes oldest first, so once it arrives, a
    // crash upload queued earlier would have arrived too.
    r.wrapper->LaunchReport();  // sent after anything queued before it
    ASSERT_TRUE(WaitFor([&] { return collector.Bodies("launch").size() == 1; }));
  }
  EXPECT_EQ(collector.Bodies("crash").size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Signals, CrashTest,
                         testing::Values(CrashCase{"null", SIGSEGV, "signal: 11 SIGSEGV\n",
                                                   "KelvoTestCrashByNullDeref", "address: 0x0\n"},
                                         CrashCase{"abort", SIGABRT, "signal: 6 SIGABRT\n",
                                                   "KelvoTestCrashByAbort", "code: -6\n"}),
                         [](const testing::TestParamInfo<CrashCase>& info) {
                           // Becomes the end of the test name, so a kind must be unique and made
                           // of letters, digits or underscores.
                           return std::string(info.param.kind);
                         });

// The Windows handler leaves "crash-<ms>-<pid>.dmp" beside the report and
// names it there; the upload carries it, base64, in the report's request.
// Reports are made by hand here: the Linux capture writes no dump.
TEST(CrashDumpTest, ReportsOwnMinidumpGoesInItsUploadAndNoOtherFile) {
  ScratchDir dir;
  const fs::path db = dir.path() / "CrashDatabase";
  fs::create_directories(db / "new");
  std::string bytes = "MDMP";
  // 7 is odd, so i * 7 takes all 256 byte values in each 256 steps. The 769 steps and "MDMP" give
  // 773 bytes, two more than a multiple of three, so the base64 needs padding.
  for (int i = 0; i < 256 * 3 + 1; ++i) bytes += static_cast<char>(i * 7);  // every byte, odd tail
  struct Case {
    const char* stem;
    const char* named;  // the report's "minidump:" value
    uint64_t size;      // of the .dmp beside it; 0: the test bytes
  };
  const Case cases[] = {
      {"crash-100-1", "crash-100-1.dmp", 0},
      {"crash-200-2", "../outside.dmp", 0},        // never read, never moved
      {"crash-300-3", "crash-300-3.dmp", 9u << 20},  // past the cap: named, left on disk
  };
  { std::ofstream(dir.path() / "outside.dmp") << "not the report's"; }
  for (const Case& c : cases) {
    std::ofstream(db / "new" / (std::string(c.stem) + ".kcrash"))
        << "kelvo-crash-report: 1\npid: 1\nminidump: " << c.named << "\nend\n";
    const fs::path dump = db / "new" / (std::string(c.stem) + ".dmp");
    std::ofstream(dump, std::ios::binary) << bytes;
    // Grows the third dump to 9437184 bytes, above the wrapper's cap of 8388608.
    if (c.size) fs::resize_file(dump, c.size);
  }

  CollectorProcess collector(dir.path() / "collected");
  ScopedEnv host("KELVO_HOST", collector.origin());
  {
    Reporter r(dir / "Ventry", "https://unused.invalid", "did-dump", "uid-dump");
    r.wrapper->UploadKeplogIfCrashed();
    // An empty handler path is enough here: naming the database is what starts the scan, as this
    // root has no note from an earlier run.
    r.wrapper->InitCrashServerOnWin("", db.c_str(), nullptr);
    // Counts .kcrash files alone, because dumps move to sent/ as well.
    ASSERT_TRUE(WaitFor([&] { return FilesIn(db / "sent", ".kcrash").size() == 3; }));
  }
  const std::vector<std::string> bodies = collector.Bodies("crash");
  ASSERT_EQ(bodies.size(), 3u);
  // "TURNUA" is the base64 of "MDMP" and the zero byte that i = 0 adds: "MDM" gives "TURN", then
  // 0x50 0x00 begins with "UA".
  EXPECT_NE(bodies[0].find("\"minidump\":{\"file\":\"crash-100-1.dmp\",\"size\":" +
                           std::to_string(bytes.size()) + ",\"base64\":\"TURNUA"),
            std::string::npos)
      << bodies[0].substr(0, 600);
  EXPECT_EQ(bodies[1].find("\"minidump\""), std::string::npos);
  // A dump past the cap is still named with its real size, so the receiver can tell it exists on
  // the client's disk.
  EXPECT_NE(bodies[2].find("\"minidump\":{\"file\":\"crash-300-3.dmp\",\"size\":9437184,"
                           "\"omitted\":\"too large\"}"),
            std::string::npos);
  EXPECT_EQ(bodies[2].find("\"base64\""), std::string::npos);

  // The collector decodes the one dump it got, byte for byte.
  const std::vector<fs::path> received = FilesIn(collector.dir() / "crash", ".dmp");
  // One file, since the second report sent no dump and the third just a name and size.
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(ReadFile(received[0]), bytes);
  // Dumps follow their reports to sent/; the foreign file stays untouched.
  EXPECT_EQ(ReadFile(db / "sent" / "crash-100-1.dmp"), bytes);
  EXPECT_TRUE(fs::exists(db / "sent" / "crash-300-3.dmp"));
  // Its report named another file, so this dump was not the report's to send and stays in new/.
  EXPECT_TRUE(fs::exists(db / "new" / "crash-200-2.dmp"));
  EXPECT_EQ(ReadFile(dir.path() / "outside.dmp"), "not the report's");
  EXPECT_TRUE(FilesIn(db / "pending").empty());
}

TEST(CrashServerTest, ResultTellsWhenTheDatabaseCannotBeMade) {
  ScratchDir dir;
  // A regular file as the parent makes creating the database folder below it fail.
  std::string blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  // The statics may still hold the result of an earlier test, which would let the check below pass
  // without a callback.
  ResultSeen::called = false;
  w->InitCrashServerOnWin("", (blocker + "/db").c_str(), ResultSeen::Record);
  EXPECT_TRUE(ResultSeen::called);
  EXPECT_FALSE(ResultSeen::ok);
  EXPECT_NE(ResultSeen::text.find("cannot be made"), std::string::npos) << ResultSeen::text;
  DestroyKelvoWrapper(&w);
}

}  // namespace
}  // namespace kelvo_test
