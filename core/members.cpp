/*
 * Implements the attribute members. Every value operation builds or reads one VARIANT and makes
 * one call on the owning record proxy, through helpers that pair each VARIANT with its clearing.
 * The plain members go through the proxy's GetValue and SetValue by attribute GUID. AcpIOQualReal
 * goes instead to the proxy's IAdbRecord with a two-text path of GUID and qualifier, and it raises
 * on failure. Copying a member copies its binding (the owner pointer and the GUID text) and never
 * a value, and no read or write changes a member's state.
 */
#include "core/members.h"

#include <cstring>

#include "core/array_methods.h"
#include "core/com_support.h"

using namespace AdbComInterfaces;
using acp_detail::RaiseError;
using acp_detail::SafeArrayHolder;
using acp_detail::VariantHolder;

namespace {

// The record method that answers an attribute's access name.
constexpr const char* kAccessNameMethod = "606098A3-FB0E-49BB-9675-C406B3ECF2BD";

// One read of an attribute; the record proxy frees the auxiliary text.
VARIANT Read(AcpBaseRecord* owner, const char* guid) { return owner->GetValue(guid, nullptr); }

// v is cleared after the call, so a BSTR that ValueToVariant made for a text write is freed here,
// and the caller must not use v afterwards.
void Write(AcpBaseRecord* owner, const char* guid, VARIANT& v) {
  owner->SetValue(guid, v);
  VariantClear(&v);
}

// Writes a value of a member's type, converted as members convert it.
template <class T>
void WriteValue(AcpBaseRecord* owner, const char* guid, T v) {
  // ValueToVariant initializes value itself, so no VariantInit is needed first, and Write clears
  // it.
  VARIANT value;
  AcpVariableBase::ValueToVariant(v, value);
  Write(owner, guid, value);
}

// Reads a value of a member's type, converted as members convert it.
template <class T>
T ReadValue(AcpBaseRecord* owner, const char* guid) {
  // The holder clears the answer once the value is taken, also when the answer has another type
  // and VariantToValue gives the sentinel. For example, a VT_EMPTY read of a double answers 1e38.
  VariantHolder v;
  v.get() = Read(owner, guid);
  T out;
  AcpVariableBase::VariantToValue(v.get(), out);
  return out;
}

// An empty VARIANT and a null VARIANT both count as no value, and the answer is cleared before
// returning.
bool ReadIsNull(AcpBaseRecord* owner, const char* guid) {
  VARIANT v = Read(owner, guid);
  bool null = v.vt == VT_EMPTY || v.vt == VT_NULL;
  VariantClear(&v);
  return null;
}

// After VariantInit the VARIANT is VT_EMPTY and owns nothing, so unlike Write nothing needs
// clearing after the call.
void WriteEmpty(AcpBaseRecord* owner, const char* guid) {
  VARIANT v;
  VariantInit(&v);
  owner->SetValue(guid, v);
}

// Asks the owner's record a method whose one argument is the attribute GUID.
VARIANT CallWithGuid(AcpBaseRecord* owner, const char* method, const char* guid) {
  // The holder frees the GUID's VARIANT after CallMethod answers, and arg.out() is the one
  // argument that the count of 1 refers to.
  VariantHolder arg;
  AcpVariableBase::ValueToVariant(guid, arg.get());
  return owner->CallMethod(method, 1, arg.out());
}

}  // namespace

// ---- AcpVariableBase ---------------------------------------------------------

AcpVariableBase::AcpVariableBase(AcpBaseRecord* owner, const char* attrGuid) : m_owner(owner) {
  acp_detail::CopyBounded(m_attrGuid, attrGuid);
}

// The whole 64-byte field is copied, terminator included, so the copy is terminated wherever the
// source was.
AcpVariableBase::AcpVariableBase(const AcpVariableBase& other) : m_owner(other.m_owner) {
  std::memcpy(m_attrGuid, other.m_attrGuid, sizeof m_attrGuid);
}

// A GUID longer than 63 characters is cut to 63 and still terminated, and nothing here raises, as
// the noexcept requires.
void AcpVariableBase::Initialize(AcpBaseRecord* owner, const char* attrGuid) noexcept {
  m_owner = owner;
  acp_detail::CopyBounded(m_attrGuid, attrGuid);
}

AcpVariableBase& AcpVariableBase::operator=(const AcpVariableBase& other) {
  if (&other != this) {
    std::memmove(m_attrGuid, other.m_attrGuid, sizeof m_attrGuid);
    m_owner = other.m_owner;
  }
  return *this;
}

AString AcpVariableBase::KxAccessName() {
  // A member that was never bound has no owner to ask.
  if (!m_owner) return AString("");
  VariantHolder answer;
  answer.get() = CallWithGuid(m_owner, kAccessNameMethod, m_attrGuid);
  // A VT_BSTR with a null BSTR, or an answer of any other type, gives the same empty text as the
  // unbound case.
  if (answer.get().vt == VT_BSTR && answer.get().bstrVal) return AString(answer.out());
  return AString("");
}

// ---- AcpReal -------------------------------------------------------------------

