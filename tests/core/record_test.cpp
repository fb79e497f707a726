// The record proxy: binding, reference counts, the value-transport calls, which
// calls swallow a database error and which raise it, and the floating-point status.
#include <gtest/gtest.h>

#include <cfenv>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/acp_base_record.h"
#include "tests/core/core_test_util.h"

namespace {

using adbtest::Iface;
using coretest::CoreTest;
using coretest::Var;

// Class text handed to the top when a record is created; a proxy built without a top keeps exactly
// this text.
constexpr const char* kClass = "5A1B2C3D-0000-4000-8000-00000000C0DE";
// Attribute text used by every value read and write below.
constexpr const char* kAttr = "0f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
// Method text used by the CallMethod and CallMethodPath tests.
constexpr const char* kMethod = "aa11bb22-cc33-4d44-8e55-ff6677889900";
// Method text that a delete sends through record slot 13; FailMethod and SetMethodFunction key a
// scripted delete on it.
constexpr const char* kDelete = "29F5B8E6-0D25-438A-A737-25C677293C63";
// Failure code injected into the fake database; the raised error must carry this code unchanged.
constexpr HRESULT kFail = static_cast<HRESULT>(0x80041234);

// Exposes the shared GUID text for inspection.
struct Peek : AcpBaseRecord {
  using AcpBaseRecord::AcpBaseRecord;
  // Reaches the protected m_guidText so tests can check whether text is held, its narrow and wide
  // forms, and how many proxies share it.
  const AcpSharedText& Text() const { return m_guidText; }
};

// Uses CoreTest's fixture, whose top_, NewRecord and Refs the tests below rely on.
class RecordTest : public CoreTest {};

// Each row builds an unbound proxy in a different way. Every call below is made with a
// floating-point flag raised just before it, and the call log must stay empty. So an unbound proxy
// answers empty without reaching the database, and it still clears the floating-point status.
TEST_F(RecordTest, UnboundProxiesAnswerEmptyAndReachNoDatabase) {
  struct Row {
    const char* label;
    // A factory per row, because each row's proxy is built afresh inside the loop.
    std::function<Peek()> make;
  };
  const Row rows[] = {
      {"null record, addRef", [] { return Peek(static_cast<IAdbRecord*>(nullptr), true); }},
      {"null record, adopt", [] { return Peek(static_cast<IAdbRecord*>(nullptr), false); }},
      {"null top", [] { return Peek(static_cast<IAdbTop*>(nullptr), kClass); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Peek p = r.make();
    // Drops any calls logged while building the proxy, so the final check sees only the calls made
    // below.
    adbtest::ClearCalls();
    EXPECT_STREQ(p.Guid(), "");
    EXPECT_EQ(p.Record(), nullptr);

    // A non-null sentinel, so the check below proves GetValue writes null to the aux output even
    // without a record.
    unsigned short* aux = reinterpret_cast<unsigned short*>(0x1);
    // Raised just before the call, so FpFlagsSet being false afterwards shows this call cleared
    // the status.
    std::feraiseexcept(FE_OVERFLOW);
    Var v(p.GetValue(kAttr, &aux));
    EXPECT_EQ(v.get().vt, VT_EMPTY);
    EXPECT_EQ(aux, nullptr);
    EXPECT_FALSE(coretest::FpFlagsSet());

    Var value(coretest::I4(3));
    std::feraiseexcept(FE_DIVBYZERO);
    p.SetValue(kAttr, value.get());
    EXPECT_FALSE(coretest::FpFlagsSet());

    std::feraiseexcept(FE_INVALID);
    Var answer(p.CallMethod(kMethod, 1, value.p()));
    EXPECT_EQ(answer.get().vt, VT_EMPTY);
    EXPECT_FALSE(coretest::FpFlagsSet());

    std::feraiseexcept(FE_UNDERFLOW);
    Var calc(p.GetValueCalcInput(kAttr, "Input"));
    EXPECT_EQ(calc.get().vt, VT_EMPTY);
    EXPECT_FALSE(coretest::FpFlagsSet());

    std::feraiseexcept(FE_INEXACT);
    EXPECT_EQ(p.GetReference(kAttr), nullptr);
    EXPECT_FALSE(coretest::FpFlagsSet());

    // A one-element path holding the attribute text; for this call only the empty answer is
    // checked.
    Var path(coretest::Text(kAttr));
    Var pathAnswer(p.CallMethodPath(1, path.p(), 1, value.p()));
    EXPECT_EQ(pathAnswer.get().vt, VT_EMPTY);

    std::feraiseexcept(FE_OVERFLOW);
    // Delete on an unbound proxy neither raises nor calls anything, and it leaves Record null.
    p.Delete();
    EXPECT_FALSE(coretest::FpFlagsSet());
    EXPECT_EQ(p.Record(), nullptr);

    // Every call above was answered inside the proxy, without a single database call.
    EXPECT_TRUE(adbtest::Calls().empty());
  }
}

// With a null top there is no record, yet the class text is kept in the shared text while Guid
// still answers empty. A proxy made from a null record holds no text at all.
TEST_F(RecordTest, ProxyWithoutTopKeepsTheClassGuidAsItsText) {
  Peek p(static_cast<IAdbTop*>(nullptr), kClass);
  ASSERT_TRUE(p.Text().HasText());
  EXPECT_STREQ(p.Text().Narrow(), kClass);
  EXPECT_STREQ(p.Guid(), "");
  Peek none(static_cast<IAdbRecord*>(nullptr), true);
  EXPECT_FALSE(none.Text().HasText());
}

// Covers both ownership modes. With addRef the proxy takes its own reference and gives it back
// when destroyed. In adopt mode it takes over the caller's reference and releases it at
// destruction.
TEST_F(RecordTest, WrappingAddsOrAdoptsAReference) {
  for (bool addRef : {true, false}) {
    SCOPED_TRACE(addRef ? "addRef" : "adopt");
    IAdbRecord* rec = NewRecord();
    rec->AddRef();  // keep the record alive for the count after the proxy is gone
    // If before is 2, addRef gives 3 inside the block and 2 after it; adopt keeps 2 inside and
    // leaves 1.
    const long before = Refs(rec);
    {
      AcpBaseRecord p(rec, addRef);
      EXPECT_EQ(p.Record(), rec);
      EXPECT_EQ(std::string(p.Guid()), adbtest::RecordGuid(rec));
      EXPECT_EQ(Refs(rec), addRef ? before + 1 : before);
    }
    EXPECT_EQ(Refs(rec), addRef ? before : before - 1);
    // Drops the extra reference taken above. In addRef mode the creating reference is still held,
    // so it is dropped too; in adopt mode the proxy already released it.
    rec->Release();
    if (addRef) rec->Release();
  }
}

// The constructor's GUID read fails once. The error is raised with the record interface's IID and
// the given message, and the count ends as if the proxy had been built and destroyed.
TEST_F(RecordTest, FailingGuidCallRaisesAndLeaksNoReference) {
  for (bool addRef : {true, false}) {
    SCOPED_TRACE(addRef ? "addRef" : "adopt");
    IAdbRecord* rec = NewRecord();
    rec->AddRef();
    const long before = Refs(rec);
    // Fails the next call of record slot 15, the GUID read, with kFail and this message.
    adbtest::FailSlot(Iface::Record, 15, kFail, "no guid today", 1);
    coretest::ExpectRaised([&] { AcpBaseRecord p(rec, addRef); }, kFail, AdbComInterfaces::IID_IAdbRecord,
                           "no guid today");
    // The adopted reference is released on the way out; an added one was never taken.
    EXPECT_EQ(Refs(rec), addRef ? before : before - 1);
    rec->Release();
    if (addRef) rec->Release();
  }
}

// The class text reaches the top's create call (slot 7) exactly as given, including its letter
// case. Exactly one create is made, and the new record is held only by the proxy's reference.
TEST_F(RecordTest, CreatingThroughTheTop) {
  const char* mixedCase = "5a1B2c3D-0000-4000-8000-00000000c0de";
  AcpBaseRecord p(top_, mixedCase);
  ASSERT_NE(p.Record(), nullptr);
  EXPECT_EQ(std::string(p.Guid()), adbtest::RecordGuid(p.Record()));
  EXPECT_EQ(adbtest::RecordClass(p.Record()), mixedCase);  // sent exactly as given
  EXPECT_EQ(Refs(p.Record()), 1);
  auto creates = adbtest::CallsOf(Iface::Top, 7);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].texts.at(0), mixedCase);
}

// When the top refuses the class, the proxy is unbound. Unlike a proxy built with a null top, it
// keeps no class text.
TEST_F(RecordTest, RefusedClassGivesAnUnboundProxyWithoutText) {
  adbtest::RefuseClass(kClass);
  Peek p(top_, kClass);
  EXPECT_EQ(p.Record(), nullptr);
  EXPECT_STREQ(p.Guid(), "");
  EXPECT_FALSE(p.Text().HasText());
}

// Both failures during construction from a top raise: the create call itself (top slot 7), or the
// GUID read of the new record (record slot 15).
TEST_F(RecordTest, ConstructorFromTopRaises) {
  struct Row {
    const char* label;
    Iface iface;
    int slot;
  };
  const Row rows[] = {{"create", Iface::Top, 7}, {"guid", Iface::Record, 15}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Record table size before the attempt; it must be unchanged afterwards, so a record created
    // before a failing GUID read does not stay in the table.
    const size_t records = adbtest::TableSizes().records;
    adbtest::FailSlot(r.iface, r.slot, kFail, "refused", 1);
    std::feraiseexcept(FE_INEXACT);
    EXPECT_THROW(AcpBaseRecord(top_, kClass), _com_error);
    // The constructors never clear the floating-point status.
    EXPECT_TRUE(std::fetestexcept(FE_INEXACT));
    // Clears the flag that was left raised, so the next row starts from a clear status.
    std::feclearexcept(FE_ALL_EXCEPT);
    // A record made before a failing GUID call is deleted again and not leaked
    // (checked at teardown).
    EXPECT_EQ(adbtest::TableSizes().records, records);
  }
}

// Copy construction and assignment each add a reference to the shared record, and all of them are
// given back at scope end: the count goes 1, then 2 with b, then 3 with c, then 1 again.
TEST_F(RecordTest, CopiesAndAssignmentsTakeTheirOwnReference) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  EXPECT_EQ(AcpBaseRecord::CurrentRefCount(rec), 1);
  {
    AcpBaseRecord b(a);
    EXPECT_EQ(b.Record(), rec);
    EXPECT_STREQ(b.Guid(), a.Guid());
    EXPECT_EQ(Refs(rec), 2);
    // An unbound target, so the assignment takes one reference and has none to release.
    AcpBaseRecord c(static_cast<IAdbRecord*>(nullptr), false);
    const AcpBaseRecord& returned = (c = a);
    EXPECT_EQ(&returned, &a);  // assignment answers the source
    EXPECT_EQ(Refs(rec), 3);
    EXPECT_STREQ(c.Guid(), a.Guid());
  }
  EXPECT_EQ(Refs(rec), 1);
}

