/*
 * Textures are thin COM objects over a shared Storage block, which holds the description and the
 * pixels. Device creates a Storage or finds an existing one through the process-wide HandleTable,
 * then wraps it in a Texture of its own, so a write made through one device shows up on the
 * others. Textures hold their device and views hold their texture, while the context is a member
 * of Device and forwards its count there. The free functions at the end are the test side: they
 * cast interface pointers back to the concrete classes to inject faults, move bytes and read
 * counters.
 */
#include "soft_d3d11/soft_d3d11.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>

namespace soft_d3d11 {
namespace {

std::atomic<int64_t> liveObjects{0};

// One texture's memory; shared by every texture object opened on it, on any
// device, through a shared handle.
struct Storage {
  // Written once in CreateTexture2D before the storage is shared, and not changed afterwards,
  // which is why readers take no lock for it.
  D3D11_TEXTURE2D_DESC desc{};
  std::mutex mutex;
  std::vector<uint8_t> bytes;  // guarded by mutex; rows packed, top mip only
};

// Shared handles of the process. Legacy handles live as long as the texture's
// memory; NT-style handles keep the memory alive until they are closed.
class HandleTable {
 public:
  static HandleTable& Get() {
    static HandleTable table;
    return table;
  }
  // Counters are advanced before use and never go back, so a closed handle's value is not given to
  // a later texture. The first legacy handle is 0x40000002 + 0x40 = 0x40000042, the first NT
  // handle 0x1000 + 4 = 0x1004.
  HANDLE Add(const std::shared_ptr<Storage>& storage, bool nt) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Legacy handles are 32-bit values, NT handles small multiples of four.
    const uintptr_t value = nt ? (nextNt_ += 4) : (nextLegacy_ += 0x40);
    auto handle = reinterpret_cast<HANDLE>(value);
    entries_[handle] = Entry{storage, nt ? storage : nullptr, nt};
    return handle;
  }
  // Null for an unknown handle, for one of the other kind, and for a legacy handle whose memory is
  // gone. The kind check is what makes OpenSharedResource refuse NT handles and
  // OpenSharedResource1 refuse legacy ones.
  std::shared_ptr<Storage> Find(HANDLE handle, bool nt) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || it->second.nt != nt) return nullptr;
    auto storage = it->second.weak.lock();
    // Expired legacy entries are removed here, on the first lookup after the last texture object
    // has gone; nothing tells the table earlier.
    if (!storage) entries_.erase(it);
    return storage;
  }
  // Legacy handles and handles already closed are ignored. Textures opened from the handle hold
  // the storage themselves and stay usable.
  void Close(HANDLE handle) {
    std::shared_ptr<Storage> released;  // freed after the lock is dropped
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = entries_.find(handle);
    if (it == entries_.end() || !it->second.nt) return;
    released = std::move(it->second.strong);
    entries_.erase(it);
  }

 private:
  struct Entry {
    std::weak_ptr<Storage> weak;
    std::shared_ptr<Storage> strong;  // NT handles only
    bool nt = false;
  };
  std::mutex mutex_;
  uintptr_t nextLegacy_ = 0x40000002;
  uintptr_t nextNt_ = 0x1000;
  std::unordered_map<HANDLE, Entry> entries_;
};

class Device;

