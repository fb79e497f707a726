// A randomized model of the EO update. Each seed builds a small flowsheet (nested
// containers in processing modes 0 and 1, blocks of every processed type, streams
// with source and destination blocks, the global objects and the blocks that use
// them, streams among them, whose action 1 from a removal of the object or the
// reset may take them out of the EO form), tells the EO form the vxsync double
// keeps what it holds of each, and then makes random operations:
// marks (every action 0 to 8, with and without the update flag), exclusions
// (action 1 then 3), removals from the hierarchy and from the EO form, renames,
// moves, freed headers, deleted containers, global objects removed, resets of the
// synchronization, automatic and manual updates at levels 0 to 2 of the top, a
// container or one block; random answers per block and function (0, a failure 1 to
// 13, 14 on edits, "try later" 15 and up); and operations made from inside the
// calls the update makes (a hook on each sibling function, up to three deep), some
// of which raise. The hooks also act on what their call carries (Target): the
// engine's word on a block a step sends, a mark inside an exclusion that then
// raises, action 5 while the block's addition is out, a mark that moves the pending
// action of a block whose removal is out, action 7 inside the reprocessing, a raise
// of a call that took a structural mark. In a share of the seeds (drawn from a
// stream of their own, so that the other seeds make what they made before) blocks
// are filed with a retain word, and the engine renews blocks before an update and
// from inside the calls, above all the block a call carries: it detaches a retained
// block (kxHier_RemoveItem), may free its header, and completes it with the same
// header or a new one (kxHier_AddBlk), at once or later; or it frees a header
// without detaching and files a new one on the item. In a share of those seeds
// and of the others (a stream of their own again) the engine renews, inside a call
// out, what the EO work noted before it and acts on after it: a global object's
// later user inside an earlier user's turn of its removal or of the reset, a later
// step's block inside an earlier call of the update, an update's given block inside
// its opening calls, a utility inside its addition, a block inside its own or an
// earlier block's status query or reload, a block inside its own removal; and it
// files a new block at the item's handle of a block a step's call carries or whose
// removal is out (the heap handing the freed handle out again at once), whose own
// update or addition (on a thread joined once the removal returned) runs then.
// In a share of the seeds (a stream of their own once more) the hooks also make the
// cases around a handle handed out again and a utility renewed inside its own
// addition or removal (SlipCases): an update's given block leaves its header inside
// the update's opening calls and the engine frees it and files a new block (at that
// handle when the heap hands it out); a utility renewed and then removed by its new
// header inside its addition, or inside its removal (or a manual update made
// there); a renamed block of a prefixed type taken out of the store with no header
// naming its item.
// Then every answer is 0, no hook acts, the engine completes every block it left
// without a header, and manual level-2 updates of the top run until nothing
// changes.
//
// The model follows each block's two EO words (state, pending action) through every
// event it makes or sees: the engine's marks, the answers of the calls that carry
// the block, its removals from the EO form, a reset. What the words must read after
// each event it derives from the rules below; between events an update may
// classify the block by the tables, which moves its words but not what they ask
// for: settled by manual level-2 updates answered 0 (Settled), they end where the
// model's words end. At every call out, and after every operation, it checks:
//   - a block that an event just wrote reads the words the rules give (nothing can
//     have classified it since);
//   - a block that a step's call carries, or whose removal is out, reads exactly
//     what the marks made meanwhile left, and no other call sends it (rule 2);
//   - every other block asks for what the engine asked (Settled of both agree);
//   - a step sends a block only while its words ask for that step, and the request
//     it sends is the engine's;
//   - an update given a block sends no other block;
//   - each global object's flag reads what its last addition or removal left;
//   - a removal's later requests went out whatever the store did meanwhile: the
//     CleanupCustomRxn a block's removal from the EO form or a reaction's removal
//     owes each block, a global object's smeo_deleteblks and status; only a freed
//     header is owed nothing. Each went out once, and no CleanupCustomRxn that
//     nothing owes;
//   - a block that no header names (rule 9) is not sent, and no status entry names
//     it.
// At the end each block reads exactly what its words settle to, agreeing with the
// double's EO form; a block removed from the hierarchy is not held; every
// structural mark was reprocessed after it was made. The double records every
// request that does not fit its form (vxsib::Misfits): each is a failure of the
// seed.
//
// One check stands apart from the tables and the rules below, so that it does not
// restate them: a block reads current (3, 14 or 15, with no change pending) only
// once the last change asked of it (an edit or an addition by action 1 or 5, a value
// change by action 2) went out after the mark that asked it and was answered 0 (an
// addition or an edit serves either, a value change a value change; an exclusion
// asked, action 0 and action 6 take back what was asked before them).
//
// A few behaviours the model waits for are off unless their environment variable
// asks (Waiting, docs/testing.md): off, the model neither makes the operations that
// meet them nor checks them.
//
// The rules (the library's decided semantics), as the checks below cite them:
//   1. An answer takes effect when its call returns, on the words as they stand. A
//      removal from the EO form (smeo_deleteblks) that goes out while a call that
//      carries the block is out stands: the call's answer for the block is not
//      recorded. The engine's word alone (action 6: state 0; action 8: state 16;
//      action 5 with nothing to remove: 2) or a reset does not stand against an
//      answer: what an answer that returns after it says of the form is what the
//      block reads (success or a failure that writes a state, on the words the
//      block was sent with, the pending action the marks left); an answer that
//      says nothing of the form ("try later", a failed inclusion or EO-only
//      request, an edit answered 14) leaves the engine's word.
//   2. While a step's call carries a block, or its removal is out, an update
//      started from inside neither classifies nor sends it: the marks made
//      meanwhile stay pending and go out with the next update.
//   3. "Try later" (15 and up) parks the block where it stands: 1 out of the form, 4
//      in it, 8 excluded; an exclusion tried later reads 4; an inclusion or an
//      EO-only request keeps its state; pending action 1 unless a request is
//      pending already (it stays); an inclusion of a block in 9 or 10 keeps its
//      change (no pending 1). An excluded block whose change was tried later (8,
//      9 or 10 with pending 1) is parked excluded with its inclusion asked (8,
//      pending 1): once included it reads parked in the form (4), never current.
//   4. A failure (1 to 13; 14 except on an edit) writes 11 (12 for an addition
//      answered 5); an inclusion or an EO-only request keeps its words.
//   5. An exclusion asked of a block waiting to be added (2 or 16) waits: the block
//      is added, and the exclusion goes out with the update after (13). One asked
//      of a block parked out of the form (1) is used up, as is one of a block in 0
//      (the tables).
//   6. A removal is recorded where it goes out, unless a mark wrote the state
//      meanwhile (the mark's stands; the pending action a mark left stays): action
//      5 (and an edit answered 14) reads 2; a stream whose exclusion test answers
//      2 reads 0 (a mark also clears the pending action); kxHier_RemoveItem whose
//      later call raised after the removal went out leaves the block filed, 2 when
//      its state asked a change (2, 5, 6, 7, 9, 10, 16), else 0. A block that
//      leaves the store, or is marked with action 5, while its addition is out, or
//      another step call that carries it with no removal of it out since (rule 1:
//      the form holds it whatever the engine says), is removed all the same, once:
//      after a removal of it went out during that call it is out of the form; no
//      removal goes out for any other block the form does not hold (out of it: 0
//      to 2, 16).
//   7. A global object whose removal is under way is not added by an update let in
//      by the removal; one removed while its addition is out reads 0 (the answer
//      is not written) and the next manual update adds it again.
//   8. Nothing goes out under a container that went; a structural mark made during
//      the call that takes it (reprocessing, a removal, an edit or addition step of
//      the container, the global objects' additions for the top) stands and is
//      reprocessed later.
//   9. A block is its item, while that is the record noted (not freed since), on
//      the EO side: detached through its retain word, its header freed, completed
//      with the same header or a new one, it is the same block to the form and to
//      the calls out that carry it. Such a call's answer is recorded on the item
//      while it is still filed, whatever header names it then (none among them);
//      its status entry is posted only while a header names it. An edit answered 14
//      of a block no header names when its step records it is not taken out of the
//      form: it keeps its edit. A removal of the item from the store, or action 5
//      on whichever header names it, while such a call is out goes out once (rule
//      6), and a call that raises gives its claimed exclusion or EO-only request
//      back to the item whatever header names it. A block whose removal went out
//      while its exclusion or EO-only request was out gets the request back merged
//      onto what the removal left (as if the removal had come before the update).
//      A block no header names is sent nothing and given no status entry; it waits
//      for the update after its completion. Whatever the EO work noted of a block
//      (or of a utility) before a call out and acts on after it, it acts on through
//      the header that names the item then, or, with none, the header noted unless
//      the engine freed it: a step's request, the status-only step's entry and an
//      edit answered 14's, a given block's classification, action 5's table, a
//      removal's clean-up, each query of the status query and each reload, each
//      user's turn of a global object's removal or of the reset, a utility's flag
//      after its addition. So what is owed goes out once, by that header, as it
//      would had the engine renewed the block before the operation; a new item at
//      the handle of one a call carries is another block.
//
// The fixed seeds run with the suite. More on request:
//   ACP_EO_MODEL_FIRST=S ACP_EO_MODEL_SEEDS=N build/bin/hier_eo_model_tests
// runs seeds S to S+N-1; a failing seed is printed with the line that replays it
// alone. ACP_EO_MODEL_LOG=1 prints each seed's operations as they are made, and
// ACP_EO_MODEL_COVERAGE=1 the share of seeds in which the hooks made each of their
// cases happen.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

// ---- the tables, as the model reads them ------------------------------------------
// New pending action by marking action (0 to 5) and pending action.
constexpr int kMarkAction[6][6] = {{0, 0, 0, 0, 0, 0}, {3, 1, 3, 3, 3, 3}, {2, 3, 2, 3, 2, 2},
                                   {0, 4, 4, 4, 4, 4}, {5, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 3}};
// New EO state by state and pending action.
constexpr int kEoState[17][6] = {
    {0, 1, 2, 2, 0, 0},   {1, 1, 2, 2, 13, 1},  {2, 1, 2, 2, 13, 2},   {3, 4, 6, 5, 13, 3},  {4, 4, 5, 5, 13, 4},
    {5, 4, 5, 5, 13, 5},  {6, 4, 6, 5, 13, 6},  {7, 8, 10, 9, 13, 7},  {8, 8, 9, 9, 13, 8},  {9, 8, 9, 9, 13, 9},
    {10, 8, 10, 9, 13, 10}, {11, 1, 11, 2, 11, 11}, {12, 12, 12, 12, 12, 12}, {13, 8, 10, 9, 13, 13},
    {14, 4, 6, 5, 13, 14}, {15, 4, 6, 5, 13, 15}, {2, 2, 2, 16, 2, 2}};
// Step flags.
constexpr int kAddF = 0x01, kIncludeF = 0x02, kStatusF = 0x04, kUpdateF = 0x08, kEditF = 0x10, kEOOnlyF = 0x40,
              kExcludeF = 0x80;
// Step flags by EO state: a manual update, an automatic one, level 2, an exclusion,
// an EO-only request.
constexpr int kFlagsMan[17] = {0, 0, kAddF, 0, 0, 0, 0, kIncludeF, 0, kIncludeF | kEditF, kIncludeF | kUpdateF,
                               0, 0, 0, 0, 0, 0};
