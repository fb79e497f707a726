// The database link on the stand-in database: opening from the file-names block,
// refusals that leave it closed, close and reopen, sync, reconnect and purge, the
// records of containers and blocks, the time-profile record, the name escape and
// the keyed-array routines.
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <barrier>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/acp_wrappers.h"
#include "api/fortran/acp_fortran.h"
#include "core/acp_base_record.h"
#include "core/array_methods.h"
#include "core/notify.h"
#include "platform/com/com.h"
#include "tests/hierarchy/ads/ads_fixture.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/handle_reuse.h"

namespace adstest {
namespace {

using adbtest::CallsOf;
using adbtest::Database;
using adbtest::Iface;
using AdbComInterfaces::IAdbNotificationHolder;
using AdbComInterfaces::IAdbNotifier;
using AdbComInterfaces::IID_IAdbNotifier;

int64_t Flag(int64_t f) { return KXHIER_GETADSTOP(&f); }

// The next call of the database method answers as the database does and then,
// before it returns, runs `nested`, as a database method or a notification that
// calls back into the engine does. The method is answered by the database again
// from then on (a nested call of it included).
void NestOnce(const std::string& method, std::function<void()> nested) {
  adbtest::SetMethodFunction(method, [method, nested](const adbtest::MethodCall& call, VARIANT* result) {
    adbtest::ClearMethodAnswers();
    HRESULT hr;
    if (call.attribute.empty()) {
      acptest::Bstr name(method);
      hr = call.record->CallMethod(name, call.args, result);
    } else {
      acptest::VarArray path = acptest::VarArray::Texts({call.attribute.c_str(), method.c_str()});
      hr = call.record->CallMethodPath(path, call.args, result);
    }
    nested();
    return hr;
  });
}
bool Nested() { return adbtest::TableSizes().answers == 0; }

// An array method called as another client of the database calls it: on the
// record's own interface, past the library.
void ByAnotherClient(AcRecord* owner, const char* array, const char* method, std::initializer_list<acptest::Var> args) {
  acptest::VarArray path = acptest::VarArray::Texts({array + 4, method});
  acptest::VarArray list(args);
  acptest::Var answer;
  ConvertToAcpBaseRecord(owner)->Record()->CallMethodPath(path, list, answer.Out());
}
IDispatch* Raw(AcRecord* record) { return ConvertToAcpBaseRecord(record)->Record(); }

// Runs `body` on a thread of its own and waits for it, as a callback that hands
// work to another thread does.
void OnAnotherThread(const std::function<void()>& body) { std::thread(body).join(); }

// ---- opening -------------------------------------------------------------------------

TEST_F(LinkTest, FlagZeroWhileClosedOpensNothing) {
  EXPECT_EQ(Flag(0), 0);
  EXPECT_TRUE(CallsOf(Iface::Manager).empty());
  EXPECT_EQ(Database("case1").syncIns, 0);
}

TEST_F(LinkTest, OpensTheNamedDatabaseOnceAndSyncsIn) {
  AcTop* top = Open();
  ASSERT_NE(top, nullptr);
  EXPECT_EQ(Flag(0), reinterpret_cast<int64_t>(top));
  EXPECT_EQ(Open(), top);
  auto opens = CallsOf(Iface::Manager, 7);
  ASSERT_EQ(opens.size(), 1u);
  EXPECT_EQ(opens[0].texts.at(0), "case1");
  EXPECT_EQ(opens[0].value.i, 0) << "open flag";
  auto methods = CallsOf(Iface::Record, 13);
  ASSERT_GE(methods.size(), 3u);
  EXPECT_EQ(methods[0].texts.at(0), kGetSynchronizer);
  ASSERT_EQ(methods[0].args.size(), 2u);
  EXPECT_EQ(methods[0].args[0].text, "ENGINE");
  EXPECT_EQ(methods[0].args[1].text, "GUI");
  EXPECT_EQ(methods[1].texts.at(0), kSyncIn);
  EXPECT_EQ(methods[2].texts.at(0), kReadingOutput);
  adbtest::DatabaseInfo info = Database("case1");
  EXPECT_EQ(info.syncIns, 1);
  EXPECT_EQ(info.readingOutput, 1);
}

TEST_F(LinkTest, FileNameIsCutAtItsNulAndTrimmed) {
  struct Case {
    std::string field;
    bool padded;
    std::string opened;  // "" when nothing is opened
  };
  const std::string full(VXS_FNAMES_ADS_LENGTH, 'x');
  const Case cases[] = {
      {"case1", true, "case1"},                            // blank-padded to 256
      {"case1", false, "case1"},                           // NUL-ended
      {std::string("case1  \0junk", 12), false, "case1"},  // blanks before the NUL
      {full, true, full},                                  // 256 characters, no blank
      {"", false, ""},                                     // first byte NUL: no name
      {"", true, ""},                                      // blanks only: no name
  };
  adbtest::CreateDatabase(full);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.opened.size() > 20 ? "256 characters" : c.opened);
    SetFileName(c.field, c.padded);
    adbtest::ClearCalls();
    AcTop* top = Open();
    auto opens = CallsOf(Iface::Manager, 7);
    if (c.opened.empty()) {
      EXPECT_EQ(top, nullptr);
      EXPECT_TRUE(opens.empty());
    } else {
      ASSERT_NE(top, nullptr);
      ASSERT_EQ(opens.size(), 1u);
      EXPECT_EQ(opens[0].texts.at(0), c.opened);
    }
    KXHIER_CLOSEADS();
  }
}

// A failure after the open releases what was taken and leaves the link closed; the
// next call tries again. Errors the flat interface raises stay with the thread.
TEST_F(LinkTest, RefusalsLeaveTheLinkClosedAndNothingHeld) {
  struct Case {
    const char* what;
    void (*arrange)();
    const char* description;  // kept error, or null when the refusal raises none
  };
  const Case cases[] = {
      {"unknown database", [] { SetFileName("nosuch"); }, "nosuch"},
      {"open refused", [] { adbtest::FailSlot(Iface::Manager, 7, E_FAIL, "open refused", 1); }, "open refused"},
      {"root record refused", [] { adbtest::FailSlot(Iface::Top, 8, E_FAIL, "no root", 1); }, "no root"},
      {"no root record",
       [] {
         adbtest::CreateDatabase("bare", false);
         SetFileName("bare");
       },
       nullptr},
      {"synchronizer refused", [] { adbtest::FailMethod(kGetSynchronizer, E_FAIL, "no sync", 1); }, nullptr},
      // The open's own calls: an open that does not end synced in and reading output
      // keeps nothing.
      {"sync-in refused", [] { adbtest::FailMethod(kSyncIn, E_FAIL, "sync-in refused", 1); }, "sync-in refused"},
      {"reading output refused", [] { adbtest::FailMethod(kReadingOutput, E_FAIL, "no output", 1); }, "no output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetErrorInfo(0, nullptr);
    c.arrange();
    adbtest::Counts before = adbtest::LiveCounts();
    EXPECT_EQ(Open(), nullptr);
    adbtest::Counts after = adbtest::LiveCounts();
    EXPECT_EQ(after.tops.objects, before.tops.objects) << "top released";
    EXPECT_EQ(after.records.references, before.records.references) << "records released";
    EXPECT_EQ(after.managers.references, before.managers.references) << "manager handle released";
    EXPECT_EQ(Flag(0), 0) << "link closed";
    std::string kept = acptest::TakeErrorDescription();
    if (c.description) {
      EXPECT_NE(kept.find(c.description), std::string::npos) << kept;
    }
    adbtest::ClearFailures();
    SetFileName("case1");
    const adbtest::DatabaseInfo opening = Database("case1");
    EXPECT_NE(Open(), nullptr) << "the next call opens";
    EXPECT_EQ(Database("case1").syncIns, opening.syncIns + 1) << "synced in";
    EXPECT_EQ(Database("case1").readingOutput, 1);
    KXHIER_CLOSEADS();
  }
}

// ---- close, sync, reconnect, purge -----------------------------------------------------

TEST_F(LinkTest, CloseShutsDownAndTheLinkReopens) {
  AcTop* first = Open();
  ASSERT_NE(first, nullptr);
  KXHIER_CLOSEADS();
  EXPECT_EQ(Database("case1").shutDowns, 1);
  EXPECT_EQ(Flag(0), 0);
  KXHIER_CLOSEADS();  // closing a closed link does nothing
  EXPECT_EQ(Database("case1").shutDowns, 1);
  // The forgotten top stays usable for whoever holds it.
  EXPECT_STREQ(AcTopConnectionString(first), "case1");
  AcTop* second = Open();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  EXPECT_EQ(Database("case1").syncIns, 2);
  EXPECT_NE(Guid(KXHIER_GETACHANDLE(&hB1_)), "");
}

TEST_F(LinkTest, CloseReleasesATopThatNoCallerReceived) {
  const adbtest::Live start = adbtest::LiveCounts().tops;
  auto topsBack = [&start] {
    const adbtest::Live now = adbtest::LiveCounts().tops;
    return now.objects == start.objects && now.references == start.references;
  };
  auto lookUp = [this] {
    int64_t record = KXHIER_GETACHANDLE(&hB1_);
    EXPECT_EQ(AcGuid(reinterpret_cast<AcRecord*>(record)), GuidOf(b1_));
    AcRelease(reinterpret_cast<AcRecord*>(record));
  };
  // Opened on demand by lookups, never asked for: each close releases the top.
  for (int cycle = 0; cycle < 10; ++cycle) {
    lookUp();
    KXHIER_CLOSEADS();
    EXPECT_TRUE(topsBack()) << "cycle " << cycle;
  }
  EXPECT_EQ(CallsOf(Iface::Manager, 7).size(), 10u);
  // Asked for, before or after a lookup opened the link: the close only forgets
  // the top, which stays usable until its holder releases it.
  for (bool lookUpFirst : {false, true}) {
    SCOPED_TRACE(lookUpFirst ? "opened by a lookup" : "opened by the caller");
    if (lookUpFirst) lookUp();
    auto* top = reinterpret_cast<AcTop*>(Flag(1));
    ASSERT_NE(top, nullptr);
    lookUp();
    KXHIER_CLOSEADS();
    EXPECT_STREQ(AcTopConnectionString(top), "case1");
    EXPECT_FALSE(topsBack());
    AcRelease(top);
    EXPECT_TRUE(topsBack());
  }
}

TEST_F(LinkTest, SyncReconnectAndPurgeActOnlyWhileOpen) {
  for (bool open : {false, true}) {
    SCOPED_TRACE(open ? "open" : "closed");
    if (open) {
      ASSERT_NE(Open(), nullptr);
    }
    adbtest::DatabaseInfo before = Database("case1");
    KXHIER_SYNCOUT();
    KXHIER_SYNCIN();
    KXHIER_ADSRECONNECT();
    KXHIER_ADSTOPPURGECACHE();
    adbtest::DatabaseInfo after = Database("case1");
    const int n = open ? 1 : 0;
    EXPECT_EQ(after.syncOuts - before.syncOuts, n);
    EXPECT_EQ(after.syncIns - before.syncIns, n);
    EXPECT_EQ(after.reconnects - before.reconnects, n);
    EXPECT_EQ(after.purges - before.purges, n);
    EXPECT_EQ(after.records, before.records) << "data kept";
  }
  // The root record was fetched again after sync-in and reconnect.
  EXPECT_EQ(CallsOf(Iface::Top, 8).size(), 3u);
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hS1_)), GuidOf(s1_));
}

TEST_F(LinkTest, FailedSyncInOrReconnectStillLeavesTheRootRecord) {
  ASSERT_NE(Open(), nullptr);
  adbtest::FailMethod(kSyncIn, E_FAIL, "sync refused", 1);
  KXHIER_SYNCIN();
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB1_)), GuidOf(b1_));
  adbtest::FailSlot(Iface::Top, 10, E_FAIL, "reconnect refused", 1);
  KXHIER_ADSRECONNECT();
  EXPECT_NE(acptest::TakeErrorDescription().find("reconnect refused"), std::string::npos);
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB1_)), GuidOf(b1_));
  adbtest::FailSlot(Iface::Top, 9, E_FAIL, "purge refused", 1);
  KXHIER_ADSTOPPURGECACHE();
  EXPECT_NE(acptest::TakeErrorDescription().find("purge refused"), std::string::npos);
}

// A root record that cannot be fetched again after a sync-in or a reconnect leaves
// the one held before: the link stays open with it, lookups go on through it, the
// failure is kept for the thread, and the next sync-in reads a new one.
TEST_F(LinkTest, ARootRecordNotFetchedAgainLeavesTheOneHeld) {
  struct Case {
    const char* what;
    void (*move)();
    Iface iface;
    int slot;  // the call refused once: the root's fetch, or its GUID
  };
  const Case cases[] = {
      {"sync-in, root refused", KXHIER_SYNCIN, Iface::Top, 8},
      {"sync-in, the new root's GUID refused", KXHIER_SYNCIN, Iface::Record, 15},
      {"reconnect, root refused", KXHIER_ADSRECONNECT, Iface::Top, 8},
      {"reconnect, the new root's GUID refused", KXHIER_ADSRECONNECT, Iface::Record, 15},
  };
  AcTop* top = Open();
  ASSERT_NE(top, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetErrorInfo(0, nullptr);
    const adbtest::Counts before = adbtest::LiveCounts();
    adbtest::FailSlot(c.iface, c.slot, E_FAIL, "no root", 1);
    c.move();
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_NE(acptest::TakeErrorDescription().find("no root"), std::string::npos);
    EXPECT_EQ(Flag(0), reinterpret_cast<int64_t>(top)) << "still open";
    const adbtest::Counts after = adbtest::LiveCounts();
    EXPECT_EQ(after.records.references, before.records.references) << "one root held, nothing else";
    EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB1_)), GuidOf(b1_));
    EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB2_)), GuidOf(b2_));
    adbtest::ClearCalls();
    KXHIER_SYNCIN();
    EXPECT_EQ(CallsOf(Iface::Top, 8).size(), 1u) << "fetched again";
    EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hS1_)), GuidOf(s1_));
  }
}

