// Attacks on the one rule of a block (or a utility) noted before a call out and acted
// on after it: it is acted on through the header that names its item then. Each
// place that so acts is attacked with the engine renewing the block inside one of
// its calls out and then doing something more in the same call (a mark, an update,
// a removal, the same operation again), against the same renewal made before the
// operation and the same thing done in the same call; with a header freed and its
// handle handed to another block; with refused allocations; and with a user walk
// over a list the engine changes.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_refusal.h"
#include "tests/hierarchy/eo/eo_renewal.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

// Container C (frame 20) holding X, and B of type 1 in EO state `state`.
struct Sheet {
  int64_t c, x, b;
};
Sheet MakeSheet(int64_t top, int64_t state) {
  Sheet s;
  s.c = AddCntr(top, "C");
  kxHier_CntrSetFrame(s.c, 20);
  s.x = AddBlock(s.c, "X", 1);
  s.b = AddBlock(s.c, "B", 1);
  SetState(s.b, state);
  return s;
}

RenewalScene OfB(const Sheet& sheet) {
  RenewalScene s;
  s.cntr = sheet.c;
  s.header = sheet.b;
  return s;
}

// A utility of the top; with a user, a stream S from X (a block of the top) in the
// EO form, and the flag 1: its new header takes its list of users and its flag.
RenewalScene OfUtility(int64_t top, bool withUser) {
  RenewalScene s;
  s.cntr = top;
  s.name = "U1";
  s.type = 9;
  if (withUser) {
    int64_t stream = 0;
    s.header = UtilityWithStreamUser(top, "U1", "S", AddBlock(top, "X", 1), 1, &stream);
    s.alongside = [users = hier::Get(s.header, 27)](int64_t now) {
      hier::Set(now, 27, users);
      hier::Set(now, 28, 1);
    };
  } else {
    s.header = AddBlock(top, "U1", 9);
  }
  s.words = [](int64_t now) { return "flag " + std::to_string(hier::Get(now, 28)); };
  return s;
}

// A place that acts on a block after a call out, the call inside which the engine
// renews it, the renewals that can come there, and what the engine may do next in
// that call (`next`, an index of `nexts`), given the header that names the item
// then (0 while none does: a row that needs one does nothing then).
struct Place {
  const char* what;
  const char* function;
  std::vector<RenewalRow> renewals;
  std::vector<const char*> nexts;
  RenewalScene (*make)(int64_t top, int next);
};

