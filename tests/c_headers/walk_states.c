/* The hierarchy's walk states as a C caller sees them: the sizes and field offsets
 * of the library's own view, which C callers and the library share. */
#include <stddef.h>

#include "hierarchy/kxhier.h"

_Static_assert(sizeof(HierIter) == 24 && offsetof(HierIter, following) == 20, "HierIter");
_Static_assert(sizeof(HierRecFrame) == 48 && offsetof(HierRecFrame, followingType) == 40, "HierRecFrame");
_Static_assert(sizeof(HierRecNode) == 16 && offsetof(HierRecNode, next) == 8, "HierRecNode");
_Static_assert(sizeof(HierRecIter) == 32 && offsetof(HierRecIter, startPending) == 20 &&
                   offsetof(HierRecIter, stack) == 24,
               "HierRecIter");
_Static_assert(sizeof(EOStreamIter) == 48 && offsetof(EOStreamIter, parent) == 40, "EOStreamIter");
