// Global objects in the EO form (global parameters, stream price, utilities and
// reactions): added by a manual outermost update, removed one by one, reset; and
// the custom-model global data blocks synchronized before a container's blocks.
#include <gmock/gmock.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_renewal.h"
#include "tests/support/handle_reuse.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace {

using ::testing::ElementsAre;


// Blocks that use a utility: entry size in word 0, entries from word 2.
int64_t SetUtilityBlocks(int64_t utility, const std::vector<int64_t>& blocks, int64_t entrySize) {
  int64_t size = entrySize > 0 ? entrySize : 2;
  int64_t list = NewRecord(2 + size * static_cast<int64_t>(blocks.size()));
  hier::Set(list, 0, entrySize);
  for (size_t i = 0; i < blocks.size(); ++i) hier::Set(list, 2 + size * static_cast<int64_t>(i), blocks[i]);
  hier::Set(utility, 27, list);
  return list;
}

class GlobalTest : public EoTest {
 protected:
  void SetUp() override {
    EoTest::SetUp();
    const GlobalObjects g = FileGlobalObjects(top);
    params = g.params;
    price = g.price;
    utility = g.utility;
    r300 = NewReaction("R1", 300);
    r5 = NewReaction("R5", 5);
    hier::Set(VXS_GLOBAL_RECORD, 196, r300);
    hier::Set(r300, 0, r5);
    kxHier_CntrSetFrame(top, 10);
    vxeo::TraceClear();
  }
  int64_t params = 0, price = 0, utility = 0, r300 = 0, r5 = 0;
};

TEST_F(GlobalTest, AManualOutermostUpdateAddsWhatIsNotInTheEOForm) {
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_add", "status", "event19"}),
              ElementsAre("smeo_addglobalparms", "status $GLBPARM 3", "smeo_addstreamprice", "status $TRMPRIC 3",
                          "smeo_addvelmorautils", "status U1 3", "smeo_addvelmorarxns", "event19"));
  EXPECT_EQ(Calls("smeo_addglobalparms")[0].ints, (std::vector<int64_t>{10, params}));
  EXPECT_THAT(Lists("smeo_addvelmorarxns"), ElementsAre(std::vector<int64_t>{r300}));
  auto entries = StatusEntries();
  EXPECT_EQ(entries[0].type, 103);
  EXPECT_EQ(entries[1].type, 101);
  EXPECT_EQ(entries[2].type, 9);
  EXPECT_EQ(hier::Get(params, 21), 1);
  EXPECT_EQ(hier::Get(price, 21), 1);
  EXPECT_EQ(hier::Get(utility, 28), 1);
  EXPECT_EQ(hier::Get(r300, 21), 1);
  EXPECT_EQ(hier::Get(r5, 21), 3);
  EXPECT_EQ(hier::Get(top, 12), 1);

  // Once added, a second update adds nothing.
  vxeo::TraceClear();
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_add"}), ::testing::IsEmpty());
}

TEST_F(GlobalTest, FailuresAreMarked) {
  vxsib::SetKeyedAnswer("smeo_addglobalparms", params, 4);
  vxsib::SetResult("smeo_addvelmorautils", static_cast<int32_t>(utility), 1);
  vxsib::SetResult("smeo_addvelmorarxns", static_cast<int32_t>(r300), 2);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(hier::Get(params, 21), 3);
  EXPECT_EQ(hier::Get(utility, 28), 3);
  EXPECT_EQ(hier::Get(r300, 21), 3);
  EXPECT_EQ(StatusEntries()[0].state, 12);
}

TEST_F(GlobalTest, AnAutomaticUpdateOnlyMarksReactionsThatCannotBeAdded) {
  EXPECT_EQ(kxHier_CntrEOUpdate(0, 0, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_add", "status"}), ::testing::IsEmpty());
  EXPECT_EQ(hier::Get(r5, 21), 3);
  EXPECT_EQ(hier::Get(r300, 21), 0);
  EXPECT_EQ(hier::Get(top, 12), 1);  // set by the explicit frame, untouched
}

TEST_F(GlobalTest, MissingAddFunctionsCountTheObjectsAsAdded) {
  vxeo_set_library_path((std::string(vxeo_library_path()) + "/siblings-partial").c_str());
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_EQ(hier::Get(params, 21), 1);
  EXPECT_EQ(hier::Get(utility, 28), 1);
  EXPECT_EQ(hier::Get(r300, 21), 1);
}

TEST_F(GlobalTest, DeletingAUtilityMarksItsBlocksWithoutAnUpdate) {
  int64_t b1 = AddBlock(top, "B1", 1);
  int64_t b2 = AddBlock(top, "B2", 1);
  SetUtilityBlocks(utility, {b1, b2}, 3);
  SetFlag(utility, 102, 1);
  kxGlb_delete(utility, 102);
  EXPECT_EQ(Pending(b1), 3);
  EXPECT_EQ(Pending(b2), 3);
  EXPECT_EQ(hier::Get(utility, 28), 0);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
  EXPECT_THAT(Flow(), ElementsAre("smeo_deleteblks", "status U1 5"));
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"U1"});
  EXPECT_EQ(Calls("smeo_deleteblks")[0].ints[0], 10);
  EXPECT_EQ(StatusEntries()[0].type, 9);
}

