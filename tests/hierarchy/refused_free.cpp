// Calls that free heap records with one allocation refused (of any library, on the
// test's thread): a deletion, a removal with the heap's freed handles waiting in
// their thousands, and the stream collector, which frees what it cannot hand out.
// Each answers as kxhier.h says for memory that runs out, the heap's check stays
// clean, the hierarchy reads as answered, and the call made again succeeds. Each
// case runs in a process of its own, forked from this one; a program of its own,
// since it replaces the global operator new.

#include <gtest/gtest.h>

#include <cstdio>
#include <new>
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

bool HeapSound(long n) {
  char msg[256] = {};
  if (vxs_check(msg, sizeof msg) == 0) return true;
  std::fprintf(stderr, "allocation %ld refused: heap damaged: %s\n", n, msg);
  return false;
}

int64_t NewHeader() {
  int64_t words = 8, h = 0, i = 0;
  DMS_ALLOCI(&words, &h, &i);
  return h;
}

int64_t Find(int64_t cntr, const char* path, int64_t type) {
  int64_t ft = 0;
  return kxHier_FindItem(cntr, path, type, &ft);
}

// A { B1, B2, S1 (stream), S { X, S2 (stream) } } under the top.
int64_t Tree(int64_t top, const char* name = "A") {
  int64_t a = 0, s = 0;
  kxHier_AddHier(top, name, 0, &a);
  kxHier_AddBlk(a, "B1", 1, NewHeader());
  kxHier_AddBlk(a, "B2", 1, NewHeader());
  kxHier_AddBlk(a, "S1", 15, NewHeader());
  kxHier_AddHier(a, "S", 0, &s);
  kxHier_AddBlk(s, "X", 1, NewHeader());
  kxHier_AddBlk(s, "S2", 15, NewHeader());
  return a;
}

// The tree is whole: every entry is found and a lookup inside it works.
bool Whole(int64_t top) {
  return Find(top, "A", -1) != 0 && Find(top, "A.B1", 1) != 0 && Find(top, "A.B2", 1) != 0 &&
         Find(top, "A.S1", 15) != 0 && Find(top, "A.S.X", 1) != 0 && Find(top, "A.S.S2", 15) != 0;
}

// Runs a call with the n-th allocation refused: its code, or -2 when it raised
// std::bad_alloc; struck tells whether the refusal struck.
template <class Call>
int64_t Refused(long n, bool* struck, Call call) {
  int64_t code = -1;
  acptest::RefuseAllocation(n);
  try {
    code = call();
  } catch (const std::bad_alloc&) {
    code = -2;
  } catch (...) {
    code = -3;
  }
  *struck = acptest::StopRefusing();
  return code;
}

// Deletes A: 0 with A gone, or 8 with the tree whole; deleting it again works and
// gives back every record the tree held. `warm`: another container was deleted
// first, so that the heap holds freed records of the sizes the tree frees.
Outcome DeleteHier(long n, bool warm, bool fortran) {
  const int64_t top = kxHier_GetTopCntr();
  if (warm) {
    int64_t w = 0;
    kxHier_AddHier(top, "W", 0, &w);
    kxHier_AddBlk(w, "B", 1, NewHeader());
    kxHier_DeleteHier(w);
  }
  const int64_t before = vxs_live_records();
  const int64_t a = Tree(top);
  bool struck = false;
  int64_t code = Refused(n, &struck, [&] { return fortran ? KXHIER_DELETEHIER_F(&a) : kxHier_DeleteHier(a); });
  if (!HeapSound(n)) return kWrong;
  if (code == 0) {
    if (Find(top, "A", -1) != 0) return Wrong("0, and A is still filed", n);
  } else if (code == 8) {
    if (!struck) return Wrong("8 with no allocation refused", n);
    if (!Whole(top)) return Wrong("8, and the tree is not whole", n);
    if (kxHier_DeleteHier(a) != 0 || Find(top, "A", -1) != 0) return Wrong("the deletion made again", n);
  } else {
    return Wrong(code == -2 ? "the deletion raised std::bad_alloc" : "the deletion answered neither 0 nor 8", n);
  }
  if (!HeapSound(n)) return kWrong;
  // The same tree deleted with nothing refused keeps as many records.
  const int64_t kept = vxs_live_records() - before;
  const int64_t again = vxs_live_records();
  kxHier_DeleteHier(Tree(top, "R"));
  if (vxs_live_records() - again != kept) return Wrong("records kept or lost", n);
  return struck ? kHeld : kNotReached;
}

