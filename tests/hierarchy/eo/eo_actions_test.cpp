// EO actions, states and step flags: marking, classification, pass selection,
// step-list insertion and the consistency check of the pass tables.
#include <gmock/gmock.h>

#include <cstdio>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"

namespace eotest {
namespace {

using StepFlagsFn = int32_t (*)(int64_t, int64_t, int64_t);
using SelectPassFn = int64_t (*)(int64_t, int64_t, int64_t, const int32_t*, int64_t*, int64_t*);
using InsertByPassFn = void (*)(int32_t, int32_t, int64_t*, int32_t*, int32_t*);
using CheckPassOrderFn = void (*)(const int32_t*, int64_t, int64_t);
using CheckProcTablesFn = void (*)();

StepFlagsFn StepFlags() { return Internal<StepFlagsFn>("kxBlkHdr_EOStepFlags"); }

// New pending action by marking action (row) and current pending action.
constexpr int64_t kMark[6][6] = {
    {0, 0, 0, 0, 0, 0}, {3, 1, 3, 3, 3, 3}, {2, 3, 2, 3, 2, 2},
    {0, 4, 4, 4, 4, 4}, {5, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 3},
};

// New EO state by state (row) and pending action.
constexpr int64_t kTransition[17][6] = {
    {0, 1, 2, 2, 0, 0},       {1, 1, 2, 2, 13, 1},     {2, 1, 2, 2, 13, 2},
    {3, 4, 6, 5, 13, 3},      {4, 4, 5, 5, 13, 4},     {5, 4, 5, 5, 13, 5},
    {6, 4, 6, 5, 13, 6},      {7, 8, 10, 9, 13, 7},    {8, 8, 9, 9, 13, 8},
    {9, 8, 9, 9, 13, 9},      {10, 8, 10, 9, 13, 10},  {11, 1, 11, 2, 11, 11},
    {12, 12, 12, 12, 12, 12}, {13, 8, 10, 9, 13, 13},  {14, 4, 6, 5, 13, 14},
    {15, 4, 6, 5, 13, 15},    {2, 2, 2, 16, 2, 2},
};

class ActionsTest : public EoTest {};

TEST_F(ActionsTest, MarkActionFollowsTheTableForEveryActionAndPendingAction) {
  int64_t b = AddBlock(top, "F1", 8);
  for (int64_t action = 0; action <= 5; ++action) {
    for (int64_t pending = 0; pending <= 5; ++pending) {
      SetState(b, 0);
      SetPending(b, pending);
      EXPECT_EQ(kxBlkHdr_MarkAction(b, action, 0), 0) << action << "," << pending;
      EXPECT_EQ(Pending(b), kMark[action][pending]) << "action " << action << " pending " << pending;
      EXPECT_EQ(State(b), 0);
    }
  }
  EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
}

TEST_F(ActionsTest, MarkActionFortranFormTakesReferences) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t action = 4, update = 0;
  EXPECT_EQ(KXBLKHDR_MARKACTION_F(&b, &action, &update), 0);
  EXPECT_EQ(Pending(b), 5);
}

TEST_F(ActionsTest, MarkActionOnItemWithoutPendingAction) {
  int64_t b = AddBlock(top, "B1", 1);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 3, 1), 0);  // nothing changes, so no update
  EXPECT_EQ(Pending(b), 0);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 4, 0), 0);  // a change, but no update asked for
  EXPECT_EQ(Pending(b), 5);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
  SetPending(b, 0);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 4, 1), 0);  // a change with update: the update runs
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 4u);
}

TEST_F(ActionsTest, MarkActionsSixSevenEight) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 7);
  SetPending(b, 3);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 6, 1), 0);
  EXPECT_EQ(State(b), 0);
  EXPECT_EQ(Pending(b), 0);

  EXPECT_EQ(kxBlkHdr_MarkAction(b, 7, 1), 0);
  EXPECT_EQ(hier::Get(sub, 13), 1);
  EXPECT_EQ(hier::Get(sub, 12), 2);
  EXPECT_EQ(hier::Get(top, 13), 0);

  SetPending(b, 2);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 8, 1), 0);
  EXPECT_EQ(State(b), 16);
  EXPECT_EQ(Pending(b), 2);
}

