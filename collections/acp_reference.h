// AcpReference<T>: the attribute member whose value is a reference to another
// record, seen as record class T. It holds only the attribute's GUID and the record
// object that owns the attribute; the reference itself lives in the database.
//
// The template exists for the classes of collections/instantiations.list and no
// other; the library exports every member of each. A member that has no owner
// (default-constructed and never bound) stores nothing and fetches a T bound to
// no record, as a member whose owner is bound to no record does.
#pragma once

#include "collections/acp_pair_set.h"
#include "core/members.h"

template <class T>
class AcpReference : public AcpVariableBase {
  static_assert(AcpReferenceProvided<T>::value,
                "AcpReference exists only for the classes of collections/instantiations.list");

 public:
  // Unbound until Initialize or an assignment from a bound member.
  AcpReference();
  // Binds to owner and attribute (the GUID text cut to 63 characters); nothing is
  // asked of the database.
  AcpReference(AcpBaseRecord* owner, const char* attrGuid);
  // Copies the binding, never the referenced record.
  AcpReference(const AcpReference& other);
  AcpReference& operator=(const AcpReference& other);
  // The reference stored in the database stays.
  ~AcpReference();

  // Stores a reference to record's database record (VT_DISPATCH; a record bound to
  // no record stores a null reference). Database errors are dropped. Returns record.
  T& operator=(T& record);
  // Stores a null reference (VT_DISPATCH holding null). Returns the argument.
  AcpNullRecord& operator=(AcpNullRecord& none);
  // A new proxy on the referenced record, which adopts the database's reference; a
  // T bound to no record when there is none or the call fails. Raises _com_error
  // when the referenced record cannot give its GUID (its reference is released).
  operator T();
};

#include "collections/acp_reference_instances.inc"
