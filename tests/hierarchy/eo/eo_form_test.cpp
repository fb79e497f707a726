// The EO form the vxsync double keeps, and the requests it records as misfits
// (sibling_script.h): sequences of requests sent straight to the double, each with
// the number of misfits it must record and what the form then holds of its first
// block. Blocks are real ones filed in containers, so that the double finds their
// EO names as the library forms them.
#include <gmock/gmock.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/engine/siblings/sibling_abi.h"
#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/support/handle_reuse.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace form {
namespace {

using vxsib::Standing;

void* Sync(const char* function) {
  int64_t handle = 0, address = 0;
  DMS_FINDCFUN("vxsync", function, &handle, &address, 6, static_cast<int64_t>(std::strlen(function)));
  return reinterpret_cast<void*>(address);
}

enum class Op {
  kNone,
  kAdd,
  kInclude,
  kExclude,
  kEdit,
  kUpdate,
  kEOOnly,
  kRemove,  // smeo_deleteblks by the block's EO name, in its container's frame
  kAddReaction,
  kRemoveReaction,
  kTellIn,
  kTellExcluded,
  kTellUnknown,
  kTellOut,
  kReactionFlag,  // the reaction's flag word written by hand (the step's answer), the form not told
  kNoteContainers,  // smeo_inalias_c for A and B, as a manual update of each sends it
  kNewBlock,  // the engine frees the block's header and a new block Z, filed beside it, takes the handle
  // The engine renews the block: it detaches it through its retain word (the item
  // stays filed), frees its header and completes the item with a new header; or
  // frees the header without the detach and files the new header on the item.
  kRenew,
  kRefile,
  kRename,  // the store renames the block W (the library sends nothing)
};

// A request of one block (0: X in A, 1: Y in A, 2: X in B; the reaction R1 for
// the reaction's requests), answered `answer`; inside its call (its hook) other
// steps may be taken, and the hook may raise.
struct Step {
  Op op;
  int block = 0;
  int32_t answer = 0;
  std::vector<Step> inside = {};
  bool hookRaises = false;
};

struct Case {
  const char* what;
  std::vector<Step> steps;
  std::size_t misfits;
  Standing first;              // what the form holds of block 0 after the steps
  bool ownFrames = false;      // A and B in frames of their own (else both in frame 0)
  bool sameHandle = false;     // a renewal's new header takes the handle freed
};
void PrintTo(const Case& c, std::ostream* os) { *os << c.what; }

// The misfits the double noted since they were last taken.
std::vector<std::string> TakeMisfits() {
  std::vector<std::string> m = vxsib::Misfits();
  vxsib::ClearMisfits();
  return m;
}

// smeo_deleteblks of one name under a frame.
void RemoveNamed(int64_t frame, const char* name) {
  const char* names[1] = {name};
  reinterpret_cast<smeo_deleteblks_fn>(Sync("smeo_deleteblks"))(frame, 1, names);
}

const char* FunctionOf(Op op) {
  switch (op) {
    case Op::kAdd: return "smeo_addvelmorablks";
    case Op::kInclude:
    case Op::kExclude: return "smeo_includeblks";
    case Op::kEdit: return "smeo_editblocks";
    case Op::kUpdate: return "smeo_updateblocks";
    case Op::kEOOnly: return "smeo_eoonlyblocks";
    case Op::kRemove:
    case Op::kRemoveReaction: return "smeo_deleteblks";
    case Op::kAddReaction: return "smeo_addvelmorarxns";
    default: return nullptr;
  }
}

class FormTest : public EoTest {
 protected:
  void SetUp() override {
    EoTest::SetUp();
    a = AddCntr(top, "A");
    b = AddCntr(top, "B");
    blocks = {AddBlock(a, "X", 1), AddBlock(a, "Y", 1), AddBlock(b, "X", 1)};
    reaction = NewRecord(30);
    hier::Set(reaction, 13, 300);
    hier::Set(reaction, 4, 22);
    PutName(reaction, 22, "R1");
    hier::Set(VXS_GLOBAL_RECORD, 196, reaction);  // the engine's only reaction
  }
  void TearDown() override {
    for (const char* f : {"smeo_addvelmorablks", "smeo_includeblks", "smeo_editblocks", "smeo_updateblocks",
                          "smeo_eoonlyblocks", "smeo_deleteblks", "smeo_addvelmorarxns"})
      vxsib::SetHook(f, {});
    EoTest::TearDown();
  }

  int32_t Header(int block) const { return static_cast<int32_t>(blocks.at(block)); }
  int64_t FrameOf(int block) const { return kxHier_CntrGetFrame(block == 2 ? b : a); }

  // Sends one step to the double as the library would, its hook set first. A hook
  // that raises leaves the call by its exception, which is caught here.
  void Send(const Step& s) {
    const int32_t h = s.op == Op::kAddReaction ? static_cast<int32_t>(reaction) : Header(s.block);
    const char* function = FunctionOf(s.op);
    if (function != nullptr && s.op != Op::kRemove && s.op != Op::kRemoveReaction)
      vxsib::SetResult(function, h, s.answer);
    if (function != nullptr && (!s.inside.empty() || s.hookRaises)) {
      vxsib::SetHook(function, [this, function, inside = s.inside, raises = s.hookRaises] {
        vxsib::SetHook(function, {});
        for (const Step& inner : inside) Send(inner);
        if (raises) throw std::runtime_error("the hook raised");
      });
    }
    try {
      Call(s, h);
    } catch (const std::runtime_error&) {
      EXPECT_TRUE(s.hookRaises);
    }
  }

