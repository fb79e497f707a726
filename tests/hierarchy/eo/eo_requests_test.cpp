// Every request the engine makes of a block is sent once, whatever the answers and
// whatever a call out lets in: an exclusion answered "try later", an exclusion of a
// block not yet added, a stream removed by a mark, marks made inside an earlier
// step's call or inside a removal's call, a call that raises. Container A holds X
// and Y (type 1); each case runs one operation, then every answer is 0 and three
// more manual level-2 updates of A run. The fixture checks that every request fit
// the EO form the vxsync double was told.
#include <deque>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"

namespace eotest {
namespace {

using Reading = std::pair<int64_t, int64_t>;  // EO state and pending action
constexpr Reading kGone{-1, -1};               // Y left the store

struct Blocks {
  int64_t a, x, y;
};

using Step = std::function<void(const Blocks&)>;

struct RequestCase {
  const char* what;
  int64_t yState, yPending, xState;
  Step first;        // the operation (hooks and answers it sets hold for it alone)
  Reading after;     // Y after it
  Step then;         // before the three updates (may be empty)
  Reading end;       // Y after them
  std::string sent;  // what went out for Y, in order (SentOrder)
};
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.what; }

void ManualUpdate(const Blocks& b) { kxHier_CntrEOUpdateMan(b.a, 0, 2, 1); }
void AutomaticUpdate(const Blocks& b) { kxHier_CntrEOUpdate(b.a, 0, 2); }

// Runs `inside` once, inside the first call of `function` (the inclusion or the
// exclusion alone for smeo_includeblks when include is 1 or 0).
void Inside(const char* function, std::function<void()> inside, int include = -1) {
  auto done = std::make_shared<bool>(false);
  vxsib::SetHook(function, [=] {
    if (*done) return;
    if (include >= 0 && vxeo::TraceOf(function).back().ints.at(2) != include) return;
    *done = true;
    inside();
  });
}

void Mark(int64_t y, std::vector<int64_t> actions, int64_t update) {
  for (std::size_t k = 0; k < actions.size(); ++k)
    kxBlkHdr_MarkAction(y, actions[k], k + 1 == actions.size() ? update : 0);
}

class RequestTest : public EoTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTest, EachRequestGoesOutOnce) {
  const RequestCase& c = GetParam();
  Blocks b{};
  b.a = AddCntr(top, "A");
  b.x = AddBlock(b.a, "X", 1);
  b.y = AddBlock(b.a, "Y", 1);
  SetState(b.x, c.xState);
  SetState(b.y, c.yState);
  SetPending(b.y, c.yPending);
  auto reading = [&] {
    return hier::Get(b.y, 0) != 0 && hier::Get(hier::Get(b.y, 0), 0) != 0 ? Reading(State(b.y), Pending(b.y))
                                                                         : kGone;
  };
  try {
    c.first(b);
  } catch (const std::runtime_error&) {
  }
  // Every answer 0 and no hook from here on (the form the double keeps stays).
  for (const char* function : {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks", "smeo_updateblocks",
                               "smeo_eoonlyblocks", "smeo_deleteblks", ""}) {
    for (int64_t h : {b.x, b.y}) vxsib::SetResult(function, static_cast<int32_t>(h), 0);
    vxsib::SetHook(function, {});
  }
  EXPECT_EQ(reading(), c.after) << "after the operation";
  if (c.then) c.then(b);
  for (int k = 0; k < 3; ++k) ManualUpdate(b);
  if (c.end != kGone) {
    EXPECT_EQ(reading(), c.end);
  } else {
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(b.y)), vxsib::Standing::kOut) << "the form holds a block that went";
  }
  EXPECT_EQ(SentOrder(b.y, "Y"), c.sent);
}

