// Engine-heap record layouts of the flowsheet hierarchy and the one accessor
// every part of the hierarchy uses to reach heap words.
//
// A word is 64 bits. Where a word holds two 32-bit fields, the first named is the
// low half. Records are reached only by handle: Get, Set and Ref look the position
// up again (DMS_LOCATI) on every access, so no position or pointer is held across a
// call that may allocate, resize or free. Never keep the reference from Ref() across
// such a call. A View finds a record once for a run of accesses with no such call
// in between.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/engine/vxstore.h"

namespace hier {

// ---- accessor ----------------------------------------------------------------

// Word position of a record (its integer part for a mixed record); 0 for none.
inline int64_t Pos(int64_t handle) { return handle == 0 ? 0 : DMS_LOCATI(&handle); }
// Length in words of a record's integer part; 0 for none.
inline int64_t Len(int64_t handle) { return handle == 0 ? 0 : DMS_LENTHI(&handle); }
// True when the handle names a record of at least `words` words.
inline bool Has(int64_t handle, int64_t words) { return handle != 0 && Len(handle) >= words; }
// True when words [from, from + n) all lie inside the record. Positions and counts
// read from the engine's records may be any 64-bit value: nothing here is formed
// that could overflow (as from + n could).
inline bool HasWords(int64_t handle, int64_t from, int64_t n) {
  int64_t len = Len(handle);
  return from >= 0 && n >= 0 && from <= len && n <= len - from;
}
// Word k of a record. The caller has checked the record exists and is long enough.
inline int64_t Get(int64_t handle, int64_t k) { return ib0[Pos(handle) + k]; }
inline void Set(int64_t handle, int64_t k, int64_t v) { ib0[Pos(handle) + k] = v; }
inline int64_t& Ref(int64_t handle, int64_t k) { return ib0[Pos(handle) + k]; }
// Real word k of a mixed record.
inline double GetReal(int64_t handle, int64_t k) {
  int64_t i = 0, r = 0, aux = 0;
  DMS_LOCATM(&handle, &i, &r, &aux);
  return b0[r + k];
}
inline void SetReal(int64_t handle, int64_t k, double v) {
  int64_t i = 0, r = 0, aux = 0;
  DMS_LOCATM(&handle, &i, &r, &aux);
  b0[r + k] = v;
}

// The words of one record, found once. A view holds the record's position, so it
// is valid only until the next call that may allocate, resize or free a record
// (AllocI, ResizeI, AllocM, ResizeM, Free, DMS_* calls of the same kind, and every
// store operation that adds or removes): take a new view after such a call. Keep a
// view inside one function, never in a structure or across a call out of the
// hierarchy. A view of handle 0 (or of a handle naming no record) reads the words
// at position 0, as Get does.
class View {
 public:
  explicit View(int64_t handle) : w_(ib0 + Pos(handle)) {}
  int64_t operator[](int64_t k) const { return w_[k]; }
  int64_t& operator[](int64_t k) { return w_[k]; }
  // 32-bit halves of word k.
  int32_t Lo(int64_t k) const { return static_cast<int32_t>(static_cast<uint64_t>(w_[k]) & 0xFFFFFFFFu); }
  int32_t Hi(int64_t k) const { return static_cast<int32_t>(static_cast<uint64_t>(w_[k]) >> 32); }
  void SetLo(int64_t k, int32_t v) {
    w_[k] = static_cast<int64_t>((static_cast<uint64_t>(w_[k]) & ~uint64_t{0xFFFFFFFFu}) | static_cast<uint32_t>(v));
  }
  void SetHi(int64_t k, int32_t v) {
    w_[k] = static_cast<int64_t>((static_cast<uint64_t>(w_[k]) & 0xFFFFFFFFu) |
                                 (static_cast<uint64_t>(static_cast<uint32_t>(v)) << 32));
  }
  // 32-bit field n of an array of fields packed two to a word from word `first`.
  int32_t Field(int64_t first, int64_t n) const { return (n & 1) ? Hi(first + n / 2) : Lo(first + n / 2); }
  void SetField(int64_t first, int64_t n, int32_t v) {
    if (n & 1) SetHi(first + n / 2, v); else SetLo(first + n / 2, v);
  }
  // Address of word k, e.g. to ask for it ahead of its use.
  const int64_t* At(int64_t k) const { return w_ + k; }

