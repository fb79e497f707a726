// Slot tables and name hashes of the hierarchy's containers.
#include "hierarchy/nbhier_hash.h"

#include "hierarchy/hier_layout.h"

using namespace hier;

namespace {

// ---- slot table fields ----------------------------------------------------------
int64_t Capacity(int64_t t) { return GetLo(t, slot::kCount); }
int64_t Used(int64_t t) { return GetHi(t, slot::kCount); }
void SetUsed(int64_t t, int64_t n) { SetHi(t, slot::kCount, static_cast<int32_t>(n)); }
int64_t FreeHead(int64_t t) { return GetLo(t, slot::kFree); }
void SetFreeHead(int64_t t, int64_t s) { SetLo(t, slot::kFree, static_cast<int32_t>(s)); }
int64_t Head(int64_t t, int64_t chain) { return GetField(t, slot::kHeads, chain); }
int64_t Tail(int64_t t, int64_t chain) { return GetField(t, slot::kTails, chain); }
void SetHead(int64_t t, int64_t chain, int64_t s) { SetField(t, slot::kHeads, chain, static_cast<int32_t>(s)); }
void SetTail(int64_t t, int64_t chain, int64_t s) { SetField(t, slot::kTails, chain, static_cast<int32_t>(s)); }
int64_t Prev(int64_t t, int64_t s) { return GetLo(t, slot::LinkWord(s)); }
int64_t Next(int64_t t, int64_t s) { return GetHi(t, slot::LinkWord(s)); }
void SetPrev(int64_t t, int64_t s, int64_t v) { SetLo(t, slot::LinkWord(s), static_cast<int32_t>(v)); }
void SetNext(int64_t t, int64_t s, int64_t v) { SetHi(t, slot::LinkWord(s), static_cast<int32_t>(v)); }
int64_t SlotType(int64_t t, int64_t s) { return Get(t, slot::TypeWord(s)); }

bool InRange(int64_t t, int64_t s) { return s >= 0 && s < Capacity(t); }

// Slots from..to-1 free, each linked to its neighbours, the last ending the list.
void FormatFree(int64_t t, int64_t from, int64_t to) {
  for (int64_t k = from; k < to; ++k) {
    Set(t, slot::TypeWord(k), 0);
    Set(t, slot::ItemWord(k), 0);
    Set(t, slot::LinkWord(k), Pack(static_cast<int32_t>(k - 1),
                                   static_cast<int32_t>(k + 1 < to ? k + 1 : -1)));
  }
}

// ---- name hash fields -------------------------------------------------------------
int64_t Buckets(int64_t h) { return static_cast<uint32_t>(GetLo(h, hash::kBuckets)); }
int64_t BucketArray(int64_t h) { return Get(h, hash::kBucketArray); }
int64_t Pool(int64_t h) { return Get(h, hash::kPool); }
int64_t SlotTable(int64_t h) { return Get(h, hash::kSlotTable); }
int64_t PoolCapacity(int64_t p) { return GetLo(p, hash::kPoolCount); }
int64_t PoolUsed(int64_t p) { return GetHi(p, hash::kPoolCount); }
int64_t EntryLink(int64_t p, int64_t e) { return Get(p, hash::LinkWord(e)); }
int64_t EntryValue(int64_t p, int64_t e) { return Get(p, hash::ValueWord(e)); }

int64_t BucketOf(int64_t h, const char* name, int64_t type) {
  return static_cast<int64_t>(nbHash_Key(name, type) % static_cast<uint32_t>(Buckets(h)));
}

// Entries from..to-1 free, each linked to the next, the last ending the list.
void FormatPool(int64_t p, int64_t from, int64_t to) {
  for (int64_t e = from; e < to; ++e) {
    Set(p, hash::LinkWord(e), e + 1 < to ? e + 1 : -1);
    Set(p, hash::ValueWord(e), -1);
  }
}

int64_t NewBucketArray(int64_t buckets) {
  int64_t words = hash::BucketWords(buckets);
  int64_t a = AllocI(words);
  for (int64_t w = 0; a != 0 && w < words; ++w) Set(a, w, -1);
  return a;
}

// True when the entry's slot holds an item of the type whose stored name equals
// the key name, byte by byte as unsigned characters up to the NUL.
bool Matches(int64_t h, int64_t slotIndex, const char* name, int64_t type) {
  int64_t table = SlotTable(h);
  int64_t t = 0;
  int64_t rec = nbSlot_Get(table, slotIndex, &t);
  if (rec == 0 || t != type) return false;
  char stored[kNameChars + 1];
  ReadName(rec, stored);
  const unsigned char* a = reinterpret_cast<const unsigned char*>(stored);
  const unsigned char* b = reinterpret_cast<const unsigned char*>(name);
  for (;; ++a, ++b) {
    if (*a != *b) return false;
    if (*a == 0) return true;
  }
}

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
static_assert(sizeof kPrimes / sizeof kPrimes[0] == 66);

}  // namespace

