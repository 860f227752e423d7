/*
 * Opens the log through _fsopen, as _SH_DENYNO permits shared access.
 */
#include <share.h>

#include "platform.h"

std::FILE* OpenSharedLogFile(const char* path) {
  return _fsopen(path, "w", _SH_DENYNO);
}
