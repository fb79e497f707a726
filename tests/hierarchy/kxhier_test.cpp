// The hierarchy as the engine's libraries see it: the top container, lookups by
// block header, removal with retain words, block-header queries, the settings
// record and settings, the container stack and the collectors.
#include <cstring>
#include <string>
#include <vector>

#include "hier_fixture.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"

namespace {

using Iface = HierTest;

TEST_F(Iface, TopContainerIsMadeOnceAndKeptInTheGlobalRecord) {
  int64_t live = vxs_live_records();
  int64_t top = kxHier_GetTopCntr();
  ASSERT_NE(top, 0);
  EXPECT_EQ(W(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP), top);
  int64_t made = vxs_live_records() - live;
  EXPECT_EQ(kxHier_GetTopCntr(), top);
  EXPECT_EQ(vxs_live_records() - live, made);
  EXPECT_EQ(W(top, 0), -1);
  EXPECT_EQ(W(top, 1), 0);
  EXPECT_EQ(W(top, 3), 0);
  EXPECT_EQ(kxHier_CntrIsSubplant(top), 1);
}

TEST_F(Iface, FindsHandOutHeadersAndContainers) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t bh = Blk(sub, "B1");
  kxHier_AddBlk(top, "NOHDR", 8, 0);
  int64_t ft = 99;
  EXPECT_EQ(kxHier_FindItem(top, "SUB.B1", 1, &ft), bh);
  EXPECT_EQ(ft, 1);
  EXPECT_EQ(kxHier_FindItem(top, "SUB", 0, &ft), sub);
  EXPECT_EQ(ft, -1);
  EXPECT_EQ(kxHier_FindImmItem(sub, "B1", 0, &ft), bh);
  EXPECT_EQ(kxHier_FindImmItem(top, "SUB", -1, &ft), sub);
  EXPECT_EQ(ft, -1);
  EXPECT_EQ(kxHier_FindItem(top, "NOPE", 0, &ft), 0);
  EXPECT_EQ(ft, 0);
  EXPECT_EQ(kxHier_FindImmItem(top, "NOHDR", 8, &ft), 0);  // found, but no header to give
  EXPECT_EQ(ft, 8);
  // Bad arguments answer their codes with foundType 0 and read nothing else.
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {{top, nullptr, 1, 9}, {0, "B1", 1, 2}, {bh, "B1", 1, 2}, {VXS_GLOBAL_RECORD, "B1", 1, 2},
              {top, "B1", 38, 9},   {top, "B1", -2, 9}};
  for (const Row& r : rows) {
    ft = 99;
    EXPECT_EQ(kxHier_FindItem(r.cntr, r.name, r.type, &ft), r.code);
    EXPECT_EQ(ft, 0);
    ft = 99;
    EXPECT_EQ(kxHier_FindImmItem(r.cntr, r.name, r.type, &ft), r.code);
    EXPECT_EQ(ft, 0);
  }
}

TEST_F(Iface, AddHierAndAddBlk) {
  int64_t top = Top();
  int64_t c = 0;
  EXPECT_EQ(kxHier_AddHier(top, "A", 0, &c), 0);
  EXPECT_NE(c, 0);
  EXPECT_EQ(kxHier_AddHier(top, "A", 0, &c), 3);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(kxHier_AddHier(0, "X", 4, &c), 9);
  EXPECT_EQ(kxHier_AddBlk(top, "B", 1, 0), 0);
  EXPECT_EQ(kxHier_AddBlk(top, "B", 0, 0), 9);
  EXPECT_EQ(kxHier_AddBlk(top, "B", 38, 0), 9);
  EXPECT_EQ(kxHier_AddBlk(top, "B", -1, 0), 9);
  EXPECT_EQ(kxHier_AddBlk(top, "LONGNAME9", 1, 0), 9);
}

