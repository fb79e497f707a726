// Container-level EO operations outside a full update: the EO status query, the
// creation and update of objectives, the reload of ports, the solver settings and
// the tasks of a container.
#include "api/fortran/af_internal.h"
#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

constexpr int64_t kUtilityType = 9;

// The status of the blocks of one type, reported under the name of the container
// queried: an entry for those with a change to make (states 5 and 6), the message
// buffer's query, and in a manual query what the EO library asks for each.
// Headers that name no item are passed over. The blocks are noted by their items
// before the first query, and each query may remove any of them, renew them or
// delete the container queried: a block is used only while its item and that
// container are the ones noted, the item filed, and by the header that names the
// item when it is used.
void QueryBlocks(const hier::HeldContainer& queried, int64_t cntr, int64_t type, int64_t frame, const char* name,
                 int64_t manual, bool allQueries) {
  const std::vector<int64_t> headers = HeadersOf(cntr, type);
  const std::vector<hier::HeldBlock> blocks(headers.begin(), headers.end());
  for (const hier::HeldBlock& block : blocks) {
    // The header that names the block's item now; 0 for none.
    auto now = [&]() -> int64_t { return queried.Live() ? block.HeaderNow() : 0; };
    // An item no container files takes no part.
    int64_t header = queried.Live() ? block.FiledHeader() : 0;
    if (header == 0) continue;
    const int64_t item = block.Item();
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
    if (allQueries && (header = now()) != 0)
      CallSibling<smeo_obj_name_type_fn>("vxsync", "smeo_queryspgr_c", frame, header, name, t);
    if ((header = now()) != 0) CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryivar_c", frame, header, t, name);
    if (allQueries && (header = now()) != 0)
      CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryport_c", frame, header, t, name);
  }
}

// The status of one container: its own EO objects when manual, its blocks of the
// processed types, then the utilities of the top.
void QueryContainer(int64_t cntr, int64_t manual) {
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(cntr, name)) return;
  // The sibling functions asked below may delete the container: its words are
  // read, and its blocks walked, only while it is still the container queried.
  const hier::HeldContainer held(cntr);
  int64_t frame = kxHier_CntrGetFrame(cntr);
  auto word = [&](int64_t k) { return held.Live() ? SettingsWord(cntr, k) : 0; };
  if (manual != 0) {
    if (int64_t w = word(setting::kConnections); w != 0)
      CallSibling<smeo_obj_name_fn>("vxsync", "smeo_querycon_c", frame, w, name);
    if (int64_t w = word(setting::kSpecGroups); w != 0)
      CallSibling<smeo_obj_name_type_fn>("vxsync", "smeo_queryspgr_c", frame, w, name, -1);
    if (int64_t w = word(setting::kObjective); w != 0)
      CallSibling<smeo_obj_name_fn>("vxsync", "smeo_queryobj_c", frame, w, name);
    if (word(setting::kVariables) != 0)
      CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryivar_c", frame, cntr, -1, name);
    if (word(setting::kPorts) != 0)
      CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_queryport_c", frame, cntr, -1, name);
    if (word(setting::kAliases) != 0)
      CallSibling<smeo_cntr_name_fn>("vxsync", "smeo_queryalias_c", frame, cntr, name);
  }
  for (int32_t type : st_proctypes)
    if (held.Live()) QueryBlocks(held, cntr, type, frame, name, manual, true);
  // The utilities belong to the top container but are reported with the frame
  // and name of every container queried, while it is still there.
  if (held.Live()) QueryBlocks(held, Top(), kUtilityType, frame, name, manual, false);
}

// The ports of one type-1 block reloaded into the frame; nothing for a frame of
// 0 or a header that names no unit-operation block.
void ReloadBlock(int64_t header, int64_t frame) {
  if (frame == 0) return;
  int64_t item = ItemOf(header);
  if (item == 0 || hier::Get(item, hier::item::kType) != hier::kTypeBlock) return;
  char name[KXHIER_NAME_BUFFER];
  if (!CntrEOName(kxBlkHdr_GetCntr(header), name)) return;
  CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initport_c", frame, header, 1, name);
}

}  // namespace

int64_t SolverSettings(int64_t frame) {
  auto fn = FindSibling<smeo_ineoconv_cb_fn>("vxsync", "smeo_ineoconv_cb");
  return fn != nullptr ? fn(0, frame) : 0;
}

}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