// ---- slot table -----------------------------------------------------------------------

int64_t nbSlot_Create() {
  const int64_t cap = slot::kInitialCapacity;
  int64_t t = AllocI(slot::kHeaderWords + 3 * cap);
  if (t == 0) return 0;
  Set(t, slot::kCount, Pack(static_cast<int32_t>(cap), 0));
  Set(t, slot::kFree, Pack(0, static_cast<int32_t>(cap - 1)));
  for (int64_t w = slot::kHeads; w < slot::kHeaderWords; ++w) Set(t, w, -1);
  FormatFree(t, 0, cap);
  return t;
}

bool nbSlot_IsFull(int64_t table) { return Used(table) == Capacity(table); }

int64_t nbSlot_Grow(int64_t table) {
  int64_t b = Capacity(table);
  int64_t oldFree = FreeHead(table);
  ResizeI(table, slot::kHeaderWords + 6 * b);
  SetLo(table, slot::kCount, static_cast<int32_t>(2 * b));
  FormatFree(table, b, 2 * b);
  SetPrev(table, b, oldFree);
  Set(table, slot::kFree, Pack(static_cast<int32_t>(b), static_cast<int32_t>(2 * b - 1)));
  return table;
}

int64_t nbSlot_Insert(int64_t table, int64_t item, int64_t type) {
  if (!ValidType(type)) return -1;
  int64_t s = FreeHead(table);
  if (s < 0) return -1;
  SetFreeHead(table, Next(table, s));
  Set(table, slot::TypeWord(s), type);
  Set(table, slot::ItemWord(s), item);
  int64_t chain = slot::Chain(type);
  int64_t tail = Tail(table, chain);
  SetPrev(table, s, tail);
  SetNext(table, s, -1);
  if (tail >= 0) SetNext(table, tail, s);
  SetTail(table, chain, s);
  if (Head(table, chain) < 0) SetHead(table, chain, s);
  SetUsed(table, Used(table) + 1);
  return s;
}

int64_t nbSlot_Remove(int64_t table, int64_t s) {
  if (!InRange(table, s)) return 1;
  int64_t type = SlotType(table, s);
  if (type == 0) return 1;  // a free slot is not in any chain
  int64_t p = Prev(table, s), n = Next(table, s);
  if (p >= 0) SetNext(table, p, n);
  if (n >= 0) SetPrev(table, n, p);
  int64_t chain = slot::Chain(type);
  if (Head(table, chain) == s) SetHead(table, chain, n);
  if (Tail(table, chain) == s) SetTail(table, chain, p);
  Set(table, slot::TypeWord(s), 0);
  Set(table, slot::ItemWord(s), 0);
  int64_t head = FreeHead(table);
  SetPrev(table, s, -1);
  SetNext(table, s, head);
  if (head >= 0) SetPrev(table, head, s);
  SetFreeHead(table, s);
  SetUsed(table, Used(table) - 1);
  return 0;
}

