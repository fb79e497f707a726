// The words the EO work keeps of what it sent or must send, written as their
// object stands after a call out: a global object's flag when its removal went out
// while its addition was out; a container's structural mark made while a call that
// takes it is out; nothing sent under a container that went during one of its own
// calls; a block's words when the engine's word (action 6 or 8) came while the call
// carrying it was out; and an excluded block whose change was tried later, which
// reads parked, never current, once included.
#include <gmock/gmock.h>
#include <pthread.h>

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace words {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Frames no heap handle, settings word or count of these tests equals.
constexpr int64_t kTopFrame = 700000;
constexpr int64_t kFrameA = 700001;

std::string Trimmed(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---- a global object removed while its addition is out ----------------------------

// The global parameters, the stream price, a utility and a reaction, none in the
// EO form (flag 0). Inside the call that adds one of them the engine removes it
// from the EO form (kxGlb_delete): the removal goes out, and its flag reads 0 and
// its state-5 status is posted. The addition's answer, overtaken by the removal,
// is neither written nor posted: the object reads out of the EO form, the engine's
// last entry for it is its removal, and the next manual update adds it again, as
// the engine still has it; the updates after that add it no more. (The addition's
// answer was once written after the call: the flag read 1 (or 3), its status
// posted 5 and then 3, and the object was never added again.)
struct GlobalCase {
  const char* what;
  const char* adds;  // the function adding the object
  int64_t kind;
  int32_t answer;  // the addition's answer for the object, at every call
};
void PrintTo(const GlobalCase& c, std::ostream* os) { *os << c.what; }


class GlobalRemovedWhileAdded : public EoTest, public ::testing::WithParamInterface<GlobalCase> {
 protected:
  void SetUp() override {
    EoTest::SetUp();
    const GlobalObjects g = FileGlobalObjects(top);
    params = g.params;
    price = g.price;
    utility = g.utility;
    reaction = NewReaction("R1", 300);
    hier::Set(VXS_GLOBAL_RECORD, 196, reaction);
    kxHier_CntrSetFrame(top, kTopFrame);
    vxeo::TraceClear();
  }
  int64_t Object(int64_t kind) const {
    return kind == 100 ? reaction : kind == 101 ? price : kind == 102 ? utility : params;
  }
  static int64_t FlagWord(int64_t kind) { return kind == 102 ? 28 : 21; }
  // How many times the trace sends the object to the function adding it.
  static std::size_t Added(const char* adds, int64_t object) {
    std::size_t n = 0;
    for (const vxeo::TraceEntry& e : vxeo::TraceOf(adds))
      n += e.arrays.empty() ? (e.ints.at(1) == object ? 1 : 0)
                            : static_cast<std::size_t>(std::count(e.arrays[0].begin(), e.arrays[0].end(), object));
    return n;
  }
  // The states the status entries post for the object (reactions post none).
  static std::vector<int64_t> Posted(int64_t kind) {
    const int64_t type = kind == 102 ? 9 : kind;
    std::vector<int64_t> states;
    for (const StatusEntry& e : StatusEntries())
      if (e.type == type) states.push_back(e.state);
    return states;
  }
  int64_t params = 0, price = 0, utility = 0, reaction = 0;
};

TEST_P(GlobalRemovedWhileAdded, ReadsOutOfTheEOFormAndIsAddedAgain) {
  const GlobalCase& c = GetParam();
  const int64_t object = Object(c.kind);
  const int64_t flagWord = FlagWord(c.kind);
  const bool single = c.kind == 101 || c.kind == 103;
  if (c.answer != 0) {
    if (single)
      vxsib::SetKeyedAnswer(c.adds, object, c.answer);
    else
      vxsib::SetResult(c.adds, static_cast<int32_t>(object), c.answer);
  }
  int64_t flagInside = -1;
  vxsib::SetHook(c.adds, [&] {
    vxsib::SetHook(c.adds, nullptr);
    kxGlb_delete(object, c.kind);
    flagInside = hier::Get(object, flagWord);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(flagInside, 0) << "the removal went out";
  EXPECT_THAT(FlowOf({c.adds, "smeo_deleteblks"}), ElementsAre(c.adds, "smeo_deleteblks"));
  EXPECT_EQ(Added(c.adds, object), 1u);
  EXPECT_EQ(hier::Get(object, flagWord), 0) << "the addition was overtaken by the removal";
  if (c.kind == 100)
    EXPECT_THAT(Posted(c.kind), IsEmpty());
  else
    EXPECT_THAT(Posted(c.kind), ElementsAre(5));

  // The next manual update adds it again; the updates after that no more.
  const int64_t held = c.answer == 0 ? 1 : 3;
  for (int later = 1; later <= 3; ++later) {
    SCOPED_TRACE(later);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
    EXPECT_EQ(Added(c.adds, object), later == 1 ? 1u : 0u);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
    EXPECT_EQ(hier::Get(object, flagWord), held);
    if (c.kind == 100 || later > 1)
      EXPECT_THAT(Posted(c.kind), IsEmpty());
    else
      EXPECT_THAT(Posted(c.kind), ElementsAre(c.answer == 0 ? 3 : 12));
  }
}

INSTANTIATE_TEST_SUITE_P(Objects, GlobalRemovedWhileAdded,
                         ::testing::Values(GlobalCase{"GlobalParameters", "smeo_addglobalparms", 103, 0},
                                           GlobalCase{"StreamPrice", "smeo_addstreamprice", 101, 0},
                                           GlobalCase{"Utility", "smeo_addvelmorautils", 102, 0},
                                           GlobalCase{"Reaction", "smeo_addvelmorarxns", 100, 0},
                                           GlobalCase{"GlobalParametersRefused", "smeo_addglobalparms", 103, 4},
                                           GlobalCase{"StreamPriceRefused", "smeo_addstreamprice", 101, 4},
                                           GlobalCase{"UtilityRefused", "smeo_addvelmorautils", 102, 1},
                                           GlobalCase{"ReactionRefused", "smeo_addvelmorarxns", 100, 2}),
                         [](const auto& info) { return std::string(info.param.what); });

// A manual update made inside a global object's removal (its smeo_deleteblks)
// leaves the object to the removal: it is not added
// back meanwhile, reads 0 once the removal went out, and the next manual update
// adds it once. (The update inside once added it while its removal was out, and
// the removal then wrote 0 over that addition.)
class UpdateInsideGlobalRemoval : public GlobalRemovedWhileAdded {};

TEST_P(UpdateInsideGlobalRemoval, LeavesTheObjectToTheRemoval) {
  const GlobalCase& c = GetParam();
  const int64_t object = Object(c.kind);
  const int64_t flagWord = FlagWord(c.kind);
  // Not in the EO form: its removal goes out all the same.
  hier::Set(object, flagWord, 0);
  const char* inside = "smeo_deleteblks";
  vxsib::SetHook(inside, [&] {
    vxsib::SetHook(inside, nullptr);
    kxHier_CntrEOUpdateMan(0, 0, 1, 1);
  });
  kxGlb_delete(object, c.kind);
  EXPECT_EQ(Added(c.adds, object), 0u);
  EXPECT_EQ(hier::Get(object, flagWord), 0);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(Added(c.adds, object), 1u);
  EXPECT_EQ(hier::Get(object, flagWord), 1);
}

INSTANTIATE_TEST_SUITE_P(Objects, UpdateInsideGlobalRemoval,
                         ::testing::Values(GlobalCase{"GlobalParameters", "smeo_addglobalparms", 103, 0},
                                           GlobalCase{"StreamPrice", "smeo_addstreamprice", 101, 0},
                                           GlobalCase{"Utility", "smeo_addvelmorautils", 102, 0},
                                           GlobalCase{"Reaction", "smeo_addvelmorarxns", 100, 0}),
                         [](const auto& info) { return std::string(info.param.what); });

// Two utilities go out in one call and the engine removes the second inside it:
// the first is recorded as answered, the second as its removal left it, and the
// next update adds the second alone.
TEST_F(EoTest, AUtilityRemovedWhileAddedWithAnotherIsTheOnlyOneAddedAgain) {
  const int64_t u1 = AddBlock(top, "U1", 9);
  const int64_t u2 = AddBlock(top, "U2", 9);
  kxHier_CntrSetFrame(top, kTopFrame);
  vxsib::SetHook("smeo_addvelmorautils", [&] {
    vxsib::SetHook("smeo_addvelmorautils", nullptr);
    kxGlb_delete(u2, 102);
  });
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_add", "smeo_deleteblks", "status"}),
              ElementsAre("smeo_addvelmorautils", "smeo_deleteblks", "status U2 5", "status U1 3"));
  EXPECT_EQ(hier::Get(u1, 28), 1);
  EXPECT_EQ(hier::Get(u2, 28), 0);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(Lists("smeo_addvelmorautils"), ElementsAre(std::vector<int64_t>{u2}));
  EXPECT_EQ(hier::Get(u2, 28), 1);
}

// ---- a container deleted during one of its own calls -------------------------------

// Container A of the top, with its own frame, all six settings words set (spec
// groups, objective, variables, connections, ports, aliases), a structural mark
// (word 13) and an EO-only request (so that its connections are unapplied, and
// answered unapplied, before its steps), processing mode 1. Inside one of the calls
// the manual update makes for A, A is deleted (kxHier_DeleteHier) and a container Z
// with a block is made, which may take A's handles. Nothing more goes out under A's
// name or its frame after that call, and no status is posted under its name,
// whichever call it was; the engine's events around A's update still close what
// they opened. (Once the connections still went out under A's name after its
// aliases, and under its frame after any of its calls; so did the problems after
// the solver settings of an update of A itself.)
struct GoneCase {
  const char* function;
  int64_t after = -1;  // smeo_updateconn's second argument; -1 for any call
  bool ownUpdate = false;  // the manual update of A itself, else of the top
  bool custom = false;     // A files a custom-model block, sent by the outermost start
  // The call is the outermost update's, made with the top's frame in an update of
  // the top (the solver settings, the problems).
  bool outermostCall = false;
  const char* label = "";
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.function << c.label; }

class ContainerGoesInItsOwnCall : public EoTest, public ::testing::WithParamInterface<GoneCase> {};

TEST_P(ContainerGoesInItsOwnCall, NothingMoreGoesOutUnderIt) {
  const GoneCase& c = GetParam();
  acptest::ShortQuarantine q;
  kxHier_CntrSetFrame(top, kTopFrame);
  kxHier_CntrSetProcMode(top, 1);
  const int64_t a = AddCntr(top, "A");
  kxHier_CntrSetFrame(a, kFrameA);
  kxHier_CntrSetProcMode(a, 1);
  for (int64_t k : {11, 14, 15, 18, 23, 24}) SetSetting(a, k, 100 + k);
  const int64_t b1 = AddBlock(a, "B1", 1);
  SetState(b1, 3);
  EXPECT_EQ(kxBlkHdr_MarkAction(b1, 7, 0), 0);
  const int64_t b2 = AddBlock(a, "B2", 1);
  SetState(b2, 3);
  SetPending(b2, 5);
  if (c.custom) {
    const int64_t cm = AddBlock(a, "CM", 1);
    SetState(cm, 3);
    SetPending(cm, 5);
    vxsib::SetGlobalDataBlks(a, {static_cast<int32_t>(cm)});
  }
  vxsib::SetUnapplied(1);
  const int frameArg = std::string(c.function) == "smeo_ineoconv_cb" ? 1 : 0;
  std::size_t at = SIZE_MAX;
  vxsib::SetHook(c.function, [&] {
    if (at != SIZE_MAX) return;
    const vxeo::TraceEntry e = vxeo::TraceOf(c.function).back();
    if (e.ints.at(frameArg) != (c.outermostCall ? kTopFrame : kFrameA)) return;
    if (c.after >= 0 && e.ints.at(1) != c.after) return;
    EXPECT_EQ(kxHier_DeleteHier(a), 0);
    SetState(AddBlock(AddCntr(top, "Z"), "ZB", 1), 2);
    at = vxeo::Trace().size();
  });
  kxHier_CntrEOUpdateMan(c.ownUpdate ? a : 0, 0, 1, 1);
  ASSERT_NE(at, SIZE_MAX) << "the update made no such call";
  const std::vector<vxeo::TraceEntry> trace = vxeo::Trace();
  for (std::size_t i = at; i < trace.size(); ++i) {
    const vxeo::TraceEntry& e = trace[i];
    if (e.function == "rtoevent_do_callback") continue;
    if (e.function == "DMS_EOSTATUS") {
      EXPECT_NE(Trimmed(e.texts.at(1)), "A") << "status " << Trimmed(e.texts.at(0));
      continue;
    }
    if (e.library == "vxstore") continue;  // lookups, marks, name conversions
    EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), kFrameA), 0) << e.function;
    for (const std::string& t : e.texts) EXPECT_NE(Trimmed(t), "A") << e.function;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ContainerGoesInItsOwnCall, ::testing::ValuesIn([] {
      std::vector<GoneCase> rows;
      for (bool own : {false, true}) {
        for (GoneCase c : {GoneCase{"smeo_conn_unapply"}, GoneCase{"smeo_updateconn", 0, false, false, false, "Before"},
                           GoneCase{"smeo_eoonlyblocks"}, GoneCase{"smeo_inalias_c"},
                           GoneCase{"smeo_updateconn", 1, false, false, false, "After"}, GoneCase{"smeo_initivar_c"},
                           GoneCase{"smeo_flipspec_c"}, GoneCase{"smeo_updateobj_c"}, GoneCase{"smeo_initport_c"},
                           GoneCase{"smeo_conn_reprocess"}, GoneCase{"smeo_conn_reapply"},
                           GoneCase{"smeo_ineoconv_cb", -1, false, false, !own},
                           GoneCase{"smeo_show_problems", -1, false, false, !own}}) {
          c.ownUpdate = own;
          rows.push_back(c);
        }
        // The custom-model block's connections and step, sent by the outermost start.
        rows.push_back(GoneCase{"smeo_conn_unapply", -1, own, true, false, "CustomModel"});
        rows.push_back(GoneCase{"smeo_eoonlyblocks", -1, own, true, false, "CustomModel"});
      }
      return rows;
    }()),
    [](const auto& info) {
      const GoneCase& c = info.param;
      return std::string(c.function) + c.label + (c.ownUpdate ? "_UpdateOfA" : "_UpdateOfTheTop");
    });

// ---- a structural mark made while a call that takes it is out ------------------------

// Container A of the top holds B1, B2 and B3 in the EO form (state 3); B1 is marked
// with action 7, so that A's connections are to be reprocessed (word 13 = 1, word
// 12 = 2). A block (B1, or T1 of the top) is marked 7 again inside a call out: of a
// manual update of the top, or of kxBlkHdr_MarkAction(B3, 5, 0), made before the
// updates, which removes B3 from the EO form (B3 is then forgotten, action 6, so
// that no update adds it back). Four manual updates follow. A call that takes the
// mark (the reprocessing, the removal, the global objects' additions) takes it as
// it goes out: a mark made during it stands, and the reprocessing it asks goes out
// by the end of the update or in a later one, once. A mark made before the call
// that takes it (the removal's connections unapplied) is taken with it.
// (The mark was once cleared after the call, over a mark made during it, and the
// reprocessing it asked never went out.)
struct MarkCase {
  const char* what;
  const char* function;  // the call inside which the block is marked again
  bool inRemoval;        // the call is one of B3's removal, else of the first update
  bool topBlock;         // T1, of the top, is marked, else B1, of A
  int64_t wordAfter;     // the marked container's word 13 after the removal, or the first update
  std::size_t reprocessed;  // its reprocessings over the four updates
};
void PrintTo(const MarkCase& c, std::ostream* os) { *os << c.what; }

class MarkFixture : public EoTest {
 protected:
  void SetUp() override {
    EoTest::SetUp();
    kxHier_CntrSetFrame(top, kTopFrame);
    kxHier_CntrSetProcMode(top, 1);
    a = AddCntr(top, "A");
    kxHier_CntrSetFrame(a, kFrameA);
    for (const char* name : {"B1", "B2", "B3"}) {
      b.push_back(AddBlock(a, name, 1));
      SetState(b.back(), 3);
    }
    t1 = AddBlock(top, "T1", 1);
    SetState(t1, 3);
    params = NewRecord(30);
    hier::Set(VXS_PARAM_RECORD, 95, params);
    reaction = NewRecord(30);
    hier::Set(reaction, 13, 300);
    hier::Set(reaction, 4, 22);
    PutName(reaction, 22, "R1");
    hier::Set(VXS_GLOBAL_RECORD, 196, reaction);
    EXPECT_EQ(kxBlkHdr_MarkAction(b[0], 7, 0), 0);
    vxsib::SetUnapplied(1);
    vxeo::TraceClear();
  }
  // The reprocessings of a container's frame since the trace was emptied.
  static std::size_t Reprocessed(int64_t frame) {
    std::size_t n = 0;
    for (const vxeo::TraceEntry& e : vxeo::TraceOf("smeo_conn_reprocess")) n += e.ints.at(0) == frame ? 1 : 0;
    return n;
  }
  int64_t a = 0, t1 = 0, params = 0, reaction = 0;
  std::vector<int64_t> b;
};

class MarkDuringACall : public MarkFixture, public ::testing::WithParamInterface<MarkCase> {};

TEST_P(MarkDuringACall, StandsAndIsReprocessedOnce) {
  const MarkCase& c = GetParam();
  const int64_t marked = c.topBlock ? top : a;
  const int64_t frame = c.topBlock ? kTopFrame : kFrameA;
  bool inside = false;
  vxsib::SetHook(c.function, [&] {
    if (inside) return;
    // A's own reprocessing only.
    if (std::string(c.function) == "smeo_conn_reprocess" && vxeo::TraceOf(c.function).back().ints.at(0) != kFrameA)
      return;
    inside = true;
    EXPECT_EQ(kxBlkHdr_MarkAction(c.topBlock ? t1 : b[0], 7, 0), 0);
    EXPECT_EQ(hier::Get(marked, hier::cntr::kReprocess), 1);
  });
  if (c.inRemoval) {
    EXPECT_EQ(kxBlkHdr_MarkAction(b[2], 5, 0), 0);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    EXPECT_EQ(State(b[2]), 2);
    EXPECT_EQ(hier::Get(marked, hier::cntr::kReprocess), c.wordAfter);
    // B3 is forgotten, so that no update adds it back (an addition takes the mark).
    EXPECT_EQ(kxBlkHdr_MarkAction(b[2], 6, 0), 0);
  }
  std::size_t reprocessed = 0;
  for (int update = 1; update <= 4; ++update) {
    SCOPED_TRACE(update);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
    reprocessed += Reprocessed(frame);
    if (update == 1 && !c.inRemoval) {
      EXPECT_EQ(hier::Get(marked, hier::cntr::kReprocess), c.wordAfter);
    }
  }
  EXPECT_TRUE(inside);
  EXPECT_EQ(reprocessed, c.reprocessed);
  EXPECT_EQ(hier::Get(marked, hier::cntr::kReprocess), 0);
  EXPECT_EQ(hier::Get(marked, hier::cntr::kFrameStatus), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, MarkDuringACall,
    ::testing::Values(
        // Reprocessed by the first update, which takes the first mark, and again by the second.
        MarkCase{"Reprocessing", "smeo_conn_reprocess", false, false, 1, 2},
        MarkCase{"SolverSettings", "smeo_ineoconv_cb", false, false, 1, 2},
        MarkCase{"Problems", "smeo_show_problems", false, false, 1, 2},
        // Marked again before the reprocessing of the first update, which takes both.
        MarkCase{"ConnectionsBefore", "smeo_updateconn", false, false, 0, 1},
        MarkCase{"Aliases", "smeo_inalias_c", false, false, 0, 1},
        MarkCase{"GlobalParameters", "smeo_addglobalparms", false, false, 0, 1},
        // The top's mark, made while its global objects are added: reprocessed at the
        // end of the first update.
        MarkCase{"TopWhileGlobalParametersAreAdded", "smeo_addglobalparms", false, true, 0, 1},
        MarkCase{"TopWhileReactionsAreAdded", "smeo_addvelmorarxns", false, true, 0, 1},
        // B3's removal takes B1's first mark.
        MarkCase{"Removal", "smeo_deleteblks", true, false, 1, 1},
        MarkCase{"RemovalsCleanUp", "CleanupCustomRxn", true, false, 1, 1},
        MarkCase{"RemovalsConnectionsReapplied", "smeo_conn_reapply", true, false, 1, 1},
        MarkCase{"RemovalsConnectionsUnapplied", "smeo_conn_unapply", true, false, 0, 0}),
    [](const auto& info) { return std::string(info.param.what); });

// An edit or an addition step that sends A's blocks (B2, edited by a manual update at
// level 2, or added) takes A's mark as its call goes out: no reprocessing goes out
// for that mark. A mark made while the step's call is out stands, and the
// reprocessing at the end of the same update sends it, once.
struct StepTakesCase {
  const char* what;
  const char* function;  // the step's
  int64_t state, level;  // B2's state, and the updates' level
  bool marksInside;      // B1 is marked again inside the step's call
};
void PrintTo(const StepTakesCase& c, std::ostream* os) { *os << c.what; }

class StepTakesTheMark : public MarkFixture, public ::testing::WithParamInterface<StepTakesCase> {};

TEST_P(StepTakesTheMark, AndNoReprocessingGoesOutForIt) {
  const StepTakesCase& c = GetParam();
  SetState(b[1], c.state);
  bool inside = false;
  vxsib::SetHook(c.function, [&] {
    if (inside) return;
    inside = true;
    EXPECT_EQ(hier::Get(a, hier::cntr::kReprocess), 0) << "taken as the call went out";
    EXPECT_EQ(hier::Get(a, hier::cntr::kFrameStatus), 1);
    if (c.marksInside) {
      EXPECT_EQ(kxBlkHdr_MarkAction(b[0], 7, 0), 0);
    }
  });
  std::size_t reprocessed = 0;
  for (int update = 1; update <= 4; ++update) {
    SCOPED_TRACE(update);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, c.level, 1), 0);
    reprocessed += Reprocessed(kFrameA);
  }
  EXPECT_TRUE(inside);
  EXPECT_EQ(State(b[1]), 3);
  EXPECT_EQ(reprocessed, c.marksInside ? 1u : 0u);
  EXPECT_EQ(hier::Get(a, hier::cntr::kReprocess), 0);
  EXPECT_EQ(hier::Get(a, hier::cntr::kFrameStatus), 1);
}