TEST_F(ActionsTest, MarkActionRejectsBadActionsAndDetachedHeaders) {
  int64_t b = AddBlock(top, "B1", 1);
  SetPending(b, 2);
  for (int64_t action : {-1, 9, 100}) {
    EXPECT_EQ(kxBlkHdr_MarkAction(b, action, 1), 9) << action;
    EXPECT_EQ(Pending(b), 2);
  }
  EXPECT_EQ(kxBlkHdr_MarkAction(0, 1, 0), 1);
  EXPECT_EQ(kxBlkHdr_MarkAction(LooseHeader(), 1, 0), 1);
  // A stored pending action outside the table is left as it is.
  SetPending(b, 9);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 1, 1), 0);
  EXPECT_EQ(Pending(b), 9);
}

TEST_F(ActionsTest, MarkActionFiveRemovesAnItemInTheEOForm) {
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 5);
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 5, 0), 0);
  EXPECT_EQ(State(b), 2);
  auto del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"B1"});
  // In state 2 or below nothing is removed.
  vxeo::TraceClear();
  EXPECT_EQ(kxBlkHdr_MarkAction(b, 5, 0), 0);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
}

TEST_F(ActionsTest, MarkActionOnStreamsUsesTheExclusionTest) {
  int64_t feed = AddBlock(top, "FEED", 15);  // no ends, not flagged: eligible
  int64_t dollar = AddBlock(top, "$S", 15);   // no ends, name with "$": not eligible
  int64_t gone = AddBlock(top, "S3", 15);     // source in another container: removed
  int64_t sub = AddCntr(top, "SUB");
  int64_t src = AddBlock(sub, "B1", 1);
  SetEnds(gone, src, 0);
  SetState(gone, 5);
  SetPending(gone, 2);

  EXPECT_EQ(kxBlkHdr_MarkAction(feed, 1, 0), 0);
  EXPECT_EQ(Pending(feed), 3);
  EXPECT_EQ(kxBlkHdr_MarkAction(dollar, 1, 0), 1);
  EXPECT_EQ(Pending(dollar), 0);
  EXPECT_EQ(kxBlkHdr_MarkAction(dollar, 2, 0), 1);
  EXPECT_EQ(Pending(dollar), 0);

  EXPECT_EQ(kxBlkHdr_MarkAction(gone, 1, 0), 1);
  // The removal is recorded where it is sent: out of the EO form, nothing pending.
  EXPECT_EQ(Pending(gone), 0);
  EXPECT_EQ(State(gone), 0);
  auto del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"S3"});
}

TEST_F(ActionsTest, MarkActionOnAContainer) {
  int64_t sub = AddCntr(top, "SUB");
  vxsib::SetNamedAnswer("smeo_blkfind", "SUB", 1);
  kxHier_CntrSetFrame(top, 77);
  EXPECT_EQ(kxBlkHdr_MarkAction(sub, 5, 1), 0);
  auto find = Calls("smeo_blkfind");
  ASSERT_EQ(find.size(), 1u);
  EXPECT_EQ(find[0].ints, std::vector<int64_t>{77});
  EXPECT_EQ(find[0].texts, std::vector<std::string>{"SUB"});
  auto del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].ints, (std::vector<int64_t>{77, 1}));
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"SUB"});

  vxeo::TraceClear();
  vxsib::SetNamedAnswer("smeo_blkfind", "SUB", 0);
  EXPECT_EQ(kxBlkHdr_MarkAction(sub, 5, 1), 0);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);

  EXPECT_EQ(kxBlkHdr_MarkAction(sub, 7, 0), 0);
  EXPECT_EQ(hier::Get(sub, 13), 1);
  EXPECT_EQ(hier::Get(sub, 12), 2);
  EXPECT_EQ(kxBlkHdr_MarkAction(sub, 3, 1), 0);  // any other action: nothing
}