TEST_F(Iface, GetNameOfHeadersAndContainers) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t bh = Blk(sub, "B1");
  char buf[KXHIER_NAME_BUFFER];
  EXPECT_EQ(kxHier_GetName(0, bh, buf), 0);
  EXPECT_STREQ(buf, "SUB.B1");
  EXPECT_EQ(kxHier_GetName(sub, bh, buf), 0);
  EXPECT_STREQ(buf, "B1");
  EXPECT_EQ(kxHier_GetName(0, sub, buf), 0);
  EXPECT_STREQ(buf, "SUB");
  int64_t loose = Header();
  std::strcpy(buf, "junk");
  EXPECT_EQ(kxHier_GetName(0, loose, buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(kxHier_GetName(0, 0, buf), 1);
  EXPECT_EQ(kxHier_GetName(0, bh, nullptr), 9);
  // Container names through the stack.
  EXPECT_EQ(kxHier_GetCntrName(0, buf), 1);
  kxHierStk_Push(sub);
  EXPECT_EQ(kxHier_GetCntrName(0, buf), 0);
  EXPECT_STREQ(buf, "SUB");
  EXPECT_EQ(kxHier_GetCntrName(top, buf), 0);
  EXPECT_STREQ(buf, "");
}

TEST_F(Iface, RemoveItemCodesAndRetainWords) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t bh = Blk(sub, "B1");
  int64_t kept = Header();
  int64_t item = 0;
  ASSERT_EQ(nbHier_AddBlk(sub, "KEEP", 1, kept, 1, &item), 0);
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {{sub, "B1", 0, 9},    {sub, nullptr, 1, 9}, {bh, "B1", 1, 2}, {VXS_GLOBAL_RECORD, "B1", 1, 2},
              {sub, "B1", 40, 9},   {sub, "NO", 1, 10},   {sub, "B1", 15, 10}, {top, "SUB", -1, 7},
              {top, "NOSUB", -1, 10}};
  for (const Row& r : rows) EXPECT_EQ(kxHier_RemoveItem(r.cntr, r.name, r.type), r.code);
  int64_t ft0 = 0;
  int64_t b1 = nbHier_FindImmItem(sub, "B1", 1, &ft0);
  EXPECT_EQ(W(bh, 0), b1);  // still linked after every refusal
  // An item with a retain word is only detached.
  EXPECT_EQ(kxHier_RemoveItem(sub, "KEEP", 1), 0);
  int64_t ft = 0;
  EXPECT_EQ(nbHier_FindImmItem(sub, "KEEP", 1, &ft), item);
  EXPECT_EQ(W(item, 6), 0);
  EXPECT_EQ(W(kept, 0), 0);
  EXPECT_EQ(kxBlkHdr_GetCntr(kept), 0);
  EXPECT_EQ(kxHier_RemoveItem(sub, "B1", 1), 0);
  EXPECT_EQ(W(bh, 0), 0);
  EXPECT_EQ(kxHier_FindImmItem(sub, "B1", 1, &ft), 0);
  EXPECT_EQ(kxHier_RemoveItem(top, "SUB", -1), 7);  // KEEP is still filed
  EXPECT_EQ(nbHier_RemoveItem(sub, "KEEP", 1), 0);
  EXPECT_EQ(kxHier_RemoveItem(top, "SUB", -1), 0);
}

TEST_F(Iface, RenameAndDelete) {
  int64_t top = Top();
  int64_t bh = Blk(top, "B1");
  EXPECT_EQ(kxHier_RenItem(top, "B1", 1, "B2"), 0);
  char buf[KXHIER_SHORT_NAME_BUFFER];
  kxBlkHdr_GetName(bh, buf);
  EXPECT_STREQ(buf, "B2");
  int64_t a = Sub(top, "A");
  EXPECT_EQ(kxHier_DeleteHier(a), 0);
  EXPECT_EQ(kxHier_DeleteHier(a), 2);
}

