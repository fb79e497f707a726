// Failure sweep over the flat interface: one database call after another fails,
// then one allocation of the library's own after another, then one BSTR after
// another, while a scenario opens a database, makes records, reads and writes
// values and keyed arrays, registers for notifications and deletes, once through
// the C functions and once through the Fortran-callable ones. The C functions let
// the COM error (or memory that ran out) out where they are documented to
// (manager, top, record creation and deletion, wrapping a record, notification
// registration); the manager call, value and array calls swallow it and answer
// null, false, 0, -1 or an empty text, also when a text of their own cannot be
// made (a write then writes nothing). No exception ever leaves a Fortran-callable
// function: it answers its failure value instead. Nothing is lost either way.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "api/c/acp_c.h"
#include "api/fortran/acp_fortran.h"
#include "records/flowsheet/heat_transfer.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"

namespace {

using acptest::Fp;
using acptest::SweepRun;

constexpr const char* kClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
constexpr const char* kReal = "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10";
constexpr const char* kText = "c*2d6f8b4a-71e3-4c9d-8a25-9e0b3f6d1c47";
constexpr const char* kRef = "f*5c2e8a17-93b4-4d6f-a0e1-7b9c3d5f2a68";
constexpr const char* kArray = "acr*6b8d2f41-c5a9-4e37-8d16-0f4b7a2e9c53";
constexpr const char* kArrayRefs = "acf*4a7e1b93-2c6d-4f85-9b0a-d3e8c1f6a724";

class FlatSweep : public acptest::AdbTest {};

std::string Text(const char* buffer) { return buffer ? buffer : ""; }

void OnBatch(AcNotificationHolder* batch) {
  // A callback that reads its batch (what it reads may fail like any call, or for
  // want of memory) and releases it.
  try {
    for (int i = 0; i < AcNotifcationCount(batch); ++i) {
      (void)AcChangeVariableAt(batch, i);
      AcRelease(AcChangeRecordAt(batch, i));
    }
  } catch (const _com_error&) {
  } catch (const std::bad_alloc&) {
  }
  AcRelease(batch);
}

TEST_F(FlatSweep, CFunctions) {
  acptest::AdbFailures failures;
  acptest::AllocFailures allocations;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&failures, &allocations, &texts}, [&](SweepRun& run) {
    run.Arm();
    AcManager* mgr = nullptr;
    bool struck = run.Swallows("manager", [&] { mgr = AcGetManager(); }, Fp::Any);
    if (!mgr) {
      EXPECT_TRUE(struck) << "no manager";
      return;
    }
    AcTop* top = nullptr;
    run.Raises("create database", [&] { top = AcMgrCreateDatabase(mgr, "flat"); });
    AcRelease(mgr);
    if (!top) return;

    AcRecord* root = nullptr;
    AcRecord* rec = nullptr;
    AcRecord* other = nullptr;
    run.Raises("top record", [&] { root = AcTopTopRecord(top); });
    run.Raises("create record", [&] { rec = AcTopCreateRecord(top, kClass); });
    run.Raises("create second record", [&] { other = AcTopCreateRecord(top, kClass); });
    run.Raises("purge", [&] { AcTopPurgeCache(top); });
    run.Raises("reconnect", [&] { AcTopReconnect(top); });
    bool raised = run.Raises("rename", [&] { AcTopRename(top, "renamed"); });
    // The stored name is replaced before the database is asked, and stays replaced
    // when the database refuses; only when the copy of the new name cannot be made
    // does the old name stay, and the database is not asked.
    if (Text(AcTopConnectionString(top)) != "renamed") {
      EXPECT_TRUE(raised);
      EXPECT_EQ(Text(AcTopConnectionString(top)), "flat");
      EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Top, 11).empty());
    }

    if (rec) {
      double r = 351.25;
      bool lost = run.Swallows("write real", [&] { AcSetVal(rec, kReal, &r); });
      double got = -1;
      bool ok = false;
      struck = run.Swallows("read real", [&] { ok = AcGetValR(rec, kReal, &got); });
      EXPECT_EQ(ok, !struck && !lost);
      EXPECT_EQ(got, ok ? 351.25 : -1);

      lost = run.Swallows("write text", [&] { AcSetVal(rec, kText, "abc"); });
      char buf[8] = "xxxxxxx";
      int n = -1;
      struck = run.Swallows("read text", [&] { n = AcGetValC(rec, kText, buf, sizeof buf); });
      EXPECT_EQ(n, struck || lost ? 0 : 3);
      EXPECT_EQ(Text(buf), struck || lost ? "xxxxxxx" : "abc");  // untouched when no text came

      if (other) {
        lost = run.Swallows("write reference", [&] { AcSetVal(rec, kRef, other); });
        AcRecord* back = nullptr;
        bool raised = run.MayRaise("read reference", [&] { back = AcGetValRef(rec, kRef); }, Fp::Cleared);
        // A handle when a record came back, else null.
        if (!raised && back) { EXPECT_EQ(Text(AcGuid(back)), Text(AcGuid(other))); }
        if (!raised && !lost && !back) { EXPECT_TRUE(run.Fired()); }
        AcRelease(back);
      }

      const double x = 0.7;
      lost = run.Swallows("append", [&] { AcArrayAppend(rec, kArray, "METHANE", &x); });
      int length = -1;
      struck = run.Swallows("length", [&] { length = AcArrayLength(rec, kArray); });
      EXPECT_EQ(length, struck || lost ? 0 : 1);
      int at = -2;
      struck = run.Swallows("find", [&] { at = AcArrayFindID(rec, kArray, "METHANE"); });
      EXPECT_EQ(at, struck || lost ? -1 : 0);
      double v = -1;
      struck = run.Swallows("value at", [&] { ok = AcArrayValueAtR(rec, kArray, "METHANE", &v); });
      EXPECT_EQ(ok, !struck && !lost);
      run.Swallows("set value at location", [&] { AcArraySetValueAtLocation(rec, kArray, 0, &x); });
      run.Swallows("remove", [&] { AcArrayRemoveAtLocation(rec, kArray, 0); });
      if (other) {
        run.Swallows("append record", [&] { AcArrayAppend(rec, kArrayRefs, "R", other); });
        AcRecord* element = nullptr;
        if (!run.MayRaise("record at", [&] { element = AcArrayValueAtLocationRef(rec, kArrayRefs, 0); },
                          Fp::Cleared))
          AcRelease(element);
      }
      run.Swallows("clear", [&] { AcArrayClear(rec, kArrayRefs, 1); });

      AcNotifyRequest* request = nullptr;
      run.Raises("register", [&] { request = CreateNotifyHandler(top, OnBatch); });
      if (request) {
        run.Raises("watch", [&] { AcAddNotify(request, rec, "tag"); });
        run.Raises("hold", [&] { AcPushHoldNotifies(request); });
        run.Swallows("change while held", [&] { AcSetVal(rec, kReal, &r); });
        // The held change goes out inside the last pop: a failure in the delivery
        // (the callback's reads) stays there.
        run.MayRaise("release hold", [&] { AcPopHoldNotifies(request); });
        run.Swallows("change", [&] { AcSetVal(rec, kReal, &r); });
        AcRelease(request);
      }

      raised = run.Raises("delete", [&] { AcDelete(rec); });
      EXPECT_EQ(Text(AcGuid(rec)) != "", true);  // the GUID stays, deleted or not
      struck = run.Swallows("read after delete", [&] { ok = AcGetValR(rec, kReal, &got); });
      if (!raised) { EXPECT_FALSE(ok); }
    }
    AcRelease(other);
    AcRelease(rec);
    AcRelease(root);
    AcRelease(top);
  });
}

