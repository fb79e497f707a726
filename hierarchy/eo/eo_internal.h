// Internal parts of the EO synchronization shared between its sources: the fixed
// tables, the step flags, the classification and status operations, removal from
// the EO form, the routines on the engine's block records that are not exported,
// and the lookup of sibling-library functions. Nothing here is exported.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

#include "hierarchy/eo/eo_in_flight.h"
#include "hierarchy/hier_internal.h"
#include "hierarchy/hier_layout.h"
#include "hierarchy/kxhier.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_abi.h"

// ---- step flags ---------------------------------------------------------------------
#define EOSTEP_ADD 0x01
#define EOSTEP_INCLUDE 0x02
#define EOSTEP_STATUS 0x04
#define EOSTEP_UPDATE 0x08
#define EOSTEP_EDIT 0x10
#define EOSTEP_EOONLY 0x40
#define EOSTEP_EXCLUDE 0x80

// ---- the tables ---------------------------------------------------------------------
namespace hier_eo {

constexpr int kStates = 17;        // EO states 0 to 16
constexpr int kActions = 6;        // pending actions 0 to 5 (marking actions 0 to 5 index rows)
constexpr int kMaxMarkAction = 8;  // marking actions 6 to 8 act without the table
constexpr int kProcTypes = 7;
constexpr int kTypeSlots = 38;     // types 0 to 37
constexpr int kModes = 2;          // processing modes 0 and 1
constexpr int NUM_PROCPASS = 2;

// New pending action by marking action (row) and current pending action (column).
inline constexpr int32_t st_markaction[kActions][kActions] = {
    {0, 0, 0, 0, 0, 0}, {3, 1, 3, 3, 3, 3}, {2, 3, 2, 3, 2, 2},
    {0, 4, 4, 4, 4, 4}, {5, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 3},
};

// New EO state by current state (row) and pending action (column).
// Pending action 1 (a "try later", or a change marked while one stood, which the
// marking table merges into it) parks an excluded block with an inclusion or a
// change asked (7 to 10) where it stands, excluded (8), as it parks a block in the
// EO form (4): its change is not made, and it reads current only once a later
// change goes out. Its inclusion stays asked (AsksInclusion): classification keeps
// the pending action.
inline constexpr int32_t st_eostate[kStates][kActions] = {
    {0, 1, 2, 2, 0, 0},       {1, 1, 2, 2, 13, 1},     {2, 1, 2, 2, 13, 2},
    {3, 4, 6, 5, 13, 3},      {4, 4, 5, 5, 13, 4},     {5, 4, 5, 5, 13, 5},
    {6, 4, 6, 5, 13, 6},      {7, 8, 10, 9, 13, 7},    {8, 8, 9, 9, 13, 8},
    {9, 8, 9, 9, 13, 9},      {10, 8, 10, 9, 13, 10},  {11, 1, 11, 2, 11, 11},
    {12, 12, 12, 12, 12, 12}, {13, 8, 10, 9, 13, 13},  {14, 4, 6, 5, 13, 14},
    {15, 4, 6, 5, 13, 15},    {2, 2, 2, 16, 2, 2},
};

// Step flags by EO state.
inline constexpr int32_t st_flagsman[kStates] = {0, 0, 0x01, 0, 0, 0, 0, 0x02, 0, 0x12, 0x0A,
                                                 0, 0, 0, 0, 0, 0};
inline constexpr int32_t st_flagsauto[kStates] = {0, 0, 0, 0x04, 0x04, 0x04, 0x04, 0, 0,
                                                  0, 0, 0, 0, 0, 0, 0, 0};
inline constexpr int32_t st_flagslevel2[kStates] = {0, 0, 0, 0, 0, 0x10, 0x08, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0};
// An exclusion is sent for every state in the EO form: 3 to 6, and 14 and 15,
// which stand for 3 in blocks of two block codes. Classification writes state 13
// for any of them, so that one left without the step would read as excluded.
inline constexpr int32_t st_flagsexclude[kStates] = {0, 0, 0, 0x80, 0x80, 0x80, 0x80, 0, 0,
                                                     0, 0, 0, 0, 0, 0x80, 0x80, 0};
inline constexpr int32_t st_flagseoonly[kStates] = {0, 0, 0, 0x40, 0, 0, 0, 0, 0,
                                                    0, 0, 0, 0, 0, 0, 0, 0};

// EO state after a reset of the synchronization, by old state.
inline constexpr int32_t st_resetstate[kStates] = {0, 1, 2, 2, 1, 2, 2, 2, 1,
                                                   2, 2, 11, 12, 13, 2, 2, 2};

// The item types the synchronization processes, in processing order, and the pass
// of each.
inline constexpr int32_t st_proctypes[kProcTypes] = {1, 15, 8, 16, 30, 34, 37};
inline constexpr int32_t st_procpass[kProcTypes] = {0, 0, 1, 1, 1, 1, 1};

// The pass order must never fall back and stay below the number of passes.
constexpr bool ProcPassConsistent(const int32_t* pass, int n, int numPass) {
  int32_t previous = 0;
  for (int i = 0; i < n; ++i) {
    if (pass[i] < previous || pass[i] >= numPass) return false;
    previous = pass[i];
  }
  return true;
}
static_assert(ProcPassConsistent(st_procpass, kProcTypes, NUM_PROCPASS),
              "st_proctypes, st_procpass, or NUM_PROCPASS in kxhierupd are inconsistent");

// Whether the synchronization runs, by processing mode (0 and 1); changeable.
extern int64_t st_procmodesync[kModes];

// The two tables built on first use: pass by type, and enabled by type and mode.
struct TypeTables {
  int32_t passByType[kTypeSlots];
  int32_t typeEnabled[kTypeSlots][kModes];
};
const TypeTables& Tables();

// Table reads that never leave the tables: an out-of-range index gives `none`.
inline bool ValidState(int64_t s) { return s >= 0 && s < kStates; }
inline bool ValidPending(int64_t a) { return a >= 0 && a < kActions; }
int32_t PassOfType(int64_t type);  // 0 for a type outside 0 to 37
// Where an entry of the type goes into a step list of count entries: after the
// last entry whose pass is not after its own.
int64_t PassInsertPosition(int64_t type, int64_t count, const int32_t* types);
bool IsProcType(int64_t type);

// Words of a container's settings record that the EO side reads: a non-zero word
// says the container has that kind of EO object (its handle, for 11, 14 and 18).
namespace setting {
constexpr int64_t kSpecGroups = 11;
constexpr int64_t kMode = 13;
constexpr int64_t kObjective = 14;
constexpr int64_t kVariables = 15;
constexpr int64_t kConnections = 18;
constexpr int64_t kPorts = 23;
constexpr int64_t kAliases = 24;
}  // namespace setting

// ---- item access ---------------------------------------------------------------------
// The item of a block header: its word 0 when that names an item record (not a
// container mark, not detached); else 0.
int64_t ItemOf(int64_t blockHeader);
// The item of a block held across calls out while it is still the block noted and
// its item is filed, as ItemOf answers for the header; 0 otherwise.
int64_t FiledItem(const hier::HeldBlock& block);
// The header to act through, after a call out, on a block noted before it: the
// one that names its item then (the engine may have renewed the block: its item
// completed with a new header, or the same one again); when none does (the block
// detached, or its item gone with it from the store), the header noted, unless
// headerFreed says the engine freed it: 0 then. While the store changed the header
// of no item since the block was noted (the common case), that is the header
// noted, unless freed, and nothing of the block is read.
inline int64_t HeaderToActOn(const hier::HeldBlock& block, bool headerFreed) {
  if (!headerFreed && block.Unrelinked()) return block.Header();
  const int64_t now = block.HeaderNow();
  return now != 0 ? now : headerFreed ? 0 : block.Header();
}
// True for a live container (word 0 is -1).
bool IsCntr(int64_t handle);
// The top container (made on first demand).
int64_t Top();
// Word k of a container's settings record without making the record; 0 when it
// has none or is shorter.
int64_t SettingsWord(int64_t cntr, int64_t k);
// The container's processing mode (settings word 30), its settings record made on
// first demand as the public getter makes it. False when the settings cannot be
// had (not a container, or the heap refuses the record): the getter's failure
// code is never taken for a mode.
bool ProcModeOf(int64_t cntr, int64_t* mode);
// The processing mode a container's settings hold, read without making its
// settings record: 0 without one, as a record made for it would hold.
int64_t ModeHeld(int64_t cntr);

// Begins a flat walk of the interface level for the EO work. A walk that cannot
// be noted for want of memory raises std::bad_alloc, as every other allocation the
// EO work is refused does: it is never taken for a container with nothing to walk.
// A handle that is no container (one a sibling function deleted) has nothing to
// walk: *iter stays null.
inline void BeginWalk(int64_t cntr, int64_t type, HierIter** iter) {
  if (kxHier_BegNext(cntr, type, iter) == 8) throw std::bad_alloc();
}

// Calls fn with each block header (for type -1 each sub-container) the container
// holds under one type, in walk order; the walk tolerates entries removed by fn,
// and is ended also when an exception passes.
template <typename Fn>
void ForEachHeader(int64_t cntr, int64_t type, Fn fn) {
  struct Walk {
    int64_t cntr;
    HierIter* iter = nullptr;
    ~Walk() { kxHier_EndNext(cntr, &iter); }
  } walk{cntr};
  BeginWalk(cntr, type, &walk.iter);
  int64_t header = 0, found = 0;
  while (walk.iter != nullptr && kxHier_NextItem(cntr, &header, &found, &walk.iter) != 0) fn(header);
}
// The same headers, taken all before the caller acts on any of them.
inline std::vector<int64_t> HeadersOf(int64_t cntr, int64_t type) {
  std::vector<int64_t> out;
  ForEachHeader(cntr, type, [&out](int64_t header) { out.push_back(header); });
  return out;
}

// The state of a walk over containers that keeps none for each.
struct Nothing {};

// Visits a container and every container below it, depth first, without
// recursion: a tree may be nested far deeper than an engine thread's stack
// allows. enter(c, outer) runs before c's sub-containers and answers the state
// kept for c while they are visited, or nothing to pass over c and all below it;
// outer is the state of the container above (null for the first). leave(c, own,
// outer) runs after them. Each container's sub-containers are taken in walk
// order while the walk runs, as ForEachHeader takes them. A container that goes
// while it is visited (a sibling function deleted it) is left there: nothing
// more of it is walked and leave does not run for it.
template <typename State, typename Enter, typename Leave>
void WalkContainers(int64_t root, Enter enter, Leave leave) {
  struct Level {
    int64_t cntr;
    HierIter* subs;
    State state;
    std::unique_ptr<hier::HeldContainer> held;
  };
  std::vector<Level> levels;
  struct EndWalks {  // walks still open when an exception passes
    std::vector<Level>& levels;
    ~EndWalks() {
      for (Level& level : levels) kxHier_EndNext(level.cntr, &level.subs);
    }
  } endWalks{levels};
  auto visit = [&](int64_t c) {
    auto held = std::make_unique<hier::HeldContainer>(c);
    std::optional<State> state = enter(c, levels.empty() ? nullptr : &levels.back().state);
    if (!state || !held->Live()) return;
    // The level is kept before its walk begins, so that the walk is ended whatever
    // passes after.
    levels.push_back(Level{c, nullptr, std::move(*state), std::move(held)});
    BeginWalk(c, hier::kTypeContainer, &levels.back().subs);
  };
  visit(root);
  while (!levels.empty()) {
    Level& at = levels.back();
    int64_t sub = 0, found = 0;
    if (at.subs != nullptr && kxHier_NextItem(at.cntr, &sub, &found, &at.subs) != 0) {
      visit(sub);
      continue;
    }
    kxHier_EndNext(at.cntr, &at.subs);
    Level done = std::move(at);
    levels.pop_back();
    if (done.held->Live()) leave(done.cntr, done.state, levels.empty() ? nullptr : &levels.back().state);
  }
}

// Answers for a container and every container below it, sub-containers first
// (as WalkContainers visits them): answer(c, lastSub) gives c's answer from the
// answer of its last sub-container (0 when it has none). The first container's
// answer is the result.
template <typename Answer>
int64_t AnswerUpTree(int64_t root, Answer answer) {
  struct LastSub {
    int64_t answer = 0;
  };
  int64_t result = 0;
  WalkContainers<LastSub>(
      root, [](int64_t, const LastSub*) { return std::optional<LastSub>(LastSub{}); },
      [&](int64_t c, LastSub& own, LastSub* outer) {
        (outer != nullptr ? outer->answer : result) = answer(c, own.answer);
      });
  return result;
}

// True when has(c) answers true for a container or for one below it, visited as
// WalkContainers visits them; nothing is visited after the first that does.
template <typename Has>
bool AnyInTree(int64_t root, Has has) {
  bool found = false;
  WalkContainers<Nothing>(
      root,
      [&](int64_t c, const Nothing*) -> std::optional<Nothing> {
        if (found || (found = has(c))) return std::nullopt;
        return Nothing{};
      },
      [](int64_t, Nothing&, Nothing*) {});
  return found;
}

// ---- sibling libraries ------------------------------------------------------------------
// Looks a sibling library's function up by name; nullptr when it is missing.
// A lookup that could not be made (the engine ran out of memory keeping the
// library) is never taken for a missing function: it raises std::bad_alloc, as
// every other allocation the EO work is refused does. Never cached from one
// operation to the next. An operation that calls several looks each up before its
// first call goes out, so that no lookup comes between a call and what records
// it, and one that could not look fails before anything goes out.
void* FindSiblingAddress(const char* library, const char* function);
// What a lookup that could not be made raises.
struct CouldNotLook : std::bad_alloc {
  const char* what() const noexcept override { return "a sibling function could not be looked up"; }
};
template <typename Fn>
Fn FindSibling(const char* library, const char* function) {
  return reinterpret_cast<Fn>(FindSiblingAddress(library, function));
}
// Calls a sibling function whose answer is not read; nothing when it is missing.
template <typename Fn, typename... Args>
void CallSibling(const char* library, const char* function, Args... args) {
  if (auto fn = FindSibling<Fn>(library, function); fn != nullptr) fn(args...);
}

// ---- text helpers ----------------------------------------------------------------------
// Copies at most size-1 bytes of src and terminates.
inline void CopyText(char* out, std::size_t size, const char* src) {
  if (out == nullptr || size == 0) return;
  std::size_t n = src != nullptr ? std::strlen(src) : 0;
  if (n > size - 1) n = size - 1;
  if (n > 0) std::memcpy(out, src, n);
  out[n] = '\0';
}
inline void AppendText(char* out, std::size_t size, const char* src) {
  std::size_t have = std::strlen(out);
  if (have >= size) return;
  CopyText(out + have, size - have, src);
}
// Two heap words of a record, from word w, turned into 8 characters of text with
// trailing blanks trimmed (DMS_INT2CS); empty when the words lie outside the record.
void NameFromWords(int64_t record, int64_t w, char out[9]);
// The own name of a global object of a kind from 100 to 103: a reaction's or a
// utility's from its words, the fixed one of the stream price and the global
// parameters.
void GlobalObjName(int64_t object, int64_t kind, char out[9]);

// ---- solver settings ----------------------------------------------------------------------
// smeo_ineoconv_cb(0, frame): the EO solver settings applied to a container's
// frame; 0 when the function is missing.
int64_t SolverSettings(int64_t frame);

// ---- names of containers and items in the EO form -----------------------------------------
// The container's dotted name from the top ("" for the top) into out (holding
// KXHIER_NAME_BUFFER bytes). False, with out empty, when the name cannot be formed
// (a container nested too deep): the caller must not go on under the empty name,
// which the sibling libraries read as the top container's.
bool CntrEOName(int64_t cntr, char* out);
// The EO name of the entry filed in `cntr` under `name` and `type` (-1 for a
// sub-container), with its type prefix when the name clashes across the processed
// types; out holds KXHIER_EONAME_BUFFER bytes. The entry must still be filed.
void EONameOf(int64_t cntr, const char* name, int64_t type, char* out);

// ---- status entries ----------------------------------------------------------------------
// One status entry of an item with no text and continued 0.
void PostItemState(int64_t type, const char* name, int64_t state, const char* containerName);
struct EOWords;  // a block's two EO words (below)
// kxBlkHdr_EOStepStatus: the answer recorded on the block as it stands (Answered,
// sent: the block's words as its request went out; null: as it stands), unless
// record is false (a removal overtook the answer), and its status entry posted.
int64_t BlockStepStatus(int64_t blockHeader, int64_t step, int64_t ok, int64_t code, const char* containerName,
                        int64_t linesBefore, bool record, const EOWords* sent);
// The same in two halves, for a caller that names the container only once the
// answer is recorded, on the block's item: the item the call was sent for, which
// the engine may have detached from its header meanwhile, or completed with a new
// one; blockHeader is the header that names the item now (0: none).
// RecordStepAnswer records it, and takes a block whose edit was answered 14 out
// of the EO form (which calls out; a detached block has no header to mark, and
// keeps its edit); it answers the header the status entry is to be posted by:
// the one given, or, after such a removal, the one that names the item once it
// returned (the engine may have renewed the block meanwhile). 0, for no entry,
// for a try-later answer, a missing item or header, and a block that the
// removal's calls out freed, left with no header or took out of the container
// that filed it (deleted or emptied). PostStepStatus posts the entry of the
// answer's code.
int64_t RecordStepAnswer(int64_t blockHeader, int64_t item, int64_t step, int64_t ok, int64_t code, bool record,
                         const EOWords* sent);
void PostStepStatus(int64_t blockHeader, int64_t item, int64_t code, const char* containerName,
                    int64_t linesBefore);
// A block's message entries as a step's call goes out: the header sent, its
// message record (a unit-operation block's header word 36; 0 for none) and the count
// of the record's entries. A block with a record has the header and the record held
// for the call, so that no other record takes either handle meanwhile. Its status
// entry afterwards posts as continuation entries the entries the block gained
// meanwhile, counted by LinesBefore. A plain value: ReleaseMessages ends its holds.
struct MessagesNoted {
  int64_t header = 0;
  int64_t record = 0;
  int64_t count = 0;
  int64_t headerHold = 0;
  int64_t recordHold = 0;
};
// Notes the header's message record and the count of its entries, as
// KXBLKHDR_MSG_COUNT reads it (none is read for a type other than 1).
MessagesNoted NoteMessages(int64_t blockHeader, int64_t type);
void ReleaseMessages(MessagesNoted& noted);
// The entries the block counts as there before when its status is posted through
// `blockHeader`, the header that names its item then: the count noted when that is
// the header sent (the entries it gained are counted from the header, whatever
// record it holds by then), or a new header (the engine renewed the block
// meanwhile) that carries the record noted, still that record; 0 when the new
// header holds another record (one of its own, whatever came before it: every entry
// it holds is new to the block's status) or none.
int64_t LinesBefore(const MessagesNoted& noted, int64_t blockHeader);
// The status entry of a block as it stands, with no text: the status-only step's
// report, which writes nothing. 1 when the block header or its item is missing.
int64_t PostBlockState(int64_t blockHeader, const char* containerName);

// ---- a block's two EO words ------------------------------------------------------------
// A block's EO state (item word 8) and pending action (word 9) hold two facts. The
// state tells what the EO form holds of the block, as the requests sent and their
// answers left it: out of it (0 to 2, 16), in it (3 to 6, 14, 15; 4 parked by a "try
// later"), excluded (7 to 10, 13; 8 parked), failed (11, standing unknown), no open
// form (12, final). The state with the pending action asks for everything the
// engine asked that was not sent: an addition (2, 16), an inclusion (7, 9, 10, and 8
// with pending action 1: a change of an excluded block tried later), an edit (5, 9),
// a value change (6, 10), and whatever the pending action holds.
//
// A mark writes only what is asked (the pending action by the marking table), or
// the state the engine says the form holds (actions 6 and 8, and action 5 with
// nothing to remove). Classification moves what is asked into the state by the
// tables. Every other write, after a call out, is one of the functions below,
// applied to the words as they stand after the call: it writes what the form now
// holds for what was sent and keeps every request it did not send.
enum class Held { kOut, kIn, kExcluded, kUnknown, kNoForm };
Held HeldBy(int64_t state);

// True for a state that asks a change of the EO form: an addition (2, 16), an
// inclusion (7), an edit (5, 9), a value change (6, 10).
bool AsksChange(int64_t state);

struct EOWords {
  int64_t state;
  int64_t pending;
  bool operator==(const EOWords&) const = default;
};
EOWords ReadWords(int64_t item);
void WriteWords(int64_t item, EOWords words);

// True for words that ask the block's inclusion: 7 (excluded and current), 9 and
// 10 (excluded with an edit or a value change to make), and 8 with pending action
// 1 (excluded, its change tried later: included, it reads parked in the EO form, 4).
// 8 with any other pending action (a parked block excluded) asks for no inclusion.
bool AsksInclusion(EOWords words);

// The words an answer of a step (status step codes 1 to 6) leaves. now: the words
// as they stand after the call; sent: as they stood when the request went out.
// current: the state a block in the EO form and current reads (3, or 14 or 15 by
// its block code). The answer is of a request sent for a block standing where the
// step sends from (an addition: out of the form; an inclusion: excluded; an
// exclusion or an EO-only request: in it; an edit or value change: in it or
// excluded; an exclusion also from 13, as classification leaves it). Success (ok)
// moves the block where the request takes it and ends what was sent; a failure
// writes 11 (12 for an addition answered 5; an inclusion or an EO-only request
// keeps its words); "try later" (15 or more) parks the block where it stands (1
// out of the form, 4 in it, 8 excluded; an inclusion or an EO-only request keeps
// its state) with pending action 1, unless a request is pending already, which
// stays. An edit answered 14 keeps its words: the caller takes the block out and
// adds it again.
//
// The engine's word (a mark with action 6 or 8, or 5 with nothing to remove) or a
// reset of the synchronization made while the call was out may have moved the
// block off the standing the step sends from (a removal that went out meanwhile is
// not answered here: the caller records no answer over it). What the answer says
// of the form is then what the block reads: success or a failure that writes a
// state is written on the words the block was sent with, the pending action as the
// marks left it; an answer that says nothing of the form ("try later", a failed
// inclusion or EO-only request, an edit answered 14) leaves the engine's word.
EOWords Answered(int64_t step, bool ok, int64_t code, EOWords sent, EOWords now, int64_t current);

// The words a removal from the EO form that went out leaves: `after` (2 to add the
// block again, 0 out of the form), and pending action 0 when clearPending, unless
// a mark wrote the state or the pending action while the removal was out (before:
// the words as the removal was sent): the mark's stands.
EOWords Removed(EOWords before, EOWords now, int64_t after, bool clearPending);

// An exclusion or an EO-only request is taken out of the words just before its
// step's call (Claimed: the block reads in the EO form with nothing pending, the
// request being in flight), and given back when the call raised (GivenBack: as
// asked, a request marked meanwhile merged as the marking table merges it) unless
// the state was written meanwhile. A block whose removal from the EO form went out
// while the call was out gets the request back too, over the state the removal
// left (GivenBackOver), so that it ends as when the removal came before the update:
// an exclusion waits for the block's addition, and goes out after it.
EOWords Claimed(EOWords asked, bool exclusion);
EOWords GivenBack(EOWords asked, EOWords claimed, EOWords now);
EOWords GivenBackOver(EOWords asked, EOWords now);

// The blocks the step calls of the EO work have out, on whatever thread each was
// made, the newest call first (on one thread, the innermost). A block is known here
// by its item, the record the EO form knows it by (its container and name): the
// engine may detach its header through the retain word, free the header, or
// complete the item with a new header while the call is out, and it is still the
// block the call carries. While a call that carries a block is out, the block is the
// call's, for every thread: an update started meanwhile (the block's own, as a mark
// with the update flag starts it, or its container's), on the calling thread or on
// one that the sibling function starts, neither classifies nor sends it, so that its
// pending action stays as the marks leave it and nothing goes out twice. The step
// records the answer on the item as it then stands. A removal of the block from the
// EO form that goes out while the call is out stands: it is noted beside the block
// (NoteRemoved), and the call's answer for it is not recorded. The index of the
// items is made at the first lookup, in room reserved with the step's other arrays:
// a lookup or a note allocates nothing.
class StepInFlight : public InFlightNode {
 public:
  // step: the status step code of the call (1 an addition); blocks: a step list's
  // blocks as noted when they were classified (a block's item is the one it names
  // while it is still the record noted), of which the call carries those at the
  // indices in run; removed: one entry beside each of run, 0, set to 1 by
  // NoteRemoved; room: space reserved for run.size() entries (the index by item).
  StepInFlight(int64_t step, const std::vector<hier::HeldBlock>& blocks, const std::vector<std::size_t>& run,
               std::vector<uint8_t>& removed, std::vector<std::pair<int64_t, uint32_t>>& room)
      : step_(step), blocks_(blocks), run_(run), removed_(removed), items_(room) {
    calls_.Enter(*this);
  }
  ~StepInFlight() { calls_.Leave(*this); }
  // True while a step call that carries the item is out.
  static bool Carries(int64_t item) {
    return calls_.Any([item](StepInFlight& s) { return s.CarriesItem(item, false); });
  }
  // True while an addition that carries the item is out and no removal of it went
  // out during it: the EO form may hold the block once the call returns, so a
  // removal (action 5, a removal from the store) sends its removal whatever its
  // state. Once a removal made during the addition went out, that removal stands
  // over the addition's answer and the block is out of the form: a later removal in
  // the same call is one of a block out of the form, and sends nothing.
  static bool Adding(int64_t item) {
    return calls_.Any([item](StepInFlight& s) { return s.step_ == 1 && s.CarriesItem(item, true); });
  }
  // True while a step call other than an addition carries the item and no removal
  // of it went out during that call: the block was sent from where the EO form
  // holds it (in it or excluded), and the form holds it whatever the engine says of
  // it meanwhile (the call's answer is written over the engine's word), so a
  // removal sends its removal whatever its state.
  static bool Holds(int64_t item) {
    return calls_.Any([item](StepInFlight& s) { return s.step_ != 1 && s.CarriesItem(item, true); });
  }
  // The block's removal from the EO form went out: in every call out that carries
  // its item.
  static void NoteRemoved(int64_t item) {
    calls_.Each([item](StepInFlight& s) { s.Mark(item); });
  }