TEST_F(Iface, BlockHeaderQueries) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t bh = Blk(a, "LONGNAM8", 30);
  SetW(W(bh, 0), 8, 12);  // EO state
  int64_t detached = Header(0, -48);
  int64_t detached2 = Header(0, -50);
  int64_t detached3 = Header(0, 7);
  struct Row {
    int64_t bh;
    int64_t cntr, type, eo;
    const char* name;
  } rows[] = {{bh, a, 30, 12, "LONGNAM8"}, {a, top, -1, 0, "A"},        {top, 0, -1, 0, ""},
              {detached, 0, 101, 0, ""},  {detached2, 0, 103, 0, ""},  {detached3, 0, 0, 0, ""},
              {0, 0, 0, 0, ""},           {99999, 0, 0, 0, ""}};
  for (const Row& r : rows) {
    EXPECT_EQ(kxBlkHdr_GetCntr(r.bh), r.cntr) << r.name;
    EXPECT_EQ(kxBlkHdr_GetType(r.bh), r.type) << r.name;
    EXPECT_EQ(kxBlkHdr_QueryEOState(r.bh), r.eo) << r.name;
    char buf[KXHIER_SHORT_NAME_BUFFER];
    std::memset(buf, 'x', sizeof buf);
    kxBlkHdr_GetName(r.bh, buf);
    EXPECT_STREQ(buf, r.name);
  }
}

TEST_F(Iface, IsChildWalksUpToTheTop) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b = Sub(top, "B");
  int64_t bh = Blk(a, "X");
  struct Row {
    int64_t bh, cntr, result;
  } rows[] = {{bh, a, 1}, {bh, top, 1}, {bh, b, 0}, {bh, 0, 1}, {0, 0, 0}, {0, a, 0},
              {a, top, 1}, {a, a, 0},   {Header(), 0, 1}, {Header(), top, 0}};
  for (const Row& r : rows) EXPECT_EQ(kxBlkHdr_IsChild(r.bh, r.cntr), r.result) << r.bh << " " << r.cntr;
}

// A parent word that leads back into the chain never reaches the top: the walk
// ends there with 0 rather than running forever.
TEST_F(Iface, IsChildEndsOnAParentChainThatLoops) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b = Sub(a, "B");
  int64_t c = Sub(b, "C");
  int64_t other = Sub(top, "OTHER");
  int64_t bh = Blk(c, "X");
  struct Row {
    const char* what;
    int64_t rec, parent;
  } rows[] = {{"itself", c, c}, {"its grandparent's child", a, c}, {"two up", b, c}};
  for (const Row& r : rows) {
    int64_t saved = W(r.rec, 3);
    SetW(r.rec, 3, r.parent);
    EXPECT_EQ(kxBlkHdr_IsChild(bh, other), 0) << r.what;
    EXPECT_EQ(kxBlkHdr_IsChild(bh, c), 1) << r.what;
    SetW(r.rec, 3, saved);
  }
  EXPECT_EQ(kxBlkHdr_IsChild(bh, top), 1);
}

// A block too deep for a dotted name gets no relative name: the code of the name
// lookup is answered, never a name without its path.
TEST_F(Iface, RelativeNameOfABlockTooDeepIsRefused) {
  int64_t c = Top();
  std::vector<int64_t> levels;
  for (int k = 0; k < 13; ++k) {
    c = Sub(c, ("L" + std::to_string(k)).c_str());
    levels.push_back(c);
  }
  int64_t bh = Blk(c, "B1");
  char out[KXHIER_RELEONAME_BUFFER];
  std::memset(out, '#', sizeof out);
  EXPECT_EQ(kxHier_UnclashRelBlkName(0, bh, out), 1);
  EXPECT_STREQ(out, "");
  // From a base nearer the block the name fits.
  EXPECT_EQ(kxHier_UnclashRelBlkName(levels[1], bh, out), 0);
  EXPECT_STREQ(out, "L2.L3.L4.L5.L6.L7.L8.L9.L10.L11.L12.B1");
}

// Only a container with owner word 0 is a sub-plant: an item or a block header
// whose word 9 happens to be 0 is not.
TEST_F(Iface, SubplantIsAlwaysAContainer) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t owned = Sub(top, "OWNED", 4);
  int64_t bh = Blk(a, "X");
  int64_t ft = 0;
  int64_t item = nbHier_FindImmItem(a, "X", 1, &ft);
  struct Row {
    int64_t handle, result;
  } rows[] = {{a, 1}, {top, 1}, {owned, 0}, {item, 0}, {bh, 0}, {0, 0}, {12345, 0}};
  for (const Row& r : rows) EXPECT_EQ(kxHier_CntrIsSubplant(r.handle), r.result) << r.handle;
}

