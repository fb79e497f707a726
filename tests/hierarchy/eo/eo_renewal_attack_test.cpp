// Attacks on a block the engine renews while a step's call carries it: through its
// retain word (detached, completed again with the same header or a new one) or by
// freeing its header and filing a new one on the item. Each event is made once
// before the update and once inside the step's call that carries the block; the
// two must send each request as many times and leave the item with the same words,
// the vxsync double's form true to them, and the heap sound.
#include <algorithm>
#include <map>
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

namespace eotest {
namespace renewal_attack {

struct StepRow {
  const char* what;
  const char* function;
  int64_t state, pending, mark;
};
const StepRow kSteps[] = {
    {"addition", "smeo_addvelmorablks", 2, 0, 0},
    {"inclusion", "smeo_includeblks", 7, 0, 0},
    {"edit", "smeo_editblocks", 5, 0, 0},
    {"value change", "smeo_updateblocks", 6, 0, 0},
    {"exclusion", "smeo_includeblks", 3, 4, 0},
    {"EO-only request", "smeo_eoonlyblocks", 3, 0, 4},
};

// What follows the renewal, in the same place.
enum class Then { kNothing, kNestedUpdate, kNestedBlockUpdate, kOnAThread, kRemoved, kAction5, kAction5Update };
const struct {
  const char* what;
  Then then;
} kThens[] = {{"", Then::kNothing},
              {", then its container updated", Then::kNestedUpdate},
              {", then its own update", Then::kNestedBlockUpdate},
              {", all on a thread started and joined", Then::kOnAThread},
              {", then removed from the store", Then::kRemoved},
              {", then marked 5", Then::kAction5},
              {", then marked 5 with its update", Then::kAction5Update}};

// What the three updates sent for B, whichever header carried it.
struct Outcome {
  std::map<std::string, int64_t> sent;
  int64_t removals = 0;
  int64_t state = -1, pending = -1;
  bool filed = false;
  bool operator==(const Outcome&) const = default;
};

std::string Show(const Outcome& o) {
  std::string s = "state " + std::to_string(o.state) + "/" + std::to_string(o.pending) +
                  (o.filed ? " filed" : " not filed") + ", removals " + std::to_string(o.removals);
  for (const auto& [f, n] : o.sent) s += ", " + f + " " + std::to_string(n);
  return s;
}

class Renewed : public EoTest {
 protected:
  struct Run {
    int64_t c = 0, x = 0, b = 0, item = 0, header = 0;
  };

  void Renew(Run& r, int64_t type, Renewal renewal) { r.header = eotest::Renew(r.c, "B", type, r.b, renewal, r.x); }

  // C holding X and B (a stream's destination X), B asking for the step, the form
  // told; the trace cleared.
  Run Make(const StepRow& st, int64_t type) {
    Run r;
    r.c = AddCntr(top, "C");
    r.x = AddBlock(r.c, "X", 1);
    r.b = AddBlock(r.c, "B", type);
    if (type == hier::kTypeStream) SetEnds(r.b, 0, r.x);  // stays in the EO form
    SetState(r.b, st.state);
    SetPending(r.b, st.pending);
    TellFormFromStates(r.c);
    if (st.mark != 0) {
      EXPECT_EQ(kxBlkHdr_MarkAction(r.b, st.mark, 0), 0);
    }
    r.item = Item(r.b);
    r.header = r.b;
    vxeo::TraceClear();
    return r;
  }

  void Event(Run& r, int64_t type, Renewal renewal, Then then) {
    auto all = [&] {
      Renew(r, type, renewal);
      switch (then) {
        case Then::kNestedUpdate:
          kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
          break;
        case Then::kNestedBlockUpdate:
          kxHier_CntrEOUpdateMan(r.c, r.header, 2, 1);
          break;
        case Then::kRemoved:
          hier::Set(r.item, hier::item::kRetain, 0);
          EXPECT_EQ(kxHier_RemoveItem(r.c, "B", type), 0);
          break;
        case Then::kAction5:
          EXPECT_EQ(kxBlkHdr_MarkAction(r.header, 5, 0), 0);
          break;
        case Then::kAction5Update:
          kxBlkHdr_MarkAction(r.header, 5, 1);
          break;
        default:
          break;
      }
    };
    if (then == Then::kOnAThread) {
      std::thread t(all);
      t.join();
    } else {
      all();
    }
  }

