// A pass of the EO update that stops early, against the same pass run to its end.
// A block P of every starting EO state and pending action waits in container A
// beside one block for each sibling step; the pass stops during the call of each
// step's sibling function, in each way a pass stops there: the container given
// with P goes, P's own container goes, the sibling raises, the thread is
// cancelled or ends (pthread_exit); and at each allocation of the pass, refused (a
// refused trace entry is dropped, and the pass goes on as without the refusal).
// With the same two updates after it, P is sent to each step exactly as often as
// after the pass that ran to its end (a call that raised, or in which the thread
// ended, counts as not sent) and ends in the same EO state with the same pending
// action: what a step before the stop sent stays recorded, and what the steps
// after it would have sent waits for the next update. P gone with its container
// is sent nothing more. After every update P reads in the EO form only once an
// add or an inclusion it answered 0 went out after its last exclusion or removal.
#include <pthread.h>

#include <cstdint>
#include <functional>
#include <map>
#include <new>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/support/cancelled_thread.h"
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
// is a sub-container. The update runs on a thread of its own when the thread is
// cancelled (it cancels itself) or ends.
enum class Way { kGivenGoes, kOwnGoes, kRaises, kCancelled, kExits };
constexpr Way kAllWays[] = {Way::kGivenGoes, Way::kOwnGoes, Way::kRaises, Way::kCancelled, Way::kExits};
constexpr const char* kWays[] = {"the given container goes", "P's own container goes", "the sibling raises",
                                 "the thread is cancelled", "the thread ends"};
// Ways in which the call stopped in counts as not sent.
bool Unsent(Way way) { return way == Way::kRaises || way == Way::kCancelled || way == Way::kExits; }

[[noreturn]] void EndThread(Way way) { acptest::EndThisThread(way == Way::kCancelled); }

// A hook that ends the thread in the call that stopsHere picks. The choice is made
// in a frame of its own, which has returned before the thread ends: the frames that
// the end unwinds keep the address sanitizer's poison of their locals, and the
// hook's own frame has none.
std::function<void()> ThreadEnding(const std::function<bool()>& stopsHere, Way way) {
  return [&stopsHere, way] {
    if (stopsHere()) EndThread(way);
  };
}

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

// A fresh tree: A { REC, P, INC, EXC, UPD, ONLY } and G. Beside P, one block for
// each step at a manual update of level 2: an edit answered 14 (REC, taken out of
// the EO form and added again; its outcome comes before P's in each step), an
// inclusion, an exclusion, a value change and an EO-only request. Without those
// others, P's own steps make the only calls.
class PassTree : public EoTest {
 protected:
  // P starts in the state with the pending action, and answers `answer` to
  // `function` (every list function when empty).
  void BuildTree(int64_t state, int64_t pending, const char* function, int32_t answer, bool others) {
    Fresh();
    checked = 0;
    a = AddCntr(top, "A");
    g = AddCntr(top, "G");
    if (others) {
      rec = AddBlock(a, "REC", 1);
      SetState(rec, 5);
      vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(rec), 14);
    }
    p = AddBlock(a, "P", 1);
    startedIn = InEOForm(state);
    SetState(p, state);
    SetPending(p, pending);
    if (answer != 0) vxsib::SetResult(function, static_cast<int32_t>(p), answer);
    if (!others) return;
    SetState(AddBlock(a, "INC", 1), 7);
    const int64_t exc = AddBlock(a, "EXC", 1);
    SetState(exc, 3);
    SetPending(exc, 4);
    SetState(AddBlock(a, "UPD", 1), 6);
    const int64_t only = AddBlock(a, "ONLY", 1);
    SetState(only, 3);
    SetPending(only, 5);
  }

  // P, still filed, reads in the EO form only once the trace sent it there.
  void CheckEOForm(std::size_t unsent = SIZE_MAX, bool gone = false) {
    ++checked;
    if (gone || !InEOForm(State(p))) return;
    EXPECT_TRUE(SentIntoEOForm(p, "P", startedIn, unsent))
        << "P reads state " << State(p) << " after update " << checked
        << " with no add or inclusion sent since it left the EO form";
  }

  int64_t a = 0, g = 0, p = 0, rec = 0;
  bool startedIn = false;
  int checked = 0;  // updates after which P was checked
};

class StoppedPass : public PassTree, public ::testing::WithParamInterface<std::tuple<int64_t, int64_t, int32_t>> {
 protected:
  void Build(bool others = true) {
    BuildTree(std::get<0>(GetParam()), std::get<1>(GetParam()), "", std::get<2>(GetParam()), others);
  }

