/*
 * Public calls become work for the upload worker here. An entry point copies what it needs under
 * mutex_, mostly the identity as JSON, and posts a closure; on the worker that closure reads logs
 * or crash reports and hands request bodies to Enqueue. A change of environment or logger goes
 * through IdentityChangedLocked, which updates the host, the crash context and identity.json. A
 * crash scan needs a request and a known database or root path, in whichever order they come, so
 * the calls that can supply one retry ScanCrashesLocked. Methods ending in Locked expect mutex_ to
 * be held and do not take it.
 */
#include "wrapper.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crash_capture.h"
#include "crash_report_database.h"
#include "diagnostics.h"
#include "paths.h"
#include "platform.h"
#include "protocol.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLogBytesPerUpload = 8u << 20;
// Shared by the log files of one crash report, not granted per file.
constexpr size_t kMaxLogBytesPerCrash = 4u << 20;
// A dump larger than this is named in the upload but stays on disk: the
// queue and the host keep one request in memory.
constexpr uint64_t kMaxDumpBytesPerCrash = 8u << 20;
// Floor for OpenCloudMessage: a request for 10 ms polls every 50 ms.
constexpr int64_t kMinPollIntervalMs = 50;
constexpr char kDatabaseNote[] = "crash_database.txt";

// A file that is missing or cannot be opened reads as "", which ScanCrashesLocked takes as "no
// database known".
std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes beside the target and renames, so a write that fails leaves the earlier file as it was.
// Failures are silent: callers get no result.
void WriteSmallFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    // The inner block closes the stream before the rename; Windows does not rename a file this
    // stream still holds open.
    std::ofstream out(PathFromUtf8(tmp), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), PathFromUtf8(path), ec);
}

// The logs of the run a crash report names, newest kMaxLogBytesPerCrash, in
// file order.
std::vector<CrashLogPart> CrashRunLogs(const std::string& report) {
  // The same three keys that IdentityChangedLocked puts into the crash context, so they describe
  // the run that crashed, not this one.
  const std::string log_dir = CrashReportField(report, "log_dir");
  const std::string log_name = CrashReportField(report, "log_name");
  const std::string prefix = CrashReportField(report, "log_prefix");
  std::vector<LogFileSlice> logs;
  // An empty prefix would match every file name and pull in the logs of other runs.
  if (!log_dir.empty() && !prefix.empty()) {
    for (LogFileSlice& slice : Keplog::ListFiles(log_dir, log_name)) {
      if (slice.file_name.rfind(prefix, 0) == 0) logs.push_back(slice);
    }
  }
  // Newest lines matter most: fill the budget from the last file back.
  std::vector<CrashLogPart> parts;
  size_t budget = kMaxLogBytesPerCrash;
  // With files of 3 MiB and then 2 MiB, the later one is read whole, which leaves 2 MiB as the
  // limit for the earlier one. The min() keeps the unsigned budget from wrapping below zero.
  for (auto it = logs.rbegin(); it != logs.rend() && budget > 0; ++it) {
    Keplog::RecoverSegment(it->path);
    std::string content = Keplog::ReadSlice(*it, budget);
    budget -= std::min(budget, content.size());
    parts.push_back({it->file_name, std::move(content)});
  }
  std::reverse(parts.begin(), parts.end());
  return parts;
}

}  // namespace

KelvoWrapper::KelvoWrapper()
    : settings_(Settings::FromEnvironment()),
      uploader_(std::make_unique<Uploader>(settings_, CreateTransport())) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Gives the uploader a host and the crash context an identity before any environment is set.
  IdentityChangedLocked();
}

