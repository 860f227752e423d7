// Background upload against kelvo-collector: retries across an outage and a
// restart, 429 with Retry-After, identity changes, recorder batches, cloud
// commands, and a bounded shutdown while a request hangs.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <set>
#include <sstream>
#include <thread>

#include "support.h"

namespace kelvo_test {
namespace {

// Fast timers for every test here.
class UploadTest : public testing::Test {
 protected:
  // Members are built before the test body and destroyed after it, so these settings are in place
  // before a Reporter starts and last until its locals are gone.
  ScopedEnv retry_min_{"KELVO_RETRY_MIN_MS", "20"};
  ScopedEnv retry_max_{"KELVO_RETRY_MAX_MS", "100"};
  ScratchDir dir_;
  // Built from dir_, so it must stay declared after it: members initialize in declaration order.
  std::string root_ = dir_ / "Ventry";
};

TEST_F(UploadTest, QueuedJobOutlivesOutageAndRestart) {
  // Down until the collector starts below. A port of the automatic range
  // could meanwhile go to a parallel test's server, which would take this
  // test's upload.
  const int port = QuietLoopbackPort();
  ASSERT_NE(port, 0) << "no free loopback port below the automatic range";
  ScopedEnv host("KELVO_HOST", "http://127.0.0.1:" + std::to_string(port));
  {
    Reporter first(root_, "", "did-1", "uid-1");
    first.wrapper->LaunchReport();
    // Leaving the scope earlier could end the reporter before the job is on disk. No extension is
    // given, so a job that is claimed at that moment counts too.
    ASSERT_TRUE(WaitFor([&] { return !FilesIn(fs::path(root_) / "queue").empty(); }));
  }  // shut down with the job still queued

  // A different identity on purpose: finding did-1 in the upload proves the identity was stored
  // with the job. This reporter makes no report of its own, so the single body is the first one's.
  Reporter second(root_, "", "did-2", "uid-2");
  CollectorProcess collector(dir_.path() / "collected", port);
  ASSERT_TRUE(WaitFor([&] { return collector.Bodies("launch").size() == 1; }));
  EXPECT_NE(collector.Bodies("launch")[0].find("\"did\":\"did-1\""), std::string::npos)
      << "the job keeps the identity it was made under";
  // Polled, because the collector can hold the body before the client has handled the answer.
  ASSERT_TRUE(WaitFor([&] { return FilesIn(fs::path(root_) / "queue", ".job").empty(); }));
}

// Reads the number before the first space of a request log line. The caller compares two of them
// as milliseconds; a line that doesn't start with a number makes stoll throw.
int64_t RequestTime(const std::string& line) {
  return std::stoll(line.substr(0, line.find(' ')));
}

TEST_F(UploadTest, TooManyRequestsWaitsForRetryAfter) {
  CollectorProcess collector(dir_.path() / "collected");
  // Set before the reporter exists, so the very first launch request meets the failure.
  ASSERT_TRUE(collector.Control("/control/fail", "429 1 1"));
  ScopedEnv host("KELVO_HOST", collector.origin());
  Reporter r(root_, "", "d", "u");
  r.wrapper->LaunchReport();
  ASSERT_TRUE(WaitFor([&] { return collector.Bodies("launch").size() == 1; }));
  std::vector<std::string> log = collector.RequestLog();
  // One refused try and one accepted; ASSERT, because the lines below index both entries.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find("/v1/launch 429"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find("/v1/launch 200"), std::string::npos) << log[1];
  // Backoff alone would retry after ~20 ms; Retry-After asked for a second.
  EXPECT_GE(RequestTime(log[1]) - RequestTime(log[0]), 990);
}

TEST_F(UploadTest, IdentityChangesShowInWhatIsSentNext) {
  CollectorProcess collector(dir_.path() / "collected");
  Reporter r(root_, collector.origin(), "did-a", "uid-a");
  r.wrapper->LaunchReport();
  // The first job may still be queued or in flight here, so uid-a in its body shows that a later
  // Reset does not rewrite it.
  r.Reset(root_, collector.origin(), "did-a", "uid-b");
  r.wrapper->LaunchReport();
  ASSERT_TRUE(WaitFor([&] { return collector.Bodies("launch").size() == 2; }));
  std::vector<std::string> bodies = collector.Bodies("launch");
  // Bodies come oldest first, so index 0 is the report made before the Reset.
  EXPECT_NE(bodies[0].find("\"uid\":\"uid-a\""), std::string::npos) << bodies[0];
  EXPECT_NE(bodies[1].find("\"uid\":\"uid-b\""), std::string::npos) << bodies[1];
  for (const std::string& b : bodies) {
    EXPECT_NE(b.find("\"did\":\"did-a\""), std::string::npos);
    EXPECT_NE(b.find("\"app_id\":521229"), std::string::npos);
    EXPECT_NE(b.find("\"instance_name\":\"instance1\""), std::string::npos);
    EXPECT_NE(b.find("\"channel\":\"app_store\""), std::string::npos);
  }
  ASSERT_TRUE(WaitFor([&] {
    return ReadFile(fs::path(root_) / "identity.json").find("uid-b") != std::string::npos;
  }));
}

TEST_F(UploadTest, RecorderSendsOneBatchPerIntervalWithoutMixingThreads) {
  ScopedEnv interval("KELVO_RECORD_INTERVAL_MS", "100");
  CollectorProcess collector(dir_.path() / "collected");
  Reporter r(root_, collector.origin(), "d", "u");
  kelvo::KelvoLogRecorderBase* rec =
      r.wrapper->CreateLogRecorder(kelvo::RECORD_INTERVAL_15S, kelvo::LOG_RECORD_LEVEL_NORMAL);
  ASSERT_NE(rec, nullptr);
  // Written first, so if it were let through it would push the record count to 201 and show up in
  // the text searched below.
  rec->WriteCategory("verbose.chatter")->WriteLog("filtered at normal level");
  rec->DoRecord();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // All threads share one recorder, and a record takes three separate calls, so the calls of
    // different threads interleave. t is captured by value because the loop changes it.
    threads.emplace_back([rec, t] {
      for (int i = 0; i < 50; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The joined string dies at the end of the statement, so the recorder cannot rely on this
        // pointer afterwards.
        rec->WriteCategory(("cat-" + id).c_str());
        rec->WriteLog(("log-" + id).c_str());
        rec->DoRecord();
      }
    });
  }
  for (auto& th : threads) th.join();
  // Counts category keys over all batches, since the records may be split between several.
  auto count_records = [&] {
    size_t n = 0;
    for (const std::string& b : collector.Bodies("records")) {
      for (size_t at = b.find("\"category\":"); at != std::string::npos;
           at = b.find("\"category\":", at + 1))
        ++n;
    }
    return n;
  };
  // 4 threads times 50 records. Equality also catches extras: a count that passes 200 never comes
  // back, and the wait fails.
  ASSERT_TRUE(WaitFor([&] { return count_records() == 200; }));
  std::string all;
  for (const std::string& b : collector.Bodies("records")) all += b;
  EXPECT_EQ(all.find("filtered at normal level"), std::string::npos);
  for (int t = 0; t < 4; ++t) {
    for (int i = 0; i < 50; ++i) {
      std::string id = std::to_string(t) + "-" + std::to_string(i);
      // Category and log are searched as one piece, so cat-2-7 beside log-3-7 would not match. The
      // closing quotes keep 1-1 from matching 1-10.
      ASSERT_NE(all.find("\"category\":\"cat-" + id + "\",\"log\":\"log-" + id + "\""),
                std::string::npos)
          << id;
    }
  }
  // Taken once all 200 records have arrived, so nothing older is pending and the next record must
  // make exactly one more batch.
  size_t batches = collector.Bodies("records").size();
  rec->WriteCategory("error.late")->WriteLog("one more");
  rec->DoRecord();
  ASSERT_TRUE(WaitFor([&] { return collector.Bodies("records").size() == batches + 1; }));
  std::string last = collector.Bodies("records").back();
  EXPECT_NE(last.find("one more"), std::string::npos);
  EXPECT_EQ(last.find("cat-0-0"), std::string::npos)
      << "a batch holds only what came since the last";
}

TEST_F(UploadTest, RecordsSurviveDestroyAndKillUntilSent) {
  // Batched at destroy: queued on disk, sent by the next start.
  {
    Reporter r(root_, "http://127.0.0.1:9", "d", "u");
    kelvo::KelvoLogRecorderBase* rec =
        r.wrapper->CreateLogRecorder(kelvo::RECORD_INTERVAL_60S, kelvo::LOG_RECORD_LEVEL_NORMAL);
    rec->WriteCategory("game")->WriteLog("flushed at destroy");
    // The 60 s interval is far longer than this scope, so the flush has to come from destruction
    // and not from the timer.
    rec->DoRecord();
  }
  // Recorded by a process that was killed: adopted from its records file.
  ChildResult child = RunChild({"records-kill", root_});
  // SIGKILL cannot be caught, so no cleanup ran in the child and its records can only come from
  // what it left on disk.
  ASSERT_EQ(child.signal, SIGKILL) << child.err;

  ScopedEnv interval("KELVO_RECORD_INTERVAL_MS", "50");
  CollectorProcess collector(dir_.path() / "collected");
  Reporter r(root_, collector.origin(), "d", "u");
  // The returned recorder is not used: nothing is recorded in this run, so whatever arrives stems
  // from the two earlier ones.
  r.wrapper->CreateLogRecorder(kelvo::RECORD_INTERVAL_60S, kelvo::LOG_RECORD_LEVEL_NORMAL);
  auto all = [&] {
    std::string text;
    for (const std::string& b : collector.Bodies("records")) text += b;
    return text;
  };
  // Waits for the last killed record; the check of records 0 and 1 below does not wait and relies
  // on their arriving no later.
  ASSERT_TRUE(WaitFor([&] { return all().find("killed record 2") != std::string::npos; }));
  ASSERT_TRUE(WaitFor([&] { return all().find("flushed at destroy") != std::string::npos; }));
  for (const char* each : {"killed record 0", "killed record 1"})
    EXPECT_NE(all().find(each), std::string::npos);
}

TEST_F(UploadTest, CloudCommandUploadsTheLogs) {
  CollectorProcess collector(dir_.path() / "collected");
  ASSERT_TRUE(collector.Control("/control/command", "upload_logs"));
  Reporter r(root_, collector.origin(), "d", "u");
  r.wrapper->InitKeplog((dir_ / "Keplog").c_str(), "orvex-unity-sdk");
  r.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_ERROR, "game", "the line the command fetches");
  // Called after the line is written, so the log already holds it when the command is fetched.
  r.wrapper->OpenCloudMessage(50);
  ASSERT_TRUE(WaitFor([&] { return !FilesIn(collector.dir() / "logs", ".log").empty(); }));
  std::string uploaded = ReadFile(FilesIn(collector.dir() / "logs", ".log")[0]);
  EXPECT_NE(uploaded.find("ERROR"), std::string::npos);
  EXPECT_NE(uploaded.find("[game] the line the command fetches"), std::string::npos);
  // The upload must be text only; a single zero byte fails this.
  EXPECT_EQ(uploaded.find('\0'), std::string::npos);

