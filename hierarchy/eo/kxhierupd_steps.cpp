// The block work of an EO update, shared by the update of a container and by the
// synchronization of the custom-model global data blocks: step lists, the seven
// sibling steps of a pass with the status of every block they take, and the
// connection and custom-model calls around them.
#include <algorithm>
#include <climits>
#include <exception>
#include <unordered_set>

#include "hierarchy/eo/eo_internal.h"
#include "hierarchy/eo/eo_structural.h"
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

// Whether a block's EO words still ask for the step its list was made for. A
// mark made while the update runs (from inside a step's call, with or without
// the block's own update) may have excluded the block, taken it out of the EO
// form or changed what it asks, and an earlier step of the pass may have parked
// it ("try later"): its request then waits as it stands, and the step leaves it,
// unless the words it is parked in ask for this step. The words are those that
// ask for the step: an addition 2; an inclusion 7, 9 and 10, and 8 with pending
// action 1 (AsksInclusion: an excluded block whose edit was just tried later is
// included, and reads parked in the EO form); an edit 5 and 9; a value change 6
// and 10 (which an edit takes in their place when smeo_queryAutoComp asks for
// it). Exclusions and EO-only requests are claimed (StepLists::Claimable)
// instead.
bool StillAsks(int64_t step, EOWords words) {
  const int64_t state = words.state;
  switch (step) {
    case kStepAdd:
      return state == 2;
    case kStepInclude:
      return AsksInclusion(words);
    case kStepEdit:
      return state == 5 || state == 6 || state == 9 || state == 10;
    case kStepUpdate:
      return state == 6 || state == 10;
    default:
      return true;
  }
}

// The container a pass runs for, as its steps use it: its handle, EO frame and
// dotted name, and the container noted before the calls out (own).
struct Target : EOContainer {
  const hier::HeldContainer& own;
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

// What a step sends, and all it needs to record each entry's outcome after its
// call, allocated before it claims any entry or calls out: a refused allocation
// leaves nothing claimed and nothing sent, and none can strike between the call
// and the last outcome.
struct StepRun {
  Entries run;  // the entries taken, by index in their list
  std::vector<int32_t> headers, types, results;
  // Beside each: its message entries as the call went out (none for an EO-only
  // request, whose status counts every entry), its record held for the call.
  std::vector<MessagesNoted> messages;
  // Beside each: its words as the call went out. The answer is of these, whatever
  // the engine says of the block while the call is out (Answered).
  std::vector<EOWords> sent;
  Entries recreated;            // edits answered 14 that their outcome took out of the EO form
  std::vector<int32_t> recreatedRecords;  // beside each: -1, no request record
  std::vector<uint8_t> removed;  // beside each: its removal went out while the call was out
  std::vector<std::pair<int64_t, uint32_t>> items;  // room for the items' index (StepInFlight)

  explicit StepRun(std::size_t n) {
    run.reserve(n);
    headers.reserve(n);
    types.reserve(n);
    results.reserve(n);
    messages.reserve(n);
    sent.reserve(n);
    recreated.reserve(n);
    recreatedRecords.reserve(n);
    removed.reserve(n);
    items.reserve(n);
  }
  ~StepRun() {
    for (MessagesNoted& m : messages) ReleaseMessages(m);
  }
  StepRun(const StepRun&) = delete;
  StepRun& operator=(const StepRun&) = delete;
  // Takes each selected entry whose item is still the record classified, filed in
  // its container, and that its step may claim, by the header that names the item
  // now: a call out since (a step before, the connections, a nested update) may
  // have removed a block, a new block may have taken its item's handle, the
  // engine may have renewed the block (the same item, completed with a new header
  // or the same one again) or left it detached (no header names it: it waits for
  // a later update), or the container may have been emptied or deleted, which
  // leaves its items allocated and naming their headers but filed nowhere.
  void Take(const StepLists& lists, const StepList& list, const Entries& selected, int64_t step) {
    for (std::size_t i : selected) {
      const int64_t header = list.blocks[i].FiledHeader();
      if (header == 0 || !lists.Claimable(list, i)) continue;
      const EOWords words = ReadWords(list.blocks[i].Item());
      if (!StillAsks(step, words)) continue;
      run.push_back(i);
      sent.push_back(words);
      headers.push_back(static_cast<int32_t>(header));
      types.push_back(list.types[i]);
    }
    results.assign(headers.size(), 0);
    removed.assign(headers.size(), 0);
  }
  bool Empty() const { return run.empty(); }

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