  void Call(const Step& s, int32_t h) {
    int32_t list[1] = {h};
    int32_t results[1] = {-7};
    const int64_t frame = s.op == Op::kAddReaction || s.op == Op::kRemoveReaction ? 0 : FrameOf(s.block);
    switch (s.op) {
      case Op::kAdd:
      case Op::kEdit:
      case Op::kUpdate:
      case Op::kAddReaction:
        reinterpret_cast<smeo_blocks_fn>(Sync(FunctionOf(s.op)))(frame, list, results, 1);
        EXPECT_EQ(results[0], s.answer);
        // The reaction's flag, written as the library writes it after its addition.
        if (s.op == Op::kAddReaction && !s.hookRaises) hier::Set(reaction, 21, results[0] == 0 ? 1 : 3);
        return;
      case Op::kInclude:
      case Op::kExclude:
        reinterpret_cast<smeo_includeblks_fn>(Sync("smeo_includeblks"))(frame, list, results, 1,
                                                                         s.op == Op::kInclude ? 1 : 0);
        return;
      case Op::kEOOnly:
        reinterpret_cast<smeo_eoonlyblocks_fn>(Sync("smeo_eoonlyblocks"))(frame, list, 1);
        return;
      case Op::kRemove:
      case Op::kRemoveReaction: {
        char name[KXHIER_EONAME_BUFFER] = "R1";
        if (s.op == Op::kRemove) kxHier_UnclashBlkName(h, name);
        RemoveNamed(frame, name);
        if (s.op == Op::kRemoveReaction && !s.hookRaises) hier::Set(reaction, 21, 0);
        return;
      }
      case Op::kTellIn: vxsib::TellForm(h, Standing::kIn); return;
      case Op::kTellExcluded: vxsib::TellForm(h, Standing::kExcluded); return;
      case Op::kTellUnknown: vxsib::TellForm(h, Standing::kUnknown); return;
      case Op::kTellOut: vxsib::TellForm(h, Standing::kOut); return;
      case Op::kReactionFlag: hier::Set(reaction, 21, s.answer); return;
      case Op::kNewBlock: {
        const acptest::ShortQuarantine q(0);
        int64_t freed = h;
        DMS_ATFREE(&freed);
        ASSERT_TRUE(acptest::HandOutNext(h));
        ASSERT_EQ(AddBlock(s.block == 2 ? b : a, "Z", 1), h);
        return;
      }
      case Op::kRenew:
      case Op::kRefile: {
        const int64_t cntr = s.block == 2 ? b : a;
        const char* name = s.block == 1 ? "Y" : "X";
        const int64_t item = Item(h);
        if (s.op == Op::kRenew) {
          hier::Set(item, hier::item::kRetain, 1);
          ASSERT_EQ(kxHier_RemoveItem(cntr, name, 1), 0);
          ASSERT_EQ(Item(h), 0);
        }
        const acptest::ShortQuarantine q(sameHandle ? 0 : vxs_handle_quarantine());
        int64_t freed = h;
        DMS_ATFREE(&freed);
        // The freed handle goes to the new header, or, when the heap would hand it
        // out next (no quarantine), to a record that keeps it meanwhile.
        int64_t keeper = 0;
        if (sameHandle) {
          ASSERT_TRUE(acptest::HandOutNext(h));
        } else if (vxs_handle_quarantine() == 0 && acptest::HandOutNext(h)) {
          keeper = NewRecord(1);
        }
        blocks.at(s.block) = AddBlock(cntr, name, 1);  // completes the item, or files the header on it
        if (keeper != 0) DMS_ATFREE(&keeper);
        ASSERT_EQ(blocks.at(s.block) == h, sameHandle);
        EXPECT_EQ(Item(blocks.at(s.block)), item);
        return;
      }
      case Op::kRename: {
        char name[KXHIER_SHORT_NAME_BUFFER] = {};
        kxBlkHdr_GetName(h, name);
        ASSERT_EQ(kxHier_RenItem(s.block == 2 ? b : a, name, 1, "W"), 0);
        PutName(h, kNameAt, "W");
        return;
      }
      case Op::kNoteContainers: {
        auto alias = reinterpret_cast<smeo_cntr_name_fn>(Sync("smeo_inalias_c"));
        alias(FrameOf(0), a, "A");
        alias(FrameOf(2), b, "B");
        return;
      }
      case Op::kNone: return;
    }
  }

