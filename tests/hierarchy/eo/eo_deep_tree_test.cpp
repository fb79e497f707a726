// EO operations over a tree nested far deeper than containers can be named, run
// on a thread with the 1 MB stack an engine thread may have: the update and every
// walk over the tree keep their place without a call per level.
#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"

namespace eotest {
namespace {

// Runs fn to its end on a new thread with a stack of 1 MB.
void OnSmallStack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 1 << 20);
  pthread_t thread;
  auto run = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, run, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

class DeepTreeTest : public EoTest {};

TEST_F(DeepTreeTest, UpdateAndWalksOfAnyDepthRunOnASmallStack) {
  // With every record moved on every allocation the cost grows with the square of
  // the heap: a shallower tree takes the same paths there.
  const int kDepth = (vxs_modes() & VXS_MODE_MOVE) != 0 ? 300 : 100000;
  std::vector<int64_t> chain{top};  // chain[k]: the container at depth k, each named N
  kxHier_CntrSetFrame(top, 1000);
  for (int k = 1; k <= kDepth; ++k) {
    chain.push_back(AddCntr(chain.back(), "N"));
    kxHier_CntrSetFrame(chain.back(), 1000 + k);
  }
  const int64_t deepest = chain.back();
  int64_t leaf = AddBlock(deepest, "LEAF", 1);
  SetState(leaf, 4);
  hier::Set(deepest, hier::cntr::kReprocess, 1);
  SetSetting(deepest, 14, 77);  // an objective that cannot be named
  int64_t b = AddBlock(chain[2], "B", 1);
  SetState(b, 5);
  SetSetting(chain[2], 23, 1);  // ports
  SetSetting(chain[1], 14, 11);
  vxeo::TraceClear();

  auto reprocess = Internal<int64_t (*)(int64_t)>("kxHier_ReprocessConn");
  OnSmallStack([&] {
    // The update stops below the containers that can be named: the deepest of
    // those answers that it could not update the one under it.
    EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 1);
    EXPECT_EQ(FlowOf({"event"}).back(), "event20");

    vxeo::TraceClear();
    kxHier_QueryEOStatus(0, 0);
    ASSERT_EQ(StatusEntries().size(), 1u);
    EXPECT_EQ(StatusEntries()[0].name, "B");
    EXPECT_EQ(StatusEntries()[0].cntr, "N.N");

    EXPECT_EQ(reprocess(0), 1);
    ASSERT_EQ(CountOf("smeo_conn_reprocess"), 1u);
    EXPECT_EQ(Calls("smeo_conn_reprocess")[0].ints[0], 1000 + kDepth);
    EXPECT_EQ(hier::Get(deepest, hier::cntr::kReprocess), 0);

    kxHier_ResetSync(0, 0);
    EXPECT_EQ(State(leaf), 1);
    EXPECT_EQ(State(b), 2);

    // The objective that cannot be named answers 1 up the chain.
    EXPECT_EQ(kxHier_CreateObjectiveMan(0, 1), 1);
    ASSERT_EQ(CountOf("smeo_createobj_c"), 1u);
    EXPECT_EQ(Calls("smeo_createobj_c")[0].ints, (std::vector<int64_t>{1001, 11}));

    vxeo::TraceClear();
    kxBlkHdr_ReloadEOObjects(0, 5);
    auto ports = Calls("smeo_initport_c");
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_EQ(ports[0].ints, (std::vector<int64_t>{1002, b, 1}));
    EXPECT_EQ(ports[1].ints, (std::vector<int64_t>{1002, chain[2], -1}));
  });
}

}  // namespace
}  // namespace eotest
