// The EO update of a container tree or of one block, read from the ordered trace
// of the sibling doubles: events, sub-containers first, classification, the two
// passes with their steps and statuses, the manual-only work, the outermost-only
// work and what a missing sibling function changes.
#include <gmock/gmock.h>

#include <algorithm>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_refusal.h"
#include "tests/hierarchy/eo/eo_renewal.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class UpdateTest : public EoTest {};

TEST_F(UpdateTest, OutermostAutomaticUpdateOfAnEmptyTop) {
  vxsib::SetEOSim(555);
  vxsib::SetKeyedAnswer("rtoevent_do_callback", 19, 31);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  EXPECT_THAT(Flow(), ElementsAre("pdf_init_defuom_c", "QMDGlobalDataBlks", "smeo_getEOSim", "event19",
                                  "event21", "event22", "event20"));
  auto events = Calls("rtoevent_do_callback");
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].texts[0], "EOUpdate");
  EXPECT_EQ(events[1].texts[0], "root");
  EXPECT_EQ(events[2].texts[0], "root");
  EXPECT_EQ(events[3].ints, (std::vector<int64_t>{20, 31, 555, 1}));  // event 19's answer
  EXPECT_EQ(events[3].texts[1], "EOUpdate");
  for (const auto& e : events) EXPECT_EQ(e.ints[2], 555);
}

TEST_F(UpdateTest, NotAContainerAnswersTwoAfterTheFirstTwoEvents) {
  int64_t sub = AddCntr(top, "A");
  int64_t b = AddBlock(sub, "B1", 1);
  // Event 21 names the handle as the store names it: an item by its dotted name;
  // a block header, whose own words name no item record, by nothing ("root").
  const std::pair<int64_t, const char*> cases[] = {{b, "root"}, {Item(b), "A.B1"}};
  for (const auto& [handle, name] : cases) {
    SCOPED_TRACE(name);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdate(handle, 0, 1), 2);
    EXPECT_THAT(FlowOf({"event"}), ElementsAre("event19", "event21"));
    EXPECT_EQ(Calls("rtoevent_do_callback")[1].texts[0], name);
  }
  // The running flag was not left set: the next update is outermost again.
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
}

// A sibling function of the outermost update's opening calls deletes the container
// given (A): by its check the handle is no container, so the update answers 2 after
// events 19 and 21, the latter under the name A was given with, and does nothing
// more. X, a block filed in B waiting for its addition, given with A, keeps its
// request, which the next manual update sends. Likewise A's own update with a block
// of its own waiting. (Once the update answered 0: with no event when A went before
// its name was taken, with all four when it went later.)
TEST_F(UpdateTest, AContainerDeletedByTheOpeningCallsAnswersTwoAfterTheFirstTwoEvents) {
  for (const char* function : {"pdf_init_defuom_c", "QMDGlobalDataBlks", "smeo_getEOSim", "rtoevent_do_callback"})
  for (const bool givenBlock : {true, false}) {
    SCOPED_TRACE(std::string(function) + (givenBlock ? ", X given with A" : ", A's own update"));
    const int64_t a = AddCntr(top, "A");
    const int64_t b = AddCntr(top, "B");
    SetState(AddBlock(a, "Y", 1), 2);
    const int64_t x = AddBlock(b, "X", 1);
    SetState(x, 2);
    bool ran = false;
    vxsib::SetHook(function, [&] {
      vxsib::SetHook(function, nullptr);
      ran = true;
      EXPECT_EQ(kxHier_DeleteHier(a), 0);
      vxeo::TraceClear();
    });
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, givenBlock ? x : 0, 1, 1), 2);
    ASSERT_TRUE(ran);
    // (Deleted inside event 19, whose entry the hook cleared.)
    const bool inEvent = std::string(function) == "rtoevent_do_callback";
    if (inEvent)
      EXPECT_THAT(FlowOf({"event"}), ElementsAre("event21"));
    else
      EXPECT_THAT(FlowOf({"event"}), ElementsAre("event19", "event21"));
    const auto events = Calls("rtoevent_do_callback");
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().texts[0], "A");
    EXPECT_EQ(CountOf("smeo_addvelmorablks") + CountOf("smeo_conn_unapply") + CountOf("smeo_updateconn"), 0u);
    EXPECT_EQ(State(x), 2);
    EXPECT_EQ(Pending(x), 0);
    // The running flag was not left set, and X's request waited.
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
    EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
    EXPECT_EQ(CountOf("smeo_addvelmorablks"), 1u);
    EXPECT_EQ(State(x), 3);
    EXPECT_EQ(kxHier_DeleteHier(b), 0);
  }
}

// A container given that was nested too deep to be named, deleted by the outermost
// start: it is no container by the update's check, as one named is (above), so the
// update answers 2 after events 19 and 21 (under "root": it was given with no name)
// and nothing more; X, given with it, keeps its request. (Once it answered 0 with no
// event, as for the container still there.)
TEST_F(UpdateTest, AContainerTooDeepToNameDeletedByTheStartAnswersTwoAfterTheFirstTwoEvents) {
  for (const char* function : {"pdf_init_defuom_c", "smeo_addglobalparms", "QMDGlobalDataBlks"})
  for (const bool givenBlock : {true, false}) {
    SCOPED_TRACE(std::string(function) + (givenBlock ? ", X given with it" : ", its own update"));
    Fresh();
    FileGlobalObjects(top);
    int64_t deep = top;
    for (int k = 0; k < 14; ++k) {
      deep = AddCntr(deep, ("C" + std::to_string(k)).c_str());
      char name[KXHIER_NAME_BUFFER];
      if (nbHier_GetName(0, deep, name) != 0) break;
    }
    char name[KXHIER_NAME_BUFFER];
    ASSERT_NE(nbHier_GetName(0, deep, name), 0);
    SetState(AddBlock(deep, "Y", 1), 2);
    const int64_t x = AddBlock(AddCntr(top, "B"), "X", 1);
    SetState(x, 2);
    vxsib::SetHook(function, [&] {
      vxsib::SetHook(function, nullptr);
      EXPECT_EQ(kxHier_DeleteHier(deep), 0);
    });
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(deep, givenBlock ? x : 0, 1, 1), 2);
    std::vector<std::string> events;
    for (const auto& e : Calls("rtoevent_do_callback")) events.push_back(std::to_string(e.ints[0]) + e.texts[0]);
    EXPECT_THAT(events, ElementsAre("19EOUpdate", "21root"));
    EXPECT_EQ(CountOf("smeo_addvelmorablks") + CountOf("smeo_conn_unapply") + CountOf("smeo_updateconn"), 0u);
    EXPECT_EQ(State(x), 2);
    // The running flag was not left set, and X's request waited.
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
    EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
    EXPECT_EQ(State(x), 3);
  }
}

// A sub-container deleted inside its own update's opening calls within the tree's
// update (the frame fetched from the EO library, the EO simulation's lookup, events
// 19 and 21): its update answers 2 after its events 19 and 21 under its name and
// nothing more goes out for it (no event 22 or 20 either); the tree's update goes on
// and answers 2 when that sub-container was its last, as it answers the last one's
// result. (Once its update went on to all four events and answered 0.)
TEST_F(UpdateTest, ASubContainerDeletedByItsOwnOpeningCallsAnswersTwoAfterItsFirstTwoEvents) {
  enum At { kFrame, kSim, kBegin, kCntrBegin };
  const std::pair<At, const char*> cases[] = {
      {kFrame, "smeo_get_cntrframe"}, {kSim, "smeo_getEOSim"}, {kBegin, "event 19"}, {kCntrBegin, "event 21"}};
  for (const auto& c : cases)
  for (const bool last : {true, false}) {
    const At at = c.first;
    SCOPED_TRACE(std::string(c.second) + (last ? ", A last" : ", A first"));
    Fresh();
    const int64_t b0 = last ? AddCntr(top, "B") : 0;
    const int64_t a = AddCntr(top, "A");
    const int64_t b = last ? b0 : AddCntr(top, "B");
    SetState(AddBlock(a, "Y", 1), 2);
    const int64_t x = AddBlock(b, "X", 1);
    SetState(x, 2);
    if (at == kFrame) vxeo_set_run_class(1);  // frames are fetched from the EO library
    // A's update opens once the top's has (event 21) and, when B comes first, B's
    // closed (event 20).
    bool topOpened = false, bClosed = false, ran = false;
    auto armed = [&] { return !ran && topOpened && (!last || bClosed); };
    auto remove = [&] {
      ran = true;
      EXPECT_EQ(kxHier_DeleteHier(a), 0);
    };
    vxsib::SetHook("smeo_get_cntrframe", [&] {
      if (at == kFrame && armed() && vxeo::Trace().back().ints[0] == a) remove();
    });
    vxsib::SetHook("smeo_getEOSim", [&] {
      if (at == kSim && armed()) remove();
    });
    vxsib::SetHook("rtoevent_do_callback", [&] {
      const vxeo::TraceEntry e = vxeo::Trace().back();
      if ((at == kBegin && armed() && e.ints[0] == 19) || (at == kCntrBegin && !ran && e.texts[0] == "A")) remove();
      topOpened = topOpened || (e.ints[0] == 21 && e.texts[0] == "root");
      bClosed = bClosed || e.ints[0] == 20;
    });
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), last ? 2 : 0);
    ASSERT_TRUE(ran);
    std::vector<std::string> events;
    for (const auto& e : Calls("rtoevent_do_callback")) events.push_back(std::to_string(e.ints[0]) + e.texts[0]);
    const std::vector<std::string> aLast = {"19EOUpdate", "21root", "19EOUpdate", "21B",    "22B",
                                            "20",         "19EOUpdate", "21A",    "22root", "20"};
    const std::vector<std::string> aFirst = {"19EOUpdate", "21root", "19EOUpdate", "21A",    "19EOUpdate",
                                             "21B",        "22B",    "20",         "22root", "20"};
    EXPECT_EQ(events, last ? aLast : aFirst);
    EXPECT_EQ(CountOf("smeo_addvelmorablks"), 1u);  // B's X alone
    EXPECT_EQ(State(x), 3);
    vxeo_set_run_class(0);
  }
}

// Every container is made with its settings record, so an update needs no memory
// to learn a container's processing mode: with the heap refusing every record, the
// top's mode-0 work is done (the design spec is added, the type-34 block, added in
// mode 1 only, waits), and so is each sub-container's, and the update answers 0.
TEST_F(UpdateTest, AContainersModeNeedsNoMemory) {
  int64_t spec = AddBlock(top, "D1", 16);    // added in mode 0 only
  int64_t type34 = AddBlock(top, "P1", 34);  // added in mode 1 only
  SetState(spec, 2);
  SetState(type34, 2);
  int64_t first = AddCntr(top, "S1");
  int64_t waiting = AddBlock(first, "W", 1);
  SetState(waiting, 2);
  const VxsCounters before = vxs_counters();
  vxs_fail_allocations_after(0);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  using TasksFn = void (*)(int64_t);
  Internal<TasksFn>("kxHier_AddTasks")(top);
  vxs_fail_allocations_after(-1);
  EXPECT_EQ(vxs_counters().allocm, before.allocm) << "a settings record was asked for";
  // The sub-container's blocks first, then the top's.
  EXPECT_THAT(Lists("smeo_addvelmorablks"), ElementsAre(std::vector<int64_t>{waiting}, std::vector<int64_t>{spec}));
  EXPECT_EQ(State(type34), 2);
  EXPECT_EQ(FlowOf({"event"}).back(), "event20");
}