INSTANTIATE_TEST_SUITE_P(Steps, StepTakesTheMark,
                         ::testing::Values(StepTakesCase{"Edit", "smeo_editblocks", 5, 2, false},
                                           StepTakesCase{"EditMarkedInside", "smeo_editblocks", 5, 2, true},
                                           StepTakesCase{"Addition", "smeo_addvelmorablks", 2, 1, false},
                                           StepTakesCase{"AdditionMarkedInside", "smeo_addvelmorablks", 2, 1, true}),
                         [](const auto& info) { return std::string(info.param.what); });

// A call that takes the mark raises, or the thread ends in it (a cancellation,
// pthread_exit): it was not sent, and the mark is given back (whether or not the
// call marked the container again), so that the next update takes it: A's by its
// reprocessing, the top's by the global objects' additions.
enum class Way { kRaises, kCancelled, kExits };
struct RaiseCase {
  const char* what;
  const char* function;
  bool inRemoval;
  bool topBlock;
  bool marksAgain;
  Way way = Way::kRaises;
};
void PrintTo(const RaiseCase& c, std::ostream* os) { *os << c.what; }

[[noreturn]] void EndThread(Way way) { acptest::EndThisThread(way == Way::kCancelled); }

class TakingCallDoesNotReturn : public MarkFixture, public ::testing::WithParamInterface<RaiseCase> {};

