// Attacks on the holds the EO work takes across its calls out: a block detached
// through its retain word inside its step's call (then freed, or the call raising),
// nested step calls that both carry it, the utilities' addition made again from
// inside its own call, and refused allocations around them. Every hold taken ends
// with the operation: a handle freed meanwhile is handed out again after it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_refusal.h"
#include "tests/support/handle_reuse.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace {

// A step of a block B of container C: the function that carries it, and how B is
// made to ask for it (its EO state, then a mark, 0 for none).
struct StepRow {
  const char* what;
  const char* function;
  int64_t state, pending, mark;
};
const StepRow kStepRows[] = {
    {"addition", "smeo_addvelmorablks", 2, 0, 0},
    {"edit", "smeo_editblocks", 5, 0, 0},
    {"value change", "smeo_updateblocks", 6, 0, 0},
    {"exclusion", "smeo_includeblks", 3, 4, 0},
    {"EO-only request", "smeo_eoonlyblocks", 3, 0, 4},
};

struct Block {
  int64_t c = 0, b = 0, item = 0;
};

Block Make(int64_t top, const StepRow& st) {
  Block k;
  k.c = AddCntr(top, "C");
  k.b = AddBlock(k.c, "B", 1);
  SetState(k.b, st.state);
  SetPending(k.b, st.pending);
  if (st.mark != 0) {
    EXPECT_EQ(kxBlkHdr_MarkAction(k.b, st.mark, 0), 0);
  }
  k.item = Item(k.b);
  return k;
}

void Detach(const Block& k) {
  hier::Set(k.item, hier::item::kRetain, 1);
  EXPECT_EQ(kxHier_RemoveItem(k.c, "B", 1), 0);
  EXPECT_EQ(Item(k.b), 0);
}

std::pair<int64_t, int64_t> WordsOf(int64_t item) {
  return {hier::Get(item, hier::item::kEOState), hier::Get(item, hier::item::kEOAction)};
}

// What the engine does to B's header inside a step's call: nothing, a detach through
// the retain word, a detach and a free of the header, or a free with the item left
// filed. The item is the block either way.
enum class Event { kNone, kDetach, kDetachFree, kFree };
struct EventRow {
  const char* what;
  Event event;
};
const EventRow kEventRows[] = {{"raised", Event::kNone},
                               {"detached, then raised", Event::kDetach},
                               {"detached and freed, then raised", Event::kDetachFree},
                               {"freed, the item left filed, then raised", Event::kFree}};

// A step's call that raises gives its blocks their requests back on the item claimed,
// whatever the engine did to the header before raising: the item reads as that of a
// block the call raised for with nothing done to it, and once the engine completed
// it again (with the same header, or a new one for a freed one) the request goes out
// again, once.
TEST_F(EoTest, AStepThatRaisesGivesTheRequestBackOnTheItemWhateverBecameOfItsHeader) {
  for (const StepRow& st : kStepRows) {
    std::pair<int64_t, int64_t> expected;
    for (const EventRow& ev : kEventRows) {
      SCOPED_TRACE(std::string(st.what) + ", " + ev.what);
      Fresh();
      const Block k = Make(top, st);
      vxsib::SetHook(st.function, [&] {
        vxsib::SetHook(st.function, nullptr);
        if (ev.event == Event::kDetach || ev.event == Event::kDetachFree) Detach(k);
        if (ev.event == Event::kDetachFree || ev.event == Event::kFree) {
          int64_t h = k.b;
          DMS_ATFREE(&h);
        }
        throw std::runtime_error("raised by a sibling");
      });
      vxeo::TraceClear();
      EXPECT_THROW(kxHier_CntrEOUpdateMan(k.c, 0, 2, 1), std::runtime_error);
      vxsib::SetHook(st.function, nullptr);
      EXPECT_EQ(SentOf(st.function, k.b), 1);
      if (ev.event == Event::kNone) expected = WordsOf(k.item);
      EXPECT_EQ(WordsOf(k.item), expected);
      int64_t header = k.b;
      if (ev.event == Event::kDetachFree || ev.event == Event::kFree) {
        header = LooseHeader();
        vxsib::TellForm(static_cast<int32_t>(header), vxsib::FormOf(static_cast<int32_t>(k.b)));
      }
      if (ev.event != Event::kNone) {
        EXPECT_EQ(kxHier_AddBlk(k.c, "B", 1, header), 0);
        ASSERT_EQ(Item(header), k.item);
      }
      vxeo::TraceClear();
      kxHier_CntrEOUpdateMan(k.c, 0, 2, 1);
      EXPECT_EQ(SentOf(st.function, header), 1) << "the request given back goes out again";
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      vxsib::ForgetForm();  // the engine let go of B's first header
    }
  }
}

