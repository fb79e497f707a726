// The store of containers and items: adding, finding by name and by dotted path,
// naming, renaming, removing, emptying, deleting and counting.
#include <algorithm>
#include <cstring>
#include <new>
#include <vector>

#include "hierarchy/hier_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/nbhier_hash.h"

using namespace hier;

namespace hier {

bool IsContainer(int64_t h) {
  if (h == 0 || Len(h) < cntr::kWords) return false;
  View c(h);
  if (c[cntr::kMark] != -1) return false;
  int64_t slots = c[cntr::kSlots], names = c[cntr::kHash];
  return slots != 0 && names != 0 && Len(slots) >= slot::kHeaderWords &&
         Len(names) >= hash::kHeaderWords && Get(names, hash::kSlotTable) == slots;
}

int NameLength(const char* name) {
  int n = 0;
  while (n <= kNameChars && name[n] != '\0') ++n;
  return n;
}

bool AddableName(const char* name) {
  if (name == nullptr) return false;
  int n = NameLength(name);
  // A dot separates the segments of a path: a name holding one could never be
  // told from the path it spells.
  return n > 0 && n <= kNameChars && std::memchr(name, '.', static_cast<std::size_t>(n)) == nullptr;
}

bool FindableName(const char* name) { return NameLength(name) <= kNameChars; }

int64_t ItemOf(int64_t bh) {
  if (!IsRecord(bh, 1)) return 0;
  int64_t it = Get(bh, blkhdr::kItem);
  if (it == -1) return -1;
  if (it <= 0 || !IsRecord(it, item::kWords)) return 0;
  View iv(it);
  int64_t type = iv[item::kType];
  return type >= 1 && type <= kMaxType && iv[item::kBlkHdr] == bh ? it : 0;
}

int64_t FiledItemOf(int64_t bh) {
  if (!IsRecord(bh, 1)) return 0;
  int64_t it = Get(bh, blkhdr::kItem);
  if (it <= 0 || !IsRecord(it, item::kWords)) return 0;
  View iv(it);
  int64_t type = iv[item::kType];
  return type >= 1 && type <= kMaxType && iv[item::kBlkHdr] == bh && iv[item::kCntr] != 0 ? it : 0;
}

int64_t HeaderOf(int64_t it) {
  int64_t bh = Get(it, item::kBlkHdr);
  return bh != 0 && IsRecord(bh, 1) && Get(bh, blkhdr::kItem) == it ? bh : 0;
}

namespace {

// The count of each handle whose item or container record the library has freed
// (Retire), as long as the highest handle a holder noted: a handle beyond it was
// never noted, and a holder makes room for its own before it notes it. The frees
// of all records are counted too, for a holder that could get no room.
// Never destroyed, as the links are (hier_links.cpp).
std::vector<uint32_t>& gRetired = *new std::vector<uint32_t>();
uint64_t gRetiredAll = 0;

}  // namespace

void Retire(int64_t handle) {
  ++gRetiredAll;
  if (handle > 0 && static_cast<uint64_t>(handle) < gRetired.size()) ++gRetired[static_cast<std::size_t>(handle)];
}

NotedRecord::NotedRecord(int64_t handle) {
  if (handle <= 0) return;
  handle_ = handle;
  exact_ = CoverHandle(gRetired, handle);
  noted_ = exact_ ? gRetired[static_cast<std::size_t>(handle)] : gRetiredAll;
}

bool NotedRecord::Same() const {
  return handle_ != 0 && noted_ == (exact_ ? gRetired[static_cast<std::size_t>(handle_)] : gRetiredAll);
}

HeldBlock::HeldBlock(int64_t blockHeader) : HeldBlock(blockHeader, ItemOf(blockHeader)) {}

HeldBlock::HeldBlock(int64_t blockHeader, int64_t it) : header_(blockHeader), relinks_(Relinks()) {
  if (it <= 0) return;
  item_ = it;
  exact_ = CoverHandle(gRetired, it);
  noted_ = exact_ ? gRetired[static_cast<std::size_t>(it)] : gRetiredAll;
}

bool HeldBlock::ItemSame() const {
  return item_ != 0 && noted_ == (exact_ ? gRetired[static_cast<std::size_t>(item_)] : gRetiredAll);
}

bool HeldBlock::Live() const {
  if (!ItemSame()) return false;
  // The item is still the record noted, so its words can be read; the block is
  // still the one noted while it and the header name each other (a block removed
  // by its retain word, or a header the engine linked to another item, is not).
  return Get(item_, item::kBlkHdr) == header_ && IsRecord(header_, 1) && Get(header_, blkhdr::kItem) == item_;
}

int64_t HeldBlock::FiledItem() const {
  if (!ItemSame()) return 0;
  // As Live(), with the item's words read through one lookup of it.
  View iv(item_);
  if (iv[item::kBlkHdr] != header_ || iv[item::kCntr] == 0) return 0;
  return IsRecord(header_, 1) && Get(header_, blkhdr::kItem) == item_ ? item_ : 0;
}

int64_t HeldBlock::ItemFiled() const {
  return ItemSame() && Get(item_, item::kCntr) != 0 ? item_ : 0;
}

int64_t HeldBlock::HeaderNow() const { return ItemSame() ? HeaderOf(item_) : 0; }

int64_t HeldBlock::FiledHeader() const {
  if (!ItemSame()) return 0;
  // As HeaderOf, with the item's words read through one lookup of it.
  View iv(item_);
  const int64_t bh = iv[item::kBlkHdr];
  if (bh == 0 || iv[item::kCntr] == 0) return 0;
  return IsRecord(bh, 1) && Get(bh, blkhdr::kItem) == item_ ? bh : 0;
}

bool HeldBlock::NamedBy(int64_t blockHeader) const {
  return item_ != 0 && ItemOf(blockHeader) == item_ && ItemSame();
}

// The any-type order of searches: 1, 2, ..., 31, then -1.
const int64_t* AnyTypeOrder(int* n) {
  static const int64_t order[] = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, -1};
  *n = static_cast<int>(sizeof order / sizeof order[0]);
  return order;
}

