// The engine heap's spans (vxstore_alloc.h) against a model of the held ones:
// sequences of takes, gives and resizes, after each of which the held spans keep
// their words and overlap nothing, every word below the top is held or freed (none
// lost), the freed ones are joined, listed and poisoned, and the top stays within
// the sequence's bound of the words held.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <iterator>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/engine/vxstore_alloc.h"

namespace {

constexpr int64_t kLead = 8;
constexpr int64_t kMin = vxalloc::SpanHeap<int64_t>::kMinSpan;

// The operations a sequence asks for, on held spans named by their place in the
// order they were taken (slot k: the k-th span held now).
class Ops {
 public:
  virtual ~Ops() = default;
  virtual void Take(int64_t words) = 0;
  virtual void Give(std::size_t slot) = 0;
  virtual void Resize(std::size_t slot, int64_t words) = 0;
  // The top within the sequence's bound of the words held, at a point the sequence
  // chooses (not while it gives back a whole round).
  virtual void Bound() = 0;
  virtual std::size_t Held() const = 0;
  virtual int64_t Words(std::size_t slot) const = 0;
};

template <typename T>
class Driver : public Ops {
 public:
  explicit Driver(double topPerHeld) : topPerHeld_(topPerHeld) { heap_.Clear(kLead); }

  void Take(int64_t want) override {
    if (::testing::Test::HasFatalFailure()) return;
    int64_t got = 0;
    const int64_t start = heap_.Take(want, &got);
    ASSERT_GE(got, want);
    ASSERT_LT(got, want + kMin) << "a span larger by a least span is split";
    ASSERT_EQ(FirstNotPoison(start, start + got), start + got) << "a word taken reads other than poison";
    Span s{start, got, next_++};
    Fill(s);
    held_.push_back(s);
    Verify("take", want);
  }
  void Give(std::size_t slot) override {
    if (::testing::Test::HasFatalFailure() || slot >= held_.size()) return;
    const Span s = held_[slot];
    held_.erase(held_.begin() + static_cast<std::ptrdiff_t>(slot));
    heap_.Give(s.start, s.span);
    Verify("give", s.span);
  }
  // As the engine heap resizes: in place when it fits (a span shrunk to half or
  // less gives the rest back), grown into the freed span after it or at the top,
  // else moved.
  void Resize(std::size_t slot, int64_t want) override {
    if (::testing::Test::HasFatalFailure() || slot >= held_.size()) return;
    Span& s = held_[slot];
    const int64_t keep = std::min(s.span, want);
    if (want <= s.span) {
      if (want <= s.span / 2) {
        const int64_t rest = s.span - want;
        s.span = want;
        Seal(s);
        heap_.Give(s.start + want, rest);
      }
    } else {
      int64_t got = 0;
      if (heap_.Grow(s.start, s.span, want, &got)) {
        ASSERT_EQ(FirstNotPoison(s.start + s.span, s.start + got), s.start + got) << "a word gained";
        s.span = got;
        Seal(s);
      } else {
        int64_t start = heap_.Take(want, &got);
        for (int64_t i = 1; i < keep - 1; ++i) heap_.Set(start + i, heap_.At(s.start + i));
        const Span old = s;
        s.start = start;
        s.span = got;
        Seal(s);
        heap_.Give(old.start, old.span);
      }
    }
    // The words kept read as before the resize.
    ASSERT_GE(FirstAltered(s), std::min(keep, s.span) - 1) << "a word of a resized span altered";
    Fill(s);
    Verify("resize to", want);
  }
  std::size_t Held() const override { return ::testing::Test::HasFatalFailure() ? 0 : held_.size(); }
  int64_t Words(std::size_t slot) const override { return held_[slot].span; }

  int64_t Top() const { return heap_.top(); }

  void Bound() override {
    if (::testing::Test::HasFatalFailure() || topPerHeld_ <= 0) return;
    int64_t held = 0;
    for (const Span& s : held_) held += s.span;
    ASSERT_LE(static_cast<double>(heap_.top() - kLead), topPerHeld_ * static_cast<double>(held))
        << "top " << heap_.top() << " with " << held << " words held";
  }

 private:
  struct Span {
    int64_t start, span, id;
  };
  static int64_t Word(int64_t id, int64_t i) { return id * 1000003 + i; }
  // A held span's ends as the engine heap keeps them: a guard word first, a canary
  // last, never a freed span's tags.
  void Seal(const Span& s) {
    heap_.Set(s.start, 0x4B58475541524400LL ^ s.id);
    heap_.Set(s.start + s.span - 1, 0x4B5843414E415200LL ^ s.id);
  }
  // The first of a held span's inner words that does not read as filled (its last
  // word when none).
  int64_t FirstAltered(const Span& s) const {
    int64_t i = 1;
    while (i < s.span - 1 && heap_.At(s.start + i) == Word(s.id, i)) ++i;
    return i;
  }
  int64_t FirstNotPoison(int64_t from, int64_t to) const {
    while (from < to && heap_.At(from) == vxalloc::kPoison) ++from;
    return from;
  }
  void Fill(const Span& s) {
    for (int64_t i = 1; i < s.span - 1; ++i) heap_.Set(s.start + i, Word(s.id, i));
    Seal(s);
  }

