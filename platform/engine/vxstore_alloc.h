// Spans of words for the engine heap: where each record's words lie in the integer
// heap or the real heap, which freed spans wait between them, and how far the heap
// reaches (its top).
//
// A freed span is joined at once with a freed neighbour on either side, and one that
// reaches the top lowers the top. The others wait in segregated lists by size: every
// size below 128 words has a list of its own, and each power of two above is cut into
// 64 lists, so that a list's spans differ by less than 1/64 of their size. A bit per
// list says whether it holds any, and a bit per power of two whether any of its lists
// does. A span of `want` words is the first of want's own list when that one is large
// enough, else the first of the next list that holds any (two bit scans): any span
// there is larger than `want` (where the words in use leave no room at the top, as
// when their growth was refused, want's whole list is looked through before the
// words grow). What it holds beyond `want` goes back as a span of its
// own when that is a span's least, else stays with the record as slack. Taking and
// giving back cost the same with ten or a million spans waiting.
//
// A freed span keeps its bookkeeping in its own words (boundary tags): its size in
// its first and last words, the links of its list in the second and third, poison in
// the rest. So giving a span back allocates nothing, and a span is never smaller than
// those four words. A held span's first and last words are its holder's: they must
// never read as a freed span's first or last (the engine heap keeps a guard word and
// a canary or poison there), and a span is known as freed from its neighbour only when
// both its ends agree.
//
// Every position and size is in words of the heap's own type (64-bit integers or
// doubles, each holding any 64-bit pattern). Every size asked of a heap is below
// kMaxWords: its caller refuses a larger one before it asks, so that no size
// computed here from another passes what a word and a list can hold.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <type_traits>

namespace vxalloc {

// Freed and spare words read this (each word of either heap).
constexpr int64_t kPoison = 0x5A5A5A5A5A5A5A5ALL;

// A buffer of heap words in a mapping of its own. It grows by remapping, so the
// words already written are never copied. A large buffer asks for 2 MiB pages, so
// that lookups spread over a large heap do not each pay a page-table walk; a small
// one keeps ordinary pages, which cost less to bring in.
//
// Its size is the words in use; the mapping may hold more. Trim stops using the
// words past a count and gives the mapping past what it keeps back to the system
// (memory follows the heap after a peak), never moving the words. A buffer that
// grows again after giving words back may come back to the peak it gave back: from
// then on it keeps that peak mapped, so that a program that breathes around one size
// maps and unmaps a few times in all, not at every peak. A kept peak lasts while the
// words in use come back to half of it between one Age and the next: once they have
// not, it is given back (a program past its peak for good keeps it no longer than
// that). A buffer started afresh (Release) forgets its peaks.
template <typename T>
class Words {
 public:
  Words() = default;
  Words(const Words&) = delete;
  Words& operator=(const Words&) = delete;
  ~Words() {
    if (p_) munmap(p_, mapped_);
  }
  T* data() { return p_; }
  std::size_t size() const { return n_; }
  T& operator[](std::size_t i) { return p_[i]; }
  const T& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  const T* begin() const { return p_; }
  const T* end() const { return p_ + n_; }
  void clear() { n_ = 0; }
  void resize(std::size_t n, T fill) {
    if (n > n_) {
      Reserve(n);
      most_ = std::max(most_, n);
      std::fill(p_ + n_, p_ + n, fill);
    }
    n_ = n;
  }
  void assign(std::size_t n, T fill) {
    n_ = 0;
    resize(n, fill);
  }
  void swap(Words& o) {
    std::swap(p_, o.p_);
    std::swap(n_, o.n_);
    std::swap(mapped_, o.mapped_);
    std::swap(hold_, o.hold_);
    std::swap(given_, o.given_);
    std::swap(most_, o.most_);
    std::swap(maps_, o.maps_);
    std::swap(unmaps_, o.unmaps_);
  }

