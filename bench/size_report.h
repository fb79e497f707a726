// The per-item cost of cases run at several sizes, and its ratio to the smallest
// size of the same case: for operations whose cost per item should stay flat as
// what they work on grows.
//
// A case sets its per-item counter with PerItem; its first argument is its size,
// any further arguments name a variant ("/1"). The reporter
// prints every run as the console does and, at the end, one row per family and
// variant: the per-item time at each size and its ratio to the row's first size,
// against a target when one is given, unless the row is named among those whose
// cost is known to grow (with the reason, printed instead).
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace size_report {

// Records items per iteration as the case's items and its seconds per item.
inline void PerItem(benchmark::State& state, int64_t itemsPerIteration) {
  const double items = static_cast<double>(state.iterations() * itemsPerIteration);
  state.SetItemsProcessed(state.iterations() * itemsPerIteration);
  state.counters["per_item"] =
      benchmark::Counter(items, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

class Reporter : public benchmark::ConsoleReporter {
 public:
  // target: the largest ratio to the first size that a row should show (0: none);
  // growing: rows held to no target, each with the reason it grows.
  explicit Reporter(double target = 0, std::map<std::string, std::string> growing = {})
      : target_(target), growing_(std::move(growing)) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      // With repetitions the median is kept; a single run is kept as it is.
      const bool kept = r.run_type == Run::RT_Aggregate ? r.aggregate_name == "median" : r.repetitions <= 1;
      if (!kept) continue;
      auto it = r.counters.find("per_item");
      if (it == r.counters.end()) continue;
      const std::string& family = r.run_name.function_name;
      const std::string& rest = r.run_name.args;
      const std::size_t next = rest.find('/');
      const std::string size = rest.substr(0, next);
      const std::string variant = next == std::string::npos ? "" : rest.substr(next);
      rows_[family + variant].push_back({size, it->second.value * 1e9});
    }
  }

  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nper-item cost (ns) and its ratio to the first size of its row");
    if (target_ > 0) std::printf(" (target <= %g)", target_);
    std::printf(":\n");
    for (const auto& [name, row] : rows_) {
      if (row.empty()) continue;
      std::printf("  %-26s", name.c_str());
      double worst = 0;
      for (const auto& [size, ns] : row) {
        const double ratio = ns / row.front().second;
        if (ratio > worst) worst = ratio;
        std::printf("  n=%-7s %9.1f ns (x%.2f)", size.c_str(), ns, ratio);
      }
      auto known = growing_.find(name);
      if (known != growing_.end())
        std::printf("  (no target: %s)", known->second.c_str());
      else if (target_ > 0)
        std::printf("  %s", worst <= target_ ? "met" : "MISSED");
      std::printf("\n");
    }
  }

 private:
  double target_;
  std::map<std::string, std::string> growing_;
  std::map<std::string, std::vector<std::pair<std::string, double>>> rows_;
};

}  // namespace size_report
