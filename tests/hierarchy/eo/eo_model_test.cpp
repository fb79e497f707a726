// A randomized model of the EO update. Each seed builds a small flowsheet (nested
// containers in processing modes 0 and 1, blocks of every processed type, streams
// with source and destination blocks, the global objects), tells the EO form what
// it holds of each, and then makes random operations: marks (every action 0 to 8,
// with and without the update flag), exclusions (action 1 then 3), removals from
// the hierarchy and from the EO form, renames, moves, freed headers, deleted
// containers, global objects removed, automatic and manual updates at levels 0 to
// 2 of the top, a container or one block; random answers per block and function
// (0, a failure 1 to 13, 14 on edits, "try later" 15 and up); and operations made
// from inside the calls the update makes (a hook on each sibling function, up to
// three deep), some of which raise. Then every answer is 0, no hook runs, and
// manual level-2 updates of the top run until nothing changes; the seed's checks
// follow (see Check* below, each with the rule it uses).
//
// The fixed seeds run with the suite. More on request:
//   ACP_EO_MODEL_FIRST=S ACP_EO_MODEL_SEEDS=N build/bin/hier_eo_model_tests
// runs seeds S to S+N-1; a failing seed is printed with the line that replays it
// alone. ACP_EO_MODEL_LOG=1 prints each seed's operations as they are made.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {
namespace {

// ---- the EO form as the double keeps it ---------------------------------------------
// The form's standing of a block or global object, what the test told it and what
// the requests sent and their answers left. A request fits the form or is a misfit:
//   - an addition of a held object (in or excluded), or of one whose removal
//     (smeo_deleteblks) is out;
//   - an inclusion, edit, update, exclusion or EO-only request of an object not held,
//     or whose removal (smeo_deleteblks) is out;
//   - an inclusion of an object not excluded; an exclusion of an excluded one.
// An object whose standing is unknown (after a failure answer, 1 to 13) fits every
// request. A removal of an object not held is no misfit.
// An answer takes effect when its call returns (the doubles answer from the
// script, which the model changes only between operations), unless a removal found
// the object while the call was out: the removal stands. An addition answered 0
// holds the object; an inclusion or exclusion answered 0 moves an object held or
// unknown (one the test told out meanwhile stays out); 1 to 13, or 14 to anything
// but an edit, make its standing unknown; 14 to an edit, "try later" and the other
// answers change nothing. A call that raises counts as not sent: its answers take
// no effect. (This is the standing the vxsync double's own form keeps.)
enum class Standing { kOut, kIn, kExcluded, kUnknown };
const char* Text(Standing s) {
  switch (s) {
    case Standing::kOut: return "out";
    case Standing::kIn: return "in";
    case Standing::kExcluded: return "excluded";
    case Standing::kUnknown: return "unknown";
  }
  return "?";
}

class Form {
 public:
  void Tell(int64_t key, Standing s) {
    if (s == Standing::kOut)
      held_.erase(key);
    else
      held_[key] = s;
  }
  Standing Of(int64_t key) const {
    auto it = held_.find(key);
    return it == held_.end() ? Standing::kOut : it->second;
  }
  void Forget() { held_.clear(); }
  std::vector<std::string>& Misfits() { return misfits_; }

 private:
  std::unordered_map<int64_t, Standing> held_;
  std::vector<std::string> misfits_;
};

// ---- the tables, as the model reads them ------------------------------------------
// New pending action by marking action (0 to 5) and pending action.
constexpr int kMarkAction[6][6] = {{0, 0, 0, 0, 0, 0}, {3, 1, 3, 3, 3, 3}, {2, 3, 2, 3, 2, 2},
                                   {0, 4, 4, 4, 4, 4}, {5, 1, 2, 3, 4, 5}, {0, 1, 2, 3, 4, 3}};
// New EO state by state and pending action.
constexpr int kEoState[17][6] = {
    {0, 1, 2, 2, 0, 0},   {1, 1, 2, 2, 13, 1},  {2, 1, 2, 2, 13, 2},   {3, 4, 6, 5, 13, 3},  {4, 4, 5, 5, 13, 4},
    {5, 4, 5, 5, 13, 5},  {6, 4, 6, 5, 13, 6},  {7, 7, 10, 9, 13, 7},  {8, 7, 9, 9, 13, 8},  {9, 7, 9, 9, 13, 9},
    {10, 7, 10, 9, 13, 10}, {11, 1, 11, 2, 11, 11}, {12, 12, 12, 12, 12, 12}, {13, 8, 10, 9, 13, 13},
    {14, 4, 6, 5, 13, 14}, {15, 4, 6, 5, 13, 15}, {2, 2, 2, 16, 2, 2}};
constexpr int kAdd = 0x01, kInclude = 0x02, kStatus = 0x04, kUpdate = 0x08, kEdit = 0x10;
constexpr int kFlagsMan[17] = {0, 0, kAdd, 0, 0, 0, 0, kInclude, 0, kInclude | kEdit, kInclude | kUpdate, 0, 0, 0, 0, 0, 0};
constexpr int kFlagsLevel2[17] = {0, 0, 0, 0, 0, kEdit, kUpdate, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};

bool InForm(int s) { return (s >= 3 && s <= 6) || s == 14 || s == 15; }

// Where a block ends when every answer is 0 and manual level-2 updates run until
// nothing changes, from its EO state and pending action: the tables' classification
// (state by st_eostate, the step flags of a manual update at level 2, the exclusion
// of a block in the EO form by pending action 4 and its EO-only request by 5 in state
// 3 taken before the table) and the outcome of each step answered 0 (an addition,
// inclusion, edit or value change ends the block in state 3; an exclusion keeps the
// 13 classification wrote; state 16 turns into 2 with a status alone). A stream that
// the exclusion test puts out of the EO form (leaves) is removed and given state 0,
// its pending action kept, whenever it is classified in states 3 to 10.
// One departure from st_eostate: an exclusion asked of a block waiting to be added
// (1, 2 and 16) ends it excluded (13), as the tables make 1 and 2 with it; the
// table's 2 for state 16 with pending action 4 would drop the exclusion the engine
// asked last, and the state with the pending action asks for everything the engine
// asked that was not sent.
int Settled(int s, int p, bool leaves) {
  for (int round = 0; round < 32; ++round) {
    const int s0 = s, p0 = p;
    if (leaves && s >= 3 && s <= 10) {
      s = 0;
    } else if (p == 4 && (InForm(s) || s == 1 || s == 2 || s == 16)) {
      s = 13, p = 0;
    } else if (p == 5 && s == 3) {
      p = 0;
    } else {
      const bool stop = p == 4;
      s = kEoState[s][p];
      p = 0;
      if (s != 12 && !stop) {
        int r = 0;
        if (s <= 2 || (s >= 7 && s <= 13)) r |= kFlagsMan[s];
        if (r != kAdd && r != kStatus) {
          if (s == 16) {
            s = 2;
            r = kStatus;
          } else {
            r |= kFlagsLevel2[s];
          }
        }
        if (r & (kAdd | kInclude | kEdit | kUpdate)) s = 3;
      }
    }
    if (s == s0 && p == p0) break;
  }
  return s;
}

// The classes of the states a settled block may end in.
enum class End { kOut, kIn, kInParked, kExcludedParked, kExcluded, kUnknown, kUnsettled };
End EndOf(int64_t s) {
  switch (s) {
    case 0: case 1: return End::kOut;
    case 3: case 14: case 15: return End::kIn;
    case 4: return End::kInParked;
    case 8: return End::kExcludedParked;
    case 13: return End::kExcluded;
    case 11: case 12: return End::kUnknown;
    default: return End::kUnsettled;
  }
}
const char* Text(End e) {
  switch (e) {
    case End::kOut: return "out (0/1)";
    case End::kIn: return "in and current (3/14/15)";
    case End::kInParked: return "in, parked (4)";
    case End::kExcludedParked: return "excluded, parked (8)";
    case End::kExcluded: return "excluded (13)";
    case End::kUnknown: return "failed (11/12)";
    case End::kUnsettled: return "unsettled";
  }
  return "?";
}

// A block's EO state and pending action, read only while its header and its item
// name each other (the item a live record of the hierarchy's size, both words in
// range); false otherwise.
bool ReadWords(int64_t h, int* s, int* p) {
  if (!hier::Has(h, 1)) return false;
  const int64_t item = hier::Get(h, hier::blkhdr::kItem);
  if (item <= 0 || !hier::Has(item, hier::item::kWords) || hier::Get(item, hier::item::kBlkHdr) != h) return false;
  const int64_t st = hier::Get(item, hier::item::kEOState), pa = hier::Get(item, hier::item::kEOAction);
  if (st < 0 || st > 16 || pa < 0 || pa > 5) return false;
  *s = static_cast<int>(st);
  *p = static_cast<int>(pa);
  return true;
}

// ---- the model's flowsheet ----------------------------------------------------------
constexpr int kTypes[] = {1, 15, 8, 16, 30, 34, 37};
// The types each mode enables. Blocks are made only of types their container's mode
// enables: a type the mode does not enable is sent only when it lies between enabled
// ones in a step's list, which depends on the other blocks of the list at that
// moment, outside what this model follows.
const std::vector<int> kModeTypes[2] = {{1, 15, 8, 16, 30, 37}, {1, 15, 8, 34}};

struct MCntr {
  int64_t h = 0;
  int parent = -1;
  std::string name;
  int mode = 0;
  int64_t frame = 0;
  bool live = true;
  uint64_t structMark = 0;   // when action 7 last marked it
  uint64_t structServed = 0;  // when a call that reprocesses it last went (see CheckStructural)
};

struct MBlock {
  int64_t h = 0;
  int type = 1;
  int cntr = 0;
  std::string name;
  std::vector<std::string> formerNames;  // a removal may go by a name it had
  int64_t code = 0;
  int source = -1, dest = -1;  // streams: the model's blocks at the ends
  bool filed = true;           // filed in a live container
  bool freed = false;          // its header freed by the engine
  bool removed = false;        // kxHier_RemoveItem answered 0 for it
  bool inDeletedCntr = false;
  // The engine's last request: the state and pending action the marking tables make
  // of it, and when.
  int askState = 0, askPending = 0;
  uint64_t askSeq = 0;
  bool endsChanged = false;  // a stream whose ends changed after its last request
  std::string endsAsked;     // its ends (filed where) at its last request
  bool unchecked = false;    // its last request was made on words in flight (see Ask)
  uint64_t removedAt = 0;    // when a removal from the EO form of it last went
  // The last answer given for a request of it, and when.
  int lastCode = -1;
  std::string lastFunction;
  uint64_t answerSeq = 0;
};

struct MGlobal {
  int64_t obj = 0;
  int kind = 0;  // 100 reaction, 101 stream price, 102 utility, 103 global parameters
  std::string name;
  bool linked = true;
  bool capable = true;
  std::vector<int> users;
  int flagAfterRequest = 0;
  uint64_t requestSeq = 0;
  int lastCode = -1;
  uint64_t answerSeq = 0;
  uint64_t removedAt = 0;
  int64_t FlagWord() const { return kind == 102 ? 28 : 21; }
  int64_t Flag() const { return hier::Has(obj, FlagWord() + 1) ? hier::Get(obj, FlagWord()) : -1; }
};

// An answer a call gives for a block or a global object.
struct Answered {
  int64_t key;
  bool global;
  int code;
  std::string request;
  bool add, include, exclude, edit;
};

// A raise out of a sibling function: the call counts as not sent.
struct SiblingRaise {};

// One failure of a seed: its kind (for the summary) and what was seen.
struct Failure {
  std::string kind, detail;
};

int EnvInt(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : fallback;
}

const char* const kListFunctions[] = {"smeo_editblocks",    "smeo_addvelmorablks",  "smeo_includeblks",
                                      "smeo_updateblocks",  "smeo_eoonlyblocks",    "smeo_addvelmorautils",
                                      "smeo_addvelmorarxns"};
// Every function of the doubles that a hook is set on, and whether it may raise.
struct Hooked {
  const char* function;
  bool raises;
};
const Hooked kHooked[] = {
    {"smeo_getEOSim", false},        {"smeo_conn_unapply", true},     {"smeo_conn_reapply", true},
    {"smeo_blkfind", false},         {"smeo_updateconn", true},       {"smeo_editblocks", true},
    {"smeo_addvelmorablks", true},   {"smeo_updateblocks", true},     {"smeo_addvelmorautils", true},
    {"smeo_addvelmorarxns", true},   {"smeo_includeblks", true},      {"smeo_eoonlyblocks", true},
    {"smeo_queryAutoComp", false},   {"smeo_inalias_c", true},        {"smeo_initivar_c", true},
    {"smeo_initport_c", true},       {"smeo_flipspec_c", true},       {"smeo_updateobj_c", true},
    {"smeo_conn_reprocess", true},   {"smeo_show_problems", true},    {"smeo_ineoconv_cb", true},
    {"smeo_addglobalparms", true},   {"smeo_addstreamprice", true},   {"smeo_deleteblks", true},
    {"smeo_queryalias_c", true},     {"smeo_querycon_c", true},       {"smeo_queryobj_c", true},
    {"smeo_queryivar_c", true},      {"smeo_queryport_c", true},      {"smeo_queryspgr_c", true},
    {"smeo_createobj_c", true},      {"QMDGlobalDataBlks", false},    {"pdf_init_defuom_c", true},
    {"CleanupCustomRxn", true},      {"rtoevent_do_callback", true},
};

class Model {
 public:
  explicit Model(uint32_t seed) : seed_(seed), rng_(seed), log_(EnvInt("ACP_EO_MODEL_LOG", 0) != 0) {}
  std::vector<Failure> Run();

