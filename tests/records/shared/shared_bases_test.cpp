// The shared unit-operation bases: class GUIDs of subclasses that add nothing, the
// members at both ends of the widest classes, views along the longest chains, and the
// pump's curve-point methods.
#include <functional>
#include <string>
#include <vector>

#include "records/shared/shared_heat_transfer.h"
#include "records/shared/shared_mixing.h"
#include "records/shared/shared_pumps_solids.h"
#include "records/shared/shared_reactors.h"
#include "tests/records/columns_data/records_test_util.h"

namespace {

using rectest::RecordsTest;

// Subclasses without members of their own are their base plus a class GUID.
static_assert(sizeof(AcpCooler) == sizeof(AcpHeater));
static_assert(sizeof(AcpExpander) == sizeof(AcpCompressor));
static_assert(sizeof(AcpTank) == sizeof(AcpFlash));
static_assert(sizeof(AcpKineticReactor) == sizeof(AcpReactor));
static_assert(sizeof(AcpConversionReactor) == sizeof(AcpReactor));
static_assert(sizeof(AcpTee) == sizeof(AcpUoBlock));

// The flat interfaces call the pump's stubs on any record proxy.
static_assert(std::is_same_v<decltype(&AcpStubs::AcpPump_AddPumpCurvePointHead),
                             void (*)(AcpBaseRecord&, double, double, double)>);
static_assert(std::is_same_v<decltype(&AcpStubs::AcpPump_AddPumpCurvePointEff),
                             void (*)(AcpBaseRecord&, double, double, double)>);

class SharedBasesTest : public RecordsTest {};

using rectest::EndsRow;

// Own members start right after the inherited ones and end with the last listed GUID.
TEST_F(SharedBasesTest, FirstAndLastOwnMembersOfTheWideClasses) {
  const EndsRow rows[] = {
      {"AcpDynamicFiredHeater", AcpDynamicFiredHeater::Empty.Attr40, AcpDynamicFiredHeater::Empty.Attr113,
       "98cd9d6d-de67-4866-bd01-d17a11d43092", "7bdccc26-4f00-4cf8-a070-2103368d42d5"},
      {"AcpHydrocyclone", AcpHydrocyclone::Empty.Attr40, AcpHydrocyclone::Empty.Attr67,
       "c4b2ba99-306d-405f-87d9-3dbb5a7d7fc8", "df804644-afab-481a-92c3-433f18ca6090"},
      {"AcpPump", AcpPump::Empty.Attr40, AcpPump::Empty.Attr65, "95b17930-395f-4644-9d15-768bbe395aa2",
       "f1edd883-bfa8-4f3b-8cf5-86db52df691f"},
      {"AcpGasCyclone", AcpGasCyclone::Empty.Attr40, AcpGasCyclone::Empty.Attr60,
       "16d7c1d8-b77e-4c6f-afa7-0ecc98307351", "97bf8d1c-a511-4b8d-8897-35821808416e"},
      {"AcpLng", AcpLng::Empty.Attr40, AcpLng::Empty.Attr59, "34158072-061e-4bf3-b1e1-df199cf02b56",
       "0dccd8a7-0218-4046-b632-16fedee984b5"},
      {"AcpValve (AcpMixer's)", AcpValve::Empty.Attr40, AcpValve::Empty.Attr43, "ef174f7f-c108-48df-8821-634bd4902cf8",
       "5d74d42c-46ea-40f5-92d6-40c9492eefc3"},
      {"AcpValve", AcpValve::Empty.Attr44, AcpValve::Empty.Attr55, "7f6db5a3-e632-4c16-9e7a-9e99541017b3",
       "7c4ef9f6-3b8e-4e60-a9a0-57750fc77f0b"},
      {"AcpCooler (AcpHeater's)", AcpCooler::Empty.Attr40, AcpCooler::Empty.Attr50,
       "4e4a773f-b077-4189-9e1d-0dec602ee16e", "5d127e52-ea09-459d-a0c3-1d6ed538630d"},
      {"AcpPFReactor", AcpPFReactor::Empty.Attr53, AcpPFReactor::Empty.Attr61, "8e2c6e3c-30fd-4fe0-8e66-c6c33f174f30",
       "812796d3-0c6f-4ba0-85fd-d621ab2fa6b5"},
      {"AcpEquilibriumReactor", AcpEquilibriumReactor::Empty.Attr53, AcpEquilibriumReactor::Empty.Attr53,
       "8179b503-5da5-4d08-ad90-075a4f2576f9", "8179b503-5da5-4d08-ad90-075a4f2576f9"},
      {"AcpGibbsReactor", AcpGibbsReactor::Empty.Attr53, AcpGibbsReactor::Empty.Attr55,
       "d06d2259-61b9-4a5d-b83c-91b432ae1aca", "3db0280c-cabd-495c-9941-00688d3d153b"},
  };
  rectest::ExpectEnds(rows);
  // The members of the levels above come first, unchanged.
  EXPECT_STREQ(AcpDynamicFiredHeater::Empty.Attr39.AttributeGuid(), AcpUoBlock::Empty.Attr39.AttributeGuid());
  EXPECT_STREQ(AcpGibbsReactor::Empty.Attr52.AttributeGuid(), AcpReactor::Empty.Attr52.AttributeGuid());
  EXPECT_STREQ(AcpExpander::Empty.Attr86.AttributeGuid(), AcpCompressor::Empty.Attr86.AttributeGuid());
}

using rectest::GuidRow;
#define ROW RECTEST_GUID_ROW
// A subclass creates records of its own class, not of its base's.
const GuidRow kClassGuids[] = {
    ROW(AcpMixer, "2465D752-EFDC-412A-A8EF-EC4EC7C29326"),
    ROW(AcpValve, "4C420D1D-FA27-44ED-9A35-56BF98D78C52"),
    ROW(AcpHeater, "695D4BE0-422C-40D7-86FE-688B0E510904"),
    ROW(AcpCooler, "3C24608E-C0AC-4771-9A41-937EA0380E81"),
    ROW(AcpKineticReactor, "8C5719E2-E012-41A6-9BDA-4ADB55D1DBCE"),
    ROW(AcpConversionReactor, "488D7A08-A955-4C32-8EC3-475DC375D7D5"),
    ROW(AcpGibbsReactor, "CC104E5A-37E5-490C-A7AB-75546BED257C"),
    ROW(AcpExpander, "4FBE31F0-68E1-4411-B76B-C5D8E09ECA14"),
    ROW(AcpTank, "F4FB7D94-3242-4599-8A42-861BE8AD6115"),
    ROW(AcpSimpleSolidSep, "6D1526D8-1AFF-4ABC-8295-AE8FAB0CDEE7"),
};
#undef ROW

TEST_F(SharedBasesTest, ClassGuidsReachTheDatabaseAsWritten) {
  rectest::ExpectClassGuidsAsWritten(top_, kClassGuids);
}

// A Gibbs reactor seen from every level of its chain is one record; an equilibrium
// reactor's view of it is accepted without a class check.
TEST_F(SharedBasesTest, ReactorChainViewsShareTheRecord) {
  AcpGibbsReactor gibbs = AcpGibbsReactor::Create(top_);
  ASSERT_NE(gibbs.Record(), nullptr);
  const long refs = adbtest::RefCount(gibbs.Record());
  {
    AcpKineticReactor kinetic(gibbs);
    AcpReactor reactor(gibbs);
    AcpUoBlock uo(gibbs);
    AcpBlock block(gibbs);
    AcpBase base(gibbs);
    EXPECT_EQ(adbtest::RefCount(gibbs.Record()), refs + 5);
    AcpGibbsReactor fromKinetic(kinetic), fromReactor(reactor), fromUo(uo), fromBlock(block), fromBase(base);
    for (const AcpGibbsReactor* r : {&fromKinetic, &fromReactor, &fromUo, &fromBlock, &fromBase}) {
      EXPECT_EQ(r->Record(), gibbs.Record());
      EXPECT_EQ(r->Attr55.Owner(), r);
      EXPECT_EQ(r->Attr1.Owner(), r);
    }
    AcpEquilibriumReactor equilibrium(kinetic);
    EXPECT_EQ(equilibrium.Record(), gibbs.Record());
    equilibrium.Attr52 = 4.5;  // an AcpReactor member, written through the other class
    EXPECT_EQ(static_cast<double>(gibbs.Attr52), 4.5);
    EXPECT_EQ(adbtest::RefCount(gibbs.Record()), refs + 11);
  }
  EXPECT_EQ(adbtest::RefCount(gibbs.Record()), refs);
}

// The expander's chain is the longest of these bases: five levels below AcpBase.
TEST_F(SharedBasesTest, ExpanderAssignmentKeepsEveryLevelOnItsObject) {
  AcpExpander a = AcpExpander::Create(top_);
  {
    AcpExpander b = AcpExpander::Create(top_);
    b.Attr86 = 2.5;
    a = b;
    EXPECT_EQ(a.Record(), b.Record());
  }
  for (const AcpVariableBase* m : std::vector<const AcpVariableBase*>{&a.Attr1, &a.Attr39, &a.Attr40, &a.Attr86})
    EXPECT_EQ(m->Owner(), &a);
  EXPECT_EQ(static_cast<double>(a.Attr86), 2.5);
  AcpPumpCompBase asPumpComp(a);
  AcpCompressor asCompressor(asPumpComp);
  AcpExpander back(asCompressor);
  EXPECT_EQ(back.Record(), a.Record());
  EXPECT_EQ(static_cast<double>(back.Attr86), 2.5);
}

TEST_F(SharedBasesTest, PumpCurvePointsSendThreeRealsInOrder) {
  AcpPump pump = AcpPump::Create(top_);
  struct Case {
    const char* what;
    std::function<void(AcpPump&)> call;
    const char* guid;
  } cases[] = {
      {"AddPumpCurvePointHead", [](AcpPump& p) { p.AddPumpCurvePointHead(1.0, 2.0, 3.0); },
       "ea96b5e1-2705-45a8-bc94-ae41c9161085"},
      {"AddPumpCurvePointEff", [](AcpPump& p) { p.AddPumpCurvePointEff(1.0, 2.0, 3.0); },
       "5fc23d0d-073d-49f7-9ea1-1bddc9b851f1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    adbtest::ClearCalls();
    c.call(pump);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    EXPECT_EQ(calls[0].self, adbtest::RecordGuid(pump.Record()));
    ASSERT_EQ(rectest::Letters(calls[0].args), "DDD");
    EXPECT_EQ(calls[0].args[0].r, 1.0);
    EXPECT_EQ(calls[0].args[1].r, 2.0);
    EXPECT_EQ(calls[0].args[2].r, 3.0);
    adbtest::ClearCalls();
    c.call(AcpPump::Empty);
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
  // The stub runs on any proxy: a pump view of another block sends to that block.
  AcpTank tank = AcpTank::Create(top_);
  adbtest::ClearCalls();
  AcpStubs::AcpPump_AddPumpCurvePointHead(tank, -1.0, 1e38, 0.0);
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].self, adbtest::RecordGuid(tank.Record()));
  ASSERT_EQ(rectest::Letters(calls[0].args), "DDD");
  EXPECT_EQ(calls[0].args[1].r, 1e38);  // the missing-value sentinel goes unchanged
}

}  // namespace