TEST_P(TakingCallDoesNotReturn, GivesTheMarkBack) {
  const RaiseCase& c = GetParam();
  const int64_t marked = c.topBlock ? top : a;
  // The top's mark, to be taken by the global objects' additions.
  if (c.topBlock) {
    EXPECT_EQ(kxBlkHdr_MarkAction(t1, 7, 0), 0);
  }
  const std::vector<int64_t> before{hier::Get(marked, hier::cntr::kFrameStatus),
                                    hier::Get(marked, hier::cntr::kReprocess)};
  // The mark is made in a frame of its own, which has returned before the thread
  // ends (the frames an end unwinds keep the address sanitizer's poison).
  const auto markAgain = [&] {
    vxsib::SetHook(c.function, nullptr);
    if (c.marksAgain) kxBlkHdr_MarkAction(c.topBlock ? t1 : b[0], 7, 0);
  };
  vxsib::SetHook(c.function, [&] {
    markAgain();
    if (c.way == Way::kRaises) throw std::runtime_error("raised by a sibling");
    EndThread(c.way);
  });
  const auto call = [&] {
    if (c.inRemoval)
      kxBlkHdr_MarkAction(b[2], 5, 0);
    else
      kxHier_CntrEOUpdateMan(0, 0, 1, 1);
  };
  if (c.way == Way::kRaises) {
    EXPECT_THROW(call(), std::runtime_error);
  } else {
    EXPECT_EQ(acptest::EndedInside(call), c.way == Way::kCancelled ? PTHREAD_CANCELED : &acptest::g_threadExitValue);
  }
  EXPECT_EQ((std::vector<int64_t>{hier::Get(marked, hier::cntr::kFrameStatus),
                                  hier::Get(marked, hier::cntr::kReprocess)}),
            before);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  if (c.topBlock) {
    EXPECT_EQ(CountOf("smeo_addglobalparms"), 1u);
  } else {
    EXPECT_EQ(Reprocessed(kFrameA), 1u);
  }
  EXPECT_EQ(hier::Get(marked, hier::cntr::kReprocess), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, TakingCallDoesNotReturn, ::testing::ValuesIn([] {
      std::vector<RaiseCase> rows;
      for (Way way : {Way::kRaises, Way::kCancelled, Way::kExits})
        for (RaiseCase c : {RaiseCase{"Reprocessing", "smeo_conn_reprocess", false, false, false},
                            RaiseCase{"ReprocessingMarkedAgain", "smeo_conn_reprocess", false, false, true},
                            RaiseCase{"Removal", "smeo_deleteblks", true, false, false},
                            RaiseCase{"RemovalMarkedAgain", "smeo_deleteblks", true, false, true},
                            RaiseCase{"GlobalParameters", "smeo_addglobalparms", false, true, false},
                            RaiseCase{"GlobalParametersMarkedAgain", "smeo_addglobalparms", false, true, true}}) {
          c.way = way;
          rows.push_back(c);
        }
      return rows;
    }()),
    [](const auto& info) {
      const Way way = info.param.way;
      const char* ends = way == Way::kRaises ? "_Raises" : way == Way::kCancelled ? "_Cancelled" : "_Exits";
      return std::string(info.param.what) + ends;
    });

// ---- a block's words: an excluded block whose change is tried later -------------------

// A block's EO state and pending action.
using Reading = std::pair<int64_t, int64_t>;

// Y, alone in container A, starts in a state with a pending action, is marked (each
// action without the update flag), and a manual update runs in which Y's calls of
// the functions named answer `code` (every other answer 0). Then every answer is 0
// and three manual level-2 updates run. A change of an excluded block tried later
// leaves it parked excluded with its inclusion asked (8, pending 1): included, it
// reads parked in the EO form (4), as a block in the form whose change was tried
// later does, and never current (3) while its change did not go out. (It once read 7
// after the "try later", and 3 once included: the change never went out again, and
// nothing asked for it.)
struct TriedLaterCase {
  const char* what;
  int64_t state, pending;
  std::vector<int64_t> marks;
  int64_t manual, level;               // the first update
  std::vector<const char*> answering;  // Y's calls answering `code` in the first update
  int32_t code;
  Reading after, end;  // Y after the first update, and after the three more
  std::string sent;    // what went out for Y, in order (SentOrder)
};
void PrintTo(const TriedLaterCase& c, std::ostream* os) { *os << c.what; }

class ExcludedChangeTriedLater : public EoTest, public ::testing::WithParamInterface<TriedLaterCase> {};

TEST_P(ExcludedChangeTriedLater, ReadsParkedOnceIncluded) {
  const TriedLaterCase& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, c.state);
  SetPending(y, c.pending);
  for (int64_t action : c.marks) EXPECT_EQ(kxBlkHdr_MarkAction(y, action, 0), 0);
  for (const char* f : c.answering) vxsib::SetResult(f, static_cast<int32_t>(y), c.code);
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, c.level, c.manual), 0);
  EXPECT_EQ(Reading(State(y), Pending(y)), c.after) << "after the first update";
  for (const char* f : c.answering) vxsib::SetResult(f, static_cast<int32_t>(y), 0);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    // Current only once its change went out: here, never but in the rows whose
    // change goes out with the inclusion.
    if (c.end.first != 3) {
      EXPECT_NE(State(y), 3) << "update " << k;
    }
  }
  EXPECT_EQ(Reading(State(y), Pending(y)), c.end);
  EXPECT_EQ(SentOrder(y, "Y"), c.sent);
  EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(y)), StandingOf(State(y)));
}

