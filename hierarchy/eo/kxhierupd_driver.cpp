// The EO update of a container tree or of one block: the engine events around
// it, sub-containers first, the classification of the container's blocks, the
// sibling steps of the two passes, the container-level work of a manual update
// and, in the outermost update, the global objects, the custom-model blocks and
// the final status query.
#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "api/fortran/af_internal.h"
#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/eo/eo_structural.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

// Set while the outermost update runs; an update that finds it set is nested.
int32_t st_updaterunning = 0;

// Clears st_updaterunning when the outermost update that set it is left before its
// end (by an exception, or with an early answer), so that the next update is
// outermost again.
struct OutermostFlag {
  bool owned = false;
  OutermostFlag() = default;
  OutermostFlag(const OutermostFlag&) = delete;
  OutermostFlag& operator=(const OutermostFlag&) = delete;
  ~OutermostFlag() {
    if (owned) st_updaterunning = 0;
  }
};

// The answer of an update that left its container to the update already running
// it.
constexpr int64_t kAlreadyRunning = 11;

constexpr const char* kRptScal = "$RPTSCAL";  // report scaling: never synchronized

// The update's answer when a container went without the work of its processing
// mode (the settings lookup's own failure code).
constexpr int64_t kWentWithout = 1;

// Engine events of an update.
constexpr int32_t kEventBegin = 19;
constexpr int32_t kEventEnd = 20;
constexpr int32_t kEventCntrBegin = 21;
constexpr int32_t kEventCntrEnd = 22;

// The container's own items of the processed types.
int64_t ProcessedItems(int64_t cntr) {
  int64_t n = 0;
  for (int32_t t : st_proctypes) n += std::max<int64_t>(nbHier_Count(cntr, t, 1), 0);
  return n;
}

// The custom-model blocks the engine's list names for a container as its update's
// walk begins, which the outermost start takes: noted by their items, as every
// block the EO work notes across a call out is. The walk's calls out
// (smeo_queryAutoComp, a stream's removal from the EO form) may renew one (its item
// completed with a new header, which the engine writes into its list), or remove
// one and file a new block that takes its header's handle, or its item's.
class CustomModelBlocks {
 public:
  CustomModelBlocks(int64_t cntr, int64_t room) {
    const std::vector<int32_t> headers = GlobalDataBlocks(cntr, room);
    if (headers.empty()) return;
    blocks_.reserve(headers.size());
    for (int32_t header : headers)
      if (const hier::HeldBlock block(header); block.Named()) blocks_.push_back(block);
    std::sort(blocks_.begin(), blocks_.end(),
              [](const hier::HeldBlock& a, const hier::HeldBlock& b) { return a.Item() < b.Item(); });
  }
  // True when a header the walk met names the item of a block noted while that
  // item is still the record noted, whatever header named it then: a new item at its
  // handle, or a new block filed at its header, is another block. (The header's
  // word 0 is looked for first: for the walk's other blocks it names an item that
  // was not noted.)
  bool Names(int64_t header) const {
    if (blocks_.empty()) return false;
    const int64_t word0 = hier::Get(header, hier::blkhdr::kItem);
    const auto at = std::lower_bound(blocks_.begin(), blocks_.end(), word0,
                                     [](const hier::HeldBlock& b, int64_t i) { return b.Item() < i; });
    return at != blocks_.end() && at->Item() == word0 && at->NamedBy(header);
  }

 private:
  std::vector<hier::HeldBlock> blocks_;  // by item
};

// Calls fn(header, type) with each block that the container's own update
// classifies: its processed items in type order and walk order, less the
// report-scaling item and the custom-model blocks (the outermost start takes those),
// each met by the header that names its item then.
template <typename Fn>
void ForEachClassified(int64_t cntr, Fn fn) {
  int64_t n = ProcessedItems(cntr);
  if (n == 0) return;
  const CustomModelBlocks custom(cntr, n);
  for (int32_t procType : st_proctypes) {
    ForEachHeader(cntr, procType, [&](int64_t header) {
      if (procType == 16) {
        char name[KXHIER_NAME_BUFFER];
        kxHier_GetName(cntr, header, name);
        if (std::strcmp(name, kRptScal) == 0) return;
      }
      if (custom.Names(header)) return;
      fn(header, procType);
    });
  }
}

// Classifies every block of the container that its update classifies; with
// classify false (the container's mode is not known) only counts them. Answers how
// many there are.
int64_t ClassifyContainer(StepLists& lists, int64_t cntr, int64_t manual, int64_t level, bool classify) {
  int64_t blocks = 0;
  ForEachClassified(cntr, [&](int64_t header, int64_t type) {
    ++blocks;
    if (classify) lists.Classify(header, type, manual, level, true);
  });
  return blocks;
}

