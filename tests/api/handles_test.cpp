// Handles, the manager and the calls on an open database.
#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <string>

#include "api_test_util.h"

using namespace apitest;
using adbtest::Iface;

namespace {

std::string HandleOrNull(const void* p) { return p ? "handle" : "null"; }
std::string Text(const char* p) { return p ? std::string("\"") + p + "\"" : "null"; }

// One flat function called with an arbitrary handle; the answer as text.
struct BadHandleRow {
  const char* name;
  int kind;  // the tag the function expects
  std::function<std::string(void*)> call;
  std::string bad;  // the answer for a null handle or a handle of another kind
};

// Fixed value and array addresses for the record rows; with a bad handle each row must give its
// missing answer whatever the address.
constexpr const char kArr[] = "air*5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11";
constexpr const char kVal[] = "r*5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11";

// Each lambda casts the void* to the handle type its function expects. A handle of the wrong kind
// therefore reaches the function as if it were right, and only the library's own tag check can
// turn it away.
std::vector<BadHandleRow> BadHandleRows() {
  auto R = [](void* h) { return static_cast<AcRecord*>(h); };
  auto T = [](void* h) { return static_cast<AcTop*>(h); };
  auto M = [](void* h) { return static_cast<AcManager*>(h); };
  // Outputs start at a sentinel that a bad handle must leave alone.
  auto outI = [](bool r, int v) { return std::to_string(r) + "/" + std::to_string(v); };
  // std::to_string of a double prints six decimals, so the sentinel -7 shows as "-7.000000" in the
  // bad answers.
  auto outR = [](bool r, double v) { return std::to_string(r) + "/" + std::to_string(v); };
  auto outB = [](bool r, bool v) { return std::to_string(r) + "/" + std::to_string(v); };
  // Returns the count followed by the buffer. "0/keep" means zero was returned and the buffer
  // still holds its sentinel.
  auto outC = [](int n, const char* b) { return std::to_string(n) + "/" + b; };
  // Turns a returned record into text and then releases it, so a row that wrongly gives a handle
  // leaks nothing. The null answer is released too, which the ReleaseOfNullIsIgnored case expects
  // to be harmless.
  auto release = [](AcRecord* h) {
    std::string s = HandleOrNull(h);
    AcRelease(h);
    return s;
  };
  // key and value are copied into each lambda by [=]. The addresses passed to the array calls
  // point into those copies, which live as long as the std::function that holds them.
  const int key = 3, value = 5;
  // Rows whose function returns nothing answer "-" for every handle. For them only the test's
  // check that no database call was made has force.
  return {
      {"AcMgrOpenDatabase", AcManagerTag, [=](void* h) { return HandleOrNull(AcMgrOpenDatabase(M(h), "flat", false)); }, "null"},
      {"AcMgrCreateDatabase", AcManagerTag, [=](void* h) { return HandleOrNull(AcMgrCreateDatabase(M(h), "x")); }, "null"},
      {"AcTopCreateRecord", AcTopTag, [=](void* h) { return release(AcTopCreateRecord(T(h), kBlockClass)); }, "null"},
      {"AcTopTopRecord", AcTopTag, [=](void* h) { return release(AcTopTopRecord(T(h))); }, "null"},
      {"AcTopPurgeCache", AcTopTag, [=](void* h) { AcTopPurgeCache(T(h)); return std::string("-"); }, "-"},
      {"AcTopReconnect", AcTopTag, [=](void* h) { AcTopReconnect(T(h)); return std::string("-"); }, "-"},
      {"AcTopRename", AcTopTag, [=](void* h) { AcTopRename(T(h), "new"); return std::string("-"); }, "-"},
      {"AcTopConnectionString", AcTopTag, [=](void* h) { return Text(AcTopConnectionString(T(h))); }, "null"},
      {"AcGetTop", AcTopTag, [=](void* h) { return HandleOrNull(AcGetTop(T(h))); }, "null"},
      {"CreateNotifyHandler", AcTopTag,
       [=](void* h) {
         // The callback releases each batch it gets. The request is released once its presence has
         // been turned into text.
         AcNotifyRequest* r = CreateNotifyHandler(T(h), [](AcNotificationHolder* b) { AcRelease(b); });
         std::string s = HandleOrNull(r);
         AcRelease(r);
         return s;
       },
       "null"},
      {"ConvertToAcpBaseRecord", AcRecordTag, [=](void* h) { return HandleOrNull(ConvertToAcpBaseRecord(R(h))); }, "null"},
      {"AcGuid", AcRecordTag, [=](void* h) { return Text(AcGuid(R(h))); }, "null"},
      {"AcDelete", AcRecordTag, [=](void* h) { AcDelete(R(h)); return std::string("-"); }, "-"},
      {"AcGetValI", AcRecordTag, [=](void* h) { int v = -7; bool r = AcGetValI(R(h), kVal, &v); return outI(r, v); }, "0/-7"},
      {"AcGetValB", AcRecordTag, [=](void* h) { bool v = true; bool r = AcGetValB(R(h), kVal, &v); return outB(r, v); }, "0/1"},
      {"AcGetValR", AcRecordTag, [=](void* h) { double v = -7; bool r = AcGetValR(R(h), kVal, &v); return outR(r, v); }, "0/-7.000000"},
      {"AcGetValC", AcRecordTag, [=](void* h) { char b[8] = "keep"; int n = AcGetValC(R(h), kVal, b, 8); return outC(n, b); }, "0/keep"},
      {"AcGetValRef", AcRecordTag, [=](void* h) { return release(AcGetValRef(R(h), kVal)); }, "null"},
      {"AcSetVal", AcRecordTag, [=](void* h) { AcSetVal(R(h), kVal, &value); return std::string("-"); }, "-"},
      {"AcArrayValueAtI", AcRecordTag, [=](void* h) { int v = -7; bool r = AcArrayValueAtI(R(h), kArr, &key, &v); return outI(r, v); }, "0/-7"},
      {"AcArrayValueAtB", AcRecordTag, [=](void* h) { bool v = true; bool r = AcArrayValueAtB(R(h), kArr, &key, &v); return outB(r, v); }, "0/1"},
      {"AcArrayValueAtR", AcRecordTag, [=](void* h) { double v = -7; bool r = AcArrayValueAtR(R(h), kArr, &key, &v); return outR(r, v); }, "0/-7.000000"},
      {"AcArrayValueAtC", AcRecordTag, [=](void* h) { char b[8] = "keep"; int n = AcArrayValueAtC(R(h), kArr, &key, b, 8); return outC(n, b); }, "0/keep"},
      {"AcArrayValueAtRef", AcRecordTag, [=](void* h) { return release(AcArrayValueAtRef(R(h), kArr, &key)); }, "null"},
      {"AcArrayValueAtLocationI", AcRecordTag, [=](void* h) { int v = -7; bool r = AcArrayValueAtLocationI(R(h), kArr, 0, &v); return outI(r, v); }, "0/-7"},
      {"AcArrayValueAtLocationB", AcRecordTag, [=](void* h) { bool v = true; bool r = AcArrayValueAtLocationB(R(h), kArr, 0, &v); return outB(r, v); }, "0/1"},
      {"AcArrayValueAtLocationR", AcRecordTag, [=](void* h) { double v = -7; bool r = AcArrayValueAtLocationR(R(h), kArr, 0, &v); return outR(r, v); }, "0/-7.000000"},
      {"AcArrayValueAtLocationC", AcRecordTag, [=](void* h) { char b[8] = "keep"; int n = AcArrayValueAtLocationC(R(h), kArr, 0, b, 8); return outC(n, b); }, "0/keep"},
      {"AcArrayValueAtLocationRef", AcRecordTag, [=](void* h) { return release(AcArrayValueAtLocationRef(R(h), kArr, 0)); }, "null"},
      {"AcArrayIDAtLocationI", AcRecordTag, [=](void* h) { int v = -7; bool r = AcArrayIDAtLocationI(R(h), kArr, 0, &v); return outI(r, v); }, "0/-7"},
      {"AcArrayIDAtLocationB", AcRecordTag, [=](void* h) { bool v = true; bool r = AcArrayIDAtLocationB(R(h), kArr, 0, &v); return outB(r, v); }, "0/1"},
      {"AcArrayIDAtLocationR", AcRecordTag, [=](void* h) { double v = -7; bool r = AcArrayIDAtLocationR(R(h), kArr, 0, &v); return outR(r, v); }, "0/-7.000000"},
      {"AcArrayIDAtLocationC", AcRecordTag, [=](void* h) { char b[8] = "keep"; int n = AcArrayIDAtLocationC(R(h), kArr, 0, b, 8); return outC(n, b); }, "0/keep"},
      {"AcArrayIDAtLocationRef", AcRecordTag, [=](void* h) { return release(AcArrayIDAtLocationRef(R(h), kArr, 0)); }, "null"},
      {"AcArrayLength", AcRecordTag, [=](void* h) { return std::to_string(AcArrayLength(R(h), kArr)); }, "0"},
      {"AcArrayFindID", AcRecordTag, [=](void* h) { return std::to_string(AcArrayFindID(R(h), kArr, &key)); }, "-1"},
      {"AcArrayFindValue", AcRecordTag, [=](void* h) { return std::to_string(AcArrayFindValue(R(h), kArr, &value)); }, "-1"},
      {"AcArrayAppend", AcRecordTag, [=](void* h) { AcArrayAppend(R(h), kArr, &key, &value); return std::string("-"); }, "-"},
      {"AcArrayInsertBeforeLocation", AcRecordTag, [=](void* h) { AcArrayInsertBeforeLocation(R(h), kArr, 0, &key, &value); return std::string("-"); }, "-"},
      {"AcArraySetValueAt", AcRecordTag, [=](void* h) { AcArraySetValueAt(R(h), kArr, &key, &value); return std::string("-"); }, "-"},
      {"AcArraySetValueAtLocation", AcRecordTag, [=](void* h) { AcArraySetValueAtLocation(R(h), kArr, 0, &value); return std::string("-"); }, "-"},
      {"AcArrayRemoveAtLocation", AcRecordTag, [=](void* h) { AcArrayRemoveAtLocation(R(h), kArr, 0); return std::string("-"); }, "-"},
      {"AcArrayRemoveAt", AcRecordTag, [=](void* h) { AcArrayRemoveAt(R(h), kArr, &key); return std::string("-"); }, "-"},
      {"AcArraySetID", AcRecordTag, [=](void* h) { AcArraySetID(R(h), kArr, 0, &key); return std::string("-"); }, "-"},
      {"AcArrayClear", AcRecordTag, [=](void* h) { AcArrayClear(R(h), kArr, 1); return std::string("-"); }, "-"},
  };
}

// The fixture supplies the manager_, top_ and record_ handles used as wrong kinds and as targets
// below.
class HandleTest : public ApiTest {};

// Every function answers a null handle and a handle of each wrong kind alike, and
// reaches no database.
TEST_F(HandleTest, BadHandlesAnswerTheirMissingValueWithoutACall) {
  // The null entry has tag 0, which matches no row's kind, so a null handle is tried on every row.
  struct Kind {
    const char* name;
    int tag;
    void* handle;
  } kinds[] = {{"null", 0, nullptr},
               {"manager", AcManagerTag, manager_},
               {"top", AcTopTag, top_},
               {"record", AcRecordTag, record_}};
  // Each row is called with every handle except the kind it expects: three calls per row, the null
  // handle and two wrong kinds.
  for (const BadHandleRow& row : BadHandleRows()) {
    for (const Kind& k : kinds) {
      if (k.tag == row.kind) continue;
      // The log is cleared before each call, so Calls() then holds only what that single call
      // made.
      adbtest::ClearCalls();
      EXPECT_EQ(row.call(k.handle), row.bad) << row.name << " given a " << k.name << " handle";
      EXPECT_TRUE(adbtest::Calls().empty()) << row.name << " given a " << k.name << " handle called the database";
    }
  }
}

// Passes if AcRelease(nullptr) returns without a crash.
TEST_F(HandleTest, ReleaseOfNullIsIgnored) { AcRelease(nullptr); }

// Handles hold their own references: any order of release leaves nothing behind,
// and what is still held stays usable.
TEST_F(HandleTest, HandlesReleasedInAnyOrder) {
  // The entries index handles[]: 0 manager, 1 top, 2 root, 3 record. Starting from sorted order,
  // next_permutation visits all 4! = 24 orders before it returns false.
  std::array<int, 4> order = {0, 1, 2, 3};
  int permutations = 0;
  do {
    AcManager* manager = AcGetManager();
    AcTop* top = AcMgrOpenDatabase(manager, "flat", true);
    ASSERT_NE(top, nullptr);
    AcRecord* root = AcTopTopRecord(top);
    AcRecord* record = AcTopCreateRecord(top, kBlockClass);
    ASSERT_NE(record, nullptr);
    void* handles[4] = {manager, top, root, record};
    bool released[4] = {};
    // After each single release, the handles still held are exercised.
    for (int i : order) {
      AcRelease(handles[i]);
      released[i] = true;
      // What is left keeps working.
      if (!released[1]) {
        // "flat" is the name the top was opened with, so its text must survive the release of the
        // other handles.
        EXPECT_STREQ(AcTopConnectionString(top), "flat");
      }
      if (!released[3]) {
        double v = 1.5, out = 0;
        // A real value is written and then read back through the record handle, so both calls must
        // still reach the database.
        AcSetVal(record, Addr("r").c_str(), &v);
        EXPECT_TRUE(AcGetValR(record, Addr("r").c_str(), &out));
        EXPECT_EQ(out, 1.5);
      }
      if (!released[2]) {
        // The top record's GUID is still readable as 36 characters of text.
        EXPECT_EQ(std::strlen(AcGuid(root)), 36u);
      }
    }
    ++permutations;
  } while (std::next_permutation(order.begin(), order.end()));
  // Checks that every order ran: an ASSERT failing in an earlier pass would have returned before
  // this count.
  EXPECT_EQ(permutations, 24);
}

TEST_F(HandleTest, ManagerIsCachedAndEveryHandleHoldsOneReference) {
  // AcGetTop hands out the top's interface itself. A count of 1 shows that the top handle holds
  // the only reference, and a second AcGetTop leaves that count unchanged.
  AdbComInterfaces::IAdbTop* adbTop = AcGetTop(top_);
  long topRefs = adbtest::RefCount(adbTop);
  EXPECT_EQ(topRefs, 1);
  EXPECT_EQ(AcGetTop(top_), adbTop);
  EXPECT_EQ(adbtest::RefCount(adbTop), topRefs) << "AcGetTop adds no reference";

  // Snapshots are taken before and after a second AcGetManager. The object count stays the same
  // because the manager is cached; the reference count rises by one for the new handle.
  adbtest::Live m0 = acptest::TakeSnapshot().adb.managers;
  AcManager* second = AcGetManager();
  adbtest::Live m1 = acptest::TakeSnapshot().adb.managers;
  EXPECT_EQ(m1.objects, m0.objects) << "one cached manager";
  EXPECT_EQ(m1.references, m0.references + 1) << "one reference per manager handle";
  AcRelease(second);
  EXPECT_EQ(acptest::TakeSnapshot().adb.managers.references, m0.references);

  // The record handle's proxy holds exactly one reference on its record.
  EXPECT_EQ(adbtest::RefCount(Db(record_)), 1);
}

TEST_F(HandleTest, OpenAndCreateDatabase) {
  // Open passes the flag as 0 or 1 and the name exactly.
  for (bool flag : {false, true}) {
    adbtest::ClearCalls();
    AcTop* top = AcMgrOpenDatabase(manager_, "flat", flag);
    ASSERT_NE(top, nullptr);
    EXPECT_STREQ(AcTopConnectionString(top), "flat");
    // Slot 7 of the manager log records exactly one entry per open. Its first text is the name,
    // and value.i is the flag as 0 or 1.
    auto calls = Logged(Iface::Manager, 7);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts.at(0), "flat");
    EXPECT_EQ(calls[0].value.i, flag ? 1 : 0);
    AcRelease(top);
  }
  // An unknown database raises; a database that answers no top gives null.
  EXPECT_THROW(AcMgrOpenDatabase(manager_, "nowhere", false), _com_error);
  // Switched on only for the next call and then off again, so later calls on an unknown name raise
  // once more.
  adbtest::SetOpenUnknownAnswersNoTop(true);
  EXPECT_EQ(AcMgrOpenDatabase(manager_, "nowhere", false), nullptr);
  adbtest::SetOpenUnknownAnswersNoTop(false);

