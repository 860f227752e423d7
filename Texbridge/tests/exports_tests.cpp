// The exports' own rules: init and its refusals, failures turned into empty
// results, the Windows Runtime initialisation, and testRawString.
#include <gmock/gmock.h>

#include <thread>

#include "texbridge_test_support.h"

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace texbridge_test;

namespace {

class ExportsTest : public TexbridgeTest {};

// A device without ID3D11Device1 makes the query fail with E_NOINTERFACE, 80004002, and the export
// must turn that exception into a log line.
TEST_F(ExportsTest, DeviceWithoutD3D11Dot1IsRefusedWithoutLeavingTheExport) {
  Load();
  ComRef<ID3D11Device> old = soft_d3d11::CreateDevice({.device1 = false});
  init(old.get());
  EXPECT_THAT(UnityMessages(),
              ElementsAre("init : received com error = Failure with HRESULT of 80004002"));
  EXPECT_EQ(host->Logs()[0].type, kUnityLogTypeError);

  // The same refusal inside a forwarding export's on-demand init.
  host->SetDevice(old);
  // Makes the plugin take the host's new device, so the exports below, called without a proxy,
  // each try to build one on it and fail.
  host->SendDeviceEvent(kUnityGfxDeviceEventInitialize);
  host->ClearLogs();
  // Wider than 32 bits on purpose: the refusals print just the low half, 22334455.
  HANDLE handle = reinterpret_cast<HANDLE>(0x1122334455ULL);
  EXPECT_EQ(setSharedHandle(handle, nullptr, nullptr, nullptr), nullptr);
  EXPECT_FALSE(removeUnusedHandle(handle));
  EXPECT_FALSE(updateTexture(handle, handle, handle));
  HANDLE out = nullptr;
  EXPECT_EQ(createSharedTexture(&out, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM), nullptr);
  const std::string error = "received com error = Failure with HRESULT of 80004002";
  // createSharedTexture has no incoming handle to print, and its line starts with testLoadTexture.
  EXPECT_THAT(UnityMessages(), ElementsAre("setSharedHandle : " + error + ", sh = 22334455",
                                           "removeUnusedHandle : " + error + ", sh = 22334455",
                                           "updateTexture : " + error + ", sh = 22334455",
                                           "testLoadTexture : " + error + " "));
}

TEST_F(ExportsTest, FailuresInsideTheProxyBecomeEmptyResults) {
  Load();
  // Made on another device, so that setSharedHandle really has to open it on Unity's.
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 4, 4, 1);
  init(nullptr);
  struct Case {
    const char* name;
    soft_d3d11::Faults faults;
    std::string error;
  };
  soft_d3d11::Faults viewFails, outOfMemory, strange;
  viewFails.createShaderResourceView = E_OUTOFMEMORY;
  outOfMemory.throwInCreateShaderResourceView = soft_d3d11::Faults::Throw::BadAlloc;
  strange.throwInCreateShaderResourceView = soft_d3d11::Faults::Throw::NonStandard;
  const Case cases[] = {
      {"view creation fails", viewFails, "received com error = Failure with HRESULT of 8007000E"},
      {"memory exhaustion", outOfMemory, "received error = std::bad_alloc"},
      {"non-standard exception", strange, "received error = unknown exception"},
  };
  // Taken after init, so the proxy's own objects are part of the baseline.
  const int64_t live = soft_d3d11::LiveObjects();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    soft_d3d11::SetFaults(unityDevice.get(), c.faults);
    host->ClearLogs();
    int32_t width = -1;
    EXPECT_EQ(setSharedHandle(shared.handle, &width, nullptr, nullptr), nullptr);
    EXPECT_EQ(width, -1);
    // Opening the handle logs lines of its own first, so only the last one is compared.
    auto logs = host->Logs();
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back().message, "setSharedHandle : " + c.error + ", sh = " + Hex(shared.handle));
    EXPECT_EQ(logs.back().type, kUnityLogTypeError);

    host->ClearLogs();
    // Starts non-null to show that createSharedTexture clears the slot before the view creation
    // throws.
    HANDLE out = reinterpret_cast<HANDLE>(1);
    EXPECT_EQ(createSharedTexture(&out, 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM), nullptr);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(soft_d3d11::LiveObjects(), live) << "nothing cached, nothing leaked";
  }
  // The proxy still works once the device recovers.
  soft_d3d11::SetFaults(unityDevice.get(), {});
  // The handle that failed in all three cases now opens, so no failure left a stale entry behind.
  EXPECT_NE(setSharedHandle(shared.handle, nullptr, nullptr, nullptr), nullptr);
}

