// Helpers shared by the hierarchy's source files. Internal to the library.
#pragma once

#include <cstdint>

#include "hierarchy/hier_layout.h"
#include "hierarchy/kxhier.h"

namespace hier {

// True when the handle names a record of at least `words` integer words.
bool IsRecord(int64_t handle, int64_t words);
// Characters before the NUL, counted up to one more than a stored name holds.
int NameLength(const char* name);
// A name that can be added: 1 to 8 characters.
bool AddableName(const char* name);
// A name that can be found: at most 8 characters (a longer one never is).
bool FindableName(const char* name);
// Points a block header's word 0 at its item (0 detaches it); ignores a handle
// that names no record.
void LinkHeader(int64_t blockHeader, int64_t item);
// The types a search for any type tries, in order.
const int64_t* AnyTypeOrder(int* n);
// The slot of an entry of a live container; -1 when none.
int64_t FindSlot(int64_t cntr, const char* name, int64_t type);
// Files a record in a live container; 0, or 1 when no slot can be had.
int64_t File(int64_t cntr, const char* name, int64_t type, int64_t rec);
// Frees a container's slot table and name hash and clears its words 6 and 7.
void FreeTables(int64_t cntr);

// Block-header words.
inline int64_t HeaderWord(int64_t bh, int64_t k) { return IsRecord(bh, k + 1) ? Get(bh, k) : 0; }

// The flat walks of the interface level, also used by the EO stream walk.
int64_t NextHeader(int64_t cntr, int64_t* out, int64_t* itemType, HierIter** iter);

}  // namespace hier
