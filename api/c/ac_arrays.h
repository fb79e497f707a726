// Keyed-array access inside the library. Internal: nothing here is exported.
// Each of these tells a refused call from an answer, and leaves the error
// information of a refused call with the thread (GetErrorInfo), where the flat
// functions drop it.
#pragma once

#include "api/c/acp_c.h"

// AcArrayFindID, with a failed call told apart from a key the array lacks: true and
// the location the database answered (-1: no element has the key), or false when it
// answered none (a failed call, a bad handle or address, a key that cannot be made).
bool AcArrayFindIDChecked(AcRecord* record, const char* address, const void* key, int* location);

// AcArrayFindValue, with a failed call told apart from a value the array lacks, as
// AcArrayFindIDChecked does for keys.
bool AcArrayFindValueChecked(AcRecord* record, const char* address, const void* value, int* location);

// Whether the element at the location has the text key, as the database compares
// text keys (case-sensitively, a null text as the empty one): true and *same once
// the database answered its ID (an ID that is no text is another key), false when it
// answered none (a failed call, a bad handle or address, a key that cannot be made).
bool AcArrayTextIDAtLocationChecked(AcRecord* record, const char* address, int location, const char* key,
                                    bool* same);

// AcArraySetValueAt that tells whether the write landed: true when the database
// accepted it; false when it refused it (among others when no element has the key),
// for a bad handle or address, and when an argument cannot be made.
bool AcArraySetValueAtChecked(AcRecord* record, const char* address, const void* key, const void* value);

// AcArrayAppend that tells whether the append landed, as AcArraySetValueAtChecked does.
bool AcArrayAppendChecked(AcRecord* record, const char* address, const void* key, const void* value);
