// The sibling product's records: class GUIDs as written (the lower-case ones above
// all), the case's remote methods, the one valve attribute, and the deepest chains.
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/columns/columns.h"
#include "records/columns/tray_sections.h"
#include "records/data/unit_conversion.h"
#include "records/shared/zt_case.h"
#include "records/shared/zt_generic.h"
#include "records/shared/zt_shared.h"
#include "records/shared/zt_sulfur.h"
#include "tests/records/columns_data/records_test_util.h"

namespace {

using rectest::RecordsTest;

// A sibling-product record is its generic base plus a class GUID (the valve alone adds
// one attribute).
static_assert(sizeof(AcpZtMixer) == sizeof(AcpMixer));
static_assert(sizeof(AcpZtShortCutDistillation) == sizeof(AcpShortCutDistillation));
static_assert(sizeof(AcpZtSulfurRecoveryUnit) == sizeof(AcpSulfurRecoveryUnit));
static_assert(sizeof(AcpZtPumpCurve) == sizeof(AcpPumpCurve));
// Only a strict inequality is checked, so this holds whatever the size of the added attribute.
// OwnMembersFollowTheInheritedOnes pins that attribute down by its GUID.
static_assert(sizeof(AcpZtValve) > sizeof(AcpValve));

// The flat interfaces call the case's stubs on any record proxy.
static_assert(std::is_same_v<decltype(&AcpStubs::AcpZtCase_AddAnalysis),
                             void (*)(AcpBaseRecord&, const AcpBaseRecord&, AString)>);
// Unlike the other two case stubs, rename takes no record argument, just two strings. That is why
// its row below expects the letters "SS" and reaches the non-dispatch branch of the loop.
static_assert(std::is_same_v<decltype(&AcpStubs::AcpZtCase_RenameAnalysis), void (*)(AcpBaseRecord&, AString, AString)>);
// The int parameter shows up as args[1].i, which the check after the loop in
// CaseMethodsSendTheirArgumentsInOrder reads.
static_assert(std::is_same_v<decltype(&AcpStubs::AcpZtCase_AddUnitConversion),
                             void (*)(AcpBaseRecord&, const AcpBaseRecord&, int)>);

// top_, used by every test below, is inherited from RecordsTest; this fixture adds nothing of its
// own.
class ZtRecordsTest : public RecordsTest {};

using rectest::GuidRow;
// ROW is local shorthand and is undefined right after the table, so the short name does not leak
// into the rest of the file.
#define ROW RECTEST_GUID_ROW
// Every lower-case class GUID of the family, and upper-case ones of each group.
const GuidRow kZtClassGuids[] = {
    ROW(AcpZtPropertiesOptions, "fedf8fb8-d22e-4877-88fa-c58013e5ff24"),
    ROW(AcpZtSRUAirDemandAnalyzer, "9f5be18e-53f8-42e9-91eb-b75e2c786b40"),
    ROW(AcpZtSRUAmineAbsorber, "0522bf37-c45f-4d86-a642-bf381672703e"),
    ROW(AcpZtSRUCatIncinerator, "8e228c6c-a523-4d31-ba62-a3a566a670e2"),
    ROW(AcpZtSRUCatalyticConverter, "603a1389-cb8f-4a32-8499-19c8ee786ad7"),
    ROW(AcpZtSRUCoalescer, "8fbff0c4-500e-429c-9305-9a49bfea2f5f"),
    ROW(AcpZtSRUCondenser, "7b3a5de4-7ff3-4a8f-a750-89a91c0f8bb3"),
    ROW(AcpZtSRUDegasser, "ad92b3ed-e990-4745-a591-440f7a501f37"),
    ROW(AcpZtSRUFiredReheater, "7c592726-5ef5-4475-b63a-83f208d342f0"),
    ROW(AcpZtSRUHydrogenationBed, "4c28a46b-bd6c-4391-a854-2458db34c80b"),
    ROW(AcpZtSRUIncinerator, "2c06a2c8-6f68-402f-b807-d64d4057ddbc"),
    ROW(AcpZtSRUNonRegenSO2Absorber, "e7c35dc5-d4b4-4fc1-b659-1ae439d2c970"),
    ROW(AcpZtSRUQuenchSection, "f3959586-aa3e-4244-bd48-18817ed502f4"),
    ROW(AcpZtSRUQuenchTower, "ffea32a5-6ef5-4cbf-853b-42adbad147a1"),
    ROW(AcpZtSRUReactionFurnace, "95c54b35-bd62-4223-bcda-b3701a73bccd"),
    ROW(AcpZtSRURedoxAbsorber, "b246a920-652b-4129-835f-c46cf686735d"),
    ROW(AcpZtSRUReducingGasGenerator, "ec2aa2e8-0f9e-467a-8c9d-fff8837c0a75"),
    ROW(AcpZtSRURegenSO2Absorber, "ad1f3762-f4f3-460f-80d5-f389f66b959d"),
    ROW(AcpZtSRUSelOxConverter, "f81b5c2d-cbb8-4f20-9e09-704bdba940eb"),
    ROW(AcpZtSRUWasteHeatExchanger, "18333eba-4165-445a-8229-d2aec1d08ee1"),
    ROW(AcpZtSulfurRecoveryUnit, "28927399-1637-4f38-96d4-a664db0796ce"),
    ROW(AcpZtPlate, "864fec21-22b7-4918-b166-f6cf8146828c"),
    ROW(AcpZtUtility, "4ddfe56f-92ab-4480-bf70-61f60effde59"),
    ROW(AcpZtThiorexExtension, "A8720A94-731B-4721-AD05-D9125C0AD123"),
    ROW(AcpZtCase, "E0E743ED-C4FC-43A2-91A4-5D6D563AA827"),
    ROW(AcpZtValve, "BCAEC407-07C0-4572-83C7-18A6D71FAF89"),
    ROW(AcpZtPipeSegment, "C2A12750-F00C-4706-9381-ABB622838EEE"),
    ROW(AcpZtOrdelinController, "FB888A7C-9A2D-4B53-BA4B-32890ADB0D6D"),
    ROW(AcpZtTJunctionMixer, "A2E6D04F-C8FA-4A41-925B-B94184DE189D"),
    ROW(AcpZtTjunctionSplitter, "B265F7C4-4741-41CB-AF04-38D7C6CCC682"),
    ROW(AcpZtShortCutDistillation, "740B8CFF-2B4D-4731-9028-FEAFD603766C"),
};
#undef ROW

// The table mixes lower- and upper-case GUIDs, so one pass covers both spellings of a class GUID.
TEST_F(ZtRecordsTest, ClassGuidsReachTheDatabaseAsWritten) {
  rectest::ExpectClassGuidsAsWritten(top_, kZtClassGuids);
}

using rectest::EndsRow;

// A row whose first and last member are the same (AcpZtFluidPackage, AcpZtOilManager) covers a
// class with a single own member. The valve row starts at Attr55, AcpValve's last member, so that
// it spans the boundary into the one added attribute.
TEST_F(ZtRecordsTest, OwnMembersFollowTheInheritedOnes) {
  const EndsRow rows[] = {
      {"AcpZtValve", AcpZtValve::Empty.Attr55, AcpZtValve::Empty.Attr56, "7c4ef9f6-3b8e-4e60-a9a0-57750fc77f0b",
       "309962e7-3465-4299-8a09-00eab0d2b4f5"},
      {"AcpZtEquilibriumReactor", AcpZtEquilibriumReactor::Empty.Attr52, AcpZtEquilibriumReactor::Empty.Attr53,
       AcpReactor::Empty.Attr52.AttributeGuid(), "8179b503-5da5-4d08-ad90-075a4f2576f9"},
      {"AcpZtDynamicFiredHeater", AcpZtDynamicFiredHeater::Empty.Attr40, AcpZtDynamicFiredHeater::Empty.Attr113,
       "98cd9d6d-de67-4866-bd01-d17a11d43092", "7bdccc26-4f00-4cf8-a070-2103368d42d5"},
      {"AcpZtCase", AcpZtCase::Empty.Attr6, AcpZtCase::Empty.Attr18, "383a2fb7-721d-423a-ab9b-63cee038a1ef",
       "a213c0bd-92e9-4388-84c5-a1c6d4549447"},
      {"AcpZtCase (AcpCase's)", AcpZtCase::Empty.Attr1, AcpZtCase::Empty.Attr5, AcpCase::Empty.Attr1.AttributeGuid(),
       AcpCase::Empty.Attr5.AttributeGuid()},
      {"AcpZtReactionManager", AcpZtReactionManager::Empty.Attr1, AcpZtReactionManager::Empty.Attr3,
       "09de6e47-691c-402e-b457-4c538cfe211e", "95643d26-04e1-44ce-92ad-53dfcd1d6ee4"},
      {"AcpZtFluidPackage", AcpZtFluidPackage::Empty.Attr1, AcpZtFluidPackage::Empty.Attr1,
       "261c26b7-f3a6-463c-839b-f5e57712dbc4", "261c26b7-f3a6-463c-839b-f5e57712dbc4"},
      {"AcpZtOilManager", AcpZtOilManager::Empty.Attr1, AcpZtOilManager::Empty.Attr1,
       "2ab8502f-498c-4244-9c26-dd0ff805e071", "2ab8502f-498c-4244-9c26-dd0ff805e071"},
  };
  rectest::ExpectEnds(rows);
}

// The valve's own attribute is read from whatever record a view wraps.
TEST_F(ZtRecordsTest, ValveViewOfAMixerRecord) {
  // A record created as a Zt mixer is then wrapped by a valve view.
  AcpZtMixer mixer = AcpZtMixer::Create(top_);
  // The braces are needed: with parentheses, AcpZtValve valve(AcpMixer(mixer)) would declare a
  // function named valve. The valve is built from a generic AcpMixer view of the record, not from
  // the Zt mixer directly.
  AcpZtValve valve{AcpMixer(mixer)};
  EXPECT_EQ(valve.Record(), mixer.Record());
  // Members bind to the new view object, not to the mixer proxy it came from.
  EXPECT_EQ(valve.Attr56.Owner(), &valve);
  valve.Attr40 = 7.0;
  // Attr40 is written through the valve and read back through the mixer, which shows that both
  // views address one record.
  EXPECT_EQ(static_cast<double>(mixer.Attr40), 7.0);
  valve.Attr56 = 1.5;
  EXPECT_EQ(static_cast<double>(valve.Attr56), 1.5);
  // Wrapping a record in a view does not re-class it, so this GUID is not the valve class GUID
  // listed in kZtClassGuids.
  EXPECT_EQ(adbtest::RecordClass(valve.Record()), "AFBD949C-BBB0-47D1-8491-FE36C8481145");
}

TEST_F(ZtRecordsTest, CaseMethodsSendTheirArgumentsInOrder) {
  AcpZtCase zcase = AcpZtCase::Create(top_);
  AcpAnalysis analysis = AcpAnalysis::Create(top_);
  AcpUnitConversion conversion = AcpUnitConversion::Create(top_);
  struct Case {
    const char* what;
    std::function<void(AcpZtCase&)> call;
    const char* guid;
    const char* letters;
    IAdbRecord* record;  // the record argument, first when there is one
    std::string text;    // the second argument's text, or the first of two texts
  } cases[] = {
      {"AddAnalysis", [&](AcpZtCase& c) { c.AddAnalysis(analysis, "Tray sizing"); },
       "0e1d4f29-5228-4459-b35e-a52a77465fa2", "CS", analysis.Record(), "Tray sizing"},
      {"AddAnalysis(Empty)", [](AcpZtCase& c) { c.AddAnalysis(AcpAnalysis::Empty, "none"); },
       "0e1d4f29-5228-4459-b35e-a52a77465fa2", "CS", nullptr, "none"},
      {"RenameAnalysis", [](AcpZtCase& c) { c.RenameAnalysis("old", "new"); }, "1263dc64-adad-4895-9bd7-fc5c710bcd70",
       "SS", nullptr, "old"},
      {"AddUnitConversion", [&](AcpZtCase& c) { c.AddUnitConversion(conversion, -3); },
       "baa132ab-fa1a-4e77-9516-852a17d7ad29", "CI", conversion.Record(), ""},
      {"AddUnitConversion(Empty)", [](AcpZtCase& c) { c.AddUnitConversion(AcpUnitConversion::Empty, 0); },
       "baa132ab-fa1a-4e77-9516-852a17d7ad29", "CI", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const long refs = c.record ? adbtest::RefCount(c.record) : 0;
    adbtest::ClearCalls();
    c.call(zcase);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    EXPECT_EQ(calls[0].self, adbtest::RecordGuid(zcase.Record()));
    ASSERT_EQ(rectest::Letters(calls[0].args), c.letters);
    const adbtest::Value& first = calls[0].args[0];
    // A dispatch first argument marks the record-taking methods. Only RenameAnalysis, whose first
    // argument is a string, takes the else branch.
    if (first.vt == VT_DISPATCH) {
      if (c.record) {
        EXPECT_EQ(first.object, static_cast<const void*>(c.record));
        EXPECT_EQ(adbtest::RefCount(c.record), refs);
      } else {
        EXPECT_TRUE(first.null);
      }
      // Only AddAnalysis has a string second argument; AddUnitConversion's int is checked after
      // the loop, since the table has no integer field.
      if (calls[0].args[1].vt == VT_BSTR) {
        EXPECT_EQ(calls[0].args[1].text, c.text);
      }
    } else {
      EXPECT_EQ(first.text, c.text);
      // "new" is fixed here because RenameAnalysis is the only row that reaches this branch.
      EXPECT_EQ(calls[0].args[1].text, "new");
    }
    adbtest::ClearCalls();
    c.call(AcpZtCase::Empty);
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
  adbtest::ClearCalls();
  // The call is repeated on its own so that the negative int -3 can be seen arriving unchanged as
  // args[1].i.
  zcase.AddUnitConversion(conversion, -3);
  ASSERT_EQ(rectest::MethodCalls().size(), 1u);
  EXPECT_EQ(rectest::MethodCalls()[0].args[1].i, -3);
}

// The longest chain of the family: seven levels between the class and AcpBaseRecord.
TEST_F(ZtRecordsTest, ShortCutDistillationViewsFromEveryAncestor) {
  AcpZtShortCutDistillation s = AcpZtShortCutDistillation::Create(top_);
  ASSERT_NE(s.Record(), nullptr);
  // This baseline is taken after Create, so the later counts measure only the views made in the
  // block below.
  const long refs = adbtest::RefCount(s.Record());
  {
    AcpShortCutDistillation generic(s);
    AcpDistl distl(s);
    AcpColumn column(s);
    AcpHierarchy hierarchy(s);
    AcpUoBlock uo(s);
    AcpBlock block(s);
    AcpBase base(s);
    AcpZtShortCutDistillation fromGeneric(generic), fromDistl(distl), fromColumn(column), fromHierarchy(hierarchy),
        fromUo(uo), fromBlock(block), fromBase(base);
    for (const AcpZtShortCutDistillation* r :
         {&fromGeneric, &fromDistl, &fromColumn, &fromHierarchy, &fromUo, &fromBlock, &fromBase}) {
      EXPECT_EQ(r->Record(), s.Record());
      // Each view rebuilt from an ancestor binds its own members to itself, not to the ancestor it
      // was converted from.
      EXPECT_EQ(r->Attr153.Owner(), r);
      EXPECT_EQ(r->Attr89Input.Owner(), r);
    }
    // Seven ancestor views plus seven Zt views rebuilt from them each hold one reference: 7 + 7 =
    // 14.
    EXPECT_EQ(adbtest::RefCount(s.Record()), refs + 14);
  }
  // Leaving the block releases all fourteen, bringing the count back to the baseline.
  EXPECT_EQ(adbtest::RefCount(s.Record()), refs);

  // A sulfur-recovery unit accepts a view of any hierarchy block, a column's too.
  AcpZtSulfurRecoveryUnit sru{AcpHierarchy(s)};
  EXPECT_EQ(sru.Record(), s.Record());
  EXPECT_EQ(sru.Attr41.Owner(), &sru);

  // The base's methods act on the sibling product's record.
  AcpZtPumpCurve curve = AcpZtPumpCurve::Create(top_);
  AcpZtPump pump = AcpZtPump::Create(top_);
  // Both calls are cleared together, so the recorded list keeps their order: the curve's call
  // first, then the pump's.
  adbtest::ClearCalls();
  curve.RemovePoint(2);
  pump.AddPumpCurvePointEff(0.5, 0.25, 0.125);
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].self, adbtest::RecordGuid(curve.Record()));
  EXPECT_EQ(rectest::MethodGuid(calls[0]), "eaea35b7-e7e9-44a4-9fab-3d01608e2a2f");
  EXPECT_EQ(calls[1].self, adbtest::RecordGuid(pump.Record()));
  // This is the same method GUID as AcpPump's AddPumpCurvePointEff in the shared bases test, so
  // the Zt pump sends the inherited method unchanged.
  EXPECT_EQ(rectest::MethodGuid(calls[1]), "5fc23d0d-073d-49f7-9ea1-1bddc9b851f1");
}

}  // namespace
