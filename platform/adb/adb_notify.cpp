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
#include "platform/com/com_callbacks.h"
#include "platform/thread_cancel.h"

namespace adb {

// ---- Batch lists -------------------------------------------------------------------

void BatchChain::Release() noexcept {
  while (HolderObj* h = pop_front()) h->Release();
}

// ---- Inboxes ------------------------------------------------------------------------

constinit thread_local ThreadDelivery t_delivery;

namespace {

// Where a wait for a callback of an ended registration is woken: one for every inbox
// (a wait is rare, a registration ended while its callback runs on another thread).
struct RunnerWaits {
  std::mutex m;
  std::condition_variable woken;
};

}  // namespace

void Inbox::Release() noexcept {
  if (refs_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete this;
}

namespace {

// Where the threads that wait for callbacks to be told are woken (a throttled writer,
// WaitForDeliveries): after each callback and each release of batches undelivered.
// Nothing is locked or woken while no thread waits.
struct Progress {
  std::mutex m;
  std::condition_variable woken;
  std::atomic<uint64_t> steps{0};
  std::atomic<int> waiting{0};
  int testsWaiting = 0;  // threads in WaitForDeliveries that found a batch untold (under m)
  int atBound = 0;       // threads waiting at a queue's bound (under m)
};

Progress& P() { return Lasting<Progress>(); }

// A callback has returned, or batches were released undelivered.
void Progressed() noexcept {
  Progress& p = P();
  p.steps.fetch_add(1);
  if (p.waiting.load() == 0) return;
  std::lock_guard<std::mutex> g(p.m);
  p.woken.notify_all();
}

// Waits until something progressed after seen (P().steps read before the thread
// looked). A cancellation point unless held off.
void WaitForProgress(uint64_t seen) {
  Progress& p = P();
  p.waiting.fetch_add(1);
  {
    std::unique_lock<std::mutex> lk(p.m);
    p.woken.wait(lk, [&] { return p.steps.load() != seen; });
  }
  p.waiting.fetch_sub(1);
}

const void* DeliveryMark() noexcept;

}  // namespace

void Inbox::Clear() noexcept {
  batches.Release();
  queued = 0;
  share = 0;
  writers.Clear();
  Progressed();
}

// ---- Writers' counts --------------------------------------------------------------

namespace {

// The ids of writers: one for each thread at its first batch, never given again.
constinit std::atomic<uint64_t> g_lastWriter{0};

}  // namespace

namespace {

// A writer's share of the bound: kQueueBound over the number of writers whose
// batches wait in the inbox, one at least: a writer with one batch of its own
// waiting never waits, however many write.
std::size_t WriterBound(const Inbox& inbox) noexcept {
  return std::max<std::size_t>(kQueueBound / std::max<std::size_t>(inbox.writers.size(), 1), 1);
}

// The calling thread's id as a writer, given at its first batch.
uint64_t WriterId(ThreadDelivery& t) noexcept {
  if (t.writer == 0) t.writer = g_lastWriter.fetch_add(1, std::memory_order_relaxed) + 1;
  return t.writer;
}

}  // namespace

void Enqueue(Inbox& inbox, HolderObj* batch, InboxChain& claimed) noexcept {
  ThreadDelivery& t = t_delivery;
  batch->number = t.telling != 0 ? t.telling : S().nextBatch++;
  const void* self = t.deliveryThread ? DeliveryMark() : &t;
  const uint64_t writer = WriterId(t);
  // Without room for its count (none could be made ahead), the batch counts for no
  // writer: it is told all the same, and its writer does not wait for it.
  WriterCount* count = inbox.writers.FindOrAdd(writer);
  if (count) {
    batch->writer = writer;
    ++count->waiting;
  }
  inbox.batches.push_back(batch);
  ++inbox.queued;
  if (!inbox.owned) {
    inbox.owned = true;
    inbox.owner = self;
    inbox.share = inbox.queued;
    inbox.AddRef();
    claimed.push_back(&inbox);
  } else if (inbox.owner == self) {
    // The batches before its own are this thread's to deliver too, but for one that
    // a callback of it queues: that one follows the share only when nothing of
    // other threads waits between (told after the callback either way).
    if (!t.delivering || inbox.share + 1 == inbox.queued) inbox.share = inbox.queued;
  } else if (inbox.owner == DeliveryMark()) {
    t.handedOver = true;
  }
  // A batch of an inbox that the thread owns is told on the thread before its call
  // returns, unless it asks for the delivery thread (SetDeliveryOnOtherThread): the
  // call hands the inbox over at its end, and the batch waits there as in an inbox
  // another owns (but in one the thread took over from a stalled queue: it tells
  // that itself).
  if (inbox.owner == self && (!batch->otherThread || inbox.takenOver)) return;
  // Another thread delivers it. A thread delivering (in a callback, or the delivery
  // thread) does not wait: the inbox may be waiting for that callback.
  if (t.delivering || !count) return;
  // Past its share here already in this call (the call makes several changes: nested
  // calls, a rule's action): its wait counts this batch too.
  if (count->inChain) {
    ++count->added;
    return;
  }
  if (count->waiting <= WriterBound(inbox)) return;
  // Above its share here: the thread waits for this inbox too, whatever it waits for
  // in others, so that its next call starts with at most its share of its own here.
  count->inChain = true;
  count->added = 1;
  count->next = t.throttle;
  inbox.AddRef();
  t.throttle = &inbox;
}

namespace {

// The thread's throttle chain goes: each inbox's count leaves it, and its reference
// is released (the database not locked).
void LetChainGo(ThreadDelivery& t) noexcept {
  while (Inbox* in = t.throttle) {
    {
      std::lock_guard<std::recursive_mutex> g(Mutex());
      WriterCount* count = in->writers.Find(t.writer);  // kept while chained
      t.throttle = count ? in->writers.Unchain(count) : nullptr;
    }
    in->Release();
  }
}

// Whether the thread may stop waiting for its throttle chain (under Mutex()): in
// each inbox, its registration has ended, at most half the thread's share of its own
// wait, or as many of its own have been taken out since the wait began as its call
// put there from the batch that took it past its share on, and half its share at
// least: so its next call starts with no more of its own there than before that
// batch, however many changes one call makes.
bool ChainWithinBound(const ThreadDelivery& t) noexcept {
  for (Inbox* in = t.throttle; in;) {
    const WriterCount* own = in->writers.Find(t.writer);
    if (!own) return true;  // not reached: a chained count stays
    const std::size_t half = WriterBound(*in) / 2;
    if (!in->ended.load() && own->waiting > half && own->taken < std::max<std::size_t>(half, own->added)) {
      return false;
    }
    in = own->next;
  }
  return true;
}

}  // namespace

// ---- Delivery ----------------------------------------------------------------------

namespace {

// The database's own delivery thread and the inboxes handed to it.
struct DeliveryQueue {
  std::mutex m;
  std::condition_variable wake;
  std::condition_variable idle;
  InboxChain queue;
  int busy = 0;
  bool stop = false;
  bool started = false;
  // The program's exit has begun (the exit hook ran): no callback starts any more, on
  // any thread. Read without the lock by every callback about to start.
  std::atomic<bool> exiting{false};
  std::atomic<int> calling{0};  // callbacks about to start or running, on every thread
  // The thread that ran the exit hook (its ThreadDelivery): it never returns to a
  // callback it was running, and it waits for no callback of an ended registration.
  std::atomic<const void*> exiter{nullptr};
  bool exitHooked = false;    // the exit hook is registered
  // Inboxes wait in the queue while no delivery thread runs and none could be
  // started: the next thread that hands one over, waits at the bound, or waits for
  // deliveries, takes them over (TakeOverStalled). Read without the lock.
  std::atomic<bool> stalled{false};
  int failStarts = 0;  // the next starts that fail as a thread that cannot be made does (-1: all)
  std::thread thread;
  std::thread::id id;
};

DeliveryQueue& Q() { return Lasting<DeliveryQueue>(); }

// The owner of the inboxes handed to the delivery thread, whichever thread it is.
const void* DeliveryMark() noexcept { return &Q(); }

}  // namespace

// The thread that exits waits for no callback: the exit hook waited for those running
// then, or left them running when the exit came inside a database call (they may wait
// for the lock it holds), and none starts after it. Nor does any thread wait for a
// callback of the thread that exits, which never returns to it (the exit may be
// waiting for the thread that would wait).
void Inbox::WaitForOthers() noexcept {
  DeliveryQueue& q = Q();
  auto othersDone = [&] {
    const void* r = runner.load();
    const void* exiter = q.exiter.load();
    return r == nullptr || r == &t_delivery || r == exiter || exiter == &t_delivery;
  };
  if (othersDone()) return;
  acp_thread::HoldCancellation hold;  // the wait is a cancellation point
  RunnerWaits& w = Lasting<RunnerWaits>();
  std::unique_lock<std::mutex> lk(w.m);
  w.woken.wait(lk, othersDone);
}

namespace {

// Runs one callback of an inbox, with the batch's reference; once the program's exit
// has begun (the exit hook ran, or the COM runtime saw the exit begin, which it sees
// before any exit hook runs, so also before a first request made after it) the
// batch is released undelivered instead (the change stays made, untold). An
// exception that a callback lets out stops here: it has no caller in the database
// to go to. The cancellation of the thread in a callback goes on.
void Call(Inbox& in, HolderObj* batch) {
  DeliveryQueue& q = Q();
  // The batches that the callback's calls queue take its batch's number.
  struct Running {
    Inbox& in;
    uint64_t outer;
    ~Running() {
      t_delivery.telling = outer;
      in.runner.store(nullptr);
      in.running.store(0);
      if (in.ended.load()) {  // an Unregister may wait for it
        RunnerWaits& w = Lasting<RunnerWaits>();
        std::lock_guard<std::mutex> g(w.m);
        w.woken.notify_all();
      }
      Progressed();
    }
  } running{in, std::exchange(t_delivery.telling, batch->number)};
  // Counted before the exit is looked at, so that the exit hook either sees this
  // callback counted or this callback sees the exit: it waits for the callbacks it saw.
  struct Counted {
    DeliveryQueue& q;
    explicit Counted(DeliveryQueue& queue) : q(queue) {
      q.calling.fetch_add(1);
      ++t_delivery.calling;
    }
    ~Counted() {
      --t_delivery.calling;
      q.calling.fetch_sub(1);
      if (!q.exiting.load()) return;
      std::lock_guard<std::mutex> g(q.m);
      q.idle.notify_all();
    }
  } counted(q);
  if (q.exiting.load() || ComProgramExiting()) {
    batch->Release();
    return;
  }
  try {
    in.callback(batch);
  } catch (...) {
    acp_thread::PassCancellation();
  }
}

// What an inbox's owner did with it in one turn.
enum class Turn {
  Called,  // handed its next batch to the callback: it keeps the inbox
  Served,  // the same, delivering an inbox it took over (no delivery thread could
           // be started): it hands it over once one runs
  Posted,  // its next batch goes to the delivery thread (asked so, or its share is
           // told): the inbox is handed there
  Empty,   // nothing left: the inbox has no owner now (and the owner's reference is
           // to be released)
};

// Nothing left in an owned inbox: it has no owner now (WaitForDeliveries waits for it).
void Disown(Inbox& in) noexcept {
  in.owned = false;
  in.owner = nullptr;
  in.share = 0;
  in.takenOver = false;
  Progressed();
}

// The owner's turn with an inbox: one batch, on this thread. A thread other than the
// delivery thread delivers its share only: of an inbox it took over because no
// delivery thread could be started, what waited there then (whatever thread the
// batches ask for).
Turn TakeTurn(Inbox& in, bool onDeliveryThread) {
  HolderObj* batch = nullptr;
  bool takenOver = false;
  {
    std::lock_guard<std::recursive_mutex> g(Mutex());
    batch = in.batches.front();
    if (!batch) {
      Disown(in);
      return Turn::Empty;
    }
    takenOver = in.takenOver;
    if (!onDeliveryThread && ((batch->otherThread && !takenOver) || in.share == 0)) return Turn::Posted;
    in.batches.pop_front();
    --in.queued;
    ++in.taken;
    if (WriterCount* count = batch->writer != 0 ? in.writers.Find(batch->writer) : nullptr) {
      in.writers.TakeOne(count);
    }
    if (in.share > 0) --in.share;
    in.running.store(batch->number);
    in.runner.store(&t_delivery);  // ended only under the lock: none set once it is
  }
  Call(in, batch);
  return takenOver ? Turn::Served : Turn::Called;
}

// Whether the owner of an inbox has more to deliver from it; it owns it no more
// when it has not (and is to release its reference).
bool StillOwned(Inbox& in) noexcept {
  std::lock_guard<std::recursive_mutex> g(Mutex());
  if (!in.batches.empty()) return true;
  Disown(in);
  return false;
}

// Lets owned inboxes go undelivered: their batches are released (exit).
void Drop(InboxChain& inboxes) noexcept {
  while (Inbox* in = inboxes.pop_front()) {
    {
      std::lock_guard<std::recursive_mutex> g(Mutex());
      in->Clear();
      Disown(*in);
    }
    in->Release();
  }
}

void Run();
void StopAtExit();

// Starts the delivery thread when inboxes wait and none runs (the queue's lock
// held); whether one runs. (Inboxes come only after a registration, which
// registered the exit hook.)
bool StartIfWaiting(DeliveryQueue& q) noexcept {
  if (q.started || q.exiting || q.queue.empty()) return q.started;
  try {
    if (q.failStarts != 0) {
      if (q.failStarts > 0) --q.failStarts;
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    q.stop = false;
    q.thread = std::thread(Run);
    q.id = q.thread.get_id();
    q.started = true;
  } catch (const std::system_error&) {
  } catch (const std::bad_alloc&) {
  }
  return q.started;
}

// As StartIfWaiting; a thread that cannot be started (no memory, no thread) leaves
// the queue stalled, for the next thread that hands an inbox over or waits for one
// (TakeOverStalled), which the waiting ones are woken for.
void StartOrStall(DeliveryQueue& q) noexcept {
  if (StartIfWaiting(q) || q.exiting || q.queue.empty()) {
    q.stalled.store(false);
    return;
  }
  q.stalled.store(true);
  Progressed();
}

// Inboxes taken from the delivery thread's queue by the calling thread: they waited
// for a delivery thread that is not running and cannot be started. Its share of
// each is what waits there now, but of `kept`, which keeps what was left of its
// share (keptShare). Adds them to into.
void TakeBack(InboxChain& taken, InboxChain& into, const Inbox* kept = nullptr, std::size_t keptShare = 0) noexcept {
  if (taken.empty()) return;
  {
    std::lock_guard<std::recursive_mutex> g(Mutex());
    for (Inbox* in = taken.front(); in; in = in->next) {
      in->owner = &t_delivery;
      in->takenOver = true;
      in->share = in == kept && keptShare > 0 ? keptShare : in->queued;
    }
  }
  into.splice(taken);
}

// Whether a thread waits at a queue's bound: such a thread takes over what is left in
// a stalled queue (Throttle), before any other does. A thread that stalls the queue
// for it looks after it stalled it (one that stops waiting looks at the queue after
// it has stopped).
bool AWriterWaitsAtTheBound() noexcept {
  Progress& p = P();
  std::lock_guard<std::mutex> g(p.m);
  return p.atBound > 0;
}

// Takes over the inboxes of a stalled queue (above) into the thread's pending ones,
// unless a delivery thread can be started now, or, unless asked by a thread waiting
// at the bound (atBound), a thread waits there, which takes them; whether it took
// any.
bool TakeOverStalled(bool atBound) noexcept {
  DeliveryQueue& q = Q();
  if (!q.stalled.load()) return false;
  if (!atBound && AWriterWaitsAtTheBound()) return false;
  InboxChain taken;
  {
    std::lock_guard<std::mutex> g(q.m);
    StartOrStall(q);
    if (!q.stalled.load()) return false;
    taken.splice(q.queue);
    q.stalled.store(false);
  }
  TakeBack(taken, t_delivery.pending);
  return true;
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

// The delivery thread's loop: the inboxes handed to it take turns, one batch each.
// The thread's cancellation is held off except while a callback runs and just after
// it: a request made in a callback (by the callback itself, or by another thread
// meanwhile) ends the thread there at the latest. A callback that ends the thread
// (its cancellation, pthread_exit) leaves the thread counting itself busy no more
// and giving up its place, and the inboxes queued (its own first) go to a thread
// started in its place: the queue is handed over on every way the loop ends other
// than a stop. The inboxes that a callback's database calls came to own join the
// queue after the callback, behind the others (they are not delivered inside it), on
// either way the callback ends.
void Run() {
  acp_thread::HoldCancellation hold;
  DeliveryQueue& q = Q();
  ThreadDelivery& t = t_delivery;
  t.delivering = true;  // a callback's calls leave what they came to own to the loop
  t.deliveryThread = true;
  std::unique_lock<std::mutex> lk(q.m);
  struct Ended {
    DeliveryQueue& q;
    std::unique_lock<std::mutex>& lk;
    Inbox* calling = nullptr;
    ~Ended() {
      if (!calling) return;
      acp_thread::HoldCancellation hold;
      const bool owned = StillOwned(*calling);
      if (!owned) calling->Release();
      lk.lock();
      if (owned) q.queue.push_front(calling);
      q.queue.splice(t_delivery.pending);
      --q.busy;
      if (q.thread.get_id() == std::this_thread::get_id()) {  // not taken by StopDeliveryThread
        q.thread.detach();
        q.started = false;
        q.id = std::thread::id();
        if (!q.stop) StartOrStall(q);
      }
    }
  } ended{q, lk};
  for (;;) {
    q.wake.wait(lk, [&] { return q.stop || !q.queue.empty(); });
    if (q.stop) break;  // what is left is released by the stop
    Inbox* in = q.queue.pop_front();
    ++q.busy;
    lk.unlock();
    ended.calling = in;
    Turn turn;
    {
      CancellationWindow window;
      turn = TakeTurn(*in, true);
      window.Close();
    }
    ended.calling = nullptr;
    if (turn == Turn::Empty) in->Release();
    lk.lock();
    if (turn != Turn::Empty) q.queue.push_back(in);
    q.queue.splice(t.pending);
    --q.busy;
    if (q.queue.empty() && q.busy == 0) q.idle.notify_all();
  }
}

void StopThread(bool wait) noexcept;

// The exit hook, on the thread that called exit (or returned from main): from here no
// callback starts, on any thread. The callbacks that already run on other threads,
// the delivery thread's too, are waited for, unless this thread holds the database's
// lock (exit called by a caller that the database let in, such as a method
// function) or a client's lock that a callback may wait for (exit called by a
// callback delivered inside a client's operation that holds its lock): such a
// callback may wait for that lock (a callback's release of its batch waits for the
// database's; one that calls the client, for the client's), so waiting could last
// forever. The delivery thread is then left to itself (detached), and the callbacks
// running elsewhere go on while the program ends.
void StopAtExit() {
  acp_thread::HoldCancellation hold;  // the waits are cancellation points
  DeliveryQueue& q = Q();
  q.exiter.store(&t_delivery);
  q.exiting.store(true);
  {  // an Unregister waiting for a callback of this thread waits no more
    RunnerWaits& w = Lasting<RunnerWaits>();
    std::lock_guard<std::mutex> g(w.m);
    w.woken.notify_all();
  }
  const bool wait = !ThreadInCall() && !ComThreadHoldsClientLock();
  if (wait) {
    const unsigned own = t_delivery.calling;
    std::unique_lock<std::mutex> lk(q.m);
    q.idle.wait(lk, [&] { return q.calling.load() <= static_cast<int>(own); });
  }
  StopThread(wait);
}

}  // namespace

namespace {

// Hands inboxes to the delivery thread (Post). With kept (one inbox whose owner's
// turn asks for the delivery thread), when none runs and none can be started, the
// owner goes on delivering, with every inbox that waited for one, what is left of
// its share of an inbox it took over, or else what waits now, unless another thread
// waits at a queue's bound: that one takes them over (Throttle), so that no call
// goes on telling what other threads go on writing. Without, they stay in the
// stalled queue.
void Hand(InboxChain& inboxes, InboxChain* kept) noexcept {
  if (inboxes.empty()) return;
  DeliveryQueue& q = Q();
  Inbox* const own = inboxes.front();
  std::size_t ownShare = 0;
  {
    std::lock_guard<std::recursive_mutex> g(Mutex());
    if (own->takenOver) ownShare = own->share;
    for (Inbox* in = inboxes.front(); in; in = in->next) {
      in->owner = DeliveryMark();
      in->share = 0;
      in->takenOver = false;
    }
  }
  InboxChain dropped;
  InboxChain taken;
  {
    std::lock_guard<std::mutex> g(q.m);
    if (q.exiting) {
      dropped.splice(inboxes);
    } else {
      q.queue.splice(inboxes);
      // Stalled before the look at the bound's waiters: one that stops waiting then
      // finds it stalled (Throttle).
      StartOrStall(q);
      if (kept && q.stalled.load() && (ownShare > 0 || !AWriterWaitsAtTheBound())) {
        taken.splice(q.queue);
        q.stalled.store(false);
      }
      q.wake.notify_one();
    }
  }
  Drop(dropped);
  if (kept) TakeBack(taken, *kept, own, ownShare);
}

}  // namespace

void Post(InboxChain& inboxes) noexcept { Hand(inboxes, nullptr); }

void Deliver() {
  ThreadDelivery& t = t_delivery;
  if (t.delivering) return;  // the delivery running takes them in turn
  // The inboxes not emptied when a callback ends the thread go to the delivery
  // thread, the one being delivered first (this thread is ending; a second callback
  // that ended it there would end the program).
  struct Rest {
    ThreadDelivery& t;
    Inbox* calling = nullptr;
    ~Rest() {
      t.delivering = false;
      if (!calling && t.pending.empty()) return;
      acp_thread::HoldCancellation hold;
      Throttle(false);  // the thread is ending
      if (calling && StillOwned(*calling)) {
        t.pending.push_front(calling);
      } else if (calling) {
        calling->Release();
      }
      Post(t.pending);
    }
  } rest{t};
  t.delivering = true;
  while (Inbox* in = t.pending.pop_front()) {
    rest.calling = in;
    const Turn turn = TakeTurn(*in, false);
    rest.calling = nullptr;
    if (turn == Turn::Called) {
      t.pending.push_back(in);
    } else if (turn == Turn::Posted || turn == Turn::Served) {
      // What no delivery thread takes (none runs, none can be started) this thread
      // delivers itself, handing it over again after each callback.
      InboxChain one;
      one.push_back(in);
      Hand(one, &t.pending);
    } else {
      in->Release();
    }
  }
}

bool Throttle(bool wait) noexcept {
  ThreadDelivery& t = t_delivery;
  const bool handed = std::exchange(t.handedOver, false);
  // A batch in an inbox that waits for a delivery thread that cannot be started: it
  // is this thread's to deliver (a thread in a callback takes it in its turn).
  if (wait && (handed || t.throttle) && TakeOverStalled(false)) return !t.delivering;
  if (!t.throttle) return false;
  // A call made by a callback that the thread's call delivers waits for nothing: the
  // queues the thread owns wait behind that callback (another thread may be waiting
  // for them). The call that set the throttle waits once it has delivered them.
  if (wait && t.delivering) return false;
  struct LetGo {
    ThreadDelivery& t;
    bool keep = false;  // waited for again once the thread has delivered what it took over
    ~LetGo() {
      if (!keep) LetChainGo(t);
    }
  } letGo{t};
  // A thread that holds a client's lock waits for no callback: one running elsewhere
  // may be waiting for that lock (a callback that calls the client back).
  if (!wait || ComThreadHoldsClientLock()) return false;
  acp_thread::HoldCancellation hold;  // the wait is a cancellation point
  DeliveryQueue& q = Q();
  {  // what is taken out of each inbox counts from here
    std::lock_guard<std::recursive_mutex> g(Mutex());
    for (Inbox* in = t.throttle; in;) {
      WriterCount* own = in->writers.Find(t.writer);
      if (!own) break;
      own->taken = 0;
      in = own->next;
    }
  }
  struct Counted {  // for a test's handshake (WaitUntilWritersWait)
    bool counted = false;
    void Count() noexcept {
      if (counted) return;
      counted = true;
      std::lock_guard<std::mutex> g(P().m);
      ++P().atBound;
      P().woken.notify_all();
    }
    ~Counted() {
      if (!counted) return;
      std::lock_guard<std::mutex> g(P().m);
      --P().atBound;
    }
    // Stops waiting; whether it took over a queue stalled meanwhile, as the last
    // thread to stop waiting: a thread that hands a queue over leaves it stalled only
    // while a thread waits here (AWriterWaitsAtTheBound).
    bool Leave() noexcept {
      {
        std::lock_guard<std::mutex> g(P().m);
        if (counted) --P().atBound;
        counted = false;
        if (P().atBound > 0) return false;
      }
      return TakeOverStalled(true);
    }
  } counted;
  for (;;) {
    const uint64_t seen = P().steps.load();
    {
      std::lock_guard<std::recursive_mutex> g(Mutex());
      if (q.exiting.load()) return false;
      if (ChainWithinBound(t)) break;
    }
    if (TakeOverStalled(true)) {
      letGo.keep = true;
      return true;
    }
    counted.Count();
    WaitForProgress(seen);
  }
  return counted.Leave();
}

void FinishOutermost() {
  ThreadDelivery& t = t_delivery;
  do {
    if (!t.pending.empty()) Deliver();
  } while (Throttle(true));
}

void StopDeliveryThread() noexcept { StopThread(true); }

namespace {

// As StopDeliveryThread; without wait, the thread is left to itself (detached) and
// ends when its callback returns and it gets the queue's lock.
void StopThread(bool wait) noexcept {
  acp_thread::HoldCancellation hold;  // the join is a cancellation point
  DeliveryQueue& q = Q();
  std::thread t;
  InboxChain dropped;
  {
    std::lock_guard<std::mutex> g(q.m);
    dropped.splice(q.queue);
    if (q.started) {
      q.stop = true;
      q.wake.notify_all();
      // A callback on the delivery thread stops it (it called exit), or it may wait
      // for what this thread holds (exit called inside a database call): it ends at
      // its callback's return, and nothing else starts there.
      if (wait && std::this_thread::get_id() != q.id) t = std::move(q.thread);
      if (q.thread.joinable()) q.thread.detach();
      q.started = false;
      q.id = std::thread::id();
    }
  }
  Drop(dropped);
  if (!t.joinable()) return;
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

namespace {

// Every batch numbered below upTo is told (or released undelivered), those queued by
// their callbacks too, but those that this thread delivers itself: its callback
// running, the inboxes it owns; and an inbox emptied is let go by its owner, so that
// a change made next is delivered by the thread that makes it. Under Mutex() (a walk
// of every queue: for tests).
bool ToldBefore(uint64_t upTo) {
  const void* self = &t_delivery;
  for (const auto& [cookie, reg] : S().byCookie) {
    const Inbox& in = *reg->inbox;
    if (in.owner == self) continue;
    if (in.owned && in.batches.empty()) return false;
    const uint64_t running = in.running.load();
    if (running != 0 && running < upTo && in.runner.load() != self) return false;
    for (const HolderObj* b = in.batches.front(); b; b = b->next) {
      if (b->number < upTo) return false;
    }
  }
  return true;
}
}  // namespace

}  // namespace adb

namespace adbtest {

void WaitForDeliveries() {
  adb::DeliveryQueue& q = adb::Q();
  {
    std::lock_guard<std::mutex> g(q.m);
    if (std::this_thread::get_id() == q.id) return;  // a callback asking: it would wait for itself
  }
  uint64_t upTo = 0;
  {
    std::lock_guard<std::recursive_mutex> g(adb::Mutex());
    upTo = adb::S().nextBatch;
  }
  adb::Progress& p = adb::P();
  bool counted = false;
  struct Uncount {
    adb::Progress& p;
    bool& counted;
    ~Uncount() {
      if (!counted) return;
      std::lock_guard<std::mutex> g(p.m);
      --p.testsWaiting;
    }
  } uncount{p, counted};
  for (;;) {
    const uint64_t seen = p.steps.load();
    if (q.exiting.load()) return;
    // Inboxes that wait for a delivery thread that cannot be started: this thread
    // delivers them (from a callback, in its turn, after the callback).
    if (adb::TakeOverStalled(true) && !adb::t_delivery.delivering && adb::t_delivery.depth == 0) adb::Deliver();
    {
      std::lock_guard<std::recursive_mutex> g(adb::Mutex());
      if (adb::ToldBefore(upTo)) return;
    }
    if (!counted) {
      std::lock_guard<std::mutex> g(p.m);
      ++p.testsWaiting;
      counted = true;
      p.woken.notify_all();
    }
    adb::WaitForProgress(seen);
  }
}

void FailDeliveryThreadStarts(int times) {
  adb::DeliveryQueue& q = adb::Q();
  std::lock_guard<std::mutex> g(q.m);
  q.failStarts = times;
}

void WaitUntilWritersWait(int writers) {
  adb::Progress& p = adb::P();
  std::unique_lock<std::mutex> lk(p.m);
  p.woken.wait(lk, [&] { return p.atBound >= writers; });
}

void WaitUntilAThreadWaitsForDeliveries() {
  adb::Progress& p = adb::P();
  std::unique_lock<std::mutex> lk(p.m);
  p.woken.wait(lk, [&] { return p.testsWaiting > 0; });
}

}  // namespace adbtest

namespace adb {

// ---- Making notifications ------------------------------------------------------------

namespace {

// Gives a registration's new held batch its place among its top's held ones: the
// last, whatever the registrations' order (a change held finds the place without a
// walk however many others hold). Allocates nothing.
void StartHolding(Registration* reg) noexcept {
  TopObj* top = reg->top;
  reg->prevHeld = top->lastHeld;
  reg->nextHeld = nullptr;
  (top->lastHeld ? top->lastHeld->nextHeld : top->firstHeld) = reg;
  top->lastHeld = reg;
}

// Takes a registration whose held batch goes out of its top's held ones.
void StopHolding(Registration* reg) noexcept {
  TopObj* top = reg->top;
  (reg->prevHeld ? reg->prevHeld->nextHeld : top->firstHeld) = reg->nextHeld;
  (reg->nextHeld ? reg->nextHeld->prevHeld : top->lastHeld) = reg->prevHeld;
  reg->prevHeld = reg->nextHeld = nullptr;
}

}  // namespace

void NotifyChange(const std::shared_ptr<RecordData>& rec, const std::string& attrText, AdbChangeType type,
                  int location, const char* description, InboxChain& claimed) {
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
  // Everything is made before anything is queued: one notification per registration
  // watching the record, in the order of the registrations, put in the held batch of
  // a holding top's registration (made with the first change held) or in a batch of
  // its own. Memory that runs out on the way takes out again what was put in.
  auto holding = [](const Registration* reg) { return reg->top && reg->top->holdDepth > 0; };
  BatchList made;  // the batches of their own, in the order of the watches
  std::size_t done = 0;
  try {
    for (const auto& [order, w] : rec->watches) {
      ++s.watchesVisited;
      Registration* reg = w.reg;
      HolderObj* batch = nullptr;
      // Room for the count of the writer of the batch, ahead: for a held change, of the
      // thread that pops it, which allocates nothing (when others took the room
      // meanwhile, the held batch counts for no writer).
      reg->inbox->writers.MakeRoomForOne();
      if (!holding(reg)) {
        batch = new HolderObj({}, -1);
        made.push_back(batch);
      } else if (!reg->held) {
        reg->held = new HolderObj({}, -1);
        StartHolding(reg);
      }
      if (!batch) batch = reg->held;
      batch->MakeRoomForOneMore();
      auto* change = new ChangeObj(name, guid, type, location, what);
      try {
        batch->Add(new NotificationObj(rec, change, w.tag));
      } catch (...) {
        change->Release();
        throw;
      }
      ++done;
    }
  } catch (...) {
    for (const auto& [order, w] : rec->watches) {
      Registration* reg = w.reg;
      if (holding(reg) && reg->held) {
        if (done > 0) reg->held->RemoveLast()->Release();
        if (reg->held->Size() == 0) {
          StopHolding(reg);
          reg->held->Release();
          reg->held = nullptr;
        }
      }
      if (done-- == 0) break;
    }
    throw;
  }
  for (const auto& [order, w] : rec->watches) {
    if (holding(w.reg)) continue;
    HolderObj* batch = made.pop_front();
    batch->otherThread = s.otherThread;
    Enqueue(*w.reg->inbox, batch, claimed);
  }
}

namespace {

// Two lists of registrations linked by nextHeld, each by the registrations' order,
// made one.
Registration* MergeByOrder(Registration* a, Registration* b) noexcept {
  Registration* head = nullptr;
  Registration** tail = &head;
  while (a && b) {
    Registration*& least = a->order < b->order ? a : b;
    *tail = least;
    tail = &least->nextHeld;
    least = least->nextHeld;
  }
  *tail = a ? a : b;
  return head;
}

// A list of registrations linked by nextHeld put in the registrations' order (a merge
// sort: its steps grow as n log n, and it allocates nothing).
Registration* SortByOrder(Registration* list) noexcept {
  if (!list || !list->nextHeld) return list;
  Registration* middle = list;
  for (Registration* end = list->nextHeld; end && end->nextHeld; end = end->nextHeld->nextHeld) {
    middle = middle->nextHeld;
  }
  Registration* second = middle->nextHeld;
  middle->nextHeld = nullptr;
  return MergeByOrder(SortByOrder(list), SortByOrder(second));
}

}  // namespace

// The held batches go out in the registrations' order, as the changes' own batches do.
void FlushHeld(TopObj* top, InboxChain& claimed) noexcept {
  const bool otherThread = S().otherThread;
  Registration* reg = SortByOrder(top->firstHeld);
  top->firstHeld = top->lastHeld = nullptr;
  while (reg) {
    Registration* next = reg->nextHeld;
    reg->prevHeld = reg->nextHeld = nullptr;
    reg->held->otherThread = otherThread;
    Enqueue(*reg->inbox, reg->held, claimed);
    reg->held = nullptr;
    reg = next;
  }
}

namespace {

// Ends a registration and frees it: its watches, its cookie, its place in its top
// and its held batch go, and none of its batches reaches its callback from here,
// wherever its inbox is. Allocates nothing.
void EndRegistration(Registration* reg) noexcept {
  auto& byCookie = S().byCookie;
  auto [first, last] = byCookie.equal_range(std::u16string_view(reg->wideCookie));
  for (auto it = first; it != last; ++it) {
    if (it->second == reg) {
      byCookie.erase(it);
      break;
    }
  }
  TopObj* top = reg->top;
  (reg->prevOfTop ? reg->prevOfTop->nextOfTop : top->firstRegistration) = reg->nextOfTop;
  (reg->nextOfTop ? reg->nextOfTop->prevOfTop : top->lastRegistration) = reg->prevOfTop;
  for (RecordData* rec : reg->watched) {
    ++S().watchesVisited;
    rec->watches.erase(reg->order);
  }
  if (reg->held) {
    StopHolding(reg);
    reg->held->Release();
  }
  Inbox* in = reg->inbox;
  in->ended.store(true);
  in->Clear();
  in->Release();
  delete reg;
}

}  // namespace

void DropRegistrations(TopObj* top) noexcept {
  while (Registration* reg = top->lastRegistration) EndRegistration(reg);  // newest first
}

// The watch of a record by a registration, which has one.
namespace {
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

void DropAllRegistrations() noexcept {
  auto& byCookie = S().byCookie;
  while (!byCookie.empty()) EndRegistration(byCookie.begin()->second);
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

// A registration held for a call: found by its cookie at the call's start, before a
// caller let in may end it (and free the text of the cookie sent), its inbox held to
// the call's end, which then tells whether it has ended meanwhile.
class HeldRegistration {
 public:
  HeldRegistration(BSTR cookie, const TopObj* top) : reg_(FindRegistration(cookie, top)) {
    if (reg_) {
      inbox_ = reg_->inbox;
      inbox_->AddRef();
    }
  }
  ~HeldRegistration() {
    if (inbox_) inbox_->Release();
  }
  HeldRegistration(const HeldRegistration&) = delete;
  HeldRegistration& operator=(const HeldRegistration&) = delete;
  bool found() const { return reg_ != nullptr; }
  // The registration, while it stands; null once it has ended.
  Registration* get() const { return inbox_ && !inbox_->ended.load() ? reg_ : nullptr; }
  Inbox* inbox() const { return inbox_; }

 private:
  Registration* reg_;
  Inbox* inbox_ = nullptr;
};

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
    if (--holdDepth == 0) FlushHeld(this, cs.deliveries);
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
    if (s.cookieScripted) {
      reg->cookie = std::move(s.scriptedCookie);
      s.cookieScripted = false;
    } else {
      reg->cookie = "adb-cookie-" + std::to_string(s.nextCookie++);
    }
    reg->wideCookie = Wide(reg->cookie);
    reg->inbox = new Inbox(callback);
    struct OwnInbox {  // until the registration stands
      Inbox* in;
      ~OwnInbox() {
        if (in) in->Release();
      }
    } ownInbox{reg->inbox};
    *cookie = MakeBstr(reg->wideCookie);
    if (!*cookie) return cs.Done(cs.Fail(E_OUTOFMEMORY, "out of memory"));
    try {
      s.byCookie.emplace(reg->wideCookie, reg.get());
    } catch (...) {
      SysFreeString(*cookie);
      *cookie = nullptr;
      throw;
    }
    // Nothing fails from here.
    reg->order = s.nextRegistration++;
    reg->top = this;
    reg->prevOfTop = lastRegistration;
    (lastRegistration ? lastRegistration->nextOfTop : firstRegistration) = reg.get();
    lastRegistration = reg.get();
    ownInbox.in = nullptr;
    reg.release();
    return cs.Done(S_OK);
  });
}

HRESULT TopObj::Unregister(BSTR cookie) {
  return Method([&] {
    CallScope cs(Iface::Notifier, 10, "Unregister", db_->name);
    cs.Text(cookie);
    HeldRegistration held(cookie, this);
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!held.found()) {
      return cs.Done(cs.Fail(E_INVALIDARG, "no registration \"" + Narrow(cookie) + "\" on this database"));
    }
    // Ended here, or by a caller let in at the start: under the lock either way, so
    // that no change made later finds it.
    if (Registration* reg = held.get()) EndRegistration(reg);
    hr = cs.Done(S_OK);
    // Out of the database's lock (when this call is the outermost): a callback
    // running elsewhere may call the database before it returns.
    held.inbox()->WaitForOthers();
    return hr;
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
    HeldRegistration held(cookie, nullptr);
    const bool ours = held.found() && held.get()->top == this;
    HRESULT hr = cs.Check(this);
    if (FAILED(hr)) return cs.Done(hr);
    if (!ours) return cs.Done(cs.Fail(E_INVALIDARG, "no registration \"" + Narrow(cookie) + "\""));
    Registration* reg = held.get();
    if (!reg) return cs.Done(S_OK);  // ended by a caller let in: as if it had ended just after this call
    RecordObj* rec = record ? AsRecordObj(record) : nullptr;
    // A record of another database, or of one that this top's database replaced (or
    // that has gone), is none of this database's.
    if (!rec || rec->Data()->db.lock() != db_) {
      return cs.Done(cs.Fail(E_INVALIDARG, "not a record of this database"));
    }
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