constexpr int kFlagsAuto[17] = {0, 0, 0, kStatusF, kStatusF, kStatusF, kStatusF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kFlagsLevel2[17] = {0, 0, 0, 0, 0, kEditF, kUpdateF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
constexpr int kFlagsExclude[17] = {0, 0, 0, kExcludeF, kExcludeF, kExcludeF, kExcludeF, 0, 0,
                                   0, 0, 0, 0, 0, kExcludeF, kExcludeF, 0};
constexpr int kFlagsEOOnly[17] = {0, 0, 0, kEOOnlyF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// EO state after a reset of the synchronization (mode 0), by old state.
constexpr int kResetState[17] = {0, 1, 2, 2, 1, 2, 2, 2, 1, 2, 2, 11, 12, 13, 2, 2, 2};

// ---- a block's two words, and what the rules make of them -----------------------------
struct Words {
  int s = 0, p = 0;
  bool operator==(const Words& o) const { return s == o.s && p == o.p; }
  bool operator!=(const Words& o) const { return !(*this == o); }
};
std::string Text(Words w) { return "(" + std::to_string(w.s) + "," + std::to_string(w.p) + ")"; }

// What the EO form holds of a block in a state.
enum class Held { kOut, kIn, kExcluded, kUnknown, kNoForm };
Held HeldOf(int s) {
  if ((s >= 0 && s <= 2) || s == 16) return Held::kOut;
  if ((s >= 3 && s <= 6) || s == 14 || s == 15) return Held::kIn;
  if ((s >= 7 && s <= 10) || s == 13) return Held::kExcluded;
  return s == 12 ? Held::kNoForm : Held::kUnknown;
}
// A state that asks a change of the EO form: an addition (2, 16), an inclusion (7),
// an edit (5, 9), a value change (6, 10).
bool AsksChange(int s) { return s == 2 || s == 5 || s == 6 || s == 7 || s == 9 || s == 10 || s == 16; }

// Step codes of the status entries.
constexpr int kStepAdd = 1, kStepInclude = 2, kStepExclude = 3, kStepEdit = 4, kStepUpdate = 5, kStepEOOnly = 6;
const char* StepName(int step) {
  switch (step) {
    case kStepAdd: return "addition";
    case kStepInclude: return "inclusion";
    case kStepExclude: return "exclusion";
    case kStepEdit: return "edit";
    case kStepUpdate: return "value change";
    case kStepEOOnly: return "EO-only request";
  }
  return "?";
}

// Whether a block's words ask for a step, as the step takes them: an addition 2; an
// inclusion 7, 9, 10, and 8 with pending 1 (rule 3); an edit 5, 9 (6 and 10 when a value change goes as an edit); a
// value change 6, 10; an exclusion and an EO-only request are taken out of the words
// just before their call (in the form, nothing pending).
bool AsksStep(int step, Words w) {
  switch (step) {
    case kStepAdd: return w.s == 2;
    case kStepInclude: return w.s == 7 || w.s == 9 || w.s == 10 || (w.s == 8 && w.p == 1);
    case kStepEdit: return w.s == 5 || w.s == 6 || w.s == 9 || w.s == 10;
    case kStepUpdate: return w.s == 6 || w.s == 10;
    case kStepExclude: return (w.s == 3 || w.s == 14 || w.s == 15) && w.p == 0;
    case kStepEOOnly: return w.s == 3 && w.p == 0;
  }
  return false;
}

// Rules 1, 3 and 4: the words an answer leaves, written on the block as it stands
// once its call returns (now). current: the state of a block in the EO form and
// current (3, or 14 or 15 by its block code). An answer is of a request sent from
// where the block stood (an addition: out of the form, or failed; an inclusion:
// excluded; an exclusion and an EO-only request: in the form; an edit or a value
// change: in the form or excluded); AnswerAfter writes one that returns after the
// engine's word moved the block elsewhere (rule 1).
bool SentFrom(int step, int s) {
  const Held held = HeldOf(s);
  switch (step) {
    case kStepAdd: return held == Held::kOut || held == Held::kUnknown;
    case kStepInclude: return held == Held::kExcluded;
    case kStepExclude:
    case kStepEOOnly: return held == Held::kIn;
    default: return held == Held::kIn || held == Held::kExcluded;
  }
}
Words AnswerLeaves(int step, int code, Words now, int current) {
  const Held held = HeldOf(now.s);
  if (code < 0 || !SentFrom(step, now.s)) return now;
  if (code >= 15) {
    // Rule 3: parked where it stands (an exclusion tried later never left the form).
    int s = now.s;
    if (step != kStepInclude && step != kStepEOOnly) {
      const Held where = step == kStepExclude ? Held::kIn : held;
      s = where == Held::kOut ? 1 : where == Held::kIn ? 4 : where == Held::kExcluded ? 8 : now.s;
    }
    const bool keepsChange = s == 9 || s == 10;
    return {s, now.p == 0 && !keepsChange ? 1 : now.p};
  }
  if (code == 0) {
    switch (step) {
      case kStepAdd:
      case kStepEOOnly:
        return {current, now.p};
      case kStepInclude:
        // Back in the form, with what it still asks: 7 current, 8 to 10 as 4 to 6.
        return {now.s == 7 ? current : now.s - 4, now.p};
      case kStepExclude:
        // What it still asks of the form is asked of the excluded block.
        return {now.s == 4 ? 8 : now.s == 5 ? 9 : now.s == 6 ? 10 : 13, now.p};
      default:
        // The change is made; an excluded block keeps its inclusion asked (7).
        if (held == Held::kIn) return {current, now.p};
        return {now.s == 9 || now.s == 10 ? 7 : now.s, now.p};
    }
  }
  // Rule 4.
  switch (step) {
    case kStepAdd: return {code == 5 ? 12 : 11, now.p};
    case kStepInclude:
    case kStepEOOnly: return now;
    case kStepEdit:
      if (code == 14) return now;  // taken out of the form and added again (rule 6)
      return {11, now.p};
    default: return {11, now.p};
  }
}

// Rule 1: the words an answer leaves, sent: the block's words as its request went
// out. When the engine's word (or a reset) moved the block off the standing the
// request was sent from, what the answer says of the form (success, or a failure
// that writes a state) is written on the words it was sent with, the pending action
// the marks left; "try later", a failed inclusion or EO-only request and an edit
// answered 14 say nothing of the form, and leave the engine's word.
Words AnswerAfter(int step, int code, Words sent, Words now, int current) {
  if (code < 0 || SentFrom(step, now.s)) return AnswerLeaves(step, code, now, current);
  const bool says = code == 0 || (code < 15 && (step == kStepAdd || step == kStepExclude || step == kStepUpdate ||
                                                 (step == kStepEdit && code != 14)));
  if (!says || !SentFrom(step, sent.s)) return now;
  return AnswerLeaves(step, code, {sent.s, now.p}, current);
}

// Rule 6: the words a removal from the EO form leaves once it went out (after: 2 or
// 0), from the words it was sent on (before) and those it finds (now): a state a
// mark wrote meanwhile stands, and so does a pending action a mark left.
Words RemovalLeaves(Words before, Words now, int after, bool clearPending) {
  if (now.s != before.s) return now;
  return {after, clearPending && now.p == before.p ? 0 : now.p};
}

// An exclusion or an EO-only request is taken out of the words just before its
// call: in the form (14 and 15 stay), nothing pending.
Words Claimed(Words asked, bool exclusion) {
  if (!exclusion) return {asked.s, 0};
  return {asked.s == 14 || asked.s == 15 ? asked.s : 3, 0};
}
// A call that raised counts as not sent: the request is given back as it was asked,
// unless the state was written meanwhile; a request a mark made meanwhile takes its
// place, except that an EO-only request gives way to an exclusion.
Words GivenBack(Words asked, Words claimed, Words now) {
  if (now.s != claimed.s) return now;
  if (now.p == 0) return asked;
  return {asked.s, asked.p == 4 && now.p == 5 ? 4 : now.p};
}
// Rule 9: a removal that went out while an exclusion or an EO-only request was out
// took the block out of the form; the request is given back onto what the removal
// left, merged as a raise gives it back (a request a mark made meanwhile in its
// place, an EO-only request giving way to an exclusion), as if the removal had come
// before the update.
Words MergedBack(Words asked, Words now) {
  if (now.p == 0) return {now.s, asked.p};
  return {now.s, asked.p == 4 && now.p == 5 ? 4 : now.p};
}

// What classifying a block writes, and the steps it asks for. A stream whose
// exclusion test answers 2 (leaves, in states 3 to 10) is taken out of the EO form
// instead (rule 6: it reads 0, its pending action kept). An exclusion or an EO-only
// request keeps the words until its step takes it.
struct Classified {
  Words words;
  int flags = 0;
  bool leaves = false;
};
Classified Classify(Words w, bool manual, int level, bool leaves) {
  Classified c;
  if (leaves && w.s >= 3 && w.s <= 10) {
    c.words = {0, w.p};
    c.leaves = true;
    return c;
  }
  int p = w.p;
  bool keep = false;
  // Rule 5: an exclusion waits for the addition of a block waiting to be added, and
  // is used up for one parked out of the form.
  if (p == 4 && (w.s == 1 || w.s == 2 || w.s == 16)) {
    keep = w.s != 1;
    p = 0;
  }
  int r = 0;
  bool stop = false;
  if (p == 4) {
    r = kFlagsExclude[w.s];
    stop = true;
  } else if (p == 5) {
    r = kFlagsEOOnly[w.s];
  }
  const int next = kEoState[w.s][p];
  // Rule 3: a change of an excluded block tried later keeps its inclusion asked.
  const bool parkedChange = next == 8 && p == 1 && (w.s >= 7 && w.s <= 10);
  c.words = {next, keep || parkedChange ? w.p : 0};
  if (next != 12 && !stop) {
    if (level > 0) {
      if (manual) {
        if (next <= 2 || (next >= 7 && next <= 13)) r |= kFlagsMan[next];
        if (parkedChange) r |= kIncludeF;
      } else if (HeldOf(next) == Held::kIn) {
        r |= kFlagsAuto[next];
      }
    }
    if (level == 2 && r != kAddF && r != kStatusF) {
      if (next == 16) {
        c.words.s = 2;
        r = kStatusF;
      } else {
        r |= kFlagsLevel2[next];
      }
    }
  }
  c.flags = r;
  if ((r & (kExcludeF | kEOOnlyF)) != 0) c.words = w;
  return c;
}

// Where a block's words end when every answer is 0 and manual level-2 updates run
// until nothing changes: each round classifies it and runs the steps it asks for in
// their order (edit, addition, inclusion, exclusion, value change, EO-only), each
// taking it while its words still ask for that step.
Words SettledBy(Words w, bool leaves, int current) {
  for (int round = 0; round < 32; ++round) {
    const Classified c = Classify(w, true, 2, leaves);
    Words n = c.words;
    const int f = c.flags;
    if ((f & kEditF) != 0 && AsksStep(kStepEdit, n)) n = AnswerLeaves(kStepEdit, 0, n, current);
    if ((f & kAddF) != 0 && AsksStep(kStepAdd, n)) n = AnswerLeaves(kStepAdd, 0, n, current);
    if ((f & kIncludeF) != 0 && AsksStep(kStepInclude, n)) n = AnswerLeaves(kStepInclude, 0, n, current);
    if ((f & kExcludeF) != 0) n = AnswerLeaves(kStepExclude, 0, Claimed(n, true), current);
    if ((f & kUpdateF) != 0 && AsksStep(kStepUpdate, n)) n = AnswerLeaves(kStepUpdate, 0, n, current);
    if ((f & kEOOnlyF) != 0) n = AnswerLeaves(kStepEOOnly, 0, Claimed(n, false), current);
    if (n == w) break;
    w = n;
  }
  return w;
}
// The same, worked out once for every state, pending action, exclusion test and
// current state.
Words Settled(Words w, bool leaves, int current) {
  static const auto table = [] {
    std::vector<Words> t(17 * 6 * 2 * 3);
    for (int s = 0; s < 17; ++s)
      for (int p = 0; p < 6; ++p)
        for (int l = 0; l < 2; ++l)
          for (int c = 0; c < 3; ++c) t[((s * 6 + p) * 2 + l) * 3 + c] = SettledBy({s, p}, l != 0, 3 + (c == 0 ? 0 : 10 + c));
    return t;
  }();
  const int c = current == 14 ? 1 : current == 15 ? 2 : 0;
  return table[static_cast<std::size_t>(((w.s * 6 + w.p) * 2 + (leaves ? 1 : 0)) * 3 + c)];
}

// A block's words, read only while its header and its item name each other (the
// item a live record of the hierarchy's size, both words in range); false otherwise.
bool ReadWords(int64_t h, Words* w) {
  if (!hier::Has(h, 1)) return false;
  const int64_t item = hier::Get(h, hier::blkhdr::kItem);
  if (item <= 0 || !hier::Has(item, hier::item::kWords) || hier::Get(item, hier::item::kBlkHdr) != h) return false;
  const int64_t st = hier::Get(item, hier::item::kEOState), pa = hier::Get(item, hier::item::kEOAction);
  if (st < 0 || st > 16 || pa < 0 || pa > 5) return false;
  w->s = static_cast<int>(st);
  w->p = static_cast<int>(pa);
  return true;
}
// The words of an item read by its handle (one no header names): a live record of
// the hierarchy's size, filed in the container and of the type given, both words in
// range; false otherwise.
bool ReadItemWords(int64_t item, int64_t cntr, int64_t type, Words* w) {
  if (item <= 0 || !hier::Has(item, hier::item::kWords) || hier::Get(item, hier::item::kCntr) != cntr ||
      hier::Get(item, hier::item::kType) != type)
    return false;
  const int64_t st = hier::Get(item, hier::item::kEOState), pa = hier::Get(item, hier::item::kEOAction);
  if (st < 0 || st > 16 || pa < 0 || pa > 5) return false;
  w->s = static_cast<int>(st);
  w->p = static_cast<int>(pa);
  return true;
}

const char* Text(vxsib::Standing s) {
  switch (s) {
    case vxsib::Standing::kOut: return "out";
    case vxsib::Standing::kIn: return "in";
    case vxsib::Standing::kExcluded: return "excluded";
    case vxsib::Standing::kUnknown: return "unknown";
  }
  return "?";
}

// ---- the model's flowsheet ----------------------------------------------------------
constexpr int kTypes[] = {1, 15, 8, 16, 30, 34, 37};
// The types each mode enables. Blocks are made only of types their container's mode
// enables: a type the mode does not enable is sent only when it lies between enabled
// ones in a step's list, which depends on the other blocks of the list at that
// moment, outside what this model follows.
const std::vector<int> kModeTypes[2] = {{1, 15, 8, 16, 30, 37}, {1, 15, 8, 34}};

struct MCntr {
  int64_t h = 0;
  int parent = -1;
  std::string name;
  int mode = 0;
  int64_t frame = 0;
  bool live = true;
  uint64_t structMark = 0;    // when action 7 last marked it
  uint64_t structServed = 0;  // when a call that takes the mark last went (see CheckStructural)
};

struct MBlock {
  int64_t h = 0;               // its header: the one naming its item, or the last one
  int64_t item = 0;            // its item (a new one each time it is filed anew)
  int type = 1;
  int cntr = 0;
  std::string name;
  std::vector<std::string> formerNames;  // a removal may go by a name it had
  int64_t code = 0;
  int source = -1, dest = -1;  // streams: the model's blocks at the ends
  int64_t ends[2] = {0, 0};    // streams: the headers its words 2 and 3 name
  bool filed = true;           // its item filed in a live container
  bool freed = false;          // its header (h) freed by the engine
  bool retained = false;       // its item has a retain word: kxHier_RemoveItem detaches it
  bool detached = false;       // detached through its retain word: h names no item
  bool removed = false;        // kxHier_RemoveItem answered 0 for it
  bool inDeletedCntr = false;
  int gen = 0;                 // a new item each time it is filed anew (a move)
  // The words the model expects: set by each event from the rules. exact: they
  // follow from the rules since the model last read the block's words; strict:
  // nothing may have classified the block since (its words read e exactly).
  Words e;
  bool exact = true;
  bool strict = true;
  std::string why;             // the event that set e, for the failure reports
  // What the engine asked of the block, apart from its words: the clock of the last
  // mark that asked an edit or an addition (action 1 or 5), and of the last that
  // asked a value change (action 2); -1 none outstanding. A request that goes out
  // after a mark and is answered 0 serves it: an edit or an addition either, a value
  // change a value change; an exclusion answered 0 supersedes what was asked before
  // it went out.
  int64_t editAsked = -1, valueAsked = -1;
  std::string askedBy;
  int64_t triedLaterExcluded = -1;  // a step answered "try later" while it stood excluded
  int64_t removalRaised = -1;       // the ask of an action 5 whose removal raised
  // The model's count of events (Model::Touch) as the last one that wrote what it
  // expects of the block, renewed it or freed its header.
  uint64_t touched = 0;
  uint64_t renewed = 0;  // the same count as the engine last renewed it or freed its header
};

// A global object: its flag as its last addition or removal left it (g).
struct MGlobal {
  int64_t obj = 0;
  int kind = 0;  // 100 reaction, 101 stream price, 102 utility, 103 global parameters
  std::string name;
  bool linked = true;
  bool capable = true;
  std::vector<int> users;
  int g = 0;
  bool exact = true;
  std::string why;
  std::vector<int64_t> listed;  // the users the engine's list holds
  bool written = false;
  bool retained = false;  // a utility: its item has a retain word
  int64_t FlagWord() const { return kind == 102 ? 28 : 21; }
  int64_t Flag() const { return hier::Has(obj, FlagWord() + 1) ? hier::Get(obj, FlagWord()) : -1; }
};

// A removal of a block from the EO form: who made it (the model's operation: action
// 5, a stream's action 1 or 2, kxHier_RemoveItem; the library: an edit answered 14,
// a stream its update classified), the words it was sent on, and what it writes.
enum class RemovalKind { kMark5, kStreamMark, kStore, kEdit14, kClassified };
const char* Text(RemovalKind k) {
  switch (k) {
    case RemovalKind::kMark5: return "action 5";
    case RemovalKind::kStreamMark: return "a stream's action 1 or 2";
    case RemovalKind::kStore: return "kxHier_RemoveItem";
    case RemovalKind::kEdit14: return "an edit answered 14";
    case RemovalKind::kClassified: return "a stream classified out";
  }
  return "?";
}
struct Removal {
  int block = -1;
  int gen = 0;
  RemovalKind kind = RemovalKind::kMark5;
  Words before;
  int after = 2;
  bool clear = false;
  bool exact = true;
  bool recorded = false;  // its smeo_deleteblks returned
  // The header that named the block as its removal began (0: none), which the
  // clean-up after it goes to unless the engine freed it since (its count of frees).
  int64_t hdr = 0;
  uint64_t frees = 0;
  // A header named the block as the model met its removal (registered, or sent):
  // the hooks act only on such a block's removal, as they did before blocks were
  // followed by their items (rule 9), so that the seeds keep their runs.
  bool live = true;
};
// After a removal's smeo_deleteblks returned, until its later calls (the block's
// CleanupCustomRxn, smeo_conn_reapply) are done: the block's removal is still out
// (rule 2), and action 5 applies its marking table once the removal returns.
struct Window {
  int block;
  int gen;
  int depth;
  bool tableDue;
  bool cleanupDue;
  int64_t hdr;     // the removal's header (Removal::hdr)
  uint64_t frees;
  int64_t cleanupHdr;  // where its clean-up goes (rule 9), and its count of frees then
  uint64_t cleanupFrees;
};

// One entry of a call out: a block (or a global object) and its answer.
struct CallEntry {
  int index = -1;  // block or global
  int gen = 0;
  int code = 0;
  bool overtaken = false;  // its removal went out while the call was out (rule 1)
  Words asked;             // an exclusion or EO-only request: as asked, before its claim
  bool haveAsked = false;
  Words sent;              // the block's words as the call went out (rule 1)
  bool engineWord = false; // the engine's word (action 6, 8) was made on it during the call
  int64_t hdr = 0;         // the header sent
};
// A call of a double's function whose hook runs.
struct CallOut {
  std::string function;
  int64_t frame = 0;   // a vxsync function's frame argument
  int depth = 0;
  uint64_t seq = 0;
  int step = 0;        // a block step's status code, else 0
  int globalKind = 0;  // a global object's addition: its kind
  std::vector<CallEntry> entries;
  std::vector<Removal> removals;  // smeo_deleteblks: the blocks it removes
  std::vector<int> globalsRemoved;
  int64_t object = 0;  // a status query's or a reload's: the header it names, and its type
  int64_t objectType = -1;
};

// A raise out of a sibling function: the call counts as not sent.
struct SiblingRaise {};

// One failure of a seed: its kind (for the summary) and what was seen.
struct Failure {
  std::string kind, detail;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

// Behaviours the model makes and checks, each switched by its environment variable
// (1 on, 0 off); off, the model neither makes the operations that meet them nor
// checks them. Those the library keeps are on by default; the others wait, off.
// (docs/testing.md lists them.)
struct Waiting {
  // A change tried later on an excluded block is still asked once the block is
  // included: the check that a block reads current only once its last change went
  // out also for a block whose edit, value change or inclusion was answered "try
  // later" while it stood excluded.
  bool excludedTriedLater = EnvInt("ACP_EO_MODEL_EXCLUDED_TRIED_LATER", 1) != 0;
  // A removal made while the block's addition is out takes it out of the EO form
  // once: a second action 5 (or a removal from the store, or a manual update
  // between two) inside the same addition call sends nothing more.
  bool removalsInAddition = EnvInt("ACP_EO_MODEL_REMOVALS_IN_ADDITION", 1) != 0;
  // The engine's word (action 6 or 8) made inside an inclusion, exclusion, edit,
  // value change or EO-only call, or inside the first call of a block's removal,
  // gives way to what the call's answer says of the EO form, as it does inside an
  // addition.
  bool engineWordInCalls = EnvInt("ACP_EO_MODEL_ENGINE_WORD_IN_CALLS", 1) != 0;
  // No status entry is posted under a container deleted during a block's removal
  // (a container deleted from inside a block's smeo_deleteblks, and the check of
  // every status entry's container).
  bool noStatusUnderDeleted = EnvInt("ACP_EO_MODEL_NO_STATUS_UNDER_DELETED", 1) != 0;
  // A mark or an update made on a thread that a sibling function starts and joins
  // acts as one made on the calling thread.
  bool threadMarks = EnvInt("ACP_EO_MODEL_THREAD_MARKS", 1) != 0;
  // A block marked with action 5 whose removal raised keeps its request: the check
  // that a block reads current only once its last change went out also for it.
  bool raisedRemovalKept = EnvInt("ACP_EO_MODEL_RAISED_REMOVAL_KEPT", 0) != 0;
  // The engine's word made inside the smeo_conn_unapply that goes out before a
  // block's removal: the removal still goes out for the block the engine says the
  // form does not hold.
  bool engineWordInUnapply = EnvInt("ACP_EO_MODEL_ENGINE_WORD_IN_UNAPPLY", 0) != 0;
};
const Waiting& Waits() {
  static const Waiting w;
  return w;
}

// What the hooks make happen to the block a call carries, counted by seed
// (ACP_EO_MODEL_COVERAGE=1 prints the share of seeds that met each).
enum Met {
  kMarkInExclusionThenRaise,
  kRemovalInAdditionOnce,
  kRemovalInAdditionTwice,
  kStructuralMarkInReprocess,
  kPendingMarkInRemoval,
  kRaiseAfterStructuralMarkTaken,
  kEngineWordInAddition,
  kEngineWordInInclusion,
  kEngineWordInExclusion,
  kEngineWordInEdit,
  kEngineWordInUpdate,
  kEngineWordInEOOnly,
  kThreadMark,
  kContainerDeletedInRemoval,
  kCleanupAfterContainerWent,
  kUserWentInCleanup,
  kUnfiledUserCleanedUp,
  kUtilityLeftStoreInRemoval,
  kUserLeftInOwnMark,
  kUserFreedInOwnMark,
  kRenewalInCall,
  kRenewedInOwnCall,
  kDetachedInOwnCall,
  kNewHeaderInOwnCall,
  kRefiledInOwnCall,
  kRemovalAfterRenewalInCall,
  kUpdateAfterRenewalInCall,
  kRaiseAfterRenewalInCall,
  kRemovalInClaimedCall,
  kRenewedInOwnRemoval,
  kEdit14WithoutHeader,
  kEdit14NewHeader,
  kCleanupByNewHeader,
  kUserRenewedInReactionWalk,
  kUserRenewedInReactionCleanup,
  kUserRenewedInUtilityWalk,
  kUserRenewedInReset,
  kLaterStepRenewed,
  kGivenRenewedInOpening,
  kUtilityRenewedInAddition,
  kRenewedInOwnQuery,
  kRenewedInEarlierQuery,
  kRenewedInEarlierReload,
  kEdit14RenewedInRemoval,
  kNewItemAtCarriedSent,
  kNewItemAtCarriedMarked5,
  kNewItemAddedAcrossRemoval,
  kNewBlockAtGivenHeader,
  kUtilityRenewedRemovedInAddition,
  kUtilityRenewedInRemoval,
  kRenamedHeadlessRemoved,
  kUtilityRenewedLetGoInRemoval,
  kMetKinds
};
const char* const kMetNames[kMetKinds] = {
    "a mark inside an exclusion that then raises",
    "action 5 while the block's addition is out, once",
    "action 5 while the block's addition is out, twice",
    "action 7 inside smeo_conn_reprocess",
    "a mark's pending action made during the block's removal",
    "a raise after a structural mark was taken",
    "the engine's word (6, 8) inside an addition",
    "the engine's word (6, 8) inside an inclusion",
    "the engine's word (6, 8) inside an exclusion",
    "the engine's word (6, 8) inside an edit",
    "the engine's word (6, 8) inside a value change",
    "the engine's word (6, 8) inside an EO-only request",
    "a mark or update from a thread a sibling function starts and joins",
    "the block's container deleted inside its removal",
    "a block's clean-up after its removal, its container gone",
    "another user of a reaction removed, moved or its container deleted inside a user's clean-up",
    "a reaction's user no container files cleaned up",
    "a utility removed from the store inside its removal",
    "a global object's user (a stream) taken out of the EO form by its own mark",
    "a reaction's user freed inside its own mark",
    "a block renewed (detached, freed, completed) inside a call out",
    "a block renewed inside a step's call that carries it",
    "a block left without a header inside a step's call that carries it, as the call returns",
    "a block completed with a new header inside a step's call that carries it",
    "a block whose header was freed given a new one inside a step's call that carries it",
    "action 5 on a block renewed inside a step's call that carries it",
    "an update of a block's container after it was renewed inside a step's call that carries it",
    "a step's call that raises after a block it carries was renewed",
    "a removal while the block's exclusion or EO-only request is out",
    "a block renewed inside its own removal",
    "an edit answered 14 of a block no header names",
    "an edit answered 14 of a block given a new header during it",
    "a unit-operation block's clean-up after its removal by the header it was renewed with inside the removal",
    "a reaction's user renewed inside an earlier user's mark, then marked and cleaned up",
    "a reaction's user renewed inside an earlier user's clean-up, then marked and cleaned up",
    "a utility's user renewed inside an earlier user's mark during the utility's removal",
    "a utility's user renewed inside an earlier user's mark during the reset",
    "a block a later step of the update sends renewed inside an earlier call of it",
    "an update's given block renewed inside its opening calls",
    "a utility renewed inside its own addition",
    "a block renewed inside its own status query",
    "a block renewed inside an earlier block's status query",
    "a block renewed inside an earlier block's reload",
    "an edit answered 14 whose block was renewed inside the removal its answer makes",
    "a new block at the item's handle of a block a step's call carries, sent by its own or its container's update",
    "a new block at the item's handle of a block whose addition and removal are out, marked 5",
    "a new block at the item's handle of a block being removed, its addition on a thread out as the removal returns",
    "an update's given block taken out of its header inside its opening calls, the header freed, a new block made",
    "a utility renewed inside its own addition, then removed by its new header",
    "a utility renewed inside its own removal, then removed again or added by an update",
    "a block of type 8, 15, 16 or 30 in the EO form renamed, its header freed, then taken out of the store",
    "a utility renewed and then let go inside a call out of its removal, its later users read through the header noted",
};

// A request the model owes a block that the engine renewed inside a call out, or
// filed at the handle of an item a call carries (rule 9): each one named goes out
// once for the block's item, by the header that names it as it goes, before the
// operation at depth ends (or, atStep, before the next step call at that depth),
// while nothing else happened to the block (its count of events is still touched;
// loose: nothing renewed it or freed its header since, renewed) and it is filed with
// a header naming its item. A request is a step's name, a sibling function's, or
// "status" (a status entry naming the block, at least once); classified: the words a
// given block reads once its update classified it, with nothing to send.
struct Owed {
  int block = -1;
  int gen = 0;
  uint64_t touched = 0;
  uint64_t renewed = 0;
  bool loose = false;
  bool atStep = false;
  // A given block's: another update, started before the update classified it, may
  // classify it first, from the words its renewal left.
  bool byItsUpdate = false;
  // A global object's user: owed while the object's list (the engine's, which it
  // writes no more once it let the object go) names the block's header.
  int global = -1;
  int depth = 0;
  std::vector<std::string> requests;
  std::vector<int> sent;
  std::optional<Words> classified;
  std::string what;
};

// How often a call's hook makes one of the cases of rule 9 (ItemTarget), in the
// seeds that make them.
constexpr int kItemTargetPercent = 15;

// The pass of a processed type and a step's place in it: a step's call comes after
// another's when its place is later.
int StepPlace(int step, int type) {
  static constexpr int kOrder[] = {0, 1, 2, 3, 0, 4, 5};  // by step code: edit, addition, inclusion, ...
  return (type == 1 || type == 15 ? 0 : 8) + kOrder[step];
}
// The one step that classification flags name (a status entry aside); 0 for none or
// several.
int OnlyStep(int flags) {
  static constexpr std::pair<int, int> kSteps[] = {{kEditF, kStepEdit},       {kAddF, kStepAdd},
                                                   {kIncludeF, kStepInclude}, {kExcludeF, kStepExclude},
                                                   {kUpdateF, kStepUpdate},   {kEOOnlyF, kStepEOOnly}};
  int step = 0;
  for (const auto& [flag, code] : kSteps)
    if ((flags & flag) != 0) {
      if (step != 0) return 0;
      step = code;
    }
  return step;
}

// Every function of the doubles that a hook is set on, and whether it may raise.
struct Hooked {
  const char* function;
  bool raises;
};
const Hooked kHooked[] = {
    {"smeo_getEOSim", false},        {"smeo_conn_unapply", true},     {"smeo_conn_reapply", true},
    {"smeo_blkfind", false},         {"smeo_updateconn", true},       {"smeo_editblocks", true},
    {"smeo_addvelmorablks", true},   {"smeo_updateblocks", true},     {"smeo_addvelmorautils", true},
    {"smeo_addvelmorarxns", true},   {"smeo_includeblks", true},      {"smeo_eoonlyblocks", true},
    {"smeo_queryAutoComp", false},   {"smeo_inalias_c", true},        {"smeo_initivar_c", true},
    {"smeo_initport_c", true},       {"smeo_flipspec_c", true},       {"smeo_updateobj_c", true},
    {"smeo_conn_reprocess", true},   {"smeo_show_problems", true},    {"smeo_ineoconv_cb", true},
    {"smeo_addglobalparms", true},   {"smeo_addstreamprice", true},   {"smeo_deleteblks", true},
    {"smeo_queryalias_c", true},     {"smeo_querycon_c", true},       {"smeo_queryobj_c", true},
    {"smeo_queryivar_c", true},      {"smeo_queryport_c", true},      {"smeo_queryspgr_c", true},
    {"smeo_createobj_c", true},      {"QMDGlobalDataBlks", false},    {"pdf_init_defuom_c", true},
    {"CleanupCustomRxn", true},      {"rtoevent_do_callback", true},
};

// The records HandOutNext took, freed.
void FreeAll(std::vector<int64_t>* records) {
  for (int64_t& r : *records) DMS_ATFREE(&r);
  records->clear();
}

// The heap stand-in's settings a seed runs under: its modes (VXS_MODE_MOVE,
// VXS_MODE_GUARD) and the quarantine of freed handles (0: handed out again at once).
struct HeapSettings {
  unsigned modes = 0;
  int64_t quarantine = VXS_HANDLE_QUARANTINE;
};

class Model {
 public:
  explicit Model(uint32_t seed) : seed_(seed), rng_(seed), log_(EnvInt("ACP_EO_MODEL_LOG", 0) != 0) {}
  // Run under the heap settings given, rather than those the environment sets.
  Model(uint32_t seed, HeapSettings heap) : Model(seed) { heap_ = heap; }
  // The same without the cases of SlipCases, as the seeds found before them ran.
  Model(uint32_t seed, HeapSettings heap, bool slipCases) : Model(seed, heap) { slipCases_ = slipCases_ && slipCases; }
  std::vector<Failure> Run();

 private:
  // ---- randomness
  int Pick(int n) { return Pick(rng_, n); }
  static int Pick(std::mt19937& rng, int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); }
  bool Chance(int percent) { return Pick(100) < percent; }
  void Log(const std::string& s) {
    if (log_) std::printf("  [%u] %*s%s\n", seed_, 2 * depth_, "", s.c_str());
  }
  void Fail(const std::string& kind, const std::string& detail) {
    Log("FAILURE " + kind + ": " + detail);
    failures_.push_back({kind, detail});
  }

  // ---- building
  void Build();
  // mode: its processing mode, random when -1.
  int NewCntr(int parent, int mode = -1);
  int NewBlock(int cntr, int type, bool told);
  // A block whose header the engine filed, its words w told to the double's form.
  int Adopt(MBlock b, Words w);
  void NewGlobals();
  void RewriteUserLists();
  std::string FreshName(char prefix) { return std::string(1, prefix) + std::to_string(++names_); }

  // ---- what the model reads
  // Filed, and its header names its item.
  bool Live(const MBlock& b) const { return b.filed && !b.freed && !b.detached; }
  // Filed, and no header names its item (rule 9): detached through its retain
  // word, or its header freed.
  bool Headless(const MBlock& b) const { return b.filed && (b.freed || b.detached); }
  // The header that names the block's item of gen now, filed or not (its container
  // deleted leaves it allocated); 0 when none does, or the item is gone (the block
  // left the store, or was filed anew).
  int64_t HeaderNaming(const MBlock& b, int gen) const {
    return b.gen == gen && !b.removed && !b.freed && !b.detached ? b.h : 0;
  }
  // The words of a filed block: through its header while it names its item, else
  // by its item.
  bool BlockWords(const MBlock& b, Words* w) const {
    if (Live(b)) return ReadWords(b.h, w);
    return b.filed && ReadItemWords(b.item, cntrs_[b.cntr].h, b.type, w);
  }
  // How many times the engine freed the header (a handle comes back into use).
  uint64_t Frees(int64_t h) const {
    auto it = frees_.find(h);
    return it == frees_.end() ? 0 : it->second;
  }
  int BlockOf(int64_t h) const {
    auto it = byHandle_.find(h);
    return it == byHandle_.end() ? -1 : it->second;
  }
  int GlobalOf(int64_t h) const {
    for (std::size_t i = 0; i < globals_.size(); ++i)
      if (globals_[i].obj == h && globals_[i].linked) return static_cast<int>(i);
    return -1;
  }
  int CntrOfFrame(int64_t frame) const {
    auto it = byFrame_.find(frame);
    return it == byFrame_.end() ? -1 : it->second;
  }
  bool Leaves(const MBlock& b) const;
  int64_t ExcludedTest(const MBlock& b, int64_t state) const;
  // The state a block in the EO form and current reads: 14 or 15 by the block code
  // its header holds, else 3; 3 for a block that no header names (rule 9), whose
  // code the library cannot read.
  int Current(const MBlock& b) const {
    if (b.type != 1 || Headless(b)) return 3;
    return b.code == -1010 ? 14 : b.code == -1009 ? 15 : 3;
  }
  Words Settle(const MBlock& b, Words w) const { return Settled(w, Leaves(b), Current(b)); }
  void LiveBlocks(std::vector<int>* out) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (Live(blocks_[i])) out->push_back(static_cast<int>(i));
  }
  std::vector<int> LiveCntrs() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < cntrs_.size(); ++i)
      if (cntrs_[i].live) out.push_back(static_cast<int>(i));
    return out;
  }

  // ---- the words the model expects
  void Expect(int i, Words e, const std::string& why) {
    MBlock& b = blocks_[static_cast<std::size_t>(i)];
    b.e = e;
    b.exact = true;
    b.strict = true;
    b.why = why;
    Touch(i);
  }
  // Marks the block with a table action (0 to 5, no call out) as the model expects it.
  void ExpectTableMark(int i, int action, const std::string& why) {
    MBlock& b = blocks_[static_cast<std::size_t>(i)];
    Touch(i);
    if (b.exact) Expect(i, {b.e.s, kMarkAction[action][b.e.p]}, why);
  }
  // The same for a mark a global object's removal makes of its user. Inside a
  // smeo_conn_unapply a removal of the user the model cannot see may be under way:
  // that removal keeps what the mark wrote meanwhile, so the model follows the
  // block again once it reads it, as after a mark of its own there.
  void ExpectUserTableMark(int i, const std::string& why) {
    if (inUnapply_ > 0) {
      blocks_[static_cast<std::size_t>(i)].exact = false;
      Touch(i);
      return;
    }
    ExpectTableMark(i, 1, why);
  }
  // An event of the block's: what the model expects of it is written, or the engine
  // renewed it (renewal).
  void Touch(int i, bool renewal = false) {
    MBlock& b = blocks_[static_cast<std::size_t>(i)];
    b.touched = ++touches_;
    if (renewal) b.renewed = b.touched;
  }
  // A mark that asks a change of the EO form (an edit or an addition when edit,
  // else a value change), made now.
  void Ask(int i, bool edit, const std::string& why);
  // The check that does not restate the library's tables: a block reads current (3,
  // 14, 15, nothing asked pending) only once the last change asked of it went out
  // after the mark that asked it and was answered 0.
  void CheckCurrent(int i, Words w, const std::string& where);
  // Whether a step call out carries the block (rule 2), and the addition that does.
  bool Carried(int i) const;
  // Whether a call of the function that is out carries the header for another block
  // than i (of gen): the double answers a call once its hook is done, by header, so
  // that a result scripted for the header now would be that block's answer too (a
  // freed header handed out again at once).
  bool HeaderCarriedForOther(const std::string& f, int64_t h, int i, int gen) const;
  // An addition carrying the block out, after which the EO form may hold it: none
  // of its removals went out during that call (rule 6). anyItem: an addition of the
  // block's header, whatever item it was of (the block may have been filed anew since).
  const CallOut* AdditionMayHold(int i, bool anyItem = false) const;
  // Whether a step call other than an addition carries the block's header with no
  // removal of it out since: the form holds it whatever the engine said meanwhile
  // (rule 1), and a removal of it goes out (rule 6).
  bool HeldByCall(int i) const;
  // Whether the block's removal from the EO form is out, as far as the model knows.
  bool Removing(int i) const;
  // The check of one block's words read now (see the top of the file).
  void CheckWords(int i, Words w, const std::string& where);
  // Every block's words and every global object's flag, but those a call carries
  // that the caller checks itself.
  void Observe(const std::string& where, const CallOut* skip = nullptr);
  // Closes the removal windows of calls at depth and below (raised: the removal did
  // not return to its caller).
  void CloseWindows(int depth, bool raised);
  void CloseWindow(std::size_t k, bool raised);

  // ---- operations
  void RandomOperation(bool nested);
  bool Guarded(const std::string& what, const std::function<void()>& op,
               const std::function<void(bool raised)>& after = nullptr);
  // Each takes a random block (container, ...) unless one is given. onThread: the
  // library's call made on a thread started and joined for it.
  void OpMark(int action = -1, int blockIndex = -1, int update = -1, bool onThread = false);
  void OpExclusion();
  void OpRemoveItem(bool move, int blockIndex = -1);
  // Renames a random block, or the one given.
  void OpRename(int which = -1);
  void OpFreeHeader(int which = -1);
  // The engine renews a block (rule 9): a retained block detached (kxHier_RemoveItem),
  // its header perhaps freed, and completed with the same header or a new one
  // (kxHier_AddBlk), at once or later (OpComplete); or its header freed without
  // detaching, and a new one filed on the item at once or later. In seeds that
  // renew blocks only; every choice from rng (renewRng_ unless given), completed at
  // once when complete. Answers the block renewed, or -1.
  int OpRenew(int which = -1, std::mt19937* rng = nullptr, bool complete = false);
  // A block no header names completed: with its header when that was not freed (at
  // times), else a new one. Every one when all, in the order made.
  void OpComplete(int which = -1, bool all = false, std::mt19937* rng = nullptr);
  // A new header of the engine's for the block, its words as the block's (name,
  // code, stream ends), and the headers of the streams that name the old one at an
  // end moved to it.
  int64_t NewHeader(int i);
  // Notes that the engine frees the header h (the block's whose header it is).
  void HeaderFreed(int64_t h);
  // Notes a block renewed for the removals of reactions under way that list it.
  void NoteRenewed(int i);
  void OpDeleteCntr(int which = -1);
  void OpAddBlock();
  // which: the global object's index, random when -1.
  void OpGlobalDelete(bool drop, int which = -1);
  // A global object of the kind (100 a reaction, 102 a utility) whose user walk
  // meets a stream that its mark takes out of the EO form before another user: its
  // index, or -1.
  int WalkWithLaterUser(int kind) const;
  void OpUpdate(int which = -1, int how = -1, bool onThread = false);
  // Runs the library's call on a thread started for it and joined; what it raises
  // is raised here.
  void OnThread(const std::function<void()>& call);
  std::string DottedName(int c) const;
  void OpReset();
  // A utility's removal, and the reset, mark each user of a utility with action 1
  // before any other call goes out: the words it leaves a user that reads w. A
  // stream the exclusion test takes out of the EO form (rule 6: 0, its pending
  // action cleared) goes last in the list; its removal, noted in leaving, is
  // followed through its calls (UtilityUserMarked once the operation is done).
  void UtilityUserMark(int u, Words w, const std::string& why, std::vector<std::pair<int, int>>* leaving);
  void UtilityUserMarked(int u, int gen, bool raised, const std::string& why);
  void OpAnswers();
  void OpHooks();
  void AfterBlocksWent();
  // kxBlkHdr_ReloadEOObjects of the top, a container or a unit-operation block.
  void OpReload();

  // ---- what the model owes the items it follows across a call out (rule 9)
  void Owe(int i, int depth, std::vector<std::string> requests, const std::string& what,
           std::optional<Words> classified = std::nullopt);
  // A request sent for the block the header names now, or the block given, by a
  // call at depth (-1: a status entry, whose depth is not known); a request owed at
  // a depth counts there only, but a status entry.
  void NoteSent(const std::string& request, int64_t header) { NoteSentTo(request, BlockOf(header), depth_); }
  void NoteSentTo(const std::string& request, int block, int depth);
  void NoteSentTo(const std::string& request, int block, const MBlock& b, int depth);
  // Checks, and forgets, what is owed at depth and below (atStep: only what the next
  // step's call there closes); raised: forgotten unchecked.
  void CheckOwed(int depth, bool raised, bool atStep = false);
  // The update under way at each depth, as far as the cases of rule 9 ask: its
  // container (a model index) or given block, level and kind, each block's words and
  // count of events as it began, and whether its opening calls are done.
  struct UpdateUnderWay {
    int depth;
    int cntr;
    int block;
    int64_t level;
    bool manual;
    std::map<int, std::pair<Words, uint64_t>> before;
    bool opened = false;
    int givenGen = -1;
    int64_t givenHeader = 0;
  };
  UpdateUnderWay* UpdateAt(int depth) {
    for (auto it = updates_.rbegin(); it != updates_.rend(); ++it)
      if (it->depth == depth) return &*it;
    return nullptr;
  }
  void BeginUpdate(int cntr, int block, int64_t level, bool manual);
  // kxHier_CntrEOUpdateMan of the container (by its model index), noted as under
  // way, with no random choice of rng_.
  void UpdateOf(int c, int64_t level, bool manual);
  // A manual level-2 update of a container after a block of it was marked for an
  // edit (answered 14 at times) and another for an exclusion or an EO-only request,
  // so that a later step's block is there to renew inside the edit's call.
  void OpLaterStep();
  // How often a call's hook makes a case of rule 9 (ItemTarget): more often the
  // calls where the rarer ones are met.
  int ItemTargetPercent(const CallOut& call) const;
  int laterStepDepth_ = -1;  // the depth of OpLaterStep's update
  bool Within(int c, int ancestor) const {
    for (; c >= 0; c = cntrs_[c].parent)
      if (c == ancestor) return true;
    return false;
  }
  // A global object's user walk under way (a reaction's or a utility's removal, the
  // reset): its users in the order of the engine's list as it began, and their
  // items (gen) then (-1: no header named it).
  struct UserWalk {
    int depth;
    int kind;
    int global;
    std::vector<int> order;
    std::vector<int> gens;
  };
  UserWalk WalkOf(int global) const {
    const MGlobal& g = globals_[static_cast<std::size_t>(global)];
    UserWalk walk{depth_, g.kind, global, ListedUsers(g), {}};
    for (int u : walk.order) {
      const MBlock& b = blocks_[static_cast<std::size_t>(u)];
      walk.gens.push_back(Live(b) ? b.gen : -1);
    }
    return walk;
  }
  std::vector<int> ListedUsers(const MGlobal& g) const {
    std::vector<int> out;
    for (int64_t h : g.listed)
      if (const int u = BlockOf(h); u >= 0) out.push_back(u);
    return out;
  }
  // A utility's removal marks its users in the list's order: those after a stream
  // that its mark takes out of the EO form only once that removal's calls out are
  // done (ApplyUtilityMarks: at the utility's own removal call, or as the operation
  // ends).
  struct UtilityMarks {
    struct User {
      int block;
      int gen;         // its item, as the walk noted it (-1: no header named one)
      int64_t header;  // its header then, and the count of its frees
      uint64_t frees;
    };
    int depth;
    int global;
    std::vector<User> users;
    std::string why;
    // The utility's header as the removal began, and the count of its frees then.
    int64_t utility = 0;
    uint64_t utilityFrees = 0;
  };
  // Marks those of the removal under way at depth, and forgets them.
  void ApplyUtilityMarks(int depth);
  // The status query's and the reload's walks over a container's blocks of a type,
  // by depth: the blocks it walks (those filed as it began), those it asked for
  // (with the count of events as it last did), and the count as it began.
  struct BlockWalk {
    int depth;
    bool reload;
    int64_t frame;
    int64_t type;
    std::vector<int> blocks;
    std::map<int, uint64_t> asked;
    uint64_t began;
  };
  void NoteWalk(const CallOut& call);

  // ---- the cases of rule 9 that the hooks make, beside Target and RenewTarget
  void ItemTarget(CallOut& call);
  // A global object's user after a stream whose mark takes it out of the EO form,
  // renewed inside that stream's removal; false when the call is none such.
  bool RenewUserInWalk(const CallOut& call);
  // False when no block of a later step is there to renew.
  bool RenewLaterStep(const CallOut& call);
  void RenewGiven(const CallOut& call);
  void RenewUtility(const CallOut& call);
  // Renews utility g (its words copied to a new header; detached through a retain
  // word, its old header freed or not), drawing from r: true when it was.
  // keepOld: the old header is never freed.
  bool RenewUtilityOf(MGlobal& g, std::mt19937& r, bool keepOld = false);
  // The cases of SlipCases, at a call out.
  void SlipCases(const CallOut& call);
  void NewBlockAtGiven(const CallOut& call);
  void RenewInQueryOrReload(const CallOut& call);
  // The block a removal is of, renewed inside its smeo_deleteblks: an edit answered
  // 14 then owes its status entry.
  void RenewInRemoval(const CallOut& call, const Removal& r, std::mt19937& rng, bool complete = false);
  void NewItemAtCarried(const CallOut& call);
  void NewItemAtRemoved(const CallOut& call);
  // A block of type 1 filed in the container by the header given, the name the
  // header carries, its words w.
  int FileNew(int cntr, const std::string& name, int64_t header, Words w);
  // Takes the block out of the store alone (nbHier_RemoveItem), its item's handle
  // handed out again at once to a new block N filed in the container: N, or -1 when
  // N took another handle.
  int RefileAtItem(int i, int cntr, Words w);
  // The thread a hook starts inside a block's removal, joined once the operation that
  // made the removal ends (JoinLate): its update's addition of the new block waits
  // until then, out across the removal's return.
  struct Late {
    std::thread thread;
    std::thread::id id;
    std::mutex m;
    std::condition_variable cv;
    bool parked = false, done = false, release = false;
    std::string raised;  // what left the update, if anything did
    int depth = 0;      // the operation's whose removal it is
    int block = -1;     // the block whose addition waits
    int onThread = 0;   // depth_ on the thread
  };
  void JoinLate();

  // ---- the hooks
  void OnCall(const char* function, bool mayRaise);
  // Acts on what the call carries (a block of its list, the block it removes, its
  // container); raise: the call is to raise once it is done.
  void Target(CallOut& call, bool* raise);
  // Renews a block a step's call carries, and then at times marks it with action 5
  // or another action, removes it from the store, updates its container, or has the
  // call raise; or a block whose removal the call is.
  void RenewTarget(CallOut& call, bool* raise);
  void Meet(Met m) { met_[m] = true; }
  // The reaction's removal under way at this depth whose walk is to mark the
  // stream with action 1 (its clean-up not yet sent), if any.
  struct UserCleanups;
  UserCleanups* ReactionWalkOf(int i);
  void CheckStatusEntries(const std::vector<vxeo::TraceEntry>& entries);
  void StepCall(CallOut& call, const vxeo::TraceEntry& e);
  void GlobalAddition(CallOut& call, int g, int code);
  void RemovalCall(CallOut& call, const vxeo::TraceEntry& e, bool raising);
  void Returned(CallOut& call);
  void RaisedStep(CallOut& call);
  // Rule 9: the exclusion or EO-only request a call claimed, given back to a block
  // whose removal went out while the call was out, onto what the removal left.
  void GiveBackAfterRemoval(const CallOut& call, const CallEntry& ce, const char* how);
  void CheckFrame(const std::string& function, int64_t frame);

  // ---- the end
  bool Settle();
  void CheckBlocks();
  void CheckGlobals();
  void CheckStructural();
  void CheckMisfits(const std::string& where);

  uint32_t seed_;
  std::optional<HeapSettings> heap_;
  std::mt19937 rng_;
  std::mt19937 streamUsers_{seed_ ^ 0x5eedu};  // the global objects' stream users
  // Renewals of blocks (rule 9): whether the seed makes them, which blocks are
  // retained, and every choice of theirs, drawn apart, so that a seed that makes
  // none makes what it made before.
  std::mt19937 renewRng_{seed_ ^ 0x7e7e3u};
  bool renewals_ = Pick(renewRng_, 100) < 40;
  // The cases of rule 9 beside those (ItemTarget, OpReload, a utility's stream user
  // anywhere in its list): whether the seed makes them, and every choice of theirs,
  // drawn apart, so that a seed that makes none makes what it made before.
  std::mt19937 itemRng_{seed_ ^ 0x17e3du};
  bool itemCases_ = Pick(itemRng_, 100) < (renewals_ ? 70 : 25);
  int ItemPick(std::size_t n) { return Pick(itemRng_, static_cast<int>(n)); }
  bool ItemChance(int percent) { return Pick(itemRng_, 100) < percent; }
  // The cases of the rule around a handle the heap hands out again (a new block at
  // an update's given block's freed header) and around a utility renewed inside its
  // addition or removal (SlipCases): whether the seed makes them, and every choice
  // of theirs, drawn apart once more.
  std::mt19937 slipRng_{seed_ ^ 0x51f9au};
  bool slipCases_ = Pick(slipRng_, 100) < 30;
  bool SlipChance(int percent) { return Pick(slipRng_, 100) < percent; }
  uint64_t touches_ = 0;
  std::vector<Owed> owed_;
  std::vector<UpdateUnderWay> updates_;
  std::vector<UserWalk> userWalks_;
  std::vector<UtilityMarks> utilityMarks_;
  std::vector<BlockWalk> blockWalks_;
  std::set<int> containerReloads_;  // the depths at which a container's reload runs
  // A removal of a block the hook at a step's call armed: what the hook at its
  // smeo_deleteblks then does.
  struct Armed {
    int block;
    int gen;
    std::function<void()> act;
  };
  std::optional<Armed> armed_;
  std::unique_ptr<Late> late_;
  std::unordered_map<int64_t, uint64_t> frees_;  // headers the engine freed, by handle: how often
  bool log_;
  int depth_ = 0;
  uint64_t clock_ = 0;
  int names_ = 0;
  int64_t nextFrame_ = 100;
  int64_t top_ = 0;
  std::vector<MCntr> cntrs_;
  std::vector<MBlock> blocks_;
  std::vector<MGlobal> globals_;
  std::unordered_map<int64_t, int> byHandle_;
  std::unordered_map<int64_t, int> byFrame_;
  std::vector<CallOut*> calls_;              // the calls out whose hooks run, innermost last
  std::map<int, Removal> modelRemovals_;  // by block: removals the model's operations make
  std::vector<Window> windows_;
  // Blocks an edit answered 14 is to take out of the EO form once the edit step
  // records it: the step's own removal, which goes out at the depth of the edit's
  // call, by that depth and the item (gen) it was sent for. Nothing but that
  // removal uses it up; it lapses once a step at that depth or above sends the
  // block again (the edit step is over), or the operation that made the edit's
  // call ends. Whether it goes out is the block's words' and header's affair when
  // its turn comes (a block the form does not hold then, or that no header names,
  // is sent nothing).
  struct Due {
    int depth;
    int gen;
  };
  std::map<int, Due> edit14Due_;
  std::vector<std::pair<int, int>> globalRemovals_;  // kxGlb_delete under way: (global, depth)
  // Beside each reaction's removal under way: the users its list named as it began,
  // and the CleanupCustomRxn calls it made, by block.
  struct UserCleanups {
    std::vector<int> listed;
    // The headers the list named as it began, with their blocks and how often each
    // handle had been freed: one the engine kept when it renewed the block with a
    // new header is still the engine's, and the list may still name it.
    struct Noted {
      int64_t header;
      int block;
      uint64_t frees;
    };
    std::vector<Noted> noted;
    std::map<int, int> sent;
    std::set<int> left;  // streams its action 1 took out of the EO form
    // Users the engine renewed while it was under way: the list may have left one
    // out at its turn that names it again at the end (rule 9).
    std::set<int> renewed;
  };
  std::vector<UserCleanups> userCleanups_;
  std::map<int, int> globalsSent_;  // smeo_deleteblks calls naming each global object
  // Half the seeds: the engine's user lists keep a block that left the store, or
  // whose container went, until its header is freed.
  bool listsKeepUnfiled_ = seed_ % 2 == 1;
  int inUnapply_ = 0;  // smeo_conn_unapply hooks running
  std::vector<std::pair<std::string, int32_t>> scripted_;
  std::vector<std::pair<std::string, int64_t>> keyed_;
  bool hooksOn_ = false;
  bool resetting_ = false;  // a reset under way: its expectations are those after it
  int sendsInRound_ = 0;
  int nestPercent_ = 0, raisePercent_ = 0;
  std::vector<Failure> failures_;
  int targetPercent_ = 0;
  int threadDepth_ = 0;  // operations running on a thread a hook started
  std::set<std::string> deletedNames_;  // dotted names of the containers that went
  bool met_[kMetKinds] = {};

 public:
  bool HasMet(int m) const { return met_[m]; }
};