  AcTop* created = AcMgrCreateDatabase(manager_, "second");
  ASSERT_NE(created, nullptr);
  EXPECT_TRUE(adbtest::Database("second").exists);
  EXPECT_STREQ(AcTopConnectionString(created), "second");
  AcRelease(created);
  // A top made with no name keeps none: its name answers null (see also a rename to none).
  AcTop* unnamed = AcMgrCreateDatabase(manager_, nullptr);
  ASSERT_NE(unnamed, nullptr);
  EXPECT_EQ(AcTopConnectionString(unnamed), nullptr);
  AcRelease(unnamed);

  // Slot 8 of the manager interface is made to fail, and create then raises _com_error.
  adbtest::FailSlot(Iface::Manager, 8, E_FAIL);
  EXPECT_THROW(AcMgrCreateDatabase(manager_, "third"), _com_error);
}

TEST_F(HandleTest, CreateRecordPassesTheClassGuidUnchanged) {
  adbtest::ClearCalls();
  // The lowercase form of kBlockClass must reach the database as written, with no change of case.
  const char* lower = "9d89eb47-491e-46d2-972e-6f78c9f34042";
  AcRecord* r = AcTopCreateRecord(top_, lower);
  ASSERT_NE(r, nullptr);
  auto calls = Logged(Iface::Top, 7);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].texts.at(0), lower);
  // The handle's GUID is the one the database gave the new record.
  EXPECT_EQ(std::string(AcGuid(r)), adbtest::RecordGuid(Db(r)));
  AcRelease(r);

  // No record back: null; a failing call raises.
  adbtest::RefuseClass(kBlockClass);
  EXPECT_EQ(AcTopCreateRecord(top_, kBlockClass), nullptr);
  adbtest::FailSlot(Iface::Top, 7, E_OUTOFMEMORY);
  EXPECT_THROW(AcTopCreateRecord(top_, "other"), _com_error);
}