// The answer 1 says that a container went without its mode's work in this
// update, not that the heap refused something somewhere: a refusal while the
// outermost start synchronizes the custom-model blocks leaves nothing undone, the
// sub-containers' settings records having been made with them.
TEST_F(UpdateTest, OnlyAContainerThatWentWithoutItsWorkFailsTheUpdate) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 3);
  SetPending(b, 4);
  VxsCounters before = vxs_counters();
  vxs_fail_one_allocation_after(0);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  vxs_fail_allocations_after(-1);
  EXPECT_EQ(vxs_counters().allocm - before.allocm, 0);  // no settings record made on the way
  EXPECT_THAT(Lists("smeo_includeblks"), ElementsAre(std::vector<int64_t>{b}));
  EXPECT_EQ(State(b), 13);

  // The same refusal, where the sub-container holds a custom-model block, which
  // only the start synchronizes: that block is taken through its steps too.
  int64_t second = AddCntr(top, "SUB2");
  int64_t custom = AddBlock(second, "CM", 1);
  SetState(custom, 3);
  SetPending(custom, 4);
  vxsib::SetGlobalDataBlks(second, {static_cast<int32_t>(custom)});
  vxeo::TraceClear();
  vxs_fail_one_allocation_after(0);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  vxs_fail_allocations_after(-1);
  EXPECT_THAT(Lists("smeo_includeblks"), ElementsAre(std::vector<int64_t>{custom}));
  EXPECT_NE(Pending(custom), 4);

  // A container that holds no blocks goes without nothing either.
  AddCntr(top, "EMPTY");
  vxs_fail_allocations_after(0);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  vxs_fail_allocations_after(-1);
}

// The solver settings go to the frame the update took at its start, also when
// the EO library has renewed the container's frame since.
TEST_F(UpdateTest, SolverSettingsTakeTheFrameTheUpdateWorkedWith) {
  vxeo_set_run_class(1);  // frames are fetched from the EO library
  vxsib::SetFrame(static_cast<int32_t>(top), 10);
  kxHier_CntrSetProcMode(top, 1);
  vxsib::SetHook("smeo_inalias_c", [this] { vxsib::SetFrame(static_cast<int32_t>(top), 11); });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  auto settings = Calls("smeo_ineoconv_cb");
  ASSERT_EQ(settings.size(), 1u);
  EXPECT_EQ(settings[0].ints, (std::vector<int64_t>{0, 10}));
  // No frame is fetched between the update's last step and the solver settings.
  auto flow = FlowOf({"smeo_get_cntrframe", "smeo_inalias_c", "smeo_ineoconv_cb"});
  auto at = std::find(flow.begin(), flow.end(), "smeo_inalias_c");
  ASSERT_NE(at, flow.end());
  EXPECT_EQ(std::next(at) != flow.end() ? *std::next(at) : "", "smeo_ineoconv_cb");
}

TEST_F(UpdateTest, ManualTreeUpdateRunsSubContainersFirstAndTheContainerWork) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t a = AddBlock(sub, "A", 1);
  int64_t c = AddCntr(top, "C");
  int64_t b = AddBlock(top, "B", 1);
  SetState(a, 2);
  SetState(b, 2);
  kxHier_CntrSetFrame(top, 10);
  kxHier_CntrSetFrame(sub, 20);
  kxHier_CntrSetFrame(c, 30);
  hier::Set(c, 13, 1);  // connections to reprocess (an add would clear the mark)
  SetSetting(sub, 18, 1818);
  SetSetting(sub, 15, 1);
  SetSetting(sub, 11, 1111);
  SetSetting(sub, 14, 1414);
  SetSetting(sub, 23, 1);
  vxsib::SetUnapplied(1);

  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(FlowOf({"event", "smeo_conn", "smeo_updateconn", "smeo_addvelmorablks", "status",
                      "smeo_inalias_c", "smeo_initivar_c", "smeo_flipspec_c", "smeo_updateobj_c",
                      "smeo_initport_c", "smeo_show_problems", "smeo_ineoconv_cb"}),
              ElementsAre("event19", "event21",
                          // the sub-container
                          "event19", "event21", "smeo_conn_unapply", "smeo_updateconn",
                          "smeo_addvelmorablks", "status A 3", "smeo_inalias_c", "smeo_updateconn",
                          "smeo_initivar_c", "smeo_flipspec_c", "smeo_updateobj_c", "smeo_initport_c",
                          "smeo_conn_reapply", "event22", "event20",
                          // the empty sub-container
                          "event19", "event21", "smeo_updateconn", "smeo_inalias_c", "smeo_updateconn",
                          "event22", "event20",
                          // the top
                          "smeo_conn_unapply", "smeo_updateconn", "smeo_addvelmorablks", "status B 3",
                          "smeo_inalias_c", "smeo_updateconn", "smeo_conn_reprocess", "smeo_conn_reapply",
                          "smeo_show_problems", "event22", "event20"));
  EXPECT_EQ(State(a), 3);
  EXPECT_EQ(State(b), 3);
  // The sub-container's unapply names its parent's frame and flag; the top's its own.
  auto unapply = Calls("smeo_conn_unapply");
  ASSERT_EQ(unapply.size(), 2u);
  EXPECT_EQ(unapply[0].ints, (std::vector<int64_t>{20, 0, 10, 0}));
  EXPECT_EQ(unapply[1].ints, (std::vector<int64_t>{10, 0, 0, 1}));
  auto conn = Calls("smeo_updateconn");
  ASSERT_EQ(conn.size(), 6u);
  EXPECT_EQ(conn[0].ints, (std::vector<int64_t>{20, 0, 0}));
  EXPECT_EQ(conn[1].ints, (std::vector<int64_t>{20, 1, 1818}));
  EXPECT_EQ(conn[1].texts[0], "SUB");
  EXPECT_EQ(conn[2].texts[0], "C");
  EXPECT_EQ(conn[4].texts[0], "");
  EXPECT_EQ(Calls("smeo_conn_reprocess")[0].ints, std::vector<int64_t>{30});
  EXPECT_EQ(hier::Get(c, 13), 0);
  auto events = Calls("rtoevent_do_callback");
  EXPECT_EQ(events[3].texts[0], "SUB");
}

TEST_F(UpdateTest, AutomaticUpdateSkipsTheManualWork) {
  int64_t sub = AddCntr(top, "SUB");
  SetSetting(sub, 15, 1);
  SetSetting(sub, 23, 1);
  hier::Set(sub, 13, 1);
  int64_t b = AddBlock(sub, "B", 1);
  SetState(b, 2);  // a block to add: only a manual update adds
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  for (const char* f : {"smeo_updateconn", "smeo_inalias_c", "smeo_initivar_c", "smeo_initport_c",
                        "smeo_conn_reprocess", "smeo_show_problems", "smeo_addvelmorablks",
                        "smeo_addglobalparms"})
    EXPECT_EQ(CountOf(f), 0u) << f;
  EXPECT_EQ(State(b), 2);
  EXPECT_EQ(hier::Get(sub, 13), 1);
}

TEST_F(UpdateTest, AutomaticUpdateReportsExcludesAndMakesEOOnly) {
  int64_t cur = AddBlock(top, "CUR", 1);  // in the EO form: report only
  int64_t exc = AddBlock(top, "EXC", 1);  // exclusion asked for
  int64_t only = AddBlock(top, "ONLY", 1);  // EO-only treatment asked for
  SetState(cur, 3);
  SetState(exc, 3);
  SetPending(exc, 4);
  SetState(only, 3);
  SetPending(only, 5);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_", "status"}),
              ElementsAre("smeo_getEOSim", "smeo_conn_unapply", "status CUR 3", "status ONLY 3",
                          "smeo_includeblks", "status EXC 13", "smeo_eoonlyblocks", "status ONLY 3"));
  EXPECT_EQ(Calls("smeo_includeblks")[0].ints[2], 0);  // exclude
  EXPECT_EQ(State(exc), 13);
}

// Every step of a manual level-2 update, with the status after each.
TEST_F(UpdateTest, StepsRunInTheirOrderEachFollowedByItsStatuses) {
  int64_t add = AddBlock(top, "ADD", 1);    // state 2: add
  int64_t inc = AddBlock(top, "INC", 1);    // state 7: include
  int64_t ied = AddBlock(top, "IED", 1);    // state 9: include and edit
  int64_t iup = AddBlock(top, "IUP", 1);    // state 10: include and update
  int64_t exc = AddBlock(top, "EXC", 1);    // pending 4: exclude
  int64_t only = AddBlock(top, "ONLY", 1);  // pending 5: EO-only
  int64_t edt = AddBlock(top, "EDT", 1);    // state 5: edit at level 2
  SetState(add, 2);
  SetState(inc, 7);
  SetState(ied, 9);
  SetState(iup, 10);
  SetState(exc, 3);
  SetPending(exc, 4);
  SetState(only, 3);
  SetPending(only, 5);
  SetState(edt, 5);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks", "smeo_updateblocks",
                      "smeo_eoonlyblocks", "status"}),
              // IED edited while excluded reads 7 (its inclusion asked) until the
              // inclusion: the entry posts the state the block is left in.
              ElementsAre("smeo_editblocks", "status IED 7", "status EDT 3",  //
                          "smeo_addvelmorablks", "status ADD 3",               //
                          "smeo_includeblks", "status INC 3", "status IED 3", "status IUP 6",
                          "smeo_includeblks", "status EXC 13",             //
                          "smeo_updateblocks", "status IUP 3",             //
                          "smeo_eoonlyblocks", "status ONLY 3"));
  EXPECT_THAT(Lists("smeo_editblocks"), ElementsAre(std::vector<int64_t>{ied, edt}));
  EXPECT_THAT(Lists("smeo_includeblks"),
              ElementsAre(std::vector<int64_t>{inc, ied, iup}, std::vector<int64_t>{exc}));
  // An edit and an add each stamp the container.
  EXPECT_EQ(hier::Get(top, 12), 1);
}

TEST_F(UpdateTest, FailedOutcomesMoveStatesAndPostMessages) {
  int64_t a = AddBlock(top, "A", 1);
  int64_t b = AddBlock(top, "B", 1);
  int64_t c = AddBlock(top, "C", 1);
  for (int64_t h : {a, b, c}) SetState(h, 2);
  vxsib::SetResult("smeo_addvelmorablks", static_cast<int32_t>(a), 5);
  vxsib::SetResult("smeo_addvelmorablks", static_cast<int32_t>(b), -1);
  vxsib::SetResult("smeo_addvelmorablks", static_cast<int32_t>(c), 20);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  auto entries = StatusEntries();
  ASSERT_EQ(entries.size(), 1u);  // no outcome for B, try later for C
  EXPECT_EQ(entries[0].name, "A");
  EXPECT_EQ(entries[0].state, 12);
  EXPECT_EQ(entries[0].text, "EO formulation failed, the block does not have an open form.");
  EXPECT_EQ(State(b), 2);
  EXPECT_EQ(State(c), 1);
  EXPECT_EQ(Pending(c), 1);
}

TEST_F(UpdateTest, AnEditAnsweredWithCode14IsRemovedAndAddedAgainInTheSamePass) {
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 5);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b), 14);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_editblocks", "smeo_deleteblks", "smeo_addvelmorablks", "status"}),
              ElementsAre("smeo_editblocks", "smeo_deleteblks", "status B1 2", "smeo_addvelmorablks",
                          "status B1 3"));
  EXPECT_EQ(StatusEntries()[0].text, "Dual execution model update failed, attempt to recreate block.");
  EXPECT_EQ(State(b), 3);
}

