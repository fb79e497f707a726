// VARIANT services: initialization, clearing, deep copy and type coercion.
//
// Coercion covers the types this subset knows by value: VT_EMPTY, VT_NULL, the
// signed and unsigned integers, VT_R4, VT_R8, VT_BOOL, VT_BSTR, and between
// VT_UNKNOWN and VT_DISPATCH. Text is read and written in one fixed format that
// does not depend on the C locale: '.' as the decimal point, no grouping, 15
// significant digits for VT_R8 and 7 for VT_R4, an upper-case exponent
// ("1E+38"). VT_BOOL becomes "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL
// or VARIANT_LOCALBOOL; text becomes VT_BOOL from "True"/"False" in any case or
// from a number. Reals round to integers half to even. A value outside the
// target's range answers DISP_E_OVERFLOW, an impossible coercion
// DISP_E_TYPEMISMATCH, an unknown target type DISP_E_BADVARTYPE. On failure
// the destination is left as it was.

#include <cctype>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <string>

#include "platform/com/com_internal.h"

namespace {

using Int = __int128;

// A value read out of a VARIANT, tagged by kind; only the fields of that kind mean anything. text
// points into the source BSTR without owning it, so a Scalar must not outlive the VARIANT it was
// read from.
struct Scalar {
  enum Kind { kEmpty, kInt, kReal, kBool, kText } kind = kEmpty;
  Int i = 0;
  double d = 0;
  // Makes FormatReal print 7 significant digits instead of 15.
  bool single = false;  // the real came from a VT_R4
  bool b = false;
  const OLECHAR* text = nullptr;
  size_t textLen = 0;
};

bool IsBaseType(VARTYPE vt) {
  return (vt <= VT_DECIMAL && vt != 15) || (vt >= VT_I1 && vt <= VT_UINT);
}

// Reads a scalar value out of v (following VT_BYREF). Interfaces, arrays and
// the types without coercion here answer DISP_E_TYPEMISMATCH; VT_NULL answers S_FALSE.
HRESULT ReadScalar(const VARIANT& v, Scalar& out) {
  VARTYPE vt = v.vt;
  // Points at the value storage in the union; for VT_BYREF it is redirected to the referenced
  // storage.
  const void* p = &v.llVal;
  if (vt & VT_BYREF) {
    vt &= static_cast<VARTYPE>(~VT_BYREF);
    if (!v.byref) return E_INVALIDARG;
    // A VT_BYREF|VT_VARIANT is followed into the VARIANT it references, so nested references are
    // read through.
    if (vt == VT_VARIANT) return ReadScalar(*static_cast<const VARIANT*>(v.byref), out);
    p = v.byref;
  }
  // One lambda for every width: it copies sizeof(sample) bytes from p with memcpy and returns them
  // as the sample's type.
  auto get = [p](auto sample) {
    decltype(sample) x;
    std::memcpy(&x, p, sizeof x);
    return x;
  };
  switch (vt) {
    case VT_EMPTY:
      out.kind = Scalar::kEmpty;
      return S_OK;
    case VT_NULL:
      // S_FALSE is a success code, so Coerce tests for it separately after FAILED.
      return S_FALSE;
    case VT_I1:
      out.kind = Scalar::kInt;
      out.i = get(int8_t());
      return S_OK;
    case VT_UI1:
      out.kind = Scalar::kInt;
      out.i = get(uint8_t());
      return S_OK;
    case VT_I2:
      out.kind = Scalar::kInt;
      out.i = get(int16_t());
      return S_OK;
    case VT_UI2:
      out.kind = Scalar::kInt;
      out.i = get(uint16_t());
      return S_OK;
    case VT_I4:
    case VT_INT:
      out.kind = Scalar::kInt;
      out.i = get(int32_t());
      return S_OK;
    case VT_UI4:
    case VT_UINT:
      out.kind = Scalar::kInt;
      out.i = get(uint32_t());
      return S_OK;
    case VT_I8:
      out.kind = Scalar::kInt;
      out.i = get(int64_t());
      return S_OK;
    case VT_UI8:
      out.kind = Scalar::kInt;
      out.i = get(uint64_t());
      return S_OK;
    case VT_R4:
      out.kind = Scalar::kReal;
      out.d = get(float());
      out.single = true;
      return S_OK;
    case VT_R8:
      out.kind = Scalar::kReal;
      out.d = get(double());
      return S_OK;
    case VT_BOOL:
      out.kind = Scalar::kBool;
      // Any nonzero value counts as true, not only VARIANT_TRUE.
      out.b = get(int16_t()) != 0;
      return S_OK;
    case VT_BSTR: {
      BSTR s = get(BSTR());
      out.kind = Scalar::kText;
      out.text = s;
      out.textLen = SysStringLen(s);
      return S_OK;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
}

// Rounds half to even without touching the floating-point exception flags.
double RoundHalfEven(double x) {
  // Examples: 2.5 gives floor 2, which is even, so 2. 3.5 gives 4. -2.5 gives floor -3 and
  // fmod(-3, 2) == -1, so -2.
  double f = std::floor(x);
  double diff = x - f;
  if (diff > 0.5) return f + 1;
  if (diff < 0.5) return f;
  return std::fmod(f, 2.0) == 0 ? f : f + 1;
}

bool RealToInt(double d, Int& out) {
  if (!std::isfinite(d)) return false;
  double r = RoundHalfEven(d);
  // 1.9e19 lies above UINT64_MAX (about 1.8447e19), so anything past it fits no 64-bit target.
  // Smaller values go on to ToInteger's per-target range check; for example, 1e19 fits VT_UI8 but
  // overflows VT_I8.
  if (r <= -1.9e19 || r >= 1.9e19) return false;  // beyond every 64-bit range
  out = static_cast<Int>(r);
  return true;
}

// Strips ASCII whitespace from both ends, then sets ok to false on any embedded NUL or unit above
// 0x7F, so only 7-bit text reaches the parsers. All-blank input gives "" with ok true.
std::string TrimmedAscii(const OLECHAR* s, size_t len, bool& ok) {
  size_t a = 0, b = len;
  auto space = [](OLECHAR c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (a < b && space(s[a])) ++a;
  while (b > a && space(s[b - 1])) --b;
  std::string out;
  ok = true;
  for (size_t k = a; k < b; ++k) {
    if (s[k] == 0 || s[k] > 0x7F) {
      ok = false;
      return out;
    }
    out.push_back(static_cast<char>(s[k]));
  }
  return out;
}

// The power of ten of the leading nonzero digit of a well-formed decimal text
// ("120" gives 2, "0.05" gives -2, "5e-3" gives -3); tells an underflow from an
// overflow when the text is out of a double's range.
long long DecimalMagnitude(const char* first, const char* last) {
  long long intDigits = 0, fractionZeros = 0;
  bool nonzero = false, fraction = false;
  const char* p = first;
  for (; p < last && *p != 'e' && *p != 'E'; ++p) {
    if (*p == '.') {
      fraction = true;
      continue;
    }
    if (!nonzero) {
      if (*p == '0') {
        if (fraction) ++fractionZeros;
        continue;
      }
      nonzero = true;
    }
    if (!fraction) ++intDigits;
  }
  // All digits zero: -1 makes the caller treat the text as an underflow.
  if (!nonzero) return -1;
  long long exponent = 0;
  bool negative = false;
  if (p < last) {
    ++p;  // the exponent letter
    if (p < last && (*p == '+' || *p == '-')) negative = *p++ == '-';
    for (; p < last; ++p) {
      // Accumulation stops once the exponent reaches 1e9, so a very long exponent cannot overflow
      // long long.
      if (exponent < 1000000000LL) exponent = exponent * 10 + (*p - '0');
    }
  }
  // For "0.05": intDigits 0 and fractionZeros 1, so lead = -(1 + 1) = -2.
  long long lead = intDigits > 0 ? intDigits - 1 : -(fractionZeros + 1);
  return lead + (negative ? -exponent : exponent);
}

// Parses a decimal number: optional sign, digits with an optional '.', optional
// exponent. Integers are kept exact; anything else becomes a double.
HRESULT ParseNumber(const OLECHAR* s, size_t len, Scalar& out) {
  bool ok;
  std::string t = TrimmedAscii(s, len, ok);
  if (!ok || t.empty()) return DISP_E_TYPEMISMATCH;
  size_t k = 0;
  bool negative = false;
  // The sign is taken off here because from_chars rejects a '-' for unsigned types; it is applied
  // after parsing.
  if (t[k] == '+' || t[k] == '-') negative = t[k++] == '-';
  size_t digitsStart = k;
  bool sawDigit = false, sawPoint = false, sawExp = false;
  for (; k < t.size(); ++k) {
    char c = t[k];
    if (c >= '0' && c <= '9') {
      sawDigit = true;
    } else if (c == '.' && !sawPoint && !sawExp) {
      sawPoint = true;
    } else if ((c == 'e' || c == 'E') && sawDigit && !sawExp) {
      sawExp = true;
      if (k + 1 < t.size() && (t[k + 1] == '+' || t[k + 1] == '-')) ++k;
      if (k + 1 >= t.size()) return DISP_E_TYPEMISMATCH;
    } else {
      return DISP_E_TYPEMISMATCH;
    }
  }
  if (!sawDigit) return DISP_E_TYPEMISMATCH;
  const char* first = t.data() + digitsStart;
  const char* last = t.data() + t.size();
  if (!sawPoint && !sawExp) {
    uint64_t u = 0;
    auto r = std::from_chars(first, last, u);
    if (r.ec == std::errc() && r.ptr == last) {
      out.kind = Scalar::kInt;
      // Int is 128 bits wide, so even -UINT64_MAX is held exactly; each target checks its own
      // range later.
      out.i = negative ? -static_cast<Int>(u) : static_cast<Int>(u);
      return S_OK;
    }
    // For example, "18446744073709551616" is out of range here, is read as a double, and then
    // fails ToInteger's range check with DISP_E_OVERFLOW.
    if (r.ec != std::errc::result_out_of_range) return DISP_E_TYPEMISMATCH;
    // Too long for 64 bits: fall through to a double, which overflows later.
  }
  double d = 0;
  auto r = std::from_chars(first, last, d, std::chars_format::general);
  if (r.ptr != last) return DISP_E_TYPEMISMATCH;
  // from_chars reports overflow and underflow alike; DecimalMagnitude tells them apart. "1e400"
  // has magnitude 400 and overflows, while "1e-400" has -400 and reads as 0.
  if (r.ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; a magnitude too large for a double overflows.
    if (DecimalMagnitude(first, last) >= 0) return DISP_E_OVERFLOW;
    d = 0;
  } else if (r.ec != std::errc()) {
    return DISP_E_TYPEMISMATCH;
  }
  out.kind = Scalar::kReal;
  out.d = negative ? -d : d;
  return S_OK;
}

// Only a is folded to lower case, so b must already be lower case.
bool EqualsNoCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t k = 0; k < n; ++k) {
    if (std::tolower(static_cast<unsigned char>(a[k])) != b[k]) return false;
  }
  return true;
}

HRESULT ToInteger(const Scalar& s, Int lo, Int hi, Int& out) {
  Int v = 0;
  switch (s.kind) {
    case Scalar::kEmpty:
      v = 0;
      break;
    case Scalar::kInt:
      v = s.i;
      break;
    case Scalar::kBool:
      // True is -1, so VT_BOOL true overflows every unsigned target.
      v = s.b ? -1 : 0;
      break;
    case Scalar::kReal:
      // Reals are rounded half to even, so "2.5" becomes 2 for VT_I4.
      if (!RealToInt(s.d, v)) return DISP_E_OVERFLOW;
      break;
    case Scalar::kText: {
      Scalar n;
      HRESULT hr = ParseNumber(s.text, s.textLen, n);
      if (FAILED(hr)) return hr;
      return ToInteger(n, lo, hi, out);
    }
  }
  if (v < lo || v > hi) return DISP_E_OVERFLOW;
  out = v;
  return S_OK;
}

HRESULT ToReal(const Scalar& s, double& out) {
  switch (s.kind) {
    case Scalar::kEmpty:
      out = 0;
      return S_OK;
    case Scalar::kInt:
      out = static_cast<double>(s.i);
      return S_OK;
    case Scalar::kBool:
      out = s.b ? -1.0 : 0.0;
      return S_OK;
    case Scalar::kReal:
      out = s.d;
      return S_OK;
    case Scalar::kText: {
      Scalar n;
      HRESULT hr = ParseNumber(s.text, s.textLen, n);
      if (FAILED(hr)) return hr;
      return ToReal(n, out);
    }
  }
  return DISP_E_TYPEMISMATCH;
}

HRESULT ToBool(const Scalar& s, bool& out) {
  switch (s.kind) {
    case Scalar::kEmpty:
      out = false;
      return S_OK;
    case Scalar::kInt:
      out = s.i != 0;
      return S_OK;
    case Scalar::kBool:
      out = s.b;
      return S_OK;
    case Scalar::kReal:
      out = s.d != 0;
      return S_OK;
    case Scalar::kText: {
      bool ok;
      std::string t = TrimmedAscii(s.text, s.textLen, ok);
      // Matched case-insensitively after trimming; other text must parse as a number, so "yes"
      // answers DISP_E_TYPEMISMATCH.
      if (ok && (EqualsNoCase(t, "true") || EqualsNoCase(t, "#true#"))) {
        out = true;
        return S_OK;
      }
      if (ok && (EqualsNoCase(t, "false") || EqualsNoCase(t, "#false#"))) {
        out = false;
        return S_OK;
      }
      Scalar n;
      HRESULT hr = ParseNumber(s.text, s.textLen, n);
      if (FAILED(hr)) return hr;
      return ToBool(n, out);
    }
  }
  return DISP_E_TYPEMISMATCH;
}

// A VT_R4 value is narrowed back to float before formatting, so 0.1f prints "0.1" and not the 15
// digits of its double widening. The "-0" check prints negative zero as "0".
std::string FormatReal(double d, bool single) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  char buf[64];
  std::to_chars_result r =
      single ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(d), std::chars_format::general, 7)
             : std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 15);
  std::string out(buf, r.ptr);
  for (char& c : out) {
    if (c == 'e') c = 'E';
  }
  if (out == "-0") out = "0";
  return out;
}

