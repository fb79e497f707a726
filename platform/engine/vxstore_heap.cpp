// The engine heap of this stand-in: an integer heap of 64-bit words and a real
// heap of doubles, records named by stable handles, guard words around every
// record, and the test modes (move every record on every allocation, check the
// guards on every call). Freed handles wait in a quarantine of the most recently
// freed ones before they are handed out again, so the per-handle tables hold live
// records and that quarantine, never every handle ever given.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "platform/engine/recording.h"
#include "platform/engine/vxstore_alloc.h"
#include "platform/engine/vxstore.h"

extern "C" {
VXS_API int64_t* ib0 = nullptr;
VXS_API double* b0 = nullptr;
VXS_API DmsPlexBlock DMS_PLEX = {nullptr, nullptr, 0, 0};
VXS_API int64_t DMS_GLOBAL[VXS_GLOBAL_WORDS] = {};
VXS_API char DMS_FNAMES[VXS_FNAMES_BYTES] = {};
}

namespace {

constexpr int64_t kGuard = 0x4B58475541524400LL;   // word before every record, xor handle
constexpr int64_t kCanary = 0x4B5843414E415200LL;  // word after every record, xor handle
constexpr int64_t kLead = 8;                       // words never handed out at the start
constexpr int64_t kMaxHandle = 0x7FFFFFFFLL;
// A heap's spans stay below this many words (more than any address space maps).
constexpr int64_t kMaxSpan = vxalloc::SpanHeap<int64_t>::kMaxWords;
// The least length refused: its span, with the guard and the canary, would reach
// kMaxSpan. A record asked of that length or more can never be had, and is refused
// before its span's size and place are worked out, so that every span computed from
// a length stays below kMaxSpan.
constexpr int64_t kMaxRecordWords = kMaxSpan - 2;
constexpr int64_t kQuarantine = VXS_HANDLE_QUARANTINE;
// Room for every handle the longest quarantine holds and the one waiting to be given.
constexpr std::size_t kQueueRoom = 8192;
static_assert(kQueueRoom > static_cast<std::size_t>(kQuarantine) + 1);

enum Kind : uint8_t { kNone = 0, kInt = 1, kMixed = 2 };

// One part (integer or real) of a record: a span of words [start, start+span)
// holding the guard, `len` words from start+1, the canary, then poison.
struct Part {
  int64_t start = 0;
  int64_t span = 0;
  int64_t len = 0;
  int64_t pos() const { return start + 1; }
};

struct Rec {
  Kind kind = kNone;
  Part ip;
  Part rp;
  uint64_t serial = 0;  // the record's number (vxs_record_serial)
};

using vxalloc::kPoison;  // freed and spare words
using vxalloc::Words;

// One heap of words (integer heap) or doubles (real heap), stored as raw 64-bit
// patterns in either case: the spans of its records and the freed spans among them
// (vxstore_alloc.h), and the other buffer of the move mode.
template <typename T>
struct Arena : vxalloc::SpanHeap<T> {
  using Base = vxalloc::SpanHeap<T>;
  Words<T> spare;  // the other buffer of the move mode, poisoned

  void Clear() {
    Base::Clear(kLead);
    spare.Release(0);
  }
  // After a free: the other buffer of the move mode, when it maps more than twice
  // what the words map (their top fell), keeps what they map. Allocates nothing,
  // never raises.
  void TrimSpare() noexcept {
    if (spare.mapped() > 2 * this->words.mapped()) spare.Trim(0, this->words.mapped());
  }
  // Gives back a peak kept by either buffer that the words in use have not come
  // back to (Words::Age).
  void Age() noexcept {
    this->words.Age();
    spare.Age();
  }
  void Seal(const Part& p, int64_t handle) {
    this->Set(p.start, kGuard ^ handle);
    this->Set(p.pos() + p.len, kCanary ^ handle);
    this->Poison(p.pos() + p.len + 1, p.start + p.span);
  }
};

// The span of a part of `len` words: its guard, its words and its canary, and never
// less than the heap's least span.
inline int64_t SpanOf(int64_t len) { return std::max(len + 2, vxalloc::SpanHeap<int64_t>::kMinSpan); }
// The span a part takes when it must move to grow to `want` words (a span, below
// kMaxSpan): half again its span at least, so that growth in steps stays cheap, and
// below kMaxSpan all the same.
inline int64_t MovedSpan(const Part& p, int64_t want) {
  return std::max(want, std::min(p.span + p.span / 2, kMaxSpan - 1));
}

// Freed handles, oldest first: a ring that grows by doubling and never holds more
// than the handles given out, all below 2^31. The heap reserves room for the whole
// quarantine at set-up, and a new record makes room for every handle given out
// before it takes one, so that a free never grows the ring: it grows only when more
// handles have been given than that (bounded by the most records live at once plus
// the quarantine), never while a long run settles.
class HandleQueue {
 public:
  void Reserve(std::size_t n) {
    if (n > ring_.size()) Grow(std::max(n, ring_.size() * 2));
  }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  void clear() {
    head_ = 0;
    n_ = 0;
  }
  void push(int64_t h) {
    if (n_ == ring_.size()) Grow(std::max<std::size_t>(64, ring_.size() * 2));
    ring_[(head_ + n_) % ring_.size()] = static_cast<int32_t>(h);
    ++n_;
  }
  int64_t pop() {
    int64_t h = ring_[head_];
    head_ = (head_ + 1) % ring_.size();
    --n_;
    return h;
  }
  // The k-th oldest.
  int64_t at(std::size_t k) const { return ring_[(head_ + k) % ring_.size()]; }

