// What the test doubles of the sibling engine libraries answer, as a test scripts
// it (libvxsibling_script.so, shared by every double and by the tests). Every
// double first records its call in the engine stand-in's trace (vxeo::Trace) when
// recording is on, then runs the hook set for its function, then answers from the
// script; hooks and answers work the same whether recording is on or off. Nothing
// scripted: every result 0, every frame 0, nothing written. Recording never
// raises (an entry that cannot be made is dropped and counted), and no double
// allocates anything else to answer (its hook and the EO form's entries aside,
// below): a refused allocation never stops one, as none of the real libraries
// raises into its caller. The vxsync double also keeps the EO form it was told
// and records the requests that do not fit it (below).
#pragma once

#include <stddef.h>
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

// Forgets everything scripted, the EO form and the misfits (below) among it.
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

// ---- the EO form the vxsync double keeps ------------------------------------------
// The vxsync double keeps what the EO form holds, as the requests it answered told
// it, and records every request that does not fit it (a "misfit"): a test asserts
// there are none (the EO tests' fixture does so in its tear-down).
//
// The EO form knows a block by its frame and EO name, and so does the double: an
// entry is a frame and an EO name, and what the form holds under it: the block
// (kIn), the block excluded (kExcluded), nothing (kOut: never added, or removed),
// or the double does not know (kUnknown: a request of it failed, or a test said
// so). A request names its blocks by header: each is resolved as the request
// arrives to the frame of the container that files the header's item, as the
// library takes it (kxHier_CntrGetFrame, read without calling out: the frame set
// explicitly, else in run class 1 the one this double answers, else 0), and to its
// EO name as the library forms it (kxHier_UnclashBlkName, kxHier_UnclashStreamName
// for a stream, found in the process by name). The frame the request is sent under
// counts only for a header whose item no container files (an update given a block
// of another container sends it under that container's frame). So whatever header
// sends it, a request of a name is one of that entry: a block the engine renews (a
// new header on its item, or on the item the freed header named) is the block the
// form holds, and an addition or removal sent again for it misfits. An answer moves
// the entry its block was resolved to as the request went out, whatever the engine
// did to the header meanwhile. A header that gives no EO name (a freed one, or no
// libacp in the process) is not checked. A removal (smeo_deleteblks) names its
// entries by their frame and EO name. Global objects are entries alike, under the
// top's frame and kxHier_UnclashGlobalObjName; their flag words (0 not in the EO
// form, 1 added, 3 not added) are read from the engine's records.
//
// The library sends nothing when a block's EO name changes in the store (a rename,
// kxHier_RenItem; a type prefix that another item of the name brings or takes), nor
// when its container's frame changes: the double follows the block. An entry keeps
// the header and item (a global object: its handle) it was last resolved from; a
// request or a test's word whose key holds nothing takes the entry held under
// another key whose header still names that item (a utility: while the record it
// was resolved from is not freed since and the top files no other header under
// its name), re-keyed; a removal whose key holds nothing reads again the key of
// the block its name places (as below),
// else, unless the name places a container, of every entry held; and a removal
// that finds an entry held reads its key first (one renamed away is no longer
// found under the old name). An entry whose header no longer names its item (freed,
// detached) keeps its key until a removal whose name places that item (as below:
// the item filed under the name, no header naming it) takes it, re-keyed to that
// name.
//
// Containers: the double notes the containers its functions are given (a
// container handle with a frame or a dotted name: smeo_get_cntrframe's answer,
// smeo_inalias_c, smeo_initivar_c and the other _c functions given a container,
// smeo_addtasks) and the container a dotted name names when a function first
// sends it; a container that went (its record freed, or no longer a container) is
// checked for at every call under its frame or its name. Frame 0, which tests give
// many containers, and the top's name ("") are not checked so. At most 1,024
// containers are kept noted: when more are, those that went are forgotten, and all
// when that is not enough.
//
// The misfits, each checked as its request arrives (before its hook runs), of the
// entry its block or name resolves to:
//   smeo_addvelmorablks   an addition of an entry held (excluded or not);
//   smeo_includeblks 1    an inclusion of one not held, or held not excluded;
//   smeo_includeblks 0    an exclusion of one not held, or excluded already;
//   smeo_editblocks, smeo_updateblocks
//                         a request of one not held;
//   smeo_eoonlyblocks     a request of one not held, or held excluded;
//   any of them           a request of one whose removal is out: from the moment
//                         smeo_deleteblks naming it is entered (before its hook
//                         runs) until it returns; one listed twice in one call;
//   smeo_deleteblks       a removal of one whose removal is out already; one of an
//                         entry not held (nor with a request out) whose name places
//                         a block (below): removed before and not added since, or
//                         never held; a removal of a global object whose flag reads
//                         1 (added) while the form does not hold it, or 0 or 3
//                         while the form holds it;
//   smeo_addglobalparms, smeo_addstreamprice, smeo_addvelmorautils,
//   smeo_addvelmorarxns   an addition of a global object held, or being removed,
//                         or whose flag does not read 0 (the library adds only an
//                         object whose flag says it is not in the EO form);
//   every function given a frame or a container's dotted name
//                         a call under the frame or the name of a noted container
//                         that went, unless another container noted or named so
//                         now has it.
// A removal that finds nothing the form holds is a misfit when its name places a
// block, looked up as the library names its entries (a block of type 8, 15, 16 or
// 30 by its name with its type's prefix, which the library gives it only when
// another type files the name, or without) in the top and in the containers noted
// under the frame, and, when none of them files a block by the name, in the
// containers that file the items of the entries the form keeps under the frame (a
// container never given to a function, its frame set explicitly, is known only by
// them): removed before and not added since, or never held. A name that places a
// container, a global object's (its flag checked as above), one that smeo_blkfind
// answered found in that frame (among its latest 16 answers), and one placed
// nowhere (in a container the double was never sent for and that files no item of
// an entry kept under the frame) are no misfit. An entry of unknown standing never
// misfits.
//
// A removal of an entry not held is told apart from one removed before by the
// latest 256 entries removed, which the form keeps, and, past them, by a fixed
// filter of 16,384 bits set by the frame and name of every block removed: a removal
// that finds its frame and name in the filter says "removed before and not added
// since"; a name never held whose frame and name fall on bits another removal set
// reads the same. Both are misfits.
//
// After its answer (after the hook) the double moves each entry by what it
// answered (its script, vxsib::Result), unless a removal that found the entry
// went out after the request was sent and returned while the call was out (in its
// hook): the removal stands, as the library leaves a block whose removal went out
// during a call that carries it. (A global object's additions are not told apart
// by when they were sent: once a removal found the object while an addition of it
// was out, no answer moves it until none of its additions is out.) An addition
// answered 0 holds the entry, not excluded; an inclusion answered 0 holds one held
// or unknown not excluded, an exclusion answered 0 excluded (one not held stays
// so); a removal that returns leaves every entry it found not held (one whose hook
// raised or ended the thread leaves them as they were); an answer of 1 to 13, or 14
// to anything but an edit, makes the standing unknown (the library's failure
// protocol: the block reads state 11, and a later request settles it, an addition
// answered 0 among them); 14 to an edit (the library removes the block and adds it
// again), 15 and over ("try later") and below 0 leave it as it was; an edit or an
// update answered 0, and an EO-only request, change nothing. A call whose hook
// raises or ends the thread moves nothing. An entry the test told the form of
// (TellForm: the engine's word) while a request of it, held in the form, excluded
// or of unknown standing, was out is moved by an answer of 0 all the same, from
// where it was sent, as the library records such an answer over the engine's
// word: an inclusion holds it, an exclusion holds it excluded, and an edit, an
// update or an EO-only request leaves it as it stood when sent; any other answer
// leaves it as told (a failure: unknown).
//
// Keeping the form costs each block a request lists a lookup in a hash map under a
// mutex, a read of its header's and item's words and its container's frame, and
// its EO name; each removal a lookup and the key of the entry it finds (when it
// finds none, of the block its name places, found past the containers noted under
// the frame through the form's entries, or of every entry held); each call
// under a frame or a name a lookup of the containers noted there. It never raises
// into a call and allocates nothing beyond the form's own entries (an index of
// them by item, and the room of the calls out, kept for the next ones: a request
// allocates only when more are out at once, or its list is longer, than ever
// before) and the misfits' texts: when memory runs out for them the form is lost,
// and no misfit is recorded until ForgetForm or Reset. The misfits kept are the
// first 100; the rest are counted, and Misfits() ends with a line that says how
// many.
// Every function below may be called from any thread, and from a hook.
enum class Standing { kOut, kIn, kExcluded, kUnknown };