TEST_F(HandleTest, TopRecordIsWrappedAlsoWhenThereIsNone) {
  AcRecord* root = AcTopTopRecord(top_);
  ASSERT_NE(root, nullptr);
  EXPECT_EQ(std::string(AcGuid(root)), adbtest::RecordGuid(Db(root)));
  // Fetched again and again from the same top.
  for (int i = 0; i < 3; ++i) {
    AcRecord* again = AcTopTopRecord(top_);
    EXPECT_STREQ(AcGuid(again), AcGuid(root));
    AcRelease(again);
  }
  AcRelease(root);

  // "bare" is created with false, so its top answers no record. AcTopTopRecord still gives a
  // non-null handle whose GUID is "", and every read on it answers missing while its outputs keep
  // 7, 7 and "abc".
  adbtest::CreateDatabase("bare", false);
  AcTop* bare = AcMgrOpenDatabase(manager_, "bare", false);
  ASSERT_NE(bare, nullptr);
  AcRecord* none = AcTopTopRecord(bare);
  ASSERT_NE(none, nullptr);
  EXPECT_STREQ(AcGuid(none), "");
  double r = 7;
  int i = 7;
  char buffer[4] = "abc";
  EXPECT_FALSE(AcGetValR(none, Addr("r").c_str(), &r));
  EXPECT_FALSE(AcGetValI(none, Addr("i").c_str(), &i));
  EXPECT_EQ(AcGetValC(none, Addr("c").c_str(), buffer, 4), 0);
  EXPECT_EQ(AcGetValRef(none, Addr("f").c_str()), nullptr);
  EXPECT_EQ(r, 7);
  EXPECT_EQ(i, 7);
  EXPECT_STREQ(buffer, "abc");
  AcRelease(none);
  AcRelease(bare);

  adbtest::FailSlot(Iface::Top, 8, E_FAIL);
  EXPECT_THROW(AcTopTopRecord(top_), _com_error);
}