// Y's exclusion answered "try later" (20): Y stays in the EO form, parked as a
// try-later edit leaves it; the change marked next goes out as an edit, never as
// an addition.
const Step kExclusionTriedLater = [](const Blocks& b) {
  vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(b.y), 20);
  ManualUpdate(b);
};
const Step kValueChange = [](const Blocks& b) { kxBlkHdr_MarkAction(b.y, 2, 0); };

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestTest,
    ::testing::Values(
        RequestCase{"ExclusionTriedLaterManual", 3, 4, 3, kExclusionTriedLater, {4, 1}, kValueChange, {3, 0}, "XE"},
        RequestCase{"ExclusionTriedLaterAutomatic", 3, 4, 3,
                    [](const Blocks& b) {
                      vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(b.y), 20);
                      AutomaticUpdate(b);
                    },
                    {4, 1}, kValueChange, {3, 0}, "XE"},
        RequestCase{"ExclusionTriedLaterThenLevelZero", 3, 4, 3, kExclusionTriedLater, {4, 1},
                    [](const Blocks& b) { kxHier_CntrEOUpdateMan(b.a, 0, 0, 1); }, {4, 0}, "X"},
        // Inside the exclusion's call Y is marked: the change asked stays with Y,
        // which the form still holds.
        RequestCase{"ExclusionTriedLaterMarkedStructural", 3, 4, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); }, 0);
                      kExclusionTriedLater(b);
                    },
                    {4, 3}, {}, {3, 0}, "XE"},
        RequestCase{"ExclusionTriedLaterMarkedValue", 3, 4, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [y = b.y] { kxBlkHdr_MarkAction(y, 2, 0); }, 0);
                      kExclusionTriedLater(b);
                    },
                    {4, 2}, {}, {3, 0}, "XE"},
        // A block waiting to be added, its exclusion asked: added first, then
        // excluded; a change after that includes it again.
        RequestCase{"ExcludedBeforeItWasAdded", 2, 4, 3, ManualUpdate, {3, 4},
                    [](const Blocks& b) {
                      ManualUpdate(b);
                      kxBlkHdr_MarkAction(b.y, 2, 0);
                    },
                    {3, 0}, "AXIU"},
        RequestCase{"ExcludedBeforeItWasAddedThenChanged", 2, 4, 3, ManualUpdate, {3, 4},
                    [](const Blocks& b) {
                      ManualUpdate(b);
                      kxBlkHdr_MarkAction(b.y, 1, 0);
                    },
                    {3, 0}, "AXEI"},
        // Parked out of the form (1), its exclusion asked: there is nothing to
        // exclude, and a change adds it.
        RequestCase{"ParkedAndExcludedBeforeItWasAdded", 1, 4, 3, ManualUpdate, {1, 0},
                    [](const Blocks& b) { kxBlkHdr_MarkAction(b.y, 1, 0); }, {3, 0}, "A"},
        // A mark inside an earlier call of the update, then one "try later" for Y
        // in a later step: the request the mark left is not overwritten.
        RequestCase{"MarkedInItsEditTriedLater", 9, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_editblocks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); });
                      vxsib::SetResult("", static_cast<int32_t>(b.y), 20);
                      ManualUpdate(b);
                    },
                    {8, 3}, {}, {3, 0}, "EEI"},
        RequestCase{"MarkedInItsEditInclusionTriedLater", 9, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_editblocks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); });
                      vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(b.y), 20);
                      ManualUpdate(b);
                    },
                    {7, 3}, {}, {3, 0}, "EIEI"},
        RequestCase{"MarkedInItsInclusionUpdateTriedLater", 10, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); }, 1);
                      vxsib::SetResult("smeo_updateblocks", static_cast<int32_t>(b.y), 20);
                      ManualUpdate(b);
                    },
                    {4, 3}, {}, {3, 0}, "IUE"},
        RequestCase{"MarkedInXsAdditionInclusionTriedLater", 7, 0, 2,
                    [](const Blocks& b) {
                      Inside("smeo_addvelmorablks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); });
                      vxsib::SetResult("smeo_includeblks", static_cast<int32_t>(b.y), 20);
                      ManualUpdate(b);
                    },
                    {7, 3}, {}, {3, 0}, "IEI"},
        RequestCase{"MarkedInXsEditUpdateTriedLater", 6, 0, 5,
                    [](const Blocks& b) {
                      Inside("smeo_editblocks", [y = b.y] { kxBlkHdr_MarkAction(y, 1, 0); });
                      vxsib::SetResult("smeo_updateblocks", static_cast<int32_t>(b.y), 20);
                      ManualUpdate(b);
                    },
                    {4, 3}, {}, {3, 0}, "UE"},
        // Marks and updates while Y's own removal from the EO form is out: nothing
        // goes out for Y meanwhile, and the engine's last request stands.
        RequestCase{"ExcludedInsideItsRemoval", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [y = b.y] { Mark(y, {1, 3}, 1); });
                      kxBlkHdr_MarkAction(b.y, 5, 1);
                    },
                    {2, 4}, {}, {13, 0}, "RAX"},
        RequestCase{"ExcludedInsideItsRemovalWithoutUpdate", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [y = b.y] { Mark(y, {1, 3}, 1); });
                      kxBlkHdr_MarkAction(b.y, 5, 0);
                    },
                    {2, 4}, {}, {13, 0}, "RAX"},
        RequestCase{"ExcludedInsideTheRemovalOfAnEditAnswered14", 5, 0, 3,
                    [](const Blocks& b) {
                      vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b.y), 14);
                      Inside("smeo_deleteblks", [y = b.y] { Mark(y, {1, 3}, 1); });
                      ManualUpdate(b);
                    },
                    {3, 4}, {}, {13, 0}, "ERAX"},
        RequestCase{"ExcludedWithoutUpdateInsideItsRemoval", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [y = b.y] { Mark(y, {1, 3}, 0); });
                      kxBlkHdr_MarkAction(b.y, 5, 1);
                    },
                    {2, 4}, {}, {13, 0}, "RAX"},
        RequestCase{"UpdatedInsideItsRemoval", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [a = b.a] { kxHier_CntrEOUpdateMan(a, 0, 2, 1); });
                      kxBlkHdr_MarkAction(b.y, 5, 1);
                    },
                    {2, 0}, {}, {3, 0}, "RA"},
        // Made again (action 5) once the engine said the form does not hold it
        // (action 8, state 16): nothing to remove, and it is added again.
        RequestCase{"RemadeOnceTheEngineSaidItIsOut", 16, 0, 3,
                    [](const Blocks& b) { kxBlkHdr_MarkAction(b.y, 5, 1); }, {2, 0}, {}, {3, 0}, "A"},
        RequestCase{"ExcludedInsideItsRemovalFromTheStore", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [y = b.y] { Mark(y, {1, 3}, 1); });
                      kxHier_RemoveItem(b.a, "Y", 1);
                    },
                    kGone, {}, kGone, "R"},
        RequestCase{"UpdatedInsideItsRemovalFromTheStoreExcluded", 7, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [a = b.a] { kxHier_CntrEOUpdateMan(a, 0, 2, 1); });
                      kxHier_RemoveItem(b.a, "Y", 1);
                    },
                    kGone, {}, kGone, "R"},
        RequestCase{"UpdatedInsideItsRemovalFromTheStoreChanged", 10, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_deleteblks", [a = b.a] { kxHier_CntrEOUpdateMan(a, 0, 2, 1); });
                      kxHier_RemoveItem(b.a, "Y", 1);
                    },
                    kGone, {}, kGone, "R"},
        // A value change marked inside the exclusion's call, then the call raises:
        // counted as not sent, the exclusion gives way to the change as the marking
        // table says, and no inclusion goes out for a block never excluded.
        RequestCase{"MarkedInsideAnExclusionThatRaises", 3, 4, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [y = b.y] {
                        kxBlkHdr_MarkAction(y, 2, 1);
                        throw std::runtime_error("raised by a sibling");
                      }, 0);
                      ManualUpdate(b);
                    },
                    {3, 2}, {}, {3, 0}, "XU"},
        RequestCase{"MarkedWithoutUpdateInsideAnExclusionThatRaises", 3, 4, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [y = b.y] {
                        kxBlkHdr_MarkAction(y, 2, 0);
                        throw std::runtime_error("raised by a sibling");
                      }, 0);
                      ManualUpdate(b);
                    },
                    {3, 2}, {}, {3, 0}, "XU"},
        // Removed from the store while its addition is out: its removal goes out
        // all the same, as the form may hold it once the addition returns.
        RequestCase{"RemovedFromTheStoreWhileItsAdditionIsOut", 2, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_addvelmorablks", [a = b.a] { kxHier_RemoveItem(a, "Y", 1); });
                      ManualUpdate(b);
                    },
                    kGone, {}, kGone, "AR"},
        // Marked to be made again (action 5) while its addition is out: the removal
        // goes out, stands over the addition's answer, and the block is added again.
        RequestCase{"RemadeWhileItsAdditionIsOut", 2, 0, 3,
                    [](const Blocks& b) {
                      Inside("smeo_addvelmorablks", [y = b.y] { kxBlkHdr_MarkAction(y, 5, 0); });
                      ManualUpdate(b);
                    },
                    {2, 0}, {}, {3, 0}, "ARA"},
        // A removal from the store whose clean-up raises once the removal went out:
        // the block stays filed, out of the EO form, added again only when it asked
        // a change.
        RequestCase{"ItsRemovalFromTheStoreRaisesOnceSent", 3, 0, 3,
                    [](const Blocks& b) {
                      Inside("CleanupCustomRxn", [] { throw std::runtime_error("raised by a sibling"); });
                      kxHier_RemoveItem(b.a, "Y", 1);
                    },
                    {0, 0}, {}, {0, 0}, "R"},
        RequestCase{"ItsRemovalFromTheStoreRaisesOnceSentWithAnEditAsked", 5, 0, 3,
                    [](const Blocks& b) {
                      Inside("CleanupCustomRxn", [] { throw std::runtime_error("raised by a sibling"); });
                      kxHier_RemoveItem(b.a, "Y", 1);
                    },
                    {2, 0}, {}, {3, 0}, "RA"},
        // The exclusion raises with nothing marked: asked again.
        RequestCase{"AnExclusionThatRaises", 3, 4, 3,
                    [](const Blocks& b) {
                      Inside("smeo_includeblks", [] { throw std::runtime_error("raised by a sibling"); }, 0);
                      ManualUpdate(b);
                    },
                    {3, 4}, {}, {13, 0}, "XX"}),
    [](const auto& info) { return std::string(info.param.what); });

