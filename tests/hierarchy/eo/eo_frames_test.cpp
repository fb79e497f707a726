// Container frames, EO names, removal from the EO form, the reset of the
// synchronization and the store's calls into them.
#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <stdexcept>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/support/cancelled_thread.h"

namespace eotest {
namespace {

using DeleteBlkFn = int64_t (*)(int64_t, const char*, int64_t, int64_t);

int64_t EODelete(int64_t cntr, const char* name, int64_t type, int64_t item) {
  return Internal<DeleteBlkFn>("kxHier_EODeleteBlk")(cntr, name, type, item);
}

std::string PartialFolder() { return std::string(vxeo_library_path()) + "/siblings-partial"; }

class FramesTest : public EoTest {};

// ---- frames ---------------------------------------------------------------------------

TEST_F(FramesTest, FrameIsFetchedOnlyInRunClassOneAndKept) {
  int64_t sub = AddCntr(top, "SUB");
  vxsib::SetFrame(static_cast<int32_t>(sub), 5000);
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 0);  // run class 0: nothing fetched or stored
  EXPECT_EQ(hier::Get(sub, 11), 0);
  EXPECT_EQ(hier::Get(sub, 12), 0);
  EXPECT_EQ(CountOf("smeo_get_cntrframe"), 0u);

  vxeo_set_run_class(1);
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 5000);
  EXPECT_EQ(hier::Get(sub, 11), 5000);
  EXPECT_EQ(hier::Get(sub, 12), 1);
  auto calls = Calls("smeo_get_cntrframe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ints, (std::vector<int64_t>{sub, 0}));

  hier::Set(sub, 12, 2);  // a pending structural update stays
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 5000);
  EXPECT_EQ(hier::Get(sub, 12), 2);
  vxsib::SetFrame(static_cast<int32_t>(sub), 0);
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 0);
  EXPECT_EQ(hier::Get(sub, 11), 0);
  EXPECT_EQ(hier::Get(sub, 12), 0);
}

TEST_F(FramesTest, ExplicitFramesAreNeverReplacedByAFetch) {
  int64_t sub = AddCntr(top, "SUB");
  vxeo_set_run_class(1);
  vxsib::SetFrame(static_cast<int32_t>(sub), 5000);
  int64_t frame = 77;
  KXHIER_CNTRSETFRAME_F(&sub, &frame);
  EXPECT_EQ(hier::Get(sub, 10), -1);
  EXPECT_EQ(hier::Get(sub, 11), 77);
  EXPECT_EQ(hier::Get(sub, 12), 1);
  vxeo::TraceClear();
  EXPECT_EQ(KXHIER_CNTRGETFRAME_F(&sub), 77);
  EXPECT_TRUE(vxeo::Trace().empty());

  kxHier_CntrSetFrame(sub, 0);
  EXPECT_EQ(hier::Get(sub, 12), 0);
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 0);
  EXPECT_EQ(hier::Get(sub, 12), 1);  // an explicit frame counts as known
  hier::Set(sub, 12, 2);
  kxHier_CntrSetFrame(sub, 9);
  EXPECT_EQ(hier::Get(sub, 12), 2);
}

TEST_F(FramesTest, FramesOnlyOnContainers) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t item = Item(b);
  std::vector<int64_t> before;
  for (int64_t k = 0; k < 10; ++k) before.push_back(hier::Get(item, k));
  kxHier_CntrSetFrame(b, 5);
  kxHier_CntrSetFrame(item, 5);
  kxHier_CntrSetFrame(0, 5);
  vxeo_set_run_class(1);
  EXPECT_EQ(kxHier_CntrGetFrame(b), 0);
  EXPECT_EQ(kxHier_CntrGetFrame(item), 0);
  EXPECT_EQ(kxHier_CntrGetFrame(0), 0);
  for (int64_t k = 0; k < 10; ++k) EXPECT_EQ(hier::Get(item, k), before[k]) << k;
  EXPECT_EQ(hier::Get(b, 10), 0);
  EXPECT_EQ(hier::Get(b, 11), 0);
  EXPECT_EQ(CountOf("smeo_get_cntrframe"), 0u);
}

