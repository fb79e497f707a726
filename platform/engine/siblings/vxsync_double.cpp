// Test double of vxsync, the sibling library that keeps the EO form. Every function
// records its call in the engine stand-in's trace (library "vxsync", or
// "vxsync-partial" for the build that leaves most functions out) while recording
// is on, runs its hook and answers from the script (sibling_script.h). The
// functions that change the EO form (the block lists, the global objects' additions
// and the removal) check each request against the form the script keeps as it
// arrives, before the hook, and move the form by what they answered after it; every
// function given a frame or a container's dotted name checks, as it arrives, that
// neither is a container's that went.
//
// Trace of each function: ints in argument order (pointed-to values as found on
// entry), texts the NUL-terminated texts, arrays {list} for list functions.
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_abi.h"
#include "platform/engine/siblings/sibling_script.h"

namespace {

#ifdef VXSYNC_PARTIAL
constexpr const char* kLibrary = "vxsync-partial";
#else
constexpr const char* kLibrary = "vxsync";
#endif

std::string Text(const char* s) { return s != nullptr ? std::string(s) : std::string(); }

std::vector<int64_t> List(const int32_t* list, int32_t count) {
  std::vector<int64_t> out;
  if (list != nullptr)
    for (int32_t i = 0; i < count; ++i) out.push_back(list[i]);
  return out;
}

// A list argument as it is recorded.
struct ListArg {
  const int32_t* list;
  int32_t count;
};

// Records the call when recording is on (the arguments are only turned into an
// entry then).
void Trace(const char* function, std::initializer_list<int64_t> ints, std::initializer_list<const char*> texts = {},
           const ListArg* list = nullptr) {
  vxeo::TraceRecord(kLibrary, function, [&](vxeo::TraceEntry& e) {
    e.ints = ints;
    for (const char* t : texts) e.texts.push_back(Text(t));
    if (list != nullptr) e.arrays.push_back(List(list->list, list->count));
  });
}

// Records the call, then runs the function's hook.
void Record(const char* function, std::initializer_list<int64_t> ints,
            std::initializer_list<const char*> texts = {}, const ListArg* list = nullptr) {
  Trace(function, ints, texts, list);
  vxsib::RunHook(function);
}

// What a call is sent under, checked against the containers the form notes as it
// arrives: a frame, a container, a container's dotted name.
struct Under {
  int64_t frame;
  int64_t cntr = 0;
  const char* name = nullptr;
};

// Records the call, checks what it is sent under, then runs the function's hook.
void Record(const char* function, const Under& under, std::initializer_list<int64_t> ints,
            std::initializer_list<const char*> texts = {}) {
  Trace(function, ints, texts);
  vxsib::FormCall(function, under.frame, under.cntr, under.name);
  vxsib::RunHook(function);
}

// A container given to a _c function as its object: type -1.
[[maybe_unused]] int64_t CntrOf(int64_t object, int32_t type) { return type == -1 ? object : 0; }

[[maybe_unused]] void Results(const char* function, const int32_t* list, int32_t* results, int32_t count) {
  if (list == nullptr || results == nullptr) return;
  for (int32_t i = 0; i < count; ++i) results[i] = vxsib::Result(function, list[i]);
}

// A block list that changes the EO form: recorded, checked against the form, its
// hook run, answered, and the form moved by the answers (by none when the hook
// raises or ends the thread).
[[maybe_unused]] void Blocks(const char* function, vxsib::FormRequest request, int64_t frame, int32_t* list,
                             int32_t* results, int32_t count, std::initializer_list<int64_t> ints) {
  const ListArg arg{list, count};
  Trace(function, ints, {}, &arg);
  vxsib::FormCall(function, frame, 0, nullptr);
  struct Call {
    vxsib::FormRequest request;
    uint64_t token;
    const int32_t* results = nullptr;
    ~Call() { vxsib::FormAnswered(token, request, results); }
  } call{request, vxsib::FormRequested(request, frame, list, count)};
  vxsib::RunHook(function);
  Results(function, list, results, count);
  // An EO-only request has no results: one that returned is answered 0 for all.
  static constexpr int32_t kReturned = 0;
  call.results = request != vxsib::FormRequest::kEOOnly ? results : &kReturned;
}

// The end of a global object's addition, however its call ends: the form moved
// by its answer, or by none.
struct ObjectCall {
  int64_t kind;
  int64_t object;
  const int32_t* result = nullptr;
  ~ObjectCall() { vxsib::FormObjectAnswered(kind, object, result); }
};

// A list of global objects added (utilities, reactions), as the blocks are.
[[maybe_unused]] void ObjectList(const char* function, int64_t kind, int64_t frame, int32_t* list, int32_t* results,
                                 int32_t count) {
  const ListArg arg{list, count};
  Trace(function, {frame, count}, {}, &arg);
  vxsib::FormCall(function, frame, 0, nullptr);
  struct Call {
    int64_t kind;
    const int32_t* list;
    int32_t count;
    const int32_t* results = nullptr;
    ~Call() {
      for (int32_t i = 0; i < count; ++i)
        vxsib::FormObjectAnswered(kind, list[i], results != nullptr ? &results[i] : nullptr);
    }
  } call{kind, list, list != nullptr ? count : 0};
  vxsib::FormObjectsRequested(kind, list, call.count);
  vxsib::RunHook(function);
  Results(function, list, results, count);
  call.results = results;
}

// One global object added (the global parameters, the stream price).
[[maybe_unused]] void Object(const char* function, int64_t kind, int64_t frame, int64_t object, int32_t* result) {
  Trace(function, {frame, object});
  vxsib::FormCall(function, frame, 0, nullptr);
  int32_t answer = 0;  // outlives the call's end
  ObjectCall call{kind, object};
  vxsib::FormObjectRequested(kind, object);
  vxsib::RunHook(function);
  answer = static_cast<int32_t>(vxsib::Answer(function, object));
  if (result != nullptr) *result = answer;
  call.result = &answer;
}

}  // namespace

