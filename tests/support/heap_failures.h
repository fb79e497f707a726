// Engine-heap allocations as a failure source for RunFailureSweep: from the n-th
// new record on, the heap yields none (as a heap that has run out does), or, with
// `once`, only the n-th (as one that a moment's pressure made refuse). After a run
// the heap's integrity check must be clean and the live records back to their
// number when the failure was armed. Header-only: tests that use it link vxstore.
#pragma once

#include <string>

#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"
#include "tests/support/failure_sweep.h"

namespace acptest {

class HeapFailures : public FailureSource {
 public:
  explicit HeapFailures(bool once = false) : once_(once) {}
  const char* Name() const override { return once_ ? "single heap allocation" : "heap allocation"; }
  void Reset() override {
    vxs_reset();
    vxeo_reset();
    armed_ = false;
  }
  void Arm(int n) override {
    step_ = n;
    kept_ = 0;
    records_ = vxs_live_records();
    attempts_ = Attempts();
    armed_ = true;
    if (once_) {
      vxs_fail_one_allocation_after(n - 1);
    } else {
      vxs_fail_allocations_after(n - 1);
    }
  }
  int Refusals() const override {
    if (!armed_) return 0;
    long long made = Attempts() - attempts_;
    if (made < step_) return 0;
    return once_ ? 1 : static_cast<int>(made - step_ + 1);
  }
  // Records the scenario made on purpose and keeps (e.g. the settings record a
  // container that stays was given on first demand).
  void Keep(int records) { kept_ += records; }
  void Disarm() override {
    vxs_fail_allocations_after(-1);
    armed_ = false;
  }
  std::string Leaks() override {
    std::string out;
    char msg[256] = {};
    if (vxs_check(msg, sizeof msg) != 0) out += std::string("heap damaged: ") + msg + "\n";
    long long now = vxs_live_records();
    if (now != records_ + kept_)
      out += "heap records alive: expected " + std::to_string(records_ + kept_) + ", found " + std::to_string(now) +
             "\n";
    return out;
  }

 private:
  static long long Attempts() {
    VxsCounters c = vxs_counters();
    return c.alloci + c.allocm;
  }
  bool once_;
  int step_ = 0;
  long long records_ = 0;
  long long attempts_ = 0;
  long long kept_ = 0;
  bool armed_ = false;
};

}  // namespace acptest
