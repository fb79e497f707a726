// The conversions between values and VARIANTs.

#include <cstring>
#include <string>

#include "core/com_support.h"
#include "core/members.h"

using namespace AdbComInterfaces;

void AcpVariableBase::ValueToVariant(int v, VARIANT& d) {
  // VariantInit does not free d's earlier contents, so a d still holding a resource must be
  // cleared by the caller first.
  VariantInit(&d);
  d.vt = VT_I4;
  d.lVal = v;
}

void AcpVariableBase::ValueToVariant(double v, VARIANT& d) {
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = v;
}

void AcpVariableBase::ValueToVariant(bool v, VARIANT& d) {
  VariantInit(&d);
  d.vt = VT_BOOL;
  d.boolVal = v ? 1 : 0;  // the database expects 1, not VARIANT_TRUE
}

void AcpVariableBase::ValueToVariant(const char* s, VARIANT& d) {
  VariantInit(&d);
  BSTR b = acp_detail::BstrFromNarrow(s);
  d.vt = VT_BSTR;
  d.bstrVal = b;
}

void AcpVariableBase::ValueToVariant(const AString& s, VARIANT& d) {
  VariantInit(&d);
  BSTR b = nullptr;
  // The copy uses the stored length, so embedded NULs survive; an AString without text gives
  // VT_BSTR with a null pointer.
  if (BSTR w = s.WValue()) {
    b = SysAllocStringLen(w, SysStringLen(w));
    if (!b) throw _com_error(E_OUTOFMEMORY);
  }
  d.vt = VT_BSTR;
  d.bstrVal = b;
}

void AcpVariableBase::ValueToVariant(const AcpBaseRecord& r, VARIANT& d) {
  VariantInit(&d);
  IAdbRecord* record = r.Record();
  // The added reference belongs to d and is released when d is cleared.
  if (record) record->AddRef();
  d.vt = VT_DISPATCH;
  d.pdispVal = record;
}

void AcpVariableBase::ValueToVariant(const AcpNoId&, VARIANT& d) { VariantInit(&d); }

void AcpVariableBase::RecordToVariant(void* p, VARIANT& d) {
  if (p) {
    ValueToVariant(*static_cast<const AcpBaseRecord*>(p), d);
    return;
  }
  // A null pointer gives the same result as an unbound record: VT_DISPATCH with a null pointer.
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = nullptr;
}

int AcpVariableBase::VariantToValue(const VARIANT& v, int& out) {
  // No type coercion is done: e.g. VT_R8 3.0 gives AcpMissingInteger, not 3.
  out = v.vt == VT_I4 ? static_cast<int>(v.lVal) : AcpMissingInteger;
  return out;
}

double AcpVariableBase::VariantToValue(const VARIANT& v, double& out) {
  out = v.vt == VT_R8 ? v.dblVal : AcpMissingReal;
  return out;
}

bool AcpVariableBase::VariantToValue(const VARIANT& v, bool& out) {
  // Any nonzero boolVal reads as true, so both 1 and VARIANT_TRUE count.
  out = v.vt == VT_BOOL && v.boolVal != 0;
  return out;
}

AString AcpVariableBase::VariantToValue(const VARIANT& v, AString& out) {
  if (v.vt == VT_BSTR) {
    out = &v;
  } else {
    out.Init();
  }
  return out;
}

char* AcpVariableBase::VariantToValue(const VARIANT& v, char* const buffer, int size) {
  // No room even for the NUL: nothing is written, and no unterminated buffer is handed back.
  if (!buffer || size < 1) return nullptr;
  buffer[0] = '\0';
  if (v.vt != VT_BSTR || !v.bstrVal) return buffer;
  std::string narrow = ComNarrowFromWide(v.bstrVal);
  // The text is cut to size-1 bytes; e.g. "abcdef" with size 4 gives "abc".
  size_t n = narrow.size();
  if (n > static_cast<size_t>(size - 1)) n = static_cast<size_t>(size - 1);
  std::memcpy(buffer, narrow.data(), n);
  buffer[n] = '\0';
  return buffer;
}

IAdbRecord* AcpVariableBase::VariantToValue(const VARIANT& v, IAdbRecord*& out) {
  out = nullptr;
  // VT_UNKNOWN is accepted here but not by the AcpBaseRecord overload below; a successful
  // QueryInterface gives a new reference that the caller releases.
  if ((v.vt == VT_DISPATCH || v.vt == VT_UNKNOWN) && v.punkVal) {
    void* p = nullptr;
    if (SUCCEEDED(v.punkVal->QueryInterface(IID_IAdbRecord, &p))) out = static_cast<IAdbRecord*>(p);
  }
  return out;
}

IAdbRecord* AcpVariableBase::VariantToValue(const VARIANT& v, AcpBaseRecord&) {
  // Only a non-null VT_DISPATCH is queried; the answer is a new reference that the caller
  // releases, or null.
  if (v.vt != VT_DISPATCH || !v.pdispVal) return nullptr;
  void* p = nullptr;
  if (FAILED(v.pdispVal->QueryInterface(IID_IAdbRecord, &p))) return nullptr;
  return static_cast<IAdbRecord*>(p);
}

// The VARIANT is ignored, since the tag carries no value.
AcpNoId& AcpVariableBase::VariantToValue(const VARIANT&, AcpNoId& id) { return id; }
