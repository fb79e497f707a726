// Inner working of the in-memory object database; not part of any interface.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/adb/adb_control.h"
#include "platform/adb/adb_writers.h"

namespace adb {

using namespace AdbComInterfaces;
using adbtest::Iface;

struct RecordData;
struct Database;
struct Registration;
class ObjBase;
class RecordObj;
class TopObj;
class HolderObj;
class NotificationObj;
class Inbox;

// ---- Text helpers ----------------------------------------------------------
std::string Key(const std::string& text);  // ASCII lower case: the comparison key of GUID texts
std::string Narrow(BSTR s);                // UTF-8 of a BSTR; "" for null
std::string Narrow(const std::u16string& s);
std::u16string Wide(BSTR s);
std::u16string Wide(const std::string& s);
// A new BSTR; throws nothing, answers null when out of memory.
BSTR MakeBstr(const std::u16string& s);
// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", braced or not; false when it is none.
bool ParseGuid(const std::string& text, GUID* out);
std::string NewRecordGuid();

// Makes room for one more element of v ahead, so that the push_back or insert of
// one after it allocates nothing and cannot fail. The room doubles when it runs out
// (from one): elements added one at a time cost a constant each on average, however
// many there are, and a short list (a registration's records) stays short.
template <class Vector>
void MakeRoomForOne(Vector& v) {
  if (v.size() == v.capacity()) v.reserve(std::max<std::size_t>(2 * v.capacity(), 1));
}

// ---- Stored values ---------------------------------------------------------
// A value as the database keeps it: texts as UTF-16, database records as links to
// their data, so that nothing kept here counts as a live BSTR, SAFEARRAY or COM
// reference of the database. Interfaces of other servers are kept with a reference.
struct Stored {
  VARTYPE vt = VT_EMPTY;
  uint64_t bits = 0;                   // scalar payload, zero-extended to its size
  std::u16string text;                 // VT_BSTR
  bool nullPointer = false;            // null BSTR or null interface
  std::weak_ptr<RecordData> record;    // VT_DISPATCH / VT_UNKNOWN of one of our records
  std::shared_ptr<IUnknown> foreign;   // VT_DISPATCH / VT_UNKNOWN of another server
  std::vector<Stored> items;           // VT_ARRAY (one dimension)
  bool isRecord = false;               // record is set (it may have expired since)
};

// VARIANT to Stored (deep); DISP_E_BADVARTYPE for what the database does not keep.
HRESULT StoreVariant(const VARIANT& v, Stored* out);
// Stored to a new VARIANT (deep; records with a reference added). *out must be empty.
HRESULT LoadVariant(const Stored& s, VARIANT* out);
// Same type and value: texts exactly (a null BSTR as the empty text), VT_BOOL by
// truth, reals numerically, records by identity.
bool SameValue(const Stored& a, const Stored& b);
// Decoding for the log (holds nothing).
adbtest::Value DescribeVariant(const VARIANT& v);
adbtest::Value DescribeStored(const Stored& s);
// True when the VARIANT is an interface holding null.
bool IsNullInterface(const VARIANT& v);

// ---- Data ------------------------------------------------------------------
struct Element {
  Stored id;
  Stored value;
  int unitRow = 0;
};

// A registration's watch of a record, kept by the record.
struct Watch {
  Registration* reg = nullptr;  // alive: a registration that goes takes its watches off their records
  Stored tag;
  std::size_t at = 0;  // where the record stands in reg->watched
};

struct RecordData {
  RecordData();
  ~RecordData();  // takes its watches off their registrations (under Mutex(), on any thread)
  RecordData(const RecordData&) = delete;
  RecordData& operator=(const RecordData&) = delete;
  std::string classGuid;  // as sent
  std::string guid;       // lower case, 36 characters
  std::weak_ptr<Database> db;
  bool deleted = false;
  std::map<std::string, Stored> values;                               // by Key(attribute)
  std::map<std::pair<std::string, std::string>, Stored> qualified;    // (Key(attribute), qualifier)
  std::map<std::string, std::vector<Element>> collections;           // by Key(attribute)
  std::map<std::string, int> unitRows;                                // record-scoped settings
  std::map<std::string, std::u16string> accessNames;
  std::map<std::string, std::u16string> unitTexts;
  RecordObj* obj = nullptr;  // the live COM object, if any
  size_t slot = 0;           // its place in its database's records while listed there
  // The registrations watching the record, each once, by the order of the
  // registrations: a change finds its notifications here, in the order it makes
  // them, and a registration that goes finds its own watch without moving the
  // others, however many registrations watch the record. A deleted record has none.
  std::map<uint64_t, Watch> watches;
};

struct Database {
  std::string name;
  std::shared_ptr<RecordData> root;
  std::shared_ptr<RecordData> synchronizer;
  std::vector<std::shared_ptr<RecordData>> records;  // every record made in it and not deleted, in no order
  int purges = 0;
  int reconnects = 0;
  int renames = 0;
  std::string lastRename;
  // The synchronizer's work and the root record's reading switches.
  int syncIns = 0;
  int syncOuts = 0;
  int shutDowns = 0;
  int readingOutput = -1;          // the last SetReadingOutput flag (0 or 1), -1 before any
  int readingSelectedOutput = -1;  // the last SetReadingSelectedOutput selection, -1 before any
};

// ---- Notifications ---------------------------------------------------------
// The one T of the process, made in place at its first use and never destroyed: its
// first use allocates nothing, and a release or delivery after static destruction
// still finds it.
template <class T>
T& Lasting() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* t = new (storage) T;
  return *t;
}

