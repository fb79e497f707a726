// The block work of an EO update, shared by the update of a container and by the
// synchronization of the custom-model global data blocks: step lists, the seven
// sibling steps of a pass with the status of every block they take, and the
// connection and custom-model calls around them.
#include <algorithm>
#include <climits>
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

// How a step calls its sibling function on the entries it takes: list, results
// and count (with the include flag for the two include steps); the EO-only step
// passes no results, and its blocks succeed.
enum class Call { kBlocks, kInclude, kExclude, kEOOnly };

// One sibling step: its status code, its function and how it is called.
struct Step {
  int64_t code;
  const char* function;
  Call call;
};
constexpr Step kEdit{kStepEdit, "smeo_editblocks", Call::kBlocks};
constexpr Step kAdd{kStepAdd, "smeo_addvelmorablks", Call::kBlocks};
constexpr Step kInclude{kStepInclude, "smeo_includeblks", Call::kInclude};
constexpr Step kExclude{kStepExclude, "smeo_includeblks", Call::kExclude};
constexpr Step kUpdate{kStepUpdate, "smeo_updateblocks", Call::kBlocks};
constexpr Step kEOOnly{kStepEOOnly, "smeo_eoonlyblocks", Call::kEOOnly};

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

// The blocks of this pass that the include list holds but its run leaves out (a
// type the mode does not enable, outside the run between enabled entries). They
// stay out of the EO form in this pass, and an edit or update of a block there
// would record it as current: those two steps hold them back. Every other step
// takes what its own list selects.
std::unordered_set<int32_t> NotIncluded(const StepList& include, int64_t pass, int64_t mode) {
  std::unordered_set<int32_t> out;
  Span span = Selected(include, pass, mode);
  for (int64_t i = 0; i < include.Count(); ++i) {
    const auto at = static_cast<std::size_t>(i);
    if (PassOfType(include.types[at]) == pass && !span.Holds(i)) out.insert(include.items[at]);
  }
  return out;
}

// The entries of a list that one pass takes, by index: those it selects less the
// blocks held back from the step. Nothing is claimed here: the step claims its
// entries (StepLists::Claim, which gives the others their outcome) once it holds
// all it needs to record theirs, just before it calls out.
using Entries = std::vector<std::size_t>;

Entries Select(const StepList& list, int64_t pass, int64_t mode, const std::unordered_set<int32_t>& held = {}) {
  Entries run;
  Span span = Selected(list, pass, mode);
  run.reserve(static_cast<std::size_t>(span.end - span.first));
  for (std::size_t i = static_cast<std::size_t>(span.first); i < static_cast<std::size_t>(span.end); ++i)
    if (held.empty() || held.count(list.items[i]) == 0) run.push_back(i);
  return run;
}

// EO states of an excluded block (7 to 10: the excluded forms of 3 to 6), one
// with an edit (9) or a value change (10) to make among them.
constexpr int64_t kExcludedFirst = 7, kExcludedLast = 10;
constexpr int64_t kExcludedToEdit = 9;
constexpr int64_t kExcludedToUpdate = 10;
constexpr int64_t kTryLater = 1;  // the pending action a "try later" answer writes

// The excluded form of a state in the EO form: 3 to 6 become 7 to 10, and 14 and
// 15, which stand for 3, become 7. Any other state stays.
int64_t ExcludedForm(int64_t state) {
  if (state == 14 || state == 15) state = 3;
  return state >= 3 && state <= 6 ? state + 4 : state;
}

// When a pass ends, however it ends (its container went, a refusal, an
// exception): a block the include step takes whose inclusion answered "try
// later" while its state is still excluded with a change to make (9 or 10,
// pending action 1), its edit or value change not sent in this pass or not before
// it stopped, keeps the change for the next update, which the pending action would
// turn into plain exclusion (state 7). A change sent after the inclusion wrote
// another state.
class KeepUnsentChanges {
 public:
  KeepUnsentChanges(const StepList& include, const Entries& run) : include_(include), run_(run) {}
  KeepUnsentChanges(const KeepUnsentChanges&) = delete;
  KeepUnsentChanges& operator=(const KeepUnsentChanges&) = delete;
  ~KeepUnsentChanges() {
    for (std::size_t i : run_) {
      const int64_t item = FiledItem(include_.blocks[i]);
      if (item == 0) continue;
      const int64_t state = hier::Get(item, hier::item::kEOState);
      if ((state == kExcludedToEdit || state == kExcludedToUpdate) &&
          hier::Get(item, hier::item::kEOAction) == kTryLater)
        hier::Set(item, hier::item::kEOAction, 0);
    }
  }

