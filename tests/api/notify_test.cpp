// Notification registration and dispatch.
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/fortran/acp_fortran.h"
#include "api_test_util.h"

using namespace apitest;
using adbtest::Iface;

// The C callback of notify_from_c.c and what it got through.
extern "C" {
void NotifyFromC(AcNotificationHolder* batch);
int NotifyFromCStarted(void);
int NotifyFromCFinished(void);
void NotifyFromCReset(void);
void ReleaseOnChange(AcNotificationHolder* batch);
void ReleaseOnChangeArm(AcRecord* record, AcRecord* other, const char* description);
int ReleaseOnChangeReleased(void);
}

namespace {

// What a callback saw of one batch, read while it owned the batch handle.
struct Seen {
  std::thread::id thread;
  int count = 0;
  std::vector<std::string> tags, variables, guids, descriptions, records;
  std::vector<int> types, locations;
  bool stablePointers = true;
};

std::mutex g_lock;
std::vector<Seen> g_seen;
std::vector<Seen> g_seenByOther;

std::string S(const char* p) { return p ? p : "(null)"; }

Seen Read(AcNotificationHolder* batch) {
  Seen s;
  s.thread = std::this_thread::get_id();
  s.count = AcNotifcationCount(batch);
  for (int k = 0; k < s.count; ++k) {
    const char* variable = AcChangeVariableAt(batch, k);
    s.stablePointers = s.stablePointers && variable == AcChangeVariableAt(batch, k) &&
                       AcChangeTagAt(batch, k) == AcChangeTagAt(batch, k);
    s.tags.push_back(S(AcChangeTagAt(batch, k)));
    s.variables.push_back(S(variable));
    s.guids.push_back(S(AcChangeVariableGuidAt(batch, k)));
    s.descriptions.push_back(S(AcChangeDescriptionAt(batch, k)));
    s.types.push_back(AcChangeTypeAt(batch, k));
    s.locations.push_back(AcChangeLocationAt(batch, k));
    AcRecord* r = AcChangeRecordAt(batch, k);
    s.records.push_back(r ? S(AcGuid(r)) : "(none)");
    AcRelease(r);
  }
  return s;
}

void Collect(AcNotificationHolder* batch) {
  Seen s = Read(batch);
  AcRelease(batch);
  std::lock_guard<std::mutex> lock(g_lock);
  g_seen.push_back(s);
}

void CollectOther(AcNotificationHolder* batch) {
  Seen s = Read(batch);
  AcRelease(batch);
  std::lock_guard<std::mutex> lock(g_lock);
  g_seenByOther.push_back(s);
}



class NotifyTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.clear();
    g_seenByOther.clear();
  }
  std::vector<Seen> SeenNow() {
    adbtest::WaitForDeliveries();
    std::lock_guard<std::mutex> lock(g_lock);
    return g_seen;
  }
  void Change(AcRecord* record, double v) { AcSetVal(record, Addr("r").c_str(), &v); }
  // The key a request writes at the front of its tags, as the database was handed
  // it for a record made for the purpose (and never changed).
  std::string Key(AcNotifyRequest* request) {
    AcRecord* scratch = AcTopCreateRecord(top_, kBlockClass);
    AcAddNotify(request, scratch, "");
    AcRelease(scratch);
    auto calls = Logged(Iface::Notifier, 11);
    return calls.empty() ? std::string() : calls.back().value.text.substr(0, 20);
  }
};

TEST_F(NotifyTest, RequestsNeedATopAndACallback) {
  EXPECT_EQ(CreateNotifyHandler(top_, nullptr), nullptr);
  EXPECT_EQ(CreateNotifyHandler(nullptr, Collect), nullptr);
  EXPECT_EQ(CreateNotifyHandler(reinterpret_cast<AcTop*>(record_), Collect), nullptr);
  // Null requests and bad record handles are ignored.
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  adbtest::ClearCalls();
  AcAddNotify(nullptr, record_, "x");
  AcAddNotify(request, nullptr, "x");
  AcAddNotify(request, reinterpret_cast<AcRecord*>(top_), "x");
  AcPushHoldNotifies(nullptr);
  AcPopHoldNotifies(nullptr);
  EXPECT_TRUE(adbtest::Calls().empty());
  EXPECT_EQ(adbtest::Cookies().size(), 1u);
  AcRelease(request);
  EXPECT_TRUE(adbtest::Cookies().empty()) << "released request unregisters";
}