struct Registration {
  uint64_t order = 0;  // rises with each registration: a record's watches are kept in this order
  std::string cookie;
  std::u16string wideCookie;  // the cookie as Register answered it: its key in State::byCookie
  TopObj* top = nullptr;      // not held: the top ends its registrations when it goes
  Registration* prevOfTop = nullptr;  // its neighbours among its top's registrations
  Registration* nextOfTop = nullptr;
  // The records it watches, in no order, each holding the watch (RecordData::watches).
  // A record that goes, or is deleted, takes itself off.
  std::vector<RecordData*> watched;
  // The batch collecting the changes held for it while its top holds (made with the
  // first of them), which joins the inbox at the top's last PopHold.
  HolderObj* held = nullptr;
  // Its neighbours among its top's registrations that have a held batch.
  Registration* prevHeld = nullptr;
  Registration* nextHeld = nullptr;
  Inbox* inbox = nullptr;  // one reference
};

// Objects linked through their own next member, first to last: moving them from one
// chain to another allocates nothing and cannot fail. A chain has no destructor.
template <class T>
class Chain {
 public:
  constexpr Chain() = default;
  bool empty() const { return first_ == nullptr; }
  T* front() const { return first_; }
  void push_back(T* x) noexcept {
    x->next = nullptr;
    (last_ ? last_->next : first_) = x;
    last_ = x;
  }
  void push_front(T* x) noexcept {
    x->next = first_;
    first_ = x;
    if (!last_) last_ = x;
  }
  T* pop_front() noexcept {  // null when empty
    T* x = first_;
    if (!x) return nullptr;
    first_ = x->next;
    if (!first_) last_ = nullptr;
    x->next = nullptr;
    return x;
  }
  void splice(Chain& other) noexcept {  // moves all of other to the end of this chain
    if (other.empty()) return;
    (last_ ? last_->next : first_) = other.first_;
    last_ = other.last_;
    other.first_ = other.last_ = nullptr;
  }

 private:
  T* first_ = nullptr;
  T* last_ = nullptr;
};

// Batches linked through their holders. A chain owns one reference on each holder; a
// BatchList releases what is left in it when it goes, undelivered.
class BatchChain : public Chain<HolderObj> {
 public:
  void Release() noexcept;  // releases every batch undelivered
};

class BatchList : public BatchChain {
 public:
  BatchList() = default;
  ~BatchList() { Release(); }
  BatchList(const BatchList&) = delete;
  BatchList& operator=(const BatchList&) = delete;
};

// A registration's batches on their way to its callback, in the order the database
// made them (each change puts its batch at the end under the database's lock), and
// who delivers them. One thread at a time delivers an inbox, its owner: the thread
// that put a batch in it when it had none, or the delivery thread it was handed to.
// A thread that owns an inbox delivers its share, the batches up to the last one it
// put there itself (what waited before that one, and it); the batches other threads
// put there after it go to the delivery thread with the inbox when the share is told.
// A batch that a callback puts in an inbox its thread owns joins the share only when
// nothing of other threads waits between the share and it; otherwise it is told with
// the rest, after the callback. When no delivery thread runs and none can be started,
// the thread that hands an inbox over takes it over (takenOver): it delivers what
// waits there then, and goes on with what waits next unless a writer waits at a
// queue's bound, which then takes it over in its place; it hands it over again as
// soon as a thread runs.
// A thread that puts a batch in an inbox owned by another leaves it to that one (as
// one that puts a batch asking for the delivery thread in an inbox it owns and did
// not take over leaves it to that thread, which it hands the inbox to at its call's
// end), and
// when it then has more than its share of kQueueBound batches of its own waiting
// there (kQueueBound over the number of writers with batches waiting, one at least),
// it waits at the end of its outermost call until, in each inbox where its call went
// past its share, half its share of its own wait, or as many of its own have been
// taken out since the wait began as the call put there from the batch that went past
// it on, half its share at least (Throttle): each writer waits for its own batches,
// never for other writers', a writer with one batch of its own waiting never waits,
// and each outermost call starts with at most its share of its own in any inbox, which
// so holds at most that share and the batches of one call (257 for calls of one
// change), however many registrations watch what it writes. A writer is counted by its
// thread's id, given at its first batch and never given again (WriterCounts of
// adb_writers.h): a
// thread that ends leaves no count to a later one, and its batches, still told,
// count for no writer that goes on (until told, they narrow the others' shares as
// any writer's would). So each registration sees its changes in the
// order made, one callback at a time, whatever threads made them, no call delivers
// what other threads go on making after it, and no thread runs ahead of a
// registration's callback without limit. The inbox outlives its registration while a
// thread owns it or a call of the registration holds it; once the registration has
// ended, it has no batch and takes none.
constexpr std::size_t kQueueBound = 256;

