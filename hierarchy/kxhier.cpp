// The hierarchy as the engine's libraries see it: the top container, lookups that
// hand out block headers, removal, block-header queries, the container settings
// record and its settings, the container stack, and the stream and block
// collectors.
#include <cstring>
#include <new>
#include <vector>

#include "hierarchy/eo_seam.h"
#include "hierarchy/hier_internal.h"
#include "hierarchy/nbhier_hash.h"

using namespace hier;

namespace {

template <typename T>
void Put(T* p, int64_t v) {
  if (p) *p = v;
}

// A found record as the interface hands it out: a container as itself, an item
// as its block header.
int64_t AsHeader(int64_t rec, int64_t foundType) {
  if (rec == 0) return 0;
  return foundType == kTypeContainer ? rec : HeaderOf(rec);
}

// ---- container stack --------------------------------------------------------------
struct StackNode {
  int32_t cntr;
  StackNode* next;
};
static_assert(sizeof(StackNode) == 16);
StackNode* gStack = nullptr;

int64_t StackTop() { return gStack ? static_cast<int64_t>(gStack->cntr) : 0; }

}  // namespace

namespace hier {

namespace {
HeldContainer* gHeld = nullptr;  // the holders alive, newest first
}  // namespace

HeldContainer::HeldContainer(int64_t cntr) : cntr_(cntr), next_(gHeld) {
  if (gHeld) gHeld->prev_ = this;
  gHeld = this;
}

HeldContainer::~HeldContainer() {
  if (prev_) prev_->next_ = next_; else gHeld = next_;
  if (next_) next_->prev_ = prev_;
}

// A stacked container that goes stays on the stack as 0, not a container: the
// engine pops it as before, and nothing answers for whatever record gets its
// handle. The top-container word is cleared so that the next request makes a top,
// and the walks over the container end.
void ForgetContainer(int64_t c) {
  for (StackNode* n = gStack; n; n = n->next)
    if (n->cntr == static_cast<int32_t>(c)) n->cntr = 0;
  if (Get(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP) == c) Set(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP, 0);
  EndWalksOver(c);
  for (HeldContainer* h = gHeld; h; h = h->next_)
    if (h->cntr_ == c) h->gone_ = true;
}

}  // namespace hier

