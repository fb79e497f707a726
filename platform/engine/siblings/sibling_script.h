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
// What it keeps, by block header: whether it holds the block (kIn), holds it
// excluded (kExcluded), does not hold it (kOut: never added, or removed), or does
// not know (kUnknown: a request of it failed, or a test said so); and the frame
// it was added in. A removal (smeo_deleteblks) names blocks by their EO names: the
// double reads the EO name of each block (kxHier_UnclashBlkName, or
// kxHier_UnclashStreamName for a stream, looked up in the process by name: the
// double does not link libacp, and without it no name is found) as each request of
// it goes out and as a test tells the form of it, and again at the next removal
// after an answer or a test's word moved it (filed under the name it had until
// then). A name may change after that (a rename, or a prefix that another entry of
// the name and another type brings): a removal reads the name of every block it
// finds by the name it sends again, as the block is named then, and one that finds
// no block it holds reads the names of all the blocks it holds again before it
// counts as a removal of a block not held. So a removal finds a block by the name
// the library gives it at the time of the removal. A block whose header the engine
// freed (it names no block, and reads no name) keeps the name it was last read
// under, so that its removal, which the library sends by that name, finds it; one
// renamed since that read is not found (its new name cannot be read), and a
// freed block that is never removed keeps its name, so that a block of that name
// in the same frame is one of two the double cannot tell apart (below).
//
// A block is its header and its item (the record the header's word 0 names, which
// names the header back): a header the engine freed and handed to a new block, or
// a block filed anew (a new item), names another block. What the form kept of the
// former block goes when the form first meets the new one (a request, a removal, a
// test's word), and an answer, or a removal's end, touches only the block its
// header named as the call went out: one whose header names another block by then
// touches nothing. A new block that takes both handles of a former one (the
// header and the item) is the same block to the form; inside a call it is told
// from the former one only by a removal of the block that returns while the call
// is out: a request sent before that removal went out is the former block's (its
// answer moves nothing, below), one sent after the removal returned the new
// block's, so that a block moved inside its own request's call (removed, filed
// again under both its handles, added again) is followed. With no such removal
// between them, the new block takes the former block's answer, and the end of a
// removal out for the former block, as its own.
//
// Global objects are kept alike, by kind and handle (named by
// kxHier_UnclashGlobalObjName); their flag words (0 not in the EO form, 1 added, 3
// not added) are read from the engine's records at their requests.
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
// The misfits, each checked as its request arrives (before its hook runs):
//   smeo_addvelmorablks   an addition of a block held, under the name it has (one
//                         held under another name, its header taken over by
//                         another block, is that block's and is replaced);
//   smeo_includeblks 1    an inclusion of a block not held, or held not excluded;
//   smeo_includeblks 0    an exclusion of a block not held, or excluded already;
//   smeo_editblocks, smeo_updateblocks
//                         a request of a block not held;
//   smeo_eoonlyblocks     a request of a block not held, or held excluded;
//   any of them           a request of a block whose removal is out: from the
//                         moment smeo_deleteblks naming it is entered (before its
//                         hook runs) until it returns; a block listed twice in one
//                         call (a removal: two names that find one block);
//   smeo_deleteblks       a removal of a block whose removal is out already; one
//                         whose name, in the frame it is sent with, finds no block
//                         held or unknown (or with its addition out) but places
//                         one (below): a block removed before and not added since,
//                         or one never held;
//                         a removal of a global object whose flag reads 1 (added)
//                         while the form does not hold it, or 0 or 3 while the form
//                         holds it;
//   smeo_addglobalparms, smeo_addstreamprice, smeo_addvelmorautils,
//   smeo_addvelmorarxns   an addition of a global object held, or being removed,
//                         or whose flag does not read 0 (the library adds only an
//                         object whose flag says it is not in the EO form);
//   every function given a frame or a container's dotted name
//                         a call under the frame or the name of a noted container
//                         that went, unless another container noted or named so
//                         now has it.
// A removal that finds nothing the form holds is a misfit when its name places a
// block, looked up as the library names its entries in the top and in the
// containers noted under the frame: a block removed before and not added since, or
// one never held. A name that places a container, a global object's (its flag
// checked as above), one that smeo_blkfind answered found in that frame (among its
// latest 16 answers), and one placed nowhere (in a container the double was never
// sent for) are no misfit. A block of unknown standing never misfits.
//
// A removal of a block not held is told apart from a removal of a block removed
// before by the latest 256 blocks removed, which the form keeps (their header,
// frame and name), and, past them, by a fixed filter of 16,384 bits set by the
// frame and name of every block removed: a removal that finds its frame and name
// in the filter says "removed before and not added since"; it can no longer say
// which block, and a block never held whose frame and name fall on bits another
// removal set reads the same. Both are misfits.
//
// After its answer (after the hook) the double moves each block by what it
// answered (its script, vxsib::Result), unless a removal that found the block
// went out after the request was sent and returned while the call was out (in its
// hook): the removal stands, as the library leaves a block whose removal went out
// during a call that carries it. (A global object's additions are not told apart
// by when they were sent: once a removal found the object while an addition of it
// was out, no answer moves it until none of its additions is out.) An addition
// answered 0 holds the block, not excluded; an inclusion answered 0 holds a block
// held or unknown not excluded, an exclusion answered 0 excluded (a block not held
// stays so); a removal that returns leaves every block it found not held (one whose
// hook raised or ended the thread leaves them as they were); an answer of 1 to
// 13, or 14 to anything but an edit, makes the standing unknown (the library's
// failure protocol: the block reads state 11, and a later request settles it, an
// addition answered 0 among them); 14 to an edit (the library removes the block
// and adds it again), 15 and over ("try later") and below 0 leave it as it was;
// an edit or an update answered 0, and an EO-only request, change nothing. A call
// whose hook raises or ends the thread moves nothing. A block the test told the
// form of (TellForm: the engine's word) while a request of it, held in the form,
// excluded or of unknown standing, was out is moved by an answer of 0 all the
// same, from where it was sent, as the library records such an answer over the
// engine's word: an inclusion holds it, an exclusion holds it excluded, and an
// edit, an update or an EO-only request leaves it as it stood when sent; any other
// answer leaves it as told (a failure: unknown).
//
// A removal finds its blocks by name among those held or unknown (or with an
// addition out) in its frame (those known there first, then those told with no
// frame), or, when none is, in any frame (a test may change a container's frame).
// When the name is held more than once there (frames are
// often all 0 in tests, and block names repeat across containers) the double
// cannot tell which block goes: it makes each of them unknown once the removal
// returns, none of them out meanwhile. A container's removal (by its name) names
// no block, unless a block of the same EO name is held in the same frame.
//
// Keeping the form costs each request a lookup in a hash map under a mutex, a read
// of the header's and the item's words and the EO name of each block it lists (an
// addition the entry it makes), each removal the EO names of the blocks answered or
// told since the one before and of those it finds, and each call under a frame or
// a name a lookup of the containers noted there. It never raises into a call and allocates
// nothing beyond the form's own entries and the misfits' texts: when memory runs
// out for an entry the form is lost, and no misfit is recorded until ForgetForm or
// Reset. The misfits kept are the first 100; the rest are counted, and Misfits()
// ends with a line that says how many.
// Every function below may be called from any thread, and from a hook.
enum class Standing { kOut, kIn, kExcluded, kUnknown };