class Inbox {
 public:
  explicit Inbox(AdbNotifyCallback cb) : callback(cb) {}
  void AddRef() noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() noexcept;  // deletes at 0 (its batches released undelivered)
  // Waits until no callback of it runs but one of the calling thread (a registration
  // ended from inside its own callback goes on). No cancellation point.
  void WaitForOthers() noexcept;

  // Releases its batches undelivered (under Mutex()).
  void Clear() noexcept;

  // Under Mutex():
  const AdbNotifyCallback callback;
  BatchChain batches;
  std::size_t queued = 0;  // the batches in it
  uint64_t taken = 0;      // the batches taken out of it to be told, ever
  std::size_t share = 0;   // the first of them that its owner delivers (not the delivery thread)
  // The batches waiting of each writer, each batch counted in its writer's count
  // (HolderObj::writer), and the writers that wait for it (Throttle).
  WriterCounts writers;
  bool owned = false;      // a thread has it in its list (one reference)
  bool takenOver = false;  // its owner took it over from a stalled delivery queue
  const void* owner = nullptr;  // that thread's ThreadDelivery, or the delivery thread's mark
  Inbox* next = nullptr;   // in its owner's list
  // Set under Mutex() too, read by a waiting Unregister without it.
  std::atomic<bool> ended{false};                // the registration has ended
  std::atomic<const void*> runner{nullptr};      // the thread whose callback of it runs
  std::atomic<uint64_t> running{0};              // the number of the batch its callback has

 private:
  ~Inbox() { batches.Release(); }
  std::atomic<long> refs_{1};
};

// Inboxes linked through themselves (an inbox is in one list at most: its owner's).
using InboxChain = Chain<Inbox>;

// Where a thread stands in delivering. A database call counts itself in depth and,
// at its end, puts the inboxes it came to own (CallScope::deliveries) into pending.
// When depth drops to 0 (the outermost call ends, or one left by an exception ends
// its method: DeliverLeft) the thread delivers pending, unless it is delivering already (a call made by a
// callback): the delivery running takes them in turn, after the inboxes before them.
// On the delivery thread delivering is always set: its loop queues pending behind the
// inboxes it was handed. A callback that ends the thread hands pending to the delivery thread. calling
// counts the callbacks running on the thread (the exit hook waits for the others).
// writer: the thread's id as a writer (0 until its first batch). throttle: the first
// of the inboxes that the thread's call put a batch in and does not deliver, where
// that left it above its share (one reference on each), chained through the thread's
// counts there (WriterCount::next), waited for at the end of the outermost call
// (Throttle). A thread that is delivering waits for none. handedOver: the call put a
// batch in an inbox handed to the delivery thread (Throttle looks that one runs).
struct ThreadDelivery {
  int depth = 0;
  InboxChain pending;
  bool delivering = false;
  bool deliveryThread = false;
  unsigned calling = 0;
  uint64_t writer = 0;
  Inbox* throttle = nullptr;
  bool handedOver = false;
  uint64_t telling = 0;  // the number of the batch whose callback runs on the thread (0: none)
};
// Constant-initialized and without a destructor: a thread's first call makes no
// registration for its exit.
extern constinit thread_local ThreadDelivery t_delivery;