// ---- building -----------------------------------------------------------------------

int Model::NewCntr(int parent, int mode) {
  MCntr c;
  c.parent = parent;
  c.name = FreshName('C');
  if (parent < 0) {
    c.h = top_;
    c.name = "";
  } else {
    c.h = AddCntr(cntrs_[parent].h, c.name.c_str());
  }
  c.mode = mode >= 0 ? mode : Pick(2);
  kxHier_CntrSetProcMode(c.h, c.mode);
  c.frame = ++nextFrame_;
  kxHier_CntrSetFrame(c.h, c.frame);
  byFrame_[c.frame] = static_cast<int>(cntrs_.size());
  cntrs_.push_back(c);
  return static_cast<int>(cntrs_.size()) - 1;
}

// A block of the type in the container, its state and pending action random and
// told to the double's form (SetState): out for 0 to 2 and 16 (16 asks for the block
// to be added again), in for 3 to 6, 14 and 15, excluded for 7 to 10 and 13, unknown
// for 11 and 12. told false: a block the engine files anew (state 0, out).
int Model::NewBlock(int cntr, int type, bool told) {
  MBlock b;
  b.type = type;
  b.cntr = cntr;
  b.name = FreshName(type == 15 ? 'S' : 'B');
  b.h = AddBlock(cntrs_[cntr].h, b.name.c_str(), type);
  b.item = Item(b.h);
  // In the seeds that renew blocks, half of them keep their items through a retain
  // word, as the engine files them (nbHier_AddBlk of the filed name sets it).
  if (renewals_ && Pick(renewRng_, 100) < 50) {
    int64_t item = 0;
    b.retained = nbHier_AddBlk(cntrs_[cntr].h, b.name.c_str(), type, 0, 1, &item) == 0 && item == b.item;
    if (!b.retained) Fail("model", "no retain word given to " + b.name);
  }
  if (type == 1) {
    static constexpr int64_t kCodes[] = {0, 0, 0, -1010, -1009, -1, -9998, -kG};
    b.code = kCodes[Pick(8)];
    SetCode(b.h, b.code);
  } else if (type != 15 && Chance(10)) {
    b.code = -9998;
    SetCode(b.h, b.code);
  }
  Words w;
  if (told) {
    static constexpr int kStates[] = {0, 0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 14, 15, 16};
    w.s = kStates[Pick(21)];
    if ((w.s == 14 && b.code != -1010) || (w.s == 15 && b.code != -1009)) w.s = 3;
    w.p = Chance(60) ? 0 : Pick(6);
  }
  return Adopt(b, w);
}

int Model::Adopt(MBlock b, Words w) {
  SetState(b.h, w.s);
  SetPending(b.h, w.p);
  // What its words ask of the EO form is asked before any call goes out for it (an
  // exclusion pending asks none: it takes the place of what was asked).
  if (w.p == 4)
    ;
  else if (w.s == 2 || w.s == 5 || w.s == 9 || w.s == 16 || w.p == 3)
    b.editAsked = clock_;
  else if (w.s == 6 || w.s == 10 || w.p == 2)
    b.valueAsked = clock_;
  b.askedBy = "made " + Text(w);
  // Pending action 1 on an excluded block: a change of it was tried later.
  if (w.p == 1 && HeldOf(w.s) == Held::kExcluded) b.triedLaterExcluded = clock_;
  const int index = static_cast<int>(blocks_.size());
  byHandle_[b.h] = index;
  blocks_.push_back(b);
  Expect(index, w, "made " + Text(w));
  return index;
}

void Model::Build() {
  top_ = kxHier_GetTopCntr();
  NewCntr(-1);
  const int subs = Pick(4);
  for (int k = 0; k < subs; ++k) {
    // A few levels: below the top or below another sub-container.
    int parent = Pick(static_cast<int>(cntrs_.size()));
    int depth = 0;
    for (int c = parent; cntrs_[c].parent >= 0; c = cntrs_[c].parent) ++depth;
    NewCntr(depth >= 2 ? 0 : parent);
  }
  const int n = 4 + Pick(9);
  for (int k = 0; k < n; ++k) {
    const int c = Pick(static_cast<int>(cntrs_.size()));
    const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
    NewBlock(c, types[Pick(static_cast<int>(types.size()))], true);
  }
  // Streams: ends among the blocks of their container (so that the exclusion test
  // may answer 2, taking a stream in the EO form out of it), of another container,
  // or none.
  for (MBlock& s : blocks_) {
    if (s.type != 15) continue;
    auto pick = [&](bool sameCntr) {
      std::vector<int> cand;
      for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].type != 15 && (blocks_[i].cntr == s.cntr) == sameCntr) cand.push_back(static_cast<int>(i));
      return cand.empty() ? -1 : cand[Pick(static_cast<int>(cand.size()))];
    };
    switch (Pick(4)) {
      case 0: case 1: s.source = pick(true); s.dest = pick(true); break;
      case 2: s.source = -1; s.dest = pick(Chance(50)); break;
      default: s.source = pick(false); s.dest = pick(true); break;
    }
    s.ends[0] = s.source >= 0 ? blocks_[s.source].h : 0;
    s.ends[1] = s.dest >= 0 ? blocks_[s.dest].h : 0;
    SetEnds(s.h, s.ends[0], s.ends[1]);
  }
  NewGlobals();
}

// The global parameters and the stream price (each present or not), utilities (type-9
// items of the top) and reactions (EO-capable or not), each with a starting flag (0
// not in the EO form, 1 in it, 3 not added) told to the double's form (SetFlag), and
// the blocks that use the utilities and reactions.
void Model::NewGlobals() {
  constexpr int64_t kWords = 30;
  auto flag = [&](MGlobal& g) {
    static constexpr int kFlags[] = {0, 0, 1, 1, 3};
    g.g = g.capable ? kFlags[Pick(5)] : 0;
    g.why = "made with flag " + std::to_string(g.g);
    SetFlag(g.obj, g.kind, g.g);
  };
  if (Chance(70)) {
    MGlobal g;
    g.obj = NewRecord(kWords), g.kind = 103, g.name = "$GLBPARM";
    hier::Set(VXS_PARAM_RECORD, 95, g.obj);
    flag(g);
    globals_.push_back(g);
  }
  if (Chance(70)) {
    MGlobal g;
    g.obj = NewRecord(kWords), g.kind = 101, g.name = "$TRMPRIC";
    hier::Set(VXS_GLOBAL_RECORD, 184, g.obj);
    flag(g);
    globals_.push_back(g);
  }
  std::vector<int> plain;  // users: blocks of types other than streams
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].type != 15) plain.push_back(static_cast<int>(i));
  for (int k = Pick(3); k > 0; --k) {
    MGlobal g;
    g.kind = 102, g.name = FreshName('U');
    g.obj = AddBlock(top_, g.name.c_str(), 9);
    for (int i : plain)
      if (Chance(30)) g.users.push_back(i);
    // At most one stream, last, whose own mark may take it out of the EO form (a
    // call out after every other user's mark); drawn apart, as a reaction's.
    std::vector<int> streams;
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i].type == 15 && (Leaves(blocks_[i]) || Pick(streamUsers_, 100) < 25))
        streams.push_back(static_cast<int>(i));
    const bool withStream = !streams.empty() && Pick(streamUsers_, 100) < 60;
    if (withStream || (itemCases_ && !streams.empty() && ItemChance(50))) {
      int stream = withStream ? streams[static_cast<std::size_t>(Pick(streamUsers_, static_cast<int>(streams.size())))]
                              : streams.front();
      // In the seeds that make the cases of rule 9, one that leaves the EO form at
      // its mark, mostly.
      if (itemCases_ && !Leaves(blocks_[static_cast<std::size_t>(stream)]) && ItemChance(70))
        for (int t : streams)
          if (Leaves(blocks_[static_cast<std::size_t>(t)])) stream = t;
      // In the seeds that make the cases of rule 9, anywhere in the list: the users
      // after it are marked once its removal's calls out are done.
      const std::size_t at = itemCases_ ? static_cast<std::size_t>(ItemPick(g.users.size() + 1)) : g.users.size();
      g.users.insert(g.users.begin() + static_cast<std::ptrdiff_t>(at), stream);
      // And more blocks after it.
      if (itemCases_)
        for (int i : plain)
          if (std::find(g.users.begin(), g.users.end(), i) == g.users.end() && ItemChance(30)) g.users.push_back(i);
    }
    flag(g);
    globals_.push_back(g);
  }
  int64_t previous = 0;
  for (int k = Pick(3); k > 0; --k) {
    MGlobal g;
    g.kind = 100, g.name = FreshName('R');
    g.obj = NewRecord(kWords);
    g.capable = Chance(75);
    hier::Set(g.obj, 13, g.capable ? 300 : 5);
    hier::Set(g.obj, 4, 22);
    PutName(g.obj, 22, g.name.c_str());
    for (int i : plain)
      if (blocks_[i].type == 1 && Chance(40)) g.users.push_back(i);
    // Streams too, whose own mark may take them out of the EO form (a call out
    // inside the walk), anywhere in the list; drawn apart, so that a seed whose
    // reactions get none makes what it made before.
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (blocks_[i].type == 15 && Pick(streamUsers_, 100) < (Leaves(blocks_[i]) ? 80 : 20))
        g.users.insert(g.users.begin() + Pick(streamUsers_, static_cast<int>(g.users.size()) + 1),
                       static_cast<int>(i));
    // In the seeds that make the cases of rule 9, more unit-operation blocks, after
    // the streams: users whose turn comes after a stream's mark.
    if (itemCases_)
      for (int i : plain)
        if (blocks_[i].type == 1 && std::find(g.users.begin(), g.users.end(), i) == g.users.end() && ItemChance(50))
          g.users.push_back(i);
    flag(g);
    if (previous == 0)
      hier::Set(VXS_GLOBAL_RECORD, 196, g.obj);
    else
      hier::Set(previous, 0, g.obj);
    previous = g.obj;
    globals_.push_back(g);
  }
  RewriteUserLists();
}

// The engine's lists of the blocks that use each utility and reaction, holding the
// blocks still filed (the engine keeps them so as blocks go), or in half the seeds
// those whose headers are not freed; made anew only when they change.
void Model::RewriteUserLists() {
  for (MGlobal& g : globals_) {
    if (!g.linked || (g.kind != 100 && g.kind != 102)) continue;
    std::vector<int64_t> live;
    for (int u : g.users)
      if (Live(blocks_[u]) || (listsKeepUnfiled_ && !blocks_[u].freed)) live.push_back(blocks_[u].h);
    if (g.written && live == g.listed) continue;
    g.written = true;
    g.listed = live;
    const int64_t n = static_cast<int64_t>(live.size());
    if (g.kind == 102) {
      int64_t list = NewRecord(2 + 2 * n);
      hier::Set(list, 0, 2);
      for (int64_t i = 0; i < n; ++i) hier::Set(list, 2 + 2 * i, live[static_cast<std::size_t>(i)]);
      int64_t old = hier::Get(g.obj, 27);
      hier::Set(g.obj, 27, list);
      if (old != 0) DMS_ATFREE(&old);
    } else {
      int64_t list = NewRecord(6 + 6 * n);
      for (int64_t i = 0; i < n; ++i) hier::Set(list, 6 + 6 * i, live[static_cast<std::size_t>(i)]);
      int64_t old = hier::Get(g.obj, 18);
      hier::Set(g.obj, 17, n);
      hier::Set(g.obj, 18, list);
      if (old != 0) DMS_ATFREE(&old);
    }
  }
}

// ---- the engine's records, as the exclusion test reads them -------------------------

// Whether the stream exclusion test answers 2 for a stream in states 3 to 10 (so
// that classification, or a mark 1 or 2, takes it out of the EO form): ends given,
// its destination's source (if any) filed in or below the stream's container, and
// no connection block at the source in the stream's container. A stream with
// neither end, or with a destination and no source (or a source outside its
// container), answers by its flag word 12 (0 here): never 2.
bool Model::Leaves(const MBlock& b) const {
  // One that no header names is not classified (rule 9).
  if (b.type != 15 || !Live(b)) return false;
  const int64_t source = hier::Get(b.h, 2), dest = hier::Get(b.h, 3);
  if (source == 0 && dest == 0) return false;
  const int64_t cntr = cntrs_[b.cntr].h;
  if (dest != 0 && (source == 0 || kxBlkHdr_IsChild(source, cntr) == 0)) return false;
  return true;
}

// The exclusion test of marks 1 and 2 for the block in the state: 2 for a stream
// that leaves (above) in states 3 to 10; 1 for a stream that does not; for other
// types 1 when the block code is -G or -9998, or, for a unit-operation block, -1
// or -5; else 0.
int64_t Model::ExcludedTest(const MBlock& b, int64_t state) const {
  if (b.type == 15) {
    const int64_t source = hier::Get(b.h, 2), dest = hier::Get(b.h, 3);
    if (source == 0 && dest == 0) return 0;  // flag word 12 is 0; names never start with '$'
    if (!Leaves(b)) return 0;
    return state >= 3 && state <= 10 ? 2 : 1;
  }
  if (b.code == -kG || b.code == -9998) return 1;
  if (b.type == 1 && (b.code == -1 || b.code == -5)) return 1;
  return 0;
}

// ---- the words the model expects ------------------------------------------------------

void Model::Ask(int i, bool edit, const std::string& why) {
  MBlock& b = blocks_[static_cast<std::size_t>(i)];
  (edit ? b.editAsked : b.valueAsked) = ++clock_;
  b.askedBy = why;
  Words w;
  if (!ReadWords(b.h, &w)) return;
  Log("asked of " + b.name + " " + Text(w) + ": " + why);
  // Asked of an excluded block whose change was tried later (pending action 1).
  if (w.p == 1 && HeldOf(w.s) == Held::kExcluded) b.triedLaterExcluded = clock_;
}

void Model::CheckCurrent(int i, Words w, const std::string& where) {
  MBlock& b = blocks_[static_cast<std::size_t>(i)];
  if (b.editAsked < 0 && b.valueAsked < 0) return;
  const bool current = (w.s == 3 || w.s == 14 || w.s == 15) && (w.p == 0 || w.p == 4 || w.p == 5);
  if (!current || Carried(i) || Removing(i)) return;
  // The earliest ask still outstanding.
  const int64_t outstanding =
      b.editAsked < 0 ? b.valueAsked : b.valueAsked < 0 ? b.editAsked : std::min(b.editAsked, b.valueAsked);
  if (!Waits().excludedTriedLater && b.triedLaterExcluded >= outstanding) return;
  if (!Waits().raisedRemovalKept && b.removalRaised >= 0 && b.removalRaised == b.editAsked) return;
  Fail("a block reads current though the last change asked of it did not go out, answered 0, after the mark",
       b.name + " (type " + std::to_string(b.type) + ") reads " + Text(w) + " " + where + "; " +
           (b.editAsked >= 0 ? "an edit or an addition" : "a value change") + " asked by " + b.askedBy);
  b.editAsked = b.valueAsked = -1;  // told once
}

bool Model::Carried(int i) const {
  for (const CallOut* c : calls_)
    for (const CallEntry& e : c->entries)
      if (c->step != 0 && e.index == i && e.gen == blocks_[i].gen) return true;
  return false;
}

bool Model::HeaderCarriedForOther(const std::string& f, int64_t h, int i, int gen) const {
  for (const CallOut* c : calls_)
    if (c->step != 0 && c->function == f)
      for (const CallEntry& e : c->entries)
        if (e.hdr == h && (e.index != i || e.gen != gen)) return true;
  return false;
}

bool Model::HeldByCall(int i) const {
  for (const CallOut* c : calls_)
    if (c->step != 0 && c->step != kStepAdd)
      for (const CallEntry& e : c->entries)
        if (e.index == i && !e.overtaken) return true;
  return false;
}

const CallOut* Model::AdditionMayHold(int i, bool anyItem) const {
  for (const CallOut* c : calls_)
    if (c->step == kStepAdd)
      for (const CallEntry& e : c->entries)
        if (e.index == i && (anyItem || e.gen == blocks_[i].gen) && !e.overtaken) return c;
  return nullptr;
}

bool Model::Removing(int i) const {
  const MBlock& b = blocks_[i];
  // One the model's operation makes, until its smeo_deleteblks returned (a window
  // follows), or, when nothing went out, until the operation ends.
  if (auto it = modelRemovals_.find(i);
      it != modelRemovals_.end() && it->second.block == i && it->second.gen == b.gen && !it->second.recorded)
    return true;
  for (const CallOut* c : calls_)
    for (const Removal& r : c->removals)
      if (r.block == i && r.gen == b.gen) return true;
  for (const Window& w : windows_)
    if (w.block == i && w.gen == b.gen) return true;
  return false;
}

void Model::CheckWords(int i, Words w, const std::string& where) {
  MBlock& b = blocks_[i];
  CheckCurrent(i, w, where);
  if (!b.exact) return;
  const bool pinned = Carried(i) || Removing(i);
  if (w == b.e || (!pinned && !b.strict && Settle(b, w) == Settle(b, b.e))) {
    // The words read ask what the model's do: the events after this one apply to
    // them.
    b.e = w;
    if (!pinned) b.strict = false;
    return;
  }
  std::ostringstream d;
  d << b.name << " (type " << b.type << ") reads " << Text(w) << " " << where << ", the model expects "
    << Text(b.e) << " after " << b.why;
  if (pinned) {
    // Rule 2: nothing but the marks made meanwhile moves it.
    Fail("rule 2: a block its call carries, or whose removal is out, moved other than its marks", d.str());
  } else if (b.strict) {
    Fail("words other than the rules make of the last event", d.str());
  } else {
    d << "; settled " << Text(Settle(b, w)) << " against " << Text(Settle(b, b.e));
    Fail("words that ask for other than the engine asked", d.str());
  }
  Expect(i, w, "the failure above");
  b.strict = pinned;
}

void Model::Observe(const std::string& where, const CallOut* skip) {
  // A reset's expectations are those after it (OpReset).
  if (resetting_) return;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    MBlock& b = blocks_[i];
    // A block no header names is read by its item (rule 9).
    if (!b.filed) continue;
    bool skipped = false;
    if (skip != nullptr && skip->step != 0)
      for (const CallEntry& e : skip->entries) skipped = skipped || e.index == static_cast<int>(i);
    if (skipped) continue;
    Words w;
    if (!BlockWords(b, &w)) {
      Fail(Live(b) ? "a filed block's header and item do not name each other" : "a filed block's item lost",
           b.name);
      b.exact = false;
      continue;
    }
    CheckWords(static_cast<int>(i), w, where);
  }
  for (MGlobal& g : globals_) {
    if (!g.linked) continue;
    const int64_t f = g.Flag();
    if (!g.capable) {
      // Not EO-capable: every update marks it not added (3).
      if (f != 0 && f != 3) Fail("a reaction that cannot be added", g.name + " flag " + std::to_string(f));
      continue;
    }
    if (g.exact && f != g.g) {
      Fail("a global object's flag other than its last addition or removal left",
           g.name + " flag " + std::to_string(f) + " " + where + ", the model expects " + std::to_string(g.g) +
               " after " + g.why);
      g.g = static_cast<int>(f);
    }
  }
}

void Model::CloseWindow(std::size_t k, bool raised) {
  const Window w = windows_[k];
  windows_.erase(windows_.begin() + static_cast<std::ptrdiff_t>(k));
  MBlock& b = blocks_[w.block];
  if (w.cleanupDue && Frees(w.cleanupHdr) == w.cleanupFrees)
    Fail("a request dropped", "CleanupCustomRxn of " + b.name + " after its removal");
  // Action 5 moves the pending action by its table once the removal returned: on the
  // item through the header that names it then (rule 9), or, when none does, on the
  // block the removal's header names then, unless the engine freed it (a block moved
  // meanwhile).
  if (w.tableDue && !raised && Live(b) && (b.gen == w.gen || (b.h == w.hdr && Frees(w.hdr) == w.frees)))
    ExpectTableMark(w.block, 5, "action 5's table after its removal");
}

void Model::CloseWindows(int depth, bool raised) {
  for (std::size_t k = windows_.size(); k-- > 0;)
    if (windows_[k].depth >= depth) CloseWindow(k, raised);
}

// ---- operations ---------------------------------------------------------------------

// Runs an operation; a raise out of a sibling function passes through the library
// to here (the operation is left as the raise left it). Any other exception is a
// failure of the seed. Once it is done (after: what the operation itself notes
// then), the removals it made are over, and every block and global object reads as
// the model expects.
bool Model::Guarded(const std::string& what, const std::function<void()>& op,
                    const std::function<void(bool raised)>& after) {
  Log(what);
  bool raised = false;
  try {
    op();
  } catch (const SiblingRaise&) {
    raised = true;
  } catch (const std::exception& e) {
    Fail("an operation raised", what + ": " + e.what());
  }
  // A thread a hook started inside a removal the operation made waits until now.
  if (late_ && late_->depth >= depth_) JoinLate();
  CloseWindows(depth_, raised);
  // The edit steps the operation's calls made are over.
  for (auto it = edit14Due_.begin(); it != edit14Due_.end();)
    it = it->second.depth >= depth_ ? edit14Due_.erase(it) : std::next(it);
  if (after) after(raised);
  CheckOwed(depth_, raised);
  AfterBlocksWent();
  Observe("after " + what);
  return raised;
}

void Model::OnThread(const std::function<void()>& call) {
  std::exception_ptr raised;
  ++threadDepth_;
  std::thread thread([&] {
    try {
      call();
    } catch (...) {
      raised = std::current_exception();
    }
  });
  thread.join();
  --threadDepth_;
  if (raised) std::rethrow_exception(raised);
}

