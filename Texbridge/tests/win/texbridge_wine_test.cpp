// Texbridge on a real Direct3D 11 device: the Windows build under Wine (or on
// Windows). Drives the exports the way Unity and the game do, with a minimal
// host that hands over the device and collects what the plugin logs.
// Wine offers no shared handles, so here the shared-handle paths are tested
// where they fail; their success paths run against the software device in
// the other builds.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "texbridge/texbridge.h"

namespace {

struct Logged {
  UnityLogType type;
  std::string text;
};

// The host's side of the plugin interface, one per process as in Unity.
struct Host {
  ID3D11Device* device = nullptr;
  ID3D11DeviceContext* context = nullptr;
  bool offer_log = true;
  IUnityGraphicsDeviceEventCallback callback = nullptr;
  std::vector<Logged> log;
};
Host host;

UnityGfxRenderer UNITY_INTERFACE_API GetRenderer() { return kUnityGfxRendererD3D11; }
void UNITY_INTERFACE_API Register(IUnityGraphicsDeviceEventCallback cb) { host.callback = cb; }
void UNITY_INTERFACE_API Unregister(IUnityGraphicsDeviceEventCallback) { host.callback = nullptr; }
int UNITY_INTERFACE_API Reserve(int) { return 0; }
ID3D11Device* UNITY_INTERFACE_API GetDevice() { return host.device; }
void UNITY_INTERFACE_API Log(UnityLogType type, const char* message, const char*, const int) {
  host.log.push_back({type, message});
}

IUnityGraphics graphics = {GetRenderer, Register, Unregister, Reserve};
IUnityGraphicsD3D11 graphics_d3d11 = {GetDevice, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
IUnityLog unity_log = {Log};

bool Same(UnityInterfaceGUID a, UnityInterfaceGUID b) {
  return a.m_GUIDHigh == b.m_GUIDHigh && a.m_GUIDLow == b.m_GUIDLow;
}
IUnityInterface* UNITY_INTERFACE_API GetInterface(UnityInterfaceGUID guid) {
  if (Same(guid, kIUnityGraphicsGuid)) return &graphics;
  if (Same(guid, kIUnityGraphicsD3D11Guid)) return &graphics_d3d11;
  if (Same(guid, kIUnityLogGuid) && host.offer_log) return &unity_log;
  return nullptr;
}
IUnityInterface* UNITY_INTERFACE_API GetInterfaceSplit(unsigned long long high, unsigned long long low) {
  return GetInterface({high, low});
}
IUnityInterfaces interfaces = {GetInterface, nullptr, GetInterfaceSplit, nullptr};

// d3d11.dll is loaded by hand: the plugin must not link it, and neither does
// its test, so a missing runtime is a skip rather than a load failure.
using CreateDeviceFunc = HRESULT(WINAPI*)(IDXGIAdapter*, D3D_DRIVER_TYPE, HMODULE, UINT,
                                          const D3D_FEATURE_LEVEL*, UINT, UINT, ID3D11Device**,
                                          D3D_FEATURE_LEVEL*, ID3D11DeviceContext**);

std::string CreateDevice() {
  HMODULE d3d11 = LoadLibraryA("d3d11.dll");
  if (!d3d11) return "d3d11.dll is not available";
  auto create = reinterpret_cast<CreateDeviceFunc>(
      reinterpret_cast<void*>(GetProcAddress(d3d11, "D3D11CreateDevice")));
  if (!create) return "D3D11CreateDevice is missing";
  HRESULT hr = E_FAIL;
  for (D3D_DRIVER_TYPE type : {D3D_DRIVER_TYPE_HARDWARE, D3D_DRIVER_TYPE_WARP}) {
    hr = create(nullptr, type, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &host.device, nullptr,
                &host.context);
    if (SUCCEEDED(hr)) return std::string();
  }
  char text[96];
  std::snprintf(text, sizeof text, "no Direct3D 11 device (HRESULT %08lX; no X display?)",
                static_cast<unsigned long>(hr));
  return text;
}

D3D11_TEXTURE2D_DESC TextureDesc(UINT width, UINT height, D3D11_USAGE usage = D3D11_USAGE_DEFAULT) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
  desc.SampleDesc.Count = 1;
  desc.Usage = usage;
  if (usage == D3D11_USAGE_STAGING) {
    desc.CPUAccessFlags = D3D11_CPU_ACCESS_READ;
  } else {
    desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  }
  return desc;
}

class TexbridgeWine : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    skip_reason_ = CreateDevice();
    if (skip_reason_.empty()) UnityPluginLoad(&interfaces);
  }
  static void TearDownTestSuite() {
    destroy();
    if (host.context) host.context->Release();
    if (host.device) host.device->Release();
  }
  void SetUp() override {
    if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
    host.log.clear();
  }

  std::vector<std::string> Lines(UnityLogType type) const {
    std::vector<std::string> lines;
    for (const auto& l : host.log) {
      if (l.type == type) lines.push_back(l.text);
    }
    return lines;
  }

  ID3D11Texture2D* MakeTexture(const std::vector<uint32_t>* pixels, UINT width, UINT height) {
    D3D11_TEXTURE2D_DESC desc = TextureDesc(width, height);
    D3D11_SUBRESOURCE_DATA data{};
    if (pixels) {
      data.pSysMem = pixels->data();
      data.SysMemPitch = width * 4;
    }
    ID3D11Texture2D* texture = nullptr;
    EXPECT_EQ(S_OK, host.device->CreateTexture2D(&desc, pixels ? &data : nullptr, &texture));
    return texture;
  }

  std::vector<uint32_t> ReadBack(ID3D11Texture2D* texture, UINT width, UINT height) {
    D3D11_TEXTURE2D_DESC desc = TextureDesc(width, height, D3D11_USAGE_STAGING);
    ID3D11Texture2D* staging = nullptr;
    std::vector<uint32_t> pixels;
    if (FAILED(host.device->CreateTexture2D(&desc, nullptr, &staging))) return pixels;
    host.context->CopyResource(staging, texture);
    D3D11_MAPPED_SUBRESOURCE mapped{};
    if (SUCCEEDED(host.context->Map(staging, 0, D3D11_MAP_READ, 0, &mapped))) {
      for (UINT y = 0; y < height; ++y) {
        auto row = static_cast<const uint32_t*>(mapped.pData) + y * (mapped.RowPitch / 4);
        pixels.insert(pixels.end(), row, row + width);
      }
      host.context->Unmap(staging, 0);
    }
    staging->Release();
    return pixels;
  }

  static std::string skip_reason_;
};
std::string TexbridgeWine::skip_reason_;

