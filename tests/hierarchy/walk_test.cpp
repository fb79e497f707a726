// Flat and recursive walks: their orders, and what they return when items are
// removed or added between steps.
#include <algorithm>
#include <string>
#include <vector>

#include "hier_fixture.h"
#include "tests/support/handle_reuse.h"

namespace {

class Walks : public HierTest {
 protected:
  std::string NameOf(int64_t rec) {
    char b[KXHIER_NAME_BUFFER] = {};
    nbHier_GetName(Top(), rec, b);
    return b;
  }
  // Every item of a flat store walk, as names.
  std::vector<std::string> Flat(int64_t cntr, int64_t type) {
    std::vector<std::string> out;
    HierIter* it = nullptr;
    nbHier_BegNext(cntr, type, &it);
    int64_t rec = 0, t = 0;
    while (nbHier_NextItem(cntr, &rec, &t, &it)) out.push_back(NameOf(rec));
    EXPECT_EQ(rec, 0);
    EXPECT_EQ(t, 0);
    nbHier_EndNext(cntr, &it);
    EXPECT_EQ(it, nullptr);
    return out;
  }
  // Every step of a recursive store walk as "name:depth:parent".
  std::vector<std::string> Rec(int64_t cntr, int64_t type, int64_t post, int64_t with) {
    std::vector<std::string> out;
    HierRecIter* it = nullptr;
    nbHier_BegRecNext(cntr, type, post, with, &it);
    int64_t parent = 0, rec = 0, t = 0, depth = 0;
    while (nbHier_RecNextItem(cntr, &parent, &rec, &t, &depth, &it)) {
      std::string n = NameOf(rec);
      out.push_back((n.empty() ? "<top>" : n) + ":" + std::to_string(depth) + ":" +
                    (parent ? (NameOf(parent).empty() ? "<top>" : NameOf(parent)) : "0"));
    }
    nbHier_EndRecNext(cntr, &it);
    EXPECT_EQ(it, nullptr);
    return out;
  }
  using Names = std::vector<std::string>;
};

TEST_F(Walks, FlatWalkOrders) {
  int64_t top = Top();
  Blk(top, "B1", 1);
  Blk(top, "S1", 15);
  Blk(top, "B2", 1);
  Sub(top, "A");
  EXPECT_EQ(Flat(top, 1), (Names{"B1", "B2"}));
  EXPECT_EQ(Flat(top, 15), (Names{"S1"}));
  EXPECT_EQ(Flat(top, -1), (Names{"A"}));
  EXPECT_EQ(Flat(top, 0), (Names{"B1", "S1", "B2", "A"}));
  EXPECT_EQ(Flat(top, 8), Names{});
}

TEST_F(Walks, FlatWalkReturnsTypesAndHeaders) {
  int64_t top = Top();
  int64_t bh = Blk(top, "B1");
  kxHier_AddBlk(top, "NOHDR", 1, 0);
  int64_t a = Sub(top, "A");
  HierIter* it = nullptr;
  kxHier_BegNext(top, 0, &it);
  int64_t out = 0, t = 0;
  ASSERT_EQ(kxHier_NextItem(top, &out, &t, &it), 1);
  EXPECT_EQ(out, bh);
  EXPECT_EQ(t, 1);
  ASSERT_EQ(kxHier_NextItem(top, &out, &t, &it), 1);  // NOHDR skipped
  EXPECT_EQ(out, a);
  EXPECT_EQ(t, -1);
  EXPECT_EQ(kxHier_NextItem(top, &out, &t, &it), 0);
  EXPECT_EQ(out, 0);
  kxHier_EndNext(top, &it);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(kxHier_EndNext(top, &it), 0);  // a second end sees a null state
}

TEST_F(Walks, FlatWalkCallsThatGiveNothing) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t bh = Blk(top, "B1");
  HierIter* it = reinterpret_cast<HierIter*>(1);
  EXPECT_EQ(nbHier_BegNext(W(bh, 0), 0, &it), 2);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(nbHier_BegNext(top, 38, &it), 9);
  EXPECT_EQ(it, nullptr);
  int64_t rec = 5, t = 5;
  EXPECT_EQ(nbHier_NextItem(top, &rec, &t, &it), 0);  // null state
  nbHier_BegNext(top, 0, &it);
  EXPECT_EQ(nbHier_NextItem(a, &rec, &t, &it), 0);  // another container
  EXPECT_EQ(rec, 0);
  EXPECT_EQ(nbHier_NextItem(top, &rec, &t, &it), 1);
  nbHier_EndNext(top, &it);
}