AcpReal& AcpReal::operator=(const AcpReal& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

// v is returned as given, not as read back, so a write the database refused still answers v.
double AcpReal::operator=(double v) {
  WriteValue(m_owner, m_attrGuid, v);
  return v;
}

AcpReal::operator double() const { return ReadValue<double>(m_owner, m_attrGuid); }

void AcpReal::clear() { WriteEmpty(m_owner, m_attrGuid); }

bool AcpReal::isNull() const { return ReadIsNull(m_owner, m_attrGuid); }

// The unit row is looked up through the array methods by the attribute GUID alone.
int AcpReal::unitRow() const { return AcpArrayUnitRow(m_owner, m_attrGuid); }

// ---- AcpInteger ----------------------------------------------------------------

AcpInteger& AcpInteger::operator=(const AcpInteger& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

int AcpInteger::operator=(int v) {
  WriteValue(m_owner, m_attrGuid, v);
  return v;
}

AcpInteger::operator int() const { return ReadValue<int>(m_owner, m_attrGuid); }

void AcpInteger::clear() { WriteEmpty(m_owner, m_attrGuid); }

bool AcpInteger::isNull() const { return ReadIsNull(m_owner, m_attrGuid); }

// ---- AcpBool -------------------------------------------------------------------

AcpBool& AcpBool::operator=(const AcpBool& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

bool AcpBool::operator=(bool v) {
  WriteValue(m_owner, m_attrGuid, v);
  return v;
}

AcpBool::operator bool() const { return ReadValue<bool>(m_owner, m_attrGuid); }

void AcpBool::clear() { WriteEmpty(m_owner, m_attrGuid); }

bool AcpBool::isNull() const { return ReadIsNull(m_owner, m_attrGuid); }

// ---- AcpString -----------------------------------------------------------------

AcpString& AcpString::operator=(const AcpString& other) {
  AcpVariableBase::operator=(other);
  return *this;
}

const char* AcpString::operator=(const char* s) {
  WriteValue(m_owner, m_attrGuid, s);
  return s;
}

AcpString::operator AString() const { return ReadValue<AString>(m_owner, m_attrGuid); }

// ---- AcpIOQualReal -------------------------------------------------------------

AcpIOQualReal::AcpIOQualReal(AcpBaseRecord* owner, const char* attrGuid, const char* qualifier)
    : AcpVariableBase(owner, attrGuid), m_qualifier(qualifier) {}

void AcpIOQualReal::Initialize(AcpBaseRecord* owner, const char* attrGuid, const char* qualifier) noexcept {
  m_qualifier = qualifier;
  AcpVariableBase::Initialize(owner, attrGuid);
}

AcpIOQualReal& AcpIOQualReal::operator=(const AcpIOQualReal& other) {
  AcpVariableBase::operator=(other);
  m_qualifier = other.m_qualifier;
  return *this;
}

VARIANT AcpIOQualReal::getValue() const {
  VariantHolder answer;
  // With no record, no call is made and the holder stays VT_EMPTY, so isNull answers true and
  // operator double answers the missing value.
  IAdbRecord* record = m_owner->Record();
  if (record) {
    // The path is destroyed however the call ends; an error leaves the
    // floating-point status as it is.
    SafeArrayHolder path(acp_detail::MakeTextPath(m_attrGuid, m_qualifier));
    HRESULT hr = record->GetValuePath(path.get(), answer.out());
    if (FAILED(hr)) {
      // VariantClear leaves the answer VT_EMPTY, so nothing the failed call left behind leaks, and
      // the holder's destructor finds nothing to clear.
      VariantClear(answer.out());
      RaiseError(hr, record, IID_IAdbRecord);
    }
  }
  // This is reached only when nothing was raised, with or without a record.
  acp_detail::ClearFloatingPointStatus();
  return answer.release();
}

double AcpIOQualReal::operator=(double v) {
  IAdbRecord* record = m_owner->Record();
  if (record) {
    SafeArrayHolder path(acp_detail::MakeTextPath(m_attrGuid, m_qualifier));
    // A VT_R8 value owns nothing, so it needs no clearing after SetValuePath.
    VARIANT value;
    ValueToVariant(v, value);
    HRESULT hr = record->SetValuePath(path.get(), value);
    if (FAILED(hr)) RaiseError(hr, record, IID_IAdbRecord);
  }
  acp_detail::ClearFloatingPointStatus();
  return v;
}

// A path read that is not VT_R8, including the VT_EMPTY of a record-less owner, gives 1e38.
AcpIOQualReal::operator double() const {
  VariantHolder v;
  v.get() = getValue();
  double out;
  VariantToValue(v.get(), out);
  return out;
}

// Only the type of the answer is checked, and the holder clears the answer afterwards.
bool AcpIOQualReal::isNull() const {
  VariantHolder v;
  v.get() = getValue();
  return v.get().vt == VT_EMPTY || v.get().vt == VT_NULL;
}

void AcpIOQualReal::clear() { WriteEmpty(m_owner, m_attrGuid); }

int AcpIOQualReal::unitRow() const { return AcpArrayUnitRow(m_owner, m_attrGuid); }
