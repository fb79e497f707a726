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

#include "platform/engine/eo_services.h"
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
constexpr int64_t kObjectKinds = int64_t{1} << 40;  // identity of a global object: kind * this + handle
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
// A container's frame: word 10 is -1 when it was set explicitly, word 11 holds it.
constexpr int64_t kCntrFrameExplicitWord = 10, kCntrFrameWord = 11;
// A block header's word 0 names its item, whose word 6 names the header back; the
// item's word 3 is its container.
constexpr int64_t kHeaderItemWord = 0, kItemHeaderWord = 6, kItemCntrWord = 3;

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


// A container's frame as the library takes it (kxHier_CntrGetFrame), read without
// calling out: the one set explicitly, else, in run class 1, the one this double
// answers for it, else 0.
int64_t LibraryFrame(int64_t cntr) {
  if (!IsContainer(cntr)) return 0;
  if (Word(cntr, kCntrFrameExplicitWord) == -1) return Word(cntr, kCntrFrameWord);
  return vxeo_run_class() == 1 ? vxsib::Frame(static_cast<int32_t>(cntr)) : 0;
}

int64_t Top() {
  const int64_t top = Word(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP);
  return top > 0 && IsContainer(top) ? top : 0;
}

// The frame of the container that files an item (a block's), as the library
// takes it; `otherwise` when the item is filed in no container.
int64_t FrameOfItem(int64_t item, int64_t otherwise) {
  const int64_t cntr = item != 0 ? Word(item, kItemCntrWord) : 0;
  return IsContainer(cntr) ? LibraryFrame(cntr) : otherwise;
}

// What the EO form knows a block or a global object by: its frame and EO name.
struct Key {
  int64_t frame = 0;
  Name name;
  bool operator==(const Key& o) const { return frame == o.frame && name == o.name; }
};
struct KeyHash {
  std::size_t operator()(const Key& k) const {
    return static_cast<std::size_t>((HashOf(k.name.text) ^ static_cast<uint64_t>(k.frame)) * 0x9E3779B97F4A7C15ull);
  }
};

int64_t ObjectIdentity(int64_t kind, int64_t object) { return kind * kObjectKinds + object; }

struct Entry {
  Key key;
  // What it was last resolved from: a block (kind 0) by its header and that
  // header's item, a global object (kind 100 to 103) by its handle. identity is
  // the item, or ObjectIdentity; 0 none. A request that finds no entry under its
  // key follows a rename by it (Locked::Resolve). serial: the record's number
  // (vxs_record_serial) of a block's item or of a utility's header, which tells it
  // from a new record at its handle.
  int64_t kind = 0;
  int64_t handle = 0;
  int64_t identity = 0;
  uint64_t serial = 0;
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
  bool removed = false;   // a removal found it, and it was not held since
  uint64_t listedIn = 0;  // the last call that listed it
};

// One block of a list request out: the key it was resolved to as the request went
// out, the entry it counts as out (null: none, a request of a block not held), and
// what it was resolved from.
struct SentBlock {
  Key key;
  Entry* entry = nullptr;
  int64_t header = 0;
  int64_t item = 0;
};

// A list request out: when it went out (Form::sent), and its blocks in list order.
// Its room is kept for the next request once it ended (Form::calls).
struct CallOut {
  bool out = false;
  uint64_t epoch = 0;
  uint64_t sent = 0;
  std::vector<SentBlock> blocks;
};
// A list longer than this gives its room back as it ends.
constexpr std::size_t kCallRoomKept = 1024;

// A removal out: the entries it found, when it went out.
struct RemovalOut {
  uint64_t epoch = 0;
  uint64_t sent = 0;
  std::vector<Entry*> found;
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
  // By frame and EO name. An entry stays where it is (its address) while it is
  // re-keyed, and is erased only with no request or removal of it out, so that the
  // calls out keep it by its address.
  std::unordered_map<Key, Entry, KeyHash> entries;
  std::unordered_map<int64_t, Entry*> byIdentity;
  // The list requests out, each by its place + 1 (its token), and the room of
  // those that ended: a request allocates only when more are out at once, or its
  // list is longer, than ever before.
  std::deque<CallOut> calls;
  std::vector<Entry*> scratch;  // RenameAllHeld's, its room kept
  std::unordered_map<uint64_t, RemovalOut> removals;  // by token
  // The blocks removed, oldest first: only the latest kRemovedKept are kept once
  // out of the form (for "removed again"), so that the form is bounded by what it
  // holds however many blocks a long program adds and removes.
  std::deque<Key> removedOrder;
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
  uint64_t listings = 0;  // every list request and removal, for the blocks listed twice
  uint64_t sent = 0;      // counts the list requests and removals as they go out
  uint64_t epoch = 0;     // ForgetForm: the calls out before touch nothing
  bool lost = false;
  std::vector<std::string> misfits;
  int64_t misfitsCounted = 0;  // beyond those kept
  int64_t misfitsNotKept = 0;  // memory ran out for their text
};

