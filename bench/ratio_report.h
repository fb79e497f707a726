// The cases of a benchmark program and the ratios between them that it prints at
// the end.
//
// Every case is one operation made n times in a row (Case::run). Each runs once as
// a Google Benchmark case, whose time per call is printed as usual. The ratios are
// timed apart from those runs, interleaved: short blocks of the two cases of a
// ratio alternate (each block about kBlockSeconds of thread CPU time, the same
// number of calls on both sides, the side that goes first alternating from pair to
// pair), each pair of blocks gives one ratio, and the median over kPairs pairs is
// printed with the quartiles beside it. The ratios take turns, one pair each, so
// each one's pairs are spread over the whole few seconds the ratios take.
//
// A slow spell of a shared machine (another build, a lower clock) then falls on both
// sides of the pairs it meets and moves their ratios little, the pairs it moves a
// lot are outside the median, and time spent waiting for a core is not CPU time at
// all. A ratio of two cases timed one after the other, as the per-case times are,
// takes the whole of such a spell on one side. What interleaving cannot take out is
// a state of the machine or of the process that slows one case more than the other
// (a neighbour sharing the caches, the memory layout a run happens to get): the
// ratio itself moves with it from run to run, by up to a tenth here, and one run's
// quartiles do not show it. Compare a few runs before taking a ratio near its
// target as met or missed.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

// One case: run(n) makes n calls of the operation, its set-up (what the calls share)
// made before the first. Where the calls change what they work on (an append grows
// the collection), reset brings it back outside the timing, at least once every
// resetEvery calls.
struct Case {
  const char* name;
  void (*run)(int64_t n);
  void (*reset)() = nullptr;
  int64_t resetEvery = 0;
};

struct Ratio {
  const char* label;
  const char* measured;
  const char* baseline;
  double target;  // 0: no target
};

