#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <locale>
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

// "[<name>]<text>\n" in one write of a buffer the thread reuses: one call of
// the C runtime, which holds the stream's lock for it, so lines of other
// threads never split it.
void PrintConsoleLine(const LevelForm& form, const char* text, std::size_t length) {
  thread_local std::string line;
  line.clear();
  line.push_back('[');
  line.append(form.console_name, kConsoleNameLength);
  line.push_back(']');
  line.append(text, length);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), form.to_stderr ? stderr : stdout);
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

void AppendDecimal(std::string* out, std::uint64_t value) {
  char digits[20];
  char* end = digits + sizeof(digits);
  char* p = end;
  do {
    *--p = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  out->append(p, static_cast<std::size_t>(end - p));
}

}  // namespace

void EmitLogLine(LogLevel level, const std::string& text) noexcept {
  EmitLine(level, text.c_str());
}

void EmitTaggedLine(LogLevel level, const char* tag, const char* message) noexcept {
  try {
    // Reused by the thread's next line; EmitLine never comes back here.
    thread_local std::string text;
    text.clear();
    text.push_back('(');
    AppendDecimal(&text, platform::CurrentThreadId());
    text.append(") [");
    text.append(tag != nullptr ? tag : "");
    text.push_back(']');
    text.append(message != nullptr ? message : "");
    EmitLine(level, text.c_str());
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