// A block detached inside its step's call whose header the engine frees there: the
// step knows the block by its item and holds nothing of the header, so that once
// the update returned its handle is handed out again, round after round.
TEST_F(EoTest, AHeaderFreedAfterItsDetachComesBackIntoUseOnceTheStepEnds) {
  acptest::ShortQuarantine q(0);
  for (const StepRow& st : kStepRows) {
    for (const bool raises : {false, true}) {
      SCOPED_TRACE(std::string(st.what) + (raises ? ", the call raising" : ""));
      Fresh();
      const Block k = Make(top, st);
      vxsib::SetHook(st.function, [&] {
        vxsib::SetHook(st.function, nullptr);
        Detach(k);
        int64_t h = k.b;
        DMS_ATFREE(&h);
        if (raises) throw std::runtime_error("raised by a sibling");
      });
      try {
        kxHier_CntrEOUpdateMan(k.c, 0, 2, 1);
      } catch (const std::runtime_error&) {
      }
      vxsib::SetHook(st.function, nullptr);
      EXPECT_TRUE(acptest::HandOutNext(k.b)) << "the freed header's handle is held still";
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      vxsib::ForgetForm();
    }
  }
}

// 10^4 rounds of a block detached and completed again inside its edit's call: the
// live records and the handles in use come back to where they were after the
// first round (nothing grows with the number of calls).
TEST_F(EoTest, DetachesInsideStepCallsLeaveNothingBehindRoundAfterRound) {
  const Block k = Make(top, kStepRows[1]);
  int64_t records = 0, slots = 0;
  for (int round = 0; round < 10000; ++round) {
    SetState(k.b, 5);
    vxsib::SetHook("smeo_editblocks", [&] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      Detach(k);
      EXPECT_EQ(kxHier_AddBlk(k.c, "B", 1, k.b), 0);
    });
    kxHier_CntrEOUpdateMan(k.c, 0, 2, 1);
    ASSERT_EQ(State(k.b), 3) << round;
    if (round == 10) {
      records = vxs_live_records();
      slots = vxs_table_slots();
    }
    vxeo::TraceClear();
  }
  EXPECT_EQ(vxs_live_records(), records);
  EXPECT_EQ(vxs_table_slots(), slots);
}

// The manual update's addition of a utility made again from inside its own call
// (a manual update on the calling thread, or on a thread it starts and joins): the
// utility goes out once, and the form holds it once.
TEST_F(EoTest, AUtilitysAdditionMadeAgainFromInsideItsCallSendsItOnce) {
  for (const bool thread : {false, true}) {
    SCOPED_TRACE(thread ? "from a thread" : "on the calling thread");
    Fresh();
    const int64_t u = AddBlock(top, "U1", 9);
    vxsib::SetHook("smeo_addvelmorautils", [&] {
      vxsib::SetHook("smeo_addvelmorautils", nullptr);
      if (thread) {
        std::thread t([] { kxHier_CntrEOUpdateMan(0, 0, 1, 1); });
        t.join();
      } else {
        kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      }
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(0, 0, 1, 1);
    vxsib::SetHook("smeo_addvelmorautils", nullptr);
    kxHier_CntrEOUpdateMan(0, 0, 1, 1);
    EXPECT_EQ(SentOf("smeo_addvelmorautils", u), 1);
    EXPECT_EQ(hier::Get(u, 28), 1);
  }
}

// The n-th allocation refused, for each n, in a manual update of C whose edit call
// detaches B and completes it again: whatever raised, the heap is whole, the live
// records are back, and the update made again leaves B current with its edit sent
// once in all (a raise before the call sends nothing; one after it records).
TEST_F(EoTest, ARefusedAllocationAroundADetachInsideAStepLeavesNothingBehind) {
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
    Fresh();
    const Block k = Make(top, kStepRows[1]);
    const int64_t records = vxs_live_records();
    vxsib::SetHook("smeo_editblocks", [&] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      const bool refusing = acptest::StopRefusing();
      Detach(k);
      EXPECT_EQ(kxHier_AddBlk(k.c, "B", 1, k.b), 0);
      if (refusing) acptest::RefuseAllocation(1);
    });
    vxeo::TraceClear();
    acptest::RefuseAllocation(n);
    try {
      kxHier_CntrEOUpdateMan(k.c, 0, 2, 1);
    } catch (const std::bad_alloc&) {
    }
    const bool struck = acptest::StopRefusing();
    vxsib::SetHook("smeo_editblocks", nullptr);
    // A refused trace entry leaves the trace short: the edit counts as sent then.
    const int64_t sent = vxeo_dropped_entries() != 0 ? 1 : SentOf("smeo_editblocks", k.b);
    vxeo::TraceClear();
    if (vxsib::FormLost()) {
      vxsib::ForgetForm();
      TellFormFromStates(0);
    }
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    kxHier_CntrEOUpdateMan(k.c, 0, 2, 1);
    EXPECT_EQ(State(k.b), 3);
    EXPECT_LE(sent + SentOf("smeo_editblocks", k.b), 2);
    EXPECT_EQ(vxs_live_records(), records);
    if (!struck) break;
  }
}