 private:
  const StepList& include_;
  const Entries& run_;
};

// How a step records the outcome of a block that changed while the call that
// carried it was out (a mark from inside the sibling function, with or without
// the block's own update): what was sent is recorded as the block stands after
// the call, and what the change asks stays asked.
enum class Marked {
  kNo,           // unchanged, or only its pending action changed: recorded as usual
  kRestore,      // its own update consumed the request, leaving the state: recorded as usual, the request pending again
  kKeepPending,  // only its pending action changed, and the answer is "try later": recorded so, the request kept
  kKeep,         // the state and pending action stand; the entry posts them
  kBackInForm,   // added or included while an exclusion was asked: in the EO form, the exclusion pending
  kNotExcluded,  // its exclusion did not succeed: in the EO form with the change asked
};

constexpr int64_t kAskExclusion = 4;  // the pending action of an exclusion
constexpr int64_t kExcludedByRequest = 13;
constexpr int64_t kNotInForm = 0;     // action 6 writes it
constexpr int64_t kToAddAgain = 16;   // action 8 writes it

// HowMarked's answer but for a "try later" answer's pending action.
Marked HowChanged(int64_t step, int32_t code, int64_t sentState, int64_t sentPending, int64_t state,
                  int64_t pending, int64_t noted, bool overtaken) {
  if (code < 0 || (step == kStepEdit && code == kCodeRecreate)) return Marked::kNo;  // taken out, added again
  if (overtaken) return Marked::kKeep;
  if (state == sentState && pending == sentPending) return noted > 0 ? Marked::kRestore : Marked::kNo;
  switch (step) {
    case kStepEdit:
    case kStepUpdate:
    case kStepEOOnly:
      // Only a request made pending: the outcome is recorded, and the request is
      // taken from the state it writes. Any other change (a change the block's own
      // update moved the state by, an exclusion or a removal it sent, a state
      // written outright) stands: these steps leave the block in or out of the EO
      // form as it was.
      return state == sentState ? Marked::kNo : Marked::kKeep;
    case kStepAdd:
    case kStepInclude:
      // An exclusion asked of a block out of the EO form, or excluded, is recorded
      // as done (13) with nothing sent; once the addition or inclusion succeeded
      // it is still to send.
      if (state == kExcludedByRequest) return code == 0 ? Marked::kBackInForm : Marked::kNo;
      return state == kNotInForm || state == kToAddAgain ? Marked::kKeep : Marked::kNo;
    case kStepExclude:
      if (state == kToAddAgain) return Marked::kKeep;
      // A change asked of the block while its exclusion was out reads as excluded
      // with the change (8 to 10): true only once the exclusion succeeded.
      return code != 0 && state > kExcludedFirst && state <= kExcludedLast ? Marked::kNotExcluded : Marked::kNo;
    default:
      return Marked::kNo;
  }
}

// How a block changed while the call was out. noted: the pending action a mark
// wrote meanwhile, -1 for none; overtaken: the block's removal from the EO form
// went out, or a step nested in the call sent it (StepInFlight). An overtaken
// block stands as it was left, whatever state it ends in: its removal may end it
// on the very state it was sent in. A "try later" answer writes its own pending
// action: one that a mark left pending instead is kept.
Marked HowMarked(int64_t step, int32_t code, int64_t sentState, int64_t sentPending, int64_t state,
                 int64_t pending, int64_t noted, bool overtaken) {
  const Marked how = HowChanged(step, code, sentState, sentPending, state, pending, noted, overtaken);
  return how == Marked::kNo && code >= 15 && pending != sentPending && pending != 0 ? Marked::kKeepPending : how;
}