// Every kInt that reaches this function was read from a VARIANT of at most 64 bits, so one of the
// two casts always holds the value exactly.
std::string FormatInt(Int v) {
  char buf[48];
  std::to_chars_result r = v < 0 ? std::to_chars(buf, buf + sizeof buf, static_cast<int64_t>(v))
                                 : std::to_chars(buf, buf + sizeof buf, static_cast<uint64_t>(v));
  return std::string(buf, r.ptr);
}

HRESULT ToText(const Scalar& s, USHORT flags, BSTR& out) {
  std::string t;
  switch (s.kind) {
    case Scalar::kEmpty:
      break;
    case Scalar::kInt:
      t = FormatInt(s.i);
      break;
    case Scalar::kBool:
      if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) {
        t = s.b ? "True" : "False";
      } else {
        t = s.b ? "-1" : "0";
      }
      break;
    case Scalar::kReal:
      t = FormatReal(s.d, s.single);
      break;
    case Scalar::kText:
      // Text is copied into a new BSTR, so the result owns its own string and not the source's.
      out = SysAllocStringLen(s.text, static_cast<UINT>(s.textLen));
      return out ? S_OK : E_OUTOFMEMORY;
  }
  // Every formatted character is ASCII, so widening byte by byte is a correct conversion.
  std::u16string w(t.begin(), t.end());
  out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(w.data()), static_cast<UINT>(w.size()));
  return out ? S_OK : E_OUTOFMEMORY;
}