TEST_F(FramesTest, LookupsAreNotCachedAndMissingFunctionsAreSkipped) {
  int64_t sub = AddCntr(top, "SUB");
  vxeo_set_run_class(1);
  vxsib::SetFrame(static_cast<int32_t>(sub), 5000);
  kxHier_CntrGetFrame(sub);
  kxHier_CntrGetFrame(sub);
  EXPECT_EQ(CountOf("DMS_FINDCFUN"), 2u);
  // The same lookups now find a library without the function: skipped.
  vxeo::TraceClear();
  vxeo_set_library_path("/nonexistent-folder");
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 0);
  EXPECT_EQ(hier::Get(sub, 11), 0);
  EXPECT_EQ(hier::Get(sub, 12), 0);
  auto finds = Calls("DMS_FINDCFUN");
  ASSERT_EQ(finds.size(), 1u);
  EXPECT_EQ(finds[0].ints[3], 0);
  vxeo_set_library_path(nullptr);
  EXPECT_EQ(kxHier_CntrGetFrame(sub), 5000);
}

TEST_F(FramesTest, NewContainersFetchTheirFrame) {
  vxeo_set_run_class(1);
  int64_t c = 0;
  ASSERT_EQ(kxHier_AddHier(top, "SUB", 0, &c), 0);
  auto calls = Calls("smeo_get_cntrframe");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ints[0], c);
}

TEST_F(FramesTest, FrameToContainer) {
  int64_t a = AddCntr(top, "A");
  int64_t a1 = AddCntr(a, "A1");
  int64_t b = AddCntr(top, "B");
  kxHier_CntrSetFrame(top, 10);
  kxHier_CntrSetFrame(a, 20);
  kxHier_CntrSetFrame(b, 20);
  EXPECT_EQ(kxHier_FrameGetCntr(10), top);
  EXPECT_EQ(kxHier_FrameGetCntr(20), b);  // the last in walk order wins
  EXPECT_EQ(kxHier_FrameGetCntr(0), a1);  // the last container without a frame
  EXPECT_EQ(kxHier_FrameGetCntr(30), 0);
  kxHier_CntrSetFrame(a1, 20);
  EXPECT_EQ(kxHier_FrameGetCntr(0), 0);
}

// ---- EO names -------------------------------------------------------------------------

struct NameCase {
  int64_t type;
  const char* want;
};

TEST_F(FramesTest, ItemsSharingANameAcrossProcessedTypesGetTypePrefixes) {
  // S1 under every processed type and as a container, T1 as stream and type 14.
  std::vector<std::pair<int64_t, int64_t>> headers;
  for (int64_t t : {1, 15, 8, 16, 17, 30, 34, 37}) headers.push_back({t, AddBlock(top, "S1", t)});
  int64_t sub = AddCntr(top, "S1");
  const NameCase cases[] = {{1, "S1"},       {15, "STR_S1"},  {8, "FORT_S1"}, {16, "DESN_S1"},
                            {17, "CNST_S1"}, {30, "MSMT_S1"}, {34, "S1"},     {37, "S1"}};
  for (auto [type, header] : headers) {
    char out[KXHIER_EONAME_BUFFER];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(kxHier_UnclashBlkName(header, out), 0);
    for (const NameCase& c : cases) {
      if (c.type == type) {
        EXPECT_STREQ(out, c.want) << type;
      }
    }
  }
  char out[KXHIER_EONAME_BUFFER];
  kxHier_UnclashStreamName(sub, out);
  EXPECT_STREQ(out, "HIER_S1");
}

TEST_F(FramesTest, NamesClashOnlyWithTwoProcessedTypes) {
  int64_t s = AddBlock(top, "S1", 15);
  int64_t f = AddBlock(top, "S1", 8);
  char out[KXHIER_EONAME_BUFFER];
  kxHier_UnclashBlkName(s, out);
  EXPECT_STREQ(out, "STR_S1");  // the any-type lookup finds type 8 first
  kxHier_UnclashBlkName(f, out);
  EXPECT_STREQ(out, "S1");

  int64_t t = AddBlock(top, "T1", 15);
  AddBlock(top, "T1", 14);  // 14 is not processed: one processed type only
  kxHier_UnclashBlkName(t, out);
  EXPECT_STREQ(out, "T1");

  int64_t u = AddBlock(top, "U1", 1);
  AddBlock(top, "U1", 15);
  kxHier_UnclashBlkName(u, out);
  EXPECT_STREQ(out, "U1");
  kxHier_UnclashBlkName(LooseHeader(), out);
  EXPECT_STREQ(out, "");
}

