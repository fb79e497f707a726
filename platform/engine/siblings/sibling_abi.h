// The functions of the sibling engine libraries that the hierarchy's EO side calls,
// with the signatures it calls them through. The libraries vxsync, vxmodel, vxunits
// and vxtwin are never linked: each function is found by name (DMS_FINDCFUN) just
// before its call and cast to the type below. vxsolve's event callback is imported.
//
// Fixed by what the callers pass and rely on:
//   - a frame (a container's EO frame) is 64-bit; a container handle given to
//     smeo_get_cntrframe, and a block header given to smeo_queryAutoComp and to
//     CleanupCustomRxn, is 32-bit;
//   - a list is an array of 32-bit block-header handles with a count beside it; a
//     results array beside a list holds one 32-bit outcome per entry, 0 success,
//     1 to 14 a failure with its message, 15 or more try again later, -1 (adds
//     only) no outcome;
//   - a name is the container's NUL-terminated dotted name ("" for the top);
//   - unapplied flags are 32-bit; smeo_updateobj_c and smeo_ineoconv_cb answer 64
//     bits; smeo_addglobalparms and smeo_addstreamprice write a 32-bit result;
//     QMDGlobalDataBlks answers the number of block headers it wrote to the list;
//     rtoevent_do_callback takes a 32-bit event code and answers 32 bits.
// Chosen here, where the callers fix only the values:
//   - every count, flag and type argument given as a literal or small number
//     (the 0 of smeo_get_cntrframe, the 0/1 of smeo_updateconn and
//     smeo_includeblks, counts, the -1 or item type of the _c functions) is
//     32-bit;
//   - container handles, block headers and EO-object handles of the _c functions,
//     the connection-list word of smeo_updateconn and the container of
//     QMDGlobalDataBlks are 64-bit;
//   - the step, connection and query functions return nothing unless a result is
//     relied on; smeo_queryAutoComp and smeo_blkfind answer 32 bits;
//   - smeo_deleteblks takes an array of NUL-terminated names with its count;
//   - the EO simulation handle is 64-bit;
//   - rtoevent_do_callback's second argument is a NUL-terminated text for events
//     19, 21 and 22 and the address of a 32-bit value for event 20; its third is
//     a NUL-terminated text or null.
#pragma once

#include <stdint.h>

#if defined(__GNUC__)
#define SIBLING_API __attribute__((visibility("default")))
#else
#define SIBLING_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

// ---- vxsync -------------------------------------------------------------------
typedef int64_t (*smeo_get_cntrframe_fn)(int32_t cntr, int32_t zero);
typedef int64_t (*smeo_getEOSim_fn)(int64_t frame);
typedef void (*smeo_conn_unapply_fn)(int64_t frame, int32_t* unapplied, int64_t parentFrame,
                                     int32_t* parentUnapplied);
typedef void (*smeo_conn_reapply_fn)(int64_t frame, int32_t* unapplied);
typedef void (*smeo_updateconn_fn)(int64_t frame, int32_t after, int64_t connections,
                                   const char* name);
// smeo_editblocks, smeo_addvelmorablks, smeo_updateblocks, smeo_addvelmorautils,
// smeo_addvelmorarxns
typedef void (*smeo_blocks_fn)(int64_t frame, int32_t* list, int32_t* results, int32_t count);
typedef void (*smeo_includeblks_fn)(int64_t frame, int32_t* list, int32_t* results, int32_t count,
                                    int32_t include);
typedef void (*smeo_eoonlyblocks_fn)(int64_t frame, int32_t* list, int32_t count);
typedef int32_t (*smeo_queryAutoComp_fn)(int32_t blockHeader);
// smeo_inalias_c, smeo_queryalias_c
typedef void (*smeo_cntr_name_fn)(int64_t frame, int64_t cntr, const char* name);
// smeo_initivar_c, smeo_initport_c, smeo_queryivar_c, smeo_queryport_c
typedef void (*smeo_obj_type_name_fn)(int64_t frame, int64_t object, int32_t type,
                                      const char* name);
// smeo_flipspec_c, smeo_queryspgr_c
typedef void (*smeo_obj_name_type_fn)(int64_t frame, int64_t object, const char* name,
                                      int32_t type);
// smeo_updateobj_c
typedef int64_t (*smeo_updateobj_fn)(int64_t frame, int64_t objective, const char* name);
// smeo_querycon_c, smeo_queryobj_c, smeo_createobj_c
typedef void (*smeo_obj_name_fn)(int64_t frame, int64_t object, const char* name);
// smeo_conn_reprocess, smeo_show_problems
typedef void (*smeo_frame_fn)(int64_t frame);
typedef int64_t (*smeo_ineoconv_cb_fn)(int64_t zero, int64_t frame);
// smeo_addglobalparms, smeo_addstreamprice
typedef void (*smeo_addobject_fn)(int64_t frame, int64_t object, int32_t* result);
typedef int32_t (*smeo_blkfind_fn)(int64_t frame, const char* name);
typedef void (*smeo_deleteblks_fn)(int64_t frame, int32_t count, const char* const* names);
typedef void (*smeo_addtasks_fn)(int64_t cntr, int64_t frame);

// ---- vxmodel, vxunits, vxtwin ---------------------------------------------------
typedef int32_t (*QMDGlobalDataBlks_fn)(int64_t cntr, int32_t* list);
typedef void (*pdf_init_defuom_c_fn)(void);
typedef void (*CleanupCustomRxn_fn)(int32_t blockHeader);

// ---- vxsolve (imported) ---------------------------------------------------------
SIBLING_API int32_t rtoevent_do_callback(int32_t event, const void* argument, const char* text,
                                         int64_t eoSim);

#ifdef __cplusplus
}  // extern "C"
#endif
