// Walks over a container: the flat walk over one container's slots and the
// recursive walk over a container and everything below it. Both keep their place
// in a state block on the process heap and tolerate items being removed or added
// between steps.
#include <new>
#include <unordered_map>
#include <vector>

#include "hierarchy/hier_internal.h"
#include "hierarchy/nbhier_hash.h"

using namespace hier;

static_assert(sizeof(HierIter) == 24);
static_assert(sizeof(HierRecIter) == 32);
static_assert(sizeof(HierRecFrame) == 48);
static_assert(sizeof(HierRecNode) == 16);

namespace {

int64_t Widen(int32_t v) { return static_cast<int64_t>(v); }

int64_t SlotTypeAt(int64_t table, int64_t s) {
  int64_t t = 0;
  nbSlot_Get(table, s, &t);
  return t;
}

// ---- flat walk -----------------------------------------------------------------

bool Qualifies(int64_t table, int64_t s, int64_t type) {
  if (s < 0) return false;
  int64_t t = SlotTypeAt(table, s);
  return type == 0 ? t != 0 : t == type;
}

// ---- recursive walk -------------------------------------------------------------

struct Pos2 {
  int64_t slot;
  int64_t type;  // the type expected there; 0 with no slot
};

int64_t TableOf(int64_t c) { return Get(c, cntr::kSlots); }

// The first slot a frame over c visits: for a typed walk its first item of the
// type, then its sub-containers; for type -1 its sub-containers; for type 0
// every slot in index order.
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
  return {s, s >= 0 ? SlotTypeAt(table, s) : 0};
}

Pos2 NextIn(int64_t c, Pos2 at, int64_t walkType) {
  int64_t table = TableOf(c);
  if (at.slot < 0) return {-1, 0};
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
  return {s, s >= 0 ? SlotTypeAt(table, s) : 0};
}

void SetAt(HierRecFrame* f, Pos2 cur, int64_t walkType) {
  f->current = cur.slot;
  f->currentType = cur.type;
  f->descended = 0;
  Pos2 fol = NextIn(f->cntr, cur, walkType);
  f->following = fol.slot;
  f->followingType = fol.type;
}

void Advance(HierRecFrame* f, int64_t walkType) {
  SetAt(f, NextIn(f->cntr, {f->current, f->currentType}, walkType), walkType);
}

bool Push(HierRecIter* st, int64_t c) {
  HierRecFrame* f = new (std::nothrow) HierRecFrame{};
  HierRecNode* n = new (std::nothrow) HierRecNode{};
  if (!f || !n) {
    delete f;
    delete n;
    return false;
  }
  f->cntr = c;
  SetAt(f, FirstIn(c, st->type), st->type);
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

// Before every step: frames from the outermost inwards stay while their
// container is still a container holding what they expect in their current slot;
// a frame that lost it moves on to its following slot when that still holds what
// was expected there, else it is dropped. Frames inside a moved or dropped frame
// are dropped.
void Revalidate(HierRecIter* st) {
  std::vector<HierRecFrame*> frames;
  for (HierRecNode* n = st->stack; n; n = n->next) frames.push_back(n->frame);
  const std::size_t total = frames.size();
  std::size_t keep = total;
  for (std::size_t k = 0; k < total; ++k) {
    HierRecFrame* f = frames[total - 1 - k];  // outermost first
    int64_t expectedCntr = k == 0 ? Widen(st->cntr) : 0;
    if (k > 0) {
      HierRecFrame* outer = frames[total - k];
      int64_t t = 0;
      expectedCntr = outer->descended ? nbSlot_Get(TableOf(outer->cntr), outer->current, &t) : -1;
    }
    bool live = f->cntr == expectedCntr && IsContainer(f->cntr);
    if (live && (f->current < 0 || SlotTypeAt(TableOf(f->cntr), f->current) == f->currentType))
      continue;
    if (live && f->following >= 0 &&
        SlotTypeAt(TableOf(f->cntr), f->following) == f->followingType) {
      f->current = f->following;
      f->currentType = f->followingType;
      f->following = -1;
      f->followingType = 0;
      f->descended = 0;
      keep = k + 1;
    } else {
      keep = k;
    }
    break;
  }
  for (std::size_t n = total; n > keep; --n) Pop(st);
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
  Revalidate(st);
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
    if (f->current < 0) {
      Pop(st);
      if (!st->stack) continue;
      HierRecFrame* p = st->stack->frame;
      int64_t t = 0;
      int64_t sub = nbSlot_Get(TableOf(p->cntr), p->current, &t);
      Advance(p, walkType);
      if (post && returnsContainers && t == kTypeContainer) {
        *out = {p->cntr, sub, kTypeContainer, Depth(st)};
        return true;
      }
      continue;
    }
    int64_t t = 0;
    int64_t rec = nbSlot_Get(TableOf(f->cntr), f->current, &t);
    if (t == kTypeContainer) {
      if (f->descended || !IsContainer(rec)) {
        // Its frame ended early (dropped, or nothing left to enter).
        bool give = f->descended && post && returnsContainers;
        Advance(f, walkType);
        if (give) {
          *out = {f->cntr, rec, kTypeContainer, Depth(st)};
          return true;
        }
        continue;
      }
      f->descended = 1;
      int64_t depth = Depth(st);
      if (!Push(st, rec)) {
        f->descended = 0;
        Advance(f, walkType);
        continue;
      }
      if (!post && returnsContainers) {
        *out = {f->cntr, rec, kTypeContainer, depth};
        return true;
      }
      continue;
    }
    int64_t depth = Depth(st);
    int64_t parent = f->cntr;
    Advance(f, walkType);
    *out = {parent, rec, t, depth};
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
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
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
  st->current = static_cast<int32_t>(nbSlot_First(table, type));
  st->following = static_cast<int32_t>(st->current >= 0 ? nbSlot_Next(table, st->current, type) : -1);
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
  const int64_t type = st->type;
  int64_t ans = -1;
  if (Qualifies(table, st->current, type)) {
    ans = st->current;
  } else if (Qualifies(table, st->following, type)) {
    ans = st->following;
  } else if (st->last >= 0) {
    // Both slots ahead were emptied: a typed walk goes on along its chain from
    // the last item returned; a walk over all types scans upward from it.
    int64_t s = nbSlot_Next(table, st->last, type);
    if (Qualifies(table, s, type)) ans = s;
  } else {
    // Nothing returned yet: whatever was ahead went, so start from the front.
    int64_t s = nbSlot_First(table, type);
    if (Qualifies(table, s, type)) ans = s;
  }
  if (ans < 0) return 0;
  int64_t t = 0;
  int64_t rec = nbSlot_Get(table, ans, &t);
  Put(item, rec);
  Put(itemType, t);
  st->last = static_cast<int32_t>(ans);
  int64_t cur = nbSlot_Next(table, ans, type);
  st->current = static_cast<int32_t>(cur);
  st->following = static_cast<int32_t>(cur >= 0 ? nbSlot_Next(table, cur, type) : -1);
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
