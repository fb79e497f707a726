// The block work of an EO update, shared by the update of a container and by the
// synchronization of the custom-model global data blocks: step lists, the seven
// sibling steps of a pass with the status of every block they take, and the
// connection and custom-model calls around them.
#include <algorithm>
#include <exception>
#include <unordered_set>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/thread_cancel.h"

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
// blocks held back from the step. Nothing is claimed here: the step claims its
// entries (StepLists::Claim, which gives the others their outcome) once it holds
// all it needs to record theirs, just before it calls out.
using Run = std::vector<std::size_t>;

Run Select(const StepList& list, int64_t pass, int64_t mode, const std::unordered_set<int32_t>& held) {
  Run run;
  Span span = Selected(list, pass, mode);
  run.reserve(static_cast<std::size_t>(span.end - span.first));
  for (std::size_t i = static_cast<std::size_t>(span.first); i < static_cast<std::size_t>(span.end); ++i)
    if (held.empty() || held.count(list.items[i]) == 0) run.push_back(i);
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

// The container a pass runs for, as its steps use it: its handle, held across
// the calls out (own), its EO frame and its dotted name.
struct Target {
  int64_t cntr;
  const hier::HeldContainer& own;
  int64_t frame;
  const char* name;
};

// The container name the status of a block still filed goes under: the
// update's while its container (own, at handle cntr) is still the one updated.
// A container that goes takes its own blocks, and those of the containers below
// it, with it (one that files the block is there still): a block still filed
// after that is one given from another container, and its status goes under the
// name of the container that files it (the update's name when that one cannot be
// named).
const char* StatusName(const Target& at, int64_t item, char* buffer) {
  const int64_t filedIn = hier::Get(item, hier::item::kCntr);
  if (filedIn == at.cntr || at.own.Live()) return at.name;
  return CntrEOName(filedIn, buffer) ? buffer : at.name;
}

// One entry's status, through which its removal from the EO form (an edit
// answered 14) calls out. An exception of that entry's is kept in *first, so
// that the entries after it still get theirs, and leaves once they have; a
// thread's cancellation passes at once. False when the status raised.
bool StatusOf(int64_t header, int64_t step, int64_t ok, int64_t code, const char* name, int64_t linesBefore,
              std::exception_ptr* first) {
  try {
    kxBlkHdr_EOStepStatus(header, step, ok, code, name, linesBefore);
    return true;
  } catch (...) {
    acp_thread::PassCancellation();
    if (!*first) *first = std::current_exception();
    return false;
  }
}

// What a step sends, and all it needs to record each entry's outcome after its
// call, allocated before it claims any entry or calls out: a refused allocation
// leaves nothing claimed and nothing sent, and none can strike between the call
// and the last outcome.
struct StepRun {
  Run run;  // the entries taken, by index in their list
  std::vector<int32_t> headers, types, results;
  std::vector<int64_t> linesBefore;

  explicit StepRun(std::size_t n) {
    run.reserve(n);
    headers.reserve(n);
    types.reserve(n);
    results.reserve(n);
    linesBefore.reserve(n);
  }
  // Takes each selected entry that is still the block classified, filed in its
  // container, and that its step claims: a call out since (a step before, the
  // connections, a nested update) may have removed a block, a new block may have
  // taken both its handles, or the container may have been emptied or deleted,
  // which leaves its items allocated and naming their headers but filed nowhere.
  void Take(StepLists& lists, const StepList& list, const Run& selected) {
    for (std::size_t i : selected) {
      if (FiledItem(list.blocks[i]) == 0 || !lists.Claim(list, i)) continue;
      run.push_back(i);
      headers.push_back(list.items[i]);
      types.push_back(list.types[i]);
    }
    results.assign(headers.size(), 0);
  }
  bool Empty() const { return run.empty(); }
};

// Runs one step on the entries selected: a sibling call that writes an outcome
// per entry, then the status of each entry that is still the block sent and still
// filed, whichever container the update was given. Returns the entries answered
// with code 14 (the add list holds room for them all); *sent tells whether any
// entry was sent.
std::vector<std::pair<hier::HeldBlock, int32_t>> OutcomeStep(StepLists& lists, const StepList& list,
                                                             const Run& selected, int64_t step,
                                                             const char* function, Call call, const Target& at,
                                                             bool* sent = nullptr) {
  std::vector<std::pair<hier::HeldBlock, int32_t>> recreate;
  StepRun r(selected.size());
  if (step == kStepEdit) {
    recreate.reserve(selected.size());
    lists.add.Reserve(lists.add.Count() + static_cast<int64_t>(selected.size()));
  }
  r.Take(lists, list, selected);
  if (sent != nullptr) *sent = !r.Empty();
  if (r.Empty()) return recreate;
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    int64_t header = r.headers[i], type = r.types[i];
    r.linesBefore.push_back(KXBLKHDR_MSG_COUNT(&header, &type));
  }
  int32_t count = static_cast<int32_t>(r.headers.size());
  if (call == Call::kBlocks) {
    auto fn = FindSibling<smeo_blocks_fn>("vxsync", function);
    if (fn != nullptr) fn(at.frame, r.headers.data(), r.results.data(), count);
  } else {
    auto fn = FindSibling<smeo_includeblks_fn>("vxsync", function);
    if (fn != nullptr) fn(at.frame, r.headers.data(), r.results.data(), count, call == Call::kInclude ? 1 : 0);
  }
  std::exception_ptr first;
  char filedIn[KXHIER_NAME_BUFFER];
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    int32_t code = r.results[i];
    r.results[i] = 0;
    if (step == kStepAdd && code == kNoOutcome) continue;
    // The sibling, or the status of an entry before this one, may have removed it,
    // or emptied or deleted its container.
    const hier::HeldBlock& block = list.blocks[r.run[i]];
    const int64_t item = FiledItem(block);
    if (item == 0) continue;
    if (StatusOf(r.headers[i], step, code == 0 ? 1 : 0, code, StatusName(at, item, filedIn), r.linesBefore[i],
                 &first) &&
        step == kStepEdit && code == kCodeRecreate)
      recreate.emplace_back(block, r.types[i]);
  }
  if (first) std::rethrow_exception(first);
  return recreate;
}

