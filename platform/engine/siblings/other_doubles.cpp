// Test doubles of vxmodel, vxunits, vxtwin and vxsolve; one source, built once
// per library with SIBLING_LIBRARY naming which one (1 vxmodel, 2 vxunits,
// 3 vxtwin, 4 vxsolve). Each records its call in the engine stand-in's trace
// while recording is on, runs its hook and answers from the script
// (sibling_script.h).
#include <initializer_list>
#include <string>
#include <vector>

#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_abi.h"
#include "platform/engine/siblings/sibling_script.h"

namespace {

// Records the call when recording is on (the arguments are only turned into an
// entry then), then runs the function's hook. A null text is recorded as "".
// (vxmodel's double records its list itself.)
[[maybe_unused]] void Record(const char* library, const char* function, std::initializer_list<int64_t> ints,
                             std::initializer_list<const char*> texts = {},
                             const std::vector<int32_t>* list = nullptr) {
  vxeo::TraceRecord(library, function, [&](vxeo::TraceEntry& e) {
    e.ints = ints;
    for (const char* t : texts) e.texts.emplace_back(t != nullptr ? t : "");
    if (list != nullptr) e.arrays.emplace_back(list->begin(), list->end());
  });
  vxsib::RunHook(function);
}

}  // namespace

extern "C" {

#if SIBLING_LIBRARY == 1
// Trace: ints {cntr}; arrays {the headers written}. Writes the scripted headers
// and answers their number, or the scripted count when one was set.
// The headers are written before the call is recorded and its hook runs, and
// recorded as written; nothing is allocated to answer.
SIBLING_API int32_t QMDGlobalDataBlks(int64_t cntr, int32_t* list) {
  const int32_t written = vxsib::WriteGlobalDataBlks(cntr, list);
  vxeo::TraceRecord("vxmodel", "QMDGlobalDataBlks", [&](vxeo::TraceEntry& e) {
    e.ints = {cntr};
    const std::vector<int32_t> headers = vxsib::GlobalDataBlks(cntr);
    e.arrays.emplace_back(headers.begin(), headers.begin() + written);
  });
  vxsib::RunHook("QMDGlobalDataBlks");
  return vxsib::GlobalDataBlksCount(cntr);
}
#elif SIBLING_LIBRARY == 2
// Trace: no arguments.
SIBLING_API void pdf_init_defuom_c(void) { Record("vxunits", "pdf_init_defuom_c", {}); }
#elif SIBLING_LIBRARY == 3
// Trace: ints {blockHeader}.
SIBLING_API void CleanupCustomRxn(int32_t blockHeader) {
  Record("vxtwin", "CleanupCustomRxn", {blockHeader});
}
#elif SIBLING_LIBRARY == 4
// Trace: ints {event, argument value for event 20 (else 0), eoSim}; texts
// {argument text (events other than 20, "" when null), text ("" when null)} and
// ints gets a last 1 when text was given, else 0. Answers the script's answer for
// the event code.
SIBLING_API int32_t rtoevent_do_callback(int32_t event, const void* argument, const char* text,
                                         int64_t eoSim) {
  int64_t value = 0;
  const char* argText = nullptr;
  if (argument != nullptr) {
    if (event == 20)
      value = *static_cast<const int32_t*>(argument);
    else
      argText = static_cast<const char*>(argument);
  }
  Record("vxsolve", "rtoevent_do_callback", {event, value, eoSim, text != nullptr ? 1 : 0}, {argText, text});
  return static_cast<int32_t>(vxsib::Answer("rtoevent_do_callback", event));
}
#else
#error "SIBLING_LIBRARY must name one library"
#endif

}  // extern "C"
