// Marks, updates and removals made on a thread that a sibling function starts and
// joins while a call of the EO work is out (a step's call, a removal from the EO
// form, a global object's addition): the call carries its blocks whatever thread
// asks, so each leaves the blocks, the EO form and the answers as the same call made
// on the calling thread does. Nothing is sent twice, nothing is lost. Then the record
// of calls in flight itself, with threads entering, leaving and looking up at once
// and threads ended inside a call (these cases run under ThreadSanitizer too).
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>

#include "hierarchy/eo/eo_in_flight.h"
#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/support/cancelled_thread.h"

namespace eotest {
namespace {

// Where the calls inside the call out are made.
enum class Where { kCallingThread, kThreadOfItsOwn };
const char* NameOf(Where w) { return w == Where::kCallingThread ? "OnTheCallingThread" : "OnAThreadOfItsOwn"; }

// Runs fn where asked: at once, or on a thread started here and joined before this
// returns, as a sibling function that hands work to a thread of its own does.
void RunWhere(Where where, const std::function<void()>& fn) {
  if (where == Where::kCallingThread) {
    fn();
    return;
  }
  std::thread thread(fn);
  thread.join();
}

// ---- blocks ------------------------------------------------------------------------------------
// The call out that carries Y (alone in container A), made from Y's state and
// pending action: a step of a manual update at level 2 of A (the function and, for
// smeo_includeblks, its include flag), or Y's removal from the EO form.
enum class Outer { kUpdate, kRemovalByMark, kRemovalFromStore };
struct OuterCall {
  const char* what;
  int64_t state, pending;
  Outer how;
  const char* function;
  int include = -1;  // smeo_includeblks: 1 the inclusion, 0 the exclusion
};
const OuterCall kEdit{"Edit", 5, 0, Outer::kUpdate, "smeo_editblocks"};
const OuterCall kAddition{"Addition", 2, 0, Outer::kUpdate, "smeo_addvelmorablks"};
const OuterCall kExclusion{"Exclusion", 3, 4, Outer::kUpdate, "smeo_includeblks", 0};
const OuterCall kRemovalByMark{"RemovalByAction5", 3, 0, Outer::kRemovalByMark, "smeo_deleteblks"};
const OuterCall kRemovalFromStore{"RemovalFromTheStore", 3, 0, Outer::kRemovalFromStore, "smeo_deleteblks"};

// What is made on Y inside the call.
enum class Inside { kMark, kMarkUpdating, kUpdateOfA, kRemoveFromStore, kAction5 };
const char* NameOf(Inside i) {
  switch (i) {
    case Inside::kMark: return "ValueChangeMarked";
    case Inside::kMarkUpdating: return "ValueChangeMarkedWithItsUpdate";
    case Inside::kUpdateOfA: return "ManualUpdateOfItsContainer";
    case Inside::kRemoveFromStore: return "RemovedFromTheStore";
    case Inside::kAction5: return "MarkedWithAction5";
  }
  return "";
}

// Y's EO state and pending action; {-1, -1} once it left the store.
using Reading = std::pair<int64_t, int64_t>;
constexpr Reading kGone{-1, -1};

struct Case {
  const OuterCall& outer;
  Inside inside;
  int64_t nestedAnswer;
  Reading after, later;  // after the outer call, and after two more manual updates of A
  const char* sent;      // what went out for Y in all: E edit, A addition, X exclusion, I inclusion,
                         // U value change, R removal (eo_flow.h, SentOrder)
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.outer.what << "/" << NameOf(c.inside); }

class ThreadInsideACall : public EoTest, public ::testing::WithParamInterface<std::tuple<Case, Where>> {
 protected:
  Reading ReadY() const {
    int64_t found = 0;
    if (kxHier_FindImmItem(a_, "Y", 1, &found) != y_) return kGone;
    return {State(y_), Pending(y_)};
  }
  int64_t a_ = 0, y_ = 0;
};

TEST_P(ThreadInsideACall, LeavesTheBlockAsTheCallingThreadWould) {
  const Case& c = std::get<0>(GetParam());
  const Where where = std::get<1>(GetParam());
  a_ = AddCntr(top, "A");
  y_ = AddBlock(a_, "Y", 1);
  SetState(y_, c.outer.state);
  SetPending(y_, c.outer.pending);
  int64_t nested = -1;
  bool made = false;
  vxsib::SetHook(c.outer.function, [&] {
    const auto call = vxeo::TraceOf(c.outer.function).back();
    if (made || (c.outer.include >= 0 && call.ints.at(2) != c.outer.include)) return;
    made = true;
    RunWhere(where, [&] {
      switch (c.inside) {
        case Inside::kMark: nested = kxBlkHdr_MarkAction(y_, 2, 0); break;
        case Inside::kMarkUpdating: nested = kxBlkHdr_MarkAction(y_, 2, 1); break;
        case Inside::kUpdateOfA: nested = kxHier_CntrEOUpdateMan(a_, 0, 2, 1); break;
        case Inside::kRemoveFromStore: nested = kxHier_RemoveItem(a_, "Y", 1); break;
        case Inside::kAction5: nested = kxBlkHdr_MarkAction(y_, 5, 0); break;
      }
    });
  });
  int64_t answer = -1;
  switch (c.outer.how) {
    case Outer::kUpdate: answer = kxHier_CntrEOUpdateMan(a_, 0, 2, 1); break;
    case Outer::kRemovalByMark: answer = kxBlkHdr_MarkAction(y_, 5, 0); break;
    case Outer::kRemovalFromStore: answer = kxHier_RemoveItem(a_, "Y", 1); break;
  }
  vxsib::SetHook(c.outer.function, nullptr);
  ASSERT_TRUE(made);
  EXPECT_EQ(nested, c.nestedAnswer);
  EXPECT_EQ(answer, 0) << "the outer call answers as it does alone";
  EXPECT_EQ(ReadY(), c.after);
  // Y's last status entry tells the state it was left in.
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries())
    if (e.name == "Y") posted.push_back(e.state);
  if (c.after != kGone && !posted.empty()) {
    EXPECT_EQ(posted.back(), c.after.first);
  }
  for (int k = 0; k < 2; ++k) EXPECT_EQ(kxHier_CntrEOUpdateMan(a_, 0, 2, 1), 0);
  EXPECT_EQ(ReadY(), c.later);
  EXPECT_EQ(SentOrder(y_, "Y"), c.sent);
  // The call carried Y only while it was out: Y is marked, updated and removed as
  // any block now, whichever thread asks.
  if (c.later != kGone) {
    vxeo::TraceClear();
    RunWhere(where, [&] {
      EXPECT_EQ(kxBlkHdr_MarkAction(y_, 2, 0), 0);
      EXPECT_EQ(kxHier_CntrEOUpdateMan(a_, 0, 2, 1), 0);
      EXPECT_EQ(kxHier_RemoveItem(a_, "Y", 1), 0);
    });
    // An excluded block's value change waits for its inclusion.
    EXPECT_EQ(SentOrder(y_, "Y"), c.later.first == 13 ? "IUR" : "UR");
  }
}

std::vector<Case> Cases() {
  using I = Inside;
  return {
      // Inside an edit: a mark asks, and its request goes out with the next update;
      // the update of the container that runs answers 11; a removal stands over the
      // edit's answer.
      {kEdit, I::kMark, 0, {3, 2}, {3, 0}, "EU"},
      {kEdit, I::kMarkUpdating, 0, {3, 2}, {3, 0}, "EU"},
      {kEdit, I::kUpdateOfA, 11, {3, 0}, {3, 0}, "E"},
      {kEdit, I::kRemoveFromStore, 0, kGone, kGone, "ER"},
      {kEdit, I::kAction5, 0, {2, 0}, {3, 0}, "ERA"},
      // Inside an addition: the same, and a block whose addition is out is removed
      // from the EO form all the same.
      {kAddition, I::kMark, 0, {3, 2}, {3, 0}, "AU"},
      {kAddition, I::kMarkUpdating, 0, {3, 2}, {3, 0}, "AU"},
      {kAddition, I::kUpdateOfA, 11, {3, 0}, {3, 0}, "A"},
      {kAddition, I::kRemoveFromStore, 0, kGone, kGone, "AR"},
      {kAddition, I::kAction5, 0, {2, 0}, {3, 0}, "ARA"},
      // Inside an exclusion: the value change waits for the inclusion; once a removal
      // went out the exclusion waits for the addition, and goes out after it.
      {kExclusion, I::kMark, 0, {13, 2}, {3, 0}, "XIU"},
      {kExclusion, I::kMarkUpdating, 0, {13, 2}, {3, 0}, "XIU"},
      {kExclusion, I::kUpdateOfA, 11, {13, 0}, {13, 0}, "X"},
      {kExclusion, I::kRemoveFromStore, 0, kGone, kGone, "XR"},
      {kExclusion, I::kAction5, 0, {2, 4}, {13, 0}, "XRAX"},
      // Inside Y's removal from the EO form (action 5): the removal is nested in it
      // and answers 11; an update (no update of A runs) leaves Y to the removal. Y
      // is added again with the mark's request.
      {kRemovalByMark, I::kMark, 0, {2, 2}, {3, 0}, "RA"},
      {kRemovalByMark, I::kMarkUpdating, 0, {2, 2}, {3, 0}, "RA"},
      {kRemovalByMark, I::kUpdateOfA, 0, {2, 0}, {3, 0}, "RA"},
      {kRemovalByMark, I::kRemoveFromStore, 11, {2, 0}, {3, 0}, "RA"},
      {kRemovalByMark, I::kAction5, 11, {2, 0}, {3, 0}, "RA"},
      // Inside Y's removal from the store: the same, and the outer removal takes Y
      // out of the store.
      {kRemovalFromStore, I::kMark, 0, kGone, kGone, "R"},
      {kRemovalFromStore, I::kMarkUpdating, 0, kGone, kGone, "R"},
      {kRemovalFromStore, I::kUpdateOfA, 0, kGone, kGone, "R"},
      {kRemovalFromStore, I::kRemoveFromStore, 11, kGone, kGone, "R"},
      {kRemovalFromStore, I::kAction5, 11, kGone, kGone, "R"},
  };
}

INSTANTIATE_TEST_SUITE_P(Calls, ThreadInsideACall,
                         ::testing::Combine(::testing::ValuesIn(Cases()),
                                            ::testing::Values(Where::kCallingThread, Where::kThreadOfItsOwn)),
                         [](const auto& info) {
                           const Case& c = std::get<0>(info.param);
                           return std::string(c.outer.what) + NameOf(c.inside) + NameOf(std::get<1>(info.param));
                         });

// ---- global objects ------------------------------------------------------------------------------
// A utility's removal made inside its own addition (smeo_addvelmorautils) or inside
// its own removal (smeo_deleteblks), on either thread: the removal overtakes the
// addition, whose answer is neither written nor posted; one inside the removal sends
// nothing. Either way the removal goes out once and its state-5 status is posted once.
class GlobalInsideACall : public EoTest, public ::testing::WithParamInterface<std::tuple<bool, Where>> {};

TEST_P(GlobalInsideACall, TheRemovalGoesOutOnce) {
  const bool insideTheAddition = std::get<0>(GetParam());
  const Where where = std::get<1>(GetParam());
  const int64_t utility = FileGlobalObjects(top).utility;
  constexpr int64_t kUtility = 102, kFlag = 28;
  hier::Set(utility, kFlag, insideTheAddition ? 0 : 1);
  if (!insideTheAddition) vxsib::TellForm(static_cast<int32_t>(utility), vxsib::Standing::kIn);
  const char* const function = insideTheAddition ? "smeo_addvelmorautils" : "smeo_deleteblks";
  int64_t flagInside = -1;
  vxsib::SetHook(function, [&] {
    vxsib::SetHook(function, nullptr);
    RunWhere(where, [&] { kxGlb_delete(utility, kUtility); });
    flagInside = hier::Get(utility, kFlag);
  });
  if (insideTheAddition)
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  else
    kxGlb_delete(utility, kUtility);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
  EXPECT_EQ(flagInside, insideTheAddition ? 0 : 1);
  EXPECT_EQ(hier::Get(utility, kFlag), 0) << "as its removal left it";
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries())
    if (e.type == 9) posted.push_back(e.state);
  EXPECT_THAT(posted, ::testing::ElementsAre(5));
  // Not in the EO form: the next manual update adds it again.
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(CountOf("smeo_addvelmorautils"), 1u);
  EXPECT_EQ(hier::Get(utility, kFlag), 1);
}

