// The on-disk upload queue: one file per request, named so that a plain sort
// is arrival order. A job survives restarts until the host has taken it; a
// worker claims a job by renaming it, so two processes sharing the root path
// never send the same job at once.
#ifndef KELVO_SRC_UPLOAD_QUEUE_H_
#define KELVO_SRC_UPLOAD_QUEUE_H_

#include <cstdint>
#include <optional>
#include <string>

#include "diagnostics.h"

namespace kelvo {

struct UploadJob {
  std::string claimed_path;
  std::string original_path;
  std::string endpoint;   // "/v1/logs" and the like
  std::string mark_from;  // a crash report to move once sent, or empty
  std::string mark_to;
  std::string body;
};

class UploadQueue {
 public:
  // Past `max_bytes` the oldest jobs are dropped, crash reports last.
  UploadQueue(std::string directory, uint64_t max_bytes);
  const std::string& directory() const { return directory_; }

  bool Add(const std::string& endpoint, const std::string& body, const std::string& mark_from = {},
           const std::string& mark_to = {});
  std::optional<UploadJob> ClaimOldest();
  void Done(const UploadJob& job);     // the host has it
  void Release(const UploadJob& job);  // try again later
  void Fail(const UploadJob& job);     // the host refused it for good: kept under failed/
  // Returns jobs claimed by processes that are gone.
  void ReclaimAbandoned();

 private:
  void EnforceCap();

  const std::string directory_;
  const uint64_t max_bytes_;
  uint64_t counter_ = 0;
  OnceDiagnostic over_cap_;
};

}  // namespace kelvo

#endif  // KELVO_SRC_UPLOAD_QUEUE_H_
