// The render-thread copy: the game thread queues, the host's render thread
// runs the plugin's event, and only that thread touches the immediate context.
#include <gmock/gmock.h>

#include "texbridge_test_support.h"
#include "unity_host/render_thread.h"

using ::testing::Contains;
using ::testing::Each;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using namespace texbridge_test;

namespace {

// Sets up a source view opened from another device's shared texture, and a target of the same size
// and format on Unity's device. Tests queue on their own thread and let render run the events.
class RenderThreadTest : public TexbridgeTest {
 protected:
  void SetUp() override {
    Load();
    shared = MakeLegacyShared(otherDevice.get(), 8, 4, 3);
    view = setSharedHandle(shared.handle, nullptr, nullptr, nullptr);
    ASSERT_NE(view, nullptr);
    target = soft_d3d11::CreateTexture(unityDevice.get(), 8, 4, DXGI_FORMAT_B8G8R8A8_UNORM);
    // Drops the lines from opening the handle, so tests compare only their own messages.
    host->ClearLogs();
  }
  void TearDown() override {
    render.reset();  // runs what is still issued while the plugin is loaded
    target.reset();
    shared = {};
    TexbridgeTest::TearDown();
  }

  // What a game's CommandBuffer.IssuePluginEventAndData does.
  void Issue(void* ticket, int eventId = TEXBRIDGE_EVENT_COPY) {
    render->IssuePluginEventAndData(GetRenderEventAndDataFunc(), eventId, ticket);
  }
  std::vector<uint8_t> Target() const { return soft_d3d11::ReadTexture(target.get()); }

  // Held by pointer so that TearDown can end the thread before the textures and the plugin go.
  std::unique_ptr<unity_host::RenderThread> render = std::make_unique<unity_host::RenderThread>();
  SharedTexture shared;
  void* view = nullptr;
  ComRef<ID3D11Texture2D> target;
};

TEST_F(RenderThreadTest, QueuedCopiesRunOnlyOnTheRenderThreadWithEachFramesPixels) {
  // 8 by 4 pixels at four bytes each, 128 bytes.
  const std::vector<uint8_t> zeros(8 * 4 * 4, 0);
  for (uint8_t frame = 0; frame < 3; ++frame) {
    SCOPED_TRACE(frame);
    // Frames fill with 0x40, 0x41 and 0x42, so a copy of an older frame would be noticed.
    std::vector<uint8_t> pixels(8 * 4 * 4, static_cast<uint8_t>(0x40 + frame));
    ASSERT_TRUE(soft_d3d11::WriteTexture(shared.texture.get(), pixels));
    void* ticket = queueUpdateTexture(shared.handle, view, target.get());
    ASSERT_NE(ticket, nullptr);
    // Only the first frame can expect zeros; later the target still holds the frame before.
    if (frame == 0) {
      EXPECT_EQ(Target(), zeros) << "nothing copied before the event runs";
    }
    Issue(ticket);
    // The event runs on another thread, so the target may be read only after this.
    render->Flush();
    EXPECT_EQ(Target(), pixels);
  }
  // A texture as the source works as with updateTexture.
  std::vector<uint8_t> other(8 * 4 * 4, 0x77);
  ComRef<ID3D11Texture2D> source =
      soft_d3d11::CreateTexture(unityDevice.get(), 8, 4, DXGI_FORMAT_B8G8R8A8_UNORM, 0, other);
  // A null handle is accepted, since the source and destination pointers alone define the copy.
  Issue(queueUpdateTexture(nullptr, source.get(), target.get()));
  render->Flush();
  EXPECT_EQ(Target(), other);

  const auto threads = soft_d3d11::CopyThreads(unityDevice.get());
  // Three frames and the texture source make four copies.
  EXPECT_EQ(threads.size(), 4u);
  EXPECT_THAT(threads, Each(render->id())) << "the immediate context is the render thread's";
  EXPECT_THAT(TakeMessages(), IsEmpty()) << "a copy that works logs nothing";
}

TEST_F(RenderThreadTest, AQueuedCopyOutlivesTheRemovalOfItsHandle) {
  // Counts the view, the texture opened on Unity's device and the original one, the three that
  // must be gone at the end.
  const int64_t withEntry = soft_d3d11::LiveObjects();
  void* ticket = queueUpdateTexture(shared.handle, view, target.get());
  ASSERT_NE(ticket, nullptr);
  // The game lets go of everything before the render thread gets to it.
  ASSERT_TRUE(removeUnusedHandle(shared.handle));
  // Saved first, because the next statement gives up the shared texture along with its bytes.
  const std::vector<uint8_t> bytes = shared.bytes;
  shared = {};
  Issue(ticket);
  render->Flush();
  EXPECT_EQ(Target(), bytes);
  // The job's references went with it: the view and both textures are gone.
  EXPECT_EQ(soft_d3d11::LiveObjects(), withEntry - 3);
}

TEST_F(RenderThreadTest, TicketsCopyOnceAndStaleOrForeignEventsCopyNothing) {
  void* ran = queueUpdateTexture(shared.handle, view, target.get());
  Issue(ran);
  render->Flush();
  ASSERT_EQ(soft_d3d11::CopyCount(unityDevice.get()), 1u);
  host->ClearLogs();

  void* dropped = queueUpdateTexture(shared.handle, view, target.get());
  // The waiting job and the cache entry both hold the opened texture. If destroy() left the job
  // alive, only the view would go and the count would fall by 1 instead of 2.
  const int64_t withJob = soft_d3d11::LiveObjects();
  destroy();
  EXPECT_EQ(soft_d3d11::LiveObjects(), withJob - 2) << "the cache entry and the waiting job";
  void* never = reinterpret_cast<void*>(uintptr_t{0x7fff0000});

  struct Case {
    const char* name;
    int eventId;
    void* data;
    UnityLogType type;
    std::string line;
  };
  // Only the ticket dropped by destroy() logs at the plain level; the others count as errors. The
  // foreign event id is reported as such although its data is a ticket that has run.
  const Case cases[] = {
      {"run twice", TEXBRIDGE_EVENT_COPY, ran, kUnityLogTypeError,
       "render event : no queued copy " + Hex(ran) + " (run already, or never queued)"},
      {"dropped by destroy", TEXBRIDGE_EVENT_COPY, dropped, kUnityLogTypeLog,
       "render event : copy " + Hex(dropped) + " was dropped before it ran"},
      {"never handed out", TEXBRIDGE_EVENT_COPY, never, kUnityLogTypeError,
       "render event : no queued copy 7fff0000 (run already, or never queued)"},
      {"no data", TEXBRIDGE_EVENT_COPY, nullptr, kUnityLogTypeError,
       "render event : no queued copy 0 (run already, or never queued)"},
      {"another event id", 7, ran, kUnityLogTypeError,
       "render event : unknown event id 7, data = " + Hex(ran)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Issue(c.data, c.eventId);
    render->Flush();
    const auto logs = host->Logs();
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0].message, c.line);
    EXPECT_EQ(logs[0].type, c.type);
    host->ClearLogs();
  }
  // Still the single copy from the start: none of the five events reached the context.
  EXPECT_EQ(soft_d3d11::CopyCount(unityDevice.get()), 1u);
}