// Copies and assignments share one text object rather than copying the text, so after one copy and
// one assignment three proxies use it.
TEST_F(RecordTest, GuidTextIsSharedBetweenCopies) {
  Peek a(top_, kClass);
  EXPECT_EQ(a.Text().UseCount(), 1u);
  Peek b(a);
  Peek c(static_cast<IAdbRecord*>(nullptr), false);
  c = a;
  EXPECT_EQ(a.Text().UseCount(), 3u);
  EXPECT_EQ(b.Text().Wide(), a.Text().Wide());
}

// Assigning a proxy to itself must not release and re-take its record. The count stays 1, and the
// record and GUID are unchanged.
TEST_F(RecordTest, SelfAssignmentChangesNothing) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  const std::string guid = a.Guid();
  AcpBaseRecord& alias = a;
  const AcpBaseRecord& returned = (a = alias);
  EXPECT_EQ(&returned, &a);
  EXPECT_EQ(a.Record(), rec);
  EXPECT_EQ(a.Guid(), guid);
  EXPECT_EQ(Refs(rec), 1);
}

// Assigning an unbound proxy drops the record and empties the GUID. The extra AddRef keeps the
// record alive, so the count can be seen falling from 2 to 1.
TEST_F(RecordTest, AssigningUnboundReleasesAndEmptiesTheGuid) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  rec->AddRef();
  AcpBaseRecord unbound(static_cast<IAdbRecord*>(nullptr), true);
  a = unbound;
  EXPECT_EQ(a.Record(), nullptr);
  EXPECT_STREQ(a.Guid(), "");
  EXPECT_EQ(Refs(rec), 1);
  // Rebinding to another record releases the first one.
  AcpBaseRecord b(top_, kClass);
  // Adopts the extra reference taken above, so the assignment from b is what releases it.
  AcpBaseRecord c(rec, false);
  c = b;
  EXPECT_EQ(c.Record(), b.Record());
  // b's own reference plus the new one c took.
  EXPECT_EQ(Refs(b.Record()), 2);
}