 private:
  int64_t* w_;
};

// A handle the heap has just given a record of the library's own: where it was a
// block header linked to an item, the engine freed that header without removing
// its block, and the item is detached there and then (nbhier_store.cpp). Every
// record the hierarchy makes passes through here, so none of them is ever read or
// written as a block header, whatever its word 0 holds.
void TakeHandle(int64_t handle);
// The records the library keeps for itself (containers, items, slot tables, name
// hashes and their buckets and pools, settings records) are noted by handle from
// their allocation to their free (hier_links.cpp), so that none of them is taken
// for a block header: OwnRecord answers true for a handle that names one right
// now. Records handed to the caller (the collectors' lists) are the caller's, who
// frees them unseen, and are not noted; a collector's growth of one clears any
// note at its handle. NoteOwn is false when no memory can be had to note the
// handle: the record is then given back.
bool NoteOwn(int64_t handle, int64_t words);
void OwnResized(int64_t handle);
void ForgetOwn(int64_t handle);
bool OwnRecord(int64_t handle);

// Allocation helpers (Fortran-style calls underneath). Return the new handle,
// 0 when the heap yields none. AllocI and AllocM make a record the library keeps
// (0 also when it cannot be noted as such, the record given back: *noNote is then
// set, so that the caller can answer that it was memory for the library's notes,
// not the heap, that was refused); AllocIForCaller and AllocMForCaller one the
// caller will own.
inline int64_t AllocIForCaller(int64_t words) {
  int64_t h = 0, idx = 0;
  DMS_ALLOCI(&words, &h, &idx);
  if (h != 0) TakeHandle(h);
  return h;
}
inline int64_t AllocMForCaller(int64_t nint, int64_t nreal) {
  int64_t h = 0, i = 0, r = 0, aux = 0;
  DMS_ALLOCM(&nint, &nreal, &h, &i, &r, &aux);
  if (h != 0) TakeHandle(h);
  return h;
}
inline int64_t KeptOrGivenBack(int64_t h, int64_t words, bool* noNote) {
  if (h != 0 && !NoteOwn(h, words)) {
    DMS_ATFREE(&h);
    if (noNote) *noNote = true;
    return 0;
  }
  return h;
}
inline int64_t AllocI(int64_t words, bool* noNote = nullptr) {
  return KeptOrGivenBack(AllocIForCaller(words), words, noNote);
}
inline int64_t AllocM(int64_t nint, int64_t nreal, bool* noNote = nullptr) {
  return KeptOrGivenBack(AllocMForCaller(nint, nreal), nint, noNote);
}
// ResizeI and ResizeM keep the note of a record the library keeps. The ForCaller
// forms grow a record of the caller's and clear any note at its handle, as a
// caller's allocation does: a note left there by a heap started afresh would
// otherwise match the caller's record once it grows to the old record's length.
inline void ResizeIForCaller(int64_t handle, int64_t words) {
  ForgetOwn(handle);
  int64_t idx = 0;
  DMS_RALOCI(&handle, &words, &idx);
}
inline void ResizeMForCaller(int64_t handle, int64_t nint, int64_t nreal) {
  ForgetOwn(handle);
  int64_t i = 0, r = 0, aux = 0;
  DMS_RALOCM(&handle, &nint, &nreal, &i, &r, &aux);
}
inline void ResizeI(int64_t handle, int64_t words) {
  int64_t idx = 0;
  DMS_RALOCI(&handle, &words, &idx);
  OwnResized(handle);
}
inline void ResizeM(int64_t handle, int64_t nint, int64_t nreal) {
  int64_t i = 0, r = 0, aux = 0;
  DMS_RALOCM(&handle, &nint, &nreal, &i, &r, &aux);
  OwnResized(handle);
}
inline void Free(int64_t handle) {
  if (handle == 0) return;
  ForgetOwn(handle);
  DMS_ATFREE(&handle);
}

// 32-bit halves of a word.
inline int32_t Lo(int64_t w) { return static_cast<int32_t>(static_cast<uint64_t>(w) & 0xFFFFFFFFu); }
inline int32_t Hi(int64_t w) { return static_cast<int32_t>(static_cast<uint64_t>(w) >> 32); }
inline int64_t Pack(int32_t lo, int32_t hi) {
  return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(hi)) << 32) |
                              static_cast<uint32_t>(lo));
}
inline int32_t GetLo(int64_t h, int64_t k) { return Lo(Get(h, k)); }
inline int32_t GetHi(int64_t h, int64_t k) { return Hi(Get(h, k)); }
inline void SetLo(int64_t h, int64_t k, int32_t v) { int64_t& w = Ref(h, k); w = Pack(v, Hi(w)); }
inline void SetHi(int64_t h, int64_t k, int32_t v) { int64_t& w = Ref(h, k); w = Pack(Lo(w), v); }
// 32-bit field n of an array of fields packed two to a word from word `first`.
inline int32_t GetField(int64_t h, int64_t first, int64_t n) {
  return (n & 1) ? GetHi(h, first + n / 2) : GetLo(h, first + n / 2);
}
inline void SetField(int64_t h, int64_t first, int64_t n, int32_t v) {
  if (n & 1) SetHi(h, first + n / 2, v); else SetLo(h, first + n / 2, v);
}