// Opens, lookups, sync-ins and closes that a database method calls back with while
// the link opens or syncs in: each leaves one open link, and once it is closed and
// the tops handed out are released, nothing of the database is live.
TEST_F(LinkTest, CallsNestedInTheLinksOwnLeaveNothingLive) {
  enum class Act { None, Open, LookUp, SyncIn, Close, CloseAndReopen };
  struct Case {
    const char* what;
    const char* method;  // the database method the nested call runs in
    Act first, outer, nested;
  };
  const Case cases[] = {
      {"open in the open's synchronizer call", kGetSynchronizer, Act::None, Act::Open, Act::Open},
      {"lookup in the open's synchronizer call", kGetSynchronizer, Act::None, Act::Open, Act::LookUp},
      {"open in a lookup's synchronizer call", kGetSynchronizer, Act::None, Act::LookUp, Act::Open},
      {"lookup in a lookup's synchronizer call", kGetSynchronizer, Act::None, Act::LookUp, Act::LookUp},
      {"sync-in in the open's sync-in", kSyncIn, Act::None, Act::Open, Act::SyncIn},
      {"sync-in in the sync-in", kSyncIn, Act::Open, Act::SyncIn, Act::SyncIn},
      {"close in the sync-in", kSyncIn, Act::Open, Act::SyncIn, Act::Close},
      {"close and reopen in the sync-in", kSyncIn, Act::Open, Act::SyncIn, Act::CloseAndReopen},
      {"close in the open's sync-in", kSyncIn, Act::None, Act::Open, Act::Close},
      {"close and reopen in the open's sync-in", kSyncIn, Act::None, Act::Open, Act::CloseAndReopen},
      {"close in the open's switch of reading output", kReadingOutput, Act::None, Act::Open, Act::Close},
      {"close and reopen in the open's switch of reading output", kReadingOutput, Act::None, Act::Open,
       Act::CloseAndReopen},
  };
  std::set<int64_t> tops;  // tops handed out, released by the test
  auto run = [&](Act act) {
    switch (act) {
      case Act::None: break;
      case Act::Open:
        if (int64_t top = Flag(1)) tops.insert(top);
        break;
      case Act::LookUp: {
        int64_t record = KXHIER_GETACHANDLE(&hB1_);
        EXPECT_EQ(AcGuid(reinterpret_cast<AcRecord*>(record)), GuidOf(b1_));
        AcRelease(reinterpret_cast<AcRecord*>(record));
        break;
      }
      case Act::SyncIn: KXHIER_SYNCIN(); break;
      case Act::Close: KXHIER_CLOSEADS(); break;
      case Act::CloseAndReopen:
        KXHIER_CLOSEADS();
        if (int64_t top = Flag(1)) tops.insert(top);
        break;
    }
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const acptest::LiveSnapshot before = acptest::TakeSnapshot();
    run(c.first);
    NestOnce(c.method, [&] { run(c.nested); });
    run(c.outer);
    EXPECT_TRUE(Nested());
    adbtest::ClearMethodAnswers();
    run(Act::LookUp);  // the link still answers
    if (int64_t top = Flag(0)) tops.insert(top);
    KXHIER_CLOSEADS();
    for (int64_t top : tops) AcRelease(reinterpret_cast<AcTop*>(top));
    tops.clear();
    EXPECT_EQ(acptest::CompareSnapshots(before, acptest::TakeSnapshot()), "");
  }
}

// ---- records of containers and blocks ---------------------------------------------------

TEST_F(LinkTest, RecordsOfContainersAndBlocks) {
  int64_t words = 8, detached = 0, index = 0;  // a header no item points at
  DMS_ALLOCI(&words, &detached, &index);
  struct Case {
    const char* what;
    int64_t header;
    AcRecord* expected;  // null: no record
  };
  const Case cases[] = {
      {"block B1", hB1_, b1_},       {"stream S1", hS1_, s1_},
      {"type-34 item", hCTL_, ctl_}, {"type 8", hX8_, nullptr},
      {"top container", top_, fs_},  {"container H1", h1Cntr_, fs2_},
      {"block in H1", hB2_, b2_},    {"stream in H1", hS2_, s2_},
      {"no header", 0, nullptr},     {"detached header", detached, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t h = c.header;
    EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&h)), c.expected ? GuidOf(c.expected) : "");
  }
  EXPECT_EQ(KXHIER_GETACHANDLE(nullptr), 0);
  // Container flowsheets: the C form by value, the Fortran form by reference.
  EXPECT_EQ(Guid(KXHIER_GetContainerFSCHandle(h1Cntr_)), GuidOf(fs2_));
  EXPECT_EQ(Guid(KXHIER_GETCONTAINERSCHHANDLE_F(&top_)), GuidOf(fs_));
  EXPECT_EQ(KXHIER_GETCONTAINERSCHHANDLE_F(nullptr), 0);
}

TEST_F(LinkTest, LookupOpensTheLinkOnDemand) {
  EXPECT_EQ(Flag(0), 0);
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hS2_)), GuidOf(s2_));
  AcTop* top = Open();
  EXPECT_NE(top, nullptr);
  EXPECT_EQ(CallsOf(Iface::Manager, 7).size(), 1u);
  // Without a file name nothing can be opened.
  KXHIER_CLOSEADS();
  SetFileName("", false);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hB1_), 0);
  // Without an open link the flowsheet lookup has no root record to start from.
  EXPECT_EQ(KXHIER_GetContainerFSCHandle(top_), nullptr);
}

TEST_F(LinkTest, MissingRecordsGiveNull) {
  ASSERT_NE(Open(), nullptr);
  AcArrayRemoveAt(fs_, kStreams, "S1");
  AcArrayClear(h1_, kSubFlowsheets, 1);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hS1_), 0);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hB2_), 0);
  EXPECT_EQ(KXHIER_GETACHANDLE(&h1Cntr_), 0);
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB1_)), GuidOf(b1_));
}

// A parent chain that comes back on itself ends the walk with no record.
TEST_F(LinkTest, BrokenParentChainEnds) {
  ASSERT_NE(Open(), nullptr);
  int64_t inner = 0;
  ASSERT_EQ(kxHier_AddHier(h1Cntr_, "IN", 0, &inner), 0);
  auto parentWord = [](int64_t c) -> int64_t& { return ib0[DMS_LOCATI(&c) + 3]; };
  const int64_t saved = parentWord(h1Cntr_);
  parentWord(h1Cntr_) = inner;  // H1's parent is now its own sub-container
  EXPECT_EQ(KXHIER_GetContainerFSCHandle(inner), nullptr);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hB2_), 0);
  parentWord(h1Cntr_) = 0;  // and a chain that ends before the top
  EXPECT_EQ(KXHIER_GetContainerFSCHandle(h1Cntr_), nullptr);
  parentWord(h1Cntr_) = saved;
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hB2_)), GuidOf(b2_));
}

// The headers that deleting a container leaves behind name no record, also once a
// new container of the same name takes the deleted one's handle and files a block
// of the same name, whose own header finds the record.
TEST_F(LinkTest, HeadersLeftByADeletedContainerNameNoRecord) {
  ASSERT_NE(Open(), nullptr);
  acptest::ShortQuarantine q;
  const int64_t oldH1 = h1Cntr_;
  ASSERT_EQ(kxHier_DeleteHier(h1Cntr_), 0);
  ASSERT_TRUE(acptest::HandOutNext(oldH1));
  int64_t fresh = 0;
  ASSERT_EQ(kxHier_AddHier(top_, "H1", 0, &fresh), 0);
  ASSERT_EQ(fresh, oldH1);
  int64_t newB2 = Item(fresh, "B2", 1);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hB2_), 0);
  EXPECT_EQ(KXHIER_GETACHANDLE(&hS2_), 0);
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&newB2)), GuidOf(b2_));
  EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&fresh)), GuidOf(fs2_));
}

// A database method that runs during a block's lookup and calls back in: it
// removes the block B3 from H1 (the engine frees its header) and files a block N2
// in the top at both its handles, header and item. The lookup answers B3's own
// record (or none), never the record of a third block, H1's N2, whose name the
// handle now carries.
TEST_F(LinkTest, ABlockReplacedDuringItsLookupIsNotTakenForAnother) {
  ASSERT_NE(Open(), nullptr);
  acptest::ShortQuarantine q;
  AcRecord* b3 = Make(kBlockClass);
  AcRecord* n2 = Make(kBlockClass);
  AcArrayAppend(fs2_, kBlocks, "B3", b3);
  AcArrayAppend(fs2_, kBlocks, "N2", n2);
  const int64_t hB3 = Item(h1Cntr_, "B3", 1);
  int64_t at = hB3;
  const int64_t item = ib0[DMS_LOCATI(&at)];  // the header's word 0
  // The keyed lookups, answered by key (each key names one record here); the
  // first one replaces B3.
  const std::vector<std::pair<std::string, AcRecord*>> byKey = {
      {"H1", h1_}, {"Simulation", fs2_}, {"B3", b3}, {"N2", n2}};
  int64_t n2Header = 0;
  adbtest::SetMethodFunction(AcpArrayMethod::ValueAt, [&](const adbtest::MethodCall& call, VARIANT* out) {
    if (n2Header == 0) {
      EXPECT_EQ(kxHier_RemoveItem(h1Cntr_, "B3", 1), 0);
      int64_t h = hB3;
      DMS_ATFREE(&h);
      EXPECT_TRUE(acptest::HandOutNext(item));
      n2Header = Item(top_, "N2", 1);
    }
    LONG first = 0;
    VARIANT key;
    VariantInit(&key);
    SafeArrayGetElement(call.args, &first, &key);
    const std::string text = key.vt == VT_BSTR ? ComNarrowFromWide(key.bstrVal) : std::string();
    VariantClear(&key);
    for (const auto& [k, record] : byKey) {
      if (k != text) continue;
      IAdbRecord* answer = ConvertToAcpBaseRecord(record)->Record();
      answer->AddRef();
      out->vt = VT_DISPATCH;
      out->pdispVal = answer;
    }
    return S_OK;
  });
  int64_t asked = hB3;
  const std::string found = Guid(KXHIER_GETACHANDLE(&asked));
  adbtest::ClearMethodAnswers();
  ASSERT_EQ(n2Header, hB3);
  at = n2Header;
  ASSERT_EQ(ib0[DMS_LOCATI(&at)], item);
  EXPECT_NE(found, GuidOf(n2));
  EXPECT_TRUE(found.empty() || found == GuidOf(b3)) << found;
}

// ---- time-profile record ----------------------------------------------------------------

TEST_F(LinkTest, TimeProfileRecordMadeOnceAndKept) {
  ASSERT_NE(Open(), nullptr);
  adbtest::ClearCalls();
  std::string made = Guid(KXHIER_GetContainerTimeProfHandle(h1Cntr_));
  ASSERT_NE(made, "");
  AcRecord* stored = AcGetValRef(fs2_, kTimeProfile);
  EXPECT_EQ(Guid(stored), made) << "stored on the container's flowsheet";
  auto creates = CallsOf(Iface::Top, 7);
  ASSERT_EQ(creates.size(), 1u);
  EXPECT_EQ(creates[0].texts.at(0), kTimeProfileClass);
  // Reading selected output is switched on around the creation, reading output after.
  std::vector<std::string> switches;
  for (const auto& call : CallsOf(Iface::Record, 13)) switches.push_back(call.texts.at(0));
  EXPECT_EQ(switches, (std::vector<std::string>{kReadingSelectedOutput, kReadingOutput}));
  EXPECT_EQ(Database("case1").readingSelectedOutput, 1);
  // The second call finds it.
  EXPECT_EQ(Guid(KXHIER_GetContainerTimeProfHandle(h1Cntr_)), made);
  EXPECT_EQ(CallsOf(Iface::Top, 7).size(), 1u);
  EXPECT_EQ(KXHIER_GetContainerTimeProfHandle(hX8_), nullptr);
  EXPECT_EQ(KXHIER_GetContainerTimeProfHandle(0), nullptr);
}

TEST_F(LinkTest, TimeProfileNotMadeWritesNothingAndRestoresReading) {
  struct Case {
    const char* what;
    void (*arrange)();
  };
  const Case cases[] = {
      {"class refused", [] { adbtest::RefuseClass(kTimeProfileClass); }},
      {"creation fails", [] { adbtest::FailSlot(Iface::Top, 7, E_FAIL, "no create", 1); }},
  };
  ASSERT_NE(Open(), nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    adbtest::ClearCalls();
    EXPECT_EQ(KXHIER_GetContainerTimeProfHandle(top_), nullptr);
    EXPECT_TRUE(CallsOf(Iface::Record, 12).empty()) << "nothing written";
    auto calls = CallsOf(Iface::Record, 13);
    ASSERT_FALSE(calls.empty());
    EXPECT_EQ(calls.back().texts.at(0), kReadingOutput) << "reading output switched back on";
    EXPECT_EQ(Database("case1").readingOutput, 1);
    adbtest::ClearFailures();
  }
  EXPECT_EQ(AcGetValRef(fs_, kTimeProfile), nullptr);
}

