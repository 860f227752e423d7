/*
 * Starts from the defaults in Settings and overlays the environment variables that are set.
 * ReadNumber writes its target only after the whole text parses and lies in range, so a bad value
 * is reported and the default stays. Limits that depend on each other are reconciled last, once
 * both are known.
 */
#include "settings.h"

#include <charconv>

#include "diagnostics.h"
#include "platform.h"

#ifndef KELVO_DEFAULT_HOST
#define KELVO_DEFAULT_HOST "https://reporter.orvex.invalid"
#endif

namespace kelvo {
namespace {

template <typename T>
void ReadNumber(const char* name, T min, T max, T* out) {
  std::string text = EnvironmentValue(name);
  if (text.empty()) return;
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Comparing `end` rejects trailing text, so "10s" is refused rather than read as 10; overflow
  // shows up in `ec`.
  if (ec != std::errc() || end != text.data() + text.size() || value < min || value > max) {
    ReportError(std::string("ignoring ") + name + "=" + text + " (out of range)");
    return;
  }
  *out = value;
}

}  // namespace

Settings Settings::FromEnvironment() {
  Settings s;
  s.host_override = EnvironmentValue("KELVO_HOST");
  ReadNumber<size_t>("KELVO_LOG_SEGMENT_BYTES", 4096, size_t{1} << 30, &s.log_segment_bytes);
  ReadNumber<size_t>("KELVO_LOG_TOTAL_BYTES", 8192, size_t{1} << 40, &s.log_total_bytes);
  ReadNumber<int64_t>("KELVO_RETRY_MIN_MS", 1, 3600000, &s.retry_min_ms);
  ReadNumber<int64_t>("KELVO_RETRY_MAX_MS", 1, 86400000, &s.retry_max_ms);
  ReadNumber<int64_t>("KELVO_RECORD_INTERVAL_MS", 1, 86400000, &s.record_interval_ms);
  ReadNumber<int64_t>("KELVO_REQUEST_TIMEOUT_MS", 100, 600000, &s.request_timeout_ms);
  ReadNumber<uint64_t>("KELVO_QUEUE_BYTES", 4096, uint64_t{1} << 40, &s.queue_bytes);
  // Each value can be valid alone yet contradict the other: a minimum of 600000 with the default
  // maximum of 300000 raises the maximum to 600000.
  if (s.retry_max_ms < s.retry_min_ms) s.retry_max_ms = s.retry_min_ms;
  if (s.log_total_bytes < s.log_segment_bytes) s.log_total_bytes = s.log_segment_bytes;
  return s;
}

const char* DefaultHost() {
  return KELVO_DEFAULT_HOST;
}

}  // namespace kelvo