// ---- names -------------------------------------------------------------------

// Names are kept in words 1 and 2 of containers and items: 8 characters and a
// NUL, NUL-padded; the NUL is the first byte of word 2.
constexpr int kNameChars = 8;
constexpr int64_t kNameWord = 1;
// Copies the stored name (at most 8 characters) into out[9].
inline void ReadName(const View& rec, char out[kNameChars + 1]) {
  int64_t w[2] = {rec[kNameWord], rec[kNameWord + 1]};
  std::memcpy(out, w, kNameChars);
  out[kNameChars] = '\0';
}
inline void ReadName(int64_t handle, char out[kNameChars + 1]) { ReadName(View(handle), out); }
// Writes a name: its first 8 characters, NUL-padded through word 2.
inline void WriteName(View& rec, const char* name) {
  char b[16] = {};
  std::size_t n = std::strlen(name);
  std::memcpy(b, name, n < kNameChars ? n : kNameChars);
  int64_t w[2];
  std::memcpy(w, b, sizeof w);
  rec[kNameWord] = w[0];
  rec[kNameWord + 1] = w[1];
}
inline void WriteName(int64_t handle, const char* name) {
  View rec(handle);
  WriteName(rec, name);
}

// ---- HierCntr: 14 words ------------------------------------------------------
namespace cntr {
constexpr int64_t kWords = 14;
constexpr int64_t kMark = 0;           // -1: a container
constexpr int64_t kName = 1;           // words 1-2; empty for the top container
constexpr int64_t kParent = 3;         // 0 without parent
constexpr int64_t kHash = 6;           // HierNameHash
constexpr int64_t kSlots = 7;          // HierSlotTable
constexpr int64_t kSettings = 8;       // settings record, made with the container
constexpr int64_t kOwner = 9;          // 0 for a sub-plant
constexpr int64_t kFrameExplicit = 10; // -1 when the EO frame was set explicitly
constexpr int64_t kFrame = 11;         // EO frame
constexpr int64_t kFrameStatus = 12;   // 0 none, 1 current, 2 needs a structural update
constexpr int64_t kReprocess = 13;     // 1 when connections must be reprocessed
}  // namespace cntr

// ---- HierItem: 10 words ------------------------------------------------------
namespace item {
constexpr int64_t kWords = 10;
constexpr int64_t kType = 0;      // 1 to 37
constexpr int64_t kName = 1;      // words 1-2
constexpr int64_t kCntr = 3;      // container
constexpr int64_t kBlkHdr = 6;    // block header, 0 when detached
constexpr int64_t kRetain = 7;    // non-zero keeps the item when its block goes
constexpr int64_t kEOState = 8;   // 0 to 16
constexpr int64_t kEOAction = 9;  // 0 to 5
}  // namespace item

// BlkHdr word 0: its item; -1 when the handle is a container itself; 0 detached.
namespace blkhdr {
constexpr int64_t kItem = 0;
constexpr int64_t kSource = 2;  // streams: block at the origin, 0 for an open end
constexpr int64_t kDest = 3;    // streams: block at the other end, 0 for an open end
}  // namespace blkhdr

