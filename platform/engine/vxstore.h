// The engine's data-management services (libvxstore.so): the integer heap of
// 64-bit words, the real heap of doubles, the engine's data blocks and the test
// controls of this stand-in.
//
// Every DMS_* argument is passed by reference as a 64-bit integer, the way the
// engine's Fortran code calls them. A handle names one record for its whole life
// and never changes; a position (word index into ib0, or into b0 for the real part
// of a mixed record) may change on any call that allocates, resizes or frees, and
// ib0 / b0 themselves may move then too. Read positions again after such a call.
//
// Handles 1 to 15 belong to the engine: 2 is the engine's global record (word 40
// holds the hierarchy's top container), 3 the global-parameters record. Records
// the library allocates get handles from 16 up. New records and the grown part of
// a resized record read as 0.
//
// What a caller can rely on about handles:
//   - every handle is from 16 to 2^31 - 1, so it fits the 32-bit fields of the
//     engine's words and of the EO step lists;
//   - a freed handle names no record (DMS_LOCATI answers 0, DMS_LENTHI 0, a second
//     DMS_ATFREE is ignored) until the quarantine's number of further records
//     (VXS_HANDLE_QUARANTINE unless a test shortened it) have been freed after it:
//     until then it is never handed out again, whatever is allocated meanwhile;
//   - after that it comes back into use: freed handles are handed out again, the
//     oldest first, as soon as more than the quarantine's number of them wait, and
//     a fresh handle is taken only otherwise. So the handles given out, and the
//     entries of the heap's per-handle tables (vxs_table_slots), number at most
//     16 + the most records live at once + VXS_HANDLE_QUARANTINE + 1 (+ the
//     handles freed while held, waiting for their holds to end), however many
//     records were ever made;
//   - a handle freed while a hold stands on it (DMS_HOLDH) waits outside the
//     quarantine until the last hold ends, and is counted among the freed then;
//   - a freed handle is no connection block (DMS_ISCNNB, DMS_ISCNNB2 answer 0 for
//     it and for any record made at it later);
//   - vxs_reset starts again from handle 16 with an empty quarantine.
// Do not keep a handle after freeing it: after the quarantine it names someone
// else's record. The heap's words follow the same rule: a freed span is poisoned
// (but for the words that list it), joined with a freed neighbour and given to any
// later record it can hold, whole or split; the heap holds live records and the
// spans freed among them, whatever sizes are asked and in whatever order records are
// freed. Its top stays at the highest record still live (one left near the top after
// a burst holds the top where the burst left it), and the freed words below it serve
// later records.
// When a free or a shrink brings the top below a quarter of the words in use, twice
// the top stay in use and the words mapped past them go back to the system, so
// memory follows the live heap after a peak (vxs_heap_memory); a heap that grows
// back to a peak it gave back keeps that peak mapped while it keeps coming back to
// half of it within every 4,096 frees and resizes (DMS_ATFREE, DMS_RALOCI,
// DMS_RALOCM, of either heap), so that one that breathes around a size maps and
// unmaps a few times in all, and one past its peak for good gives it back after
// 8,192 frees and resizes at most.
// vxs_reset gives back all but the least.
//
// Recording: the heap keeps counters of its calls (vxs_counters), fixed in size, and
// nothing else of them. The EO services beside it (eo_services.h) keep a trace of
// their calls only while recording is on; vxs_reset switches it on when the
// environment variable ACP_STANDIN_RECORD is 1.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define VXS_API __attribute__((visibility("default")))
#else
#define VXS_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- heap -------------------------------------------------------------------

// Word 0 of the integer heap and of the real heap. Both may move on allocation.
VXS_API extern int64_t* ib0;
VXS_API extern double* b0;

// Word index of the record in ib0 (for a mixed record, of its integer part);
// 0 when the handle names no record.
VXS_API int64_t DMS_LOCATI(const int64_t* handle);
// New zero-filled integer record of nwords words (a negative count asks for none);
// handle and position out. Handle 0, nothing changed, when the heap yields none or
// no memory can be had for its bookkeeping or its words (2^48 - 2 words or more,
// which with the record's two words of the heap's own reach 2^48, no heap holds);
// the same for DMS_ALLOCM. Nothing changed includes the heaps' memory: a call
// refused after one heap's words grew for it (the other heap's refused) gives that
// growth back, the words in use included; the same for the resizes' refusals.
VXS_API void DMS_ALLOCI(const int64_t* nwords, int64_t* handle, int64_t* index);
// Resizes an integer record, keeping handle and contents (grown words read 0); raises
// std::bad_alloc when no memory can be had, with the record as it was and ib0, b0 and
// DMS_PLEX naming the heaps' words as they are. Both resizes refuse 2^48 - 2 words or
// more.
VXS_API void DMS_RALOCI(const int64_t* handle, const int64_t* nwords, int64_t* index);
// Frees a record (integer or mixed). A handle naming no record is ignored. A free
// allocates nothing and never raises: the room it needs was made with the record.
VXS_API void DMS_ATFREE(const int64_t* handle);
// Length in words of an integer record (of a mixed record's integer part); 0 for none.
VXS_API int64_t DMS_LENTHI(const int64_t* handle);

