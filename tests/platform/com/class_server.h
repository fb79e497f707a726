// The classes that the class-table tests' servers (class_server.cpp) register.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/com/com.h"

namespace comtest {

inline CLSID ServedClass(uint32_t n) {
  return {0x5E57C1A5, 0x7AB1, 0x4C0E, {0x9A, 0x11, 0x5E, 0x2B, 0, 0, 0, static_cast<uint8_t>(n)}};
}

// QueryInterface of a test factory that answers IUnknown and IClassFactory, with
// one reference added for the caller.
inline HRESULT FactoryInterface(IClassFactory* self, REFIID riid, void** ppv) {
  if (riid == IID_IUnknown || riid == IID_IClassFactory) {
    *ppv = self;
    self->AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// The object a test factory makes: it answers IUnknown alone and counts its
// references.
class Product final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid != IID_IUnknown) {
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    *ppv = this;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace comtest
