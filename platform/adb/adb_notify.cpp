// Change notifications: the notifier face of the top, the change, notification and
// holder objects, holding, and delivery on the calling thread or the database's own.

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <condition_variable>
#include <new>
#include <system_error>
#include <thread>

#include "platform/adb/adb_internal.h"
#include "platform/thread_cancel.h"

namespace adb {

// ---- Batch lists -------------------------------------------------------------------

void BatchChain::push_back(HolderObj* holder) noexcept {
  holder->next = nullptr;
  if (last_) {
    last_->next = holder;
  } else {
    first_ = holder;
  }
  last_ = holder;
}

HolderObj* BatchChain::pop_front() noexcept {
  HolderObj* h = first_;
  if (!h) return nullptr;
  first_ = h->next;
  if (!first_) last_ = nullptr;
  h->next = nullptr;
  return h;
}

void BatchChain::splice(BatchChain& other) noexcept {
  if (other.empty()) return;
  if (last_) {
    last_->next = other.first_;
  } else {
    first_ = other.first_;
  }
  last_ = other.last_;
  other.first_ = other.last_ = nullptr;
}

void BatchChain::Release() noexcept {
  while (HolderObj* h = pop_front()) h->Release();
}

// ---- Gates -------------------------------------------------------------------------

namespace {

// Where a wait for a gate is woken: one for every gate (a wait is rare, a
// registration ended while its callback runs on another thread). Made in place and
// never destroyed: nothing here allocates, and a callback may end after exit.
struct GateWaits {
  std::mutex m;
  std::condition_variable woken;
};

GateWaits& Waits() {
  alignas(GateWaits) static unsigned char storage[sizeof(GateWaits)];
  static auto* w = new (storage) GateWaits;
  return *w;
}

// The callbacks running on this thread, innermost first (a callback may make a
// change whose batches it is handed itself).
struct Running {
  const Gate* gate;
  Running* outer;
};
thread_local Running* t_running = nullptr;

}  // namespace

bool Gate::Enter() noexcept {
  if (state_.fetch_add(2, std::memory_order_acq_rel) & kClosed) {
    Leave();
    return false;
  }
  return true;
}

void Gate::Leave() noexcept {
  if (state_.fetch_sub(2, std::memory_order_acq_rel) & kClosed) {
    GateWaits& w = Waits();
    std::lock_guard<std::mutex> g(w.m);
    w.woken.notify_all();
  }
}

void Gate::Close() noexcept { state_.fetch_or(kClosed, std::memory_order_acq_rel); }

void Gate::WaitForOthers() noexcept {
  unsigned own = 0;
  for (const Running* r = t_running; r; r = r->outer) own += r->gate == this ? 1u : 0u;
  auto othersDone = [&] { return (state_.load(std::memory_order_acquire) >> 1) <= own; };
  if (othersDone()) return;
  acp_thread::HoldCancellation hold;  // the wait is a cancellation point
  GateWaits& w = Waits();
  std::unique_lock<std::mutex> lk(w.m);
  w.woken.wait(lk, othersDone);
}

// ---- Delivery ----------------------------------------------------------------------

namespace {

struct DeliveryQueue {
  std::mutex m;
  std::condition_variable wake;
  std::condition_variable idle;
  BatchChain queue;
  int busy = 0;
  bool stop = false;
  bool started = false;
  // The program's exit has begun (the exit hook ran): no callback starts any more, on
  // any thread. Read without the lock by every callback about to start.
  std::atomic<bool> exiting{false};
  std::atomic<int> calling{0};  // callbacks about to start or running, on every thread
  bool exitHooked = false;      // the exit hook is registered
  std::thread thread;
  std::thread::id id;
};

// Made in place and never destroyed: a post (which never fails) may be the first use,
// and batches may be released after static destruction.
DeliveryQueue& Q() {
  alignas(DeliveryQueue) static unsigned char storage[sizeof(DeliveryQueue)];
  static auto* q = new (storage) DeliveryQueue;
  return *q;
}

void CallCounted(HolderObj* holder);

// Runs one callback through the batch's gate, which it takes over with the holder's
// reference; a batch whose registration has ended, or that comes once the program's
// exit has begun, is released undelivered. An exception that a callback lets out
// stops here: it has no caller in the database to go to. The cancellation of the
// thread in a callback goes on.
void Call(HolderObj* holder) {
  DeliveryQueue& q = Q();
  // Counted before the exit is looked at, so that the exit hook either sees this
  // callback counted or it sees the exit: it waits for the callbacks it saw.
  struct Counted {
    DeliveryQueue& q;
    explicit Counted(DeliveryQueue& queue) : q(queue) { q.calling.fetch_add(1); }
    ~Counted() {
      q.calling.fetch_sub(1);
      if (!q.exiting.load()) return;
      std::lock_guard<std::mutex> g(q.m);
      q.idle.notify_all();
    }
  };
  {
    Counted counted(q);
    if (!q.exiting.load()) {
      CallCounted(holder);
      return;
    }
  }
  holder->Release();  // the program's exit has begun: the change stays made, untold
}

void CallCounted(HolderObj* holder) {
  std::shared_ptr<Gate> gate = std::move(holder->gate);  // the callback may free the holder
  if (gate && !gate->Enter()) {
    holder->Release();
    return;
  }
  struct Entered {
    Gate* gate;
    Running frame;
    explicit Entered(Gate* g) : gate(g), frame{g, t_running} { t_running = &frame; }
    ~Entered() {
      t_running = frame.outer;
      if (gate) gate->Leave();
    }
  } entered(gate.get());
  try {
    holder->callback(holder);
  } catch (...) {
    acp_thread::PassCancellation();
  }
}

void Run();
void StopAtExit();

// Starts the delivery thread when batches wait and none runs (the queue's lock
// held). A thread that cannot be started (no memory, no thread) is started by the
// next post or wait. (Batches come only after a registration, which registered the
// exit hook.)
void StartIfWaiting(DeliveryQueue& q) noexcept {
  if (q.started || q.exiting || q.queue.empty()) return;
  try {
    q.stop = false;
    q.thread = std::thread(Run);
    q.id = q.thread.get_id();
    q.started = true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
}

// Lets the thread's cancellation act for its scope (the delivery thread holds it off
// everywhere else) and acts at its end on a request made during the scope.
class CancellationWindow {
 public:
  CancellationWindow() noexcept { pthread_setcancelstate(PTHREAD_CANCEL_ENABLE, &state_); }
  ~CancellationWindow() { pthread_setcancelstate(state_, nullptr); }
  CancellationWindow(const CancellationWindow&) = delete;
  CancellationWindow& operator=(const CancellationWindow&) = delete;
  // A cancellation point: a request made in the scope ends the thread here.
  void Close() { pthread_testcancel(); }

 private:
  int state_ = PTHREAD_CANCEL_DISABLE;
};

// The delivery thread's loop. The thread's cancellation is held off except while a
// callback runs and just after it: a request made in a callback (by the callback
// itself, or by another thread meanwhile) ends the thread there at the latest. A
// callback that ends the thread (its cancellation, pthread_exit) leaves the thread
// counting itself busy no more and giving up its place, and the batches queued
// behind it go to a thread started in its place: the queue is handed over on every
// way the loop ends other than a stop.
void Run() {
  acp_thread::HoldCancellation hold;
  DeliveryQueue& q = Q();
  std::unique_lock<std::mutex> lk(q.m);
  struct Ended {
    DeliveryQueue& q;
    std::unique_lock<std::mutex>& lk;
    bool calling = false;
    ~Ended() {
      if (!calling) return;
      acp_thread::HoldCancellation hold;
      lk.lock();
      --q.busy;
      if (q.thread.get_id() == std::this_thread::get_id()) {  // not taken by StopDeliveryThread
        q.thread.detach();
        q.started = false;
        q.id = std::thread::id();
        if (!q.stop) StartIfWaiting(q);
      }
      if (q.queue.empty() && q.busy == 0) q.idle.notify_all();
    }
  } ended{q, lk};
  for (;;) {
    q.wake.wait(lk, [&] { return q.stop || !q.queue.empty(); });
    if (q.stop) break;  // what is left is released by the stop
    HolderObj* holder = q.queue.pop_front();
    ++q.busy;
    lk.unlock();
    ended.calling = true;
    {
      CancellationWindow window;
      Call(holder);
      window.Close();
    }
    ended.calling = false;
    lk.lock();
    --q.busy;
    if (q.queue.empty() && q.busy == 0) q.idle.notify_all();
  }
}

// Callbacks running on this thread.
unsigned RunningHere() noexcept {
  unsigned n = 0;
  for (const Running* r = t_running; r; r = r->outer) ++n;
  return n;
}

void StopThread(bool wait) noexcept;

// The exit hook, on the thread that called exit (or returned from main): from here no
// callback starts, on any thread. The callbacks that already run on other threads,
// the delivery thread's too, are waited for, unless this thread holds the database's
// lock (exit called by a caller that the database let in, such as a method
// function): such a callback may wait for that lock (a callback's release of its
// batch does), so waiting could last forever. The delivery thread is then left to
// itself (detached), and the callbacks running elsewhere go on while the program
// ends.
void StopAtExit() {
  acp_thread::HoldCancellation hold;  // the waits are cancellation points
  DeliveryQueue& q = Q();
  q.exiting.store(true);
  const bool wait = !ThreadInCall();
  if (wait) {
    const unsigned own = RunningHere();
    std::unique_lock<std::mutex> lk(q.m);
    q.idle.wait(lk, [&] { return q.calling.load() <= static_cast<int>(own); });
  }
  StopThread(wait);
}

}  // namespace

void Post(BatchChain& batches) noexcept {
  if (batches.empty()) return;
  DeliveryQueue& q = Q();
  BatchList dropped;
  {
    std::lock_guard<std::mutex> g(q.m);
    if (q.exiting) {
      dropped.splice(batches);
    } else {
      q.queue.splice(batches);
      StartIfWaiting(q);
      q.wake.notify_one();
    }
  }
}

namespace {

// The batches this thread is handing to their callbacks, while it does. A call that
// a callback makes ends with its batches put behind them, not handed at once: so a
// registration after the callback's in the list sees the change that called it
// before the one the callback made.
thread_local BatchChain* t_delivering = nullptr;

}  // namespace

void Deliver(BatchChain& batches) {
  if (t_delivering) {
    t_delivering->splice(batches);
    return;
  }
  // The batches not handed yet when a callback ends the thread go to the delivery
  // thread (this thread is ending; a second callback that ended it there would end
  // the program).
  struct Rest {
    BatchChain& list;
    ~Rest() {
      t_delivering = nullptr;
      if (list.empty()) return;
      acp_thread::HoldCancellation hold;
      Post(list);
    }
  } rest{batches};
  t_delivering = &batches;
  while (HolderObj* holder = batches.pop_front()) {
    if (holder->otherThread) {
      BatchChain one;
      one.push_back(holder);
      Post(one);
    } else {
      Call(holder);
    }
  }
}

void StopDeliveryThread() noexcept { StopThread(true); }

namespace {

// As StopDeliveryThread; without wait, the thread is left to itself (detached) and
// ends when its callback returns and it gets the queue's lock.
void StopThread(bool wait) noexcept {
  acp_thread::HoldCancellation hold;  // the join is a cancellation point
  DeliveryQueue& q = Q();
  std::thread t;
  BatchList dropped;
  {
    std::lock_guard<std::mutex> g(q.m);
    dropped.splice(q.queue);
    if (!q.started) return;
    q.stop = true;
    q.wake.notify_all();
    if (!wait || std::this_thread::get_id() == q.id) {
      // A callback on the delivery thread stops it (it called exit), or it may wait
      // for what this thread holds: it ends at its callback's return, and nothing
      // else starts there.
      q.thread.detach();
      q.started = false;
      q.id = std::thread::id();
      return;
    }
    t = std::move(q.thread);
    q.started = false;
    q.id = std::thread::id();
  }
  t.join();  // waits for the callback running on it
  std::lock_guard<std::mutex> g(q.m);
  q.stop = false;
  if (q.busy == 0) q.idle.notify_all();
}

}  // namespace

bool HookExit() noexcept {
  DeliveryQueue& q = Q();
  std::lock_guard<std::mutex> g(q.m);
  if (!q.exitHooked) q.exitHooked = std::atexit(StopAtExit) == 0;
  return q.exitHooked;
}

}  // namespace adb

namespace adbtest {

void WaitForDeliveries() {
  adb::DeliveryQueue& q = adb::Q();
  std::unique_lock<std::mutex> lk(q.m);
  if (std::this_thread::get_id() == q.id) return;  // a callback asking: it would wait for itself
  adb::StartIfWaiting(q);  // one that could not be started when the batches came
  q.idle.wait(lk, [&] { return (q.queue.empty() || q.exiting) && q.busy == 0; });
}

}  // namespace adbtest

namespace adb {

// ---- Making notifications ------------------------------------------------------------

namespace {

// A new batch of the notifications for a callback. The holder takes them over once
// it exists; a constructor that raises leaves them the caller's.
HolderObj* NewBatch(std::vector<NotificationObj*> items, const Registration& reg, bool otherThread) {
  auto* holder = new HolderObj(std::move(items), -1);
  holder->callback = reg.callback;
  holder->gate = reg.gate;
  holder->otherThread = otherThread;
  return holder;
}

}  // namespace

void NotifyChange(const std::shared_ptr<RecordData>& rec, const std::string& attrText, AdbChangeType type,
                  int location, const char* description, BatchList& out) {
  if (rec->watches.empty()) return;
  State& s = S();
  std::u16string name;
  std::string key = Key(attrText);
  auto own = rec->accessNames.find(key);
  if (own != rec->accessNames.end()) {
    name = own->second;
  } else {
    auto all = s.accessNames.find(key);
    name = all != s.accessNames.end() ? all->second : Wide(attrText);
  }
  GUID guid = GUID_NULL;
  if (!ParseGuid(attrText, &guid)) guid = GUID_NULL;
  const std::u16string what = Wide(description);
  // Everything is made before anything is queued or handed out: the notifications
  // for the queues of holding tops (with room made there) and the batches for the
  // others, one per registration watching the record, in the order of the
  // registrations. What was made is released when memory runs out on the way.
  std::vector<std::pair<Registration*, NotificationObj*>> held;
  BatchList made;
  try {
    for (const auto& [order, w] : rec->watches) {
      ++s.watchesVisited;
      Registration* reg = w.reg;
      const bool holding = reg->top && reg->top->holdDepth > 0;
      if (holding) {
        if (held.empty()) held.reserve(rec->watches.size());
        MakeRoomForOne(reg->queued);
      }
      auto* change = new ChangeObj(name, guid, type, location, what);
      NotificationObj* n = nullptr;
      try {
        n = new NotificationObj(rec, change, w.tag);
      } catch (...) {
        change->Release();
        throw;
      }
      if (holding) {
        held.emplace_back(reg, n);
      } else {
        try {
          made.push_back(NewBatch({n}, *reg, s.otherThread));
        } catch (...) {
          n->Release();
          throw;
        }
      }
    }
  } catch (...) {
    for (auto& h : held) h.second->Release();
    made.Release();
    throw;
  }
  for (auto& h : held) h.first->queued.push_back(h.second);  // room made above
  out.splice(made);
}

void FlushHeld(TopObj* top, BatchList& out) {
  State& s = S();
  auto flushes = [top](const Registration& reg) { return reg.top == top && !reg.queued.empty(); };
  // The batches are made first, empty, and take their notifications once all exist.
  BatchList made;
  for (auto& [order, reg] : s.registrations) {
    if (flushes(*reg)) made.push_back(NewBatch({}, *reg, s.otherThread));
  }
  HolderObj* batch = made.front();
  for (auto& [order, reg] : s.registrations) {
    if (!flushes(*reg)) continue;
    batch->Take(reg->queued);
    batch = batch->next;
  }
  out.splice(made);
}

namespace {

// Ends a registration taken out of the list: none of its batches reaches its
// callback from here, wherever it waits; the notifications held are released.
// Allocates nothing.
void ReleaseQueued(Registration& reg) noexcept {
  auto& byCookie = S().byCookie;
  auto [first, last] = byCookie.equal_range(std::u16string_view(reg.wideCookie));
  for (auto it = first; it != last; ++it) {
    if (it->second == &reg) {
      byCookie.erase(it);
      break;
    }
  }
  if (reg.gate) reg.gate->Close();
  for (NotificationObj* n : reg.queued) n->Release();
  reg.queued.clear();
}

}  // namespace

// Allocates nothing (the top's destructor calls it).
void DropRegistrations(TopObj* top) {
  auto& regs = S().registrations;
  for (auto it = regs.begin(); it != regs.end();) {
    if (it->second->top == top) {
      ReleaseQueued(*it->second);
      it = regs.erase(it);
    } else {
      ++it;
    }
  }
}

namespace {

// The watch of a record by a registration, which has one.
Watch& WatchOf(RecordData& rec, const Registration* reg) {
  ++S().watchesVisited;
  return rec.watches.find(reg->order)->second;
}

}  // namespace

void DropWatches(RecordData& rec) noexcept {
  for (const auto& [order, w] : rec.watches) {
    ++S().watchesVisited;
    // The record leaves its registration's list; the last record there takes its place.
    auto& list = w.reg->watched;
    RecordData* last = list.back();
    list[w.at] = last;
    list.pop_back();
    if (last != &rec) WatchOf(*last, w.reg).at = w.at;
  }
  rec.watches.clear();
}

Registration::~Registration() {
  // A registration may go after its call let go of the lock.
  std::lock_guard<std::recursive_mutex> g(Mutex());
  for (RecordData* rec : watched) rec->watches.erase(order);
}

void DropAllRegistrations() {
  State& s = S();
  std::map<uint64_t, std::unique_ptr<Registration>> gone;
  gone.swap(s.registrations);
  for (auto& [order, reg] : gone) ReleaseQueued(*reg);
}

// ---- The notifier face of the top -------------------------------------------------

namespace {

// The text of a BSTR as it stands, without a copy; empty for null.
std::u16string_view View(BSTR s) {
  return s ? std::u16string_view(reinterpret_cast<const char16_t*>(s), SysStringLen(s)) : std::u16string_view();
}

// The oldest registration with the cookie (of this top, when top is not null).
// Allocates nothing.
Registration* FindRegistration(BSTR cookie, const TopObj* top) {
  auto [first, last] = S().byCookie.equal_range(View(cookie));
  Registration* found = nullptr;
  for (auto it = first; it != last; ++it) {
    Registration* reg = it->second;
    if ((!top || reg->top == top) && (!found || reg->order < found->order)) found = reg;
  }
  return found;
}

}  // namespace

HRESULT TopObj::PushHold() {
  return Method([&] {
    CallScope cs(Iface::Notifier, 7, "PushHold", db_->name);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    ++holdDepth;
    return cs.Done(S_OK);
  });
}

HRESULT TopObj::PopHold() {
  return Method([&] {
    CallScope cs(Iface::Notifier, 8, "PopHold", db_->name);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (holdDepth == 0) return cs.Done(S_FALSE);  // nothing held: no effect
    if (holdDepth == 1) FlushHeld(this, cs.deliveries);  // may raise: still held then
    --holdDepth;
    return cs.Done(S_OK);
  });
}

HRESULT TopObj::Register(AdbNotifyCallback callback, BSTR* cookie) {
  return Method([&] {
    CallScope cs(Iface::Notifier, 9, "Register", db_->name);
    if (cookie) *cookie = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!cookie) return cs.Done(cs.Fail(E_POINTER, "no place for the cookie"));
    if (!callback) return cs.Done(cs.Fail(E_POINTER, "no callback"));
    // The exit hook comes with the first registration, before any batch is made.
    if (!HookExit()) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
    State& s = S();
    auto reg = std::make_unique<Registration>();
    reg->order = s.nextRegistration++;
    if (s.cookieScripted) {
      reg->cookie = std::move(s.scriptedCookie);
      s.cookieScripted = false;
    } else {
      reg->cookie = "adb-cookie-" + std::to_string(s.nextCookie++);
    }
    reg->top = this;
    reg->callback = callback;
    reg->gate = std::make_shared<Gate>();
    reg->wideCookie = Wide(reg->cookie);
    *cookie = MakeBstr(reg->wideCookie);
    if (!*cookie) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
    try {
      auto indexed = s.byCookie.emplace(reg->wideCookie, reg.get());
      try {
        const uint64_t order = reg->order;
        s.registrations.emplace(order, std::move(reg));
      } catch (...) {
        s.byCookie.erase(indexed);
        throw;
      }
    } catch (...) {
      SysFreeString(*cookie);
      *cookie = nullptr;
      throw;
    }
    return cs.Done(S_OK);
  });
}

HRESULT TopObj::Unregister(BSTR cookie) {
  return Method([&] {
    CallScope cs(Iface::Notifier, 10, "Unregister", db_->name);
    cs.Text(cookie);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    State& s = S();
    if (Registration* found = FindRegistration(cookie, this)) {
      auto it = s.registrations.find(found->order);
      std::shared_ptr<Gate> gate = found->gate;
      {
        std::unique_ptr<Registration> gone = std::move(it->second);
        s.registrations.erase(it);
        ReleaseQueued(*gone);
      }  // its watches go with it, under the lock: no change made later finds it
      hr = cs.Done(S_OK);
      // Out of the database's lock (when this call is the outermost): a callback
      // running elsewhere may call the database before it returns.
      gate->WaitForOthers();
      return hr;
    }
    return cs.Done(cs.Fail(E_INVALIDARG, "no registration \"" + Narrow(cookie) + "\" on this database"));
  });
}

HRESULT TopObj::AddNotify(BSTR cookie, IAdbRecord* record, VARIANT tag, int* result) {
  return Method([&] {
    CallScope cs(Iface::Notifier, 11, "AddNotify", db_->name);
    cs.Text(cookie);
    VARIANT r;
    VariantInit(&r);
    r.vt = VT_DISPATCH;
    r.pdispVal = record;  // for the log only: not held
    cs.Object(r);
    cs.Value(tag);
    if (result) *result = 0;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    Registration* reg = FindRegistration(cookie, nullptr);
    if (!reg || reg->top != this) return cs.Done(cs.Fail(E_INVALIDARG, "no registration \"" + Narrow(cookie) + "\""));
    RecordObj* rec = record ? AsRecordObj(record) : nullptr;
    if (!rec) return cs.Done(cs.Fail(E_INVALIDARG, "not a record of this database"));
    if (rec->Data()->deleted) return cs.Done(cs.Fail(adbtest::ADB_E_RECORD_DELETED, "the record was deleted"));
    Stored s;
    hr = StoreVariant(tag, &s);
    if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the database does not keep tags of this type"));
    // Room in the registration's list first: then nothing fails once the watch is made.
    RecordData& data = *rec->Data();
    ++S().watchesVisited;
    auto at = data.watches.find(reg->order);
    if (at != data.watches.end()) {
      at->second.tag = std::move(s);  // watching again replaces the tag
      return cs.Done(S_OK);
    }
    MakeRoomForOne(reg->watched);
    data.watches.emplace(reg->order, Watch{reg, std::move(s), reg->watched.size()});
    reg->watched.push_back(&data);
    return cs.Done(S_OK);
  });
}

// ---- Change ---------------------------------------------------------------------------

ChangeObj::ChangeObj(std::u16string name, GUID guid, AdbChangeType type, int location, std::u16string description)
    : ObjBase(Iface::Change),
      name_(std::move(name)),
      guid_(guid),
      type_(type),
      location_(location),
      description_(std::move(description)) {}

HRESULT ChangeObj::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, static_cast<IAdbChange*>(this), IID_IAdbChange, riid, ppv);
}