 private:
  void Grow(std::size_t size) {
    std::vector<int32_t> bigger(size);
    for (std::size_t k = 0; k < n_; ++k) bigger[k] = static_cast<int32_t>(at(k));
    ring_.swap(bigger);
    head_ = 0;
  }
  std::vector<int32_t> ring_;
  std::size_t head_ = 0;
  std::size_t n_ = 0;
};

// By handle: the holds standing on it and the frees of the records made at it,
// which tell a holder whether its record was freed (a handle is freed at most once
// while held, as it is given to no one while held).
struct HoldSlot {
  uint32_t holds = 0;
  uint32_t frees = 0;  // counted modulo 2^31
  bool parked = false;  // freed while held: waits for the last hold to end
};

struct State {
  bool ready = false;
  unsigned modes = 0;
  bool modesFromEnv = false;
  Arena<int64_t> ih;
  Arena<double> rh;
  Words<Rec> recs;  // by handle
  Words<int64_t> ipos;  // by handle: position of the integer part, 0 for none
  Words<HoldSlot> holds;  // by handle, as long as recs
  int64_t parked = 0;     // handles freed while held, waiting for their holds to end
  int64_t nextHandle = VXS_FIRST_HANDLE;  // the lowest handle never given
  // Every freed handle not yet given again, oldest first; the newest `quarantine`
  // of them are refused, the older ones are given before a fresh one.
  HandleQueue freed;
  std::size_t quarantine = kQuarantine;
  int64_t liveRecords = 0;
  uint64_t serials = 0;  // the records made in the process (a reset keeps counting)
  int64_t failAfter = -1;
  bool failOnce = false;  // the refusal after failAfter is the only one
  int64_t growthFailAfter = -1;  // growths of a heap's words before one is refused
  int64_t regrowFailAfter = -1;  // resizes that grow a record before one is refused
  std::unordered_set<int64_t> cnnb[2];
  VxsCounters counters = {};
  bool inCheck = false;
  // Frees and resizes (DMS_ATFREE, DMS_RALOCI, DMS_RALOCM), of either heap, until
  // both heaps' kept peaks are next looked at: a program that frees or resizes only
  // integer records ages the real heap too.
  int64_t untilAge = vxalloc::SpanHeap<int64_t>::kFreesPerAge;
  // The heaps whose words the call under way grew (bit 0 the integer heap's, bit 1
  // the real heap's), and what they were before: a call refused after growing one
  // heap gives back what it grew (GiveBackGrowth).
  unsigned grown = 0;
  Words<int64_t>::Mark intsBefore = {};
  Words<double>::Mark realsBefore = {};
};

// Never destroyed: the heap outlives every caller.
State* gState = nullptr;

// The heap's state, made on the first call (off the path of every other).
__attribute__((noinline, cold)) State& NewState() {
  gState = new State();
  return *gState;
}
// Inlined in every call: the allocation and free paths each ask for it several times.
__attribute__((always_inline)) inline State& S() {
  State* s = gState;
  if (__builtin_expect(s != nullptr, 1)) return *s;
  return NewState();
}

// One free or resize of either heap: every so many, both heaps' kept peaks are looked at.
__attribute__((noinline, cold)) void AgeHeaps(State& s) noexcept {
  s.untilAge = vxalloc::SpanHeap<int64_t>::kFreesPerAge;
  s.ih.Age();
  s.rh.Age();
}
inline void Freed(State& s) noexcept {
  if (__builtin_expect(--s.untilAge == 0, 0)) AgeHeaps(s);
}

// Keeps the compact position table in step with a record's integer part.
void Track(int64_t h) {
  State& s = S();
  if (h >= static_cast<int64_t>(s.ipos.size())) s.ipos.resize(static_cast<std::size_t>(h) + 1, 0);
  const Rec& r = s.recs[static_cast<std::size_t>(h)];
  s.ipos[static_cast<std::size_t>(h)] = r.kind == kNone ? 0 : r.ip.pos();
}

void Publish() {
  State& s = S();
  ib0 = s.ih.words.data();
  b0 = s.rh.words.data();
  DMS_PLEX.ib = ib0;
  DMS_PLEX.rb = b0;
  DMS_PLEX.iwords = s.ih.top();
  DMS_PLEX.rwords = s.rh.top();
}

// VXSTORE_QUARANTINE: a whole number of handles from 0 to VXS_HANDLE_QUARANTINE;
// anything else leaves the quarantine as it is.
bool QuarantineFromEnv(std::size_t* n) {
  const char* e = std::getenv("VXSTORE_QUARANTINE");
  if (!e || !*e) return false;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(e, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > kQuarantine) return false;
  *n = static_cast<std::size_t>(v);
  return true;
}

unsigned ModesFromEnv(bool* given) {
  const char* e = std::getenv("VXSTORE_MODES");
  *given = e != nullptr;
  unsigned m = 0;
  if (e) {
    std::string v(e);
    if (v.find("move") != std::string::npos) m |= VXS_MODE_MOVE;
    if (v.find("guard") != std::string::npos) m |= VXS_MODE_GUARD;
  }
  return m;
}

// The oldest freed handle once more than the quarantine wait, else a fresh one. So
// handles given out so far = live records + waiting handles <= peak live +
// quarantine (+ the engine's own), and a freed handle is refused until the
// quarantine's number more have been freed after it. None (0) once 2^31 - 16
// handles are live or in quarantine.
int64_t NextHandle() {
  State& s = S();
  if (s.freed.size() > s.quarantine) return s.freed.at(0);
  if (s.nextHandle <= kMaxHandle) return s.nextHandle;
  return 0;
}
// Gives the handle NextHandle answered.
void TakeNextHandle() {
  State& s = S();
  if (s.freed.size() > s.quarantine) {
    s.freed.pop();
  } else {
    ++s.nextHandle;
  }
}

// The record a handle names, or null. Inlined in every call: the reads (DMS_LENTHI,
// DMS_LENTHM, DMS_LOCATM) are little more than this, and a call to it would cost
// them a fifth again.
__attribute__((always_inline)) inline Rec* Find(State& s, int64_t h) {
  if (h <= 0 || h >= static_cast<int64_t>(s.recs.size())) return nullptr;
  Rec& r = s.recs[h];
  return r.kind == kNone ? nullptr : &r;
}

[[noreturn]] __attribute__((noinline, cold)) void NoRoomForRecord() { throw std::bad_alloc(); }

// The words a record may be given: none for a negative length; raises
// std::bad_alloc for a length no heap can hold (kMaxRecordWords or more).
inline int64_t RecordWords(int64_t len) {
  if (__builtin_expect(len >= kMaxRecordWords, 0)) NoRoomForRecord();
  return std::max<int64_t>(len, 0);
}

// A new part of `len` words, zero-filled and sealed. Raises std::bad_alloc with
// nothing changed.
template <typename T>
Part MakePart(Arena<T>& a, int64_t len, int64_t handle) {
  Part p;
  p.len = len;
  p.start = a.Take(SpanOf(len), &p.span);
  std::fill(a.words.data() + p.pos(), a.words.data() + p.pos() + len, T{});
  a.Seal(p, handle);
  return p;
}

// The words a heap must have room for, beyond its top, so that resizing part p to
// `len` words (from RecordWords) cannot fail: the room the resize takes, in place,
// at the top or at a new place (none where a freed span holds it). A part that
// moves takes half again its span as headroom. When `tight` (the heap's words cannot
// grow), a part moves, at the top too, taking only what it asks.
template <typename T>
int64_t ResizeRoom(const Arena<T>& a, const Part& p, int64_t len, bool tight) {
  const int64_t want = SpanOf(len);
  if (want <= p.span) return 0;
  return a.GrowNeeds(p.start, p.span, want, tight ? want : MovedSpan(p, want), tight);
}

template <typename T>
void ResizePart(Arena<T>& a, Part& p, int64_t len, int64_t handle, bool tight) {
  T* w = a.words.data();
  const int64_t want = SpanOf(len);
  if (want <= p.span) {  // fits in place
    std::fill(w + p.pos() + p.len, w + p.pos() + std::max(len, p.len), T{});
    p.len = len;
    const int64_t span = p.span;
    // A part shrunk to half its span or less gives the rest back.
    if (want <= span / 2) p.span = want;
    a.Seal(p, handle);
    if (p.span != span) {
      a.Give(p.start + p.span, span - p.span);
    }
    return;
  }
  int64_t got = 0;
  if (a.Grow(p.start, p.span, want, &got, tight)) {  // into the freed span after it, or at the top
    w = a.words.data();
    std::fill(w + p.pos() + p.len, w + p.pos() + len, T{});
    p.span = got;
    p.len = len;
    a.Seal(p, handle);
    return;
  }
  Part q;
  q.start = a.Take(tight ? want : MovedSpan(p, want), &q.span);
  q.len = len;
  w = a.words.data();
  std::copy(w + p.pos(), w + p.pos() + p.len, w + q.pos());
  std::fill(w + q.pos() + p.len, w + q.pos() + len, T{});
  a.Seal(q, handle);
  a.Give(p.start, p.span);
  p = q;
}

// The move mode: every live record to a new place in the other buffer, ordered
// by handle ascending or descending in turn, after a lead that changes each time.
template <typename T>
void MoveAll(Arena<T>& a, Words<Rec>& recs, bool real, int64_t round) {
  Words<T> fresh;
  fresh.swap(a.spare);
  int64_t need = kLead + 16;
  for (const Rec& r : recs)
    if (r.kind != kNone && (!real || r.kind == kMixed)) need += (real ? r.rp.span : r.ip.span);
  try {
    fresh.assign(static_cast<std::size_t>(std::max<int64_t>(need + 16, 1024)), Arena<T>::Enc(kPoison));
  } catch (const std::bad_alloc&) {
    // The other buffer stays the heap's, its mapping and what it counted with it.
    fresh.swap(a.spare);
    throw;
  }
  int64_t at = kLead + (round % 7);
  auto place = [&](int64_t h) {
    Rec& r = recs[h];
    if (r.kind == kNone || (real && r.kind != kMixed)) return;
    Part& p = real ? r.rp : r.ip;
    // Each record keeps the size of its span (its slack stays poison).
    Part q;
    q.start = at;
    q.len = p.len;
    q.span = p.span;
    for (int64_t i = -1; i <= p.len; ++i) fresh[q.pos() + i] = a.words[p.pos() + i];
    at += q.span;
    p = q;
  };
  int64_t n = static_cast<int64_t>(recs.size());
  if (round & 1) {
    for (int64_t h = n - 1; h > 0; --h) place(h);
  } else {
    for (int64_t h = 1; h < n; ++h) place(h);
  }
  std::fill(a.words.begin(), a.words.end(), Arena<T>::Enc(kPoison));
  a.spare.swap(a.words);
  a.words.swap(fresh);
  a.Packed(at);  // no span is freed now
  // A buffer mapping more than four times the words now in use keeps twice them:
  // after a peak both follow the live records.
  const std::size_t used = a.words.size();
  if (a.words.mapped() > 4 * used) a.words.Trim(used, 2 * used);
  if (a.spare.mapped() > 4 * used) a.spare.Trim(0, 2 * used);
}

void CheckOrDie();

void AfterAlloc() {
  State& s = S();
  if (s.modes & VXS_MODE_MOVE) {
    int64_t round = s.counters.moves++;
    // A heap that cannot have the memory of its other buffer stays as it is: the
    // records are where they were, which the call's caller must allow for anyway.
    try {
      MoveAll(s.ih, s.recs, false, round);
    } catch (const std::bad_alloc&) {
    }
    try {
      MoveAll(s.rh, s.recs, true, round);
    } catch (const std::bad_alloc&) {
    }
    for (std::size_t h = 1; h < s.recs.size(); ++h) Track(static_cast<int64_t>(h));
  }
  Publish();
  if (s.modes & VXS_MODE_GUARD) CheckOrDie();
}

void Setup() {
  State& s = S();
  bool given = false;
  unsigned envModes = ModesFromEnv(&given);
  if (given) s.modes = envModes;
  s.ih.Clear();
  s.rh.Clear();
  s.recs.assign(VXS_FIRST_HANDLE, Rec{});
  s.ipos.assign(VXS_FIRST_HANDLE, 0);
  s.holds.assign(VXS_FIRST_HANDLE, HoldSlot{});
  s.parked = 0;
  s.nextHandle = VXS_FIRST_HANDLE;
  s.freed.clear();
  s.freed.Reserve(kQueueRoom);
  QuarantineFromEnv(&s.quarantine);
  s.liveRecords = 0;
  s.failAfter = -1;
  s.failOnce = false;
  s.growthFailAfter = -1;
  s.regrowFailAfter = -1;
  s.cnnb[0].clear();
  s.cnnb[1].clear();
  s.counters = VxsCounters{};
  std::memset(DMS_GLOBAL, 0, sizeof DMS_GLOBAL);
  std::memset(DMS_FNAMES, 0, sizeof DMS_FNAMES);
  // The engine's own records.
  const int64_t engine[][2] = {{VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_WORDS},
                               {VXS_PARAM_RECORD, VXS_PARAM_RECORD_WORDS}};
  for (const auto& e : engine) {
    Rec& r = s.recs[e[0]];
    r.kind = kInt;
    r.ip = MakePart(s.ih, e[1], e[0]);
    r.serial = ++s.serials;
    Track(e[0]);
    ++s.liveRecords;
  }
  s.ready = true;
  Publish();
}

// Set-up on the first call, off the path of every other: the reads stay a few
// instructions, with no registers saved for a call they never make.
__attribute__((noinline, cold)) State& SetupNow() {
  Setup();
  return *gState;
}
__attribute__((always_inline)) inline State& Ready() {
  State* s = gState;
  if (__builtin_expect(s != nullptr && s->ready, 1)) return *s;
  return SetupNow();
}

__attribute__((constructor)) void SetupAtLoad() { Ready(); }

bool AllocationFails() {
  State& s = S();
  if (s.failAfter < 0) return false;
  if (s.failAfter == 0) {
    if (s.failOnce) s.failAfter = -1;
    return true;
  }
  --s.failAfter;
  return false;
}

// The words of a heap as they were before the call under way first grew them.
template <typename T>
void NoteGrowth(State& s, Arena<T>& a) {
  const unsigned bit = std::is_same_v<T, double> ? 2u : 1u;
  if (s.grown & bit) return;
  s.grown |= bit;
  if constexpr (std::is_same_v<T, double>) {
    s.realsBefore = a.words.Marked();
  } else {
    s.intsBefore = a.words.Marked();
  }
}

// A call that may grow the heaps' words starts: none grown yet.
inline void GrowthStarts(State& s) { s.grown = 0; }

// The call under way is refused: the words it grew in either heap go back, those in
// use included, so that a refusal leaves the heaps' memory, and what a check walks,
// as they were. Allocates nothing, never raises.
__attribute__((cold)) void GiveBackGrowth(State& s) noexcept {
  if (s.grown & 1u) s.ih.words.Restore(s.intsBefore);
  if (s.grown & 2u) s.rh.words.Restore(s.realsBefore);
  s.grown = 0;
}

// Room in a heap for `words` more words beyond its top; raises std::bad_alloc with
// nothing changed but the place of the heap's words, which may have moved.
template <typename T>
void MakeRoom(Arena<T>& a, int64_t words) {
  State& s = S();
  const int64_t need = a.top() + words;
  if (need <= static_cast<int64_t>(a.words.size())) return;
  if (s.growthFailAfter >= 0 && s.growthFailAfter-- == 0) throw std::bad_alloc();
  NoteGrowth(s, a);
  a.Ensure(need);
}

// Room for resizing part p to `len` words (ResizeRoom). When the heap's words cannot
// grow for the headroom of a move, or for a part at the top to grow there, but a
// freed span holds the part as long as it asks, the part moves there without
// headroom: the answer is then true (tight).
// Raises std::bad_alloc, nothing changed but the place of the words, otherwise.
template <typename T>
bool MakeResizeRoom(Arena<T>& a, const Part& p, int64_t len) {
  try {
    MakeRoom(a, ResizeRoom(a, p, len, false));
    return false;
  } catch (const std::bad_alloc&) {
    if (a.top() + ResizeRoom(a, p, len, true) > static_cast<int64_t>(a.words.size())) throw;
  }
  return true;
}

// Room in a heap for a new span of `want` words: none when a freed span holds it,
// so that a record that fits one is made whether or not the heap's words can grow.
// The first fit of the span lists is looked for first; only when the words cannot
// grow is want's whole list looked through, before the call is refused.
template <typename T>
void MakeRoomToTake(Arena<T>& a, int64_t want) {
  if (a.top() + want <= static_cast<int64_t>(a.words.size())) return;  // room at the top already
  try {
    MakeRoom(a, a.TakeNeeds(want));
  } catch (const std::bad_alloc&) {
    if (!a.HoldsFree(want)) throw;
  }
}

// A resize that grows a part of its record: counted, and refused when a test asks,
// before anything changes.
void Regrowing(bool grows) {
  if (!grows) return;
  State& s = S();
  ++s.counters.regrows;
  if (s.regrowFailAfter >= 0 && s.regrowFailAfter-- == 0) throw std::bad_alloc();
}

// Every room the record needs (and its free will need) is made before the
// handle is taken and the record is noted: a refusal on the way raises
// std::bad_alloc and leaves the heap as it was.
int64_t NewRecord(Kind kind, int64_t nint, int64_t nreal) {
  State& s = S();
  if (AllocationFails()) return 0;
  nint = RecordWords(nint);
  nreal = RecordWords(nreal);
  int64_t h = NextHandle();
  if (h == 0) return 0;
  // The freed ones have room for every handle given out, this one included, so
  // that a free or the end of a hold allocates nothing.
  s.freed.Reserve(static_cast<std::size_t>(std::max(s.nextHandle, h + 1) - VXS_FIRST_HANDLE));
  // Each table grows on its own account, the holds first: a growth that fails
  // leaves the holds at least as long as the records, never the other way round.
  const std::size_t need = static_cast<std::size_t>(h) + 1;
  if (s.holds.size() < need) s.holds.resize(need, HoldSlot{});
  if (s.recs.size() < need) s.recs.resize(need, Rec{});
  if (s.ipos.size() < need) s.ipos.resize(need, 0);
  // Room in both heaps before either part is made: neither can fail then.
  GrowthStarts(s);
  try {
    MakeRoomToTake(s.ih, SpanOf(nint));
    if (kind == kMixed) MakeRoomToTake(s.rh, SpanOf(nreal));
  } catch (const std::bad_alloc&) {
    GiveBackGrowth(s);
    throw;
  }
  Part ip = MakePart(s.ih, nint, h);
  Part rp;
  if (kind == kMixed) rp = MakePart(s.rh, nreal, h);
  TakeNextHandle();
  Rec& r = s.recs[h];
  r.kind = kind;
  r.ip = ip;
  r.rp = rp;
  r.serial = ++s.serials;
  Track(h);
  ++s.liveRecords;
  return h;
}

// NewRecord, or 0 when no memory can be had for the heap's bookkeeping: the heap
// yields none, as when it has run out. The heaps' words may have moved all the same.
int64_t NewRecordOrNone(Kind kind, int64_t nint, int64_t nreal) {
  try {
    return NewRecord(kind, nint, nreal);
  } catch (const std::bad_alloc&) {
    Publish();
    return 0;
  }
}

// ---- integrity ------------------------------------------------------------------

template <typename T>
bool CheckArena(const Arena<T>& a, const Words<Rec>& recs, bool real, std::string* why) {
  std::vector<std::pair<int64_t, int64_t>> spans;  // start, end
  auto at = [&](int64_t i) { return Arena<T>::Dec(a.words[i]); };
  for (std::size_t h = 1; h < recs.size(); ++h) {
    const Rec& r = recs[h];
    if (r.kind == kNone || (real && r.kind != kMixed)) continue;
    const Part& p = real ? r.rp : r.ip;
    if (p.start < kLead || p.start + p.span > a.top() || SpanOf(p.len) > p.span) {
      *why = "record " + std::to_string(h) + " lies outside its heap";
      return false;
    }
    if (at(p.start) != (kGuard ^ static_cast<int64_t>(h))) {
      *why = "guard word before record " + std::to_string(h) + " overwritten";
      return false;
    }
    if (at(p.pos() + p.len) != (kCanary ^ static_cast<int64_t>(h))) {
      *why = "canary after record " + std::to_string(h) + " (" + std::to_string(p.len) +
             (real ? " real" : " integer") + " words) overwritten";
      return false;
    }
    for (int64_t i = p.pos() + p.len + 1; i < p.start + p.span; ++i)
      if (at(i) != kPoison) {
        *why = "slack after record " + std::to_string(h) + " written";
        return false;
      }
    spans.emplace_back(p.start, p.start + p.span);
  }
  if (!a.Check(why)) return false;
  bool freedSound = true;
  a.ForEachFree([&](int64_t start, int64_t span) {
    if (freedSound && !a.FreeIntact(start, span)) {
      *why = std::string(real ? "real" : "integer") + " words of a freed record at " + std::to_string(start) +
             " written";
      freedSound = false;
    }
    spans.emplace_back(start, start + span);
  });
  if (!freedSound) return false;
  std::sort(spans.begin(), spans.end());
  for (std::size_t i = 1; i < spans.size(); ++i)
    if (spans[i].first < spans[i - 1].second) {
      *why = "records overlap";
      return false;
    }
  for (int64_t i = a.top(); i < static_cast<int64_t>(a.words.size()); ++i)
    if (at(i) != kPoison) {
      *why = std::string(real ? "real" : "integer") + " word " + std::to_string(i) +
             " beyond the last record written";
      return false;
    }
  return true;
}

bool CheckAll(std::string* why) {
  State& s = S();
  int64_t live = 0;
  for (const Rec& r : s.recs)
    if (r.kind != kNone) ++live;
  if (live != s.liveRecords) {
    *why = "live-record count out of step";
    return false;
  }
  for (std::size_t h = 0; h < s.recs.size(); ++h) {
    int64_t want = s.recs[h].kind == kNone ? 0 : s.recs[h].ip.pos();
    int64_t have = h < s.ipos.size() ? s.ipos[h] : 0;
    if (want != have) {
      *why = "position table out of step for record " + std::to_string(h);
      return false;
    }
  }
  // Every handle given is either live or waiting once among the freed ones, and a
  // waiting handle names no record.
  if (static_cast<int64_t>(s.recs.size()) < s.nextHandle) {
    *why = "handle table shorter than the handles given";
    return false;
  }
  std::vector<bool> waiting(static_cast<std::size_t>(s.nextHandle), false);
  for (std::size_t k = 0; k < s.freed.size(); ++k) {
    int64_t h = s.freed.at(k);
    if (h < VXS_FIRST_HANDLE || h >= s.nextHandle || waiting[static_cast<std::size_t>(h)] ||
        s.recs[static_cast<std::size_t>(h)].kind != kNone) {
      *why = "freed handle " + std::to_string(h) + " out of step";
      return false;
    }
    waiting[static_cast<std::size_t>(h)] = true;
  }
  int64_t given = 0, parked = 0;
  for (int64_t h = VXS_FIRST_HANDLE; h < s.nextHandle; ++h) {
    const HoldSlot& hold = s.holds[static_cast<std::size_t>(h)];
    if (hold.parked) {
      if (hold.holds == 0 || waiting[static_cast<std::size_t>(h)] || s.recs[static_cast<std::size_t>(h)].kind != kNone) {
        *why = "handle " + std::to_string(h) + " freed while held out of step";
        return false;
      }
      ++parked;
    }
    if (s.recs[static_cast<std::size_t>(h)].kind != kNone) ++given;
  }
  if (parked != s.parked || s.holds.size() < s.recs.size()) {
    *why = "the holds are out of step";
    return false;
  }
  if (given + parked + static_cast<int64_t>(s.freed.size()) != s.nextHandle - VXS_FIRST_HANDLE) {
    *why = "a handle given out is neither live, held nor among the freed ones";
    return false;
  }
  return CheckArena(s.ih, s.recs, false, why) && CheckArena(s.rh, s.recs, true, why);
}

void CheckOrDie() {
  State& s = S();
  if (s.inCheck) return;
  s.inCheck = true;
  std::string why;
  bool ok = true;
  try {
    ok = CheckAll(&why);
  } catch (const std::bad_alloc&) {  // no memory to check with: the call goes on unchecked
  }
  s.inCheck = false;
  if (!ok) {
    std::fprintf(stderr, "vxstore: heap damaged: %s\n", why.c_str());
    std::abort();
  }
}

inline void Guarded() {
  if (S().modes & VXS_MODE_GUARD) CheckOrDie();
}

}  // namespace