KelvoWrapper::~KelvoWrapper() {
  // Must run before mutex_ is taken: the last periodic run calls FlushRecorder, which locks
  // mutex_, so stopping under the lock would deadlock.
  uploader_->Stop();
  keplog_.store(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  keplogs_.clear();
}

// Init and Reset do the same work; just the name in the error messages differs.
void KelvoWrapper::InitGlobalEnv(KelvoGlobalEnvBuilderBase* builder) {
  SetGlobalEnv(builder, "InitGlobalEnv");
}

void KelvoWrapper::ResetGlobalEnv(KelvoGlobalEnvBuilderBase* builder) {
  SetGlobalEnv(builder, "ResetGlobalEnv");
}

void KelvoWrapper::SetGlobalEnv(KelvoGlobalEnvBuilderBase* builder, const char* what) {
  try {
    const GlobalEnvBuilder* ours = AsOurs(builder);
    if (!ours)
      return ReportError(std::string(what) + ": not a builder of CreateKelvoGlobalEnvBuilder");
    std::lock_guard<std::mutex> lock(mutex_);
    global_ = ours->env();
    // The queue stays under the first root path given. A later environment with another root moves
    // identity.json but not the queue.
    if (queue_root_.empty() && !global_.root_path.empty()) {
      queue_root_ = global_.root_path;
      uploader_->SetQueueDirectory(JoinPath(queue_root_, "queue"));
    }
    IdentityChangedLocked();
    // A scan requested before the root path was known returned without posting; it gets its chance
    // here.
    ScanCrashesLocked();
  } catch (...) {
    ReportError(std::string(what) + " failed");
  }
}

void KelvoWrapper::InitInstanceEnv(KelvoEnvBuilderBase* builder) {
  try {
    const EnvBuilder* ours = AsOurs(builder);
    if (!ours) return ReportError("InitInstanceEnv: not a builder of CreateKelvoEnvBuilder");
    std::lock_guard<std::mutex> lock(mutex_);
    instance_ = ours->env();
    IdentityChangedLocked();
  } catch (...) {
    ReportError("InitInstanceEnv failed");
  }
}

std::string KelvoWrapper::IdentityJsonLocked() const {
  return IdentityJson(global_, instance_);
}

void KelvoWrapper::IdentityChangedLocked() {
  // The override from the settings wins, then the host of the global environment, then the
  // default.
  std::string host = !settings_.host_override.empty() ? settings_.host_override
                     : !global_.host.empty()          ? global_.host
                                                      : std::string(DefaultHost());
  uploader_->SetHost(host, CommandQuery(global_, instance_));

  std::string context = IdentityLines(global_, instance_);
  // These lines let the next start find this run's logs: a crash report carries them and
  // CrashRunLogs reads them back.
  if (Keplog* keplog = keplog_.load()) {
    context += "log_dir: " + keplog->directory() + "\nlog_name: " + keplog->name() +
               "\nlog_prefix: " + keplog->run_prefix() + "\n";
  }
  SetCrashReportContext(context);

  if (!global_.root_path.empty()) {
    std::string path = JoinPath(global_.root_path, "identity.json");
    std::string json = "{" + IdentityJsonLocked() + "}\n";
    // Path and JSON are captured by value because the task runs later, without mutex_. Tasks run
    // in order, so the last identity posted is the one left on disk.
    uploader_->Post([path, json] {
      std::error_code ec;
      fs::create_directories(PathFromUtf8(path).parent_path(), ec);
      WriteSmallFile(path, json);
    });
  }
}

void KelvoWrapper::InitKeplog(const char* directory, const char* name) {
  try {
    if (!directory || !*directory) return ReportError("InitKeplog: no directory");
    auto keplog = std::make_unique<Keplog>(directory, name ? name : "", settings_.log_segment_bytes,
                                           settings_.log_total_bytes);
    std::lock_guard<std::mutex> lock(mutex_);
    // The release store pairs with the acquire load in WriteKeplog, so a writer that sees the
    // pointer also sees a fully built logger. It comes before IdentityChangedLocked, which loads
    // keplog_ to add the log lines.
    keplog_.store(keplog.get(), std::memory_order_release);
    keplogs_.push_back(std::move(keplog));
    IdentityChangedLocked();
  } catch (...) {
    ReportError("InitKeplog failed");
  }
}

// Takes no lock, so logging threads do not wait for mutex_.
void KelvoWrapper::WriteKeplog(KEPLOG_LEVEL level, const char* tag, const char* text) {
  try {
    // Relaxed is enough: a thread that sees the flag late just prepares itself at a later line.
    if (crash_capture_on_.load(std::memory_order_relaxed)) {
      thread_local bool prepared = false;
      if (!prepared) {
        // Set before the call, so a thread whose preparation throws does not try again at its next
        // line.
        prepared = true;
        PrepareThreadForCrashCapture();
      }
    }
    if (Keplog* keplog = keplog_.load(std::memory_order_acquire))
      keplog->WriteLine(level, tag, text);
  } catch (...) {
    // Out of memory while formatting: the line is lost, the game goes on.
  }
}

void KelvoWrapper::Upload() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    Keplog* keplog = keplog_.load();
    if (!keplog) return ReportNote("Upload: no log files yet (InitKeplog first)");
    std::string identity = IdentityJsonLocked();
    // The identity is the one at the time of the call, while the files are listed and read when
    // the task runs.
    uploader_->Post([this, keplog, identity] { UploadLogFiles(keplog, identity); });
  } catch (...) {
    ReportError("Upload failed");
  }
}