// Proxies copied from one another reach the same record, so a write through one is read back
// through the other.
TEST_F(RecordTest, ViewsOfOneRecordShareTheRecord) {
  AcpBaseRecord a(top_, kClass);
  AcpBaseRecord b(a);
  Var v(coretest::R8(4.25));
  a.SetValue(kAttr, v.get());
  Var read(b.GetValue(kAttr, nullptr));
  EXPECT_EQ(read.get().vt, VT_R8);
  EXPECT_EQ(read.get().dblVal, 4.25);
}

TEST_F(RecordTest, ReferenceCountHelpers) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  EXPECT_EQ(AcpBaseRecord::CurrentRefCount(nullptr), 0);
  EXPECT_EQ(AcpBaseRecord::AddRefRecord(rec), 2);
  EXPECT_EQ(AcpBaseRecord::CurrentRefCount(rec), 2);
  EXPECT_EQ(AcpBaseRecord::ReleaseRecord(rec), 1);
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = rec;
  rec->AddRef();
  AcpBaseRecord::MyVariantClear(&v);
  EXPECT_EQ(v.vt, VT_EMPTY);
  EXPECT_EQ(Refs(rec), 1);
}

// Logs every call the proxy makes on the record. It checks the slot, texts, values and arguments
// in call order, and that each call was made on this proxy's own record, identified by its GUID.
TEST_F(RecordTest, ValueCallsSendExactlyWhatTheyAreGiven) {
  AcpBaseRecord a(top_, kClass);
  const std::string self = a.Guid();
  // Unit text that the fake returns as the aux output of a read of kAttr.
  adbtest::SetUnitText(kAttr, "kg/s");
  adbtest::ClearCalls();

  Var value(coretest::Text("payload"));
  a.SetValue(kAttr, value.get());
  // The caller's VARIANT stays the caller's and unchanged.
  EXPECT_EQ(value.get().vt, VT_BSTR);
  EXPECT_EQ(coretest::Narrow(value.get().bstrVal), "payload");

  // GetValue stores the unit as an allocated string, which the caller must free.
  unsigned short* aux = nullptr;
  Var read(a.GetValue(kAttr, &aux));
  EXPECT_EQ(coretest::Narrow(read.get().bstrVal), "payload");
  EXPECT_EQ(coretest::Narrow(aux), "kg/s");
  SysFreeString(aux);

  Var args[2] = {Var(coretest::I4(7)), Var(coretest::Bool(1))};
  // Shallow copies: the Var objects keep ownership, so raw must not be cleared.
  VARIANT raw[2] = {args[0].get(), args[1].get()};
  Var none(a.CallMethod(kMethod, 0, nullptr));
  Var two(a.CallMethod(kMethod, 2, raw));
  Var calc(a.GetValueCalcInput(kAttr, "Calculated"));
  // Owned here and cleared by hand once the path call is done.
  VARIANT pathRaw[2] = {coretest::Text(kAttr), coretest::Text(kMethod)};
  Var byPath(a.CallMethodPath(2, pathRaw, 1, raw));
  VariantClear(&pathRaw[0]);
  VariantClear(&pathRaw[1]);

  auto calls = adbtest::CallsOf(Iface::Record);
  ASSERT_EQ(calls.size(), 6u);
  // Slot 12 is the write, 10 the read, 13 the method call, 7 the calculated-input read and 14 the
  // path call.
  EXPECT_EQ(calls[0].slot, 12);
  EXPECT_EQ(calls[0].texts.at(0), kAttr);
  EXPECT_EQ(calls[0].value.Describe(), "BSTR \"payload\"");
  EXPECT_EQ(calls[1].slot, 10);
  EXPECT_EQ(calls[1].texts.at(0), kAttr);
  // No arguments: an empty array, not a null one.
  EXPECT_EQ(calls[2].slot, 13);
  EXPECT_FALSE(calls[2].argsNull);
  EXPECT_TRUE(calls[2].args.empty());
  EXPECT_EQ(calls[2].texts.at(0), kMethod);
  EXPECT_EQ(calls[3].slot, 13);
  EXPECT_EQ(coretest::Described(calls[3].args), (std::vector<std::string>{"I4 7", "BOOL 1"}));
  // GetValueCalcInput sends a two-element path: the attribute text, then the name it was given.
  EXPECT_EQ(calls[4].slot, 7);
  EXPECT_EQ(coretest::PathTexts(calls[4]), (std::vector<std::string>{kAttr, "Calculated"}));
  EXPECT_EQ(calls[5].slot, 14);
  EXPECT_EQ(coretest::PathTexts(calls[5]), (std::vector<std::string>{kAttr, kMethod}));
  // Only the first argument is sent, because the count given was 1 even though raw holds two.
  EXPECT_EQ(coretest::Described(calls[5].args), (std::vector<std::string>{"I4 7"}));
  for (const auto& c : calls) EXPECT_EQ(c.self, self);
}

