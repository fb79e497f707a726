// AcpArray<K,V>: the typed handle on one keyed-collection attribute of a record. It
// holds no element: only the attribute's GUID and the record object that owns the
// attribute, like every attribute member.
#pragma once

#include "core/members.h"

template <class K, class V>
class AcpArray : public AcpVariableBase {
 public:
  // Unbound until Initialize or an assignment from a bound handle.
  AcpArray() = default;
  // Binds to owner and attribute; nothing is asked of the database.
  AcpArray(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  // Copies the owner pointer and the GUID text.
  AcpArray(const AcpArray& other) : AcpVariableBase(other) {}
  // Copies both fields whole; self-assignment leaves the handle unchanged.
  AcpArray& operator=(const AcpArray& other) {
    AcpVariableBase::operator=(other);
    return *this;
  }
  // Releases nothing and changes nothing in the database.
  ~AcpArray() = default;
};
