// A process's first walk with one allocation refused (of any library, on the test's
// thread): each begin, C and Fortran-callable, answers 8 with no walk handed out, or
// begins a walk that meets every item; it lets no exception out and keeps nothing,
// and the next begin walks every item. What the walks keep for the process is made
// by its first walk, so each case runs in a process of its own, forked from this one,
// which begins no walk itself; a program of its own, since it replaces the global
// operator new. The sanitizer build's leak check runs as each case's process ends.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>

#include "hierarchy/kxhier.h"
#include "platform/engine/vxstore.h"
#include "tests/support/fresh_process_sweep.h"
#include "tests/support/refused_allocation.h"

namespace {

using acptest::kHeld;
using acptest::kNotReached;
using acptest::kWrong;
using acptest::Outcome;
using acptest::Wrong;

int64_t NewHeader() {
  int64_t words = 8, h = 0, i = 0;
  DMS_ALLOCI(&words, &h, &i);
  return h;
}

// W { B1, A { X } }: a flat walk over W meets B1 and A, a recursive one with its
// containers B1, A and X.
int64_t Tree() {
  int64_t w = 0, a = 0;
  kxHier_AddHier(kxHier_GetTopCntr(), "W", 0, &w);
  kxHier_AddBlk(w, "B1", 1, NewHeader());
  kxHier_AddHier(w, "A", 0, &a);
  kxHier_AddBlk(a, "X", 1, NewHeader());
  return w;
}

// A walk's begin, steps and end through one interface; the walk's state in a 64-bit
// cell, as the Fortran-callable forms keep it.
struct Walk {
  const char* name;
  int64_t (*begin)(int64_t cntr, int64_t* cell);
  int64_t (*step)(int64_t cntr, int64_t* cell);  // 1 with an item, 0 at the end
  int64_t (*end)(int64_t cntr, int64_t* cell);
  int64_t items;
};

template <class S>
S** Cell(int64_t* cell) {
  return reinterpret_cast<S**>(cell);
}

const Walk kWalks[] = {
    {"kxHier_BegNext", [](int64_t c, int64_t* cell) { return kxHier_BegNext(c, 0, Cell<HierIter>(cell)); },
     [](int64_t c, int64_t* cell) {
       int64_t out = 0, t = 0;
       return kxHier_NextItem(c, &out, &t, Cell<HierIter>(cell));
     },
     [](int64_t c, int64_t* cell) { return kxHier_EndNext(c, Cell<HierIter>(cell)); }, 2},
    {"nbHier_BegNext", [](int64_t c, int64_t* cell) { return nbHier_BegNext(c, 0, Cell<HierIter>(cell)); },
     [](int64_t c, int64_t* cell) {
       int64_t out = 0, t = 0;
       return nbHier_NextItem(c, &out, &t, Cell<HierIter>(cell));
     },
     [](int64_t c, int64_t* cell) { return nbHier_EndNext(c, Cell<HierIter>(cell)); }, 2},
    {"kxHier_BegRecNext",
     [](int64_t c, int64_t* cell) { return kxHier_BegRecNext(c, 0, 0, 1, Cell<HierRecIter>(cell)); },
     [](int64_t c, int64_t* cell) {
       int64_t parent = 0, out = 0, t = 0, depth = 0;
       return kxHier_RecNextItem(c, &parent, &out, &t, &depth, Cell<HierRecIter>(cell));
     },
     [](int64_t c, int64_t* cell) { return kxHier_EndRecNext(c, Cell<HierRecIter>(cell)); }, 3},
    {"nbHier_BegRecNext",
     [](int64_t c, int64_t* cell) { return nbHier_BegRecNext(c, 0, 0, 1, Cell<HierRecIter>(cell)); },
     [](int64_t c, int64_t* cell) {
       int64_t parent = 0, out = 0, t = 0, depth = 0;
       return nbHier_RecNextItem(c, &parent, &out, &t, &depth, Cell<HierRecIter>(cell));
     },
     [](int64_t c, int64_t* cell) { return nbHier_EndRecNext(c, Cell<HierRecIter>(cell)); }, 3},
    // The Fortran-callable forms answer their C function's code.
    {"KXHIER_BEGNEXT_F",
     [](int64_t c, int64_t* cell) {
       const int64_t type = 0;
       return KXHIER_BEGNEXT_F(&c, &type, cell);
     },
     [](int64_t c, int64_t* cell) {
       int64_t out = 0, t = 0;
       return KXHIER_NEXTITEM_F(&c, &out, &t, cell);
     },
     [](int64_t c, int64_t* cell) { return KXHIER_ENDNEXT_F(&c, cell); }, 2},
    {"KXHIER_BEGRECNEXT_F",
     [](int64_t c, int64_t* cell) {
       const int64_t type = 0, post = 0, with = 1;
       return KXHIER_BEGRECNEXT_F(&c, &type, &post, &with, cell);
     },
     [](int64_t c, int64_t* cell) {
       int64_t parent = 0, out = 0, t = 0, depth = 0;
       return KXHIER_RECNEXTITEM_F(&c, &parent, &out, &t, &depth, cell);
     },
     [](int64_t c, int64_t* cell) { return KXHIER_ENDRECNEXT_F(&c, cell); }, 3},
};

std::ostream& operator<<(std::ostream& os, const Walk& w) { return os << w.name; }

// Steps a begun walk to its end and ends it: whether it met every item and ended.
bool WalkedAndEnded(const Walk& w, int64_t cntr, int64_t* cell) {
  int64_t met = 0;
  while (w.step(cntr, cell) == 1) ++met;
  return met == w.items && w.end(cntr, cell) == 0 && *cell == 0;
}

// The process's first begin, with its n-th allocation refused, then the next begin.
Outcome FirstWalk(const Walk& w, long n) {
  const int64_t cntr = Tree();
  int64_t cell = -1;
  int64_t code = -1;
  acptest::RefuseAllocation(n);
  try {
    code = w.begin(cntr, &cell);
  } catch (...) {
    acptest::StopRefusing();
    return Wrong("the begin raised", n);
  }
  const bool struck = acptest::StopRefusing();
  if (code == 8) {
    if (!struck) return Wrong("8 with no allocation refused", n);
    if (cell != 0) return Wrong("a begin that answered 8 handed out a walk", n);
  } else if (code != 0) {
    return Wrong("the begin answered neither 0 nor 8", n);
  } else if (!WalkedAndEnded(w, cntr, &cell)) {
    return Wrong("the walk begun missed items or did not end", n);
  }
  cell = -1;
  if (w.begin(cntr, &cell) != 0 || !WalkedAndEnded(w, cntr, &cell)) return Wrong("the next walk", n);
  return struck ? kHeld : kNotReached;
}

class FirstWalkTest : public ::testing::TestWithParam<Walk> {};

// Refuses the 1st, 2nd, ... allocation of the begin, each in a fresh process, until
// the begin makes fewer allocations than the one refused.
TEST_P(FirstWalkTest, ARefusedAllocationAnswers8OrBeginsAndTheNextWalkMeetsEveryItem) {
  GTEST_FLAG_SET(death_test_style, "fast");  // forked: this process has begun no walk
  const Walk& w = GetParam();
  acptest::SweepInFreshProcesses([&](long n) { return FirstWalk(w, n); }, 100);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FirstWalkTest, ::testing::ValuesIn(kWalks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
