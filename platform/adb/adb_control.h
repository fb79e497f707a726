// Test control of the in-memory object database (libacp_adb.so).
//
// The database itself is reached only through CoCreateInstance(CLSID_AdbManager)
// and the IAdb* interfaces of platform/adb_api/adb_interfaces.h, exactly as the library reaches
// it. This header lets a test look behind those interfaces and steer them:
//
//   * state:        Reset(), databases made or inspected by name, modes for create,
//                   open and record creation;
//   * call log:     every call of slot 7 or later on any database object, with the
//                   texts exactly as sent and the arguments decoded (Calls()),
//                   kept while recording is on (Reset() switches it on);
//   * failures:     make the next call, every call of a slot, or every call of a
//                   method GUID fail with an HRESULT and a description (error info);
//   * scripted answers for method GUIDs (a fixed VARIANT, a function, a failure);
//   * per-attribute settings: unit row, access name, unit text;
//   * a floating-point flag raised inside chosen calls;
//   * notifications: delivery thread, draining, crafted batches;
//   * live-object counts and direct inspection of stored values and collections.
//
// Recording is for tests. When the library loads it is off: a program that never
// asks records nothing, and its calls build no log entry and copy no text for one.
// Reset() switches it on, so every test records from its start; a program switches
// it on without rebuilding by running with ACP_STANDIN_RECORD=1 in its environment
// (read when the library loads). The call log is the only record the database keeps
// of what it was asked: failure rules, scripted answers and settings are what a test
// installed, and the counts in DatabaseInfo are fixed-size. Reading the log while
// recording is off throws std::logic_error. Logging never raises into a call: a
// call whose entry cannot be made (memory ran out) is not logged, only counted
// (DroppedEntries), and goes on as it would without recording; reading the log then
// throws std::logic_error too, until it is emptied.
//
// Everything here is process-wide and guarded by the database's own lock, so it may
// be called from any thread. Texts going in are narrow (UTF-8); texts coming out of
// the log are narrow copies of exactly what the caller sent.
//
// What the database does, briefly (the rules tests may rely on):
//   * Databases live by name until Reset(). CreateDatabase (manager slot 8) makes a
//     new one, replacing one of the same name, with a root record unless
//     SetCreateWithoutRoot(true); OpenDatabase (slot 7) gives a new top on an
//     existing one; an unknown name answers ADB_E_NO_DATABASE, or S_OK with a null
//     top after SetOpenUnknownAnswersNoTop(true). The open flag is only logged.
//     PurgeCache, Reconnect and Rename are counted (DatabaseInfo) and keep the data.
//   * Every method answers memory that runs out in the database's own code with
//     E_OUTOFMEMORY and error info ("out of memory"), its out values empty and
//     nothing made or changed; it never raises std::bad_alloc. Any other exception of
//     its own code (a thread or a lock that failed, a length out of range) is
//     answered with E_FAIL and error info with the exception's text, never as memory. An exception that a
//     rule's action (ActAtNthCall, ActAtSlot) or a method function raises, whatever
//     its type, leaves the method as it is, after the batches of the changes made
//     meanwhile were delivered.
//   * CreateRecord accepts any class-GUID text; a refused class (RefuseClass, compared
//     without regard to case) answers S_OK with a null record. Every record gets a
//     fresh lower-case 36-character GUID.
//   * Attribute GUIDs, method GUIDs and class GUIDs are compared without regard to
//     case; database names and qualifiers exactly.
//   * Values are deep copies. VT_EMPTY, or a VT_DISPATCH/VT_UNKNOWN holding null,
//     written by SetValue clears the attribute. A database record written as
//     VT_DISPATCH is kept as a reference (the database holds no COM reference on it):
//     GetValue answers it as VT_DISPATCH, GetReference (slot 11) as IAdbRecord, each
//     with a reference added. Path values [attribute, qualifier] are kept apart from
//     the plain value; a one-element path [attribute] is the plain value.
//   * Collections: per record and attribute, the collection methods by path
//     [attribute, method GUID]. Locations count from 0; FindID and FindValue answer
//     VT_I4 -1 when nothing matches; InsertBeforeLocation at the length appends; a
//     location out of range, or an ID no element has (ValueAt, SetValueAt, RemoveAt,
//     unitRowAt), answers DISP_E_BADINDEX; a wrong number of arguments E_INVALIDARG,
//     a location that is not an integer DISP_E_TYPEMISMATCH. IDs and values compare
//     by type and value: texts case-sensitively, a null BSTR as the empty text
//     (either finds an element stored with the other; each is kept, read back and
//     logged as it was sent), VT_BOOL by truth, reals numerically, records by
//     identity. Append does not look for an existing ID: the first element with an
//     ID is the one found. Clear removes every element whatever its flag. An
//     element's unit row is 0 unless set by AppendElement or SetElementUnitRow.
//   * Record methods (slot 13), method GUIDs compared without regard to case:
//     "29F5B8E6-0D25-438A-A737-25C677293C63" deletes the record (every later call on
//     it answers ADB_E_RECORD_DELETED, and references to it read as none);
//     "E418B3BF-CE7E-4158-93C8-4D4E7DB6FC56" (one VT_BSTR attribute GUID) answers the
//     attribute's unit row as VT_I4, VT_EMPTY when none is set;
//     "606098A3-FB0E-49BB-9675-C406B3ECF2BD" (same argument) answers the access name
//     as VT_BSTR, VT_EMPTY when none is set;
//     "0c6eba8b-f31b-45b7-8202-167c88e8869c" answers the database's synchronizer
//     record (one per database, made on first use) as VT_DISPATCH, whatever its
//     two texts; "efb6e63e-d29b-4495-b056-baa7df249a1a" (sync in),
//     "e57e37a3-efc3-4a66-aac3-f74c9357c693" (sync out) and
//     "288a4abc-20d2-4a18-8d99-486ace375643" (shut down) on that record, and
//     "ce12e4e3-e63c-464e-9784-feadfc5e3bfa" (reading output, one flag) and
//     "1f2873e9-1d09-4c88-b3c4-4c090d9c0784" (reading selected output, one
//     integer) on the root record are counted or kept in DatabaseInfo (an argument
//     that is no integer or flag is not kept) and answer VT_EMPTY; on other
//     records they answer VT_EMPTY and change nothing.
//     Every other method GUID answers VT_EMPTY. An answer installed for a method GUID
//     (SetMethodAnswer and friends) comes before all of these, for slot 13 and for
//     collection methods by path (slot 14) alike.
//   * Notifications: IAdbTop gives IAdbNotifier by QueryInterface (the same object).
//     A successful SetValue, SetValuePath, collection change or delete on a watched
//     record makes one IAdbNotification per watching registration; it reaches the
//     registration's callback at once as an IAdbNotificationHolder with one
//     reference, or, while the registration's top holds (PushHold), waits and goes
//     out with the others of that registration as one holder at the last PopHold.
//     The change carries: name = the attribute's access name when one is set, else
//     the attribute text as sent; GUID = the attribute text parsed (GUID_NULL when it
//     is no GUID); type; location (the element's for collection changes, 0
//     otherwise); description = the operation's name ("SetValue", "SetValuePath",
//     "Append", "Clear", "InsertBeforeLocation", "RemoveAt", "RemoveAtLocation",
//     "SetID", "SetValueAt", "SetValueAtLocation", "Delete"). Callbacks run with the
//     database unlocked, on the calling thread or, after SetDeliveryOnOtherThread(true),
//     on the database's own delivery thread. On the calling thread they run at the
//     end of the changing call, before it returns (a call nested in another database
//     call: at the end of the outermost one), unless another thread is delivering an
//     earlier batch of the registration: this one waits behind it, and the delivery
//     thread delivers it. A call delivers of each registration's queue what waited
//     there when it queued its own batch (a last PopHold: the held batch), and that
//     batch; what other threads queue after it goes to the delivery thread. A batch
//     that a callback queues in a queue its thread delivers is told after the
//     callback, on that thread only when no other thread's batch waits before it.
//     A thread whose change leaves more than its share of 256 batches of its own in
//     a queue that another thread delivers (256 over the number of threads whose
//     batches wait there, one at least; the delivery thread too, which, after
//     SetDeliveryOnOtherThread(true), a call that finds a queue empty hands it to
//     at its end) waits at the end of its outermost call
//     until, in each queue where the call went past its share, half its share or
//     fewer of its own wait, or as many of its own have been taken out since as the
//     call put there from the batch that went past it on (half its share at least),
//     or the registration has ended, or the exit has begun: each outermost call
//     starts with at most its share of its own in a queue, which so holds at most
//     that share and the batches of one outermost call (257 for calls of one change,
//     556 for calls of 300; the changes nested in a call, by a rule's action or a
//     method function, count with it), however many registrations watch what it
//     changes; a thread with one
//     batch of its own waiting never waits; a change made inside a callback never
//     waits. When no delivery thread runs and none can be started,
//     the thread handing a queue over (or waiting at the bound, or changing a
//     record whose queue waits for one) takes it over and delivers what waits
//     there then, and what waits next unless a writer waits at a queue's bound:
//     that writer takes it over in its turn. Each registration is handed its batches in the order the changes were made,
//     whatever threads made them, one callback at a time. A change that stays made is notified
//     once, in the order of the changes, however its call ends: a call that an
//     exception leaves (the outermost one, with the calls nested in it) delivers its
//     batches on its thread once out of its handler, before the exception leaves the
//     database; one that the thread's cancellation leaves delivers them as it
//     unwinds. A callback that ends its thread (its cancellation, pthread_exit)
//     leaves the batches not handed yet to the delivery thread, and the thread ends
//     out of the call. Once Unregister (or the end of the top) has ended a
//     registration, none of its batches reaches the callback, queued or not;
//     Unregister waits for a callback of it running on another thread. Once the
//     program's exit has begun (the hook registered with the first registration
//     ran, or the COM runtime saw the program return from main or call exit on the
//     thread that loaded it: platform/com/com_callbacks.h), no callback starts on
//     any thread: the changes made then stay made, untold, and the batches queued
//     are released undelivered; exit waits for the callbacks running on other
//     threads and for the delivery thread, unless the thread that exits is inside a
//     database call (exit called by a method function or a rule's action) or holds
//     a client lock that a callback may wait for (ComClientLockNote), where it
//     leaves them running. From then on an Unregister
//     on the exiting thread waits for no callback, and one on another thread does
//     not wait for the callback the exiting thread was running. A changing call makes its
//     notifications before its change, which then cannot fail: memory that runs out
//     leaves the change unmade and notifies nothing. The delivery thread holds
//     its cancellation off except while a callback runs: a cancellation asked for
//     in a callback (by the callback or by another thread) ends the thread at the
//     callback's end at the latest, and a thread that a callback ends gives its
//     place to a new one, which delivers the rest.
//     Register answers a cookie text; AddNotify (out value 0) watches a record under
//     a registration of the same top, watching it again replaces the tag; an unknown
//     cookie, or a record that is not the database's (of another database, or of
//     one that the top's database replaced), answers E_INVALIDARG. PopHold
//     without a PushHold answers S_FALSE and does nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "platform/adb_api/adb_interfaces.h"