TEST_F(GlobalTest, DeletingEachKind) {
  int64_t b = AddBlock(top, "B1", 1);
  SetReactionBlocks(r300, {b}, 1);
  SetFlag(r300, 100, 1);
  kxGlb_delete(r300, 100);
  EXPECT_THAT(Flow(), ElementsAre("CleanupCustomRxn", "smeo_deleteblks"));  // no status for reactions
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"R1"});
  EXPECT_EQ(hier::Get(r300, 21), 0);
  EXPECT_EQ(Pending(b), 3);

  // A reaction named like an item of the top gets its prefix.
  AddBlock(top, "R1", 8);
  vxeo::TraceClear();
  kxGlb_delete(r300, 100);
  EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{"RXN_R1"});

  for (auto [object, kind, name] : std::vector<std::tuple<int64_t, int64_t, const char*>>{
           {price, 101, "$TRMPRIC"}, {params, 103, "$GLBPARM"}}) {
    vxeo::TraceClear();
    SetFlag(object, kind, 1);
    int64_t k = kind;
    KXGLB_DELETE_F(&object, &k);
    EXPECT_EQ(hier::Get(object, 21), 0);
    EXPECT_EQ(Calls("smeo_deleteblks")[0].texts, std::vector<std::string>{name});
    ASSERT_EQ(StatusEntries().size(), 1u);
    EXPECT_EQ(StatusEntries()[0].state, 5);
    EXPECT_EQ(StatusEntries()[0].type, kind);
  }
}

// A global object is known by its handle, never by its name: the stream price
// and the global parameters have fixed names, any object can be made again under
// its name, and an object's name can change. The engine may free the object while
// its removal's sibling calls run and make a new record (with no quarantine the
// next allocation would take the freed handle), or rename the object. The removal
// holds the object's handle: a record made meanwhile never takes it and is never
// written, and an object that stays reads 0 once its removal went out, its status
// posted as for any removal, whatever it is called now. (Once the names were
// compared: a record made under the object's name at its handle had its flag
// written 0, and a renamed object kept its flag at 1 with no status.)
TEST_F(GlobalTest, AnObjectIsKnownByItsHandleAcrossItsRemoval) {
  enum class How { kMadeAgain, kRenamed };
  struct Row {
    const char* what;
    int64_t kind;
    const char* sibling;  // the function during whose call the engine acts
    How how;
    const char* name;  // of the record made again, or the object's new name
  };
  const Row rows[] = {
      {"the stream price made again", 101, "smeo_deleteblks", How::kMadeAgain, nullptr},
      {"the global parameters made again", 103, "smeo_deleteblks", How::kMadeAgain, nullptr},
      {"a reaction made again under its name", 100, "smeo_deleteblks", How::kMadeAgain, "R7"},
      {"a reaction made again while its blocks are cleaned up", 100, "CleanupCustomRxn", How::kMadeAgain, "R7"},
      {"a reaction made again under another name", 100, "smeo_deleteblks", How::kMadeAgain, "R8"},
      {"a renamed reaction", 100, "smeo_deleteblks", How::kRenamed, "R9"},
      {"a renamed utility", 102, "smeo_deleteblks", How::kRenamed, "U9"},
  };
  int users = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    acptest::ShortQuarantine q;
    vxeo::TraceClear();
    int64_t object = 0;
    switch (row.kind) {
      case 100: {
        object = NewReaction("R7", 300);
        const std::string user = "B" + std::to_string(++users);
        SetReactionBlocks(object, {AddBlock(top, user.c_str(), 1)}, 1);
        break;
      }
      case 101: object = price; break;
      case 102: object = utility; break;
      default: object = params; break;
    }
    const int64_t flagWord = row.kind == 102 ? 28 : 21;
    SetFlag(object, row.kind, 1);
    int64_t made = 0;
    vxsib::SetHook(row.sibling, [&] {
      vxsib::SetHook(row.sibling, nullptr);
      if (row.how == How::kRenamed) {
        PutName(object, row.kind == 100 ? 22 : hier::Get(object, 7), row.name);
        return;
      }
      int64_t gone = object;
      DMS_ATFREE(&gone);
      made = row.kind == 100 ? NewReaction(row.name, 300) : NewRecord(kObjectWords);
      hier::Set(made, flagWord, 77);
      if (row.kind == 101) hier::Set(VXS_GLOBAL_RECORD, 184, made);
      if (row.kind == 103) hier::Set(VXS_PARAM_RECORD, 95, made);
    });
    kxGlb_delete(object, row.kind);
    std::vector<int64_t> removed;
    for (const StatusEntry& e : StatusEntries())
      if (e.state == 5) removed.push_back(e.type);
    if (row.how == How::kMadeAgain) {
      ASSERT_NE(made, 0);
      EXPECT_NE(made, object) << "a record took the handle of the object being removed";
      EXPECT_EQ(hier::Get(made, flagWord), 77) << "the record made meanwhile was written";
      EXPECT_THAT(removed, ::testing::IsEmpty());
    } else {
      EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
      EXPECT_EQ(hier::Get(object, flagWord), 0) << "the removal went out";
      // Reactions post no status; a utility posts its removal under its name now.
      if (row.kind == 102) {
        ASSERT_EQ(StatusEntries().size(), 1u);
        EXPECT_EQ(StatusEntries()[0].state, 5);
        EXPECT_EQ(StatusEntries()[0].name, row.name);
      } else {
        EXPECT_THAT(removed, ::testing::IsEmpty());
      }
    }
    // The hold ended with the removal: the freed handle comes back into use.
    if (row.how == How::kMadeAgain) {
      EXPECT_TRUE(acptest::HandOutNext(object));
    }
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
    // The fixture's objects again for the next row.
    price = NewRecord(kObjectWords);
    hier::Set(VXS_GLOBAL_RECORD, 184, price);
    params = NewRecord(kObjectWords);
    hier::Set(VXS_PARAM_RECORD, 95, params);
  }
}

