// Do-nothing forms of the EO calls of the hierarchy store, used until the EO
// synchronization supplies its own.
#include "hierarchy/eo_seam.h"

namespace hier_eo {

int64_t FetchFrame(int64_t) { return 0; }

int64_t DeleteItem(int64_t, const char*, int64_t, int64_t) { return 0; }

}  // namespace hier_eo