// Whether a block's EO state still asks for the step its list was made for. A
// mark made while the update runs (from inside a step's call, with or without
// the block's own update) may have excluded the block, taken it out of the EO
// form or changed what it asks: its request then waits as it stands, and the
// step leaves it. The states are those classification lists a block from, and
// those the earlier steps of a pass leave it in on its way (an edited excluded
// block reads 7 to 10 until its inclusion; one whose inclusion did not succeed
// keeps its value change, 10). Exclusions and EO-only requests are claimed
// (StepLists::Claimable) instead.
bool StillAsks(int64_t step, int64_t state) {
  switch (step) {
    case kStepAdd:
      return state == 2;
    case kStepInclude:
      return state >= kExcludedFirst && state <= kExcludedLast;
    case kStepEdit:
      return state == 5 || state == 6 || state == kExcludedToEdit || state == kExcludedToUpdate;
    case kStepUpdate:
      return state == 6 || state == kExcludedToUpdate;
    default:
      return true;
  }
}

// The container a pass runs for, as its steps use it: its handle, EO frame and
// dotted name, and the container noted before the calls out (own).
struct Target : EOContainer {
  const hier::HeldContainer& own;
};

void StampAfterStep(const Target& at) {
  if (!at.own.Live()) return;
  hier::Set(at.cntr, hier::cntr::kReprocess, 0);
  hier::Set(at.cntr, hier::cntr::kFrameStatus, 1);
}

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

// What a step sends, and all it needs to record each entry's outcome after its
// call, allocated before it claims any entry or calls out: a refused allocation
// leaves nothing claimed and nothing sent, and none can strike between the call
// and the last outcome.
struct StepRun {
  Entries run;  // the entries taken, by index in their list
  std::vector<int32_t> headers, types, results;
  std::vector<int64_t> linesBefore;
  std::vector<int64_t> states;  // the EO state of each as it was taken
  Entries recreated;            // edits answered 14 that their outcome took out of the EO form
  std::vector<int32_t> recreatedRecords;  // beside each: kExcludeOnceAdded or -1
  // The EO state and pending action of each as it was sent, the pending action
  // a mark wrote while the call was out (StepInFlight; -1 for none), and whether
  // the block was overtaken while it was out (StepInFlight).
  std::vector<int64_t> sentStates, sentPending;
  std::vector<int8_t> marked;
  std::vector<uint8_t> overtaken;
  std::vector<std::pair<int32_t, uint32_t>> index;

  explicit StepRun(std::size_t n) {
    run.reserve(n);
    headers.reserve(n);
    types.reserve(n);
    results.reserve(n);
    linesBefore.reserve(n);
    states.reserve(n);
    recreated.reserve(n);
    recreatedRecords.reserve(n);
    sentStates.reserve(n);
    sentPending.reserve(n);
    marked.reserve(n);
    overtaken.reserve(n);
    index.reserve(n);
  }
  // Takes each selected entry that is still the block classified, filed in its
  // container, and that its step may claim: a call out since (a step before, the
  // connections, a nested update) may have removed a block, a new block may have
  // taken both its handles, or the container may have been emptied or deleted,
  // which leaves its items allocated and naming their headers but filed nowhere.
  void Take(const StepLists& lists, const StepList& list, const Entries& selected, int64_t step) {
    for (std::size_t i : selected) {
      const int64_t item = FiledItem(list.blocks[i]);
      if (item == 0 || !lists.Claimable(list, i)) continue;
      const int64_t state = hier::Get(item, hier::item::kEOState);
      if (!StillAsks(step, state)) continue;
      run.push_back(i);
      headers.push_back(list.items[i]);
      types.push_back(list.types[i]);
      states.push_back(state);
      sentStates.push_back(state);
      sentPending.push_back(hier::Get(item, hier::item::kEOAction));
    }
    results.assign(headers.size(), 0);
  }
  bool Empty() const { return run.empty(); }

  // Just before the call, once the step's requests are claimed: each entry's
  // state and pending action as it is sent (as taken, but for a claimed request,
  // which the claim wrote).
  void NoteSent(const StepList& list) {
    for (std::size_t k = 0; k < run.size(); ++k) {
      if (list.classified[run[k]] < 0) continue;
      const int64_t item = FiledItem(list.blocks[run[k]]);
      sentStates[k] = item != 0 ? hier::Get(item, hier::item::kEOState) : -1;
      sentPending[k] = item != 0 ? hier::Get(item, hier::item::kEOAction) : -1;
    }
    marked.assign(run.size(), -1);
    overtaken.assign(run.size(), 0);
  }

