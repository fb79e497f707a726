// Helpers for the COM subset's tests: a reference-counted test object, a
// fixture that checks that no BSTR, SAFEARRAY or error-info object leaked, and
// small conversions for readable expectations.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>

#include "platform/com/com.h"

namespace comtest {

// An object with a visible reference count. With dispatch false it answers
// only IUnknown, so coercions to VT_DISPATCH must fail on it.
class CountedObject final : public DispatchNotImpl<IDispatch> {
 public:
  explicit CountedObject(bool dispatch = true) : dispatch_(dispatch) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || (dispatch_ && riid == IID_IDispatch)) {
      *ppv = static_cast<IDispatch*>(this);
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs_; }  // lives on the stack
  ULONG Refs() const { return refs_; }

 private:
  bool dispatch_;
  std::atomic<ULONG> refs_{1};
};

// Fails the test when a BSTR, SAFEARRAY or error-info object outlives it.
class LeakCheckedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bstrs_ = ComLiveBstrCount();
    arrays_ = ComLiveSafeArrayCount();
    infos_ = ComLiveErrorInfoCount();
  }
  void TearDown() override {
    EXPECT_EQ(ComLiveBstrCount(), bstrs_) << "BSTRs leaked";
    EXPECT_EQ(ComLiveSafeArrayCount(), arrays_) << "SAFEARRAYs leaked";
    EXPECT_EQ(ComLiveErrorInfoCount(), infos_) << "error-info objects leaked";
  }

 private:
  long bstrs_ = 0, arrays_ = 0, infos_ = 0;
};

inline const OLECHAR* W(const char16_t* s) { return reinterpret_cast<const OLECHAR*>(s); }

inline std::u16string U16(const OLECHAR* s, size_t len) {
  return std::u16string(reinterpret_cast<const char16_t*>(s), len);
}

inline std::u16string BstrText(BSTR b) { return b ? U16(b, SysStringLen(b)) : std::u16string(); }

inline BSTR MakeBstr(const std::u16string& s) {
  return SysAllocStringLen(W(s.data()), static_cast<UINT>(s.size()));
}

// Readable form of a UTF-16 text for failure messages.
inline std::string Show(const std::u16string& s) {
  std::string out;
  for (char16_t c : s) {
    if (c >= 0x20 && c < 0x7F) {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[12];
      std::snprintf(buf, sizeof buf, "\\u%04X", static_cast<unsigned>(c));
      out += buf;
    }
  }
  return out;
}

}  // namespace comtest
