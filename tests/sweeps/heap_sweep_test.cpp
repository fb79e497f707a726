// Failure sweep over the engine heap: from one allocation on (or at that one
// allocation only), the heap yields no record, moved one allocation further each
// run, while scenarios build a hierarchy (containers, items, settings, collectors,
// renames, removals) and run EO updates over it. Every operation that met a refusal answers its failure
// code; nothing is left half-filed (what a walk finds, a lookup by name finds,
// and the counts agree); the heap's integrity check stays clean and every record
// made is freed again once the scenario has removed what it built (the block
// headers, the engine's own, are made before the failure is armed and kept).

#include <gtest/gtest.h>

#include <initializer_list>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "hierarchy/kxhier.h"
#include "hierarchy/kxhierupd.h"
#include "tests/support/eo_misfits.h"
#include "tests/support/heap_failures.h"

namespace {

using acptest::SweepRun;

constexpr int64_t kBlock = 1;
constexpr int64_t kStream = 15;
constexpr int64_t kContainer = -1;

// The parameter: only one allocation refused (true), or every one from it on.
class HeapSweep : public ::testing::TestWithParam<bool> {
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

// What a scenario builds under the sweep and takes apart again: the top
// container, engine block headers made before the failure is armed (kept), and
// every container and item that was filed, by name.
class Hierarchy {
 public:
  struct Cntr {
    int64_t handle = 0;
    int64_t parent = 0;  // index of the parent in cntrs_, -1 for the top
    std::string name;
    std::set<std::string> names;  // filed in it: items and containers
  };

  Hierarchy(SweepRun& run, acptest::HeapFailures& failures, std::initializer_list<std::pair<const char*, int64_t>> items)
      : run_(run), failures_(failures) {
    kxHierStk_Clear();
    vxsib::ForgetForm();  // the heap's handles of the run before are handed out again
    cntrs_.push_back({kxHier_GetTopCntr(), -1, "", {}});
    EXPECT_NE(cntrs_[0].handle, 0);
    for (const auto& [name, type] : items) headers_[name] = {NewHeader(name, type), type};
    topSettings_ = SettingsOf(cntrs_[0].handle);
    run.Arm();
  }

  int64_t Handle(int at) const { return cntrs_[at].handle; }
  const std::set<std::string>& Names(int at) const { return cntrs_[at].names; }

  // Files a container: code 0, or 1 when the heap refused (then it is not found).
  // Answers its index, -1 when refused.
  int AddContainer(int parent, const char* name) {
    int64_t c = 0, code = -99;
    bool refused = run_.Struck([&] { code = kxHier_AddHier(Handle(parent), name, 0, &c); });
    EXPECT_EQ(code, refused ? 1 : 0) << "add container " << name;
    int64_t found = 0;
    EXPECT_EQ(kxHier_FindImmItem(Handle(parent), name, kContainer, &found) != 0, code == 0) << name;
    if (code != 0) return -1;
    cntrs_[parent].names.insert(name);
    cntrs_.push_back({c, parent, name, {}});
    return static_cast<int>(cntrs_.size()) - 1;
  }

  // Files an item with its header: code 0, or 1 when the heap refused.
  void AddItem(int into, const char* name) {
    int64_t code = -99;
    const Header& h = headers_.at(name);
    bool refused = run_.Struck([&] { code = kxHier_AddBlk(Handle(into), name, h.type, h.handle); });
    EXPECT_EQ(code, refused ? 1 : 0) << "add " << name;
    if (code == 0) cntrs_[into].names.insert(name);
  }

  // The EO state of a filed item (word 8 of the item its header names).
  int64_t State(const char* name) const { return kxBlkHdr_QueryEOState(headers_.at(name).handle); }
  // An EO state set by hand, the vxsync double told what its EO form then holds.
  void SetState(const char* name, int64_t state) {
    ItemWord(name, 8) = state;
    vxsib::TellForm(static_cast<int32_t>(headers_.at(name).handle), acptest::StandingOfEOState(state));
  }
  // An EO state and a pending action.
  void Mark(const char* name, int64_t state, int64_t pending) {
    SetState(name, state);
    ItemWord(name, 9) = pending;
  }
  int64_t Pending(const char* name) { return ItemWord(name, 9); }