// Mixed records: an integer part in ib0 and a real part in b0. aux is written 0.
VXS_API void DMS_ALLOCM(const int64_t* nint, const int64_t* nreal, int64_t* handle,
                        int64_t* intIndex, int64_t* realIndex, int64_t* aux);
VXS_API void DMS_LOCATM(const int64_t* handle, int64_t* intIndex, int64_t* realIndex,
                        int64_t* aux);
VXS_API void DMS_LENTHM(const int64_t* handle, int64_t* nint, int64_t* nreal);
// Resizes both parts (an integer record gains a real part), as DMS_RALOCI: room in
// both heaps is made before either part changes, so a raise changes neither.
VXS_API void DMS_RALOCM(const int64_t* handle, const int64_t* nint, const int64_t* nreal,
                        int64_t* intIndex, int64_t* realIndex, int64_t* aux);

// Holds. An operation that must know a record after a call out (a call that may
// free anything) holds the record's handle for the call: a handle freed while held
// is handed to no one else until every hold on it ends, and the holder asks the
// heap whether its record was freed, not whether the handle still reads as before.
// DMS_HOLDH answers a hold (non-zero) of the record the handle names, or 0 when
// it names none (a hold of 0 reads as freed); it allocates nothing and never
// fails. DMS_HFREED answers 1 once the record held was freed (or for hold 0),
// else 0. DMS_UNHOLD ends a hold, once (0 is ignored); it allocates nothing.
// vxs_reset ends every hold: a hold made before it is not to be ended after it.
// Holds nest: a handle is given again once its last hold ends and the
// quarantine's number of further records have been freed.
VXS_API int64_t DMS_HOLDH(const int64_t* handle);
VXS_API int64_t DMS_HFREED(const int64_t* hold);
VXS_API void DMS_UNHOLD(const int64_t* hold);

// Connection-block tests: non-zero for handles in the set a test gave
// (vxs_set_connection_blocks).
VXS_API int64_t DMS_ISCNNB(const int64_t* blockHeader);
VXS_API int64_t DMS_ISCNNB2(const int64_t* blockHeader);

// ---- data blocks ------------------------------------------------------------

// The integer and real heaps as the engine's Fortran-compiled routines see them:
// the same words as ib0 / b0, kept in step with them.
typedef struct DmsPlexBlock {
  int64_t* ib;
  double* rb;
  int64_t iwords;  // words in use at the top of the integer heap
  int64_t rwords;
} DmsPlexBlock;
VXS_API extern DmsPlexBlock DMS_PLEX;

// The engine's global block: 64-bit integers; G (index 7) is the eighth.
#define VXS_GLOBAL_WORDS 256
VXS_API extern int64_t DMS_GLOBAL[VXS_GLOBAL_WORDS];

// The file-names block; the object database's file name is the 256 blank-padded
// characters at byte 25856, absent when its first byte is NUL.
#define VXS_FNAMES_ADS_OFFSET 25856
#define VXS_FNAMES_ADS_LENGTH 256
#define VXS_FNAMES_BYTES (VXS_FNAMES_ADS_OFFSET + VXS_FNAMES_ADS_LENGTH)
VXS_API extern char DMS_FNAMES[VXS_FNAMES_BYTES];

// Engine records made at set-up.
#define VXS_GLOBAL_RECORD 2        // the engine's global record
#define VXS_GLOBAL_RECORD_WORDS 256
#define VXS_GLOBAL_RECORD_TOP 40   // word holding the hierarchy's top container
#define VXS_PARAM_RECORD 3         // the global-parameters record
#define VXS_PARAM_RECORD_WORDS 128
#define VXS_FIRST_HANDLE 16        // first handle the heap hands out
// Freed handles refused before one is handed out again. A stale handle is met, if
// at all, in the operation or test step that freed it, a few to some hundreds of
// frees later (a container's removal frees 5 records, a tree's some per
// container): 4096 leaves a wide margin in every mode, the move and guard modes and
// the sanitizer builds seeing the same handles. The tables it costs (about 280 KB)
// fill with the first 4096 frees and then stay as they are, so a long run settles
// after a short warm-up.
#define VXS_HANDLE_QUARANTINE 4096

// ---- test controls ----------------------------------------------------------

// Modes (bit set). VXS_MODE_MOVE: every allocation or resize moves every live record
// to a new place (ib0 / b0 to another buffer) and poisons the old words, so a stale
// position or pointer reads garbage; a free (which allocates nothing) poisons only the
// freed words. VXS_MODE_GUARD: every call checks every record's guards, aborts on damage.
// The environment variable VXSTORE_MODES ("move", "guard", "move,guard") sets the
// modes at start-up and on every vxs_reset.
#define VXS_MODE_MOVE 1u
#define VXS_MODE_GUARD 2u
VXS_API void vxs_set_modes(unsigned modes);
VXS_API unsigned vxs_modes(void);

