#pragma once

// COM references and engine handlers of the WebView2 backend.

#include <windows.h>

#include <objbase.h>

#include <atomic>
#include <functional>
#include <utility>

namespace talvor::shell {

// An owned COM reference.
template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference of its own to `object`.
  explicit ComPtr(T* object) : object_(object) {
    if (object_ != nullptr) object_->AddRef();
  }
  ComPtr(const ComPtr& other) : ComPtr(other.object_) {}
  ComPtr(ComPtr&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~ComPtr() { reset(); }

  // Takes over the reference the caller holds.
  static ComPtr adopt(T* object) {
    ComPtr owned;
    owned.object_ = object;
    return owned;
  }
  T* get() const { return object_; }
  T* operator->() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // For an out parameter that hands over a reference.
  T** put() {
    reset();
    return &object_;
  }
  void reset() {
    if (object_ != nullptr) std::exchange(object_, nullptr)->Release();
  }
  template <class U>
  ComPtr<U> query(const IID& iid) const {
    ComPtr<U> other;
    if (object_ != nullptr) object_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* object_ = nullptr;
};

// A completion or event handler of the engine around a function.
template <class Interface, const IID* Iid, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<void(Args...)> function) : function_(std::move(function)) {}

  static ComPtr<Interface> make(std::function<void(Args...)> function) {
    return ComPtr<Interface>::adopt(new Handler(std::move(function)));
  }

  ULONG STDMETHODCALLTYPE AddRef() override { return ++references_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --references_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, *Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    function_(args...);
    return S_OK;
  }

 private:
  std::atomic<ULONG> references_{1};
  std::function<void(Args...)> function_;
};

}  // namespace talvor::shell