// A row's name, kept for the life of the test program.
const char* Named(const std::string& name) {
  static std::deque<std::string> names;
  return names.emplace_back(name).c_str();
}

void Remade(const Blocks& b, int64_t update) { EXPECT_EQ(kxBlkHdr_MarkAction(b.y, 5, update), 0); }

// Y waits to be added (state 2, or 16 as the engine's word leaves it); inside its
// addition's call it is removed from the EO form twice over: the first removal
// (action 5, with or without the update flag) goes out and stands over the
// addition's answer, so that Y is out of the form; a second action 5 in the same
// call is the ordinary one on a block out of the form, and a removal from the store
// sends nothing more, a manual update made between them or not. Y reads 2 after the
// update and is added once by the next. (Once every removal inside the call went
// out: "add, removal, removal".)
Step RemovedWhileAdded(std::function<void(const Blocks&)> inside) {
  return [inside](const Blocks& b) {
    Inside("smeo_addvelmorablks", [inside, b] { inside(b); });
    ManualUpdate(b);
  };
}

INSTANTIATE_TEST_SUITE_P(
    RemovedWhileAdded, RequestTest, ::testing::ValuesIn([] {
      std::vector<RequestCase> rows;
      for (int64_t state : {2, 16}) {
        const std::string from = "From" + std::to_string(state);
        auto row = [&](const char* what, std::function<void(const Blocks&)> inside, Reading after, Reading end,
                       const char* sent) {
          rows.push_back(
              RequestCase{Named(what + from), state, 0, 3, RemovedWhileAdded(std::move(inside)), after, {}, end, sent});
        };
        auto removedFromTheStore = [](const Blocks& b) { EXPECT_EQ(kxHier_RemoveItem(b.a, "Y", 1), 0); };
        row("Action5Twice",
            [](const Blocks& b) {
              Remade(b, 0);
              Remade(b, 0);
            },
            {2, 0}, {3, 0}, "ARA");
        row("Action5ThenRemovedFromTheStore",
            [=](const Blocks& b) {
              Remade(b, 0);
              removedFromTheStore(b);
            },
            kGone, kGone, "AR");
        row("Action5WithTheUpdateFlagTwice",
            [](const Blocks& b) {
              Remade(b, 1);
              Remade(b, 1);
            },
            {2, 0}, {3, 0}, "ARA");
        row("Action5WithTheUpdateFlagThenRemovedFromTheStore",
            [=](const Blocks& b) {
              Remade(b, 1);
              removedFromTheStore(b);
            },
            kGone, kGone, "AR");
        row("Action5ManualUpdateAction5",
            [](const Blocks& b) {
              Remade(b, 0);
              ManualUpdate(b);
              Remade(b, 0);
            },
            {2, 0}, {3, 0}, "ARA");
        row("Action5ManualUpdateRemovedFromTheStore",
            [=](const Blocks& b) {
              Remade(b, 0);
              ManualUpdate(b);
              removedFromTheStore(b);
            },
            kGone, kGone, "AR");
      }
      return rows;
    }()),
    [](const auto& info) { return std::string(info.param.what); });

