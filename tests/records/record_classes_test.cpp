// The telling rows and the deviations of the generated record classes: the block's
// sub-flowsheet collection, the root record and flowsheet positions, the qualified
// triple of the test stream, AcpBase, the root record's Create and Empty, and the
// argument guard of the stubs.

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "records/core/base.h"
#include "records/core/stub_support.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/components.h"
#include "records/flowsheet/drawing.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/pipes.h"
#include "records/flowsheet/reactors.h"
#include "records/flowsheet/streams.h"
#include "tests/support/adb_fixture.h"
#include "tests/support/stack_object.h"

namespace {

using acptest::Ptr;
using acptest::Var;

// A VARIANT holding a new BSTR, owned by whoever it is given to.
VARIANT OwnedText(const char* text) {
  Var t = Var::Text(text);
  VARIANT v;
  VariantInit(&v);
  VariantCopy(&v, t.Ptr());
  return v;
}

class RecordClassesTest : public acptest::AdbTest {
 protected:
  void SetUp() override {
    acptest::AdbTest::SetUp();
    top_.Reset(NewDatabase("classes"));
    ASSERT_TRUE(top_);
  }
  void TearDown() override {
    top_.Reset();
    acptest::AdbTest::TearDown();
  }
  static long Refs(IAdbRecord* r) { return adbtest::RefCount(r); }
  // The one logged record-method call.
  static adbtest::Call OnlyMethodCall() {
    std::vector<adbtest::Call> calls = adbtest::CallsOf(adbtest::Iface::Record, 13);
    EXPECT_EQ(calls.size(), 1u);
    return calls.empty() ? adbtest::Call() : calls[0];
  }

