/*
 * Copies the caller's C strings into plain GlobalEnv and InstanceEnv structs and renders the two
 * as the identity block of a crash report. Each setter replaces one field and returns the builder,
 * so calls chain in no fixed order and the last value given for a field wins. The debug flag works
 * differently: it is one atomic for the whole process, and GlobalEnvBuilder::env() copies its
 * current value into the struct it returns.
 */
#include "env.h"

#include <atomic>

#include "diagnostics.h"

namespace kelvo {
namespace {

std::atomic<bool> g_process_debug{false};

// Constructing a std::string from a null pointer is undefined, so null is stored as an empty
// string.
std::string Text(const char* text) {
  return text ? std::string(text) : std::string();
}

// Crash reports are line based: a value must not start a new line.
std::string OneLine(const std::string& value) {
  std::string out = value;
  for (char& c : out) {
    // Replaced one for one: "a\r\nb" becomes "a", two spaces and "b".
    if (c == '\n' || c == '\r') c = ' ';
  }
  return out;
}

}  // namespace

bool ProcessDebugFlag() {
  return g_process_debug.load(std::memory_order_relaxed);
}

std::string IdentityLines(const GlobalEnv& g, const InstanceEnv& i) {
  std::string out;
  auto line = [&out](const char* key, const std::string& value) {
    out += key;
    out += ": ";
    out += OneLine(value);
    out += "\n";
  };
  line("app_id", std::to_string(g.app_id));
  line("did", g.did);
  line("uid", g.uid);
  line("app_version", g.app_version);
  line("channel", g.channel);
  line("instance_name", i.instance_name);
  line("process_name", i.process_name);
  line("process_pid", i.pid);
  return out;
}

KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetHost(const char* host) {
  env_.host = Text(host);
  return this;
}
KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetRootPathName(const char* root_path) {
  env_.root_path = Text(root_path);
  return this;
}
KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetDid(const char* did) {
  env_.did = Text(did);
  return this;
}
KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetUid(const char* uid) {
  env_.uid = Text(uid);
  return this;
}
KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetAppVersion(const char* version) {
  env_.app_version = Text(version);
  return this;
}
KelvoGlobalEnvBuilderBase* GlobalEnvBuilder::SetChannel(const char* channel) {
  env_.channel = Text(channel);
  return this;
}
GlobalEnv GlobalEnvBuilder::env() const {
  GlobalEnv out = env_;
  // A snapshot: a later SetIsDebug does not reach a struct already handed out.
  out.debug = ProcessDebugFlag();
  return out;
}

EnvBuilder::EnvBuilder(int32_t app_id, const char* instance_name) {
  env_.app_id = app_id;
  env_.instance_name = Text(instance_name);
}
KelvoEnvBuilderBase* EnvBuilder::SetProcessName(const char* process_name) {
  env_.process_name = Text(process_name);
  return this;
}
KelvoEnvBuilderBase* EnvBuilder::SetPid(const char* pid) {
  env_.pid = Text(pid);
  return this;
}

const GlobalEnvBuilder* AsOurs(const KelvoGlobalEnvBuilderBase* builder) {
  // dynamic_cast of null is null, so callers cannot tell a null builder from a foreign one.
  return dynamic_cast<const GlobalEnvBuilder*>(builder);
}
const EnvBuilder* AsOurs(const KelvoEnvBuilderBase* builder) {
  return dynamic_cast<const EnvBuilder*>(builder);
}

void KelvoGlobalEnvBuilderBase::SetIsDebug(bool is_debug) {
  g_process_debug.store(is_debug, std::memory_order_relaxed);
  SetDebugDiagnostics(is_debug);
}

}  // namespace kelvo