// A record deleted before it is watched is no record to watch: through the handle
// itself (unbound: the database is not asked) or through another handle (the
// database answers that the record is gone). No effect, and nothing raises.
TEST_F(NotifyTest, WatchingADeletedRecordHasNoEffect) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  struct Row {
    const char* what;
    void (*remove)(AcRecord* record);
    size_t asked;  // AcAddNotify's calls of the database
  } rows[] = {
      {"deleted through its handle", [](AcRecord* r) { AcDelete(r); }, 0},
      {"deleted through another handle",
       [](AcRecord* r) { AcpBaseRecord(ConvertToAcpBaseRecord(r)->Record(), true).Delete(); }, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    AcRecord* record = AcTopCreateRecord(top_, kBlockClass);
    ASSERT_NE(record, nullptr);
    row.remove(record);
    adbtest::ClearCalls();
    EXPECT_NO_THROW(AcAddNotify(request, record, "gone"));
    EXPECT_EQ(Logged(Iface::Notifier, 11).size(), row.asked);
    AcRelease(record);
  }
  AcRelease(request);
  EXPECT_TRUE(SeenNow().empty());
}

TEST_F(NotifyTest, TagCarriesTheRequestKey) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  AcRecord* other = AcTopCreateRecord(top_, kBlockClass);
  adbtest::ClearCalls();
  AcAddNotify(request, record_, "abc");
  AcAddNotify(request, other, nullptr);
  auto calls = Logged(Iface::Notifier, 11);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value.vt, VT_BSTR);
  EXPECT_EQ(calls[0].value.text, Key(request) + " abc");
  EXPECT_EQ(calls[1].value.text, Key(request) + " ");

  adbtest::SetAccessName(kAttrA, "Pressure");
  Change(record_, 1.0);
  Change(other, 2.0);
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].thread, std::this_thread::get_id());
  ASSERT_EQ(seen[0].count, 1);
  EXPECT_EQ(seen[0].tags[0], "abc");
  EXPECT_EQ(seen[1].tags[0], "");
  EXPECT_EQ(seen[0].variables[0], "Pressure");
  EXPECT_EQ(seen[0].guids[0], "{5B1C8F2E-0A7D-4E33-9C41-2F6E8D0B7A11}");
  EXPECT_EQ(seen[0].descriptions[0], "SetValue");
  EXPECT_EQ(seen[0].types[0], static_cast<int>(AdbComInterfaces::AdbChangeValue));
  EXPECT_EQ(seen[0].records[0], std::string(AcGuid(record_)));
  EXPECT_EQ(seen[1].records[0], std::string(AcGuid(other)));
  EXPECT_TRUE(seen[0].stablePointers);
  AcRelease(other);
  AcRelease(request);
}

TEST_F(NotifyTest, DeliveredOnTheDatabasesThread) {
  adbtest::SetDeliveryOnOtherThread(true);
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  AcAddNotify(request, record_, "t");
  for (int k = 0; k < 5; ++k) Change(record_, k);
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 5u);
  for (const Seen& s : seen) {
    EXPECT_NE(s.thread, std::this_thread::get_id());
    EXPECT_EQ(s.tags.at(0), "t");
  }
  AcRelease(request);
}

TEST_F(NotifyTest, HeldNotificationsArriveAsOneBatch) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  AcAddNotify(request, record_, "held");
  AcPushHoldNotifies(request);
  std::string arr = "air*" + std::string(kAttrB);
  int key = 4;
  double value = 1;
  Change(record_, 1);
  AcArrayAppend(record_, arr.c_str(), &key, &value);
  AcArrayAppend(record_, arr.c_str(), &key, &value);
  EXPECT_TRUE(SeenNow().empty());
  AcPopHoldNotifies(request);
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].count, 3);
  EXPECT_EQ(seen[0].descriptions[1], "Append");
  EXPECT_EQ(seen[0].locations[2], 1);
  AcRelease(request);
}

// Two requests on one top: each batch reaches the callback of the request whose
// key its first tag carries.
TEST_F(NotifyTest, EachRequestReachesItsOwnCallback) {
  AcNotifyRequest* first = CreateNotifyHandler(top_, Collect);
  AcNotifyRequest* second = CreateNotifyHandler(top_, CollectOther);
  AcAddNotify(first, record_, "one");
  AcAddNotify(second, record_, "two");
  Change(record_, 1);
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tags.at(0), "one");
  {
    std::lock_guard<std::mutex> lock(g_lock);
    ASSERT_EQ(g_seenByOther.size(), 1u);
    EXPECT_EQ(g_seenByOther[0].tags.at(0), "two");
  }
  AcRelease(first);
  AcRelease(second);
}