// Deletes a tree of about 10^4 records, whose frees fill the heap's queue of freed
// handles past the room it was set up with, then removes a block: the deletion
// answers 0 or 8 (the tree whole), the removal 0 or the raise kxhier.h names (the
// block still filed); made again, each works.
Outcome RemoveWithFreedHandlesWaiting(long n) {
  const int64_t top = kxHier_GetTopCntr();
  int64_t big = 0;
  kxHier_AddHier(top, "BIG", 0, &big);
  char name[16];
  for (int i = 0; i < 9000; ++i) {
    std::snprintf(name, sizeof name, "B%d", i);
    kxHier_AddBlk(big, name, 1, 0);
  }
  const int64_t a = Tree(top);
  bool struck = false;
  int64_t removed = -1;
  int64_t deleted = Refused(n, &struck, [&] {
    int64_t code = kxHier_DeleteHier(big);
    try {
      removed = kxHier_RemoveItem(a, "B1", 1);
    } catch (const std::bad_alloc&) {
      removed = -2;
    }
    return code;
  });
  if (!HeapSound(n)) return kWrong;
  if (deleted == 8) {
    if (kxHier_Count(big, 1, 1) != 9000) return Wrong("8, and the tree is not whole", n);
    if (kxHier_DeleteHier(big) != 0) return Wrong("the deletion made again", n);
  } else if (deleted != 0) {
    return Wrong(deleted == -2 ? "the deletion raised" : "the deletion answered neither 0 nor 8", n);
  }
  if (Find(top, "BIG", -1) != 0) return Wrong("the deleted tree is still filed", n);
  if (removed == -2) {  // the refusal struck the removal, which raised
    if (Find(a, "B1", 1) == 0 || !Whole(top)) return Wrong("a raise, and the tree is not whole", n);
    if (kxHier_RemoveItem(a, "B1", 1) != 0) return Wrong("the removal made again", n);
  } else if (removed != 0) {
    return Wrong("the removal answered neither 0 nor a raise", n);
  }
  if (Find(a, "B1", 1) != 0) return Wrong("the block removed is still filed", n);
  if (!HeapSound(n) || Find(a, "B2", 1) == 0) return Wrong("the rest of the tree", n);
  return struck ? kHeld : kNotReached;
}

// Collects A's streams into a new list: 1 with the whole list (A's pair and S's, A's
// stream record holding S1 and S2), or 8 with no list made and nothing kept;
// collecting again works.
Outcome FindStreams(long n) {
  const int64_t top = kxHier_GetTopCntr();
  const int64_t a = Tree(top);
  const int64_t before = vxs_live_records();
  int64_t list = 0;
  bool struck = false;
  int64_t code = Refused(n, &struck, [&] { return kxHier_FndStreams(a, &list); });
  if (!HeapSound(n)) return kWrong;
  auto whole = [&] {
    if (list == 0 || DMS_LENTHI(&list) != 4) return false;
    int64_t at = DMS_LOCATI(&list);
    int64_t rec = ib0[at + 1];
    int64_t ni = 0, nr = 0;
    DMS_LENTHM(&rec, &ni, &nr);
    return ib0[at] == a && ni == 2 && nr == 2;
  };
  if (code == 1) {
    if (!whole()) return Wrong("1, and the list is not whole", n);
  } else if (code == 8) {
    if (!struck) return Wrong("8 with no allocation refused", n);
    if (list != 0) return Wrong("8, and a list was handed out", n);
    if (vxs_live_records() != before) return Wrong("8, and records were kept", n);
    if (kxHier_FndStreams(a, &list) != 1 || !whole()) return Wrong("the collection made again", n);
  } else {
    return Wrong(code == -2 ? "the collection raised std::bad_alloc" : "the collection answered neither 1 nor 8", n);
  }
  return HeapSound(n) && Whole(top) ? (struck ? kHeld : kNotReached) : kWrong;
}

struct Case {
  const char* name;
  Outcome (*run)(long n);
};

const Case kCases[] = {
    {"DeleteHier", [](long n) { return DeleteHier(n, false, false); }},
    {"DeleteHierAfterAnother", [](long n) { return DeleteHier(n, true, false); }},
    {"DeleteHierFortran", [](long n) { return DeleteHier(n, false, true); }},
    {"DeleteHierFortranAfterAnother", [](long n) { return DeleteHier(n, true, true); }},
    {"RemoveItemWithFreedHandlesWaiting", RemoveWithFreedHandlesWaiting},
    {"FndStreams", FindStreams},
};

std::ostream& operator<<(std::ostream& os, const Case& c) { return os << c.name; }

class RefusedFreeTest : public ::testing::TestWithParam<Case> {};

// Refuses the 1st, 2nd, ... allocation of the call, each in a fresh process, until
// the call makes fewer allocations than the one refused.
TEST_P(RefusedFreeTest, AnswersAsDocumentedWithTheHeapSoundAndTheRetryWorks) {
  GTEST_FLAG_SET(death_test_style, "fast");
  acptest::SweepInFreshProcesses([&](long n) { return GetParam().run(n); }, 200);
}

INSTANTIATE_TEST_SUITE_P(Sweep, RefusedFreeTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
