// Hierarchy operations over 10^3 to 10^6 items: add, find by name, find by dotted
// path, remove (also with 10^4 walks open over another container), and flat and
// recursive walks. Every case reports its time per item (or per lookup); the cost
// per item should stay flat as the hierarchy grows. At the end the program prints,
// for each operation, the per-item time at each size relative to the smallest size.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/size_report.h"
#include "hierarchy/kxhier.h"
#include "platform/engine/vxstore.h"

namespace {

constexpr int kContainers = 100;  // the dotted-path cases spread items over these
constexpr int kLookups = 20000;   // lookups per iteration of the find cases

std::string ItemName(int64_t k) { return "N" + std::to_string(k); }
std::string CntrName(int64_t k) { return "C" + std::to_string(k); }

// A fresh heap holding n blocks, all in the top container (flat) or spread over
// kContainers sub-containers of the top (nested).
struct Tree {
  int64_t top = 0;
  std::vector<int64_t> cntrs;
  std::vector<std::string> names;

  Tree(int64_t n, bool nested) {
    vxs_set_modes(0);
    vxs_reset();
    kxHierStk_Clear();
    top = kxHier_GetTopCntr();
    if (nested) {
      for (int k = 0; k < kContainers; ++k) {
        int64_t c = 0;
        kxHier_AddHier(top, CntrName(k).c_str(), 0, &c);
        cntrs.push_back(c);
      }
    }
    names.reserve(static_cast<std::size_t>(n));
    for (int64_t k = 0; k < n; ++k) names.push_back(ItemName(k));
  }
  int64_t Home(int64_t k) const { return cntrs.empty() ? top : cntrs[static_cast<std::size_t>(k % kContainers)]; }
  void Fill() {
    for (std::size_t k = 0; k < names.size(); ++k) kxHier_AddBlk(Home(static_cast<int64_t>(k)), names[k].c_str(), 1, 0);
  }
};

// Heap-record lookups (DMS_LOCATI) per item: the amount of work, apart from
// where in memory it lands.
struct LookupCount {
  LookupCount() { vxs_reset_counters(); }
  void Report(benchmark::State& state, int64_t itemsPerIteration) const {
    double items = static_cast<double>(state.iterations() * itemsPerIteration);
    state.counters["heap_lookups"] = static_cast<double>(vxs_counters().locati) / items;
  }
};

using size_report::PerItem;

// range(1): 0 adds into the heap as the cases before left it (the heap keeps its
// memory across a reset, so only the first pass at a new largest size pays for
// bringing memory in from the system); 1 first fills and drops an untimed
// hierarchy of the same size, so every timed pass measures the store's own work.
void BM_Add(benchmark::State& state) {
  const int64_t n = state.range(0);
  if (state.range(1)) Tree(n, false).Fill();
  for (auto _ : state) {
    state.PauseTiming();
    Tree t(n, false);
    state.ResumeTiming();
    t.Fill();
  }
  PerItem(state, n);
}

void BM_FindByName(benchmark::State& state) {
  const int64_t n = state.range(0);
  Tree t(n, false);
  t.Fill();
  // range(1): 0 probes at random, 1 probes in filing order (from a random start).
  std::mt19937_64 rng(42);
  std::vector<const char*> probe;
  std::size_t from = rng() % t.names.size();
  for (int k = 0; k < kLookups; ++k)
    probe.push_back(t.names[(state.range(1) ? from + k : rng()) % t.names.size()].c_str());
  LookupCount lookups;
  for (auto _ : state) {
    int64_t ft = 0;
    for (const char* p : probe) benchmark::DoNotOptimize(nbHier_FindImmItem(t.top, p, 1, &ft));
  }
  PerItem(state, kLookups);
  lookups.Report(state, kLookups);
}

void BM_FindByPath(benchmark::State& state) {
  const int64_t n = state.range(0);
  Tree t(n, true);
  t.Fill();
  std::mt19937_64 rng(7);
  std::vector<std::string> paths;
  std::size_t from = rng() % t.names.size();
  for (int k = 0; k < kLookups; ++k) {
    int64_t i = static_cast<int64_t>((state.range(1) ? from + k : rng()) % t.names.size());
    paths.push_back(CntrName(i % kContainers) + "." + t.names[static_cast<std::size_t>(i)]);
  }
  LookupCount lookups;
  for (auto _ : state) {
    int64_t ft = 0;
    for (const std::string& p : paths) benchmark::DoNotOptimize(nbHier_FindItem(t.top, p.c_str(), 1, &ft));
  }
  PerItem(state, kLookups);
  lookups.Report(state, kLookups);
}

void BM_Remove(benchmark::State& state) {
  const int64_t n = state.range(0);
  for (auto _ : state) {
    state.PauseTiming();
    Tree t(n, false);
    t.Fill();
    state.ResumeTiming();
    for (const std::string& name : t.names) nbHier_RemoveItem(t.top, name.c_str(), 1);
  }
  PerItem(state, n);
}

// Removing items while walks are open over other containers: range(0) walks begun
// and not ended, range(1) their kind (1 flat walks over a sibling container, 2
// recursive walks standing five containers deep below it). A removal should cost
// what the walks standing on its slot table need, whatever is open elsewhere.
void BM_RemoveWalksOpen(benchmark::State& state) {
  constexpr int64_t kRemovals = 10000;
  constexpr int kDepth = 5;
  const int64_t walks = state.range(0);
  const bool recursive = state.range(1) == 2;
  std::vector<HierIter*> flat;
  std::vector<HierRecIter*> rec;
  int64_t home = 0;
  auto endWalks = [&] {
    for (HierIter*& it : flat) nbHier_EndNext(home, &it);
    for (HierRecIter*& it : rec) nbHier_EndRecNext(home, &it);
    flat.clear();
    rec.clear();
  };
  for (auto _ : state) {
    state.PauseTiming();
    endWalks();
    Tree t(kRemovals, false);
    t.Fill();
    // home holds the chain D1 ... D4 and a block at its end: a recursive walk over
    // home meets the block with a frame for each of the five containers.
    kxHier_AddHier(t.top, "W", 0, &home);
    int64_t at = home;
    for (int d = 1; d < kDepth; ++d) kxHier_AddHier(at, ("D" + std::to_string(d)).c_str(), 0, &at);
    kxHier_AddBlk(at, "B", 1, 0);
    kxHier_AddBlk(home, "S", 15, 0);
    for (int64_t k = 0; k < walks; ++k) {
      int64_t parent = 0, item = 0, type = 0, depth = 0;
      if (recursive) {
        HierRecIter* it = nullptr;
        nbHier_BegRecNext(home, 1, 0, 0, &it);
        nbHier_RecNextItem(home, &parent, &item, &type, &depth, &it);
        rec.push_back(it);
      } else {
        HierIter* it = nullptr;
        nbHier_BegNext(home, 15, &it);
        nbHier_NextItem(home, &item, &type, &it);
        flat.push_back(it);
      }
    }
    state.ResumeTiming();
    for (const std::string& name : t.names) nbHier_RemoveItem(t.top, name.c_str(), 1);
  }
  endWalks();
  PerItem(state, kRemovals);
}

void BM_FlatWalk(benchmark::State& state) {
  const int64_t n = state.range(0);
  Tree t(n, false);
  t.Fill();
  const int64_t type = state.range(1);
  LookupCount lookups;
  for (auto _ : state) {
    HierIter* it = nullptr;
    nbHier_BegNext(t.top, type, &it);
    int64_t item = 0, itemType = 0;
    while (nbHier_NextItem(t.top, &item, &itemType, &it)) benchmark::DoNotOptimize(item);
    nbHier_EndNext(t.top, &it);
  }
  PerItem(state, n);
  lookups.Report(state, n);
}

void BM_RecursiveWalk(benchmark::State& state) {
  const int64_t n = state.range(0);
  Tree t(n, true);
  t.Fill();
  const int64_t type = state.range(1);
  LookupCount lookups;
  for (auto _ : state) {
    HierRecIter* it = nullptr;
    nbHier_BegRecNext(t.top, type, 0, 1, &it);
    int64_t parent = 0, item = 0, itemType = 0, depth = 0;
    while (nbHier_RecNextItem(t.top, &parent, &item, &itemType, &depth, &it)) benchmark::DoNotOptimize(item);
    nbHier_EndRecNext(t.top, &it);
  }
  PerItem(state, n);
  lookups.Report(state, n);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 10000, 100000, 1000000}) b->Arg(n);
  b->Unit(benchmark::kMillisecond);
}
// Two variants per size: a walk type (1 or 0), or a probe order (0 or 1).
void SizesTyped(benchmark::internal::Benchmark* b) {
  for (int64_t type : {1, 0})
    for (int64_t n : {1000, 10000, 100000, 1000000}) b->Args({n, type});
  b->Unit(benchmark::kMillisecond);
}

// Adding: the heap as left (0) before the heap grown ahead (1), so that the first
// case at each size is the one that grows the heap.
void SizesAdd(benchmark::internal::Benchmark* b) {
  for (int64_t warm : {0, 1})
    for (int64_t n : {1000, 10000, 100000, 1000000}) b->Args({n, warm});
  b->Unit(benchmark::kMillisecond);
}

// Walks open elsewhere (none, then 10^4) for each kind of walk.
void WalksOpen(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {1, 2})
    for (int64_t walks : {0, 10000}) b->Args({walks, kind});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Add)->Apply(SizesAdd);
BENCHMARK(BM_FindByName)->Apply(SizesTyped);
BENCHMARK(BM_FindByPath)->Apply(SizesTyped);
BENCHMARK(BM_Remove)->Apply(Sizes);
BENCHMARK(BM_RemoveWalksOpen)->Apply(WalksOpen);
BENCHMARK(BM_FlatWalk)->Apply(SizesTyped);
BENCHMARK(BM_RecursiveWalk)->Apply(SizesTyped);

// Collects the per-item time of every run and prints each against the smallest size
// of the same case.
}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  size_report::Reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
