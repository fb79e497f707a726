// A container that a sibling function deletes while the EO work on it waits for
// the sibling's answer, its handle given at once to a new container: the work
// goes on for neither. Nothing is written into the new container, nothing of it
// is removed, and no sibling is asked about its objects under the old name.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_renewal.h"
#include "tests/support/handle_reuse.h"

namespace eotest {
namespace {

using acptest::HandOutNext;
using acptest::ShortQuarantine;

constexpr int64_t kNewFrame = 900;
constexpr int64_t kNewObjective = 4444;
// Settings words holding a container's objective and its connections.
constexpr int64_t kObjectiveWord = 14;
constexpr int64_t kConnectionsWord = 18;

struct GoneCase {
  const char* what;
  const char* sibling;  // the function during whose call the container goes
  void (*prepare)(int64_t cntr, int64_t block);
  int64_t (*call)(int64_t cntr);
  int64_t answer;
};
void PrintTo(const GoneCase& c, std::ostream* os) { *os << c.what; }

class ContainerGoesDuringASiblingCall : public EoTest, public ::testing::WithParamInterface<GoneCase> {
 protected:
  // Deletes `gone` and files a new container NEW at its handle, with its own
  // frame, pending flags, objective and a block B1 in EO state 3.
  int64_t Replace(int64_t gone) {
    EXPECT_EQ(kxHier_DeleteHier(gone), 0);
    EXPECT_TRUE(HandOutNext(gone));
    int64_t fresh = AddCntr(top, "NEW");
    EXPECT_EQ(fresh, gone);
    SetState(AddBlock(fresh, "B1", 1), 3);
    SetSetting(fresh, kObjectiveWord, kNewObjective);
    hier::Set(fresh, hier::cntr::kFrameExplicit, -1);
    hier::Set(fresh, hier::cntr::kFrame, kNewFrame);
    hier::Set(fresh, hier::cntr::kFrameStatus, 2);
    hier::Set(fresh, hier::cntr::kReprocess, 1);
    return fresh;
  }
};

TEST_P(ContainerGoesDuringASiblingCall, LeavesTheNewContainerAtItsHandleAlone) {
  const GoneCase& c = GetParam();
  ShortQuarantine q;
  int64_t a = AddCntr(top, "A");
  c.prepare(a, AddBlock(a, "B1", 1));
  int64_t fresh = 0, newItem = 0;
  std::vector<int64_t> before, itemBefore;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    fresh = Replace(a);
    int64_t ft = 0;
    newItem = nbHier_FindImmItem(fresh, "B1", 1, &ft);
    before = Words(fresh);
    itemBefore = Words(newItem);
    vxeo::TraceClear();
  });
  EXPECT_EQ(c.call(a), c.answer);
  ASSERT_EQ(fresh, a);
  EXPECT_EQ(Words(fresh), before);
  int64_t ft = 0;
  EXPECT_EQ(nbHier_FindImmItem(fresh, "B1", 1, &ft), newItem);
  EXPECT_EQ(Words(newItem), itemBefore);
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), kNewFrame), 0) << e.function;
    EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), kNewObjective), 0) << e.function;
    EXPECT_EQ(std::count(e.texts.begin(), e.texts.end(), std::string("NEW")), 0) << e.function;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ContainerGoesDuringASiblingCall,
    ::testing::Values(
        GoneCase{"FrameFetch", "smeo_get_cntrframe", [](int64_t, int64_t) { vxeo_set_run_class(1); },
                 [](int64_t a) { return kxHier_CntrGetFrame(a); }, 0},
        GoneCase{"ConnectionReprocessing", "smeo_conn_reprocess",
                 [](int64_t a, int64_t) { hier::Set(a, hier::cntr::kReprocess, 1); },
                 [](int64_t a) { return Internal<int64_t (*)(int64_t)>("kxHier_ReprocessConn")(a); }, 1},
        // The block went with its container: there is none left to remove.
        GoneCase{"Removal", "smeo_deleteblks", [](int64_t, int64_t b) { SetState(b, 3); },
                 [](int64_t a) { return kxHier_RemoveItem(a, "B1", 1); }, 2},
        GoneCase{"Update", "smeo_addvelmorablks", [](int64_t, int64_t b) { SetState(b, 2); },
                 [](int64_t a) { return kxHier_CntrEOUpdateMan(a, 0, 1, 1); }, 0},
        GoneCase{"StatusQuery", "smeo_querycon_c",
                 [](int64_t a, int64_t) { SetSetting(a, kConnectionsWord, 7); },
                 [](int64_t a) {
                   kxHier_QueryEOStatus(a, 1);
                   return int64_t{0};
                 },
                 0}),
    [](const auto& info) { return std::string(info.param.what); });

// A container that the sibling library deletes while its frame is fetched, as it
// is made, its handle given at once to a record of the engine's: it is not handed
// out, as when it cannot be made.
TEST_F(EoTest, AContainerGoneDuringItsMakingIsNotHandedOut) {
  for (bool isTop : {true, false}) {
    SCOPED_TRACE(isTop ? "the top" : "a sub-container");
    ShortQuarantine q;
    vxeo_set_run_class(1);
    int64_t parent = isTop ? 0 : top;
    if (isTop) {
      ASSERT_EQ(kxHier_DeleteHier(top), 0);
    }
    int64_t gone = 0, stranger = 0;
    vxsib::SetHook("smeo_get_cntrframe", [&] {
      vxsib::SetHook("smeo_get_cntrframe", nullptr);
      int64_t ft = 0;
      gone = isTop ? hier::Get(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP)
                   : nbHier_FindImmItem(parent, "S", hier::kTypeContainer, &ft);
      EXPECT_EQ(kxHier_DeleteHier(gone), 0);
      EXPECT_TRUE(HandOutNext(gone));
      stranger = NewRecord(hier::cntr::kWords);
    });
    int64_t made = -1;
    if (isTop) {
      made = kxHier_GetTopCntr();
    } else {
      EXPECT_EQ(kxHier_AddHier(top, "S", 0, &made), 1);
    }
    ASSERT_NE(gone, 0);
    ASSERT_EQ(stranger, gone);
    EXPECT_EQ(made, 0);
    EXPECT_EQ(hier::Get(VXS_GLOBAL_RECORD, VXS_GLOBAL_RECORD_TOP), isTop ? 0 : top);
    if (isTop) {
      // The next request makes a top that stays.
      top = kxHier_GetTopCntr();
      EXPECT_NE(top, 0);
      EXPECT_NE(top, stranger);
      EXPECT_EQ(kxBlkHdr_GetType(top), -1);
    }
  }
}

// The engine frees a filed block's header, and the heap gives the handle to an
// item of the library's own whose type equals the block's item handle, so that
// its word 0 reads as the header's back-link: the update, the status query and the
// block's removal pass that record to no sibling function and no engine service,
// and leave it as it was.
TEST_F(EoTest, AFreedHeaderTakenByARecordOfOursIsPassedOnNowhere) {
  ShortQuarantine q;
  int64_t filler = NewRecord(1);
  ASSERT_LE(filler, hier::kMaxType);
  int64_t header = NewRecord(kHeaderWords);
  hier::Set(header, 5, kCodeAt - 4);
  hier::Set(header, 7, kNameAt);
  PutName(header, kNameAt, "A");
  int64_t other = NewRecord(kHeaderWords);
  DMS_ATFREE(&filler);  // the item takes its handle
  ASSERT_EQ(kxHier_AddBlk(top, "A", 1, header), 0);
  ASSERT_EQ(Item(header), filler);
  SetState(header, 2);
  const int64_t freed = header;
  DMS_ATFREE(&header);
  ASSERT_EQ(kxHier_AddBlk(top, "X", filler, other), 0);
  ASSERT_EQ(Item(other), freed);
  ASSERT_EQ(hier::Get(freed, 0), filler);
  const std::vector<int64_t> before = Words(freed);
  vxeo::TraceClear();
  kxHier_CntrEOUpdateMan(top, 0, 1, 1);
  kxHier_QueryEOStatus(top, 1);
  EXPECT_EQ(kxHier_RemoveItem(top, "A", 1), 0);
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (e.function == "rtoevent_do_callback") continue;  // event numbers, handles of none
    EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), freed), 0) << e.function;
  }
  EXPECT_EQ(Words(freed), before);
  EXPECT_EQ(kxBlkHdr_GetType(other), filler);
}

// A block that the sibling function removing it from the EO form also removes
// from the store (the store's own removal: kxHier_RemoveItem would answer 11, the
// block's removal being under way), its item's handle given at once to someone
// else's record: the record is not written as the item. Its EO state word reads as
// the block's did when its removal went out (a new block in the same state), which
// a removal recorded on the item's handle would overwrite.
struct RemovedCase {
  const char* what;
  int64_t type;
  int64_t (*call)(int64_t header);
  int64_t answer;
};
void PrintTo(const RemovedCase& c, std::ostream* os) { *os << c.what; }

