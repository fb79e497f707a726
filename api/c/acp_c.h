/* The flat C interface of the library: plain functions over opaque handles.
 *
 * Handles are made by the functions below and released with AcRelease, in any
 * order: a top handle stays usable after its manager handle is released, and
 * record handles after their top handle is released. A null handle or a handle of
 * another kind is answered with null, false, 0, an empty text or -1 (the find
 * functions), never with a crash.
 *
 * Threads may share handles and batches; one may delete a record that others read
 * or write through the same handle (AcDelete). A handle must not be released while
 * another thread still uses it.
 *
 * COM must be initialized on the calling thread; this interface never does it (a
 * C program calls CoInitialize, declared in platform/com/com_init.h).
 *
 * Errors. These let a database error leave as a C++ exception (_com_error): the
 * manager and top calls that call the database (AcMgrOpenDatabase,
 * AcMgrCreateDatabase, AcTopCreateRecord, AcTopTopRecord, AcTopPurgeCache,
 * AcTopReconnect, AcTopRename), AcDelete, the notification calls (below) but
 * AcNotifcationCount, and AcGetValRef and the keyed-array Ref reads while they wrap
 * the record they read (when the database gives no GUID for it; a record that
 * another thread deleted meanwhile reads as no record instead). C cannot catch
 * it: the program terminates, unless it is raised inside a notification callback
 * (below). Every other function reports no error.
 *
 * Memory that runs out (a text, a handle or a proxy that cannot be made) follows
 * one rule: a function lets it out only where it may raise, and then leaves
 * nothing behind; everywhere else it is answered as a missing value.
 *   - Raise std::bad_alloc or _com_error(E_OUTOFMEMORY): the manager and top calls
 *     and the notification calls above; AcGetValRef and the keyed-array Ref reads,
 *     but only while wrapping the record they read in a new handle (a text of the
 *     read itself that cannot be made answers null, as below); the class-method
 *     wrappers whose declaration in api/acp_wrappers.h says so.
 *   - Never raise: AcGetManager answers null; the value reads and every other
 *     keyed-array read answer as for a missing value (false with the out value
 *     untouched, 0, -1 for the find functions, no text copied); AcSetVal and the
 *     keyed-array writes have no effect: a text value, key or path that cannot be
 *     made is not sent, and nothing (not an empty value) is written in its place.
 *     AcRelease, AcTopConnectionString, AcGetTop, ConvertToAcpBaseRecord and AcGuid
 *     make nothing.
 *
 * Attribute address strings: type letters, a star and the attribute GUID.
 *   i integer (int), r real (double), b boolean (one byte), c text (char*),
 *   f record reference (a record handle).
 * A scalar attribute is "<letter>*<guid>", a keyed array "a<key><value>*<guid>"
 * where a blank key letter stands for arrays whose elements have no ID.
 *
 * Text results into a caller's buffer: with a null buffer the full length is
 * answered; otherwise at most length - 1 characters and a NUL are written and
 * their number is answered; a length below 1 writes nothing.
 */
#ifndef ACP_API_C_ACP_C_H
#define ACP_API_C_ACP_C_H

#include "core/acp_export.h"

