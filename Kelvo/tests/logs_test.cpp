// Log files through the public header: whole lines from many threads, the
// line format, rotation with a cap, lines kept across SIGKILL, a disk that
// refuses writes.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "support.h"

namespace kelvo_test {
namespace {

constexpr char kName[] = "orvex-unity-sdk";

// FilesIn sorts by path, so lines come out in file name order and, within one file, in written
// order. Every .log file in the directory is included, whoever wrote it.
std::vector<std::string> AllLines(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const fs::path& f : FilesIn(dir, ".log")) {
    std::istringstream in(ReadFile(f));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// "YYYY-MM-DD HH:MM:SS.mmm LEVEL pid tid [tag] text", split into its fields.
struct Line {
  std::string level, pid, tid, tag, text;
};

// Returns false on the first departure from the format; `out` may then be partly filled.
bool ParseLine(const std::string& line, Line* out) {
  // A 'd' stands for any digit and every other character for itself. The array is 25 bytes with
  // its terminator, so the prefix checked is 24 characters, including the space before the level.
  static const char kShape[] = "dddd-dd-dd dd:dd:dd.ddd ";
  if (line.size() < sizeof(kShape) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kShape); ++i) {
    bool digit = line[i] >= '0' && line[i] <= '9';
    if (kShape[i] == 'd' ? !digit : line[i] != kShape[i]) return false;
  }
  std::istringstream in(line.substr(sizeof(kShape) - 1));
  in >> out->level >> out->pid >> out->tid;
  std::string rest;
  // What is left starts with the space after the thread id, which is why the checks below expect '
  // ' and then '['.
  std::getline(in, rest);
  // The first "] " ends the tag, so the text may contain brackets but a tag holding "] " would be
  // split early. For an empty tag and text the rest is " [] ": close is 2, the tag is substr(2, 0)
  // and the text starts at the end of the string.
  size_t close = rest.find("] ");
  if (rest.size() < 3 || rest[0] != ' ' || rest[1] != '[' || close == std::string::npos)
    return false;
  out->tag = rest.substr(2, close - 2);
  out->text = rest.substr(close + 2);
  auto digits = [](const std::string& s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
  };
  return digits(out->pid) && digits(out->tid);
}

TEST(KeplogTest, SixteenThreadsWriteEveryLineWhole) {
  ScratchDir dir;
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(dir.path().c_str(), kName);
  constexpr int kThreads = 16, kLines = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Captures `t` by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([w, t] {
      std::string tag = "t" + std::to_string(t);
      for (int i = 0; i < kLines; ++i) {
        std::string text =
            "line " + std::to_string(t) + " " + std::to_string(i) + " " + std::string(40, 'x');
        w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, tag.c_str(), text.c_str());
      }
    });
  }
  // The threads use the raw pointer `w`, so all of them must be finished before the wrapper is
  // destroyed.
  for (auto& th : threads) th.join();
  DestroyKelvoWrapper(&w);
  EXPECT_EQ(w, nullptr);

  // Counts each (thread, line) pair. A lost line makes the map smaller than 16 * 2000 = 32000
  // entries, and a repeated one gives a count above 1.
  std::map<std::pair<int, int>, int> seen;
  std::map<int, std::string> tid_of;
  for (const std::string& line : AllLines(dir.path())) {
    Line m;
    ASSERT_TRUE(ParseLine(line, &m)) << line;
    EXPECT_EQ(m.level, "INFO");
    EXPECT_EQ(m.pid, std::to_string(getpid()));
    int t = -1, i = -1;
    char tail[64] = {};
    // A line torn or mixed with another fails here or in the comparison of the 40 x's. The width
    // 63 leaves room for the terminator in `tail`.
    ASSERT_EQ(std::sscanf(m.text.c_str(), "line %d %d %63s", &t, &i, tail), 3) << line;
    EXPECT_EQ(m.tag, std::string(1, 't').append(std::to_string(t)));
    EXPECT_EQ(std::string(tail), std::string(40, 'x'));
    // emplace keeps the first thread id seen for `t`; each later line of that thread is compared
    // with it.
    auto [it, fresh] = tid_of.emplace(t, m.tid);
    EXPECT_EQ(it->second, m.tid) << "thread id changed within thread " << t;
    ++seen[{t, i}];
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (const auto& [key, count] : seen) ASSERT_EQ(count, 1) << key.first << " " << key.second;
}

TEST(KeplogTest, LineFormatKeepsOneLinePerCall) {
  // Besides the four named levels, the table covers a level outside them, null tag and text, and
  // line breaks, which must come out as the visible characters \n and \r so that one call stays
  // one line.
  struct Case {
    int level;
    const char* tag;
    const char* text;
    const char* level_name;
    const char* expected_tail;
  } cases[] = {
      {1, "net", "hello", "DEBUG", "[net] hello"},
      {2, "a", "x", "INFO", "[a] x"},
      {3, "a", "x", "WARN", "[a] x"},
      {4, "a", "x", "ERROR", "[a] x"},
      {7, "odd", "unknown level kept", "LEVEL7", "[odd] unknown level kept"},
      {2, nullptr, nullptr, "INFO", "[] "},
      {2, "multi", "first\nsecond\r\nthird", "INFO", "[multi] first\\nsecond\\r\\nthird"},
  };
  ScratchDir dir;
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  // If this early line were kept, the file would hold eight lines instead of the seven in the
  // table and the size check below would fail.
  w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "early", "before InitKeplog: dropped quietly");
  w->InitKeplog(dir.path().c_str(), kName);
  for (const Case& c : cases)
    w->WriteKeplog(static_cast<kelvo::KEPLOG_LEVEL>(c.level), c.tag, c.text);
  DestroyKelvoWrapper(&w);
  std::vector<std::string> lines = AllLines(dir.path());
  // Must stop the test on a mismatch, because the loop uses the line index to read `cases`.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    Line m;
    ASSERT_TRUE(ParseLine(lines[i], &m)) << lines[i];
    EXPECT_EQ(m.level, cases[i].level_name);
    std::string tail = "[" + m.tag + "] " + m.text;
    EXPECT_EQ(tail, cases[i].expected_tail);
  }
}

