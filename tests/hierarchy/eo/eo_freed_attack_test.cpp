// Attacks on a block whose header the engine frees while a step's call carries it:
// events inside that call (nested updates and marks, removals from the store on
// the calling thread or on one the call starts), refused allocations, the
// program's end, and many rounds of it.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_refusal.h"
#include "tests/support/handle_reuse.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace {

using acptest::ShortQuarantine;

// A step of block B of container C: the function that carries it, B's EO state and
// pending action, a mark made after them (0 none), and the state its answer leaves
// (no later step sends a block whose header was freed).
struct FreedStep {
  const char* what;
  const char* function;
  int64_t state, pending, mark, answered;
};
const FreedStep kFreedSteps[] = {
    {"addition", "smeo_addvelmorablks", 2, 0, 0, 3},
    {"edit", "smeo_editblocks", 5, 0, 0, 3},
    {"value change", "smeo_updateblocks", 6, 0, 0, 3},
    {"exclusion", "smeo_includeblks", 3, 4, 0, 13},
    {"EO-only request", "smeo_eoonlyblocks", 3, 0, 4, 3},
    {"edit, then inclusion", "smeo_editblocks", 9, 0, 0, 7},
    {"inclusion, then value change", "smeo_includeblks", 10, 0, 0, 6},
};

// How many removals (smeo_deleteblks) named `name`.
int64_t RemovalsNaming(const char* name) {
  int64_t n = 0;
  for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
    n += std::count(e.texts.begin(), e.texts.end(), std::string(name));
  return n;
}


void FreeHeader(int64_t header) {
  int64_t h = header;
  DMS_ATFREE(&h);
}

// B in C on a step; A in C in the EO form (state 3); E in a sibling container D,
// to be added.
struct FreedSheet {
  int64_t c = 0, b = 0, item = 0, a = 0, d = 0, e = 0;
};
FreedSheet MakeSheet(int64_t top, const FreedStep& st) {
  FreedSheet s;
  s.c = AddCntr(top, "C");
  s.d = AddCntr(top, "D");
  s.b = AddBlock(s.c, "B", 1);
  s.a = AddBlock(s.c, "A", 1);
  s.e = AddBlock(s.d, "E", 1);
  SetState(s.b, st.state);
  SetPending(s.b, st.pending);
  if (st.mark != 0) {
    EXPECT_EQ(kxBlkHdr_MarkAction(s.b, st.mark, 0), 0);
  }
  SetState(s.a, 3);
  SetState(s.e, 2);
  s.item = Item(s.b);
  return s;
}

enum FreedEvent {
  kNothing,
  kRemove,              // B taken out of the store
  kRemoveTwice,         // and again (nothing left to take)
  kUpdateOwn,           // a nested update of C (answers 11)
  kUpdateOther,         // a nested update of D
  kUpdateLevel0,        // a nested level-0 update of C
  kMarkOther5,          // A marked with action 5
  kMarkOther5Update,    // with the update flag
  kMarkCntr,            // C's header marked with action 5
  kRemoveThenMark,      // B taken out, then A marked with action 5 and the update flag
  kRemoveInNested,      // B taken out inside E's addition, in a nested update of D
  kRemoveOnThread,      // B taken out on a thread the call starts and joins
  kFreeAndRemoveOnThread,  // B's header freed and B taken out on such a thread
  kRemoveInNestedOnThread,  // B taken out inside E's addition, in an update of D on such a thread
  kMarkOnThread,        // A marked 5 with the update flag on such a thread, B taken out after
  kMarkTakerThenRemove,  // the new block at B's freed handle (in the form) marked 5, B taken out after
};
const struct {
  FreedEvent event;
  const char* what;
  bool removes;
} kFreedEvents[] = {
    {kNothing, "nothing", false},
    {kRemove, "removed", true},
    {kRemoveTwice, "removed twice", true},
    {kUpdateOwn, "nested update of C", false},
    {kUpdateOther, "nested update of D", false},
    {kUpdateLevel0, "nested level-0 update of C", false},
    {kMarkOther5, "A marked 5", false},
    {kMarkOther5Update, "A marked 5, update", false},
    {kMarkCntr, "C marked 5", false},
    {kRemoveThenMark, "removed, then A marked 5 with update", true},
    {kRemoveInNested, "removed inside a nested update's call", true},
    {kRemoveOnThread, "removed on a thread", true},
    {kFreeAndRemoveOnThread, "freed and removed on a thread", true},
    {kRemoveInNestedOnThread, "removed inside a nested update's call on a thread", true},
    {kMarkOnThread, "A marked 5 with update on a thread, then removed", true},
    {kMarkTakerThenRemove, "the block at its handle marked 5, then removed", true},
};

