// The summary that the benchmark programs print at the end: every case's time and
// ratios between cases with their targets (the medians when run with
// --benchmark_repetitions).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct Ratio {
  const char* label;
  const char* measured;
  const char* baseline;
  double target;  // 0: no target
};

// Keeps the time per iteration of every case for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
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

  template <size_t N>
  void PrintSummary(const Ratio (&ratios)[N]) const {
    auto find = [&](const char* name) {
      auto it = times.find(name);
      return it == times.end() ? 0.0 : it->second;
    };
    std::printf("\nTimes (ns per call, CPU):\n");
    for (const auto& [name, ns] : times) std::printf("  %-28s %10.1f\n", name.c_str(), ns);
    std::printf("Ratios:\n");
    for (const Ratio& r : ratios) {
      const double measured = find(r.measured);
      const double baseline = find(r.baseline);
      if (measured <= 0 || baseline <= 0) continue;
      const double ratio = measured / baseline;
      if (r.target > 0) {
        std::printf("  %-56s %7.3f  (target <= %.1f: %s)\n", r.label, ratio, r.target,
                    ratio <= r.target ? "met" : "MISSED");
      } else {
        std::printf("  %-56s %7.3f\n", r.label, ratio);
      }
    }
  }

  std::map<std::string, double> times;
};

// The main of a benchmark program: prepare() makes the shared state before the
// first case, then every case runs and the summary with the ratios is printed.
template <size_t N>
int RunWithRatios(int argc, char** argv, void (*prepare)(), const Ratio (&ratios)[N]) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  prepare();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintSummary(ratios);
  benchmark::Shutdown();
  return 0;
}