 private:
  // The first entry (item, entry) of the item's in the index by item, made on
  // first use in the room given; null when none.
  const std::pair<int64_t, uint32_t>* FindItem(int64_t item);
  // True when the call carries the item (still the record noted as the call went
  // out, not a new one at its handle) and, with unremoved, its removal was not
  // noted in it.
  bool CarriesItem(int64_t item, bool unremoved);
  void Mark(int64_t item);
  int64_t step_;
  const std::vector<hier::HeldBlock>& blocks_;
  const std::vector<std::size_t>& run_;
  std::vector<uint8_t>& removed_;
  std::vector<std::pair<int64_t, uint32_t>>& items_;  // (item, entry), sorted once made
  static inline constinit InFlight<StepInFlight> calls_{};
};

// A removal of a block from the EO form, recorded where it goes out: once
// smeo_deleteblks returned (or was skipped, missing), the block's item, while it is
// still the record it was, reads `after` (2 to be added again, 0 out of the form),
// its pending action cleared when clearPending, unless a mark wrote them while the
// removal was out (Removed), and every step call out that carries the block notes
// the removal (StepInFlight). A removal is sent only for a block the EO form holds
// (in it or excluded, or carried by a step call out: StepInFlight::Holds) or may
// hold once its addition out returns.
struct RemovalRecord {
  EOWords before;  // the block's words as the removal was sent
  int64_t after;
  bool clearPending;
  bool recorded = false;  // set once written
};
// kxHier_EODeleteBlk, the block's removal recorded by `record` (null: none).
int64_t RemoveFromEO(int64_t cntr, const char* name, int64_t type, int64_t item, RemovalRecord* record);

// ---- sibling calls shared by the update, the global objects and the query ---------------------
// smeo_conn_unapply and smeo_conn_reapply, skipped when missing.
void ConnUnapply(int64_t frame, int32_t* unapplied, int64_t parentFrame, int32_t* parentUnapplied);
void ConnReapply(int64_t frame, int32_t* unapplied);
// smeo_deleteblks (deleteBlocks, looked up by the caller before its first call
// out) with one name, between a mark of the engine's message buffer and its
// return; false (nothing done) when the function is missing (null).
bool DeleteByName(smeo_deleteblks_fn deleteBlocks, int64_t frame, const char* name);
// vxmodel's custom-model global data blocks of a container, through a list of
// `room` entries (and one more, zeroed, for a terminator). The answered count is
// clamped to 0..room; entries left unwritten stay 0. Empty when the function is
// missing.
std::vector<int32_t> GlobalDataBlocks(int64_t cntr, int64_t room);

// ---- the block work of an EO update ---------------------------------------------------------
// One step list: block headers with their item types, in the order they were
// taken. Lists grow as needed, so nothing filed while an update runs can overrun
// them.
struct StepList {
  std::vector<int32_t> items;
  std::vector<int32_t> types;
  // Beside each entry, its block as noted when it was classified, before any call
  // out: a step sends the entry, and acts on it after its call, only while it is
  // still that block and still filed (FiledItem): a container emptied or deleted
  // meanwhile has none of its blocks sent or reported.
  std::vector<hier::HeldBlock> blocks;
  // Beside each entry, the index of its block's request record in the StepLists
  // (-1 for an entry that is not an exclusion or an EO-only request, or an entry
  // moved in from another list).
  std::vector<int32_t> classified;
  int64_t Count() const { return static_cast<int64_t>(items.size()); }
  void Append(const hier::HeldBlock& block, int64_t type, int32_t classifiedAt = -1);
  // Inserts the entries of `from` at the indices given, in their order, each
  // after the last entry whose pass is not after its own (kxHier_InsertByPass),
  // in one sweep; with room reserved for them, nothing is allocated.
  // Each takes the record index given beside it (records, one per entry).
  void InsertByPass(const StepList& from, const std::vector<std::size_t>& entries,
                    const std::vector<int32_t>& records);
  // Room for n entries.
  void Reserve(int64_t n);
};

// The seven step lists of one container's update.
//
// Classification consumes a block's pending action and moves its EO state ahead
// of the steps its flags ask for; whether those run is settled by the passes,
// which take only the types the processing mode enables (and those between
// them), and none in a mode without synchronization (mode 2 among them). The
// states the tables give record changes still to make (an addition, an
// inclusion, an edit, an update), which hold whether or not a step takes the
// block. Two requests are exceptions: an exclusion, which the tables record as
// done (state 13) ahead of its step, and an EO-only request, which moves no
// state, so that consuming it would leave no trace of it. A block classified for
// either keeps, until its step takes it, the EO state and pending action it had:
// they are given back as soon as it is classified, and the step that takes it
// takes the request out of them just before the EO library is called (Claimed: in
// the EO form, nothing pending); the answer then writes what the form holds. A
// block that no step takes therefore keeps its request for an update in a mode
// that runs the step; no sibling function and no later update meets it recorded
// as excluded with no exclusion sent; and a mark made while the update runs
// (from inside a sibling function, with or without the block's own update) acts
// on the request as it stands.
struct StepLists {
  StepList add, include, status, update, edit, eoonly, exclude;
  // Classifies a block (kxBlkHdr_EOStepFlags) and appends it to the list of
  // every step flag it got. With askAutoComp, an update of a unit-operation
  // block goes to the edit list when smeo_queryAutoComp answers 1.
  void Classify(int64_t header, int64_t type, int64_t manual, int64_t level, bool askAutoComp);
  // True when blocks are to be edited, added or made EO-only (connections are
  // unapplied first).
  bool Structural() const { return add.Count() + edit.Count() + eoonly.Count() > 0; }
  // Whether the step of one of the lists may take its entry i. An exclusion or
  // an EO-only request is taken only while its block still names its item with
  // the EO state and pending action it was classified from; otherwise the
  // request was changed since and waits as it now stands. Every other entry is
  // taken as it is.
  bool Claimable(const StepList& list, std::size_t i) const;
  // Just before its step's call, with nothing called out since Claimable: gives
  // an exclusion or an EO-only request the classification's outcome (state 13
  // for an exclusion, pending action 0).
  void Claim(const StepList& list, std::size_t i);
  // After its step's call raised: gives the request back as it was classified,
  // unless the call changed it. With removed (the block's removal from the EO form
  // went out while the call was out, whether the call raised or returned), over
  // the state the removal left.
  void Unclaim(const StepList& list, std::size_t i, bool removed);