// A block whose record goes while its time-profile record is made gets none: the new
// record, which could not be stored, is answered to no one and nothing stays live.
TEST_F(LinkTest, TimeProfileOfARecordDeletedMeanwhileIsNone) {
  ASSERT_NE(Open(), nullptr);
  NestOnce(kReadingSelectedOutput, [this] { AcDelete(b1_); });
  EXPECT_EQ(KXHIER_GetContainerTimeProfHandle(hB1_), nullptr);
  EXPECT_TRUE(Nested());
  EXPECT_EQ(CallsOf(Iface::Top, 7).size(), 1u) << "made";
  EXPECT_EQ(Database("case1").readingOutput, 1);
}

// A write of the time-profile record that the database refuses answers no record
// and leaves the record made in the database, stored nowhere: the write handed it
// over, so it is not deleted.
TEST_F(LinkTest, TimeProfileWriteRefusedKeepsTheRecordMadeStoredNowhere) {
  ASSERT_NE(Open(), nullptr);
  const size_t records = Database("case1").records;
  adbtest::ClearCalls();
  adbtest::FailSlot(Iface::Record, 12, E_FAIL, "write refused", 1);
  EXPECT_EQ(KXHIER_GetContainerTimeProfHandle(hB1_), nullptr);
  EXPECT_EQ(adbtest::PendingFailures(), 0u) << "the write was made";
  ASSERT_EQ(CallsOf(Iface::Top, 7).size(), 1u) << "made";
  EXPECT_EQ(Database("case1").records, records + 1) << "the record made is kept";
  EXPECT_EQ(AcGetValRef(b1_, kTimeProfile), nullptr) << "stored nowhere";
  EXPECT_EQ(Database("case1").readingOutput, 1);
}

// The same lookup nested in the switch to selected output makes and stores one
// record: the outer call answers it too rather than store its own over it, and
// reading output is switched back on once, after both.
TEST_F(LinkTest, TimeProfileLookupNestedInItselfStoresOneRecord) {
  ASSERT_NE(Open(), nullptr);
  adbtest::ClearCalls();
  const size_t records = Database("case1").records;
  std::string inner;
  NestOnce(kReadingSelectedOutput, [&] { inner = Guid(KXHIER_GetContainerTimeProfHandle(hB1_)); });
  const std::string outer = Guid(KXHIER_GetContainerTimeProfHandle(hB1_));
  EXPECT_TRUE(Nested());
  ASSERT_NE(inner, "");
  EXPECT_EQ(outer, inner);
  EXPECT_EQ(Guid(AcGetValRef(b1_, kTimeProfile)), inner) << "the block's record holds it";
  EXPECT_EQ(Database("case1").records, records + 1) << "the outer call's record is deleted";
  // The switch calls in order (the hooked switch is logged twice: as called, and as
  // the database answers it): reading output comes once, after the nested call's.
  auto switches = [] {
    std::string order;
    for (const auto& call : CallsOf(Iface::Record, 13)) {
      if (call.texts.at(0) == kReadingSelectedOutput) order += 'S';
      if (call.texts.at(0) == kReadingOutput) order += 'R';
    }
    return order;
  };
  EXPECT_EQ(switches(), "SSSR");
  // A lookup after them restores the switch again itself.
  adbtest::ClearCalls();
  EXPECT_NE(Guid(KXHIER_GetContainerTimeProfHandle(hS1_)), "");
  EXPECT_EQ(switches(), "SR");
}

