// The texture bridge exports. Each one is a thin shim into PluginState.proxy;
// none lets an exception reach the game: a failure is logged at error level
// and answered with the export's empty result.
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <thread>

#include "plugin_entry.h"
#include "texbridge/texbridge.h"
#include "voz_proxy.h"

namespace {

// Builds a new proxy on `device` (Unity's when null), ending the present one.
// The caller holds PluginState.proxyMutex. Raises DX::com_exception when the
// device has no Direct3D 11.1 interface; the present proxy then stays.
void InitLocked(ID3D11Device* device) {
  // Once Unity has announced the shutdown of its device (or renders with
  // something else) the pointer it gave is stale: refuse as if none was known.
  if (!device && PluginState.renderer.load() == kUnityGfxRendererD3D11)
    device = PluginState.device.load();
  if (!device) {
    TB_ERROR("you must run unity with d3d11 first!");
    return;
  }
  ComRef<ID3D11Device1> device1;
  DX::ThrowIfFailed(QueryInto(device, device1));

  VOZProxyD3D11* original = PluginState.proxy.load();
  TB_LOG("init PlaybackProxy, original = %llx", Hex64(original));
  if (original) {
    PluginState.proxy.store(nullptr);
    delete original;
  }
  // Copies queued on the old proxy's device end with it, like its cache.
  RenderCopies().Clear();
  auto* proxy = new VOZProxyD3D11(device1);
  PluginState.proxy.store(proxy);
  TB_LOG("init PlaybackProxy, proxy = %llx", Hex64(proxy));
}

// The proxy, built on Unity's device on first use; null when none can be built
// (InitLocked has logged why). First calls from several threads build one.
VOZProxyD3D11* EnsureProxy() {
  if (VOZProxyD3D11* proxy = PluginState.proxy.load()) return proxy;
  std::lock_guard<std::mutex> lock(PluginState.proxyMutex);
  if (!PluginState.proxy.load()) InitLocked(nullptr);
  return PluginState.proxy.load();
}

enum class Failure { Com, Other };

// Runs `body`; an exception becomes `report(kind, text)` and `empty`.
template <class Result, class Body, class Report>
Result Guarded(Result empty, Body&& body, Report&& report) noexcept {
  try {
    return body();
  } catch (const DX::com_exception& e) {
    report(Failure::Com, e.what());
  } catch (const std::exception& e) {
    report(Failure::Other, e.what());
  } catch (...) {
    report(Failure::Other, "unknown exception");
  }
  return empty;
}

// The forwarding exports' pattern: the proxy (built on demand), then `op`;
// a failure becomes "<export> : received com error = <text>, sh = <low 32
// bits>" (or "received error" for other exceptions) and `empty`.
template <class Result, class Op>
Result Forward(const char* exportName, HANDLE sh, Result empty, Op&& op) {
  return Guarded(
      empty,
      [&]() -> Result {
        VOZProxyD3D11* proxy = EnsureProxy();
        if (!proxy) return empty;
        return op(*proxy);
      },
      [&](Failure kind, const char* what) {
        if (kind == Failure::Com)
          TB_ERROR("%s : received com error = %s, sh = %lx", exportName, what, HexLow32L(sh));
        else
          TB_ERROR("%s : received error = %s, sh = %lx", exportName, what, HexLow32L(sh));
      });
}

void RunRawString(int32_t mode, TexbridgeRawStringCallback callback) {
  static constexpr char kHello[] = "hello world 123456!";
  // "hello world" in Chinese, GBK (code page 936).
  static constexpr char kHelloGbk[] = "hello world 123456!\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7";
  const char* source = mode == 0 ? kHello : mode == 1 ? kHelloGbk : nullptr;
  if (!source) return;
  const size_t size = std::strlen(source) + 1;
  char* text = static_cast<char*>(std::malloc(size));
  if (!text) {
    TB_ERROR("testRawString : out of memory");
    return;
  }
  std::memcpy(text, source, size);
  callback(0, text, static_cast<int32_t>(strnlen(text, 1000)));
  std::free(text);
}

}  // namespace

