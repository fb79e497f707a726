// The engine stand-in's EO services as the synchronization uses them: function
// lookup by name over the built shared libraries, the trace of hidden lengths,
// message-buffer marks and names held in heap words.
#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <thread>

#include "platform/engine/siblings/sibling_abi.h"
#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/support/expect_refused.h"
#include "tests/support/finishes_in_time.h"
#include "tests/support/refused_allocation.h"

namespace eotest {
namespace {

class ServicesTest : public EoTest {};

// The library handle the last lookup answered.
int64_t gLastHandle = 0;

int64_t Find(std::string_view library, std::string_view function, int64_t* handle = nullptr) {
  int64_t h = 0, address = 0;
  DMS_FINDCFUN(library.data(), function.data(), &h, &address, static_cast<int64_t>(library.size()),
               static_cast<int64_t>(function.size()));
  if (handle != nullptr) *handle = h;
  gLastHandle = h;
  return address;
}

TEST_F(ServicesTest, FindsFunctionsOfTheBuiltLibrariesByName) {
  struct Row {
    const char* library;
    const char* function;
    bool found;
  };
  const Row rows[] = {
      {"vxsync", "smeo_editblocks", true},     {"vxsync", "smeo_deleteblks", true},
      {"vxmodel", "QMDGlobalDataBlks", true},  {"vxunits", "pdf_init_defuom_c", true},
      {"vxtwin", "CleanupCustomRxn", true},    {"vxsync", "smeo_no_such", false},
      {"vxnothere", "smeo_editblocks", false}, {"../lib/vxsync", "smeo_editblocks", false},
      {"vxsync", "", false},                   {"", "smeo_editblocks", false},
  };
  for (const Row& r : rows) {
    int64_t handle = -1;
    int64_t address = Find(r.library, r.function, &handle);
    EXPECT_EQ(address != 0, r.found) << r.library << " " << r.function;
    EXPECT_EQ(handle != 0, r.found) << r.library << " " << r.function;
  }
}

TEST_F(ServicesTest, LookupRecordsTheCharactersAndHiddenLengths) {
  // Blank-padded fields: the names are trimmed for the lookup, recorded as passed.
  std::string library = "vxsync    ", function = "smeo_getEOSim       ";
  EXPECT_NE(Find(library, function), 0);
  auto e = Calls("DMS_FINDCFUN");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].texts, (std::vector<std::string>{library, function}));
  EXPECT_EQ(e[0].ints[0], 10);
  EXPECT_EQ(e[0].ints[1], 20);
  EXPECT_NE(e[0].ints[2], 0);
  EXPECT_EQ(e[0].ints[3], 1);
}

TEST_F(ServicesTest, TheLibraryFolderIsTheStandInsOwn) {
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&DMS_FINDCFUN), &info), 0);
  std::string self = info.dli_fname;
  EXPECT_EQ(std::string(vxeo_library_path()), self.substr(0, self.rfind('/')));
  vxeo_set_library_path((std::string(vxeo_library_path()) + "/siblings-partial").c_str());
  EXPECT_NE(Find("vxsync", "smeo_conn_unapply"), 0);
  EXPECT_EQ(Find("vxsync", "smeo_editblocks"), 0);
  EXPECT_EQ(Find("vxtwin", "CleanupCustomRxn"), 0);
  vxeo_set_library_path("");
  EXPECT_NE(Find("vxsync", "smeo_editblocks"), 0);
}

TEST_F(ServicesTest, EachLookupFindsTheSameFunctionAgain) {
  const int64_t lookups = vxeo_lookup_count();
  int64_t first = Find("vxsync", "smeo_updateblocks");
  int64_t second = Find("vxsync", "smeo_updateblocks");
  EXPECT_NE(first, 0);
  EXPECT_EQ(first, second);
  EXPECT_EQ(CountOf("DMS_FINDCFUN"), 2u);
  // Counted whether recording is on or not.
  vxeo_set_recording(0);
  Find("vxsync", "smeo_no_such");
  EXPECT_EQ(vxeo_lookup_count() - lookups, 3);
}

// The library handle names the path a library was opened by, not the file: the
// same file reached through a symbolic link in another folder is loaded once (the
// function found is the same) under a second handle.
TEST_F(ServicesTest, TheLibraryHandleNamesThePathOpened) {
  int64_t direct = 0, linked = 0;
  const int64_t address = Find("vxsync", "smeo_updateblocks", &direct);
  ASSERT_NE(address, 0);
  // The file as the build names it (libvxsyncd.so in a build with a Debug postfix),
  // linked as libvxsync.so: the name a folder the user names is searched for.
  Dl_info info{};
  ASSERT_NE(dladdr(reinterpret_cast<void*>(address), &info), 0);
  const std::string opened = info.dli_fname;
  char folder[] = "/tmp/acp_findcfun_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string link = std::string(folder) + "/libvxsync.so";
  ASSERT_EQ(symlink(opened.c_str(), link.c_str()), 0);
  vxeo_set_library_path(folder);
  EXPECT_EQ(Find("vxsync", "smeo_updateblocks", &linked), address);
  vxeo_set_library_path("");
  unlink(link.c_str());
  rmdir(folder);
  EXPECT_NE(linked, 0);
  EXPECT_NE(linked, direct);
  int64_t again = 0;
  EXPECT_EQ(Find("vxsync", "smeo_updateblocks", &again), address);
  EXPECT_EQ(again, direct);
}