// A read sends the attribute's text as a write sends it, whatever the text. Short
// plain ASCII text (every GUID) is passed with no allocation, so such a read answers
// even while every BSTR allocation is refused; longer or other text is allocated.
TEST_F(RecordTest, ReadsSendTheAttributeTextAsWritesDo) {
  AcpBaseRecord a(top_, kClass);
  // 63 characters, the longest text the read sends without allocating; 64 characters forces an
  // allocation.
  const std::string longest(63, 'a');
  const std::string tooLong(64, 'b');
  struct Row {
    const char* label;
    std::string attr;
    bool allocates;
  };
  const Row rows[] = {
      {"a GUID", kAttr, false},
      {"the longest text passed without allocation", longest, false},
      {"the empty text", "", false},
      {"one character more", tooLong, true},
      {"not ASCII", "0f1e2d3c-\xc3\x84", true},
      {"not well-formed", "0f1e2d3c-\xff", true},
  };
  // Each row writes a new value (1, 2, 3 and so on), so a read that answered an earlier row's
  // value fails the comparison.
  double stored = 0;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Var value(coretest::R8(++stored));
    adbtest::ClearCalls();
    a.SetValue(r.attr.c_str(), value.get());
    // Counter of refused allocations before the read; if it is unchanged afterwards, no allocation
    // was attempted while refused.
    const long refused = ComRefusedBstrAllocations();
    // For rows that need no allocation, every BSTR allocation is refused during the read, so the
    // read only answers if it truly allocates nothing.
    if (!r.allocates) ComFailBstrAllocationsAfter(0);
    Var read(a.GetValue(r.attr.c_str(), nullptr));
    // -1 lifts the refusal before any checks run.
    ComFailBstrAllocationsAfter(-1);
    EXPECT_EQ(ComRefusedBstrAllocations(), refused);
    ASSERT_EQ(read.get().vt, VT_R8);
    EXPECT_EQ(read.get().dblVal, stored);
    auto calls = adbtest::CallsOf(Iface::Record);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].slot, 10);
    // The text the read sent equals the text the write sent, and it is not null even for the empty
    // attribute text.
    EXPECT_EQ(calls[1].texts.at(0), calls[0].texts.at(0));
    EXPECT_FALSE(calls[1].textNull.at(0));
  }
}