TEST_F(ActionsTest, MarkActionFiveOnAContainerGoesByItsEOName) {
  // Two processed types share the name, and the any-type lookup finds another
  // entry first: the container leaves its parent's EO form as HIER_X.
  AddBlock(top, "X", 8);
  AddBlock(top, "X", 15);
  int64_t sub = AddCntr(top, "X");
  char name[KXHIER_EONAME_BUFFER];
  kxHier_UnclashBlkName(sub, name);
  vxsib::SetAnswer("smeo_blkfind", 1);
  vxeo::TraceClear();
  EXPECT_EQ(kxBlkHdr_MarkAction(sub, 5, 0), 0);
  EXPECT_EQ(Calls("smeo_blkfind")[0].texts, std::vector<std::string>{name});
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{name});
  EXPECT_EQ(std::string(name), "HIER_X");
}

TEST_F(ActionsTest, MarkActionFiveOnTheTopContainerDoesNothing) {
  vxsib::SetAnswer("smeo_blkfind", 1);
  hier::Set(top, 12, 2);
  hier::Set(top, 13, 1);
  EXPECT_EQ(kxBlkHdr_MarkAction(top, 5, 1), 0);
  EXPECT_THAT(Flow(), ::testing::IsEmpty());
  EXPECT_EQ(hier::Get(top, 12), 2);
  EXPECT_EQ(hier::Get(top, 13), 1);
}

// ---- classification -------------------------------------------------------------

TEST_F(ActionsTest, ClassificationMovesEveryStateByTheTransitionTable) {
  int64_t b = AddBlock(top, "F1", 8);
  for (int64_t state = 0; state <= 16; ++state) {
    for (int64_t pending = 0; pending <= 5; ++pending) {
      SetState(b, state);
      SetPending(b, pending);
      StepFlags()(b, 0, 0);
      // An exclusion asked of a block the EO form does not hold is classified as
      // no request: one waiting to be added (2, 16) keeps it pending for once it
      // is added; one parked out of the form (1) uses it up.
      const bool out = pending == 4 && (state == 1 || state == 2 || state == 16);
      // An excluded block whose inclusion or change was tried later (7 to 10 with
      // pending 1) is parked excluded with its inclusion still asked (8, pending 1).
      const bool parkedChange = pending == 1 && state >= 7 && state <= 10;
      EXPECT_EQ(State(b), out ? kTransition[state][0] : kTransition[state][pending])
          << "state " << state << " pending " << pending;
      EXPECT_EQ(Pending(b), out && state != 1 ? 4 : parkedChange ? 1 : 0);
    }
  }
}

struct FlagRow {
  int64_t state, pending, manual, level;
  int32_t flags;
  int64_t stateAfter;
  int64_t pendingAfter = 0;
};

class FlagsTest : public EoTest, public ::testing::WithParamInterface<FlagRow> {};