// Edits answered 14 join the add list after the blocks of their pass that it
// held, in the order they were edited, and before the blocks of a later pass.
TEST_F(UpdateTest, EditsAnswered14JoinTheAddsOfTheirPassInTheirOrder) {
  kxHier_CntrSetProcMode(top, 0);
  std::map<std::string, int64_t> b;
  // Types 1 (pass 0), 8, 16 and 30 (pass 1): A and B are to be added, E and F
  // edited, and their edits answer 14.
  for (auto [name, type, state] : std::vector<std::tuple<const char*, int64_t, int64_t>>{
           {"A1", 1, 2}, {"E1", 1, 5}, {"A2", 1, 2}, {"E2", 1, 5},
           {"F1", 30, 5}, {"B1", 8, 2}, {"F2", 16, 5}, {"B2", 30, 2}}) {
    b[name] = AddBlock(top, name, type);
    SetState(b[name], state);
    if (state == 5) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b[name]), 14);
  }
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  EXPECT_THAT(Lists("smeo_editblocks"),
              ElementsAre(std::vector<int64_t>{b["E1"], b["E2"]}, std::vector<int64_t>{b["F2"], b["F1"]}));
  EXPECT_THAT(Lists("smeo_addvelmorablks"),
              ElementsAre(std::vector<int64_t>{b["A1"], b["A2"], b["E1"], b["E2"]},
                          std::vector<int64_t>{b["B1"], b["B2"], b["F2"], b["F1"]}));
  for (const auto& [name, header] : b) EXPECT_EQ(State(header), 3) << name;
}

TEST_F(UpdateTest, AnUpdateOfAUnitOperationBecomesAnEditWhenTheEOLibraryAsks) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t s = AddBlock(top, "S1", 15);
  int64_t other = AddBlock(top, "B2", 1);
  for (int64_t h : {b, s, other}) SetState(h, 6);
  vxsib::SetKeyedAnswer("smeo_queryAutoComp", b, 1);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  EXPECT_THAT(Lists("smeo_editblocks"), ElementsAre(std::vector<int64_t>{b}));
  EXPECT_THAT(Lists("smeo_updateblocks"), ElementsAre(std::vector<int64_t>{other, s}));
  // Only unit-operation blocks are asked.
  EXPECT_EQ(CountOf("smeo_queryAutoComp"), 2u);
}

TEST_F(UpdateTest, ReportScalingAndCustomModelBlocksAreNotClassified) {
  int64_t rpt = AddBlock(top, "$RPTSCAL", 16);
  int64_t custom = AddBlock(top, "CUSTOM", 1);
  int64_t plain = AddBlock(top, "PLAIN", 1);
  for (int64_t h : {rpt, custom, plain}) {
    SetState(h, 2);
    SetPending(h, 2);
  }
  vxsib::SetGlobalDataBlks(top, {static_cast<int32_t>(custom)});
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(Pending(rpt), 2);
  // The custom-model block is taken once, by the synchronization of the custom
  // blocks before the container's own blocks.
  EXPECT_THAT(Lists("smeo_addvelmorablks"),
              ElementsAre(std::vector<int64_t>{custom}, std::vector<int64_t>{plain}));
}

// The run of a list each pass takes, by processing mode.
struct ModeCase {
  int64_t mode;
  std::vector<std::vector<const char*>> adds;  // names per call
};

class ModeTest : public UpdateTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(ModeTest, PassesSelectByTheProcessingMode) {
  kxHier_CntrSetProcMode(top, GetParam().mode);
  std::map<int64_t, std::string> names;
  for (auto [name, type] : std::vector<std::pair<const char*, int64_t>>{
           {"U1", 1}, {"S1", 15}, {"F1", 8}, {"D1", 16}, {"M1", 30}, {"P1", 34}, {"T1", 37}}) {
    int64_t h = AddBlock(top, name, type);
    SetState(h, 2);
    names[h] = name;
  }
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  std::vector<std::vector<std::string>> got;
  for (const auto& list : Lists("smeo_addvelmorablks")) {
    got.emplace_back();
    for (int64_t h : list) got.back().push_back(names[h]);
  }
  std::vector<std::vector<std::string>> want;
  for (const auto& call : GetParam().adds) want.emplace_back(call.begin(), call.end());
  EXPECT_EQ(got, want);
  EXPECT_EQ(CountOf("smeo_ineoconv_cb"), GetParam().mode == 1 ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Modes, ModeTest,
    ::testing::Values(
        // Mode 0: pass 1 runs from the type-8 item to the type-37 item, the
        // type-34 item between them included.
        ModeCase{0, {{"U1", "S1"}, {"F1", "D1", "M1", "P1", "T1"}}},
        // Mode 1: type 8 and type 34 are enabled; type 16 and 30 between them go along.
        ModeCase{1, {{"U1", "S1"}, {"F1", "D1", "M1", "P1"}}},
        // Mode 2 has no enabled type: nothing is sent.
        ModeCase{2, {}}));

// A block that awaits inclusion goes through the include step when its type,
// though the mode does not enable it, lies between enabled entries of the
// include list, and keeps the edit or value change it carries for a later
// update. Only an edit or update of a block the include step leaves out is held
// back: it would record a block outside the EO form as current.
struct IncludeRunCase {
  const char* what;
  int64_t mode;
  int64_t level;  // of a manual update
  std::vector<std::tuple<const char*, int64_t, int64_t>> blocks;  // name, type, state
  std::vector<const char*> included;  // smeo_includeblks' list (none: not called)
  const char* step;                   // smeo_editblocks or smeo_updateblocks
  std::vector<const char*> stepped;   // its list (none: not called)
  int64_t middle;                     // the EO state of the middle block afterwards
  std::vector<int64_t> posted;        // the middle block's status entries, by state
  int32_t answer = 0;                 // the middle block's inclusion answers so
  int64_t pending = 0;                // the middle block's pending action afterwards
  // With an answer: the processing mode of the next update (the same manual
  // one), which takes the middle block through both its steps, or only through
  // the inclusion when its change was sent (changeSent).
  int64_t thenMode = 0;
  bool changeSent = false;
};

void PrintTo(const IncludeRunCase& c, std::ostream* os) { *os << c.what; }

class IncludeRunTest : public UpdateTest, public ::testing::WithParamInterface<IncludeRunCase> {};

TEST_P(IncludeRunTest, OnlyAnEditOrUpdateWaitsForTheInclusion) {
  const IncludeRunCase& c = GetParam();
  kxHier_CntrSetProcMode(top, c.mode);
  std::map<int64_t, std::string> names;
  std::vector<int64_t> headers;
  for (const auto& [name, type, state] : c.blocks) {
    int64_t h = AddBlock(top, name, type);
    SetState(h, state);
    names[h] = name;
    headers.push_back(h);
  }
  const int64_t middle = headers[1];
  vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(middle), c.answer);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, c.level, 1), 0);
  auto namesOf = [&](const char* function) {
    std::vector<std::vector<std::string>> got;
    for (const auto& list : Lists(function)) {
      got.emplace_back();
      for (int64_t h : list) got.back().push_back(names[h]);
    }
    return got;
  };
  auto want = [](const std::vector<const char*>& list) {
    std::vector<std::vector<std::string>> w;
    if (!list.empty()) w.emplace_back(list.begin(), list.end());
    return w;
  };
  EXPECT_EQ(namesOf("smeo_includeblks"), want(c.included));
  EXPECT_EQ(namesOf(c.step), want(c.stepped));
  EXPECT_EQ(kxBlkHdr_QueryEOState(middle), c.middle);
  EXPECT_EQ(Pending(middle), c.pending);
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries())
    if (e.name == names[middle]) posted.push_back(e.state);
  EXPECT_EQ(posted, c.posted);
  if (c.answer == 0) return;

  // The next update sends the change it carries, unless it was sent, along with
  // its inclusion, and only then does it read current.
  vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(middle), 0);
  kxHier_CntrSetProcMode(top, c.thenMode);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, c.level, 1), 0);
  EXPECT_EQ(namesOf("smeo_includeblks"), want({names[middle].c_str()}));
  std::vector<const char*> stepped;
  if (!c.changeSent) stepped.push_back(names[middle].c_str());
  EXPECT_EQ(namesOf(c.step), want(stepped));
  EXPECT_EQ(State(middle), 3);
  EXPECT_EQ(Pending(middle), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, IncludeRunTest,
    ::testing::Values(
        // Mode 0 enables types 30 and 37: the type-34 block between them is
        // included (9 -> 5, 10 -> 6) and still carries its edit or value change,
        // which the closing status query reports.
        IncludeRunCase{"IncludedBetweenEnabledBlocksKeepsItsEdit", 0, 1,
                       {{"A30", 30, 7}, {"B34", 34, 9}, {"C37", 37, 7}},
                       {"A30", "B34", "C37"}, "smeo_editblocks", {}, 5, {5, 5}},
        IncludeRunCase{"IncludedBetweenEnabledBlocksKeepsItsValueChange", 0, 1,
                       {{"A30", 30, 7}, {"B34", 34, 10}, {"C37", 37, 7}},
                       {"A30", "B34", "C37"}, "smeo_updateblocks", {}, 6, {6, 6}},
        // Mode 1 enables types 8 and 34: a type-16 block between them.
        IncludeRunCase{"IncludedBetweenEnabledBlocksInModeOne", 1, 1,
                       {{"F8", 8, 7}, {"D16", 16, 9}, {"P34", 34, 7}},
                       {"F8", "D16", "P34"}, "smeo_editblocks", {}, 5, {5, 5}},
        // An inclusion that answers "try later" leaves the block excluded with
        // its edit or value change still to make, for the next update to ask
        // both again; the "try later" action would turn it into state 7, which
        // an inclusion alone then records as current.
        IncludeRunCase{"AnInclusionToTryLaterKeepsTheEdit", 0, 1,
                       {{"A30", 30, 7}, {"B34", 34, 9}, {"C37", 37, 7}},
                       {"A30", "B34", "C37"}, "smeo_editblocks", {}, 9, {}, 20, 0, 1},
        IncludeRunCase{"AnInclusionToTryLaterKeepsTheValueChange", 0, 1,
                       {{"A30", 30, 7}, {"B34", 34, 10}, {"C37", 37, 7}},
                       {"A30", "B34", "C37"}, "smeo_updateblocks", {}, 10, {}, 20, 0, 1},
        // Its value change sent after the inclusion answered "try later", the
        // block reads excluded (its status entry says what the update gave), and
        // the next update includes it.
        IncludeRunCase{"AValueChangeSentAfterAnInclusionToTryLaterLeavesItExcluded", 0, 2,
                       {{"A1", 1, 7}, {"B1", 1, 10}, {"C1", 1, 7}},
                       {"A1", "B1", "C1"}, "smeo_updateblocks", {"B1"}, 7, {7}, 20, 0, 0, true},
        // The reverse: the edit or update list runs over the block, the include
        // list (which holds it alone) does not; it is neither included nor
        // edited or updated, and keeps its state.
        IncludeRunCase{"AnEditOfABlockLeftOutOfTheInclusionWaits", 0, 2,
                       {{"A30", 30, 5}, {"B34", 34, 9}, {"C37", 37, 5}},
                       {}, "smeo_editblocks", {"A30", "C37"}, 9, {}},
        IncludeRunCase{"AnUpdateOfABlockLeftOutOfTheInclusionWaits", 0, 2,
                       {{"A30", 30, 6}, {"B34", 34, 10}, {"C37", 37, 6}},
                       {}, "smeo_updateblocks", {"A30", "C37"}, 10, {}}),
    [](const auto& info) { return std::string(info.param.what); });

// An exclusion or an EO-only request whose step the update does not run stays
// pending: the tables would record the exclusion as done (state 13) with no
// exclusion sent, and would consume the EO-only request, whose state records
// nothing. An update in a processing mode that takes no step for the block (mode
// 2, a mode with the synchronization off, a type the mode does not enable, a type
// outside the run between enabled ones) leaves the block's state and action as
// they were, whether the request came before the update or from MarkAction, which
// starts the block's own update; a later update in a mode that runs the step
// sends it to the EO library. A block in state 14 or 15 (in the EO form, as 3)
// is excluded as one in state 3.
struct DeferredCase {
  const char* what;
  int64_t type;
  int64_t state;
  int64_t pending;  // 4 exclusion, 5 EO-only
  int64_t firstMode;
  bool syncOff;  // the synchronization off for the first mode
  bool between;  // the block lies between enabled blocks of its pass
  bool viaMark;  // the request comes from MarkAction(X, 4, 1), which starts the block's update
  int64_t thenMode;
};

