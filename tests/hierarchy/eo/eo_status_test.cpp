// Status of blocks and global objects after a step: the new EO state and every
// field of the entries posted to the engine.
#include <cstring>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {
namespace {

using StepStatusFn = int64_t (*)(int64_t, int64_t, int64_t, int64_t, const char*, int64_t);
using GlbStatusFn = void (*)(int64_t, int64_t, int64_t, int64_t);

// Looks up the step-status routine by name. The calls below pass, in order: the block, the step
// kind, the ok flag, the outcome code, the container name, and the count of messages the block had
// before the step. It returns 1 for a null handle or a loose header and 0 for any other block.
StepStatusFn StepStatus() { return Internal<StepStatusFn>("kxBlkHdr_EOStepStatus"); }

// Message text for failure codes 1 to 14, indexed by code. Index 0 is never sent, because a
// success posts a single blank instead. The tests compare these strings exactly, so each must
// match the routine's text character for character.
const char* const kMessages[15] = {
    "Succeeded",
    "EO formulation failed, see error summary for the block.",
    "EO formulation failed, the block has an invalid name.",
    "EO formulation failed, the block has not been simulated.",
    "EO formulation failed, the block has solids.",
    "EO formulation failed, the block does not have an open form.",
    "EO include or exclude failed, an EO represenation of the blockwas not located.",
    "EO update failed, an EO represenation of the block was not located.",
    "EO update failed, see error summary for the block.",
    "EO structural change failed, see error summary for the block.",
    "EO structural change failed, an EO represenation of the block wasnot located.",
    "Fatal Error in EO formulation, will not synchronize remaining blocks.",
    "EO formulation not attempted due to fatal error in previuos block.",
    "EO formulation failed, the block is specified with no energy balance.",
    "Dual execution model update failed, attempt to recreate block.",
};

// One DMS_EOSTATUS entry as the trace holds it.
struct Entry {
  int64_t type;
  std::string name;  // the 8 characters passed
  // The name always travels as 8 blank-padded characters, while nameLength counts only its real
  // characters; for example, "B1" goes as "B1      " with length 2.
  int64_t nameLength, state;
  std::string cntr;
  int64_t cntrLength;
  std::string text;
  // continued is 1 when DMS_EOSTATUSML entries follow this one, and 0 otherwise.
  int64_t textLength, continued;
};

// Checks that the character counts at ints 6 to 8 agree with the stored texts: the name is always
// 8 characters, and the container and text use their actual sizes. These are sizes of what was
// sent, so an empty container sent as " " has size 1 while cntrLength stays 0.
Entry Read(const vxeo::TraceEntry& e) {
  // ints: type, nameLength, state, cntrLength, textLength, continued, nameChars,
  // cntrChars, textChars
  EXPECT_EQ(e.ints.size(), 9u);
  EXPECT_EQ(e.ints[6], 8);
  EXPECT_EQ(e.ints[7], static_cast<int64_t>(e.texts[1].size()));
  EXPECT_EQ(e.ints[8], static_cast<int64_t>(e.texts[2].size()));
  // Ints 0 to 5 and texts 0 to 2 interleave here to follow the struct's field order.
  return Entry{e.ints[0], e.texts[0], e.ints[1], e.ints[2], e.texts[1],
               e.ints[3], e.texts[2], e.ints[4], e.ints[5]};
}

class StatusTest : public EoTest {};

struct StatusRow {
  int64_t step, ok, code, before;
  int64_t stateAfter;  // -1: no entry expected (state checked as before + rule)
  int64_t pendingAfter;
};

// One step case: the step kind, the ok flag and the code passed in, the state set beforehand, and
// the state and pending flag expected afterwards.
struct OutcomeRow {
  int64_t step, ok, code, stateBefore, stateAfter, pendingAfter;
};

class OutcomeTest : public EoTest, public ::testing::WithParamInterface<OutcomeRow> {};

// Each row clears the pending flag, runs one step with container "SUB" and no prior messages, then
// checks the state, the pending flag and the single posted entry.
TEST_P(OutcomeTest, MovesTheStateAndPostsOneEntry) {
  const OutcomeRow& r = GetParam();
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, r.stateBefore);
  SetPending(b, 0);
  EXPECT_EQ(StepStatus()(b, r.step, r.ok, r.code, "SUB", 0), 0);
  EXPECT_EQ(State(b), r.stateAfter);
  EXPECT_EQ(Pending(b), r.pendingAfter);
  auto posted = Calls("DMS_EOSTATUS");
  // Codes of 15 or more post nothing, even with ok set (row {2, 1, 99, ...}). Whether pending is
  // raised depends on the row; for example, {2, 0, 20, 10, 10, 0} leaves it at 0.
  if (r.code >= 15) {
    EXPECT_TRUE(posted.empty());
    return;
  }
  ASSERT_EQ(posted.size(), 1u);
  Entry e = Read(posted[0]);
  EXPECT_EQ(e.type, 1);
  EXPECT_EQ(e.name, "B1      ");
  EXPECT_EQ(e.nameLength, 2);
  EXPECT_EQ(e.state, r.stateAfter);
  EXPECT_EQ(e.cntr, "SUB");
  EXPECT_EQ(e.cntrLength, 3);
  // On success the text is one blank of length 0, not kMessages[0].
  if (r.code == 0) {
    EXPECT_EQ(e.text, " ");
    EXPECT_EQ(e.textLength, 0);
  } else {
    EXPECT_EQ(e.text, kMessages[r.code]);
    EXPECT_EQ(e.textLength, static_cast<int64_t>(std::strlen(kMessages[r.code])));
  }
  EXPECT_EQ(e.continued, 0);
  // With no messages on the block and a prior count of 0, no continuation entries go out.
  EXPECT_EQ(CountOf("DMS_EOSTATUSML"), 0u);
}

