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
// sync-in cancelled keeps the root record it had; an open cancelled keeps nothing). The caller releases every
// record handle answered here with AcRelease (or AFRELEASE).
//
// Threads. The link runs one operation at a time in the process: every function
// here but KXHIER_ADSFMTNAM holds one lock of the link for its whole call, so that
// threads of one process never contest a key, a record made here or the link's
// handles; a call on another thread waits until the one running has ended. A caller
// that a database call lets in on the calling thread (a database method, a
// notification's callback delivered there) takes the lock again and runs nested:
// the windows below are left to such callers and to other clients of the database.
// The lock is let go however a call ends, an exception or the unwind of the
// thread's cancellation included. Under it the link waits for no other thread but
// for the database, whose calls take the database's own lock. So two waits can close
// a circle, and the threads then wait for ever:
// - a caller let in during a link call that waits for another thread that calls the
//   link (a callback that starts a thread doing a lookup and joins it, or that
//   releases a notification request whose callback runs a link call on another
//   thread): that thread waits for the link's lock;
// - a caller that the database lets in with its lock held for a call that did not
//   come through the link (a database method run for another thread's own call)
//   and that calls the link while a link call runs on a third thread: that call
//   waits for the database's lock, the caller for the link's.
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
// database named in the file-names block is opened, synced in and marked as
// reading output. An open keeps nothing until all of it is done: it answers 0, the
// link staying closed and the next call trying again, when there is no name, when
// the database refuses the open, its root record, its synchronizer, the sync-in or
// the mark, when memory runs out for one of them, or when the thread is cancelled
// in the sync-in or the mark. A caller that the sync-in or the mark lets in (a
// database method or notification that calls back in) finds the link open; what it
// does to the link is left as it is: an open of its own after a close stays open
// when the outer open then answers 0.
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
// here then stays in the database, stored nowhere ("Records made here" below).
// Reading output is switched back on once, by the outermost of such nested calls,
// before it answers; when the thread is cancelled in an earlier database call of
// the lookup, on the way out, with the cancellation held off. A cancellation in
// that switch itself ends the thread there, and the switch is not made again. The
// switch and the calls before it let callers in as well: what the header's record
// holds is read again after it, whatever those calls found, so that a caller that
// deletes the record stored there, or clears the attribute, leaves the answer null,
// and one that stores another (over the record stored or after deleting it) has that
// one answered. A caller let in at that last read (the GUID of the record it reads)
// is answered by the next lookup.
ACP_EXPORT AcRecord* KXHIER_GetContainerTimeProfHandle(int64_t blockHeader);

// Escapes "." as "$2E" and "," as "$2C" in the NUL-terminated text of a field of
// *length characters, in place, for use as a database key; a result that does not
// fit is cut before the escape. Nothing is read past textLength, the text's hidden
// length. Nothing changes for a field below 2 characters or a text without "."
// and ",".
ACP_EXPORT void KXHIER_ADSFMTNAM(char* text, const int64_t* length, int64_t textLength);

// Records made here. KXHIER_GetContainerTimeProfHandle and KXHIER_ARRAYGTF make a
// record and hand it to the database: the write that stores it, the append that
// files it. From that call on, whatever it answers, any caller the database lets in
// (a database method or a notification that calls back in, a thread of the
// database's own, another client) may hold the record, and the link never deletes
// it. Only a record made and handed to no call yet is deleted: the time-profile
// record made when a lookup nested in the switch of reading output stored one
// first. What a record handed over and not answered leaves in the database:
// - a write or append that the database refused, or whose owner went meanwhile:
//   the record, stored and filed nowhere;
// - a time-profile record over which another one was stored: the record, stored
//   nowhere;
// - a key that another record holds after the append (another call or client filed
//   it first): the record, its own filing under the key taken out (see ARRAYGTF),
//   so unfiled; where the reads do not show that filing (a read refused, things
//   moved, the record renamed or filed under another key in front, where the find
//   by value then finds it), the key stays filed twice, the record made behind the
//   other, where no find by key reaches;
// - a key taken out or renamed meanwhile: the record, wherever the caller put it.
// These records add up, with the memory they take: one for each contested
// get-or-create (10^5 contested calls leave 10^5 of them) and one for each refused
// time-profile write. They stay in the database after the call and after
// KXHIER_CLOSEADS, and are saved with the case. The database's interfaces list no
// records (by class or otherwise), so no caller can find them afterwards: only a
// caller that took a handle on one while the call ran can delete it. Threads of one
// process never contest a get-or-create (the link runs one at a time); a caller that
// wants none makes no get-or-create of the key from a caller let in during one, and
// runs one client of the database.
//
// The clean-up of ARRAYGTF decides by reads made before its removal: the find by
// value of the record made ("ours": its location, L), the second find by key (the
// key's first filing, in front of L) and, read last, the key at L. The array's
// protocol removes by location only, and no read shows a key and its record at
// once, so a caller that the database lets in at one of these calls (or another
// client acting then) can have the removal take out a filing that is not ours under
// the key. The windows, each with its database call, what the caller does there and
// the outcome:
// 1. At the start of the removal: it renames ours to K2, sets the value at L to a
//    record Y, or moves the elements (an insert in front, a removal). The removal
//    takes out what stands at L then: ours' filing under K2 (the rename undone, ours
//    unfiled), the key's filing of Y, or the element moved there (a filing of the
//    key's other record makes the key ours; any other element goes).
// 2. Right after the find by value answered, at the start of the second find by key,
//    or at the start of the last read: it files another record X under the key just
//    before ours (at L), or takes out a filing in front of ours so that a filing of
//    the key behind ours comes to L. That filing is taken out; after an insert, the
//    key stays filed twice, ours behind the other record, where no find by key
//    reaches it.
// ARRAYFILC and ARRAYFIL0 take nothing out:
// 3. A fill of the same key that the database lets in at the start of the fill's
//    append (the key missing until then) files the key first. The fill's value is
//    appended behind it, where no find by key reaches it: the key stays filed twice
//    and finds the nested fill's value.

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
// was taken out or renamed), *record stays as it was. When another record holds
// the key, the record made's own filing is taken out of the array: the element at
// the location where a find by value shows the record made, once a find by key
// shows the key's first filing in front of it and then, read last, the key there
// is the one appended. A find or read that failed (a deleted owner answers none),
// an element that is not that filing, or a key whose other filing went leaves it
// filed. The record made is never deleted ("Records made here" above).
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
