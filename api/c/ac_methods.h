// The shared routines of the generated class-method wrappers (api/acp_wrappers.h):
// argument conversions, the unbound stand-in for a bad record argument and the text
// result copy (a record result's new handle: AcNewRecordHandle, ac_handles.h).
// Internal to the library.
#pragma once

#include "api/c/ac_handles.h"
#include "api/c/ac_values.h"
#include "core/acp_base_record.h"
#include "core/astring.h"

// A C text argument: a null pointer is the empty text.
inline AString AcTextArg(const char* text) { return AString(text ? text : ""); }

// A proxy of class T bound to no record, which no caller can reach or change (a
// class's static Empty can be assigned a record; this one cannot).
template <class T>
const T& AcNoRecord() {
  static const T none(static_cast<IAdbRecord*>(nullptr), false);
  return none;
}

// The proxy of a record argument's handle, or T's unbound proxy when the handle is
// not a valid record handle (the database then gets no record).
template <class T>
const AcpBaseRecord& AcRecordArg(const void* handle) {
  const AcpBaseRecord* proxy = AcRecordFromHandle(handle);
  return proxy ? *proxy : AcNoRecord<T>();
}

// The copy rule of the flat interface for a text result, over the text's narrow
// form: its length is what is counted and copied.
inline int AcCopyTextResult(AString text, char* buffer, int bufferLength) {
  return AcCopyText(text.CValue(), buffer, bufferLength);
}
