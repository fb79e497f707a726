// A pass of the EO update that stops early, against the same pass run to its end.
// A block P of every starting EO state and pending action waits in container A
// beside one block for each sibling step; the pass stops during the call of each
// step's sibling function, in each way a pass stops there: the container given
// with P goes, P's own container goes, the sibling raises; and at each allocation
// of the pass, refused (a refused trace entry is dropped, and the pass goes on as
// without the refusal). With the same two updates after it, P is sent to each step
// exactly as often as after the pass that ran to its end (a call that raised
// counts as not sent) and ends in the same EO state with the same pending action:
// what a step before the stop sent stays recorded, and what the steps after it
// would have sent waits for the next update. P gone with its container is sent
// nothing more.
#include <cstdint>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace {

// Where the pass stops: during a call of one step's sibling function.
struct StopAt {
  const char* what;
  const char* function;
  int include;  // smeo_includeblks: 1 an inclusion, 0 an exclusion; -1 any call
};
constexpr StopAt kStops[] = {{"edit", "smeo_editblocks", -1},    {"removal", "smeo_deleteblks", -1},
                             {"add", "smeo_addvelmorablks", -1}, {"include", "smeo_includeblks", 1},
                             {"exclude", "smeo_includeblks", 0}, {"update", "smeo_updateblocks", -1},
                             {"EO-only", "smeo_eoonlyblocks", -1}};

// How it stops there. The given container goes in an update of P given with G
// (the only block it sends); the others stop the update of the tree, of which A
// is a sub-container.
enum class Way { kGivenGoes, kOwnGoes, kRaises };
constexpr const char* kWays[] = {"the given container goes", "P's own container goes", "the sibling raises"};

constexpr int32_t kTryLater = 20;

// What became of P: how often it was sent to each step, its EO state and pending
// action (-1 once it went).
struct Outcome {
  std::map<std::string, int> sent;
  int64_t state = -1, pending = -1;
  bool operator==(const Outcome& o) const { return std::tie(sent, state, pending) == std::tie(o.sent, o.state, o.pending); }
};
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << "state " << o.state << ", pending " << o.pending << ", sent:";
  for (const auto& [step, n] : o.sent) *os << " " << step << " x" << n;
}

class StoppedPass : public EoTest, public ::testing::WithParamInterface<std::tuple<int64_t, int64_t, int32_t>> {
 protected:
  // A fresh tree: A { P, REC, INC, EXC, UPD, ONLY } and G. Beside P, one block for
  // each step at a manual update of level 2: an edit answered 14 (REC, taken out of
  // the EO form and added again), an inclusion, an exclusion, a value change and
  // an EO-only request. Without those others, P's own steps make the only calls.
  void Build(bool others = true) {
    Fresh();
    a = AddCntr(top, "A");
    g = AddCntr(top, "G");
    p = AddBlock(a, "P", 1);
    SetState(p, std::get<0>(GetParam()));
    SetPending(p, std::get<1>(GetParam()));
    if (std::get<2>(GetParam()) != 0) vxsib::SetResult("", static_cast<int32_t>(p), std::get<2>(GetParam()));
    if (!others) return;
    rec = AddBlock(a, "REC", 1);
    SetState(rec, 5);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(rec), 14);
    SetState(AddBlock(a, "INC", 1), 7);
    const int64_t exc = AddBlock(a, "EXC", 1);
    SetState(exc, 3);
    SetPending(exc, 4);
    SetState(AddBlock(a, "UPD", 1), 6);
    const int64_t only = AddBlock(a, "ONLY", 1);
    SetState(only, 3);
    SetPending(only, 5);
  }

  void Update(Way way) {
    if (way == Way::kGivenGoes)
      kxHier_CntrEOUpdateMan(g, p, 2, 1);
    else
      kxHier_CntrEOUpdateMan(0, 0, 2, 1);
  }

  // Two manual updates of the whole tree at level 2 after the one looked at, then
  // what became of P (unless it went with A).
  Outcome After(std::size_t unsent = SIZE_MAX, bool gone = false) {
    for (int k = 0; k < 2; ++k) EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
    Outcome o;
    o.sent = StepsSent(p, unsent);
    if (!gone) {
      o.state = State(p);
      o.pending = Pending(p);
    }
    return o;
  }

  // The update run to its end.
  Outcome Unstopped(Way way, bool others = true) {
    Build(others);
    Update(way);
    return After();
  }

  // The update stopped during the first call that `stop` names. False, with
  // nothing compared, when the update made no such call.
  bool Stopped(Way way, const StopAt& stop, Outcome* out) {
    Build(way != Way::kGivenGoes);
    bool stopped = false;
    std::size_t unsent = SIZE_MAX;
    vxsib::SetHook(stop.function, [&] {
      if (stopped) return;
      if (stop.include >= 0 && vxeo::TraceOf("smeo_includeblks").back().ints.at(2) != stop.include) return;
      stopped = true;
      if (way != Way::kRaises) {
        EXPECT_EQ(kxHier_DeleteHier(way == Way::kGivenGoes ? g : a), 0);
        return;
      }
      unsent = vxeo::Trace().size() - 1;
      throw std::runtime_error("raised by a sibling");
    });
    try {
      Update(way);
    } catch (const std::runtime_error&) {
      EXPECT_EQ(way, Way::kRaises);
    }
    vxsib::SetHook(stop.function, nullptr);
    if (!stopped) return false;
    *out = After(unsent, way == Way::kOwnGoes);
    return true;
  }

  // The update with its n-th allocation from the start of A's passes refused (the
  // library's, or one of the engine stand-in's or a sibling double's that the
  // update calls). False, with nothing compared, when A's passes had fewer. A
  // refused trace entry is dropped and the update goes on as if nothing was
  // refused (*dropped): the trace then misses a call, and what P was sent is not
  // read.
  bool Refused(long n, Outcome* out, bool* dropped) {
    Build(false);
    bool reached = false, struck = false, raised = false;
    // The manual update of A asks for its connections just before its passes,
    // and for its aliases just after them.
    vxsib::SetHook("smeo_updateconn", [n] {
      vxsib::SetHook("smeo_updateconn", nullptr);
      acptest::RefuseAllocation(n);
    });
    vxsib::SetHook("smeo_inalias_c", [&] {
      vxsib::SetHook("smeo_inalias_c", nullptr);
      reached = true;
      struck = acptest::StopRefusing();
    });
    try {
      Update(Way::kRaises);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    if (!reached) struck = acptest::StopRefusing();
    vxsib::SetHook("smeo_updateconn", nullptr);
    vxsib::SetHook("smeo_inalias_c", nullptr);
    *dropped = vxeo_dropped_entries() != 0;
    EXPECT_FALSE(*dropped && raised) << "a refused trace entry raised into the update";
    if (*dropped) vxeo::TraceClear();
    *out = After();
    return struck;
  }

  int64_t a = 0, g = 0, p = 0, rec = 0;
};

