// Walks over a container: the flat walk over one container's slots and the
// recursive walk over a container and everything below it. Both keep their place
// in a state block on the process heap and meet every item that stays filed,
// whatever is removed or added between their steps.
//
// A walk keeps its place as the slot it last dealt with. The slot table tells the
// walks of every slot about to be emptied (SlotLeaving), while the slot still
// holds its record and its links, and a walk standing on it steps back there and
// then to the slot before it in its order. So a walk never takes a slot that was
// emptied and filled again for the one it stood on, whichever record or handle
// fills it: its places are exact, and no step checks them again. A walk over one
// type follows the type's chain, so items added to the chain are met at its tail;
// a walk over all types goes up the slot indices, so an added item is met when its
// slot lies above the walk's place.
#include <new>
#include <unordered_map>

#include "hierarchy/hier_internal.h"
#include "hierarchy/nbhier_hash.h"

using namespace hier;

static_assert(sizeof(HierIter) == 24);
static_assert(sizeof(HierRecIter) == 32);
static_assert(sizeof(HierRecFrame) == 48);
static_assert(sizeof(HierRecNode) == 16);

namespace {

int64_t Widen(int32_t v) { return static_cast<int64_t>(v); }

int64_t TableOf(int64_t c) { return Get(c, cntr::kSlots); }

// ---- recursive walk -------------------------------------------------------------
//
// A frame stands on a slot of its container: one it has dealt with (descended
// set: the item there was returned, or the sub-container there entered) or one it
// comes to next (descended clear). With no slot, descended set means the frame
// has not begun and clear that it has ended.

struct Pos2 {
  int64_t slot;
  int64_t type;  // the type in that slot; 0 with no slot
};

// The first slot a frame over c comes to: for a typed walk its first item of the
// type, then its sub-containers; for type -1 its sub-containers; for type 0 every
// slot in index order.
Pos2 FirstIn(int64_t c, int64_t walkType) {
  int64_t table = TableOf(c);
  if (walkType > 0) {
    int64_t s = nbSlot_First(table, walkType);
    if (s >= 0) return {s, walkType};
    s = nbSlot_First(table, kTypeContainer);
    return {s, s >= 0 ? kTypeContainer : 0};
  }
  if (walkType == kTypeContainer) {
    int64_t s = nbSlot_First(table, kTypeContainer);
    return {s, s >= 0 ? kTypeContainer : 0};
  }
  int64_t s = nbSlot_First(table, 0);
  int64_t t = 0;
  if (s >= 0) nbSlot_Get(table, s, &t);
  return {s, t};
}

// The slot after `at` in the frame's order. For type 0 `at` is an index, used or
// not.
Pos2 NextIn(int64_t c, Pos2 at, int64_t walkType) {
  int64_t table = TableOf(c);
  if (walkType > 0 && at.type == walkType) {
    int64_t s = nbSlot_Next(table, at.slot, walkType);
    if (s >= 0) return {s, walkType};
    s = nbSlot_First(table, kTypeContainer);
    return {s, s >= 0 ? kTypeContainer : 0};
  }
  if (walkType != 0) {
    int64_t s = nbSlot_Next(table, at.slot, kTypeContainer);
    return {s, s >= 0 ? kTypeContainer : 0};
  }
  int64_t s = nbSlot_Next(table, at.slot, 0);
  int64_t t = 0;
  if (s >= 0) nbSlot_Get(table, s, &t);
  return {s, t};
}

// The slot before `at` in a typed frame's order (type -1 or 1 to 37); no slot
// when `at` comes first.
Pos2 PrevIn(int64_t c, Pos2 at, int64_t walkType) {
  int64_t table = TableOf(c);
  if (at.type == kTypeContainer) {
    int64_t s = nbSlot_Prev(table, at.slot, kTypeContainer);
    if (s >= 0) return {s, kTypeContainer};
    s = walkType > 0 ? nbSlot_Last(table, walkType) : -1;
    return {s, s >= 0 ? walkType : 0};
  }
  int64_t s = nbSlot_Prev(table, at.slot, at.type);
  return {s, s >= 0 ? at.type : 0};
}

// Moves a frame from the slot it dealt with (or from before its first) to the
// slot it comes to next.
void MoveOn(HierRecFrame* f, int64_t walkType) {
  Pos2 at = f->current < 0 ? FirstIn(f->cntr, walkType) : NextIn(f->cntr, {f->current, f->currentType}, walkType);
  f->current = at.slot;
  f->currentType = at.type;
  f->descended = 0;
}

bool Push(HierRecIter* st, int64_t c) {
  HierRecFrame* f = new (std::nothrow) HierRecFrame{};
  HierRecNode* n = new (std::nothrow) HierRecNode{};
  if (!f || !n) {
    delete f;
    delete n;
    return false;
  }
  *f = {c, -1, 0, 1, -1, 0};  // not begun
  n->frame = f;
  n->next = st->stack;
  st->stack = n;
  return true;
}

void Pop(HierRecIter* st) {
  HierRecNode* n = st->stack;
  if (!n) return;
  st->stack = n->next;
  delete n->frame;
  delete n;
}

int64_t Depth(const HierRecIter* st) {
  int64_t d = 0;
  for (const HierRecNode* n = st->stack; n; n = n->next) ++d;
  return d;
}

// Slot s of a table is about to be emptied: the frame standing on it (a walk has
// at most one frame over a container) drops the frames inside it, when it had
// entered a sub-container there, and steps back to the slot before s in its
// order, as having dealt with it. A frame of a walk over all types keeps an index
// it dealt with, and stands just below one it had still to come to.
void FrameSlotLeaving(HierRecIter* st, int64_t table, int64_t s) {
  for (HierRecNode* n = st->stack; n; n = n->next) {
    HierRecFrame* f = n->frame;
    if (f->current != s || TableOf(f->cntr) != table) continue;
    while (st->stack != n) Pop(st);
    if (st->type == 0) {
      if (!f->descended) f->current = s - 1;
      f->currentType = 0;
    } else {
      Pos2 before = PrevIn(f->cntr, {s, f->currentType}, st->type);
      f->current = before.slot;
      f->currentType = before.type;
    }
    f->descended = 1;
    return;
  }
}

struct Step {
  int64_t parent = 0, item = 0, type = 0, depth = 0;
};

bool NextStep(HierRecIter* st, Step* out) {
  const int64_t start = Widen(st->cntr);
  const int64_t walkType = st->type;
  const bool post = st->postOrder != 0;
  const bool returnsContainers = walkType == kTypeContainer || (walkType == 0 && st->withContainers);
  if (!IsContainer(start)) {
    while (st->stack) Pop(st);
    st->startPending = 0;
    return false;
  }
  if (st->startPending && !post) {
    st->startPending = 0;
    *out = {Get(start, cntr::kParent), start, kTypeContainer, 0};
    return true;
  }
  for (;;) {
    if (!st->stack) {
      if (st->startPending && post) {
        st->startPending = 0;
        *out = {Get(start, cntr::kParent), start, kTypeContainer, 0};
        return true;
      }
      return false;
    }
    HierRecFrame* f = st->stack->frame;
    if (f->descended) {  // the innermost frame is done with its slot
      MoveOn(f, walkType);
      continue;
    }
    if (f->current < 0) {
      // The frame has ended: the one above it goes on past the sub-container it
      // had entered, which post-order returns now.
      Pop(st);
      if (!st->stack) continue;
      HierRecFrame* p = st->stack->frame;
      int64_t t = 0;
      int64_t sub = nbSlot_Get(TableOf(p->cntr), p->current, &t);
      MoveOn(p, walkType);
      if (post && returnsContainers && t == kTypeContainer) {
        *out = {p->cntr, sub, kTypeContainer, Depth(st)};
        return true;
      }
      continue;
    }
    int64_t t = 0;
    int64_t rec = nbSlot_Get(TableOf(f->cntr), f->current, &t);
    if (t == kTypeContainer) {
      int64_t depth = Depth(st);
      if (!IsContainer(rec) || !Push(st, rec)) {  // nothing to enter, or no memory
        MoveOn(f, walkType);
        continue;
      }
      f->descended = 1;
      if (!post && returnsContainers) {
        *out = {f->cntr, rec, kTypeContainer, depth};
        return true;
      }
      continue;
    }
    if (t == 0) {  // no item there (the walk's places are kept exact: never met)
      MoveOn(f, walkType);
      continue;
    }
    f->descended = 1;
    *out = {f->cntr, rec, t, Depth(st)};
    return true;
  }
}

template <typename T>
void Put(T* p, int64_t v) {
  if (p) *p = v;
}

}  // namespace

