#include "wrapper.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "crash_capture.h"
#include "diagnostics.h"
#include "json.h"
#include "paths.h"
#include "platform.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxLogBytesPerUpload = 8u << 20;
constexpr size_t kMaxLogBytesPerCrash = 4u << 20;
// A dump larger than this is named in the upload but stays on disk: the
// queue and the host keep one request in memory.
constexpr uint64_t kMaxDumpBytesPerCrash = 8u << 20;
constexpr int64_t kMinPollIntervalMs = 50;
constexpr char kDatabaseNote[] = "crash_database.txt";

std::string PercentEncode(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::string ReadSmallFile(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteSmallFile(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(PathFromUtf8(tmp), std::ios::binary | std::ios::trunc);
    out << content;
    if (!out.flush()) return;
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), PathFromUtf8(path), ec);
}

// The value of a "key: value" line of a crash report.
std::string ReportField(const std::string& report, const std::string& key) {
  std::string needle = key + ": ";
  size_t at = report.rfind("\n" + needle);
  if (at == std::string::npos) return {};
  at += needle.size() + 1;
  return report.substr(at, report.find('\n', at) - at);
}

}  // namespace

KelvoWrapper::KelvoWrapper()
    : settings_(Settings::FromEnvironment()),
      uploader_(std::make_unique<Uploader>(settings_, CreateTransport())) {
  std::lock_guard<std::mutex> lock(mutex_);
  IdentityChangedLocked();
}

KelvoWrapper::~KelvoWrapper() {
  uploader_->Stop();
  keplog_.store(nullptr);
  std::lock_guard<std::mutex> lock(mutex_);
  keplogs_.clear();
}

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
    if (queue_root_.empty() && !global_.root_path.empty()) {
      queue_root_ = global_.root_path;
      uploader_->SetQueueDirectory(JoinPath(queue_root_, "queue"));
    }
    IdentityChangedLocked();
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
  std::string host = !settings_.host_override.empty() ? settings_.host_override
                     : !global_.host.empty()          ? global_.host
                                                      : std::string(DefaultHost());
  std::string query = "app_id=" + std::to_string(global_.app_id) +
                      "&did=" + PercentEncode(global_.did) + "&uid=" + PercentEncode(global_.uid) +
                      "&instance=" + PercentEncode(instance_.instance_name);
  uploader_->SetHost(host, query);

  std::string context = IdentityLines(global_, instance_);
  if (Keplog* keplog = keplog_.load()) {
    context += "log_dir: " + keplog->directory() + "\nlog_name: " + keplog->name() +
               "\nlog_prefix: " + keplog->run_prefix() + "\n";
  }
  SetCrashReportContext(context);

  if (!global_.root_path.empty()) {
    std::string path = JoinPath(global_.root_path, "identity.json");
    std::string json = "{" + IdentityJsonLocked() + "}\n";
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
    keplog_.store(keplog.get(), std::memory_order_release);
    keplogs_.push_back(std::move(keplog));
    IdentityChangedLocked();
  } catch (...) {
    ReportError("InitKeplog failed");
  }
}

void KelvoWrapper::WriteKeplog(KEPLOG_LEVEL level, const char* tag, const char* text) {
  try {
    if (crash_capture_on_.load(std::memory_order_relaxed)) {
      thread_local bool prepared = false;
      if (!prepared) {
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
    uploader_->Post([this, keplog, identity] { UploadLogFiles(keplog, identity); });
  } catch (...) {
    ReportError("Upload failed");
  }
}

void KelvoWrapper::UploadLogFiles(Keplog* keplog, const std::string& identity) {
  for (const LogFileSlice& slice : keplog->Files()) {
    std::string content = Keplog::ReadSlice(slice, SIZE_MAX);
    size_t& sent = log_bytes_sent_[slice.path];
    if (content.size() <= sent) continue;
    size_t from = sent;
    if (content.size() - from > kMaxLogBytesPerUpload) {
      from = content.find('\n', content.size() - kMaxLogBytesPerUpload);
      from = from == std::string::npos ? content.size() : from + 1;
    }
    std::string body = "{\"kind\":\"logs\"," + identity +
                       ",\"time_ms\":" + std::to_string(WallClockMs()) +
                       ",\"file\":" + JsonString(slice.file_name) +
                       ",\"offset\":" + std::to_string(from) + ",\"content\":";
    AppendJsonString(&body, std::string_view(content).substr(from));
    body += "}";
    uploader_->Enqueue("/v1/logs", body);
    sent = content.size();
  }
}

void KelvoWrapper::UploadKeplogIfCrashed() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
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
    if (dir.empty() || !scanned_databases_.insert(dir).second) return;
    UploadCrashReports(dir, identity);
  });
}

