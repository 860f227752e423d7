// The crash database on a real disk: the states a report goes through with
// its dump, which dump an upload may read, and moves that fail. The folder
// name is not ASCII, so the Windows run shows paths kept as UTF-8.
#include "crash_report_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

#include "paths.h"

namespace kelvo {
namespace {

namespace fs = std::filesystem;

// Gives each test its own temporary root with a database that has just its "new" folder. Pending
// and sent are left out, so the code under test has to make them.
class CrashReportDatabaseTest : public testing::Test {
 protected:
  CrashReportDatabaseTest() {
    // The random suffix keeps test runs on the same machine out of each other's folders.
    std::random_device random;
    root_ = fs::temp_directory_path() / ("kelvo-db-test-" + std::to_string(random()));
    fs::create_directories(root_);
    // Written as escaped UTF-8 bytes, so the result does not depend on the encoding the compiler
    // assumes for the source.
    dir_ = Utf8FromPath(root_) + "/CrashDatabase-\xE6\x97\xA5\xE6\x9C\xAC";
    fs::create_directories(PathFromUtf8(dir_) / kCrashNewDir);
  }
  ~CrashReportDatabaseTest() override {
    // The error_code overload does not throw on a failed removal; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  fs::path In(const char* state, const std::string& file) const {
    return PathFromUtf8(dir_) / state / PathFromUtf8(file);
  }
  void Write(const fs::path& path, const std::string& content) const {
    // The temporary stream closes at the end of the statement, so the content is written out
    // before the next step reads it.
    std::ofstream(path, std::ios::binary) << content;
  }
  // A missing file reads as "", so a comparison with expected content fails instead of throwing.
  std::string Read(const fs::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
  }