int64_t nbSlot_Get(int64_t table, int64_t s, int64_t* type) {
  int64_t t = 0, item = 0;
  if (InRange(table, s)) {
    t = SlotType(table, s);
    item = t != 0 ? Get(table, slot::ItemWord(s)) : 0;
  }
  if (type) *type = t;
  return item;
}

int64_t nbSlot_First(int64_t table, int64_t type) {
  if (type != 0) return ValidType(type) ? Head(table, slot::Chain(type)) : -1;
  return nbSlot_Next(table, -1, 0);
}

int64_t nbSlot_Next(int64_t table, int64_t s, int64_t type) {
  if (type != 0) {
    if (!InRange(table, s) || SlotType(table, s) != type) return -1;
    return Next(table, s);
  }
  int64_t cap = Capacity(table);
  for (int64_t k = s < 0 ? 0 : s + 1; k < cap; ++k)
    if (SlotType(table, k) != 0) return k;
  return -1;
}

// ---- name hash -------------------------------------------------------------------------

uint32_t nbHash_Key(const char* name, int64_t type) {
  uint32_t h = static_cast<uint32_t>(type) + 97u;
  for (const char* c = name; *c; ++c) {
    if (h & 0xF0000000u) h ^= (h & 0xF0000000u) >> 24;
    h = (h << 4) + static_cast<uint32_t>(static_cast<int32_t>(static_cast<signed char>(*c)));
  }
  return h;
}

uint32_t nbHash_NextPrime(uint32_t n) {
  for (uint32_t p : kPrimes)
    if (p >= n) return p;
  return 2147483647u;
}

int64_t nbHash_Create(int64_t size, int64_t table) {
  uint32_t buckets = nbHash_NextPrime(static_cast<uint32_t>(size));
  uint32_t threshold = buckets > 5 ? buckets / 3 : buckets == 5 ? 2 : buckets >= 2 ? 1 : 0;
  int64_t h = AllocI(hash::kHeaderWords);
  if (h == 0) return 0;
  int64_t a = NewBucketArray(buckets);
  int64_t p = a != 0 ? AllocI(hash::PoolWords(buckets)) : 0;
  if (p == 0) {  // a hash without its buckets or pool would be written through handle 0
    Free(a);
    Free(h);
    return 0;
  }
  Set(h, hash::kBuckets, Pack(static_cast<int32_t>(buckets), 0));
  Set(h, hash::kEntries, Pack(0, static_cast<int32_t>(threshold)));
  Set(h, hash::kSlotTable, table);
  Set(h, hash::kBucketArray, a);
  Set(h, hash::kPool, p);
  Set(p, hash::kPoolCount, Pack(static_cast<int32_t>(buckets), 0));
  Set(p, hash::kPoolFree, Pack(0, static_cast<int32_t>(buckets - 1)));
  FormatPool(p, 0, buckets);
  return h;
}

int64_t nbHash_Find(int64_t h, const char* name, int64_t type) {
  if (h == 0 || name == nullptr) return -1;
  int64_t a = BucketArray(h), p = Pool(h);
  for (int64_t e = GetField(a, 0, BucketOf(h, name, type)); e >= 0; e = EntryLink(p, e)) {
    int64_t s = EntryValue(p, e);
    if (Matches(h, s, name, type)) return s;
  }
  return -1;
}

int64_t nbHash_Insert(int64_t h, const char* name, int64_t type, int64_t s) {
  if (h == 0 || name == nullptr) return -1;
  int64_t p = Pool(h);
  int64_t cap = PoolCapacity(p);
  if (PoolUsed(p) >= cap) {
    ResizeI(p, 2 + 4 * cap);
    FormatPool(p, cap, 2 * cap);
    SetLo(p, hash::kPoolCount, static_cast<int32_t>(2 * cap));
    Set(p, hash::kPoolFree, Pack(static_cast<int32_t>(cap), static_cast<int32_t>(2 * cap - 1)));
  }
  int64_t e = GetLo(p, hash::kPoolFree);
  if (e < 0) return -1;
  SetLo(p, hash::kPoolFree, static_cast<int32_t>(EntryLink(p, e)));
  int64_t a = BucketArray(h);
  int64_t b = BucketOf(h, name, type);
  Set(p, hash::ValueWord(e), s);
  Set(p, hash::LinkWord(e), GetField(a, 0, b));
  SetField(a, 0, b, static_cast<int32_t>(e));
  SetHi(p, hash::kPoolCount, static_cast<int32_t>(PoolUsed(p) + 1));
  SetLo(h, hash::kEntries, GetLo(h, hash::kEntries) + 1);
  return e;
}