// The settings record is made with its container, the top's with the top, so that
// no first use after the caller's work makes it: asking for it allocates nothing
// and finds the same record every time, all its words 0.
TEST_F(Iface, SettingsRecordIsMadeWithItsContainer) {
  int64_t i = -1, r = -1;
  EXPECT_EQ(kxHier_GetHierOffset(12345, &i, &r), 2);
  EXPECT_EQ(i, 0);
  EXPECT_EQ(r, 0);
  const int64_t top = Top();
  int64_t sub = 0;
  ASSERT_EQ(kxHier_AddHier(top, "SUB", 0, &sub), 0);
  for (int64_t c : {top, sub}) {
    const int64_t rec = W(c, 8);
    ASSERT_EQ(vxs_record_kind(rec), 2);
    int64_t ni = 0, nr = 0;
    DMS_LENTHM(&rec, &ni, &nr);
    EXPECT_EQ(ni, 34);
    EXPECT_EQ(nr, 10);
    const int64_t live = vxs_live_records();
    const VxsCounters before = vxs_counters();
    ASSERT_EQ(kxHier_GetHierOffset(c, &i, &r), 0);
    int64_t i2 = 0, r2 = 0;
    ASSERT_EQ(kxHier_GetHierOffset(c, &i2, &r2), 0);
    EXPECT_EQ(vxs_counters().allocm, before.allocm);
    EXPECT_EQ(vxs_live_records(), live);
    EXPECT_EQ(W(c, 8), rec);
    EXPECT_EQ(i2, i);
    EXPECT_EQ(r2, r);
    EXPECT_EQ(i2, DMS_LOCATI(&rec));
    for (int k = 0; k < 34; ++k) EXPECT_EQ(ib0[i2 + k], 0);
    for (int k = 0; k < 10; ++k) EXPECT_EQ(b0[r2 + k], 0.0);
  }
}

// A container that goes (removed from its parent, or deleted) takes its settings
// record with it: nothing else links that record, and a program that makes and
// removes sub-containers for days must not leave one behind each time.
TEST_F(Iface, SettingsRecordGoesWithItsContainer) {
  int64_t top = Top();
  struct Row {
    const char* how;
    int64_t (*remove)(int64_t top, int64_t cntr);
  } rows[] = {
      {"removed from its parent", [](int64_t t, int64_t) { return kxHier_RemoveItem(t, "SUB", -1); }},
      {"deleted", [](int64_t, int64_t c) { return nbHier_DeleteHier(c); }},
  };
  for (const Row& r : rows) {
    int64_t live = vxs_live_records();
    int64_t sub = 0, i = 0, re = 0;
    ASSERT_EQ(kxHier_AddHier(top, "SUB", 0, &sub), 0) << r.how;
    ASSERT_EQ(kxHier_GetHierOffset(sub, &i, &re), 0) << r.how;
    int64_t settings = W(sub, 8);
    ASSERT_EQ(vxs_record_kind(settings), 2) << r.how;
    EXPECT_EQ(r.remove(top, sub), 0) << r.how;
    EXPECT_EQ(vxs_record_kind(settings), 0) << r.how;
    EXPECT_EQ(vxs_live_records(), live) << r.how;
  }
}