// kxBlkHdr_MarkAction of a block (or, for actions 5 and 7, sometimes of a
// container) with the update flag or without. What the mark writes, from the words
// just before it: action 6 state 0 and pending 0, 8 state 16 (the engine saying the
// form lost the block: the double is told out); 5 takes a block above state 2 out of
// the EO form (rule 6: 2), its pending action then moved by the table; 1 (streams)
// and 2 first ask the exclusion test (1: nothing; 2: the stream leaves the EO form,
// rule 6: 0, pending 0); 7 marks the block's container; actions 0 to 5 move the
// pending action by the marking table, and with the update flag, when it changed,
// start the block's own update at level 0 (which, while a call carries the block or
// its removal is out, neither classifies nor sends it: rule 2).
void Model::OpMark(int action, int blockIndex, int updateFlag, bool onThread) {
  if (action < 0) action = Pick(9);
  // The engine's word inside a smeo_conn_unapply that may be a block's removal's
  // waits (Waiting::engineWordInCalls).
  if ((action == 6 || action == 8) && inUnapply_ > 0 && !Waits().engineWordInUnapply) return;
  const int64_t update = updateFlag >= 0 ? updateFlag : Chance(50) ? 1 : 0;
  auto mark = [&](int64_t h) {
    if (!onThread) return kxBlkHdr_MarkAction(h, action, update);
    int64_t rc = -1;
    OnThread([&] { rc = kxBlkHdr_MarkAction(h, action, update); });
    return rc;
  };
  const std::string from = onThread ? " (from a thread)" : "";
  if (blockIndex < 0 && (action == 5 || action == 7) && Chance(25)) {
    std::vector<int> cs = LiveCntrs();
    const int c = cs[Pick(static_cast<int>(cs.size()))];
    // A container's removal from its parent's EO form names the container; the
    // blocks in it keep their words.
    const int64_t h = cntrs_[c].h;
    if (action == 7) cntrs_[c].structMark = ++clock_;
    Guarded("mark container " + cntrs_[c].name + " action " + std::to_string(action) + from, [&] { mark(h); });
    return;
  }
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = blockIndex >= 0 ? blockIndex : live[Pick(static_cast<int>(live.size()))];
  const int64_t h = blocks_[i].h;
  const int gen = blocks_[i].gen;
  Words w;
  if (!ReadWords(h, &w)) {
    Fail("a filed block's header and item do not name each other", blocks_[i].name);
    return;
  }
  CheckWords(i, w, "before a mark");
  std::ostringstream what;
  what << "mark " << blocks_[i].name << " action " << action << " update " << update << " " << Text(w) << from;
  // A change of the EO form asked: an edit (action 1 on a block the exclusion test
  // lets the table mark), a value change (action 2, likewise), a removal and
  // addition again (action 5).
  // (Action 5 on a block whose removal is under way is refused, 11: it asks nothing;
  // inside a smeo_conn_unapply the model cannot tell whether one is.)
  const bool asks = (action == 5 && !Removing(i) && inUnapply_ == 0) ||
                    ((action == 1 || action == 2) &&
                     (action == 2 || blocks_[i].type == 15 ? ExcludedTest(blocks_[i], w.s) : 0) == 0);
  if (asks) Ask(i, action != 2, what.str());
  // An exclusion asked takes the place of what was asked before, action 0 takes
  // back what the pending action asked (the marking table: what the state asks
  // stays, which the model no longer tells apart), and action 6 all (the engine:
  // the form does not hold the block, and nothing is asked).
  if ((action == 3 && kMarkAction[3][w.p] == 4) || action == 0 || action == 6)
    blocks_[i].editAsked = blocks_[i].valueAsked = -1;
  // The engine's word on a block a step's call carries: noted on the call.
  if (action == 6 || action == 8)
    for (CallOut* c : calls_)
      if (c->step != 0)
        for (CallEntry& ce : c->entries)
          if (ce.index == i && ce.gen == gen) ce.engineWord = true;
  // A removal of it may be under way that the model cannot see: one of the
  // library's whose smeo_conn_unapply is out.
  if (inUnapply_ > 0) {
    // A removal of it may be under way that the model cannot see (one of the
    // library's, whose smeo_conn_unapply is out): the model follows the block again
    // once it reads its words (a removal this mark makes is noted, not followed).
    if (action == 6 || action == 8) vxsib::TellForm(static_cast<int32_t>(h), vxsib::Standing::kOut);
    if (action == 7) cntrs_[blocks_[i].cntr].structMark = ++clock_;
    blocks_[i].exact = false;
    Touch(i);
    const bool leaves = (action == 1 || action == 2) && ExcludedTest(blocks_[i], w.s) == 2;
    const bool registers =
        !Removing(i) &&
        ((action == 5 && ((w.s > 2 && w.s != 11 && w.s != 12 && w.s != 16) || AdditionMayHold(i, true) != nullptr ||
                          HeldByCall(i))) ||
         leaves);
    if (registers)
      modelRemovals_[i] = {i, gen, action == 5 ? RemovalKind::kMark5 : RemovalKind::kStreamMark, w,
                           action == 5 ? 2 : 0, action != 5, false, false, h, Frees(h)};
    Guarded(
        what.str() + " (inside a smeo_conn_unapply)", [&] { mark(h); },
        [&](bool) {
          if (registers) modelRemovals_.erase(i);
        });
    return;
  }
  const bool removing = Removing(i);
  Expect(i, w, what.str());
  int64_t expectRc = 0;  // -1: not known
  bool table = false;
  bool registers = false;
  Removal removal;
  switch (action) {
    case 6:
    case 8:
      Expect(i, {action == 6 ? 0 : 16, action == 6 ? 0 : w.p}, what.str());
      vxsib::TellForm(static_cast<int32_t>(h), vxsib::Standing::kOut);
      break;
    case 7:
      cntrs_[blocks_[i].cntr].structMark = ++clock_;
      break;
    case 1:
    case 2: {
      const int64_t ex = action == 2 || blocks_[i].type == 15 ? ExcludedTest(blocks_[i], w.s) : 0;
      if (ex == 0) {
        table = true;
      } else {
        expectRc = 1;
        // Rule 6: a stream that leaves the EO form reads 0, its pending action
        // cleared (unless its removal is under way: that one records it).
        if (ex == 2 && !removing) {
          registers = true;
          removal = {i, gen, RemovalKind::kStreamMark, w, 0, true, true};
        }
      }
      break;
    }
    case 5:
      // A block in the form, or whose addition is out (the form may hold it once
      // the addition returns; the removal stands over its answer: rules 1, 6), or
      // that another step call carries (the form holds it whatever the engine said).
      if (w.s > 2 || AdditionMayHold(i, true) != nullptr || HeldByCall(i)) {
        if (removing) {
          // A removal of it under way: nothing sent, nothing written.
          expectRc = 11;
        } else if ((w.s == 11 || w.s == 12 || w.s == 16) && AdditionMayHold(i, true) == nullptr && !HeldByCall(i)) {
          // Nothing goes out for a block of unknown standing, nor for one the
          // engine said the form does not hold (16): rule 6, it reads 2 all the
          // same, its pending action then moved by the table.
          Expect(i, {2, w.p}, what.str());
          w = {2, w.p};
          table = true;
        } else {
          // Rule 6: it reads 2 once its removal went out.
          registers = true;
          removal = {i, gen, RemovalKind::kMark5, w, 2, false, true};
        }
      } else {
        table = true;
      }
      break;
    default:
      table = true;
      break;
  }
  // The block's own update (level 0), which the mark starts when it changed the
  // pending action.
  bool updates = false;
  if (table) {
    const int np = kMarkAction[action][w.p];
    if (np != w.p) {
      Expect(i, {w.s, np}, what.str());
      if (update != 0) expectRc = -1;  // the update's answer
      updates = update != 0 && !onThread;
    }
  }
  if (registers) {
    removal.hdr = h, removal.frees = Frees(h);
    modelRemovals_[i] = removal;
    expectRc = action == 5 ? -1 : 1;
  }
  int64_t rc = -1;
  if (updates) BeginUpdate(blocks_[i].cntr, i, 0, false);
  const bool raised = Guarded(
      what.str(),
      [&] {
        rc = mark(h);
        // What an update that left its work undone owed is not asked.
        if (updates && rc != 0) std::erase_if(owed_, [&](const Owed& o) { return o.depth >= depth_; });
      },
      [&](bool raised) {
        if (!registers) return;
        const Removal r = modelRemovals_[i];
        modelRemovals_.erase(i);
        MBlock& b = blocks_[i];
        if (!raised && !r.recorded && b.filed && b.gen == gen) {
          // Nothing went out: the block reads as the removal leaves it all the same,
          // on its item whatever header names it now (rule 9), and action 5's table
          // then moves it through that header.
          Expect(i, RemovalLeaves(r.before, b.e, r.after, r.clear), what.str() + ", nothing sent");
          if (action == 5 && Live(b)) ExpectTableMark(i, 5, "action 5's table after its removal");
        }
        // An action 5 whose removal raised before it went out (the item keeps its
        // words, whatever header names it: rule 9).
        if (raised && !r.recorded && action == 5 && b.filed && b.gen == gen) b.removalRaised = b.editAsked;
      });
  if (updates) updates_.pop_back();
  MBlock& b = blocks_[i];
  if (!raised && expectRc >= 0 && rc != expectRc && Live(b) && b.gen == gen)
    Fail("a mark answered other than the rules say",
         what.str() + " answered " + std::to_string(rc) + ", the model expects " + std::to_string(expectRc));
}

void Model::OpExclusion() {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = live[Pick(static_cast<int>(live.size()))];
  OpMark(1, i);
  if (Live(blocks_[i])) OpMark(3, i);
}

// kxHier_RemoveItem of a block, or a move: removed from its container and filed
// anew in another whose mode enables its type (a new item, state 0). The removal
// from the EO form it sends is recorded where it went out (rule 6): a block the
// store keeps after all (a later call of the removal raised) reads 2 when its state
// asked a change, else 0, with its pending action. A block whose addition is out
// gets its removal all the same. A move whose block's header a hook freed during
// the removal is a removal.
void Model::OpRemoveItem(bool move, int blockIndex) {
  std::vector<int> cand;
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (move ? Live(blocks_[i]) : blocks_[i].filed) cand.push_back(static_cast<int>(i));
  if (cand.empty()) return;
  const int i = blockIndex >= 0 ? blockIndex : cand[Pick(static_cast<int>(cand.size()))];
  if (blocks_[i].retained) {
    // Only detached: the item stays filed and keeps its words, nothing goes out
    // (rule 9); a block whose removal is under way is left to it (11). The engine
    // moves no retained block.
    MBlock& b = blocks_[i];
    const bool removing = Removing(i);
    const bool unseen = inUnapply_ > 0;
    int64_t rc = -1;
    Guarded("remove " + b.name + ", retained", [&] {
      rc = kxHier_RemoveItem(cntrs_[b.cntr].h, b.name.c_str(), b.type);
      if (rc == 0) b.detached = true;
    });
    Log("remove " + b.name + " answered " + std::to_string(rc));
    if (!unseen && rc != (removing ? 11 : 0))
      Fail("a retained block's detachment answered other than the rules say",
           b.name + " answered " + std::to_string(rc) + (removing ? ", its removal under way" : ""));
    return;
  }
  int to = -1;
  if (move) {
    std::vector<int> tos;
    for (int c : LiveCntrs())
      if (c != blocks_[i].cntr) {
        const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
        if (std::find(types.begin(), types.end(), blocks_[i].type) != types.end()) tos.push_back(c);
      }
    if (tos.empty()) return;
    to = tos[Pick(static_cast<int>(tos.size()))];
  }
  const std::string name = blocks_[i].name;
  const int64_t h = blocks_[i].h;
  const int gen = blocks_[i].gen;
  const int64_t cntr = cntrs_[blocks_[i].cntr].h;
  const int type = blocks_[i].type;
  // A block no header names is removed as any other (rule 9), by its item.
  Words w;
  const bool live = blocks_[i].filed && BlockWords(blocks_[i], &w);
  const bool removing = live && Removing(i);
  const bool unseen = inUnapply_ > 0;
  const bool adding = live && AdditionMayHold(i) != nullptr;
  if (live) {
    CheckWords(i, w, "before its removal from the store");
    Expect(i, w, "its removal from the store");
    // Inside a smeo_conn_unapply a removal of it the model cannot see may be under
    // way: it follows the block again once it reads its words.
    if (unseen) blocks_[i].exact = false;
    if (!removing)
      modelRemovals_[i] = {i,     gen,   RemovalKind::kStore, w, AsksChange(w.s) ? 2 : 0, false, !unseen,
                           false, Live(blocks_[i]) ? h : 0, Frees(h), Live(blocks_[i])};
  }
  const bool registered = live && !removing;
  int64_t rc = -1;
  const std::string what = (move ? "move " : "remove ") + name + (move ? " to " + cntrs_[to].name : "");
  bool sent = false;
  Guarded(what, [&] {
    rc = kxHier_RemoveItem(cntr, name.c_str(), type);
    // The entry found is removed, held by its handle, even when a call out of its
    // removal renamed it.
    if (rc == 0 && !move && blocks_[i].filed) {
      blocks_[i].filed = false;
      blocks_[i].removed = true;
    }
    if (rc != 0 || !move) return;
    blocks_[i].filed = false;
    // A hook that freed the header inside the removal leaves nothing to file: the
    // engine files no handle it freed (another record may have it by now), so the
    // move ends as a removal. The header a hook filed on the item in its place is
    // the one the engine files.
    if (blocks_[i].freed || blocks_[i].detached || !cntrs_[to].live ||
        kxHier_AddBlk(cntrs_[to].h, name.c_str(), type, blocks_[i].h) != 0) {
      blocks_[i].removed = true;
      return;
    }
    MBlock& m = blocks_[i];
    m.filed = true;
    m.cntr = to;
    m.item = Item(m.h);
    ++m.gen;
    Expect(i, {0, 0}, "filed anew");
  }, [&](bool) {
    if (auto it = modelRemovals_.find(i); registered && it != modelRemovals_.end()) {
      sent = it->second.recorded;
      modelRemovals_.erase(it);
    }
  });
  Log(what + " answered " + std::to_string(rc));
  if (unseen) return;
  // A removal of it under way: kxHier_RemoveItem answers 11 and changes nothing.
  if (removing && rc != 11)
    Fail("a removal from the store of a block whose removal is under way", what + " answered " + std::to_string(rc));
  // Rule 6: a block that leaves the store while its addition is out is removed from
  // the EO form all the same.
  if (adding && rc == 0 && !sent) Fail("rule 6: a block left the store while its addition was out, no removal sent", what);
}

// A block renamed. The double finds a block by the name the library gives it at
// each removal, so nothing is told to it. A removal from the EO form reads the
// block's name before its first call out: no block is renamed while its removal
// may be under way (the double would not find it by the name the removal sends).
void Model::OpRename(int which) {
  if (inUnapply_ > 0) return;
  std::vector<int> live, cand;
  LiveBlocks(&live);
  for (int i : live)
    if (!Removing(i)) cand.push_back(i);
  if (cand.empty()) return;
  MBlock& b = blocks_[which >= 0 ? which : cand[Pick(static_cast<int>(cand.size()))]];
  const std::string old = b.name, fresh = FreshName(b.type == 15 ? 'S' : 'B');
  Guarded("rename " + old + " " + fresh, [&] {
    if (kxHier_RenItem(cntrs_[b.cntr].h, old.c_str(), b.type, fresh.c_str()) != 0) return;
    PutName(b.h, kNameAt, fresh.c_str());
    if (b.type == 15) PutName(b.h, 5, fresh.c_str());
    b.formerNames.push_back(b.name);
    b.name = fresh;
  });
}

// The engine frees a block's header while it is filed: the block is sent no more.
void Model::OpFreeHeader(int which) {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = which >= 0 ? which : live[Pick(static_cast<int>(live.size()))];
  Log("free header of " + blocks_[i].name);
  int64_t h = blocks_[i].h;
  HeaderFreed(h);
  DMS_ATFREE(&h);
  AfterBlocksWent();
}

void Model::HeaderFreed(int64_t h) {
  ++frees_[h];
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].h == h && !blocks_[i].freed) {
      blocks_[i].freed = true;
      Touch(static_cast<int>(i), true);
    }
  byHandle_.erase(h);
}

int64_t Model::NewHeader(int i) {
  const MBlock& b = blocks_[static_cast<std::size_t>(i)];
  const int64_t h = NewRecord(kHeaderWords);
  if (b.type == 15) {
    PutName(h, 5, b.name.c_str());
    SetEnds(h, b.ends[0], b.ends[1]);
  } else {
    hier::Set(h, 5, kCodeAt - 4);
  }
  hier::Set(h, 7, kNameAt);
  PutName(h, kNameAt, b.name.c_str());
  if (b.code != 0) SetCode(h, b.code);
  // The engine's streams at the block name it by its new header.
  for (MBlock& s : blocks_)
    for (int end = 0; end < 2; ++end)
      if (s.type == 15 && (end == 0 ? s.source : s.dest) == i) {
        s.ends[end] = h;
        if (!s.freed) hier::Set(s.h, 2 + end, h);
      }
  return h;
}

int Model::OpRenew(int which, std::mt19937* rng, bool complete) {
  std::mt19937& r = rng != nullptr ? *rng : renewRng_;
  // Inside a smeo_conn_unapply the model does not know yet which block a removal
  // is of, whose header it reads to clean up after it: the engine renews nothing.
  if (!renewals_ || inUnapply_ > 0) return -1;
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return -1;
  const int i = which >= 0 ? which : live[static_cast<std::size_t>(Pick(r, static_cast<int>(live.size())))];
  if (!Live(blocks_[i])) return -1;
  MBlock& b = blocks_[i];
  const bool detach = b.retained && Pick(r, 100) < 80;
  const bool free = !detach || Pick(r, 100) < 40;
  const bool removing = Removing(i);
  int64_t rc = 0;
  const std::string what = (detach ? "detach " : "free the header of ") + b.name +
                           (detach && free ? " and free its header" : "") + (detach ? "" : " without detaching it") + " (" +
                           std::to_string(b.h) + ")";
  Guarded(what, [&] {
    if (detach) {
      // Only detached (kxHier_RemoveItem of an item with a retain word): nothing goes
      // out, and the item keeps its words. One whose removal is under way is left
      // to it (11).
      rc = kxHier_RemoveItem(cntrs_[b.cntr].h, b.name.c_str(), b.type);
      if (rc != 0) return;
      b.detached = true;
      Touch(i, true);
    }
    if (free) {
      int64_t h = b.h;
      HeaderFreed(h);
      DMS_ATFREE(&h);
    }
  });
  if (rc != (detach && removing ? 11 : 0)) {
    Fail("a retained block's detachment answered other than the rules say",
         b.name + " answered " + std::to_string(rc) + (removing ? ", its removal under way" : ""));
    return -1;
  }
  if (rc != 0) return -1;
  if (depth_ > 0) Meet(kRenewalInCall);
  NoteRenewed(i);
  if (complete || Pick(r, 100) < 60) OpComplete(i, false, &r);
  return i;
}

void Model::OpComplete(int which, bool all, std::mt19937* rng) {
  std::mt19937& r = rng != nullptr ? *rng : renewRng_;
  std::vector<int> cand;
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (Headless(blocks_[i]) && (which < 0 || which == static_cast<int>(i))) cand.push_back(static_cast<int>(i));
  if (cand.empty()) return;
  if (!all) cand = {cand[static_cast<std::size_t>(Pick(r, static_cast<int>(cand.size())))]};
  for (const int i : cand) {
    MBlock& b = blocks_[i];
    if (!Headless(b)) continue;
    // Its own header while the engine did not free it (at times), else a new one.
    const bool same = !b.freed && (all || Pick(r, 100) < 50);
    const bool freeOld = !same && !b.freed && Pick(r, 100) < 50;
    const int64_t old = b.h;
    int64_t rc = -1;
    Guarded(std::string("complete ") + b.name + (same ? " with its header" : " with a new header") +
                (freeOld ? ", its old header freed" : ""),
            [&] {
              const int64_t h = same ? old : NewHeader(i);
              if (!same) Log("  the new header: " + std::to_string(h));
              rc = kxHier_AddBlk(cntrs_[b.cntr].h, b.name.c_str(), b.type, h);
              if (rc != 0) return;
              if (!same) {
                // The old header, detached, is the engine's to keep or free.
                if (!b.freed) {
                  byHandle_.erase(old);
                  if (freeOld) {
                    int64_t f = old;
                    HeaderFreed(f);
                    DMS_ATFREE(&f);
                  }
                }
                b.h = h;
                byHandle_[h] = i;
              }
              b.freed = b.detached = false;
              Touch(i, true);
              if (Item(h) != b.item) Fail("model", b.name + " completed on another item");
            });
    if (rc != 0) Fail("a block's completion answered other than 0", b.name + " answered " + std::to_string(rc));
    if (depth_ > 0) Meet(kRenewalInCall);
    NoteRenewed(i);
  }
}

void Model::NoteRenewed(int i) {
  for (UserCleanups& walk : userCleanups_)
    if (std::find(walk.listed.begin(), walk.listed.end(), i) != walk.listed.end()) walk.renewed.insert(i);
}

// A sub-container deleted (kxHier_DeleteHier) with all below it, mostly after its
// removal from its parent's EO form (action 5 on the container).
void Model::OpDeleteCntr(int which) {
  std::vector<int> cand;
  for (int c : LiveCntrs())
    if (c != 0) cand.push_back(c);
  if (cand.empty()) return;
  const int c = which >= 0 ? which : cand[Pick(static_cast<int>(cand.size()))];
  const int64_t h = cntrs_[c].h;
  Guarded("delete container " + cntrs_[c].name, [&] {
    if (Chance(70)) kxBlkHdr_MarkAction(h, 5, 0);
    if (!cntrs_[c].live) return;
    // What was posted until now was posted while the container was there.
    CheckStatusEntries(vxeo::Trace());
    vxeo::TraceClear();
    if (kxHier_DeleteHier(h) != 0) return;
    std::vector<int> gone{c};
    for (std::size_t k = 0; k < gone.size(); ++k)
      for (std::size_t d = 0; d < cntrs_.size(); ++d)
        if (cntrs_[d].live && cntrs_[d].parent == gone[k]) gone.push_back(static_cast<int>(d));
    for (int g : gone) {
      deletedNames_.insert(DottedName(g));
      cntrs_[g].live = false;
      for (MBlock& b : blocks_)
        if (b.cntr == g && b.filed) b.filed = false, b.inDeletedCntr = true;
    }
  });
}

std::string Model::DottedName(int c) const {
  std::string name;
  for (; c >= 0 && cntrs_[c].parent >= 0; c = cntrs_[c].parent) name = cntrs_[c].name + (name.empty() ? "" : ".") + name;
  return name;
}

// Every status entry posted since the trace was last read names a container that
// is there (rule 8: a container that went has nothing reported under its name), and
// no block that no header names (rule 9). The model renews blocks only between the
// reads of the trace (at each call out, and after each operation): a block no
// header names now was so when the entry was posted.
void Model::CheckStatusEntries(const std::vector<vxeo::TraceEntry>& entries) {
  for (const vxeo::TraceEntry& e : entries) {
    if (e.function != "DMS_EOSTATUS" && e.function != "DMS_EOSTATUSML") continue;
    if (e.texts.size() < 2 || e.ints.size() < 4) continue;
    std::string name = e.texts[0].substr(0, static_cast<std::size_t>(std::clamp<int64_t>(e.ints[1], 0, 8)));
    name.erase(name.find_last_not_of(' ') + 1);
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      const MBlock& b = blocks_[i];
      if (b.name != name || b.type != e.ints[0]) continue;
      if (Headless(b))
        Fail("rule 9: a status entry posted for a block no header names",
             b.name + " (type " + std::to_string(b.type) + ", state " + std::to_string(e.ints[2]) + ")");
      else if (Live(b) && e.function == "DMS_EOSTATUS")
        NoteSentTo("status", static_cast<int>(i), b, -1);
    }
    if (!Waits().noStatusUnderDeleted || deletedNames_.empty()) continue;
    const std::string cntr = e.texts[1].substr(0, static_cast<std::size_t>(std::max<int64_t>(0, e.ints[3])));
    if (deletedNames_.count(cntr) != 0)
      Fail("rule 8: a status entry posted under a container that went",
           e.texts[0] + " under " + cntr + " (state " + std::to_string(e.ints[2]) + ")");
  }
}

void Model::OpAddBlock() {
  std::vector<int> cs = LiveCntrs();
  const int c = cs[Pick(static_cast<int>(cs.size()))];
  const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
  const int type = types[Pick(static_cast<int>(types.size()))];
  Guarded("add block in " + cntrs_[c].name, [&] { NewBlock(c, type == 15 ? 1 : type, Chance(30)); });
}

// kxGlb_delete of a global object; a drop also unlinks it from the engine's records
// (when its removal went, so that it is gone: not added again). The blocks that use
// a utility are marked with action 1 before any call goes out; those of a reaction
// one at a time, each just before its CleanupCustomRxn (OnCall). A removal of an
// object whose removal is under way does nothing. The object reads 0 once its
// removal went out (RemovalCall). Whatever the calls out did to the store meanwhile,
// a removal that did not raise sent the object's smeo_deleteblks and its status
// (the model frees no global object's record), and a CleanupCustomRxn for each user
// its list named as it began whose header was not freed (a user the list may have
// dropped since, before its turn, is not counted).
void Model::OpGlobalDelete(bool drop, int which) {
  std::vector<int> cand;
  for (std::size_t i = 0; i < globals_.size(); ++i)
    if (globals_[i].linked) cand.push_back(static_cast<int>(i));
  if (cand.empty()) return;
  const int gi = which >= 0 ? which : cand[Pick(static_cast<int>(cand.size()))];
  const int64_t obj = globals_[gi].obj;
  const uint64_t objFrees = Frees(obj);
  const int kind = globals_[gi].kind;
  bool underWay = false;
  for (const auto& [g, d] : globalRemovals_) underWay = underWay || g == gi;
  std::vector<std::pair<int, int>> leaving;  // users whose mark takes them out of the EO form: (block, gen)
  // A utility's users after one that leaves are marked once its removal is done:
  // those the engine's list names as the walk begins.
  std::vector<UtilityMarks::User> later;
  const std::vector<int> listed = ListedUsers(globals_[gi]);
  if (!underWay && kind == 102)
    for (int u : globals_[gi].users) {
      if (!leaving.empty()) {
        const MBlock& b = blocks_[static_cast<std::size_t>(u)];
        if (std::find(listed.begin(), listed.end(), u) != listed.end())
          later.push_back({u, Live(b) ? b.gen : -1, b.h, Frees(b.h)});
        continue;
      }
      if (Live(blocks_[u])) {
        Words w;
        if (!ReadWords(blocks_[u].h, &w)) continue;
        CheckWords(u, w, "before its utility's removal marks it");
        Expect(u, w, "its utility's removal");
        UtilityUserMark(u, w, "its utility's removal", &leaving);
      }
    }
  if (!later.empty()) utilityMarks_.push_back({depth_, gi, later, "its utility's removal", obj, objFrees});
  if (!underWay && (kind == 100 || kind == 102)) userWalks_.push_back(WalkOf(gi));
  globalRemovals_.emplace_back(gi, depth_);
  userCleanups_.push_back({});
  if (kind == 100)
    for (int64_t h : globals_[gi].listed)
      if (const int u = BlockOf(h); u >= 0) {
        userCleanups_.back().listed.push_back(u);
        userCleanups_.back().noted.push_back({h, u, Frees(h)});
      }
  const int sends = globalsSent_[gi];
  bool status = false;
  const bool raised = Guarded(
      std::string(drop ? "drop " : "delete ") + globals_[gi].name,
      [&] {
        kxGlb_delete(obj, kind);
        // The status is the removal's last act: no call out since clears the trace.
        static constexpr int64_t kStatusType[] = {0, 101, 9, 103};
        for (const vxeo::TraceEntry& e : vxeo::Trace())
          if (e.function == "DMS_EOSTATUS" && e.ints.at(0) == kStatusType[kind - 100] && e.ints.at(2) == 5 &&
              e.texts.at(0).substr(0, e.texts.at(0).find(' ')) == globals_[gi].name)
            status = true;
      },
      [&](bool raised) {
        // A removal that raised marked no more.
        if (!raised) ApplyUtilityMarks(depth_);
        std::erase_if(utilityMarks_, [&](const UtilityMarks& m) { return m.depth >= depth_; });
        for (const auto& [u, gen] : leaving) UtilityUserMarked(u, gen, raised, "its utility's removal");
      });
  if (!underWay && (kind == 100 || kind == 102)) userWalks_.pop_back();
  globalRemovals_.pop_back();
  const UserCleanups cleanups = userCleanups_.back();
  userCleanups_.pop_back();
  if (!underWay && !raised) {
    const std::string& name = globals_[gi].name;
    // A utility the engine renewed, freeing the header the removal began with, and
    // then took out of the top: no header names its item and the one noted went, so
    // it is neither removed nor written.
    const bool went = kind == 102 && Frees(obj) != objFrees && !globals_[gi].linked;
    if (!went && globalsSent_[gi] == sends) Fail("a request dropped", "smeo_deleteblks of " + name + " in its removal");
    if (!went && kind != 100 && !status) Fail("a request dropped", "the status 5 of " + name + " in its removal");
    for (int u : cleanups.listed) {
      const auto it = cleanups.sent.find(u);
      const int n = it == cleanups.sent.end() ? 0 : it->second;
      const bool due = !blocks_[u].freed && (listsKeepUnfiled_ || Live(blocks_[u])) && cleanups.renewed.count(u) == 0;
      if ((due && n == 0) || n > 1)
        Fail(n == 0 ? "a request dropped" : "a request sent twice",
             "CleanupCustomRxn of " + blocks_[u].name + " in the removal of " + name + ": " + std::to_string(n));
    }
    for (const auto& [u, n] : cleanups.sent)
      if (std::find(cleanups.listed.begin(), cleanups.listed.end(), u) == cleanups.listed.end())
        Fail("a CleanupCustomRxn nothing asked for", blocks_[u].name + " in the removal of " + name);
  }
  MGlobal& after = globals_[gi];
  if (!drop || !after.linked || after.Flag() != 0) return;
  after.linked = false;
  if (kind == 103) hier::Set(VXS_PARAM_RECORD, 95, 0);
  if (kind == 101) hier::Set(VXS_GLOBAL_RECORD, 184, 0);
  if (kind == 102) kxHier_RemoveItem(top_, after.name.c_str(), 9);
  if (kind == 100) {
    // Out of the reaction chain.
    int64_t prev = 0;
    for (int64_t r = hier::Get(VXS_GLOBAL_RECORD, 196); r != 0; prev = r, r = hier::Get(r, 0))
      if (r == obj) {
        if (prev == 0)
          hier::Set(VXS_GLOBAL_RECORD, 196, hier::Get(r, 0));
        else
          hier::Set(prev, 0, hier::Get(r, 0));
        break;
      }
  }
}

