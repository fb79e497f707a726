// Containers and items: adding, finding by name and path, naming, renaming,
// removing, emptying, deleting, counting, and the codes of each.
#include <cstring>
#include <string>
#include <vector>

#include "hier_fixture.h"

namespace {

using Store = HierTest;

int64_t Item(int64_t cntr, const char* name, int64_t type) {
  int64_t ft = 0;
  return nbHier_FindImmItem(cntr, name, type, &ft);
}

TEST_F(Store, ContainerAndItemRecordsWordForWord) {
  int64_t top = Top();
  int64_t sub = 0;
  ASSERT_EQ(nbHier_AddHier(top, "SUB", 5, &sub), 0);
  EXPECT_EQ(DMS_LENTHI(&sub), 14);
  EXPECT_EQ(W(sub, 0), -1);
  char name[16] = {};
  int64_t w1 = W(sub, 1), w2 = W(sub, 2);
  std::memcpy(name, &w1, 8);
  std::memcpy(name + 8, &w2, 8);
  EXPECT_STREQ(name, "SUB");
  EXPECT_EQ(W(sub, 2), 0);
  EXPECT_EQ(W(sub, 3), top);
  EXPECT_EQ(W(sub, 4), 0);
  EXPECT_EQ(W(sub, 5), 0);
  int64_t hash = W(sub, 6), table = W(sub, 7);
  EXPECT_EQ(DMS_LENTHI(&table), 100);
  EXPECT_EQ(W(hash, 2), table);
  EXPECT_EQ(W(hash, 0) & 0xFFFFFFFF, 53);
  const int64_t settings = W(sub, 8);  // made with the container: 34 integer and 10 real words
  int64_t settingsInt = 0, settingsReal = 0;
  DMS_LENTHM(&settings, &settingsInt, &settingsReal);
  EXPECT_EQ(vxs_record_kind(settings), 2);
  EXPECT_EQ(settingsInt, 34);
  EXPECT_EQ(settingsReal, 10);
  EXPECT_EQ(W(sub, 9), 5);
  for (int k = 10; k < 14; ++k) EXPECT_EQ(W(sub, k), 0);

  int64_t bh = Header();
  int64_t it = 0;
  ASSERT_EQ(nbHier_AddBlk(top, "ABCDEFGH", 15, bh, 7, &it), 0);
  EXPECT_EQ(DMS_LENTHI(&it), 10);
  EXPECT_EQ(W(it, 0), 15);
  w1 = W(it, 1);
  std::memcpy(name, &w1, 8);
  name[8] = 0;
  EXPECT_STREQ(name, "ABCDEFGH");
  EXPECT_EQ(W(it, 2), 0);  // the NUL is the first byte of word 2
  EXPECT_EQ(W(it, 3), top);
  EXPECT_EQ(W(it, 6), bh);
  EXPECT_EQ(W(it, 7), 7);
  EXPECT_EQ(W(it, 8), 0);
  EXPECT_EQ(W(it, 9), 0);
  EXPECT_EQ(W(bh, 0), it);
  // The parent files the container under type -1 and the item under its type.
  int64_t ttable = W(top, 7);
  EXPECT_EQ(W(ttable, 40), -1);
  EXPECT_EQ(W(ttable, 41), sub);
  EXPECT_EQ(W(ttable, 43), 15);
  EXPECT_EQ(W(ttable, 44), it);
}

TEST_F(Store, AddHierCodes) {
  int64_t top = Top();
  int64_t blk = Blk(top, "B1");
  int64_t c = -5;
  struct Row {
    int64_t parent;
    const char* name;
    int64_t owner;
    int64_t code;
    bool made;
  } rows[] = {
      {blk, "X", 0, 2, false},        {12345, "X", 0, 2, false},     {top, nullptr, 0, 9, false},
      {top, "", 0, 9, false},         {top, "NINECHARS", 0, 9, false}, {0, "ROOT2", 1, 9, false},
      {0, "NINECHARS", 0, 9, false},  {top, "S1", 0, 0, true},        {top, "S1", 0, 3, false},
      {top, "B1", 0, 0, true},  // a container and an item may share a name
      {0, nullptr, 0, 0, true},       {top, "OWNED", 3, 0, true},
      // A dot separates path segments: no name may hold one.
      {top, "A.B", 0, 9, false},      {top, ".", 0, 9, false},        {0, "R.", 0, 9, false},
  };
  for (const Row& r : rows) {
    c = -5;
    EXPECT_EQ(nbHier_AddHier(r.parent, r.name, r.owner, &c), r.code) << (r.name ? r.name : "(null)");
    EXPECT_EQ(c != 0, r.made) << (r.name ? r.name : "(null)");
  }
}

// The three ways the engine files a block with its header.
struct AddEntry {
  const char* what;
  int64_t (*add)(int64_t cntr, const char* name, int64_t bh);
};
const AddEntry kAddEntries[] = {
    {"nbHier_AddBlk",
     [](int64_t c, const char* n, int64_t bh) {
       int64_t it = -5;
       int64_t code = nbHier_AddBlk(c, n, 1, bh, 0, &it);
       EXPECT_EQ(it, 0);
       return code;
     }},
    {"kxHier_AddBlk", [](int64_t c, const char* n, int64_t bh) { return kxHier_AddBlk(c, n, 1, bh); }},
    {"KXHIER_ADDBLK_F",
     [](int64_t c, const char* n, int64_t bh) {
       int64_t type = 1;
       return KXHIER_ADDBLK_F(&c, n, &type, &bh, static_cast<int64_t>(std::strlen(n)));
     }},
};

TEST_F(Store, AddBlkCodesAndCompletion) {
  int64_t top = Top();
  int64_t it = -5;
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {
      {top, nullptr, 1, 9}, {12345, "B", 1, 2}, {top, "", 1, 9},   {top, "TOOLONGNM", 1, 9},
      {top, "B", 0, 9},     {top, "B", -1, 9},  {top, "B", 38, 9}, {top, "B", -7, 9},
      {top, "B", 37, 0},    {top, "B", 1, 0},       {top, "B.1", 1, 9}, {top, ".", 15, 9},
  };
  for (const Row& r : rows) {
    it = -5;
    EXPECT_EQ(nbHier_AddBlk(r.cntr, r.name, r.type, 0, 0, &it), r.code) << r.type;
    if (r.name != nullptr) {
      EXPECT_EQ(it != 0, r.code == 0);
    }
  }
  // Adding the same name and type again completes the item.
  int64_t first = Item(top, "B", 1);
  int64_t bh = Header();
  ASSERT_EQ(nbHier_AddBlk(top, "B", 1, bh, 0, &it), 0);
  EXPECT_EQ(it, first);
  EXPECT_EQ(W(first, 6), bh);
  EXPECT_EQ(W(bh, 0), first);
  EXPECT_EQ(nbHier_AddBlk(top, "B", 1, Header(), 0, &it), 3);
  EXPECT_EQ(nbHier_AddBlk(top, "B", 1, 0, 4, &it), 0);
  EXPECT_EQ(W(first, 7), 4);
  EXPECT_EQ(nbHier_AddBlk(top, "B", 1, 0, 5, &it), 3);
  EXPECT_EQ(nbHier_AddBlk(top, "B", 1, 0, 0, &it), 0);
  EXPECT_EQ(nbHier_Count(top, 1, 1), 1);
}

TEST_F(Store, FindImmItemByTypeAndAnyType) {
  int64_t top = Top();
  int64_t sub = Sub(top, "X");
  int64_t s = Blk(top, "X", 15);
  int64_t b = Blk(top, "X", 1);
  int64_t high = Blk(top, "H", 34);
  int64_t ft = 77;
  EXPECT_EQ(nbHier_FindImmItem(top, "X", 15, &ft), W(s, 0));
  EXPECT_EQ(ft, 15);
  EXPECT_EQ(nbHier_FindImmItem(top, "X", -1, &ft), sub);
  EXPECT_EQ(ft, -1);
  EXPECT_EQ(nbHier_FindImmItem(top, "X", 0, &ft), W(b, 0));  // types 1, 2, ... first
  EXPECT_EQ(ft, 1);
  EXPECT_EQ(nbHier_FindImmItem(top, "H", 34, &ft), W(high, 0));
  EXPECT_EQ(nbHier_FindImmItem(top, "H", 0, &ft), 0);  // any type stops at 31, then -1
  EXPECT_EQ(ft, 0);
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t result;
  } rows[] = {{top, nullptr, 1, 9}, {b, "X", 1, 2},       {0, "X", 1, 2},     {top, "X", 38, 9},
              {top, "X", -3, 9},    {top, "Y", 1, 0},     {top, "", 0, 0},    {top, "X12345678", 0, 0}};
  for (const Row& r : rows) EXPECT_EQ(nbHier_FindImmItem(r.cntr, r.name, r.type, &ft), r.result);
}