const Place kPlaces[] = {
    {"the utilities' addition",
     "smeo_addvelmorautils",
     Renewals(),
     {"the utility's removal", "a manual update of the top"},
     [](int64_t top, int next) {
       RenewalScene s = OfUtility(top, false);
       s.operation = [](int64_t) { return kxHier_CntrEOUpdateMan(0, 0, 1, 1); };
       s.then = [] { kxHier_CntrEOUpdateMan(0, 0, 1, 1); };
       s.next = [next](int64_t now) {
         if (next == 0)
           kxGlb_delete(now, 102);
         else
           kxHier_CntrEOUpdateMan(0, 0, 1, 1);
       };
       return s;
     }},
    {"a utility's removal, inside its user's",
     "smeo_deleteblks",
     Renewals(),
     {"its removal again", "a manual update of the top", "its user marked 5"},
     [](int64_t top, int next) {
       RenewalScene s = OfUtility(top, true);
       const int64_t user = hier::Get(hier::Get(s.header, 27), 2);
       s.operation = [](int64_t u) {
         kxGlb_delete(u, 102);
         return int64_t{0};
       };
       s.then = [] { kxHier_CntrEOUpdateMan(0, 0, 1, 1); };
       s.next = [next, user](int64_t now) {
         if (next == 0)
           kxGlb_delete(now, 102);
         else if (next == 1)
           kxHier_CntrEOUpdateMan(0, 0, 1, 1);
         else
           kxBlkHdr_MarkAction(user, 5, 0);
       };
       return s;
     }},
    {"a reaction's removal, user T inside the mark of S0 before it",
     "smeo_deleteblks",
     RenewalsAndADetach(),
     {"its removal again", "T marked 5", "T marked 1 with its update"},
     [](int64_t top, int next) {
       const ReactionUsers users = ReactionWithTwoStreamUsers(top);
       const int64_t x = users.x, t = users.t, reaction = users.reaction;
       RenewalScene s;
       s.cntr = top;
       s.name = "T";
       s.type = 15;
       s.header = t;
       s.alongside = [reaction, x](int64_t now) {
         if (now == 0) return;
         hier::Set(hier::Get(reaction, 18), 12, now);
         SetEnds(now, x, 0);
       };
       s.operation = [reaction](int64_t) {
         kxGlb_delete(reaction, 100);
         return int64_t{0};
       };
       s.next = [next, reaction](int64_t now) {
         if (next == 0)
           kxGlb_delete(reaction, 100);
         else if (now != 0)
           kxBlkHdr_MarkAction(now, next == 1 ? 5 : 1, next == 1 ? 0 : 1);
       };
       s.words = [reaction](int64_t) { return "flag " + std::to_string(hier::Get(reaction, 21)); };
       return s;
     }},
    {"a mark 5, inside its removal",
     "smeo_deleteblks",
     RenewalsInsideItsRemoval(),
     {"marked 5 again", "its container updated", "its own update", "marked 4 with its update"},
     [](int64_t top, int next) {
       RenewalScene s = OfB(MakeSheet(top, 3));
       s.operation = [](int64_t b) { return kxBlkHdr_MarkAction(b, 5, 0); };
       s.then = [c = s.cntr] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 0)
           kxBlkHdr_MarkAction(now, 5, 0);
         else if (next == 3)
           kxBlkHdr_MarkAction(now, 4, 1);
         else
           kxHier_CntrEOUpdateMan(c, next == 1 ? 0 : now, 2, 1);
       };
       return s;
     }},
    {"a later step's value change, inside X's edit",
     "smeo_editblocks",
     RenewalsAndADetach(),
     {"its container updated", "marked 5", "marked 4 with its update", "removed from the store"},
     [](int64_t top, int next) {
       const Sheet sheet = MakeSheet(top, 6);
       SetState(sheet.x, 5);
       RenewalScene s = OfB(sheet);
       s.operation = [c = s.cntr](int64_t) { return kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.then = [c = s.cntr] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 0) {
           kxHier_CntrEOUpdateMan(c, 0, 2, 1);
         } else if (now == 0) {
         } else if (next == 3) {
           hier::Set(Item(now), hier::item::kRetain, 0);
           EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
         } else {
           kxBlkHdr_MarkAction(now, next == 1 ? 5 : 4, next == 1 ? 0 : 1);
         }
       };
       return s;
     }},
    {"an edit answered 14, inside the removal the answer makes",
     "smeo_deleteblks",
     RenewalsInsideItsRemoval(),
     {"its container updated", "marked 5", "its own update"},
     [](int64_t top, int next) {
       RenewalScene s = OfB(MakeSheet(top, 5));
       vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(s.header), 14);
       s.alongside = [](int64_t now) { vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(now), 14); };
       s.operation = [c = s.cntr](int64_t) { return kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.then = [c = s.cntr] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 1)
           kxBlkHdr_MarkAction(now, 5, 0);
         else
           kxHier_CntrEOUpdateMan(c, next == 0 ? 0 : now, 2, 1);
       };
       return s;
     }},
    {"the status query, B inside its own smeo_queryspgr_c",
     "smeo_queryspgr_c",
     Renewals(),
     {"the query again", "marked 5", "its container updated"},
     [](int64_t top, int next) {
       RenewalScene s = OfB(MakeSheet(top, 5));
       s.operation = [c = s.cntr](int64_t) {
         kxHier_QueryEOStatus(c, 1);
         return int64_t{0};
       };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 0)
           kxHier_QueryEOStatus(c, 1);
         else if (next == 1)
           kxBlkHdr_MarkAction(now, 5, 0);
         else
           kxHier_CntrEOUpdateMan(c, 0, 2, 1);
       };
       return s;
     }},
    {"the reload, B inside X's smeo_initport_c",
     "smeo_initport_c",
     RenewalsAndADetach(),
     {"the reload again", "removed from the store"},
     [](int64_t top, int next) {
       RenewalScene s = OfB(MakeSheet(top, 3));
       s.operation = [c = s.cntr](int64_t) {
         kxBlkHdr_ReloadEOObjects(c, 5);
         return int64_t{0};
       };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 0) {
           kxBlkHdr_ReloadEOObjects(c, 5);
         } else if (now != 0) {
           hier::Set(Item(now), hier::item::kRetain, 0);
           EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
         }
       };
       return s;
     }},
    {"a mark 4 with its update, inside the update's opening call",
     "smeo_getEOSim",
     Renewals(),
     {"marked 4 with its update again", "its container updated", "marked 5"},
     [](int64_t top, int next) {
       RenewalScene s = OfB(MakeSheet(top, 3));
       s.operation = [](int64_t b) { return kxBlkHdr_MarkAction(b, 4, 1); };
       s.then = [c = s.cntr] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
       s.next = [next, c = s.cntr](int64_t now) {
         if (next == 1)
           kxHier_CntrEOUpdateMan(c, 0, 2, 1);
         else
           kxBlkHdr_MarkAction(now, next == 0 ? 4 : 5, next == 0 ? 1 : 0);
       };
       return s;
     }},
};

