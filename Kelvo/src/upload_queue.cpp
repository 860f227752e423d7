/*
 * Keeps upload requests as files in one directory and hands them out oldest first. Add writes a
 * job under a name that sorts by time, and ClaimOldest renames the first one it can get to a name
 * carrying its process id. The caller ends a claim with Done, Release or Fail; ReclaimAbandoned
 * gives back those of processes that died. File names are the whole state shared between
 * processes, and a rename is the only lock. The object's own counter has no guard, so calls on one
 * object must not overlap.
 */
#include "upload_queue.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "crash_report_database.h"
#include "diagnostics.h"
#include "paths.h"
#include "platform.h"
#include "protocol.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

constexpr char kMagic[] = "KELVOJOB1";
constexpr char kJobExt[] = ".job";
constexpr char kClaimMark[] = ".claim-";
constexpr char kCrashKind[] = "-crash";

// Leading zeros make text order equal number order: 42 at width 7 becomes "0000042". A longer
// value is kept whole.
std::string Padded(uint64_t value, size_t width) {
  std::string digits = std::to_string(value);
  if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
  return digits;
}

// Other processes see the whole job or none: the content goes to a ".tmp" name, which no scan
// takes for a job, and gets its final name by rename.
bool WriteFileAtomically(const std::string& path, const std::string& content) {
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(PathFromUtf8(tmp), std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
    // A failed open or write leaves the stream in a failed state, so this one test covers those
    // too.
    if (!out.flush()) {
      std::error_code ec;
      fs::remove(PathFromUtf8(tmp), ec);
      return false;
    }
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), PathFromUtf8(path), ec);
  return !ec;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

bool MoveFile(const std::string& from, const std::string& to) {
  std::error_code ec;
  fs::create_directories(PathFromUtf8(to).parent_path(), ec);
  fs::rename(PathFromUtf8(from), PathFromUtf8(to), ec);
  return !ec;
}

// A job moves files only from a crash database's pending/ to its sent/, one
// report of the same name. The names come from a file on disk, which must
// not lead the queue to move any other file.
bool MarksNameOneCrashReport(const std::string& from, const std::string& to) {
  if (from.empty() && to.empty()) return true;
  const fs::path source = PathFromUtf8(from);
  const fs::path target = PathFromUtf8(to);
  for (const fs::path* path : {&source, &target}) {
    // The checks below compare path parts as text; a ".." could satisfy them and still lead
    // elsewhere.
    for (const fs::path& part : *path) {
      if (part == "..") return false;
    }
  }
  const std::string name = Utf8FromPath(source.filename());
  // The name needs something before the extension, and both directories must share one non-empty
  // parent. A job with only one of the two marks fails here too, as the file names differ.
  return source.filename() == target.filename() && EndsWith(name, kCrashReportExt) &&
         name.size() > sizeof(kCrashReportExt) - 1 &&
         source.parent_path().filename() == kCrashPendingDir &&
         target.parent_path().filename() == kCrashSentDir &&
         source.parent_path().parent_path() == target.parent_path().parent_path() &&
         !source.parent_path().parent_path().empty();
}

}  // namespace

UploadQueue::UploadQueue(std::string directory, uint64_t max_bytes)
    : directory_(std::move(directory)), max_bytes_(max_bytes) {
  std::error_code ec;
  fs::create_directories(PathFromUtf8(directory_), ec);
  if (ec) ReportError("upload queue " + directory_ + " cannot be made: " + ec.message());
}

bool UploadQueue::Add(const std::string& endpoint, const std::string& body,
                      const std::string& mark_from, const std::string& mark_to) {
  // The kind in the name lets the cap spare crash reports without opening jobs.
  std::string kind = endpoint == kCrashEndpoint ? kCrashKind : "-other";
  // Time, then process, then counter: two jobs made by one queue in the same millisecond still get
  // different names, in order.
  std::string name = Padded(static_cast<uint64_t>(WallClockMs()), 14) + "-" +
                     Padded(CurrentPid(), 7) + "-" + Padded(counter_++, 6) + kind + kJobExt;
  // Four header lines, then the body up to the end of the file. The body may contain line breaks;
  // the endpoint and the marks must not, or the fields after them would shift.
  std::string content =
      std::string(kMagic) + "\n" + endpoint + "\n" + mark_from + "\n" + mark_to + "\n" + body;
  if (WriteFileAtomically(JoinPath(directory_, name), content)) {
    EnforceCap();
    return true;
  }
  ReportError("upload job cannot be stored in " + directory_);
  return false;
}