TEST_F(Store, FindItemByDottedPath) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t inner = Sub(sub, "IN");
  int64_t b1 = Blk(sub, "B1");
  int64_t b2 = Blk(inner, "B2");
  int64_t opaque = Sub(top, "OPQ", 1);
  int64_t hidden = Blk(opaque, "HIDDEN");
  int64_t ft = 0;
  struct Row {
    const char* path;
    int64_t type;
    int64_t result;
    int64_t foundType;
  } rows[] = {
      {"SUB.B1", 1, W(b1, 0), 1},  {"B1", 1, W(b1, 0), 1},     {"SUB", -1, sub, -1},
      {"SUB.IN.B2", 1, W(b2, 0), 1}, {"IN.B2", 1, W(b2, 0), 1}, {"SUB.B2", 1, W(b2, 0), 1},
      {"B2", 0, W(b2, 0), 1},      {"SUB.B1", 15, 0, 0},       {"B1.X", 1, 0, 0},
      {"HIDDEN", 1, 0, 0},         {"OPQ.HIDDEN", 1, W(hidden, 0), 1},    {"SUB.", 1, 0, 0},
      {".B1", 1, 0, 0},            {"", 1, 0, 0},              {"SUBXXXXXX.B1", 1, 0, 0},
      {"SUB.B1XXXXXXX", 1, 0, 0},  {"NOPE.B1", 1, 0, 0},       {"SUB..B1", 1, 0, 0},
  };
  for (const Row& r : rows) {
    ft = 99;
    EXPECT_EQ(nbHier_FindItem(top, r.path, r.type, &ft), r.result) << r.path;
    EXPECT_EQ(ft, r.foundType) << r.path;
  }
  // An opaque container is skipped only where a segment is looked for below.
  EXPECT_EQ(nbHier_FindItem(opaque, "HIDDEN", 1, &ft), W(hidden, 0));
  ft = 42;
  EXPECT_EQ(nbHier_FindItem(top, nullptr, 1, &ft), 9);
  EXPECT_EQ(ft, 42);  // untouched
  EXPECT_EQ(nbHier_FindItem(b1, "X", 1, &ft), 2);
  EXPECT_EQ(nbHier_FindItem(top, "X", 40, &ft), 9);
  // The top's own entries come before those of sub-containers.
  int64_t topB1 = Blk(top, "B1");
  EXPECT_EQ(nbHier_FindItem(top, "B1", 1, &ft), W(topB1, 0));
}

