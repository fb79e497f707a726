// The database link of the hierarchy: opens the object database named in the
// engine's file-names block, keeps its top, root record and synchronizer for the
// run, moves data in and out on request and finds the database record of a
// container or block.
//
// The upper-case functions follow the Fortran calling convention: every argument
// by reference, the 64-bit length of each character argument after all explicit
// arguments. Handles are 64-bit (a flat-interface handle's pointer value, 0 for
// none); header and flag arguments are 64-bit integers. The two mixed-case
// functions take their header by value and answer a C record handle.
//
// None of these functions lets an exception out (the engine's Fortran code calls
// them): a database error gives a null handle or no effect. Its description stays
// with the thread's error information (GetErrorInfo) where the flat interface
// raises the error (the open, the root record, a record's creation, purge and
// reconnect: see acp_c.h) and, for ARRAYFILC and ARRAYFIL0, that of the find or
// write that failed; the other calls, as the flat interface's reads and writes
// do, may drop it. The cancellation of the engine's thread inside a database call
// is not stopped: the thread ends as cancelled, and the link keeps what it held (a
// sync-in cancelled keeps the root record it had). The caller releases every
// record handle answered here with AcRelease (or AFRELEASE).
//
// The link holds the top handle while it is open: KXHIER_GETADSTOP answers the
// same handle on every call. Once KXHIER_GETADSTOP has answered it to a caller,
// KXHIER_CLOSEADS forgets it without releasing it, so that the caller is never
// left with a freed handle; after the close the handle belongs to the caller, who
// releases it when done. A top that no caller received (the link was opened on
// demand by a lookup, KXHIER_GETACHANDLE) is released by the close.
#ifndef ACP_HIERARCHY_KXHIER_ADS_H
#define ACP_HIERARCHY_KXHIER_ADS_H

#include <stdint.h>

#include "api/c/acp_c.h"
#include "core/acp_export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The open database's top handle. Closed: flag 0 answers 0; otherwise the
// database named in the file-names block is opened (0 when there is no name, or
// the open, its root record or its synchronizer is refused; the link then stays
// closed and the next call tries again), synced in and marked as reading output.
ACP_EXPORT int64_t KXHIER_GETADSTOP(const int64_t* flag);
// Shuts the synchronizer down and releases it and the root record; forgets the
// top when KXHIER_GETADSTOP answered it to a caller, else releases it.
ACP_EXPORT void KXHIER_CLOSEADS(void);
// Syncs in; the root record is fetched again whenever the link is open, also when
// the sync-in failed. An open link always has its root record: one that cannot be
// fetched (the call or the new record's GUID refused, or no record answered) leaves
// the one held before, and lookups go on through it; the failure's description
// stays with the thread, and the next sync-in or reconnect tries again.
ACP_EXPORT void KXHIER_SYNCIN(void);
ACP_EXPORT void KXHIER_SYNCOUT(void);
// Reconnects the top; the root record is fetched again as by KXHIER_SYNCIN.
ACP_EXPORT void KXHIER_ADSRECONNECT(void);
ACP_EXPORT void KXHIER_ADSTOPPURGECACHE(void);

// A new handle on the database record of a block (types 1 and 14 among the
// flowsheet's blocks, 15 among its streams, 34 among its type-34 items) or of a
// container (its flowsheet); 0 for any other type, a missing record or a closed
// link that cannot be opened. Opens the link on demand.
ACP_EXPORT int64_t KXHIER_GETACHANDLE(const int64_t* blockHeader);
// A new handle on a container's flowsheet record (a hierarchy block's header
// names the container it holds); null when none. Does not open the link.
ACP_EXPORT AcRecord* KXHIER_GetContainerFSCHandle(int64_t cntr);
ACP_EXPORT int64_t KXHIER_GETCONTAINERSCHHANDLE_F(const int64_t* blockHeader);
// A new handle on the time-profile record of the header's database record, made
// and stored there when missing; null when there is no record to hold it, the
// database makes none, or the new one cannot be stored there (the record made is
// then left in the database, answered to no one). The answer is the record the
// header's record holds after the call: when a call the database made during it
// (the same lookup, nested in the switch of reading to selected output) stored one
// first, that one, and the record made here, never stored, is deleted. A record
// stored over the one made here during its write is answered as well; the one made
// here is then deleted only as "Records made here" below allows. Reading output is
// switched back on once, by the outermost of such nested calls, before it answers;
// when the thread is cancelled in an earlier database call of the lookup, on the
// way out, with the cancellation held off. A cancellation in that switch itself
// ends the thread there, and the switch is not made again.
ACP_EXPORT AcRecord* KXHIER_GetContainerTimeProfHandle(int64_t blockHeader);

