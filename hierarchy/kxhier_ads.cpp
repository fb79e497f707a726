// The database link: the open database's top, root record and synchronizer, kept
// for the run, and the lookups from the hierarchy to the database's records.
#include "hierarchy/kxhier_ads.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "api/acp_wrappers.h"
#include "api/c/ac_arrays.h"
#include "api/fortran/acp_fortran.h"
#include "api/fortran/af_internal.h"
#include "core/acp_base_record.h"
#include "core/com_support.h"
#include "hierarchy/kxhier.h"
#include "platform/com/com_callbacks.h"
#include "platform/engine/vxstore.h"
#include "platform/thread_cancel.h"

namespace {

// Attribute address strings of the records the link reads.
constexpr const char* kTopFlowsheet = "f*149049bb-db00-453c-9f0a-ce5f829dfa6a";
constexpr const char* kBlocks = "acf*17d557ee-0e3b-4f65-89cf-8988433f57bb";
constexpr const char* kStreams = "acf*74fd7dac-6707-4cc1-80de-36fadfa7800b";
constexpr const char* kType34Items = "acf*fb9b9df0-1543-4ab6-b0c1-278f55795889";
constexpr const char* kSubFlowsheet = "acf*2a6bf3bc-c8a1-42b2-b1cb-b8deca24df04";
constexpr const char* kSubFlowsheetKey = "Simulation";
constexpr const char* kTimeProfile = "f*c82be252-df5e-4682-8a41-83b1c93fe22b";
constexpr const char* kTimeProfileClass = "09c3f461-c120-4167-8db2-51dbcf8f46ba";
// Methods of the synchronizer and the root record that the open calls.
constexpr const char* kSyncInMethod = "efb6e63e-d29b-4495-b056-baa7df249a1a";
constexpr const char* kReadingOutputMethod = "ce12e4e3-e63c-464e-9784-feadfc5e3bfa";

// The link runs one operation at a time in the process: every entry point that
// reads or changes the link's handles, or calls the database, holds this lock for
// its whole call. A caller that a database call lets in on the same thread (a
// database method, a notification's callback) takes it again and runs nested;
// another thread waits until the outermost call has ended. The lock is let go on
// every way out, an exception or the unwind of the thread's cancellation included.
// A callback of the database may wait for it (one that calls the link), so the
// thread notes it for the database while it holds it (ComClientLockNote): the
// program's exit, called there, then waits for no callback on another thread.
// Made in place and never destroyed: a call may come while the program ends.
std::recursive_mutex& LinkLock() {
  alignas(std::recursive_mutex) static unsigned char storage[sizeof(std::recursive_mutex)];
  static auto* lock = new (storage) std::recursive_mutex;
  return *lock;
}

// Runs an entry point's body through the Fortran-callable layer's exception funnel
// with the link's lock held: the failure answer for an exception (the lock is let
// go before the funnel keeps its description).
template <class R, class Body>
R OneAtATime(R fail, Body body) {
  return AfGuard<R>(fail, [&]() -> R {
    std::lock_guard<std::recursive_mutex> hold(LinkLock());
    ComClientLockNote noted;
    return body();
  });
}
template <class Body>
void OneAtATime(Body body) {
  AfGuard([&] {
    std::lock_guard<std::recursive_mutex> hold(LinkLock());
    ComClientLockNote noted;
    body();
  });
}

// The link's three handles; all null while it is closed.
AcTop* g_top = nullptr;
AcRecord* g_root = nullptr;
AcRecord* g_synchronizer = nullptr;
// Set once KXHIER_GETADSTOP has answered the current top to a caller: the close
// then only forgets it (the caller may still use it and releases it); a top that
// was opened on demand and never answered is the link's own to release.
bool g_topHandedOut = false;
// Counts the link's opens and closes: an open that must withdraw what it set up
// does so only while no call nested in it has closed or opened the link since.
uint64_t g_changes = 0;

struct Releaser {
  void operator()(void* handle) const noexcept { AcRelease(handle); }
};
template <class T>
using Owned = std::unique_ptr<T, Releaser>;

template <class T>
void Drop(T*& handle) noexcept {
  AcRelease(std::exchange(handle, nullptr));
}

// A record handle whose proxy is bound to a database record.
bool Bound(AcRecord* record) {
  const AcpBaseRecord* proxy = record ? ConvertToAcpBaseRecord(record) : nullptr;
  return proxy && proxy->Record();
}

int64_t V(const int64_t* p) { return p ? *p : 0; }

// The database's file name in the file-names block: the field cut at its first
// NUL and trimmed of trailing blanks.
std::string FileName() {
  const char* field = DMS_FNAMES + VXS_FNAMES_ADS_OFFSET;
  const void* nul = std::memchr(field, '\0', VXS_FNAMES_ADS_LENGTH);
  std::size_t n = nul ? static_cast<std::size_t>(static_cast<const char*>(nul) - field) : VXS_FNAMES_ADS_LENGTH;
  while (n > 0 && field[n - 1] == ' ') --n;
  return std::string(field, n);
}

// Lets the link's handles go: forgets the top when KXHIER_GETADSTOP answered it to
// a caller, else releases it. Makes no database call but the releases.
void Forget() noexcept {
  ++g_changes;
  Drop(g_synchronizer);
  Drop(g_root);
  if (g_topHandedOut)
    g_top = nullptr;
  else
    Drop(g_top);
  g_topHandedOut = false;
}

// Calls a method of a record, with no argument or one, as the record classes call
// it, but raises the database's failure (_com_error, its description kept for the
// thread) where their calls report none. A record handle bound to no record
// raises E_POINTER. The floating-point status is cleared after, as after every
// database call of the library.
void CallOrRaise(AcRecord* record, const char* method, const VARIANT* argument) {
  acp_detail::ClearFpAtExit clearFp;
  const AcpBaseRecord* proxy = record ? ConvertToAcpBaseRecord(record) : nullptr;
  IAdbRecord* target = proxy ? proxy->Record() : nullptr;
  if (!target) throw _com_error(E_POINTER);
  acp_detail::BstrArgument name(method);
  acp_detail::SafeArrayHolder arguments(acp_detail::MakeVariantArray(argument ? 1 : 0, argument));
  acp_detail::VariantHolder answer;
  const HRESULT hr = target->CallMethod(name.get(), arguments.get(), answer.out());
  if (FAILED(hr)) acp_detail::RaiseError(hr, target, AdbComInterfaces::IID_IAdbRecord);
}

AcTop* Open(int64_t flag) {
  if (g_top) return g_top;
  if (flag == 0 || DMS_FNAMES[VXS_FNAMES_ADS_OFFSET] == '\0') return nullptr;
  std::string name = FileName();
  if (name.empty()) return nullptr;  // a field of blanks names no database
  Owned<AcManager> manager(AcGetManager());
  if (!manager) return nullptr;
  Owned<AcTop> top(AcMgrOpenDatabase(manager.get(), name.c_str(), false));
  Owned<AcRecord> root(top ? AcTopTopRecord(top.get()) : nullptr);
  Owned<AcRecord> synchronizer(Bound(root.get()) ? AcTopRecordGetSynchronizer(root.get(), "ENGINE", "GUI") : nullptr);
  // A database method or notification that called back in during these calls may
  // have opened the link already: that one stays, and what was taken here goes.
  if (g_top) return g_top;
  // A database without a root record or a synchronizer leaves the link closed;
  // what was taken is released on the way out.
  if (!Bound(synchronizer.get())) return nullptr;
  // The handles are the link's from here, so that a call nested in the sync-in or in
  // the switch of reading output finds the link open, but the open keeps nothing
  // unless both calls are carried out: a call the database refuses (it raises
  // here), an exception (memory that ran out) or the thread's cancellation in either
  // lets the handles go again, the link closed, and the next call opens it afresh.
  // What a nested call closed or opened meanwhile is left as it is. The handles go on
  // the way out of the unwind, with the cancellation held off; their releases make
  // no other database call.
  g_top = top.release();
  g_topHandedOut = false;
  g_root = root.release();
  g_synchronizer = synchronizer.release();
  struct Withdraw {
    uint64_t opened = ++g_changes;
    bool kept = false;
    Withdraw() = default;
    Withdraw(const Withdraw&) = delete;
    Withdraw& operator=(const Withdraw&) = delete;
    ~Withdraw() {
      if (kept || g_changes != opened) return;
      acp_thread::HoldCancellation hold;
      Forget();
    }
  } withdraw;
  CallOrRaise(g_synchronizer, kSyncInMethod, nullptr);
  if (g_changes == withdraw.opened) {
    VARIANT on;
    VariantInit(&on);
    on.vt = VT_BOOL;
    on.boolVal = 1;  // as the record classes send a flag
    CallOrRaise(g_root, kReadingOutputMethod, &on);
  }
  withdraw.kept = true;
  return g_top;
}

// Renews the root record around `move` (sync-in or reconnect): whenever a top is
// held afterwards the root is fetched again, also when move failed, and replaces
// the one held. The one held stays until a new one is read: a fetch that fails (the
// call, or the new record's GUID, refused; no record answered) leaves it, so that
// an open link always has its root record, and the failure's description stays
// with the thread. A call nested in move may have renewed it, or closed and opened
// the link: whatever is held then is what the fresh one replaces.
template <class Move>
void RenewRoot(Move move) {
  AfGuard(move);
  if (!g_top) return;
  Owned<AcRecord> root(AcTopTopRecord(g_top));
  if (Bound(root.get())) root.reset(std::exchange(g_root, root.release()));
}

// A header's stored name; empty for a null or detached header.
std::string NameOf(int64_t header) {
  char name[KXHIER_SHORT_NAME_BUFFER] = {};
  kxBlkHdr_GetName(header, name);
  return name;
}

// In a flowsheet record, the record of a block of the given name.
AcRecord* Entry(AcRecord* flowsheet, const char* address, const std::string& name) {
  return flowsheet ? AcArrayValueAtRef(flowsheet, address, name.c_str()) : nullptr;
}

// The names of a container and of the containers above it below the top,
// outermost first, walking parents without recursion; false for a chain that
// comes back on itself or ends before the top. A lookup reads them all before its
// first database call: a database method or notification may delete the tree and
// give its handles to new containers and blocks, whose names would then be looked
// up under the flowsheets already found.
bool PathOf(int64_t cntr, int64_t top, std::vector<std::string>* names) {
  std::vector<int64_t> chain;  // cntr, its parent, ... below the top
  for (int64_t c = cntr; c != top;) {
    if (c == 0) return false;
    for (int64_t seen : chain)
      if (seen == c) return false;
    chain.push_back(c);
    c = kxBlkHdr_GetCntr(c);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) names->push_back(NameOf(*it));
  return true;
}

// The flowsheet record at a path of names from the top flowsheet down.
AcRecord* FlowsheetAt(const std::vector<std::string>& names) {
  Owned<AcRecord> flowsheet(g_root ? AcGetValRef(g_root, kTopFlowsheet) : nullptr);
  for (auto it = names.begin(); it != names.end() && flowsheet; ++it) {
    Owned<AcRecord> block(Entry(flowsheet.get(), kBlocks, *it));
    flowsheet.reset(Entry(block.get(), kSubFlowsheet, kSubFlowsheetKey));
  }
  return flowsheet.release();
}

// The flowsheet record of a container (or of the container a hierarchy block's
// header names).
AcRecord* FlowsheetOf(int64_t cntr) {
  std::vector<std::string> names;
  return PathOf(cntr, kxHier_GetTopCntr(), &names) ? FlowsheetAt(names) : nullptr;
}

AcRecord* RecordOf(int64_t header) {
  if (header == 0) return nullptr;
  if (!Open(1) || !Bound(g_root)) return nullptr;
  const int64_t top = kxHier_GetTopCntr();
  const int64_t type = kxBlkHdr_GetType(header);
  if (type == -1) return FlowsheetOf(header);
  const int64_t cntr = kxBlkHdr_GetCntr(header);
  if (cntr == 0) return nullptr;
  const char* address = nullptr;
  switch (type) {
    case 1:
    case 14:
      address = kBlocks;
      break;
    case 15:
      address = kStreams;
      break;
    case 34:
      address = kType34Items;
      break;
    default:
      return nullptr;
  }
  // The block's name and its container's path are read before the lookups.
  std::vector<std::string> names;
  if (!PathOf(cntr, top, &names)) return nullptr;
  const std::string name = NameOf(header);
  Owned<AcRecord> flowsheet(FlowsheetAt(names));
  return Entry(flowsheet.get(), address, name);
}

// Whether two record handles name one database record.
bool SameRecord(AcRecord* a, AcRecord* b) {
  const char* x = a ? AcGuid(a) : nullptr;
  const char* y = b ? AcGuid(b) : nullptr;
  return x && y && *x && std::strcmp(x, y) == 0;
}

// Deletes a record made here that no database call has received yet, so that no
// one can hold it; a delete that fails leaves it.
void Discard(AcRecord* record) {
  AfGuard([record] { AcDelete(record); });
}

// Time-profile lookups running on this thread, the outermost counted first: only
// the outermost one switches the reading of output back on, once the calls nested
// in it (through the database) are done.
thread_local int t_timeProfileDepth = 0;

// Makes and stores the time-profile record of the block's record, reading output
// switched to the selected output on root; the caller switches it back.
AcRecord* MadeTimeProfile(const Owned<AcRecord>& record, const Owned<AcRecord>& root) {
  AcTopRecordSetReadingSelectedOutput(root.get(), 1);
  Owned<AcRecord> made(AcTopCreateRecord(g_top, kTimeProfileClass));
  if (!made) return nullptr;
  // A call the database made meanwhile (during the switch, say) may have stored
  // one: the block's record answers that one. The one made here has been given to
  // no database call yet, so no one can hold it, and it goes.
  if (AcRecord* held = AcGetValRef(record.get(), kTimeProfile)) {
    Discard(made.get());
    return held;
  }
  // The write hands the record made here to the database: from then on any caller
  // the database lets in may hold it, and it is never deleted here.
  AcSetVal(record.get(), kTimeProfile, made.get());
  // The write reports nothing: the block's record answers what it now holds. A
  // record it does not hold (the write failed, one was stored over it, the block's
  // record went) stays in the database, answered to no one.
  Owned<AcRecord> stored(AcGetValRef(record.get(), kTimeProfile));
  if (stored && SameRecord(stored.get(), made.get())) return made.release();
  return stored.release();
}

AcRecord* TimeProfileOf(int64_t header) {
  Owned<AcRecord> record(RecordOf(header));
  if (!record) return nullptr;
  if (AcRecord* held = AcGetValRef(record.get(), kTimeProfile)) return held;
  if (!g_top) return nullptr;
  Owned<AcRecord> root(AcTopTopRecord(g_top));
  // Reading output is switched back on however the creation ends: by End() on the
  // normal path, where a cancellation of the thread in that call ends the thread,
  // and on the way out of an unwind by the destructor, with the thread's
  // cancellation held off (an unwind that starts in a destructor ends the program).
  struct Restore {
    AcRecord* root;
    bool ended = false;
    explicit Restore(AcRecord* r) : root(r) { ++t_timeProfileDepth; }
    Restore(const Restore&) = delete;
    Restore& operator=(const Restore&) = delete;
    // True when this call made the switch (the outermost lookup).
    bool End() {
      ended = true;
      if (--t_timeProfileDepth != 0) return false;
      AfGuard([this] { AcTopRecordSetReadingOutput(root, true); });
      return true;
    }
    ~Restore() {
      if (ended) return;
      acp_thread::HoldCancellation hold;
      End();
    }
  } restore(root.get());
  Owned<AcRecord> made(MadeTimeProfile(record, root));
  if (!restore.End()) return made.release();
  // The switch lets callers in as well, and so do the calls of the lookup before it
  // (the last read's GUID included): one may have deleted the record stored, or
  // stored another over it, also where the lookup found none to answer. The answer
  // is the record the block's record holds now, none when it holds none.
  Owned<AcRecord> now(AcGetValRef(record.get(), kTimeProfile));
  if (now && SameRecord(now.get(), made.get())) return made.release();
  return now.release();
}

// ---- keyed arrays -------------------------------------------------------------

// The array text's first four letters, read within its length: "a", the key
// letter c (the key is always text), the value letter and "*".
bool ArrayLetters(const char* address, int64_t length, bool (*valueLetter)(char)) {
  return address && length >= 4 && address[0] == 'a' && address[1] == 'c' && valueLetter(address[2]) &&
         address[3] == '*';
}
bool RecordLetter(char c) { return c == 'f'; }
bool TextLetter(char c) { return c == 'c'; }
bool ScalarLetter(char c) { return c == 'b' || c == 'i' || c == 'r' || c == 'f'; }

AfSlot Slot(int64_t length) { return static_cast<AfSlot>(length); }
AfSlot Slot(const void* argument) { return reinterpret_cast<AfSlot>(argument); }

// Where a text key stands in the owner's keyed array: true and its location (-1
// when the array lacks it), or false when the database could not say. The
// Fortran-callable find answers -1 for both, and a key taken for missing after a
// failed call would be filed twice.
bool FindKey(AcRecord* owner, const AfTextKeyWrite& args, int* location) {
  return AcArrayFindIDChecked(owner, args.address(), args.key(), location);
}

// Whether reads just before the removal show the element at `at`, a location where
// a find by value showed `made`, as the filing the append made: the key's first
// filing lies in front of `at` (another record holds the key, and will still hold
// it), then, read last, the key at `at` is the one `made` was appended under. A
// change made before the last read is seen: the last read looks at the element the
// removal takes out. The reads compare in the database, so that no other call (a
// record's GUID) comes between them and the removal.
bool OwnFiling(AcRecord* owner, const AfTextKeyWrite& args, int at) {
  int first = -1;
  bool key = false;
  return FindKey(owner, args, &first) && first >= 0 && first < at &&
         AcArrayTextIDAtLocationChecked(owner, args.address(), at, static_cast<const char*>(args.key()), &key) && key;
}

// The record that the key of the owner's array finds once `made` was appended
// under it, as a new handle for the caller, or null. The append handed `made` to
// the database: from then on any caller the database lets in may hold it, and it
// is never deleted here.
// - the key finds `made`: `made`;
// - the key finds another record (another call filed it first): `made`'s own
//   filing is taken out, at the location where a find by value shows `made`, once
//   reads there show it (OwnFiling). A find or read that failed, or an element that
//   is not that filing (things moved, `made` renamed or filed under another key in
//   front, the other filing of the key gone), leaves it. The answer is the record
//   the key finds then (`made` itself when the other went meanwhile);
// - the key finds none (the append failed, the owner went, the key was taken out
//   or renamed): null; `made` stays where it is, under another key or nowhere.
AcRecord* Settle(AcRecord* owner, const AfTextKeyWrite& args, Owned<AcRecord>& made) {
  Owned<AcRecord> found(AcArrayValueAtRef(owner, args.address(), args.key()));
  if (!found) return nullptr;
  if (SameRecord(found.get(), made.get())) return made.release();
  int at = -1;
  if (AcArrayFindValueChecked(owner, args.address(), made.get(), &at) && at >= 0 && OwnFiling(owner, args, at))
    AcArrayRemoveAtLocation(owner, args.address(), at);
  Owned<AcRecord> now(AcArrayValueAtRef(owner, args.address(), args.key()));
  if (now && SameRecord(now.get(), made.get())) return made.release();
  return now.release();
}

// Sets the key's value or appends the key. A key that is there is written by key,
// not at the location the find answered: a call the database made during the find
// may have moved it (an insert before it), and the value would then go into
// another key. A write that finds no key (a call the database made during the find
// took it out) appends it, as a find that found none does, once a second find
// shows the array lacks it.
void Fill(const int64_t* owner, const AfTextKeyWrite& args) {
  auto* holder = static_cast<AcRecord*>(AfHandleOf(owner));
  int found = -1;
  if (!FindKey(holder, args, &found)) return;
  if (found >= 0) {
    if (AcArraySetValueAtChecked(holder, args.address(), args.key(), args.value())) return;
    if (!FindKey(holder, args, &found) || found >= 0) return;
  }
  AcArrayAppendChecked(holder, args.address(), args.key(), args.value());
}

}  // namespace

