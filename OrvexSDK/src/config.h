// Process-wide configuration and identity: the configuration directory, the
// executable's directory and the application identity the reporter sends.
//
// No lock guards configDir or AppInfo: the game sets them from one thread
// (SetConfigDir, then InitAppInfo) before other calls into the library.
#ifndef ORVEX_SDK_CONFIG_H_
#define ORVEX_SDK_CONFIG_H_

#include <filesystem>
#include <functional>
#include <string>

namespace orvex {

// Where the library keeps its files; by default "Orvex" beside the host
// executable. Each long-lived object reads it once, when it is created.
extern std::filesystem::path configDir;

// Directory of the process's executable, trailing separator kept.
std::filesystem::path ExecutableDirectory();

// `exe` without its file name: everything after the last separator that
// follows the root goes, the separator stays; no such separator keeps the
// root only.
std::filesystem::path DirectoryOfExecutable(const std::filesystem::path& exe);

struct AppInfo {
  std::function<void(const char*)> onDidChanged;  // set by the reporter instance
  std::function<void(const char*)> onUidChanged;  // set by the reporter instance
  std::string did;                                // the machine id, or empty
  std::string uid = "orvexUnityCplusSdk";
};

// Created on first use (thread-safe), destroyed at process exit.
AppInfo& GetAppInfo();

// SetConfigDir's work; false when `dir` does not convert (configDir kept).
bool ReplaceConfigDir(const char* dir);
// The same, for UTF-8 text.
bool ReplaceConfigDirUtf8(const char* dir);

// InitAppInfo's work after its log line.
void UpdateAppInfo(const char* userId, const char* deviceId);

}  // namespace orvex

#endif  // ORVEX_SDK_CONFIG_H_