std::vector<uint32_t> Pattern(UINT count, uint32_t seed) {
  std::vector<uint32_t> pixels(count);
  for (UINT i = 0; i < count; ++i) pixels[i] = seed * 2654435761u + i * 40503u;
  return pixels;
}

TEST_F(TexbridgeWine, UpdateTextureCopiesFromViewOrTextureIntoUnitysTexture) {
  const UINT w = 8, h = 4;
  for (bool through_view : {true, false}) {
    SCOPED_TRACE(through_view ? "source given as a view" : "source given as a texture");
    const auto pixels = Pattern(w * h, through_view ? 7 : 11);
    ID3D11Texture2D* source = MakeTexture(&pixels, w, h);
    ID3D11Texture2D* unity_texture = MakeTexture(nullptr, w, h);
    ASSERT_TRUE(source && unity_texture);
    ID3D11ShaderResourceView* view = nullptr;
    ASSERT_EQ(S_OK, host.device->CreateShaderResourceView(source, nullptr, &view));

    void* voz = through_view ? static_cast<void*>(view) : static_cast<void*>(source);
    // The handle only reaches the log; one that is in no cache still copies.
    EXPECT_TRUE(updateTexture(reinterpret_cast<HANDLE>(0x7777), voz, unity_texture));
    EXPECT_EQ(pixels, ReadBack(unity_texture, w, h));

    view->Release();
    source->Release();
    unity_texture->Release();
  }
  EXPECT_TRUE(Lines(kUnityLogTypeError).empty());
}