// The slot of the entry (type, name) in a live container, -1 when none.
int64_t FindSlot(int64_t c, const char* name, int64_t type) {
  if (!FindableName(name)) return -1;
  return nbHash_Find(Get(c, cntr::kHash), name, type);
}

bool MakeRoom(int64_t c) {
  try {
    int64_t table = Get(c, cntr::kSlots);
    if (nbSlot_IsFull(table)) nbSlot_Grow(table);
    nbHash_Reserve(Get(c, cntr::kHash));
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void File(int64_t c, const char* name, int64_t type, int64_t rec) {
  int64_t s = nbSlot_Insert(Get(c, cntr::kSlots), rec, type);
  int64_t names = Get(c, cntr::kHash);
  nbHash_Grow(names);
  nbHash_Insert(names, name, type, s);
}

void FreeTables(int64_t c) {
  nbHash_Free(Get(c, cntr::kHash));
  Free(Get(c, cntr::kSlots));
  // The record may stay allocated (a container emptied by its parent's
  // nbHier_RemoveAll): it must not go on claiming the freed tables.
  Set(c, cntr::kHash, 0);
  Set(c, cntr::kSlots, 0);
}

// Frees a container's record and the settings record only it links: once the
// container is gone nothing else can reach them.
void FreeContainer(int64_t c) {
  ForgetContainer(c);
  Retire(c);
  Free(Get(c, cntr::kSettings));
  Free(c);
}

}  // namespace hier

namespace {

int64_t FindImm(int64_t c, const char* name, int64_t type, int64_t* foundType) {
  if (!FindableName(name)) return 0;
  View cv(c);
  int64_t table = cv[cntr::kSlots], names = cv[cntr::kHash];
  auto hit = [&](int64_t t) -> int64_t {
    int64_t s = nbHash_Find(names, name, t);
    if (s < 0) return 0;
    int64_t st = 0;
    int64_t rec = nbSlot_Get(table, s, &st);
    *foundType = st;
    return rec;
  };
  if (type != 0) return hit(type);
  int n = 0;
  const int64_t* order = AnyTypeOrder(&n);
  for (int i = 0; i < n; ++i)
    if (int64_t r = hit(order[i])) return r;
  return 0;
}

// One segment looked up in c and, when missed there, in c's sub-plants depth
// first, in filing order. The levels entered are kept on a list of their own, not
// on the call stack, so that any depth of nesting can be searched.
int64_t FindDeep(int64_t c, const char* seg, int64_t type, int64_t* foundType) {
  struct Level {
    int64_t table;
    int64_t next;  // the next sub-container slot to enter, -1 when none
  };
  std::vector<Level> levels;
  for (;;) {
    int64_t ft = 0;
    if (int64_t r = FindImm(c, seg, type, &ft)) {
      *foundType = ft;
      return r;
    }
    int64_t table = Get(c, cntr::kSlots);
    levels.push_back({table, nbSlot_First(table, kTypeContainer)});
    c = 0;
    while (c == 0 && !levels.empty()) {
      Level& level = levels.back();
      if (level.next < 0) {
        levels.pop_back();
        continue;
      }
      int64_t t = 0;
      int64_t sub = nbSlot_Get(level.table, level.next, &t);
      level.next = nbSlot_Next(level.table, level.next, kTypeContainer);
      if (IsContainer(sub) && Get(sub, cntr::kOwner) == 0) c = sub;
    }
    if (c == 0) return 0;
  }
}

// The search for one (non-zero) type from a live container, one segment at a time.
int64_t FindPath(int64_t c, const char* path, int64_t type, int64_t* foundType) {
  for (;;) {
    const char* dot = std::strchr(path, '.');
    std::size_t n = dot ? static_cast<std::size_t>(dot - path) : std::strlen(path);
    if (n > static_cast<std::size_t>(kNameChars)) return 0;
    char seg[kNameChars + 1];
    std::memcpy(seg, path, n);
    seg[n] = '\0';
    int64_t segType = dot ? kTypeContainer : type;
    int64_t ft = 0;
    int64_t hit = FindDeep(c, seg, segType, &ft);
    if (hit == 0) return 0;
    if (!dot) {
      *foundType = ft;
      return hit;
    }
    if (ft != kTypeContainer || !IsContainer(hit)) return 0;
    c = hit;
    path = dot + 1;
  }
}

// The live containers below c (c excluded), each after its parent, in filing
// order depth first.
std::vector<int64_t> ContainersBelow(int64_t c) {
  std::vector<int64_t> below, pending{c};
  while (!pending.empty()) {
    int64_t at = pending.back();
    pending.pop_back();
    if (at != c) below.push_back(at);
    int64_t table = Get(at, cntr::kSlots);
    std::size_t first = pending.size();
    for (int64_t s = nbSlot_First(table, kTypeContainer); s >= 0; s = nbSlot_Next(table, s, kTypeContainer)) {
      int64_t t = 0;
      int64_t sub = nbSlot_Get(table, s, &t);
      if (IsContainer(sub)) pending.push_back(sub);
    }
    // The first in filing order is taken next.
    std::reverse(pending.begin() + static_cast<std::ptrdiff_t>(first), pending.end());
  }
  return below;
}

int64_t CountOwn(int64_t c, int64_t type) {
  int64_t table = Get(c, cntr::kSlots);
  if (type == 0) return GetHi(table, slot::kCount);
  int64_t n = 0;
  for (int64_t s = nbSlot_First(table, type); s >= 0; s = nbSlot_Next(table, s, type)) ++n;
  return n;
}

int64_t CountIn(int64_t c, int64_t type, bool immediate) {
  int64_t n = CountOwn(c, type);
  if (!immediate)
    for (int64_t sub : ContainersBelow(c)) n += CountOwn(sub, type);
  return n;
}

// Empties one live container whose sub-containers were emptied already. The
// records it filed stay allocated, their block headers still naming them, but no
// container files them any more: each forgets its container, which may be freed
// next (nbHier_DeleteHier) and its handle given to a stranger, and a sub-container
// is forgotten wherever a container is kept outside its parent's tables.
void EmptyOne(int64_t c) {
  int64_t table = Get(c, cntr::kSlots);
  for (int64_t s = nbSlot_First(table, 0); s >= 0;) {
    int64_t next = nbSlot_Next(table, s, 0);
    int64_t t = 0;
    int64_t rec = nbSlot_Get(table, s, &t);
    if (t == kTypeContainer) {
      if (IsContainer(rec)) {
        // No longer a container: it leaves the stack, the top word and the walks
        // as a freed one does, and its handle no longer reads as a container's own
        // (word 0 -1) to the block-header queries, which answer for it as for a
        // detached header, just as every container call answers "not a container".
        ForgetContainer(rec);
        FreeTables(rec);
        Set(rec, cntr::kMark, 0);
      }
      if (IsRecord(rec, cntr::kWords)) Set(rec, cntr::kParent, 0);
    } else if (IsRecord(rec, item::kWords)) {
      Set(rec, item::kCntr, 0);
    }
    nbSlot_Remove(table, s);
    s = next;
  }
  nbHash_Clear(Get(c, cntr::kHash));
}

// Removes the entry at slot s of a live container, filed under name and type.
int64_t RemoveAt(int64_t c, int64_t s, const char* name, int64_t type) {
  int64_t table = Get(c, cntr::kSlots);
  int64_t t = 0;
  int64_t rec = nbSlot_Get(table, s, &t);
  bool container = t == kTypeContainer && IsContainer(rec);
  if (container) {
    if (CountIn(rec, 0, true) != 0) return 7;
    FreeTables(rec);
  } else if (t != kTypeContainer) {
    UnlinkHeader(Get(rec, item::kBlkHdr), rec);
  }
  nbHash_Remove(Get(c, cntr::kHash), name, type);
  nbSlot_Remove(table, s);
  if (container) {
    FreeContainer(rec);
  } else {
    Retire(rec);
    Free(rec);
  }
  return 0;
}

}  // namespace

namespace hier {

int64_t RemoveFiled(int64_t c, int64_t rec, int64_t type) {
  if (!IsRecord(rec, kNameWord + 2)) return 10;
  char name[kNameChars + 1];
  ReadName(rec, name);
  int64_t s = FindSlot(c, name, type);
  int64_t t = 0;
  if (s < 0 || nbSlot_Get(Get(c, cntr::kSlots), s, &t) != rec) return 10;
  return RemoveAt(c, s, name, type);
}

}  // namespace hier

extern "C" {

ACP_EXPORT int64_t nbHier_AddHier(int64_t parent, const char* name, int64_t owner, int64_t* cntrOut) {
  int64_t scratch = 0;
  int64_t* out = cntrOut ? cntrOut : &scratch;
  *out = 0;
  if (parent != 0) {
    if (!IsContainer(parent)) return 2;
    if (!AddableName(name)) return 9;
    if (FindSlot(parent, name, kTypeContainer) >= 0) return 3;
  } else {
    if (owner != 0) return 9;
    if (name != nullptr && (NameLength(name) > kNameChars || std::strchr(name, '.') != nullptr)) return 9;
  }
  // The room to file it is made in the parent first: a container that could not
  // be filed is never made.
  if (parent != 0 && !MakeRoom(parent)) return 8;
  // Every record the container keeps is made with it, its settings record too, so
  // that none is made later on a first use, after a caller's burst of records, and
  // holds the heap's top where the burst left it once they are freed. Refused
  // (by the heap, 1, or memory for the library's notes of one, 8), none is made.
  bool noNote = false;
  int64_t c = AllocI(cntr::kWords, &noNote);
  int64_t table = c ? nbSlot_Create(&noNote) : 0;
  int64_t names = table ? nbHash_Create(hash::kRequestedSize, table, &noNote) : 0;
  int64_t settingsRec = names ? AllocM(settings::kIntWords, settings::kRealWords, &noNote) : 0;
  if (settingsRec == 0) {
    nbHash_Free(names);
    Free(table);
    Free(c);
    return noNote ? 8 : 1;
  }
  *out = c;
  Set(c, cntr::kMark, -1);
  WriteName(c, name ? name : "");
  Set(c, cntr::kParent, parent);
  Set(c, cntr::kHash, names);
  Set(c, cntr::kSlots, table);
  Set(c, cntr::kSettings, settingsRec);
  Set(c, cntr::kOwner, owner);
  if (parent != 0) File(parent, name, kTypeContainer, c);
  return 0;
}

ACP_EXPORT int64_t nbHier_AddBlk(int64_t c, const char* name, int64_t type, int64_t blockHeader,
                                 int64_t retain, int64_t* itemOut) {
  int64_t scratch = 0;
  int64_t* out = itemOut ? itemOut : &scratch;
  if (name == nullptr) return 9;
  *out = 0;
  if (!IsContainer(c)) return 2;
  if (!AddableName(name) || type < 1 || type > kMaxType) return 9;
  // A block header is a live record of the engine's that can hold the back-link in
  // its word 0: not a handle the engine freed (or never gave), which the library's
  // next record might take, and not a record of the library's own (a container, an
  // item, a slot table, a name hash or its parts, a settings record), whose word 0
  // linking would overwrite. A stale header whose handle an item took since is one.
  if (blockHeader != 0 && (!Has(blockHeader, 1) || IsContainer(blockHeader) || OwnRecord(blockHeader))) return 9;
  // A header that a filed item names and that names it back is that block's, already
  // set: filing it again would leave that block filed without its header.
  if (blockHeader != 0 && FiledItemOf(blockHeader) != 0) return 3;
  if (!ReserveLink(blockHeader)) return 8;
  int64_t ft = 0;
  int64_t found = FindImm(c, name, type, &ft);
  if (found != 0) {
    if ((HeaderOf(found) != 0 && blockHeader != 0) ||
        (Get(found, item::kRetain) != 0 && retain != 0))
      return 3;
    *out = found;
    if (blockHeader != 0) {
      UnlinkHeader(Get(found, item::kBlkHdr), found);
      Set(found, item::kBlkHdr, blockHeader);
      Relinked();
      LinkHeader(blockHeader, found);
    }
    if (retain != 0) Set(found, item::kRetain, retain);
    return 0;
  }
  // The room to file it first: an item that could not be filed is never made.
  if (!MakeRoom(c)) return 8;
  int64_t it = AllocIForCaller(item::kWords);
  if (it == 0) return 1;
  if (!NoteOwn(it, item::kWords)) {  // no memory to note the item as the library's
    DMS_ATFREE(&it);
    return 8;
  }
  *out = it;
  {
    View iv(it);
    iv[item::kType] = type;
    WriteName(iv, name);
    iv[item::kCntr] = c;
    if (blockHeader != 0) iv[item::kBlkHdr] = blockHeader;
    if (retain != 0) iv[item::kRetain] = retain;
  }
  if (blockHeader != 0) LinkHeader(blockHeader, it);
  File(c, name, type, it);
  return 0;
}

ACP_EXPORT int64_t nbHier_FindImmItem(int64_t c, const char* name, int64_t type, int64_t* foundType) {
  int64_t scratch = 0;
  int64_t* ft = foundType ? foundType : &scratch;
  if (name == nullptr) return 9;
  *ft = 0;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  return FindImm(c, name, type, ft);
}

ACP_EXPORT int64_t nbHier_FindItem(int64_t c, const char* path, int64_t type, int64_t* foundType) {
  int64_t scratch = 0;
  int64_t* ft = foundType ? foundType : &scratch;
  if (path == nullptr) return 9;
  *ft = 0;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  if (type != 0) return FindPath(c, path, type, ft);
  int n = 0;
  const int64_t* order = AnyTypeOrder(&n);
  for (int i = 0; i < n; ++i)
    if (int64_t r = FindPath(c, path, order[i], ft)) return r;
  *ft = 0;
  return 0;
}

ACP_EXPORT int64_t nbHier_GetName(int64_t base, int64_t rec, char* buffer) {
  if (buffer == nullptr) return 9;
  buffer[0] = '\0';
  const int limit = base != 0 ? 11 : 12;
  char names[12][kNameChars + 1];
  int visited = 0;
  for (int64_t r = rec; r != 0 && r != base; r = Get(r, cntr::kParent)) {
    if (!IsRecord(r, cntr::kParent + 1)) return 9;
    if (visited == limit) return 1;
    ReadName(r, names[visited++]);
  }
  std::size_t at = 0;
  for (int i = visited - 1; i >= 0; --i) {
    std::size_t n = std::strlen(names[i]);
    if (n == 0) continue;
    if (at != 0) buffer[at++] = '.';
    std::memcpy(buffer + at, names[i], n);
    at += n;
  }
  buffer[at] = '\0';
  return 0;
}

ACP_EXPORT int64_t nbHier_RenItem(int64_t c, const char* oldName, int64_t type, const char* newName) {
  if (oldName == nullptr || newName == nullptr || type == 0 || !ValidType(type)) return 9;
  if (!AddableName(newName)) return 9;
  if (!IsContainer(c)) return 2;
  int64_t s = FindSlot(c, oldName, type);
  if (s < 0) return 10;
  if (FindSlot(c, newName, type) >= 0) return 3;
  int64_t names = Get(c, cntr::kHash);
  nbHash_Remove(names, oldName, type);
  int64_t t = 0;
  int64_t rec = nbSlot_Get(Get(c, cntr::kSlots), s, &t);
  WriteName(rec, newName);
  nbHash_Insert(names, newName, type, s);
  return 0;
}

ACP_EXPORT int64_t nbHier_RemoveItem(int64_t c, const char* name, int64_t type) {
  if (name == nullptr) return 9;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  int64_t s = type == 0 ? -1 : FindSlot(c, name, type);
  if (s < 0) return 10;
  return RemoveAt(c, s, name, type);
}

ACP_EXPORT int64_t nbHier_RemoveAll(int64_t c) {
  if (!IsContainer(c)) return 2;
  // The deepest first: a container is emptied after everything below it. The list
  // of them is made before anything changes: without memory for it, 8 and nothing
  // removed.
  std::vector<int64_t> below;
  try {
    below = ContainersBelow(c);
  } catch (const std::bad_alloc&) {
    return 8;
  }
  for (auto it = below.rbegin(); it != below.rend(); ++it) EmptyOne(*it);
  EmptyOne(c);
  return 0;
}

ACP_EXPORT int64_t nbHier_DeleteHier(int64_t c) {
  if (!IsContainer(c)) return 2;
  if (nbHier_RemoveAll(c) != 0) return 8;
  // A sub-container leaves its parent's tables first: nothing may stay filed
  // that names a freed record.
  int64_t parent = Get(c, cntr::kParent);
  if (parent != 0 && IsContainer(parent)) {
    char name[kNameChars + 1];
    ReadName(c, name);
    int64_t s = FindSlot(parent, name, kTypeContainer);
    int64_t t = 0;
    if (s >= 0 && nbSlot_Get(Get(parent, cntr::kSlots), s, &t) == c) {
      nbHash_Remove(Get(parent, cntr::kHash), name, kTypeContainer);
      nbSlot_Remove(Get(parent, cntr::kSlots), s);
    }
  }
  FreeTables(c);
  FreeContainer(c);
  return 0;
}

ACP_EXPORT int64_t nbHier_Count(int64_t c, int64_t type, int64_t immediateOnly) {
  if (!IsContainer(c) || (type != 0 && !ValidType(type))) return 0;
  return CountIn(c, type, immediateOnly != 0);
}

ACP_EXPORT int64_t kxHier_ReAddItem(int64_t c, const char* name, int64_t type) {
  if (name == nullptr || type == 0 || !ValidType(type)) return 9;
  if (!IsContainer(c)) return 2;
  int64_t s = FindSlot(c, name, type);
  if (s < 0) return 10;
  int64_t names = Get(c, cntr::kHash);
  nbHash_Remove(names, name, type);
  nbHash_Insert(names, name, type, s);
  return 0;
}

}  // extern "C"
