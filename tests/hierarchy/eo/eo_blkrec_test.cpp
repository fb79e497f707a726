// Routines on the engine's own block, stream and message records.
#include <algorithm>
#include <cstring>
#include <string>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {
namespace {

using ByHeaderTypeFn = int64_t (*)(const int64_t*, const int64_t*);
using MsgLineFn = void (*)(const int64_t*, const int64_t*, int64_t*, int64_t*);
using ClearFn = void (*)(const int64_t*, const int64_t*);

int64_t Excluded(int64_t header, int64_t type) {
  return Internal<ByHeaderTypeFn>("KXBLKHDR_EO_EXCLUDED")(&header, &type);
}
int64_t Variant(int64_t header, int64_t type) {
  return Internal<ByHeaderTypeFn>("KXBLKHDR_EO_VARIANT")(&header, &type);
}
int64_t MsgCount(int64_t header, int64_t type) {
  return Internal<ByHeaderTypeFn>("KXBLKHDR_MSG_COUNT")(&header, &type);
}
std::pair<int64_t, int64_t> MsgLine(int64_t header, int64_t k) {
  int64_t lines = -1, position = -1;
  Internal<MsgLineFn>("KXBLKHDR_MSG_LINE")(&header, &k, &lines, &position);
  return {lines, position};
}
void ClearPortFlags(int64_t object, int64_t kind) {
  Internal<ClearFn>("KXHIER_CLEARPORTFLAGS")(&object, &kind);
}

class BlockRecordsTest : public EoTest {};

TEST_F(BlockRecordsTest, ExternalFeedAndSpawnedBlocks) {
  int64_t s = AddBlock(top, "S1", 15);
  EXPECT_EQ(KXBLKHDR_EXTERNAL_FEED(&s), 1);
  SetEnds(s, 99, 0);
  EXPECT_EQ(KXBLKHDR_EXTERNAL_FEED(&s), 0);
  int64_t spawn = AddBlock(top, "$B1", 1);
  int64_t plain = AddBlock(top, "B1", 1);
  EXPECT_EQ(KXBLKHDR_IS_SPAWN_BLK(&spawn), 1);
  EXPECT_EQ(KXBLKHDR_IS_SPAWN_BLK(&plain), 0);
  hier::Set(plain, 7, 1000);  // name position outside the record: no name
  EXPECT_EQ(KXBLKHDR_IS_SPAWN_BLK(&plain), 0);
  int64_t none = 0;
  EXPECT_EQ(KXBLKHDR_EXTERNAL_FEED(&none), 0);
  EXPECT_EQ(KXBLKHDR_IS_SPAWN_BLK(&none), 0);
}

struct CodeRow {
  int64_t type, code;
  bool connection;
  int64_t excluded, variant;
};

class BlockCodeTest : public EoTest, public ::testing::WithParamInterface<CodeRow> {};

TEST_P(BlockCodeTest, ExclusionAndVariantByBlockCode) {
  const CodeRow& r = GetParam();
  int64_t b = AddBlock(top, "B1", r.type);
  SetCode(b, r.code);
  if (r.connection) vxs_add_connection_block(2, b);
  EXPECT_EQ(Excluded(b, r.type), r.excluded);
  EXPECT_EQ(Variant(b, r.type), r.variant);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BlockCodeTest,
    ::testing::Values(CodeRow{1, 0, false, 0, 0}, CodeRow{1, -kG, false, 1, 0},
                      CodeRow{8, -kG, false, 1, 0}, CodeRow{1, -9998, false, 1, 0},
                      CodeRow{30, -9998, false, 1, 0}, CodeRow{1, -1, false, 1, 0},
                      CodeRow{1, -5, false, 1, 0}, CodeRow{8, -1, false, 0, 0},
                      CodeRow{8, -5, false, 0, 0}, CodeRow{1, 12, true, 1, 0},
                      CodeRow{8, 12, true, 0, 0}, CodeRow{1, -1010, false, 0, 1},
                      CodeRow{1, -1009, false, 0, 2}, CodeRow{8, -1010, false, 0, 0},
                      CodeRow{16, -1009, false, 0, 0}));

TEST_F(BlockRecordsTest, BlockCodeOutsideTheRecordReadsAsNone) {
  int64_t b = AddBlock(top, "B1", 1);
  hier::Set(b, 5, 1 << 20);
  EXPECT_EQ(Variant(b, 1), 0);
  EXPECT_EQ(Excluded(b, 1), 0);
  hier::Set(b, 5, -100);
  EXPECT_EQ(Excluded(b, 1), 0);
}

struct StreamRow {
  const char* name;
  bool source, dest;
  int sourceWhere;  // 0 same container, 1 sub-container below, 2 other branch
  bool sourceIsConnection;
  int64_t flag, state, excluded;
};

class StreamExclusionTest : public EoTest, public ::testing::WithParamInterface<StreamRow> {};

TEST_P(StreamExclusionTest, Eligibility) {
  const StreamRow& r = GetParam();
  int64_t a = AddCntr(top, "A");
  int64_t a1 = AddCntr(a, "A1");
  int64_t other = AddCntr(top, "OTHER");
  int64_t s = AddBlock(a, r.name, 15);
  int64_t where = r.sourceWhere == 0 ? a : r.sourceWhere == 1 ? a1 : other;
  int64_t src = AddBlock(where, "SRC", 1);
  int64_t dst = AddBlock(a, "DST", 1);
  if (r.sourceIsConnection) vxs_add_connection_block(2, src);
  SetEnds(s, r.source ? src : 0, r.dest ? dst : 0);
  hier::Set(s, 12, r.flag);
  SetState(s, r.state);
  EXPECT_EQ(Excluded(s, 15), r.excluded);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, StreamExclusionTest,
    ::testing::Values(
        // no ends
        StreamRow{"$S", false, false, 0, false, 0, 5, 1}, StreamRow{"S1", false, false, 0, false, 0, 5, 0},
        StreamRow{"S1", false, false, 0, false, 1, 5, 1},
        // feed into the container (no source), or a source outside it
        StreamRow{"S1", false, true, 0, false, 0, 5, 0}, StreamRow{"S1", false, true, 0, false, 1, 0, 1},
        StreamRow{"S1", true, true, 2, false, 0, 5, 0}, StreamRow{"S1", true, true, 2, false, 3, 5, 1},
        // source in the same container that is a connection block
        StreamRow{"S1", true, false, 0, true, 0, 5, 0}, StreamRow{"S1", true, false, 0, true, 1, 5, 1},
        StreamRow{"S1", true, false, 1, true, 0, 5, 2},
        // otherwise by its EO state
        StreamRow{"S1", true, false, 2, false, 0, 5, 2}, StreamRow{"S1", true, false, 2, false, 0, 0, 1},
        StreamRow{"S1", true, false, 0, false, 0, 3, 2}, StreamRow{"S1", true, false, 0, false, 0, 10, 2},
        StreamRow{"S1", true, false, 0, false, 0, 11, 1}, StreamRow{"S1", true, true, 1, false, 1, 4, 2},
        StreamRow{"S1", true, true, 0, false, 1, 2, 1}));

TEST_F(BlockRecordsTest, MessageCountAndLines) {
  int64_t b = AddBlock(top, "B1", 1);
  EXPECT_EQ(MsgCount(b, 1), 0);
  EXPECT_EQ(MsgLine(b, 0), std::make_pair(int64_t{0}, int64_t{0}));
  int64_t m = SetMessages(b, {2, 0, 1});  // storage order: k = 2, 1, 0
  EXPECT_EQ(MsgCount(b, 1), 3);
  EXPECT_EQ(MsgCount(b, 15), 0);
  int64_t s = AddBlock(top, "S1", 15);
  hier::Set(s, 36, m);
  EXPECT_EQ(MsgCount(s, 15), 0);  // streams: no record looked at

  int64_t pos = hier::Pos(m);
  EXPECT_EQ(MsgLine(b, 2), std::make_pair(int64_t{2}, pos + 10 + 8));
  EXPECT_EQ(MsgLine(b, 1), std::make_pair(int64_t{0}, pos + 10 + 48 + 8));
  EXPECT_EQ(MsgLine(b, 0), std::make_pair(int64_t{1}, pos + 10 + 48 + 8 + 8));
  // k at or beyond the count reads the first entry.
  EXPECT_EQ(MsgLine(b, 3), std::make_pair(int64_t{2}, pos + 18));
  // Without G in words 4 or 5, word 5 - 1 entries count.
  hier::Set(m, 4, 0);
  hier::Set(m, 5, 3);
  EXPECT_EQ(MsgLine(b, 1), std::make_pair(int64_t{2}, pos + 18));
  EXPECT_EQ(MsgLine(b, 0), std::make_pair(int64_t{0}, pos + 66));
  hier::Set(m, 5, kG);
  EXPECT_EQ(MsgLine(b, 0), std::make_pair(int64_t{1}, pos + 74));
}

TEST_F(BlockRecordsTest, MessageWalkStaysInsideTheRecord) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t m = SetMessages(b, {1, 1});
  std::pair<int64_t, int64_t> none{0, 0};
  EXPECT_EQ(MsgLine(b, -1), none);  // one entry past the last
  EXPECT_EQ(MsgLine(b, INT64_MIN), none);
  hier::Set(m, 0, int64_t{1} << 50);
  EXPECT_EQ(MsgLine(b, 0), none);
  hier::Set(m, 0, 2);
  hier::Set(m, 10 + 6, int64_t{1} << 40);  // a line count beyond the record
  EXPECT_EQ(MsgLine(b, 0), none);
  EXPECT_EQ(MsgLine(b, 1), none);
  hier::Set(m, 10 + 6, 1);
  hier::Set(m, 7, 0);  // a head too small to hold the line count
  EXPECT_EQ(MsgLine(b, 1), none);
  hier::Set(m, 7, 8);
  hier::Set(m, 6, -3);
  EXPECT_EQ(MsgLine(b, 1), none);
  hier::Set(b, 36, 999999);  // no such record
  EXPECT_EQ(MsgLine(b, 0), none);
  EXPECT_EQ(MsgCount(b, 1), 0);
}