TEST_F(TexbridgeWine, QueuedCopyRunsOnTheThreadThatRunsItsRenderEvent) {
  const UINT w = 8, h = 4;
  const auto pixels = Pattern(w * h, 5);
  ID3D11Texture2D* source = MakeTexture(&pixels, w, h);
  ID3D11Texture2D* unity_texture = MakeTexture(nullptr, w, h);
  ASSERT_TRUE(source && unity_texture);
  ID3D11ShaderResourceView* view = nullptr;
  ASSERT_EQ(S_OK, host.device->CreateShaderResourceView(source, nullptr, &view));

  void* ticket = queueUpdateTexture(reinterpret_cast<HANDLE>(0x7777), view, unity_texture);
  ASSERT_NE(nullptr, ticket);
  EXPECT_EQ(std::vector<uint32_t>(w * h, 0), ReadBack(unity_texture, w, h)) << "not yet copied";
  // The copy holds its source: the game may let go of it before the event.
  view->Release();
  source->Release();

  // Unity's render thread, running the event a command buffer carries. The
  // test reads back only once it has ended, so the context has one user at
  // a time.
  const UnityRenderingEventAndData event = GetRenderEventAndDataFunc();
  ASSERT_NE(nullptr, event);
  std::thread([&] { event(TEXBRIDGE_EVENT_COPY, ticket); }).join();
  EXPECT_EQ(pixels, ReadBack(unity_texture, w, h));
  EXPECT_TRUE(Lines(kUnityLogTypeError).empty());

  // A ticket copies once.
  std::thread([&] { event(TEXBRIDGE_EVENT_COPY, ticket); }).join();
  const auto errors = Lines(kUnityLogTypeError);
  ASSERT_EQ(1u, errors.size());
  EXPECT_EQ(0u, errors[0].rfind("render event : no queued copy ", 0)) << errors[0];
  unity_texture->Release();
}

TEST_F(TexbridgeWine, ProxyEndedOnAnotherThreadLeavesThatThreadsRuntimeAlone) {
  std::thread([] { init(host.device); }).join();
  std::thread([] {
    // Another component of the game initialised this thread.
    ASSERT_EQ(S_OK, RoInitialize(RO_INIT_MULTITHREADED));
    destroy();
    EXPECT_EQ(RPC_E_CHANGED_MODE, RoInitialize(RO_INIT_SINGLETHREADED)) << "still initialised";
    RoUninitialize();
    EXPECT_EQ(S_OK, RoInitialize(RO_INIT_SINGLETHREADED));
    RoUninitialize();
  }).join();
  // On one thread the proxy ends what it began.
  std::thread([] {
    init(host.device);
    destroy();
    EXPECT_EQ(S_OK, RoInitialize(RO_INIT_SINGLETHREADED));
    RoUninitialize();
  }).join();
}

TEST_F(TexbridgeWine, UpdateTextureRefusesNullsAndObjectsThatAreNoResource) {
  ID3D11Texture2D* texture = MakeTexture(nullptr, 4, 4);
  ASSERT_TRUE(texture);
  EXPECT_FALSE(updateTexture(nullptr, nullptr, texture));
  EXPECT_FALSE(updateTexture(nullptr, texture, nullptr));
  EXPECT_TRUE(Lines(kUnityLogTypeError).empty());

  // The device context is a COM object but neither a view nor a resource.
  const auto sh = reinterpret_cast<HANDLE>(0x1200000034ull);
  EXPECT_FALSE(updateTexture(sh, host.context, texture));
  EXPECT_EQ(std::vector<std::string>{"updateTexture : received com error = Failure with HRESULT of "
                                     "80004002, sh = 34"},
            Lines(kUnityLogTypeError));
  texture->Release();
}