TEST_F(HandleTest, PurgeReconnectAndRename) {
  // Purge, reconnect and rename are each counted once in the database's info, and the last
  // rename's text is kept.
  AcTopPurgeCache(top_);
  AcTopReconnect(top_);
  AcTopRename(top_, "renamed");
  adbtest::DatabaseInfo info = adbtest::Database("flat");
  EXPECT_EQ(info.purges, 1);
  EXPECT_EQ(info.reconnects, 1);
  EXPECT_EQ(info.renames, 1);
  EXPECT_EQ(info.lastRename, "renamed");
  EXPECT_STREQ(AcTopConnectionString(top_), "renamed");

  // The stored name changes before the database is asked, and stays changed
  // when the database refuses.
  adbtest::FailSlot(Iface::Top, 11, E_FAIL);
  EXPECT_THROW(AcTopRename(top_, "refused"), _com_error);
  EXPECT_STREQ(AcTopConnectionString(top_), "refused");
  adbtest::ClearFailures();

  // Renaming to null leaves the top with no name, so its connection string is null.
  AcTopRename(top_, nullptr);
  EXPECT_EQ(AcTopConnectionString(top_), nullptr);

  // Slots 9 and 10 of the top interface are failed, and purge and reconnect each raise.
  adbtest::FailSlot(Iface::Top, 9, E_FAIL);
  adbtest::FailSlot(Iface::Top, 10, E_FAIL);
  EXPECT_THROW(AcTopPurgeCache(top_), _com_error);
  EXPECT_THROW(AcTopReconnect(top_), _com_error);
}