// Reference count and live-object accounting shared by the device's children.
class Counted {
 protected:
  // The count starts at one, and that reference belongs to whoever receives the new object;
  // creation therefore calls no AddRef.
  Counted() { ++liveObjects; }
  // Virtual because ReleaseImpl deletes through this base: the derived destructor has to run to
  // let go of the device, texture or storage it holds.
  virtual ~Counted() { --liveObjects; }
  ULONG AddRefImpl() { return ++refs_; }
  ULONG ReleaseImpl() {
    // Kept in a local because the member no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

// The caller casts to the exact interface first: the void pointer carries that base's address, and
// in a class with several bases the addresses differ.
template <class Interface>
HRESULT Hand(Interface* object, void** out) {
  object->AddRef();
  *out = object;
  return S_OK;
}

class Texture final : public ID3D11Texture2D, public IDXGIResource, private Counted {
 public:
  Texture(Device* device, std::shared_ptr<Storage> storage, HANDLE legacyHandle, bool dxgi,
          HRESULT sharedHandleFault);

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // IUnknown is answered with the ID3D11Texture2D base whichever interface was queried, so
    // comparing IUnknown pointers identifies the object.
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11Resource ||
        riid == IID_ID3D11Texture2D)
      return Hand(static_cast<ID3D11Texture2D*>(this), out);
    if (riid == IID_IDXGIResource && dxgi_) return Hand(static_cast<IDXGIResource*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void GetDevice(ID3D11Device** device) override;
  void GetDesc(D3D11_TEXTURE2D_DESC* desc) override { *desc = storage_->desc; }
  // The fault was fixed when this texture object was made; a later SetFaults does not change it.
  // Without a fault, a texture lacking a legacy handle, such as an NT-shared one, stores null and
  // fails.
  HRESULT GetSharedHandle(HANDLE* handle) override {
    if (!handle) return E_INVALIDARG;
    if (FAILED(sharedHandleFault_)) return sharedHandleFault_;
    *handle = legacyHandle_;
    return legacyHandle_ ? S_OK : E_INVALIDARG;
  }

  Device* device() const { return device_.get(); }
  const std::shared_ptr<Storage>& storage() const { return storage_; }
  HANDLE legacyHandle() const { return legacyHandle_; }

 private:
  ComRef<Device> device_;  // children keep their device alive
  std::shared_ptr<Storage> storage_;
  HANDLE legacyHandle_;
  bool dxgi_;
  HRESULT sharedHandleFault_;
};

class View final : public ID3D11ShaderResourceView, private Counted {
 public:
  View(Texture* texture, const D3D11_SHADER_RESOURCE_VIEW_DESC& desc)
      : texture_(texture), desc_(desc) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11View ||
        riid == IID_ID3D11ShaderResourceView)
      return Hand(static_cast<ID3D11ShaderResourceView*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }
  void GetDevice(ID3D11Device** device) override { texture_->GetDevice(device); }
  void GetResource(ID3D11Resource** resource) override {
    texture_->AddRef();
    *resource = texture_.get();
  }
  void GetDesc(D3D11_SHADER_RESOURCE_VIEW_DESC* desc) override { *desc = desc_; }

  Texture* texture() const { return texture_.get(); }

 private:
  ComRef<Texture> texture_;  // a view keeps its resource alive
  D3D11_SHADER_RESOURCE_VIEW_DESC desc_;
};

// The immediate context is part of its device and shares its count.
class Context final : public ID3D11DeviceContext {
 public:
  // Stores the reference and nothing more, since the device is still being constructed at this
  // point.
  explicit Context(Device& device) : device_(device) {}
  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_ID3D11DeviceChild || riid == IID_ID3D11DeviceContext)
      return Hand(static_cast<ID3D11DeviceContext*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override;
  ULONG Release() override;
  void GetDevice(ID3D11Device** device) override;
  void CopyResource(ID3D11Resource* destination, ID3D11Resource* source) override;

  // Atomic because CopyCount reads it without taking a lock, possibly while another thread copies.
  std::atomic<uint64_t> copies{0};
  std::mutex threadsMutex;
  std::vector<std::thread::id> threads;  // guarded by threadsMutex

 private:
  Device& device_;
};

class Device final : public ID3D11Device1, private Counted {
 public:
  explicit Device(const DeviceOptions& options) : options_(options) {}

  HRESULT QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (riid == IID_IUnknown || riid == IID_ID3D11Device)
      return Hand(static_cast<ID3D11Device*>(this), out);
    if (riid == IID_ID3D11Device1 && options_.device1)
      return Hand(static_cast<ID3D11Device1*>(this), out);
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return AddRefImpl(); }
  ULONG Release() override { return ReleaseImpl(); }