class BlockGoesDuringItsEORemoval : public EoTest, public ::testing::WithParamInterface<RemovedCase> {};

TEST_P(BlockGoesDuringItsEORemoval, LeavesTheRecordAtItsItemsHandleAlone) {
  const RemovedCase& c = GetParam();
  ShortQuarantine q;
  int64_t source = AddBlock(top, "X", 1);
  int64_t header = AddBlock(top, "S1", c.type);
  // In the EO form; a stream that an update would take out of it.
  SetState(header, 3);
  if (c.type == hier::kTypeStream) SetEnds(header, source, 0);
  const int64_t item = Item(header);
  int64_t stranger = 0;
  vxsib::SetHook("smeo_deleteblks", [&] {
    vxsib::SetHook("smeo_deleteblks", nullptr);
    EXPECT_EQ(nbHier_RemoveItem(top, "S1", c.type), 0);
    EXPECT_TRUE(HandOutNext(item));
    stranger = NewRecord(hier::item::kWords);
    for (int64_t k = 0; k < hier::item::kWords; ++k) hier::Set(stranger, k, 77);
    hier::Set(stranger, hier::item::kEOState, 3);
  });
  EXPECT_EQ(c.call(header), c.answer);
  ASSERT_EQ(stranger, item);
  for (int64_t k = 0; k < hier::item::kWords; ++k)
    EXPECT_EQ(hier::Get(stranger, k), k == hier::item::kEOState ? 3 : 77) << k;
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BlockGoesDuringItsEORemoval,
    ::testing::Values(
        RemovedCase{"MarkedForRemoval", 1, [](int64_t h) { return kxBlkHdr_MarkAction(h, 5, 0); }, 1},
        RemovedCase{"ExcludedStreamMarked", 15, [](int64_t h) { return kxBlkHdr_MarkAction(h, 2, 0); }, 1},
        RemovedCase{"ExcludedStreamClassified", 15,
                    [](int64_t h) {
                      return int64_t{Internal<int32_t (*)(int64_t, int64_t, int64_t)>("kxBlkHdr_EOStepFlags")(h, 0, 0)};
                    },
                    0}),
    [](const auto& info) { return std::string(info.param.what); });

// A block B that goes while a sibling function runs, during EO work that noted it
// before the call: removed with its header freed, and a new block N filed at both
// its handles, header and item (or B removed alone, or B's container deleted).
// Nothing after the call is written into N or posted under its name, no sibling
// and no engine service is given B's header again, and nothing is reported under
// the name of a container that went.
struct Scene {
  int64_t top = 0;
  int64_t a = 0;      // sub-container A of the top
  int64_t b = 0;      // B's header, in A
  int64_t other = 0;  // a second block, for the rows that need one
  int64_t n = 0;      // N's header, once filed
};

struct SwapCase {
  const char* what;
  const char* sibling;  // the function during whose call B goes
  void (*prepare)(Scene&);
  void (*act)(Scene&);
  void (*call)(Scene&);
  const char* goneCntr;  // a container's name nothing may be reported under; null for none
};
void PrintTo(const SwapCase& c, std::ostream* os) { *os << c.what; }

// Removes the block filed under `name` and frees its header, as the engine does;
// then the engine makes a scratch record at the item's handle and frees it, so
// that the header's handle is given before the item's, and files a new block N of
// `newType` in the top at both. A header that the operation running holds (a
// global object's removal holds the object, the utilities' addition and reset
// hold each utility) is handed to no one while it runs: then N takes other
// handles. While the block's own removal from the EO form is
// under way, its removal from the store answers 11, and the engine takes it out of
// the store alone (storeOnly). A removal holds the header of the block it cleans
// up (a reaction's, its users'), and so does a block's removal from the EO form.
int64_t RefileAtBothHandles(Scene& s, int64_t cntr, const char* name, int64_t type, int64_t header,
                            int64_t newType, bool held = false, bool storeOnly = false) {
  const int64_t item = Item(header);
  EXPECT_EQ(storeOnly ? nbHier_RemoveItem(cntr, name, type) : kxHier_RemoveItem(cntr, name, type), 0);
  int64_t h = header;
  DMS_ATFREE(&h);
  EXPECT_TRUE(HandOutNext(item));  // the scratch record, freed again after the header
  s.n = AddBlock(s.top, "N", newType);
  if (held) {
    EXPECT_NE(s.n, header);
  } else {
    EXPECT_EQ(s.n, header);
    EXPECT_EQ(Item(s.n), item);
  }
  SetState(s.n, 2);
  SetFlag(s.n, 102, 1);  // as an added utility's flag
  return s.n;
}

void RefileB(Scene& s) { RefileAtBothHandles(s, s.a, "B", 1, s.b, 1); }
void RefileBOutOfTheStore(Scene& s) { RefileAtBothHandles(s, s.a, "B", 1, s.b, 1, true, true); }
void RefileHeldUtility(Scene& s) { RefileAtBothHandles(s, s.top, "U1", 9, s.b, 1, true); }
void RefileHeldOther(Scene& s) { RefileAtBothHandles(s, s.top, "U2", 9, s.other, 1, true); }
void RefileSecondUser(Scene& s) { RefileAtBothHandles(s, s.top, "B2", 1, s.other, 1, true); }
void RemoveB(Scene& s) {
  EXPECT_EQ(kxHier_RemoveItem(s.a, "B", 1), 0);
  int64_t h = s.b;
  DMS_ATFREE(&h);
}
void DeleteA(Scene& s) { EXPECT_EQ(kxHier_DeleteHier(s.a), 0); }

// B in A in the state given, A's processing mode known.
void BInState(Scene& s, int64_t state) {
  s.b = AddBlock(s.a, "B", 1);
  SetState(s.b, state);
}
void BEdited(Scene& s) { BInState(s, 5); }
void BUpdated(Scene& s) { BInState(s, 6); }
void CustomBEdited(Scene& s) {
  BEdited(s);
  vxsib::SetGlobalDataBlks(s.a, {static_cast<int32_t>(s.b)});
}
// Utilities U1 (and U2) of the top: U1 not yet added.
void UtilityToAdd(Scene& s) { s.b = AddBlock(s.top, "U1", 9); }
// U1 uses a stream in the EO form whose mark takes it out of it (the sibling is
// asked to remove it); U2 is added.
void UtilitiesToReset(Scene& s) {
  s.b = AddBlock(s.top, "U1", 9);
  s.other = AddBlock(s.top, "U2", 9);
  SetFlag(s.other, 102, 1);
  int64_t source = AddBlock(s.top, "X", 1);
  int64_t stream = AddBlock(s.top, "S", hier::kTypeStream);
  SetState(stream, 3);
  SetEnds(stream, source, 0);
  int64_t list = NewRecord(4);
  hier::Set(list, 0, 2);
  hier::Set(list, 2, stream);
  hier::Set(s.b, 27, list);
}
void UtilityAdded(Scene& s) {
  s.b = AddBlock(s.top, "U1", 9);
  SetFlag(s.b, 102, 1);
}
// A reaction used by B1 and B2 of the top, R1 its name.
constexpr int64_t kReactionWords = 30;
int64_t gReaction = 0;
void ReactionOfTwo(Scene& s) {
  s.b = AddBlock(s.top, "B1", 1);
  s.other = AddBlock(s.top, "B2", 1);
  gReaction = NewRecord(kReactionWords);
  hier::Set(gReaction, 13, 300);
  hier::Set(gReaction, 4, 22);
  PutName(gReaction, 22, "R1");
  int64_t list = NewRecord(6 + 12);
  hier::Set(list, 6, s.b);
  hier::Set(list, 12, s.other);
  hier::Set(gReaction, 17, 2);
  hier::Set(gReaction, 18, list);
}
// The top's utility in state 5 (its status is posted) and B in A.
void QueriedTree(Scene& s) {
  BEdited(s);
  int64_t u = AddBlock(s.top, "U1", 9);
  SetState(u, 5);
}

// B's edit answers 14: it is taken out of the EO form, its update nested.
void BEditedAgain(Scene& s) {
  BEdited(s);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(s.b), 14);
}
// A, with its own frame, holds B1 and B: B's ports are reloaded after B1's.
void BlocksToReload(Scene& s) {
  AddBlock(s.a, "B1", 1);
  BEdited(s);
  kxHier_CntrSetFrame(s.a, 7);
}

