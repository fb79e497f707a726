// Attribute members: reads, writes and their sentinels, the qualified real, unit
// rows and access names, and binding.
#include <gtest/gtest.h>

#include <cfenv>
#include <functional>
#include <string>
#include <vector>

#include "core/members.h"
#include "tests/core/core_test_util.h"

namespace {

using adbtest::Iface;
using coretest::CoreTest;
using coretest::Var;

// The class and attribute GUIDs the Sample members bind to; kQual backs three members that differ
// only in their qualifier.
constexpr const char* kMembersClass = "7C0FFEE0-1111-4222-8333-444455556666";
constexpr const char* kReal = "10000000-0000-4000-8000-000000000001";
constexpr const char* kInt = "10000000-0000-4000-8000-000000000002";
constexpr const char* kBool = "10000000-0000-4000-8000-000000000003";
constexpr const char* kText = "10000000-0000-4000-8000-000000000004";
constexpr const char* kQual = "10000000-0000-4000-8000-000000000005";
// kUnitRow and kAccessName name the record methods that unitRow() and KxAccessName() call through
// the logged slot 13, each with the attribute GUID as its one BSTR argument.
constexpr const char* kUnitRow = "E418B3BF-CE7E-4158-93C8-4D4E7DB6FC56";
constexpr const char* kAccessName = "606098A3-FB0E-49BB-9675-C406B3ECF2BD";
// The HRESULT the tests inject into failing database calls.
constexpr HRESULT kMembersFail = static_cast<HRESULT>(0x80045678);

// A record object as the generated classes make them: members bound in Initialize.
struct Sample : AcpBaseRecord {
  AcpReal real;
  AcpInteger integer;
  AcpBool flag;
  AcpString text;
  AcpReal qualPlain;
  AcpIOQualReal qualCalculated;
  AcpIOQualReal qualInput;

