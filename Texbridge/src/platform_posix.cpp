/*
 * Stands in for the Windows calls Texbridge needs on POSIX systems: log file opening, temporary
 * directory lookup and per-thread apartment counting.
 */
#include <cstdlib>
#include <cstring>

#include "platform.h"
#include "texbridge/platform.h"

std::FILE* OpenSharedLogFile(const char* path) {
  return std::fopen(path, "w");
}

DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer) {
  const char* dir = std::getenv("TMPDIR");
  if (!dir || !*dir) dir = "/tmp";
  const size_t length = std::strlen(dir);
  const bool needsSlash = dir[length - 1] != '/';
  const size_t total = length + (needsSlash ? 1 : 0);
  // With TMPDIR "/var/tmp", total is 9: a buffer under 10 bytes gets 10 back, a larger one is
  // filled and 9 returned.
  if (total + 1 > nBufferLength || !lpBuffer) return static_cast<DWORD>(total + 1);
  std::memcpy(lpBuffer, dir, length);
  if (needsSlash) lpBuffer[length] = '/';
  lpBuffer[total] = '\0';
  return static_cast<DWORD>(total);
}

namespace {
struct Apartment {
  int count = 0;
  RO_INIT_TYPE mode = RO_INIT_MULTITHREADED;
};
thread_local Apartment apartment;
}  // namespace

extern "C" HRESULT RoInitialize(RO_INIT_TYPE initType) {
  if (apartment.count > 0) {
    // A refused call isn't counted, so it needs no RoUninitialize; S_FALSE does. At count 0 the
    // mode may change.
    if (apartment.mode != initType) return RPC_E_CHANGED_MODE;
    ++apartment.count;
    return S_FALSE;
  }
  apartment.mode = initType;
  apartment.count = 1;
  return S_OK;
}

extern "C" void RoUninitialize() {
  if (apartment.count > 0) --apartment.count;
}