// A lookup never raises, nor does a double answering what a test scripted, as
// none of the engine's own libraries raises into its caller: with each allocation
// refused in turn, a lookup of a library already kept finds the function as
// without the refusal; one that opens a library first (as a process's first
// lookup of it does) may answer "could not look" only (address 0, library handle
// -1: its library is then not kept, and the next lookup opens it), never "not
// found"; a double answers as scripted. (The lookup used to raise std::bad_alloc
// from the names it copied, the doubles from the keys they made; and a lookup that
// could not keep its library answered "not found".)
TEST_F(ServicesTest, LookupsAndTheDoublesAnswerUnderEveryRefusedAllocation) {
  const std::string partial = std::string(vxeo_library_path()) + "/siblings-partial";
  struct Row {
    const char* what;
    bool mayNotLook;  // may answer "could not look" when the refusal struck
    std::function<int64_t()> run;
    const char* folder = nullptr;  // where libraries are looked up (the default when null)
  };
  const Row rows[] = {
      {"a lookup", false, [] { return Find("vxsync", "smeo_deleteblks"); }},
      {"a hidden function's lookup", false, [] { return Find("vxsync", "smeo_updateblocks") + 1; }},
      {"a lookup opening a library", true, [] { return Find("vxsync", "smeo_conn_unapply"); }, partial.c_str()},
      {"a process's first lookup", true,
       [] {
         // Forgotten, the library may be loaded again at another address: found or not.
         vxeo_forget_libraries();
         return Find("vxtwin", "CleanupCustomRxn") != 0 ? int64_t{1} : int64_t{0};
       }},
      {"smeo_blkfind", false,
       [] { return static_cast<int64_t>(reinterpret_cast<smeo_blkfind_fn>(Find("vxsync", "smeo_blkfind"))(7, "B1")); }},
      {"smeo_queryAutoComp", false,
       [] { return static_cast<int64_t>(reinterpret_cast<smeo_queryAutoComp_fn>(Find("vxsync", "smeo_queryAutoComp"))(12)); }},
      {"smeo_addstreamprice", false,
       [] {
         int32_t result = 0;
         reinterpret_cast<smeo_addobject_fn>(Find("vxsync", "smeo_addstreamprice"))(7, 30, &result);
         return int64_t{result};
       }},
      {"QMDGlobalDataBlks", false,
       [] {
         int32_t list[3] = {};
         const int32_t n = reinterpret_cast<QMDGlobalDataBlks_fn>(Find("vxmodel", "QMDGlobalDataBlks"))(5, list);
         return int64_t{n} * 1000000 + list[0] * 1000 + list[1];
       }},
  };
  vxeo_hide_function("vxsync", "smeo_updateblocks");
  vxsib::SetNamedAnswer("smeo_blkfind", "B1", 4);
  vxsib::SetKeyedAnswer("smeo_queryAutoComp", 12, 1);
  vxsib::SetAnswer("smeo_addstreamprice", 9);
  vxsib::SetGlobalDataBlks(5, {21, 22});
  for (const Row& row : rows) {
    vxeo_set_library_path(row.folder);
    const int64_t want = row.run();
    ASSERT_NE(want, 0) << row.what;
    for (long n = 1;; ++n) {
      int64_t got = -1;
      acptest::RefuseAllocation(n);
      try {
        got = row.run();
      } catch (...) {
        acptest::StopRefusing();
        ADD_FAILURE() << row.what << " raised, allocation " << n << " refused";
        break;
      }
      const bool struck = acptest::StopRefusing();
      if (got != want && !(row.mayNotLook && struck && got == 0 && gLastHandle == -1))
        ADD_FAILURE() << row.what << " answered " << got << " with allocation " << n << " refused";
      if (!struck) break;
    }
    EXPECT_EQ(row.run(), want) << row.what;
    vxeo_set_library_path(nullptr);
    vxeo::TraceClear();
  }
}