// Batches that carry no key of a live request are dropped and released.
TEST_F(NotifyTest, BatchesWithoutALiveKeyAreDropped) {
  AcNotifyRequest* live = CreateNotifyHandler(top_, Collect);
  AcNotifyRequest* released = CreateNotifyHandler(top_, Collect);
  std::string releasedKey = Key(released);
  AcRelease(released);
  std::string liveKey = Key(live);
  std::string cookie = adbtest::Cookies().at(0);
  struct Row {
    std::string tag;
    bool tagIsText;
    int count;  // -1: as many as notifications
    bool delivered;
  } rows[] = {
      {liveKey + " ok", true, -1, true},
      {liveKey, true, -1, true},                      // exactly the key, no blank
      {liveKey.substr(1), true, -1, false},           // the live key in 19 characters
      {liveKey + " ok", true, 0, false},              // count 0
      {"short tag", true, -1, false},                 // fewer than 20 characters
      {"                 123 x", true, -1, false},    // a key no request has
      {releasedKey + " gone", true, -1, false},       // a released request
      {"                   0 x", true, -1, false},    // key 0
      {"   not a number at all", true, -1, false},    // no number
      {"99999999999999999999999 x", true, -1, false}, // out of range
      {"", false, -1, false},                         // a tag that is a number
  };
  for (const Row& row : rows) {
    {
      std::lock_guard<std::mutex> lock(g_lock);
      g_seen.clear();
    }
    adbtest::CraftedNotification n;
    n.record = Db(record_);
    n.tagIsText = row.tagIsText;
    n.tagText = row.tag;
    n.tagNumber = 5;
    n.description = "crafted";
    ASSERT_TRUE(adbtest::InjectBatch(cookie, {n}, row.count));
    auto seen = SeenNow();
    EXPECT_EQ(seen.size(), row.delivered ? 1u : 0u) << "[" << row.tag << "]";
    EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0) << "batch not released: [" << row.tag << "]";
  }
  AcRelease(live);
}

// A request made after another was released (the allocator usually hands out the
// same address again) reaches its own callback, never the released one's; a batch
// the database still held for the released request reaches no one.
TEST_F(NotifyTest, ANewRequestAtAReleasedAddressReachesItsOwnCallback) {
  AcNotifyRequest* old = CreateNotifyHandler(top_, Collect);
  const void* oldAddress = old;
  std::string oldKey = Key(old);
  AcRelease(old);
  AcNotifyRequest* fresh = CreateNotifyHandler(top_, CollectOther);
  EXPECT_NE(Key(fresh), oldKey) << "keys are never reused";
  for (const std::string& tag : {oldKey + " queued", Key(fresh) + " mine"}) {
    adbtest::CraftedNotification n;
    n.tagText = tag;
    ASSERT_TRUE(adbtest::InjectBatch("", {n}));
  }
  EXPECT_TRUE(SeenNow().empty()) << "the released request's callback was called";
  {
    std::lock_guard<std::mutex> lock(g_lock);
    ASSERT_EQ(g_seenByOther.size(), 1u) << "a queued batch of the released request reached the new one";
    EXPECT_EQ(g_seenByOther[0].tags.at(0), "mine");
  }
  if (static_cast<const void*>(fresh) != oldAddress) std::printf("(the new request got another address)\n");
  AcRelease(fresh);
}

// Handles of another kind are refused by every notification function, as other
// functions refuse them.
TEST_F(NotifyTest, HandlesOfAnotherKindAreRefused) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  void* wrong[] = {record_, top_, manager_};
  for (void* h : wrong) {
    adbtest::ClearCalls();
    auto* asRequest = static_cast<AcNotifyRequest*>(h);
    auto* asBatch = static_cast<AcNotificationHolder*>(h);
    AcAddNotify(asRequest, record_, "x");
    AcPushHoldNotifies(asRequest);
    AcPopHoldNotifies(asRequest);
    EXPECT_TRUE(adbtest::Calls().empty());
    EXPECT_EQ(AcNotifcationCount(asBatch), 0);
    EXPECT_EQ(AcChangeTypeAt(asBatch, 0), 0);
    EXPECT_EQ(AcChangeLocationAt(asBatch, 0), 0);
    EXPECT_EQ(AcChangeTagAt(asBatch, 0), nullptr);
    EXPECT_EQ(AcChangeVariableAt(asBatch, 0), nullptr);
    EXPECT_EQ(AcChangeRecordAt(asBatch, 0), nullptr);
  }
  // A request is no batch, and a batch is no request.
  EXPECT_EQ(AcNotifcationCount(reinterpret_cast<AcNotificationHolder*>(request)), 0);
  AcRelease(request);
}