  // Calls the step's function, looked up as fn, with the entries taken; nothing
  // when it is missing.
  void Send(void* fn, const Step& step, int64_t frame) {
    if (fn == nullptr) return;
    const auto count = static_cast<int32_t>(headers.size());
    switch (step.call) {
      case Call::kBlocks:
        reinterpret_cast<smeo_blocks_fn>(fn)(frame, headers.data(), results.data(), count);
        break;
      case Call::kInclude:
      case Call::kExclude:
        reinterpret_cast<smeo_includeblks_fn>(fn)(frame, headers.data(), results.data(), count,
                                                  step.call == Call::kInclude ? 1 : 0);
        break;
      case Call::kEOOnly:
        reinterpret_cast<smeo_eoonlyblocks_fn>(fn)(frame, headers.data(), count);
        break;
    }
  }

  // Records entry i's outcome, its status going under the container name given;
  // the removal from the EO form of an edit answered 14 calls out there. An
  // exception of that entry's is kept in *first, so that the entries after it
  // still get theirs, and leaves once they have; a thread's cancellation passes at
  // once. False when the status raised.
  // pending: the block's pending action after the call.
  bool Record(std::size_t i, const Step& step, int64_t item, Marked how, int64_t pending, const char* name,
              std::exception_ptr* first) const {
    try {
      if (how == Marked::kBackInForm) {
        hier::Set(item, hier::item::kEOState, sentStates[i]);
        hier::Set(item, hier::item::kEOAction, kAskExclusion);
      } else if (how == Marked::kNotExcluded) {
        hier::Set(item, hier::item::kEOState, hier::Get(item, hier::item::kEOState) - 4);
        if (results[i] >= 15) hier::Set(item, hier::item::kEOAction, kAskExclusion);
      }
      const bool write = how != Marked::kKeep && how != Marked::kNotExcluded;
      BlockStepStatus(headers[i], step.code, results[i] == 0 ? 1 : 0, results[i], name, linesBefore[i], write);
      if ((how == Marked::kRestore || how == Marked::kKeepPending) && ItemOf(headers[i]) == item)
        hier::Set(item, hier::item::kEOAction, how == Marked::kRestore ? marked[i] : pending);
      return true;
    } catch (...) {
      acp_thread::PassCancellation();
      if (!*first) *first = std::current_exception();
      return false;
    }
  }
};

// One pass of the steps over a container's lists.
class Pass {
 public:
  Pass(StepLists& lists, const Target& at, int64_t mode, int64_t pass)
      : lists_(lists), at_(at), mode_(mode), pass_(pass) {}
  void Run();

 private:
  bool RunStep(const StepList& list, const Entries& selected, const Step& step);

  StepLists& lists_;
  const Target& at_;
  const int64_t mode_, pass_;
};