// A caller that the removal of a global object lets in (at a block's clean-up or
// at the removal itself) removes the same object again: that nested removal sends
// nothing and writes nothing, and the object's removal goes out once, with its
// blocks cleaned up once and its state-5 status posted once. (Once both removals
// went out, the blocks were cleaned up twice and the status posted twice.)
TEST_F(GlobalTest, ARemovalNestedInTheSameObjectsRemovalSendsNothing) {
  struct Row {
    const char* what;
    int64_t kind;
    const char* sibling;  // the function during whose call the caller removes it again
  };
  const Row rows[] = {
      {"a reaction, at its removal", 100, "smeo_deleteblks"},
      {"a reaction, at its block's clean-up", 100, "CleanupCustomRxn"},
      {"the stream price", 101, "smeo_deleteblks"},
      {"a utility", 102, "smeo_deleteblks"},
      {"the global parameters", 103, "smeo_deleteblks"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const int64_t object = row.kind == 100 ? r300 : row.kind == 101 ? price : row.kind == 102 ? utility : params;
    const int64_t flagWord = row.kind == 102 ? 28 : 21;
    const int64_t user = AddBlock(top, row.kind == 100 ? "RU" : "UU", 1);
    if (row.kind == 100) SetReactionBlocks(object, {user}, 1);
    if (row.kind == 102) SetUtilityBlocks(object, {user}, 2);
    SetFlag(object, row.kind, 1);
    vxeo::TraceClear();
    int64_t flagSeen = -1;
    vxsib::SetHook(row.sibling, [&] {
      vxsib::SetHook(row.sibling, nullptr);
      kxGlb_delete(object, row.kind);
      flagSeen = hier::Get(object, flagWord);
    });
    kxGlb_delete(object, row.kind);
    EXPECT_EQ(flagSeen, 1) << "the nested removal wrote the flag";
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    EXPECT_EQ(CountOf("CleanupCustomRxn"), row.kind == 100 ? 1u : 0u);
    EXPECT_EQ(hier::Get(object, flagWord), 0) << "the removal went out";
    EXPECT_EQ(StatusEntries().size(), row.kind == 100 ? 0u : 1u);
    // Removed again later, outside any removal, it goes out again.
    vxeo::TraceClear();
    kxGlb_delete(object, row.kind);
    EXPECT_EQ(CountOf("smeo_deleteblks"), 1u);
    kxHier_RemoveItem(top, row.kind == 100 ? "RU" : "UU", 1);
  }
}

// A reaction's removal that memory runs out for raises before its first call out,
// so that the engine, making it again, cleans up each block once: once the users'
// list was read again after each clean-up into new memory, a refusal there left the
// first users cleaned up and the removal made again cleaned them up twice.
TEST_F(GlobalTest, ARefusedAllocationInAReactionsRemovalCleansUpNoBlockTwice) {
  SetReactionBlocks(r300, {AddBlock(top, "B1", 1), AddBlock(top, "B2", 1), AddBlock(top, "B3", 1)}, 3);
  int cleanups = 0, removals = 0;
  vxsib::SetHook("CleanupCustomRxn", [&] { ++cleanups; });
  vxsib::SetHook("smeo_deleteblks", [&] { ++removals; });
  for (long n = 1;; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " refused");
    SetFlag(r300, 100, 1);
    cleanups = removals = 0;
    bool raised = false;
    acptest::RefuseAllocation(n);
    try {
      kxGlb_delete(r300, 100);
    } catch (const std::bad_alloc&) {
      raised = true;
    }
    const bool struck = acptest::StopRefusing();
    if (raised) {
      EXPECT_EQ(cleanups, 0);
      EXPECT_EQ(removals, 0);
      EXPECT_EQ(hier::Get(r300, 21), 1);
      kxGlb_delete(r300, 100);
    }
    EXPECT_EQ(cleanups, 3);
    EXPECT_EQ(removals, 1);
    EXPECT_EQ(hier::Get(r300, 21), 0);
    // A refusal inside the vxsync double loses its EO form: it is found again.
    vxsib::ForgetForm();
    if (!struck) break;
  }
  vxsib::SetHook("CleanupCustomRxn", nullptr);
  vxsib::SetHook("smeo_deleteblks", nullptr);
}

// The engine may free a global object while its add call runs and make a new
// record: the add holds the object, so the new record never takes its handle and
// is neither written nor posted. (The add once wrote the flag and posted the
// status of whatever record had the handle after the call.)
TEST_F(GlobalTest, AnObjectFreedWhileItIsAddedIsWrittenNoMore) {
  struct Row {
    const char* sibling;
    int64_t* object;
    int64_t statusType;  // 0: posts none
  };
  const Row rows[] = {{"smeo_addglobalparms", &params, 103},
                      {"smeo_addstreamprice", &price, 101},
                      {"smeo_addvelmorarxns", &r300, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.sibling);
    SetUp();
    acptest::ShortQuarantine q;
    int64_t made = 0;
    const int64_t object = *row.object;
    vxsib::SetHook(row.sibling, [&] {
      vxsib::SetHook(row.sibling, nullptr);
      int64_t gone = object;
      DMS_ATFREE(&gone);
      made = NewRecord(kObjectWords);
      hier::Set(made, 21, 77);
    });
    EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
    ASSERT_NE(made, 0);
    EXPECT_NE(made, object) << "a record took the handle of the object being added";
    EXPECT_EQ(hier::Get(made, 21), 77);
    for (const StatusEntry& e : StatusEntries()) EXPECT_NE(e.type, row.statusType) << e.name;
  }
}

TEST_F(GlobalTest, KindsOutsideTheFourDoNothing) {
  hier::Set(price, 21, 1);
  for (int64_t kind : {0, 99, 104, -1}) kxGlb_delete(price, kind);
  EXPECT_THAT(Flow(), ::testing::IsEmpty());
  EXPECT_EQ(hier::Get(price, 21), 1);
}

TEST_F(GlobalTest, NoFlagIsWrittenThroughHandleZeroOrPastAShortRecord) {
  int64_t before = ib0[hier::Pos(VXS_GLOBAL_RECORD)];
  kxGlb_delete(0, 100);
  kxGlb_delete(0, 102);
  // Without a name there is nothing to remove: the empty name would be the top's.
  EXPECT_EQ(CountOf("smeo_deleteblks"), 0u);
  int64_t shortParams = NewRecord(10);
  hier::Set(VXS_PARAM_RECORD, 95, shortParams);
  kxGlb_delete(shortParams, 103);
  EXPECT_EQ(hier::Len(shortParams), 10);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);  // a short object is not added
  EXPECT_EQ(CountOf("smeo_addglobalparms"), 0u);
  EXPECT_EQ(ib0[hier::Pos(VXS_GLOBAL_RECORD)], before);
}