// The accessors refuse indexes outside the batch, including those below the count
// that the batch's array does not reach.
TEST_F(NotifyTest, AccessorsRefuseIndexesOutsideTheBatch) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, [](AcNotificationHolder* batch) {
    Seen s;
    s.count = AcNotifcationCount(batch);
    for (int index : {-1, 1, 2, 3, 100}) {
      bool refused = AcChangeTagAt(batch, index) == nullptr && AcChangeVariableAt(batch, index) == nullptr &&
                     AcChangeVariableGuidAt(batch, index) == nullptr &&
                     AcChangeDescriptionAt(batch, index) == nullptr && AcChangeRecordAt(batch, index) == nullptr &&
                     AcChangeTypeAt(batch, index) == 0 && AcChangeLocationAt(batch, index) == 0;
      s.tags.push_back(refused ? "refused" : "answered");
    }
    s.descriptions.push_back(S(AcChangeDescriptionAt(batch, 0)));
    AcRelease(batch);
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.push_back(s);
  });
  adbtest::CraftedNotification n;
  n.tagText = Key(request) + " x";
  n.description = "only";
  ASSERT_TRUE(adbtest::InjectBatch("", {n}, 3));
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].count, 3);
  for (const std::string& t : seen[0].tags) EXPECT_EQ(t, "refused");
  EXPECT_EQ(seen[0].descriptions[0], "only");

  // A notification without a change answers empty texts and zeros.
  {
    std::lock_guard<std::mutex> lock(g_lock);
    g_seen.clear();
  }
  AcRelease(request);
  request = CreateNotifyHandler(top_, Collect);
  n.tagText = Key(request) + " y";
  n.hasChange = false;
  ASSERT_TRUE(adbtest::InjectBatch("", {n}));
  seen = SeenNow();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].tags[0], "y");
  EXPECT_EQ(seen[0].records[0], "");
  AcRelease(request);

  EXPECT_EQ(AcNotifcationCount(nullptr), 0);
  EXPECT_EQ(AcChangeTagAt(nullptr, 0), nullptr);
  EXPECT_EQ(AcChangeTypeAt(nullptr, 0), 0);
  EXPECT_EQ(AcChangeRecordAt(nullptr, 0), nullptr);
}

// A database error while the dispatcher reads the batch (its count, its
// notifications, the first tag) drops the batch: no callback, nothing raised into
// the database's call, and the batch is released.
TEST_F(NotifyTest, DatabaseErrorsWhileDispatchingDropTheBatch) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  struct Row {
    const char* what;
    Iface iface;
    int slot;
  } rows[] = {{"count", Iface::Holder, 7}, {"notifications", Iface::Holder, 9}, {"tag", Iface::Notification, 10}};
  for (bool otherThread : {false, true}) {
    adbtest::SetDeliveryOnOtherThread(otherThread);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.what) + (otherThread ? " on the database's thread" : " on the caller's thread"));
      {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.clear();
      }
      adbtest::CraftedNotification n;
      n.record = Db(record_);
      n.tagText = Key(request) + " x";
      adbtest::FailSlot(row.iface, row.slot, E_FAIL);
      EXPECT_NO_THROW(adbtest::InjectBatch("", {n}));
      EXPECT_TRUE(SeenNow().empty());
      adbtest::ClearFailures();
      EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0);
      EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
    }
  }
  adbtest::SetDeliveryOnOtherThread(false);
  // The same batch without a failure reaches the callback.
  adbtest::CraftedNotification n;
  n.tagText = Key(request) + " x";
  ASSERT_TRUE(adbtest::InjectBatch("", {n}));
  EXPECT_EQ(SeenNow().size(), 1u);
  AcRelease(request);
}