// Removals between steps: each row removes some items after the k-th step.
TEST_F(Walks, FlatWalkUnderRemoval) {
  struct Row {
    int64_t type;
    int after;  // steps taken before the removal
    std::vector<std::string> remove;
    std::vector<std::string> expect;  // the whole sequence returned
  } rows[] = {
      {15, 1, {"S1"}, {"S1", "S2", "S3", "S4"}},
      {15, 1, {"S2"}, {"S1", "S3", "S4"}},
      {15, 1, {"S1", "S2"}, {"S1", "S3", "S4"}},
      {15, 1, {"S2", "S3"}, {"S1", "S4"}},          // both slots ahead emptied
      {15, 0, {"S1", "S2"}, {"S3", "S4"}},          // nothing returned yet
      {15, 0, {"S1"}, {"S2", "S3", "S4"}},
      {15, 2, {"S3", "S4"}, {"S1", "S2"}},
      {0, 1, {"S2", "S3"}, {"S1", "B1", "S4"}},
      {0, 1, {"B1", "S2"}, {"S1", "S3", "S4"}},     // all types: last still in use
      {0, 1, {"S1", "B1", "S2"}, {"S1", "S3", "S4"}},
      {0, 0, {"S1", "B1"}, {"S2", "S3", "S4"}},
      {0, 2, {"S1", "B1", "S2", "S3"}, {"S1", "B1", "S4"}},
  };
  for (const Row& r : rows) {
    vxs_reset();
    int64_t top = Top();
    // Slots: S1 0, B1 1, S2 2, S3 3, S4 4.
    Blk(top, "S1", 15);
    Blk(top, "B1", 1);
    Blk(top, "S2", 15);
    Blk(top, "S3", 15);
    Blk(top, "S4", 15);
    HierIter* it = nullptr;
    nbHier_BegNext(top, r.type, &it);
    Names got;
    int64_t rec = 0, t = 0;
    for (int k = 0;; ++k) {
      if (k == r.after) {
        for (const auto& n : r.remove)
          ASSERT_EQ(nbHier_RemoveItem(top, n.c_str(), n[0] == 'S' ? 15 : 1), 0) << n;
      }
      if (!nbHier_NextItem(top, &rec, &t, &it)) break;
      if (r.type != 0) {
        EXPECT_EQ(t, r.type);
      }
      got.push_back(NameOf(rec));
    }
    nbHier_EndNext(top, &it);
    EXPECT_EQ(got, r.expect) << "type " << r.type << " after " << r.after << " removing " << r.remove.size();
  }
}