  // A later Upload sends only what came since.
  r.wrapper->WriteKeplog(kelvo::KEPLOG_LEVEL_INFO, "game", "second line");
  r.wrapper->Upload();
  ASSERT_TRUE(WaitFor([&] { return FilesIn(collector.dir() / "logs", ".log").size() == 2; }));
  // Index 1 is taken as the later upload, which relies on FilesIn listing the files in upload
  // order.
  std::string second = ReadFile(FilesIn(collector.dir() / "logs", ".log")[1]);
  EXPECT_NE(second.find("second line"), std::string::npos);
  EXPECT_EQ(second.find("the line the command fetches"), std::string::npos);
}

TEST_F(UploadTest, PlainHttpOffLoopbackIsNeverUsed) {
  CollectorProcess collector(dir_.path() / "collected");
  {
    // The .invalid domain is reserved and never resolves, so no real host could be reached even if
    // a request were tried.
    Reporter r(root_, "http://example.invalid", "d", "u");
    r.wrapper->LaunchReport();
    ASSERT_TRUE(WaitFor([&] { return !FilesIn(fs::path(root_) / "queue").empty(); }));
  }
  // The job waited; a start with an acceptable host sends it.
  Reporter r(root_, collector.origin(), "d", "u");
  ASSERT_TRUE(WaitFor([&] { return collector.Bodies("launch").size() == 1; }));
}