TEST_F(GlobalTest, WalksAreBounded) {
  // A reaction chain that loops back, a stated count above the list's room, and
  // utility lists with no entry size.
  hier::Set(r5, 0, r300);
  int64_t b = AddBlock(top, "B1", 1);
  SetReactionBlocks(r300, {b, b}, 1000);
  kxGlb_delete(r300, 100);
  EXPECT_EQ(CountOf("CleanupCustomRxn"), 2u);
  for (int64_t size : {0, -3}) {
    SetPending(b, 0);
    SetUtilityBlocks(utility, {b}, size);
    kxGlb_delete(utility, 102);
    EXPECT_EQ(Pending(b), 0) << size;
  }
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(Lists("smeo_addvelmorarxns"), ElementsAre(std::vector<int64_t>{r300}));
  kxHier_ResetSync(0, 0);
  EXPECT_EQ(hier::Get(r300, 21), 0);
}

// The list of the blocks that use a utility (entries of two words, its record
// holding exactly its entries) or a reaction (entries of six words, its count
// saying how many of its record's room are), read and written in place as the
// engine keeps it.
class UserListOf {
 public:
  UserListOf(int64_t kind, int64_t object, int64_t room) : reaction_(kind == 100), object_(object) {
    list_ = NewRecord(reaction_ ? 6 + 6 * room : 2);
    if (reaction_) {
      hier::Set(object, 18, list_);
    } else {
      hier::Set(list_, 0, 2);
      hier::Set(object, 27, list_);
    }
  }
  std::vector<int64_t> Read() const {
    const int64_t n = reaction_ ? hier::Get(object_, 17) : (hier::Len(list_) - 2) / 2;
    std::vector<int64_t> entries;
    for (int64_t k = 0; k < n; ++k) entries.push_back(hier::Get(list_, First() + k * Step()));
    return entries;
  }
  void Write(const std::vector<int64_t>& entries) {
    const auto n = static_cast<int64_t>(entries.size());
    if (reaction_) {
      hier::Set(object_, 17, n);
    } else {
      int64_t words = 2 + 2 * n, index = 0;
      DMS_RALOCI(&list_, &words, &index);
    }
    for (int64_t k = 0; k < n; ++k) hier::Set(list_, First() + k * Step(), entries[static_cast<std::size_t>(k)]);
  }

 private:
  int64_t First() const { return reaction_ ? 6 : 2; }
  int64_t Step() const { return reaction_ ? 6 : 2; }
  bool reaction_;
  int64_t object_, list_ = 0;
};