TEST_F(Store, GetNameDotted) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t b1 = Blk(sub, "B1");
  int64_t it = W(b1, 0);
  char buf[KXHIER_NAME_BUFFER];
  EXPECT_EQ(nbHier_GetName(0, it, buf), 0);
  EXPECT_STREQ(buf, "SUB.B1");
  EXPECT_EQ(nbHier_GetName(sub, it, buf), 0);
  EXPECT_STREQ(buf, "B1");
  EXPECT_EQ(nbHier_GetName(0, top, buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nbHier_GetName(0, sub, buf), 0);
  EXPECT_STREQ(buf, "SUB");
  EXPECT_EQ(nbHier_GetName(sub, sub, buf), 0);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nbHier_GetName(0, it, nullptr), 9);
}

TEST_F(Store, GetNameDepthLimits) {
  // Twelve records from a named root are the most a name may cover: 107 characters.
  int64_t root = 0;
  ASSERT_EQ(nbHier_AddHier(0, "AAAAAAA0", 0, &root), 0);
  std::vector<int64_t> chain{root};
  for (int k = 1; k < 13; ++k) {
    std::string n = "AAAAAAA" + std::to_string(k % 10);
    chain.push_back(Sub(chain.back(), n.c_str()));
  }
  char buf[KXHIER_NAME_BUFFER + 8];
  std::memset(buf, 'Z', sizeof buf);
  EXPECT_EQ(nbHier_GetName(0, chain[11], buf), 0);
  EXPECT_EQ(std::strlen(buf), 107u);
  EXPECT_EQ(buf[108], 'Z');
  EXPECT_EQ(nbHier_GetName(0, chain[12], buf), 1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(nbHier_GetName(chain[0], chain[11], buf), 0);  // 11 below the base
  EXPECT_EQ(nbHier_GetName(chain[0], chain[12], buf), 1);
  EXPECT_EQ(nbHier_GetName(chain[1], chain[12], buf), 0);
  nbHier_DeleteHier(root);
}

TEST_F(Store, RenameKeepsSlotAndSurvivesGrowth) {
  int64_t top = Top();
  int64_t b1 = Blk(top, "B1");
  int64_t it = W(b1, 0);
  int64_t table = W(top, 7);
  EXPECT_EQ(W(table, 41), it);
  EXPECT_EQ(nbHier_RenItem(top, "B1", 1, "B2"), 0);
  EXPECT_EQ(Item(top, "B1", 1), 0);
  EXPECT_EQ(Item(top, "B2", 1), it);
  EXPECT_EQ(W(table, 41), it);
  for (int k = 0; k < 40; ++k) Blk(top, ("F" + std::to_string(k)).c_str());  // grows the hash
  EXPECT_EQ(W(W(top, 6), 0) & 0xFFFFFFFF, 619);
  EXPECT_EQ(Item(top, "B1", 1), 0);
  EXPECT_EQ(Item(top, "B2", 1), it);
  Blk(top, "B3");
  struct Row {
    int64_t cntr;
    const char* from;
    int64_t type;
    const char* to;
    int64_t code;
  } rows[] = {{top, nullptr, 1, "X", 9},     {top, "B2", 1, nullptr, 9}, {top, "B2", 0, "X", 9},
              {top, "B2", 38, "X", 9},       {top, "B2", 1, "", 9},      {top, "B2", 1, "NINECHARS", 9},
              {it, "B2", 1, "X", 2},         {top, "NO", 1, "X", 10},    {top, "B2", 15, "X", 10},
              {top, "B2", 1, "B3", 3},       {top, "B2", 1, "B2", 3},    {top, "B2", 1, "B.2", 9}};
  for (const Row& r : rows) EXPECT_EQ(nbHier_RenItem(r.cntr, r.from, r.type, r.to), r.code);
  EXPECT_EQ(Item(top, "B2", 1), it);
  // Renaming a container.
  int64_t sub = Sub(top, "SUB");
  EXPECT_EQ(nbHier_RenItem(top, "SUB", -1, "NEW"), 0);
  EXPECT_EQ(Name(sub), "NEW");
}

TEST_F(Store, RemoveItemCodesAndEffects) {
  int64_t top = Top();
  int64_t sub = Sub(top, "SUB");
  int64_t bh = Blk(sub, "B1");
  int64_t it = W(bh, 0);
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {{sub, nullptr, 1, 9}, {it, "B1", 1, 2}, {sub, "B1", 0, 10}, {sub, "B1", 39, 9},
              {sub, "B9", 1, 10},   {top, "SUB", -1, 7}};
  for (const Row& r : rows) EXPECT_EQ(nbHier_RemoveItem(r.cntr, r.name, r.type), r.code);
  int64_t live = vxs_live_records();
  EXPECT_EQ(nbHier_RemoveItem(sub, "B1", 1), 0);
  EXPECT_EQ(W(bh, 0), 0);  // the header is detached
  EXPECT_EQ(DMS_LOCATI(&it), 0);
  EXPECT_EQ(vxs_live_records(), live - 1);
  int64_t hash = W(sub, 6), table = W(sub, 7);
  EXPECT_EQ(nbHier_RemoveItem(top, "SUB", -1), 0);
  EXPECT_EQ(DMS_LOCATI(&sub), 0);
  EXPECT_EQ(DMS_LOCATI(&hash), 0);
  EXPECT_EQ(DMS_LOCATI(&table), 0);
  EXPECT_EQ(nbHier_Count(top, 0, 0), 0);
}

TEST_F(Store, RemoveAllEmptiesAndLeavesNoFalseContainers) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t a1 = Sub(a, "A1");
  Blk(a1, "X");
  int64_t bh = Blk(a, "B");
  int64_t item = W(bh, 0);
  Blk(top, "T");
  EXPECT_EQ(nbHier_Count(top, 0, 0), 5);
  EXPECT_EQ(nbHier_RemoveAll(top), 0);
  EXPECT_EQ(nbHier_Count(top, 0, 0), 0);
  int64_t ft = 0;
  EXPECT_EQ(nbHier_FindItem(top, "A", -1, &ft), 0);
  // Records below stay allocated; headers keep pointing at their items.
  EXPECT_NE(DMS_LOCATI(&item), 0);
  EXPECT_EQ(W(bh, 0), item);
  // Emptied sub-containers no longer claim their freed tables.
  for (int64_t c : {a, a1}) {
    EXPECT_NE(DMS_LOCATI(&c), 0);
    EXPECT_EQ(W(c, 0), 0) << "nor a container's own handle";
    EXPECT_EQ(kxBlkHdr_GetType(c), 0);
    EXPECT_EQ(W(c, 6), 0);
    EXPECT_EQ(W(c, 7), 0);
    EXPECT_EQ(nbHier_Count(c, 0, 1), 0);
    EXPECT_EQ(nbHier_AddBlk(c, "Y", 1, 0, 0, &ft), 2);
  }
  // The top is usable again.
  EXPECT_EQ(kxHier_AddBlk(top, "A", 1, 0), 0);
  EXPECT_EQ(nbHier_RemoveAll(item), 2);
}

