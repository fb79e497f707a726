// A block marked from inside the sibling call of the step that carries it (an
// exclusion, a removal from the EO form, a change or an EO-only request, with or
// without the block's own update). Container A holds X and Y in the same state, so
// that one step of a manual level-2 update sends both; inside that step's call Y
// is marked. The step records X's outcome as usual and Y's as Y stands after the
// call: the mark stands and what it asks is sent by this update or the next one,
// never dropped. Y reads in the EO form only once an addition or inclusion that
// answered 0 brought it back after its last exclusion or removal, and never
// reads excluded while an addition or inclusion brought it in after those.
#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gmock/gmock.h>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"

namespace eotest {
namespace {

// The step that carries X and Y: the state both start in (with a pending action),
// the function whose call the mark comes in and what the step records for X.
struct StepKind {
  const char* what;
  int64_t state, pending;
  const char* function;
  int include;  // smeo_includeblks: 1 the inclusion, 0 the exclusion; -1 another function
  int64_t xAfter;
  int32_t editAnswer = 0;  // smeo_editblocks answers it for X and Y at every call
};
constexpr StepKind kEdit{"Edit", 5, 0, "smeo_editblocks", -1, 3};
constexpr StepKind kUpdate{"Update", 6, 0, "smeo_updateblocks", -1, 3};
constexpr StepKind kInclude{"Include", 7, 0, "smeo_includeblks", 1, 3};
constexpr StepKind kAdd{"Add", 2, 0, "smeo_addvelmorablks", -1, 3};
constexpr StepKind kExclude{"Exclude", 3, 4, "smeo_includeblks", 0, 13};
constexpr StepKind kEOOnly{"EOOnly", 3, 5, "smeo_eoonlyblocks", -1, 3};
// The addition that follows an edit answered 14, which took both out of the EO form.
constexpr StepKind kAddBack{"AddBack", 5, 0, "smeo_addvelmorablks", -1, 3, 14};

// The marks made on Y inside the call: kxBlkHdr_MarkAction's actions in order,
// the last with the update flag given (the ones before without).
struct Mark {
  const char* what;
  std::vector<int64_t> actions;
  int64_t update;
};
const Mark kExclusion{"Exclusion", {1, 3}, 1};
const Mark kExclusionAlone{"ExclusionWithoutItsUpdate", {1, 3}, 0};
const Mark kRemoval{"Removal", {5}, 1};
const Mark kStructural{"StructuralChange", {1}, 1};
const Mark kValue{"ValueChange", {2}, 1};
const Mark kEOOnlyMark{"EOOnlyRequest", {4}, 1};
const Mark kAddAgain{"AddAgain", {8}, 1};
const Mark kForget{"Forget", {6}, 1};
// Marked to be added again (state 16), then removed: the removal goes out and
// leaves the block in state 2, the very state an addition is sent in.
const Mark kAddAgainRemoved{"AddAgainThenRemoval", {8, 5}, 1};
const Mark kAddAgainRemovedAlone{"AddAgainThenRemovalWithoutItsUpdate", {8, 5}, 0};
const Mark kValueAddAgainRemoved{"ValueChangeAddAgainThenRemoval", {2, 8, 5}, 1};
const Mark kAddAgainRemovedThenAction3{"AddAgainRemovalThenAction3", {8, 5, 3}, 1};
const Mark kAddAgainRemovedExcluded{"AddAgainRemovalThenExclusion", {8, 5, 1, 3}, 1};

// A block's EO state and pending action.
using Reading = std::pair<int64_t, int64_t>;

struct Case {
  const StepKind& step;
  const Mark& mark;
  Reading inside, after, later;  // inside the call, after the outer update, after two more
  std::map<std::string, int> sent;  // Y sent to each step in all (removals as "smeo_deleteblks")
  int32_t answer = 0;               // the step's function answers it for Y, at every call
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.step.what << "/" << c.mark.what; }

// What Y's state says the EO form holds of it.
vxsib::Standing HeldByState(int64_t state) {
  if (InEOForm(state)) return vxsib::Standing::kIn;
  if ((state >= 7 && state <= 10) || state == 13) return vxsib::Standing::kExcluded;
  if (state == 11 || state == 12) return vxsib::Standing::kUnknown;
  return vxsib::Standing::kOut;
}

class MarkFixture : public EoTest {
 protected:
  // Y read against the EO form the vxsync double was told: in it, excluded or out
  // of it as its state says (a failed block's standing is unknown to both).
  void ExpectTrue(const char* when) {
    const vxsib::Standing form = vxsib::FormOf(static_cast<int32_t>(y));
    if (form == vxsib::Standing::kUnknown) return;
    EXPECT_EQ(HeldByState(State(y)), form) << when << ": state " << State(y);
  }
  // Y marked with each action of the mark, the last with its update flag. Actions 6
  // and 8 are the engine saying the EO form does not hold Y: the double is told.
  void MarkY(const Mark& m) {
    for (std::size_t k = 0; k < m.actions.size(); ++k) {
      if (m.actions[k] == 6 || m.actions[k] == 8) vxsib::TellForm(static_cast<int32_t>(y), vxsib::Standing::kOut);
      kxBlkHdr_MarkAction(y, m.actions[k], k + 1 == m.actions.size() ? m.update : 0);
    }
  }
  // After the outer update of A: two more, Y true to what was sent after each,
  // how Y reads then and what was sent for it in all.
  void TwoMoreUpdates(int64_t a, Reading later, const std::map<std::string, int>& expected) {
    ExpectTrue("after the outer update");
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    ExpectTrue("after the next update");
    EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
    ExpectTrue("after two more updates");
    EXPECT_EQ(Reading(State(y), Pending(y)), later);
    std::map<std::string, int> sent = StepsSent(y);
    for (const vxeo::TraceEntry& e : vxeo::TraceOf("smeo_deleteblks"))
      for (const std::string& t : e.texts)
        if (t == "Y") ++sent["smeo_deleteblks"];
    EXPECT_EQ(sent, expected);
  }
  int64_t y = 0;
};

class NestedMarkTest : public MarkFixture, public ::testing::WithParamInterface<Case> {};

TEST_P(NestedMarkTest, TheMarkStandsAndItsRequestIsSent) {
  const Case& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t x = AddBlock(a, "X", 1);
  y = AddBlock(a, "Y", 1);
  for (int64_t b : {x, y}) {
    SetState(b, c.step.state);
    SetPending(b, c.step.pending);
  }
  if (c.answer != 0) vxsib::SetResult(c.step.function, static_cast<int32_t>(y), c.answer);
  if (c.step.editAnswer != 0)
    for (int64_t b : {x, y}) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b), c.step.editAnswer);
  Reading inside{-1, -1};
  bool marked = false;
  vxsib::SetHook(c.step.function, [&] {
    if (marked) return;
    const auto call = vxeo::TraceOf(c.step.function).back();
    if (c.step.include >= 0 && call.ints.at(2) != c.step.include) return;
    EXPECT_EQ(call.arrays.at(0), (std::vector<int64_t>{x, y}));
    marked = true;
    MarkY(c.mark);
    inside = {State(y), Pending(y)};
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  vxsib::SetHook(c.step.function, {});
  ASSERT_TRUE(marked);
  EXPECT_EQ(inside, c.inside);
  const Reading after(State(y), Pending(y));
  EXPECT_EQ(after, c.after);
  EXPECT_EQ(State(x), c.step.xAfter);
  EXPECT_EQ(Pending(x), 0);
  // The last status entry of Y tells the state it was left in.
  std::vector<int64_t> posted;
  for (const StatusEntry& e : StatusEntries())
    if (e.name == "Y") posted.push_back(e.state);
  if (!posted.empty()) {
    EXPECT_EQ(posted.back(), State(y));
  }
  TwoMoreUpdates(a, c.later, c.sent);
}

// An EO-only request of a block in state 5, marked before the update: the tables
// send it only for state 3, and use it up here with nothing sent; the manual
// update at level 2 edits the block.
TEST_F(EoTest, AnEOOnlyRequestOfABlockInStateFiveIsUsedUp) {
  const int64_t a = AddCntr(top, "A");
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 5);
  EXPECT_EQ(kxBlkHdr_MarkAction(y, 4, 0), 0);
  EXPECT_EQ(Pending(y), 5);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_THAT(Lists("smeo_editblocks"), ::testing::ElementsAre(std::vector<int64_t>{y}));
  EXPECT_EQ(CountOf("smeo_eoonlyblocks"), 0u);
  EXPECT_EQ(State(y), 3);
  EXPECT_EQ(Pending(y), 0);
}

// Sent to: E edit, U update, I inclusion, X exclusion, A addition, R removal, O EO-only.
std::map<std::string, int> Sent(const std::string& steps) {
  static const std::map<char, std::string> names{{'E', "smeo_editblocks"},   {'U', "smeo_updateblocks"},
                                                 {'I', "smeo_includeblks 1"}, {'X', "smeo_includeblks 0"},
                                                 {'A', "smeo_addvelmorablks"}, {'R', "smeo_deleteblks"},
                                                 {'O', "smeo_eoonlyblocks"}};
  std::map<std::string, int> out;
  for (char ch : steps) ++out[names.at(ch)];
  return out;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, NestedMarkTest,
    ::testing::Values(
        // A mark inside the call asks; the block's own update leaves the block to the
        // call, and the request goes out with the next update.
        Case{kEdit, kExclusion, {5, 4}, {3, 4}, {13, 0}, Sent("EX")},
        Case{kEdit, kExclusionAlone, {5, 4}, {3, 4}, {13, 0}, Sent("EX")},
        Case{kEdit, kRemoval, {2, 0}, {2, 0}, {3, 0}, Sent("EAR")},
        Case{kEdit, kStructural, {5, 3}, {3, 3}, {3, 0}, Sent("EE")},
        Case{kEdit, kValue, {5, 2}, {3, 2}, {3, 0}, Sent("EU")},
        Case{kEdit, kEOOnlyMark, {5, 5}, {3, 5}, {3, 0}, Sent("EO")},
        // The engine's word (action 8) inside the call: the answer says what the EO
        // form holds, and the block reads so; no addition of a block it holds.
        Case{kEdit, kAddAgain, {16, 0}, {3, 0}, {3, 0}, Sent("E")},
        Case{kUpdate, kExclusion, {6, 4}, {3, 4}, {13, 0}, Sent("UX")},
        Case{kUpdate, kExclusionAlone, {6, 4}, {3, 4}, {13, 0}, Sent("UX")},
        Case{kUpdate, kRemoval, {2, 0}, {2, 0}, {3, 0}, Sent("UAR")},
        Case{kUpdate, kStructural, {6, 3}, {3, 3}, {3, 0}, Sent("EU")},
        Case{kUpdate, kValue, {6, 2}, {3, 2}, {3, 0}, Sent("UU")},
        Case{kUpdate, kEOOnlyMark, {6, 5}, {3, 5}, {3, 0}, Sent("UO")},
        Case{kUpdate, kAddAgain, {16, 0}, {3, 0}, {3, 0}, Sent("U")},
        Case{kInclude, kExclusion, {7, 4}, {3, 4}, {13, 0}, Sent("IX")},
        Case{kInclude, kExclusionAlone, {7, 4}, {3, 4}, {13, 0}, Sent("IX")},
        Case{kInclude, kRemoval, {2, 0}, {2, 0}, {3, 0}, Sent("AIR")},
        Case{kInclude, kStructural, {7, 3}, {3, 3}, {3, 0}, Sent("EI")},
        Case{kInclude, kValue, {7, 2}, {3, 2}, {3, 0}, Sent("UI")},
        Case{kInclude, kEOOnlyMark, {7, 5}, {3, 5}, {3, 0}, Sent("IO")},
        Case{kInclude, kAddAgain, {16, 0}, {3, 0}, {3, 0}, Sent("I")},
        Case{kAdd, kExclusion, {2, 4}, {3, 4}, {13, 0}, Sent("AX")},
        Case{kAdd, kExclusionAlone, {2, 4}, {3, 4}, {13, 0}, Sent("AX")},
        // Made again (action 5) while its addition is out: removed, and added again.
        Case{kAdd, kRemoval, {2, 0}, {2, 0}, {3, 0}, Sent("AAR")},
        Case{kAdd, kStructural, {2, 3}, {3, 3}, {3, 0}, Sent("EA")},
        Case{kAdd, kValue, {2, 2}, {3, 2}, {3, 0}, Sent("UA")},
        Case{kAdd, kEOOnlyMark, {2, 5}, {3, 5}, {3, 0}, Sent("AO")},
        // Marked to be added again while its addition is out: the addition that
        // answered 0 holds it.
        Case{kAdd, kAddAgain, {16, 0}, {3, 0}, {3, 0}, Sent("A")},
        Case{kExclude, kExclusion, {3, 4}, {13, 4}, {13, 0}, Sent("X")},
        Case{kExclude, kExclusionAlone, {3, 4}, {13, 4}, {13, 0}, Sent("X")},
        // Taken out of the EO form while its exclusion or EO-only request is out: the
        // request comes back over the removal, as when the mark came before the update
        // (an exclusion waits for the addition and goes out after it).
        Case{kExclude, kRemoval, {2, 0}, {2, 4}, {13, 0}, Sent("AXXR")},
        Case{kExclude, kStructural, {3, 3}, {13, 3}, {3, 0}, Sent("EIX")},
        Case{kExclude, kValue, {3, 2}, {13, 2}, {3, 0}, Sent("UIX")},
        Case{kExclude, kEOOnlyMark, {3, 5}, {13, 5}, {13, 0}, Sent("X")},
        Case{kExclude, kAddAgain, {16, 0}, {13, 0}, {13, 0}, Sent("X")},
        Case{kEOOnly, kExclusion, {3, 4}, {3, 4}, {13, 0}, Sent("XO")},
        Case{kEOOnly, kExclusionAlone, {3, 4}, {3, 4}, {13, 0}, Sent("XO")},
        Case{kEOOnly, kRemoval, {2, 0}, {2, 5}, {3, 0}, Sent("ARO")},
        Case{kEOOnly, kStructural, {3, 3}, {3, 3}, {3, 0}, Sent("EO")},
        Case{kEOOnly, kValue, {3, 2}, {3, 2}, {3, 0}, Sent("UO")},
        Case{kEOOnly, kEOOnlyMark, {3, 5}, {3, 5}, {3, 0}, Sent("OO")},
        Case{kEOOnly, kAddAgain, {16, 0}, {3, 0}, {3, 0}, Sent("O")},
        // Answers other than success: an exclusion that failed reads 11 (its
        // standing unknown) and the change the mark asked adds it again; one
        // answered "try later" leaves it in the EO form with the change; a failed
        // inclusion or addition, or a failed edit, keeps the exclusion asked until
        // the tables use it up (12 and 11 keep their state).
        Case{kExclude, kStructural, {3, 3}, {11, 3}, {3, 0}, Sent("XA"), 6},
        Case{kExclude, kStructural, {3, 3}, {4, 3}, {3, 0}, Sent("XE"), 20},
        Case{kInclude, kExclusion, {7, 4}, {7, 4}, {13, 0}, Sent("I"), 6},
        Case{kAdd, kExclusion, {2, 4}, {12, 4}, {12, 0}, Sent("A"), 5},
        Case{kEdit, kExclusion, {5, 4}, {11, 4}, {11, 0}, Sent("E"), 8},
        // "Try later" keeps a request the mark left pending, in place of its own.
        Case{kEdit, kExclusionAlone, {5, 4}, {4, 4}, {13, 0}, Sent("EX"), 20},
        Case{kAdd, kStructural, {2, 3}, {1, 3}, {1, 0}, Sent("AA"), 20},
        // An edit answered 14 takes the block out of the EO form and adds it back;
        // the exclusion marked meanwhile goes out once it is added.
        Case{kEdit, kExclusion, {5, 4}, {3, 4}, {13, 0}, Sent("ERAX"), 14},
        // State 0 written outright does not stand against the answer either: an edit
        // or an addition answered 0 after it reads current.
        Case{kEdit, kForget, {0, 0}, {3, 0}, {3, 0}, Sent("E")},
        Case{kAdd, kForget, {0, 0}, {3, 0}, {3, 0}, Sent("A")},
        // A removal that went out during the call stands whatever state it leaves,
        // the one the step sent the block in among them: the step's answer is not
        // recorded, and the next manual update adds the block again. Without the
        // update flag the removal goes out all the same.
        Case{kAdd, kAddAgainRemoved, {2, 0}, {2, 0}, {3, 0}, Sent("AAR")},
        Case{kAdd, kAddAgainRemovedAlone, {2, 0}, {2, 0}, {3, 0}, Sent("AAR")},
        Case{kAdd, kAddAgainRemoved, {2, 0}, {2, 0}, {12, 0}, Sent("AAR"), 5},
        Case{kAdd, kAddAgainRemoved, {2, 0}, {2, 0}, {1, 0}, Sent("AAR"), 20},
        Case{kAdd, kValueAddAgainRemoved, {2, 2}, {2, 2}, {3, 0}, Sent("AAR")},
        Case{kAdd, kAddAgainRemovedThenAction3, {2, 0}, {2, 0}, {3, 0}, Sent("AAR")},
        // Its exclusion asked after the removal waits for the addition.
        Case{kAdd, kAddAgainRemovedExcluded, {2, 4}, {2, 4}, {13, 0}, Sent("AARX")},
        Case{kAddBack, kAddAgainRemoved, {2, 0}, {2, 0}, {3, 0}, Sent("EAARR")},
        // The engine said the form does not hold it (action 8), but the call that
        // carries it is out, and the form holds it whatever the engine says until
        // the answer returns: action 5 removes it, the removal stands over the
        // answer, and the block is added again.
        Case{kEdit, kAddAgainRemoved, {2, 0}, {2, 0}, {3, 0}, Sent("EAR")},
        Case{kUpdate, kAddAgainRemoved, {2, 0}, {2, 0}, {3, 0}, Sent("UAR")},
        Case{kInclude, kAddAgainRemoved, {2, 0}, {2, 0}, {3, 0}, Sent("AIR")},
        Case{kExclude, kAddAgainRemoved, {2, 0}, {2, 4}, {13, 0}, Sent("AXXR")},
        Case{kEOOnly, kAddAgainRemoved, {2, 0}, {2, 5}, {3, 0}, Sent("ARO")}),
    [](const auto& info) {
      const int32_t answer = info.param.answer;
      return std::string(info.param.step.what) + info.param.mark.what +
             (answer != 0 ? "Answered" + std::to_string(answer) : "");
    });


// A block waiting for a later step of the update (Y: an update, an inclusion or
// an addition), marked inside the call of an earlier step that carries only X (an
// edit): the later step leaves Y when the mark changed what it asks, and Y's
// request waits as it stands for the next update.
struct EarlierCase {
  int64_t state;  // Y's, which its step comes from
  const Mark& mark;
  Reading after, later;
  std::map<std::string, int> sent;
};
void PrintTo(const EarlierCase& c, std::ostream* os) { *os << c.state << "/" << c.mark.what; }

class EarlierMarkTest : public MarkFixture, public ::testing::WithParamInterface<EarlierCase> {};

TEST_P(EarlierMarkTest, TheLaterStepTakesTheRequestAsItStands) {
  const EarlierCase& c = GetParam();
  const int64_t a = AddCntr(top, "A");
  const int64_t x = AddBlock(a, "X", 1);
  y = AddBlock(a, "Y", 1);
  SetState(x, 5);
  SetState(y, c.state);
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", {});
    MarkY(c.mark);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(a, 0, 2, 1), 0);
  EXPECT_THAT(Lists("smeo_editblocks").at(0), ::testing::ElementsAre(x));
  EXPECT_EQ(Reading(State(y), Pending(y)), c.after);
  TwoMoreUpdates(a, c.later, c.sent);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, EarlierMarkTest,
    ::testing::Values(EarlierCase{6, kExclusion, {13, 0}, {13, 0}, Sent("X")},
                      EarlierCase{6, kRemoval, {2, 0}, {3, 0}, Sent("RA")},
                      EarlierCase{6, kStructural, {5, 0}, {3, 0}, Sent("E")},
                      EarlierCase{7, kExclusion, {13, 0}, {13, 0}, Sent("")},
                      EarlierCase{7, kRemoval, {2, 0}, {3, 0}, Sent("RA")},
                      // Included as the state asks (9), then edited.
                      EarlierCase{7, kStructural, {5, 0}, {3, 0}, Sent("IE")},
                      // An exclusion of a block waiting to be added waits for the
                      // addition, and goes out with the next update.
                      EarlierCase{2, kExclusion, {3, 4}, {13, 0}, Sent("AX")},
                      EarlierCase{2, kAddAgain, {16, 0}, {3, 0}, Sent("A")},
                      // No removal for a block never added (state 16); the addition
                      // of the pass takes it.
                      EarlierCase{2, kAddAgainRemoved, {3, 0}, {3, 0}, Sent("A")}),
    [](const auto& info) { return "State" + std::to_string(info.param.state) + info.param.mark.what; });

}  // namespace
}  // namespace eotest