// One database call failing at each n in a delete of a watched record, from C and
// from Fortran: a delete that stays made reaches the request once, the dispatcher's
// reads of the batch (its count, its notifications, a change, the first tag) starting
// again once after an error; a delete refused reaches it never.
TEST_F(NotifyTest, ADeleteIsToldOnceWhateverSingleReadOfItsBatchFails) {
  using Delete = bool (*)(AcRecord* r);  // whether the delete was answered as done
  const Delete fromC = [](AcRecord* r) {
    try {
      AcDelete(r);
      return true;
    } catch (const _com_error&) {
      return false;
    }
  };
  const Delete fromFortran = [](AcRecord* r) {
    const AfHandle handle = reinterpret_cast<AfHandle>(r);
    return AFDELETE(&handle) != 0;
  };
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  for (const Delete remove : {fromC, fromFortran}) {
    for (int n = 1; n <= 6; ++n) {  // the delete itself, then the dispatcher's reads
      SCOPED_TRACE(std::string(remove == fromC ? "AcDelete" : "AFDELETE") + ", call " + std::to_string(n));
      {
        std::lock_guard<std::mutex> lock(g_lock);
        g_seen.clear();
      }
      AcRecord* record = AcTopCreateRecord(top_, kBlockClass);
      acptest::Ptr<AdbComInterfaces::IAdbRecord> db(Db(record));
      db->AddRef();
      AcAddNotify(request, record, "t");
      adbtest::FailNthCall(n, E_FAIL);
      const bool answered = remove(record);
      adbtest::ClearFailures();
      const bool deleted = adbtest::RecordDeleted(db.Get());
      EXPECT_EQ(answered, deleted);
      const auto seen = SeenNow();
      EXPECT_EQ(seen.size(), deleted ? 1u : 0u);
      if (deleted && !seen.empty()) {
        EXPECT_EQ(seen[0].descriptions, std::vector<std::string>{"Delete"});
      }
      AcRelease(record);
      EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0);
    }
  }
  AcRelease(request);
}

// Registration, watching, holding and the change accessors let a database error
// out to the caller; a failed registration leaves no request behind.
TEST_F(NotifyTest, DatabaseErrorsLeaveTheNotificationCalls) {
  adbtest::FailSlot(Iface::Notifier, 9, E_FAIL);
  EXPECT_THROW(CreateNotifyHandler(top_, Collect), _com_error);
  adbtest::ClearFailures();
  EXPECT_TRUE(adbtest::Cookies().empty());

  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  ASSERT_NE(request, nullptr);
  struct Row {
    const char* what;
    int slot;
    std::function<void()> call;
  } rows[] = {
      {"AcAddNotify", 11, [&] { AcAddNotify(request, record_, "t"); }},
      {"AcPushHoldNotifies", 7, [&] { AcPushHoldNotifies(request); }},
      {"AcPopHoldNotifies", 8, [&] { AcPopHoldNotifies(request); }},
  };
  for (const Row& row : rows) {
    adbtest::FailSlot(Iface::Notifier, row.slot, E_FAIL);
    EXPECT_THROW(row.call(), _com_error) << row.what;
    adbtest::ClearFailures();
  }

  // Inside the callback: a failing change call leaves the accessor.
  static std::atomic<int> raised;
  raised = 0;
  AcNotifyRequest* failing = CreateNotifyHandler(top_, [](AcNotificationHolder* batch) {
    const int slots[] = {7, 8, 9, 10, 11, 15};
    for (int slot : slots) {
      // Slot 15: the GUID of the notification's record, read when it is wrapped.
      adbtest::FailSlot(slot == 15 ? Iface::Record : Iface::Change, slot, E_FAIL);
      try {
        switch (slot) {
          case 15: AcRelease(AcChangeRecordAt(batch, 0)); break;
          case 7: AcChangeVariableAt(batch, 0); break;
          case 8: AcChangeVariableGuidAt(batch, 0); break;
          case 9: AcChangeTypeAt(batch, 0); break;
          case 10: AcChangeLocationAt(batch, 0); break;
          case 11: AcChangeDescriptionAt(batch, 0); break;
        }
      } catch (const _com_error&) {
        ++raised;
      }
      adbtest::ClearFailures();
    }
    AcRelease(batch);
  });
  adbtest::CraftedNotification n;
  n.record = Db(record_);
  n.tagText = Key(failing) + " x";
  ASSERT_TRUE(adbtest::InjectBatch("", {n}));
  adbtest::WaitForDeliveries();
  EXPECT_EQ(raised.load(), 6);
  AcRelease(failing);
  AcRelease(request);
}