// A container named with a dot would be shadowed by the path its name spells:
// finding "A.B" must only ever mean B inside A.
TEST_F(Store, DottedNamesCannotShadowPaths) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b = Sub(a, "B");
  int64_t c = -5;
  EXPECT_EQ(kxHier_AddHier(top, "A.B", 0, &c), 9);
  EXPECT_EQ(c, 0);
  EXPECT_EQ(kxHier_AddBlk(top, "A.B", 1, Header()), 9);
  Sub(top, "AB");
  EXPECT_EQ(kxHier_RenItem(top, "AB", -1, "A.B"), 9);
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindItem(top, "A.B", 0, &ft), b);
  EXPECT_EQ(nbHier_Count(top, -1, 1), 2);
}

// A container handed in as a block header would have its mark word overwritten.
TEST_F(Store, AContainerIsNoBlockHeader) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  EXPECT_EQ(kxHier_AddBlk(top, "B", 1, a), 9);
  EXPECT_EQ(W(a, 0), -1);
  EXPECT_EQ(Item(top, "B", 1), 0);
  Blk(top, "C");
  EXPECT_EQ(kxHier_AddBlk(top, "C", 1, top), 9) << "nor when completing an item";
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindImmItem(a, "X", 0, &ft), 0) << "A still works as a container";
  EXPECT_EQ(kxHier_AddBlk(a, "X", 1, 0), 0);
}