extern "C" {

TEXBRIDGE_EXPORT void init(ID3D11Device* device) {
  Guarded(
      0,
      [&] {
        std::lock_guard<std::mutex> lock(PluginState.proxyMutex);
        InitLocked(device);
        return 0;
      },
      [](Failure kind, const char* what) {
        if (kind == Failure::Com)
          TB_ERROR("init : received com error = %s", what);
        else
          TB_ERROR("init : received error = %s", what);
      });
}

TEXBRIDGE_EXPORT void destroy() {
  Guarded(
      0,
      [] {
        std::lock_guard<std::mutex> lock(PluginState.proxyMutex);
        delete PluginState.proxy.exchange(nullptr);
        // Copies not yet run would otherwise keep their textures alive.
        RenderCopies().Clear();
        return 0;
      },
      [](Failure, const char* what) { TB_ERROR("destroy : received error = %s", what); });
}

TEXBRIDGE_EXPORT void* createSharedTexture(HANDLE* outHandle, int32_t width, int32_t height,
                                           int32_t format) {
  return Guarded<void*>(
      nullptr,
      [&]() -> void* {
        VOZProxyD3D11* proxy = EnsureProxy();
        if (!proxy) return nullptr;
        return proxy->createSharedTexture(outHandle, width, height, format);
      },
      [](Failure kind, const char* what) {
        if (kind == Failure::Com)
          TB_ERROR("testLoadTexture : received com error = %s ", what);
        else
          TB_ERROR("createSharedTexture : received error = %s", what);
      });
}

TEXBRIDGE_EXPORT void* setSharedHandle(HANDLE sh, int32_t* width, int32_t* height,
                                       int32_t* format) {
  return Forward<void*>("setSharedHandle", sh, nullptr, [&](VOZProxyD3D11& proxy) -> void* {
    TB_LOG("setSharedHandle : sh = %lx", HexLow32L(sh));
    return proxy.setSharedHandle(sh, width, height, format);
  });
}

TEXBRIDGE_EXPORT bool removeUnusedHandle(HANDLE sh) {
  return Forward("removeUnusedHandle", sh, false, [&](VOZProxyD3D11& proxy) {
    TB_LOG("removeUnusedHandle :  sh = %lx", HexLow32L(sh));
    return proxy.removeUnusedHandle(sh);
  });
}

TEXBRIDGE_EXPORT bool updateTexture(HANDLE sh, void* vozTex, void* unityTex) {
  return Forward("updateTexture", sh, false, [&](VOZProxyD3D11& proxy) {
    TB_LOG("updateTexture :  sh = %llx", Hex64(sh));
    return proxy.updateTexture(sh, vozTex, unityTex);
  });
}

TEXBRIDGE_EXPORT void* queueUpdateTexture(HANDLE sh, void* vozTex, void* unityTex) {
  return Forward<void*>("queueUpdateTexture", sh, nullptr, [&](VOZProxyD3D11& proxy) -> void* {
    if (!vozTex || !unityTex) {
      TB_ERROR(
          "queueUpdateTexture : no source or no destination, sh = %llx, vozTex = %llx, "
          "unityTex = %llx",
          Hex64(sh), Hex64(vozTex), Hex64(unityTex));
      return nullptr;
    }
    const uint64_t ticket = RenderCopies().Push(proxy.prepareCopy(vozTex, unityTex));
    if (ticket == 0) {
      TB_ERROR(
          "queueUpdateTexture : %u copies wait for the render thread already; issue their "
          "render events, sh = %llx",
          static_cast<unsigned int>(RenderCopyQueue::kMaxPending), Hex64(sh));
      return nullptr;
    }
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ticket));
  });
}

TEXBRIDGE_EXPORT bool testRawString(int32_t mode, TexbridgeRawStringCallback callback) {
  if (!callback) return false;
  Guarded(
      0,
      [&] {
        std::thread worker(RunRawString, mode, callback);
        worker.join();
        return 0;
      },
      // The thread could not be started (join cannot fail on a started thread).
      [](Failure, const char* what) {
        TB_ERROR("testRawString : cannot run thread, error = %s", what);
      });
  return false;
}

}  // extern "C"