// A callback that throws does not take the database's thread down, and the batch
// is still released.
TEST_F(NotifyTest, NothingEscapesIntoTheDatabase) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, [](AcNotificationHolder* batch) {
    AcRelease(batch);
    throw std::runtime_error("callback failed");
  });
  AcAddNotify(request, record_, "t");
  Change(record_, 1);
  adbtest::SetDeliveryOnOtherThread(true);
  Change(record_, 2);
  adbtest::WaitForDeliveries();
  AcRelease(request);
}

// What the database and the COM subset hold of notifications, for the checks that
// a batch was ended.
struct BatchObjects {
  long holders, notifications, changes, bstrs;
  bool operator==(const BatchObjects&) const = default;
};
BatchObjects BatchObjectsNow() {
  adbtest::Counts c = adbtest::LiveCounts();
  return {c.holders.objects, c.notifications.objects, c.changes.objects, ComLiveBstrCount()};
}
std::ostream& operator<<(std::ostream& os, const BatchObjects& o) {
  return os << "holders " << o.holders << ", notifications " << o.notifications << ", changes " << o.changes
            << ", BSTRs " << o.bstrs;
}

// The failure that the callback below makes, on its own thread, before it hands
// the batch to the C callback: a failing slot, or the BSTR allocation after the
// given number that succeed (-1: none).
std::atomic<int> g_failIface{0}, g_failSlot{0};
std::atomic<long> g_refuseBstrAfter{-1};
std::atomic<long> g_bstrsRefused{0};

void FailThenReadInC(AcNotificationHolder* batch) {
  struct Lift {
    long refusedBefore = ComRefusedBstrAllocations();
    ~Lift() {
      g_bstrsRefused += ComRefusedBstrAllocations() - refusedBefore;
      ComFailBstrAllocationsAfter(-1);
      adbtest::ClearFailures();
    }
  } lift;
  if (g_failSlot > 0) adbtest::FailSlot(static_cast<Iface>(g_failIface.load()), g_failSlot, E_FAIL);
  if (g_refuseBstrAfter >= 0) ComFailOneBstrAllocationAfter(g_refuseBstrAfter);
  NotifyFromC(batch);
}

// An accessor that raises inside a C callback ends the callback before its
// AcRelease: the dispatcher ends the batch, and the batch's database objects and
// texts are all released, on either delivery thread.
TEST_F(NotifyTest, AnAccessorFailingInACCallbackLosesNoBatch) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, FailThenReadInC);
  ASSERT_NE(request, nullptr);
  const std::string key = Key(request);
  auto deliver = [&] {
    NotifyFromCReset();
    adbtest::CraftedNotification n;
    n.record = Db(record_);
    n.tagText = key + " x";
    n.name = "Pressure";
    n.guid = "{5B1C8F2E-0A7D-4E33-9C41-2F6E8D0B7A11}";
    n.description = "SetValue";
    const BatchObjects before = BatchObjectsNow();
    EXPECT_NO_THROW(adbtest::InjectBatch("", {n, n}));
    adbtest::WaitForDeliveries();
    EXPECT_EQ(BatchObjectsNow(), before);
    EXPECT_EQ(NotifyFromCStarted(), 1);
  };
  struct Row {
    const char* accessor;
    Iface iface;
    int slot;
  } rows[] = {{"AcChangeTagAt", Iface::Notification, 10},
              {"AcChangeVariableAt", Iface::Change, 7},
              {"AcChangeVariableGuidAt", Iface::Change, 8},
              {"AcChangeDescriptionAt", Iface::Change, 11}};
  for (bool otherThread : {false, true}) {
    adbtest::SetDeliveryOnOtherThread(otherThread);
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.accessor) + (otherThread ? " on the database's thread" : " on the caller's thread"));
      g_failIface = static_cast<int>(row.iface);
      g_failSlot = row.slot;
      deliver();
      EXPECT_EQ(NotifyFromCFinished(), 0) << "the accessor did not raise";
    }
    g_failSlot = 0;

    // Each BSTR of the callback refused in turn, until the callback gets through.
    int raisedInCallback = 0;
    for (long after = 0;; ++after) {
      SCOPED_TRACE("BSTR " + std::to_string(after) + (otherThread ? " on the database's thread" : ""));
      g_refuseBstrAfter = after;
      g_bstrsRefused = 0;
      deliver();
      if (NotifyFromCFinished() == 0) ++raisedInCallback;
      if (g_bstrsRefused == 0) {
        EXPECT_EQ(NotifyFromCFinished(), 1);
        break;
      }
      ASSERT_LT(after, 100) << "the callback never got through";
    }
    g_refuseBstrAfter = -1;
    EXPECT_GT(raisedInCallback, 0) << "no refused BSTR made an accessor raise";
  }
  AcRelease(request);
}