// Worked case: step 1 failing with code 5 moves state 2 to 12 and posts kMessages[5] carrying
// state 12. The same step failing with code 1 or 13 gives 11 instead.
INSTANTIATE_TEST_SUITE_P(
    Rows, OutcomeTest,
    ::testing::Values(
        // success
        OutcomeRow{1, 1, 0, 2, 3, 0}, OutcomeRow{4, 1, 0, 5, 3, 0}, OutcomeRow{5, 1, 0, 6, 3, 0},
        OutcomeRow{6, 1, 0, 3, 3, 0}, OutcomeRow{2, 1, 0, 7, 3, 0}, OutcomeRow{2, 1, 0, 10, 6, 0},
        OutcomeRow{2, 1, 0, 2, 2, 0}, OutcomeRow{3, 1, 0, 6, 10, 0}, OutcomeRow{3, 1, 0, 13, 13, 0},
        OutcomeRow{3, 1, 0, 2, 2, 0},
        // an excluded block reads 13 (no inclusion asked, as 7 would ask); one out of
        // the EO form stays out
        OutcomeRow{3, 1, 0, 3, 13, 0}, OutcomeRow{3, 1, 0, 14, 13, 0}, OutcomeRow{3, 1, 0, 4, 8, 0},
        OutcomeRow{3, 1, 0, 16, 16, 0},
        // an edit, value change or EO-only request of a block out of the EO form
        // (a removal went out while it was sent) leaves it there
        OutcomeRow{4, 1, 0, 2, 2, 0}, OutcomeRow{5, 1, 0, 0, 0, 0}, OutcomeRow{6, 1, 0, 16, 16, 0},
        // an edit or value change of an excluded block leaves it excluded, its
        // inclusion asked
        OutcomeRow{4, 1, 0, 9, 7, 0}, OutcomeRow{5, 1, 0, 10, 7, 0},
        // failure
        OutcomeRow{1, 0, 5, 2, 12, 0}, OutcomeRow{1, 0, 1, 2, 11, 0}, OutcomeRow{1, 0, 13, 2, 11, 0},
        OutcomeRow{3, 0, 6, 13, 11, 0}, OutcomeRow{3, 0, 0, 13, 11, 0}, OutcomeRow{3, 0, 6, 5, 11, 0},
        OutcomeRow{3, 0, 6, 3, 11, 0}, OutcomeRow{4, 0, 9, 2, 2, 0},
        OutcomeRow{4, 0, 9, 5, 11, 0}, OutcomeRow{4, 0, 10, 3, 11, 0}, OutcomeRow{5, 0, 8, 6, 11, 0},
        OutcomeRow{5, 0, 7, 4, 11, 0}, OutcomeRow{2, 0, 6, 7, 7, 0}, OutcomeRow{6, 0, 11, 3, 3, 0},
        OutcomeRow{6, 0, 12, 3, 3, 0}, OutcomeRow{1, 0, 2, 0, 11, 0}, OutcomeRow{1, 0, 3, 0, 11, 0},
        OutcomeRow{1, 0, 4, 0, 11, 0},
        // try again later: no entry, pending action 1
        OutcomeRow{1, 0, 15, 2, 1, 1}, OutcomeRow{4, 0, 15, 5, 4, 1}, OutcomeRow{5, 0, 20, 6, 4, 1},
        OutcomeRow{2, 1, 99, 7, 7, 1}, OutcomeRow{6, 0, 15, 3, 3, 1},
        // an exclusion answered "try later" leaves the block in the EO form, parked
        // as a try-later edit leaves it
        OutcomeRow{3, 0, 20, 13, 4, 1}, OutcomeRow{3, 0, 20, 3, 4, 1}, OutcomeRow{3, 0, 20, 5, 4, 1},
        // an excluded block with a change keeps it (and its inclusion); one with no
        // change is parked excluded
        OutcomeRow{2, 0, 20, 10, 10, 0}, OutcomeRow{4, 0, 20, 9, 8, 1}));