void ManualUpdateOfA(Scene& s) { kxHier_CntrEOUpdateMan(s.a, 0, 2, 1); }
void SyncOfA(Scene& s) {
  using SyncFn = int64_t (*)(int64_t, int64_t, int64_t);
  EXPECT_EQ(Internal<SyncFn>("kxHier_SyncGlobalDataBlks")(s.a, 2, 1), 0);
}
void AddGlobals(Scene&) { Internal<int64_t (*)(int64_t)>("kxGlb_addEO")(1); }
void ResetGlobals(Scene&) { Internal<void (*)()>("kxGlb_resetEO")(); }
void DeleteUtility(Scene& s) { kxGlb_delete(s.b, 102); }
void DeleteReaction(Scene&) { kxGlb_delete(gReaction, 100); }
void ReloadA(Scene& s) { kxBlkHdr_ReloadEOObjects(s.a, 7); }
void QueryA(Scene& s) { kxHier_QueryEOStatus(s.a, 1); }
void QueryTop(Scene&) { kxHier_QueryEOStatus(0, 1); }

class BlockGoesDuringASiblingCall : public EoTest, public ::testing::WithParamInterface<SwapCase> {};

TEST_P(BlockGoesDuringASiblingCall, NothingIsDoneForItOrForWhatTookItsHandles) {
  const SwapCase& c = GetParam();
  ShortQuarantine q;
  Scene s;
  s.top = top;
  s.a = AddCntr(top, "A");
  c.prepare(s);
  const int64_t gone = s.b;
  bool ran = false;
  std::vector<int64_t> header, item;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    ran = true;
    c.act(s);
    if (s.n != 0) {
      header = Words(s.n);
      item = Words(Item(s.n));
    }
    vxeo::TraceClear();
  });
  vxeo::TraceClear();
  c.call(s);
  ASSERT_TRUE(ran);
  if (s.n != 0) {
    EXPECT_EQ(Words(s.n), header);
    EXPECT_EQ(Words(Item(s.n)), item);
  }
  for (const StatusEntry& e : StatusEntries()) {
    EXPECT_NE(e.name, "N");
    if (c.goneCntr != nullptr) {
      EXPECT_NE(e.cntr, c.goneCntr) << e.name;
    }
  }
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (e.function == "rtoevent_do_callback") continue;  // event numbers, handles of none
    EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), gone), 0) << e.function;
    for (const std::vector<int64_t>& list : e.arrays)
      EXPECT_EQ(std::count(list.begin(), list.end(), gone), 0) << e.function;
    if (c.goneCntr != nullptr) {
      EXPECT_EQ(std::count(e.texts.begin(), e.texts.end(), std::string(c.goneCntr)), 0) << e.function;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, BlockGoesDuringASiblingCall,
    ::testing::Values(
        SwapCase{"UpdateEdit", "smeo_editblocks", BEdited, RefileB, ManualUpdateOfA, nullptr},
        SwapCase{"UpdateUpdate", "smeo_updateblocks", BUpdated, RefileB, ManualUpdateOfA, nullptr},
        SwapCase{"UpdateEditRecreated", "smeo_deleteblks", BEditedAgain, RefileBOutOfTheStore, ManualUpdateOfA,
                 nullptr},
        SwapCase{"UpdateUnapply", "smeo_conn_unapply", BEdited, RefileB, ManualUpdateOfA, nullptr},
        SwapCase{"CustomModelEdit", "smeo_editblocks", CustomBEdited, RefileB, SyncOfA, nullptr},
        SwapCase{"CustomModelUnapply", "smeo_conn_unapply", CustomBEdited, RefileB, SyncOfA, nullptr},
        SwapCase{"CustomModelUnapplyRemovesOnly", "smeo_conn_unapply", CustomBEdited, RemoveB, SyncOfA, nullptr},
        SwapCase{"AddUtility", "smeo_addvelmorautils", UtilityToAdd, RefileHeldUtility, AddGlobals, nullptr},
        SwapCase{"ResetUtility", "smeo_deleteblks", UtilitiesToReset, RefileHeldOther, ResetGlobals, nullptr},
        SwapCase{"DeleteUtility", "smeo_deleteblks", UtilityAdded, RefileHeldUtility, DeleteUtility, nullptr},
        SwapCase{"DeleteReaction", "CleanupCustomRxn", ReactionOfTwo, RefileSecondUser, DeleteReaction, nullptr},
        SwapCase{"ReloadPorts", "smeo_initport_c", BlocksToReload, RefileB, ReloadA, nullptr},
        SwapCase{"QueryBlock", "smeo_queryspgr_c", BEdited, RefileB, QueryA, nullptr},
        SwapCase{"QueryDeletesTheContainer", "smeo_queryspgr_c", QueriedTree, DeleteA, QueryTop, "A"}),
    [](const auto& info) { return std::string(info.param.what); });


// A sibling function empties or deletes the container whose update called it: its
// blocks stay allocated, their headers still naming their items, but no container
// files them. From then on the update sends none of them to a sibling and posts
// no status for them or under the container's name, whichever call emptied it.
// So too inside the removal from the EO form of E, whose edit is answered 14 (it is
// to be made again): E's status is not posted, in either processing mode; the
// removal that went out still ends with E's clean-up (CleanupCustomRxn), as any
// removal of a block does whatever the store did meanwhile.
struct EmptiedCase {
  const char* sibling;  // the function during whose call the container is emptied
  bool deleted;         // kxHier_DeleteHier; else nbHier_RemoveAll
  int32_t editAnswer = 0;  // E's edit answered so
  int64_t mode = 0;        // the container's processing mode
};
void PrintTo(const EmptiedCase& c, std::ostream* os) {
  *os << c.sibling << (c.deleted ? " delete" : " empty") << " mode " << c.mode;
}

class ContainerEmptiedDuringItsUpdate : public EoTest, public ::testing::WithParamInterface<EmptiedCase> {};

TEST_P(ContainerEmptiedDuringItsUpdate, NoneOfItsBlocksIsSentOrReportedAfterwards) {
  const EmptiedCase& c = GetParam();
  ShortQuarantine q;
  const int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetProcMode(sub, c.mode);
  std::vector<int64_t> blocks;
  // An edit, an inclusion, a value change and an exclusion.
  for (auto [name, state, pending] : std::vector<std::tuple<const char*, int64_t, int64_t>>{
           {"E", 5, 0}, {"I", 7, 0}, {"U", 6, 0}, {"X", 3, 4}}) {
    blocks.push_back(AddBlock(sub, name, 1));
    SetState(blocks.back(), state);
    SetPending(blocks.back(), pending);
  }
  if (c.editAnswer != 0) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(blocks[0]), c.editAnswer);
  bool ran = false;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    ran = true;
    EXPECT_EQ(c.deleted ? kxHier_DeleteHier(sub) : nbHier_RemoveAll(sub), 0);
    vxeo::TraceClear();
  });
  kxHier_CntrEOUpdateMan(sub, 0, 2, 1);
  ASSERT_TRUE(ran);
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    if (e.function == "rtoevent_do_callback") continue;  // event numbers, handles of none
    if (c.sibling == std::string("smeo_deleteblks") && e.function == "CleanupCustomRxn") {
      EXPECT_EQ(e.ints, std::vector<int64_t>{blocks[0]});
      continue;
    }
    for (int64_t b : blocks) {
      EXPECT_EQ(std::count(e.ints.begin(), e.ints.end(), b), 0) << e.function;
      for (const std::vector<int64_t>& list : e.arrays)
        EXPECT_EQ(std::count(list.begin(), list.end(), b), 0) << e.function;
    }
  }
  for (const StatusEntry& e : StatusEntries()) {
    EXPECT_NE(e.cntr, "SUB") << e.name;
    for (const char* name : {"E", "I", "U", "X"}) EXPECT_NE(e.name, name);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, ContainerEmptiedDuringItsUpdate,
    ::testing::ValuesIn([] {
      std::vector<EmptiedCase> rows;
      for (const char* sibling : {"smeo_queryAutoComp", "smeo_conn_unapply", "smeo_updateconn", "smeo_editblocks",
                                  "smeo_includeblks", "smeo_updateblocks"})
        for (bool deleted : {true, false}) rows.push_back({sibling, deleted});
      for (int64_t mode : {0, 1})
        for (bool deleted : {true, false}) rows.push_back({"smeo_deleteblks", deleted, 14, mode});
      return rows;
    }()),
    [](const auto& info) {
      return std::string(info.param.sibling) + (info.param.deleted ? "_DeleteHier" : "_RemoveAll") +
             (info.param.mode != 0 ? "_Mode" + std::to_string(info.param.mode) : "");
    });

// A block P given with a container G that a sibling function deletes during the
// step that sent P. A container that goes takes its own blocks with it, and those
// of the containers below it: P filed in G, or below it, gets no status. P filed
// elsewhere (beside G, or above it) is still filed: its outcome is kept, and its
// status goes under the name of the container that files it, or under G's when
// that container is nested too deep to be named. Either way the update answers 0,
// and the next update of P's container sends P nowhere again.
// P's edit answered 14 and G deleted inside P's removal from the EO form: P,
// filed elsewhere, is posted 2 under the name of the container that files it, and
// the next update of that container adds it.
struct GivenGoneCase {
  const char* what;
  const char* sibling;  // the step's function, during whose call G goes
  int64_t state, pending, level;
  int64_t after;  // P's EO state once its outcome is recorded
  int32_t editAnswer = 0;  // P's edit answered so
  int sentLater = 0;       // P sent by the next update of its container
  int64_t later = -1;      // P's EO state after it (-1: as after)
};
void PrintTo(const GivenGoneCase& c, std::ostream* os) { *os << c.what; }

