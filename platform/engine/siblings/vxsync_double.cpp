// Test double of vxsync, the sibling library that keeps the EO form. Every function
// records its call in the engine stand-in's trace (library "vxsync", or
// "vxsync-partial" for the build that leaves most functions out) while recording
// is on, runs its hook and answers from the script (sibling_script.h).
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
// entry then), then runs the function's hook.
void Record(const char* function, std::initializer_list<int64_t> ints,
            std::initializer_list<const char*> texts = {}, const ListArg* list = nullptr) {
  vxeo::TraceRecord(kLibrary, function, [&](vxeo::TraceEntry& e) {
    e.ints = ints;
    for (const char* t : texts) e.texts.push_back(Text(t));
    if (list != nullptr) e.arrays.push_back(List(list->list, list->count));
  });
  vxsib::RunHook(function);
}

[[maybe_unused]] void Results(const char* function, const int32_t* list, int32_t* results, int32_t count) {
  if (list == nullptr || results == nullptr) return;
  for (int32_t i = 0; i < count; ++i) results[i] = vxsib::Result(function, list[i]);
}

[[maybe_unused]] void Blocks(const char* function, int64_t frame, int32_t* list, int32_t* results, int32_t count) {
  const ListArg arg{list, count};
  Record(function, {frame, count}, {}, &arg);
  Results(function, list, results, count);
}

}  // namespace

extern "C" {

// Present in both builds.
SIBLING_API int64_t smeo_get_cntrframe(int32_t cntr, int32_t zero) {
  Record("smeo_get_cntrframe", {cntr, zero});
  return vxsib::Frame(cntr);
}

SIBLING_API int64_t smeo_getEOSim(int64_t frame) {
  Record("smeo_getEOSim", {frame});
  return vxsib::EOSim();
}

SIBLING_API void smeo_conn_unapply(int64_t frame, int32_t* unapplied, int64_t parentFrame,
                                   int32_t* parentUnapplied) {
  Record("smeo_conn_unapply", {frame, unapplied != nullptr ? *unapplied : 0, parentFrame,
                               parentUnapplied != nullptr ? *parentUnapplied : 0});
  if (unapplied != nullptr && vxsib::Unapplied() != 0) *unapplied = vxsib::Unapplied();
}

SIBLING_API void smeo_conn_reapply(int64_t frame, int32_t* unapplied) {
  Record("smeo_conn_reapply", {frame, unapplied != nullptr ? *unapplied : 0});
}

SIBLING_API int32_t smeo_blkfind(int64_t frame, const char* name) {
  Record("smeo_blkfind", {frame}, {name});
  return static_cast<int32_t>(vxsib::NamedAnswer("smeo_blkfind", name != nullptr ? name : ""));
}

#ifndef VXSYNC_PARTIAL

SIBLING_API void smeo_updateconn(int64_t frame, int32_t after, int64_t connections,
                                 const char* name) {
  Record("smeo_updateconn", {frame, after, connections}, {name});
}

SIBLING_API void smeo_editblocks(int64_t frame, int32_t* list, int32_t* results, int32_t count) {
  Blocks("smeo_editblocks", frame, list, results, count);
}

SIBLING_API void smeo_addvelmorablks(int64_t frame, int32_t* list, int32_t* results,
                                     int32_t count) {
  Blocks("smeo_addvelmorablks", frame, list, results, count);
}

SIBLING_API void smeo_updateblocks(int64_t frame, int32_t* list, int32_t* results, int32_t count) {
  Blocks("smeo_updateblocks", frame, list, results, count);
}

SIBLING_API void smeo_addvelmorautils(int64_t frame, int32_t* list, int32_t* results,
                                      int32_t count) {
  Blocks("smeo_addvelmorautils", frame, list, results, count);
}

SIBLING_API void smeo_addvelmorarxns(int64_t frame, int32_t* list, int32_t* results,
                                     int32_t count) {
  Blocks("smeo_addvelmorarxns", frame, list, results, count);
}

SIBLING_API void smeo_includeblks(int64_t frame, int32_t* list, int32_t* results, int32_t count,
                                  int32_t include) {
  const ListArg arg{list, count};
  Record("smeo_includeblks", {frame, count, include}, {}, &arg);
  Results("smeo_includeblks", list, results, count);
}

SIBLING_API void smeo_eoonlyblocks(int64_t frame, int32_t* list, int32_t count) {
  const ListArg arg{list, count};
  Record("smeo_eoonlyblocks", {frame, count}, {}, &arg);
}

SIBLING_API int32_t smeo_queryAutoComp(int32_t blockHeader) {
  Record("smeo_queryAutoComp", {blockHeader});
  return static_cast<int32_t>(vxsib::Answer("smeo_queryAutoComp", blockHeader));
}

SIBLING_API void smeo_inalias_c(int64_t frame, int64_t cntr, const char* name) {
  Record("smeo_inalias_c", {frame, cntr}, {name});
}

SIBLING_API void smeo_queryalias_c(int64_t frame, int64_t cntr, const char* name) {
  Record("smeo_queryalias_c", {frame, cntr}, {name});
}

SIBLING_API void smeo_initivar_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_initivar_c", {frame, object, type}, {name});
}