// Tells the form the standing of a block, as a test set its EO state by hand or
// marked it with action 6 or 8: of the entry the header resolves to now (its
// container's frame and its EO name; a header that gives no EO name tells
// nothing). kOut forgets the entry (a request or removal of it whose call is out
// still meets it as that call's). FormOf answers what the form holds under that
// entry, or of the block under the key it was last resolved to (kOut for none).
SIBLING_SCRIPT_API void TellForm(int32_t blockHeader, Standing s);
SIBLING_SCRIPT_API Standing FormOf(int32_t blockHeader);
// The same for a global object of a kind (100 a reaction, 101 the stream price, 102
// a utility, 103 the global parameters), as a test set its flag word by hand: 1
// added is kIn, 3 not added kUnknown, 0 kOut; under the top's frame and the
// object's EO name.
SIBLING_SCRIPT_API void TellObject(int64_t kind, int64_t object, Standing s);
SIBLING_SCRIPT_API Standing FormOfObject(int64_t kind, int64_t object);
// Every misfit since the last Reset or ClearMisfits, in the order they came: the
// function, the block (header and EO name) or name, and why.
SIBLING_SCRIPT_API std::vector<std::string> Misfits();
SIBLING_SCRIPT_API void ClearMisfits();
// Forgets every block, global object and container of the form (the removals out
// stay out), and finds the form again when it was lost.
SIBLING_SCRIPT_API void ForgetForm();
// How many entries the form keeps: those it holds or does not know, those with a
// request or a removal out, and the latest 256 it removed (for "removed again"), so
// that a program that adds and removes blocks for days keeps a bounded form.
SIBLING_SCRIPT_API std::size_t FormSize();
// True once memory ran out for the form's own entries: nothing is checked from then
// on until ForgetForm or Reset (a test that refuses allocations tells the form
// again after each refused run).
SIBLING_SCRIPT_API bool FormLost();