// Where P is filed, with respect to G.
enum class Filed { kBeside, kAbove, kTooDeep, kInGiven, kBelowGiven };

// How many times the trace sends a block to a step of the EO library.
int SentTimes(int64_t block) {
  int n = 0;
  for (const char* f :
       {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks", "smeo_updateblocks", "smeo_eoonlyblocks"})
    for (const std::vector<int64_t>& list : Lists(f))
      n += static_cast<int>(std::count(list.begin(), list.end(), block));
  return n;
}

class GivenContainerGoes : public EoTest, public ::testing::WithParamInterface<GivenGoneCase> {};

TEST_P(GivenContainerGoes, OnlyItsOwnBlocksGoWithoutStatus) {
  const GivenGoneCase& c = GetParam();
  ShortQuarantine q;
  int round = 0;
  const char* const where[] = {"filed beside", "filed above", "filed too deep to be named",
                               "filed in the container given", "filed below it"};
  for (Filed filed : {Filed::kBeside, Filed::kAbove, Filed::kTooDeep, Filed::kInGiven, Filed::kBelowGiven}) {
    const bool kept = filed != Filed::kInGiven && filed != Filed::kBelowGiven;
    SCOPED_TRACE(where[static_cast<int>(filed)]);
    // Each round in a root container of its own: R<n> { A { P }, G }, R<n> { A { G, P } },
    // R<n> { G, A { A { ... A { P } } } } with P's container 12 levels below the top,
    // R<n> { G { P } } or R<n> { G { C { P } } }.
    const std::string root = "R" + std::to_string(round++);
    const int64_t r = AddCntr(top, root.c_str());
    int64_t own = 0, given = 0;
    std::string ownName = root + ".A", givenName = root + ".G";
    if (filed == Filed::kBeside || filed == Filed::kAbove) {
      own = AddCntr(r, "A");
      given = AddCntr(filed == Filed::kBeside ? r : own, "G");
      if (filed == Filed::kAbove) givenName = root + ".A.G";
    } else if (filed == Filed::kTooDeep) {
      given = AddCntr(r, "G");
      own = r;
      for (int depth = 1; depth < 12; ++depth) own = AddCntr(own, "A");
      char name[KXHIER_NAME_BUFFER];
      ASSERT_NE(nbHier_GetName(0, own, name), 0) << "the container can be named";
      ownName = givenName;
    } else {
      given = AddCntr(r, "G");
      own = filed == Filed::kInGiven ? given : AddCntr(given, "C");
    }
    const int64_t p = AddBlock(own, "P", 1);
    SetState(p, c.state);
    SetPending(p, c.pending);
    if (c.editAnswer != 0) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(p), c.editAnswer);
    bool ran = false;
    vxsib::SetHook(c.sibling, [&] {
      vxsib::SetHook(c.sibling, nullptr);
      ran = true;
      EXPECT_EQ(kxHier_DeleteHier(given), 0);
    });
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(given, p, c.level, 1), 0);
    ASSERT_TRUE(ran);
    EXPECT_EQ(SentTimes(p), 1);
    const std::vector<StatusEntry> entries = StatusEntries();
    for (const StatusEntry& e : entries) {
      if (ownName != givenName) {
        EXPECT_NE(e.cntr, givenName) << e.name;
      }
    }
    if (!kept) {
      EXPECT_TRUE(entries.empty());
      continue;
    }
    EXPECT_EQ(entries.size(), 1u);
    if (!entries.empty()) {
      EXPECT_EQ(entries[0].name, "P");
      EXPECT_EQ(entries[0].state, c.after);
      EXPECT_EQ(entries[0].cntr, ownName);
    }
    EXPECT_EQ(State(p), c.after);
    EXPECT_EQ(Pending(p), 0);
    // A container too deep to be named gets no update: one that would send P
    // answers 1, and P waits.
    const bool waits = c.sentLater > 0 && filed == Filed::kTooDeep;
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_CntrEOUpdateMan(own, 0, 2, 1), waits ? 1 : 0);
    EXPECT_EQ(SentTimes(p), waits ? 0 : c.sentLater);
    EXPECT_EQ(State(p), c.later < 0 || waits ? c.after : c.later);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, GivenContainerGoes,
    ::testing::Values(GivenGoneCase{"Edit", "smeo_editblocks", 5, 0, 2, 3},
                      GivenGoneCase{"Add", "smeo_addvelmorablks", 2, 0, 1, 3},
                      GivenGoneCase{"Include", "smeo_includeblks", 7, 0, 1, 3},
                      GivenGoneCase{"Exclude", "smeo_includeblks", 3, 4, 1, 13},
                      GivenGoneCase{"Update", "smeo_updateblocks", 6, 0, 2, 3},
                      GivenGoneCase{"EOOnly", "smeo_eoonlyblocks", 3, 5, 1, 3},
                      GivenGoneCase{"EditRecreated", "smeo_deleteblks", 5, 0, 2, 2, 14, 1, 3}),
    [](const auto& info) { return std::string(info.param.what); });

// What a removal sends after a call out it sends whatever the store did
// meanwhile: a block is known by its header, which stays the engine's when the
// block leaves the store (removed, moved, detached, its container deleted or
// emptied); only a header the engine freed gets nothing more. So the event gives
// the same count made before the removal or inside a call out of it.
// A reaction's users: B1 in A, B2 in C inside P (filed with a retain word when
// the event asks), the list naming both.
struct Users {
  int64_t p, c, b2, list;
};
struct UserEvent {
  const char* what;
  void (*go)(const Users&);
  bool leavesForm;  // removes B2 from the EO form, which cleans it up once itself
  bool noneDue;     // the reaction's removal cleans B2 up no more
  bool retained;
};
const UserEvent kUserEvents[] = {
    {"removed", [](const Users& u) { EXPECT_EQ(kxHier_RemoveItem(u.c, "B2", 1), 0); }, true, false, false},
    {"removed through the Fortran form",
     [](const Users& u) {
       const int64_t type = 1;
       EXPECT_EQ(KXHIER_REMOVEITEM_F(&u.c, "B2", &type, 2), 0);
     },
     true, false, false},
    {"removed from the store alone", [](const Users& u) { EXPECT_EQ(nbHier_RemoveItem(u.c, "B2", 1), 0); }, false,
     false, false},
    {"moved",
     [](const Users& u) {
       EXPECT_EQ(kxHier_RemoveItem(u.c, "B2", 1), 0);
       EXPECT_EQ(kxHier_AddBlk(u.p, "B2", 1, u.b2), 0);
     },
     true, false, false},
    {"filed again after its container was emptied",
     [](const Users& u) {
       EXPECT_EQ(nbHier_RemoveAll(u.c), 0);
       EXPECT_EQ(kxHier_AddBlk(u.c, "B2", 1, u.b2), 0);
     },
     false, false, false},
    {"detached through its retain word", [](const Users& u) { EXPECT_EQ(kxHier_RemoveItem(u.c, "B2", 1), 0); },
     false, false, true},
    {"its container deleted", [](const Users& u) { EXPECT_EQ(kxHier_DeleteHier(u.c), 0); }, false, false, false},
    {"its container deleted from the store", [](const Users& u) { EXPECT_EQ(nbHier_DeleteHier(u.c), 0); }, false,
     false, false},
    {"its container deleted through the Fortran form", [](const Users& u) { EXPECT_EQ(KXHIER_DELETEHIER_F(&u.c), 0); },
     false, false, false},
    {"its container emptied", [](const Users& u) { EXPECT_EQ(nbHier_RemoveAll(u.c), 0); }, false, false, false},
    {"the container above deleted", [](const Users& u) { EXPECT_EQ(kxHier_DeleteHier(u.p), 0); }, false, false,
     false},
    {"the container above emptied", [](const Users& u) { EXPECT_EQ(nbHier_RemoveAll(u.p), 0); }, false, false, false},
    {"its header freed",
     [](const Users& u) {
       EXPECT_EQ(nbHier_RemoveItem(u.c, "B2", 1), 0);
       int64_t h = u.b2;
       DMS_ATFREE(&h);
     },
     false, true, false},
    {"dropped from the reaction's list", [](const Users& u) { hier::Set(u.list, 12, 0); }, false, true, false},
};

// B2 in C inside P; filed with a retain word when asked.
int64_t FileB2(int64_t c, bool retained) {
  if (!retained) return AddBlock(c, "B2", 1);
  const int64_t b2 = LooseHeader();
  int64_t item = 0;
  EXPECT_EQ(nbHier_AddBlk(c, "B2", 1, b2, 1, &item), 0);
  return b2;
}