// Every entry point runs through the Fortran-callable layer's exception funnel: the
// engine's Fortran code cannot catch, so an exception gives the failure answer (the
// handles taken so far are released by their owners on the way out) and leaves the
// database error's description with the thread (GetErrorInfo).
extern "C" {

ACP_EXPORT int64_t KXHIER_GETADSTOP(const int64_t* flag) {
  return OneAtATime<int64_t>(0, [&] {
    AcTop* top = Open(V(flag));
    if (top) g_topHandedOut = true;
    return AfResult(top);
  });
}

ACP_EXPORT void KXHIER_CLOSEADS(void) {
  OneAtATime([] {
    AfGuard([] {
      if (g_synchronizer) AcSynchronizerShutDown(g_synchronizer);
    });
    Forget();
  });
}

ACP_EXPORT void KXHIER_SYNCIN(void) {
  OneAtATime([] {
    RenewRoot([] {
      if (g_synchronizer) AcSynchronizerSyncIn(g_synchronizer);
    });
  });
}

ACP_EXPORT void KXHIER_ADSRECONNECT(void) {
  OneAtATime([] {
    RenewRoot([] {
      if (g_top && g_synchronizer) AcTopReconnect(g_top);
    });
  });
}

ACP_EXPORT void KXHIER_SYNCOUT(void) {
  OneAtATime([] {
    if (g_synchronizer) AcSynchronizerSyncOut(g_synchronizer);
  });
}

ACP_EXPORT void KXHIER_ADSTOPPURGECACHE(void) {
  OneAtATime([] {
    if (g_top) AcTopPurgeCache(g_top);
  });
}

ACP_EXPORT int64_t KXHIER_GETACHANDLE(const int64_t* blockHeader) {
  return OneAtATime<int64_t>(0, [&] { return AfResult(RecordOf(V(blockHeader))); });
}

ACP_EXPORT AcRecord* KXHIER_GetContainerFSCHandle(int64_t cntr) {
  return OneAtATime<AcRecord*>(nullptr, [&] { return FlowsheetOf(cntr); });
}

ACP_EXPORT int64_t KXHIER_GETCONTAINERSCHHANDLE_F(const int64_t* blockHeader) {
  return AfResult(KXHIER_GetContainerFSCHandle(V(blockHeader)));
}

ACP_EXPORT AcRecord* KXHIER_GetContainerTimeProfHandle(int64_t blockHeader) {
  return OneAtATime<AcRecord*>(nullptr, [&] { return TimeProfileOf(blockHeader); });
}

ACP_EXPORT void KXHIER_ADSFMTNAM(char* text, const int64_t* length, int64_t textLength) {
  AfGuard([&] {
    const int64_t field = std::min(V(length), textLength);
    if (!text || field < 2 || text[0] == '\0') return;
    const int64_t room = field - 1;  // characters the result may hold before its NUL
    // The work area grows with what is written (at most three characters for each
    // one scanned), never with the declared field.
    std::string work;
    int64_t i = 0;
    bool escaped = false;
    for (; i < field && text[i] != '\0' && static_cast<int64_t>(work.size()) < room; ++i) {
      const char c = text[i];
      if (c == '.' || c == ',') {
        escaped = true;
        if (room - static_cast<int64_t>(work.size()) <= 3) break;
        work += c == '.' ? "$2E" : "$2C";
      } else {
        work += c;
      }
    }
    // A separator that no longer fitted still counts: look on within the field.
    for (; !escaped && i < field && text[i] != '\0'; ++i) escaped = text[i] == '.' || text[i] == ',';
    if (!escaped) return;
    std::memcpy(text, work.c_str(), work.size() + 1);
  });
}

ACP_EXPORT void KXHIER_ARRAYGTF(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                int64_t* record, const char* arrayString, const char* classGuid, int64_t keyLength,
                                int64_t arrayLength, int64_t classGuidLength) {
  OneAtATime([&] {
    if (!record || *record > 0 || V(top) == 0 || V(guard) == 0 || V(owner) == 0) return;
    if (!ArrayLetters(arrayString, arrayLength, RecordLetter)) return;
    int64_t found = AFARRAYVALUEATREF(owner, arrayString, key, Slot(arrayLength), Slot(keyLength));
    if (found) {
      *record = found;
      return;
    }
    // No record may mean a failed read, or a key filed by a call nested in it: a
    // record is made only for a key the array is known to lack.
    auto* holder = static_cast<AcRecord*>(AfHandleOf(owner));
    const AfTextKeyWrite args(arrayString, static_cast<size_t>(arrayLength), key, static_cast<size_t>(keyLength),
                              nullptr, 0);
    int location = -1;
    if (!FindKey(holder, args, &location)) return;
    if (location >= 0) {
      if (int64_t again = AFARRAYVALUEATREF(owner, arrayString, key, Slot(arrayLength), Slot(keyLength)))
        *record = again;
      return;
    }
    const int64_t made =
        AFTOPCREATERECORD(top, classGuid, static_cast<size_t>(classGuidLength > 0 ? classGuidLength : 0));
    Owned<AcRecord> ours(static_cast<AcRecord*>(AfHandleOf(&made)));
    if (!ours) return;
    // The append reports nothing, and what the database runs during it may file the
    // key, delete the owner, or hand the record made here to anyone: the key is read
    // again, and only the record it finds is answered.
    const int64_t extra = 0;
    AFARRAYAPPEND(owner, arrayString, key, Slot(&made), Slot(&extra), Slot(arrayLength), Slot(keyLength));
    if (AcRecord* answer = Settle(holder, args, ours)) *record = AfResult(answer);
  });
}

ACP_EXPORT void KXHIER_ARRAYFILC(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                 const char* value, const char* arrayString, int64_t keyLength, int64_t valueLength,
                                 int64_t arrayLength) {
  OneAtATime([&] {
    if (V(top) == 0 || V(guard) == 0 || V(owner) == 0) return;
    if (!ArrayLetters(arrayString, arrayLength, TextLetter)) return;
    Fill(owner, AfTextKeyWrite(arrayString, static_cast<size_t>(arrayLength), key, static_cast<size_t>(keyLength),
                               value, static_cast<size_t>(valueLength)));
  });
}

ACP_EXPORT void KXHIER_ARRAYFIL0(const int64_t* top, const int64_t* guard, const int64_t* owner, const char* key,
                                 const void* value, const char* arrayString, int64_t keyLength, int64_t arrayLength) {
  OneAtATime([&] {
    if (V(top) == 0 || V(guard) == 0 || V(owner) == 0) return;
    if (!ArrayLetters(arrayString, arrayLength, ScalarLetter)) return;
    Fill(owner, AfTextKeyWrite(arrayString, static_cast<size_t>(arrayLength), key, static_cast<size_t>(keyLength),
                               value, 0));
  });
}

}  // extern "C"
