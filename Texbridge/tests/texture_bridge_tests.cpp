// The texture bridge through its exports: opening, creating, copying and
// removing shared textures on the host's software device.
#include <gmock/gmock.h>

#include <atomic>
#include <set>
#include <thread>

#include "texbridge_test_support.h"

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace texbridge_test;

namespace {

// Checks the bridge by calling its exports and comparing three things: the pixels that arrive, the
// exact log lines, and the number of live device objects. SetUp loads the plugin but builds no
// proxy; the first export that needs one does, which puts two extra lines at the front of the log.
// Textures from otherDevice play the part of the foreign producer, and unityDevice is the one the
// plugin works on. Tests clear the log and take a count before the step they examine, so later
// figures belong to that step alone.
class TextureBridgeTest : public TexbridgeTest {
 protected:
  void SetUp() override { Load(); }
  struct Opened {
    void* view = nullptr;
    // No real size or format is -1, so a value still at -1 shows that the call left the output
    // unwritten.
    int32_t width = -1, height = -1, format = -1;
  };
  Opened Open(HANDLE handle) {
    Opened o;
    o.view = setSharedHandle(handle, &o.width, &o.height, &o.format);
    return o;
  }
};

TEST_F(TextureBridgeTest, FirstSetSharedHandleBuildsTheProxyAndOpensALegacyHandle) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 16, 8, 3);
  Opened opened = Open(shared.handle);
  ASSERT_NE(opened.view, nullptr);
  EXPECT_EQ(opened.width, 16);
  EXPECT_EQ(opened.height, 8);
  EXPECT_EQ(opened.format, DXGI_FORMAT_B8G8R8A8_UNORM);
  // The view shows the other device's texture memory.
  EXPECT_EQ(soft_d3d11::ReadTexture(static_cast<IUnknown*>(opened.view)), shared.bytes);

  // Copied before TakeMessages, which clears the host's log; the entries also carry the source
  // file that the plain messages lack.
  const auto logs = host->Logs();
  auto messages = TakeMessages();
  // Two lines come from building the proxy, two from the export, and one from opening the texture.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "init PlaybackProxy, original = 0");
  // rfind with position 0 matches only at the start, so this is a prefix test; the proxy's address
  // that follows differs from run to run.
  EXPECT_EQ(messages[1].rfind("init PlaybackProxy, proxy = ", 0), 0u);
  EXPECT_EQ(messages[2], "setSharedHandle : sh = " + Hex(shared.handle));
  EXPECT_EQ(messages[3], "setSharedHandle! sh = " + Hex(shared.handle));
  EXPECT_EQ(messages[4].rfind("setupTex, handle = " + Hex(shared.handle) + ", tex_copy_ = ", 0),
            0u);
  EXPECT_EQ(logs[4].file, "src/voz_proxy.cpp");
  EXPECT_EQ(logs[2].file, "src/voz_interface.cpp");
}

TEST_F(TextureBridgeTest, NtHandleOpensThroughTheSecondOpen) {
  SharedTexture shared = MakeNtShared(otherDevice.get(), 4, 4, 9);
  Opened opened = Open(shared.handle);
  ASSERT_NE(opened.view, nullptr);
  EXPECT_EQ(soft_d3d11::ReadTexture(static_cast<IUnknown*>(opened.view)), shared.bytes);
  // The test owns the NT handle and closes it only after the view has been read.
  soft_d3d11::CloseNtHandle(shared.handle);
}