void PrintTo(const DeferredCase& c, std::ostream* os) { *os << c.what; }

class DeferredTest : public UpdateTest, public ::testing::WithParamInterface<DeferredCase> {};

TEST_P(DeferredTest, ARequestWaitsForAModeThatRunsItsStep) {
  const DeferredCase& c = GetParam();
  kxHier_CntrSetProcMode(top, c.firstMode);
  if (c.syncOff) kxGlb_setProcModeEOSync(c.firstMode, 0);
  if (c.between) {
    // Types 16 and 37 are enabled in mode 0 and report their state; a type-34
    // block lies between them in the status list but not in the EO-only list.
    for (auto [name, type] : {std::pair<const char*, int64_t>{"D1", 16}, {"T1", 37}})
      SetState(AddBlock(top, name, type), 3);
  }
  int64_t b = AddBlock(top, "X", c.type);
  SetState(b, c.state);
  const char* sibling = c.pending == 4 ? "smeo_includeblks" : "smeo_eoonlyblocks";
  if (c.viaMark) {
    EXPECT_EQ(kxBlkHdr_MarkAction(b, 4, 1), 0);  // pending 0 -> 5, and the block's update
    EXPECT_EQ(CountOf("rtoevent_do_callback"), 4u);
  } else {
    SetPending(b, c.pending);
    EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  }
  EXPECT_EQ(CountOf(sibling), 0u);
  EXPECT_EQ(State(b), c.state);
  EXPECT_EQ(Pending(b), c.pending);
  // Only the status step between enabled blocks reports it, as it stands.
  for (const StatusEntry& e : StatusEntries()) {
    if (e.name == "X") {
      EXPECT_EQ(e.state, c.state);
    }
  }

  kxHier_CntrSetProcMode(top, c.thenMode);
  kxGlb_setProcModeEOSync(c.firstMode, 1);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  EXPECT_THAT(Lists(sibling), ElementsAre(std::vector<int64_t>{b}));
  EXPECT_EQ(State(b), c.pending == 4 ? 13 : 3);
  EXPECT_EQ(Pending(b), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeferredTest,
    ::testing::Values(DeferredCase{"ExclusionInModeTwo", 1, 3, 4, 2, false, false, false, 0},
                      DeferredCase{"ExclusionWithTheSynchronizationOff", 15, 3, 4, 0, true, false, false, 0},
                      DeferredCase{"ExclusionOfATypeModeZeroDoesNotEnable", 34, 3, 4, 0, false, false, false, 1},
                      DeferredCase{"ExclusionOfABlockInState14", 1, 14, 4, 2, false, false, false, 0},
                      DeferredCase{"ExclusionOfABlockInState15", 34, 15, 4, 0, false, false, false, 1},
                      DeferredCase{"EOOnlyInModeTwo", 1, 3, 5, 2, false, false, false, 0},
                      DeferredCase{"EOOnlyWithTheSynchronizationOff", 1, 3, 5, 0, true, false, false, 0},
                      DeferredCase{"EOOnlyOfATypeModeOneDoesNotEnable", 16, 3, 5, 1, false, false, false, 0},
                      DeferredCase{"EOOnlyOfATypeBetweenEnabledOnes", 34, 3, 5, 0, false, true, false, 1},
                      DeferredCase{"EOOnlyOfAGivenBlockInModeTwo", 8, 3, 5, 2, false, false, true, 1}),
    [](const auto& info) { return std::string(info.param.what); });

// Every other request follows the tables when no step of the update takes the
// block: its pending action is consumed and its EO state moved, so that a value
// change (6) or structural change (5) is reported by the closing status query
// and made by a later update in a mode that runs the step.
struct UntakenCase {
  const char* what;
  int64_t type;
  int64_t pending;  // 2 value change, 3 structural change
  int64_t firstMode;
  bool syncOff;                 // the synchronization off for the first mode
  int64_t state;                // after the first update, with pending action 0
  std::vector<int64_t> posted;  // the block's status entries in the first update, by state
  const char* then;             // the step a manual level-2 update in thenMode sends it to
  int64_t thenMode;
};

void PrintTo(const UntakenCase& c, std::ostream* os) { *os << c.what; }

class UntakenTest : public UpdateTest, public ::testing::WithParamInterface<UntakenCase> {};

TEST_P(UntakenTest, ARequestNoStepTakesFollowsTheTables) {
  const UntakenCase& c = GetParam();
  kxHier_CntrSetProcMode(top, c.firstMode);
  if (c.syncOff) kxGlb_setProcModeEOSync(c.firstMode, 0);
  int64_t b = AddBlock(top, "X", c.type);
  SetState(b, 3);
  SetPending(b, c.pending);
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  for (const char* f : {"smeo_eoonlyblocks", "smeo_updateblocks", "smeo_editblocks"})
    EXPECT_EQ(CountOf(f), 0u) << f;
  EXPECT_EQ(kxBlkHdr_QueryEOState(b), c.state);
  EXPECT_EQ(Pending(b), 0);
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries()) {
    if (e.name != "X") continue;
    posted.push_back(e.state);
    EXPECT_EQ(e.type, c.type);
  }
  EXPECT_EQ(posted, c.posted);

  kxHier_CntrSetProcMode(top, c.thenMode);
  kxGlb_setProcModeEOSync(c.firstMode, 1);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  for (const char* f : {"smeo_eoonlyblocks", "smeo_updateblocks", "smeo_editblocks"}) {
    if (std::string(f) == c.then)
      EXPECT_THAT(Lists(f), ElementsAre(std::vector<int64_t>{b})) << f;
    else
      EXPECT_EQ(CountOf(f), 0u) << f;
  }
  EXPECT_EQ(State(b), 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UntakenTest,
    ::testing::Values(
        UntakenCase{"ValueChangeOfATypeModeZeroDoesNotEnable", 34, 2, 0, false, 6, {6}, "smeo_updateblocks", 1},
        UntakenCase{"StructuralChangeOfATypeModeZeroDoesNotEnable", 34, 3, 0, false, 5, {5}, "smeo_editblocks",
                    1},
        UntakenCase{"ValueChangeInModeTwo", 1, 2, 2, false, 6, {6}, "smeo_updateblocks", 0},
        UntakenCase{"ValueChangeWithTheSynchronizationOff", 15, 2, 0, true, 6, {6}, "smeo_updateblocks", 0}),
    [](const auto& info) { return std::string(info.param.what); });

// A block whose exclusion the update has not sent never reads as excluded,
// neither to a sibling function that runs while the update does nor afterwards,
// when the sibling marks it (with or without its own, nested, update). The mark
// acts on the pending exclusion as the marking table says; the exclusion step of
// the same update sends the exclusion only when the block still asks for it, and
// the next update in a mode that takes the block sends what the mark left, never
// an inclusion of a block that was not excluded.
struct MarkDuringCase {
  const char* what;
  int64_t mode;  // 0 takes no type-34 step; 1 excludes in pass 1, after the edit of pass 0
  int64_t action;
  int64_t update;
  bool excluded;           // the update sends the block's exclusion after the mark
  int64_t state, pending;  // the block's afterwards
  const char* then;        // what the next update sends it to (nullptr: nothing)
};

void PrintTo(const MarkDuringCase& c, std::ostream* os) { *os << c.what; }

class MarkDuringTest : public UpdateTest, public ::testing::WithParamInterface<MarkDuringCase> {};

TEST_P(MarkDuringTest, AnUnsentExclusionNeverReadsAsDone) {
  const MarkDuringCase& c = GetParam();
  kxHier_CntrSetProcMode(top, c.mode);
  int64_t edited = AddBlock(top, "E", 1);
  SetState(edited, 5);
  int64_t x = AddBlock(top, "X", 34);
  SetState(x, 3);
  SetPending(x, 4);
  int64_t seenState = -1, seenPending = -1;
  vxsib::SetHook("smeo_editblocks", [&] {
    seenState = State(x);
    seenPending = Pending(x);
    EXPECT_EQ(kxBlkHdr_MarkAction(x, c.action, c.update), 0);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  vxsib::SetHook("smeo_editblocks", {});
  EXPECT_THAT(Lists("smeo_editblocks"), ElementsAre(std::vector<int64_t>{edited}));
  EXPECT_EQ(seenState, 3);
  EXPECT_EQ(seenPending, 4);
  if (c.excluded) {
    EXPECT_THAT(Lists("smeo_includeblks"), ElementsAre(std::vector<int64_t>{x}));
  } else {
    EXPECT_EQ(CountOf("smeo_includeblks"), 0u);
  }
  EXPECT_EQ(State(x), c.state);
  EXPECT_EQ(Pending(x), c.pending);
  for (const StatusEntry& e : StatusEntries()) {
    if (e.name == "X") {
      EXPECT_EQ(e.state == 13, c.excluded);
    }
  }

  kxHier_CntrSetProcMode(top, 1);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  for (const char* f : {"smeo_editblocks", "smeo_updateblocks", "smeo_includeblks", "smeo_eoonlyblocks"}) {
    if (c.then != nullptr && std::string(f) == c.then) {
      EXPECT_THAT(Lists(f), ElementsAre(std::vector<int64_t>{x})) << f;
    } else {
      EXPECT_EQ(CountOf(f), 0u) << f;
    }
  }
  for (const auto& call : Calls("smeo_includeblks")) EXPECT_EQ(call.ints[2], 0);  // no inclusion
  const std::string then = c.then != nullptr ? c.then : "";
  EXPECT_EQ(State(x), then == "smeo_includeblks" ? 13 : then.empty() ? c.state : 3);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MarkDuringTest,
    ::testing::Values(
        MarkDuringCase{"StructuralChange", 0, 1, 0, false, 3, 3, "smeo_editblocks"},
        MarkDuringCase{"ValueChange", 0, 2, 0, false, 3, 2, "smeo_updateblocks"},
        MarkDuringCase{"EOOnlyKeepsTheExclusion", 0, 4, 0, false, 3, 4, "smeo_includeblks"},
        // The block's own update classifies the structural or value change at
        // level 0: state 5 or 6.
        MarkDuringCase{"StructuralChangeWithItsUpdate", 0, 1, 1, false, 5, 0, "smeo_editblocks"},
        MarkDuringCase{"ValueChangeWithItsUpdate", 0, 2, 1, false, 6, 0, "smeo_updateblocks"},
        MarkDuringCase{"EOOnlyWithItsUpdateKeepsTheExclusion", 0, 4, 1, false, 3, 4, "smeo_includeblks"},
        // In mode 1 the exclusion step of pass 1 would take the block: a mark
        // that replaced the exclusion leaves it unsent, one that kept it lets it go.
        MarkDuringCase{"StructuralChangeBeforeTheExclusionStep", 1, 1, 0, false, 3, 3, "smeo_editblocks"},
        MarkDuringCase{"ValueChangeWithItsUpdateBeforeTheExclusionStep", 1, 2, 1, false, 6, 0,
                       "smeo_updateblocks"},
        MarkDuringCase{"EOOnlyBeforeTheExclusionStep", 1, 4, 0, true, 13, 0, nullptr}),
    [](const auto& info) { return std::string(info.param.what); });

// An update that a sibling function starts while the update of the same
// container runs (the container's own, or its parent's, which would come to it):
// the running update does the container's work, and each request goes out once.
struct NestedCase {
  const char* what;
  const char* sibling;  // the function during whose (first) call the update is started
  bool outerTop;        // the running update is the top's (else SUB's)
  bool nestedTop;       // the nested update is the top's (else SUB's)
  bool nestedOfI;       // the nested update is I's alone, given with the container
};
void PrintTo(const NestedCase& c, std::ostream* os) { *os << c.what; }

class NestedUpdateTest : public UpdateTest, public ::testing::WithParamInterface<NestedCase> {};

// How often each block went to each step: the inclusion and the exclusion told
// apart by the flag of smeo_includeblks ("smeo_includeblks1" and "...0").
std::map<std::pair<std::string, int64_t>, int> SentPerStep() {
  std::map<std::pair<std::string, int64_t>, int> sent;
  for (const char* f : {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks", "smeo_updateblocks",
                        "smeo_eoonlyblocks"})
    for (const vxeo::TraceEntry& e : vxeo::TraceOf(f))
      for (int64_t h : e.arrays[0])
        ++sent[{std::string(f) + (std::string(f) == "smeo_includeblks" ? std::to_string(e.ints[2]) : ""), h}];
  return sent;
}

TEST_P(NestedUpdateTest, EachRequestIsSentOnce) {
  const NestedCase& c = GetParam();
  const int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetProcMode(sub, 0);
  std::map<std::string, int64_t> b;
  // An edit, an inclusion, a value change, an exclusion, an EO-only request and a
  // block that becomes known to the EO form.
  for (auto [name, state, pending] : std::vector<std::tuple<const char*, int64_t, int64_t>>{
           {"E", 5, 0}, {"I", 7, 0}, {"U", 6, 0}, {"X", 3, 4}, {"Y", 3, 5}, {"P", 0, 1}}) {
    b[name] = AddBlock(sub, name, 1);
    SetState(b[name], state);
    SetPending(b[name], pending);
  }
  int64_t nested = -1;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    nested = kxHier_CntrEOUpdateMan(c.nestedTop ? top : sub, c.nestedOfI ? b["I"] : 0, 2, 1);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(c.outerTop ? 0 : sub, 0, 2, 1), 0);
  // The nested update left the container to the running one, and said so.
  EXPECT_EQ(nested, 11);

  // How often each block went to each step.
  const std::map<std::pair<std::string, int64_t>, int> sent = SentPerStep();
  const std::map<std::pair<std::string, int64_t>, int> once{
      {{"smeo_editblocks", b["E"]}, 1},   {{"smeo_includeblks1", b["I"]}, 1},
      {{"smeo_updateblocks", b["U"]}, 1}, {{"smeo_includeblks0", b["X"]}, 1},
      {{"smeo_eoonlyblocks", b["Y"]}, 1}};
  EXPECT_EQ(sent, once);
  const std::map<std::string, std::pair<int64_t, int64_t>> final{
      {"E", {3, 0}}, {"I", {3, 0}}, {"U", {3, 0}}, {"X", {13, 0}}, {"Y", {3, 0}}, {"P", {1, 0}}};
  for (const auto& [name, want] : final) {
    EXPECT_EQ(State(b[name]), want.first) << name;
    EXPECT_EQ(Pending(b[name]), want.second) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, NestedUpdateTest,
    ::testing::Values(NestedCase{"QueryAutoComp", "smeo_queryAutoComp", false, false, false},
                      NestedCase{"ConnUnapply", "smeo_conn_unapply", false, false, false},
                      NestedCase{"EditBlocks", "smeo_editblocks", false, false, false},
                      NestedCase{"IncludeBlocks", "smeo_includeblks", false, false, false},
                      NestedCase{"EditBlocksTheTop", "smeo_editblocks", false, true, false},
                      NestedCase{"IncludeBlocksTheTop", "smeo_includeblks", false, true, false},
                      NestedCase{"EditBlocksInTheTopsUpdate", "smeo_editblocks", true, false, false},
                      NestedCase{"ConnUnapplyInTheTopsUpdateTheTop", "smeo_conn_unapply", true, true, false},
                      NestedCase{"EditBlocksTheBlock", "smeo_editblocks", false, false, true},
                      NestedCase{"EditBlocksTheBlockGivenWithTheTop", "smeo_editblocks", false, true, true}),
    [](const auto& info) { return std::string(info.param.what); });

// An update given a block runs both the container given with it and the one that
// files the block. An update that a sibling function starts while either runs
// answers 11: the container's own, a tree's that comes to it, or that of a block
// it files, whichever container is given with the block. What the refused update
// would have sent goes out once: the running update sends it, or it waits for the
// next update, which the test then runs over the whole tree.
//
// A files P and R (to be added) and X (to be excluded); B files Q (to be added).
// Containers are named 't' (the top, given as 0), 'A' and 'B'; no block is "".
struct GivenCase {
  const char* what;
  char outerCntr;
  const char* outerBlock;
  int64_t outerLevel;
  int64_t outerManual;
  const char* sibling;  // the function during whose first call the nested update starts
  char nestedCntr;
  const char* nestedBlock;
  int64_t answer;                        // the nested update's
  std::vector<std::string> addedFirst;  // the blocks added while the outer update ran
};
void PrintTo(const GivenCase& c, std::ostream* os) { *os << c.what; }

class GivenBlockNestedTest : public UpdateTest, public ::testing::WithParamInterface<GivenCase> {};

TEST_P(GivenBlockNestedTest, EachRequestIsSentOnceOrWaits) {
  const GivenCase& c = GetParam();
  const std::map<char, int64_t> cntrs{{'t', 0}, {'A', AddCntr(top, "A")}, {'B', AddCntr(top, "B")}};
  std::map<std::string, int64_t> b{{"", 0}};
  for (auto [name, cntr, state, pending] : std::vector<std::tuple<const char*, char, int64_t, int64_t>>{
           {"P", 'A', 2, 0}, {"R", 'A', 2, 0}, {"X", 'A', 3, 4}, {"Q", 'B', 2, 0}}) {
    b[name] = AddBlock(cntrs.at(cntr), name, 1);
    SetState(b[name], state);
    SetPending(b[name], pending);
  }
  int64_t nested = -1;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    nested = kxHier_CntrEOUpdateMan(cntrs.at(c.nestedCntr), b.at(c.nestedBlock), 2, 1);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(cntrs.at(c.outerCntr), b.at(c.outerBlock), c.outerLevel, c.outerManual), 0);
  EXPECT_EQ(nested, c.answer);
  std::vector<int64_t> first;
  for (const std::vector<int64_t>& list : Lists("smeo_addvelmorablks")) first.insert(first.end(), list.begin(), list.end());
  std::vector<int64_t> want;
  for (const std::string& name : c.addedFirst) want.push_back(b.at(name));
  std::sort(first.begin(), first.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(first, want);

  // What waited goes out with the next update, and nothing goes out twice.
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  const std::map<std::pair<std::string, int64_t>, int> sent = SentPerStep();
  const std::map<std::pair<std::string, int64_t>, int> once{{{"smeo_addvelmorablks", b["P"]}, 1},
                                                           {{"smeo_addvelmorablks", b["R"]}, 1},
                                                           {{"smeo_addvelmorablks", b["Q"]}, 1},
                                                           {{"smeo_includeblks0", b["X"]}, 1}};
  EXPECT_EQ(sent, once);
  for (const char* name : {"P", "R", "Q"}) {
    EXPECT_EQ(State(b[name]), 3) << name;
    EXPECT_EQ(Pending(b[name]), 0) << name;
  }
  EXPECT_EQ(State(b["X"]), 13);
  EXPECT_EQ(Pending(b["X"]), 0);
}

constexpr const char* kUnapply = "smeo_conn_unapply";
constexpr const char* kAdd = "smeo_addvelmorablks";  // the outer update's first add: P's own, or A's

INSTANTIATE_TEST_SUITE_P(
    Calls, GivenBlockNestedTest,
    ::testing::Values(
        // The running update is a container's: a block it files, given with another container.
        GivenCase{"AsOwnUpdateRunsTheBlockGivenWithAnother", 'A', "", 2, 1, kUnapply, 'B', "P", 11, {"P", "R"}},
        GivenCase{"TreeUpdateAtABlockGivenWithAnother", 't', "", 2, 1, kUnapply, 'B', "P", 11, {"P", "R", "Q"}},
        // The running update is given P with the top.
        GivenCase{"PWithTheTopRunsA", 't', "P", 2, 1, kUnapply, 'A', "", 11, {"P"}},
        GivenCase{"PWithTheTopRunsATheTree", 't', "P", 2, 1, kUnapply, 't', "", 11, {"P"}},
        GivenCase{"PWithTheTopRunsPWithTheTop", 't', "P", 2, 1, kUnapply, 't', "P", 11, {"P"}},
        GivenCase{"PWithTheTopRunsPWithA", 't', "P", 2, 1, kUnapply, 'A', "P", 11, {"P"}},
        GivenCase{"PWithTheTopRunsPWithB", 't', "P", 2, 1, kUnapply, 'B', "P", 11, {"P"}},
        GivenCase{"PWithTheTopRunsAFromPsAdd", 't', "P", 2, 1, kAdd, 'A', "", 11, {"P"}},
        // The running update is given P with A, its own container: the tree's
        // update leaves A and goes on with B.
        GivenCase{"PWithARunsA", 'A', "P", 2, 1, kUnapply, 'A', "", 11, {"P"}},
        GivenCase{"PWithARunsATheTree", 'A', "P", 2, 1, kUnapply, 't', "", 0, {"P", "Q"}},
        GivenCase{"PWithARunsPWithTheTop", 'A', "P", 2, 1, kUnapply, 't', "P", 11, {"P"}},
        GivenCase{"PWithARunsPWithA", 'A', "P", 2, 1, kUnapply, 'A', "P", 11, {"P"}},
        GivenCase{"PWithARunsPWithB", 'A', "P", 2, 1, kUnapply, 'B', "P", 11, {"P"}},
        // The running update is given P with another container, B.
        GivenCase{"PWithBRunsA", 'B', "P", 2, 1, kUnapply, 'A', "", 11, {"P"}},
        GivenCase{"PWithBRunsATheTree", 'B', "P", 2, 1, kUnapply, 't', "", 11, {"P"}},
        GivenCase{"PWithBRunsPWithTheTop", 'B', "P", 2, 1, kUnapply, 't', "P", 11, {"P"}},
        GivenCase{"PWithBRunsPWithA", 'B', "P", 2, 1, kUnapply, 'A', "P", 11, {"P"}},
        GivenCase{"PWithBRunsPWithB", 'B', "P", 2, 1, kUnapply, 'B', "P", 11, {"P"}},
        GivenCase{"PWithBRunsATheTreeFromPsAdd", 'B', "P", 2, 1, kAdd, 't', "", 11, {"P"}},
        // ... and B, which it does not update: Q waits.
        GivenCase{"PWithBRunsB", 'B', "P", 2, 1, kUnapply, 'B', "", 11, {"P"}},
        GivenCase{"PWithBRunsQWithB", 'B', "P", 2, 1, kUnapply, 'B', "Q", 11, {"P"}},
        GivenCase{"PWithBRunsQWithTheTop", 'B', "P", 2, 1, kUnapply, 't', "Q", 11, {"P"}},
        // A block's own update at level 0, as marking starts it, sends only X's
        // exclusion: A's adds wait, B's go with the tree's update.
        GivenCase{"MarkedXRunsA", 'A', "X", 0, 0, "smeo_includeblks", 'A', "", 11, {}},
        GivenCase{"MarkedXRunsATheTree", 'A', "X", 0, 0, "smeo_includeblks", 't', "", 0, {"Q"}}),
    [](const auto& info) { return std::string(info.param.what); });

// An exception passing out of an update (here raised inside a sibling function,
// as one raised by a refused allocation of the update's own) leaves nothing noted
// as running: the next update of the container is outermost and not taken for a
// nested one, at whatever call it was left, the outermost start's among them
// (QMDGlobalDataBlks is first asked there).
TEST_F(UpdateTest, AnUpdateLeftByAnExceptionLeavesNoUpdateRunning) {
  const int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetProcMode(sub, 0);
  const int64_t e = AddBlock(sub, "E", 1);
  const int64_t u = AddBlock(sub, "U", 1);
  const int64_t x = AddBlock(sub, "X", 1);
  for (const char* sibling : {"QMDGlobalDataBlks", "smeo_queryAutoComp", "smeo_conn_unapply", "smeo_editblocks",
                              "smeo_includeblks", "smeo_updateblocks"}) {
    SCOPED_TRACE(sibling);
    SetState(e, 5);
    SetState(u, 6);
    SetState(x, 3);
    SetPending(x, 4);
    vxsib::SetHook(sibling, [sibling] {
      vxsib::SetHook(sibling, nullptr);
      throw std::bad_alloc();
    });
    EXPECT_THROW(kxHier_CntrEOUpdateMan(sub, 0, 2, 1), std::bad_alloc);
    vxsib::SetHook(sibling, nullptr);
    SetState(e, 5);
    SetState(u, 6);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(sub, 0, 2, 1), 0);
    EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
    EXPECT_EQ(CountOf("smeo_show_problems"), 1u);
    EXPECT_THAT(Lists("smeo_editblocks"), ElementsAre(std::vector<int64_t>{e}));
    EXPECT_THAT(Lists("smeo_updateblocks"), ElementsAre(std::vector<int64_t>{u}));
  }
}

// The status of a block whose edit answered 14 calls out: it takes the block out
// of the EO form and, when the block asks for its own update meanwhile (here an
// EO-only request marked during the edit), starts it. It comes after the other
// outcomes of its step, so that an exception from there (as a refused allocation
// of that update raises) leaves the update with every other block of the step
// recorded: the next update sends none of them again, and sends the block taken
// out to be added.
TEST_F(UpdateTest, AnOutcomeThatRaisesLeavesTheOtherOutcomesOfItsStepRecorded) {
  const int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetProcMode(sub, 0);
  const int64_t e1 = AddBlock(sub, "E1", 1), e2 = AddBlock(sub, "E2", 1), e3 = AddBlock(sub, "E3", 1);
  for (const bool fortran : {false, true}) {
    SCOPED_TRACE(fortran ? "Fortran-callable form" : "C form");
    for (int64_t e : {e1, e2, e3}) SetState(e, 5);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(e1), 14);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(e3), 9);
    vxsib::SetHook("smeo_editblocks", [e1] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      EXPECT_EQ(kxBlkHdr_MarkAction(e1, 4, 0), 0);
      vxsib::SetHook("smeo_getEOSim", [] {
        vxsib::SetHook("smeo_getEOSim", nullptr);
        throw std::bad_alloc();
      });
    });
    vxeo::TraceClear();
    if (fortran) {
      const int64_t level = 2, manual = 1, none = 0;
      EXPECT_EQ(KXHIER_CNTREOUPDATEMAN_F(&sub, &none, &level, &manual), 1);
    } else {
      EXPECT_THROW(kxHier_CntrEOUpdateMan(sub, 0, 2, 1), std::bad_alloc);
    }
    EXPECT_THAT(FlowOf({"smeo_editblocks", "smeo_deleteblks", "smeo_addvelmorablks", "status"}),
                ElementsAre("smeo_editblocks", "status E2 3", "status E3 11", "smeo_deleteblks"));
    EXPECT_EQ(State(e1), 2);
    EXPECT_EQ(State(e2), 3);
    EXPECT_EQ(State(e3), 11);
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(e1), 0);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(sub, 0, 2, 1), 0);
    EXPECT_THAT(Lists("smeo_editblocks"), IsEmpty());
    EXPECT_THAT(Lists("smeo_addvelmorablks"), ElementsAre(std::vector<int64_t>{e1}));
  }
}

