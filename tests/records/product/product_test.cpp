// Product unit-operation records: the class GUIDs as sent (lower case kept), both ends
// of the widest classes, the deepest chains of views across families, and assignment
// on the widest class.
#include <iterator>
#include <string>
#include <type_traits>
#include <vector>

#include "records/product/kx_batch_reactors.h"
#include "records/product/kx_batch_separation.h"
#include "records/product/kx_columns.h"
#include "records/product/kx_flowsheet_objects.h"
#include "records/product/kx_rate_tables.h"
#include "records/product/kx_reactors.h"
#include "records/product/kx_solids.h"
#include "records/product/kx_unit_operations.h"
#include "tests/records/columns_data/records_test_util.h"

namespace {

using rectest::RecordsTest;

// Every member kind has one layout: a class's size is its base's plus its own members.
static_assert(sizeof(AcpKXBatchSep) == sizeof(AcpColumn) + 219 * sizeof(AcpReal));
static_assert(sizeof(AcpKXBatchOp) == sizeof(AcpBatchReactor) + 150 * sizeof(AcpReal));
static_assert(sizeof(AcpKXRCSTR) == sizeof(AcpCSTReactor) + 75 * sizeof(AcpReal));
static_assert(sizeof(AcpBatchSepCondenser) == sizeof(AcpBase) + 36 * sizeof(AcpReal));
// Classes that add no attribute carry exactly their base's members.
static_assert(sizeof(AcpKXDstWu) == sizeof(AcpShortCutDistillation));
static_assert(sizeof(AcpKXCrossFlowFilter) == sizeof(AcpCrossFlowFilter));
static_assert(sizeof(AcpKXControllerSplitRange) == sizeof(AcpKXController));
static_assert(sizeof(AcpKXUtility) == sizeof(AcpUtility));
static_assert(sizeof(AcpKXREquil) == sizeof(AcpEquilibriumReactor));
static_assert(sizeof(AcpKXValve) == sizeof(AcpValve));

// Views come from ancestors only: never from the record core's proxy, and a top
// pointer never turns into a new record on the way to a view.
static_assert(!std::is_constructible_v<AcpKXDstWu, const AcpBaseRecord&>);
static_assert(!std::is_constructible_v<AcpKXControllerLag, const AcpBaseRecord&>);
static_assert(!std::is_convertible_v<IAdbTop*, AcpKXBatchSep>);
static_assert(std::is_constructible_v<AcpKXMCompr, const AcpPumpCompBase&>);
static_assert(std::is_constructible_v<AcpKXStreamPrices, const AcpBlock&>);
static_assert(std::has_virtual_destructor_v<AcpKXBatchSep>);

class ProductRecordsTest : public RecordsTest {};

using rectest::GuidRow;
#define ROW RECTEST_GUID_ROW
const GuidRow kClassGuids[] = {
    // The ten written in lower case.
    ROW(AcpKXConSepResult, "9d54875f-c6f7-4c36-be3e-3325a90268fa"),
    ROW(AcpKXControllerDeadTime, "ffc01b96-da17-480d-8bab-991d365b552d"),
    ROW(AcpKXControllerLag, "0fa3d74d-e63c-45af-9725-c164a6369526"),
    ROW(AcpKXControllerMultiply, "b821d258-36d1-4d48-ac7b-981e68508e46"),
    ROW(AcpKXControllerRatio, "01cdf926-3bf8-400f-a460-fa606da5b572"),
    ROW(AcpKXFluidBed, "199e7ec5-fd23-46fc-ab04-91ca630399ca"),
    ROW(AcpKXHeatExchanger, "4d0ac858-52b3-4f12-a8d0-9cd151078628"),
    ROW(AcpKXPropertiesOptions, "4aa1f6cc-2a5f-4b2d-902e-b221ffdf7c6e"),
    ROW(AcpKXStreamPrices, "d9d98c77-9779-4ff8-be4f-b29c6f6e72df"),
    ROW(AcpKXUtility, "f9c268de-9bcc-4932-9682-f085eca4773e"),
    // Upper-case neighbours of the same bases and chains.
    ROW(AcpKXController, "97A49608-65AE-41BA-A038-59089B0C4CEC"),
    ROW(AcpKXControllerPID, "B2654458-8C21-4FAE-8868-D9DBEAE5A636"),
    ROW(AcpKXHXFlux, "8A28DEB5-29D0-4710-988C-1CB1072B9F45"),
    ROW(AcpKXBatchSep, "9E8703CB-6D5F-4B91-9C38-69533B6A1D2F"),
    ROW(AcpKXDstWu, "E0E88AC1-1341-4A47-8D4C-6A934E934A16"),
    ROW(AcpCrossFlowFilter, "681C77C6-B352-49B5-B22F-6884049FD039"),
    ROW(AcpKXCrossFlowFilter, "72DC225E-3E8C-4170-BAB2-897E3194BC09"),
    ROW(AcpBatchSepCondenser, "074C5B9E-41F5-49CE-9C52-A1C37C3A0CB3"),
    ROW(AcpKXUser2, "6AE2CDB7-5887-4E97-B118-E62E86AE8C08"),
    ROW(AcpKXUser3, "3F52ADE2-6DA5-45FA-9F9E-C8D14CE0E13D"),
    ROW(AcpKXREquil, "94F6E162-D6E7-4767-9655-369B9528A8BD"),
    ROW(AcpKXPump, "67E9340B-1222-4B3A-BEEC-24FBA1EC0539"),
    ROW(AcpKXHyCyc, "386A0C76-AB8D-4508-B1C7-0A3E2318C659"),
};
#undef ROW

TEST_F(ProductRecordsTest, ClassGuidsReachTheDatabaseAsWritten) {
  rectest::ExpectClassGuidsAsWritten(top_, kClassGuids);
}

// A subclass's creating constructor passes its own GUID through its base's, also when
// the base is of this family (the controller kinds) or the base's GUID is lower case.
TEST_F(ProductRecordsTest, TopAndClassGuidConstructorCreatesTheGivenClass) {
  AcpKXController c(top_, "ffc01b96-da17-480d-8bab-991d365b552d");
  EXPECT_EQ(adbtest::RecordClass(c.Record()), "ffc01b96-da17-480d-8bab-991d365b552d");
  EXPECT_EQ(c.Attr9.Owner(), &c);
}

// The first and last own member of the widest classes follow all inherited ones.
TEST_F(ProductRecordsTest, FirstAndLastOwnMembersOfTheWidestClasses) {
  const rectest::EndsRow rows[] = {
      {"AcpKXBatchSep", AcpKXBatchSep::Empty.Attr146, AcpKXBatchSep::Empty.Attr364,
       "63d5553f-9d0d-41eb-965f-9c3569d73797", "aaefb593-6e9b-443b-a957-936b2133b6f9"},
      {"AcpKXBatchOp", AcpKXBatchOp::Empty.Attr60, AcpKXBatchOp::Empty.Attr209,
       "c590fdba-b463-4d51-b86c-c3bdad91e75f", "6480e3d2-dbbe-4722-9068-678c536af4d5"},
      {"AcpKXRCSTR", AcpKXRCSTR::Empty.Attr60, AcpKXRCSTR::Empty.Attr134, "b54a979f-fd8f-436f-8d92-d09f64f6b858",
       "43ee0e70-92a8-458c-b95e-aab5fb03d959"},
      {"AcpKXHXFlux", AcpKXHXFlux::Empty.Attr125, AcpKXHXFlux::Empty.Attr134,
       "0d7c5ebd-4f2c-423e-a02f-a34cca97e7e9", "ffa851dc-a9ca-46ad-ad54-66deb4a7f4cc"},
      {"AcpBatchSepCondenser", AcpBatchSepCondenser::Empty.Attr1, AcpBatchSepCondenser::Empty.Attr36,
       "a75ab082-51cc-4b6b-a68b-271b0aad109d", "e9f0985f-9ac8-429b-b803-dcd19b7fd039"},
      {"AcpKXConSep", AcpKXConSep::Empty.Attr146, AcpKXConSep::Empty.Attr165,
       "956eccf8-15e1-4051-9550-b77d3a2c53a4", "012ec686-9f93-45de-b8e1-ce97518f8ab8"},
      {"AcpKXConSepResult", AcpKXConSepResult::Empty.Attr1, AcpKXConSepResult::Empty.Attr12,
       "6d453412-0942-4dd4-8964-f8b489972008", "4b84ded9-3f9d-44ae-aba4-d5747947aad5"},
      {"AcpKXCrossFlowFilter", AcpKXCrossFlowFilter::Empty.Attr40, AcpKXCrossFlowFilter::Empty.Attr57,
       "75b15d55-f5f4-471c-b68b-67199c99a977", "fcb03e16-57b2-43fd-8a5f-1ff30792fcc9"},
      {"AcpKXDryer", AcpKXDryer::Empty.Attr62, AcpKXDryer::Empty.Attr63, "71efa55e-8fb3-43a6-b7ae-8a1c5fff4b52",
       "beaf3c0c-6df8-4d4f-bf49-abb5aec1cc3b"},
      {"AcpKXFSplit", AcpKXFSplit::Empty.Attr44, AcpKXFSplit::Empty.Attr44, "91163f1a-1d36-43f9-b5ba-e2a4a58df594",
       "91163f1a-1d36-43f9-b5ba-e2a4a58df594"},
      {"AcpKXPropertiesOptions", AcpKXPropertiesOptions::Empty.Attr3, AcpKXPropertiesOptions::Empty.Attr7,
       "11f2b52a-6926-42c1-87ed-37cb27e0f57d", "7f4a97b6-90b2-4f60-96bb-08513f5e6381"},
      {"AcpKXControllerSplitRange", AcpKXControllerSplitRange::Empty.Attr8,
       AcpKXControllerSplitRange::Empty.Attr9, "e2c1ff96-7530-4e15-a912-9b8843804258",
       "4b6f41ec-bc58-42cf-a2a4-f7c3bfaec2dd"},
      {"AcpAgglomerationRateInterval", AcpAgglomerationRateInterval::Empty.Attr1,
       AcpAgglomerationRateInterval::Empty.Attr3, "863849ef-1157-4d38-a78d-ce48990a255e",
       "482ce67a-011c-47e8-9f0b-1b38c4672ef4"},
  };
  rectest::ExpectEnds(rows);
}

// The widest class: every level of its 364 members is bound on the object itself,
// and assignment shares the record while the members stay with the assigned-to object.
TEST_F(ProductRecordsTest, BatchSeparationBindsEveryLevelAndAssignsByRecord) {
  AcpKXBatchSep a = AcpKXBatchSep::Create(top_);
  ASSERT_NE(a.Record(), nullptr);
  const std::vector<const AcpVariableBase*> levels = {
      &a.Attr1,   &a.Attr13,  // AcpBlock
      &a.Attr14,  &a.Attr39,  // AcpUoBlock
      &a.Attr40,  &a.Attr41,  // AcpHierarchy
      &a.Attr42,  &a.Attr89Calculated, &a.Attr89Input, &a.Attr145,  // AcpColumn
      &a.Attr146, &a.Attr364,  // own
  };
  for (const AcpVariableBase* m : levels) EXPECT_EQ(m->Owner(), &a);

  IAdbRecord* recordB = nullptr;
  {
    AcpKXBatchSep b = AcpKXBatchSep::Create(top_);
    recordB = b.Record();
    const long refsB = adbtest::RefCount(recordB);
    a = b;
    EXPECT_EQ(a.Record(), recordB);
    EXPECT_EQ(adbtest::RefCount(recordB), refsB + 1);
    b.Attr364 = 2.5;
  }
  // b is gone; a still holds the record and reads b's write through its own member.
  EXPECT_EQ(a.Record(), recordB);
  EXPECT_EQ(a.Attr364.Owner(), &a);
  EXPECT_EQ(a.Attr146.Owner(), &a);
  EXPECT_DOUBLE_EQ(a.Attr364, 2.5);

  const AcpKXBatchSep& self = a;
  a = self;
  EXPECT_EQ(a.Record(), recordB);
  EXPECT_EQ(a.Attr1.Owner(), &a);
}

// AcpKXDstWu < AcpShortCutDistillation < AcpDistl < AcpColumn < AcpHierarchy < AcpUoBlock
// < AcpBlock < AcpBase: a view from each ancestor, four families deep, shares the record.
TEST_F(ProductRecordsTest, ShortCutDistillationModelViewsFromEveryAncestor) {
  AcpKXDstWu d = AcpKXDstWu::Create(top_);
  IAdbRecord* rec = d.Record();
  ASSERT_NE(rec, nullptr);
  const long refs = adbtest::RefCount(rec);
  {
    AcpShortCutDistillation s(d);
    AcpDistl distl(d);
    AcpColumn column(d);
    AcpHierarchy hierarchy(d);
    AcpUoBlock uo(d);
    AcpBlock block(d);
    AcpBase base(d);
    AcpKXDstWu fromS(s), fromDistl(distl), fromColumn(column), fromHierarchy(hierarchy), fromUo(uo), fromBlock(block),
        fromBase(base);
    EXPECT_EQ(adbtest::RefCount(rec), refs + 14);
    for (const AcpKXDstWu* v : {&fromS, &fromDistl, &fromColumn, &fromHierarchy, &fromUo, &fromBlock, &fromBase}) {
      EXPECT_EQ(v->Record(), rec);
      EXPECT_EQ(v->Attr153.Owner(), v);
      EXPECT_EQ(v->Attr1.Owner(), v);
    }
    // The record keeps the class it was created with.
    EXPECT_EQ(adbtest::RecordClass(fromBase.Record()), "E0E88AC1-1341-4A47-8D4C-6A934E934A16");
  }
  EXPECT_EQ(adbtest::RefCount(rec), refs);
}

// AcpKXREquil < AcpEquilibriumReactor < AcpKineticReactor < AcpReactor < AcpUoBlock <
// AcpBlock < AcpBase: the shared reactor bases sit between two families.
TEST_F(ProductRecordsTest, EquilibriumModelViewsThroughTheSharedReactorBases) {
  AcpEquilibriumReactor generic = AcpEquilibriumReactor::Create(top_);
  IAdbRecord* rec = generic.Record();
  ASSERT_NE(rec, nullptr);
  generic.Attr53 = 1.5;
  const long refs = adbtest::RefCount(rec);
  {
    AcpKineticReactor kinetic(generic);
    AcpReactor reactor(generic);
    AcpKXREquil fromEquil(generic), fromKinetic(kinetic), fromReactor(reactor);
    EXPECT_EQ(adbtest::RefCount(rec), refs + 5);
    for (const AcpKXREquil* v : {&fromEquil, &fromKinetic, &fromReactor}) {
      EXPECT_EQ(v->Record(), rec);
      EXPECT_EQ(v->Attr53.Owner(), v);
      EXPECT_DOUBLE_EQ(v->Attr53, 1.5);
    }
    // A stoichiometric model's view of the same record through the generic reactor.
    AcpKXRStoic stoic(reactor);
    EXPECT_EQ(stoic.Record(), rec);
    EXPECT_EQ(adbtest::RecordClass(stoic.Record()), adbtest::RecordClass(rec));
  }
  EXPECT_EQ(adbtest::RefCount(rec), refs);
}

// A view of a sibling's record through a shared ancestor, with no class check: a PID
// controller's record read as a lag controller, a rad-frac column's as a con-sep column.
TEST_F(ProductRecordsTest, ViewsOfSiblingRecordsShareTheRecordWithoutACheck) {
  AcpKXControllerPID pid = AcpKXControllerPID::Create(top_);
  pid.Attr8 = 7.0;
  AcpController generic(pid);
  AcpKXControllerLag lag(generic);
  EXPECT_EQ(lag.Record(), pid.Record());
  EXPECT_EQ(lag.Attr8.Owner(), &lag);
  EXPECT_DOUBLE_EQ(lag.Attr8, 7.0);
  EXPECT_EQ(adbtest::RecordClass(lag.Record()), "B2654458-8C21-4FAE-8868-D9DBEAE5A636");

  AcpKXRadFrac rad = AcpKXRadFrac::Create(top_);
  AcpKXConSep conSep(static_cast<const AcpColumn&>(rad));
  EXPECT_EQ(conSep.Record(), rad.Record());
  EXPECT_EQ(adbtest::RecordClass(conSep.Record()), "213B1A73-699E-4A7F-9BCB-7E7EA676B28B");
  // The own members name attributes the record's class has no value for.
  EXPECT_DOUBLE_EQ(conSep.Attr146, AcpMissingReal);

  // A multi-fraction block is no column: a column record reaches it through AcpUoBlock.
  AcpKXMultiFrac multi(static_cast<const AcpUoBlock&>(rad));
  EXPECT_EQ(multi.Record(), rad.Record());
}

// Proxies bound to no record: Empty, Create on a null top, and an element built on a
// null record, as a collection read that found nothing gives one.
TEST_F(ProductRecordsTest, UnboundProxiesReadTheMissingValue) {
  AcpKXRCSTR none = AcpKXRCSTR::Create(nullptr);
  AcpAgglomerationRateInterval element(static_cast<IAdbRecord*>(nullptr), false);
  EXPECT_EQ(none.Record(), nullptr);
  EXPECT_EQ(element.Record(), nullptr);
  EXPECT_EQ(AcpKXUtility::Empty.Record(), nullptr);
  EXPECT_DOUBLE_EQ(none.Attr134, AcpMissingReal);
  EXPECT_DOUBLE_EQ(element.Attr3, AcpMissingReal);
  EXPECT_DOUBLE_EQ(AcpKXUtility::Empty.Attr42, AcpMissingReal);
  EXPECT_EQ(element.Attr1.Owner(), &element);
  EXPECT_EQ(AcpKXUtility::Empty.Attr42.Owner(), &AcpKXUtility::Empty);
}

}  // namespace