TEST_F(Iface, ModeSettings) {
  int64_t top = Top();
  using Get = int64_t (*)(int64_t);
  using Put = int64_t (*)(int64_t, int64_t);
  struct Row {
    Get get;
    Put set;
    int word;
  } rows[] = {{kxHier_CntrGetMode, kxHier_CntrSetMode, 13},
              {kxHier_CntrGetUserMode, kxHier_CntrSetUserMode, 19},
              {kxHier_CntrGetTogether, kxHier_CntrSetTogether, 20},
              {kxHier_CntrGetUserTogether, kxHier_CntrSetUserTogether, 21},
              {kxHier_CntrGetProcMode, kxHier_CntrSetProcMode, 30},
              {kxHier_CntrGetUserProcMode, kxHier_CntrSetUserProcMode, 31}};
  int64_t blk = Blk(top, "B");
  for (const Row& r : rows) {
    EXPECT_EQ(r.get(top), 0);
    EXPECT_EQ(r.set(top, 2), 0);
    EXPECT_EQ(r.get(top), 2);
    EXPECT_EQ(W(W(top, 8), r.word), 2);
    EXPECT_EQ(r.set(top, 3), 2);
    EXPECT_EQ(r.set(top, -1), 2);
    EXPECT_EQ(r.get(top), 2);
    EXPECT_EQ(r.set(0, 3), 1);
    EXPECT_EQ(r.set(0, 1), 1);
    EXPECT_EQ(r.set(blk, 1), 2);
    EXPECT_EQ(r.get(0), -1);
    EXPECT_EQ(r.get(blk), 2);
    EXPECT_EQ(r.set(top, 1), 0);
    EXPECT_EQ(r.get(top), 1);
  }
  // Each setting keeps its own word.
  EXPECT_EQ(W(W(top, 8), 33), 0);
}

TEST_F(Iface, ReportSettingsShareOneWord) {
  int64_t top = Top();
  EXPECT_EQ(kxHier_CntrSetStrAdsRpt(top, 1), 0);
  EXPECT_EQ(kxHier_CntrSetStrSumRpt(top, 1), 0);
  EXPECT_EQ(W(W(top, 8), 33), 11);
  EXPECT_EQ(kxHier_CntrGetStrAdsRpt(top), 1);
  EXPECT_EQ(kxHier_CntrGetStrSumRpt(top), 1);
  EXPECT_EQ(kxHier_CntrSetStrSumRpt(top, 0), 0);
  EXPECT_EQ(W(W(top, 8), 33), 10);
  EXPECT_EQ(kxHier_CntrGetStrSumRpt(top), 0);
  EXPECT_EQ(kxHier_CntrGetStrAdsRpt(top), 1);
  struct Row {
    int64_t cntr, value, sum, ads;
  } rows[] = {{0, 2, 2, 2}, {0, 1, -1, -1}, {0, -1, 2, 2}, {top, 2, 2, 2}, {12345, 1, 2, 2}};
  for (const Row& r : rows) {
    EXPECT_EQ(kxHier_CntrSetStrSumRpt(r.cntr, r.value), r.sum);
    EXPECT_EQ(kxHier_CntrSetStrAdsRpt(r.cntr, r.value), r.ads);
  }
  EXPECT_EQ(kxHier_CntrGetStrSumRpt(0), -1);
  EXPECT_EQ(kxHier_CntrGetStrAdsRpt(12345), 2);
  EXPECT_EQ(W(W(top, 8), 33), 10);
}

TEST_F(Iface, ContainerStack) {
  EXPECT_EQ(kxHierStk_IsEmpty(), 1);
  EXPECT_EQ(kxHierStk_Pop(), 0);
  EXPECT_EQ(kxHierStk_Peek(), 0);
  EXPECT_EQ(kxHierStk_Push(100), 0);
  EXPECT_EQ(kxHierStk_Push(200), 0);
  EXPECT_EQ(kxHierStk_IsEmpty(), 0);
  EXPECT_EQ(kxHierStk_Peek(), 200);
  EXPECT_EQ(kxHierStk_Pop(), 200);
  EXPECT_EQ(kxHierStk_Pop(), 100);
  EXPECT_EQ(kxHierStk_Pop(), 0);
  // Handles are kept in 32 bits.
  EXPECT_EQ(kxHierStk_Push(int64_t{0x80000005}), 0);
  EXPECT_EQ(kxHierStk_Peek(), int64_t{-2147483643});
  EXPECT_EQ(kxHierStk_Push(int64_t{0x100000007}), 0);
  EXPECT_EQ(kxHierStk_Pop(), 7);
  for (int k = 0; k < 100; ++k) kxHierStk_Push(k);
  EXPECT_EQ(kxHierStk_Init(), 0);
  EXPECT_EQ(kxHierStk_IsEmpty(), 1);
  kxHierStk_Push(1);
  EXPECT_EQ(kxHierStk_Clear(), 0);
  EXPECT_EQ(kxHierStk_IsEmpty(), 1);
}