  Ptr<IAdbTop> top_;
};

// ---- telling rows

static_assert(std::is_same_v<decltype(AcpBlock::SubFlowsheets), AcpArray<AString, AcpFlowsheet>>);
static_assert(std::is_same_v<decltype(AcpTopRecord::Flowsheet), AcpReference<AcpFlowsheet>>);
static_assert(std::is_same_v<decltype(AcpFlowsheet::Blocks), AcpArray<AString, AcpBlock>>);
static_assert(std::is_same_v<decltype(AcpFlowsheet::Streams), AcpArray<AString, AcpStream>>);
static_assert(std::is_same_v<decltype(AcpFlowsheet::TimeProfile), AcpReference<AcpVarListTimeProfile>>);
static_assert(std::is_same_v<decltype(AcpFlowsheet::Attr12), AcpArray<AString, AcpController>>);
static_assert(std::is_same_v<decltype(AcpTestStream::Attr11Calculated), AcpIOQualReal>);

TEST_F(RecordClassesTest, BlockFifthMemberIsTheSubFlowsheetCollection) {
  AcpBlock block(top_.Get());
  EXPECT_STREQ(block.SubFlowsheets.AttributeGuid(), "2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04");
  EXPECT_EQ(block.SubFlowsheets.Owner(), &block);
  EXPECT_STREQ(block.Attr4.AttributeGuid(), "2348d9d1-decf-4beb-b6cf-571f5f38f08c");
  EXPECT_STREQ(block.Attr6.AttributeGuid(), "5afcce95-57b9-450c-81ac-9ed152bb5232");

  // The flowsheet under "Simulation" is reached through that attribute of the block.
  AcpFlowsheet inner(top_.Get());
  Var id = Var::Text("Simulation");
  Var value = Var::Dispatch(inner.Record());
  adbtest::AppendElement(block.Record(), "2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04", id, value);
  AcpUntypedArray view(block.SubFlowsheets);
  VARIANT found = view.ValueAt(id);
  ASSERT_EQ(found.vt, VT_DISPATCH);
  EXPECT_EQ(static_cast<const void*>(found.pdispVal), static_cast<const void*>(static_cast<IDispatch*>(inner.Record())));
  VariantClear(&found);

  // A unit operation carries the 13 block members first, then its own.
  AcpUoBlock uo(top_.Get());
  EXPECT_STREQ(uo.SubFlowsheets.AttributeGuid(), "2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04");
  EXPECT_EQ(uo.SubFlowsheets.Owner(), &uo);
  AcpProjectEquipment pe(top_.Get());
  EXPECT_STREQ(pe.Attr14.AttributeGuid(), "25f3456d-d11f-44c3-8af6-8e918a6a0bc0");
  EXPECT_STREQ(pe.Attr34.AttributeGuid(), "1765969e-519a-4103-8fe3-487ddbf90ed7");
}

TEST_F(RecordClassesTest, FlowsheetAndRootRecordPositions) {
  AcpFlowsheet fs(top_.Get());
  EXPECT_STREQ(fs.Blocks.AttributeGuid(), "17d557ee-0e3b-4f65-89cf-8988433f57bb");
  EXPECT_STREQ(fs.Streams.AttributeGuid(), "74fd7dac-6707-4cc1-80de-36fadfa7800b");
  EXPECT_STREQ(fs.TimeProfile.AttributeGuid(), "c82be252-df5e-4682-8a41-83b1c93fe22b");
  EXPECT_STREQ(fs.Attr12.AttributeGuid(), "fb9b9df0-1543-4ab6-b0c1-278f55795889");
  // Positions: the members lie in binding order right after the record part.
  EXPECT_EQ(reinterpret_cast<const char*>(&fs.Blocks) - reinterpret_cast<const char*>(&fs.Attr1),
            3 * static_cast<long>(sizeof(AcpReal)));
  EXPECT_EQ(reinterpret_cast<const char*>(&fs.Streams) - reinterpret_cast<const char*>(&fs.Attr1),
            5 * static_cast<long>(sizeof(AcpReal)));
  EXPECT_EQ(reinterpret_cast<const char*>(&fs.TimeProfile) - reinterpret_cast<const char*>(&fs.Attr1),
            9 * static_cast<long>(sizeof(AcpReal)));

  AcpTopRecord root = AcpTopRecord::Create(top_.Get());
  ASSERT_NE(root.Record(), nullptr);
  EXPECT_STREQ(root.Flowsheet.AttributeGuid(), "149049bb-db00-453c-9f0a-ce5f829dfa6a");
  EXPECT_EQ(root.Flowsheet.Owner(), &root);
  EXPECT_EQ(reinterpret_cast<const char*>(&root.Attr2) - reinterpret_cast<const char*>(&root.Flowsheet),
            static_cast<long>(sizeof(AcpReference<AcpFlowsheet>)));
  // The root record's first attribute refers to the top-level flowsheet.
  Var ref = Var::Dispatch(fs.Record());
  adbtest::SetStoredValue(root.Record(), "149049bb-db00-453c-9f0a-ce5f829dfa6a", ref);
  IAdbRecord* got = root.GetReference(root.Flowsheet.AttributeGuid());
  EXPECT_EQ(got, fs.Record());
  if (got) got->Release();
}

TEST_F(RecordClassesTest, TestStreamQualifiedTriple) {
  AcpTestStreamInherit s(top_.Get());
  const char* g = "db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d";
  EXPECT_STREQ(s.Attr11.AttributeGuid(), g);
  EXPECT_STREQ(s.Attr11Calculated.AttributeGuid(), g);
  EXPECT_STREQ(s.Attr11Input.AttributeGuid(), g);
  EXPECT_STREQ(s.Attr11Calculated.Qualifier(), "Calculated");
  EXPECT_STREQ(s.Attr11Input.Qualifier(), "Input");
  EXPECT_EQ(s.Attr11Input.Owner(), &s);
  EXPECT_EQ(s.Attr14.Owner(), &s);
  EXPECT_STREQ(s.Attr14.AttributeGuid(), "568391d9-5749-5e06-8351-13bb98a44574");

  // The three members address one attribute: the plain value and the two qualified ones.
  s.Attr11 = 1.0;
  s.Attr11Calculated = 2.0;
  s.Attr11Input = 3.0;
  Var v;
  ASSERT_TRUE(adbtest::StoredValue(s.Record(), g, v.Out()));
  EXPECT_EQ(v.Get().dblVal, 1.0);
  ASSERT_TRUE(adbtest::StoredValue(s.Record(), g, v.Out(), "Calculated"));
  EXPECT_EQ(v.Get().dblVal, 2.0);
  ASSERT_TRUE(adbtest::StoredValue(s.Record(), g, v.Out(), "Input"));
  EXPECT_EQ(v.Get().dblVal, 3.0);
}

TEST_F(RecordClassesTest, TestStreamMethods) {
  AcpTestStream s(top_.Get());
  AcpTestStream other(top_.Get());
  EXPECT_EQ(AcpTestStream::Empty.GetPressure(), 1e38);
  AcpTestStream none = AcpTestStream::Empty.GetConnectedStream();
  EXPECT_EQ(none.Record(), nullptr);

  adbtest::ClearCalls();
  s.SetPressure(4.25);
  adbtest::Call c = OnlyMethodCall();
  EXPECT_EQ(c.texts[0], "192915a8-a480-4225-8437-ae072d69f302");
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(c.args[0].vt, VT_R8);
  EXPECT_EQ(c.args[0].r, 4.25);

  const long before = Refs(other.Record());
  adbtest::ClearCalls();
  s.SetConnectedStream(other);
  c = OnlyMethodCall();
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(c.args[0].vt, VT_DISPATCH);
  EXPECT_EQ(c.args[0].text, adbtest::RecordGuid(other.Record()));
  EXPECT_EQ(Refs(other.Record()), before);

  Var answer = Var::Dispatch(other.Record());
  adbtest::SetMethodAnswer("bbe77761-0bc9-4696-883a-6e37b20f2033", answer);
  const long withAnswer = Refs(other.Record());
  {
    AcpTestStream got = s.GetConnectedStream();
    EXPECT_EQ(got.Record(), other.Record());
    EXPECT_EQ(Refs(other.Record()), withAnswer + 1);
    EXPECT_EQ(got.Attr11Input.Owner(), &got);
  }
  EXPECT_EQ(Refs(other.Record()), withAnswer);
  adbtest::ClearMethodAnswers();
}

// ---- AcpBase

TEST_F(RecordClassesTest, BaseMethodsSendLowerCaseGuidsAndBooleanOne) {
  AcpBase b(top_.Get());
  EXPECT_EQ(adbtest::RecordClass(b.Record()), "04EFB39B-F3E2-451F-8D03-914319B89772");

  adbtest::ClearCalls();
  b.SetSavePullData(true);
  adbtest::Call c = OnlyMethodCall();
  EXPECT_EQ(c.texts[0], "0617f15e-5d0b-4d9b-b43b-e14ff917af5e");
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(c.args[0].vt, VT_BOOL);
  EXPECT_EQ(c.args[0].i, 1);

  // UnitRow and KXAccessName reach the database's own unit-row and access-name
  // methods, with the method GUID in lower case.
  adbtest::SetUnitRow("11111111-2222-3333-4444-555555555555", 6);
  adbtest::ClearCalls();
  EXPECT_EQ(b.UnitRow("11111111-2222-3333-4444-555555555555"), 6);
  EXPECT_EQ(OnlyMethodCall().texts[0], "e418b3bf-ce7e-4158-93c8-4d4e7db6fc56");
  adbtest::SetAccessName("11111111-2222-3333-4444-555555555555", "TEMP");
  adbtest::ClearCalls();
  AString name = b.KXAccessName("11111111-2222-3333-4444-555555555555");
  EXPECT_STREQ(name.CValue(), "TEMP");
  EXPECT_EQ(OnlyMethodCall().texts[0], "606098a3-fb0e-49bb-9675-c406b3ecf2bd");

  // UnitRow reads any answer that is not empty as a 32-bit integer, without conversion.
  Var ui4;
  ui4.Ptr()->vt = VT_UI4;
  ui4.Ptr()->ulVal = 12;
  adbtest::SetMethodAnswer("e418b3bf-ce7e-4158-93c8-4d4e7db6fc56", ui4);
  EXPECT_EQ(b.UnitRow("x"), 12);
  adbtest::ClearMethodAnswers();

  // On Empty: the sentinels, and no call.
  adbtest::ClearCalls();
  EXPECT_EQ(AcpBase::Empty.NumberOfVariables(), 99999999);
  EXPECT_EQ(AcpBase::Empty.LocationOfID("a"), 99999999);
  EXPECT_FALSE(AcpBase::Empty.CanCastTo("AcpBlock"));
  AString t = AcpBase::Empty.ObjectType();
  ASSERT_NE(t.CValue(), nullptr);
  EXPECT_STREQ(t.CValue(), "");
  VARIANT v = AcpBase::Empty.ValueAt("a");
  EXPECT_EQ(v.vt, VT_EMPTY);
  AcpDataMover mover = AcpBase::Empty.GetConverterByName("a", "b");
  EXPECT_EQ(mover.Record(), nullptr);
  AcpBase::Empty.TakeMutex();
  EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 13).empty());
}