 private:
  // ---- randomness
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool Chance(int percent) { return Pick(100) < percent; }
  void Log(const std::string& s) {
    if (log_) std::printf("  [%u] %*s%s\n", seed_, 2 * depth_, "", s.c_str());
  }
  void Fail(const std::string& kind, const std::string& detail) {
    Log("FAILURE " + kind + ": " + detail);
    failures_.push_back({kind, detail});
  }

  // ---- building
  void Build();
  int NewCntr(int parent);
  int NewBlock(int cntr, int type, bool told);
  void NewGlobals();
  void RewriteUserLists();
  std::string FreshName(char prefix) { return std::string(1, prefix) + std::to_string(++names_); }

  // ---- what the model reads
  bool Live(const MBlock& b) const { return b.filed && !b.freed; }
  int BlockOf(int64_t h) const {
    auto it = byHandle_.find(h);
    return it == byHandle_.end() ? -1 : it->second;
  }
  int GlobalOf(int64_t h) const {
    for (std::size_t i = 0; i < globals_.size(); ++i)
      if (globals_[i].obj == h && globals_[i].linked) return static_cast<int>(i);
    return -1;
  }
  int CntrOfFrame(int64_t frame) const {
    auto it = byFrame_.find(frame);
    return it == byFrame_.end() ? -1 : it->second;
  }
  bool Leaves(const MBlock& b) const;
  // Where a stream's ends are filed (and whether they are there): what its
  // exclusion test reads.
  std::string Ends(const MBlock& b) const {
    std::string out;
    for (int e : {b.source, b.dest})
      out += e < 0 ? "-" : Live(blocks_[e]) ? std::to_string(blocks_[e].cntr) + ";" : "x;";
    return out;
  }
  int64_t ExcludedTest(const MBlock& b, int64_t state) const;
  void Ask(MBlock& b, int s, int p) {
    b.askState = s;
    b.askPending = p;
    b.askSeq = ++clock_;
    b.endsChanged = false;
    b.endsAsked = Ends(b);
    b.unchecked = false;
    if (inGlobalDelete_ > 0 && users_.count(static_cast<int>(&b - blocks_.data())) != 0) b.unchecked = true;
  }
  void LiveBlocks(std::vector<int>* out) const {
    for (std::size_t i = 0; i < blocks_.size(); ++i)
      if (Live(blocks_[i])) out->push_back(static_cast<int>(i));
  }
  std::vector<int> LiveCntrs() const {
    std::vector<int> out;
    for (std::size_t i = 0; i < cntrs_.size(); ++i)
      if (cntrs_[i].live) out.push_back(static_cast<int>(i));
    return out;
  }

  // ---- operations
  void RandomOperation(bool nested);
  bool Guarded(const std::string& what, const std::function<void()>& op);
  void OpMark(int action = -1, int blockIndex = -1);
  void OpExclusion();
  void OpRemoveItem();
  void OpRename();
  void OpMove();
  void OpFreeHeader();
  void OpDeleteCntr();
  void OpAddBlock();
  void OpGlobalDelete(bool drop);
  void OpUpdate();
  void OpAnswers();
  void OpHooks();
  void AfterBlocksWent();

  // ---- the hooks
  void OnCall(const char* function, bool mayRaise);
  void ApplyList(const std::string& function, const vxeo::TraceEntry& e, uint64_t seq, bool raising);
  void ApplyDelete(const vxeo::TraceEntry& e, uint64_t seq, bool raising, std::vector<int64_t>* removing);
  void ApplySingle(const std::string& function, const vxeo::TraceEntry& e, uint64_t seq, bool raising);
  void CheckFrame(const std::string& function, int64_t frame);

  // ---- the end
  bool Settle();
  void CheckBlocks();
  void CheckGlobals();
  void CheckStructural();