int64_t nbHash_Remove(int64_t h, const char* name, int64_t type) {
  if (h == 0 || name == nullptr) return -1;
  int64_t a = BucketArray(h), p = Pool(h);
  int64_t b = BucketOf(h, name, type);
  int64_t before = -1;
  for (int64_t e = GetField(a, 0, b); e >= 0; before = e, e = EntryLink(p, e)) {
    int64_t s = EntryValue(p, e);
    if (!Matches(h, s, name, type)) continue;
    int64_t link = EntryLink(p, e);
    if (before < 0) SetField(a, 0, b, static_cast<int32_t>(link));
    else Set(p, hash::LinkWord(before), link);
    Set(p, hash::ValueWord(e), -1);
    Set(p, hash::LinkWord(e), GetLo(p, hash::kPoolFree));
    SetLo(p, hash::kPoolFree, static_cast<int32_t>(e));
    SetHi(p, hash::kPoolCount, static_cast<int32_t>(PoolUsed(p) - 1));
    SetLo(h, hash::kEntries, GetLo(h, hash::kEntries) - 1);
    return s;
  }
  return -1;
}

int64_t nbHash_Grow(int64_t h) {
  uint32_t entries = static_cast<uint32_t>(GetLo(h, hash::kEntries));
  uint32_t threshold = static_cast<uint32_t>(GetHi(h, hash::kEntries));
  if (entries < threshold) return h;
  uint32_t old = static_cast<uint32_t>(Buckets(h));
  uint32_t fresh = nbHash_NextPrime(10u * old);
  if (fresh < old) fresh = 2147483647u;
  if (fresh == old) return h;
  int64_t a = NewBucketArray(fresh);
  if (a == 0) return h;  // the heap yields nothing: keep the old buckets
  Free(BucketArray(h));
  Set(h, hash::kBucketArray, a);
  Set(h, hash::kBuckets, Pack(static_cast<int32_t>(fresh), 0));
  SetHi(h, hash::kEntries, static_cast<int32_t>(fresh / 3));
  int64_t p = Pool(h), table = SlotTable(h);
  int64_t cap = PoolCapacity(p);
  for (int64_t e = 0; e < cap; ++e) {
    int64_t s = EntryValue(p, e);
    if (s < 0) continue;
    int64_t type = 0;
    int64_t rec = nbSlot_Get(table, s, &type);
    char stored[kNameChars + 1] = {};
    if (rec != 0) ReadName(rec, stored);
    int64_t b = static_cast<int64_t>(nbHash_Key(stored, type) % fresh);
    Set(p, hash::LinkWord(e), GetField(a, 0, b));
    SetField(a, 0, b, static_cast<int32_t>(e));
  }
  return h;
}

void nbHash_Clear(int64_t h) {
  if (h == 0) return;
  int64_t a = BucketArray(h), p = Pool(h);
  int64_t words = hash::BucketWords(Buckets(h));
  for (int64_t w = 0; w < words; ++w) Set(a, w, -1);
  SetLo(h, hash::kEntries, 0);
  int64_t cap = PoolCapacity(p);
  SetHi(p, hash::kPoolCount, 0);
  FormatPool(p, 0, cap);
  SetLo(p, hash::kPoolFree, 0);
}

void nbHash_Free(int64_t h) {
  if (h == 0) return;
  Free(BucketArray(h));
  Free(Pool(h));
  Free(h);
}
