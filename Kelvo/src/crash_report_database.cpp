/*
 * Keeps each crash report's state as the folder its file lies in, so a state change is a rename
 * and no index is kept. A caller lists the new reports, reads one's text, passes that text back to
 * find its dump, then marks it pending and later sent. Failed moves of a report are logged, not
 * returned, and the file stays where it was.
 */
#include "crash_report_database.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "diagnostics.h"
#include "paths.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

const char* DirOf(CrashReportState state) {
  switch (state) {
    case CrashReportState::kNew:
      return kCrashNewDir;
    case CrashReportState::kPending:
      return kCrashPendingDir;
    case CrashReportState::kSent:
      return kCrashSentDir;
  }
  // Reached only by a value outside the enumerators.
  return kCrashNewDir;
}

std::string ReadWholeFile(const std::string& path) {
  // Binary mode keeps dump bytes unchanged on Windows. A file that cannot be opened gives the
  // empty string.
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool MoveInto(const std::string& from, const std::string& to, std::error_code* ec) {
  fs::create_directories(PathFromUtf8(to).parent_path(), *ec);
  // The rename overwrites the error of the folder creation, so the result is the rename's alone;
  // without the target folder it fails too.
  fs::rename(PathFromUtf8(from), PathFromUtf8(to), *ec);
  return !*ec;
}

}  // namespace

// The newline in the search ties the key to a line start, and the last such line wins. In "a:
// 1\nminidump: none" the match for "minidump" is at 4, the value starts at 4 + 10 + 1 = 15, and
// without a closing newline it runs to the end.
std::string CrashReportField(const std::string& report, const std::string& key) {
  std::string needle = key + ": ";
  size_t at = report.rfind("\n" + needle);
  if (at == std::string::npos) return {};
  at += needle.size() + 1;
  return report.substr(at, report.find('\n', at) - at);
}

CrashReportDatabase::CrashReportDatabase(std::string directory)
    : directory_(std::move(directory)) {}

std::string CrashReportDatabase::PathOf(CrashReportState state, const std::string& file) const {
  return JoinPath(JoinPath(directory_, DirOf(state)), file);
}

std::vector<std::string> CrashReportDatabase::ListNew() const {
  std::vector<std::string> reports;
  std::error_code ec;
  // A missing folder gives an empty list; an error midway ends the loop with the names found so
  // far.
  for (fs::directory_iterator it(PathFromUtf8(JoinPath(directory_, kCrashNewDir)), ec), end;
       !ec && it != end; it.increment(ec)) {
    std::string name = Utf8FromPath(it->path().filename());
    if (name.size() > sizeof(kCrashReportExt) &&
        name.compare(name.size() - (sizeof(kCrashReportExt) - 1), std::string::npos,
                     kCrashReportExt) == 0) {
      reports.push_back(name);
    }
  }
  std::sort(reports.begin(), reports.end());
  return reports;
}

std::string CrashReportDatabase::ReadNew(const std::string& name) const {
  return ReadWholeFile(PathOf(CrashReportState::kNew, name));
}

CrashDumpFile CrashReportDatabase::NewDump(const std::string& name, const std::string& report,
                                           uint64_t max_bytes) const {
  CrashDumpFile dump;
  const std::string named = CrashReportField(report, "minidump");
  if (named.empty() || named == "none") return dump;
  const std::string own = CrashDumpNameFor(name);
  if (named != own) {
    ReportError("crash report " + name + " names the minidump \"" + named + "\" instead of " + own +
                "; the report goes without a dump");
    return dump;
  }
  const std::string path = PathOf(CrashReportState::kNew, own);
  std::error_code ec;
  // The size is checked before reading, so an oversized dump is never loaded into memory.
  const uint64_t size = fs::file_size(PathFromUtf8(path), ec);
  if (ec) {
    ReportError("minidump " + path + " of crash report " + name + " is missing");
    return dump;
  }
  dump.name = own;
  if (size > max_bytes) {
    ReportError("minidump " + path + " has " + std::to_string(size) + " bytes, more than " +
                std::to_string(max_bytes) + "; it stays on disk");
    dump.size = size;
    dump.too_large = true;
    return dump;
  }
  dump.bytes = ReadWholeFile(path);
  // Taken from the bytes read, so size and content agree even if the file changed since the check.
  dump.size = dump.bytes.size();
  return dump;
}

void CrashReportDatabase::MarkPending(const std::string& name, bool with_dump) const {
  std::error_code ec;
  if (!MoveInto(PathOf(CrashReportState::kNew, name), PathOf(CrashReportState::kPending, name),
                &ec)) {
    ReportError("crash report " + name + " cannot be moved to " + kCrashPendingDir +
                "/: " + ec.message() + "; the next start sends it again");
  }
  // Without the dump flag the dump stays in new/.
  if (!with_dump) return;
  const std::string dump = CrashDumpNameFor(name);
  if (!MoveInto(PathOf(CrashReportState::kNew, dump), PathOf(CrashReportState::kPending, dump),
                &ec)) {
    ReportError("minidump " + dump + " cannot be moved to " + kCrashPendingDir +
                "/: " + ec.message());
  }
}

void CrashReportDatabase::MarkSent(const std::string& pending_path, const std::string& sent_path) {
  std::error_code ec;
  if (!MoveInto(pending_path, sent_path, &ec)) {
    ReportError("crash report " + pending_path + " cannot be moved to " + sent_path + ": " +
                ec.message());
  }
  // Only the ending is swapped, so this works on whole paths: "pending/crash-1-2.kcrash" gives
  // "pending/crash-1-2.dmp".
  const std::string dump_from = CrashDumpNameFor(pending_path);
  const std::string dump_to = CrashDumpNameFor(sent_path);
  if (!dump_from.empty() && !dump_to.empty() && fs::exists(PathFromUtf8(dump_from), ec)) {
    MoveInto(dump_from, dump_to, &ec);
  }
}

}  // namespace kelvo