int64_t CleanupsOf(int64_t header) {
  int64_t n = 0;
  for (const vxeo::TraceEntry& e : Calls("CleanupCustomRxn")) n += e.ints.at(0) == header ? 1 : 0;
  return n;
}

// A reaction's removal marks and cleans up each block its list names, one after
// the other: B1 in A, then B2. The event made during B1's clean-up, or before the
// removal, gives B2 one clean-up (a second one from its own removal from the EO
// form), none once its header was freed or the list no longer names it. (Once a
// B2 that no container filed when its turn came was not cleaned up, and a freed
// header was cleaned up before the removal.)
TEST_F(EoTest, AReactionsRemovalCleansUpEveryUserWhateverTheStoreDid) {
  for (const UserEvent& ev : kUserEvents) {
    for (const bool inForm : {false, true}) {
      for (const bool before : {true, false}) {
        SCOPED_TRACE(std::string(ev.what) + (before ? ", before the removal" : ", during B1's clean-up") +
                     (inForm ? ", in the EO form" : ", out of it"));
        Fresh();
        const int64_t a = AddCntr(top, "A"), p = AddCntr(top, "P"), c = AddCntr(p, "C");
        const int64_t b1 = AddBlock(a, "B1", 1), b2 = FileB2(c, ev.retained);
        SetState(b2, inForm ? 3 : 0);
        const int64_t reaction = NewReaction("R1", 300);
        const int64_t list = NewRecord(6 + 12);
        hier::Set(list, 6, b1);
        hier::Set(list, 12, b2);
        hier::Set(reaction, 17, 2);
        hier::Set(reaction, 18, list);
        SetFlag(reaction, 100, 1);
        const Users users{p, c, b2, list};
        vxeo::TraceClear();
        if (before) {
          ev.go(users);
        } else {
          vxsib::SetHook("CleanupCustomRxn", [&] {
            vxsib::SetHook("CleanupCustomRxn", nullptr);
            ev.go(users);
          });
        }
        kxGlb_delete(reaction, 100);
        vxsib::SetHook("CleanupCustomRxn", nullptr);
        EXPECT_EQ(CleanupsOf(b1), 1);
        EXPECT_EQ(CleanupsOf(b2), (ev.noneDue ? 0 : 1) + (inForm && ev.leavesForm ? 1 : 0));
        EXPECT_EQ(hier::Get(reaction, 21), 0);
        EXPECT_EQ(CountOf("smeo_deleteblks"), inForm && ev.leavesForm ? 2u : 1u);
        EXPECT_EQ(vxs_check(nullptr, 0), 0);
      }
    }
  }
}

// A utility removed from the store while its users are marked (a stream that
// leaves the EO form calls out), or removed and filed again, is still removed from
// the EO form by the name it had, and its status posted, as one removed before.
// (Once one that left the store stayed in the EO form with its flag at 1.)
TEST_F(EoTest, AUtilityRemovedFromTheStoreDuringItsRemovalIsStillRemoved) {
  const struct {
    const char* what;
    int64_t (*remove)(int64_t top, int64_t utility);
  } rows[] = {
      {"removed", [](int64_t t, int64_t) { return kxHier_RemoveItem(t, "U1", 9); }},
      {"removed from the store alone", [](int64_t t, int64_t) { return nbHier_RemoveItem(t, "U1", 9); }},
      {"removed and filed again",
       [](int64_t t, int64_t u) {
         const int64_t code = kxHier_RemoveItem(t, "U1", 9);
         return code != 0 ? code : kxHier_AddBlk(t, "U1", 9, u);
       }},
  };
  for (const auto& r : rows) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(r.what) + (before ? ", before the removal" : ", during its user's removal"));
      Fresh();
      const int64_t utility = AddBlock(top, "U1", 9);
      const int64_t sub = AddCntr(top, "SUB");
      // S3's source lies in another container: marked, it leaves the EO form.
      const int64_t s3 = AddBlock(top, "S3", 15);
      SetEnds(s3, AddBlock(sub, "B1", 1), 0);
      SetState(s3, 5);
      const int64_t users = NewRecord(2 + 2);
      hier::Set(users, 0, 2);
      hier::Set(users, 2, s3);
      hier::Set(utility, 27, users);
      SetFlag(utility, 102, 1);
      vxeo::TraceClear();
      if (before) {
        EXPECT_EQ(r.remove(top, utility), 0);
      } else {
        vxsib::SetHook("smeo_deleteblks", [&] {
          vxsib::SetHook("smeo_deleteblks", nullptr);
          EXPECT_EQ(r.remove(top, utility), 0);
        });
      }
      kxGlb_delete(utility, 102);
      vxsib::SetHook("smeo_deleteblks", nullptr);
      std::vector<std::vector<std::string>> removed;
      for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
      EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{{"S3"}, {"U1"}}));
      std::vector<std::pair<std::string, int64_t>> statuses;
      for (const StatusEntry& e : StatusEntries()) statuses.emplace_back(e.name, e.state);
      EXPECT_EQ(statuses, (std::vector<std::pair<std::string, int64_t>>{{"U1", 5}}));
      EXPECT_EQ(hier::Get(utility, 28), 0);
    }
  }
}

// A block removed from the EO form (by its removal from the store, or action 5)
// is cleaned up after smeo_deleteblks returned, whatever became of it in the
// store during that call; not once the engine freed its header. (Once a block no
// container filed by then was not cleaned up.)
TEST_F(EoTest, ABlocksRemovalCleansItUpWhateverTheStoreDidDuringIt) {
  const struct {
    const char* what;
    void (*go)(int64_t p, int64_t c, int64_t b);
    int64_t cleanups;
  } events[] = {
      {"its container emptied", [](int64_t, int64_t c, int64_t) { EXPECT_EQ(nbHier_RemoveAll(c), 0); }, 1},
      {"its container deleted", [](int64_t, int64_t c, int64_t) { EXPECT_EQ(kxHier_DeleteHier(c), 0); }, 1},
      {"the container above emptied", [](int64_t p, int64_t, int64_t) { EXPECT_EQ(nbHier_RemoveAll(p), 0); }, 1},
      {"removed from the store", [](int64_t, int64_t c, int64_t) { EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0); }, 1},
      {"its header freed",
       [](int64_t, int64_t c, int64_t b) {
         EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0);
         DMS_ATFREE(&b);
       },
       0},
  };
  const struct {
    const char* what;
    void (*remove)(int64_t c, int64_t b);
  } removals[] = {
      {"removed", [](int64_t c, int64_t) { kxHier_RemoveItem(c, "B", 1); }},
      {"marked with action 5", [](int64_t, int64_t b) { kxBlkHdr_MarkAction(b, 5, 0); }},
  };
  for (const auto& removal : removals) {
    for (const auto& ev : events) {
      SCOPED_TRACE(std::string(removal.what) + ", " + ev.what + " during it");
      Fresh();
      const int64_t p = AddCntr(top, "P"), c = AddCntr(p, "C");
      const int64_t b = AddBlock(c, "B", 1);
      SetState(b, 3);
      vxeo::TraceClear();
      vxsib::SetHook("smeo_deleteblks", [&] {
        vxsib::SetHook("smeo_deleteblks", nullptr);
        ev.go(p, c, b);
      });
      removal.remove(c, b);
      vxsib::SetHook("smeo_deleteblks", nullptr);
      EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
      EXPECT_EQ(CleanupsOf(b), ev.cleanups);
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
    }
  }
}

// A unit-operation block marked 5, or removed from the store, whose header the engine
// frees inside its removal's smeo_deleteblks, filing a new one on the item, is
// cleaned up once, by the new header, as one renewed before the removal. (Once the
// clean-up went to the header the removal began with: nowhere, that header freed.)
TEST_F(RenewalTest, ABlockRenewedInsideItsRemovalIsCleanedUpByTheHeaderThatNamesItThen) {
  const struct {
    const char* what;
    int64_t (*remove)(int64_t c, int64_t b);
  } removals[] = {
      {"marked 5", [](int64_t, int64_t b) { return kxBlkHdr_MarkAction(b, 5, 0); }},
      {"removed from the store",
       [](int64_t c, int64_t b) {
         hier::Set(Item(b), hier::item::kRetain, 0);
         return kxHier_RemoveItem(c, "B", 1);
       }},
  };
  for (const auto& removal : removals) {
    SCOPED_TRACE(removal.what);
    ExpectInsideAsBefore(
        [&] {
          RenewalScene s;
          s.cntr = AddCntr(top, "C");
          s.header = AddBlock(s.cntr, "B", 1);
          SetState(s.header, 3);
          s.operation = [c = s.cntr, remove = removal.remove](int64_t b) { return remove(c, b); };
          return s;
        },
        "smeo_deleteblks", RenewalsInsideItsRemoval());
  }
}