void Model::UtilityUserMark(int u, Words w, const std::string& why, std::vector<std::pair<int, int>>* leaving) {
  MBlock& b = blocks_[u];
  const int64_t ex = b.type == 15 ? ExcludedTest(b, w.s) : 0;
  if (ex == 0) {
    ExpectUserTableMark(u, "action 1 of " + why);
    Ask(u, true, "action 1 of " + why);
  } else if (ex == 2 && !Removing(u)) {
    // Inside a smeo_conn_unapply a removal of it the model cannot see may be under
    // way (then nothing goes out, and nothing is written till that removal goes
    // out): it follows the block again once it reads it, and the removal, inexact,
    // says nothing of its words however often the block was read meanwhile (a
    // nested removal of another utility it uses).
    const bool unseen = inUnapply_ > 0;
    if (unseen) b.exact = false, Touch(u);
    leaving->emplace_back(u, b.gen);
    modelRemovals_[u] = {u, b.gen, RemovalKind::kStreamMark, w, 0, true, !unseen, false, b.h, Frees(b.h)};
  }
}

void Model::UtilityUserMarked(int u, int gen, bool raised, const std::string& why) {
  MBlock& b = blocks_[u];
  const auto it = modelRemovals_.find(u);
  if (it == modelRemovals_.end() || it->second.block != u || it->second.gen != gen) return;
  const Removal r = it->second;
  modelRemovals_.erase(it);
  if (r.recorded) Meet(kUserLeftInOwnMark);
  // Nothing went out: the stream reads as the removal leaves it all the same, on its
  // item whatever header names it (rule 9); or, as a removal of it the model could
  // not see may be under way, as that removal leaves it once it goes out.
  if (raised || r.recorded || !b.filed || b.gen != gen) return;
  if (r.exact && b.exact)
    Expect(u, RemovalLeaves(r.before, b.e, r.after, r.clear), "action 1 of " + why + ", nothing sent");
  else
    b.exact = false, Touch(u);
}

// kxHier_CntrEOUpdate or kxHier_CntrEOUpdateMan (manual or not), level 0 to 2, of
// the top (0 or its handle), a container, or one block (given with its own
// container, the top or another).
void Model::OpUpdate(int which, int howGiven, bool onThread) {
  std::vector<int> cs = LiveCntrs();
  int64_t cntr = 0, block = 0;
  int c = 0, bi = -1;  // the model's indices
  switch (Pick(4)) {
    case 0: cntr = 0; break;
    case 1: cntr = top_; break;
    default: c = cs[Pick(static_cast<int>(cs.size()))], cntr = cntrs_[c].h; break;
  }
  if (which >= 0) c = which, cntr = cntrs_[which].h;
  if (which < 0 && Chance(30)) {
    std::vector<int> live;
    LiveBlocks(&live);
    if (!live.empty()) {
      bi = live[Pick(static_cast<int>(live.size()))];
      const MBlock& b = blocks_[bi];
      block = b.h;
      if (Chance(60)) c = b.cntr, cntr = cntrs_[b.cntr].h;
    }
  }
  const int64_t level = Pick(3);
  const int how = howGiven >= 0 ? howGiven : Pick(3);  // 0 automatic, 1 manual, 2 automatic through the manual form
  std::ostringstream what;
  what << (how == 1 ? "manual" : "automatic") << " update of " << cntr << " block " << block << " level " << level
       << (onThread ? " (from a thread)" : "");
  int64_t rc = 0;
  auto update = [&] {
    if (how == 0)
      rc = kxHier_CntrEOUpdate(cntr, block, level);
    else
      rc = kxHier_CntrEOUpdateMan(cntr, block, level, how == 1 ? 1 : 0);
  };
  if (!onThread) BeginUpdate(c, bi, level, how == 1);
  Guarded(what.str(), [&] {
    if (onThread) {
      OnThread(update);
      return;
    }
    update();
    // What an update that left its work undone owed is not asked.
    if (rc != 0) std::erase_if(owed_, [&](const Owed& o) { return o.depth >= depth_; });
    // Nor what it owed its given block once a call out deleted the container it was
    // given with: deleted before the opening calls ended, nothing is classified (an
    // update of no container), and after, no step goes out under its frame. The
    // block keeps what it asks for the next update, which the words' check follows.
    if (bi >= 0 && !cntrs_[c].live)
      std::erase_if(owed_, [&](const Owed& o) { return o.byItsUpdate && o.depth == depth_; });
  });
  if (!onThread) updates_.pop_back();
}

void Model::UpdateOf(int c, int64_t level, bool manual) {
  const MCntr& cntr = cntrs_[static_cast<std::size_t>(c)];
  BeginUpdate(c, -1, level, manual);
  Guarded(std::string(manual ? "manual" : "automatic") + " update of " + (c == 0 ? std::string("top") : cntr.name) +
              " level " + std::to_string(level),
          [&] { kxHier_CntrEOUpdateMan(cntr.h, 0, level, manual ? 1 : 0); });
  updates_.pop_back();
}

void Model::BeginUpdate(int cntr, int block, int64_t level, bool manual) {
  UpdateUnderWay u{depth_, cntr, block, level, manual, {}};
  if (block >= 0) {
    u.givenGen = blocks_[static_cast<std::size_t>(block)].gen;
    u.givenHeader = blocks_[static_cast<std::size_t>(block)].h;
  }
  // Only the cases of rule 9 read what the blocks were.
  if (itemCases_ && renewals_)
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      Words w;
      if (blocks_[i].filed && BlockWords(blocks_[i], &w)) u.before[static_cast<int>(i)] = {w, blocks_[i].touched};
    }
  updates_.push_back(std::move(u));
}

// kxHier_ResetSync of the top or a container, mode 0 (every state of the tree by
// the reset table) or 1; both mark the global objects not added (0) and the users of
// each utility with action 1. Then the double forgets its form (it held the global
// objects) and is told what the states of the blocks say. Made only between
// operations, never from inside a call.
void Model::OpReset() {
  std::vector<int> cs = LiveCntrs();
  const int c = Chance(50) ? 0 : cs[Pick(static_cast<int>(cs.size()))];
  const int mode = Pick(2);
  std::vector<int> tree{c};
  for (std::size_t k = 0; k < tree.size(); ++k)
    for (std::size_t d = 0; d < cntrs_.size(); ++d)
      if (cntrs_[d].live && cntrs_[d].parent == tree[k]) tree.push_back(static_cast<int>(d));
  const std::string what = "reset " + (c == 0 ? std::string("top") : cntrs_[c].name) + " mode " + std::to_string(mode);
  auto inTree = [&](int i) { return std::find(tree.begin(), tree.end(), blocks_[i].cntr) != tree.end(); };
  // The engine completes the blocks it left without a header first: the double
  // forgets its form below and is told it again by the headers.
  if (renewals_) OpComplete(-1, true);
  // The global objects are reset first: a utility's user that its mark takes out
  // of the EO form (a stream) is reset once it is out, the rest as they stand.
  std::map<int, Words> before;
  for (std::size_t i = 0; i < blocks_.size(); ++i) {
    Words w;
    if (Live(blocks_[i]) && ReadWords(blocks_[i].h, &w)) before[static_cast<int>(i)] = w;
  }
  std::vector<std::pair<int, int>> leaving;
  // Streams that leave and are marked again after: listed again, or, in a tree with
  // sub-containers, by the global objects' reset again on the way into each (the
  // later mark asks the exclusion test once the removal's calls are done).
  std::set<int> relisted;
  for (MGlobal& g : globals_) {
    if (!g.linked || !g.capable) continue;
    g.g = 0;
    g.exact = true;
    g.why = what;
    if (g.kind == 102)
      for (int u : g.users)
        if (before.count(u) != 0) {
          bool marked = false;
          for (const auto& [l, gen] : leaving) marked = marked || l == u;
          if (marked) relisted.insert(u);
          if (!marked) Expect(u, before[u], what);
          UtilityUserMark(u, before[u], what + ": action 1 on a utility's users", &leaving);
          if (!marked) before[u] = blocks_[u].e;
        }
  }
  for (const auto& [i, w] : before) {
    bool out = false;
    for (const auto& [l, gen] : leaving) out = out || l == i;
    if (!out) Expect(i, {inTree(i) && mode == 0 ? kResetState[w.s] : w.s, w.p}, what);
  }
  // The reset's calls out (the streams' removals) make nothing happen, but in the
  // cases of rule 9 the engine's renewal of a later user inside one (ItemTarget):
  // what the model expects of the tree is the reset's, made after them.
  const std::size_t walks = userWalks_.size();
  for (std::size_t g = 0; g < globals_.size(); ++g)
    if (globals_[g].linked && globals_[g].kind == 102) userWalks_.push_back(WalkOf(static_cast<int>(g)));
  const bool hooks = hooksOn_;
  hooksOn_ = false;
  resetting_ = true;
  Guarded(
      what,
      [&] {
        kxHier_ResetSync(c == 0 ? 0 : cntrs_[c].h, mode);
        vxsib::ForgetForm();
        TellFormFromStates();
      },
      [&](bool raised) {
        resetting_ = false;
        for (const auto& [u, gen] : leaving) {
          UtilityUserMarked(u, gen, raised, what);
          const MBlock& b = blocks_[u];
          if (Live(b) && b.gen == gen && b.exact && inTree(u) && mode == 0)
            Expect(u, {kResetState[b.e.s], b.e.p}, what);
          // Out of the form, a stream marked again is left alone by its later mark
          // while it still leaves; a renewal of the block at either end inside the
          // reset's calls may have made the test let the table mark it, at a time
          // the model cannot place: it follows the block again once it reads it.
          if ((relisted.count(u) != 0 || tree.size() > 1) && Live(b) && b.gen == gen && !Leaves(b)) {
            blocks_[static_cast<std::size_t>(u)].exact = false;
            Touch(u);
          }
        }
      });
  userWalks_.resize(walks);
  hooksOn_ = hooks;
}

// Answers per block and function: mostly 0, a failure 1 to 13, 14 on edits, "try
// later" 15 and up; the global objects' additions answer 0 or a failure.
void Model::OpAnswers() {
  Log("answers");
  static const char* const kBlockSteps[] = {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks",
                                            "smeo_updateblocks"};
  for (const MBlock& b : blocks_) {
    if (!Live(b)) continue;
    for (const char* f : kBlockSteps) {
      if (!Chance(25)) continue;
      int32_t code = 0;
      const int r = Pick(10);
      if (r < 4) code = 0;
      else if (r < 6) code = 1 + Pick(13);
      else if (r < 8 && std::strcmp(f, "smeo_editblocks") == 0) code = 14;
      else code = 15 + Pick(3);
      vxsib::SetResult(f, static_cast<int32_t>(b.h), code);
      scripted_.emplace_back(f, static_cast<int32_t>(b.h));
    }
  }
  for (const MGlobal& g : globals_) {
    if (!Chance(30)) continue;
    const int32_t code = Chance(50) ? 0 : 1 + Pick(13);
    if (g.kind == 103 || g.kind == 101) {
      const char* f = g.kind == 103 ? "smeo_addglobalparms" : "smeo_addstreamprice";
      vxsib::SetKeyedAnswer(f, g.obj, code);
      keyed_.emplace_back(f, g.obj);
    } else {
      const char* f = g.kind == 102 ? "smeo_addvelmorautils" : "smeo_addvelmorarxns";
      vxsib::SetResult(f, static_cast<int32_t>(g.obj), code);
      scripted_.emplace_back(f, static_cast<int32_t>(g.obj));
    }
  }
  vxsib::SetUnapplied(Chance(30) ? 1 : 0);
  vxsib::SetAnswer("smeo_queryAutoComp", Chance(20) ? 1 : 0);
}

// How often the hooks make nested operations and raise.
void Model::OpHooks() {
  static constexpr int kNest[] = {0, 5, 15, 30};
  static constexpr int kRaise[] = {0, 0, 3, 8};
  static constexpr int kTarget[] = {0, 10, 25, 50};
  nestPercent_ = kNest[Pick(4)];
  raisePercent_ = kRaise[Pick(4)];
  targetPercent_ = kTarget[Pick(4)];
  Log("hooks nest " + std::to_string(nestPercent_) + "% raise " + std::to_string(raisePercent_) + "% target " +
      std::to_string(targetPercent_) + "%");
}

// After an operation that may have removed blocks: the model notes blocks whose
// containers went, and the engine's user lists keep the blocks still filed.
void Model::AfterBlocksWent() {
  for (MCntr& c : cntrs_)
    if (c.live && !(hier::Has(c.h, 1) && hier::Get(c.h, 0) == -1)) c.live = false;
  for (MBlock& b : blocks_) {
    if (!b.filed) continue;
    if (!cntrs_[b.cntr].live) {
      b.filed = false;
      b.inDeletedCntr = true;
    }
  }
  RewriteUserLists();
}

void Model::RandomOperation(bool nested) {
  // The engine renews a block, or completes one it left without a header, drawn
  // apart (rule 9).
  if (renewals_) {
    const int r = Pick(renewRng_, 100);
    if (r < 6) {
      OpRenew();
      return;
    }
    if (r < 10) {
      OpComplete();
      return;
    }
  }
  // The reload, more resets and global objects' removals, and an update with a
  // later step's block, in the seeds that make the cases of rule 9 (drawn apart).
  if (itemCases_) {
    const int r = ItemPick(100);
    if (r < 5) {
      OpReload();
      return;
    }
    if (r < 15 && renewals_) {
      const int utility = WalkWithLaterUser(102);
      if (!nested && utility >= 0 && ItemChance(70)) {
        OpReset();
        return;
      }
      const int reaction = WalkWithLaterUser(100);
      OpGlobalDelete(false, reaction >= 0 && (utility < 0 || ItemChance(50)) ? reaction : utility);
      return;
    }
    if (r < 19 && renewals_) {
      OpLaterStep();
      return;
    }
  }
  struct Weighted {
    int weight;
    std::function<void()> op;
  };
  const std::vector<Weighted> ops = {
      {30, [&] { OpMark(); }},
      {8, [&] { OpExclusion(); }},
      {5, [&] { OpRemoveItem(false); }},
      {4, [&] { OpRename(); }},
      {3, [&] { OpRemoveItem(true); }},
      {2, [&] { OpFreeHeader(); }},
      {2, [&] { OpDeleteCntr(); }},
      {3, [&] { OpAddBlock(); }},
      {4, [&] { OpGlobalDelete(false); }},
      {1, [&] { OpGlobalDelete(true); }},
      {25, [&] { OpUpdate(); }},
      {nested ? 0 : 1, [&] { OpReset(); }},
      {nested ? 0 : 8, [&] { OpAnswers(); }},
      {nested ? 0 : 4, [&] { OpHooks(); }},
  };
  int total = 0;
  for (const Weighted& w : ops) total += w.weight;
  int r = Pick(total);
  for (const Weighted& w : ops) {
    if (r < w.weight) {
      w.op();
      return;
    }
    r -= w.weight;
  }
}

// ---- the hooks ------------------------------------------------------------------------

// The hook of every double's function: reads the call from the trace (recorded just
// before the hook runs), checks that it goes for containers and blocks that are
// still there and for requests the engine asked, checks every block and global
// object, and then, up to three deep, makes operations from inside the call, and
// sometimes raises. What the call's answers write is expected once it returns.
void Model::OnCall(const char* function, bool mayRaise) {
  std::vector<vxeo::TraceEntry> entries = vxeo::Trace();
  vxeo::TraceClear();
  CheckStatusEntries(entries);
  const vxeo::TraceEntry* e = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->function == function) {
      e = &*it;
      break;
    }
  if (e == nullptr) {
    Fail("model", std::string("no trace entry for ") + function);
    return;
  }
  const std::string f = function;
  CallOut call;
  call.function = f;
  call.depth = depth_;
  call.seq = ++clock_;
  // On a thread a hook started, only the mark or the update it was started for
  // acts: what else a caller on another thread does is not the block's call's.
  const bool acts = hooksOn_ && threadDepth_ == 0;
  bool raising = acts && mayRaise && depth_ < 3 && Chance(raisePercent_);
  // A call that takes its container's structural mark as it goes out (the
  // reprocessing, a removal from the container's EO form, an edit or an addition
  // step, the global objects' additions for the top) raises now and then while the
  // mark is set, so that the mark is given back.
  if (!raising && acts && mayRaise && depth_ < 3 && e->library.rfind("vxsync", 0) == 0 &&
      (f == "smeo_conn_reprocess" || f == "smeo_deleteblks" || f == "smeo_editblocks" || f == "smeo_addvelmorablks" ||
       f == "smeo_addglobalparms" || f == "smeo_addstreamprice" || f == "smeo_addvelmorautils" ||
       f == "smeo_addvelmorarxns")) {
    const int c = CntrOfFrame(e->ints.at(0));
    const bool ownBlocks = f != "smeo_deleteblks" || c != 0;  // a global object's removal takes none
    if (c >= 0 && ownBlocks && cntrs_[c].live && cntrs_[c].structMark > cntrs_[c].structServed &&
        Chance(targetPercent_)) {
      raising = true;
      Meet(kRaiseAfterStructuralMarkTaken);
    }
  }
  const bool raiseFirst = raising && Chance(50);

  // A removal's later calls (the block's CleanupCustomRxn, smeo_conn_reapply) are
  // still the removal's; any other call at its depth comes after it returned.
  const int64_t cleaned = f == "CleanupCustomRxn" ? e->ints.at(0) : 0;
  std::vector<std::pair<int, int>> own;  // windows this call belongs to: (block, gen)
  bool removalCleanup = false;
  int cleanedBlock = -1;
  bool cleanedFreed = false;  // the removal's header, which the engine freed since
  for (std::size_t k = windows_.size(); k-- > 0;) {
    Window& w = windows_[k];
    if (w.depth != depth_) continue;
    const bool cleanup = cleaned != 0 && w.cleanupDue && w.cleanupHdr == cleaned;
    if (cleanup || f == "smeo_conn_reapply") {
      if (cleanup) {
        w.cleanupDue = false, removalCleanup = true;
        cleanedBlock = w.block;
        cleanedFreed = Frees(w.cleanupHdr) != w.cleanupFrees;
      }
      own.emplace_back(w.block, w.gen);
    } else {
      CloseWindow(k, false);
    }
  }
  auto closeOwn = [&](bool raised) {
    for (const auto& [block, gen] : own)
      for (std::size_t k = windows_.size(); k-- > 0;)
        if (windows_[k].block == block && windows_[k].gen == gen && windows_[k].depth == depth_) CloseWindow(k, raised);
  };

  // The frame argument: first for the vxsync functions, second for smeo_ineoconv_cb
  // and smeo_addtasks.
  if (e->library.rfind("vxsync", 0) == 0 && f != "smeo_queryAutoComp" && f != "smeo_get_cntrframe") {
    const int64_t frame = (f == "smeo_ineoconv_cb" || f == "smeo_addtasks") ? e->ints.at(1) : e->ints.at(0);
    call.frame = frame;
    CheckFrame(f, frame);
  }
  // A block's status query or reload: the header it names (a block's, of a type 0 and
  // up), asked for once for an item renewed inside an earlier call (rule 9).
  if (f == "smeo_queryspgr_c" || f == "smeo_queryivar_c" || f == "smeo_queryport_c" || f == "smeo_initport_c") {
    call.object = e->ints.at(1);
    call.objectType = e->ints.at(2);
    if (call.objectType >= 0) NoteSent(f, call.object);
    // A block is asked for under the type it is filed under.
    if (const int i = BlockOf(call.object); call.objectType >= 0 && i >= 0) {
      const MBlock& b = blocks_[static_cast<std::size_t>(i)];
      if (b.type != call.objectType)
        Fail("a block asked for under another type",
             f + " of " + b.name + " (type " + std::to_string(b.type) + ") as type " + std::to_string(call.objectType));
    }
  } else if (f == "CleanupCustomRxn") {
    call.object = cleaned;
    NoteSent(f, cleaned);
  }
  if (itemCases_) NoteWalk(call);
  // A clean-up goes out for a block whose header is the engine's, filed or not (its
  // removal from the store, or its container's, does not take the header).
  if (f == "CleanupCustomRxn") {
    // A removal's goes to the header that named the block as it began, though the
    // engine renewed the block since (rule 9); a reaction's to the header its list
    // names.
    int bi = removalCleanup ? cleanedBlock : BlockOf(cleaned);
    // A reaction's user at its turn with no header naming its item (detached) goes
    // through the header its list named as the removal began, which the engine may
    // have left behind, not freed, when it renewed the block with a new one before
    // (a list the engine writes no more, the reaction let go, still names it).
    bool byNoted = false;  // the header noted, not freed since, whatever header the block has now
    if (bi < 0 && !removalCleanup && !userCleanups_.empty() && !globalRemovals_.empty() &&
        globalRemovals_.back().second == depth_)
      for (const UserCleanups::Noted& n : userCleanups_.back().noted)
        if (n.header == cleaned && Frees(cleaned) == n.frees && !Live(blocks_[n.block])) bi = n.block, byNoted = true;
    if (bi < 0 || cleanedFreed || (!removalCleanup && !byNoted && blocks_[bi].freed)) {
      Fail("sent after it went", "CleanupCustomRxn of a block whose header went (" + std::to_string(cleaned) +
                                     (bi >= 0 ? ", " + blocks_[bi].name + " at " + std::to_string(blocks_[bi].h) : "") +
                                     ")");
    } else if (removalCleanup) {
      if (!blocks_[bi].filed) Meet(kCleanupAfterContainerWent);
    } else if (!globalRemovals_.empty() && globalRemovals_.back().second == depth_ &&
               globals_[globalRemovals_.back().first].kind == 100) {
      // A reaction's removal marks each block that uses it with action 1 just
      // before its clean-up (a mark of a block no container files does nothing).
      // A stream the mark took out of the EO form was followed through its
      // removal; one the exclusion test keeps out of the table is left as it was,
      // or, leaving with nothing sent, reads as the removal leaves it.
      UserCleanups& walk = userCleanups_.back();
      ++walk.sent[bi];
      MBlock& u = blocks_[bi];
      const int64_t ex = u.type == 15 && u.exact ? ExcludedTest(u, u.e.s) : 0;
      if (!Live(u)) {
        Meet(kUnfiledUserCleanedUp);
      } else if (walk.left.count(bi) != 0) {
      } else if (u.type == 15 && !u.exact) {
      } else if (ex == 0) {
        ExpectUserTableMark(bi, "action 1 of its reaction's removal");
        Ask(bi, true, "action 1 of its reaction's removal");
      } else if (ex == 2 && !Removing(bi)) {
        // Nothing went out; inside a smeo_conn_unapply a removal of it the model
        // cannot see may be under way.
        if (inUnapply_ > 0)
          u.exact = false, Touch(bi);
        else
          Expect(bi, RemovalLeaves(u.e, u.e, 0, true), "action 1 of its reaction's removal, nothing sent");
      }
    } else {
      // Only a block's removal from the EO form and a reaction's removal clean up.
      Fail("a CleanupCustomRxn nothing asked for",
           blocks_[bi].name + " (type " + std::to_string(blocks_[bi].type) + ")");
    }
  }
  if (f == "smeo_editblocks" || f == "smeo_addvelmorablks" || f == "smeo_includeblks" || f == "smeo_updateblocks" ||
      f == "smeo_eoonlyblocks")
    StepCall(call, *e);
  if (f == "smeo_addvelmorautils" || f == "smeo_addvelmorarxns") {
    call.globalKind = f == "smeo_addvelmorautils" ? 102 : 100;
    if (!e->arrays.empty())
      for (int64_t h : e->arrays[0]) {
        const int g = GlobalOf(h);
        if (g < 0) {
          Fail("sent after it went", f + " of a global object that went");
          continue;
        }
        GlobalAddition(call, g, vxsib::Result(f, static_cast<int32_t>(h)));
      }
    if (!e->arrays.empty() && !e->arrays[0].empty() && !raising) cntrs_[0].structServed = call.seq;
  }
  if (f == "smeo_addglobalparms" || f == "smeo_addstreamprice") {
    call.globalKind = f == "smeo_addglobalparms" ? 103 : 101;
    const int g = GlobalOf(e->ints.at(1));
    if (g < 0)
      Fail("sent after it went", f + " of a global object that went");
    else
      GlobalAddition(call, g, static_cast<int>(vxsib::Answer(f, e->ints.at(1))));
    if (!raising) cntrs_[0].structServed = call.seq;
  }
  if (f == "smeo_conn_reprocess" && !raising) {
    const int c = CntrOfFrame(e->ints.at(0));
    if (c >= 0) cntrs_[c].structServed = call.seq;
  }
  // A utility's removal is its last call: the users after the one that left the EO
  // form are marked by now.
  if (f == "smeo_deleteblks")
    for (const UtilityMarks& m : utilityMarks_)
      if (m.depth == depth_ && std::find(e->texts.begin(), e->texts.end(), globals_[m.global].name) != e->texts.end()) {
        ApplyUtilityMarks(depth_);
        break;
      }
  if (!resetting_) Observe("at " + f, &call);
  if (f == "smeo_deleteblks") RemovalCall(call, *e, raising);
  // What the hook at a step's call armed for this removal (NewItemAtCarried).
  if (armed_ && f == "smeo_deleteblks")
    for (const Removal& r : call.removals)
      if (r.block == armed_->block && r.gen == armed_->gen) {
        const std::function<void()> act = std::move(armed_->act);
        armed_.reset();
        ++depth_;
        act();
        --depth_;
        break;
      }
  // The addition the late thread's update makes of the new block waits, out, until
  // the operation that made the removal it was started in ends (JoinLate).
  if (late_ && !late_->parked && std::this_thread::get_id() == late_->id && call.step == kStepAdd) {
    bool carries = false;
    for (const CallEntry& ce : call.entries) carries = carries || ce.index == late_->block;
    if (carries) {
      calls_.insert(calls_.begin(), &call);
      {
        std::unique_lock<std::mutex> lock(late_->m);
        late_->parked = true;
        late_->cv.notify_all();
        late_->cv.wait(lock, [&] { return late_->release; });
      }
      calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
      Returned(call);
      return;
    }
  }

  if (raiseFirst) {
    if (call.step != 0) RaisedStep(call);
    closeOwn(true);
    Log(f + " raises");
    throw SiblingRaise{};
  }
  calls_.push_back(&call);
  struct Pop {
    std::vector<CallOut*>& calls;
    ~Pop() { calls.pop_back(); }
  } pop{calls_};
  // A removal from the EO form calls smeo_conn_unapply (frame, 0, 0, 1) before its
  // smeo_deleteblks when the container's structural mark is set: one that may be a
  // removal's hides which block the removal is of until its smeo_deleteblks.
  bool unapply = false;
  if (f == "smeo_conn_unapply" && e->ints.at(2) == 0 && e->ints.at(3) == 1) {
    const int c = CntrOfFrame(e->ints.at(0));
    unapply = c >= 0 && cntrs_[c].live && hier::Get(cntrs_[c].h, hier::cntr::kReprocess) == 1;
  }
  if (unapply) ++inUnapply_;
  if (acts && depth_ < 3 && Chance(nestPercent_)) {
    ++depth_;
    Log("inside " + f);
    for (int k = 1 + Pick(2); k > 0; --k) RandomOperation(true);
    --depth_;
  }
  // A stream's removal made by its reaction's removal is met in few seeds: its hook
  // acts on it more often.
  bool walkUser = false;
  for (const Removal& r : call.removals)
    walkUser = walkUser || (r.kind == RemovalKind::kStreamMark && !userCleanups_.empty() &&
                            userCleanups_.back().left.count(r.block) != 0);
  if (acts && depth_ < 3 && (Chance(targetPercent_) || (walkUser && Chance(75)))) {
    ++depth_;
    bool raise = false;
    Target(call, &raise);
    --depth_;
    raising = raising || (raise && mayRaise);
  }
  // In the seeds that renew blocks, the block a step's call carries, or whose
  // removal is out, is renewed now and then, more often in the rarer edits (drawn
  // apart: rule 9).
  if (acts && renewals_ && depth_ < 3 && Pick(renewRng_, 100) < (call.step == kStepEdit ? 90 : 20)) {
    ++depth_;
    bool raise = false;
    RenewTarget(call, &raise);
    --depth_;
    raising = raising || (raise && mayRaise);
  }
  // The cases of rule 9 beside those, drawn apart; inside the reset, only the
  // renewal of a utility's later user.
  if ((acts || (resetting_ && threadDepth_ == 0)) && itemCases_ && depth_ < 3 && ItemChance(ItemTargetPercent(call))) {
    ++depth_;
    ItemTarget(call);
    --depth_;
  }
  if (acts && slipCases_ && depth_ < 3) {
    ++depth_;
    SlipCases(call);
    --depth_;
  }
  // An update given a block classifies it once its opening calls are done; what
  // another update begun before that (nested in them) owes it is not asked.
  if (f == "smeo_getEOSim") {
    if (UpdateUnderWay* u = UpdateAt(call.depth)) u->opened = true;
    std::erase_if(owed_, [&](const Owed& o) { return o.byItsUpdate && o.depth < call.depth; });
  }
  if (unapply) --inUnapply_;
  if (raising) {
    if (call.step != 0) RaisedStep(call);
    closeOwn(true);
    Log(f + " raises");
    throw SiblingRaise{};
  }
  Returned(call);
}

