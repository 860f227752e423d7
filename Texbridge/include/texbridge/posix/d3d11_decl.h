// Direct3D 11 / DXGI / Windows Runtime declarations for systems without them.
// Only the interfaces, methods and types that Texbridge calls are declared, with
// the platform's names, method signatures and published interface identifiers.
// The virtual tables hold only these methods: there is no other Direct3D on
// these systems to be binary compatible with, only our software device
// (testing/soft_d3d11), which implements exactly this.
// Include texbridge/platform.h rather than this file.
#pragma once

#include <cstddef>
#include <cstdint>

using HRESULT = std::int32_t;  // 32-bit on every Windows ABI
using ULONG = std::uint32_t;
using UINT = std::uint32_t;
using DWORD = std::uint32_t;
using BOOL = std::int32_t;
using HANDLE = void*;
using LPSTR = char*;

// The fields take 4 + 2 + 2 + 8 = 16 bytes with no padding. Data4 is a plain byte array, so its
// bytes stand in the order they are written, whatever the machine's byte order.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
using IID = GUID;
using REFIID = const IID&;

// Identifiers are compared by value, field by field, because a REFIID may refer to any copy of the
// constant; comparing addresses would miss equal ones.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i)
    if (a.Data4[i] != b.Data4[i]) return false;
  return true;
}

// The sign bit alone decides. S_FALSE (1) counts as success, so testing for == S_OK is stricter
// than SUCCEEDED.
constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
// As an unsigned literal 0x80004002 is 2147500034, beyond the int32 range; the cast turns it into
// -2147467262, and being negative is what makes FAILED true.
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
// ComRef::As and QueryInto also return this when there is no source object to ask.
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT RPC_E_CHANGED_MODE = static_cast<HRESULT>(0x80010106u);

enum DXGI_FORMAT : std::uint32_t {
  DXGI_FORMAT_UNKNOWN = 0,
  DXGI_FORMAT_R32G32B32A32_FLOAT = 2,
  DXGI_FORMAT_R16G16B16A16_FLOAT = 10,
  DXGI_FORMAT_R10G10B10A2_UNORM = 24,
  DXGI_FORMAT_R8G8B8A8_UNORM = 28,
  DXGI_FORMAT_R8G8B8A8_UNORM_SRGB = 29,
  DXGI_FORMAT_R32_FLOAT = 41,
  DXGI_FORMAT_R8_UNORM = 61,
  DXGI_FORMAT_B8G8R8A8_UNORM = 87,
  DXGI_FORMAT_B8G8R8A8_UNORM_SRGB = 91,
};

struct DXGI_SAMPLE_DESC {
  UINT Count;
  UINT Quality;
};

enum D3D11_USAGE : std::uint32_t {
  D3D11_USAGE_DEFAULT = 0,
  D3D11_USAGE_IMMUTABLE = 1,
  D3D11_USAGE_DYNAMIC = 2,
  D3D11_USAGE_STAGING = 3,
};

// Single bits, combined with | into the UINT field BindFlags: shader resource and render target
// together give 0x8 | 0x20 = 0x28.
enum D3D11_BIND_FLAG : std::uint32_t {
  D3D11_BIND_SHADER_RESOURCE = 0x8,
  D3D11_BIND_RENDER_TARGET = 0x20,
  D3D11_BIND_UNORDERED_ACCESS = 0x80,
};

enum D3D11_RESOURCE_MISC_FLAG : std::uint32_t {
  D3D11_RESOURCE_MISC_SHARED = 0x2,
  D3D11_RESOURCE_MISC_SHARED_KEYEDMUTEX = 0x100,
  D3D11_RESOURCE_MISC_SHARED_NTHANDLE = 0x800,
};

// Tells which member of the union in D3D11_SHADER_RESOURCE_VIEW_DESC is in use.
enum D3D11_SRV_DIMENSION : std::uint32_t {
  D3D11_SRV_DIMENSION_UNKNOWN = 0,
  D3D11_SRV_DIMENSION_TEXTURE2D = 4,
  D3D11_SRV_DIMENSION_TEXTURE2DARRAY = 5,
};

struct D3D11_TEXTURE2D_DESC {
  UINT Width;
  UINT Height;
  UINT MipLevels;
  UINT ArraySize;
  DXGI_FORMAT Format;
  DXGI_SAMPLE_DESC SampleDesc;
  D3D11_USAGE Usage;
  UINT BindFlags;
  UINT CPUAccessFlags;
  UINT MiscFlags;
};

// SysMemPitch is the distance in bytes from one row to the next: 256 tightly packed R8G8B8A8
// pixels make 256 * 4 = 1024. SysMemSlicePitch matters only for 3D textures.
struct D3D11_SUBRESOURCE_DATA {
  const void* pSysMem;
  UINT SysMemPitch;
  UINT SysMemSlicePitch;
};