// A store event on a utility U of the top, made before a call or inside one of its
// calls out; where `refile` is true the utility is filed again at once.
struct UtilityEvent {
  const char* what;
  void (*go)(int64_t top, const char* name, int64_t u);
  bool stays;  // the engine still has the utility (not freed) and the top files it
};
const UtilityEvent kUtilityEvents[] = {
    {"moved (kxHier_RemoveItem)",
     [](int64_t t, const char* n, int64_t u) {
       EXPECT_EQ(kxHier_RemoveItem(t, n, 9), 0);
       EXPECT_EQ(kxHier_AddBlk(t, n, 9, u), 0);
     },
     true},
    {"moved (nbHier_RemoveItem)",
     [](int64_t t, const char* n, int64_t u) {
       EXPECT_EQ(nbHier_RemoveItem(t, n, 9), 0);
       EXPECT_EQ(kxHier_AddBlk(t, n, 9, u), 0);
     },
     true},
    {"freed",
     [](int64_t t, const char* n, int64_t u) {
       EXPECT_EQ(kxHier_RemoveItem(t, n, 9), 0);
       DMS_ATFREE(&u);
     },
     false},
};

// The utilities' addition takes each utility it listed by its header, held for
// the call: one the engine moves (removes and files again) during
// smeo_addvelmorautils is written and posted as one moved before, and the next
// manual update adds it no more; one it freed is not. (Once a utility moved during
// the call was sent, its answer dropped, and the next update added it again.)
TEST_F(EoTest, AUtilityMovedDuringItsAdditionIsWrittenAsOneMovedBefore) {
  for (const UtilityEvent& ev : kUtilityEvents) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(ev.what) + (before ? ", before the update" : ", during its addition"));
      Fresh();
      const int64_t u = AddBlock(top, "U1", 9);
      vxeo::TraceClear();
      if (before) {
        ev.go(top, "U1", u);
      } else {
        vxsib::SetHook("smeo_addvelmorautils", [&] {
          vxsib::SetHook("smeo_addvelmorautils", nullptr);
          ev.go(top, "U1", u);
        });
      }
      kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      vxsib::SetHook("smeo_addvelmorautils", nullptr);
      kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      if (ev.stays) {
        EXPECT_EQ(SentOf("smeo_addvelmorautils", u), 1);
        EXPECT_EQ(StatusesOf("U1"), 1);
        EXPECT_EQ(hier::Get(u, 28), 1);
      } else {
        EXPECT_EQ(SentOf("smeo_addvelmorautils", u), before ? 0 : 1);
        EXPECT_EQ(StatusesOf("U1"), 0);
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
    }
  }
}

// A utility the engine renews inside its own addition (smeo_addvelmorautils), its
// words taken over by the new header (the flag, word 28, still 0 then), is written
// and posted by the header that names it then, as one renewed before the update,
// and the next manual update adds it no more. (Once its flag went to the header it
// had, or nowhere when that was freed, and the next update added it again.)
TEST_F(RenewalTest, AUtilityRenewedInsideItsAdditionIsWrittenAsOneRenewedBefore) {
  ExpectInsideAsBefore(
      [&] {
        RenewalScene s;
        s.cntr = top;
        s.name = "U1";
        s.type = 9;
        s.header = AddBlock(top, "U1", 9);
        s.operation = [](int64_t) { return kxHier_CntrEOUpdateMan(0, 0, 1, 1); };
        s.then = [] { kxHier_CntrEOUpdateMan(0, 0, 1, 1); };
        s.words = [](int64_t now) { return "flag " + std::to_string(hier::Get(now, 28)); };
        return s;
      },
      "smeo_addvelmorautils", Renewals());
}

// A utility that its removal, or the reset, noted as it began and that the engine
// renews inside the removal of a stream user that leaves the EO form (its own user's,
// or U1's before it), its words taken over by the new header, is removed and posted,
// or reset and its user marked, through the header that names it then, as one
// renewed before. (Once its flag went to the header noted, or nowhere, that header
// freed, and the reset marked none of its users.)
TEST_F(RenewalTest, AUtilityRenewedInsideItsRemovalOrTheResetIsActedOnAsOneRenewedBefore) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "U2 in the reset" : "U1 in its removal");
    ExpectInsideAsBefore(
        [&] {
          const int64_t x = AddBlock(top, "X", 1);
          int64_t s1 = 0, s2 = 0;
          const int64_t u1 = UtilityWithStreamUser(top, "U1", "S", x, 1, &s1);
          const int64_t u2 = UtilityWithStreamUser(top, "U2", "S2", x, 1, &s2);
          RenewalScene s;
          s.cntr = top;
          s.name = reset ? "U2" : "U1";
          s.type = 9;
          s.header = reset ? u2 : u1;
          s.alongside = [users = hier::Get(s.header, 27)](int64_t now) {
            hier::Set(now, 27, users);
            hier::Set(now, 28, 1);
          };
          s.operation = [reset](int64_t u) {
            if (reset)
              kxHier_ResetSync(0, 0);
            else
              kxGlb_delete(u, 102);
            return int64_t{0};
          };
          s.words = [](int64_t now) { return "flag " + std::to_string(hier::Get(now, 28)); };
          return s;
        },
        "smeo_deleteblks", Renewals());
  }
}

// A utility the engine removes from the top during its addition, keeping it, is
// the utility sent: the EO form holds it, so its flag reads 1 and its status is
// posted (once one so removed read 0, with the form holding it).
TEST_F(EoTest, AUtilityRemovedFromTheTopDuringItsAdditionReadsAdded) {
  const int64_t u = AddBlock(top, "U1", 9);
  vxsib::SetHook("smeo_addvelmorautils", [&] {
    vxsib::SetHook("smeo_addvelmorautils", nullptr);
    EXPECT_EQ(nbHier_RemoveItem(top, "U1", 9), 0);
  });
  kxHier_CntrEOUpdateMan(0, 0, 1, 1);
  EXPECT_EQ(hier::Get(u, 28), 1);
  EXPECT_EQ(vxsib::FormOfObject(102, u), vxsib::Standing::kIn);
  EXPECT_EQ(StatusesOf("U1"), 1);
}

// The reset resets each utility the top files as it begins, by its header: U2
// moved while U1's user S leaves the EO form (inside S's smeo_deleteblks) is reset
// as one moved before the reset: its user S2 leaves the form once, its flag reads
// 0 and the next manual update adds it once. One freed is reset in neither case.
// (Once U2 moved during the call kept its flag 1 and its user in the form.)
TEST_F(EoTest, AUtilityMovedDuringTheResetIsResetAsOneMovedBefore) {
  for (const UtilityEvent& ev : kUtilityEvents) {
    for (const bool before : {true, false}) {
      SCOPED_TRACE(std::string(ev.what) + (before ? ", before the reset" : ", during U1's user's removal"));
      Fresh();
      // A flat top: a reset resets the global objects again for each container.
      const int64_t source = AddBlock(top, "X", 1);
      int64_t u[2] = {}, streams[2] = {};
      // Each utility's user is a stream that leaves the EO form when marked.
      for (int k = 0; k < 2; ++k)
        u[k] = UtilityWithStreamUser(top, k == 0 ? "U1" : "U2", k == 0 ? "S" : "S2", source, 1, &streams[k]);
      vxeo::TraceClear();
      if (before) {
        ev.go(top, "U2", u[1]);
      } else {
        vxsib::SetHook("smeo_deleteblks", [&] {
          vxsib::SetHook("smeo_deleteblks", nullptr);
          ev.go(top, "U2", u[1]);
        });
      }
      kxHier_ResetSync(0, 0);
      vxsib::SetHook("smeo_deleteblks", nullptr);
      std::vector<std::vector<std::string>> removed;
      for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
      using Names = std::vector<std::vector<std::string>>;
      EXPECT_EQ(removed, ev.stays ? (Names{{"S"}, {"S2"}}) : (Names{{"S"}}));
      // The reset leaves the EO form what the states and flags now say.
      TellFormFromStates();
      vxsib::TellObject(102, u[0], vxsib::Standing::kOut);
      if (ev.stays) {
        EXPECT_EQ(hier::Get(u[1], 28), 0);
        vxsib::TellObject(102, u[1], vxsib::Standing::kOut);
      }
      kxHier_CntrEOUpdateMan(0, 0, 1, 1);
      EXPECT_EQ(SentOf("smeo_addvelmorautils", u[0]), 1);
      if (ev.stays) {
        EXPECT_EQ(SentOf("smeo_addvelmorautils", u[1]), 1);
      }
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
    }
  }
}

