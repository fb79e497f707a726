// Adds and renames with one allocation refused, into containers of the sizes around
// every growth of a container's tables: its slot table (20 slots, doubling), its
// name pool (53 entries, doubling) and its buckets (made larger past 17 and 206
// entries). Each call is whole, or answers its code with the container exactly as
// it was: its count, a lookup of the new name, a walk, the block header's link and
// the heap's live records. The call is made again with the next allocation refused
// until one runs with none refused; that one files the entry once, and deleting
// the tree then keeps just the records it filed.
//
// Refused is one allocation of any library on the test's thread (the library's
// tables and the heap's bookkeeping), one new record of the heap, or one resize
// that grows a record of the heap (a table's growth). All in one
// process: the calls that fail change nothing that a later call would miss, and a
// fresh heap is started for every size. A program of its own, since it replaces
// the global operator new.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <ostream>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "hierarchy/kxhier.h"
#include "tests/hierarchy/hier_fixture.h"
#include "tests/support/refused_allocation.h"

namespace {

constexpr int64_t kBlock = 1;
constexpr int64_t kContainer = -1;
constexpr int64_t kRaised = -2;  // the call let std::bad_alloc out

// The entry point under test: adds "NEW" to the container (a block with the given
// header, or a container), or renames its block "B0" to "NEW".
struct Form {
  const char* name;
  int64_t type;  // of the entry added or renamed
  bool rename;
  int64_t (*call)(int64_t cntr, int64_t header);
};

int64_t Len(const char* s) { return static_cast<int64_t>(std::strlen(s)); }

const Form kForms[] = {
    {"kxHier_AddBlk", kBlock, false, [](int64_t c, int64_t bh) { return kxHier_AddBlk(c, "NEW", kBlock, bh); }},
    {"KXHIER_ADDBLK_F", kBlock, false,
     [](int64_t c, int64_t bh) {
       int64_t type = kBlock;
       return KXHIER_ADDBLK_F(&c, "NEW", &type, &bh, Len("NEW"));
     }},
    {"kxHier_AddHier", kContainer, false,
     [](int64_t c, int64_t) {
       int64_t made = -5;
       return kxHier_AddHier(c, "NEW", 0, &made);
     }},
    {"KXHIER_ADDHIER_F", kContainer, false,
     [](int64_t c, int64_t) {
       int64_t owner = 0, made = -5;
       return KXHIER_ADDHIER_F(&c, "NEW", &owner, &made, Len("NEW"));
     }},
    {"nbHier_AddHier", kContainer, false,
     [](int64_t c, int64_t) {
       int64_t made = -5;
       return nbHier_AddHier(c, "NEW", 0, &made);
     }},
    {"kxHier_RenItem", kBlock, true, [](int64_t c, int64_t) { return kxHier_RenItem(c, "B0", kBlock, "NEW"); }},
};

// One refusal: armed for the n-th allocation of its kind from now on, stopped after
// the call, answering whether it struck; the code that says what it refused (1 the
// heap yielded no record for the new entry, 8 no memory otherwise), or 0 where
// either may be meant (an allocation of the heap's own bookkeeping is its refusal
// to yield a record, one of the library's is not).
struct Source {
  const char* name;
  void (*arm)(long n);
  bool (*stop)();
  int64_t code;
};

int64_t RecordsAsked() {
  VxsCounters c = vxs_counters();
  return c.alloci + c.allocm;
}
int64_t RegrowsAsked() { return vxs_counters().regrows; }

// One refusal of the heap's: armed through its control (-1 switches it off), struck
// when the heap was asked at least n times since.
template <void (*Control)(int64_t), int64_t (*Asked)()>
struct HeapRefusal {
  static inline long armedAt = 0;
  static inline int64_t askedBefore = 0;
  static void Arm(long n) {
    armedAt = n;
    askedBefore = Asked();
    Control(n - 1);
  }
  static bool Stop() {
    Control(-1);
    return Asked() - askedBefore >= armedAt;
  }
};
using RecordRefusal = HeapRefusal<vxs_fail_one_allocation_after, RecordsAsked>;
using RegrowRefusal = HeapRefusal<vxs_fail_one_regrow_after, RegrowsAsked>;

const Source kSources[] = {
    {"AnyAllocation", acptest::RefuseAllocation, acptest::StopRefusing, 0},
    {"HeapRecord", RecordRefusal::Arm, RecordRefusal::Stop, 1},
    {"HeapRegrow", RegrowRefusal::Arm, RegrowRefusal::Stop, 8},
};

void PrintTo(const Form& f, std::ostream* os) { *os << f.name; }
void PrintTo(const Source& s, std::ostream* os) { *os << s.name; }

// Entries a container holds as a call is made: each side of each growth of its
// tables, and the growth itself.
const int64_t kSizes[] = {0,  1,  16, 17, 18, 19, 20, 21,  39,  40,  41,  52,  53,  54,
                          79, 80, 81, 105, 106, 107, 159, 160, 161, 205, 206, 207, 212, 213};

// What a caller can see of the container: its entries (item records, and
// containers) by count, by a walk and by the names concerned, the new block's
// header, and the heap's records.
struct Seen {
  int64_t count = 0;
  int64_t found = 0;  // "NEW" under the form's type
  int64_t old = 0;    // "B0", a block
  int64_t link = 0;   // word 0 of the new block's header
  int64_t records = 0;
  std::vector<std::pair<int64_t, int64_t>> walk;  // item and type, in walking order
  bool operator==(const Seen& o) const {
    return count == o.count && found == o.found && old == o.old && link == o.link && records == o.records &&
           walk == o.walk;
  }
};

std::string Text(const Seen& s) {
  char b[160];
  std::snprintf(b, sizeof b, "count %lld, NEW %lld, B0 %lld, link %lld, records %lld, %zu walked",
                static_cast<long long>(s.count), static_cast<long long>(s.found), static_cast<long long>(s.old),
                static_cast<long long>(s.link), static_cast<long long>(s.records), s.walk.size());
  return b;
}

class RefusedAdd : public HierTest, public ::testing::WithParamInterface<std::tuple<Form, Source>> {
 protected:
  const Form& form() const { return std::get<0>(GetParam()); }
  const Source& source() const { return std::get<1>(GetParam()); }

