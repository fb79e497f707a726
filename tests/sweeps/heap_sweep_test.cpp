// Failure sweep over the engine heap: from one allocation on, the heap yields no
// record, moved one allocation further each run, while scenarios build a
// hierarchy (containers, items, settings, collectors, renames, removals) and run
// EO updates over it. Every operation that met a refusal answers its failure
// code; nothing is left half-filed (what a walk finds, a lookup by name finds,
// and the counts agree); the heap's integrity check stays clean and every record
// made is freed again once the scenario has removed what it built (the block
// headers, the engine's own, are made before the failure is armed and kept).

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "tests/support/heap_failures.h"

namespace {

using acptest::SweepRun;

constexpr int64_t kBlock = 1;
constexpr int64_t kStream = 15;
constexpr int64_t kContainer = -1;

class HeapSweep : public ::testing::Test {
 protected:
  void TearDown() override { kxHierStk_Clear(); }
};

// A block header as the engine keeps one: its code position in word 5 (code at
// word 54), its name position in word 7 (name at words 56 and 57); a stream's
// name also in words 5 and 6.
int64_t NewHeader(const char* name, int64_t type) {
  int64_t n = 64, h = 0, i = 0;
  DMS_ALLOCI(&n, &h, &i);
  auto set = [h](int64_t k, int64_t v) { ib0[DMS_LOCATI(&h) + k] = v; };
  int64_t words[2] = {};
  vxeo_text_to_words(name, words, 2);
  if (type == kStream) {
    set(5, words[0]);
    set(6, words[1]);
  } else {
    set(5, 50);
  }
  set(7, 56);
  set(56, words[0]);
  set(57, words[1]);
  return h;
}

// The names a walk of a container finds, each also found by name under its type.
std::set<std::string> WalkedNames(int64_t cntr) {
  std::set<std::string> names;
  HierIter* it = nullptr;
  if (kxHier_BegNext(cntr, 0, &it) != 0) return names;
  int64_t item = 0, type = 0;
  while (kxHier_NextItem(cntr, &item, &type, &it) == 1) {
    char b[KXHIER_NAME_BUFFER] = {};
    std::string name = (type == kContainer ? kxHier_GetCntrName(item, b) : kxHier_GetName(cntr, item, b)) == 0 ? b : "?";
    name = name.substr(name.rfind('.') + 1);  // a container's name comes whole
    int64_t found = 0;
    EXPECT_NE(kxHier_FindImmItem(cntr, name.c_str(), type, &found), 0) << name << " walked but not found";
    names.insert(name);
  }
  kxHier_EndNext(cntr, &it);
  return names;
}

// The settings record of a container (word 8), 0 until first asked for.
int64_t SettingsOf(int64_t cntr) { return ib0[DMS_LOCATI(&cntr) + 8]; }

// Removes a container from its parent. Its settings record is not freed with it
// (nothing frees one); the scenario frees it, so that everything else it made is
// seen to go.
void RemoveContainer(int64_t parent, const char* name, int64_t cntr) {
  int64_t settings = SettingsOf(cntr);
  EXPECT_EQ(kxHier_RemoveItem(parent, name, kContainer), 0) << name;
  if (settings != 0) DMS_ATFREE(&settings);
}

// The top container keeps the settings record it was given during the run.
void KeepTopSettings(acptest::HeapFailures& failures, int64_t top, int64_t settingsAtArm) {
  if (SettingsOf(top) != 0 && settingsAtArm == 0) failures.Keep(1);
}

// A hierarchy built under the sweep: what was filed, by name.
struct Built {
  int64_t cntr = 0;
  std::set<std::string> names;
};

// Adds an item with the given header: code 0, or 1 when the heap refused.
void AddItem(SweepRun& run, Built& into, const char* name, int64_t type, int64_t header) {
  int64_t code = -99;
  bool refused = run.Struck([&] { code = kxHier_AddBlk(into.cntr, name, type, header); });
  EXPECT_EQ(code, refused ? 1 : 0) << "add " << name;
  if (code == 0) into.names.insert(name);
}

int64_t AddContainer(SweepRun& run, Built& parent, const char* name) {
  int64_t c = 0, code = -99;
  bool refused = run.Struck([&] { code = kxHier_AddHier(parent.cntr, name, 0, &c); });
  EXPECT_EQ(code, refused ? 1 : 0) << "add container " << name;
  int64_t found = 0;
  EXPECT_EQ(kxHier_FindImmItem(parent.cntr, name, kContainer, &found) != 0, code == 0) << name;
  if (code != 0) return 0;
  parent.names.insert(name);
  return c;
}

TEST_F(HeapSweep, HierarchyBuiltAndTakenApart) {
  acptest::HeapFailures failures;
  acptest::RunFailureSweep(failures, [&](SweepRun& run) {
    kxHierStk_Clear();
    Built top{kxHier_GetTopCntr(), {}};
    ASSERT_NE(top.cntr, 0);
    std::vector<int64_t> headers = {NewHeader("B1", kBlock), NewHeader("B2", kBlock), NewHeader("S1", kStream),
                                    NewHeader("B3", kBlock)};
    const int64_t topSettings = SettingsOf(top.cntr);
    run.Arm();

    Built a{AddContainer(run, top, "A"), {}};
    if (a.cntr) {
      AddItem(run, a, "B1", kBlock, headers[0]);
      AddItem(run, a, "B2", kBlock, headers[1]);
      AddItem(run, a, "S1", kStream, headers[2]);
      Built sub{AddContainer(run, a, "SUB"), {}};
      if (sub.cntr) AddItem(run, sub, "B3", kBlock, headers[3]);

      // A setting made on demand, read back.
      int64_t code = -99;
      bool refused = run.Struck([&] { code = kxHier_CntrSetMode(a.cntr, 1); });
      EXPECT_EQ(code, refused ? 1 : 0) << "set mode";
      if (code == 0) { EXPECT_EQ(kxHier_CntrGetMode(a.cntr), 1); }

      // The stream collector hands back a list of (container, stream record)
      // pairs, records the caller frees; what the heap refused is missing from it.
      int64_t list = 0;
      run.Struck([&] { code = kxHier_FndStreams(a.cntr, &list); });
      if (list != 0) {
        for (int64_t k = 1; k < DMS_LENTHI(&list); k += 2) {
          int64_t rec = ib0[DMS_LOCATI(&list) + k];
          if (rec != 0) DMS_ATFREE(&rec);
        }
        DMS_ATFREE(&list);
      }

      // A rename keeps one entry under one name.
      if (a.names.count("B2")) {
        EXPECT_EQ(kxHier_RenItem(a.cntr, "B2", kBlock, "B9"), 0);
        a.names.erase("B2");
        a.names.insert("B9");
      }
      EXPECT_EQ(kxHier_Count(a.cntr, 0, 1), static_cast<int64_t>(a.names.size()));
      EXPECT_EQ(WalkedNames(a.cntr), a.names);
      int64_t t = 0;
      EXPECT_EQ(kxHier_FindItem(top.cntr, "A.SUB.B3", kBlock, &t) != 0, sub.names.count("B3") == 1);

      // Taken apart again.
      if (sub.cntr) {
        for (const std::string& n : sub.names) EXPECT_EQ(kxHier_RemoveItem(sub.cntr, n.c_str(), kBlock), 0);
        RemoveContainer(a.cntr, "SUB", sub.cntr);
        a.names.erase("SUB");
      }
      for (const std::string& n : a.names)
        EXPECT_EQ(kxHier_RemoveItem(a.cntr, n.c_str(), n == "S1" ? kStream : kBlock), 0) << n;
      RemoveContainer(top.cntr, "A", a.cntr);
    }
    EXPECT_EQ(kxHier_Count(top.cntr, 0, 1), 0);
    KeepTopSettings(failures, top.cntr, topSettings);
  });
}

TEST_F(HeapSweep, EOUpdatesOverAHierarchyBuiltUnderTheSweep) {
  acptest::HeapFailures failures;
  acptest::RunFailureSweep(failures, [&](SweepRun& run) {
    kxHierStk_Clear();
    Built top{kxHier_GetTopCntr(), {}};
    ASSERT_NE(top.cntr, 0);
    std::vector<int64_t> headers = {NewHeader("B1", kBlock), NewHeader("S1", kStream), NewHeader("B2", kBlock)};
    const int64_t topSettings = SettingsOf(top.cntr);
    run.Arm();

    Built a{AddContainer(run, top, "A"), {}};
    if (a.cntr) {
      AddItem(run, a, "B1", kBlock, headers[0]);
      AddItem(run, a, "S1", kStream, headers[1]);
    }
    AddItem(run, top, "B2", kBlock, headers[2]);
    // Updates of the whole tree, automatic and manual, and of one container.
    int64_t code = -99;
    run.Struck([&] { code = kxHier_CntrEOUpdate(0, 0, 1); });
    EXPECT_EQ(code, 0) << "automatic update";
    run.Struck([&] { code = kxHier_CntrEOUpdateMan(0, 0, 1, 1); });
    EXPECT_EQ(code, 0) << "manual update";
    if (a.cntr) {
      run.Struck([&] { code = kxHier_CntrEOUpdate(a.cntr, 0, 1); });
      EXPECT_EQ(code, 0) << "update of a container";
    }
    run.Struck([&] { kxHier_QueryEOStatus(0, 1); });
    EXPECT_EQ(WalkedNames(top.cntr), top.names);

    if (a.cntr) {
      for (const std::string& n : a.names)
        EXPECT_EQ(kxHier_RemoveItem(a.cntr, n.c_str(), n == "S1" ? kStream : kBlock), 0) << n;
      RemoveContainer(top.cntr, "A", a.cntr);
    }
    if (top.names.count("B2")) { EXPECT_EQ(kxHier_RemoveItem(top.cntr, "B2", kBlock), 0); }
    EXPECT_EQ(kxHier_Count(top.cntr, 0, 1), 0);
    KeepTopSettings(failures, top.cntr, topSettings);
  });
}

}  // namespace
