// The walk over the streams of a container's EO model, and the resolution of a
// connection block to the block behind it.
#include "hier_fixture.h"

namespace {

class EOStreams : public HierTest {
 protected:
  // A block of a container that the engine counts as a connection block.
  int64_t Connection(int64_t cntr, const char* name) {
    int64_t bh = Blk(cntr, name, 1);
    vxs_add_connection_block(1, bh);
    return bh;
  }
  int64_t Stream(int64_t cntr, const char* name, int64_t origin, int64_t other) {
    int64_t bh = Header(origin, other);
    EXPECT_EQ(kxHier_AddBlk(cntr, name, 15, bh), 0);
    return bh;
  }
  struct Hit {
    int64_t stream, owner;
    bool operator==(const Hit& o) const { return stream == o.stream && owner == o.owner; }
  };
  std::vector<Hit> All(int64_t cntr) {
    std::vector<Hit> out;
    EOStreamIter* it = nullptr;
    EXPECT_EQ(kxHier_EOStream_BegNext(cntr, &it), 0);
    int64_t s = 0, o = 0;
    while (kxHier_EOStream_NextItem(cntr, &s, &o, &it)) out.push_back({s, o});
    EXPECT_EQ(s, 0);
    EXPECT_EQ(o, 0);
    kxHier_EOStream_EndNext(cntr, &it);
    EXPECT_EQ(it, nullptr);
    return out;
  }
};

TEST_F(EOStreams, TopAndSubContainerStreams) {
  int64_t top = Top();
  int64_t b1 = Blk(top, "B1");
  int64_t b2 = Blk(top, "B2");
  int64_t c1 = Connection(top, "C1");
  int64_t a = Sub(top, "A");
  int64_t ab = Blk(a, "AB");
  int64_t ca = Connection(a, "CA");
  int64_t s1 = Stream(top, "S1", b1, b2);
  Stream(top, "S2", b1, c1);  // enters a connection block inside the top: skipped
  int64_t s3 = Stream(top, "S3", c1, b2);
  int64_t s4 = Stream(top, "S4", b1, ca);  // touches outside, but the top has no parent
  int64_t s5 = Stream(top, "S5", 0, 0);
  int64_t a1 = Stream(a, "A1", c1, ab);   // comes in from a connection block outside A
  Stream(a, "A2", ab, ab);
  int64_t a3 = Stream(a, "A3", ca, c1);   // leaves A through its connection block
  int64_t a4 = Stream(a, "A4", c1, ca);   // from outside into A's connection block
  EXPECT_EQ(All(top), (std::vector<Hit>{{s1, top}, {s3, top}, {s4, top}, {s5, top}, {a1, a}, {a4, a}}));
  // From inside A: its own streams less those that only pass through.
  std::vector<Hit> inA = All(a);
  std::vector<int64_t> streams;
  for (const Hit& h : inA) {
    EXPECT_EQ(h.owner, a);
    streams.push_back(h.stream);
  }
  int64_t ft = 0;
  int64_t a2h = kxHier_FindImmItem(a, "A2", 15, &ft);
  EXPECT_EQ(streams, (std::vector<int64_t>{a2h, a3}));
}

TEST_F(EOStreams, EmptyContainerAndBadCalls) {
  int64_t top = Top();
  int64_t a = Sub(top, "A");
  EXPECT_TRUE(All(a).empty());
  EOStreamIter* it = reinterpret_cast<EOStreamIter*>(8);
  EXPECT_EQ(kxHier_EOStream_BegNext(0, &it), 2);
  EXPECT_EQ(it, nullptr);
  int64_t bh = Blk(top, "B");
  EXPECT_EQ(kxHier_EOStream_BegNext(bh, &it), 2);
  EXPECT_EQ(it, nullptr);
  int64_t s = 7, o = 7;
  EXPECT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 0);
  EXPECT_EQ(kxHier_EOStream_EndNext(top, &it), 0);
  // Another container's state gives nothing and leaves the outputs alone.
  Stream(top, "S", 0, 0);
  kxHier_EOStream_BegNext(top, &it);
  EXPECT_EQ(kxHier_EOStream_NextItem(a, &s, &o, &it), 0);
  EXPECT_EQ(s, 7);
  // Outputs may be null.
  EXPECT_EQ(kxHier_EOStream_NextItem(top, nullptr, nullptr, &it), 1);
  EXPECT_EQ(kxHier_EOStream_NextItem(top, nullptr, nullptr, &it), 0);
  EXPECT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 0);  // ended: stays ended
  kxHier_EOStream_EndNext(top, &it);
}