// Items removed and added between steps, the added ones taking the slots just
// emptied (the slot table hands back the slot freed last): every item that stays
// filed is met, once, by every kind of walk, at the default quarantine and with
// none, where an added item's record may take the handle of the removed one.
// A walk over one type meets added items at its chain's tail; a walk over all
// types goes by slot index and meets those filed above its place.
TEST_F(Walks, WalksMeetEveryItemThatStaysFiled) {
  enum Kind { kFlatTyped, kFlatAny, kRecursiveTyped, kRecursiveAny, kEOStream };
  struct Add {
    const char* name;
    int64_t type;
  };
  struct Row {
    const char* what;
    int taken;  // steps before the changes
    std::vector<std::string> remove;
    std::vector<Add> add;
    Names typed;  // what a walk over type 15 (and the EO stream walk) answers
    Names any;    // what a walk over all types answers
  } rows[] = {
      {"the item ahead goes, a new one takes its slot", 1, {"S2"}, {{"S5", 15}},
       {"S1", "S3", "S4", "S5"}, {"S1", "S5", "S3", "S4"}},
      {"the item just returned goes, a new one takes its slot", 1, {"S1"}, {{"S5", 15}},
       {"S1", "S2", "S3", "S4", "S5"}, {"S1", "S2", "S3", "S4"}},
      {"both items ahead go, a block takes one slot", 1, {"S2", "S3"}, {{"B5", 1}},
       {"S1", "S4"}, {"S1", "B5", "S4"}},
      {"the item just returned and the next go, both slots taken", 2, {"S2", "S3"}, {{"S5", 15}, {"S6", 15}},
       {"S1", "S2", "S4", "S5", "S6"}, {"S1", "S2", "S5", "S4"}},
      {"nothing returned yet, the first goes and comes back", 0, {"S1"}, {{"S1", 15}},
       {"S2", "S3", "S4", "S1"}, {"S1", "S2", "S3", "S4"}},
      {"all go but the last, new ones take their slots", 1, {"S1", "S2", "S3"}, {{"S5", 15}, {"S6", 15}, {"S7", 15}},
       {"S1", "S4", "S5", "S6", "S7"}, {"S1", "S6", "S5", "S4"}},
  };
  for (bool reuse : {false, true})
    for (Kind kind : {kFlatTyped, kFlatAny, kRecursiveTyped, kRecursiveAny, kEOStream})
      for (const Row& r : rows) {
        static const char* const kKindNames[] = {"flat, streams", "flat, all types", "recursive, streams",
                                                 "recursive, all types", "EO streams"};
        SCOPED_TRACE(std::string(kKindNames[kind]) + ": " + r.what + (reuse ? ", no quarantine" : ""));
        vxs_reset();
        acptest::ShortQuarantine q(reuse ? 0 : VXS_HANDLE_QUARANTINE);
        int64_t top = Top();
        // Slots 0 to 3.
        for (const char* name : {"S1", "S2", "S3", "S4"}) Blk(top, name, 15);
        const bool typed = kind == kFlatTyped || kind == kRecursiveTyped || kind == kEOStream;
        HierIter* flat = nullptr;
        HierRecIter* rec = nullptr;
        EOStreamIter* eo = nullptr;
        switch (kind) {
          case kFlatTyped: ASSERT_EQ(kxHier_BegNext(top, 15, &flat), 0); break;
          case kFlatAny: ASSERT_EQ(kxHier_BegNext(top, 0, &flat), 0); break;
          case kRecursiveTyped: ASSERT_EQ(kxHier_BegRecNext(top, 15, 0, 0, &rec), 0); break;
          case kRecursiveAny: ASSERT_EQ(kxHier_BegRecNext(top, 0, 0, 0, &rec), 0); break;
          case kEOStream: ASSERT_EQ(kxHier_EOStream_BegNext(top, &eo), 0); break;
        }
        auto step = [&](int64_t* out) {
          int64_t t = 0, parent = 0, depth = 0, owner = 0;
          switch (kind) {
            case kFlatTyped:
            case kFlatAny: return kxHier_NextItem(top, out, &t, &flat);
            case kRecursiveTyped:
            case kRecursiveAny: return kxHier_RecNextItem(top, &parent, out, &t, &depth, &rec);
            case kEOStream: return kxHier_EOStream_NextItem(top, out, &owner, &eo);
          }
          return int64_t{0};
        };
        // The new items' block headers are made first, so that with no
        // quarantine a new item record is the next record made after a removal.
        std::vector<int64_t> headers;
        for (std::size_t k = 0; k < r.add.size(); ++k) headers.push_back(Header());
        std::vector<int64_t> removedItems;
        Names got;
        int64_t out = 0;
        for (int k = 0;; ++k) {
          if (k == r.taken) {
            for (const std::string& n : r.remove) {
              int64_t ft = 0;
              removedItems.push_back(nbHier_FindImmItem(top, n.c_str(), 15, &ft));
              ASSERT_EQ(kxHier_RemoveItem(top, n.c_str(), 15), 0) << n;
            }
            for (std::size_t a = 0; a < r.add.size(); ++a)
              ASSERT_EQ(kxHier_AddBlk(top, r.add[a].name, r.add[a].type, headers[a]), 0) << r.add[a].name;
          }
          if (!step(&out)) break;
          got.push_back(Name(out));
          ASSERT_LT(got.size(), 12u);
        }
        EXPECT_EQ(out, 0);
        EXPECT_EQ(got, typed ? r.typed : r.any);
        if (reuse && r.add[0].type == 15) {
          // The case the walks must not be fooled by: an added item's record has
          // a removed item's handle.
          int64_t ft = 0;
          int64_t added = nbHier_FindImmItem(top, r.add[0].name, 15, &ft);
          EXPECT_NE(std::find(removedItems.begin(), removedItems.end(), added), removedItems.end());
        }
        kxHier_EndNext(top, &flat);
        kxHier_EndRecNext(top, &rec);
        kxHier_EOStream_EndNext(top, &eo);
      }
}