Model::UserCleanups* Model::ReactionWalkOf(int i) {
  if (blocks_[i].type != 15 || globalRemovals_.empty() || globalRemovals_.back().second != depth_ ||
      globals_[globalRemovals_.back().first].kind != 100)
    return nullptr;
  UserCleanups& walk = userCleanups_.back();
  if (std::find(walk.listed.begin(), walk.listed.end(), i) == walk.listed.end() || walk.sent.count(i) != 0)
    return nullptr;
  return &walk;
}

// What a hook makes happen to what its call carries, beside the random operations:
//   - a step's block: the engine's word (action 6 or 8); a mark or a manual update
//     of its container made on a thread the hook starts and joins; inside an
//     exclusion, a mark after which the call raises; inside an addition, action 5
//     once, or twice (or action 5 then the block's removal from the store, action 5
//     with the update flag twice, action 5, a manual update of its container and
//     action 5 again); inside the other steps, a mark;
//   - a removal's block: a mark that changes its pending action, or (waiting) its
//     container deleted;
//   - the reprocessing: action 7 on the container or one of its blocks.
void Model::Target(CallOut& call, bool* raise) {
  const Waiting& wait = Waits();
  const std::string& f = call.function;
  if (call.step != 0 && !call.entries.empty()) {
    const CallEntry ce = call.entries[static_cast<std::size_t>(Pick(static_cast<int>(call.entries.size())))];
    const int i = ce.index;
    auto same = [&] { return Live(blocks_[i]) && blocks_[i].gen == ce.gen; };
    if (!same()) return;
    Log("at " + blocks_[i].name + ", which " + f + " carries");
    // The engine's word a quarter of the time in exclusions and additions, which
    // have cases of their own, and more often in the rarer value changes and EO-only
    // requests; a thread's mark or update the rest but a quarter.
    const int pick = Pick(12);
    const int word = call.step == kStepAdd || call.step == kStepExclude ? 3
                     : call.step == kStepUpdate                          ? 11
                     : call.step == kStepEOOnly                          ? 8
                                                                         : 6;
    const int kind = pick < word ? 0 : pick < 9 ? 1 : 2;
    switch (kind) {
      case 0:
        // The engine's word: inside an addition, an addition answered 0 after it
        // holds the block.
        if (call.step == kStepAdd || wait.engineWordInCalls) {
          static constexpr Met kWord[] = {kEngineWordInAddition, kEngineWordInAddition,  kEngineWordInInclusion,
                                          kEngineWordInExclusion, kEngineWordInEdit, kEngineWordInUpdate,
                                          kEngineWordInEOOnly};
          Meet(kWord[call.step]);
          OpMark(Chance(50) ? 6 : 8, i);
          return;
        }
        break;
      case 1:
        if (wait.threadMarks) {
          Meet(kThreadMark);
          if (Chance(70))
            OpMark(Pick(6), i, -1, true);
          else
            OpUpdate(blocks_[i].cntr, 1, true);
          return;
        }
        break;
      default:
        break;
    }
    switch (call.step) {
      case kStepExclude:
        Meet(kMarkInExclusionThenRaise);
        OpMark(Pick(6), i);
        *raise = true;
        return;
      case kStepAdd: {
        OpMark(5, i);
        if (!wait.removalsInAddition || !same() || Chance(40)) {
          Meet(kRemovalInAdditionOnce);
          return;
        }
        Meet(kRemovalInAdditionTwice);
        switch (Pick(4)) {
          case 0: OpMark(5, i, 0); break;
          case 1: OpRemoveItem(false, i); break;
          case 2: OpMark(5, i, 1); break;
          default:
            OpUpdate(blocks_[i].cntr, 1);
            if (same()) OpMark(5, i);
            break;
        }
        return;
      }
      default:
        OpMark(Pick(6), i);
        return;
    }
  }
  // A reaction's user's clean-up: another user leaves the store, moves, or its
  // container goes (its turn may be still to come).
  if (f == "CleanupCustomRxn" && !globalRemovals_.empty() && globalRemovals_.back().second == call.depth &&
      globals_[globalRemovals_.back().first].kind == 100) {
    std::vector<int> others;
    for (int u : userCleanups_.back().listed)
      if (Live(blocks_[u]) && !Removing(u)) others.push_back(u);
    if (others.empty()) return;
    const int u = others[static_cast<std::size_t>(Pick(static_cast<int>(others.size())))];
    Meet(kUserWentInCleanup);
    Log("inside a user's clean-up: " + blocks_[u].name + " goes");
    const int how = Pick(3);
    if (how == 2 && blocks_[u].cntr != 0)
      OpDeleteCntr(blocks_[u].cntr);
    else
      OpRemoveItem(how == 1, u);
    return;
  }
  // A utility's removal: the utility leaves the store.
  if (f == "smeo_deleteblks" && !call.globalsRemoved.empty()) {
    MGlobal& g = globals_[call.globalsRemoved.front()];
    if (g.kind != 102 || !g.linked || Chance(50)) return;
    Meet(kUtilityLeftStoreInRemoval);
    g.linked = false;
    Guarded("remove utility " + g.name + " from the store", [&] { kxHier_RemoveItem(top_, g.name.c_str(), 9); });
    return;
  }
  std::vector<Removal> removals;
  for (const Removal& r : call.removals)
    if (r.live) removals.push_back(r);
  if (f == "smeo_deleteblks" && !removals.empty()) {
    const Removal r = removals[static_cast<std::size_t>(Pick(static_cast<int>(removals.size())))];
    MBlock& b = blocks_[r.block];
    if (!Live(b) || b.gen != r.gen) return;
    // A reaction's user its own mark takes out of the EO form: the engine frees its
    // header (its clean-up is then owed no more).
    if (r.kind == RemovalKind::kStreamMark && !globalRemovals_.empty() &&
        globalRemovals_.back().second == call.depth && globals_[globalRemovals_.back().first].kind == 100 &&
        userCleanups_.back().left.count(r.block) != 0 && Chance(75)) {
      Meet(kUserFreedInOwnMark);
      OpFreeHeader(r.block);
      return;
    }
    // Above all inside the removal of a block whose edit was answered 14 (its status
    // is posted after the removal), and more often for a block cleaned up after it.
    if (wait.noStatusUnderDeleted && b.cntr != 0 &&
        Chance(r.kind == RemovalKind::kEdit14 ? 75 : b.type == 1 ? 30 : 15)) {
      Meet(kContainerDeletedInRemoval);
      Log("at " + b.name + ", whose removal is out: its container goes");
      OpDeleteCntr(b.cntr);
      return;
    }
    Words w;
    if (!ReadWords(b.h, &w)) return;
    // A marking action (1 to 4) that moves its pending action, as the table has it.
    int actions[] = {1, 2, 3, 4};
    std::shuffle(std::begin(actions), std::end(actions), rng_);
    for (int action : actions)
      if (kMarkAction[action][w.p] != w.p && (action > 2 || ExcludedTest(b, w.s) == 0)) {
        Meet(kPendingMarkInRemoval);
        Log("at " + b.name + ", whose removal is out");
        OpMark(action, r.block);
        return;
      }
    return;
  }
  if (f == "smeo_conn_reprocess") {
    const int c = CntrOfFrame(call.frame);
    if (c < 0 || !cntrs_[c].live) return;
    std::vector<int> own;
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (Live(blocks_[i]) && blocks_[i].cntr == c) own.push_back(static_cast<int>(i));
    Meet(kStructuralMarkInReprocess);
    Log("at the reprocessing of " + (c == 0 ? std::string("top") : cntrs_[c].name));
    if (own.empty() || Chance(30)) {
      cntrs_[c].structMark = ++clock_;
      Guarded("mark container " + cntrs_[c].name + " action 7", [&] { kxBlkHdr_MarkAction(cntrs_[c].h, 7, 0); });
    } else {
      OpMark(7, own[static_cast<std::size_t>(Pick(static_cast<int>(own.size())))]);
    }
  }
}

void Model::RenewTarget(CallOut& call, bool* raise) {
  if (inUnapply_ > 0) return;
  if (call.function == "smeo_deleteblks" && !call.removals.empty()) {
    const Removal r = call.removals[static_cast<std::size_t>(Pick(renewRng_, static_cast<int>(call.removals.size())))];
    RenewInRemoval(call, r, renewRng_);
    return;
  }
  if (call.step == 0 || call.entries.empty()) return;
  CallEntry& ce = call.entries[static_cast<std::size_t>(Pick(renewRng_, static_cast<int>(call.entries.size())))];
  const int i = ce.index;
  MBlock& b = blocks_[i];
  if (!Live(b) || b.gen != ce.gen) return;
  // An edit renewed is answered 14 most of the time (the double answers once the hook
  // is done): the edit step takes the block out of the form by the header that
  // names it then, or, with none, leaves it its edit (rule 9).
  if (call.step == kStepEdit && ce.code != 14 && Pick(renewRng_, 4) != 0 &&
      !HeaderCarriedForOther(call.function, ce.hdr, i, ce.gen)) {
    vxsib::SetResult(call.function, static_cast<int32_t>(ce.hdr), 14);
    scripted_.emplace_back(call.function, static_cast<int32_t>(ce.hdr));
    ce.code = 14;
  }
  Log("at " + b.name + ", which " + call.function + " carries");
  const int64_t old = b.h;
  const bool wasRetained = b.retained;
  if (OpRenew(i) < 0) return;
  Meet(kRenewedInOwnCall);
  if (Live(b) && b.h != old) Meet(wasRetained ? kNewHeaderInOwnCall : kRefiledInOwnCall);
  switch (Pick(renewRng_, 10)) {
    case 0:
    case 1:
    case 6:
      // Action 5 on whichever header names it now: its removal goes out once.
      if (!Live(b) || b.gen != ce.gen) return;
      Meet(kRemovalAfterRenewalInCall);
      OpMark(5, i, Pick(renewRng_, 2));
      return;
    case 2:
    case 7:
      // An update of its container: it neither classifies nor sends the block.
      if (!b.filed || !cntrs_[b.cntr].live) return;
      Meet(kUpdateAfterRenewalInCall);
      OpUpdate(b.cntr, 1);
      return;
    case 3:
    case 8:
      Meet(kRaiseAfterRenewalInCall);
      *raise = true;
      return;
    case 4:
      if (Live(b) && b.gen == ce.gen) OpMark(Pick(renewRng_, 6), i);
      return;
    case 5:
      // Its removal from the store (one without a retain word): its removal from the
      // EO form goes out once.
      if (!b.retained && b.filed && b.gen == ce.gen) OpRemoveItem(false, i);
      return;
    default:
      return;
  }
}

// ---- the cases of rule 9 that ItemTarget makes ------------------------------------------

void Model::Owe(int i, int depth, std::vector<std::string> requests, const std::string& what,
                std::optional<Words> classified) {
  const MBlock& b = blocks_[static_cast<std::size_t>(i)];
  Owed o;
  o.block = i;
  o.gen = b.gen;
  o.touched = b.touched;
  o.renewed = b.renewed;
  o.depth = depth;
  o.sent.assign(requests.size(), 0);
  o.requests = std::move(requests);
  o.classified = classified;
  o.what = what;
  owed_.push_back(std::move(o));
}

void Model::NoteSentTo(const std::string& request, int block, int depth) {
  if (block >= 0) NoteSentTo(request, block, blocks_[static_cast<std::size_t>(block)], depth);
}

void Model::NoteSentTo(const std::string& request, int block, const MBlock& b, int depth) {
  for (Owed& o : owed_) {
    if (o.block != block || o.gen != b.gen || (o.loose ? b.renewed != o.renewed : b.touched != o.touched)) continue;
    if (depth >= 0 && depth != o.depth) continue;
    for (std::size_t k = 0; k < o.requests.size(); ++k)
      if (o.requests[k] == request) ++o.sent[k];
  }
}

void Model::CheckOwed(int depth, bool raised, bool atStep) {
  // The status entries posted since the trace was last read count too.
  if (!atStep && !owed_.empty()) CheckStatusEntries(vxeo::Trace());
  for (std::size_t k = owed_.size(); k-- > 0;) {
    if (owed_[k].depth < depth || (atStep && (owed_[k].depth != depth || !owed_[k].atStep))) continue;
    const Owed o = owed_[k];
    owed_.erase(owed_.begin() + static_cast<std::ptrdiff_t>(k));
    if (raised) continue;
    const MBlock& b = blocks_[static_cast<std::size_t>(o.block)];
    // Nothing else happened to it, and a header names its item, filed (that a global
    // object's list names).
    const std::vector<int64_t>* listed = o.global >= 0 ? &globals_[static_cast<std::size_t>(o.global)].listed : nullptr;
    const bool same = Live(b) && b.gen == o.gen && (o.loose ? b.renewed == o.renewed : b.touched == o.touched) &&
                      (listed == nullptr || std::find(listed->begin(), listed->end(), b.h) != listed->end());
    for (std::size_t r = 0; r < o.requests.size(); ++r) {
      const std::string at = o.requests[r] + " of " + b.name + " (type " + std::to_string(b.type) + "), " + o.what;
      if (o.sent[r] > 1 && !o.loose)
        Fail("rule 9: a request sent twice for an item renewed inside a call out", at);
      else if (o.sent[r] == 0 && same)
        Fail("rule 9: a request not sent by the header that names the item", at);
    }
    Words w;
    if (o.classified && same && ReadWords(b.h, &w) && w != *o.classified)
      Fail("rule 9: a given block not classified by the header that names its item",
           b.name + " reads " + Text(w) + ", classified " + Text(*o.classified) + ", " + o.what);
  }
}

void Model::ItemTarget(CallOut& call) {
  const std::string& f = call.function;
  if (resetting_) {
    if (renewals_ && f == "smeo_deleteblks") RenewUserInWalk(call);
    return;
  }
  if (call.step != 0 && !call.entries.empty()) {
    if (!renewals_ || ItemChance(40) || !RenewLaterStep(call)) NewItemAtCarried(call);
    return;
  }
  if (f == "CleanupCustomRxn") {
    if (renewals_) RenewUserInWalk(call);
    return;
  }
  if (f == "smeo_deleteblks" && !call.removals.empty()) {
    if (renewals_ && RenewUserInWalk(call)) return;
    // A unit-operation block, or one whose edit was answered 14, renewed inside its
    // own removal: its clean-up, or its edit's status entry, goes by its new header.
    bool edit14 = false;
    for (const Removal& r : call.removals) edit14 = edit14 || r.kind == RemovalKind::kEdit14;
    if (renewals_ && (edit14 || ItemChance(60))) {
      for (const Removal& r : call.removals)
        if (r.kind == RemovalKind::kEdit14 || blocks_[static_cast<std::size_t>(r.block)].type == 1) {
          RenewInRemoval(call, r, itemRng_, true);
          return;
        }
    }
    NewItemAtRemoved(call);
    return;
  }
  if (!renewals_) return;
  if (f == "pdf_init_defuom_c" || f == "smeo_getEOSim")
    RenewGiven(call);
  else if (f == "smeo_addvelmorautils")
    RenewUtility(call);
  else if (call.objectType >= 0)
    RenewInQueryOrReload(call);
}

bool Model::RenewUserInWalk(const CallOut& call) {
  // The user whose mark's removal, or whose clean-up (a reaction's), the call is.
  std::vector<int> users;
  for (const Removal& r : call.removals)
    if (r.kind == RemovalKind::kStreamMark) users.push_back(r.block);
  const bool cleanup = call.function == "CleanupCustomRxn";
  if (cleanup) users.push_back(BlockOf(call.object));
  for (const int user : users) {
    for (const UserWalk& walk : userWalks_) {
      const auto at = std::find(walk.order.begin(), walk.order.end(), user);
      if (walk.depth != call.depth || at == walk.order.end() || (cleanup && walk.kind != 100)) continue;
      // A later user, still the item the walk noted, none of whose requests is out;
      // not a stream, whose own mark may call out.
      std::vector<int> later;
      for (auto it = std::next(at); it != walk.order.end(); ++it) {
        const MBlock& u = blocks_[static_cast<std::size_t>(*it)];
        if (Live(u) && u.gen == walk.gens[static_cast<std::size_t>(it - walk.order.begin())] && u.type != 15 &&
            !Removing(*it) && !Carried(*it))
          later.push_back(*it);
      }
      if (later.empty()) return false;
      const int t = later[static_cast<std::size_t>(ItemPick(later.size()))];
      Log("at " + call.function + " of " + blocks_[static_cast<std::size_t>(user)].name +
          ", in its global object's walk");
      if (OpRenew(t, &itemRng_, true) < 0 || !Live(blocks_[static_cast<std::size_t>(t)])) return true;
      Meet(cleanup ? kUserRenewedInReactionCleanup
           : walk.kind == 100 ? kUserRenewedInReactionWalk
           : resetting_       ? kUserRenewedInReset
                              : kUserRenewedInUtilityWalk);
      // A reaction's user is cleaned up at its turn, by its new header; its mark, and
      // a utility's user's, the model expects at its turn.
      if (walk.kind == 100) {
        Owe(t, call.depth, {"CleanupCustomRxn"}, "renewed inside an earlier user's walk turn");
        owed_.back().global = walk.global;
      }
      return true;
    }
  }
  return false;
}

bool Model::RenewLaterStep(const CallOut& call) {
  const UpdateUnderWay* u = UpdateAt(call.depth);
  const int x = CntrOfFrame(call.frame);
  if (u == nullptr || u->block >= 0 || x < 0 || !cntrs_[static_cast<std::size_t>(x)].live || !Within(x, u->cntr))
    return false;
  const int now = StepPlace(call.step, blocks_[static_cast<std::size_t>(call.entries.front().index)].type);
  // A block of the container that the update classified as it began (nothing
  // happened to it since) into one later step's list: that step sends it.
  std::vector<std::pair<int, int>> cand;
  for (const auto& [i, was] : u->before) {
    const MBlock& b = blocks_[static_cast<std::size_t>(i)];
    if (!Live(b) || b.cntr != x || b.type == 15 || b.touched != was.second || Carried(i) || Removing(i)) continue;
    const int step = OnlyStep(Classify(was.first, u->manual, static_cast<int>(u->level), false).flags);
    // A value change of a unit-operation block may go as an edit (smeo_queryAutoComp).
    if (step == 0 || (step == kStepUpdate && b.type == 1) || StepPlace(step, b.type) <= now) continue;
    cand.emplace_back(i, step);
  }
  if (cand.empty()) return false;
  const auto [i, step] = cand[static_cast<std::size_t>(ItemPick(cand.size()))];
  Log("at " + call.function + ": " + blocks_[static_cast<std::size_t>(i)].name + ", which a later step sends");
  if (OpRenew(i, &itemRng_, true) < 0 || !Live(blocks_[static_cast<std::size_t>(i)])) return true;
  Meet(kLaterStepRenewed);
  Owe(i, call.depth, {StepName(step)}, "renewed inside an earlier call of its update");
  return true;
}

void Model::RenewGiven(const CallOut& call) {
  const UpdateUnderWay* u = UpdateAt(call.depth);
  if (u == nullptr || u->block < 0 || u->opened) return;
  const int i = u->block;
  const MBlock& b = blocks_[static_cast<std::size_t>(i)];
  const auto was = u->before.find(i);
  if (!Live(b) || b.type == 15 || was == u->before.end() || b.touched != was->second.second || Carried(i) ||
      Removing(i))
    return;
  Words w;
  if (!ReadWords(b.h, &w)) return;
  const Classified c = Classify(w, u->manual, static_cast<int>(u->level), false);
  const int step = OnlyStep(c.flags);
  // A step of a type the mode of the container updated does not enable sends
  // nothing.
  const std::vector<int>& types = kModeTypes[cntrs_[static_cast<std::size_t>(u->cntr)].mode];
  if ((step == 0 && (c.flags & ~kStatusF) != 0) ||
      (step != 0 && std::find(types.begin(), types.end(), b.type) == types.end()))
    return;
  Log("at " + call.function + ": " + b.name + ", the update's given block");
  if (OpRenew(i, &itemRng_, true) < 0 || !Live(blocks_[static_cast<std::size_t>(i)])) return;
  Meet(kGivenRenewedInOpening);
  if (step != 0)
    Owe(i, call.depth, {StepName(step)}, "given to its update, renewed inside its opening calls");
  else
    Owe(i, call.depth, {}, "given to its update, renewed inside its opening calls", c.words);
  owed_.back().byItsUpdate = true;
}

void Model::RenewUtility(const CallOut& call) {
  std::vector<int> cand;
  for (const CallEntry& ce : call.entries)
    if (globals_[static_cast<std::size_t>(ce.index)].kind == 102 && globals_[static_cast<std::size_t>(ce.index)].linked)
      cand.push_back(ce.index);
  if (cand.empty()) return;
  MGlobal& g = globals_[static_cast<std::size_t>(cand[static_cast<std::size_t>(ItemPick(cand.size()))])];
  if (RenewUtilityOf(g, itemRng_)) Meet(kUtilityRenewedInAddition);
}

bool Model::RenewUtilityOf(MGlobal& g, std::mt19937& r, bool keepOld) {
  const int64_t old = g.obj;
  // Detached through a retain word the engine gives it, or its header freed; its
  // words copied to the new header (its flag as it was).
  const bool detach = keepOld || Pick(r, 100) < 50;
  const bool freeOld = !keepOld && (!detach || Pick(r, 100) < 50);
  Guarded(std::string("renew utility ") + g.name + (detach ? ", detached" : "") + (freeOld ? ", its header freed" : ""),
          [&] {
            const int64_t h = NewRecord(hier::Len(old));
            for (int64_t k = 0; k < hier::Len(old); ++k) hier::Set(h, k, hier::Get(old, k));
            int64_t item = 0;
            if (detach && !g.retained) g.retained = nbHier_AddBlk(top_, g.name.c_str(), 9, 0, 1, &item) == 0;
            if (detach && (!g.retained || kxHier_RemoveItem(top_, g.name.c_str(), 9) != 0)) {
              Fail("model", "utility " + g.name + " not detached");
              return;
            }
            if (freeOld) {
              int64_t f = old;
              HeaderFreed(f);
              DMS_ATFREE(&f);
            }
            if (kxHier_AddBlk(top_, g.name.c_str(), 9, h) != 0) {
              Fail("model", "utility " + g.name + " not completed");
              return;
            }
            g.obj = h;
          });
  return g.obj != old;
}

// The cases around a handle the heap hands out again and a utility renewed inside
// its own addition or removal, each a guard of the rule that only a few hand tests
// reached:
//   - inside an update's opening calls, its given block leaves its header (taken out
//     of the store, or detached through its retain word) and the engine frees the
//     header, which the heap hands at once to a new block N with an EO-only request:
//     the update classifies nothing (its given header freed, no header naming the
//     item), so N's request waits for an update of its own;
//   - inside the utilities' addition, a utility it carries renewed and then removed
//     by its new header: the removal overtakes the addition, whose answer is not
//     written (rule 7);
//   - inside a utility's removal, the utility renewed and then removed again by its
//     new header (which does nothing: the removal under way sends it once), or a
//     manual update made (which does not add it: rule 7);
//   - at any call out, a block of type 8, 15, 16 or 30 that the EO form holds
//     renamed, its header freed, and then taken out of the store: its removal goes
//     out by its item's new name, without its type's prefix while no other type
//     files the name, which the vxsync double places by the item filed under it.
void Model::SlipCases(const CallOut& call) {
  const std::string& f = call.function;
  if (inUnapply_ > 0) return;
  if (SlipChance(4)) {
    std::vector<int> cand;
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
      const MBlock& b = blocks_[k];
      const int i = static_cast<int>(k);
      Words w;
      if (Live(b) && !b.retained && (b.type == 8 || b.type == 15 || b.type == 16 || b.type == 30) && !Removing(i) &&
          !Carried(i) && ReadWords(b.h, &w) && HeldOf(w.s) != Held::kOut && HeldOf(w.s) != Held::kNoForm)
        cand.push_back(i);
    }
    if (!cand.empty()) {
      const int i = cand[static_cast<std::size_t>(Pick(slipRng_, static_cast<int>(cand.size())))];
      // With no hook acting inside them: the removal goes out and returns.
      const bool hooks = hooksOn_;
      hooksOn_ = false;
      OpRename(i);
      if (Live(blocks_[static_cast<std::size_t>(i)])) OpFreeHeader(i);
      if (blocks_[static_cast<std::size_t>(i)].filed) {
        Meet(kRenamedHeadlessRemoved);
        OpRemoveItem(false, i);
      }
      hooksOn_ = hooks;
    }
  }
  if (f == "pdf_init_defuom_c" || f == "smeo_getEOSim") {
    if (SlipChance(30)) NewBlockAtGiven(call);
    return;
  }
  if (f == "smeo_addvelmorautils") {
    std::vector<int> cand;
    for (const CallEntry& ce : call.entries)
      if (globals_[static_cast<std::size_t>(ce.index)].kind == 102 && globals_[static_cast<std::size_t>(ce.index)].linked)
        cand.push_back(ce.index);
    if (cand.empty() || !SlipChance(40)) return;
    const int gi = cand[static_cast<std::size_t>(Pick(slipRng_, static_cast<int>(cand.size())))];
    if (!RenewUtilityOf(globals_[static_cast<std::size_t>(gi)], slipRng_)) return;
    Meet(kUtilityRenewedRemovedInAddition);
    OpGlobalDelete(false, gi);
    return;
  }
  // Inside a utility's removal, at any call out of it (a user's mark, the removal
  // itself).
  if (globalRemovals_.empty() || globalRemovals_.back().second >= depth_) return;
  const int gi = globalRemovals_.back().first;
  MGlobal& g = globals_[static_cast<std::size_t>(gi)];
  if (g.kind != 102 || !g.linked || !SlipChance(25)) return;
  // Its old header kept (detached): the removal noted it, and acts through it should
  // the engine then take the utility out of the top.
  if (!RenewUtilityOf(g, slipRng_, true)) return;
  Meet(kUtilityRenewedInRemoval);
  if (SlipChance(50))
    OpGlobalDelete(false, gi);
  else
    UpdateOf(0, Pick(slipRng_, 3), true);
}

void Model::NewBlockAtGiven(const CallOut& call) {
  const UpdateUnderWay* u = UpdateAt(call.depth);
  if (u == nullptr || u->block < 0 || u->opened || threadDepth_ > 0) return;
  const int i = u->block;
  // Only while the header the update was given names the block: the engine frees
  // no header its records still name once it renewed the block.
  if (!Live(blocks_[static_cast<std::size_t>(i)]) || blocks_[static_cast<std::size_t>(i)].gen != u->givenGen ||
      blocks_[static_cast<std::size_t>(i)].h != u->givenHeader || Carried(i) || Removing(i))
    return;
  const int d = NewCntr(0, Pick(slipRng_, 2));
  const int64_t h = blocks_[static_cast<std::size_t>(i)].h;
  Log("at " + call.function + ": " + blocks_[static_cast<std::size_t>(i)].name +
      ", the update's given block, leaves its header, which the engine frees");
  // Taken out of the store (its removal goes out once), or detached; the header
  // freed by the engine now, unless the calls out of the removal renewed the block
  // or freed the header already.
  const uint64_t frees = Frees(h);
  OpRemoveItem(false, i);
  const MBlock& b = blocks_[static_cast<std::size_t>(i)];
  if ((b.filed && !b.detached) || b.h != h || Frees(h) != frees) return;
  int64_t f = h;
  HeaderFreed(f);
  DMS_ATFREE(&f);
  Meet(kNewBlockAtGivenHeader);
  // The heap hands the handle out again at once, unless a hold on it stands (the
  // update's, on the header it was given).
  const std::string name = FreshName('B');
  std::vector<int64_t> taken;
  int n = -1;
  {
    acptest::ShortQuarantine q(0);
    if (cntrs_[static_cast<std::size_t>(d)].live) {
      acptest::HandOutNext(h, &taken);
      n = FileNew(d, name, eotest::NewHeader(name.c_str(), 1), Words{3, 5});
    }
  }
  FreeAll(&taken);
  if (n < 0) return;
  Log(name + " filed at " + std::to_string(blocks_[static_cast<std::size_t>(n)].h) + ", its EO-only request waiting");
}

void Model::NoteWalk(const CallOut& call) {
  const bool reload = call.function == "smeo_initport_c";
  // Any other call at its depth ends a walk; a walk of another frame or type
  // begins.
  auto at = std::find_if(blockWalks_.begin(), blockWalks_.end(), [&](const BlockWalk& w) { return w.depth == depth_; });
  if (call.objectType < 0 || (reload && (call.objectType != 1 || containerReloads_.count(depth_) == 0))) {
    if (at != blockWalks_.end()) blockWalks_.erase(at);
    return;
  }
  if (at == blockWalks_.end() || at->reload != reload || at->frame != call.frame || at->type != call.objectType) {
    if (at != blockWalks_.end()) blockWalks_.erase(at);
    BlockWalk w{depth_, reload, call.frame, call.objectType, {}, {}, touches_};
    const int c = CntrOfFrame(call.frame);
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (Live(blocks_[i]) && blocks_[i].cntr == c && blocks_[i].type == call.objectType)
        w.blocks.push_back(static_cast<int>(i));
    blockWalks_.push_back(std::move(w));
    at = std::prev(blockWalks_.end());
  }
  if (const int i = BlockOf(call.object); i >= 0) at->asked[i] = touches_;
}