Form& F() {
  static Form* f = new Form;  // never destroyed: doubles may answer during exit
  return *f;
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
  // The item filed under the name when no header names it (the engine freed or
  // detached its header): the removal's name is the item's, as the library forms it.
  int64_t item = 0;
};
Placed PlaceIn(int64_t cntr, const Name& name) {
  static Symbol<FindFn> findImm("kxHier_FindImmItem");
  static Symbol<FindFn> findItem("nbHier_FindImmItem");
  const FindFn find = findImm.Get();
  Placed p;
  if (find == nullptr) return p;
  auto lookup = [&](const char* text, int64_t type, FindFn fn) {
    int64_t found = 0;
    try {
      found = fn(cntr, text, type, &found);
    } catch (...) {
      throw Lost{};
    }
    return found > 9 ? found : 0;  // the codes 2 and 9 are no handle
  };
  // The prefix a type's EO name may carry (kxHier_UnclashBlkName).
  static constexpr std::pair<int64_t, const char*> kTypes[] = {
      {1, ""}, {15, "STR_"}, {8, "FORT_"}, {16, "DESN_"}, {30, "MSMT_"}, {34, ""}, {37, ""}};
  const char* bare = name.text;
  if (std::strncmp(bare, "HIER_", 5) == 0 && lookup(bare + 5, -1, find) != 0) {
    p.container = true;
    return p;
  }
  // True when the block of the type filed under `filed` is the one the name
  // places; else notes the item filed so when no header names it.
  auto placedAs = [&](const char* filed, int64_t type) {
    const int64_t header = lookup(filed, type, find);
    if (header != 0 && BlockName(static_cast<int32_t>(header)) == name) {
      p.block = header;
      return true;
    }
    const FindFn items = findItem.Get();
    if (const int64_t item = items != nullptr ? lookup(filed, type, items) : 0;
        item != 0 && p.item == 0 && ItemOf(header) != item)
      p.item = item;
    return false;
  };
  // A type's name carries its prefix only when another type files the same name:
  // a name is looked up under each type as it stands, and without the prefix when
  // it carries the type's.
  for (const auto& [type, prefix] : kTypes) {
    const std::size_t n = std::strlen(prefix);
    if (n > 0 && std::strncmp(bare, prefix, n) == 0 && placedAs(bare + n, type)) return p;
    if (placedAs(bare, type)) return p;
  }
  p.container = lookup(bare, -1, find) != 0;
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

  // ---- misfits

  void Misfit(const char* function, int64_t kind, int64_t handle, const Name& name, const char* why) {
    if (f.misfits.size() >= kMisfitsKept) {
      ++f.misfitsCounted;
      return;
    }
    try {
      std::string text = std::string(function) + ": " + KindName(kind) + " " + std::to_string(handle) + " \"" +
                         name.text + "\" " + why;
      f.misfits.push_back(std::move(text));
    } catch (const std::bad_alloc&) {
      ++f.misfitsNotKept;
    }
  }
  void Misfit(const char* function, const Entry& e, const char* why) {
    Misfit(function, e.kind, e.handle, e.key.name, why);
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

  // ---- entries

  Entry* Find(const Key& key) {
    auto it = f.entries.find(key);
    return it != f.entries.end() ? &it->second : nullptr;
  }

  // The entry an identity (an item, ObjectIdentity) was last resolved to; null none.
  Entry* Identified(int64_t identity) {
    if (identity == 0) return nullptr;
    auto it = f.byIdentity.find(identity);
    return it != f.byIdentity.end() ? it->second : nullptr;
  }

  Entry& Make(const Key& key) {
    try {
      auto [it, made] = f.entries.try_emplace(key);
      if (made) it->second.key = key;
      return it->second;
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
  }

  static bool Live(const Entry& e) { return e.standing != Standing::kOut || e.requestsOut > 0; }
  static bool Erasable(const Entry& e) { return e.requestsOut == 0 && e.removalsOut == 0; }

  void Erase(Entry* e) {
    if (e->identity != 0)
      if (auto it = f.byIdentity.find(e->identity); it != f.byIdentity.end() && it->second == e)
        f.byIdentity.erase(it);
    const Key key = e->key;  // not the erased entry's own
    f.entries.erase(key);
  }

  // What the entry was resolved from; its identity moves to it from any other entry.
  void Identify(Entry& e, int64_t kind, int64_t handle, int64_t identity) {
    e.kind = kind;
    e.handle = handle;
    e.serial = kind == 0 && identity != 0 ? vxs_record_serial(identity)
               : kind == 102 && handle > 0    ? vxs_record_serial(handle)
                                              : 0;
    if (identity == 0 || identity == e.identity) return;
    if (e.identity != 0)
      if (auto it = f.byIdentity.find(e.identity); it != f.byIdentity.end() && it->second == &e)
        f.byIdentity.erase(it);
    e.identity = identity;
    try {
      Entry*& slot = f.byIdentity[identity];
      if (slot != nullptr && slot != &e) slot->identity = 0;
      slot = &e;
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
  }

  // Files the entry under another key, in place. False when the key is taken by an
  // entry that cannot go (held, or with a call of it out).
  bool Rekey(Entry* e, const Key& key) {
    if (e->key == key) return true;
    if (Entry* there = Find(key); there != nullptr) {
      if (Live(*there) || !Erasable(*there)) return false;
      Erase(there);
    }
    auto node = f.entries.extract(e->key);
    node.key() = key;
    e->key = key;
    f.entries.insert(std::move(node));  // as many entries as before: no rehash
    return true;
  }

  // The header that names the entry's item now (a block): the one it was resolved
  // from, or the one the engine completed the item with since (a renewal through
  // the retain word, or a new header filed on the item); 0 when none names it, or
  // the item is gone (a new item at its handle is another block).
  static int64_t HeaderNow(const Entry& e) {
    if (e.identity == 0 || vxs_record_serial(e.identity) != e.serial) return 0;
    if (ItemOf(e.handle) == e.identity) return e.handle;
    const int64_t header = Word(e.identity, kItemHeaderWord);
    return header > 0 && ItemOf(header) == e.identity ? header : 0;
  }
  // True while a header names the entry's item (a block), or for a global object:
  // what it was resolved from names it still, so that its name now is its own.
  static bool StillItself(const Entry& e) {
    // A utility the engine renewed is filed under another header: the handle it was
    // resolved from names another record then (another utility's, at times), or,
    // once the engine freed it, a record made since (a block's header, at times),
    // which the utility's name, read from it, would take for a rename.
    if (e.kind == 102)
      return e.identity != 0 && ObjectNow(e) == e.handle && vxs_record_serial(e.handle) == e.serial;
    if (e.kind != 0) return e.identity != 0;
    return HeaderNow(e) != 0;
  }

  // What a global object's entry was resolved from, as it stands now: a utility, a
  // block header of the top that the engine may renew (its words copied to a new
  // header), by the header the top files it under now by its name; any other by
  // its handle.
  static int64_t ObjectNow(const Entry& e) {
    int64_t kind = 0, object = 0;
    if (e.kind == 102 && ObjectNamed(e.key.name, &kind, &object) && kind == 102) return object;
    return e.handle;
  }

  // The key of what the entry was resolved from, as it stands now: its EO name
  // (empty when it cannot be read) and its container's frame (the top's for a
  // global object).
  static Key KeyNow(const Entry& e) {
    Key now;
    if (!StillItself(e)) return now;
    now.name = e.kind == 0 ? BlockName(static_cast<int32_t>(HeaderNow(e))) : ObjectName(e.kind, ObjectNow(e));
    now.frame = e.kind == 0 ? FrameOfItem(e.identity, e.key.frame) : LibraryFrame(Top());
    return now;
  }

  // The entry of a key, for a request or a test's word about what `identity`
  // names: the one held (or with a call out) under the key, else one held under
  // another key whose block (the same item, its header still naming it) or global
  // object it is, renamed since (a rename in the store, a prefix that came or went,
  // another frame): that entry, re-keyed. Null when neither is.
  Entry* Resolve(const Key& key, int64_t identity) {
    Entry* e = Find(key);
    if (e != nullptr && Live(*e)) return e;
    Entry* other = Identified(identity);
    if (other == nullptr || other == e || !Live(*other) || !StillItself(*other)) return e;
    return Rekey(other, key) ? other : e;
  }

  // Re-keys an entry held whose name (a rename, a prefix) or container's frame
  // changed since: true when it moved.
  bool Renamed(Entry* e) {
    const Key now = KeyNow(*e);
    if (now.name.text[0] == '\0' || now == e->key) return false;
    return Rekey(e, now);
  }

  // Re-keys every entry held whose key changed since.
  void RenameAllHeld() {
    f.scratch.clear();
    try {
      for (auto& [key, e] : f.entries)
        if (Live(e) && StillItself(e)) f.scratch.push_back(&e);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    for (Entry* e : f.scratch) Renamed(e);
  }

  // A call that lists the entry: false when the same call listed it before.
  bool ListedOnce(Entry& e) {
    if (e.listedIn == f.listings) return false;
    e.listedIn = f.listings;
    return true;
  }

  // Forgets what the form holds of an entry; one with calls out keeps them, so that
  // their answers and removals still meet it.
  void Forget(Entry* e) {
    if (!Erasable(*e)) {
      e->standing = Standing::kOut;
      e->removed = false;
      return;
    }
    Erase(e);
  }

  // An entry out of the form with nothing of it out and no removal to remember:
  // gone, so that the form is bounded by what it holds.
  void Tidy(Entry* e) {
    if (e != nullptr && e->standing == Standing::kOut && !e->removed && Erasable(*e)) Erase(e);
  }

  // A test's word about what a key names (kind, handle, identity).
  void Tell(const Key& key, int64_t kind, int64_t handle, int64_t identity, Standing s) {
    Entry* e = Resolve(key, identity);
    if (e != nullptr && e->requestsOut > 0) e->told = true;
    if (s == Standing::kOut) {
      if (e != nullptr) Forget(e);
      return;
    }
    Entry& told = e != nullptr ? *e : Make(key);
    Identify(told, kind, handle, identity);
    told.standing = s;
    told.removed = false;
  }

  // The first request of an entry out: as it stands.
  static void Asked(Entry& e) {
    e.overtaken = 0;
    e.told = false;
    e.asked = e.standing;
  }

  static void Hold(Entry& e) {
    e.standing = Standing::kIn;
    e.removed = false;
  }

  // ---- the blocks' lists

  // A request of a block as it arrives: resolved to its frame and EO name, checked.
  SentBlock Requested(FormRequest r, int64_t frame, int32_t header) {
    SentBlock sent;
    sent.header = header;
    sent.item = ItemOf(header);
    sent.key.frame = FrameOfItem(sent.item, frame);
    sent.key.name = BlockName(header);
    const char* function = FunctionOf(r);
    // A header that gives no EO name (a freed one, or no libacp in the process) is
    // not checked: the form knows no block by it.
    if (sent.key.name.text[0] == '\0') return sent;
    Entry* e = Resolve(sent.key, sent.item);
    if (e != nullptr && !ListedOnce(*e)) {
      Misfit(function, 0, header, sent.key.name, "is listed twice in one call");
    } else if (e != nullptr && e->removalsOut > 0) {
      Misfit(function, 0, header, sent.key.name, "is being removed (its smeo_deleteblks is out)");
    } else {
      const Standing s = e != nullptr ? e->standing : Standing::kOut;
      const char* why = nullptr;
      if (s == Standing::kOut && r != FormRequest::kAdd)
        why = "is not held";
      else if (r == FormRequest::kAdd && s == Standing::kIn)
        why = "is held";
      else if (r == FormRequest::kAdd && s == Standing::kExcluded)
        why = "is held (excluded)";
      else if (r == FormRequest::kInclude && s == Standing::kIn)
        why = "is not excluded";
      else if (r == FormRequest::kExclude && s == Standing::kExcluded)
        why = "is excluded already";
      else if (r == FormRequest::kEOOnly && s == Standing::kExcluded)
        why = "is excluded";
      if (why != nullptr) Misfit(function, 0, header, sent.key.name, why);
    }
    if (r == FormRequest::kAdd && e == nullptr) {
      // An addition makes its entry, so that a removal while it is out finds it.
      e = &Make(sent.key);
      e->listedIn = f.listings;
    }
    if (e == nullptr) return sent;
    Identify(*e, 0, header, sent.item);
    if (e->requestsOut++ == 0) Asked(*e);
    sent.entry = e;
    return sent;
  }

  // Its answer (none: the call raised or ended the thread; an EO-only request that
  // returned is answered 0) to the request that went out at `sent`.
  void Answered(FormRequest r, const SentBlock& b, uint64_t sent, const int32_t* result) {
    Entry* e = b.entry;
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      // A removal that went out during the call stands, whatever the answer; a
      // request sent after it is answered as its own.
      if (e->overtaken > sent) result = nullptr;
    }
    if (result != nullptr) Settle(r, b, e, *result);
    Tidy(e);
  }

  // Moves the block by its answer.
  void Settle(FormRequest r, const SentBlock& b, Entry* e, int32_t result) {
    if (result == 0) {
      if (r == FormRequest::kAdd) {
        if (e != nullptr) Hold(*e);
      } else if (e != nullptr && e->told && e->asked != Standing::kOut) {
        // The form was told of the block while its request was out (the engine's
        // word): the answer says what the form holds, from where it was sent (a
        // block of unknown standing sent an edit, an update or an EO-only request
        // stays unknown).
        e->standing = r == FormRequest::kInclude   ? Standing::kIn
                      : r == FormRequest::kExclude ? Standing::kExcluded
                                                   : e->asked;
        e->removed = false;
      } else if (e != nullptr && e->standing != Standing::kOut) {
        if (r == FormRequest::kInclude) e->standing = Standing::kIn;
        if (r == FormRequest::kExclude) e->standing = Standing::kExcluded;
      }
      return;
    }
    const bool failure = result > 0 && (result < 14 || (result == 14 && r != FormRequest::kEdit));
    if (!failure || b.key.name.text[0] == '\0') return;
    Entry& failed = e != nullptr ? *e : Make(b.key);
    if (e == nullptr) Identify(failed, 0, b.header, b.item);
    failed.standing = Standing::kUnknown;
    failed.removed = false;
  }

  // ---- the global objects

  // A global object's flag against what the form holds of it: 1 (added) only while
  // the form holds it, 0 or 3 only while it does not.
  void CheckFlag(const char* function, int64_t kind, int64_t object, const Name& name, const Entry* e) {
    if (e != nullptr && (e->requestsOut > 0 || e->removalsOut > 0)) return;
    const Standing s = e != nullptr ? e->standing : Standing::kOut;
    if (s == Standing::kUnknown) return;
    const int64_t flag = ObjectFlag(kind, object);
    if (flag == 1 && s == Standing::kOut)
      Misfit(function, kind, object, name, "reads flag 1 (added), and the form does not hold it");
    else if ((flag == 0 || flag == 3) && s != Standing::kOut)
      Misfit(function, kind, object, name,
             flag == 0 ? "reads flag 0 (not in the EO form), and the form holds it"
                       : "reads flag 3 (not added), and the form holds it");
  }

  void ObjectRequested(int64_t kind, int64_t object) {
    const Key key{LibraryFrame(Top()), ObjectName(kind, object)};
    const int64_t identity = ObjectIdentity(kind, object);
    Entry* e = Resolve(key, identity);
    const char* function = AddFunctionOf(kind);
    if (e != nullptr && !ListedOnce(*e))
      Misfit(function, kind, object, key.name, "is listed twice in one call");
    else if (e != nullptr && e->removalsOut > 0)
      Misfit(function, kind, object, key.name, "is being removed (its smeo_deleteblks is out)");
    else if (e != nullptr && e->standing == Standing::kIn)
      Misfit(function, kind, object, key.name, "is held");
    else if (const int64_t flag = ObjectFlag(kind, object); flag > 0)
      Misfit(function, kind, object, key.name,
             flag == 1 ? "reads flag 1 (added)" : "does not read flag 0 (not in the EO form)");
    if (e == nullptr) e = &Make(key);
    e->listedIn = f.listings;
    Identify(*e, kind, object, identity);
    if (e->requestsOut++ == 0) Asked(*e);
  }

  // Its answer: met by the object (its addition's entry), renamed or not.
  void ObjectAnswered(int64_t kind, int64_t object, const int32_t* result) {
    const int64_t identity = ObjectIdentity(kind, object);
    Entry* e = Identified(identity);
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      if (e->overtaken != 0) result = nullptr;
    }
    if (result != nullptr && (*result == 0 || (*result > 0 && *result <= 14))) {
      if (e == nullptr) {
        e = &Make(Key{LibraryFrame(Top()), ObjectName(kind, object)});
        Identify(*e, kind, object, identity);
      }
      if (*result == 0)
        Hold(*e);
      else
        e->standing = Standing::kUnknown;
    }
    Tidy(e);
  }

  // ---- removals

  // True when smeo_blkfind answered the name found in the frame lately.
  bool FoundByBlkfind(int64_t frame, const Name& name) const {
    for (const Form::Found& found : f.found)
      if (found.set && found.frame == frame && found.name == name) return true;
    return false;
  }

  // What a name sent under a frame names: it is looked up in the top and in the
  // containers noted under the frame, each that may hold the frame now, and, when
  // none of them files a block by the name, in the containers that file the items
  // of the blocks the form keeps under the frame (a container no call was given,
  // its frame set explicitly, is known only by them).
  Placed Place(int64_t frame, const Name& name) {
    Keys cntrs;
    const int64_t top = Top();
    if (top != 0 && MayHoldFrame(top, frame)) cntrs.push_back(top);
    auto [first, last] = f.containersByFrame.equal_range(frame);
    for (auto it = first; it != last; ++it)
      if (it->second != top && IsContainer(it->second) && MayHoldFrame(it->second, frame))
        cntrs.push_back(it->second);
    Placed none;
    auto placeIn = [&](std::size_t from) {
      for (std::size_t i = from; i < cntrs.size(); ++i) {
        const Placed p = PlaceIn(cntrs[i], name);
        if (p.block != 0) return p;
        if (p.container) none.container = true;
        if (none.item == 0) none.item = p.item;
      }
      return none;
    };
    if (const Placed p = placeIn(0); p.block != 0) return p;
    const std::size_t noted = cntrs.size();
    for (const auto& [key, e] : f.entries) {
      if (key.frame != frame || e.kind != 0 || e.identity == 0 || vxs_record_serial(e.identity) != e.serial) continue;
      const int64_t c = Word(e.identity, kItemCntrWord);
      bool tried = !IsContainer(c) || !MayHoldFrame(c, frame);
      for (std::size_t i = 0; i < cntrs.size() && !tried; ++i) tried = cntrs[i] == c;
      if (!tried) cntrs.push_back(c);
    }
    return placeIn(noted);
  }

  // The entry a removal by name finds: the one held (or unknown, or with a request
  // out) under its frame and name, as named now: one renamed away from the name is
  // re-keyed first. When none is held there, a block held that the name places
  // (Place) is named again, else, unless the name places a container, every entry
  // held (a rename, or a prefix that came or went, may have moved a name there).
  // The entry found is out until the removal returns. None found: a removal of a
  // block not held, or of a global object, or of what smeo_blkfind found (a
  // container).
  void RemovalBegins(int64_t frame, const char* text, RemovalOut& out) {
    if (std::strlen(text) >= kNameRoom) return;  // longer than any EO name: none kept
    Key key;
    key.frame = frame;
    key.name.Set(text);
    Entry* e = Find(key);
    if (e != nullptr && Live(*e) && Renamed(e)) e = Find(key);
    Placed placed;
    if (e == nullptr || !Live(*e)) {
      placed = Place(frame, key.name);
      Entry* held = placed.block != 0 ? Identified(ItemOf(placed.block)) : nullptr;
      // A block no header names is the item the name places, named by the library
      // as it is filed now: its entry takes the removal's key.
      Entry* headless = placed.block == 0 && placed.item != 0 ? Identified(placed.item) : nullptr;
      if (held != nullptr && Live(*held) && StillItself(*held))
        Renamed(held);
      else if (headless != nullptr && Live(*headless) && !StillItself(*headless) &&
               vxs_record_serial(placed.item) == headless->serial)
        Rekey(headless, key);
      else if (!placed.container)
        RenameAllHeld();
      e = Find(key);
    }
    if (e == nullptr || !Live(*e)) {
      NoneFound(key, e, placed);
      return;
    }
    if (!ListedOnce(*e)) {
      Misfit("smeo_deleteblks", *e, "is listed twice in one call");
      return;
    }
    if (e->kind != 0) CheckFlag("smeo_deleteblks", e->kind, ObjectNow(*e), key.name, e);
    if (e->removalsOut > 0) Misfit("smeo_deleteblks", *e, "is removed while its removal is out");
    try {
      out.found.push_back(e);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    ++e->removalsOut;
  }

  // A removal that found nothing the form holds (e: what the form keeps under the
  // key, out of the form): a block removed before and not added since, a global
  // object, a container, or a block placed by its name (Place) that the form never
  // held are told apart; a name placed nowhere is not checked.
  void NoneFound(const Key& key, const Entry* e, const Placed& placed) {
    if (e != nullptr && e->removed && e->kind == 0) {
      Misfit("smeo_deleteblks", *e, "is removed again (not added since its removal)");
      return;
    }
    int64_t kind = 0, object = 0;
    if (ObjectNamed(key.name, &kind, &object)) {
      // The library sends a global object's removal whatever the object's flag
      // says: one the form does not hold must not read added.
      CheckFlag("smeo_deleteblks", kind, object, key.name, e);
      return;
    }
    if (FoundByBlkfind(key.frame, key.name) || placed.block == 0) return;
    const auto [a, b] = RemovedBits(key.frame, key.name);
    const bool before = (f.removedFilter[a / 64] >> (a % 64) & 1) != 0 && (f.removedFilter[b / 64] >> (b % 64) & 1) != 0;
    Misfit("smeo_deleteblks", 0, placed.block, key.name,
           before ? "is not held (removed before and not added since, as the form no longer keeps)"
                  : "is not held (never held)");
  }

  // Notes an entry removed, and forgets the oldest removed ones past kRemovedKept
  // that are still out of the form with nothing of theirs out.
  void Removed(Entry* e) {
    if (e->kind == 0) {
      const auto [a, b] = RemovedBits(e->key.frame, e->key.name);
      f.removedFilter[a / 64] |= uint64_t{1} << (a % 64);
      f.removedFilter[b / 64] |= uint64_t{1} << (b % 64);
    }
    try {
      f.removedOrder.push_back(e->key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    while (f.removedOrder.size() > kRemovedKept) {
      Entry* old = Find(f.removedOrder.front());
      f.removedOrder.pop_front();
      if (old != nullptr && old != e && old->removed && old->standing == Standing::kOut && Erasable(*old)) Erase(old);
    }
  }

  void RemovalEnds(const RemovalOut& out, bool returned) {
    for (Entry* e : out.found) {
      if (e->removalsOut > 0) --e->removalsOut;
      if (!returned) continue;
      if (e->requestsOut > 0) e->overtaken = out.sent;
      e->standing = Standing::kOut;
      if (!e->removed) Removed(e);
      e->removed = true;
    }
  }

  // ---- containers

  template <class Index, class K>
  static void Unindex(Index& index, K key, int64_t cntr) {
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

// The key and identity a block header resolves to as it stands: its EO name, its
// container's frame as the library takes it, its item.
Key BlockKey(int32_t header, int64_t* item) {
  *item = ItemOf(header);
  Key key;
  key.name = BlockName(header);
  key.frame = FrameOfItem(*item, 0);
  return key;
}

Key ObjectKey(int64_t kind, int64_t object) {
  Key key;
  key.name = ObjectName(kind, object);
  key.frame = LibraryFrame(Top());
  return key;
}

// What the form holds under a key, or of what identity names (re-keyed nowhere).
Standing StandingOf(Locked& h, const Key& key, int64_t identity) {
  if (const Entry* e = h.Find(key); e != nullptr && Locked::Live(*e)) return e->standing;
  if (const Entry* e = h.Identified(identity); e != nullptr && Locked::Live(*e) && Locked::StillItself(*e))
    return e->standing;
  return Standing::kOut;
}

}  // namespace

void TellForm(int32_t blockHeader, Standing s) {
  WithForm([&](Locked& h) {
    int64_t item = 0;
    const Key key = BlockKey(blockHeader, &item);
    if (key.name.text[0] != '\0') h.Tell(key, 0, blockHeader, item, s);
  });
}

Standing FormOf(int32_t blockHeader) {
  Standing s = Standing::kOut;
  WithForm([&](Locked& h) {
    int64_t item = 0;
    const Key key = BlockKey(blockHeader, &item);
    if (key.name.text[0] != '\0') s = StandingOf(h, key, item);
  });
  return s;
}

void TellObject(int64_t kind, int64_t object, Standing s) {
  WithForm([&](Locked& h) { h.Tell(ObjectKey(kind, object), kind, object, ObjectIdentity(kind, object), s); });
}

Standing FormOfObject(int64_t kind, int64_t object) {
  Standing s = Standing::kOut;
  WithForm([&](Locked& h) { s = StandingOf(h, ObjectKey(kind, object), ObjectIdentity(kind, object)); });
  return s;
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
  f.byIdentity.clear();
  f.removedOrder.clear();
  std::fill(std::begin(f.removedFilter), std::end(f.removedFilter), 0);
  for (Form::Found& found : f.found) found.set = false;
  f.containers.clear();
  f.containersByFrame.clear();
  f.containersByName.clear();
  ++f.epoch;  // the calls out touch no entry of the form forgotten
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
  uint64_t token = 0;
  if (list == nullptr || count <= 0) return token;
  WithForm([&](Locked& h) {
    ++h.f.listings;
    std::size_t slot = 0;
    while (slot < h.f.calls.size() && h.f.calls[slot].out) ++slot;
    try {
      if (slot == h.f.calls.size()) h.f.calls.emplace_back();
      h.f.calls[slot].blocks.reserve(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    CallOut& call = h.f.calls[slot];
    call.blocks.clear();
    call.epoch = h.f.epoch;
    for (int32_t i = 0; i < count; ++i) call.blocks.push_back(h.Requested(request, frame, list[i]));
    call.sent = ++h.f.sent;
    call.out = true;
    token = slot + 1;
  });
  return token;
}

void FormAnswered(uint64_t token, FormRequest request, const int32_t* results) noexcept {
  if (token == 0) return;
  Form& f = F();
  try {
    Locked h(f);
    if (token > f.calls.size() || !f.calls[token - 1].out) return;
    CallOut& call = f.calls[token - 1];
    if (!f.lost && call.epoch == f.epoch) {
      try {
        for (std::size_t i = 0; i < call.blocks.size(); ++i) {
          const int32_t* result = results == nullptr                    ? nullptr
                                  : request == FormRequest::kEOOnly ? results
                                                                    : &results[i];
          h.Answered(request, call.blocks[i], call.sent, result);
        }
      } catch (const Lost&) {
        f.lost = true;
      } catch (const std::bad_alloc&) {
        f.lost = true;
      }
    }
    call.out = false;
    if (call.blocks.capacity() > kCallRoomKept) std::vector<SentBlock>().swap(call.blocks);
  } catch (...) {
    // The mutex could not be taken: the request's blocks stay as they are.
  }
}

void FormObjectRequested(int64_t kind, int64_t object) noexcept {
  WithForm([&](Locked& h) {
    ++h.f.listings;
    h.ObjectRequested(kind, object);
  });
}

void FormObjectsRequested(int64_t kind, const int32_t* list, int32_t count) noexcept {
  if (list == nullptr) return;
  WithForm([&](Locked& h) {
    ++h.f.listings;
    for (int32_t i = 0; i < count; ++i) h.ObjectRequested(kind, list[i]);
  });
}

void FormObjectAnswered(int64_t kind, int64_t object, const int32_t* result) noexcept {
  WithForm([&](Locked& h) { h.ObjectAnswered(kind, object, result); });
}

uint64_t FormRemovalBegins(int64_t frame, int32_t count, const char* const* names) noexcept {
  uint64_t token = 0;
  if (names == nullptr) return token;
  WithForm([&](Locked& h) {
    ++h.f.listings;
    RemovalOut out;
    out.epoch = h.f.epoch;
    for (int32_t i = 0; i < count; ++i)
      if (names[i] != nullptr) h.RemovalBegins(frame, names[i], out);
    if (out.found.empty()) return;
    out.sent = ++h.f.sent;
    const uint64_t t = h.f.nextToken++;
    try {
      h.f.removals.emplace(t, std::move(out));
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    token = t;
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
    if (!f.lost && it->second.epoch == f.epoch) {
      try {
        h.RemovalEnds(it->second, returned);
      } catch (const Lost&) {
        f.lost = true;
      } catch (const std::bad_alloc&) {
        f.lost = true;
      }
    }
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