  // A null top gives an unbound owner, whose members answer sentinels without calling the
  // database.
  explicit Sample(IAdbTop* top) : AcpBaseRecord(top, kMembersClass) { Initialize(); }
  // The copy works on the same record as the other object, and Initialize binds every member to
  // this new object rather than to the source, so reads through either see the same stored values.
  Sample(const Sample& other) : AcpBaseRecord(other) { Initialize(); }
  // Members are bound before the base Initialize runs; qualCalculated and qualInput share kQual
  // with qualPlain and reach the database by a path of the GUID and their qualifier.
  void Initialize() {
    real.Initialize(this, kReal);
    integer.Initialize(this, kInt);
    flag.Initialize(this, kBool);
    text.Initialize(this, kText);
    qualPlain.Initialize(this, kQual);
    qualCalculated.Initialize(this, kQual, "Calculated");
    qualInput.Initialize(this, kQual, "Input");
    AcpBaseRecord::Initialize();
  }
};

class MembersTest : public CoreTest {};

// With no top every read must answer its type's sentinel, and every write or clear must be dropped
// without throwing.
TEST_F(MembersTest, MembersOfAnUnboundOwnerAnswerSentinelsAndChangeNothing) {
  Sample s(nullptr);
  adbtest::ClearCalls();
  // An overflow flag raised before the reads must be gone after them, so the reads reset the
  // floating-point status even on an unbound owner.
  std::feraiseexcept(FE_OVERFLOW);
  EXPECT_EQ(static_cast<double>(s.real), 1e38);
  EXPECT_EQ(static_cast<int>(s.integer), 99999999);
  EXPECT_FALSE(static_cast<bool>(s.flag));
  EXPECT_EQ(static_cast<AString>(s.text).CValue(), nullptr);
  EXPECT_EQ(static_cast<double>(s.qualInput), 1e38);
  EXPECT_FALSE(coretest::FpFlagsSet());
  for (bool isNull : {s.real.isNull(), s.integer.isNull(), s.flag.isNull(), s.qualCalculated.isNull()}) {
    EXPECT_TRUE(isNull);
  }
  EXPECT_EQ(s.real.unitRow(), 99999999);
  EXPECT_EQ(s.qualInput.unitRow(), 99999999);
  AString name = s.real.KxAccessName();
  ASSERT_NE(name.CValue(), nullptr);  // an empty text, not no text
  EXPECT_STREQ(name.CValue(), "");
  EXPECT_NO_THROW({
    s.real = 1.0;
    s.integer = 2;
    s.flag = true;
    s.text = "x";
    s.qualInput = 3.0;
    s.real.clear();
    s.integer.clear();
    s.flag.clear();
    s.qualCalculated.clear();
  });
  // Nothing above reached the database: the call log cleared at the start stays empty.
  EXPECT_TRUE(adbtest::Calls().empty());
}

// What each member reads from each kind of stored value.
TEST_F(MembersTest, ReadsTakeOnlyTheirOwnType) {
  // Each row stores one value under all four attributes and then reads it through every member;
  // only the member of the matching type takes it, and the others answer their sentinel.
  Sample s(top_);
  struct Row {
    const char* label;
    VARIANT stored;  // VT_EMPTY: nothing stored
    double real;
    int integer;
    bool flag;
    const char* text;
    bool isNull;
  };
  Row rows[] = {
      {"nothing", coretest::Empty(), 1e38, 99999999, false, nullptr, true},
      {"null", coretest::Null(), 1e38, 99999999, false, nullptr, true},
      {"R8", coretest::R8(2.5), 2.5, 99999999, false, nullptr, false},
      {"I4", coretest::I4(7), 1e38, 7, false, nullptr, false},
      {"stored integer sentinel", coretest::I4(99999999), 1e38, 99999999, false, nullptr, false},
      {"BOOL -1", coretest::Bool(-1), 1e38, 99999999, true, nullptr, false},
      {"BOOL 0", coretest::Bool(0), 1e38, 99999999, false, nullptr, false},
      {"text", coretest::Text("abc"), 1e38, 99999999, false, "abc", false},
      {"text of a number", coretest::Text("3.5"), 1e38, 99999999, false, "3.5", false},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    for (const char* attr : {kReal, kInt, kBool, kText}) {
      // For the "nothing" row the attributes are cleared instead of stored: three members by
      // clear(), and the text by writing an empty VARIANT.
      if (r.stored.vt == VT_EMPTY) {
        s.real.clear();
        s.integer.clear();
        s.flag.clear();
        Var empty;
        s.SetValue(kText, empty.get());
      } else {
        adbtest::SetStoredValue(s.Record(), attr, r.stored);
      }
    }
    EXPECT_EQ(static_cast<double>(s.real), r.real);
    EXPECT_EQ(static_cast<int>(s.integer), r.integer);
    EXPECT_EQ(static_cast<bool>(s.flag), r.flag);
    AString t = s.text;
    if (r.text) {
      ASSERT_NE(t.CValue(), nullptr);
      EXPECT_STREQ(t.CValue(), r.text);
    } else {
      EXPECT_EQ(t.CValue(), nullptr);
    }
    EXPECT_EQ(s.real.isNull(), r.isNull);
    EXPECT_EQ(s.integer.isNull(), r.isNull);
    EXPECT_EQ(s.flag.isNull(), r.isNull);
    // The row owns its VARIANT; clearing it frees the BSTR of the text rows, which the fixture's
    // leak checks would otherwise report.
    VariantClear(&r.stored);
  }
}

TEST_F(MembersTest, WritesSendTheDocumentedVariants) {
  Sample s(top_);
  adbtest::ClearCalls();
  // Each assignment returns the value assigned. Slot 12 is the record's value write, and its log
  // must hold one entry per write or clear, in the order made.
  EXPECT_EQ(s.real = 1.25, 1.25);
  EXPECT_EQ(s.integer = -3, -3);
  EXPECT_EQ(s.flag = true, true);
  EXPECT_EQ(s.flag = false, false);
  const char* hello = "hello";
  EXPECT_EQ(s.text = hello, hello);
  // A null text is sent as a VT_BSTR whose pointer is null (checked through calls[5]), not as
  // VT_EMPTY.
  EXPECT_EQ(s.text = nullptr, nullptr);
  // clear() goes through the same write, with a VT_EMPTY value.
  s.real.clear();
  auto calls = adbtest::CallsOf(Iface::Record, 12);
  const std::vector<std::pair<std::string, std::string>> expected = {
      {kReal, "R8 1.25"},  {kInt, "I4 -3"},       {kBool, "BOOL 1"},     {kBool, "BOOL 0"},
      {kText, "BSTR \"hello\""}, {kText, "BSTR null"}, {kReal, "EMPTY"},
  };
  ASSERT_EQ(calls.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(calls[i].texts.at(0), expected[i].first);
    EXPECT_EQ(calls[i].value.Describe(), expected[i].second);
  }
  EXPECT_EQ(calls[5].value.vt, VT_BSTR);
  EXPECT_TRUE(calls[5].value.null);
}

// Slot 10 is the plain read. With it failing, reads answer sentinels and isNull reports true, and
// the floating-point flag the failing call raises is cleared.
TEST_F(MembersTest, ReadsAndWritesSwallowDatabaseErrors) {
  Sample s(top_);
  s.real = 5.0;
  adbtest::FailSlot(Iface::Record, 10, kMembersFail);
  adbtest::RaiseFloatingPoint(FE_INVALID);
  EXPECT_EQ(static_cast<double>(s.real), 1e38);
  EXPECT_EQ(static_cast<int>(s.integer), 99999999);
  EXPECT_TRUE(s.real.isNull());
  EXPECT_FALSE(coretest::FpFlagsSet());
  adbtest::ClearFailures();
  // Failed writes and clears (slot 12) throw nothing and leave the stored 5.0 untouched.
  adbtest::FailSlot(Iface::Record, 12, kMembersFail);
  EXPECT_NO_THROW(s.real = 6.0);
  EXPECT_NO_THROW(s.real.clear());
  adbtest::ClearFailures();
  EXPECT_EQ(static_cast<double>(s.real), 5.0);
  // Failing method calls give the unit-row sentinel and an empty access name.
  adbtest::FailMethod(kUnitRow, kMembersFail);
  adbtest::FailMethod(kAccessName, kMembersFail);
  EXPECT_EQ(s.real.unitRow(), 99999999);
  EXPECT_STREQ(s.real.KxAccessName().CValue(), "");
  EXPECT_FALSE(coretest::FpFlagsSet());
}

TEST_F(MembersTest, QualifiedRealGoesByPathAndRaises) {
  Sample s(top_);
  adbtest::ClearCalls();
  // Writes of a qualified member use slot 9 with a two-element path of GUID and qualifier, and
  // reads use slot 7. Two path reads are logged, qualInput's read and qualCalculated's isNull;
  // qualPlain's isNull takes the plain read.
  s.qualInput = 12.5;
  EXPECT_EQ(static_cast<double>(s.qualInput), 12.5);
  EXPECT_TRUE(s.qualCalculated.isNull());  // kept apart by the database
  EXPECT_TRUE(s.qualPlain.isNull());
  auto writes = adbtest::CallsOf(Iface::Record, 9);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(coretest::PathTexts(writes[0]), (std::vector<std::string>{kQual, "Input"}));
  EXPECT_EQ(writes[0].value.Describe(), "R8 12.5");
  auto reads = adbtest::CallsOf(Iface::Record, 7);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(coretest::PathTexts(reads[1]), (std::vector<std::string>{kQual, "Calculated"}));

  // The plain member of the triple reads and writes the attribute itself.
  s.qualPlain = 1.0;
  // Writing the plain member leaves the Input-qualified value as it was.
  EXPECT_EQ(static_cast<double>(s.qualInput), 12.5);
  // clear writes VT_EMPTY to the attribute itself, without the qualifier.
  adbtest::ClearCalls();
  s.qualInput.clear();
  auto clears = adbtest::CallsOf(Iface::Record);
  ASSERT_EQ(clears.size(), 1u);
  EXPECT_EQ(clears[0].slot, 12);
  EXPECT_EQ(clears[0].texts.at(0), kQual);
  EXPECT_EQ(clears[0].value.vt, VT_EMPTY);
  EXPECT_TRUE(s.qualPlain.isNull());

  struct Row {
    const char* label;
    int slot;
    std::function<void()> call;
  };
  // Unlike plain members, qualified ones let database failures out as _com_error, carrying the
  // HRESULT, the record's IID and the database's description.
  const Row rows[] = {
      {"read", 7, [&] { (void)static_cast<double>(s.qualCalculated); }},
      {"isNull", 7, [&] { (void)s.qualInput.isNull(); }},
      {"write", 9, [&] { s.qualInput = 1.0; }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    adbtest::FailSlot(Iface::Record, r.slot, kMembersFail, "path refused", 1);
    coretest::ExpectRaised(r.call, kMembersFail, AdbComInterfaces::IID_IAdbRecord, "path refused");
    // The path array is freed on the way out (checked at teardown).
  }
}

TEST_F(MembersTest, QualifiedRealClearsTheFloatingPointStatusOnlyOnSuccess) {
  Sample s(top_);
  // The slot-9 call is made to raise an overflow flag. A successful write clears it; a failing
  // write throws before clearing, so the flag is still set afterwards.
  adbtest::RaiseFloatingPoint(FE_OVERFLOW, Iface::Record, 9);
  s.qualInput = 2.0;
  EXPECT_FALSE(coretest::FpFlagsSet());
  adbtest::FailSlot(Iface::Record, 9, kMembersFail, "x", 1);
  EXPECT_THROW(s.qualInput = 3.0, _com_error);
  EXPECT_TRUE(std::fetestexcept(FE_OVERFLOW));
  // Clears the flag left on purpose, so the checks that follow start clean.
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST_F(MembersTest, UnitRowAndAccessNameAskTheRecord) {
  Sample s(top_);
  adbtest::SetUnitRow(kReal, 14);
  adbtest::SetAccessName(kReal, "TEMP");
  adbtest::SetUnitRow(kQual, 3);
  adbtest::ClearCalls();
  // The qualified member asks for the unit row of its attribute alone; its qualifier is not
  // passed.
  EXPECT_EQ(s.real.unitRow(), 14);
  EXPECT_EQ(s.qualCalculated.unitRow(), 3);
  EXPECT_STREQ(s.real.KxAccessName().CValue(), "TEMP");
  // Nothing set: VT_EMPTY answers give the sentinel and an empty text.
  EXPECT_STREQ(s.integer.KxAccessName().CValue(), "");
  // Four method calls are expected: two unit rows, each with the attribute GUID as its only
  // argument, then two access names.
  auto calls = adbtest::CallsOf(Iface::Record, 13);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].texts.at(0), kUnitRow);
  EXPECT_EQ(coretest::Described(calls[0].args), (std::vector<std::string>{std::string("BSTR \"") + kReal + "\""}));
  EXPECT_EQ(calls[1].texts.at(0), kUnitRow);
  EXPECT_EQ(coretest::Described(calls[1].args), (std::vector<std::string>{std::string("BSTR \"") + kQual + "\""}));
  EXPECT_EQ(calls[2].texts.at(0), kAccessName);
  EXPECT_EQ(calls[3].texts.at(0), kAccessName);
  // A member bound directly to kInt, for which no unit row was set, gets the sentinel.
  AcpReal noRow(&s, kInt);
  EXPECT_EQ(noRow.unitRow(), 99999999);
}

TEST_F(MembersTest, NonIntegerUnitRowAndNonTextAccessName) {
  Sample s(top_);
  // Answers of the wrong type are not converted: an R8 unit row gives the sentinel, and an I4
  // access name gives an empty text.
  adbtest::SetMethodAnswer(kUnitRow, coretest::R8(4.0));
  Var number(coretest::I4(9));
  adbtest::SetMethodAnswer(kAccessName, number.get());
  EXPECT_EQ(s.real.unitRow(), 99999999);
  EXPECT_STREQ(s.real.KxAccessName().CValue(), "");
}

TEST_F(MembersTest, CopyAssignmentRebindsNotCopiesTheValue) {
  Sample a(top_);
  Sample b(top_);
  a.real = 1.0;
  b.real = 2.0;
  a.integer = 10;
  b.integer = 20;
  // Assigning the value read from b writes it into a's record.
  a.integer = static_cast<int>(b.integer);
  EXPECT_EQ(a.integer.Owner(), &a);
  Var written(a.GetValue(kInt, nullptr));
  EXPECT_EQ(written.get().lVal, 20);
  // A read sentinel is written as a value like any other.
  a.integer = AcpInteger::missing();
  EXPECT_FALSE(a.integer.isNull());
  EXPECT_EQ(static_cast<int>(a.integer), 99999999);
  // Assigning the member rebinds a's member to b's record.
  AcpReal& returned = (a.real = b.real);
  EXPECT_EQ(&returned, &a.real);
  EXPECT_EQ(a.real.Owner(), &b);
  a.real = 3.0;
  EXPECT_EQ(static_cast<double>(b.real), 3.0);
  Var stillOne(a.GetValue(kReal, nullptr));
  EXPECT_EQ(stillOne.get().dblVal, 1.0);

  // A default-constructed qualified member takes the GUID, qualifier and owner of the one assigned
  // to it.
  AcpIOQualReal q;
  q = a.qualInput;
  EXPECT_STREQ(q.AttributeGuid(), kQual);
  EXPECT_STREQ(q.Qualifier(), "Input");
  EXPECT_EQ(q.Owner(), &a);
}

TEST_F(MembersTest, BindingCopiesTheGuidText) {
  char guid[64] = "20000000-0000-4000-8000-000000000009";
  AcpBaseRecord owner(static_cast<IAdbRecord*>(nullptr), false);
  // The member keeps its own copy of the GUID text, so changing the source buffer afterwards has
  // no effect.
  AcpReal m(&owner, guid);
  guid[0] = 'X';
  EXPECT_STREQ(m.AttributeGuid(), "20000000-0000-4000-8000-000000000009");
  // Copying as the base type keeps both the owner and the GUID.
  AcpVariableBase copy(m);
  EXPECT_EQ(copy.Owner(), &owner);
  EXPECT_STREQ(copy.AttributeGuid(), m.AttributeGuid());
  // A text too long for the field is cut, never overflowed.
  const std::string tooLong(100, 'g');
  AcpString s(&owner, tooLong.c_str());
  // Only the first 63 characters of the longer text are kept.
  EXPECT_EQ(std::string(s.AttributeGuid()), tooLong.substr(0, 63));
}

TEST_F(MembersTest, ViewsOfTheOwnerSeeTheSameValues) {
  Sample a(top_);
  // The copy constructor makes a second object over the same record, so a write through one is
  // read through the other.
  Sample view(a);
  a.real = 8.5;
  EXPECT_EQ(static_cast<double>(view.real), 8.5);
}

}  // namespace
