// The members of AcpReference<T>, for the library's explicit instantiations only
// (collections/instantiations.list).
#pragma once

#include "collections/acp_reference.h"
#include "collections/frame_internal.h"

#include <type_traits>

template <class T>
AcpReference<T>::AcpReference() : AcpVariableBase() {
  // The record classes bind their members from tables that see each member as its
  // AcpVariableBase part: a reference member adds nothing to it.
  static_assert(sizeof(AcpReference) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpReference>);
}

template <class T>
AcpReference<T>::AcpReference(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}

template <class T>
AcpReference<T>::AcpReference(const AcpReference& other) : AcpVariableBase(other) {}

template <class T>
AcpReference<T>& AcpReference<T>::operator=(const AcpReference& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

template <class T>
AcpReference<T>::~AcpReference() {}

template <class T>
T& AcpReference<T>::operator=(T& record) {
  acp_collections::StoreReference(m_owner, m_attrGuid, &record);
  return record;
}

template <class T>
AcpNullRecord& AcpReference<T>::operator=(AcpNullRecord& none) {
  acp_collections::StoreReference(m_owner, m_attrGuid, nullptr);
  return none;
}

template <class T>
AcpReference<T>::operator T() {
  // T adopts the database's reference and releases it itself when the record
  // refuses its GUID; a record deleted meanwhile reads as none.
  return acp_detail::WrapReadRecord<T>(acp_collections::FetchReference(m_owner, m_attrGuid), false);
}
