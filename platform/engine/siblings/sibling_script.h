// What the test doubles of the sibling engine libraries answer, as a test scripts
// it (libvxsibling_script.so, shared by every double and by the tests). Every
// double first records its call in the engine stand-in's trace (vxeo::Trace) when
// recording is on, then runs the hook set for its function, then answers from the
// script; hooks and answers work the same whether recording is on or off. Nothing
// scripted: every result 0, every frame 0, nothing written. Recording never
// raises (an entry that cannot be made is dropped and counted), and no double
// allocates anything else to answer (its hook aside): a refused allocation never
// stops one, as none of the real libraries raises into its caller.
#pragma once

#include <stdint.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#if defined(__GNUC__)
#define SIBLING_SCRIPT_API __attribute__((visibility("default")))
#else
#define SIBLING_SCRIPT_API
#endif

namespace vxsib {

// Forgets everything scripted.
SIBLING_SCRIPT_API void Reset();

// Outcome written for one block header in the results array of `function`
// (smeo_editblocks, smeo_addvelmorablks, smeo_includeblks, smeo_updateblocks,
// smeo_addvelmorautils, smeo_addvelmorarxns). An empty function name scripts the
// header for every such function; a function's own entry wins.
SIBLING_SCRIPT_API void SetResult(std::string_view function, int32_t blockHeader, int32_t code);
SIBLING_SCRIPT_API int32_t Result(std::string_view function, int32_t blockHeader);

// Frame answered by smeo_get_cntrframe for a container.
SIBLING_SCRIPT_API void SetFrame(int32_t cntr, int64_t frame);
SIBLING_SCRIPT_API int64_t Frame(int32_t cntr);

// EO simulation handle answered by smeo_getEOSim (any frame).
SIBLING_SCRIPT_API void SetEOSim(int64_t sim);
SIBLING_SCRIPT_API int64_t EOSim();

// Value smeo_conn_unapply writes into its unapplied flag; 0 (the default) writes
// nothing.
SIBLING_SCRIPT_API void SetUnapplied(int32_t value);
SIBLING_SCRIPT_API int32_t Unapplied();

// Scalar answer of a function (smeo_queryAutoComp, smeo_blkfind, smeo_updateobj_c,
// smeo_ineoconv_cb, smeo_addglobalparms, smeo_addstreamprice,
// rtoevent_do_callback ...), optionally per key (a block header, an event code);
// a keyed answer wins over the plain one; default 0.
SIBLING_SCRIPT_API void SetAnswer(std::string_view function, int64_t value);
SIBLING_SCRIPT_API void SetKeyedAnswer(std::string_view function, int64_t key, int64_t value);
SIBLING_SCRIPT_API int64_t Answer(std::string_view function, int64_t key);
// Answer keyed by a name (smeo_blkfind); wins over the plain answer.
SIBLING_SCRIPT_API void SetNamedAnswer(std::string_view function, std::string_view name,
                                       int64_t value);
SIBLING_SCRIPT_API int64_t NamedAnswer(std::string_view function, std::string_view name);

// Block headers QMDGlobalDataBlks writes for a container (the caller's list must
// hold them all).
SIBLING_SCRIPT_API void SetGlobalDataBlks(int64_t cntr, std::vector<int32_t> headers);
SIBLING_SCRIPT_API std::vector<int32_t> GlobalDataBlks(int64_t cntr);
// Writes the scripted headers into list (when not null) without allocating; their
// number.
SIBLING_SCRIPT_API int32_t WriteGlobalDataBlks(int64_t cntr, int32_t* list);
// The count QMDGlobalDataBlks answers for a container, when it should differ from
// the number of headers it writes (above it, or below 0).
SIBLING_SCRIPT_API void SetGlobalDataBlksCount(int64_t cntr, int32_t count);
SIBLING_SCRIPT_API int32_t GlobalDataBlksCount(int64_t cntr);

// A hook run inside the call of `function`, after the call was recorded (when
// recording is on) and before the double answers. Setting an empty function
// removes it.
SIBLING_SCRIPT_API void SetHook(std::string_view function, std::function<void()> hook);
SIBLING_SCRIPT_API void RunHook(std::string_view function);

}  // namespace vxsib