SIBLING_API void smeo_initport_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_initport_c", {frame, object, type}, {name});
}

SIBLING_API void smeo_queryivar_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_queryivar_c", {frame, object, type}, {name});
}

SIBLING_API void smeo_queryport_c(int64_t frame, int64_t object, int32_t type, const char* name) {
  Record("smeo_queryport_c", {frame, object, type}, {name});
}

SIBLING_API void smeo_flipspec_c(int64_t frame, int64_t object, const char* name, int32_t type) {
  Record("smeo_flipspec_c", {frame, object, type}, {name});
}

SIBLING_API void smeo_queryspgr_c(int64_t frame, int64_t object, const char* name, int32_t type) {
  Record("smeo_queryspgr_c", {frame, object, type}, {name});
}

SIBLING_API int64_t smeo_updateobj_c(int64_t frame, int64_t objective, const char* name) {
  Record("smeo_updateobj_c", {frame, objective}, {name});
  return vxsib::Answer("smeo_updateobj_c", objective);
}

SIBLING_API void smeo_querycon_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_querycon_c", {frame, object}, {name});
}

SIBLING_API void smeo_queryobj_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_queryobj_c", {frame, object}, {name});
}

SIBLING_API void smeo_createobj_c(int64_t frame, int64_t object, const char* name) {
  Record("smeo_createobj_c", {frame, object}, {name});
}

SIBLING_API void smeo_conn_reprocess(int64_t frame) { Record("smeo_conn_reprocess", {frame}); }

SIBLING_API void smeo_show_problems(int64_t frame) { Record("smeo_show_problems", {frame}); }

SIBLING_API int64_t smeo_ineoconv_cb(int64_t zero, int64_t frame) {
  Record("smeo_ineoconv_cb", {zero, frame});
  return vxsib::Answer("smeo_ineoconv_cb", frame);
}

SIBLING_API void smeo_addglobalparms(int64_t frame, int64_t object, int32_t* result) {
  Record("smeo_addglobalparms", {frame, object});
  if (result != nullptr) *result = static_cast<int32_t>(vxsib::Answer("smeo_addglobalparms", object));
}

SIBLING_API void smeo_addstreamprice(int64_t frame, int64_t object, int32_t* result) {
  Record("smeo_addstreamprice", {frame, object});
  if (result != nullptr) *result = static_cast<int32_t>(vxsib::Answer("smeo_addstreamprice", object));
}

// Trace: ints {frame, count}; texts {each name}.
SIBLING_API void smeo_deleteblks(int64_t frame, int32_t count, const char* const* names) {
  vxeo::TraceRecord(kLibrary, "smeo_deleteblks", [&](vxeo::TraceEntry& e) {
    e.ints = {frame, count};
    if (names != nullptr)
      for (int32_t i = 0; i < count; ++i) e.texts.push_back(Text(names[i]));
  });
  vxsib::RunHook("smeo_deleteblks");
}

SIBLING_API void smeo_addtasks(int64_t cntr, int64_t frame) { Record("smeo_addtasks", {cntr, frame}); }

#endif  // VXSYNC_PARTIAL

}  // extern "C"