// A given block is listed under the type of its item (0 without one).
int64_t TypeOfBlock(int64_t block) {
  int64_t item = ItemOf(block);
  return item != 0 ? hier::Get(item, hier::item::kType) : 0;
}

// The container that files a given block (0 without one).
int64_t CntrOfBlock(int64_t block) {
  int64_t item = ItemOf(block);
  return item != 0 ? hier::Get(item, hier::item::kCntr) : 0;
}

// A given block is classified alone.
void ClassifyBlock(StepLists& lists, int64_t block, int64_t manual, int64_t level) {
  lists.Classify(block, TypeOfBlock(block), manual, level, false);
}

// Whether an update that skips a container nested too deep to be named skips work
// with it: a block of the container or of one below it that the update would have
// taken through a step of its container's mode (the mode its settings hold), or the
// given block. The tree is walked without a call per level, and none of its work is
// done: no block is classified, no settings record made.
bool WorkSkipped(int64_t cntr, int64_t block, int64_t manual, int64_t level) {
  if (block != 0) return UpdateWouldWork(block, TypeOfBlock(block), ModeHeld(cntr), manual, level);
  return AnyInTree(cntr, [&](int64_t c) {
    const int64_t mode = ModeHeld(c);
    bool work = false;
    ForEachClassified(c, [&](int64_t header, int64_t type) {
      work = work || UpdateWouldWork(header, type, mode, manual, level);
    });
    return work;
  });
}

// The container-level work of a manual update after its blocks: variables,
// spec groups, objective and ports, each when the container has them.
// Each is asked for only while the container is still the one updated.
void ManualContainerWork(int64_t cntr, const hier::HeldContainer& held, int64_t frame, const char* name) {
  if (held.Live() && SettingsWord(cntr, setting::kVariables) != 0)
    CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initivar_c", frame, cntr, -1, name);
  if (int64_t groups = held.Live() ? SettingsWord(cntr, setting::kSpecGroups) : 0; groups != 0)
    CallSibling<smeo_obj_name_type_fn>("vxsync", "smeo_flipspec_c", frame, groups, name, -1);
  if (int64_t objective = held.Live() ? SettingsWord(cntr, setting::kObjective) : 0; objective != 0)
    CallSibling<smeo_updateobj_fn>("vxsync", "smeo_updateobj_c", frame, objective, name);
  if (held.Live() && SettingsWord(cntr, setting::kPorts) != 0)
    CallSibling<smeo_obj_type_name_fn>("vxsync", "smeo_initport_c", frame, cntr, -1, name);
}

void UpdateConn(int64_t frame, int32_t after, int64_t connections, const char* name) {
  CallSibling<smeo_updateconn_fn>("vxsync", "smeo_updateconn", frame, after, connections, name);
}

// The update of kxHier_EOUpdate, answering as it does. *wentWithout is set when
// a container of this update (this one, one below it, or one whose custom-model
// blocks the outermost start synchronized) went without the work of its
// processing mode: its settings could not be had while it held blocks to
// classify, or it was nested too deep to be named while it or one below it held
// blocks the update would have taken through a step; those blocks keep their
// pending actions.
int64_t Update(int64_t cntr, int64_t block, int64_t level, int64_t manual, int64_t parentFrame,
               int32_t* parentUnapplied, bool* wentWithout);

}  // namespace
}  // namespace hier_eo

using namespace hier_eo;

extern "C" {

int64_t kxHier_GetEOSim(int64_t frame) {
  auto fn = FindSibling<smeo_getEOSim_fn>("vxsync", "smeo_getEOSim");
  return fn != nullptr ? fn(frame) : 0;
}

int64_t kxHier_EOUpdate(int64_t cntr, int64_t block, int64_t level, int64_t manual,
                        int64_t parentFrame, int32_t* parentUnapplied) {
  bool wentWithout = false;
  return Update(cntr, block, level, manual, parentFrame, parentUnapplied, &wentWithout);
}

}  // extern "C"