#ifdef __cplusplus
namespace AdbComInterfaces {
struct IAdbTop;
}
class AcpBaseRecord;
class AcObject;
class AcManager;
class AcTop;
class AcRecord;
class AcNotifyRequest;
class AcNotificationHolder;
/* AcRelease takes a handle of any kind. */
typedef void AcAnyHandle;
typedef AdbComInterfaces::IAdbTop AcAdbTop;
typedef AcpBaseRecord AcBaseRecordProxy;
extern "C" {
#else
#include <stdbool.h>
typedef struct AcObject AcObject;
typedef struct AcManager AcManager;
typedef struct AcTop AcTop;
typedef struct AcRecord AcRecord;
typedef struct AcNotifyRequest AcNotifyRequest;
typedef struct AcNotificationHolder AcNotificationHolder;
typedef void AcAnyHandle;
typedef void AcAdbTop;
typedef void AcBaseRecordProxy;
#endif

/* Kind tags of the handles that carry one. */
enum AcHandleTag {
  AcManagerTag = 453453,
  AcTopTag = 845749,
  AcRecordTag = 347598
};

/* ---- Handles, manager and database ------------------------------------- */
ACP_EXPORT void AcRelease(AcAnyHandle* handle);
ACP_EXPORT AcManager* AcGetManager(void);
ACP_EXPORT AcTop* AcMgrOpenDatabase(AcManager* manager, const char* name, bool openFlag);
ACP_EXPORT AcTop* AcMgrCreateDatabase(AcManager* manager, const char* name);
ACP_EXPORT AcRecord* AcTopCreateRecord(AcTop* top, const char* classGuid);
ACP_EXPORT AcRecord* AcTopTopRecord(AcTop* top);
ACP_EXPORT void AcTopPurgeCache(AcTop* top);
ACP_EXPORT void AcTopReconnect(AcTop* top);
ACP_EXPORT void AcTopRename(AcTop* top, const char* newName);
/* The name the top was opened or created with, or last renamed to (AcTopRename),
 * owned by the top handle: valid until the handle is released or renamed. Null for a
 * bad top handle, and for a top made with a null name or renamed to one: a C caller
 * tests for null before reading it. Raises: no. */
ACP_EXPORT const char* AcTopConnectionString(AcTop* top);
ACP_EXPORT AcAdbTop* AcGetTop(AcTop* top);
ACP_EXPORT AcBaseRecordProxy* ConvertToAcpBaseRecord(AcRecord* record);
ACP_EXPORT const char* AcGuid(AcRecord* record);
/* Deletes the record; the handle is then bound to no record (it keeps its GUID) and
 * is still released. Calls on the same handle that other threads began before
 * answer the value or as for no record; the handle stays bound while the delete
 * runs, so that they reach the record when the delete fails, and another delete
 * on it meanwhile has no effect. No effect for a bad or unbound handle; a record
 * deleted meanwhile through another handle leaves this one unbound. Raises:
 * yes (a database error or memory that ran out); a delete that raises deleted
 * nothing, and the handle stays bound to its record. */
ACP_EXPORT void AcDelete(AcRecord* record);

/* ---- Attribute values ---------------------------------------------------- */
ACP_EXPORT bool AcGetValI(AcRecord* record, const char* address, int* value);
ACP_EXPORT bool AcGetValB(AcRecord* record, const char* address, bool* value);
ACP_EXPORT bool AcGetValR(AcRecord* record, const char* address, double* value);
ACP_EXPORT int AcGetValC(AcRecord* record, const char* address, char* buffer, int bufferLength);
ACP_EXPORT AcRecord* AcGetValRef(AcRecord* record, const char* address);
/* The value pointer is read by the first letter of the address: int*, double*,
 * bool*, char* text, or (letter f) the record handle itself. A null pointer or
 * another letter writes an empty value, which clears the attribute. */
ACP_EXPORT void AcSetVal(AcRecord* record, const char* address, const void* value);

/* ---- Keyed arrays ---------------------------------------------------------
 * Keys are read by the key letter (second character), values by the value letter
 * (third character), as for AcSetVal; a null pointer, a blank or another letter
 * sends an empty key or value. */
ACP_EXPORT bool AcArrayValueAtI(AcRecord* record, const char* address, const void* key, int* value);
ACP_EXPORT bool AcArrayValueAtB(AcRecord* record, const char* address, const void* key, bool* value);
ACP_EXPORT bool AcArrayValueAtR(AcRecord* record, const char* address, const void* key, double* value);
ACP_EXPORT int AcArrayValueAtC(AcRecord* record, const char* address, const void* key, char* buffer,
                               int bufferLength);
ACP_EXPORT AcRecord* AcArrayValueAtRef(AcRecord* record, const char* address, const void* key);
ACP_EXPORT bool AcArrayValueAtLocationI(AcRecord* record, const char* address, int location, int* value);
ACP_EXPORT bool AcArrayValueAtLocationB(AcRecord* record, const char* address, int location, bool* value);
ACP_EXPORT bool AcArrayValueAtLocationR(AcRecord* record, const char* address, int location, double* value);
ACP_EXPORT int AcArrayValueAtLocationC(AcRecord* record, const char* address, int location, char* buffer,
                                       int bufferLength);
ACP_EXPORT AcRecord* AcArrayValueAtLocationRef(AcRecord* record, const char* address, int location);
ACP_EXPORT bool AcArrayIDAtLocationI(AcRecord* record, const char* address, int location, int* id);
ACP_EXPORT bool AcArrayIDAtLocationB(AcRecord* record, const char* address, int location, bool* id);
ACP_EXPORT bool AcArrayIDAtLocationR(AcRecord* record, const char* address, int location, double* id);
ACP_EXPORT int AcArrayIDAtLocationC(AcRecord* record, const char* address, int location, char* buffer,
                                    int bufferLength);
ACP_EXPORT AcRecord* AcArrayIDAtLocationRef(AcRecord* record, const char* address, int location);
ACP_EXPORT int AcArrayLength(AcRecord* record, const char* address);
ACP_EXPORT int AcArrayFindID(AcRecord* record, const char* address, const void* key);
ACP_EXPORT int AcArrayFindValue(AcRecord* record, const char* address, const void* value);
ACP_EXPORT void AcArrayAppend(AcRecord* record, const char* address, const void* key, const void* value);
ACP_EXPORT void AcArrayInsertBeforeLocation(AcRecord* record, const char* address, int location, const void* key,
                                            const void* value);
ACP_EXPORT void AcArraySetValueAt(AcRecord* record, const char* address, const void* key, const void* value);
ACP_EXPORT void AcArraySetValueAtLocation(AcRecord* record, const char* address, int location, const void* value);
ACP_EXPORT void AcArrayRemoveAtLocation(AcRecord* record, const char* address, int location);
ACP_EXPORT void AcArrayRemoveAt(AcRecord* record, const char* address, const void* key);
ACP_EXPORT void AcArraySetID(AcRecord* record, const char* address, int location, const void* key);
/* Only the flag's low byte counts: 256 clears with false. */
ACP_EXPORT void AcArrayClear(AcRecord* record, const char* address, int flag);

/* ---- Notifications --------------------------------------------------------
 * The callback runs on the thread on which the database delivers; it receives a
 * new batch handle, which it owns and releases with AcRelease, before it returns or
 * later.
 *
 * An accessor that raises inside the callback (a database error or memory that
 * runs out, as above) ends the callback at that call: C cannot catch it, so the
 * rest of the callback, its AcRelease of the batch included, does not run. The
 * exception stops in the library's dispatcher, which releases the batch handle
 * unless the callback had already released it, and returns to the database; the
 * batch is not delivered again and the failure is reported nowhere else. Nothing
 * else is released for the callback: a record handle from AcChangeRecordAt that it
 * still held is lost, and a batch handle it had passed on to be released elsewhere
 * is released here all the same. (The exception passes through the callback's C
 * frames on the unwind tables that gcc and clang emit for C by default; C built
 * without them stops the program instead.) The cancellation of the thread
 * (pthread_cancel) at a cancellation point in the callback ends it in the same
 * way, the dispatcher releasing what it holds as above, but is not stopped: it
 * goes on into the database's call, and the thread ends as cancelled (as it does
 * for pthread_exit in the callback). A batch delivered on the calling thread comes
 * at the end of the changing call (AcSetVal, a keyed-array write, AcDelete), before
 * it returns, unless another thread is still delivering an earlier change to that
 * request: that thread delivers it then, after the earlier one (each request sees
 * the changes in the order the database made them, one callback at a time). A
 * callback that ends its thread ends it out of that call, its change made, and the
 * batches not yet handed over are delivered on the database's own thread. Memory that runs out while the dispatcher makes the batch handle
 * makes it start again once; a second refusal drops the batch. */
typedef void (*AcNotifyCallback)(AcNotificationHolder* batch);
/* New request handle, caller releases with AcRelease (which ends the registration);
 * null for a bad top handle or a null callback. Raises: yes. */
ACP_EXPORT AcNotifyRequest* CreateNotifyHandler(AcTop* top, AcNotifyCallback callback);
/* Watches the record under tag; a null tag is "". No effect for a bad request or
 * record handle, nor for a record that was deleted, through this handle or another
 * or on another thread. Raises: yes (another database error, memory that ran out). */
ACP_EXPORT void AcAddNotify(AcNotifyRequest* request, AcRecord* record, const char* tag);
/* The hold is the top's: while the request holds, the changes of every request of
 * the top wait for its last pop. A request released while it holds takes the holds
 * it pushed and did not pop with it: its own held changes go with it, and when the
 * top then holds no more, the others' are delivered on the releasing thread before
 * AcRelease returns (a callback there must not end its thread).
 * No effect for a bad request handle. Raises: yes. */
ACP_EXPORT void AcPushHoldNotifies(AcNotifyRequest* request);
ACP_EXPORT void AcPopHoldNotifies(AcNotifyRequest* request);
/* The batch's count; 0 for a bad batch handle. Raises: no. */
ACP_EXPORT int AcNotifcationCount(AcNotificationHolder* batch);
/* Asked each time; 0 for a bad batch handle or index. Raises: yes. */
ACP_EXPORT int AcChangeTypeAt(AcNotificationHolder* batch, int index);
ACP_EXPORT int AcChangeLocationAt(AcNotificationHolder* batch, int index);
/* Text owned by the batch handle, the same pointer on every call, valid until the
 * batch is released; null for a bad batch handle or index. Raises: yes. */
ACP_EXPORT const char* AcChangeTagAt(AcNotificationHolder* batch, int index);
ACP_EXPORT const char* AcChangeVariableAt(AcNotificationHolder* batch, int index);
ACP_EXPORT const char* AcChangeVariableGuidAt(AcNotificationHolder* batch, int index);
ACP_EXPORT const char* AcChangeDescriptionAt(AcNotificationHolder* batch, int index);
/* New record handle on every call, caller releases with AcRelease; null for a bad
 * batch handle or index. Raises: yes. */
ACP_EXPORT AcRecord* AcChangeRecordAt(AcNotificationHolder* batch, int index);

#ifdef __cplusplus
}
#endif

#endif /* ACP_API_C_ACP_C_H */