  int64_t a = 0, b = 0, reaction = 0;
  std::vector<int64_t> blocks;
  bool sameHandle = false;
};

class FormCaseTest : public FormTest, public ::testing::WithParamInterface<Case> {};

TEST_P(FormCaseTest, RecordsTheRequestsThatDoNotFit) {
  const Case& c = GetParam();
  if (c.ownFrames) {
    kxHier_CntrSetFrame(a, 7);
    kxHier_CntrSetFrame(b, 9);
  }
  sameHandle = c.sameHandle;
  for (const Step& s : c.steps) Send(s);
  const std::vector<std::string> misfits = vxsib::Misfits();
  EXPECT_EQ(misfits.size(), c.misfits) << ::testing::PrintToString(misfits);
  EXPECT_EQ(vxsib::FormOf(Header(0)), c.first);
  vxsib::ClearMisfits();
}

constexpr Op kAdd = Op::kAdd, kInclude = Op::kInclude, kExclude = Op::kExclude, kEdit = Op::kEdit,
             kUpdate = Op::kUpdate, kEOOnly = Op::kEOOnly, kRemove = Op::kRemove;

const Case kCases[] = {
    {"ALifeThatFits",
     {{kAdd}, {kExclude}, {kEdit}, {kUpdate}, {kInclude}, {kEOOnly}, {kRemove}, {kAdd}, {kRemove}},
     0,
     Standing::kOut},
    {"AddedTwice", {{kAdd}, {kAdd}}, 1, Standing::kIn},
    {"AddedAgainWhileExcluded", {{kAdd}, {kExclude}, {kAdd}}, 1, Standing::kIn},
    {"AskedOfWhileNeverAdded", {{kEdit}, {kUpdate}, {kEOOnly}, {kInclude}, {kExclude}}, 5, Standing::kOut},
    {"IncludedWhileNotExcluded", {{kAdd}, {kInclude}}, 1, Standing::kIn},
    {"ExcludedTwice", {{kAdd}, {kExclude}, {kExclude}}, 1, Standing::kExcluded},
    {"ExcludedBeforeItWasAddedThenIncludedAndEdited", {{kExclude}, {kInclude}, {kEdit}}, 3, Standing::kOut},
    {"EditedAfterItsRemoval", {{kAdd}, {kRemove}, {kEdit}}, 1, Standing::kOut},
    {"RemovedTwice", {{kAdd}, {kRemove}, {kRemove}}, 1, Standing::kOut},
    // A removal whose name places a block the form never held, in a container the
    // double was sent (and so noted); in one it was not, nothing places the name.
    {"RemovedNeverHeld", {{Op::kNoteContainers}, {kRemove}}, 1, Standing::kOut},
    {"RemovedNeverAddedInAContainerNotNoted", {{kRemove}}, 0, Standing::kOut},
    {"EOOnlyOfAnExcludedBlock", {{kAdd}, {kExclude}, {kEOOnly}}, 1, Standing::kExcluded},
    // The failure protocol: a failed request leaves the block unknown until a
    // later answer settles it.
    {"AnAdditionThatFailedIsAddedAgain", {{kAdd, 0, 3}, {kAdd}, {kAdd}}, 1, Standing::kIn},
    {"AnEditThatFailedThenIncluded", {{kAdd}, {kEdit, 0, 5}, {kInclude}, {kInclude}}, 1, Standing::kIn},
    {"AnExclusionThatFailedThenExcluded", {{kAdd}, {kExclude, 0, 13}, {kExclude}}, 0, Standing::kExcluded},
    // "Try later", and answers of no outcome, leave the block as it stood.
    {"AnExclusionAnsweredTryLaterThenAdded", {{kAdd}, {kExclude, 0, 15}, {kAdd}}, 1, Standing::kIn},
    {"AnExclusionAnsweredTryLaterThenExcluded", {{kAdd}, {kExclude, 0, 15}, {kExclude}}, 0, Standing::kExcluded},
    {"AnInclusionAnsweredTryLaterThenExcluded", {{kAdd}, {kExclude}, {kInclude, 0, 20}, {kExclude}}, 1,
     Standing::kExcluded},
    {"AnAdditionAnsweredMinusOneHoldsNothing", {{kAdd, 0, -1}, {kEdit}}, 1, Standing::kOut},
    // An edit answered 14: the library removes the block and adds it again.
    {"AnEditAnswered14ThenRemovedAndAdded", {{kAdd}, {kEdit, 0, 14}, {kRemove}, {kAdd}}, 0, Standing::kIn},
    {"AnEditAnswered14ThenAddedWithoutItsRemoval", {{kAdd}, {kEdit, 0, 14}, {kAdd}}, 1, Standing::kIn},
    // What a test tells the form.
    {"ToldHeldThenEditedAndAdded", {{Op::kTellIn}, {kEdit}, {kAdd}}, 1, Standing::kIn},
    {"ToldExcludedThenIncluded", {{Op::kTellExcluded}, {kInclude}}, 0, Standing::kIn},
    {"ToldUnknownThenAnything", {{Op::kTellUnknown}, {kInclude, 0, 15}, {kExclude, 0, 15}, {kEdit}, {kRemove}},
     0, Standing::kOut},
    {"ToldOutAfterItsAdditionThenEdited", {{kAdd}, {Op::kTellOut}, {kEdit}}, 1, Standing::kOut},
    // A removal is out from its entry, before its hook, until it returns.
    {"ARemovalWhoseHookEditsTheBlock", {{kAdd}, {kRemove, 0, 0, {{kEdit, 0}}}}, 1, Standing::kOut},
    {"ARemovalWhoseHookRemovesTheBlockAgain", {{kAdd}, {kRemove, 0, 0, {{kRemove, 0}}}}, 1, Standing::kOut},
    {"ARemovalWhoseHookAddsTheBlock", {{kAdd}, {kRemove, 0, 0, {{kAdd, 0}}}}, 1, Standing::kOut},
    {"ARemovalWhoseHookEditsAnotherBlock", {{kAdd}, {kAdd, 1}, {kRemove, 0, 0, {{kEdit, 1}}}}, 0, Standing::kOut},
    {"ARemovalWhoseHookRaisesLeavesTheBlockHeld", {{kAdd}, {kRemove, 0, 0, {}, true}, {kEdit}}, 0,
     Standing::kIn},
    // A removal that goes out while a request of the block is out stands.
    {"AnAdditionWhoseHookRemovesTheBlock", {{kAdd, 0, 0, {{kRemove, 0}}}, {kAdd}}, 0, Standing::kIn},
    {"AnEditWhoseHookRemovesTheBlock", {{kAdd}, {kEdit, 0, 0, {{kRemove, 0}}}, {kEdit}}, 1, Standing::kOut},
    {"AnAdditionWhoseHookTellsItOutAndRemovesIt", {{kAdd, 0, 0, {{Op::kTellOut}, {kRemove}}}, {kEdit}}, 1,
     Standing::kOut},
    {"AnAdditionWhoseHookRaisesHoldsNothing", {{kAdd, 0, 0, {}, true}, {kEdit}}, 1, Standing::kOut},
    // ... but a request of the block sent after that removal, inside the same call,
    // is answered as its own (a block moved inside its own request's call, filed
    // again under its header and item, and added again).
    {"AnEditWhoseHookRemovesTheBlockAndAddsItAgain", {{kAdd}, {kEdit, 0, 0, {{kRemove}, {kAdd}}}, {kEdit}}, 0,
     Standing::kIn},
    {"AnAdditionWhoseHookRemovesTheBlockAndAddsItAgain", {{kAdd, 0, 0, {{kRemove}, {kAdd}}}, {kEdit}}, 0,
     Standing::kIn},
    // A new block that takes the header of a block a call went out for, inside the
    // call: the call's answer, or its removal's end, is the former block's and
    // leaves the new one as it stands.
    {"AnAdditionWhoseHookFilesANewBlockAtItsHeader", {{kAdd, 0, 0, {{Op::kNewBlock}}}, {kEdit}}, 1,
     Standing::kOut},
    {"AnInclusionWhoseHookFilesANewBlockAtItsHeaderToldExcluded",
     {{kAdd}, {kExclude}, {kInclude, 0, 0, {{Op::kNewBlock}, {Op::kTellExcluded}}}, {kInclude}}, 0, Standing::kIn},
    {"ARemovalWhoseHookFilesANewBlockAtItsHeaderAndAddsIt", {{kAdd}, {kRemove, 0, 0, {{Op::kNewBlock}, {kAdd}}}},
     0, Standing::kIn},
    // Two blocks of one EO name: in one frame they are one block to the form (the
    // second's addition misfits, and a removal by its name takes the first out); in
    // frames of their own each is its own.
    {"OneNameInOneFrame", {{kAdd}, {kAdd, 2}, {kRemove, 2}, {kEdit}}, 2, Standing::kOut},
    {"OneNameInTwoFrames", {{kAdd}, {kAdd, 2}, {kRemove, 2}, {kEdit}, {kEdit, 2}}, 1, Standing::kIn, true},
    // A block the engine renews (a new header on its item) is the same block to the
    // form, whichever handle the new header takes: requests of it fit, and an
    // addition or a removal sent again for it misfits, as one sent under any other
    // header of its name would.
    {"ARenewedBlocksRequestsFit",
     {{kAdd}, {Op::kRenew}, {kEdit}, {kExclude}, {kInclude}, {kUpdate}, {kEOOnly}, {kRemove}, {kAdd}}, 0,
     Standing::kIn},
    {"ARenewedBlocksRequestsFitOnTheHandleFreed", {{kAdd}, {Op::kRenew}, {kEdit}, {kRemove}, {kAdd}}, 0,
     Standing::kIn, false, true},
    {"ARenewedBlocksEditBeforeAndAfterARefile", {{kAdd}, {Op::kRefile}, {kEdit}, {Op::kRenew}, {kEdit}}, 0,
     Standing::kIn},
    {"ARenewedBlockAddedAgain", {{kAdd}, {Op::kRenew}, {kAdd}}, 1, Standing::kIn},
    {"ARenewedBlockAddedAgainOnTheHandleFreed", {{kAdd}, {Op::kRenew}, {kAdd}}, 1, Standing::kIn, false, true},
    {"ARefiledBlockAddedAgain", {{kAdd}, {Op::kRefile}, {kAdd}}, 1, Standing::kIn},
    {"ARenewedBlockRemovedTwice", {{kAdd}, {Op::kRenew}, {kRemove}, {kRemove}}, 1, Standing::kOut},
    {"ARenewedBlockRemovedWhileNeverHeld", {{Op::kNoteContainers}, {Op::kRenew}, {kRemove}}, 1, Standing::kOut},
    // Renewed inside its own addition: the addition's answer holds it.
    {"ABlockRenewedInsideItsAddition", {{kAdd, 0, 0, {{Op::kRenew}}}, {kEdit}}, 0, Standing::kIn},
    {"ABlockRenewedInsideItsAdditionAddedAgain", {{kAdd, 0, 0, {{Op::kRenew}}}, {kAdd}}, 1, Standing::kIn, false,
     true},
    // A block renamed in the store is followed to its new name by its item.
    {"ARenamedBlocksRequestsFit", {{kAdd}, {Op::kRename}, {kEdit}, {kExclude}, {kRemove}}, 0, Standing::kOut},
    {"ARenamedBlockAddedAgain", {{kAdd}, {Op::kRename}, {kAdd}}, 1, Standing::kIn},
    // A block renewed, then renamed before its next request, is followed by its item
    // to the header that names it now, and to its new name.
    {"ARenewedBlockRenamedRequestsFit", {{kAdd}, {Op::kRenew}, {Op::kRename}, {kEdit}, {kExclude}, {kRemove}}, 0,
     Standing::kOut},
    {"ARefiledBlockRenamedRequestsFit", {{kAdd}, {Op::kRefile}, {Op::kRename}, {kEdit}, {kRemove}}, 0, Standing::kOut},
    {"ARenewedBlockRenamedAddedAgain", {{kAdd}, {Op::kRenew}, {Op::kRename}, {kAdd}}, 1, Standing::kIn},
    // A global object, added and removed by its EO name.
    {"AReactionAddedTwice", {{Op::kAddReaction}, {Op::kAddReaction}}, 1, Standing::kOut},
    {"AReactionAddedRemovedAndAddedAgain", {{Op::kAddReaction}, {Op::kRemoveReaction}, {Op::kAddReaction}}, 0,
     Standing::kOut},
    // A global object's flag against the form: the library removes an object
    // whatever its flag says, and adds only one that reads 0.
    {"AReactionNeverAddedIsRemoved", {{Op::kRemoveReaction}, {Op::kRemoveReaction}}, 0, Standing::kOut},
    {"AReactionReadingAddedThatTheFormDoesNotHoldIsRemoved", {{Op::kReactionFlag, 0, 1}, {Op::kRemoveReaction}}, 1,
     Standing::kOut},
    {"AReactionReadingNotAddedThatTheFormHoldsIsRemoved",
     {{Op::kAddReaction}, {Op::kReactionFlag, 0, 0}, {Op::kRemoveReaction}}, 1, Standing::kOut},
    {"AReactionReadingAddedIsAdded", {{Op::kReactionFlag, 0, 1}, {Op::kAddReaction}}, 1, Standing::kOut},
    {"AReactionWhoseAdditionFailedIsRemoved", {{Op::kAddReaction, 0, 3}, {Op::kRemoveReaction}}, 0,
     Standing::kOut},
};

INSTANTIATE_TEST_SUITE_P(Sequences, FormCaseTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.what); });

