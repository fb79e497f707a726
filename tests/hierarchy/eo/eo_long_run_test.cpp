// Long runs in the configuration a program gets (recording off, no test mode):
// each family of heap, hierarchy and EO work repeated many times leaves the
// stand-in's own sizes where they were. A program may do this for days; anything
// kept per call would show here as entries, table slots, records or heap words.
#include <functional>
#include <map>
#include <ostream>
#include <string>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {
namespace {

// What the engine stand-in holds: recorded entries, per-handle table entries,
// live records and their words.
struct Sizes {
  int64_t entries, slots, records, words;
  bool operator==(const Sizes&) const = default;
};

Sizes Now() { return {vxeo_recorded_entries(), vxs_table_slots(), vxs_live_records(), vxs_live_words()}; }

std::ostream& operator<<(std::ostream& os, const Sizes& s) {
  return os << "{entries " << s.entries << ", table slots " << s.slots << ", records " << s.records << ", words "
            << s.words << "}";
}

// A container of 20 unit-operation blocks for the EO families.
struct Twenty {
  int64_t cntr = 0;
  std::vector<int64_t> blocks;
  Twenty(int64_t top, const char* name) : cntr(AddCntr(top, name)) {
    for (int k = 0; k < 20; ++k) blocks.push_back(AddBlock(cntr, ("B" + std::to_string(k)).c_str(), 1));
  }
  void Mark(int64_t state, int64_t pending) {
    for (int64_t b : blocks) {
      SetState(b, state);
      SetPending(b, pending);
    }
  }
  // Every block in the state with its pending action consumed.
  bool AllIn(int64_t state) const {
    for (int64_t b : blocks)
      if (State(b) != state || Pending(b) != 0) return false;
    return true;
  }
};

class LongRunTest : public EoTest {};

TEST_F(LongRunTest, RepeatedWorkKeepsTheStandInsSizes) {
  // What a program gets: nothing recorded, records placed once and never moved.
  vxeo_set_recording(0);
  vxs_set_modes(0);
  int64_t made = 0;    // records made by the allocation family
  int64_t cycled = 0;  // blocks filed and removed again
  int64_t subs = 0;    // sub-containers made and removed again
  Twenty added(top, "ADD"), reported(top, "AUTO"), excluded(top, "EXCL");
  // The steps the EO families ask for, counted by the doubles' hooks (which run
  // whether recording is on or not).
  std::map<std::string, int64_t> steps;
  for (const char* step : {"smeo_addvelmorablks", "smeo_includeblks"})
    vxsib::SetHook(step, [&steps, step] { ++steps[step]; });
  // Fill the quarantine of freed handles (with room for any one iteration's
  // records), so that every handle after this comes back from it.
  {
    std::vector<int64_t> spare;
    for (int k = 0; k < VXS_HANDLE_QUARANTINE + 64; ++k) spare.push_back(NewRecord(8));
    for (int64_t h : spare) DMS_ATFREE(&h);
  }

  struct Family {
    const char* name;
    int iterations;
    std::function<void()> once;
    std::function<bool()> done;  // the last iteration did its work
  };
  constexpr int kWarmUp = 100;
  constexpr int kMany = 10000;
  constexpr int kUpdates = 500;  // each some hundred stand-in calls: fewer keep the test quick
  const Family families[] = {
      {"DMS_ALLOCI + DMS_ATFREE of an 8-word record", kMany,
       [&] {
         int64_t h = NewRecord(8);
         made += h != 0;
         DMS_ATFREE(&h);
       },
       [&] { return made == kWarmUp + kMany; }},
      {"a block filed, removed and its header freed", kMany,
       [&] {
         int64_t h = AddBlock(top, "B", 1);
         const bool filed = Item(h) != 0;
         cycled += filed && kxHier_RemoveItem(top, "B", 1) == 0 && Item(h) == 0;
         DMS_ATFREE(&h);
       },
       [&] { return cycled == kWarmUp + kMany; }},
      {"a sub-container made and removed (its slot table and name hash freed)", kMany,
       [&] {
         int64_t c = 0;
         subs += kxHier_AddHier(top, "SUB", 0, &c) == 0 && kxHier_RemoveItem(top, "SUB", -1) == 0 &&
                 DMS_LOCATI(&c) == 0;
       },
       [&] { return subs == kWarmUp + kMany; }},
      {"a manual update adding 20 blocks", kUpdates,
       [&] {
         added.Mark(2, 0);
         kxHier_CntrEOUpdateMan(added.cntr, 0, 1, 1);
       },
       [&] { return added.AllIn(3) && steps["smeo_addvelmorablks"] == kWarmUp + kUpdates; }},
      {"an automatic update reporting 20 blocks", kUpdates,
       [&] {
         reported.Mark(3, 2);
         kxHier_CntrEOUpdate(reported.cntr, 0, 2);
       },
       [&] { return reported.AllIn(6); }},
      {"a manual update excluding 20 blocks", kUpdates,
       [&] {
         excluded.Mark(3, 4);
         kxHier_CntrEOUpdateMan(excluded.cntr, 0, 1, 1);
       },
       [&] { return excluded.AllIn(13) && steps["smeo_includeblks"] == kWarmUp + kUpdates; }},
  };
  for (const Family& f : families) {
    SCOPED_TRACE(f.name);
    for (int k = 0; k < kWarmUp; ++k) f.once();
    const Sizes before = Now();
    const int64_t heapTop = DMS_PLEX.iwords;
    for (int k = 0; k < f.iterations; ++k) f.once();
    EXPECT_EQ(Now(), before);
    // Freed spans are handed out again: the heap's words in use never rise.
    EXPECT_LE(DMS_PLEX.iwords, heapTop);
    EXPECT_TRUE(f.done());
  }
  EXPECT_EQ(vxeo_recorded_entries(), 0);
}

}  // namespace
}  // namespace eotest