  // Checks arguments, then the injected fault, then the description. The output is null on any
  // failure after the first check.
  HRESULT CreateTexture2D(const D3D11_TEXTURE2D_DESC* desc, const D3D11_SUBRESOURCE_DATA* initial,
                          ID3D11Texture2D** texture) override {
    if (!desc || !texture) return E_INVALIDARG;
    *texture = nullptr;
    const Faults faults = GetFaults();
    if (FAILED(faults.createTexture2D)) return faults.createTexture2D;
    const uint32_t pixelBytes = BytesPerPixel(desc->Format);
    constexpr UINT kMaxDimension = 16384;
    // MipLevels 0 passes and is stored as 1 below, as there is memory for one level. A pixel size
    // of 0 marks a format BytesPerPixel does not know.
    if (desc->Width == 0 || desc->Height == 0 || desc->Width > kMaxDimension ||
        desc->Height > kMaxDimension || pixelBytes == 0 || desc->MipLevels > 1 ||
        desc->ArraySize != 1 || desc->SampleDesc.Count != 1)
      return E_INVALIDARG;
    const bool legacyShared = desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED;
    const bool ntShared = desc->MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE;
    if (legacyShared && ntShared) return E_INVALIDARG;

    auto storage = std::make_shared<Storage>();
    storage->desc = *desc;
    storage->desc.MipLevels = 1;
    // Computed in size_t: 16384 x 16384 pixels of 16 bytes make 2^32 bytes, which 32-bit
    // arithmetic would wrap to 0.
    const size_t rowBytes = size_t{desc->Width} * pixelBytes;
    storage->bytes.assign(rowBytes * desc->Height, 0);
    if (initial && initial->pSysMem) {
      // Source rows may be padded, stored rows are not. With width 3, 4 bytes per pixel and pitch
      // 16, row 1 is read at offset 16 and stored at offset 12. A pitch of 0 means packed rows.
      const size_t pitch = initial->SysMemPitch ? initial->SysMemPitch : rowBytes;
      for (UINT row = 0; row < desc->Height; ++row)
        std::memcpy(storage->bytes.data() + row * rowBytes,
                    static_cast<const uint8_t*>(initial->pSysMem) + row * pitch, rowBytes);
    }
    // The table keeps just a weak reference here, so the texture objects decide how long the
    // memory lives. NT-shared textures get no handle yet; CreateNtHandle makes one on request.
    HANDLE legacy = legacyShared ? HandleTable::Get().Add(storage, false) : nullptr;
    *texture = new Texture(this, storage, legacy, !faults.texturesWithoutDxgiResource,
                           faults.getSharedHandle);
    return S_OK;
  }

  HRESULT CreateShaderResourceView(ID3D11Resource* resource,
                                   const D3D11_SHADER_RESOURCE_VIEW_DESC* desc,
                                   ID3D11ShaderResourceView** view) override {
    const Faults faults = GetFaults();
    // Thrown before any argument is looked at, so the caller's view pointer is left as it was.
    switch (faults.throwInCreateShaderResourceView) {
      case Faults::Throw::BadAlloc:
        throw std::bad_alloc();
      case Faults::Throw::NonStandard:
        // An int is not derived from std::exception, so a handler for that type does not catch it;
        // catch (...) does.
        throw 42;
      case Faults::Throw::None:
        break;
    }
    if (!view) return E_INVALIDARG;
    *view = nullptr;
    if (FAILED(faults.createShaderResourceView)) return faults.createShaderResourceView;
    // The cast gives null for a null resource and for objects of another implementation. A texture
    // of another device is refused too, even if it shares the same memory.
    auto* texture = dynamic_cast<Texture*>(resource);
    if (!texture || texture->device() != this) return E_INVALIDARG;
    const D3D11_TEXTURE2D_DESC& textureDesc = texture->storage()->desc;
    if (!(textureDesc.BindFlags & D3D11_BIND_SHADER_RESOURCE)) return E_INVALIDARG;
    D3D11_SHADER_RESOURCE_VIEW_DESC viewDesc{};
    viewDesc.Format = textureDesc.Format;
    viewDesc.ViewDimension = D3D11_SRV_DIMENSION_TEXTURE2D;
    viewDesc.Texture2D.MipLevels = 1;
    // The caller's description is checked but not stored. A request with DXGI_FORMAT_UNKNOWN and
    // MipLevels -1 is accepted, and the view then reports the texture's real format and 1 level.
    if (desc) {
      if (desc->ViewDimension != D3D11_SRV_DIMENSION_TEXTURE2D ||
          desc->Texture2D.MostDetailedMip != 0 ||
          (desc->Format != textureDesc.Format && desc->Format != DXGI_FORMAT_UNKNOWN) ||
          (desc->Texture2D.MipLevels != 1 && desc->Texture2D.MipLevels != UINT(-1)))
        return E_INVALIDARG;
    }
    *view = new View(texture, viewDesc);
    return S_OK;
  }

  HRESULT OpenSharedResource(HANDLE handle, REFIID riid, void** out) override {
    return Open(handle, false, riid, out);
  }
  HRESULT OpenSharedResource1(HANDLE handle, REFIID riid, void** out) override {
    return Open(handle, true, riid, out);
  }

  void GetImmediateContext(ID3D11DeviceContext** context) override {
    // Counts on the device, so holding the context alone keeps the device alive.
    context_.AddRef();
    *context = &context_;
  }