// Item types.
constexpr int64_t kTypeContainer = -1;
constexpr int64_t kTypeBlock = 1;
constexpr int64_t kTypeStream = 15;
constexpr int64_t kMaxType = 37;
// True for -1 and 1 to 37, the types a slot table can file.
inline bool ValidType(int64_t t) { return t == kTypeContainer || (t >= 1 && t <= kMaxType); }

// ---- Container settings record: mixed, 34 integer and 10 real words ----------
namespace settings {
constexpr int64_t kIntWords = 34;
constexpr int64_t kRealWords = 10;
constexpr int64_t kMode = 13;
constexpr int64_t kUserMode = 19;
constexpr int64_t kTogether = 20;
constexpr int64_t kUserTogether = 21;
constexpr int64_t kProcMode = 30;
constexpr int64_t kUserProcMode = 31;
constexpr int64_t kReport = 33;  // units digit StrSumRpt, tens digit StrAdsRpt
}  // namespace settings

// ---- HierSlotTable: 40 + 3 x capacity words ----------------------------------
namespace slot {
constexpr int64_t kHeaderWords = 40;
constexpr int64_t kInitialCapacity = 20;
constexpr int64_t kCount = 0;      // low: capacity, high: used slots
constexpr int64_t kFree = 1;       // low: free-list head (-1 empty), high: last slot
constexpr int64_t kHeads = 2;      // words 2-20: 38 chain heads (32-bit fields)
constexpr int64_t kTails = 21;     // words 21-39: 38 chain tails
constexpr int kChains = 38;        // chain 0: type -1; chain t: type t
// Words of slot k.
inline int64_t TypeWord(int64_t k) { return kHeaderWords + 3 * k; }
inline int64_t ItemWord(int64_t k) { return kHeaderWords + 3 * k + 1; }
inline int64_t LinkWord(int64_t k) { return kHeaderWords + 3 * k + 2; }  // low prev, high next
inline int64_t Chain(int64_t type) { return type == kTypeContainer ? 0 : type; }
}  // namespace slot

// ---- HierNameHash: 5-word header, bucket array, HierHashPool -----------------
namespace hash {
constexpr int64_t kHeaderWords = 5;
constexpr int64_t kBuckets = 0;    // low: buckets, high: 0
constexpr int64_t kEntries = 1;    // low: entries, high: growth threshold
constexpr int64_t kSlotTable = 2;
constexpr int64_t kBucketArray = 3;
constexpr int64_t kPool = 4;
constexpr int64_t kRequestedSize = 40;  // what a container asks for
// Bucket array: one 32-bit entry index per bucket, two to a word.
inline int64_t BucketWords(int64_t buckets) { return ((4 * buckets - 1) / 8) + 1; }
// Pool: word 0 low capacity, high used; word 1 low free head, high last entry;
// entry k: word 2+2k link, word 3+2k value (slot, -1 free).
constexpr int64_t kPoolCount = 0;
constexpr int64_t kPoolFree = 1;
inline int64_t PoolWords(int64_t capacity) { return 2 + 2 * capacity; }
inline int64_t LinkWord(int64_t k) { return 2 + 2 * k; }
inline int64_t ValueWord(int64_t k) { return 3 + 2 * k; }
}  // namespace hash