// Puts a batch at the end of its registration's inbox (under Mutex()), numbered in
// the order of all batches; an inbox that no thread owns becomes the caller's, added
// to claimed, and the caller's share of an inbox it owns grows to the batch. An inbox
// whose batch another thread tells (its owner, or the delivery thread when the batch
// asks for it and the caller, owning the inbox, hands it there at its call's end),
// where the batch leaves the thread above its share, joins the thread's throttle
// chain. Allocates nothing: the batch
// is counted for the thread in room made ahead (WriterCounts::MakeRoomForOne), or for
// no writer when there is none.
void Enqueue(Inbox& inbox, HolderObj* batch, InboxChain& claimed) noexcept;
// At the end of the thread's outermost call, after its own deliveries (the database
// not locked): waits until, in each inbox of its throttle chain, at most half its
// share of kQueueBound batches of its own wait, or as many of its own (one at least)
// have been taken out since, or its registration has ended; or until the program's
// exit has begun; without wait (the thread is unwinding), or on a thread that holds a
// client's lock (a callback may wait for it), only lets the chain go. A call made by a callback that the
// thread delivers keeps it for the call that set it, which waits once it has
// delivered its own part: the queues it owns never wait behind that wait. It never waits for a delivery thread
// that is not running: when inboxes wait for one that cannot be started, the thread
// takes them over and delivers them itself (wait or not, unless it is unwinding).
// Answers true when it took such inboxes over while the thread delivers nothing (its
// pending ones): the caller delivers them and calls it again (FinishOutermost).
// No cancellation point.
bool Throttle(bool wait) noexcept;
// The end of the thread's outermost call (the database not locked): delivers its
// pending inboxes (Deliver), then waits at the bound (Throttle), until neither has
// more to do.
void FinishOutermost();
// Delivers the thread's pending inboxes (the database must not be locked by the
// caller): each batch of the thread's share through its inbox's callback on this
// thread, or the inbox handed to the delivery thread when its next batch asks for it
// (SetDeliveryOnOtherThread) or its share is told and other threads' batches wait. Inboxes take turns, one batch each, so that a change
// reaches the registrations in their order before the next one does. A callback that
// ends the thread (its cancellation, pthread_exit) leaves the rest to the delivery
// thread (a second callback that ended the thread during that unwind would end the
// program).
void Deliver();
// Hands inboxes to the database's delivery thread; empties the list. No cancellation
// point; never fails (a delivery thread that cannot be started now is started by the
// next post or wait, or the next thread that hands an inbox over or waits for one
// delivers them). After exit was called their batches are released undelivered.
void Post(InboxChain& inboxes) noexcept;
// Stops the delivery thread: the batches still queued are released undelivered, and
// a callback running on it (on another thread than the caller's) is waited for.
void StopDeliveryThread() noexcept;
// Registers the exit hook, once, when the first registration is made (after the
// program's own statics that were made before it, so it runs before they are
// destroyed): from the program's exit on, no callback starts on any thread (the
// changes made then stay made, untold). False when it cannot be registered. A
// first registration made after the exit began (by a static's destructor) is too
// late for it: the COM runtime's mark of the exit (ComProgramExiting) stops those
// callbacks.
bool HookExit() noexcept;
// Whether this thread is inside a database call, so holds the database's lock.
bool ThreadInCall() noexcept;

// Makes the notifications of one change of a record, one per registration watching
// it, and puts each in its registration's held batch (its top holds) or, as a batch
// of its own, in its inbox (Enqueue, claimed). All or nothing: memory that runs out
// raises std::bad_alloc with nothing made or queued, so a change made after it is
// notified exactly once.
void NotifyChange(const std::shared_ptr<RecordData>& rec, const std::string& attrText, AdbChangeType type,
                  int location, const char* description, InboxChain& claimed);
// Puts the held batches of a top's registrations in their inboxes (its last PopHold).
// Allocates nothing: the batches were made with their first change.
void FlushHeld(TopObj* top, InboxChain& claimed) noexcept;
// Ends (and frees) the registrations of a top, or all of them. Allocate nothing.
void DropRegistrations(TopObj* top) noexcept;
void DropAllRegistrations() noexcept;
// Ends every registration's watch of a record (deleted, or going): in the time of
// the record's own watches.
void DropWatches(RecordData& rec) noexcept;

// ---- Global state ----------------------------------------------------------
// A rule that the calls it matches meet: it fails them with an HRESULT, or, with
// an action, runs the action at them and lets them go on.
struct CallRule {
  Iface iface = Iface::Any;
  int slot = -1;           // -1: any slot
  std::string methodKey;   // non-empty: only calls of this method GUID
  HRESULT hr = E_FAIL;
  std::string description;
  int times = -1;          // -1: until cleared
  int skip = 0;            // matching calls let through before the rule applies
  std::function<void()> action;  // set: run at the call, which then goes on (no failure)
  std::exception_ptr raised;     // set: the database's own code raises it at the call
};

struct Answer {
  enum Kind { Fixed, Function, Failure } kind = Fixed;
  Stored fixed;
  adbtest::MethodFunction fn;
  HRESULT hr = E_FAIL;
  std::string description;
};

// The database's COM objects alive, linked through the objects themselves: adding
// or removing one allocates nothing and touches only its neighbours, however many
// there are.
class LiveObjects {
 public:
  class iterator {
   public:
    explicit iterator(ObjBase* o) : o_(o) {}
    ObjBase* operator*() const { return o_; }
    iterator& operator++();
    bool operator!=(const iterator& other) const { return o_ != other.o_; }

