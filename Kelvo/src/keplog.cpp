/*
 * Formats each log call as one text line and copies it into a mapped segment file at offset used_,
 * under mutex_. When a line no longer fits, OpenNextSegmentLocked finishes the segment, creates
 * the next one, smaller if the disk is short, and has EnforceCapLocked delete the oldest files
 * over the cap. The unused part of a live segment reads as NUL bytes, so reading goes through
 * CompactLines, and Files() passes used_ as the limit for the live one. The constructor recovers
 * segments of dead writers before it opens its own.
 */
#include "keplog.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "paths.h"

namespace kelvo {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxTagBytes = 256;
constexpr size_t kMaxTextBytes = 16 * 1024;
// After a failure, lines are dropped for this long without touching the disk, so an outage does
// not cost a file creation per line.
constexpr int64_t kRetryAfterFailureMs = 1000;
// While the disk lacks room for a whole segment, segments of half the size
// are tried, down to this; lines keep coming as long as any fits.
constexpr size_t kSmallestSegmentBytes = 4096;

struct CivilTime {
  int year, month, day, hour, minute, second, millis;
};

// Days since 1970-01-01 to a proleptic Gregorian date.
CivilTime ToCivil(int64_t ms) {
  // Plain division rounds toward zero, so times before 1970 need this floor: -1 ms becomes second
  // -1 with 999 ms, not second 0 with -1 ms.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int millis = static_cast<int>(ms - secs * 1000);
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so it does
  // not shift the months before it.
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  // An era is 400 years or 146097 days. Taking out the leap days first makes the division by 365
  // exact. For 1970-01-01, doe is 135080, which gives yoe 369 and doy 306.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and 153 is the length of five months in a row from March. For
  // doy 306 this gives 10, which is January; January and February belong to the next calendar
  // year, hence the added 1 in the year: 369 + 1600 + 1 = 1970.
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  int year = static_cast<int>(yoe + era * 400 + (month <= 2));
  return {year,
          month,
          day,
          static_cast<int>(rem / 3600),
          static_cast<int>(rem % 3600 / 60),
          static_cast<int>(rem % 60),
          millis};
}

// Writes exactly `width` digits and no terminator, and returns the position after them. 7 in width
// 3 is "007"; digits beyond the width are lost from the front.
char* PutDigits(char* p, unsigned value, int width) {
  for (int i = width - 1; i >= 0; --i) {
    p[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return p + width;
}

// Lays `t` out by `pattern`: each run of Y, M, D, h, m, s or f (year, month,
// day, hour, minute, second, milliseconds) is one zero-padded field as wide as
// the run; other characters are copied.
char* FormatCivil(char* p, const CivilTime& t, const char* pattern) {
  while (*pattern) {
    char c = *pattern;
    int width = 0;
    while (pattern[width] == c) ++width;
    int value = c == 'Y'   ? t.year
                : c == 'M' ? t.month
                : c == 'D' ? t.day
                : c == 'h' ? t.hour
                : c == 'm' ? t.minute
                : c == 's' ? t.second
                : c == 'f' ? t.millis
                           : -1;
    // -1 marks a character that is not a field letter.
    if (value < 0) {
      for (int i = 0; i < width; ++i) *p++ = c;
    } else {
      p = PutDigits(p, static_cast<unsigned>(value), width);
    }
    pattern += width;
  }
  return p;
}

void AppendDecimal(std::string* out, uint64_t value) {
  // The largest uint64_t has 20 digits, so 24 bytes are enough.
  char buf[24];
  char* end = buf + sizeof(buf);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out->append(p, static_cast<size_t>(end - p));
}

// "YYYY-MM-DD HH:MM:SS.mmm" in UTC; the part up to the seconds is cached per
// thread since it changes once a second.
void AppendTimestamp(std::string* out, int64_t ms) {
  // No second computed from a millisecond count can equal INT64_MIN, so the first call on each
  // thread fills the cache.
  thread_local int64_t cached_second = INT64_MIN;
  // Exactly the length of "YYYY-MM-DD hh:mm:ss" with no terminator, so it must change together
  // with that pattern.
  thread_local char cached[19];
  int64_t second = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  if (second != cached_second) {
    FormatCivil(cached, ToCivil(ms), "YYYY-MM-DD hh:mm:ss");
    cached_second = second;
  }
  out->append(cached, sizeof(cached));
  char millis[4] = {'.'};
  PutDigits(millis + 1, static_cast<unsigned>(ms - second * 1000), 3);
  out->append(millis, sizeof(millis));
}

// One call is one line: line breaks inside the text are written escaped.
void AppendOneLine(std::string* out, const char* text, size_t max_bytes) {
  if (!text) return;
  // Looks at most one byte past the limit: enough to know that the text is longer without walking
  // all of a huge string.
  size_t n = strnlen(text, max_bytes + 1);
  bool cut = n > max_bytes;
  if (cut) n = max_bytes;
  const char* end = text + n;
  // Start of the text not yet copied, so stretches between line breaks are appended in one piece.
  const char* run = text;
  for (const char* p = text; p < end; ++p) {
    if (*p == '\n' || *p == '\r') {
      out->append(run, static_cast<size_t>(p - run));
      out->append(*p == '\n' ? "\\n" : "\\r");
      run = p + 1;
    }
  }
  out->append(run, static_cast<size_t>(end - run));
  if (cut) out->append("...");
}

const char* LevelName(int level) {
  switch (level) {
    case 1:
      return "DEBUG";
    case 2:
      return "INFO";
    case 3:
      return "WARN";
    case 4:
      return "ERROR";
    default:
      return nullptr;
  }
}

void FormatLine(std::string* line, int64_t ms, int level, const char* tag, const char* text) {
  line->clear();
  AppendTimestamp(line, ms);
  line->push_back(' ');
  if (const char* name = LevelName(level)) {
    line->append(name);
  } else {
    // An unknown level still gets its line; the number shows what came in.
    line->append("LEVEL");
    // Going through uint32_t keeps a negative level short: -1 prints as LEVEL4294967295.
    AppendDecimal(line, static_cast<uint64_t>(static_cast<uint32_t>(level)));
  }
  line->push_back(' ');
  AppendDecimal(line, CurrentPid());
  line->push_back(' ');
  AppendDecimal(line, CurrentThreadId());
  line->append(" [");
  AppendOneLine(line, tag, kMaxTagBytes);
  line->append("] ");
  AppendOneLine(line, text, kMaxTextBytes);
  line->push_back('\n');
}

// Keeps whole lines only: a NUL marks space that was reserved but never (or
// only partly) written when the writer died, so the text before the last NUL
// of a line is a torn line and the text after it is the start of a whole one.
std::string CompactLines(const std::string& content) {
  // Without a NUL there is nothing to cut, and the content is returned as it is, even if the last
  // line has no newline.
  if (content.find('\0') == std::string::npos) return content;
  std::string out;
  out.reserve(content.size());
  size_t start = 0;
  while (start < content.size()) {
    size_t nl = content.find('\n', start);
    if (nl == std::string::npos) break;  // torn last line
    std::string_view chunk(content.data() + start, nl + 1 - start);
    size_t nul = chunk.rfind('\0');
    // With "a\nb\0\0c\n" the second chunk is "b\0\0c\n"; cutting through its last NUL leaves
    // "c\n", so the result is "a\nc\n".
    if (nul != std::string_view::npos) chunk.remove_prefix(nul + 1);
    if (chunk.size() > 1) out.append(chunk);
    start = nl + 1;
  }
  return out;
}

std::string ReadFilePrefix(const std::string& path, size_t limit) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return {};
  in.seekg(0, std::ios::end);
  // tellg gives -1 on failure, which would turn into a huge size without the max.
  auto size = static_cast<size_t>(std::max<std::streamoff>(0, in.tellg()));
  size = std::min(size, limit);
  std::string content(size, '\0');
  in.seekg(0);
  in.read(content.data(), static_cast<std::streamsize>(size));
  // The file may have become shorter since its size was taken; only the bytes really read are
  // kept.
  content.resize(static_cast<size_t>(std::max<std::streamsize>(0, in.gcount())));
  return content;
}

bool EndsWithNul(const std::string& path) {
  std::ifstream in(PathFromUtf8(path), std::ios::binary);
  if (!in) return false;
  // One byte is enough to spot a reserved tail. In an empty file the seek fails, then the read
  // fails too, and the answer is false.
  in.seekg(-1, std::ios::end);
  char c = 1;
  return in.get(c) && c == '\0';
}

bool IsOurFileName(const std::string& file, const std::string& name) {
  const std::string head = name + "_";
  const std::string tail = ".log";
  if (file.size() <= head.size() + tail.size() || file.compare(0, head.size(), head) != 0 ||
      file.compare(file.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  // Allowing just digits, '-' and '_' between name and ending keeps the logger "app" from claiming
  // "app_net_..." files, whose rest holds letters.
  for (size_t i = head.size(); i < file.size() - tail.size(); ++i) {
    char c = file[i];
    if (!(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
  }
  return true;
}

std::string RunPrefix(const std::string& name) {
  // 8 date digits, a dash and 9 time digits, without a terminator. The fixed width makes names
  // sort by start time.
  char stamp[18];
  FormatCivil(stamp, ToCivil(WallClockMs()), "YYYYMMDD-hhmmssfff");
  return name + "_" + std::string(stamp, sizeof(stamp)) + "-" + std::to_string(CurrentPid()) + "_";
}

}  // namespace

// Works byte by byte, so a letter of two UTF-8 bytes becomes two underscores. An empty name, "."
// and ".." cannot name a file and are replaced as a whole.
std::string SafeFileName(const std::string& name) {
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_';
    out.push_back(ok ? c : '_');
  }
  if (out.empty() || out == "." || out == "..") out = "kelvo";
  return out;
}

Keplog::Keplog(std::string directory, std::string name, size_t segment_bytes, size_t total_bytes)
    : directory_(std::move(directory)),
      name_(SafeFileName(name)),
      segment_bytes_(segment_bytes),
      total_bytes_(total_bytes) {
  PrepareProcessForLogging();
  run_prefix_ = RunPrefix(name_);
  std::error_code ec;
  fs::create_directories(PathFromUtf8(directory_), ec);
  // Must use the cleaned name_, since that is what the file names on disk start with.
  for (const LogFileSlice& slice : ListFiles(directory_, name_)) RecoverSegment(slice.path);
  std::lock_guard<std::mutex> lock(mutex_);
  OpenNextSegmentLocked();
}

Keplog::~Keplog() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (segment_) segment_->Finish(used_);
}

void Keplog::WriteLine(int level, const char* tag, const char* text) {
  // Built per call: a thread_local string would be freed after its storage
  // when a thread ends, in a DLL of the static Windows runtime.
  std::string line;
  line.reserve(256);
  FormatLine(&line, WallClockMs(), level, tag, text);
  // A line longer than a full segment would fit nowhere, so it is cut and its last byte becomes
  // the newline. This and the formatting happen before the lock, which then covers little more
  // than the copy.
  if (line.size() > segment_bytes_) {
    line.resize(segment_bytes_ - 1);
    line.push_back('\n');
  }
  std::lock_guard<std::mutex> lock(mutex_);
  // A line is not split over two segments: with 4000 of 4096 bytes used, a line of 120 bytes goes
  // to a new one.
  if (!segment_ || used_ + line.size() > segment_->size()) {
    if (!OpenNextSegmentLocked()) {
      ++dropped_;
      return;
    }
  }
  // A segment made smaller for a nearly full disk may not hold a long line
  // whole: it keeps its start.
  const size_t room = segment_->size() - used_;
  // The note about dropped lines can fill a very small new segment completely. The check also
  // guarantees n > 0 for the newline written at used_ + n - 1.
  if (room == 0) {
    ++dropped_;
    return;
  }
  const size_t n = std::min(line.size(), room);
  std::memcpy(segment_->data() + used_, line.data(), n);
  // The cut line gives up its last copied byte for a newline; otherwise the next line would run on
  // from it.
  if (n < line.size()) segment_->data()[used_ + n - 1] = '\n';
  used_ += n;
}

bool Keplog::OpenNextSegmentLocked() {
  // The old segment is closed before the retry check. During an outage segment_ therefore stays
  // null, and each WriteLine comes back here to see whether the wait is over.
  if (segment_) {
    segment_->Finish(used_);
    segment_.reset();
    segment_path_.clear();
  }
  int64_t now = WallClockMs();
  if (now < retry_at_ms_) return false;
  char seq[8];
  // Six padded digits keep the segments of a run in order by name: 12 becomes "000012".
  PutDigits(seq, sequence_ % 1000000, 6);
  std::string file = run_prefix_ + std::string(seq, 6) + ".log";
  std::string path = JoinPath(directory_, file);
  std::string error;
  bool no_room = false;
  auto segment = MappedSegment::Create(path, segment_bytes_, &error, &no_room);
  if (!segment && no_room) {
    // One report for the whole time the disk is short, whatever fits.
    failing_.Report("log file " + path + " cannot be written at its full size of " +
                    std::to_string(segment_bytes_) + " bytes (" + error +
                    "); smaller files take the lines, and lines are dropped when none fits, "
                    "until there is room");
    std::string smaller_error;
    // A segment size of 65536 tries 32768, 16384, 8192 and 4096, and stops early once one fits or
    // the failure is no longer about room. The separate error text keeps the full-size error for
    // the report below.
    for (size_t size = segment_bytes_ / 2; !segment && no_room && size >= kSmallestSegmentBytes;
         size /= 2) {
      segment = MappedSegment::Create(path, size, &smaller_error, &no_room);
    }
  }
  if (!segment) {
    retry_at_ms_ = now + kRetryAfterFailureMs;
    failing_.Report("log file " + path + " cannot be written (" + error +
                    "); lines are dropped until it can");
    return false;
  }
  // Must be read before the move below empties `segment`.
  const bool full_size = segment->size() == segment_bytes_;
  // Advances on success only, so a failed attempt tries the same file name again.
  ++sequence_;
  segment_ = std::move(segment);
  segment_path_ = path;
  used_ = 0;
  // Needs segment_ and segment_path_ already set, so that the new file is counted and is not
  // deleted.
  EnforceCapLocked();
  // Clear runs for a full-size segment only: a smaller one means the disk is still short, and
  // ending the condition there would repeat the report at each rotation. The note goes in first,
  // ahead of the line that caused the rotation.
  if ((full_size && failing_.Clear()) || dropped_ > 0) {
    std::string note;
    FormatLine(&note, now, 3, "kelvo", (std::to_string(dropped_) + " lines were dropped").c_str());
    if (note.size() <= segment_->size()) {
      std::memcpy(segment_->data(), note.data(), note.size());
      used_ = note.size();
    }
    dropped_ = 0;
  }
  return true;
}

void Keplog::EnforceCapLocked() {
  std::vector<LogFileSlice> files = ListFiles(directory_, name_);
  std::error_code ec;
  uint64_t total = 0;
  std::vector<std::pair<std::string, uint64_t>> sizes;
  for (const LogFileSlice& f : files) {
    uint64_t size =
        f.path == segment_path_ ? segment_->size() : fs::file_size(PathFromUtf8(f.path), ec);
    // On an error file_size returns the largest value, which must not enter the sum; such a file
    // counts as 0.
    if (ec) size = 0;
    sizes.emplace_back(f.path, size);
    total += size;
  }
  // Goes from the oldest on. With a cap of 100 and three files of 40, removing the first brings
  // 120 down to 80 and the loop ends. The total falls only after a successful removal, so a file
  // that cannot be deleted makes the next one go.
  for (const auto& [path, size] : sizes) {
    if (total <= total_bytes_) break;
    if (path == segment_path_) continue;
    if (fs::remove(PathFromUtf8(path), ec)) total -= size;
  }
}

std::vector<LogFileSlice> Keplog::ListFiles(const std::string& directory, const std::string& name) {
  std::vector<LogFileSlice> out;
  std::error_code ec;
  for (fs::directory_iterator it(PathFromUtf8(directory), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string file = Utf8FromPath(it->path().filename());
    if (!IsOurFileName(file, name)) continue;
    // SIZE_MAX stands for the whole file; ReadFilePrefix lowers it to the real size.
    out.push_back({Utf8FromPath(it->path()), file, SIZE_MAX});
  }
  // Names carry a padded start time and then a padded sequence number, so name order is age order.
  std::sort(out.begin(), out.end(),
            [](const LogFileSlice& a, const LogFileSlice& b) { return a.file_name < b.file_name; });
  return out;
}

std::vector<LogFileSlice> Keplog::Files() {
  std::vector<LogFileSlice> files = ListFiles(directory_, name_);
  std::lock_guard<std::mutex> lock(mutex_);
  for (LogFileSlice& f : files) {
    if (f.path == segment_path_) f.limit = used_;
  }
  return files;
}

void Keplog::RecoverSegment(const std::string& path) {
  // The cheap look at the last byte comes first. A segment that is not idle still has a writer and
  // must not be replaced under it.
  if (!EndsWithNul(path) || !SegmentIsIdle(path)) return;
  std::string lines = CompactLines(ReadFilePrefix(path, SIZE_MAX));
  // The lines go to a side file that is then renamed over the segment, so dying halfway leaves the
  // original in place. The ending is not ".log", so ListFiles passes over a leftover.
  std::string tmp = path + ".recover";
  {
    std::ofstream out(PathFromUtf8(tmp), std::ios::binary | std::ios::trunc);
    out.write(lines.data(), static_cast<std::streamsize>(lines.size()));
    if (!out.flush()) {
      std::error_code ec;
      fs::remove(PathFromUtf8(tmp), ec);
      ReportError("cannot recover log file " + path);
      return;
    }
  }
  std::error_code ec;
  fs::rename(PathFromUtf8(tmp), PathFromUtf8(path), ec);
  if (ec) ReportError("cannot recover log file " + path + ": " + ec.message());
}

std::string Keplog::ReadSlice(const LogFileSlice& slice, size_t max_tail_bytes) {
  std::string lines = CompactLines(ReadFilePrefix(slice.path, slice.limit));
  if (lines.size() > max_tail_bytes) {
    // Starts at a line boundary, not in the middle of a line. Of "aaa\nbbb\nccc\n" with a limit of
    // 6, the search from offset 6 finds the newline at 7, and "ccc\n" remains.
    size_t from = lines.find('\n', lines.size() - max_tail_bytes);
    lines.erase(0, from == std::string::npos ? lines.size() : from + 1);
  }
  return lines;
}

}  // namespace kelvo