// A container made while its frame's function cannot be looked up (a process's
// first lookup, the allocation that keeps its library refused) is made all the
// same, its frame left to its next use: making it never raises, and the frame is
// never taken as missing.
TEST_F(ServicesTest, AContainerIsMadeWhenItsFrameCannotBeLookedUp) {
  for (long n = 1;; ++n) {
    Fresh();
    // The guard mode's own check allocates on every heap call: a refusal there
    // would be the check's, not the lookup's.
    vxs_set_modes(vxs_modes() & ~VXS_MODE_GUARD);
    vxeo_set_run_class(1);
    vxeo_forget_libraries();
    int64_t made = 0, code = -1;
    acptest::RefuseAllocation(n);
    try {
      code = kxHier_AddHier(top, "S", 0, &made);
    } catch (...) {
      acptest::StopRefusing();
      ADD_FAILURE() << "kxHier_AddHier raised, allocation " << n << " refused";
      break;
    }
    const bool struck = acptest::StopRefusing();
    // The vxsync double notes the container its frame is asked for: a refusal there
    // loses its EO form, which is found again.
    vxsib::ForgetForm();
    if (code == 0) {
      int64_t ft = 0;
      EXPECT_EQ(kxHier_FindImmItem(top, "S", -1, &ft), made) << "allocation " << n << " refused";
      vxeo::TraceClear();
      kxHier_CntrGetFrame(made);
      EXPECT_EQ(CountOf("smeo_get_cntrframe"), 1u) << "allocation " << n << " refused";
    }
    if (!struck) break;
  }
}

TEST_F(ServicesTest, MessageBufferMarksAndRunClass) {
  EXPECT_EQ(DMS_MBUFG(), 1);
  EXPECT_EQ(DMS_MBUFG(), 2);
  int64_t mark = 2;
  DMS_MBUFR(&mark);
  EXPECT_EQ(DMS_INQ_IRNCLS(), 0);
  vxeo_set_run_class(1);
  EXPECT_EQ(DMS_INQ_IRNCLS(), 1);
  int64_t header = 5, type = 1, flag = 1;
  DMS_MBUFEO(&header, &type, &flag);
  EXPECT_EQ(vxeo::TraceNames(), (std::vector<std::string>{"DMS_MBUFG", "DMS_MBUFG", "DMS_MBUFR",
                                                          "DMS_INQ_IRNCLS", "DMS_INQ_IRNCLS",
                                                          "DMS_MBUFEO"}));
  EXPECT_EQ(Calls("DMS_MBUFR")[0].ints, std::vector<int64_t>{2});
  EXPECT_EQ(Calls("DMS_MBUFEO")[0].ints, (std::vector<int64_t>{5, 1, 1}));
  vxeo_reset();
  EXPECT_EQ(DMS_MBUFG(), 1);
  EXPECT_EQ(DMS_INQ_IRNCLS(), 0);
}

// A count of words as large as a word holds reads what the text's length covers: its
// four characters a word are never counted as a product that could overflow.
TEST_F(ServicesTest, NamesHeldInHeapWords) {
  struct Row {
    const char* text;
    int64_t textLength;
    const char* want;
    int64_t length;
    int64_t nwords;
  };
  const Row rows[] = {{"B1", 8, "B1      ", 2, 2},
                      {"ABCDEFGH", 8, "ABCDEFGH", 8, 2},
                      {"ABCDEFGH", 5, "ABCDE", 5, 2},
                      {"", 8, "        ", 0, 2},
                      {"A B", 8, "A B     ", 3, 2},
                      {"ABCDEFGH", 6, "ABCD  ", 4, 1},
                      {"ABCDEFGH", 8, "ABCDEFGH", 8, (int64_t{1} << 61) - 1},
                      {"ABCDEFGH", 8, "ABCDEFGH", 8, int64_t{1} << 61},
                      {"ABCDEFGH", 5, "ABCDE", 5, int64_t{1} << 62},
                      {"ABCDEFGH", 8, "ABCDEFGH", 8, INT64_MAX}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.text) + " in " + std::to_string(r.nwords) + " words");
    int64_t words[2];
    vxeo_text_to_words(r.text, words, 2);
    int64_t n = r.nwords, length = -1;
    char text[16];
    vxeo::TraceClear();
    DMS_INT2CS(&n, words, &length, text, r.textLength);
    EXPECT_EQ(std::string(text, static_cast<size_t>(r.textLength)), r.want);
    EXPECT_EQ(length, r.length);
    // The trace holds the words the text's length covers.
    const auto calls = Calls("DMS_INT2CS");
    ASSERT_EQ(calls.size(), 1u);
    const std::size_t covered = r.nwords == 1 ? 1 : 2;
    EXPECT_EQ(calls[0].arrays, (std::vector<std::vector<int64_t>>{{words, words + covered}}));
  }
  // NUL bytes read as blanks.
  int64_t words[2] = {0x41, 0};
  int64_t n = 2, length = 0;
  char text[8];
  DMS_INT2CS(&n, words, &length, text, 8);
  EXPECT_EQ(std::string(text, 8), "A       ");
  EXPECT_EQ(length, 1);
}