// Escapes "." as "$2E" and "," as "$2C" in the NUL-terminated text of a field of
// *length characters, in place, for use as a database key; a result that does not
// fit is cut before the escape. Nothing is read past textLength, the text's hidden
// length. Nothing changes for a field below 2 characters or a text without "."
// and ",".
ACP_EXPORT void KXHIER_ADSFMTNAM(char* text, const int64_t* length, int64_t textLength);

// Records made here. A record that KXHIER_GetContainerTimeProfHandle or
// KXHIER_ARRAYGTF made and handed to the database (stored, appended), and that
// another record then displaced, is deleted only when nothing that ran since the
// hand-over could have handed it to anyone: a notification delivered on this
// thread after it, or any other call the database made into the library on this
// thread (a database method that called back in), counts as "may have", however
// the record was handed out (a proxy, a raw answer of the C++ interface, a thread
// that a callback started and waited for), and the record is then kept, filed
// twice or unfiled: a record kept beats a key naming a deleted record. What stays
// possible:
// - a record kept though no one holds it: with two nested calls in one operation,
//   a get-or-create or lookup that itself runs inside a database call made while
//   another get-or-create or lookup ran in the process (the other one's call, or
//   any other) counts its own database calls as calls in, and keeps the record it
//   made whenever another one displaced it; and once a notification callback
//   other than the library's dispatcher was registered in the process
//   (AcpNotifyRequest with a function of the caller's own), whose deliveries the
//   library cannot see, every such record is kept;
// - a record deleted that another holds: a thread that runs concurrently outside
//   any callback of this thread (a callback the database delivers on a thread of
//   its own among them) may be handed it between the hand-over and the clean-up,
//   and so may code that the database runs on this thread past the library (a
//   callback registered with the database directly, not through the library).

// Keyed database arrays of an owner record, by a text key. Each acts only when top,
// guard and owner hold handles and the array text's letters fit the arguments:
// "acf*<guid>" for ARRAYGTF, "acc*<guid>" for ARRAYFILC, "ac<b|i|r|f>*<guid>" for
// ARRAYFIL0 (value read as a logical's first byte, a 32-bit integer, a real or a
// handle variable).
// ARRAYGTF: when *record holds no handle above 0, finds the key's record, or makes
// one of the class and appends it under the key; the handle goes into *record. A
// record is made only for a key the array is known to lack: when the database
// cannot say, *record stays as it was. After the append the key is read again, and
// *record gets only a record it finds: the record made, or, when another call (or
// another client of the database) filed the key first, the record the key finds
// once the record made is dealt with (the record made when the other went
// meanwhile). When the key finds none (the append failed, the owner went, the key
// was taken out or renamed), *record stays as it was. The record made, when the
// key does not find it, is taken out of the array only at a location whose element
// a read just before shows is that record, and deleted only when a find then shows
// it filed nowhere in the array and "Records made here" above allows; a find or
// read that failed (a deleted owner answers none), an element that is not
// the record made (things moved during the find), or a delete that fails keeps it,
// filed or not.
ACP_EXPORT void KXHIER_ARRAYGTF(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                int64_t* record, const char* arrayString, const char* classGuid, int64_t keyLength,
                                int64_t arrayLength, int64_t classGuidLength);
// ARRAYFILC and ARRAYFIL0: sets the key's value, appending the key when missing;
// nothing when the database cannot say whether the key is there. A key that is
// there is written by key (the first element that has it), so that a call the
// database makes during the find and that moves the key leaves the value where
// it belongs; one that takes the key out makes the write find none, and the key is
// then appended with the value as when the find found none (once a second find
// shows the array lacks it: a write refused while the key stays writes nothing).
ACP_EXPORT void KXHIER_ARRAYFILC(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                 const char* value, const char* arrayString, int64_t keyLength, int64_t valueLength,
                                 int64_t arrayLength);
ACP_EXPORT void KXHIER_ARRAYFIL0(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                 const void* value, const char* arrayString, int64_t keyLength, int64_t arrayLength);

#ifdef __cplusplus
}
#endif

#endif