  Seen Look(int64_t cntr, int64_t header) const {
    Seen s;
    s.count = kxHier_Count(cntr, 0, 1);
    int64_t ft = 0;
    s.found = nbHier_FindImmItem(cntr, "NEW", form().type, &ft);
    s.old = nbHier_FindImmItem(cntr, "B0", kBlock, &ft);
    s.link = header != 0 ? W(header, 0) : 0;
    HierIter* it = nullptr;
    EXPECT_EQ(nbHier_BegNext(cntr, 0, &it), 0);
    int64_t item = 0, type = 0;
    while (nbHier_NextItem(cntr, &item, &type, &it) == 1) s.walk.emplace_back(item, type);
    nbHier_EndNext(cntr, &it);
    s.records = vxs_live_records();
    return s;
  }

  // The call with the n-th allocation of the source refused: its code (kRaised when
  // it raised), and whether the refusal struck.
  int64_t Call(long n, int64_t cntr, int64_t header, bool* struck) const {
    int64_t code = 0;
    source().arm(n);
    try {
      code = form().call(cntr, header);
    } catch (const std::bad_alloc&) {
      code = kRaised;
    }
    *struck = source().stop();
    return code;
  }

  // Undoes a call that succeeded though an allocation was refused (one the call
  // can do without), so that the next refusal meets the same container.
  int64_t Undo(int64_t cntr) const {
    return form().rename ? nbHier_RenItem(cntr, "NEW", kBlock, "B0") : nbHier_RemoveItem(cntr, "NEW", form().type);
  }

