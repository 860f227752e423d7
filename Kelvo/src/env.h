// Identity: the global environment (who and what app) and the instance
// environment (which process), as the builders hand them over.
#ifndef KELVO_SRC_ENV_H_
#define KELVO_SRC_ENV_H_

#include <cstdint>
#include <string>

#include "kelvo/kelvo.h"

namespace kelvo {

struct GlobalEnv {
  int32_t app_id = 0;
  std::string host;
  std::string root_path;
  std::string did;
  std::string uid;
  std::string app_version;
  std::string channel;
  bool debug = false;
};

struct InstanceEnv {
  int32_t app_id = 0;
  std::string instance_name;
  std::string process_name;
  std::string pid;
};

// `key: value` lines for a crash report (values kept on one line).
std::string IdentityLines(const GlobalEnv& global, const InstanceEnv& instance);

class GlobalEnvBuilder final : public KelvoGlobalEnvBuilderBase {
 public:
  explicit GlobalEnvBuilder(int32_t app_id) { env_.app_id = app_id; }
  KelvoGlobalEnvBuilderBase* SetHost(const char* host) override;
  KelvoGlobalEnvBuilderBase* SetRootPathName(const char* root_path) override;
  KelvoGlobalEnvBuilderBase* SetDid(const char* did) override;
  KelvoGlobalEnvBuilderBase* SetUid(const char* uid) override;
  KelvoGlobalEnvBuilderBase* SetAppVersion(const char* version) override;
  KelvoGlobalEnvBuilderBase* SetChannel(const char* channel) override;
  GlobalEnv env() const;

 private:
  GlobalEnv env_;
};

class EnvBuilder final : public KelvoEnvBuilderBase {
 public:
  EnvBuilder(int32_t app_id, const char* instance_name);
  KelvoEnvBuilderBase* SetProcessName(const char* process_name) override;
  KelvoEnvBuilderBase* SetPid(const char* pid) override;
  const InstanceEnv& env() const { return env_; }

 private:
  InstanceEnv env_;
};

// The builders handed in are ours unless a caller made its own subclass;
// these give null for foreign ones.
const GlobalEnvBuilder* AsOurs(const KelvoGlobalEnvBuilderBase* builder);
const EnvBuilder* AsOurs(const KelvoEnvBuilderBase* builder);

bool ProcessDebugFlag();

}  // namespace kelvo

#endif  // KELVO_SRC_ENV_H_