namespace {

// self: the change answering, held from the check to the call's end.
HRESULT TextOut(CallScope& cs, ObjBase* self, const std::u16string& text, BSTR* out) {
  if (out) *out = nullptr;
  HRESULT hr = cs.Check(self);
  if (FAILED(hr)) return cs.Done(hr);
  if (!out) return cs.Done(cs.Fail(E_POINTER, "no place for the text"));
  *out = MakeBstr(text);
  if (!*out) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
  return cs.Done(S_OK);
}

// A plain value answered through out, which is first set to empty; what names the
// value in the failure for a missing place.
template <class T>
HRESULT ValueOut(CallScope& cs, ObjBase* self, T value, T* out, T empty, const char* what) {
  if (out) *out = empty;
  HRESULT hr = cs.Check(self);
  if (FAILED(hr)) return cs.Done(hr);
  if (!out) return cs.Done(cs.Fail(E_POINTER, std::string("no place for the ") + what));
  *out = value;
  return cs.Done(S_OK);
}

}  // namespace

HRESULT ChangeObj::VariableName(BSTR* name) {
  return Method([&] {
    CallScope cs(Iface::Change, 7, "VariableName", std::string());
    return TextOut(cs, this, name_, name);
  });
}

HRESULT ChangeObj::VariableGuid(GUID* guid) {
  return Method([&] {
    CallScope cs(Iface::Change, 8, "VariableGuid", std::string());
    return ValueOut(cs, this, guid_, guid, GUID_NULL, "GUID");
  });
}

