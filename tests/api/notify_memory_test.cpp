// One refused allocation where notifications are made and delivered: in a change of
// a record that two requests watch (the change is made and each request gets one
// callback for it, or neither happens, and the call answers as its declaration
// says), in the last pop of a hold, and in any database call (the thread's later
// changes are delivered as before). The n-th allocation made on the test's thread
// is refused, whatever asks for it (the library, the stand-in database, the C++
// run-time), for n = 1, 2, ... until the call makes fewer than n.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <new>
#include <ostream>
#include <string>
#include <vector>

#include "api/fortran/acp_fortran.h"
#include "api_test_util.h"
#include "tests/support/refused_allocation.h"

using namespace apitest;

namespace {

std::atomic<int> g_first{0}, g_second{0};

// The callbacks allocate nothing, so that a refusal meant for the change never
// strikes them.
void First(AcNotificationHolder* batch) {
  ++g_first;
  AcRelease(batch);
}
void Second(AcNotificationHolder* batch) {
  ++g_second;
  AcRelease(batch);
}

const std::string kReal = Addr("r");
const std::string kText = Addr("c");
const std::string kArray = Addr("air", kAttrB);

struct ChangeRow {
  const char* name;
  // Makes the n-th change of the record: a value not written before.
  void (*change)(AcRecord* record, int n);
};

const ChangeRow kChanges[] = {
    {"AcSetValReal",
     [](AcRecord* r, int n) {
       const double v = n + 0.5;
       AcSetVal(r, kReal.c_str(), &v);
     }},
    {"AcSetValText",
     [](AcRecord* r, int n) {
       char v[32];
       std::snprintf(v, sizeof v, "text %d", n);  // made before the refusals start
       AcSetVal(r, kText.c_str(), v);
     }},
    {"AFSETVAL",
     [](AcRecord* r, int n) {
       const AfHandle handle = reinterpret_cast<AfHandle>(r);
       const double v = n + 0.25;
       int64_t extra = 0;
       AFSETVAL(&handle, kReal.data(), &v, reinterpret_cast<AfSlot>(&extra), kReal.size());
     }},
    {"AcArrayAppend",
     [](AcRecord* r, int n) {
       const double v = n;
       AcArrayAppend(r, kArray.c_str(), &n, &v);
     }},
    {"AcArraySetValueAtLocation",
     [](AcRecord* r, int n) {
       const double v = n + 0.75;
       AcArraySetValueAtLocation(r, kArray.c_str(), 0, &v);
     }},
};

struct Row {
  ChangeRow change;
  bool otherThread;  // delivered on the database's own thread
  bool held;         // made while the top holds notifications, delivered at the last pop
};

// What the database keeps of the attributes that the changes write.
std::string StateOf(AcRecord* record) {
  AdbComInterfaces::IAdbRecord* db = ConvertToAcpBaseRecord(record)->Record();
  std::string state;
  acptest::Var v;
  if (adbtest::StoredValue(db, kAttrA, v.Out())) {
    state += v.Type() == VT_R8 ? std::to_string(v.Get().dblVal) : v.TextValue();
  }
  for (const adbtest::Element& e : adbtest::Collection(db, kAttrB)) {
    state += " [" + e.id.Describe() + ": " + e.value.Describe() + "]";
  }
  return state;
}

class RefusedAllocation : public ApiTest {};
class RefusedAllocationInAChange : public RefusedAllocation, public ::testing::WithParamInterface<Row> {};

// For the names of failing rows.
void PrintTo(const Row& row, std::ostream* os) {
  *os << row.change.name << (row.otherThread ? " on the database's thread" : " on the calling thread")
      << (row.held ? ", held" : "");
}

TEST_P(RefusedAllocationInAChange, MakesTheChangeAndEveryCallbackOrNeither) {
  const Row& row = GetParam();
  AcNotifyRequest* first = CreateNotifyHandler(top_, First);
  AcNotifyRequest* second = CreateNotifyHandler(top_, Second);
  ASSERT_TRUE(first && second);
  AcAddNotify(first, record_, "first");
  AcAddNotify(second, record_, "second");
  // An element for the writes by location.
  const double zero = 0;
  const int key = -1;
  AcArrayAppend(record_, kArray.c_str(), &key, &zero);
  adbtest::SetDeliveryOnOtherThread(row.otherThread);
  adbtest::WaitForDeliveries();
  int changes = 0;
  bool struck = true;
  for (int n = 1; struck; ++n) {
    ASSERT_LT(n, 2000) << "the refusals never stop striking";
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    const std::string before = StateOf(record_);
    g_first = 0;
    g_second = 0;
    bool raised = false;
    if (row.held) AcPushHoldNotifies(first);  // the top's hold: both requests'
    acptest::RefuseAllocation(n);
    try {
      row.change.change(record_, n);
    } catch (...) {
      raised = true;
    }
    struck = acptest::StopRefusing();
    if (row.held) AcPopHoldNotifies(first);
    adbtest::WaitForDeliveries();
    EXPECT_FALSE(raised) << "the call never raises";
    const bool changed = StateOf(record_) != before;
    changes += changed;
    EXPECT_EQ(g_first, changed ? 1 : 0) << (changed ? "changed" : "unchanged");
    EXPECT_EQ(g_second, changed ? 1 : 0) << (changed ? "changed" : "unchanged");
    const adbtest::Counts live = adbtest::LiveCounts();
    EXPECT_EQ(live.holders.objects, 0);
    EXPECT_EQ(live.notifications.objects, 0);
    EXPECT_EQ(live.changes.objects, 0);
    if (HasFailure()) break;
  }
  EXPECT_GT(changes, 0) << "no call made its change";
  // A change with nothing refused still reaches both.
  g_first = 0;
  g_second = 0;
  row.change.change(record_, 100000);
  adbtest::WaitForDeliveries();
  EXPECT_EQ(g_first, 1);
  EXPECT_EQ(g_second, 1);
  AcRelease(first);
  AcRelease(second);
}

std::vector<Row> Rows() {
  std::vector<Row> rows;
  for (bool held : {false, true})
    for (bool otherThread : {false, true})
      for (const ChangeRow& c : kChanges) rows.push_back({c, otherThread, held});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(Forms, RefusedAllocationInAChange, ::testing::ValuesIn(Rows()),
                         [](const ::testing::TestParamInfo<Row>& info) {
                           return std::string(info.param.change.name) +
                                  (info.param.otherThread ? "OnTheDatabasesThread" : "OnTheCallingThread") +
                                  (info.param.held ? "Held" : "");
                         });

// The last pop of a hold, the n-th allocation refused: it delivers the held change
// to both requests (the held batches were made with the change: the pop allocates
// nothing, and a refusal strikes only the dispatcher, which starts again), or,
// should it raise, the change stays held for the next pop, which delivers it once.
TEST_F(RefusedAllocation, InTheLastPopDeliversTheHeldChangeOnceOrKeepsItHeld) {
  AcNotifyRequest* first = CreateNotifyHandler(top_, First);
  AcNotifyRequest* second = CreateNotifyHandler(top_, Second);
  ASSERT_TRUE(first && second);
  AcAddNotify(first, record_, "first");
  AcAddNotify(second, record_, "second");
  IAdbTop* top = AcGetTop(top_);
  bool struck = true;
  int raises = 0;
  for (int n = 1; struck; ++n) {
    ASSERT_LT(n, 1000) << "the refusals never stop striking";
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    g_first = 0;
    g_second = 0;
    AcPushHoldNotifies(first);
    const double v = n;
    AcSetVal(record_, kReal.c_str(), &v);
    bool raised = false;
    acptest::RefuseAllocation(n);
    try {
      AcPopHoldNotifies(first);
    } catch (...) {
      raised = true;
    }
    struck = acptest::StopRefusing();
    raises += raised;
    EXPECT_EQ(g_first + g_second, raised ? 0 : 2);
    EXPECT_EQ(adbtest::HoldDepth(top), raised ? 1 : 0);
    if (raised) AcPopHoldNotifies(first);
    EXPECT_EQ(g_first, 1);
    EXPECT_EQ(g_second, 1);
    const adbtest::Counts live = adbtest::LiveCounts();
    EXPECT_EQ(live.holders.objects, 0);
    EXPECT_EQ(live.notifications.objects, 0);
    if (HasFailure()) break;
  }
  EXPECT_EQ(raises, 0) << "the last pop allocates nothing of the database's";
  AcRelease(first);
  AcRelease(second);
}

// A delete that one refused allocation ends, with a request watching the record,
// in each form: AcDelete, AFDELETE and the proxy's own Delete. Either the record is
// deleted, its callback comes once and the handle is bound to no record, or nothing
// is deleted, no callback comes and the handle stays bound to the record: it reads
// and writes it, a second delete deletes it (its callback comes), and AFDELETE
// answers which happened.
struct DeleteForm {
  const char* name;
  // Deletes through the handle; false when it raised or answered failure.
  bool (*remove)(AcRecord* record);
};

const DeleteForm kDeletes[] = {
    {"AcDelete",
     [](AcRecord* r) {
       try {
         AcDelete(r);
         return true;
       } catch (...) {
         return false;
       }
     }},
    {"AFDELETE",
     [](AcRecord* r) {
       const AfHandle handle = reinterpret_cast<AfHandle>(r);
       return AFDELETE(&handle) == 1;
     }},
    {"AcpBaseRecord::Delete",
     [](AcRecord* r) {
       try {
         ConvertToAcpBaseRecord(r)->Delete();
         return true;
       } catch (...) {
         return false;
       }
     }},
};

TEST_F(RefusedAllocation, InADeleteLeavesTheHandleBoundToTheRecordItDidNotDelete) {
  AcNotifyRequest* first = CreateNotifyHandler(top_, First);
  ASSERT_NE(first, nullptr);
  for (const DeleteForm& form : kDeletes) {
    SCOPED_TRACE(form.name);
    int refused = 0;
    bool struck = true;
    for (int n = 1; struck; ++n) {
      ASSERT_LT(n, 1000) << "the refusals never stop striking";
      SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
      AcRecord* record = AcTopCreateRecord(top_, kBlockClass);
      ASSERT_NE(record, nullptr);
      AdbComInterfaces::IAdbRecord* db = Db(record);
      db->AddRef();
      AcAddNotify(first, record, "first");
      adbtest::WaitForDeliveries();
      g_first = 0;
      acptest::RefuseAllocation(n);
      const bool answered = form.remove(record);
      struck = acptest::StopRefusing();
      adbtest::WaitForDeliveries();
      const bool deleted = adbtest::RecordDeleted(db);
      EXPECT_EQ(answered, deleted) << "the form answers whether it deleted";
      EXPECT_EQ(g_first, deleted ? 1 : 0);
      if (deleted) {
        EXPECT_EQ(Db(record), nullptr) << "a deleted record's handle is bound to none";
      } else {
        ++refused;
        EXPECT_EQ(Db(record), db) << "the handle stays bound to the record";
        const double v = n + 0.5;
        AcSetVal(record, kReal.c_str(), &v);
        double read = 0;
        EXPECT_TRUE(AcGetValR(record, kReal.c_str(), &read));
        EXPECT_EQ(read, v) << "a write through the handle lands";
        adbtest::WaitForDeliveries();
        g_first = 0;
        EXPECT_TRUE(form.remove(record)) << "a second delete";
        adbtest::WaitForDeliveries();
        EXPECT_TRUE(adbtest::RecordDeleted(db));
        EXPECT_EQ(g_first, 1);
      }
      AcRelease(record);
      db->Release();
      const adbtest::Counts live = adbtest::LiveCounts();
      EXPECT_EQ(live.holders.objects, 0);
      EXPECT_EQ(live.notifications.objects, 0);
      if (HasFailure()) break;
    }
    EXPECT_GT(refused, 0) << "no refusal struck the delete";
  }
  AcRelease(first);
}

std::atomic<int> g_rawBatches{0};
void CountRaw(AdbComInterfaces::IAdbNotificationHolder* batch) {
  ++g_rawBatches;
  batch->Release();
}

// A database call that one refused allocation ends (its log entry, its answer: it
// may raise std::bad_alloc, or answer E_OUTOFMEMORY) leaves the thread's later
// calls as they were: a change made after it is delivered at its end, on this
// thread, once.
TEST_F(RefusedAllocation, InACallLeavesTheThreadsLaterChangesDelivered) {
  using AdbComInterfaces::IAdbNotifier;
  void* queried = nullptr;
  ASSERT_EQ(AcGetTop(top_)->QueryInterface(AdbComInterfaces::IID_IAdbNotifier, &queried), S_OK);
  acptest::Ptr<IAdbNotifier> notifier(static_cast<IAdbNotifier*>(queried));
  AdbComInterfaces::IAdbRecord* db = ConvertToAcpBaseRecord(record_)->Record();
  acptest::Bstr cookie;
  ASSERT_EQ(notifier->Register(CountRaw, cookie.Out()), S_OK);
  int result = 0;
  ASSERT_EQ(notifier->AddNotify(cookie, db, acptest::Var::Text("t").Get(), &result), S_OK);
  acptest::Bstr attr(kAttrA);
  bool struck = true;
  for (int n = 1; struck; ++n) {
    ASSERT_LT(n, 1000);
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    {
      acptest::Var out;
      acptest::RefuseAllocation(n);
      try {
        db->GetValue(attr, nullptr, out.Out());
      } catch (const std::bad_alloc&) {
      }
      struck = acptest::StopRefusing();
    }
    g_rawBatches = 0;
    ASSERT_EQ(db->SetValue(attr, acptest::Var::I4(n).Get()), S_OK);
    EXPECT_EQ(g_rawBatches, 1) << "delivered before the change returned";
    adbtest::WaitForDeliveries();
    EXPECT_EQ(g_rawBatches, 1);
    if (HasFailure()) break;
  }
  ASSERT_EQ(notifier->Unregister(cookie), S_OK);
}

// Releasing a request, the n-th allocation refused: AcRelease never raises, the
// registration ends (no callback comes for a later change) and nothing is left.
TEST_F(RefusedAllocation, InTheReleaseOfARequestEndsItsRegistration) {
  bool struck = true;
  for (int n = 1; struck; ++n) {
    ASSERT_LT(n, 1000) << "the refusals never stop striking";
    SCOPED_TRACE(testing::Message() << "allocation " << n << " refused");
    AcNotifyRequest* request = CreateNotifyHandler(top_, First);
    ASSERT_TRUE(request);
    AcAddNotify(request, record_, "first");
    acptest::RefuseAllocation(n);
    AcRelease(request);
    struck = acptest::StopRefusing();
    g_first = 0;
    const double v = n;
    AcSetVal(record_, kReal.c_str(), &v);
    adbtest::WaitForDeliveries();
    EXPECT_EQ(g_first, 0) << "a callback after its request was released";
    if (HasFailure()) break;
  }
}

}  // namespace
