// The engine heap's top against the words its live records hold, over loops of
// ordinary work whose records change size from round to round: a list collected
// over a growing container, and stream lists over a tree that gains a stream a
// round, freed in either order. The heap runs in its ordinary mode (the move mode
// would pack it at every allocation and hide any growth).
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "hierarchy/kxhierupd.h"
#include "tests/hierarchy/hier_fixture.h"
#include "tests/support/eo_misfits.h"

namespace {

class HeapGrowth : public HierTest {
 protected:
  void SetUp() override {
    HierTest::SetUp();
    vxsib::Reset();
    modes_ = vxs_modes();
    vxs_set_modes(0);  // a reset takes the run's modes again
  }
  // The EO update's requests fit the EO form the vxsync double keeps.
  void TearDown() override {
    acptest::ExpectNoEOMisfits();
    HierTest::TearDown();
    vxs_set_modes(modes_);
  }
  // Both heaps' tops, their leads left out, against the words their records hold.
  static double TopPerLive() {
    const int64_t lead = 8;
    return static_cast<double>(DMS_PLEX.iwords - lead + DMS_PLEX.rwords - lead) /
           static_cast<double>(vxs_live_words());
  }
  unsigned modes_ = 0;
};

// A list of the blocks collected, a block added, the list freed, round after round:
// the list is one word longer each time.
TEST_F(HeapGrowth, ACollectedListOverAGrowingContainer) {
  const int64_t top = Top();
  double worst = 0;
  for (int k = 0; k < 2000; ++k) {
    int64_t list = 0;
    ASSERT_EQ(kxHier_FndUOSBlocks(top, &list), 1);
    ASSERT_EQ(kxHier_AddBlk(top, ("B" + std::to_string(k)).c_str(), 1, Header()), 0);
    DMS_ATFREE(&list);
    if (k >= 250) worst = std::max(worst, TopPerLive());
  }
  EXPECT_LE(worst, 4.0) << "heap top against live words";
}

// A tree of 10 containers gains a stream each round; the streams' list is
// collected and its records freed, in the list's order or the reverse.
TEST_F(HeapGrowth, StreamListsOverAGrowingTreeFreedInEitherOrder) {
  for (const bool reverse : {false, true}) {
    SCOPED_TRACE(reverse ? "freed last to first" : "freed in the list's order");
    vxs_reset();
    vxs_set_modes(0);
    vxeo_reset();
    kxHierStk_Clear();
    const int64_t top = Top();
    std::vector<int64_t> cntrs;
    for (int c = 0; c < 10; ++c) cntrs.push_back(Sub(top, ("C" + std::to_string(c)).c_str()));
    double worst = 0;
    for (int k = 0; k < 1500; ++k) {
      ASSERT_EQ(kxHier_AddBlk(cntrs[k % 10], ("S" + std::to_string(k)).c_str(), 15, Header()), 0);
      int64_t list = 0;
      ASSERT_EQ(kxHier_FndStreams(top, &list), 1);
      std::vector<int64_t> records;
      for (int64_t w = 1; w < DMS_LENTHI(&list); w += 2)
        if (W(list, w) != 0) records.push_back(W(list, w));
      if (reverse) {
        DMS_ATFREE(&list);
        for (auto r = records.rbegin(); r != records.rend(); ++r) DMS_ATFREE(&*r);
      } else {
        for (int64_t& r : records) DMS_ATFREE(&r);
        DMS_ATFREE(&list);
      }
      if (k >= 250) worst = std::max(worst, TopPerLive());
    }
    EXPECT_LE(worst, 4.0) << "heap top against live words";
  }
}

// The ordinary engine program: 2x10^4 blocks filed in a container, each marked to
// join the EO form, one EO update, then every block removed and its header freed,
// and the container removed or deleted. The records the library keeps for itself
// and outlive the program (the top container's, its settings record among them)
// were made before the blocks, so the integer heap's top falls back with them: it
// stays within four times the words still live, not where the burst left it.
TEST_F(HeapGrowth, TheTopFallsBackAfterABuildAnEOUpdateAndATeardown) {
  constexpr int kBlocks = 20000;
  struct Row {
    const char* what;
    int64_t (*remove)(int64_t top, int64_t cntr);
  } rows[] = {
      {"removed from the top", [](int64_t top, int64_t) { return kxHier_RemoveItem(top, "A", -1); }},
      {"deleted", [](int64_t, int64_t a) { return kxHier_DeleteHier(a); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    vxs_reset();
    vxs_set_modes(0);
    vxeo_reset();
    vxsib::ForgetForm();  // the heap's handles are handed out again
    vxeo_set_recording(0);  // the stand-in's trace of every EO call would cost more than the program
    const int64_t top = Top();
    const int64_t a = Sub(top, "A");
    std::vector<int64_t> headers;
    for (int k = 0; k < kBlocks; ++k) {
      const int64_t h = Header();
      SetW(h, 4, 100);  // a unit operation's model code: the block can join the EO form
      ASSERT_EQ(kxHier_AddBlk(a, ("B" + std::to_string(k)).c_str(), 1, h), 0);
      headers.push_back(h);
    }
    for (int64_t h : headers) ASSERT_EQ(kxBlkHdr_MarkAction(h, 2, 0), 0);
    ASSERT_EQ(kxHier_CntrEOUpdateMan(a, 0, 1, 1), 0);
    for (int64_t h : headers) ASSERT_EQ(kxBlkHdr_QueryEOState(h), 3) << "the block joined the EO form";
    const int64_t peak = vxs_heap_memory(0).top;
    for (int k = 0; k < kBlocks; ++k) {
      ASSERT_EQ(kxHier_RemoveItem(a, ("B" + std::to_string(k)).c_str(), 1), 0) << k;
      DMS_ATFREE(&headers[static_cast<std::size_t>(k)]);
    }
    ASSERT_EQ(r.remove(top, a), 0);
    const int64_t after = vxs_heap_memory(0).top, live = vxs_live_words();
    EXPECT_LE(after, 4 * live) << "top " << after << " (" << peak << " at the update) against " << live
                               << " live words";
  }
}

}  // namespace