// A global object's removal marks (a reaction's also cleans up) the users its list
// names as the removal begins, each that the list, read again, still names when
// its turn comes; the reset marks a utility's users alike. Here every user is a
// stream in the EO form whose mark takes it out (smeo_deleteblks), and inside the
// first user's call, or inside every one, the engine changes the list, which it
// keeps packed. Each user the list still names when its turn comes leaves the form
// once, in the order the list began with, and a reaction's is cleaned up once;
// none that the list no longer names is touched; a removed object goes out once
// after them, and the engine keeps as many records as before. While the list only
// shifts (users taken out or blocks put in front, the entries moved in place), is
// reversed or rotated (by a few entries, a third or half of them), or has
// neighbours swapped, all of them or a few, the walk reads at most a few entries
// of it a user more than for a list that did not change (each row's allowance),
// besides one read of the whole list for a user that moved far. (Once each user
// was looked for at its own entry and then through the whole list, so that one
// user taken out in front made the walk read the whole list for every user after
// it; neighbours swapped made it read the whole list for every user while it
// looked one entry either side; a direction that never turned, or that a read of
// the whole list set against the way the list runs, had every user of a reversed
// or rotated list found two entries off.) A user the list no longer names is known
// to be gone only from a read of the whole list, and a shuffled list, one with
// each entry doubled or one emptied leave nothing to guess from: those rows check
// what is marked, not the reads.
// The walk over a global object's users: a removal's (kind 100 or 102) or the reset's.
struct UserWalk {
  int64_t kind;
  bool reset;
};
class UserListTest : public EoTest, public ::testing::WithParamInterface<UserWalk> {};
TEST_P(UserListTest, AListChangedDuringTheWalkIsFollowedInFewReads) {
  const UserWalk& op = GetParam();
  constexpr int64_t n = 300;
  static const auto entriesRead = Internal<int64_t (*)()>("kxGlb_UserEntriesRead");
  static const auto resetEO = Internal<void (*)()>("kxGlb_resetEO");
  using Change = std::function<void(std::vector<int64_t>& list, const std::vector<int64_t>& users, int64_t other)>;
  struct Row {
    const char* what;
    bool inEachMark;  // else in the first user's only
    int64_t blanks;   // blank entries the list ends with as the removal begins
    Change change;
    std::function<bool(int64_t)> named;  // whether user i is still named when its turn comes
    int64_t reads;  // entries of the list read a user, at most (0: not checked)
  };
  const auto all = [](int64_t) { return true; };
  const Row rows[] = {
      {"unchanged", false, 0, [](auto&, auto&, int64_t) {}, all, 1},
      {"the first user taken out", false, 0, [](auto& l, auto&, int64_t) { l.erase(l.begin()); }, all, 2},
      {"each user taken out in its own mark", true, 0,
       [](auto& l, auto&, int64_t) {
         if (!l.empty()) l.erase(l.begin());
       },
       all, 2},
      {"a block put in front", false, 0, [](auto& l, auto&, int64_t other) { l.insert(l.begin(), other); }, all,
       2},
      {"a block put in front in each mark", true, 0,
       [](auto& l, auto&, int64_t other) { l.insert(l.begin(), other); }, all, 3},
      {"shifted in place", false, 8,
       [](auto& l, auto&, int64_t) {
         l.insert(l.begin(), 8, 0);
         l.resize(l.size() - 8);
       },
       all, 2},
      {"a later user taken out", false, 0,
       [](auto& l, auto& users, int64_t) { l.erase(std::find(l.begin(), l.end(), users[n / 2])); },
       [](int64_t i) { return i != n / 2; }, 3},
      {"reversed", false, 0, [](auto& l, auto&, int64_t) { std::reverse(l.begin(), l.end()); }, all, 3},
      {"rotated by 3", false, 0, [](auto& l, auto&, int64_t) { std::rotate(l.begin(), l.begin() + 3, l.end()); },
       all, 3},
      {"rotated by a third", false, 0,
       [](auto& l, auto&, int64_t) { std::rotate(l.begin(), l.begin() + n / 3, l.end()); }, all, 2},
      {"rotated by half", false, 0, [](auto& l, auto&, int64_t) { std::rotate(l.begin(), l.begin() + n / 2, l.end()); },
       all, 2},
      {"rotated back by 3", false, 0,
       [](auto& l, auto&, int64_t) { std::rotate(l.rbegin(), l.rbegin() + 3, l.rend()); }, all, 3},
      {"each entry twice", false, 0,
       [](auto& l, auto&, int64_t) {
         std::vector<int64_t> twice;
         for (int64_t h : l) twice.insert(twice.end(), {h, h});
         l = twice;
       },
       all, 0},
      {"emptied", false, 0, [](auto& l, auto&, int64_t) { l.clear(); }, [](int64_t i) { return i == 0; }, 0},
      {"neighbours swapped", false, 0,
       [](auto& l, auto&, int64_t) {
         for (std::size_t k = 0; k + 1 < l.size(); k += 2) std::swap(l[k], l[k + 1]);
       },
       all, 5},
      {"every tenth pair of neighbours swapped", false, 0,
       [](auto& l, auto&, int64_t) {
         for (std::size_t k = 0; k + 1 < l.size(); k += 20) std::swap(l[k], l[k + 1]);
       },
       all, 2},
      {"cut to its first half", false, 0, [](auto& l, auto&, int64_t) { l.resize(l.size() / 2); },
       [](int64_t i) { return i < n / 2; }, 0},
      {"every other user taken out", false, 0,
       [](auto& l, auto&, int64_t) {
         std::vector<int64_t> kept;
         for (std::size_t k = 0; k < l.size(); k += 2) kept.push_back(l[k]);
         l = kept;
       },
       [](int64_t i) { return i % 2 == 0; }, 0},
      {"shuffled", false, 0, [](auto& l, auto&, int64_t) { std::shuffle(l.begin(), l.end(), std::mt19937(7)); },
       all, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Fresh();
    const int64_t other = AddBlock(top, "X", 1);  // the streams' source, and the block put in front
    std::vector<int64_t> users;
    for (int64_t i = 0; i < n; ++i) {
      const int64_t s = AddBlock(top, ("S" + std::to_string(i)).c_str(), 15);
      SetEnds(s, other, 0);
      SetState(s, 3);
      users.push_back(s);
    }
    const int64_t object = op.kind == 100 ? NewReaction("R1", 300) : AddBlock(top, "U1", 9);
    SetFlag(object, op.kind, 1);
    UserListOf list(op.kind, object, 2 * n + row.blanks);
    std::vector<int64_t> entries = users;
    entries.resize(n + row.blanks, 0);
    list.Write(entries);
    int64_t calls = 0;
    vxsib::SetHook("smeo_deleteblks", [&] {
      if (!row.inEachMark && ++calls > 1) return;
      std::vector<int64_t> l = list.Read();
      row.change(l, users, other);
      list.Write(l);
    });
    vxeo::TraceClear();
    const int64_t records = vxs_live_records();
    const int64_t readsBefore = entriesRead();
    if (op.reset)
      resetEO();
    else
      kxGlb_delete(object, op.kind);
    const int64_t reads = entriesRead() - readsBefore;
    vxsib::SetHook("smeo_deleteblks", nullptr);

    std::vector<std::string> removed, wantRemoved;
    std::vector<int64_t> cleanedUp, wantCleanedUp;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts.at(0));
    for (const vxeo::TraceEntry& e : Calls("CleanupCustomRxn")) cleanedUp.push_back(e.ints.at(0));
    for (int64_t i = 0; i < n; ++i) {
      const int64_t s = users[static_cast<std::size_t>(i)];
      EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(s)), row.named(i) ? vxsib::Standing::kOut : vxsib::Standing::kIn)
          << "user " << i;
      if (!row.named(i)) continue;
      wantRemoved.push_back("S" + std::to_string(i));
      wantCleanedUp.push_back(s);
    }
    if (!op.reset) wantRemoved.push_back(op.kind == 100 ? "R1" : "U1");
    EXPECT_EQ(removed, wantRemoved);
    EXPECT_EQ(cleanedUp, op.kind == 100 ? wantCleanedUp : std::vector<int64_t>{});
    EXPECT_EQ(hier::Get(object, op.kind == 100 ? 21 : 28), 0);
    EXPECT_EQ(vxs_live_records(), records);
    if (row.reads > 0) {
      EXPECT_LE(reads, row.reads * n) << "entries read, of a list of " << n << " users";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Walks, UserListTest,
                         ::testing::Values(UserWalk{100, false}, UserWalk{102, false}, UserWalk{102, true}),
                         [](const auto& info) {
                           return info.param.reset ? "Reset" : info.param.kind == 100 ? "Reaction" : "Utility";
                         });

