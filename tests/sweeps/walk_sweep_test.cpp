// Failure sweep over the hierarchy's own allocations: one allocation of the
// library after another is refused while the engine links a block header whose
// handle the table of links has no room for yet, and while flat and recursive
// walks begin and step over a tree. A refused link answers 8 and leaves nothing
// filed or linked; a refused begin answers 8 and hands out no walk; a recursive
// step that cannot enter a sub-container answers 0, and the next step goes on
// from there, so that the walk, stepped on, meets every item.

#include <gtest/gtest.h>

#include <iterator>
#include <tuple>
#include <vector>

#include "hierarchy/kxhier.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/vxstore.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"

namespace {

using acptest::SweepRun;

int64_t Word(int64_t h, int64_t k) { return ib0[DMS_LOCATI(&h) + k]; }

int64_t NewHeader() {
  int64_t n = 8, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  return h;
}

// Links are noted by header handle; the table of links grows to a handle the
// first time one that high is linked in the process. This header is made beyond
// any handle the other cases of the program link.
int64_t HighHeader() {
  constexpr int64_t kHigh = int64_t{1} << 17;
  int64_t h = 0;
  while (h < kHigh) {
    int64_t n = 1, i = 0;
    DMS_ALLOCI(&n, &h, &i);
  }
  return NewHeader();
}

struct Step {
  int64_t item, parent, depth;
  bool operator==(const Step& o) const {
    return std::tie(item, parent, depth) == std::tie(o.item, o.parent, o.depth);
  }
};

// Every step of a recursive store walk, begun and ended here. With a sweep run,
// a begin that met the refusal answers 8 and is made again, and a step that met
// it is taken again.
std::vector<Step> RecursiveWalk(int64_t cntr, int64_t type, int64_t post, int64_t with, SweepRun* run) {
  std::vector<Step> out;
  HierRecIter* it = nullptr;
  int64_t code = -1;
  auto begin = [&] { code = nbHier_BegRecNext(cntr, type, post, with, &it); };
  if (run && run->Struck(begin)) {
    EXPECT_EQ(code, 8);
    EXPECT_EQ(it, nullptr);
    begin();
  } else if (!run) {
    begin();
  }
  EXPECT_EQ(code, 0);
  for (;;) {
    int64_t parent = 0, item = 0, t = 0, depth = 0, r = 0;
    auto step = [&] { r = nbHier_RecNextItem(cntr, &parent, &item, &t, &depth, &it); };
    bool struck = run ? run->Struck(step) : (step(), false);
    if (r == 1) {
      out.push_back({item, parent, depth});
      continue;
    }
    EXPECT_EQ(item + parent + t + depth, 0);
    if (!struck) break;  // the end, or a step that found no memory: the next goes on
  }
  EXPECT_EQ(nbHier_EndRecNext(cntr, &it), 0);
  return out;
}

TEST(WalkSweep, LinksAndWalksUnderRefusedAllocations) {
  acptest::AllocFailures allocations;
  int refusedLinks = 0;
  const std::tuple<int64_t, int64_t, int64_t> orders[] = {{0, 0, 1}, {0, 1, 1}, {-1, 0, 1}, {-1, 1, 0}, {1, 0, 0}};
  acptest::RunFailureSweep(allocations, [&](SweepRun& run) {
    vxs_reset();
    vxeo_reset();
    kxHierStk_Clear();
    // The walks go over W { B1, A { A1 { X }, Y }, S, C { } }; the link is made in
    // the top, outside it.
    int64_t top = kxHier_GetTopCntr(), w = 0, a = 0, a1 = 0, c = 0;
    kxHier_AddHier(top, "W", 0, &w);
    kxHier_AddBlk(w, "B1", 1, NewHeader());
    kxHier_AddHier(w, "A", 0, &a);
    kxHier_AddHier(a, "A1", 0, &a1);
    kxHier_AddBlk(a1, "X", 1, NewHeader());
    kxHier_AddBlk(a, "Y", 1, NewHeader());
    kxHier_AddBlk(w, "S", 15, NewHeader());
    kxHier_AddHier(w, "C", 0, &c);
    const int64_t high = HighHeader();
    std::vector<std::vector<Step>> whole;
    for (const auto& [type, post, with] : orders) whole.push_back(RecursiveWalk(w, type, post, with, nullptr));
    run.Arm();

    int64_t code = -1, ft = 0;
    if (run.Swallows("link", [&] { code = kxHier_AddBlk(top, "H", 1, high); })) {
      EXPECT_EQ(code, 8);
      EXPECT_EQ(kxHier_FindImmItem(top, "H", 1, &ft), 0);
      EXPECT_EQ(Word(high, 0), 0);
      ++refusedLinks;
    } else {
      EXPECT_EQ(code, 0);
      EXPECT_EQ(kxHier_FindImmItem(top, "H", 1, &ft), high);
    }

    HierIter* flat = nullptr;
    auto beginFlat = [&] { code = kxHier_BegNext(w, 0, &flat); };
    if (run.Struck(beginFlat)) {
      EXPECT_EQ(code, 8);
      EXPECT_EQ(flat, nullptr);
      beginFlat();
    }
    EXPECT_EQ(code, 0);
    for (std::size_t k = 0; k < std::size(orders); ++k) {
      const auto& [type, post, with] = orders[k];
      EXPECT_EQ(RecursiveWalk(w, type, post, with, &run), whole[k]) << "type " << type << " post " << post;
    }
    int64_t out = 0, t = 0, n = 0;
    while (kxHier_NextItem(w, &out, &t, &flat)) ++n;
    EXPECT_EQ(n, nbHier_Count(w, 0, 1));
    EXPECT_EQ(kxHier_EndNext(w, &flat), 0);
  });
  EXPECT_GE(refusedLinks, 1) << "the table of links never had to grow";
}

}  // namespace
