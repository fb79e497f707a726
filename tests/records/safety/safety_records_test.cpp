// Safety-analysis and blowdown records: class GUIDs as sent by the derived classes,
// the deepest chains member by member, the widest classes at both ends, views that
// share a record across levels, and the four remote methods.
#include <iterator>
#include <string>
#include <vector>

#include "records/safety/blowdown_equipment.h"
#include "records/safety/blowdown_properties.h"
#include "records/safety/blowdown_results.h"
#include "records/safety/lng_passes.h"
#include "records/safety/safety_case.h"
#include "records/safety/safety_defaults.h"
#include "records/safety/safety_fire_cases.h"
#include "records/safety/safety_process_vars.h"
#include "records/safety/safety_relief_devices.h"
#include "records/safety/safety_relief_loads.h"
#include "records/safety/safety_relief_pipes.h"
#include "tests/records/columns_data/records_test_util.h"

namespace {

using rectest::RecordsTest;

class SafetyRecordsTest : public RecordsTest {
 protected:
  long Refs(IAdbRecord* r) { return adbtest::RefCount(r); }
};

// A derived class made from the top creates a record of its own class GUID, never
// of its base's.
TEST_F(SafetyRecordsTest, DerivedClassesCreateRecordsOfTheirOwnClass) {
  const rectest::GuidRow rows[] = {
      RECTEST_GUID_ROW(AcpBlowdownVessel, "CAA24AE2-F847-4CE8-A177-E7EF4A9D6D01"),
      RECTEST_GUID_ROW(AcpBlowdownHeatExchanger, "680722E1-7DDF-43B6-8BCC-1B0354C79544"),
      RECTEST_GUID_ROW(AcpBlowdownUtility, "E6067907-F085-470A-8A9D-F1E1096A5C14"),
      RECTEST_GUID_ROW(AcpBlowdownVesselTopZone, "5907770B-6B6F-4407-9F8B-B8A1AFE626FB"),
      RECTEST_GUID_ROW(AcpBlowdownPropertyHFLASHCalculation, "6323CBF3-104E-48C0-8349-38783DB53400"),
      RECTEST_GUID_ROW(AcpBlowdownPropertyDTX_PTXResults, "DC930B5A-9E4C-4406-8754-0B413E0053C3"),
      RECTEST_GUID_ROW(AcpLNGPass, "66AC8799-369A-470D-8A54-79576306354C"),
      RECTEST_GUID_ROW(AcpSafetyAnalysisCase, "234BF84D-DCBC-4AD0-8E27-44CD0F6E85CC"),
      RECTEST_GUID_ROW(AcpSeCaseConfiguration, "0A7B27B2-FFEA-4929-9734-C1D2D0D5B857"),
      RECTEST_GUID_ROW(AcpSeProcessPressure, "A42C82C5-0D68-40AB-9213-7281F40B9B6F"),
      RECTEST_GUID_ROW(AcpSeDefaultValueDefiner, "DEADFF25-7028-43CA-9CBB-3B02A8849D1A"),
      RECTEST_GUID_ROW(AcpSeTubeRupture, "274C396F-BDB1-4CAC-9665-875D8D3E1E7F"),
      RECTEST_GUID_ROW(AcpSePressureSafetyValve, "345D6570-A7F7-4A25-BB22-36FD26682CD4"),
      RECTEST_GUID_ROW(AcpSeTee, "DCEF13BD-5BB2-4A46-BADA-E75CF7B488DE"),
      RECTEST_GUID_ROW(AcpSeFire, "FDC8FCD8-C71A-48CF-B762-CCAC32DFA5E5"),
  };
  rectest::ExpectClassGuidsAsWritten(top_, rows);
}

// The members of one object in binding order, each with the GUID it must carry.
struct ChainRow {
  const char* cls;
  std::vector<const AcpVariableBase*> members;
  std::vector<const char*> guids;
};

// The deepest chains of the family, member by member where each level begins and
// ends: the exchanger below the whole block chain, the tee below two pipe levels,
// the pressure below the quantity and the real variable, the fire case below the
// relief-load calculation.
TEST_F(SafetyRecordsTest, DeepestChainsBindEveryLevelRootFirst) {
  const AcpBlowdownHeatExchanger& hx = AcpBlowdownHeatExchanger::Empty;
  const AcpSeTee& tee = AcpSeTee::Empty;
  const AcpSeProcessPressure& p = AcpSeProcessPressure::Empty;
  const AcpSeFire& fire = AcpSeFire::Empty;
  const AcpBlowdownVesselBottomZone& zone = AcpBlowdownVesselBottomZone::Empty;
  const AcpBlowdownPropertyTFLASHCalculation& tflash = AcpBlowdownPropertyTFLASHCalculation::Empty;
  const ChainRow rows[] = {
      {"AcpBlowdownHeatExchanger",
       {&hx.Attr1, &hx.Attr13, &hx.Attr14, &hx.Attr39, &hx.Attr40, &hx.Attr41, &hx.Attr42, &hx.Attr43},
       {"4e87a2bd-421b-4b63-8ed8-79e387678252", "59ecc3fc-7af0-4c08-b2bf-91786a4910e0",
        "abcc1b44-bcd2-572e-9a0f-09715d685c86", AcpUoBlock::Empty.Attr39.AttributeGuid(),
        "f9fc1f47-e352-40bc-9cf7-a2890e46b463", "d73ed30d-ee6f-4d33-8de5-dc140f7ff542",
        "5971f6b6-98c6-4667-9205-6b8c9e5660e9", "01268f01-33b5-4728-b7f1-e305edc164e2"}},
      {"AcpSeTee",
       {&tee.Attr1, &tee.Attr3, &tee.Attr4, &tee.Attr9, &tee.Attr10, &tee.Attr11, &tee.Attr12, &tee.Attr16},
       {"5de0c8fa-6e7d-4257-895a-09689e8bf984", "2c069b06-a46e-4a65-98c1-104f60727c8a",
        "2da0e3ed-8f94-4cc4-a181-2402a3e472dd", "2c698542-9d03-418a-a832-aab5eff05744",
        "551d6048-c53d-4367-82a0-abc9ef45e112", "9720c6d6-f59d-4409-a925-d258c04545d9",
        "00799ea9-39d7-44c5-b819-290dc367de14", "e5ff95c3-9c1d-41bc-9332-84afea12495a"}},
      {"AcpSeProcessPressure",
       {&p.Attr1, &p.Attr2, &p.Attr3, &p.Attr4},
       {"93d70b32-4eea-4784-b507-7f3ba7c34e15", "f988decb-4bed-4144-95ae-389f50572672",
        "28583881-57c3-40d0-b8b4-17a00fea3945", "251cecb9-9154-46dd-a3b5-f2cd5213a861"}},
      {"AcpSeFire",
       {&fire.Attr3, &fire.Attr4, &fire.Attr5, &fire.Attr6, &fire.Attr46},
       {"2c069b06-a46e-4a65-98c1-104f60727c8a", "b990f24b-2b95-4a98-bb43-dc011622c45f",
        "30036cb9-3971-4643-8fce-4749a22ac77c", "bf4cc412-d398-4ebb-b325-d98adfeb3d00",
        "107d21bd-a1ea-4fd5-9f73-c043134bd070"}},
      {"AcpBlowdownVesselBottomZone",
       {&zone.Attr1, &zone.Attr4, &zone.Attr5, &zone.Attr10},
       {"dbd86569-0761-42c6-ad3b-12d9c0428269", "c5e4c081-22f3-4671-8167-a9fc458c6d59",
        "3bddfd18-5b03-4610-9d98-024f82612ca8", "af377170-8602-41c9-a2e4-731947217926"}},
      {"AcpBlowdownPropertyTFLASHCalculation",
       {&tflash.Attr1, &tflash.Attr2},
       {"9e1d061f-152a-4942-a259-5983dcdd616b", "5604dfff-1ed5-4007-ad38-8dc400417254"}},
  };
  for (const ChainRow& row : rows) {
    SCOPED_TRACE(row.cls);
    ASSERT_EQ(row.members.size(), row.guids.size());
    for (size_t i = 0; i < row.members.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_STREQ(row.members[i]->AttributeGuid(), row.guids[i]);
      if (i > 0) {
        EXPECT_LT(reinterpret_cast<const char*>(row.members[i - 1]),
                  reinterpret_cast<const char*>(row.members[i]));
      }
    }
  }
  // The whole object: the last member of each class is its last level's last one.
  static_assert(sizeof(AcpBlowdownHeatExchanger) - sizeof(AcpUoBlock) == 4 * sizeof(AcpReal));
  static_assert(sizeof(AcpSeTee) - sizeof(AcpSeBaseModel) == 13 * sizeof(AcpReal));
  static_assert(sizeof(AcpSeFire) - sizeof(AcpSeReliefLoadCalculation) == 41 * sizeof(AcpReal));
}

// The widest classes at both ends and in the middle; every member is bound to the
// object that holds it, also in a copy.
TEST_F(SafetyRecordsTest, WidestClassesBindBothEnds) {
  AcpSeDefaultValueDefiner definer = AcpSeDefaultValueDefiner::Create(top_);
  AcpSeStorageTank tank = AcpSeStorageTank::Create(top_);
  AcpLNGPass pass = AcpLNGPass::Create(top_);
  const AcpSeDefaultValueDefiner copy(definer);
  struct Row {
    const AcpVariableBase& member;
    const AcpBaseRecord& owner;
    const char* guid;
  } rows[] = {
      {definer.Attr1, definer, "df8e3377-5690-4df2-96e7-cf30974085c7"},
      {definer.Attr100, definer, "fcb8f226-9c21-4673-b540-4650f07ccc4f"},
      {definer.Attr252, definer, "d21d60c9-b2ac-412e-9108-0a2fc50c937d"},
      {copy.Attr252, copy, "d21d60c9-b2ac-412e-9108-0a2fc50c937d"},
      {tank.Attr4, tank, "8653a409-c53e-4783-a5b4-8c99e6395055"},
      {pass.Attr1, pass, "4eed737c-4a34-478a-9d1b-bef4349dcb34"},
      {pass.Attr35, pass, "69e9a253-1afe-4590-a2b9-bf4d2d1725a0"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.guid);
    EXPECT_STREQ(r.member.AttributeGuid(), r.guid);
    EXPECT_EQ(r.member.Owner(), &r.owner);
  }
  static_assert(sizeof(AcpSeDefaultValueDefiner) - sizeof(AcpBase) == 252 * sizeof(AcpReal));
  static_assert(sizeof(AcpSeStorageTank) - sizeof(AcpSeBaseModel) == 70 * sizeof(AcpReal));
  // A value written through member 100 of one proxy is read through the copy.
  definer.Attr100 = 12.5;
  EXPECT_EQ(static_cast<double>(copy.Attr100), 12.5);
}

// Views of one level made from a proxy of another share its record and read the
// same attributes, without any check of the record's class.
TEST_F(SafetyRecordsTest, ViewsAcrossLevelsShareTheRecord) {
  {
    AcpBlowdownVesselZoneTemperatures temps = AcpBlowdownVesselZoneTemperatures::Create(top_);
    AcpBlowdownVesselBottomZone bottom(temps);
    EXPECT_EQ(bottom.Record(), temps.Record());
    temps.Attr3 = 7.0;
    EXPECT_EQ(static_cast<double>(bottom.Attr3), 7.0);
  }
  {
    AcpSeProcessPressure pressure = AcpSeProcessPressure::Create(top_);
    AcpSeProcessQuantity quantity(pressure);
    pressure.Attr3 = 2.5;
    quantity.Attr1 = 1.5;
    EXPECT_EQ(static_cast<double>(quantity.Attr3), 2.5);
    EXPECT_EQ(static_cast<double>(pressure.Attr1), 1.5);
  }
  {
    // A rupture-disk view of a safety-valve record, reached as a relief device.
    AcpSePressureSafetyValve valve = AcpSePressureSafetyValve::Create(top_);
    const AcpSeReliefDevice& device = valve;
    AcpSeRuptureDisk disk(device);
    EXPECT_EQ(disk.Record(), valve.Record());
    disk.Attr20 = 3.25;
    EXPECT_EQ(static_cast<double>(valve.Attr20), 3.25);
    EXPECT_EQ(adbtest::RecordClass(disk.Record()), "345D6570-A7F7-4A25-BB22-36FD26682CD4");
  }
  {
    // Wall temperatures of the two kinds are not related: only the view from AcpBase joins them.
    AcpBlowdownVesselWallTemperatures wall = AcpBlowdownVesselWallTemperatures::Create(top_);
    AcpBlowdownVesselHorizontalWallTemperatures horizontal(static_cast<const AcpBase&>(wall));
    EXPECT_EQ(horizontal.Record(), wall.Record());
    EXPECT_STREQ(horizontal.Attr1.AttributeGuid(), "120f0f54-c86a-40c4-b476-46668bf96575");
  }
}

// The record constructor with false adopts the caller's reference; with true it
// takes one of its own.
TEST_F(SafetyRecordsTest, RecordConstructorAdoptsOrAddsAReference) {
  IAdbRecord* r = NewRecord("0A7B27B2-FFEA-4929-9734-C1D2D0D5B857");
  ASSERT_NE(r, nullptr);
  r->AddRef();
  const long before = Refs(r);
  {
    AcpSeCaseConfiguration shared(r, true);
    EXPECT_EQ(Refs(r), before + 1);
    AcpSeCaseConfiguration adopted(r, false);  // takes over the reference added above
    EXPECT_EQ(Refs(r), before + 1);
    EXPECT_EQ(adopted.Attr26.Owner(), &adopted);
  }
  EXPECT_EQ(Refs(r), before - 1);
  r->Release();
}

struct MethodRow {
  const char* name;
  const char* guid;
  void (*call)(IAdbTop* top, std::string& record);
  void (*onEmpty)();
  const char* letters;
};

template <class X, class F>
void Made(IAdbTop* top, std::string& record, F run) {
  X x = X::Create(top);
  record = adbtest::RecordGuid(x.Record());
  run(x);
}

// The four remote methods: each sends its GUID once with its arguments to the proxy's
// record (the clean-up also from every equipment kind that inherits it), nothing on
// Empty, and the record's reference count is the same afterwards.
TEST_F(SafetyRecordsTest, RemoteMethodsSendTheirGuidToTheRecord) {
  const MethodRow rows[] = {
      {"BlowdownCleanup", "88d2c462-80ad-4ffb-afc5-96569c6c3abb",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownBlock>(t, g, [](AcpBlowdownBlock& b) { b.BlowdownCleanup(); });
       },
       [] { AcpBlowdownBlock::Empty.BlowdownCleanup(); }, ""},
      {"BlowdownCleanup of the exchanger", "88d2c462-80ad-4ffb-afc5-96569c6c3abb",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownHeatExchanger>(t, g, [](AcpBlowdownHeatExchanger& b) { b.BlowdownCleanup(); });
       },
       [] { AcpBlowdownHeatExchanger::Empty.BlowdownCleanup(); }, ""},
      {"BlowdownCleanup of the pipe", "88d2c462-80ad-4ffb-afc5-96569c6c3abb",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownPipe>(t, g, [](AcpBlowdownPipe& b) { b.BlowdownCleanup(); });
       },
       [] { AcpBlowdownPipe::Empty.BlowdownCleanup(); }, ""},
      {"ClearPropertyResults", "355ce824-6e8b-4a52-8707-68a69cd1b46a",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownUtility>(t, g, [](AcpBlowdownUtility& u) { u.ClearPropertyResults("Flash results"); });
       },
       [] { AcpBlowdownUtility::Empty.ClearPropertyResults("Flash results"); }, "S"},
      {"PropertySpecs CleanMe", "1344522c-7e8c-44a0-b0f2-6fb61179399b",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownPropertyPropertySpecs>(t, g, [](AcpBlowdownPropertyPropertySpecs& s) { s.CleanMe(); });
       },
       [] { AcpBlowdownPropertyPropertySpecs::Empty.CleanMe(); }, ""},
      {"FlashResults CleanMe", "a9e085ff-9d18-462a-9219-fdc6331cb740",
       [](IAdbTop* t, std::string& g) {
         Made<AcpBlowdownPropertyFlashResults>(t, g, [](AcpBlowdownPropertyFlashResults& f) { f.CleanMe(); });
       },
       [] { AcpBlowdownPropertyFlashResults::Empty.CleanMe(); }, ""},
  };
  for (const MethodRow& row : rows) {
    SCOPED_TRACE(row.name);
    adbtest::ClearCalls();
    std::string record;
    row.call(top_, record);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), row.guid);
    EXPECT_EQ(rectest::Letters(calls[0].args), row.letters);
    EXPECT_EQ(calls[0].self, record);
    adbtest::ClearCalls();
    row.onEmpty();
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
}