namespace hier_eo {
namespace {

int64_t Update(int64_t cntr, int64_t block, int64_t level, int64_t manual, int64_t parentFrame,
               int32_t* parentUnapplied, bool* wentWithout) {
  const int64_t m = manual != 0 ? 1 : 0;
  const int64_t given = cntr;
  if (cntr == 0) cntr = Top();
  const bool isCntr = IsCntr(cntr);
  // An update started from inside a sibling function while the container's update
  // runs would classify, and send, what that update has classified and sends or is
  // sending: it leaves the container to it, before any work or event. An update at
  // level 0 (a block's own, as marking starts it) sends only exclusions and EO-only
  // requests, which every update claims just before it sends them: it runs.
  // A given block counts with the container that files it, whichever was given.
  const int64_t filing = isCntr && block != 0 ? CntrOfBlock(block) : 0;
  if (isCntr && level != 0 && (RunningUpdate::Of(cntr) || (filing != 0 && RunningUpdate::Of(filing))))
    return kAlreadyRunning;
  // The sibling functions of the update may delete the container: from then on
  // none of its container work is done, for whatever container has its handle.
  hier::HeldContainer held(cntr);
  const RunningUpdate running(cntr, held);
  // An update given a block runs the container that files it too, so that no
  // update of that container started meanwhile sends the block again. Both are
  // noted on this stack, as the update is.
  std::optional<hier::HeldContainer> heldFiling;
  std::optional<RunningUpdate> runningFiling;
  if (filing != 0 && filing != cntr) {
    heldFiling.emplace(filing);
    runningFiling.emplace(filing, *heldFiling);
  }
  // The given block is known by its item across the opening calls out (the
  // global objects, the custom-model blocks, the frame, the events), which may
  // renew it: it is classified by the header that names its item then, or, when
  // none does, by the header given, held meanwhile, unless the engine freed it (0:
  // nothing is classified).
  const hier::HeldBlock givenBlock(block);
  const hier::HeapHold givenHeader(block);
  auto givenNow = [&] { return HeaderToActOn(givenBlock, givenHeader.Freed()); };
  // Without its settings a container's processing mode is unknown: none of the
  // mode's work is done for it (its blocks keep their actions for a later
  // update) and, when it held blocks, the update answers the failure.
  int64_t mode = -1;
  const bool haveMode = isCntr && ProcModeOf(cntr, &mode);
  bool without = false;

  // The outermost update is noted as running from its start on: an update that a
  // sibling function starts while the global objects or the custom-model blocks
  // are sent is nested, and starts nothing again.
  const bool outermost = st_updaterunning == 0;
  // The outermost start's calls out may delete the container: its update then
  // opens under the name it was given with, and answers as for a handle that is
  // no container.
  char givenName[KXHIER_NAME_BUFFER];
  const bool givenNamed = outermost && isCntr && CntrEOName(cntr, givenName);
  OutermostFlag flag;
  if (outermost) {
    st_updaterunning = 1;
    flag.owned = true;
    CallSibling<pdf_init_defuom_c_fn>("vxunits", "pdf_init_defuom_c");
    kxGlb_addEO(m);
    SyncGlobalDataBlocks(Top(), level, m, &without);
  }

  // A container of this update that went without its mode's work is a failure
  // of the update, whatever the last sub-container said.
  auto answer = [&](int64_t result) {
    if (!without) return result;
    *wentWithout = true;
    return kWentWithout;
  };

  // A container nested too deep has no EO name; under the empty name the
  // siblings would take it for the top container. It is skipped with all below
  // it, before any event, and went without its work when a block there waited for
  // a step. A handle that is no container is named for the events as the store
  // names it, when it can be; one deleted by the start, as it was given (by no
  // name when it was nested too deep then).
  char name[KXHIER_NAME_BUFFER];
  const bool went = isCntr && !held.Live();
  if (went) {
    if (givenNamed)
      std::memcpy(name, givenName, sizeof name);
    else
      name[0] = '\0';
  } else if (isCntr && !CntrEOName(cntr, name)) {
    const int64_t now = block != 0 ? givenNow() : 0;
    if ((block == 0 || now != 0) && WorkSkipped(cntr, now, m, level)) without = true;
    return answer(0);
  } else if (!isCntr && (given == 0 || nbHier_GetName(0, given, name) != 0)) {
    name[0] = '\0';
  }
  int64_t frame = went ? 0 : kxHier_CntrGetFrame(cntr);
  int32_t unapplied = 0;
  const int64_t sim = kxHier_GetEOSim(frame);
  const char* eventName = name[0] != '\0' ? name : "root";
  int32_t begun = rtoevent_do_callback(kEventBegin, "EOUpdate", nullptr, sim);
  rtoevent_do_callback(kEventCntrBegin, eventName, nullptr, sim);

  // Deleted by a call out so far (the start's, the frame's, the events'), the
  // container is a handle that is no container by now: nothing of its work is
  // done, and a block given keeps its request for a later update.
  if (!isCntr || !held.Live()) return 2;

  int64_t result = 0;
  StepLists lists;
  if (block != 0) {
    if (!haveMode)
      without = true;
    else if (const int64_t now = givenNow(); now != 0)
      ClassifyBlock(lists, now, m, level);
  } else {
    // Nested no deeper than containers can be named: an update below that depth
    // answers at once, before any work, and says when it skipped some.
    ForEachHeader(cntr, hier::kTypeContainer, [&](int64_t sub) {
      result = Update(sub, 0, level, manual, frame, &unapplied, &without);
    });
    if (held.Live() && ClassifyContainer(lists, cntr, m, level, haveMode) > 0 && !haveMode) without = true;
  }

  // Every call out of the container's work below may delete the container: each
  // goes out only while it is still the one updated, so that nothing more goes out
  // under its name or its frame (its connections are not reapplied either).
  if (lists.Structural() && held.Live()) ConnUnapply(frame, &unapplied, parentFrame, parentUnapplied);
  if (m != 0 && held.Live()) UpdateConn(frame, 0, 0, name);
  if (haveMode)
    for (int64_t pass = 0; pass < NUM_PROCPASS && held.Live(); ++pass) RunSteps(lists, {cntr, frame, name}, mode, pass);
  if (m != 0 && held.Live()) CallSibling<smeo_cntr_name_fn>("vxsync", "smeo_inalias_c", frame, cntr, name);
  if (m != 0 && held.Live()) UpdateConn(frame, 1, SettingsWord(cntr, setting::kConnections), name);
  lists = StepLists{};

  if (m != 0) ManualContainerWork(cntr, held, frame, name);
  if (outermost && m != 0 && held.Live()) kxHier_ReprocessConn(cntr);
  if (unapplied != 0 && held.Live()) ConnReapply(frame, &unapplied);
  if (outermost) {
    st_updaterunning = 0;
    flag.owned = false;
    // The solver settings go to the frame this update worked with.
    int64_t now = -1;
    if (held.Live() && ProcModeOf(cntr, &now) && now == 1) SolverSettings(frame);
    if (held.Live()) kxHier_QueryEOStatus(cntr, m);
    if (m != 0 && held.Live()) CallSibling<smeo_frame_fn>("vxsync", "smeo_show_problems", frame);
  }

  rtoevent_do_callback(kEventCntrEnd, eventName, nullptr, sim);
  rtoevent_do_callback(kEventEnd, &begun, "EOUpdate", sim);
  return answer(result);
}

}  // namespace
}  // namespace hier_eo

