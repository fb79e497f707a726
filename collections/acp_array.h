// AcpArray<K,V>: the typed handle on one keyed-collection attribute of a record. It
// holds no element: only the attribute's GUID and the record object that owns the
// attribute, like every attribute member. Every operation is one call of the
// collection protocol (core/array_methods.h) on the owner's record; unitRowAt and
// unitRowAtLocation make a second one when they fall back to unitRow.
//
// The template exists for the pairs of collections/instantiations.list and no
// other; the library exports every member of each. A handle that has no owner
// (default-constructed and never bound) calls nothing and answers like a handle
// whose owner is bound to no record: the missing value of its result type.
//
// Database errors give the missing values (or no effect); the COM error leaves an
// operation only when memory for a text runs out or a record answer refuses its
// GUID. Arguments taken by value are the operation's own copies.
#pragma once

#include "collections/acp_pair_set.h"
#include "core/members.h"

template <class K, class V>
class AcpArray : public AcpVariableBase {
  static_assert(AcpArrayProvided<K, V>::value,
                "AcpArray exists only for the pairs of collections/instantiations.list");

 public:
  // Unbound until Initialize or an assignment from a bound handle.
  AcpArray();
  // Binds to owner and attribute (the GUID text cut to 63 characters); nothing is
  // asked of the database.
  AcpArray(AcpBaseRecord* owner, const char* attrGuid);
  // Copies the owner pointer and the GUID text.
  AcpArray(const AcpArray& other);
  // Releases nothing and changes nothing in the database.
  ~AcpArray();
  // Copies both fields whole; self-assignment leaves the handle unchanged.
  AcpArray& operator=(const AcpArray& other);

  // Queries: a VT_I4 answer gives its value, anything else 99999999.
  int Length();
  int FindID(K id);
  int FindValue(V value);
  // The ID at a location: 99999999, 1e38, no text, an AcpNoId or a key bound to
  // no record when the answer is not of the key's type.
  K IDAtLocation(int location);

  // Changes, sent as they are; the answer is not read and nothing is reported.
  void Append(const K& id, V value);
  void Clear(bool flag);  // VT_BOOL 1 or 0
  void InsertBeforeLocation(int location, const K& id, V value);
  void RemoveAt(const K& id);
  void RemoveAtLocation(int location);
  void SetID(int location, K id);
  void SetValueAt(const K& id, V value);
  void SetValueAtLocation(int location, V value);

  // The value of an element: 99999999, 1e38, no text or a V bound to no record
  // when the answer is not of the value's type.
  V ValueAt(const K& id);
  V ValueAtLocation(int location);

  // Unit rows. unitRow is the owner record's unit-row method for the attribute;
  // unitRowAt falls back to it only on an answer of 0, unitRowAtLocation on 0,
  // 99999999 or an answer that is no integer.
  int unitRow();
  int unitRowAt(const K& id);
  int unitRowAtLocation(int location);
};

#include "collections/acp_array_instances.inc"