// Builds the coerced value in result (initialized, owned by the caller).
HRESULT Coerce(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT& result) {
  VARTYPE svt = src.vt;
  // Identical types take the deep-copy path before any validation.
  if (svt == vt) return VariantCopy(&result, &src);
  // A byref target is always a bad type. An array target of a known element type is a type
  // mismatch, and one of an unknown element type is a bad type.
  if (vt & (VT_BYREF | VT_ARRAY)) {
    if ((vt & VT_BYREF) || !com_detail::ElementSize(vt & static_cast<VARTYPE>(~VT_ARRAY))) return DISP_E_BADVARTYPE;
    return DISP_E_TYPEMISMATCH;
  }
  if (!IsBaseType(vt) || vt == VT_VARIANT) return DISP_E_BADVARTYPE;
  // The target is checked first, so a bad target type takes precedence over a bad source type.
  if (!com_detail::IsValidVariantType(svt)) return DISP_E_BADVARTYPE;
  if (svt & VT_ARRAY) return DISP_E_TYPEMISMATCH;

  if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    VARTYPE base = svt & static_cast<VARTYPE>(~VT_BYREF);
    if (base != VT_UNKNOWN && base != VT_DISPATCH) return DISP_E_TYPEMISMATCH;
    // A byref source is dereferenced; a null byref or a null interface gives a null pointer of the
    // target type.
    IUnknown* p = (svt & VT_BYREF) ? (src.byref ? *static_cast<IUnknown**>(src.byref) : nullptr) : src.punkVal;
    void* q = nullptr;
    if (p) {
      // The reference QueryInterface adds belongs to result; on failure result is left VT_EMPTY.
      HRESULT hr = p->QueryInterface(vt == VT_DISPATCH ? IID_IDispatch : IID_IUnknown, &q);
      if (FAILED(hr)) return hr;
    }
    result.vt = vt;
    result.punkVal = static_cast<IUnknown*>(q);
    return S_OK;
  }

  Scalar s;
  HRESULT hr = ReadScalar(src, s);
  if (FAILED(hr)) return hr;
  if (hr == S_FALSE) {  // VT_NULL
    if (vt == VT_EMPTY || vt == VT_NULL) {
      result.vt = vt;
      return S_OK;
    }
    return DISP_E_TYPEMISMATCH;
  }

  Int iv = 0;
  switch (vt) {
    case VT_EMPTY:
      result.vt = VT_EMPTY;
      return S_OK;
    case VT_NULL:
      // Only a VT_EMPTY source becomes VT_NULL.
      if (s.kind != Scalar::kEmpty) return DISP_E_TYPEMISMATCH;
      result.vt = VT_NULL;
      return S_OK;
    case VT_I1:
      // For example, 200 to VT_I1 exceeds INT8_MAX and gives DISP_E_OVERFLOW.
      hr = ToInteger(s, INT8_MIN, INT8_MAX, iv);
      if (SUCCEEDED(hr)) result.cVal = static_cast<char>(static_cast<int8_t>(iv));
      break;
    case VT_UI1:
      hr = ToInteger(s, 0, UINT8_MAX, iv);
      if (SUCCEEDED(hr)) result.bVal = static_cast<BYTE>(iv);
      break;
    case VT_I2:
      hr = ToInteger(s, INT16_MIN, INT16_MAX, iv);
      if (SUCCEEDED(hr)) result.iVal = static_cast<SHORT>(iv);
      break;
    case VT_UI2:
      hr = ToInteger(s, 0, UINT16_MAX, iv);
      if (SUCCEEDED(hr)) result.uiVal = static_cast<USHORT>(iv);
      break;
    case VT_I4:
    case VT_INT:
      hr = ToInteger(s, INT32_MIN, INT32_MAX, iv);
      if (SUCCEEDED(hr)) result.lVal = static_cast<LONG>(iv);
      break;
    case VT_UI4:
    case VT_UINT:
      hr = ToInteger(s, 0, UINT32_MAX, iv);
      if (SUCCEEDED(hr)) result.ulVal = static_cast<ULONG>(iv);
      break;
    case VT_I8:
      hr = ToInteger(s, INT64_MIN, INT64_MAX, iv);
      if (SUCCEEDED(hr)) result.llVal = static_cast<LONGLONG>(iv);
      break;
    case VT_UI8:
      hr = ToInteger(s, 0, UINT64_MAX, iv);
      if (SUCCEEDED(hr)) result.ullVal = static_cast<ULONGLONG>(iv);
      break;
    case VT_R4: {
      double d = 0;
      hr = ToReal(s, d);
      // Finite values beyond FLT_MAX overflow, for example 1e39. Infinities and NaN are narrowed
      // as they are.
      if (SUCCEEDED(hr) && std::isfinite(d) && std::fabs(d) > FLT_MAX) hr = DISP_E_OVERFLOW;
      if (SUCCEEDED(hr)) result.fltVal = static_cast<float>(d);
      break;
    }
    case VT_R8: {
      double d = 0;
      hr = ToReal(s, d);
      if (SUCCEEDED(hr)) result.dblVal = d;
      break;
    }
    case VT_BOOL: {
      bool b = false;
      hr = ToBool(s, b);
      if (SUCCEEDED(hr)) result.boolVal = b ? VARIANT_TRUE : VARIANT_FALSE;
      break;
    }
    case VT_BSTR: {
      BSTR b = nullptr;
      hr = ToText(s, flags, b);
      if (SUCCEEDED(hr)) result.bstrVal = b;
      break;
    }
    default:
      return DISP_E_TYPEMISMATCH;
  }
  // vt is set only on success, so a failed result stays VT_EMPTY and VariantClear frees nothing
  // partial.
  if (SUCCEEDED(hr)) {
    result.vt = vt;
    hr = S_OK;
  }
  return hr;
}

}  // namespace

