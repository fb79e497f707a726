// Property options, style sheets, variable lists, unit conversion, particle sizes and
// balances: member GUIDs at both ends of the long classes, class GUIDs as sent, and
// the remote methods with their results.
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "records/data/balances.h"
#include "records/flowsheet/blocks.h"
#include "records/data/particle_sizes.h"
#include "records/data/property_options.h"
#include "records/data/style_sheets.h"
#include "records/data/var_lists.h"
#include "records_test_util.h"

namespace {

using rectest::RecordsTest;

// Each of these three classes must add nothing to the size of AcpBase; giving one of them a data
// member of its own stops the build here.
static_assert(sizeof(AcpAssay) == sizeof(AcpBase));
static_assert(sizeof(AcpChemistrySet) == sizeof(AcpBase));
static_assert(sizeof(AcpReactionSet) == sizeof(AcpBase));

// Adds nothing to RecordsTest; the tests below use top_ and NewRecord from it.
class DataRecordsTest : public RecordsTest {};

using rectest::EndsRow;

// Each row names a class, the member at each end of it on the class's Empty instance, and then the
// GUID expected for the first member and for the last, in that order; ExpectEnds checks the whole
// table in one call.
TEST_F(DataRecordsTest, FirstAndLastMembersOfTheLongClasses) {
  // The AcpStreamPrices row gives Attr14 as both its first and its last member, with the same GUID
  // twice, so only that one member is checked for that class.
  const EndsRow rows[] = {
      {"AcpSubHoldup", AcpSubHoldup::Empty.Attr1, AcpSubHoldup::Empty.Attr58, "3bddf72c-4f4c-4c08-8ef1-a838b8877562",
       "6050833c-c4e8-4092-b28f-747da59a883b"},
      {"AcpParticleSizeDistribution", AcpParticleSizeDistribution::Empty.Attr1,
       AcpParticleSizeDistribution::Empty.Attr16, "f540a222-0489-4bf2-a34a-bcdb087dfb5f",
       "6fa394ad-c70b-4024-8b22-039d70f97c32"},
      {"AcpKineticValues", AcpKineticValues::Empty.Attr1, AcpKineticValues::Empty.Attr15,
       "4c6c76a4-0399-429d-9be3-166e70c1d3e2", "ed49966b-8489-41d4-bbc5-edf547fbaadf"},
      {"AcpMaterialBalance", AcpMaterialBalance::Empty.Attr1, AcpMaterialBalance::Empty.Attr12,
       "37908b07-b69e-45f9-bb12-bbbf2bad7273", "8723e38e-53b0-4b25-af5b-89c20b208858"},
      {"AcpReactionSetRate", AcpReactionSetRate::Empty.Attr1, AcpReactionSetRate::Empty.Attr11,
       "7f618256-21f7-4fc7-bb64-754f4635dac0", "37344b7c-fc41-47e3-9fca-095203ee73c8"},
      {"AcpPSDMesh", AcpPSDMesh::Empty.Attr1, AcpPSDMesh::Empty.Attr9, "d33b02bd-ea13-4c9a-a014-579f851394d3",
       "92e7bdd9-f17e-46b2-adc2-75fba1f6873d"},
      {"AcpMaxErrtoTol", AcpMaxErrtoTol::Empty.Attr1, AcpMaxErrtoTol::Empty.Attr9,
       "0b237d2d-8a6f-4d5b-b06b-940dcafbb7ae", "42c29428-6942-4b00-8736-d82bc33ca0c2"},
      {"AcpHeatAndMaterial", AcpHeatAndMaterial::Empty.Attr1, AcpHeatAndMaterial::Empty.Attr9,
       "a4498cec-207a-47ea-a09e-4233d8ac87a6", "14b00662-f7d3-47c8-becd-269eb0e695b5"},
      {"AcpVarListTimeProfile", AcpVarListTimeProfile::Empty.Attr1, AcpVarListTimeProfile::Empty.Attr8,
       "869bf780-f3b1-422f-a665-350dcdfc1d09", "46395bf4-1184-46d7-9702-7a8017fa20d8"},
      {"AcpStepDoneInfo", AcpStepDoneInfo::Empty.Attr1, AcpStepDoneInfo::Empty.Attr7,
       "e8a6ccb5-c03a-477b-b03d-f6d8d4e0fc8c", "33889934-9646-4107-87df-fdda6d33de65"},
      {"AcpStreamAccu", AcpStreamAccu::Empty.Attr1, AcpStreamAccu::Empty.Attr7,
       "6e719b71-a605-4f7e-92bc-01c6d51677d1", "86979baa-79fc-4b35-971d-485e738d2346"},
      {"AcpPropertiesOptions", AcpPropertiesOptions::Empty.Attr1, AcpPropertiesOptions::Empty.Attr2,
       "027a3f5a-8a8e-424a-9059-0d5a7e1f0383", "56e0da29-70b3-4207-aab7-86f33b6c7cce"},
      {"AcpCase", AcpCase::Empty.Attr1, AcpCase::Empty.Attr5, "7caa8124-397a-406a-b55a-665d6d5ca9fd",
       "b11bf127-da4d-4c7b-8ea3-1cdea4aa9481"},
      {"AcpStreamPrices", AcpStreamPrices::Empty.Attr14, AcpStreamPrices::Empty.Attr14,
       "0e7112a4-235e-4715-b386-d3f49d51abc8", "0e7112a4-235e-4715-b386-d3f49d51abc8"},
  };
  rectest::ExpectEnds(rows);
}

// Copies and assignments leave all 58 holdup members with their own object.
TEST_F(DataRecordsTest, HoldupMembersStayWithTheirObject) {
  // a is made outside the block and outlives b, so the checks after the block run once b is
  // destroyed.
  AcpSubHoldup a = AcpSubHoldup::Create(top_);
  {
    AcpSubHoldup b = AcpSubHoldup::Create(top_);
    b.Attr58 = 3.25;
    // Assignment must leave a's members owned by a and not by b; otherwise the owner checks after
    // the block would find an object that no longer exists.
    a = b;
  }
  EXPECT_EQ(a.Attr1.Owner(), &a);
  EXPECT_EQ(a.Attr58.Owner(), &a);
  // The 3.25 written through b is read back through a after b is gone, so a reaches the data that
  // b wrote.
  EXPECT_EQ(static_cast<double>(a.Attr58), 3.25);
  // A copy gets members owned by itself while sharing a's record, as the two checks that follow
  // require.
  AcpSubHoldup c(a);
  EXPECT_EQ(c.Attr58.Owner(), &c);
  EXPECT_EQ(c.Record(), a.Record());
}

using rectest::GuidRow;
// ROW is a short name for the table alone and is undefined right after it.
#define ROW RECTEST_GUID_ROW
// Each entry pairs a class with its class GUID, some spelled in upper case and some in lower case.
// The test below expects each GUID to reach the database with exactly this spelling, so changing
// the case of an entry changes what is checked.
const GuidRow kDataClassGuids[] = {
    ROW(AcpPropertiesOptions, "d5e7afa2-f306-41af-9ee3-b4e4df1ddd8d"),
    ROW(AcpPropertyPackage, "5A461233-3F8C-4B38-B90D-F3FD8785DC7C"),
    ROW(AcpReactionSetRate, "a16b3241-9eb2-4242-bf7b-faf946058d88"),
    ROW(AcpChemistrySet, "389CEADF-D5C7-4D90-A0D0-AC32F92AA587"),
    ROW(AcpStreamStyleSheetMgr, "9488750D-6C6B-4AFE-BE3A-9F88D8D24BD8"),
    ROW(AcpStreamPrices, "8b8ee98d-6683-4533-bc76-957d58b0a0ff"),
    ROW(AcpVarListTimeProfile, "09C3F461-C120-4167-8DB2-51DBCF8F46BA"),
    ROW(AcpVariableHistoryValueTime, "f53a9526-fa85-49d1-b251-062f1b9f8bb7"),
    ROW(AcpSubHoldup, "8ac0dd10-d6cc-45fd-a11b-e169b6c6060b"),
    ROW(AcpBalanceSheet, "8063832a-c634-4579-aa8b-86aaa0948d45"),
    ROW(AcpAssay, "A6AB2AB3-28D8-43EA-AA7A-A034986761DE"),
};
#undef ROW

TEST_F(DataRecordsTest, ClassGuidsReachTheDatabaseAsWritten) {
  rectest::ExpectClassGuidsAsWritten(top_, kDataClassGuids);
}

// The hierarchy service makes the time profile with the class GUID in lower case;
// the class wraps such a record like its own.
TEST_F(DataRecordsTest, TimeProfileMadeWithTheLowerCaseGuid) {
  // The record is made with the lower-case spelling of a GUID that kDataClassGuids lists in upper
  // case, and the class must still wrap it.
  AcpVarListTimeProfile profile(NewRecord("09c3f461-c120-4167-8db2-51dbcf8f46ba"), false);
  ASSERT_NE(profile.Record(), nullptr);
  // The record keeps the lower-case class GUID it was made with.
  EXPECT_EQ(adbtest::RecordClass(profile.Record()), "09c3f461-c120-4167-8db2-51dbcf8f46ba");
  // Clearing the log first leaves only the two method calls below in it.
  adbtest::ClearCalls();
  profile.AddValue("T", 1.5, 2);
  profile.IncrementCounter();
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  // AddValue sends its text, double and integer in that order, under its own GUID, and
  // IncrementCounter sends an empty list.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(rectest::MethodGuid(calls[0]), "cb027633-2f84-474c-b255-dc91f0944575");
  ASSERT_EQ(rectest::Letters(calls[0].args), "SDI");
  EXPECT_EQ(calls[0].args[0].text, "T");
  EXPECT_EQ(calls[0].args[1].r, 1.5);
  EXPECT_EQ(calls[0].args[2].i, 2);
  EXPECT_EQ(rectest::MethodGuid(calls[1]), "e12caf12-4aa3-4b82-b40b-c357739cea13");
  EXPECT_TRUE(calls[1].args.empty());
  // A member assigned on the wrapped record reads back its value, the same as on a record the
  // class made itself.
  profile.Attr8 = 9.0;
  EXPECT_EQ(static_cast<double>(profile.Attr8), 9.0);
}

// Methods without a result: what each sends, and nothing on an unbound proxy.
TEST_F(DataRecordsTest, ValueMethodsSendTheirArgumentsInOrder) {
  AcpVarList list = AcpVarList::Create(top_);
  AcpVarListTimeProfile profile = AcpVarListTimeProfile::Create(top_);
  AcpSimpleVariable simple = AcpSimpleVariable::Create(top_);
  AcpArrayList arrays = AcpArrayList::Create(top_);
  AcpKineticResults kinetic = AcpKineticResults::Create(top_);
  AcpProfileKineticResults profileKinetic = AcpProfileKineticResults::Create(top_);
  AcpStreamAccu accu = AcpStreamAccu::Create(top_);
  AcpParticleSizeDistribution psd = AcpParticleSizeDistribution::Create(top_);
  AcpStreamStyleSheetMgr mgr = AcpStreamStyleSheetMgr::Create(top_);
  AcpStreamStyleSheet sheet = AcpStreamStyleSheet::Create(top_);

  // Each case runs one method on a live proxy (bound) and on the class's Empty instance (unbound).
  // It also holds the expected method GUID and each argument written as its letter and value, for
  // example "D 2.5".
  struct Case {
    const char* what;
    std::function<void()> bound, unbound;
    const char* guid;
    std::vector<std::string> described;
  } cases[] = {
      {"AddVariableValue", [&] { list.AddVariableValue("v", 2.5, 3); },
       [] { AcpVarList::Empty.AddVariableValue("v", 2.5, 3); }, "ebff4e6f-8dc3-49fb-8ea5-7cb8a75e9856",
       {"S v", "D 2.5", "I 3"}},
      {"SetProfileType", [&] { profile.SetProfileType(4); }, [] { AcpVarListTimeProfile::Empty.SetProfileType(4); },
       "20164ed2-2dd2-4c4c-a7b6-6654b43cf86b", {"I 4"}},
      {"SetMostRecentTime", [&] { profile.SetMostRecentTime(0.5); },
       [] { AcpVarListTimeProfile::Empty.SetMostRecentTime(0.5); }, "252eeec3-9fa0-42e2-9963-426afdccd55e", {"D 0.5"}},
      {"ResetCounter", [&] { profile.ResetCounter(); }, [] { AcpVarListTimeProfile::Empty.ResetCounter(); },
       "f98f4096-2d19-4143-a82f-f020f6acd490", {}},
      {"AddValueType", [&] { simple.AddValueType(6.5, 1); }, [] { AcpSimpleVariable::Empty.AddValueType(6.5, 1); },
       "3bcb2cc7-1768-400a-8fae-37ad5a690749", {"D 6.5", "I 1"}},
      {"FillArrayList", [&] { arrays.FillArrayList("x", -1.5, 8); },
       [] { AcpArrayList::Empty.FillArrayList("x", -1.5, 8); }, "b4d7ca07-5ed1-4103-88c6-f021b52de1cc",
       {"S x", "D -1.5", "I 8"}},
      {"InitArrays", [&] { arrays.InitArrays(); }, [] { AcpArrayList::Empty.InitArrays(); },
       "5172f90c-024d-40ca-8776-6b55dc3405d9", {}},
      {"KineticResults::LocCleanUp", [&] { kinetic.LocCleanUp(); }, [] { AcpKineticResults::Empty.LocCleanUp(); },
       "76d55aed-e31c-4c6a-9041-14e571507655", {}},
      {"ProfileKineticResults::LocCleanUp", [&] { profileKinetic.LocCleanUp(); },
       [] { AcpProfileKineticResults::Empty.LocCleanUp(); }, "257e0314-ca27-441c-b398-9e69bc238e31", {}},
      {"StreamAccu::LocCleanUp", [&] { accu.LocCleanUp(); }, [] { AcpStreamAccu::Empty.LocCleanUp(); },
       "773c00c7-db15-4c0d-9e2d-11ebb103db19", {}},
      {"ParticleSizeDistribution::LocCleanUp", [&] { psd.LocCleanUp(); },
       [] { AcpParticleSizeDistribution::Empty.LocCleanUp(); }, "8c4497c2-b05d-4e8a-8d8a-375937ce461f", {}},
      {"AddStyleSheetTagAndMode", [&] { mgr.AddStyleSheetTagAndMode("tag", 2); },
       [] { AcpStreamStyleSheetMgr::Empty.AddStyleSheetTagAndMode("tag", 2); },
       "ab1ba1bd-0ea5-4d2f-b3e6-e682436f8cfb", {"S tag", "I 2"}},
      {"StyleSheetMapKeyValue", [&] { mgr.StyleSheetMapKeyValue("a", "b", "c"); },
       [] { AcpStreamStyleSheetMgr::Empty.StyleSheetMapKeyValue("a", "b", "c"); },
       "95652311-c76f-4086-9003-b322495c5ae5", {"S a", "S b", "S c"}},
      {"RemoveAll", [&] { mgr.RemoveAll(); }, [] { AcpStreamStyleSheetMgr::Empty.RemoveAll(); },
       "f61ccd41-6102-4e6d-9ecd-d27119227124", {}},
      {"SetKeyValuePair", [&] { sheet.SetKeyValuePair("k", "v"); },
       [] { AcpStreamStyleSheet::Empty.SetKeyValuePair("k", "v"); }, "1014025d-7a3d-44f9-a462-586082f6cf29",
       {"S k", "S v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The log is cleared before each call so that the single call counted belongs to this case.
    adbtest::ClearCalls();
    c.bound();
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    // Even methods with no parameters, such as ResetCounter, must send an argument list that is
    // present and not null, only empty.
    EXPECT_TRUE(calls[0].hasArgs && !calls[0].argsNull);
    std::vector<std::string> got;
    for (const adbtest::Value& v : calls[0].args) {
      // The letter comes from Letters applied to a one-value list, so it matches the letters the
      // other checks use.
      std::string one(1, rectest::Letters({v})[0]);
      if (v.vt == VT_BSTR) one += " " + v.text;
      // A double is printed with the ostringstream defaults, so 2.5 gives "2.5" and -1.5 gives
      // "-1.5", matching the described strings.
      if (v.vt == VT_R8) {
        std::ostringstream s;
        s << v.r;
        one += " " + s.str();
      }
      // A type other than text, double or four-byte integer contributes only its letter.
      if (v.vt == VT_I4) one += " " + std::to_string(v.i);
      got.push_back(one);
    }
    EXPECT_EQ(got, c.described);
    adbtest::ClearCalls();
    // The unbound form must send nothing at all; the log is cleared first so that the bound call
    // above does not count.
    c.unbound();
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
}

TEST_F(DataRecordsTest, StyleSheetManagerResults) {
  AcpStreamStyleSheetMgr mgr = AcpStreamStyleSheetMgr::Create(top_);
  AcpStreamStyleSheet sheet = AcpStreamStyleSheet::Create(top_);
  // The count before any lookup is the baseline that each found wrapper adds to.
  const long refs = adbtest::RefCount(sheet.Record());

  // A found style sheet holds one reference of its own, given back when it goes.
  {
    // Both find methods are answered with the same sheet record as a dispatch value; the local
    // answer object ends with the block, and only the stored answers remain.
    acptest::Var answer = acptest::Var::Dispatch(sheet.Record());
    adbtest::SetMethodAnswer("f14585be-aaf0-4441-ab80-714f109803ce", answer);
    adbtest::SetMethodAnswer("8fa41330-b746-485c-a61d-fcab8a42ca4d", answer);
  }
  {
    AcpStreamStyleSheet byTag = mgr.FindStyleSheetByTag("main");
    AcpStreamStyleSheet byIndex = mgr.FindStyleSheetByIndex(1);
    EXPECT_EQ(byTag.Record(), sheet.Record());
    EXPECT_EQ(byIndex.Record(), sheet.Record());
    EXPECT_EQ(byTag.Attr4.Owner(), &byTag);
    // While the two wrappers are alive the count is two above the baseline, one for each.
    EXPECT_EQ(adbtest::RefCount(sheet.Record()), refs + 2);
  }
  adbtest::ClearMethodAnswers();
  // The count is compared only after the stored answers are cleared and both wrappers are gone,
  // and it must be back at the baseline.
  EXPECT_EQ(adbtest::RefCount(sheet.Record()), refs);

  // An unknown tag gives an unbound style sheet, on which everything is a no-op.
  AcpStreamStyleSheet none = mgr.FindStyleSheetByTag("nothing");
  EXPECT_EQ(none.Record(), nullptr);
  adbtest::ClearCalls();
  AString value = none.GetKeyValue("k");
  none.SetKeyValuePair("k", "v");
  EXPECT_TRUE(rectest::MethodCalls().empty());
  // The unbound GetKeyValue returns an empty text with a non-null pointer, not a string that holds
  // no text.
  ASSERT_NE(value.CValue(), nullptr);
  EXPECT_STREQ(value.CValue(), "");

  // With no answer set, the unbound and the bound manager give the same fallback count; an integer
  // answer, as set next, replaces it.
  EXPECT_EQ(AcpStreamStyleSheetMgr::Empty.NumofStyleSheets(), 99999999);
  EXPECT_EQ(mgr.NumofStyleSheets(), 99999999);
  adbtest::SetMethodAnswer("1186fb66-0b54-4fb9-82e4-f9d4e5f948e7", acptest::Var::I4(3));
  EXPECT_EQ(mgr.NumofStyleSheets(), 3);

  adbtest::SetMethodAnswer("995b0ec8-db2c-43ff-b900-8f47eba822eb", acptest::Var::Text("select *"));
  adbtest::ClearCalls();
  // GetSSQueryString sends its index as a single integer and returns the answer's text.
  EXPECT_STREQ(mgr.GetSSQueryString(2).CValue(), "select *");
  ASSERT_EQ(rectest::MethodCalls().size(), 1u);
  EXPECT_EQ(rectest::Letters(rectest::MethodCalls()[0].args), "I");
  // No answer is set for the merged form, so it returns the empty text.
  EXPECT_STREQ(mgr.GetMergedSSQueryString().CValue(), "");
}

TEST_F(DataRecordsTest, StreamPricesIsABlock) {
  AcpStreamPrices prices = AcpStreamPrices::Create(top_);
  // Converting to AcpBlock and back keeps the same record, and the new proxy owns its members.
  AcpBlock block(prices);
  AcpStreamPrices back(block);
  EXPECT_EQ(back.Record(), prices.Record());
  EXPECT_EQ(back.Attr14.Owner(), &back);
  // The value is written through back and read through prices, so the two proxies share one
  // record.
  back.Attr14 = 1.25;
  EXPECT_EQ(static_cast<double>(prices.Attr14), 1.25);
}

}  // namespace
