// Crash capture: a child that dereferences null leaves one report; the next
// start sends it with that run's logs and marks it sent.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support.h"

namespace kelvo_test {
namespace {

struct ResultSeen {
  static inline bool called = false;
  static inline bool ok = false;
  static inline std::string text;
  static void Record(bool ok_flag, const char* text_in) {
    called = true;
    ok = ok_flag;
    text = text_in ? text_in : "";
  }
};

struct CrashCase {
  const char* kind;
  int signal;
  const char* signal_line;
  const char* function;
  const char* code_line;
};

void PrintTo(const CrashCase& c, std::ostream* os) {
  *os << c.kind;
}

class CrashTest : public testing::TestWithParam<CrashCase> {};

TEST_P(CrashTest, ReportIsUploadedWithItsLogsAtNextStart) {
  const CrashCase& c = GetParam();
#if defined(KELVO_TEST_SANITIZER)
  if (c.signal == SIGSEGV) GTEST_SKIP() << "the sanitizers stop a null store before it faults";
#endif
  ScratchDir dir;
  std::string root = dir / "Ventry", logs = dir / "Keplog", db = dir / "CrashDatabase";
  ChildResult child = RunChild({"crash", root, logs, db, "http://127.0.0.1:9", c.kind});
  ASSERT_EQ(child.signal, c.signal) << "died as it would have without the reporter\n" << child.err;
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
  ScopedEnv host("KELVO_HOST", collector.origin());
  std::string handler = dir / "kelvo_crash_handler.exe";
  { std::ofstream(handler) << "stand-in"; }
  {
    Reporter r(root, "https://unused.invalid", "did-next", "uid-next");
    r.wrapper->InitKeplog(logs.c_str(), "orvex-unity-sdk");
    r.wrapper->UploadKeplogIfCrashed();
    r.wrapper->InitCrashServerOnWin(handler.c_str(), db.c_str(), ResultSeen::Record);
    EXPECT_TRUE(ResultSeen::called);
    EXPECT_TRUE(ResultSeen::ok);
    EXPECT_NE(ResultSeen::text.find("found but not used"), std::string::npos) << ResultSeen::text;

    ASSERT_TRUE(WaitFor([&] { return !FilesIn(fs::path(db) / "sent").empty(); }));
    std::vector<std::string> bodies = collector.Bodies("crash");
    ASSERT_EQ(bodies.size(), 1u);
    EXPECT_NE(bodies[0].find(c.function), std::string::npos);
    EXPECT_NE(bodies[0].find("before crash 19"), std::string::npos)
        << "that run's logs go with the report";
    EXPECT_NE(bodies[0].find("\"did\":\"did-next\""), std::string::npos);
    EXPECT_TRUE(FilesIn(fs::path(db) / "new").empty());
    EXPECT_TRUE(FilesIn(fs::path(db) / "pending").empty());
    EXPECT_EQ(ReadFile(FilesIn(collector.dir() / "crash", ".kcrash").at(0)), report);
  }

  // A third start has nothing left to send.
  {
    Reporter r(root, "https://unused.invalid", "did-next", "uid-next");
    r.wrapper->UploadKeplogIfCrashed();
    r.wrapper->InitCrashServerOnWin(handler.c_str(), db.c_str(), nullptr);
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
                           return std::string(info.param.kind);
                         });

TEST(CrashServerTest, ResultTellsWhenTheDatabaseCannotBeMade) {
  ScratchDir dir;
  std::string blocker = dir / "file";
  { std::ofstream(blocker) << "x"; }
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  ResultSeen::called = false;
  w->InitCrashServerOnWin("", (blocker + "/db").c_str(), ResultSeen::Record);
  EXPECT_TRUE(ResultSeen::called);
  EXPECT_FALSE(ResultSeen::ok);
  EXPECT_NE(ResultSeen::text.find("cannot be made"), std::string::npos) << ResultSeen::text;
  DestroyKelvoWrapper(&w);
}

}  // namespace
}  // namespace kelvo_test
