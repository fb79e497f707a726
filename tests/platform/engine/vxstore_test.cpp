// The engine heap: handles, positions, zero-filled records, resizing, mixed
// records, the data blocks, the test modes and the integrity check.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <functional>
#include <new>
#include <set>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ACP_HAS_ASAN 1
#endif
#endif
#ifndef ACP_HAS_ASAN
#define ACP_HAS_ASAN 0
#endif
#if defined(__SANITIZE_ADDRESS__) || ACP_HAS_ASAN
// The address sanitizer's count of the bytes its allocator holds.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#else
#include <malloc.h>
#endif

#include "platform/engine/vxstore_alloc.h"
#include "platform/engine/vxstore.h"
#include "tests/support/handle_reuse.h"
#include "tests/support/refused_allocation.h"

namespace {

using acptest::ShortQuarantine;

// The quarantine a reset gives: VXSTORE_QUARANTINE when the run sets it to a whole
// number in range, else the default.
int64_t QuarantineOfTheRun() {
  const char* e = std::getenv("VXSTORE_QUARANTINE");
  if (!e || !*e) return VXS_HANDLE_QUARANTINE;
  char* end = nullptr;
  errno = 0;
  const long long v = std::strtoll(e, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > VXS_HANDLE_QUARANTINE) return VXS_HANDLE_QUARANTINE;
  return v;
}

// The bytes the process's heap holds.
long long BytesInUse() {
#if defined(__SANITIZE_ADDRESS__) || ACP_HAS_ASAN
  return static_cast<long long>(__sanitizer_get_current_allocated_bytes());
#else
  const struct mallinfo2 m = mallinfo2();
  return static_cast<long long>(m.uordblks + m.hblkhd);
#endif
}

class Heap : public ::testing::Test {
 protected:
  void SetUp() override { vxs_reset(); }
  void TearDown() override {
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
  static int64_t AllocI(int64_t n) {
    int64_t h = 0, i = 0;
    DMS_ALLOCI(&n, &h, &i);
    EXPECT_EQ(i, DMS_LOCATI(&h));
    return h;
  }
  static int64_t& W(int64_t h, int64_t k) { return ib0[DMS_LOCATI(&h) + k]; }
};

TEST_F(Heap, EngineRecordsExistAtStart) {
  int64_t global = VXS_GLOBAL_RECORD, param = VXS_PARAM_RECORD;
  EXPECT_NE(DMS_LOCATI(&global), 0);
  EXPECT_EQ(DMS_LENTHI(&global), VXS_GLOBAL_RECORD_WORDS);
  EXPECT_EQ(W(global, VXS_GLOBAL_RECORD_TOP), 0);
  EXPECT_NE(DMS_LOCATI(&param), 0);
  EXPECT_EQ(vxs_live_records(), 2);
  int64_t none = 0, unknown = 12345;
  EXPECT_EQ(DMS_LOCATI(&none), 0);
  EXPECT_EQ(DMS_LOCATI(&unknown), 0);
  EXPECT_EQ(DMS_LENTHI(&unknown), 0);
}

TEST_F(Heap, HandlesAreStableNonZeroAndBelow2To31) {
  ShortQuarantine q(VXS_HANDLE_QUARANTINE);
  std::set<int64_t> seen;
  std::vector<int64_t> hs;
  for (int k = 0; k < 200; ++k) {
    int64_t h = AllocI(1 + k % 7);
    EXPECT_GE(h, VXS_FIRST_HANDLE);
    EXPECT_LT(h, int64_t{1} << 31);
    EXPECT_TRUE(seen.insert(h).second);
    W(h, 0) = h * 3;
    hs.push_back(h);
  }
  for (std::size_t k = 0; k < hs.size(); k += 2) DMS_ATFREE(&hs[k]);
  for (std::size_t k = 1; k < hs.size(); k += 2) EXPECT_EQ(W(hs[k], 0), hs[k] * 3);
  for (std::size_t k = 0; k < hs.size(); k += 2) EXPECT_EQ(DMS_LOCATI(&hs[k]), 0);
  // Freed handles are not handed out again while they are in quarantine.
  int64_t h = AllocI(3);
  EXPECT_EQ(seen.count(h), 0u);
}

// A freed handle is refused (no position, no length, a second free ignored, never
// handed out) while the quarantine holds it; once enough records have been freed
// after it, it is handed out again, the oldest first, and handles stay below 2^31.
// The per-handle tables then stop growing, whatever number of records is made.
TEST_F(Heap, FreedHandlesComeBackAfterTheQuarantine) {
  const int64_t q = VXS_HANDLE_QUARANTINE;
  ShortQuarantine full(q);
  int64_t keep = AllocI(4);
  W(keep, 0) = 17;
  std::vector<int64_t> freed;  // in the order freed
  // Thousands of records made and freed: the move and guard modes would pass over
  // the whole heap for each, so these run without them (the checks after each
  // run keep the modes of the run).
  auto cycle = [&](int64_t n) {
    const unsigned modes = vxs_modes();
    vxs_set_modes(0);
    for (int64_t k = 0; k < n; ++k) {
      int64_t h = AllocI(1 + k % 5);
      EXPECT_GE(h, VXS_FIRST_HANDLE);
      EXPECT_LT(h, int64_t{1} << 31);
      DMS_ATFREE(&h);
      freed.push_back(h);
    }
    vxs_set_modes(modes);
  };
  // One handle freed, then q - 1 more: every one of them still refused.
  cycle(q);
  std::set<int64_t> distinct(freed.begin(), freed.end());
  EXPECT_EQ(distinct.size(), freed.size()) << "a handle came back inside the quarantine";
  const int64_t first = freed.front();
  EXPECT_EQ(DMS_LOCATI(&first), 0);
  EXPECT_EQ(DMS_LENTHI(&first), 0);
  EXPECT_EQ(vxs_record_kind(first), 0);
  int64_t others[2] = {AllocI(2), AllocI(2)};  // fresh handles: the quarantine is not over yet
  for (int64_t o : others) EXPECT_EQ(distinct.count(o), 0u);
  DMS_ATFREE(&first);  // stale: ignored, and no live record is hit
  EXPECT_EQ(vxs_live_records(), 5);
  EXPECT_EQ(W(keep, 0), 17);
  for (int64_t& o : others) {
    DMS_ATFREE(&o);
    freed.push_back(o);
  }
  // Now more than q wait: the oldest comes back, then the next.
  EXPECT_EQ(AllocI(3), freed[0]);
  EXPECT_EQ(AllocI(3), freed[1]);
  EXPECT_EQ(DMS_LENTHI(&freed[0]), 3);
  // The tables hold the live records and the quarantine, not every record made.
  freed.clear();
  cycle(q);
  const int64_t slots = vxs_table_slots();
  EXPECT_LE(slots, VXS_FIRST_HANDLE + vxs_live_records() + q + 1);
  cycle(3 * q);
  EXPECT_EQ(vxs_table_slots(), slots);
  EXPECT_EQ(W(keep, 0), 17);
  vxs_reset();
  EXPECT_EQ(AllocI(1), VXS_FIRST_HANDLE);
}

// A reset gives the run's quarantine; a shortened quarantine hands a freed handle
// out again after that many more frees; a value out of range restores the default.
TEST_F(Heap, ShortenedQuarantine) {
  const int64_t was = vxs_handle_quarantine();
  EXPECT_EQ(was, QuarantineOfTheRun());
  for (int64_t q : {0, 1, 3}) {
    SCOPED_TRACE(q);
    vxs_reset();
    vxs_set_handle_quarantine(q);
    EXPECT_EQ(vxs_handle_quarantine(), q);
    std::vector<int64_t> freed;
    for (int64_t k = 0; k <= q; ++k) freed.push_back(AllocI(2));
    for (int64_t& h : freed) DMS_ATFREE(&h);
    // q + 1 wait: the oldest comes back with the next allocation.
    EXPECT_EQ(AllocI(1), freed[0]);
    EXPECT_EQ(vxs_record_kind(freed[0]), 1);
    for (std::size_t k = 1; k < freed.size(); ++k) EXPECT_EQ(DMS_LOCATI(&freed[k]), 0);
  }
  for (int64_t bad : {int64_t{-1}, int64_t{VXS_HANDLE_QUARANTINE} + 1}) {
    vxs_set_handle_quarantine(2);
    vxs_set_handle_quarantine(bad);
    EXPECT_EQ(vxs_handle_quarantine(), VXS_HANDLE_QUARANTINE) << bad;
  }
  vxs_set_handle_quarantine(was);
}

// A freed handle is nobody's connection block, nor is a new record made at it.
// A hold keeps a handle from being given to anyone while it stands, also with no
// quarantine: its holder asks whether its record was freed, and the handle comes
// back into use once the last hold on it ends. Holds nest; a hold of a handle that
// names no record reads as freed, and ending it (a hold of 0) does nothing.
TEST_F(Heap, AHandleFreedWhileHeldIsGivenToNoOneUntilItsHoldsEnd) {
  ShortQuarantine q(0);
  for (int holds : {1, 2}) {
    SCOPED_TRACE(holds);
    int64_t h = AllocI(4);
    std::vector<int64_t> held;
    for (int k = 0; k < holds; ++k) held.push_back(DMS_HOLDH(&h));
    for (int64_t hold : held) EXPECT_EQ(DMS_HFREED(&hold), 0);
    int64_t gone = h;
    DMS_ATFREE(&gone);
    for (int64_t hold : held) EXPECT_EQ(DMS_HFREED(&hold), 1);
    std::set<int64_t> made;
    for (int k = 0; k < 8; ++k) made.insert(AllocI(4));
    EXPECT_EQ(made.count(h), 0u) << "a held handle was given again";
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
    for (std::size_t k = 0; k < held.size(); ++k) {
      DMS_UNHOLD(&held[k]);
      EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
      if (k + 1 < held.size()) {
        EXPECT_NE(AllocI(4), h);
      }
    }
    EXPECT_EQ(AllocI(4), h) << "the last hold ended: the handle comes back";
  }
  // A record that stays reads as not freed after its hold ends too, and is freed
  // and given again as any other.
  int64_t h = AllocI(2);
  int64_t hold = DMS_HOLDH(&h);
  DMS_UNHOLD(&hold);
  DMS_ATFREE(&h);
  EXPECT_EQ(AllocI(2), h);
  int64_t none = 0, unknown = 123456;
  EXPECT_EQ(DMS_HOLDH(&none), 0);
  EXPECT_EQ(DMS_HOLDH(&unknown), 0);
  int64_t zero = 0;
  EXPECT_EQ(DMS_HFREED(&zero), 1);
  DMS_UNHOLD(&zero);
}

TEST_F(Heap, FreedRecordsLeaveTheConnectionBlockSets) {
  ShortQuarantine q(0);
  int64_t h = AllocI(4);
  vxs_add_connection_block(1, h);
  vxs_add_connection_block(2, h);
  ASSERT_EQ(DMS_ISCNNB(&h), 1);
  ASSERT_EQ(DMS_ISCNNB2(&h), 1);
  DMS_ATFREE(&h);
  EXPECT_EQ(DMS_ISCNNB(&h), 0);
  EXPECT_EQ(DMS_ISCNNB2(&h), 0);
  int64_t again = AllocI(4);
  ASSERT_EQ(again, h);
  EXPECT_EQ(DMS_ISCNNB(&again), 0);
  EXPECT_EQ(DMS_ISCNNB2(&again), 0);
}

TEST_F(Heap, NewAndGrownWordsReadZeroAndContentsSurviveResize) {
  int64_t h = AllocI(4);
  for (int k = 0; k < 4; ++k) EXPECT_EQ(W(h, k), 0);
  for (int k = 0; k < 4; ++k) W(h, k) = 100 + k;
  int64_t other = AllocI(2);  // so the record cannot grow in place
  W(other, 0) = 7;
  for (int64_t n : {10, 3, 40}) {
    int64_t idx = 0;
    DMS_RALOCI(&h, &n, &idx);
    EXPECT_EQ(idx, DMS_LOCATI(&h));
    EXPECT_EQ(DMS_LENTHI(&h), n);
    for (int64_t k = 0; k < std::min<int64_t>(n, 3); ++k) EXPECT_EQ(W(h, k), 100 + k);
  }
  for (int k = 3; k < 40; ++k) EXPECT_EQ(W(h, k), 0) << k;  // shrunk then grown: zero again
  EXPECT_EQ(W(other, 0), 7);
}

TEST_F(Heap, MixedRecords) {
  int64_t ni = 5, nr = 3, h = 0, i = 0, r = 0, aux = -1;
  DMS_ALLOCM(&ni, &nr, &h, &i, &r, &aux);
  ASSERT_NE(h, 0);
  EXPECT_EQ(aux, 0);
  EXPECT_EQ(vxs_record_kind(h), 2);
  for (int k = 0; k < 3; ++k) EXPECT_EQ(b0[r + k], 0.0);
  ib0[i + 4] = 44;
  b0[r + 2] = 2.5;
  int64_t li = 0, lr = 0;
  DMS_LENTHM(&h, &li, &lr);
  EXPECT_EQ(li, 5);
  EXPECT_EQ(lr, 3);
  EXPECT_EQ(DMS_LENTHI(&h), 5);
  ni = 9;
  nr = 6;
  DMS_RALOCM(&h, &ni, &nr, &i, &r, &aux);
  int64_t i2 = 0, r2 = 0;
  DMS_LOCATM(&h, &i2, &r2, &aux);
  EXPECT_EQ(i, i2);
  EXPECT_EQ(r, r2);
  EXPECT_EQ(ib0[i + 4], 44);
  EXPECT_EQ(b0[r + 2], 2.5);
  EXPECT_EQ(b0[r + 5], 0.0);
  EXPECT_EQ(ib0[i + 8], 0);
  DMS_ATFREE(&h);
  EXPECT_EQ(vxs_record_kind(h), 0);
  EXPECT_EQ(vxs_live_records(), 2);
}

TEST_F(Heap, MoveModeMovesEveryRecordOnEveryAllocation) {
  vxs_set_modes(VXS_MODE_MOVE);
  int64_t a = AllocI(3);
  W(a, 1) = 11;
  int64_t before = DMS_LOCATI(&a);
  int64_t* oldBase = ib0;
  int64_t* stale = &ib0[before + 1];
  int64_t b = AllocI(3);
  (void)b;
  EXPECT_TRUE(ib0 != oldBase || DMS_LOCATI(&a) != before);
  EXPECT_NE(*stale, 11);  // the old words are poisoned
  EXPECT_EQ(W(a, 1), 11);
  EXPECT_GE(vxs_counters().moves, 2);
}

TEST_F(Heap, IntegrityCheckFindsWritesPastARecord) {
  int64_t a = AllocI(3);
  AllocI(3);
  char msg[256] = {};
  EXPECT_EQ(vxs_check(msg, sizeof msg), 0);
  int64_t saved = ib0[DMS_LOCATI(&a) + 3];
  ib0[DMS_LOCATI(&a) + 3] = 0;  // the canary after a's last word
  EXPECT_NE(vxs_check(msg, sizeof msg), 0);
  EXPECT_NE(std::strstr(msg, "canary"), nullptr) << msg;
  ib0[DMS_LOCATI(&a) + 3] = saved;
  saved = ib0[DMS_LOCATI(&a) - 1];
  ib0[DMS_LOCATI(&a) - 1] = 0;  // the guard before it
  EXPECT_NE(vxs_check(msg, sizeof msg), 0);
  ib0[DMS_LOCATI(&a) - 1] = saved;
  EXPECT_EQ(vxs_check(msg, sizeof msg), 0);
}

TEST_F(Heap, IntegrityCheckFindsWritesIntoFreedRecords) {
  // Small records and large ones are listed apart when freed: both are checked,
  // and a freed span is handed out again for a record of its size.
  for (int64_t words : {4, 61, 62, 500}) {
    int64_t a = AllocI(words);
    AllocI(words);  // keeps a's span off the top of the heap
    int64_t pos = DMS_LOCATI(&a);
    DMS_ATFREE(&a);
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << words;
    int64_t saved = ib0[pos + words / 2];
    ib0[pos + words / 2] = 1;
    EXPECT_NE(vxs_check(msg, sizeof msg), 0) << words;
    EXPECT_NE(std::strstr(msg, "freed"), nullptr) << msg;
    ib0[pos + words / 2] = saved;
    if (!(vxs_modes() & VXS_MODE_MOVE)) {
      int64_t again = AllocI(words);
      EXPECT_EQ(DMS_LOCATI(&again), pos) << words;
    }
  }
}

TEST_F(Heap, ContentsSurviveGrowthOverMegabytes) {
  // Records written before the heap grows, a record grown in steps to 6 MiB and
  // records made between the steps: every word reads back where DMS_LOCATI says.
  std::vector<int64_t> small;
  auto addSmall = [&] {
    int64_t h = AllocI(10);
    for (int64_t k = 0; k < 10; ++k) W(h, k) = h * 16 + k;
    small.push_back(h);
  };
  for (int k = 0; k < 50; ++k) addSmall();
  int64_t big = AllocI(8);
  W(big, 0) = 11;
  for (int64_t n : {int64_t{1} << 14, int64_t{1} << 17, int64_t{3} << 17, int64_t{6} << 17}) {
    int64_t idx = 0;
    DMS_RALOCI(&big, &n, &idx);
    ASSERT_EQ(idx, DMS_LOCATI(&big));
    EXPECT_EQ(W(big, 0), 11);
    EXPECT_EQ(W(big, n - 1), 0);
    W(big, n - 1) = n;
    addSmall();
  }
  EXPECT_EQ(DMS_LENTHI(&big), int64_t{6} << 17);
  EXPECT_EQ(W(big, (int64_t{3} << 17) - 1), int64_t{3} << 17);
  for (int64_t h : small)
    for (int64_t k = 0; k < 10; ++k) ASSERT_EQ(W(h, k), h * 16 + k) << h;
  EXPECT_EQ(DMS_PLEX.ib, ib0);
  int64_t negative = -5;
  EXPECT_EQ(DMS_LOCATI(&negative), 0);
  DMS_ATFREE(&big);
}

TEST_F(Heap, DataBlocks) {
  EXPECT_EQ(VXS_FNAMES_ADS_OFFSET, 25856);
  EXPECT_EQ(DMS_FNAMES[VXS_FNAMES_ADS_OFFSET], '\0');
  std::memcpy(DMS_FNAMES + VXS_FNAMES_ADS_OFFSET, "case.adb", 8);
  DMS_GLOBAL[7] = 5;
  int64_t h = AllocI(2);
  EXPECT_EQ(DMS_PLEX.ib, ib0);
  EXPECT_EQ(DMS_PLEX.rb, b0);
  EXPECT_EQ(DMS_PLEX.ib[DMS_LOCATI(&h)], 0);
  vxs_reset();
  EXPECT_EQ(DMS_FNAMES[VXS_FNAMES_ADS_OFFSET], '\0');
  EXPECT_EQ(DMS_GLOBAL[7], 0);
}

TEST_F(Heap, ConnectionBlockSetsAndCounters) {
  vxs_reset_counters();
  const int64_t set1[] = {20, 21};
  vxs_set_connection_blocks(1, set1, 2);
  vxs_add_connection_block(2, 30);
  struct Row {
    int64_t h;
    int64_t one, two;
  } rows[] = {{20, 1, 0}, {21, 1, 0}, {30, 0, 1}, {0, 0, 0}, {99, 0, 0}};
  for (const Row& r : rows) {
    EXPECT_EQ(DMS_ISCNNB(&r.h), r.one) << r.h;
    EXPECT_EQ(DMS_ISCNNB2(&r.h), r.two) << r.h;
  }
  VxsCounters c = vxs_counters();
  EXPECT_EQ(c.iscnnb, 5);
  EXPECT_EQ(c.iscnnb2, 5);
  vxs_clear_connection_blocks();
  int64_t h = 20;
  EXPECT_EQ(DMS_ISCNNB(&h), 0);
}

TEST_F(Heap, FailedAllocationYieldsNoRecord) {
  vxs_fail_allocations_after(1);
  EXPECT_NE(AllocI(2), 0);
  int64_t n = 2, h = -1, i = -1;
  DMS_ALLOCI(&n, &h, &i);
  EXPECT_EQ(h, 0);
  EXPECT_EQ(i, 0);
  vxs_fail_allocations_after(-1);
  EXPECT_NE(AllocI(2), 0);
}

// A length no heap can hold, from just below the cap on spans (2^48 words, the
// record's guard and canary included) to the largest a word holds: an allocation
// yields no record and a resize raises std::bad_alloc, each with the heap as it was,
// for either part of a mixed record, while freed spans of a small and of a large size
// wait in both heaps; the heap goes on, those spans serving later records.
TEST_F(Heap, ALengthNoHeapCanHoldIsRefusedWithNothingChanged) {
  enum class Call { kAllocI, kAllocMInt, kAllocMReal, kResizeI, kResizeMInt, kResizeMReal, kResizeIToMixed };
  const struct {
    const char* what;
    Call call;
  } calls[] = {
      {"DMS_ALLOCI", Call::kAllocI},          {"DMS_ALLOCM, integer part", Call::kAllocMInt},
      {"DMS_ALLOCM, real part", Call::kAllocMReal}, {"DMS_RALOCI", Call::kResizeI},
      {"DMS_RALOCM, integer part", Call::kResizeMInt}, {"DMS_RALOCM, real part", Call::kResizeMReal},
      {"DMS_RALOCM of an integer record", Call::kResizeIToMixed},
  };
  std::vector<int64_t> lengths;
  for (int64_t n = (int64_t{1} << 48) - 8; n <= (int64_t{1} << 48) + 1; ++n) lengths.push_back(n);
  for (const int64_t n : {int64_t{1} << 61, int64_t{1} << 62, INT64_MAX - 2, INT64_MAX}) lengths.push_back(n);
  auto mixed = [](int64_t ni, int64_t nr) {
    int64_t h = 0, i = 0, r = 0;
    DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
    return h;
  };
  for (const auto& c : calls) {
    for (const int64_t n : lengths) {
      SCOPED_TRACE(std::string(c.what) + " of " + std::to_string(n) + " words");
      vxs_reset();
      // Freed spans of a small and of a large size in both heaps, each between kept
      // records; the record resized last in its heaps, so that it would grow in place.
      int64_t small = mixed(5, 5);
      mixed(1, 1);
      int64_t large = mixed(5000, 5000);
      mixed(1, 1);
      const bool mixedRecord = c.call == Call::kResizeMInt || c.call == Call::kResizeMReal;
      int64_t rec = mixedRecord ? mixed(3, 4) : AllocI(3);
      DMS_ATFREE(&small);
      DMS_ATFREE(&large);
      W(rec, 1) = 77;
      const int64_t live = vxs_live_records(), words = vxs_live_words();
      const int64_t itop = DMS_PLEX.iwords, rtop = DMS_PLEX.rwords;
      int64_t at = 0, atReal = 0;
      DMS_LOCATM(&rec, &at, &atReal, nullptr);
      int64_t h = -1, i = -1, ri = -1, one = 1, three = 3, four = 4;
      bool raised = false;
      try {
        switch (c.call) {
          case Call::kAllocI: DMS_ALLOCI(&n, &h, &i); break;
          case Call::kAllocMInt: DMS_ALLOCM(&n, &one, &h, &i, &ri, nullptr); break;
          case Call::kAllocMReal: DMS_ALLOCM(&one, &n, &h, &i, &ri, nullptr); break;
          case Call::kResizeI: DMS_RALOCI(&rec, &n, &i); break;
          case Call::kResizeMInt: DMS_RALOCM(&rec, &n, &four, &i, &ri, nullptr); break;
          case Call::kResizeMReal:
          case Call::kResizeIToMixed: DMS_RALOCM(&rec, &three, &n, &i, &ri, nullptr); break;
        }
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      const bool resize = c.call >= Call::kResizeI;
      EXPECT_EQ(raised, resize);
      if (!resize) {
        EXPECT_EQ(h, 0);
        EXPECT_EQ(i, 0);
      }
      EXPECT_EQ(vxs_live_records(), live);
      EXPECT_EQ(vxs_live_words(), words);
      EXPECT_EQ(DMS_PLEX.iwords, itop);
      EXPECT_EQ(DMS_PLEX.rwords, rtop);
      int64_t ni = 0, nr = 0, atNow = 0, atRealNow = 0;
      DMS_LENTHM(&rec, &ni, &nr);
      DMS_LOCATM(&rec, &atNow, &atRealNow, nullptr);
      EXPECT_EQ(ni, 3);
      EXPECT_EQ(nr, mixedRecord ? 4 : 0);
      EXPECT_EQ(atNow, at);
      EXPECT_EQ(atRealNow, atReal);
      EXPECT_EQ(vxs_record_kind(rec), mixedRecord ? 2 : 1);
      EXPECT_EQ(W(rec, 1), 77);
      char msg[256] = {};
      ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
      // The freed spans serve records of their sizes.
      EXPECT_NE(mixed(5, 5), 0);
      EXPECT_NE(mixed(5000, 5000), 0);
      if (vxs_modes() == 0) {
        EXPECT_EQ(DMS_PLEX.iwords, itop);
        EXPECT_EQ(DMS_PLEX.rwords, rtop);
      }
    }
  }
}

// A negative length, down to the least a word holds, asks for no words: a part of
// none is made or resized to, at each entry point, and the heap stays sound.
TEST_F(Heap, ANegativeLengthAsksForNoWords) {
  for (const int64_t n : {int64_t{-1}, -(int64_t{1} << 48) - 1, INT64_MIN}) {
    SCOPED_TRACE(std::to_string(n) + " words");
    int64_t h = 0, i = 0, r = 0, ni = -1, nr = -1, one = 1, three = 3;
    DMS_ALLOCI(&n, &h, &i);
    ASSERT_NE(h, 0);
    EXPECT_EQ(DMS_LENTHI(&h), 0);
    DMS_ATFREE(&h);
    DMS_ALLOCM(&n, &one, &h, &i, &r, nullptr);
    DMS_LENTHM(&h, &ni, &nr);
    EXPECT_EQ(ni, 0);
    EXPECT_EQ(nr, 1);
    DMS_ATFREE(&h);
    DMS_ALLOCM(&one, &n, &h, &i, &r, nullptr);
    DMS_LENTHM(&h, &ni, &nr);
    EXPECT_EQ(ni, 1);
    EXPECT_EQ(nr, 0);
    DMS_RALOCM(&h, &n, &three, &i, &r, nullptr);
    DMS_LENTHM(&h, &ni, &nr);
    EXPECT_EQ(ni, 0);
    EXPECT_EQ(nr, 3);
    DMS_RALOCM(&h, &three, &n, &i, &r, nullptr);
    DMS_LENTHM(&h, &ni, &nr);
    EXPECT_EQ(ni, 3);
    EXPECT_EQ(nr, 0);
    DMS_ATFREE(&h);
    h = AllocI(3);
    DMS_RALOCI(&h, &n, &i);
    EXPECT_EQ(DMS_LENTHI(&h), 0);
    DMS_ATFREE(&h);
    char msg[256] = {};
    ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
}

TEST_F(Heap, OneFailedAllocationAndTheNextSucceed) {
  vxs_fail_one_allocation_after(1);
  EXPECT_NE(AllocI(2), 0);
  EXPECT_EQ(AllocI(2), 0);
  EXPECT_NE(AllocI(2), 0);
  EXPECT_NE(AllocI(2), 0);
  // Persistent failures switch a single one off and back.
  vxs_fail_one_allocation_after(0);
  vxs_fail_allocations_after(0);
  EXPECT_EQ(AllocI(2), 0);
  EXPECT_EQ(AllocI(2), 0);
  vxs_fail_allocations_after(-1);
}

// A free with every allocation refused (of any library, on this thread) frees its
// record whole and allocates nothing: for integer records of small and large sizes,
// mixed ones, records grown in place and moved, and a record freed while held whose
// hold ends after, with more handles waiting than the heap's first room holds.
TEST_F(Heap, AFreeAllocatesNothing) {
  struct Row {
    const char* what;
    int64_t (*make)(int64_t k);
  } rows[] = {
      {"small integer", [](int64_t k) { return AllocI(3 + k % 5); }},
      {"large integer", [](int64_t k) { return AllocI(100 + k % 300); }},
      {"mixed",
       [](int64_t k) {
         int64_t ni = 2 + k % 4, nr = 70 + k % 9, h = 0, i = 0, r = 0;
         DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
         return h;
       }},
      {"grown",
       [](int64_t k) {
         int64_t h = AllocI(4), n = 6 + k % 90, i = 0;
         DMS_RALOCI(&h, &n, &i);
         return h;
       }},
  };
  // The guard mode's check allocates on every call, the check's own; the move mode
  // moves every record on every allocation, so it is given fewer.
  const unsigned modes = vxs_modes();
  vxs_set_modes(modes & ~VXS_MODE_GUARD);
  const int64_t count = (modes & VXS_MODE_MOVE) ? 300 : 10000;
  const int64_t live = vxs_live_records();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<int64_t> made;
    for (int64_t k = 0; k < count; ++k) made.push_back(r.make(k));
    int64_t held = made[made.size() / 2];
    int64_t hold = DMS_HOLDH(&held);
    for (int64_t& h : made) {
      acptest::RefuseAllocation(1);
      DMS_ATFREE(&h);
      ASSERT_FALSE(acptest::StopRefusing()) << "the free allocated";
      ASSERT_EQ(DMS_LOCATI(&h), 0);
    }
    acptest::RefuseAllocation(1);
    DMS_UNHOLD(&hold);
    EXPECT_FALSE(acptest::StopRefusing()) << "the end of the hold allocated";
    EXPECT_EQ(vxs_live_records(), live);
    char msg[256] = {};
    ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
  vxs_set_modes(modes);
}

// A record grown by a word a round, N = 8000 rounds, in the heap's ordinary mode:
// each round's freed span is joined with the last one, so the heap's top follows
// the record's size, not the sum of every size it had.
TEST_F(Heap, ARecordGrownAWordARoundKeepsTheTopNearItsSize) {
  enum class How { kMadeAnew, kResized, kMixedResized };
  const struct {
    const char* what;
    How how;
  } rows[] = {
      {"made anew, copied, the old one freed", How::kMadeAnew},
      {"resized (DMS_RALOCI) between records made and freed", How::kResized},
      {"both parts of a mixed record resized", How::kMixedResized},
  };
  const unsigned modes = vxs_modes();
  vxs_set_modes(0);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    vxs_set_modes(0);
    int64_t rec = 0, i = 0, r = 0, one = 1, other = 0;
    if (row.how == How::kMixedResized) {
      DMS_ALLOCM(&one, &one, &rec, &i, &r, nullptr);
    } else {
      rec = AllocI(1);
    }
    int64_t worstInt = 0, worstReal = 0;
    for (int64_t k = 2; k <= 8000; ++k) {
      switch (row.how) {
        case How::kMadeAnew: {
          int64_t grown = AllocI(k);
          std::memcpy(&ib0[DMS_LOCATI(&grown)], &ib0[DMS_LOCATI(&rec)], static_cast<std::size_t>(k - 1) * 8);
          DMS_ATFREE(&rec);
          rec = grown;
          break;
        }
        case How::kResized:
          DMS_RALOCI(&rec, &k, &i);
          DMS_ATFREE(&other);
          other = AllocI(k % 50);
          break;
        case How::kMixedResized: DMS_RALOCM(&rec, &k, &k, &i, &r, nullptr); break;
      }
      W(rec, k - 1) = k;
      worstInt = std::max(worstInt, DMS_PLEX.iwords);
      worstReal = std::max(worstReal, DMS_PLEX.rwords);
    }
    for (int64_t k = 2; k <= 8000; ++k) ASSERT_EQ(W(rec, k - 1), k);
    EXPECT_LT(worstInt, 262144) << "integer heap's top";
    EXPECT_LT(worstReal, 262144) << "real heap's top";
  }
  vxs_set_modes(modes);
}

// A resize of both parts of a record, refused at each allocation it makes (of the
// process, or a growth of either heap's words): a refusal raises std::bad_alloc with
// the record as it was, and ib0 and the data block name the heap's words as they are
// now; an unrefused one keeps the record's words.
TEST_F(Heap, AResizeRefusedPartWayLeavesTheRecordAsItWas) {
  const struct {
    const char* what;
    bool mixed;     // a mixed record, else an integer record gaining its real part
    bool atTheTop;  // else among other records
  } records[] = {
      {"integer record at the top", false, true},
      {"integer record among others", false, false},
      {"mixed record at the top", true, true},
      {"mixed record among others", true, false},
  };
  for (const auto& rec : records) {
    for (const bool growth : {false, true}) {
      for (int n = 1; n <= 4; ++n) {
        SCOPED_TRACE(std::string(rec.what) + (growth ? ", heap growth " : ", allocation ") + std::to_string(n));
        vxs_reset();
        int64_t h = 0, i = 0, r = 0, ten = 10;
        if (rec.mixed) {
          DMS_ALLOCM(&ten, &ten, &h, &i, &r, nullptr);
          for (int64_t k = 0; k < 10; ++k) b0[r + k] = 0.5 * static_cast<double>(k);
        } else {
          h = AllocI(10);
        }
        for (int64_t k = 0; k < 10; ++k) W(h, k) = 1000 + k;
        if (!rec.atTheTop) AllocI(3);
        const int64_t live = vxs_live_records(), words = vxs_live_words();
        int64_t big = int64_t{1} << 20, real = int64_t{1} << 20;
        bool raised = false;
        if (growth) {
          vxs_fail_heap_growth_after(n - 1);
        } else {
          acptest::RefuseAllocation(n);
        }
        try {
          DMS_RALOCM(&h, &big, &real, &i, &r, nullptr);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        if (!growth) acptest::StopRefusing();
        vxs_fail_heap_growth_after(-1);
        EXPECT_EQ(ib0, DMS_PLEX.ib);
        EXPECT_EQ(b0, DMS_PLEX.rb);
        int64_t ni = 0, nr = 0;
        DMS_LENTHM(&h, &ni, &nr);
        if (raised) {
          EXPECT_EQ(ni, 10);
          EXPECT_EQ(nr, rec.mixed ? 10 : 0);
          EXPECT_EQ(vxs_record_kind(h), rec.mixed ? 2 : 1);
          EXPECT_EQ(vxs_live_words(), words);
        } else {
          EXPECT_EQ(ni, big);
          EXPECT_EQ(nr, real);
          EXPECT_EQ(W(h, big - 1), 0);
        }
        EXPECT_EQ(vxs_live_records(), live);
        for (int64_t k = 0; k < 10; ++k) ASSERT_EQ(W(h, k), 1000 + k) << "word " << k;
        if (rec.mixed) {
          DMS_LOCATM(&h, &i, &r, nullptr);
          for (int64_t k = 0; k < 10; ++k) ASSERT_EQ(b0[r + k], 0.5 * static_cast<double>(k));
        }
        char msg[256] = {};
        ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
        // A growth refused at the first or second growth strikes: there are two heaps
        // to grow.
        if (growth && n <= 2) {
          EXPECT_TRUE(raised);
        }
      }
    }
  }
}

// A record made or grown where a freed span holds it, while neither heap's words can
// grow (every word they have is held, and a growth would be refused): the freed span
// serves it, as it does when memory is plenty, for a record at the top too.
TEST_F(Heap, AFreedSpanServesARecordThatFitsItWhenTheWordsCannotGrow) {
  enum class Call {
    kAlloc,
    kAllocMixed,
    kGrowInPlace,
    kGrowElsewhere,
    kGrowElsewhereTight,
    kGainRealPart,
    kGrowMixed,
    kGrowAtTheTop,
    kGrowAtTheTopInt,
    kGrowAtTheTopReal,
  };
  const struct {
    const char* what;
    Call call;
    int64_t ni, nr;  // the lengths asked of a resize
  } rows[] = {
      {"an integer record made in a freed span", Call::kAlloc, 0, 0},
      {"a mixed record made in freed spans of both heaps", Call::kAllocMixed, 0, 0},
      {"an integer record grown into the freed span after it", Call::kGrowInPlace, 150, 0},
      {"an integer record grown into a freed span elsewhere", Call::kGrowElsewhere, 300, 0},
      {"an integer record grown into a freed span too short for a move's headroom", Call::kGrowElsewhereTight, 310, 0},
      {"an integer record gaining a real part in a freed span", Call::kGainRealPart, 100, 100},
      {"a mixed record grown into the freed spans after its parts", Call::kGrowMixed, 150, 150},
      {"an integer record at the top grown into a freed span below it", Call::kGrowAtTheTop, 100, 0},
      {"a mixed record at the top, its integer part grown into a freed span below it", Call::kGrowAtTheTopInt, 100, 2},
      {"a mixed record at the top, its real part grown into a freed span below it", Call::kGrowAtTheTopReal, 2, 100},
  };
  auto make = [](bool real, int64_t n) {
    int64_t h = 0, i = 0, r = 0, none = 0;
    vxs_fail_heap_growth_after(0);
    if (real) {
      DMS_ALLOCM(&none, &n, &h, &i, &r, nullptr);
    } else {
      DMS_ALLOCI(&n, &h, &i);
    }
    vxs_fail_heap_growth_after(-1);
    return h;
  };
  // The longest record that needs no growth.
  auto longest = [&make](bool real) {
    int64_t lo = 0, hi = int64_t{1} << 24;
    while (lo < hi) {
      int64_t mid = (lo + hi + 1) / 2, t = make(real, mid);
      if (t != 0) {
        DMS_ATFREE(&t);
        lo = mid;
      } else {
        hi = mid - 1;
      }
    }
    return lo;
  };
  // Holds every word either heap has now: the real heap's first (each of its records
  // takes a few integer words too), then the integer heap's. With `room`, the words
  // of each heap were grown first, and one pad at each top leaves the least span
  // unheld: a record of two words made then ends where the words do.
  auto fillWords = [&](std::vector<int64_t>* pads, bool room) {
    if (room) {
      int64_t t = 0, i = 0, r = 0, n = 2000;
      DMS_ALLOCM(&n, &n, &t, &i, &r, nullptr);
      DMS_ATFREE(&t);
      for (const bool real : {true, false}) pads->push_back(make(real, longest(real) - 4));
      return;
    }
    for (const bool real : {true, false}) {
      for (int64_t h = make(real, 0); h != 0; h = make(real, 0)) {
        DMS_ATFREE(&h);
        pads->push_back(make(real, longest(real)));
      }
    }
  };
  const unsigned modes = vxs_modes();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    vxs_set_modes(0);
    int64_t i = 0, r = 0, n2 = 2, n100 = 100, n600 = 600, h = 0, spare = 0;
    const bool atTheTop = row.call >= Call::kGrowAtTheTop;
    // The record to grow (none to make, or made at the top once the words are
    // held), a record to free after it, a record kept.
    switch (row.call) {
      case Call::kAlloc:
      case Call::kAllocMixed: DMS_ALLOCM(&n100, &n100, &spare, &i, &r, nullptr); break;
      case Call::kGrowInPlace:
      case Call::kGainRealPart:
        h = AllocI(100);
        spare = row.call == Call::kGrowInPlace ? AllocI(100) : 0;
        if (row.call == Call::kGainRealPart) DMS_ALLOCM(&n100, &n100, &spare, &i, &r, nullptr);
        break;
      case Call::kGrowElsewhere:
        spare = AllocI(400);
        AllocI(1);
        h = AllocI(100);
        break;
      case Call::kGrowElsewhereTight:
        spare = AllocI(320);
        AllocI(1);
        h = AllocI(300);
        break;
      case Call::kGrowMixed:
        DMS_ALLOCM(&n100, &n100, &h, &i, &r, nullptr);
        DMS_ALLOCM(&n100, &n100, &spare, &i, &r, nullptr);
        break;
      case Call::kGrowAtTheTop:
      case Call::kGrowAtTheTopInt:
      case Call::kGrowAtTheTopReal: DMS_ALLOCM(&n600, &n600, &spare, &i, &r, nullptr); break;
    }
    int64_t one = 1, keep = 0;
    DMS_ALLOCM(&one, &one, &keep, &i, &r, nullptr);
    std::vector<int64_t> pads;
    fillWords(&pads, atTheTop);
    if (row.call == Call::kGrowAtTheTop) {
      h = AllocI(2);
    } else if (atTheTop) {
      DMS_ALLOCM(&n2, &n2, &h, &i, &r, nullptr);
    }
    int64_t kept = 0, keptReal = 0;
    if (h != 0) {
      DMS_LENTHM(&h, &kept, &keptReal);
      for (int64_t k = 0; k < kept; ++k) W(h, k) = 7000 + k;
      DMS_LOCATM(&h, &i, &r, nullptr);
      for (int64_t k = 0; k < keptReal; ++k) b0[r + k] = 0.25 * static_cast<double>(k);
    }
    if (atTheTop) {
      ASSERT_EQ(make(false, 0), 0) << "the integer heap's words are full";
      ASSERT_EQ(DMS_LOCATI(&h) + 3, DMS_PLEX.iwords) << "the record lies at the top";
      if (row.call != Call::kGrowAtTheTop) {
        ASSERT_EQ(r + 3, DMS_PLEX.rwords) << "the real part lies at the top";
      }
    }
    DMS_ATFREE(&spare);
    const int64_t live = vxs_live_records(), itop = DMS_PLEX.iwords, rtop = DMS_PLEX.rwords;
    vxs_fail_heap_growth_after(0);
    bool raised = false;
    int64_t made = 0, ni = row.ni, nr = row.nr;
    try {
      switch (row.call) {
        case Call::kAlloc: DMS_ALLOCI(&n100, &made, &i); break;
        case Call::kAllocMixed: DMS_ALLOCM(&n100, &n100, &made, &i, &r, nullptr); break;
        case Call::kGrowInPlace:
        case Call::kGrowElsewhere:
        case Call::kGrowElsewhereTight:
        case Call::kGrowAtTheTop: DMS_RALOCI(&h, &ni, &i); break;
        case Call::kGainRealPart:
        case Call::kGrowMixed:
        case Call::kGrowAtTheTopInt:
        case Call::kGrowAtTheTopReal: DMS_RALOCM(&h, &ni, &nr, &i, &r, nullptr); break;
      }
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    vxs_fail_heap_growth_after(-1);
    EXPECT_FALSE(raised);
    if (h == 0) {
      EXPECT_NE(made, 0);
      EXPECT_EQ(vxs_live_records(), live + 1);
    } else {
      int64_t gotInt = 0, gotReal = 0;
      DMS_LENTHM(&h, &gotInt, &gotReal);
      EXPECT_EQ(gotInt, row.ni);
      EXPECT_EQ(gotReal, row.nr);
      for (int64_t k = 0; k < kept; ++k) ASSERT_EQ(W(h, k), 7000 + k) << "word " << k;
      DMS_LOCATM(&h, &i, &r, nullptr);
      for (int64_t k = 0; k < keptReal; ++k) ASSERT_EQ(b0[r + k], 0.25 * static_cast<double>(k)) << "real " << k;
      EXPECT_EQ(vxs_live_records(), live);
    }
    EXPECT_LE(DMS_PLEX.iwords, itop) << "integer heap's top";
    EXPECT_LE(DMS_PLEX.rwords, rtop) << "real heap's top";
    char msg[256] = {};
    ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
  vxs_set_modes(modes);
}

// A make or a resize refused after one heap's words grew for it (the other heap's
// growth refused, by the system for a real part no address space holds, or by the
// test control) leaves both heaps' words in use, tops and mappings as they were,
// and the heap sound; forty small records live beside. (The old code left the
// integer heap's words grown to the size asked, for good.) In the move mode too:
// the refused call moves nothing.
TEST_F(Heap, ARefusedCallGivesBackTheWordsItGrew) {
  constexpr int64_t kInts = 1000000, kHuge = int64_t{1} << 46;  // real words the system refuses
  enum class Call { kAllocM, kResizeM, kGainReal };
  const struct {
    const char* what;
    Call call;
    int64_t ni, nr;
    int64_t growthsBefore;  // growths allowed before one is refused, -1 for none refused
  } rows[] = {
      {"DMS_ALLOCM, the real part refused by the system", Call::kAllocM, kInts, kHuge, -1},
      {"DMS_ALLOCM, the real heap's growth refused", Call::kAllocM, kInts, kInts, 1},
      {"DMS_RALOCM, the real part refused by the system", Call::kResizeM, 2 * kInts, kHuge, -1},
      {"DMS_RALOCM, the real heap's growth refused", Call::kResizeM, 2 * kInts, kInts, 1},
      {"DMS_RALOCM of an integer record, its new real part refused", Call::kGainReal, kInts, kHuge, -1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    std::vector<int64_t> small;
    int64_t one = 1, h = 0, i = 0, r = 0;
    for (int k = 0; k < 40; ++k) small.push_back(AllocI(5 + k % 7));
    int64_t rec = 0;
    if (row.call == Call::kResizeM) DMS_ALLOCM(&one, &one, &rec, &i, &r, nullptr);
    if (row.call == Call::kGainReal) rec = AllocI(1);
    small.push_back(AllocI(3));  // the record to resize lies below the top
    const VxsHeapMemory before[2] = {vxs_heap_memory(0), vxs_heap_memory(1)};
    const int64_t live = vxs_live_records(), words = vxs_live_words();
    int64_t ni = row.ni, nr = row.nr;
    vxs_fail_heap_growth_after(row.growthsBefore);
    bool raised = false;
    try {
      if (row.call == Call::kAllocM) {
        DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
      } else {
        DMS_RALOCM(&rec, &ni, &nr, &i, &r, nullptr);
      }
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    vxs_fail_heap_growth_after(-1);
    EXPECT_EQ(raised, row.call != Call::kAllocM);
    EXPECT_EQ(h, 0);
    EXPECT_EQ(vxs_live_records(), live);
    EXPECT_EQ(vxs_live_words(), words);
    EXPECT_EQ(DMS_PLEX.ib, ib0);
    EXPECT_EQ(DMS_PLEX.rb, b0);
    for (int real = 0; real <= 1; ++real) {
      SCOPED_TRACE(real ? "real heap" : "integer heap");
      const VxsHeapMemory m = vxs_heap_memory(real);
      EXPECT_EQ(m.top, before[real].top);
      EXPECT_EQ(m.inUse, before[real].inUse) << "words in use";
      EXPECT_EQ(m.mapped, before[real].mapped) << "words mapped";
      EXPECT_GE(m.maps, before[real].maps);
      EXPECT_GE(m.unmaps, before[real].unmaps);
    }
    char msg[256] = {};
    ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
}

// With the heap's words full and their growth refused, a freed span that holds the
// record asked is found wherever it lies in its size's list: one of S + 1 words freed
// first, one of S - 1 freed after it (so the list's head), then a record whose span
// is S made, or the record at the top grown to it. For S = 1001 and 5001 the two share
// a list (the old code looked at its head only, and refused); for 60 and 201 they lie
// in lists of their own.
TEST_F(Heap, AFreedSpanDeepInItsListServesWhenTheWordsCannotGrow) {
  const unsigned modes = vxs_modes();
  vxs_set_modes(0);  // the move mode packs the records, and no freed span is left
  for (const int64_t span : {int64_t{60}, int64_t{201}, int64_t{1001}, int64_t{5001}}) {
    for (const bool resize : {false, true}) {
      SCOPED_TRACE("span " + std::to_string(span) + (resize ? ", the top record grown" : ", a record made"));
      vxs_reset();
      vxs_set_modes(0);
      int64_t longer = AllocI(span + 1 - 2);
      AllocI(1);
      int64_t shorter = AllocI(span - 1 - 2);
      AllocI(1);
      const int64_t longerAt = DMS_LOCATI(&longer);
      // Every word in use held, the last four by the record to grow.
      const VxsHeapMemory m = vxs_heap_memory(0);
      const int64_t room = m.inUse - m.top - (resize ? 4 : 0);
      vxs_fail_heap_growth_after(0);
      ASSERT_NE(AllocI(room - 2), 0);
      int64_t top = resize ? AllocI(2) : 0;
      vxs_fail_heap_growth_after(-1);
      ASSERT_EQ(vxs_heap_memory(0).top, vxs_heap_memory(0).inUse) << "the words are full";
      DMS_ATFREE(&longer);
      DMS_ATFREE(&shorter);
      if (top != 0) W(top, 1) = 41;
      const int64_t live = vxs_live_records();
      vxs_fail_heap_growth_after(0);
      int64_t n = span - 2, h = 0, i = 0;
      bool raised = false;
      try {
        if (resize) {
          DMS_RALOCI(&top, &n, &i);
          h = top;
        } else {
          DMS_ALLOCI(&n, &h, &i);
        }
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      vxs_fail_heap_growth_after(-1);
      EXPECT_FALSE(raised);
      ASSERT_NE(h, 0);
      EXPECT_EQ(DMS_LENTHI(&h), span - 2);
      EXPECT_EQ(DMS_LOCATI(&h), longerAt) << "the record lies in the longer span";
      if (resize) {
        EXPECT_EQ(W(top, 1), 41);
      }
      EXPECT_EQ(vxs_live_records(), live + (resize ? 0 : 1));
      char msg[256] = {};
      ASSERT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
    }
  }
  vxs_set_modes(modes);
}

// Records of sizes never asked before, each asked once with the process's first,
// second or third allocation refused: what the heap keeps for itself (of the
// process's heap) stays as it was.
TEST_F(Heap, RefusedCreationsOfNewSizesLeaveTheHeapsOwnMemoryFlat) {
  const unsigned modes = vxs_modes();
  vxs_set_modes(0);
  auto create = [](int64_t words, int refused) {
    int64_t h = 0, i = 0;
    acptest::RefuseAllocation(refused);
    DMS_ALLOCI(&words, &h, &i);
    acptest::StopRefusing();
    DMS_ATFREE(&h);
  };
  for (int64_t k = 0; k < 300; ++k) create(64 + k, 1 + k % 3);  // the first of their kind
  const long long before = BytesInUse();
  for (int64_t k = 300; k < 12000; ++k) create(64 + k, 1 + k % 3);
  EXPECT_LT(BytesInUse() - before, 32 * 1024) << "bytes the process's heap holds";
  vxs_set_modes(modes);
}

// The pages the process holds in memory.
long long ResidentBytes() {
  long long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%lld %lld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return resident * sysconf(_SC_PAGESIZE);
}

// One record of 2 * 10^7 words made and freed (or grown and shrunk back), ten words
// of the caller's live beside the engine's: both heaps keep in use twice their top
// at most (what vxs_check walks past it) and keep mapped that and a few MiB, and
// the process gives the peak's 160 MB back. In the move mode the next allocation
// packs the records, so the rows end with one made and freed.
TEST_F(Heap, MemoryAfterAPeakFollowsTheTop) {
  constexpr int64_t kPeak = 20000000;
  constexpr int64_t kFewMiB = (int64_t{8} << 20) / 8;  // in words
  const struct {
    const char* what;
    void (*peak)();
  } rows[] = {
      {"an integer record made and freed",
       [] {
         int64_t h = AllocI(kPeak);
         DMS_ATFREE(&h);
       }},
      {"the real part of a mixed record made and freed",
       [] {
         int64_t one = 1, n = kPeak, h = 0, i = 0, r = 0;
         DMS_ALLOCM(&one, &n, &h, &i, &r, nullptr);
         DMS_ATFREE(&h);
       }},
      {"an integer record grown and shrunk back",
       [] {
         int64_t h = AllocI(10), n = kPeak, i = 0;
         DMS_RALOCI(&h, &n, &i);
         n = 10;
         DMS_RALOCI(&h, &n, &i);
         W(h, 9) = 9;
       }},
      {"both parts of a mixed record grown, the record freed",
       [] {
         int64_t one = 1, n = kPeak / 2, h = 0, i = 0, r = 0;
         DMS_ALLOCM(&one, &one, &h, &i, &r, nullptr);
         DMS_RALOCM(&h, &n, &n, &i, &r, nullptr);
         DMS_ATFREE(&h);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    const int64_t small = AllocI(10);
    W(small, 3) = 33;
    const long long before = ResidentBytes();
    row.peak();
    int64_t next = AllocI(10);
    DMS_ATFREE(&next);
    EXPECT_EQ(W(small, 3), 33);
    EXPECT_EQ(DMS_PLEX.ib, ib0);
    EXPECT_EQ(DMS_PLEX.rb, b0);
    for (int real = 0; real <= 1; ++real) {
      SCOPED_TRACE(real ? "real heap" : "integer heap");
      const VxsHeapMemory m = vxs_heap_memory(real);
      EXPECT_EQ(m.top, real ? DMS_PLEX.rwords : DMS_PLEX.iwords);
      EXPECT_LT(m.top, 1024);
      EXPECT_LE(m.inUse, std::max<int64_t>(2 * m.top, 1024)) << "words in use past the top";
      EXPECT_LE(m.mapped, 2 * m.top + kFewMiB) << "words mapped";
    }
    // The address sanitizer keeps the shadow of the peak's words: an eighth of them.
    EXPECT_LT(ResidentBytes() - before, 64ll << 20) << "bytes resident after a peak of " << kPeak * 8;
  }
}

// A heap that breathes around one size, a record of a few MiB made and freed (or
// grown and shrunk back) each round beside small ones: after the first rounds it
// neither maps nor gives back any more, whatever the rounds. A reset gives the
// peak back.
TEST_F(Heap, AHeapBreathingAroundOneSizeStopsMappingAndUnmapping) {
  constexpr int64_t kSize = 400000;
  const struct {
    const char* what;
    void (*round)(int64_t k, int64_t& kept);
  } rows[] = {
      {"an integer record made and freed",
       [](int64_t k, int64_t&) {
         int64_t h = AllocI(kSize - k % 1000);
         DMS_ATFREE(&h);
       }},
      {"a mixed record made and freed",
       [](int64_t k, int64_t&) {
         int64_t ni = kSize - k % 1000, nr = kSize + k % 1000, h = 0, i = 0, r = 0;
         DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
         DMS_ATFREE(&h);
       }},
      {"a record grown and shrunk back",
       [](int64_t k, int64_t& kept) {
         if (kept == 0) kept = AllocI(10);
         int64_t n = kSize + k % 1000, i = 0;
         DMS_RALOCI(&kept, &n, &i);
         n = 10;
         DMS_RALOCI(&kept, &n, &i);
       }},
  };
  // The move mode moves every record on every allocation: it is given fewer rounds.
  const int64_t rounds = (vxs_modes() & VXS_MODE_MOVE) ? 60 : 2000, settled = 10;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    std::vector<int64_t> small;
    int64_t kept = 0;
    VxsHeapMemory first[2] = {};
    for (int64_t k = 0; k < rounds; ++k) {
      if (k == settled) first[0] = vxs_heap_memory(0), first[1] = vxs_heap_memory(1);
      small.push_back(AllocI(5 + k % 20));
      row.round(k, kept);
      if (small.size() > 40) {
        DMS_ATFREE(&small.front());
        small.erase(small.begin());
      }
    }
    for (int real = 0; real <= 1; ++real) {
      SCOPED_TRACE(real ? "real heap" : "integer heap");
      const VxsHeapMemory m = vxs_heap_memory(real);
      EXPECT_EQ(m.maps, first[real].maps) << "mappings made or grown after the first rounds";
      EXPECT_EQ(m.unmaps, first[real].unmaps) << "give-backs after the first rounds";
      EXPECT_LE(m.inUse, std::max<int64_t>(2 * m.top, 1024)) << "words in use past the top";
    }
  }
  vxs_reset();
  for (int real = 0; real <= 1; ++real) EXPECT_LE(vxs_heap_memory(real).mapped, (int64_t{8} << 20) / 8);
}

// A heap that kept a peak while it breathed gives it back once it stops: after a
// bounded number of frees or resizes that never grow its words again, whichever
// heap's records they touch (a program past a peak of real words may free or resize
// integer records only).
TEST_F(Heap, APeakKeptWhileBreathingIsGivenBackOnceTheBreathingStops) {
  constexpr int64_t kSize = 2000000;  // well past the least mapping a heap keeps
  // Each row frees records, or only resizes one.
  for (const auto& [real, shrinks] : {std::pair{0, false}, std::pair{1, false}, std::pair{1, true}}) {
    SCOPED_TRACE(std::string(real ? "the real heap's peak" : "the integer heap's peak") +
                 (shrinks ? ", an integer part resized" : ", integer records freed"));
    vxs_reset();
    for (int k = 0; k < 4; ++k) {
      int64_t ni = 5, nr = kSize, h = 0, i = 0, r = 0;
      if (real) {
        DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
      } else {
        h = AllocI(kSize);
      }
      DMS_ATFREE(&h);
    }
    ASSERT_GE(vxs_heap_memory(real).mapped, kSize) << "the breathing keeps its peak mapped";
    // Small integer records made and freed, or one resized within its span: no growth
    // of either heap's words.
    int64_t kept = shrinks ? AllocI(5) : 0;
    for (int k = 0; k < 3 * vxalloc::SpanHeap<int64_t>::kFreesPerAge; ++k) {
      if (shrinks) {
        int64_t n = 6, i = 0;  // within its span: a resize that gives nothing back
        DMS_RALOCI(&kept, &n, &i);
        n = 5;
        DMS_RALOCI(&kept, &n, &i);
      } else {
        int64_t h = AllocI(5);
        DMS_ATFREE(&h);
      }
    }
    const VxsHeapMemory m = vxs_heap_memory(real);
    EXPECT_LT(m.mapped, kSize / 2) << "a peak kept after the breathing stopped";
    EXPECT_LE(m.inUse, std::max<int64_t>(2 * m.top, 1024));
    char msg[256] = {};
    EXPECT_EQ(vxs_check(msg, sizeof msg), 0) << msg;
  }
}

// The words in use of either heap stay within four times its top (1024 at least)
// after every call, and within twice it after a free or a shrink that brought the
// top below a quarter of them: after records made and grown at the top (a growth at
// most doubles the words), grown where they must move, shrunk, freed, and refused;
// among them a top that falls to exactly a quarter of words in use that four does
// not divide (the old code compared with the quarter rounded down and kept them),
// and a record of the top and ten words made and freed above a 200,000-word record
// after a peak.
TEST_F(Heap, TheWordsInUseStayWithinFourTimesTheTop) {
  static constexpr auto mixed = [](int64_t ni, int64_t nr) {
    int64_t h = 0, i = 0, r = 0;
    DMS_ALLOCM(&ni, &nr, &h, &i, &r, nullptr);
    return h;
  };
  static constexpr auto resize = [](int64_t h, int64_t n) {
    int64_t i = 0;
    DMS_RALOCI(&h, &n, &i);
  };
  const struct {
    const char* what;
    void (*run)(const std::function<void()>& step);
  } rows[] = {
      {"a record of the top and ten words made and freed after a peak",
       [](const std::function<void()>& step) {
         AllocI(200000);
         step();
         int64_t peak = AllocI(600000);
         step();
         DMS_ATFREE(&peak);
         step();
         int64_t t = AllocI(vxs_heap_memory(0).top + 10);
         step();
         DMS_ATFREE(&t);
         step();
       }},
      {"a top falling to a quarter of words in use that four does not divide",
       [](const std::function<void()>& step) {
         AllocI(20000);
         step();
         const VxsHeapMemory m = vxs_heap_memory(0);
         int64_t big = AllocI(3 * m.top + 1 - 2);  // the words grow to exactly the top asked
         step();
         DMS_ATFREE(&big);
         step();
       }},
      {"a record at the top shrunk, then one below it freed",
       [](const std::function<void()>& step) {
         int64_t low = AllocI(5000);
         step();
         int64_t h = AllocI(300000);
         step();
         resize(h, 10);
         step();
         resize(h, 100000);
         step();
         DMS_ATFREE(&low);
         step();
         resize(h, 3);
         step();
       }},
      {"records grown in steps at the top and where they must move",
       [](const std::function<void()>& step) {
         int64_t a = AllocI(10), b = AllocI(10);
         for (int64_t n = 20; n < 400000; n = n * 3 / 2) {
           resize(a, n);  // below b: it moves, with headroom, to the top
           step();
           resize(b, n);  // at the top, or below a: grows there or moves
           step();
         }
         DMS_ATFREE(&a);
         step();
         DMS_ATFREE(&b);
         step();
       }},
      {"mixed records made, grown and freed",
       [](const std::function<void()>& step) {
         int64_t a = mixed(100, 100000);
         step();
         int64_t b = mixed(200000, 10);
         step();
         int64_t ni = 10, nr = 400000, i = 0, r = 0;
         DMS_RALOCM(&a, &ni, &nr, &i, &r, nullptr);
         step();
         DMS_ATFREE(&a);
         step();
         DMS_ATFREE(&b);
         step();
       }},
      {"a make and a resize refused",
       [](const std::function<void()>& step) {
         int64_t a = mixed(1000, 1000);
         step();
         EXPECT_EQ(mixed(300000, int64_t{1} << 46), 0);
         step();
         int64_t ni = 300000, nr = int64_t{1} << 46, i = 0, r = 0;
         EXPECT_THROW(DMS_RALOCM(&a, &ni, &nr, &i, &r, nullptr), std::bad_alloc);
         step();
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    vxs_reset();
    int steps = 0;
    VxsHeapMemory last[2] = {vxs_heap_memory(0), vxs_heap_memory(1)};
    row.run([&] {
      ++steps;
      for (int real = 0; real <= 1; ++real) {
        const VxsHeapMemory m = vxs_heap_memory(real);
        SCOPED_TRACE(std::string(real ? "real heap" : "integer heap") + ", step " + std::to_string(steps));
        EXPECT_LE(m.inUse, std::max<int64_t>(4 * m.top, 1024)) << "top " << m.top;
        if (m.top < last[real].top && 4 * m.top < last[real].inUse) {
          EXPECT_LE(m.inUse, std::max<int64_t>(2 * m.top, 1024)) << "after the top fell below a quarter";
        }
        last[real] = m;
      }
    });
  }
}

// In the move mode, a record whose making grows the integer heap's words while the
// other buffer cannot grow to hold them (an address-space limit leaves room for the
// one growth only): the record is made and stays where it was made, the other
// buffer stays the heap's, and the counts of maps and give-backs never go back
// (the old code dropped the other buffer, and its counts with it). In a process of
// its own (the limit stays with it); not under the address sanitizer, whose shadow
// memory no such limit leaves room for.
TEST_F(Heap, MapAndGiveBackCountsNeverGoBack) {
#if defined(__SANITIZE_ADDRESS__) || ACP_HAS_ASAN
  GTEST_SKIP() << "the address sanitizer's shadow memory takes more address space than any limit here";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto body = [] {
    vxs_reset();
    vxs_set_modes(VXS_MODE_MOVE);
    int64_t n = 1000000, h = 0, i = 0;
    DMS_ALLOCI(&n, &h, &i);  // both buffers map some 8 MiB
    if (h == 0) std::_Exit(2);
    const VxsHeapMemory before = vxs_heap_memory(0);
    unsigned long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%lu", &pages) != 1) std::_Exit(3);
    std::fclose(statm);
    // Room for the words' growth by some 8 MiB, not for the other buffer's after it.
    const rlim_t limit = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (12 << 20);
    const rlimit r{limit, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(4);
    int64_t h2 = 0;
    DMS_ALLOCI(&n, &h2, &i);
    if (h2 == 0) std::_Exit(5);
    const VxsHeapMemory after = vxs_heap_memory(0);
    if (after.inUse <= before.inUse) std::_Exit(6);  // the words grew
    if (after.maps < before.maps) std::_Exit(7);
    if (after.unmaps < before.unmaps) std::_Exit(8);
    if (after.mapped < before.mapped) std::_Exit(9);  // the other buffer kept
    const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
    if (setrlimit(RLIMIT_AS, &none) != 0) std::_Exit(10);
    // The next allocation moves every record again, and the counts go on from there.
    int64_t one = 1, h3 = 0;
    DMS_ALLOCI(&one, &h3, &i);
    const VxsHeapMemory later = vxs_heap_memory(0);
    if (h3 == 0 || later.maps < after.maps || later.unmaps < after.unmaps) std::_Exit(11);
    if (ib0[DMS_LOCATI(&h2) + n - 1] == 0 && DMS_LENTHI(&h2) == n) {
      char msg[256] = {};
      std::_Exit(vxs_check(msg, sizeof msg) == 0 ? 0 : 12);
    }
    std::_Exit(13);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
#endif
}

TEST_F(Heap, ResetDropsEverything) {
  for (int k = 0; k < 10; ++k) AllocI(5);
  EXPECT_EQ(vxs_live_records(), 12);
  vxs_reset();
  EXPECT_EQ(vxs_live_records(), 2);
  EXPECT_EQ(vxs_live_words(), VXS_GLOBAL_RECORD_WORDS + VXS_PARAM_RECORD_WORDS);
}

}  // namespace