// A reference read answers null when nothing is stored. Otherwise it answers the stored record
// with a reference the caller now owns: the count of 2 is b's reference plus the returned one,
// which is released at the end.
TEST_F(RecordTest, GetReferenceHandsOverTheDatabasesReference) {
  AcpBaseRecord a(top_, kClass);
  AcpBaseRecord b(top_, kClass);
  EXPECT_EQ(a.GetReference(kAttr), nullptr);  // refers to nothing
  VARIANT ref;
  VariantInit(&ref);
  ref.vt = VT_DISPATCH;
  ref.pdispVal = b.Record();
  a.SetValue(kAttr, ref);  // a copy is sent; ref stays ours (no reference taken)
  IAdbRecord* got = a.GetReference(kAttr);
  ASSERT_EQ(got, b.Record());
  EXPECT_EQ(Refs(got), 2);
  got->Release();
}

// Every value-transport call swallows a database error; the result is empty and
// the floating-point status is cleared.
TEST_F(RecordTest, ValueCallsSwallowDatabaseErrors) {
  // 1.0 is stored first, so the SetValue row can show that the failing write left it unchanged.
  AcpBaseRecord a(top_, kClass);
  Var stored(coretest::R8(1.0));
  a.SetValue(kAttr, stored.get());
  struct Row {
    const char* label;
    int slot;
    // Runs one call on the proxy and answers whether its result came back empty.
    std::function<bool(AcpBaseRecord&)> callIsEmpty;
  };
  const Row rows[] = {
      {"GetValue", 10,
       [](AcpBaseRecord& r) {
         // Non-null sentinel, so the check shows that the failing read nulls the aux output.
         unsigned short* aux = reinterpret_cast<unsigned short*>(0x1);
         Var v(r.GetValue(kAttr, &aux));
         return v.get().vt == VT_EMPTY && aux == nullptr;
       }},
      {"GetValueCalcInput", 7,
       [](AcpBaseRecord& r) {
         Var v(r.GetValueCalcInput(kAttr, "Input"));
         return v.get().vt == VT_EMPTY;
       }},
      {"SetValue", 12,
       [](AcpBaseRecord& r) {
         Var v(coretest::R8(2.0));
         r.SetValue(kAttr, v.get());
         // The read goes through slot 10, not the failed slot, so it answers the earlier 1.0.
         Var back(r.GetValue(kAttr, nullptr));
         return back.get().vt == VT_R8 && back.get().dblVal == 1.0;
       }},
      {"GetReference", 11, [](AcpBaseRecord& r) { return r.GetReference(kAttr) == nullptr; }},
      {"CallMethod", 13,
       [](AcpBaseRecord& r) {
         Var v(r.CallMethod(kMethod, 0, nullptr));
         return v.get().vt == VT_EMPTY;
       }},
      {"CallMethodPath", 14,
       [](AcpBaseRecord& r) {
         VARIANT path[2] = {coretest::Text(kAttr), coretest::Text(kMethod)};
         Var v(r.CallMethodPath(2, path, 0, nullptr));
         VariantClear(&path[0]);
         VariantClear(&path[1]);
         return v.get().vt == VT_EMPTY;
       }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // Set for every row, so a method call that reached the database without failing would answer a
    // non-empty value.
    adbtest::SetMethodAnswer(kMethod, coretest::I4(1));
    adbtest::FailSlot(Iface::Record, r.slot, kFail, "swallowed", 1);
    // The failing slot also leaves overflow and invalid raised, so the proxy must clear them on
    // the error path too.
    adbtest::RaiseFloatingPoint(FE_OVERFLOW | FE_INVALID, Iface::Record, r.slot);
    bool empty = false;
    EXPECT_NO_THROW(empty = r.callIsEmpty(a));
    EXPECT_TRUE(empty);
    EXPECT_FALSE(coretest::FpFlagsSet());
    // Undoes this row's injections before the next row.
    adbtest::RaiseFloatingPoint(0);
    adbtest::ClearFailures();
    adbtest::ClearMethodAnswers();
  }
}

TEST_F(RecordTest, SuccessfulCallsClearTheFloatingPointStatus) {
  AcpBaseRecord a(top_, kClass);
  // The fake is set to raise divide-by-zero and inexact; each successful call below must still
  // leave no flag set.
  adbtest::RaiseFloatingPoint(FE_DIVBYZERO | FE_INEXACT);
  Var v(coretest::R8(1.0));
  a.SetValue(kAttr, v.get());
  EXPECT_FALSE(coretest::FpFlagsSet());
  Var r(a.GetValue(kAttr, nullptr));
  EXPECT_FALSE(coretest::FpFlagsSet());
  Var m(a.CallMethod(kMethod, 1, v.p()));
  EXPECT_FALSE(coretest::FpFlagsSet());
}

// Delete calls record slot 13 with the delete text and a null argument array. It unbinds the proxy
// but keeps the GUID, and the proxy holds its reference until it is assigned or destroyed.
TEST_F(RecordTest, DeleteUnbindsAndKeepsTheGuid) {
  AcpBaseRecord a(top_, kClass);
  AcpBaseRecord other(a);
  IAdbRecord* rec = a.Record();
  const std::string guid = a.Guid();
  adbtest::ClearCalls();
  // Makes the delete call itself raise overflow, so the check after it shows a successful delete
  // clears the status.
  adbtest::RaiseFloatingPoint(FE_OVERFLOW, Iface::Record, 13);
  a.Delete();
  EXPECT_FALSE(coretest::FpFlagsSet());
  EXPECT_EQ(a.Record(), nullptr);
  EXPECT_EQ(a.Guid(), guid);
  EXPECT_TRUE(adbtest::RecordDeleted(rec));
  auto calls = adbtest::CallsOf(Iface::Record, 13);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texts.at(0), kDelete);
  EXPECT_TRUE(calls[0].argsNull);  // a null argument array
  EXPECT_EQ(Refs(rec), 2);         // the copy's, and the one the deleted proxy keeps
  // Once unbound, the proxy answers empty.
  Var v(a.GetValue(kAttr, nullptr));
  EXPECT_EQ(v.get().vt, VT_EMPTY);
  AcpBaseRecord copy(a);  // a copy of a deleted proxy is unbound and takes nothing
  EXPECT_EQ(copy.Record(), nullptr);
  EXPECT_EQ(Refs(rec), 2);
  // Assigning another proxy is what releases the reference the deleted proxy kept.
  a = AcpBaseRecord(static_cast<IAdbRecord*>(nullptr), false);
  EXPECT_EQ(Refs(rec), 1);  // given up once the proxy is assigned
}

