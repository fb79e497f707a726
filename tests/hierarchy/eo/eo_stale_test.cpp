// A container that a sibling function deletes while the EO work on it waits for
// the sibling's answer, its handle given at once to a new container: the work
// goes on for neither. Nothing is written into the new container, nothing of it
// is removed, and no sibling is asked about its objects under the old name.
#include <algorithm>
#include <string>

#include "tests/hierarchy/eo/eo_fixture.h"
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

// Every word of a record, looked up afresh.
std::vector<int64_t> Words(int64_t h) {
  std::vector<int64_t> w;
  for (int64_t k = 0; k < hier::Len(h); ++k) w.push_back(hier::Get(h, k));
  return w;
}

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
// from the store, its item's handle given at once to someone else's record: the
// record is not written as the item.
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
    EXPECT_EQ(kxHier_RemoveItem(top, "S1", c.type), 0);
    EXPECT_TRUE(HandOutNext(item));
    stranger = NewRecord(hier::item::kWords);
    for (int64_t k = 0; k < hier::item::kWords; ++k) hier::Set(stranger, k, 77);
  });
  EXPECT_EQ(c.call(header), c.answer);
  ASSERT_EQ(stranger, item);
  for (int64_t k = 0; k < hier::item::kWords; ++k) EXPECT_EQ(hier::Get(stranger, k), 77) << k;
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

}  // namespace
}  // namespace eotest
