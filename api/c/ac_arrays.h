// Keyed-array access inside the library. Internal: nothing here is exported.
#pragma once

#include "api/c/acp_c.h"

// AcArrayFindID, with a failed call told apart from a key the array lacks: true and
// the location the database answered (-1: no element has the key), or false when it
// answered none (a failed call, a bad handle or address, a key that cannot be made).
bool AcArrayFindIDChecked(AcRecord* record, const char* address, const void* key, int* location);
