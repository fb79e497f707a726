// The members of AcpArray<K,V>, for the library's explicit instantiations only
// (collections/instantiations.list); clients see the declarations and the exported
// instances. Every operation is one Frame: arguments, path, one call, decoding,
// clearing.
#pragma once

#include "collections/acp_array.h"
#include "collections/array_frame.h"

namespace acp_collections {
// IDs and values of the changes send an AString with no text as an empty text, those
// of the queries as a null one.
inline constexpr NoText kChange = NoText::Empty;
inline constexpr NoText kQuery = NoText::Null;
}  // namespace acp_collections

// m_owner stays null, so no operation calls anything: queries give their missing values (Length
// 99999999, ValueAt a V bound to no record), and changes do nothing.
template <class K, class V>
AcpArray<K, V>::AcpArray() : AcpVariableBase() {}

template <class K, class V>
AcpArray<K, V>::AcpArray(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}

template <class K, class V>
AcpArray<K, V>::AcpArray(const AcpArray& other) : AcpVariableBase(other) {}

template <class K, class V>
AcpArray<K, V>::~AcpArray() {}

template <class K, class V>
AcpArray<K, V>& AcpArray<K, V>::operator=(const AcpArray& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

template <class K, class V>
int AcpArray<K, V>::Length() {
  // The Frame lives until the return: CallInt reads its answer before the destructor clears it.
  acp_collections::Frame f(m_owner, m_attrGuid);
  return f.CallInt(AcpArrayMethod::Length);
}

template <class K, class V>
int AcpArray<K, V>::FindID(K id) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  // Queries pack with kQuery, so an AString ID with no text goes out as a null text; Append and
  // the other changes send an empty one instead.
  f.Pack(id, acp_collections::kQuery);
  return f.CallInt(AcpArrayMethod::FindID);
}

template <class K, class V>
int AcpArray<K, V>::FindValue(V value) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Pack(value, acp_collections::kQuery);
  return f.CallInt(AcpArrayMethod::FindValue);
}

template <class K, class V>
K AcpArray<K, V>::IDAtLocation(int location) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(location);
  // Decode chooses by K: for int, an answer of VT_I4 5 gives 5 and any other kind gives 99999999;
  // for a record key, it gives a new proxy or one bound to no record.
  return acp_collections::Decode<K>(f.Call(AcpArrayMethod::IDAtLocation));
}

template <class K, class V>
void AcpArray<K, V>::Append(const K& id, V value) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  // The order of the Pack calls is the argument order the database receives: ID first, then value.
  f.Pack(id, acp_collections::kChange);
  f.Pack(value, acp_collections::kChange);
  // The answer is dropped, so a refused change returns normally and reports nothing.
  f.Call(AcpArrayMethod::Append);
}

template <class K, class V>
void AcpArray<K, V>::Clear(bool flag) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(flag);
  f.Call(AcpArrayMethod::Clear);
}

template <class K, class V>
void AcpArray<K, V>::InsertBeforeLocation(int location, const K& id, V value) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  // The location goes first, ahead of the ID and value, as in SetID and SetValueAtLocation.
  f.Arg(location);
  f.Pack(id, acp_collections::kChange);
  f.Pack(value, acp_collections::kChange);
  f.Call(AcpArrayMethod::InsertBeforeLocation);
}

template <class K, class V>
void AcpArray<K, V>::RemoveAt(const K& id) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Pack(id, acp_collections::kChange);
  f.Call(AcpArrayMethod::RemoveAt);
}

template <class K, class V>
void AcpArray<K, V>::RemoveAtLocation(int location) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(location);
  f.Call(AcpArrayMethod::RemoveAtLocation);
}

template <class K, class V>
void AcpArray<K, V>::SetID(int location, K id) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(location);
  f.Pack(id, acp_collections::kChange);
  f.Call(AcpArrayMethod::SetID);
}

template <class K, class V>
void AcpArray<K, V>::SetValueAt(const K& id, V value) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Pack(id, acp_collections::kChange);
  f.Pack(value, acp_collections::kChange);
  f.Call(AcpArrayMethod::SetValueAt);
}

template <class K, class V>
void AcpArray<K, V>::SetValueAtLocation(int location, V value) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(location);
  f.Pack(value, acp_collections::kChange);
  f.Call(AcpArrayMethod::SetValueAtLocation);
}

template <class K, class V>
V AcpArray<K, V>::ValueAt(const K& id) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Pack(id, acp_collections::kQuery);
  return acp_collections::Decode<V>(f.Call(AcpArrayMethod::ValueAt));
}

template <class K, class V>
V AcpArray<K, V>::ValueAtLocation(int location) {
  acp_collections::Frame f(m_owner, m_attrGuid);
  f.Arg(location);
  return acp_collections::Decode<V>(f.Call(AcpArrayMethod::ValueAtLocation));
}

template <class K, class V>
int AcpArray<K, V>::unitRow() {
  // Asks the owner record's unit-row method for the whole attribute, not the collection protocol;
  // a null owner gives 99999999.
  return acp_collections::UnitRow(m_owner, m_attrGuid);
}

template <class K, class V>
int AcpArray<K, V>::unitRowAt(const K& id) {
  int row;
  {
    // The block ends the first Frame, clearing its VARIANTs, before the fallback makes a second
    // call.
    acp_collections::Frame f(m_owner, m_attrGuid);
    f.Pack(id, acp_collections::kQuery);
    row = f.CallInt(AcpArrayMethod::unitRowAt);
  }
  // Only 0 falls back: an answer of 0 gives unitRow(), an answer of 3 gives 3, and 99999999 (a
  // non-integer answer) comes back unchanged.
  return row == 0 ? unitRow() : row;
}

template <class K, class V>
int AcpArray<K, V>::unitRowAtLocation(int location) {
  int row;
  {
    acp_collections::Frame f(m_owner, m_attrGuid);
    f.Arg(location);
    row = f.CallInt(AcpArrayMethod::unitRowAtLocation);
  }
  // Unlike unitRowAt, 99999999 also falls back here, so a non-integer answer gives the attribute's
  // unit row; with no owner, unitRow itself returns 99999999 again.
  return row == 0 || row == AcpMissingInteger ? unitRow() : row;
}