TEST_P(FlagsTest, StepFlags) {
  const FlagRow& r = GetParam();
  int64_t b = AddBlock(top, "F1", 8);
  SetState(b, r.state);
  SetPending(b, r.pending);
  EXPECT_EQ(StepFlags()(b, r.manual, r.level), r.flags);
  EXPECT_EQ(State(b), r.stateAfter);
  EXPECT_EQ(Pending(b), r.pendingAfter);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, FlagsTest,
    ::testing::Values(
        // manual, level 1: the manual table for states 0-2 and 7-13
        FlagRow{2, 0, 1, 1, 0x01, 2}, FlagRow{7, 0, 1, 1, 0x02, 7}, FlagRow{9, 0, 1, 1, 0x12, 9},
        FlagRow{10, 0, 1, 1, 0x0A, 10}, FlagRow{0, 0, 1, 1, 0, 0}, FlagRow{1, 0, 1, 1, 0, 1},
        FlagRow{8, 0, 1, 1, 0, 8}, FlagRow{11, 0, 1, 1, 0, 11}, FlagRow{13, 0, 1, 1, 0, 13},
        FlagRow{5, 0, 1, 1, 0, 5}, FlagRow{6, 0, 1, 1, 0, 6}, FlagRow{3, 0, 1, 1, 0, 3},
        // automatic, level 1: the automatic table for states 3-6, 14, 15
        FlagRow{3, 0, 0, 1, 0x04, 3}, FlagRow{4, 0, 0, 1, 0x04, 4}, FlagRow{5, 0, 0, 1, 0x04, 5},
        FlagRow{6, 0, 0, 1, 0x04, 6}, FlagRow{14, 0, 0, 1, 0, 14}, FlagRow{15, 0, 0, 1, 0, 15},
        FlagRow{2, 0, 0, 1, 0, 2}, FlagRow{9, 0, 0, 1, 0, 9},
        // level 0: only exclusions and EO-only requests
        FlagRow{2, 0, 1, 0, 0, 2}, FlagRow{3, 0, 0, 0, 0, 3}, FlagRow{16, 0, 0, 0, 0, 2},
        // level 2
        FlagRow{2, 0, 1, 2, 0x01, 2}, FlagRow{5, 0, 0, 2, 0x04, 5}, FlagRow{16, 0, 0, 2, 0, 2},
        FlagRow{16, 3, 0, 2, 0x04, 2}, FlagRow{16, 3, 1, 2, 0x04, 2}, FlagRow{16, 3, 0, 1, 0, 16},
        FlagRow{5, 0, 1, 2, 0x10, 5}, FlagRow{6, 0, 1, 2, 0x08, 6}, FlagRow{3, 2, 1, 2, 0x08, 6},
        FlagRow{3, 3, 1, 2, 0x10, 5}, FlagRow{9, 0, 1, 2, 0x12, 9}, FlagRow{7, 0, 1, 2, 0x02, 7},
        // pending exclusion: the exclusion flag whatever the level, then stop
        FlagRow{3, 4, 0, 0, 0x80, 13}, FlagRow{3, 4, 1, 2, 0x80, 13}, FlagRow{6, 4, 0, 1, 0x80, 13},
        FlagRow{4, 4, 1, 1, 0x80, 13}, FlagRow{5, 4, 0, 2, 0x80, 13}, FlagRow{7, 4, 1, 2, 0, 13},
        // an exclusion of a block not added yet waits for the addition
        FlagRow{2, 4, 1, 1, 0x01, 2, 4}, FlagRow{2, 4, 0, 1, 0, 2, 4}, FlagRow{1, 4, 1, 2, 0, 1, 0},
        FlagRow{16, 4, 1, 1, 0x01, 2, 4},
        // states 14 and 15 are in the EO form, as 3: the exclusion is sent
        FlagRow{14, 4, 0, 0, 0x80, 13}, FlagRow{15, 4, 1, 2, 0x80, 13},
        FlagRow{0, 4, 1, 2, 0, 0},
        // pending EO-only: the EO-only flag by the state before, then the others
        FlagRow{3, 5, 0, 0, 0x40, 3}, FlagRow{3, 5, 0, 1, 0x44, 3}, FlagRow{3, 5, 1, 2, 0x40, 3},
        FlagRow{4, 5, 0, 1, 0x04, 4}, FlagRow{14, 5, 0, 1, 0, 14}, FlagRow{16, 5, 1, 1, 0x01, 2},
        // state 12 is final and yields nothing
        FlagRow{12, 0, 1, 2, 0, 12}, FlagRow{12, 1, 0, 1, 0, 12}, FlagRow{12, 2, 1, 1, 0, 12},
        FlagRow{12, 3, 0, 2, 0, 12}, FlagRow{12, 4, 1, 2, 0, 12}, FlagRow{12, 5, 0, 2, 0, 12},
        // pending 1 and 11
        FlagRow{11, 1, 1, 1, 0, 1}, FlagRow{11, 3, 1, 1, 0x01, 2}, FlagRow{13, 1, 1, 1, 0, 8},
        // an excluded block whose change was tried later: parked, its inclusion asked
        // of a manual update at level 1 or 2 (one excluded by an exclusion, 13, and a
        // parked block excluded, 8 with no pending action, ask none)
        FlagRow{8, 1, 1, 1, 0x02, 8, 1}, FlagRow{8, 1, 1, 2, 0x02, 8, 1}, FlagRow{9, 1, 1, 1, 0x02, 8, 1},
        FlagRow{10, 1, 1, 2, 0x02, 8, 1}, FlagRow{8, 1, 1, 0, 0, 8, 1}, FlagRow{8, 1, 0, 1, 0, 8, 1},
        FlagRow{8, 1, 0, 2, 0, 8, 1}, FlagRow{8, 5, 1, 1, 0, 8}, FlagRow{8, 2, 1, 1, 0x12, 9}));