// A Fortran character argument: the text blank-padded to its field.
struct Field {
  explicit Field(const char* text, size_t width = 64) : s(text) { s.resize(width, ' '); }
  const char* get() const { return s.data(); }
  AfSlot len() const { return static_cast<AfSlot>(s.size()); }
  std::string s;
};

TEST_F(FlatSweep, FortranCallableFunctions) {
  acptest::AdbFailures failures;
  acptest::AllocFailures allocations;
  acptest::BstrFailures texts;
  int64_t extra = 0;
  const AfSlot none = reinterpret_cast<AfSlot>(&extra);
  acptest::RunUnderEachSource({&failures, &allocations, &texts}, [&](SweepRun& run) {
    run.Arm();
    int64_t mgr = 0;
    bool struck = run.Swallows("manager", [&] { mgr = AFGETMANAGER(); }, Fp::Any);
    if (!mgr) {
      EXPECT_TRUE(struck) << "no manager";
      return;
    }
    int64_t top = 0;
    Field name("flat", 12);
    run.Swallows("create database", [&] { top = AFMGRCREATEDATABASE(&mgr, name.get(), name.len()); }, Fp::Any);
    AFRELEASE(&mgr);
    if (!top) return;

    int64_t root = 0, rec = 0, other = 0;
    Field cls(kClass, 40);
    run.Swallows("top record", [&] { root = AFTOPTOPRECORD(&top); }, Fp::Any);
    run.Swallows("create record", [&] { rec = AFTOPCREATERECORD(&top, cls.get(), cls.len()); }, Fp::Any);
    run.Swallows("create second record", [&] { other = AFTOPCREATERECORD(&top, cls.get(), cls.len()); }, Fp::Any);
    run.Swallows("purge", [&] { AFTOPPURGECACHE(&top); }, Fp::Any);
    run.Swallows("reconnect", [&] { AFTOPRECONNECT(&top); }, Fp::Any);
    Field newName("renamed", 10);
    run.Swallows("rename", [&] { AFTOPRENAME(&top, newName.get(), newName.len()); }, Fp::Any);

    if (rec) {
      Field real(kReal), text(kText), ref(kRef), array(kArray);
      double r = 351.25;
      bool lost = run.Swallows("write real", [&] { AFSETVAL(&rec, real.get(), &r, none, real.len()); });
      double got = -1;
      int64_t ok = -1;
      struck = run.Swallows("read real", [&] { ok = AFGETVALR(&rec, real.get(), &got, real.len()); });
      EXPECT_EQ(ok, !struck && !lost ? 1 : 0);
      EXPECT_EQ(got, ok == 1 ? 351.25 : -1);

      Field value("abc", 6);
      lost = run.Swallows("write text", [&] { AFSETVAL(&rec, text.get(), value.get(), text.len(), value.len()); });
      char out[8];
      std::memset(out, '#', sizeof out);
      struck = run.Swallows("read text", [&] { ok = AFGETVALC(&rec, text.get(), out, text.len(), sizeof out); });
      EXPECT_EQ(ok, struck || lost ? 0 : 3);

      if (other) {
        run.Swallows("write reference", [&] { AFSETVAL(&rec, ref.get(), &other, none, ref.len()); });
        int64_t back = -1;
        run.Swallows("read reference", [&] { back = AFGETVALREF(&rec, ref.get(), ref.len()); });
        if (back > 0) AFRELEASE(&back);
      }

      Field key("METHANE", 10);
      const double x = 0.7;
      lost = run.Swallows("append",
                          [&] { AFARRAYAPPENDCHID(&rec, array.get(), key.get(), &x, none, array.len(), key.len()); });
      int64_t length = -1;
      struck = run.Swallows("length", [&] { length = AFARRAYLENGTH(&rec, array.get(), array.len()); });
      EXPECT_EQ(length, struck || lost ? 0 : 1);
      int64_t at = -2;
      struck = run.Swallows("find", [&] { at = AFARRAYFINDID(&rec, array.get(), key.get(), array.len(), key.len()); });
      EXPECT_EQ(at, struck || lost ? -1 : 0);
      const int32_t first = 0;
      double v = -1;
      struck = run.Swallows("value at", [&] { ok = AFARRAYVALUEATLOCATIONR(&rec, array.get(), &first, &v, array.len()); });
      EXPECT_EQ(ok, !struck && !lost ? 1 : 0);
      const int32_t flag = 1;
      run.Swallows("clear", [&] { AFARRAYCLEAR(&rec, array.get(), &flag, array.len()); });

      run.Swallows("delete", [&] { AFDELETE(&rec); }, Fp::Any);
    }
    for (int64_t* h : {&other, &rec, &root, &top})
      if (*h) AFRELEASE(h);
  });
}

