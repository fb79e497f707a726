// Failure sweep over the typed record classes and their remote-method stubs: one
// database call after another fails while a scenario creates records of the
// flowsheet, column, data, safety, shared-base, product and economics families, writes and reads their members and
// calls their stubs. Reads, writes and stubs swallow the failure and answer the
// missing value; creating a record, wrapping a returned record and deleting let
// the COM error out. Each scenario runs again with the library's own allocations
// failing one after another, and with one BSTR after another refused: a text or a
// proxy that cannot be made lets E_OUTOFMEMORY out, and no reference, BSTR or
// object is left behind.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/notify.h"
#include "core/values.h"
#include "records/columns/column_stages.h"
#include "records/core/base.h"
#include "records/data/unit_conversion.h"
#include "records/economics/econ_bpip_to_dcp.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/flowsheet.h"
#include "records/flowsheet/streams.h"
#include "records/product/kx_batch_reactors.h"
#include "records/safety/blowdown_equipment.h"
#include "records/shared/shared_pumps_solids.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"
#include "tests/sweeps/text_of.h"

namespace {

using acptest::Fp;
using acptest::Bstr;
using acptest::Ptr;
using acptest::SweepRun;
using sweeptest::TextOf;
using acptest::Var;

constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
constexpr const char* kGetPressure = "3282cae7-4e34-4482-82a5-51c31e5afa6b";
constexpr const char* kGetConnected = "bbe77761-0bc9-4696-883a-6e37b20f2033";
constexpr const char* kConvertTo = "892b0fbd-3f44-4d06-8e73-d45fcf6ac920";
constexpr const char* kObjectType = "3458a085-2781-4d09-af89-24c171c35d42";
constexpr const char* kNumberOfVariables = "21de9bf1-c9a5-41e5-b3be-2c8b63397a3c";
constexpr const char* kAccessName = "606098A3-FB0E-49BB-9675-C406B3ECF2BD";

class RecordsSweep : public acptest::AdbTest {};

// A proxy made inside the sweep: empty when its constructor raised.
template <class T, class... A>
std::unique_ptr<T> Made(SweepRun& run, const char* what, A&&... args) {
  std::unique_ptr<T> p;
  run.Raises(what, [&] { p = std::make_unique<T>(std::forward<A>(args)...); });
  return p;
}

// One record class of a family under the sweep: made (a failure raises), one real
// member written and read back (missing when either failed), one stub called.
template <class T>
void FamilyRecord(SweepRun& run, IAdbTop* top, const std::string& what, AcpReal T::*member,
                  const std::function<void(T&)>& stub) {
  auto r = Made<T>(run, (what + " create").c_str(), top);
  if (!r) return;
  if (stub) run.SwallowsDatabaseFailure(what + " stub", [&] { stub(*r); });
  bool lost = run.Swallows(what + " write", [&] { (*r).*member = 1.5; });
  double v = 0;
  bool struck = run.Swallows(what + " read", [&] { v = (*r).*member; });
  EXPECT_EQ(v, struck || lost ? AcpMissingReal : 1.5) << what;
}

TEST_F(RecordsSweep, MembersStubsCreationAndDeletion) {
  acptest::AdbFailures calls;
  acptest::AllocFailures memory;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&calls, &memory, &texts}, [&](SweepRun& run) {
    Ptr<IAdbTop> top(NewDatabase("sweep"));
    ASSERT_TRUE(top);
    adbtest::SetMethodAnswer(kGetPressure, Var::R8(2.5));
    adbtest::SetMethodAnswer(kConvertTo, Var::R8(7.0));
    adbtest::SetMethodAnswer(kObjectType, Var::Text("AcpTestStreamInherit"));
    adbtest::SetMethodAnswer(kNumberOfVariables, Var::I4(14));
    adbtest::SetMethodAnswer(kAccessName, Var::Text("PRES"));
    adbtest::SetUnitRow("db0b17a3-4e13-4b5f-b4f2-b18b6bd0f59d", 6);
    AString type, name;
    run.Arm();

    auto s = Made<AcpTestStreamInherit>(run, "stream create", top.Get());
    auto other = Made<AcpTestStream>(run, "second stream create", top.Get());
    if (!s || !other) return;
    adbtest::SetMethodFunction(kGetConnected, [&](const adbtest::MethodCall&, VARIANT* result) {
      result->vt = VT_DISPATCH;
      result->pdispVal = other->Record();
      other->Record()->AddRef();
      return S_OK;
    });

    // Plain reals swallow, qualified reals (read and written by path) raise; a
    // write that failed leaves the attribute missing.
    bool plainLost = run.Swallows("real write", [&] { s->Attr11 = 5.0; });
    bool inputLost = run.Raises("qualified write", [&] { s->Attr11Input = 3.0; });
    double v = 0;
    bool struck = run.Swallows("real read", [&] { v = s->Attr11; });
    EXPECT_EQ(v, struck || plainLost ? AcpMissingReal : 5.0);
    v = 0;
    if (!run.Raises("qualified read", [&] { v = s->Attr11Input; })) {
      EXPECT_EQ(v, inputLost ? AcpMissingReal : 3.0);
    }
    run.Swallows("clear", [&] { s->Attr11Calculated.clear(); });
    v = AcpMissingInteger;  // as it stays when memory for the text argument runs out
    struck = run.SwallowsDatabaseFailure("unit row", [&] { v = s->UnitRow(s->Attr11.AttributeGuid()); });
    EXPECT_EQ(v, struck ? AcpMissingInteger : 6);

    // Stubs of each answer kind.
    run.Swallows("void stub", [&] { s->SetPressure(4.25); });
    struck = run.Swallows("real stub", [&] { v = s->GetPressure(); });
    EXPECT_EQ(v, struck ? AcpMissingReal : 2.5);
    int n = 0;
    struck = run.Swallows("integer stub", [&] { n = s->NumberOfVariables(); });
    EXPECT_EQ(n, struck ? AcpMissingInteger : 14);
    struck = run.SwallowsDatabaseFailure("text stub", [&] { type = s->ObjectType(); });
    EXPECT_EQ(TextOf(type), struck ? "" : "AcpTestStreamInherit");
    struck = run.SwallowsDatabaseFailure("access name", [&] { name = s->Attr11.KxAccessName(); });
    EXPECT_EQ(TextOf(name), struck ? "" : "PRES");
    run.Swallows("record argument stub", [&] { s->SetConnectedStream(*other); });
    {
      // The answer is wrapped in a new proxy, which reads the record's GUID.
      std::unique_ptr<AcpTestStream> got;
      bool lost = run.Struck([&] {
        run.MayRaise("record answer stub", [&] { got = std::make_unique<AcpTestStream>(s->GetConnectedStream()); });
      });
      if (got) { EXPECT_EQ(got->Record(), lost ? nullptr : other->Record()); }
    }
    adbtest::ClearMethodAnswers();

    // One class of each family: created, a real member written and read back, a
    // stub called.
    FamilyRecord<AcpColumnStage>(run, top.Get(), "column", &AcpColumnStage::Attr20,
                                 [](AcpColumnStage& r) { r.AddLiquidDrawStream(AcpStream::Empty); });
    FamilyRecord<AcpUnitConversion>(run, top.Get(), "data", &AcpUnitConversion::Attr2, [&](AcpUnitConversion& r) {
      adbtest::SetMethodAnswer(kConvertTo, Var::R8(7.0));
      double c = 0;
      bool lost = run.Struck([&] { c = r.ConvertTo(3.0); });
      EXPECT_EQ(c, lost ? AcpMissingReal : 7.0);
      adbtest::ClearMethodAnswers();
    });
    FamilyRecord<AcpBlowdownUtility>(run, top.Get(), "safety", &AcpBlowdownUtility::Attr40,
                                     [](AcpBlowdownUtility& r) { r.ClearPropertyResults("all"); });
    FamilyRecord<AcpPump>(run, top.Get(), "shared base", &AcpPump::Attr40,
                          [](AcpPump& r) { r.AddPumpCurvePointHead(1.0, 2.0, 3.0); });
    FamilyRecord<AcpKXBatchOp>(run, top.Get(), "product", &AcpKXBatchOp::Attr100, nullptr);
    FamilyRecord<AcpEcon_c>(run, top.Get(), "economics", &AcpEcon_c::Attr40, nullptr);
    {
      std::unique_ptr<AcpTopRecord> root;
      run.Raises("root record", [&] { root = std::make_unique<AcpTopRecord>(AcpTopRecord::Create(top.Get())); });
      if (root) run.Swallows("root read", [&] { v = root->Attr2; });
    }

    // Deleting raises and leaves the proxy bound; a deleted record reads missing.
    bool raised = run.Raises("delete", [&] { s->Delete(); });
    EXPECT_EQ(s->Record() != nullptr, raised);
    struck = run.Swallows("read after delete", [&] { v = s->Attr11; });
    if (!raised) { EXPECT_EQ(v, AcpMissingReal); }
    adbtest::ClearMethodAnswers();
  });
}