// Another proxy of the record (another thread's handle) deleted it first: until
// this proxy is told so by a delete of its own, it stays bound, and so does a copy
// of it, whose reads answer no value. The delete is no error, deletes nothing more,
// and leaves this proxy unbound.
TEST_F(RecordTest, ADeleteOfARecordDeletedThroughAnotherProxyUnbindsIt) {
  AcpBaseRecord a(top_, kClass);
  AcpBaseRecord b(a.Record(), true);
  IAdbRecord* rec = a.Record();
  // DeleteRecord answers true when this very call deleted the record.
  EXPECT_TRUE(a.DeleteRecord());
  EXPECT_EQ(b.Record(), rec);
  {
    AcpBaseRecord copy(b);
    EXPECT_EQ(copy.Record(), rec);
    Var v(copy.GetValue(kAttr, nullptr));
    EXPECT_EQ(v.get().vt, VT_EMPTY);
    Var w(b.GetValue(kAttr, nullptr));
    EXPECT_EQ(w.get().vt, VT_EMPTY);
  }
  // b's own delete answers false because the record is already gone, and that call is what unbinds
  // b.
  EXPECT_FALSE(b.DeleteRecord());
  EXPECT_EQ(b.Record(), nullptr);
  // Delete on the now unbound b raises nothing.
  EXPECT_NO_THROW(b.Delete());
  EXPECT_TRUE(adbtest::RecordDeleted(rec));
  EXPECT_EQ(Refs(rec), 2);  // kept by each deleted proxy until it goes
}