  // Every step while the heap is small, then every sixteenth (and the last: the drain
  // at the end reaches a small heap again).
  void Verify(const char* op, int64_t asked) {
    if (heap_.top() > 1024 && ++steps_ % 16 != 0) return;
    SCOPED_TRACE(std::string(op) + " " + std::to_string(asked));
    std::string why;
    ASSERT_TRUE(heap_.Check(&why)) << why;
    std::vector<std::pair<int64_t, int64_t>> spans;  // start, end
    int64_t words = 0;
    for (const Span& s : held_) {
      ASSERT_EQ(FirstAltered(s), s.span - 1) << "a held span's word altered";
      spans.emplace_back(s.start, s.start + s.span);
    }
    heap_.ForEachFree([&](int64_t start, int64_t span) {
      EXPECT_TRUE(heap_.FreeIntact(start, span)) << "freed span at " << start;
      spans.emplace_back(start, start + span);
    });
    std::sort(spans.begin(), spans.end());
    int64_t at = kLead;
    for (const auto& [from, to] : spans) {
      ASSERT_EQ(from, at) << "a gap or an overlap at word " << at;
      at = to;
      words += to - from;
    }
    ASSERT_EQ(at, heap_.top()) << "every word below the top is held or freed";
    ASSERT_EQ(words, heap_.top() - kLead);
    ASSERT_EQ(FirstNotPoison(heap_.top(), static_cast<int64_t>(heap_.words.size())),
              static_cast<int64_t>(heap_.words.size()))
        << "a word beyond the top written";
    // The words in use follow the top down: a top that fell below a quarter of them
    // leaves twice the top in use.
    ASSERT_LE(static_cast<int64_t>(heap_.words.size()), std::max<int64_t>(4 * heap_.top(), 1024))
        << "words in use past a top that fell";
  }

