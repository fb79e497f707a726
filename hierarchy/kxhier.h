// The flowsheet hierarchy: containers and items in the engine heap, their
// lookups, walks, block headers, container settings and stack, the stream and
// block collectors, the EO stream walk, and the Fortran-callable forms.
//
// Handles, types, flags and results are 64-bit. Codes: 0 success, 1 failure,
// 2 not a container (or a setting out of range), 3 name in use, 7 container not
// empty, 8 out of memory, 9 bad argument, 10 name not found, -1 no container for
// getters and report-flag setters. Names are at most 8 characters; a longer name,
// or one holding a dot (the separator of path segments), is a bad argument (9)
// when adding or renaming and is never found.
// Item types: 1 to 37 (1 unit-operation block, 15 stream), -1 a container; a type
// outside -1 and 1 to 37 (other than 0 where "any type" is meant) answers 9, or,
// where the answer is a count, a handle or a walk, 0 or no walk.
#pragma once

#ifdef __cplusplus
#include <cstdint>
#else
#include <stdint.h>
#endif

#include "core/acp_export.h"

// Dotted names are at most 12 segments of 8 characters and 11 dots.
#define KXHIER_NAME_BUFFER 108
// A stored name: 8 characters and the NUL.
#define KXHIER_SHORT_NAME_BUFFER 9

// The walk states, named without "struct" in C as in C++.
typedef struct HierIter HierIter;
typedef struct HierRecFrame HierRecFrame;
typedef struct HierRecNode HierRecNode;
typedef struct HierRecIter HierRecIter;
typedef struct EOStreamIter EOStreamIter;

// Flat walk state (24 bytes): six 32-bit fields; slots are -1 when none. A step
// answers the item after the last returned one: along the type's chain, or for
// all types at the next used slot above it. When the slot of the last returned
// item is emptied, the walk steps back to the item before it in its chain there
// and then, so that removals and additions between steps never make it skip an
// item that stays filed.
struct HierIter {
  int32_t cntr;       // container, low 32 bits
  int32_t slotTable;  // its slot table, low 32 bits
  int32_t type;       // walk type, 0 for all types
  int32_t last;       // last returned slot; -1 before the first
  int32_t current;    // -1: the steps go on from the last returned slot alone
  int32_t following;  // -1, as current
};

// One frame of a recursive walk (48 bytes). It stands on one slot of its
// container, which the walk keeps in place when the slot is emptied (it steps
// back to the slot before it).
struct HierRecFrame {
  int64_t cntr;
  int64_t current;        // current slot; -1 before the first (descended set) or past the last
  int64_t currentType;    // the type in the current slot
  int64_t descended;      // set once the current slot is dealt with: its item returned or
                          // its sub-container entered
  int64_t following;      // -1: the frame goes on from its current slot alone
  int64_t followingType;  // 0, as following
};

// A node of the frame stack (16 bytes), innermost frame on top.
struct HierRecNode {
  HierRecFrame* frame;
  HierRecNode* next;
};

// Recursive walk state (32 bytes).
struct HierRecIter {
  int32_t cntr;            // start container
  int32_t withContainers;
  int32_t type;            // walk type
  int32_t zero;            // always 0
  int32_t postOrder;
  int32_t startPending;    // start container still to be returned
  HierRecNode* stack;
};

// EO stream walk state (48 bytes).
struct EOStreamIter {
  int64_t cntr;
  HierIter* streams;     // the container's own streams (type 15)
  HierIter* subs;        // its sub-containers (type -1)
  HierIter* subStreams;  // the streams of the current sub-container
  int64_t sub;           // current sub-container
  int64_t parent;        // the container's parent, 0 for the top
};

