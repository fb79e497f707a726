// The block work of an EO update, shared by the update of a container and by the
// synchronization of the custom-model global data blocks: step lists, the seven
// sibling steps of a pass with the status of every block they take, and the
// connection and custom-model calls around them.
#include <algorithm>
#include <unordered_set>

#include "hierarchy/eo/eo_internal.h"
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

// The entries of a list that one pass selects: [first, end).
struct Span {
  int64_t first = 0;
  int64_t end = 0;
  bool Holds(int64_t i) const { return i >= first && i < end; }
};

Span Selected(const StepList& list, int64_t pass, int64_t mode) {
  int64_t first = -1, end = -1;
  int64_t n = kxHier_SelectPass(pass, mode, list.Count(), list.types.data(), &first, &end);
  return n > 0 ? Span{first, end} : Span{};
}

// The blocks of this pass whose entry on a list the pass does not take.
void AddUntaken(std::unordered_set<int32_t>& out, const StepList& list, int64_t pass, int64_t mode,
                const std::unordered_set<int32_t>& held) {
  Span span = Selected(list, pass, mode);
  for (int64_t i = 0; i < list.Count(); ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (PassOfType(list.types[at]) != pass) continue;
    if (!span.Holds(i) || held.count(list.items[at]) != 0) out.insert(list.items[at]);
  }
}

// The blocks of this pass that the include list holds but its run leaves out (a
// type the mode does not enable, outside the run between enabled entries). They
// stay out of the EO form in this pass, and an edit or update of a block there
// would record it as current: those two steps hold them back. Every other step
// takes what its own list selects.
std::unordered_set<int32_t> NotIncluded(const StepList& include, int64_t pass, int64_t mode) {
  std::unordered_set<int32_t> out;
  AddUntaken(out, include, pass, mode, {});
  return out;
}

// The entries of a list that one pass takes, by index: those it selects less the
// blocks held back from the step and the requests changed since their
// classification (StepLists::Claim, which gives the others their outcome).
using Run = std::vector<std::size_t>;

Run Select(StepLists& lists, const StepList& list, int64_t pass, int64_t mode,
           const std::unordered_set<int32_t>& held) {
  Run run;
  Span span = Selected(list, pass, mode);
  for (std::size_t i = static_cast<std::size_t>(span.first); i < static_cast<std::size_t>(span.end); ++i) {
    if (!held.empty() && held.count(list.items[i]) != 0) continue;
    if (lists.Claim(list, i)) run.push_back(i);
  }
  return run;
}

// EO states of an excluded block with an edit (9) or a value change (10) to make.
constexpr int64_t kExcludedToEdit = 9;
constexpr int64_t kExcludedToUpdate = 10;
constexpr int64_t kTryLater = 1;  // the pending action a "try later" answer writes

// Blocks the include step took whose edit or update this pass does not send:
// one whose inclusion answered "try later" (its state still excluded with the
// change to make, pending action 1) keeps the change for the next update, which
// the pending action would turn into plain exclusion (state 7).
void KeepUnsentChanges(const StepList& include, const Run& included, const std::unordered_set<int32_t>& unsent) {
  if (unsent.empty()) return;
  for (std::size_t i : included) {
    if (unsent.count(include.items[i]) == 0) continue;
    const int64_t item = FiledItem(include.blocks[i]);
    if (item == 0) continue;
    const int64_t state = hier::Get(item, hier::item::kEOState);
    if ((state == kExcludedToEdit || state == kExcludedToUpdate) &&
        hier::Get(item, hier::item::kEOAction) == kTryLater)
      hier::Set(item, hier::item::kEOAction, 0);
  }
}

void StampAfterStep(int64_t cntr, const hier::HeldContainer& held) {
  if (!held.Live()) return;
  hier::Set(cntr, hier::cntr::kReprocess, 0);
  hier::Set(cntr, hier::cntr::kFrameStatus, 1);
}

// How a step calls its sibling function on a run: list, results, count.
enum class Call { kBlocks, kInclude, kExclude };

// The entries of a run that are still the blocks classified, filed in their
// container: a call out since (a step before, the connections, a nested update)
// may have removed a block, a new block may have taken both its handles, or the
// container may have been emptied or deleted, which leaves its items allocated and
// naming their headers but filed nowhere.
Run StillClassified(const StepList& list, const Run& run) {
  Run live;
  for (std::size_t i : run)
    if (FiledItem(list.blocks[i]) != 0) live.push_back(i);
  return live;
}

