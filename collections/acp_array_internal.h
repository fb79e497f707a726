// The members of AcpArray<K,V>, for the library's explicit instantiations only
// (collections/instantiations.list); clients see the declarations and the exported
// instances. Every operation is one Frame: arguments, path, one call, decoding,
// clearing.
#pragma once

#include "collections/acp_array.h"
#include "collections/frame_internal.h"

#include <type_traits>

namespace acp_collections {

// One change: its arguments packed in order, the call, the answer dropped. An
// AString with no text travels as an empty text.
template <class... A>
void Change(AcpBaseRecord* owner, const char* attrGuid, const char* method, const A&... args) {
  Frame f(owner, attrGuid);
  (f.Pack(args, NoText::Empty), ...);
  f.Call(method);
}

// One query: its arguments packed in order, the call, the answer decoded as R. An
// AString with no text travels as a null text.
template <class R, class... A>
R Query(AcpBaseRecord* owner, const char* attrGuid, const char* method, const A&... args) {
  Frame f(owner, attrGuid);
  (f.Pack(args, NoText::Null), ...);
  return Decode<R>(f.Call(method));
}

}  // namespace acp_collections

template <class K, class V>
AcpArray<K, V>::AcpArray() : AcpVariableBase() {
  // The record classes bind their members from tables that see each member as its
  // AcpVariableBase part: a handle adds nothing to it.
  static_assert(sizeof(AcpArray) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpArray>);
}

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
  return acp_collections::Query<int>(m_owner, m_attrGuid, AcpArrayMethod::Length);
}

template <class K, class V>
int AcpArray<K, V>::FindID(K id) {
  return acp_collections::Query<int>(m_owner, m_attrGuid, AcpArrayMethod::FindID, id);
}

template <class K, class V>
int AcpArray<K, V>::FindValue(V value) {
  return acp_collections::Query<int>(m_owner, m_attrGuid, AcpArrayMethod::FindValue, value);
}

template <class K, class V>
K AcpArray<K, V>::IDAtLocation(int location) {
  return acp_collections::Query<K>(m_owner, m_attrGuid, AcpArrayMethod::IDAtLocation, location);
}

template <class K, class V>
void AcpArray<K, V>::Append(const K& id, V value) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::Append, id, value);
}

template <class K, class V>
void AcpArray<K, V>::Clear(bool flag) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::Clear, flag);
}

template <class K, class V>
void AcpArray<K, V>::InsertBeforeLocation(int location, const K& id, V value) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::InsertBeforeLocation, location, id, value);
}

template <class K, class V>
void AcpArray<K, V>::RemoveAt(const K& id) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::RemoveAt, id);
}

template <class K, class V>
void AcpArray<K, V>::RemoveAtLocation(int location) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::RemoveAtLocation, location);
}

template <class K, class V>
void AcpArray<K, V>::SetID(int location, K id) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::SetID, location, id);
}

template <class K, class V>
void AcpArray<K, V>::SetValueAt(const K& id, V value) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::SetValueAt, id, value);
}

template <class K, class V>
void AcpArray<K, V>::SetValueAtLocation(int location, V value) {
  acp_collections::Change(m_owner, m_attrGuid, AcpArrayMethod::SetValueAtLocation, location, value);
}

template <class K, class V>
V AcpArray<K, V>::ValueAt(const K& id) {
  return acp_collections::Query<V>(m_owner, m_attrGuid, AcpArrayMethod::ValueAt, id);
}

template <class K, class V>
V AcpArray<K, V>::ValueAtLocation(int location) {
  return acp_collections::Query<V>(m_owner, m_attrGuid, AcpArrayMethod::ValueAtLocation, location);
}

template <class K, class V>
int AcpArray<K, V>::unitRow() {
  return acp_collections::UnitRow(m_owner, m_attrGuid);
}

// The element's unit row is asked first, and its frame cleared, before the
// fallback makes the second call.
template <class K, class V>
int AcpArray<K, V>::unitRowAt(const K& id) {
  const int row = acp_collections::Query<int>(m_owner, m_attrGuid, AcpArrayMethod::unitRowAt, id);
  return row == 0 ? unitRow() : row;
}

template <class K, class V>
int AcpArray<K, V>::unitRowAtLocation(int location) {
  const int row = acp_collections::Query<int>(m_owner, m_attrGuid, AcpArrayMethod::unitRowAtLocation, location);
  return row == 0 || row == AcpMissingInteger ? unitRow() : row;
}
