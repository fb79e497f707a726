// The block work of an EO update, shared by the update of a container and by the
// synchronization of the custom-model global data blocks: step lists, the seven
// sibling steps of a pass with the status of every block they take, and the
// connection and custom-model calls around them.
#include <algorithm>

#include "hierarchy/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"

namespace hier_eo {
namespace {

// Step codes of the status operation.
constexpr int64_t kStepAdd = 1;
constexpr int64_t kStepInclude = 2;
constexpr int64_t kStepExclude = 3;
constexpr int64_t kStepEdit = 4;
constexpr int64_t kStepUpdate = 5;
constexpr int64_t kStepEOOnly = 6;

constexpr int32_t kCodeRecreate = 14;  // an edit answered so is retried as an add
constexpr int32_t kNoOutcome = -1;     // an add answered so gets no status

// The entries of a list that one pass takes: [first, first + count).
struct Run {
  int64_t first = 0;
  int64_t count = 0;
};

Run Select(const StepList& list, int64_t pass, int64_t mode) {
  int64_t first = -1, end = -1;
  int64_t n = kxHier_SelectPass(pass, mode, list.Count(), list.types.data(), &first, &end);
  return n > 0 ? Run{first, n} : Run{};
}

void StampAfterStep(int64_t cntr) {
  if (!IsCntr(cntr)) return;
  hier::Set(cntr, hier::cntr::kReprocess, 0);
  hier::Set(cntr, hier::cntr::kFrameStatus, 1);
}

// How a step calls its sibling function on a run: list, results, count.
enum class Call { kBlocks, kInclude, kExclude };

// Runs one step with a sibling call that writes an outcome per entry, then the
// status of each entry. Returns the entries answered with code 14.
std::vector<std::pair<int32_t, int32_t>> OutcomeStep(const StepList& list, Run run, int64_t step,
                                                     const char* function, Call call, int64_t frame,
                                                     const char* name) {
  std::vector<std::pair<int32_t, int32_t>> recreate;
  if (run.count == 0) return recreate;
  auto from = list.items.begin() + run.first;
  std::vector<int32_t> headers(from, from + run.count);
  std::vector<int32_t> types(list.types.begin() + run.first, list.types.begin() + run.first + run.count);
  std::vector<int64_t> linesBefore(headers.size(), 0);
  std::vector<int32_t> results(headers.size(), 0);
  for (std::size_t i = 0; i < headers.size(); ++i) {
    int64_t header = headers[i], type = types[i];
    linesBefore[i] = KXBLKHDR_MSG_COUNT(&header, &type);
  }
  int32_t count = static_cast<int32_t>(headers.size());
  if (call == Call::kBlocks) {
    auto fn = FindSibling<smeo_blocks_fn>("vxsync", function);
    if (fn != nullptr) fn(frame, headers.data(), results.data(), count);
  } else {
    auto fn = FindSibling<smeo_includeblks_fn>("vxsync", function);
    if (fn != nullptr) fn(frame, headers.data(), results.data(), count, call == Call::kInclude ? 1 : 0);
  }
  for (std::size_t i = 0; i < headers.size(); ++i) {
    int32_t code = results[i];
    results[i] = 0;
    if (step == kStepAdd && code == kNoOutcome) continue;
    kxBlkHdr_EOStepStatus(headers[i], step, code == 0 ? 1 : 0, code, name, linesBefore[i]);
    if (step == kStepEdit && code == kCodeRecreate) recreate.emplace_back(headers[i], types[i]);
  }
  return recreate;
}

// The status-only and EO-only steps: every entry gets a fixed outcome.
void FixedStatus(const StepList& list, Run run, int64_t step, int64_t ok, const char* name) {
  for (int64_t i = run.first; i < run.first + run.count; ++i)
    kxBlkHdr_EOStepStatus(list.items[static_cast<std::size_t>(i)], step, ok, 0, name, 0);
}

}  // namespace

void StepList::Append(int64_t header, int64_t type) {
  items.push_back(static_cast<int32_t>(header));
  types.push_back(static_cast<int32_t>(type));
}

void StepList::InsertByPass(int64_t header, int64_t type) {
  int64_t count = Count();
  items.push_back(0);
  types.push_back(0);
  kxHier_InsertByPass(static_cast<int32_t>(header), static_cast<int32_t>(type), &count, items.data(),
                      types.data());
}

void StepLists::Take(int64_t header, int64_t type, int32_t flags, bool askAutoComp) {
  if (flags & EOSTEP_ADD) add.Append(header, type);
  if (flags & EOSTEP_INCLUDE) include.Append(header, type);
  if (flags & EOSTEP_STATUS) status.Append(header, type);
  if (flags & EOSTEP_UPDATE) {
    bool asEdit = false;
    if (askAutoComp && type == hier::kTypeBlock) {
      auto autoComp = FindSibling<smeo_queryAutoComp_fn>("vxsync", "smeo_queryAutoComp");
      asEdit = autoComp != nullptr && autoComp(static_cast<int32_t>(header)) == 1;
    }
    (asEdit ? edit : update).Append(header, type);
  }
  if (flags & EOSTEP_EDIT) edit.Append(header, type);
  if (flags & EOSTEP_EOONLY) eoonly.Append(header, type);
  if (flags & EOSTEP_EXCLUDE) exclude.Append(header, type);
}

void RunSteps(StepLists& lists, int64_t cntr, int64_t frame, const char* name, int64_t mode,
              int64_t pass) {
  Run edit = Select(lists.edit, pass, mode);
  for (auto [header, type] :
       OutcomeStep(lists.edit, edit, kStepEdit, "smeo_editblocks", Call::kBlocks, frame, name))
    lists.add.InsertByPass(header, type);
  if (edit.count > 0) StampAfterStep(cntr);

  Run add = Select(lists.add, pass, mode);
  OutcomeStep(lists.add, add, kStepAdd, "smeo_addvelmorablks", Call::kBlocks, frame, name);
  if (add.count > 0) StampAfterStep(cntr);

  OutcomeStep(lists.include, Select(lists.include, pass, mode), kStepInclude, "smeo_includeblks",
              Call::kInclude, frame, name);
  FixedStatus(lists.status, Select(lists.status, pass, mode), kStepExclude, 0, name);
  OutcomeStep(lists.exclude, Select(lists.exclude, pass, mode), kStepExclude, "smeo_includeblks",
              Call::kExclude, frame, name);
  OutcomeStep(lists.update, Select(lists.update, pass, mode), kStepUpdate, "smeo_updateblocks",
              Call::kBlocks, frame, name);

  Run eoonly = Select(lists.eoonly, pass, mode);
  if (eoonly.count > 0) {
    auto from = lists.eoonly.items.begin() + eoonly.first;
    std::vector<int32_t> headers(from, from + eoonly.count);
    CallSibling<smeo_eoonlyblocks_fn>("vxsync", "smeo_eoonlyblocks", frame, headers.data(),
                                      static_cast<int32_t>(headers.size()));
    FixedStatus(lists.eoonly, eoonly, kStepEOOnly, 1, name);
  }
}

void ConnUnapply(int64_t frame, int32_t* unapplied, int64_t parentFrame, int32_t* parentUnapplied) {
  CallSibling<smeo_conn_unapply_fn>("vxsync", "smeo_conn_unapply", frame, unapplied, parentFrame, parentUnapplied);
}

void ConnReapply(int64_t frame, int32_t* unapplied) {
  CallSibling<smeo_conn_reapply_fn>("vxsync", "smeo_conn_reapply", frame, unapplied);
}

std::vector<int32_t> GlobalDataBlocks(int64_t cntr, int64_t room) {
  auto fn = FindSibling<QMDGlobalDataBlks_fn>("vxmodel", "QMDGlobalDataBlks");
  if (fn == nullptr) return {};
  room = std::max<int64_t>(room, 0);
  std::vector<int32_t> list(static_cast<std::size_t>(room) + 1, 0);
  int64_t count = fn(cntr, list.data());
  count = std::clamp<int64_t>(count, 0, room);
  list.resize(static_cast<std::size_t>(count));
  return list;
}

}  // namespace hier_eo