// A block's EO name is formed from its own container's entries, whichever handle
// names it: a clash in a sub-container prefixes the name there, a clash elsewhere
// does not; an item no container files any more (its container emptied) is named
// plainly, and a header that names no item, or no record, gets no name.
TEST_F(FramesTest, EONamesFollowTheContainerThatFilesTheBlock) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t inSub = AddBlock(sub, "S1", 15);
  AddBlock(sub, "S1", 8);
  int64_t plain = AddBlock(sub, "P1", 15);
  AddBlock(top, "P1", 8);  // another container's entry: no clash
  int64_t emptied = AddCntr(top, "GONE");
  int64_t left = AddBlock(emptied, "S2", 15);
  AddBlock(emptied, "S2", 8);
  ASSERT_EQ(nbHier_RemoveAll(emptied), 0);
  int64_t freed = LooseHeader();
  DMS_ATFREE(&freed);
  const struct {
    const char* what;
    int64_t header;
    const char* want;
  } rows[] = {
      {"a stream whose name clashes in its sub-container", inSub, "STR_S1"},
      {"a stream whose name clashes in another container only", plain, "P1"},
      {"a stream of an emptied container", left, "S2"},
      {"the sub-container itself", sub, "SUB"},
      {"a header naming no item", LooseHeader(), ""},
      {"a freed header", freed, ""},
      {"no header", 0, ""},
  };
  for (const auto& r : rows) {
    char out[KXHIER_EONAME_BUFFER];
    std::memset(out, 'x', sizeof out);
    EXPECT_EQ(kxHier_UnclashBlkName(r.header, out), 0) << r.what;
    EXPECT_STREQ(out, r.want) << r.what;
  }
}

TEST_F(FramesTest, RelativeEONames) {
  int64_t a = AddCntr(top, "A");
  int64_t a1 = AddCntr(a, "A1");
  int64_t s = AddBlock(a1, "S1", 15);
  AddBlock(a1, "S1", 8);
  int64_t b = AddBlock(top, "B1", 1);
  char out[KXHIER_RELEONAME_BUFFER];
  kxHier_UnclashRelBlkName(0, s, out);
  EXPECT_STREQ(out, "A.A1.STR_S1");
  kxHier_UnclashRelStreamName(a, s, out);
  EXPECT_STREQ(out, "A1.STR_S1");
  kxHier_UnclashRelBlkName(a1, s, out);
  EXPECT_STREQ(out, "STR_S1");
  kxHier_UnclashRelBlkName(0, b, out);
  EXPECT_STREQ(out, "B1");
  kxHier_UnclashRelBlkName(top, a1, out);
  EXPECT_STREQ(out, "A.A1");
}

TEST_F(FramesTest, GlobalObjectNames) {
  int64_t reaction = NewRecord(20);
  hier::Set(reaction, 4, 10);
  int64_t words[2];
  vxeo_text_to_words("R1", words, 2);
  hier::Set(reaction, 10, words[0]);
  hier::Set(reaction, 11, words[1]);
  int64_t utility = NewRecord(20);
  hier::Set(utility, 7, 12);
  vxeo_text_to_words("LPSTEAM", words, 2);
  hier::Set(utility, 12, words[0]);
  hier::Set(utility, 13, words[1]);

  char out[KXHIER_EONAME_BUFFER];
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, reaction, 100), 0);
  EXPECT_STREQ(out, "R1");
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, utility, 102), 0);
  EXPECT_STREQ(out, "LPSTEAM");
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, 0, 101), 0);
  EXPECT_STREQ(out, "$TRMPRIC");
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, 0, 103), 0);
  EXPECT_STREQ(out, "$GLBPARM");

  AddBlock(top, "R1", 1);
  AddBlock(top, "LPSTEAM", 9);
  kxHier_UnclashGlobalObjName(out, reaction, 100);
  EXPECT_STREQ(out, "RXN_R1");
  kxHier_UnclashGlobalObjName(out, utility, 102);
  EXPECT_STREQ(out, "LPSTEAM");

  std::strcpy(out, "keep");
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, reaction, 99), -1);
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, reaction, 104), -1);
  EXPECT_STREQ(out, "keep");
}

// ---- removal from the EO form ---------------------------------------------------------

struct DeleteRow {
  int64_t type, state;
  bool removed;
};

class DeleteGateTest : public EoTest, public ::testing::WithParamInterface<DeleteRow> {};