namespace com_detail {

bool IsValidScalarType(VARTYPE vt) { return IsBaseType(vt) && vt != VT_VARIANT; }

bool IsValidVariantType(VARTYPE vt) {
  // An array type must not be byref and must have a known element size; a byref base cannot be
  // VT_EMPTY or VT_NULL.
  if (vt & VT_ARRAY) return !(vt & VT_BYREF) && ElementSize(vt & static_cast<VARTYPE>(~VT_ARRAY)) != 0;
  if (vt & VT_BYREF) {
    VARTYPE base = vt & static_cast<VARTYPE>(~VT_BYREF);
    return IsBaseType(base) && base != VT_EMPTY && base != VT_NULL;
  }
  return IsValidScalarType(vt);
}

}  // namespace com_detail

extern "C" {

void VariantInit(VARIANT* v) {
  if (!v) return;
  // The whole union is zeroed, so no stale pointer survives initialization.
  std::memset(v, 0, sizeof *v);
  v->vt = VT_EMPTY;
}

HRESULT VariantClear(VARIANT* v) {
  if (!v) return E_INVALIDARG;
  VARTYPE vt = v->vt;
  // An unknown type is refused before anything is released, and v is left unchanged.
  if (!com_detail::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  if (vt & VT_ARRAY) {
    // If destroying the array fails, v keeps its array and its type.
    HRESULT hr = SafeArrayDestroy(v->parray);
    if (FAILED(hr)) return hr;
  } else if (vt == VT_BSTR) {
    SysFreeString(v->bstrVal);
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    com_detail::ReleaseIf(v->punkVal);
  }
  VariantInit(v);
  return S_OK;
}

HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) {
  if (!dest || !src) return E_INVALIDARG;
  if (dest == src) return S_OK;
  VARTYPE vt = src->vt;
  if (!com_detail::IsValidVariantType(vt)) return DISP_E_BADVARTYPE;
  VARIANT copy;
  // Starts as a shallow copy; the owned parts are then replaced by duplicates or gain a reference,
  // so dest and src own separate resources.
  std::memcpy(&copy, src, sizeof copy);
  if (vt & VT_ARRAY) {
    HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
    if (FAILED(hr)) return hr;
  } else if (vt == VT_BSTR) {
    if (src->bstrVal) {
      // Copying by byte length preserves the exact length, including embedded NULs and an odd byte
      // count.
      copy.bstrVal = SysAllocStringByteLen(reinterpret_cast<const char*>(src->bstrVal), SysStringByteLen(src->bstrVal));
      if (!copy.bstrVal) return E_OUTOFMEMORY;
    }
  } else if (vt == VT_UNKNOWN || vt == VT_DISPATCH) {
    com_detail::AddRefIf(copy.punkVal);
  }
  // dest is cleared only once the copy is complete, so a failure before this point leaves dest
  // intact. If the clear itself fails, the copy's resources are released.
  HRESULT hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&copy);
    return hr;
  }
  std::memcpy(dest, &copy, sizeof copy);
  return S_OK;
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) {
  if (!dest || !src) return E_INVALIDARG;
  VARIANT result;
  VariantInit(&result);
  // Coerce builds into a local VARIANT, so a failed coercion leaves dest as it was.
  HRESULT hr = Coerce(*src, flags, vt, result);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  // The source is read completely before the destination (possibly the same
  // VARIANT) is cleared.
  hr = VariantClear(dest);
  if (FAILED(hr)) {
    VariantClear(&result);
    return hr;
  }
  std::memcpy(dest, &result, sizeof result);
  return S_OK;
}

}  // extern "C"