namespace {

// ---- settings ------------------------------------------------------------------------
int64_t SettingsRecord(int64_t c) { return Get(c, cntr::kSettings); }

int64_t Setting(int64_t c, int64_t word) {
  int64_t i = 0, r = 0;
  int64_t code = kxHier_GetHierOffset(c, &i, &r);
  if (code != 0) return code;
  return Get(SettingsRecord(c), word);
}

int64_t SetMode(int64_t c, int64_t word, int64_t value) {
  if (c == 0) return 1;
  if (static_cast<uint64_t>(value) > 2) return 2;
  int64_t i = 0, r = 0;
  int64_t code = kxHier_GetHierOffset(c, &i, &r);
  if (code != 0) return code;
  Set(SettingsRecord(c), word, value);
  return 0;
}

int64_t GetReport(int64_t c, bool ads) {
  if (c == 0) return -1;
  int64_t i = 0, r = 0;
  int64_t code = kxHier_GetHierOffset(c, &i, &r);
  if (code != 0) return code;  // as the mode getters answer it, never split into digits
  int64_t w = Get(SettingsRecord(c), settings::kReport);
  return ads ? w / 10 : w % 10;
}

int64_t SetReport(int64_t c, bool ads, int64_t value) {
  if (static_cast<uint64_t>(value) > 1) return 2;
  if (c == 0) return -1;
  int64_t i = 0, r = 0;
  int64_t code = kxHier_GetHierOffset(c, &i, &r);
  if (code != 0) return code;
  int64_t rec = SettingsRecord(c);
  int64_t w = Get(rec, settings::kReport);
  Set(rec, settings::kReport, ads ? (w % 10) + 10 * value : (w / 10) * 10 + value);
  return 0;
}

int64_t GetMode(int64_t c, int64_t word) {
  if (c == 0) return -1;
  return Setting(c, word);
}

// ---- collectors -------------------------------------------------------------------------

// A list a collector may append to: 0 (a list is made), or a live integer record of
// the caller's. A handle that names no record (a freed one, an unset variable), the
// engine's fixed records, a record the hierarchy keeps or a mixed record (a stream
// record) is none.
bool CallerList(int64_t list) {
  if (list == 0) return true;
  if (list < VXS_FIRST_HANDLE || Pos(list) == 0 || OwnRecord(list)) return false;
  int64_t i = 0, r = 0, aux = 0;
  DMS_LOCATM(&list, &i, &r, &aux);
  return r == 0;
}

// Grows the caller's list (made when *list is 0) by n words, zero-filled; the
// position of the first new word, or -1 with the list as it was when no memory can
// be had.
int64_t GrowList(int64_t* list, int64_t n) {
  try {
    if (*list == 0) {
      *list = AllocIForCaller(n);
      return *list != 0 ? 0 : -1;
    }
    int64_t at = Len(*list);
    ResizeIForCaller(*list, at + n);
    if (Len(*list) == at + n) return at;
    ResizeIForCaller(*list, at);  // a shrink: in place, nothing allocated
  } catch (const std::bad_alloc&) {
  }
  return -1;
}

// Takes back what GrowList added at `at`: the list, when it made it, or its words
// from at.
void ShrinkList(int64_t* list, int64_t at, bool made) {
  if (made) {
    DMS_ATFREE(list);
    *list = 0;
  } else {
    ResizeIForCaller(*list, at);
  }
}

constexpr double kNoValue = 1e35;

std::vector<int64_t> SubContainers(int64_t c) {
  std::vector<int64_t> subs;
  if (!IsContainer(c)) return subs;
  int64_t table = Get(c, cntr::kSlots);
  for (int64_t s = nbSlot_First(table, kTypeContainer); s >= 0; s = nbSlot_Next(table, s, kTypeContainer)) {
    int64_t t = 0;
    subs.push_back(nbSlot_Get(table, s, &t));
  }
  return subs;
}

void AppendHeadersOfType(int64_t c, int64_t type, std::vector<int64_t>* out) {
  if (!IsContainer(c)) return;
  int64_t table = Get(c, cntr::kSlots);
  for (int64_t s = nbSlot_First(table, type); s >= 0; s = nbSlot_Next(table, s, type)) {
    int64_t t = 0;
    int64_t rec = nbSlot_Get(table, s, &t);
    int64_t bh = HeaderOf(rec);
    if (bh != 0) out->push_back(bh);
  }
}

// The stream list of c, worked out before anything is made: a pair for c and every
// container below it in visiting order, each with its entries: its own streams,
// then, as each sub-container is finished, the sub-container's entries, the
// open-ended streams as themselves and every other entry as 0. The levels are kept
// on a list of their own, not on the call stack. Raises std::bad_alloc.
struct StreamPair {
  int64_t cntr;
  std::vector<int64_t> entries;
};
std::vector<StreamPair> StreamPairs(int64_t c) {
  struct Level {
    std::size_t pair;
    std::vector<int64_t> subs;
    std::size_t next;
  };
  std::vector<StreamPair> pairs;
  std::vector<Level> levels;
  auto enter = [&](int64_t at) {
    pairs.push_back({at, {}});
    AppendHeadersOfType(at, kTypeStream, &pairs.back().entries);
    levels.push_back({pairs.size() - 1, SubContainers(at), 0});
  };
  enter(c);
  while (!levels.empty()) {
    Level& level = levels.back();
    if (level.next < level.subs.size()) {
      enter(level.subs[level.next++]);
      continue;
    }
    std::size_t done = level.pair;
    levels.pop_back();
    if (levels.empty()) break;
    std::vector<int64_t>& into = pairs[levels.back().pair].entries;
    for (int64_t bh : pairs[done].entries) {
      bool openEnd = bh != 0 && (HeaderWord(bh, blkhdr::kSource) == 0 || HeaderWord(bh, blkhdr::kDest) == 0);
      into.push_back(openEnd ? bh : 0);
    }
  }
  return pairs;
}

// Appends the pairs of c's stream list to *list and makes their stream records: 1,
// or 8 with the list and the heap as they were when memory runs out.
int64_t FindStreams(int64_t c, int64_t* list) {
  std::vector<StreamPair> pairs;
  std::vector<int64_t> recs;
  try {
    pairs = StreamPairs(c);
    recs.assign(pairs.size(), 0);
  } catch (const std::bad_alloc&) {
    return 8;
  }
  const bool made = *list == 0;
  const int64_t at = GrowList(list, 2 * static_cast<int64_t>(pairs.size()));
  if (at < 0) return 8;
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    const int64_t n = static_cast<int64_t>(pairs[k].entries.size());
    if (n == 0) continue;
    try {
      recs[k] = AllocMForCaller(n, n);
    } catch (const std::bad_alloc&) {
      recs[k] = 0;
    }
    if (recs[k] == 0) {
      for (int64_t& r : recs)
        if (r != 0) DMS_ATFREE(&r);
      ShrinkList(list, at, made);
      return 8;
    }
  }
  for (std::size_t k = 0; k < pairs.size(); ++k) {
    Set(*list, at + 2 * static_cast<int64_t>(k), pairs[k].cntr);
    Set(*list, at + 2 * static_cast<int64_t>(k) + 1, recs[k]);
    for (std::size_t e = 0; e < pairs[k].entries.size(); ++e) {
      Set(recs[k], static_cast<int64_t>(e), pairs[k].entries[e]);
      SetReal(recs[k], static_cast<int64_t>(e), kNoValue);
    }
  }
  return 1;
}