// The vxsync double's side of the form (tests use the functions above).
enum class FormRequest { kAdd, kInclude, kExclude, kEdit, kUpdate, kEOOnly };
// A list request as it arrives: resolves each block to its frame and EO name and
// checks it against the form; the token handed to FormAnswered as the call ends
// (0: nothing kept). Every call of it is followed by one of FormAnswered given
// that, however the call ends.
SIBLING_SCRIPT_API uint64_t FormRequested(FormRequest request, int64_t frame, const int32_t* list,
                                          int32_t count) noexcept;
// Its end: moves each block, as it was resolved when the request went out, by its
// result; results null when it has none (a call whose hook raised or ended the
// thread), nothing moved. An EO-only request that returned passes one 0 for all its
// blocks.
SIBLING_SCRIPT_API void FormAnswered(uint64_t token, FormRequest request, const int32_t* results) noexcept;
// A global object's addition (kind 100 a reaction, 101 the stream price, 102 a
// utility, 103 the global parameters) as it arrives, and its end, as above; a list
// of them (the utilities, the reactions) as one call. The library sends them
// under the top's frame: the form keeps them there.
SIBLING_SCRIPT_API void FormObjectRequested(int64_t kind, int64_t object) noexcept;
SIBLING_SCRIPT_API void FormObjectsRequested(int64_t kind, const int32_t* list, int32_t count) noexcept;
SIBLING_SCRIPT_API void FormObjectAnswered(int64_t kind, int64_t object, const int32_t* result) noexcept;
// A removal by EO names as smeo_deleteblks is entered; its token, handed to
// FormRemovalEnds as it ends: returned, or left by an exception or the thread's end
// (its blocks then stay as they were).
SIBLING_SCRIPT_API uint64_t FormRemovalBegins(int64_t frame, int32_t count,
                                              const char* const* names) noexcept;
SIBLING_SCRIPT_API void FormRemovalEnds(uint64_t token, bool returned) noexcept;
// A call of `function` as it arrives, under a frame (0: none), given a container
// (0: none) and a container's dotted name (null: none): notes the container and
// checks that neither the frame nor the name is that of a container that went.
SIBLING_SCRIPT_API void FormCall(const char* function, int64_t frame, int64_t cntr,
                                 const char* name) noexcept;
// smeo_get_cntrframe's answer for a container: the container and its frame noted.
SIBLING_SCRIPT_API void FormFrameOf(int64_t cntr, int64_t frame) noexcept;
// smeo_blkfind answered found (non-zero) for a name in a frame: a removal of that
// name there that finds no block names what it found (a container).
SIBLING_SCRIPT_API void FormFound(int64_t frame, const char* name) noexcept;

}  // namespace vxsib