HRESULT ChangeObj::Type(AdbChangeType* type) {
  return Method([&] {
    CallScope cs(Iface::Change, 9, "Type", std::string());
    return ValueOut(cs, this, type_, type, AdbChangeValue, "type");
  });
}

HRESULT ChangeObj::Location(int* location) {
  return Method([&] {
    CallScope cs(Iface::Change, 10, "Location", std::string());
    return ValueOut(cs, this, location_, location, 0, "location");
  });
}

HRESULT ChangeObj::Description(BSTR* description) {
  return Method([&] {
    CallScope cs(Iface::Change, 11, "Description", std::string());
    return TextOut(cs, this, description_, description);
  });
}

// ---- Notification ------------------------------------------------------------------

NotificationObj::NotificationObj(std::weak_ptr<RecordData> record, ChangeObj* change, Stored tag)
    : ObjBase(Iface::Notification), record_(std::move(record)), change_(change), tag_(std::move(tag)) {}

NotificationObj::~NotificationObj() {
  if (change_) change_->Release();
}

HRESULT NotificationObj::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, static_cast<IAdbNotification*>(this), IID_IAdbNotification, riid, ppv);
}

HRESULT NotificationObj::Reserved7() {
  return Method([&] {
    CallScope cs(Iface::Notification, 7, "Reserved7", std::string());
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    return cs.Done(E_NOTIMPL);
  });
}

