// The C-linkage factories: each checks its arguments, forwards to one object
// and lets no exception out.
#include <new>

#include "diagnostics.h"
#include "env.h"
#include "wrapper.h"

using kelvo::KelvoEnvBuilderBase;
using kelvo::KelvoGlobalEnvBuilderBase;
using kelvo::KelvoWrapperBase;

extern "C" {

KELVO_EXPORT KelvoWrapperBase* CreateKelvoWrapper() {
  try {
    // The constructor may throw, and an exception must not cross the C boundary; the caller sees
    // null instead.
    return new kelvo::KelvoWrapper();
  } catch (...) {
    kelvo::ReportError("CreateKelvoWrapper failed");
    return nullptr;
  }
}

KELVO_EXPORT KelvoGlobalEnvBuilderBase* CreateKelvoGlobalEnvBuilder(int32_t app_id) {
  // The nothrow form turns a failed allocation into null. CreateKelvoEnvBuilder needs a try block
  // instead, because its constructor also copies a string and can run out of memory there.
  return new (std::nothrow) kelvo::GlobalEnvBuilder(app_id);
}

KELVO_EXPORT KelvoEnvBuilderBase* CreateKelvoEnvBuilder(int32_t app_id, const char* instance_name) {
  try {
    return new kelvo::EnvBuilder(app_id, instance_name);
  } catch (...) {
    return nullptr;
  }
}

KELVO_EXPORT void DestroyKelvoWrapper(KelvoWrapperBase** wrapper) {
  // A handle that was already cleared is accepted, so destroying twice through the same variable
  // does nothing the second time.
  if (!wrapper || !*wrapper) return;
  try {
    delete *wrapper;
  } catch (...) {
    kelvo::ReportError("DestroyKelvoWrapper failed");
  }
  *wrapper = nullptr;
}

KELVO_EXPORT void DestroyKelvoGlobalEnvBuilder(KelvoGlobalEnvBuilderBase** builder) {
  if (!builder) return;
  // Deleting null does nothing, so an empty handle needs no check of its own.
  delete *builder;
  *builder = nullptr;
}

KELVO_EXPORT void DestroyKelvoEnvBuilder(KelvoEnvBuilderBase** builder) {
  if (!builder) return;
  delete *builder;
  *builder = nullptr;
}

}  // extern "C"
