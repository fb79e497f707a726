// EO updates over 10^2 to 10^5 blocks with sibling doubles that answer success:
// a manual update that adds every block (and ends with the manual status query),
// and an automatic update that only reports their states. Beside them, manual
// updates at level 2 of one container of 10^2 to 2 * 10^4 blocks: one that edits
// and includes every block (excluded with an edit to make), and one whose edits
// all answer 14, so that every block is taken out of the EO form and added again
// in the same pass. Every case reports its time per block and the sibling
// functions looked up by name per block (each lookup opens the library again:
// nothing is cached); the time per block should stay flat as the flowsheet grows.
// At the end the program prints the per-block time at each size relative to the
// smallest size, and what recording costs: the same manual update of 20 blocks with
// the engine stand-in's recording on against off (--benchmark_filter=Recording runs
// those two cases alone). Last, the update of 10^3 blocks with 10^3 and 10^5
// unrelated heap records standing, and the removals (a block from the store, a
// global object) with 10^3 and 10^5 blocks filed and with 10^3 and 10^5 unrelated
// heap records standing: their cost per operation ("per_op") should stay flat.
//
// It runs as a program does: apart from that one case the engine stand-in is never
// asked to record (its trace stays off unless ACP_STANDIN_RECORD=1 is set to look
// at one), and the lookups are read from its counter. On a loaded machine pin it to one core
// (taskset -c N) and run it a few times: the ratios to the smallest size move
// with the machine's load, not only with the code.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_script.h"
#include "platform/engine/vxstore.h"

namespace {

constexpr int64_t kHeaderWords = 64;
constexpr int64_t kPerContainer = 100;  // blocks per sub-container

// A fresh heap with n unit-operation blocks spread over sub-containers of the top
// (perContainer blocks in each).
struct Flowsheet {
  int64_t top = 0;
  std::vector<int64_t> headers;

  explicit Flowsheet(int64_t n, int64_t perContainer = kPerContainer) {
    vxs_set_modes(0);
    vxs_reset();
    vxsib::Reset();
    kxHierStk_Clear();
    top = kxHier_GetTopCntr();
    int64_t cntr = 0;
    for (int64_t k = 0; k < n; ++k) {
      if (k % perContainer == 0) kxHier_AddHier(top, ("C" + std::to_string(k / perContainer)).c_str(), 0, &cntr);
      int64_t words = kHeaderWords, h = 0, idx = 0;
      DMS_ALLOCI(&words, &h, &idx);
      kxHier_AddBlk(cntr, ("B" + std::to_string(k)).c_str(), 1, h);
      headers.push_back(h);
    }
  }
  // Every block's EO state (word 8 of its item), the vxsync double told what its EO
  // form then holds of each (2 nothing, 3 and 5 the block, 9 the block excluded), so
  // that the updates timed send only requests that fit it.
  void SetStates(int64_t state) {
    const vxsib::Standing form = state == 9 ? vxsib::Standing::kExcluded
                                 : state >= 3 ? vxsib::Standing::kIn
                                              : vxsib::Standing::kOut;
    for (int64_t h : headers) {
      int64_t item = ib0[DMS_LOCATI(&h)];
      ib0[DMS_LOCATI(&item) + 8] = state;
      vxsib::TellForm(static_cast<int32_t>(h), form);
    }
  }
};

void PerBlock(benchmark::State& state, int64_t n, int64_t lookups) {
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["per_block"] = benchmark::Counter(static_cast<double>(state.iterations() * n),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["lookups_per_block"] = static_cast<double>(lookups) / static_cast<double>(n);
}

// range(1): 1 a manual update adding every block (state 2 before), 0 an
// automatic update reporting every block (state 3).
// Times the update of the whole tree at `level`, every block set to `blockState`
// before each run (untimed), and reports its cost and sibling lookups per block.
void TimeUpdates(benchmark::State& state, Flowsheet& f, int64_t n, int64_t blockState, int level, int manual) {
  int64_t lookups = 0;
  for (auto _ : state) {
    state.PauseTiming();
    f.SetStates(blockState);
    const int64_t before = vxeo_lookup_count();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kxHier_CntrEOUpdateMan(0, 0, level, manual));
    state.PauseTiming();
    lookups = vxeo_lookup_count() - before;
    state.ResumeTiming();
  }
  PerBlock(state, n, lookups);
}

void BM_EOUpdate(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool manual = state.range(1) != 0;
  Flowsheet f(n);
  TimeUpdates(state, f, n, manual ? 2 : 3, 1, manual ? 1 : 0);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t manual : {1, 0})
    for (int64_t n : {100, 1000, 10000, 100000}) b->Args({n, manual});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EOUpdate)->Apply(Sizes);