  uint32_t seed_;
  std::mt19937 rng_;
  bool log_;
  int depth_ = 0;
  uint64_t clock_ = 0;
  int names_ = 0;
  int64_t nextFrame_ = 100;
  int64_t top_ = 0;
  std::vector<MCntr> cntrs_;
  std::vector<MBlock> blocks_;
  std::vector<MGlobal> globals_;
  std::unordered_map<int64_t, int> byHandle_;
  std::unordered_map<int64_t, int> byFrame_;
  Form form_;
  std::vector<int64_t> removing_;  // headers and global objects whose removal is out
  // Blocks whose removal from the EO form is under way: a mark 5 or a removal from
  // the hierarchy the model makes, and the clean-up after a removal that went.
  std::vector<int64_t> inRemoval_;
  std::vector<int64_t> excluding_;  // blocks whose exclusion is out (not raising)
  int inGlobalDelete_ = 0;
  std::set<int> users_;  // blocks a global removal under way marks
  std::vector<std::pair<std::string, int32_t>> scripted_;
  std::vector<std::pair<std::string, int64_t>> keyed_;
  bool hooksOn_ = false;
  int sendsInRound_ = 0;
  uint64_t opsMade_ = 0;
  int nestPercent_ = 0, raisePercent_ = 0;
  std::vector<Answered> answers_;
  std::vector<Failure> failures_;
};

// ---- building -----------------------------------------------------------------------

int Model::NewCntr(int parent) {
  MCntr c;
  c.parent = parent;
  c.name = FreshName('C');
  if (parent < 0) {
    c.h = top_;
    c.name = "";
  } else {
    c.h = AddCntr(cntrs_[parent].h, c.name.c_str());
  }
  c.mode = Pick(2);
  kxHier_CntrSetProcMode(c.h, c.mode);
  c.frame = ++nextFrame_;
  kxHier_CntrSetFrame(c.h, c.frame);
  byFrame_[c.frame] = static_cast<int>(cntrs_.size());
  cntrs_.push_back(c);
  return static_cast<int>(cntrs_.size()) - 1;
}

// A block of the type in the container, its state and pending action random and
// told to the form: out for 0 to 2 and 16 (16 asks for the block to be added
// again), in for 3 to 6, 14 and 15, excluded for 7 to 10 and 13, unknown for 11
// and 12. told false: a block the engine files anew (state 0, out).
int Model::NewBlock(int cntr, int type, bool told) {
  MBlock b;
  b.type = type;
  b.cntr = cntr;
  b.name = FreshName(type == 15 ? 'S' : 'B');
  b.h = AddBlock(cntrs_[cntr].h, b.name.c_str(), type);
  if (type == 1) {
    static constexpr int64_t kCodes[] = {0, 0, 0, -1010, -1009, -1, -9998, -kG};
    b.code = kCodes[Pick(8)];
    SetCode(b.h, b.code);
  } else if (type != 15 && Chance(10)) {
    b.code = -9998;
    SetCode(b.h, b.code);
  }
  int s = 0, p = 0;
  if (told) {
    static constexpr int kStates[] = {0, 0, 1, 2, 3, 3, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 13, 14, 15, 16};
    s = kStates[Pick(21)];
    if ((s == 14 && b.code != -1010) || (s == 15 && b.code != -1009)) s = 3;
    p = Chance(60) ? 0 : Pick(6);
  }
  SetState(b.h, s);
  SetPending(b.h, p);
  Standing st = Standing::kOut;
  if (InForm(s)) st = Standing::kIn;
  if ((s >= 7 && s <= 10) || s == 13) st = Standing::kExcluded;
  if (s == 11 || s == 12) st = Standing::kUnknown;
  form_.Tell(b.h, st);
  const int index = static_cast<int>(blocks_.size());
  byHandle_[b.h] = index;
  blocks_.push_back(b);
  Ask(blocks_.back(), s, p);
  return index;
}

void Model::Build() {
  top_ = kxHier_GetTopCntr();
  NewCntr(-1);
  const int subs = Pick(4);
  for (int k = 0; k < subs; ++k) {
    // A few levels: below the top or below another sub-container.
    int parent = Pick(static_cast<int>(cntrs_.size()));
    int depth = 0;
    for (int c = parent; cntrs_[c].parent >= 0; c = cntrs_[c].parent) ++depth;
    NewCntr(depth >= 2 ? 0 : parent);
  }
  const int n = 4 + Pick(9);
  for (int k = 0; k < n; ++k) {
    const int c = Pick(static_cast<int>(cntrs_.size()));
    const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
    NewBlock(c, types[Pick(static_cast<int>(types.size()))], true);
  }
  // Streams: ends among the blocks of their container (so that the exclusion test
  // may answer 2, taking a stream in the EO form out of it), of another container,
  // or none.
  for (MBlock& s : blocks_) {
    if (s.type != 15) continue;
    auto pick = [&](bool sameCntr) {
      std::vector<int> cand;
      for (std::size_t i = 0; i < blocks_.size(); ++i)
        if (blocks_[i].type != 15 && (blocks_[i].cntr == s.cntr) == sameCntr) cand.push_back(static_cast<int>(i));
      return cand.empty() ? -1 : cand[Pick(static_cast<int>(cand.size()))];
    };
    switch (Pick(4)) {
      case 0: case 1: s.source = pick(true); s.dest = pick(true); break;
      case 2: s.source = -1; s.dest = pick(Chance(50)); break;
      default: s.source = pick(false); s.dest = pick(true); break;
    }
    SetEnds(s.h, s.source >= 0 ? blocks_[s.source].h : 0, s.dest >= 0 ? blocks_[s.dest].h : 0);
  }
  NewGlobals();
}

// The global parameters and the stream price (each present or not), utilities (type-9
// items of the top) and reactions (EO-capable or not), each with a starting flag
// (0 not in the EO form, 1 in it, 3 not added) told to the form, and the blocks that
// use the utilities and reactions.
void Model::NewGlobals() {
  constexpr int64_t kWords = 30;
  auto told = [&](MGlobal& g) {
    static constexpr int kFlags[] = {0, 0, 1, 1, 3};
    const int flag = g.capable ? kFlags[Pick(5)] : 0;
    hier::Set(g.obj, g.FlagWord(), flag);
    form_.Tell(g.obj, flag == 1 ? Standing::kIn : flag == 3 ? Standing::kUnknown : Standing::kOut);
    g.flagAfterRequest = flag;
    g.requestSeq = ++clock_;
  };
  if (Chance(70)) {
    MGlobal g;
    g.obj = NewRecord(kWords), g.kind = 103, g.name = "$GLBPARM";
    hier::Set(VXS_PARAM_RECORD, 95, g.obj);
    told(g);
    globals_.push_back(g);
  }
  if (Chance(70)) {
    MGlobal g;
    g.obj = NewRecord(kWords), g.kind = 101, g.name = "$TRMPRIC";
    hier::Set(VXS_GLOBAL_RECORD, 184, g.obj);
    told(g);
    globals_.push_back(g);
  }
  std::vector<int> plain;  // users: blocks of types other than streams
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].type != 15) plain.push_back(static_cast<int>(i));
  auto users = [&] {
    std::vector<int> u;
    for (int i : plain)
      if (Chance(30)) u.push_back(i);
    return u;
  };
  for (int k = Pick(3); k > 0; --k) {
    MGlobal g;
    g.kind = 102, g.name = FreshName('U');
    g.obj = AddBlock(top_, g.name.c_str(), 9);
    g.users = users();
    told(g);
    globals_.push_back(g);
  }
  int64_t previous = 0;
  for (int k = Pick(3); k > 0; --k) {
    MGlobal g;
    g.kind = 100, g.name = FreshName('R');
    g.obj = NewRecord(kWords);
    g.capable = Chance(75);
    hier::Set(g.obj, 13, g.capable ? 300 : 5);
    hier::Set(g.obj, 4, 22);
    PutName(g.obj, 22, g.name.c_str());
    for (int i : plain)
      if (blocks_[i].type == 1 && Chance(40)) g.users.push_back(i);
    told(g);
    if (previous == 0)
      hier::Set(VXS_GLOBAL_RECORD, 196, g.obj);
    else
      hier::Set(previous, 0, g.obj);
    previous = g.obj;
    globals_.push_back(g);
  }
  RewriteUserLists();
}

// The engine's lists of the blocks that use each utility and reaction, holding the
// blocks still filed (the engine keeps them so as blocks go).
void Model::RewriteUserLists() {
  for (MGlobal& g : globals_) {
    if (!g.linked || (g.kind != 100 && g.kind != 102)) continue;
    std::vector<int64_t> live;
    for (int u : g.users)
      if (Live(blocks_[u])) live.push_back(blocks_[u].h);
    const int64_t n = static_cast<int64_t>(live.size());
    if (g.kind == 102) {
      int64_t list = NewRecord(2 + 2 * n);
      hier::Set(list, 0, 2);
      for (int64_t i = 0; i < n; ++i) hier::Set(list, 2 + 2 * i, live[static_cast<std::size_t>(i)]);
      int64_t old = hier::Get(g.obj, 27);
      hier::Set(g.obj, 27, list);
      if (old != 0) DMS_ATFREE(&old);
    } else {
      int64_t list = NewRecord(6 + 6 * n);
      for (int64_t i = 0; i < n; ++i) hier::Set(list, 6 + 6 * i, live[static_cast<std::size_t>(i)]);
      int64_t old = hier::Get(g.obj, 18);
      hier::Set(g.obj, 17, n);
      hier::Set(g.obj, 18, list);
      if (old != 0) DMS_ATFREE(&old);
    }
  }
}

