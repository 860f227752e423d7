// Unity's native plugin interface as Texbridge uses it, declared with the
// host's published layout: each interface is a table of function pointers,
// found in the registry by a 128-bit GUID given as two 64-bit halves (high half
// first). The host fills these tables; their member order must not change.
#pragma once

#include <stdint.h>

#include "texbridge/platform.h"

// Each function pointer and callback type below carries this calling convention, since host and
// plugin must agree on it wherever a platform has several.
#define UNITY_INTERFACE_API TEXBRIDGE_CALL
#define UNITY_INTERFACE_EXPORT TEXBRIDGE_EXPORT

#ifdef __cplusplus
extern "C" {
#endif

// Passed by value, so both field order and size are part of the binary contract with the host;
// swapped halves would name a different interface.
typedef struct UnityInterfaceGUID {
  unsigned long long m_GUIDHigh;
  unsigned long long m_GUIDLow;
} UnityInterfaceGUID;

// The registry hands out untyped pointers: callers cast to the table type themselves, and the
// compiler can't check that it matches the GUID they asked for.
typedef void IUnityInterface;

typedef struct IUnityInterfaces {
  IUnityInterface*(UNITY_INTERFACE_API* GetInterface)(UnityInterfaceGUID guid);
  void(UNITY_INTERFACE_API* RegisterInterface)(UnityInterfaceGUID guid, IUnityInterface* ptr);
  // Same lookup with the halves as separate integers, which avoids passing a struct by value.
  IUnityInterface*(UNITY_INTERFACE_API* GetInterfaceSplit)(unsigned long long guidHigh,
                                                           unsigned long long guidLow);
  void(UNITY_INTERFACE_API* RegisterInterfaceSplit)(unsigned long long guidHigh,
                                                    unsigned long long guidLow,
                                                    IUnityInterface* ptr);
} IUnityInterfaces;

// Values are the host's own numbers, with gaps for renderers not listed here, so GetRenderer may
// return a value without a name; PluginState keeps it as a plain int32_t.
typedef enum UnityGfxRenderer {
  kUnityGfxRendererD3D11 = 2,
  kUnityGfxRendererNull = 4,
  kUnityGfxRendererOpenGLES30 = 11,
  kUnityGfxRendererMetal = 16,
  kUnityGfxRendererOpenGLCore = 17,
  kUnityGfxRendererD3D12 = 18,
  kUnityGfxRendererVulkan = 21,
} UnityGfxRenderer;

// OnGraphicsDeviceEvent acts on Initialize and Shutdown; the two reset events fall through its
// default case.
typedef enum UnityGfxDeviceEventType {
  kUnityGfxDeviceEventInitialize = 0,
  kUnityGfxDeviceEventShutdown = 1,
  kUnityGfxDeviceEventBeforeReset = 2,
  kUnityGfxDeviceEventAfterReset = 3,
} UnityGfxDeviceEventType;

typedef void(UNITY_INTERFACE_API* IUnityGraphicsDeviceEventCallback)(
    UnityGfxDeviceEventType eventType);
typedef void(UNITY_INTERFACE_API* UnityRenderingEvent)(int eventId);
// What CommandBuffer.IssuePluginEventAndData calls on the render thread.
typedef void(UNITY_INTERFACE_API* UnityRenderingEventAndData)(int eventId, void* data);

typedef struct IUnityGraphics {
  UnityGfxRenderer(UNITY_INTERFACE_API* GetRenderer)(void);
  // Reports later events only, which is why UnityPluginLoad also calls the callback once by hand.
  void(UNITY_INTERFACE_API* RegisterDeviceEventCallback)(
      IUnityGraphicsDeviceEventCallback callback);
  // Takes the same function pointer that was registered. Without this call at unload the host
  // would keep a pointer into a library that is gone.
  void(UNITY_INTERFACE_API* UnregisterDeviceEventCallback)(
      IUnityGraphicsDeviceEventCallback callback);
  int(UNITY_INTERFACE_API* ReserveEventIDRange)(int count);
} IUnityGraphics;

// Opaque host types of the members Texbridge never calls.
typedef struct UnityRenderBufferOpaque* UnityRenderBuffer;
typedef unsigned int UnityTextureID;
// Forward declarations are enough, as the table below only passes pointers to these types.
struct ID3D11RenderTargetView;
struct IDXGISwapChain;

// Members that are never called still hold their slots: removing one would shift those after it,
// and a call would land in the wrong host function.
typedef struct IUnityGraphicsD3D11 {
  ID3D11Device*(UNITY_INTERFACE_API* GetDevice)(void);
  ID3D11Resource*(UNITY_INTERFACE_API* TextureFromRenderBuffer)(UnityRenderBuffer buffer);
  ID3D11Resource*(UNITY_INTERFACE_API* TextureFromNativeTexture)(UnityTextureID texture);
  struct ID3D11RenderTargetView*(UNITY_INTERFACE_API* RTVFromRenderBuffer)(
      UnityRenderBuffer surface);
  ID3D11ShaderResourceView*(UNITY_INTERFACE_API* SRVFromNativeTexture)(UnityTextureID texture);
  struct IDXGISwapChain*(UNITY_INTERFACE_API* GetSwapChain)(void);
  uint32_t(UNITY_INTERFACE_API* GetSyncInterval)(void);
  uint32_t(UNITY_INTERFACE_API* GetPresentFlags)(void);
} IUnityGraphicsD3D11;

// Numbered like Unity's LogType, where 1 is Assert, which has no name here. PluginLog casts its
// int32_t argument to this type unchecked.
typedef enum UnityLogType {
  kUnityLogTypeError = 0,
  kUnityLogTypeWarning = 2,
  kUnityLogTypeLog = 3,
  kUnityLogTypeException = 4,
} UnityLogType;

typedef struct IUnityLog {
  // The message arrives already formatted; PluginLog expands its arguments into a local buffer
  // first.
  void(UNITY_INTERFACE_API* Log)(UnityLogType type, const char* message, const char* fileName,
                                 const int fileLine);
} IUnityLog;

#ifdef __cplusplus
}  // extern "C"

// The first value fills m_GUIDHigh. These constants are C++ only, and inline lets several source
// files include them without duplicate definitions.
inline constexpr UnityInterfaceGUID kIUnityGraphicsGuid = {0x7CBA0A9CA4DDB544ULL,
                                                           0x8C5AD4926EB17B11ULL};
inline constexpr UnityInterfaceGUID kIUnityGraphicsD3D11Guid = {0xAAB37EF87A87D748ULL,
                                                                0xBF76967F07EFB177ULL};
inline constexpr UnityInterfaceGUID kIUnityLogGuid = {0x9E7507FA5B444D5DULL, 0x92FB979515EA83FCULL};

static_assert(sizeof(UnityInterfaceGUID) == 16, "UnityInterfaceGUID is two 64-bit halves");
// Catches an added or missing member, for example 32 bytes for four pointers on a 64-bit build,
// but not two members swapped.
static_assert(sizeof(IUnityInterfaces) == 4 * sizeof(void*), "IUnityInterfaces table layout");
static_assert(sizeof(IUnityGraphics) == 4 * sizeof(void*), "IUnityGraphics table layout");
static_assert(sizeof(IUnityGraphicsD3D11) == 8 * sizeof(void*), "IUnityGraphicsD3D11 table layout");
static_assert(sizeof(IUnityLog) == sizeof(void*), "IUnityLog table layout");
#endif