// A block header must name a live record that can hold the back-link: a handle the
// engine freed (with no quarantine the new item's record would take it), one it
// never gave, however large, or a record of no words is a bad argument, whether
// the item is new or completed, and nothing is made, filed or linked.
TEST_F(Store, AHandleThatNamesNoRecordIsNoBlockHeader) {
  struct Row {
    const char* what;
    int64_t (*header)();
  } rows[] = {
      {"freed", [] { int64_t h = Header(); DMS_ATFREE(&h); return h; }},
      {"freed, no quarantine",
       [] {
         vxs_set_handle_quarantine(0);
         int64_t h = Header();
         DMS_ATFREE(&h);
         return h;
       }},
      {"never given", [] { return int64_t{50000000}; }},
      {"largest", [] { return int64_t{2147483647}; }},
      {"beyond 32 bits", [] { return int64_t{1} << 40; }},
      {"negative", [] { return int64_t{-5}; }},
      {"no words", [] { int64_t n = 0, h = 0, i = 0; DMS_ALLOCI(&n, &h, &i); return h; }},
  };
  const int64_t quarantine = vxs_handle_quarantine();
  for (const Row& r : rows) {
    vxs_reset();
    int64_t top = Top();
    int64_t kept = Blk(top, "C");  // an item to complete, its header taken away
    ASSERT_EQ(kxHier_RemoveItem(top, "C", 1), 0);
    int64_t it = -5;
    ASSERT_EQ(nbHier_AddBlk(top, "C", 1, 0, 3, &it), 0);
    const int64_t item = it;
    int64_t bh = r.header();
    const int64_t records = vxs_live_records();
    EXPECT_EQ(kxHier_AddBlk(top, "B", 1, bh), 9) << r.what;
    EXPECT_EQ(nbHier_AddBlk(top, "B", 15, bh, 0, &it), 9) << r.what;
    EXPECT_EQ(it, 0) << r.what;
    EXPECT_EQ(kxHier_AddBlk(top, "C", 1, bh), 9) << r.what << ": completing an item";
    EXPECT_EQ(vxs_live_records(), records) << r.what;
    EXPECT_EQ(nbHier_Count(top, 0, 1), 1) << r.what;
    EXPECT_EQ(W(item, 6), 0) << r.what;
    // The engine's next block, and the item completed with a live header, work.
    EXPECT_EQ(kxHier_AddBlk(top, "C", 1, kept), 0) << r.what;
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(top, "C", 1, &ft), kept) << r.what;
    EXPECT_EQ(Name(Blk(top, "D")), "D") << r.what;
    vxs_set_handle_quarantine(quarantine);
  }
}