void ActInCall(FreedEvent ev, const FreedSheet& s) {
  switch (ev) {
    case kNothing:
      break;
    case kRemove:
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      break;
    case kRemoveTwice:
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      kxHier_RemoveItem(s.c, "B", 1);
      break;
    case kUpdateOwn:
      kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
      break;
    case kUpdateOther:
      kxHier_CntrEOUpdateMan(s.d, 0, 2, 1);
      break;
    case kUpdateLevel0:
      kxHier_CntrEOUpdateMan(s.c, 0, 0, 1);
      break;
    case kMarkOther5:
      kxBlkHdr_MarkAction(s.a, 5, 0);
      break;
    case kMarkOther5Update:
      kxBlkHdr_MarkAction(s.a, 5, 1);
      break;
    case kMarkCntr:
      kxBlkHdr_MarkAction(s.c, 5, 1);
      break;
    case kRemoveThenMark:
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      kxBlkHdr_MarkAction(s.a, 5, 1);
      break;
    case kRemoveInNested:
      vxsib::SetHook("smeo_addvelmorablks", [s] {
        vxsib::SetHook("smeo_addvelmorablks", nullptr);
        EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      });
      kxHier_CntrEOUpdateMan(s.d, 0, 2, 1);
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      break;
    case kRemoveOnThread: {
      std::thread t([&] { EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0); });
      t.join();
      break;
    }
    case kFreeAndRemoveOnThread:
      break;
    case kRemoveInNestedOnThread: {
      vxsib::SetHook("smeo_addvelmorablks", [s] {
        vxsib::SetHook("smeo_addvelmorablks", nullptr);
        EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      });
      std::thread t([&] { kxHier_CntrEOUpdateMan(s.d, 0, 2, 1); });
      t.join();
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      break;
    }
    case kMarkTakerThenRemove:
      // The block at the handle is not B: B's removal is still to go.
      EXPECT_EQ(kxBlkHdr_MarkAction(s.b, 5, 1), 0);
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      break;
    case kMarkOnThread: {
      std::thread t([&] { kxBlkHdr_MarkAction(s.a, 5, 1); });
      t.join();
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
      break;
    }
  }
}