extern "C" {

int64_t kxHier_CntrEOUpdate(int64_t cntr, int64_t block, int64_t level) {
  return kxHier_CntrEOUpdateMan(cntr, block, level, 0);
}

int64_t kxHier_CntrEOUpdateMan(int64_t cntr, int64_t block, int64_t level, int64_t manual) {
  int32_t one = 1;
  return kxHier_EOUpdate(cntr, block, level, manual, 0, &one);
}

int64_t KXHIER_CNTREOUPDATE_F(const int64_t* cntr, const int64_t* block, const int64_t* level) {
  return AfGuard(int64_t{1}, [&] { return kxHier_CntrEOUpdate(*cntr, *block, *level); });
}

int64_t KXHIER_CNTREOUPDATEMAN_F(const int64_t* cntr, const int64_t* block, const int64_t* level,
                                 const int64_t* manual) {
  return AfGuard(int64_t{1}, [&] { return kxHier_CntrEOUpdateMan(*cntr, *block, *level, *manual); });
}

int64_t kxHier_ReprocessConn(int64_t cntr) {
  if (cntr == 0) cntr = Top();
  if (!IsCntr(cntr)) return 2;
  // Each container answers 1 when it was reprocessed, else its last
  // sub-container's answer.
  return AnswerUpTree(cntr, [](int64_t c, int64_t lastSub) -> int64_t {
    if (!IsCntr(c) || hier::Get(c, hier::cntr::kReprocess) != 1) return lastSub;
    hier::HeldContainer held(c);
    // Fetching the frame may call out, and the call may delete the container.
    const int64_t frame = kxHier_CntrGetFrame(c);
    if (!held.Live()) return lastSub;
    // The reprocessing takes the mark as it goes out: a mark made while it is out
    // stands, and a later update reprocesses the connections again.
    StructuralMarkTaken taken(c, held);
    CallSibling<smeo_frame_fn>("vxsync", "smeo_conn_reprocess", frame);
    taken.Sent();
    return 1;
  });
}

}  // extern "C"