// A record the library keeps for itself is no block header, whatever its word 0
// holds: linking would overwrite it (an item's type, a table's count, a hash's
// bucket count). Each is refused as a bad argument, through every entry point and
// also when completing an item, before anything is made, reserved or changed; the
// container's finds, walks and removals then work as before.
TEST_F(Store, ARecordOfTheLibrarysOwnIsNoBlockHeader) {
  struct Tree {
    int64_t a, b1, s, x, t, g;  // g: a container whose tables grew
  };
  struct Row {
    const char* what;
    int64_t (*record)(const Tree&);
  } rows[] = {
      {"a filed item", [](const Tree& t) { return W(t.b1, 0); }},
      {"the container's slot table", [](const Tree& t) { return W(t.a, 7); }},
      {"the container's name hash", [](const Tree& t) { return W(t.a, 6); }},
      {"the name hash's buckets", [](const Tree& t) { return W(W(t.a, 6), 3); }},
      {"the name hash's pool", [](const Tree& t) { return W(W(t.a, 6), 4); }},
      {"the container's settings record", [](const Tree& t) { return W(t.a, 8); }},
      {"the top's slot table", [](const Tree&) { return W(Top(), 7); }},
      {"a slot table that grew", [](const Tree& t) { return W(t.g, 7); }},
      {"buckets made again larger", [](const Tree& t) { return W(W(t.g, 6), 3); }},
      {"a pool that grew", [](const Tree& t) { return W(W(t.g, 6), 4); }},
      {"an item record that emptying left", [](const Tree& t) { return W(t.x, 0); }},
      {"a container record that emptying left", [](const Tree& t) { return t.t; }},
  };
  auto words = [](int64_t h) {
    std::vector<int64_t> w(static_cast<std::size_t>(DMS_LENTHI(&h)));
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = W(h, static_cast<int64_t>(k));
    return w;
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    Tree t{};
    t.a = Sub(Top(), "A");
    t.b1 = Blk(t.a, "B1");
    int64_t ii = 0, ri = 0;
    ASSERT_EQ(kxHier_GetHierOffset(t.a, &ii, &ri), 0);
    t.s = Sub(Top(), "S");
    t.x = Blk(t.s, "X");
    t.t = Sub(t.s, "T");
    ASSERT_EQ(nbHier_RemoveAll(t.s), 0);
    t.g = Sub(Top(), "G");
    const int64_t table = W(t.g, 7), buckets = W(W(t.g, 6), 3), pool = W(W(t.g, 6), 4);
    const int64_t tableWords = DMS_LENTHI(&table), poolWords = DMS_LENTHI(&pool);
    for (int k = 0; k < 60; ++k) Blk(t.g, ("G" + std::to_string(k)).c_str());
    ASSERT_EQ(W(t.g, 7), table);
    ASSERT_GT(DMS_LENTHI(&table), tableWords);
    ASSERT_NE(W(W(t.g, 6), 3), buckets);
    ASSERT_GT(DMS_LENTHI(&pool), poolWords);
    int64_t kept = 0;  // an item of A without a header, to complete
    ASSERT_EQ(nbHier_AddBlk(t.a, "C", 1, 0, 3, &kept), 0);
    const int64_t h = r.record(t);
    ASSERT_GT(DMS_LENTHI(&h), 0);
    const std::vector<int64_t> before = words(h);
    const int64_t records = vxs_live_records(), words0 = vxs_live_words();
    for (const AddEntry& e : kAddEntries) {
      EXPECT_EQ(e.add(t.a, "NEW", h), 9) << e.what;
      EXPECT_EQ(e.add(t.a, "C", h), 9) << e.what << ": completing an item";
    }
    EXPECT_EQ(words(h), before);
    EXPECT_EQ(vxs_live_records(), records);
    EXPECT_EQ(vxs_live_words(), words0);
    EXPECT_EQ(W(kept, 6), 0);
    EXPECT_EQ(Item(t.a, "NEW", 1), 0);
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindItem(t.a, "B1", 1, &ft), t.b1);
    EXPECT_EQ(kxBlkHdr_GetType(t.b1), 1);
    std::vector<int64_t> walked;
    HierIter* iter = nullptr;
    ASSERT_EQ(kxHier_BegNext(t.a, 0, &iter), 0);
    int64_t out = 0, type = 0;
    while (kxHier_NextItem(t.a, &out, &type, &iter) == 1) walked.push_back(out);
    kxHier_EndNext(t.a, &iter);
    EXPECT_EQ(walked, std::vector<int64_t>{t.b1});
    EXPECT_EQ(kxHier_RemoveItem(t.a, "NEW", 1), 10);
    EXPECT_EQ(kxHier_RemoveItem(t.a, "B1", 1), 0);
    EXPECT_EQ(W(t.b1, 0), 0);
    // The engine's own records are block headers still, the item completed too.
    EXPECT_EQ(Name(Blk(t.a, "NEW")), "A.NEW");
    int64_t again = Header();
    EXPECT_EQ(kxHier_AddBlk(t.a, "C", 1, again), 0);
    EXPECT_EQ(Name(again), "A.C");
  }
}

// A header still its block's (its word 0 names a filed item that names it back) is
// refused as already set, under another name, in another container, or to complete
// an item filed without one: the block keeps it and nothing changes.
TEST_F(Store, AHeaderStillItsBlocksIsNotFiledAgain) {
  struct Target {
    const char* what;
    const char* cntr;
    const char* name;
  } targets[] = {{"another name", "A", "X"}, {"another container", "B", "X"}, {"an item to complete", "A", "Q"}};
  for (const AddEntry& e : kAddEntries) {
    for (const Target& to : targets) {
      SCOPED_TRACE(std::string(e.what) + ", " + to.what);
      vxs_reset();
      const int64_t a = Sub(Top(), "A");
      const int64_t b = Sub(Top(), "B");
      const int64_t h = Blk(a, "Z");
      const int64_t z = Item(a, "Z", 1);
      int64_t q = 0;
      ASSERT_EQ(nbHier_AddBlk(a, "Q", 1, 0, 0, &q), 0);
      const int64_t records = vxs_live_records(), words = vxs_live_words();
      EXPECT_EQ(e.add(std::string(to.cntr) == "A" ? a : b, to.name, h), 3);
      EXPECT_EQ(W(h, 0), z);
      EXPECT_EQ(W(z, 6), h);
      EXPECT_EQ(W(q, 6), 0);
      EXPECT_EQ(Item(a, "X", 1) + Item(b, "X", 1), 0);
      EXPECT_EQ(vxs_live_records(), records);
      EXPECT_EQ(vxs_live_words(), words);
      int64_t ft = 0;
      EXPECT_EQ(kxHier_FindImmItem(a, "Z", 1, &ft), h);
      EXPECT_EQ(Name(h), "A.Z");
    }
  }
}

