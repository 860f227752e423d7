/*
 * Collects a category and a text per thread, joins them into one JSON record in DoRecord and holds
 * the records in batch_ until TakeBatch hands them over. Each record is also appended to a file of
 * this recorder, so that a later recorder can adopt it if the process ends first. Committed
 * belongs after the delivery of the batch taken, because it empties that file and writes back only
 * what batch_ holds by then. pending_mutex_ guards the unfinished records, mutex_ the batch and
 * the file.
 */
#include "log_recorder.h"

#include <atomic>
#include <cctype>
#include <charconv>
#include <filesystem>
#include <fstream>

#include "diagnostics.h"
#include "paths.h"
#include "protocol.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

// Keeps the files of several recorders in one process apart: process 42 gets "42-1.jsonl", then
// "42-2.jsonl".
std::atomic<uint64_t> g_next_serial{1};

// A thread's own number, never given twice (system thread ids are reused).
// A plain integer: a thread_local with a destructor is freed after its
// storage in a DLL of the static Windows runtime, which corrupts the heap.
uint64_t ThisThreadSerial() {
  static std::atomic<uint64_t> next{1};
  thread_local uint64_t serial = 0;
  if (serial == 0) serial = next.fetch_add(1, std::memory_order_relaxed);
  return serial;
}

// Takes over the records files of processes that ended before sending them.
void AdoptOrphans(const std::string& dir, const std::string& own_file,
                  std::vector<std::string>* out, AppendFile* file) {
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(dir), ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    if (name == own_file || name.size() < 7 || name.compare(name.size() - 6, 6, ".jsonl") != 0)
      continue;
    uint64_t pid = 0;
    // "123-4.jsonl" gives pid 123 with p at the dash. The ending checked above is not numeric, so
    // p stops before the end of the name and can be read.
    auto [p, perr] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (perr != std::errc() || *p != '-' || ProcessMayBeAlive(pid)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
      if (line.size() < 2 || line.front() != '{' || line.back() != '}') continue;  // torn
      out->push_back(line);
      // Copied before the old file is removed, so a crash in between leaves a record in both
      // files, not in neither.
      if (file) file->Append(line + "\n");
    }
    // Windows does not delete a file that is still open here, so the stream is closed first.
    in.close();
    std::error_code rec;
    fs::remove(it->path(), rec);
  }
}

}  // namespace

// Only the first word counts, in either case: "Error.Network" is important, "network.error" is
// normal.
int RecordImportance(const std::string& category) {
  std::string word;
  for (char c : category) {
    if (c == '.' || c == ':' || c == '/' || c == ' ') break;
    // tolower is undefined for negative values, which a plain char can hold.
    word.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  if (word == "verbose" || word == "debug" || word == "trace") return LOG_RECORD_LEVEL_VERBOSE;
  if (word == "important" || word == "error" || word == "fatal" || word == "crash") {
    return LOG_RECORD_LEVEL_IMPORTANT;
  }
  return LOG_RECORD_LEVEL_NORMAL;
}

LogRecorder::LogRecorder(int64_t interval_ms, int level, const std::string& records_dir)
    : serial_(g_next_serial.fetch_add(1)), interval_ms_(interval_ms), level_(level) {
  // Without a directory the recorder works from memory alone, with file_ left null.
  if (records_dir.empty()) return;
  std::error_code ec;
  fs::create_directories(PathFromUtf8(records_dir), ec);
  std::string own = std::to_string(CurrentPid()) + "-" + std::to_string(serial_) + ".jsonl";
  std::string error;
  file_ = AppendFile::Open(JoinPath(records_dir, own), &error);
  if (!file_) ReportError("records file in " + records_dir + " cannot be opened (" + error + ")");
  AdoptOrphans(records_dir, own, &batch_, file_.get());
}

KelvoLogRecorderBase* LogRecorder::WriteCategory(const char* category) {
  try {
    std::string value = category ? category : "";
    std::lock_guard<std::mutex> lock(pending_mutex_);
    // Creates the thread's entry on first use; a second call before DoRecord replaces the value.
    pending_[ThisThreadSerial()].category = std::move(value);
  } catch (...) {
  }
  return this;
}

KelvoLogRecorderBase* LogRecorder::WriteLog(const char* log) {
  try {
    std::string value = log ? log : "";
    std::lock_guard<std::mutex> lock(pending_mutex_);
    pending_[ThisThreadSerial()].log = std::move(value);
  } catch (...) {
  }
  return this;
}

void LogRecorder::DoRecord() {
  try {
    Pending p;
    {
      std::lock_guard<std::mutex> lock(pending_mutex_);
      auto it = pending_.find(ThisThreadSerial());
      if (it == pending_.end()) return;
      p = std::move(it->second);
      // Erased even if the level check below discards the record, so nothing carries over to the
      // next one and ended threads leave no entry behind once they have recorded.
      pending_.erase(it);
    }
    int importance = RecordImportance(p.category);
    if (importance >= level_) {
      std::string json = RecordJson(WallClockMs(), p.category, p.log, importance);
      // File and batch change under one lock. If Committed could run between the two steps, it
      // would truncate the record away without finding it in batch_.
      std::lock_guard<std::mutex> lock(mutex_);
      if (file_ && !file_->Append(json + "\n")) {
        // Kept in memory; only a crash before the next send would lose it.
      }
      batch_.push_back(std::move(json));
    }
  } catch (...) {
  }
}

std::vector<std::string> LogRecorder::TakeBatch() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  // The file is left alone, so the records taken stay on disk until Committed.
  out.swap(batch_);
  return out;
}

void LogRecorder::Committed() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  file_->Truncate();
  for (const std::string& json : batch_) file_->Append(json + "\n");  // recorded meanwhile
}

}  // namespace kelvo