// log_bytes_sent_ keeps, per path, how far a file has been handled, so repeated uploads carry just
// what was appended since. A new path starts at 0, and a file that has not grown is skipped.
void KelvoWrapper::UploadLogFiles(Keplog* keplog, const std::string& identity) {
  for (const LogFileSlice& slice : keplog->Files()) {
    std::string content = Keplog::ReadSlice(slice, SIZE_MAX);
    size_t& sent = log_bytes_sent_[slice.path];
    if (content.size() <= sent) continue;
    size_t from = sent;
    // For 10 MiB unsent from offset 0, the search for a newline starts at 2 MiB and the upload
    // begins right after it, so it opens on a whole line. With no newline in that stretch, the
    // text sent is empty.
    if (content.size() - from > kMaxLogBytesPerUpload) {
      from = content.find('\n', content.size() - kMaxLogBytesPerUpload);
      from = from == std::string::npos ? content.size() : from + 1;
    }
    uploader_->Enqueue(kLogsEndpoint, LogsBody(identity, WallClockMs(), slice.file_name, from,
                                               std::string_view(content).substr(from)));
    // Moved on after Enqueue returns, so an exception there leaves the offset for the next Upload.
    // Bytes skipped by the cap count as handled too.
    sent = content.size();
  }
}

void KelvoWrapper::UploadKeplogIfCrashed() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    // Stays set, so a database or root path that becomes known later starts its own scan.
    crash_scan_requested_ = true;
    ScanCrashesLocked();
  } catch (...) {
    ReportError("UploadKeplogIfCrashed failed");
  }
}

void KelvoWrapper::ScanCrashesLocked() {
  if (!crash_scan_requested_) return;
  std::string identity = IdentityJsonLocked();
  std::string database = database_dir_;
  std::string note =
      global_.root_path.empty() ? std::string() : JoinPath(global_.root_path, kDatabaseNote);
  if (database.empty() && note.empty()) return;  // nothing known yet; InitCrashServerOnWin tells
  uploader_->Post([this, database, note, identity] {
    // Until InitCrashServerOnWin names it, the database of the last run is
    // the one remembered under the root path.
    std::string dir = database;
    if (dir.empty()) {
      dir = ReadSmallFile(note);
      while (!dir.empty() && (dir.back() == '\n' || dir.back() == '\r')) dir.pop_back();
    }
    // The empty check comes first, so an unknown database is not recorded as scanned. Paths are
    // compared as text; the note and InitCrashServerOnWin naming the same directory lead to one
    // scan.
    if (dir.empty() || !scanned_databases_.insert(dir).second) return;
    UploadCrashReports(dir, identity);
  });
}

void KelvoWrapper::UploadCrashReports(const std::string& database_dir,
                                      const std::string& identity) {
  const CrashReportDatabase database(database_dir);
  for (const std::string& name : database.ListNew()) {
    const std::string report = database.ReadNew(name);
    CrashDumpFile dump = database.NewDump(name, report, kMaxDumpBytesPerCrash);
    // Only the bytes are moved out of dump; its name is still needed for MarkPending below.
    const std::string body =
        CrashBody(identity, WallClockMs(), name, report, CrashRunLogs(report),
                  {dump.name, dump.size, dump.too_large, std::move(dump.bytes)});
    // Queued only once the report and its dump are in pending/: the upload
    // may finish at once, and it moves what it finds there to sent/.
    database.MarkPending(name, !dump.name.empty());
    uploader_->Enqueue(kCrashEndpoint, body, database.PathOf(CrashReportState::kPending, name),
                       database.PathOf(CrashReportState::kSent, name));
  }
}

void KelvoWrapper::LaunchReport() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string body = LaunchBody(IdentityJsonLocked(), WallClockMs());
    // Time and identity are fixed at the call, not at sending. Enqueue belongs to the worker,
    // hence the Post.
    uploader_->Post([this, body] { uploader_->Enqueue(kLaunchEndpoint, body); });
  } catch (...) {
    ReportError("LaunchReport failed");
  }
}

