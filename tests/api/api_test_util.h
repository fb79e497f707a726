// Shared pieces of the flat-interface tests: a fixture that opens a fresh database
// on the stand-in and checks that every object of the database and every BSTR and
// SAFEARRAY is back to where it was when the test ends, plus small helpers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "core/acp_base_record.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "tests/support/adb_fixture.h"

namespace apitest {

// Attribute GUIDs used by the tests (lower case, as generated classes send them).
inline constexpr const char kAttrA[] = "5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11";
inline constexpr const char kAttrB[] = "c3d9a7e4-61b2-4f08-8e5a-7d2c1b9e0f22";
// A class GUID as the record classes spell it.
inline constexpr const char kBlockClass[] = "9D89EB47-491E-46D2-972E-6F78C9F34042";
// The method GUID of AcpBase::NumberOfVariables.
inline constexpr const char kNumberOfVariables[] = "21de9bf1-c9a5-41e5-b3be-2c8b63397a3c";

inline std::string Addr(const std::string& letters, const char* guid = kAttrA) {
  return letters + "*" + guid;
}

// A fresh stand-in and COM on the test's thread (the shared fixture, which also
// checks that every object of the database and every BSTR and SAFEARRAY is back
// where it was when the test ends), and one open database with a manager handle,
// a top handle and one record. The manager cache of the library lives for the
// process: it is made once before the first test (api_test_env.cpp).
class ApiTest : public acptest::AdbTest {
 protected:
  void SetUp() override {
    acptest::AdbTest::SetUp();
    manager_ = AcGetManager();
    ASSERT_NE(manager_, nullptr);
    top_ = AcMgrCreateDatabase(manager_, "flat");
    ASSERT_NE(top_, nullptr);
    record_ = AcTopCreateRecord(top_, kBlockClass);
    ASSERT_NE(record_, nullptr);
    adbtest::ClearCalls();
  }

  void TearDown() override {
    AcRelease(record_);
    AcRelease(top_);
    AcRelease(manager_);
    adbtest::WaitForDeliveries();
    adbtest::ClearMethodAnswers();
    adbtest::SetDeliveryOnOtherThread(false);
    acptest::AdbTest::TearDown();
  }

  // The database record behind a record handle (borrowed).
  static AdbComInterfaces::IAdbRecord* Db(AcRecord* handle) {
    AcpBaseRecord* proxy = ConvertToAcpBaseRecord(handle);
    return proxy ? proxy->Record() : nullptr;
  }

  // The calls logged for one interface and slot since the last ClearCalls.
  static std::vector<adbtest::Call> Logged(adbtest::Iface iface, int slot) { return adbtest::CallsOf(iface, slot); }

  AcManager* manager_ = nullptr;
  AcTop* top_ = nullptr;
  AcRecord* record_ = nullptr;
};

}  // namespace apitest
