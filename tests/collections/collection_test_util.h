// The fixture of the collection and reference tests: a fresh database, one owner
// proxy bound to a record of it, samples of every kind of ID and value, and the
// call log's description of each.
#pragma once

#include <string>
#include <type_traits>
#include <vector>

#include "core/astring.h"
#include "core/members.h"
#include "tests/core/core_test_util.h"

namespace colltest {

inline std::string Quoted(const std::string& s) { return "BSTR \"" + s + "\""; }

// A VARIANT of type vt holding p with a reference added (p may be null).
inline VARIANT Dispatch(IDispatch* p, VARTYPE vt) {
  VARIANT v = coretest::Typed(vt);
  v.pdispVal = p;
  if (p) p->AddRef();
  return v;
}

inline std::string GuidOf(IAdbRecord* r) {
  BSTR g = nullptr;
  r->Guid(&g);
  std::string s = coretest::Narrow(g);
  SysFreeString(g);
  return s;
}

template <class T>
std::string TypeLabel() {
  if constexpr (std::is_same_v<T, int>) return "int";
  else if constexpr (std::is_same_v<T, double>) return "double";
  else if constexpr (std::is_same_v<T, AString>) return "AString";
  else if constexpr (std::is_same_v<T, AcpNoId>) return "AcpNoId";
  else return "record";
}

class CollectionTest : public coretest::CoreTest {
 public:
  static constexpr const char* kAttr = "6d1e0c2a-4b7f-4e21-9a3c-5f8e7d6c4b3a";

  void SetUp() override {
    coretest::CoreTest::SetUp();
    owner_ = new AcpBaseRecord(Adopt(NewRecord()), true);
    adbtest::ClearCalls();
  }
  void TearDown() override {
    delete owner_;
    for (IAdbRecord* r : records_) r->Release();
    records_.clear();
    coretest::CoreTest::TearDown();
  }

  // Keeps a database record alive until the test ends; answers it.
  IAdbRecord* Adopt(IAdbRecord* r) {
    records_.push_back(r);
    return r;
  }
  IDispatch* Top() { return top_; }
  IAdbRecord* OwnerRecord() { return owner_->Record(); }

  // A sample of each kind: IDs and values differ; a record sample is a proxy on a
  // new database record.
  template <class T>
  T Sample(bool asId) {
    if constexpr (std::is_same_v<T, int>) return asId ? 7 : 3;
    else if constexpr (std::is_same_v<T, double>) return asId ? 2.5 : 0.25;
    else if constexpr (std::is_same_v<T, AString>) return AString(asId ? "k1" : "v1");
    else if constexpr (std::is_same_v<T, AcpNoId>) return AcpNoId();
    else return T(Adopt(NewRecord()), true);
  }

  // A value as the call log describes it once it is packed.
  template <class T>
  std::string Described(const T& v) {
    VARIANT packed;
    if constexpr (std::is_same_v<T, AcpNoId>) {
      return "EMPTY";
    } else if constexpr (std::is_base_of_v<AcpBaseRecord, T>) {
      return v.Record() ? "DISPATCH " + GuidOf(v.Record()) : std::string("DISPATCH null");
    } else if constexpr (std::is_same_v<T, AString>) {
      return v.WValue() ? Quoted(ComNarrowFromWide(v.WValue())) : std::string("BSTR null");
    } else {
      AcpVariableBase::ValueToVariant(v, packed);
      adbtest::Value d;
      d.vt = packed.vt;
      if (packed.vt == VT_I4) d.i = packed.lVal;
      if (packed.vt == VT_R8) d.r = packed.dblVal;
      return d.Describe();
    }
  }

  // The database record's reference count, 0 for anything else.
  template <class T>
  long RefsOf(const T& v) {
    if constexpr (std::is_base_of_v<AcpBaseRecord, T>) {
      return v.Record() ? Refs(v.Record()) : 0;
    } else {
      return 0;
    }
  }

 protected:
  AcpBaseRecord* owner_ = nullptr;

 private:
  std::vector<IAdbRecord*> records_;
};

}  // namespace colltest
