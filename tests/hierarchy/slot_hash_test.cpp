// Word-exact layouts of slot tables and name hashes after creation, insertion,
// removal and growth, the key function and the prime table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "hierarchy/hier_layout.h"
#include "hierarchy/nbhier_hash.h"
#include "platform/engine/vxstore.h"

namespace {

using hier::Pack;

// Reads word k of record h straight from the engine's word array, at the offset DMS_LOCATI gives
// for the handle.
int64_t W(int64_t h, int64_t k) { return ib0[DMS_LOCATI(&h) + k]; }
int32_t Lo(int64_t w) { return hier::Lo(w); }
int32_t Hi(int64_t w) { return hier::Hi(w); }
// 32-bit fields are packed two to a word from word first on: field n lies in word first + n/2, in
// the low half when n is even and the high half when odd, so field 15 from word 2 is the high half
// of word 9.
int32_t Field(int64_t h, int64_t first, int64_t n) { return (n & 1) ? Hi(W(h, first + n / 2)) : Lo(W(h, first + n / 2)); }
// Each slot takes three words from word 40 on (type, item, links), so slot s's link word is 42 +
// 3s, with the previous slot in its low half and the next in its high half.
int32_t Prev(int64_t t, int64_t s) { return Lo(W(t, 42 + 3 * s)); }
int32_t Next(int64_t t, int64_t s) { return Hi(W(t, 42 + 3 * s)); }

class SlotHash : public ::testing::Test {
 protected:
  // Each test starts from an empty heap.
  void SetUp() override { vxs_reset(); }
  // vxs_check writes what it finds into msg and answers nonzero then; the message is printed with
  // the failure.
  void TearDown() override {
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
  // A named record as the items and containers are: name in words 1 and 2.
  static int64_t Named(const char* name, int64_t type) {
    int64_t h = hier::AllocI(10);
    hier::Set(h, 0, type);
    hier::WriteName(h, name);
    return h;
  }
  std::vector<int64_t> Walk(int64_t t, int64_t type) {
    std::vector<int64_t> out;
    // Both calls answer -1 past the end; type 0 steps through every filled slot in index order,
    // and any other type follows its chain in filing order.
    for (int64_t s = nbSlot_First(t, type); s >= 0; s = nbSlot_Next(t, s, type)) out.push_back(s);
    return out;
  }
};

TEST_F(SlotHash, NewSlotTableLayout) {
  int64_t t = nbSlot_Create();
  ASSERT_NE(t, 0);
  // 100 words: a 40-word header and 20 slots of three words.
  EXPECT_EQ(DMS_LENTHI(&t), 100);
  // Word 0 packs the capacity (low) and the slots in use (high); word 1 packs the free list's head
  // (low) and tail (high).
  EXPECT_EQ(W(t, 0), Pack(20, 0));
  EXPECT_EQ(W(t, 1), Pack(0, 19));
  // Words 2 to 20 hold the chain heads and words 21 to 39 the tails, 38 fields each, all -1 while
  // every chain is empty.
  for (int k = 2; k < 40; ++k) EXPECT_EQ(W(t, k), -1) << k;
  for (int k = 0; k < 20; ++k) {
    EXPECT_EQ(W(t, 40 + 3 * k), 0);
    EXPECT_EQ(W(t, 41 + 3 * k), 0);
    // Fresh slots form one free list in index order, from 0 to 19.
    EXPECT_EQ(W(t, 42 + 3 * k), Pack(k - 1, k == 19 ? -1 : k + 1)) << k;
  }
  EXPECT_FALSE(nbSlot_IsFull(t));
  EXPECT_EQ(nbSlot_First(t, 0), -1);
}

TEST_F(SlotHash, InsertChainsEachTypeInFilingOrder) {
  int64_t t = nbSlot_Create();
  EXPECT_EQ(nbSlot_Insert(t, 501, 1), 0);
  EXPECT_EQ(nbSlot_Insert(t, 502, 15), 1);
  EXPECT_EQ(nbSlot_Insert(t, 503, 1), 2);
  EXPECT_EQ(nbSlot_Insert(t, 504, -1), 3);
  EXPECT_EQ(W(t, 0), Pack(20, 4));
  EXPECT_EQ(Lo(W(t, 1)), 4);  // free head
  // Chain heads and tails: type 1 is field 1, type 15 field 15, the container type field 0.
  EXPECT_EQ(Field(t, 2, 1), 0);
  EXPECT_EQ(Field(t, 21, 1), 2);
  EXPECT_EQ(Field(t, 2, 15), 1);
  EXPECT_EQ(Field(t, 21, 15), 1);
  EXPECT_EQ(Field(t, 2, 0), 3);
  EXPECT_EQ(Field(t, 21, 0), 3);
  // Field 37 is the last head field, and no type-37 slot was filed.
  EXPECT_EQ(Field(t, 2, 37), -1);
  // Slot words: type (sign-extended), item, links.
  EXPECT_EQ(W(t, 40), 1);
  EXPECT_EQ(W(t, 41), 501);
  EXPECT_EQ(W(t, 40 + 9), -1);
  EXPECT_EQ(Prev(t, 0), -1);
  EXPECT_EQ(Next(t, 0), 2);
  EXPECT_EQ(Prev(t, 2), 0);
  EXPECT_EQ(Next(t, 2), -1);
  // Slot 1 is alone in its chain, so both of its links are -1.
  EXPECT_EQ(Prev(t, 1), -1);
  EXPECT_EQ(Next(t, 1), -1);
  EXPECT_EQ(Walk(t, 1), (std::vector<int64_t>{0, 2}));
  EXPECT_EQ(Walk(t, 15), (std::vector<int64_t>{1}));
  EXPECT_EQ(Walk(t, -1), (std::vector<int64_t>{3}));
  EXPECT_EQ(Walk(t, 0), (std::vector<int64_t>{0, 1, 2, 3}));
  int64_t type = 0;
  EXPECT_EQ(nbSlot_Get(t, 2, &type), 503);
  EXPECT_EQ(type, 1);
}

TEST_F(SlotHash, RemovedSlotIsReusedFirstAndChainsRelink) {
  int64_t t = nbSlot_Create();
  // The ten records fill slots 0 to 9, leaving 10 at the free head.
  for (int k = 0; k < 10; ++k) nbSlot_Insert(t, 100 + k, 1);
  EXPECT_EQ(nbSlot_Remove(t, 5), 0);
  // Slot 5's type and item words are zeroed.
  EXPECT_EQ(W(t, 40 + 15), 0);
  EXPECT_EQ(W(t, 41 + 15), 0);
  EXPECT_EQ(Prev(t, 5), -1);
  EXPECT_EQ(Next(t, 5), 10);  // pushed in front of the old free head
  EXPECT_EQ(Prev(t, 10), 5);
  EXPECT_EQ(Lo(W(t, 1)), 5);
  EXPECT_EQ(Hi(W(t, 0)), 9);
  // Its neighbours in the type-1 chain are joined around it.
  EXPECT_EQ(Next(t, 4), 6);
  EXPECT_EQ(Prev(t, 6), 4);
  // Head and tail removal.
  nbSlot_Remove(t, 0);
  nbSlot_Remove(t, 9);
  // With 0 and 9 gone the chain runs from 1 to 8, and the free list runs 9, 0, 5, 10 and on, since
  // each removal pushes in front.
  EXPECT_EQ(Field(t, 2, 1), 1);
  EXPECT_EQ(Field(t, 21, 1), 8);
  EXPECT_EQ(nbSlot_Insert(t, 900, 1), 9);  // the last freed comes first
  EXPECT_EQ(Field(t, 21, 1), 9);
  // A reused slot joins its chain at the tail, so chain order is filing order, not index order.
  EXPECT_EQ(Walk(t, 1), (std::vector<int64_t>{1, 2, 3, 4, 6, 7, 8, 9}));
  EXPECT_EQ(nbSlot_Insert(t, 901, 1), 0);
  EXPECT_EQ(nbSlot_Insert(t, 902, 1), 5);
  EXPECT_EQ(Walk(t, 1), (std::vector<int64_t>{1, 2, 3, 4, 6, 7, 8, 9, 0, 5}));
  EXPECT_EQ(Walk(t, 0), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

// Each chain read from its tail backwards is its filing order reversed, after
// removals and reuse; and the observer of removals is told while the slot still
// holds its record and links (the walks step off it then).
TEST_F(SlotHash, ChainsReadBackwardsAndRemovalsAreToldFirst) {
  int64_t t = nbSlot_Create();
  // Slots 0 to 7 alternate type 1 (even) and type 15 (odd), so the type-15 chain is 1, 3, 5, 7.
  for (int k = 0; k < 8; ++k) nbSlot_Insert(t, 100 + k, k % 2 ? 15 : 1);
  // The observer lambda captures nothing, so it reports through statics.
  static int64_t seenTable, seenSlot, seenItem, seenType, seenPrev, calls;
  calls = 0;
  nbSlot_Observe([](int64_t table, int64_t slot) {
    ++calls;
    seenTable = table;
    seenSlot = slot;
    seenItem = nbSlot_Get(table, slot, &seenType);
    seenPrev = nbSlot_Prev(table, slot, seenType);
  });
  EXPECT_EQ(nbSlot_Remove(t, 3), 0);
  EXPECT_EQ(nbSlot_Remove(t, 3), 1);  // a free slot: nothing to tell
  nbSlot_Observe(nullptr);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seenTable, t);
  EXPECT_EQ(seenSlot, 3);
  EXPECT_EQ(seenItem, 103);
  EXPECT_EQ(seenType, 15);
  // Prev 1 shows the observer ran before slot 3 was unlinked.
  EXPECT_EQ(seenPrev, 1);
  nbSlot_Remove(t, 0);
  nbSlot_Insert(t, 200, 15);  // takes slot 0, at the stream chain's tail
  for (int64_t type : {1, 15}) {
    std::vector<int64_t> back;
    // Inserting each step at the front turns the backward walk back into filing order for the
    // comparison.
    for (int64_t s = nbSlot_Last(t, type); s >= 0; s = nbSlot_Prev(t, s, type)) back.insert(back.begin(), s);
    EXPECT_EQ(back, Walk(t, type)) << type;
  }
  // Slot 3 left the chain and the reused slot 0 was appended: 1, 5, 7, 0.
  EXPECT_EQ(Walk(t, 15), (std::vector<int64_t>{1, 5, 7, 0}));
  EXPECT_EQ(nbSlot_Prev(t, 2, 15), -1);  // slot 2 holds a block
  EXPECT_EQ(nbSlot_Prev(t, 3, 15), -1);  // free
  EXPECT_EQ(nbSlot_Prev(t, 2, 0), -1);   // type 0 is no chain
  EXPECT_EQ(nbSlot_Last(t, 0), -1);
  // Type 8 was never filed, so its chain has no tail.
  EXPECT_EQ(nbSlot_Last(t, 8), -1);
}

TEST_F(SlotHash, RemoveAndGetOutsideTheTable) {
  int64_t t = nbSlot_Create();
  nbSlot_Insert(t, 7, 8);
  int64_t type = 99;
  // -1, the capacity 20 and anything beyond are all outside the slots.
  for (int64_t s : {-1, 20, 1000}) {
    EXPECT_EQ(nbSlot_Remove(t, s), 1) << s;
    EXPECT_EQ(nbSlot_Get(t, s, &type), 0);
    EXPECT_EQ(type, 0);
  }
  EXPECT_EQ(nbSlot_Get(t, 3, &type), 0);  // free
  EXPECT_EQ(type, 0);
  EXPECT_EQ(nbSlot_Remove(t, 3), 1);  // a free slot stays on the free list
  // Only slot 0 is in use; neither refused removals nor refused inserts change the count.
  EXPECT_EQ(Hi(W(t, 0)), 1);
  // Types outside the table's chains are refused.
  for (int64_t bad : {0, -2, 38, 1000})
    EXPECT_EQ(nbSlot_Insert(t, 9, bad), -1) << bad;
  EXPECT_EQ(Hi(W(t, 0)), 1);
}

TEST_F(SlotHash, GrowthDoublesAndKeepsSlots) {
  int64_t t = nbSlot_Create();
  // With nothing removed, inserts fill slots in index order.
  for (int k = 0; k < 20; ++k) EXPECT_EQ(nbSlot_Insert(t, 100 + k, k % 2 ? 15 : 1), k);
  EXPECT_TRUE(nbSlot_IsFull(t));
  EXPECT_EQ(nbSlot_Insert(t, 999, 1), -1);
  EXPECT_EQ(nbSlot_Grow(t), t);
  // 160 words: the 40-word header and 40 slots.
  EXPECT_EQ(DMS_LENTHI(&t), 160);
  EXPECT_EQ(W(t, 0), Pack(40, 20));
  // The added slots 20 to 39 make up the whole free list, since the old one was empty.
  EXPECT_EQ(W(t, 1), Pack(20, 39));
  EXPECT_EQ(Prev(t, 20), -1);  // the old free head: empty when full
  EXPECT_EQ(Next(t, 20), 21);
  EXPECT_EQ(Prev(t, 39), 38);
  EXPECT_EQ(Next(t, 39), -1);
  for (int k = 0; k < 20; ++k) {
    int64_t type = 0;
    EXPECT_EQ(nbSlot_Get(t, k, &type), 100 + k);
  }
  // The first slot after growth is 20, appended behind slot 18 at the type-1 tail.
  EXPECT_EQ(nbSlot_Insert(t, 999, 1), 20);
  EXPECT_EQ(Field(t, 21, 1), 20);
  EXPECT_EQ(Next(t, 18), 20);
  EXPECT_EQ(nbSlot_Grow(t), t);
  EXPECT_EQ(Lo(W(t, 0)), 80);
  // A second growth doubles 40 to 80 slots: 40 + 3 * 80 = 280 words.
  EXPECT_EQ(DMS_LENTHI(&t), 280);
}

TEST_F(SlotHash, KeyFunctionExamples) {
  struct Row {
    const char* name;
    int64_t type;
    uint32_t key;
  } rows[] = {{"abc", 15, 485251u},         {"abc", -1, 419715u}, {"abcdefgh", 1, 2023412952u},
              {"", 1, 98u},                 {"", -1, 96u},        {"\xff", 1, (98u << 4) - 1u}};
  // The key depends on the type as well as the name: "abc" keys differently for 15 and -1.
  for (const Row& r : rows) EXPECT_EQ(nbHash_Key(r.name, r.type), r.key) << r.name << " " << r.type;
  // These remainders are the buckets 36 and 8 that a 53-bucket hash uses in
  // InsertFindRemoveWordByWord.
  EXPECT_EQ(nbHash_Key("abc", 15) % 53, 36u);
  EXPECT_EQ(nbHash_Key("abc", -1) % 53, 8u);
}

TEST_F(SlotHash, NextPrime) {
  struct Row {
    uint32_t n, p;
  } rows[] = {{0, 2},        {2, 2},        {4, 5},          {40, 53},         {53, 53},
              {54, 73},      {530, 619},    {6190, 6271},    {62710, 78893},   {1673993024u, 2147483647u},
              {2147483647u, 2147483647u}, {4294967295u, 2147483647u}};
  // The answers step along a fixed ladder, not to the least prime at or above n: 54 gives 73
  // though 59 is prime, and anything above the top, even 4294967295, gives 2147483647.
  for (const Row& r : rows) EXPECT_EQ(nbHash_NextPrime(r.n), r.p) << r.n;
}

TEST_F(SlotHash, NewHashLayout) {
  int64_t t = nbSlot_Create();
  int64_t h = nbHash_Create(40, t);
  ASSERT_NE(h, 0);
  // Five header words: word 0 holds the bucket count (low), word 1 the entries filed (low) and the
  // growth threshold (high), word 2 the slot table, and words 3 and 4 the bucket array and the
  // entry pool.
  EXPECT_EQ(DMS_LENTHI(&h), 5);
  EXPECT_EQ(W(h, 0), Pack(53, 0));
  EXPECT_EQ(W(h, 1), Pack(0, 17));
  EXPECT_EQ(W(h, 2), t);
  int64_t a = W(h, 3), p = W(h, 4);
  // 53 buckets of 32 bits fill 27 words, with one half-word spare.
  EXPECT_EQ(DMS_LENTHI(&a), 27);
  for (int k = 0; k < 27; ++k) EXPECT_EQ(W(a, k), -1);
  // Two header words, then two words per entry: the next link, then the slot (-1 while unused);
  // the capacity equals the bucket count.
  EXPECT_EQ(DMS_LENTHI(&p), 2 + 2 * 53);
  EXPECT_EQ(W(p, 0), Pack(53, 0));
  // As in the slot table, pool word 0 packs the capacity and the entries in use, and word 1 the
  // free head and tail.
  EXPECT_EQ(W(p, 1), Pack(0, 52));
  for (int k = 0; k < 53; ++k) {
    EXPECT_EQ(W(p, 2 + 2 * k), k == 52 ? -1 : k + 1);
    EXPECT_EQ(W(p, 3 + 2 * k), -1);
  }
  // Thresholds of small hashes.
  struct Row {
    int64_t size, buckets, threshold;
  } rows[] = {{1, 2, 1}, {3, 3, 1}, {4, 5, 2}, {6, 7, 2}, {0, 2, 1}};
  for (const Row& r : rows) {
    int64_t s = nbHash_Create(r.size, t);
    EXPECT_EQ(Lo(W(s, 0)), r.buckets) << r.size;
    EXPECT_EQ(Hi(W(s, 1)), r.threshold) << r.size;
    nbHash_Free(s);
  }
  int64_t live = vxs_live_records();
  nbHash_Free(h);
  // Freeing releases the header, bucket array and pool, three records; the slot table stays.
  EXPECT_EQ(vxs_live_records(), live - 3);
}

TEST_F(SlotHash, CreateWhenTheHeapYieldsNothing) {
  int64_t t = nbSlot_Create();
  // Header, bucket array, pool: whichever the heap refuses, no hash and nothing
  // left allocated.
  for (int64_t n = 0; n < 3; ++n) {
    int64_t live = vxs_live_records();
    // With n from 0 to 2 the refusal falls on each of the hash's three allocations in turn; -1
    // lifts it.
    vxs_fail_allocations_after(n);
    EXPECT_EQ(nbHash_Create(40, t), 0) << n;
    vxs_fail_allocations_after(-1);
    EXPECT_EQ(vxs_live_records(), live) << n;
  }
  vxs_fail_allocations_after(0);
  // A slot table is one record, so a refusal at the first allocation leaves no table.
  EXPECT_EQ(nbSlot_Create(), 0);
  vxs_fail_allocations_after(-1);
}

TEST_F(SlotHash, InsertFindRemoveWordByWord) {
  int64_t t = nbSlot_Create();
  int64_t h = nbHash_Create(40, t);
  int64_t rec = Named("abc", 15);
  int64_t s = nbSlot_Insert(t, rec, 15);
  // Insert answers the pool entry it used, 0 for the first.
  EXPECT_EQ(nbHash_Insert(h, "abc", 15, s), 0);
  int64_t a = W(h, 3), p = W(h, 4);
  // 36 is nbHash_Key("abc", 15) % 53.
  EXPECT_EQ(Field(a, 0, 36), 0);  // bucket 36 holds entry 0
  EXPECT_EQ(W(p, 2), -1);         // end of the bucket chain
  EXPECT_EQ(W(p, 3), s);
  EXPECT_EQ(W(p, 0), Pack(53, 1));
  EXPECT_EQ(Lo(W(p, 1)), 1);
  EXPECT_EQ(Lo(W(h, 1)), 1);
  EXPECT_EQ(nbHash_Find(h, "abc", 15), s);
  // A match needs both the name and the type; a prefix of the name is no match.
  EXPECT_EQ(nbHash_Find(h, "abc", 1), -1);
  EXPECT_EQ(nbHash_Find(h, "ab", 15), -1);
  EXPECT_EQ(nbHash_Find(h, nullptr, 15), -1);
  EXPECT_EQ(nbHash_Find(0, "abc", 15), -1);
  EXPECT_EQ(nbHash_Insert(0, "abc", 15, s), -1);
  EXPECT_EQ(nbHash_Insert(h, nullptr, 15, s), -1);
  // A container of the same name is another key.
  int64_t c = Named("abc", -1);
  int64_t cs = nbSlot_Insert(t, c, -1);
  // Same name, type -1: the key falls in bucket 8 and takes the next free entry, 1.
  EXPECT_EQ(nbHash_Insert(h, "abc", -1, cs), 1);
  EXPECT_EQ(Field(a, 0, 8), 1);
  EXPECT_EQ(nbHash_Find(h, "abc", -1), cs);
  EXPECT_EQ(nbHash_Find(h, "abc", 15), s);
  // Removal pushes the entry on the free list.
  EXPECT_EQ(nbHash_Remove(h, "abc", 15), s);
  EXPECT_EQ(Field(a, 0, 36), -1);
  EXPECT_EQ(W(p, 3), -1);
  // Entry 0 now leads the free list ahead of entry 2, the head after entries 0 and 1 were taken;
  // the container entry keeps the filed count at 1.
  EXPECT_EQ(W(p, 2), 2);  // links to the old free head
  EXPECT_EQ(Lo(W(p, 1)), 0);
  EXPECT_EQ(W(p, 0), Pack(53, 1));
  EXPECT_EQ(Lo(W(h, 1)), 1);
  EXPECT_EQ(nbHash_Remove(h, "abc", 15), -1);
  EXPECT_EQ(nbHash_Find(h, "abc", -1), cs);
}

TEST_F(SlotHash, BucketChainsKeepEveryEntry) {
  // Names of one bucket: the newest is in front; removing from the middle keeps
  // the rest.
  int64_t t = nbSlot_Create();
  // Two growths give 80 slots, room for the 30 records.
  nbSlot_Grow(t);
  nbSlot_Grow(t);
  int64_t h = nbHash_Create(2, t);  // 2 buckets: chains are long
  std::vector<std::string> names;
  for (int k = 0; k < 30; ++k) names.push_back("N" + std::to_string(k));
  // Each record is filed under type 8 in both the slot table and the hash.
  for (const auto& n : names) nbHash_Insert(h, n.c_str(), 8, nbSlot_Insert(t, Named(n.c_str(), 8), 8));
  // Removing every third name takes entries from the front, middle and end of the long chains.
  for (int k = 0; k < 30; k += 3) EXPECT_GE(nbHash_Remove(h, names[k].c_str(), 8), 0);
  for (int k = 0; k < 30; ++k)
    EXPECT_EQ(nbHash_Find(h, names[k].c_str(), 8) >= 0, k % 3 != 0) << names[k];
}

TEST_F(SlotHash, GrowthRunsThroughThePrimesAndRehashes) {
  int64_t t = nbSlot_Create();
  int64_t h = nbHash_Create(40, t);
  std::vector<std::string> names;
  // add grows the slot table only when it is full, and calls nbHash_Grow before every insert; the
  // hash grows only once the filed count has reached the threshold.
  auto add = [&](int k) {
    names.push_back("I" + std::to_string(k));
    if (nbSlot_IsFull(t)) nbSlot_Grow(t);
    int64_t s = nbSlot_Insert(t, Named(names.back().c_str(), 1), 1);
    nbHash_Grow(h);
    nbHash_Insert(h, names.back().c_str(), 1, s);
  };
  for (int k = 0; k < 17; ++k) add(k);
  EXPECT_EQ(Lo(W(h, 0)), 53);
  int64_t oldArray = W(h, 3);
  // 17 filed meets the threshold of 17, so the hash moves to 619 buckets, the prime NextPrime
  // gives for 530, before the 18th is filed.
  add(17);  // grows before the 18th is filed
  EXPECT_EQ(W(h, 0), Pack(619, 0));
  EXPECT_EQ(W(h, 1), Pack(18, 206));
  EXPECT_NE(W(h, 3), oldArray);
  // The old bucket array was freed, so its handle no longer locates.
  EXPECT_EQ(DMS_LOCATI(&oldArray), 0);
  int64_t a = W(h, 3);
  // 619 buckets of 4 bytes in 8-byte words: (4 * 619 - 1) / 8 + 1 = 310 words.
  EXPECT_EQ(DMS_LENTHI(&a), (4 * 619 - 1) / 8 + 1);
  for (const auto& n : names) EXPECT_GE(nbHash_Find(h, n.c_str(), 1), 0) << n;
  for (int k = 18; k < 206; ++k) add(k);
  EXPECT_EQ(Lo(W(h, 0)), 619);
  // At 206 filed the next growth goes to 6271 buckets, NextPrime of 6190.
  add(206);
  EXPECT_EQ(W(h, 0), Pack(6271, 0));
  EXPECT_EQ(Hi(W(h, 1)), 2090);
  // The pool doubled on the way: capacity 53 -> 106 -> 212.
  int64_t p = W(h, 4);
  EXPECT_EQ(Lo(W(p, 0)), 212);
  EXPECT_EQ(Hi(W(p, 0)), 207);
  for (const auto& n : names) ASSERT_GE(nbHash_Find(h, n.c_str(), 1), 0) << n;
}

TEST_F(SlotHash, PoolGrowthWordByWord) {
  int64_t t = nbSlot_Create();
  for (int k = 0; k < 3; ++k) nbSlot_Grow(t);
  int64_t h = nbHash_Create(2, t);  // 2 buckets, a pool of 2
  int64_t p = W(h, 4);
  for (int k = 0; k < 2; ++k) {
    std::string n = "P" + std::to_string(k);
    nbHash_Insert(h, n.c_str(), 1, nbSlot_Insert(t, Named(n.c_str(), 1), 1));
  }
  // Both entries are taken: 2 in use, and the free head is -1.
  EXPECT_EQ(W(p, 0), Pack(2, 2));
  EXPECT_EQ(Lo(W(p, 1)), -1);
  nbHash_Insert(h, "P2", 1, nbSlot_Insert(t, Named("P2", 1), 1));
  // The third insert doubles the pool to 4 entries, 2 + 2 * 4 words, and links the new entries 2
  // and 3 as the free list.
  EXPECT_EQ(DMS_LENTHI(&p), 2 + 4 * 2);
  EXPECT_EQ(W(p, 0), Pack(4, 3));
  EXPECT_EQ(W(p, 1), Pack(3, 3));  // entry 2 taken; last entry 3
  EXPECT_EQ(W(p, 2 + 2 * 3), -1);
  EXPECT_EQ(W(p, 3 + 2 * 3), -1);
  for (const char* n : {"P0", "P1", "P2"}) EXPECT_GE(nbHash_Find(h, n, 1), 0) << n;
}

TEST_F(SlotHash, ClearEmptiesAndKeepsRecords) {
  int64_t t = nbSlot_Create();
  int64_t h = nbHash_Create(40, t);
  for (const char* n : {"A", "B", "C"}) nbHash_Insert(h, n, 1, nbSlot_Insert(t, Named(n, 1), 1));
  nbHash_Remove(h, "B", 1);
  int64_t a = W(h, 3), p = W(h, 4);
  // Clear resets the bucket array and pool in place, keeping their records and the threshold.
  nbHash_Clear(h);
  EXPECT_EQ(W(h, 3), a);
  EXPECT_EQ(W(h, 4), p);
  EXPECT_EQ(Lo(W(h, 1)), 0);
  EXPECT_EQ(Hi(W(h, 1)), 17);
  EXPECT_EQ(W(p, 0), Pack(53, 0));
  EXPECT_EQ(Lo(W(p, 1)), 0);
  for (int k = 0; k < 27; ++k) EXPECT_EQ(W(a, k), -1);
  for (int k = 0; k < 53; ++k) {
    // The pool's free list is rebuilt in index order, 0 to 52.
    EXPECT_EQ(W(p, 2 + 2 * k), k == 52 ? -1 : k + 1);
    EXPECT_EQ(W(p, 3 + 2 * k), -1);
  }
  EXPECT_EQ(nbHash_Find(h, "A", 1), -1);
}

}  // namespace