TEST_F(RecordClassesTest, DataMoverPutDataOwnsItsArgument) {
  AcpDataMover mover(top_.Get());
  VARIANT data = OwnedText("payload");
  Var reply = Var::Text("ok");
  adbtest::SetMethodAnswer("fb996002-9852-45e8-bbc1-bcda7d8d77a6", reply);
  adbtest::ClearCalls();
  AString r = mover.PutData(data);  // the method clears data
  EXPECT_STREQ(r.CValue(), "ok");
  adbtest::Call c = OnlyMethodCall();
  ASSERT_EQ(c.args.size(), 1u);
  EXPECT_EQ(c.args[0].text, "payload");
  adbtest::ClearMethodAnswers();

  // Also on a mover bound to no record.
  VARIANT more = OwnedText("unsent");
  AString none = AcpDataMover::Empty.PutData(more);
  EXPECT_STREQ(none.CValue(), "");
}

// ---- the root record

static_assert(!std::is_constructible_v<AcpTopRecord, IAdbTop*>);
static_assert(!std::is_constructible_v<AcpTopRecord, IAdbTop*, const char*>);
static_assert(std::is_constructible_v<AcpTopRecord, const AcpBase&>);
static_assert(std::is_constructible_v<AcpBlock, IAdbTop*, const char*>);