// Returns a claimed job with its content loaded, or nothing when none could be had. The caller
// must settle it, since a claim that is left alone stays out of reach while this process lives.
std::optional<UploadJob> UploadQueue::ClaimOldest() {
  std::vector<std::string> jobs;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(directory_), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    if (EndsWith(name, kJobExt)) jobs.push_back(name);
  }
  std::sort(jobs.begin(), jobs.end());
  for (const std::string& name : jobs) {
    UploadJob job;
    job.original_path = JoinPath(directory_, name);
    job.claimed_path = job.original_path + kClaimMark + std::to_string(CurrentPid());
    // The rename is the claim: once it succeeds, the old name is gone and the same rename fails in
    // other processes.
    fs::rename(PathFromUtf8(job.original_path), PathFromUtf8(job.claimed_path), ec);
    if (ec) continue;  // another process took it
    std::ifstream in(PathFromUtf8(job.claimed_path), std::ios::binary);
    std::string magic;
    std::getline(in, magic);
    std::getline(in, job.endpoint);
    std::getline(in, job.mark_from);
    std::getline(in, job.mark_to);
    std::ostringstream rest;
    rest << in.rdbuf();
    job.body = rest.str();
    if (magic != kMagic || job.endpoint.empty() || job.endpoint[0] != '/') {
      ReportError("upload job " + job.original_path + " is damaged; kept under failed/");
      Fail(job);
      continue;
    }
    if (!MarksNameOneCrashReport(job.mark_from, job.mark_to)) {
      ReportError("upload job " + job.original_path +
                  " names files to move outside a crash database; kept under failed/");
      Fail(job);
      continue;
    }
    return job;
  }
  return std::nullopt;
}

// Adds up the regular files directly in the directory, claimed and half-written ones too, but
// drops only waiting jobs; failed/ does not count. With a cap of 100 and jobs of 40 (other), 50
// (crash) and 30 (other), the total is 120, so the older of the two others goes and 80 stay.
void UploadQueue::EnforceCap() {
  struct Entry {
    std::string name;
    uint64_t size;
  };
  std::vector<Entry> jobs;
  uint64_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(directory_), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code size_ec;
    uint64_t size = it->is_regular_file(size_ec) ? it->file_size(size_ec) : 0;
    if (size_ec) continue;
    total += size;
    std::string name = Utf8FromPath(it->path().filename());
    if (EndsWith(name, kJobExt)) jobs.push_back({name, size});
  }
  if (total <= max_bytes_) return;
  std::sort(jobs.begin(), jobs.end(), [](const Entry& a, const Entry& b) {
    bool a_crash = EndsWith(a.name, std::string(kCrashKind) + kJobExt);
    bool b_crash = EndsWith(b.name, std::string(kCrashKind) + kJobExt);
    // With one crash job among the two, the comparison is true when b is the crash job, which
    // sorts other kinds to the front where dropping starts.
    return a_crash != b_crash ? b_crash : a.name < b.name;
  });
  over_cap_.Report("upload queue " + directory_ + " is over " + std::to_string(max_bytes_) +
                   " bytes; its oldest jobs are dropped until the host takes some");
  for (const Entry& job : jobs) {
    if (total <= max_bytes_) break;
    // A job claimed by another process meanwhile is not found under this name. It still takes up
    // space, so the total stays as it is.
    if (fs::remove(PathFromUtf8(JoinPath(directory_, job.name)), ec)) total -= job.size;
  }
}

void UploadQueue::Done(const UploadJob& job) {
  over_cap_.Clear();
  std::error_code ec;
  fs::remove(PathFromUtf8(job.claimed_path), ec);
  // Only crash reports ask for a move once sent.
  if (job.mark_from.empty() || job.mark_to.empty()) return;
  CrashReportDatabase::MarkSent(job.mark_from, job.mark_to);
}

// Back under its first name, the job also gets back its place in the order.
void UploadQueue::Release(const UploadJob& job) {
  std::error_code ec;
  fs::rename(PathFromUtf8(job.claimed_path), PathFromUtf8(job.original_path), ec);
}

void UploadQueue::Fail(const UploadJob& job) {
  std::string name = Utf8FromPath(PathFromUtf8(job.original_path).filename());
  MoveFile(job.claimed_path, JoinPath(JoinPath(directory_, "failed"), name));
}

void UploadQueue::ReclaimAbandoned() {
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(directory_), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    // For "a.job.claim-4242" the digits after the mark give 4242, and if that process is gone the
    // file becomes "a.job" again. A name with anything but a number there is left alone. If a live
    // process has since got the same id, the job waits until that one ends.
    size_t mark = name.rfind(kClaimMark);
    if (mark == std::string::npos) continue;
    uint64_t pid = 0;
    const char* digits = name.c_str() + mark + sizeof(kClaimMark) - 1;
    auto [end_ptr, perr] = std::from_chars(digits, name.c_str() + name.size(), pid);
    if (perr != std::errc() || *end_ptr != '\0') continue;
    if (ProcessMayBeAlive(pid)) continue;
    std::error_code rec;
    fs::rename(it->path(), PathFromUtf8(JoinPath(directory_, name.substr(0, mark))), rec);
  }
}

}  // namespace kelvo
