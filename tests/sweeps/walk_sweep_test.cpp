// Failure sweep over the hierarchy's own allocations: one allocation of the
// library after another is refused while the engine links a block header whose
// handle the table of links has no room for yet, and while flat and recursive
// walks begin and step over a tree. A refused link answers 8 and leaves nothing
// filed or linked; a refused begin answers 8 and hands out no walk; a recursive
// step that cannot enter a sub-container answers 0, and the next step goes on
// from there, so that the walk, stepped on, meets every item. The EO stream walk
// and the EO update walk containers too: a walk of theirs that cannot begin is
// never taken for a container with nothing in it.

#include <gtest/gtest.h>

#include <iterator>
#include <map>
#include <new>
#include <ostream>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "platform/engine/eo_services.h"
#include "platform/engine/siblings/sibling_script.h"
#include "platform/engine/vxstore.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/eo_misfits.h"
#include "tests/support/failure_sweep.h"

namespace {

using acptest::SweepRun;

int64_t Word(int64_t h, int64_t k) { return ib0[DMS_LOCATI(&h) + k]; }

int64_t NewHeader(int64_t words = 8) {
  int64_t h = 0, i = 0;
  DMS_ALLOCI(&words, &h, &i);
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

// The EO stream walk over a top whose own streams come first, then those of its
// sub-containers that come in from its connection block. Under every refusal a
// begin answers 8 and hands out no walk, or begins; a step that met the refusal
// answers 0 with both outputs 0 and, taken again, goes on where it was: the walk
// gives exactly the streams of the walk without a refusal, and after its end
// call keeps no memory of the library's.
TEST(WalkSweep, EOStreamWalkUnderRefusedAllocations) {
  struct Hit {
    int64_t stream, owner;
    bool operator==(const Hit& o) const { return stream == o.stream && owner == o.owner; }
  };
  auto stream = [](int64_t cntr, const char* name, int64_t origin, int64_t other) {
    int64_t h = NewHeader();
    ib0[DMS_LOCATI(&h) + 2] = origin;
    ib0[DMS_LOCATI(&h) + 3] = other;
    kxHier_AddBlk(cntr, name, 15, h);
  };
  int64_t top = 0;
  auto build = [&] {
    vxs_reset();
    vxeo_reset();
    kxHierStk_Clear();
    top = kxHier_GetTopCntr();
    int64_t link = NewHeader(), b = NewHeader();
    kxHier_AddBlk(top, "C1", 1, link);
    kxHier_AddBlk(top, "B1", 1, b);
    vxs_add_connection_block(1, link);
    stream(top, "S1", b, b);
    stream(top, "S2", link, b);
    const char* subs[] = {"A", "E", "F"};  // E holds no stream
    for (const char* name : subs) {
      int64_t sub = 0;
      kxHier_AddHier(top, name, 0, &sub);
      if (name[0] == 'E') continue;
      int64_t inner = NewHeader();
      kxHier_AddBlk(sub, "IN", 1, inner);
      stream(sub, "X1", link, inner);
      stream(sub, "X2", inner, inner);  // stays inside: not the top's
      stream(sub, "X3", link, inner);
    }
  };
  auto walk = [&](acptest::SweepRun* run, std::vector<Hit>* out) {
    EOStreamIter* it = nullptr;
    int64_t code = -1;
    auto begin = [&] { code = kxHier_EOStream_BegNext(top, &it); };
    if (run != nullptr && run->Struck(begin)) {
      EXPECT_EQ(code, 8);
      EXPECT_EQ(it, nullptr);
      begin();
    } else if (run == nullptr) {
      begin();
    }
    EXPECT_EQ(code, 0);
    for (;;) {
      int64_t s = -1, o = -1, r = 0;
      auto step = [&] { r = kxHier_EOStream_NextItem(top, &s, &o, &it); };
      bool struck = run != nullptr ? run->Struck(step) : (step(), false);
      if (r == 1) {
        out->push_back({s, o});
        continue;
      }
      EXPECT_EQ(s, 0);
      EXPECT_EQ(o, 0);
      if (!struck) break;  // the end, or a step that found no memory: the next goes on
    }
    EXPECT_EQ(kxHier_EOStream_EndNext(top, &it), 0);
    EXPECT_EQ(it, nullptr);
  };
  build();
  std::vector<Hit> whole;
  walk(nullptr, &whole);
  ASSERT_EQ(whole.size(), 6u);  // S1, S2 of the top; X1, X3 of A and of F
  acptest::AllocFailures allocations;
  acptest::RunFailureSweep(allocations, [&](SweepRun& run) {
    build();
    std::vector<Hit> got;
    got.reserve(2 * whole.size());
    const long long before = acptest::AllocFailures::LiveBytes();
    run.Arm();
    walk(&run, &got);
    EXPECT_EQ(got, whole);
    EXPECT_EQ(acptest::AllocFailures::LiveBytes(), before) << "bytes kept after the end call";
  });
}

// A block header as the engine keeps one for the EO work: its code position in
// word 5 (code at word 54), its name position in word 7 (name at words 56 and 57).
int64_t EOHeader(const char* name) {
  int64_t h = NewHeader(64);
  int64_t words[2] = {};
  vxeo_text_to_words(name, words, 2);
  ib0[DMS_LOCATI(&h) + 5] = 50;
  ib0[DMS_LOCATI(&h) + 7] = 56;
  ib0[DMS_LOCATI(&h) + 56] = words[0];
  ib0[DMS_LOCATI(&h) + 57] = words[1];
  return h;
}

// What an EO update did: its answer, the calls of the engine's services and the
// sibling libraries, and each block's EO state and pending action after it.
struct Outcome {
  int64_t code = -99;
  std::vector<std::string> calls;
  std::vector<int64_t> words;
  bool operator==(const Outcome& o) const { return std::tie(code, calls, words) == std::tie(o.code, o.calls, o.words); }
  friend void PrintTo(const Outcome& o, std::ostream* os) {
    *os << "answer " << o.code << ", " << o.calls.size() << " calls:";
    for (const std::string& c : o.calls) *os << "\n    " << c.substr(0, 100);
  }
};

// Files block Bk in a container, notes its header and answers its item.
int64_t FileBlock(int64_t cntr, int k, std::vector<int64_t>& blocks) {
  std::string name = "B" + std::to_string(k);
  int64_t h = EOHeader(name.c_str());
  kxHier_AddBlk(cntr, name.c_str(), 1, h);
  blocks.push_back(h);
  return Word(h, 0);
}

// Files n blocks B0, B1, ... in a container, each in EO state `state`, and notes
// their headers.
void AddBlocks(int64_t cntr, int n, int64_t state, std::vector<int64_t>& blocks) {
  for (int k = 0; k < n; ++k) {
    int64_t item = FileBlock(cntr, k, blocks);
    ib0[DMS_LOCATI(&item) + 8] = state;
  }
}

// What each block asked of a manual update at level 2, by EO state and pending
// action: an add (2), an inclusion (7), an inclusion and an edit (9, or 13 with
// pending action 3), the same with the edit answered 14 (the block is taken out
// of the EO form and added again), an inclusion and a value change (10, or 13
// with pending action 2), an edit (5), a value change (6), an exclusion (3 or 4,
// pending 4) and an EO-only request (3, pending 5).
struct Role {
  int64_t state, pending;
  int32_t edit;  // what the edit answers
};
constexpr Role kRoles[] = {{2, 0, 0},  {7, 0, 0}, {9, 0, 0}, {9, 0, 14}, {10, 0, 0}, {3, 4, 0},
                           {3, 5, 0},  {5, 0, 0}, {6, 0, 0}, {13, 3, 0}, {13, 2, 0}, {4, 4, 0}};

// Files n blocks B0, B1, ... in a container, taking the roles in turn, and notes
// their headers.
void AddBlocksOfEveryStep(int64_t cntr, int n, std::vector<int64_t>& blocks) {
  vxsib::Reset();
  for (int k = 0; k < n; ++k) {
    int64_t item = FileBlock(cntr, k, blocks);
    const int64_t h = blocks.back();
    const Role& role = kRoles[static_cast<std::size_t>(k) % std::size(kRoles)];
    ib0[DMS_LOCATI(&item) + 8] = role.state;
    ib0[DMS_LOCATI(&item) + 9] = role.pending;
    vxsib::TellForm(static_cast<int32_t>(h), acptest::StandingOfEOState(role.state));
    if (role.edit != 0) vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(h), role.edit);
  }
}

// How many times the trace sends each block to each step of the EO library
// (an inclusion and an exclusion told apart by the flag of smeo_includeblks).
std::map<std::pair<std::string, int64_t>, int> SentToSteps() {
  std::map<std::pair<std::string, int64_t>, int> sent;
  for (const vxeo::TraceEntry& e : vxeo::Trace()) {
    std::string step = e.function;
    if (step == "smeo_includeblks") step += e.ints.at(2) != 0 ? " 1" : " 0";
    else if (step != "smeo_editblocks" && step != "smeo_addvelmorablks" && step != "smeo_updateblocks" &&
             step != "smeo_eoonlyblocks")
      continue;
    for (int64_t h : e.arrays.at(0)) ++sent[{step, h}];
  }
  return sent;
}

// A manual EO update at level 2 of the top over a sub-container of many blocks
// that wait for every step of the EO library, with twelve kinds of request. Under
// every refusal of the library's allocations
// the update raises std::bad_alloc, answers its failure code, or does exactly
// what the update does without a refusal: it never answers 0 having left work
// undone that a later update would do. After a refusal the next update is an
// outermost one again, and sends no block to a step that the refused update
// already sent it to: every block the refused update sent got its outcome.
TEST(WalkSweep, EOUpdateOfManyBlocksUnderRefusedAllocations) {
  constexpr int kBlocks = 60;
  std::vector<int64_t> blocks;
  auto build = [&] {
    vxs_reset();
    vxeo_reset();
    kxHierStk_Clear();
    blocks.clear();
    int64_t top = kxHier_GetTopCntr(), sub = 0, i = 0, r = 0;
    kxHier_AddHier(top, "SUB", 0, &sub);
    kxHier_GetHierOffset(top, &i, &r);
    kxHier_GetHierOffset(sub, &i, &r);
    AddBlocksOfEveryStep(sub, kBlocks, blocks);
    vxeo::TraceClear();
  };
  auto outcome = [&](int64_t code) {
    Outcome o;
    o.code = code;
    for (const vxeo::TraceEntry& e : vxeo::Trace()) {
      std::string call = e.library + "." + e.function;
      for (int64_t v : e.ints) call += " " + std::to_string(v);
      for (const std::string& t : e.texts) call += " '" + t + "'";
      for (const auto& a : e.arrays)
        for (int64_t v : a) call += " " + std::to_string(v);
      o.calls.push_back(call);
    }
    for (int64_t h : blocks) {
      int64_t item = Word(h, 0);
      o.words.push_back(Word(item, 8));
      o.words.push_back(Word(item, 9));
    }
    return o;
  };
  build();
  const Outcome whole = outcome(kxHier_CntrEOUpdateMan(0, 0, 2, 1));
  ASSERT_EQ(whole.code, 0);
  acptest::ExpectNoEOMisfits();
  const auto sentOnce = SentToSteps();
  std::set<std::string> steps;
  for (const auto& [key, n] : sentOnce) {
    ASSERT_EQ(n, 1) << key.first << " " << key.second;
    steps.insert(key.first);
  }
  ASSERT_EQ(steps.size(), 6u) << "the update sends blocks to every step";
  ASSERT_FALSE(vxeo::TraceOf("smeo_deleteblks").empty())
      << "the edits answered 14 take their blocks out of the EO form";
  // The C form lets std::bad_alloc out; the Fortran-callable form answers 1 instead.
  for (const bool fortran : {false, true}) {
    SCOPED_TRACE(fortran ? "Fortran-callable form" : "C form");
    int raised = 0, failed = 0, sentTwice = 0, requestsLost = 0;
    acptest::AllocFailures allocations;
    acptest::RunFailureSweep(
        allocations,
        [&](SweepRun& run) {
          build();
          run.Arm();
          int64_t code = -99;
          bool threw = false;
          bool struck = run.Struck([&] {
            try {
              const int64_t zero = 0, one = 1, two = 2;
              code = fortran ? KXHIER_CNTREOUPDATEMAN_F(&zero, &zero, &two, &one)
                             : kxHier_CntrEOUpdateMan(0, 0, 2, 1);
            } catch (const std::bad_alloc&) {
              threw = true;
            }
          });
          if (threw) {
            EXPECT_TRUE(struck);
            ++raised;
          } else if (code != 0) {
            EXPECT_TRUE(struck);
            EXPECT_EQ(code, 1);
            ++failed;
          } else {
            EXPECT_EQ(outcome(code), whole);
          }
          acptest::ExpectNoEOMisfits();
          if (!struck) return;  // the last run: the update met no refusal
          // The next update, without a refusal, is an outermost one, at level 2
          // as well, so that it also sends the edit or value change that a block
          // included by the refused update still has to make (state 5 or 6).
          auto sent = SentToSteps();
          vxeo::TraceClear();
          EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
          EXPECT_EQ(vxeo::TraceOf("pdf_init_defuom_c").size(), 1u);
          // It sends nothing the refused update sent: no block twice to a step.
          for (const auto& [key, n] : SentToSteps()) sent[key] += n;
          int twice = 0;
          for (const auto& [key, n] : sent) {
            if (n <= 1) continue;
            if (twice++ == 0) ADD_FAILURE() << "run " << run.Step() << ": block " << key.second << " sent " << n
                                            << " times to " << key.first;
          }
          if (twice != 0) ++sentTwice;
          // Nor is any request lost: the one update or the other sends every block
          // to every step the update without a refusal sends it to, an inclusion
          // that a refusal after the edit left unsent among them. A block whose
          // edit answered 14 is taken out of the EO form and added again, which
          // puts it back into the EO form: its inclusion is asked for no more.
          int lost = 0;
          for (const auto& [key, n] : sentOnce) {
            if (sent[key] == n) continue;
            if (key.first == "smeo_includeblks 1" &&
                vxsib::Result("smeo_editblocks", static_cast<int32_t>(key.second)) == 14)
              continue;
            if (lost++ == 0) ADD_FAILURE() << "run " << run.Step() << ": block " << key.second << " never sent to "
                                           << key.first;
          }
          if (lost != 0) ++requestsLost;
          // Nothing the refused update claimed is lost: the blocks end as after one
          // update that met no refusal. And what the two updates sent fits the EO
          // form the double was told.
          EXPECT_EQ(outcome(0).words, whole.words);
          acptest::ExpectNoEOMisfits();
        },
        acptest::SweepLimits{5000, 3, false});
    EXPECT_GT(raised + failed, 0);
    EXPECT_EQ(sentTwice, 0) << "refused runs after which the next update sent a block again";
    EXPECT_EQ(requestsLost, 0) << "refused runs that lost a request";
    if (fortran) {
      EXPECT_EQ(raised, 0);
    }
  }
}

// The reset of the EO synchronization and the search for a container by its
// frame walk a tree too. Under every refusal each raises std::bad_alloc or does
// exactly what it does without one: a walk that could not begin is never taken
// for a tree with nothing to reset, or for a frame that no container holds.
TEST(WalkSweep, ResetAndFrameSearchUnderRefusedAllocations) {
  std::vector<int64_t> blocks;
  int64_t inner = 0;
  auto build = [&] {
    vxs_reset();
    vxeo_reset();
    kxHierStk_Clear();
    blocks.clear();
    int64_t top = kxHier_GetTopCntr(), sub = 0, other = 0;
    kxHier_AddHier(top, "SUB", 0, &sub);
    kxHier_AddHier(top, "OTHER", 0, &other);
    kxHier_AddHier(sub, "INNER", 0, &inner);
    kxHier_CntrSetFrame(inner, 77);
    for (int64_t c : {top, sub, inner}) AddBlocks(c, 3, 5, blocks);  // each with an edit to make
    vxeo::TraceClear();
  };
  auto states = [&] {
    std::vector<int64_t> out;
    for (int64_t h : blocks) out.push_back(Word(Word(h, 0), 8));
    return out;
  };
  build();
  ASSERT_EQ(kxHier_FrameGetCntr(77), inner);
  vxeo::TraceClear();
  kxHier_ResetSync(0, 0);
  const std::vector<int64_t> reset = states();
  ASSERT_NE(reset, std::vector<int64_t>(blocks.size(), 5)) << "the reset moves the states";
  const std::size_t calls = vxeo::Trace().size();
  acptest::AllocFailures allocations;
  acptest::RunFailureSweep(allocations, [&](SweepRun& run) {
    build();
    run.Arm();
    int64_t found = -1;
    bool threw = false;
    bool struck = run.Struck([&] {
      try {
        found = kxHier_FrameGetCntr(77);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    EXPECT_EQ(threw, struck && found == -1);
    if (!threw) {
      EXPECT_EQ(found, inner);
    }
    threw = false;
    vxeo::TraceClear();
    struck = run.Struck([&] {
      try {
        kxHier_ResetSync(0, 0);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    });
    if (!threw) {
      EXPECT_EQ(states(), reset);
      EXPECT_EQ(vxeo::Trace().size(), calls);
    } else {
      EXPECT_TRUE(struck);
    }
  });
}

}  // namespace
