/*
 * Builds the engine state the EO tests run on. Records come from the engine heap, and headers and
 * containers are filed through kxHier_AddBlk and kxHier_AddHier. Helpers that change an EO word
 * (SetState, SetFlag, and MarkAction for actions 6 and 8) also tell the vxsib double the matching
 * standing, so the double and the items agree. TellFormFromStates rebuilds the double from the
 * items' words after it is lost. Fresh checks the last round for misfits and then resets the
 * engine, and TearDown checks for misfits and heap integrity before resetting the double and the
 * trace.
 */
#include "tests/hierarchy/eo/eo_fixture.h"

#include <cstring>

#include "tests/support/eo_misfits.h"

namespace eotest {

// Only the handle is answered, and the index DMS_ALLOCI writes is dropped.
int64_t NewRecord(int64_t words) {
  int64_t handle = 0, index = 0;
  DMS_ALLOCI(&words, &handle, &index);
  return handle;
}

// A name fills exactly two words, at and at + 1, with whatever vxeo_text_to_words writes into
// them.
void PutName(int64_t record, int64_t at, const char* name) {
  int64_t words[2];
  vxeo_text_to_words(name, words, 2);
  hier::Set(record, at, words[0]);
  hier::Set(record, at + 1, words[1]);
}

// Laid out like a non-stream NewHeader but with no name. It is filed nowhere, so the caller files
// it.
int64_t LooseHeader() {
  int64_t h = NewRecord(kHeaderWords);
  hier::Set(h, 5, kCodeAt - 4);
  hier::Set(h, 7, kNameAt);
  return h;
}

int64_t NewHeader(const char* name, int64_t type) {
  int64_t h = NewRecord(kHeaderWords);
  // Streams (type 15) also keep their name at word 5, while other types hold kCodeAt - 4 there.
  if (type == 15) {
    PutName(h, 5, name);
  } else {
    hier::Set(h, 5, kCodeAt - 4);
  }
  hier::Set(h, 7, kNameAt);
  PutName(h, kNameAt, name);
  return h;
}

const RenewalRow kRenewals[4] = {
    {"detached, completed with the same header", Renewal::kSameHeader},
    {"detached, its header freed, completed with a new one", Renewal::kFreedNewHeader},
    {"detached, its header kept, completed with a new one", Renewal::kKeptNewHeader},
    {"its header freed without a detach, a new one filed", Renewal::kFreedNoDetach}};

// Unless the renewal is kFreedNoDetach, the item is retained before its removal so that it
// survives the removal. kDetached stops there and answers 0. Otherwise the header now filed is
// answered, and it must sit on the very item the old header had.
int64_t Renew(int64_t cntr, const char* name, int64_t type, int64_t header, Renewal renewal, int64_t dest) {
  const int64_t item = Item(header);
  if (renewal != Renewal::kFreedNoDetach) {
    hier::Set(item, hier::item::kRetain, 1);
    EXPECT_EQ(kxHier_RemoveItem(cntr, name, type), 0);
  }
  if (renewal == Renewal::kDetached) return 0;
  if (renewal == Renewal::kFreedNewHeader || renewal == Renewal::kFreedNoDetach) {
    int64_t h = header;
    DMS_ATFREE(&h);
  }
  int64_t now = header;
  if (renewal != Renewal::kSameHeader) {
    now = NewHeader(name, type);
    // A new stream header gets source 0 and the given destination end.
    if (type == hier::kTypeStream) SetEnds(now, 0, dest);
  }
  EXPECT_EQ(kxHier_AddBlk(cntr, name, type, now), 0);
  EXPECT_EQ(Item(now), item);
  return now;
}

int64_t AddBlock(int64_t cntr, const char* name, int64_t type) {
  const int64_t h = NewHeader(name, type);
  EXPECT_EQ(kxHier_AddBlk(cntr, name, type, h), 0) << name;
  return h;
}

void SetCode(int64_t header, int64_t code) { hier::Set(header, kCodeAt, code); }

void SetEnds(int64_t header, int64_t source, int64_t dest) {
  hier::Set(header, 2, source);
  hier::Set(header, 3, dest);
}

// The events run either before op or inside the first call to function. The trace is cleared just
// before op, so only op's calls show.
void WithEvents(bool inside, const char* function, const std::function<void()>& events,
                const std::function<void()>& op) {
  if (!inside) events();
  vxsib::SetHook(function, [&] {
    // The hook clears itself first, so that a nested call to function does not run the events
    // again.
    vxsib::SetHook(function, nullptr);
    if (inside) events();
  });
  vxeo::TraceClear();
  op();
  vxsib::SetHook(function, nullptr);
}

namespace {
constexpr int64_t kFirstEntry = 10;

// Worked example: lines {2, 1} with head 8 give 10 + (8 + 40) + (8 + 20) = 86 words.
int64_t MessageWords(const std::vector<int64_t>& lines, int64_t head) {
  int64_t words = kFirstEntry;
  for (int64_t n : lines) words += head + 20 * n;
  return words;
}

// The entry count is word 0 and the first entry's offset is word 6. Each entry keeps its line
// count at +6 and is head + 20 * n words long.
std::vector<int64_t> StoredLines(int64_t m) {
  std::vector<int64_t> lines;
  int64_t at = hier::Get(m, 6), head = hier::Get(m, 7);
  for (int64_t i = 0; i < hier::Get(m, 0); ++i) {
    lines.push_back(hier::Get(m, at + 6));
    at += head + 20 * lines.back();
  }
  return lines;
}
}  // namespace

int64_t SetMessages(int64_t header, const std::vector<int64_t>& lines, int64_t head) {
  int64_t m = NewRecord(MessageWords(lines, head));
  hier::Set(m, 0, static_cast<int64_t>(lines.size()));
  hier::Set(m, 4, kG);
  hier::Set(m, 6, kFirstEntry);
  hier::Set(m, 7, head);
  int64_t at = kFirstEntry;
  for (int64_t n : lines) {
    hier::Set(m, at + 6, n);
    for (int64_t w = 0; w < 20 * n; ++w) hier::Set(m, at + head + w, 0x2020202020202020LL);
    at += head + 20 * n;
  }
  // Word 36 of the header is pointed at the new record, and any record held there before is not
  // freed here.
  hier::Set(header, 36, m);
  return m;
}

// The new entry goes first, followed by the stored line counts. The head is the old record's, or 8
// when there was none. The old record is freed only after word 36 points at the new one.
void AddMessageInFront(int64_t header, int64_t lines) {
  int64_t old = hier::Get(header, 36);
  std::vector<int64_t> all{lines};
  if (old != 0) {
    std::vector<int64_t> stored = StoredLines(old);
    all.insert(all.end(), stored.begin(), stored.end());
  }
  int64_t head = old != 0 ? hier::Get(old, 7) : 8;
  SetMessages(header, all, head);
  if (old != 0) {
    int64_t h = old;
    DMS_ATFREE(&h);
  }
}

// The record is resized through DMS_RALOCI and keeps its handle. Only the count and each entry's
// line count are rewritten at the new offsets.
void AddMessageInPlace(int64_t header, int64_t lines) {
  int64_t m = hier::Get(header, 36);
  std::vector<int64_t> all = StoredLines(m);
  all.insert(all.begin(), lines);
  const int64_t head = hier::Get(m, 7);
  int64_t words = MessageWords(all, head), index = 0;
  DMS_RALOCI(&m, &words, &index);
  hier::Set(m, 0, static_cast<int64_t>(all.size()));
  int64_t at = kFirstEntry;
  for (int64_t n : all) {
    hier::Set(m, at + 6, n);
    at += head + 20 * n;
  }
}

int64_t NewReaction(const char* name, int64_t type) {
  int64_t r = NewRecord(kObjectWords);
  hier::Set(r, 13, type);
  hier::Set(r, 4, 22);
  PutName(r, 22, name);
  return r;
}

GlobalObjects FileGlobalObjects(int64_t top) {
  GlobalObjects g{};
  g.params = NewRecord(kObjectWords);
  hier::Set(VXS_PARAM_RECORD, 95, g.params);
  g.price = NewRecord(kObjectWords);
  hier::Set(VXS_GLOBAL_RECORD, 184, g.price);
  g.utility = AddBlock(top, "U1", 9);
  return g;
}

// Kind 102 writes word 28, and every other kind writes word 21. The double is told kIn for flag 1,
// kUnknown for 3 and kOut for anything else, so SetFlag(r, 100, 1) sets word 21 to 1 with r
// standing in.
void SetFlag(int64_t object, int64_t kind, int64_t flag) {
  hier::Set(object, kind == 102 ? 28 : 21, flag);
  vxsib::TellObject(kind, object,
                    flag == 1   ? vxsib::Standing::kIn
                    : flag == 3 ? vxsib::Standing::kUnknown
                                : vxsib::Standing::kOut);
}

int64_t UtilityWithStreamUser(int64_t top, const char* name, const char* streamName, int64_t source, int64_t flag,
                              int64_t* stream) {
  const int64_t u = AddBlock(top, name, 9);
  *stream = AddBlock(top, streamName, 15);
  SetEnds(*stream, source, 0);
  SetState(*stream, 3);
  // A list of four words holding one two-word entry, the stream at word 2.
  const int64_t users = NewRecord(2 + 2);
  hier::Set(users, 0, 2);  // entries of two words
  hier::Set(users, 2, *stream);
  hier::Set(u, 27, users);
  SetFlag(u, 102, flag);
  return u;
}

// Blocks that use a reaction: 6-word entries from word 6; the stated count apart.
void SetReactionBlocks(int64_t reaction, const std::vector<int64_t>& blocks, int64_t statedCount) {
  // The list has six head words and six words per block, with block i at 6 + 6i. The stated count
  // is written apart from the list, so it may disagree with the list's length.
  int64_t list = NewRecord(6 + 6 * static_cast<int64_t>(blocks.size()));
  for (size_t i = 0; i < blocks.size(); ++i) hier::Set(list, 6 + 6 * static_cast<int64_t>(i), blocks[i]);
  hier::Set(reaction, 17, statedCount);
  hier::Set(reaction, 18, list);
}

LeavingStreams TwoLeavingStreams(int64_t top) {
  LeavingStreams l{};
  l.x = AddBlock(top, "X", 1);
  l.s0 = AddBlock(top, "S0", 15);
  l.t = AddBlock(top, "T", 15);
  for (const int64_t stream : {l.s0, l.t}) {
    SetEnds(stream, l.x, 0);
    SetState(stream, 3);
  }
  return l;
}

ReactionUsers ReactionWithTwoStreamUsers(int64_t top) {
  const LeavingStreams l = TwoLeavingStreams(top);
  ReactionUsers r{l.x, l.s0, l.t, 0};
  r.reaction = NewReaction("R1", 300);
  SetReactionBlocks(r.reaction, {r.s0, r.t}, 2);
  SetFlag(r.reaction, 100, 1);
  return r;
}

int64_t AddCntr(int64_t parent, const char* name) {
  int64_t c = 0;
  EXPECT_EQ(kxHier_AddHier(parent, name, 0, &c), 0) << name;
  return c;
}

void SetSetting(int64_t cntr, int64_t k, int64_t value) {
  int64_t i = 0, r = 0;
  // SetSetting's settings live in ib0 from the container's offset i. A failed lookup returns at
  // this ASSERT before anything is written.
  ASSERT_EQ(kxHier_GetHierOffset(cntr, &i, &r), 0);
  ib0[i + k] = value;
}

std::vector<vxeo::TraceEntry> Calls(const char* function) { return vxeo::TraceOf(function); }
size_t CountOf(const char* function) { return vxeo::TraceOf(function).size(); }

vxsib::Standing StandingOf(int64_t s) { return acptest::StandingOfEOState(s); }

void SetState(int64_t header, int64_t s) {
  hier::Set(Item(header), hier::item::kEOState, s);
  // SetState writes the item's word and tells the double in the same step, which keeps the two
  // agreeing.
  vxsib::TellForm(static_cast<int32_t>(header), StandingOf(s));
}

void TellFormFromStates(int64_t cntr) {
  // The item types the EO update takes, and the sub-containers.
  constexpr int64_t kTypes[] = {1, 15, 8, 16, 30, 34, 37, hier::kTypeContainer};
  // An explicit list of containers replaces recursion, so the depth of the tree never deepens the
  // call stack. A cntr of 0 starts from the top.
  std::vector<int64_t> containers{cntr != 0 ? cntr : kxHier_GetTopCntr()};
  while (!containers.empty()) {
    const int64_t c = containers.back();
    containers.pop_back();
    for (int64_t type : kTypes) {
      HierIter* iter = nullptr;
      // A type whose iteration cannot begin is skipped, and EndNext is called only for iterations
      // that began.
      if (kxHier_BegNext(c, type, &iter) != 0) continue;
      int64_t header = 0, found = 0;
      while (iter != nullptr && kxHier_NextItem(c, &header, &found, &iter) != 0) {
        if (type == hier::kTypeContainer)
          containers.push_back(header);
        else
          vxsib::TellForm(static_cast<int32_t>(header), StandingOf(State(header)));
      }
      kxHier_EndNext(c, &iter);
    }
  }
}

int64_t MarkAction(int64_t header, int64_t action, int64_t update) {
  // Before actions 6 and 8 reach the engine, the block is told out.
  if (action == 6 || action == 8) vxsib::TellForm(static_cast<int32_t>(header), vxsib::Standing::kOut);
  return kxBlkHdr_MarkAction(header, action, update);
}

void ExpectNoMisfits() { acptest::ExpectNoEOMisfits(); }

void FreshEngine() {
  vxs_reset();
  vxeo_reset();
  vxsib::Reset();
  kxHierStk_Init();
  // Word 7 of DMS_GLOBAL is set to kG, and EO sync is switched on for modes 0 and 1, after the
  // heap, trace, double and stack are reset.
  DMS_GLOBAL[7] = kG;
  kxGlb_setProcModeEOSync(0, 1);
  kxGlb_setProcModeEOSync(1, 1);
}

void EoTest::Fresh() {
  // Misfits are checked before the reset, which would wipe the state that shows them.
  ExpectNoMisfits();
  FreshEngine();
  top = kxHier_GetTopCntr();
  vxeo::TraceClear();
}

void EoTest::TearDown() {
  ExpectNoMisfits();
  char msg[256] = {};
  // Any failing vxs_check writes its text into msg, which is printed with the failure.
  EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  vxsib::Reset();
  vxeo_reset();
}

}  // namespace eotest