// A reaction's or a utility's removal, and the reset, mark each user the object's
// list names (a reaction's removal cleans each up too); a stream whose mark takes it
// out of the EO form is removed there. User T renewed inside the mark of the user
// before it, S0 (in the call that removes S0), its entry naming the header that
// names it then as the engine keeps the list, is marked, removed and cleaned up as
// one renewed before the operation: by that header, once. One only detached then is
// left as one detached before: its mark does nothing, and a reaction's clean-up goes
// to the header noted. (Once T, noted by the header it had, was passed over: a
// stream T stayed in the EO form after its reaction or utility was gone.)
TEST_F(RenewalTest, AGlobalObjectsUserRenewedInsideAnEarlierUsersMarkIsActedOnAsOneRenewedBefore) {
  const struct {
    const char* what;
    int64_t kind;
    bool reset;
  } operations[] = {{"a reaction's removal", 100, false}, {"a utility's removal", 102, false}, {"the reset", 102, true}};
  for (const auto& op : operations)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
    SCOPED_TRACE(std::string(op.what) + ", T of type " + std::to_string(type));
    ExpectInsideAsBefore(
        [&] {
          // Marked, a stream from X (a block of the top) leaves the EO form.
          const int64_t x = AddBlock(top, "X", 1);
          const int64_t s0 = AddBlock(top, "S0", 15), t = AddBlock(top, "T", type);
          auto ends = [x, type](int64_t header) {
            if (type == hier::kTypeStream) SetEnds(header, x, 0);
          };
          SetEnds(s0, x, 0);
          ends(t);
          SetState(s0, 3);
          SetState(t, 3);
          const int64_t object = op.kind == 100 ? NewReaction("R1", 300) : AddBlock(top, "U1", 9);
          int64_t entryOfT = 0;  // the list's word that holds T
          if (op.kind == 100) {
            SetReactionBlocks(object, {s0, t}, 2);
            entryOfT = 12;
          } else {
            SetUtilityBlocks(object, {s0, t}, 2);
            entryOfT = 4;
          }
          SetFlag(object, op.kind, 1);
          RenewalScene s;
          s.cntr = top;
          s.name = "T";
          s.type = type;
          s.header = t;
          s.alongside = [=](int64_t now) {
            if (now == 0) return;
            hier::Set(hier::Get(object, op.kind == 100 ? 18 : 27), entryOfT, now);
            ends(now);
          };
          s.operation = [=](int64_t) {
            if (op.reset)
              kxHier_ResetSync(0, 0);
            else
              kxGlb_delete(object, op.kind);
            return int64_t{0};
          };
          s.words = [=](int64_t) { return "flag " + std::to_string(hier::Get(object, op.kind == 100 ? 21 : 28)); };
          return s;
        },
        "smeo_deleteblks", RenewalsAndADetach());
  }
}

// Two events in one call out: reaction R1's user T (a stream in the EO form),
// renewed inside the mark of the user before it (S0's, in the call that removes S0;
// the engine writes the new header into T's entry) and then detached or removed from
// the store there, the new header kept. By T's turn no header names its item, and the
// list names the new header, not the one noted: T is neither marked nor cleaned up.
// The same two events before the removal leave the list naming the new header as
// the removal begins: T is cleaned up through it once (its mark, of a header that
// names no item, does nothing).
TEST_F(EoTest, AReactionsUserRenewedThenDetachedOrRemovedInsideAnEarlierUsersMarkIsNotCleanedUp) {
  for (const bool removed : {false, true})
  for (const RenewalRow& rn : Renewals()) {
    if (rn.renewal == Renewal::kSameHeader) continue;
    for (const bool inside : {false, true}) {
      SCOPED_TRACE(std::string(rn.what) + (removed ? ", then removed from the store" : ", then detached") +
                   (inside ? ", inside S0's mark" : ", before the removal"));
      Fresh();
      const ReactionUsers users = ReactionWithTwoStreamUsers(top);
      const int64_t x = users.x, s0 = users.s0, t = users.t, reaction = users.reaction;
      int64_t now = 0;
      auto events = [&] {
        now = Renew(top, "T", 15, t, rn.renewal, 0);
        SetEnds(now, x, 0);
        hier::Set(hier::Get(reaction, 18), 12, now);
        hier::Set(Item(now), hier::item::kRetain, removed ? 0 : 1);
        EXPECT_EQ(kxHier_RemoveItem(top, "T", 15), 0);
      };
      WithEvents(inside, "smeo_deleteblks", events, [&] { kxGlb_delete(reaction, 100); });
      std::vector<int64_t> cleanedUp;
      for (const vxeo::TraceEntry& e : Calls("CleanupCustomRxn"))
        if (e.ints.at(0) != s0) cleanedUp.push_back(e.ints.at(0));
      EXPECT_EQ(cleanedUp, inside ? std::vector<int64_t>{} : std::vector<int64_t>{now});
      EXPECT_EQ(hier::Get(reaction, 21), 0);
      EXPECT_EQ(vxs_check(nullptr, 0), 0);
    }
  }
}

