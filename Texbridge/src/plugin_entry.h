// The plugin's face towards Unity: the process-wide PluginState that Unity's
// calls fill, and PluginLog, through which every message of Texbridge goes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "texbridge/unity_plugin_interface.h"

class VOZProxyD3D11;

// Written by the host's calls (UnityPluginLoad, UnityPluginUnload, the device
// event callback), read from any thread that calls an export: each field is an
// atomic read and written whole.
struct PluginRecord {
  std::atomic<IUnityInterfaces*> unityInterfaces{nullptr};  // borrowed from Unity
  std::atomic<IUnityGraphics*> graphics{nullptr};           // borrowed from Unity
  std::atomic<int32_t> renderer{kUnityGfxRendererNull};
  std::atomic<ID3D11Device*> device{nullptr};  // Unity's; no reference held
  std::atomic<IUnityLog*> unityLog{nullptr};   // null when Unity offers none
  // Owned; created, replaced and destroyed only by the texture bridge exports.
  std::atomic<VOZProxyD3D11*> proxy{nullptr};
  // Serialises creating, replacing and ending the proxy (init, destroy, and the
  // on-demand init of the forwarding exports, which may race on first use).
  std::mutex proxyMutex;
};

// Constant-initialised where the toolchain allows (see plugin_entry.cpp):
// ready before any static constructor of the host runs.
extern PluginRecord PluginState;

void UNITY_INTERFACE_API OnGraphicsDeviceEvent(UnityGfxDeviceEventType eventType);

// Formats one message and sends it to Unity's log when it is set, else to the
// log file. Safe from any thread; a message longer than the buffer is cut.
void PluginLog(int32_t type, const char* sourceFile, int sourceLine, const char* format, ...)
    TEXBRIDGE_PRINTF(4, 5);
// The file sink: "<temporary directory>/Texbridge.log", truncated by the first
// message of the process, one flushed line per message.
void WriteFileLog(const char* format, ...) TEXBRIDGE_PRINTF(1, 2);

#define TB_LOG(fmt, ...) \
  PluginLog(kUnityLogTypeLog, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
#define TB_ERROR(fmt, ...) \
  PluginLog(kUnityLogTypeError, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)

// Arguments for the log formats, sized as the Windows C runtime reads them:
// %llx takes all 64 bits, %lx and %x the low 32 (there `long` is 32-bit).
inline unsigned long long Hex64(const void* p) {
  return reinterpret_cast<uintptr_t>(p);
}
inline unsigned long HexLow32L(const void* p) {
  return static_cast<unsigned long>(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)));
}
inline unsigned int HexLow32(const void* p) {
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}
