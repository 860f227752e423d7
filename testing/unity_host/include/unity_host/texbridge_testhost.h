/* texbridge_testhost: a C API over the Unity host simulator and the software
 * Direct3D 11 device, so that a managed test (for example the C# bindings
 * under Mono) can drive Texbridge without Unity and without Direct3D.
 *
 * Typical use:
 *   TestHost_Start(2, 1, 1);                        // Direct3D 11, Unity log, 11.1 device
 *   TestHost_LoadPlugin("/path/libTexbridge.so");   // dlopen + UnityPluginLoad
 *   HANDLE h = TestHost_CreateSharedTextureOnSecondDevice(64, 64, 87, bytes, n, 0);
 *   ... call Texbridge's exports (setSharedHandle(h, ...), updateTexture ...) ...
 *   TestHost_ReadTexture(view, out, capacity);      // bytes behind a view or texture
 *   TestHost_StartRenderThread();                   // then issue render events on it
 *   TestHost_Stop();                                // unload, release everything
 *   TestHost_LiveObjects() == 0                     // after the plugin's destroy()
 *
 * Threads: every function may be called from any thread; calls are serialised.
 * Pointers returned (devices, textures) stay owned by the host until
 * TestHost_Stop. Handles are Direct3D shared handles of the software device.
 * Formats are DXGI_FORMAT codes (87 B8G8R8A8_UNORM, 28 R8G8B8A8_UNORM, ...).
 */
#ifndef TEXBRIDGE_TESTHOST_H
#define TEXBRIDGE_TESTHOST_H

#include <stdint.h>

#if defined(TEXBRIDGE_TESTHOST_BUILDING)
#define TESTHOST_API __attribute__((visibility("default")))
#else
#define TESTHOST_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Creates Unity's device and a second device, and the host with `renderer`
 * (a UnityGfxRenderer code: 2 Direct3D 11, 4 none, ...). `offerLog` 0 leaves
 * IUnityLog out; `withDevice1` 0 makes Unity's device lack ID3D11Device1.
 * Stops a host that is running. Returns 1. */
TESTHOST_API int TestHost_Start(int32_t renderer, int32_t offerLog, int32_t withDevice1);
/* Unloads the plugin if loaded, releases every object the host holds and
 * closes the NT handles it made. */
TESTHOST_API void TestHost_Stop(void);

/* Unity's device (ID3D11Device*), or null before TestHost_Start. */
TESTHOST_API void* TestHost_UnityDevice(void);
/* The second device (ID3D11Device*): the producer of shared textures. */
TESTHOST_API void* TestHost_SecondDevice(void);

/* Loads the plugin at `path` (dlopen) and calls its UnityPluginLoad. 1 on
 * success, 0 when the library or its entry points are missing. */
TESTHOST_API int TestHost_LoadPlugin(const char* path);
/* Same with the entry points given directly (UnityPluginLoad, UnityPluginUnload). */
TESTHOST_API int TestHost_LoadPluginEntry(void* unityPluginLoad, void* unityPluginUnload);
TESTHOST_API void TestHost_UnloadPlugin(void);
/* Sends a device event (0 initialise, 1 shutdown, 2/3 reset) to the plugin. */
TESTHOST_API void TestHost_SendDeviceEvent(int32_t event);
/* The renderer the next initialise event reports. */
TESTHOST_API void TestHost_SetRenderer(int32_t renderer);

/* A texture made on the second device with `byteCount` bytes of contents
 * (width * height * bytes per pixel, or 0 for zeros), shared through a legacy
 * handle (`ntHandle` 0) or an NT-style handle (1). Returns the handle, or null. */
TESTHOST_API void* TestHost_CreateSharedTextureOnSecondDevice(int32_t width, int32_t height,
                                                              int32_t format, const uint8_t* bytes,
                                                              int32_t byteCount, int32_t ntHandle);
/* A texture on Unity's device (ID3D11Texture2D*), e.g. updateTexture's target. */
TESTHOST_API void* TestHost_CreateUnityTexture(int32_t width, int32_t height, int32_t format);

/* Copies the bytes behind a texture or view of either device into `out` (at
 * most `capacity`); returns the texture's byte size, or -1 for an unknown object. */
TESTHOST_API int32_t TestHost_ReadTexture(void* textureOrView, uint8_t* out, int32_t capacity);
/* Same for the texture behind a shared handle, opened on the second device. */
TESTHOST_API int32_t TestHost_ReadSharedTexture(void* handle, uint8_t* out, int32_t capacity);
/* Writes all bytes of the texture behind a shared handle (from the second
 * device). 1 on success. */
TESTHOST_API int TestHost_WriteSharedTexture(void* handle, const uint8_t* bytes, int32_t byteCount);

/* Unity's render thread: started here, stopped (after running what was
 * issued) by TestHost_Stop. Issuing queues the plugin's event-and-data
 * function `event` (a UnityRenderingEventAndData) with its id and data, as
 * CommandBuffer.IssuePluginEventAndData does; events run in issue order.
 * Issuing returns 0 when no render thread runs. */
TESTHOST_API void TestHost_StartRenderThread(void);
TESTHOST_API int TestHost_IssuePluginEventAndData(void* event, int32_t eventId, void* data);
/* Waits until every event issued so far has run. */
TESTHOST_API void TestHost_FlushRenderThread(void);
/* CopyResource calls on Unity's device context made on the render thread
 * (`onRenderThread` 1) or on any other thread (0). */
TESTHOST_API int64_t TestHost_UnityDeviceCopies(int32_t onRenderThread);

/* Messages the plugin sent to Unity's log. */
TESTHOST_API int32_t TestHost_LogCount(void);
/* Entry `index`: its type (0 error, 3 log) and line through the pointers, the
 * message (zero-terminated, cut at `capacity`) into `message`. Returns the
 * message's full length, or -1 when there is no such entry. */
TESTHOST_API int32_t TestHost_LogEntry(int32_t index, int32_t* type, char* message,
                                       int32_t capacity, int32_t* line);
TESTHOST_API void TestHost_ClearLogs(void);

/* Live COM objects of the software devices (0 when nothing leaks). */
TESTHOST_API int64_t TestHost_LiveObjects(void);

#ifdef __cplusplus
}
#endif

#endif