// A callback that keeps its batch handle past its return still owns it: the
// dispatcher leaves it alone, and the handle works until the caller releases it.
TEST_F(NotifyTest, ACallbackMayKeepItsBatch) {
  static std::atomic<AcNotificationHolder*> kept{nullptr};
  kept = nullptr;
  AcNotifyRequest* request = CreateNotifyHandler(top_, [](AcNotificationHolder* batch) { kept = batch; });
  adbtest::CraftedNotification n;
  n.tagText = Key(request) + " later";
  for (bool otherThread : {false, true}) {
    adbtest::SetDeliveryOnOtherThread(otherThread);
    ASSERT_TRUE(adbtest::InjectBatch("", {n}));
    adbtest::WaitForDeliveries();
    AcNotificationHolder* batch = kept.exchange(nullptr);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(adbtest::LiveCounts().holders.objects, 1);
    EXPECT_STREQ(AcChangeTagAt(batch, 0), "later");
    AcRelease(batch);
    EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0);
  }
  AcRelease(request);
}

// A C callback delivered on the calling thread may release the very handle that
// the changing call was given: the call ends without touching it again, and the
// change is made. A delete that the database refuses after one of its changes went
// out (a delete method that writes a watched value, then fails) releases the
// reference it held instead of giving it back to the released handle's proxy, also
// when every handle on the record went and when the Fortran-callable twin was
// called.
TEST_F(NotifyTest, ACallbackMayReleaseTheHandleOfTheChangingCall) {
  static const std::string values = Addr("r"), keyed = Addr("acr", kAttrB);
  using Change = void (*)(AcRecord* record);
  const Change deleteFromC = [](AcRecord* r) { AcDelete(r); };
  const Change refusedDeleteFromC = [](AcRecord* r) { EXPECT_THROW(AcDelete(r), _com_error); };
  const Change refusedDeleteFromFortran = [](AcRecord* r) {
    const AfHandle handle = reinterpret_cast<AfHandle>(r);
    AFDELETE(&handle);
  };
  struct Case {
    const char* description;  // the change the callback waits for
    Change change;
    bool refusedDelete;  // the delete method writes the watched value, then fails
    bool bothHandles;    // the callback releases a second handle on the record too
    bool deleted;
  };
  const Case cases[] = {
      {"SetValue", [](AcRecord* r) {
         const double v = 2.5;
         AcSetVal(r, values.c_str(), &v);
       }, false, false, false},
      {"Append", [](AcRecord* r) {
         const double v = 1.5;
         AcArrayAppend(r, keyed.c_str(), "N", &v);
       }, false, false, false},
      {"RemoveAt", [](AcRecord* r) { AcArrayRemoveAt(r, keyed.c_str(), "K"); }, false, false, false},
      {"Delete", deleteFromC, false, false, true},
      {"SetValue", refusedDeleteFromC, true, false, false},
      {"SetValue", refusedDeleteFromC, true, true, false},
      {"SetValue", refusedDeleteFromFortran, true, false, false},
      {"SetValue", refusedDeleteFromFortran, true, true, false},
  };
  AcNotifyRequest* request = CreateNotifyHandler(top_, ReleaseOnChange);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.description) + (c.refusedDelete ? ", refused delete" : "") +
                 (c.bothHandles ? ", both handles" : "") + (c.change == refusedDeleteFromFortran ? ", AFDELETE" : ""));
    AcRecord* record = AcTopCreateRecord(top_, kBlockClass);
    const double v = 0.5;
    AcArrayAppend(record, keyed.c_str(), "K", &v);
    acptest::Ptr<AdbComInterfaces::IAdbRecord> db(Db(record));
    db->AddRef();
    AcRecord* other = nullptr;
    if (c.bothHandles) {  // a second handle on the record, through a reference to itself
      AcSetVal(record, Addr("f").c_str(), record);
      other = AcGetValRef(record, Addr("f").c_str());
      ASSERT_NE(other, nullptr);
    }
    AcAddNotify(request, record, "t");
    if (c.refusedDelete) {
      adbtest::SetMethodFunction("29F5B8E6-0D25-438A-A737-25C677293C63",
                                 [](const adbtest::MethodCall& call, VARIANT*) {
                                   BSTR attr = ComBstrFromNarrow(kAttrA);
                                   VARIANT value;
                                   VariantInit(&value);
                                   value.vt = VT_R8;
                                   value.dblVal = 7.5;
                                   HRESULT hr = call.record->SetValue(attr, value);
                                   SysFreeString(attr);
                                   return FAILED(hr) ? hr : E_FAIL;
                                 });
    }
    ReleaseOnChangeArm(record, other, c.description);
    c.change(record);
    adbtest::ClearMethodAnswers();
    EXPECT_EQ(ReleaseOnChangeReleased(), c.bothHandles ? 2 : 1);
    EXPECT_EQ(adbtest::RecordDeleted(db.Get()), c.deleted);
    EXPECT_EQ(adbtest::RefCount(db.Get()), 1) << "only the test's reference is left";
  }
  AcRelease(request);
}