TEST_F(Walks, FlatWalkMeetsItemsAddedAtTheTail) {
  int64_t top = Top();
  Blk(top, "S1", 15);
  Blk(top, "S2", 15);
  HierIter* it = nullptr;
  nbHier_BegNext(top, 15, &it);
  int64_t rec = 0, t = 0;
  Names got;
  while (nbHier_NextItem(top, &rec, &t, &it)) {
    got.push_back(NameOf(rec));
    if (got.size() == 2) Blk(top, "S3", 15);  // after the last one was returned
  }
  nbHier_EndNext(top, &it);
  EXPECT_EQ(got, (Names{"S1", "S2", "S3"}));
}

TEST_F(Walks, FlatWalkRemovingEveryItemAsItGoes) {
  int64_t top = Top();
  for (int k = 0; k < 50; ++k) Blk(top, ("I" + std::to_string(k)).c_str(), k % 3 ? 1 : 15);
  for (int64_t type : {1, 0}) {
    HierIter* it = nullptr;
    nbHier_BegNext(top, type, &it);
    int64_t rec = 0, t = 0;
    int n = 0;
    while (nbHier_NextItem(top, &rec, &t, &it)) {
      std::string s = NameOf(rec);
      ASSERT_EQ(nbHier_RemoveItem(top, s.c_str(), t), 0);
      ++n;
    }
    nbHier_EndNext(top, &it);
    EXPECT_EQ(n, type == 1 ? 33 : 17);
  }
  EXPECT_EQ(nbHier_Count(top, 0, 1), 0);
}

TEST_F(Walks, FlatWalkOfARemovedContainerEnds) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  Blk(a, "X");
  Blk(a, "Y");
  HierIter* it = nullptr;
  nbHier_BegNext(a, 0, &it);
  int64_t rec = 0, t = 0;
  ASSERT_EQ(nbHier_NextItem(a, &rec, &t, &it), 1);
  nbHier_DeleteHier(a);
  EXPECT_EQ(nbHier_NextItem(a, &rec, &t, &it), 0);
  nbHier_EndNext(a, &it);
}