// The utility itself renewed inside the mark of its first user, S0 (in the call
// that removes S0), during its removal or the reset: the engine carries its list of
// users and its flag over to the header that names its item then (a header it
// keeps lists none). Its later user T is marked and leaves the EO form, and the
// utility ends as one renewed before the operation: each user's turn reads the
// list through the header that names the utility's item then, not through the one
// the walk began with, which the engine may have freed.
TEST_F(RenewalTest, AUtilityRenewedInsideItsFirstUsersMarkHasItsLaterUsersMarkedAsOneRenewedBefore) {
  for (const bool reset : {false, true}) {
    SCOPED_TRACE(reset ? "the reset" : "the utility's removal");
    ExpectInsideAsBefore(
        [&] {
          const LeavingStreams l = TwoLeavingStreams(top);
          const int64_t s0 = l.s0, t = l.t;
          const int64_t u = AddBlock(top, "U1", 9);
          const int64_t list = SetUtilityBlocks(u, {s0, t}, 2);
          SetFlag(u, 102, 1);
          auto flag = std::make_shared<int64_t>(0);
          RenewalScene s;
          s.cntr = top;
          s.name = "U1";
          s.type = 9;
          s.header = u;
          s.before = [u, flag] { *flag = hier::Get(u, 28); };
          s.alongside = [u, list, flag](int64_t now) {
            if (now == 0 || hier::Get(now, 27) == list) return;  // the same header, its words kept
            hier::Set(now, 27, list);
            hier::Set(now, 28, *flag);
            if (now != u && vxs_record_kind(u) != 0) hier::Set(u, 27, 0);
          };
          s.operation = [reset](int64_t header) {
            if (reset)
              kxHier_ResetSync(0, 0);
            else
              kxGlb_delete(header, 102);
            return int64_t{0};
          };
          s.words = [](int64_t now) { return "flag " + std::to_string(hier::Get(now, 28)); };
          return s;
        },
        "smeo_deleteblks", Renewals());
  }
}

// Two events in one call out: utility U1 renewed inside the mark of its first user,
// S0 (in the call that removes S0: the old header kept, the engine writing the list
// anew into the new header and freeing the one the old header names), and then let
// go (detached). By T's turn no header names U1's item, and the header noted serves,
// whose list the engine freed: T is not marked and stays in the EO form. The same two
// events before the removal, the removal given the new header: T is marked and
// leaves the EO form. U1 is removed and written either way.
TEST_F(EoTest, AUtilityRenewedThenLetGoInsideItsFirstUsersMarkHasItsLaterUsersUnmarked) {
  for (const bool inside : {false, true}) {
    SCOPED_TRACE(inside ? "inside S0's mark" : "before the removal");
    Fresh();
    const LeavingStreams l = TwoLeavingStreams(top);
    const int64_t s0 = l.s0, t = l.t;
    const int64_t u = AddBlock(top, "U1", 9);
    SetUtilityBlocks(u, {s0, t}, 2);
    SetFlag(u, 102, 1);
    int64_t now = 0;
    auto events = [&] {
      now = Renew(top, "U1", 9, u, Renewal::kKeptNewHeader);
      hier::Set(now, 28, hier::Get(u, 28));
      SetUtilityBlocks(now, {s0, t}, 2);
      int64_t old = hier::Get(u, 27);
      DMS_ATFREE(&old);
      EXPECT_EQ(kxHier_RemoveItem(top, "U1", 9), 0);
    };
    WithEvents(inside, "smeo_deleteblks", events, [&] { kxGlb_delete(inside ? u : now, 102); });
    std::vector<std::string> removed;
    for (const vxeo::TraceEntry& e : Calls("smeo_deleteblks")) removed.push_back(e.texts.at(0));
    const std::vector<std::string> want =
        inside ? std::vector<std::string>{"S0", "U1"} : std::vector<std::string>{"S0", "T", "U1"};
    EXPECT_EQ(removed, want);
    EXPECT_EQ(vxsib::FormOf(static_cast<int32_t>(t)), inside ? vxsib::Standing::kIn : vxsib::Standing::kOut);
    EXPECT_EQ(hier::Get(inside ? u : now, 28), 0);
    EXPECT_EQ(vxs_check(nullptr, 0), 0);
  }
}

TEST_F(GlobalTest, ResetMarksEveryObjectAsNotAdded) {
  int64_t b = AddBlock(top, "B1", 1);
  SetUtilityBlocks(utility, {b}, 2);
  for (int64_t o : {params, price, r300}) hier::Set(o, 21, 1);
  hier::Set(r5, 21, 3);
  hier::Set(utility, 28, 1);
  kxHier_ResetSync(0, 0);
  for (int64_t o : {params, price, r300}) EXPECT_EQ(hier::Get(o, 21), 0);
  EXPECT_EQ(hier::Get(r5, 21), 3);
  EXPECT_EQ(hier::Get(utility, 28), 0);
  EXPECT_EQ(Pending(b), 3);
  EXPECT_EQ(CountOf("rtoevent_do_callback"), 0u);
}

// ---- custom-model global data blocks -------------------------------------------------------

TEST_F(GlobalTest, CustomModelBlocksGoAsUnitOperationsInPassZero) {
  kxHier_CntrSetProcMode(top, 1);
  int64_t sub = AddCntr(top, "SUB");
  int64_t custom = AddBlock(sub, "CM", 8);
  int64_t plain = AddBlock(sub, "B1", 1);
  SetState(custom, 5);
  SetState(plain, 2);
  vxsib::SetGlobalDataBlks(sub, {static_cast<int32_t>(custom)});
  vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(custom), 14);
  vxsib::SetUnapplied(1);
  using SyncFn = int64_t (*)(int64_t, int64_t, int64_t);
  SyncFn sync = Internal<SyncFn>("kxHier_SyncGlobalDataBlks");
  EXPECT_EQ(sync(0, 2, 1), 0);
  // The edit answered 14 comes back as an add in the same pass.
  EXPECT_THAT(FlowOf({"smeo_conn", "smeo_editblocks", "smeo_deleteblks", "smeo_addvelmorablks", "status"}),
              ElementsAre("smeo_conn_unapply", "smeo_editblocks", "smeo_deleteblks", "status CM 2",
                          "smeo_addvelmorablks", "status CM 3", "smeo_conn_reapply"));
  EXPECT_EQ(Calls("smeo_conn_unapply")[0].ints, (std::vector<int64_t>{0, 0, 0, 1}));
  EXPECT_EQ(StatusEntries()[0].type, 8);
  EXPECT_EQ(State(plain), 2);  // not a custom block: left to the container's update
  EXPECT_EQ(sync(plain, 1, 1), 2);
}