// Runs step 6 from state 3 for codes 1 to 14. The trace is cleared on each pass so that exactly
// one entry belongs to each code.
TEST_F(StatusTest, EveryMessageTextGoesOutAsWritten) {
  int64_t b = AddBlock(top, "B1", 1);
  for (int64_t code = 1; code <= 14; ++code) {
    vxeo::TraceClear();
    SetState(b, 3);
    SetPending(b, 0);
    StepStatus()(b, 6, 0, code, "", 0);
    auto posted = Calls("DMS_EOSTATUS");
    ASSERT_EQ(posted.size(), 1u) << code;
    Entry e = Read(posted[0]);
    EXPECT_EQ(e.text, kMessages[code]);
    EXPECT_EQ(e.cntr, " ");  // the top's empty name goes as one blank of length 0
    EXPECT_EQ(e.cntrLength, 0);
  }
}

// Blocks with codes -1010 and -1009 end in states 14 and 15 on success. An ordinary block reaches
// 3 in the same cases (rows {1, 1, 0, 2, 3, 0} and {4, 1, 0, 5, 3, 0}). The posted state follows
// the new one.
TEST_F(StatusTest, SuccessOfAnEOVariantBlock) {
  int64_t b = AddBlock(top, "V1", 1);
  int64_t c = AddBlock(top, "V2", 1);
  SetCode(b, -1010);
  SetCode(c, -1009);
  SetState(c, 5);
  StepStatus()(b, 1, 1, 0, "", 0);
  StepStatus()(c, 4, 1, 0, "", 0);
  EXPECT_EQ(State(b), 14);
  EXPECT_EQ(State(c), 15);
  auto posted = Calls("DMS_EOSTATUS");
  ASSERT_EQ(posted.size(), 2u);
  EXPECT_EQ(Read(posted[0]).state, 14);
  EXPECT_EQ(Read(posted[1]).state, 15);
}

