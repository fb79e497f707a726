// Container-level EO operations outside a full update: the EO status query, the
// creation and update of objectives, the reload of ports, the solver settings and
// the tasks of a container.
#include "hierarchy/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

constexpr int64_t kUtilityType = 9;

// The status of the blocks of one type: an entry for those with a change to make
// (states 5 and 6), the message buffer's query, and in a manual query what the
// EO library asks for each. Headers that name no item are passed over.
void QueryBlocks(int64_t cntr, int64_t type, int64_t frame, const char* name, int64_t manual,
                 bool allQueries) {
  // Headers whose item is 0 are skipped before the message buffer is touched.
  for (int64_t header : HeadersOf(cntr, type)) {
    int64_t item = ItemOf(header);
    if (item == 0) continue;
    int64_t state = hier::Get(item, hier::item::kEOState);
    // Only states 5 and 6 post an item state. Other states still get the message-buffer query
    // below.
    if (state == 5 || state == 6) {
      char itemName[KXHIER_SHORT_NAME_BUFFER];
      hier::ReadName(item, itemName);
      PostItemState(type, itemName, state, name);
    }
    // The message-buffer call takes its arguments by address, so the count 1 is passed through a
    // local.
    int64_t one = 1;
    DMS_MBUFEO(&header, &type, &one);
    // A non-manual query stops after the message buffer.
    if (manual == 0) continue;
    // The sibling query functions take the type as a 32-bit value.
    int32_t t = static_cast<int32_t>(type);
    if (allQueries) CallSibling<smeo_obj_name_type_fn>("vxsync", "smeo_queryspgr_c", frame, header, name, t);
    CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryivar_c", frame, header, t, name);
    if (allQueries) CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryport_c", frame, header, t, name);
  }
}

}  // namespace
}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

// Queries depth-first: each subcontainer is queried before this container, and a container with no
// EO name stops after its subcontainers. A cntr of 0 means the top container.
void kxHier_QueryEOStatus(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return;
  ForEachHeader(cntr, hier::kTypeContainer, [manual](int64_t sub) { kxHier_QueryEOStatus(sub, manual); });
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) return;
  int64_t frame = kxHier_CntrGetFrame(cntr);
  // A manual query asks the EO library about each settings word that is set. Type -1 marks these
  // as container-level queries rather than queries of one block type.
  if (manual != 0) {
    if (int64_t w = SettingsWord(cntr, setting::kConnections); w != 0)
      CallSibling<smeo_obj_name_fn>("vxsync", "smeo_querycon_c", frame, w, name);
    if (int64_t w = SettingsWord(cntr, setting::kSpecGroups); w != 0)
      CallSibling<smeo_obj_name_type_fn>("vxsync", "smeo_queryspgr_c", frame, w, name, -1);
    if (int64_t w = SettingsWord(cntr, setting::kObjective); w != 0)
      CallSibling<smeo_obj_name_fn>("vxsync", "smeo_queryobj_c", frame, w, name);
    if (SettingsWord(cntr, setting::kVariables) != 0)
      CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryivar_c", frame, cntr, -1, name);
    if (SettingsWord(cntr, setting::kPorts) != 0)
      CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryport_c", frame, cntr, -1, name);
    if (SettingsWord(cntr, setting::kAliases) != 0)
      CallSibling<smeo_cntr_name_fn>("vxsync", "smeo_queryalias_c", frame, cntr, name);
  }
  // Each process block type gets the full set of queries.
  for (int32_t type : st_proctypes) QueryBlocks(cntr, type, frame, name, manual, true);
  // The utilities belong to the top container but are reported with the frame
  // and name of every container queried.
  QueryBlocks(Top(), kUtilityType, frame, name, manual, false);
}

// Pointer-argument wrapper that dereferences both values and forwards them.
void KXHIER_QUERYEOSTATUS_F(const int64_t* cntr, const int64_t* manual) {
  kxHier_QueryEOStatus(*cntr, *manual);
}