// A new name that lies inside the stored one (the stored name itself, or a part of
// it) reaches the database exactly as the caller passed it, although the stored
// copy it points into is replaced before the database is asked.
TEST_F(HandleTest, RenameToATextInsideTheStoredName) {
  struct Row {
    const char* label;
    // Offset 4 into "case.renamed" gives the suffix "renamed"; offset 0 passes the whole stored
    // text.
    size_t offset;  // where the new name starts in the stored name
  } rows[] = {{"the whole stored name", 0}, {"a suffix of it", 4}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    AcTopRename(top_, "case.renamed");
    const char* stored = AcTopConnectionString(top_);
    ASSERT_NE(stored, nullptr);
    // The expected text is copied before the rename, because the stored pointer points into the
    // copy that the rename replaces.
    const std::string expected = stored + r.offset;
    AcTopRename(top_, stored + r.offset);
    EXPECT_EQ(adbtest::Database("flat").lastRename, expected);
    EXPECT_EQ(std::string(AcTopConnectionString(top_)), expected);
  }
}

TEST_F(HandleTest, DeleteLeavesAHandleToRelease) {
  AcRecord* r = AcTopCreateRecord(top_, kBlockClass);
  AdbComInterfaces::IAdbRecord* db = Db(r);
  // The extra reference keeps the database record alive after the handle is released, so
  // RecordDeleted can still be asked about it. The Release at the end balances it.
  db->AddRef();
  std::string guid = AcGuid(r);
  AcDelete(r);
  EXPECT_TRUE(adbtest::RecordDeleted(db));
  // After deletion the proxy is unbound, yet the handle still needs its own release.
  EXPECT_EQ(ConvertToAcpBaseRecord(r)->Record(), nullptr);
  EXPECT_EQ(std::string(AcGuid(r)), guid) << "the deleted record's GUID stays";
  AcDelete(r);  // unbound: nothing happens
  AcRelease(r);
  db->Release();

  // Deletion of record_ is made to raise. The proxy must then stay bound to its record.
  adbtest::FailMethod("29F5B8E6-0D25-438A-A737-25C677293C63", E_ACCESSDENIED);
  EXPECT_THROW(AcDelete(record_), _com_error);
  EXPECT_NE(ConvertToAcpBaseRecord(record_)->Record(), nullptr);
}