  // Also holds files outside the database, such as outside.dmp, that the database must leave
  // alone.
  fs::path root_;
  std::string dir_;  // UTF-8
};

TEST_F(CrashReportDatabaseTest, ReportsGoNewPendingSentWithTheirDumps) {
  // Report 200 is written before 100, so the expected list shows that ListNew sorts. The
  // unfinished .tmp and the text file must not appear in it.
  Write(In("new", "crash-200-2.kcrash"), "report 2");
  Write(In("new", "crash-200-2.dmp"), "dump 2");
  Write(In("new", "crash-100-1.kcrash"), "report 1");
  Write(In("new", "crash-100-1.dmp"), "dump 1");
  Write(In("new", "crash-300-3.kcrash.tmp"), "half a report");
  Write(In("new", "notes.txt"), "not a report");
  const CrashReportDatabase db(dir_);

  ASSERT_EQ(db.ListNew(), (std::vector<std::string>{"crash-100-1.kcrash", "crash-200-2.kcrash"}));
  EXPECT_EQ(db.ReadNew("crash-100-1.kcrash"), "report 1");

  db.MarkPending("crash-100-1.kcrash", true);
  db.MarkPending("crash-200-2.kcrash", false);  // its dump was not the report's to send
  // Empty although a dump, the .tmp and notes.txt still lie in new/: none of them counts as a
  // report.
  EXPECT_TRUE(db.ListNew().empty());
  EXPECT_EQ(Read(In("pending", "crash-100-1.kcrash")), "report 1");
  EXPECT_EQ(Read(In("pending", "crash-100-1.dmp")), "dump 1");
  EXPECT_EQ(Read(In("pending", "crash-200-2.kcrash")), "report 2");
  EXPECT_EQ(Read(In("new", "crash-200-2.dmp")), "dump 2");

  // MarkSent is static and works from two paths alone, the same pair the wrapper hands to Enqueue
  // with a crash upload.
  for (const char* name : {"crash-100-1.kcrash", "crash-200-2.kcrash"}) {
    CrashReportDatabase::MarkSent(db.PathOf(CrashReportState::kPending, name),
                                  db.PathOf(CrashReportState::kSent, name));
  }
  EXPECT_TRUE(fs::is_empty(PathFromUtf8(dir_) / kCrashPendingDir));
  EXPECT_EQ(Read(In("sent", "crash-100-1.kcrash")), "report 1");
  EXPECT_EQ(Read(In("sent", "crash-100-1.dmp")), "dump 1");
  EXPECT_EQ(Read(In("sent", "crash-200-2.kcrash")), "report 2");
  // The dump left behind in new/ is not picked up when its report moves to sent/.
  EXPECT_FALSE(fs::exists(In("sent", "crash-200-2.dmp")));
}

TEST_F(CrashReportDatabaseTest, AnUploadReadsOnlyTheReportsOwnDumpWithinTheCap) {
  Write(root_ / "outside.dmp", "not the report's");
  // One report with the dump beside it, followed by the fields NewDump must return.
  struct Case {
    const char* stem;
    const char* minidump_line;  // nullptr: the report has none
    const char* dump;           // the report's own dump beside it, or nullptr
    const char* name;           // expected
    uint64_t size;
    bool too_large;
    const char* bytes;
  };
  // The cap is 4 bytes: "MDMP" fits exactly, while "MDMP!" with 5 keeps its name and size but
  // gives no bytes. The refused rows return an empty name and size 0.
  const Case cases[] = {
      {"crash-1-1", "crash-1-1.dmp", "MDMP", "crash-1-1.dmp", 4, false, "MDMP"},
      {"crash-2-1", "crash-2-1.dmp", "MDMP!", "crash-2-1.dmp", 5, true, ""},  // over 4 bytes
      {"crash-3-1", nullptr, "MDMP", "", 0, false, ""},
      {"crash-4-1", "none", "MDMP", "", 0, false, ""},
      {"crash-5-1", "../../outside.dmp", "MDMP", "", 0, false, ""},
      {"crash-6-1", "crash-1-1.dmp", "MDMP", "", 0, false, ""},   // another report's
      {"crash-7-1", "crash-7-1.dmp", nullptr, "", 0, false, ""},  // missing
  };
  const CrashReportDatabase db(dir_);
  for (const Case& c : cases) {
    const std::string name = std::string(c.stem) + kCrashReportExt;
    std::string report = "kelvo-crash-report: 1\npid: 1\n";
    if (c.minidump_line) report += std::string("minidump: ") + c.minidump_line + "\n";
    report += "end\n";
    // Files of earlier rows stay in new/, so crash-1-1.dmp exists when crash-6-1 names it.
    // Likewise "../../outside.dmp" leads from new/ to the real file in root_. Both are refused for
    // what they name, not for being absent.
    Write(In("new", name), report);
    if (c.dump) Write(In("new", std::string(c.stem) + kCrashDumpExt), c.dump);

    const CrashDumpFile dump = db.NewDump(name, db.ReadNew(name), 4);
    EXPECT_EQ(dump.name, c.name) << c.stem;
    EXPECT_EQ(dump.size, c.size) << c.stem;
    EXPECT_EQ(dump.too_large, c.too_large) << c.stem;
    EXPECT_EQ(dump.bytes, c.bytes) << c.stem;
  }
  EXPECT_EQ(Read(root_ / "outside.dmp"), "not the report's");
}

TEST_F(CrashReportDatabaseTest, AReportThatCannotMoveStaysNewForTheNextStart) {
  Write(In("new", "crash-1-1.kcrash"), "report");
  // A regular file in place of the folder makes creating pending/ fail on any platform, without
  // touching permissions.
  Write(PathFromUtf8(dir_) / kCrashPendingDir, "a file where the folder goes");
  const CrashReportDatabase db(dir_);
  db.MarkPending("crash-1-1.kcrash", false);
  // Still listed, so a later scan can pick the report up again.
  EXPECT_EQ(db.ListNew(), std::vector<std::string>{"crash-1-1.kcrash"});
  EXPECT_EQ(Read(In("new", "crash-1-1.kcrash")), "report");

  // The job of a report gone meanwhile moves nothing and throws nothing.
  CrashReportDatabase::MarkSent(db.PathOf(CrashReportState::kPending, "crash-9-9.kcrash"),
                                db.PathOf(CrashReportState::kSent, "crash-9-9.kcrash"));
  EXPECT_FALSE(fs::exists(PathFromUtf8(dir_) / kCrashSentDir / "crash-9-9.kcrash"));
  // A database not made yet has no reports.
  EXPECT_TRUE(CrashReportDatabase(dir_ + "/missing").ListNew().empty());
}

}  // namespace
}  // namespace kelvo
