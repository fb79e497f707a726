// The one call frame of the collection and reference operations (internal to the
// library). A frame owns every VARIANT an operation makes: the arguments, packed
// by kind in the order given, the two path texts [attribute GUID, method GUID] and
// the answer of the one CallMethodPath. It clears them, however the operation
// ends, in the order answer, path 0, path 1, arguments; an argument that throws
// while it is packed is cleared with the others.
#pragma once

#include <type_traits>

#include "core/array_methods.h"
#include "core/com_support.h"
#include "core/members.h"

namespace acp_collections {

// How an AString that holds no text travels: the queries send a null BSTR, the
// changes an empty one.
enum class NoText { Null, Empty };

class Frame {
 public:
  Frame(AcpBaseRecord* owner, const char* attrGuid) : owner_(owner), attrGuid_(attrGuid) {
    VariantInit(&answer_);
    VariantInit(&path_[0]);
    VariantInit(&path_[1]);
  }
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  // Arguments, packed at once (texts copied, records given one added reference).
  void Arg(int v) { AcpVariableBase::ValueToVariant(v, Next()); }
  void Arg(double v) { AcpVariableBase::ValueToVariant(v, Next()); }
  void Arg(bool v) { AcpVariableBase::ValueToVariant(v, Next()); }
  void Arg(const AString& s, NoText none);
  void Arg(const AcpNoId& id) { AcpVariableBase::ValueToVariant(id, Next()); }
  void Arg(const AcpBaseRecord& r) { AcpVariableBase::ValueToVariant(r, Next()); }
  // Any argument of a collection operation; `none` matters only for AString.
  template <class T>
  void Pack(const T& v, NoText none) {
    if constexpr (std::is_same_v<T, AString>) {
      Arg(v, none);
    } else {
      Arg(v);
    }
  }

  // Packs the path and makes the call; no call, and VT_EMPTY, without an owner.
  // The answer stays the frame's.
  const VARIANT& Call(const char* methodGuid);

 private:
  VARIANT& Next() {
    VARIANT& v = args_[n_++];
    VariantInit(&v);
    return v;
  }

  AcpBaseRecord* owner_;
  const char* attrGuid_;
  VARIANT answer_;
  VARIANT path_[2];
  VARIANT args_[3];
  int n_ = 0;
};

// The IAdbRecord of a VT_DISPATCH answer's object, with the reference that
// QueryInterface gave; null for any other answer or when the object refuses.
IAdbRecord* RecordOf(const VARIANT& answer);

// An answer as a value of T, by T's kind; nothing is converted between types.
template <class T>
T Decode(const VARIANT& answer) {
  if constexpr (std::is_same_v<T, int>) {
    return answer.vt == VT_I4 ? static_cast<int>(answer.lVal) : AcpMissingInteger;
  } else if constexpr (std::is_same_v<T, double>) {
    return answer.vt == VT_R8 ? answer.dblVal : AcpMissingReal;
  } else if constexpr (std::is_same_v<T, AString>) {
    AString s;
    AcpVariableBase::VariantToValue(answer, s);
    return s;
  } else if constexpr (std::is_same_v<T, AcpNoId>) {
    return AcpNoId();
  } else {
    // The new proxy takes a reference of its own; the QueryInterface reference is
    // released after it, or when building it throws. A record deleted meanwhile
    // reads as none.
    acp_detail::ComRef<IAdbRecord> record(RecordOf(answer));
    return acp_detail::WrapReadRecord<T>(record.get(), true);
  }
}

// The unit row of the whole attribute (the owner record's unit-row method); 99999999
// without an owner.
int UnitRow(AcpBaseRecord* owner, const char* attrGuid);

// Reference members: store a VT_DISPATCH of record (null: a null reference), and
// fetch the referenced record with the database's reference (null when none). No
// owner: nothing is stored, nothing fetched.
void StoreReference(AcpBaseRecord* owner, const char* attrGuid, const AcpBaseRecord* record);
IAdbRecord* FetchReference(AcpBaseRecord* owner, const char* attrGuid);

}  // namespace acp_collections