TEST_P(StoppedPass, SendsWhatTheUnstoppedPassSends) {
  const bool tryLater = std::get<2>(GetParam()) != 0;
  const Outcome given = Unstopped(Way::kGivenGoes, false), tree = Unstopped(Way::kRaises);
  for (Way way : {Way::kGivenGoes, Way::kOwnGoes, Way::kRaises})
    for (const StopAt& stop : kStops) {
      SCOPED_TRACE(std::string(kWays[static_cast<int>(way)]) + " in " + stop.what);
      Outcome got;
      if (!Stopped(way, stop, &got)) continue;
      const Outcome& whole = way == Way::kGivenGoes ? given : tree;
      if (way == Way::kOwnGoes) {
        // P went with A: it was sent no more than the whole pass sends it.
        for (const auto& [step, n] : got.sent) EXPECT_LE(n, whole.sent.count(step) != 0 ? whole.sent.at(step) : 0) << step;
      } else if (!tryLater) {
        EXPECT_EQ(got, whole);
        // REC, whose removal from the EO form raised, keeps its edit, which the
        // next update sends again and answers 14 again; then REC is added.
        if (way == Way::kRaises && std::string(stop.what) == "removal") {
          EXPECT_EQ(StepsSent(rec), (std::map<std::string, int>{{"smeo_addvelmorablks", 1}, {"smeo_editblocks", 2}}));
        }
      } else {
        // What P answered "try later" is asked again; every step is sent at least once.
        for (const auto& [step, n] : whole.sent) EXPECT_GE(got.sent[step], 1) << step;
      }
    }
  if (tryLater) return;
  const Outcome alone = Unstopped(Way::kRaises, false);
  Outcome got;
  bool dropped = false;
  for (long n = 1; Refused(n, &got, &dropped); ++n) {
    if (dropped)
      EXPECT_EQ(std::tie(got.state, got.pending), std::tie(alone.state, alone.pending))
          << "trace entry " << n << " refused";
    else
      EXPECT_EQ(got, alone) << "allocation " << n << " of the pass refused";
  }
}

// Every EO state and pending action P starts from, P's steps answering success
// or "try later".
INSTANTIATE_TEST_SUITE_P(Starts, StoppedPass,
                         ::testing::Combine(::testing::Range<int64_t>(0, 17), ::testing::Range<int64_t>(0, 6),
                                            ::testing::Values(0, kTryLater)),
                         [](const auto& info) {
                           return "state" + std::to_string(std::get<0>(info.param)) + "_pending" +
                                  std::to_string(std::get<1>(info.param)) +
                                  (std::get<2>(info.param) != 0 ? "_tryLater" : "");
                         });

}  // namespace
}  // namespace eotest