TEST_F(TextureBridgeTest, SecondSetSharedHandleReturnsTheCachedView) {
  SharedTexture first = MakeLegacyShared(otherDevice.get(), 4, 2, 1);
  SharedTexture second = MakeNtShared(otherDevice.get(), 2, 2, 2);
  Opened a = Open(first.handle);
  ASSERT_NE(Open(second.handle).view, nullptr);
  // Counted with both textures open, so a repeated open of the first one would raise it.
  const int64_t live = soft_d3d11::LiveObjects();
  host->ClearLogs();

  Opened again = Open(first.handle);
  EXPECT_EQ(again.view, a.view);
  EXPECT_EQ(again.width, a.width);
  EXPECT_EQ(again.height, a.height);
  EXPECT_EQ(again.format, a.format);
  EXPECT_EQ(soft_d3d11::LiveObjects(), live) << "nothing opened again";
  // The cache still reports 2 entries, one for each handle: the hit added none.
  EXPECT_THAT(TakeMessages(), ElementsAre("setSharedHandle : sh = " + Hex(first.handle),
                                          "setSharedHandle! sh = " + Hex(first.handle),
                                          "setSharedHandle! already created! sh = " +
                                              Hex(first.handle) + ", texture_cache_.num = 2"));
  soft_d3d11::CloseNtHandle(second.handle);
}

TEST_F(TextureBridgeTest, NullAndUnknownHandlesAreRefused) {
  // Builds the proxy beforehand, so that its two log lines and its objects stay out of the
  // comparisons below.
  init(nullptr);
  host->ClearLogs();
  const int64_t live = soft_d3d11::LiveObjects();

  Opened none = Open(nullptr);
  EXPECT_EQ(none.view, nullptr);
  // A null handle is not turned away early: both progress lines appear before the refusal.
  EXPECT_THAT(TakeMessages(), ElementsAre("setSharedHandle : sh = 0", "setSharedHandle! sh = 0",
                                          "cannot open shared handle! sh = 0"));

  // %lx shows the low 32 bits of a handle, %llx all of them.
  HANDLE unknown = reinterpret_cast<HANDLE>(0x12345678abcULL);
  Opened missing = Open(unknown);
  EXPECT_EQ(missing.view, nullptr);
  // A failed open leaves the caller's width as it was.
  EXPECT_EQ(missing.width, -1);
  EXPECT_THAT(TakeMessages(),
              ElementsAre("setSharedHandle : sh = 45678abc", "setSharedHandle! sh = 12345678abc",
                          "cannot open shared handle! sh = 12345678abc"));
  EXPECT_EQ(host->Logs().size(), 0u);
  EXPECT_EQ(soft_d3d11::LiveObjects(), live);
}

TEST_F(TextureBridgeTest, RemoveThenReopenGivesANewView) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 4, 4, 5);
  ASSERT_NE(Open(shared.handle).view, nullptr);
  const int64_t withEntry = soft_d3d11::LiveObjects();
  host->ClearLogs();

  // Only the bridge's references go. The test still holds the original texture on the other
  // device, which is why the same handle can be opened again below.
  EXPECT_TRUE(removeUnusedHandle(shared.handle));
  EXPECT_EQ(soft_d3d11::LiveObjects(), withEntry - 2) << "view and opened texture released";
  EXPECT_THAT(TakeMessages(), ElementsAre("removeUnusedHandle :  sh = " + Hex(shared.handle),
                                          "removeUnusedHandle !! sh = " + Hex(shared.handle)));

  EXPECT_FALSE(removeUnusedHandle(shared.handle));
  auto logs = host->Logs();
  // The export's own line comes first, then the error of the cache lookup, then the export's
  // report that nothing was removed.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[1].message,
            "VOZProxyD3D11::getCurrentTexture : cannot find texture in cache handle = " +
                Hex(shared.handle) + "!");
  EXPECT_EQ(logs[1].type, kUnityLogTypeError);
  EXPECT_EQ(logs[2].message, "removeUnusedHandle not in cache!! sh = " + Hex(shared.handle));
  host->ClearLogs();

  Opened reopened = Open(shared.handle);
  ASSERT_NE(reopened.view, nullptr);
  // Back to the earlier count: the reopening made one view and one opened texture, the same two
  // objects that were released.
  EXPECT_EQ(soft_d3d11::LiveObjects(), withEntry);
  // With the proxy already built, the opening line is at index 2, after the two progress lines; on
  // first use it is at index 4. A cache hit would show "already created!" here instead.
  EXPECT_THAT(TakeMessages()[2], HasSubstr("setupTex, handle = "));
}