TEST_F(ActionsTest, ClassificationOfDetachedAndBadRecords) {
  EXPECT_EQ(StepFlags()(0, 1, 2), 0x01);
  EXPECT_EQ(StepFlags()(LooseHeader(), 1, 2), 0x01);
  int64_t sub = AddCntr(top, "SUB");
  EXPECT_EQ(StepFlags()(sub, 1, 2), 0);
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 17);
  SetPending(b, 2);
  EXPECT_EQ(StepFlags()(b, 1, 2), 0);
  EXPECT_EQ(State(b), 17);
  EXPECT_EQ(Pending(b), 2);
  SetState(b, 3);
  SetPending(b, 6);
  EXPECT_EQ(StepFlags()(b, 1, 2), 0);
  EXPECT_EQ(State(b), 3);
  EXPECT_EQ(Pending(b), 6);
}

TEST_F(ActionsTest, ClassificationRemovesAStreamThatLeftTheEOModel) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t src = AddBlock(sub, "B1", 1);
  int64_t s = AddBlock(top, "S1", 15);
  SetEnds(s, src, 0);
  SetState(s, 5);
  SetPending(s, 2);
  EXPECT_EQ(StepFlags()(s, 1, 2), 0);
  EXPECT_EQ(State(s), 0);
  EXPECT_EQ(Pending(s), 2);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
  // In state 0 the same stream is only not eligible and classifies as usual.
  EXPECT_EQ(StepFlags()(s, 1, 2), 0x01);
  EXPECT_EQ(State(s), 2);
}

// ---- pass selection ----------------------------------------------------------------

struct SelectRow {
  int64_t pass, mode;
  std::vector<int32_t> types;
  int64_t first, end;
};

class SelectPassTest : public EoTest, public ::testing::WithParamInterface<SelectRow> {};

TEST_P(SelectPassTest, SelectsTheRunOfAPass) {
  const SelectRow& r = GetParam();
  int64_t first = 99, end = 99;
  auto select = Internal<SelectPassFn>("kxHier_SelectPass");
  EXPECT_EQ(select(r.pass, r.mode, static_cast<int64_t>(r.types.size()), r.types.data(), &first, &end),
            r.first < 0 ? 0 : r.end - r.first);
  EXPECT_EQ(first, r.first);
  EXPECT_EQ(end, r.end);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, SelectPassTest,
    ::testing::Values(SelectRow{0, 0, {1, 15, 8, 16}, 0, 2}, SelectRow{0, 1, {1, 15, 8, 16}, 0, 2},
                      SelectRow{1, 0, {1, 15, 8, 16}, 2, 4}, SelectRow{1, 1, {1, 15, 8, 16}, 2, 3},
                      SelectRow{1, 0, {30, 34, 37}, 0, 3},   // 34 lies between enabled entries
                      SelectRow{1, 1, {30, 34, 37}, 1, 2}, SelectRow{1, 1, {16, 30, 37}, -1, -1},
                      SelectRow{1, 1, {8, 16, 30, 8}, 0, 4},  // 16 and 30 inside the run
                      SelectRow{0, 0, {}, -1, -1}, SelectRow{0, 0, {2, 14, 17, 9}, -1, -1},
                      SelectRow{0, 2, {1, 15}, -1, -1}, SelectRow{0, -1, {1, 15}, -1, -1},
                      SelectRow{2, 0, {1, 8}, -1, -1}, SelectRow{0, 0, {-5, 99, 1, 38}, 2, 3}));

TEST_F(ActionsTest, SelectPassHonoursTheSynchronizationSwitch) {
  auto select = Internal<SelectPassFn>("kxHier_SelectPass");
  int32_t types[] = {1, 15};
  int64_t first = 0, end = 0;
  kxGlb_setProcModeEOSync(1, 0);
  EXPECT_EQ(select(0, 1, 2, types, &first, &end), 0);
  EXPECT_EQ(first, -1);
  EXPECT_EQ(select(0, 0, 2, types, &first, &end), 2);
  kxGlb_setProcModeEOSync(2, 0);  // no such mode: ignored
  kxGlb_setProcModeEOSync(1, 1);
  EXPECT_EQ(select(0, 1, 2, types, &first, &end), 2);
}