void kxHier_QueryEOStatus(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return;
  // Sub-containers first. Below a container that cannot be named no container
  // can be, and such a container reports nothing: the walk passes over it.
  WalkContainers<Nothing>(
      cntr,
      [](int64_t c, const Nothing*) {
        char name[KXHIER_NAME_BUFFER];
        return CntrEOName(c, name) ? std::optional<Nothing>(Nothing{}) : std::nullopt;
      },
      [manual](int64_t c, Nothing&, Nothing*) { QueryContainer(c, manual); });
}

void KXHIER_QUERYEOSTATUS_F(const int64_t* cntr, const int64_t* manual) {
  AfGuard([&] { kxHier_QueryEOStatus(*cntr, *manual); });
}

int64_t kxHier_CreateObjectiveMan(int64_t cntr, int64_t manual) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 2;
  // Sub-containers first; each container answers its last sub-container's
  // answer, or 1 when it cannot be named for its objective.
  return AnswerUpTree(cntr, [manual](int64_t c, int64_t lastSub) -> int64_t {
    int64_t objective = SettingsWord(c, setting::kObjective);
    if ((manual == 0 && SettingsWord(c, setting::kMode) == 0) || objective == 0) return lastSub;
    char name[KXHIER_NAME_BUFFER];
    if (!CntrEOName(c, name)) return 1;
    CallSibling<smeo_obj_name_fn>("vxsync", "smeo_createobj_c", kxHier_CntrGetFrame(c), objective, name);
    return lastSub;
  });
}

int64_t kxHier_CreateObjective(int64_t cntr) { return kxHier_CreateObjectiveMan(cntr, 0); }

int64_t KXHIER_CREATEOBJECTIVE_F(const int64_t* cntr) {
  return AfGuard(int64_t{1}, [&] { return kxHier_CreateObjective(*cntr); });
}

int64_t KXHIER_CREATEOBJECTIVEMAN_F(const int64_t* cntr, const int64_t* manual) {
  return AfGuard(int64_t{1}, [&] { return kxHier_CreateObjectiveMan(*cntr, *manual); });
}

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

void kxBlkHdr_ReloadEOObjects(int64_t handle, int64_t frame) {
  if (frame == 0) return;
  if (handle == 0) handle = Top();
  if (!hier::Has(handle, 1)) return;
  int64_t mark = hier::Get(handle, hier::blkhdr::kItem);
  if (mark == 0) return;
  int64_t cntr = IsCntr(handle) ? handle : IsCntr(mark) ? mark : 0;
  if (cntr == 0) {
    ReloadBlock(handle, frame);
    return;
  }
  // A container reloads its blocks and then its sub-containers into its own
  // frame, and last its ports; a sub-container reached with a frame of 0 is
  // left alone with everything below it.
  struct Frame {
    int64_t own = 0;
  };
  WalkContainers<Frame>(
      cntr,
      [frame](int64_t c, const Frame* outer) -> std::optional<Frame> {
        if ((outer != nullptr ? outer->own : frame) == 0) return std::nullopt;
        Frame f{kxHier_CntrGetFrame(c)};
        // Each reload calls out, and the call may remove or renew the blocks after
        // it: each is reloaded by the header that names its item at its turn.
        const std::vector<int64_t> headers = HeadersOf(c, hier::kTypeBlock);
        for (const hier::HeldBlock& block : std::vector<hier::HeldBlock>(headers.begin(), headers.end()))
          if (const int64_t header = block.HeaderNow(); header != 0) ReloadBlock(header, f.own);
        return f;
      },
      [](int64_t c, Frame& f, Frame*) {
        if (SettingsWord(c, setting::kPorts) == 0) return;
        char name[KXHIER_NAME_BUFFER];
        if (CntrEOName(c, name)) CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initport_c", f.own, c, -1, name);
      });
}

int64_t kxHier_UpdateSolverSettings(int64_t cntr) {
  if (cntr == 0) cntr = Top();
  return SolverSettings(kxHier_CntrGetFrame(cntr));
}

void kxHier_AddTasks(int64_t cntr) {
  int64_t mode = 0;
  if (cntr == 0 || !ProcModeOf(cntr, &mode) || mode != 1) return;
  CallSibling<smeo_addtasks_fn>("vxsync", "smeo_addtasks", cntr, kxHier_CntrGetFrame(cntr));
}

}  // extern "C"