TEST_F(TextureBridgeTest, CreatedTexturesHaveTheirOwnHandlesAndOpenOnAnotherDevice) {
  HANDLE first = nullptr, second = nullptr;
  void* firstView = createSharedTexture(&first, 8, 8, DXGI_FORMAT_B8G8R8A8_UNORM);
  // Width and height differ (2 and 3), so a swap would show when the sizes are read back further
  // down.
  void* secondView = createSharedTexture(&second, 2, 3, DXGI_FORMAT_R8G8B8A8_UNORM);
  ASSERT_NE(firstView, nullptr);
  ASSERT_NE(secondView, nullptr);
  EXPECT_NE(first, nullptr);
  EXPECT_NE(first, second);
  auto messages = TakeMessages();
  EXPECT_EQ(messages.back(), "createSharedTexture sucess, handle = " + Hex(second));

  // Another device opens the handle and writes; the bridge's view sees it.
  ComRef<ID3D11Texture2D> remote;
  ASSERT_EQ(otherDevice->OpenSharedResource(first, IidOf<ID3D11Texture2D>(), remote.put_void()),
            S_OK);
  D3D11_TEXTURE2D_DESC desc{};
  remote->GetDesc(&desc);
  // Both arrays list the fields in the same order, so an index reported by a failed match leads
  // straight to the field in the list below.
  const UINT expected[] = {8,    8, 1,  1, DXGI_FORMAT_B8G8R8A8_UNORM, 1, 0, D3D11_USAGE_DEFAULT,
                           0x88, 0, 0x2};
  const UINT actual[] = {
      desc.Width,     desc.Height,           desc.MipLevels,          desc.ArraySize,
      desc.Format,    desc.SampleDesc.Count, desc.SampleDesc.Quality, desc.Usage,
      desc.BindFlags, desc.CPUAccessFlags,   desc.MiscFlags};
  EXPECT_THAT(actual, ::testing::ElementsAreArray(expected));
  // The view shows the whole texture in its own format, one mip level.
  D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
  static_cast<ID3D11ShaderResourceView*>(firstView)->GetDesc(&viewDesc);
  EXPECT_EQ(viewDesc.Format, DXGI_FORMAT_B8G8R8A8_UNORM);
  EXPECT_EQ(viewDesc.ViewDimension, D3D11_SRV_DIMENSION_TEXTURE2D);
  EXPECT_EQ(viewDesc.Texture2D.MostDetailedMip, 0u);
  EXPECT_EQ(viewDesc.Texture2D.MipLevels, 1u);
  std::vector<uint8_t> bytes(8 * 8 * 4, 0xAB);
  ASSERT_TRUE(soft_d3d11::WriteTexture(remote.get(), bytes));
  EXPECT_EQ(soft_d3d11::ReadTexture(static_cast<IUnknown*>(firstView)), bytes);

  // Created textures share the cache with opened ones: setSharedHandle finds the second by its
  // handle and returns the very view that createSharedTexture gave. The count of 2 in the log is
  // the two created textures.
  Opened again = Open(second);
  EXPECT_EQ(again.view, secondView);
  EXPECT_EQ(again.width, 2);
  EXPECT_EQ(again.height, 3);
  EXPECT_EQ(again.format, DXGI_FORMAT_R8G8B8A8_UNORM);
  EXPECT_THAT(TakeMessages()[2],
              HasSubstr("already created! sh = " + Hex(second) + ", texture_cache_.num = 2"));
}