HRESULT NotificationObj::Record(IAdbRecord** record) {
  return Method([&] {
    static const std::string kNone;
    auto rec = record_.lock();
    CallScope cs(Iface::Notification, 8, "Record", rec ? rec->guid : kNone);
    if (record) *record = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!record) return cs.Done(cs.Fail(E_POINTER, "no place for the record"));
    *record = RecordInterface(rec);  // none for a deleted record
    return cs.Done(S_OK);
  });
}

HRESULT NotificationObj::Change(IAdbChange** change) {
  return Method([&] {
    CallScope cs(Iface::Notification, 9, "Change", std::string());
    if (change) *change = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!change) return cs.Done(cs.Fail(E_POINTER, "no place for the change"));
    if (change_) {
      change_->AddRef();
      *change = change_;
    }
    return cs.Done(S_OK);
  });
}

HRESULT NotificationObj::Tag(VARIANT* tag) {
  return Method([&] {
    CallScope cs(Iface::Notification, 10, "Tag", std::string());
    if (tag) VariantInit(tag);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!tag) return cs.Done(cs.Fail(E_POINTER, "no place for the tag"));
    hr = LoadVariant(tag_, tag);
    if (FAILED(hr)) return cs.Done(cs.Fail(hr, "the tag cannot be copied"));
    return cs.Done(S_OK);
  });
}