  // Records entry i's answer on the item it was sent for (`item`, still the record
  // noted and filed) as it stands, whatever header names it now; the removal from
  // the EO form of an edit answered 14 calls out there. Its status then goes under
  // the name StatusName gives the block as it stands after that, by the header that
  // names the item then, and only while it is still filed and a header names it: a
  // removal's calls out may delete or empty the container, which takes the block
  // with it, or delete the container given.
  // An exception of that entry's is kept in *first, so that the entries after it
  // still get theirs, and leaves once they have; a thread's cancellation passes
  // at once. False when the status raised.
  // A block whose removal went out while the call was out keeps what the removal
  // left: the answer is not recorded, and the entry posts the block as it stands.
  bool Record(std::size_t i, int64_t item, const Step& step, const Target& at, std::exception_ptr* first) const {
    try {
      // RecordStepAnswer answers the header that names the item, filed, after the
      // calls out of a removal it made; 0 for no status.
      const int64_t header = RecordStepAnswer(hier::HeaderOf(item), item, step.code, results[i] == 0 ? 1 : 0,
                                              results[i], removed[i] == 0, &sent[i]);
      if (header != 0) {
        char filedIn[KXHIER_NAME_BUFFER];
        PostStepStatus(header, item, results[i], StatusName(at, item, filedIn), LinesBefore(messages[i], header));
      }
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
  for (std::size_t i = 0; i < r.headers.size(); ++i)
    r.messages.push_back(step.call == Call::kEOOnly ? MessagesNoted{r.headers[i], 0, 0, 0, 0}
                                                    : NoteMessages(r.headers[i], r.types[i]));
  for (std::size_t k = 0; k < r.run.size(); ++k) {
    lists_.Claim(list, r.run[k]);
    // A claimed request goes out as Claim leaves the words (it claims only words that
    // still read as classified, those Take read).
    if (list.classified[r.run[k]] >= 0) r.sent[k] = Claimed(r.sent[k], step.code == kStepExclude);
  }
  // An edit or an addition takes the container's structural mark as it goes out:
  // a mark made while it is out stands; one given back when the call raises.
  std::optional<StructuralMarkTaken> taken;
  if ((step.code == kStepEdit || step.code == kStepAdd) && at_.own.Live()) taken.emplace(at_.cntr, at_.own);
  try {
    const StepInFlight inFlight(step.code, list.blocks, r.run, r.removed, r.items);
    r.Send(fn, step, at_.frame);
  } catch (...) {
    // A call that raised counts as not sent: its blocks keep their requests, given
    // back over a removal that went out meanwhile as after a call that returned.
    for (std::size_t k = 0; k < r.run.size(); ++k) lists_.Unclaim(list, r.run[k], r.removed[k] != 0);
    throw;
  }
  if (taken) taken->Sent();
  std::exception_ptr first;
  for (const bool removals : {false, true}) {
    for (std::size_t i = 0; i < r.headers.size(); ++i) {
      const int32_t code = r.results[i];
      if (step.code == kStepAdd && code == kNoOutcome) continue;
      if ((step.code == kStepEdit && code == kCodeRecreate) != removals) continue;
      // The sibling, or a removal before this entry's, may have removed it, or
      // emptied or deleted its container: its answer is recorded on the item sent
      // while that is still the record noted and filed, whatever header names it
      // (the engine may have detached it through its retain word, freed its header,
      // or completed it again with a new one). A block whose removal went out
      // meanwhile gets back the request the call claimed, over what the removal left.
      const hier::HeldBlock& block = list.blocks[r.run[i]];
      const int64_t item = block.ItemFiled();
      if (item == 0) continue;
      if (r.removed[i] != 0) lists_.Unclaim(list, r.run[i], true);
      if (r.Record(i, item, step, at_, &first) && removals) {
        r.recreated.push_back(r.run[i]);
        r.recreatedRecords.push_back(-1);
      }
    }
  }
  lists_.add.InsertByPass(list, r.recreated, r.recreatedRecords);
  if (first) std::rethrow_exception(first);
  return true;
}

// The status-only step: every entry taken whose item is still the record
// classified, and still filed, gets a fixed outcome by the header that names the
// item then, whichever container the update was given.
void FixedStatus(const StepList& list, const Entries& run, const Target& at) {
  char filedIn[KXHIER_NAME_BUFFER];
  for (std::size_t i : run)
    if (const int64_t header = list.blocks[i].FiledHeader(); header != 0)
      PostBlockState(header, StatusName(at, list.blocks[i].Item(), filedIn));
}

void Pass::Run() {
  const std::unordered_set<int32_t> notIncluded = NotIncluded(lists_.include, pass_, mode_);
  const Entries edit = Select(lists_.edit, pass_, mode_, notIncluded);
  const Entries include = Select(lists_.include, pass_, mode_);
  const Entries update = Select(lists_.update, pass_, mode_, notIncluded);
  // Room for the edits answered 14, which the add step of the pass takes.
  lists_.add.Reserve(lists_.add.Count() + static_cast<int64_t>(edit.size()));

  // Once the container went (deleted, or its handle taken by another), no step
  // after the one during which it went runs: no request is claimed for a step
  // that will not run. That step still records the outcome of each block it sent
  // that is still filed (one given from another container).
  RunStep(lists_.edit, edit, kEdit);
  if (!at_.own.Live()) return;
  RunStep(lists_.add, Select(lists_.add, pass_, mode_), kAdd);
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

const std::pair<int64_t, uint32_t>* StepInFlight::FindItem(int64_t item) {
  if (items_.empty()) {
    for (std::size_t i = 0; i < run_.size(); ++i) items_.emplace_back(blocks_[run_[i]].Item(), static_cast<uint32_t>(i));
    std::sort(items_.begin(), items_.end());
  }
  const auto at = std::lower_bound(items_.begin(), items_.end(), std::pair<int64_t, uint32_t>(item, 0));
  return at != items_.end() && at->first == item ? &*at : nullptr;
}

bool StepInFlight::CarriesItem(int64_t item, bool unremoved) {
  // Every entry of the item names one block while the item is the record noted:
  // the first tells, as NoteRemoved marks them all at once. A new item at the
  // handle is another block, which the call does not carry.
  const auto* at = item != 0 ? FindItem(item) : nullptr;
  return at != nullptr && blocks_[run_[at->second]].ItemSame() && (!unremoved || removed_[at->second] == 0);
}

void StepInFlight::Mark(int64_t item) {
  // The entries of an item freed since are marked too: nothing reads their mark,
  // as an entry is acted on only while its item is the record noted.
  const auto* at = item != 0 ? FindItem(item) : nullptr;
  for (const auto* end = items_.data() + items_.size(); at != nullptr && at != end && at->first == item; ++at)
    removed_[at->second] = 1;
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
  // A block that a step call out carries, or whose removal from the EO form is out,
  // is that call's: an update started from inside it leaves the block as the marks
  // leave it, and the call records its answer on it afterwards.
  if (item != 0 && (StepInFlight::Carries(item) || RemovalUnderWay::OfEntry(item))) return;
  const EOWords asked = item != 0 ? ReadWords(item) : EOWords{0, 0};
  // Room for the block's request record is made before classification writes
  // what the record gives back: a refused allocation leaves the block as it was.
  if (requests_.size() == requests_.capacity()) requests_.reserve(requests_.empty() ? 8 : 2 * requests_.size());
  int32_t flags = kxBlkHdr_EOStepFlags(header, manual, level);
  // An exclusion moves the state to one that records its step as done (13,
  // excluded) before the step runs, and an EO-only request leaves no trace once
  // consumed: the block gets its words back at once, and the step that takes it
  // takes the request out of them just before its call (Claim). Every other state
  // the tables give asks for a change to make, true whether or not a step of this
  // update takes the block.
  int32_t at = -1;
  if ((flags & (EOSTEP_EXCLUDE | EOSTEP_EOONLY)) != 0 && item != 0) {
    at = static_cast<int32_t>(requests_.size());
    requests_.push_back({block, asked, (flags & EOSTEP_EXCLUDE) != 0});
    WriteWords(item, asked);
  }
  Take(block, type, flags, askAutoComp, at);
}

bool StepLists::Claimable(const StepList& list, std::size_t i) const {
  const int32_t at = list.classified[i];
  if (at < 0) return true;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  const int64_t item = r.block.ItemFiled();
  return item != 0 && ReadWords(item) == r.asked;
}

void StepLists::Claim(const StepList& list, std::size_t i) {
  const int32_t at = list.classified[i];
  if (at < 0) return;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  if (const int64_t item = r.block.ItemFiled(); item != 0) WriteWords(item, Claimed(r.asked, r.exclusion));
}

void StepLists::Unclaim(const StepList& list, std::size_t i, bool removed) {
  const int32_t at = list.classified[i];
  if (at < 0) return;
  const Request& r = requests_[static_cast<std::size_t>(at)];
  // Given back on the item claimed, as an answer is recorded (RunStep).
  const int64_t item = r.block.ItemFiled();
  if (item == 0) return;
  const EOWords now = ReadWords(item);
  WriteWords(item, removed ? GivenBackOver(r.asked, now) : GivenBack(r.asked, Claimed(r.asked, r.exclusion), now));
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
