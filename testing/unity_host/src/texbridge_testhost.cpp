/*
 * Offers a simulated Unity host, two soft_d3d11 devices and a render thread as C functions over
 * one shared state. TestHost_Start builds a fresh set, a plugin is then loaded into the host, and
 * TestHost_Stop takes everything down. The mutex stays held while plugin code runs in load, unload
 * or a device event, so that code must not call back into a function here that locks it. Textures
 * and handles given out belong to the state until the stop.
 */
#include "unity_host/texbridge_testhost.h"

#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "soft_d3d11/soft_d3d11.h"
#include "unity_host/render_thread.h"
#include "unity_host/unity_host.h"

namespace {

struct TestHostState {
  std::mutex mutex;
  std::unique_ptr<unity_host::UnityHost> host;  // guarded by mutex, as is the rest
  ComRef<ID3D11Device> unityDevice;
  ComRef<ID3D11Device> secondDevice;
  std::vector<ComRef<ID3D11Texture2D>> textures;  // kept until Stop
  // Closed by StopLocked. Legacy handles are not put here, since they are not closed.
  std::vector<HANDLE> ntHandles;
  unity_host::UnityHost::UnloadFn unload = nullptr;
  // Null when the plugin came in through TestHost_LoadPluginEntry, so no library is closed for it.
  void* library = nullptr;
  std::unique_ptr<unity_host::RenderThread> renderThread;
};

TestHostState& State() {
  static TestHostState* state = new TestHostState;  // outlives every caller
  return *state;
}

// The caller holds the mutex. The unload entry point runs before dlclose because its code may live
// in that library, and clearing both fields makes a second call do nothing.
void UnloadLocked(TestHostState& s) {
  if (s.host && s.unload) s.host->UnloadPlugin(s.unload);
  s.unload = nullptr;
  if (s.library) dlclose(s.library);
  s.library = nullptr;
}

void StopLocked(TestHostState& s) {
  // Events still issued run while the plugin is loaded.
  s.renderThread.reset();
  // The host must still exist here, as the plugin's unload may unregister its callbacks through
  // UnityHost::Current().
  UnloadLocked(s);
  for (HANDLE h : s.ntHandles) soft_d3d11::CloseNtHandle(h);
  s.ntHandles.clear();
  s.textures.clear();
  if (s.host) s.host->SetDevice(nullptr);
  s.host.reset();
  s.unityDevice.reset();
  s.secondDevice.reset();
}

// Returns the full size whatever was copied, so null `out` asks for the size alone: 64 bytes with
// a capacity of 16 copy 16 and return 64.
int32_t CopyOut(const std::vector<uint8_t>& bytes, uint8_t* out, int32_t capacity) {
  if (out && capacity > 0)
    std::memcpy(out, bytes.data(), std::min<size_t>(bytes.size(), size_t(capacity)));
  return static_cast<int32_t>(bytes.size());
}

// The shared texture behind `handle`, opened on the second device.
ComRef<ID3D11Texture2D> OpenOnSecondDevice(TestHostState& s, void* handle) {
  ComRef<ID3D11Texture2D> texture;
  if (!s.secondDevice) return texture;
  auto* device1 = static_cast<ID3D11Device1*>(s.secondDevice.get());
  // Tries the handle as a legacy one, then as an NT handle, so callers need not say which kind
  // they hold. Callers take a null result as failure.
  if (FAILED(device1->OpenSharedResource(handle, IidOf<ID3D11Texture2D>(), texture.put_void())))
    device1->OpenSharedResource1(handle, IidOf<ID3D11Texture2D>(), texture.put_void());
  return texture;
}

}  // namespace

extern "C" {

int TestHost_Start(int32_t renderer, int32_t offerLog, int32_t withDevice1) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Tears down an earlier run, so two starts in a row do not mix their devices or plugins. This
  // also ends the render thread, which therefore has to be started after this call.
  StopLocked(s);
  s.unityDevice = soft_d3d11::CreateDevice({.device1 = withDevice1 != 0});
  s.secondDevice = soft_d3d11::CreateDevice();
  s.host = std::make_unique<unity_host::UnityHost>(static_cast<UnityGfxRenderer>(renderer),
                                                   s.unityDevice, offerLog != 0);
  return 1;
}