namespace hier {

namespace {
// Kept for the life of the process: a walk may be ended while it shuts down.
std::unordered_map<const void*, WalkKind>& OpenWalks() {
  static auto* walks = new std::unordered_map<const void*, WalkKind>();
  return *walks;
}
}  // namespace

bool NoteWalk(const void* state, WalkKind kind) {
  try {
    OpenWalks().emplace(state, kind);
  } catch (const std::bad_alloc&) {
    return false;
  }
  static const bool observing = (nbSlot_Observe(&SlotLeaving), true);
  return observing;
}

void ForgetWalk(const void* state) {
  if (state) OpenWalks().erase(state);
}

void EndWalksOver(int64_t c) {
  const int32_t low = static_cast<int32_t>(c);
  for (auto& [state, kind] : OpenWalks()) {
    switch (kind) {
      case WalkKind::kFlat: {
        // A slot table of 0 matches no container's: every step answers nothing.
        auto* st = static_cast<HierIter*>(const_cast<void*>(state));
        if (st->cntr == low) st->slotTable = 0;
        break;
      }
      case WalkKind::kRecursive: {
        auto* st = static_cast<HierRecIter*>(const_cast<void*>(state));
        if (st->cntr == low) {
          while (st->stack) Pop(st);
          st->startPending = 0;
        }
        break;
      }
      case WalkKind::kEOStream: {
        // Its own walks end by themselves; the walk forgets the container.
        auto* st = static_cast<EOStreamIter*>(const_cast<void*>(state));
        if (st->cntr == c) st->cntr = 0;
        break;
      }
    }
  }
}

void SlotLeaving(int64_t table, int64_t s) {
  auto& walks = OpenWalks();
  if (walks.empty()) return;
  int64_t type = 0;
  int64_t rec = nbSlot_Get(table, s, &type);
  // A container leaving its parent takes the walks over it with it, whether or
  // not its record is freed after.
  if (type == kTypeContainer) EndWalksOver(rec);
  const int32_t low = static_cast<int32_t>(table);
  for (auto& [state, kind] : walks) {
    switch (kind) {
      case WalkKind::kFlat: {
        // A walk over one type steps back along its chain to the item before the
        // one it returned last; a walk over all types keeps the index.
        auto* st = static_cast<HierIter*>(const_cast<void*>(state));
        if (st->slotTable == low && st->last == s && st->type != 0)
          st->last = static_cast<int32_t>(nbSlot_Prev(table, s, st->type));
        break;
      }
      case WalkKind::kRecursive:
        FrameSlotLeaving(static_cast<HierRecIter*>(const_cast<void*>(state)), table, s);
        break;
      case WalkKind::kEOStream:  // walks through flat walks of its own
        break;
    }
  }
}

int64_t NextHeader(int64_t c, int64_t* out, int64_t* itemType, HierIter** iter) {
  int64_t rec = 0, t = 0;
  while (nbHier_NextItem(c, &rec, &t, iter)) {
    int64_t give = t == kTypeContainer ? rec : HeaderOf(rec);
    if (give == 0) continue;
    Put(out, give);
    Put(itemType, t);
    return 1;
  }
  Put(out, 0);
  Put(itemType, 0);
  return 0;
}

}  // namespace hier