// Runs one step on the entries selected: takes those it may still send, looks
// its function up, claims them, calls the function, which writes an outcome per
// entry, and records the outcome of each entry that is still the block sent and
// still filed, whichever container the update was given. The outcomes that call
// nothing out come first, then the removals from the EO form (edits answered 14),
// which do: a thread cancelled or ended in one leaves every other entry of the
// step recorded. The edits so removed then go to the add list, which holds room
// for them. False when it took no entry.
bool Pass::RunStep(const StepList& list, const Entries& selected, const Step& step) {
  StepRun r(selected.size());
  r.Take(lists_, list, selected, step.code);
  if (r.Empty()) return false;
  // Looked up, like everything the outcomes need, before any entry is claimed: a
  // lookup refused for want of memory leaves every request as it was.
  void* const fn = FindSiblingAddress("vxsync", step.function);
  for (std::size_t i = 0; i < r.headers.size(); ++i) {
    int64_t header = r.headers[i], type = r.types[i];
    r.linesBefore.push_back(step.call == Call::kEOOnly ? 0 : KXBLKHDR_MSG_COUNT(&header, &type));
  }
  for (std::size_t i : r.run) lists_.Claim(list, i);
  r.NoteSent(list);
  StepInFlight::NoteSent(r.headers);
  try {
    const StepInFlight inFlight(r.headers, r.marked, r.overtaken, r.index);
    r.Send(fn, step, at_.frame);
  } catch (...) {
    // A call that raised counts as not sent: its blocks keep their requests.
    for (std::size_t i : r.run) lists_.Unclaim(list, i);
    throw;
  }
  std::exception_ptr first;
  char filedIn[KXHIER_NAME_BUFFER];
  for (const bool removals : {false, true}) {
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      const int32_t code = r.results[i];
      if (step.code == kStepAdd && code == kNoOutcome) continue;
      if ((step.code == kStepEdit && code == kCodeRecreate) != removals) continue;
      // The sibling, or a removal before this entry's, may have removed it, or
      // emptied or deleted its container.
      const hier::HeldBlock& block = list.blocks[r.run[i]];
      const int64_t item = FiledItem(block);
      if (item == 0) continue;
      const int64_t state = hier::Get(item, hier::item::kEOState);
      const int64_t pending = hier::Get(item, hier::item::kEOAction);
      const Marked how =
          HowMarked(step.code, code, r.sentStates[i], r.sentPending[i], state, pending, r.marked[i], r.overtaken[i] != 0);
      const bool recorded = r.Record(i, step, item, how, pending, StatusName(at_, item, filedIn), &first);
      if (removals && recorded) {
        // An exclusion its own update sent while the edit was out is asked again
        // once the block is added back.
        r.recreated.push_back(r.run[i]);
        r.recreatedRecords.push_back(state == kExcludedByRequest && state != r.sentStates[i] ? kExcludeOnceAdded : -1);
      }
      if (step.code == kStepAdd && code == 0 && list.classified[r.run[i]] == kExcludeOnceAdded)
        if (const int64_t added = FiledItem(block); added != 0) hier::Set(added, hier::item::kEOAction, kAskExclusion);
      if (how == Marked::kKeep) continue;
      // A block edited or updated while excluded (on its way to the include step
      // of the pass, or its inclusion not answered with success) reads as
      // excluded, what the step recorded less the inclusion, until an inclusion
      // succeeds: whether the pass stops before the include step or not, and also
      // when its status raised after its state was written.
      if (step.code != kStepEdit && step.code != kStepUpdate) continue;
      if (r.states[i] < kExcludedFirst || r.states[i] > kExcludedLast) continue;
      if (const int64_t still = FiledItem(block); still != 0)
        hier::Set(still, hier::item::kEOState, ExcludedForm(hier::Get(still, hier::item::kEOState)));
    }
  }
  lists_.add.InsertByPass(list, r.recreated, r.recreatedRecords);
  if (first) std::rethrow_exception(first);
  return true;
}

// The status-only step: every entry taken that is still the block classified,
// and still filed, gets a fixed outcome, whichever container the update was given.
void FixedStatus(const StepList& list, const Entries& run, const Target& at) {
  char filedIn[KXHIER_NAME_BUFFER];
  for (std::size_t i : run)
    if (const int64_t item = FiledItem(list.blocks[i]); item != 0)
      kxBlkHdr_EOStepStatus(list.items[i], kStepExclude, 0, 0, StatusName(at, item, filedIn), 0);
}

void Pass::Run() {
  const std::unordered_set<int32_t> notIncluded = NotIncluded(lists_.include, pass_, mode_);
  const Entries edit = Select(lists_.edit, pass_, mode_, notIncluded);
  const Entries include = Select(lists_.include, pass_, mode_);
  const Entries update = Select(lists_.update, pass_, mode_, notIncluded);
  const KeepUnsentChanges keep(lists_.include, include);
  // Room for the edits answered 14, which the add step of the pass takes.
  lists_.add.Reserve(lists_.add.Count() + static_cast<int64_t>(edit.size()));

  // Once the container went (deleted, or its handle taken by another), no step
  // after the one during which it went runs: no request is claimed for a step
  // that will not run. That step still records the outcome of each block it sent
  // that is still filed (one given from another container).
  if (RunStep(lists_.edit, edit, kEdit)) StampAfterStep(at_);
  if (!at_.own.Live()) return;
  if (RunStep(lists_.add, Select(lists_.add, pass_, mode_), kAdd)) StampAfterStep(at_);
  if (!at_.own.Live()) return;
  RunStep(lists_.include, include, kInclude);
  if (!at_.own.Live()) return;
  FixedStatus(lists_.status, Select(lists_.status, pass_, mode_), at_);
  if (!at_.own.Live()) return;
  RunStep(lists_.exclude, Select(lists_.exclude, pass_, mode_), kExclude);
  if (!at_.own.Live()) return;
  RunStep(lists_.update, update, kUpdate);
  if (!at_.own.Live()) return;
  RunStep(lists_.eoonly, Select(lists_.eoonly, pass_, mode_), kEOOnly);
}

}  // namespace