// A failing delete raises with the method's code and message. It leaves the flag raised and keeps
// the proxy bound, holding its single reference.
TEST_F(RecordTest, FailingDeleteRaisesAndStaysBound) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  adbtest::FailMethod(kDelete, kFail, "locked", 1);
  adbtest::RaiseFloatingPoint(FE_OVERFLOW, Iface::Record, 13);
  coretest::ExpectRaised([&] { a.Delete(); }, kFail, AdbComInterfaces::IID_IAdbRecord, "locked");
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));  // not cleared after an error
  EXPECT_EQ(a.Record(), rec);
  EXPECT_FALSE(adbtest::RecordDeleted(rec));
  EXPECT_EQ(Refs(rec), 1);
}

// Calls through the proxy while its delete runs (a caller let in by the delete
// stands for another thread) reach the record: when the delete then fails, the
// read answered the value and the write landed, and a second delete meanwhile
// called nothing.
TEST_F(RecordTest, CallsRacingADeleteThatFailsReachTheRecord) {
  AcpBaseRecord a(top_, kClass);
  IAdbRecord* rec = a.Record();
  Var first(coretest::R8(1.5));
  a.SetValue(kAttr, first.get());
  IAdbRecord* bound = nullptr;
  VARTYPE readType = VT_EMPTY;
  double readValue = 0;
  int deletes = 0;
  // Inside the delete, the fake makes a read, a write and a nested delete through the same proxy,
  // then fails. Later calls answer S_OK without doing anything.
  adbtest::SetMethodFunction(kDelete, [&](const adbtest::MethodCall&, VARIANT*) {
    // Guards re-entry: without it, the nested delete would run this body again.
    if (++deletes > 1) return S_OK;
    bound = a.Record();
    Var read(a.GetValue(kAttr, nullptr));
    readType = read.get().vt;
    readValue = read.get().dblVal;
    Var second(coretest::R8(2.5));
    a.SetValue(kAttr, second.get());
    // A second delete while the first is still running; deletes staying at 1 shows it made no
    // database call.
    a.Delete();
    return kFail;
  });
  EXPECT_THROW(a.Delete(), _com_error);
  adbtest::ClearMethodAnswers();
  EXPECT_EQ(deletes, 1);
  EXPECT_EQ(bound, rec);
  EXPECT_EQ(readType, VT_R8);
  // The read made inside the delete saw the value written before it.
  EXPECT_EQ(readValue, 1.5);
  EXPECT_EQ(a.Record(), rec);
  Var after(a.GetValue(kAttr, nullptr));
  EXPECT_EQ(after.get().vt, VT_R8);
  // The write made inside the delete landed, so after the failure the record holds 2.5.
  EXPECT_EQ(after.get().dblVal, 2.5);
  EXPECT_FALSE(adbtest::RecordDeleted(rec));
  EXPECT_EQ(Refs(rec), 1);
}

// Each call makes a new manager. On a thread that did not initialise COM, the factory answers
// null.
TEST_F(RecordTest, ManagerNeedsCoInitializeOnTheThread) {
  IAdbManager* here = AcpFactory::Manager();
  ASSERT_NE(here, nullptr);
  IAdbManager* again = AcpFactory::Manager();
  EXPECT_NE(again, here);  // a new manager on every call
  again->Release();
  here->Release();
  // Non-null sentinel, so the check shows the thread really stored null.
  IAdbManager* there = reinterpret_cast<IAdbManager*>(0x1);
  std::thread([&there] { there = AcpFactory::Manager(); }).join();
  EXPECT_EQ(there, nullptr);
}

// A failed creation and an unregistered class both give null; once the class is registered again,
// creation succeeds.
TEST_F(RecordTest, FailedManagerCreationAnswersNull) {
  adbtest::FailCreation(E_OUTOFMEMORY);
  EXPECT_EQ(AcpFactory::Manager(), nullptr);
  // S_OK lifts the injected failure, so only the revoked class can make the next creation fail.
  adbtest::FailCreation(S_OK);
  adbtest::RevokeClass();
  EXPECT_EQ(AcpFactory::Manager(), nullptr);
  adbtest::RegisterClass();
  IAdbManager* m = AcpFactory::Manager();
  ASSERT_NE(m, nullptr);
  m->Release();
}

