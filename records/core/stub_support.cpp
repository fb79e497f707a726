/*
 * Binds the members of generated records from their constant slot tables and turns the VARIANT
 * answers of remote-method calls into plain values. Each result conversion takes the answer by
 * value and clears it through AnswerGuard on every way out, so callers get no VARIANT to clear,
 * except from VariantResult in the header.
 */
#include "records/core/stub_support.h"

#include <cstring>
#include <type_traits>

#include "core/com_support.h"
#include "core/members.h"
#include "core/untyped_array.h"
#include "core/values.h"

using AdbComInterfaces::IID_IAdbRecord;
using AdbComInterfaces::IID_IAdbTop;

namespace acp_stub {

// Bind points m_qualifier at these arrays instead of copying them, so they must outlive every
// bound member.
const char kCalculatedQualifier[] = "Calculated";
const char kInputQualifier[] = "Input";

// Every kind of member but the qualified real is the attribute GUID and the owner
// and nothing more, so a slot's offset is that of its AcpVariableBase part.
static_assert(sizeof(AcpReal) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpReal>);
static_assert(sizeof(AcpInteger) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpInteger>);
static_assert(sizeof(AcpBool) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpBool>);
static_assert(sizeof(AcpString) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpString>);
static_assert(sizeof(AcpUntypedArray) == sizeof(AcpVariableBase) && std::is_standard_layout_v<AcpUntypedArray>);
static_assert(sizeof(MemberSlot::guid) == 37);

// A slot with any qualifier other than kPlain is taken to be an AcpIOQualReal; kCalculated gets
// the calculated text and every other value the input text. The GUID copy is 37 bytes, its NUL
// included.
void MemberBinder::Bind(char* object, AcpBaseRecord* owner, const MemberSlot* slots, int count) noexcept {
  for (const MemberSlot* s = slots; s != slots + count; ++s) {
    void* at = object + s->offset;
    AcpVariableBase* member;
    if (s->qualifier == kPlain) {
      member = static_cast<AcpVariableBase*>(at);
    } else {
      AcpIOQualReal* q = static_cast<AcpIOQualReal*>(at);
      q->m_qualifier = s->qualifier == kCalculated ? kCalculatedQualifier : kInputQualifier;
      member = q;
    }
    member->m_owner = owner;
    std::memcpy(member->m_attrGuid, s->guid, sizeof s->guid);
  }
}

VARIANT CallNoArgs(AcpBaseRecord& self, const char* methodGuid) { return self.CallMethod(methodGuid, 0, nullptr); }

namespace {
// Clears the answer when the conversion is done, however it ends.
struct AnswerGuard {
  // Binds to the caller's by-value parameter. Its destructor runs after the return value is built,
  // so a text is copied before the answer is cleared.
  VARIANT& v;
  ~AnswerGuard() { AcpBaseRecord::MyVariantClear(&v); }
};
}  // namespace

void Discard(VARIANT answer) { AcpBaseRecord::MyVariantClear(&answer); }

int IntResult(VARIANT answer) {
  AnswerGuard g{answer};
  // Only VT_EMPTY is checked; any other type has its lVal read as it is.
  return answer.vt == VT_EMPTY ? AcpMissingInteger : static_cast<int>(answer.lVal);
}

double RealResult(VARIANT answer) {
  AnswerGuard g{answer};
  return answer.vt == VT_EMPTY ? AcpMissingReal : answer.dblVal;
}

bool BoolResult(VARIANT answer) {
  AnswerGuard g{answer};
  return answer.vt != VT_EMPTY && answer.boolVal != 0;
}

AString TextResult(VARIANT answer) {
  AnswerGuard g{answer};
  // A VT_BSTR holding a null BSTR gives empty text here; TextOrNoTextResult passes it on to
  // AString instead.
  if (answer.vt == VT_BSTR && answer.bstrVal) return AString(&answer);
  return AString("");
}

AString TextOrNoTextResult(VARIANT answer) {
  AnswerGuard g{answer};
  if (answer.vt == VT_BSTR) return AString(&answer);  // a null BSTR: no text
  return AString("");
}

IAdbRecord* RecordResult(VARIANT answer) {
  AnswerGuard g{answer};
  IUnknown* p = nullptr;
  if (answer.vt == VT_DISPATCH) p = answer.pdispVal;
  if (answer.vt == VT_UNKNOWN) p = answer.punkVal;
  if (!p) return nullptr;
  void* record = nullptr;
  // QueryInterface adds the reference that is returned; the guard then drops the answer's own
  // reference.
  if (FAILED(p->QueryInterface(IID_IAdbRecord, &record))) return nullptr;
  return static_cast<IAdbRecord*>(record);
}

IAdbRecord* RootRecord(IAdbTop* top) {
  if (!top) return nullptr;
  // release() hands the reference to the caller; on failure, RaiseError gets the HRESULT with top
  // and IID_IAdbTop.
  acp_detail::ComRef<IAdbRecord> record;
  HRESULT hr = top->RootRecord(record.out());
  if (FAILED(hr)) acp_detail::RaiseError(hr, top, IID_IAdbTop);
  return record.release();
}

}  // namespace acp_stub