namespace ratio_report {

constexpr double kBlockSeconds = 0.5e-3;    // the longer block of a pair, about
constexpr double kShortestBlock = 0.05e-3;  // the shorter block, at least
constexpr int kPairs = 401;
constexpr int64_t kBatch = 64;  // calls per batch in the Google Benchmark runs

inline double ThreadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// CPU seconds of one block of n calls, the reset (when the case has one) before it
// and outside the timing.
inline double Block(const Case& c, int64_t n) {
  if (c.reset) c.reset();
  const double start = ThreadSeconds();
  c.run(n);
  return ThreadSeconds() - start;
}

// The calls per block: enough that the longer side's block lasts about
// kBlockSeconds and the shorter side's at least kShortestBlock (so that reading the
// clock stays a small part of it), and at most the calls either case makes between
// its resets.
inline int64_t CallsPerBlock(const Case& a, const Case& b) {
  int64_t most = INT64_MAX;
  for (const Case* c : {&a, &b}) {
    if (c->reset && c->resetEvery > 0) most = std::min(most, c->resetEvery);
  }
  int64_t n = 1;
  for (;;) {
    const double ta = Block(a, n), tb = Block(b, n);
    const double shorter = std::min(ta, tb);
    if (n >= most) return most;
    if (shorter > 0 && shorter >= kShortestBlock / 4) {
      const double calls = static_cast<double>(n);
      const double scaled = std::max(calls * kBlockSeconds / std::max(ta, tb), calls * kShortestBlock / shorter);
      return std::clamp<int64_t>(static_cast<int64_t>(scaled), 1, most);
    }
    n = std::min(n * 2, most);
  }
}

struct Spread {
  double median = 0, low = 0, high = 0;  // the median and the quartiles
};

inline Spread MedianOf(std::vector<double>& ratios) {
  Spread s;
  if (ratios.empty()) return s;
  std::sort(ratios.begin(), ratios.end());
  auto at = [&](double q) { return ratios[static_cast<std::size_t>(q * static_cast<double>(ratios.size() - 1))]; };
  s.median = at(0.5);
  s.low = at(0.25);
  s.high = at(0.75);
  return s;
}

// The ratios measured / baseline of the given pairs of cases, each over kPairs
// interleaved pairs of blocks. The pairs of all ratios take turns, one pair of each
// per round, so every ratio samples the whole time they take rather than a moment of
// it.
inline std::vector<Spread> TimeRatios(const std::vector<std::pair<const Case*, const Case*>>& sides) {
  std::vector<int64_t> calls;
  for (const auto& [measured, baseline] : sides) {
    calls.push_back(CallsPerBlock(*measured, *baseline));
    Block(*measured, calls.back());  // warm both sides once more at the block's length
    Block(*baseline, calls.back());
  }
  std::vector<std::vector<double>> ratios(sides.size());
  for (int i = 0; i < kPairs; ++i) {
    for (std::size_t k = 0; k < sides.size(); ++k) {
      const Case& measured = *sides[k].first;
      const Case& baseline = *sides[k].second;
      double m = 0, b = 0;
      if (i % 2 == 0) {
        m = Block(measured, calls[k]);
        b = Block(baseline, calls[k]);
      } else {
        b = Block(baseline, calls[k]);
        m = Block(measured, calls[k]);
      }
      if (m > 0 && b > 0) ratios[k].push_back(m / b);
    }
  }
  std::vector<Spread> out;
  for (auto& r : ratios) out.push_back(MedianOf(r));
  return out;
}

// Keeps the time per call of every case for the summary.
class Reporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    // With repetitions the median is kept; a single run is kept as it is.
    for (const Run& r : runs) {
      if (r.run_type == Run::RT_Iteration && r.iterations > 0 && r.repetitions <= 1) {
        times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      } else if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median") {
        times[r.run_name.function_name] = r.GetAdjustedCPUTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> times;
};

// Registers the case with Google Benchmark: batches of kBatch calls, the reset
// (when the case has one) outside the timing.
inline void Register(const Case& c) {
  benchmark::RegisterBenchmark(c.name, [c](benchmark::State& state) {
    int64_t since = 0;
    while (state.KeepRunningBatch(kBatch)) {
      if (c.reset && since + kBatch > c.resetEvery) {
        state.PauseTiming();
        c.reset();
        state.ResumeTiming();
        since = 0;
      }
      c.run(kBatch);
      since += kBatch;
    }
    if (c.reset) c.reset();
  });
}

template <size_t C, size_t R>
void PrintSummary(const Reporter& reporter, const Case (&cases)[C], const Ratio (&ratios)[R]) {
  if (!reporter.times.empty()) {
    std::printf("\nTimes (ns per call, CPU):\n");
    for (const auto& [name, ns] : reporter.times) std::printf("  %-28s %10.1f\n", name.c_str(), ns);
  }
  auto find = [&](const char* name) -> const Case* {
    for (const Case& c : cases) {
      if (std::strcmp(c.name, name) == 0) return &c;
    }
    return nullptr;
  };
  std::vector<const Ratio*> shown;
  std::vector<std::pair<const Case*, const Case*>> sides;
  for (const Ratio& r : ratios) {
    const Case* measured = find(r.measured);
    const Case* baseline = find(r.baseline);
    if (!measured || !baseline) {
      std::printf("  %s: no such case\n", r.label);
      continue;
    }
    shown.push_back(&r);
    sides.emplace_back(measured, baseline);
  }
  const std::vector<Spread> spreads = TimeRatios(sides);
  std::printf("Ratios (median of %d interleaved pairs, quartiles in brackets):\n", kPairs);
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const Ratio& r = *shown[k];
    const Spread& s = spreads[k];
    std::printf("  %-56s %7.3f  [%.3f-%.3f]", r.label, s.median, s.low, s.high);
    if (r.target > 0) std::printf("  (target <= %g: %s)", r.target, s.median <= r.target ? "met" : "MISSED");
    std::printf("\n");
  }
}

}  // namespace ratio_report

// The main of a benchmark program: prepare() makes the shared state before the
// first case, then every case runs and the summary with the ratios is printed.
// The argument --ratios_only, taken out before Google Benchmark reads the others,
// skips the cases: only the ratios are timed and printed.
template <size_t C, size_t R>
int RunWithRatios(int argc, char** argv, void (*prepare)(), const Case (&cases)[C], const Ratio (&ratios)[R]) {
  bool ratiosOnly = false;
  int kept = std::min(argc, 1);
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--ratios_only") == 0)
      ratiosOnly = true;
    else
      argv[kept++] = argv[i];
  }
  argc = kept;
  argv[argc] = nullptr;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  prepare();
  ratio_report::Reporter reporter;
  if (!ratiosOnly) {
    for (const Case& c : cases) ratio_report::Register(c);
    benchmark::RunSpecifiedBenchmarks(&reporter);
  }
  ratio_report::PrintSummary(reporter, cases, ratios);
  benchmark::Shutdown();
  return 0;
}