extern "C" {

// Present in both builds.
SIBLING_API int64_t smeo_get_cntrframe(int32_t cntr, int32_t zero) {
  Record("smeo_get_cntrframe", {cntr, zero});
  const int64_t frame = vxsib::Frame(cntr);
  vxsib::FormFrameOf(cntr, frame);
  return frame;
}

SIBLING_API int64_t smeo_getEOSim(int64_t frame) {
  Record("smeo_getEOSim", Under{frame}, {frame});
  return vxsib::EOSim();
}

SIBLING_API void smeo_conn_unapply(int64_t frame, int32_t* unapplied, int64_t parentFrame,
                                   int32_t* parentUnapplied) {
  Record("smeo_conn_unapply", Under{frame}, {frame, unapplied != nullptr ? *unapplied : 0, parentFrame,
                               parentUnapplied != nullptr ? *parentUnapplied : 0});
  if (unapplied != nullptr && vxsib::Unapplied() != 0) *unapplied = vxsib::Unapplied();
}

SIBLING_API void smeo_conn_reapply(int64_t frame, int32_t* unapplied) {
  Record("smeo_conn_reapply", Under{frame}, {frame, unapplied != nullptr ? *unapplied : 0});
}

SIBLING_API int32_t smeo_blkfind(int64_t frame, const char* name) {
  Record("smeo_blkfind", Under{frame}, {frame}, {name});
  const auto found = static_cast<int32_t>(vxsib::NamedAnswer("smeo_blkfind", name != nullptr ? name : ""));
  if (found != 0) vxsib::FormFound(frame, name);
  return found;
}

#ifndef VXSYNC_PARTIAL

SIBLING_API void smeo_updateconn(int64_t frame, int32_t after, int64_t connections,
                                 const char* name) {
  Record("smeo_updateconn", Under{frame, 0, name}, {frame, after, connections}, {name});
}

SIBLING_API void smeo_editblocks(int64_t frame, int32_t* list, int32_t* results, int32_t count) {
  Blocks("smeo_editblocks", vxsib::FormRequest::kEdit, frame, list, results, count, {frame, count});
}

SIBLING_API void smeo_addvelmorablks(int64_t frame, int32_t* list, int32_t* results,
                                     int32_t count) {
  Blocks("smeo_addvelmorablks", vxsib::FormRequest::kAdd, frame, list, results, count, {frame, count});
}

SIBLING_API void smeo_updateblocks(int64_t frame, int32_t* list, int32_t* results, int32_t count) {
  Blocks("smeo_updateblocks", vxsib::FormRequest::kUpdate, frame, list, results, count, {frame, count});
}

SIBLING_API void smeo_addvelmorautils(int64_t frame, int32_t* list, int32_t* results,
                                      int32_t count) {
  ObjectList("smeo_addvelmorautils", 102, frame, list, results, count);
}

SIBLING_API void smeo_addvelmorarxns(int64_t frame, int32_t* list, int32_t* results,
                                     int32_t count) {
  ObjectList("smeo_addvelmorarxns", 100, frame, list, results, count);
}

SIBLING_API void smeo_includeblks(int64_t frame, int32_t* list, int32_t* results, int32_t count,
                                  int32_t include) {
  Blocks("smeo_includeblks", include != 0 ? vxsib::FormRequest::kInclude : vxsib::FormRequest::kExclude, frame, list,
         results, count, {frame, count, include});
}

SIBLING_API void smeo_eoonlyblocks(int64_t frame, int32_t* list, int32_t count) {
  Blocks("smeo_eoonlyblocks", vxsib::FormRequest::kEOOnly, frame, list, nullptr, count, {frame, count});
}

SIBLING_API int32_t smeo_queryAutoComp(int32_t blockHeader) {
  Record("smeo_queryAutoComp", {blockHeader});
  return static_cast<int32_t>(vxsib::Answer("smeo_queryAutoComp", blockHeader));
}

SIBLING_API void smeo_inalias_c(int64_t frame, int64_t cntr, const char* name) {
  Record("smeo_inalias_c", Under{frame, cntr, name}, {frame, cntr}, {name});
}

SIBLING_API void smeo_queryalias_c(int64_t frame, int64_t cntr, const char* name) {
  Record("smeo_queryalias_c", Under{frame, cntr, name}, {frame, cntr}, {name});
}

SIBLING_API void smeo_initivar_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_initivar_c", Under{frame, CntrOf(object, type), name}, {frame, object, type}, {name});
}

