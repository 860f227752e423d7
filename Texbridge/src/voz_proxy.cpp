/*
 * Turns shared texture handles into shader resource views and copies between textures.
 * setSharedHandle and createSharedTexture both register their texture through setupTex and then
 * read the entry back from texture_cache_, so the caller gets the view of whichever entry the
 * cache kept. Views go out as plain pointers that carry no reference of their own. updateTexture
 * and prepareCopy share resolveCopy: the first copies at once, the second packs the resources into
 * a job. An unknown handle ends in null or false with a log line, while a failure to make a view
 * or resolve a copy leaves as DX::com_exception.
 */
#include "voz_proxy.h"

#include <atomic>
#include <cstdio>

#include "plugin_entry.h"

namespace DX {

com_exception::com_exception(HRESULT hr) : result(hr) {
  // %X takes an unsigned value, hence the cast. E_NOINTERFACE gives 24 characters of text plus
  // "80004002", 33 bytes with the terminator, so text_ has room.
  std::snprintf(text_, sizeof text_, "Failure with HRESULT of %08X", static_cast<unsigned int>(hr));
}

}  // namespace DX

namespace {

// A number that no other thread of the process has, now or later.
uint64_t ThreadSerial() {
  static std::atomic<uint64_t> next{1};
  // Initialised on each thread's first call; the atomic increment gives two threads arriving
  // together different numbers, say 1 and 2.
  thread_local const uint64_t serial = next++;
  return serial;
}

}  // namespace

// RoInitialize fails with RPC_E_CHANGED_MODE on a thread that is already single-threaded.
// Construction goes on regardless, and ro_init_ tells the destructor whether a RoUninitialize is
// owed.
VOZProxyD3D11::VOZProxyD3D11(ComRef<ID3D11Device1> device)
    : ro_init_(RoInitialize(RO_INIT_MULTITHREADED)), ro_thread_(ThreadSerial()) {
  device_ = std::move(device);
}

VOZProxyD3D11::~VOZProxyD3D11() {
  // S_FALSE, the answer on a thread already initialised in this mode, is a success too: it raised
  // the thread's count and has to be balanced.
  if (SUCCEEDED(ro_init_)) {
    // Ended elsewhere, the constructing thread keeps its initialisation: a
    // count left on that thread is harmless, ending another's is not.
    if (ro_thread_ == ThreadSerial())
      RoUninitialize();
    else
      TB_LOG("VOZProxyD3D11 : ended on another thread than it began, RoUninitialize skipped");
  }
  // Members end after this body: texture_cache_ (each entry's srv, then tex),
  // then device_.
}

bool VOZProxyD3D11::setupTex(HANDLE handle, ComRef<ID3D11Texture2D> tex) {
  TextureEntry entry;
  entry.tex = std::move(tex);
  entry.handle = handle;

  D3D11_TEXTURE2D_DESC desc{};
  entry.tex->GetDesc(&desc);
  entry.width = desc.Width;
  entry.height = desc.Height;
  entry.format = desc.Format;

  D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
  viewDesc.Format = desc.Format;
  viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
  viewDesc.Texture2D.MostDetailedMip = 0;
  viewDesc.Texture2D.MipLevels = 1;
  // Throws before the insert, so a texture without a view never enters the cache; the local entry
  // releases it during unwinding.
  DX::ThrowIfFailed(device_->CreateShaderResourceView(entry.tex.get(), &viewDesc, entry.srv.put()));

  ID3D11Texture2D* texPointer = entry.tex.get();
  // When another thread registered the handle first, its entry stays and this
  // one is released on return.
  texture_cache_.insert(handle, entry);
  // Names the texture of this call, which is not the cached one when an earlier entry won.
  TB_LOG("setupTex, handle = %llx, tex_copy_ = %llx", Hex64(handle), Hex64(texPointer));
  return true;
}

const TextureEntry* VOZProxyD3D11::getFromCache(HANDLE handle) {
  const TextureEntry* entry = texture_cache_.find(handle);
  if (!entry)
    TB_ERROR("VOZProxyD3D11::getCurrentTexture : cannot find texture in cache handle = %llx!",
             Hex64(handle));
  return entry;
}

ID3D11ShaderResourceView* VOZProxyD3D11::getCurrentTexture(HANDLE handle, int32_t* width,
                                                           int32_t* height, int32_t* format) {
  // The out values are written only once an entry is found, so a caller's width of -1 is still -1
  // after a null return.
  if (!handle) {
    TB_ERROR("VOZProxyD3D11::getCurrentTexture : tex_ == null!");
    return nullptr;
  }
  const TextureEntry* entry = getFromCache(handle);
  if (!entry) {
    TB_ERROR("VOZProxyD3D11::getCurrentTexture : getFromCache failed handle = %llx!",
             Hex64(handle));
    return nullptr;
  }
  // The game may pass null for a value it does not want.
  if (width) *width = static_cast<int32_t>(entry->width);
  if (height) *height = static_cast<int32_t>(entry->height);
  if (format) *format = static_cast<int32_t>(entry->format);
  return entry->srv.get();
}

