/*
 * Plays Unity's side of the native plugin interface. The constructor fills the interface tables
 * and registers them by GUID; a plugin gets the registry from LoadPlugin, looks up the others
 * through GetInterface and calls back into static functions. Those carry no host argument, so they
 * act on the host in `current`, and one must exist whenever a plugin calls. The mutex guards the
 * host's changing state and is not held while plugin callbacks or the unregister hook run.
 */
#include "unity_host/unity_host.h"

#include <algorithm>
#include <atomic>

namespace unity_host {
namespace {
std::atomic<UnityHost*> current{nullptr};

bool SameGuid(const UnityInterfaceGUID& a, const UnityInterfaceGUID& b) {
  return a.m_GUIDHigh == b.m_GUIDHigh && a.m_GUIDLow == b.m_GUIDLow;
}
}  // namespace

UnityHost::UnityHost(UnityGfxRenderer renderer, ComRef<ID3D11Device> device, bool offerLog)
    : renderer_(renderer), device_(std::move(device)) {
  interfaces_ = {GetInterface, RegisterInterface, GetInterfaceSplit, RegisterInterfaceSplit};
  graphics_ = {GetRenderer, RegisterCallback, UnregisterCallback, ReserveEventIDRange};
  // Only GetDevice is filled in; the null entries must not be called by a plugin under test.
  d3d11_ = {GetDevice, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  log_ = {Log};
  registry_.push_back({kIUnityGraphicsGuid, &graphics_});
  registry_.push_back({kIUnityGraphicsD3D11Guid, &d3d11_});
  // Without this entry GetInterface returns null for the log GUID, which lets a test cover a host
  // that offers no log.
  if (offerLog) registry_.push_back({kIUnityLogGuid, &log_});
  previous_ = current.exchange(this);
}

UnityHost::~UnityHost() {
  UnityHost* self = this;
  // Brings back the earlier host only if this one is still current: with A and then B created,
  // destroying B makes A current again. Hosts should therefore be destroyed in reverse order of
  // creation.
  current.compare_exchange_strong(self, previous_);
}

UnityHost* UnityHost::Current() {
  return current.load();
}

void UnityHost::LoadPlugin(LoadFn load) {
  load(&interfaces_);
}
void UnityHost::UnloadPlugin(UnloadFn unload) {
  unload();
}

void UnityHost::SendDeviceEvent(UnityGfxDeviceEventType event) {
  std::vector<IUnityGraphicsDeviceEventCallback> callbacks;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Works on a copy, so a callback can call GetRenderer, RegisterCallback or UnregisterCallback
    // without locking the mutex twice. A callback removed during the round is still called in it.
    callbacks = callbacks_;
  }
  for (auto callback : callbacks) callback(event);
}

void UnityHost::SetRenderer(UnityGfxRenderer renderer) {
  std::lock_guard<std::mutex> lock(mutex_);
  renderer_ = renderer;
}

void UnityHost::SetDevice(ComRef<ID3D11Device> device) {
  ComRef<ID3D11Device> previous;  // released after the lock is dropped
  std::lock_guard<std::mutex> lock(mutex_);
  previous = std::exchange(device_, std::move(device));
}

ID3D11Device* UnityHost::device() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return device_.get();
}

void UnityHost::OnUnregister(std::function<void()> hook) {
  std::lock_guard<std::mutex> lock(mutex_);
  onUnregister_ = std::move(hook);
}

size_t UnityHost::CallbackCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return callbacks_.size();
}

std::vector<LogEntry> UnityHost::Logs() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logs_;
}

std::vector<std::string> UnityHost::Messages() const {
  std::vector<std::string> messages;
  // Logs() locks and returns a copy, so this function must not hold the mutex itself.
  for (const LogEntry& entry : Logs()) messages.push_back(entry.message);
  return messages;
}

void UnityHost::ClearLogs() {
  std::lock_guard<std::mutex> lock(mutex_);
  logs_.clear();
}

IUnityInterface* UNITY_INTERFACE_API UnityHost::GetInterface(UnityInterfaceGUID guid) {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  for (const Registration& r : host->registry_)
    if (SameGuid(r.guid, guid)) return r.ptr;
  return nullptr;
}

void UNITY_INTERFACE_API UnityHost::RegisterInterface(UnityInterfaceGUID guid,
                                                      IUnityInterface* ptr) {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto& registry = host->registry_;
  // Drops an earlier entry for the same GUID first, so a GUID has at most one entry after this.
  // Registering null just removes it.
  registry.erase(std::remove_if(registry.begin(), registry.end(),
                                [&](const Registration& r) { return SameGuid(r.guid, guid); }),
                 registry.end());
  if (ptr) registry.push_back({guid, ptr});
}

IUnityInterface* UNITY_INTERFACE_API UnityHost::GetInterfaceSplit(unsigned long long high,
                                                                  unsigned long long low) {
  return GetInterface(UnityInterfaceGUID{high, low});
}

void UNITY_INTERFACE_API UnityHost::RegisterInterfaceSplit(unsigned long long high,
                                                           unsigned long long low,
                                                           IUnityInterface* ptr) {
  RegisterInterface(UnityInterfaceGUID{high, low}, ptr);
}

UnityGfxRenderer UNITY_INTERFACE_API UnityHost::GetRenderer() {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  return host->renderer_;
}

void UNITY_INTERFACE_API UnityHost::RegisterCallback(IUnityGraphicsDeviceEventCallback callback) {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  // Duplicates are kept: a callback registered twice is called twice for each device event.
  host->callbacks_.push_back(callback);
}

void UNITY_INTERFACE_API UnityHost::UnregisterCallback(IUnityGraphicsDeviceEventCallback callback) {
  UnityHost* host = Current();
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> lock(host->mutex_);
    hook = host->onUnregister_;
  }
  // Runs unlocked and before the removal, so the hook can call the host's locking methods and
  // still finds the callback registered.
  if (hook) hook();
  std::lock_guard<std::mutex> lock(host->mutex_);
  auto& callbacks = host->callbacks_;
  // Removes every copy of the callback, and does nothing if it was not registered.
  callbacks.erase(std::remove(callbacks.begin(), callbacks.end(), callback), callbacks.end());
}

int UNITY_INTERFACE_API UnityHost::ReserveEventIDRange(int count) {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  // Hands out consecutive, non-overlapping ranges: if the next id is 10, a count of 3 returns 10
  // and the following call returns 13.
  const int first = host->nextEventId_;
  host->nextEventId_ += count;
  return first;
}

ID3D11Device* UNITY_INTERFACE_API UnityHost::GetDevice() {
  return Current()->device();
}

void UNITY_INTERFACE_API UnityHost::Log(UnityLogType type, const char* message, const char* file,
                                        int line) {
  UnityHost* host = Current();
  std::lock_guard<std::mutex> lock(host->mutex_);
  // Null text is stored as an empty string, since a std::string must not be built from a null
  // pointer.
  host->logs_.push_back({type, message ? message : "", file ? file : "", line});
}

}  // namespace unity_host