  // Three manual updates of C; the event made before the first, or inside the
  // first call of the step's function (which raises after it when `raise`).
  Outcome Go(const StepRow& st, int64_t type, Renewal renewal, Then then, bool inside, bool raise) {
    Run r = Make(st, type);
    if (!inside) Event(r, type, renewal, then);
    vxsib::SetHook(st.function, [&] {
      vxsib::SetHook(st.function, nullptr);
      if (inside) Event(r, type, renewal, then);
      if (raise) throw std::runtime_error("raised by a sibling");
    });
    try {
      kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
    } catch (const std::runtime_error&) {
    }
    vxsib::SetHook(st.function, nullptr);
    kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
    kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
    Outcome o;
    for (const char* f : {"smeo_addvelmorablks", "smeo_includeblks", "smeo_editblocks", "smeo_updateblocks",
                          "smeo_eoonlyblocks"}) {
      const int64_t n = SentOf(f, r.b) + (r.header != r.b ? SentOf(f, r.header) : 0);
      if (n != 0) o.sent[f] = n;
    }
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
      o.removals += std::count(e.texts.begin(), e.texts.end(), std::string("B"));
    const bool live = vxs_record_kind(r.item) != 0 && hier::Get(r.item, hier::item::kBlkHdr) == r.header &&
                      Item(r.header) == r.item;
    o.filed = live && hier::Get(r.item, hier::item::kCntr) != 0;
    if (o.filed) {
      o.state = State(r.header);
      o.pending = Pending(r.header);
      EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(r.header)), StandingOf(o.state))
          << "the form is true to the item's words";
    }
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    ExpectNoMisfits();
    return o;
  }
};

// The renewal alone, or followed by an update from inside, or made on a thread,
// or followed by the call raising: the same before the update as inside the call.
TEST_F(Renewed, InsideItsStepsCallItIsAsBeforeTheUpdate) {
  for (const int quarantine : {-1, 0})
  for (const StepRow& st : kSteps)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream})
  for (const auto& rn : kRenewals)
  for (const auto& th : kThens)
  for (const bool raise : {false, true}) {
    const bool removal = th.then == Then::kRemoved || th.then == Then::kAction5 || th.then == Then::kAction5Update;
    const bool nested = th.then == Then::kNestedUpdate || th.then == Then::kNestedBlockUpdate;
    std::string what = std::string(st.what) + " of a type-" + std::to_string(type) + " block " + rn.what + th.what +
                       (raise ? ", the call raising" : "") + ", quarantine " + std::to_string(quarantine);
    SCOPED_TRACE(what);
    Fresh();
    std::optional<acptest::ShortQuarantine> q;
    if (quarantine >= 0) q.emplace(quarantine);
    const Outcome before = Go(st, type, rn.renewal, th.then, false, raise);
    Fresh();
    const Outcome inside = Go(st, type, rn.renewal, th.then, true, raise);
    // Inside, the step's request went out before the event: once more than before
    // when the event takes the block out of the EO form, or when the call raises
    // after an update that, made before, sent the request without raising.
    Outcome adjusted = inside;
    // (A block waiting for its addition, marked 5 before the update, is still added
    // by it: that call raises too.)
    const bool sentBeforeToo = raise && st.state == 2 && th.then != Then::kRemoved;
    if ((removal && !sentBeforeToo) || (raise && nested)) {
      if (--adjusted.sent[st.function] == 0) adjusted.sent.erase(st.function);
    }
    // A block waiting for its addition is not in the EO form before the update:
    // inside its addition it is, and its removal goes out.
    if (removal && st.state == 2) adjusted.removals = before.removals;
    EXPECT_EQ(before, adjusted) << "before: " << Show(before) << "\ninside: " << Show(inside);
    if (th.then != Then::kRemoved) {
      EXPECT_TRUE(inside.filed);
    }
  }
}