void Model::RenewInQueryOrReload(const CallOut& call) {
  const auto walk = std::find_if(blockWalks_.begin(), blockWalks_.end(), [&](const BlockWalk& w) {
    return w.depth == call.depth && w.frame == call.frame && w.type == call.objectType;
  });
  if (walk == blockWalks_.end()) return;
  const bool reload = walk->reload;
  const std::string& f = call.function;
  // The block the query asks for, inside its first query (nothing else happened to
  // it since): its others go to its new header.
  if (!reload && f == "smeo_queryspgr_c") {
    const int i = BlockOf(call.object);
    const auto asked = walk->asked.find(i);
    if (i < 0 || !Live(blocks_[static_cast<std::size_t>(i)]) || asked == walk->asked.end() ||
        blocks_[static_cast<std::size_t>(i)].touched > asked->second)
      return;
    Log("at " + f + " of " + blocks_[static_cast<std::size_t>(i)].name);
    if (OpRenew(i, &itemRng_, true) < 0 || !Live(blocks_[static_cast<std::size_t>(i)])) return;
    Meet(kRenewedInOwnQuery);
    Owe(i, call.depth, {"smeo_queryivar_c", "smeo_queryport_c"}, "renewed inside its own smeo_queryspgr_c");
    return;
  }
  if (!reload && f != "smeo_queryport_c") return;
  // A block the walk has still to ask for (nothing happened to it since the walk
  // began): every request of it goes to its new header.
  std::vector<int> later;
  for (int i : walk->blocks)
    if (walk->asked.count(i) == 0 && Live(blocks_[static_cast<std::size_t>(i)]) &&
        blocks_[static_cast<std::size_t>(i)].touched <= walk->began)
      later.push_back(i);
  if (later.empty()) return;
  const int i = later[static_cast<std::size_t>(ItemPick(later.size()))];
  Log("at " + f + ": " + blocks_[static_cast<std::size_t>(i)].name + ", which the walk has still to ask for");
  if (OpRenew(i, &itemRng_, true) < 0 || !Live(blocks_[static_cast<std::size_t>(i)])) return;
  Meet(reload ? kRenewedInEarlierReload : kRenewedInEarlierQuery);
  if (reload)
    Owe(i, call.depth, {"smeo_initport_c"}, "renewed inside an earlier block's reload");
  else
    Owe(i, call.depth, {"smeo_queryspgr_c", "smeo_queryivar_c", "smeo_queryport_c"},
        "renewed inside an earlier block's status query");
}

void Model::RenewInRemoval(const CallOut& call, const Removal& r, std::mt19937& rng, bool complete) {
  MBlock& b = blocks_[static_cast<std::size_t>(r.block)];
  if (!Live(b) || b.gen != r.gen) return;
  Log("at " + b.name + ", whose removal is out");
  if (OpRenew(r.block, &rng, complete) < 0) return;
  Meet(kRenewedInOwnRemoval);
  // The removal of an edit answered 14: the edit's status entry goes by the header
  // that names the item once it returned, before the step after it.
  if (r.kind != RemovalKind::kEdit14 || !Live(b) || b.gen != r.gen) return;
  Meet(kEdit14RenewedInRemoval);
  Owe(r.block, call.depth, {"status"}, "its edit answered 14, renewed inside the removal the answer made");
  owed_.back().loose = owed_.back().atStep = true;
}

int Model::FileNew(int cntr, const std::string& name, int64_t header, Words w) {
  if (kxHier_AddBlk(cntrs_[static_cast<std::size_t>(cntr)].h, name.c_str(), 1, header) != 0) {
    Fail("model", name + " not filed");
    return -1;
  }
  MBlock b;
  b.h = header;
  b.item = Item(header);
  b.cntr = cntr;
  b.name = name;
  return Adopt(b, w);
}

int Model::RefileAtItem(int i, int cntr, Words w) {
  MBlock& b = blocks_[static_cast<std::size_t>(i)];
  const std::string name = FreshName('B');
  const int64_t header = eotest::NewHeader(name.c_str(), 1);  // before the item's handle is free
  const int64_t item = b.item;
  std::vector<int64_t> taken;
  int n = -1;
  {
    acptest::ShortQuarantine q(0);
    if (nbHier_RemoveItem(cntrs_[static_cast<std::size_t>(b.cntr)].h, b.name.c_str(), b.type) != 0) return -1;
    b.filed = false;
    b.removed = true;
    Touch(i, true);
    Log(b.name + " taken out of the store alone, " + name + " filed at its item's handle");
    if (acptest::HandOutNext(item, &taken) && cntrs_[static_cast<std::size_t>(cntr)].live)
      n = FileNew(cntr, name, header, w);
  }
  FreeAll(&taken);
  AfterBlocksWent();
  return n >= 0 && blocks_[static_cast<std::size_t>(n)].item == item ? n : -1;
}

void Model::NewItemAtCarried(const CallOut& call) {
  if (inUnapply_ > 0) return;
  std::vector<const CallEntry*> cand;
  for (const CallEntry& ce : call.entries) {
    const MBlock& b = blocks_[static_cast<std::size_t>(ce.index)];
    if (Live(b) && b.gen == ce.gen && !b.retained && !Removing(ce.index)) cand.push_back(&ce);
  }
  if (cand.empty()) return;
  const CallEntry ce = *cand[static_cast<std::size_t>(ItemPick(cand.size()))];
  const int i = ce.index;
  // The new block N goes in a container of its own, whose update no one runs.
  const int d = NewCntr(0, ItemPick(2));
  const int64_t item = blocks_[static_cast<std::size_t>(i)].item;
  Log("at " + blocks_[static_cast<std::size_t>(i)].name + ", which " + call.function + " carries");
  const int row = call.step == kStepAdd && ItemChance(50) ? 2 : ItemPick(2);
  if (row == 2) {
    // Marked 5 while its addition is out, the engine takes it out of the store alone
    // inside the removal (the call has not noted that removal): N, marked 5, is out of
    // the EO form, and nothing goes out for it.
    armed_ = Armed{i, ce.gen, [this, i, d] {
                     const int n = RefileAtItem(i, d, {2, 0});
                     if (n < 0) return;
                     const MBlock& b = blocks_[static_cast<std::size_t>(n)];
                     Expect(n, {2, 0}, "mark " + b.name + " action 5");
                     Guarded("mark " + b.name + " action 5 update 0", [&] { kxBlkHdr_MarkAction(b.h, 5, 0); });
                     Meet(kNewItemAtCarriedMarked5);
                   }};
    OpMark(5, i, 0);
    armed_.reset();
    return;
  }
  // Taken out of the store (its removal goes out once), N filed at its item's handle.
  const std::string name = FreshName('B');
  const int64_t header = eotest::NewHeader(name.c_str(), 1);
  int n = -1;
  std::vector<int64_t> taken;
  {
    acptest::ShortQuarantine q(0);
    OpRemoveItem(false, i);
    // Its item freed by this removal, waiting to be handed out (the calls out of the
    // removal may have done other things with it, and with N's container).
    if (blocks_[static_cast<std::size_t>(i)].removed && cntrs_[static_cast<std::size_t>(d)].live &&
        acptest::HandOutNext(item, &taken))
      n = FileNew(d, name, header, row == 0 ? Words{3, 0} : Words{2, 0});
  }
  FreeAll(&taken);
  if (n < 0 || blocks_[static_cast<std::size_t>(n)].item != item) return;
  const MBlock& b = blocks_[static_cast<std::size_t>(n)];
  Meet(kNewItemAtCarriedSent);
  if (row == 0) {
    // Its own update, as action 4 with the update flag starts it: its EO-only request.
    Expect(n, {3, 5}, "mark " + b.name + " action 4 update 1");
    Owe(n, depth_, {StepName(kStepEOOnly)}, "filed at the item of a block a call carries");
    Guarded("mark " + b.name + " action 4 update 1", [&] { kxBlkHdr_MarkAction(b.h, 4, 1); });
  } else {
    Owe(n, depth_, {StepName(kStepAdd)}, "filed at the item of a block a call carries");
    UpdateOf(d, 2, true);
  }
}