// Runs `body` on a thread of its own, so Windows Runtime state starts clean.
template <class Body>
void OnFreshThread(Body body) {
  std::thread(body).join();
}

TEST_F(ExportsTest, WindowsRuntimeEndsWithTheProxyOnlyIfItsInitialisationTookPlace) {
  OnFreshThread([&] {
    init(otherDevice.get());
    destroy();
    // Fully ended: another mode is accepted now.
    EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
    RoUninitialize();
  });
  OnFreshThread([&] {
    ASSERT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK);
    init(otherDevice.get());  // its RoInitialize fails with RPC_E_CHANGED_MODE
    destroy();
    // The thread's own initialisation is untouched by the proxy's end.
    EXPECT_EQ(RoInitialize(RO_INIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // Balances the single-threaded call alone; the failed ones added nothing to the count.
    RoUninitialize();
  });
}

TEST_F(ExportsTest, AProxyEndedOnAnotherThreadLeavesThatThreadsInitialisationAlone) {
  Load();
  OnFreshThread([&] { init(otherDevice.get()); });
  OnFreshThread([&] {
    // Another component of the game initialised this thread first.
    ASSERT_EQ(RoInitialize(RO_INIT_MULTITHREADED), S_OK);
    host->ClearLogs();
    // The thread's count goes from 1 to 2 with the new proxy and back to 1 in destroy(). Ending
    // the first thread's proxy must not lower it, or the check after destroy() would find the
    // thread uninitialised.
    init(otherDevice.get());  // ends the first thread's proxy here, builds one of its own
    destroy();                // ends this thread's proxy: its own count only
    EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), RPC_E_CHANGED_MODE) << "still initialised";
    RoUninitialize();
    EXPECT_EQ(RoInitialize(RO_INIT_SINGLETHREADED), S_OK) << "and by nothing else";
    RoUninitialize();
    EXPECT_THAT(UnityMessages(),
                Contains("VOZProxyD3D11 : ended on another thread than it began, RoUninitialize "
                         "skipped"));
  });
}

std::vector<std::string> rawCalls;
// Builds the string from the length passed in, then checks that a terminator follows those bytes
// as well.
void RecordRaw(int32_t code, const char* bytes, int32_t length) {
  rawCalls.push_back(std::to_string(code) + ":" + std::string(bytes, length));
  EXPECT_EQ(bytes[length], '\0');
}

TEST_F(ExportsTest, TestRawStringHandsFixedBytesToTheCallback) {
  const std::string hello = "hello world 123456!";
  // Hex escapes keep the eight extra bytes independent of the source file's encoding; 19 + 8 gives
  // the 27 checked below.
  const std::string gbk = hello + "\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";
  ASSERT_EQ(hello.size(), 19u);
  ASSERT_EQ(gbk.size(), 27u);
  struct Case {
    int32_t mode;
    std::vector<std::string> calls;
  };
  // Modes 0 and 1 both pass code 0 to the callback and differ in the bytes; 2 and -1 make no call.
  // The result is false in every case.
  for (const Case& c :
       {Case{0, {"0:" + hello}}, Case{1, {"0:" + gbk}}, Case{2, {}}, Case{-1, {}}}) {
    SCOPED_TRACE(c.mode);
    rawCalls.clear();
    EXPECT_FALSE(testRawString(c.mode, RecordRaw));
    EXPECT_EQ(rawCalls, c.calls);
  }
  // A null callback must be tolerated, even in a mode that would call it.
  EXPECT_FALSE(testRawString(0, nullptr));
}

TEST_F(ExportsTest, NoDeviceAtAllLeavesOutPointersAlone) {
  LogFileTail file;
  int32_t width = 5, height = 6, format = 7;
  EXPECT_EQ(setSharedHandle(reinterpret_cast<HANDLE>(0x40), &width, &height, &format), nullptr);
  // 5 + 6 + 7 = 18, so a write to one of the three would shift the sum.
  EXPECT_EQ(width + height + format, 18);
  EXPECT_THAT(file.Lines(), ElementsAre("you must run unity with d3d11 first!"));
}

}  // namespace