TEST_F(Iface, FirstObjectAndSubplant) {
  int64_t top = Top();
  kxHier_AddBlk(top, "NOHDR", 15, 0);
  int64_t s2 = Blk(top, "S2", 15);
  Blk(top, "S3", 15);
  int64_t owned = Sub(top, "OWN", 9);
  int64_t bh = Blk(top, "B");
  EXPECT_EQ(kxHier_GetFirstObj(top, 15), s2);
  EXPECT_EQ(kxHier_GetFirstObj(top, 1), bh);
  EXPECT_EQ(kxHier_GetFirstObj(top, 8), 0);
  EXPECT_EQ(kxHier_GetFirstObj(top, 0), 0);
  EXPECT_EQ(kxHier_GetFirstObj(top, -1), 0);
  EXPECT_EQ(kxHier_GetFirstObj(top, 38), 0);
  EXPECT_EQ(kxHier_GetFirstObj(0, 15), 0);  // empty stack
  kxHierStk_Push(top);
  EXPECT_EQ(kxHier_GetFirstObj(0, 15), s2);
  EXPECT_EQ(kxHier_GetFirstObj(bh, 15), 0);
  EXPECT_EQ(kxHier_CntrIsSubplant(owned), 0);
  EXPECT_EQ(kxHier_CntrIsSubplant(0), 0);
  EXPECT_EQ(kxHier_CntrIsSubplant(Sub(top, "PLANT")), 1);
}

TEST_F(Iface, StreamListCollectsOpenEndsFromBelow) {
  int64_t top = Top();
  int64_t blkTop = Blk(top, "BT");
  int64_t s1 = Header(blkTop, blkTop);
  ASSERT_EQ(kxHier_AddBlk(top, "S1", 15, s1), 0);
  int64_t a = Sub(top, "A");
  int64_t a1 = Header(0, 55);  // no origin block: an open end
  ASSERT_EQ(kxHier_AddBlk(a, "A1", 15, a1), 0);
  int64_t a2 = Header(56, 57);  // closed at both ends
  ASSERT_EQ(kxHier_AddBlk(a, "A2", 15, a2), 0);
  kxHier_AddBlk(a, "A3", 15, 0);  // no header: not counted
  int64_t b = Sub(a, "B");
  int64_t b1 = Header(58, 0);
  ASSERT_EQ(kxHier_AddBlk(b, "B1", 15, b1), 0);
  Sub(top, "EMPTY");
  int64_t list = 0;
  EXPECT_EQ(kxHier_FndStreams(top, &list), 1);
  ASSERT_NE(list, 0);
  ASSERT_EQ(DMS_LENTHI(&list), 8);  // top, A, B, EMPTY
  struct Pair {
    int64_t cntr;
    std::vector<int64_t> entries;
  } expect[] = {{top, {s1, a1, 0, b1}}, {a, {a1, a2, b1}}, {b, {b1}}, {0, {}}};
  expect[3].cntr = W(W(top, 7), 41 + 3 * 3);  // EMPTY, filed fourth
  for (int k = 0; k < 4; ++k) {
    EXPECT_EQ(W(list, 2 * k), expect[k].cntr) << k;
    int64_t rec = W(list, 2 * k + 1);
    if (expect[k].entries.empty()) {
      EXPECT_EQ(rec, 0);
      continue;
    }
    int64_t ni = 0, nr = 0;
    DMS_LENTHM(&rec, &ni, &nr);
    ASSERT_EQ(ni, static_cast<int64_t>(expect[k].entries.size())) << k;
    EXPECT_EQ(nr, ni);
    int64_t i = 0, r = 0, aux = 0;
    DMS_LOCATM(&rec, &i, &r, &aux);
    for (int64_t e = 0; e < ni; ++e) {
      EXPECT_EQ(ib0[i + e], expect[k].entries[e]) << k << " " << e;
      EXPECT_EQ(b0[r + e], 1e35);
    }
  }
  // A second call appends to the same list.
  EXPECT_EQ(kxHier_FndStreams(b, &list), 1);
  EXPECT_EQ(DMS_LENTHI(&list), 10);
  EXPECT_EQ(W(list, 8), b);
  // Not a container: the pair (handle, 0).
  EXPECT_EQ(kxHier_FndStreams(s1, &list), 1);
  EXPECT_EQ(W(list, 10), s1);
  EXPECT_EQ(W(list, 11), 0);
}