// A utility the engine removes from the top during the reset, keeping it, was
// listed as the reset began: it is reset (flag 0) and its user marked, as the
// addition writes one so removed (made before the reset, it is not listed).
TEST_F(EoTest, AUtilityRemovedFromTheTopDuringTheResetIsReset) {
  const int64_t source = AddBlock(top, "X", 1);
  int64_t s1 = 0, s2 = 0;
  UtilityWithStreamUser(top, "U1", "S", source, 1, &s1);
  const int64_t u2 = UtilityWithStreamUser(top, "U2", "S2", source, 1, &s2);
  vxsib::SetHook("smeo_deleteblks", [&] {
    vxsib::SetHook("smeo_deleteblks", nullptr);
    EXPECT_EQ(nbHier_RemoveItem(top, "U2", 9), 0);
  });
  vxeo::TraceClear();
  kxHier_ResetSync(0, 0);
  std::vector<std::vector<std::string>> removed;
  for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
  EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{{"S"}, {"S2"}}));
  EXPECT_EQ(hier::Get(u2, 28), 0);
  vxsib::ForgetForm();  // the reset leaves the global objects as their flags say
}

// A block that a call out of an earlier step detaches (here inside another block's
// addition) is not sent by its own later step, nor given the status-only entry: it
// waits, as one detached before the update, for the update after its completion,
// which sends it once (a value change; a block the engine said the EO form does not
// hold, given the status-only entry as it is classified to be added, its addition).
TEST_F(EoTest, ABlockDetachedDuringAnEarlierStepWaitsForItsCompletion) {
  const struct {
    int64_t state, pending;
    const char* later;
  } rows[] = {{6, 0, "smeo_updateblocks"}, {16, 3, "smeo_addvelmorablks"}};
  for (const auto& row : rows) {
    SCOPED_TRACE("state " + std::to_string(row.state));
    Fresh();
    const int64_t c = AddCntr(top, "C");
    const int64_t a = AddBlock(c, "A", 1);
    const int64_t b = AddBlock(c, "B", 1);
    SetState(a, 2);
    SetState(b, row.state);
    SetPending(b, row.pending);
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      hier::Set(Item(b), hier::item::kRetain, 1);
      EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    vxsib::SetHook("smeo_addvelmorablks", nullptr);
    EXPECT_EQ(SentOf(row.later, b), 0);
    EXPECT_EQ(StatusesOf("B"), 0);
    EXPECT_EQ(kxHier_AddBlk(c, "B", 1, b), 0);
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    EXPECT_EQ(SentOf(row.later, b), 1);
    EXPECT_EQ(StatusesOf("B"), 1);
    EXPECT_EQ(State(b), 3);
  }
}

// A block the engine detaches through its retain word (the item stays filed, its
// header unlinked) and completes again with the same header: detached inside its
// own step's call, the answer is recorded on the item (and posted once a header
// names it again), so that the next update sends nothing again and an exclusion
// reads done (13); detached before the update, the first update passes it over and
// the second sends it. Each request goes out once either way. (Once the answer of
// a block detached inside its call was dropped: the addition, edit or value change
// went out again, and an exclusion already taken was lost, the item reading 3.)
TEST_F(EoTest, ABlockDetachedDuringItsStepGetsItsAnswerAsOneDetachedBefore) {
  const struct {
    const char* what;
    const char* function;
    int64_t state, pending;
    int64_t endState;
  } steps[] = {
      {"addition", "smeo_addvelmorablks", 2, 0, 3},
      {"edit", "smeo_editblocks", 5, 0, 3},
      {"value change", "smeo_updateblocks", 6, 0, 3},
      {"exclusion", "smeo_includeblks", 3, 4, 13},
  };
  for (const auto& st : steps) {
    for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
      for (const char* when : {"before the update", "during its step", "during its step, completed there"}) {
        SCOPED_TRACE(std::string(st.what) + " of a type-" + std::to_string(type) + " block, detached " + when);
        Fresh();
        const int64_t c = AddCntr(top, "C");
        const int64_t b = AddBlock(c, "B", type);
        if (type == hier::kTypeStream) SetEnds(b, 0, AddBlock(c, "X", 1));  // stays in the EO form
        SetState(b, st.state);
        SetPending(b, st.pending);
        const int64_t item = Item(b);
        auto detach = [&] {
          hier::Set(item, hier::item::kRetain, 1);
          EXPECT_EQ(kxHier_RemoveItem(c, "B", type), 0);
          EXPECT_EQ(Item(b), 0);
        };
        const bool inside = std::string(when) != "before the update";
        const bool completedThere = std::string(when) == "during its step, completed there";
        if (!inside) detach();
        vxsib::SetHook(st.function, [&] {
          vxsib::SetHook(st.function, nullptr);
          if (!inside) return;
          detach();
          if (completedThere) {
          EXPECT_EQ(kxHier_AddBlk(c, "B", type, b), 0);
        }
        });
        vxeo::TraceClear();
        kxHier_CntrEOUpdateMan(c, 0, 2, 1);
        vxsib::SetHook(st.function, nullptr);
        if (!completedThere) {
          EXPECT_EQ(kxHier_AddBlk(c, "B", type, b), 0);
        }
        ASSERT_EQ(Item(b), item);
        kxHier_CntrEOUpdateMan(c, 0, 2, 1);
        EXPECT_EQ(SentOf(st.function, b), 1);
        // A block detached when its answer comes has no header to report it by.
        EXPECT_EQ(StatusesOf("B"), inside && !completedThere ? 0 : 1);
        EXPECT_EQ(State(b), st.endState);
        EXPECT_EQ(Pending(b), 0);
        EXPECT_EQ(vxs_check(nullptr, 0), 0);
      }
    }
  }
}

// A block detached during its edit's call whose edit is answered 14 (to be made
// again) has no header to mark for its removal: it is not taken out of the EO form,
// posts nothing and keeps its edit, which the update after its completion sends.
TEST_F(EoTest, ABlockDetachedDuringAnEditAnswered14KeepsItsEdit) {
  const int64_t c = AddCntr(top, "C");
  const int64_t b = AddBlock(c, "B", 1);
  SetState(b, 5);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b), 14);
  vxsib::SetHook("smeo_editblocks", [&] {
    vxsib::SetHook("smeo_editblocks", nullptr);
    hier::Set(Item(b), hier::item::kRetain, 1);
    EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
  });
  const int64_t item = Item(b);
  vxeo::TraceClear();
  kxHier_CntrEOUpdateMan(c, 0, 2, 1);
  EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
  EXPECT_EQ(StatusesOf("B"), 0);
  EXPECT_EQ(hier::Get(item, hier::item::kEOState), 5);
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(b), 0);
  EXPECT_EQ(kxHier_AddBlk(c, "B", 1, b), 0);
  kxHier_CntrEOUpdateMan(c, 0, 2, 1);
  EXPECT_EQ(SentOf("smeo_editblocks", b), 2);
  EXPECT_EQ(State(b), 3);
}

// A block whose header the engine frees while its addition (or edit) is out, and
// which then leaves the store, is removed from the EO form once, as one that keeps
// its header: the call will have the form hold it. Whether the freed handle is
// taken by a new block first (which detaches it) or not, the call knows it by its
// item, and the form ends without it. (Once a block whose header no longer named it
// was taken for one the form did not hold, and the form kept it.)
TEST_F(EoTest, ABlockWhoseHeaderWentWhileItsStepIsOutIsRemovedWhenItLeavesTheStore) {
  struct Step {
    const char* function;
    int64_t state;
  };
  for (const Step step : {Step{"smeo_addvelmorablks", 2}, Step{"smeo_editblocks", 5}})
  for (const bool retaken : {false, true})
  for (const bool onThread : {false, true}) {
    SCOPED_TRACE(std::string(step.function) + (retaken ? ", its header's handle taken by a new block" : ", its header freed") +
                 (onThread ? ", removed from a thread the call starts and joins" : ""));
    Fresh();
    ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, step.state);
    int64_t n = 0;
    vxsib::SetHook(step.function, [&] {
      vxsib::SetHook(step.function, nullptr);
      int64_t h = b;
      DMS_ATFREE(&h);
      if (retaken) n = AddBlock(top, "N", 1);
      vxeo::TraceClear();
      int64_t answer = -1;
      if (onThread) {
        std::thread([&] { answer = kxHier_RemoveItem(c, "B", 1); }).join();
      } else {
        answer = kxHier_RemoveItem(c, "B", 1);
      }
      EXPECT_EQ(answer, 0);
    });
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    vxsib::SetHook(step.function, nullptr);
    std::vector<std::vector<std::string>> removed;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
    EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{{"B"}}));
    if (retaken) {
      EXPECT_EQ(n, b);
      EXPECT_EQ(State(n), 0);
    }
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(b)), vxsib::Standing::kOut);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