// The start of the outermost update (the global objects, then the custom-model
// blocks of the whole tree) runs under its running note. An update that a sibling
// function starts inside it is nested and does not start again; one above level 0
// for a container whose custom-model blocks the start is sending (its own, a
// tree's that comes to it, or that of one of its blocks, given with it, with the
// top or with another container) answers 11. Every object and block is sent once, counting the next update
// of the whole tree.
//
// A files G (a custom-model block) and R; D files H; B files nothing. Containers
// are named 't' (the top, given as 0), 'A', 'B' and 'D'; no block is "".
struct StartCase {
  const char* what;
  char outer;           // the container whose update runs
  const char* sibling;  // the function during whose first call the nested update starts
  char nestedCntr;
  const char* nestedBlock;
  int64_t answer;  // the nested update's
};
void PrintTo(const StartCase& c, std::ostream* os) { *os << c.what; }

class StartNestedTest : public GlobalTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(StartNestedTest, EachObjectAndBlockIsSentOnce) {
  const StartCase& c = GetParam();
  const std::map<char, int64_t> cntrs{
      {'t', 0}, {'A', AddCntr(top, "A")}, {'B', AddCntr(top, "B")}, {'D', AddCntr(top, "D")}};
  std::map<std::string, int64_t> b{{"", 0}};
  for (auto [name, cntr] : std::vector<std::pair<const char*, char>>{{"G", 'A'}, {"R", 'A'}, {"H", 'D'}}) {
    b[name] = AddBlock(cntrs.at(cntr), name, 1);
    SetState(b[name], 2);
  }
  vxsib::SetGlobalDataBlks(cntrs.at('A'), {static_cast<int32_t>(b["G"])});
  int64_t nested = -1;
  vxsib::SetHook(c.sibling, [&] {
    vxsib::SetHook(c.sibling, nullptr);
    nested = kxHier_CntrEOUpdateMan(cntrs.at(c.nestedCntr), b.at(c.nestedBlock), 2, 1);
  });
  EXPECT_EQ(kxHier_CntrEOUpdateMan(cntrs.at(c.outer), 0, 2, 1), 0);
  EXPECT_EQ(nested, c.answer);
  // One update was outermost.
  EXPECT_EQ(CountOf("pdf_init_defuom_c"), 1u);
  EXPECT_EQ(CountOf("smeo_show_problems"), 1u);

  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 2, 1), 0);
  for (const char* f : {"smeo_addglobalparms", "smeo_addstreamprice"}) EXPECT_EQ(CountOf(f), 1u) << f;
  std::map<int64_t, int> sent;
  for (const char* f : {"smeo_addvelmorablks", "smeo_addvelmorautils", "smeo_addvelmorarxns"})
    for (const std::vector<int64_t>& list : Lists(f))
      for (int64_t h : list) ++sent[h];
  EXPECT_EQ(sent, (std::map<int64_t, int>{{b["G"], 1}, {b["R"], 1}, {b["H"], 1}, {utility, 1}, {r300, 1}}));
  for (const char* name : {"G", "R", "H"}) EXPECT_EQ(State(b[name]), 3) << name;
}

constexpr const char* kAddBlocks = "smeo_addvelmorablks";  // first called for G, by the start
constexpr const char* kAddParams = "smeo_addglobalparms";

INSTANTIATE_TEST_SUITE_P(
    Calls, StartNestedTest,
    ::testing::Values(StartCase{"TopsUpdateRunsA", 't', kAddBlocks, 'A', "", 11},
                      StartCase{"TopsUpdateRunsGWithA", 't', kAddBlocks, 'A', "G", 11},
                      StartCase{"TopsUpdateRunsGWithTheTop", 't', kAddBlocks, 't', "G", 11},
                      StartCase{"TopsUpdateRunsGWithD", 't', kAddBlocks, 'D', "G", 11},
                      StartCase{"TopsUpdateRunsTheTree", 't', kAddBlocks, 't', "", 11},
                      StartCase{"BsUpdateRunsA", 'B', kAddBlocks, 'A', "", 11},
                      StartCase{"BsUpdateRunsGWithA", 'B', kAddBlocks, 'A', "G", 11},
                      StartCase{"BsUpdateRunsGWithTheTop", 'B', kAddBlocks, 't', "G", 11},
                      // A and B (whose update runs) answer 11, D is updated.
                      StartCase{"BsUpdateRunsTheTree", 'B', kAddBlocks, 't', "", 0},
                      StartCase{"BsUpdateRunsD", 'B', kAddBlocks, 'D', "", 0},
                      // While the global objects are added: A's and D's updates run
                      // (G is left to the start), B answers 11.
                      StartCase{"BsUpdateRunsTheTreeWhileAddingTheGlobalObjects", 'B', kAddParams, 't', "", 0},
                      StartCase{"TopsUpdateRunsTheTreeWhileAddingTheGlobalObjects", 't', kAddParams, 't', "", 11}),
    [](const auto& info) { return std::string(info.param.what); });

TEST_F(GlobalTest, AContainerWithoutBlocksStillGivesRoomForATerminator) {
  // No unit-operation blocks: the list has no entry but its terminator, which the
  // custom-model library may write; a count above that is taken as none.
  vxsib::SetGlobalDataBlks(top, {0});
  vxsib::SetGlobalDataBlksCount(top, 3);
  using SyncFn = int64_t (*)(int64_t, int64_t, int64_t);
  EXPECT_EQ(Internal<SyncFn>("kxHier_SyncGlobalDataBlks")(top, 1, 1), 0);
  EXPECT_EQ(CountOf("QMDGlobalDataBlks"), 1u);
  EXPECT_EQ(CountOf("smeo_conn_unapply"), 0u);
  EXPECT_EQ(CountOf("DMS_EOSTATUS"), 0u);
}

}  // namespace
}  // namespace eotest