// ---- the engine's records, as the exclusion test reads them -------------------------

// Whether the stream exclusion test answers 2 for a stream in states 3 to 10 (so
// that classification, or a mark 1 or 2, takes it out of the EO form): ends given,
// its destination's source (if any) filed in or below the stream's container, and
// no connection block at the source in the stream's container. A stream with
// neither end, or with a destination and no source (or a source outside its
// container), answers by its flag word 12 (0 here): never 2.
bool Model::Leaves(const MBlock& b) const {
  if (b.type != 15) return false;
  const int64_t source = hier::Get(b.h, 2), dest = hier::Get(b.h, 3);
  if (source == 0 && dest == 0) return false;
  const int64_t cntr = cntrs_[b.cntr].h;
  if (dest != 0 && (source == 0 || kxBlkHdr_IsChild(source, cntr) == 0)) return false;
  return true;
}

// The exclusion test of marks 1 and 2 for the block in the state: 2 for a stream
// that leaves (above) in states 3 to 10; 1 for a stream that does not; for other
// types 1 when the block code is -G or -9998, or, for a unit-operation block, -1
// or -5; else 0.
int64_t Model::ExcludedTest(const MBlock& b, int64_t state) const {
  if (b.type == 15) {
    const int64_t source = hier::Get(b.h, 2), dest = hier::Get(b.h, 3);
    if (source == 0 && dest == 0) return 0;  // flag word 12 is 0; names never start with '$'
    if (!Leaves(b)) return 0;
    return state >= 3 && state <= 10 ? 2 : 1;
  }
  if (b.code == -kG || b.code == -9998) return 1;
  if (b.type == 1 && (b.code == -1 || b.code == -5)) return 1;
  return 0;
}

// ---- operations ---------------------------------------------------------------------

// Runs an operation; a raise out of a sibling function passes through the library
// to here (the operation is left as the raise left it). Any other exception is a
// failure of the seed.
bool Model::Guarded(const std::string& what, const std::function<void()>& op) {
  Log(what);
  bool raised = false;
  try {
    op();
  } catch (const SiblingRaise&) {
    raised = true;
  } catch (const std::exception& e) {
    Fail("an operation raised", what + ": " + e.what());
  }
  return raised;
}

// kxBlkHdr_MarkAction of a block (or, for actions 5 and 7, sometimes of a
// container) with the update flag or without. What the mark asks is the marking
// tables applied to the block's words just before it: action 6 writes state 0 and
// pending 0 (the engine says the block is out of the EO form: told out), 8 state 16
// (to be added again: told out), 5 removes a block in a state above 2 from the EO
// form and writes state 2, 1 (streams) and 2 (any type) first ask the exclusion
// test (1: nothing; 2: the stream leaves the EO form, pending 0), 7 marks the
// block's container; then actions 0 to 5 move the pending action by st_markaction.
// Without the update flag the words after the mark must read so.
void Model::OpMark(int action, int blockIndex) {
  if (action < 0) action = Pick(9);
  const int64_t update = Chance(50) ? 1 : 0;
  if (blockIndex < 0 && (action == 5 || action == 7) && Chance(25)) {
    std::vector<int> cs = LiveCntrs();
    const int c = cs[Pick(static_cast<int>(cs.size()))];
    Guarded("mark container " + cntrs_[c].name + " action " + std::to_string(action), [&] {
      const int64_t h = cntrs_[c].h;
      if (action == 7) cntrs_[c].structMark = ++clock_;
      kxBlkHdr_MarkAction(h, action, update);
      if (action == 5 && cntrs_[c].parent >= 0) {
        // The container left its parent's EO form with everything in it, when the
        // removal went (the form forgets them as it meets the removal).
      }
    });
    return;
  }
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = blockIndex >= 0 ? blockIndex : live[Pick(static_cast<int>(live.size()))];
  MBlock& b = blocks_[i];
  const int64_t h = b.h;
  int s = 0, p = 0;
  if (!ReadWords(h, &s, &p)) {
    Fail("a filed block's header and item do not name each other", b.name);
    return;
  }
  int ns = s, np = p;
  bool early = false;
  if (action == 1 || action == 2) {
    if (action == 2 || b.type == 15) {
      const int64_t ex = ExcludedTest(b, s);
      if (ex == 2) np = 0;
      if (ex != 0) early = true;
    }
  }
  if (action == 5 && s > 2) ns = 2;
  if (action == 6) ns = 0, np = 0, early = true;
  if (action == 7) early = true;
  if (action == 8) ns = 16, early = true;
  if (!early) np = kMarkAction[action][p];
  std::ostringstream what;
  what << "mark " << b.name << " action " << action << " update " << update << " (" << s << "," << p << ")";
  if (action == 7) cntrs_[b.cntr].structMark = ++clock_;
  if (action == 6 || action == 8) form_.Tell(h, Standing::kOut);
  // A block whose exclusion is out reads as its step took it (in the EO form with
  // nothing pending, or 13): what it asks is the exclusion, and what the mark adds.
  const bool excluding = std::find(excluding_.begin(), excluding_.end(), h) != excluding_.end();
  Ask(b, excluding && ns == s ? 13 : ns, np);
  int64_t rc = -1;
  const uint64_t opsBefore = opsMade_, markedAt = clock_;
  const bool removing = (action == 5 && s > 2) || (np == 0 && p != 0 && early && (action == 1 || action == 2));
  if (removing) inRemoval_.push_back(h);
  const bool raised = Guarded(what.str(), [&] { rc = kxBlkHdr_MarkAction(h, action, update); });
  if (removing) inRemoval_.pop_back();
  if ((rc == 11 && action == 5) || (raised && removing && blocks_[i].removedAt <= markedAt)) {
    // A removal of it under way (this mark sent and wrote nothing), or a removal
    // that raised before it went: the words stand as they were.
    Ask(blocks_[i], s, p);
  }
  // Marked while its removal is out: the words it was marked on are the removal's
  // to write, after the mark.
  if (std::find(removing_.begin(), removing_.end(), h) != removing_.end() ||
      std::find(inRemoval_.begin(), inRemoval_.end(), h) != inRemoval_.end())
    blocks_[i].unchecked = true;
  MBlock& after = blocks_[i];
  int as = 0, ap = 0;
  if (update == 0 && rc == 0 && Live(after) && opsMade_ == opsBefore && ReadWords(h, &as, &ap)) {
    if (as != ns || ap != np) {
      std::ostringstream d;
      d << after.name << " action " << action << " from (" << s << "," << p << ") reads (" << as << "," << ap
        << "), the tables make (" << ns << "," << np << ")";
      Fail("a mark without its update wrote other words than the tables", d.str());
    }
  }
  AfterBlocksWent();
}

void Model::OpExclusion() {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = live[Pick(static_cast<int>(live.size()))];
  OpMark(1, i);
  if (Live(blocks_[i])) OpMark(3, i);
}

// kxHier_RemoveItem of a block: answered 0, the block is gone (the form holds it no
// more once its removal went; one whose state sends no removal, 0 to 2, 11 and 12,
// was not held or is unknown).
void Model::OpRemoveItem() {
  std::vector<int> cand;
  for (std::size_t i = 0; i < blocks_.size(); ++i)
    if (blocks_[i].filed) cand.push_back(static_cast<int>(i));
  if (cand.empty()) return;
  const int i = cand[Pick(static_cast<int>(cand.size()))];
  const std::string name = blocks_[i].name;
  const int64_t cntr = cntrs_[blocks_[i].cntr].h;
  const int type = blocks_[i].type;
  int64_t rc = -1;
  inRemoval_.push_back(blocks_[i].h);
  Guarded("remove " + name, [&] { rc = kxHier_RemoveItem(cntr, name.c_str(), type); });
  inRemoval_.pop_back();
  Log("remove " + name + " answered " + std::to_string(rc));
  // The entry found is removed, held by its handle, even when a call out of its
  // removal renamed it.
  if (rc == 0 && blocks_[i].filed) {
    blocks_[i].filed = false;
    blocks_[i].removed = true;
    blocks_[i].askSeq = ++clock_;
  }
  AfterBlocksWent();
}

void Model::OpRename() {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  MBlock& b = blocks_[live[Pick(static_cast<int>(live.size()))]];
  const std::string old = b.name, fresh = FreshName(b.type == 15 ? 'S' : 'B');
  Guarded("rename " + old + " " + fresh, [&] {
    if (kxHier_RenItem(cntrs_[b.cntr].h, old.c_str(), b.type, fresh.c_str()) != 0) return;
    PutName(b.h, kNameAt, fresh.c_str());
    if (b.type == 15) PutName(b.h, 5, fresh.c_str());
    b.formerNames.push_back(b.name);
    b.name = fresh;
  });
}