// A proxy that cannot be made while memory runs out keeps no reference: not one it
// added, not one it was handed, not the one of a record it created.
TEST_F(RecordsSweep, ProxyConstructorsKeepNoReferenceWhenMemoryRunsOut) {
  acptest::AllocFailures memory;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&memory, &texts}, [&](SweepRun& run) {
    Ptr<IAdbTop> top(NewDatabase("constructors"));
    ASSERT_TRUE(top);
    Ptr<IAdbRecord> rec;
    ASSERT_EQ(top->CreateRecord(Bstr(kBlockClass), rec.Out()), S_OK);
    const long refs = adbtest::RefCount(rec.Get());
    run.Arm();

    std::unique_ptr<AcpBaseRecord> p;
    if (!run.Raises("add a reference", [&] { p = std::make_unique<AcpBaseRecord>(rec.Get(), true); })) {
      EXPECT_STREQ(p->Guid(), adbtest::RecordGuid(rec.Get()).c_str());
      EXPECT_EQ(adbtest::RefCount(rec.Get()), refs + 1);
    }
    p.reset();
    EXPECT_EQ(adbtest::RefCount(rec.Get()), refs);

    rec->AddRef();  // handed to the proxy
    if (!run.Raises("adopt a reference", [&] { p = std::make_unique<AcpBaseRecord>(rec.Get(), false); })) {
      EXPECT_EQ(adbtest::RefCount(rec.Get()), refs + 1);
    }
    p.reset();
    EXPECT_EQ(adbtest::RefCount(rec.Get()), refs);

    std::unique_ptr<AcpBlock> block;
    if (!run.Raises("create", [&] { block = std::make_unique<AcpBlock>(top.Get()); })) {
      ASSERT_NE(block->Record(), nullptr);
      EXPECT_EQ(adbtest::RefCount(block->Record()), 1);
    }
  });
}