// The status-only and EO-only steps: every entry taken that is still the block
// classified, and still filed, gets a fixed outcome, whichever container the
// update was given.
void FixedStatus(const StepList& list, const Run& run, int64_t step, int64_t ok, const Target& at) {
  char filedIn[KXHIER_NAME_BUFFER];
  for (std::size_t i : run)
    if (const int64_t item = FiledItem(list.blocks[i]); item != 0)
      kxBlkHdr_EOStepStatus(list.items[i], step, ok, 0, StatusName(at, item, filedIn), 0);
}

}  // namespace

void StepList::Append(const hier::HeldBlock& block, int64_t type, int32_t classifiedAt) {
  items.push_back(static_cast<int32_t>(block.Header()));
  types.push_back(static_cast<int32_t>(type));
  blocks.push_back(block);
  classified.push_back(classifiedAt);
}

void StepList::Reserve(int64_t n) {
  const auto room = static_cast<std::size_t>(std::max<int64_t>(n, 0));
  items.reserve(room);
  types.reserve(room);
  blocks.reserve(room);
  classified.reserve(room);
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
  // Room for the block's request record is made before classification writes
  // what the record gives back: a refused allocation leaves the block as it was.
  if (requests_.size() == requests_.capacity()) requests_.reserve(requests_.empty() ? 8 : 2 * requests_.size());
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
  auto select = [&](const StepList& list) { return Select(list, pass, mode, none); };
  auto selectIncluded = [&](const StepList& list) { return Select(list, pass, mode, notIncluded); };
  // A step's sibling function may delete the container: it is stamped only while
  // it is still the container of the update.
  const hier::HeldContainer own(cntr);

  // The blocks whose edit or update this pass does not send, settled before the
  // first step as the runs are.
  std::unordered_set<int32_t> changeUnsent;
  AddUntaken(changeUnsent, lists.edit, pass, mode, notIncluded);
  AddUntaken(changeUnsent, lists.update, pass, mode, notIncluded);

  // Once the container went (deleted, or its handle taken by another), no step
  // after the one during which it went runs: no request is claimed for a step
  // that will not run. That step still records the outcome of each block it sent
  // that is still filed (one given from another container).
  bool sent = false;
  if (!own.Live()) return;
  const Target at{cntr, own, frame, name};
  for (const auto& [block, type] : OutcomeStep(lists, lists.edit, selectIncluded(lists.edit), kStepEdit,
                                               "smeo_editblocks", Call::kBlocks, at, &sent))
    lists.add.InsertByPass(block, type);
  if (sent) StampAfterStep(cntr, own);

  if (!own.Live()) return;
  OutcomeStep(lists, lists.add, select(lists.add), kStepAdd, "smeo_addvelmorablks", Call::kBlocks, at, &sent);
  if (sent) StampAfterStep(cntr, own);

  if (!own.Live()) return;
  const Run include = select(lists.include);
  OutcomeStep(lists, lists.include, include, kStepInclude, "smeo_includeblks", Call::kInclude, at);
  KeepUnsentChanges(lists.include, include, changeUnsent);
  if (!own.Live()) return;
  FixedStatus(lists.status, select(lists.status), kStepExclude, 0, at);
  if (!own.Live()) return;
  OutcomeStep(lists, lists.exclude, select(lists.exclude), kStepExclude, "smeo_includeblks", Call::kExclude, at);
  if (!own.Live()) return;
  OutcomeStep(lists, lists.update, selectIncluded(lists.update), kStepUpdate, "smeo_updateblocks", Call::kBlocks, at);

  if (!own.Live()) return;
  const Run selected = select(lists.eoonly);
  StepRun eoonly(selected.size());
  eoonly.Take(lists, lists.eoonly, selected);
  if (!eoonly.Empty()) {
    CallSibling<smeo_eoonlyblocks_fn>("vxsync", "smeo_eoonlyblocks", frame, eoonly.headers.data(),
                                      static_cast<int32_t>(eoonly.headers.size()));
    FixedStatus(lists.eoonly, eoonly.run, kStepEOOnly, 1, at);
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
