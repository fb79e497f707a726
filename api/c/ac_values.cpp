// Attribute address strings, values by type letter, and the single-value reads
// and write of the flat C interface.
#include "api/c/ac_values.h"

#include <cstring>
#include <new>

#include "api/c/ac_handles.h"
#include "core/acp_base_record.h"
#include "core/astring.h"
#include "core/com_support.h"

using namespace AdbComInterfaces;
using acp_detail::VariantHolder;

const char* AcAttributeGuidOf(const char* address) {
  if (!address) return "";
  for (int i = 0; i < 4; ++i) {
    if (address[i] == '\0') return address + i;  // short address: empty GUID
    if (address[i] == '*') return address + i + 1;
  }
  // No star among the first four: the fifth character stands for it.
  if (address[4] == '\0') return address + 4;
  return address + 5;
}

char AcLetterAt(const char* address, int pos) {
  if (!address || pos < 0) return '\0';
  for (int i = 0; i < pos; ++i)
    if (address[i] == '\0') return '\0';
  return address[pos];
}

void AcLetterToVariant(const char* address, int pos, const void* value, VARIANT& v) {
  VariantInit(&v);
  if (!value) return;
  switch (AcLetterAt(address, pos)) {
    case 'b':
      v.vt = VT_BOOL;
      v.boolVal = *static_cast<const unsigned char*>(value);
      break;
    case 'c':
      // Set the type only once the text exists, so that a failure leaves v empty.
      v.bstrVal = acp_detail::BstrFromNarrow(static_cast<const char*>(value));
      v.vt = VT_BSTR;
      break;
    case 'f': {
      IAdbRecord* record = nullptr;
      if (AcpBaseRecord* proxy = AcRecordFromHandle(value)) record = proxy->Record();
      if (record) record->AddRef();
      v.vt = VT_DISPATCH;
      v.pdispVal = record;
      break;
    }
    case 'i':
      v.vt = VT_I4;
      std::memcpy(&v.lVal, value, sizeof(int32_t));
      break;
    case 'r':
      v.vt = VT_R8;
      std::memcpy(&v.dblVal, value, sizeof(double));
      break;
    default:
      break;
  }
}

int AcCopyText(const char* text, char* buffer, int bufferLength) {
  size_t length = text ? std::strlen(text) : 0;
  int l = length > 0x7fffffff ? 0x7fffffff : static_cast<int>(length);
  if (!buffer) return l;
  if (bufferLength < 1) return 0;
  int n = l < bufferLength ? l : bufferLength - 1;
  if (n > 0) std::memcpy(buffer, text, static_cast<size_t>(n));
  buffer[n] = '\0';
  return n;
}

int AcCopyVariantText(const VARIANT& v, char* buffer, int bufferLength) {
  if (v.vt != VT_BSTR) return 0;
  // The flat reads report no error: a text whose narrow form cannot be made for
  // want of memory is answered as no text.
  try {
    AString text(const_cast<VARIANT*>(&v));
    return AcCopyText(text.CValue(), buffer, bufferLength);
  } catch (const _com_error&) {
    return 0;
  } catch (const std::bad_alloc&) {
    return 0;
  }
}

namespace {

// Reads one attribute value; a bad handle gives VT_EMPTY without a call.
bool ReadValue(AcRecord* handle, const char* address, VARIANT& out) {
  AcpBaseRecord* proxy = AcRecordFromHandle(handle);
  if (!proxy) return false;
  unsigned short* aux = nullptr;
  out = proxy->GetValue(AcAttributeGuidOf(address), &aux);
  SysFreeString(aux);
  return true;
}

// Queries a VT_DISPATCH answer for a record and wraps it in a new record handle;
// the reference the query gave is owned here until the handle's proxy has its own.
// A record that another thread deleted after the read answered it gives no GUID:
// it reads as no record, as the read of a deleted record's reference does. Any
// other failure raises.
AcRecord* WrapAnswer(const VARIANT& v) {
  if (v.vt != VT_DISPATCH || !v.pdispVal) return nullptr;
  void* queried = nullptr;
  HRESULT hr = v.pdispVal->QueryInterface(IID_IAdbRecord, &queried);
  acp_detail::ComRef<IAdbRecord> record(static_cast<IAdbRecord*>(queried));
  if (FAILED(hr) || !record) return nullptr;
  try {
    return AcWrapAnsweredRecord(record.get());
  } catch (const _com_error& e) {
    if (e.Error() != acp_detail::kRecordDeleted) throw;
  }
  return nullptr;
}

}  // namespace

// Shared with the keyed-array functions.
AcRecord* AcWrapRecordAnswer(const VARIANT& v) { return WrapAnswer(v); }

extern "C" {

bool AcGetValI(AcRecord* record, const char* address, int* value) {
  VariantHolder v;
  if (!ReadValue(record, address, v.get()) || v.get().vt != VT_I4) return false;
  if (value) *value = v.get().lVal;
  return true;
}

bool AcGetValB(AcRecord* record, const char* address, bool* value) {
  VariantHolder v;
  if (!ReadValue(record, address, v.get()) || v.get().vt != VT_BOOL) return false;
  if (value) *value = v.get().boolVal != 0;
  return true;
}

bool AcGetValR(AcRecord* record, const char* address, double* value) {
  VariantHolder v;
  if (!ReadValue(record, address, v.get()) || v.get().vt != VT_R8) return false;
  if (value) *value = v.get().dblVal;
  return true;
}

int AcGetValC(AcRecord* record, const char* address, char* buffer, int bufferLength) {
  VariantHolder v;
  if (!ReadValue(record, address, v.get())) return 0;
  return AcCopyVariantText(v.get(), buffer, bufferLength);
}

AcRecord* AcGetValRef(AcRecord* record, const char* address) {
  VariantHolder v;
  if (!ReadValue(record, address, v.get())) return nullptr;
  return WrapAnswer(v.get());
}

void AcSetVal(AcRecord* record, const char* address, const void* value) {
  AcpBaseRecord* proxy = AcRecordFromHandle(record);
  if (!proxy) return;
  VariantHolder v;
  // A text value that cannot be made for want of memory writes nothing: writing
  // the empty value instead would clear the attribute. Memory that runs out in the
  // write leaves it undone, as the database does.
  try {
    AcLetterToVariant(address, 0, value, v.get());
    proxy->SetValue(AcAttributeGuidOf(address), v.get());
  } catch (const _com_error&) {
  } catch (const std::bad_alloc&) {
  }
}

}  // extern "C"
