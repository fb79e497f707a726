// What the generated record classes use inside the library: the binding of their
// members from the member tables, and the argument and result conversions of the
// remote-method stubs.
#pragma once

#include <cstddef>

#include "core/acp_base_record.h"
#include "core/astring.h"
#include "core/com_support.h"
#include "core/members.h"

namespace acp_stub {

// The qualifier a member of a generated level is bound with.
enum MemberQualifier : unsigned char { kPlain, kCalculated, kInput };

// One attribute member of a generated level, as the level's table gives it: where the
// member lies in an object of the table's class (an offset that does not fit does not
// compile), the attribute GUID it is bound to (36 characters and the NUL, as the
// schema reader checks) and its qualifier. The tables hold no pointer, so they are
// constant data that needs no relocation and is in place before any static object of
// the library (each class's Empty) is built.
struct MemberSlot {
  unsigned short offset;
  char guid[37];
  MemberQualifier qualifier = kPlain;
};

// Binds the members of one level, in table order: for each, the owner pointer, a
// fixed-size copy of the GUID text with its NUL and, for a qualified real, the
// static qualifier text. object is the start of the object the offsets are taken
// from, owner its record part.
struct MemberBinder {
  static void Bind(char* object, AcpBaseRecord* owner, const MemberSlot* slots, int count) noexcept;
};

// Binds the members of one level of X, as X::Initialize does, to the object x.
template <class X, std::size_t N>
inline void BindMembers(X* x, const MemberSlot (&slots)[N]) noexcept {
  MemberBinder::Bind(reinterpret_cast<char*>(x), x, slots, static_cast<int>(N));
}

// The argument VARIANTs of one call. Whatever they hold is cleared when the call has
// been made, and also when an exception leaves the stub before or during the call.
template <int N>
class Args {
 public:
  Args() {
    for (VARIANT& v : v_) VariantInit(&v);
  }
  ~Args() { ClearAll(); }
  Args(const Args&) = delete;
  Args& operator=(const Args&) = delete;

  void PutText(int i, const AString& s);
  void PutInt(int i, int value);
  void PutReal(int i, double value);
  void PutBool(int i, bool value);  // VT_BOOL 1 or 0
  void PutRecord(int i, const AcpBaseRecord& record);  // VT_DISPATCH with an added reference
  // The method takes over what value holds (a bitwise copy, cleared after the call).
  void PutVariant(int i, VARIANT value) { v_[i] = value; }

  // One call of the record method; the arguments are cleared right after it.
  VARIANT Call(AcpBaseRecord& self, const char* methodGuid) {
    VARIANT answer = self.CallMethod(methodGuid, N, v_);
    ClearAll();
    return answer;
  }

 private:
  void ClearAll() {
    for (VARIANT& v : v_) AcpBaseRecord::MyVariantClear(&v);
  }
  VARIANT v_[N];
};

inline void PutTextVariant(VARIANT& d, const AString& s) { AcpVariableBase::ValueToVariant(s, d); }
inline void PutIntVariant(VARIANT& d, int value) {
  VariantInit(&d);
  d.vt = VT_I4;
  d.lVal = value;
}
inline void PutRealVariant(VARIANT& d, double value) {
  VariantInit(&d);
  d.vt = VT_R8;
  d.dblVal = value;
}
inline void PutBoolVariant(VARIANT& d, bool value) {
  VariantInit(&d);
  d.vt = VT_BOOL;
  d.boolVal = value ? 1 : 0;
}
inline void PutRecordVariant(VARIANT& d, const AcpBaseRecord& record) {
  VariantInit(&d);
  d.vt = VT_DISPATCH;
  d.pdispVal = record.Record();
  if (d.pdispVal) d.pdispVal->AddRef();
}

template <int N>
void Args<N>::PutText(int i, const AString& s) { PutTextVariant(v_[i], s); }
template <int N>
void Args<N>::PutInt(int i, int value) { PutIntVariant(v_[i], value); }
template <int N>
void Args<N>::PutReal(int i, double value) { PutRealVariant(v_[i], value); }
template <int N>
void Args<N>::PutBool(int i, bool value) { PutBoolVariant(v_[i], value); }
template <int N>
void Args<N>::PutRecord(int i, const AcpBaseRecord& record) { PutRecordVariant(v_[i], record); }

// A call without arguments (an empty argument array).
VARIANT CallNoArgs(AcpBaseRecord& self, const char* methodGuid);

// Result conversions; each clears the answer.
void Discard(VARIANT answer);
// VT_EMPTY: 99999999; anything else: its 32-bit integer value, without conversion.
int IntResult(VARIANT answer);
// VT_EMPTY: 1e38; anything else: its double value, without conversion.
double RealResult(VARIANT answer);
// VT_EMPTY: false; anything else: its 16-bit boolean value is nonzero.
bool BoolResult(VARIANT answer);
// VT_BSTR: a copy of the text; anything else: an empty (present) text.
AString TextResult(VARIANT answer);
// For the methods whose schema line says nulltext: as TextResult, except that a
// VT_BSTR holding a null BSTR gives no text.
AString TextOrNoTextResult(VARIANT answer);
// The answer itself, owned by the caller.
inline VARIANT VariantResult(VARIANT answer) { return answer; }
// VT_DISPATCH or VT_UNKNOWN with an interface that gives IAdbRecord: that record
// with one reference, which the caller owns; anything else: null. A record result
// is wrapped with acp_detail::WrapAnsweredRecord.
IAdbRecord* RecordResult(VARIANT answer);

// The root record of the open database (the caller owns the reference; null when the
// database has none). Raises _com_error when the database refuses.
IAdbRecord* RootRecord(IAdbTop* top);

}  // namespace acp_stub