// A caller let in at the lookup's last call, the switch of reading output back on,
// changes what the block's record holds: the lookup answers what it holds after the
// call, never a record it no longer holds, nor one deleted.
TEST_F(LinkTest, TimeProfileChangedAtTheFinalSwitchAnswersWhatTheBlockHolds) {
  ASSERT_NE(Open(), nullptr);
  AcRecord* other = Make(kTimeProfileClass);
  auto deleteStored = [this] {
    AcRecord* stored = AcGetValRef(b1_, kTimeProfile);
    ASSERT_NE(stored, nullptr);
    AcDelete(stored);
    AcRelease(stored);
  };
  struct Case {
    const char* what;
    std::function<void()> nested;
    bool holdsOther;  // the block's record holds `other` after it, else none
  };
  const Case cases[] = {
      {"deletes the record stored", deleteStored, false},
      {"stores another over it", [&] { AcSetVal(b1_, kTimeProfile, other); }, true},
      {"deletes it and stores another",
       [&] {
         deleteStored();
         AcSetVal(b1_, kTimeProfile, other);
       },
       true},
      {"clears the block's record", [this] { AcSetVal(b1_, kTimeProfile, nullptr); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AcSetVal(b1_, kTimeProfile, nullptr);
    NestOnce(kReadingOutput, c.nested);
    AcRecord* answered = KXHIER_GetContainerTimeProfHandle(hB1_);
    const std::string answer = Guid(answered);
    EXPECT_TRUE(Nested()) << "the caller was let in";
    AcRecord* held = AcGetValRef(b1_, kTimeProfile);
    EXPECT_EQ(answer, Guid(held)) << "the record the block's record holds";
    if (c.holdsOther) {
      EXPECT_EQ(answer, GuidOf(other));
    } else {
      EXPECT_EQ(answered, nullptr);
    }
    if (answered != nullptr) {
      EXPECT_FALSE(adbtest::RecordDeleted(ConvertToAcpBaseRecord(answered)->Record()));
    }
    EXPECT_EQ(Database("case1").readingOutput, 1);
  }
}

// What a change notification runs once, on the thread that made the change, as a
// notification that calls back into the engine does; later batches run nothing.
std::function<void()> g_onChange;
void RunOnChange(AcNotificationHolder* batch) {
  AcRelease(batch);
  if (g_onChange) std::exchange(g_onChange, nullptr)();
}

// A callback registered with the database directly, as another client of it
// registers one: its deliveries never pass the library.
class AnotherClient {
 public:
  AnotherClient(AcTop* top, AcRecord* watched) {
    void* queried = nullptr;
    AcGetTop(top)->QueryInterface(IID_IAdbNotifier, &queried);
    notifier_ = static_cast<IAdbNotifier*>(queried);
    notifier_->Register(Deliver, cookie_.Out());
    int result = 0;
    notifier_->AddNotify(cookie_, ConvertToAcpBaseRecord(watched)->Record(), acptest::Var::Text("client"), &result);
  }
  ~AnotherClient() {
    notifier_->Unregister(cookie_);
    notifier_->Release();
  }
  AnotherClient(const AnotherClient&) = delete;
  AnotherClient& operator=(const AnotherClient&) = delete;
  static inline std::function<void()> onChange;  // run once, by the next delivery

 private:
  static void Deliver(IAdbNotificationHolder* batch) {
    batch->Release();
    if (onChange) std::exchange(onChange, nullptr)();
  }
  IAdbNotifier* notifier_ = nullptr;
  acptest::Bstr cookie_;
};

// A callback that the lookup's write of the record it made ("ours") reaches stores
// another record over it: the lookup answers the one stored, and ours, handed to
// the database by the write, stays in the database, whatever ran since: what ran
// may have handed ours to anyone, by a proxy, a raw answer or a thread it waited for.
TEST_F(LinkTest, TimeProfileRecordHandedToANestedCallerIsNotDeleted) {
  ASSERT_NE(Open(), nullptr);
  AcRecord* other = Make(kTimeProfileClass);
  AcRecord* handed = nullptr;
  acptest::Var rawHeld;
  std::thread lookingUp;
  auto storeOther = [&] { AcSetVal(b1_, kTimeProfile, other); };
  struct Case {
    const char* what;
    std::function<void()> nested;  // what the callback runs before it stores the other
  };
  const Case cases[] = {
      {"a nested lookup handed ours", [&] { handed = KXHIER_GetContainerTimeProfHandle(hB1_); }},
      {"a nested read handed ours", [&] { handed = AcGetValRef(b1_, kTimeProfile); }},
      {"a raw answer of the C++ interface kept",
       [&] { *rawHeld.Out() = ConvertToAcpBaseRecord(b1_)->GetValue(kTimeProfile + 2, nullptr); }},
      {"a thread the callback waited for read ours",
       [&] { OnAnotherThread([&] { handed = AcGetValRef(b1_, kTimeProfile); }); }},
      // The link runs one operation at a time: the thread's lookup waits for ours to
      // end (a callback that waited for it would wait for ever), then answers the
      // record the block's record holds.
      {"a thread the callback started looks it up",
       [&] { lookingUp = std::thread([&] { handed = KXHIER_GetContainerTimeProfHandle(hB1_); }); }},
      {"a callback that was handed nothing", [] {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AcNotifyRequest* request = CreateNotifyHandler(ui_, RunOnChange);
    ASSERT_NE(request, nullptr);
    AcAddNotify(request, b1_, "B1");
    AcSetVal(b1_, kTimeProfile, nullptr);
    handed = nullptr;
    rawHeld.Out();
    g_onChange = [&] {
      c.nested();
      storeOther();
    };
    const size_t records = Database("case1").records;
    const std::string answered = Guid(KXHIER_GetContainerTimeProfHandle(hB1_));
    EXPECT_FALSE(g_onChange) << "the write notified";
    EXPECT_EQ(answered, GuidOf(other));
    if (lookingUp.joinable()) {
      lookingUp.join();
      EXPECT_EQ(Guid(std::exchange(handed, nullptr)), GuidOf(other)) << "the thread's lookup ran after ours";
    }
    EXPECT_EQ(Guid(AcGetValRef(b1_, kTimeProfile)), GuidOf(other)) << "the block's record holds it";
    EXPECT_EQ(Database("case1").records, records + 1) << "ours made and kept";
    if (handed) {
      EXPECT_NE(Guid(handed), GuidOf(other));
      EXPECT_FALSE(adbtest::RecordDeleted(ConvertToAcpBaseRecord(handed)->Record()))
          << "the record a nested caller holds";
    }
    if (rawHeld.Type() != VT_EMPTY) {
      ASSERT_EQ(rawHeld.Type(), VT_DISPATCH);
      EXPECT_NE(adbtest::RecordGuid(rawHeld.Get().pdispVal), GuidOf(other));
      EXPECT_FALSE(adbtest::RecordDeleted(rawHeld.Get().pdispVal)) << "the record a raw answer holds";
    }
    EXPECT_EQ(Database("case1").readingOutput, 1);
    AcRelease(request);
  }
  g_onChange = nullptr;
  // Another client of the database stores the other over ours, past the library:
  // ours is kept as well.
  SCOPED_TRACE("another client stored one over ours");
  AcSetVal(b1_, kTimeProfile, nullptr);
  AnotherClient client(ui_, b1_);
  AnotherClient::onChange = [&] {
    acptest::Var value = acptest::Var::Dispatch(ConvertToAcpBaseRecord(other)->Record());
    adbtest::SetStoredValue(ConvertToAcpBaseRecord(b1_)->Record(), kTimeProfile + 2, value);
  };
  const size_t records = Database("case1").records;
  EXPECT_EQ(Guid(KXHIER_GetContainerTimeProfHandle(hB1_)), GuidOf(other));
  EXPECT_FALSE(AnotherClient::onChange) << "the write notified";
  EXPECT_EQ(Database("case1").records, records + 1) << "ours made and kept, stored nowhere";
  AnotherClient::onChange = nullptr;
}

// ---- name escape ------------------------------------------------------------------------

TEST(AdsFmtNam, EscapesWithinTheField) {
  struct Case {
    std::string text;  // the field's bytes (NULs included)
    int64_t length;
    int64_t hidden;
    std::string expected;  // the field's bytes afterwards
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"A.B,C\0"s + std::string(14, 'z'), 20, 20, "A$2EB$2CC\0"s + std::string(10, 'z')},
      {"ABC\0"s + std::string(16, 'z'), 20, 20, "ABC\0"s + std::string(16, 'z')},  // nothing to escape
      {"\0.z"s, 3, 3, "\0.z"s},                                                    // empty text
      {".\0"s, 1, 2, ".\0"s},                                                      // length below 2
      {".\0"s, 0, 2, ".\0"s},
      {"ABCDE.F\0"s, 8, 8, "ABCDE\0F\0"s},       // an escape that does not fit stops the copy
      {"AB.C\0zzz"s, 8, 8, "AB$2EC\0z"s},        // 7 characters fit: the result takes 6 and its NUL
      {"ABCDEF.X"s, 8, 8, "ABCDEF\0X"s},         // no NUL in the field: scanned within it
      {"ABCDEFG."s, 8, 8, "ABCDEFG\0"s},         // the separator past the room still counts
      {"A.BCDEFGHIJ"s, 20, 4, "A\0BCDEFGHIJ"s},  // the hidden length bounds the field
      {"A.B\0"s, 4, 0, "A.B\0"s},                // a hidden length of 0: nothing is read
      // A field declared far larger than its text: the work takes what the text needs.
      {"A.B\0"s + std::string(4, 'z'), 100000000000, 100000000000, "A$2EB\0"s + std::string(2, 'z')},
      {"A,B\0"s + std::string(4, 'z'), INT64_MAX, INT64_MAX, "A$2CB\0"s + std::string(2, 'z')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string field = c.text;
    int64_t length = c.length;
    KXHIER_ADSFMTNAM(field.data(), &length, c.hidden);
    EXPECT_EQ(field, c.expected);
  }
  KXHIER_ADSFMTNAM(nullptr, nullptr, 0);
}

// ---- keyed arrays -----------------------------------------------------------------------

constexpr const char* kRecords = "acf*5d0e3c1a-9b7f-4e26-8a41-2c6f0b9d3e75";
constexpr const char* kTexts = "acc*7a2b4c6d-8e0f-4a1b-9c3d-5e7f9a1b3c5d";
constexpr const char* kReals = "acr*3e5f7a9b-1c3d-4e5f-8a7b-9c1d3e5f7a9b";
constexpr const char* kRecordClass = "6f1d2e3c-4b5a-4978-8695-a4b3c2d1e0f9";

int64_t H(const void* handle) { return reinterpret_cast<int64_t>(handle); }
int64_t L(const char* text) { return static_cast<int64_t>(std::strlen(text)); }

TEST_F(LinkTest, ArrayGetOrCreate) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  int64_t record = 0;
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K1  ", &record, kRecords, kRecordClass, 4, L(kRecords), L(kRecordClass));
  ASSERT_NE(record, 0);
  std::string made = Guid(record);
  auto elements = adbtest::Collection(ConvertToAcpBaseRecord(b1_)->Record(), "5d0e3c1a-9b7f-4e26-8a41-2c6f0b9d3e75");
  ASSERT_EQ(elements.size(), 1u);
  EXPECT_EQ(elements[0].id.text, "K1");
  EXPECT_EQ(elements[0].value.text, made);
  // Found again under the key, with or without padding.
  int64_t again = 0;
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K1", &again, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  EXPECT_EQ(Guid(again), made);
  EXPECT_EQ(CallsOf(Iface::Top, 7).size(), 1u);

  // Each of these leaves the record argument and the database alone.
  adbtest::ClearCalls();
  const int64_t zero = 0;
  int64_t set = 5;
  int64_t fresh = 0;
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K2", &set, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  EXPECT_EQ(set, 5);
  KXHIER_ARRAYGTF(&zero, &guard, &owner, "K2", &fresh, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  KXHIER_ARRAYGTF(&top, &zero, &owner, "K2", &fresh, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  KXHIER_ARRAYGTF(&top, &guard, &zero, "K2", &fresh, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K2", &fresh, kReals, kRecordClass, 2, L(kReals), L(kRecordClass));
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K2", &fresh, kRecords, kRecordClass, 2, 3, L(kRecordClass));
  KXHIER_ARRAYGTF(&top, &guard, &owner, "K2", nullptr, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
  EXPECT_EQ(fresh, 0);
  EXPECT_TRUE(adbtest::Calls().empty()) << adbtest::Calls().front().Describe();
}

// A key is filed only when the array is known to lack it: a read or find that failed
// is not taken for a missing key, and a key that a call nested in the read filed is
// found, not filed again.
TEST_F(LinkTest, ArrayGetOrCreateFilesNoKeyTwice) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  auto getOrCreate = [&](const char* key) {
    int64_t record = 0;
    KXHIER_ARRAYGTF(&top, &guard, &owner, key, &record, kRecords, kRecordClass, L(key), L(kRecords),
                    L(kRecordClass));
    return record;
  };
  AcRecord* held = Make(kRecordClass);
  AcArrayAppend(b1_, kRecords, "HELD", held);
  std::string inner;  // the record the nested call got
  struct Case {
    const char* what;
    const char* key;
    std::function<void()> arrange;
    std::function<std::string()> expected;  // the record answered ("" for none)
    int made;                               // records the calls make (none is deleted)
  };
  const Case cases[] = {
      {"the read fails", "HELD",
       [] { adbtest::FailMethod(AcpArrayMethod::ValueAt, E_FAIL, "read refused", 1); },
       [&] { return GuidOf(held); }, 0},
      {"the read and the find fail", "HELD",
       [] {
         adbtest::FailMethod(AcpArrayMethod::ValueAt, E_FAIL, "read refused", 1);
         adbtest::FailMethod(AcpArrayMethod::FindID, E_FAIL, "find refused", 1);
       },
       [] { return std::string(); }, 0},
      {"the key filed by the same call nested in the read", "NEW",
       [&] { NestOnce(AcpArrayMethod::ValueAt, [&] { inner = Guid(getOrCreate("NEW")); }); },
       [&] { return inner; }, 1},
      // The outer call's find answers "missing" before the nested call files the key:
      // the key is read again after the append, and the outer call takes its own
      // filing out again; its record stays in the database, unfiled.
      {"the key filed by the same call nested in the find", "NEW2",
       [&] { NestOnce(AcpArrayMethod::FindID, [&] { inner = Guid(getOrCreate("NEW2")); }); },
       [&] { return inner; }, 2},
      {"the same call nested in the append", "NEW3",
       [&] { NestOnce(AcpArrayMethod::Append, [&] { inner = Guid(getOrCreate("NEW3")); }); },
       [&] { return inner; }, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    inner.clear();
    c.arrange();
    const size_t records = Database("case1").records;
    const std::string answered = Guid(getOrCreate(c.key));
    EXPECT_EQ(answered, c.expected());
    if (c.made > 0) {
      EXPECT_NE(answered, "") << "the record left is answered";
    }
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_TRUE(Nested());
    int filed = 0;
    for (const auto& e : adbtest::Collection(ConvertToAcpBaseRecord(b1_)->Record(), kRecords + 4))
      filed += e.id.text == c.key;
    EXPECT_EQ(filed, 1);
    EXPECT_EQ(Database("case1").records, records + c.made);
    adbtest::ClearFailures();
  }
}

// A record that the append did not leave filed under the key is not answered: the
// record argument stays as it was, as for a failed find. The append handed the
// record made to the database, refused or not: it stays there, unfiled. Each case
// has an owner of its own.
TEST_F(LinkTest, ArrayGetOrCreateAnswersNoRecordItDidNotFile) {
  const int64_t top = H(ui_), guard = 1;
  struct Case {
    const char* what;
    std::function<void(AcRecord* owner)> arrange;
    int made;  // records left in the database, the owner's deletion counted
  };
  const Case cases[] = {
      {"the append fails", [](AcRecord*) { adbtest::FailMethod(AcpArrayMethod::Append, E_FAIL, "refused", 1); }, 1},
      {"the owner deleted during the append, through the caller's handle",
       [](AcRecord* owner) { NestOnce(AcpArrayMethod::Append, [owner] { AcDelete(owner); }); }, 0},
      {"the owner deleted during the append, through another handle",
       [this](AcRecord*) {
         NestOnce(AcpArrayMethod::Append, [this] {
           AcRecord* other = AcArrayValueAtRef(fs_, kBlocks, "OWN");
           AcDelete(other);
           AcRelease(other);
         });
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AcRecord* owned = Make(kBlockClass);
    AcArrayAppend(fs_, kBlocks, "OWN", owned);
    const int64_t owner = H(owned);
    c.arrange(owned);
    const size_t records = Database("case1").records;
    int64_t record = -1;
    KXHIER_ARRAYGTF(&top, &guard, &owner, "K", &record, kRecords, kRecordClass, 1, L(kRecords), L(kRecordClass));
    EXPECT_EQ(record, -1);
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_TRUE(Nested());
    EXPECT_EQ(static_cast<long>(Database("case1").records) - static_cast<long>(records), c.made);
    if (ConvertToAcpBaseRecord(owned)->Record()) {
      EXPECT_EQ(AcArrayLength(owned, kRecords), 0);
    }
    AcArrayRemoveAt(fs_, kBlocks, "OWN");
    adbtest::ClearFailures();
  }
}

// Another call files the key first, in front of the record the get-or-create made
// and appended ("ours"), or moves ours: ours's filing under the key is taken out
// only where reads just before show the key and ours, and ours is never deleted:
// the append handed it to the database, and what ran since may have handed it to
// anyone, by a proxy, a raw answer or a thread it waited for. A read or find that
// failed, or things that moved under it, leave the filing. The answer is the record
// the key finds afterwards. Each case has an owner of its own holding A and B;
// "another client" works on the database past the library.
TEST_F(LinkTest, ArrayGetOrCreateCleansUpOnlyWhatAReadShowsIsItsOwn) {
  const int64_t top = H(ui_), guard = 1;
  AcNotifyRequest* request = CreateNotifyHandler(ui_, RunOnChange);
  ASSERT_NE(request, nullptr);
  AcRecord* a = Make(kRecordClass);
  AcRecord* b = Make(kRecordClass);
  AcRecord* theirs = Make(kRecordClass);
  AcRecord* ins = Make(kRecordClass);
  const std::map<std::string, std::string> names = {
      {GuidOf(a), "A"}, {GuidOf(b), "B"}, {GuidOf(theirs), "theirs"}, {GuidOf(ins), "INS"}};
  // A record the test did not make is the one the get-or-create made.
  auto nameOf = [&names](AcRecord* record) {
    if (!record) return std::string("<deleted>");
    auto it = names.find(AcGuid(record));
    return it == names.end() ? std::string("ours") : it->second;
  };
  AcRecord* owned = nullptr;
  int64_t owner = 0;
  auto getOrCreate = [&](const char* key) {
    int64_t record = 0;
    KXHIER_ARRAYGTF(&top, &guard, &owner, key, &record, kRecords, kRecordClass, L(key), L(kRecords),
                    L(kRecordClass));
    return record;
  };
  auto fileTheirsInFront = [&] { AcArrayInsertBeforeLocation(owned, kRecords, 0, "NEW", theirs); };
  // Runs `then` in the callback that the append's notification reaches.
  auto inTheAppendsNotification = [&](std::function<void()> then) {
    AcAddNotify(request, owned, "OWN");
    g_onChange = std::move(then);
  };
  int64_t handed = 0;   // the record a nested call was handed
  acptest::Var rawHeld;  // a raw answer a nested call kept
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::vector<std::string> filed;  // key=record, in order
    const char* answer;              // "" for none
  };
  const Case cases[] = {
      {"an insert at the front during the find by value",
       [&] {
         NestOnce(AcpArrayMethod::FindID, [&] {
           fileTheirsInFront();
           NestOnce(AcpArrayMethod::FindValue, [&] { AcArrayInsertBeforeLocation(owned, kRecords, 0, "INS", ins); });
         });
       },
       {"INS=INS", "NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"the first element removed during the find by value",
       [&] {
         NestOnce(AcpArrayMethod::FindID, [&] {
           fileTheirsInFront();
           NestOnce(AcpArrayMethod::FindValue, [&] { AcArrayRemoveAtLocation(owned, kRecords, 0); });
         });
       },
       {"A=A", "B=B", "NEW=ours"}, "ours"},
      // The other filing taken out once the key showed it, before the clean-up's
      // first find by value: ours is then the key's only filing, and stays.
      {"the other filing taken out before the first find by value",
       [&] {
         NestOnce(AcpArrayMethod::FindID, [&] {
           fileTheirsInFront();
           NestOnce(AcpArrayMethod::ValueAt, [&] { AcArrayRemoveAtLocation(owned, kRecords, 0); });
         });
       },
       {"A=A", "B=B", "NEW=ours"}, "ours"},
      {"the find by value refused",
       [&] {
         NestOnce(AcpArrayMethod::FindID, fileTheirsInFront);
         adbtest::FailMethod(AcpArrayMethod::FindValue, E_FAIL, "find refused", 1);
       },
       {"NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"the read of the key at its location refused",
       [&] {
         NestOnce(AcpArrayMethod::FindID, fileTheirsInFront);
         adbtest::FailMethod(AcpArrayMethod::IDAtLocation, E_FAIL, "read refused", 1);
       },
       {"NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"the find by key in front refused",
       [&] {
         NestOnce(AcpArrayMethod::FindID, [&] {
           fileTheirsInFront();
           NestOnce(AcpArrayMethod::FindValue,
                    [] { adbtest::FailMethod(AcpArrayMethod::FindID, E_FAIL, "find refused", 1); });
         });
       },
       {"NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"the removal refused",
       [&] {
         NestOnce(AcpArrayMethod::FindID, fileTheirsInFront);
         adbtest::FailMethod(AcpArrayMethod::RemoveAtLocation, E_FAIL, "removal refused", 1);
       },
       {"NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"a nested get-or-create handed ours",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           handed = getOrCreate("NEW");
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "A=A", "B=B"}, "theirs"},
      {"a nested read handed ours",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           handed = reinterpret_cast<int64_t>(AcArrayValueAtRef(owned, kRecords, "NEW"));
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "A=A", "B=B"}, "theirs"},
      {"ours filed under a second key by the caller it was handed to",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           handed = getOrCreate("NEW");
           AcArrayAppend(owned, kRecords, "K2", reinterpret_cast<AcRecord*>(handed));
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "A=A", "B=B", "K2=ours"}, "theirs"},
      // The find by value answers K2's location: K2's filing is not taken for ours,
      // and the key stays filed twice, ours behind theirs.
      {"ours filed under a second key in front by the caller it was handed to",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           handed = getOrCreate("NEW");
           AcArrayInsertBeforeLocation(owned, kRecords, 0, "K2", reinterpret_cast<AcRecord*>(handed));
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "K2=ours", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"the key taken out after a nested read handed ours",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           handed = reinterpret_cast<int64_t>(AcArrayValueAtRef(owned, kRecords, "NEW"));
           AcArrayRemoveAt(owned, kRecords, "NEW");
         });
       },
       {"A=A", "B=B"}, ""},
      {"another record filed in front during the append, by a call into the library",
       [&] { NestOnce(AcpArrayMethod::Append, fileTheirsInFront); }, {"NEW=theirs", "A=A", "B=B"}, "theirs"},
      {"a callback kept a raw answer of the C++ interface",
       [&] {
         inTheAppendsNotification([&] {
           acptest::Var path[] = {acptest::Var::Text(kRecords + 4),
                                  acptest::Var::Text(AcpArrayMethod::ValueAtLocation)};
           acptest::Var last = acptest::Var::I4(2);
           VARIANT both[] = {path[0], path[1]};
           *rawHeld.Out() = ConvertToAcpBaseRecord(owned)->CallMethodPath(2, both, 1, last.Ptr());
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "A=A", "B=B"}, "theirs"},
      {"a callback waited for a thread that took ours",
       [&] {
         inTheAppendsNotification([&] {
           OnAnotherThread([&] { handed = H(AcArrayValueAtLocationRef(owned, kRecords, 2)); });
           fileTheirsInFront();
         });
       },
       {"NEW=theirs", "A=A", "B=B"}, "theirs"},
      {"a callback renamed ours: the key finds none",
       [&] { inTheAppendsNotification([&] { AcArraySetID(owned, kRecords, 2, "K2"); }); }, {"A=A", "B=B", "K2=ours"},
       ""},
      // Another client, past the library: nothing on this thread was handed ours.
      {"another client renamed ours: the key finds none",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           ByAnotherClient(owned, kRecords, AcpArrayMethod::SetID, {acptest::Var::I4(2), acptest::Var::Text("K2")});
         });
       },
       {"A=A", "B=B", "K2=ours"}, ""},
      {"another client inserted at the front during the find by value",
       [&] {
         NestOnce(AcpArrayMethod::FindID, [&] {
           fileTheirsInFront();
           NestOnce(AcpArrayMethod::FindValue, [&] {
             ByAnotherClient(owned, kRecords, AcpArrayMethod::InsertBeforeLocation,
                             {acptest::Var::I4(0), acptest::Var::Text("INS"), acptest::Var::Dispatch(Raw(ins))});
           });
         });
       },
       {"INS=INS", "NEW=theirs", "A=A", "B=B", "NEW=ours"}, "theirs"},
      {"another client filed another record in front during the append",
       [&] {
         NestOnce(AcpArrayMethod::Append, [&] {
           ByAnotherClient(owned, kRecords, AcpArrayMethod::InsertBeforeLocation,
                           {acptest::Var::I4(0), acptest::Var::Text("NEW"), acptest::Var::Dispatch(Raw(theirs))});
         });
       },
       {"NEW=theirs", "A=A", "B=B"}, "theirs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    owned = Make(kBlockClass);
    owner = H(owned);
    AcArrayAppend(owned, kRecords, "A", a);
    AcArrayAppend(owned, kRecords, "B", b);
    handed = 0;
    rawHeld.Out();
    c.arrange();
    const size_t records = Database("case1").records;
    const int64_t answered = getOrCreate("NEW");
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_TRUE(Nested());
    EXPECT_FALSE(g_onChange) << "the callback ran";
    EXPECT_EQ(answered ? nameOf(reinterpret_cast<AcRecord*>(answered)) : "", c.answer);
    Guid(answered);
    std::vector<std::string> filed;
    const auto elements = adbtest::Collection(ConvertToAcpBaseRecord(owned)->Record(), kRecords + 4);
    for (size_t i = 0; i < elements.size(); ++i) {
      AcRecord* there = AcArrayValueAtLocationRef(owned, kRecords, static_cast<int>(i));
      filed.push_back(elements[i].id.text + "=" + nameOf(there));
      AcRelease(there);
    }
    EXPECT_EQ(filed, c.filed);
    EXPECT_EQ(Database("case1").records, records + 1) << "ours made and kept, nothing else made";
    if (handed) {
      EXPECT_EQ(nameOf(reinterpret_cast<AcRecord*>(handed)), "ours");
      EXPECT_FALSE(adbtest::RecordDeleted(ConvertToAcpBaseRecord(reinterpret_cast<AcRecord*>(handed))->Record()))
          << "the record a nested caller holds";
      Guid(handed);
    }
    if (rawHeld.Type() != VT_EMPTY) {
      ASSERT_EQ(rawHeld.Type(), VT_DISPATCH);
      const std::string raw = adbtest::RecordGuid(rawHeld.Get().pdispVal);
      EXPECT_TRUE(!raw.empty() && names.count(raw) == 0) << "ours: " << raw;
      EXPECT_FALSE(adbtest::RecordDeleted(rawHeld.Get().pdispVal)) << "the record a raw answer holds";
    }
    adbtest::ClearFailures();
  }
  g_onChange = nullptr;
  AcRelease(request);
}

// A notification callback that a C++ caller registers through AcpNotifyRequest is
// delivered past the library's dispatcher. Here it waits for a thread that takes
// the record made ("ours"), and another client then files another record in
// front: ours stays in the database for the thread that holds it, and only its
// filing under the key is taken out, so that the key is filed once.
std::function<void()> g_onCppChange;
void RunOnCppChange(IAdbNotificationHolder* batch) {
  batch->Release();
  if (g_onCppChange) std::exchange(g_onCppChange, nullptr)();
}

TEST_F(LinkTest, ArrayGetOrCreateWithACallbackOfTheCallersOwnKeepsItsRecordAndFilesTheKeyOnce) {
  const int64_t top = H(ui_), guard = 1;
  AcRecord* theirs = Make(kRecordClass);
  AcRecord* owned = Make(kBlockClass);
  const int64_t owner = H(owned);
  AcArrayAppend(owned, kRecords, "A", Make(kRecordClass));
  AcpNotifyRequest request(AcGetTop(ui_), RunOnCppChange);
  request.AddNotify(ConvertToAcpBaseRecord(owned), AString("OWN"));
  AcRecord* handed = nullptr;
  g_onCppChange = [&] {
    OnAnotherThread([&] { handed = AcArrayValueAtLocationRef(owned, kRecords, 1); });
    ByAnotherClient(owned, kRecords, AcpArrayMethod::InsertBeforeLocation,
                    {acptest::Var::I4(0), acptest::Var::Text("NEW"), acptest::Var::Dispatch(Raw(theirs))});
  };
  int64_t record = 0;
  KXHIER_ARRAYGTF(&top, &guard, &owner, "NEW", &record, kRecords, kRecordClass, 3, L(kRecords), L(kRecordClass));
  EXPECT_FALSE(g_onCppChange) << "the callback ran";
  g_onCppChange = nullptr;
  EXPECT_EQ(Guid(record), GuidOf(theirs));
  ASSERT_NE(handed, nullptr);
  Guid(handed);
  EXPECT_NE(AcGuid(handed), GuidOf(theirs));
  EXPECT_FALSE(adbtest::RecordDeleted(ConvertToAcpBaseRecord(handed)->Record())) << "ours, which a thread holds";
  int filed = 0;
  for (const auto& e : adbtest::Collection(ConvertToAcpBaseRecord(owned)->Record(), kRecords + 4))
    filed += e.id.text == "NEW";
  EXPECT_EQ(filed, 1) << "the key filed once";
}

// Threads of one process get or make the same keys of one owner at once, round after
// round: the link runs one operation at a time, so each key is filed once, every
// thread is answered the one record filed under it, and no record is made that the
// key does not hold.
TEST_F(LinkTest, ThreadsGettingTheSameKeysAllGetTheOneRecordFiled) {
  constexpr int kThreads = 8, kKeys = 4, kRounds = 200;
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  auto keyOf = [](int round, int k) { return "R" + std::to_string(round) + "K" + std::to_string(k); };
  // The GUID each thread was answered, by round and key ("" for none).
  std::vector<std::string> got(kThreads * kRounds * kKeys);
  std::barrier start(kThreads);
  const size_t records = Database("case1").records;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CoInitialize(nullptr);
      for (int r = 0; r < kRounds; ++r) {
        start.arrive_and_wait();
        for (int k = 0; k < kKeys; ++k) {
          const std::string key = keyOf(r, k);
          int64_t record = 0;
          KXHIER_ARRAYGTF(&top, &guard, &owner, key.c_str(), &record, kRecords, kRecordClass, L(key.c_str()),
                          L(kRecords), L(kRecordClass));
          auto* handle = reinterpret_cast<AcRecord*>(record);
          const char* guid = handle ? AcGuid(handle) : nullptr;
          got[(t * kRounds + r) * kKeys + k] = guid ? guid : "";
          AcRelease(handle);
        }
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();

  std::map<std::string, std::vector<std::string>> filed;  // key -> records filed under it
  for (const auto& e : adbtest::Collection(ConvertToAcpBaseRecord(b1_)->Record(), kRecords + 4)) filed[e.id.text].push_back(e.value.text);
  int disagreeing = 0, twice = 0;
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeys; ++k) {
      const std::vector<std::string>& under = filed[keyOf(r, k)];
      twice += under.size() != 1;
      for (int t = 0; t < kThreads; ++t) {
        const std::string& answer = got[(t * kRounds + r) * kKeys + k];
        disagreeing += under.empty() || answer != under.front();
      }
    }
  }
  EXPECT_EQ(twice, 0) << "keys not filed exactly once";
  EXPECT_EQ(disagreeing, 0) << "answers other than the record filed under the key";
  EXPECT_EQ(filed.size(), size_t{kRounds * kKeys});
  EXPECT_EQ(Database("case1").records, records + kRounds * kKeys) << "one record made for each key";
}

// ---- a caller let in at every database call ------------------------------------------

// A notification callback of a C++ caller's own, registered through AcpNotifyRequest
// for a table's rows: it only lets the batch go.
void LetBatchGo(IAdbNotificationHolder* batch) { batch->Release(); }

// Whether a logged call is the record method that deletes a record.
bool IsDelete(const adbtest::Call& call) {
  constexpr const char* kDelete = "29f5b8e6-0d25-438a-a737-25c677293c63";
  if (call.iface != Iface::Record || call.slot != 13 || call.texts.empty()) return false;
  std::string method = call.texts[0];
  for (char& ch : method) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return method == kDelete;
}

// Whether a logged call is the keyed array's removal by location.
bool IsRemovalAt(const adbtest::Call& call) {
  return call.hasPath && call.path.size() == 2 && call.path[1].text == AcpArrayMethod::RemoveAtLocation;
}

// What a caller that the database let in took: handles of the C and the
// Fortran-callable interface, and raw answers of the C++ interface.
struct Taken {
  std::vector<int64_t> handles;
  std::vector<acptest::Var> raw;
  // The GUIDs of the records taken that the database deleted.
  std::vector<std::string> Deleted() const {
    std::vector<std::string> out;
    for (int64_t h : handles) {
      IDispatch* record = h ? ConvertToAcpBaseRecord(reinterpret_cast<AcRecord*>(h))->Record() : nullptr;
      if (record && adbtest::RecordDeleted(record)) out.push_back(adbtest::RecordGuid(record));
    }
    for (const acptest::Var& v : raw)
      if (v.Type() == VT_DISPATCH && v.Get().pdispVal && adbtest::RecordDeleted(v.Get().pdispVal))
        out.push_back(adbtest::RecordGuid(v.Get().pdispVal));
    return out;
  }
};

// A raw answer of the C++ interface: the record at a location of a keyed array.
acptest::Var RawAtLocation(AcRecord* owner, const char* array, int location) {
  acptest::Var path[] = {acptest::Var::Text(array + 4), acptest::Var::Text(AcpArrayMethod::ValueAtLocation)};
  acptest::Var at = acptest::Var::I4(location);
  VARIANT both[] = {path[0], path[1]};
  acptest::Var answer;
  *answer.Out() = ConvertToAcpBaseRecord(owner)->CallMethodPath(2, both, 1, at.Ptr());
  return answer;
}

// Whether a logged call is the keyed array's read of the key at a location.
bool IsKeyReadAt(const adbtest::Call& call) {
  return call.hasPath && call.path.size() == 2 && call.path[1].text == AcpArrayMethod::IDAtLocation;
}

// A caller that the database lets in at the start of any one of the database calls
// of a keyed get-or-create of NEW (the GUID of a record handle included), with and
// without a notification request of the caller's own registered, the key free or
// filed first by another client once the get-or-create's find answered "missing".
// The link deletes no record, whatever the caller does, and:
// - a get-or-create of the same key leaves the key filed once;
// - a caller that takes every record filed (C, Fortran-callable and raw answers)
//   holds no deleted record;
// - a caller that files the last record filed under K2 (in front, or just before
//   itself) or renames the last filing to K2 keeps that filing. When that record is
//   ours and another one holds the key, the filing under K2 is no filing of ours
//   under the key: the key then stays filed twice, ours behind the other;
// - the clean-up takes out nothing but a filing of ours under the key: every other
//   filing stays. Two windows are left, named in kxhier_ads.h: a caller let in at
//   the start of the removal itself who moves the elements, or at the start of the
//   last read (the key at the location) who moves another filing of the key there,
//   has the removal take out what stands at the location then (the array's
//   protocol removes by location only, and no read shows a key and its record at
//   once);
// - a caller that deletes the owner through the handle the get-or-create was given
//   (the owner's call still running) deletes only the owner.
// The answer is the record the key finds.
TEST_F(LinkTest, ArrayGetOrCreateWithACallerLetInAtEveryDatabaseCall) {
  enum class Act { SameCall, TakeEvery, FileLastUnderK2InFront, FileLastAsK2BeforeItself, RenameLastToK2, DeleteOwner };
  const std::pair<Act, const char*> acts[] = {
      {Act::SameCall, "the same get-or-create"},
      {Act::TakeEvery, "takes every record filed"},
      {Act::FileLastUnderK2InFront, "files the last record under K2 in front"},
      {Act::FileLastAsK2BeforeItself, "files the last record under K2 just before itself"},
      {Act::RenameLastToK2, "renames the last filing to K2"},
      {Act::DeleteOwner, "deletes the owner through the handle given"}};
  const int64_t top = H(ui_), guard = 1;
  AcRecord* a = Make(kRecordClass);
  AcRecord* b = Make(kRecordClass);
  AcRecord* theirs = Make(kRecordClass);
  AcRecord* owned = nullptr;
  int64_t owner = 0;
  std::unique_ptr<AcpNotifyRequest> request;
  auto getOrCreate = [&] {
    int64_t record = 0;
    KXHIER_ARRAYGTF(&top, &guard, &owner, "NEW", &record, kRecords, kRecordClass, 3, L(kRecords), L(kRecordClass));
    return record;
  };
  // The owner's filings as "key=record", ours (a record the test did not make) as
  // "ours".
  auto filings = [&] {
    std::vector<std::string> out;
    for (const adbtest::Element& e : adbtest::Collection(ConvertToAcpBaseRecord(owned)->Record(), kRecords + 4)) {
      const std::string& v = e.value.text;
      const char* name = v == GuidOf(a) ? "A" : v == GuidOf(b) ? "B" : v == GuidOf(theirs) ? "theirs" : "ours";
      out.push_back(e.id.text + "=" + name);
    }
    return out;
  };
  Taken taken;
  std::string k2;                    // the record filed under K2
  bool theirsFiled = false;          // the other client filed its record under the key
  std::vector<std::string> afterAct;  // the filings once the caller let in has acted
  auto act = [&](Act what) {
    const int length = AcArrayLength(owned, kRecords);
    switch (what) {
      case Act::SameCall:
        taken.handles.push_back(getOrCreate());
        break;
      case Act::TakeEvery:
        for (int32_t i = 0; i < length; ++i) {
          taken.handles.push_back(H(AcArrayValueAtLocationRef(owned, kRecords, i)));
          taken.handles.push_back(AFARRAYVALUEATLOCATIONREF(&owner, kRecords, &i, std::strlen(kRecords)));
          taken.raw.push_back(RawAtLocation(owned, kRecords, i));
        }
        break;
      case Act::FileLastUnderK2InFront:
      case Act::FileLastAsK2BeforeItself:
        if (AcRecord* last = length > 0 ? AcArrayValueAtLocationRef(owned, kRecords, length - 1) : nullptr) {
          k2 = Guid(last);
          AcArrayInsertBeforeLocation(owned, kRecords, what == Act::FileLastUnderK2InFront ? 0 : length - 1, "K2",
                                      last);
        }
        break;
      case Act::RenameLastToK2:
        if (AcRecord* last = length > 0 ? AcArrayValueAtLocationRef(owned, kRecords, length - 1) : nullptr) {
          k2 = Guid(last);
          AcArraySetID(owned, kRecords, length - 1, "K2");
        }
        break;
      case Act::DeleteOwner:
        AcDelete(owned);
        break;
    }
    if (ConvertToAcpBaseRecord(owned)->Record()) afterAct = filings();
  };
  for (bool registered : {false, true}) {
    for (bool contested : {false, true}) {
      for (const auto& [what, name] : acts) {
        auto arrange = [&] {
          owned = Make(kBlockClass);
          owner = H(owned);
          AcArrayAppend(owned, kRecords, "A", a);
          AcArrayAppend(owned, kRecords, "B", b);
          for (int64_t h : taken.handles) Guid(h);  // released by the fixture
          taken = Taken();
          k2.clear();
          theirsFiled = false;
          afterAct.clear();
          request.reset();
          if (registered) {
            request = std::make_unique<AcpNotifyRequest>(AcGetTop(ui_), LetBatchGo);
            request->AddNotify(ConvertToAcpBaseRecord(owned), AString("OWN"));
          }
          if (contested) {
            // Another client that files the key when the array lacks it.
            NestOnce(AcpArrayMethod::FindID, [&] {
              IAdbRecord* holder = ConvertToAcpBaseRecord(owned)->Record();
              for (const adbtest::Element& e : adbtest::Collection(holder, kRecords + 4))
                if (e.id.text == "NEW") return;
              adbtest::AppendElement(holder, kRecords + 4, acptest::Var::Text("NEW"),
                                     acptest::Var::Dispatch(Raw(theirs)));
              theirsFiled = true;
            });
          }
          adbtest::ClearCalls();
        };
        // The calls of the get-or-create with no one let in.
        arrange();
        Guid(getOrCreate());
        const std::vector<adbtest::Call> calls = adbtest::Calls();
        ASSERT_GE(calls.size(), 7u);
        // The last call that looks for the key before ours is appended (the other
        // client files its record after it), and the append.
        size_t findAt = 0, appendAt = 0;
        for (size_t i = 0; i < calls.size() && appendAt == 0; ++i) {
          if (!calls[i].hasPath || calls[i].path.size() != 2) continue;
          if (calls[i].path[1].text == AcpArrayMethod::FindID) findAt = i + 1;
          if (calls[i].path[1].text == AcpArrayMethod::Append) appendAt = i + 1;
        }
        ASSERT_GT(findAt, 0u);
        ASSERT_GT(appendAt, findAt);
        for (size_t n = 1; n <= calls.size(); ++n) {
          SCOPED_TRACE(std::string(registered ? "request registered, " : "") + (contested ? "contested, " : "") +
                       name + " in call " + std::to_string(n) + ": " + calls[n - 1].Describe());
          arrange();
          const std::string ownerGuid = GuidOf(owned);
          const size_t records = Database("case1").records;
          adbtest::ActAtNthCall(static_cast<int>(n), [&, what = what] { act(what); });
          const int64_t answered = getOrCreate();
          ASSERT_EQ(adbtest::PendingFailures(), 0u) << "the caller was let in";
          adbtest::ClearMethodAnswers();
          const std::string answer = Guid(answered);
          if (answered) {
            EXPECT_FALSE(
                adbtest::RecordDeleted(ConvertToAcpBaseRecord(reinterpret_cast<AcRecord*>(answered))->Record()))
                << "the answer";
          }

          // Nothing deleted but the owner that the caller deleted: every record made
          // is still there, and every one held.
          const bool ownerDeleted = what == Act::DeleteOwner;
          size_t made = 0;
          for (const adbtest::Call& call : adbtest::Calls()) {
            EXPECT_FALSE(IsDelete(call) && !(ownerDeleted && call.self == ownerGuid)) << call.Describe();
            made += call.iface == Iface::Top && call.slot == 7 && SUCCEEDED(call.hr);
          }
          EXPECT_EQ(Database("case1").records, records + made - (ownerDeleted ? 1 : 0));
          EXPECT_EQ(taken.Deleted(), std::vector<std::string>{}) << "records the caller holds";
          if (ownerDeleted) {
            EXPECT_TRUE(adbtest::RecordDeleted(Raw(a)) == false && adbtest::RecordDeleted(Raw(b)) == false);
            continue;
          }

          std::vector<std::string> ids, values;
          for (const adbtest::Element& e : adbtest::Collection(ConvertToAcpBaseRecord(owned)->Record(), kRecords + 4)) {
            ids.push_back(e.id.text);
            values.push_back(e.value.text);
          }
          auto at = [&](const std::string& id, size_t nth) -> std::ptrdiff_t {
            for (size_t i = 0; i < ids.size(); ++i)
              if (ids[i] == id && nth-- == 0) return static_cast<std::ptrdiff_t>(i);
            return -1;
          };
          const auto count = [&](const std::string& id) { return std::count(ids.begin(), ids.end(), id); };
          if (at("NEW", 0) < 0) {
            // Only a caller who renamed ours takes the key away; the answer is none,
            // or ours when the key found it before the caller was let in.
            EXPECT_EQ(what, Act::RenameLastToK2) << "the key is filed nowhere";
            EXPECT_TRUE(answered == 0 || answer == k2) << answer;
            continue;
          }
          ASSERT_NE(answered, 0);
          EXPECT_EQ(answer, values[at("NEW", 0)]) << "the answer is the record the key finds";
          // The key filed once; twice only with ours filed under K2 in front of its
          // filing under the key, behind another record.
          const bool oursBehindK2 = count("NEW") == 2 && !k2.empty() && values[at("NEW", 1)] == k2 &&
                                    at("K2", 0) < at("NEW", 1) && values[at("NEW", 0)] == GuidOf(theirs);
          EXPECT_TRUE(count("NEW") == 1 || oursBehindK2) << ::testing::PrintToString(ids);
          // The windows: the start of the removal, and a move at the start of the
          // last read that brings another filing of the key to its location (an
          // insert in front, the other client's filing just before ours).
          const bool window =
              IsRemovalAt(calls[n - 1]) || (what == Act::FileLastUnderK2InFront && IsKeyReadAt(calls[n - 1]));
          if (!k2.empty() && !window) {
            EXPECT_TRUE(at("K2", 0) >= 0 && values[at("K2", 0)] == k2) << "the filing under K2 stays";
          }
          if (what == Act::SameCall) {
            const int64_t inner = taken.handles.at(0);
            EXPECT_STREQ(inner ? AcGuid(reinterpret_cast<AcRecord*>(inner)) : "", answer.c_str())
                << "both answer one record";
          } else if (!window) {
            // What stood once the caller acted, with what the get-or-create and the
            // other client filed after it, stays: the clean-up takes out at most one
            // filing of ours under the key.
            std::vector<std::string> expected = afterAct;
            if (n <= findAt && theirsFiled) expected.push_back("NEW=theirs");
            if (n <= appendAt) expected.push_back("NEW=ours");
            std::vector<std::string> now = filings();
            std::sort(expected.begin(), expected.end());
            std::sort(now.begin(), now.end());
            std::vector<std::string> removed, added;
            std::set_difference(expected.begin(), expected.end(), now.begin(), now.end(), std::back_inserter(removed));
            std::set_difference(now.begin(), now.end(), expected.begin(), expected.end(), std::back_inserter(added));
            EXPECT_EQ(added, std::vector<std::string>{});
            EXPECT_TRUE(removed.empty() || removed == std::vector<std::string>{"NEW=ours"})
                << ::testing::PrintToString(removed);
          }
          if (!window && (what == Act::SameCall || what == Act::TakeEvery || what == Act::FileLastUnderK2InFront)) {
            EXPECT_EQ(count("A") + count("B"), 2);
            if (theirsFiled) {
              EXPECT_EQ(answer, GuidOf(theirs)) << "the other client's record holds the key";
            }
          }
          adbtest::ClearFailures();
        }
      }
    }
  }
  request.reset();
  for (int64_t h : taken.handles) Guid(h);
}

// The windows that kxhier_ads.h names, each as it is: a caller let in at one database
// call of a contested get-or-create of NEW (another client files NEW=theirs once the
// get-or-create's find answered "missing", so that ours is appended behind it and
// its filing taken out again), or of a fill. Filings as "key=record", ours (the
// record the get-or-create made) as "ours".
TEST_F(LinkTest, ArrayWindowsLeftToACallerLetInAreAsNamed) {
  const int64_t top = H(ui_), guard = 1;
  AcRecord* a = Make(kRecordClass);
  AcRecord* theirs = Make(kRecordClass);
  AcRecord* x = Make(kRecordClass);
  AcRecord* owned = nullptr;
  auto name = [&](const std::string& v) -> std::string {
    return v == GuidOf(a) ? "a" : v == GuidOf(theirs) ? "theirs" : v == GuidOf(x) ? "x" : "ours";
  };
  auto filings = [&](const char* array) {
    std::string out;
    for (const adbtest::Element& e : adbtest::Collection(ConvertToAcpBaseRecord(owned)->Record(), array + 4))
      out += (out.empty() ? "" : " ") + e.id.text + "=" + (array == kRecords ? name(e.value.text) : e.value.text);
    return out;
  };
  // The index (1: the first) of the last call of the array method in calls.
  auto lastCall = [](const std::vector<adbtest::Call>& calls, const char* method) {
    int n = 0;
    for (size_t i = 0; i < calls.size(); ++i)
      if (calls[i].hasPath && calls[i].path.size() == 2 && calls[i].path[1].text == method)
        n = static_cast<int>(i + 1);
    return n;
  };
  struct Row {
    const char* what;
    const char* method;  // the caller is let in at the start of the last call of it
    std::function<void()> act;
    const char* filings;  // what the owner's array holds after the call
    const char* answer;   // the record the get-or-create answers
  };
  auto insertXBeforeOurs = [&] { AcArrayInsertBeforeLocation(owned, kRecords, 2, "NEW", x); };
  const Row rows[] = {
      {"no one let in", nullptr, nullptr, "A=a NEW=theirs", "theirs"},
      // Window 2: another filing of the key moved to ours' location after the find by
      // value answered (the second find by key comes right after it) and before the
      // last read: that filing is taken out, and the key
      // stays filed twice, ours behind theirs.
      {"files NEW=x just before ours, at the second find by key", AcpArrayMethod::FindID, insertXBeforeOurs,
       "A=a NEW=theirs NEW=ours", "theirs"},
      {"files NEW=x just before ours, at the last read", AcpArrayMethod::IDAtLocation, insertXBeforeOurs,
       "A=a NEW=theirs NEW=ours", "theirs"},
      // Window 1: at the removal, whatever stands at ours' location goes.
      {"renames ours to K2, at the removal", AcpArrayMethod::RemoveAtLocation,
       [&] { AcArraySetID(owned, kRecords, 2, "K2"); }, "A=a NEW=theirs", "theirs"},
      {"sets ours' value to x, at the removal", AcpArrayMethod::RemoveAtLocation,
       [&] { AcArraySetValueAtLocation(owned, kRecords, 2, x); }, "A=a NEW=theirs", "theirs"},
      {"files K0=x in front, at the removal", AcpArrayMethod::RemoveAtLocation,
       [&] { AcArrayInsertBeforeLocation(owned, kRecords, 0, "K0", x); }, "K0=x A=a NEW=ours", "ours"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    auto arrange = [&] {
      owned = Make(kBlockClass);
      AcArrayAppend(owned, kRecords, "A", a);
      NestOnce(AcpArrayMethod::FindID, [&] {
        ByAnotherClient(owned, kRecords, AcpArrayMethod::Append,
                        {acptest::Var::Text("NEW"), acptest::Var::Dispatch(Raw(theirs))});
      });
      adbtest::ClearCalls();
    };
    auto getOrCreate = [&] {
      const int64_t owner = H(owned);
      int64_t record = 0;
      KXHIER_ARRAYGTF(&top, &guard, &owner, "NEW", &record, kRecords, kRecordClass, 3, L(kRecords), L(kRecordClass));
      return Guid(record);
    };
    if (row.method) {
      arrange();
      getOrCreate();
      const int n = lastCall(adbtest::Calls(), row.method);
      ASSERT_GT(n, 0);
      arrange();
      adbtest::ActAtNthCall(n, row.act);
    } else {
      arrange();
    }
    const std::string answer = getOrCreate();
    EXPECT_EQ(adbtest::PendingFailures(), 0u) << "the caller was let in";
    EXPECT_TRUE(Nested()) << "the other client filed its record";
    EXPECT_EQ(filings(kRecords), row.filings);
    EXPECT_EQ(name(answer), row.answer);
    adbtest::ClearFailures();
    adbtest::ClearMethodAnswers();
  }

  // Window 3: a fill of the same key let in at the start of the fill's append appends
  // the key first; the fill's own value is appended behind it, where no find by key
  // reaches it.
  SCOPED_TRACE("a fill of the same key at the append");
  owned = Make(kBlockClass);
  const int64_t owner = H(owned);
  adbtest::ClearCalls();
  KXHIER_ARRAYFILC(&top, &guard, &owner, "T", "dry", kTexts, 1, 3, L(kTexts));
  const int n = lastCall(adbtest::Calls(), AcpArrayMethod::Append);
  ASSERT_GT(n, 0);
  owned = Make(kBlockClass);
  const int64_t fresh = H(owned);
  adbtest::ActAtNthCall(n, [&] { KXHIER_ARRAYFILC(&top, &guard, &fresh, "T", "inner", kTexts, 1, 5, L(kTexts)); });
  KXHIER_ARRAYFILC(&top, &guard, &fresh, "T", "outer", kTexts, 1, 5, L(kTexts));
  EXPECT_EQ(adbtest::PendingFailures(), 0u) << "the caller was let in";
  EXPECT_EQ(filings(kTexts), "T=inner T=outer");
  char text[16] = {};
  AcArrayValueAtC(owned, kTexts, "T", text, sizeof text);
  EXPECT_STREQ(text, "inner") << "the key finds the inner fill's value";
}

// A caller that the database lets in at the start of any one of the database calls
// of a time-profile lookup (the GUID of a record handle included), with and without
// a notification request of the caller's own registered. It runs the same lookup,
// takes the record the block's record holds (as a C handle and a raw answer), takes
// it and stores another one over it, or deletes the one stored there and stores
// another. The lookup deletes no record a database call received (the write), and
// none that a caller holds; it answers a record, and reading output is switched back
// on. Where the caller changed what the block's record holds, the answer is what it
// holds after the call.
TEST_F(LinkTest, TimeProfileLookupWithACallerLetInAtEveryDatabaseCall) {
  enum class Act { SameCall, Take, TakeAndStoreAnother, DeleteAndStoreAnother };
  const std::pair<Act, const char*> acts[] = {
      {Act::SameCall, "the same lookup"},
      {Act::Take, "takes the time profile"},
      {Act::TakeAndStoreAnother, "takes it and stores another over it"},
      {Act::DeleteAndStoreAnother, "deletes the one stored and stores another"}};
  ASSERT_NE(Open(), nullptr);
  AcRecord* other = Make(kTimeProfileClass);
  std::unique_ptr<AcpNotifyRequest> request;
  Taken taken;
  std::string deletedByCaller;  // the GUID of the record the caller deleted
  auto act = [&](Act what) {
    if (what == Act::SameCall) {
      taken.handles.push_back(H(KXHIER_GetContainerTimeProfHandle(hB1_)));
      return;
    }
    if (what == Act::DeleteAndStoreAnother) {
      if (AcRecord* stored = AcGetValRef(b1_, kTimeProfile)) {
        deletedByCaller = AcGuid(stored);
        AcDelete(stored);
        AcRelease(stored);
      }
      AcSetVal(b1_, kTimeProfile, other);
      return;
    }
    taken.handles.push_back(H(AcGetValRef(b1_, kTimeProfile)));
    taken.raw.emplace_back();
    *taken.raw.back().Out() = ConvertToAcpBaseRecord(b1_)->GetValue(kTimeProfile + 2, nullptr);
    if (what == Act::TakeAndStoreAnother) AcSetVal(b1_, kTimeProfile, other);
  };
  for (bool registered : {false, true}) {
    for (const auto& [what, name] : acts) {
      auto arrange = [&] {
        AcSetVal(b1_, kTimeProfile, nullptr);
        for (int64_t h : taken.handles) Guid(h);  // released by the fixture
        taken = Taken();
        deletedByCaller.clear();
        request.reset();
        if (registered) {
          request = std::make_unique<AcpNotifyRequest>(AcGetTop(ui_), LetBatchGo);
          request->AddNotify(ConvertToAcpBaseRecord(b1_), AString("B1"));
        }
        adbtest::ClearCalls();
      };
      arrange();
      Guid(KXHIER_GetContainerTimeProfHandle(hB1_));
      const std::vector<adbtest::Call> calls = adbtest::Calls();
      ASSERT_GE(calls.size(), 10u);
      // The switch of reading output back on, after which the block's record is read
      // for the answer: a caller let in at that read's own calls is answered by the
      // next lookup.
      size_t lastSwitch = 0;
      for (size_t n = 1; n <= calls.size(); ++n)
        if (calls[n - 1].iface == Iface::Record && calls[n - 1].slot == 13 && calls[n - 1].texts.at(0) == kReadingOutput)
          lastSwitch = n;
      ASSERT_GT(lastSwitch, 0u);
      for (size_t n = 1; n <= calls.size(); ++n) {
        SCOPED_TRACE(std::string(registered ? "request registered, " : "") + name + " in call " + std::to_string(n) +
                     ": " + calls[n - 1].Describe());
        arrange();
        adbtest::ActAtNthCall(static_cast<int>(n), [&, what = what] { act(what); });
        AcRecord* answered = KXHIER_GetContainerTimeProfHandle(hB1_);
        const std::string answer = Guid(answered);
        ASSERT_EQ(adbtest::PendingFailures(), 0u) << "the caller was let in";
        const bool atTheLastRead = what == Act::DeleteAndStoreAnother && n > lastSwitch;
        if (!atTheLastRead) {
          ASSERT_NE(answered, nullptr);
        }
        if (answered) {
          EXPECT_FALSE(adbtest::RecordDeleted(ConvertToAcpBaseRecord(answered)->Record())) << "the answer";
        }
        EXPECT_EQ(taken.Deleted(), std::vector<std::string>{}) << "records a caller holds";
        // A record deleted here was never written anywhere: no one can hold it.
        std::set<std::string> written;
        for (const adbtest::Call& call : CallsOf(Iface::Record, 12)) written.insert(call.value.text);
        for (const adbtest::Call& call : adbtest::Calls()) {
          if (IsDelete(call)) {
            if (call.self == deletedByCaller) continue;
            EXPECT_EQ(written.count(call.self), 0u) << "deleted once written: " << call.Describe();
            EXPECT_NE(call.self, answer);
          }
        }
        if (what == Act::DeleteAndStoreAnother) {
          const std::string held = Guid(AcGetValRef(b1_, kTimeProfile));
          if (!atTheLastRead) {
            EXPECT_EQ(answer, held) << "the record the block's record holds";
          } else {
            EXPECT_TRUE(answer.empty() || answer == held) << answer;
          }
        }
        EXPECT_EQ(Database("case1").readingOutput, 1);
      }
    }
  }
  request.reset();
  for (int64_t h : taken.handles) Guid(h);
}

// A database method that waits for the cancellation of its thread.
HRESULT WaitForCancellation(const adbtest::MethodCall&, VARIANT*) { acptest::WaitForCancellation(); }

// The engine's thread cancelled inside the database's sync call ends as cancelled;
// the process goes on, the link stays open with its handles, and syncs again.
TEST_F(LinkTest, AThreadCancelledInASyncEndsCancelledAndTheLinkSyncsOn) {
  struct Row {
    const char* form;
    const char* method;
    void (*call)();
    int adbtest::DatabaseInfo::*count;
  };
  const Row rows[] = {{"KXHIER_SYNCIN", kSyncIn, KXHIER_SYNCIN, &adbtest::DatabaseInfo::syncIns},
                      {"KXHIER_SYNCOUT", kSyncOut, KXHIER_SYNCOUT, &adbtest::DatabaseInfo::syncOuts}};
  AcTop* top = Open();
  ASSERT_NE(top, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    adbtest::SetMethodFunction(row.method, WaitForCancellation);
    EXPECT_EQ(acptest::CancelledInside(row.call), PTHREAD_CANCELED);
    adbtest::ClearMethodAnswers();
    const int before = Database("case1").*row.count;
    row.call();
    EXPECT_EQ(Database("case1").*row.count - before, 1) << "the link syncs on";
    EXPECT_EQ(Flag(1), reinterpret_cast<int64_t>(top)) << "the same top";
    EXPECT_EQ(Guid(KXHIER_GETACHANDLE(&hS1_)), GuidOf(s1_));
  }
}

// The engine's thread cancelled inside the open's sync-in or its switch of reading
// output ends as cancelled. The open keeps nothing: the link is closed with its
// handles released, and the next call, from another thread, opens it synced in and
// reading output (the link's lock went with the cancelled thread's unwind).
TEST_F(LinkTest, AThreadCancelledInTheOpenLeavesTheLinkClosed) {
  for (const char* method : {kSyncIn, kReadingOutput}) {
    SCOPED_TRACE(method);
    const adbtest::Counts before = adbtest::LiveCounts();
    adbtest::SetMethodFunction(method, WaitForCancellation);
    EXPECT_EQ(acptest::CancelledInside([] { Flag(1); }), PTHREAD_CANCELED);
    adbtest::ClearMethodAnswers();
    const adbtest::Counts after = adbtest::LiveCounts();
    EXPECT_EQ(after.tops.objects, before.tops.objects) << "top released";
    EXPECT_EQ(after.records.references, before.records.references) << "records released";
    EXPECT_EQ(Flag(0), 0) << "link closed";
    const int syncIns = Database("case1").syncIns;
    EXPECT_NE(Open(), nullptr) << "the next call opens";
    EXPECT_EQ(Database("case1").syncIns, syncIns + 1) << "synced in";
    EXPECT_EQ(Database("case1").readingOutput, 1);
    KXHIER_CLOSEADS();
  }
}

// The engine's thread cancelled in any database call of a time-profile lookup, an
// ARRAYGTF or an ARRAYFILC ends as cancelled, the process going on: the lookup's
// switch of reading output back on included, which it makes before it answers and,
// when the thread is cancelled before that, on its way out. The link stays open and
// answers the next call.
TEST_F(LinkTest, AThreadCancelledInAnyDatabaseCallOfALookupOrFillEndsCancelled) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  int run = 0;  // a fresh key for each run: each makes every call of its form
  auto key = [&run] { return "K" + std::to_string(run); };
  struct Row {
    const char* form;
    std::function<void()> before;  // on the test's thread, before each run
    std::function<void()> call;
  };
  const Row rows[] = {
      {"KXHIER_GetContainerTimeProfHandle", [&] { AcSetVal(fs2_, kTimeProfile, nullptr); },  // made by each run
       [&] { AcRelease(KXHIER_GetContainerTimeProfHandle(h1Cntr_)); }},
      {"KXHIER_ARRAYGTF", [] {},
       [&] {
         const std::string k = key();
         int64_t record = 0;
         KXHIER_ARRAYGTF(&top, &guard, &owner, k.c_str(), &record, kRecords, kRecordClass, L(k.c_str()),
                         L(kRecords), L(kRecordClass));
         AcRelease(reinterpret_cast<AcRecord*>(record));
       }},
      {"KXHIER_ARRAYFILC", [] {},
       [&] {
         const std::string k = key();
         KXHIER_ARRAYFILC(&top, &guard, &owner, k.c_str(), "v", kTexts, L(k.c_str()), 1, L(kTexts));
       }},
  };
  AcTop* opened = Open();
  ASSERT_NE(opened, nullptr);
  AcRecord* root = AcTopTopRecord(opened);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.form);
    // The calls of one run, each cancelled in turn.
    ++run;
    row.before();
    adbtest::ClearCalls();
    row.call();
    const size_t calls = adbtest::Calls().size();
    EXPECT_GE(calls, 2u);
    bool inTheSwitch = false;  // cancelled in the switch of reading output back on
    for (size_t n = 1; n <= calls; ++n) {
      SCOPED_TRACE(n);
      ++run;
      row.before();
      AcTopRecordSetReadingOutput(root, false);
      adbtest::ClearCalls();
      adbtest::ActAtNthCall(static_cast<int>(n), acptest::WaitForCancellation);
      ASSERT_EQ(acptest::CancelledInside(row.call), PTHREAD_CANCELED);
      ASSERT_EQ(adbtest::PendingFailures(), 0u);
      const adbtest::Call at = adbtest::Calls().at(n - 1);
      const bool switching = at.slot == 13 && at.texts.at(0) == kReadingOutput;
      inTheSwitch = inTheSwitch || switching;
      if (!switching && !CallsOf(Iface::Record, 13).empty()) {
        EXPECT_EQ(Database("case1").readingOutput, 1) << "switched back on the way out of " << at.Describe();
      }
    }
    if (std::string(row.form) == "KXHIER_GetContainerTimeProfHandle") {
      EXPECT_TRUE(inTheSwitch);
    }
    ++run;
    row.call();
    EXPECT_EQ(Flag(1), reinterpret_cast<int64_t>(opened)) << "the same top";
  }
  AcSetVal(fs2_, kTimeProfile, nullptr);
  EXPECT_NE(Guid(KXHIER_GetContainerTimeProfHandle(h1Cntr_)), "") << "the next lookup";
  EXPECT_EQ(Database("case1").readingOutput, 1);
  AcRelease(root);
}

TEST_F(LinkTest, ArrayFillSetsOrAppends) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  KXHIER_ARRAYFILC(&top, &guard, &owner, "NAME  ", "first   ", kTexts, 6, 8, L(kTexts));
  KXHIER_ARRAYFILC(&top, &guard, &owner, "OTHER", "x", kTexts, 5, 1, L(kTexts));
  KXHIER_ARRAYFILC(&top, &guard, &owner, "NAME", "second", kTexts, 4, 6, L(kTexts));
  char text[32] = {};
  EXPECT_EQ(AcArrayLength(b1_, kTexts), 2);
  AcArrayValueAtC(b1_, kTexts, "NAME", text, sizeof text);
  EXPECT_STREQ(text, "second");

  double t = 300.5, t2 = 0;
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "T", &t, kReals, 1, L(kReals));
  t = 301.5;
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "T   ", &t, kReals, 4, L(kReals));
  EXPECT_EQ(AcArrayLength(b1_, kReals), 1);
  EXPECT_TRUE(AcArrayValueAtR(b1_, kReals, "T", &t2));
  EXPECT_EQ(t2, 301.5);

  // Letters that do not fit the arguments, and missing handles: nothing.
  adbtest::ClearCalls();
  const int64_t zero = 0;
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "T", &t, kTexts, 1, L(kTexts));  // a text array takes no scalar
  KXHIER_ARRAYFILC(&top, &guard, &owner, "T", "v", kReals, 1, 1, L(kReals));
  KXHIER_ARRAYFILC(&top, &guard, &owner, "T", "v", "a c*7a2b4c6d", 1, 1, 12);  // the key is text
  KXHIER_ARRAYFILC(&top, &guard, &owner, "T", "v", kTexts, 1, 1, 2);
  KXHIER_ARRAYFILC(&zero, &guard, &owner, "T", "v", kTexts, 1, 1, L(kTexts));
  KXHIER_ARRAYFIL0(&top, &zero, &owner, "T", &t, kReals, 1, L(kReals));
  KXHIER_ARRAYFIL0(&top, &guard, &zero, "T", &t, kReals, 1, L(kReals));
  EXPECT_TRUE(adbtest::Calls().empty()) << adbtest::Calls().front().Describe();
}