// The argument arrays the database receives: one dimension, lower bound 0,
// VT_VARIANT elements, as many as the caller passed.
TEST_F(RecordTest, ArgumentArraysAreOneDimensionalVariantVectorsFromZero) {
  AcpBaseRecord a(top_, kClass);
  struct Seen {
    // Defaults differ from every expected value, so a call whose array was never inspected fails
    // the checks.
    bool null = true;
    UINT dims = 0;
    VARTYPE vt = VT_EMPTY;
    LONG lower = -1;
    LONG upper = -2;
  };
  std::vector<Seen> seen;
  adbtest::SetMethodFunction(kMethod, [&seen](const adbtest::MethodCall& call, VARIANT*) {
    Seen s;
    if (call.args) {
      s.null = false;
      s.dims = SafeArrayGetDim(call.args);
      SafeArrayGetVartype(call.args, &s.vt);
      SafeArrayGetLBound(call.args, 1, &s.lower);
      SafeArrayGetUBound(call.args, 1, &s.upper);
    }
    seen.push_back(s);
    return S_OK;
  });
  Var args[3] = {Var(coretest::I4(1)), Var(coretest::Text("two")), Var(coretest::R8(3.0))};
  VARIANT raw[3] = {args[0].get(), args[1].get(), args[2].get()};
  VARIANT path[2] = {coretest::Text(kAttr), coretest::Text(kMethod)};
  struct Row {
    const char* label;
    std::function<VARIANT()> call;
    LONG count;
  };
  const Row rows[] = {
      {"method, none", [&] { return a.CallMethod(kMethod, 0, nullptr); }, 0},
      {"method, three", [&] { return a.CallMethod(kMethod, 3, raw); }, 3},
      {"path, none", [&] { return a.CallMethodPath(2, path, 0, nullptr); }, 0},
      {"path, two", [&] { return a.CallMethodPath(2, path, 2, raw); }, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    seen.clear();
    Var answer(r.call());
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].null);
    EXPECT_EQ(seen[0].dims, 1u);
    EXPECT_EQ(seen[0].vt, VT_VARIANT);
    EXPECT_EQ(seen[0].lower, 0);
    // The upper bound is count - 1, so with no arguments it is -1: an empty array rather than a
    // null one.
    EXPECT_EQ(seen[0].upper, r.count - 1);
  }
  // The path texts were owned here, so they are freed by hand.
  VariantClear(&path[0]);
  VariantClear(&path[1]);
}

}  // namespace

// Two threads delete one record through two proxies at once: neither raises, exactly
// one deleted it, and both proxies are unbound.
TEST_F(RecordTest, TwoProxiesDeletingOneRecordAtOnceDeleteItOnce) {
  // Repeated twenty times to give the two threads several chances to overlap.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    AcpBaseRecord a(top_, kClass);
    AcpBaseRecord b(a.Record(), true);
    IAdbRecord* rec = a.Record();
    bool deleted[2] = {false, false};
    bool raised[2] = {false, false};
    // Records, per proxy, whether its delete answered true or raised.
    auto run = [&](AcpBaseRecord& p, int i) {
      try {
        deleted[i] = p.DeleteRecord();
      } catch (...) {
        raised[i] = true;
      }
    };
    std::thread t(run, std::ref(b), 1);
    run(a, 0);
    t.join();
    EXPECT_FALSE(raised[0] || raised[1]);
    // Exactly one of the two reports having deleted the record.
    EXPECT_NE(deleted[0], deleted[1]);
    EXPECT_EQ(a.Record(), nullptr);
    EXPECT_EQ(b.Record(), nullptr);
    EXPECT_TRUE(adbtest::RecordDeleted(rec));
    // Each unbound proxy still keeps its reference until it is destroyed.
    EXPECT_EQ(Refs(rec), 2);
  }
}

// A caller let in at the start of a delete deletes the record through another proxy:
// the delete it was let in at raises nothing and answers that it deleted nothing.
TEST_F(RecordTest, ADeleteWhoseRecordACallerLetInDeletesAnswersFalse) {
  AcpBaseRecord a(top_, kClass);
  AcpBaseRecord b(a.Record(), true);
  IAdbRecord* rec = a.Record();
  bool inner = false;
  // Runs b's delete once when slot 13 is reached, that is, while a's delete is in progress.
  adbtest::ActAtSlot(adbtest::Iface::Record, 13, [&] { inner = b.DeleteRecord(); }, 1);
  bool outer = true;
  EXPECT_NO_THROW(outer = a.DeleteRecord());
  EXPECT_TRUE(inner);
  EXPECT_FALSE(outer);
  EXPECT_EQ(a.Record(), nullptr);
  EXPECT_TRUE(adbtest::RecordDeleted(rec));
  EXPECT_EQ(Refs(rec), 2);
}