// The engine's action 5 on Y in the EO form (3) or excluded (13), with or without
// the update flag or through the Fortran-callable form, whose removal raises: the
// mark is not made and asks nothing (no state says "in the form, to be made again"),
// the exception reaches the caller (the Fortran-callable form answers 1), Y keeps
// its words and the updates send nothing for it; the mark made again removes it and
// the next update adds it. A removal that went out before its clean-up raised is
// recorded: Y reads 2, and is added again.
void RaisesOnce(const char* function) {
  Inside(function, [] { throw std::runtime_error("raised by a sibling"); });
}

INSTANTIATE_TEST_SUITE_P(
    RemovalRaises, RequestTest, ::testing::ValuesIn([] {
      std::vector<RequestCase> rows;
      for (int64_t state : {3, 13}) {
        for (int way : {0, 1, 2}) {  // the update flag 0 or 1, or the Fortran-callable form
          const std::string how =
              "From" + std::to_string(state) + (way == 2 ? "Fortran" : way == 1 ? "WithUpdate" : "");
          const Step mark = [way](const Blocks& b) {
            if (way == 2) {
              const int64_t action = 5, update = 0;
              EXPECT_EQ(KXBLKHDR_MARKACTION_F(&b.y, &action, &update), 1);
            } else {
              EXPECT_THROW(kxBlkHdr_MarkAction(b.y, 5, way), std::runtime_error);
            }
          };
          const Step removalRaises = [mark](const Blocks& b) {
            RaisesOnce("smeo_deleteblks");
            mark(b);
          };
          rows.push_back(RequestCase{Named("RemovalRaises" + how), state, 0, 3, removalRaises, {state, 0}, {},
                                     {state, 0}, "R"});
          rows.push_back(RequestCase{Named("RemovalRaisesMadeAgain" + how), state, 0, 3, removalRaises, {state, 0},
                                     [](const Blocks& b) { Remade(b, 0); }, {3, 0}, "RRA"});
          rows.push_back(RequestCase{Named("CleanUpRaisesOnceSent" + how), state, 0, 3,
                                     [mark](const Blocks& b) {
                                       RaisesOnce("CleanupCustomRxn");
                                       mark(b);
                                     },
                                     {2, 0}, {}, {3, 0}, "RA"});
        }
      }
      return rows;
    }()),
    [](const auto& info) { return std::string(info.param.what); });