 private:
  void Take(const hier::HeldBlock& block, int64_t type, int32_t flags, bool askAutoComp, int32_t classifiedAt);
  // A block classified for an exclusion or an EO-only request.
  struct Request {
    hier::HeldBlock block;
    EOWords asked;   // before classification, and again after it
    bool exclusion;  // an exclusion, else an EO-only request
  };
  std::vector<Request> requests_;
};

// A container as the steps of its update send to the EO form: its handle, its
// EO frame and its dotted name.
struct EOContainer {
  int64_t cntr;
  int64_t frame;
  const char* name;
};

// Runs the seven steps of one pass over the lists, in the order edit, add,
// include, status-only, exclude, update, EO-only, each followed by the status of
// every block it took that is still filed, whichever container was given: what
// a step needs for those is allocated before its call, and a status that raises
// lets the others be posted before the exception leaves. The outcomes of a step
// that call nothing out are recorded first, then those that take a block out of
// the EO form (an edit answered with code 14), so that a thread cancelled or
// ended in a removal leaves every other block of the step with its outcome. An
// edit answered with code 14 moves to the add list of the same pass; an edit or
// add step that took a block stamps the container. Each step takes the run its
// own list selects, with one exception: a block that awaits inclusion (on the
// include list) while the include step leaves it out (a type the mode does not
// enable, outside the run between enabled entries) is held back from the edit and
// update steps, which would record a block that is not in the EO form as current.
//
// A pass may stop early: its container went, a refusal, an exception. It records
// for each block only what was sent, and a block that two steps send reads
// current only once both were sent: an excluded block edited or updated (9, 10)
// reads excluded with its inclusion asked (7) until an inclusion succeeds; one
// whose edit or update was tried later reads parked (8, its inclusion asked), and
// once included parked in the EO form (4). A sibling call that raised counts as
// not sent: its blocks get no outcome, and an exclusion or EO-only request it
// claimed is given back.
//
// Each answer is recorded on the block as it stands after the call (Answered): a
// request a mark made meanwhile stays pending, a block whose removal went out
// meanwhile keeps what the removal left, and what the answer says of the form
// stands over the engine's word made meanwhile. A step takes a block only while
// its words still ask for the step: one that a mark during an earlier call
// excluded, took out of the EO form or changed, or that an earlier step parked,
// waits as it stands, unless the words it is left in ask for the step (an
// excluded block whose edit was tried later still asks its inclusion).
void RunSteps(StepLists& lists, const EOContainer& at, int64_t mode, int64_t pass);

// True when an update (manual, level) of a container in the processing mode would
// do work for the block, listed under the type: take it through a step (the mode is
// synchronized and enables the type), or remove it from the EO form as it
// classifies it. Nothing is written: the block keeps its state and pending action.
bool UpdateWouldWork(int64_t blockHeader, int64_t type, int64_t mode, int64_t manual, int64_t level);

// The containers whose updates run, on whatever thread each was started, the
// newest first (on one thread, the innermost): one node on the stack of each update
// running (and of each container whose custom-model blocks the outermost start is
// sending), taken off as it is left, however it is left. An update given a block
// runs the container given with it and the one that files the block. An update of
// one of them started from inside a sibling function (at a level above 0), on the
// calling thread or on one the function starts, leaves the container to the update
// already running it.
class RunningUpdate : public InFlightNode {
 public:
  RunningUpdate(int64_t cntr, const hier::HeldContainer& held) : cntr_(cntr), held_(held) { running_.Enter(*this); }
  ~RunningUpdate() { running_.Leave(*this); }
  // True while an update of the container runs: the container noted, not one
  // that took its handle after it went.
  static bool Of(int64_t cntr) {
    return running_.Any([cntr](const RunningUpdate& r) { return r.cntr_ == cntr && r.held_.Live(); });
  }

