// Texbridge's exports: the Unity plugin entry points and the texture bridge
// that the game's managed code calls. C linkage, no name decoration.
// The C# declarations of these functions must match this file.
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "texbridge/unity_plugin_interface.h"

#if defined(TEXBRIDGE_BUILDING)
#define TEXBRIDGE_API TEXBRIDGE_EXPORT
#else
#define TEXBRIDGE_API TEXBRIDGE_IMPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// Called by Unity when it loads and unloads the plugin.
TEXBRIDGE_API void UNITY_INTERFACE_API UnityPluginLoad(IUnityInterfaces* unityInterfaces);
TEXBRIDGE_API void UNITY_INTERFACE_API UnityPluginUnload(void);

// The render event hook: GetRenderEventFunc returns DoRenderEvent, which does
// nothing for every id (no work is issued on the host's render thread).
TEXBRIDGE_API UnityRenderingEvent UNITY_INTERFACE_API GetRenderEventFunc(void);
TEXBRIDGE_API void UNITY_INTERFACE_API DoRenderEvent(int eventId);

// The render-thread copy. Direct3D 11's immediate context belongs to the
// thread Unity renders on, so a game thread queues its copy with
// queueUpdateTexture and Unity runs it in its render order: the game issues
// the function GetRenderEventAndDataFunc returns, with event id
// TEXBRIDGE_EVENT_COPY and the ticket as data, through
// CommandBuffer.IssuePluginEventAndData. Each ticket copies once; a ticket
// that is unknown, already used or dropped (destroy, init, device shutdown,
// unload) copies nothing and is logged.
#define TEXBRIDGE_EVENT_COPY 1
TEXBRIDGE_API UnityRenderingEventAndData UNITY_INTERFACE_API GetRenderEventAndDataFunc(void);

// Callback of testRawString: code, bytes (zero-terminated), byte count.
typedef void (*TexbridgeRawStringCallback)(int32_t code, const char* bytes, int32_t length);

// Builds the texture proxy on `device`, or on Unity's Direct3D 11 device when
// null; replaces (and ends) an existing proxy.
TEXBRIDGE_API void init(ID3D11Device* device);
TEXBRIDGE_API void destroy(void);
// Results are borrowed ID3D11ShaderResourceView pointers, valid until the
// handle is removed or the proxy ends; null on failure.
TEXBRIDGE_API void* createSharedTexture(HANDLE* outHandle, int32_t width, int32_t height,
                                        int32_t format);
TEXBRIDGE_API void* setSharedHandle(HANDLE sh, int32_t* width, int32_t* height, int32_t* format);
TEXBRIDGE_API bool removeUnusedHandle(HANDLE sh);
// Copies at once on the immediate context: only for callers on Unity's
// render thread (from their own render event).
TEXBRIDGE_API bool updateTexture(HANDLE sh, void* vozTex, void* unityTex);
// Checks the copy as updateTexture would and keeps it, with a reference of its
// own to both resources, until the render event runs it. Returns its ticket
// (an opaque non-null value, never an address), or null with an error line
// when the source or destination is missing or no resource, or when too many
// copies already wait for the render thread.
TEXBRIDGE_API void* queueUpdateTexture(HANDLE sh, void* vozTex, void* unityTex);
TEXBRIDGE_API bool testRawString(int32_t mode, TexbridgeRawStringCallback callback);

#ifdef __cplusplus
}
#endif