// ---- DMS services -----------------------------------------------------------------

extern "C" {

VXS_API int64_t DMS_LOCATI(const int64_t* handle) {
  State& s = Ready();
  ++s.counters.locati;
  uint64_t h = static_cast<uint64_t>(*handle);
  return h < s.ipos.size() ? s.ipos[h] : 0;  // handle 0 and negative ones: no record
}

VXS_API void DMS_ALLOCI(const int64_t* nwords, int64_t* handle, int64_t* index) {
  Ready();
  Guarded();
  ++S().counters.alloci;
  int64_t h = NewRecordOrNone(kInt, *nwords, 0);
  if (h) AfterAlloc();
  *handle = h;
  *index = h ? S().recs[h].ip.pos() : 0;
}

VXS_API void DMS_RALOCI(const int64_t* handle, const int64_t* nwords, int64_t* index) {
  Ready();
  Guarded();
  ++S().counters.raloci;
  Freed(S());
  int64_t h = *handle;
  Rec* r = Find(S(), h);
  if (!r) {
    *index = 0;
    return;
  }
  State& s = S();
  const int64_t n = RecordWords(*nwords);
  Regrowing(n > r->ip.len);
  bool tight = false;
  GrowthStarts(s);
  try {
    tight = MakeResizeRoom(s.ih, r->ip, n);
  } catch (...) {
    GiveBackGrowth(s);
    Publish();
    throw;
  }
  ResizePart(s.ih, r->ip, n, h, tight);
  Track(h);
  AfterAlloc();
  *index = S().recs[h].ip.pos();
}

VXS_API void DMS_ATFREE(const int64_t* handle) {
  Ready();
  Guarded();
  State& s = S();
  ++s.counters.atfree;
  int64_t h = *handle;
  Rec* r = Find(s, h);
  if (!r) return;
  s.ih.Give(r->ip.start, r->ip.span);
  s.ih.TrimSpare();
  if (r->kind == kMixed) {
    s.rh.Give(r->rp.start, r->rp.span);
    s.rh.TrimSpare();
  }
  Freed(s);
  *r = Rec{};
  Track(h);
  --s.liveRecords;
  // The handle is nobody's connection block any more: a record made at it later
  // starts outside both sets.
  if (!s.cnnb[0].empty()) s.cnnb[0].erase(h);
  if (!s.cnnb[1].empty()) s.cnnb[1].erase(h);
  HoldSlot& hold = s.holds[static_cast<std::size_t>(h)];
  hold.frees = (hold.frees + 1) & 0x7FFFFFFFu;
  if (h >= VXS_FIRST_HANDLE) {
    // The freed ones have room for every handle given out (NewRecord), so that
    // neither this nor the end of a hold allocates.
    if (hold.holds != 0) {  // given to no one until the last hold ends
      hold.parked = true;
      ++s.parked;
    } else {
      s.freed.push(h);
    }
  }
  Publish();
}

VXS_API int64_t DMS_LENTHI(const int64_t* handle) {
  State& s = Ready();
  ++s.counters.lenthi;
  Rec* r = Find(s, *handle);
  return r ? r->ip.len : 0;
}

VXS_API void DMS_ALLOCM(const int64_t* nint, const int64_t* nreal, int64_t* handle,
                        int64_t* intIndex, int64_t* realIndex, int64_t* aux) {
  Ready();
  Guarded();
  ++S().counters.allocm;
  int64_t h = NewRecordOrNone(kMixed, *nint, *nreal);
  if (h) AfterAlloc();
  *handle = h;
  *intIndex = h ? S().recs[h].ip.pos() : 0;
  *realIndex = h ? S().recs[h].rp.pos() : 0;
  if (aux) *aux = 0;
}

VXS_API void DMS_LOCATM(const int64_t* handle, int64_t* intIndex, int64_t* realIndex,
                        int64_t* aux) {
  State& s = Ready();
  ++s.counters.locatm;
  Rec* r = Find(s, *handle);
  *intIndex = r ? r->ip.pos() : 0;
  *realIndex = (r && r->kind == kMixed) ? r->rp.pos() : 0;
  if (aux) *aux = 0;
}

VXS_API void DMS_LENTHM(const int64_t* handle, int64_t* nint, int64_t* nreal) {
  State& s = Ready();
  ++s.counters.lenthm;
  Rec* r = Find(s, *handle);
  *nint = r ? r->ip.len : 0;
  *nreal = (r && r->kind == kMixed) ? r->rp.len : 0;
}

VXS_API void DMS_RALOCM(const int64_t* handle, const int64_t* nint, const int64_t* nreal,
                        int64_t* intIndex, int64_t* realIndex, int64_t* aux) {
  Ready();
  Guarded();
  State& s = S();
  ++s.counters.ralocm;
  Freed(s);
  if (aux) *aux = 0;
  int64_t h = *handle;
  Rec* r = Find(s, h);
  if (!r) {
    *intIndex = *realIndex = 0;
    return;
  }
  // A length of either part that no heap can hold changes neither, and room for
  // both parts is made before either changes: a refusal leaves the record as it was.
  const int64_t ni = RecordWords(*nint), nr = RecordWords(*nreal);
  Regrowing(ni > r->ip.len || nr > (r->kind == kMixed ? r->rp.len : 0));
  bool tightInt = false, tightReal = false;
  GrowthStarts(s);
  try {
    tightInt = MakeResizeRoom(s.ih, r->ip, ni);
    if (r->kind == kMixed) {
      tightReal = MakeResizeRoom(s.rh, r->rp, nr);
    } else {
      MakeRoomToTake(s.rh, SpanOf(nr));
    }
  } catch (...) {
    GiveBackGrowth(s);
    Publish();  // the integer heap's words may have moved
    throw;
  }
  ResizePart(s.ih, r->ip, ni, h, tightInt);
  Track(h);
  if (r->kind != kMixed) {  // an integer record gains a real part
    r->rp = MakePart(s.rh, nr, h);
    r->kind = kMixed;
  } else {
    ResizePart(s.rh, r->rp, nr, h, tightReal);
  }
  AfterAlloc();
  *intIndex = s.recs[h].ip.pos();
  *realIndex = s.recs[h].rp.pos();
}

VXS_API int64_t DMS_HOLDH(const int64_t* handle) {
  Ready();
  State& s = S();
  int64_t h = handle != nullptr ? *handle : 0;
  if (Find(s, h) == nullptr) return 0;
  HoldSlot& hold = s.holds[static_cast<std::size_t>(h)];
  ++hold.holds;
  return static_cast<int64_t>(hold.frees) << 32 | h;
}

VXS_API int64_t DMS_HFREED(const int64_t* hold) {
  Ready();
  const State& s = S();
  int64_t v = hold != nullptr ? *hold : 0;
  uint64_t h = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
  if (v == 0 || h >= s.holds.size()) return 1;
  return s.holds[h].frees != static_cast<uint32_t>(static_cast<uint64_t>(v) >> 32) ? 1 : 0;
}

VXS_API void DMS_UNHOLD(const int64_t* hold) {
  Ready();
  State& s = S();
  int64_t v = hold != nullptr ? *hold : 0;
  uint64_t h = static_cast<uint64_t>(v) & 0xFFFFFFFFu;
  if (v == 0 || h >= s.holds.size() || s.holds[h].holds == 0) return;
  HoldSlot& slot = s.holds[h];
  if (--slot.holds != 0 || !slot.parked) return;
  slot.parked = false;
  --s.parked;
  if (static_cast<int64_t>(h) >= VXS_FIRST_HANDLE) s.freed.push(static_cast<int64_t>(h));  // room made at the free
}

VXS_API int64_t DMS_ISCNNB(const int64_t* blockHeader) {
  Ready();
  ++S().counters.iscnnb;
  return *blockHeader != 0 && S().cnnb[0].count(*blockHeader) ? 1 : 0;
}

VXS_API int64_t DMS_ISCNNB2(const int64_t* blockHeader) {
  Ready();
  ++S().counters.iscnnb2;
  return *blockHeader != 0 && S().cnnb[1].count(*blockHeader) ? 1 : 0;
}

// ---- test controls ------------------------------------------------------------------

VXS_API void vxs_set_modes(unsigned modes) {
  Ready();
  S().modes = modes & (VXS_MODE_MOVE | VXS_MODE_GUARD);
}

VXS_API unsigned vxs_modes(void) {
  Ready();
  return S().modes;
}

VXS_API void vxs_set_handle_quarantine(int64_t n) {
  Ready();
  S().quarantine = static_cast<std::size_t>(n < 0 || n > kQuarantine ? kQuarantine : n);
}

VXS_API int64_t vxs_handle_quarantine(void) {
  Ready();
  return static_cast<int64_t>(S().quarantine);
}

VXS_API void vxs_reset(void) {
  S().ready = false;
  Setup();
  vxeo::RecordingFromEnvironment();
}

VXS_API int vxs_check(char* msg, size_t msgSize) {
  Ready();
  std::string why;
  bool ok = CheckAll(&why);
  if (msg && msgSize > 0) std::snprintf(msg, msgSize, "%s", ok ? "" : why.c_str());
  return ok ? 0 : 1;
}

VXS_API int64_t vxs_live_records(void) {
  Ready();
  return S().liveRecords;
}

VXS_API int64_t vxs_live_words(void) {
  Ready();
  int64_t n = 0;
  for (const Rec& r : S().recs)
    if (r.kind != kNone) n += r.ip.len + (r.kind == kMixed ? r.rp.len : 0);
  return n;
}

VXS_API int64_t vxs_table_slots(void) {
  Ready();
  const State& s = S();
  return static_cast<int64_t>(std::max(s.recs.size(), s.ipos.size()));
}

VXS_API int vxs_record_kind(int64_t handle) {
  Ready();
  Rec* r = Find(S(), handle);
  return r ? static_cast<int>(r->kind) : 0;
}

VXS_API uint64_t vxs_record_serial(int64_t handle) {
  Ready();
  Rec* r = Find(S(), handle);
  return r ? r->serial : 0;
}

VXS_API VxsHeapMemory vxs_heap_memory(int real) {
  Ready();
  auto of = [](const auto& a) {
    VxsHeapMemory m;
    m.top = a.top();
    m.inUse = static_cast<int64_t>(a.words.size());
    m.mapped = static_cast<int64_t>(a.words.mapped() + a.spare.mapped());
    m.maps = a.words.maps() + a.spare.maps();
    m.unmaps = a.words.unmaps() + a.spare.unmaps();
    return m;
  };
  return real ? of(S().rh) : of(S().ih);
}

VXS_API void vxs_set_connection_blocks(int which, const int64_t* handles, int64_t count) {
  Ready();
  if (which != 1 && which != 2) return;
  auto& set = S().cnnb[which - 1];
  set.clear();
  for (int64_t i = 0; handles && i < count; ++i) set.insert(handles[i]);
}

VXS_API void vxs_add_connection_block(int which, int64_t handle) {
  Ready();
  if (which == 1 || which == 2) S().cnnb[which - 1].insert(handle);
}

VXS_API void vxs_clear_connection_blocks(void) {
  Ready();
  S().cnnb[0].clear();
  S().cnnb[1].clear();
}

VXS_API void vxs_fail_allocations_after(int64_t count) {
  Ready();
  S().failAfter = count < 0 ? -1 : count;
  S().failOnce = false;
}

VXS_API void vxs_fail_one_allocation_after(int64_t count) {
  Ready();
  S().failAfter = count < 0 ? -1 : count;
  S().failOnce = count >= 0;
}

VXS_API void vxs_fail_heap_growth_after(int64_t count) {
  Ready();
  S().growthFailAfter = count < 0 ? -1 : count;
}

VXS_API void vxs_fail_one_regrow_after(int64_t count) {
  Ready();
  S().regrowFailAfter = count < 0 ? -1 : count;
}

VXS_API VxsCounters vxs_counters(void) {
  Ready();
  return S().counters;
}

VXS_API void vxs_reset_counters(void) {
  Ready();
  S().counters = VxsCounters{};
}

}  // extern "C"