TEST_F(RenderThreadTest, RefusedCopiesAreLoggedAndQueueNothing) {
  EXPECT_EQ(queueUpdateTexture(shared.handle, nullptr, target.get()), nullptr);
  EXPECT_EQ(queueUpdateTexture(shared.handle, view, nullptr), nullptr);
  // A view is not a resource: the destination query fails.
  EXPECT_EQ(queueUpdateTexture(shared.handle, target.get(), view), nullptr);
  const std::string sh = Hex(shared.handle);
  EXPECT_THAT(
      TakeMessages(),
      ElementsAre("queueUpdateTexture : no source or no destination, sh = " + sh +
                      ", vozTex = 0, unityTex = " + Hex(target.get()),
                  "queueUpdateTexture : no source or no destination, sh = " + sh +
                      ", vozTex = " + Hex(view) + ", unityTex = 0",
                  "queueUpdateTexture : received com error = Failure with HRESULT of 80004002, "
                  "sh = " +
                      sh));
  for (const auto& entry : host->Logs()) EXPECT_EQ(entry.type, kUnityLogTypeError);

  // Events that are never issued fill the queue; it refuses, and takes
  // copies again once an event has run.
  std::vector<void*> tickets;
  // Ends at the first null: 256 tickets are handed out and the next call is refused, which logs
  // the one line expected below.
  for (void* t; (t = queueUpdateTexture(shared.handle, view, target.get()));) tickets.push_back(t);
  EXPECT_EQ(tickets.size(), 256u);
  EXPECT_THAT(TakeMessages(),
              ElementsAre("queueUpdateTexture : 256 copies wait for the render thread already; "
                          "issue their render events, sh = " +
                          sh));
  // Running one job frees one place, so the next call gets a ticket again.
  Issue(tickets.front());
  render->Flush();
  EXPECT_NE(queueUpdateTexture(shared.handle, view, target.get()), nullptr);
  // A single entry shows that one copy ran while the other tickets stayed waiting.
  EXPECT_THAT(soft_d3d11::CopyThreads(unityDevice.get()), ElementsAre(render->id()));
}

TEST_F(RenderThreadTest, DeviceShutdownAndUnloadDropWaitingCopies) {
  // Both rounds use the view from SetUp, which works because the proxy and its cache survive a
  // device shutdown as well as an unload.
  for (bool unload : {false, true}) {
    SCOPED_TRACE(unload ? "unload" : "device shutdown");
    void* ticket = queueUpdateTexture(shared.handle, view, target.get());
    ASSERT_NE(ticket, nullptr);
    if (unload) {
      Unload();
      // Loaded again before the event is issued, so that its message reaches Unity's log, where
      // the test looks for it.
      Load();  // the proxy lives on; the job does not
    } else {
      host->SendDeviceEvent(kUnityGfxDeviceEventShutdown);
    }
    Issue(ticket);
    render->Flush();
    EXPECT_THAT(UnityMessages(),
                Contains("render event : copy " + Hex(ticket) + " was dropped before it ran"));
    host->ClearLogs();
    // Gives the plugin its device back after the shutdown round, before the unload round begins.
    host->SendDeviceEvent(kUnityGfxDeviceEventInitialize);
  }
  // Zero over both rounds: neither dropped ticket led to a copy.
  EXPECT_EQ(soft_d3d11::CopyCount(unityDevice.get()), 0u);
}

}  // namespace
