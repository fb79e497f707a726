// The manager cache, in a program of its own: nothing may have made the manager
// before these cases run.
#include <gtest/gtest.h>

#include "api/c/acp_c.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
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

}  // namespace
