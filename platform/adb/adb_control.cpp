// Test control of the in-memory object database (see adb_control.h).

#include <stdexcept>
#include <string>
#include <unordered_set>

#include "platform/adb/adb_internal.h"

namespace adbtest {

using namespace adb;

namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// Resolves any interface pointer to the shared data behind a record object; a null pointer or an
// object that is not a record gives null. Callers hold the returned shared_ptr, which keeps the
// data alive for as long as they use it.
std::shared_ptr<RecordData> DataOf(IUnknown* p) {
  RecordObj* r = p ? AsRecordObj(p) : nullptr;
  return r ? r->Data() : nullptr;
}

}  // namespace

// ---- State ------------------------------------------------------------------------

void Reset() {
  // Pending batches are told or released before the registrations are dropped below. This wait
  // runs before the lock is taken, because callbacks run with the database unlocked.
  WaitForDeliveries();
  // Starts of the delivery thread work again after a reset.
  FailDeliveryThreadStarts(0);
  {
    Lock g(Mutex());
    State& s = S();
    DropAllRegistrations();
    // The databases are moved into a local map and cleared there, so s.databases is already empty
    // while they are destroyed. Only the map's references go; a top that still holds its database
    // keeps it.
    std::map<std::string, std::shared_ptr<adb::Database>> databases;
    databases.swap(s.databases);
    databases.clear();
    // Swapping with an empty vector gives back the log's capacity as well, which clear() would
    // keep.
    std::vector<Call>().swap(s.calls);
    // Bumping callsEmptied and zeroing dropped makes the log readable again after a memory
    // shortage.
    ++s.callsEmptied;
    s.dropped = 0;
    // A test records what it asks (whatever ACP_STANDIN_RECORD says).
    s.recording.store(true, std::memory_order_relaxed);
    // Every mode returns to its default here. fpFlags 0 turns the floating-point flag off, fpSlot
    // -1 matches every slot, and creationFailure S_OK lets creation succeed.
    s.rules.clear();
    s.answers.clear();
    s.unitRows.clear();
    s.accessNames.clear();
    s.unitTexts.clear();
    s.refused.clear();
    s.createWithoutRoot = false;
    s.openUnknownNoTop = false;
    s.fpFlags = 0;
    s.fpIface = Iface::Any;
    s.fpSlot = -1;
    s.otherThread = false;
    s.creationFailure = S_OK;
    s.scriptedCookie.clear();
    s.cookieScripted = false;
    s.watchesVisited = 0;
  }
  // Runs after the lock's scope has closed, so the class is registered again whether a test
  // revoked it or not.
  RegisterClass();
}

void CreateDatabase(const std::string& name, bool withRoot) {
  Lock g(Mutex());
  MakeDatabase(name, withRoot);
}

// An unknown name returns the default DatabaseInfo, with exists false and every count at its
// initial value.
DatabaseInfo Database(const std::string& name) {
  Lock g(Mutex());
  DatabaseInfo info;
  auto it = S().databases.find(name);
  if (it == S().databases.end()) return info;
  const adb::Database& db = *it->second;
  info.exists = true;
  // A root that exists but was deleted reads as no root.
  info.hasRoot = db.root != nullptr && !db.root->deleted;
  info.records = db.records.size();
  info.purges = db.purges;
  info.reconnects = db.reconnects;
  info.renames = db.renames;
  info.lastRename = db.lastRename;
  info.syncIns = db.syncIns;
  info.syncOuts = db.syncOuts;
  info.shutDowns = db.shutDowns;
  info.readingOutput = db.readingOutput;
  info.readingSelectedOutput = db.readingSelectedOutput;
  return info;
}

IAdbRecord* RootRecord(const std::string& name) {
  Lock g(Mutex());
  auto it = S().databases.find(name);
  if (it == S().databases.end()) return nullptr;
  // Gives null when no database has this name.
  return RecordInterface(it->second->root);
}

