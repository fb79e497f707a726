// The few points where the hierarchy store calls into the equation-oriented (EO)
// side. The store and its C and Fortran-callable interfaces call only these; the
// EO synchronization supplies them (eo/eo_seam.cpp). Internal to libacp, not
// exported.
#pragma once

#include <cstdint>

namespace hier_eo {

// A container was just made by kxHier_AddHier, KXHIER_ADDHIER_F or
// kxHier_GetTopCntr (for the top container, after its handle was stored in word 40
// of the engine's global record). Fetches the container's EO frame, as
// kxHier_CntrGetFrame(cntr) does. The caller ignores the result and relies on
// nothing but the container's words 10 to 12 possibly being written; it may
// allocate heap records. Never raises: a frame whose function could not be looked
// up (memory ran out) is left unfetched, and looked up again at its next use.
int64_t FetchFrame(int64_t cntr);

// kxHier_RemoveItem is about to remove an entry from the store: `cntr` is a live
// container, `name` (NUL-terminated, at most 8 characters) is filed there under
// `type` (-1 for a sub-container, 1 to 37 for an item), and `item` is the record
// found (the sub-container itself for type -1). A sub-container passed here holds
// no items. Removes the entry from the EO form by its EO name (the name with its
// type prefix when it clashes, formed here while the entry is still filed), as
// kxHier_EODeleteBlk(cntr, eoName, type, item) does, and answers 0. The store removes the entry right after, so the
// callee must not remove or re-file it; it may allocate heap records.
// Not called for an item with a retain word (that item is only detached). While it
// runs, the entry's removal is under way (BeingRemoved below).
int64_t DeleteItem(int64_t cntr, const char* name, int64_t type, int64_t item);

// True while the filed entry (a block's item, or a sub-container) is being removed
// from the EO form, on whatever thread: kxHier_RemoveItem's own removal, or an
// update's. A call out of that removal may run kxHier_RemoveItem of the same entry,
// on the calling thread or on one it starts: that one answers 11 and changes
// nothing, so that the removal goes out once.
bool BeingRemoved(int64_t entry);

}  // namespace hier_eo