// Each place that acts on a block through the header that names its item after a
// call out: the engine renews the block inside that call and then, in the same
// call, marks it, updates it or its container, removes it, or makes the operation
// again; against the same renewal made before the operation, with the same done in
// the same call. Each request goes out as many times, to the same header, and the
// block, the form and the live records end the same, at every quarantine.
TEST_F(RenewalTest, ARenewalThenAnotherEventInsideTheCallIsAsTheRenewalBefore) {
  for (const Place& place : kPlaces)
  for (int next = 0; next < static_cast<int>(place.nexts.size()); ++next) {
    SCOPED_TRACE(std::string(place.what) + ", then " + place.nexts[static_cast<std::size_t>(next)]);
    ExpectInsideAsBefore([&] { return place.make(top, next); }, place.function, place.renewals);
  }
}

// The renewal of a place's rows that gives the block a new header (its old one
// freed).
const RenewalRow& NewHeaderRenewal(const Place& place) {
  return place.renewals[std::min<std::size_t>(1, place.renewals.size() - 1)];
}

// What a place's operation, made again when it raised, and two manual updates of
// the tree after it, sent of the renewed block and left of it.
struct Outcome {
  int64_t removals = 0, additions = 0, state = -1;
  vxsib::Standing form = vxsib::Standing::kUnknown;
  std::string words;
  bool operator==(const Outcome&) const = default;
};
std::string Show(const Outcome& o) {
  return "removals " + std::to_string(o.removals) + ", additions " + std::to_string(o.additions) + ", state " +
         std::to_string(o.state) + ", form " + std::to_string(static_cast<int>(o.form)) + ", " + o.words;
}

// One refused allocation at each n (the engine heap's, or operator new's on this
// thread), from the operation's start to the call out inside which the engine
// renews the block, or from that renewal on: once the operation, made again when
// it raised, and two manual updates of the tree are over, the block was removed
// and added as many times as with nothing refused, ends in the same state and
// standing in the form, and the live records are where they were.
TEST_F(EoTest, ARefusedAllocationAroundARenewalInsideEachPlaceLosesNothing) {
  for (const Place& place : kPlaces)
  for (const bool heap : {true, false})
  for (const int phase : {0, 1}) {
    Outcome reference;
    int64_t records = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(place.what) + (heap ? ", the heap" : ", operator new") +
                   (phase == 0 ? ", before the renewal" : ", after it") + ", refused at " + std::to_string(n));
      Fresh();
      acptest::ShortQuarantine q(0);
      const RenewalScene s = place.make(top, -1);
      const int64_t item = Item(s.header);
      int64_t now = s.header;
      bool renewed = false;
      auto renew = [&] {
        now = Renew(s.cntr, s.name, s.type, s.header, NewHeaderRenewal(place).renewal, s.dest);
        if (s.alongside) s.alongside(now);
        renewed = true;
      };
      OneRefusal refusal(heap, n);
      vxsib::SetHook(place.function, [&] {
        vxsib::SetHook(place.function, nullptr);
        refusal.Disarm();
        renew();
        if (phase == 1) refusal.Arm();
      });
      vxeo::TraceClear();
      if (phase == 0) refusal.Arm();
      bool raised = false;
      try {
        s.operation(s.header);
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      refusal.Disarm();
      vxsib::SetHook(place.function, nullptr);
      if (!renewed) renew();
      // The form's own entries ran out: it is told again, a utility by its flag.
      if (vxsib::FormLost()) {
        vxsib::ForgetForm();
        TellFormFromStates();
        if (s.type == 9) SetFlag(now, 102, hier::Get(now, 28));
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      if (raised) s.operation(now);
      for (int k = 0; k < 2; ++k) kxHier_CntrEOUpdateMan(0, 0, 2, 1);
      Outcome o;
      try {
        for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
          o.removals += std::count(e.texts.begin(), e.texts.end(), std::string(s.name));
        for (const char* f : {"smeo_addvelmorablks", "smeo_addvelmorautils"})
          o.additions += SentOf(f, s.header) + (now != s.header ? SentOf(f, now) : 0);
      } catch (const std::logic_error&) {
        // The trace lost an entry to the refusal: the requests cannot be counted.
        o.removals = reference.removals;
        o.additions = reference.additions;
      }
      if (Item(now) == item) {
        o.state = State(now);
        o.form = s.type == 9 ? vxsib::FormOfObject(102, now) : vxsib::FormOf(static_cast<int32_t>(now));
      }
      if (s.words) o.words = s.words(now);
      ExpectNoMisfits();
      ExpectAsWithNoneRefused(n, o, reference, records, [](const auto& out) { return Show(out); });
      if (SweepOver(refusal, n, 2000)) break;
    }
  }
}