// A block moved to another container whose mode enables its type: removed from its
// container (kxHier_RemoveItem) and filed anew, a new item in state 0 (told out).
void Model::OpMove() {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = live[Pick(static_cast<int>(live.size()))];
  std::vector<int> to;
  for (int c : LiveCntrs())
    if (c != blocks_[i].cntr) {
      const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
      if (std::find(types.begin(), types.end(), blocks_[i].type) != types.end()) to.push_back(c);
    }
  if (to.empty()) return;
  const int c = to[Pick(static_cast<int>(to.size()))];
  const std::string name = blocks_[i].name;
  Guarded("move " + name + " to " + cntrs_[c].name, [&] {
    MBlock& b = blocks_[i];
    if (kxHier_RemoveItem(cntrs_[b.cntr].h, name.c_str(), b.type) != 0) return;
    blocks_[i].filed = false;
    if (!cntrs_[c].live || kxHier_AddBlk(cntrs_[c].h, name.c_str(), blocks_[i].type, blocks_[i].h) != 0) {
      blocks_[i].removed = true;
      return;
    }
    MBlock& m = blocks_[i];
    m.filed = true;
    m.cntr = c;
    form_.Tell(m.h, Standing::kOut);
    Ask(m, 0, 0);
    for (MBlock& s : blocks_)
      if (s.type == 15 && (s.source == i || s.dest == i)) s.endsChanged = true;
  });
  AfterBlocksWent();
}

// The engine frees a block's header while it is filed: the block is sent no more.
void Model::OpFreeHeader() {
  std::vector<int> live;
  LiveBlocks(&live);
  if (live.empty()) return;
  const int i = live[Pick(static_cast<int>(live.size()))];
  Log("free header of " + blocks_[i].name);
  blocks_[i].freed = true;
  byHandle_.erase(blocks_[i].h);
  int64_t h = blocks_[i].h;
  DMS_ATFREE(&h);
  for (MBlock& s : blocks_)
    if (s.type == 15 && (s.source == i || s.dest == i)) s.endsChanged = true;
  AfterBlocksWent();
}

// A sub-container deleted (kxHier_DeleteHier) with all below it, mostly after its
// removal from its parent's EO form (action 5 on the container).
void Model::OpDeleteCntr() {
  std::vector<int> cand;
  for (int c : LiveCntrs())
    if (c != 0) cand.push_back(c);
  if (cand.empty()) return;
  const int c = cand[Pick(static_cast<int>(cand.size()))];
  const int64_t h = cntrs_[c].h;
  Guarded("delete container " + cntrs_[c].name, [&] {
    if (Chance(70)) kxBlkHdr_MarkAction(h, 5, 0);
    if (!cntrs_[c].live) return;
    if (kxHier_DeleteHier(h) != 0) return;
    std::vector<int> gone{c};
    for (std::size_t k = 0; k < gone.size(); ++k)
      for (std::size_t d = 0; d < cntrs_.size(); ++d)
        if (cntrs_[d].live && cntrs_[d].parent == gone[k]) gone.push_back(static_cast<int>(d));
    for (int g : gone) {
      cntrs_[g].live = false;
      for (MBlock& b : blocks_)
        if (b.cntr == g && b.filed) b.filed = false, b.inDeletedCntr = true;
    }
  });
  AfterBlocksWent();
}

void Model::OpAddBlock() {
  std::vector<int> cs = LiveCntrs();
  const int c = cs[Pick(static_cast<int>(cs.size()))];
  const std::vector<int>& types = kModeTypes[cntrs_[c].mode];
  const int type = types[Pick(static_cast<int>(types.size()))];
  Guarded("add block in " + cntrs_[c].name, [&] { NewBlock(c, type == 15 ? 1 : type, Chance(30)); });
}

// kxGlb_delete of a global object; a drop also unlinks it from the engine's
// records (when its removal went, so that it is gone: not added again).
// The blocks that use a utility or a reaction are marked with action 1 by it:
// their requests are the tables' action 1 applied to their words before it.
void Model::OpGlobalDelete(bool drop) {
  std::vector<int> cand;
  for (std::size_t i = 0; i < globals_.size(); ++i)
    if (globals_[i].linked) cand.push_back(static_cast<int>(i));
  if (cand.empty()) return;
  const int gi = cand[Pick(static_cast<int>(cand.size()))];
  MGlobal& g = globals_[gi];
  std::vector<int> marked;
  for (int u : g.users)
    if (Live(blocks_[u])) marked.push_back(u);
  for (int u : marked) {
    MBlock& b = blocks_[u];
    int s = 0, p = 0;
    if (ReadWords(b.h, &s, &p)) Ask(b, s, kMarkAction[1][p]);
  }
  ++inGlobalDelete_;
  users_.insert(marked.begin(), marked.end());
  const int64_t obj = g.obj;
  const int kind = g.kind;
  Guarded(std::string(drop ? "drop " : "delete ") + g.name, [&] { kxGlb_delete(obj, kind); });
  --inGlobalDelete_;
  if (inGlobalDelete_ == 0) users_.clear();
  MGlobal& after = globals_[gi];
  if (!after.linked) return;
  after.flagAfterRequest = static_cast<int>(after.Flag());
  after.requestSeq = ++clock_;
  if (drop && after.Flag() == 0) {
    after.linked = false;
    if (kind == 103) hier::Set(VXS_PARAM_RECORD, 95, 0);
    if (kind == 101) hier::Set(VXS_GLOBAL_RECORD, 184, 0);
    if (kind == 102) kxHier_RemoveItem(top_, after.name.c_str(), 9);
    if (kind == 100) {
      // Out of the reaction chain.
      int64_t prev = 0;
      for (int64_t r = hier::Get(VXS_GLOBAL_RECORD, 196); r != 0; prev = r, r = hier::Get(r, 0))
        if (r == obj) {
          if (prev == 0)
            hier::Set(VXS_GLOBAL_RECORD, 196, hier::Get(r, 0));
          else
            hier::Set(prev, 0, hier::Get(r, 0));
          break;
        }
    }
  }
}

// kxHier_CntrEOUpdate or kxHier_CntrEOUpdateMan (manual or not), level 0 to 2, of
// the top (0 or its handle), a container, or one block (given with its own
// container, the top or another).
void Model::OpUpdate() {
  std::vector<int> cs = LiveCntrs();
  int64_t cntr = 0, block = 0;
  switch (Pick(4)) {
    case 0: cntr = 0; break;
    case 1: cntr = top_; break;
    default: cntr = cntrs_[cs[Pick(static_cast<int>(cs.size()))]].h; break;
  }
  if (Chance(30)) {
    std::vector<int> live;
    LiveBlocks(&live);
    if (!live.empty()) {
      const MBlock& b = blocks_[live[Pick(static_cast<int>(live.size()))]];
      block = b.h;
      if (Chance(60)) cntr = cntrs_[b.cntr].h;
    }
  }
  const int64_t level = Pick(3);
  const int how = Pick(3);  // 0 automatic, 1 manual, 2 automatic through the manual form
  std::ostringstream what;
  what << (how == 1 ? "manual" : "automatic") << " update of " << cntr << " block " << block << " level " << level;
  Guarded(what.str(), [&] {
    if (how == 0)
      kxHier_CntrEOUpdate(cntr, block, level);
    else
      kxHier_CntrEOUpdateMan(cntr, block, level, how == 1 ? 1 : 0);
  });
  AfterBlocksWent();
}

// Answers per block and function: mostly 0, a failure 1 to 13, 14 on edits, "try
// later" 15 and up; the global objects' additions answer 0 or a failure.
void Model::OpAnswers() {
  Log("answers");
  static const char* const kBlockSteps[] = {"smeo_editblocks", "smeo_addvelmorablks", "smeo_includeblks",
                                            "smeo_updateblocks"};
  for (const MBlock& b : blocks_) {
    if (!Live(b)) continue;
    for (const char* f : kBlockSteps) {
      if (!Chance(25)) continue;
      int32_t code = 0;
      const int r = Pick(10);
      if (r < 4) code = 0;
      else if (r < 6) code = 1 + Pick(13);
      else if (r < 8 && std::strcmp(f, "smeo_editblocks") == 0) code = 14;
      else code = 15 + Pick(3);
      vxsib::SetResult(f, static_cast<int32_t>(b.h), code);
      scripted_.emplace_back(f, static_cast<int32_t>(b.h));
    }
  }
  for (const MGlobal& g : globals_) {
    if (!Chance(30)) continue;
    const int32_t code = Chance(50) ? 0 : 1 + Pick(13);
    if (g.kind == 103 || g.kind == 101) {
      const char* f = g.kind == 103 ? "smeo_addglobalparms" : "smeo_addstreamprice";
      vxsib::SetKeyedAnswer(f, g.obj, code);
      keyed_.emplace_back(f, g.obj);
    } else {
      const char* f = g.kind == 102 ? "smeo_addvelmorautils" : "smeo_addvelmorarxns";
      vxsib::SetResult(f, static_cast<int32_t>(g.obj), code);
      scripted_.emplace_back(f, static_cast<int32_t>(g.obj));
    }
  }
  vxsib::SetUnapplied(Chance(30) ? 1 : 0);
  vxsib::SetAnswer("smeo_queryAutoComp", Chance(20) ? 1 : 0);
}

