// Equation-oriented (EO) synchronization of the flowsheet hierarchy: EO actions
// and states of items, container frames, EO names, removal from the EO form, the
// reset of the synchronization, and the routines on the engine's block records.
//
// Handles, actions, types and results are 64-bit. The upper-case forms take every
// argument by reference, as the engine's Fortran code calls them, and let no
// exception out: where the lower-case form raises (std::bad_alloc, when memory
// runs out), a form with an answer answers 1 (the work not done; what waits
// for a later update still waits) and one without does nothing more.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#include "core/acp_export.h"

// An item's EO name: a type prefix of at most 5 characters, 8 characters of name
// and the NUL.
#define KXHIER_EONAME_BUFFER 14
// A relative EO name: a dotted container name of at most 107 characters, ".", an
// EO name and the NUL.
#define KXHIER_RELEONAME_BUFFER 122

// ---- actions --------------------------------------------------------------------
// Marks a block (or, for actions 5 and 7, a container) with an EO action 0 to 8.
// Action 7 marks the container (the block's) for its connections to be
// reprocessed. The first of these calls out after the mark takes it as it goes
// out: the reprocessing of an outermost manual update, which sends it
// (smeo_conn_reprocess); a removal from the container's EO form; an edit or an
// addition step that sends blocks in an update of the container (the container
// given with a block among them) or in the synchronization of its custom-model
// blocks; for the top, the global objects' additions. Once any but the
// reprocessing took it, no reprocessing goes out for it. A mark made while such a
// call is out stands for the next call that takes it, and a call that raises
// gives the mark back.
// 1 for a detached header, 9 for an action outside 0 to 8; otherwise 0 or, when
// update is non-zero and the pending action changed, the result of the block's EO
// update. Action 5 answers 11, with nothing sent or written, for a block or
// container whose removal from the EO form is under way (a call out of it let the
// caller in, on the calling thread or on a thread the call started). Action 5 on
// a block whose removal raises (its smeo_deleteblks, or the connections unapplied
// before it) is not made and asks nothing: the exception reaches the caller
// (KXBLKHDR_MARKACTION_F answers 1), the block keeps its words as they stand, the
// EO form holding it as before, and no state asks for its removal and addition
// again: make the mark again. One whose removal went out before a later call
// raised (the block's custom-reaction clean-up, the connections reapplied) is
// recorded: the block reads 2, to be added again. Action 5 goes on with the
// block once the removal returned, through the header that names its item then
// (the engine may have renewed it: the same header, or a new one); when none does,
// with the block the header given names then: one the removal's calls out moved or
// filed again (the header filed in a container when the mark returns) is marked as
// it then stands, its new item reading as the engine filed it, and the mark
// answers 0 or its update's result, whatever handle the new item took; one whose
// header names no item then, or was freed, answers 1.
ACP_C_EXPORT int64_t kxBlkHdr_MarkAction(int64_t blockHeader, int64_t action, int64_t update);
ACP_C_EXPORT int64_t KXBLKHDR_MARKACTION_F(const int64_t* blockHeader, const int64_t* action,
                                           const int64_t* update);
// Switches EO synchronization on (flag non-zero) or off for processing mode 0 or 1.
ACP_C_EXPORT void kxGlb_setProcModeEOSync(int64_t mode, int64_t flag);