// Tells the form the standing of a block, as a test set its EO state by hand or
// marked it with action 6 or 8. kOut forgets the block (a request or removal of it
// whose call is out still meets it as that call's). A block held or unknown
// is named as it stands now and again at the next removal, in no known frame until
// a request sends it with one.
SIBLING_SCRIPT_API void TellForm(int32_t blockHeader, Standing s);
SIBLING_SCRIPT_API Standing FormOf(int32_t blockHeader);
// The same for a global object of a kind (100 a reaction, 101 the stream price, 102
// a utility, 103 the global parameters), as a test set its flag word by hand: 1
// added is kIn, 3 not added kUnknown, 0 kOut.
SIBLING_SCRIPT_API void TellObject(int64_t kind, int64_t object, Standing s);
SIBLING_SCRIPT_API Standing FormOfObject(int64_t kind, int64_t object);
// Every misfit since the last Reset or ClearMisfits, in the order they came: the
// function, the block (header and EO name) or name, and why.
SIBLING_SCRIPT_API std::vector<std::string> Misfits();
SIBLING_SCRIPT_API void ClearMisfits();
// Forgets every block, global object and container of the form (the removals out
// stay out), and finds the form again when it was lost.
SIBLING_SCRIPT_API void ForgetForm();
// How many blocks and global objects the form keeps: those it holds or does not
// know, those with a request or a removal out, and the latest 256 it removed (for
// "removed again"), so that a program that adds and removes blocks for days keeps
// a bounded form.
SIBLING_SCRIPT_API std::size_t FormSize();
// True once memory ran out for the form's own entries: nothing is checked from then
// on until ForgetForm or Reset (a test that refuses allocations tells the form
// again after each refused run).
SIBLING_SCRIPT_API bool FormLost();

// The vxsync double's side of the form (tests use the functions above).
enum class FormRequest { kAdd, kInclude, kExclude, kEdit, kUpdate, kEOOnly };
// A list request as it arrives: checks each block against the form, and answers
// when it went out, so that its answer touches only the blocks its headers named
// then. Every call of it is followed by one of FormAnswered given that, however the
// call ends.
SIBLING_SCRIPT_API uint64_t FormRequested(FormRequest request, int64_t frame, const int32_t* list,
                                          int32_t count) noexcept;
// Its end: moves each block by its result; results null when it has none (a call
// whose hook raised or ended the thread), nothing moved. An EO-only request that
// returned passes one 0 for all its blocks.
SIBLING_SCRIPT_API void FormAnswered(uint64_t sent, FormRequest request, int64_t frame, const int32_t* list,
                                     const int32_t* results, int32_t count) noexcept;
// A global object's addition (kind 100 a reaction, 101 the stream price, 102 a
// utility, 103 the global parameters) as it arrives, and its end, as above; a list
// of them (the utilities, the reactions) as one call.
SIBLING_SCRIPT_API void FormObjectRequested(int64_t kind, int64_t frame, int64_t object) noexcept;
SIBLING_SCRIPT_API void FormObjectsRequested(int64_t kind, int64_t frame, const int32_t* list,
                                             int32_t count) noexcept;
SIBLING_SCRIPT_API void FormObjectAnswered(int64_t kind, int64_t frame, int64_t object,
                                           const int32_t* result) noexcept;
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