TEST_F(EOStreams, EndClearsTheCellSoASecondEndIsHarmless) {
  int64_t top = Top();
  Stream(top, "S1", 0, 0);
  Stream(top, "S2", 0, 0);
  Sub(top, "A");
  EOStreamIter* it = nullptr;
  kxHier_EOStream_BegNext(top, &it);
  int64_t s = 0, o = 0;
  ASSERT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 1);
  EXPECT_EQ(kxHier_EOStream_EndNext(top, &it), 0);
  EXPECT_EQ(it, nullptr);
  EXPECT_EQ(kxHier_EOStream_EndNext(top, &it), 0);
  EXPECT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 0);
  // Ending in the middle of the sub-container phase frees its walks too.
  int64_t a = kxHier_FindImmItem(top, "A", -1, &o);
  int64_t c = Connection(top, "C");
  Stream(a, "A1", c, 0);
  Stream(a, "A2", c, 0);
  kxHier_EOStream_BegNext(top, &it);
  for (int k = 0; k < 3; ++k) ASSERT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 1);
  EXPECT_EQ(o, a);
  kxHier_EOStream_EndNext(top, &it);
}

TEST_F(EOStreams, SubContainerRemovedDuringTheWalk) {
  int64_t top = Top();
  int64_t c = Connection(top, "C");
  int64_t a = Sub(top, "A");
  int64_t b = Sub(top, "B");
  Stream(a, "A1", c, 0);
  Stream(a, "A2", c, 0);
  int64_t b1 = Stream(b, "B1", c, 0);
  EOStreamIter* it = nullptr;
  kxHier_EOStream_BegNext(top, &it);
  int64_t s = 0, o = 0;
  ASSERT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 1);
  ASSERT_EQ(o, a);
  kxHier_RemoveItem(a, "A1", 15);
  kxHier_RemoveItem(a, "A2", 15);
  ASSERT_EQ(kxHier_RemoveItem(top, "A", -1), 0);
  ASSERT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 1);
  EXPECT_EQ(s, b1);
  EXPECT_EQ(o, b);
  EXPECT_EQ(kxHier_EOStream_NextItem(top, &s, &o, &it), 0);
  kxHier_EOStream_EndNext(top, &it);
}

TEST_F(EOStreams, ResolveOrig) {
  // A connection block's record: integer word 17 holds k, word k the record it
  // is connected through, whose word 2 is the origin.
  auto mixed = [](int64_t nint) {
    int64_t nreal = 1, h = 0, i = 0, r = 0, aux = 0;
    DMS_ALLOCM(&nint, &nreal, &h, &i, &r, &aux);
    return h;
  };
  int64_t origin = Header();
  int64_t otherConn = Header();
  vxs_add_connection_block(1, otherConn);
  int64_t via = Header(origin, 0);
  int64_t viaNone = Header(0, 0);
  int64_t viaConn = Header(otherConn, 0);
  struct Row {
    int64_t viaRecord;  // -1: no connection record at all
    bool connection;
    bool expectOrigin;
  } rows[] = {{via, true, true}, {viaNone, true, false}, {viaConn, true, false}, {0, true, false},
              {via, false, false}};
  for (const Row& r : rows) {
    int64_t blk = mixed(20);
    SetW(blk, 17, 18);
    SetW(blk, 18, r.viaRecord);
    if (r.connection) vxs_add_connection_block(1, blk);
    int32_t got = kxHier_ResolveOrig(static_cast<int32_t>(blk));
    EXPECT_EQ(got, r.expectOrigin ? origin : blk) << r.viaRecord;
  }
  EXPECT_EQ(kxHier_ResolveOrig(0), 0);
  // An offset outside the record is not followed.
  int64_t odd = mixed(18);
  SetW(odd, 17, 500);
  vxs_add_connection_block(1, odd);
  EXPECT_EQ(kxHier_ResolveOrig(static_cast<int32_t>(odd)), odd);
}

}  // namespace