TEST_P(DeleteGateTest, OnlyItemsInTheEOFormOfProcessedTypesAreRemoved) {
  const DeleteRow& r = GetParam();
  int64_t b = AddBlock(top, "X1", r.type);
  SetState(b, r.state);
  EXPECT_EQ(EODelete(top, "X1", r.type, Item(b)), 0);
  EXPECT_EQ(CountOf("smeo_deleteblks"), r.removed ? 1u : 0u);
  if (!r.removed) {
    EXPECT_TRUE(vxeo::Trace().empty());
  }
  EXPECT_EQ(State(b), r.state);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeleteGateTest,
                         ::testing::Values(DeleteRow{1, 0, false}, DeleteRow{1, 1, false},
                                           DeleteRow{1, 2, false}, DeleteRow{1, 3, true},
                                           DeleteRow{1, 10, true}, DeleteRow{15, 11, false},
                                           DeleteRow{15, 12, false}, DeleteRow{8, 13, true},
                                           // 16: the engine said the form does not hold it
                                           DeleteRow{30, 16, false}, DeleteRow{30, 15, true},
                                           DeleteRow{37, 5, true},
                                           DeleteRow{14, 5, false}, DeleteRow{9, 3, false}));

TEST_F(FramesTest, DeletionCallsInOrder) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(sub, 321);
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 3);
  hier::Set(sub, 13, 1);  // connections to reprocess: unapply around the removal
  hier::Set(sub, 12, 2);
  vxsib::SetUnapplied(1);
  vxeo::TraceClear();
  EXPECT_EQ(EODelete(sub, "B1", 1, Item(b)), 0);
  std::vector<std::string> names;
  for (const auto& e : vxeo::Trace())
    if (e.function != "DMS_FINDCFUN") names.push_back(e.function);
  EXPECT_EQ(names, (std::vector<std::string>{"smeo_conn_unapply", "DMS_MBUFG", "smeo_deleteblks",
                                             "DMS_MBUFR", "CleanupCustomRxn", "smeo_conn_reapply"}));
  auto unapply = Calls("smeo_conn_unapply")[0];
  EXPECT_EQ(unapply.ints, (std::vector<int64_t>{321, 0, 0, 1}));
  int64_t mark = Calls("DMS_MBUFG")[0].ints[0];
  EXPECT_EQ(Calls("DMS_MBUFR")[0].ints, std::vector<int64_t>{mark});
  EXPECT_EQ(Calls("smeo_deleteblks")[0].ints, (std::vector<int64_t>{321, 1}));
  EXPECT_EQ(Calls("CleanupCustomRxn")[0].ints, std::vector<int64_t>{b});
  EXPECT_EQ(Calls("smeo_conn_reapply")[0].ints, (std::vector<int64_t>{321, 1}));
  EXPECT_EQ(hier::Get(sub, 13), 0);
  EXPECT_EQ(hier::Get(sub, 12), 1);
  EXPECT_EQ(State(b), 3);  // left to the caller
}

// The message-buffer mark taken for the removal is given back however the removal
// ends: the sibling raises, or the thread is cancelled in it.
TEST_F(FramesTest, TheRemovalsMessageMarkIsGivenBackWhenTheSiblingRaisesOrTheThreadIsCancelled) {
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 3);
  const int64_t item = Item(b);
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "raises");
    vxeo::TraceClear();
    if (cancelled) {
      vxsib::SetHook("smeo_deleteblks", [] { acptest::WaitForCancellation(); });
      EXPECT_EQ(acptest::CancelledInside([&] { EODelete(top, "B1", 1, item); }), PTHREAD_CANCELED);
    } else {
      vxsib::SetHook("smeo_deleteblks", [] { throw std::runtime_error("the sibling raises"); });
      EXPECT_THROW(EODelete(top, "B1", 1, item), std::runtime_error);
    }
    vxsib::SetHook("smeo_deleteblks", nullptr);
    ASSERT_EQ(CountOf("smeo_deleteblks"), 1u);
    const auto taken = Calls("DMS_MBUFG");
    const auto given = Calls("DMS_MBUFR");
    ASSERT_EQ(taken.size(), 1u);
    ASSERT_EQ(given.size(), 1u) << "the mark is given back";
    EXPECT_EQ(given[0].ints, taken[0].ints);
  }
}

