// Slot tables and name hashes of the hierarchy's containers.
#include "hierarchy/nbhier_hash.h"

#include "hierarchy/hier_layout.h"

using namespace hier;

namespace {

// Each function below finds every record it uses once (a View) and takes a new
// view after anything that may allocate, resize or free.

// ---- slot table fields ----------------------------------------------------------
int64_t Capacity(const View& t) { return t.Lo(slot::kCount); }
int64_t Used(const View& t) { return t.Hi(slot::kCount); }
void SetUsed(View& t, int64_t n) { t.SetHi(slot::kCount, static_cast<int32_t>(n)); }
int64_t FreeHead(const View& t) { return t.Lo(slot::kFree); }
void SetFreeHead(View& t, int64_t s) { t.SetLo(slot::kFree, static_cast<int32_t>(s)); }
int64_t Head(const View& t, int64_t chain) { return t.Field(slot::kHeads, chain); }
int64_t Tail(const View& t, int64_t chain) { return t.Field(slot::kTails, chain); }
void SetHead(View& t, int64_t chain, int64_t s) { t.SetField(slot::kHeads, chain, static_cast<int32_t>(s)); }
void SetTail(View& t, int64_t chain, int64_t s) { t.SetField(slot::kTails, chain, static_cast<int32_t>(s)); }
int64_t Prev(const View& t, int64_t s) { return t.Lo(slot::LinkWord(s)); }
int64_t Next(const View& t, int64_t s) { return t.Hi(slot::LinkWord(s)); }
void SetPrev(View& t, int64_t s, int64_t v) { t.SetLo(slot::LinkWord(s), static_cast<int32_t>(v)); }
void SetNext(View& t, int64_t s, int64_t v) { t.SetHi(slot::LinkWord(s), static_cast<int32_t>(v)); }
int64_t SlotType(const View& t, int64_t s) { return t[slot::TypeWord(s)]; }

bool InRange(const View& t, int64_t s) { return s >= 0 && s < Capacity(t); }

// The item in a slot and its type; 0 and 0 for a free or out-of-range slot.
int64_t SlotItem(const View& t, int64_t s, int64_t* type) {
  int64_t ty = 0, item = 0;
  if (InRange(t, s)) {
    ty = SlotType(t, s);
    item = ty != 0 ? t[slot::ItemWord(s)] : 0;
  }
  *type = ty;
  return item;
}

// Slots from..to-1 free, each linked to its neighbours, the last ending the list.
void FormatFree(View& t, int64_t from, int64_t to) {
  for (int64_t k = from; k < to; ++k) {
    t[slot::TypeWord(k)] = 0;
    t[slot::ItemWord(k)] = 0;
    // Each slot's prev is its index minus one and its next the index plus one, with -1 for the
    // last: formatting 0..19 gives slot 0 a prev of -1 and slot 19 a next of -1.
    t[slot::LinkWord(k)] = Pack(static_cast<int32_t>(k - 1), static_cast<int32_t>(k + 1 < to ? k + 1 : -1));
  }
}

// ---- name hash fields -------------------------------------------------------------
int64_t Buckets(const View& h) { return static_cast<uint32_t>(h.Lo(hash::kBuckets)); }
int64_t PoolCapacity(const View& p) { return p.Lo(hash::kPoolCount); }
int64_t PoolUsed(const View& p) { return p.Hi(hash::kPoolCount); }
int64_t EntryLink(const View& p, int64_t e) { return p[hash::LinkWord(e)]; }
int64_t EntryValue(const View& p, int64_t e) { return p[hash::ValueWord(e)]; }

int64_t BucketOf(const View& h, const char* name, int64_t type) {
  // The key is reduced modulo the bucket count: with 11 buckets, a key of 1665 falls in bucket
  // 1665 % 11 = 4.
  return static_cast<int64_t>(nbHash_Key(name, type) % static_cast<uint32_t>(Buckets(h)));
}

// Entries from..to-1 free, each linked to the next, the last ending the list.
void FormatPool(View& p, int64_t from, int64_t to) {
  for (int64_t e = from; e < to; ++e) {
    // A value of -1 marks an entry as free; nbHash_Grow relies on this to skip entries when it
    // relinks the pool.
    p[hash::LinkWord(e)] = e + 1 < to ? e + 1 : -1;
    p[hash::ValueWord(e)] = -1;
  }
}

int64_t NewBucketArray(int64_t buckets, bool* noNote = nullptr) {
  int64_t words = hash::BucketWords(buckets);
  int64_t a = AllocI(words, noNote);
  if (a == 0) return 0;
  View v(a);
  // Every word is set to -1, so every bucket starts as an empty chain.
  for (int64_t w = 0; w < words; ++w) v[w] = -1;
  return a;
}

// True when the slot holds an item of the type whose stored name equals the key
// name, byte by byte as unsigned characters up to the NUL.
bool Matches(const View& table, int64_t slotIndex, const char* name, int64_t type) {
  int64_t t = 0;
  int64_t rec = SlotItem(table, slotIndex, &t);
  if (rec == 0 || t != type) return false;
  char stored[kNameChars + 1];
  ReadName(View(rec), stored);
  const unsigned char* a = reinterpret_cast<const unsigned char*>(stored);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

// Entries and slots are both taken from free lists that hand out the lowest
// fresh index first and take back the last one freed, so an entry's slot is most
// often the slot of the same index. Asking for that slot's words while the entry
// itself is still being read overlaps the two memory reads of a lookup in a large
// container; a wrong guess costs only the read.
void AskForSlot(const View& table, int64_t e) { __builtin_prefetch(table.At(slot::TypeWord(e))); }

// A hash's header, bucket array and pool, and the slot table its entries point
// into, each found once.
struct HashViews {
  // Members are initialised in declaration order, so head must stay declared first: the other
  // three views are read from its words.
  explicit HashViews(int64_t h)
      : head(h), buckets(head[hash::kBucketArray]), pool(head[hash::kPool]), table(head[hash::kSlotTable]) {}
  View head, buckets, pool, table;
};

const uint32_t kPrimes[] = {
    2u,         3u,         5u,         7u,         11u,        13u,        17u,        23u,
    37u,        53u,        73u,        107u,       157u,       227u,       313u,       443u,
    619u,       877u,       1223u,      1697u,      2371u,      3307u,      4547u,      6271u,
    8681u,      11941u,     16361u,     22469u,     30869u,     42187u,     57679u,     78893u,
    107741u,    146891u,    200041u,    272333u,    370631u,    503879u,    684617u,    929009u,
    1260661u,   1709483u,   2316449u,   3137879u,   4247707u,   5747459u,   7772797u,   10507463u,
    14198549u,  19176523u,  25891717u,  34945601u,  47142863u,  63583589u,  85724879u,  115537039u,
    155671577u, 209680799u, 282348229u, 380094151u, 511560869u, 688274467u, 925828957u, 1245085799u,
    1673993023u, 2147483647u};
// Keeps the table's length fixed; nbHash_NextPrime answers the last entry for any n beyond the
// table.
static_assert(sizeof kPrimes / sizeof kPrimes[0] == 66);

// The single observer that nbSlot_Remove calls; a later nbSlot_Observe replaces it.
nbSlot_RemoveObserver gRemoveObserver = nullptr;

}  // namespace

// ---- slot table -----------------------------------------------------------------------

int64_t nbSlot_Create(bool* noNote) {
  const int64_t cap = slot::kInitialCapacity;
  int64_t table = AllocI(slot::kHeaderWords + 3 * cap, noNote);
  if (table == 0) return 0;
  View t(table);
  // The low half holds the capacity and the high half the count of used slots. The free word's low
  // half is the free-list head, slot 0, and its high half is the last slot.
  t[slot::kCount] = Pack(static_cast<int32_t>(cap), 0);
  t[slot::kFree] = Pack(0, static_cast<int32_t>(cap - 1));
  // All chain heads and tails start at -1, so every type's chain is empty.
  for (int64_t w = slot::kHeads; w < slot::kHeaderWords; ++w) t[w] = -1;
  FormatFree(t, 0, cap);
  return table;
}

bool nbSlot_IsFull(int64_t table) {
  View t(table);
  return Used(t) == Capacity(t);
}

int64_t nbSlot_Grow(int64_t table) {
  int64_t b = 0, oldFree = 0;
  {
    View t(table);
    b = Capacity(t);
    oldFree = FreeHead(t);
  }
  // A table stores three words per slot, so doubling b slots to 2b needs 6*b words: growing 20
  // slots to 40 takes the header plus 120 words. The view is taken again because the resize may
  // move the record.
  ResizeI(table, slot::kHeaderWords + 6 * b);
  View t(table);
  t.SetLo(slot::kCount, static_cast<int32_t>(2 * b));
  FormatFree(t, b, 2 * b);
  // Joins the new run of free slots to whatever the old free list held. For a full table that list
  // is -1, so slot b keeps no predecessor.
  SetPrev(t, b, oldFree);
  t[slot::kFree] = Pack(static_cast<int32_t>(b), static_cast<int32_t>(2 * b - 1));
  return table;
}

int64_t nbSlot_Insert(int64_t table, int64_t item, int64_t type) {
  if (!ValidType(type)) return -1;
  View t(table);
  int64_t s = FreeHead(t);
  // No free slot is left: the caller must grow the table first, because Insert never allocates.
  if (s < 0) return -1;
  // Pops the lowest free slot. The slots freed by nbSlot_Remove are pushed on this same head, so
  // the last one freed is reused first.
  SetFreeHead(t, Next(t, s));
  t[slot::TypeWord(s)] = type;
  t[slot::ItemWord(s)] = item;
  int64_t chain = slot::Chain(type);
  int64_t tail = Tail(t, chain);
  SetPrev(t, s, tail);
  SetNext(t, s, -1);
  if (tail >= 0) SetNext(t, tail, s);
  SetTail(t, chain, s);
  // The head is set only when the chain was empty before this slot. Otherwise the slot is appended
  // after the old tail, which keeps each chain in filing order.
  if (Head(t, chain) < 0) SetHead(t, chain, s);
  SetUsed(t, Used(t) + 1);
  return s;
}

void nbSlot_Observe(nbSlot_RemoveObserver observer) { gRemoveObserver = observer; }

int64_t nbSlot_Remove(int64_t table, int64_t s) {
  View t(table);
  if (!InRange(t, s)) return 1;
  int64_t type = SlotType(t, s);
  if (type == 0) return 1;  // a free slot is not in any chain
  if (gRemoveObserver) {
    // The observer runs while the slot still holds its item and its links. It may allocate, so the
    // view is taken again afterwards.
    gRemoveObserver(table, s);
    t = View(table);
  }
  int64_t p = Prev(t, s), n = Next(t, s);
  if (p >= 0) SetNext(t, p, n);
  if (n >= 0) SetPrev(t, n, p);
  int64_t chain = slot::Chain(type);
  if (Head(t, chain) == s) SetHead(t, chain, n);
  if (Tail(t, chain) == s) SetTail(t, chain, p);
  t[slot::TypeWord(s)] = 0;
  t[slot::ItemWord(s)] = 0;
  int64_t head = FreeHead(t);
  // The emptied slot is pushed at the front of the free list and becomes the next slot that
  // nbSlot_Insert hands out.
  SetPrev(t, s, -1);
  SetNext(t, s, head);
  if (head >= 0) SetPrev(t, head, s);
  SetFreeHead(t, s);
  SetUsed(t, Used(t) - 1);
  return 0;
}

int64_t nbSlot_Get(int64_t table, int64_t s, int64_t* type) {
  int64_t t = 0;
  int64_t item = SlotItem(View(table), s, &t);
  if (type) *type = t;
  return item;
}

int64_t nbSlot_First(int64_t table, int64_t type) {
  // With type 0 the walk becomes an index scan starting at -1, which nbSlot_Next takes to mean
  // index 0.
  if (type != 0) return ValidType(type) ? Head(View(table), slot::Chain(type)) : -1;
  return nbSlot_Next(table, -1, 0);
}

int64_t nbSlot_Next(int64_t table, int64_t s, int64_t type) {
  View t(table);
  if (type != 0) {
    // A chain walk goes on only from a slot that still holds the given type; any other slot ends
    // the walk with -1.
    if (!InRange(t, s) || SlotType(t, s) != type) return -1;
    return Next(t, s);
  }
  // With type 0 the walk ignores the chains and scans indices upward from s+1, skipping slots
  // whose type word is 0.
  int64_t cap = Capacity(t);
  for (int64_t k = s < 0 ? 0 : s + 1; k < cap; ++k)
    if (SlotType(t, k) != 0) return k;
  return -1;
}

int64_t nbSlot_Last(int64_t table, int64_t type) {
  return type != 0 && ValidType(type) ? Tail(View(table), slot::Chain(type)) : -1;
}

int64_t nbSlot_Prev(int64_t table, int64_t s, int64_t type) {
  View t(table);
  if (type == 0 || !InRange(t, s) || SlotType(t, s) != type) return -1;
  return Prev(t, s);
}

// ---- name hash -------------------------------------------------------------------------

uint32_t nbHash_Key(const char* name, int64_t type) {
  // The hash starts at the type plus 97, so the same name under two types usually keys
  // differently. For "a" with type 1 it starts at 98 and ends at 98*16 + 97 = 1665.
  uint32_t h = static_cast<uint32_t>(type) + 97u;
  for (const char* c = name; *c; ++c) {
    // Folds the top four bits back into bits 4 to 7 before the shift left discards them.
    if (h & 0xF0000000u) h ^= (h & 0xF0000000u) >> 24;
    // Each character is sign-extended before it is added. Bytes above 127 therefore add a negative
    // value, which wraps in uint32.
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
  }
  return h;
}

// Returns the smallest table entry that is not below n. For example, 0 gives 2, 10 gives 11 and
// 110 gives 157.
uint32_t nbHash_NextPrime(uint32_t n) {
  for (uint32_t p : kPrimes)
    if (p >= n) return p;
  return 2147483647u;
}

int64_t nbHash_Create(int64_t size, int64_t table, bool* noNote) {
  uint32_t buckets = nbHash_NextPrime(static_cast<uint32_t>(size));
  // The growth threshold is a third of the buckets: 11 buckets grow at 3 entries. The small cases
  // are spelled out, giving 2 for 5 buckets and 1 for 2 or 3 buckets.
  uint32_t threshold = buckets > 5 ? buckets / 3 : buckets == 5 ? 2 : buckets >= 2 ? 1 : 0;
  int64_t h = AllocI(hash::kHeaderWords, noNote);
  if (h == 0) return 0;
  int64_t a = NewBucketArray(buckets, noNote);
  int64_t p = a != 0 ? AllocI(hash::PoolWords(buckets), noNote) : 0;
  if (p == 0) {  // a hash without its buckets or pool would be written through handle 0
    Free(a);
    Free(h);
    return 0;
  }
  View hv(h);
  hv[hash::kBuckets] = Pack(static_cast<int32_t>(buckets), 0);
  hv[hash::kEntries] = Pack(0, static_cast<int32_t>(threshold));
  hv[hash::kSlotTable] = table;
  hv[hash::kBucketArray] = a;
  hv[hash::kPool] = p;
  View pv(p);
  pv[hash::kPoolCount] = Pack(static_cast<int32_t>(buckets), 0);
  // The pool starts with one entry per bucket, all of them free, with its head at 0 and its last
  // entry at buckets-1.
  pv[hash::kPoolFree] = Pack(0, static_cast<int32_t>(buckets - 1));
  FormatPool(pv, 0, buckets);
  return h;
}

int64_t nbHash_Find(int64_t h, const char* name, int64_t type) {
  if (h == 0 || name == nullptr) return -1;
  HashViews v(h);
  // The pool stores slot indices rather than names. Each candidate is confirmed by reading the
  // name from the record filed in that slot, so a collision of keys cannot give a false hit.
  for (int64_t e = v.buckets.Field(0, BucketOf(v.head, name, type)); e >= 0; e = EntryLink(v.pool, e)) {
    AskForSlot(v.table, e);
    int64_t s = EntryValue(v.pool, e);
    if (Matches(v.table, s, name, type)) return s;
  }
  return -1;
}

void nbHash_Reserve(int64_t h) {
  int64_t pool = Get(h, hash::kPool);
  int64_t cap = 0;
  {
    View p(pool);
    cap = PoolCapacity(p);
    // A full pool is doubled. Otherwise nothing changes, so calling this ahead of nbHash_Insert is
    // cheap.
    if (PoolUsed(p) < cap) return;
  }
  ResizeI(pool, hash::PoolWords(2 * cap));
  View q(pool);
  FormatPool(q, cap, 2 * cap);
  q.SetLo(hash::kPoolCount, static_cast<int32_t>(2 * cap));
  // Every old entry is in use when the pool is doubled, so the new free list is exactly the fresh
  // run: 11 entries grow to 22 with the head at 11.
  q[hash::kPoolFree] = Pack(static_cast<int32_t>(cap), static_cast<int32_t>(2 * cap - 1));
}

int64_t nbHash_Insert(int64_t h, const char* name, int64_t type, int64_t s) {
  if (h == 0 || name == nullptr) return -1;
  nbHash_Reserve(h);
  HashViews v(h);
  int64_t e = v.pool.Lo(hash::kPoolFree);
  // When the pool has no free entry (Reserve raised or was not reached), nothing is entered.
  if (e < 0) return -1;
  v.pool.SetLo(hash::kPoolFree, static_cast<int32_t>(EntryLink(v.pool, e)));
  int64_t b = BucketOf(v.head, name, type);
  v.pool[hash::ValueWord(e)] = s;
  // The entry is pushed at the front of its bucket's chain. No existing entry of the same name and
  // type is looked for, and the bucket count is not grown here.
  v.pool[hash::LinkWord(e)] = v.buckets.Field(0, b);
  v.buckets.SetField(0, b, static_cast<int32_t>(e));
  v.pool.SetHi(hash::kPoolCount, static_cast<int32_t>(PoolUsed(v.pool) + 1));
  v.head.SetLo(hash::kEntries, v.head.Lo(hash::kEntries) + 1);
  return e;
}

int64_t nbHash_Remove(int64_t h, const char* name, int64_t type) {
  if (h == 0 || name == nullptr) return -1;
  HashViews v(h);
  int64_t b = BucketOf(v.head, name, type);
  int64_t before = -1;
  for (int64_t e = v.buckets.Field(0, b); e >= 0; before = e, e = EntryLink(v.pool, e)) {
    AskForSlot(v.table, e);
    int64_t s = EntryValue(v.pool, e);
    if (!Matches(v.table, s, name, type)) continue;
    int64_t link = EntryLink(v.pool, e);
    if (before < 0) v.buckets.SetField(0, b, static_cast<int32_t>(link));
    else v.pool[hash::LinkWord(before)] = link;
    v.pool[hash::ValueWord(e)] = -1;
    v.pool[hash::LinkWord(e)] = v.pool.Lo(hash::kPoolFree);
    v.pool.SetLo(hash::kPoolFree, static_cast<int32_t>(e));
    v.pool.SetHi(hash::kPoolCount, static_cast<int32_t>(PoolUsed(v.pool) - 1));
    v.head.SetLo(hash::kEntries, v.head.Lo(hash::kEntries) - 1);
    // Returns the slot the removed entry pointed at. The freed entry goes to the front of the
    // pool's free list, with its value set to -1 so that a rehash skips it.
    return s;
  }
  return -1;
}

int64_t nbHash_Grow(int64_t h) {
  uint32_t old = 0;
  {
    View hv(h);
    uint32_t entries = static_cast<uint32_t>(hv.Lo(hash::kEntries));
    uint32_t threshold = static_cast<uint32_t>(hv.Hi(hash::kEntries));
    // The hash grows only once the entries reach the threshold stored beside the count.
    if (entries < threshold) return h;
    old = static_cast<uint32_t>(Buckets(hv));
  }
  // Growth aims for ten times as many buckets. When 10*old wraps in uint32, the result is held at
  // the largest table entry, and a hash already that size stays as it is. For example, 11 buckets
  // become 157, with a threshold of 52.
  uint32_t fresh = nbHash_NextPrime(10u * old);
  if (fresh < old) fresh = 2147483647u;
  if (fresh == old) return h;
  int64_t a = NewBucketArray(fresh);
  if (a == 0) return h;  // the heap yields nothing: keep the old buckets
  // The old array is freed only after the new one exists, so a refused allocation leaves the hash
  // usable at its old size.
  Free(Get(h, hash::kBucketArray));
  {
    View hv(h);
    hv[hash::kBucketArray] = a;
    hv[hash::kBuckets] = Pack(static_cast<int32_t>(fresh), 0);
    hv.SetHi(hash::kEntries, static_cast<int32_t>(fresh / 3));
  }
  HashViews v(h);
  int64_t cap = PoolCapacity(v.pool);
  // Rehashes by walking the whole pool in index order rather than the old chains. Each used entry
  // is relinked into its new bucket, using the name read back from its slot's record.
  for (int64_t e = 0; e < cap; ++e) {
    int64_t s = EntryValue(v.pool, e);
    if (s < 0) continue;
    int64_t type = 0;
    int64_t rec = SlotItem(v.table, s, &type);
    char stored[kNameChars + 1] = {};
    if (rec != 0) ReadName(View(rec), stored);
    int64_t b = static_cast<int64_t>(nbHash_Key(stored, type) % fresh);
    v.pool[hash::LinkWord(e)] = v.buckets.Field(0, b);
    v.buckets.SetField(0, b, static_cast<int32_t>(e));
  }
  return h;
}

void nbHash_Clear(int64_t h) {
  if (h == 0) return;
  HashViews v(h);
  int64_t words = hash::BucketWords(Buckets(v.head));
  for (int64_t w = 0; w < words; ++w) v.buckets[w] = -1;
  v.head.SetLo(hash::kEntries, 0);
  int64_t cap = PoolCapacity(v.pool);
  v.pool.SetHi(hash::kPoolCount, 0);
  // Only the buckets, the pool and the entry count are reset. The bucket count, the threshold and
  // the pool capacity stay as they were.
  FormatPool(v.pool, 0, cap);
  v.pool.SetLo(hash::kPoolFree, 0);
}

void nbHash_Free(int64_t h) {
  if (h == 0) return;
  // Both part handles are read before anything is freed, and the header is freed last because it
  // holds them.
  int64_t buckets = Get(h, hash::kBucketArray), pool = Get(h, hash::kPool);
  Free(buckets);
  Free(pool);
  Free(h);
}
