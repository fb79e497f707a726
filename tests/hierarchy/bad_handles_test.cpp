// Handles and walk cells a caller gives that name nothing of the kind the call
// takes: each is answered with its documented code, and nothing is written through
// it or read past it.
#include <cstring>
#include <string>
#include <vector>

#include "hier_fixture.h"

namespace {

class BadHandles : public HierTest {
 protected:
  static std::vector<int64_t> Words(int64_t h) {
    std::vector<int64_t> w(static_cast<std::size_t>(DMS_LENTHI(&h)));
    for (std::size_t k = 0; k < w.size(); ++k) w[k] = W(h, static_cast<int64_t>(k));
    return w;
  }
  static int64_t Item(int64_t cntr, const char* name) {
    int64_t it = 0;
    EXPECT_EQ(nbHier_AddBlk(cntr, name, 1, Header(), 0, &it), 0);
    return it;
  }
  static int64_t SettingsOf(int64_t cntr) {
    int64_t i = 0, r = 0;
    EXPECT_EQ(kxHier_GetHierOffset(cntr, &i, &r), 0);
    return W(cntr, 8);
  }
};

// A list handle that names no record (unset, freed), the engine's global and
// parameters records, records the hierarchy keeps, and a stream record: each
// collector, C and Fortran-callable, answers 9 and writes nothing, in the list
// variable, in the record or anywhere in the heap (the top container stays the
// top).
TEST_F(BadHandles, CollectorsRefuseAListThatIsNoRecordOfTheCallers) {
  // The freed list names no record while the quarantine keeps its handle back.
  vxs_set_handle_quarantine(VXS_HANDLE_QUARANTINE);
  const int64_t top = Top();
  const int64_t a = Sub(top, "A");
  char name[16];
  for (int i = 0; i < 300; ++i) {
    std::snprintf(name, sizeof name, "B%d", i);
    Blk(a, name);
  }
  Blk(a, "S", 15);
  int64_t freed = 0;
  ASSERT_EQ(kxHier_FndUOSBlocks(a, &freed), 1);
  DMS_ATFREE(&freed);
  int64_t streams = 0;
  ASSERT_EQ(kxHier_FndStreams(a, &streams), 1);
  int64_t streamRecord = W(streams, 1);
  struct Row {
    const char* what;
    int64_t list;
  } rows[] = {
      {"unset", -1},
      {"a freed list", freed},
      {"a handle never given", 1000000},
      {"the engine's global record", VXS_GLOBAL_RECORD},
      {"the engine's parameters record", VXS_PARAM_RECORD},
      {"a container", a},
      {"an item", Item(a, "IT")},
      {"a settings record", SettingsOf(a)},
      {"a container's slot table", W(a, 7)},
      {"a stream record", streamRecord},
  };
  struct Collector {
    const char* what;
    int64_t (*collect)(int64_t cntr, int64_t* list);
  } collectors[] = {
      {"kxHier_FndUOSBlocks", kxHier_FndUOSBlocks},
      {"kxHier_FndStreams", kxHier_FndStreams},
      {"KXHIER_FNDUOSBLOCKS_F", [](int64_t c, int64_t* list) { return KXHIER_FNDUOSBLOCKS_F(&c, list); }},
      {"KXHIER_FNDSTREAMS_F", [](int64_t c, int64_t* list) { return KXHIER_FNDSTREAMS_F(&c, list); }},
  };
  const std::vector<int64_t> global = Words(VXS_GLOBAL_RECORD);
  const int64_t records = vxs_live_records();
  for (const Row& r : rows) {
    for (const Collector& c : collectors) {
      SCOPED_TRACE(std::string(r.what) + ", " + c.what);
      const bool named = DMS_LOCATI(&r.list) != 0;
      const std::vector<int64_t> before = named ? Words(r.list) : std::vector<int64_t>();
      int64_t list = r.list;
      EXPECT_EQ(c.collect(a, &list), 9);
      EXPECT_EQ(list, r.list);
      if (named) {
        EXPECT_EQ(Words(r.list), before);
      }
      EXPECT_EQ(Words(VXS_GLOBAL_RECORD), global);
      EXPECT_EQ(kxHier_GetTopCntr(), top);
      EXPECT_EQ(vxs_live_records(), records);
      char msg[256] = {};
      ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
    }
  }
  // A list of the caller's is still grown.
  const int64_t had = DMS_LENTHI(&streams);
  EXPECT_EQ(kxHier_FndUOSBlocks(a, &streams), 1);
  EXPECT_EQ(DMS_LENTHI(&streams), had + 301);
}

// A walk's step given a cell that holds no open walk of its kind: another kind of
// walk's state, or a walk ended through a copy of its cell. Each step answers 0
// with its outputs 0 and reads nothing of the state (the sanitizer build sees any
// read); the walk of the right kind then steps as before.
TEST_F(BadHandles, WalkStepsTakeOnlyOpenWalksOfTheirKind) {
  const int64_t top = Top();
  const int64_t a = Sub(top, "A");
  Blk(a, "B1");
  Blk(a, "S1", 15);
  Sub(a, "C");
  using Step = int64_t (*)(int64_t cntr, int64_t* cell);
  struct Kind {
    const char* what;
    int64_t (*begin)(int64_t cntr, int64_t* cell);
    Step step;
    int64_t (*end)(int64_t cntr, int64_t* cell);
  } kinds[] = {
      {"flat",
       [](int64_t c, int64_t* cell) {
         const int64_t type = 0;
         return KXHIER_BEGNEXT_F(&c, &type, cell);
       },
       [](int64_t c, int64_t* cell) {
         int64_t out = -1, t = -1;
         int64_t code = KXHIER_NEXTITEM_F(&c, &out, &t, cell);
         return code != 0 || out != 0 || t != 0 ? code | 2 : 0;
       },
       [](int64_t c, int64_t* cell) { return KXHIER_ENDNEXT_F(&c, cell); }},
      {"recursive",
       [](int64_t c, int64_t* cell) {
         const int64_t type = 0, post = 0, with = 1;
         return KXHIER_BEGRECNEXT_F(&c, &type, &post, &with, cell);
       },
       [](int64_t c, int64_t* cell) {
         int64_t parent = -1, out = -1, t = -1, depth = -1;
         int64_t code = KXHIER_RECNEXTITEM_F(&c, &parent, &out, &t, &depth, cell);
         return code != 0 || parent != 0 || out != 0 || t != 0 || depth != 0 ? code | 2 : 0;
       },
       [](int64_t c, int64_t* cell) { return KXHIER_ENDRECNEXT_F(&c, cell); }},
      {"EO stream", [](int64_t c, int64_t* cell) { return KXHIER_EOSTREAM_BEGNEXT_F(&c, cell); },
       [](int64_t c, int64_t* cell) {
         int64_t stream = 0, owner = 0;
         int64_t code = KXHIER_EOSTREAM_NEXTITEM_F(&c, &stream, &owner, cell);
         return code != 0 || stream != 0 || owner != 0 ? code | 2 : 0;
       },
       [](int64_t c, int64_t* cell) { return KXHIER_EOSTREAM_ENDNEXT_F(&c, cell); }},
  };
  for (const Kind& given : kinds) {
    for (const Kind& stepper : kinds) {
      SCOPED_TRACE(std::string(given.what) + " walk's cell, " + stepper.what + " step");
      int64_t cell = 0;
      ASSERT_EQ(given.begin(a, &cell), 0);
      ASSERT_NE(cell, 0);
      if (&given != &stepper) {
        EXPECT_EQ(stepper.step(a, &cell), 0) << "another kind of walk";
      }
      // Ended through a copy of the cell, stepped through the cell.
      int64_t copy = cell;
      ASSERT_EQ(given.end(a, &copy), 0);
      EXPECT_EQ(copy, 0);
      EXPECT_EQ(stepper.step(a, &cell), 0) << "a walk ended through a copy";
      EXPECT_EQ(given.end(a, &cell), 9);
    }
  }
}

// The name of a handle that is no container: the engine's global and parameters
// records, a settings record, a block header, an item record and a handle freed
// answer 2 with the buffer empty, as the other container calls answer for them.
TEST_F(BadHandles, ContainerNameOfWhatIsNoContainer) {
  const int64_t top = Top();
  const int64_t a = Sub(top, "A");
  const int64_t freed = Header();
  int64_t gone = freed;
  DMS_ATFREE(&gone);
  struct Row {
    const char* what;
    int64_t handle;
  } rows[] = {
      {"the engine's global record", VXS_GLOBAL_RECORD},
      {"the engine's parameters record", VXS_PARAM_RECORD},
      {"a settings record", SettingsOf(a)},
      {"a block header", Blk(a, "B1")},
      {"an item record", Item(a, "B2")},
      {"a freed handle", freed},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    char buffer[KXHIER_NAME_BUFFER];
    std::memset(buffer, 'x', sizeof buffer);
    EXPECT_EQ(kxHier_GetCntrName(r.handle, buffer), 2);
    EXPECT_STREQ(buffer, "");
    int64_t i = 0, rr = 0;
    EXPECT_EQ(kxHier_GetHierOffset(r.handle, &i, &rr), 2) << "the other container calls agree";
    char fortran[12];
    std::memset(fortran, 'x', sizeof fortran);
    EXPECT_EQ(KXHIER_GETCNTRNAME_F(&r.handle, fortran, sizeof fortran), 2);
    EXPECT_EQ(std::string(fortran, sizeof fortran), std::string(sizeof fortran, ' '));
  }
  char buffer[KXHIER_NAME_BUFFER] = {};
  EXPECT_EQ(kxHier_GetCntrName(a, buffer), 0);
  EXPECT_STREQ(buffer, "A");
}

}  // namespace