// Runs one step, for a container (own) still there when it begins, with a
// sibling call that writes an outcome per entry, then, while the container is
// still the one the step runs for, the status of each entry that is still the
// block sent and still filed. (A container that goes leaves none of its own
// blocks filed; own is asked for a block given from another container.) Returns
// the entries answered with code 14; *sent tells whether any entry was sent.
std::vector<std::pair<hier::HeldBlock, int32_t>> OutcomeStep(const StepList& list, const Run& taken, int64_t step,
                                                             const char* function, Call call, int64_t frame,
                                                             const char* name, const hier::HeldContainer& own,
                                                             bool* sent = nullptr) {
  std::vector<std::pair<hier::HeldBlock, int32_t>> recreate;
  const Run run = StillClassified(list, taken);
  if (sent != nullptr) *sent = !run.empty();
  if (run.empty()) return recreate;
  std::vector<int32_t> headers, types;
  for (std::size_t i : run) {
    headers.push_back(list.items[i]);
    types.push_back(list.types[i]);
  }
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
  if (!own.Live()) return recreate;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    int32_t code = results[i];
    results[i] = 0;
    if (step == kStepAdd && code == kNoOutcome) continue;
    // The sibling, or the status of an entry before this one, may have removed it,
    // or emptied or deleted its container.
    const hier::HeldBlock& block = list.blocks[run[i]];
    if (FiledItem(block) == 0) continue;
    kxBlkHdr_EOStepStatus(headers[i], step, code == 0 ? 1 : 0, code, name, linesBefore[i]);
    if (step == kStepEdit && code == kCodeRecreate) recreate.emplace_back(block, types[i]);
  }
  return recreate;
}

// The status-only and EO-only steps: every entry that is still the block
// classified, and still filed, gets a fixed outcome while its container is still
// the one the step runs for.
void FixedStatus(const StepList& list, const Run& run, int64_t step, int64_t ok, const char* name,
                 const hier::HeldContainer& own) {
  if (!own.Live()) return;
  for (std::size_t i : run)
    if (FiledItem(list.blocks[i]) != 0) kxBlkHdr_EOStepStatus(list.items[i], step, ok, 0, name, 0);
}

}  // namespace

void StepList::Append(const hier::HeldBlock& block, int64_t type, int32_t classifiedAt) {
  items.push_back(static_cast<int32_t>(block.Header()));
  types.push_back(static_cast<int32_t>(type));
  blocks.push_back(block);
  classified.push_back(classifiedAt);
}

void StepList::InsertByPass(const hier::HeldBlock& block, int64_t type) {
  // The entry's block and classification record slot go where kxHier_InsertByPass
  // puts it.
  const int64_t header = block.Header();
  int64_t count = Count();
  const int64_t at = PassInsertPosition(type, count, types.data());
  blocks.insert(blocks.begin() + at, block);
  classified.insert(classified.begin() + at, -1);
  items.push_back(0);
  types.push_back(0);
  kxHier_InsertByPass(static_cast<int32_t>(header), static_cast<int32_t>(type), &count, items.data(),
                      types.data());
}

void StepLists::Classify(int64_t header, int64_t type, int64_t manual, int64_t level, bool askAutoComp) {
  // Noted before the calls out of the classification and of the steps.
  const hier::HeldBlock block(header);
  // As ItemOf answers: an item no container files takes no part.
  const int64_t item = FiledItem(block);
  int64_t state = item != 0 ? hier::Get(item, hier::item::kEOState) : 0;
  int64_t pending = item != 0 ? hier::Get(item, hier::item::kEOAction) : 0;
  int32_t flags = kxBlkHdr_EOStepFlags(header, manual, level);
  // An exclusion writes a state that records its step as done (13, excluded)
  // before the step runs, and an EO-only request leaves no trace once consumed:
  // the block gets its state and request back at once, and the step that takes
  // it writes the classification's outcome (Claim). Every other state the tables
  // give records a change to make, true whether or not a step of this update
  // takes the block.
  int32_t at = -1;
  if ((flags & (EOSTEP_EXCLUDE | EOSTEP_EOONLY)) != 0 && item != 0) {
    at = static_cast<int32_t>(requests_.size());
    requests_.push_back({block, state, pending, hier::Get(item, hier::item::kEOState)});
    hier::Set(item, hier::item::kEOState, state);
    hier::Set(item, hier::item::kEOAction, pending);
  }
  Take(block, type, flags, askAutoComp, at);
}