TEST_F(ServicesTest, DoublesAnswerFromTheScriptAndRunHooks) {
  using Blocks = void (*)(int64_t, int32_t*, int32_t*, int32_t);
  auto edit = reinterpret_cast<Blocks>(Find("vxsync", "smeo_editblocks"));
  ASSERT_NE(edit, nullptr);
  vxsib::SetResult("smeo_editblocks", 11, 9);
  vxsib::SetResult("", 12, 14);
  for (int32_t h : {11, 12, 13}) vxsib::TellForm(h, vxsib::Standing::kIn);  // edited as blocks held
  int hooked = 0;
  vxsib::SetHook("smeo_editblocks", [&] { ++hooked; });
  int32_t list[] = {11, 12, 13};
  int32_t results[] = {-7, -7, -7};
  edit(55, list, results, 3);
  EXPECT_EQ(results[0], 9);
  EXPECT_EQ(results[1], 14);
  EXPECT_EQ(results[2], 0);
  EXPECT_EQ(hooked, 1);
  auto e = Calls("smeo_editblocks");
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0].library, "vxsync");
  EXPECT_EQ(e[0].ints, (std::vector<int64_t>{55, 3}));
  EXPECT_EQ(e[0].arrays, (std::vector<std::vector<int64_t>>{{11, 12, 13}}));
}

// Every place that records into the trace: each service of the engine stand-in,
// and each way a double records (plain, with texts, with a list, with names), the
// event callback among them. Each call checks its own answer.
class RecordingSitesTest : public ServicesTest {
 protected:
  struct Site {
    const char* function;
    std::function<void()> call;
    bool ownWorkAllocates;  // the lookup's path, or a scripted answer found by a long name
  };

  void SetUp() override {
    ServicesTest::SetUp();
    using Blocks = void (*)(int64_t, int32_t*, int32_t*, int32_t);
    using Delete = void (*)(int64_t, int32_t, const char* const*);
    using BlockFind = int32_t (*)(int64_t, const char*);
    using GlobalBlocks = int32_t (*)(int64_t, int32_t*);
    using NoArguments = void (*)();
    using Cleanup = void (*)(int32_t);
    using Event = int32_t (*)(int32_t, const void*, const char*, int64_t);
    auto edit = reinterpret_cast<Blocks>(Find("vxsync", "smeo_editblocks"));
    auto remove = reinterpret_cast<Delete>(Find("vxsync", "smeo_deleteblks"));
    auto blockFind = reinterpret_cast<BlockFind>(Find("vxsync", "smeo_blkfind"));
    auto globals = reinterpret_cast<GlobalBlocks>(Find("vxmodel", "QMDGlobalDataBlks"));
    auto units = reinterpret_cast<NoArguments>(Find("vxunits", "pdf_init_defuom_c"));
    auto cleanup = reinterpret_cast<Cleanup>(Find("vxtwin", "CleanupCustomRxn"));
    auto event = reinterpret_cast<Event>(Find("vxsolve", "rtoevent_do_callback"));
    ASSERT_TRUE(edit && remove && blockFind && globals && units && cleanup && event);
    vxsib::SetResult("smeo_editblocks", 11, 9);
    for (int32_t h : {11, 12}) vxsib::TellForm(h, vxsib::Standing::kIn);  // edited as blocks held
    vxsib::SetNamedAnswer("smeo_blkfind", "B1", 4);
    vxsib::SetKeyedAnswer("rtoevent_do_callback", 19, 5);
    vxsib::SetGlobalDataBlks(7, {31, 32});
    vxsib::SetHook("smeo_deleteblks", [this] { ++hooked; });
    vxeo_set_run_class(1);
    sites = {
        {"DMS_FINDCFUN", [] { EXPECT_NE(Find("vxsync", "smeo_getEOSim"), 0); }, true},
        {"DMS_INQ_IRNCLS", [] { EXPECT_EQ(DMS_INQ_IRNCLS(), 1); }, false},
        {"DMS_MBUFG", [] { EXPECT_GE(DMS_MBUFG(), 1); }, false},
        {"DMS_MBUFR",
         [] {
           const int64_t mark = 1;
           DMS_MBUFR(&mark);
         },
         false},
        {"DMS_MBUFEO",
         [] {
           const int64_t header = 5, type = 1, flag = 1;
           DMS_MBUFEO(&header, &type, &flag);
         },
         false},
        {"DMS_EOSTATUS",
         [] {
           int64_t type = 1, length = 2, state = 3, zero = 0;
           DMS_EOSTATUS(&type, "B1", &length, &state, "", &zero, "", &zero, &zero, 2, 0, 0);
         },
         false},
        {"DMS_EOSTATUSML",
         [] {
           int64_t type = 1, length = 2, state = 3, lines = 1, at = 40, zero = 0;
           DMS_EOSTATUSML(&type, "B1", &length, &state, "SUB", &zero, &lines, &at, &zero, 2, 3);
         },
         false},
        {"DMS_INT2CS",
         [] {
           int64_t words[2], n = 2, length = 0;
           vxeo_text_to_words("B7", words, 2);
           char text[8];
           DMS_INT2CS(&n, words, &length, text, 8);
           EXPECT_EQ(length, 2);
         },
         false},
        {"smeo_editblocks",
         [edit] {
           int32_t list[] = {11, 12}, results[] = {-1, -1};
           edit(55, list, results, 2);
           EXPECT_EQ(results[0], 9);
           EXPECT_EQ(results[1], 0);
         },
         false},
        {"smeo_deleteblks",
         [remove] {
           const char* names[] = {"B1"};
           remove(55, 1, names);
         },
         false},
        {"smeo_blkfind", [blockFind] { EXPECT_EQ(blockFind(55, "B1"), 4); }, false},
        {"QMDGlobalDataBlks",
         [globals] {
           int32_t list[3] = {};
           EXPECT_EQ(globals(7, list), 2);
           EXPECT_EQ(list[1], 32);
         },
         true},
        {"pdf_init_defuom_c", [units] { units(); }, false},
        {"CleanupCustomRxn", [cleanup] { cleanup(12); }, false},
        {"rtoevent_do_callback", [event] { EXPECT_EQ(event(19, "EOUpdate", nullptr, 0), 5); }, true},
    };
  }