   private:
    ObjBase* o_;
  };
  void Add(ObjBase* o) noexcept;
  void Remove(ObjBase* o) noexcept;
  iterator begin() const { return iterator(first_); }
  iterator end() const { return iterator(nullptr); }

 private:
  ObjBase* first_ = nullptr;
};

struct State {
  std::map<std::string, std::shared_ptr<Database>> databases;
  // Whether calls are recorded: read on every call, written by the test controls
  // (with Mutex() held). Off unless the environment asks (RecordingFromEnvironment).
  std::atomic<bool> recording{false};
  std::vector<adbtest::Call> calls;  // the record of calls, while recording
  uint64_t callsEmptied = 0;         // rises when entries leave the log: an index kept before names another then
  std::size_t dropped = 0;           // calls that could not be logged since the log was last emptied
  std::vector<CallRule> rules;
  std::map<std::string, Answer> answers;  // by Key(method GUID)
  std::map<std::string, int> unitRows;    // by Key(attribute)
  std::map<std::string, std::u16string> accessNames;
  std::map<std::string, std::u16string> unitTexts;
  std::set<std::string> refused;          // Key(class GUID)
  bool createWithoutRoot = false;
  bool openUnknownNoTop = false;
  int fpFlags = 0;
  Iface fpIface = Iface::Any;
  int fpSlot = -1;
  bool otherThread = false;
  // Every registration by cookie (each owned by its top's list), found without a text
  // made from the one asked for.
  struct CookieHash {
    using is_transparent = void;
    std::size_t operator()(std::u16string_view v) const noexcept { return std::hash<std::u16string_view>()(v); }
  };
  std::unordered_multimap<std::u16string, Registration*, CookieHash, std::equal_to<>> byCookie;
  uint64_t nextRegistration = 1;
  uint64_t nextBatch = 1;  // the number of the next batch queued
  std::size_t watchesVisited = 0;  // watches looked at (WatchesVisited), since the reset
  uint64_t nextCookie = 1;
  // The cookie the next Register answers instead of one of its own (SetNextCookie).
  std::string scriptedCookie;
  bool cookieScripted = false;
  LiveObjects live;
  HRESULT creationFailure = S_OK;
};

std::recursive_mutex& Mutex();
State& S();  // callers hold Mutex()

// Record data alive (in a database, or deleted and still held by a caller).
long RecordDataAlive();

// True when the environment variable ACP_STANDIN_RECORD is "1".
bool RecordingFromEnvironment();

// Makes a database (replacing one of the same name); callers hold Mutex().
std::shared_ptr<Database> MakeDatabase(const std::string& name, bool withRoot);
// Makes a database that no name finds yet; callers hold Mutex().
std::shared_ptr<Database> NewDatabase(const std::string& name, bool withRoot);
// Makes a record in a database; callers hold Mutex().
std::shared_ptr<RecordData> MakeRecord(const std::shared_ptr<Database>& db, const std::string& classGuid);
// Takes a deleted record off its database's list; callers hold Mutex().
void Unlist(RecordData& rec);

// ---- COM objects -----------------------------------------------------------
// The private interface through which the database recognizes its own objects:
// QueryInterface answers the ObjBase pointer without adding a reference.
extern const IID IID_AdbStandInObject;

class ObjBase {
 public:
  explicit ObjBase(Iface kind);
  virtual ~ObjBase();
  ObjBase(const ObjBase&) = delete;
  ObjBase& operator=(const ObjBase&) = delete;

  Iface Kind() const { return kind_; }
  long Refs() const { return refs_.load(); }
  ULONG DoAddRef() { return static_cast<ULONG>(++refs_); }
  ULONG DoRelease();  // deletes at 0, under the database lock
  // Adds a reference unless the count already reached 0 (the object is going).
  bool AddRefIfAlive();

 private:
  friend class LiveObjects;
  Iface kind_;
  std::atomic<long> refs_{1};
  ObjBase* livePrev_ = nullptr;  // its neighbours among the live objects (State::live)
  ObjBase* liveNext_ = nullptr;
};

