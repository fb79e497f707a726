/*
 * Runs each operation of AcpUntypedArray as one database call. AcpArrayCall builds a two-step path
 * of BSTR VARIANTs (the attribute GUID, then the method GUID) and calls CallMethodPath on the
 * owner record. Argument arrays are stack copies of the caller's VARIANTs. IntCall and VoidCall
 * keep the answer in a VariantHolder so that it is freed, and IntCall converts it through
 * VariantToValue. IDAtLocation, ValueAt and ValueAtLocation hand the raw answer to their caller
 * instead. unitRow goes through CallMethod on the owner rather than through the path.
 */
#include "core/untyped_array.h"

#include "core/array_methods.h"
#include "core/com_support.h"

using acp_detail::VariantHolder;

// If making the second path text raises, the first holder still frees its BSTR. The answer
// returned is owned by the caller, who must clear it.
VARIANT AcpArrayCall(AcpBaseRecord* owner, const char* attrGuid, const char* methodGuid, int n, VARIANT* args) {
  VariantHolder path[2];
  AcpVariableBase::ValueToVariant(attrGuid, path[0].get());
  AcpVariableBase::ValueToVariant(methodGuid, path[1].get());
  // These are shallow copies; clearing them would free the BSTRs a second time when the holders go
  // out of scope.
  VARIANT both[2] = {path[0].get(), path[1].get()};  // borrowed; the holders free them
  return owner->CallMethodPath(2, both, n, args);
}

int AcpArrayUnitRow(AcpBaseRecord* owner, const char* attrGuid) {
  VariantHolder arg;
  AcpVariableBase::ValueToVariant(attrGuid, arg.get());
  VariantHolder answer;
  // The attribute GUID is the only argument; the unit-row method is called on the owner record
  // itself, not along an attribute path.
  answer.get() = owner->CallMethod(AcpArrayMethod::unitRow, 1, arg.out());
  int row;
  // Any answer that is not VT_I4 gives AcpMissingInteger.
  return AcpVariableBase::VariantToValue(answer.get(), row);
}

namespace {

// A VT_I4 owns nothing, so argument arrays holding it need no clearing.
VARIANT Location(int location) {
  VARIANT v;
  AcpVariableBase::ValueToVariant(location, v);
  return v;
}

// Calls a method whose answer is an integer.
int IntCall(AcpBaseRecord* owner, const char* attrGuid, const char* method, int n, VARIANT* args) {
  // The holder frees the answer when the call returns; e.g. VT_I4 5 gives 5, VT_EMPTY gives
  // AcpMissingInteger.
  VariantHolder answer;
  answer.get() = AcpArrayCall(owner, attrGuid, method, n, args);
  int out;
  return AcpVariableBase::VariantToValue(answer.get(), out);
}

// Calls a method whose answer is discarded.
void VoidCall(AcpBaseRecord* owner, const char* attrGuid, const char* method, int n, VARIANT* args) {
  VariantHolder answer;
  answer.get() = AcpArrayCall(owner, attrGuid, method, n, args);
}

}  // namespace

// The caller's VARIANTs are placed in the argument list as they are (a bitwise
// view); the call copies them and never clears the list.

AcpUntypedArray& AcpUntypedArray::operator=(const AcpUntypedArray& other) {
  // Only the base binding (owner and attribute) is copied; the collection itself stays in the
  // database.
  AcpVariableBase::operator=(other);
  return *this;
}

void AcpUntypedArray::Append(const VARIANT& id, VARIANT& value) {
  // A bitwise view of the caller's VARIANTs; nothing here clears or frees them.
  VARIANT args[2] = {id, value};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::Append, 2, args);
}

int AcpUntypedArray::FindID(const VARIANT& id) {
  VARIANT args[1] = {id};
  return IntCall(m_owner, m_attrGuid, AcpArrayMethod::FindID, 1, args);
}

int AcpUntypedArray::FindValue(const VARIANT& value) {
  VARIANT args[1] = {value};
  return IntCall(m_owner, m_attrGuid, AcpArrayMethod::FindValue, 1, args);
}

VARIANT AcpUntypedArray::IDAtLocation(int location) {
  VARIANT args[1] = {Location(location)};
  return AcpArrayCall(m_owner, m_attrGuid, AcpArrayMethod::IDAtLocation, 1, args);
}

void AcpUntypedArray::InsertBeforeLocation(int location, const VARIANT& id, VARIANT& value) {
  VARIANT args[3] = {Location(location), id, value};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::InsertBeforeLocation, 3, args);
}

int AcpUntypedArray::Length() { return IntCall(m_owner, m_attrGuid, AcpArrayMethod::Length, 0, nullptr); }

void AcpUntypedArray::RemoveAt(const VARIANT& id) {
  VARIANT args[1] = {id};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::RemoveAt, 1, args);
}

void AcpUntypedArray::RemoveAtLocation(int location) {
  VARIANT args[1] = {Location(location)};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::RemoveAtLocation, 1, args);
}

void AcpUntypedArray::SetID(int location, VARIANT& id) {
  VARIANT args[2] = {Location(location), id};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::SetID, 2, args);
}

void AcpUntypedArray::SetValueAt(const VARIANT& id, VARIANT value) {
  // The value arrives by value, but like the others it is only viewed, never cleared here.
  VARIANT args[2] = {id, value};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::SetValueAt, 2, args);
}

void AcpUntypedArray::SetValueAtLocation(int location, VARIANT& value) {
  VARIANT args[2] = {Location(location), value};
  VoidCall(m_owner, m_attrGuid, AcpArrayMethod::SetValueAtLocation, 2, args);
}

VARIANT AcpUntypedArray::ValueAt(const VARIANT& id) {
  VARIANT args[1] = {id};
  return AcpArrayCall(m_owner, m_attrGuid, AcpArrayMethod::ValueAt, 1, args);
}

VARIANT AcpUntypedArray::ValueAtLocation(int location) {
  VARIANT args[1] = {Location(location)};
  return AcpArrayCall(m_owner, m_attrGuid, AcpArrayMethod::ValueAtLocation, 1, args);
}

int AcpUntypedArray::unitRow() { return AcpArrayUnitRow(m_owner, m_attrGuid); }

int AcpUntypedArray::unitRowAtLocation(int location) {
  VARIANT args[1] = {Location(location)};
  VariantHolder answer;
  answer.get() = AcpArrayCall(m_owner, m_attrGuid, AcpArrayMethod::unitRowAtLocation, 1, args);
  const VARIANT& a = answer.get();
  // Example: VT_I4 7 returns 7, while VT_I4 0, AcpMissingInteger or a non-integer answer costs a
  // second call and returns the attribute's unitRow.
  if (a.vt == VT_I4 && a.lVal != 0 && a.lVal != AcpMissingInteger) return a.lVal;
  return unitRow();
}