// The orders of the recursive walk over a fixed tree:
//   top: B1 (block), A (container: A2 block, A1 container: X block), S1 (stream), B (container)
TEST_F(Walks, RecursiveWalkOrders) {
  int64_t top = Top();
  Blk(top, "B1");
  int64_t a = Sub(top, "A");
  Blk(a, "A2");
  int64_t a1 = Sub(a, "A1");
  Blk(a1, "X");
  Blk(top, "S1", 15);
  Sub(top, "B");
  struct Row {
    int64_t type, post, with;
    Names expect;
  } rows[] = {
      {-1, 0, 0, {"A:1:<top>", "A.A1:2:A", "B:1:<top>"}},
      {-1, 1, 0, {"A.A1:2:A", "A:1:<top>", "B:1:<top>"}},
      {-1, 0, 1, {"<top>:0:0", "A:1:<top>", "A.A1:2:A", "B:1:<top>"}},
      {-1, 1, 1, {"A.A1:2:A", "A:1:<top>", "B:1:<top>", "<top>:0:0"}},
      {0, 0, 0, {"B1:1:<top>", "A.A2:2:A", "A.A1.X:3:A.A1", "S1:1:<top>"}},
      {0, 0, 1, {"B1:1:<top>", "A:1:<top>", "A.A2:2:A", "A.A1:2:A", "A.A1.X:3:A.A1", "S1:1:<top>", "B:1:<top>"}},
      {0, 1, 1, {"B1:1:<top>", "A.A2:2:A", "A.A1.X:3:A.A1", "A.A1:2:A", "A:1:<top>", "S1:1:<top>", "B:1:<top>"}},
      {0, 1, 0, {"B1:1:<top>", "A.A2:2:A", "A.A1.X:3:A.A1", "S1:1:<top>"}},
      {1, 0, 1, {"B1:1:<top>", "A.A2:2:A", "A.A1.X:3:A.A1"}},
      {1, 1, 0, {"B1:1:<top>", "A.A2:2:A", "A.A1.X:3:A.A1"}},
      {15, 0, 0, {"S1:1:<top>"}},
      {8, 0, 1, {}},
  };
  for (const Row& r : rows)
    EXPECT_EQ(Rec(top, r.type, r.post, r.with), r.expect) << r.type << " " << r.post << " " << r.with;
  // From a sub-container: the start's own parent comes with it.
  EXPECT_EQ(Rec(a, -1, 0, 1), (Names{"A:0:<top>", "A.A1:1:A"}));
}

TEST_F(Walks, RecursiveTypedWalkOrderIsOwnItemsFirst) {
  // A container's own items of the type come before those below it, whatever the slots.
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  Blk(a, "A1");
  Blk(top, "T1");
  int64_t b = Sub(top, "B");
  Blk(b, "B1");
  Blk(top, "T2");
  EXPECT_EQ(Rec(top, 1, 0, 0), (Names{"T1:1:<top>", "T2:1:<top>", "A.A1:2:A", "B.B1:2:B"}));
}

TEST_F(Walks, RecursiveWalkOfBlocksOnlyInASubContainer) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b1 = Blk(a, "B1");
  int64_t b2 = Blk(a, "B2");
  HierRecIter* it = nullptr;
  kxHier_BegRecNext(top, 1, 0, 0, &it);
  int64_t parent = 0, out = 0, t = 0, depth = 0;
  std::vector<int64_t> got;
  while (kxHier_RecNextItem(top, &parent, &out, &t, &depth, &it)) {
    EXPECT_EQ(parent, a);
    EXPECT_EQ(depth, 2);
    EXPECT_EQ(t, 1);
    got.push_back(out);
  }
  EXPECT_EQ(got, (std::vector<int64_t>{b1, b2}));
  EXPECT_EQ(parent, 0);
  EXPECT_EQ(depth, 0);
  kxHier_EndRecNext(top, &it);
  EXPECT_EQ(kxHier_EndRecNext(top, &it), 0);
}

TEST_F(Walks, RecursiveInterfaceWalkSkipsItemsWithoutHeaders) {
  int64_t top = Top();
  kxHier_AddBlk(top, "NOHDR", 1, 0);
  int64_t a = Sub(top, "A");
  int64_t x = Blk(a, "X");
  HierRecIter* it = nullptr;
  kxHier_BegRecNext(top, 0, 0, 1, &it);
  int64_t parent = 0, out = 0, t = 0, depth = 0;
  std::vector<int64_t> got;
  while (kxHier_RecNextItem(top, &parent, &out, &t, &depth, &it)) got.push_back(out);
  kxHier_EndRecNext(top, &it);
  EXPECT_EQ(got, (std::vector<int64_t>{a, x}));
}

