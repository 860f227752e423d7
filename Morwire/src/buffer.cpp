/*
 * Implements the C interface for a byte buffer whose memory is either allocated here or supplied
 * by the caller with a destroy callback. Both Init functions first release what the buffer held,
 * so one buffer can be initialised repeatedly, and destroying it takes the same release path.
 */
#include <cstdlib>
#include <new>

#include "morwire/cronet_c.h"

struct Cronet_BufferCallback {
  Cronet_BufferCallback_OnDestroyFunc on_destroy = nullptr;
};

struct Cronet_Buffer {
  void* data = nullptr;
  uint64_t size = 0;
  bool owns_data = false;
  Cronet_BufferCallbackPtr callback = nullptr;  // not owned
  Cronet_ClientContext client_context = nullptr;
};

namespace {

void ReleaseData(Cronet_BufferPtr self) {
  if (self->owns_data) {
    std::free(self->data);
  } else if (self->callback && self->callback->on_destroy) {
    // Runs before the fields are cleared, so the callback can still read the data pointer, size
    // and client context through the buffer.
    self->callback->on_destroy(self->callback, self);
  }
  // Clearing these makes a second release do nothing; the client context survives
  // reinitialisation.
  self->data = nullptr;
  self->size = 0;
  self->owns_data = false;
  self->callback = nullptr;
}

}  // namespace

extern "C" {

Cronet_BufferCallbackPtr Cronet_BufferCallback_CreateWith(
    Cronet_BufferCallback_OnDestroyFunc OnDestroyFunc) {
  auto* callback = new (std::nothrow) Cronet_BufferCallback;
  if (callback) callback->on_destroy = OnDestroyFunc;
  return callback;
}

void Cronet_BufferCallback_Destroy(Cronet_BufferCallbackPtr self) { delete self; }

Cronet_BufferPtr Cronet_Buffer_Create(void) { return new (std::nothrow) Cronet_Buffer; }

void Cronet_Buffer_Destroy(Cronet_BufferPtr self) {
  if (!self) return;
  ReleaseData(self);
  delete self;
}

void Cronet_Buffer_SetClientContext(Cronet_BufferPtr self, Cronet_ClientContext client_context) {
  if (self) self->client_context = client_context;
}

Cronet_ClientContext Cronet_Buffer_GetClientContext(Cronet_BufferPtr self) {
  return self ? self->client_context : nullptr;
}

void Cronet_Buffer_InitWithDataAndCallback(Cronet_BufferPtr self, Cronet_RawDataPtr data,
                                           uint64_t size, Cronet_BufferCallbackPtr callback) {
  if (!self) return;
  ReleaseData(self);
  self->data = data;
  // Null data forces size 0, yet the callback is kept and still runs on release.
  self->size = data ? size : 0;
  self->callback = callback;
}

void Cronet_Buffer_InitWithAlloc(Cronet_BufferPtr self, uint64_t size) {
  if (!self) return;
  ReleaseData(self);
  // Where size_t is 32 bits, a larger size would be truncated by the cast below. Zero, oversized
  // or failed allocations leave the buffer empty, which callers see as null data.
  if (size == 0 || size > SIZE_MAX) return;
  self->data = std::malloc(static_cast<size_t>(size));
  if (!self->data) return;
  self->size = size;
  self->owns_data = true;
}

uint64_t Cronet_Buffer_GetSize(Cronet_BufferPtr self) { return self ? self->size : 0; }

Cronet_RawDataPtr Cronet_Buffer_GetData(Cronet_BufferPtr self) {
  return self ? self->data : nullptr;
}

}  // extern "C"