// The misfits kept are the first hundred; the rest are counted in one last line,
// so that what is kept does not grow with the number of requests.
TEST_F(FormTest, MisfitsBeyondAHundredAreCounted) {
  for (int i = 0; i < 250; ++i) Send({kEdit});
  const std::vector<std::string> misfits = vxsib::Misfits();
  ASSERT_EQ(misfits.size(), 101u);
  EXPECT_THAT(misfits.front(), ::testing::HasSubstr("smeo_editblocks: block"));
  EXPECT_THAT(misfits.front(), ::testing::HasSubstr("\"X\" is not held"));
  EXPECT_EQ(misfits.back(), "and 150 more misfits");
  vxsib::ClearMisfits();
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
}

// Two containers with frames of their own each hold a block Y: one added in A's
// frame, the other told with no frame. A removal of "Y" in A's frame finds A's
// block (a removal of it again while the first is out is a misfit), not both.
TEST_F(FormTest, ARemovalFindsTheBlockKnownInItsFrameFirst) {
  const int64_t a = AddCntr(top, "A2"), b = AddCntr(top, "B2");
  kxHier_CntrSetFrame(a, 700001);
  kxHier_CntrSetFrame(b, 700002);
  const int32_t ya = static_cast<int32_t>(AddBlock(a, "Y", 1)), yb = static_cast<int32_t>(AddBlock(b, "Y", 1));
  SetState(yb, 3);
  auto add = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"));
  int32_t list[1] = {ya}, results[1] = {0};
  add(700001, list, results, 1);
  auto remove = reinterpret_cast<smeo_deleteblks_fn>(Sync("smeo_deleteblks"));
  const char* names[1] = {"Y"};
  vxsib::SetHook("smeo_deleteblks", [&] {
    vxsib::SetHook("smeo_deleteblks", nullptr);
    remove(700001, 1, names);
  });
  remove(700001, 1, names);
  const std::vector<std::string> misfits = vxsib::Misfits();
  ASSERT_EQ(misfits.size(), 1u);
  EXPECT_THAT(misfits[0], ::testing::HasSubstr("is removed while its removal is out"));
  EXPECT_EQ(vxsib::FormOf(ya), Standing::kOut);
  EXPECT_EQ(vxsib::FormOf(yb), Standing::kIn);
  vxsib::ClearMisfits();
}