INSTANTIATE_TEST_SUITE_P(Calls, GlobalInsideACall,
                         ::testing::Combine(::testing::Bool(),
                                            ::testing::Values(Where::kCallingThread, Where::kThreadOfItsOwn)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param) ? "InsideItsAddition" : "InsideItsRemoval") +
                                  NameOf(std::get<1>(info.param));
                         });

// ---- a thread that ends inside a call ------------------------------------------------------------
// Inside Y's edit a thread of its own removes Z from the EO form (action 5), and
// ends in Z's smeo_deleteblks (cancelled, or by pthread_exit). Z's removal was not
// left under way: once the edit returned, Z is removed again (not answered 11), and
// Y's edit is recorded.
TEST_F(EoTest, AThreadEndedInsideACallLeavesNothingInFlight) {
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "pthread_exit");
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t y = AddBlock(a, "Y", 1);
    const int64_t z = AddBlock(a, "Z", 1);
    SetState(y, 5);
    SetState(z, 3);
    void* ended = nullptr;
    vxsib::SetHook("smeo_editblocks", [&] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      vxsib::SetHook("smeo_deleteblks", [&] {
        vxsib::SetHook("smeo_deleteblks", nullptr);
        acptest::EndThisThread(cancelled);
      });
      ended = acptest::EndedInside([&] { kxBlkHdr_MarkAction(z, 5, 0); });
    });
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    EXPECT_EQ(ended, cancelled ? PTHREAD_CANCELED : &acptest::g_threadExitValue);
    EXPECT_EQ(State(y), 3) << "the edit's answer recorded";
    // A removal that did not return counts as not sent: Z is still in the EO form.
    EXPECT_EQ(State(z), 3);
    vxeo::TraceClear();
    EXPECT_EQ(kxBlkHdr_MarkAction(z, 5, 0), 0);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    EXPECT_EQ(State(z), 2);
    EXPECT_EQ(kxHier_RemoveItem(a, "Y", 1), 0);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 2u);
  }
}

