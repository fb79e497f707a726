#include "platform/engine/siblings/sibling_script.h"

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <iterator>
#include <utility>

#include "platform/engine/vxstore.h"

namespace vxsib {
namespace {

struct Script {
  // By function, then block header; found without making a key, as the hooks are.
  std::map<std::string, std::map<int32_t, int32_t>, std::less<>> results;
  std::map<int32_t, int64_t> frames;
  int64_t eoSim = 0;
  int32_t unapplied = 0;
  // Answers by function, then key or name: found without making a key, so that a
  // double answers without allocating.
  std::map<std::string, int64_t, std::less<>> answers;
  std::map<std::string, std::map<int64_t, int64_t>, std::less<>> keyed;
  std::map<std::string, std::map<std::string, int64_t, std::less<>>, std::less<>> named;
  std::map<int64_t, std::vector<int32_t>> globalDataBlks;
  std::map<int64_t, int32_t> globalDataBlksCount;
  std::map<std::string, std::shared_ptr<const std::function<void()>>, std::less<>> hooks;
};

Script& S() {
  static Script* s = new Script;  // never destroyed: doubles may answer during exit
  return *s;
}

}  // namespace

void Reset() {
  S() = Script{};
  ForgetForm();
  ClearMisfits();
}

void SetResult(std::string_view function, int32_t blockHeader, int32_t code) {
  S().results[std::string(function)][blockHeader] = code;
}

int32_t Result(std::string_view function, int32_t blockHeader) {
  for (std::string_view f : {function, std::string_view()}) {
    auto byFunction = S().results.find(f);
    if (byFunction == S().results.end()) continue;
    auto it = byFunction->second.find(blockHeader);
    if (it != byFunction->second.end()) return it->second;
  }
  return 0;
}

void SetFrame(int32_t cntr, int64_t frame) { S().frames[cntr] = frame; }

int64_t Frame(int32_t cntr) {
  auto it = S().frames.find(cntr);
  return it != S().frames.end() ? it->second : 0;
}

void SetEOSim(int64_t sim) { S().eoSim = sim; }
int64_t EOSim() { return S().eoSim; }

void SetUnapplied(int32_t value) { S().unapplied = value; }
int32_t Unapplied() { return S().unapplied; }

void SetAnswer(std::string_view function, int64_t value) { S().answers[std::string(function)] = value; }

void SetKeyedAnswer(std::string_view function, int64_t key, int64_t value) {
  S().keyed[std::string(function)][key] = value;
}

namespace {
int64_t PlainAnswer(std::string_view function) {
  auto a = S().answers.find(function);
  return a != S().answers.end() ? a->second : 0;
}
}  // namespace

int64_t Answer(std::string_view function, int64_t key) {
  if (auto byFunction = S().keyed.find(function); byFunction != S().keyed.end())
    if (auto it = byFunction->second.find(key); it != byFunction->second.end()) return it->second;
  return PlainAnswer(function);
}

void SetNamedAnswer(std::string_view function, std::string_view name, int64_t value) {
  S().named[std::string(function)][std::string(name)] = value;
}

int64_t NamedAnswer(std::string_view function, std::string_view name) {
  if (auto byFunction = S().named.find(function); byFunction != S().named.end())
    if (auto it = byFunction->second.find(name); it != byFunction->second.end()) return it->second;
  return PlainAnswer(function);
}

void SetGlobalDataBlks(int64_t cntr, std::vector<int32_t> headers) {
  S().globalDataBlks[cntr] = std::move(headers);
}

void SetGlobalDataBlksCount(int64_t cntr, int32_t count) { S().globalDataBlksCount[cntr] = count; }

int32_t GlobalDataBlksCount(int64_t cntr) {
  auto it = S().globalDataBlksCount.find(cntr);
  if (it != S().globalDataBlksCount.end()) return it->second;
  auto blocks = S().globalDataBlks.find(cntr);
  return blocks != S().globalDataBlks.end() ? static_cast<int32_t>(blocks->second.size()) : 0;
}

std::vector<int32_t> GlobalDataBlks(int64_t cntr) {
  auto it = S().globalDataBlks.find(cntr);
  return it != S().globalDataBlks.end() ? it->second : std::vector<int32_t>{};
}

int32_t WriteGlobalDataBlks(int64_t cntr, int32_t* list) {
  auto it = S().globalDataBlks.find(cntr);
  if (it == S().globalDataBlks.end()) return 0;
  if (list != nullptr)
    for (std::size_t i = 0; i < it->second.size(); ++i) list[i] = it->second[i];
  return static_cast<int32_t>(it->second.size());
}

void SetHook(std::string_view function, std::function<void()> hook) {
  if (hook)
    S().hooks[std::string(function)] = std::make_shared<const std::function<void()>>(std::move(hook));
  else if (auto it = S().hooks.find(function); it != S().hooks.end())
    S().hooks.erase(it);
}

void RunHook(std::string_view function) {
  auto it = S().hooks.find(function);
  if (it == S().hooks.end()) return;
  const auto hook = it->second;  // the hook may change the script
  (*hook)();
}

// ---- the EO form -----------------------------------------------------------------

namespace {

constexpr std::size_t kNameRoom = 16;         // an EO name: KXHIER_EONAME_BUFFER (14) bytes
constexpr std::size_t kCntrNameRoom = 112;    // a dotted name: KXHIER_NAME_BUFFER (108) bytes
constexpr std::size_t kMisfitsKept = 100;
constexpr int64_t kObjectKinds = int64_t{1} << 40;  // key of a global object: kind * this + handle
constexpr std::size_t kRemovedKept = 256;
constexpr std::size_t kRemovedFilterWords = 256;    // 16,384 bits
constexpr std::size_t kFoundKept = 16;
constexpr std::size_t kContainersKept = 1024;
// The engine's records the global objects are found by (platform/engine/vxstore.h):
// the global parameters at word 95 of its parameters record, the stream price at
// word 184 and the first reaction at word 196 of its global record (the next in a
// reaction's word 0), the hierarchy's top at word 40; the utilities are the top's
// type-9 items.
constexpr int64_t kParamsWord = 95, kPriceWord = 184, kReactionsWord = 196;
constexpr int64_t kUtilityType = 9;
constexpr int64_t kCntrWords = 14;  // a container record; word 0 is -1
// A block header's word 0 names its item, whose word 6 names the header back.
constexpr int64_t kHeaderItemWord = 0, kItemHeaderWord = 6;

// A function of libacp found in the process by name, once it is there.
template <class Fn>
class Symbol {
 public:
  explicit Symbol(const char* name) : name_(name) {}
  Fn Get() {
    void* p = address_.load(std::memory_order_acquire);
    if (p == nullptr) {
      p = dlsym(RTLD_DEFAULT, name_);
      if (p != nullptr) address_.store(p, std::memory_order_release);
    }
    return reinterpret_cast<Fn>(p);
  }