// Requests made and released on the client's thread while the database delivers
// on its own thread.
TEST_F(NotifyTest, RequestsComeAndGoDuringDelivery) {
  adbtest::SetDeliveryOnOtherThread(true);
  AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
  AcAddNotify(request, record_, "steady");
  for (int k = 0; k < 50; ++k) {
    AcNotifyRequest* passing = CreateNotifyHandler(top_, CollectOther);
    AcAddNotify(passing, record_, "passing");
    Change(record_, k);
    AcRelease(passing);
  }
  auto seen = SeenNow();
  EXPECT_EQ(seen.size(), 50u);
  AcRelease(request);
}

// A caller let in at the start of a request's call releases the request: the call
// holds the request to its end, which then ends it, its watch and its holds with it.
TEST_F(NotifyTest, ARequestReleasedByACallerLetInAtItsCallLivesToTheCallsEnd) {
  IAdbTop* top = reinterpret_cast<IAdbTop*>(AcGetTop(top_));
  struct Row {
    const char* name;
    int slot;     // the notifier's call that lets the caller in
    bool pushed;  // the request holds before the call
    std::function<void(AcNotifyRequest*)> call;
  } rows[] = {
      {"AcAddNotify", 11, false, [&](AcNotifyRequest* r) { AcAddNotify(r, record_, "t"); }},
      {"AcPushHoldNotifies", 7, false, [](AcNotifyRequest* r) { AcPushHoldNotifies(r); }},
      {"AcPopHoldNotifies", 8, true, [](AcNotifyRequest* r) { AcPopHoldNotifies(r); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    AcNotifyRequest* request = CreateNotifyHandler(top_, Collect);
    ASSERT_NE(request, nullptr);
    if (row.pushed) AcPushHoldNotifies(request);
    adbtest::ActAtSlot(Iface::Notifier, row.slot, [&] { AcRelease(request); }, 1);
    row.call(request);
    EXPECT_TRUE(adbtest::Cookies().empty()) << "ended at the call's end";
    EXPECT_EQ(adbtest::HoldDepth(top), 0);
    EXPECT_EQ(adbtest::TableSizes().watches, 0u);
  }
  Change(record_, 1);
  EXPECT_TRUE(SeenNow().empty());
}

// A request released while it holds takes its own holds with it: the changes held
// for it go with it, and those held for another request of the top are delivered
// then, as at a last pop; later changes reach that request at once.
TEST_F(NotifyTest, ARequestReleasedWhileItHoldsTakesItsHoldsWithIt) {
  IAdbTop* top = reinterpret_cast<IAdbTop*>(AcGetTop(top_));
  AcNotifyRequest* holding = CreateNotifyHandler(top_, CollectOther);
  AcNotifyRequest* other = CreateNotifyHandler(top_, Collect);
  AcAddNotify(holding, record_, "holding");
  AcAddNotify(other, record_, "other");
  AcPushHoldNotifies(holding);
  AcPushHoldNotifies(holding);
  AcPopHoldNotifies(holding);
  Change(record_, 1);
  Change(record_, 2);
  EXPECT_TRUE(SeenNow().empty());
  AcRelease(holding);
  EXPECT_EQ(adbtest::HoldDepth(top), 0);
  auto seen = SeenNow();
  ASSERT_EQ(seen.size(), 1u) << "the held changes, as one batch";
  EXPECT_EQ(seen[0].count, 2);
  Change(record_, 3);
  EXPECT_EQ(SeenNow().size(), 2u) << "a later change at once";
  {
    std::lock_guard<std::mutex> lock(g_lock);
    EXPECT_TRUE(g_seenByOther.empty()) << "nothing for the released request";
  }
  EXPECT_EQ(adbtest::TableSizes().queued, 0u);
  AcRelease(other);
}

}  // namespace