bool StepLists::Claim(const StepList& list, std::size_t i) {
  const int32_t at = list.classified[i];
  if (at < 0) return true;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  const int64_t item = FiledItem(r.block);
  if (item == 0 || hier::Get(item, hier::item::kEOState) != r.state ||
      hier::Get(item, hier::item::kEOAction) != r.pending)
    return false;
  hier::Set(item, hier::item::kEOState, r.classifiedState);
  hier::Set(item, hier::item::kEOAction, 0);
  return true;
}

void StepLists::Take(const hier::HeldBlock& block, int64_t type, int32_t flags, bool askAutoComp, int32_t at) {
  // Only the step a request record stands for claims it.
  if (flags & EOSTEP_ADD) add.Append(block, type);
  if (flags & EOSTEP_INCLUDE) include.Append(block, type);
  if (flags & EOSTEP_STATUS) status.Append(block, type);
  if (flags & EOSTEP_UPDATE) {
    bool asEdit = false;
    if (askAutoComp && type == hier::kTypeBlock) {
      auto autoComp = FindSibling<smeo_queryAutoComp_fn>("vxsync", "smeo_queryAutoComp");
      asEdit = autoComp != nullptr && autoComp(static_cast<int32_t>(block.Header())) == 1;
    }
    (asEdit ? edit : update).Append(block, type);
  }
  if (flags & EOSTEP_EDIT) edit.Append(block, type);
  if (flags & EOSTEP_EOONLY) eoonly.Append(block, type, at);
  if (flags & EOSTEP_EXCLUDE) exclude.Append(block, type, at);
}

void RunSteps(StepLists& lists, int64_t cntr, int64_t frame, const char* name, int64_t mode,
              int64_t pass) {
  const std::unordered_set<int32_t> notIncluded = NotIncluded(lists.include, pass, mode);
  const std::unordered_set<int32_t> none;
  auto select = [&](const StepList& list) { return Select(lists, list, pass, mode, none); };
  auto selectIncluded = [&](const StepList& list) { return Select(lists, list, pass, mode, notIncluded); };
  // A step's sibling function may delete the container: it is stamped only while
  // it is still the container of the update.
  const hier::HeldContainer own(cntr);

  // The blocks whose edit or update this pass does not send, settled before the
  // first step as the runs are.
  std::unordered_set<int32_t> changeUnsent;
  AddUntaken(changeUnsent, lists.edit, pass, mode, notIncluded);
  AddUntaken(changeUnsent, lists.update, pass, mode, notIncluded);

  // Once the container went (deleted, or its handle taken by another), the pass
  // selects, sends and posts nothing more: no request is claimed for a step that
  // will not run.
  bool sent = false;
  if (!own.Live()) return;
  Run edit = selectIncluded(lists.edit);
  for (const auto& [block, type] :
       OutcomeStep(lists.edit, edit, kStepEdit, "smeo_editblocks", Call::kBlocks, frame, name, own, &sent))
    lists.add.InsertByPass(block, type);
  if (sent) StampAfterStep(cntr, own);

  if (!own.Live()) return;
  Run add = select(lists.add);
  OutcomeStep(lists.add, add, kStepAdd, "smeo_addvelmorablks", Call::kBlocks, frame, name, own, &sent);
  if (sent) StampAfterStep(cntr, own);

  if (!own.Live()) return;
  Run include = select(lists.include);
  OutcomeStep(lists.include, include, kStepInclude, "smeo_includeblks", Call::kInclude, frame, name, own);
  KeepUnsentChanges(lists.include, include, changeUnsent);
  FixedStatus(lists.status, select(lists.status), kStepExclude, 0, name, own);
  if (!own.Live()) return;
  OutcomeStep(lists.exclude, select(lists.exclude), kStepExclude, "smeo_includeblks", Call::kExclude, frame,
              name, own);
  if (!own.Live()) return;
  OutcomeStep(lists.update, selectIncluded(lists.update), kStepUpdate, "smeo_updateblocks", Call::kBlocks,
              frame, name, own);

  if (!own.Live()) return;
  Run eoonly = StillClassified(lists.eoonly, select(lists.eoonly));
  if (!eoonly.empty()) {
    std::vector<int32_t> headers;
    for (std::size_t i : eoonly) headers.push_back(lists.eoonly.items[i]);
    CallSibling<smeo_eoonlyblocks_fn>("vxsync", "smeo_eoonlyblocks", frame, headers.data(),
                                      static_cast<int32_t>(headers.size()));
    FixedStatus(lists.eoonly, eoonly, kStepEOOnly, 1, name, own);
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