// The batch the database handed to the callback, with its reference.
IAdbNotificationHolder* g_batch = nullptr;
void KeepBatch(IAdbNotificationHolder* batch) {
  if (g_batch) g_batch->Release();
  g_batch = batch;
}

// The wrappers of one batch of notifications: every database call and every
// allocation of the library may fail, and each call that meets the failure lets it
// out; whatever was built before is released with its wrappers, and nothing else.
TEST_F(RecordsSweep, NotificationWrappers) {
  acptest::AdbFailures calls;
  acptest::AllocFailures memory;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&calls, &memory, &texts}, [&](SweepRun& run) {
    Ptr<IAdbTop> top(NewDatabase("notify"));
    ASSERT_TRUE(top);
    auto rec = std::make_unique<AcpBlock>(top.Get());
    AcpNotifyRequest request(top.Get(), KeepBatch);
    adbtest::CraftedNotification watched;
    watched.record = rec->Record();
    watched.tagText = "watched";
    watched.name = "Name";
    watched.guid = "40000000-0000-4000-8000-0000000000cd";
    watched.description = "SetValue";
    adbtest::CraftedNotification bare;
    bare.tagIsText = false;
    bare.tagNumber = 42;
    bare.hasChange = false;
    ASSERT_TRUE(adbtest::InjectBatch("", {watched, bare}));
    ASSERT_NE(g_batch, nullptr);
    AString text;
    run.Arm();

    AcpNotificationHolder holder(g_batch);
    KeepBatch(nullptr);
    int count = 0;
    if (!run.Raises("count", [&] { count = holder.NotificationCount(); })) { EXPECT_EQ(count, 2); }
    AcpNotification** list = nullptr;
    if (run.Raises("notifications", [&] { list = holder.Notifications(); })) return;
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    ASSERT_NE(list[1], nullptr);
    EXPECT_EQ(list[2], nullptr);

    AcpNotification& first = *list[0];
    if (!run.Raises("text tag", [&] { text = first.Tag(); })) { EXPECT_EQ(TextOf(text), "watched"); }
    if (!run.Raises("number tag", [&] { text = list[1]->Tag(); })) { EXPECT_EQ(TextOf(text), "42"); }
    std::unique_ptr<AcpBaseRecord> changed;
    if (!run.Raises("record", [&] { changed.reset(first.Record()); })) {
      EXPECT_EQ(changed->Record(), rec->Record());
    }
    if (!run.Raises("no record", [&] { changed.reset(list[1]->Record()); })) { EXPECT_EQ(changed->Record(), nullptr); }
    AcpChange& change = first.Change();
    if (!run.Raises("name", [&] { text = change.VariableName(); })) { EXPECT_EQ(TextOf(text), "Name"); }
    if (!run.Raises("guid", [&] { text = change.VariableGuid(); })) {
      EXPECT_EQ(TextOf(text), "{40000000-0000-4000-8000-0000000000CD}");
    }
    if (!run.Raises("description", [&] { text = change.Description(); })) { EXPECT_EQ(TextOf(text), "SetValue"); }

    // Copies take references of their own, or nothing when they cannot be made.
    std::unique_ptr<AcpNotification> copy;
    run.Raises("copy", [&] { copy = std::make_unique<AcpNotification>(first); });
    if (copy) run.Raises("assign", [&] { *copy = *list[1]; });
    AcpNotificationHolder again(holder);
    if (!run.Raises("second build", [&] { list = again.Notifications(); })) { EXPECT_NE(list[1], nullptr); }
  });
  KeepBatch(nullptr);
}

}  // namespace