 private:
  int64_t cntr_;
  const hier::HeldContainer& held_;
  static inline constinit InFlight<RunningUpdate> running_{};
};

// The removals from the EO form under way, on whatever thread each was started, the
// newest first (on one thread, the innermost): the record each removes, a filed
// entry (a block's item or a sub-container) or a global object of a kind (100 to
// 103). A removal of the same record started from inside a call out of one under
// way (a sibling function, the engine, or a thread either starts) sends nothing:
// the removal under way sends it, and records it. An entry is known by the count
// the store keeps of its handle, as the blocks the EO work notes are; a global
// object, which is the engine's, by its handle held for the removal, so that no
// record made meanwhile takes it, and a utility (a block header of the top) by its
// item too: a removal by the header the engine renewed it with is the same one.
constexpr int64_t kFiledEntry = 0;
class RemovalUnderWay : public InFlightNode {
 public:
  // A filed entry's removal.
  explicit RemovalUnderWay(int64_t entry) : kind_(kFiledEntry), entry_(entry) { removals_.Enter(*this); }
  // A global object's removal; utility: its block, noted by its item (a utility),
  // or none.
  RemovalUnderWay(int64_t object, int64_t kind, const hier::HeldBlock& utility = {})
      : kind_(kind), object_(object), utility_(utility) {
    hold_.emplace(object);
    removals_.Enter(*this);
  }
  ~RemovalUnderWay() { removals_.Leave(*this); }
  // A global object's: true once it was freed (its handle is handed to no one else
  // until the removal ends).
  bool Freed() const { return !hold_ || hold_->Freed(); }
  // True while a removal of the entry is under way: the entry noted, not freed
  // since.
  static bool OfEntry(int64_t entry) {
    return removals_.Any([entry](const RemovalUnderWay& r) {
      return r.kind_ == kFiledEntry && r.entry_.Handle() == entry && r.entry_.Same();
    });
  }
  // True while a removal of the global object, of the kind, is under way: the
  // object held, not freed since, or the header that names the utility's item.
  static bool OfObject(int64_t object, int64_t kind) {
    return removals_.Any([object, kind](const RemovalUnderWay& r) {
      return r.kind_ == kind && ((r.object_ == object && !r.Freed()) || r.utility_.NamedBy(object));
    });
  }
  // The header to act through on a utility once a call out of its removal
  // returned (HeaderToActOn), or the object while it is not freed; 0 otherwise.
  int64_t Now() const {
    return utility_.Named() ? HeaderToActOn(utility_, Freed()) : Freed() ? 0 : object_;
  }
  // A utility's block as noted (its header the object); none for other kinds.
  const hier::HeldBlock& Utility() const { return utility_; }