  void Rename(int in, const char* from, const char* to) {
    if (!cntrs_[in].names.count(from)) return;
    EXPECT_EQ(kxHier_RenItem(Handle(in), from, headers_.at(from).type, to), 0);
    headers_[to] = headers_.at(from);
    cntrs_[in].names.erase(from);
    cntrs_[in].names.insert(to);
  }

  // Word k of the item a filed header names. Not kept across a heap call.
  int64_t& ItemWord(const char* name, int64_t k) {
    int64_t header = headers_.at(name).handle;
    int64_t item = ib0[DMS_LOCATI(&header)];
    return ib0[DMS_LOCATI(&item) + k];
  }

  // Every container holds what was filed in it, found by a walk and by name.
  void ExpectFiled() const {
    for (const Cntr& c : cntrs_) {
      EXPECT_EQ(kxHier_Count(c.handle, 0, 1), static_cast<int64_t>(c.names.size())) << c.name;
      EXPECT_EQ(WalkedNames(c.handle), c.names) << c.name;
    }
  }

  // Removes everything filed, innermost containers first; a container's settings
  // record goes with it. The top keeps the settings record it was given during
  // the run.
  void TakeApart() {
    for (int at = static_cast<int>(cntrs_.size()) - 1; at >= 0; --at) {
      Cntr& c = cntrs_[at];
      for (const std::string& n : c.names) {
        auto h = headers_.find(n);
        if (h != headers_.end()) {
          EXPECT_EQ(kxHier_RemoveItem(c.handle, n.c_str(), h->second.type), 0) << n;
        }
      }
      if (c.parent < 0) continue;
      EXPECT_EQ(kxHier_RemoveItem(Handle(c.parent), c.name.c_str(), kContainer), 0) << c.name;
    }
    EXPECT_EQ(kxHier_Count(Handle(0), 0, 1), 0);
    if (SettingsOf(Handle(0)) != 0 && topSettings_ == 0) failures_.Keep(1);
    // Every request the run sent fit the EO form the vxsync double keeps.
    acptest::ExpectNoEOMisfits();
  }

