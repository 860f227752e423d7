// VOZProxyD3D11: the object behind the texture bridge exports. It opens or
// creates shared textures on Unity's device, keeps one texture and one view per
// handle in texture_cache_, and copies resources on the immediate context.
#pragma once

#include <cstdint>
#include <exception>

#include "render_copies.h"
#include "texbridge/com_ref.h"
#include "texture_cache.h"

namespace DX {

// A Direct3D or DXGI call answered with a negative HRESULT.
class com_exception : public std::exception {
 public:
  explicit com_exception(HRESULT hr);
  // "Failure with HRESULT of XXXXXXXX"; the text belongs to this exception, so
  // a what() on another thread never overwrites it.
  const char* what() const noexcept override { return text_; }
  HRESULT result;

 private:
  char text_[64];
};

inline void ThrowIfFailed(HRESULT hr) {
  if (FAILED(hr)) throw com_exception(hr);
}

}  // namespace DX

class VOZProxyD3D11 {
 public:
  explicit VOZProxyD3D11(ComRef<ID3D11Device1> device);
  ~VOZProxyD3D11();
  VOZProxyD3D11(const VOZProxyD3D11&) = delete;
  VOZProxyD3D11& operator=(const VOZProxyD3D11&) = delete;

  // Caches `tex` with a new view under `handle` (the present entry wins when
  // the handle is cached already). Raises DX::com_exception when the view
  // cannot be made.
  bool setupTex(HANDLE handle, ComRef<ID3D11Texture2D> tex);
  const TextureEntry* getFromCache(HANDLE handle);
  ID3D11ShaderResourceView* getCurrentTexture(HANDLE handle, int32_t* width, int32_t* height,
                                              int32_t* format);
  ID3D11ShaderResourceView* setSharedHandle(HANDLE handle, int32_t* width, int32_t* height,
                                            int32_t* format);
  bool removeUnusedHandle(HANDLE handle);
  ID3D11ShaderResourceView* createSharedTexture(HANDLE* outHandle, int32_t width, int32_t height,
                                                int32_t format);
  bool updateTexture(HANDLE handle, void* vozTex, void* unityTex);
  // The copy updateTexture would issue, for the render thread to run later:
  // holds the device and both resources. Both pointers are set; a source or
  // destination that is no resource raises DX::com_exception.
  CopyJob prepareCopy(void* vozTex, void* unityTex);

 private:
  // The resources of a copy: the source from a view or a resource, the
  // destination a resource. Raises DX::com_exception.
  void resolveCopy(void* vozTex, void* unityTex, ComRef<ID3D11Resource>& source,
                   ComRef<ID3D11Resource>& destination);

  ComRef<ID3D11Device1> device_;
  TextureCache texture_cache_;
  HRESULT ro_init_;
  // The thread whose Windows Runtime initialisation ro_init_ is (its serial,
  // since thread ids are reused once a thread ends): only that thread may end
  // it; on any other RoUninitialize would end someone else's.
  uint64_t ro_thread_;
};