// ---- flag clearing --------------------------------------------------------------------

struct ListRow {
  int64_t stride, count;
  std::vector<int64_t> cleared;  // words expected 0 among 2..11
};

class ListClearTest : public EoTest, public ::testing::WithParamInterface<ListRow> {};

TEST_P(ListClearTest, ClearsEveryStrideInsideTheList) {
  const ListRow& r = GetParam();
  int64_t b = AddBlock(top, "B1", 1);
  int64_t list = NewRecord(12);
  hier::Set(list, 0, r.stride);
  hier::Set(list, 1, r.count);
  for (int64_t w = 2; w < 12; ++w) hier::Set(list, w, 9);
  hier::Set(b, 43, 1);
  hier::Set(b, 47, list);
  ClearPortFlags(b, 1);
  for (int64_t w = 2; w < 12; ++w) {
    bool cleared = std::find(r.cleared.begin(), r.cleared.end(), w) != r.cleared.end();
    EXPECT_EQ(hier::Get(list, w), cleared ? 0 : 9) << "word " << w;
  }
}

INSTANTIATE_TEST_SUITE_P(Rows, ListClearTest,
                         ::testing::Values(ListRow{1, 3, {4, 5, 6}}, ListRow{3, 2, {4, 7}},
                                           ListRow{0, 5, {4}}, ListRow{0, 0, {}}, ListRow{2, -1, {}},
                                           ListRow{1, 1000, {4, 5, 6, 7, 8, 9, 10, 11}},
                                           ListRow{5, int64_t{1} << 60, {4, 9}},
                                           ListRow{-1, 10, {2, 3, 4}}));

