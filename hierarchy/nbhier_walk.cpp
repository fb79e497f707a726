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
//
// The open walks are filed by the handles they stand in (a flat walk under its
// container and its slot table, a recursive walk under its start container and
// each of its frames under its container's slot table), so that a removal or a
// container that goes meets only the walks standing there, however many walks are
// open elsewhere.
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

// The key a handle is filed under: the walk states hold handles in 32 bits.
int64_t Key(int64_t handle) { return Widen(static_cast<int32_t>(handle)); }

// ---- the open walks by the handles they stand in ------------------------------------

// One walk, or one frame of a recursive walk, on the list of a handle.
struct Entry {
  Entry* prev = nullptr;
  Entry* next = nullptr;
  int64_t key = 0;  // 0: on no list
  void* state = nullptr;
  WalkKind kind = WalkKind::kFlat;
  HierRecFrame* frame = nullptr;  // set for a frame of a recursive walk
};

// Lists of entries by handle. Adding costs a hash lookup (and a map node for a
// handle that had none); dropping an entry costs nothing more than unlinking it,
// and a hash lookup when it was first on its list. A handle with no entries left
// is forgotten, so the lists follow the walks open, not the handles ever walked.
class Filed {
 public:
  bool empty() const { return first_.empty(); }
  // False when memory runs out (nothing is then filed). Handle 0 names nothing a
  // walk could stand in: nothing is filed under it.
  bool Add(Entry* e, int64_t key) {
    if (key == 0) return true;
    Entry** first = nullptr;
    try {
      first = &first_.try_emplace(key, nullptr).first->second;
    } catch (const std::bad_alloc&) {
      return false;
    }
    e->key = key;
    e->prev = nullptr;
    e->next = *first;
    if (e->next) e->next->prev = e;
    *first = e;
    return true;
  }
  void Drop(Entry* e) {
    if (e->key == 0) return;
    if (e->next) e->next->prev = e->prev;
    if (e->prev) {
      e->prev->next = e->next;
    } else if (auto it = first_.find(e->key); it != first_.end()) {
      if (e->next) it->second = e->next; else first_.erase(it);
    }
    *e = Entry{nullptr, nullptr, 0, e->state, e->kind, e->frame};
  }
  // Calls fn for every entry filed under the key. fn may drop the entry it is given
  // and entries under other keys, never another entry under this key.
  template <typename Fn>
  void ForEach(int64_t key, Fn fn) {
    auto it = first_.find(key);
    if (it == first_.end()) return;
    for (Entry* e = it->second; e;) {
      Entry* next = e->next;
      fn(e);
      e = next;
    }
  }

 private:
  std::unordered_map<int64_t, Entry*> first_;
};

// What the walks keep for the process is made in place on first use and never
// destroyed: a walk may be ended while the process shuts down. Making it allocates
// nothing (an empty hash map holds no memory until its first entry), so that a
// process's first walk meets no allocation but those its begin answers 8 for.
template <class T, int kWhich>
T& Lasting() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* made = new (storage) T();
  return *made;
}

// Walks by the container they walk (a recursive walk by its start container).
Filed& ByContainer() { return Lasting<Filed, 0>(); }
// Flat walks by their slot table, frames of recursive walks by their container's.
Filed& BySlotTable() { return Lasting<Filed, 1>(); }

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

// A frame, its node on the stack and its entry under its container's slot table,
// made and freed together. The frame comes first, so its address is the box's.
struct FrameBox {
  HierRecFrame frame;
  HierRecNode node;
  Entry filed;
};

FrameBox* BoxOf(HierRecFrame* f) { return reinterpret_cast<FrameBox*>(f); }

// Enters a live container: false when memory runs out (nothing is then changed).
bool Push(HierRecIter* st, int64_t c) {
  FrameBox* box = new (std::nothrow) FrameBox{};
  if (!box) return false;
  box->frame = {c, -1, 0, 1, -1, 0};  // not begun
  box->filed.state = st;
  box->filed.kind = WalkKind::kRecursive;
  box->filed.frame = &box->frame;
  if (!BySlotTable().Add(&box->filed, Key(TableOf(c)))) {
    delete box;
    return false;
  }
  box->node.frame = &box->frame;
  box->node.next = st->stack;
  st->stack = &box->node;
  return true;
}

void Pop(HierRecIter* st) {
  HierRecNode* n = st->stack;
  if (!n) return;
  st->stack = n->next;
  FrameBox* box = BoxOf(n->frame);
  BySlotTable().Drop(&box->filed);
  delete box;
}

int64_t Depth(const HierRecIter* st) {
  int64_t d = 0;
  for (const HierRecNode* n = st->stack; n; n = n->next) ++d;
  return d;
}

// Slot s of a table is about to be emptied: a frame over the table standing on it
// drops the frames inside it, when it had entered a sub-container there, and
// steps back to the slot before s in its order, as having dealt with it. A frame
// of a walk over all types keeps an index it dealt with, and stands just below
// one it had still to come to. The frames dropped are over other tables (a walk
// has at most one frame over a container).
void FrameSlotLeaving(HierRecIter* st, HierRecFrame* f, int64_t table, int64_t s) {
  if (f->current != s || TableOf(f->cntr) != table) return;
  HierRecNode* n = &BoxOf(f)->node;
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
      if (!IsContainer(rec)) {  // nothing to enter
        MoveOn(f, walkType);
        continue;
      }
      // Without memory for its frame the step answers nothing and the walk stays
      // before the sub-container: the next step tries to enter it again.
      if (!Push(st, rec)) return false;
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

// A walk's entries under its container and, for a flat walk, its slot table.
struct Walk {
  Entry byContainer;
  Entry bySlotTable;
};

// Every walk begun and not yet ended, by its state. Made in place and never
// destroyed, as the lists above.
std::unordered_map<const void*, Walk>& OpenWalks() { return Lasting<std::unordered_map<const void*, Walk>, 2>(); }

void DropEntries(Walk& w) {
  ByContainer().Drop(&w.byContainer);
  BySlotTable().Drop(&w.bySlotTable);
}

}  // namespace