// The event inside B's step call, B's header freed first there, or before the
// update with A's edit the call out (B is then sent nothing), a new block taking
// the header's handle or not: nothing goes out twice or is lost (B taken out of
// the store leaves the EO form once, when the form holds it or its addition is
// out), the heap is whole, and the form ends as the words say.
TEST_F(EoTest, EventsInsideAStepCallWhoseBlocksHeaderWasFreed) {
  for (const int64_t quarantine : {int64_t{-1}, int64_t{0}})
  for (const bool before : {false, true})
  for (const FreedStep& st : kFreedSteps)
  for (const auto& ev : kFreedEvents)
  for (const bool retaken : {false, true}) {
    if ((retaken && quarantine != 0) || (ev.event == kMarkTakerThenRemove && !retaken)) continue;
    SCOPED_TRACE(std::string(st.what) + ", " + ev.what + (before ? ", freed before the update" : "") +
                 (retaken ? ", handle retaken" : "") + (quarantine == 0 ? ", quarantine 0" : ""));
    Fresh();
    std::optional<ShortQuarantine> q;
    if (quarantine == 0) q.emplace(0);
    const FreedSheet s = MakeSheet(top, st);
    int64_t n = 0;
    bool ran = false;
    const char* function = st.function;
    if (before) {
      SetState(s.a, 5);
      function = "smeo_editblocks";
      FreeHeader(s.b);
      if (retaken) {
        n = AddBlock(top, "N", 1);
        SetState(n, 3);
      }
    }
    vxsib::SetHook(function, [&] {
      vxsib::SetHook(function, nullptr);
      ran = true;
      if (!before) {
        if (ev.event == kFreeAndRemoveOnThread) {
          std::thread t([&] {
            FreeHeader(s.b);
            EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
          });
          t.join();
        } else {
          FreeHeader(s.b);
        }
        if (retaken) {
          n = AddBlock(top, "N", 1);
          SetState(n, 3);
        }
      } else if (ev.event == kFreeAndRemoveOnThread) {
        std::thread t([&] { EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0); });
        t.join();
      }
      ActInCall(ev.event, s);
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
    vxsib::SetHook(function, nullptr);
    ASSERT_TRUE(ran);
    if (retaken) {
      EXPECT_EQ(n, s.b);
      EXPECT_EQ(RemovalsNaming("N"), ev.event == kMarkTakerThenRemove ? 1 : 0);
    }
    if (before) {
      EXPECT_EQ(SentOf(st.function, s.b), 0);
    }
    // B freed in its call is still the block the EO form knows, by its item: the
    // answer is recorded there, and no status is posted, as no header names it; no
    // later step sends it (nor B not sent).
    EXPECT_EQ(StatusesOf("B"), 0);
    for (const char* other : {"smeo_addvelmorablks", "smeo_editblocks", "smeo_updateblocks", "smeo_includeblks",
                              "smeo_eoonlyblocks"}) {
      EXPECT_EQ(SentOf(other, s.b), !before && std::string(other) == st.function ? 1 : 0) << other;
    }
    if (!ev.removes && !before) {
      EXPECT_EQ(hier::Get(s.item, hier::item::kEOState), st.answered);
      EXPECT_EQ(hier::Get(s.item, hier::item::kEOAction), 0);
    }
    const bool adding = st.state == 2;
    // Before the update, B's item reads in the form unless it is to be added.
    const bool held = !before || !adding;
    EXPECT_EQ(RemovalsNaming("B"), ev.removes && held ? 1 : 0);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    // B taken out after the call, if still filed: the form holds it unless it
    // is still to be added (not sent).
    int64_t ft = 0;
    const bool filed = nbHier_FindImmItem(s.c, "B", 1, &ft) != 0;
    EXPECT_EQ(filed, !ev.removes);
    if (filed) {
      EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
    }
    EXPECT_EQ(RemovalsNaming("B"), held ? 1 : 0);
    if (!retaken) {
      EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(s.b)), vxsib::Standing::kOut);
    }
    // The rest made again: nothing of B.
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(0, 0, 2, 1);
    EXPECT_EQ(RemovalsNaming("B"), 0);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

// The n-th allocation refused, for each n, by operator new or by the heap, in a
// manual update of C whose step call frees B's header and takes B out of the
// store: refused from the start (inside the call too), or from the call's return
// on. (The update itself takes no heap record here: a heap refusal strikes only
// once it does.) Whatever raised, the heap is whole; the update made again (the call made
// again when the first did not reach it) sends B's removal once in all, the form
// ends without B, and the live records are those of a run with nothing refused.
TEST_F(EoTest, ARefusedAllocationInAnUpdateWhoseCallFreesAndRemovesABlock) {
  for (const FreedStep& st : kFreedSteps)
  for (const bool heap : {false, true})
  for (const bool inside : {true, false}) {
    int64_t reference = -1;
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(st.what) + (heap ? ", heap" : ", operator new") +
                   (inside ? ", from the start" : ", after the call") + ": allocation " + std::to_string(n) +
                   " refused");
      Fresh();
      ShortQuarantine q(0);
      const FreedSheet s = MakeSheet(top, st);
      OneRefusal refusal(heap, n);
      bool ran = false;
      vxsib::SetHook(st.function, [&] {
        if (!inside) refusal.Disarm();
        ran = true;
        vxsib::SetHook(st.function, nullptr);
        int64_t ft = 0;
        if (nbHier_FindImmItem(s.c, "B", 1, &ft) != 0 && Item(s.b) == s.item) {
          FreeHeader(s.b);
          kxHier_RemoveItem(s.c, "B", 1);
        }
        if (!inside) refusal.Arm();
      });
      vxeo::TraceClear();
      if (inside) refusal.Arm();
      bool raised = false;
      try {
        kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      refusal.Disarm();
      vxsib::SetHook(st.function, nullptr);
      if (vxsib::FormLost()) {
        vxsib::ForgetForm();
        TellFormFromStates();
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      // A refused trace entry leaves the trace short: the first run's removals are
      // then not told.
      const bool dropped = vxeo_dropped_entries() != 0;
      int64_t removals = 0;
      if (dropped) {
        vxeo::TraceClear();
      } else {
        removals = RemovalsNaming("B");
      }
      EXPECT_LE(removals, 1);
      if (raised || !ran) {
        if (!ran) {
          vxsib::SetHook(st.function, [&] {
            vxsib::SetHook(st.function, nullptr);
            FreeHeader(s.b);
            EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
          });
        }
        vxeo::TraceClear();
        kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
        vxsib::SetHook(st.function, nullptr);
        removals += RemovalsNaming("B");
      }
      // B's header and item went in every run; it still filed, the step ran out
      // of memory between the free and the removal.
      int64_t ft = 0;
      if (nbHier_FindImmItem(s.c, "B", 1, &ft) != 0) {
        vxeo::TraceClear();
        EXPECT_EQ(kxHier_RemoveItem(s.c, "B", 1), 0);
        removals += RemovalsNaming("B");
      }
      if (!dropped) {
        EXPECT_LE(removals, 1);
      }
      EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(s.b)), vxsib::Standing::kOut);
      vxsib::ForgetForm();
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      const int64_t records = vxs_live_records();
      if (n == 0) {
        reference = records;
      } else {
        EXPECT_EQ(records, reference);
      }
      if (n > 0 && !refusal.Struck()) break;
      if (n > 2000) {
        ADD_FAILURE() << "no end";
        break;
      }
    }
  }
}