  // Words the mapping holds (those in use and those kept past them).
  std::size_t mapped() const { return mapped_ / sizeof(T); }
  // Mappings made or grown, and trims that gave words back, in this buffer's life.
  int64_t maps() const { return maps_; }
  int64_t unmaps() const { return unmaps_; }

  // Uses the first n words at most, and gives the mapping back to the system past
  // the larger of `keep` words, the words in use and the peak it keeps (in whole
  // 2 MiB pages, one at least). The words in use stay where they are. Allocates
  // nothing, never raises: where the system refuses, the words stay mapped.
  void Trim(std::size_t n, std::size_t keep) noexcept {
    n_ = std::min(n_, n);
    std::size_t bytes = std::max({keep * sizeof(T), n_ * sizeof(T), hold_, kPage});
    bytes = (bytes + kPage - 1) / kPage * kPage;
    if (bytes >= mapped_) return;
    if (munmap(reinterpret_cast<char*>(p_) + bytes, mapped_ - bytes) != 0) return;
    given_ = std::max(given_, mapped_);
    mapped_ = bytes;
    ++unmaps_;
  }
  // Gives a kept peak back when the words in use have not come back to half of it
  // since the last call (the heap's holder calls this every so many frees).
  // Allocates nothing, never raises.
  void Age() noexcept {
    if (hold_ != 0 && 2 * most_ * sizeof(T) < hold_) {
      hold_ = 0;
      Trim(n_, n_);
    }
    most_ = n_;
  }
  // What the buffer is before a call that may grow it, so that a refusal later in
  // the call can give back what it grew (Restore).
  struct Mark {
    std::size_t n, mapped, hold, given, most;
  };
  Mark Marked() const { return {n_, mapped_, hold_, given_, most_}; }
  // Back to the words in use, the mapping and the peaks of the mark: the words and
  // the mapping grown since go back to the system (the words kept where they are), as
  // the growth had never been. Allocates nothing, never raises: where the system
  // refuses, the mapping stays as it is.
  void Restore(const Mark& m) noexcept {
    if (n_ > m.n) n_ = m.n;
    if (mapped_ > m.mapped && m.mapped != 0 &&
        munmap(reinterpret_cast<char*>(p_) + m.mapped, mapped_ - m.mapped) == 0) {
      mapped_ = m.mapped;
      ++unmaps_;
    }
    hold_ = m.hold;
    given_ = m.given;
    most_ = m.most;
  }
  // Trim(n, n), its peaks forgotten: for a heap that starts over.
  void Release(std::size_t n) noexcept {
    hold_ = 0;
    Trim(n, n);
    given_ = 0;
  }

 private:
  static constexpr std::size_t kPage = std::size_t{2} << 20;
  static constexpr std::size_t kLargePagesFrom = std::size_t{4} << 20;
  void Reserve(std::size_t n) {
    std::size_t bytes = n * sizeof(T);
    if (bytes <= mapped_) return;
    std::size_t want = std::max(bytes, mapped_ * 2);
    want = (want + kPage - 1) / kPage * kPage;
    void* q = p_ ? mremap(p_, mapped_, want, MREMAP_MAYMOVE)
                 : mmap(nullptr, want, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (q == MAP_FAILED) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
    if (want >= kLargePagesFrom) madvise(q, want, MADV_HUGEPAGE);
#endif
    p_ = static_cast<T*>(q);
    mapped_ = want;
    ++maps_;
    hold_ = std::max(hold_, given_);  // grown again after giving back: keeps that peak
    given_ = 0;
  }
  T* p_ = nullptr;
  std::size_t n_ = 0;
  std::size_t mapped_ = 0;
  std::size_t hold_ = 0;   // bytes kept mapped whatever the words in use
  std::size_t given_ = 0;  // the largest mapping given back from since it last grew
  std::size_t most_ = 0;   // the most words in use since the last Age
  int64_t maps_ = 0;
  int64_t unmaps_ = 0;
};

// The words of one heap and the spans in them.
template <typename T>
class SpanHeap {
  static_assert(sizeof(T) == sizeof(int64_t), "heap words are 64-bit");