bool NoteWalk(const void* state, WalkKind kind) {
  static const bool observing = (nbSlot_Observe(&SlotLeaving), true);
  auto& walks = OpenWalks();
  Walk* w = nullptr;
  try {
    auto [it, fresh] = walks.try_emplace(state);
    w = &it->second;
    if (!fresh) DropEntries(*w);  // a state freed without its end call: noted afresh
  } catch (const std::bad_alloc&) {
    return false;
  }
  void* st = const_cast<void*>(state);
  w->byContainer.state = w->bySlotTable.state = st;
  w->byContainer.kind = w->bySlotTable.kind = kind;
  int64_t c = 0, table = 0;
  switch (kind) {
    case WalkKind::kFlat:
      c = Widen(static_cast<HierIter*>(st)->cntr);
      table = Widen(static_cast<HierIter*>(st)->slotTable);
      break;
    case WalkKind::kRecursive:
      c = Widen(static_cast<HierRecIter*>(st)->cntr);
      break;
    case WalkKind::kEOStream:
      c = Key(static_cast<EOStreamIter*>(st)->cntr);
      break;
  }
  if (!ByContainer().Add(&w->byContainer, c) || !BySlotTable().Add(&w->bySlotTable, table)) {
    DropEntries(*w);
    walks.erase(state);
    return false;
  }
  return observing;
}

bool IsOpenWalk(const void* state, WalkKind kind) {
  auto& walks = OpenWalks();
  auto it = walks.find(state);
  return it != walks.end() && it->second.byContainer.kind == kind;
}

bool ForgetWalk(const void* state, WalkKind kind) {
  auto& walks = OpenWalks();
  auto it = walks.find(state);
  if (it == walks.end() || it->second.byContainer.kind != kind) return false;
  DropEntries(it->second);
  walks.erase(it);
  return true;
}

void EndWalksOver(int64_t c) {
  if (ByContainer().empty()) return;
  const int32_t low = static_cast<int32_t>(c);
  // Each walk ended here leaves the lists: it meets nothing more.
  ByContainer().ForEach(Key(c), [&](Entry* e) {
    switch (e->kind) {
      case WalkKind::kFlat: {
        // A slot table of 0 matches no container's: every step answers nothing.
        auto* st = static_cast<HierIter*>(e->state);
        if (st->cntr != low) return;
        st->slotTable = 0;
        break;
      }
      case WalkKind::kRecursive: {
        auto* st = static_cast<HierRecIter*>(e->state);
        if (st->cntr != low) return;
        while (st->stack) Pop(st);
        st->startPending = 0;
        break;
      }
      case WalkKind::kEOStream: {
        // Its own walks end by themselves; the walk forgets the container.
        auto* st = static_cast<EOStreamIter*>(e->state);
        if (st->cntr != c) return;
        st->cntr = 0;
        break;
      }
    }
    if (auto it = OpenWalks().find(e->state); it != OpenWalks().end()) DropEntries(it->second);
  });
}

void SlotLeaving(int64_t table, int64_t s) {
  if (ByContainer().empty() && BySlotTable().empty()) return;
  int64_t type = 0;
  int64_t rec = nbSlot_Get(table, s, &type);
  // A container leaving its parent takes the walks over it with it, whether or
  // not its record is freed after.
  if (type == kTypeContainer) EndWalksOver(rec);
  const int32_t low = static_cast<int32_t>(table);
  BySlotTable().ForEach(Key(table), [&](Entry* e) {
    if (e->frame) {
      FrameSlotLeaving(static_cast<HierRecIter*>(e->state), e->frame, table, s);
      return;
    }
    // A flat walk over one type steps back along its chain to the item before the
    // one it returned last; a walk over all types keeps the index.
    auto* st = static_cast<HierIter*>(e->state);
    if (st->slotTable == low && st->last == s && st->type != 0)
      st->last = static_cast<int32_t>(nbSlot_Prev(table, s, st->type));
  });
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
  int64_t table = TableOf(c);
  st->cntr = static_cast<int32_t>(c);
  st->slotTable = static_cast<int32_t>(table);
  st->type = static_cast<int32_t>(type);
  st->last = -1;
  st->current = -1;
  st->following = -1;
  if (!NoteWalk(st, WalkKind::kFlat)) {
    delete st;
    return 8;
  }
  *iter = st;
  return 0;
}

ACP_EXPORT int64_t nbHier_NextItem(int64_t c, int64_t* item, int64_t* itemType, HierIter** iter) {
  Put(item, 0);
  Put(itemType, 0);
  if (iter == nullptr || *iter == nullptr || !IsOpenWalk(*iter, WalkKind::kFlat)) return 0;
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
  if (iter == nullptr || *iter == nullptr) return 0;
  // Anything but an open flat walk (one ended already through a copy of the
  // cell, another kind of walk, any other pointer) is left alone.
  if (!ForgetWalk(*iter, WalkKind::kFlat)) return 9;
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
  if (iter == nullptr || *iter == nullptr || !IsOpenWalk(*iter, WalkKind::kRecursive)) return 0;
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
  if (!ForgetWalk(st, WalkKind::kRecursive)) return 9;  // as a flat walk's end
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