// ---- Holder ----------------------------------------------------------------------------

HolderObj::HolderObj(std::vector<NotificationObj*> items, int countOverride)
    : ObjBase(Iface::Holder), items_(std::move(items)), countOverride_(countOverride) {}

HolderObj::~HolderObj() {
  for (NotificationObj* n : items_) n->Release();
}

HRESULT HolderObj::QueryInterface(REFIID riid, void** ppv) {
  return QueryOne(this, static_cast<IAdbNotificationHolder*>(this), IID_IAdbNotificationHolder, riid, ppv);
}

HRESULT HolderObj::Count(int* count) {
  return Method([&] {
    CallScope cs(Iface::Holder, 7, "Count", std::string());
    int n = countOverride_ >= 0 ? countOverride_ : static_cast<int>(items_.size());
    return ValueOut(cs, this, n, count, 0, "count");
  });
}

HRESULT HolderObj::Reserved8() {
  return Method([&] {
    CallScope cs(Iface::Holder, 8, "Reserved8", std::string());
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    return cs.Done(E_NOTIMPL);
  });
}

HRESULT HolderObj::Notifications(SAFEARRAY** notifications) {
  return Method([&] {
    CallScope cs(Iface::Holder, 9, "Notifications", std::string());
    if (notifications) *notifications = nullptr;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!notifications) return cs.Done(cs.Fail(E_POINTER, "no place for the notifications"));
    SAFEARRAY* sa = SafeArrayCreateVector(VT_DISPATCH, 0, static_cast<ULONG>(items_.size()));
    if (!sa) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
    for (size_t i = 0; i < items_.size(); ++i) {
      LONG index = static_cast<LONG>(i);
      SafeArrayPutElement(sa, &index, static_cast<IUnknown*>(static_cast<IAdbNotification*>(items_[i])));
    }
    *notifications = sa;
    return cs.Done(S_OK);
  });
}

}  // namespace adb