void Model::NewItemAtRemoved(const CallOut& call) {
  if (late_ || threadDepth_ > 0 || inUnapply_ > 0 || !Waits().threadMarks) return;
  std::vector<const Removal*> cand;
  for (const Removal& r : call.removals) {
    const MBlock& b = blocks_[static_cast<std::size_t>(r.block)];
    if (r.live && Live(b) && b.gen == r.gen) cand.push_back(&r);
  }
  if (cand.empty()) return;
  const Removal r = *cand[static_cast<std::size_t>(ItemPick(cand.size()))];
  const int d = NewCntr(0, ItemPick(2));
  const int n = RefileAtItem(r.block, d, {2, 0});
  if (n < 0) return;
  // A thread updates N's container; its addition of N waits there until the
  // operation that made this removal ends.
  late_ = std::make_unique<Late>();
  late_->depth = call.depth;
  late_->block = n;
  late_->onThread = depth_;
  ++threadDepth_;
  Log("a thread updates " + cntrs_[static_cast<std::size_t>(d)].name + ", joined once the removal returned");
  late_->thread = std::thread([this, h = cntrs_[static_cast<std::size_t>(d)].h] {
    late_->id = std::this_thread::get_id();
    try {
      kxHier_CntrEOUpdateMan(h, 0, 2, 1);
    } catch (const std::exception& e) {
      late_->raised = e.what();
    } catch (...) {
      late_->raised = "an exception";
    }
    std::lock_guard<std::mutex> lock(late_->m);
    late_->done = true;
    late_->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(late_->m);
  late_->cv.wait(lock, [&] { return late_->parked || late_->done; });
}

void Model::JoinLate() {
  const int depth = depth_;
  depth_ = late_->onThread;
  {
    std::lock_guard<std::mutex> lock(late_->m);
    late_->release = true;
    late_->cv.notify_all();
  }
  late_->thread.join();
  depth_ = depth;
  --threadDepth_;
  if (!late_->raised.empty()) Fail("an operation raised", "the update on a thread joined after a removal: " + late_->raised);
  if (late_->parked) Meet(kNewItemAddedAcrossRemoval);
  late_.reset();
}

void Model::ApplyUtilityMarks(int depth) {
  const auto at =
      std::find_if(utilityMarks_.begin(), utilityMarks_.end(), [&](const UtilityMarks& m) { return m.depth == depth; });
  if (at == utilityMarks_.end()) return;
  const UtilityMarks marks = *at;
  utilityMarks_.erase(at);
  // The walk reads the utility's list at each user's turn through the header that
  // names the utility's item then, the one the engine writes the list into; once
  // none does (the engine let the utility go, or took it out of the store), through
  // the header the removal began with, unless the engine freed it. That header names
  // the engine's list while the engine did not renew the utility since, or wrote no
  // list anew since it did: renewed (its words copied to a new header) and then let
  // go inside one call out, with a list written anew into a later header meanwhile,
  // the header noted names the list the engine freed then, which names no block (or,
  // the handle the heap's again, a record the model cannot tell of).
  const MGlobal& g = globals_[static_cast<std::size_t>(marks.global)];
  const int64_t through = g.linked                                   ? g.obj
                          : Frees(marks.utility) == marks.utilityFrees ? marks.utility
                                                                       : 0;
  const auto listOf = [](int64_t h) { return hier::HasWords(h, 27, 1) ? hier::Get(h, 27) : int64_t{0}; };
  const int64_t list = listOf(through);
  const bool enginesList = list != 0 && list == listOf(g.obj);
  if (!enginesList) {
    if (through != 0) Meet(kUtilityRenewedLetGoInRemoval);
    if (list != 0 && hier::Len(list) != 0)
      for (const UtilityMarks::User& u : marks.users)
        blocks_[static_cast<std::size_t>(u.block)].exact = false, Touch(u.block);
    return;
  }
  // Through the header that names each one's item noted at its turn, or, when none
  // does, the header noted, unless the engine freed it (one the engine filed again in
  // a move names the block's new item): one that names no item filed is marked for
  // nothing.
  for (const UtilityMarks::User& u : marks.users) {
    const MBlock& b = blocks_[static_cast<std::size_t>(u.block)];
    const int64_t at = HeaderNaming(b, u.gen) != 0 ? HeaderNaming(b, u.gen) : Frees(u.header) == u.frees ? u.header : 0;
    // While the list names it: the engine writes it no more once it let the utility
    // go.
    const std::vector<int64_t>& listed = globals_[static_cast<std::size_t>(marks.global)].listed;
    if (at == 0 || !Live(b) || b.h != at || std::find(listed.begin(), listed.end(), at) == listed.end()) continue;
    ExpectTableMark(u.block, 1, "action 1 of " + marks.why);
    Ask(u.block, true, "action 1 of " + marks.why);
  }
}

void Model::OpLaterStep() {
  std::vector<int> live;
  LiveBlocks(&live);
  std::map<int, std::vector<int>> byCntr;
  for (int i : live)
    if (blocks_[static_cast<std::size_t>(i)].type != 15 && !Removing(i) && !Carried(i))
      byCntr[blocks_[static_cast<std::size_t>(i)].cntr].push_back(i);
  std::vector<int> cs;
  for (const auto& [c, own] : byCntr)
    if (own.size() >= 2) cs.push_back(c);
  if (cs.empty()) return;
  const int c = cs[static_cast<std::size_t>(ItemPick(cs.size()))];
  std::vector<int>& own = byCntr[c];
  const int edit = own[static_cast<std::size_t>(ItemPick(own.size()))];
  own.erase(std::find(own.begin(), own.end(), edit));
  const int later = own[static_cast<std::size_t>(ItemPick(own.size()))];
  OpMark(1, edit, 0);
  if (ItemChance(70) && Live(blocks_[static_cast<std::size_t>(edit)]) &&
      !HeaderCarriedForOther("smeo_editblocks", blocks_[static_cast<std::size_t>(edit)].h, edit,
                             blocks_[static_cast<std::size_t>(edit)].gen)) {
    const int32_t h = static_cast<int32_t>(blocks_[static_cast<std::size_t>(edit)].h);
    vxsib::SetResult("smeo_editblocks", h, 14);
    scripted_.emplace_back("smeo_editblocks", h);
  }
  if (Live(blocks_[static_cast<std::size_t>(later)])) OpMark(ItemChance(50) ? 3 : 4, later, 0);
  if (!cntrs_[static_cast<std::size_t>(c)].live) return;
  laterStepDepth_ = depth_;
  UpdateOf(c, 2, true);
  laterStepDepth_ = -1;
}

int Model::WalkWithLaterUser(int kind) const {
  for (std::size_t g = 0; g < globals_.size(); ++g) {
    const MGlobal& o = globals_[g];
    if (!o.linked || o.kind != kind) continue;
    bool leaves = false;
    for (int u : ListedUsers(o)) {
      const MBlock& b = blocks_[static_cast<std::size_t>(u)];
      Words w;
      if (leaves && b.type != 15 && Live(b)) return static_cast<int>(g);
      leaves = leaves || (b.type == 15 && Leaves(b) && ReadWords(b.h, &w) && w.s >= 3 && w.s <= 10);
    }
  }
  return -1;
}

int Model::ItemTargetPercent(const CallOut& call) const {
  if (call.step != 0)
    return call.depth == laterStepDepth_ ? 90 : call.step == kStepAdd ? 2 * kItemTargetPercent : kItemTargetPercent;
  const std::string& f = call.function;
  if (f == "smeo_deleteblks") {
    // An edit answered 14, or a global object's user that leaves inside the walk.
    for (const Removal& r : call.removals) {
      if (r.kind == RemovalKind::kEdit14) return 90;
      for (const UserWalk& walk : userWalks_)
        if (r.kind == RemovalKind::kStreamMark && walk.depth == call.depth &&
            std::find(walk.order.begin(), walk.order.end(), r.block) != walk.order.end())
          return 90;
    }
    return 3 * kItemTargetPercent;
  }
  return f == "smeo_addvelmorautils" || f == "smeo_initport_c" ? 3 * kItemTargetPercent : kItemTargetPercent;
}

// kxBlkHdr_ReloadEOObjects of the top, a container or a unit-operation block, into
// its container's frame: the unit-operation blocks of the tree are reloaded
// (smeo_initport_c), each by the header that names its item at its turn.
void Model::OpReload() {
  const std::vector<int> cs = LiveCntrs();
  const int c = cs[static_cast<std::size_t>(ItemPick(cs.size()))];
  int64_t handle = cntrs_[static_cast<std::size_t>(c)].h;
  std::string what = "reload " + (c == 0 ? std::string("top") : cntrs_[static_cast<std::size_t>(c)].name);
  std::vector<int> own;
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (Live(blocks_[i]) && blocks_[i].cntr == c && blocks_[i].type == 1) own.push_back(static_cast<int>(i));
  if (!own.empty() && ItemChance(30)) {
    const MBlock& b = blocks_[static_cast<std::size_t>(own[static_cast<std::size_t>(ItemPick(own.size()))])];
    handle = b.h;
    what = "reload " + b.name;
  }
  const bool walks = handle == cntrs_[static_cast<std::size_t>(c)].h && containerReloads_.insert(depth_).second;
  Guarded(what, [&] { kxBlkHdr_ReloadEOObjects(handle, cntrs_[static_cast<std::size_t>(c)].frame); });
  if (walks) containerReloads_.erase(depth_);
}

// A step's call: each block it carries must still be filed, carried by no other
// call and not being removed (rule 2), and ask for the step; the request it sends
// must be the one the engine asked (an exclusion or an EO-only request, taken out of
// the words just before the call, as asked). The answer is noted for its return.
void Model::StepCall(CallOut& call, const vxeo::TraceEntry& e) {
  const std::string& f = call.function;
  call.step = f == "smeo_editblocks"       ? kStepEdit
              : f == "smeo_addvelmorablks" ? kStepAdd
              : f == "smeo_updateblocks"   ? kStepUpdate
              : f == "smeo_eoonlyblocks"   ? kStepEOOnly
              : e.ints.at(2) != 0          ? kStepInclude
                                           : kStepExclude;
  // A status entry owed before the next step at this depth.
  CheckOwed(call.depth, false, true);
  if (e.arrays.empty()) return;
  sendsInRound_ += static_cast<int>(e.arrays[0].size());
  std::ostringstream sent;
  sent << StepName(call.step) << ":";
  for (int64_t h : e.arrays[0]) {
    const int bi = BlockOf(h);
    sent << " " << (bi >= 0 ? blocks_[bi].name : std::to_string(h)) << "="
         << (call.step == kStepEOOnly ? 0 : vxsib::Result(f, static_cast<int32_t>(h)));
    if (bi < 0 || !blocks_[bi].filed) {
      Fail("sent after it went", f + " of a block that went (" + std::to_string(h) + ")");
      continue;
    }
    MBlock& b = blocks_[bi];
    if (Headless(b)) {
      Fail("rule 9: a block sent that no header names", f + " of " + b.name + " by its detached header");
      continue;
    }
    // An update given a block takes that block alone (moved meanwhile, by the
    // header given), once its opening calls are done (the custom-model blocks go out
    // before): no other block, not even one that took a handle of the given block's.
    if (const UpdateUnderWay* u = UpdateAt(call.depth); u != nullptr && u->block >= 0 && u->opened && bi != u->block)
      Fail("an update given a block sent another",
           f + " of " + b.name + " by the update given " + blocks_[static_cast<std::size_t>(u->block)].name);
    NoteSentTo(StepName(call.step), bi, call.depth);
    CallEntry ce;
    ce.index = bi;
    ce.gen = b.gen;
    ce.hdr = h;
    ce.code = call.step == kStepEOOnly ? 0 : vxsib::Result(f, static_cast<int32_t>(h));
    const std::string what = "its " + std::string(StepName(call.step)) + " sent";
    bool twice = false;
    for (const CallEntry& other : call.entries) twice = twice || other.index == bi;
    if (twice) Fail("a block sent twice in one call", b.name + " in " + f);
    if (Carried(bi)) Fail("rule 2: a block sent while a call that carries it is out", b.name + " in " + f);
    if (Removing(bi)) Fail("rule 2: a block sent while its removal is out", b.name + " in " + f);
    Words w;
    if (!ReadWords(h, &w)) {
      Fail("a filed block's header and item do not name each other", b.name);
      b.exact = false;
      call.entries.push_back(ce);
      continue;
    }
    ce.sent = w;
    if (!AsksStep(call.step, w))
      Fail("a step sent a block whose words do not ask for it", b.name + " reads " + Text(w) + " in its " + StepName(call.step));
    ce.sent = w;
    // The request in flight, as the engine asked it.
    Words asked = w;
    if (call.step == kStepEOOnly) {
      asked = {3, 5};
      ce.asked = asked, ce.haveAsked = true;
    } else if (call.step == kStepExclude) {
      asked = {w.s, 4};
      if (b.exact && b.e.p == 4 && Claimed(b.e, true) == w) asked = b.e, ce.asked = b.e, ce.haveAsked = true;
    }
    if (b.exact && Settle(b, asked) != Settle(b, b.e))
      Fail("a step sent a request the engine did not ask",
           b.name + " (type " + std::to_string(b.type) + ") reads " + Text(w) + " in its " + StepName(call.step) +
               ", the model expects " + Text(b.e) + " after " + b.why + "; settled " + Text(Settle(b, asked)) +
               " against " + Text(Settle(b, b.e)));
    Expect(bi, w, what);
    // A step at the depth of an edit answered 14, or above it, comes after that
    // edit step: its removal lapses. One nested deeper (an update from inside the
    // calls out of the edit step's other removals) leaves it due.
    if (auto due = edit14Due_.find(bi); due != edit14Due_.end() && call.depth <= due->second.depth)
      edit14Due_.erase(due);
    call.entries.push_back(ce);
  }
  Log(sent.str());
  // An edit or addition that took a block stamps its container: its structural mark
  // is served (rule 8).
  if ((call.step == kStepEdit || call.step == kStepAdd) && !e.arrays[0].empty())
    if (const int c = CntrOfFrame(e.ints.at(0)); c >= 0) cntrs_[c].structServed = call.seq;
}

// A global object's addition: made only while its flag says it is not in the EO
// form (0), and never while its removal is under way (rule 7).
void Model::GlobalAddition(CallOut& call, int g, int code) {
  MGlobal& o = globals_[g];
  ++sendsInRound_;
  Log(call.function + " " + o.name + "=" + std::to_string(code));
  for (const auto& [r, d] : globalRemovals_)
    if (r == g) Fail("rule 7: a global object added while its removal is under way", o.name + " in " + call.function);
  if (o.exact && o.g != 0)
    Fail("a global object added whose flag does not ask for it",
         o.name + " flag " + std::to_string(o.g) + " after " + o.why);
  CallEntry ce;
  ce.index = g;
  ce.code = code;
  call.entries.push_back(ce);
}

// smeo_deleteblks: each name must name a block filed in the frame's container (by
// its name or one it had: a rename while its removal's calls are out), a
// sub-container of it, or (in the top's frame) a global object. A block's removal is
// one the model made (action 5, a stream's action 1 or 2, kxHier_RemoveItem) or the
// library's (an edit answered 14, a stream that classification takes out of the
// form); its words are what it was sent on. While the call is out the removal is
// out (rule 2).
void Model::RemovalCall(CallOut& call, const vxeo::TraceEntry& e, bool raising) {
  ++sendsInRound_;
  const int c = CntrOfFrame(e.ints.at(0));
  if (c < 0) return;
  bool global = false;
  for (const std::string& name : e.texts) {
    Log("removal of " + name + " from " + (cntrs_[c].parent < 0 ? std::string("top") : cntrs_[c].name) +
        (raising ? " (raises)" : ""));
    bool found = false;
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
      MBlock& b = blocks_[i];
      if (!b.filed || b.cntr != c ||
          (b.name != name && std::find(b.formerNames.begin(), b.formerNames.end(), name) == b.formerNames.end()))
        continue;
      found = true;
      const int bi = static_cast<int>(i);
      // A block whose header a call out of its own removal freed, or that no header
      // names, is followed by its item (rule 9).
      Removal r;
      auto it = modelRemovals_.find(bi);
      if (it != modelRemovals_.end() && it->second.block == bi && it->second.gen == b.gen && !it->second.recorded) {
        r = it->second;
      } else {
        Words w;
        const bool read = BlockWords(b, &w);
        if (auto due = edit14Due_.find(bi);
            due != edit14Due_.end() && due->second.gen == b.gen && due->second.depth == call.depth) {
          r = {bi, b.gen, RemovalKind::kEdit14, w, 2, false, true};
          edit14Due_.erase(bi);
        } else if (UserCleanups* walk = ReactionWalkOf(bi)) {
          // A stream its reaction's removal marks with action 1 leaves the EO form
          // (rule 6: it reads 0, its pending action cleared).
          Meet(kUserLeftInOwnMark);
          walk->left.insert(bi);
          r = {bi, b.gen, RemovalKind::kStreamMark, w, 0, true, true};
        } else if (b.type == 15 && ((w.s >= 3 && w.s <= 10) || !b.exact)) {
          // A stream its exclusion test took out of the EO form as an update
          // classified it (what the test read may have gone since; a mark the model
          // could not place may have written its state since).
          r = {bi, b.gen, RemovalKind::kClassified, w, 0, false, true};
        } else {
          Fail("a removal from the EO form nothing asked for", b.name + " reads " + Text(w));
          r = {bi, b.gen, RemovalKind::kClassified, w, 0, false, false};
        }
        r.exact = r.exact && read && b.exact;
        // The clean-up after it goes to the header that named the block as it began
        // (nothing renews a block inside a smeo_conn_unapply: the same as now).
        r.hdr = Live(b) ? b.h : 0;
        r.frees = Frees(r.hdr);
        r.live = Live(b);
        if (read) {
          const bool exact = b.exact;
          Expect(bi, w, std::string("its removal (") + Text(r.kind) + ") sent");
          b.exact = exact;
        }
      }
      Log("  " + b.name + " " + Text(r.kind) + " on " + Text(r.before));
      // A removal goes out for a block the EO form holds (in it or excluded), or
      // whose addition is out (rule 6): never for one its words say is out of it.
      const Held held = HeldOf(r.before.s);
      if (r.exact && (held == Held::kOut || held == Held::kNoForm) && AdditionMayHold(bi, true) == nullptr &&
          !HeldByCall(bi))
        Fail("a removal sent for a block the EO form does not hold",
             b.name + " " + Text(r.kind) + " on " + Text(r.before) + " (" + b.why + ")");
      call.removals.push_back(r);
    }
    for (std::size_t k = 0; k < cntrs_.size(); ++k)
      if (cntrs_[k].live && cntrs_[k].parent == c && cntrs_[k].name == name) found = true;
    if (c == 0)
      for (std::size_t g = 0; g < globals_.size(); ++g) {
        // A global object the engine let go while its removal is under way is still
        // that removal's.
        bool underWay = false;
        for (const auto& [r, d] : globalRemovals_) underWay = underWay || r == static_cast<int>(g);
        if ((globals_[g].linked || underWay) && (globals_[g].name == name || "RXN_" + globals_[g].name == name)) {
          found = global = true;
          call.globalsRemoved.push_back(static_cast<int>(g));
          ++globalsSent_[static_cast<int>(g)];
        }
      }
    if (!found) Fail("sent after it went", "smeo_deleteblks of " + name + ", which names nothing filed in its container");
  }
  // A removal from its EO form takes the container's structural mark (rule 8); a
  // global object's does not.
  if (!raising && !global && cntrs_[c].live) cntrs_[c].structServed = call.seq;
}

// A call that returned: rule 2, the words of each block it carries are those its
// marks left; then each answer is written on them (rules 1, 3, 4), unless a removal
// overtook it (rule 1). A removal is recorded (rule 6), and overtakes the calls out
// that carry what it removed (rules 1, 7).
void Model::Returned(CallOut& call) {
  for (const CallEntry& ce : call.entries) {
    if (call.globalKind != 0) {
      MGlobal& g = globals_[ce.index];
      if (!g.linked || ce.overtaken) continue;
      g.g = ce.code == 0 ? 1 : 3;
      g.exact = true;
      g.why = call.function + " answered " + std::to_string(ce.code);
      continue;
    }
    // Recorded on the item sent while it is still filed, whatever header names it
    // now (rule 9).
    MBlock& b = blocks_[ce.index];
    if (!b.filed || b.gen != ce.gen) continue;
    Words w;
    if (!BlockWords(b, &w)) continue;
    if (Headless(b)) Meet(kDetachedInOwnCall);
    CheckWords(ce.index, w, "as its " + std::string(StepName(call.step)) + " returns");
    // What went out for it: a request sent after the last ask and answered 0 serves
    // it (an addition or an edit any change, a value change a value change); an
    // exclusion answered 0 supersedes what was asked before it went out. A change
    // tried later while the block stood excluded is noted.
    if (!ce.overtaken && ce.code == 0) {
      const auto sent = static_cast<int64_t>(call.seq);
      const bool any = call.step == kStepAdd || call.step == kStepEdit || call.step == kStepExclude;
      if (any && b.editAsked < sent) b.editAsked = -1;
      if ((any || call.step == kStepUpdate) && b.valueAsked < sent) b.valueAsked = -1;
    }
    if (ce.code >= 15 && HeldOf(w.s) == Held::kExcluded &&
        (call.step == kStepEdit || call.step == kStepUpdate || call.step == kStepInclude))
      b.triedLaterExcluded = static_cast<int64_t>(call.seq);
    if (ce.overtaken) {
      if (call.step == kStepExclude || call.step == kStepEOOnly) GiveBackAfterRemoval(call, ce, "returned");
      continue;
    }
    // An edit answered 14 takes the block out of the form, to be added again, when
    // its step records it: by the words it reads then, followed exactly or not (the
    // calls out of the step's removals before it may have moved it since), while a
    // header names it then (rule 9: one no header names keeps its edit).
    if (call.step == kStepEdit && ce.code == 14) {
      edit14Due_[ce.index] = {depth_, ce.gen};
      if (Headless(b)) Meet(kEdit14WithoutHeader);
      if (Live(b) && b.h != ce.hdr) Meet(kEdit14NewHeader);
    }
    if (!b.exact) continue;
    std::ostringstream why;
    why << "its " << StepName(call.step) << " answered " << ce.code << " on " << Text(b.e);
    Expect(ce.index, AnswerAfter(call.step, ce.code, ce.sent, b.e, Current(b)), why.str());
  }
  for (Removal& r : call.removals) {
    MBlock& b = blocks_[r.block];
    // Went out, whatever became of the block during the call (its header freed).
    if (auto it = modelRemovals_.find(r.block); it != modelRemovals_.end() && it->second.gen == r.gen)
      it->second.recorded = true;
    // A block a header named as its removal began is cleaned up after it (rule 9):
    // through the header that names its item once the call returned, the engine
    // having renewed it or not; when none does (detached, or its item gone with it
    // from the store), through the header it began with, unless the engine freed
    // that one, even when the call took the block out of the store (its container
    // went). The removal is recorded on its item while that is filed, whatever
    // header names it.
    const int64_t cleanupHdr = b.type != 1 || r.hdr == 0        ? 0
                               : HeaderNaming(b, r.gen) != 0   ? HeaderNaming(b, r.gen)
                               : Frees(r.hdr) == r.frees       ? r.hdr
                                                               : 0;
    const bool cleanupDue = cleanupHdr != 0;
    if (cleanupDue && cleanupHdr != r.hdr) Meet(kCleanupByNewHeader);
    const uint64_t cleanupFrees = Frees(cleanupHdr);
    if (!b.filed || b.gen != r.gen) {
      if (cleanupDue)
        windows_.push_back({r.block, r.gen, depth_, false, true, r.hdr, r.frees, cleanupHdr, cleanupFrees});
      continue;
    }
    if (r.exact && b.exact)
      Expect(r.block, RemovalLeaves(r.before, b.e, r.after, r.clear),
             std::string("its removal (") + Text(r.kind) + ") on " + Text(r.before));
    else
      b.exact = false, Touch(r.block);
    for (CallOut* c : calls_)
      if (c != &call && c->step != 0)
        for (CallEntry& ce : c->entries)
          if (ce.index == r.block && ce.gen == r.gen) ce.overtaken = true;
    const bool tableDue = r.kind == RemovalKind::kMark5 || r.kind == RemovalKind::kEdit14;
    windows_.push_back({r.block, r.gen, depth_, tableDue, cleanupDue, r.hdr, r.frees, cleanupHdr, cleanupFrees});
  }
  for (int g : call.globalsRemoved) {
    MGlobal& o = globals_[g];
    if (!o.linked) continue;
    o.g = 0;
    o.exact = true;
    o.why = "its removal";
    for (CallOut* c : calls_)
      if (c != &call && c->globalKind == o.kind)
        for (CallEntry& ce : c->entries)
          if (ce.index == g) ce.overtaken = true;
  }
}

// A step's call that raised counts as not sent: an exclusion or an EO-only request
// is given back as asked (a request marked meanwhile in its place), and every other
// block keeps its words.
void Model::RaisedStep(CallOut& call) {
  for (const CallEntry& ce : call.entries) {
    // Given back to the item claimed while it is still filed, whatever header names
    // it now (rule 9).
    MBlock& b = blocks_[ce.index];
    if (!b.filed || b.gen != ce.gen) continue;
    Words w;
    if (!BlockWords(b, &w)) continue;
    if (Headless(b)) Meet(kDetachedInOwnCall);
    calls_.push_back(&call);
    CheckWords(ce.index, w, "as its " + std::string(StepName(call.step)) + " raises");
    calls_.pop_back();
    if (call.step != kStepExclude && call.step != kStepEOOnly) continue;
    if (ce.overtaken) {
      GiveBackAfterRemoval(call, ce, "raised");
      continue;
    }
    if (!ce.haveAsked || !b.exact) {
      b.exact = false, Touch(ce.index);
      continue;
    }
    Expect(ce.index, GivenBack(ce.asked, Claimed(ce.asked, call.step == kStepExclude), b.e),
           "its " + std::string(StepName(call.step)) + " raised, given back");
  }
}

void Model::GiveBackAfterRemoval(const CallOut& call, const CallEntry& ce, const char* how) {
  MBlock& b = blocks_[ce.index];
  Meet(kRemovalInClaimedCall);
  if (!ce.haveAsked || !b.exact) {
    b.exact = false, Touch(ce.index);
    return;
  }
  Expect(ce.index, MergedBack(ce.asked, b.e),
         "its " + std::string(StepName(call.step)) + " " + how + " after its removal went out, given back");
}

void Model::CheckFrame(const std::string& function, int64_t frame) {
  // An update given a handle that is no container asks the EO simulation of frame
  // 0 for its events, and sends nothing.
  if (frame == 0 && function == "smeo_getEOSim") return;
  const int c = CntrOfFrame(frame);
  if (c < 0) {
    Fail("sent after it went", function + " for frame " + std::to_string(frame) + " of no container");
    return;
  }
  // Rule 8: nothing goes out under a container that went.
  if (!cntrs_[c].live) Fail("sent after it went", function + " for the frame of deleted container " + cntrs_[c].name);
}

// ---- the end --------------------------------------------------------------------------

// Every answer 0, no hook acts, and manual level-2 updates of the top until a round
// sends no request and changes no block's words (at most ten rounds).
bool Model::Settle() {
  for (const auto& [f, h] : scripted_) vxsib::SetResult(f, h, 0);
  for (const auto& [f, h] : keyed_) vxsib::SetKeyedAnswer(f, h, 0);
  vxsib::SetUnapplied(0);
  hooksOn_ = false;
  auto words = [&] {
    std::vector<int64_t> all;
    for (const MBlock& b : blocks_) {
      Words w{-1, -1};
      if (Live(b)) ReadWords(b.h, &w), all.push_back(w.s), all.push_back(w.p);
    }
    for (const MGlobal& g : globals_)
      if (g.linked) all.push_back(g.Flag());
    return all;
  };
  for (int round = 0; round < 10; ++round) {
    const std::vector<int64_t> before = words();
    sendsInRound_ = 0;
    int64_t rc = -1;
    Guarded("settling update", [&] { rc = kxHier_CntrEOUpdateMan(0, 0, 2, 1); });
    if (log_) {
      std::ostringstream w;
      w << "answered " << rc << ":";
      for (const MBlock& b : blocks_) {
        Words now{-1, -1};
        if (Live(b)) ReadWords(b.h, &now), w << " " << b.name << Text(now);
      }
      Log(w.str());
    }
    if (words() == before && sendsInRound_ == 0) return true;
  }
  return false;
}

// Each block's end. Blocks whose header the engine freed, and blocks of a deleted
// container, are left out: nothing is sent for them once they went (OnCall checks
// that), and the form may still hold them. A block removed by kxHier_RemoveItem is
// gone: the form does not hold it (or its standing is unknown, after a failure).
// Every other block is settled (pending action 0, a state a manual level-2 update
// answered 0 leaves as it is: 0, 1, 3, 4, 8, 11, 12, 13, 14, 15), reads what the
// double's form holds (0 and 1 out; 3, 4, 14 and 15 in; 8 and 13 excluded; 11 and 12
// unknown; a block whose standing the form does not know agrees with any), and reads
// exactly what the words the model expects settle to.
void Model::CheckBlocks() {
  for (const MBlock& b : blocks_) {
    if (b.freed || b.detached || b.inDeletedCntr) continue;
    const vxsib::Standing d = vxsib::FormOf(static_cast<int32_t>(b.h));
    if (b.removed) {
      if (d != vxsib::Standing::kOut && d != vxsib::Standing::kUnknown)
        Fail("a block removed from the hierarchy is still held", b.name + " held " + Text(d));
      continue;
    }
    if (!b.filed) continue;
    Words w;
    if (!ReadWords(b.h, &w)) {
      Fail("a filed block's header and item do not name each other", b.name);
      continue;
    }
    std::ostringstream at;
    at << b.name << " (type " << b.type << ") ends " << Text(w) << ", form " << Text(d) << ", the model expects "
       << Text(b.e) << " after " << b.why;
    static constexpr bool kSettled[17] = {true,  true, false, true, true,  false, false, false, true,
                                          false, false, true, true, true, true,  true,  false};
    if (w.p != 0 || !kSettled[w.s]) {
      Fail("unsettled end state", at.str());
      continue;
    }
    vxsib::Standing held = vxsib::Standing::kUnknown;
    switch (HeldOf(w.s)) {
      case Held::kOut: held = vxsib::Standing::kOut; break;
      case Held::kIn: held = vxsib::Standing::kIn; break;
      case Held::kExcluded: held = vxsib::Standing::kExcluded; break;
      default: break;
    }
    if (held != d && held != vxsib::Standing::kUnknown && d != vxsib::Standing::kUnknown)
      Fail(std::string("state disagrees with the form: reads ") + Text(held) + ", form " + Text(d), at.str());
    if (b.exact && w != Settle(b, b.e)) Fail("ends other than the rules make of the engine's requests", at.str());
  }
}

// Each global object's end: a linked object able to go into the EO form reads the
// flag its last addition or removal left, which is 1 or 3 (one removed, 0, is added
// again by the next manual update: rule 7); a reaction that cannot go into the EO
// form reads 3.
void Model::CheckGlobals() {
  for (const MGlobal& g : globals_) {
    if (!g.linked) continue;
    const int64_t f = g.Flag();
    const std::string at = g.name + " flag " + std::to_string(f) + ", the model expects " + std::to_string(g.g) +
                           " after " + g.why;
    if (!g.capable) {
      if (f != 3) Fail("a reaction that cannot be added", at);
      continue;
    }
    if (g.exact && f != g.g) Fail("a global object's flag other than its last addition or removal left", at);
    if (f != 1 && f != 3) Fail("rule 7: a global object not added again", at);
  }
}

// Rule 8: each live container's structural mark (word 13, set by action 7 on the
// container or one of its blocks) is served after its last mark and reads 0 at the
// end. A call that was made and did not raise serves it as the library documents its
// stamp (word 13 = 0): smeo_conn_reprocess of its frame, an edit or addition step
// that took blocks of it, a removal from its EO form (smeo_deleteblks), and for the
// top the global objects' additions.
void Model::CheckStructural() {
  for (const MCntr& c : cntrs_) {
    if (!c.live) continue;
    const std::string name = c.parent < 0 ? std::string("top") : c.name;
    if (hier::Get(c.h, hier::cntr::kReprocess) != 0) Fail("rule 8: a structural mark left set", name);
    if (c.structMark > c.structServed) Fail("rule 8: a structural mark not reprocessed", name);
  }
}

// Every request that did not fit the double's EO form, each a failure named by its
// function and why (vxsib::Misfits), then forgotten.
void Model::CheckMisfits(const std::string& where) {
  for (const std::string& m : vxsib::Misfits()) {
    // "function: kind handle "name" why"
    const std::size_t quote = m.rfind('"');
    const std::string kind = m.substr(0, m.find(':')) + (quote != std::string::npos ? m.substr(quote + 1) : "");
    Fail("misfit: " + kind, m + " (" + where + ")");
  }
  vxsib::ClearMisfits();
}

std::vector<Failure> Model::Run() {
  CheckMisfits("before the seed");
  if (heap_) {
    // Before the reset, which keeps them (without VXSTORE_MODES and
    // VXSTORE_QUARANTINE), so that the seed meets the heap as a run started with
    // them does.
    vxs_set_modes(heap_->modes);
    vxs_set_handle_quarantine(heap_->quarantine);
  }
  FreshEngine();
  Build();
  for (const Hooked& h : kHooked) {
    const char* f = h.function;
    const bool raises = h.raises;
    vxsib::SetHook(f, [this, f, raises] { OnCall(f, raises); });
  }
  hooksOn_ = true;
  if (renewals_) Log("the engine renews blocks");
  OpHooks();
  vxeo::TraceClear();
  for (int k = 8 + Pick(20); k > 0; --k) {
    RandomOperation(false);
    CheckStatusEntries(vxeo::Trace());
    vxeo::TraceClear();
    edit14Due_.clear();
    CheckMisfits("by the operations up to here");
  }
  if (late_) JoinLate();
  // The engine completes every block it left without a header (rule 9).
  if (renewals_) {
    hooksOn_ = false;
    OpComplete(-1, true);
  }
  if (!Settle()) Fail("not settled in ten manual updates", "");
  CheckMisfits("by the settling updates");
  if (log_) {
    for (const MCntr& c : cntrs_)
      std::printf("  [%u] container %s (%lld) parent %d mode %d frame %lld%s\n", seed_, c.name.c_str(),
                  static_cast<long long>(c.h), c.parent, c.mode, static_cast<long long>(c.frame), c.live ? "" : " gone");
    for (const MBlock& b : blocks_)
      std::printf("  [%u] block %s (%lld) type %d code %lld in %s%s%s%s\n", seed_, b.name.c_str(),
                  static_cast<long long>(b.h), b.type, static_cast<long long>(b.code), cntrs_[b.cntr].name.c_str(),
                  b.filed ? "" : " unfiled", b.freed ? " freed" : "", b.removed ? " removed" : "");
  }
  CheckBlocks();
  CheckGlobals();
  CheckStructural();
  char msg[256] = {};
  if (vxs_check(msg, sizeof msg) != 0) Fail("heap check", msg);
  vxsib::Reset();
  vxeo_reset();
  return failures_;
}

// The randomized model over a range of seeds: the fixed seeds of the suite, or those
// the environment asks for. The misfits a seed leaves are its own failures, and the
// fixture's tear-down finds none left.
class EoModel : public EoTest {};

TEST_F(EoModel, RandomSeeds) {
  const int first = EnvInt("ACP_EO_MODEL_FIRST", 1);
  const int count = EnvInt("ACP_EO_MODEL_SEEDS", 3000);
  const int print = EnvInt("ACP_EO_MODEL_PRINT", 10);
  struct Kind {
    int seeds = 0;
    uint32_t first = 0;
    std::string example;
  };
  std::map<std::string, Kind> kinds;
  int failed = 0;
  int met[kMetKinds] = {};
  for (int k = 0; k < count; ++k) {
    const auto seed = static_cast<uint32_t>(first + k);
    Model model(seed);
    std::vector<Failure> failures = model.Run();
    for (int m = 0; m < kMetKinds; ++m) met[m] += model.HasMet(m) ? 1 : 0;
    if (failures.empty()) continue;
    if (failed < print) {
      std::printf("seed %u failed (replay: ACP_EO_MODEL_FIRST=%u ACP_EO_MODEL_SEEDS=1 ACP_EO_MODEL_LOG=1)\n", seed,
                  seed);
      for (std::size_t i = 0; i < failures.size() && i < 6; ++i)
        std::printf("  %s: %s\n", failures[i].kind.c_str(), failures[i].detail.c_str());
    }
    ++failed;
    std::set<std::string> seen;
    for (const Failure& f : failures) {
      if (!seen.insert(f.kind).second) continue;
      Kind& kind = kinds[f.kind];
      if (kind.seeds++ == 0) kind.first = seed, kind.example = f.detail;
    }
  }
  std::ostringstream summary;
  summary << failed << " of " << count << " seeds (from " << first << ") failed";
  for (const auto& [name, kind] : kinds)
    summary << "\n  " << kind.seeds << " seeds: " << name << " (first seed " << kind.first << ": " << kind.example
            << ")";
  std::printf("%s\n", summary.str().c_str());
  if (EnvInt("ACP_EO_MODEL_COVERAGE", 0) != 0) {
    std::printf("seeds that met each case (of %d):\n", count);
    for (int m = 0; m < kMetKinds; ++m)
      std::printf("  %6d  %5.1f %%  %s\n", met[m], 100.0 * met[m] / std::max(count, 1), kMetNames[m]);
  }
  EXPECT_EQ(failed, 0) << summary.str();
}

// Every seed that once failed, under the heap settings it failed under: the
// library's faults and the oracle's (the model's, the vxsync double's) false
// failures, each mended, replayed so that the mend stays. A later change of the
// model may lead a seed elsewhere: its row stays, one more seed (undoing a mend
// shows which rows still meet it).
struct Replayed {
  uint32_t seed;
  HeapSettings heap;
  const char* what;
  // With the cases of SlipCases (false: as the seeds found before them ran, so that
  // each still meets what it failed on).
  bool slipCases = false;
};
constexpr HeapSettings kPlain{}, kQuarantine0{0, 0}, kMoving{VXS_MODE_MOVE | VXS_MODE_GUARD, VXS_HANDLE_QUARANTINE},
    kMovingQuarantine0{VXS_MODE_MOVE | VXS_MODE_GUARD, 0};
const Replayed kReplayed[] = {
    {4452, kQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {24122, kQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {73773, kQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {139013, kMovingQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {139606, kMovingQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    // The same mend, met again by these once the model's global objects had stream users.
    {171330, kMovingQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {187475, kMovingQuarantine0, "model: a move filed a header a hook freed inside the block's removal"},
    {48984, kQuarantine0, "double: an answer landed on a new block that took the header"},
    {70321, kQuarantine0, "double: a removal's end landed on a new block that took the header"},
    {77740, kQuarantine0, "double: a new block on the header counted as being removed"},
    {619508, kPlain, "library: a reaction's user whose container went during an earlier user's clean-up"},
    {619508, kQuarantine0, "library: a reaction's user whose container went during an earlier user's clean-up"},
    {1306029, kQuarantine0, "double: an addition sent after a removal dropped as overtaken"},
    {1334358, kQuarantine0, "model: an edit-14 removal not noted due for a block not followed exactly"},
    {3275973, kPlain, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {3275973, kQuarantine0, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {5173436, kQuarantine0, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {6561795, kPlain, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {6561795, kQuarantine0, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {6561795, kMoving, "model: an edit-14 removal forgotten by a removal from the store answered 11"},
    {3460855, kPlain, "model: a removal of a block freed inside its own calls out not noted as sent"},
    {3460855, kQuarantine0, "model: a removal of a block freed inside its own calls out not noted as sent"},
    {4761329, kQuarantine0,
     "library and double: a block whose header went while its addition was out not found by its removal"},
    // Its exclusion, nested in another block's removal after both edits were answered 14, did not cancel
    // the edit step's own removal of it.
    {8193130, kPlain, "model: an edit-14 removal dropped by a nested step that sent the block"},
    {8193130, kQuarantine0, "model: an edit-14 removal dropped by a nested step that sent the block"},
    {8193130, kMovingQuarantine0, "model: an edit-14 removal dropped by a nested step that sent the block"},
    // Blocks renewed, or whose header was freed, inside the calls that carry them.
    {443, kPlain, "model: a block no header names made current read 14 or 15, which its header's code gives"},
    {1837, kPlain, "model: a block no header names made current read 14 or 15, which its header's code gives"},
    {2128, kPlain, "model: a block no header names made current read 14 or 15, which its header's code gives"},
    {3876, kPlain, "model: an action 5 whose removal raised not noted on a block whose header went meanwhile"},
    {148248, kMovingQuarantine0, "model: a stream classified out taken for the removal of an edit answered 14"},
    {173862, kMovingQuarantine0, "model: a stream classified out taken for the removal of an edit answered 14"},
    {539, kPlain, "library: an exclusion whose call raised after the block's removal went out not given back"},
    {828, kPlain, "library: an exclusion whose call raised after the block's removal went out not given back"},
    {539, kQuarantine0, "library: an exclusion whose call raised after the block's removal went out not given back"},
    {100191, kMovingQuarantine0,
     "library: an exclusion whose call raised after the block's removal went out not given back"},
    {29, kPlain, "double: a block renewed with a new header and renamed before a request not found by its item"},
    {76, kPlain, "double: a block renewed with a new header and renamed before a request not found by its item"},
    {29, kQuarantine0, "double: a block renewed with a new header and renamed before a request not found by its item"},
    {100015, kMovingQuarantine0,
     "double: a block renewed with a new header and renamed before a request not found by its item"},
    // A block of type 8, 15 or 16 renamed, its header freed inside the connections' unapply that goes out
    // before its removal: each failed in all three settings.
    {9444544, kPlain, "double: a removal by a name without its type's prefix placed no block of that type"},
    {9444544, kQuarantine0, "double: a removal by a name without its type's prefix placed no block of that type"},
    {9444544, kMovingQuarantine0,
     "double: a removal by a name without its type's prefix placed no block of that type"},
    // Plain replays: these two met the same, but later changes of the model lead them elsewhere (undoing the
    // mend leaves them passing). What they were added for is guarded by 9444544's rows above and by the
    // model's own case of a renamed block of type 8, 15, 16 or 30 removed with no header naming its item.
    {9813415, kPlain, "double: a removal by a name without its type's prefix placed no block of that type"},
    {9813415, kQuarantine0, "double: a removal by a name without its type's prefix placed no block of that type"},
    {9813415, kMovingQuarantine0,
     "double: a removal by a name without its type's prefix placed no block of that type"},
    {10012686, kPlain, "double: a removal by a name without its type's prefix placed no block of that type"},
    {10012686, kQuarantine0, "double: a removal by a name without its type's prefix placed no block of that type"},
    {10012686, kMovingQuarantine0,
     "double: a removal by a name without its type's prefix placed no block of that type"},
    // Blocks and utilities renewed inside the calls out of a status query, a utility's addition and the like.
    {25486, kPlain, "model: a block moved inside its own status query taken for the item the query noted"},
    {25486, kQuarantine0, "model: a block moved inside its own status query taken for the item the query noted"},
    {25486, kMovingQuarantine0, "model: a block moved inside its own status query taken for the item the query noted"},
    {35774, kPlain, "model: a block moved inside its own status query taken for the item the query noted"},
    {35774, kQuarantine0, "model: a block moved inside its own status query taken for the item the query noted"},
    {35774, kMovingQuarantine0, "model: a block moved inside its own status query taken for the item the query noted"},
    {39786, kPlain, "model: a block moved inside its own status query taken for the item the query noted"},
    {39492, kQuarantine0,
     "model: a block given a new header at the handle a status query named, inside it, taken for its block"},
    {39492, kMovingQuarantine0,
     "model: a block given a new header at the handle a status query named, inside it, taken for its block"},
    {23791, kQuarantine0, "double: a utility renewed at another renewed utility's freed header taken for that one"},
    {23791, kMovingQuarantine0,
     "double: a utility renewed at another renewed utility's freed header taken for that one"},
    // A call out inside an update's opening calls deleted the container the update was given its block with:
    // the update classifies nothing, or sends nothing under that frame, and the block's request waits.
    {401138, kPlain, "model: a given block owed its classification after its update's container went"},
    {401138, kQuarantine0, "model: a given block owed its classification after its update's container went"},
    {401138, kMovingQuarantine0, "model: a given block owed its classification after its update's container went"},
    {10573233, kPlain, "model: a given block owed its classification after its update's container went"},
    {10573233, kQuarantine0, "model: a given block owed its classification after its update's container went"},
    {10573233, kMovingQuarantine0, "model: a given block owed its classification after its update's container went"},
    {11005089, kPlain, "model: a given block owed its request after its update's container went"},
    {11005089, kQuarantine0, "model: a given block owed its request after its update's container went"},
    {11005089, kMovingQuarantine0, "model: a given block owed its request after its update's container went"},
    {11056902, kPlain, "model: a given block owed its classification after its update's container went"},
    {11056902, kQuarantine0, "model: a given block owed its classification after its update's container went"},
    {11056902, kMovingQuarantine0, "model: a given block owed its classification after its update's container went"},
    // A reaction let go inside its removal's walk (its list written no more), a later user renewed with a new
    // header (the old one kept) and detached again before its turn: cleaned up by the old header.
    {330005, kPlain, "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {330005, kQuarantine0,
     "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {330005, kMovingQuarantine0,
     "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {10880633, kPlain,
     "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {10880633, kQuarantine0,
     "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {10880633, kMovingQuarantine0,
     "model: a detached user's clean-up by the header its reaction's list still names taken for gone"},
    {10530839, kQuarantine0, "double: a utility's entry re-keyed to the block whose header took its freed handle"},
    {10530839, kMovingQuarantine0,
     "double: a utility's entry re-keyed to the block whose header took its freed handle"},
    {11234728, kQuarantine0,
     "model: an edit answer scripted for a new block at a freed header that a call out carried for another"},
    {11234728, kMovingQuarantine0,
     "model: an edit answer scripted for a new block at a freed header that a call out carried for another"},
    // Found with the cases around a freed handle: the same detached user, its newer header freed since.
    {21595578, kPlain, "model: a detached user's clean-up by the header its list names, its newer header freed", true},
    {24311955, kPlain, "model: a detached user's clean-up by the header its list names, its newer header freed", true},
    // A global object's removal inside the smeo_conn_unapply of a stream's own removal marks the stream, whose
    // removal keeps what the mark wrote; and a stream out of the form marked again by the reset once a renewal
    // of the block at its end let the exclusion test pass it to the table.
    {22132028, kPlain, "model: a user's mark inside the unapply of its own removal taken as made before it", true},
    {22132028, kQuarantine0, "model: a user's mark inside the unapply of its own removal taken as made before it",
     true},
    {22132028, kMovingQuarantine0,
     "model: a user's mark inside the unapply of its own removal taken as made before it", true},
    {30474993, kPlain, "model: a user's mark inside the unapply of its own removal taken as made before it", true},
    {30888546, kPlain, "model: a user's mark inside the unapply of its own removal taken as made before it", true},
    {31541085, kQuarantine0, "model: a stream out of the form taken as left alone when the reset marks it again",
     true},
    {31998829, kQuarantine0, "model: a stream out of the form taken as left alone when the reset marks it again",
     true},
    // A block filed in a new container that no function was given (its frame set explicitly), renamed, its
    // header freed inside the connections' unapply before its removal: the removal placed nothing, its entry
    // stayed held under the old name, and the block's addition after misfit. It failed in all three settings.
    {32570934, kPlain, "double: a removal in a container no call was given not found by its renamed headless item",
     true},
    {32570934, kQuarantine0,
     "double: a removal in a container no call was given not found by its renamed headless item", true},
    {32570934, kMovingQuarantine0,
     "double: a removal in a container no call was given not found by its renamed headless item", true},
    // A utility renewed (its old header kept) and then let go, inside its first user's (a stream's) removal from
    // the EO form: the walk reads the list through the old header, which names the list the engine replaced.
    {31675820, kQuarantine0,
     "model: a utility renewed and let go inside a user's mark taken for still listing the rest", true},
    {31675820, kMovingQuarantine0,
     "model: a utility renewed and let go inside a user's mark taken for still listing the rest", true},
    {31701372, kPlain,
     "model: a utility renewed and let go inside a user's mark taken for still listing the rest", true},
    {31701372, kQuarantine0,
     "model: a utility renewed and let go inside a user's mark taken for still listing the rest", true},
    {31701372, kMovingQuarantine0,
     "model: a utility renewed and let go inside a user's mark taken for still listing the rest", true},
    // A utility's removal made inside a smeo_conn_unapply of a stream user's removal from the EO form: the user's
    // mark leaves it to that removal, and a nested removal of another utility read its words meanwhile.
    {31832687, kPlain,
     "model: a utility's stream user whose removal was under way unseen taken for left by its mark", true},
    {31832687, kQuarantine0,
     "model: a utility's stream user whose removal was under way unseen taken for left by its mark", true},
    {31832687, kMovingQuarantine0,
     "model: a utility's stream user whose removal was under way unseen taken for left by its mark", true},
    // A utility renewed (detached) again and again inside its own removal, then dropped from the top inside a later
    // call of it: the user after the stream that left was expected marked, though the utility no longer had a list to
    // read. It failed in all three settings.
    {70058146, kPlain, "model: a utility's later users expected marked once the engine dropped it", true},
    {70058146, kQuarantine0, "model: a utility's later users expected marked once the engine dropped it", true},
    {70058146, kMovingQuarantine0, "model: a utility's later users expected marked once the engine dropped it",
     true},
};

TEST_F(EoModel, SeedsThatFailed) {
  if (std::getenv("VXSTORE_MODES") != nullptr || std::getenv("VXSTORE_QUARANTINE") != nullptr)
    GTEST_SKIP() << "each seed sets the heap's modes and quarantine itself, which the environment's would override";
  const unsigned modes = vxs_modes();
  const int64_t quarantine = vxs_handle_quarantine();
  for (const Replayed& r : kReplayed) {
    Model model(r.seed, r.heap, r.slipCases);
    for (const Failure& f : model.Run())
      ADD_FAILURE() << "seed " << r.seed << " (modes " << r.heap.modes << ", quarantine " << r.heap.quarantine
                    << "; once " << r.what << "): " << f.kind << ": " << f.detail;
  }
  vxs_set_modes(modes);
  vxs_set_handle_quarantine(quarantine);
}

}  // namespace
}  // namespace eotest