void SetCreateWithoutRoot(bool on) {
  Lock g(Mutex());
  S().createWithoutRoot = on;
}

void SetOpenUnknownAnswersNoTop(bool on) {
  Lock g(Mutex());
  S().openUnknownNoTop = on;
}

void RefuseClass(const std::string& classGuid) {
  Lock g(Mutex());
  // Stored in its Key form, the same form the answer and setting tables use for GUID texts.
  S().refused.insert(Key(classGuid));
}

// ---- Recording and the call log --------------------------------------------------------

namespace {

// Every reader of a record goes through here: reading one while recording is off
// would find nothing, and a check of nothing passes whatever the code did; nor
// does a check pass on a log that misses calls.
void RequireWholeLog(const char* what) {
  if (!S().recording.load(std::memory_order_relaxed))
    throw std::logic_error(std::string("adbtest::") + what +
                           ": the stand-in database is not recording calls (recording is off). Switch it on with "
                           "adbtest::Reset() or adbtest::SetRecording(true) before the calls, or run the program "
                           "with ACP_STANDIN_RECORD=1 in its environment.");
  // dropped stays above zero until ClearCalls or Reset zeroes it, so every read fails until then.
  if (S().dropped != 0)
    throw std::logic_error(std::string("adbtest::") + what + ": " + std::to_string(S().dropped) +
                           " calls could not be logged (memory ran out while recording), so the log misses calls. "
                           "Empty it (adbtest::ClearCalls() or adbtest::Reset()) before the calls a check reads.");
}

}  // namespace

void SetRecording(bool on) {
  Lock g(Mutex());
  S().recording.store(on, std::memory_order_relaxed);
}

// Reads the atomic without taking the lock; the relaxed load only needs the flag itself.
bool Recording() { return S().recording.load(std::memory_order_relaxed); }

std::size_t RecordedEntries() {
  Lock g(Mutex());
  return S().calls.size();
}

std::size_t DroppedEntries() {
  Lock g(Mutex());
  return S().dropped;
}

std::vector<Call> Calls() {
  Lock g(Mutex());
  RequireWholeLog("Calls");
  // Returns a copy taken under the lock, so later calls do not change what the caller holds.
  return S().calls;
}

std::vector<Call> CallsOf(Iface iface, int slot) {
  Lock g(Mutex());
  RequireWholeLog("CallsOf");
  std::vector<Call> out;
  for (const Call& c : S().calls) {
    // Both filters are optional. For example, (Iface::Record, -1) gives every record call, and
    // (Iface::Any, 13) gives slot 13 of every interface.
    if ((iface == Iface::Any || c.iface == iface) && (slot == -1 || c.slot == slot)) out.push_back(c);
  }
  return out;
}

void ClearCalls() {
  Lock g(Mutex());
  std::vector<Call>().swap(S().calls);  // gives the memory back too
  // Counts this emptying and forgets the dropped calls, just as Reset does.
  ++S().callsEmptied;
  S().dropped = 0;
}

// ---- Failure injection --------------------------------------------------------------------

void FailNextCall(HRESULT hr, const std::string& description) {
  Lock g(Mutex());
  CallRule r;
  r.hr = hr;
  r.description = description;
  // A single use: PendingFailures counts it until the rule has failed one call.
  r.times = 1;
  S().rules.push_back(r);
}

void FailNthCall(int n, HRESULT hr, const std::string& description) {
  Lock g(Mutex());
  CallRule r;
  r.hr = hr;
  r.description = description;
  r.times = 1;
  // skip holds back the rule for that many calls. For example, n = 3 gives skip 2: two calls go
  // through and the third fails. n of 1 or less fails the next call.
  r.skip = n > 1 ? n - 1 : 0;
  S().rules.push_back(r);
}

