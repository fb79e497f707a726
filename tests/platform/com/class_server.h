// The classes that the class-table tests' servers (class_server.cpp) register.
#pragma once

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

}  // namespace comtest