TEST_F(RecordClassesTest, RootRecordCreateFetchesTheRoot) {
  Ptr<IAdbRecord> root(adbtest::RootRecord("classes"));
  const long base = Refs(root.Get());
  {
    AcpTopRecord a = AcpTopRecord::Create(top_.Get());
    AcpTopRecord b = AcpTopRecord::Create(top_.Get());
    EXPECT_EQ(a.Record(), root.Get());
    EXPECT_EQ(b.Record(), root.Get());
    EXPECT_EQ(Refs(root.Get()), base + 2);
    EXPECT_EQ(adbtest::CallsOf(adbtest::Iface::Top, 7).size(), 0u);  // nothing created

    // Its synchronizer, and the reading switch with a boolean 1.
    AcpSynchronizer sync = a.GetSynchronizer("ENGINE", "GUI");
    ASSERT_NE(sync.Record(), nullptr);
    EXPECT_EQ(adbtest::RecordClass(sync.Record()), "BBBB9796-3B88-465E-B815-33371D7E9320");
    adbtest::ClearCalls();
    sync.SyncIn();
    EXPECT_EQ(OnlyMethodCall().texts[0], "efb6e63e-d29b-4495-b056-baa7df249a1a");
    adbtest::ClearCalls();
    a.SetReadingOutput(true);
    adbtest::Call c = OnlyMethodCall();
    ASSERT_EQ(c.args.size(), 1u);
    EXPECT_EQ(c.args[0].vt, VT_BOOL);
    EXPECT_EQ(c.args[0].i, 1);
  }
  EXPECT_EQ(Refs(root.Get()), base);
}