// ---- store ----------------------------------------------------------------------
// The adds make the room to file the new entry (the container's slot table and
// name pool) before they make it, so that an add that fails changes nothing and
// keeps nothing: 8 when no memory can be had for that room (or for the library's
// notes of a new record), 1 when the heap yields none of the new records. Neither
// raises, nor does a rename, which allocates nothing. A container is made with
// every record it keeps: its slot table, its name hash and its settings record.
ACP_C_EXPORT int64_t nbHier_AddHier(int64_t parent, const char* name, int64_t owner, int64_t* cntr);
ACP_C_EXPORT int64_t nbHier_AddBlk(int64_t cntr, const char* name, int64_t type,
                                   int64_t blockHeader, int64_t retain, int64_t* item);
ACP_C_EXPORT int64_t nbHier_FindImmItem(int64_t cntr, const char* name, int64_t type,
                                        int64_t* foundType);
ACP_C_EXPORT int64_t nbHier_FindItem(int64_t cntr, const char* path, int64_t type,
                                     int64_t* foundType);
// buffer holds KXHIER_NAME_BUFFER bytes.
ACP_C_EXPORT int64_t nbHier_GetName(int64_t base, int64_t item, char* buffer);
ACP_C_EXPORT int64_t nbHier_RenItem(int64_t cntr, const char* oldName, int64_t type,
                                    const char* newName);
ACP_C_EXPORT int64_t nbHier_RemoveItem(int64_t cntr, const char* name, int64_t type);
// Both answer 8, with nothing removed, when no memory can be had to list the
// containers below.
ACP_C_EXPORT int64_t nbHier_RemoveAll(int64_t cntr);
// Empties and frees a container; a sub-container first leaves its parent.
ACP_C_EXPORT int64_t nbHier_DeleteHier(int64_t cntr);
ACP_C_EXPORT int64_t nbHier_Count(int64_t cntr, int64_t type, int64_t immediateOnly);
ACP_C_EXPORT int64_t kxHier_ReAddItem(int64_t cntr, const char* name, int64_t type);

// ---- walks ----------------------------------------------------------------------
// A begin call hands out a walk's state in the caller's cell (null when it answers
// a code: 2 not a container, 9 a bad type, 8 out of memory); a step answers 1 with
// an item, 0 at the end, for a null state or another container, and for a state
// that is not an open walk of its kind, which it reads nothing of; the end call
// frees the state and clears the cell. An end call answers 0, also for a null
// state, and 9 for a state that is not an open walk of its kind (one ended already
// through a copy of the cell, a walk of another kind, any other pointer), which it
// leaves alone, the cell included. A recursive step that finds no memory to enter
// a sub-container answers 0 and keeps its place: a further step goes on from there.
ACP_C_EXPORT int64_t nbHier_BegNext(int64_t cntr, int64_t type, HierIter** iter);
ACP_C_EXPORT int64_t nbHier_NextItem(int64_t cntr, int64_t* item, int64_t* itemType, HierIter** iter);
ACP_C_EXPORT int64_t nbHier_EndNext(int64_t cntr, HierIter** iter);
ACP_C_EXPORT int64_t kxHier_BegNext(int64_t cntr, int64_t type, HierIter** iter);
ACP_C_EXPORT int64_t kxHier_NextItem(int64_t cntr, int64_t* out, int64_t* itemType, HierIter** iter);
ACP_C_EXPORT int64_t kxHier_EndNext(int64_t cntr, HierIter** iter);
ACP_C_EXPORT int64_t nbHier_BegRecNext(int64_t cntr, int64_t type, int64_t postOrder,
                                       int64_t withContainers, HierRecIter** iter);
ACP_C_EXPORT int64_t nbHier_RecNextItem(int64_t cntr, int64_t* parent, int64_t* item,
                                        int64_t* itemType, int64_t* depth, HierRecIter** iter);
ACP_C_EXPORT int64_t nbHier_EndRecNext(int64_t cntr, HierRecIter** iter);
ACP_C_EXPORT int64_t kxHier_BegRecNext(int64_t cntr, int64_t type, int64_t postOrder,
                                       int64_t withContainers, HierRecIter** iter);
ACP_C_EXPORT int64_t kxHier_RecNextItem(int64_t cntr, int64_t* parent, int64_t* out,
                                        int64_t* itemType, int64_t* depth, HierRecIter** iter);
