// texbridge-demo: Texbridge loaded into the Unity host simulator with a
// software Direct3D 11 device. A producer device shares a texture, the plugin
// opens it on Unity's device and copies it into a texture of Unity's; the
// plugin also creates a shared texture that the producer opens by its handle.
#include <cstdio>
#include <vector>

#include "soft_d3d11/soft_d3d11.h"
#include "texbridge/texbridge.h"
#include "unity_host/unity_host.h"

namespace {

// Tightly packed rows of four bytes per pixel: the first byte grows with x, the second with y.
// With width 256, x = 255 gives 255; with height 128, y = 64 gives 64 * 255 / 127 = 128. Both
// sides must be at least 2, as the divisor is the side minus one.
std::vector<uint8_t> Gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> bytes(size_t{width} * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &bytes[(size_t{y} * width + x) * 4];
      p[0] = static_cast<uint8_t>(x * 255 / (width - 1));
      p[1] = static_cast<uint8_t>(y * 255 / (height - 1));
      p[2] = 0x80;
      p[3] = 0xFF;
    }
  return bytes;
}

// Returns the exit code, so a failing step can report and leave in one statement.
int Fail(const char* what) {
  std::fprintf(stderr, "texbridge-demo: %s\n", what);
  return 1;
}

// Returns 0 only if both directions carried the same bytes and no device object is left at the
// end.
int Run() {
  constexpr uint32_t kWidth = 256, kHeight = 128;
  ComRef<ID3D11Device> unityDevice = soft_d3d11::CreateDevice();
  // A second device, so that the textures really cross from one device to another by handle.
  ComRef<ID3D11Device> producer = soft_d3d11::CreateDevice();
  unity_host::UnityHost host(kUnityGfxRendererD3D11, unityDevice);
  host.LoadPlugin(UnityPluginLoad);
  std::printf("plugin loaded under Direct3D 11 (software device)\n");

  // 1. A texture shared by the producer, opened by the plugin.
  const std::vector<uint8_t> gradient = Gradient(kWidth, kHeight);
  ComRef<ID3D11Texture2D> produced =
      soft_d3d11::CreateTexture(producer.get(), kWidth, kHeight, DXGI_FORMAT_B8G8R8A8_UNORM,
                                D3D11_RESOURCE_MISC_SHARED, gradient);
  HANDLE producedHandle = soft_d3d11::LegacyHandle(produced.get());
  int32_t width = 0, height = 0, format = 0;
  // The returned view goes back in with the handle when updateTexture copies; the three numbers
  // are filled in for the printout.
  void* view = setSharedHandle(producedHandle, &width, &height, &format);
  if (!view) return Fail("setSharedHandle failed");
  std::printf("opened producer handle %p: %d x %d, format %d\n", producedHandle, width, height,
              format);

  ComRef<ID3D11Texture2D> unityTexture =
      soft_d3d11::CreateTexture(unityDevice.get(), kWidth, kHeight, DXGI_FORMAT_B8G8R8A8_UNORM);
  if (!updateTexture(producedHandle, view, unityTexture.get())) return Fail("updateTexture failed");
  // Compares the whole image, 256 * 128 * 4 = 131072 bytes, not a sample.
  const bool copied = soft_d3d11::ReadTexture(unityTexture.get()) == gradient;
  std::printf("copied %zu bytes into Unity's texture: %s\n", gradient.size(),
              copied ? "identical" : "DIFFERENT");

  // 2. A texture the plugin creates and the producer opens by its handle.
  HANDLE created = nullptr;
  void* createdView = createSharedTexture(&created, 64, 32, DXGI_FORMAT_R8G8B8A8_UNORM);
  if (!createdView) return Fail("createSharedTexture failed");
  ComRef<ID3D11Texture2D> remote;
  if (FAILED(producer->OpenSharedResource(created, IidOf<ID3D11Texture2D>(), remote.put_void())))
    return Fail("the producer cannot open the created handle");
  D3D11_TEXTURE2D_DESC desc{};
  remote->GetDesc(&desc);
  // Sized from the description of the opened texture: 64 * 32 * 4 = 8192 bytes if it matches what
  // was asked for.
  std::vector<uint8_t> fill(size_t{desc.Width} * desc.Height * 4, 0x5A);
  soft_d3d11::WriteTexture(remote.get(), fill);
  // Written through the producer's texture and read through the plugin's view, so equality shows
  // that both refer to the same storage.
  const bool seen = soft_d3d11::ReadTexture(static_cast<IUnknown*>(createdView)) == fill;
  std::printf("created handle %p opened by the producer: %u x %u, format %u; writes %s\n", created,
              desc.Width, desc.Height, static_cast<unsigned>(desc.Format),
              seen ? "seen by the plugin's view" : "NOT SEEN");

  // The plugin's functions are called while it is still loaded; unloading comes last.
  removeUnusedHandle(producedHandle);
  destroy();
  host.UnloadPlugin(UnityPluginUnload);

  std::printf("Unity log (%zu lines):\n", host.Logs().size());
  for (const auto& entry : host.Logs())
    std::printf("  [%s] %s (%s:%d)\n", entry.type == kUnityLogTypeError ? "error" : "log",
                entry.message.c_str(), entry.file.c_str(), entry.line);

  // The references are dropped by hand because the ComRef variables would otherwise let go only on
  // return, after LiveObjects() has been read, and the count could not reach zero. The host was
  // given the Unity device too, so its reference goes first.
  host.SetDevice(nullptr);
  remote.reset();
  produced.reset();
  unityTexture.reset();
  producer.reset();
  unityDevice.reset();
  std::printf("live device objects at the end: %lld\n",
              static_cast<long long>(soft_d3d11::LiveObjects()));
  return copied && seen && soft_d3d11::LiveObjects() == 0 ? 0 : 1;
}

}  // namespace

int main() {
  return Run();
}
