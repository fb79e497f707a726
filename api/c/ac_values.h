// Address strings, values by type letter and the text copy rule shared by the
// flat value, array and class-method functions. Internal to the library.
#pragma once

#include "platform/adb_api/adb_interfaces.h"

// Where the attribute GUID of an address string starts: right after the first star
// among the first four characters, else at the sixth character (the fifth being
// taken as the star). Never reads past the terminator: a null, short or malformed
// address answers an empty GUID.
const char* AcAttributeGuidOf(const char* address);

// The letter at position pos of the address, or NUL when the address is null or
// ends before it.
char AcLetterAt(const char* address, int pos);

// Fills v (which holds nothing to release) with the caller's value read by the
// letter at position pos: b one byte as VT_BOOL, c narrow text as VT_BSTR, f a
// record handle as VT_DISPATCH (null for a handle that is not a valid record
// handle), i int as VT_I4, r double as VT_R8. A null value pointer or another
// letter leaves v VT_EMPTY.
void AcLetterToVariant(const char* address, int pos, const void* value, VARIANT& v);

// The copy rule for caller buffers: with a null buffer answers the text's length;
// otherwise copies at most bufferLength - 1 bytes and a NUL and answers their
// number; a buffer length below 1 writes nothing and answers 0. A null text
// counts as empty.
int AcCopyText(const char* text, char* buffer, int bufferLength);

// The copy rule for a VARIANT: VT_BSTR copies its narrow text; any other type, or
// a text whose narrow form cannot be made (memory ran out), answers 0 and leaves
// the buffer untouched.
int AcCopyVariantText(const VARIANT& v, char* buffer, int bufferLength);

class AcRecord;
// A VT_DISPATCH answer queried for a record and wrapped in a new record handle
// (AcWrapAnsweredRecord) that holds one reference on it; null for any other answer.
AcRecord* AcWrapRecordAnswer(const VARIANT& v);