 private:
  int64_t kind_;
  hier::NotedRecord entry_;
  int64_t object_ = 0;
  hier::HeldBlock utility_;
  std::optional<hier::HeapHold> hold_;
  static inline constinit InFlight<RemovalUnderWay> removals_{};
};

// kxHier_SyncGlobalDataBlks over a container tree; *wentWithout is set when a
// container with custom-model blocks to synchronize went without its settings, or
// when a container nested too deep to be named (skipped with all below it) or one
// below it held a custom-model block that the synchronization would have done work
// for.
int64_t SyncGlobalDataBlocks(int64_t cntr, int64_t level, int64_t manual, bool* wentWithout);

}  // namespace hier_eo

// ---- internal operations (C names, not exported) ----------------------------------------
extern "C" {
int32_t kxBlkHdr_EOStepFlags(int64_t blockHeader, int64_t manual, int64_t level);
int64_t kxHier_SelectPass(int64_t pass, int64_t mode, int64_t count, const int32_t* types,
                          int64_t* first, int64_t* end);
void kxHier_InsertByPass(int32_t item, int32_t type, int64_t* count, int32_t* items,
                         int32_t* types);
void kxHier_CheckProcTables(void);
// The consistency check over given pass values: message and exit status 1 when
// they are inconsistent.
void kxHier_CheckPassOrder(const int32_t* pass, int64_t count, int64_t numPass);
int64_t kxBlkHdr_EOStepStatus(int64_t blockHeader, int64_t step, int64_t ok, int64_t code,
                              const char* containerName, int64_t linesBefore);
void kxGlb_EOStatus(int64_t kind, int64_t object, int64_t step, int64_t ok);
int64_t kxHier_EODeleteBlk(int64_t cntr, const char* name, int64_t type, int64_t item);

int64_t KXBLKHDR_EO_VARIANT(const int64_t* blockHeader, const int64_t* type);
int64_t KXBLKHDR_EO_EXCLUDED(const int64_t* blockHeader, const int64_t* type);
int64_t KXBLKHDR_MSG_COUNT(const int64_t* blockHeader, const int64_t* type);
void KXBLKHDR_MSG_LINE(const int64_t* blockHeader, const int64_t* k, int64_t* lineCount,
                       int64_t* position);
void KXHIER_CLEARPORTFLAGS(const int64_t* object, const int64_t* kind);

// The update driver, the global objects and the status query.
int64_t kxHier_EOUpdate(int64_t cntr, int64_t block, int64_t level, int64_t manual,
                        int64_t parentFrame, int32_t* parentUnapplied);
int64_t kxHier_ReprocessConn(int64_t cntr);
int64_t kxHier_GetEOSim(int64_t frame);
int64_t kxGlb_addEO(int64_t manual);
void kxGlb_resetEO(void);
// The entries of global objects' lists of users that their removals' and the
// reset's walks have read, all together since the library was loaded (for the
// tests: how few reads a list that changed during a walk costs).
int64_t kxGlb_UserEntriesRead(void);
int64_t kxHier_SyncGlobalDataBlks(int64_t cntr, int64_t level, int64_t manual);
void kxHier_AddTasks(int64_t cntr);
}
