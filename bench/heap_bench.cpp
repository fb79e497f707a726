// The engine heap: one record freed and one made, of random sizes from 1 to 200
// words, with 10^3 or 10^5 records standing (in the heap's ordinary mode). Every
// pair is the same work whatever the heap holds, so the time per pair should stay
// flat from the smaller heap to the larger; the heap's top against its live words
// is reported beside it.
//
// Instructions per pair, under valgrind (the pairs alone, set-up left out): run
//   valgrind --tool=callgrind --toggle-collect='*HeapPairs*' build/bin/heap_bench
//   --benchmark_filter='Pair/1000/'
// (one line) and divide the instructions counted by the case's "pairs" counter.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "platform/engine/vxstore.h"

namespace {

constexpr int64_t kFixedPairs = 200000;

// Sizes and victims drawn once, so that the pairs measure the heap, not the draw.
struct Draws {
  std::vector<int64_t> sizes;
  std::vector<uint32_t> picks;
  explicit Draws(std::size_t n) : sizes(n), picks(n) {
    uint64_t x = 0x9E3779B97F4A7C15ULL;
    for (std::size_t k = 0; k < n; ++k) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      sizes[k] = 1 + static_cast<int64_t>(x % 200);
      picks[k] = static_cast<uint32_t>(x >> 32);
    }
  }
};

// Frees a standing record and makes one of the next size in its place, n times.
__attribute__((noinline)) void HeapPairs(std::vector<int64_t>& live, const Draws& d, std::size_t* at, int64_t n) {
  const std::size_t mask = d.sizes.size() - 1;
  for (int64_t k = 0; k < n; ++k) {
    const std::size_t j = *at & mask;
    ++*at;
    int64_t& h = live[d.picks[j] % live.size()];
    DMS_ATFREE(&h);
    int64_t idx = 0;
    DMS_ALLOCI(&d.sizes[j], &h, &idx);
  }
}

void Pair(benchmark::State& state) {
  vxs_set_modes(0);
  vxs_reset();
  const Draws d(1 << 16);
  std::vector<int64_t> live(static_cast<std::size_t>(state.range(0)));
  std::size_t at = 0;
  for (int64_t& h : live) {
    int64_t idx = 0;
    DMS_ALLOCI(&d.sizes[at++ & (d.sizes.size() - 1)], &h, &idx);
  }
  for (auto _ : state) HeapPairs(live, d, &at, 1);
  state.counters["pairs"] = static_cast<double>(state.iterations());
  state.counters["top_per_live"] =
      static_cast<double>(DMS_PLEX.iwords) / static_cast<double>(std::max<int64_t>(1, vxs_live_words()));
  for (int64_t& h : live) DMS_ATFREE(&h);
}
BENCHMARK(Pair)->Arg(1000)->Arg(100000)->Iterations(kFixedPairs);

}  // namespace

BENCHMARK_MAIN();
