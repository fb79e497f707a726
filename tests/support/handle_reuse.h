// Freed engine-heap handles handed out again at once, for tests of handles kept of
// records that are gone: a long run meets the same reuse after thousands of frees.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/engine/vxstore.h"

namespace acptest {

// Shortens the heap's quarantine of freed handles for one scope.
class ShortQuarantine {
 public:
  explicit ShortQuarantine(int64_t n = 0) : was_(vxs_handle_quarantine()) { vxs_set_handle_quarantine(n); }
  ~ShortQuarantine() { vxs_set_handle_quarantine(was_); }
  ShortQuarantine(const ShortQuarantine&) = delete;
  ShortQuarantine& operator=(const ShortQuarantine&) = delete;

 private:
  int64_t was_;
};

// With no quarantine: takes the freed handles waiting ahead of h (each becomes a
// one-word record that stays live, listed in *taken when given, for the caller to
// free), so that the next allocation answers h. False when h is not waiting to be
// handed out again (a hold on it stands, say): the first fresh handle, which the
// heap takes only when no freed one waits, shows it.
inline bool HandOutNext(int64_t h, std::vector<int64_t>* taken = nullptr) {
  for (int k = 0; k < 4 * VXS_HANDLE_QUARANTINE; ++k) {
    const int64_t slots = vxs_table_slots();
    int64_t words = 1, got = 0, index = 0;
    DMS_ALLOCI(&words, &got, &index);
    if (got == 0) return false;
    if (got == h) {
      DMS_ATFREE(&got);
      return true;
    }
    if (taken != nullptr) taken->push_back(got);
    if (vxs_table_slots() > slots) return false;
  }
  return false;
}

}  // namespace acptest