// A block whose header the engine frees while its addition is out, the freed
// handle then taken by a new block N that the EO form holds, N leaving the form
// (marked with action 5, or taken out of the store), then the block leaving the
// store while its addition is out: N's removal is not the block's (N is not the
// block the call carries), so the block's removal still goes out, once, and the
// form ends without it.
TEST_F(EoTest, ABlockWhoseFreedHandleANewBlockTookIsRemovedAfterTheNewOnesRemoval) {
  for (const bool marked : {true, false}) {
    SCOPED_TRACE(marked ? "N marked with action 5" : "N taken out of the store");
    Fresh();
    ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, 2);
    int64_t n = 0;
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      FreeHeader(b);
      n = AddBlock(top, "N", 1);
      SetState(n, 3);
      if (marked) {
        EXPECT_EQ(kxBlkHdr_MarkAction(n, 5, 0), 0);
      } else {
        EXPECT_EQ(kxHier_RemoveItem(top, "N", 1), 0);
      }
      EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    vxsib::SetHook("smeo_addvelmorablks", nullptr);
    ASSERT_EQ(n, b);
    EXPECT_EQ(RemovalsNaming("N"), 1);
    EXPECT_EQ(RemovalsNaming("B"), 1);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    if (RemovalsNaming("B") == 0) vxsib::ForgetForm();  // the form holds B, which the engine let go of
  }
}

// A block B whose addition is out, taken out of the store there, a new block N then
// filed in D at B's item's handle (no quarantine): N is not the block the call
// carries. An update of N started inside the call (its own, as a mark with the
// update flag starts it, or D's) classifies N and sends its request; a removal
// mark (action 5) of N, which the EO form does not hold, sends nothing, also when
// the engine took B out of the store alone inside B's own removal (action 5), which
// the call then has not noted. B's removal goes out once.
TEST_F(EoTest, ANewBlockAtTheItemOfABlockACallCarriesIsNotTheCalls) {
  enum class Act { kEOOnlyWithUpdate, kContainerUpdate, kMarkRemoved };
  const struct {
    const char* what;
    Act act;
    int64_t state;       // N's, as filed
    const char* sent;    // the step N is sent to, once; null: none
    int64_t stateAfter;  // N's after the update
  } rows[] = {
      {"N's EO-only request sent by its own update", Act::kEOOnlyWithUpdate, 3, "smeo_eoonlyblocks", 3},
      {"N added by D's update", Act::kContainerUpdate, 2, "smeo_addvelmorablks", 3},
      {"N marked 5, B taken out of the store inside its own removal", Act::kMarkRemoved, 2, nullptr, 2},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t d = AddCntr(top, "D");
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, 2);
    const int64_t item = Item(b);
    int64_t n = 0;
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      n = NewHeader("N", 1);
      if (row.act == Act::kMarkRemoved) {
        vxsib::SetHook("smeo_deleteblks", [&] {
          vxsib::SetHook("smeo_deleteblks", nullptr);
          EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0);
        });
        kxBlkHdr_MarkAction(b, 5, 0);
      } else {
        EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
      }
      ASSERT_TRUE(acptest::HandOutNext(item));
      ASSERT_EQ(kxHier_AddBlk(d, "N", 1, n), 0);
      ASSERT_EQ(Item(n), item);
      SetState(n, row.state);
      switch (row.act) {
        case Act::kEOOnlyWithUpdate: kxBlkHdr_MarkAction(n, 4, 1); break;
        case Act::kContainerUpdate: kxHier_CntrEOUpdateMan(d, 0, 2, 1); break;
        case Act::kMarkRemoved: kxBlkHdr_MarkAction(n, 5, 0); break;
      }
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    vxsib::SetHook("smeo_addvelmorablks", nullptr);
    vxsib::SetHook("smeo_deleteblks", nullptr);
    ASSERT_NE(n, 0);
    EXPECT_EQ(RemovalsNaming("B"), 1);
    EXPECT_EQ(RemovalsNaming("N"), 0);
    for (const char* step : {"smeo_addvelmorablks", "smeo_eoonlyblocks"})
      EXPECT_EQ(SentOf(step, n), row.sent != nullptr && std::string(row.sent) == step ? 1 : 0) << step;
    EXPECT_EQ(State(n), row.stateAfter);
    EXPECT_EQ(Pending(n), 0);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