void TestHost_Stop() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  StopLocked(s);
}

void* TestHost_UnityDevice() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.unityDevice.get();
}

void* TestHost_SecondDevice() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.secondDevice.get();
}

int TestHost_LoadPlugin(const char* path) {
  void* library = path ? dlopen(path, RTLD_NOW) : nullptr;
  if (!library) return 0;
  void* load = dlsym(library, "UnityPluginLoad");
  void* unload = dlsym(library, "UnityPluginUnload");
  // Called before the lock below is taken, because the entry function locks the same non-recursive
  // mutex. It also unloads the previous plugin and closes its library, so s.library no longer owns
  // anything when it is overwritten.
  if (!load || !unload || !TestHost_LoadPluginEntry(load, unload)) {
    dlclose(library);
    return 0;
  }
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.library = library;
  return 1;
}

int TestHost_LoadPluginEntry(void* unityPluginLoad, void* unityPluginUnload) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.host || !unityPluginLoad || !unityPluginUnload) return 0;
  // Comes after the checks, so a rejected call leaves the plugin already loaded in place.
  UnloadLocked(s);
  s.unload = reinterpret_cast<unity_host::UnityHost::UnloadFn>(unityPluginUnload);
  s.host->LoadPlugin(reinterpret_cast<unity_host::UnityHost::LoadFn>(unityPluginLoad));
  return 1;
}

void TestHost_UnloadPlugin() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  UnloadLocked(s);
}

void TestHost_SendDeviceEvent(int32_t event) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.host) s.host->SendDeviceEvent(static_cast<UnityGfxDeviceEventType>(event));
}

void TestHost_SetRenderer(int32_t renderer) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.host) s.host->SetRenderer(static_cast<UnityGfxRenderer>(renderer));
}

void* TestHost_CreateSharedTextureOnSecondDevice(int32_t width, int32_t height, int32_t format,
                                                 const uint8_t* bytes, int32_t byteCount,
                                                 int32_t ntHandle) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.secondDevice || width <= 0 || height <= 0 || byteCount < 0) return nullptr;
  const auto pixelFormat = static_cast<DXGI_FORMAT>(format);
  // Widened before multiplying, so large sizes do not overflow int32_t. At 4 bytes per pixel a 4
  // by 2 texture takes 32 bytes, and byteCount must then be 32, or 0 for a texture without given
  // contents.
  const size_t size = size_t(width) * size_t(height) * soft_d3d11::BytesPerPixel(pixelFormat);
  if (byteCount != 0 && (size_t(byteCount) != size || !bytes)) return nullptr;
  std::vector<uint8_t> contents(bytes, bytes + (byteCount ? byteCount : 0));
  const uint32_t flags =
      ntHandle ? D3D11_RESOURCE_MISC_SHARED_NTHANDLE | D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX
               : D3D11_RESOURCE_MISC_SHARED;
  ComRef<ID3D11Texture2D> texture = soft_d3d11::CreateTexture(
      s.secondDevice.get(), uint32_t(width), uint32_t(height), pixelFormat, flags, contents);
  if (!texture) return nullptr;
  HANDLE handle = nullptr;
  if (ntHandle) {
    if (FAILED(soft_d3d11::CreateNtHandle(texture.get(), &handle))) return nullptr;
    s.ntHandles.push_back(handle);
  } else {
    handle = soft_d3d11::LegacyHandle(texture.get());
  }
  // Keeps the texture alive, so that the returned handle can still be opened after this call.
  s.textures.push_back(std::move(texture));
  return handle;
}

void* TestHost_CreateUnityTexture(int32_t width, int32_t height, int32_t format) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.unityDevice || width <= 0 || height <= 0) return nullptr;
  ComRef<ID3D11Texture2D> texture = soft_d3d11::CreateTexture(
      s.unityDevice.get(), uint32_t(width), uint32_t(height), static_cast<DXGI_FORMAT>(format));
  if (!texture) return nullptr;
  s.textures.push_back(texture);
  // The pointer is borrowed: the reference in s.textures keeps it valid until the next stop or
  // start.
  return texture.get();
}

