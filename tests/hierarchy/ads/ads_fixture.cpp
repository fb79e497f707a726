/*
 * Builds, for each link test, a user-interface database named "case1" and an engine hierarchy
 * whose headers match its records by name and type, and undoes both afterwards. Open, Guid and
 * Make record each top and record handle they hand out, in opened_ and held_. TearDown closes the
 * link, releases those, and then checks the store with vxs_check.
 */
#include "tests/hierarchy/ads/ads_fixture.h"

#include "platform/com/com.h"

namespace adstest {

void LinkTest::SetUp() {
  AdbTest::SetUp();
  vxs_reset();
  vxeo_reset();
  kxHierStk_Clear();

  // The user-interface side: database "case1" with its flowsheets and records.
  AcManager* manager = AcGetManager();
  ui_ = AcMgrCreateDatabase(manager, "case1");
  AcRelease(manager);
  ASSERT_NE(ui_, nullptr);
  AcRecord* root = AcTopTopRecord(ui_);
  fs_ = Make(kFlowsheetClass);
  fs2_ = Make(kFlowsheetClass);
  AcSetVal(root, kTopFlowsheet, fs_);
  AcRelease(root);
  b1_ = Make(kBlockClass);
  h1_ = Make(kBlockClass);
  b2_ = Make(kBlockClass);
  s1_ = Make(kStreamClass);
  s2_ = Make(kStreamClass);
  ctl_ = Make(kControllerClass);
  AcArrayAppend(fs_, kBlocks, "B1", b1_);
  AcArrayAppend(fs_, kBlocks, "H1", h1_);
  AcArrayAppend(fs_, kStreams, "S1", s1_);
  AcArrayAppend(fs_, kType34, "CTL", ctl_);
  AcArrayAppend(h1_, kSubFlowsheets, "Simulation", fs2_);
  AcArrayAppend(fs2_, kBlocks, "B2", b2_);
  AcArrayAppend(fs2_, kStreams, "S2", s2_);

  // The engine side: its hierarchy.
  top_ = kxHier_GetTopCntr();
  hB1_ = Item(top_, "B1", 1);
  hS1_ = Item(top_, "S1", 15);
  hCTL_ = Item(top_, "CTL", 34);
  hX8_ = Item(top_, "X8", 8);
  // H1 is a container, not a block header, so its handle goes to h1Cntr_, where B2 and S2 are
  // filed.
  ASSERT_EQ(kxHier_AddHier(top_, "H1", 0, &h1Cntr_), 0);
  hB2_ = Item(h1Cntr_, "B2", 1);
  hS2_ = Item(h1Cntr_, "S2", 15);

  SetFileName("case1");
  // Calls made during set-up are cleared, so a test's call log starts with its own calls.
  adbtest::ClearCalls();
}

void LinkTest::TearDown() {
  int64_t flag = 0;  // a top the link opened on demand is released here too
  // A top that a lookup opened, not Open, is fetched with flag 0; the set keeps a top already
  // recorded from being released twice.
  if (int64_t top = KXHIER_GETADSTOP(&flag)) opened_.insert(reinterpret_cast<AcTop*>(top));
  KXHIER_CLOSEADS();
  for (AcTop* top : opened_) AcRelease(top);
  for (void* handle : held_) AcRelease(handle);
  AcRelease(ui_);
  SetFileName("", false);
  char msg[256] = {};
  EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  kxHierStk_Clear();
  // Errors kept for the thread by a test are not left for the next one.
  SetErrorInfo(0, nullptr);
  AdbTest::TearDown();
}

AcTop* LinkTest::Open() {
  int64_t flag = 1;
  auto* top = reinterpret_cast<AcTop*>(KXHIER_GETADSTOP(&flag));
  if (top) opened_.insert(top);
  return top;
}

std::string LinkTest::Guid(int64_t handle) {
  if (handle == 0) return "";
  auto* record = reinterpret_cast<AcRecord*>(handle);
  // The link's answer is owned by the test, so it is kept for TearDown even when AcGuid gives
  // null.
  held_.push_back(record);
  const char* guid = AcGuid(record);
  return guid ? guid : "";
}

AcRecord* LinkTest::Make(const char* classGuid) {
  AcRecord* record = AcTopCreateRecord(ui_, classGuid);
  held_.push_back(record);
  return record;
}

int64_t LinkTest::Item(int64_t cntr, const char* name, int64_t type) {
  // DMS_ALLOCI puts a new 8-word header in h, which is then filed in cntr.
  int64_t n = 8, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  EXPECT_EQ(kxHier_AddBlk(cntr, name, type, h), 0) << name;
  return h;
}

}  // namespace adstest