TEST_F(BlockRecordsTest, PortListNeedsItsSwitchWord) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t list = NewRecord(6);
  hier::Set(list, 0, 1);
  hier::Set(list, 1, 1);
  hier::Set(list, 4, 9);
  hier::Set(b, 47, list);
  ClearPortFlags(b, 1);
  EXPECT_EQ(hier::Get(list, 4), 9);
  int64_t kind = 1;
  KXHIER_CLEARFLAGS(&b, &kind);
  EXPECT_EQ(hier::Get(list, 4), 9);
  hier::Set(b, 43, 1);
  KXHIER_CLEARFLAGS(&b, &kind);
  EXPECT_EQ(hier::Get(list, 4), 0);
}

TEST_F(BlockRecordsTest, ChainsStopAtANodeMetBefore) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t head = NewRecord(2), n1 = NewRecord(7), n2 = NewRecord(7), shortNode = NewRecord(3);
  hier::Set(head, 1, n1);
  hier::Set(n1, 0, n2);
  hier::Set(n2, 0, n1);  // a cycle
  hier::Set(n1, 6, 1);
  hier::Set(n2, 6, 1);
  hier::Set(b, 49, head);
  int64_t kind = 1;
  KXHIER_CLEARFLAGS(&b, &kind);
  EXPECT_EQ(hier::Get(n1, 6), 0);
  EXPECT_EQ(hier::Get(n2, 6), 0);
  hier::Set(n2, 0, shortNode);  // a node too short to hold word 6 ends the chain
  hier::Set(shortNode, 0, n1);
  hier::Set(n1, 6, 1);
  KXHIER_CLEARFLAGS(&b, &kind);
  EXPECT_EQ(hier::Get(n1, 6), 0);
  EXPECT_EQ(hier::Get(shortNode, 0), n1);
}

