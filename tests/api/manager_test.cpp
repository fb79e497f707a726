// The manager cache, in a program of its own: nothing may have made the manager
// before these cases run.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>

#include "api/c/acp_c.h"
#include "api/fortran/acp_fortran.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "records/flowsheet/heat_transfer.h"
#include "tests/support/refused_allocation.h"

namespace {

TEST(ManagerCache, FailedCreationIsRetriedThenKept) {
  // Without COM on the thread the manager cannot be made.
  EXPECT_EQ(AcGetManager(), nullptr);

  ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
  adbtest::Reset();
  adbtest::FailCreation(E_OUTOFMEMORY);
  EXPECT_EQ(AcGetManager(), nullptr);
  EXPECT_EQ(AcGetManager(), nullptr);
  EXPECT_EQ(adbtest::LiveCounts().managers.objects, 0);

  adbtest::FailCreation(S_OK);
  // The 1st, 2nd, ... allocation of the call refused (the database's object and its
  // bookkeeping, the handle): null, nothing left, and the next call tries again.
  AcManager* first = nullptr;
  for (long n = 1; !first && n <= 50; ++n) {
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    acptest::RefuseAllocation(n);
    try {
      first = AcGetManager();
    } catch (...) {
      ADD_FAILURE() << "an exception left AcGetManager";
    }
    bool struck = acptest::StopRefusing();
    if (!first) {
      EXPECT_TRUE(struck);
      auto live = adbtest::LiveCounts().managers;
      EXPECT_LE(live.objects, 1);
      EXPECT_EQ(live.references, live.objects) << "at most the kept manager, with the cache's one reference";
    }
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(adbtest::LiveCounts().managers.objects, 1);

  // Once made, the manager is kept: later calls need no class factory, and a
  // released manager handle leaves the tops opened through it usable.
  adbtest::RevokeClass();
  AcManager* second = AcGetManager();
  ASSERT_NE(second, nullptr);
  adbtest::RegisterClass();
  AcTop* top = AcMgrCreateDatabase(second, "kept");
  AcRelease(first);
  AcRelease(second);
  ASSERT_NE(top, nullptr);
  AcRecord* root = AcTopTopRecord(top);
  EXPECT_NE(AcGuid(root), nullptr);
  AcRelease(root);
  AcRelease(top);
  // The cache holds its one reference for the life of the process.
  EXPECT_EQ(adbtest::LiveCounts().managers.references, 1);
  CoUninitialize();
}

// One allocation refused at every n, of any library on the calling thread (the
// database's own among them), once the manager is made: value reads answer as
// missing and never raise.
class RefusedAllocation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(SUCCEEDED(CoInitialize(nullptr)));
    adbtest::Reset();
    manager_ = AcGetManager();
    ASSERT_NE(manager_, nullptr);
    top_ = AcMgrCreateDatabase(manager_, "refused");
    ASSERT_NE(top_, nullptr);
  }
  void TearDown() override {
    AcRelease(top_);
    AcRelease(manager_);
    CoUninitialize();
  }
  static constexpr const char* kClass = "C854B0D2-BC2D-44A0-94BC-7E7B81BD10A5";
  AcManager* manager_ = nullptr;
  AcTop* top_ = nullptr;
};

TEST_F(RefusedAllocation, ValueReadsAnswerMissing) {
  AcRecord* record = AcTopCreateRecord(top_, kClass);
  ASSERT_NE(record, nullptr);
  const int i = 7;
  const double r = 1.5;
  const bool b = true;
  AcSetVal(record, "i*00000000-0000-4000-8000-0000000000a1", &i);
  AcSetVal(record, "r*00000000-0000-4000-8000-0000000000a2", &r);
  AcSetVal(record, "b*00000000-0000-4000-8000-0000000000a3", &b);
  AcSetVal(record, "c*00000000-0000-4000-8000-0000000000a4", "text");
  struct Row {
    const char* label;
    std::function<bool()> read;  // true: the value was answered, and right
  };
  int iv = 0;
  double rv = 0;
  bool bv = false;
  char cv[16] = {};
  const Row rows[] = {
      {"AcGetValI", [&] { return AcGetValI(record, "i*00000000-0000-4000-8000-0000000000a1", &iv) && iv == i; }},
      {"AcGetValR", [&] { return AcGetValR(record, "r*00000000-0000-4000-8000-0000000000a2", &rv) && rv == r; }},
      {"AcGetValB", [&] { return AcGetValB(record, "b*00000000-0000-4000-8000-0000000000a3", &bv) && bv; }},
      {"AcGetValC", [&] { return AcGetValC(record, "c*00000000-0000-4000-8000-0000000000a4", cv, 16) == 4; }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    bool struck = true;
    for (long n = 1; struck && n <= 60; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
      acptest::RefuseAllocation(n);
      try {
        row.read();
      } catch (...) {
        ADD_FAILURE() << "an exception left the read";
      }
      struck = acptest::StopRefusing();
      EXPECT_TRUE(row.read()) << "the read after the refusal";
    }
    EXPECT_FALSE(struck) << "the read made more than 60 allocations";
  }
  AcDelete(record);
  AcRelease(record);
}

// A record made on a top with one allocation of any library refused at every n
// (the database's own among them) is made and answered, or the call fails and the
// database holds no record more than before.
TEST_F(RefusedAllocation, ARecordMadeOnATopIsAnsweredOrNotMade) {
  using Undo = std::function<void()>;
  struct Row {
    const char* label;
    // Makes a record on the top; when it was made and answered, what deletes and
    // releases it again (run once no allocation is refused), else nothing.
    std::function<Undo(AcTop*)> make;
  };
  // The typed record lives outside its undo, whose making (a refused allocation
  // among the others) must hold nothing that owns a record.
  std::unique_ptr<AcpHeatExchanger> typed;
  const Row rows[] = {
      {"AcTopCreateRecord",
       [](AcTop* top) -> Undo {
         AcRecord* made = AcTopCreateRecord(top, kClass);
         if (!made) return nullptr;
         return [made] {
           AcDelete(made);
           AcRelease(made);
         };
       }},
      {"AFTOPCREATERECORD",
       [](AcTop* top) -> Undo {
         AfHandle topVariable = static_cast<AfHandle>(reinterpret_cast<intptr_t>(top));
         AfHandle made = AFTOPCREATERECORD(&topVariable, kClass, std::strlen(kClass));
         if (!made) return nullptr;
         return [made] {
           AFDELETE(&made);
           AFRELEASE(&made);
         };
       }},
      {"AcpHeatExchanger(top)",
       [&typed](AcTop* top) -> Undo {
         typed = std::make_unique<AcpHeatExchanger>(AcGetTop(top));
         if (!typed->Record()) return nullptr;
         return [&typed] {
           typed->Delete();
           typed.reset();
         };
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    bool struck = true;
    for (long n = 1; struck && n <= 60; ++n) {
      SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
      const size_t before = adbtest::TableSizes().records;
      acptest::RefuseAllocation(n);
      Undo undo;
      try {
        undo = row.make(top_);
      } catch (...) {
      }
      struck = acptest::StopRefusing();
      if (undo) {
        undo();
      } else {
        typed.reset();
        EXPECT_EQ(adbtest::TableSizes().records, before) << "a record left behind";
      }
    }
    EXPECT_FALSE(struck) << "the call made more than 60 allocations";
  }
}

}  // namespace
