// Helpers for the record core's tests: a fixture that runs every test on a fresh
// stand-in database with COM initialized and checks afterwards that no database
// object, BSTR, SAFEARRAY or error-info object leaked; VARIANT builders; and the
// call log's view of what reached the database.
#pragma once

#include <gtest/gtest.h>

#include <cfenv>
#include <string>
#include <vector>

#include "core/acp_base_record.h"
#include "platform/adb/adb_control.h"
#include "tests/support/adb_fixture.h"

namespace coretest {

using AdbComInterfaces::IAdbManager;
using AdbComInterfaces::IAdbRecord;
using AdbComInterfaces::IAdbTop;

// A VARIANT that clears itself.
struct Var {
  VARIANT v;
  Var() { VariantInit(&v); }
  explicit Var(const VARIANT& take) : v(take) {}
  ~Var() { VariantClear(&v); }
  Var(const Var&) = delete;
  Var& operator=(const Var&) = delete;
  VARIANT* p() { return &v; }
  VARIANT& get() { return v; }
};

inline VARIANT Typed(VARTYPE vt) {
  VARIANT v;
  VariantInit(&v);
  v.vt = vt;
  return v;
}
inline VARIANT I4(int x) {
  VARIANT v = Typed(VT_I4);
  v.lVal = x;
  return v;
}
inline VARIANT R8(double x) {
  VARIANT v = Typed(VT_R8);
  v.dblVal = x;
  return v;
}
inline VARIANT Bool(short raw) {
  VARIANT v = Typed(VT_BOOL);
  v.boolVal = raw;
  return v;
}
inline VARIANT Text(const char* s) {
  VARIANT v = Typed(VT_BSTR);
  v.bstrVal = ComBstrFromNarrow(s);
  return v;
}
inline VARIANT Empty() { return Typed(VT_EMPTY); }
inline VARIANT Null() { return Typed(VT_NULL); }

inline std::string Narrow(BSTR b) { return b ? ComNarrowFromWide(b) : std::string(); }

// Runs call and checks that it raises hr for the interface iid, with the given
// description unless that is null.
template <class Call>
void ExpectRaised(Call call, HRESULT hr, const IID& iid, const char* description = nullptr) {
  try {
    call();
    ADD_FAILURE() << "no exception";
  } catch (const _com_error& e) {
    EXPECT_EQ(e.Error(), hr);
    if (description) {
      EXPECT_EQ(e.DescriptionNarrow(), description);
    }
    EXPECT_TRUE(e.Iid() == iid);
  }
}

// Every test runs on a fresh database "core" with one top, on the shared fixture
// (COM initialized, database reset, live counts checked after the test). TearDown
// releases the top first and also checks that no error information was left behind
// and that no database object at all is still alive.
class CoreTest : public acptest::AdbTest {
 protected:
  void SetUp() override {
    acptest::AdbTest::SetUp();
    infos_ = ComLiveErrorInfoCount();
    manager_ = AcpFactory::Manager();
    ASSERT_NE(manager_, nullptr);
    BSTR name = ComBstrFromNarrow("core");
    HRESULT hr = manager_->CreateDatabase(name, &top_);
    SysFreeString(name);
    ASSERT_GE(hr, 0);
    ASSERT_NE(top_, nullptr);
    adbtest::ClearCalls();
    std::feclearexcept(FE_ALL_EXCEPT);
  }

  void TearDown() override {
    adbtest::ClearFailures();
    adbtest::ClearMethodAnswers();
    adbtest::RaiseFloatingPoint(0);
    if (top_) top_->Release();
    if (manager_) manager_->Release();
    top_ = nullptr;
    manager_ = nullptr;
    adbtest::WaitForDeliveries();
    adbtest::Counts c = adbtest::LiveCounts();
    EXPECT_EQ(c.records.objects, 0) << "database records still referenced";
    EXPECT_EQ(c.tops.objects, 0) << "tops still referenced";
    EXPECT_EQ(c.holders.objects, 0) << "notification holders still referenced";
    EXPECT_EQ(c.notifications.objects, 0) << "notifications still referenced";
    EXPECT_EQ(c.changes.objects, 0) << "changes still referenced";
    EXPECT_EQ(ComLiveErrorInfoCount(), infos_) << "error-info objects leaked";
    std::feclearexcept(FE_ALL_EXCEPT);
    acptest::AdbTest::TearDown();
  }

  // A new record of the class (the caller owns the reference).
  IAdbRecord* NewRecord(const char* classGuid = "5A1B2C3D-0000-4000-8000-00000000C0DE") {
    IAdbRecord* r = nullptr;
    BSTR cls = ComBstrFromNarrow(classGuid);
    HRESULT hr = top_->CreateRecord(cls, &r);
    SysFreeString(cls);
    EXPECT_GE(hr, 0);
    return r;
  }

  long Refs(IUnknown* p) { return adbtest::RefCount(p); }

  IAdbManager* manager_ = nullptr;
  IAdbTop* top_ = nullptr;

 private:
  long infos_ = 0;
};

// The texts of a logged path, in order.
inline std::vector<std::string> PathTexts(const adbtest::Call& c) {
  std::vector<std::string> out;
  for (const adbtest::Value& v : c.path) out.push_back(v.text);
  return out;
}

// The logged arguments, described one by one ("I4 3", "BSTR \"abc\"", ...).
inline std::vector<std::string> Described(const std::vector<adbtest::Value>& values) {
  std::vector<std::string> out;
  for (const adbtest::Value& v : values) out.push_back(v.Describe());
  return out;
}

// True when any floating-point exception flag is set on this thread.
inline bool FpFlagsSet() { return std::fetestexcept(FE_ALL_EXCEPT) != 0; }

}  // namespace coretest