// A removal finds a block by the name the library gives it when the removal goes
// out, whatever it was called when the double last read its name: B5, added, named
// by the removal of B6, renamed R1 and removed as R1, is out of the form (it once
// stayed held under B5); a stream whose EO name took its prefix when an item of
// another type took its name is found by the prefixed name.
TEST_F(FormTest, ARemovalFindsABlockByTheNameItHasThen) {
  struct Row {
    const char* what;
    int64_t type;
    std::function<std::string(int64_t cntr)> change;  // what happens to the block's name; the name it then has
  };
  const Row rows[] = {
      {"a rename", 1,
       [](int64_t cntr) {
         EXPECT_EQ(kxHier_RenItem(cntr, "B5", 1, "R1"), 0);
         return std::string("R1");
       }},
      {"a prefix", hier::kTypeStream,
       [](int64_t cntr) {
         AddBlock(cntr, "B5", 8);
         return std::string("B5");
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t c = AddCntr(top, row.type == 1 ? "RENAMED" : "PREFIXED");
    kxHier_CntrSetFrame(c, row.type == 1 ? 61 : 62);  // the top's frame holds the reaction R1
    const int64_t b5 = AddBlock(c, "B5", row.type), b6 = AddBlock(c, "B6", 1);
    SetState(b5, 2);
    SetState(b6, 2);
    ASSERT_EQ(kxHier_CntrEOUpdateMan(c, 0, 1, 1), 0);
    ASSERT_EQ(vxsib::FormOf(static_cast<int32_t>(b5)), Standing::kIn);
    EXPECT_EQ(kxHier_RemoveItem(c, "B6", 1), 0);  // the double reads the names of what it holds
    const std::string name = row.change(c);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_RemoveItem(c, name.c_str(), row.type), 0);
    ASSERT_EQ(CountOf("smeo_deleteblks"), 1u);
    EXPECT_EQ(Calls("smeo_deleteblks")[0].texts[0], row.type == 1 ? "R1" : "STR_B5");
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(b5)), Standing::kOut);
  }
}

