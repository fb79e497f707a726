// The walk over the streams of a container's EO model: its own streams less those
// that merely pass through connection blocks, then the streams of its immediate
// sub-containers that come in from connection blocks outside them. It goes by
// three flat walks, which keep their places whatever is removed or added between
// steps, and a sub-container that goes ends the walk over its streams: so it
// meets every stream that stays filed, and none of a container that took a
// removed one's handle.
#include <new>

#include "hierarchy/hier_internal.h"

using namespace hier;

static_assert(sizeof(EOStreamIter) == 48);

namespace {

bool IsConnection(int64_t b) { return b != 0 && DMS_ISCNNB(&b) != 0; }
bool ConnectionInside(int64_t b, int64_t x) { return IsConnection(b) && kxBlkHdr_GetCntr(b) == x; }
bool ConnectionOutside(int64_t b, int64_t x) { return IsConnection(b) && kxBlkHdr_GetCntr(b) != x; }

// A stream of the container's own that belongs to its EO model.
bool OwnStreamCounts(int64_t s, int64_t x, int64_t parent) {
  int64_t origin = HeaderWord(s, blkhdr::kSource), other = HeaderWord(s, blkhdr::kDest);
  bool touchesOutside = ConnectionOutside(origin, x) || ConnectionOutside(other, x);
  bool entersInside = ConnectionInside(other, x);
  bool leavesInside = ConnectionInside(origin, x);
  bool crossesOut = leavesInside && ConnectionOutside(other, x);
  return (parent == 0 || !touchesOutside || crossesOut) && (!entersInside || leavesInside);
}

template <typename T>
void Put(T* p, int64_t v) {
  if (p) *p = v;
}

// A step that found no memory: no stream, the walk kept where it was.
int64_t NoMemory(int64_t* stream, int64_t* owner) {
  Put(stream, 0);
  Put(owner, 0);
  return 0;
}

}  // namespace

extern "C" {

ACP_EXPORT int64_t kxHier_EOStream_BegNext(int64_t c, EOStreamIter** iter) {
  if (iter == nullptr) return 9;
  *iter = nullptr;
  if (c == 0 || !IsContainer(c)) return 2;
  EOStreamIter* st = new (std::nothrow) EOStreamIter{};
  if (!st) return 8;
  st->cntr = c;
  st->parent = Get(c, cntr::kParent);
  if (!NoteWalk(st, WalkKind::kEOStream)) {
    delete st;
    return 8;
  }
  // A walk whose first inner walk cannot begin is no walk over nothing.
  if (kxHier_BegNext(c, kTypeStream, &st->streams) != 0) {
    ForgetWalk(st, WalkKind::kEOStream);
    delete st;
    return 8;
  }
  *iter = st;
  return 0;
}

ACP_EXPORT int64_t kxHier_EOStream_NextItem(int64_t c, int64_t* stream, int64_t* owner, EOStreamIter** iter) {
  if (iter == nullptr || *iter == nullptr || !IsOpenWalk(*iter, WalkKind::kEOStream)) return 0;
  EOStreamIter* st = *iter;
  if (st->cntr != c) return 0;
  // An inner walk that cannot begin for want of memory leaves the walk where it
  // was: the step answers 0 and the next step goes on from there.
  while (st->streams) {
    int64_t s = 0, t = 0;
    if (!NextHeader(c, &s, &t, &st->streams)) {
      // The walk over the own streams, spent, is ended only once the walk over
      // the sub-containers has begun (or the container went).
      HierIter* subs = nullptr;
      if (kxHier_BegNext(c, kTypeContainer, &subs) == 8) return NoMemory(stream, owner);
      kxHier_EndNext(c, &st->streams);
      st->subs = subs;
      break;
    }
    if (OwnStreamCounts(s, c, st->parent)) {
      Put(stream, s);
      Put(owner, c);
      return 1;
    }
  }
  while (st->subs) {
    if (!st->subStreams) {
      int64_t sub = 0, t = 0;
      const int32_t place = st->subs->last;  // no call out until it is put back
      if (!NextHeader(c, &sub, &t, &st->subs)) {
        kxHier_EndNext(c, &st->subs);
        st->sub = 0;
        break;
      }
      if (kxHier_BegNext(sub, kTypeStream, &st->subStreams) == 8) {
        st->subs->last = place;  // the sub-container is taken again by the next step
        return NoMemory(stream, owner);
      }
      st->sub = sub;
      continue;
    }
    int64_t s = 0, t = 0;
    if (!NextHeader(st->sub, &s, &t, &st->subStreams)) {
      kxHier_EndNext(st->sub, &st->subStreams);
      continue;
    }
    if (ConnectionOutside(HeaderWord(s, blkhdr::kSource), st->sub)) {
      Put(stream, s);
      Put(owner, st->sub);
      return 1;
    }
  }
  Put(stream, 0);
  Put(owner, 0);
  return 0;
}

ACP_EXPORT int64_t kxHier_EOStream_EndNext(int64_t, EOStreamIter** iter) {
  if (iter == nullptr || *iter == nullptr) return 0;
  EOStreamIter* st = *iter;
  if (!ForgetWalk(st, WalkKind::kEOStream)) return 9;  // as a flat walk's end
  kxHier_EndNext(st->cntr, &st->streams);
  kxHier_EndNext(st->cntr, &st->subs);
  kxHier_EndNext(st->sub, &st->subStreams);
  delete st;
  // The caller's cell is cleared, so a second end, or a step after the end, is
  // harmless.
  *iter = nullptr;
  return 0;
}

ACP_EXPORT int32_t kxHier_ResolveOrig(int32_t block) {
  int64_t b = block;
  if (b == 0) return 0;
  if (!IsConnection(b)) return block;
  int64_t i = 0, r = 0, aux = 0;
  DMS_LOCATM(&b, &i, &r, &aux);
  int64_t n = Len(b);
  if (i == 0 || n <= 17) return block;
  int64_t k = Get(b, 17);
  if (k < 0 || k >= n) return block;
  int64_t via = Get(b, k);
  if (via == 0) return block;
  int64_t origin = HeaderWord(via, blkhdr::kSource);
  if (origin != 0 && !IsConnection(origin)) return static_cast<int32_t>(origin);
  return block;
}

}  // extern "C"