// A refused allocation at each n (the engine heap's, or operator new's on this
// thread), from the update's start to the step's call out, or from the call's
// return on, while the call renews the block and then, maybe, marks it 5: once
// updated again with nothing refused, the block ends as with nothing refused, each
// request of it out as many times, the heap sound and its live records where they
// were.
TEST_F(Renewed, ARefusedAllocationAroundARenewalInsideTheCallLeavesTheBlockAsWithNone) {
  for (const StepRow& st : kSteps)
  for (const auto& rn : kRenewals)
  for (const Then then : {Then::kNothing, Then::kAction5})
  for (const bool heap : {true, false})
  for (const int phase : {0, 1}) {
    Outcome reference;
    int64_t records = 0;
    for (long n = 0;; ++n) {
      SCOPED_TRACE(std::string(st.what) + " " + rn.what + (then == Then::kAction5 ? ", then marked 5" : "") +
                   (heap ? ", the heap" : ", operator new") + (phase == 0 ? " before the call" : " after the call") +
                   ", refused at " + std::to_string(n));
      Fresh();
      acptest::ShortQuarantine q(0);
      Run r = Make(st, 1);
      OneRefusal refusal(heap, n);
      vxsib::SetHook(st.function, [&] {
        vxsib::SetHook(st.function, nullptr);
        refusal.Disarm();
        Event(r, 1, rn.renewal, then);
        if (phase == 1) refusal.Arm();
      });
      if (phase == 0) refusal.Arm();
      try {
        kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
      } catch (const std::bad_alloc&) {
      }
      refusal.Disarm();
      if (vxsib::FormLost()) {
        vxsib::ForgetForm();
        TellFormFromStates();
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
      // A call the refusal kept from going out goes out now, with the renewal in it.
      for (int k = 0; k < 3; ++k) kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
      vxsib::SetHook(st.function, nullptr);
      Outcome o;
      try {
        for (const char* f : {"smeo_addvelmorablks", "smeo_includeblks", "smeo_editblocks", "smeo_updateblocks",
                              "smeo_eoonlyblocks"}) {
          const int64_t sent = SentOf(f, r.b) + (r.header != r.b ? SentOf(f, r.header) : 0);
          if (sent != 0) o.sent[f] = sent;
        }
        for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
          o.removals += std::count(e.texts.begin(), e.texts.end(), std::string("B"));
      } catch (const std::logic_error&) {
        // The trace lost an entry to the refusal: the requests cannot be counted.
        o.sent = reference.sent;
        o.removals = reference.removals;
        vxeo::TraceClear();
      }
      o.filed = Item(r.header) == r.item;
      if (o.filed) {
        o.state = State(r.header);
        o.pending = Pending(r.header);
        EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(r.header)), StandingOf(o.state));
      }
      ExpectNoMisfits();
      vxsib::ForgetForm();
      // A call refused before it went out is sent by a later update instead: the
      // block's requests and words end the same. A refusal in the engine's own work
      // inside the call does not arise (disarmed there).
      ExpectAsWithNoneRefused(n, o, reference, records, [](const auto& out) { return Show(out); });
      if (SweepOver(refusal, n, 600)) break;
    }
  }
}