void ActAtNthCall(int n, std::function<void()> action) {
  Lock g(Mutex());
  CallRule r;
  // Actions go into the same rule list as failures, so PendingFailures, ClearFailures and Reset
  // cover them too.
  r.action = std::move(action);
  r.times = 1;
  r.skip = n > 1 ? n - 1 : 0;
  S().rules.push_back(std::move(r));
}

void ActAtSlot(Iface iface, int slot, std::function<void()> action, int times) {
  Lock g(Mutex());
  CallRule r;
  r.iface = iface;
  r.slot = slot;
  r.action = std::move(action);
  r.times = times;
  S().rules.push_back(std::move(r));
}

void RaiseAtSlot(Iface iface, int slot, std::exception_ptr raised, int times) {
  Lock g(Mutex());
  CallRule r;
  r.iface = iface;
  r.slot = slot;
  // The exception is kept as an exception_ptr and raised later, inside a matching call.
  r.raised = std::move(raised);
  r.times = times;
  S().rules.push_back(std::move(r));
}

size_t PendingFailures() {
  Lock g(Mutex());
  // Counts every rule not yet used up, whether it fails a call, runs an action or raises.
  return S().rules.size();
}

void FailSlot(Iface iface, int slot, HRESULT hr, const std::string& description, int times) {
  Lock g(Mutex());
  CallRule r;
  r.iface = iface;
  r.slot = slot;
  r.hr = hr;
  r.description = description;
  r.times = times;
  S().rules.push_back(r);
}

void FailMethod(const std::string& methodGuid, HRESULT hr, const std::string& description, int times) {
  Lock g(Mutex());
  CallRule r;
  // Matched by the method's Key form, not by interface or slot.
  r.methodKey = Key(methodGuid);
  r.hr = hr;
  r.description = description;
  r.times = times;
  S().rules.push_back(r);
}

void ClearFailures() {
  Lock g(Mutex());
  S().rules.clear();
}

void RaiseFloatingPoint(int feFlags, Iface iface, int slot) {
  Lock g(Mutex());
  // The three fields are set together; fpFlags 0 switches the raising off.
  S().fpFlags = feFlags;
  S().fpIface = iface;
  S().fpSlot = slot;
}

// ---- Scripted answers ---------------------------------------------------------------------

void SetMethodAnswer(const std::string& methodGuid, const VARIANT& answer) {
  Lock g(Mutex());
  Answer a;
  a.kind = Answer::Fixed;
  // StoreVariant keeps a deep copy, so the caller's VARIANT stays its own.
  StoreVariant(answer, &a.fixed);
  // One answer per method GUID: assigning replaces any earlier fixed answer, function or failure
  // for the same Key.
  S().answers[Key(methodGuid)] = std::move(a);
}

void SetMethodFunction(const std::string& methodGuid, MethodFunction fn) {
  Lock g(Mutex());
  Answer a;
  a.kind = Answer::Function;
  a.fn = std::move(fn);
  S().answers[Key(methodGuid)] = std::move(a);
}

void SetMethodFailure(const std::string& methodGuid, HRESULT hr, const std::string& description) {
  Lock g(Mutex());
  Answer a;
  a.kind = Answer::Failure;
  a.hr = hr;
  a.description = description;
  S().answers[Key(methodGuid)] = std::move(a);
}

void ClearMethodAnswers() {
  // Declared before the lock guard, so it is destroyed after the lock is released. The old
  // answers, including functions and what they capture, are therefore destroyed outside the lock.
  std::map<std::string, Answer> old;
  Lock g(Mutex());
  old.swap(S().answers);
}

// ---- Per-attribute settings -------------------------------------------------------------------

void SetUnitRow(const std::string& attrGuid, int row, IAdbRecord* record) {
  Lock g(Mutex());
  // With a record, the setting goes into that record's own table, which wins over the shared one.
  // A pointer that is not a database record changes nothing.
  if (record) {
    if (auto d = DataOf(record)) d->unitRows[Key(attrGuid)] = row;
  } else {
    // Without a record, the setting goes into the table shared by every record.
    S().unitRows[Key(attrGuid)] = row;
  }
}