TEST_F(BlockRecordsTest, OtherKindsChangeNothing) {
  int64_t b = AddBlock(top, "B1", 8);
  int64_t flags = NewRecord(3);
  hier::Set(flags, 0, 5);
  hier::Set(b, 48, flags);
  hier::Set(b, 21, flags);
  for (int64_t kind : {8, 15, 0, 2}) {
    KXHIER_CLEARFLAGS(&b, &kind);
    EXPECT_EQ(hier::Get(flags, 0), 5) << kind;
  }
  int64_t minusOne = -1;
  KXHIER_CLEARFLAGS(&b, &minusOne);  // not a container
  EXPECT_EQ(hier::Get(flags, 0), 5);
}

// Settings words of a container's EO objects, filled with records to clear.
struct ContainerObjects {
  int64_t portNode, portNode2, portList, portList2;
  int64_t objective1, objective2;
  int64_t connections, connTarget;
  int64_t specHead, specNode;
  int64_t aliases, aliasTarget;
  int64_t variables, varTarget;
};

ContainerObjects FillContainer(int64_t cntr) {
  ContainerObjects o{};
  int64_t i = 0, r = 0;
  EXPECT_EQ(kxHier_GetHierOffset(cntr, &i, &r), 0);
  int64_t s = hier::Get(cntr, 8);
  auto list = [] {
    int64_t l = NewRecord(6);
    hier::Set(l, 0, 1);
    hier::Set(l, 1, 2);
    hier::Set(l, 4, 9);
    hier::Set(l, 5, 9);
    return l;
  };
  o.portList = list();
  o.portList2 = list();
  o.portNode = NewRecord(9);
  o.portNode2 = NewRecord(9);
  hier::Set(o.portNode, 0, o.portNode2);
  hier::Set(o.portNode, 7, 1);
  hier::Set(o.portNode, 8, o.portList);
  hier::Set(o.portNode2, 7, 0);  // switched off: its list stays
  hier::Set(o.portNode2, 8, o.portList2);
  hier::Set(s, 23, o.portNode);

  int64_t nint = 12, nreal = 2, h = 0, ii = 0, rr = 0, aux = 0;
  DMS_ALLOCM(&nint, &nreal, &h, &ii, &rr, &aux);
  o.objective1 = h;
  DMS_ALLOCM(&nint, &nreal, &h, &ii, &rr, &aux);
  o.objective2 = h;
  hier::Set(o.objective1, 0, o.objective2);
  hier::Set(o.objective1, 11, 4);
  hier::Set(o.objective2, 11, 4);
  hier::Set(s, 14, o.objective1);

  o.connTarget = NewRecord(12);
  for (int64_t w = 0; w < 12; ++w) hier::Set(o.connTarget, w, 6);
  hier::Set(o.connTarget, 8, 6);  // zero from word 5
  o.connections = NewRecord(5);
  hier::Set(o.connections, 0, 3);
  hier::Set(o.connections, 1, o.connTarget);
  hier::Set(o.connections, 4, 1);
  hier::Set(s, 18, o.connections);

  o.specHead = NewRecord(2);
  o.specNode = NewRecord(7);
  hier::Set(o.specHead, 1, o.specNode);
  hier::Set(o.specNode, 6, 1);
  hier::Set(s, 11, o.specHead);

  o.aliasTarget = NewRecord(8);
  for (int64_t w = 0; w < 8; ++w) hier::Set(o.aliasTarget, w, 6);
  hier::Set(o.aliasTarget, 3, 3);  // zero from word 2
  o.aliases = NewRecord(2);
  hier::Set(o.aliases, 0, 2);
  hier::Set(o.aliases, 1, o.aliasTarget);
  hier::Set(s, 24, o.aliases);

  o.varTarget = NewRecord(6);
  for (int64_t w = 0; w < 6; ++w) hier::Set(o.varTarget, w, 6);
  o.variables = NewRecord(6);
  hier::Set(o.variables, 0, 4);
  hier::Set(o.variables, 5, o.varTarget);
  hier::Set(s, 15, o.variables);
  return o;
}