struct D3D11_TEX2D_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
};

struct D3D11_TEX2D_ARRAY_SRV {
  UINT MostDetailedMip;
  UINT MipLevels;
  UINT FirstArraySlice;
  UINT ArraySize;
};

// Set ViewDimension together with the matching union member: 4 goes with Texture2D, 5 with
// Texture2DArray. Reading the other member would take the slice fields from values nobody set.
struct D3D11_SHADER_RESOURCE_VIEW_DESC {
  DXGI_FORMAT Format;
  D3D11_SRV_DIMENSION ViewDimension;
  union {
    D3D11_TEX2D_SRV Texture2D;
    D3D11_TEX2D_ARRAY_SRV Texture2DArray;
  };
};
// Eleven 4-byte values, SampleDesc counting as two: 11 * 4 = 44. A field added, dropped or widened
// by mistake stops the build here.
static_assert(sizeof(D3D11_TEXTURE2D_DESC) == 44, "D3D11_TEXTURE2D_DESC layout");
// Format and ViewDimension take 8 bytes and the union takes the size of its larger member, four
// UINTs or 16 bytes, which gives 24.
static_assert(sizeof(D3D11_SHADER_RESOURCE_VIEW_DESC) == 24,
              "D3D11_SHADER_RESOURCE_VIEW_DESC layout");

struct IUnknown {
  virtual HRESULT QueryInterface(REFIID riid, void** ppvObject) = 0;
  virtual ULONG AddRef() = 0;
  virtual ULONG Release() = 0;

 protected:
  // Protected and non-virtual: delete through an interface pointer does not compile, and the
  // virtual table gets no extra entry. The implementing class must destroy itself when its count
  // reaches zero. The interfaces below repeat this for the same reason.
  ~IUnknown() = default;  // COM objects end through Release
};

struct ID3D11Device;

struct ID3D11DeviceChild : IUnknown {
  // By COM's rule the pointer written here carries a reference that the caller must release;
  // passing ComRef::put() hands it to an owner. The same holds for the other interface
  // out-parameters below.
  virtual void GetDevice(ID3D11Device** ppDevice) = 0;

 protected:
  ~ID3D11DeviceChild() = default;
};

// Adds no methods; it is the common type through which textures reach CopyResource and views.
struct ID3D11Resource : ID3D11DeviceChild {
 protected:
  ~ID3D11Resource() = default;
};

struct ID3D11Texture2D : ID3D11Resource {
  virtual void GetDesc(D3D11_TEXTURE2D_DESC* pDesc) = 0;

 protected:
  ~ID3D11Texture2D() = default;
};

struct ID3D11View : ID3D11DeviceChild {
  // Yields only the base interface, so reading the size or format takes a QueryInterface for
  // ID3D11Texture2D first.
  virtual void GetResource(ID3D11Resource** ppResource) = 0;

 protected:
  ~ID3D11View() = default;
};

struct ID3D11ShaderResourceView : ID3D11View {
  virtual void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc) = 0;

 protected:
  ~ID3D11ShaderResourceView() = default;
};

struct ID3D11DeviceContext : ID3D11DeviceChild {
  // The destination comes first. There is no result to test, so a caller has to check that the two
  // resources match before the call.
  virtual void CopyResource(ID3D11Resource* pDstResource, ID3D11Resource* pSrcResource) = 0;

 protected:
  ~ID3D11DeviceContext() = default;
};

struct ID3D11Device : IUnknown {
  virtual HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* pDesc,
                                  const D3D11_SUBRESOURCE_DATA* pInitialData,
                                  ID3D11Texture2D** ppTexture2D) = 0;
  // A null pDesc asks for a view of the whole resource in its own format.
  virtual HRESULT CreateShaderResourceView(ID3D11Resource* pResource,
                                           const D3D11_SHADER_RESOURCE_VIEW_DESC* pDesc,
                                           ID3D11ShaderResourceView** ppSRView) = 0;
  // The void** result has the type named by ReturnedInterface; pairing IidOf<U>() with
  // ComRef<U>::put_void() keeps the two in step.
  virtual HRESULT OpenSharedResource(HANDLE hResource, REFIID ReturnedInterface,
                                     void** ppResource) = 0;
  virtual void GetImmediateContext(ID3D11DeviceContext** ppImmediateContext) = 0;

 protected:
  ~ID3D11Device() = default;
};

// Reached by QueryInterface from an ID3D11Device. Its OpenSharedResource1 takes the NT handles
// that go with D3D11_RESOURCE_MISC_SHARED_NTHANDLE, which OpenSharedResource does not.
struct ID3D11Device1 : ID3D11Device {
  virtual HRESULT OpenSharedResource1(HANDLE hResource, REFIID returnedInterface,
                                      void** ppResource) = 0;