// A step call out whose block's header the engine freed, the program ending: from
// inside the call (std::exit, the block then taken out of the store or not by an
// atexit handler), or an atexit handler that runs such an update. No crash, nothing
// hangs, the heap whole.
int64_t g_freedTop = 0;
int64_t g_freedCntr = 0;
void RemoveBAtExit() {
  kxHier_RemoveItem(g_freedCntr, "B", 1);
  kxHier_CntrEOUpdateMan(0, 0, 2, 1);
  std::fflush(stdout);
  if (vxs_check(nullptr, 0) != 0) std::_Exit(3);
}
void UpdateFreeingAtExit() {
  for (const FreedStep& st : kFreedSteps) {
    const FreedSheet s = MakeSheet(g_freedTop, st);
    vxsib::SetHook(st.function, [s, st] {
      vxsib::SetHook(st.function, nullptr);
      FreeHeader(s.b);
      kxHier_RemoveItem(s.c, "B", 1);
    });
    kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
    vxsib::SetHook(st.function, nullptr);
    kxHier_DeleteHier(s.c);
    kxHier_DeleteHier(s.d);
  }
  std::fflush(stdout);
  if (vxs_check(nullptr, 0) != 0) std::_Exit(3);
}

TEST_F(EoTest, TheProgramEndsWithAStepCallOutWhoseBlocksHeaderWasFreed) {
  g_freedTop = top;
  for (const FreedStep& st : kFreedSteps)
  for (const bool removedAtExit : {false, true}) {
    SCOPED_TRACE(std::string(st.what) + (removedAtExit ? ", B taken out at exit" : ""));
    EXPECT_EXIT(
        {
          const FreedSheet s = MakeSheet(top, st);
          g_freedCntr = s.c;
          if (removedAtExit) std::atexit(RemoveBAtExit);
          vxsib::SetHook(st.function, [s] {
            FreeHeader(s.b);
            std::exit(0);
          });
          kxHier_CntrEOUpdateMan(s.c, 0, 2, 1);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
  EXPECT_EXIT(
      {
        std::atexit(UpdateFreeingAtExit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Round after round, a block added, its header freed inside its addition and the
// block taken out of the store there, a new block filed at once (no quarantine, so
// it takes the handles): the live records and the double's EO form stay bounded.
TEST_F(EoTest, FreedBlocksRoundAfterRoundLeaveNothingBehind) {
  ShortQuarantine q(0);
  const int64_t c = AddCntr(top, "C");
  int64_t records = 0;
  std::size_t form = 0;
  for (int round = 0; round < 10000; ++round) {
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, 2);
    vxsib::SetHook("smeo_addvelmorablks", [c, b] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      FreeHeader(b);
      EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
      const int64_t n = AddBlock(c, "N", 1);
      SetState(n, 2);
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    ASSERT_EQ(RemovalsNaming("B"), 1) << "round " << round;
    // N added by the next update, then taken out with its header.
    int64_t ft = 0;
    const int64_t n = nbHier_FindImmItem(c, "N", 1, &ft);
    ASSERT_NE(n, 0);
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    const int64_t nh = hier::Get(n, hier::item::kBlkHdr);
    ASSERT_EQ(State(nh), 3) << "round " << round;
    EXPECT_EQ(kxHier_RemoveItem(c, "N", 1), 0);
    FreeHeader(nh);
    if (round == 100) {
      records = vxs_live_records();
      form = vxsib::FormSize();
    }
    if (round > 100 && round % 1000 == 0) {
      ASSERT_EQ(vxs_live_records(), records) << "round " << round;
      ASSERT_LE(vxsib::FormSize(), form) << "round " << round;
    }
  }
  EXPECT_EQ(vxs_check(nullptr, 0), 0);
  EXPECT_EQ(vxsib::FormSize(), form);
}

}  // namespace
}  // namespace eotest
