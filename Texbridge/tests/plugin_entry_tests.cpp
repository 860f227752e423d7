// The plugin's face towards Unity and where its messages go, through the
// exports and the host simulator.
#include <gmock/gmock.h>

#include "texbridge_test_support.h"

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace texbridge_test;

namespace {

constexpr const char* kNoDevice = "you must run unity with d3d11 first!";

class PluginEntryTest : public TexbridgeTest {};

TEST_F(PluginEntryTest, LoadUnderD3D11TakesTheDeviceAndLogAtOnce) {
  LogFileTail file;
  Load(kUnityGfxRendererD3D11);
  EXPECT_EQ(host->CallbackCount(), 1u);

  // No device event was sent: the device and Unity's log come from the load.
  init(nullptr);
  auto logs = host->Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].message, "init PlaybackProxy, original = 0");
  EXPECT_EQ(logs[0].type, kUnityLogTypeLog);
  EXPECT_EQ(logs[0].file, "src/voz_interface.cpp");
  EXPECT_GT(logs[0].line, 0);
  EXPECT_THAT(file.Lines(), IsEmpty()) << "with Unity's log set the file gets nothing";
}

TEST_F(PluginEntryTest, LoadUnderAnotherRendererRecordsNoDevice) {
  for (UnityGfxRenderer renderer :
       {kUnityGfxRendererVulkan, kUnityGfxRendererD3D12, kUnityGfxRendererNull}) {
    SCOPED_TRACE(renderer);
    LogFileTail file;
    Load(renderer);
    HANDLE handle = reinterpret_cast<HANDLE>(0x1234);
    int32_t width = -1;
    EXPECT_EQ(setSharedHandle(handle, &width, nullptr, nullptr), nullptr);
    EXPECT_EQ(width, -1);
    EXPECT_FALSE(removeUnusedHandle(handle));
    EXPECT_FALSE(updateTexture(handle, handle, handle));
    HANDLE out = reinterpret_cast<HANDLE>(0x77);
    EXPECT_EQ(createSharedTexture(&out, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM), nullptr);
    EXPECT_EQ(out, reinterpret_cast<HANDLE>(0x77)) << "out-pointer untouched without a device";
    // No log interface was fetched either: the refusals went to the file.
    EXPECT_THAT(UnityMessages(), IsEmpty());
    EXPECT_THAT(file.Lines(), ElementsAre(kNoDevice, kNoDevice, kNoDevice, kNoDevice));
    Unload();
  }
}

TEST_F(PluginEntryTest, WithoutUnityLogMessagesGoToTheFile) {
  LogFileTail file;
  Load(kUnityGfxRendererD3D11, /*offerLog=*/false);
  init(nullptr);
  auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "init PlaybackProxy, original = 0");
  EXPECT_EQ(lines[1].rfind("init PlaybackProxy, proxy = ", 0), 0u);
}

TEST_F(PluginEntryTest, ShutdownEventRefusesImplicitInitButKeepsUnityLog) {
  Load();
  host->SendDeviceEvent(kUnityGfxDeviceEventShutdown);
  LogFileTail file;
  init(nullptr);  // the announced-dead device must not be used
  EXPECT_THAT(UnityMessages(), ElementsAre(kNoDevice));
  EXPECT_EQ(host->Logs()[0].type, kUnityLogTypeError);

  // An explicit device is still taken, and a new initialise event brings the
  // host's device back.
  host->ClearLogs();
  init(otherDevice.get());
  EXPECT_EQ(UnityMessages().size(), 2u);
  host->SendDeviceEvent(kUnityGfxDeviceEventInitialize);
  host->ClearLogs();
  init(nullptr);
  EXPECT_EQ(UnityMessages().size(), 2u);
  EXPECT_EQ(UnityMessages()[0].rfind("init PlaybackProxy, original = ", 0), 0u);
  EXPECT_THAT(file.Lines(), IsEmpty());
}

TEST_F(PluginEntryTest, ResetEventsAreIgnored) {
  Load();
  host->SetRenderer(kUnityGfxRendererVulkan);
  host->SendDeviceEvent(kUnityGfxDeviceEventBeforeReset);
  host->SendDeviceEvent(kUnityGfxDeviceEventAfterReset);
  init(nullptr);
  EXPECT_EQ(UnityMessages().size(), 2u) << "renderer stays Direct3D 11";
}

TEST_F(PluginEntryTest, UnloadClearsDeviceFirstKeepsProxyAndLogsToFileAgain) {
  Load();
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 8, 4, 1);
  void* view = setSharedHandle(shared.handle, nullptr, nullptr, nullptr);
  ASSERT_NE(view, nullptr);

  LogFileTail file;
  bool refusedDuringUnregister = false;
  host->OnUnregister([&] {
    // By the time the callback is unregistered the device is gone: a new
    // proxy cannot be built on it.
    init(nullptr);
    auto messages = UnityMessages();
    refusedDuringUnregister = !messages.empty() && messages.back() == kNoDevice;
  });
  Unload();
  EXPECT_TRUE(refusedDuringUnregister);
  EXPECT_EQ(host->CallbackCount(), 0u);

  // The proxy survived the unload; its messages now go to the file.
  host->ClearLogs();
  EXPECT_EQ(setSharedHandle(shared.handle, nullptr, nullptr, nullptr), view);
  EXPECT_THAT(UnityMessages(), IsEmpty());
  auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "setSharedHandle : sh = " + Hex(shared.handle));
  EXPECT_EQ(lines[2].rfind("setSharedHandle! already created!", 0), 0u);
}

TEST_F(PluginEntryTest, RenderEventDoesNothing) {
  Load();
  UnityRenderingEvent event = GetRenderEventFunc();
  // The managed side also calls the hook by its exported name.
  ASSERT_EQ(event, &DoRenderEvent);
  const int64_t live = soft_d3d11::LiveObjects();
  for (int id : {0, 1, -1, 0x7fffffff}) {
    event(id);
    DoRenderEvent(id);
  }
  EXPECT_THAT(UnityMessages(), IsEmpty());
  EXPECT_EQ(soft_d3d11::LiveObjects(), live);
}

TEST_F(PluginEntryTest, FileLinesCarryOnlyTheTextAtBothLevels) {
  LogFileTail file;
  init(nullptr);            // error level: no device
  init(otherDevice.get());  // log level
  auto lines = file.Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], kNoDevice);
  EXPECT_EQ(lines[1], "init PlaybackProxy, original = 0");
}

}  // namespace