 private:
  vxalloc::SpanHeap<T> heap_;
  std::vector<Span> held_;
  int64_t next_ = 1;
  int64_t steps_ = 0;
  double topPerHeld_;
};

struct Sequence {
  const char* what;
  double topPerHeld;  // the top's bound against the words held (0: none)
  std::function<void(Ops&, std::mt19937_64&)> run;
};

int64_t Draw(std::mt19937_64& rng, int64_t lo, int64_t hi) {  // from lo to hi
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

const Sequence kSequences[] = {
    {"one span grown by a word at a time, made anew and the old given back", 4.0,
     [](Ops& o, std::mt19937_64&) {
       o.Take(kMin);
       for (int64_t k = kMin + 1; k < 3000; ++k) {
         o.Take(k);
         o.Give(0);
         o.Bound();
       }
     }},
    {"one span grown by a word at a time through resize, between others", 4.0,
     [](Ops& o, std::mt19937_64& rng) {
       o.Take(5);
       for (int64_t k = 6; k < 2000; ++k) {
         o.Resize(0, k);
         if (k % 7 == 0) o.Take(Draw(rng, 4, 40));
         if (k % 11 == 0 && o.Held() > 1) o.Give(1 + static_cast<std::size_t>(Draw(rng, 0, o.Held() - 2)));
         o.Bound();
       }
     }},
    {"random sizes, given back in random order", 3.0,
     [](Ops& o, std::mt19937_64& rng) {
       for (int k = 0; k < 200; ++k) o.Take(Draw(rng, 4, 202));
       for (int k = 0; k < 3000; ++k) {
         o.Give(static_cast<std::size_t>(Draw(rng, 0, o.Held() - 1)));
         o.Take(Draw(rng, 4, 202));
         o.Bound();
       }
     }},
    {"a list one word longer each round, a small span kept beside it, the list given back", 4.0,
     [](Ops& o, std::mt19937_64& rng) {
       for (int64_t round = 1; round <= 800; ++round) {
         o.Take(kMin + round);
         o.Take(Draw(rng, 8, 12));
         o.Give(o.Held() - 2);
         o.Bound();
       }
     }},
    {"every other span given back, then the rest (joins on both sides)", 4.0,
     [](Ops& o, std::mt19937_64& rng) {
       for (int round = 0; round < 5; ++round) {
         for (int k = 0; k < 300; ++k) o.Take(Draw(rng, 4, 60));
         o.Bound();
         for (std::size_t k = o.Held() - 1; k > 0; k -= std::min<std::size_t>(k, 2)) o.Give(k);
         while (o.Held() > 1) o.Give(o.Held() - 1);
       }
     }},
    // A few large spans among small ones: a large freed span waits for one no
    // larger, so the top follows the largest few rather than the words held.
    {"large spans over several powers of two among small ones", 0,
     [](Ops& o, std::mt19937_64& rng) {
       for (int k = 0; k < 400; ++k) {
         const bool big = Draw(rng, 0, 9) == 0;
         o.Take(big ? Draw(rng, 1000, 40000) : Draw(rng, 4, 30));
         if (o.Held() > 40) o.Give(static_cast<std::size_t>(Draw(rng, 0, o.Held() - 1)));
         if (k % 5 == 0) {
           const std::size_t s = static_cast<std::size_t>(Draw(rng, 0, o.Held() - 1));
           o.Resize(s, std::max<int64_t>(kMin, o.Words(s) * Draw(rng, 1, 3) / 2));
         }
       }
     }},
    // A span over a mebibyte and more at the top, given back and taken again, a
    // small span taken between: the top falls far each round.
    {"a large span at the top given back and taken again", 0,
     [](Ops& o, std::mt19937_64& rng) {
       o.Take(40);
       for (int round = 0; round < 6; ++round) {
         o.Take(Draw(rng, 150000, 400000));
         o.Take(Draw(rng, 4, 30));
         o.Give(o.Held() - 2);
         o.Give(o.Held() - 1);
       }
     }},
};

template <typename T>
void RunSequence(const Sequence& s) {
  SCOPED_TRACE(std::string(s.what) + (std::is_same_v<T, double> ? " (real heap)" : " (integer heap)"));
  std::mt19937_64 rng(69);
  Driver<T> d(s.topPerHeld);
  s.run(d, rng);
  while (d.Held()) d.Give(static_cast<std::size_t>(Draw(rng, 0, static_cast<int64_t>(d.Held()) - 1)));
  EXPECT_EQ(d.Top(), kLead) << "with nothing held the top is back at the lead";
}

class SpanHeapSequence : public ::testing::TestWithParam<std::size_t> {};

TEST_P(SpanHeapSequence, AgainstAModelOfTheHeldSpans) {
  RunSequence<int64_t>(kSequences[GetParam()]);
  RunSequence<double>(kSequences[GetParam()]);
}

INSTANTIATE_TEST_SUITE_P(SpanHeap, SpanHeapSequence, ::testing::Range<std::size_t>(0, std::size(kSequences)));

}  // namespace

namespace {

// A buffer trimmed after a peak keeps its words in use where they were and gives
// the rest of its mapping back; grown back to that peak, it keeps the peak mapped
// through the next trims; released, it gives the peak back.
TEST(HeapWords, TrimGivesThePeakBackUnlessTheBufferGrowsBackToIt) {
  constexpr std::size_t kPeak = std::size_t{3} << 20;  // words: 24 MiB
  constexpr std::size_t kPage = (std::size_t{2} << 20) / sizeof(int64_t);
  vxalloc::Words<int64_t> w;
  w.resize(1000, 7);
  w.resize(kPeak, 9);
  const int64_t* at = w.data();
  ASSERT_GE(w.mapped(), kPeak);
  const int64_t maps = w.maps();

  w.Trim(2000, 2000);
  EXPECT_EQ(w.size(), 2000u);
  EXPECT_EQ(w.data(), at) << "the words in use moved";
  EXPECT_EQ(w[999], 7);
  EXPECT_EQ(w[1999], 9);
  EXPECT_EQ(w.mapped(), kPage) << "a trim keeps one page";
  EXPECT_EQ(w.unmaps(), 1);
  w.Trim(5000, 5000);
  EXPECT_EQ(w.size(), 2000u) << "a trim never adds words in use";
  EXPECT_EQ(w.unmaps(), 1);

  w.resize(kPeak, 5);  // back to the peak: it breathes
  EXPECT_EQ(w[1999], 9);
  EXPECT_EQ(w[2000], 5);
  EXPECT_EQ(w.maps(), maps + 1);
  for (int round = 0; round < 100; ++round) {
    w.Trim(2000, 2000);
    EXPECT_EQ(w.size(), 2000u);
    w.resize(kPeak, 5);
  }
  EXPECT_EQ(w.maps(), maps + 1) << "mapped again while breathing";
  EXPECT_EQ(w.unmaps(), 1) << "gave back while breathing";

  w.Release(2000);
  EXPECT_EQ(w.mapped(), kPage);
  EXPECT_EQ(w.unmaps(), 2);
  EXPECT_EQ(w[1999], 9);
}

}  // namespace