// How often the hooks make nested operations and raise.
void Model::OpHooks() {
  static constexpr int kNest[] = {0, 5, 15, 30};
  static constexpr int kRaise[] = {0, 0, 3, 8};
  nestPercent_ = kNest[Pick(4)];
  raisePercent_ = kRaise[Pick(4)];
  Log("hooks nest " + std::to_string(nestPercent_) + "% raise " + std::to_string(raisePercent_) + "%");
}

// After an operation that may have removed blocks: the model notes blocks whose
// containers went, and the engine's user lists keep the blocks still filed.
void Model::AfterBlocksWent() {
  for (MBlock& b : blocks_)
    if (b.type == 15 && Ends(b) != b.endsAsked) b.endsChanged = true;
  for (MCntr& c : cntrs_)
    if (c.live && !(hier::Has(c.h, 1) && hier::Get(c.h, 0) == -1)) c.live = false;
  for (MBlock& b : blocks_) {
    if (!b.filed) continue;
    if (!cntrs_[b.cntr].live) {
      b.filed = false;
      b.inDeletedCntr = true;
    }
  }
  for (MBlock& b : blocks_)
    if (b.type == 15 && Ends(b) != b.endsAsked) b.endsChanged = true;
  RewriteUserLists();
}

void Model::RandomOperation(bool nested) {
  ++opsMade_;
  struct Weighted {
    int weight;
    std::function<void()> op;
  };
  const std::vector<Weighted> ops = {
      {30, [&] { OpMark(); }},
      {8, [&] { OpExclusion(); }},
      {5, [&] { OpRemoveItem(); }},
      {4, [&] { OpRename(); }},
      {3, [&] { OpMove(); }},
      {2, [&] { OpFreeHeader(); }},
      {2, [&] { OpDeleteCntr(); }},
      {3, [&] { OpAddBlock(); }},
      {4, [&] { OpGlobalDelete(false); }},
      {1, [&] { OpGlobalDelete(true); }},
      {25, [&] { OpUpdate(); }},
      {nested ? 0 : 8, [&] { OpAnswers(); }},
      {nested ? 0 : 4, [&] { OpHooks(); }},
  };
  int total = 0;
  for (const Weighted& w : ops) total += w.weight;
  int r = Pick(total);
  for (const Weighted& w : ops) {
    if (r < w.weight) {
      w.op();
      return;
    }
    r -= w.weight;
  }
}

// ---- the hooks ------------------------------------------------------------------------

// The hook of every double's function: reads the call from the trace (recorded just
// before the hook runs), checks that it goes for containers and blocks that are
// still there, applies it to the form (unless it raises), and then, up to three
// deep, makes operations from inside the call, and sometimes raises.
void Model::OnCall(const char* function, bool mayRaise) {
  std::vector<vxeo::TraceEntry> entries = vxeo::Trace();
  vxeo::TraceClear();
  const vxeo::TraceEntry* e = nullptr;
  for (auto it = entries.rbegin(); it != entries.rend(); ++it)
    if (it->function == function) {
      e = &*it;
      break;
    }
  if (e == nullptr) {
    Fail("model", std::string("no trace entry for ") + function);
    return;
  }
  const uint64_t seq = ++clock_;
  const bool raising = hooksOn_ && mayRaise && depth_ < 3 && Chance(raisePercent_);
  const bool raiseFirst = raising && Chance(50);
  const std::string f = function;
  // The frame argument: first for the vxsync functions, second for smeo_ineoconv_cb
  // and smeo_addtasks.
  if (e->library.rfind("vxsync", 0) == 0 && f != "smeo_queryAutoComp" && f != "smeo_get_cntrframe") {
    const int64_t frame = (f == "smeo_ineoconv_cb" || f == "smeo_addtasks") ? e->ints.at(1) : e->ints.at(0);
    CheckFrame(f, frame);
  }
  const std::size_t inRemovalHad = inRemoval_.size(), excludingHad = excluding_.size();
  if (f == "smeo_includeblks" && e->ints.at(2) == 0 && !e->arrays.empty())
    excluding_.insert(excluding_.end(), e->arrays[0].begin(), e->arrays[0].end());
  if (f == "CleanupCustomRxn") {
    const int bi = BlockOf(e->ints.at(0));
    if (bi < 0 || !blocks_[bi].filed) Fail("sent after it went", "CleanupCustomRxn of a block that went");
    inRemoval_.push_back(e->ints.at(0));
  }
  std::vector<int64_t> removing;
  answers_.clear();
  for (const char* lf : kListFunctions)
    if (f == lf) ApplyList(f, *e, seq, raising);
  if (f == "smeo_deleteblks") ApplyDelete(*e, seq, raising, &removing);
  if (f == "smeo_addglobalparms" || f == "smeo_addstreamprice") ApplySingle(f, *e, seq, raising);
  if (f == "smeo_conn_reprocess" && !raising) {
    const int c = CntrOfFrame(e->ints.at(0));
    if (c >= 0) cntrs_[c].structServed = seq;
  }
  if (raiseFirst) {
    inRemoval_.resize(inRemovalHad);
    excluding_.resize(excludingHad);
    Log(std::string(function) + " raises");
    throw SiblingRaise{};
  }
  // The answers, noted once the call's nested operations are done: they reach the
  // library when the call returns, after any mark made from inside it.
  const std::vector<Answered> answers = std::move(answers_);
  answers_.clear();
  const std::size_t removingHad = removing_.size();
  removing_.insert(removing_.end(), removing.begin(), removing.end());
  if (hooksOn_ && depth_ < 3 && Chance(nestPercent_)) {
    ++depth_;
    Log(std::string("inside ") + function);
    for (int k = 1 + Pick(2); k > 0; --k) RandomOperation(true);
    --depth_;
  }
  removing_.resize(removingHad);
  inRemoval_.resize(inRemovalHad);
  excluding_.resize(excludingHad);
  if (raising) {
    Log(std::string(function) + " raises");
    throw SiblingRaise{};
  }
  const uint64_t answeredAt = ++clock_;
  for (const Answered& a : answers) {
    const int g = a.global ? GlobalOf(a.key) : -1;
    const int bi = a.global ? -1 : BlockOf(a.key);
    if (g < 0 && bi < 0) continue;
    // A removal that found it while the call was out stands.
    if ((g >= 0 ? globals_[g].removedAt : blocks_[bi].removedAt) > seq) continue;
    const Standing now = form_.Of(a.key);
    if ((a.code >= 1 && a.code <= 13) || (a.code == 14 && !a.edit)) {
      form_.Tell(a.key, Standing::kUnknown);
    } else if (a.code == 0) {
      if (a.add) form_.Tell(a.key, Standing::kIn);
      if (a.include && now != Standing::kOut) form_.Tell(a.key, Standing::kIn);
      if (a.exclude && now != Standing::kOut) form_.Tell(a.key, Standing::kExcluded);
    }
    if (g >= 0) {
      globals_[g].lastCode = a.code;
      globals_[g].answerSeq = answeredAt;
      continue;
    }
    MBlock& b = blocks_[bi];
    // An addition answered 0 holds the block whatever the engine said of it while
    // the call was out (actions 6 and 8): what it asked meanwhile is asked of the
    // block in the EO form.
    if (a.add && a.code == 0 && b.askSeq > seq && b.filed) Ask(b, 3, b.askPending);
    b.lastCode = a.code;
    b.lastFunction = a.request;
    b.answerSeq = answeredAt;
  }
}

void Model::CheckFrame(const std::string& function, int64_t frame) {
  // An update given a handle that is no container asks the EO simulation of frame
  // 0 for its events, and sends nothing.
  if (frame == 0 && function == "smeo_getEOSim") return;
  const int c = CntrOfFrame(frame);
  if (c < 0) {
    Fail("sent after it went", function + " for frame " + std::to_string(frame) + " of no container");
    return;
  }
  if (!cntrs_[c].live) Fail("sent after it went", function + " for the frame of deleted container " + cntrs_[c].name);
}

