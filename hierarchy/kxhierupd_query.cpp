// Container-level EO operations outside a full update: the EO status query, the
// creation and update of objectives, the reload of ports, the solver settings and
// the tasks of a container.
#include "hierarchy/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

// Settings words of a container.
constexpr int64_t kSpecGroupsWord = 11;
constexpr int64_t kModeWord = 13;
constexpr int64_t kObjectiveWord = 14;
constexpr int64_t kVariablesWord = 15;
constexpr int64_t kConnectionsWord = 18;
constexpr int64_t kPortsWord = 23;
constexpr int64_t kAliasesWord = 24;

constexpr int64_t kUtilityType = 9;

template <typename Fn, typename... Args>
void CallIfFound(const char* function, Args... args) {
  auto fn = FindSibling<Fn>("vxsync", function);
  if (fn != nullptr) fn(args...);
}

// Runs fn on each immediate sub-container of cntr in walk order.
template <typename Fn>
void ForEachSub(int64_t cntr, Fn fn) {
  HierIter* iter = nullptr;
  int64_t sub = 0, type = 0;
  kxHier_BegNext(cntr, hier::kTypeContainer, &iter);
  while (iter != nullptr && kxHier_NextItem(cntr, &sub, &type, &iter) != 0) fn(sub);
  kxHier_EndNext(cntr, &iter);
}

// The block headers of a container's items of one type, in walk order.
std::vector<int64_t> Headers(int64_t cntr, int64_t type) {
  std::vector<int64_t> out;
  HierIter* iter = nullptr;
  int64_t header = 0, found = 0;
  kxHier_BegNext(cntr, type, &iter);
  while (iter != nullptr && kxHier_NextItem(cntr, &header, &found, &iter) != 0) out.push_back(header);
  kxHier_EndNext(cntr, &iter);
  return out;
}

// The status of the blocks of one type: an entry for those with a change to make
// (states 5 and 6), the message buffer's query, and in a manual query what the
// EO library asks for each. Headers that name no item are passed over.
void QueryBlocks(int64_t cntr, int64_t type, int64_t frame, const char* name, int64_t manual,
                 bool allQueries) {
  for (int64_t header : Headers(cntr, type)) {
    int64_t item = ItemOf(header);
    if (item == 0) continue;
    int64_t state = hier::Get(item, hier::item::kEOState);
    if (state == 5 || state == 6) {
      char itemName[KXHIER_SHORT_NAME_BUFFER];
      hier::ReadName(item, itemName);
      PostItemState(type, itemName, state, name);
    }
    int64_t one = 1;
    DMS_MBUFEO(&header, &type, &one);
    if (manual == 0) continue;
    int32_t t = static_cast<int32_t>(type);
    if (allQueries) CallIfFound<smeo_obj_name_type_fn>("smeo_queryspgr_c", frame, header, name, t);
    CallIfFound<smeo_obj_type_name_fn>("smeo_queryivar_c", frame, header, t, name);
    if (allQueries) CallIfFound<smeo_obj_type_name_fn>("smeo_queryport_c", frame, header, t, name);
  }
}

}  // namespace
}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

void kxHier_QueryEOStatus(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return;
  ForEachSub(cntr, [manual](int64_t sub) { kxHier_QueryEOStatus(sub, manual); });
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) return;
  int64_t frame = kxHier_CntrGetFrame(cntr);
  if (manual != 0) {
    if (int64_t w = SettingsWord(cntr, kConnectionsWord); w != 0)
      CallIfFound<smeo_obj_name_fn>("smeo_querycon_c", frame, w, name);
    if (int64_t w = SettingsWord(cntr, kSpecGroupsWord); w != 0)
      CallIfFound<smeo_obj_name_type_fn>("smeo_queryspgr_c", frame, w, name, -1);
    if (int64_t w = SettingsWord(cntr, kObjectiveWord); w != 0)
      CallIfFound<smeo_obj_name_fn>("smeo_queryobj_c", frame, w, name);
    if (SettingsWord(cntr, kVariablesWord) != 0)
      CallIfFound<smeo_obj_type_name_fn>("smeo_queryivar_c", frame, cntr, -1, name);
    if (SettingsWord(cntr, kPortsWord) != 0)
      CallIfFound<smeo_obj_type_name_fn>("smeo_queryport_c", frame, cntr, -1, name);
    if (SettingsWord(cntr, kAliasesWord) != 0)
      CallIfFound<smeo_cntr_name_fn>("smeo_queryalias_c", frame, cntr, name);
  }
  for (int32_t type : st_proctypes) QueryBlocks(cntr, type, frame, name, manual, true);
  // The utilities belong to the top container but are reported with the frame
  // and name of every container queried.
  QueryBlocks(Top(), kUtilityType, frame, name, manual, false);
}