TEST_F(UpdateTest, ASingleBlockUpdateStartedByMarkActionSendsOnlyExclusionAndEOOnly) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 3);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 3, 1), 0);  // pending 0 -> 0: no update
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 4, 1), 0);  // pending 0 -> 5: the block's update runs
  EXPECT_THAT(FlowOf({"event", "smeo_", "status"}),
              ElementsAre("smeo_getEOSim", "event19", "event21", "smeo_conn_unapply",
                          "smeo_eoonlyblocks", "status B1 3", "event22", "event20"));
  EXPECT_EQ(Calls("rtoevent_do_callback")[1].texts[0], "SUB");
  EXPECT_THAT(Lists("smeo_eoonlyblocks"), ElementsAre(std::vector<int64_t>{b}));
}

TEST_F(UpdateTest, AGivenBlockIsClassifiedAloneWithoutTheCustomModelListOrAutoComp) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t other = AddBlock(top, "B2", 1);
  SetState(b, 6);
  SetState(other, 2);
  vxsib::SetKeyedAnswer("smeo_queryAutoComp", b, 1);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(top, b, 2, 1), 0);
  EXPECT_THAT(Lists("smeo_updateblocks"), ElementsAre(std::vector<int64_t>{b}));
  EXPECT_EQ(CountOf("smeo_queryAutoComp"), 0u);
  EXPECT_EQ(CountOf("smeo_addvelmorablks"), 0u);
  EXPECT_EQ(State(other), 2);
}

