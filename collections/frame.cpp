/*
 * Builds the one call frame shared by the collection and reference operations, and the helpers
 * beside it. Arguments take VARIANT slots in order. Call adds the attribute and method GUIDs as
 * the path and makes a single CallMethodPath on the owner. The destructor clears every VARIANT the
 * frame made. With a null owner, every helper returns at once: no record, 99999999, no store, no
 * fetch.
 */
#include "collections/frame_internal.h"

#include "core/com_support.h"

using namespace AdbComInterfaces;

namespace acp_collections {

Frame::~Frame() {
  AcpBaseRecord::MyVariantClear(&answer_);
  AcpBaseRecord::MyVariantClear(&path_[0]);
  AcpBaseRecord::MyVariantClear(&path_[1]);
  for (int i = 0; i < n_; ++i) AcpBaseRecord::MyVariantClear(&args_[i]);
}

void Frame::Arg(const AString& s, NoText none) {
  VARIANT& d = Next();
  AcpVariableBase::ValueToVariant(s, d);
  // Next has already counted this slot, so when allocation throws, the destructor still clears it
  // with the others.
  if (none == NoText::Empty && !d.bstrVal) {
    d.bstrVal = SysAllocStringLen(nullptr, 0);
    if (!d.bstrVal) throw _com_error(E_OUTOFMEMORY);
  }
}

const VARIANT& Frame::Call(const char* methodGuid) {
  AcpVariableBase::ValueToVariant(attrGuid_, path_[0]);
  AcpVariableBase::ValueToVariant(methodGuid, path_[1]);
  // With no owner, answer_ stays the VT_EMPTY set in the constructor.
  if (owner_) answer_ = owner_->CallMethodPath(2, path_, n_, args_);
  return answer_;
}

IAdbRecord* RecordOf(const VARIANT& answer) {
  if (answer.vt != VT_DISPATCH || !answer.pdispVal) return nullptr;
  void* p = nullptr;
  if (FAILED(answer.pdispVal->QueryInterface(IID_IAdbRecord, &p))) return nullptr;
  return static_cast<IAdbRecord*>(p);
}

int UnitRow(AcpBaseRecord* owner, const char* attrGuid) {
  return owner ? AcpArrayUnitRow(owner, attrGuid) : AcpMissingInteger;
}

void StoreReference(AcpBaseRecord* owner, const char* attrGuid, const AcpBaseRecord* record) {
  if (!owner) return;
  acp_detail::VariantHolder value;
  AcpVariableBase::RecordToVariant(const_cast<AcpBaseRecord*>(record), value.get());
  owner->SetValue(attrGuid, value.get());
}

IAdbRecord* FetchReference(AcpBaseRecord* owner, const char* attrGuid) {
  return owner ? owner->GetReference(attrGuid) : nullptr;
}

}  // namespace acp_collections