TEST_F(TextureBridgeTest, FailedCreationLeavesANullHandleAndNothingCached) {
  init(nullptr);
  const int64_t live = soft_d3d11::LiveObjects();
  struct Case {
    const char* name;
    int32_t width, height, format;
    soft_d3d11::Faults faults;
    std::string line;
  };
  // The first two cases fail when the texture is created and keep default faults. The other two
  // get past that step and fail on the way to a handle, through the fault set here.
  soft_d3d11::Faults noDxgi, noHandle;
  noDxgi.texturesWithoutDxgiResource = true;
  noHandle.getSharedHandle = E_FAIL;
  const Case cases[] = {
      {"zero size",
       0,
       4,
       DXGI_FORMAT_B8G8R8A8_UNORM,
       {},
       "create shared texture failed, hr = 80070057"},
      {"unknown format", 4, 4, 1234, {}, "create shared texture failed, hr = 80070057"},
      {"no IDXGIResource", 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, noDxgi,
       "testLoadTexture : received com error = Failure with HRESULT of 80004002 "},
      {"GetSharedHandle fails", 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, noHandle,
       "testLoadTexture : received com error = Failure with HRESULT of 80004005 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set anew for each case, so a fault from one case does not carry over into the next.
    soft_d3d11::SetFaults(unityDevice.get(), c.faults);
    host->ClearLogs();
    // Starts non-null, so the null found afterwards must have been written by the failing call.
    HANDLE out = reinterpret_cast<HANDLE>(0x55);
    EXPECT_EQ(createSharedTexture(&out, c.width, c.height, c.format), nullptr);
    EXPECT_EQ(out, nullptr);
    auto logs = host->Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.line);
    EXPECT_EQ(logs[0].type, kUnityLogTypeError);
    // Whatever a failed attempt had made by then, such as the texture without a handle, has been
    // released again.
    EXPECT_EQ(soft_d3d11::LiveObjects(), live);
  }
}

TEST_F(TextureBridgeTest, UpdateTextureCopiesFromAViewOrATexture) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 4, 4, 7);
  void* view = Open(shared.handle).view;
  ASSERT_NE(view, nullptr);
  // The copy's destination is made on Unity's device, the same one that holds the view.
  ComRef<ID3D11Texture2D> target =
      soft_d3d11::CreateTexture(unityDevice.get(), 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  host->ClearLogs();

  ASSERT_TRUE(updateTexture(shared.handle, view, target.get()));
  EXPECT_EQ(soft_d3d11::ReadTexture(target.get()), shared.bytes);
  EXPECT_THAT(TakeMessages(),
              ElementsAre("updateTexture :  sh = " + Hex(shared.handle),
                          "updateTexture! sh = " + Hex(shared.handle) + ",vozTex = " + Hex(view) +
                              ", unityTex = " + Hex(target.get())));

  // A texture as the source, and a handle the cache never saw: still copied.
  std::vector<uint8_t> other(4 * 4 * 4, 0x3C);
  ComRef<ID3D11Texture2D> source =
      soft_d3d11::CreateTexture(unityDevice.get(), 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM, 0, other);
  ASSERT_TRUE(updateTexture(reinterpret_cast<HANDLE>(0x999), source.get(), target.get()));
  EXPECT_EQ(soft_d3d11::ReadTexture(target.get()), other);
}

TEST_F(TextureBridgeTest, UpdateTextureRefusesNullAndNonResources) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 4, 4, 7);
  void* view = Open(shared.handle).view;
  ComRef<ID3D11Texture2D> target =
      soft_d3d11::CreateTexture(unityDevice.get(), 4, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
  // Baseline for the end of the test: none of the three refused calls may reach the device as a
  // copy.
  const uint64_t copies = soft_d3d11::CopyCount(unityDevice.get());
  host->ClearLogs();

  EXPECT_FALSE(updateTexture(shared.handle, nullptr, target.get()));
  EXPECT_FALSE(updateTexture(shared.handle, view, nullptr));
  auto messages = TakeMessages();
  // Two progress lines for each call and no error line: a null source or destination is refused by
  // the return value alone.
  ASSERT_EQ(messages.size(), 4u);
  EXPECT_EQ(messages[1], "updateTexture! sh = " + Hex(shared.handle) +
                             ",vozTex = 0, unityTex = " + Hex(target.get()));

  // A view is not a resource: the destination query fails.
  EXPECT_FALSE(updateTexture(shared.handle, target.get(), view));
  auto logs = host->Logs();
  // Unlike the null cases, this one adds an error to the two progress lines, with the HRESULT of
  // the failed query.
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[2].message,
            "updateTexture : received com error = Failure with HRESULT of 80004002, sh = " +
                Hex(shared.handle));
  EXPECT_EQ(logs[2].type, kUnityLogTypeError);
  EXPECT_EQ(soft_d3d11::CopyCount(unityDevice.get()), copies);
}