// Null and loose headers return 1. Code -1 returns 0 for a real block but leaves its state at 2.
// No call here writes anything to the trace.
TEST_F(StatusTest, MissingBlocksAndNoOutcome) {
  EXPECT_EQ(StepStatus()(0, 1, 1, 0, "", 0), 1);
  EXPECT_EQ(StepStatus()(LooseHeader(), 1, 1, 0, "", 0), 1);
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 2);
  EXPECT_EQ(StepStatus()(b, 1, 1, -1, "", 0), 0);
  EXPECT_EQ(StepStatus()(0, 1, 1, -1, "", 0), 1);
  EXPECT_EQ(State(b), 2);
  EXPECT_TRUE(vxeo::Trace().empty());
}

// Three messages are stored newest first, and the prior count of 1 covers only the oldest. So the
// two new ones each get one continuation entry, the second newest first, and only the last has
// continued 0.
TEST_F(StatusTest, NewMessageLinesFollowAsContinuationEntries) {
  int64_t b = AddBlock(top, "B1", 1);
  SetMessages(b, {1});
  SetState(b, 6);
  int64_t before = 1;
  AddMessageInFront(b, 2);
  AddMessageInFront(b, 3);  // stored newest first: 3, 2, 1
  // Word 36 of the block gives the message record, and its position is the base for the expected
  // line positions.
  int64_t m = hier::Get(b, 36);
  ASSERT_EQ(StepStatus()(b, 5, 1, 0, "A.B", before), 0);
  EXPECT_EQ(State(b), 3);

  auto names = vxeo::TraceNames();
  std::vector<std::string> posted;
  for (auto& n : names)
    if (n.rfind("DMS_EOSTATUS", 0) == 0) posted.push_back(n);
  EXPECT_EQ(posted, (std::vector<std::string>{"DMS_EOSTATUS", "DMS_EOSTATUSML", "DMS_EOSTATUSML"}));

  Entry head = Read(Calls("DMS_EOSTATUS")[0]);
  EXPECT_EQ(head.text, "Succeeded with warnings.");
  // The success heading is sent with length 0, while failure headings carry their real lengths
  // (22, 17 and 28 in WarningHeadings).
  EXPECT_EQ(head.textLength, 0);
  EXPECT_EQ(head.continued, 1);
  EXPECT_EQ(head.state, 3);
  EXPECT_EQ(head.cntr, "A.B");

  // Continuation: type, nameLength, state, cntrLength, lineCount, linePosition,
  // continued, nameChars, cntrChars; texts name and container.
  auto lines = Calls("DMS_EOSTATUSML");
  ASSERT_EQ(lines.size(), 2u);
  int64_t pos = hier::Pos(m);
  // Traced: the newest message's lines start at pos + 10 + 8 = pos + 18, and the second newest
  // starts a further 60 + 8 on, at pos + 86.
  int64_t first = 10, head8 = 8;
  // k = 1 is the second newest entry (2 lines), k = 2 the newest (3 lines).
  std::vector<std::vector<int64_t>> want = {
      {1, 2, 3, 3, 2, pos + first + head8 + 60 + head8, 1, 8, 3},
      {1, 2, 3, 3, 3, pos + first + head8, 0, 8, 3},
  };
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(lines[i].ints, want[i]) << i;
    EXPECT_EQ(lines[i].texts, (std::vector<std::string>{"B1      ", "A.B"}));
  }
}