 public:
  // The least span: its size twice and its two links.
  static constexpr int64_t kMinSpan = 4;
  // Spans and the top stay below this (sizes and positions fit a tag's 48 bits).
  // A size below it and a position below it add up to no more than 2^49.
  static constexpr int64_t kMaxWords = int64_t{1} << 48;

  Words<T> words;

  static T Enc(int64_t v) {
    T t;
    std::memcpy(&t, &v, sizeof t);
    return t;
  }
  static int64_t Dec(T t) {
    int64_t v;
    std::memcpy(&v, &t, sizeof v);
    return v;
  }
  int64_t At(int64_t i) const { return Dec(words[static_cast<std::size_t>(i)]); }
  void Set(int64_t i, int64_t v) { words[static_cast<std::size_t>(i)] = Enc(v); }
  void Poison(int64_t from, int64_t to) {
    const T p = Enc(kPoison);
    for (int64_t i = from; i < to; ++i) words[static_cast<std::size_t>(i)] = p;
  }

  int64_t top() const { return top_; }
  int64_t lead() const { return lead_; }

  // Words in use however low the top falls: a heap this small keeps its words.
  static constexpr int64_t kLeastWords = 1024;

  // Nothing held or freed; `lead` words at the start are never handed out. The
  // words past the least are given back.
  void Clear(int64_t lead) {
    words.Release(kLeastWords);
    words.assign(kLeastWords, Enc(kPoison));
    lead_ = top_ = lead;
    Forget();
  }

  // Forgets every freed span: for a caller that has packed the held spans from
  // the lead up to `top` and poisoned the rest.
  void Packed(int64_t top) {
    top_ = top;
    Forget();
  }

  // Room for the words up to `need`: raises std::bad_alloc with nothing changed
  // when no memory can be had. The words may move.
  void Ensure(int64_t need) {
    if (need <= static_cast<int64_t>(words.size())) return;
    if (need >= kMaxWords) throw std::bad_alloc();
    std::size_t n = std::max<std::size_t>(words.size() * 2, static_cast<std::size_t>(need));
    words.resize(n, Enc(kPoison));
  }

  // A span of at least `want` words (kMinSpan at least), its size in *got: the
  // first fit of a good-fit list, else at the top; where the words in use leave no
  // room at the top, any span of want's own list that holds it, before the words
  // grow. Its words read poison. Raises std::bad_alloc with nothing changed when the
  // top must grow and cannot.
  int64_t Take(int64_t want, int64_t* got) {
    int64_t s = FindFree(want);
    if (s != 0) return TakeFree(s, want, got);
    if (__builtin_expect(top_ + want > static_cast<int64_t>(words.size()), 0)) return TakeWithoutRoom(want, got);
    s = top_;
    top_ += want;
    *got = want;
    return s;
  }

  // The words beyond the top that Take(want) may need.
  int64_t TakeNeeds(int64_t want) const { return FindFree(want) != 0 ? 0 : want; }

  // Whether a freed span holds `want` words, wherever it lies in its list: for a
  // caller whose words cannot grow, before it refuses. It walks want's own list
  // (the others hold spans all shorter or all longer), so it is kept off the
  // ordinary path, which takes the first fit of two bit scans.
  bool HoldsFree(int64_t want) const { return FindFree(want) != 0 || FitInList(want) != 0; }
  // What Take(want) needs beyond the top where the words cannot grow.
  __attribute__((noinline, cold)) int64_t NeedsWithoutGrowth(int64_t want) const { return HoldsFree(want) ? 0 : want; }