SIBLING_API void smeo_initport_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_initport_c", Under{frame, CntrOf(object, type), name}, {frame, object, type}, {name});
}

SIBLING_API void smeo_queryivar_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_queryivar_c", Under{frame, CntrOf(object, type), name}, {frame, object, type}, {name});
}

SIBLING_API void smeo_queryport_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_queryport_c", Under{frame, CntrOf(object, type), name}, {frame, object, type}, {name});
}

SIBLING_API void smeo_flipspec_c(int64_t frame, int64_t object, const char* name, int32_t type) {
  Record("smeo_flipspec_c", Under{frame, 0, name}, {frame, object, type}, {name});
}

SIBLING_API void smeo_queryspgr_c(int64_t frame, int64_t object, const char* name, int32_t type) {
  Record("smeo_queryspgr_c", Under{frame, 0, name}, {frame, object, type}, {name});
}

SIBLING_API int64_t smeo_updateobj_c(int64_t frame, int64_t objective, const char* name) {
  Record("smeo_updateobj_c", Under{frame, 0, name}, {frame, objective}, {name});
  return vxsib::Answer("smeo_updateobj_c", objective);
}

SIBLING_API void smeo_querycon_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_querycon_c", Under{frame, 0, name}, {frame, object}, {name});
}

SIBLING_API void smeo_queryobj_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_queryobj_c", Under{frame, 0, name}, {frame, object}, {name});
}

SIBLING_API void smeo_createobj_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_createobj_c", Under{frame, 0, name}, {frame, object}, {name});
}

SIBLING_API void smeo_conn_reprocess(int64_t frame) { Record("smeo_conn_reprocess", Under{frame}, {frame}); }

SIBLING_API void smeo_show_problems(int64_t frame) { Record("smeo_show_problems", Under{frame}, {frame}); }

SIBLING_API int64_t smeo_ineoconv_cb(int64_t zero, int64_t frame) {
  Record("smeo_ineoconv_cb", Under{frame}, {zero, frame});
  return vxsib::Answer("smeo_ineoconv_cb", frame);
}

SIBLING_API void smeo_addglobalparms(int64_t frame, int64_t object, int32_t* result) {
  Object("smeo_addglobalparms", 103, frame, object, result);
}

SIBLING_API void smeo_addstreamprice(int64_t frame, int64_t object, int32_t* result) {
  Object("smeo_addstreamprice", 101, frame, object, result);
}

// Trace: ints {frame, count}; texts {each name}. The blocks the names find in the
// EO form are out from entry, before the hook, until the return.
SIBLING_API void smeo_deleteblks(int64_t frame, int32_t count, const char* const* names) {
  vxeo::TraceRecord(kLibrary, "smeo_deleteblks", [&](vxeo::TraceEntry& e) {
    e.ints = {frame, count};
    if (names != nullptr)
      for (int32_t i = 0; i < count; ++i) e.texts.push_back(Text(names[i]));
  });
  vxsib::FormCall("smeo_deleteblks", frame, 0, nullptr);
  // Ends the removal however the hook leaves: a hook that raises or ends the thread
  // (as the failure tests' hooks do) leaves the blocks as they were.
  struct Out {
    uint64_t token;
    bool returned = false;
    ~Out() { vxsib::FormRemovalEnds(token, returned); }
  } out{vxsib::FormRemovalBegins(frame, count, names)};
  vxsib::RunHook("smeo_deleteblks");
  out.returned = true;
}

SIBLING_API void smeo_addtasks(int64_t cntr, int64_t frame) {
  Record("smeo_addtasks", Under{frame, cntr}, {cntr, frame});
}

#endif  // VXSYNC_PARTIAL

}  // extern "C"