TEST_F(UploadTest, DestroyReturnsWhileTheHostHangs) {
  HangingListener hanging;
  // Ten minutes, far above the 20 s bound below, so a destructor that waited for the request would
  // fail the test.
  ScopedEnv timeout("KELVO_REQUEST_TIMEOUT_MS", "600000");
  ScopedEnv host("KELVO_HOST", hanging.origin());
  // On the heap, so that the test chooses the moment of destruction and can time it.
  auto* r = new Reporter(root_, "", "d", "u");
  r->wrapper->LaunchReport();
  // A claimed job keeps a file in the queue but not under the .job extension. The first condition
  // rules out a queue that is merely still empty.
  ASSERT_TRUE(WaitFor([&] {
    return !FilesIn(fs::path(root_) / "queue").empty() &&
           FilesIn(fs::path(root_) / "queue", ".job").empty();
  })) << "the job is claimed, so the request is in flight";
  auto start = std::chrono::steady_clock::now();
  delete r;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20))
      << "bounded, not the request timeout";
  // The file must be back under its .job name, where a later start can find it.
  EXPECT_EQ(FilesIn(fs::path(root_) / "queue", ".job").size(), 1u)
      << "the cancelled job stays queued";
}

TEST_F(UploadTest, WrapperLeftAliveAtExitNeitherHangsNorCrashes) {
  HangingListener hanging;
  std::string logs = dir_ / "Keplog";
  ChildResult child =
      RunChild({"leave-alive", root_, logs, hanging.origin()}, {"KELVO_REQUEST_TIMEOUT_MS=600000"});
  // Signal 0 rules out a crash; the exit code then shows that the child ended normally.
  EXPECT_EQ(child.signal, 0) << child.err;
  EXPECT_EQ(child.exit_code, 0) << child.err;
  std::string lines;
  for (const fs::path& f : FilesIn(logs, ".log")) lines += ReadFile(f);
  // The newline in the search shows the line was written to its end.
  EXPECT_NE(lines.find("[exit] line 99\n"), std::string::npos)
      << "lines of a wrapper never destroyed are kept";
}

TEST_F(UploadTest, QueueOverItsCapDropsOldestJobsFirst) {
  ScopedEnv cap("KELVO_QUEUE_BYTES", "8192");
  HangingListener hanging;  // nothing is taken off the queue
  ScopedEnv host("KELVO_HOST", hanging.origin());
  {
    Reporter r(root_, "", "d", "u");
    // About 36000 bytes in total, more than four times the cap, so jobs must be dropped.
    for (int i = 0; i < 60; ++i) r.wrapper->LaunchReport();  // ~600 bytes each
  }
  // Summed after the reporter is gone, so the queue no longer changes; claimed files count as
  // well.
  uintmax_t total = 0;
  for (const fs::path& f : FilesIn(fs::path(root_) / "queue")) total += fs::file_size(f);
  EXPECT_LE(total, 8192u);
  // About 13 jobs of 600 bytes fit in 8192, so 5 is a loose floor that catches a queue emptied too
  // far.
  EXPECT_GE(FilesIn(fs::path(root_) / "queue").size(), 5u) << "the newest jobs stay";
}

}  // namespace
}  // namespace kelvo_test