TEST(KeplogTest, RotatesBySizeAndKeepsTotalUnderCap) {
  // Both sizes are set before the wrapper is created. The cap of 65536 equals four full segments
  // of 16384.
  ScopedEnv segment("KELVO_LOG_SEGMENT_BYTES", "16384");
  ScopedEnv total("KELVO_LOG_TOTAL_BYTES", "65536");
  ScratchDir dir;
  // Has the same extension as the log files and exists before InitKeplog, so a cleanup that went
  // by extension alone would delete it.
  fs::path unrelated = dir.path() / "other-app_1.log";
  { std::ofstream(unrelated) << "not ours\n"; }
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(dir.path().c_str(), kName);
  constexpr int kLines = 4000;  // about 400 KB
  for (int i = 0; i < kLines; ++i) {
    w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "rot",
                   ("n=" + std::to_string(i) + " " + std::string(40, 'r')).c_str());
  }
  DestroyKelvoWrapper(&w);

  EXPECT_TRUE(fs::exists(unrelated)) << "the cap only deletes our own files";
  uintmax_t sum = 0;
  std::vector<fs::path> ours;
  for (const fs::path& f : FilesIn(dir.path(), ".log")) {
    if (f == unrelated) continue;
    ours.push_back(f);
    EXPECT_LE(fs::file_size(f), 16384u) << f;
    sum += fs::file_size(f);
  }
  EXPECT_GE(ours.size(), 3u);
  EXPECT_LE(sum, 65536u);
  std::string all;
  for (const fs::path& f : ours) all += ReadFile(f);
  // The trailing space makes the number match as a whole: "n=3999 " is the last line, and "n=0 "
  // below cannot match inside "n=10 ".
  EXPECT_NE(all.find("n=" + std::to_string(kLines - 1) + " "), std::string::npos)
      << "newest line kept";
  EXPECT_EQ(all.find("n=0 "), std::string::npos) << "oldest lines deleted";
  // No file may keep unused NUL bytes, neither those closed by rotation nor the last one closed by
  // DestroyKelvoWrapper.
  EXPECT_EQ(all.find('\0'), std::string::npos);
}