constexpr const char* kEdits = "smeo_editblocks";
constexpr const char* kIncludes = "smeo_includeblks";
constexpr const char* kUpdates = "smeo_updateblocks";

INSTANTIATE_TEST_SUITE_P(
    Rows, ExcludedChangeTriedLater,
    ::testing::Values(
        // Excluded (13), marked with action 1 (edit and inclusion asked), its edit
        // tried later: parked (8, its inclusion asked), included by the same update,
        // parked in the form.
        TriedLaterCase{"ExcludedMarkedStructuralLevel1", 13, 0, {1}, 1, 1, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"ExcludedMarkedStructuralLevel2", 13, 0, {1}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        // Its inclusion tried later too: included by the next manual update.
        TriedLaterCase{"ExcludedMarkedStructuralBothTriedLater", 13, 0, {1}, 1, 1, {kEdits, kIncludes}, 20, {8, 1},
                       {4, 0}, "EII"},
        // An edit to make (9) with any other pending action that leaves it so.
        TriedLaterCase{"EditToMake", 9, 0, {}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"EditToMakePending2", 9, 2, {}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"EditToMakePending3", 9, 3, {}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"EditToMakePending5", 9, 5, {}, 1, 1, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"EditToMakeBothTriedLater", 9, 0, {}, 1, 2, {kEdits, kIncludes}, 20, {8, 1}, {4, 0}, "EII"},
        // Excluded and current (7) or parked (8), marked with action 1.
        TriedLaterCase{"IncludedAskedMarkedStructural", 7, 0, {1}, 1, 1, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        TriedLaterCase{"ParkedExcludedMarkedStructural", 8, 0, {1}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "EI"},
        // A value change (10): its inclusion and its update tried later, the next
        // manual update includes it.
        TriedLaterCase{"ExcludedMarkedValueBothTriedLater", 13, 0, {2}, 1, 1, {kIncludes, kUpdates}, 20, {8, 1},
                       {4, 0}, "IUI"},
        TriedLaterCase{"IncludedAskedMarkedValueBothTriedLater", 7, 0, {2}, 1, 2, {kIncludes, kUpdates}, 20, {8, 1},
                       {4, 0}, "IUI"},
        // Its update alone tried later: included first, parked in the form.
        TriedLaterCase{"ExcludedMarkedValueUpdateTriedLater", 13, 0, {2}, 1, 1, {kUpdates}, 20, {4, 1}, {4, 0}, "IU"},
        // The same change of a block in the form: parked at 4.
        TriedLaterCase{"InTheFormEditTriedLater", 5, 0, {}, 1, 2, {kEdits}, 20, {4, 1}, {4, 0}, "E"},
        // Parked excluded with its inclusion asked (8, pending 1): an automatic
        // update or a manual one at level 0 leaves it so; a failed inclusion keeps
        // it asked; a value change marked on it goes out as an edit with the
        // inclusion (current).
        TriedLaterCase{"ParkedAutomatic", 8, 1, {}, 0, 2, {}, 0, {8, 1}, {4, 0}, "I"},
        TriedLaterCase{"ParkedManualLevel0", 8, 1, {}, 1, 0, {}, 0, {8, 1}, {4, 0}, "I"},
        TriedLaterCase{"ParkedInclusionFails", 8, 1, {}, 1, 1, {kIncludes}, 6, {8, 1}, {4, 0}, "II"},
        TriedLaterCase{"ParkedInclusionTriedLater", 8, 1, {}, 1, 1, {kIncludes}, 20, {8, 1}, {4, 0}, "II"},
        TriedLaterCase{"ParkedMarkedValue", 8, 1, {2}, 1, 1, {}, 0, {3, 0}, {3, 0}, "EI"},
        // Parked and excluded with nothing asked (8), or excluded by an exclusion
        // with a "try later" left (13, 1): no inclusion.
        TriedLaterCase{"ParkedNothingAsked", 8, 0, {}, 1, 2, {}, 0, {8, 0}, {8, 0}, ""},
        // An inclusion tried later (7, pending 1) parks the block as a change does:
        // an edit marked next (action 1) merges into the "try later" and does not
        // go out, so the block reads parked once included, never current.
        TriedLaterCase{"InclusionTriedLater", 7, 1, {}, 1, 1, {}, 0, {4, 1}, {4, 0}, "I"},
        TriedLaterCase{"InclusionTriedLaterMarkedStructural", 7, 1, {1}, 1, 2, {}, 0, {4, 1}, {4, 0}, "I"},
        TriedLaterCase{"ExcludedTriedLater", 13, 1, {}, 1, 2, {}, 0, {8, 0}, {8, 0}, ""}),
    [](const auto& info) { return std::string(info.param.what); });

// ---- a block's words: the engine's word inside the call that carries the block ----------

// Y, alone in container A, in a state with a pending action; a manual level-2 update
// of A sends Y to one step, and inside that call Y is marked (without the update
// flag; actions 6 and 8, the engine saying the EO form lost Y, told to the vxsync
// double), or A's synchronization is reset (kReset, the double told the form the
// states then say). The call answers `answer` for Y. What the answer says of the
// form is what Y reads, whatever the engine said while the call was out: success
// is written on the words Y was sent with (the pending action the marks left
// stays), a failure writes 11; "try later" says nothing of the form, and leaves
// the engine's word. Then every answer is 0 and three more manual updates run:
// nothing goes out that does not fit the form (an addition of a block it holds,
// an exclusion answered 0 taken for "not in the form"). (Only an addition answered
// 0 once stood against the engine's word: an inclusion, an edit or a value change
// answered 0 read 16 and the block was added again while the form held it, and an
// exclusion answered 0 after action 6 read 0.)
constexpr int64_t kReset = -1;
struct EngineWordCase {
  const char* what;
  int64_t state, pending;
  const char* function;  // the call that carries Y
  int include;           // smeo_includeblks: 1 the inclusion, 0 the exclusion; -1 another
  std::vector<int64_t> marks;
  int32_t answer;
  Reading after, end;
  std::string sent;
};
void PrintTo(const EngineWordCase& c, std::ostream* os) { *os << c.what; }

class EngineWordInsideACall : public EoTest, public ::testing::WithParamInterface<EngineWordCase> {};

TEST_P(EngineWordInsideACall, TheAnswerSaysWhatTheFormHolds) {
  const EngineWordCase& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, c.state);
  SetPending(y, c.pending);
  if (c.answer != 0) vxsib::SetResult(c.function, static_cast<int32_t>(y), c.answer);
  bool marked = false;
  vxsib::SetHook(c.function, [&] {
    if (marked) return;
    if (c.include >= 0 && vxeo::TraceOf(c.function).back().ints.at(2) != c.include) return;
    marked = true;
    for (int64_t action : c.marks) {
      if (action == kReset) {
        kxHier_ResetSync(a, 0);
        TellFormFromStates(a);
      } else {
        EXPECT_EQ(MarkAction(y, action, 0), 0);
      }
    }
  });
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  ASSERT_TRUE(marked);
  vxsib::SetHook(c.function, {});
  vxsib::SetResult(c.function, static_cast<int32_t>(y), 0);
  EXPECT_EQ(Reading(State(y), Pending(y)), c.after) << "after the update";
  // The status posted for Y tells the state it reads ("try later" posts none).
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries())
    if (e.name == "Y") posted.push_back(e.state);
  if (c.answer < 15) {
    ASSERT_FALSE(posted.empty());
    EXPECT_EQ(posted.back(), State(y));
  }
  for (int k = 0; k < 3; ++k) EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_EQ(Reading(State(y), Pending(y)), c.end);
  EXPECT_EQ(SentOrder(y, "Y"), c.sent);
  if (vxsib::FormOf(static_cast<int32_t>(y)) != vxsib::Standing::kUnknown) {
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(y)), StandingOf(State(y)));
  }
}