TEST_F(RecordClassesTest, RootRecordCreateFailuresAndMissingRoot) {
  adbtest::FailSlot(adbtest::Iface::Top, 8, E_FAIL, "no root for you", 1);
  EXPECT_THROW(AcpTopRecord::Create(top_.Get()), _com_error);

  adbtest::SetCreateWithoutRoot(true);
  Ptr<IAdbTop> bare(NewDatabase("bare"));
  AcpTopRecord none = AcpTopRecord::Create(bare.Get());
  EXPECT_EQ(none.Record(), nullptr);
  adbtest::ClearCalls();
  AString guid = none.GetBlockGuid("B1");
  EXPECT_STREQ(guid.CValue(), "");
  AcpSynchronizer sync = none.GetSynchronizer("ENGINE", "GUI");
  EXPECT_EQ(sync.Record(), nullptr);
  EXPECT_EQ(sync.RemoveOrphanRecords(), 99999999);
  EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 13).empty());
}

TEST_F(RecordClassesTest, RootRecordSetUnitsConverterTakesOverTheVariant) {
  AcpTopRecord root = AcpTopRecord::Create(top_.Get());
  AcpBase converter(top_.Get());
  const long base = Refs(converter.Record());
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = converter.Record();
  v.pdispVal->AddRef();  // the caller's reference, handed to the method
  adbtest::ClearCalls();
  root.SetUnitsConverter(v);
  EXPECT_EQ(OnlyMethodCall().args.at(0).vt, VT_DISPATCH);
  EXPECT_EQ(Refs(converter.Record()), base);
}

TEST_F(RecordClassesTest, RootRecordEmptyHoldsNoGuidText) {
  EXPECT_EQ(AcpTopRecord::Empty.Record(), nullptr);
  EXPECT_STREQ(AcpTopRecord::Empty.Guid(), "");
  EXPECT_EQ(AcpTopRecord::Empty.Flowsheet.Owner(), &AcpTopRecord::Empty);
  EXPECT_STREQ(AcpTopRecord::Empty.Attr50.AttributeGuid(), "271e28cb-ac47-5ade-aa39-333158870885");
  // A view of another record as the root record is accepted.
  AcpBlock block(top_.Get());
  AcpTopRecord view{static_cast<const AcpBase&>(block)};
  EXPECT_EQ(view.Record(), block.Record());
}

// ---- views, assignment, names

TEST_F(RecordClassesTest, ViewsOfOtherClassesAreAccepted) {
  AcpStream stream(top_.Get());
  AcpBlock asBlock{static_cast<const AcpBase&>(stream)};
  EXPECT_EQ(asBlock.Record(), stream.Record());
  EXPECT_EQ(asBlock.SubFlowsheets.Owner(), &asBlock);
  EXPECT_EQ(asBlock.CountInlets("IN"), 99999999);  // the database answers nothing

  AcpPipeline line(top_.Get());
  AcpPipe pipe{static_cast<const AcpMultiPhaseFlow&>(line)};
  EXPECT_EQ(pipe.Record(), line.Record());
  EXPECT_EQ(adbtest::RecordClass(line.Record()), "624e8ef8-16e4-46e4-8404-3993ba69d8a6");

  AcpPfsStream drawn(top_.Get());
  AcpPfsBlock asPfsBlock{drawn};
  EXPECT_EQ(asPfsBlock.Record(), drawn.Record());
}

TEST_F(RecordClassesTest, AssignmentKeepsMembersAndSurvivesTheSource) {
  AcpComponent a(top_.Get());
  IAdbRecord* ra = a.Record();
  Ptr<IAdbRecord> keepA(ra);
  ra->AddRef();
  const long baseA = Refs(ra);
  {
    AcpComponent b(top_.Get());
    IAdbRecord* rb = b.Record();
    a = b;
    EXPECT_EQ(a.Record(), rb);
    EXPECT_EQ(Refs(ra), baseA - 1);
    EXPECT_EQ(a.Attr1.Owner(), &a);
    AcpComponent& same = a;
    a = same;  // self-assignment: the only other reference is b's
    EXPECT_EQ(a.Record(), rb);
  }
  // b is gone; a still holds its record.
  ASSERT_NE(a.Record(), nullptr);
  EXPECT_EQ(Refs(a.Record()), 1);
  EXPECT_FALSE(adbtest::RecordGuid(a.Record()).empty());
  // Self-assignment while a holds the only reference keeps the record alive.
  IAdbRecord* held = a.Record();
  AcpComponent& self = a;
  a = self;
  EXPECT_EQ(a.Record(), held);
  EXPECT_EQ(Refs(held), 1);
  EXPECT_EQ(a.Attr1.Owner(), &a);
  // Assigning a proxy on the same record from another object takes the new
  // reference before it gives back the old one.
  AcpComponent twin(held, true);
  a = twin;
  EXPECT_EQ(Refs(held), 2);
}