// A removal is of a block the form holds, or it misfits: sent straight to the
// double in a container it was sent for (its frame noted), a name that places a
// block never held is one; a block held that was renamed away from the name is not
// taken for it; a block removed again is one, also once the form no longer keeps it
// (past the latest 256 removed), as its frame and name stay in a fixed filter.
TEST_F(FormTest, ARemovalOfABlockNotHeldMisfits) {
  const int64_t c = AddCntr(top, "MANY");
  kxHier_CntrSetFrame(c, 71);
  auto alias = reinterpret_cast<smeo_cntr_name_fn>(Sync("smeo_inalias_c"));
  auto add = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"));
  alias(71, c, "MANY");
  // A block held, renamed; another takes its old name, never held.
  const int64_t held = AddBlock(c, "OLD", 1);
  int32_t list[1] = {static_cast<int32_t>(held)}, results[1] = {0};
  add(71, list, results, 1);
  RemoveNamed(71, "NONE");  // names the blocks held ("NONE" is nothing)
  EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
  ASSERT_EQ(kxHier_RenItem(c, "OLD", 1, "NEW"), 0);
  AddBlock(c, "OLD", 1);
  RemoveNamed(71, "OLD");
  EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("\"OLD\" is not held (never held)")));
  EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(held)), Standing::kIn);
  RemoveNamed(71, "NEW");
  EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
  EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(held)), Standing::kOut);
  RemoveNamed(71, "NEW");
  EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("is removed again (not added since")));
  // 300 blocks added and removed: the first is no longer kept, and its removal
  // again is told by the filter.
  vxeo_set_recording(0);  // the form is under test here, not the trace
  for (int k = 0; k < 300; ++k) {
    const std::string name = "Z" + std::to_string(k);
    list[0] = static_cast<int32_t>(AddBlock(c, name.c_str(), 1));
    add(71, list, results, 1);
    RemoveNamed(71, name.c_str());
  }
  vxeo_set_recording(1);
  EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
  EXPECT_LE(vxsib::FormSize(), 260u);
  RemoveNamed(71, "Z0");
  EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("removed before and not added since")));
  RemoveNamed(71, "Z299");
  EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("is removed again")));
}

// A block of a type whose EO name takes a prefix (8, 15, 16, 30) is named without it
// while no other type files its name, and a removal by that name is of its entry:
// renamed after its addition, then left with no header naming its item (freed
// with or without a detach, as the engine may inside the connections' unapply that
// goes out before the removal), it is taken out of the form by the removal of its
// new name, and added again once a new header names the item. A removal of a name
// of such a type that the form never held misfits.
TEST_F(FormTest, ARemovalByANameWithoutItsTypesPrefixFindsTheBlock) {
  auto alias = reinterpret_cast<smeo_cntr_name_fn>(Sync("smeo_inalias_c"));
  auto add = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"));
  int64_t frame = 80;
  for (const int64_t type : {int64_t{8}, hier::kTypeStream, int64_t{16}, int64_t{30}}) {
    for (const bool detached : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "type " << type << (detached ? ", detached" : ", not detached"));
      const std::string cntrName = "U" + std::to_string(++frame);
      const int64_t c = AddCntr(top, cntrName.c_str());
      kxHier_CntrSetFrame(c, frame);
      alias(frame, c, cntrName.c_str());
      const int64_t header = AddBlock(c, "OLD", type);
      const int64_t item = Item(header);
      int32_t list[1] = {static_cast<int32_t>(header)}, results[1] = {0};
      add(frame, list, results, 1);
      ASSERT_EQ(kxHier_RenItem(c, "OLD", type, "NEW"), 0);
      PutName(header, type == hier::kTypeStream ? 5 : kNameAt, "NEW");
      char name[KXHIER_EONAME_BUFFER] = {};
      kxHier_UnclashBlkName(header, name);
      ASSERT_STREQ(name, "NEW");
      if (detached) {
        hier::Set(item, hier::item::kRetain, 1);
        ASSERT_EQ(kxHier_RemoveItem(c, "NEW", type), 0);
      }
      int64_t freed = header;
      DMS_ATFREE(&freed);
      RemoveNamed(frame, "NEW");
      EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
      const int64_t now = AddBlock(c, "NEW", type);
      ASSERT_EQ(Item(now), item);
      list[0] = static_cast<int32_t>(now);
      add(frame, list, results, 1);
      EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
      EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(now)), Standing::kIn);
      AddBlock(c, "NEVER", type);
      RemoveNamed(frame, "NEVER");
      EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("\"NEVER\" is not held (never held)")));
    }
  }
}

// The same through the library: a block of such a type added by a manual update,
// renamed, its header freed with no header naming its item, and taken out of the
// store, leaves the EO form by the removal the library sends (by its new name,
// without the prefix); a new block of the type the engine then files under the old
// name (the form told nothing of it) is added by the next manual update, and the
// form holds it. Were the removal's name placed nowhere, the old name's entry would
// stay held and the new block's addition would misfit.
TEST_F(FormTest, ARenamedBlockWithNoHeaderLeavesTheFormWithItsRemovalFromTheStore) {
  int64_t frame = 180;
  for (const int64_t type : {int64_t{8}, hier::kTypeStream, int64_t{16}, int64_t{30}}) {
    SCOPED_TRACE(::testing::Message() << "type " << type);
    const std::string cntrName = "R" + std::to_string(++frame);
    const int64_t c = AddCntr(top, cntrName.c_str());
    kxHier_CntrSetFrame(c, frame);
    const int64_t header = AddBlock(c, "OLD", type);
    SetState(header, 2);
    ASSERT_EQ(kxHier_CntrEOUpdateMan(c, 0, 1, 1), 0);
    ASSERT_EQ(State(header), 3);
    ASSERT_EQ(kxHier_RenItem(c, "OLD", type, "NEW"), 0);
    PutName(header, type == hier::kTypeStream ? 5 : kNameAt, "NEW");
    int64_t freed = header;
    DMS_ATFREE(&freed);
    ASSERT_EQ(kxHier_RemoveItem(c, "NEW", type), 0);
    const int64_t again = AddBlock(c, "OLD", type);
    hier::Set(Item(again), hier::item::kEOState, 2);
    ASSERT_EQ(kxHier_CntrEOUpdateMan(c, 0, 1, 1), 0);
    EXPECT_EQ(State(again), 3);
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(again)), Standing::kIn);
    EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
  }
}