constexpr const char* kAdds = "smeo_addvelmorablks";

INSTANTIATE_TEST_SUITE_P(
    Rows, EngineWordInsideACall,
    ::testing::Values(
        // Answered 0: the block reads where the request took it.
        EngineWordCase{"InclusionAction8", 7, 0, kIncludes, 1, {8}, 0, {3, 0}, {3, 0}, "I"},
        EngineWordCase{"InclusionAction6", 7, 0, kIncludes, 1, {6}, 0, {3, 0}, {3, 0}, "I"},
        EngineWordCase{"ExclusionAction8", 3, 4, kIncludes, 0, {8}, 0, {13, 0}, {13, 0}, "X"},
        EngineWordCase{"ExclusionOfParkedAction8", 4, 4, kIncludes, 0, {8}, 0, {13, 0}, {13, 0}, "X"},
        EngineWordCase{"ExclusionAction6", 3, 4, kIncludes, 0, {6}, 0, {13, 0}, {13, 0}, "X"},
        EngineWordCase{"ExclusionOfParkedAction6", 4, 4, kIncludes, 0, {6}, 0, {13, 0}, {13, 0}, "X"},
        EngineWordCase{"EditAction8", 5, 0, kEdits, -1, {8}, 0, {3, 0}, {3, 0}, "E"},
        EngineWordCase{"UpdateAction8", 6, 0, kUpdates, -1, {8}, 0, {3, 0}, {3, 0}, "U"},
        EngineWordCase{"AdditionAction6", 2, 0, kAdds, -1, {6}, 0, {3, 0}, {3, 0}, "A"},
        EngineWordCase{"AdditionAction8", 2, 0, kAdds, -1, {8}, 0, {3, 0}, {3, 0}, "A"},
        // A value change marked before the engine's word stays asked.
        EngineWordCase{"InclusionValueChangeThenAction8", 7, 0, kIncludes, 1, {2, 8}, 0, {3, 2}, {3, 0}, "IU"},
        // A reset of the synchronization made meanwhile, likewise.
        EngineWordCase{"InclusionReset", 7, 0, kIncludes, 1, {kReset}, 0, {3, 0}, {3, 0}, "I"},
        EngineWordCase{"EditReset", 5, 0, kEdits, -1, {kReset}, 0, {3, 0}, {3, 0}, "E"},
        // "Try later" says nothing of the form: the engine's word stands (8: added
        // again; 6: out of the form, nothing asked).
        EngineWordCase{"ExclusionTriedLaterAction8", 3, 4, kIncludes, 0, {8}, 20, {16, 0}, {3, 0}, "XA"},
        EngineWordCase{"ExclusionTriedLaterAction6", 3, 4, kIncludes, 0, {6}, 20, {0, 0}, {0, 0}, "X"},
        EngineWordCase{"InclusionTriedLaterAction8", 7, 0, kIncludes, 1, {8}, 20, {16, 0}, {3, 0}, "IA"},
        EngineWordCase{"EditTriedLaterAction8", 5, 0, kEdits, -1, {8}, 20, {16, 0}, {3, 0}, "EA"},
        // A failure writes 11 (its standing unknown to both); a failed inclusion says
        // nothing of the form.
        EngineWordCase{"ExclusionFailsAction8", 3, 4, kIncludes, 0, {8}, 6, {11, 0}, {11, 0}, "X"},
        EngineWordCase{"ExclusionFailsAction6", 3, 4, kIncludes, 0, {6}, 6, {11, 0}, {11, 0}, "X"},
        EngineWordCase{"EditFailsAction8", 5, 0, kEdits, -1, {8}, 9, {11, 0}, {11, 0}, "E"},
        EngineWordCase{"InclusionFailsAction8", 7, 0, kIncludes, 1, {8}, 6, {16, 0}, {3, 0}, "IA"}),
    [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace words
}  // namespace eotest