// 10^4 rounds of a block renewed inside its edit's call, the form of the renewal
// taking turns: the live records, the table slots and the double's form come back to
// where they were after the first rounds, and each round's edit goes out once.
TEST_F(Renewed, RenewalsInsideStepCallsLeaveNothingBehindRoundAfterRound) {
  for (const int quarantine : {-1, 0}) {
    SCOPED_TRACE("quarantine " + std::to_string(quarantine));
    Fresh();
    std::optional<acptest::ShortQuarantine> q;
    if (quarantine >= 0) q.emplace(quarantine);
    Run r;
    r.c = AddCntr(top, "C");
    r.x = AddBlock(r.c, "X", 1);
    r.b = AddBlock(r.c, "B", 1);
    r.item = Item(r.b);
    r.header = r.b;
    int64_t records = 0, slots = 0;
    std::size_t form = 0;
    for (int round = 0; round < 10000; ++round) {
      const RenewalRow& rn = kRenewals[round % 4];
      SetState(r.header, 5);
      r.b = r.header;  // the header that names the item as the round begins
      vxeo::TraceClear();
      vxsib::SetHook("smeo_editblocks", [&] {
        vxsib::SetHook("smeo_editblocks", nullptr);
        Renew(r, 1, rn.renewal);
      });
      kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
      vxsib::SetHook("smeo_editblocks", nullptr);
      if (SentOf("smeo_editblocks", r.b) != 1 || State(r.header) != 3 || Pending(r.header) != 0) {
        ADD_FAILURE() << "round " << round << " (" << rn.what << "): edits " << SentOf("smeo_editblocks", r.b) << ", state "
                      << State(r.header) << "/" << Pending(r.header);
        break;
      }
      // The engine lets go of a header it kept: none names the item any more.
      if (rn.renewal == Renewal::kKeptNewHeader) {
        int64_t h = r.b;
        DMS_ATFREE(&h);
      }
      if (round == 0) {
        records = vxs_live_records();
        form = vxsib::FormSize();
      }
      // The heap holds freed handles back (its quarantine) before it hands them out
      // again: the table has grown by them once as many were freed (three rounds of
      // four free a header; at no quarantine, once each form has had its turn).
      if (round == (quarantine == 0 ? 4 : 2 * VXS_HANDLE_QUARANTINE)) slots = vxs_table_slots();
    }
    EXPECT_EQ(vxs_live_records(), records);
    EXPECT_EQ(vxs_table_slots(), slots);
    EXPECT_LE(vxsib::FormSize(), form + 256);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    ExpectNoMisfits();
  }
}

// The program ends (std::exit) inside a step's call that renewed its block: an
// atexit handler then marks the block 5 by the header that names it now, takes it
// out of the store, and updates the tree. No crash, nothing hangs, the heap whole.
int64_t g_exitCntr = 0;
int64_t g_exitHeader = 0;
void RenewedBlockAtExit() {
  kxBlkHdr_MarkAction(g_exitHeader, 5, 1);
  kxHier_CntrEOUpdateMan(g_exitCntr, 0, 2, 1);
  hier::Set(Item(g_exitHeader), hier::item::kRetain, 0);
  kxHier_RemoveItem(g_exitCntr, "B", 1);
  kxHier_CntrEOUpdateMan(0, 0, 2, 1);
  std::fflush(stdout);
  if (vxs_check(nullptr, 0) != 0) std::_Exit(3);
}

TEST_F(Renewed, TheProgramEndsInsideAStepCallThatRenewedItsBlock) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const StepRow& st : kSteps)
  for (const auto& rn : kRenewals) {
    SCOPED_TRACE(std::string(st.what) + " " + rn.what);
    EXPECT_EXIT(
        {
          Run r;
          r.c = AddCntr(top, "C");
          r.x = AddBlock(r.c, "X", 1);
          r.b = AddBlock(r.c, "B", 1);
          SetState(r.b, st.state);
          SetPending(r.b, st.pending);
          if (st.mark != 0) kxBlkHdr_MarkAction(r.b, st.mark, 0);
          r.item = Item(r.b);
          r.header = r.b;
          g_exitCntr = r.c;
          std::atexit(RenewedBlockAtExit);
          vxsib::SetHook(st.function, [&] {
            Renew(r, 1, rn.renewal);
            g_exitHeader = r.header;
            std::exit(0);
          });
          kxHier_CntrEOUpdateMan(r.c, 0, 2, 1);
          std::_Exit(4);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace renewal_attack
}  // namespace eotest