  // Grows the held span [start, start + span) in place to `want` words: into the
  // freed span after it when that is large enough (the rest of it staying freed when
  // that is a span's least), or at the top unless `topStays` (a span there then grows
  // only by moving, as one below the top does). Its new size in *got, the words
  // gained read poison. False, with nothing changed, when neither can be; raises
  // std::bad_alloc with nothing changed when the top must grow and cannot.
  bool Grow(int64_t start, int64_t span, int64_t want, int64_t* got, bool topStays = false) {
    const int64_t end = start + span;
    if (end == top_) {
      if (topStays) return false;
      Ensure(start + want);
      top_ = start + want;
      *got = want;
      return true;
    }
    const int64_t next = FreeAfter(end);
    if (next == 0 || span + next < want) return false;
    Unlink(end, next);
    PoisonTags(end, next);
    int64_t size = span + next;
    if (size - want >= kMinSpan) {
      MakeFree(start + want, size - want);
      size = want;
    }
    *got = size;
    return true;
  }

  // The words beyond the top that growing the held span [start, start + span) to
  // `want` words needs (Grow with the same `topStays`, else a move): none when it
  // grows into the freed span after it, else what the top gains when the span lies
  // at the top and may grow there, else what taking `moved` words for it elsewhere
  // needs (TakeNeeds; with `topStays`, the words cannot grow, so any freed span that
  // holds them serves: HoldsFree).
  int64_t GrowNeeds(int64_t start, int64_t span, int64_t want, int64_t moved, bool topStays = false) const {
    const int64_t end = start + span;
    if (end == top_) return topStays ? NeedsWithoutGrowth(moved) : want - span;
    const int64_t next = FreeAfter(end);
    if (next != 0 && span + next >= want) return 0;
    return topStays ? NeedsWithoutGrowth(moved) : TakeNeeds(moved);
  }

  // Gives the held span [start, start + span) back, poisoned and joined with a
  // freed neighbour on either side; at the top it lowers the top. Allocates nothing.
  void Give(int64_t start, int64_t span) noexcept {
    if (span <= 0) return;
    Poison(start, start + span);
    int64_t end = start + span;
    if (end < top_) {
      const int64_t next = FreeAfter(end);
      if (next != 0) {
        Unlink(end, next);
        PoisonTags(end, next);
        end += next;
      }
    }
    const int64_t prev = FreeBefore(start);
    if (prev != 0) {
      Unlink(start - prev, prev);
      PoisonTags(start - prev, prev);
      start -= prev;
    }
    if (end == top_) {
      top_ = start;
      if (4 * top_ < static_cast<int64_t>(words.size())) Fell();
      return;
    }
    MakeFree(start, end - start);
  }

  // Frees and resizes between two looks at a kept peak (Words::Age), counted over
  // both heaps by their holder: a heap that breathes comes back to its peak well within them, one
  // past its peak gives it back after them.
  static constexpr int64_t kFreesPerAge = 4096;

  // The top has fallen below a quarter of the words in use: twice the top stay in
  // use, and the mapping past them goes back to the system. So what a check walks
  // past the top, and the memory kept, follow the live heap after a peak; a heap
  // that breathes below a quarter of its words grows its words back by doubling,
  // and keeps them mapped once it has (Words). Allocates nothing, never raises.
  __attribute__((noinline, cold)) void Fell() noexcept {
    const auto keep = static_cast<std::size_t>(std::max(2 * top_, kLeastWords));
    if (keep < words.size()) words.Trim(keep, keep);
  }

  // Calls fn(start, span) for every freed span.
  template <typename Fn>
  void ForEachFree(Fn fn) const {
    for (int64_t c = 0; c < kClasses; ++c)
      for (int64_t s = head_[c]; s != 0; s = LinkAt(s + 1)) fn(s, SizeAt(s));
  }

  // Whether the freed span at `start` of `span` words reads as given back: its tags,
  // and poison in the rest.
  bool FreeIntact(int64_t start, int64_t span) const {
    if (At(start) != (kHead | span) || At(start + span - 1) != (kFoot | span)) return false;
    if ((At(start + 1) & kTagMask) != kLink || (At(start + 2) & kTagMask) != kLink) return false;
    for (int64_t i = start + 3; i < start + span - 1; ++i)
      if (At(i) != kPoison) return false;
    return true;
  }

