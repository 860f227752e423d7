// Tunables read once per wrapper from the environment, so deployments and
// tests can point the reporter elsewhere and shorten its timers without a
// rebuild. Values out of range fall back to the defaults.
#ifndef KELVO_SRC_SETTINGS_H_
#define KELVO_SRC_SETTINGS_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace kelvo {

struct Settings {
  std::string host_override;            // KELVO_HOST; wins over the builder's host
  size_t log_segment_bytes = 4u << 20;  // KELVO_LOG_SEGMENT_BYTES
  size_t log_total_bytes = 32u << 20;   // KELVO_LOG_TOTAL_BYTES
  int64_t retry_min_ms = 2000;          // KELVO_RETRY_MIN_MS
  int64_t retry_max_ms = 300000;        // KELVO_RETRY_MAX_MS
  int64_t record_interval_ms = 0;       // KELVO_RECORD_INTERVAL_MS; 0 = the recorder's own
  int64_t request_timeout_ms = 30000;   // KELVO_REQUEST_TIMEOUT_MS
  uint64_t queue_bytes = 64u << 20;     // KELVO_QUEUE_BYTES; cap on the upload queue

  static Settings FromEnvironment();
};

// The host used when neither the environment nor the builder names one.
const char* DefaultHost();

}  // namespace kelvo

#endif  // KELVO_SRC_SETTINGS_H_