TEST_F(Iface, StreamListOfATopWithoutStreamsStillListsOpenEnds) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t a1 = Header(0, 0);
  kxHier_AddBlk(a, "A1", 15, a1);
  int64_t list = 0;
  kxHier_FndStreams(top, &list);
  ASSERT_EQ(DMS_LENTHI(&list), 4);
  int64_t rec = W(list, 1);
  ASSERT_NE(rec, 0);
  EXPECT_EQ(W(rec, 0), a1);
}

// A list given again already holds pairs of the same containers: each container
// takes its open ends from the pairs the current call just made, never from the
// earlier ones.
TEST_F(Iface, StreamListGivenAgainUsesTheNewPairs) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t gone = Header(0, 0);
  ASSERT_EQ(kxHier_AddBlk(a, "OLD", 15, gone), 0);
  int64_t list = 0;
  kxHier_FndStreams(top, &list);
  ASSERT_EQ(DMS_LENTHI(&list), 4);
  ASSERT_EQ(nbHier_RemoveItem(a, "OLD", 15), 0);
  int64_t fresh = Header(0, 0);
  ASSERT_EQ(kxHier_AddBlk(a, "NEW", 15, fresh), 0);
  kxHier_FndStreams(top, &list);
  ASSERT_EQ(DMS_LENTHI(&list), 8);
  EXPECT_EQ(W(list, 4), top);
  EXPECT_EQ(W(list, 6), a);
  int64_t topRec = W(list, 5), aRec = W(list, 7);
  ASSERT_NE(topRec, 0);
  ASSERT_NE(aRec, 0);
  EXPECT_EQ(W(aRec, 0), fresh);
  EXPECT_EQ(W(topRec, 0), fresh);
  // The first call's pairs are left as they were.
  EXPECT_EQ(W(W(list, 1), 0), gone);
  // Open ends that went away leave no entry in the new record of the top.
  ASSERT_EQ(nbHier_RemoveItem(a, "NEW", 15), 0);
  kxHier_FndStreams(top, &list);
  ASSERT_EQ(DMS_LENTHI(&list), 12);
  EXPECT_EQ(W(list, 9), 0);
  EXPECT_EQ(W(list, 11), 0);
}

TEST_F(Iface, BlockListInFilingOrderDepthFirst) {
  int64_t top = Top();
  int64_t t1 = Blk(top, "T1");
  int64_t a = Sub(top, "A");
  int64_t a1 = Blk(a, "A1");
  int64_t aa = Sub(a, "AA");
  int64_t aa1 = Blk(aa, "AA1");
  kxHier_AddBlk(top, "NOHDR", 1, 0);
  Blk(top, "S", 15);
  int64_t t2 = Blk(top, "T2");
  int64_t b = Sub(top, "B");
  int64_t b1 = Blk(b, "B1");
  int64_t list = 0;
  EXPECT_EQ(kxHier_FndUOSBlocks(top, &list), 1);
  std::vector<int64_t> got;
  for (int64_t k = 0; k < DMS_LENTHI(&list); ++k) got.push_back(W(list, k));
  EXPECT_EQ(got, (std::vector<int64_t>{t1, t2, a1, aa1, b1}));
  EXPECT_EQ(kxHier_FndUOSBlocks(aa, &list), 1);
  EXPECT_EQ(DMS_LENTHI(&list), 6);
  int64_t none = 0;
  EXPECT_EQ(kxHier_FndUOSBlocks(t1, &none), 1);
  EXPECT_EQ(none, 0);
}

}  // namespace