  void Update(Way way) {
    if (way == Way::kGivenGoes)
      kxHier_CntrEOUpdateMan(g, p, 2, 1);
    else
      kxHier_CntrEOUpdateMan(0, 0, 2, 1);
  }

  // Two manual updates of the whole tree at level 2 after the one looked at, then
  // what became of P (unless it went with A). Whether P reads in the EO form only
  // once it was sent there is checked after each update, unless the trace misses
  // calls (`traced` false).
  Outcome After(std::size_t unsent = SIZE_MAX, bool gone = false, bool traced = true) {
    if (traced) CheckEOForm(unsent, gone);
    for (int k = 0; k < 2; ++k) {
      EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
      if (traced) CheckEOForm(unsent, gone);
    }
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
    const std::function<bool()> stopsHere = [&] {
      if (stopped) return false;
      if (stop.include >= 0 && vxeo::TraceOf("smeo_includeblks").back().ints.at(2) != stop.include) return false;
      stopped = true;
      if (Unsent(way)) unsent = vxeo::Trace().size() - 1;
      return true;
    };
    if (way == Way::kCancelled || way == Way::kExits) {
      vxsib::SetHook(stop.function, ThreadEnding(stopsHere, way));
      void* const ended = acptest::EndedInside([&] { Update(way); });
      EXPECT_EQ(ended, !stopped ? nullptr : way == Way::kCancelled ? PTHREAD_CANCELED : &acptest::g_threadExitValue);
    } else {
      vxsib::SetHook(stop.function, [&] {
        if (!stopsHere()) return;
        if (way == Way::kRaises) throw std::runtime_error("raised by a sibling");
        EXPECT_EQ(kxHier_DeleteHier(way == Way::kGivenGoes ? g : a), 0);
      });
      try {
        Update(way);
      } catch (const std::runtime_error&) {
        EXPECT_EQ(way, Way::kRaises);
      }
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
    // The vxsync double's form, when the refusal struck it, is told again from the
    // states, so that the updates after are checked against it.
    if (vxsib::FormLost()) {
      vxsib::ForgetForm();
      TellFormFromStates(0);
    }
    if (*dropped) vxeo::TraceClear();
    *out = After(SIZE_MAX, false, !*dropped);
    return struck;
  }
};

TEST_P(StoppedPass, SendsWhatTheUnstoppedPassSends) {
  const bool tryLater = std::get<2>(GetParam()) != 0;
  const Outcome given = Unstopped(Way::kGivenGoes, false), tree = Unstopped(Way::kRaises);
  for (Way way : kAllWays)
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
        // REC, whose removal from the EO form raised or ended the thread, keeps
        // its edit, which the next update sends again and answers 14 again; then
        // REC is added.
        if (Unsent(way) && std::string(stop.what) == "removal") {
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

// P of every starting EO state and pending action answers one step's function
// with each outcome (success, a failure, 14, "try later", no outcome) while every
// other call succeeds (smeo_includeblks answers its inclusion and its exclusion
// alike). Through a manual update of the tree at level 2, an
// automatic one and two more manual ones, P reads in the EO form only once an add
// or an inclusion it answered 0 went out after its last exclusion or removal.
class EOFormFollowsTheSends : public PassTree,
                              public ::testing::WithParamInterface<std::tuple<int64_t, int64_t>> {};

TEST_P(EOFormFollowsTheSends, AfterEveryUpdate) {
  struct Answer {
    const char* function;
    int32_t code;
  };
  std::vector<Answer> answers{{"", 0}};
  for (const char* function : {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks", "smeo_updateblocks"})
    for (int32_t code : {3, 14, kTryLater, -1}) answers.push_back({function, code});
  for (const Answer& answer : answers) {
    SCOPED_TRACE(std::string(answer.function) + " answers " + std::to_string(answer.code));
    BuildTree(std::get<0>(GetParam()), std::get<1>(GetParam()), answer.function, answer.code, true);
    for (int64_t manual : {1, 0, 1, 1}) {
      EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, manual), 0);
      CheckEOForm();
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Starts, EOFormFollowsTheSends,
                         ::testing::Combine(::testing::Range<int64_t>(0, 17), ::testing::Range<int64_t>(0, 6)),
                         [](const auto& info) {
                           return "state" + std::to_string(std::get<0>(info.param)) + "_pending" +
                                  std::to_string(std::get<1>(info.param));
                         });

}  // namespace
}  // namespace eotest