ACP_C_EXPORT int64_t kxHier_EndRecNext(int64_t cntr, HierRecIter** iter);
ACP_C_EXPORT int64_t kxHier_Count(int64_t cntr, int64_t type, int64_t immediateOnly);

// ---- C interface ------------------------------------------------------------------
ACP_C_EXPORT int64_t kxHier_GetTopCntr(void);
ACP_C_EXPORT int64_t kxHier_AddHier(int64_t parent, const char* name, int64_t owner, int64_t* cntr);
// The block header must name a live record of the engine's: a handle that names
// no record (one the engine freed, or never gave), a container or any other record
// the hierarchy keeps (an item, a slot table, a name hash, a settings record) is a
// bad argument (9), and 8 answers that no memory could be had to note the link or
// the new item or to make room to file it (1: the heap yields no item record). A
// header still its block's (its word 0 names a filed item that names it back) is
// already set: 3, under another name, in another container or to complete an item,
// as for an item whose header is set. In each case nothing is changed.
// nbHier_AddBlk answers alike, and kxHier_AddHier as nbHier_AddHier does.
ACP_C_EXPORT int64_t kxHier_AddBlk(int64_t cntr, const char* name, int64_t type, int64_t blockHeader);
// Finds answer a block header (a container as itself), 0 when not found, and the
// codes 2 (not a container) and 9 (null name or path, bad type) with foundType 0.
ACP_C_EXPORT int64_t kxHier_FindItem(int64_t cntr, const char* path, int64_t type, int64_t* foundType);
ACP_C_EXPORT int64_t kxHier_FindImmItem(int64_t cntr, const char* name, int64_t type,
                                        int64_t* foundType);
ACP_C_EXPORT int64_t kxHier_GetName(int64_t base, int64_t blockHeader, char* buffer);
// 2 for a handle that is no container (an item, a block header, a record of the
// engine's), as the other container calls answer.
ACP_C_EXPORT int64_t kxHier_GetCntrName(int64_t cntr, char* buffer);
ACP_C_EXPORT int64_t kxHier_RenItem(int64_t cntr, const char* oldName, int64_t type, const char* newName);
// Removes the entry from the EO form, then from the store: the entry found, held
// by its handle across the EO form's removal (which may change the store), not
// another filed under the name meanwhile; 10 when it went meanwhile, 2 when the
// container did. Raises std::bad_alloc when memory runs out (a lookup that could
// not be made among it) before the removal went out, the entry left as it was.
// 11, with nothing sent or changed, for an entry whose removal from the EO form is
// under way (a call out of this removal, or of an update's, let the caller in, on
// the calling thread or on a thread the call started): that removal sends it once,
// and records it.
ACP_C_EXPORT int64_t kxHier_RemoveItem(int64_t cntr, const char* name, int64_t type);
ACP_C_EXPORT int64_t kxHier_DeleteHier(int64_t cntr);
// The settings record was made with the container: found here, never made (1,
// with both indices 0, only for a container without one that the heap refuses).
ACP_C_EXPORT int64_t kxHier_GetHierOffset(int64_t cntr, int64_t* intIndex, int64_t* realIndex);
ACP_C_EXPORT int64_t kxHier_GetFirstObj(int64_t cntr, int64_t type);
ACP_C_EXPORT int64_t kxHier_CntrIsSubplant(int64_t cntr);
// The collectors' lists, made here or the caller's grown here, and the stream
// records they make are the caller's: any of them may be given as a block header.
// A collector answers 1; 9, with nothing written, when the list given is neither 0
// nor a live integer record of the caller's (a handle that names no record, such
// as a freed list or an unset variable, a record the hierarchy keeps, the engine's
// global or parameters record, a stream record); 8, with the list and the heap as
// they were, when memory runs out.
ACP_C_EXPORT int64_t kxHier_FndStreams(int64_t cntr, int64_t* list);
ACP_C_EXPORT int64_t kxHier_FndUOSBlocks(int64_t cntr, int64_t* list);
ACP_C_EXPORT int64_t kxBlkHdr_GetCntr(int64_t blockHeader);
ACP_C_EXPORT int64_t kxBlkHdr_GetType(int64_t blockHeader);
// buffer holds KXHIER_SHORT_NAME_BUFFER bytes.
ACP_C_EXPORT int64_t kxBlkHdr_GetName(int64_t blockHeader, char* buffer);
ACP_C_EXPORT int64_t kxBlkHdr_QueryEOState(int64_t blockHeader);
ACP_C_EXPORT int64_t kxBlkHdr_IsChild(int64_t blockHeader, int64_t cntr);

