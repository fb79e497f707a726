// Helpers shared by the hierarchy's source files. Internal to the library.
#pragma once

#include <algorithm>
#include <cstdint>
#include <new>
#include <vector>

#include "hierarchy/hier_layout.h"
#include "hierarchy/kxhier.h"

namespace hier {

// True when the handle names a record of at least `words` integer words.
inline bool IsRecord(int64_t handle, int64_t words) { return handle != 0 && Len(handle) >= words; }
// Characters before the NUL, counted up to one more than a stored name holds.
int NameLength(const char* name);
// A name that can be added: 1 to 8 characters.
bool AddableName(const char* name);
// A name that can be found: at most 8 characters (a longer one never is).
bool FindableName(const char* name);
// Grows a table kept beside the heap by handle so that it holds an entry for
// handle h (0 < h < 2^31); false when memory runs out. It starts at the handles a
// heap of a few thousand live records hands out, its quarantine included, so that
// a run settles without it growing after its warm-up, and doubles from there: it
// is bounded as the heap's own per-handle tables are.
template <typename T>
bool CoverHandle(std::vector<T>& table, int64_t h) {
  std::size_t need = static_cast<std::size_t>(h) + 1;
  if (table.size() >= need) return true;
  constexpr std::size_t kFirstSize = 2 * (VXS_FIRST_HANDLE + VXS_HANDLE_QUARANTINE);
  try {
    table.resize(std::max({need, 2 * table.size(), kFirstSize}), T{});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}
// Makes room to note a link to the header handle, which names a live record (so
// the room follows the heap's handles); false when memory runs out (the link is
// then not made).
bool ReserveLink(int64_t blockHeader);
// Points a block header's word 0 at its item and notes the link (room reserved
// first); ignores a handle that names no record. An item linked to the handle
// before is detached.
void LinkHeader(int64_t blockHeader, int64_t item);
// Detaches a block header from an item: the link is forgotten and the header's
// word 0 becomes 0, but only while the link stands (the engine may have freed the
// header, and its handle may name someone else's record by now).
void UnlinkHeader(int64_t blockHeader, int64_t item);

// Handles kept of records the keeper does not own (hier_layout.h lists each word
// and what clears or checks it). A link between a block header and its item runs
// both ways and is followed only while the other end names it back.
//
// The item a block header names, when that item names the header back; -1 when
// the handle is a container's own (word 0 is -1); 0 for a null or detached header
// and for one whose word 0 names no item that names it back.
int64_t ItemOf(int64_t blockHeader);
// The item a block header names, as ItemOf answers, while a container files it
// (the item's word 3 is not 0); 0 otherwise, and for a container's own handle.
int64_t FiledItemOf(int64_t blockHeader);
// The block header an item record names, when that header names the item back;
// 0 when detached, or when the engine freed the header.
int64_t HeaderOf(int64_t item);
// Forgets a container about to be freed wherever the hierarchy keeps it outside
// its parent's tables: the container stack, the top-container word and the walks
// over it.
void ForgetContainer(int64_t cntr);

// A container held across a call out of the hierarchy (a sibling library's
// function, which may remove or delete it): once it is freed the holder answers
// that it is gone, also when its handle names a new container by then. Holders
// are noted for as long as they live and are not copied.
class HeldContainer {
 public:
  explicit HeldContainer(int64_t cntr);
  ~HeldContainer();
  HeldContainer(const HeldContainer&) = delete;
  HeldContainer& operator=(const HeldContainer&) = delete;
  // True while the container it was given is still a container and has not been
  // freed since.
  bool Live() const { return !gone_ && IsContainer(cntr_); }

 private:
  friend void ForgetContainer(int64_t cntr);
  int64_t cntr_;
  bool gone_ = false;
  HeldContainer* prev_ = nullptr;
  HeldContainer* next_ = nullptr;
};

// A heap record held across a call out (DMS_HOLDH): while the hold stands its
// handle is handed to no one else, so after the call Freed() tells exactly whether
// the record held went, and while it did not, the handle still names it, whatever
// its words now say (a name is no identity: it can be changed, and a record made
// again under it). Ends with its scope; not copied.
class HeapHold {
 public:
  explicit HeapHold(int64_t handle) : hold_(DMS_HOLDH(&handle)) {}
  ~HeapHold() { DMS_UNHOLD(&hold_); }
  HeapHold(const HeapHold&) = delete;
  HeapHold& operator=(const HeapHold&) = delete;
  // True once the record held was freed (or when the handle named none).
  bool Freed() const { return DMS_HFREED(&hold_) != 0; }

 private:
  int64_t hold_;
};

// Holds of several records at once, one per handle given, in their order; the
// room for them is made before the first is held.
class HeapHolds {
 public:
  explicit HeapHolds(const std::vector<int64_t>& handles) {
    holds_.reserve(handles.size());
    for (int64_t h : handles) holds_.push_back(DMS_HOLDH(&h));
  }
  ~HeapHolds() {
    for (int64_t& hold : holds_) DMS_UNHOLD(&hold);
  }
  HeapHolds(const HeapHolds&) = delete;
  HeapHolds& operator=(const HeapHolds&) = delete;
  // True once the i-th record held was freed.
  bool Freed(std::size_t i) const { return DMS_HFREED(&holds_[i]) != 0; }

 private:
  std::vector<int64_t> holds_;
};

// Removes the record rec from the live container c, which files it under type
// (-1 for a sub-container) and its own name as it now reads: 0, 7 for a
// sub-container that is not empty, 10 when c files it no more (it was removed,
// or another record is filed under its name).
int64_t RemoveFiled(int64_t c, int64_t rec, int64_t type);

// Identity of the library's own item and container records across a call out.
// Each handle has a count that goes up whenever the library frees the item or
// container record at it (Retire, called as the record goes), so a count noted
// before a call tells exactly whether the record is still the one noted, also
// when its handle names a new record of the same kind by then.
void Retire(int64_t handle);

// A count that goes up whenever the store changes the header an item record names
// (a block detached through its retain word, completed with a header, or losing its
// header to another item that takes that header's handle). A block noted while the
// count stood (HeldBlock) is, while it still stands, named by the header noted or by
// none: nothing of it needs reading to know the header to act through.
namespace links {
extern uint64_t relinks;  // kept beside the links (hier_links.cpp)
}  // namespace links
inline uint64_t Relinks() { return links::relinks; }
// Called by the store as it changes the header an item names.
inline void Relinked() { ++links::relinks; }

// An item or container record of the library's own noted across a call out, by
// the count of its handle (Retire): Same() tells whether it is still the record
// noted, also when its handle names a new record by then. Holds nothing: the
// handle may be handed out again meanwhile. A plain value.
class NotedRecord {
 public:
  NotedRecord() = default;
  explicit NotedRecord(int64_t handle);
  int64_t Handle() const { return handle_; }
  // True while the record noted has not been freed since (false for handle 0).
  bool Same() const;

 private:
  int64_t handle_ = 0;
  uint64_t noted_ = 0;  // the handle's count; the count of all frees when not exact
  bool exact_ = false;  // false when no room could be had for the handle's count
};

// A block held across a call out of the hierarchy (a sibling library's function,
// the engine, the database), which may remove it and file a new block that takes
// both its handles, header and item: its header, its item and the item's count
// are noted, and after the call the block is acted on only while it is still the
// one noted. A holder is a plain value, registered nowhere, that may be copied
// and kept in lists; it notes no block for a header that names no item.
class HeldBlock {
 public:
  HeldBlock() = default;
  explicit HeldBlock(int64_t blockHeader);
  // The same for a caller that has just read the item the header names (ItemOf).
  HeldBlock(int64_t blockHeader, int64_t item);
  int64_t Header() const { return header_; }
  // The item noted; 0 when the header named none.
  int64_t Item() const { return item_; }
  // True when the header named an item as it was noted.
  bool Named() const { return item_ != 0; }
  // True while the item noted has not been freed since, and it and the header
  // still name each other.
  bool Live() const;
  // True while the item noted has not been freed since, whatever the header now
  // names (the engine may have freed it, or detached the block).
  bool ItemSame() const;
  // The item noted while Live() and a container files it (the item's word 3 is
  // not 0); 0 otherwise.
  int64_t FiledItem() const;
  // The item noted while it is still the record noted and a container files it,
  // whatever header names it now: the one noted, none (the engine detached the
  // block through its retain word) or a new one (it completed the item again), the
  // header noted freed or not; 0 otherwise. The item is the block the EO form knows,
  // by its container and name.
  int64_t ItemFiled() const;
  // The header that names the item noted now, while it is still the record noted:
  // the one noted, or the one the engine completed it with since (a new one, or
  // the same again); 0 while no header names it (detached through its retain
  // word, or its header freed) and once the item is gone. Whether it is filed is
  // not asked.
  int64_t HeaderNow() const;
  // HeaderNow() while a container files the item (ItemFiled()); 0 otherwise.
  int64_t FiledHeader() const;
  // True when the header names the item noted (the two name each other) while it
  // is still the record noted: the header noted, or one the engine completed the
  // item with since.
  bool NamedBy(int64_t blockHeader) const;
  // True while the store has changed the header of no item since the block was
  // noted (Relinks): the header noted then names the item noted, or no header
  // does, so that HeaderNow() is the header noted or 0 (or the item is gone).
  bool Unrelinked() const { return relinks_ == Relinks(); }

 private:
  int64_t header_ = 0;
  int64_t item_ = 0;
  uint64_t noted_ = 0;     // the item's count; the count of all frees when not exact
  uint64_t relinks_ = 0;   // Relinks() as the block was noted
  bool exact_ = false;     // false when no room could be had for the item's count
};

// The walks begun and not yet ended, so that a walk over a container that goes
// ends there rather than going on in whatever container gets its handle, and an
// end call can tell an open walk of its kind from anything else. They are filed by
// the handles they stand in: a removal or a container that goes costs what the
// walks standing there need, not what every open walk does.
enum class WalkKind { kFlat, kRecursive, kEOStream };
// Notes a new walk's state, whose container (and, for a flat walk, slot table)
// fields are set; false when it cannot be noted (no memory): the walk is then
// refused.
bool NoteWalk(const void* state, WalkKind kind);
// Forgets an open walk of the kind; false, with nothing done, for any other state.
bool ForgetWalk(const void* state, WalkKind kind);
// True for an open walk of the kind: a step reads nothing of any other state (one
// ended already, a walk of another kind, any other pointer).
bool IsOpenWalk(const void* state, WalkKind kind);
// Ends every open walk over the container (its own steps answer nothing more).
void EndWalksOver(int64_t cntr);
// Told by the slot tables (nbSlot_Remove) of a slot about to be emptied, while it
// still holds its record and its links: every open walk standing on it steps back
// to the slot before it in the walk's order, a recursive walk inside a
// sub-container filed there leaves it, and the walks over such a sub-container end.
void SlotLeaving(int64_t table, int64_t slot);
// The types a search for any type tries, in order.
const int64_t* AnyTypeOrder(int* n);
// The slot of an entry of a live container; -1 when none.
int64_t FindSlot(int64_t cntr, const char* name, int64_t type);
// Makes room in a live container's slot table and name pool for one more entry,
// so that filing it allocates nothing it cannot do without: false when memory
// runs out, the container's entries as they were (a table may be left larger).
bool MakeRoom(int64_t cntr);
// Files a record in a live container whose room was made (MakeRoom). Its buckets
// are made larger when due, and kept as they are when the heap yields none.
void File(int64_t cntr, const char* name, int64_t type, int64_t rec);
// Frees a container's slot table and name hash and clears its words 6 and 7.
void FreeTables(int64_t cntr);

// Block-header words.
inline int64_t HeaderWord(int64_t bh, int64_t k) { return IsRecord(bh, k + 1) ? Get(bh, k) : 0; }

// The flat walks of the interface level, also used by the EO stream walk.
int64_t NextHeader(int64_t cntr, int64_t* out, int64_t* itemType, HierIter** iter);

}  // namespace hier