TEST_F(Walks, RecursiveWalkUnderRemoval) {
  // Removing the item just returned, at every depth, in every order, still
  // returns every item exactly once.
  struct Row {
    int64_t type, post, with;
  } rows[] = {{0, 0, 0}, {0, 1, 0}, {1, 0, 0}, {15, 0, 0}};
  for (const Row& r : rows) {
    vxs_reset();
    int64_t top = Top();
    int64_t a = Sub(top, "A");
    int64_t a1 = Sub(a, "A1");
    for (int64_t c : {top, a, a1})
      for (int k = 0; k < 4; ++k) {
        Blk(c, ("B" + std::to_string(k)).c_str(), 1);
        Blk(c, ("S" + std::to_string(k)).c_str(), 15);
      }
    int64_t expected = nbHier_Count(top, r.type, 0) - (r.type == 0 ? 2 : 0);
    HierRecIter* it = nullptr;
    nbHier_BegRecNext(top, r.type, r.post, r.with, &it);
    int64_t parent = 0, rec = 0, t = 0, depth = 0;
    int64_t n = 0;
    while (nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it)) {
      ASSERT_NE(t, -1);
      char name[9] = {};
      kxBlkHdr_GetName(W(rec, 6), name);
      ASSERT_EQ(nbHier_RemoveItem(parent, name, t), 0) << name;
      ++n;
    }
    nbHier_EndRecNext(top, &it);
    EXPECT_EQ(n, expected) << r.type << " " << r.post;
    EXPECT_EQ(nbHier_Count(top, r.type == 0 ? 1 : r.type, 0), 0);
  }
}

TEST_F(Walks, ContainerWalkUnderRemoval) {
  // Post-order: every container is returned after its sub-containers, so each can
  // be removed as it comes. Pre-order: containers without sub-containers are
  // removed as they come; the walk goes on with their siblings.
  for (int64_t post : {1, 0}) {
    vxs_reset();
    int64_t top = Top();
    int64_t a = Sub(top, "A");
    Sub(a, "A1");
    Sub(a, "A2");
    Sub(top, "B");
    int64_t c = Sub(top, "C");
    Sub(c, "C1");
    HierRecIter* it = nullptr;
    nbHier_BegRecNext(top, -1, post, 0, &it);
    int64_t parent = 0, rec = 0, t = 0, depth = 0;
    Names got;
    while (nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it)) {
      got.push_back(NameOf(rec));
      if (nbHier_Count(rec, 0, 1) == 0) {
        char name[9] = {};
        kxBlkHdr_GetName(rec, name);
        ASSERT_EQ(nbHier_RemoveItem(parent, name, -1), 0) << name;
      }
    }
    nbHier_EndRecNext(top, &it);
    if (post) {
      EXPECT_EQ(got, (Names{"A.A1", "A.A2", "A", "B", "C.C1", "C"}));
      EXPECT_EQ(nbHier_Count(top, 0, 0), 0);
    } else {
      EXPECT_EQ(got, (Names{"A", "A.A1", "A.A2", "B", "C", "C.C1"}));
      EXPECT_EQ(nbHier_Count(top, -1, 0), 2);  // A and C had sub-containers when met
    }
  }
}

TEST_F(Walks, RecursiveWalkSurvivesRemovalOfTheNextItemsAndContainers) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  Blk(a, "X1");
  Blk(a, "X2");
  Blk(a, "X3");
  Blk(top, "T1");
  HierRecIter* it = nullptr;
  nbHier_BegRecNext(top, 0, 0, 1, &it);
  int64_t parent = 0, rec = 0, t = 0, depth = 0;
  Names got;
  while (nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it)) {
    got.push_back(NameOf(rec));
    if (got.back() == "A.X1") {
      // The rest of A goes, and A with it: the walk carries on in the top.
      nbHier_RemoveItem(a, "X2", 1);
      nbHier_RemoveItem(a, "X3", 1);
      nbHier_RemoveItem(a, "X1", 1);
      ASSERT_EQ(nbHier_RemoveItem(top, "A", -1), 0);
    }
  }
  nbHier_EndRecNext(top, &it);
  EXPECT_EQ(got, (Names{"A", "A.X1", "T1"}));
}