TEST_F(ActionsTest, AnyNonZeroFlagSwitchesTheSynchronizationOn) {
  auto select = Internal<SelectPassFn>("kxHier_SelectPass");
  int32_t types[] = {1, 15};
  struct Row {
    int64_t flag;
    int64_t selected;
  };
  const Row rows[] = {{0, 0},  {1, 2}, {-1, 2}, {2, 2}, {int64_t{1} << 32, 2},
                      {INT64_MIN, 2}, {0, 0}};
  for (int64_t mode : {0, 1}) {
    for (const Row& r : rows) {
      kxGlb_setProcModeEOSync(mode, r.flag);
      int64_t first = 0, end = 0;
      EXPECT_EQ(select(0, mode, 2, types, &first, &end), r.selected) << "mode " << mode << " flag " << r.flag;
    }
    kxGlb_setProcModeEOSync(mode, 1);
  }
}

struct InsertRow {
  std::vector<int32_t> types;
  int32_t type;
  int64_t at;
};

class InsertTest : public EoTest, public ::testing::WithParamInterface<InsertRow> {};

TEST_P(InsertTest, InsertsAfterTheLastEntryOfItsPassOrBelow) {
  const InsertRow& r = GetParam();
  std::vector<int32_t> items, types = r.types;
  for (size_t i = 0; i < r.types.size(); ++i) items.push_back(100 + static_cast<int32_t>(i));
  items.push_back(0);
  types.push_back(0);
  std::vector<int32_t> wantItems(items.begin(), items.end() - 1), wantTypes(r.types);
  wantItems.insert(wantItems.begin() + r.at, 7);
  wantTypes.insert(wantTypes.begin() + r.at, r.type);
  int64_t count = static_cast<int64_t>(r.types.size());
  Internal<InsertByPassFn>("kxHier_InsertByPass")(7, r.type, &count, items.data(), types.data());
  EXPECT_EQ(count, static_cast<int64_t>(r.types.size()) + 1);
  EXPECT_EQ(items, wantItems);
  EXPECT_EQ(types, wantTypes);
}

INSTANTIATE_TEST_SUITE_P(Rows, InsertTest,
                         ::testing::Values(InsertRow{{}, 1, 0}, InsertRow{{1, 15, 8, 30}, 1, 2},
                                           InsertRow{{1, 15, 8, 30}, 16, 4},
                                           InsertRow{{8, 30}, 15, 0}, InsertRow{{1, 1}, 37, 2},
                                           InsertRow{{8, 1}, 1, 2}));

// ---- consistency check ---------------------------------------------------------------

TEST_F(ActionsTest, ProcessTablesAreConsistent) {
  Internal<CheckProcTablesFn>("kxHier_CheckProcTables")();
  int32_t fine[] = {0, 0, 1, 1, 1, 1, 1};
  Internal<CheckPassOrderFn>("kxHier_CheckPassOrder")(fine, 7, 2);
}

using ActionsDeathTest = ActionsTest;

TEST_F(ActionsDeathTest, InconsistentPassTablesEndTheProcess) {
  auto check = Internal<CheckPassOrderFn>("kxHier_CheckPassOrder");
  const char* message = "st_proctypes, st_procpass, or NUM_PROCPASS in kxhierupd are inconsistent\n";
  int32_t fallsBack[] = {0, 1, 0};
  EXPECT_EXIT(check(fallsBack, 3, 2), ::testing::ExitedWithCode(1), ::testing::HasSubstr(message));
  int32_t tooHigh[] = {0, 2};
  EXPECT_EXIT(check(tooHigh, 2, 2), ::testing::ExitedWithCode(1), ::testing::HasSubstr(message));
  int32_t negative[] = {-1};
  EXPECT_EXIT(check(negative, 1, 2), ::testing::ExitedWithCode(1), ::testing::HasSubstr(message));
}

}  // namespace
}  // namespace eotest