// The answer of QueryInterface for an object of one interface iface (named iid):
// the ObjBase for the private identity (no reference added); iface with a
// reference for IUnknown, IDispatch and iid; E_NOINTERFACE for another.
template <class I>
HRESULT QueryOne(ObjBase* self, I* iface, REFIID iid, REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_AdbStandInObject) {
    *ppv = self;
    return S_OK;
  }
  if (riid == IID_IUnknown || riid == IID_IDispatch || riid == iid) {
    *ppv = iface;
    iface->AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

// Our object behind an interface pointer, or null (a foreign or null pointer).
ObjBase* FromUnknown(IUnknown* p);
RecordObj* AsRecordObj(IUnknown* p);
TopObj* AsTopObj(IUnknown* p);

class RecordObj final : public ObjBase, public DispatchNotImpl<IAdbRecord> {
 public:
  explicit RecordObj(std::shared_ptr<RecordData> data);
  ~RecordObj() override;
  const std::shared_ptr<RecordData>& Data() const { return data_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

  HRESULT STDMETHODCALLTYPE GetValuePath(SAFEARRAY* path, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE Reserved8() override;
  HRESULT STDMETHODCALLTYPE SetValuePath(SAFEARRAY* path, VARIANT value) override;
  HRESULT STDMETHODCALLTYPE GetValue(BSTR attrGuid, BSTR* aux, VARIANT* value) override;
  HRESULT STDMETHODCALLTYPE GetReference(BSTR attrGuid, IAdbRecord** record) override;
  HRESULT STDMETHODCALLTYPE SetValue(BSTR attrGuid, VARIANT value) override;
  HRESULT STDMETHODCALLTYPE CallMethod(BSTR methodGuid, SAFEARRAY* args, VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE CallMethodPath(SAFEARRAY* path, SAFEARRAY* args, VARIANT* result) override;
  HRESULT STDMETHODCALLTYPE Guid(BSTR* guid) override;

 private:
  std::shared_ptr<RecordData> data_;
};

// The record's live object with a reference added (made when none is alive);
// callers hold Mutex(). Null for a null or deleted record.
IAdbRecord* RecordInterface(const std::shared_ptr<RecordData>& data);

class TopObj final : public ObjBase, public DispatchNotImpl<IAdbTop>, public DispatchNotImpl<IAdbNotifier> {
 public:
  explicit TopObj(std::shared_ptr<Database> db);
  ~TopObj() override;
  const std::shared_ptr<Database>& Db() const { return db_; }
  int holdDepth = 0;
  // Its registrations, oldest first (Registration::prevOfTop, nextOfTop): what a pop
  // or the top's end walks, whatever other tops have.
  Registration* firstRegistration = nullptr;
  Registration* lastRegistration = nullptr;
  // Those of them with a held batch, in the order their batches were started
  // (Registration::prevHeld, nextHeld): what its last pop walks, oldest registration
  // first, whatever idle registrations it has.
  Registration* firstHeld = nullptr;
  Registration* lastHeld = nullptr;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }

  // IAdbTop
  HRESULT STDMETHODCALLTYPE CreateRecord(BSTR classGuid, IAdbRecord** record) override;
  HRESULT STDMETHODCALLTYPE RootRecord(IAdbRecord** record) override;
  HRESULT STDMETHODCALLTYPE PurgeCache() override;
  HRESULT STDMETHODCALLTYPE Reconnect() override;
  HRESULT STDMETHODCALLTYPE Rename(BSTR newName) override;
  // IAdbNotifier
  HRESULT STDMETHODCALLTYPE PushHold() override;
  HRESULT STDMETHODCALLTYPE PopHold() override;
  HRESULT STDMETHODCALLTYPE Register(AdbNotifyCallback callback, BSTR* cookie) override;
  HRESULT STDMETHODCALLTYPE Unregister(BSTR cookie) override;
  HRESULT STDMETHODCALLTYPE AddNotify(BSTR cookie, IAdbRecord* record, VARIANT tag, int* result) override;

  IAdbTop* AsTop() { return static_cast<IAdbTop*>(this); }
  IAdbNotifier* AsNotifier() { return static_cast<IAdbNotifier*>(this); }

 private:
  std::shared_ptr<Database> db_;
};

class ManagerObj final : public ObjBase, public DispatchNotImpl<IAdbManager> {
 public:
  ManagerObj();
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE OpenDatabase(BSTR name, VARIANT_BOOL flag, IAdbTop** top) override;
  HRESULT STDMETHODCALLTYPE CreateDatabase(BSTR name, IAdbTop** top) override;
};

class ChangeObj final : public ObjBase, public DispatchNotImpl<IAdbChange> {
 public:
  ChangeObj(std::u16string name, GUID guid, AdbChangeType type, int location, std::u16string description);
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE VariableName(BSTR* name) override;
  HRESULT STDMETHODCALLTYPE VariableGuid(GUID* guid) override;
  HRESULT STDMETHODCALLTYPE Type(AdbChangeType* type) override;
  HRESULT STDMETHODCALLTYPE Location(int* location) override;
  HRESULT STDMETHODCALLTYPE Description(BSTR* description) override;

 private:
  std::u16string name_;
  GUID guid_;
  AdbChangeType type_;
  int location_;
  std::u16string description_;
};

class NotificationObj final : public ObjBase, public DispatchNotImpl<IAdbNotification> {
 public:
  // Takes over the change's reference (change may be null).
  NotificationObj(std::weak_ptr<RecordData> record, ChangeObj* change, Stored tag);
  ~NotificationObj() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE Reserved7() override;
  HRESULT STDMETHODCALLTYPE Record(IAdbRecord** record) override;
  HRESULT STDMETHODCALLTYPE Change(IAdbChange** change) override;
  HRESULT STDMETHODCALLTYPE Tag(VARIANT* tag) override;

 private:
  std::weak_ptr<RecordData> record_;
  ChangeObj* change_;
  Stored tag_;
};

class HolderObj final : public ObjBase, public DispatchNotImpl<IAdbNotificationHolder> {
 public:
  // Takes over one reference on each notification once it exists (a constructor that
  // raises leaves them the caller's).
  HolderObj(std::vector<NotificationObj*> items, int countOverride);
  ~HolderObj() override;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override;
  ULONG STDMETHODCALLTYPE AddRef() override { return DoAddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return DoRelease(); }
  HRESULT STDMETHODCALLTYPE Count(int* count) override;
  HRESULT STDMETHODCALLTYPE Reserved8() override;
  HRESULT STDMETHODCALLTYPE Notifications(SAFEARRAY** notifications) override;

  // A held batch: room for one more notification first, then the notification
  // taken over, which allocates nothing.
  void MakeRoomForOneMore() { MakeRoomForOne(items_); }
  void Add(NotificationObj* n) noexcept { items_.push_back(n); }
  NotificationObj* RemoveLast() noexcept {
    NotificationObj* n = items_.back();
    items_.pop_back();
    return n;
  }
  std::size_t Size() const { return items_.size(); }

  // Whether the batch goes to the delivery thread, the next batch in its chain
  // (BatchChain), and its number.
  bool otherThread = false;
  uint64_t writer = 0;  // the id of the writer it is counted for in its inbox (0: none)
  HolderObj* next = nullptr;
  uint64_t number = 0;  // rises with each batch queued (Enqueue); one queued by a callback takes its batch's

 private:
  std::vector<NotificationObj*> items_;
  int countOverride_;
};

// ---- One method ------------------------------------------------------------
// The exception that a caller the database let in raised (CallScope::LetIn), on its
// way out of the method that let the caller in: Method gives the caller's own back.
// Nothing else of the database's own code raises but memory that runs out.
struct CallerRaised {
  std::exception_ptr raised;
};

// In the outermost call, delivers the batches its thread has pending: during the
// unwind of the thread's cancellation with the cancellation held off, otherwise as
// at the end of a call that returns (a callback may end the thread).
void DeliverLeft(bool cancelled);

// The call that the database's own exception left last on this thread, as its
// CallScope noted it on the way out, for its method to answer (AnswerOwn).
struct LeftCall {
  bool noted = false;
  Iface iface = Iface::Any;
  long index = -1;              // its log entry, -1 when not logged
  uint64_t callsEmptied = 0;    // State::callsEmptied then
};
extern constinit thread_local LeftCall t_leftCall;

// The answer of a method that the database's own exception left (its handler left,
// its batches delivered): E_OUTOFMEMORY for memory that ran out (own null), E_FAIL
// with the exception's text for any other (a thread or a lock that failed, a length
// out of range). Sets the call's error info and its log entry's answer.
HRESULT AnswerOwn(const std::exception_ptr& own) noexcept;

// Runs a method's body (which opens its CallScope) and answers its answer. An
// exception that leaves the body is kept and its handler left before anything is
// delivered (a callback may end the thread, which inside a handler would end the
// program); then what the unwound calls left is delivered (DeliverLeft). What a
// caller let in raised is raised again, as the caller's; the database's own
// exception is answered as a COM method answers it (AnswerOwn): memory that ran out
// with E_OUTOFMEMORY, anything else with E_FAIL and its text, never as memory (a
// length out of range that new[] raises, std::bad_array_new_length, is no memory
// that ran out, though it derives from std::bad_alloc). The
// unwind of the thread's cancellation cannot be kept (it is no C++ exception): it
// goes on, delivering what the unwound calls left on its way, with the cancellation
// held off.
template <class Body>
HRESULT Method(Body&& body) {
  std::exception_ptr callers;
  std::exception_ptr own;
  try {
    return body();
  } catch (const CallerRaised& e) {
    callers = e.raised;
  } catch (const std::bad_array_new_length&) {  // a length out of range, not memory
    own = std::current_exception();
  } catch (const std::bad_alloc&) {
  } catch (...) {
    own = std::current_exception();
    if (!own) {
      t_leftCall = LeftCall{};  // the thread ends: nothing to answer
      DeliverLeft(true);
      throw;
    }
  }
  DeliverLeft(false);
  if (callers) std::rethrow_exception(callers);
  return AnswerOwn(own);
}

// ---- One call --------------------------------------------------------------
// Locks the database for the call, logs it and applies the failure rules. A change's
// batches reach their callbacks on the thread that made it, at the end of the
// outermost database call around it, however that call ends, before it returns or
// raises, unless another thread owns the registration's inbox (it is delivering an
// earlier change to it): the delivery thread delivers it, after the earlier ones.
//
// Done, the call's last step on its normal path, unlocks the database, raises the
// requested floating-point flags and delivers the inboxes the call came to own (the
// outermost call those of the calls nested in it too). The destructor only lets go
// of a call that an exception or the thread's cancellation left: it unlocks and moves
// the call's inboxes to its thread's pending ones, and delivers nothing (no
// destructor waits for a callback). Every method runs its body, which opens its
// CallScope, through Method (above), which delivers there what its thread left
// pending, as Done would have, outside any handler. A call that the database's own
// exception leaves is noted for Method, which answers it, logs its answer and sets
// its error info (AnswerOwn). A callback may end the thread in
// either place (its cancellation, pthread_exit), which goes on out of the call; the
// batches after it go to the delivery thread (Deliver).
class CallScope {
 public:
  // Raises nothing: a log entry that cannot be made is dropped and counted (Log).
  // self: what the log names the call's object by (self as sent for a BSTR).
  CallScope(Iface iface, int slot, const char* name, const std::string& self);
  CallScope(Iface iface, int slot, const char* name, BSTR self);
  ~CallScope();
  CallScope(const CallScope&) = delete;
  CallScope& operator=(const CallScope&) = delete;

  void Text(BSTR s);
  void Path(SAFEARRAY* path);
  void Args(SAFEARRAY* args);
  void Value(const VARIANT& v);
  void Object(const VARIANT& v);  // an interface argument (AddNotify's record)
  // The failure rules for this call on self, the object it came in through
  // (method: the method GUID it calls, if any). A failing rule sets error info and
  // answers its HRESULT; S_OK otherwise. A rule's action (a caller let in) may drop
  // every reference that its callers held to self (a record, a top that a link
  // closing releases, a manager): self is then held until the call ends.
  HRESULT Check(ObjBase* self, const std::string& method = std::string());
  // Runs a caller that the database lets in (a rule's action, a method function):
  // what it raises is the caller's, and passes out of the method as it is (Method).
  template <class F>
  decltype(auto) LetIn(F&& caller) {
    try {
      return caller();
    } catch (...) {
      callerLeft_ = true;
      if (std::exception_ptr raised = std::current_exception()) throw CallerRaised{std::move(raised)};
      throw;  // the unwind of the thread's cancellation
    }
  }
  // Holds self until the call ends (before it calls out: a method function).
  void Hold(ObjBase* self);
  // The database's own refusal: sets error info with the description.
  HRESULT Fail(HRESULT hr, const std::string& description);
  // Notes hr as the call's answer and ends the call (above): the method returns it
  // at once.
  HRESULT Done(HRESULT hr);

  InboxChain deliveries;  // the inboxes the call came to own (Enqueue)

 private:
  adbtest::Call* Entry();  // the call's log entry, or null
  // Makes or completes the call's log entry with step(). Memory that runs out there
  // drops the entry (none of it stays in the log) and counts it: the log never
  // raises into the call.
  template <class Step>
  void Log(const Step& step) noexcept;
  int RaisedFlags() const;  // the floating-point flags to raise at the end of this call
  void End();

  // A reference that Hold took, released when the call has ended, after its lock is
  // let go (its member is destroyed last): the object may go then.
  struct Held {
    ObjBase* obj = nullptr;
    Held() = default;
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    ~Held();
  };
  Held held_;
  std::unique_lock<std::recursive_mutex> lock_;
  Iface iface_;
  int slot_;
  long index_ = -1;  // the call's entry in the log, -1 when not logged
  HRESULT hr_ = S_OK;
  bool ended_ = false;  // Done ran
  bool callerLeft_ = false;  // an exception or the thread's cancellation left a caller let in
};

const IID& IidOf(Iface iface);

// The elements of a one-dimensional VT_VARIANT array, read in place for the length
// of a call; a null array has no elements. ok() is false when it is no such array.
class VariantArrayView {
 public:
  explicit VariantArrayView(SAFEARRAY* sa);
  ~VariantArrayView();
  VariantArrayView(const VariantArrayView&) = delete;
  VariantArrayView& operator=(const VariantArrayView&) = delete;
  bool ok() const { return ok_; }
  size_t size() const { return size_; }
  const VARIANT& operator[](size_t i) const { return data_[i]; }

 private:
  SAFEARRAY* sa_ = nullptr;
  const VARIANT* data_ = nullptr;
  size_t size_ = 0;
  bool ok_ = true;
  bool accessed_ = false;
};

// The text of a VT_BSTR VARIANT (UTF-8); false for any other type.
bool TextOf(const VARIANT& v, std::string* out);

}  // namespace adb