TEST_F(UpdateTest, ADetachedBlockIsClassifiedAsAnAddButNeverSent) {
  // Its item type is unknown (0), which no pass selects: no sibling receives it.
  int64_t loose = LooseHeader();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(top, loose, 1, 1), 0);
  EXPECT_EQ(CountOf("smeo_addvelmorablks"), 0u);
  EXPECT_EQ(CountOf("smeo_conn_unapply"), 1u);  // the add list was not empty
  EXPECT_EQ(CountOf("DMS_EOSTATUS"), 0u);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 4u);
}

TEST_F(UpdateTest, AnUpdateStartedInsideTheOutermostOneIsNested) {
  int64_t a = AddCntr(top, "A");
  int64_t b = AddCntr(top, "B");
  int64_t inner = AddBlock(a, "I1", 1);
  SetState(inner, 2);
  int64_t nestedResult = -1;
  vxsib::SetHook("smeo_addvelmorablks", [&] {
    vxeo::TraceRecord("test", "nested-begin", [](vxeo::TraceEntry&) {});
    nestedResult = kxHier_CntrEOUpdateMan(b, 0, 1, 1);
    vxeo::TraceRecord("test", "nested-end", [](vxeo::TraceEntry&) {});
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 1, 1), 0);
  EXPECT_EQ(nestedResult, 0);
  // The nested update does its block and container work and its events, but not
  // the outermost start, the query or the problem display.
  EXPECT_THAT(FlowOf({"nested", "pdf_init", "smeo_show", "smeo_addvelmorablks", "smeo_updateconn", "event",
                      "mbufeo"}),
              ElementsAre("pdf_init_defuom_c", "event19", "event21", "smeo_updateconn", "smeo_addvelmorablks",
                          "nested-begin", "event19", "event21", "smeo_updateconn", "smeo_updateconn", "event22",
                          "event20", "nested-end", "smeo_updateconn", "mbufeo " + std::to_string(inner),
                          "smeo_show_problems", "event22", "event20"));
}

TEST_F(UpdateTest, TheOutermostStartHappensOnceForATree) {
  int64_t sub = AddCntr(top, "SUB");
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
  // The custom-model blocks of the whole tree are asked for once, sub-containers
  // first; containers without blocks do not ask again.
  auto asked = Calls("QMDGlobalDataBlks");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].ints[0], sub);
  EXPECT_EQ(asked[1].ints[0], top);
  EXPECT_EQ(CountOf("smeo_show_problems"), 1u);
}

TEST_F(UpdateTest, FortranFormsTakeReferences) {
  int64_t level = 1, zero = 0, manual = 1;
  EXPECT_EQ(KXHIER_CNTREOUPDATE_F(&zero, &zero, &level), 0);
  EXPECT_EQ(KXHIER_CNTREOUPDATEMAN_F(&zero, &zero, &level, &manual), 0);
  EXPECT_EQ(CountOf("smeo_show_problems"), 1u);
}

// ---- missing sibling functions -----------------------------------------------------------

// Each case hides one function; where its step had blocks, the block named and
// the state it reaches show the step counted as done (the doubles would have
// answered a failure). IED's edit, and IUP's value change, counts as done and its
// inclusion fails: it reads excluded with nothing to change (7), as a block whose
// inclusion failed does.
struct MissingCase {
  const char* library;
  const char* function;
  const char* block;  // nullptr: no block state to check
  int64_t state;
};

class MissingTest : public UpdateTest, public ::testing::WithParamInterface<MissingCase> {};

TEST_P(MissingTest, AMissingFunctionIsSkippedAsIfItAnsweredZero) {
  const MissingCase& c = GetParam();
  const std::string f = c.function;
  vxeo_hide_function(c.library, c.function);
  int64_t sub = AddCntr(top, "SUB");
  int64_t marked = AddCntr(top, "MARKED");
  hier::Set(marked, 13, 1);  // connections to reprocess
  for (int64_t word : {11, 14, 15, 23}) SetSetting(sub, word, 1);
  kxHier_CntrSetProcMode(top, 1);
  std::map<std::string, int64_t> blocks;
  for (auto [name, state, pending] : std::vector<std::tuple<const char*, int64_t, int64_t>>{
           {"ADD", 2, 0}, {"IED", 9, 0}, {"IUP", 10, 0}, {"EXC", 3, 4}, {"ONLY", 3, 5}, {"AUTO", 6, 0}}) {
    int64_t h = AddBlock(sub, name, 1);
    SetState(h, state);
    SetPending(h, pending);
    vxsib::SetResult("", static_cast<int32_t>(h), 1);  // a failure wherever asked
    blocks[name] = h;
  }
  // The EO library asks for AUTO's update to be done as an edit, which succeeds.
  vxsib::SetKeyedAnswer("smeo_queryAutoComp", blocks["AUTO"], 1);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(blocks["AUTO"]), 0);
  vxsib::SetGlobalDataBlks(sub, {static_cast<int32_t>(blocks["ADD"])});
  vxsib::SetEOSim(9);
  vxsib::SetUnapplied(1);
  kxHier_CntrEOUpdateMan(0, 0, 2, 1);

  EXPECT_GE(Lookups(c.function), 1u);
  EXPECT_EQ(CountOf(c.function), 0u);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 12u);  // all three updates ran to their end
  EXPECT_EQ(CountOf("smeo_show_problems"), f == "smeo_show_problems" ? 0u : 1u);
  if (c.block != nullptr) {
    EXPECT_EQ(State(blocks[c.block]), c.state) << c.block;
  }
  // Without the custom-model list the block is added by the container's own
  // pass, after the container's events; otherwise before any event.
  std::vector<std::string> order = FlowOf({"smeo_addvelmorablks", "event21"});
  if (f == "QMDGlobalDataBlks") {
    EXPECT_THAT(order, ElementsAre("event21", "event21", "smeo_addvelmorablks", "event21"));
  } else if (f != "smeo_addvelmorablks") {
    EXPECT_EQ(order[0], "smeo_addvelmorablks");
  }
  if (f == "smeo_getEOSim") {
    for (const auto& e : Calls("rtoevent_do_callback")) EXPECT_EQ(e.ints[2], 0);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Functions, MissingTest,
    ::testing::Values(MissingCase{"vxunits", "pdf_init_defuom_c", nullptr, 0},
                      MissingCase{"vxmodel", "QMDGlobalDataBlks", "ADD", 11},
                      MissingCase{"vxsync", "smeo_getEOSim", nullptr, 0},
                      MissingCase{"vxsync", "smeo_conn_unapply", nullptr, 0},
                      MissingCase{"vxsync", "smeo_updateconn", nullptr, 0},
                      MissingCase{"vxsync", "smeo_editblocks", "IED", 7},
                      MissingCase{"vxsync", "smeo_addvelmorablks", "ADD", 3},
                      MissingCase{"vxsync", "smeo_includeblks", "EXC", 13},
                      MissingCase{"vxsync", "smeo_updateblocks", "IUP", 7},
                      MissingCase{"vxsync", "smeo_eoonlyblocks", "ONLY", 3},
                      MissingCase{"vxsync", "smeo_queryAutoComp", "AUTO", 11},
                      MissingCase{"vxsync", "smeo_inalias_c", nullptr, 0},
                      MissingCase{"vxsync", "smeo_initivar_c", nullptr, 0},
                      MissingCase{"vxsync", "smeo_flipspec_c", nullptr, 0},
                      MissingCase{"vxsync", "smeo_updateobj_c", nullptr, 0},
                      MissingCase{"vxsync", "smeo_initport_c", nullptr, 0},
                      MissingCase{"vxsync", "smeo_conn_reprocess", nullptr, 0},
                      MissingCase{"vxsync", "smeo_conn_reapply", nullptr, 0},
                      MissingCase{"vxsync", "smeo_ineoconv_cb", nullptr, 0},
                      MissingCase{"vxsync", "smeo_show_problems", nullptr, 0}),
    [](const auto& info) { return std::string(info.param.function); });

