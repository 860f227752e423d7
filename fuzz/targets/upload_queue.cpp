// Jobs of the on-disk upload queue as a restart finds them: written by an
// older build, cut short by a crash, or damaged on disk. Claimed, released,
// completed, failed and capped like the uploader does. The run works in its
// scratch directory; a job is completed only when the crash report it names
// lies below it ("db/pending/NAME.kcrash"), since completing moves that file.
// Input: up to three job files separated by NUL bytes.
#include "upload_queue.h"

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Relative names in a job resolve inside the scratch directory.
  if (chdir(orvex_fuzz::ScratchRoot().c_str()) != 0) __builtin_trap();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> jobs = orvex_fuzz::SplitFields(data, size, 3);
  const std::string dir = orvex_fuzz::FreshDir("queue");
  const std::string db = orvex_fuzz::FreshDir("db");
  orvex_fuzz::FreshDir("db/pending");
  orvex_fuzz::WriteFile(db + "/pending/a.kcrash", "report");
  orvex_fuzz::WriteFile(db + "/pending/a.dmp", "dump");
  // No job may move a file that is not a crash report in pending/.
  orvex_fuzz::WriteFile(db + "/victim.txt", "stays");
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
    } else if (job->mark_from.empty() || job->mark_from.rfind("db/", 0) == 0) {
      queue.Done(*job);
    } else {
      queue.Fail(*job);
    }
  }
  if (access((db + "/victim.txt").c_str(), F_OK) != 0) __builtin_trap();
  queue.Add("/v1/logs", std::string(size, 'x'));
  return 0;
}
