// ComRef<T>: one counted reference to a COM object. Copying adds a reference,
// destruction and reset release one; the raw pointer it hands out carries none.
#pragma once

#include <cstddef>
#include <utility>

#include "texbridge/platform.h"

template <class T>
class ComRef {
 public:
  ComRef() = default;
  ComRef(std::nullptr_t) {}
  // Takes a reference of its own to `p`.
  explicit ComRef(T* p) : p_(p) {
    if (p_) p_->AddRef();
  }
  ComRef(const ComRef& other) : ComRef(other.p_) {}
  ComRef(ComRef&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  ComRef& operator=(ComRef other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  // Wraps a pointer whose reference the caller hands over (an out-parameter
  // result, a newly created object).
  static ComRef Adopt(T* p) {
    ComRef r;
    r.p_ = p;
    return r;
  }

  void reset() {
    if (T* p = std::exchange(p_, nullptr)) p->Release();
  }
  // For out-parameters: releases what is held and exposes the slot.
  T** put() {
    reset();
    return &p_;
  }
  void** put_void() { return reinterpret_cast<void**>(put()); }

  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

  // QueryInterface for U; `out` is empty on failure.
  template <class U>
  HRESULT As(ComRef<U>& out) const {
    if (!p_) {
      out.reset();
      return E_POINTER;
    }
    return p_->QueryInterface(IidOf<U>(), out.put_void());
  }

 private:
  T* p_ = nullptr;
};

// QueryInterface on any COM pointer into a counted reference.
template <class U, class T>
HRESULT QueryInto(T* object, ComRef<U>& out) {
  if (!object) {
    out.reset();
    return E_POINTER;
  }
  return object->QueryInterface(IidOf<U>(), out.put_void());
}