// The stubs run on any record proxy: the flat interfaces call them on a plain
// handle. The text goes as one BSTR, an empty text as an empty one.
TEST_F(SafetyRecordsTest, StubsRunOnAnyProxyAndSendTheText) {
  AcpBlowdownUtility utility = AcpBlowdownUtility::Create(top_);
  IAdbRecord* r = utility.Record();
  const long before = Refs(r);
  AcpBase plain(utility);
  for (const char* text : {"", "Vessel 1 results"}) {
    SCOPED_TRACE(text);
    adbtest::ClearCalls();
    AcpStubs::AcpBlowdownUtility_ClearPropertyResults(plain, text);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(rectest::Letters(calls[0].args), "S");
    EXPECT_EQ(calls[0].args[0].text, text);
  }
  adbtest::ClearCalls();
  AcpStubs::AcpBlowdownBlock_BlowdownCleanup(plain);
  AcpStubs::AcpBlowdownPropertyPropertySpecs_CleanMe(plain);
  AcpStubs::AcpBlowdownPropertyFlashResults_CleanMe(plain);
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 3u);
  for (const adbtest::Call& c : calls) EXPECT_TRUE(c.args.empty());
  EXPECT_EQ(Refs(r), before + 1);  // the plain view's own reference only
}

}  // namespace