// ---- handles kept of other records -------------------------------------------
// Freed heap handles come back into use, so a word that still names a record that
// is gone would one day name a stranger's record. Every word below that holds the
// handle of a record its keeper does not own is cleared when that record goes, or
// checked by its back-link before it is followed; a word that names a record its
// keeper owns goes with the keeper (FreeTables, FreeContainer).
//
//   word                           names                  cleared or checked
//   HierCntr 3 (parent)            its parent container   a container is freed only
//                                                         when empty (RemoveItem) or
//                                                         after nbHier_RemoveAll has
//                                                         set this word 0 in every
//                                                         sub-container it left
//   HierCntr 6, 7, 8               own hash, slot table,  freed with the container
//                                  settings record
//   HierNameHash 2, 3, 4           own slot table,        freed with the hash
//                                  buckets, pool
//   HierSlotTable slot item words  the records filed      a slot is removed before its
//                                                         record is freed; RemoveAll
//                                                         empties every slot
//   HierItem 3 (container)         its container          set 0 by nbHier_RemoveAll,
//                                                         which leaves the item record
//                                                         allocated: no container
//                                                         files it any more
//   HierItem 6 (block header)      the engine's record    every link is noted by
//                                                         header handle (hier_links.cpp);
//                                                         when the heap gives a noted
//                                                         handle to a record of the
//                                                         library's, its item is
//                                                         detached there and then
//                                                         (TakeHandle); followed only
//                                                         while the header's word 0
//                                                         names the item (HeaderOf)
//   BlkHdr 0 (item)                the item, -1 for a     followed only while the
//                                  container's own handle item's word 6 names the
//                                                         header (ItemOf); set 0 on
//                                                         removal only while the noted
//                                                         link stands (UnlinkHeader)
//   BlkHdr 2, 3 (stream ends)      the engine's headers   the engine's words; reached
//                                                         only through ItemOf
//   global record word 40 (top)    the top container      set 0 when the container it
//                                                         names is freed
//                                                         (ForgetContainer)
//   container stack entries        stacked containers     set 0 when the container is
//                                                         freed (ForgetContainer); the
//                                                         stack keeps its depth
//   walk states (flat, recursive,  the walked container   every open walk is noted
//   EO stream)                                            under it; freeing a container,
//                                                         or its leaving its parent's
//                                                         slot table, ends the walks
//                                                         over it (EndWalksOver,
//                                                         SlotLeaving); a flat walk also
//                                                         compares its container's slot
//                                                         table
//   walk places (flat walk's last  slots of the walked    flat walks and recursive
//   returned slot, each recursive  containers             frames are noted under their
//   frame's current slot)                                 slot tables; nbSlot_Remove
//                                                         tells those in the table
//                                                         (SlotLeaving) before a slot is
//                                                         emptied: a walk on it steps
//                                                         back to the slot before it in
//                                                         its order, so no place ever
//                                                         names a slot filled again
//   recursive walk frames          containers below the   filed in the current slot of
//                                  start                  the frame above; that slot
//                                                         leaving drops the frames
//                                                         inside it (SlotLeaving)
//   blocks the EO work holds       headers and items      noted with the item's count of
//   across a call out (step lists                         frees (HeldBlock, Retire: the
//   of an update and of the                               library counts each free of an
//   custom-model sync, utilities,                         item or container record by
//   users of a utility or                                 handle); used after the call
//   reaction, the blocks a status                         only while the count is the
//   query or a reload walks, a                            same and header and item name
//   block leaving the EO form)                            each other, also when a new
//                                                         block took both handles; while
//                                                         the store changed no item's
//                                                         header since (Relinks), the
//                                                         header noted is the one, read
//                                                         no further; a global object's
//                                                         list of users, the engine's,
//                                                         is read again
//   containers and blocks the      names                  read all before the first
//   database link looks up                                database call; no handle is
//                                                         kept across one
//   containers the EO work holds   the container worked   held while a sibling function
//   across a sibling call          on                     runs (HeldContainer); freeing
//                                                         the container marks the
//                                                         holders gone (ForgetContainer)
// The engine's side: a header given to AddBlk names a live record of the engine's
// (AddBlk refuses any other handle, and every record the library keeps, noted from
// its allocation to its free: NoteOwn), and a block is removed (kxHier_RemoveItem, or detached through
// its retain word) before the engine frees its header. A header freed while its block
// is filed leaves the item as detached as soon as the heap gives the handle to a
// record of the library's own (or to a new header the engine links to another
// item); until then the back-link check answers for it. When the engine itself
// gives the freed handle to a record of its own that is no block header, what that
// record holds in word 0 is the engine's affair: the hierarchy cannot tell it from
// the header it replaced. The links are noted for the life of the process, and
// nothing tells the library of a heap the engine starts afresh (Detach, in
// hier_links.cpp, says what links of the old heap can still touch).
// The settings record's words 11, 14 and 18 and the records chained from them are
// the engine's own, set and freed by the engine. The engine heap drops a freed
// handle from its connection-block sets (DMS_ISCNNB, DMS_ISCNNB2).

// True when the handle names a live container: a record of at least 14 words
// whose word 0 is -1 and whose slot table and name hash are records.
bool IsContainer(int64_t handle);

}  // namespace hier