// ---- bounds ----------------------------------------------------------------------------------

TEST_F(UpdateTest, ItemsFiledDuringSubContainerUpdatesAreAllTaken) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t s1 = AddBlock(sub, "S1", 1);
  SetState(s1, 2);
  int64_t first = AddBlock(top, "T0", 1);
  SetState(first, 2);
  std::vector<int64_t> filed;
  vxsib::SetHook("smeo_addvelmorablks", [&] {
    vxsib::SetHook("smeo_addvelmorablks", nullptr);
    for (int k = 1; k <= 40; ++k) {
      int64_t h = AddBlock(top, ("T" + std::to_string(k)).c_str(), 1);
      SetState(h, 2);
      filed.push_back(h);
    }
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  auto lists = Lists("smeo_addvelmorablks");
  ASSERT_EQ(lists.size(), 2u);
  EXPECT_EQ(lists[1].size(), 41u);
  for (int64_t h : filed) EXPECT_EQ(State(h), 3);
}

struct CountCase {
  int32_t answered;
  size_t skipped;
};

class CustomCountTest : public UpdateTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CustomCountTest, TheAnsweredCountIsClampedToTheList) {
  int64_t a = AddBlock(top, "A", 1);
  int64_t b = AddBlock(top, "B", 1);
  SetState(a, 2);
  SetState(b, 2);
  vxsib::SetGlobalDataBlks(top, {static_cast<int32_t>(a)});
  vxsib::SetGlobalDataBlksCount(top, GetParam().answered);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  // The custom-model synchronization takes what was written (never past the
  // list); the container's own classification leaves those out.
  size_t added = 0;
  for (const auto& list : Lists("smeo_addvelmorablks")) added += list.size();
  EXPECT_EQ(added, 2u);
  EXPECT_EQ(State(a), 3);
  EXPECT_EQ(State(b), 3);
  EXPECT_EQ(Lists("smeo_addvelmorablks").size(), GetParam().skipped == 1 ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Counts, CustomCountTest,
                         ::testing::Values(CountCase{1, 1}, CountCase{100000, 1}, CountCase{-7, 0},
                                           CountCase{0, 0}));

TEST_F(UpdateTest, AContainerTooDeepToNameIsNotUpdatedUnderTheEmptyName) {
  std::vector<int64_t> chain{top};
  int64_t deep = 0;
  for (int k = 0; k < 14 && deep == 0; ++k) {
    chain.push_back(AddCntr(chain.back(), ("C" + std::to_string(k)).c_str()));
    char name[KXHIER_NAME_BUFFER];
    if (nbHier_GetName(0, chain.back(), name) != 0) deep = chain.back();
  }
  ASSERT_NE(deep, 0);
  int64_t b = AddBlock(deep, "B", 1);
  SetState(b, 2);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(deep, 0, 1, 1), 1);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
  EXPECT_EQ(CountOf("smeo_addvelmorablks"), 0u);
  EXPECT_EQ(State(b), 2);

  // Over the whole tree every other container is updated, none under "".
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 1);  // the deep container's answer comes up
  size_t unnamed = 0;
  for (const auto& e : Calls("smeo_updateconn")) unnamed += e.texts[0].empty() ? 1 : 0;
  EXPECT_EQ(unnamed, 2u);  // the top's two calls
  EXPECT_EQ(State(b), 2);
}

// A chain of 60 containers each named N below the top: those from depth 55 have
// no EO name, and the update skips them with all below them. That fails the update,
// whatever sub-containers updated after them answer, exactly when a block down
// there is one the update would have taken through a step of its container's mode.
struct DeepCase {
  const char* what;
  int64_t type;  // of the block at the bottom; 0: none
  int64_t state, pending;
  bool custom;        // the block is a custom-model block, which the outermost start takes
  bool shallowAfter;  // a sub-container of the top follows the chain
  int64_t manual;
  int64_t answer;       // of the update of the whole tree
  int64_t blockAnswer;  // of the update of the block alone at level 0, as marking starts it
};
void PrintTo(const DeepCase& c, std::ostream* os) { *os << c.what; }

class DeepAnswerTest : public UpdateTest, public ::testing::WithParamInterface<DeepCase> {};

TEST_P(DeepAnswerTest, ASkippedContainerFailsTheUpdateOnlyWhenWorkWaitsInIt) {
  const DeepCase& c = GetParam();
  int64_t bottom = top;
  for (int k = 1; k <= 60; ++k) bottom = AddCntr(bottom, "N");
  if (c.shallowAfter) AddCntr(top, "S");
  int64_t block = c.type != 0 ? AddBlock(bottom, "B", c.type) : 0;
  if (block != 0) {
    SetState(block, c.state);
    SetPending(block, c.pending);
    if (c.custom) vxsib::SetGlobalDataBlks(bottom, {static_cast<int32_t>(block)});
  }
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, c.manual), c.answer);
  if (block != 0) {
    EXPECT_EQ(kxHier_CntrEOUpdate(bottom, block, 0), c.blockAnswer);
  }
  // Nothing of the skipped tree was done: the block keeps its state and request.
  for (const char* f : {"smeo_includeblks", "smeo_addvelmorablks", "smeo_eoonlyblocks", "DMS_EOSTATUS"})
    EXPECT_EQ(CountOf(f), 0u) << f;
  if (block != 0) {
    EXPECT_EQ(State(block), c.state);
    EXPECT_EQ(Pending(block), c.pending);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Rows, DeepAnswerTest,
    ::testing::Values(DeepCase{"ExclusionAtTheBottom", 1, 3, 4, false, false, 0, 1, 1},
                      DeepCase{"ExclusionThenAShallowContainer", 1, 3, 4, false, true, 0, 1, 1},
                      DeepCase{"NoBlock", 0, 0, 0, false, false, 0, 0, 0},
                      DeepCase{"AnAddInAnAutomaticUpdate", 1, 2, 0, false, false, 0, 0, 0},
                      DeepCase{"AnAddInAManualUpdate", 1, 2, 0, false, true, 1, 1, 0},
                      DeepCase{"ExclusionOfATypeTheModeDoesNotRun", 34, 3, 4, false, false, 0, 0, 0},
                      DeepCase{"ExclusionOfACustomModelBlock", 1, 3, 4, true, true, 0, 1, 1}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(UpdateTest, ReprocessConnectionsBelowAndInAContainer) {
  using Fn = int64_t (*)(int64_t);
  Fn reprocess = Internal<Fn>("kxHier_ReprocessConn");
  int64_t a = AddCntr(top, "A");
  int64_t b = AddCntr(top, "B");
  kxHier_CntrSetFrame(a, 5);
  hier::Set(a, 13, 1);
  EXPECT_EQ(reprocess(0), 0);  // the last sub-container (B) answered 0
  EXPECT_THAT(Lists("smeo_conn_reprocess"), ElementsAre(IsEmpty()));
  EXPECT_EQ(Calls("smeo_conn_reprocess")[0].ints, std::vector<int64_t>{5});
  EXPECT_EQ(hier::Get(a, 13), 0);
  EXPECT_EQ(hier::Get(a, 12), 1);
  hier::Set(b, 13, 1);
  EXPECT_EQ(reprocess(0), 1);
  EXPECT_EQ(reprocess(AddBlock(top, "X", 1)), 2);
}

TEST_F(UpdateTest, GetEOSimAsksTheEOLibrary) {
  using Fn = int64_t (*)(int64_t);
  vxsib::SetEOSim(77);
  EXPECT_EQ(Internal<Fn>("kxHier_GetEOSim")(3), 77);
  vxeo_hide_function("vxsync", "smeo_getEOSim");
  EXPECT_EQ(Internal<Fn>("kxHier_GetEOSim")(3), 0);
}

// ---- a block renewed inside a call out of its update -------------------------------------

// C holding X, and B of the type (a stream from nowhere to X, which stays in the EO
// form) in EO state `state` with pending action `pending`: the scene of a renewal
// of B, updated (manual, level 2) by the operation and again after it.
RenewalScene UpdatedBlock(int64_t top, int64_t type, int64_t state, int64_t pending) {
  RenewalScene s;
  s.cntr = AddCntr(top, "C");
  s.dest = AddBlock(s.cntr, "X", 1);
  s.type = type;
  s.header = AddBlock(s.cntr, "B", type);
  if (type == hier::kTypeStream) SetEnds(s.header, 0, s.dest);
  SetState(s.header, state);
  SetPending(s.header, pending);
  s.operation = [c = s.cntr](int64_t) { return kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
  s.then = [c = s.cntr] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
  return s;
}

// The steps of a pass go out one after the other, each with the blocks its list took
// as the update classified them. B waiting for a later step than X's edit (its
// addition, inclusion, exclusion, value change or EO-only request), renewed inside
// X's smeo_editblocks, is sent by its step in this update, by the header that names
// it then, as one renewed before the update; one only detached there waits for the
// next update, as one detached before. The same at every quarantine. (Once B, listed
// by the header it had, waited for the next update, or went out now only where the
// heap handed the freed handle to the new header; a value change posted its state 6
// in between.)
TEST_F(RenewalTest, ABlockRenewedInsideAnEarlierStepsCallIsSentByItsOwnStepInTheSameUpdate) {
  const struct {
    const char* what;
    int64_t state, pending, mark;
  } steps[] = {
      {"addition", 2, 0, 0},      {"inclusion", 7, 0, 0},       {"exclusion", 3, 4, 0},
      {"value change", 6, 0, 0},  {"EO-only request", 3, 0, 4},
  };
  for (const auto& st : steps)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
    SCOPED_TRACE(std::string(st.what) + " of a block of type " + std::to_string(type));
    ExpectInsideAsBefore(
        [&] {
          RenewalScene s = UpdatedBlock(top, type, st.state, st.pending);
          SetState(s.dest, 5);
          if (st.mark != 0) {
            EXPECT_EQ(kxBlkHdr_MarkAction(s.header, st.mark, 0), 0);
          }
          return s;
        },
        "smeo_editblocks", RenewalsAndADetach());
  }
}

// An edit answered 14 takes the block out of the EO form (its status entry reads 2)
// and adds it again in the same pass. The block renewed inside its edit's call, or
// its header freed inside the removal the answer makes and a new one filed on the
// item, is taken out, posted and added again in this update, by the header that
// names it then, as one renewed before the update. (Once its addition waited for the
// next update, and the status entry of a block whose header was freed inside the
// removal was lost.)
TEST_F(RenewalTest, AnEditAnswered14OfABlockRenewedMeanwhileIsMadeAgainInTheSameUpdate) {
  const struct {
    const char* function;
    std::vector<RenewalRow> renewals;
  } rows[] = {
      {"smeo_editblocks", Renewals()},
      {"smeo_deleteblks", RenewalsInsideItsRemoval()},
  };
  for (const auto& row : rows)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
    SCOPED_TRACE("a block of type " + std::to_string(type));
    ExpectInsideAsBefore(
        [&] {
          RenewalScene s = UpdatedBlock(top, type, 5, 0);
          vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(s.header), 14);
          s.alongside = [](int64_t now) { vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(now), 14); };
          return s;
        },
        row.function, row.renewals);
  }
}