// u one-word records of the engine's, unrelated to the flowsheet, standing.
void Unrelated(int64_t u) {
  for (int64_t k = 0; k < u; ++k) {
    int64_t words = 1, h = 0, idx = 0;
    DMS_ALLOCI(&words, &h, &idx);
  }
}

void PerOperation(benchmark::State& state, int64_t perIteration) {
  state.SetItemsProcessed(state.iterations() * perIteration);
  state.counters["per_op"] = benchmark::Counter(static_cast<double>(state.iterations() * perIteration),
                                                benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The manual update of 10^3 blocks (as BM_EOUpdate) with range(0) unrelated heap
// records standing.
void BM_EOUpdateAmongRecords(benchmark::State& state) {
  constexpr int64_t n = 1000;
  Flowsheet f(n);
  Unrelated(state.range(0));
  TimeUpdates(state, f, n, 2, 1, 1);
  state.counters.erase("lookups_per_block");
}

BENCHMARK(BM_EOUpdateAmongRecords)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

// The removals: kxHier_RemoveItem of a block in the EO form (it leaves the EO form,
// then the store), in batches of kBatch filed again untimed, and kxGlb_delete of
// the stream price; with range(0) blocks filed and range(1) unrelated heap records
// standing. The cost per removal should not follow either.
constexpr int64_t kBatch = 256;

void BM_RemoveItem(benchmark::State& state) {
  Flowsheet f(state.range(0));
  Unrelated(state.range(1));
  int64_t own = 0;
  kxHier_AddHier(f.top, "R", 0, &own);
  std::vector<int64_t> headers(kBatch);
  std::vector<std::string> names;
  for (int64_t k = 0; k < kBatch; ++k) names.push_back("X" + std::to_string(k));
  for (auto _ : state) {
    state.PauseTiming();
    for (int64_t k = 0; k < kBatch; ++k) {
      int64_t words = kHeaderWords, idx = 0;
      DMS_ALLOCI(&words, &headers[k], &idx);
      kxHier_AddBlk(own, names[k].c_str(), 1, headers[k]);
      int64_t item = ib0[DMS_LOCATI(&headers[k])];
      ib0[DMS_LOCATI(&item) + 8] = 3;  // in the EO form, as the vxsync double is told
      vxsib::TellForm(static_cast<int32_t>(headers[k]), vxsib::Standing::kIn);
    }
    state.ResumeTiming();
    for (int64_t k = 0; k < kBatch; ++k) benchmark::DoNotOptimize(kxHier_RemoveItem(own, names[k].c_str(), 1));
    state.PauseTiming();
    for (int64_t& h : headers) DMS_ATFREE(&h);
    state.ResumeTiming();
  }
  PerOperation(state, kBatch);
}

void BM_GlobalDelete(benchmark::State& state) {
  Flowsheet f(state.range(0));
  Unrelated(state.range(1));
  int64_t words = 30, price = 0, idx = 0;
  DMS_ALLOCI(&words, &price, &idx);
  ib0[DMS_LOCATI(&price) + 21] = 1;  // added, as the vxsync double is told
  vxsib::TellObject(101, price, vxsib::Standing::kIn);
  int64_t global = VXS_GLOBAL_RECORD;
  ib0[DMS_LOCATI(&global) + 184] = price;
  for (auto _ : state) kxGlb_delete(price, 101);
  PerOperation(state, 1);
}

void RemovalSizes(benchmark::internal::Benchmark* b) {
  for (int64_t n : {1000, 100000}) b->Args({n, 0});
  for (int64_t u : {1000, 100000}) b->Args({1000, u});
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(BM_RemoveItem)->Apply(RemovalSizes);
BENCHMARK(BM_GlobalDelete)->Apply(RemovalSizes);

// Manual updates at level 2 of one container of n blocks. range(1): 2 every block
// excluded with an edit to make (state 9), edited and included; 3 every block
// with an edit to make (state 5) whose edit answers 14, so that it is taken out of
// the EO form and added again in the same pass.
constexpr int64_t kEditInclude = 2, kRecreate = 3;

void BM_EOUpdateOneContainer(benchmark::State& state) {
  const int64_t n = state.range(0);
  const bool recreate = state.range(1) == kRecreate;
  Flowsheet f(n, n);
  if (recreate)
    for (int64_t h : f.headers) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(h), 14);
  TimeUpdates(state, f, n, recreate ? 5 : 9, 2, 1);
}

void OneContainerSizes(benchmark::internal::Benchmark* b) {
  for (int64_t kind : {kEditInclude, kRecreate})
    for (int64_t n : {100, 2500, 20000}) b->Args({n, kind});
  b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_EOUpdateOneContainer)->Apply(OneContainerSizes);

// The same manual update at level 2 of one container of 20 blocks that adds every
// block (state 2), with the engine stand-in's recording off (range(0) 0), as a
// program runs, and on (1), as a test's set-up leaves it; the trace is emptied
// before each run (untimed). With recording on it also reports the trace's entries
// after one update and the heap bytes the trace then holds.
constexpr int64_t kRecordedBlocks = 20;

void BM_EOUpdateRecording(benchmark::State& state) {
  const bool recording = state.range(0) != 0;
  Flowsheet f(kRecordedBlocks, kRecordedBlocks);
  vxeo_set_recording(recording ? 1 : 0);
  for (auto _ : state) {
    state.PauseTiming();
    f.SetStates(2);
    if (recording) vxeo::TraceClear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(kxHier_CntrEOUpdateMan(0, 0, 2, 1));
  }
  PerBlock(state, kRecordedBlocks, 0);
  if (recording) {
    vxeo_set_recording(0);  // gives the trace's memory back
    vxeo_set_recording(1);
    f.SetStates(2);
    const size_t before = mallinfo2().uordblks;
    kxHier_CntrEOUpdateMan(0, 0, 2, 1);
    state.counters["entries"] = static_cast<double>(vxeo_recorded_entries());
    state.counters["trace_bytes"] = static_cast<double>(mallinfo2().uordblks - before);
    vxeo::TraceClear();
  }
  vxeo_set_recording(0);
}

BENCHMARK(BM_EOUpdateRecording)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration && r.aggregate_name != "median") continue;
      auto it = r.counters.find("per_block");
      auto lk = r.counters.find("lookups_per_block");
      if (it == r.counters.end() || lk == r.counters.end()) continue;
      if (r.run_name.function_name == "BM_EOUpdateRecording") {
        recording_[r.run_name.args == "1"] = it->second.value * 1e9;
        if (auto en = r.counters.find("entries"); en != r.counters.end()) entries_ = en->second.value;
        if (auto by = r.counters.find("trace_bytes"); by != r.counters.end()) traceBytes_ = by->second.value;
        continue;
      }
      // Arguments "<blocks>/<kind>".
      const std::string& args = r.run_name.args;
      std::string size = args.substr(0, args.find('/'));
      std::string variant = args.substr(args.find('/') + 1);
      static const std::map<std::string, std::string> kinds{
          {"0", "automatic"}, {"1", "manual"}, {"2", "edit+incl"}, {"3", "recreate"}};
      rows_[kinds.at(variant)].push_back({size, it->second.value * 1e9, lk->second.value});
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper-block cost (ns), its ratio to the 10^2 case, and lookups per block:\n");
    for (const auto& [name, rows] : rows_) {
      std::printf("  %-10s", name.c_str());
      for (const Row& row : rows)
        std::printf("  n=%-6s %8.1f ns (x%.2f, %.2f lookups)", row.size.c_str(), row.ns, row.ns / rows.front().ns,
                    row.lookups);
      std::printf("\n");
    }
    if (recording_[0] > 0 && recording_[1] > 0) {
      std::printf("a manual update of %lld blocks with the stand-in's recording on: x%.2f the time with it off"
                  " (%.1f against %.1f us), %.0f trace entries, %.0f KB\n",
                  static_cast<long long>(kRecordedBlocks), recording_[1] / recording_[0],
                  recording_[1] * kRecordedBlocks / 1e3, recording_[0] * kRecordedBlocks / 1e3, entries_,
                  traceBytes_ / 1024);
    }
  }

 private:
  double recording_[2] = {0, 0};  // ns per block, recording off and on
  double entries_ = 0, traceBytes_ = 0;
  struct Row {
    std::string size;
    double ns;
    double lookups;
  };
  std::map<std::string, std::vector<Row>> rows_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