TEST_F(RecordClassesTest, ExactClassNamesAndGuids) {
  AcpTJunctionMixer mixer(top_.Get());
  AcpTjunctionSplitter splitter(top_.Get());
  EXPECT_EQ(adbtest::RecordClass(mixer.Record()), "8F7B33FE-FFF4-4622-B774-D9188DDEE6C5");
  EXPECT_EQ(adbtest::RecordClass(splitter.Record()), "B86952E2-C1DD-4146-BE25-C5FFDE0B64F8");
  AcpKXStream kx(top_.Get());
  EXPECT_EQ(adbtest::RecordClass(kx.Record()), "793b978d-2b27-44a5-83e1-78e4fa3c068d");
  AcpUtility utility = AcpUtility::Create(top_.Get());
  EXPECT_EQ(adbtest::RecordClass(utility.Record()), "257c8c40-c2b9-4637-b569-06ae41819899");
}

// ---- copies and views

// A copy, a view or an assignment of a proxy takes the record and the GUID text the
// proxy holds and asks the database nothing, so it cannot fail: not when the record
// was deleted through another proxy (the database would answer that the record is
// gone), nor when the proxy itself deleted it (unbound, keeping the GUID), nor when
// the GUID call would fail. A move is a copy. Passing a proxy by value (a
// collection's append) is such a copy. An assignment gives back the reference the
// proxy held before.
TEST_F(RecordClassesTest, CopiesAndViewsTakeWhatTheProxyHoldsAndCallNothing) {
  using Made = std::unique_ptr<AcpBaseRecord>;
  struct Row {
    const char* name;
    // Copies, views or assigns source; the new or assigned proxy, or null where the
    // copy is a call's argument. target is a proxy on another record, made before.
    Made (*copy)(AcpBlock& source, AcpFlowsheet& sheet, std::unique_ptr<AcpBlock>& target);
  };
  static const Row kRows[] = {
      {"copy", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         return std::make_unique<AcpBlock>(a);
       }},
      {"move", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         return std::make_unique<AcpBlock>(std::move(a));
       }},
      {"view as the root class", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         return std::make_unique<AcpBase>(a);
       }},
      {"view as the record core", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         return std::make_unique<AcpBaseRecord>(a);
       }},
      {"view as another kind", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         return std::make_unique<AcpStream>(a);
       }},
      {"view of a root-class proxy", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>&) -> Made {
         const AcpBase base(a);
         return std::make_unique<AcpBlock>(base);
       }},
      {"value argument", [](AcpBlock& a, AcpFlowsheet& sheet, std::unique_ptr<AcpBlock>&) -> Made {
         sheet.Blocks.Append("B", a);
         return nullptr;
       }},
      {"assignment", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>& target) -> Made {
         *target = a;
         return std::move(target);
       }},
      {"move assignment", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>& target) -> Made {
         *target = std::move(a);
         return std::move(target);
       }},
      {"assignment through the root class", [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>& target) -> Made {
         static_cast<AcpBase&>(*target) = a;
         return std::move(target);
       }},
      {"assignment through the record core",
       [](AcpBlock& a, AcpFlowsheet&, std::unique_ptr<AcpBlock>& target) -> Made {
         static_cast<AcpBaseRecord&>(*target) = a;
         return std::move(target);
       }},
  };
  enum class State { Live, DeletedElsewhere, DeletedByItself, GuidCallFails };
  const std::pair<State, const char*> kStates[] = {{State::Live, "live"},
                                                   {State::DeletedElsewhere, "deleted through another proxy"},
                                                   {State::DeletedByItself, "deleted through itself"},
                                                   {State::GuidCallFails, "GUID call failing"}};
  AcpFlowsheet sheet(top_.Get());
  for (const Row& row : kRows) {
    for (const auto& [state, stateName] : kStates) {
      SCOPED_TRACE(std::string(row.name) + ", " + stateName);
      AcpBlock a(top_.Get());
      Ptr<IAdbRecord> rec(a.Record());
      rec->AddRef();
      const std::string guid = a.Guid();
      auto target = std::make_unique<AcpBlock>(top_.Get());
      Ptr<IAdbRecord> targetRec(target->Record());
      targetRec->AddRef();
      if (state == State::DeletedElsewhere) AcpBlock(rec.Get(), true).Delete();
      if (state == State::DeletedByItself) a.Delete();
      if (state == State::GuidCallFails) adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
      IAdbRecord* const bound = a.Record();
      const long refs = Refs(rec.Get());
      adbtest::ClearCalls();
      Made copy;
      EXPECT_NO_THROW(copy = row.copy(a, sheet, target));
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record, 15).empty()) << "the GUID was asked for";
      if (copy) {
        EXPECT_EQ(copy->Record(), bound);
        EXPECT_STREQ(copy->Guid(), guid.c_str());
        EXPECT_EQ(Refs(rec.Get()), refs + (bound ? 1 : 0));
        const AcpBlock* block = dynamic_cast<const AcpBlock*>(copy.get());
        if (block) { EXPECT_EQ(block->SubFlowsheets.Owner(), block); }
        copy.reset();
      }
      target.reset();
      adbtest::ClearFailures();
      EXPECT_EQ(Refs(rec.Get()), refs);
      EXPECT_EQ(Refs(targetRec.Get()), 1) << "the assigned proxy's reference given back";
    }
  }
  sheet.Blocks.Clear(true);
}

