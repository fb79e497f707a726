// Texts, GUIDs and the stored form of values of the in-memory object database.

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "platform/adb/adb_internal.h"

namespace adb {

// ---- Texts ---------------------------------------------------------------------

std::string Key(const std::string& text) {
  // Lowercases only the ASCII letters A to Z and leaves every other byte as it is, so "GetValue"
  // and "GETVALUE" give the same key "getvalue", while UTF-8 bytes of other letters are not
  // folded.
  std::string k = text;
  for (char& c : k) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return k;
}

std::string Narrow(BSTR s) {
  // A null BSTR gives the same empty string as an empty one; callers that must tell them apart
  // note the null themselves.
  if (!s) return std::string();
  return ComNarrowFromWide(s, SysStringLen(s));
}

std::string Narrow(const std::u16string& s) {
  return ComNarrowFromWide(reinterpret_cast<const OLECHAR*>(s.data()), s.size());
}

std::u16string Wide(BSTR s) {
  if (!s) return std::u16string();
  return std::u16string(reinterpret_cast<const char16_t*>(s), SysStringLen(s));
}

std::u16string Wide(const std::string& s) { return ComWideFromNarrow(s.data(), s.size()); }

BSTR MakeBstr(const std::u16string& s) {
  return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(s.data()), static_cast<UINT>(s.size()));
}

bool ParseGuid(const std::string& text, GUID* out) {
  // The COM layer reads the braced form only.
  std::u16string braced = Wide(text.size() == 36 ? "{" + text + "}" : text);
  GUID g{};
  // Only S_OK counts as parsed; on failure out is untouched, and a null out just checks the text.
  if (braced.size() != 38 || CLSIDFromString(reinterpret_cast<LPCOLESTR>(braced.c_str()), &g) != S_OK) return false;
  if (out) *out = g;
  return true;
}