TEST_F(TextureBridgeTest, SecondInitEndsTheFirstProxysCache) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 4, 4, 1);
  ASSERT_NE(Open(shared.handle).view, nullptr);
  const int64_t withEntry = soft_d3d11::LiveObjects();
  // Cuts the prefix off the second line, leaving the first proxy's address as text to look for in
  // the next init message.
  auto first = TakeMessages()[1].substr(std::string("init PlaybackProxy, proxy = ").size());

  init(nullptr);
  // The old cache's view and opened texture are gone, and the new proxy adds no device object in
  // their place.
  EXPECT_EQ(soft_d3d11::LiveObjects(), withEntry - 2);
  auto messages = TakeMessages();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0], "init PlaybackProxy, original = " + first);

  // The handle must be registered again.
  ASSERT_NE(Open(shared.handle).view, nullptr);
  // An opening line rather than "already created!": the second proxy started with an empty cache.
  EXPECT_THAT(TakeMessages()[2], HasSubstr("setupTex, handle = "));
}

TEST_F(TextureBridgeTest, DestroyWithoutProxyDoesNothingAndExportsRebuildOnDemand) {
  destroy();
  destroy();
  // Neither call logs anything, and loading the plugin has logged nothing either.
  EXPECT_THAT(UnityMessages(), IsEmpty());
  EXPECT_FALSE(removeUnusedHandle(reinterpret_cast<HANDLE>(0x40)));
  const auto logs = host->Logs();
  auto messages = TakeMessages();
  // Two lines from the proxy that removeUnusedHandle had to build, then the three lines of a
  // removal that finds no entry.
  ASSERT_EQ(messages.size(), 5u);
  EXPECT_EQ(messages[0], "init PlaybackProxy, original = 0");
  EXPECT_EQ(messages[2], "removeUnusedHandle :  sh = 40");
}

TEST_F(TextureBridgeTest, ConcurrentFirstUseAndOneHandleFromEightThreads) {
  SharedTexture shared = MakeLegacyShared(otherDevice.get(), 8, 8, 2);
  constexpr int kThreads = 8;
  // Each thread writes only its own element, so the vector needs no lock; it is read after the
  // joins.
  std::vector<void*> views(kThreads);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      // Each thread reports in and then waits for the other seven, so that the calls, and with
      // them the building of the proxy, overlap as much as possible.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      int32_t width = 0;
      // Height and format are passed as null: the call accepts outputs that the caller does not
      // want.
      views[i] = setSharedHandle(shared.handle, &width, nullptr, nullptr);
      EXPECT_EQ(width, 8);
    });
  for (auto& t : threads) t.join();

  // A set drops duplicates, so size 1 means that all eight threads received the same view.
  EXPECT_EQ(std::set<void*>(views.begin(), views.end()).size(), 1u);
  EXPECT_NE(views[0], nullptr);
  // Each message with the prefix adds 1. Two threads that both found no proxy and built one would
  // make it 2.
  int proxiesBuilt = 0;
  for (const auto& m : UnityMessages())
    proxiesBuilt += m.rfind("init PlaybackProxy, original", 0) == 0;
  EXPECT_EQ(proxiesBuilt, 1);
  // Had two threads each stored an entry for the handle, the second removal could still find one.
  EXPECT_TRUE(removeUnusedHandle(shared.handle));
  EXPECT_FALSE(removeUnusedHandle(shared.handle)) << "exactly one entry";
}

}  // namespace