// A container deleted inside the connections' unapply of a block's removal takes
// the block with it: nothing more goes out under the container's frame.
TEST_F(EoTest, AContainerDeletedWhileABlocksRemovalUnappliesItsConnections) {
  const int64_t a = AddCntr(top, "A");
  kxHier_CntrSetFrame(a, 7001);
  const int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 3);
  hier::Set(a, hier::cntr::kReprocess, 1);  // connections to unapply around the removal
  vxsib::SetUnapplied(1);
  Inside("smeo_conn_unapply", [a] { kxHier_DeleteHier(a); });
  kxBlkHdr_MarkAction(y, 5, 0);
  EXPECT_EQ(CountOf("smeo_conn_unapply"), 1u);
  for (const char* after : {"smeo_deleteblks", "CleanupCustomRxn", "smeo_conn_reapply"})
    EXPECT_EQ(CountOf(after), 0u) << after;
}

// The engine frees a block's header while the block's removal is out: the item,
// still the record it was, reads 2 (to be added again), and its removal from the
// store sends nothing more.
TEST_F(EoTest, ARemovalIsRecordedOnTheItemWhenItsHeaderIsFreedMeanwhile) {
  const int64_t a = AddCntr(top, "A");
  int64_t y = AddBlock(a, "Y", 1);
  SetState(y, 10);
  const int64_t item = Item(y);
  Inside("smeo_deleteblks", [&y] { DMS_ATFREE(&y); });
  const int64_t header = y;
  kxBlkHdr_MarkAction(header, 5, 0);
  EXPECT_EQ(hier::Get(item, hier::item::kEOState), 2);
  kxHier_RemoveItem(a, "Y", 1);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
}

// A stream whose removal a mark sends (its source lies in another container, so
// the exclusion test answers 2) reads out of the EO form at once, and no update
// removes it again.
TEST_F(EoTest, AStreamRemovedByAMarkReadsOutOfTheEOForm) {
  const int64_t a = AddCntr(top, "A");
  const int64_t sub = AddCntr(top, "SUB");
  const int64_t x = AddBlock(sub, "X", 1);
  for (int64_t action : {1, 2}) {
    for (int64_t fortran : {0, 1}) {
      vxeo::TraceClear();
      const int64_t s = AddBlock(a, action == 1 ? (fortran != 0 ? "S1F" : "S1") : (fortran != 0 ? "S2F" : "S2"), 15);
      SetEnds(s, x, 0);
      SetState(s, 3);
      const int64_t update = 0;
      EXPECT_EQ(fortran != 0 ? KXBLKHDR_MARKACTION_F(&s, &action, &update) : kxBlkHdr_MarkAction(s, action, 0), 1);
      EXPECT_EQ(kxBlkHdr_QueryEOState(s), 0);
      EXPECT_EQ(Pending(s), 0);
      EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
      kxHier_CntrEOUpdateMan(a, 0, 2, 1);
      EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
      EXPECT_EQ(State(s), 0);
    }
  }
}

}  // namespace
}  // namespace eotest