void KelvoWrapper::UploadCrashReports(const std::string& database_dir,
                                      const std::string& identity) {
  std::string new_dir = JoinPath(database_dir, kCrashNewDir);
  std::vector<std::string> reports;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(new_dir), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    if (name.size() > sizeof(kCrashReportExt) &&
        name.compare(name.size() - (sizeof(kCrashReportExt) - 1), std::string::npos,
                     kCrashReportExt) == 0) {
      reports.push_back(name);
    }
  }
  std::sort(reports.begin(), reports.end());
  for (const std::string& name : reports) {
    std::string report = ReadSmallFile(JoinPath(new_dir, name));
    std::string log_dir = ReportField(report, "log_dir");
    std::string log_name = ReportField(report, "log_name");
    std::string prefix = ReportField(report, "log_prefix");
    std::vector<LogFileSlice> logs;
    if (!log_dir.empty() && !prefix.empty()) {
      for (LogFileSlice& slice : Keplog::ListFiles(log_dir, log_name)) {
        if (slice.file_name.rfind(prefix, 0) == 0) logs.push_back(slice);
      }
    }
    // Newest lines matter most: fill the budget from the last file back.
    std::vector<std::pair<std::string, std::string>> parts;
    size_t budget = kMaxLogBytesPerCrash;
    for (auto it = logs.rbegin(); it != logs.rend() && budget > 0; ++it) {
      Keplog::RecoverSegment(it->path);
      std::string content = Keplog::ReadSlice(*it, budget);
      budget -= std::min(budget, content.size());
      parts.emplace_back(it->file_name, std::move(content));
    }
    std::string body =
        "{\"kind\":\"crash\"," + identity + ",\"time_ms\":" + std::to_string(WallClockMs()) +
        ",\"report_id\":" + JsonString(name) + ",\"report\":" + JsonString(report) + ",\"logs\":[";
    for (size_t i = parts.size(); i-- > 0;) {
      body += "{\"file\":" + JsonString(parts[i].first) +
              ",\"content\":" + JsonString(parts[i].second) + "}";
      if (i) body += ",";
    }
    body += "]";
    const std::string dump = AppendCrashDump(&body, new_dir, name, report);
    body += "}";
    std::string pending = JoinPath(JoinPath(database_dir, kCrashPendingDir), name);
    std::string sent = JoinPath(JoinPath(database_dir, kCrashSentDir), name);
    fs::create_directories(PathFromUtf8(pending).parent_path(), ec);
    fs::rename(PathFromUtf8(JoinPath(new_dir, name)), PathFromUtf8(pending), ec);
    // The dump travels with its report: pending/ now, sent/ with it.
    if (!dump.empty()) {
      fs::rename(PathFromUtf8(JoinPath(new_dir, dump)),
                 PathFromUtf8(JoinPath(JoinPath(database_dir, kCrashPendingDir), dump)), ec);
    }
    // Queued only once both are in pending/: the upload may finish at once,
    // and it moves what it finds there to sent/.
    uploader_->Enqueue("/v1/crash", body, pending, sent);
  }
}

std::string KelvoWrapper::AppendCrashDump(std::string* body, const std::string& new_dir,
                                          const std::string& report_name,
                                          const std::string& report) {
  const std::string named = ReportField(report, "minidump");
  if (named.empty() || named == "none") return {};
  // Only the report's own dump is read: the name comes from a file on disk,
  // and must not lead the upload to any other file.
  const std::string dump = CrashDumpNameFor(report_name);
  if (named != dump) {
    ReportError("crash report " + report_name + " names the minidump \"" + named +
                "\" instead of " + dump + "; the report goes without a dump");
    return {};
  }
  const std::string path = JoinPath(new_dir, dump);
  std::error_code ec;
  const uint64_t size = fs::file_size(PathFromUtf8(path), ec);
  if (ec) {
    ReportError("minidump " + path + " of crash report " + report_name + " is missing");
    return {};
  }
  *body += ",\"minidump\":{\"file\":" + JsonString(dump);
  if (size > kMaxDumpBytesPerCrash) {
    ReportError("minidump " + path + " has " + std::to_string(size) + " bytes, more than " +
                std::to_string(kMaxDumpBytesPerCrash) + "; it stays on disk");
    *body += ",\"size\":" + std::to_string(size) + ",\"omitted\":\"too large\"}";
    return dump;
  }
  const std::string bytes = ReadSmallFile(path);
  *body += ",\"size\":" + std::to_string(bytes.size()) + ",\"base64\":\"";
  AppendBase64(body, bytes);
  *body += "\"}";
  return dump;
}

void KelvoWrapper::LaunchReport() {
  try {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string body = "{\"kind\":\"launch\"," + IdentityJsonLocked() +
                       ",\"time_ms\":" + std::to_string(WallClockMs()) + "}";
    uploader_->Post([this, body] { uploader_->Enqueue("/v1/launch", body); });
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
    uploader_->SetPolling(interval, [this](const std::string& command) {
      if (command == "upload_logs") {
        Upload();
      } else if (command == "launch_report") {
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
      database_dir_ = database_dir;
      if (!global_.root_path.empty()) {
        std::string note = JoinPath(global_.root_path, kDatabaseNote);
        std::string dir = database_dir_;
        uploader_->Post([note, dir] { WriteSmallFile(note, dir + "\n"); });
      }
      ScanCrashesLocked();
    }
  } catch (...) {
    result.ok = false;
    result.text = "crash capture could not be set up";
  }
  ReportNote(result.text);
  if (on_result) on_result(result.ok, result.text.c_str());
}

KelvoLogRecorderBase* KelvoWrapper::CreateLogRecorder(RECORD_INTERVAL interval,
                                                      LOG_RECORD_LEVEL level) {
  try {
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
    recorders_.push_back(std::move(recorder));
    uploader_->AddPeriodic(interval_ms, [this, raw] { FlushRecorder(raw); });
    return raw;
  } catch (...) {
    ReportError("CreateLogRecorder failed");
    return nullptr;
  }
}

void KelvoWrapper::FlushRecorder(LogRecorder* recorder) {
  std::string records = recorder->TakeBatch();
  if (records.empty()) return;
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    identity = IdentityJsonLocked();
  }
  std::string body =
      "{\"kind\":\"records\"," + identity + ",\"time_ms\":" + std::to_string(WallClockMs()) +
      ",\"interval_ms\":" + std::to_string(recorder->interval_ms()) +
      ",\"level\":" + std::to_string(recorder->level()) + ",\"records\":" + records + "}";
  uploader_->Enqueue("/v1/records", body);
  recorder->Committed();
}

}  // namespace kelvo