  int hooked = 0;
  std::vector<Site> sites;
};

// Recording off (what a program gets): every service and double answers as it
// does while recording (scripted answers and hooks included) and nothing of the
// calls is kept; reading the trace then fails loudly instead of showing an empty
// one. Switched on again, the same calls are recorded one entry each.
TEST_F(RecordingSitesTest, RecordingOffKeepsNothingAndTheDoublesStillAnswer) {
  vxeo_set_recording(0);
  EXPECT_EQ(vxeo_recording(), 0);
  for (const Site& site : sites) {
    site.call();
    EXPECT_EQ(vxeo_recorded_entries(), 0) << site.function;
  }
  EXPECT_EQ(hooked, 1);
  const std::function<void()> reads[] = {[] { vxeo::Trace(); }, [] { vxeo::TraceOf("DMS_MBUFG"); },
                                         [] { vxeo::TraceNames(); }};
  acptest::ExpectEachRefuses(reads, {"recording is off", "ACP_STANDIN_RECORD=1"},
                             "the trace was read while recording is off");
  vxeo_set_recording(1);
  std::vector<std::string> names;
  for (const Site& site : sites) {
    site.call();
    names.push_back(site.function);
  }
  EXPECT_EQ(vxeo::TraceNames(), names);
  EXPECT_EQ(vxeo_recorded_entries(), static_cast<int64_t>(names.size()));
  EXPECT_EQ(hooked, 2);
  // Switching off drops what was kept.
  vxeo_set_recording(0);
  EXPECT_EQ(vxeo_recorded_entries(), 0);
}

// Memory that runs out while a call is recorded: the entry is dropped and counted,
// the call answers as it always does and raises nothing, and every read of the
// trace refuses until the trace is emptied. Each allocation of each call refused
// in turn. (A call's own work may run out of memory too, and raise: the lookup's
// path, a scripted answer found by a name too long to be held in place.)
TEST_F(RecordingSitesTest, AnEntryThatCannotBeMadeIsDroppedAndCounted) {
  const std::function<void()> reads[] = {[] { vxeo::Trace(); }, [] { vxeo::TraceOf("DMS_MBUFG"); },
                                         [] { vxeo::TraceNames(); }};
  for (const Site& site : sites) {
    SCOPED_TRACE(site.function);
    int dropped = 0;
    for (long n = 1;; ++n) {
      vxeo::TraceClear();
      const int hooks = hooked;
      bool raised = false;
      acptest::RefuseAllocation(n);
      try {
        site.call();
      } catch (const std::bad_alloc&) {
        raised = true;
      }
      if (!acptest::StopRefusing()) {
        EXPECT_FALSE(raised);
        EXPECT_EQ(vxeo::TraceNames(), std::vector<std::string>{site.function});
        break;
      }
      if (vxeo_dropped_entries() == 0) {
        EXPECT_TRUE(site.ownWorkAllocates && raised) << "allocation " << n << " refused";
        continue;
      }
      ++dropped;
      EXPECT_FALSE(raised) << "allocation " << n << " refused";
      EXPECT_EQ(vxeo_dropped_entries(), 1);
      EXPECT_EQ(vxeo_recorded_entries(), 0);
      EXPECT_EQ(hooked - hooks, site.function == std::string("smeo_deleteblks") ? 1 : 0) << "the hook still runs";
      acptest::ExpectEachRefuses(reads, {"could not be made"}, "a trace that misses a call was read");
    }
    EXPECT_GT(dropped, 0) << "no allocation of the entry was refused";
  }
  // Each way of emptying the trace forgets what was dropped.
  const std::function<void()> empties[] = {[] { vxeo::TraceClear(); }, [] { vxeo_reset(); },
                                           [] { vxeo_set_recording(0); vxeo_set_recording(1); }};
  for (const auto& empty : empties) {
    acptest::RefuseAllocation(1);
    DMS_INQ_IRNCLS();
    ASSERT_TRUE(acptest::StopRefusing());
    ASSERT_EQ(vxeo_dropped_entries(), 1);
    empty();
    EXPECT_EQ(vxeo_dropped_entries(), 0);
    EXPECT_NO_THROW(vxeo::Trace());
  }
}