// Seven threads copy a proxy, view it and assign it to a proxy of their own while an
// eighth deletes the record through it: none raises, each keeps the GUID, and each is
// bound to the record or to none.
TEST_F(RecordClassesTest, CopiesRacingADeleteThroughTheSameProxy) {
  constexpr int kThreads = 8;
  for (int round = 0; round < 20; ++round) {
    AcpBlock shared(top_.Get());
    IAdbRecord* rec = shared.Record();
    const std::string guid = shared.Guid();
    std::atomic<int> raised{0}, wrong{0};
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int k = 0; k < kThreads; ++k) {
      threads.emplace_back([&, k] {
        CoInitialize(nullptr);
        AcpBlock assigned = AcpBlock::Empty;
        start.arrive_and_wait();
        for (int i = 0; k != 0 && i < 20; ++i) {
          try {
            AcpBlock copy(shared);
            AcpBase view(shared);
            assigned = shared;
            if (copy.Guid() != guid || (copy.Record() && copy.Record() != rec)) ++wrong;
            if (view.Guid() != guid) ++wrong;
            if (assigned.Guid() != guid || (assigned.Record() && assigned.Record() != rec)) ++wrong;
          } catch (...) {
            ++raised;
          }
        }
        if (k == 0) shared.Delete();
        assigned = AcpBlock::Empty;  // gives its reference back before COM ends here
        CoUninitialize();
      });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(raised.load(), 0);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(shared.Record(), nullptr);
  }
}

// ---- errors while making or wrapping records

TEST_F(RecordClassesTest, ConstructionErrorsEscapeAndLeakNothing) {
  adbtest::FailSlot(adbtest::Iface::Top, 7, E_FAIL, "cannot create", 1);
  EXPECT_THROW(AcpReactor r(top_.Get()), _com_error);
  adbtest::FailSlot(adbtest::Iface::Top, 7, E_FAIL, "cannot create", 1);
  EXPECT_THROW(AcpCSTR::Create(top_.Get()), _com_error);

  // A refused class: the database answers no record, the proxy is unbound.
  adbtest::RefuseClass("64DE9854-0296-41A5-B7C3-E4553343BD6B");
  AcpCSTR refused(top_.Get());
  EXPECT_EQ(refused.Record(), nullptr);

  AcpStream stream(top_.Get());
  IAdbRecord* rec = stream.Record();
  const long base = Refs(rec);
  rec->AddRef();
  adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
  EXPECT_THROW(AcpStream adopted(rec, false), _com_error);  // the adopted reference is given back
  EXPECT_EQ(Refs(rec), base);
}

