// Unit conversion and unit procedures: what each method sends and what ConvertTo returns.
#include <string>
#include <vector>

#include "records/data/unit_conversion.h"
#include "records_test_util.h"

namespace {

using rectest::RecordsTest;

// Runs on the shared fixture, so each test gets a new database top and an empty call log.
class UnitConversionTest : public RecordsTest {};

TEST_F(UnitConversionTest, ClassGuidsAndMembers) {
  {
    // The inner scope ends the conversion object before the procedure is made; each class is
    // checked only at its first and last bound member.
    AcpUnitConversion conv = AcpUnitConversion::Create(top_);
    EXPECT_EQ(adbtest::RecordClass(conv.Record()), "2004D2C2-0A3C-44A1-B138-9EF107C43232");
    EXPECT_STREQ(conv.Attr1.AttributeGuid(), "3ed8c87e-5770-44fb-b826-9f749f0dec21");
    EXPECT_STREQ(conv.Attr5.AttributeGuid(), "065b440a-73ca-4d92-9460-aaafc04c69e2");
  }
  AcpUnitProcedure proc = AcpUnitProcedure::Create(top_);
  EXPECT_EQ(adbtest::RecordClass(proc.Record()), "dbd1aa99-8ffc-48e9-949b-23b44635e6f0");
  EXPECT_STREQ(proc.Attr1.AttributeGuid(), "f4f9a2a6-85aa-4dc3-a082-325a5ca82b37");
  EXPECT_STREQ(proc.Attr7.AttributeGuid(), "b54e97d4-da60-4864-8a3a-5ff19948a9f1");
}

TEST_F(UnitConversionTest, ConvertToSendsOneRealAndReturnsTheAnswer) {
  AcpUnitConversion conv = AcpUnitConversion::Create(top_);
  // With no answer registered, both the unbound Empty proxy and a bound record return 1e38, so the
  // later 37.5 can only come from the registered answer.
  EXPECT_EQ(AcpUnitConversion::Empty.ConvertTo(3.0), 1e38);
  EXPECT_EQ(conv.ConvertTo(3.0), 1e38);
  adbtest::SetMethodAnswer("892b0fbd-3f44-4d06-8e73-d45fcf6ac920", acptest::Var::R8(37.5));
  // Drops the calls logged by the ConvertTo calls above, so the log holds only the next call.
  adbtest::ClearCalls();
  EXPECT_EQ(conv.ConvertTo(3.0), 37.5);
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  // The single letter D means exactly one VT_R8 argument; asserting first keeps the args[0] read
  // in range.
  ASSERT_EQ(rectest::Letters(calls[0].args), "D");
  EXPECT_EQ(calls[0].args[0].r, 3.0);
}

// The real stands last in StartStep and second in ForcedDone; AddValue sends nine.
TEST_F(UnitConversionTest, UnitProcedureMethodsSendTheirFieldsInOrder) {
  AcpUnitProcedure proc = AcpUnitProcedure::Create(top_);
  struct Case {
    const char* guid;
    void (*call)(AcpUnitProcedure& p);
    const char* letters;
  } cases[] = {
      {"778ebb33-fa07-46d7-8ff8-4791ce4e9129",
       [](AcpUnitProcedure& p) { p.AddValue("a", "b", 3.5, 4.5, "e", "f", 7.5, 8, "i"); }, "SSDDSSDIS"},
      {"a415cb72-6cfa-4600-801b-6f9101037cbb", [](AcpUnitProcedure& p) { p.ForcedDone("s", 2.5, "u"); }, "SDS"},
      {"c39e345b-08cd-4674-9843-dcbff580ae54", [](AcpUnitProcedure& p) { p.StartStep("s", "n", 1.5); }, "SSD"},
  };
  // Each case is sent twice: once on the bound procedure, which must log one call with the case's
  // GUID and argument kinds, and once on Empty, which must log none.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    adbtest::ClearCalls();
    c.call(proc);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    EXPECT_EQ(rectest::Letters(calls[0].args), c.letters);
    // Cleared again so the bound call is not counted against Empty.
    adbtest::ClearCalls();
    c.call(AcpUnitProcedure::Empty);
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
  adbtest::ClearCalls();
  // Letters checks only the argument kinds, so AddValue is sent once more to check values at both
  // ends and at the real and integer positions; the eighth argument 8, for example, must arrive as
  // an integer.
  proc.AddValue("a", "b", 3.5, 4.5, "e", "f", 7.5, 8, "i");
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].args.size(), 9u);
  EXPECT_EQ(calls[0].args[0].text, "a");
  EXPECT_EQ(calls[0].args[3].r, 4.5);
  EXPECT_EQ(calls[0].args[6].r, 7.5);
  EXPECT_EQ(calls[0].args[7].i, 8);
  EXPECT_EQ(calls[0].args[8].text, "i");
}

}  // namespace
