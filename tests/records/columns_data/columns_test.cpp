// Column, stage, tray-section and column-analysis records: the qualified triples, the
// class GUIDs as sent, the deep column chain and the methods that take records.
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "records/columns/column_analysis.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/streams.h"
#include "records/columns/column_stages.h"
#include "records/columns/columns.h"
#include "records/columns/downcomers_weirs.h"
#include "records/columns/tray_hardware.h"
#include "records/columns/tray_sections.h"
#include "records_test_util.h"

namespace {

using rectest::RecordsTest;

// Classes that add no attribute carry exactly their base's members.
static_assert(sizeof(AcpPetroleumDistillation) == sizeof(AcpColumn));
// Each assertion stops compilation if its derived class gains a data member, so any new attribute
// on one of these classes means removing its line here.
static_assert(sizeof(AcpSideStripper) == sizeof(AcpColumn));
static_assert(sizeof(AcpAcidGasSection) == sizeof(AcpSection));
static_assert(sizeof(AcpCAWeirResultData) == sizeof(AcpCAWeir));
static_assert(sizeof(AcpSideDowncomer) == sizeof(AcpCADowncomer));
static_assert(sizeof(AcpSieveTrayPanel) == sizeof(AcpPanel));

// One qualified triple: the member before it, the plain member, the two qualified
// members and the member after it (null when the triple ends the class).
struct Triple {
  // The member declared just before the plain one; the test checks that its GUID differs and its
  // address is lower, so the triple starts with the plain member.
  const AcpVariableBase* before;
  const AcpReal* plain;
  const AcpIOQualReal* calculated;
  const AcpIOQualReal* input;
  // A null pointer here skips both the GUID check and the address check for the following
  // neighbour.
  const AcpVariableBase* after;
};

// One row per class: cls labels failures through SCOPED_TRACE, and guid is the attribute GUID that
// all three members and both path calls must carry.
struct TripleRow {
  const char* cls;
  const char* guid;
  // Writes through the input member and reads through the other two on a new record.
  void (*exercise)(IAdbTop* top, std::vector<double>& reads, std::string& record);
  // Static-casts a base reference to the row's class and returns member addresses, so the record
  // passed must be of that class; the caller uses the kTripleEmpties entry at the same index.
  Triple (*members)(const AcpBaseRecord& any);
};

// Creates a fresh record, stores its GUID string in record so the caller can filter calls by it,
// then writes through input, reads calculated and reads plain, in that order.
template <class X>
void Exercise(IAdbTop* top, AcpReal X::*plain, AcpIOQualReal X::*calc, AcpIOQualReal X::*input,
              std::vector<double>& reads, std::string& record) {
  X x = X::Create(top);
  record = adbtest::RecordGuid(x.Record());
  // The write comes before both reads, so the first path call seen is the Input write and the
  // second is the Calculated read.
  x.*input = 4.5;
  // Both reads are pushed as doubles; the caller checks only that there are two, not their values.
  reads.push_back(x.*calc);
  reads.push_back(x.*plain);
}

// Row order must match kTripleEmpties, because the declaration-order test indexes both arrays with
// the same i.
const TripleRow kTriples[] = {
    {"AcpColumn", "202eadbe-9eb1-4b49-9d33-c20425294308",
     [](IAdbTop* t, std::vector<double>& r, std::string& g) {
       Exercise(t, &AcpColumn::Attr89, &AcpColumn::Attr89Calculated, &AcpColumn::Attr89Input, r, g);
     },
     [](const AcpBaseRecord& any) {
       const AcpColumn& x = static_cast<const AcpColumn&>(any);
       return Triple{&x.Attr88, &x.Attr89, &x.Attr89Calculated, &x.Attr89Input,
                     &x.Attr92};
     }},
    {"AcpColumnStage", "d50c0a43-559f-4227-a6b8-04843eb24cf3",
     [](IAdbTop* t, std::vector<double>& r, std::string& g) {
       Exercise(t, &AcpColumnStage::Attr72, &AcpColumnStage::Attr72Calculated,
                &AcpColumnStage::Attr72Input, r, g);
     },
     [](const AcpBaseRecord& any) {
       const AcpColumnStage& x = static_cast<const AcpColumnStage&>(any);
       return Triple{&x.Attr71, &x.Attr72, &x.Attr72Calculated,
                     &x.Attr72Input, &x.Attr75};
     }},
    {"AcpEfficiencySection", "e924d699-8b50-4efb-9e73-cc8ee250802e",
     [](IAdbTop* t, std::vector<double>& r, std::string& g) {
       Exercise(t, &AcpEfficiencySection::Attr3, &AcpEfficiencySection::Attr3Calculated,
                &AcpEfficiencySection::Attr3Input, r, g);
     },
     [](const AcpBaseRecord& any) {
       const AcpEfficiencySection& x = static_cast<const AcpEfficiencySection&>(any);
       // The triple is the last attribute of the class, so there is no following neighbour.
       return Triple{&x.Attr2, &x.Attr3, &x.Attr3Calculated, &x.Attr3Input, nullptr};
     }},
    {"AcpTraySectionResultData", "8a4b4761-8625-4301-b288-ec1858847b22",
     [](IAdbTop* t, std::vector<double>& r, std::string& g) {
       Exercise(t, &AcpTraySectionResultData::Attr32, &AcpTraySectionResultData::Attr32Calculated,
                &AcpTraySectionResultData::Attr32Input, r, g);
     },
     [](const AcpBaseRecord& any) {
       const AcpTraySectionResultData& x = static_cast<const AcpTraySectionResultData&>(any);
       return Triple{&x.Attr31, &x.Attr32, &x.Attr32Calculated, &x.Attr32Input, &x.Attr35};
     }},
};

// Gives each class's static Empty object as a base reference, so one array can hold the members
// for every row.
template <class X>
const AcpBaseRecord& EmptyOf() {
  return X::Empty;
}
// Entry i must be the Empty object of kTriples[i].cls; a mismatch would static_cast to the wrong
// type in members.
const AcpBaseRecord* const kTripleEmpties[] = {&EmptyOf<AcpColumn>(), &EmptyOf<AcpColumnStage>(),
                                               &EmptyOf<AcpEfficiencySection>(),
                                               &EmptyOf<AcpTraySectionResultData>()};

class ColumnRecordsTest : public RecordsTest {};

TEST_F(ColumnRecordsTest, QualifiedTriplesShareOneGuidInDeclarationOrder) {
  for (size_t i = 0; i < std::size(kTriples); ++i) {
    const TripleRow& row = kTriples[i];
    SCOPED_TRACE(row.cls);
    // Reading from the Empty objects shows that attribute GUIDs and qualifiers are available
    // without any database record.
    Triple t = row.members(*kTripleEmpties[i]);
    EXPECT_STREQ(t.plain->AttributeGuid(), row.guid);
    EXPECT_STREQ(t.calculated->AttributeGuid(), row.guid);
    EXPECT_STREQ(t.input->AttributeGuid(), row.guid);
    EXPECT_STREQ(t.calculated->Qualifier(), "Calculated");
    EXPECT_STREQ(t.input->Qualifier(), "Input");
    // A neighbour with the same GUID would mean the attribute has a fourth member, so each
    // neighbour must differ.
    EXPECT_STRNE(t.before->AttributeGuid(), row.guid);
    if (t.after) {
      EXPECT_STRNE(t.after->AttributeGuid(), row.guid);
    }
    // Declaration order is binding order: the triple sits between its neighbours.
    const char* b = reinterpret_cast<const char*>(t.before);
    const char* p = reinterpret_cast<const char*>(t.plain);
    const char* c = reinterpret_cast<const char*>(t.calculated);
    const char* in = reinterpret_cast<const char*>(t.input);
    EXPECT_LT(b, p);
    EXPECT_LT(p, c);
    EXPECT_LT(c, in);
    if (t.after) {
      EXPECT_LT(in, reinterpret_cast<const char*>(t.after));
    }
  }
}

TEST_F(ColumnRecordsTest, QualifiedMembersAddressTheAttributeByPath) {
  for (const TripleRow& row : kTriples) {
    SCOPED_TRACE(row.cls);
    // The call log is cleared for each row, so only calls from this row's Exercise are counted.
    adbtest::ClearCalls();
    std::vector<double> reads;
    std::string record;
    row.exercise(top_, reads, record);
    std::vector<adbtest::Call> paths, plain;
    for (const adbtest::Call& c : adbtest::Calls()) {
      // Only record-interface calls on the record that Exercise just created are kept, which drops
      // calls made by Create and on other objects.
      if (c.iface != adbtest::Iface::Record || c.self != record) continue;
      if (c.hasPath) paths.push_back(c);
      if (c.name == "GetValue") plain.push_back(c);
    }
    ASSERT_EQ(paths.size(), 2u);  // the write through "Input", the read through "Calculated"
    ASSERT_EQ(paths[0].path.size(), 2u);
    EXPECT_EQ(paths[0].path[0].text, row.guid);
    EXPECT_EQ(paths[0].path[1].text, "Input");
    ASSERT_EQ(paths[1].path.size(), 2u);
    EXPECT_EQ(paths[1].path[0].text, row.guid);
    EXPECT_EQ(paths[1].path[1].text, "Calculated");
    // Exactly one GetValue call is expected, and its first text argument is the attribute GUID.
    ASSERT_EQ(plain.size(), 1u);
    ASSERT_FALSE(plain[0].texts.empty());
    EXPECT_EQ(plain[0].texts[0], row.guid);
    ASSERT_EQ(reads.size(), 2u);
  }
}

using rectest::GuidRow;
// A short alias for the table rows only; it is undefined right after the table so it does not leak
// into the rest of the file.
#define ROW RECTEST_GUID_ROW
// The GUIDs mix upper and lower case on purpose; the test expects each to reach the database
// exactly as written, so they must not be normalised.
const GuidRow kClassGuids[] = {
    ROW(AcpColumn, "7E25B706-8BA5-49F0-B876-AB42D21A99F4"),
    ROW(AcpDistl, "5a19b061-9386-4003-bb25-8aba67c1b88f"),
    ROW(AcpShortCutDistillation, "DE37EBA8-064D-4298-9138-26FDCE71B996"),
    ROW(AcpExtractor, "0cf628a2-5906-4f45-ae9e-fed6642947f9"),
    ROW(AcpPetroleumDistillation, "03499479-9B58-4624-81B2-F3B1C55540BB"),
    ROW(AcpShortCutFractionator, "0185a832-4434-4de8-b53f-53fe9321999a"),
    ROW(AcpSideStripper, "325DA088-E52B-40E5-8676-C290A682DBB4"),
    ROW(AcpShortCutFractionationSection, "9651b12c-e713-471f-8b75-381750dc7551"),
    ROW(AcpColumnStage, "79C29252-7C4C-4B1A-A9FB-7C83F5AAD703"),
    ROW(AcpStageProfilePoint, "42308c7e-8560-4402-a3f7-9ffc96612c7f"),
    ROW(AcpDowncomer, "7a58e149-bd03-4455-80f4-364a925dcab7"),
    ROW(AcpEfficiencySection, "DA8DC339-87A8-43AC-B906-417BE2BB27CE"),
    ROW(AcpTraySizing, "E81410A4-1889-46B5-BE35-181EFE923E04"),
    ROW(AcpAcidGasSection, "0C561F09-A060-42AF-AFC2-B4605233CA3B"),
    ROW(AcpTrayHydraulics, "433141c6-96b1-4dfa-9f08-ccf57c5ad26f"),
    ROW(AcpSideDowncomer, "39886CB0-31F2-4E98-8984-1F253F0546DB"),
    ROW(AcpCADCCenterResultData, "9FF54213-EA18-4369-8C19-C87F09DD54AB"),
    ROW(AcpCADownComerResultData, "BABCEA66-F8FF-4426-A154-7054DEC288C9"),
    ROW(AcpSieveTrayPanel, "C28C968E-FE79-4806-BF66-3B677F987F8C"),
    ROW(AcpKochFlexitrayValveTrayPanel, "AD48255B-ACEE-4485-8DC1-288D62892A65"),
    ROW(AcpCATrayGeometryData, "0BCB7B48-74FF-4ED8-BA27-BC011445F730"),
};
#undef ROW

// Each class creates records of its own class GUID, in the case it is written in.
TEST_F(ColumnRecordsTest, ClassGuidsReachTheDatabaseAsWritten) {
  rectest::ExpectClassGuidsAsWritten(top_, kClassGuids);
}

// AcpShortCutDistillation < AcpDistl < AcpColumn < AcpHierarchy < AcpUoBlock < AcpBlock < AcpBase.
TEST_F(ColumnRecordsTest, ShortCutDistillationChain) {
  AcpShortCutDistillation s = AcpShortCutDistillation::Create(top_);
  ASSERT_NE(s.Record(), nullptr);
  // The baseline count; every later count is measured relative to it.
  const long refs = adbtest::RefCount(s.Record());
  {
    // Each ancestor-typed view built from s adds one reference to the same record, so six views
    // give refs + 6.
    AcpDistl distl(s);
    AcpColumn column(s);
    AcpHierarchy hierarchy(s);
    AcpUoBlock uo(s);
    AcpBlock block(s);
    AcpBase base(s);
    EXPECT_EQ(adbtest::RefCount(s.Record()), refs + 6);
    for (const AcpBaseRecord* r : std::vector<const AcpBaseRecord*>{&distl, &column, &hierarchy, &uo, &block, &base})
      EXPECT_EQ(r->Record(), s.Record());
    // And back down from every ancestor, without a class check.
    AcpShortCutDistillation fromDistl(distl), fromColumn(column), fromHierarchy(hierarchy), fromUo(uo),
        fromBlock(block), fromBase(base);
    EXPECT_EQ(fromBase.Record(), s.Record());
    // Members of a converted object are bound to that new object, not to the ancestor view it came
    // from.
    EXPECT_EQ(fromBase.Attr153.Owner(), &fromBase);
    EXPECT_EQ(fromBase.Attr89Input.Owner(), &fromBase);
    EXPECT_EQ(adbtest::RefCount(s.Record()), refs + 12);
  }
  // Leaving the block destroys all twelve views, and the count returns exactly to the baseline.
  EXPECT_EQ(adbtest::RefCount(s.Record()), refs);
  // Every level is bound on the one object.
  EXPECT_EQ(s.Attr146.Owner(), &s);
  EXPECT_EQ(s.Attr147.Owner(), &s);
  EXPECT_EQ(s.Attr42.Owner(), &s);
  EXPECT_EQ(s.Attr145.Owner(), &s);
  EXPECT_EQ(s.Attr89Calculated.Owner(), &s);
  EXPECT_EQ(s.Attr148.Owner(), &s);

  // The column's methods run on the distillation's record.
  adbtest::ClearCalls();
  // A method declared on AcpColumn, called through the most-derived class; the empty middle text
  // must still be sent as an argument.
  s.RenameCAOptionSection("old", "", "new");
  std::vector<adbtest::Call> calls = rectest::MethodCalls();
  ASSERT_EQ(calls.size(), 1u);
  // This is the same method GUID as the RenameCAOptionSection row in ColumnMethodsSendTheirTexts.
  EXPECT_EQ(rectest::MethodGuid(calls[0]), "632aee08-fac8-49de-a726-3ec9550c41ea");
  EXPECT_EQ(calls[0].self, adbtest::RecordGuid(s.Record()));
  // Three string arguments, kept in the order the caller gave them.
  ASSERT_EQ(rectest::Letters(calls[0].args), "SSS");
  EXPECT_EQ(calls[0].args[0].text, "old");
  EXPECT_EQ(calls[0].args[1].text, "");
  EXPECT_EQ(calls[0].args[2].text, "new");

  // Assignment shares the record; the members stay with the assigned-to object.
  AcpShortCutDistillation other = AcpShortCutDistillation::Create(top_);
  // After assignment, other shares s's record, but its members keep reporting other as their
  // owner.
  other = s;
  EXPECT_EQ(other.Record(), s.Record());
  EXPECT_EQ(other.Attr89.Owner(), &other);
  EXPECT_EQ(other.Attr153.Owner(), &other);
}

TEST_F(ColumnRecordsTest, ColumnMethodsSendTheirTexts) {
  // Each case pairs a method's GUID with a call on a column and the exact texts that must be sent.
  struct Case {
    const char* guid;
    void (*call)(AcpColumn& c);
    std::vector<std::string> texts;
  } cases[] = {
      {"132c2fe6-806c-4106-af7f-d7ebe0b0f55a", [](AcpColumn& c) { c.RemoveAllOptions(); }, {}},
      {"01a64a7c-8db9-4d13-aee0-f990012604d3", [](AcpColumn& c) { c.RemoveCAResult("r"); }, {"r"}},
      {"985a8884-f459-431f-a46a-d066671e4b02", [](AcpColumn& c) { c.RemoveCAOptionMsgSection("o", "m"); }, {"o", "m"}},
      {"2f113075-61d4-4742-a686-3e2c26f4a5d4", [](AcpColumn& c) { c.RemoveCAOptionSection("o", "s"); }, {"o", "s"}},
      {"783a5bb2-e5e2-4064-85cd-9547d9594c24", [](AcpColumn& c) { c.RenameCAResult("a", "b"); }, {"a", "b"}},
      {"632aee08-fac8-49de-a726-3ec9550c41ea", [](AcpColumn& c) { c.RenameCAOptionSection("a", "b", "c"); },
       {"a", "b", "c"}},
  };
  AcpColumn column = AcpColumn::Create(top_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.guid);
    adbtest::ClearCalls();
    c.call(column);
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    std::vector<std::string> sent;
    for (const adbtest::Value& v : calls[0].args) {
      // Every argument of these methods must go as a BSTR, and texts are compared in order.
      EXPECT_EQ(v.vt, VT_BSTR);
      sent.push_back(v.text);
    }
    EXPECT_EQ(sent, c.texts);
    adbtest::ClearCalls();
    // Calling on the unbound Empty column must make no method call at all.
    c.call(AcpColumn::Empty);
    EXPECT_TRUE(rectest::MethodCalls().empty());
  }
}