// The program ends (std::exit) inside a call out of a place, just after the engine
// renewed the block there; an atexit handler then removes the block's utility or
// reaction again, resets the synchronization and updates the tree. No crash,
// nothing hangs, the heap whole.
void UpdateAgainAtExit() {
  kxHier_ResetSync(0, 0);
  kxHier_CntrEOUpdateMan(0, 0, 2, 1);
  std::fflush(stdout);
  if (vxs_check(nullptr, 0) != 0) std::_Exit(3);
}

TEST_F(EoTest, TheProgramEndsInsideAPlacesCallThatRenewedItsBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The user walks and the status query: the places that go on over other
  // blocks after the call (each row starts the program again: a few of them).
  for (const std::size_t at : {std::size_t{0}, std::size_t{2}, std::size_t{6}}) {
    const Place& place = kPlaces[at];
    SCOPED_TRACE(place.what);
    EXPECT_EXIT(
        {
          const RenewalScene s = place.make(top, -1);
          std::atexit(UpdateAgainAtExit);
          vxsib::SetHook(place.function, [&] {
            const int64_t now = Renew(s.cntr, s.name, s.type, s.header, NewHeaderRenewal(place).renewal, s.dest);
            if (s.alongside) s.alongside(now);
            std::exit(0);
          });
          s.operation(s.header);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

// An update given a block (a mark with the update flag, or a manual update given
// it) classifies it by the header that names its item once the opening calls
// returned, or, when none does, by the header given, unless the engine freed it:
// then by none. B removed from the store inside an opening call and its header
// freed, at quarantine 0, and a new block N made (in C, or in D), whose request
// waits: the heap hands B's handle to no record while the update holds it, B's
// update sends nothing of N and posts no status entry of N under C, and N's
// request goes out once, by the next update of the tree. (Once the update
// classified the header given without holding it or asking whether the engine
// freed it, so that a new block N that took its handle was sent by B's update,
// its status entry under C's name even while D filed it.)
TEST_F(EoTest, AGivenBlockFreedInsideItsUpdatesOpeningCallsIsClassifiedByNone) {
  const struct {
    const char* what;
    int64_t state, action;  // N's EO state and the mark it waits with (0: none)
    int64_t (*update)(int64_t c, int64_t b);
  } rows[] = {
      {"marked 4 with its update", 3, 4, [](int64_t, int64_t b) { return kxBlkHdr_MarkAction(b, 4, 1); }},
      {"given to a manual update of C", 2, 0, [](int64_t c, int64_t b) { return kxHier_CntrEOUpdateMan(c, b, 2, 1); }},
  };
  for (const auto& row : rows)
  for (const char* function : {"pdf_init_defuom_c", "smeo_getEOSim"})
  for (const bool inD : {false, true}) {
    SCOPED_TRACE(std::string(row.what) + ", inside " + function + (inD ? ", N in D" : ", N in C"));
    Fresh();
    acptest::ShortQuarantine q(0);
    const Sheet sheet = MakeSheet(top, 3);
    const int64_t d = AddCntr(top, "D");
    kxHier_CntrSetFrame(d, 30);
    int64_t n = 0;
    vxsib::SetHook(function, [&] {
      vxsib::SetHook(function, nullptr);
      hier::Set(Item(sheet.b), hier::item::kRetain, 0);
      EXPECT_EQ(kxHier_RemoveItem(sheet.c, "B", 1), 0);
      int64_t h = sheet.b;
      DMS_ATFREE(&h);
      // The update holds the header given: the heap hands its handle to no new
      // record while it runs, whatever the quarantine.
      EXPECT_FALSE(acptest::HandOutNext(sheet.b));
      n = AddBlock(inD ? d : sheet.c, "N", 1);
      EXPECT_NE(n, sheet.b);
      SetState(n, row.state);
      if (row.action != 0) {
        EXPECT_EQ(kxBlkHdr_MarkAction(n, row.action, 0), 0);
      }
    });
    vxeo::TraceClear();
    row.update(sheet.c, sheet.b);
    vxsib::SetHook(function, nullptr);
    const char* const sent = row.action != 0 ? "smeo_eoonlyblocks" : "smeo_addvelmorablks";
    EXPECT_EQ(SentOf(sent, n), 0) << "N went out in B's update";
    EXPECT_EQ(StatusesOf("N"), 0) << "N's status went out in B's update";
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(0, 0, 2, 1);
    EXPECT_EQ(SentOf(sent, n), 1);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

}  // namespace
}  // namespace eotest
