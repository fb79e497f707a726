// Failure sweep over the keyed collections and record references: one database
// call after another fails while a scenario fills, reads, changes and empties
// collections of plain values (also seen untyped) and of records and sets and
// reads a reference.
// Changes and queries swallow the failure (a query answers the missing value of
// its type); only making a proxy on a returned record lets the COM error out.
// The scenario runs again with the library's own allocations failing one after
// another, and again with one BSTR after another refused: a text or a proxy that
// cannot be made (a text key or value passed by value, the two texts of the path,
// a text answer, a proxy on a returned record) lets E_OUTOFMEMORY out before any
// call, and no reference is left behind.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "core/untyped_array.h"
#include "core/values.h"
#include "records/data/var_lists.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/flowsheet.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"
#include "tests/sweeps/text_of.h"

namespace {

using acptest::Ptr;
using acptest::SweepRun;
using sweeptest::TextOf;

constexpr const char* kArrayReals = "6d1e0c2a-4b7f-4e21-9a3c-5f8e7d6c4b3a";
constexpr const char* kArrayTexts = "0b4c7e2d-91a3-4f58-8e6b-2d7c9a1f3e45";

class CollectionsSweep : public acptest::AdbTest {};

TEST_F(CollectionsSweep, ValuesRecordsAndReferences) {
  acptest::AdbFailures calls;
  acptest::AllocFailures memory;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&calls, &memory, &texts}, [&](SweepRun& run) {
    Ptr<IAdbTop> top(NewDatabase("collections"));
    ASSERT_TRUE(top);
    auto sheet = std::make_unique<AcpFlowsheet>(top.Get());
    auto block = std::make_unique<AcpBlock>(top.Get());
    auto profile = std::make_unique<AcpVarListTimeProfile>(top.Get());
    const AString k1("k1"), abc("abc"), b1("B1");
    AString t;
    run.Arm();

    // Reals by text ID. Where memory for a text runs out the operation leaves
    // before answering, and what it would have answered is left as it was set
    // here: the missing value.
    AcpArray<AString, double> reals(sheet.get(), kArrayReals);
    bool lost = run.SwallowsDatabaseFailure("append", [&] { reals.Append(k1, 0.5); });
    int n = AcpMissingInteger;
    bool struck = run.SwallowsDatabaseFailure("length", [&] { n = reals.Length(); });
    EXPECT_EQ(n, struck ? AcpMissingInteger : lost ? 0 : 1);
    n = AcpMissingInteger;
    struck = run.SwallowsDatabaseFailure("find", [&] { n = reals.FindID(k1); });
    EXPECT_EQ(n, struck ? AcpMissingInteger : lost ? -1 : 0);
    double v = AcpMissingReal;
    struck = run.SwallowsDatabaseFailure("value at", [&] { v = reals.ValueAt(k1); });
    EXPECT_EQ(v, struck || lost ? AcpMissingReal : 0.5);
    run.SwallowsDatabaseFailure("set value at", [&] { reals.SetValueAt(k1, 0.75); });
    run.SwallowsDatabaseFailure("unit row at", [&] { n = reals.unitRowAt(k1); });
    run.SwallowsDatabaseFailure("unit row at location", [&] { n = reals.unitRowAtLocation(0); });
    const bool k1Stays = run.SwallowsDatabaseFailure("remove", [&] { reals.RemoveAt(k1); }) && !lost;

    // The same collection seen untyped: VARIANT IDs and values, owned by the caller.
    AcpUntypedArray untyped(reals);
    acptest::Var id = acptest::Var::Text("k2"), value = acptest::Var::R8(1.25), got;
    lost = run.SwallowsDatabaseFailure("untyped append", [&] { untyped.Append(id, *value.Ptr()); });
    struck = run.SwallowsDatabaseFailure("untyped value at", [&] { *got.Out() = untyped.ValueAt(id); });
    EXPECT_EQ(got.Type(), struck || lost ? VT_EMPTY : VT_R8);
    n = AcpMissingInteger;
    struck = run.SwallowsDatabaseFailure("untyped find", [&] { n = untyped.FindID(id); });
    EXPECT_EQ(n, struck ? AcpMissingInteger : lost ? -1 : k1Stays ? 1 : 0);
    run.SwallowsDatabaseFailure("untyped unit row at location", [&] { n = untyped.unitRowAtLocation(0); });
    run.SwallowsDatabaseFailure("untyped remove", [&] { untyped.RemoveAt(id); });

    // Texts without IDs.
    AcpArray<AcpNoId, AString> texts(sheet.get(), kArrayTexts);
    lost = run.SwallowsDatabaseFailure("append text", [&] { texts.Append(AcpNoId(), abc); });
    struck = run.SwallowsDatabaseFailure("text at location", [&] { t = texts.ValueAtLocation(0); });
    EXPECT_EQ(TextOf(t), struck || lost ? "" : "abc");
    run.SwallowsDatabaseFailure("clear", [&] { texts.Clear(true); });

    // Records by name. A record value is passed by value: its copy is a new proxy,
    // which asks the record for its GUID and lets a failure of that out before the
    // collection is called; so does the proxy made on a record answered.
    lost = run.Struck([&] { run.MayRaise("append record", [&] { sheet->Blocks.Append(b1, *block); }); });
    {
      std::unique_ptr<AcpBlock> got;
      bool missed = run.Struck([&] {
        run.MayRaise("record at", [&] { got = std::make_unique<AcpBlock>(sheet->Blocks.ValueAt(b1)); });
      });
      if (got) { EXPECT_EQ(got->Record(), missed || lost ? nullptr : block->Record()); }
    }
    run.MayRaise("record location", [&] { n = sheet->Blocks.FindValue(*block); });
    run.SwallowsDatabaseFailure("remove record", [&] { sheet->Blocks.RemoveAtLocation(0); });

    // A reference: set, read back (wrapped as above), cleared.
    lost = run.Swallows("set reference", [&] { sheet->TimeProfile = *profile; });
    {
      std::unique_ptr<AcpVarListTimeProfile> got;
      bool missed = run.Struck([&] {
        run.MayRaise("read reference", [&] { got = std::make_unique<AcpVarListTimeProfile>(sheet->TimeProfile); });
      });
      if (got) { EXPECT_EQ(got->Record(), missed || lost ? nullptr : profile->Record()); }
    }
    AcpNullRecord none;
    run.Swallows("clear reference", [&] { sheet->TimeProfile = none; });
  });
}

}  // namespace