// ---- container settings ---------------------------------------------------------------
ACP_C_EXPORT int64_t kxHier_CntrGetMode(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetMode(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetUserMode(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetUserMode(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetTogether(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetTogether(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetUserTogether(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetUserTogether(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetProcMode(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetProcMode(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetUserProcMode(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetUserProcMode(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetStrSumRpt(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetStrSumRpt(int64_t cntr, int64_t value);
ACP_C_EXPORT int64_t kxHier_CntrGetStrAdsRpt(int64_t cntr);
ACP_C_EXPORT int64_t kxHier_CntrSetStrAdsRpt(int64_t cntr, int64_t value);

// ---- container stack ----------------------------------------------------------------
ACP_C_EXPORT int64_t kxHierStk_Init(void);
ACP_C_EXPORT int64_t kxHierStk_Push(int64_t cntr);
ACP_C_EXPORT int64_t kxHierStk_Pop(void);
ACP_C_EXPORT int64_t kxHierStk_Peek(void);
ACP_C_EXPORT int64_t kxHierStk_IsEmpty(void);
ACP_C_EXPORT int64_t kxHierStk_Clear(void);

// ---- EO stream walk -----------------------------------------------------------------
// As the walks above: the begin call answers 8 with a null state when no memory can
// be had for the walk or its first inner walk; a step that finds no memory for an
// inner walk (over the sub-containers, or over one sub-container's streams) answers
// 0 with both outputs 0 and keeps its place: a further step goes on from there.
ACP_C_EXPORT int64_t kxHier_EOStream_BegNext(int64_t cntr, EOStreamIter** iter);
ACP_C_EXPORT int64_t kxHier_EOStream_NextItem(int64_t cntr, int64_t* stream, int64_t* owner,
                                              EOStreamIter** iter);
ACP_C_EXPORT int64_t kxHier_EOStream_EndNext(int64_t cntr, EOStreamIter** iter);
ACP_C_EXPORT int32_t kxHier_ResolveOrig(int32_t block);

// ---- Fortran-callable forms -----------------------------------------------------------
// Every explicit argument by reference; each character argument's length follows
// all explicit arguments as a 64-bit value; a length of 0 or less is 0. Text in
// is only read, up to its first NUL and trimmed of trailing blanks; text out is
// blank-padded to the caller's length and cut there. A walk-state
// argument is the caller's 64-bit cell holding the state pointer.
ACP_C_EXPORT int64_t KXHIER_ADDHIER_F(const int64_t* parent, const char* name, const int64_t* owner,
                                      int64_t* cntr, int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_ADDBLK_F(const int64_t* cntr, const char* name, const int64_t* type,
                                     const int64_t* blockHeader, int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_FINDITEM_F(const int64_t* cntr, const char* path, const int64_t* type,
                                       int64_t* foundType, int64_t pathLen);
ACP_C_EXPORT int64_t KXHIER_FINDIMMITEM_F(const int64_t* cntr, const char* name, const int64_t* type,
                                          int64_t* foundType, int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_GETNAME_F(const int64_t* base, const int64_t* blockHeader, char* name,
                                      int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_GETCNTRNAME_F(const int64_t* cntr, char* name, int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_REMOVEITEM_F(const int64_t* cntr, const char* name, const int64_t* type,
                                         int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_RENITEM_F(const int64_t* cntr, const char* oldName, const int64_t* type,
                                      const char* newName, int64_t oldNameLen, int64_t newNameLen);
ACP_C_EXPORT int64_t KXHIER_READDITEM_F(const int64_t* cntr, const char* name, const int64_t* type,
                                        int64_t nameLen);
ACP_C_EXPORT int64_t KXHIER_COUNT_F(const int64_t* cntr, const int64_t* type, const int64_t* immediateOnly);
ACP_C_EXPORT int64_t KXHIER_BEGNEXT_F(const int64_t* cntr, const int64_t* type, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_NEXTITEM_F(const int64_t* cntr, int64_t* out, int64_t* itemType, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_ENDNEXT_F(const int64_t* cntr, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_BEGRECNEXT_F(const int64_t* cntr, const int64_t* type, const int64_t* postOrder,
                                         const int64_t* withContainers, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_RECNEXTITEM_F(const int64_t* cntr, int64_t* parent, int64_t* out,
                                          int64_t* itemType, int64_t* depth, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_ENDRECNEXT_F(const int64_t* cntr, int64_t* iter);
ACP_C_EXPORT int64_t KXBLKHDR_GETCNTR_F(const int64_t* blockHeader);
ACP_C_EXPORT int64_t KXBLKHDR_GETTYPE_F(const int64_t* blockHeader);
ACP_C_EXPORT int64_t KXBLKHDR_GETNAME_F(const int64_t* blockHeader, char* name, int64_t nameLen);
ACP_C_EXPORT int64_t KXBLKHDR_QUERYEOSTATE_F(const int64_t* blockHeader);
ACP_C_EXPORT int64_t KXBLKHDR_ISCHILD_F(const int64_t* blockHeader, const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIERSTK_INIT_F(void);
ACP_C_EXPORT int64_t KXHIERSTK_PUSH_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIERSTK_POP_F(void);
ACP_C_EXPORT int64_t KXHIERSTK_PEEK_F(void);
ACP_C_EXPORT int64_t KXHIERSTK_ISEMPTY_F(void);
ACP_C_EXPORT int64_t KXHIERSTK_CLEAR_F(void);
ACP_C_EXPORT int64_t KXHIER_GETTOPCNTR_F(void);
ACP_C_EXPORT int64_t KXHIER_GETHIEROFFSET_F(const int64_t* cntr, int64_t* intIndex, int64_t* realIndex);
ACP_C_EXPORT int64_t KXHIER_GETFIRSTOBJ_F(const int64_t* cntr, const int64_t* type);
ACP_C_EXPORT int64_t KXHIER_CNTRISSUBPLANT_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_DELETEHIER_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_FNDSTREAMS_F(const int64_t* cntr, int64_t* list);
ACP_C_EXPORT int64_t KXHIER_FNDUOSBLOCKS_F(const int64_t* cntr, int64_t* list);
ACP_C_EXPORT int64_t KXHIER_CNTRGETMODE_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETMODE_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETUSERMODE_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETUSERMODE_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETTOGETHER_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETTOGETHER_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETUSERTOGETHER_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETUSERTOGETHER_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETPROCMODE_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETPROCMODE_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETUSERPROCMODE_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETUSERPROCMODE_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETSTRSUMRPT_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETSTRSUMRPT_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_CNTRGETSTRADSRPT_F(const int64_t* cntr);
ACP_C_EXPORT int64_t KXHIER_CNTRSETSTRADSRPT_F(const int64_t* cntr, const int64_t* value);
ACP_C_EXPORT int64_t KXHIER_EOSTREAM_BEGNEXT_F(const int64_t* cntr, int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_EOSTREAM_NEXTITEM_F(const int64_t* cntr, int64_t* stream, int64_t* owner,
                                                int64_t* iter);
ACP_C_EXPORT int64_t KXHIER_EOSTREAM_ENDNEXT_F(const int64_t* cntr, int64_t* iter);
