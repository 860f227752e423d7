// A Unity host simulator: the interface registry, the graphics interface with
// its renderer and device events, the Direct3D 11 interface handing out a
// device, and a log interface that records each message with its type, source
// file and line. Unity's tables are plain C functions, so one host is current
// per process at a time (the last one constructed).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "texbridge/com_ref.h"
#include "texbridge/unity_plugin_interface.h"

namespace unity_host {

struct LogEntry {
  int32_t type;
  std::string message;
  std::string file;
  int line;
};

class UnityHost {
 public:
  using LoadFn = void(UNITY_INTERFACE_API*)(IUnityInterfaces*);
  using UnloadFn = void(UNITY_INTERFACE_API*)();

  // `device` is what IUnityGraphicsD3D11::GetDevice returns (the host holds a
  // reference); `offerLog` false leaves IUnityLog out of the registry.
  UnityHost(UnityGfxRenderer renderer, ComRef<ID3D11Device> device, bool offerLog = true);
  ~UnityHost();
  UnityHost(const UnityHost&) = delete;
  UnityHost& operator=(const UnityHost&) = delete;

  static UnityHost* Current();

  void LoadPlugin(LoadFn load);
  // Calls the plugin's unload; the registry stays until the host ends.
  void UnloadPlugin(UnloadFn unload);
  // Calls every registered device event callback.
  void SendDeviceEvent(UnityGfxDeviceEventType event);

  void SetRenderer(UnityGfxRenderer renderer);
  void SetDevice(ComRef<ID3D11Device> device);
  ID3D11Device* device() const;
  IUnityInterfaces* interfaces() { return &interfaces_; }

  // Runs inside UnregisterDeviceEventCallback, before the callback is removed,
  // so a test can see what the plugin had done by then.
  void OnUnregister(std::function<void()> hook);

  size_t CallbackCount() const;
  std::vector<LogEntry> Logs() const;
  // Messages only, in order.
  std::vector<std::string> Messages() const;
  void ClearLogs();

 private:
  static IUnityInterface* UNITY_INTERFACE_API GetInterface(UnityInterfaceGUID guid);
  static void UNITY_INTERFACE_API RegisterInterface(UnityInterfaceGUID guid, IUnityInterface* ptr);
  static IUnityInterface* UNITY_INTERFACE_API GetInterfaceSplit(unsigned long long high,
                                                                unsigned long long low);
  static void UNITY_INTERFACE_API RegisterInterfaceSplit(unsigned long long high,
                                                         unsigned long long low,
                                                         IUnityInterface* ptr);
  static UnityGfxRenderer UNITY_INTERFACE_API GetRenderer();
  static void UNITY_INTERFACE_API RegisterCallback(IUnityGraphicsDeviceEventCallback callback);
  static void UNITY_INTERFACE_API UnregisterCallback(IUnityGraphicsDeviceEventCallback callback);
  static int UNITY_INTERFACE_API ReserveEventIDRange(int count);
  static ID3D11Device* UNITY_INTERFACE_API GetDevice();
  static void UNITY_INTERFACE_API Log(UnityLogType type, const char* message, const char* file,
                                      int line);

  struct Registration {
    UnityInterfaceGUID guid;
    IUnityInterface* ptr;
  };

  mutable std::mutex mutex_;
  UnityGfxRenderer renderer_;                                 // guarded by mutex_
  ComRef<ID3D11Device> device_;                               // guarded by mutex_
  std::vector<IUnityGraphicsDeviceEventCallback> callbacks_;  // guarded by mutex_
  std::vector<Registration> registry_;                        // guarded by mutex_
  std::vector<LogEntry> logs_;                                // guarded by mutex_
  int nextEventId_ = 0;                                       // guarded by mutex_
  std::function<void()> onUnregister_;                        // guarded by mutex_
  IUnityInterfaces interfaces_;
  IUnityGraphics graphics_;
  IUnityGraphicsD3D11 d3d11_;
  IUnityLog log_;
  UnityHost* previous_;
};

}  // namespace unity_host
