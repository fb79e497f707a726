// Attribute members: one small object per database attribute, bound to the
// attribute's GUID and to the record proxy that owns it. A member holds no value:
// each read or write is one call to the owner's record at that moment.
//
// AcpReal, AcpInteger and AcpBool raise nothing: a read that the database refuses,
// or for whose call memory runs out, answers the missing value; such a write has no
// effect and reports nothing (read it back to know). AcpString does the same, but
// lets E_OUTOFMEMORY out when its text (the one it writes, or the copy it answers)
// cannot be made. AcpIOQualReal's path read and write raise (below).
#pragma once

#include "core/acp_base_record.h"
#include "core/acp_export.h"
#include "core/astring.h"
#include "core/tags.h"
#include "core/values.h"

namespace acp_stub {
struct MemberBinder;  // binds the members of the generated record classes from their tables
}

// The common part of every attribute member, and the one set of conversions
// between values and VARIANTs that the whole library uses.
class ACP_EXPORT AcpVariableBase {
 public:
  // Unbound: must be bound (Initialize) before any value operation.
  AcpVariableBase() : m_owner(nullptr) { m_attrGuid[0] = '\0'; }
  AcpVariableBase(AcpBaseRecord* owner, const char* attrGuid);
  AcpVariableBase(const AcpVariableBase& other);
  ~AcpVariableBase() = default;
  // Binds: stores owner and copies attrGuid (at most 63 characters).
  void Initialize(AcpBaseRecord* owner, const char* attrGuid) noexcept;
  // Takes other's binding; no database call.
  AcpVariableBase& operator=(const AcpVariableBase& other);

  // The attribute's access name as the database gives it; an empty text when the
  // answer is not a text (also when the owner is unbound), and without any call
  // when the member has no owner (never bound).
  AString KxAccessName();

  const char* AttributeGuid() const { return m_attrGuid; }
  AcpBaseRecord* Owner() const { return m_owner; }

  // Value to VARIANT. The destination is initialized and overwritten without being
  // cleared first: pass a VARIANT that holds nothing to release.
  static void ValueToVariant(int v, VARIANT& d);
  static void ValueToVariant(double v, VARIANT& d);
  static void ValueToVariant(bool v, VARIANT& d);  // VT_BOOL 1 or 0
  static void ValueToVariant(const char* s, VARIANT& d);
  static void ValueToVariant(const AString& s, VARIANT& d);
  static void ValueToVariant(const AcpBaseRecord& r, VARIANT& d);  // VT_DISPATCH with an added reference
  static void ValueToVariant(const AcpNoId& id, VARIANT& d);       // VT_EMPTY
  // p is the record part of any record object; null gives VT_DISPATCH with a null interface.
  static void RecordToVariant(void* p, VARIANT& d);

  // VARIANT to value, without type conversion: a VARIANT of another type gives the
  // sentinel. None of them clears or releases v.
  static int VariantToValue(const VARIANT& v, int& out);
  static double VariantToValue(const VARIANT& v, double& out);
  static bool VariantToValue(const VARIANT& v, bool& out);
  static AString VariantToValue(const VARIANT& v, AString& out);
  // The text cut to size - 1 bytes and NUL-terminated in buffer; answers buffer.
  // A size below 1 writes nothing and answers null.
  static char* VariantToValue(const VARIANT& v, char* const buffer, int size);
  // VT_DISPATCH or VT_UNKNOWN: the interface's IAdbRecord (the caller owns the reference).
  static IAdbRecord* VariantToValue(const VARIANT& v, IAdbRecord*& out);
  // VT_DISPATCH only: the interface's IAdbRecord (the caller owns it); r is not changed.
  static IAdbRecord* VariantToValue(const VARIANT& v, AcpBaseRecord& r);
  static AcpNoId& VariantToValue(const VARIANT& v, AcpNoId& id);

 protected:
  char m_attrGuid[64];     // the attribute's GUID, NUL-terminated
  AcpBaseRecord* m_owner;  // the proxy whose record holds the attribute; not owned

 private:
  friend struct acp_stub::MemberBinder;
};

class ACP_EXPORT AcpReal : public AcpVariableBase {
 public:
  AcpReal() = default;
  AcpReal(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  AcpReal(const AcpReal& other) = default;
  ~AcpReal() = default;
  // Copies the binding, not the value.
  AcpReal& operator=(const AcpReal& other);
  // Writes VT_R8 v; returns v.
  double operator=(double v);
  // VT_R8 gives its value, anything else 1e38.
  operator double() const;
  void clear();
  bool isNull() const;
  int unitRow() const;
  static double missing() { return AcpMissingReal; }
};

class ACP_EXPORT AcpInteger : public AcpVariableBase {
 public:
  AcpInteger() = default;
  AcpInteger(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  AcpInteger(const AcpInteger& other) = default;
  ~AcpInteger() = default;
  AcpInteger& operator=(const AcpInteger& other);
  int operator=(int v);
  // VT_I4 gives its value, anything else 99999999.
  operator int() const;
  void clear();
  bool isNull() const;
  static int missing() { return AcpMissingInteger; }
};

class ACP_EXPORT AcpBool : public AcpVariableBase {
 public:
  AcpBool() = default;
  AcpBool(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  AcpBool(const AcpBool& other) = default;
  ~AcpBool() = default;
  AcpBool& operator=(const AcpBool& other);
  // Writes VT_BOOL with 1 for true, 0 for false; returns v.
  bool operator=(bool v);
  // True only for VT_BOOL with a nonzero value.
  operator bool() const;
  void clear();
  bool isNull() const;
  static bool missing() { return false; }
};

class ACP_EXPORT AcpString : public AcpVariableBase {
 public:
  AcpString() = default;
  AcpString(AcpBaseRecord* owner, const char* attrGuid) : AcpVariableBase(owner, attrGuid) {}
  AcpString(const AcpString& other) = default;
  ~AcpString() = default;
  AcpString& operator=(const AcpString& other);
  // Writes VT_BSTR made from s (a null s writes a null BSTR); returns s.
  const char* operator=(const char* s);
  // VT_BSTR gives a copy of the text, anything else no text.
  operator AString() const;
  static char* missing() { return nullptr; }
};

// A real attribute read and written through a qualifier ("Calculated" or "Input").
// Its path read and path write raise _com_error on a database error.
class ACP_EXPORT AcpIOQualReal : public AcpVariableBase {
 public:
  AcpIOQualReal() : m_qualifier(nullptr) {}
  AcpIOQualReal(AcpBaseRecord* owner, const char* attrGuid, const char* qualifier);
  AcpIOQualReal(const AcpIOQualReal& other) = default;
  ~AcpIOQualReal() = default;
  // Stores the qualifier pointer (the text is not copied), then binds.
  void Initialize(AcpBaseRecord* owner, const char* attrGuid, const char* qualifier) noexcept;
  AcpIOQualReal& operator=(const AcpIOQualReal& other);
  // Path write of VT_R8 v; no effect when the owner is unbound; returns v.
  double operator=(double v);
  operator double() const;
  bool isNull() const;
  // Writes VT_EMPTY to the attribute itself; the qualifier takes no part.
  void clear();
  int unitRow() const;
  static double missing() { return AcpMissingReal; }
  const char* Qualifier() const { return m_qualifier; }

 protected:
  // Path read; VT_EMPTY when the owner is unbound.
  VARIANT getValue() const;

  const char* m_qualifier;

 private:
  friend struct acp_stub::MemberBinder;
};