// A removal from the EO form gives its message-buffer mark back in a destructor
// (so that the mark goes back however the removal ends). Every allocation refused
// in turn, of an update whose edit answers 14 (the block is removed from the EO
// form and added again), of a removal from the store and of a global object's
// removal, each in the C and the Fortran-callable form: no run ends the program
// (a refused trace entry of the give-back used to), and a run whose refusal
// struck only the trace answers as without it. In a child process, so that an
// abort fails this case alone.
//
// Whatever the refusal struck, what is recorded matches what went out, as the
// doubles' hooks saw it (kept whether or not the trace was): a block leaves the
// EO form only by a removal sent, an edit goes only to a block in it and an add
// only to one out of it; a block removed and still filed reads as waiting to be
// added, and the next update adds it back (two more updates end with it in the
// EO form, current); an item removed from the EO form has left the store, and one
// that stays filed stays in the EO form, a Fortran-callable form then answering
// failure; a global object's flag says it left exactly when its removal went out.
// A block's removal cleans its custom reactions up (CleanupCustomRxn) right after
// it, and a reaction's removal cleans up the blocks that use it before it: no
// removal goes out without its clean-up. The rows marked cold make the first
// lookups of a process (its libraries forgotten, vxeo_forget_libraries), so
// that keeping a library it opens is among the allocations refused: a lookup that
// could not be made fails the operation before anything goes out, as any refused
// allocation does.
// (A lookup after the removal used to raise: the block stayed filed as current,
// the next update edited it out of the EO form, or the flag said it left while no
// removal went out. A lookup that could not keep its library was then taken for a
// missing function: an item left the store with no removal sent, a flag read 0
// with none, and removals went out without their clean-up.)
TEST_F(ServicesTest, RemovalsFromTheEOFormRunUnderEveryRefusedAllocation) {
  enum class Kind { kUpdate, kRemoveItem, kGlobal };
  struct Removal {
    const char* what;
    Kind kind;
    bool fortran;
    int64_t (*run)(int64_t sub, int64_t object);  // what the C form answers (0 for no answer)
    int64_t objectKind = 0;  // a global object's: 101 the stream price, 100 a reaction
    bool cold = false;       // the process's first lookups
  };
  static constexpr Removal kRemovals[] = {
      {"update", Kind::kUpdate, false, [](int64_t, int64_t) { return kxHier_CntrEOUpdateMan(0, 0, 2, 1); }},
      {"KXHIER_CNTREOUPDATEMAN_F", Kind::kUpdate, true,
       [](int64_t, int64_t) {
         const int64_t zero = 0, two = 2, one = 1;
         return KXHIER_CNTREOUPDATEMAN_F(&zero, &zero, &two, &one);
       }},
      {"kxHier_RemoveItem", Kind::kRemoveItem, false,
       [](int64_t sub, int64_t) { return kxHier_RemoveItem(sub, "B1", 1); }},
      {"KXHIER_REMOVEITEM_F", Kind::kRemoveItem, true,
       [](int64_t sub, int64_t) {
         const int64_t type = 1;
         return KXHIER_REMOVEITEM_F(&sub, "B1", &type, 2);
       }},
      {"kxGlb_delete", Kind::kGlobal, false,
       [](int64_t, int64_t price) {
         kxGlb_delete(price, 101);
         return int64_t{0};
       },
       101},
      {"KXGLB_DELETE_F", Kind::kGlobal, true,
       [](int64_t, int64_t price) {
         const int64_t kind = 101;
         KXGLB_DELETE_F(&price, &kind);
         return int64_t{0};
       },
       101},
      {"update, cold", Kind::kUpdate, false, [](int64_t, int64_t) { return kxHier_CntrEOUpdateMan(0, 0, 2, 1); }, 0,
       true},
      {"kxHier_RemoveItem, cold", Kind::kRemoveItem, false,
       [](int64_t sub, int64_t) { return kxHier_RemoveItem(sub, "B1", 1); }, 0, true},
      {"kxGlb_delete of a reaction, cold", Kind::kGlobal, false,
       [](int64_t, int64_t reaction) {
         kxGlb_delete(reaction, 100);
         return int64_t{0};
       },
       100, true},
  };
  constexpr int64_t kFlag = 21;  // of the stream price and of a reaction
  acptest::FinishesInTime([this] {
    bool ok = true;
    const char* reported = nullptr;  // the first failure of each removal is told
    auto fail = [&ok, &reported](const char* what, long n, const char* why) {
      if (reported != what) std::fprintf(stderr, "%s, allocation %ld refused: %s\n", what, n, why);
      reported = what;
      ok = false;
    };
    // What went out, in order, as the hooks saw it: E an edit, R a removal, A an
    // add, C a clean-up. Kept without allocating: the hooks run while allocations
    // are refused.
    char events[64];
    std::size_t count = 0;
    auto note = [&events, &count](char e) {
      return [&events, &count, e] {
        if (count < sizeof events) events[count++] = e;
      };
    };
    // Replays what went out: false when an edit or a removal went to a block out
    // of the EO form, or an add to one in it; *in says where it ends.
    auto replay = [&](bool* in) {
      *in = true;
      for (std::size_t i = 0; i < count; ++i) {
        if (events[i] == 'C') continue;
        const bool want = events[i] != 'A';
        if (*in != want) return false;
        if (events[i] != 'E') *in = !*in;
      }
      return count < sizeof events;
    };
    auto sent = [&](char e) { return std::count(events, events + count, e); };
    for (const Removal& removal : kRemovals) {
      int64_t sub = 0, object = 0, block = 0;
      auto build = [&] {
        Fresh();
        sub = AddCntr(top, "SUB");
        block = AddBlock(sub, "B1", 1);
        SetState(block, 5);
        vxsib::SetResult("smeo_editblocks", static_cast<int32_t>(block), 14);
        const int64_t price = NewRecord(30);
        hier::Set(price, kFlag, 1);  // in the EO form
        hier::Set(VXS_GLOBAL_RECORD, 184, price);
        // Reaction R1, used by B1, in the EO form.
        const int64_t reaction = NewRecord(30);
        hier::Set(reaction, 13, 300);
        hier::Set(reaction, 4, 22);
        PutName(reaction, 22, "R1");
        const int64_t users = NewRecord(12);
        hier::Set(users, 6, block);
        hier::Set(reaction, 17, 1);
        hier::Set(reaction, 18, users);
        hier::Set(reaction, kFlag, 1);
        object = removal.objectKind == 100 ? reaction : price;
        vxeo::TraceClear();
        count = 0;
        vxsib::SetHook("smeo_editblocks", note('E'));
        vxsib::SetHook("smeo_deleteblks", note('R'));
        vxsib::SetHook("smeo_addvelmorablks", note('A'));
        vxsib::SetHook("CleanupCustomRxn", note('C'));
        if (removal.cold) vxeo_forget_libraries();
      };
      // Whether what is recorded after a run matches what went out.
      auto matches = [&](bool raised, int64_t got, int64_t answer) -> const char* {
        bool in = true;
        if (!replay(&in)) return "an edit, removal or add went out of turn";
        const bool reaction = removal.objectKind == 100;
        if (removal.kind != Kind::kGlobal ? sent('C') != sent('R') : reaction && sent('R') != 0 && sent('C') == 0)
          return "a removal went out without its clean-up";
        switch (removal.kind) {
          case Kind::kUpdate:
            if (!in && State(block) > 2) return "a block removed from the EO form reads as in it";
            break;
          case Kind::kRemoveItem: {
            int64_t found = 0;
            const bool filed = kxHier_FindImmItem(sub, "B1", 1, &found) != 0;
            if (filed == !in) return filed ? "an item removed from the EO form stays filed as in it"
                                           : "an item left the store while still in the EO form";
            if (filed && !raised && got == answer) return "an item that stays filed was answered as removed";
            return nullptr;
          }
          case Kind::kGlobal: {
            const int64_t flag = hier::Get(object, kFlag);
            if ((flag == 0) != (sent('R') == 1) || (flag != 0 && flag != 1))
              return "the flag does not say what the removal did";
            return nullptr;
          }
        }
        return nullptr;
      };
      // Two more updates, nothing refused: a block still filed ends in the EO
      // form, current, having been added back if it was removed.
      auto settles = [&]() -> const char* {
        int64_t found = 0;
        if (removal.kind == Kind::kGlobal || kxHier_FindImmItem(sub, "B1", 1, &found) == 0) return nullptr;
        kxHier_CntrEOUpdateMan(0, 0, 2, 1);
        kxHier_CntrEOUpdateMan(0, 0, 2, 1);
        bool in = true;
        if (!replay(&in)) return "the next updates sent an edit, removal or add out of turn";
        if (!in) return "the next updates never added the block back";
        if (State(block) != 3 || Pending(block) != 0) return "the block does not read current after the next updates";
        return nullptr;
      };
      build();
      const int64_t answer = removal.run(sub, object);
      if (CountOf("smeo_deleteblks") != 1) fail(removal.what, 0, "no removal from the EO form");
      if (const char* why = matches(false, answer, answer)) fail(removal.what, 0, why);
      const int64_t state = State(block);
      long dropped = 0;
      for (long n = 1;; ++n) {
        build();
        bool raised = false;
        int64_t got = -1;
        acptest::RefuseAllocation(n);
        try {
          got = removal.run(sub, object);
        } catch (const std::bad_alloc&) {
          raised = true;
        }
        if (!acptest::StopRefusing()) break;
        if (raised && removal.fortran) fail(removal.what, n, "a Fortran-callable form raised");
        if (const char* why = matches(raised, got, answer)) fail(removal.what, n, why);
        if (vxeo_dropped_entries() != 0) {
          ++dropped;
          if (raised || got != answer || State(block) != state)
            fail(removal.what, n, "a refused trace entry changed the run");
        }
        if (const char* why = settles()) fail(removal.what, n, why);
      }
      if (dropped == 0) fail(removal.what, 0, "no trace entry was refused");
    }
    return ok;
  });
}