#if defined(__GNUC__)
#define ADB_TEST_API __attribute__((visibility("default")))
#else
#define ADB_TEST_API
#endif

namespace adbtest {

using AdbComInterfaces::IAdbRecord;
using AdbComInterfaces::IAdbTop;

// HRESULTs of the database's own refusals (each comes with a description as error info).
inline constexpr HRESULT ADB_E_NO_DATABASE = static_cast<HRESULT>(0x80030002);     // open: unknown name
inline constexpr HRESULT ADB_E_RECORD_DELETED = static_cast<HRESULT>(0x80040201);  // call on a deleted record

// The database's objects, for the call log, failure rules and counts. The notifier
// is the top object seen through IAdbNotifier; its calls are logged as Notifier.
enum class Iface { Any, Manager, Top, Record, Notifier, Holder, Notification, Change };
ADB_TEST_API const char* IfaceName(Iface iface);

// ---- State ---------------------------------------------------------------

// Forgets every database, the call log, failure rules, scripted answers, settings,
// refused classes, registrations and modes; waits for pending deliveries first,
// and registers the class again when a test revoked it or made creation fail.
// Switches recording on. Objects that clients still hold stay valid and keep
// working on their own data.
ADB_TEST_API void Reset();

// Makes a database directly (no call logged), replacing one of the same name.
ADB_TEST_API void CreateDatabase(const std::string& name, bool withRoot = true);

struct DatabaseInfo {
  bool exists = false;
  bool hasRoot = false;
  size_t records = 0;  // records made in it (root and synchronizer included) and not deleted
  int purges = 0;      // PurgeCache calls
  int reconnects = 0;  // Reconnect calls
  int renames = 0;     // Rename calls
  std::string lastRename;  // the text of the last Rename
  int syncIns = 0;         // SyncIn, SyncOut and ShutDown calls on the synchronizer
  int syncOuts = 0;
  int shutDowns = 0;
  int readingOutput = -1;          // the last SetReadingOutput flag on the root (0 or 1), -1: none yet
  int readingSelectedOutput = -1;  // the last SetReadingSelectedOutput selection, -1: none yet
};
ADB_TEST_API DatabaseInfo Database(const std::string& name);

// The root record of a database with a new reference (caller releases), or null.
ADB_TEST_API IAdbRecord* RootRecord(const std::string& name);

// Modes, all off after Reset().
ADB_TEST_API void SetCreateWithoutRoot(bool on);         // created databases have no root record
ADB_TEST_API void SetOpenUnknownAnswersNoTop(bool on);   // open of an unknown name: S_OK, null top
ADB_TEST_API void RefuseClass(const std::string& classGuid);  // CreateRecord answers no record

// The class registration made when the library loaded. Revoke/register again (a
// revoked class is not handed out by the library's class-object entry either); make
// the class factory's CreateInstance fail with hr (S_OK: succeed again).
ADB_TEST_API void RevokeClass();
ADB_TEST_API void RegisterClass();
ADB_TEST_API bool ClassRegistered();
ADB_TEST_API void FailCreation(HRESULT hr);

// ---- Call log ------------------------------------------------------------

// A value as it was passed, decoded without holding anything of it.
struct Value {
  VARTYPE vt = VT_EMPTY;   // the VARIANT's type as sent
  int64_t i = 0;           // integer types, VT_BOOL (its raw value), VT_ERROR
  double r = 0;            // VT_R4, VT_R8, VT_DATE
  std::string text;        // VT_BSTR (UTF-8); the record's GUID for a database record
  bool null = false;       // a null BSTR or a null interface pointer
  const void* object = nullptr;     // interface pointer as sent (identity only, not held)
  std::vector<Value> items;         // elements of a VT_ARRAY value
  ADB_TEST_API std::string Describe() const;  // e.g. "I4 3", "BSTR \"abc\"", "DISPATCH <guid>", "EMPTY"
};

struct Call {
  Iface iface = Iface::Any;
  int slot = 0;                  // the slot of the interface (7 and up)
  std::string name;              // the operation, e.g. "SetValue", "CallMethodPath"
  std::string self;              // the record's GUID for record calls, the database name otherwise
  std::vector<std::string> texts;  // the BSTR arguments, exactly as sent (null BSTR gives "")
  std::vector<bool> textNull;    // which of texts were null BSTRs
  bool hasPath = false;          // GetValuePath, SetValuePath, CallMethodPath
  bool pathNull = false;         // the path SAFEARRAY was null
  std::vector<Value> path;
  bool hasArgs = false;          // CallMethod, CallMethodPath
  bool argsNull = false;         // the argument SAFEARRAY was null (not merely empty)
  std::vector<Value> args;
  bool hasValue = false;         // SetValue, SetValuePath, AddNotify tag, OpenDatabase flag
  Value value;
  std::vector<Value> objects;    // interface arguments: AddNotify's record
  HRESULT hr = S_OK;             // what the call answered
  ADB_TEST_API std::string Describe() const;  // one line, for failure messages
};

// Recording on or off (see the top of this file). Switching it off keeps what was
// recorded, unread, until it is switched on again or cleared.
ADB_TEST_API void SetRecording(bool on);
ADB_TEST_API bool Recording();
// Entries held across every record the database keeps of calls (the call log),
// whether recording is on or not; 0 in a program that never switched it on.
ADB_TEST_API std::size_t RecordedEntries();
// Calls left out of the log since the last Reset() or ClearCalls() because memory
// ran out while their entry was made.
ADB_TEST_API std::size_t DroppedEntries();

// The calls recorded since the last Reset() or ClearCalls(), oldest first.
// Throws std::logic_error while recording is off or DroppedEntries() is above 0.
ADB_TEST_API std::vector<Call> Calls();
// Calls of one operation: by interface and slot (slot -1: every slot of the interface).
// Throws std::logic_error as Calls() does.
ADB_TEST_API std::vector<Call> CallsOf(Iface iface, int slot = -1);
// Empties the call log and forgets the calls dropped (recording stays as it is).
ADB_TEST_API void ClearCalls();

// ---- Failure injection -----------------------------------------------------
// A failing call changes nothing, sets its out values to null/VT_EMPTY, sets error
// info (the interface's IID and the description) with SetErrorInfo, is logged
// (while recording), and answers hr. The first matching rule wins; a rule with a
// count is used up.

// The next call (slot 7 or later) of any database object.
ADB_TEST_API void FailNextCall(HRESULT hr, const std::string& description = "injected failure");
// The n-th call from now (1: the next) of any database object; the calls before it
// go through. A failure sweep moves n up until the rule is left unused.
ADB_TEST_API void FailNthCall(int n, HRESULT hr, const std::string& description = "injected failure");
// Failure rules not yet used up (a rule with a count leaves once it has failed its calls).
ADB_TEST_API size_t PendingFailures();
// Calls of one slot of one interface (iface Any: that slot of every interface);
// times -1: every such call until cleared.
ADB_TEST_API void FailSlot(Iface iface, int slot, HRESULT hr, const std::string& description = "injected failure",
                           int times = -1);
// Calls of one method GUID: record methods (slot 13) and collection methods by path
// (slot 14, the path's second text), compared without regard to case.
ADB_TEST_API void FailMethod(const std::string& methodGuid, HRESULT hr,
                             const std::string& description = "injected failure", int times = -1);
ADB_TEST_API void ClearFailures();
// Runs `action` at the start of the n-th call from now (1: the next) of any database
// object, with the database locked as for a method function; the call then goes on
// as if no rule matched it. Kept and cleared with the failure rules (PendingFailures,
// ClearFailures, Reset). A test makes a call a cancellation point with it, or waits
// there for the thread's cancellation. The object the call came in through (a record,
// a top, a manager, a batch) is held from the action to the call's end: the action
// may let go of the last reference to it.
ADB_TEST_API void ActAtNthCall(int n, std::function<void()> action);
// The same at calls of one slot of one interface (iface Any: that slot of every
// interface); times -1: every such call until cleared.
ADB_TEST_API void ActAtSlot(Iface iface, int slot, std::function<void()> action, int times = -1);
// At calls of one slot of one interface (iface Any: that slot of every interface),
// the database's own code raises `raised` at the call's start, as its own work
// would (memory that runs out, a thread that cannot start, a length out of range):
// the method answers as it answers its own exception. times -1: every such call
// until cleared; kept and cleared with the failure rules.
ADB_TEST_API void RaiseAtSlot(Iface iface, int slot, std::exception_ptr raised, int times = 1);

// Raises the floating-point exception flags `feFlags` (FE_* of <cfenv>) on the
// calling thread just before matching calls return (iface Any / slot -1: every
// call); 0 turns it off.
ADB_TEST_API void RaiseFloatingPoint(int feFlags, Iface iface = Iface::Any, int slot = -1);

// ---- Scripted method answers ----------------------------------------------

struct MethodCall {
  IAdbRecord* record = nullptr;  // the record called (borrowed)
  std::string attribute;         // the path's attribute text for slot 14; empty for slot 13
  std::string method;            // the method GUID as sent
  SAFEARRAY* args = nullptr;     // as sent; may be null
};
// Fills *result (initialized to VT_EMPTY) and answers an HRESULT. Runs with the
// database locked: it may call the database's objects, but must not wait for
// another thread that does.
using MethodFunction = std::function<HRESULT(const MethodCall& call, VARIANT* result)>;

// Every call of the method answers a deep copy of `answer` (the caller keeps its own).
ADB_TEST_API void SetMethodAnswer(const std::string& methodGuid, const VARIANT& answer);
ADB_TEST_API void SetMethodFunction(const std::string& methodGuid, MethodFunction fn);
// Same as FailMethod with times -1.
ADB_TEST_API void SetMethodFailure(const std::string& methodGuid, HRESULT hr, const std::string& description);
ADB_TEST_API void ClearMethodAnswers();

// ---- Per-attribute settings ------------------------------------------------
// For every record, or for one record when `record` is given (that one wins).

ADB_TEST_API void SetUnitRow(const std::string& attrGuid, int row, IAdbRecord* record = nullptr);
ADB_TEST_API void SetAccessName(const std::string& attrGuid, const std::string& name, IAdbRecord* record = nullptr);
// The auxiliary text GetValue (slot 10) answers for the attribute; none: a null BSTR.
ADB_TEST_API void SetUnitText(const std::string& attrGuid, const std::string& text, IAdbRecord* record = nullptr);

// ---- Notifications -----------------------------------------------------------

// Deliver callbacks on the database's own thread (true) or on the calling thread
// (false, the default). With the own thread the changing call does not wait.
ADB_TEST_API void SetDeliveryOnOtherThread(bool on);
// Waits until every batch queued before the call has been told (its callback has
// returned) or released undelivered, whichever thread delivers it: the database's
// own, or another thread that is delivering (starting the delivery thread when
// batches wait for one that could not be started). From a callback, what the calling
// thread delivers itself is not waited for (on the delivery thread it returns at
// once). Returns once the program's exit has begun. Changes held by a top are not
// queued until its last pop. Batches queued after the call began are not waited for,
// those of changes that callbacks make during the wait (or threads they start)
// included: such changes may be told after it returns.
ADB_TEST_API void WaitForDeliveries();
// The next `times` starts of the database's delivery thread fail as a thread that
// cannot be made does (the system's thread limit, or no memory for it); -1: every
// start, until called again with 0. A reset makes starts work again.
ADB_TEST_API void FailDeliveryThreadStarts(int times);
// Waits until `writers` threads wait at the end of a change for their batches to be
// told (a queue's bound: a test's handshake).
ADB_TEST_API void WaitUntilWritersWait(int writers);
// Waits until another thread waits in WaitForDeliveries for a batch to be told (a
// test's handshake: a callback that lets the wait go on only once it has begun).
ADB_TEST_API void WaitUntilAThreadWaitsForDeliveries();
// Cookies of the live registrations, oldest first.
ADB_TEST_API std::vector<std::string> Cookies();
// The next Register answers this cookie (UTF-8, NULs allowed) instead of one of
// its own making; the one after makes its own again. A reset forgets it.
ADB_TEST_API void SetNextCookie(const std::string& cookie);
// Hold depth of the top behind a notifier or top pointer (-1: not a database top).
ADB_TEST_API int HoldDepth(IUnknown* topOrNotifier);

// A crafted notification for InjectBatch.
struct CraftedNotification {
  IAdbRecord* record = nullptr;       // Record() answers it (a reference is kept); null allowed
  bool tagIsText = true;              // Tag() answers VT_BSTR tagText, else VT_I4 tagNumber
  std::string tagText;
  int tagNumber = 0;
  bool hasChange = true;              // false: Change() answers S_OK with a null change
  std::string name;
  std::string guid;                   // parsed as a GUID; GUID_NULL when it is none
  AdbComInterfaces::AdbChangeType type = AdbComInterfaces::AdbChangeValue;
  int location = 0;
  std::string description;
};
// Delivers one holder with these notifications to the registration's callback
// (cookie "": the newest registration), ignoring holds, in the current delivery
// mode. countOverride >= 0 makes the holder's Count answer that instead of the
// number of notifications. False when no such registration exists.
ADB_TEST_API bool InjectBatch(const std::string& cookie, const std::vector<CraftedNotification>& batch,
                              int countOverride = -1);

// ---- Counts and inspection ---------------------------------------------------

struct Live {
  long objects = 0;     // objects alive (COM reference count above 0)
  long references = 0;  // the sum of their reference counts
};
struct Counts {
  Live records, tops, managers, holders, notifications, changes;
};
ADB_TEST_API Counts LiveCounts();

// Sizes of the database's own tables, for tests that check they stay bounded by
// what is alive rather than by the number of calls made.
struct Tables {
  std::size_t databases = 0;      // databases by name
  std::size_t records = 0;        // record data alive: in a database, or deleted and still held
  std::size_t values = 0;         // stored values, plain and qualified, of the records reachable
  std::size_t collections = 0;    // their collections (one per record and attribute ever used)
  std::size_t elements = 0;       // the elements of those collections
  std::size_t registrations = 0;  // notification registrations
  std::size_t watches = 0;        // records watched, over every registration
  // Notifications not yet told: those waiting in the registrations' queues (not yet
  // handed to their callbacks) and those held by a top's hold.
  std::size_t queued = 0;
  std::size_t writerPlaces = 0;   // the room of the registrations' writers' tables (counts of writers)
  std::size_t objects = 0;        // the database's COM objects alive, of every kind
  std::size_t rules = 0;          // failure rules not used up
  std::size_t answers = 0;        // scripted method answers
  std::size_t settings = 0;       // unit rows, access names, unit texts and refused classes for every record
};
ADB_TEST_API Tables TableSizes();

// The watches looked at since the last reset: by a change finding its
// notifications, by AddNotify finding the record's watch of its registration, and
// by a record or registration that goes taking its watches off. Each looks only at
// the watches of the records it concerns, never at every watch registered.
ADB_TEST_API std::size_t WatchesVisited();

// The reference count of one of the database's objects (read, not changed), or -1
// when the pointer is not one of them.
ADB_TEST_API long RefCount(IUnknown* object);

// A record's GUID, its class GUID as sent to CreateRecord, and whether it was
// deleted; "" / false for a pointer that is not a database record.
ADB_TEST_API std::string RecordGuid(IUnknown* record);
ADB_TEST_API std::string RecordClass(IUnknown* record);
ADB_TEST_API bool RecordDeleted(IUnknown* record);

// The stored plain value (qualifier empty) or qualified value of an attribute, as a
// new VARIANT the caller clears; false (and VT_EMPTY) when none is stored.
ADB_TEST_API bool StoredValue(IAdbRecord* record, const std::string& attrGuid, VARIANT* out,
                              const std::string& qualifier = "");
// Stores a value directly: no call logged, no notification, no failure rule.
ADB_TEST_API void SetStoredValue(IAdbRecord* record, const std::string& attrGuid, const VARIANT& value,
                                 const std::string& qualifier = "");

struct Element {
  Value id;
  Value value;
  int unitRow = 0;
};
ADB_TEST_API std::vector<Element> Collection(IAdbRecord* record, const std::string& attrGuid);
// Appends an element directly (no log, no notification).
ADB_TEST_API void AppendElement(IAdbRecord* record, const std::string& attrGuid, const VARIANT& id,
                                const VARIANT& value, int unitRow = 0);
// False when the location is out of range.
ADB_TEST_API bool SetElementUnitRow(IAdbRecord* record, const std::string& attrGuid, int location, int row);

}  // namespace adbtest