extern "C" {

// ---- flat walk -----------------------------------------------------------------------

ACP_EXPORT int64_t nbHier_BegNext(int64_t c, int64_t type, HierIter** iter) {
  if (iter == nullptr) return 9;
  *iter = nullptr;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  HierIter* st = new (std::nothrow) HierIter{};
  if (!st) return 8;
  if (!NoteWalk(st, WalkKind::kFlat)) {
    delete st;
    return 8;
  }
  int64_t table = TableOf(c);
  st->cntr = static_cast<int32_t>(c);
  st->slotTable = static_cast<int32_t>(table);
  st->type = static_cast<int32_t>(type);
  st->last = -1;
  st->current = -1;
  st->following = -1;
  *iter = st;
  return 0;
}

ACP_EXPORT int64_t nbHier_NextItem(int64_t c, int64_t* item, int64_t* itemType, HierIter** iter) {
  Put(item, 0);
  Put(itemType, 0);
  if (iter == nullptr || *iter == nullptr) return 0;
  HierIter* st = *iter;
  if (Widen(st->cntr) != c || !IsContainer(c)) return 0;
  int64_t table = TableOf(c);
  if (Widen(st->slotTable) != table) return 0;
  // The item after the one returned last: along the type's chain, or for all
  // types at the next used index above it.
  const int64_t type = st->type;
  const int64_t last = st->last;
  int64_t s = type != 0 && last < 0 ? nbSlot_First(table, type) : nbSlot_Next(table, last, type);
  if (s < 0) return 0;
  int64_t t = 0;
  int64_t rec = nbSlot_Get(table, s, &t);
  Put(item, rec);
  Put(itemType, t);
  st->last = static_cast<int32_t>(s);
  return 1;
}

ACP_EXPORT int64_t nbHier_EndNext(int64_t, HierIter** iter) {
  if (iter == nullptr) return 0;
  ForgetWalk(*iter);
  delete *iter;
  *iter = nullptr;
  return 0;
}

ACP_EXPORT int64_t kxHier_BegNext(int64_t c, int64_t type, HierIter** iter) {
  return nbHier_BegNext(c, type, iter);
}

ACP_EXPORT int64_t kxHier_NextItem(int64_t c, int64_t* out, int64_t* itemType, HierIter** iter) {
  return NextHeader(c, out, itemType, iter);
}

ACP_EXPORT int64_t kxHier_EndNext(int64_t c, HierIter** iter) {
  if (iter == nullptr || *iter == nullptr) return 0;
  return nbHier_EndNext(c, iter);
}

// ---- recursive walk ---------------------------------------------------------------------

ACP_EXPORT int64_t nbHier_BegRecNext(int64_t c, int64_t type, int64_t postOrder, int64_t withContainers,
                                     HierRecIter** iter) {
  if (iter == nullptr) return 9;
  *iter = nullptr;
  if (!IsContainer(c)) return 2;
  if (type != 0 && !ValidType(type)) return 9;
  HierRecIter* st = new (std::nothrow) HierRecIter{};
  if (!st) return 8;
  st->cntr = static_cast<int32_t>(c);
  st->withContainers = withContainers != 0;
  st->type = static_cast<int32_t>(type);
  st->zero = 0;
  st->postOrder = postOrder != 0;
  st->startPending = type == kTypeContainer && withContainers != 0;
  st->stack = nullptr;
  if (!Push(st, c)) {
    delete st;
    return 8;
  }
  if (!NoteWalk(st, WalkKind::kRecursive)) {
    while (st->stack) Pop(st);
    delete st;
    return 8;
  }
  *iter = st;
  return 0;
}

ACP_EXPORT int64_t nbHier_RecNextItem(int64_t c, int64_t* parent, int64_t* item, int64_t* itemType,
                                      int64_t* depth, HierRecIter** iter) {
  Put(parent, 0);
  Put(item, 0);
  Put(itemType, 0);
  Put(depth, 0);
  if (iter == nullptr || *iter == nullptr) return 0;
  HierRecIter* st = *iter;
  if (Widen(st->cntr) != c) return 0;
  Step s;
  if (!NextStep(st, &s)) return 0;
  Put(parent, s.parent);
  Put(item, s.item);
  Put(itemType, s.type);
  Put(depth, s.depth);
  return 1;
}

ACP_EXPORT int64_t nbHier_EndRecNext(int64_t, HierRecIter** iter) {
  if (iter == nullptr || *iter == nullptr) return 0;
  HierRecIter* st = *iter;
  ForgetWalk(st);
  while (st->stack) Pop(st);
  delete st;
  *iter = nullptr;
  return 0;
}

ACP_EXPORT int64_t kxHier_BegRecNext(int64_t c, int64_t type, int64_t postOrder, int64_t withContainers,
                                     HierRecIter** iter) {
  return nbHier_BegRecNext(c, type, postOrder, withContainers, iter);
}

ACP_EXPORT int64_t kxHier_RecNextItem(int64_t c, int64_t* parent, int64_t* out, int64_t* itemType,
                                      int64_t* depth, HierRecIter** iter) {
  int64_t p = 0, rec = 0, t = 0, d = 0;
  while (nbHier_RecNextItem(c, &p, &rec, &t, &d, iter)) {
    int64_t give = t == kTypeContainer ? rec : HeaderOf(rec);
    if (give == 0) continue;
    Put(parent, p);
    Put(out, give);
    Put(itemType, t);
    Put(depth, d);
    return 1;
  }
  Put(parent, 0);
  Put(out, 0);
  Put(itemType, 0);
  Put(depth, 0);
  return 0;
}

ACP_EXPORT int64_t kxHier_EndRecNext(int64_t c, HierRecIter** iter) {
  return nbHier_EndRecNext(c, iter);
}

ACP_EXPORT int64_t kxHier_Count(int64_t c, int64_t type, int64_t immediateOnly) {
  return nbHier_Count(c, type, immediateOnly);
}

}  // extern "C"