  void SetFaults(const Faults& faults) {
    std::lock_guard<std::mutex> lock(faultsMutex_);
    faults_ = faults;
  }
  uint64_t copies() const { return context_.copies.load(); }
  std::vector<std::thread::id> copyThreads() {
    std::lock_guard<std::mutex> lock(context_.threadsMutex);
    return context_.threads;
  }

 private:
  // Returns a copy, so one call works with one consistent set of faults even if SetFaults runs
  // meanwhile.
  Faults GetFaults() {
    std::lock_guard<std::mutex> lock(faultsMutex_);
    return faults_;
  }

  // Makes a new texture object of this device on the storage behind the handle, so its address
  // differs from the original's while the bytes are the same. The createTexture2D fault does not
  // apply here.
  HRESULT Open(HANDLE handle, bool nt, REFIID riid, void** out) {
    if (!out) return E_INVALIDARG;
    *out = nullptr;
    if (!(riid == IID_ID3D11Texture2D || riid == IID_ID3D11Resource || riid == IID_IUnknown))
      return E_NOINTERFACE;
    auto storage = HandleTable::Get().Find(handle, nt);
    if (!storage) return E_INVALIDARG;
    const Faults faults = GetFaults();
    // A texture opened from a legacy handle reports that same handle again, so it can be passed
    // on; one opened from an NT handle has none to report.
    HANDLE legacy = nt ? nullptr : handle;
    *out = static_cast<ID3D11Texture2D*>(new Texture(this, std::move(storage), legacy,
                                                     !faults.texturesWithoutDxgiResource,
                                                     faults.getSharedHandle));
    return S_OK;
  }

  const DeviceOptions options_;
  Context context_{*this};
  std::mutex faultsMutex_;
  Faults faults_;  // guarded by faultsMutex_
};

// Defined after Device because holding and counting the device needs its complete type; the same
// goes for the members below.
Texture::Texture(Device* device, std::shared_ptr<Storage> storage, HANDLE legacyHandle, bool dxgi,
                 HRESULT sharedHandleFault)
    : device_(device),
      storage_(std::move(storage)),
      legacyHandle_(legacyHandle),
      dxgi_(dxgi),
      sharedHandleFault_(sharedHandleFault) {}

void Texture::GetDevice(ID3D11Device** device) {
  device_->AddRef();
  *device = device_.get();
}

ULONG Context::AddRef() {
  return device_.AddRef();
}
ULONG Context::Release() {
  return device_.Release();
}
void Context::GetDevice(ID3D11Device** device) {
  device_.AddRef();
  *device = &device_;
}

// Copies the whole texture when the two are distinct textures of this device
// with the same size and pixel size; like the real call, an invalid copy is
// dropped silently.
void Context::CopyResource(ID3D11Resource* destination, ID3D11Resource* source) {
  {
    // Recorded before validation, so dropped copies appear in the list as well. The lock ends with
    // this block and is not held while bytes are copied.
    std::lock_guard<std::mutex> lock(threadsMutex);
    threads.push_back(std::this_thread::get_id());
  }
  auto* to = dynamic_cast<Texture*>(destination);
  auto* from = dynamic_cast<Texture*>(source);
  // Ownership is judged by the texture object, not by its memory: a texture this device opened
  // from another device's handle qualifies.
  if (!to || !from || to->device() != &device_ || from->device() != &device_) return;
  Storage& target = *to->storage();
  Storage& origin = *from->storage();
  // Two texture objects opened on one handle share a Storage; stopping here also keeps the lock
  // below from taking the same mutex twice. Formats need equal pixel sizes only, so R8G8B8A8 to
  // B8G8R8A8 copies raw bytes without swapping channels.
  if (&target == &origin || target.desc.Width != origin.desc.Width ||
      target.desc.Height != origin.desc.Height ||
      BytesPerPixel(target.desc.Format) != BytesPerPixel(origin.desc.Format))
    return;
  // Both mutexes are taken with deadlock avoidance, since another device may be copying between
  // the same two storages in the opposite direction.
  std::scoped_lock lock(target.mutex, origin.mutex);
  target.bytes = origin.bytes;
  ++copies;
}

// The result is borrowed: no reference is added, so it is valid only while the caller's object is.
// Null and foreign objects give null.
Texture* AsTexture(IUnknown* object) {
  if (auto* texture = dynamic_cast<Texture*>(object)) return texture;
  if (auto* view = dynamic_cast<View*>(object)) return view->texture();
  return nullptr;
}

}  // namespace

ComRef<ID3D11Device> CreateDevice(const DeviceOptions& options) {
  return ComRef<ID3D11Device>::Adopt(new Device(options));
}