// Action 5 on a block of C in the EO form whose removal calls out twice (C is
// marked for its connections to be reprocessed: smeo_conn_unapply, then
// smeo_deleteblks), with a store event inside either call: moved to P or filed
// again in C, the mark goes on with the new item (answer 0 without the update
// flag); taken out of the store, or freed, it answers 1. Either way the heap is
// whole and a header freed there comes back into use once the mark returned.
TEST_F(EoTest, AnActionFiveMarkWithAStoreEventInsideEitherOfItsRemovalsCalls) {
  enum Event { kMoveToP, kRefile, kRemove, kFree };
  for (const char* function : {"smeo_conn_unapply", "smeo_deleteblks"}) {
    for (const Event ev : {kMoveToP, kRefile, kRemove, kFree}) {
      for (const int64_t update : {int64_t{0}, int64_t{1}}) {
        for (const int quarantine : {-1, 0}) {
          SCOPED_TRACE(std::string(function) + ", event " + std::to_string(ev) + ", update " +
                       std::to_string(update) + ", quarantine " + std::to_string(quarantine));
          Fresh();
          std::optional<acptest::ShortQuarantine> q;
          if (quarantine >= 0) q.emplace(quarantine);
          const int64_t p = AddCntr(top, "P"), c = AddCntr(p, "C");
          hier::Set(c, hier::cntr::kReprocess, 1);
          const int64_t b = AddBlock(c, "B", 1);
          SetState(b, 3);
          bool ran = false;
          vxsib::SetHook(function, [&] {
            vxsib::SetHook(function, nullptr);
            ran = true;
            EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0);
            if (ev == kMoveToP || ev == kRefile) {
              EXPECT_EQ(kxHier_AddBlk(ev == kMoveToP ? p : c, "B", 1, b), 0);
            }
            if (ev == kFree) {
              int64_t h = b;
              DMS_ATFREE(&h);
            }
          });
          const int64_t answer = kxBlkHdr_MarkAction(b, 5, update);
          vxsib::SetHook(function, nullptr);
          ASSERT_TRUE(ran);
          if (ev == kMoveToP || ev == kRefile) {
            if (update == 0) {
              EXPECT_EQ(answer, 0);
            }
            EXPECT_EQ(kxBlkHdr_GetCntr(b), ev == kMoveToP ? p : c);
          } else {
            EXPECT_EQ(answer, 1);
          }
          if (ev == kFree && quarantine == 0) {
            EXPECT_TRUE(acptest::HandOutNext(b)) << "the freed header's handle is held still";
          }
          EXPECT_EQ(vxs_check(nullptr, 0), 0);
          vxsib::ForgetForm();
        }
      }
    }
  }
}