void StepInFlight::Note(int64_t blockHeader, int32_t pending, bool overtaken) {
  if (blockHeader < INT32_MIN || blockHeader > INT32_MAX) return;  // no list holds it
  if (index_.empty()) {
    for (std::size_t i = 0; i < headers_.size(); ++i) index_.emplace_back(headers_[i], static_cast<uint32_t>(i));
    std::sort(index_.begin(), index_.end());
  }
  auto at = std::lower_bound(index_.begin(), index_.end(), std::pair<int32_t, uint32_t>(
                                                               static_cast<int32_t>(blockHeader), 0));
  for (; at != index_.end() && at->first == blockHeader; ++at) {
    if (overtaken)
      overtaken_[at->second] = 1;
    else
      marked_[at->second] = static_cast<int8_t>(pending);
  }
}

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

void StepList::InsertByPass(const StepList& from, const std::vector<std::size_t>& entries,
                            const std::vector<int32_t>& records) {
  const std::size_t had = items.size(), added = entries.size();
  if (added == 0) return;
  // Each entry goes after the last entry there was whose pass is not after its
  // own (at[pass]), and after the entries inserted before it whose pass is not
  // after its own either, as one insertion after the other puts them.
  std::size_t at[NUM_PROCPASS] = {};
  for (std::size_t i = 0; i < had; ++i)
    for (int32_t pass = PassOfType(types[i]); pass < NUM_PROCPASS; ++pass) at[pass] = i + 1;
  items.resize(had + added);
  types.resize(had + added);
  blocks.resize(had + added);
  classified.resize(had + added);
  auto put = [this](std::size_t to, int32_t item, int32_t type, const hier::HeldBlock& block, int32_t record) {
    items[to] = item;
    types[to] = type;
    blocks[to] = block;
    classified[to] = record;
  };
  // Filled from the back, the last pass first: the entries there were after its
  // place, then the entries inserted of that pass, in their order.
  std::size_t to = had + added, old = had;
  for (int32_t pass = NUM_PROCPASS - 1; pass >= 0; --pass) {
    for (; old > at[pass]; --old) {
      --to;
      put(to, items[old - 1], types[old - 1], blocks[old - 1], classified[old - 1]);
    }
    for (std::size_t k = added; k-- > 0;) {
      const std::size_t e = entries[k];
      if (PassOfType(from.types[e]) == pass) put(--to, from.items[e], from.types[e], from.blocks[e], records[k]);
    }
  }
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

bool StepLists::Claimable(const StepList& list, std::size_t i) const {
  const int32_t at = list.classified[i];
  if (at < 0) return true;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  const int64_t item = FiledItem(r.block);
  return item != 0 && hier::Get(item, hier::item::kEOState) == r.state &&
         hier::Get(item, hier::item::kEOAction) == r.pending;
}

void StepLists::Claim(const StepList& list, std::size_t i) {
  const int32_t at = list.classified[i];
  if (at < 0) return;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  if (const int64_t item = FiledItem(r.block); item != 0) {
    hier::Set(item, hier::item::kEOState, r.classifiedState);
    hier::Set(item, hier::item::kEOAction, 0);
  }
}

void StepLists::Unclaim(const StepList& list, std::size_t i) {
  const int32_t at = list.classified[i];
  if (at < 0) return;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  const int64_t item = FiledItem(r.block);
  if (item == 0 || hier::Get(item, hier::item::kEOState) != r.classifiedState ||
      hier::Get(item, hier::item::kEOAction) != 0)
    return;
  hier::Set(item, hier::item::kEOState, r.state);
  hier::Set(item, hier::item::kEOAction, r.pending);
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

void RunSteps(StepLists& lists, const EOContainer& at, int64_t mode, int64_t pass) {
  // A step's sibling function may delete the container: it is stamped only while
  // it is still the container of the update.
  const hier::HeldContainer own(at.cntr);
  if (!own.Live()) return;
  const Target target{at, own};
  Pass(lists, target, mode, pass).Run();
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