// What stays accepted: a header filed again once its block is removed (a move) or
// its container emptied, and one the engine freed under its block and made anew at
// the same handle, which the new block takes and the old one loses.
TEST_F(Store, AHeaderNoLongerItsBlocksIsFiledAgain) {
  const int64_t quarantine = vxs_handle_quarantine();
  struct Row {
    const char* what;
    void (*release)(int64_t a, int64_t& h);  // leaves h no longer Z's
    bool zFreed;                             // Z's item record went with it
    bool zFiled;                             // Z still filed, without its header
  } rows[] = {
      {"removed", [](int64_t a, int64_t&) { ASSERT_EQ(kxHier_RemoveItem(a, "Z", 1), 0); }, true, false},
      {"container emptied", [](int64_t a, int64_t&) { ASSERT_EQ(nbHier_RemoveAll(a), 0); }, false, false},
      {"freed and made anew",
       [](int64_t, int64_t& h) {
         vxs_set_handle_quarantine(0);
         const int64_t was = h;
         DMS_ATFREE(&h);
         h = Header();
         ASSERT_EQ(h, was);
       },
       false, true},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    const int64_t a = Sub(Top(), "A");
    const int64_t b = Sub(Top(), "B");
    int64_t h = Blk(a, "Z");
    const int64_t z = Item(a, "Z", 1);
    r.release(a, h);
    EXPECT_EQ(kxHier_AddBlk(b, "X", 1, h), 0);
    EXPECT_EQ(Name(h), "B.X");
    if (!r.zFreed) {
      EXPECT_EQ(W(z, 6), 0);
    }
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(a, "Z", 1, &ft), 0);
    EXPECT_EQ(ft, r.zFiled ? 1 : 0);
    vxs_set_handle_quarantine(quarantine);
  }
}

// Deleting a sub-container takes it out of its parent: the parent's count drops,
// it can be removed once empty, and no walk of it meets a dead handle.
TEST_F(Store, DeleteHierOfASubContainerUnfilesIt) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b = Sub(a, "B");
  Blk(b, "X");
  int64_t c = Sub(a, "C");
  EXPECT_EQ(kxHier_DeleteHier(b), 0);
  EXPECT_EQ(nbHier_Count(a, 0, 1), 1);
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindImmItem(a, "B", -1, &ft), 0);
  HierIter* it = nullptr;
  ASSERT_EQ(kxHier_BegNext(a, 0, &it), 0);
  int64_t out = 0, type = 0, seen = 0;
  while (kxHier_NextItem(a, &out, &type, &it) == 1) {
    EXPECT_EQ(out, c);
    ++seen;
  }
  kxHier_EndNext(a, &it);
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(kxHier_DeleteHier(c), 0);
  EXPECT_EQ(kxHier_RemoveItem(top, "A", -1), 0) << "the emptied parent can be removed";
  EXPECT_EQ(nbHier_Count(top, 0, 0), 0);
}

// Searches, counts, emptying and the collectors keep their place on lists of their
// own: any depth of nesting is handled without running out of call stack.
TEST_F(Store, DeepNestingDoesNotExhaustTheStack) {
  // With every record moved on every allocation the cost grows with the square of
  // the heap: a shallower tree checks the same paths there.
  const int kDepth = (vxs_modes() & VXS_MODE_MOVE) != 0 ? 300 : 100000;
  int64_t top = Top();
  int64_t c = top;
  for (int k = 0; k < kDepth; ++k) {
    int64_t sub = 0;
    ASSERT_EQ(nbHier_AddHier(c, "N", 0, &sub), 0);
    c = sub;
  }
  int64_t deepest = Blk(c, "LEAF");
  Blk(c, "S", 15);
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindItem(top, "LEAF", 1, &ft), deepest);
  EXPECT_EQ(kxHier_FindItem(top, "MISSING", 0, &ft), 0);
  EXPECT_EQ(nbHier_Count(top, 0, 0), kDepth + 2);
  EXPECT_EQ(nbHier_Count(top, 1, 0), 1);
  int64_t blocks = 0;
  EXPECT_EQ(kxHier_FndUOSBlocks(top, &blocks), 1);
  EXPECT_EQ(DMS_LENTHI(&blocks), 1);
  int64_t streams = 0;
  EXPECT_EQ(kxHier_FndStreams(top, &streams), 1);
  EXPECT_EQ(DMS_LENTHI(&streams), 2 * (kDepth + 1));
  EXPECT_EQ(nbHier_RemoveAll(top), 0);
  EXPECT_EQ(nbHier_Count(top, 0, 0), 0);
}

TEST_F(Store, DeleteHierFreesTheContainer) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t live = vxs_live_records();
  int64_t x = 0;
  ASSERT_EQ(nbHier_AddHier(0, "LOOSE", 0, &x), 0);
  Blk(x, "B");  // a header and an item
  EXPECT_EQ(nbHier_DeleteHier(x), 0);
  EXPECT_EQ(DMS_LOCATI(&x), 0);
  EXPECT_EQ(vxs_live_records(), live + 2);  // the item record and its header stay
  EXPECT_EQ(nbHier_DeleteHier(x), 2);
  EXPECT_EQ(kxHier_DeleteHier(0), 2);
  (void)a;
}