TEST_F(RecordClassesTest, RecordResultWhoseGuidFailsGivesBackItsReference) {
  AcpBlock block(top_.Get());
  AcpStream stream(top_.Get());
  Var answer = Var::Dispatch(stream.Record());
  adbtest::SetMethodAnswer("fd70a9d0-2ee9-4903-8053-54804906bdf8", answer);
  const long base = Refs(stream.Record());
  adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
  EXPECT_THROW(block.GetInlet("IN", 0), _com_error);
  EXPECT_EQ(Refs(stream.Record()), base);
  {
    AcpStream inlet = block.GetInlet("IN", 0);
    EXPECT_EQ(inlet.Record(), stream.Record());
    EXPECT_EQ(Refs(stream.Record()), base + 1);
  }
  EXPECT_EQ(Refs(stream.Record()), base);
  adbtest::ClearMethodAnswers();
}

// A COM object that is not a database record: it gives IUnknown only.
using Stranger = acptest::StackObject<IUnknown>;

TEST_F(RecordClassesTest, RecordResultsFromEveryFormOfAnswer) {
  AcpBlock block(top_.Get());
  AcpStream stream(top_.Get());
  const char* getInlet = "fd70a9d0-2ee9-4903-8053-54804906bdf8";

  // An unknown interface that gives the record: a proxy holding one reference.
  VARIANT unknown;
  VariantInit(&unknown);
  unknown.vt = VT_UNKNOWN;
  unknown.punkVal = stream.Record();
  adbtest::SetMethodAnswer(getInlet, unknown);  // copied by the database
  const long base = Refs(stream.Record());
  {
    AcpStream inlet = block.GetInlet("IN", 0);
    EXPECT_EQ(inlet.Record(), stream.Record());
    EXPECT_EQ(Refs(stream.Record()), base + 1);
    EXPECT_EQ(inlet.Attr1.Owner(), &inlet);
  }
  EXPECT_EQ(Refs(stream.Record()), base);

  // Interfaces that refuse to be a record, and a null interface: unbound proxies,
  // and the refused interface's references are given back.
  Stranger stranger;
  for (VARTYPE vt : {VT_UNKNOWN, VT_DISPATCH}) {
    SCOPED_TRACE(vt);
    VARIANT foreign;
    VariantInit(&foreign);
    foreign.vt = vt;
    foreign.punkVal = &stranger;
    adbtest::SetMethodAnswer(getInlet, foreign);
    const ULONG held = stranger.refs;
    AcpStream inlet = block.GetInlet("IN", 0);
    EXPECT_EQ(inlet.Record(), nullptr);
    EXPECT_EQ(stranger.refs, held);
    adbtest::ClearMethodAnswers();
  }
  EXPECT_EQ(stranger.refs, 1u);
  VARIANT none;
  VariantInit(&none);
  none.vt = VT_DISPATCH;
  none.pdispVal = nullptr;
  adbtest::SetMethodAnswer(getInlet, none);
  AcpStream inlet = block.GetInlet("IN", 0);
  EXPECT_EQ(inlet.Record(), nullptr);
  EXPECT_EQ(inlet.Attr1.Owner(), &inlet);
  adbtest::ClearMethodAnswers();
}

// ---- the stub argument guard

TEST_F(RecordClassesTest, ArgumentGuardClearsWhenAnExceptionPasses) {
  AcpComponent c(top_.Get());
  const long base = Refs(c.Record());
  try {
    acp_stub::Args<3> args;
    args.PutVariant(0, OwnedText("owned"));
    args.PutRecord(1, c);
    args.PutText(2, AString("text"));
    EXPECT_EQ(Refs(c.Record()), base + 1);
    throw std::runtime_error("passing through");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(Refs(c.Record()), base);  // the BSTRs are checked by the fixture
}

}  // namespace