// A find that failed is not taken for a missing key: the fill does nothing rather
// than file the key a second time.
TEST_F(LinkTest, ArrayFillFilesNoKeyTwice) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  const double t = 300.5;
  KXHIER_ARRAYFILC(&top, &guard, &owner, "NAME", "first", kTexts, 4, 5, L(kTexts));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "T", &t, kReals, 1, L(kReals));
  adbtest::FailMethod(AcpArrayMethod::FindID, E_FAIL, "find refused", 2);
  KXHIER_ARRAYFILC(&top, &guard, &owner, "NAME", "second", kTexts, 4, 6, L(kTexts));
  const double t2 = 301.5;
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "T", &t2, kReals, 1, L(kReals));
  EXPECT_EQ(adbtest::PendingFailures(), 0u);
  EXPECT_EQ(AcArrayLength(b1_, kTexts), 1);
  EXPECT_EQ(AcArrayLength(b1_, kReals), 1);
  char text[32] = {};
  AcArrayValueAtC(b1_, kTexts, "NAME", text, sizeof text);
  EXPECT_STREQ(text, "first");
}

// A fill that fails has no answer: the description of the find or write that the
// database refused stays with the thread's error information.
TEST_F(LinkTest, ArrayFillKeepsTheDescriptionOfTheCallThatFailed) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  const double t = 300.5;
  KXHIER_ARRAYFILC(&top, &guard, &owner, "THERE", "v", kTexts, 5, 1, L(kTexts));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "THERE", &t, kReals, 5, L(kReals));
  struct Row {
    const char* what;
    const char* method;  // refused once
    const char* key;
  };
  const Row rows[] = {{"the find", AcpArrayMethod::FindID, "THERE"},
                      {"the write of a key that is there", AcpArrayMethod::SetValueAt, "THERE"},
                      {"the append of a new key", AcpArrayMethod::Append, "NEW"}};
  const std::pair<const char*, std::function<void(const char* key)>> forms[] = {
      {"ARRAYFILC",
       [&](const char* key) { KXHIER_ARRAYFILC(&top, &guard, &owner, key, "w", kTexts, L(key), 1, L(kTexts)); }},
      {"ARRAYFIL0",
       [&](const char* key) { KXHIER_ARRAYFIL0(&top, &guard, &owner, key, &t, kReals, L(key), L(kReals)); }},
  };
  for (const auto& [form, fill] : forms) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(form) + ": " + row.what);
      SetErrorInfo(0, nullptr);
      adbtest::FailMethod(row.method, E_FAIL, row.what, 1);
      fill(row.key);
      EXPECT_EQ(adbtest::PendingFailures(), 0u);
      EXPECT_EQ(acptest::TakeErrorDescription(), row.what);
      adbtest::ClearFailures();
    }
  }
}