void SetAccessName(const std::string& attrGuid, const std::string& name, IAdbRecord* record) {
  Lock g(Mutex());
  if (record) {
    if (auto d = DataOf(record)) d->accessNames[Key(attrGuid)] = Wide(name);
  } else {
    S().accessNames[Key(attrGuid)] = Wide(name);
  }
}

void SetUnitText(const std::string& attrGuid, const std::string& text, IAdbRecord* record) {
  Lock g(Mutex());
  if (record) {
    if (auto d = DataOf(record)) d->unitTexts[Key(attrGuid)] = Wide(text);
  } else {
    S().unitTexts[Key(attrGuid)] = Wide(text);
  }
}

// ---- Notifications ----------------------------------------------------------------------------

void SetDeliveryOnOtherThread(bool on) {
  Lock g(Mutex());
  S().otherThread = on;
}

void SetNextCookie(const std::string& cookie) {
  Lock g(Mutex());
  S().scriptedCookie = cookie;
  S().cookieScripted = true;
}

std::vector<std::string> Cookies() {
  Lock g(Mutex());
  std::map<uint64_t, std::string> byOrder;
  // byCookie is ordered by cookie text, so the registrations are re-sorted by their order numbers.
  // For example, registrations made as "b" then "a" come out as "b", "a".
  for (const auto& [cookie, reg] : S().byCookie) byOrder.emplace(reg->order, reg->cookie);
  std::vector<std::string> out;
  for (auto& [order, cookie] : byOrder) out.push_back(std::move(cookie));
  return out;
}

int HoldDepth(IUnknown* topOrNotifier) {
  // Resolved before the lock is taken. A null pointer or a non-top object gives -1.
  TopObj* top = topOrNotifier ? AsTopObj(topOrNotifier) : nullptr;
  if (!top) return -1;
  Lock g(Mutex());
  return top->holdDepth;
}

bool InjectBatch(const std::string& cookie, const std::vector<CraftedNotification>& batch, int countOverride) {
  InboxChain claimed;
  {
    Lock g(Mutex());
    State& s = S();
    Registration* reg = nullptr;
    for (auto& [text, r] : s.byCookie) {  // "" takes the newest
      // Keeps the matching registration with the highest order. An empty cookie matches every
      // registration, so the newest one is chosen; otherwise only an exact cookie text matches.
      if ((cookie.empty() || r->cookie == cookie) && (!reg || r->order > reg->order)) reg = r;
    }
    // An unknown cookie returns false with nothing queued or allocated.
    if (!reg) return false;
    reg->inbox->writers.MakeRoomForOne();
    std::vector<NotificationObj*> items;
    for (const CraftedNotification& c : batch) {
      ChangeObj* change = nullptr;
      if (c.hasChange) {
        GUID guid = GUID_NULL;
        // Text that does not parse as a GUID leaves GUID_NULL.
        if (!ParseGuid(c.guid, &guid)) guid = GUID_NULL;
        change = new ChangeObj(Wide(c.name), guid, c.type, c.location, Wide(c.description));
      }
      Stored tag;
      if (c.tagIsText) {
        tag.vt = VT_BSTR;
        tag.text = Wide(c.tagText);
      } else {
        tag.vt = VT_I4;
        // The number is kept as its 32-bit pattern under VT_I4. For example, -1 is stored as
        // 0xFFFFFFFF.
        tag.bits = static_cast<uint32_t>(c.tagNumber);
      }
      // A null or non-record c.record gives a notification with no record data.
      items.push_back(new NotificationObj(DataOf(c.record), change, std::move(tag)));
    }
    auto* holder = new HolderObj(std::move(items), countOverride);
    // The delivery mode is taken from the current setting when the batch is injected.
    holder->otherThread = s.otherThread;
    // Enqueue fills claimed with the batches this thread must deliver itself.
    Enqueue(*reg->inbox, holder, claimed);
  }
  ThreadDelivery& t = t_delivery;
  // Delivery happens after the lock is released. Only a thread that is not inside a database call
  // (depth 0) finishes delivering here; a nested call leaves the pending batches to its outermost
  // call.
  t.pending.splice(claimed);
  if (t.depth == 0) FinishOutermost();
  return true;
}

