// One allocation refused in an EO test: the n-th from the arming, either one of the
// engine heap's (a new record) or one of operator new's on this thread. Disarm says
// whether it struck; a sweep over n ends at the first n it no longer does.
#pragma once

#include <gtest/gtest.h>

#include "platform/engine/vxstore.h"
#include "tests/support/refused_allocation.h"

namespace eotest {

class OneRefusal {
 public:
  OneRefusal(bool heap, long n) : heap_(heap), n_(n) {}
  // Refuses the n-th allocation from now (none for n == 0).
  void Arm() {
    if (n_ == 0) return;
    refusing_ = true;
    armedAt_ = Attempts();
    if (heap_) {
      vxs_fail_one_allocation_after(n_ - 1);
    } else {
      acptest::RefuseAllocation(n_);
    }
  }
  void Disarm() {
    if (!refusing_) return;
    refusing_ = false;
    if (heap_) {
      vxs_fail_one_allocation_after(-1);
      struck_ = struck_ || Attempts() - armedAt_ >= n_;
    } else {
      struck_ = acptest::StopRefusing() || struck_;
    }
  }
  bool Struck() const { return struck_; }

 private:
  static long long Attempts() { return vxs_counters().alloci + vxs_counters().allocm; }
  bool heap_;
  long n_;
  bool refusing_ = false, struck_ = false;
  long long armedAt_ = 0;
};

// Whether a sweep over n ends after the run refused at n: once the refusal no
// longer struck, or, as a failure, past `most`.
inline bool SweepOver(const OneRefusal& refusal, long n, long most) {
  if (n > 0 && !refusal.Struck()) return true;
  if (n <= most) return false;
  ADD_FAILURE() << "no end to the sweep";
  return true;
}

// One run of a sweep: the first (nothing refused, n 0) gives the reference outcome
// and the live records; each later one must end as it did. show prints an outcome.
template <typename Outcome, typename Show>
void ExpectAsWithNoneRefused(long n, const Outcome& o, Outcome& reference, int64_t& records, Show show) {
  if (n == 0) {
    reference = o;
    records = vxs_live_records();
    return;
  }
  EXPECT_EQ(o, reference) << "refused: " << show(o) << "\nnone refused: " << show(reference);
  EXPECT_EQ(vxs_live_records(), records);
}

}  // namespace eotest