// Appends the block headers of c and of every container below it, in filing order
// depth first: 1, or 8 with the list as it was when memory runs out.
int64_t FindBlocks(int64_t c, int64_t* list) {
  std::vector<int64_t> blocks;
  try {
    std::vector<int64_t> pending{c};
    while (!pending.empty()) {
      int64_t at = pending.back();
      pending.pop_back();
      AppendHeadersOfType(at, kTypeBlock, &blocks);
      std::vector<int64_t> subs = SubContainers(at);
      pending.insert(pending.end(), subs.rbegin(), subs.rend());
    }
  } catch (const std::bad_alloc&) {
    return 8;
  }
  if (blocks.empty()) return 1;
  const int64_t at = GrowList(list, static_cast<int64_t>(blocks.size()));
  if (at < 0) return 8;
  View words(*list);
  for (std::size_t k = 0; k < blocks.size(); ++k) words[at + static_cast<int64_t>(k)] = blocks[k];
  return 1;
}

// Fetches a new container's EO frame. The sibling library may delete the
// container meanwhile: false then, and the container is not handed out.
bool FrameFetchedFor(int64_t c) {
  HeldContainer held(c);
  hier_eo::FetchFrame(c);
  return held.Live();
}

}  // namespace

extern "C" {

// ---- top container and store wrappers -----------------------------------------------------

ACP_EXPORT int64_t kxHier_GetTopCntr(void) {
  int64_t top = Get(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP);
  if (top != 0) return top;
  nbHier_AddHier(0, "", 0, &top);
  if (top == 0) return 0;
  Set(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP, top);
  return FrameFetchedFor(top) ? top : 0;
}

ACP_EXPORT int64_t kxHier_AddHier(int64_t parent, const char* name, int64_t owner, int64_t* cntrOut) {
  int64_t c = 0;
  int64_t code = nbHier_AddHier(parent, name, owner, &c);
  if (c != 0 && !FrameFetchedFor(c)) {
    c = 0;
    code = 1;  // as when the container cannot be made
  }
  Put(cntrOut, c);
  return code;
}

ACP_EXPORT int64_t kxHier_AddBlk(int64_t c, const char* name, int64_t type, int64_t blockHeader) {
  int64_t it = 0;
  return nbHier_AddBlk(c, name, type, blockHeader, 0, &it);
}

ACP_EXPORT int64_t kxHier_FindItem(int64_t c, const char* path, int64_t type, int64_t* foundType) {
  Put(foundType, 0);
  if (path == nullptr) return 9;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  int64_t ft = 0;
  int64_t rec = nbHier_FindItem(c, path, type, &ft);
  if (rec == 0) return 0;
  Put(foundType, ft);
  return AsHeader(rec, ft);
}

ACP_EXPORT int64_t kxHier_FindImmItem(int64_t c, const char* name, int64_t type, int64_t* foundType) {
  Put(foundType, 0);
  if (name == nullptr) return 9;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  int64_t ft = 0;
  int64_t rec = nbHier_FindImmItem(c, name, type, &ft);
  if (rec == 0) return 0;
  Put(foundType, ft);
  return AsHeader(rec, ft);
}

ACP_EXPORT int64_t kxHier_GetName(int64_t base, int64_t blockHeader, char* buffer) {
  if (buffer == nullptr) return 9;
  buffer[0] = '\0';
  int64_t it = ItemOf(blockHeader);
  if (it == 0) return 1;
  return nbHier_GetName(base, it == -1 ? blockHeader : it, buffer);
}

ACP_EXPORT int64_t kxHier_GetCntrName(int64_t c, char* buffer) {
  if (buffer == nullptr) return 9;
  buffer[0] = '\0';
  if (c == 0) c = StackTop();
  if (c == 0) return 1;
  if (!IsContainer(c)) return 2;
  return nbHier_GetName(0, c, buffer);
}

ACP_EXPORT int64_t kxHier_RenItem(int64_t c, const char* oldName, int64_t type, const char* newName) {
  return nbHier_RenItem(c, oldName, type, newName);
}

ACP_EXPORT int64_t kxHier_RemoveItem(int64_t c, const char* name, int64_t type) {
  if (type == 0 || name == nullptr) return 9;
  if (!IsContainer(c)) return 2;
  if (!ValidType(type)) return 9;
  int64_t ft = 0;
  int64_t found = nbHier_FindImmItem(c, name, type, &ft);
  if (found == 0) return 10;
  // A caller let in by a call out of this entry's removal from the EO form (this
  // removal's own, or an update's) leaves the entry to that removal.
  if (hier_eo::BeingRemoved(found)) return 11;
  if (type != kTypeContainer) {
    if (Get(found, item::kRetain) != 0) {
      UnlinkHeader(Get(found, item::kBlkHdr), found);
      Set(found, item::kBlkHdr, 0);
      Relinked();
      return 0;
    }
  } else if (IsContainer(found) && nbHier_Count(found, 0, 1) != 0) {
    return 7;
  }
  // The EO side calls out to the sibling libraries, which may delete the
  // container: nothing is then removed from whatever container has its handle.
  // They may also remove the entry found and file another under its name, or
  // rename it: the entry found is removed, held by its handle, and one that went
  // meanwhile is answered as not found.
  HeldContainer held(c);
  const HeapHold entry(found);
  hier_eo::DeleteItem(c, name, type, found);
  if (!held.Live()) return 2;
  if (entry.Freed()) return 10;
  return RemoveFiled(c, found, type);
}

ACP_EXPORT int64_t kxHier_DeleteHier(int64_t c) { return nbHier_DeleteHier(c); }

ACP_EXPORT int64_t kxHier_GetHierOffset(int64_t c, int64_t* intIndex, int64_t* realIndex) {
  Put(intIndex, 0);
  Put(realIndex, 0);
  if (!IsContainer(c)) return 2;
  int64_t rec = Get(c, cntr::kSettings);
  int64_t i = 0, r = 0, aux = 0;
  if (rec != 0) {
    DMS_LOCATM(&rec, &i, &r, &aux);
  } else {
    // Every container is made with its record (nbHier_AddHier): this only mends
    // one that lost it.
    rec = AllocM(settings::kIntWords, settings::kRealWords);
    if (rec == 0) return 1;  // the heap yields nothing: no settings to give
    Set(c, cntr::kSettings, rec);
    DMS_LOCATM(&rec, &i, &r, &aux);
  }
  Put(intIndex, i);
  Put(realIndex, r);
  return 0;
}

ACP_EXPORT int64_t kxHier_GetFirstObj(int64_t c, int64_t type) {
  if (c == 0) c = StackTop();
  if (type < 1 || type > kMaxType || !IsContainer(c)) return 0;
  int64_t table = Get(c, cntr::kSlots);
  for (int64_t s = nbSlot_First(table, type); s >= 0; s = nbSlot_Next(table, s, type)) {
    int64_t t = 0;
    int64_t bh = HeaderOf(nbSlot_Get(table, s, &t));
    if (bh != 0) return bh;
  }
  return 0;
}

ACP_EXPORT int64_t kxHier_CntrIsSubplant(int64_t c) { return IsContainer(c) && Get(c, cntr::kOwner) == 0 ? 1 : 0; }

ACP_EXPORT int64_t kxHier_FndStreams(int64_t c, int64_t* list) {
  if (list == nullptr) return 1;
  if (!CallerList(*list)) return 9;
  return FindStreams(c, list);
}

ACP_EXPORT int64_t kxHier_FndUOSBlocks(int64_t c, int64_t* list) {
  if (list == nullptr) return 1;
  if (!CallerList(*list)) return 9;
  return FindBlocks(c, list);
}

// ---- block headers -------------------------------------------------------------------------

// An item ItemOf answers is a record of item::kWords words at least: its words
// are read without asking its length again.
ACP_EXPORT int64_t kxBlkHdr_GetCntr(int64_t bh) {
  int64_t it = ItemOf(bh);
  if (it == 0) return 0;
  if (it == -1) return HeaderWord(bh, cntr::kParent);
  return Get(it, item::kCntr);
}

ACP_EXPORT int64_t kxBlkHdr_GetType(int64_t bh) {
  // A null handle, or one that names no record, names no item and has no word 3.
  int64_t it = ItemOf(bh);
  if (it == -1) return kTypeContainer;
  if (it == 0) {
    int64_t w3 = HeaderWord(bh, 3);
    return w3 == -48 ? 101 : w3 == -50 ? 103 : 0;
  }
  return Get(it, item::kType);
}

ACP_EXPORT int64_t kxBlkHdr_GetName(int64_t bh, char* buffer) {
  if (buffer == nullptr) return 9;
  buffer[0] = '\0';
  int64_t it = ItemOf(bh);
  if (it == 0) return 0;
  if (it != -1) {
    ReadName(it, buffer);
  } else if (IsRecord(bh, kNameWord + 2)) {
    ReadName(bh, buffer);
  }
  return 0;
}

ACP_EXPORT int64_t kxBlkHdr_QueryEOState(int64_t bh) {
  int64_t it = ItemOf(bh);
  if (it == 0 || it == -1) return 0;
  return Get(it, item::kEOState);
}

ACP_EXPORT int64_t kxBlkHdr_IsChild(int64_t bh, int64_t c) {
  if (bh == 0) return 0;
  // A parent word that leads back into the chain (a header naming itself) never
  // reaches the top: a container met again ends the walk. One container of the
  // chain is remembered at a time, replaced after spans that double in length.
  int64_t mark = 0, span = 1, run = 0;
  for (int64_t up = kxBlkHdr_GetCntr(bh);; up = HeaderWord(up, cntr::kParent)) {
    if (up == c) return 1;
    if (up == 0 || up == mark) return 0;
    if (++run == span) {
      mark = up;
      span *= 2;
      run = 0;
    }
  }
}

// ---- settings --------------------------------------------------------------------------------

ACP_EXPORT int64_t kxHier_CntrGetMode(int64_t c) { return GetMode(c, settings::kMode); }
ACP_EXPORT int64_t kxHier_CntrSetMode(int64_t c, int64_t v) { return SetMode(c, settings::kMode, v); }
ACP_EXPORT int64_t kxHier_CntrGetUserMode(int64_t c) { return GetMode(c, settings::kUserMode); }
ACP_EXPORT int64_t kxHier_CntrSetUserMode(int64_t c, int64_t v) { return SetMode(c, settings::kUserMode, v); }
ACP_EXPORT int64_t kxHier_CntrGetTogether(int64_t c) { return GetMode(c, settings::kTogether); }
ACP_EXPORT int64_t kxHier_CntrSetTogether(int64_t c, int64_t v) { return SetMode(c, settings::kTogether, v); }
ACP_EXPORT int64_t kxHier_CntrGetUserTogether(int64_t c) { return GetMode(c, settings::kUserTogether); }
ACP_EXPORT int64_t kxHier_CntrSetUserTogether(int64_t c, int64_t v) {
  return SetMode(c, settings::kUserTogether, v);
}
ACP_EXPORT int64_t kxHier_CntrGetProcMode(int64_t c) { return GetMode(c, settings::kProcMode); }
ACP_EXPORT int64_t kxHier_CntrSetProcMode(int64_t c, int64_t v) { return SetMode(c, settings::kProcMode, v); }
ACP_EXPORT int64_t kxHier_CntrGetUserProcMode(int64_t c) { return GetMode(c, settings::kUserProcMode); }
ACP_EXPORT int64_t kxHier_CntrSetUserProcMode(int64_t c, int64_t v) {
  return SetMode(c, settings::kUserProcMode, v);
}
ACP_EXPORT int64_t kxHier_CntrGetStrSumRpt(int64_t c) { return GetReport(c, false); }
ACP_EXPORT int64_t kxHier_CntrSetStrSumRpt(int64_t c, int64_t v) { return SetReport(c, false, v); }
ACP_EXPORT int64_t kxHier_CntrGetStrAdsRpt(int64_t c) { return GetReport(c, true); }
ACP_EXPORT int64_t kxHier_CntrSetStrAdsRpt(int64_t c, int64_t v) { return SetReport(c, true, v); }

// ---- container stack -------------------------------------------------------------------------

ACP_EXPORT int64_t kxHierStk_Init(void) {
  while (gStack) {
    StackNode* n = gStack;
    gStack = n->next;
    delete n;
  }
  return 0;
}

ACP_EXPORT int64_t kxHierStk_Push(int64_t c) {
  StackNode* n = new (std::nothrow) StackNode{static_cast<int32_t>(c), gStack};
  if (!n) return 8;
  gStack = n;
  return 0;
}

ACP_EXPORT int64_t kxHierStk_Pop(void) {
  if (!gStack) return 0;
  StackNode* n = gStack;
  gStack = n->next;
  int64_t c = n->cntr;
  delete n;
  return c;
}

ACP_EXPORT int64_t kxHierStk_Peek(void) { return StackTop(); }
ACP_EXPORT int64_t kxHierStk_IsEmpty(void) { return gStack ? 0 : 1; }
ACP_EXPORT int64_t kxHierStk_Clear(void) { return kxHierStk_Init(); }

}  // extern "C"