// ---- the record of calls in flight ---------------------------------------------------------------
struct Node : hier_eo::InFlightNode {
  Node(hier_eo::InFlight<Node>& record, int key) : record(record), key(key) { record.Enter(*this); }
  ~Node() { record.Leave(*this); }
  hier_eo::InFlight<Node>& record;
  int key;
};

bool Has(hier_eo::InFlight<Node>& record, int key) {
  return record.Any([key](const Node& n) { return n.key == key; });
}

// Threads enter nodes three deep, look up their own and everyone's, and leave
// them, all at once; some end (pthread_exit, cancellation) inside their nodes,
// which leave the record on the way out. A node is seen exactly while its call is
// in flight: a thread always finds its own and never a key no one enters, and once
// every thread ended the record is empty.
TEST(InFlightRecord, NodesEnteredAndLeftRacingLookups) {
  static hier_eo::InFlight<Node> record;
  struct Thread {
    int index;
    int ending;  // 0 returns, 1 pthread_exit, 2 cancelled, inside its nodes
    std::atomic<int>* missed;
    static void* Run(void* arg) {
      acptest::ClearStackAtThreadEnd();
      const auto& t = *static_cast<Thread*>(arg);
      for (int round = 0; round < 300; ++round) {
        const Node outer(record, t.index * 10 + 1);
        const Node middle(record, t.index * 10 + 2);
        const Node inner(record, t.index * 10 + 3);
        for (int key = 1; key <= 3; ++key)
          if (!Has(record, t.index * 10 + key)) ++*t.missed;
        if (Has(record, t.index * 10 + 4)) ++*t.missed;
        int seen = 0;
        record.Each([&seen](const Node&) { ++seen; });
        if (seen < 3) ++*t.missed;
        if (round == 299 && t.ending != 0) acptest::EndThisThread(t.ending == 2);
      }
      return nullptr;
    }
  };
  std::atomic<int> missed{0};
  std::vector<Thread> threads;
  for (int i = 0; i < 8; ++i) threads.push_back({i, i % 3, &missed});
  std::vector<pthread_t> ids(threads.size());
  for (std::size_t i = 0; i < threads.size(); ++i)
    ASSERT_EQ(pthread_create(&ids[i], nullptr, Thread::Run, &threads[i]), 0);
  for (std::size_t i = 0; i < threads.size(); ++i) {
    void* result = nullptr;
    pthread_join(ids[i], &result);
    EXPECT_EQ(result, threads[i].ending == 0   ? nullptr
                      : threads[i].ending == 1 ? &acptest::g_threadExitValue
                                               : PTHREAD_CANCELED);
  }
  EXPECT_EQ(missed, 0);
  EXPECT_EQ(record.Count(), 0u);
  for (int key = 0; key < 100; ++key) EXPECT_FALSE(Has(record, key));
}

}  // namespace
}  // namespace eotest
