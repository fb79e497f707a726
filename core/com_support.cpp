/*
 * Helpers for the COM layer. They turn narrow text into a BSTR, raise or drop COM errors, and
 * build VARIANT SAFEARRAYs for calls. Both array builders keep the array in a SafeArrayHolder
 * while they fill it. They hand the array to the caller only after every element is set.
 */
#include "core/com_support.h"

#include <cstring>

namespace acp_detail {

BSTR BstrFromNarrow(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  // A length above 0x7FFFFFF0 cannot pass through the UINT length argument, so it raises before
  // any allocation.
  if (n > 0x7FFFFFF0u) throw _com_error(E_OUTOFMEMORY);
  // Plain ASCII (every GUID text) widens byte by byte in one pass; anything else
  // goes through the full conversion.
  BSTR b = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (!b) throw _com_error(E_OUTOFMEMORY);
  unsigned char high = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The OR of all bytes has bit 0x80 set only if some byte is outside ASCII. For "A1", 0x41|0x31
    // gives 0x71, so the widened copy is kept.
    high |= c;
    b[i] = c;
  }
  if (high & 0x80) {
    SysFreeString(b);
    return ComBstrFromNarrow(s);
  }
  return b;
}

void RaiseError(HRESULT hr, IUnknown* source, const IID& iid) { _com_issue_errorex(hr, source, iid); }

void DropErrorInfo() {
  IErrorInfo* info = nullptr;
  // GetErrorInfo hands over the thread's error object and clears it; releasing that object
  // discards it.
  if (GetErrorInfo(0, &info) == S_OK && info) info->Release();
}

SAFEARRAY* MakeVariantArray(int n, const VARIANT* values) {
  // A negative count gives an empty array.
  if (n < 0) n = 0;
  SafeArrayHolder sa(SafeArrayCreateVector(VT_VARIANT, 0, static_cast<ULONG>(n)));
  if (!sa.get()) throw _com_error(E_OUTOFMEMORY);
  if (n > 0) {
    VARIANT* data = nullptr;
    HRESULT hr = SafeArrayAccessData(sa.get(), reinterpret_cast<void**>(&data));
    if (FAILED(hr)) throw _com_error(hr);
    for (int i = 0; i < n; ++i) {
      VariantInit(&data[i]);
      hr = VariantCopy(&data[i], &values[i]);
      if (FAILED(hr)) {
        // The data is unaccessed before the throw, so the holder can release the array with the
        // elements already copied.
        SafeArrayUnaccessData(sa.get());
        throw _com_error(hr);
      }
    }
    SafeArrayUnaccessData(sa.get());
  }
  SAFEARRAY* out = sa.get();
  *sa.out() = nullptr;
  return out;
}

SAFEARRAY* MakeTextPath(const char* first, const char* second) {
  SafeArrayHolder sa(SafeArrayCreateVector(VT_VARIANT, 0, 2));
  if (!sa.get()) throw _com_error(E_OUTOFMEMORY);
  VARIANT* data = nullptr;
  HRESULT hr = SafeArrayAccessData(sa.get(), reinterpret_cast<void**>(&data));
  if (FAILED(hr)) throw _com_error(hr);
  // The texts are made straight into the elements; destroying the array frees them.
  VariantInit(&data[0]);
  VariantInit(&data[1]);
  try {
    data[0].vt = VT_BSTR;
    // A null text gives a null BSTR in the element.
    data[0].bstrVal = BstrFromNarrow(first);
    data[1].vt = VT_BSTR;
    data[1].bstrVal = BstrFromNarrow(second);
  } catch (...) {
    SafeArrayUnaccessData(sa.get());
    throw;
  }
  SafeArrayUnaccessData(sa.get());
  SAFEARRAY* out = sa.get();
  *sa.out() = nullptr;
  return out;
}

}  // namespace acp_detail
