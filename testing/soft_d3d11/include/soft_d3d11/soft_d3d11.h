// A software Direct3D 11 device for systems without Direct3D: it implements
// the interfaces Texbridge calls with real reference counts, texture memory,
// views, a CopyResource that copies bytes, and shared handles that any other
// device of the process can open (legacy handles through OpenSharedResource,
// NT-style handles only through OpenSharedResource1). Every COM object it makes
// counts in LiveObjects() until its last reference is released, so tests can
// prove that nothing leaks. Faults can be injected per device.
#pragma once

#include <cstdint>
#include <thread>
#include <vector>

#include "texbridge/com_ref.h"

namespace soft_d3d11 {

struct DeviceOptions {
  bool device1 = true;  // false: QueryInterface for ID3D11Device1 fails
};

// Failures a device answers from the next call on.
struct Faults {
  HRESULT createTexture2D = S_OK;           // a negative value fails CreateTexture2D
  HRESULT createShaderResourceView = S_OK;  // a negative value fails CreateShaderResourceView
  enum class Throw { None, BadAlloc, NonStandard };
  Throw throwInCreateShaderResourceView = Throw::None;  // memory exhaustion, or a non-std exception
  bool texturesWithoutDxgiResource = false;             // new textures answer no IDXGIResource
  HRESULT getSharedHandle = S_OK;                       // a negative value fails GetSharedHandle
};

ComRef<ID3D11Device> CreateDevice(const DeviceOptions& options = {});
void SetFaults(ID3D11Device* device, const Faults& faults);
// Number of CopyResource calls that copied bytes on this device's context.
uint64_t CopyCount(ID3D11Device* device);
// The thread of every CopyResource call on this device's context, copied or
// not, in call order: which threads used the immediate context.
std::vector<std::thread::id> CopyThreads(ID3D11Device* device);

// COM objects of every soft device that are still referenced.
int64_t LiveObjects();

uint32_t BytesPerPixel(DXGI_FORMAT format);  // 0 for formats the device does not know

// A default-usage texture (shader resource bind flag) with optional contents.
ComRef<ID3D11Texture2D> CreateTexture(ID3D11Device* device, uint32_t width, uint32_t height,
                                      DXGI_FORMAT format, uint32_t miscFlags = 0,
                                      const std::vector<uint8_t>& bytes = {});
// The legacy handle of a texture made with D3D11_RESOURCE_MISC_SHARED.
HANDLE LegacyHandle(ID3D11Texture2D* texture);
// An NT-style handle (texture made with D3D11_RESOURCE_MISC_SHARED_NTHANDLE).
// It keeps the texture's memory alive until CloseNtHandle.
HRESULT CreateNtHandle(ID3D11Texture2D* texture, HANDLE* handle);
void CloseNtHandle(HANDLE handle);

// Bytes of a soft texture, or of the texture a soft view shows; empty for
// anything else.
std::vector<uint8_t> ReadTexture(IUnknown* textureOrView);
bool WriteTexture(IUnknown* texture, const std::vector<uint8_t>& bytes);

}  // namespace soft_d3d11