  static bool HeapSound() {
    char msg[256] = {};
    bool sound = vxs_check(msg, sizeof msg) == 0;
    EXPECT_TRUE(sound) << msg;
    return sound;
  }

  // Sweeps the refusals over one call into a container of k entries; the first
  // fault found ends the sweep of that size.
  void Sweep(int64_t k) const {
    vxs_reset();
    vxeo_reset();
    const int64_t top = Top();
    const int64_t header = form().type == kBlock && !form().rename ? Header() : 0;
    const int64_t start = vxs_live_records();
    const int64_t a = Sub(top, "A");
    for (int64_t i = 0; i < k; ++i) ASSERT_EQ(kxHier_AddBlk(a, ("B" + std::to_string(i)).c_str(), kBlock, 0), 0);
    const Seen before = Look(a, header);

    long n = 1;
    int64_t code = 0;
    for (;; ++n) {
      ASSERT_LT(n, 200) << "refusals never ran out";
      bool struck = false;
      code = Call(n, a, header, &struck);
      ASSERT_TRUE(HeapSound()) << "allocation " << n;
      if (code == 0 && !struck) break;
      if (code == 0) {  // whole all the same
        ASSERT_EQ(Undo(a), 0);
        ASSERT_EQ(Look(a, header), before) << "allocation " << n << " refused, the call made and undone";
        continue;
      }
      ASSERT_TRUE(struck) << "answered " << code << " with nothing refused";
      ASSERT_NE(code, kRaised) << "allocation " << n << " refused: the call raised";
      // 1: the heap yielded no record for the new entry; 8: no memory otherwise.
      EXPECT_TRUE(code == 8 || (code == 1 && !form().rename)) << "allocation " << n << " refused: " << code;
      if (source().code != 0) {
        EXPECT_EQ(code, source().code) << "allocation " << n << " refused";
      }
      const Seen after = Look(a, header);
      ASSERT_EQ(after, before) << "allocation " << n << " refused, answered " << code << ":\n  now    "
                               << Text(after) << "\n  before " << Text(before);
    }

    // The call that met no refusal filed the entry once.
    const Seen done = Look(a, header);
    int64_t ft = 0;
    EXPECT_EQ(done.count, k + (form().rename ? 0 : 1));
    EXPECT_NE(done.found, 0);
    EXPECT_EQ(done.old, form().rename ? 0 : before.old);
    EXPECT_EQ(std::count(done.walk.begin(), done.walk.end(), std::make_pair(done.found, form().type)), 1);
    EXPECT_EQ(done.walk.size(), before.walk.size() + (form().rename ? 0 : 1));
    if (header != 0) {
      EXPECT_NE(done.link, 0);
    }
    EXPECT_EQ(form().call(a, header), form().rename ? 10 : 3) << "made again";
    EXPECT_EQ(nbHier_FindImmItem(a, "NEW", form().type, &ft), done.found);

    // Deleting the tree keeps the record of each entry it filed (a sub-container's
    // with its settings record), and nothing else.
    ASSERT_EQ(kxHier_DeleteHier(a), 0);
    const int64_t settingsKept = form().type == kContainer ? 1 : 0;
    EXPECT_EQ(vxs_live_records(), start + done.count + settingsKept) << "after " << n - 1 << " refusals";
  }
};

TEST_P(RefusedAdd, WholeOrNothingAtEverySize) {
  for (int64_t k : kSizes) {
    if (form().rename && k == 0) continue;  // nothing to rename
    SCOPED_TRACE("container of " + std::to_string(k));
    Sweep(k);
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<Form, Source>>& info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::get<1>(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(Sweep, RefusedAdd, ::testing::Combine(::testing::ValuesIn(kForms), ::testing::ValuesIn(kSources)),
                         CaseName);

}  // namespace
