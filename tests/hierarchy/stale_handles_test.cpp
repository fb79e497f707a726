// Handles kept of records that are gone. The engine heap hands a freed handle out
// again (here at once: no quarantine), so a link word, the container stack or the
// top-container word that still names a freed record would answer for a stranger's
// record. Each must answer as for no record however the handle was reused.
#include <cstring>
#include <string>
#include <vector>

#include "hier_fixture.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "tests/support/eo_misfits.h"
#include "tests/support/handle_reuse.h"

namespace {

using acptest::HandOutNext;
using acptest::ShortQuarantine;

class StaleHandles : public HierTest {
 protected:
  void SetUp() override {
    HierTest::SetUp();
    vxsib::Reset();
  }
  // The EO work the stale handles meet sends nothing that does not fit the EO form
  // the vxsync double keeps.
  void TearDown() override {
    acptest::ExpectNoEOMisfits();
    HierTest::TearDown();
  }
  static std::vector<int64_t> Words(int64_t h) {
    std::vector<int64_t> w(static_cast<std::size_t>(DMS_LENTHI(&h)));
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = W(h, static_cast<int64_t>(k));
    return w;
  }
  static std::vector<int64_t> WalkHeaders(int64_t cntr, int64_t type) {
    std::vector<int64_t> out;
    HierIter* iter = nullptr;
    int64_t bh = 0, t = 0;
    kxHier_BegNext(cntr, type, &iter);
    while (kxHier_NextItem(cntr, &bh, &t, &iter)) out.push_back(bh);
    kxHier_EndNext(cntr, &iter);
    return out;
  }
};

// The engine frees a block's header while its item is still filed, and the heap
// gives the handle to a record the library makes next. Whatever that record holds
// in word 0 (the rows make it equal the item's own handle where it can), the item
// is then as detached: finds, walks and collectors hand out nothing for it, it
// takes a new header, and its removal leaves the new record's words alone.
TEST_F(StaleHandles, HeaderFreedWhileItsItemIsFiled) {
  enum Maker { kContainer, kItemOfType };
  struct Row {
    const char* what;
    Maker maker;
    int ahead;     // records the maker makes before the one at the header's handle
    int64_t item;  // the handle the item gets, to equal that record's word 0; 0 any
  } rows[] = {
      {"a container record", kContainer, 0, 0},
      {"an empty slot table", kContainer, 1, 20},
      {"a name-hash header", kContainer, 2, 53},
      {"an empty hash pool", kContainer, 4, 53},
      {"an item whose type is the item's handle", kItemOfType, 0, 30},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    ShortQuarantine q;
    // Engine records at handles 16 to 63: freeing one hands it out next.
    std::vector<int64_t> fillers;
    for (int k = 16; k < 64; ++k) fillers.push_back(Header());
    ASSERT_EQ(fillers.back(), 63);
    auto release = [&](int64_t h) { DMS_ATFREE(&fillers[static_cast<std::size_t>(h - 16)]); };
    int64_t top = Top();
    int64_t bh = Header();
    if (r.item != 0) release(r.item);
    ASSERT_EQ(kxHier_AddBlk(top, "A", 1, bh), 0);
    int64_t item = W(bh, 0);
    if (r.item != 0) {
      ASSERT_EQ(item, r.item);
    }
    int64_t otherHeader = Header();
    for (int k = 0; k < r.ahead; ++k) release(40 + k);
    DMS_ATFREE(&bh);
    int64_t fresh = 0;
    if (r.maker == kContainer) {
      fresh = Sub(top, "NEW");
    } else {
      ASSERT_EQ(kxHier_AddBlk(top, "X", item, otherHeader), 0);
    }
    ASSERT_GT(DMS_LENTHI(&bh), 0);
    if (r.item != 0) {
      ASSERT_EQ(W(bh, 0), item) << "the new record's word 0 equals the item's handle";
    }
    const std::vector<int64_t> before = Words(bh);
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(top, "A", 1, &ft), 0);
    EXPECT_EQ(kxHier_FindItem(top, "A", 1, &ft), 0);
    EXPECT_EQ(kxHier_GetFirstObj(top, 1), 0);
    EXPECT_TRUE(WalkHeaders(top, 1).empty());
    int64_t list = 0;
    kxHier_FndUOSBlocks(top, &list);
    EXPECT_EQ(list, 0);
    char name[KXHIER_NAME_BUFFER] = "?";
    EXPECT_EQ(kxBlkHdr_GetName(bh, name), 0);
    EXPECT_STRNE(name, "A");
    EXPECT_EQ(Words(bh), before);
    // The item takes a new header and answers through it; its removal then leaves
    // the new record alone.
    int64_t again = Header();
    EXPECT_EQ(kxHier_AddBlk(top, "A", 1, again), 0);
    EXPECT_EQ(kxHier_FindImmItem(top, "A", 1, &ft), again);
    EXPECT_EQ(Name(again), "A");
    EXPECT_EQ(kxHier_RemoveItem(top, "A", 1), 0);
    EXPECT_EQ(Words(bh), before);
    EXPECT_EQ(W(again, 0), 0);
    if (r.maker == kContainer) {
      // The new container works on: its table and hash grow past their first sizes.
      for (int k = 0; k < 30; ++k) {
        std::string n = "X" + std::to_string(k);
        EXPECT_EQ(kxHier_AddBlk(fresh, n.c_str(), 1, Header()), 0) << n;
      }
      EXPECT_EQ(kxHier_Count(fresh, 1, 1), 30);
      EXPECT_NE(kxHier_FindItem(top, "NEW.X29", 1, &ft), 0);
      EXPECT_EQ(kxBlkHdr_GetType(fresh), -1);
      EXPECT_EQ(kxHier_DeleteHier(fresh), 0);
    } else {
      EXPECT_EQ(kxBlkHdr_GetType(otherHeader), item);
      EXPECT_EQ(Name(otherHeader), "X");
    }
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
}

// nbHier_DeleteHier leaves the records it filed allocated, their headers still
// naming them: such a header answers as an item that no container files, before
// and after a new container takes its old container's handle.
TEST_F(StaleHandles, HeaderLeftByDeleteHier) {
  for (bool reuse : {false, true}) {
    SCOPED_TRACE(reuse ? "a new container at the old handle" : "inside the quarantine");
    vxs_reset();
    ShortQuarantine q(reuse ? 0 : VXS_HANDLE_QUARANTINE);
    int64_t top = Top();
    int64_t sub = Sub(top, "SUB");
    int64_t left = Blk(sub, "B1");
    int64_t inner = Sub(sub, "IN");
    int64_t deeper = Blk(inner, "B2");
    int64_t item = W(left, 0);
    ASSERT_EQ(kxHier_DeleteHier(sub), 0);
    int64_t fresh = 0, b1 = 0;
    if (reuse) {
      ASSERT_TRUE(HandOutNext(sub));
      fresh = Sub(top, "NEW");
      ASSERT_EQ(fresh, sub);
      b1 = Blk(fresh, "B1");
    }
    vxeo::TraceClear();
    for (int64_t h : {left, deeper, inner}) {
      EXPECT_EQ(kxBlkHdr_GetCntr(h), 0) << h;
      EXPECT_EQ(kxBlkHdr_IsChild(h, top), 0) << h;
      if (reuse) {
        EXPECT_EQ(kxBlkHdr_IsChild(h, fresh), 0) << h;
      }
    }
    EXPECT_EQ(Name(left), "B1");
    EXPECT_EQ(Name(deeper), "B2");
    EXPECT_EQ(kxBlkHdr_GetType(left), 1);
    // The inner container, left allocated without its tables, is no container to
    // any call: the block-header queries answer for its handle as for a detached
    // header; the container calls that answer a code answer 2 ("not a container"),
    // those that answer a count, a handle or a flag answer 0.
    int64_t ft = 0, out = 0, idx = 0, list = 0;
    HierIter* flat = nullptr;
    HierRecIter* rec = nullptr;
    EOStreamIter* eo = nullptr;
    struct Call {
      const char* name;
      int64_t answer, expected;
    } calls[] = {
        {"kxHier_AddHier", kxHier_AddHier(inner, "X", 0, &out), 2},
        {"kxHier_AddBlk", kxHier_AddBlk(inner, "X", 1, 0), 2},
        {"kxHier_FindItem", kxHier_FindItem(inner, "B2", 1, &ft), 2},
        {"kxHier_FindImmItem", kxHier_FindImmItem(inner, "B2", 1, &ft), 2},
        {"kxHier_RenItem", kxHier_RenItem(inner, "B2", 1, "B3"), 2},
        {"kxHier_ReAddItem", kxHier_ReAddItem(inner, "B2", 1), 2},
        {"kxHier_RemoveItem", kxHier_RemoveItem(inner, "B2", 1), 2},
        {"kxHier_DeleteHier", kxHier_DeleteHier(inner), 2},
        {"nbHier_RemoveAll", nbHier_RemoveAll(inner), 2},
        {"kxHier_GetHierOffset", kxHier_GetHierOffset(inner, &out, &idx), 2},
        {"kxHier_CntrGetMode", kxHier_CntrGetMode(inner), 2},
        {"kxHier_CntrSetMode", kxHier_CntrSetMode(inner, 1), 2},
        {"kxHier_CntrGetStrSumRpt", kxHier_CntrGetStrSumRpt(inner), 2},
        {"kxHier_CntrSetStrAdsRpt", kxHier_CntrSetStrAdsRpt(inner, 1), 2},
        {"kxHier_BegNext", kxHier_BegNext(inner, 0, &flat), 2},
        {"kxHier_BegRecNext", kxHier_BegRecNext(inner, 0, 0, 1, &rec), 2},
        {"kxHier_EOStream_BegNext", kxHier_EOStream_BegNext(inner, &eo), 2},
        {"kxHier_NextItem", kxHier_NextItem(inner, &out, &ft, &flat), 0},
        {"kxHier_Count", kxHier_Count(inner, 0, 0), 0},
        {"kxHier_GetFirstObj", kxHier_GetFirstObj(inner, 1), 0},
        {"kxHier_CntrIsSubplant", kxHier_CntrIsSubplant(inner), 0},
        {"kxHier_FndUOSBlocks", kxHier_FndUOSBlocks(inner, &list), 1},
    };
    for (const Call& c : calls) EXPECT_EQ(c.answer, c.expected) << c.name;
    EXPECT_EQ(list, 0) << "the block collector made no list";
    // The stream collector lists it as a container with no streams: its pair
    // names no stream record.
    EXPECT_EQ(kxHier_FndStreams(inner, &list), 1);
    ASSERT_NE(list, 0);
    EXPECT_EQ(DMS_LENTHI(&list), 2);
    EXPECT_EQ(W(list, 0), inner);
    EXPECT_EQ(W(list, 1), 0);
    DMS_ATFREE(&list);
    EXPECT_EQ(flat, nullptr);
    EXPECT_EQ(rec, nullptr);
    EXPECT_EQ(eo, nullptr);
    EXPECT_EQ(kxBlkHdr_GetType(inner), 0);
    EXPECT_EQ(Name(inner), "<1>");
    char stored[KXHIER_SHORT_NAME_BUFFER] = "x";
    EXPECT_EQ(kxBlkHdr_GetName(inner, stored), 0);
    EXPECT_STREQ(stored, "");
    EXPECT_EQ(kxBlkHdr_QueryEOState(inner), 0);
    EXPECT_EQ(kxBlkHdr_MarkAction(inner, 5, 1), 1);
    // No EO work starts for it: nothing is marked, no sibling function is looked up.
    EXPECT_EQ(kxBlkHdr_MarkAction(left, 2, 1), 1);
    EXPECT_EQ(W(item, 9), 0);
    EXPECT_TRUE(vxeo::TraceOf("DMS_FINDCFUN").empty());
    if (reuse) {
      EXPECT_EQ(kxBlkHdr_GetCntr(b1), fresh);
      EXPECT_EQ(Name(b1), "NEW.B1");
    }
  }
}

// A container on the stack that goes, itself or with the tree it was in, answers
// from the stack as not a container; the stack keeps its depth.
TEST_F(StaleHandles, StackedContainerThatGoes) {
  enum How { kRemoved, kDeleted, kParentDeleted, kTopEmptied };
  struct Row {
    const char* what;
    How how;
  } rows[] = {{"removed", kRemoved},
              {"deleted", kDeleted},
              {"its parent deleted", kParentDeleted},
              {"the top emptied", kTopEmptied}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    kxHierStk_Clear();
    ShortQuarantine q;
    int64_t top = Top();
    int64_t sub = Sub(top, "SUB");
    int64_t in = Sub(sub, "IN");
    Blk(in, "B0");
    int64_t stacked = r.how == kRemoved || r.how == kDeleted ? sub : in;
    if (stacked == sub) {
      ASSERT_EQ(kxHier_DeleteHier(in), 0);
    }
    ASSERT_EQ(kxHierStk_Push(top), 0);
    ASSERT_EQ(kxHierStk_Push(stacked), 0);
    switch (r.how) {
      case kRemoved: ASSERT_EQ(kxHier_RemoveItem(top, "SUB", -1), 0); break;
      case kDeleted:
      case kParentDeleted: ASSERT_EQ(kxHier_DeleteHier(sub), 0); break;
      case kTopEmptied: ASSERT_EQ(nbHier_RemoveAll(top), 0); break;
    }
    if (r.how == kRemoved || r.how == kDeleted) {
      ASSERT_TRUE(HandOutNext(sub));
      int64_t fresh = Sub(top, "NEW");
      ASSERT_EQ(fresh, sub);
      Blk(fresh, "B1");
    }
    char buf[KXHIER_NAME_BUFFER];
    EXPECT_EQ(kxHier_GetCntrName(0, buf), 1);
    EXPECT_EQ(kxHier_GetFirstObj(0, 1), 0);
    EXPECT_EQ(kxHierStk_Peek(), 0);
    EXPECT_EQ(kxHierStk_IsEmpty(), 0);
    EXPECT_EQ(kxHierStk_Pop(), 0);
    EXPECT_EQ(kxHierStk_Pop(), top);
    EXPECT_EQ(kxHierStk_IsEmpty(), 1);
  }
}

// A walk over a container that is deleted ends there, also when a new container
// at its handle holds blocks, streams and sub-containers of its own.
TEST_F(StaleHandles, WalksOverAContainerThatGoes) {
  enum Kind { kFlat, kRecursive, kEOStream };
  for (Kind kind : {kFlat, kRecursive, kEOStream}) {
    SCOPED_TRACE(kind);
    vxs_reset();
    ShortQuarantine q;
    int64_t top = Top();
    int64_t sub = Sub(top, "SUB");
    Blk(sub, "B1");
    Blk(sub, "B2");
    Blk(sub, "S1", 15);
    Blk(sub, "S2", 15);
    HierIter* flat = nullptr;
    HierRecIter* rec = nullptr;
    EOStreamIter* eo = nullptr;
    int64_t out = 0, t = 0, parent = 0, depth = 0, owner = 0;
    auto step = [&] {
      switch (kind) {
        case kFlat: return kxHier_NextItem(sub, &out, &t, &flat);
        case kRecursive: return kxHier_RecNextItem(sub, &parent, &out, &t, &depth, &rec);
        case kEOStream: return kxHier_EOStream_NextItem(sub, &out, &owner, &eo);
      }
      return int64_t{0};
    };
    ASSERT_EQ(kind == kFlat        ? kxHier_BegNext(sub, 0, &flat)
              : kind == kRecursive ? kxHier_BegRecNext(sub, 0, 0, 1, &rec)
                                   : kxHier_EOStream_BegNext(sub, &eo),
              0);
    ASSERT_EQ(step(), 1);
    ASSERT_EQ(kxHier_DeleteHier(sub), 0);
    ASSERT_TRUE(HandOutNext(sub));
    int64_t fresh = Sub(top, "NEW");
    ASSERT_EQ(fresh, sub);
    for (const char* name : {"X1", "X2", "X3"}) Blk(fresh, name);
    Blk(fresh, "SX", 15);
    int64_t inner = Sub(fresh, "IN");
    Blk(inner, "Y1");
    Blk(inner, "SY", 15);
    out = 0;
    EXPECT_EQ(step(), 0);
    EXPECT_EQ(out, 0);
    switch (kind) {
      case kFlat: kxHier_EndNext(sub, &flat); break;
      case kRecursive: kxHier_EndRecNext(sub, &rec); break;
      case kEOStream: kxHier_EOStream_EndNext(sub, &eo); break;
    }
  }
}

// A walk stopped inside SUB; SUB goes (deleted, or emptied and removed) and NEW
// is filed in its slot, with SUB's handle or a handle of its own. The walk leaves
// SUB and goes on alike in both cases: NEW comes at the tail of a chain of
// sub-containers, and not at all in index order, where its slot was passed.
TEST_F(StaleHandles, WalkInsideAContainerThatGoes) {
  enum Kind { kFlat, kRecursive, kEOStream };
  struct Row {
    const char* what;
    Kind kind;
    int64_t type, post, with;
    std::vector<std::string> before, after;  // answers before SUB goes, and after
  } rows[] = {
      {"flat, containers", kFlat, -1, 0, 0, {"SUB"}, {"Z", "NEW"}},
      {"recursive, all types, pre-order", kRecursive, 0, 0, 1, {"C", "SUB", "SUB.A1"}, {"Z", "Z.Z1"}},
      {"recursive, all types, post-order", kRecursive, 0, 1, 1, {"C", "SUB.A1"}, {"Z.Z1", "Z"}},
      {"recursive, streams", kRecursive, 15, 0, 0, {"SUB.A1"}, {"Z.Z1", "NEW.X1", "NEW.X2", "NEW.X3"}},
      {"recursive, containers", kRecursive, -1, 0, 1, {"<top>", "SUB"}, {"Z", "NEW"}},
      {"EO streams", kEOStream, 0, 0, 0, {"SUB.A1"}, {"Z.Z1", "NEW.X1", "NEW.X2", "NEW.X3"}},
  };
  for (const Row& r : rows)
    for (bool deleted : {true, false})
      for (bool reuse : {false, true}) {
        SCOPED_TRACE(std::string(r.what) + (deleted ? ", deleted" : ", removed") +
                     (reuse ? ", NEW at SUB's handle" : ", NEW at a handle of its own"));
        vxs_reset();
        ShortQuarantine q(reuse ? 0 : VXS_HANDLE_QUARANTINE);
        int64_t top = Top();
        int64_t c = Blk(top, "C");
        vxs_add_connection_block(1, c);
        auto streams = [&](int64_t cntr, std::vector<const char*> names) {
          for (const char* n : names) ASSERT_EQ(kxHier_AddBlk(cntr, n, 15, Header(c, 0)), 0) << n;
        };
        int64_t sub = Sub(top, "SUB");
        streams(sub, {"A1", "A2", "A3"});
        int64_t z = Sub(top, "Z");
        streams(z, {"Z1"});
        HierIter* flat = nullptr;
        HierRecIter* rec = nullptr;
        EOStreamIter* eo = nullptr;
        switch (r.kind) {
          case kFlat: ASSERT_EQ(kxHier_BegNext(top, r.type, &flat), 0); break;
          case kRecursive: ASSERT_EQ(kxHier_BegRecNext(top, r.type, r.post, r.with, &rec), 0); break;
          case kEOStream: ASSERT_EQ(kxHier_EOStream_BegNext(top, &eo), 0); break;
        }
        auto step = [&](std::vector<std::string>* got) {
          int64_t out = 0, t = 0, parent = 0, depth = 0, owner = 0;
          int64_t more = r.kind == kFlat        ? kxHier_NextItem(top, &out, &t, &flat)
                         : r.kind == kRecursive ? kxHier_RecNextItem(top, &parent, &out, &t, &depth, &rec)
                                                : kxHier_EOStream_NextItem(top, &out, &owner, &eo);
          if (more) got->push_back(out == top ? "<top>" : Name(out));
          return more != 0;
        };
        std::vector<std::string> got;
        for (std::size_t k = 0; k < r.before.size(); ++k) ASSERT_TRUE(step(&got));
        ASSERT_EQ(got, r.before);
        if (deleted) {
          ASSERT_EQ(kxHier_DeleteHier(sub), 0);
        } else {
          for (const char* n : {"A1", "A2", "A3"}) ASSERT_EQ(kxHier_RemoveItem(sub, n, 15), 0) << n;
          ASSERT_EQ(kxHier_RemoveItem(top, "SUB", -1), 0);
        }
        if (reuse) {
          ASSERT_TRUE(HandOutNext(sub));
        }
        int64_t fresh = Sub(top, "NEW");
        ASSERT_EQ(fresh == sub, reuse);
        streams(fresh, {"X1", "X2", "X3"});
        got.clear();
        while (got.size() < 10 && step(&got)) {
        }
        EXPECT_EQ(got, r.after);
        kxHier_EndNext(top, &flat);
        kxHier_EndRecNext(top, &rec);
        kxHier_EOStream_EndNext(top, &eo);
      }
}

// The engine frees a block's header and a block the library adds next takes the
// handle for its item record; the engine then passes its stale header to AddBlk
// again. That record is the library's own: it is refused as a bad argument and the
// item is left as it was, also after the link table grew past the handle's
// neighbours. Once the library frees the item, the engine's record made there
// (as long as the item was) is a header again.
TEST_F(StaleHandles, StaleHeaderThatAnItemTookIsNoBlockHeader) {
  for (bool grow : {false, true}) {
    SCOPED_TRACE(grow ? "after the link table grew" : "at once");
    vxs_reset();
    const unsigned modes = vxs_modes();
    ShortQuarantine q;
    int64_t top = Top();
    int64_t a = Sub(top, "A");
    int64_t stale = Blk(a, "OLD");
    int64_t next = Header();
    ASSERT_EQ(kxHier_RemoveItem(a, "OLD", 1), 0);
    DMS_ATFREE(&stale);
    ASSERT_TRUE(HandOutNext(stale));
    ASSERT_EQ(kxHier_AddBlk(a, "B2", 1, next), 0);
    const int64_t item = W(next, 0);
    ASSERT_EQ(item, stale) << "the item took the freed header's handle";
    std::vector<int64_t> fillers;
    if (grow) {
      // Engine records up to handles beyond the table's first size, and a block
      // whose header lies there: the table is grown to note its link. The heap's
      // modes, whose cost on every call grows with the records live, are off
      // while the many records are made.
      vxs_set_modes(0);
      for (int k = 0; k < 4 * (VXS_FIRST_HANDLE + VXS_HANDLE_QUARANTINE); ++k) fillers.push_back(Header());
      Blk(a, "FAR");
      vxs_set_modes(modes);
    }
    const std::vector<int64_t> before = Words(item);
    const int64_t records = vxs_live_records();
    EXPECT_EQ(kxHier_AddBlk(a, "NEW", 1, stale), 9);
    EXPECT_EQ(kxHier_AddBlk(a, "B2", 1, stale), 9);
    EXPECT_EQ(Words(item), before);
    EXPECT_EQ(vxs_live_records(), records);
    EXPECT_EQ(kxBlkHdr_GetType(next), 1);
    EXPECT_EQ(Name(next), "A.B2");
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(a, "NEW", 1, &ft), 0);
    EXPECT_EQ(WalkHeaders(a, 1).front(), next);
    EXPECT_EQ(kxHier_RemoveItem(a, "B2", 1), 0);
    EXPECT_EQ(W(next, 0), 0);
    EXPECT_EQ(kxHier_FindImmItem(a, "B2", 1, &ft), 0);
    // The item's handle is free again: the engine's record made there is a header.
    ASSERT_TRUE(HandOutNext(item));
    int64_t words = 10, fresh = 0, index = 0;
    DMS_ALLOCI(&words, &fresh, &index);
    ASSERT_EQ(fresh, item);
    EXPECT_EQ(kxHier_AddBlk(a, "NEW", 1, fresh), 0);
    EXPECT_EQ(Name(fresh), "A.NEW");
    vxs_set_modes(0);
    for (int64_t& f : fillers) DMS_ATFREE(&f);
    vxs_set_modes(modes);
  }
}