std::string NewRecordGuid() {
  // Callers hold Mutex(), which also guards the generator.
  static std::mt19937_64 gen{std::random_device{}()};
  uint64_t a = gen();
  uint64_t b = gen();
  // The mask clears the top four bits of the third group and sets them to 4; the next line makes
  // the top two bits of the fourth group 10, so that group starts with 8, 9, a or b.
  a = (a & 0xFFFFFFFFFFFF0FFFull) | 0x0000000000004000ull;  // version 4
  b = (b & 0x3FFFFFFFFFFFFFFFull) | 0x8000000000000000ull;  // variant 1
  char buf[40];
  // Gives 36 lowercase hex characters in 8-4-4-4-12 groups with no braces, the form that ParseGuid
  // braces itself.
  std::snprintf(buf, sizeof buf, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                static_cast<unsigned>((a >> 16) & 0xFFFF), static_cast<unsigned>(a & 0xFFFF),
                static_cast<unsigned>(b >> 48), static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return buf;
}

// ---- Argument arrays --------------------------------------------------------------

VariantArrayView::VariantArrayView(SAFEARRAY* sa) : sa_(sa) {
  // A null array is no failure: ok_ keeps its initial value and nothing is locked, so the
  // destructor releases nothing.
  if (!sa) return;
  VARTYPE vt = VT_EMPTY;
  // Only one-dimensional arrays of VARIANT are viewed; anything else is marked not ok and stays
  // unlocked.
  if (SafeArrayGetDim(sa) != 1 || FAILED(SafeArrayGetVartype(sa, &vt)) || vt != VT_VARIANT) {
    ok_ = false;
    return;
  }
  void* data = nullptr;
  if (FAILED(SafeArrayAccessData(sa, &data))) {
    ok_ = false;
    return;
  }
  // Set only after a successful access, so each SafeArrayUnaccessData in the destructor pairs with
  // exactly one access.
  accessed_ = true;
  data_ = static_cast<const VARIANT*>(data);
  // The view counts from zero whatever the array's lower bound is.
  size_ = sa->rgsabound[0].cElements;
}

VariantArrayView::~VariantArrayView() {
  if (accessed_) SafeArrayUnaccessData(sa_);
}

bool TextOf(const VARIANT& v, std::string* out) {
  // A VT_BSTR holding a null pointer still counts as text and gives an empty string.
  if (v.vt != VT_BSTR) return false;
  if (out) *out = Narrow(v.bstrVal);
  return true;
}

bool IsNullInterface(const VARIANT& v) { return (v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && !v.punkVal; }

// ---- Stored values ------------------------------------------------------------------

namespace {

bool IsInterfaceType(VARTYPE vt) { return vt == VT_DISPATCH || vt == VT_UNKNOWN; }

HRESULT StoreScalar(const VARIANT& v, Stored* out) {
  out->vt = v.vt;
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL:
      return S_OK;
    case VT_I1:
    case VT_UI1:
      // Values are kept unsigned at their width: a VT_I1 of -1 is stored as 0xFF, and only the
      // log's SignedOf brings the sign back.
      out->bits = v.bVal;
      return S_OK;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      out->bits = v.uiVal;
      return S_OK;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      // VT_R4 is kept as its 32-bit pattern, not converted; RealOf reads it back as a float.
      out->bits = v.ulVal;
      return S_OK;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      out->bits = v.ullVal;
      return S_OK;
    case VT_BSTR:
      // A null and an empty BSTR both leave text empty; nullPointer alone tells them apart.
      out->nullPointer = v.bstrVal == nullptr;
      out->text = Wide(v.bstrVal);
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN: {
      IUnknown* p = v.punkVal;
      if (!p) {
        out->nullPointer = true;
        return S_OK;
      }
      // A record is held only weakly, so a stored value does not keep the record alive and loads
      // as no value once it is gone.
      if (RecordObj* r = AsRecordObj(p)) {
        out->record = r->Data();
        out->isRecord = true;
        return S_OK;
      }
      // Any other interface gets a reference that the shared_ptr owns; its deleter releases it
      // when the last copy of the Stored goes.
      p->AddRef();
      out->foreign = std::shared_ptr<IUnknown>(p, [](IUnknown* q) { q->Release(); });
      return S_OK;
    }
    default:
      return DISP_E_BADVARTYPE;
  }
}

}  // namespace

HRESULT StoreVariant(const VARIANT& v, Stored* out) {
  *out = Stored{};
  // By-reference variants are refused at any depth, array items included.
  if (v.vt & VT_BYREF) return DISP_E_BADVARTYPE;
  if (!(v.vt & VT_ARRAY)) return StoreScalar(v, out);

  VARTYPE elem = static_cast<VARTYPE>(v.vt & ~VT_ARRAY);
  out->vt = v.vt;
  SAFEARRAY* sa = v.parray;
  if (!sa) {
    out->nullPointer = true;
    return S_OK;
  }
  VARTYPE have = VT_EMPTY;
  if (SafeArrayGetDim(sa) != 1 || FAILED(SafeArrayGetVartype(sa, &have)) || have != elem || elem == VT_DECIMAL) {
    *out = Stored{};
    return DISP_E_BADVARTYPE;
  }
  // With the bounds at 0 and -1, a failed query or an empty array leaves the loop with nothing to
  // do and stores no items.
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(sa, 1, &lb);
  SafeArrayGetUBound(sa, 1, &ub);
  // Kept as a 32-bit pattern: a lower bound of -1 is stored as 0xFFFFFFFF and cast back to -1 by
  // LoadVariant.
  out->bits = static_cast<uint32_t>(lb);  // the lower bound, given back on load
  for (LONG i = lb; i <= ub; ++i) {
    VARIANT e;
    VariantInit(&e);
    HRESULT hr;
    if (elem == VT_VARIANT) {
      hr = SafeArrayGetElement(sa, &i, &e);
    } else {
      // Setting vt lets VariantClear below free a BSTR or interface that SafeArrayGetElement
      // copied into the union.
      e.vt = elem;
      hr = SafeArrayGetElement(sa, &i, &e.llVal);
    }
    Stored item;
    // An item that is itself an array, possible only in a VARIANT array, goes through StoreVariant
    // again.
    if (SUCCEEDED(hr)) hr = (e.vt & VT_ARRAY) ? StoreVariant(e, &item) : StoreScalar(e, &item);
    // Cleared before hr is checked, so the copied element is freed on every path; the Stored keeps
    // its own copy or reference.
    VariantClear(&e);
    if (FAILED(hr)) {
      *out = Stored{};
      return hr;
    }
    out->items.push_back(std::move(item));
  }
  return S_OK;
}

HRESULT LoadVariant(const Stored& s, VARIANT* out) {
  VariantInit(out);
  if (s.vt & VT_ARRAY) {
    if (s.nullPointer) {
      out->vt = s.vt;
      out->parray = nullptr;
      return S_OK;
    }
    VARTYPE elem = static_cast<VARTYPE>(s.vt & ~VT_ARRAY);
    // The stored lower bound and item count rebuild the array with its original bounds.
    SAFEARRAY* sa = SafeArrayCreateVector(elem, static_cast<LONG>(static_cast<uint32_t>(s.bits)),
                                          static_cast<ULONG>(s.items.size()));
    if (!sa) return E_OUTOFMEMORY;
    LONG lb = static_cast<LONG>(static_cast<uint32_t>(s.bits));
    for (size_t k = 0; k < s.items.size(); ++k) {
      VARIANT e;
      HRESULT hr;
      try {
        // Destroying the half-filled array before rethrowing keeps it from leaking when a record's
        // object cannot be made.
        hr = LoadVariant(s.items[k], &e);  // a record's object may need memory
      } catch (...) {
        SafeArrayDestroy(sa);
        throw;
      }
      LONG i = lb + static_cast<LONG>(k);
      if (SUCCEEDED(hr)) {
        if (elem == VT_VARIANT) {
          hr = SafeArrayPutElement(sa, &i, &e);
        } else if (elem == VT_BSTR) {
          // An item that did not load as a BSTR is put as a null BSTR; a gone record in an
          // interface array likewise becomes a null pointer.
          hr = SafeArrayPutElement(sa, &i, e.vt == VT_BSTR ? e.bstrVal : nullptr);
        } else if (IsInterfaceType(elem)) {
          hr = SafeArrayPutElement(sa, &i, IsInterfaceType(e.vt) ? e.punkVal : nullptr);
        } else {
          hr = SafeArrayPutElement(sa, &i, &e.llVal);
        }
      }
      // SafeArrayPutElement copies what it is given, so the loaded item is always cleared here.
      VariantClear(&e);
      if (FAILED(hr)) {
        SafeArrayDestroy(sa);
        return hr;
      }
    }
    out->vt = s.vt;
    out->parray = sa;
    return S_OK;
  }
  switch (s.vt) {
    case VT_BSTR:
      if (!s.nullPointer) {
        BSTR b = MakeBstr(s.text);
        if (!b) return E_OUTOFMEMORY;
        out->bstrVal = b;
      }
      out->vt = VT_BSTR;
      return S_OK;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      if (s.isRecord) {
        IAdbRecord* r = RecordInterface(s.record.lock());
        if (!r) return S_OK;  // a record that is gone reads as no value
        out->vt = s.vt;
        out->pdispVal = r;
        return S_OK;
      }
      out->vt = s.vt;
      if (s.foreign) {
        // Each load adds a reference that the caller owns.
        s.foreign->AddRef();
        out->punkVal = s.foreign.get();
      }
      return S_OK;
    default:
      out->vt = s.vt;
      out->ullVal = s.bits;
      return S_OK;
  }
}

namespace {

double RealOf(const Stored& s) {
  if (s.vt == VT_R4) {
    float f;
    uint32_t b = static_cast<uint32_t>(s.bits);
    std::memcpy(&f, &b, sizeof f);
    return f;
  }
  double d;
  std::memcpy(&d, &s.bits, sizeof d);
  return d;
}

bool SameRecord(const Stored& a, const Stored& b) {
  // Compares control blocks, so two weak pointers to the same record stay equal even after the
  // record is gone.
  return !a.record.owner_before(b.record) && !b.record.owner_before(a.record);
}

}  // namespace

bool SameValue(const Stored& a, const Stored& b) {
  // An interface value never equals a non-interface one, but VT_DISPATCH and VT_UNKNOWN compare by
  // content whatever their vt.
  bool ia = IsInterfaceType(a.vt), ib = IsInterfaceType(b.vt);
  if (ia || ib) {
    if (!(ia && ib)) return false;
    if (a.nullPointer || b.nullPointer) return a.nullPointer && b.nullPointer;
    if (a.isRecord != b.isRecord) return false;
    if (a.isRecord) return SameRecord(a, b);
    // Foreign interfaces are the same only when the pointers are identical.
    return a.foreign.get() == b.foreign.get();
  }
  if (a.vt != b.vt) return false;
  if (a.vt & VT_ARRAY) {
    // The lower bound kept in bits is not compared: arrays with the same items and bounds starting
    // at 0 and at 1 are equal.
    if (a.nullPointer != b.nullPointer || a.items.size() != b.items.size()) return false;
    for (size_t i = 0; i < a.items.size(); ++i) {
      if (!SameValue(a.items[i], b.items[i])) return false;
    }
    return true;
  }
  switch (a.vt) {
    case VT_BSTR:
      // By value: a null BSTR is the empty text. What was sent, null or empty, is
      // kept all the same, for the reads and the log.
      return a.text == b.text;
    case VT_BOOL:
      // Any nonzero value is true, so VARIANT_TRUE (0xFFFF) equals 1.
      return (a.bits != 0) == (b.bits != 0);
    case VT_R4:
    case VT_R8:
    case VT_DATE:
      // Compared as doubles: NaN never equals itself, and 0.0 equals -0.0.
      return RealOf(a) == RealOf(b);
    default:
      return a.bits == b.bits;
  }
}

// ---- Decoding for the log -----------------------------------------------------------

namespace {

int64_t SignedOf(VARTYPE vt, uint64_t bits) {
  switch (vt) {
    case VT_I1:
      return static_cast<int8_t>(bits);
    case VT_I2:
    case VT_BOOL:
      // VT_BOOL is sign-extended, so VARIANT_TRUE is logged as -1.
      return static_cast<int16_t>(bits);
    case VT_I4:
    case VT_INT:
    case VT_ERROR:
      return static_cast<int32_t>(bits);
    default:
      // Unsigned types were zero-extended and show as unsigned, except a VT_UI8 above INT64_MAX,
      // which shows as negative.
      return static_cast<int64_t>(bits);
  }
}

void DescribeScalarBits(VARTYPE vt, uint64_t bits, adbtest::Value* out) {
  switch (vt) {
    case VT_R4: {
      float f;
      uint32_t b = static_cast<uint32_t>(bits);
      std::memcpy(&f, &b, sizeof f);
      out->r = f;
      break;
    }
    case VT_R8:
    case VT_DATE: {
      double d;
      std::memcpy(&d, &bits, sizeof d);
      out->r = d;
      break;
    }
    case VT_EMPTY:
    case VT_NULL:
      break;
    default:
      out->i = SignedOf(vt, bits);
      break;
  }
}

}  // namespace

adbtest::Value DescribeStored(const Stored& s) {
  adbtest::Value v;
  v.vt = s.vt;
  if (s.vt & VT_ARRAY) {
    v.null = s.nullPointer;
    for (const Stored& item : s.items) v.items.push_back(DescribeStored(item));
    return v;
  }
  switch (s.vt) {
    case VT_BSTR:
      v.null = s.nullPointer;
      v.text = Narrow(s.text);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      v.null = s.nullPointer;
      if (s.isRecord) {
        if (auto r = s.record.lock()) {
          v.text = r->guid;
          v.object = r.get();
        }
      } else {
        v.object = s.foreign.get();
      }
      break;
    default:
      DescribeScalarBits(s.vt, s.bits, &v);
      break;
  }
  return v;
}

adbtest::Value DescribeVariant(const VARIANT& var) {
  adbtest::Value v;
  v.vt = var.vt;
  if (var.vt & VT_BYREF) {
    // Only the pointer of a by-reference variant is noted.
    v.object = var.byref;
    return v;
  }
  if (var.vt & VT_ARRAY) {
    v.null = var.parray == nullptr;
    v.object = var.parray;
    if (var.parray) {
      Stored s;
      // Items are logged through a temporary Stored; if storing fails, the items stay empty
      // although the array is not null.
      if (SUCCEEDED(StoreVariant(var, &s))) {
        for (const Stored& item : s.items) v.items.push_back(DescribeStored(item));
      }
    }
    return v;
  }
  switch (var.vt) {
    case VT_BSTR:
      v.null = var.bstrVal == nullptr;
      v.text = Narrow(var.bstrVal);
      break;
    case VT_DISPATCH:
    case VT_UNKNOWN:
      v.null = var.punkVal == nullptr;
      v.object = var.punkVal;
      // Records are logged by their guid, which is the text Value::Describe prints before the
      // pointer.
      if (RecordObj* r = var.punkVal ? AsRecordObj(var.punkVal) : nullptr) v.text = r->Data()->guid;
      break;
    case VT_I1:
    case VT_UI1:
      DescribeScalarBits(var.vt, var.bVal, &v);
      break;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      DescribeScalarBits(var.vt, var.uiVal, &v);
      break;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      DescribeScalarBits(var.vt, var.ulVal, &v);
      break;
    default:
      DescribeScalarBits(var.vt, var.ullVal, &v);
      break;
  }
  return v;
}

}  // namespace adb