// A call the database makes during the fill's find inserts a key K0 before the
// others: the value still goes to the key asked for, and K0 and A keep theirs.
TEST_F(LinkTest, ArrayFillWritesTheKeyAskedForWhenANestedInsertMovesIt) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  const double a = 1.5, b = 2.5, k0 = 9.5, wanted = 7.5;
  KXHIER_ARRAYFILC(&top, &guard, &owner, "A", "a", kTexts, 1, 1, L(kTexts));
  KXHIER_ARRAYFILC(&top, &guard, &owner, "B", "b", kTexts, 1, 1, L(kTexts));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "A", &a, kReals, 1, L(kReals));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "B", &b, kReals, 1, L(kReals));
  struct Case {
    const char* what;
    const char* array;
    std::function<void()> insertK0;
    std::function<void()> fillB;
    std::function<std::string(const char* key)> read;
  };
  auto text = [this](const char* key) {
    char out[16] = {};
    AcArrayValueAtC(b1_, kTexts, key, out, sizeof out);
    return std::string(out);
  };
  auto real = [this](const char* key) {
    double v = 0;
    return AcArrayValueAtR(b1_, kReals, key, &v) ? std::to_string(v) : std::string("none");
  };
  const Case cases[] = {
      {"text", kTexts, [this] { AcArrayInsertBeforeLocation(b1_, kTexts, 0, "K0", "k0"); },
       [&] { KXHIER_ARRAYFILC(&top, &guard, &owner, "B", "wanted", kTexts, 1, 6, L(kTexts)); }, text},
      {"real", kReals, [&] { AcArrayInsertBeforeLocation(b1_, kReals, 0, "K0", &k0); },
       [&] { KXHIER_ARRAYFIL0(&top, &guard, &owner, "B", &wanted, kReals, 1, L(kReals)); }, real},
  };
  const std::map<std::string, std::vector<std::string>> expected = {
      {"text", {"k0", "a", "wanted"}},
      {"real", {std::to_string(k0), std::to_string(a), std::to_string(wanted)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NestOnce(AcpArrayMethod::FindID, c.insertK0);
    c.fillB();
    EXPECT_TRUE(Nested());
    EXPECT_EQ(AcArrayLength(b1_, c.array), 3);
    EXPECT_EQ((std::vector<std::string>{c.read("K0"), c.read("A"), c.read("B")}), expected.at(c.what));
  }
}

// A call the database makes during the fill's find takes the key B out: the write
// by key then finds none, and the key is appended with the value, as when the find
// found none. A write refused while the key stays files it no second time.
TEST_F(LinkTest, ArrayFillAppendsAKeyThatWentBeforeItsWrite) {
  const int64_t top = H(ui_), guard = 1, owner = H(b1_);
  const double a = 1.5, b = 2.5, wanted = 7.5, refused = 8.5;
  KXHIER_ARRAYFILC(&top, &guard, &owner, "A", "a", kTexts, 1, 1, L(kTexts));
  KXHIER_ARRAYFILC(&top, &guard, &owner, "B", "b", kTexts, 1, 1, L(kTexts));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "A", &a, kReals, 1, L(kReals));
  KXHIER_ARRAYFIL0(&top, &guard, &owner, "B", &b, kReals, 1, L(kReals));
  auto text = [this](const char* key) {
    char out[16] = {};
    AcArrayValueAtC(b1_, kTexts, key, out, sizeof out);
    return std::string(out);
  };
  auto real = [this](const char* key) {
    double v = 0;
    return AcArrayValueAtR(b1_, kReals, key, &v) ? std::to_string(v) : std::string("none");
  };
  struct Case {
    const char* what;
    const char* array;
    std::function<void(const char* key)> fill;
    std::function<std::string(const char* key)> read;
    std::string wanted, a;
  };
  const Case cases[] = {
      {"text", kTexts,
       [&](const char* key) {
         KXHIER_ARRAYFILC(&top, &guard, &owner, key, key[0] == 'B' ? "wanted" : "refused", kTexts, 1,
                          key[0] == 'B' ? 6 : 7, L(kTexts));
       },
       text, "wanted", "a"},
      {"real", kReals,
       [&](const char* key) {
         KXHIER_ARRAYFIL0(&top, &guard, &owner, key, key[0] == 'B' ? &wanted : &refused, kReals, 1, L(kReals));
       },
       real, std::to_string(wanted), std::to_string(a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NestOnce(AcpArrayMethod::FindID, [&] { AcArrayRemoveAt(b1_, c.array, "B"); });
    c.fill("B");
    EXPECT_TRUE(Nested());
    EXPECT_EQ(AcArrayLength(b1_, c.array), 2);
    EXPECT_EQ(c.read("B"), c.wanted);
    adbtest::FailMethod(AcpArrayMethod::SetValueAt, E_FAIL, "write refused", 1);
    c.fill("A");
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_EQ(AcArrayLength(b1_, c.array), 2) << "no second A";
    EXPECT_EQ(c.read("A"), c.a);
  }
}


// Eight threads calling every link function at once: opens, closes, sync-ins,
// lookups, time profiles, get-or-creates and fills. The link's handles are its
// one operation's at a time: no handle is lost or released twice (once the link is
// closed and the tops it answered are released, nothing of the database is live,
// which the fixture checks), and each key is filed once. (Unguarded, threads
// opening and closing at once left tops and records alive.)
TEST_F(LinkTest, ThreadsMixingEveryLinkCallLoseNoHandle) {
  constexpr int kThreads = 8, kRounds = 150;
  const int64_t guard = 1, owner = H(b1_), topUi = H(ui_);
  std::mutex answered;
  std::set<int64_t> tops;  // every top answered, released once at the end
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CoInitialize(nullptr);
      for (int r = 0; r < kRounds; ++r) {
        switch ((t + r) % 6) {
          case 0: {
            const int64_t open = 1;
            if (int64_t top = KXHIER_GETADSTOP(&open)) {
              std::lock_guard<std::mutex> g(answered);
              tops.insert(top);
            }
            break;
          }
          case 1: KXHIER_CLOSEADS(); break;
          case 2: AcRelease(reinterpret_cast<AcRecord*>(KXHIER_GETACHANDLE(&hB1_))); break;
          case 3: {
            const std::string key = "K" + std::to_string(r % 5);
            int64_t record = 0;
            KXHIER_ARRAYGTF(&topUi, &guard, &owner, key.c_str(), &record, kRecords, kRecordClass, L(key.c_str()),
                            L(kRecords), L(kRecordClass));
            AcRelease(reinterpret_cast<AcRecord*>(record));
            break;
          }
          case 4: {
            const std::string key = "T" + std::to_string(r % 5);
            KXHIER_ARRAYFILC(&topUi, &guard, &owner, key.c_str(), "v", kTexts, L(key.c_str()), 1, L(kTexts));
            break;
          }
          case 5:
            AcRelease(KXHIER_GetContainerTimeProfHandle(hB1_));
            KXHIER_SYNCIN();
            break;
        }
      }
      CoUninitialize();
    });
  }
  for (std::thread& t : threads) t.join();
  for (const char* array : {kRecords, kTexts}) {
    std::map<std::string, int> filed;
    for (const auto& e : adbtest::Collection(ConvertToAcpBaseRecord(b1_)->Record(), array + 4)) ++filed[e.id.text];
    EXPECT_EQ(filed.size(), 5u) << array;
    for (const auto& [key, n] : filed) EXPECT_EQ(n, 1) << array << " " << key;
  }
  KXHIER_CLOSEADS();
  for (int64_t top : tops) AcRelease(reinterpret_cast<AcTop*>(top));
}

}  // namespace
}  // namespace adstest