// A block the EO form holds whose header the engine frees with no call out (after
// its addition returned, or after a test set its state by hand), and which then
// leaves the store, is removed by the name it had: the form ends without it, and a
// new block that takes both its handles (no quarantine) is added as one the form
// does not hold. (The double once dropped the name it read as the addition went
// out when the answer came, or never read the name of a block a test told it of,
// and kept the freed block held.)
TEST_F(EoTest, ABlockWhoseHeaderWentWithNoCallOutIsRemovedByItsName) {
  const struct {
    const char* what;
    bool told;  // its state set by hand (3), else added by an update
  } rows[] = {{"added by an update", false}, {"its state set by hand", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t b = AddBlock(c, "B", 1);
    const int64_t item = Item(b);
    SetState(b, row.told ? 3 : 2);
    if (!row.told) kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    ASSERT_EQ(vxsib::FormOf(static_cast<int32_t>(b)), vxsib::Standing::kIn);
    int64_t h = b;
    DMS_ATFREE(&h);
    vxeo::TraceClear();
    EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
    std::vector<std::vector<std::string>> removed;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts);
    EXPECT_EQ(removed, (std::vector<std::vector<std::string>>{{"B"}}));
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(b)), vxsib::Standing::kOut);
    // Both handles handed to a new block, its state written as the engine writes it.
    const int64_t n = AddBlock(c, "N", 1);
    ASSERT_EQ(n, b);
    ASSERT_EQ(Item(n), item);
    hier::Set(Item(n), hier::item::kEOState, 2);
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    EXPECT_EQ(State(n), 3);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

// A block whose header the engine frees during its step's call, detached first or
// not, is still the block the EO form knows, by its item: the answer is recorded on
// the item (an addition answered 0 reads 3), and nothing is posted, as no header
// names the block. Once it leaves the store its removal goes out, once.
TEST_F(EoTest, ABlockFreedDuringItsStepGetsItsAnswerOnItsItem) {
  for (const bool detached : {true, false}) {
    SCOPED_TRACE(detached ? "detached, then its header freed" : "its header freed, the item still filed");
    Fresh();
    ShortQuarantine q(0);
    const int64_t c = AddCntr(top, "C");
    const int64_t b = AddBlock(c, "B", 1);
    SetState(b, 2);
    const int64_t item = Item(b);
    vxsib::SetHook("smeo_addvelmorablks", [&] {
      vxsib::SetHook("smeo_addvelmorablks", nullptr);
      if (detached) {
        hier::Set(item, hier::item::kRetain, 1);
        EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
      }
      int64_t h = b;
      DMS_ATFREE(&h);
      NewRecord(kHeaderWords);  // takes the freed handle
    });
    vxeo::TraceClear();
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    EXPECT_EQ(StatusesOf("B"), 0);
    EXPECT_EQ(hier::Get(item, hier::item::kEOState), 3);
    vxeo::TraceClear();
    hier::Set(item, hier::item::kRetain, 0);
    EXPECT_EQ(kxHier_RemoveItem(c, "B", 1), 0);
    EXPECT_EQ(Calls("smeo_deleteblks").size(), 1u);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

// A block the engine renews through its retain word, before its step's update or
// inside its own step's call, is one block to the EO form, which knows it by its
// container and name (the item keeps them): detached and completed again with the
// same header; detached, its header freed or kept, and completed with a new one; or
// its header freed with no detach and a new one filed on the item. Its request goes
// out once; once it leaves the store its removal goes out, once, when the form holds
// it or its call was out; action 5 on the new header while its addition is out
// takes it out of the form, and the next update adds it again. The same at every
// quarantine, whether or not the heap hands the freed handle to the new header.
// (Once the block was known by its header inside the call: the request went out a
// second time, a removal was lost, an exclusion's pending 4 was lost.)
TEST_F(EoTest, ABlockRenewedThroughItsRetainWordIsOneBlockToTheEOForm) {
  enum class Then { kNothing, kRemoved, kAction5 };
  const struct {
    const char* what;
    Then then;
  } thens[] = {{"", Then::kNothing}, {", then removed from the store", Then::kRemoved},
               {", then marked 5", Then::kAction5}};
  const struct {
    const char* what;
    const char* function;
    int64_t state, pending, endState;
  } steps[] = {
      {"addition", "smeo_addvelmorablks", 2, 0, 3},
      {"edit", "smeo_editblocks", 5, 0, 3},
      {"value change", "smeo_updateblocks", 6, 0, 3},
      {"exclusion", "smeo_includeblks", 3, 4, 13},
  };
  for (const int quarantine : {-1, 0})
  for (const auto& st : steps)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream})
  for (const RenewalRow& rn : kRenewals)
  for (const auto& th : thens)
  for (const bool inside : {false, true}) {
    const bool adding = st.state == 2;
    if (th.then == Then::kAction5 && !adding) continue;
    SCOPED_TRACE(std::string(st.what) + " of a type-" + std::to_string(type) + " block " + rn.what + th.what +
                 (inside ? ", inside its step's call" : ", before the update") + ", quarantine " +
                 std::to_string(quarantine));
    Fresh();
    std::optional<ShortQuarantine> q;
    if (quarantine >= 0) q.emplace(quarantine);
    const int64_t c = AddCntr(top, "C");
    const int64_t x = AddBlock(c, "X", 1);
    const int64_t b = AddBlock(c, "B", type);
    if (type == hier::kTypeStream) SetEnds(b, 0, x);  // stays in the EO form
    SetState(b, st.state);
    SetPending(b, st.pending);
    TellFormFromStates(c);
    const int64_t item = Item(b);
    int64_t header = b;  // the header that names the item once it is renewed
    auto renew = [&] {
      header = Renew(c, "B", type, b, rn.renewal, x);
      if (th.then == Then::kRemoved) {
        hier::Set(item, hier::item::kRetain, 0);
        EXPECT_EQ(kxHier_RemoveItem(c, "B", type), 0);
      }
      if (th.then == Then::kAction5) {
        EXPECT_EQ(kxBlkHdr_MarkAction(header, 5, 0), 0);
      }
    };
    vxeo::TraceClear();
    if (!inside) renew();
    vxsib::SetHook(st.function, [&] {
      vxsib::SetHook(st.function, nullptr);
      if (inside) renew();
    });
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    vxsib::SetHook(st.function, nullptr);
    kxHier_CntrEOUpdateMan(c, 0, 2, 1);
    const int64_t requests = SentOf(st.function, b) + (header != b ? SentOf(st.function, header) : 0);
    int64_t removals = 0;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks"))
      removals += std::count(e.texts.begin(), e.texts.end(), std::string("B"));
    switch (th.then) {
      case Then::kNothing:
        EXPECT_EQ(requests, 1);
        EXPECT_EQ(removals, 0);
        EXPECT_EQ(State(header), st.endState);
        EXPECT_EQ(Pending(header), 0);
        break;
      case Then::kRemoved:
        // Before the update, a block waiting for its addition is not in the EO form.
        EXPECT_EQ(requests, inside ? 1 : 0);
        EXPECT_EQ(removals, inside || !adding ? 1 : 0);
        break;
      case Then::kAction5:
        // Inside: added, taken out, and added again by the next update.
        EXPECT_EQ(requests, inside ? 2 : 1);
        EXPECT_EQ(removals, inside ? 1 : 0);
        EXPECT_EQ(State(header), 3);
        EXPECT_EQ(Pending(header), 0);
        break;
    }
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    ExpectNoMisfits();
  }
}

// Action 5 on a block that the engine moves during its removal (smeo_deleteblks)
// answers as the header stands when the removal returns, whatever handle the heap
// gives the new item: filed, the mark goes on with the block it names (answer 0),
// which reads out of the EO form, as a block filed anew. (Once it answered 1 when the new item took a
// new handle and 0 when it took the old one.)
TEST_F(EoTest, AnActionFiveMarkOfABlockMovedDuringItsRemovalAnswersTheSameWhateverTheHeap) {
  for (const int quarantine : {-1, 0}) {
    for (const bool toP : {true, false}) {
      for (const int64_t update : {int64_t{0}, int64_t{1}}) {
        SCOPED_TRACE(std::string(toP ? "moved to P" : "filed again in C") + ", quarantine " +
                     std::to_string(quarantine) + ", update " + std::to_string(update));
        Fresh();
        std::optional<ShortQuarantine> q;
        if (quarantine >= 0) q.emplace(quarantine);
        const int64_t p = AddCntr(top, "P"), c = AddCntr(p, "C");
        const int64_t b = AddBlock(c, "B", 1);
        SetState(b, 3);
        vxsib::SetHook("smeo_deleteblks", [&] {
          vxsib::SetHook("smeo_deleteblks", nullptr);
          EXPECT_EQ(nbHier_RemoveItem(c, "B", 1), 0);
          EXPECT_EQ(kxHier_AddBlk(toP ? p : c, "B", 1, b), 0);
        });
        vxeo::TraceClear();
        EXPECT_EQ(kxBlkHdr_MarkAction(b, 5, update), 0);
        vxsib::SetHook("smeo_deleteblks", nullptr);
        EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
        EXPECT_EQ(kxBlkHdr_GetCntr(b), toP ? p : c);
        // The new item reads out of the EO form, as a block filed anew.
        EXPECT_EQ(State(b), 0);
        EXPECT_EQ(vxs_check(nullptr, 0), 0);
      }
    }
  }
}

}  // namespace
}  // namespace eotest