// ---- Counts and inspection ----------------------------------------------------------------------

Counts LiveCounts() {
  Lock g(Mutex());
  Counts c;
  for (ObjBase* o : S().live) {
    Live* l = nullptr;
    // Kinds without a slot in Counts, such as Notifier or Any, are skipped.
    switch (o->Kind()) {
      case Iface::Record:
        l = &c.records;
        break;
      case Iface::Top:
        l = &c.tops;
        break;
      case Iface::Manager:
        l = &c.managers;
        break;
      case Iface::Holder:
        l = &c.holders;
        break;
      case Iface::Notification:
        l = &c.notifications;
        break;
      case Iface::Change:
        l = &c.changes;
        break;
      default:
        break;
    }
    // Objects whose reference count has reached zero are left out of both the object count and the
    // reference sum.
    if (!l || o->Refs() <= 0) continue;
    ++l->objects;
    l->references += o->Refs();
  }
  return c;
}

Tables TableSizes() {
  Lock g(Mutex());
  const State& s = S();
  Tables t;
  // Every record data reachable: the databases by name, databases still held by a
  // top after being replaced, and records held by their live objects.
  std::unordered_set<const RecordData*> seen;
  // The seen set counts each record data once, even when it is reachable through several
  // databases, tops or record objects.
  auto add = [&](const RecordData* r) {
    if (!r || !seen.insert(r).second) return;
    t.values += r->values.size() + r->qualified.size();
    t.collections += r->collections.size();
    for (const auto& [key, elems] : r->collections) t.elements += elems.size();
  };
  auto addDatabase = [&](const adb::Database& db) {
    for (const auto& r : db.records) add(r.get());
    add(db.root.get());
    add(db.synchronizer.get());
  };
  t.databases = s.databases.size();
  for (const auto& [name, db] : s.databases) addDatabase(*db);
  for (ObjBase* o : s.live) {
    ++t.objects;
    // A top may hold a database that has since been replaced by name, so its records are counted
    // through the top as well.
    if (o->Kind() == Iface::Top) addDatabase(*static_cast<TopObj*>(o)->Db());
    if (o->Kind() == Iface::Record) add(static_cast<RecordObj*>(o)->Data().get());
  }
  // Taken from the live-data counter rather than from seen, so deleted data that is still held
  // counts too.
  t.records = static_cast<std::size_t>(RecordDataAlive());
  t.registrations = s.byCookie.size();
  for (const auto& [cookie, reg] : s.byCookie) {
    t.watches += reg->watched.size();
    if (reg->held) t.queued += reg->held->Size();
    const adb::Inbox& in = *reg->inbox;
    // Walks the inbox's linked list of batches and adds the size of each.
    for (const HolderObj* b = in.batches.front(); b; b = b->next) t.queued += b->Size();
    t.writerPlaces += in.writers.places();
  }
  t.rules = s.rules.size();
  t.answers = s.answers.size();
  // Counts only the settings shared by every record; per-record settings live in each record's
  // data.
  t.settings = s.unitRows.size() + s.accessNames.size() + s.unitTexts.size() + s.refused.size();
  return t;
}

std::size_t WatchesVisited() {
  Lock g(Mutex());
  return S().watchesVisited;
}

long RefCount(IUnknown* object) {
  // Read without taking the lock; -1 when the pointer is not one of the database's objects.
  ObjBase* o = FromUnknown(object);
  return o ? o->Refs() : -1;
}