// With messages present and a prior count of 1, codes 1, 8 and 9 and a plain success replace the
// normal text with a short heading. They set continued and post one continuation entry.
TEST_F(StatusTest, WarningHeadingsByCode) {
  struct Row {
    int64_t step, ok, code;
    const char* heading;
    int64_t textLength;
  };
  const Row rows[] = {
      {1, 0, 1, "EO formulation failed.", 22},
      {5, 0, 8, "EO update failed.", 17},
      {4, 0, 9, "EO structural change failed.", 28},
      {1, 1, 0, "Succeeded with warnings.", 0},
  };
  for (const Row& r : rows) {
    vxeo_reset();
    // Each row uses its own block name, and vxeo_reset clears the trace and the blocks before it.
    int64_t b = AddBlock(top, r.code == 0 ? "W0" : r.code == 1 ? "W1" : r.code == 8 ? "W8" : "W9", 1);
    SetMessages(b, {1, 1});
    StepStatus()(b, r.step, r.ok, r.code, "", 1);
    auto posted = Calls("DMS_EOSTATUS");
    ASSERT_EQ(posted.size(), 1u);
    Entry e = Read(posted[0]);
    EXPECT_EQ(e.text, r.heading);
    EXPECT_EQ(e.textLength, r.textLength);
    EXPECT_EQ(e.continued, 1);
    auto lines = Calls("DMS_EOSTATUSML");
    ASSERT_EQ(lines.size(), 1u);
    // ints[6] of a continuation entry is its continued flag, so the only line is also the last.
    EXPECT_EQ(lines[0].ints[6], 0);
  }
  // Other codes never get message lines.
  vxeo_reset();
  int64_t b = AddBlock(top, "W5", 1);
  SetMessages(b, {1, 1});
  StepStatus()(b, 1, 0, 5, "", 0);
  EXPECT_EQ(Read(Calls("DMS_EOSTATUS")[0]).text, kMessages[5]);
  EXPECT_EQ(CountOf("DMS_EOSTATUSML"), 0u);
}

TEST_F(StatusTest, AMessageCountBeyondTheRecordStopsAtTheRecord) {
  int64_t b = AddBlock(top, "B1", 1);
  int64_t m = SetMessages(b, {1});
  // Word 0 of the message record holds the message count, here set to 2^40. The test expects the
  // continuation entries to be bounded by the record's length rather than by this count.
  hier::Set(m, 0, int64_t{1} << 40);
  StepStatus()(b, 1, 1, 0, "", 0);
  EXPECT_EQ(CountOf("DMS_EOSTATUS"), 1u);
  EXPECT_LE(CountOf("DMS_EOSTATUSML"), static_cast<size_t>(hier::Len(m)));
}

// Code 14 on a failed edit sends the block's name to smeo_deleteblks and drops the state from 5 to
// 2. Other failed edits from 5, such as code 9, reach 11 instead.
TEST_F(StatusTest, FailedEditWithCode14LeavesTheBlockOutOfTheEOForm) {
  int64_t b = AddBlock(top, "B1", 1);
  SetState(b, 5);
  EXPECT_EQ(StepStatus()(b, 4, 0, 14, "", 0), 0);
  EXPECT_EQ(State(b), 2);
  auto del = Calls("smeo_deleteblks");
  ASSERT_EQ(del.size(), 1u);
  EXPECT_EQ(del[0].texts, std::vector<std::string>{"B1"});
  auto posted = Calls("DMS_EOSTATUS");
  ASSERT_EQ(posted.size(), 1u);
  Entry e = Read(posted[0]);
  EXPECT_EQ(e.state, 2);
  EXPECT_EQ(e.text, "Dual execution model update failed, attempt to recreate block.");
}

// Type 15 is posted as the entry type rather than 1, and no continuation follows despite the two
// messages.
TEST_F(StatusTest, StreamsAndOtherTypesPostTheirType) {
  int64_t s = AddBlock(top, "S1", 15);
  SetMessages(s, {1, 1});  // streams have no message lines
  StepStatus()(s, 1, 1, 0, "", 0);
  Entry e = Read(Calls("DMS_EOSTATUS")[0]);
  EXPECT_EQ(e.type, 15);
  EXPECT_EQ(e.name, "S1      ");
  EXPECT_EQ(e.continued, 0);
}

// ---- global objects ------------------------------------------------------------------

struct GlobalRow {
  int64_t kind, step, ok;
  // The flag word starts at 0, so a flag of -1 is checked as 0.
  int64_t flag;  // expected flag word value, -1: unchanged (starts at 0)
  int64_t type;  // posted type, 0: nothing posted
  const char* name;
  int64_t state;
};