TEST(KeplogTest, LinesSurviveSigkillAndAreRecoveredAtNextStart) {
  ScratchDir dir;
  ChildResult child = RunChild({"sigkill", dir.path().string(), "500"});
  ASSERT_EQ(child.signal, SIGKILL) << child.err;
  std::vector<fs::path> files = FilesIn(dir.path(), ".log");
  // All 500 lines fit in one segment, so files[0] is the file to examine both before and after
  // recovery.
  ASSERT_EQ(files.size(), 1u);
  EXPECT_NE(ReadFile(files[0]).find('\0'), std::string::npos)
      << "the killed writer left its unused tail";

  // A second start in the same directory, with no line written, must be enough to remove the NUL
  // tail from the old file.
  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(dir.path().c_str(), kName);
  DestroyKelvoWrapper(&w);
  std::string recovered = ReadFile(files[0]);
  EXPECT_EQ(recovered.find('\0'), std::string::npos);
  std::istringstream in(recovered);
  int expected = 0;
  for (std::string line; std::getline(in, line); ++expected) {
    // The number in the text must equal the position in the file, so a lost, repeated or reordered
    // line fails as well as a shortened one.
    std::string tail = "[kill] line " + std::to_string(expected);
    ASSERT_TRUE(line.size() > tail.size() &&
                line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
        << "line " << expected << " is not whole";
  }
  EXPECT_EQ(expected, 500);
}

TEST(KeplogTest, FileSizeLimitCostsLinesNotTheProcess) {
  ScratchDir dir;
  // The 8192 byte limit is half the 16384 byte segment, so a file cannot reach its full segment
  // size, and 2000 lines are far more than the limit lets into one file.
  ChildResult child =
      RunChild({"fsize", dir.path().string(), "8192", "2000"}, {"KELVO_LOG_SEGMENT_BYTES=16384"});
  EXPECT_EQ(child.signal, 0) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
  EXPECT_NE(child.err.find("child done"), std::string::npos);
  size_t first = child.err.find("cannot be written");
  ASSERT_NE(first, std::string::npos) << child.err;
  EXPECT_EQ(child.err.find("cannot be written", first + 1), std::string::npos)
      << "one diagnostic only:\n"
      << child.err;
}

// A real full disk: a small tmpfs (needs the right to mount; skipped without).
TEST(KeplogTest, FullDiskDropsLinesAndResumesWhenSpaceReturns) {
  ScopedEnv segment("KELVO_LOG_SEGMENT_BYTES", "16384");
  ScratchDir dir;
  fs::path disk = dir.path() / "disk";
  fs::create_directories(disk);
  if (mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=96k") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  // Declared after `dir`, so it is destroyed first and the scratch directory is removed once
  // nothing is mounted in it. MNT_DETACH lets the unmount succeed even if a failed assertion
  // returns while the wrapper still has files open there.
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};

  kelvo::KelvoWrapperBase* w = CreateKelvoWrapper();
  w->InitKeplog(disk.c_str(), kName);
  // Each text alone is over 60 bytes, so 3000 lines come to more than 180 KB on a 96 KB disk.
  for (int i = 0; i < 3000; ++i) {
    w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "disk",
                   ("full " + std::to_string(i) + std::string(60, 'f')).c_str());
  }
  std::vector<fs::path> files = FilesIn(disk, ".log");
  ASSERT_GE(files.size(), 2u);
  std::string all;
  for (const fs::path& f : files) all += ReadFile(f);
  EXPECT_NE(all.find("full 0"), std::string::npos);
  EXPECT_EQ(all.find("full 2999"), std::string::npos) << "the disk cannot have held every line";

  // Leaves the file that sorts last in place and frees the space of the others.
  for (size_t i = 0; i + 1 < files.size(); ++i) fs::remove(files[i]);  // space returns
  int n = 0;
  // Each poll writes one more line, since the writer gets a chance to notice the returned space
  // only when it is called. `n` ends up as the number of lines tried, so "after n-1" is the newest
  // one and must be in the files at the end.
  auto resumed = [&] {
    w->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "disk", ("after " + std::to_string(n++)).c_str());
    for (const fs::path& f : FilesIn(disk, ".log")) {
      if (ReadFile(f).find("lines were dropped") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(WaitFor(resumed));
  DestroyKelvoWrapper(&w);
  std::string after;
  for (const fs::path& f : FilesIn(disk, ".log")) after += ReadFile(f);
  EXPECT_NE(after.find("[kelvo] "), std::string::npos);
  EXPECT_NE(after.find("after " + std::to_string(n - 1)), std::string::npos);
}

// A tmpfs of 256 KiB with 244 KiB left, for a test's lifetime (needs the
// right to mount).
class SmallDisk {
 public:
  // Filling 12 KiB of the 256 leaves 244. The filler has no .log extension, so FilesIn(dir,
  // ".log") passes over it. When mount fails, the reason is kept for the skip message.
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    if (mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=256k") != 0) {
      refused_ = std::strerror(errno);
      return;
    }
    std::ofstream taken(at_ / "taken", std::ios::binary);
    taken << std::string(12 * 1024, 't');
  }
  // An empty `refused_` means the mount succeeded; otherwise there is nothing to unmount.
  ~SmallDisk() {
    if (refused_.empty()) umount2(at_.c_str(), MNT_DETACH);
  }
  const std::string& refused() const { return refused_; }

 private:
  fs::path at_;
  std::string refused_;
};

// The lines of every log file in `dir`, each checked: no NUL in any file,
// every line in the line format with the text of `small-disk` line `n`
// (`text_bytes` long, at least "line <n> " and 60 more), or the start of it
// (`cut` counts those).
int CheckSmallDiskLines(const fs::path& dir, size_t text_bytes, int* cut) {
  std::string all;
  for (const fs::path& f : FilesIn(dir, ".log")) {
    std::string content = ReadFile(f);
    EXPECT_EQ(content.find('\0'), std::string::npos) << f;
    all += content;
  }
  std::istringstream in(all);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    Line parsed;
    const std::string head = "line " + std::to_string(n) + " ";
    // A line cut inside its "line <n> " head counts as a mismatch; a cut is accepted only within
    // the run of s's.
    if (!ParseLine(line, &parsed) || parsed.text.compare(0, head.size(), head) != 0 ||
        parsed.text.find_first_not_of('s', head.size()) != std::string::npos) {
      ADD_FAILURE() << "not line " << n << ": " << line.substr(0, 200);
      break;
    }
    // For n = 7 and text_bytes 0 the head has 7 characters, so a whole text has 67 and anything
    // shorter counts as cut. With text_bytes 16384 the whole length is 16384.
    if (parsed.text.size() < std::max(head.size() + 60, text_bytes)) ++*cut;
  }
  return n;
}