std::string RecordGuid(IUnknown* record) {
  Lock g(Mutex());
  auto d = DataOf(record);
  return d ? d->guid : std::string();
}

std::string RecordClass(IUnknown* record) {
  Lock g(Mutex());
  auto d = DataOf(record);
  return d ? d->classGuid : std::string();
}

bool RecordDeleted(IUnknown* record) {
  Lock g(Mutex());
  auto d = DataOf(record);
  return d && d->deleted;
}

bool StoredValue(IAdbRecord* record, const std::string& attrGuid, VARIANT* out, const std::string& qualifier) {
  // Initialised first, so out is VT_EMPTY on every false return.
  VariantInit(out);
  Lock g(Mutex());
  auto d = DataOf(record);
  if (!d) return false;
  const Stored* s = nullptr;
  if (qualifier.empty()) {
    auto it = d->values.find(Key(attrGuid));
    if (it != d->values.end()) s = &it->second;
  } else {
    // Qualified values are keyed by the pair (attribute Key, qualifier); the qualifier is compared
    // as given.
    auto it = d->qualified.find({Key(attrGuid), qualifier});
    if (it != d->qualified.end()) s = &it->second;
  }
  if (!s) return false;
  return SUCCEEDED(LoadVariant(*s, out));
}

void SetStoredValue(IAdbRecord* record, const std::string& attrGuid, const VARIANT& value,
                    const std::string& qualifier) {
  Lock g(Mutex());
  auto d = DataOf(record);
  if (!d) return;
  // VT_EMPTY or a null interface erases the value rather than storing it. Erasing a value that is
  // not stored does nothing.
  bool clears = value.vt == VT_EMPTY || IsNullInterface(value);
  Stored s;
  // If the copy fails, the record is left exactly as it was.
  if (!clears && FAILED(StoreVariant(value, &s))) return;
  if (qualifier.empty()) {
    if (clears)
      d->values.erase(Key(attrGuid));
    else
      d->values[Key(attrGuid)] = std::move(s);
  } else {
    if (clears)
      d->qualified.erase({Key(attrGuid), qualifier});
    else
      d->qualified[{Key(attrGuid), qualifier}] = std::move(s);
  }
}

std::vector<Element> Collection(IAdbRecord* record, const std::string& attrGuid) {
  Lock g(Mutex());
  std::vector<Element> out;
  auto d = DataOf(record);
  if (!d) return out;
  auto it = d->collections.find(Key(attrGuid));
  if (it == d->collections.end()) return out;
  for (const adb::Element& e : it->second) {
    Element x;
    x.id = DescribeStored(e.id);
    x.value = DescribeStored(e.value);
    x.unitRow = e.unitRow;
    out.push_back(std::move(x));
  }
  return out;
}

void AppendElement(IAdbRecord* record, const std::string& attrGuid, const VARIANT& id, const VARIANT& value,
                   int unitRow) {
  Lock g(Mutex());
  auto d = DataOf(record);
  if (!d) return;
  adb::Element e;
  // Both the ID and the value are copied before anything is appended, so a failed copy leaves the
  // collection untouched.
  if (FAILED(StoreVariant(id, &e.id)) || FAILED(StoreVariant(value, &e.value))) return;
  e.unitRow = unitRow;
  d->collections[Key(attrGuid)].push_back(std::move(e));
}

bool SetElementUnitRow(IAdbRecord* record, const std::string& attrGuid, int location, int row) {
  Lock g(Mutex());
  auto d = DataOf(record);
  if (!d) return false;
  auto it = d->collections.find(Key(attrGuid));
  // Valid locations run from 0 to size - 1. For example, with three elements, location 3 or -1
  // returns false.
  if (it == d->collections.end() || location < 0 || static_cast<size_t>(location) >= it->second.size()) return false;
  it->second[static_cast<size_t>(location)].unitRow = row;
  return true;
}

}  // namespace adbtest