// A list call: each header must name a block still filed (or, for the global
// objects' additions, a global object still linked); each request must fit the
// form; unless the call raises, its answers take effect.
void Model::ApplyList(const std::string& function, const vxeo::TraceEntry& e, uint64_t seq, bool raising) {
  if (e.arrays.empty()) return;
  const bool include = function == "smeo_includeblks" && e.ints.at(2) == 1;
  const bool exclude = function == "smeo_includeblks" && e.ints.at(2) == 0;
  const bool add = function == "smeo_addvelmorablks";
  const bool global = function == "smeo_addvelmorautils" || function == "smeo_addvelmorarxns";
  const std::string request = include ? "inclusion" : exclude ? "exclusion" : add ? "addition" : function;
  const int c = CntrOfFrame(e.ints.at(0));
  sendsInRound_ += static_cast<int>(e.arrays[0].size());
  if (log_) {
    std::ostringstream w;
    w << request << (raising ? " (raises)" : "") << ":";
    for (int64_t h : e.arrays[0]) {
      const int bi = BlockOf(h), g = GlobalOf(h);
      w << " " << (global && g >= 0 ? globals_[g].name : bi >= 0 ? blocks_[bi].name : std::to_string(h)) << "="
        << vxsib::Result(function, static_cast<int32_t>(h));
    }
    Log(w.str());
  }
  for (int64_t h : e.arrays[0]) {
    std::string who;
    if (global) {
      const int g = GlobalOf(h);
      if (g < 0) {
        Fail("sent after it went", function + " of a global object that went");
        continue;
      }
      who = globals_[g].name;
    } else {
      const int bi = BlockOf(h);
      if (bi < 0 || !blocks_[bi].filed) {
        Fail("sent after it went", function + " of a block that went (" + std::to_string(h) + ")");
        continue;
      }
      who = blocks_[bi].name;
    }
    const Standing now = form_.Of(h);
    const bool removalOut = std::find(removing_.begin(), removing_.end(), h) != removing_.end();
    std::string misfit;
    if (add || global) {
      if (removalOut) misfit = "addition of a block whose removal is out";
      else if (now == Standing::kIn || now == Standing::kExcluded) misfit = "addition of a held block";
    } else if (now != Standing::kUnknown) {
      if (now == Standing::kOut) misfit = request + " of a block not held";
      else if (removalOut) misfit = request + " of a block whose removal is out";
      else if (include && now != Standing::kExcluded) misfit = "inclusion of a block not excluded";
      else if (exclude && now == Standing::kExcluded) misfit = "exclusion of an excluded block";
    } else if (removalOut) {
      misfit = request + " of a block whose removal is out";
    }
    if (!misfit.empty()) {
      Log("MISFIT " + misfit + ": " + who);
      form_.Misfits().push_back(misfit + ": " + who);
    }
    if (raising || function == "smeo_eoonlyblocks") continue;
    const int32_t code = vxsib::Result(function, static_cast<int32_t>(h));
    answers_.push_back({h, global, code, request, add || global, include, exclude,
                        function == "smeo_editblocks"});
  }
  // An edit or addition that took a block stamps its container: its structural mark
  // is served.
  if (!raising && (function == "smeo_editblocks" || add) && !e.arrays[0].empty() && c >= 0)
    cntrs_[c].structServed = seq;
  if (!raising && global && c == 0) cntrs_[0].structServed = seq;
}

// The global parameters' or the stream price's addition: an addition of a held
// object is a misfit; the answer (0 in, 1 to 13 unknown) takes effect unless the
// call raises.
void Model::ApplySingle(const std::string& function, const vxeo::TraceEntry& e, uint64_t seq, bool raising) {
  ++sendsInRound_;
  const int64_t obj = e.ints.at(1);
  const int g = GlobalOf(obj);
  if (g < 0) {
    Fail("sent after it went", function + " of a global object that went");
    return;
  }
  const Standing now = form_.Of(obj);
  Log(function + " " + globals_[g].name + (raising ? " (raises)" : ""));
  if (std::find(removing_.begin(), removing_.end(), obj) != removing_.end())
    form_.Misfits().push_back("addition of a block whose removal is out: " + globals_[g].name);
  else if (now == Standing::kIn || now == Standing::kExcluded)
    form_.Misfits().push_back("addition of a held block: " + globals_[g].name);
  if (raising) return;
  const int64_t code = vxsib::Answer(function, obj);
  answers_.push_back({obj, true, static_cast<int>(code), function, true, false, false, false});
  cntrs_[0].structServed = seq;
}

// smeo_deleteblks: each name must name a block filed in the frame's container (by
// its name or one it had: a rename while its removal's calls are out), a
// sub-container of it, or (in the top's frame) a global object; unless the call
// raises, the form holds it no more (a sub-container: nothing below it). The
// removal is out while the call is: requests made meanwhile of what it removes
// are misfits.
void Model::ApplyDelete(const vxeo::TraceEntry& e, uint64_t seq, bool raising, std::vector<int64_t>* removing) {
  ++sendsInRound_;
  const int c = CntrOfFrame(e.ints.at(0));
  if (c < 0) return;
  if (!raising && cntrs_[c].live) cntrs_[c].structServed = seq;
  for (const std::string& name : e.texts) {
    Log("removal of " + name + " from " + (cntrs_[c].parent < 0 ? std::string("top") : cntrs_[c].name) +
        (raising ? " (raises)" : ""));
    std::vector<int64_t> keys;
    for (MBlock& b : blocks_)
      if (b.filed && b.cntr == c &&
          (b.name == name || std::find(b.formerNames.begin(), b.formerNames.end(), name) != b.formerNames.end()))
        keys.push_back(b.h);
    for (std::size_t k = 0; k < cntrs_.size(); ++k)
      if (cntrs_[k].live && cntrs_[k].parent == c && cntrs_[k].name == name) {
        std::vector<int> below{static_cast<int>(k)};
        for (std::size_t j = 0; j < below.size(); ++j)
          for (std::size_t d = 0; d < cntrs_.size(); ++d)
            if (cntrs_[d].parent == below[j]) below.push_back(static_cast<int>(d));
        for (int d : below)
          for (MBlock& b : blocks_)
            if (b.filed && b.cntr == d) keys.push_back(b.h);
        keys.push_back(-1);  // found
      }
    if (c == 0)
      for (MGlobal& g : globals_)
        if (g.linked && (g.name == name || "RXN_" + g.name == name)) {
          keys.push_back(g.obj);
          if (!raising) g.removedAt = seq;
        }
    if (keys.empty()) {
      Fail("sent after it went", "smeo_deleteblks of " + name + ", which names nothing filed in its container");
      continue;
    }
    for (int64_t k : keys) {
      if (k < 0) continue;
      removing->push_back(k);
      if (raising) continue;
      form_.Tell(k, Standing::kOut);
      if (const int bi = BlockOf(k); bi >= 0) blocks_[bi].removedAt = seq;
    }
  }
}

// ---- the end --------------------------------------------------------------------------

// Every answer 0, no hook, and manual level-2 updates of the top until a round sends
// no request and changes no block's words (at most ten rounds).
bool Model::Settle() {
  for (const auto& [f, h] : scripted_) vxsib::SetResult(f, h, 0);
  for (const auto& [f, h] : keyed_) vxsib::SetKeyedAnswer(f, h, 0);
  vxsib::SetUnapplied(0);
  hooksOn_ = false;
  auto words = [&] {
    std::vector<int64_t> w;
    for (const MBlock& b : blocks_) {
      int st = -1, pa = -1;
      if (Live(b)) ReadWords(b.h, &st, &pa), w.push_back(st), w.push_back(pa);
    }
    for (const MGlobal& g : globals_)
      if (g.linked) w.push_back(g.Flag());
    return w;
  };
  for (int round = 0; round < 10; ++round) {
    const std::vector<int64_t> before = words();
    const uint64_t clock = clock_;
    sendsInRound_ = 0;
    int64_t rc = -1;
    Guarded("settling update", [&] { rc = kxHier_CntrEOUpdateMan(0, 0, 2, 1); });
    AfterBlocksWent();
    if (log_) {
      std::ostringstream w;
      w << "answered " << rc << ":";
      for (const MBlock& b : blocks_) {
        int st = -1, pa = -1;
        if (Live(b)) ReadWords(b.h, &st, &pa), w << " " << b.name << "(" << st << "," << pa << ")";
      }
      Log(w.str());
    }
    if (words() == before && sendsInRound_ == 0) return true;
    (void)clock;
  }
  return false;
}