void KelvoWrapper::OpenCloudMessage(int32_t interval_ms) {
  try {
    if (interval_ms <= 0) {
      ReportNote("OpenCloudMessage: interval " + std::to_string(interval_ms) + " stops polling");
      uploader_->SetPolling(0, nullptr);
      return;
    }
    int64_t interval = std::max<int64_t>(interval_ms, kMinPollIntervalMs);
    // Both commands reuse the public entry points, which lock mutex_, so this handler must not be
    // called with that mutex held.
    uploader_->SetPolling(interval, [this](const std::string& command) {
      if (command == kCommandUploadLogs) {
        Upload();
      } else if (command == kCommandLaunchReport) {
        LaunchReport();
      } else {
        ReportNote("unknown cloud command \"" + command + "\" ignored");
      }
    });
  } catch (...) {
    ReportError("OpenCloudMessage failed");
  }
}

void KelvoWrapper::InitCrashServerOnWin(const char* handler_path, const char* database_dir,
                                        CrashServerResultFunc on_result) {
  CrashCaptureResult result;
  try {
    if (!database_dir || !*database_dir) {
      result.text = "no crash database directory given";
    } else {
      result = InstallCrashCapture(handler_path ? handler_path : "", database_dir);
      if (result.ok) crash_capture_on_.store(true);
      std::lock_guard<std::mutex> lock(mutex_);
      // Kept even when the install failed, so reports already in that database are still uploaded.
      database_dir_ = database_dir;
      if (!global_.root_path.empty()) {
        std::string note = JoinPath(global_.root_path, kDatabaseNote);
        std::string dir = database_dir_;
        uploader_->Post([note, dir] { WriteSmallFile(note, dir + "\n"); });
      }
      ScanCrashesLocked();
    }
  } catch (...) {
    // The exception may come after a successful install, so ok is reset.
    result.ok = false;
    result.text = "crash capture could not be set up";
  }
  ReportNote(result.text);
  // Runs without mutex_, so the callback may call the wrapper again. The text belongs to a local
  // and ends with this call.
  if (on_result) on_result(result.ok, result.text.c_str());
}

KelvoLogRecorderBase* KelvoWrapper::CreateLogRecorder(RECORD_INTERVAL interval,
                                                      LOG_RECORD_LEVEL level) {
  try {
    // The setting overrides the caller; an interval of zero or less falls back to 15 seconds.
    int64_t interval_ms = settings_.record_interval_ms > 0 ? settings_.record_interval_ms
                          : interval > 0                   ? static_cast<int64_t>(interval)
                                                           : int64_t{RECORD_INTERVAL_15S};
    int lvl = static_cast<int>(level);
    if (lvl < LOG_RECORD_LEVEL_VERBOSE || lvl > LOG_RECORD_LEVEL_IMPORTANT) {
      ReportError("CreateLogRecorder: level " + std::to_string(lvl) + " unknown; using normal");
      lvl = LOG_RECORD_LEVEL_NORMAL;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    std::string dir =
        global_.root_path.empty() ? std::string() : JoinPath(global_.root_path, "records");
    auto recorder = std::make_unique<LogRecorder>(interval_ms, lvl, dir);
    LogRecorder* raw = recorder.get();
    // The wrapper owns the recorder before the periodic task can see the raw pointer, and the
    // caller gets that same unowned pointer.
    recorders_.push_back(std::move(recorder));
    uploader_->AddPeriodic(interval_ms, [this, raw] { FlushRecorder(raw); });
    return raw;
  } catch (...) {
    ReportError("CreateLogRecorder failed");
    return nullptr;
  }
}

void KelvoWrapper::FlushRecorder(LogRecorder* recorder) {
  std::vector<std::string> records = recorder->TakeBatch();
  if (records.empty()) return;
  std::string identity;
  {
    // Locked just for the identity, so Enqueue does not hold up other callers.
    std::lock_guard<std::mutex> lock(mutex_);
    identity = IdentityJsonLocked();
  }
  uploader_->Enqueue(kRecordsEndpoint, RecordsBody(identity, WallClockMs(), recorder->interval_ms(),
                                                   recorder->level(), records));
  // Comes after Enqueue, so a batch is not confirmed if storing the request throws.
  recorder->Committed();
}

}  // namespace kelvo
