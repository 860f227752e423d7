/*
 * Keeps the process's configuration directory and application identity. The directory starts out
 * beside the executable, and both setters replace it through one shared routine, differing only in
 * how they convert the text. The identity is built on first use around the machine id, then
 * updated in place, with change handlers told before the upload.
 */
#include "config.h"

#include <string_view>

#include "kelvo_single_instance.h"
#include "platform.h"

namespace orvex {
namespace {

namespace fs = std::filesystem;

bool IsSeparator(fs::path::value_type c) {
  return c == fs::path::value_type('/') || c == fs::path::preferred_separator;
}

// Runs during static initialisation, where an escaping exception would end the process, so a
// failure falls back to a relative path.
fs::path DefaultConfigDir() noexcept {
  try {
    return ExecutableDirectory() / "Orvex";
  } catch (...) {
    return fs::path("Orvex");
  }
}

AppInfo MakeAppInfo() {
  AppInfo info;
  info.did = platform::MachineId();
  return info;
}

}  // namespace

// Set at load, before any export can run.
fs::path configDir = DefaultConfigDir();

fs::path ExecutableDirectory() {
  return DirectoryOfExecutable(platform::ExecutablePath());
}

fs::path DirectoryOfExecutable(const fs::path& exe) {
  const fs::path::string_type& text = exe.native();
  const size_t root_length = exe.root_path().native().size();
  // Stopping at the root keeps it whole: "/opt/game/run" gives "/opt/game/", while "/run" finds no
  // separator past the root and gives "/".
  for (size_t i = text.size(); i > root_length; --i) {
    if (IsSeparator(text[i - 1])) return fs::path(text.substr(0, i));
  }
  return exe.root_path();
}

AppInfo& GetAppInfo() {
  static AppInfo info = MakeAppInfo();
  return info;
}

namespace {

bool ReplaceConfigDirWith(const char* dir, std::optional<fs::path> (*convert)(const char*) noexcept) {
  // Null or empty text counts as success and leaves configDir as it was.
  if (dir == nullptr || *dir == '\0') return true;
  std::optional<fs::path> path = convert(dir);
  if (!path) return false;
  configDir = std::move(*path);
  return true;
}

}  // namespace

bool ReplaceConfigDir(const char* dir) {
  return ReplaceConfigDirWith(dir, &platform::NarrowToPath);
}

bool ReplaceConfigDirUtf8(const char* dir) {
  return ReplaceConfigDirWith(dir, &platform::Utf8ToPath);
}

void UpdateAppInfo(const char* userId, const char* deviceId) {
  AppInfo& info = GetAppInfo();
  // A handler is unset when the reporter's "Ventry" step failed: the new id
  // is kept all the same.
  if (deviceId != nullptr && *deviceId != '\0' && info.did != deviceId) {
    // Stored before the handler runs, so a handler reading GetAppInfo sees the new id.
    info.did = deviceId;
    if (info.onDidChanged) info.onDidChanged(deviceId);
  }
  if (userId != nullptr && *userId != '\0' && info.uid != userId) {
    info.uid = userId;
    if (info.onUidChanged) info.onUidChanged(userId);
  }
  WrapperLease wrapper(&KelvoSingleInstance::GetInstance().wrapper);
  // Reached even when neither id changed.
  if (wrapper) wrapper->Upload();
}

}  // namespace orvex