 private:
  const char* name_;
  std::atomic<void*> address_{nullptr};
};

using BlockNameFn = int64_t (*)(int64_t, char*);
using BlockTypeFn = int64_t (*)(int64_t);
using ObjectNameFn = int64_t (*)(char*, int64_t, int64_t);
using FindFn = int64_t (*)(int64_t, const char*, int64_t, int64_t*);

struct Name {
  char text[kNameRoom] = {};
  bool operator==(const Name& o) const { return std::strcmp(text, o.text) == 0; }
  // The text's first kNameRoom - 1 characters.
  void Set(const char* from) {
    const std::size_t n = strnlen(from, kNameRoom - 1);
    std::memcpy(text, from, n);
    text[n] = '\0';
  }
};

// What memory running out while the form is kept raises through it.
struct Lost {};

// The EO name of a block as it stands; empty without libacp. Memory that runs out
// while it is formed (the heap's guard checks allocate) loses the form.
Name BlockName(int32_t header) {
  static Symbol<BlockTypeFn> type("kxBlkHdr_GetType");
  static Symbol<BlockNameFn> block("kxHier_UnclashBlkName");
  static Symbol<BlockNameFn> stream("kxHier_UnclashStreamName");
  Name n;
  try {
    const BlockTypeFn typeOf = type.Get();
    const BlockNameFn fn = typeOf != nullptr && typeOf(header) == 15 ? stream.Get() : block.Get();
    char out[64] = {};
    if (fn != nullptr) fn(header, out);
    n.Set(out);
  } catch (...) {
    throw Lost{};
  }
  return n;
}

Name ObjectName(int64_t kind, int64_t object) {
  static Symbol<ObjectNameFn> fn("kxHier_UnclashGlobalObjName");
  Name n;
  try {
    char out[64] = {};
    if (const ObjectNameFn f = fn.Get(); f != nullptr) f(out, object, kind);
    n.Set(out);
  } catch (...) {
    throw Lost{};
  }
  return n;
}

// Word k of an engine record; -1 when the handle names no record that long.
int64_t Word(int64_t handle, int64_t k) {
  if (handle <= 0 || k < 0) return -1;
  if (DMS_LENTHI(&handle) <= k) return -1;
  return ib0[DMS_LOCATI(&handle) + k];
}

// The block a header names as the engine's records stand: its item, while the
// item names the header back; 0 for none (a header not filed, freed or detached).
int64_t ItemOf(int64_t header) {
  const int64_t item = Word(header, kHeaderItemWord);
  return item > 0 && Word(item, kItemHeaderWord) == header ? item : 0;
}

// True while the handle names a container of the hierarchy.
bool IsContainer(int64_t handle) { return handle > 0 && DMS_LENTHI(&handle) >= kCntrWords && Word(handle, 0) == -1; }

// The flag word of a global object (0 not in the EO form, 1 added, 3 not added);
// -1 when the object's record holds none.
int64_t ObjectFlag(int64_t kind, int64_t object) { return Word(object, kind == 102 ? 28 : 21); }

// The container a dotted name names ("" the top); 0 for none. Nothing is made: a
// top not made yet is none.
int64_t ContainerNamed(const char* name) {
  static Symbol<FindFn> find("kxHier_FindItem");
  const int64_t top = Word(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP);
  if (top <= 0 || !IsContainer(top)) return 0;
  if (name[0] == '\0') return top;
  const FindFn f = find.Get();
  if (f == nullptr) return 0;
  int64_t type = 0;
  int64_t found = 0;
  try {
    found = f(top, name, -1, &type);
  } catch (...) {
    throw Lost{};
  }
  return found > 0 && IsContainer(found) ? found : 0;
}

uint64_t HashOf(const char* text) {
  uint64_t h = 1469598103934665603ull;
  for (const char* c = text; *c != '\0'; ++c) h = (h ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
  return h;
}

const char* KindName(int64_t kind) {
  switch (kind) {
    case 100: return "reaction";
    case 101: return "stream price";
    case 102: return "utility";
    case 103: return "global parameters";
    default: return "block";
  }
}

const char* FunctionOf(FormRequest r) {
  switch (r) {
    case FormRequest::kAdd: return "smeo_addvelmorablks";
    case FormRequest::kInclude: return "smeo_includeblks (include)";
    case FormRequest::kExclude: return "smeo_includeblks (exclude)";
    case FormRequest::kEdit: return "smeo_editblocks";
    case FormRequest::kUpdate: return "smeo_updateblocks";
    case FormRequest::kEOOnly: return "smeo_eoonlyblocks";
  }
  return "?";
}

const char* AddFunctionOf(int64_t kind) {
  switch (kind) {
    case 100: return "smeo_addvelmorarxns";
    case 101: return "smeo_addstreamprice";
    case 102: return "smeo_addvelmorautils";
    case 103: return "smeo_addglobalparms";
    default: return "?";
  }
}

struct Entry {
  Standing standing = Standing::kOut;
  int32_t removalsOut = 0;  // removals that found it and are out
  int32_t requestsOut = 0;  // requests of it whose calls are out
  // When the latest removal that found it while a request of it was out went out
  // (Form::sent; 0: none since its first request out): the requests sent before it
  // are overtaken.
  uint64_t overtaken = 0;
  // While a request of it is out: its standing as the request arrived, and whether a
  // test told the form of it since (the engine's word, actions 6 and 8, or a reset).
  Standing asked = Standing::kOut;
  bool told = false;
  bool removed = false;     // a removal found it, and it was not held since
  bool frameKnown = false;
  int64_t frame = 0;
  Name name;
  bool named = false;    // filed under its name in the index
  bool unnamed = false;  // its name is to be found (Form::unnamed)
  uint64_t namedIn = 0;  // the removal that last read its name
  uint64_t listedIn = 0; // the last call that listed it
  // A block's: the block it is of, the item its header named when the form last met
  // it (0: none named); when it was made anew for that block (Form::sent: the calls
  // sent before are a former block's); and how many of those are still out (it is
  // kept until they end).
  int64_t item = 0;
  uint64_t since = 0;
  int32_t formerOut = 0;
};

// One removal out: the entries it found, and whether it found each alone; when it
// went out (Form::sent).
struct RemovalOut {
  std::vector<std::pair<int64_t, bool>> keys;
  uint64_t sent = 0;
};

// A container noted: its frame (0 none noted) and dotted name.
struct Noted {
  int64_t frame = 0;
  bool frameNoted = false;
  char name[kCntrNameRoom] = {};
  bool named = false;
};

struct Form {
  std::mutex mutex;
  std::unordered_map<int64_t, Entry> entries;          // by block header, or global object key
  std::unordered_multimap<uint64_t, int64_t> byName;   // hash of the EO name -> key
  // Entries an answer or a test's word moved since the last removal: their names are
  // read again when the next removal needs them (each filed under the name it had
  // until then).
  std::vector<int64_t> unnamed;
  std::unordered_map<uint64_t, RemovalOut> removals;   // by token
  // The blocks removed, oldest first: only the latest kRemovedKept are kept once
  // out of the form (for "removed again"), so that the form is bounded by what it
  // holds however many blocks a long program adds and removes.
  std::deque<int64_t> removedOrder;
  // Bits set by the frame and name of every block removed (RemovedBits).
  uint64_t removedFilter[kRemovedFilterWords] = {};
  // The latest names smeo_blkfind answered found, by frame.
  struct Found {
    int64_t frame = 0;
    Name name;
    bool set = false;
  } found[kFoundKept];
  std::size_t foundNext = 0;
  // The containers noted, by handle, and indexes of them by frame and by name.
  std::unordered_map<int64_t, Noted> containers;
  std::unordered_multimap<int64_t, int64_t> containersByFrame;
  std::unordered_multimap<uint64_t, int64_t> containersByName;
  uint64_t nextToken = 1;
  uint64_t calls = 0;  // every list request and removal, for the blocks listed twice
  // Counts the list requests and removals as they go out, and the entries made anew
  // for a new block of their header, so that a call's end tells whether it went out
  // for the block an entry is of now (Locked::Gone).
  uint64_t sent = 0;
  bool lost = false;
  std::vector<std::string> misfits;
  int64_t misfitsCounted = 0;  // beyond those kept
  int64_t misfitsNotKept = 0;  // memory ran out for their text
};

Form& F() {
  static Form* f = new Form;  // never destroyed: doubles may answer during exit
  return *f;
}

int64_t ObjectKey(int64_t kind, int64_t object) { return kind * kObjectKinds + object; }
int64_t KindOfKey(int64_t key) { return key / kObjectKinds; }
int64_t HandleOfKey(int64_t key) { return key % kObjectKinds; }

// The EO name of what a key stands for, as it stands now.
Name NameOfKey(int64_t key) {
  const int64_t kind = KindOfKey(key);
  return kind == 0 ? BlockName(static_cast<int32_t>(key)) : ObjectName(kind, HandleOfKey(key));
}

// Two bits of the removed blocks' filter, by frame and name.
std::pair<std::size_t, std::size_t> RemovedBits(int64_t frame, const Name& name) {
  const uint64_t h = (HashOf(name.text) ^ static_cast<uint64_t>(frame)) * 0x9E3779B97F4A7C15ull;
  constexpr std::size_t kBits = kRemovedFilterWords * 64;
  return {static_cast<std::size_t>(h % kBits), static_cast<std::size_t>((h >> 32) % kBits)};
}

// The global object an EO name names as the engine's records stand: its kind and
// handle; false for none.
bool ObjectNamed(const Name& name, int64_t* kind, int64_t* object) {
  auto is = [&](int64_t k, int64_t o) {
    if (o <= 0 || !(ObjectName(k, o) == name)) return false;
    *kind = k;
    *object = o;
    return true;
  };
  if (std::strcmp(name.text, "$GLBPARM") == 0) return is(103, Word(VXS_PARAM_RECORD, kParamsWord));
  if (std::strcmp(name.text, "$TRMPRIC") == 0) return is(101, Word(VXS_GLOBAL_RECORD, kPriceWord));
  // The reactions' chain, ended where it loops back or runs long.
  int64_t r = Word(VXS_GLOBAL_RECORD, kReactionsWord);
  for (int n = 0; r > 0 && n < 100000; ++n, r = Word(r, 0))
    if (is(100, r)) return true;
  static Symbol<FindFn> findImm("kxHier_FindImmItem");
  const int64_t top = Word(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP);
  const FindFn f = findImm.Get();
  if (f == nullptr || top <= 0 || !IsContainer(top)) return false;
  int64_t type = 0, utility = 0;
  try {
    utility = f(top, name.text, kUtilityType, &type);
  } catch (...) {
    throw Lost{};
  }
  return utility > 9 && is(102, utility);
}

// True when the container's frame, as the library takes it (kxHier_CntrGetFrame),
// may be `frame`: the one set explicitly (its word 10 is -1, word 11 the frame),
// else the one this double answers for it, or 0 (the engine's run class, which
// decides between them, is not read here).
bool MayHoldFrame(int64_t cntr, int64_t frame) {
  if (Word(cntr, 10) == -1) return Word(cntr, 11) == frame;
  return frame == 0 || frame == vxsib::Frame(static_cast<int32_t>(cntr));
}

// What an EO name names in a container, as the library names its entries: a
// sub-container, or a block (its header).
struct Placed {
  bool container = false;
  int64_t block = 0;
};
Placed PlaceIn(int64_t cntr, const Name& name) {
  static Symbol<FindFn> findImm("kxHier_FindImmItem");
  const FindFn find = findImm.Get();
  Placed p;
  if (find == nullptr) return p;
  auto lookup = [&](const char* text, int64_t type) {
    int64_t found = 0;
    try {
      found = find(cntr, text, type, &found);
    } catch (...) {
      throw Lost{};
    }
    return found > 9 ? found : 0;  // the codes 2 and 9 are no handle
  };
  // The prefix a type's EO name may carry (kxHier_UnclashBlkName).
  static constexpr std::pair<int64_t, const char*> kTypes[] = {
      {1, ""}, {15, "STR_"}, {8, "FORT_"}, {16, "DESN_"}, {30, "MSMT_"}, {34, ""}, {37, ""}};
  const char* bare = name.text;
  if (std::strncmp(bare, "HIER_", 5) == 0 && lookup(bare + 5, -1) != 0) {
    p.container = true;
    return p;
  }
  for (const auto& [type, prefix] : kTypes) {
    const std::size_t n = std::strlen(prefix);
    if (std::strncmp(bare, prefix, n) != 0) continue;
    const int64_t header = lookup(bare + n, type);
    if (header != 0 && BlockName(static_cast<int32_t>(header)) == name) {
      p.block = header;
      return p;
    }
  }
  p.container = lookup(bare, -1) != 0;
  return p;
}

// A few keys kept in place, more in a vector (the form's lookups allocate nothing
// for what they usually find).
class Keys {
 public:
  void clear() {
    n_ = 0;
    more_.clear();
  }
  void push_back(int64_t key) {
    if (n_ < kInPlace) {
      in_[n_++] = key;
      return;
    }
    try {
      more_.push_back(key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
  }
  std::size_t size() const { return n_ + more_.size(); }
  int64_t operator[](std::size_t i) const { return i < n_ ? in_[i] : more_[i - n_]; }

 private:
  static constexpr std::size_t kInPlace = 8;
  int64_t in_[kInPlace] = {};
  std::size_t n_ = 0;
  std::vector<int64_t> more_;
};

// The form's operations, each made with the mutex held.
struct Locked {
  Form& f;
  std::lock_guard<std::mutex> lock;
  explicit Locked(Form& form) : f(form), lock(form.mutex) {}

  void Misfit(const char* function, int64_t key, const Name& name, const char* why) {
    if (f.misfits.size() >= kMisfitsKept) {
      ++f.misfitsCounted;
      return;
    }
    try {
      std::string text = std::string(function) + ": " + KindName(KindOfKey(key)) + " " +
                         std::to_string(HandleOfKey(key)) + " \"" + name.text + "\" " + why;
      f.misfits.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
      ++f.misfitsNotKept;
    }
  }
  // The name a misfit is told by: the one filed, else the one it has now (found
  // only for a misfit whose text is kept).
  void Misfit(const char* function, int64_t key, const Entry* e, const char* why) {
    if (f.misfits.size() >= kMisfitsKept) {
      ++f.misfitsCounted;
      return;
    }
    Misfit(function, key, e != nullptr && e->named ? e->name : NameOfKey(key), why);
  }
  // A misfit of no block or object: a name, or a container.
  void Misfit(const char* function, const std::string& what, const char* why) {
    if (f.misfits.size() >= kMisfitsKept) {
      ++f.misfitsCounted;
      return;
    }
    try {
      f.misfits.push_back(std::string(function) + ": " + what + " " + why);
    } catch (const std::bad_alloc&) {
      ++f.misfitsNotKept;
    }
  }

  Entry* Find(int64_t key) {
    auto it = f.entries.find(key);
    return it != f.entries.end() ? &it->second : nullptr;
  }

  Entry& Make(int64_t key) {
    try {
      auto [it, made] = f.entries.try_emplace(key);
      if (made && KindOfKey(key) == 0) it->second.item = ItemOf(key);
      return it->second;
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
  }

  // A block's entry, as of the block its header names now. An entry kept for
  // another block (its header freed and taken by a new block, or the block filed
  // anew under a new item) is that block's no more: the new block starts afresh,
  // and the calls that went out for the former one (Gone) touch it no more.
  Entry* Current(int64_t key) {
    Entry* e = Find(key);
    if (e == nullptr || KindOfKey(key) != 0) return e;
    const int64_t now = ItemOf(key);
    if (now == 0) return e;
    if (e->item != 0 && e->item != now) {
      const int32_t out = e->requestsOut + e->removalsOut + e->formerOut;
      Unfile(key, *e);
      *e = Entry{};
      e->since = ++f.sent;
      e->formerOut = out;
    }
    e->item = now;
    return e;
  }

  // True when a call that went out at `sent` (0: not known) went out for a former
  // block of the entry's header (e made Current); the entry counts it out no more.
  static bool Gone(Entry* e, uint64_t sent, bool counted) {
    if (e == nullptr || sent == 0 || sent > e->since) return false;
    if (counted && e->formerOut > 0) --e->formerOut;
    return true;
  }

  static bool Live(const Entry& e) { return e.standing != Standing::kOut || e.requestsOut > 0; }

  // A call that lists the entry: false when the same call listed it before.
  bool ListedOnce(Entry& e) {
    if (e.listedIn == f.calls) return false;
    e.listedIn = f.calls;
    return true;
  }

  void Unfile(int64_t key, Entry& e) {
    if (!e.named) return;
    auto [first, last] = f.byName.equal_range(HashOf(e.name.text));
    for (auto it = first; it != last; ++it)
      if (it->second == key) {
        f.byName.erase(it);
        break;
      }
    e.named = false;
  }

  // Files the entry under the name it has now (read in removal `in`; 0 as a request
  // goes out). A block whose header names none now (freed) keeps the name it had.
  void FileByName(int64_t key, Entry& e, uint64_t in) {
    const Name now = NameOfKey(key);
    e.namedIn = in;
    if (e.named && (e.name == now || (now.text[0] == '\0' && KindOfKey(key) == 0))) return;
    Unfile(key, e);
    e.name = now;
    if (e.name.text[0] == '\0') return;
    try {
      f.byName.emplace(HashOf(e.name.text), key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    e.named = true;
  }

  // The entry's name is found again at the next removal; until then it stays filed
  // under the name it had (a block whose header the engine frees meanwhile keeps it).
  void Rename(int64_t key, Entry& e) {
    if (e.unnamed) return;
    try {
      f.unnamed.push_back(key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    e.unnamed = true;
  }

  // Files every entry whose name is to be found under the name it has now.
  void NameAll(uint64_t in) {
    for (int64_t key : f.unnamed) {
      Entry* e = Find(key);
      if (e == nullptr || !e->unnamed) continue;
      e->unnamed = false;
      FileByName(key, *e, in);
    }
    f.unnamed.clear();
  }

  // Reads again the name of every entry the form holds or does not know, or whose
  // addition is out, that removal `in` has not read yet.
  void NameLiveAgain(uint64_t in) {
    for (auto& [key, e] : f.entries)
      if (Live(e) && e.namedIn != in) FileByName(key, e, in);
  }

  // Forgets what the form holds of an entry; one with calls out keeps them, so
  // that their answers and removals still meet it.
  void Forget(int64_t key) {
    Entry* e = Find(key);
    if (e == nullptr) return;
    if (e->requestsOut > 0 || e->removalsOut > 0 || e->formerOut > 0) {
      e->standing = Standing::kOut;
      e->removed = false;
      Rename(key, *e);
      return;
    }
    Unfile(key, *e);
    f.entries.erase(key);
  }

  void Tell(int64_t key, Standing s) {
    if (s == Standing::kOut) {
      Forget(key);
      return;
    }
    Entry& e = Make(key);
    e.standing = s;
    e.removed = false;
    e.frameKnown = false;
    FileByName(key, e, 0);
    Rename(key, e);
  }

  // A block or object an addition takes: its entry, so that a removal while the
  // addition is out finds it.
  Entry& Adding(int64_t key, int64_t frame) {
    Entry& e = Make(key);
    if (e.standing == Standing::kOut) {
      e.frameKnown = true;
      e.frame = frame;
      Rename(key, e);
    }
    if (e.requestsOut++ == 0) Asked(e);
    return e;
  }

  // The first request of an entry out: as it stands.
  static void Asked(Entry& e) {
    e.overtaken = 0;
    e.told = false;
    e.asked = e.standing;
  }

  void Hold(int64_t key, Entry& e, int64_t frame) {
    if (e.standing == Standing::kOut || e.standing == Standing::kUnknown) Rename(key, e);
    e.standing = Standing::kIn;
    e.removed = false;
    e.frameKnown = true;
    e.frame = frame;
  }

  // A request of a block as it arrives.
  void Requested(FormRequest r, int64_t frame, int32_t header) {
    Entry* e = Current(header);
    const char* function = FunctionOf(r);
    if (e != nullptr && !ListedOnce(*e)) {
      Misfit(function, header, e, "is listed twice in one call");
    } else if (e != nullptr && e->removalsOut > 0) {
      Misfit(function, header, e, "is being removed (its smeo_deleteblks is out)");
    } else {
      const Standing s = e != nullptr ? e->standing : Standing::kOut;
      if (s == Standing::kOut && r != FormRequest::kAdd) {
        Misfit(function, header, e, "is not held");
      } else if (s == Standing::kIn || s == Standing::kExcluded) {
        if (r == FormRequest::kAdd) {
          // A header another block took over (under another name) is that block's.
          const Name now = BlockName(header);
          if (!e->named || e->name == now)
            Misfit(function, header, now, s == Standing::kIn ? "is held" : "is held (excluded)");
          else
            Rename(header, *e);
        } else if (r == FormRequest::kInclude && s == Standing::kIn) {
          Misfit(function, header, e, "is not excluded");
        } else if (r == FormRequest::kExclude && s == Standing::kExcluded) {
          Misfit(function, header, e, "is excluded already");
        } else if (r == FormRequest::kEOOnly && s == Standing::kExcluded) {
          Misfit(function, header, e, "is excluded");
        }
      }
    }
    // Each block is named as its request goes out: the engine may free its header
    // inside the call, before a removal reads the name.
    if (r == FormRequest::kAdd) {
      Entry& added = Adding(header, frame);
      added.listedIn = f.calls;
      FileByName(header, added, 0);
      return;
    }
    if (e == nullptr) return;
    FileByName(header, *e, 0);
    if (!e->frameKnown) {
      e->frameKnown = true;
      e->frame = frame;
    }
    if (e->requestsOut++ == 0) Asked(*e);
  }

  // Its answer (none: the call raised or ended the thread; an EO-only request that
  // returned is answered 0) to the request that went out at `sent`. One that went
  // out for a former block of the header touches nothing.
  void Answered(FormRequest r, int64_t frame, int32_t header, uint64_t sent, const int32_t* result) {
    Entry* e = Current(header);
    if (Gone(e, sent, true)) return;
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      // A removal that went out during the call stands, whatever the answer; a
      // request sent after it is answered as its own.
      if (e->overtaken > sent) return;
    }
    if (result == nullptr) return;
    if (*result == 0) {
      if (r == FormRequest::kAdd) {
        Hold(header, Make(header), frame);
      } else if (e != nullptr && e->told && e->asked != Standing::kOut) {
        // The form was told of the block while its request was out (the engine's
        // word): the answer says what the form holds, from where it was sent.
        const Standing s = r == FormRequest::kInclude   ? Standing::kIn
                           : r == FormRequest::kExclude ? Standing::kExcluded
                                                        : e->asked;
        if (e->standing == Standing::kOut || e->standing == Standing::kUnknown) Rename(header, *e);
        // (a block of unknown standing sent an edit, an update or an EO-only request
        // stays unknown)
        e->standing = s;
        e->removed = false;
      } else if (e != nullptr && e->standing != Standing::kOut) {
        if (r == FormRequest::kInclude) e->standing = Standing::kIn;
        if (r == FormRequest::kExclude) e->standing = Standing::kExcluded;
      }
      return;
    }
    const bool failure = *result > 0 && (*result < 14 || (*result == 14 && r != FormRequest::kEdit));
    if (failure) Make(header).standing = Standing::kUnknown;
  }

  // A global object's flag against what the form holds of it: 1 (added) only while
  // the form holds it, 0 or 3 only while it does not.
  void CheckFlag(const char* function, int64_t key, const Entry* e) {
    if (e != nullptr && (e->requestsOut > 0 || e->removalsOut > 0)) return;
    const Standing s = e != nullptr ? e->standing : Standing::kOut;
    if (s == Standing::kUnknown) return;
    const int64_t flag = ObjectFlag(KindOfKey(key), HandleOfKey(key));
    if (flag == 1 && s == Standing::kOut)
      Misfit(function, key, e, "reads flag 1 (added), and the form does not hold it");
    else if ((flag == 0 || flag == 3) && s != Standing::kOut)
      Misfit(function, key, e,
             flag == 0 ? "reads flag 0 (not in the EO form), and the form holds it"
                       : "reads flag 3 (not added), and the form holds it");
  }

  void ObjectRequested(int64_t kind, int64_t frame, int64_t object) {
    const int64_t key = ObjectKey(kind, object);
    Entry* e = Find(key);
    const char* function = AddFunctionOf(kind);
    if (e != nullptr && !ListedOnce(*e))
      Misfit(function, key, e, "is listed twice in one call");
    else if (e != nullptr && e->removalsOut > 0)
      Misfit(function, key, e, "is being removed (its smeo_deleteblks is out)");
    else if (e != nullptr && e->standing == Standing::kIn)
      Misfit(function, key, e, "is held");
    else if (const int64_t flag = ObjectFlag(kind, object); flag > 0)
      Misfit(function, key, e, flag == 1 ? "reads flag 1 (added)" : "does not read flag 0 (not in the EO form)");
    Adding(key, frame).listedIn = f.calls;
  }

  void ObjectAnswered(int64_t kind, int64_t frame, int64_t object, const int32_t* result) {
    const int64_t key = ObjectKey(kind, object);
    Entry* e = Find(key);
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      if (e->overtaken != 0) return;
    }
    if (result == nullptr) return;
    if (*result == 0)
      Hold(key, Make(key), frame);
    else if (*result > 0 && *result <= 14)
      Make(key).standing = Standing::kUnknown;
  }

  // The entries filed under a name.
  void Named(const Name& name, Keys& keys) {
    keys.clear();
    auto [first, last] = f.byName.equal_range(HashOf(name.text));
    for (auto it = first; it != last; ++it) {
      const Entry* e = Find(it->second);
      if (e != nullptr && e->name == name) keys.push_back(it->second);
    }
  }

  // True when smeo_blkfind answered the name found in the frame lately.
  bool FoundByBlkfind(int64_t frame, const Name& name) const {
    for (const Form::Found& found : f.found)
      if (found.set && found.frame == frame && found.name == name) return true;
    return false;
  }

  // What a name sent under a frame names: it is looked up in the top and in the
  // containers noted under the frame, each that may hold the frame now.
  Placed Place(int64_t frame, const Name& name) {
    Keys cntrs;
    const int64_t top = Word(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP);
    if (top > 0 && IsContainer(top) && MayHoldFrame(top, frame)) cntrs.push_back(top);
    auto [first, last] = f.containersByFrame.equal_range(frame);
    for (auto it = first; it != last; ++it)
      if (it->second != top && IsContainer(it->second) && MayHoldFrame(it->second, frame))
        cntrs.push_back(it->second);
    Placed none;
    for (std::size_t i = 0; i < cntrs.size(); ++i) {
      const Placed p = PlaceIn(cntrs[i], name);
      if (p.block != 0) return p;
      if (p.container) none.container = true;
    }
    return none;
  }

  // The entries a removal by name finds: held or unknown, or with an addition
  // out, in its frame, else in any frame. One found alone is out until the
  // removal returns. The names of those filed under it are read again, and, when
  // none is found, of every entry held (a rename, or a prefix that came or went,
  // may have moved a name since it was read). None found: a removal of a block not
  // held, or of a global object, or of what smeo_blkfind found (a container).
  void RemovalBegins(int64_t frame, const char* text, RemovalOut& out) {
    const uint64_t in = f.calls;
    if (std::strlen(text) >= kNameRoom) return;  // longer than any EO name: none kept
    NameAll(in);
    Name name;
    name.Set(text);
    Keys keys;
    Named(name, keys);
    bool moved = false;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const int64_t key = keys[i];
      Entry& e = *Find(key);
      if (!Live(e) || e.namedIn == in) continue;
      FileByName(key, e, in);
      moved = moved || !(e.name == name);
    }
    // One held (or unknown, or with its addition out) in the frame, or in none known.
    auto anyLive = [&] {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const Entry& e = *Find(keys[i]);
        if (Live(e) && (!e.frameKnown || e.frame == frame)) return true;
      }
      return false;
    };
    if (moved) Named(name, keys);
    Placed placed;
    if (!anyLive()) {
      // A block it holds, renamed since its name was read, is found where the
      // name places it; a container is no block; else every name is read again.
      placed = Place(frame, name);
      Entry* held = placed.block != 0 ? Find(placed.block) : nullptr;
      if (held != nullptr && Live(*held))
        FileByName(placed.block, *held, in);
      else if (!placed.container)
        NameLiveAgain(in);
      Named(name, keys);
    }
    std::vector<int64_t> inFrame, frameUnknown, anyFrame;
    int64_t removedBefore = 0;
    try {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        const int64_t key = keys[i];
        const Entry& e = *Current(key);
        const bool here = !e.frameKnown || e.frame == frame;
        if (!Live(e)) {
          if (here && e.removed && KindOfKey(key) == 0) removedBefore = key;
          continue;
        }
        (!e.frameKnown ? frameUnknown : e.frame == frame ? inFrame : anyFrame).push_back(key);
      }
      // The blocks known in its frame first, then those whose frame is not known
      // (told by a test), then any.
      const std::vector<int64_t>& found =
          !inFrame.empty() ? inFrame : !frameUnknown.empty() ? frameUnknown : anyFrame;
      const std::size_t before = out.keys.size();
      for (int64_t key : found) {
        Entry& e = *Find(key);
        if (!ListedOnce(e)) {
          Misfit("smeo_deleteblks", key, name, "is listed twice in one call");
          continue;
        }
        if (KindOfKey(key) != 0 && found.size() == 1) CheckFlag("smeo_deleteblks", key, &e);
        out.keys.emplace_back(key, found.size() == 1);
      }
      if (found.empty()) NoneFound(frame, name, removedBefore, placed);
      if (found.size() != 1 || out.keys.size() == before) return;
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    const int64_t key = out.keys.back().first;
    Entry& e = *Find(key);
    if (e.removalsOut > 0) Misfit("smeo_deleteblks", key, name, "is removed while its removal is out");
    ++e.removalsOut;
  }

  // A removal that found nothing the form holds: a block removed before and not
  // added since, a global object, a container, or a block placed by its name
  // (Place) that the form never held are told apart; a name placed nowhere is
  // not checked.
  void NoneFound(int64_t frame, const Name& name, int64_t removedBefore, const Placed& placed) {
    if (removedBefore != 0) {
      Misfit("smeo_deleteblks", removedBefore, name, "is removed again (not added since its removal)");
      return;
    }
    int64_t kind = 0, object = 0;
    if (ObjectNamed(name, &kind, &object)) {
      // The library sends a global object's removal whatever the object's flag
      // says: one the form does not hold must not read added.
      const int64_t key = ObjectKey(kind, object);
      CheckFlag("smeo_deleteblks", key, Find(key));
      return;
    }
    if (FoundByBlkfind(frame, name) || placed.block == 0) return;
    const auto [a, b] = RemovedBits(frame, name);
    const bool before = (f.removedFilter[a / 64] >> (a % 64) & 1) != 0 && (f.removedFilter[b / 64] >> (b % 64) & 1) != 0;
    Misfit("smeo_deleteblks", placed.block, name,
           before ? "is not held (removed before and not added since, as the form no longer keeps)"
                  : "is not held (never held)");
  }

  // Notes a block removed, and forgets the oldest removed ones past kRemovedKept
  // that are still out of the form with nothing of theirs out.
  void Removed(int64_t key) {
    const Entry* removed = Find(key);
    if (removed != nullptr && removed->named && KindOfKey(key) == 0) {
      const auto [a, b] = RemovedBits(removed->frame, removed->name);
      f.removedFilter[a / 64] |= uint64_t{1} << (a % 64);
      f.removedFilter[b / 64] |= uint64_t{1} << (b % 64);
    }
    try {
      f.removedOrder.push_back(key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    while (f.removedOrder.size() > kRemovedKept) {
      const int64_t old = f.removedOrder.front();
      f.removedOrder.pop_front();
      const Entry* e = Find(old);
      if (e != nullptr && e->removed && e->standing == Standing::kOut && e->requestsOut == 0 && e->removalsOut == 0 &&
          e->formerOut == 0)
        Forget(old);
    }
  }

  // A removal's end touches only the blocks it went out for, not a new block that
  // took the header of one of them meanwhile.
  void RemovalEnds(const RemovalOut& out, bool returned) {
    for (const auto& [key, alone] : out.keys) {
      Entry* e = Current(key);
      if (e == nullptr || Gone(e, out.sent, alone)) continue;
      if (alone && e->removalsOut > 0) --e->removalsOut;
      if (!returned) continue;
      if (e->requestsOut > 0) e->overtaken = out.sent;
      if (alone) {
        e->standing = Standing::kOut;
        if (!e->removed) Removed(key);
        e->removed = true;
      } else if (e->standing != Standing::kOut) {
        e->standing = Standing::kUnknown;
      }
    }
  }

  // ---- containers

  template <class Index, class Key>
  static void Unindex(Index& index, Key key, int64_t cntr) {
    auto [first, last] = index.equal_range(key);
    for (auto it = first; it != last; ++it)
      if (it->second == cntr) {
        index.erase(it);
        return;
      }
  }
  void Unindex(int64_t cntr, const Noted& n) {
    if (n.frameNoted) Unindex(f.containersByFrame, n.frame, cntr);
    if (n.named) Unindex(f.containersByName, HashOf(n.name), cntr);
  }

  // Notes a live container under a frame and a dotted name (null: as it was).
  void Note(int64_t cntr, int64_t frame, const char* name) {
    if (name != nullptr && std::strlen(name) >= kCntrNameRoom) name = nullptr;
    try {
      if (f.containers.size() >= kContainersKept && f.containers.count(cntr) == 0) Prune();
      Noted& n = f.containers[cntr];
      if (!n.frameNoted || n.frame != frame) {
        if (n.frameNoted) Unindex(f.containersByFrame, n.frame, cntr);
        n.frame = frame;
        n.frameNoted = true;
        f.containersByFrame.emplace(frame, cntr);
      }
      if (name != nullptr && (!n.named || std::strcmp(n.name, name) != 0)) {
        if (n.named) Unindex(f.containersByName, HashOf(n.name), cntr);
        std::memcpy(n.name, name, std::strlen(name) + 1);
        n.named = true;
        f.containersByName.emplace(HashOf(name), cntr);
      }
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
  }

  void Drop(int64_t cntr) {
    auto it = f.containers.find(cntr);
    if (it == f.containers.end()) return;
    Unindex(cntr, it->second);
    f.containers.erase(it);
  }

  // Forgets the containers that went; all, when that leaves too many.
  void Prune() {
    std::vector<int64_t> gone;
    for (const auto& [cntr, n] : f.containers)
      if (!IsContainer(cntr)) gone.push_back(cntr);
    for (int64_t cntr : gone) Drop(cntr);
    if (f.containers.size() < kContainersKept) return;
    f.containers.clear();
    f.containersByFrame.clear();
    f.containersByName.clear();
  }

  // A call under a frame, given a container and a dotted name.
  void Call(const char* function, int64_t frame, int64_t cntr, const char* name) {
    if (name != nullptr && name[0] == '\0') name = nullptr;  // the top never goes
    if (cntr != 0 && IsContainer(cntr)) Note(cntr, frame, name);
    // The container the name names now; 0 none, -1 not looked up.
    int64_t named = -1;
    auto namedNow = [&] {
      if (named == -1) named = name != nullptr ? ContainerNamed(name) : 0;
      return named;
    };
    if (name != nullptr) {
      std::vector<int64_t> gone;
      bool live = false;
      auto [first, last] = f.containersByName.equal_range(HashOf(name));
      for (auto it = first; it != last; ++it) {
        auto noted = f.containers.find(it->second);
        if (noted == f.containers.end() || std::strcmp(noted->second.name, name) != 0) continue;
        if (IsContainer(it->second))
          live = true;
        else
          gone.push_back(it->second);
      }
      if (!live) {
        if (namedNow() != 0) {
          Note(named, frame, name);
        } else if (!gone.empty()) {
          Misfit(function, "container \"" + std::string(name) + "\" (" + std::to_string(gone.front()) + ")",
                 "went, and this call is sent under its name");
        }
      }
      for (int64_t c : gone) Drop(c);
    }
    if (frame == 0) return;
    std::vector<int64_t> gone;
    bool live = false;
    auto [first, last] = f.containersByFrame.equal_range(frame);
    for (auto it = first; it != last; ++it) {
      if (IsContainer(it->second))
        live = true;
      else
        gone.push_back(it->second);
    }
    if (!live && !gone.empty()) {
      // A container named with the call that may hold the frame is the one sent
      // under it.
      const int64_t c = name != nullptr ? namedNow() : 0;
      if (c != 0 && MayHoldFrame(c, frame)) {
        Note(c, frame, name);
      } else {
        const Noted& n = f.containers.at(gone.front());
        Misfit(function,
               "container \"" + std::string(n.named ? n.name : "?") + "\" (" + std::to_string(gone.front()) +
                   ") of frame " + std::to_string(frame),
               "went, and this call is sent under its frame");
      }
    }
    for (int64_t c : gone) Drop(c);
  }
};

// Runs op with the mutex held unless the form is lost; memory that runs out loses it.
template <class Op>
void WithForm(Op op) noexcept {
  Form& f = F();
  try {
    Locked held(f);
    if (f.lost) return;
    try {
      op(held);
    } catch (const Lost&) {
      f.lost = true;
    } catch (const std::bad_alloc&) {
      f.lost = true;
    }
  } catch (...) {
    // The mutex could not be taken: nothing is kept of this call.
  }
}

}  // namespace

void TellForm(int32_t blockHeader, Standing s) {
  WithForm([&](Locked& h) {
    // Of the block the header names now (Current).
    if (Entry* e = h.Current(blockHeader); e != nullptr && e->requestsOut > 0) e->told = true;
    h.Tell(blockHeader, s);
  });
}

Standing FormOf(int32_t blockHeader) {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.entries.find(blockHeader);
  return it != f.entries.end() ? it->second.standing : Standing::kOut;
}

void TellObject(int64_t kind, int64_t object, Standing s) {
  WithForm([&](Locked& h) { h.Tell(ObjectKey(kind, object), s); });
}

Standing FormOfObject(int64_t kind, int64_t object) {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.entries.find(ObjectKey(kind, object));
  return it != f.entries.end() ? it->second.standing : Standing::kOut;
}

std::vector<std::string> Misfits() {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  std::vector<std::string> out = f.misfits;
  if (f.misfitsCounted > 0) out.push_back("and " + std::to_string(f.misfitsCounted) + " more misfits");
  if (f.misfitsNotKept > 0)
    out.push_back(std::to_string(f.misfitsNotKept) + " misfits whose text memory ran out for");
  return out;
}

void ClearMisfits() {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.misfits.clear();
  f.misfitsCounted = 0;
  f.misfitsNotKept = 0;
}

void ForgetForm() {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  f.entries.clear();
  f.byName.clear();
  f.unnamed.clear();
  f.removedOrder.clear();
  std::fill(std::begin(f.removedFilter), std::end(f.removedFilter), 0);
  for (Form::Found& found : f.found) found.set = false;
  f.containers.clear();
  f.containersByFrame.clear();
  f.containersByName.clear();
  f.lost = false;
}

bool FormLost() {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.lost;
}

std::size_t FormSize() {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  return f.entries.size();
}

uint64_t FormRequested(FormRequest request, int64_t frame, const int32_t* list, int32_t count) noexcept {
  uint64_t sent = 0;
  if (list == nullptr) return sent;
  WithForm([&](Locked& h) {
    ++h.f.calls;
    for (int32_t i = 0; i < count; ++i) h.Requested(request, frame, list[i]);
    // After the entries its blocks made anew: it went out for those blocks.
    sent = ++h.f.sent;
  });
  return sent;
}

void FormAnswered(uint64_t sent, FormRequest request, int64_t frame, const int32_t* list, const int32_t* results,
                  int32_t count) noexcept {
  if (list == nullptr) return;
  WithForm([&](Locked& h) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t* result = results == nullptr ? nullptr : request == FormRequest::kEOOnly ? results : &results[i];
      h.Answered(request, frame, list[i], sent, result);
    }
  });
}

void FormObjectRequested(int64_t kind, int64_t frame, int64_t object) noexcept {
  WithForm([&](Locked& h) {
    ++h.f.calls;
    h.ObjectRequested(kind, frame, object);
  });
}

void FormObjectsRequested(int64_t kind, int64_t frame, const int32_t* list, int32_t count) noexcept {
  if (list == nullptr) return;
  WithForm([&](Locked& h) {
    ++h.f.calls;
    for (int32_t i = 0; i < count; ++i) h.ObjectRequested(kind, frame, list[i]);
  });
}

void FormObjectAnswered(int64_t kind, int64_t frame, int64_t object, const int32_t* result) noexcept {
  WithForm([&](Locked& h) { h.ObjectAnswered(kind, frame, object, result); });
}

uint64_t FormRemovalBegins(int64_t frame, int32_t count, const char* const* names) noexcept {
  uint64_t token = 0;
  if (names == nullptr) return token;
  WithForm([&](Locked& h) {
    ++h.f.calls;
    RemovalOut out;
    for (int32_t i = 0; i < count; ++i)
      if (names[i] != nullptr) h.RemovalBegins(frame, names[i], out);
    if (out.keys.empty()) return;
    out.sent = ++h.f.sent;
    token = h.f.nextToken++;
    try {
      h.f.removals.emplace(token, std::move(out));
    } catch (const std::bad_alloc&) {
      token = 0;
      throw Lost{};
    }
  });
  return token;
}

void FormRemovalEnds(uint64_t token, bool returned) noexcept {
  if (token == 0) return;
  Form& f = F();
  try {
    Locked h(f);
    auto it = f.removals.find(token);
    if (it == f.removals.end()) return;
    if (!f.lost) h.RemovalEnds(it->second, returned);
    f.removals.erase(it);
  } catch (...) {
    // The mutex could not be taken: the removal's blocks stay as they are.
  }
}

void FormCall(const char* function, int64_t frame, int64_t cntr, const char* name) noexcept {
  WithForm([&](Locked& h) { h.Call(function, frame, cntr, name); });
}

void FormFrameOf(int64_t cntr, int64_t frame) noexcept {
  WithForm([&](Locked& h) {
    if (IsContainer(cntr)) h.Note(cntr, frame, nullptr);
  });
}

void FormFound(int64_t frame, const char* name) noexcept {
  if (name == nullptr) return;
  WithForm([&](Locked& h) {
    Form::Found& slot = h.f.found[h.f.foundNext++ % kFoundKept];
    slot.frame = frame;
    slot.name.Set(name);
    slot.set = true;
  });
}

}  // namespace vxsib