void KXHIER_QUERYEOSTATUS_F(const int64_t* cntr, const int64_t* manual) {
  kxHier_QueryEOStatus(*cntr, *manual);
}

int64_t kxHier_CreateObjectiveMan(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 2;
  int64_t result = 0;
  ForEachSub(cntr, [&](int64_t sub) { result = kxHier_CreateObjectiveMan(sub, manual); });
  int64_t objective = SettingsWord(cntr, kObjectiveWord);
  if ((manual != 0 || SettingsWord(cntr, kModeWord) != 0) && objective != 0) {
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(cntr, name)) return 1;
    CallIfFound<smeo_obj_name_fn>("smeo_createobj_c", kxHier_CntrGetFrame(cntr), objective, name);
  }
  return result;
}

int64_t kxHier_CreateObjective(int64_t cntr) { return kxHier_CreateObjectiveMan(cntr, 0); }

int64_t KXHIER_CREATEOBJECTIVE_F(const int64_t* cntr) { return kxHier_CreateObjective(*cntr); }

int64_t KXHIER_CREATEOBJECTIVEMAN_F(const int64_t* cntr, const int64_t* manual) {
  return kxHier_CreateObjectiveMan(*cntr, *manual);
}

int64_t kxHier_UpdateObjv(int64_t cntr) {
  int64_t intIndex = 0, realIndex = 0;
  if (int64_t code = kxHier_GetHierOffset(cntr, &intIndex, &realIndex); code != 0) return code;
  int64_t objective = SettingsWord(cntr, kObjectiveWord);
  if (objective == 0) return 0;
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) return 1;
  auto fn = FindSibling<smeo_updateobj_fn>("vxsync", "smeo_updateobj_c");
  return fn != nullptr ? fn(kxHier_CntrGetFrame(cntr), objective, name) : 0;
}

void kxBlkHdr_ReloadEOObjects(int64_t handle, int64_t frame) {
  if (frame == 0) return;
  if (handle == 0) handle = Top();
  if (!hier::Has(handle, 1)) return;
  int64_t mark = hier::Get(handle, hier::blkhdr::kItem);
  if (mark == 0) return;
  int64_t cntr = IsCntr(handle) ? handle : IsCntr(mark) ? mark : 0;
  if (cntr == 0) {
    int64_t item = ItemOf(handle);
    if (item == 0 || hier::Get(item, hier::item::kType) != hier::kTypeBlock) return;
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(kxBlkHdr_GetCntr(handle), name)) return;
    CallIfFound<smeo_obj_type_name_fn>("smeo_initport_c", frame, handle, 1, name);
    return;
  }
  int64_t own = kxHier_CntrGetFrame(cntr);
  for (int64_t block : Headers(cntr, hier::kTypeBlock)) kxBlkHdr_ReloadEOObjects(block, own);
  ForEachSub(cntr, [own](int64_t sub) { kxBlkHdr_ReloadEOObjects(sub, own); });
  if (SettingsWord(cntr, kPortsWord) != 0) {
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(cntr, name)) return;
    CallIfFound<smeo_obj_type_name_fn>("smeo_initport_c", own, cntr, -1, name);
  }
}

int64_t kxHier_UpdateSolverSettings(int64_t cntr) {
  if (cntr == 0) cntr = Top();
  auto fn = FindSibling<smeo_ineoconv_cb_fn>("vxsync", "smeo_ineoconv_cb");
  return fn != nullptr ? fn(0, kxHier_CntrGetFrame(cntr)) : 0;
}

void kxHier_AddTasks(int64_t cntr) {
  if (cntr == 0 || !IsCntr(cntr)) return;
  if (kxHier_CntrGetProcMode(cntr) != 1) return;
  CallIfFound<smeo_addtasks_fn>("smeo_addtasks", cntr, kxHier_CntrGetFrame(cntr));
}

}  // extern "C"