TEST_F(BlockRecordsTest, ContainerFlagsAllCleared) {
  int64_t sub = AddCntr(top, "SUB");
  ContainerObjects o = FillContainer(sub);
  int64_t kind = -1;
  KXHIER_CLEARFLAGS(&sub, &kind);
  EXPECT_EQ(Words(o.portList), (std::vector<int64_t>{1, 2, 0, 0, 0, 0}));
  EXPECT_EQ(Words(o.portList2), (std::vector<int64_t>{1, 2, 0, 0, 9, 9}));
  EXPECT_EQ(hier::Get(o.objective1, 11), 0);
  EXPECT_EQ(hier::Get(o.objective2, 11), 0);
  EXPECT_EQ(hier::Get(o.connections, 4), 0);
  EXPECT_EQ(Words(o.connTarget), (std::vector<int64_t>{6, 6, 6, 6, 6, 0, 0, 0, 6, 6, 6, 6}));
  EXPECT_EQ(hier::Get(o.specNode, 6), 0);
  EXPECT_EQ(Words(o.aliasTarget), (std::vector<int64_t>{6, 6, 0, 0, 6, 6, 6, 6}));
  EXPECT_EQ(Words(o.varTarget), (std::vector<int64_t>{0, 0, 0, 0, 6, 6}));
}

TEST_F(BlockRecordsTest, ContainerPortAndObjectiveFlagsAlone) {
  int64_t sub = AddCntr(top, "SUB");
  ContainerObjects o = FillContainer(sub);
  ClearPortFlags(sub, -1);
  EXPECT_EQ(hier::Get(o.portList, 4), 0);
  EXPECT_EQ(hier::Get(o.objective1, 11), 4);
  EXPECT_EQ(hier::Get(o.connections, 4), 1);
  KXHIER_CLEAROBJV(&sub);
  EXPECT_EQ(hier::Get(o.objective1, 11), 0);
  EXPECT_EQ(hier::Get(o.objective2, 11), 0);
  EXPECT_EQ(hier::Get(o.connections, 4), 1);
  EXPECT_EQ(hier::Get(o.specNode, 6), 1);
  EXPECT_EQ(hier::Get(o.varTarget, 0), 6);
}

