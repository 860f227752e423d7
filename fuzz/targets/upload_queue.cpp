// Jobs of the on-disk upload queue as a restart finds them: written by an
// older build, cut short by a crash, or damaged on disk. Claimed, released,
// failed and capped like the uploader does. Jobs are never completed here,
// since completing moves the files a job names.
// Input: up to three job files separated by NUL bytes.
#include "upload_queue.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> jobs = orvex_fuzz::SplitFields(data, size, 3);
  const std::string dir = orvex_fuzz::FreshDir("queue");
  static const char* const kNames[] = {"00000000000001-0000001-000000-crash.job",
                                       "00000000000002-0000001-000001-other.job",
                                       "00000000000003-0000001-000002-other.job.claim-999999"};
  for (size_t i = 0; i < jobs.size(); ++i) orvex_fuzz::WriteFile(dir + "/" + kNames[i], jobs[i]);

  kelvo::UploadQueue queue(dir, 4096);
  queue.ReclaimAbandoned();
  int claimed = 0;
  while (auto job = queue.ClaimOldest()) {
    if (job->endpoint.empty() || job->endpoint[0] != '/') __builtin_trap();
    if (++claimed > 8) __builtin_trap();  // each file is claimed once
    if (claimed == 1) {
      queue.Release(*job);
      if (auto again = queue.ClaimOldest()) queue.Fail(*again);
    } else {
      queue.Fail(*job);
    }
  }
  queue.Add("/v1/logs", std::string(size, 'x'));
  return 0;
}