// A read of the trace racing a switch-off either answers what was kept while
// recording was on or refuses, as any read while recording is off: never the empty
// trace that the switch-off leaves. Each round keeps one entry and lets a reader
// read until it is refused while this thread switches recording off after the
// reader's first few reads of the round (none to seven, by the round). The threads
// hand over on a condition variable and on the reads' count, never by yielding, so
// that the rounds take no longer on one core than on two.
TEST_F(ServicesTest, AReadRacingTheSwitchOffNeverAnswersAnEmptyTrace) {
  constexpr int kRounds = 1000;
  std::mutex m;
  std::condition_variable cv;
  int go = 0, reached = 0, finished = 0, first = 0;  // rounds; the reads before the switch-off
  std::atomic<long> emptyReads{0};
  std::thread reader([&] {
    for (int round = 1; round <= kRounds; ++round) {
      int reads = 0;
      {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return go >= round; });
        reads = first;
      }
      for (;;) {
        try {
          if (vxeo::TraceNames().empty()) ++emptyReads;
        } catch (const std::logic_error&) {
          break;
        }
        if (--reads == 0) {
          std::lock_guard<std::mutex> lock(m);
          reached = round;
          cv.notify_all();
        }
      }
      std::lock_guard<std::mutex> lock(m);
      finished = round;
      cv.notify_all();
    }
  });
  const int64_t mark = 1;
  for (int round = 1; round <= kRounds; ++round) {
    vxeo_set_recording(1);
    DMS_MBUFR(&mark);
    std::unique_lock<std::mutex> lock(m);
    go = round;
    first = round % 8;
    cv.notify_all();
    // Recording stays on until the switch, so the reader makes its first reads.
    if (first > 0) cv.wait(lock, [&] { return reached >= round; });
    lock.unlock();
    vxeo_set_recording(0);
    lock.lock();
    cv.wait(lock, [&] { return finished >= round; });
  }
  reader.join();
  vxeo_set_recording(1);
  EXPECT_EQ(emptyReads.load(), 0) << "reads answered an empty trace after recording was switched off";
}