// Deleting a sub-tree of 10 blocks and one inner container keeps the records it
// filed, and nothing more: the 10 item records, the inner container's record and
// its settings record, made with it: 12 records and 158 words.
TEST_F(Store, DeletedSubTreeKeepsJustTheRecordsItFiled) {
  const int64_t top = Top();
  std::vector<int64_t> headers;
  for (int k = 0; k < 10; ++k) headers.push_back(Header());
  const int64_t records = vxs_live_records(), words = vxs_live_words();
  const int64_t a = Sub(top, "A");
  Sub(a, "IN");
  for (int k = 0; k < 10; ++k)
    ASSERT_EQ(kxHier_AddBlk(a, ("B" + std::to_string(k)).c_str(), 1, headers[static_cast<std::size_t>(k)]), 0);
  ASSERT_EQ(kxHier_DeleteHier(a), 0);
  EXPECT_EQ(vxs_live_records() - records, 12);
  EXPECT_EQ(vxs_live_words() - words, 158);
}

TEST_F(Store, CountByTypeAndDepth) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  int64_t b = Sub(a, "B");
  Blk(top, "S1", 15);
  Blk(top, "B1");
  Blk(a, "B2");
  Blk(b, "B3");
  Blk(b, "S3", 15);
  struct Row {
    int64_t cntr, type, immediate, count;
  } rows[] = {{top, 0, 1, 3}, {top, 0, 0, 7}, {top, 1, 1, 1}, {top, 1, 0, 3}, {top, 15, 0, 2},
              {top, -1, 0, 2}, {a, 0, 1, 2},  {b, 37, 0, 0},  {top, 38, 0, 0}, {12345, 0, 0, 0}};
  for (const Row& r : rows)
    EXPECT_EQ(nbHier_Count(r.cntr, r.type, r.immediate), r.count) << r.type << " " << r.immediate;
  EXPECT_EQ(kxHier_Count(top, 0, 0), 7);
}

TEST_F(Store, ReAddItem) {
  int64_t top = Top();
  int64_t bh = Blk(top, "B1");
  struct Row {
    int64_t cntr;
    const char* name;
    int64_t type;
    int64_t code;
  } rows[] = {{top, nullptr, 1, 9}, {top, "B1", 0, 9}, {top, "B1", 40, 9}, {bh, "B1", 1, 2},
              {top, "B2", 1, 10},   {top, "B1", 1, 0}};
  for (const Row& r : rows) EXPECT_EQ(kxHier_ReAddItem(r.cntr, r.name, r.type), r.code);
  int64_t ft = 0;
  EXPECT_EQ(kxHier_FindImmItem(top, "B1", 1, &ft), bh);
  EXPECT_EQ(W(W(top, 6), 1) & 0xFFFFFFFF, 1);  // still one entry
}

TEST_F(Store, TwentyFirstItemGrowsTheTableAndSlotsAreReused) {
  int64_t top = Top();
  std::vector<int64_t> items;
  for (int k = 0; k < 21; ++k) items.push_back(W(Blk(top, ("I" + std::to_string(k)).c_str()), 0));
  int64_t table = W(top, 7);
  EXPECT_EQ(W(table, 0) & 0xFFFFFFFF, 40);
  for (int k = 0; k < 21; ++k) EXPECT_EQ(W(table, 41 + 3 * k), items[k]) << k;
  ASSERT_EQ(nbHier_RemoveItem(top, "I5", 1), 0);
  int64_t fresh = W(Blk(top, "NEW"), 0);
  EXPECT_EQ(W(table, 41 + 3 * 5), fresh);
}

TEST_F(Store, ManyItemsStayFindable) {
  int64_t top = Top();
  const int n = 800;
  for (int k = 0; k < n; ++k) ASSERT_EQ(kxHier_AddBlk(top, ("N" + std::to_string(k)).c_str(), 1 + k % 3, 0), 0);
  EXPECT_EQ(W(W(top, 6), 0) & 0xFFFFFFFF, 6271);
  for (int k = 0; k < n; k += 7) {
    int64_t ft = 0;
    EXPECT_NE(nbHier_FindImmItem(top, ("N" + std::to_string(k)).c_str(), 1 + k % 3, &ft), 0) << k;
    EXPECT_EQ(nbHier_FindImmItem(top, ("N" + std::to_string(k)).c_str(), 1 + (k + 1) % 3, &ft), 0);
  }
  for (int k = 0; k < n; k += 2) ASSERT_EQ(nbHier_RemoveItem(top, ("N" + std::to_string(k)).c_str(), 1 + k % 3), 0);
  EXPECT_EQ(nbHier_Count(top, 0, 1), n / 2);
  for (int k = 1; k < n; k += 2) {
    int64_t ft = 0;
    ASSERT_NE(nbHier_FindImmItem(top, ("N" + std::to_string(k)).c_str(), 0, &ft), 0) << k;
  }
}

}  // namespace
