// A collection attribute seen with VARIANT IDs and values. The database keeps the
// collection; every operation is one call of the collection protocol
// (core/array_methods.h) on the owner record. Database errors give the missing
// values (or no effect); when memory for a text of the path runs out, the COM
// error E_OUTOFMEMORY leaves the operation before any call.
#pragma once

#include "core/members.h"

class ACP_EXPORT AcpUntypedArray : public AcpVariableBase {
 public:
  AcpUntypedArray() = default;
  AcpUntypedArray(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  AcpUntypedArray(const AcpUntypedArray& other) = default;
  // Takes the binding of any member: views that attribute as a collection.
  AcpUntypedArray(const AcpVariableBase& member) : AcpVariableBase(member) {}
  ~AcpUntypedArray() = default;
  AcpUntypedArray& operator=(const AcpUntypedArray& other);

  // The caller's VARIANTs are copied into the call and stay the caller's, unchanged.
  void Append(const VARIANT& id, VARIANT& value);
  // VT_I4 answers give their value, anything else 99999999.
  int FindID(const VARIANT& id);
  int FindValue(const VARIANT& value);
  // The answer, owned by the caller (VT_EMPTY when unbound or on error).
  VARIANT IDAtLocation(int location);
  void InsertBeforeLocation(int location, const VARIANT& id, VARIANT& value);
  int Length();
  void RemoveAt(const VARIANT& id);
  void RemoveAtLocation(int location);
  void SetID(int location, VARIANT& id);
  void SetValueAt(const VARIANT& id, VARIANT value);
  void SetValueAtLocation(int location, VARIANT& value);
  VARIANT ValueAt(const VARIANT& id);
  VARIANT ValueAtLocation(int location);
  // The unit row of the whole attribute.
  int unitRow();
  // The element's unit row; 0, 99999999 or a non-integer answer falls back to unitRow().
  int unitRowAtLocation(int location);
};