TEST_F(TexbridgeWine, SharedHandleThatCannotBeOpenedIsRefusedWithItsLines) {
  // A 64-bit handle shows how the Windows C runtime prints it: %lx gives
  // the low 32 bits, %llx all of them.
  const auto sh = reinterpret_cast<HANDLE>(0xAB12345678ull);
  int32_t width = -1, height = -1, format = -1;
  EXPECT_EQ(nullptr, setSharedHandle(sh, &width, &height, &format));
  EXPECT_EQ(-1, width);
  EXPECT_EQ(-1, height);
  EXPECT_EQ(-1, format);
  const std::vector<std::string> progress = Lines(kUnityLogTypeLog);
  ASSERT_GE(progress.size(), 2u);
  EXPECT_EQ("setSharedHandle : sh = 12345678", progress[progress.size() - 2]);
  EXPECT_EQ("setSharedHandle! sh = ab12345678", progress.back());
  EXPECT_EQ(std::vector<std::string>{"cannot open shared handle! sh = ab12345678"},
            Lines(kUnityLogTypeError));
}

TEST_F(TexbridgeWine, CreateSharedTextureFailsWhereTheDeviceSharesNothing) {
  HANDLE handle = nullptr;
  void* view = createSharedTexture(&handle, 16, 16, DXGI_FORMAT_B8G8R8A8_UNORM);
  if (view) {
    // A device with shared handles (Windows itself): the texture is cached
    // and found again through its handle.
    ASSERT_NE(nullptr, handle);
    int32_t width = 0, height = 0, format = 0;
    EXPECT_EQ(view, setSharedHandle(handle, &width, &height, &format));
    EXPECT_EQ(16, width);
    EXPECT_EQ(DXGI_FORMAT_B8G8R8A8_UNORM, format);
    EXPECT_TRUE(removeUnusedHandle(handle));
    return;
  }
  // Wine creates the texture but answers GetSharedHandle with E_NOTIMPL.
  EXPECT_EQ(nullptr, handle);
  EXPECT_EQ(std::vector<std::string>{"testLoadTexture : received com error = Failure with HRESULT "
                                     "of 80004001 "},
            Lines(kUnityLogTypeError));
}

TEST_F(TexbridgeWine, ZeroSizedSharedTextureIsRefusedWithTheDevicesResult) {
  HANDLE handle = reinterpret_cast<HANDLE>(0x1);
  EXPECT_EQ(nullptr, createSharedTexture(&handle, 0, 0, DXGI_FORMAT_B8G8R8A8_UNORM));
  EXPECT_EQ(nullptr, handle);
  const auto errors = Lines(kUnityLogTypeError);
  ASSERT_EQ(1u, errors.size());
  // The device's own HRESULT, in hexadecimal (E_INVALIDARG on Wine and Windows).
  EXPECT_EQ("create shared texture failed, hr = 80070057", errors[0]);
}

TEST_F(TexbridgeWine, WithoutUnitysLogLinesGoToTheTempFileWithWindowsLineBreaks) {
  char temp[MAX_PATH + 1] = {};
  ASSERT_GT(GetTempPathA(sizeof temp, temp), 0u);
  const std::string path = std::string(temp) + "/Texbridge.log";
  std::ofstream(path, std::ios::binary) << "line of an earlier run\r\n";
  init(host.device);
  UnityPluginUnload();
  const size_t logged_to_unity = host.log.size();
  // The first file message of the process truncates the file.
  EXPECT_FALSE(removeUnusedHandle(reinterpret_cast<HANDLE>(0x51)));
  std::ifstream file(path, std::ios::binary);
  ASSERT_TRUE(file.is_open());
  const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  EXPECT_EQ(std::string::npos, bytes.find("earlier run")) << bytes;
  EXPECT_NE(std::string::npos, bytes.find("removeUnusedHandle not in cache!! sh = 51\r\n")) << bytes;
  EXPECT_EQ(logged_to_unity, host.log.size());
  UnityPluginLoad(&interfaces);
}

}  // namespace
