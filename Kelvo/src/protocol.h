// The wire protocol: every body Kelvo sends to the reporter host and the one
// answer it reads, one function per message of README-protocol.md, in its
// order. Pure text work: callers pass the time and the identity of the
// event, so each message is built the same on every thread.
#ifndef KELVO_SRC_PROTOCOL_H_
#define KELVO_SRC_PROTOCOL_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "env.h"

namespace kelvo {

inline constexpr char kLogsEndpoint[] = "/v1/logs";
inline constexpr char kCrashEndpoint[] = "/v1/crash";
inline constexpr char kLaunchEndpoint[] = "/v1/launch";
inline constexpr char kRecordsEndpoint[] = "/v1/records";
inline constexpr char kCommandEndpoint[] = "/v1/command";

inline constexpr char kCommandUploadLogs[] = "upload_logs";
inline constexpr char kCommandLaunchReport[] = "launch_report";

// `"identity":{...},"instance":{...}`: who sent a body, at the time of the
// event; every body carries it.
std::string IdentityJson(const GlobalEnv& global, const InstanceEnv& instance);

// /v1/logs: the lines of one log file from byte `offset` on.
std::string LogsBody(const std::string& identity, int64_t time_ms, std::string_view file,
                     uint64_t offset, std::string_view content);

// One log file of a crashed run, as the crash body carries it.
struct CrashLogPart {
  std::string file;
  std::string content;
};

// The minidump of a crash, as the crash body names it: `file` empty for none;
// `omitted` for one that stays on disk (too large), else `bytes` travel.
struct CrashDumpPart {
  std::string file;
  uint64_t size = 0;
  bool omitted = false;
  std::string bytes;
};

// /v1/crash: a report with that run's logs (in file order) and its dump.
std::string CrashBody(const std::string& identity, int64_t time_ms, std::string_view report_id,
                      std::string_view report, const std::vector<CrashLogPart>& logs,
                      const CrashDumpPart& dump);

// /v1/launch.
std::string LaunchBody(const std::string& identity, int64_t time_ms);

// One record of /v1/records, also the line a recorder keeps on disk.
std::string RecordJson(int64_t time_ms, std::string_view category, std::string_view log,
                       int importance);
// /v1/records: one recorder's batch of RecordJson objects.
std::string RecordsBody(const std::string& identity, int64_t time_ms, int64_t interval_ms,
                        int level, const std::vector<std::string>& records);

// The query of the cloud command poll (`GET /v1/command?<query>`).
std::string CommandQuery(const GlobalEnv& global, const InstanceEnv& instance);
// The command of a poll's answer, or empty for none.
std::string CommandFromAnswer(std::string_view answer);

}  // namespace kelvo

#endif  // KELVO_SRC_PROTOCOL_H_