  // The lists and their bits: each span in the list of its size, linked both ways,
  // within the lead and the top, not at the top and with no freed neighbour; a bit
  // set exactly for the lists that hold any. A list whose links are damaged is cut
  // short. False with the reason in *why.
  bool Check(std::string* why) const {
    const int64_t limit = top_ / kMinSpan + 1;  // more spans than fit: a loop
    for (int64_t c = 0; c < kClasses; ++c) {
      const bool bit = (slBits_[c >> 6] >> (c & 63)) & 1;
      if (bit != (head_[c] != 0) || (bit && !((flBits_ >> (c >> 6)) & 1))) {
        *why = "freed-span list bits out of step";
        return false;
      }
      int64_t prev = 0, n = 0;
      for (int64_t s = head_[c]; s != 0; s = LinkAt(s + 1)) {
        if (s < lead_ || s + kMinSpan > top_ || (At(s) & kTagMask) != kHead || ++n > limit) {
          *why = "freed-span list " + std::to_string(c) + " damaged";
          return false;
        }
        const int64_t size = SizeAt(s);
        if (size < kMinSpan || s + size >= top_ || Class(size) != c || LinkAt(s + 2) != prev ||
            At(s + size - 1) != (kFoot | size)) {
          *why = "freed span at " + std::to_string(s) + " out of step with its list";
          return false;
        }
        if (FreeAfter(s + size) != 0 || FreeBefore(s) != 0) {
          *why = "freed spans at " + std::to_string(s) + " not joined";
          return false;
        }
        prev = s;
      }
    }
    for (int64_t f = 0; f < kLevels; ++f)
      if (((flBits_ >> f) & 1) != (slBits_[f] != 0)) {
        *why = "freed-span list bits out of step";
        return false;
      }
    return true;
  }

 private:
  static constexpr int64_t kTagMask = int64_t{0xFFFF} << 48;
  static constexpr int64_t kValueMask = ~kTagMask;
  static constexpr int64_t kHead = int64_t{0x4648} << 48;
  static constexpr int64_t kFoot = int64_t{0x4646} << 48;
  static constexpr int64_t kLink = int64_t{0x464C} << 48;
  // 64 lists per level; level 0 and 1 hold sizes 0 to 127 one list each, level
  // k >= 2 the sizes from 2^(k+5) to 2^(k+6) - 1.
  static constexpr int64_t kLevels = 43;
  static constexpr int64_t kClasses = kLevels * 64;

  static constexpr int64_t Class(int64_t size) {
    if (size < 128) return size;
    const int b = 63 - __builtin_clzll(static_cast<uint64_t>(size));
    return int64_t{b - 5} * 64 + ((size >> (b - 6)) - 64);
  }
  int64_t SizeAt(int64_t s) const { return At(s) & kValueMask; }
  int64_t LinkAt(int64_t i) const { return At(i) & kValueMask; }

  // The size of the freed span starting at `at` (below the top), or 0 when the
  // span there is held.
  int64_t FreeAfter(int64_t at) const {
    const int64_t v = At(at);
    if ((v & kTagMask) != kHead) return 0;
    const int64_t size = v & kValueMask;
    if (size < kMinSpan || at + size >= top_ || At(at + size - 1) != (kFoot | size)) return 0;
    return size;
  }
  // The size of the freed span ending just before `at`, or 0.
  int64_t FreeBefore(int64_t at) const {
    if (at <= lead_) return 0;
    const int64_t v = At(at - 1);
    if ((v & kTagMask) != kFoot) return 0;
    const int64_t size = v & kValueMask;
    if (size < kMinSpan || at - size < lead_ || At(at - size) != (kHead | size)) return 0;
    return size;
  }