// The quarantine of freed handles: n from 0 (a freed handle may be handed out by
// the next allocation) to VXS_HANDLE_QUARANTINE; a value outside that range
// restores VXS_HANDLE_QUARANTINE. A shorter quarantine lets a test meet at once
// what a long run meets after thousands of frees: a handle kept of a freed record
// naming someone else's record. The environment variable VXSTORE_QUARANTINE (a
// whole number in the same range) sets it at start-up and on every vxs_reset;
// without it vxs_reset keeps the quarantine as it is.
VXS_API void vxs_set_handle_quarantine(int64_t n);
VXS_API int64_t vxs_handle_quarantine(void);

// Drops every record and remakes the engine records, clears the data blocks, the
// connection-block sets, the counters, the freed handles and an allocation failure;
// the modes and the quarantine are taken again from VXSTORE_MODES and
// VXSTORE_QUARANTINE (or kept when they are not set), and
// the EO services' recording is switched on when ACP_STANDIN_RECORD is 1 (left as
// it is otherwise).
VXS_API void vxs_reset(void);

// Integrity check: guard words and canaries of every live record, the poison of
// every freed span and of the words in use past each heap's top, the handle table
// and the freed handles (each once, none naming a record). 0 when sound; else
// non-zero with a line in msg. Its cost follows the words in use and the tables,
// all bounded by live records, not the peak the heap once had: a heap's words in
// use are at most four times its top, or 1024 (a free or a shrink that brings the
// top below a quarter of them leaves twice the top in use, a growth takes them to
// twice what they were or to the top the call needs, whichever is more, so that one
// large request may take them from 1024 words to many times that in one call, and a
// refused call leaves them as they were).
VXS_API int vxs_check(char* msg, size_t msgSize);

// Live records (engine records included) and the words they hold.
VXS_API int64_t vxs_live_records(void);
VXS_API int64_t vxs_live_words(void);
// Entries the per-handle tables hold: one per handle given out since the last
// reset and below 16, bounded as said at the top.
VXS_API int64_t vxs_table_slots(void);
// Kind of a handle: 0 none, 1 integer record, 2 mixed record.
VXS_API int vxs_record_kind(int64_t handle);
// The number of the record a handle names: each record made takes the next one (from
// 1, counted for the life of the process), so that a test tells a record from one
// made at its handle after it was freed; 0 when the handle names none.
VXS_API uint64_t vxs_record_serial(int64_t handle);

// The memory of the integer heap (real 0) or of the real heap (real 1), in words:
// its top (as DMS_PLEX tells it), the words in use (the top and the poison past it,
// which vxs_check walks), the words mapped (the move mode's other buffer
// included), and how many times since the library was loaded its buffers were
// mapped or grown (maps) and gave words back to the system (unmaps).
typedef struct VxsHeapMemory {
  int64_t top;
  int64_t inUse;
  int64_t mapped;
  int64_t maps;
  int64_t unmaps;
} VxsHeapMemory;
VXS_API VxsHeapMemory vxs_heap_memory(int real);

// Connection blocks: which = 1 for DMS_ISCNNB, 2 for DMS_ISCNNB2.
VXS_API void vxs_set_connection_blocks(int which, const int64_t* handles, int64_t count);
VXS_API void vxs_add_connection_block(int which, int64_t handle);
VXS_API void vxs_clear_connection_blocks(void);

// The next allocations after `count` more succeed yield no record (handle 0,
// positions 0); -1 switches it off.
VXS_API void vxs_fail_allocations_after(int64_t count);
// Only the next allocation after `count` more succeed yields no record; the ones
// after it succeed again. -1 switches it off.
VXS_API void vxs_fail_one_allocation_after(int64_t count);

// Only the growth of the integer or the real heap's words after `count` more
// succeed is refused, as when the system has no more memory to map: the allocation
// yields no record, the resize raises std::bad_alloc, each with the record as it
// was. A record made or grown where a freed span holds it needs no growth and is
// made all the same. -1 switches it off; vxs_reset does too.
VXS_API void vxs_fail_heap_growth_after(int64_t count);
// Only the next resize that grows a part of its record (DMS_RALOCI, DMS_RALOCM)
// after `count` more such resizes is refused: it raises std::bad_alloc with the
// record as it was, wherever the record lies. -1 switches it off; vxs_reset does too.
VXS_API void vxs_fail_one_regrow_after(int64_t count);

typedef struct VxsCounters {
  int64_t locati, alloci, raloci, atfree, lenthi;
  int64_t allocm, locatm, lenthm, ralocm;
  int64_t iscnnb, iscnnb2;
  int64_t moves;  // whole-heap moves made by VXS_MODE_MOVE
  int64_t regrows;  // resizes that grew a part of a record (or were refused)
} VxsCounters;
VXS_API VxsCounters vxs_counters(void);
VXS_API void vxs_reset_counters(void);

#ifdef __cplusplus
}  // extern "C"
#endif