// Each block's end. Blocks whose header the engine freed, and blocks of a deleted
// container, are left out: nothing is sent for them once they went (OnCall checks
// that), and the form may still hold them. A block removed by kxHier_RemoveItem
// is gone: the form does not hold it (or its standing is unknown, after a failure).
// Every other block:
//  1. is settled: pending action 0 and a state no manual level-2 update moves with
//     every answer 0 (0, 1, 3, 4, 8, 11, 12, 13, 14, 15);
//  2. reads what the form holds: 0 and 1 out, 3, 4, 14 and 15 in, 8 excluded, 13
//     excluded (or out: the tables record an exclusion asked of a block waiting to
//     be added as 13 with nothing sent), 11 and 12 unknown; a block whose standing
//     the form does not know (after a failure) agrees with any of them;
//  3. ends as the engine's last request asks (Settled() of the words the marking
//     tables made of it), unless an answer came after that request (an answer
//     comes when its call returns, after the marks made from inside the call):
//     after "try later" (15 and up) it is parked in 1, 4 or 8, or ends as the
//     request asks (a request pending when the answer came stays); after a failure
//     (1 to 13) it reads failed, 11 or 12, or ends as the request asks (it may be
//     sent again); after 0 or 14, as the request asks (a stream that
//     its exclusion test takes out of the EO form may end out where an exclusion
//     was asked). A stream whose
//     ends changed after its last request, a block marked while its removal from
//     the EO form was out (the removal writes its words after the mark), and a block
//     a nested operation touched while a global object's removal marked its users,
//     are left out of this rule.
void Model::CheckBlocks() {
  for (const MBlock& b : blocks_) {
    if (b.freed || b.inDeletedCntr) continue;
    const Standing d = form_.Of(b.h);
    if (b.removed) {
      if (d != Standing::kOut && d != Standing::kUnknown)
        Fail("a block removed from the hierarchy is still held", b.name + " held " + Text(d));
      continue;
    }
    if (!b.filed) continue;
    int s = 0, p = 0;
    if (!ReadWords(b.h, &s, &p)) {
      Fail("a filed block's header and item do not name each other", b.name);
      continue;
    }
    const End end = EndOf(s);
    std::ostringstream at;
    at << b.name << " (type " << b.type << ") ends (" << s << "," << p << "), form " << Text(d) << ", asked ("
       << b.askState << "," << b.askPending << ")";
    if (b.answerSeq > b.askSeq) at << ", last answer " << b.lastCode << " to its " << b.lastFunction;
    if (p != 0 || end == End::kUnsettled) {
      Fail("unsettled end state", at.str());
      continue;
    }
    bool agrees = d == Standing::kUnknown;  // the form cannot tell
    switch (end) {
      case End::kOut: agrees |= d == Standing::kOut; break;
      case End::kIn: case End::kInParked: agrees |= d == Standing::kIn; break;
      case End::kExcludedParked: agrees |= d == Standing::kExcluded; break;
      case End::kExcluded: agrees |= d == Standing::kExcluded || d == Standing::kOut; break;
      case End::kUnknown: break;
      case End::kUnsettled: break;
    }
    if (!agrees) Fail(std::string("state disagrees with the form: reads ") + Text(end) + ", form " + Text(d), at.str());
    if (b.unchecked || (b.type == 15 && b.endsChanged)) continue;
    const End asked = EndOf(Settled(b.askState, b.askPending, Leaves(b)));
    if (b.answerSeq > b.askSeq && b.lastCode >= 15) {
      if (s != 1 && s != 4 && s != 8 && end != asked)
        Fail(std::string("a try-later answer left it ") + Text(end) + ", not parked", at.str());
    } else if (b.answerSeq > b.askSeq && b.lastCode >= 1 && b.lastCode <= 13) {
      if (end != End::kUnknown && end != asked) Fail(std::string("a failure answer left it ") + Text(end), at.str());
    } else if (end != asked && !(Leaves(b) && asked == End::kExcluded && end == End::kOut)) {
      Fail(std::string("ends ") + Text(end) + " where its last request asks " + Text(asked), at.str());
    }
  }
}

// Each global object's end. A linked object able to go into the EO form reads its
// flag as the form holds it (1 in, 0 out, 3 not added: unknown or out) and as its
// last request asks: the manual update adds one whose flag is 0, so after an answer
// to its addition the flag is 1 for 0 and 3 otherwise, and without one it keeps the
// flag its last request left (0 asks for the addition: 1). A reaction that cannot go
// into the EO form reads 3 and is not held; a dropped object is not held.
void Model::CheckGlobals() {
  for (const MGlobal& g : globals_) {
    const Standing d = form_.Of(g.obj);
    if (!g.linked) {
      if (d != Standing::kOut) Fail("a dropped global object is still held", g.name + " held " + Text(d));
      continue;
    }
    const int64_t f = g.Flag();
    std::ostringstream at;
    at << g.name << " flag " << f << ", form " << Text(d) << ", flag after its last request " << g.flagAfterRequest;
    if (g.answerSeq > g.requestSeq) at << ", last answer " << g.lastCode;
    if (!g.capable) {
      if (f != 3 || d != Standing::kOut) Fail("a reaction that cannot be added", at.str());
      continue;
    }
    const bool agrees = (f == 1 && d == Standing::kIn) || (f == 0 && d == Standing::kOut) ||
                        (f == 3 && (d == Standing::kUnknown || d == Standing::kOut));
    if (!agrees) Fail("a global object's flag disagrees with the form", at.str());
    const int64_t want = g.answerSeq > g.requestSeq ? (g.lastCode == 0 ? 1 : 3)
                                                     : (g.flagAfterRequest == 0 ? 1 : g.flagAfterRequest);
    if (f != want) Fail("a global object ends other than its last request asks", at.str());
  }
}

// Each live container's structural mark (word 13, set by action 7 on the container
// or one of its blocks) is served after its last mark and reads 0 at the end. A
// call that was made and did not raise serves it as the library documents its
// stamp (word 13 = 0): smeo_conn_reprocess of its frame, an edit or addition step
// that took blocks of it, a removal from its EO form (smeo_deleteblks), and for the
// top the global objects' additions.
void Model::CheckStructural() {
  for (const MCntr& c : cntrs_) {
    if (!c.live) continue;
    const std::string name = c.parent < 0 ? std::string("top") : c.name;
    if (hier::Get(c.h, hier::cntr::kReprocess) != 0) Fail("a structural mark left set", name);
    if (c.structMark > c.structServed) Fail("a structural mark not reprocessed", name);
  }
}

std::vector<Failure> Model::Run() {
  vxs_reset();
  vxeo_reset();
  vxsib::Reset();
  kxHierStk_Init();
  DMS_GLOBAL[7] = kG;
  kxGlb_setProcModeEOSync(0, 1);
  kxGlb_setProcModeEOSync(1, 1);
  Build();
  for (const Hooked& h : kHooked) {
    const char* f = h.function;
    const bool raises = h.raises;
    vxsib::SetHook(f, [this, f, raises] { OnCall(f, raises); });
  }
  hooksOn_ = true;
  OpHooks();
  vxeo::TraceClear();
  for (int k = 8 + Pick(20); k > 0; --k) {
    RandomOperation(false);
    vxeo::TraceClear();
  }
  if (!Settle()) Fail("not settled in ten manual updates", "");
  if (log_) {
    for (const MCntr& c : cntrs_)
      std::printf("  [%u] container %s (%lld) parent %d mode %d frame %lld%s\n", seed_, c.name.c_str(),
                  static_cast<long long>(c.h), c.parent, c.mode, static_cast<long long>(c.frame), c.live ? "" : " gone");
    for (const MBlock& b : blocks_)
      std::printf("  [%u] block %s (%lld) type %d in %s%s%s%s\n", seed_, b.name.c_str(), static_cast<long long>(b.h),
                  b.type, cntrs_[b.cntr].name.c_str(), b.filed ? "" : " unfiled", b.freed ? " freed" : "",
                  b.removed ? " removed" : "");
  }
  for (const std::string& m : form_.Misfits()) Fail("misfit: " + m.substr(0, m.find(':')), m);
  CheckBlocks();
  CheckGlobals();
  CheckStructural();
  char msg[256] = {};
  if (vxs_check(msg, sizeof msg) != 0) Fail("heap check", msg);
  vxsib::Reset();
  vxeo_reset();
  return failures_;
}

TEST(EoModel, RandomSeeds) {
  const int first = EnvInt("ACP_EO_MODEL_FIRST", 1);
  const int count = EnvInt("ACP_EO_MODEL_SEEDS", 3000);
  const int print = EnvInt("ACP_EO_MODEL_PRINT", 10);
  struct Kind {
    int seeds = 0;
    uint32_t first = 0;
    std::string example;
  };
  std::map<std::string, Kind> kinds;
  int failed = 0;
  for (int k = 0; k < count; ++k) {
    const auto seed = static_cast<uint32_t>(first + k);
    std::vector<Failure> failures = Model(seed).Run();
    if (failures.empty()) continue;
    if (failed < print) {
      std::printf("seed %u failed (replay: ACP_EO_MODEL_FIRST=%u ACP_EO_MODEL_SEEDS=1 ACP_EO_MODEL_LOG=1)\n", seed,
                  seed);
      for (std::size_t i = 0; i < failures.size() && i < 6; ++i)
        std::printf("  %s: %s\n", failures[i].kind.c_str(), failures[i].detail.c_str());
    }
    ++failed;
    std::set<std::string> seen;
    for (const Failure& f : failures) {
      if (!seen.insert(f.kind).second) continue;
      Kind& kind = kinds[f.kind];
      if (kind.seeds++ == 0) kind.first = seed, kind.example = f.detail;
    }
  }
  std::ostringstream summary;
  summary << failed << " of " << count << " seeds (from " << first << ") failed";
  for (const auto& [name, kind] : kinds)
    summary << "\n  " << kind.seeds << " seeds: " << name << " (first seed " << kind.first << ": " << kind.example
            << ")";
  std::printf("%s\n", summary.str().c_str());
  EXPECT_EQ(failed, 0) << summary.str();
}

}  // namespace
}  // namespace eotest