// The record-taking methods: a record goes as VT_DISPATCH, in its place, and its
// reference count is back where it was after the call; an unbound record goes as null.
TEST_F(ColumnRecordsTest, RecordArgumentsKeepTheirPlaceAndReferences) {
  AcpColumnStage stage = AcpColumnStage::Create(top_);
  AcpStream stream = AcpStream::Create(top_);
  AcpTraySection tray = AcpTraySection::Create(top_);
  AcpTraySizing sizing = AcpTraySizing::Create(top_);
  AcpSection section = AcpSection::Create(top_);
  AcpColumnAnalysisProfile profile = AcpColumnAnalysisProfile::Create(top_);
  AcpColumnAnalysisStage caStage = AcpColumnAnalysisStage::Create(top_);

  // record is null for the Empty cases; for those, the argument at recordAt must be null instead
  // of an object pointer.
  struct Case {
    const char* what;
    std::function<void()> call;
    const char* guid;
    const char* letters;
    int recordAt;  // index of the record argument
    IAdbRecord* record;
  } cases[] = {
      {"AddLiquidDrawStream", [&] { stage.AddLiquidDrawStream(stream); }, "fae4749e-12e3-4354-9b43-f1c7ddad97e5",
       "C", 0, stream.Record()},
      {"RemoveLiquidDrawStream", [&] { stage.RemoveLiquidDrawStream(stream); },
       "9e7e7908-6514-4182-ad4a-c30da16cb659", "C", 0, stream.Record()},
      {"AddColumnStage", [&] { tray.AddColumnStage(stage, "S1"); }, "be1c6dd8-147b-4150-87d3-5797b9952705", "CS", 0,
       stage.Record()},
      {"RemoveColumnStage", [&] { tray.RemoveColumnStage(stage, "S1"); }, "9df242cb-4df1-4692-b873-d06c0fa20b73",
       "CS", 0, stage.Record()},
      {"AddSizingUtility", [&] { tray.AddSizingUtility(sizing); }, "06aef06b-4db7-478b-853c-6add19f8a36a", "C", 0,
       sizing.Record()},
      {"RemoveSizingUtility", [&] { tray.RemoveSizingUtility(sizing); }, "77a64a1c-07da-4e3a-b3fc-71f8e4c3a48e", "C",
       0, sizing.Record()},
      {"RemoveFeedStream", [&] { tray.RemoveFeedStream(stream); }, "8f4c4835-dba7-4b77-9458-47cd98a4c766", "C", 0,
       stream.Record()},
      {"AddSection", [&] { sizing.AddSection(section, "top"); }, "61158971-2dcd-4aae-8a92-df12b3d94361", "CS", 0,
       section.Record()},
      {"AddHydraulicsResultStage", [&] { profile.AddHydraulicsResultStage(7, caStage); },
       "72a9a6c4-46f5-4c93-85e6-235f6d1a6e77", "IC", 1, caStage.Record()},
      {"AddLiquidDrawStream(Empty)", [&] { stage.AddLiquidDrawStream(AcpStream::Empty); },
       "fae4749e-12e3-4354-9b43-f1c7ddad97e5", "C", 0, nullptr},
      {"AddColumnStage(Empty)", [&] { tray.AddColumnStage(AcpColumnStage::Empty, "S2"); },
       "be1c6dd8-147b-4150-87d3-5797b9952705", "CS", 0, nullptr},
      {"AddHydraulicsResultStage(Empty)", [&] { profile.AddHydraulicsResultStage(3, AcpColumnAnalysisStage::Empty); },
       "72a9a6c4-46f5-4c93-85e6-235f6d1a6e77", "IC", 1, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Null records have no count to take; the 0 is never compared.
    const long refs = c.record ? adbtest::RefCount(c.record) : 0;
    adbtest::ClearCalls();
    c.call();
    std::vector<adbtest::Call> calls = rectest::MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(rectest::MethodGuid(calls[0]), c.guid);
    ASSERT_EQ(rectest::Letters(calls[0].args), c.letters);
    // Picked by position, so a method that reordered its parameters would fail on both the letters
    // and this argument.
    const adbtest::Value& arg = calls[0].args[c.recordAt];
    if (c.record) {
      EXPECT_EQ(arg.object, static_cast<const void*>(c.record));
      // The count being unchanged after the call means the call keeps no reference to the
      // argument.
      EXPECT_EQ(adbtest::RefCount(c.record), refs);
    } else {
      EXPECT_TRUE(arg.null);
    }
  }
  // The integer goes first, unchanged.
  adbtest::ClearCalls();
  // A negative value must arrive unchanged as the first argument.
  profile.AddHydraulicsResultStage(-4, caStage);
  ASSERT_EQ(rectest::MethodCalls().size(), 1u);
  EXPECT_EQ(rectest::MethodCalls()[0].args[0].i, -4);
  // An unbound profile makes no call.
  adbtest::ClearCalls();
  // An unbound target makes no call even when the record argument is bound.
  AcpColumnAnalysisProfile::Empty.AddHydraulicsResultStage(1, caStage);
  EXPECT_TRUE(rectest::MethodCalls().empty());
}

// A derived class with no attribute of its own binds its base's, under its own GUID.
TEST_F(ColumnRecordsTest, SubclassesWithoutOwnMembersBindTheBasesMembers) {
  AcpSieveTrayPanel sieve = AcpSieveTrayPanel::Create(top_);
  EXPECT_EQ(sieve.Attr1.Owner(), &sieve);
  AcpPanel asPanel(sieve);
  // The view through the base class addresses the same attribute GUID and the same record.
  EXPECT_STREQ(asPanel.Attr1.AttributeGuid(), sieve.Attr1.AttributeGuid());
  EXPECT_EQ(asPanel.Record(), sieve.Record());

  // Comparing the Empty objects checks the GUIDs without creating any records.
  EXPECT_STREQ(AcpCAWeirResultData::Empty.Attr1.AttributeGuid(), AcpCAWeir::Empty.Attr1.AttributeGuid());
  EXPECT_STREQ(AcpCAWeirResultData::Empty.Attr2.AttributeGuid(), AcpCAWeir::Empty.Attr2.AttributeGuid());

  AcpCADCCenterResultData center = AcpCADCCenterResultData::Create(top_);
  EXPECT_EQ(center.Attr4.Owner(), &center);                              // AcpCADowncomer's last
  EXPECT_EQ(center.Attr12.Owner(), &center);         // its base's last
  EXPECT_EQ(center.Attr19.Owner(), &center);          // its own last
  // A side downcomer record passed through two conversions keeps its own class GUID, the
  // AcpSideDowncomer one in kClassGuids, so conversion never changes a record's class.
  AcpCenterDowncomer view{AcpCADowncomer{AcpSideDowncomer::Create(top_)}};
  EXPECT_EQ(adbtest::RecordClass(view.Record()), "39886CB0-31F2-4E98-8984-1F253F0546DB");
}

}  // namespace