// A mark with the update flag starts the block's own update, which sends the
// request the mark made: an EO-only request (action 4), or an exclusion (action 3
// over a change asked). The block renewed inside that update's opening calls (the
// units' set-up, the EO simulation's lookup) is classified by its item and sent by
// the header that names it then, as one renewed before the mark. (Once the update
// classified the header it was given, which no longer named the block, and the
// request waited for the next manual update.)
TEST_F(RenewalTest, ABlockRenewedInsideTheOpeningCallsOfItsMarksUpdateIsSentByIt) {
  const struct {
    const char* what;
    int64_t action, pending;
  } marks[] = {{"action 4", 4, 0}, {"action 3 over an edit asked", 3, 3}};
  for (const auto& mark : marks)
  for (const char* function : {"pdf_init_defuom_c", "smeo_getEOSim"})
  for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
    SCOPED_TRACE(std::string(mark.what) + " of a block of type " + std::to_string(type));
    ExpectInsideAsBefore(
        [&] {
          RenewalScene s = UpdatedBlock(top, type, 3, mark.pending);
          s.operation = [&mark](int64_t header) { return kxBlkHdr_MarkAction(header, mark.action, 1); };
          return s;
        },
        function, Renewals());
  }
}

// The outermost start sends the custom-model blocks; the container's own update
// leaves each block the engine's list names as its walk begins, known by its item.
// C holds A (a value change, walked first) and CM, a custom-model block whose
// request (an addition, a value change or an edit) is answered "try later", renewed
// inside A's smeo_queryAutoComp (the engine writes the new header into its list):
// CM is not classified again by the walk, and keeps its pending action (reads 1/1 or
// 4/1), as one renewed before the update. With N, a block waiting for its addition,
// filed in C after the renewal (taking CM's old header when the engine freed it and
// the heap hands the handle out again at once), N is classified and added in this
// update. (Once the walk skipped the headers the list named as it began: CM, by its
// new header, was classified a second time and lost its "try later"; N, at the old
// header, was skipped and added one update late.)
TEST_F(RenewalTest, ACustomModelBlockRenewedInsideAnEarlierBlocksClassificationIsLeftToTheStart) {
  const struct {
    const char* what;
    int64_t state;
  } requests[] = {{"addition", 2}, {"value change", 6}, {"edit", 5}};
  for (const auto& rq : requests)
  for (const bool withNew : {false, true}) {
    SCOPED_TRACE(std::string(rq.what) + (withNew ? ", N filed after the renewal" : ""));
    ExpectInsideAsBefore(
        [&] {
          RenewalScene s;
          s.cntr = AddCntr(top, "C");
          SetState(AddBlock(s.cntr, "A", 1), 6);
          s.name = "CM";
          s.header = AddBlock(s.cntr, "CM", 1);
          SetState(s.header, rq.state);
          vxsib::SetGlobalDataBlks(s.cntr, {static_cast<int32_t>(s.header)});
          vxsib::SetResult("", static_cast<int32_t>(s.header), 15);
          // The engine holds CM's header until the new one is made, which so never
          // takes the old one's handle.
          auto hold = std::make_shared<int64_t>(DMS_HOLDH(&s.header));
          s.alongside = [c = s.cntr, old = s.header, hold](int64_t now) {
            DMS_UNHOLD(hold.get());
            vxsib::SetGlobalDataBlks(c, {static_cast<int32_t>(now)});
            vxsib::SetResult("", static_cast<int32_t>(old), 0);
            vxsib::SetResult("", static_cast<int32_t>(now), 15);
          };
          if (withNew) {
            s.next = [c = s.cntr, old = s.header](int64_t) {
              std::vector<int64_t> taken;
              const bool atOld = vxs_record_kind(old) == 0 && vxs_handle_quarantine() == 0 &&
                                 acptest::HandOutNext(old, &taken);
              const int64_t n = AddBlock(c, "N", 1);
              EXPECT_TRUE(!atOld || n == old);
              SetState(n, 2);
              for (int64_t h : taken) DMS_ATFREE(&h);
            };
          }
          s.operation = [c = s.cntr](int64_t) { return kxHier_CntrEOUpdateMan(c, 0, 2, 1); };
          return s;
        },
        "smeo_queryAutoComp", Renewals());
  }
}

// A step's status entry is followed by a continuation entry for each message entry
// the block gained while the call was out. B, an edit answered 0 or 1, renewed
// inside its smeo_editblocks, where the engine then writes one message (of two
// lines) into the record its header holds. Its old record carried over to the new
// header (N entries in it as the call went out): the new message is posted, as when
// renewed before. A new header with a record of its own (N entries, B's own holding
// 3): which of them are new cannot be known, and every entry of the new header's
// record is posted (N + 1), where renewed before only the new one is. (Once the
// entries there before were counted from the old header whatever record the new one
// held: none for N of 0 or 1, the new message lost, or old messages posted again.)
TEST_F(RenewalTest, AnEditsMessagesAfterARenewalInsideItsCallAreCountedFromTheRecordCarriedOver) {
  for (const int64_t code : {0, 1})
  for (const bool carried : {true, false})
  for (const int64_t n : {0, 1, 3, 5}) {
    SCOPED_TRACE(std::string(carried ? "B's record carried over" : "a record of the new header's own") +
                 " with " + std::to_string(n) + " entries, the edit answered " + std::to_string(code));
    const std::vector<int64_t> entries(static_cast<std::size_t>(n), 1);
    auto make = [&] {
      RenewalScene s = UpdatedBlock(top, 1, 5, 0);
      const int64_t record = SetMessages(s.header, carried ? entries : std::vector<int64_t>{1, 1, 1});
      vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(s.header), static_cast<int32_t>(code));
      s.alongside = [&entries, carried, record, code](int64_t now) {
        vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(now), static_cast<int32_t>(code));
        // A new header (at a handle of its own, or at the old one's once freed) holds
        // no record yet; the same header keeps B's.
        if (hier::Get(now, 36) != 0) return;
        if (carried)
          hier::Set(now, 36, record);
        else
          SetMessages(now, entries);
      };
      s.next = [](int64_t now) { AddMessageInPlace(now, 2); };
      return s;
    };
    if (carried) {
      ExpectInsideAsBefore(make, "smeo_editblocks", Renewals());
      continue;
    }
    // Renewed with a new header (the same header's record is the header's, whatever
    // it holds): the new message alone before the update, every entry inside it.
    for (const int quarantine : {-1, 0})
    for (const RenewalRow& rn : Renewals()) {
      if (rn.renewal == Renewal::kSameHeader) continue;
      for (const bool inside : {false, true}) {
        SCOPED_TRACE(std::string(rn.what) + (inside ? " inside the call" : " before the update") +
                     (quarantine < 0 ? ", the heap's quarantine" : ", no quarantine"));
        Fresh();
        std::optional<acptest::ShortQuarantine> q;
        if (quarantine >= 0) q.emplace(quarantine);
        const RenewalScene s = make();
        int64_t now = s.header;
        auto renew = [&] {
          now = Renew(s.cntr, s.name, s.type, s.header, rn.renewal, s.dest);
          s.alongside(now);
        };
        if (!inside) renew();
        vxsib::SetHook("smeo_editblocks", [&] {
          vxsib::SetHook("smeo_editblocks", nullptr);
          if (inside) renew();
          s.next(now);
        });
        vxeo::TraceClear();
        s.operation(now);
        std::vector<int64_t> posted;
        for (const vxeo::TraceEntry& e : Calls("DMS_EOSTATUSML")) posted.push_back(e.ints.at(4));
        std::vector<int64_t> want{2};
        if (inside) want.insert(want.end(), entries.begin(), entries.end());
        // Posted from the oldest of them to the newest.
        std::reverse(want.begin(), want.end());
        EXPECT_EQ(posted, want);
        EXPECT_EQ(State(now), code == 0 ? 3 : 11);
        EXPECT_EQ(vxs_check(nullptr, 0), 0);
      }
    }
  }
}

}  // namespace
// A step holds a block's header and its message record while its call is out, to
// count the entries the block gains there: the holds end with the step, however it
// ends. B, an edit whose call writes a message into B's record, answered 0 or "try
// later", with every allocation of the update refused in turn (the engine heap's
// or operator new's). With no quarantine, B's record and header, freed after the
// update, are each handed out again at once: no hold of the step stands on them.
TEST_F(EoTest, AStepsHoldsOnABlocksHeaderAndMessageRecordEndWithTheStep) {
  for (const int64_t code : {0, 15})
  for (const bool heap : {false, true})
  for (long n = 0;; ++n) {
    SCOPED_TRACE("answered " + std::to_string(code) + (heap ? ", heap" : ", operator new") + ": allocation " +
                 std::to_string(n) + " refused");
    Fresh();
    acptest::ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, 5);
    const int64_t record = SetMessages(b, {1, 1});
    vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b), static_cast<int32_t>(code));
    vxsib::SetHook("smeo_editblocks", [b] {
      vxsib::SetHook("smeo_editblocks", nullptr);
      AddMessageInPlace(b, 2);
    });
    OneRefusal refusal(heap, n);
    refusal.Arm();
    try {
      kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    } catch (const std::bad_alloc&) {
    }
    refusal.Disarm();
    vxsib::SetHook("smeo_editblocks", nullptr);
    EXPECT_EQ(hier::Get(b, 36), record);
    int64_t freed = record;
    hier::Set(b, 36, 0);
    DMS_ATFREE(&freed);
    std::vector<int64_t> taken;
    EXPECT_TRUE(acptest::HandOutNext(record, &taken)) << "B's message record";
    EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0);
    freed = b;
    DMS_ATFREE(&freed);
    EXPECT_TRUE(acptest::HandOutNext(b, &taken)) << "B's header";
    for (int64_t h : taken) DMS_ATFREE(&h);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    if (vxsib::FormLost()) vxsib::ForgetForm();
    if (n > 0 && !refusal.Struck()) break;
  }
}

// C holds A (a value change, walked first), CM, a custom-model block the engine's
// list names as the update begins, and N, a block waiting for its addition. Inside
// A's smeo_queryAutoComp (or before the update) the engine takes CM out of the store,
// drops it from its list and files N afresh with no quarantine, N's item at the
// handle CM's item had: N is another block, classified and added in this update, as
// when the same was done before the update; CM's header, kept by the engine, is
// sent nothing.
TEST_F(EoTest, ABlockFiledAtARemovedCustomModelBlocksItemHandleIsClassified) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside A's smeo_queryAutoComp" : "before the update");
    Fresh();
    acptest::ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    SetState(AddBlock(c, "A", 1), 6);
    const int64_t cm = AddBlock(c, "CM", 1);
    SetState(cm, 6);
    vxsib::SetGlobalDataBlks(c, {static_cast<int32_t>(cm)});
    const int64_t n = NewHeader("N", 1);
    bool itemTaken = false;
    auto events = [&] {
      const int64_t old = Item(cm);
      EXPECT_EQ(nbHier_RemoveItem(c, "CM", 1), 0);
      vxsib::SetGlobalDataBlks(c, {});
      std::vector<int64_t> taken;
      const bool atOld = acptest::HandOutNext(old, &taken);
      EXPECT_EQ(kxHier_AddBlk(c, "N", 1, n), 0);
      itemTaken = atOld && Item(n) == old;
      SetState(n, 2);
      for (int64_t h : taken) DMS_ATFREE(&h);
    };
    WithEvents(inside, "smeo_queryAutoComp", events, [&] { kxHier_CntrEOUpdateMan(c, 0, 2, 1); });
    EXPECT_TRUE(itemTaken) << "N's item did not take CM's item handle";
    int64_t sentN = 0, sentCM = 0;
    for (const auto& list : Lists("smeo_addvelmorablks"))
      for (int64_t h : list) {
        sentN += h == n ? 1 : 0;
        sentCM += h == cm ? 1 : 0;
      }
    EXPECT_EQ(sentN, 1);
    EXPECT_EQ(sentCM, 0);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

}  // namespace eotest