TEST_F(FramesTest, LookupsPassEachNameWithItsOwnLength) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(sub, 321);
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 3);
  hier::Set(sub, 13, 1);
  vxsib::SetUnapplied(1);
  vxeo::TraceClear();
  EODelete(sub, "B1", 1, Item(b));
  struct Lookup {
    const char* library;
    const char* function;
  };
  const Lookup want[] = {{"vxsync", "smeo_conn_unapply"}, {"vxsync", "smeo_conn_reapply"},
                         {"vxsync", "smeo_deleteblks"},   {"vxtwin", "CleanupCustomRxn"}};
  auto finds = Calls("DMS_FINDCFUN");
  ASSERT_EQ(finds.size(), std::size(want));
  for (size_t i = 0; i < finds.size(); ++i) {
    EXPECT_EQ(finds[i].texts, (std::vector<std::string>{want[i].library, want[i].function})) << i;
    EXPECT_EQ(finds[i].ints[0], static_cast<int64_t>(std::strlen(want[i].library))) << i;
    EXPECT_EQ(finds[i].ints[1], static_cast<int64_t>(std::strlen(want[i].function))) << i;
    EXPECT_EQ(finds[i].ints[3], 1) << i;
  }
  // Every lookup comes before the first call goes out: none can come between the
  // removal and what records it.
  std::vector<std::string> names = vxeo::TraceNames();
  auto last = std::find(names.rbegin(), names.rend(), "DMS_FINDCFUN");
  ASSERT_NE(last, names.rend());
  for (const Lookup& l : want) {
    auto at = std::find(names.begin(), names.end(), l.function);
    ASSERT_NE(at, names.end()) << l.function;
    EXPECT_GT(at - names.begin(), names.rend() - last - 1) << l.function << " goes out before a lookup";
  }
}

TEST_F(FramesTest, NamesHeldInHeapWordsAreReadTwoWordsAtATime) {
  int64_t utility = NewRecord(20);
  hier::Set(utility, 7, 12);
  int64_t words[2];
  vxeo_text_to_words("LPSTEAM", words, 2);
  hier::Set(utility, 12, words[0]);
  hier::Set(utility, 13, words[1]);
  int64_t spawn = AddBlock(top, "$B1", 1);
  struct Row {
    int64_t object;
    std::vector<int64_t> words;
    int64_t length;
  };
  int64_t spawnWords[2];
  vxeo_text_to_words("$B1", spawnWords, 2);
  const Row rows[] = {{utility, {words[0], words[1]}, 7}, {spawn, {spawnWords[0], spawnWords[1]}, 3}};
  for (const Row& r : rows) {
    vxeo::TraceClear();
    char out[KXHIER_EONAME_BUFFER];
    if (r.object == utility)
      kxHier_UnclashGlobalObjName(out, utility, 102);
    else
      KXBLKHDR_IS_SPAWN_BLK(&r.object);
    auto calls = Calls("DMS_INT2CS");
    ASSERT_EQ(calls.size(), 1u);
    // ints: nwords, length given back, text length.
    EXPECT_EQ(calls[0].ints, (std::vector<int64_t>{2, r.length, 8}));
    EXPECT_EQ(calls[0].arrays, std::vector<std::vector<int64_t>>{r.words});
  }
}

TEST_F(FramesTest, PortsAboveTheContainerUnapplyConnections) {
  int64_t a = AddCntr(top, "A");
  int64_t a1 = AddCntr(a, "A1");
  int64_t b = AddBlock(a1, "S1", 15);
  SetState(b, 4);
  EXPECT_EQ(EODelete(a1, "S1", 15, Item(b)), 0);
  EXPECT_EQ(CountOf("smeo_conn_unapply"), 0u);
  EXPECT_EQ(CountOf("CleanupCustomRxn"), 0u);  // streams have no custom reactions

  int64_t intIndex = 0, realIndex = 0;
  ASSERT_EQ(kxHier_GetHierOffset(a, &intIndex, &realIndex), 0);
  hier::Set(hier::Get(a, 8), 23, 99);
  SetState(b, 4);  // in the EO form again, for the removal below (the one above left it out)
  vxeo::TraceClear();
  EXPECT_EQ(EODelete(a1, "S1", 15, Item(b)), 0);
  EXPECT_EQ(CountOf("smeo_conn_unapply"), 1u);
  EXPECT_EQ(CountOf("smeo_conn_reapply"), 0u);  // nothing was unapplied
}

