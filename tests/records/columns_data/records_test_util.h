// Fixture of the column and data record tests (the shared leak-checking fixture with
// one database top) and small readers of the call log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/acp_base_record.h"
#include "core/members.h"
#include "platform/adb/adb_control.h"
#include "tests/support/adb_fixture.h"

namespace rectest {

using AdbComInterfaces::IAdbRecord;
using AdbComInterfaces::IAdbTop;

class RecordsTest : public acptest::AdbTest {
 protected:
  void SetUp() override {
    acptest::AdbTest::SetUp();
    top_ = NewDatabase("records");
    ASSERT_NE(top_, nullptr);
    adbtest::ClearCalls();
  }

  void TearDown() override {
    adbtest::ClearMethodAnswers();
    if (top_) top_->Release();
    top_ = nullptr;
    acptest::AdbTest::TearDown();
  }

  // A new record of the class, as the hierarchy service makes one (caller owns it).
  IAdbRecord* NewRecord(const char* classGuid) {
    IAdbRecord* r = nullptr;
    acptest::Bstr cls(classGuid);
    EXPECT_GE(top_->CreateRecord(cls, &r), 0);
    return r;
  }

  IAdbTop* top_ = nullptr;
};

// The remote-method calls (slot 13) logged since the last ClearCalls.
inline std::vector<adbtest::Call> MethodCalls() {
  std::vector<adbtest::Call> out;
  for (const adbtest::Call& c : adbtest::Calls())
    if (c.iface == adbtest::Iface::Record && c.name == "CallMethod") out.push_back(c);
  return out;
}

// The method GUID of a logged remote-method call, exactly as sent.
inline std::string MethodGuid(const adbtest::Call& c) { return c.texts.empty() ? std::string() : c.texts[0]; }

// One letter per logged argument: S text, C record (VT_DISPATCH), D real, I integer,
// B boolean, ? anything else.
inline std::string Letters(const std::vector<adbtest::Value>& args) {
  std::string s;
  for (const adbtest::Value& v : args) {
    switch (v.vt) {
      case VT_BSTR: s += 'S'; break;
      case VT_DISPATCH: s += 'C'; break;
      case VT_R8: s += 'D'; break;
      case VT_I4: s += 'I'; break;
      case VT_BOOL: s += 'B'; break;
      default: s += '?';
    }
  }
  return s;
}

// One row of a class-GUID table: the class, how to create a record of it (answering
// the class GUID the database saw) and the GUID as the class writes it.
struct GuidRow {
  const char* cls;
  std::string (*create)(IAdbTop* top);
  const char* guid;
};

template <class X>
std::string CreatedClass(IAdbTop* top) {
  X x = X::Create(top);
  return adbtest::RecordClass(x.Record());
}

#define RECTEST_GUID_ROW(X, G) \
  { #X, &rectest::CreatedClass<X>, G }

// Each class creates records of its own class GUID, in the case it is written in.
template <size_t N>
void ExpectClassGuidsAsWritten(IAdbTop* top, const GuidRow (&rows)[N]) {
  for (const GuidRow& row : rows) {
    SCOPED_TRACE(row.cls);
    EXPECT_EQ(row.create(top), row.guid);
  }
}

// One row of a first-and-last-member table: two members of one class and the attribute
// GUIDs they must be bound to.
struct EndsRow {
  const char* cls;
  const AcpVariableBase& first;
  const AcpVariableBase& last;
  const char* firstGuid;
  const char* lastGuid;
};

template <size_t N>
void ExpectEnds(const EndsRow (&rows)[N]) {
  for (const EndsRow& row : rows) {
    SCOPED_TRACE(row.cls);
    EXPECT_STREQ(row.first.AttributeGuid(), row.firstGuid);
    EXPECT_STREQ(row.last.AttributeGuid(), row.lastGuid);
  }
}

}  // namespace rectest
