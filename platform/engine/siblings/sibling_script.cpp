#include "platform/engine/siblings/sibling_script.h"

#include <dlfcn.h>

#include <atomic>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <unordered_map>
#include <utility>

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
constexpr std::size_t kMisfitsKept = 100;
constexpr int64_t kObjectKinds = int64_t{1} << 40;  // key of a global object: kind * this + handle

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
constexpr std::size_t kRemovedKept = 256;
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
  bool overtaken = false;   // a removal found it while a request of it was out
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
};

// One removal out: the entries it found, and whether it found each alone.
struct RemovalOut {
  std::vector<std::pair<int64_t, bool>> keys;
};

struct Form {
  std::mutex mutex;
  std::unordered_map<int64_t, Entry> entries;          // by block header, or global object key
  std::unordered_multimap<uint64_t, int64_t> byName;   // hash of the EO name -> key
  // Entries added or told since the last removal: their names are found when the
  // next removal needs them, so that an addition costs no more than its entry.
  std::vector<int64_t> unnamed;
  std::unordered_map<uint64_t, RemovalOut> removals;   // by token
  // The blocks removed, oldest first: only the latest kRemovedKept are kept once
  // out of the form (for "removed again"), so that the form is bounded by what it
  // holds however many blocks a long program adds and removes.
  std::deque<int64_t> removedOrder;
  uint64_t nextToken = 1;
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

  Entry* Find(int64_t key) {
    auto it = f.entries.find(key);
    return it != f.entries.end() ? &it->second : nullptr;
  }

