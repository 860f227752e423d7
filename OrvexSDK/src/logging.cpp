#include "logging.h"

#include <cstdio>
#include <cstdlib>
#include <locale>

#include "kelvo_single_instance.h"
#include "platform.h"

namespace orvex {
namespace {

struct LevelForm {
  const char* console_name;  // always five characters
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

}  // namespace

void EmitLogLine(LogLevel level, const std::string& text) noexcept {
  KelvoSingleInstance* reporter = Reporter();
  const auto index = static_cast<int>(level);
  if (index < 0 || index >= static_cast<int>(std::size(kLevelForms))) {
    ORVEX_LOG_FATAL << "Should not reached"
                    << "Invalid LogLevel";
  }
  const LevelForm& form = kLevelForms[index];
  // One formatted write per line, so lines of other threads never split it.
  std::fprintf(form.to_stderr ? stderr : stdout, "[%s]%s\n", form.console_name, text.c_str());
  if (reporter != nullptr) {
    WrapperLease wrapper(&reporter->wrapper);
    if (wrapper) wrapper->WriteKeplog(form.reporter_level, kReporterTag, text.c_str());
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