// ---- frames -----------------------------------------------------------------------
// A container's EO frame, 0 for none. When its function could not be looked up
// (memory ran out) kxHier_CntrGetFrame raises std::bad_alloc and writes nothing;
// KXHIER_CNTRGETFRAME_F answers 0.
ACP_C_EXPORT int64_t kxHier_CntrGetFrame(int64_t cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRGETFRAME_F(const int64_t* cntr);
ACP_C_EXPORT void kxHier_CntrSetFrame(int64_t cntr, int64_t frame);
ACP_C_EXPORT void KXHIER_CNTRSETFRAME_F(const int64_t* cntr, const int64_t* frame);
ACP_C_EXPORT int64_t kxHier_FrameGetCntr(int64_t frame);

// ---- EO names ---------------------------------------------------------------------
// out holds KXHIER_EONAME_BUFFER bytes.
ACP_C_EXPORT int64_t kxHier_UnclashBlkName(int64_t blockHeader, char* out);
ACP_C_EXPORT int64_t kxHier_UnclashStreamName(int64_t blockHeader, char* out);
// out holds KXHIER_RELEONAME_BUFFER bytes.
ACP_C_EXPORT int64_t kxHier_UnclashRelBlkName(int64_t base, int64_t blockHeader, char* out);
ACP_C_EXPORT int64_t kxHier_UnclashRelStreamName(int64_t base, int64_t blockHeader, char* out);
// out holds KXHIER_EONAME_BUFFER bytes; -1 (out untouched) for a kind outside 100 to 103.
ACP_C_EXPORT int64_t kxHier_UnclashGlobalObjName(char* out, int64_t object, int64_t kind);

// ---- reset ------------------------------------------------------------------------
ACP_C_EXPORT void kxHier_ResetSync(int64_t cntr, int64_t mode);
ACP_C_EXPORT void KXHIER_RESETSYNC_F(const int64_t* cntr, const int64_t* mode);

// ---- the engine's block records ---------------------------------------------------------
ACP_C_EXPORT int64_t KXBLKHDR_EXTERNAL_FEED(const int64_t* blockHeader);
ACP_C_EXPORT int64_t KXBLKHDR_IS_SPAWN_BLK(const int64_t* blockHeader);
ACP_C_EXPORT void KXHIER_CLEARFLAGS(const int64_t* object, const int64_t* kind);
ACP_C_EXPORT void KXHIER_CLEAROBJV(const int64_t* cntr);

// ---- the EO update ----------------------------------------------------------------------
// Brings the EO form of a container tree (cntr 0: the top) or of one block in it
// (block non-zero) in step with the flowsheet; level 0, 1 or 2 says how far the
// classification of blocks goes.
//
// Each container's blocks go through the steps its processing mode (ProcMode)
// runs: modes 0 and 1 the item types each enables (and a type it does not enable
// lying between enabled ones in a step's list), while synchronization is on for
// the mode; mode 2 runs none. The update consumes each block's pending action and
// moves its EO state by the fixed tables whether or not a step takes the block:
// the state then records the change still to make (an addition, an inclusion, an
// edit, a value change), and the status query reports blocks with an edit or a
// value change to make. Two requests are the exception: an exclusion, which the
// tables record as done (state 13) ahead of its step, and an EO-only request,
// which moves no state. A block whose state sends either keeps its EO state and
// its pending action until the step takes it, and the request stays pending
// until an update in a mode that runs the step; the step takes it out of the
// words just before its call, so that the block reads in the EO form with nothing
// pending while the call is out. An exclusion is sent for a block in any state
// of the EO form: 3 to 6, and 14 and 15, which stand for 3. The tables send an
// EO-only request only for a block in state 3: in any other state the update
// uses it up as it would no pending action and sends nothing for it (a block in
// state 5 with one is edited by a manual update at level 2 and reads 3, with no
// EO-only call). An exclusion asked of a block waiting to be added (state 2 or
// 16) waits for its addition: the block is classified as without it, added as its
// state asks, and the exclusion stays pending for the update after; one asked of
// a block parked out of the EO form (1) has nothing to exclude and is used up. Each step takes the blocks its own list selects, except that a block
// waiting to be included that the include step leaves out is neither edited nor
// updated, and that a step leaves a block whose words no longer ask for it (a
// mark made during an earlier step's call excluded it, took it out of the EO
// form or changed what it asks, or an earlier step parked it): that request
// waits as it then stands. An excluded block whose edit an earlier step parked
// still asks its inclusion, which the include step sends. Mode 2 is therefore no
// failure: its exclusions and EO-only requests wait, and the update answers as
// for any other mode.
//
// A block's two EO words hold two facts: the state tells what the EO form holds
// of it as the requests sent and their answers left it (out of it 0 to 2 and 16,
// in it 3 to 6, 14 and 15, excluded 7 to 10 and 13, failed 11, no open form 12),
// and the state with the pending action asks for everything the engine asked that
// was not sent. A mark writes only what is asked (actions 6 and 8 are the engine
// saying what the form holds). Every answer is written on the block as it stands
// once the call returns, and says what the form holds then: success moves the
// block where the request takes it, a failure writes 11 (12 for an addition
// answered 5), and "try later" parks it where it stands (1 out of the form, 4 in
// it, 8 excluded; an exclusion tried later leaves it in the form, 4), with pending
// action 1 unless a request is pending already, which stays. An excluded block
// parked so (8 with pending action 1) still asks its inclusion: a manual update
// sends it, and the block then reads parked in the EO form (4), its change not
// made, as a block in the form whose change was tried later does. What an answer
// says of the form stands over the engine's word made while its call was out (a
// mark with action 6 or 8, or 5 with nothing to remove, or a reset): success, or
// a failure that writes a state, is written on the words the block was sent with
// as it would be without the engine's word (an addition or an inclusion answered
// 0 holds the block, an exclusion answered 0 holds it excluded, an edit or a
// value change answered 0 has made its change), the pending action as the marks
// left it; an answer that says nothing of the form ("try later", a failed
// inclusion or EO-only request, an edit answered 14) leaves the engine's word. A
// removal from the EO form is recorded where it goes out: the block reads 2, to be
// added again (action 5, an edit answered 14), or 0 (a stream that left the EO
// form; a block whose removal from the store raised after the removal went out, 2
// when it asked a change), unless a mark wrote its state meanwhile; the pending
// action a mark left stays. The removal of a unit-operation block ends with its
// clean-up (CleanupCustomRxn) once smeo_deleteblks returned, through the header
// that names its item then, or, when none does, the header it had as the removal
// began, whatever that call did to the block in the store (removed it, emptied or
// deleted its container), unless the engine freed it (it is held for the removal). A
// removal that goes out while a call that carries the block is out stands: the
// call's answer for the block is not recorded, and an exclusion or EO-only request
// the call took is given back over what the removal left, so that the block ends
// as when the removal came before the update (an exclusion waits for the block's
// addition, and goes out after it). A block that leaves the store, or is marked
// with action 5, while its addition is out, or while another step call that
// carries it is out with no removal of it sent since (the form holds it, whatever
// the engine said meanwhile), is removed from the EO form, once: after a removal
// made during the call went out the block is out of the form, so a later action 5
// in the same call is the ordinary action 5 on a block out of the form, and a
// removal from the store sends nothing more.
//
// The EO form knows a block by its container and name, which its item keeps, and
// the EO work knows it by its item too. The engine may renew a block through its
// retain word (kxHier_RemoveItem detaches the item from its header, and
// kxHier_AddBlk completes the item again, with the same header or a new one), or
// free its header and file a new one on the item: a call out that carries the
// block carries its item whatever header names it meanwhile, or none, the old
// header freed or not. A removal from the store, or action 5 given whichever header
// names the item, is of the call's block and sends its removal once; an update
// started meanwhile leaves the item to the call; the call's answer is recorded on
// the item. Only a new item (one that took the handle of an item the engine
// removed) is another block.
// One rule holds wherever the EO work notes a block (or a utility, a block header
// of the top) before a call out and acts on it after: it notes the item, and acts
// through the header that names the item then, the header the engine and the
// siblings read. So a step sends a block by it, a status entry is posted by it, a
// given block is classified by it once the update's opening calls returned, action
// 5 goes on through it, a unit-operation block's clean-up goes to it, the status
// query and the reload ask by it at each call, a global object's removal, the
// utilities' addition and the reset act on each user and each utility through it,
// and a container's update leaves to the outermost start, met by it in its walk,
// each custom-model block the engine's list names as the walk begins (a block
// renewed by the walk's calls out, smeo_queryAutoComp or a stream's removal from
// the EO form, is not classified again; a new block filed meanwhile, at a header
// the engine freed or at the handle of an item it removed, is another block, and is
// classified). Where no header names the item then (the block detached and not
// completed again) or the item is gone (the block left the store), the header noted
// serves, unless the engine freed it; a detached block is sent nothing (below). Each
// request so goes out as many times, to the same header, whether the engine
// renewed the block before the operation or inside one of its calls out (a status
// entry's continuation entries aside, where a new header holds another message
// record than the block had: next).
// A status entry's continuation entries are the message entries the block gained
// while its step's call was out, counted from its message record (header word 36)
// as the call went out, which is held with the header for the call: through the
// header sent, from the count then, whatever record that header holds by then;
// through a new header (the block renewed inside the call) that carries that
// record, from the count then too, so that as many go out as when the block was
// renewed before. A new header that holds another record (its own, or one the
// engine made in place of the block's as it wrote to it) cannot tell which of its
// entries are new: all are posted (a record of its own holding N entries, and one
// written after the renewal: N + 1, where the same renewal before the call posts 1).
//
// While a step's call that carries a block is out, or the block's removal from the
// EO form is out, the block is that call's: an update started from inside it (the
// block's own, as a mark with the update flag starts it, or its container's)
// neither classifies nor sends the block, and whatever marks ask meanwhile stays
// pending for the next update. So nothing goes out twice, and nothing goes out for
// a block whose removal is out. This holds whatever thread asks: a mark, an update
// or a removal made on a thread that the sibling function starts (and joins before
// it returns) is inside the call, as one made on the calling thread is, and leaves
// the block and the EO form as that one would. The hierarchy is still called by
// one thread at a time: the thread the function starts acts while the calling
// thread waits for it.
//
// A block reads current only once every step its request needs was sent, and in
// the EO form (3 to 6, 14, 15) after an exclusion or a removal only once an
// addition or an inclusion answered with success brought it back. An excluded
// block with an edit to make (state 9) is edited and then included: once edited
// it reads 7 (excluded, its inclusion asked) until an inclusion succeeds. One with
// a value change to make (state 10) is included and then updated; updated while
// its inclusion did not succeed, it reads 7 likewise, and the next manual update
// includes it. One whose inclusion answers "try later" keeps its edit or value
// change (state 9 or 10, no pending action); one whose edit or value change
// answers "try later" is parked (8, its inclusion still asked) and, once
// included, reads parked in the EO form (4). The steps of a container's pass may
// stop early: its container goes (below), memory runs out (std::bad_alloc), or a
// sibling function raises or ends the thread (a cancellation, pthread_exit). Each
// block then keeps what was sent, and what the steps that did not run would have
// sent stays pending for the next update. A sibling call that raises or ends the
// thread counts as not sent: the blocks it was given get no outcome and keep
// their requests (an exclusion or an EO-only request as it stood before the
// update, unless a mark asked another meanwhile, which the marking table merges
// with it), given back on each item the call carried whatever header names it
// (over what a removal that went out meanwhile left, as above), so the next
// update sends them again.
// A step records first the outcomes that call nothing out, then those that take a
// block out of the EO form (an edit answered 14), which call out: a thread that
// ends in a removal leaves every other block of the step with its outcome. An
// exception raised while a step's outcomes are recorded leaves the update once the
// step's other blocks have theirs; the block whose outcome raised or ended the
// thread while it was taken out of the EO form keeps its request likewise, and its
// edit is sent again.
//
// A sibling function called by the update may change the flowsheet. A block is
// sent only while its item is still the record classified, still filed in its
// container, and a header names it (by that header). Its answer is recorded on the item
// it was sent for while that is still the same item and still filed, whatever
// header names it then (the same, none, or a new one; the engine may have freed
// the old one), and its status is posted while a header names the item: a block
// detached through its retain word during the call (kxHier_RemoveItem), and not
// completed again, gets its answer with no status, and the next update sends it
// nothing more. A detached block whose edit is answered 14 is not taken out of the
// EO form (no header names it, to mark): it keeps its edit, which the update after
// its completion sends again. A block that an earlier call out of the update
// detached (and did not complete again) or took out of the store is not sent by a
// later step, nor given the status-only step's entry: one removed from the store
// left the EO form with it, and a detached block waits, as one detached before the
// update does, for the next update, which takes it by the header that names it
// then. One renewed meanwhile is sent by its new header, as if renewed before.
// Once a sibling deletes the
// container (kxHier_DeleteHier) or empties it (nbHier_RemoveAll), none of its blocks goes
// to a later step and nothing more is posted under its name, whichever call it
// was (the removal of a block whose edit was answered 14 among them; a removal
// that went out still ends with the block's clean-up, above). Once it is
// deleted, nothing more of the update goes out under its name or its frame either
// (its connections, aliases, variables, spec groups, objective and ports, its
// reprocessing, its connections reapplied, the solver settings and the problems);
// only the engine's events of its update still close. Deleted before the update's
// opening calls are done (the outermost start, its frame's fetch, the EO
// simulation's lookup, events 19 and 21), it is a handle that is no container by
// the update's check: 2, after those two events (event 21 under the name it was
// given with, "root" when it was nested too deep to be named), and nothing more; a
// block given with it keeps its request for a later update. A block given with
// another container keeps its outcome when that container goes while the block is
// sent: its status goes under the name of the container that files it.
//
// An update above level 0 that a sibling function starts (on the calling thread or
// on a thread of its own) for a container whose update is running answers 11 and
// does nothing (no event, no step), so that no request is sent twice: the
// container's own update, a tree's that comes to it (that sub-container answers
// so, and the tree's update goes on with the others), or that of a block it files,
// whichever container is given with the block (the top, the block's own container
// or another). A container's update is running while an update of it runs, or
// one of a tree that has come to it; while an update given a block runs, both for the container given with
// the block and for the one that files it; and while the outermost update's
// start sends the container's custom-model blocks. What the refused update would
// have sent, the running update sends, or it waits, each request as it stands,
// for a later update: an update given a block takes that block alone, one at
// level 0 only exclusions and EO-only requests, and the start only custom-model
// blocks. An update at level 0, as marking a block starts one, runs: it sends
// only exclusions and EO-only requests, which every update claims just before
// sending them. The outermost update counts as running from its start, which
// adds the global objects and sends the custom-model blocks: an update started
// from inside it is nested and starts nothing again. An update that an exception
// leaves (std::bad_alloc) leaves nothing noted as running.
//
// The result of the last sub-container's update (0 when none or a block was
// given), 2 for a handle that is not a container (or no longer is, above: 2
// whatever else the start met), 11 for a container whose update is running or a
// block filed in one (above; a sub-container so answers as any other
// sub-container), and 1 when in this update a container went without the work
// of its processing mode, so that blocks keep their pending actions for a later
// update:
// - it had no settings record when the update needed its mode for blocks it held
//   (its own blocks, a given block, or its custom-model blocks): never for a
//   container the library made, which is made with its record;
// - it is nested too deep to be named in the EO form (the container given or one
//   below it), so that the update skips it and everything below it (a container
//   given so is answered before any event), while it or a container below it held
//   a block that the update would have taken through a step of its container's
//   mode (the mode its settings hold): the given block, or any of their blocks
//   that their own updates or the custom-model synchronization classify.
// A refusal that left no block without its work (the record was made when it was
// next needed, or the container held no blocks) does not make the result 1, nor
// does a skipped tree whose blocks wait for no step of this update (none, or
// requests only of another kind of update or of another mode): a container given
// so answers 0.
ACP_C_EXPORT int64_t kxHier_CntrEOUpdate(int64_t cntr, int64_t block, int64_t level);
// The same, manual when manual is non-zero.
ACP_C_EXPORT int64_t kxHier_CntrEOUpdateMan(int64_t cntr, int64_t block, int64_t level,
                                            int64_t manual);
ACP_C_EXPORT int64_t KXHIER_CNTREOUPDATE_F(const int64_t* cntr, const int64_t* block,
                                           const int64_t* level);
ACP_C_EXPORT int64_t KXHIER_CNTREOUPDATEMAN_F(const int64_t* cntr, const int64_t* block,
                                              const int64_t* level, const int64_t* manual);

// ---- global objects -----------------------------------------------------------------------
// Removes a global object from the EO form: kind 100 a reaction, 101 the stream
// price, 102 a utility, 103 the global parameters; any other kind does nothing.
// The object's flag reads 0 ("not in the EO form") only once its removal was sent
// (or the removal is missing from the sibling library, or the object has no name
// to remove it by): when memory runs out before (a lookup that could not be made
// among it), kxGlb_delete raises std::bad_alloc, and KXGLB_DELETE_F, which has no
// result, returns, the object left in the EO form with its flag as it was. The
// removal allocates nothing of its own once its first block is marked, so that one
// that memory ran out for sent nothing and, made again, cleans up no block twice
// (a mark may still raise: a stream's own removal from the EO form, which its
// mark makes, ends the walk there). The object is known by its handle, held for
// the removal: one freed meanwhile is written no more, and one renamed meanwhile
// reads 0 once its removal went out.
// The manual update's addition of the utilities, and kxGlb_resetEO (from
// kxHier_ResetSync), take each utility the top files as the call begins by its
// item, its header held for the call, and act through the header that names the
// item then (the engine may renew a utility, its words copied to the new header),
// or, when none does, the header noted: one the engine moves, files again or
// removes from the top during a call out is still written and posted (the
// addition), or reset and its users marked (the reset), as one the event left
// filed; only one the engine freed, with no header naming its item, is not. A
// utility removed from the top during its addition reads added, as the EO form
// then holds it.
// A removal made while the object's addition is out (from inside the sibling
// function adding it, or from a thread it starts) overtakes the addition: its
// answer is neither written nor posted, the object reads 0, and the next manual
// update adds it again. A removal of an object whose removal is under way (a call
// out of it, a block's clean-up or the removal itself, let the caller in, on the
// calling thread or on a thread the call started) does nothing, a utility's given
// by whichever header names its item: the one under way sends it once and posts
// its status once. A reaction's removal first marks (action 1) and cleans up
// (CleanupCustomRxn) the blocks its list names as the removal begins, one after
// the other, each through the header that names its item when its turn comes (the
// engine writes a renewed block's new header into its entry) and, for the
// clean-up, once its mark returned; a block no header names then (detached, or
// gone from the store) through the header noted: each while the list, read again,
// still names that header, whatever became of its block before or meanwhile
// (removed, moved, detached, renewed, filed again, its container deleted or
// emptied: the mark of a block no container files does nothing, and the clean-up
// still goes to its header, which is the engine's), but none whose header record
// the engine freed with no header naming its item (the headers are held for the
// removal: no other record takes their handles meanwhile). A utility's users are
// marked so too. A utility's removal goes out under the name read before any call
// out, and its status is posted through the header that names its item then,
// whatever its users' marks did to it in the store (removed, filed again,
// renewed); not once the engine freed it with no header naming its item. So each
// request goes out as many times whether the store's event came before the
// removal or inside one of its calls out, but for two chains of two events: a
// reaction's user that the engine renews and then detaches or removes from the
// store inside one call out of the removal (an earlier user's mark or clean-up),
// the new header kept, is neither marked nor cleaned up (by its turn no header
// names its item, and the list names the new header, not the one noted), where the
// same two events before the removal have it cleaned up once, through the new
// header (its mark, of a header that names no item, does nothing either way); and
// a utility that the engine renews, the old header kept, and then lets go
// (detached, or out of the top) inside one call out of its removal (a stream
// user's mark), writing its list anew into the new header meanwhile, has the users
// whose turn comes after that call marked only while the list its old header names
// names them (by their turn no header names its item, and the header noted
// serves): none once the engine freed that list, where the same two events before
// the removal, the removal given the new header, have them marked as its list
// names them.
ACP_C_EXPORT void kxGlb_delete(int64_t object, int64_t kind);
ACP_C_EXPORT void KXGLB_DELETE_F(const int64_t* object, const int64_t* kind);

// ---- status query, objectives, reload and solver settings -----------------------------------
ACP_C_EXPORT void kxHier_QueryEOStatus(int64_t cntr, int64_t manual);
ACP_C_EXPORT void KXHIER_QUERYEOSTATUS_F(const int64_t* cntr, const int64_t* manual);
// 0, or 2 when the handle is not a container.
ACP_C_EXPORT int64_t kxHier_CreateObjective(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CreateObjectiveMan(int64_t cntr, int64_t manual);
ACP_C_EXPORT int64_t KXHIER_CREATEOBJECTIVE_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CREATEOBJECTIVEMAN_F(const int64_t* cntr, const int64_t* manual);
ACP_C_EXPORT int64_t kxHier_UpdateObjv(int64_t cntr);
ACP_C_EXPORT void kxBlkHdr_ReloadEOObjects(int64_t handle, int64_t frame);
ACP_C_EXPORT int64_t kxHier_UpdateSolverSettings(int64_t cntr);