int32_t TestHost_ReadTexture(void* textureOrView, uint8_t* out, int32_t capacity) {
  if (!textureOrView) return -1;
  auto bytes = soft_d3d11::ReadTexture(static_cast<IUnknown*>(textureOrView));
  // An empty read counts as failure here, while TestHost_ReadSharedTexture returns -1 only when
  // the handle cannot be opened.
  return bytes.empty() ? -1 : CopyOut(bytes, out, capacity);
}

int32_t TestHost_ReadSharedTexture(void* handle, uint8_t* out, int32_t capacity) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ComRef<ID3D11Texture2D> texture = OpenOnSecondDevice(s, handle);
  if (!texture) return -1;
  return CopyOut(soft_d3d11::ReadTexture(texture.get()), out, capacity);
}

int TestHost_WriteSharedTexture(void* handle, const uint8_t* bytes, int32_t byteCount) {
  if (!bytes || byteCount < 0) return 0;
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  ComRef<ID3D11Texture2D> texture = OpenOnSecondDevice(s, handle);
  return texture && soft_d3d11::WriteTexture(texture.get(),
                                             std::vector<uint8_t>(bytes, bytes + byteCount))
             ? 1
             : 0;
}

void TestHost_StartRenderThread() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.renderThread) s.renderThread = std::make_unique<unity_host::RenderThread>();
}

// Only queues the event and returns 1, or 0 without a render thread or callback. `data` is passed
// on as a bare pointer, so it has to stay valid until the event has run;
// TestHost_FlushRenderThread waits for that.
int TestHost_IssuePluginEventAndData(void* event, int32_t eventId, void* data) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.renderThread || !event) return 0;
  s.renderThread->IssuePluginEventAndData(reinterpret_cast<UnityRenderingEventAndData>(event),
                                          eventId, data);
  return 1;
}

void TestHost_FlushRenderThread() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Waits with the mutex held, so a queued event must not call a function here that locks it, or
  // the wait would not end.
  if (s.renderThread) s.renderThread->Flush();
}

int64_t TestHost_UnityDeviceCopies(int32_t onRenderThread) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.unityDevice) return 0;
  // Without a render thread this is the default id, which equals no running thread's, so each copy
  // counts as made elsewhere.
  const std::thread::id render = s.renderThread ? s.renderThread->id() : std::thread::id();
  int64_t count = 0;
  for (std::thread::id thread : soft_d3d11::CopyThreads(s.unityDevice.get()))
    count += (thread == render) == (onRenderThread != 0);
  return count;
}

int32_t TestHost_LogCount() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.host ? static_cast<int32_t>(s.host->Logs().size()) : 0;
}

int32_t TestHost_LogEntry(int32_t index, int32_t* type, char* message, int32_t capacity,
                          int32_t* line) {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (!s.host || index < 0) return -1;
  auto logs = s.host->Logs();
  if (size_t(index) >= logs.size()) return -1;
  const auto& entry = logs[size_t(index)];
  if (type) *type = entry.type;
  if (line) *line = entry.line;
  if (message && capacity > 0) {
    // Leaves room for the terminator: a 10-character message with capacity 4 copies 3 characters,
    // ends at message[3], and still returns 10, which tells the caller it was cut.
    const size_t n = std::min(entry.message.size(), size_t(capacity) - 1);
    std::memcpy(message, entry.message.data(), n);
    message[n] = '\0';
  }
  return static_cast<int32_t>(entry.message.size());
}

void TestHost_ClearLogs() {
  auto& s = State();
  std::lock_guard<std::mutex> lock(s.mutex);
  if (s.host) s.host->ClearLogs();
}

// The count is not part of the shared state, so no lock is taken and it can be read after
// TestHost_Stop to look for objects still held.
int64_t TestHost_LiveObjects() {
  return soft_d3d11::LiveObjects();
}

}  // extern "C"
