// AcpReference<T>: the attribute member whose value is a reference to another
// record, seen as record class T. It holds only the attribute's GUID and the record
// object that owns the attribute; the reference itself lives in the database.
#pragma once

#include "core/members.h"

template <class T>
class AcpReference : public AcpVariableBase {
 public:
  // Unbound until Initialize or an assignment from a bound member.
  AcpReference() = default;
  // Binds to owner and attribute; nothing is asked of the database.
  AcpReference(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  // Copies the binding, never the referenced record.
  AcpReference(const AcpReference& other) : AcpVariableBase(other) {}
  AcpReference& operator=(const AcpReference& other) {
    AcpVariableBase::operator=(other);
    return *this;
  }
  // The reference stored in the database stays.
  ~AcpReference() = default;
};