// A container no function was given (its frame set explicitly) is known to the
// double only by the blocks the form keeps in it: a block held there, renamed and
// left with no header naming its item (freed, with or without a detach, as the
// engine may inside the connections' unapply that goes out before the removal),
// leaves the form by the removal of its new name and is added again once a new
// header names the item; a removal there of a name never held misfits. Were the
// name placed nowhere, the entry would stay held under the old name and the
// addition would misfit.
TEST_F(FormTest, ARemovalInAContainerNoCallWasGivenFindsTheRenamedBlock) {
  auto add = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"));
  int64_t frame = 280;
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "not detached");
    const std::string cntrName = "Q" + std::to_string(++frame);
    const int64_t c = AddCntr(top, cntrName.c_str());
    kxHier_CntrSetFrame(c, frame);
    const int64_t header = AddBlock(c, "OLD", 1);
    const int64_t item = Item(header);
    vxsib::TellForm(static_cast<int32_t>(header), Standing::kIn);
    ASSERT_EQ(kxHier_RenItem(c, "OLD", 1, "NEW"), 0);
    PutName(header, kNameAt, "NEW");
    if (detached) {
      hier::Set(item, hier::item::kRetain, 1);
      ASSERT_EQ(kxHier_RemoveItem(c, "NEW", 1), 0);
    }
    int64_t freed = header;
    DMS_ATFREE(&freed);
    RemoveNamed(frame, "NEW");
    EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
    const int64_t now = AddBlock(c, "NEW", 1);
    ASSERT_EQ(Item(now), item);
    int32_t list[1] = {static_cast<int32_t>(now)}, results[1] = {0};
    add(frame, list, results, 1);
    EXPECT_THAT(TakeMisfits(), ::testing::IsEmpty());
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(now)), Standing::kIn);
    AddBlock(c, "NEVER", 1);
    RemoveNamed(frame, "NEVER");
    EXPECT_THAT(TakeMisfits(), ::testing::ElementsAre(::testing::HasSubstr("\"NEVER\" is not held (never held)")));
  }
}