// A disk with less room than one whole segment (4 MiB by default): the lines
// that fit are kept, whole and in order, with no unused space left in any
// file, whether the writer ends normally or crashes (with the disk full, or
// with a segment partly filled); the shortage is reported once.
TEST(KeplogTest, DiskSmallerThanOneSegmentKeepsTheLinesThatFit) {
  // ScopedEnv takes an empty value as a request to unset the variable, so the child runs with the
  // default segment size.
  ScopedEnv segment("KELVO_LOG_SEGMENT_BYTES", "");
  struct Case {
    const char* end;
    int lines;  // written; 5000 do not fit
  };
  for (const Case& c : {Case{"exit", 5000}, Case{"crash", 5000}, Case{"crash", 100}}) {
    SCOPED_TRACE(std::string(c.end) + " after " + std::to_string(c.lines));
    ScratchDir dir;
    fs::path disk = dir.path() / "disk";
    // Declared after `dir`, so each round unmounts its disk before the scratch directory is
    // deleted.
    SmallDisk mounted(disk);
    if (!mounted.refused().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << mounted.refused();

    // The crash database goes beside the mounted disk, not on it, so it takes none of the space
    // being measured.
    ChildResult child =
        RunChild({"small-disk", disk.string(), dir / "db", std::to_string(c.lines), c.end});
    if (std::string(c.end) == "crash") {
      EXPECT_EQ(child.signal, SIGABRT) << child.err;
    } else {
      EXPECT_EQ(child.exit_code, 0) << child.err;
    }
    // Expected even after 100 lines, which all fit: a default segment of 4 MiB cannot be set aside
    // on 244 KiB, so the shortage shows whatever the number of lines.
    size_t first = child.err.find("cannot be written");
    ASSERT_NE(first, std::string::npos) << child.err;
    EXPECT_EQ(child.err.find("cannot be written", first + 1), std::string::npos)
        << "one diagnostic only:\n"
        << child.err;

    int cut = 0;
    const int expected = CheckSmallDiskLines(disk, 0, &cut);
    EXPECT_EQ(cut, 0) << "lines whole";
    // 100 lines of about 120 bytes take 12 KB and must all be there. 5000 would take 600 KB, while
    // 244 KiB holds about 2080 at most, so the count must fall between 1000 and 5000.
    if (c.lines < 1000) {
      EXPECT_EQ(expected, c.lines);
    } else {
      // About 120 bytes a line on 244 KiB, less what the file system keeps.
      EXPECT_GT(expected, 1000) << "the lines that fit are kept";
      EXPECT_LT(expected, c.lines);
    }
  }
}

// Lines longer than the small segments a nearly full disk leaves room for
// keep their start, within the segment.
TEST(KeplogTest, LongLinesOnANearlyFullDiskKeepTheirStart) {
  ScopedEnv segment("KELVO_LOG_SEGMENT_BYTES", "");
  ScratchDir dir;
  fs::path disk = dir.path() / "disk";
  SmallDisk mounted(disk);
  if (!mounted.refused().empty()) GTEST_SKIP() << "cannot mount a tmpfs: " << mounted.refused();

  // 40 texts of 16 KiB make 640 KiB, and 244 KiB has room for 15 whole ones at most. More than 10
  // must be kept, at least one of them shortened.
  ChildResult child = RunChild({"small-disk", disk.string(), dir / "db", "40", "exit", "16384"});
  EXPECT_EQ(child.exit_code, 0) << child.err;
  int cut = 0;
  const int kept = CheckSmallDiskLines(disk, 16384, &cut);
  EXPECT_GT(kept, 10);
  EXPECT_GT(cut, 0) << "some lines were longer than their segment";
}

}  // namespace
}  // namespace kelvo_test