// The cast is unchecked here and in the two functions below: the device must come from
// CreateDevice. New faults do not alter textures that already exist.
void SetFaults(ID3D11Device* device, const Faults& faults) {
  static_cast<Device*>(device)->SetFaults(faults);
}

uint64_t CopyCount(ID3D11Device* device) {
  return static_cast<Device*>(device)->copies();
}

std::vector<std::thread::id> CopyThreads(ID3D11Device* device) {
  return static_cast<Device*>(device)->copyThreads();
}

int64_t LiveObjects() {
  return liveObjects.load();
}

uint32_t BytesPerPixel(DXGI_FORMAT format) {
  switch (format) {
    case DXGI_FORMAT_R32G32B32A32_FLOAT:
      return 16;
    case DXGI_FORMAT_R16G16B16A16_FLOAT:
      return 8;
    case DXGI_FORMAT_R10G10B10A2_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM:
    case DXGI_FORMAT_R8G8B8A8_UNORM_SRGB:
    case DXGI_FORMAT_R32_FLOAT:
    case DXGI_FORMAT_B8G8R8A8_UNORM:
    case DXGI_FORMAT_B8G8R8A8_UNORM_SRGB:
      return 4;
    case DXGI_FORMAT_R8_UNORM:
      return 1;
    default:
      return 0;
  }
}

// Non-empty bytes must cover all rows, packed: 64 x 64 at 4 bytes per pixel has a pitch of 256 and
// needs 16384 bytes. CreateTexture2D sees a bare pointer and cannot check the length.
ComRef<ID3D11Texture2D> CreateTexture(ID3D11Device* device, uint32_t width, uint32_t height,
                                      DXGI_FORMAT format, uint32_t miscFlags,
                                      const std::vector<uint8_t>& bytes) {
  D3D11_TEXTURE2D_DESC desc{};
  desc.Width = width;
  desc.Height = height;
  desc.MipLevels = 1;
  desc.ArraySize = 1;
  desc.Format = format;
  desc.SampleDesc.Count = 1;
  desc.Usage = D3D11_USAGE_DEFAULT;
  desc.BindFlags = D3D11_BIND_SHADER_RESOURCE;
  desc.MiscFlags = miscFlags;
  D3D11_SUBRESOURCE_DATA initial{bytes.data(), width * BytesPerPixel(format), 0};
  ComRef<ID3D11Texture2D> texture;
  // The result code is dropped; on failure the output stays null and the caller gets an empty
  // reference.
  device->CreateTexture2D(&desc, bytes.empty() ? nullptr : &initial, texture.put());
  return texture;
}

// Reads the stored handle directly, so it works even while GetSharedHandle is made to fail.
HANDLE LegacyHandle(ID3D11Texture2D* texture) {
  Texture* soft = AsTexture(texture);
  return soft ? soft->legacyHandle() : nullptr;
}

// Each successful call adds a separate handle with its own hold on the memory, so each has to be
// closed on its own.
HRESULT CreateNtHandle(ID3D11Texture2D* texture, HANDLE* handle) {
  Texture* soft = AsTexture(texture);
  if (!soft || !handle) return E_INVALIDARG;
  if (!(soft->storage()->desc.MiscFlags & D3D11_RESOURCE_MISC_SHARED_NTHANDLE)) return E_INVALIDARG;
  *handle = HandleTable::Get().Add(soft->storage(), true);
  return S_OK;
}

void CloseNtHandle(HANDLE handle) {
  HandleTable::Get().Close(handle);
}

std::vector<uint8_t> ReadTexture(IUnknown* textureOrView) {
  Texture* soft = AsTexture(textureOrView);
  if (!soft) return {};
  std::lock_guard<std::mutex> lock(soft->storage()->mutex);
  // The copy is made before the lock is released, so a concurrent CopyResource cannot leave it
  // half updated.
  return soft->storage()->bytes;
}

bool WriteTexture(IUnknown* texture, const std::vector<uint8_t>& bytes) {
  Texture* soft = AsTexture(texture);
  if (!soft) return false;
  std::lock_guard<std::mutex> lock(soft->storage()->mutex);
  // The size must match exactly, otherwise nothing is written; this keeps the stored size in step
  // with the description. Contents become visible through every texture object on the same
  // storage.
  if (bytes.size() != soft->storage()->bytes.size()) return false;
  soft->storage()->bytes = bytes;
  return true;
}

}  // namespace soft_d3d11