TEST_F(Walks, RecursiveWalkOfARemovedStartEnds) {
  int64_t top = Top();
  for (int64_t post : {0, 1}) {
    const char* name = post ? "P" : "Q";
    int64_t a = Sub(top, name);
    Blk(a, "X1");
    Blk(a, "X2");
    HierRecIter* it = nullptr;
    nbHier_BegRecNext(a, -1, post, 1, &it);
    HierRecIter* it2 = nullptr;
    nbHier_BegRecNext(a, 0, post, 0, &it2);
    int64_t parent = 0, rec = 0, t = 0, depth = 0;
    ASSERT_EQ(nbHier_RecNextItem(a, &parent, &rec, &t, &depth, &it2), 1);
    ASSERT_EQ(nbHier_RemoveItem(a, "X1", 1), 0);
    ASSERT_EQ(nbHier_RemoveItem(a, "X2", 1), 0);
    ASSERT_EQ(nbHier_RemoveItem(top, name, -1), 0);
    EXPECT_EQ(nbHier_RecNextItem(a, &parent, &rec, &t, &depth, &it), 0);
    EXPECT_EQ(nbHier_RecNextItem(a, &parent, &rec, &t, &depth, &it2), 0);
    nbHier_EndRecNext(a, &it);
    nbHier_EndRecNext(a, &it2);
  }
}

TEST_F(Walks, RecursiveWalkCallsThatGiveNothing) {
  int64_t top = Top();
  int64_t bh = Blk(top, "B1");
  HierRecIter* it = nullptr;
  EXPECT_EQ(nbHier_BegRecNext(bh, 0, 0, 0, &it), 2);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(nbHier_BegRecNext(top, 99, 0, 0, &it), 9);
  EXPECT_EQ(it, nullptr);
  int64_t parent = 1, rec = 1, t = 1, depth = 1;
  EXPECT_EQ(nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it), 0);
  EXPECT_EQ(parent + rec + t + depth, 0);
  int64_t a = Sub(top, "A");
  nbHier_BegRecNext(top, 0, 0, 0, &it);
  EXPECT_EQ(nbHier_RecNextItem(a, &parent, &rec, &t, &depth, &it), 0);  // another container
  EXPECT_EQ(nbHier_RecNextItem(top, &parent, &rec, &t, &depth, &it), 1);
  nbHier_EndRecNext(top, &it);
}

TEST_F(Walks, SeveralWalksAtOnce) {
  int64_t top = Top();
  for (int k = 0; k < 5; ++k) Blk(top, ("B" + std::to_string(k)).c_str());
  HierIter* one = nullptr;
  HierIter* two = nullptr;
  nbHier_BegNext(top, 1, &one);
  nbHier_BegNext(top, 1, &two);
  int64_t r1 = 0, r2 = 0, t = 0;
  for (int k = 0; k < 5; ++k) {
    ASSERT_EQ(nbHier_NextItem(top, &r1, &t, &one), 1);
    if (k % 2 == 0) {
      ASSERT_EQ(nbHier_NextItem(top, &r2, &t, &two), 1);
    }
  }
  EXPECT_EQ(nbHier_NextItem(top, &r1, &t, &one), 0);
  EXPECT_EQ(nbHier_NextItem(top, &r2, &t, &two), 1);
  nbHier_EndNext(top, &one);
  nbHier_EndNext(top, &two);
}

// A C end call given the state kept in a 64-bit cell, as the Fortran forms keep it.
template <typename State, int64_t (*End)(int64_t, State**)>
int64_t EndThroughCell(int64_t c, int64_t* cell) {
  auto* st = reinterpret_cast<State*>(*cell);
  int64_t r = End(c, &st);
  *cell = reinterpret_cast<int64_t>(st);
  return r;
}