// A block listed twice in one call misfits, in each list request and in a removal
// whose two names find one block.
TEST_F(FormTest, ABlockListedTwiceInOneCallMisfits) {
  const int32_t x = Header(0), y = Header(1);
  vxsib::TellForm(x, Standing::kIn);
  const int64_t frame = FrameOf(0);
  char name[KXHIER_EONAME_BUFFER] = {};
  kxHier_UnclashBlkName(x, name);
  struct Row {
    const char* what;
    std::function<void()> call;
  };
  const Row rows[] = {
      {"an addition",
       [&] {
         int32_t list[] = {y, x, y}, results[3] = {};
         vxsib::TellForm(x, Standing::kOut);
         reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"))(frame, list, results, 3);
       }},
      {"an edit",
       [&] {
         int32_t list[] = {x, x}, results[2] = {};
         reinterpret_cast<smeo_blocks_fn>(Sync("smeo_editblocks"))(frame, list, results, 2);
       }},
      {"an EO-only request",
       [&] {
         int32_t list[] = {x, x};
         reinterpret_cast<smeo_eoonlyblocks_fn>(Sync("smeo_eoonlyblocks"))(frame, list, 2);
       }},
      {"a removal",
       [&] {
         const char* names[] = {name, name};
         reinterpret_cast<smeo_deleteblks_fn>(Sync("smeo_deleteblks"))(frame, 2, names);
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    vxsib::TellForm(x, Standing::kIn);
    vxsib::TellForm(y, Standing::kOut);
    row.call();
    EXPECT_THAT(vxsib::Misfits(), ::testing::ElementsAre(::testing::HasSubstr("is listed twice in one call")));
    vxsib::ClearMisfits();
  }
}

// Nothing is sent under the frame or the dotted name of a container that went: a
// container the double was sent for (and so noted) is deleted, and each call under
// its frame or its name misfits, but one under a container made again with the name
// and the frame, and anything under frame 0 or the top's name.
TEST_F(FormTest, ACallUnderAContainerThatWentMisfits) {
  auto alias = reinterpret_cast<smeo_cntr_name_fn>(Sync("smeo_inalias_c"));
  auto reprocess = reinterpret_cast<smeo_frame_fn>(Sync("smeo_conn_reprocess"));
  auto updateconn = reinterpret_cast<smeo_updateconn_fn>(Sync("smeo_updateconn"));
  auto edit = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_editblocks"));
  struct Row {
    const char* what;
    std::function<void()> call;
    const char* misfit;  // null: none
  };
  const Row rows[] = {
      {"the reprocessing under its frame", [&] { reprocess(77); }, "went, and this call is sent under its frame"},
      {"an edit of nothing under its frame",
       [&] {
         int32_t results[1] = {};
         edit(77, nullptr, results, 0);
       },
       "went, and this call is sent under its frame"},
      {"the connections under its name, in frame 0", [&] { updateconn(0, 0, 0, "GOES"); },
       "went, and this call is sent under its name"},
      {"the top's name in frame 0", [&] { updateconn(0, 0, 0, ""); }, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t c = AddCntr(top, "GOES");
    kxHier_CntrSetFrame(c, 77);
    alias(77, c, "GOES");
    ASSERT_EQ(kxHier_DeleteHier(c), 0);
    row.call();
    if (row.misfit != nullptr)
      EXPECT_THAT(vxsib::Misfits(), ::testing::ElementsAre(::testing::HasSubstr(row.misfit)));
    else
      EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
    vxsib::ClearMisfits();
  }
  // Made again under the name and the frame: its own.
  const int64_t c = AddCntr(top, "GOES");
  kxHier_CntrSetFrame(c, 77);
  alias(77, c, "GOES");
  ASSERT_EQ(kxHier_DeleteHier(c), 0);
  const int64_t again = AddCntr(top, "GOES");
  kxHier_CntrSetFrame(again, 77);
  updateconn(77, 0, 0, "GOES");
  reprocess(77);
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
}

// The containers noted are bounded: past 1,024 live ones the notes begin again, so
// that a container noted before is no longer followed (a call under its frame once
// it went is not told), while one noted since is.
TEST_F(FormTest, TheContainersNotedAreBounded) {
  auto alias = reinterpret_cast<smeo_cntr_name_fn>(Sync("smeo_inalias_c"));
  auto reprocess = reinterpret_cast<smeo_frame_fn>(Sync("smeo_conn_reprocess"));
  vxeo_set_recording(0);  // the form is under test here, not the trace
  vxs_set_modes(0);       // nor the heap's moves and guard checks over a thousand containers
  std::vector<int64_t> cntrs;
  for (int k = 0; k < 1030; ++k) {
    const std::string name = "N" + std::to_string(k);
    cntrs.push_back(AddCntr(top, name.c_str()));
    kxHier_CntrSetFrame(cntrs.back(), 5000 + k);
    alias(5000 + k, cntrs.back(), name.c_str());
  }
  vxeo_set_recording(1);
  ASSERT_EQ(kxHier_DeleteHier(cntrs.front()), 0);
  ASSERT_EQ(kxHier_DeleteHier(cntrs.back()), 0);
  reprocess(5000);
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
  reprocess(5000 + 1029);
  EXPECT_THAT(vxsib::Misfits(), ::testing::ElementsAre(::testing::HasSubstr("sent under its frame")));
  vxsib::ClearMisfits();
}

// Blocks added to the EO form and removed from the store, one after the other, each
// with a header of its own: the form keeps the latest 256 removed, not all of them.
TEST_F(FormTest, AFormOfBlocksAddedAndRemovedStaysBounded) {
  const int64_t c = AddCntr(top, "C");
  vxeo_set_recording(0);  // the form is under test here, not the trace
  for (int i = 0; i < 2000; ++i) {
    const int64_t b = AddBlock(c, "Z", 1);
    SetState(b, 2);
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    ASSERT_EQ(vxsib::FormOf(static_cast<int32_t>(b)), Standing::kIn);
    kxHier_RemoveItem(c, "Z", 1);
    ASSERT_LE(vxsib::FormSize(), 300u) << i;
  }
  vxeo_set_recording(1);
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
}

// Reset forgets the form and the misfits; ForgetForm the form only.
TEST_F(FormTest, ResetAndForgetForm) {
  Send({kAdd});
  Send({kEdit, 1});
  EXPECT_EQ(vxsib::Misfits().size(), 1u);
  vxsib::ForgetForm();
  EXPECT_EQ(vxsib::FormOf(Header(0)), Standing::kOut);
  EXPECT_EQ(vxsib::Misfits().size(), 1u);
  Send({kAdd});
  vxsib::Reset();
  EXPECT_EQ(vxsib::FormOf(Header(0)), Standing::kOut);
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
}

// Two threads each take their own block through exclusions and inclusions: no
// misfit, and each block ends where its thread left it.
TEST_F(FormTest, TwoThreadsKeepTheirOwnBlocks) {
  const int32_t x = Header(0), y = Header(1);
  vxsib::TellForm(x, Standing::kIn);
  vxsib::TellForm(y, Standing::kIn);
  auto include = reinterpret_cast<smeo_includeblks_fn>(Sync("smeo_includeblks"));
  vxeo_set_recording(0);  // the form is under test here, not the trace
  auto toggle = [include](int32_t h) {
    for (int i = 0; i < 2000; ++i) {
      int32_t list[1] = {h}, results[1] = {0};
      include(0, list, results, 1, i % 2 == 0 ? 0 : 1);
    }
    int32_t list[1] = {h}, results[1] = {0};
    include(0, list, results, 1, 0);
  };
  std::thread first(toggle, x), second(toggle, y);
  first.join();
  second.join();
  vxeo_set_recording(1);
  EXPECT_THAT(vxsib::Misfits(), ::testing::IsEmpty());
  EXPECT_EQ(vxsib::FormOf(x), Standing::kExcluded);
  EXPECT_EQ(vxsib::FormOf(y), Standing::kExcluded);
}

// Memory that runs out while the form is kept never raises into a call: the form
// is then lost (no misfit recorded) until ForgetForm, after which it is kept again.
// Each allocation of an addition, an edit and a removal refused in turn.
TEST_F(FormTest, ARefusedAllocationNeverRaisesIntoACall) {
  auto add = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_addvelmorablks"));
  auto edit = reinterpret_cast<smeo_blocks_fn>(Sync("smeo_editblocks"));
  auto remove = reinterpret_cast<smeo_deleteblks_fn>(Sync("smeo_deleteblks"));
  char name[KXHIER_EONAME_BUFFER] = {};
  kxHier_UnclashBlkName(Header(0), name);
  const char* names[1] = {name};
  // The trace's own refusals are its concern (eo_services_test.cpp).
  vxeo_set_recording(0);
  for (long n = 1;; ++n) {
    vxsib::ForgetForm();
    vxsib::ClearMisfits();
    bool raised = false;
    acptest::RefuseAllocation(n);
    try {
      int32_t list[1] = {Header(0)}, results[1] = {0};
      add(0, list, results, 1);
      edit(0, list, results, 1);
      remove(0, 1, names);
      edit(0, list, results, 1);  // one misfit, when the form was kept
    } catch (...) {
      raised = true;
    }
    const bool struck = acptest::StopRefusing();
    EXPECT_FALSE(raised) << "allocation " << n << " refused";
    EXPECT_LE(vxsib::Misfits().size(), 1u) << "allocation " << n << " refused";
    if (!struck) {
      EXPECT_EQ(vxsib::Misfits().size(), 1u);
      break;
    }
  }
  vxeo_set_recording(1);
  vxsib::ClearMisfits();
  vxsib::ForgetForm();
  Send({kEdit});
  EXPECT_EQ(vxsib::Misfits().size(), 1u) << "the form is kept again after ForgetForm";
  vxsib::ClearMisfits();
}

}  // namespace
}  // namespace form
}  // namespace eotest