 protected:
  ~ID3D11Device1() = default;
};

struct IDXGIResource : IUnknown {
  virtual HRESULT GetSharedHandle(HANDLE* pSharedHandle) = 0;

 protected:
  ~IDXGIResource() = default;
};

// Published interface identifiers.
inline constexpr IID IID_IUnknown = {
    0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// Each constant must be named IID_ plus the exact interface name, since the macro below builds
// that name by pasting.
inline constexpr IID IID_ID3D11DeviceChild = {
    0x1841e5c8, 0x16b0, 0x489b, {0xbc, 0xc8, 0x44, 0xcf, 0xb0, 0xd5, 0xde, 0xae}};
inline constexpr IID IID_ID3D11Resource = {
    0xdc8e63f3, 0xd12b, 0x4952, {0xb4, 0x7b, 0x5e, 0x45, 0x02, 0x6a, 0x86, 0x2d}};
inline constexpr IID IID_ID3D11Texture2D = {
    0x6f15aaf2, 0xd208, 0x4e89, {0x9a, 0xb4, 0x48, 0x95, 0x35, 0xd3, 0x4f, 0x9c}};
inline constexpr IID IID_ID3D11View = {
    0x839d1216, 0xbb2e, 0x412b, {0xb7, 0xf4, 0xa9, 0xdb, 0xeb, 0xe0, 0x8e, 0xd1}};
inline constexpr IID IID_ID3D11ShaderResourceView = {
    0xb0e06fe0, 0x8192, 0x4e1a, {0xb1, 0xca, 0x36, 0xd7, 0x41, 0x47, 0x10, 0xb2}};
inline constexpr IID IID_ID3D11DeviceContext = {
    0xc0bfa96c, 0xe089, 0x44fb, {0x8e, 0xaf, 0x26, 0xf8, 0x79, 0x61, 0x90, 0xda}};
inline constexpr IID IID_ID3D11Device = {
    0xdb6f6ddb, 0xac77, 0x4e88, {0x82, 0x53, 0x81, 0x9d, 0xf9, 0xbb, 0xf1, 0x40}};
inline constexpr IID IID_ID3D11Device1 = {
    0xa04bfb29, 0x08ef, 0x43d6, {0xa4, 0x9c, 0xa9, 0xbd, 0xbd, 0xcb, 0xe6, 0x86}};
inline constexpr IID IID_IDXGIResource = {
    0x035f3ab4, 0x482e, 0x4e50, {0xb4, 0x1f, 0x8a, 0x7f, 0x8b, 0xd8, 0x96, 0x0b}};

// The identifier that belongs to an interface type (the platform's __uuidof).
template <class T>
const IID& IidOf();
// TEXBRIDGE_IID_OF(ID3D11Device) makes IidOf<ID3D11Device>() return IID_ID3D11Device. The
// specialisations are inline so that several sources can include this header without duplicate
// definitions.
#define TEXBRIDGE_IID_OF(T)      \
  template <>                    \
  inline const IID& IidOf<T>() { \
    return IID_##T;              \
  }
// A new interface needs its constant above and a line here; without the line, IidOf for it is
// declared but has no definition and the program does not link.
TEXBRIDGE_IID_OF(IUnknown)
TEXBRIDGE_IID_OF(ID3D11DeviceChild)
TEXBRIDGE_IID_OF(ID3D11Resource)
TEXBRIDGE_IID_OF(ID3D11Texture2D)
TEXBRIDGE_IID_OF(ID3D11View)
TEXBRIDGE_IID_OF(ID3D11ShaderResourceView)
TEXBRIDGE_IID_OF(ID3D11DeviceContext)
TEXBRIDGE_IID_OF(ID3D11Device)
TEXBRIDGE_IID_OF(ID3D11Device1)
TEXBRIDGE_IID_OF(IDXGIResource)
#undef TEXBRIDGE_IID_OF

// Windows Runtime initialisation and the temporary directory, provided by
// Texbridge itself on these systems (src/platform_posix.cpp).
enum RO_INIT_TYPE : std::int32_t {
  RO_INIT_SINGLETHREADED = 0,
  RO_INIT_MULTITHREADED = 1,
};
extern "C" {
// Per-thread initialisation count in one mode; another mode while initialised
// answers RPC_E_CHANGED_MODE, as on Windows.
__attribute__((visibility("default"))) HRESULT RoInitialize(RO_INIT_TYPE initType);
// Balances one successful RoInitialize on the same thread, S_FALSE included. A call that answered
// RPC_E_CHANGED_MODE added nothing to the count and must not be balanced.
__attribute__((visibility("default"))) void RoUninitialize();
}
// $TMPDIR (else /tmp) with a trailing '/'; same contract as on Windows.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
