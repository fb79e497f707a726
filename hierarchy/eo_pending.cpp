// Do-nothing forms of the EO update of one container or block and of the reset of
// the global objects, used until the update driver and the global objects supply
// their own (this file then goes).
#include "hierarchy/eo_internal.h"

extern "C" {

int64_t kxHier_EOUpdate(int64_t, int64_t, int64_t, int64_t, int64_t, int32_t*) { return 0; }

void kxGlb_resetEO(void) {}

}  // extern "C"