TEST_F(BlockRecordsTest, ContainerRunsStayInsideTheirRecords) {
  int64_t sub = AddCntr(top, "SUB");
  ContainerObjects o = FillContainer(sub);
  hier::Set(o.connections, 0, int64_t{1} << 50);
  hier::Set(o.aliasTarget, 3, -5);  // starts before the record: only words inside
  hier::Set(o.aliases, 0, 8);
  hier::Set(o.variables, 0, 100);
  hier::Set(o.objective2, 0, o.objective1);  // a cycle
  int64_t kind = -1;
  KXHIER_CLEARFLAGS(&sub, &kind);
  EXPECT_EQ(Words(o.connTarget), (std::vector<int64_t>{6, 6, 6, 6, 6, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Words(o.aliasTarget), (std::vector<int64_t>{0, 0, 6, -5, 6, 6, 6, 6}));
  EXPECT_EQ(Words(o.varTarget), (std::vector<int64_t>{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(hier::Get(o.objective2, 11), 0);
}

// ---- extreme words ----------------------------------------------------------------------

// Each probe builds the records an entry point reads, puts one word read as a
// position, count or stride at the given value, and answers what the entry point
// gave or changed. At the ends of the 64-bit range the bounds arithmetic itself
// must not overflow (the sanitizer build stops on any signed overflow).
using Probe = int64_t (*)(int64_t top, int64_t value);

constexpr int64_t kMax = INT64_MAX;
constexpr int64_t kMin = INT64_MIN;

// Bit w set for each word w of the record that reads 0, words 0 to 11.
int64_t ZeroWords(int64_t record) {
  int64_t mask = 0;
  for (int64_t w = 0; w < std::min<int64_t>(hier::Len(record), 12); ++w)
    if (hier::Get(record, w) == 0) mask |= int64_t{1} << w;
  return mask;
}

// A record of 12 words each holding 6.
int64_t SixesRecord() {
  int64_t r = NewRecord(12);
  for (int64_t w = 0; w < 12; ++w) hier::Set(r, w, 6);
  return r;
}

// The name position Y of a spawned block's header.
int64_t SpawnNameAt(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "$B1", 1);
  hier::Set(b, 7, v);
  return KXBLKHDR_IS_SPAWN_BLK(&b);
}

// The block-code position X of a block whose code (at the usual place) is -1010:
// exclusion answer times 10 plus the variant answer.
int64_t CodeAt(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  SetCode(b, -1010);
  hier::Set(b, 5, v);
  return Excluded(b, 1) * 10 + Variant(b, 1);
}

// The engine's G, against a block whose code is the smallest value but one.
int64_t EngineG(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  SetCode(b, kMin + 1);
  DMS_GLOBAL[7] = v;
  return Excluded(b, 1);
}

// Word 5 of a message record (N + 1 when words 4 and 5 are not G): the line count
// of entry 0 among two entries of 2 and 1 lines.
int64_t MessageCountWord(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t m = SetMessages(b, {2, 1});
  hier::Set(m, 4, 0);
  hier::Set(m, 5, v);
  return MsgLine(b, 0).first;
}

// Word 6 (first entry) and word 7 (head size) of a message record.
int64_t MessageFirstEntry(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  hier::Set(SetMessages(b, {2, 1}), 6, v);
  return MsgLine(b, 1).first;
}
int64_t MessageHead(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  hier::Set(SetMessages(b, {2, 1}), 7, v);
  return MsgLine(b, 1).first;
}

// The stride of a block's port list of 3 flags: the words cleared.
int64_t PortListStride(int64_t top, int64_t v) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t list = SixesRecord();
  hier::Set(list, 0, v);
  hier::Set(list, 1, 3);
  hier::Set(b, 43, 1);
  hier::Set(b, 47, list);
  int64_t kind = 1;
  KXHIER_CLEARFLAGS(&b, &kind);
  return ZeroWords(list) & ~int64_t{3};  // words 0 and 1 hold stride and count
}

// The first word (plus one) of a container's run of 3 connection flags, and of
// its run of 3 alias flags: the words cleared.
int64_t ContainerRun(int64_t top, int64_t settingsWord, int64_t handleWord, int64_t startWord, int64_t v) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t target = SixesRecord();
  hier::Set(target, startWord, v);
  int64_t runs = NewRecord(5);
  hier::Set(runs, 0, 3);
  hier::Set(runs, handleWord, target);
  SetSetting(sub, settingsWord, runs);
  int64_t kind = -1;
  KXHIER_CLEARFLAGS(&sub, &kind);
  return ZeroWords(target);
}
int64_t ConnectionRunStart(int64_t top, int64_t v) { return ContainerRun(top, 18, 1, 8, v); }
int64_t AliasRunStart(int64_t top, int64_t v) { return ContainerRun(top, 24, 1, 3, v); }

// The name position of a reaction removed from the EO form: the removals sent.
int64_t ReactionNameAt(int64_t, int64_t v) {
  int64_t reaction = NewRecord(30);
  hier::Set(reaction, 13, 300);
  PutName(reaction, 22, "R1");
  hier::Set(reaction, 4, v);
  kxGlb_delete(reaction, 100);
  return static_cast<int64_t>(CountOf("smeo_deleteblks"));
}

// The name position of a utility: the length of its EO name.
int64_t UtilityNameAt(int64_t top, int64_t v) {
  int64_t utility = AddBlock(top, "U1", 9);
  hier::Set(utility, 7, v);
  char out[KXHIER_EONAME_BUFFER] = "x";
  EXPECT_EQ(kxHier_UnclashGlobalObjName(out, utility, 102), 0);
  return static_cast<int64_t>(std::strlen(out));
}

// The message-line count taken before a step, against a block whose message
// record now states the largest count: the continuation entries posted.
int64_t LinesBefore(int64_t top, int64_t v) {
  using StepStatusFn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, const char*, int64_t);
  int64_t b = AddBlock(top, "B1", 1);
  hier::Set(SetMessages(b, {1}), 0, kMax);
  Internal<StepStatusFn>("kxBlkHdr_EOStepStatus")(b, 5, 1, 0, "", v);
  return static_cast<int64_t>(CountOf("DMS_EOSTATUSML"));
}

struct ExtremeRow {
  const char* what;
  Probe probe;
  int64_t value;
  int64_t answer;
};

void PrintTo(const ExtremeRow& r, std::ostream* os) { *os << r.what; }

class ExtremeWordTest : public EoTest, public ::testing::WithParamInterface<ExtremeRow> {};

TEST_P(ExtremeWordTest, BoundsArithmeticNeverOverflows) {
  const ExtremeRow& r = GetParam();
  EXPECT_EQ(r.probe(top, r.value), r.answer);
}

constexpr int64_t kWord4 = int64_t{1} << 4;
constexpr int64_t kMessageWords = 10 + 8 + 20;  // SetMessages({1})

INSTANTIATE_TEST_SUITE_P(
    Rows, ExtremeWordTest,
    ::testing::Values(
        ExtremeRow{"SpawnNameAtMax", SpawnNameAt, kMax, 0}, ExtremeRow{"SpawnNameAtMaxLess1", SpawnNameAt, kMax - 1, 0},
        ExtremeRow{"SpawnNameAtMin", SpawnNameAt, kMin, 0}, ExtremeRow{"SpawnNameAtMinus1", SpawnNameAt, -1, 0},
        ExtremeRow{"SpawnNameAtSane", SpawnNameAt, kNameAt, 1},
        ExtremeRow{"CodeAtMax", CodeAt, kMax, 0}, ExtremeRow{"CodeAtMaxLess3", CodeAt, kMax - 3, 0},
        ExtremeRow{"CodeAtMin", CodeAt, kMin, 0}, ExtremeRow{"CodeAtMinus1", CodeAt, -1, 0},
        ExtremeRow{"CodeAtSane", CodeAt, kCodeAt - 4, 1},
        ExtremeRow{"EngineGMax", EngineG, kMax, 1}, ExtremeRow{"EngineGMin", EngineG, kMin, 0},
        ExtremeRow{"EngineGMinPlus1", EngineG, kMin + 1, 0},
        // N = word 5 - 1: entry 0 is the first entry for N <= 1, the second for N = 2.
        ExtremeRow{"MessageCountWordMin", MessageCountWord, kMin, 2},
        ExtremeRow{"MessageCountWordMinPlus1", MessageCountWord, kMin + 1, 2},
        ExtremeRow{"MessageCountWordMax", MessageCountWord, kMax, 0},
        ExtremeRow{"MessageCountWordSane", MessageCountWord, 3, 1},
        ExtremeRow{"MessageFirstEntryMax", MessageFirstEntry, kMax, 0},
        ExtremeRow{"MessageFirstEntryMaxLess7", MessageFirstEntry, kMax - 7, 0},
        ExtremeRow{"MessageFirstEntryMin", MessageFirstEntry, kMin, 0},
        ExtremeRow{"MessageHeadMax", MessageHead, kMax, 0}, ExtremeRow{"MessageHeadMin", MessageHead, kMin, 0},
        ExtremeRow{"MessageHeadSane", MessageHead, 8, 2},
        ExtremeRow{"PortListStrideMax", PortListStride, kMax, kWord4},
        ExtremeRow{"PortListStrideMaxLess1", PortListStride, kMax - 1, kWord4},
        ExtremeRow{"PortListStrideMin", PortListStride, kMin, kWord4},
        ExtremeRow{"PortListStrideMinus1", PortListStride, -1, 0b11100},
        ExtremeRow{"PortListStrideSane", PortListStride, 3, 0b10010010000},
        ExtremeRow{"ConnectionRunStartMax", ConnectionRunStart, kMax, 0},
        ExtremeRow{"ConnectionRunStartMaxLess1", ConnectionRunStart, kMax - 1, 0},
        ExtremeRow{"ConnectionRunStartMin", ConnectionRunStart, kMin, 0},
        ExtremeRow{"ConnectionRunStartMinus1", ConnectionRunStart, -1, 0b1},
        ExtremeRow{"ConnectionRunStartSane", ConnectionRunStart, 6, 0b11100000},
        ExtremeRow{"AliasRunStartMax", AliasRunStart, kMax, 0}, ExtremeRow{"AliasRunStartMin", AliasRunStart, kMin, 0},
        ExtremeRow{"AliasRunStartSane", AliasRunStart, 2, 0b1110},
        ExtremeRow{"ReactionNameAtMax", ReactionNameAt, kMax, 0},
        ExtremeRow{"ReactionNameAtMaxLess1", ReactionNameAt, kMax - 1, 0},
        ExtremeRow{"ReactionNameAtMin", ReactionNameAt, kMin, 0},
        ExtremeRow{"ReactionNameAtSane", ReactionNameAt, 22, 1},
        ExtremeRow{"UtilityNameAtMax", UtilityNameAt, kMax, 0},
        ExtremeRow{"UtilityNameAtMaxLess1", UtilityNameAt, kMax - 1, 0},
        ExtremeRow{"UtilityNameAtSane", UtilityNameAt, kNameAt, 2},
        // From the line before the last there is one new entry; from none, as many
        // as the record has words.
        ExtremeRow{"LinesBeforeMaxLess1", LinesBefore, kMax - 1, 1}, ExtremeRow{"LinesBeforeMax", LinesBefore, kMax, 0},
        ExtremeRow{"LinesBeforeMin", LinesBefore, kMin, kMessageWords}),
    [](const ::testing::TestParamInfo<ExtremeRow>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace eotest