// Returns 2 for a non-container and 1 if the EO name cannot be read. Otherwise it returns the
// result of the last subcontainer's call, since each call overwrites result. For example, if
// subcontainers return 1 and then 0, the result is 0.
int64_t kxHier_CreateObjectiveMan(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 2;
  int64_t result = 0;
  ForEachHeader(cntr, hier::kTypeContainer, [&](int64_t sub) { result = kxHier_CreateObjectiveMan(sub, manual); });
  int64_t objective = SettingsWord(cntr, setting::kObjective);
  // The objective is created only when it exists and either the call is manual or the mode setting
  // is nonzero.
  if ((manual != 0 || SettingsWord(cntr, setting::kMode) != 0) && objective != 0) {
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(cntr, name)) return 1;
    CallSibling<smeo_obj_name_fn>("vxsync", "smeo_createobj_c", kxHier_CntrGetFrame(cntr), objective, name);
  }
  return result;
}

// Non-manual form: objectives are created only in containers whose mode setting is nonzero.
int64_t kxHier_CreateObjective(int64_t cntr) { return kxHier_CreateObjectiveMan(cntr, 0); }

int64_t KXHIER_CREATEOBJECTIVE_F(const int64_t* cntr) { return kxHier_CreateObjective(*cntr); }

int64_t KXHIER_CREATEOBJECTIVEMAN_F(const int64_t* cntr, const int64_t* manual) {
  return kxHier_CreateObjectiveMan(*cntr, *manual);
}

// A nonzero code from the offset lookup is returned before anything else. A container with no
// objective, or a missing sibling function, yields 0.
int64_t kxHier_UpdateObjv(int64_t cntr) {
  int64_t intIndex = 0, realIndex = 0;
  if (int64_t code = kxHier_GetHierOffset(cntr, &intIndex, &realIndex); code != 0) return code;
  int64_t objective = SettingsWord(cntr, setting::kObjective);
  if (objective == 0) return 0;
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) return 1;
  auto fn = FindSibling<smeo_updateobj_fn>("vxsync", "smeo_updateobj_c");
  return fn != nullptr ? fn(kxHier_CntrGetFrame(cntr), objective, name) : 0;
}

// A frame of 0 stops the reload. Block headers take the frame passed in. A container instead hands
// its own frame down to its blocks and subcontainers, then reloads its own ports.
void kxBlkHdr_ReloadEOObjects(int64_t handle, int64_t frame) {
  if (frame == 0) return;
  if (handle == 0) handle = Top();
  if (!hier::Has(handle, 1)) return;
  int64_t mark = hier::Get(handle, hier::blkhdr::kItem);
  if (mark == 0) return;
  // A handle counts as a container if it is one itself or its item mark is one.
  int64_t cntr = IsCntr(handle) ? handle : IsCntr(mark) ? mark : 0;
  if (cntr == 0) {
    int64_t item = ItemOf(handle);
    // Only block items have their ports reloaded. Type 1 and the enclosing container's EO name go
    // with the call.
    if (item == 0 || hier::Get(item, hier::item::kType) != hier::kTypeBlock) return;
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(kxBlkHdr_GetCntr(handle), name)) return;
    CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initport_c", frame, handle, 1, name);
    return;
  }
  int64_t own = kxHier_CntrGetFrame(cntr);
  for (int64_t block : HeadersOf(cntr, hier::kTypeBlock)) kxBlkHdr_ReloadEOObjects(block, own);
  ForEachHeader(cntr, hier::kTypeContainer, [own](int64_t sub) { kxBlkHdr_ReloadEOObjects(sub, own); });
  if (SettingsWord(cntr, setting::kPorts) != 0) {
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(cntr, name)) return;
    CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initport_c", own, cntr, -1, name);
  }
}

// Returns 0 when the sibling callback is absent.
int64_t kxHier_UpdateSolverSettings(int64_t cntr) {
  if (cntr == 0) cntr = Top();
  auto fn = FindSibling<smeo_ineoconv_cb_fn>("vxsync", "smeo_ineoconv_cb");
  return fn != nullptr ? fn(0, kxHier_CntrGetFrame(cntr)) : 0;
}

// Unlike the calls above, a cntr of 0 is not taken as the top container here. Tasks are added only
// when the process mode is 1.
void kxHier_AddTasks(int64_t cntr) {
  if (cntr == 0 || !IsCntr(cntr)) return;
  if (kxHier_CntrGetProcMode(cntr) != 1) return;
  CallSibling<smeo_addtasks_fn>("vxsync", "smeo_addtasks", cntr, kxHier_CntrGetFrame(cntr));
}

}  // extern "C"