namespace {

// When the heap yields no record, operations that make one answer a failure and
// write nothing outside a record; the settings calls answer as ever, the settings
// record having been made with its container.
TEST_F(Iface, HeapThatYieldsNothing) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  struct Row {
    const char* what;
    int64_t (*call)(int64_t top, int64_t a);
    int64_t code;
  } rows[] = {
      {"container", [](int64_t t, int64_t) { int64_t c = 0; return nbHier_AddHier(t, "NEW", 0, &c); }, 1},
      {"item", [](int64_t t, int64_t) { return kxHier_AddBlk(t, "NEWB", 1, 0); }, 1},
      {"settings", [](int64_t, int64_t c) { return kxHier_CntrSetMode(c, 1); }, 0},
      {"settings getter", [](int64_t, int64_t c) { return kxHier_CntrGetMode(c); }, 1},
      {"summary report setter", [](int64_t, int64_t c) { return kxHier_CntrSetStrSumRpt(c, 1); }, 0},
      {"summary report getter", [](int64_t, int64_t c) { return kxHier_CntrGetStrSumRpt(c); }, 1},
      {"ads report getter", [](int64_t, int64_t c) { return kxHier_CntrGetStrAdsRpt(c); }, 0},
      {"offset", [](int64_t, int64_t c) { int64_t i = 0, r = 0; return kxHier_GetHierOffset(c, &i, &r); }, 0},
  };
  const int64_t settings = W(a, 8);
  for (const Row& r : rows) {
    vxs_fail_allocations_after(0);
    EXPECT_EQ(r.call(top, a), r.code) << r.what;
    vxs_fail_allocations_after(-1);
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << r.what << ": " << msg;
  }
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindImmItem(top, "NEW", -1, &ft), 0);
  EXPECT_NE(settings, 0);
  EXPECT_EQ(W(a, 8), settings);
  // A container made of six records (its own, its slot table, its name hash's
  // header, buckets and pool, and its settings record): whichever of them the heap
  // refuses, the answer is 1 and no container is left filed or usable without all
  // of them, nor any of its records kept; a container that is answered 0 works.
  for (int64_t n = 0; n < 8; ++n) {
    std::string name = "N" + std::to_string(n);
    int64_t c = -5;
    const int64_t records = vxs_live_records();
    vxs_fail_allocations_after(n);
    int64_t code = nbHier_AddHier(a, name.c_str(), 0, &c);
    vxs_fail_allocations_after(-1);
    int64_t found = kxHier_FindImmItem(a, name.c_str(), -1, &ft);
    if (code == 0) {
      EXPECT_EQ(found, c) << n;
      EXPECT_EQ(kxHier_AddBlk(c, "X", 1, 0), 0) << n;
      EXPECT_NE(nbHier_FindImmItem(c, "X", 1, &ft), 0) << n;
      EXPECT_NE(W(c, 8), 0) << n;
    } else {
      EXPECT_EQ(code, 1) << n;
      EXPECT_EQ(found, 0) << n;
      EXPECT_EQ(kxHier_AddBlk(c, "X", 1, 0), 2) << n;
      EXPECT_EQ(vxs_live_records(), records) << n;
    }
    EXPECT_EQ(code == 0, n >= 6) << n;
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << n << ": " << msg;
  }
  EXPECT_EQ(kxHier_CntrSetMode(a, 1), 0);  // works once the heap gives again
  EXPECT_EQ(kxHier_CntrGetMode(a), 1);
}

}  // namespace


namespace {

// Removal reaches the EO side (which looks its sibling functions up by name)
// only for an entry that was found and, for a container, is empty.
TEST_F(Iface, RemovalReachesTheEOSideOnlyForAFoundEntry) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t x = Blk(a, "X");
  vxeo::TraceClear();
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {{top, "NOPE", -1, 10}, {top, "A", -1, 7}, {a, "NOPE", 1, 10},
              {top, "A", 0, 9},      {x, "X", 1, 2},    {top, nullptr, -1, 9}};
  for (const Row& r : rows) EXPECT_EQ(kxHier_RemoveItem(r.cntr, r.name, r.type), r.code);
  EXPECT_TRUE(vxeo::TraceOf("DMS_FINDCFUN").empty());
  ASSERT_EQ(kxHier_RemoveItem(a, "X", 1), 0);
  ASSERT_EQ(kxHier_RemoveItem(top, "A", -1), 0);
  EXPECT_FALSE(vxeo::TraceOf("DMS_FINDCFUN").empty());  // the probe sees a real removal
}

}  // namespace