// A record made on a top is either made and answered, or the call fails and the
// database holds no record more: the handle's or proxy's room is made before the
// database makes the record, and a record whose GUID cannot be had is deleted again.
TEST_F(FlatSweep, ARecordMadeOnATopIsAnsweredOrNotMade) {
  acptest::AdbFailures failures;
  acptest::AllocFailures allocations;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&failures, &allocations, &texts}, [&](SweepRun& run) {
    AcManager* mgr = AcGetManager();
    ASSERT_NE(mgr, nullptr);
    AcTop* top = AcMgrCreateDatabase(mgr, "made");
    AcRelease(mgr);
    ASSERT_NE(top, nullptr);
    const AfHandle topVariable = static_cast<AfHandle>(reinterpret_cast<intptr_t>(top));
    const size_t before = adbtest::TableSizes().records;
    run.Arm();
    size_t made = 0;
    AcRecord* flat = nullptr;
    run.Raises("AcTopCreateRecord", [&] { flat = AcTopCreateRecord(top, kClass); });
    made += flat ? 1 : 0;
    EXPECT_EQ(adbtest::TableSizes().records, before + made) << "AcTopCreateRecord";
    AfHandle fortran = 0;
    run.Swallows("AFTOPCREATERECORD", [&] { fortran = AFTOPCREATERECORD(&topVariable, kClass, std::strlen(kClass)); },
                 Fp::Any);
    made += fortran ? 1 : 0;
    EXPECT_EQ(adbtest::TableSizes().records, before + made) << "AFTOPCREATERECORD";
    std::unique_ptr<AcpHeatExchanger> typed;
    run.Raises("typed record", [&] { typed = std::make_unique<AcpHeatExchanger>(AcGetTop(top)); });
    made += typed && typed->Record() ? 1 : 0;
    EXPECT_EQ(adbtest::TableSizes().records, before + made) << "typed record";
    run.MayRaise("delete", [&] {
      if (typed) typed->Delete();
      AcDelete(flat);
      AFDELETE(&fortran);
    });
    typed.reset();
    AcRelease(flat);
    AFRELEASE(&fortran);
    AcRelease(top);
  });
}