// The reset's walk of a utility's users, each of which leaves the EO form when
// marked (a stream whose source is not a connected block): inside the first
// user's removal the engine reorders, shortens, grows or swaps the list. Each
// user the list still names when its turn comes leaves the form once; one the list
// no longer names is left as it was.
TEST_F(EoTest, AUserListChangedDuringTheResetsWalkIsFollowed) {
  enum Change { kReversed, kShortened, kGrown, kSwappedForANewList, kFreed, kFreedHandleReused };
  for (const Change ch : {kReversed, kShortened, kGrown, kSwappedForANewList, kFreed, kFreedHandleReused}) {
    SCOPED_TRACE("change " + std::to_string(ch));
    Fresh();
    const int64_t source = AddBlock(top, "X", 1);
    const int64_t u = AddBlock(top, "U1", 9);
    std::vector<int64_t> streams;
    const char* names[] = {"S0", "S1", "S2", "S3", "S4"};
    for (const char* n : names) {
      const int64_t s = AddBlock(top, n, 15);
      SetEnds(s, source, 0);
      SetState(s, 3);
      streams.push_back(s);
    }
    auto listOf = [](const std::vector<int64_t>& users, int64_t room) {
      const int64_t list = NewRecord(2 + room);
      hier::Set(list, 0, 1);
      for (std::size_t k = 0; k < users.size(); ++k) hier::Set(list, 2 + static_cast<int64_t>(k), users[k]);
      return list;
    };
    const std::vector<int64_t> firstFour(streams.begin(), streams.begin() + 4);
    int64_t list = listOf(firstFour, 4);
    hier::Set(u, 27, list);
    SetFlag(u, 102, 1);
    std::vector<int64_t> expected;
    vxsib::SetHook("smeo_deleteblks", [&] {
      vxsib::SetHook("smeo_deleteblks", nullptr);
      switch (ch) {
        case kReversed:
          for (int64_t k = 0; k < 4; ++k) hier::Set(list, 2 + k, firstFour[static_cast<std::size_t>(3 - k)]);
          expected = firstFour;
          break;
        case kShortened: {
          int64_t words = 2 + 2, idx = 0;
          DMS_RALOCI(&list, &words, &idx);
          expected = {firstFour[0], firstFour[1]};
          break;
        }
        case kGrown: {
          int64_t words = 2 + 5, idx = 0;
          DMS_RALOCI(&list, &words, &idx);
          hier::Set(list, 6, streams[4]);
          expected = firstFour;  // the walk takes the users listed as it began
          break;
        }
        case kSwappedForANewList: {
          const int64_t now = listOf({firstFour[2], firstFour[0]}, 2);
          hier::Set(u, 27, now);
          DMS_ATFREE(&list);
          list = now;
          expected = {firstFour[0], firstFour[2]};
          break;
        }
        case kFreed:
        case kFreedHandleReused: {
          // The engine lets the list go; at quarantine 0 a record of other
          // headers (S4's) takes its handle at once.
          std::optional<acptest::ShortQuarantine> q;
          if (ch == kFreedHandleReused) q.emplace(0);
          DMS_ATFREE(&list);
          if (ch == kFreed) {
            hier::Set(u, 27, 0);
          } else {
            int64_t words = 2 + 4, got = 0, idx = 0;
            DMS_ALLOCI(&words, &got, &idx);
            hier::Set(u, 27, got);
            hier::Set(got, 0, 1);
            for (int64_t k = 0; k < 4; ++k) hier::Set(got, 2 + k, streams[4]);
          }
          expected = {firstFour[0]};
          break;
        }
      }
    });
    vxeo::TraceClear();
    kxHier_ResetSync(0, 0);
    vxsib::SetHook("smeo_deleteblks", nullptr);
    std::vector<std::string> removed;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
      for (const std::string& t : e.texts) removed.push_back(t);
    std::vector<std::string> want;
    for (int64_t s : expected)
      for (std::size_t k = 0; k < streams.size(); ++k)
        if (streams[k] == s) want.push_back(names[k]);
    std::sort(removed.begin(), removed.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(removed, want);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}


// The n-th allocation refused, for each n, the library's (operator new) or one of
// the engine heap's, in an operation whose call out moves or detaches what it
// carries: the utilities' addition (U1 moved inside smeo_addvelmorautils), the
// reset (U2 moved inside U1's user's removal), action 5 (B moved inside its
// removal) and an edit (B detached and completed again inside its call). After
// each, the heap is whole; the operation made again (once more, with nothing
// refused) leaves the live records as a run with nothing refused does, and the
// double's form matches what the words say (no request went out twice).
TEST_F(EoTest, ARefusedAllocationInAnOperationWhoseCallOutMovesWhatItCarriesLeavesNothingBehind) {
  struct Op {
    const char* what;
    const char* function;
  };
  const Op ops[] = {{"addition", "smeo_addvelmorautils"},
                    {"reset", "smeo_deleteblks"},
                    {"action 5", "smeo_deleteblks"},
                    {"edit", "smeo_editblocks"}};
  for (const Op& op : ops) {
    for (const bool heap : {false, true}) {
     for (const int phase : {0, 1}) {
      int64_t reference = -1;
      for (long n = 0;; ++n) {
        SCOPED_TRACE(std::string(op.what) + (heap ? ", heap" : ", operator new") +
                     (phase == 0 ? ", before the call out: " : ", after the call out: ") + "allocation " +
                     std::to_string(n) + " refused");
        Fresh();
        const int64_t source = AddBlock(top, "X", 1);
        const int64_t u1 = AddBlock(top, "U1", 9), u2 = AddBlock(top, "U2", 9);
        const int64_t s = AddBlock(top, "S", 15);
        SetEnds(s, source, 0);
        SetState(s, 3);
        const int64_t users = NewRecord(2 + 1);
        hier::Set(users, 0, 1);
        hier::Set(users, 2, s);
        hier::Set(u1, 27, users);
        const bool reset = std::string(op.what) == "reset";
        SetFlag(u1, 102, reset ? 1 : 0);
        SetFlag(u2, 102, reset ? 1 : 0);
        const int64_t c = AddCntr(top, "C");
        const int64_t b = AddBlock(c, "B", 1);
        SetState(b, std::string(op.what) == "edit" ? 5 : 3);
        TellFormFromStates();
        if (!reset) {
          vxsib::TellObject(102, u1, vxsib::Standing::kOut);
          vxsib::TellObject(102, u2, vxsib::Standing::kOut);
        }
        const int64_t item = Item(b);
        // Refused from the start to the call out (phase 0), or from the call
        // out's return on (phase 1); the engine's own work in the call never.
        OneRefusal refusal(heap, n);
        vxsib::SetHook(op.function, [&] {
          vxsib::SetHook(op.function, nullptr);
          refusal.Disarm();
          if (std::string(op.what) == "addition") {
            nbHier_RemoveItem(top, "U1", 9);
            kxHier_AddBlk(top, "U1", 9, u1);
          } else if (reset) {
            nbHier_RemoveItem(top, "U2", 9);
            kxHier_AddBlk(top, "U2", 9, u2);
          } else if (std::string(op.what) == "action 5") {
            nbHier_RemoveItem(c, "B", 1);
            kxHier_AddBlk(c, "B", 1, b);
          } else {
            hier::Set(item, hier::item::kRetain, 1);
            kxHier_RemoveItem(c, "B", 1);
            kxHier_AddBlk(c, "B", 1, b);
          }
          if (phase == 1) refusal.Arm();
        });
        auto run = [&] {
          if (std::string(op.what) == "addition") {
            kxHier_CntrEOUpdateMan(0, 0, 1, 1);
          } else if (reset) {
            kxHier_ResetSync(0, 0);
          } else if (std::string(op.what) == "action 5") {
            kxBlkHdr_MarkAction(b, 5, 0);
          } else {
            kxHier_CntrEOUpdateMan(c, 0, 2, 1);
          }
        };
        if (phase == 0) refusal.Arm();
        bool raised = false;
        try {
          run();
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        refusal.Disarm();
        vxsib::SetHook(op.function, nullptr);
        if (vxsib::FormLost()) {
          vxsib::ForgetForm();
          TellFormFromStates();
        }
        EXPECT_EQ(vxs_check(nullptr, 0), 0);
        if (raised) run();
        // Once more with nothing refused: what is left to do is done, once.
        if (std::string(op.what) != "action 5" && !reset) run();
        const int64_t records = vxs_live_records();
        if (n == 0) {
          reference = records;
        } else {
          EXPECT_EQ(records, reference);
        }
        vxeo::TraceClear();
        if (n > 0 && !refusal.Struck()) break;
        if (n > 400) break;
      }
     }
    }
  }
}


// A utility the engine detaches through its retain word, or frees and replaces by
// a new utility of the same name (no quarantine), during its addition
// (smeo_addvelmorautils) or during the reset (inside U1's user's removal). The one
// detached is still the utility: written 1 and sent once (its completion after
// sends nothing), or reset with its user marked; the one freed is not written, the
// new one takes another handle and the next update adds it once (the EO form, told
// by the engine that the freed one is gone, holds it once).
TEST_F(EoTest, AUtilityDetachedOrReplacedDuringItsAdditionOrTheReset) {
  for (const bool replaced : {false, true}) {
    for (const bool reset : {false, true}) {
      SCOPED_TRACE(std::string(replaced ? "replaced" : "detached") + (reset ? ", during the reset" : ", during its addition"));
      Fresh();
      acptest::ShortQuarantine q(0);
      const int64_t source = AddBlock(top, "X", 1);
      int64_t u[2] = {}, streams[2] = {};
      for (int k = 0; k < 2; ++k)
        u[k] = UtilityWithStreamUser(top, k == 0 ? "U1" : "U2", k == 0 ? "S" : "S2", source, reset ? 1 : 0,
                                     &streams[k]);
      const int64_t target = reset ? u[1] : u[0];
      const char* name = reset ? "U2" : "U1";
      const char* function = reset ? "smeo_deleteblks" : "smeo_addvelmorautils";
      int64_t made = 0;
      vxsib::SetHook(function, [&] {
        vxsib::SetHook(function, nullptr);
        hier::Set(Item(target), hier::item::kRetain, replaced ? 0 : 1);
        if (replaced) {
          EXPECT_EQ(nbHier_RemoveItem(top, name, 9), 0);
          int64_t h = target;
          DMS_ATFREE(&h);
          made = AddBlock(top, name, 9);
        } else {
          EXPECT_EQ(kxHier_RemoveItem(top, name, 9), 0);
        }
      });
      vxeo::TraceClear();
      if (reset) {
        kxHier_ResetSync(0, 0);
      } else {
        kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      }
      vxsib::SetHook(function, nullptr);
      if (replaced) {
        EXPECT_NE(made, target);
      }
      if (reset) {
        std::vector<std::vector<std::string>> removed;
        for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
        using Names = std::vector<std::vector<std::string>>;
        EXPECT_EQ(removed, replaced ? (Names{{"S"}}) : (Names{{"S"}, {"S2"}}));
        if (!replaced) {
          EXPECT_EQ(hier::Get(target, 28), 0);
        }
        ExpectNoMisfits();
        vxsib::ForgetForm();
        continue;
      }
      if (!replaced) {
        EXPECT_EQ(hier::Get(target, 28), 1);
        EXPECT_EQ(kxHier_AddBlk(top, name, 9, target), 0);
      } else {
        // The engine freed U1 with no removal from the EO form (kxGlb_delete), which
        // holds "U1" by the addition's answer: it lets go of it there by its own
        // means before the new U1 goes out.
        vxsib::TellObject(102, made, vxsib::Standing::kOut);
      }
      kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      EXPECT_EQ(SentOf("smeo_addvelmorautils", target), 1);
      if (replaced) {
        EXPECT_EQ(SentOf("smeo_addvelmorautils", made), 1);
        EXPECT_EQ(hier::Get(made, 28), 1);
        vxsib::ForgetForm();
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
    }
  }
}

// The changed operations called from an atexit handler, as the engine may at its
// end: an update whose edit call detaches B and completes it again, action 5 of B
// moved inside its removal, the utilities' addition and the reset, with U1 moved
// inside their calls. The program ends normally.
int64_t g_atExitTop = 0;
void OperationsAtExit() {
  const int64_t top = g_atExitTop;
  const int64_t c = AddCntr(top, "C");
  const int64_t b = AddBlock(c, "B", 1);
  const int64_t u = AddBlock(top, "U1", 9);
  SetState(b, 5);
  vxsib::SetHook("smeo_editblocks", [c, b] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    hier::Set(Item(b), hier::item::kRetain, 1);
    kxHier_RemoveItem(c, "B", 1);
    kxHier_AddBlk(c, "B", 1, b);
  });
  kxHier_CntrEOUpdateMan(c, 0, 2, 1);
  vxsib::SetHook("smeo_deleteblks", [c, b] {
    vxsib::SetHook("smeo_deleteblks", nullptr);
    nbHier_RemoveItem(c, "B", 1);
    kxHier_AddBlk(c, "B", 1, b);
  });
  kxBlkHdr_MarkAction(b, 5, 1);
  vxsib::SetHook("smeo_addvelmorautils", [top, u] {
    vxsib::SetHook("smeo_addvelmorautils", nullptr);
    nbHier_RemoveItem(top, "U1", 9);
    kxHier_AddBlk(top, "U1", 9, u);
  });
  kxHier_CntrEOUpdateMan(0, 0, 1, 1);
  kxHier_ResetSync(0, 0);
  std::fflush(stdout);
  if (vxs_check(nullptr, 0) != 0 || hier::Get(u, 28) != 0) std::_Exit(3);
}

TEST_F(EoTest, TheChangedOperationsRunFromAnAtexitHandler) {
  g_atExitTop = top;
  EXPECT_EXIT(
      {
        std::atexit(OperationsAtExit);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace eotest