  Entry& Make(int64_t key) {
    try {
      return f.entries[key];
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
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

  // The entry's name is found again at the next removal.
  void Rename(int64_t key, Entry& e) {
    Unfile(key, e);
    if (e.unnamed) return;
    try {
      f.unnamed.push_back(key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    e.unnamed = true;
  }

  // Files every entry whose name is to be found under the name it has now.
  void NameAll() {
    for (int64_t key : f.unnamed) {
      Entry* e = Find(key);
      if (e == nullptr || !e->unnamed) continue;
      e->unnamed = false;
      e->name = NameOfKey(key);
      if (e->name.text[0] == '\0') continue;
      try {
        f.byName.emplace(HashOf(e->name.text), key);
      } catch (const std::bad_alloc&) {
        throw Lost{};
      }
      e->named = true;
    }
    f.unnamed.clear();
  }

  // Forgets what the form holds of an entry; one with calls out keeps them, so
  // that their answers and removals still meet it.
  void Forget(int64_t key) {
    Entry* e = Find(key);
    if (e == nullptr) return;
    if (e->requestsOut > 0 || e->removalsOut > 0) {
      e->standing = Standing::kOut;
      e->removed = false;
      Rename(key, *e);
      return;
    }
    Unfile(key, *e);
    f.entries.erase(key);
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
    e.overtaken = false;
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
    Entry* e = Find(header);
    const char* function = FunctionOf(r);
    if (e != nullptr && e->removalsOut > 0) {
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
        }
      }
    }
    if (r == FormRequest::kAdd) {
      Adding(header, frame);
      return;
    }
    if (e == nullptr) return;
    if (!e->frameKnown) {
      e->frameKnown = true;
      e->frame = frame;
    }
    if (e->requestsOut++ == 0) Asked(*e);
  }

  // Its answer (none: the call raised or ended the thread; an EO-only request that
  // returned is answered 0).
  void Answered(FormRequest r, int64_t frame, int32_t header, const int32_t* result) {
    Entry* e = Find(header);
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      // A removal that went out during the call stands, whatever the answer.
      if (e->overtaken) return;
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

  void ObjectRequested(int64_t kind, int64_t frame, int64_t object) {
    const int64_t key = ObjectKey(kind, object);
    Entry* e = Find(key);
    if (e != nullptr && e->removalsOut > 0)
      Misfit(AddFunctionOf(kind), key, e, "is being removed (its smeo_deleteblks is out)");
    else if (e != nullptr && e->standing == Standing::kIn)
      Misfit(AddFunctionOf(kind), key, e, "is held");
    Adding(key, frame);
  }

  void ObjectAnswered(int64_t kind, int64_t frame, int64_t object, const int32_t* result) {
    const int64_t key = ObjectKey(kind, object);
    Entry* e = Find(key);
    if (e != nullptr && e->requestsOut > 0) {
      --e->requestsOut;
      if (e->overtaken) return;
    }
    if (result == nullptr) return;
    if (*result == 0)
      Hold(key, Make(key), frame);
    else if (*result > 0 && *result <= 14)
      Make(key).standing = Standing::kUnknown;
  }

  // The entries a removal by name finds: held or unknown, or with an addition
  // out, in its frame, else in any frame. One found alone is out until the
  // removal returns; none found, a block removed before in its frame is a misfit.
  void RemovalBegins(int64_t frame, const char* text, RemovalOut& out) {
    if (std::strlen(text) >= kNameRoom) return;  // longer than any EO name: none kept
    NameAll();
    Name name;
    name.Set(text);
    std::vector<int64_t> inFrame, frameUnknown, anyFrame;
    int64_t removedBefore = 0;
    try {
      auto [first, last] = f.byName.equal_range(HashOf(name.text));
      for (auto it = first; it != last; ++it) {
        const Entry* e = Find(it->second);
        if (e == nullptr || !(e->name == name)) continue;
        const bool here = !e->frameKnown || e->frame == frame;
        if (e->standing == Standing::kOut && e->requestsOut == 0) {
          if (here && e->removed && KindOfKey(it->second) == 0) removedBefore = it->second;
          continue;
        }
        (!e->frameKnown ? frameUnknown : e->frame == frame ? inFrame : anyFrame).push_back(it->second);
      }
      // The blocks known in its frame first, then those whose frame is not known
      // (told by a test), then any.
      const std::vector<int64_t>& found =
          !inFrame.empty() ? inFrame : !frameUnknown.empty() ? frameUnknown : anyFrame;
      for (int64_t key : found) out.keys.emplace_back(key, found.size() == 1);
      if (found.empty() && removedBefore != 0)
        Misfit("smeo_deleteblks", removedBefore, name, "is removed again (not added since its removal)");
      if (found.size() != 1) return;
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    const int64_t key = out.keys.back().first;
    Entry& e = *Find(key);
    if (e.removalsOut > 0) Misfit("smeo_deleteblks", key, name, "is removed while its removal is out");
    ++e.removalsOut;
  }

  // Notes a block removed, and forgets the oldest removed ones past kRemovedKept
  // that are still out of the form with nothing of theirs out.
  void Removed(int64_t key) {
    try {
      f.removedOrder.push_back(key);
    } catch (const std::bad_alloc&) {
      throw Lost{};
    }
    while (f.removedOrder.size() > kRemovedKept) {
      const int64_t old = f.removedOrder.front();
      f.removedOrder.pop_front();
      const Entry* e = Find(old);
      if (e != nullptr && e->removed && e->standing == Standing::kOut && e->requestsOut == 0 && e->removalsOut == 0)
        Forget(old);
    }
  }

  void RemovalEnds(const RemovalOut& out, bool returned) {
    for (const auto& [key, alone] : out.keys) {
      Entry* e = Find(key);
      if (e == nullptr) continue;
      if (alone && e->removalsOut > 0) --e->removalsOut;
      if (!returned) continue;
      if (e->requestsOut > 0) e->overtaken = true;
      if (alone) {
        e->standing = Standing::kOut;
        if (!e->removed) Removed(key);
        e->removed = true;
      } else if (e->standing != Standing::kOut) {
        e->standing = Standing::kUnknown;
      }
    }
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
    if (Entry* e = h.Find(blockHeader); e != nullptr && e->requestsOut > 0) e->told = true;
    if (s == Standing::kOut) {
      h.Forget(blockHeader);
      return;
    }
    Entry& e = h.Make(blockHeader);
    e.standing = s;
    e.removed = false;
    e.frameKnown = false;
    h.Rename(blockHeader, e);
  });
}

Standing FormOf(int32_t blockHeader) {
  Form& f = F();
  std::lock_guard<std::mutex> lock(f.mutex);
  auto it = f.entries.find(blockHeader);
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

void FormRequested(FormRequest request, int64_t frame, const int32_t* list, int32_t count) noexcept {
  if (list == nullptr) return;
  WithForm([&](Locked& h) {
    for (int32_t i = 0; i < count; ++i) h.Requested(request, frame, list[i]);
  });
}

void FormAnswered(FormRequest request, int64_t frame, const int32_t* list, const int32_t* results,
                  int32_t count) noexcept {
  if (list == nullptr) return;
  WithForm([&](Locked& h) {
    for (int32_t i = 0; i < count; ++i) {
      const int32_t* result = results == nullptr ? nullptr : request == FormRequest::kEOOnly ? results : &results[i];
      h.Answered(request, frame, list[i], result);
    }
  });
}

void FormObjectRequested(int64_t kind, int64_t frame, int64_t object) noexcept {
  WithForm([&](Locked& h) { h.ObjectRequested(kind, frame, object); });
}

void FormObjectAnswered(int64_t kind, int64_t frame, int64_t object, const int32_t* result) noexcept {
  WithForm([&](Locked& h) { h.ObjectAnswered(kind, frame, object, result); });
}

uint64_t FormRemovalBegins(int64_t frame, int32_t count, const char* const* names) noexcept {
  uint64_t token = 0;
  if (names == nullptr) return token;
  WithForm([&](Locked& h) {
    RemovalOut out;
    for (int32_t i = 0; i < count; ++i)
      if (names[i] != nullptr) h.RemovalBegins(frame, names[i], out);
    if (out.keys.empty()) return;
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

}  // namespace vxsib