// A parent chain that loops back (A1 above A, A above A1) is asked around once:
// ports on either container of the loop are found, and without them the removal
// goes on with nothing unapplied.
TEST_F(FramesTest, PortsAboveAContainerWhoseParentChainLoops) {
  int64_t a = AddCntr(top, "A");
  int64_t a1 = AddCntr(a, "A1");
  int64_t b = AddBlock(a1, "S1", 15);
  int64_t intIndex = 0, realIndex = 0;
  ASSERT_EQ(kxHier_GetHierOffset(a, &intIndex, &realIndex), 0);
  ASSERT_EQ(kxHier_GetHierOffset(a1, &intIndex, &realIndex), 0);
  hier::Set(a, hier::cntr::kParent, a1);
  for (int64_t withPorts : {int64_t{0}, a, a1}) {
    SCOPED_TRACE(withPorts == 0 ? "no ports" : withPorts == a ? "ports on A" : "ports on A1");
    for (int64_t c : {a, a1}) hier::Set(hier::Get(c, hier::cntr::kSettings), 23, c == withPorts ? 99 : 0);
    SetState(b, 4);
    vxeo::TraceClear();
    EXPECT_EQ(EODelete(a1, "S1", 15, Item(b)), 0);
    EXPECT_EQ(CountOf("smeo_conn_unapply"), withPorts != 0 ? 1u : 0u);
  }
  hier::Set(a, hier::cntr::kParent, top);
}

TEST_F(FramesTest, MissingDeleteFunctionIsSkipped) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(sub, 321);
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 3);
  hier::Set(sub, 13, 1);
  hier::Set(sub, 12, 2);
  vxsib::SetUnapplied(1);
  vxeo_set_library_path(PartialFolder().c_str());
  vxeo::TraceClear();
  EXPECT_EQ(EODelete(sub, "B1", 1, Item(b)), 0);
  std::vector<std::string> names;
  for (const auto& e : vxeo::Trace())
    if (e.function != "DMS_FINDCFUN") names.push_back(e.function);
  EXPECT_EQ(names, (std::vector<std::string>{"smeo_conn_unapply", "smeo_conn_reapply"}));
  EXPECT_EQ(Calls("smeo_conn_unapply")[0].library, "vxsync-partial");
  EXPECT_EQ(hier::Get(sub, 13), 1);  // no stamp without the removal
  EXPECT_EQ(hier::Get(sub, 12), 2);
}

TEST_F(FramesTest, TheStoreRemovesItemsFromTheEOForm) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t b = AddBlock(sub, "B1", 1);
  SetState(b, 5);
  EXPECT_EQ(kxHier_RemoveItem(sub, "B1", 1), 0);
  auto del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"B1"});
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_RemoveItem(top, "SUB", -1), 0);
  del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"SUB"});
}

TEST_F(FramesTest, TheStoreRemovesItemsByTheirEONames) {
  // A stream and a type-8 item share S1: the stream is STR_S1 in the EO form.
  int64_t stream = AddBlock(top, "S1", 15);
  int64_t fort = AddBlock(top, "S1", 8);
  SetState(stream, 3);
  SetState(fort, 3);
  EXPECT_EQ(kxHier_RemoveItem(top, "S1", 15), 0);
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"STR_S1"});
  // Alone now, the type-8 item keeps its plain name.
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_RemoveItem(top, "S1", 8), 0);
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"S1"});

  // A sub-container whose name clashes goes with its prefix.
  AddBlock(top, "X", 8);
  AddBlock(top, "X", 15);
  AddCntr(top, "X");
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_RemoveItem(top, "X", -1), 0);
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"HIER_X"});
}

