// One log line at one of five levels: printed on the console, then forwarded
// to the reporter. A Fatal line stops the process after both.
//
//   ORVEX_LOG(Info) << "[ORVEXSDK] started " << count;
//   ORVEX_LOG_FATAL << "Should not reached" << "Invalid MethodType.";
//
// Any thread may log at any time; each statement builds its own line.
#ifndef ORVEX_SDK_LOGGING_H_
#define ORVEX_SDK_LOGGING_H_

#include <cstdint>
#include <sstream>
#include <string>

namespace orvex {

enum class LogLevel : std::int8_t {
  Debug = 0,
  Info = 1,
  Warn = 2,
  Error = 3,
  Fatal = 4,
};

// Prints "[<name>]<text>\n" to the level's console stream with one write,
// then forwards `text` to the reporter under the tag "OrvexSDKNative".
// The first call of the process creates the reporter instance. A level
// outside the enumeration is a Fatal error. Never throws.
void EmitLogLine(LogLevel level, const std::string& text) noexcept;

// The line of an Info, Warn or Error statement whose text is
// "[<tag>]<message>": "(<thread id>) [<tag>]<message>", emitted as
// EmitLogLine does. Built without a stream, in a buffer the calling thread
// reuses, as OrvexWriteLog is called for every line a game writes. Null texts
// are empty. Never throws.
void EmitTaggedLine(LogLevel level, const char* tag, const char* message) noexcept;

// Builds one line during one logging statement. Info, Warn and Error lines
// start with "(<thread id>) ", Fatal lines with "[<file>:<line>] ". Ending the
// statement emits the line; a Fatal line then aborts the process.
class LogMessage {
 public:
  LogMessage(LogLevel level, const char* file, int line);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;

  std::ostream& stream() { return stream_; }

 protected:
  // Prints and forwards the line, then aborts: the statement never completes.
  [[noreturn]] void EmitFatalAndAbort() noexcept;

 private:
  LogLevel level_;
  std::ostringstream stream_;
};

// A Fatal statement the compiler knows does not return.
class LogMessageFatal : public LogMessage {
 public:
  LogMessageFatal(const char* file, int line) : LogMessage(LogLevel::Fatal, file, line) {}
  [[noreturn]] ~LogMessageFatal() { EmitFatalAndAbort(); }
};

}  // namespace orvex

// The file name is the path the build records for the statement's unit.
#define ORVEX_LOG(level) ::orvex::LogMessage(::orvex::LogLevel::level, __FILE__, __LINE__).stream()
#define ORVEX_LOG_FATAL ::orvex::LogMessageFatal(__FILE__, __LINE__).stream()

#endif  // ORVEX_SDK_LOGGING_H_