  int64_t FindFree(int64_t want) const {
    static_assert(Class(kMaxWords - 1) == kClasses - 1, "each size below the cap has a list, the last the largest");
    const int64_t c = Class(want);
    const int64_t first = head_[c];
    if (first != 0 && SizeAt(first) >= want) return first;
    int64_t f = c >> 6;
    const int sl = static_cast<int>(c & 63);
    uint64_t m = sl == 63 ? 0 : slBits_[f] & (~uint64_t{0} << (sl + 1));
    if (m == 0) {
      const uint64_t upper = f + 1 >= kLevels ? 0 : flBits_ & (~uint64_t{0} << (f + 1));
      if (upper == 0) return 0;
      f = __builtin_ctzll(upper);
      m = slBits_[f];
    }
    return head_[f * 64 + __builtin_ctzll(m)];
  }

  // Takes `want` words of the freed span at s, the rest given back as a span of its
  // own when that is a span's least.
  int64_t TakeFree(int64_t s, int64_t want, int64_t* got) {
    int64_t size = SizeAt(s);
    Unlink(s, size);
    PoisonTags(s, size);
    if (size - want >= kMinSpan) {
      MakeFree(s + want, size - want);
      size = want;
    }
    *got = size;
    return s;
  }
  // Take with no room at the top: the words could not grow (the caller made the room
  // it could), so any span of want's own list that holds it serves; else the words
  // grow, raising std::bad_alloc with nothing changed when they cannot.
  __attribute__((noinline, cold)) int64_t TakeWithoutRoom(int64_t want, int64_t* got) {
    const int64_t s = FitInList(want);
    if (s != 0) return TakeFree(s, want, got);
    Ensure(top_ + want);
    *got = want;
    top_ += want;
    return top_ - want;
  }

  // The first span of want's own list that holds `want` words, or 0. Its cost
  // follows the list's length: only a caller that would otherwise refuse asks.
  __attribute__((noinline)) int64_t FitInList(int64_t want) const {
    for (int64_t s = head_[Class(want)]; s != 0; s = LinkAt(s + 1))
      if (SizeAt(s) >= want) return s;
    return 0;
  }

  void MakeFree(int64_t s, int64_t size) {
    const int64_t c = Class(size);
    const int64_t next = head_[c];
    Set(s, kHead | size);
    Set(s + 1, kLink | next);
    Set(s + 2, kLink);
    Set(s + size - 1, kFoot | size);
    if (next != 0) Set(next + 2, kLink | s);
    head_[c] = s;
    slBits_[c >> 6] |= uint64_t{1} << (c & 63);
    flBits_ |= uint64_t{1} << (c >> 6);
  }
  void Unlink(int64_t s, int64_t size) {
    const int64_t c = Class(size);
    const int64_t next = LinkAt(s + 1), prev = LinkAt(s + 2);
    if (prev != 0) {
      Set(prev + 1, kLink | next);
    } else {
      head_[c] = next;
    }
    if (next != 0) Set(next + 2, kLink | prev);
    if (head_[c] == 0) {
      slBits_[c >> 6] &= ~(uint64_t{1} << (c & 63));
      if (slBits_[c >> 6] == 0) flBits_ &= ~(uint64_t{1} << (c >> 6));
    }
  }
  void PoisonTags(int64_t s, int64_t size) {
    Set(s, kPoison);
    Set(s + 1, kPoison);
    Set(s + 2, kPoison);
    Set(s + size - 1, kPoison);
  }
  void Forget() {
    std::fill(head_, head_ + kClasses, 0);
    std::fill(slBits_, slBits_ + kLevels, 0);
    flBits_ = 0;
  }

  int64_t lead_ = 0;
  int64_t top_ = 0;

  int64_t head_[kClasses] = {};
  uint64_t slBits_[kLevels] = {};
  uint64_t flBits_ = 0;
};

}  // namespace vxalloc