// The sibling library removing an entry from the EO form may change the store
// under it. The store then removes the entry it found, held by its handle: not
// another filed under the same name since (that one was never sent to the EO
// form), and an entry renamed meanwhile all the same; one that went meanwhile is
// answered as not found (10). (The entry was once removed by its name: the new X
// left the store, and a renamed one stayed.)
TEST_F(FramesTest, TheStoreRemovesTheEntryItFoundNotTheName) {
  struct Row {
    const char* what;
    int64_t type;
    bool renamed;  // else X is removed and made again
    int64_t answer;
  };
  const Row rows[] = {
      {"an item removed and made again", 1, false, 10},
      {"an item renamed", 1, true, 0},
      {"a sub-container removed and made again", -1, false, 10},
      {"a sub-container renamed", -1, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t x = row.type == -1 ? AddCntr(a, "X") : AddBlock(a, "X", row.type);
    if (row.type != -1) SetState(x, 3);  // in the EO form: its removal goes out
    int64_t remade = 0;
    vxsib::SetHook("smeo_deleteblks", [&] {
      vxsib::SetHook("smeo_deleteblks", nullptr);
      if (row.renamed) {
        EXPECT_EQ(kxHier_RenItem(a, "X", row.type, "Y"), 0);
        return;
      }
      EXPECT_EQ(nbHier_RemoveItem(a, "X", row.type), 0);
      remade = row.type == -1 ? AddCntr(a, "X") : AddBlock(a, "X", row.type);
    });
    EXPECT_EQ(kxHier_RemoveItem(a, "X", row.type), row.answer);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(a, "X", row.type, &ft), remade) << "the X filed meanwhile";
    EXPECT_EQ(kxHier_FindImmItem(a, "Y", row.type, &ft), 0) << "the entry renamed meanwhile";
    EXPECT_EQ(nbHier_Count(a, 0, 1), remade != 0 ? 1 : 0);
  }
}

// A caller let in by a call out of an entry's removal from the EO form (the store's
// removal of it, or an update's) removes the same entry again: the nested removal
// answers 11 and changes nothing, and the removal under way sends it once and
// records it. (Once the nested removal sent it too, and the store's removal answered
// 10 for the entry the nested one had taken out.)
TEST_F(FramesTest, ARemovalNestedInTheSameEntrysRemovalAnswers11) {
  enum class Outer { kStore, kMark, kUpdate };
  enum class Nested { kStore, kMark };
  struct Row {
    const char* what;
    Outer outer;
    int64_t type;
    const char* sibling;  // the function during whose call the caller is let in
    Nested nested;
    int64_t outerAnswer;
    bool stays;  // X is still filed afterwards
  };
  const Row rows[] = {
      {"the store's removal, at the removal", Outer::kStore, 1, "smeo_deleteblks", Nested::kStore, 0, false},
      {"the store's removal, at the clean-up", Outer::kStore, 1, "CleanupCustomRxn", Nested::kStore, 0, false},
      {"the store's removal of a sub-container", Outer::kStore, -1, "smeo_deleteblks", Nested::kStore, 0, false},
      {"an update's removal nested in the store's", Outer::kStore, 1, "smeo_deleteblks", Nested::kMark, 0, false},
      {"the store's removal nested in an update's", Outer::kMark, 1, "smeo_deleteblks", Nested::kStore, 0, true},
      {"the store's removal nested in an edit answered 14", Outer::kUpdate, 1, "smeo_deleteblks", Nested::kStore, 0,
       true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    const int64_t a = AddCntr(top, "A");
    const int64_t x = row.type == -1 ? AddCntr(a, "X") : AddBlock(a, "X", row.type);
    if (row.type != -1) SetState(x, 5);  // in the EO form: its removal goes out
    if (row.outer == Outer::kUpdate) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(x), 14);
    int64_t nestedAnswer = -1;
    vxsib::SetHook(row.sibling, [&] {
      vxsib::SetHook(row.sibling, nullptr);
      nestedAnswer = row.nested == Nested::kStore ? kxHier_RemoveItem(a, "X", row.type) : kxBlkHdr_MarkAction(x, 5, 0);
    });
    int64_t answer = 0;
    switch (row.outer) {
      case Outer::kStore: answer = kxHier_RemoveItem(a, "X", row.type); break;
      case Outer::kMark: answer = kxBlkHdr_MarkAction(x, 5, 0); break;
      case Outer::kUpdate: answer = kxHier_CntrEOUpdateMan(a, 0, 2, 1); break;
    }
    EXPECT_EQ(nestedAnswer, 11);
    EXPECT_EQ(answer, row.outerAnswer);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u) << "the removal went out once";
    EXPECT_EQ(CountOf("CleanupCustomRxn"), row.type == 1 ? 1u : 0u);
    int64_t ft = 0;
    EXPECT_EQ(kxHier_FindImmItem(a, "X", row.type, &ft), row.stays ? x : 0);
    if (row.outer == Outer::kMark) {
      EXPECT_EQ(State(x), 2) << "recorded by the removal under way";
    }
    if (row.outer == Outer::kUpdate) {
      EXPECT_EQ(State(x), 3) << "removed and added again";
    }
    // Outside any removal, the entry is removed as always.
    if (row.stays) {
      SetState(x, 5);
      vxeo::TraceClear();
      EXPECT_EQ(kxHier_RemoveItem(a, "X", row.type), 0);
      EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    }
  }
}