// Every end call, given what is not an open walk of its kind, answers 9 and leaves
// it alone: a walk already ended through a copy of the cell (which would be freed
// twice), or a walk of another kind (which goes on, and is ended by its own call).
TEST_F(Walks, EndCallsRefuseWhatIsNoOpenWalkOfTheirKind) {
  enum Kind { kFlat, kRecursive, kEOStream };
  // A walk's state is kept in a cell as the Fortran forms keep it.
  auto begin = [](Kind k, int64_t c) -> int64_t {
    void* st = nullptr;
    if (k == kFlat) kxHier_BegNext(c, 0, reinterpret_cast<HierIter**>(&st));
    if (k == kRecursive) kxHier_BegRecNext(c, 0, 0, 1, reinterpret_cast<HierRecIter**>(&st));
    if (k == kEOStream) kxHier_EOStream_BegNext(c, reinterpret_cast<EOStreamIter**>(&st));
    return reinterpret_cast<int64_t>(st);
  };
  auto step = [](Kind k, int64_t c, int64_t* cell) -> int64_t {
    int64_t p = 0, out = 0, t = 0, d = 0;
    if (k == kFlat) return KXHIER_NEXTITEM_F(&c, &out, &t, cell);
    if (k == kRecursive) return KXHIER_RECNEXTITEM_F(&c, &p, &out, &t, &d, cell);
    return KXHIER_EOSTREAM_NEXTITEM_F(&c, &out, &p, cell);
  };
  struct Row {
    const char* name;
    Kind kind;
    int64_t (*end)(int64_t c, int64_t* cell);
  } rows[] = {
      {"nbHier_EndNext", kFlat, EndThroughCell<HierIter, nbHier_EndNext>},
      {"kxHier_EndNext", kFlat, EndThroughCell<HierIter, kxHier_EndNext>},
      {"KXHIER_ENDNEXT_F", kFlat, [](int64_t c, int64_t* cell) { return KXHIER_ENDNEXT_F(&c, cell); }},
      {"nbHier_EndRecNext", kRecursive, EndThroughCell<HierRecIter, nbHier_EndRecNext>},
      {"kxHier_EndRecNext", kRecursive, EndThroughCell<HierRecIter, kxHier_EndRecNext>},
      {"KXHIER_ENDRECNEXT_F", kRecursive, [](int64_t c, int64_t* cell) { return KXHIER_ENDRECNEXT_F(&c, cell); }},
      {"kxHier_EOStream_EndNext", kEOStream, EndThroughCell<EOStreamIter, kxHier_EOStream_EndNext>},
      {"KXHIER_EOSTREAM_ENDNEXT_F", kEOStream,
       [](int64_t c, int64_t* cell) { return KXHIER_EOSTREAM_ENDNEXT_F(&c, cell); }},
  };
  int64_t top = Top();
  Blk(top, "S1", 15);
  Blk(Sub(top, "A"), "B1");
  auto endOwn = [&](Kind k, int64_t* cell) {
    for (const Row& o : rows)
      if (o.kind == k) return o.end(top, cell);
    return int64_t{-1};
  };
  for (const Row& r : rows) {
    int64_t cell = begin(r.kind, top);
    ASSERT_NE(cell, 0) << r.name;
    int64_t copy = cell;
    EXPECT_EQ(r.end(top, &cell), 0) << r.name;
    EXPECT_EQ(cell, 0) << r.name;
    EXPECT_EQ(r.end(top, &copy), 9) << r.name << ": ended again through a copy of the cell";
    EXPECT_NE(copy, 0) << r.name;
    EXPECT_EQ(r.end(top, &cell), 0) << r.name << ": the cleared cell";
    for (Kind other : {kFlat, kRecursive, kEOStream}) {
      if (other == r.kind) continue;
      int64_t walk = begin(other, top), kept = walk;
      EXPECT_EQ(r.end(top, &walk), 9) << r.name << " given a walk of kind " << other;
      EXPECT_EQ(walk, kept) << r.name;
      EXPECT_EQ(step(other, top, &walk), 1) << r.name << ": the walk goes on";
      EXPECT_EQ(endOwn(other, &walk), 0) << r.name;
      EXPECT_EQ(walk, 0) << r.name;
    }
  }
}

}  // namespace