// A database made over one of the same name replaces it only when the call answers
// the new one: a call that fails (raises, or answers 0 from Fortran) leaves the old
// database with every record it had, and a new name answered 0 names no database.
TEST_F(FlatSweep, ADatabaseMadeIsAnsweredOrNothingChanged) {
  acptest::AdbFailures failures;
  acptest::AllocFailures allocations;
  acptest::BstrFailures texts;
  acptest::RunUnderEachSource({&failures, &allocations, &texts}, [&](SweepRun& run) {
    AcManager* mgr = AcGetManager();
    ASSERT_NE(mgr, nullptr);
    const AfHandle mgrVariable = static_cast<AfHandle>(reinterpret_cast<intptr_t>(mgr));
    // "x" for the C function, "y" for the Fortran-callable one: each with a record.
    AcTop* tops[2] = {AcMgrCreateDatabase(mgr, "x"), AcMgrCreateDatabase(mgr, "y")};
    ASSERT_TRUE(tops[0] && tops[1]);
    AcRecord* kept[2] = {AcTopCreateRecord(tops[0], kClass), AcTopCreateRecord(tops[1], kClass)};
    ASSERT_TRUE(kept[0] && kept[1]);
    const size_t full = adbtest::Database("x").records;  // the root record and ours
    ASSERT_EQ(full, 2u);
    run.Arm();
    AcTop* flat = nullptr;
    run.Raises("AcMgrCreateDatabase", [&] { flat = AcMgrCreateDatabase(mgr, "x"); });
    EXPECT_EQ(adbtest::Database("x").records, flat ? 1u : full) << "AcMgrCreateDatabase over \"x\"";
    AfHandle fortran = 0;
    run.Swallows("AFMGRCREATEDATABASE", [&] { fortran = AFMGRCREATEDATABASE(&mgrVariable, "y", 1); }, Fp::Any);
    EXPECT_EQ(adbtest::Database("y").records, fortran ? 1u : full) << "AFMGRCREATEDATABASE over \"y\"";
    AFRELEASE(&fortran);
    run.Swallows("AFMGRCREATEDATABASE", [&] { fortran = AFMGRCREATEDATABASE(&mgrVariable, "new", 3); }, Fp::Any);
    EXPECT_EQ(adbtest::Database("new").exists, fortran != 0) << "AFMGRCREATEDATABASE of \"new\"";
    AFRELEASE(&fortran);
    AcRelease(flat);
    for (int i = 0; i < 2; ++i) {
      AcRelease(kept[i]);
      AcRelease(tops[i]);
    }
    AcRelease(mgr);
  });
}

}  // namespace

// The source of the allocation sweeps counts the library's allocations, also those
// the C++ run-time makes for it, and no one else's.
TEST_F(FlatSweep, LibraryAllocationsAreCountedApart) {
  acptest::AllocFailures source;
  source.Reset();
  AcManager* mgr = AcGetManager();
  ASSERT_NE(mgr, nullptr);
  AcTop* top = AcMgrCreateDatabase(mgr, "counted");
  ASSERT_NE(top, nullptr);
  source.Arm(1000000);
  auto* own = new std::string(100, 'x');  // the test's own
  delete own;
  EXPECT_EQ(acptest::AllocFailures::Counted(), 0);
  AcRecord* rec = AcTopCreateRecord(top, kClass);  // a new handle, at least
  long long afterCreate = acptest::AllocFailures::Counted();
  EXPECT_GE(afterCreate, 1);
  AcTopRename(top, std::string(200, 'n').c_str());  // a text the run-time allocates for the library
  EXPECT_GT(acptest::AllocFailures::Counted(), afterCreate);
  source.Disarm();
  AcRelease(rec);
  AcRelease(top);
  AcRelease(mgr);
  EXPECT_EQ(source.Leaks(), "");
}
