#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale>
#include <memory>
#include <string>

#include "kelvo_single_instance.h"
#include "platform.h"

namespace orvex {
namespace {

constexpr std::size_t kConsoleNameLength = 5;

struct LevelForm {
  const char* console_name;  // always kConsoleNameLength characters
  bool to_stderr;
  kelvo::KEPLOG_LEVEL reporter_level;
};

// Indexed by LogLevel. Error and Fatal share the reporter's highest level.
constexpr LevelForm kLevelForms[] = {
    {"Debug", false, kelvo::KEPLOG_LEVEL_DEBUG}, {"Info ", false, kelvo::KEPLOG_LEVEL_INFO},
    {"Warn ", false, kelvo::KEPLOG_LEVEL_WARN},  {"Error", true, kelvo::KEPLOG_LEVEL_ERROR},
    {"Fatal", true, kelvo::KEPLOG_LEVEL_ERROR},
};

constexpr char kReporterTag[] = "OrvexSDKNative";

// The first line of the process creates the reporter; the reference is kept
// for the rest of the process. Null only while creation keeps failing.
KelvoSingleInstance* Reporter() noexcept {
  try {
    static KelvoSingleInstance& reporter = KelvoSingleInstance::GetInstance();
    return &reporter;
  } catch (...) {
    return nullptr;
  }
}

// A line laid out in a buffer of the thread's when it fits, on the heap when
// it does not. The thread's buffers are plain arrays: no destructor runs for
// them at thread or process end (the Windows loader runs those at unload,
// after it has stopped threads that may have held the heap's lock).
constexpr std::size_t kThreadLineBytes = 2048;

class LineBuffer {
 public:
  LineBuffer(char* fixed, std::size_t needed) : data_(fixed) {
    if (needed > kThreadLineBytes) {
      heap_.reset(new char[needed]);
      data_ = heap_.get();
    }
  }
  void Append(const char* bytes, std::size_t length) {
    std::memcpy(data_ + size_, bytes, length);
    size_ += length;
  }
  void Append(char c) { data_[size_++] = c; }
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;                    // the thread's array or heap_
  std::unique_ptr<char[]> heap_;  // only for a line longer than the array
  std::size_t size_ = 0;
};

// "[<name>]<text>\n" in one write: one call of the C runtime, which holds
// the stream's lock for it, so lines of other threads never split it.
void PrintConsoleLine(const LevelForm& form, const char* text, std::size_t length) {
  thread_local char fixed[kThreadLineBytes];
  LineBuffer line(fixed, length + kConsoleNameLength + 3);
  line.Append('[');
  line.Append(form.console_name, kConsoleNameLength);
  line.Append(']');
  line.Append(text, length);
  line.Append('\n');
  std::FILE* stream = form.to_stderr ? stderr : stdout;
  std::fwrite(line.data(), 1, line.size(), stream);
  // Standard error is not always unbuffered (the Windows C runtime buffers
  // it when it is a pipe or a file); its lines leave now, as a formatted
  // print's would, and before a Fatal line's abort.
  if (form.to_stderr) std::fflush(stream);
}

// `text` is a C string: the console line and the reporter's both end at its
// first NUL.
void EmitLine(LogLevel level, const char* text) noexcept {
  KelvoSingleInstance* reporter = Reporter();
  const auto index = static_cast<int>(level);
  if (index < 0 || index >= static_cast<int>(std::size(kLevelForms))) {
    ORVEX_LOG_FATAL << "Should not reached"
                    << "Invalid LogLevel";
  }
  const LevelForm& form = kLevelForms[index];
  try {
    PrintConsoleLine(form, text, std::strlen(text));
  } catch (...) {
    // Out of memory for the console copy: the reporter still gets the line.
  }
  if (reporter != nullptr) {
    WrapperLease wrapper(&reporter->wrapper);
    if (wrapper) wrapper->WriteKeplog(form.reporter_level, kReporterTag, text);
  }
}

}  // namespace

void EmitLogLine(LogLevel level, const std::string& text) noexcept {
  EmitLine(level, text.c_str());
}

void EmitTaggedLine(LogLevel level, const char* tag, const char* message) noexcept {
  try {
    if (tag == nullptr) tag = "";
    if (message == nullptr) message = "";
    char id[20];
    char* const id_end = id + sizeof(id);
    char* id_start = id_end;
    for (std::uint64_t value = platform::CurrentThreadId(); id_start == id_end || value != 0;
         value /= 10) {
      *--id_start = static_cast<char>('0' + value % 10);
    }
    const auto id_length = static_cast<std::size_t>(id_end - id_start);
    const std::size_t tag_length = std::strlen(tag);
    const std::size_t message_length = std::strlen(message);
    // Reused by the thread's next line; EmitLine never comes back here.
    thread_local char fixed[kThreadLineBytes];
    LineBuffer text(fixed, id_length + tag_length + message_length + 6);
    text.Append('(');
    text.Append(id_start, id_length);
    text.Append(") [", 3);
    text.Append(tag, tag_length);
    text.Append(']');
    text.Append(message, message_length);
    text.Append('\0');
    EmitLine(level, text.data());
  } catch (...) {
    // Losing one line is better than ending the game.
  }
}

LogMessage::LogMessage(LogLevel level, const char* file, int line) : level_(level) {
  // The game may change the global locale; log texts keep the plain form.
  stream_.imbue(std::locale::classic());
  if (level == LogLevel::Fatal) {
    stream_ << '[' << (file != nullptr ? file : "") << ':' << line << "] ";
  } else {
    stream_ << '(' << platform::CurrentThreadId() << ") ";
  }
}

LogMessage::~LogMessage() {
  if (level_ == LogLevel::Fatal) EmitFatalAndAbort();
  try {
    EmitLogLine(level_, stream_.str());
  } catch (...) {
    // Losing one line is better than ending the game.
  }
}

void LogMessage::EmitFatalAndAbort() noexcept {
  // An exception here ends the process too: this function is noexcept.
  EmitLogLine(level_, stream_.str());
  // abort() skips stdio's flush; keep the lines already printed.
  std::fflush(stdout);
  std::abort();
}

}  // namespace orvex