// The heap started afresh says nothing to the library, so a note of its own record
// (here a container's slot table) stays at the handle. The engine's record made
// there and grown by a collector as the list it was given stays the engine's,
// whether the growth ends short of the old record's length or exactly on it: the
// collector knows the list is the caller's and clears the note, and the record is
// a block header like any other.
TEST_F(StaleHandles, ACollectorsGrowthOfTheCallersListClearsANote) {
  struct Row {
    const char* what;
    int64_t (*collect)(int64_t cntr, int64_t* list);
    int64_t appended;  // words the collector appends for container B below
    bool exact;        // the list grows to just the old record's length
  } rows[] = {
      {"kxHier_FndUOSBlocks, short", kxHier_FndUOSBlocks, 1, false},
      {"kxHier_FndStreams, short", kxHier_FndStreams, 2, false},
      {"kxHier_FndUOSBlocks, exact", kxHier_FndUOSBlocks, 1, true},
      {"kxHier_FndStreams, exact", kxHier_FndStreams, 2, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    int64_t old = Sub(Top(), "A");
    int64_t table = W(old, 7);
    int64_t oldWords = DMS_LENTHI(&table);
    ASSERT_GT(oldWords, 3 + r.appended);
    vxs_reset();
    // Engine records up to the table's handle, the last of them the list.
    const int64_t listWords = r.exact ? oldWords - r.appended : 3;
    std::vector<int64_t> ahead;
    int64_t list = 0;
    for (int k = 0; k < 4 * VXS_HANDLE_QUARANTINE && list == 0; ++k) {
      int64_t words = listWords, got = 0, index = 0;
      DMS_ALLOCI(&words, &got, &index);
      ASSERT_NE(got, 0);
      if (got == table)
        list = got;
      else
        ahead.push_back(got);
    }
    ASSERT_EQ(list, table);
    int64_t top = Top();
    int64_t b = Sub(top, "B");
    Blk(b, "P");
    Blk(b, "S", 15);
    ASSERT_EQ(r.collect(b, &list), 1);
    ASSERT_EQ(list, table);
    ASSERT_EQ(DMS_LENTHI(&list), listWords + r.appended) << "the list grew";
    EXPECT_EQ(DMS_LENTHI(&list) == oldWords, r.exact);
    EXPECT_EQ(kxHier_AddBlk(b, "NEW", 1, list), 0);
    EXPECT_EQ(Name(list), "B.NEW");
    EXPECT_EQ(kxHier_RemoveItem(b, "NEW", 1), 0);
    if (r.collect == kxHier_FndStreams) {  // the stream record of B's pair
      int64_t rec = W(list, listWords + 1);
      DMS_ATFREE(&rec);
    }
    DMS_ATFREE(&list);
    for (int64_t& h : ahead) DMS_ATFREE(&h);
  }
}

// The top container deleted: the next request makes a new top rather than
// answering whatever record took the old one's handle.
TEST_F(StaleHandles, DeletedTopIsMadeAgain) {
  ShortQuarantine q;
  int64_t top = Top();
  ASSERT_EQ(kxHier_DeleteHier(top), 0);
  ASSERT_TRUE(HandOutNext(top));
  int64_t stranger = Header();
  ASSERT_EQ(stranger, top);
  int64_t again = Top();
  EXPECT_NE(again, stranger);
  EXPECT_EQ(kxBlkHdr_GetType(again), -1);
  EXPECT_NE(Sub(again, "A"), 0);
  EXPECT_EQ(W(stranger, 0), 0);
}

}  // namespace