TEST_F(HandleTest, ConvertGivesTheProxyItself) {
  AcpBaseRecord* proxy = ConvertToAcpBaseRecord(record_);
  ASSERT_NE(proxy, nullptr);
  // The same record handle always gives the same proxy. AcGuid returns the proxy's own Guid()
  // pointer, since the comparison is of pointers.
  EXPECT_EQ(proxy, ConvertToAcpBaseRecord(record_));
  EXPECT_EQ(AcGuid(record_), proxy->Guid());
}

// Wrapping a record reads its GUID: a database error there leaves every call that
// wraps one as a COM error, and nothing is left behind; calls that wrap nothing
// are not affected.
TEST_F(HandleTest, WrappingARecordLetsTheErrorOut) {
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  ASSERT_NE(target, nullptr);
  // target is stored in field f and in the array as both id and value, so every reading call in
  // the rows has a record to wrap.
  const std::string f = Addr("f"), arr = Addr("aff", kAttrB);
  AcSetVal(record_, f.c_str(), target);
  AcArrayAppend(record_, arr.c_str(), target, target);
  // A real value kept under its own address, used below as a read that wraps no record.
  const std::string real = Addr("r", "0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10");
  double r = 1.5;
  AcSetVal(record_, real.c_str(), &r);
  struct Row {
    const char* name;
    std::function<AcRecord*()> call;
  } rows[] = {
      {"AcTopCreateRecord", [&] { return AcTopCreateRecord(top_, kBlockClass); }},
      {"AcTopTopRecord", [&] { return AcTopTopRecord(top_); }},
      {"AcGetValRef", [&] { return AcGetValRef(record_, f.c_str()); }},
      {"AcArrayValueAtRef", [&] { return AcArrayValueAtRef(record_, arr.c_str(), target); }},
      {"AcArrayValueAtLocationRef", [&] { return AcArrayValueAtLocationRef(record_, arr.c_str(), 0); }},
      {"AcArrayIDAtLocationRef", [&] { return AcArrayIDAtLocationRef(record_, arr.c_str(), 0); }},
  };
  // Reference-count baseline on target's database record. Each failed wrap must leave the count
  // exactly at this value.
  long refs = adbtest::RefCount(Db(target));
  for (const Row& row : rows) {
    // Slot 15 of the record interface is failed for one call, then cleared. The same call
    // afterwards must succeed and give a handle, which is released.
    adbtest::FailSlot(Iface::Record, 15, E_FAIL);
    EXPECT_THROW(row.call(), _com_error) << row.name;
    adbtest::ClearFailures();
    EXPECT_EQ(adbtest::RefCount(Db(target)), refs) << row.name;
    AcRecord* again = row.call();
    EXPECT_NE(again, nullptr) << row.name;
    AcRelease(again);
  }
  // With slot 15 still failing, calls that wrap no record must answer normally. AcGuid on target
  // matches the proxy's stored GUID.
  adbtest::FailSlot(Iface::Record, 15, E_FAIL);
  double out = 0;
  EXPECT_TRUE(AcGetValR(record_, real.c_str(), &out));
  EXPECT_EQ(AcArrayLength(record_, arr.c_str()), 1);
  EXPECT_STREQ(AcGuid(target), ConvertToAcpBaseRecord(target)->Guid());
  // Failures are cleared before target is released.
  adbtest::ClearFailures();
  AcRelease(target);
}

}  // namespace