class GlobalStatusTest : public EoTest, public ::testing::WithParamInterface<GlobalRow> {};

TEST_P(GlobalStatusTest, FlagAndEntry) {
  const GlobalRow& r = GetParam();
  // The object is 40 words long. Word 7 is set to 30, and words 30 and 31 hold "LPSTEAM" packed
  // into two words. Kind 102 posts that name with type 9, while kinds 101 and 103 post fixed names
  // of their own.
  int64_t object = NewRecord(40);
  hier::Set(object, 7, 30);
  int64_t words[2];
  vxeo_text_to_words("LPSTEAM", words, 2);
  hier::Set(object, 30, words[0]);
  hier::Set(object, 31, words[1]);
  Internal<GlbStatusFn>("kxGlb_EOStatus")(r.kind, object, r.step, r.ok);
  // Kind 102 keeps its flag at word 28; every other kind here uses word 21.
  int64_t flagWord = r.kind == 102 ? 28 : 21;
  EXPECT_EQ(hier::Get(object, flagWord), r.flag < 0 ? 0 : r.flag);
  auto posted = Calls("DMS_EOSTATUS");
  if (r.type == 0) {
    EXPECT_TRUE(posted.empty());
    return;
  }
  ASSERT_EQ(posted.size(), 1u);
  Entry e = Read(posted[0]);
  EXPECT_EQ(e.type, r.type);
  // Pads the expected name with blanks to the 8 characters that Read checks.
  std::string padded = std::string(r.name) + std::string(8 - std::strlen(r.name), ' ');
  EXPECT_EQ(e.name, padded);
  EXPECT_EQ(e.nameLength, static_cast<int64_t>(std::strlen(r.name)));
  EXPECT_EQ(e.state, r.state);
  EXPECT_EQ(e.cntr, " ");
  EXPECT_EQ(e.cntrLength, 0);
  EXPECT_EQ(e.text, " ");
  EXPECT_EQ(e.textLength, 0);
  EXPECT_EQ(e.continued, 0);
}

// Worked rows: for kind 101, step 1 with ok sets the flag to 1 and posts state 3, and failing sets
// 3 and posts 12. Step 5 leaves the flag alone and posts state 5. Kind 100 sets the flag but posts
// nothing, and kinds 99 and 104 and step 2 do neither.
INSTANTIATE_TEST_SUITE_P(
    Rows, GlobalStatusTest,
    ::testing::Values(GlobalRow{100, 1, 1, 1, 0, "", 0}, GlobalRow{100, 1, 0, 3, 0, "", 0},
                      GlobalRow{100, 5, 0, -1, 0, "", 0}, GlobalRow{101, 1, 1, 1, 101, "$TRMPRIC", 3},
                      GlobalRow{101, 1, 0, 3, 101, "$TRMPRIC", 12},
                      GlobalRow{103, 1, 1, 1, 103, "$GLBPARM", 3},
                      GlobalRow{102, 1, 1, 1, 9, "LPSTEAM", 3}, GlobalRow{102, 1, 0, 3, 9, "LPSTEAM", 12},
                      GlobalRow{101, 5, 0, -1, 101, "$TRMPRIC", 5},
                      GlobalRow{102, 5, 1, -1, 9, "LPSTEAM", 5},
                      GlobalRow{103, 5, 0, -1, 103, "$GLBPARM", 5}, GlobalRow{99, 1, 1, -1, 0, "", 0},
                      GlobalRow{104, 1, 1, -1, 0, "", 0}, GlobalRow{101, 2, 1, -1, 0, "", 0}));

// A null object posts nothing.
TEST_F(StatusTest, GlobalStatusIgnoresAMissingObject) {
  Internal<GlbStatusFn>("kxGlb_EOStatus")(101, 0, 1, 1);
  EXPECT_TRUE(Calls("DMS_EOSTATUS").empty());
}

}  // namespace
}  // namespace eotest