 private:
  struct Header {
    int64_t handle = 0;
    int64_t type = 0;
  };
  SweepRun& run_;
  acptest::HeapFailures& failures_;
  std::vector<Cntr> cntrs_;
  std::map<std::string, Header> headers_;
  int64_t topSettings_ = 0;
};

TEST_P(HeapSweep, HierarchyBuiltAndTakenApart) {
  acptest::HeapFailures failures(GetParam());
  acptest::RunFailureSweep(failures, [&](SweepRun& run) {
    Hierarchy h(run, failures, {{"B1", kBlock}, {"B2", kBlock}, {"S1", kStream}, {"B3", kBlock}});
    int a = h.AddContainer(0, "A");
    if (a >= 0) {
      h.AddItem(a, "B1");
      h.AddItem(a, "B2");
      h.AddItem(a, "S1");
      int sub = h.AddContainer(a, "SUB");
      if (sub >= 0) h.AddItem(sub, "B3");
      int64_t t = 0;
      EXPECT_EQ(kxHier_FindItem(h.Handle(0), "A.SUB.B3", kBlock, &t) != 0, sub >= 0 && h.Names(sub).count("B3"));

      // A setting made on demand, read back.
      int64_t code = -99;
      bool refused = run.Struck([&] { code = kxHier_CntrSetMode(h.Handle(a), 1); });
      EXPECT_EQ(code, refused ? 1 : 0) << "set mode";
      if (code == 0) { EXPECT_EQ(kxHier_CntrGetMode(h.Handle(a)), 1); }

      // The stream collector hands back a list of (container, stream record)
      // pairs, records the caller frees; what the heap refused is missing from it.
      int64_t list = 0;
      kxHier_FndStreams(h.Handle(a), &list);
      if (list != 0) {
        for (int64_t k = 1; k < DMS_LENTHI(&list); k += 2) {
          int64_t rec = ib0[DMS_LOCATI(&list) + k];
          if (rec != 0) DMS_ATFREE(&rec);
        }
        DMS_ATFREE(&list);
      }
      // A rename keeps one entry under one name.
      h.Rename(a, "B2", "B9");
    }
    h.ExpectFiled();
    h.TakeApart();
  });
}

TEST_P(HeapSweep, EOUpdatesOverAHierarchyBuiltUnderTheSweep) {
  constexpr int64_t kDesignSpec = 16;  // added by a manual update in processing mode 0 only
  constexpr int64_t kType34 = 34;      // added in processing mode 1 only
  acptest::HeapFailures failures(GetParam());
  acptest::RunFailureSweep(failures, [&](SweepRun& run) {
    Hierarchy h(run, failures,
                {{"B1", kBlock}, {"S1", kStream}, {"B2", kBlock}, {"D1", kDesignSpec}, {"C1", kType34}});
    int a = h.AddContainer(0, "A");
    if (a >= 0) {
      h.AddItem(a, "B1");
      h.AddItem(a, "S1");
    }
    h.AddItem(0, "B2");
    // No processing mode is ever set: every container is in mode 0. Both blocks
    // wait to be added.
    h.AddItem(0, "D1");
    h.AddItem(0, "C1");
    const bool d1 = h.Names(0).count("D1") != 0, c1 = h.Names(0).count("C1") != 0;
    if (d1) h.SetState("D1", 2);
    if (c1) h.SetState("C1", 2);
    // B1 asks for its exclusion and B2 for EO-only work, which the automatic
    // update does unless their container goes without its settings.
    const bool b1 = a >= 0 && h.Names(a).count("B1") != 0, b2 = h.Names(0).count("B2") != 0;
    if (b1) h.Mark("B1", 3, 4);
    if (b2) h.Mark("B2", 3, 5);

    // An update answers 0, or the settings lookup's failure 1 when the heap refused
    // a container's settings record (no work of the mode is then done for it).
    auto update = [&run](const char* what, auto call) {
      int64_t code = -99;
      bool refused = run.Struck([&] { code = call(); });
      EXPECT_TRUE(code == 0 || (refused && code == 1)) << what << " update answered " << code;
      return code;
    };
    int64_t automatic = update("automatic", [] { return kxHier_CntrEOUpdate(0, 0, 1); });
    // It answers 1 exactly when a container holding blocks went without its work:
    // seen where each container that holds blocks holds the block that asked.
    const bool aHolds = a >= 0 && !h.Names(a).empty(), topHolds = b2 || d1 || c1;
    if ((!aHolds || b1) && (!topHolds || b2)) {
      const bool left = (b1 && h.Pending("B1") == 4) || (b2 && h.Pending("B2") == 5);
      EXPECT_EQ(automatic == 1, left) << "automatic update answered " << automatic;
    }
    int64_t manual = update("manual", [] { return kxHier_CntrEOUpdateMan(0, 0, 1, 1); });
    // A refused setting is never taken for mode 1, which would add C1.
    if (c1) { EXPECT_EQ(h.State("C1"), 2) << "type-34 block added in mode 0"; }
    if (d1 && manual == 0) { EXPECT_EQ(h.State("D1"), 3) << "design spec not added in mode 0"; }
    if (a >= 0) update("container", [&h, a] { return kxHier_CntrEOUpdate(h.Handle(a), 0, 1); });
    kxHier_QueryEOStatus(0, 1);
    h.ExpectFiled();
    h.TakeApart();
  });
}

INSTANTIATE_TEST_SUITE_P(Refusals, HeapSweep, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "One" : "FromThereOn"; });

}  // namespace