// The environment switches recording on without a rebuild: ACP_STANDIN_RECORD=1
// is read again at the heap's reset (and at load); any other value leaves it as
// it is. The EO services' reset switches it on in any case.
TEST_F(ServicesTest, TheEnvironmentSwitchesRecordingOn) {
  const char* given = std::getenv("ACP_STANDIN_RECORD");
  const std::string saved = given != nullptr ? given : "";
  struct Row {
    const char* value;  // null: not set
    int recording;
  };
  const Row rows[] = {{"1", 1}, {"0", 0}, {"", 0}, {"yes", 0}, {nullptr, 0}};
  for (const Row& r : rows) {
    if (r.value != nullptr)
      setenv("ACP_STANDIN_RECORD", r.value, 1);
    else
      unsetenv("ACP_STANDIN_RECORD");
    vxeo_set_recording(0);
    vxs_reset();
    EXPECT_EQ(vxeo_recording(), r.recording) << (r.value ? r.value : "(not set)");
    vxeo_reset();
    EXPECT_EQ(vxeo_recording(), 1);
  }
  if (given != nullptr)
    setenv("ACP_STANDIN_RECORD", saved.c_str(), 1);
  else
    unsetenv("ACP_STANDIN_RECORD");
}

}  // namespace
}  // namespace eotest