ID3D11ShaderResourceView* VOZProxyD3D11::setSharedHandle(HANDLE handle, int32_t* width,
                                                         int32_t* height, int32_t* format) {
  TB_LOG("setSharedHandle! sh = %llx", Hex64(handle));
  // Asks the cache directly because a miss is normal here, whereas getFromCache would log it as an
  // error.
  if (texture_cache_.find(handle)) {
    TB_LOG("setSharedHandle! already created! sh = %llx, texture_cache_.num = %u", Hex64(handle),
           texture_cache_.size());
    return getCurrentTexture(handle, width, height, format);
  }

  // Legacy shared handles open through the Direct3D 11 call, NT handles only
  // through the 11.1 one.
  ComRef<ID3D11Texture2D> texture;
  if (SUCCEEDED(
          device_->OpenSharedResource(handle, IidOf<ID3D11Texture2D>(), texture.put_void())) &&
      setupTex(handle, texture))
    return getCurrentTexture(handle, width, height, format);
  texture.reset();
  if (SUCCEEDED(
          device_->OpenSharedResource1(handle, IidOf<ID3D11Texture2D>(), texture.put_void())) &&
      setupTex(handle, texture))
    return getCurrentTexture(handle, width, height, format);

  TB_ERROR("cannot open shared handle! sh = %llx", Hex64(handle));
  return nullptr;
}

bool VOZProxyD3D11::removeUnusedHandle(HANDLE handle) {
  // An unknown handle logs two errors, one from getFromCache and one here.
  if (!getFromCache(handle)) {
    TB_ERROR("removeUnusedHandle not in cache!! sh = %llx", Hex64(handle));
    return false;
  }
  // Drops only the cache's references. Views handed out earlier hold none, so the game must have
  // stopped using them; a job from prepareCopy holds its own and can still run.
  texture_cache_.erase(handle);
  TB_LOG("removeUnusedHandle !! sh = %llx", Hex64(handle));
  return true;
}

ID3D11ShaderResourceView* VOZProxyD3D11::createSharedTexture(HANDLE* outHandle, int32_t width,
                                                             int32_t height, int32_t format) {
  D3D11_TEXTURE2D_DESC desc{};
  // A negative size wraps to a huge one, -1 to 4294967295, which is beyond the Direct3D 11 texture
  // limit, so CreateTexture2D refuses it.
  desc.Width = static_cast<UINT>(width);
  desc.Height = static_cast<UINT>(height);
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = static_cast<DXGI_FORMAT>(format);
  desc.SampleDesc.Count = 1;
  desc.SampleDesc.Quality = 0;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE | D3D11_BIND_UNORDERED_ACCESS;
  desc.CPUAccessFlags = 0;
  // Gives the texture a legacy shared handle, the kind GetSharedHandle returns. It is not an NT
  // handle and must not go to CloseHandle.
  desc.MiscFlags = D3D11_RESOURCE_MISC_SHARED;

  // The handle is written only once the texture is cached; until then the
  // caller's slot holds null.
  if (outHandle) *outHandle = nullptr;

  ComRef<ID3D11Texture2D> texture;
  const HRESULT created = device_->CreateTexture2D(&desc, nullptr, texture.put());
  if (FAILED(created)) {
    TB_ERROR("create shared texture failed, hr = %x", static_cast<unsigned int>(created));
    return nullptr;
  }

  ComRef<IDXGIResource> dxgiResource;
  DX::ThrowIfFailed(texture.As(dxgiResource));
  HANDLE handle = nullptr;
  DX::ThrowIfFailed(dxgiResource->GetSharedHandle(&handle));

  if (!setupTex(handle, texture)) {
    TB_ERROR("setupTex failed, handle = %x", HexLow32(handle));
    return nullptr;
  }
  // Read back rather than kept from setupTex, which reports only success and not which entry the
  // cache holds.
  const TextureEntry* entry = getFromCache(handle);
  if (!entry) {
    TB_ERROR("getFromCache failed, handle = %x", HexLow32(handle));
    return nullptr;
  }
  if (outHandle) *outHandle = handle;
  TB_LOG("createSharedTexture sucess, handle = %x", HexLow32(handle));
  return entry->srv.get();
}

// The handle serves the log line alone; the two pointers decide what is copied. Null pointers give
// false, while an object that is no resource raises DX::com_exception through resolveCopy.
bool VOZProxyD3D11::updateTexture(HANDLE handle, void* vozTex, void* unityTex) {
  TB_LOG("updateTexture! sh = %llx,vozTex = %llx, unityTex = %llx", Hex64(handle), Hex64(vozTex),
         Hex64(unityTex));
  if (!vozTex || !unityTex) return false;

  ComRef<ID3D11DeviceContext> context;
  // The immediate context is not thread-safe, so this must not overlap with other use of it.
  device_->GetImmediateContext(context.put());
  ComRef<ID3D11Resource> source, destination;
  resolveCopy(vozTex, unityTex, source, destination);
  // CopyResource returns nothing, so true means the copy was issued, not that sizes and formats
  // matched.
  context->CopyResource(destination.get(), source.get());
  return true;
}

// Leaves the immediate context alone, which lets a thread other than the rendering one prepare the
// job.
CopyJob VOZProxyD3D11::prepareCopy(void* vozTex, void* unityTex) {
  CopyJob job;
  resolveCopy(vozTex, unityTex, job.source, job.destination);
  job.device = device_;
  return job;
}

void VOZProxyD3D11::resolveCopy(void* vozTex, void* unityTex, ComRef<ID3D11Resource>& source,
                                ComRef<ID3D11Resource>& destination) {
  // The source may be a view (what setSharedHandle handed out) or a resource.
  auto* sourceObject = static_cast<IUnknown*>(vozTex);
  // The view query comes first because a view is no ID3D11Resource, so asking for the resource
  // directly would fail on it. GetResource adds the reference that source then owns.
  ComRef<ID3D11ShaderResourceView> sourceView;
  if (SUCCEEDED(QueryInto(sourceObject, sourceView)))
    sourceView->GetResource(source.put());
  else
    DX::ThrowIfFailed(QueryInto(sourceObject, source));
  DX::ThrowIfFailed(QueryInto(static_cast<IUnknown*>(unityTex), destination));
}
