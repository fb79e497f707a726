// A COM object for tests that lives on the stack: Release never deletes it and its
// reference count is visible in refs. QueryInterface gives the object as I for
// IUnknown, for IDispatch when I is a dispatch interface, and for iid.
#pragma once

#include <type_traits>

#include "platform/com/com.h"

namespace acptest {

template <class I>
class StackObject : public std::conditional_t<std::is_base_of_v<IDispatch, I>, DispatchNotImpl<I>, I> {
 public:
  explicit StackObject(const IID& iid = IID_IUnknown) : iid_(iid) {}

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    bool dispatch = std::is_base_of_v<IDispatch, I> && riid == IID_IDispatch;
    if (riid == IID_IUnknown || dispatch || riid == iid_) {
      *ppv = static_cast<I*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }

  ULONG refs = 1;

 private:
  IID iid_;
};

}  // namespace acptest