// ---- reset ----------------------------------------------------------------------------

TEST_F(FramesTest, ResetTurnsStatesBackEverywhereInTheTree) {
  const int64_t kReset[17] = {0, 1, 2, 2, 1, 2, 2, 2, 1, 2, 2, 11, 12, 13, 2, 2, 2};
  int64_t sub = AddCntr(top, "SUB");
  std::vector<int64_t> headers;
  for (int64_t s = 0; s <= 16; ++s) {
    std::string name = "B" + std::to_string(s);
    headers.push_back(AddBlock(s % 2 == 0 ? top : sub, name.c_str(), s % 3 == 0 ? 1 : 15));
    SetState(headers.back(), s);
    SetPending(headers.back(), s % 6);
  }
  int64_t other = AddBlock(top, "O1", 14);  // not processed
  SetState(other, 5);
  int64_t cntr = 0, mode = 0;
  vxeo::TraceClear();
  KXHIER_RESETSYNC_F(&cntr, &mode);
  // The reset reaches no sibling library and posts nothing.
  for (const auto& e : vxeo::Trace()) EXPECT_EQ(e.library, "vxstore") << e.function;
  EXPECT_EQ(CountOf("DMS_EOSTATUS"), 0u);
  for (int64_t s = 0; s <= 16; ++s) {
    EXPECT_EQ(State(headers[s]), kReset[s]) << s;
    EXPECT_EQ(Pending(headers[s]), s % 6) << s;
  }
  EXPECT_EQ(State(other), 5);

  for (int64_t s = 0; s <= 16; ++s) SetState(headers[s], 5);
  kxHier_ResetSync(top, 1);
  kxHier_ResetSync(top, 7);
  for (int64_t s = 0; s <= 16; ++s) EXPECT_EQ(State(headers[s]), 5) << s;
  kxHier_ResetSync(AddBlock(top, "B99", 1), 0);  // not a container: nothing
}

TEST_F(FramesTest, ResetClearsFlagsOfBlocksAndContainers) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t b = AddBlock(sub, "B1", 1);
  int64_t m = AddBlock(sub, "M1", 30);
  // Block: port list (stride 2, 3 entries), flag record, chain of two nodes.
  int64_t list = NewRecord(12);
  hier::Set(list, 0, 2);
  hier::Set(list, 1, 3);
  for (int64_t w = 2; w < 12; ++w) hier::Set(list, w, 7);
  hier::Set(b, 43, 1);
  hier::Set(b, 47, list);
  int64_t flags = NewRecord(5);
  for (int64_t w = 0; w < 5; ++w) hier::Set(flags, w, 3);
  hier::Set(b, 48, flags);
  int64_t chainHead = NewRecord(2), n1 = NewRecord(8), n2 = NewRecord(8);
  hier::Set(chainHead, 1, n1);
  hier::Set(n1, 0, n2);
  hier::Set(n1, 6, 5);
  hier::Set(n2, 6, 5);
  hier::Set(b, 49, chainHead);
  int64_t measFlags = NewRecord(3);
  for (int64_t w = 0; w < 3; ++w) hier::Set(measFlags, w, 4);
  hier::Set(m, 21, measFlags);

  // Mode 1 clears only the port list.
  kxHier_ResetSync(top, 1);
  EXPECT_EQ(hier::Get(list, 4), 0);
  EXPECT_EQ(hier::Get(list, 6), 0);
  EXPECT_EQ(hier::Get(list, 8), 0);
  EXPECT_EQ(hier::Get(list, 5), 7);
  EXPECT_EQ(hier::Get(list, 10), 7);
  EXPECT_EQ(hier::Get(flags, 0), 3);
  EXPECT_EQ(hier::Get(n1, 6), 5);
  EXPECT_EQ(hier::Get(measFlags, 0), 4);

  kxHier_ResetSync(top, 0);
  for (int64_t w = 0; w < 5; ++w) EXPECT_EQ(hier::Get(flags, w), 0);
  EXPECT_EQ(hier::Get(n1, 6), 0);
  EXPECT_EQ(hier::Get(n2, 6), 0);
  for (int64_t w = 0; w < 3; ++w) EXPECT_EQ(hier::Get(measFlags, w), 0);
}

}  // namespace
}  // namespace eotest
