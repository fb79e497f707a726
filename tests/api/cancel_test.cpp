// A thread cancelled inside a call of the flat interfaces: in a database method that a
// C function or its Fortran-callable form calls, or in a notification callback that
// the library's dispatcher runs. The thread ends as cancelled (the process does not
// end), what the cancelled call held is let go on the way out, and the database
// serves the next call.
#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "api/fortran/acp_fortran.h"
#include "api/acp_wrappers.h"
#include "api_test_util.h"
#include "core/array_methods.h"
#include "tests/support/cancelled_thread.h"

using namespace apitest;
using acptest::CancelledInside;
using adbtest::Iface;

namespace {

// A database method that waits for the cancellation of its thread, with the
// database locked as for any method.
HRESULT WaitingMethod(const adbtest::MethodCall&, VARIANT*) { acptest::WaitForCancellation(); }

// A notification callback that waits, holding its batch handle, while g_callbackWaits
// is set; otherwise it counts the batch and releases it.
std::atomic<bool> g_callbackWaits{true};
std::atomic<int> g_delivered{0};
void WaitingCallback(AcNotificationHolder* batch) {
  if (g_callbackWaits) acptest::WaitForCancellation();
  ++g_delivered;
  AcRelease(batch);
}


struct MethodRow {
  const char* form;
  const char* method;  // the method GUID whose call waits
  // Calls the function on the record; answers what it answered.
  std::function<int64_t(AcRecord* record)> call;
};

const std::string kArray = Addr("air");

const MethodRow kMethodRows[] = {
    {"AcArrayLength", AcpArrayMethod::Length,
     [](AcRecord* record) -> int64_t { return AcArrayLength(record, kArray.c_str()); }},
    {"AFARRAYLENGTH", AcpArrayMethod::Length,
     [](AcRecord* record) -> int64_t {
       AfHandle handle = reinterpret_cast<AfHandle>(record);
       return AFARRAYLENGTH(&handle, kArray.data(), kArray.size());
     }},
    {"AcBaseNumberOfVariables", kNumberOfVariables,
     [](AcRecord* record) -> int64_t { return AcBaseNumberOfVariables(record); }},
    {"AFBASENUMBEROFVARIABLES", kNumberOfVariables,
     [](AcRecord* record) -> int64_t {
       AfHandle handle = reinterpret_cast<AfHandle>(record);
       return AFBASENUMBEROFVARIABLES(&handle);
     }},
};

class CancelledCall : public ApiTest, public ::testing::WithParamInterface<MethodRow> {};

// The method's call held the database's lock, the argument and path arrays and the
// record's proxy: each is let go (the fixture checks the counts, and the next call
// would wait for ever on a lock kept).
TEST_P(CancelledCall, InADatabaseMethodEndsTheThreadAndLetsGoOfTheCall) {
  const MethodRow& row = GetParam();
  adbtest::SetMethodFunction(row.method, WaitingMethod);
  AcRecord* record = record_;
  void* result = CancelledInside([&] { row.call(record); });
  EXPECT_EQ(result, PTHREAD_CANCELED);
  adbtest::ClearMethodAnswers();
  VARIANT answer;
  VariantInit(&answer);
  answer.vt = VT_I4;
  answer.lVal = 3;
  adbtest::SetMethodAnswer(row.method, answer);
  EXPECT_EQ(row.call(record_), 3) << "the next call is served";
}

INSTANTIATE_TEST_SUITE_P(Forms, CancelledCall, ::testing::ValuesIn(kMethodRows),
                         [](const ::testing::TestParamInfo<MethodRow>& info) { return std::string(info.param.form); });

class CancelledCallback : public ApiTest {};

// The dispatcher held the batch the database handed over and the batch handle that
// the callback had not released yet: both are let go, and the request serves the
// next batch.
TEST_F(CancelledCallback, EndsTheThreadAndTheDispatcherLetsGoOfTheBatch) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, WaitingCallback);
  ASSERT_NE(request, nullptr);
  adbtest::ClearCalls();
  AcAddNotify(request, record_, "tag");
  auto calls = Logged(Iface::Notifier, 11);
  ASSERT_EQ(calls.size(), 1u);
  adbtest::CraftedNotification n;
  n.tagText = calls[0].value.text;
  n.name = "v";
  n.guid = kAttrA;
  g_callbackWaits = true;
  void* result = CancelledInside([&] { adbtest::InjectBatch("", {n}); });
  EXPECT_EQ(result, PTHREAD_CANCELED);
  EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0) << "the batch is released";
  g_callbackWaits = false;
  const int delivered = g_delivered;
  ASSERT_TRUE(adbtest::InjectBatch("", {n}));
  EXPECT_EQ(g_delivered - delivered, 1) << "the next batch";
  AcRelease(request);
}

// A callback that ends its thread on the first batch it is given: it waits for the
// thread's cancellation, or ends the thread itself (pthread_exit). Later batches are
// counted and released.
enum class Ending { kCancelled, kExits };
std::atomic<int> g_endings{0};  // batches still to end the thread with
Ending g_ending = Ending::kCancelled;
int g_exited = 0;  // its address is the exit value of a thread that ends itself
std::atomic<int> g_counted{0};
void EndingCallback(AcNotificationHolder* batch) {
  if (g_endings > 0) {
    --g_endings;
    if (g_ending == Ending::kExits) pthread_exit(&g_exited);
    acptest::WaitForCancellation();
  }
  ++g_counted;
  AcRelease(batch);
}
void CountingCallback(AcNotificationHolder* batch) {
  ++g_counted;
  AcRelease(batch);
}

struct ChangeRow {
  const char* name;
  Ending ending;
  // Writes value into the record's real attribute kAttrA through one form.
  void (*set)(AcRecord* record, double value);
};

const std::string kReal = Addr("r");

void SetC(AcRecord* record, double value) { AcSetVal(record, kReal.c_str(), &value); }
void SetFortran(AcRecord* record, double value) {
  AfHandle handle = reinterpret_cast<AfHandle>(record);
  int64_t extra = 0;
  AFSETVAL(&handle, kReal.data(), &value, reinterpret_cast<AfSlot>(&extra), kReal.size());
}

const ChangeRow kChangeRows[] = {
    {"AcSetValCancelled", Ending::kCancelled, SetC},
    {"AcSetValExits", Ending::kExits, SetC},
    {"AFSETVALCancelled", Ending::kCancelled, SetFortran},
    {"AFSETVALExits", Ending::kExits, SetFortran},
};

class EndedInACallbackOfAChange : public ApiTest, public ::testing::WithParamInterface<ChangeRow> {};

// The database delivers a change's batches at the end of the changing call, on the
// calling thread. A callback that ends the thread there (its cancellation or
// pthread_exit) ends it out of the call, as cancelled: the value is written, the
// batch handed to the callback is released by the dispatcher, the batch of the
// request after it, which the thread never reached, is delivered once on the
// database's delivery thread, and the next change is delivered to both.
TEST_P(EndedInACallbackOfAChange, EndsTheThreadAndLetsGoOfEveryBatch) {
  const ChangeRow& row = GetParam();
  AcNotifyRequest* ending = CreateNotifyHandler(top_, EndingCallback);
  AcNotifyRequest* counting = CreateNotifyHandler(top_, CountingCallback);
  ASSERT_TRUE(ending && counting);
  AcAddNotify(ending, record_, "ending");
  AcAddNotify(counting, record_, "counting");
  g_ending = row.ending;
  g_endings = 1;
  g_counted = 0;
  AcRecord* record = record_;
  void* result = row.ending == Ending::kCancelled ? acptest::CancelledInside([&] { row.set(record, 2.5); })
                                                 : acptest::EndedInside([&] { row.set(record, 2.5); });
  EXPECT_EQ(result, row.ending == Ending::kCancelled ? PTHREAD_CANCELED : static_cast<void*>(&g_exited));
  EXPECT_EQ(g_endings, 0) << "the callback was given the batch";
  adbtest::WaitForDeliveries();
  EXPECT_EQ(g_counted, 1) << "the other request's batch is delivered on the database's thread";
  EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0) << "both batches are released";
  double value = 0;
  EXPECT_TRUE(AcGetValR(record_, kReal.c_str(), &value));
  EXPECT_EQ(value, 2.5);
  row.set(record_, 3.5);
  EXPECT_EQ(g_counted, 3) << "the next change reaches both requests";
  AcRelease(counting);
  AcRelease(ending);
}

INSTANTIATE_TEST_SUITE_P(Forms, EndedInACallbackOfAChange, ::testing::ValuesIn(kChangeRows),
                         [](const ::testing::TestParamInfo<ChangeRow>& info) { return std::string(info.param.name); });

// A class-method wrapper, either form, whose database method makes a change that a
// request watches (AcSetVal nested in the method) and is then left by an exception
// or by its thread's cancellation. The change stays made and is notified once, on
// the thread that made it, before the exception leaves the database (as a call that
// ends normally would); the next change is notified once, on the calling thread.
struct LeftRow {
  const char* name;
  const MethodRow* form;
  bool cancelled;  // else the method raises
};

std::atomic<int> g_cancelSeen{0};
std::atomic<pthread_t> g_cancelSeenOn{};
std::atomic<pthread_t> g_changedOn{};
void NotingCallback(AcNotificationHolder* batch) {
  ++g_cancelSeen;
  g_cancelSeenOn = pthread_self();
  AcRelease(batch);
}

class ChangeInALeftCall : public ApiTest, public ::testing::WithParamInterface<LeftRow> {};

TEST_P(ChangeInALeftCall, IsNotifiedOnceOnItsThreadBeforeTheCallIsLeft) {
  const LeftRow& row = GetParam();
  g_cancelSeen = 0;
  AcRecord* watched = AcTopCreateRecord(top_, kBlockClass);
  AcNotifyRequest* request = CreateNotifyHandler(top_, NotingCallback);
  ASSERT_TRUE(watched && request);
  AcAddNotify(request, watched, "watched");
  const bool cancelled = row.cancelled;
  adbtest::SetMethodFunction(row.form->method, [watched, cancelled](const adbtest::MethodCall&, VARIANT*) -> HRESULT {
    g_changedOn = pthread_self();
    SetC(watched, 5);
    if (cancelled) acptest::WaitForCancellation();
    throw std::runtime_error("the method raises");
  });
  AcRecord* record = record_;
  int seenWhenLeft = -1;
  if (cancelled) {
    EXPECT_EQ(CancelledInside([&] {
                struct Left {
                  int& seen;
                  ~Left() { seen = g_cancelSeen; }
                } left{seenWhenLeft};
                row.form->call(record);
              }),
              PTHREAD_CANCELED);
  } else {
    try {
      row.form->call(record);
    } catch (const std::runtime_error&) {
      // the C form lets the method's exception out
    }
    seenWhenLeft = g_cancelSeen;
  }
  adbtest::ClearMethodAnswers();
  EXPECT_EQ(seenWhenLeft, 1) << "delivered before the call was left";
  EXPECT_TRUE(pthread_equal(g_cancelSeenOn.load(), g_changedOn.load())) << "on the thread that made the change";
  adbtest::WaitForDeliveries();
  double value = 0;
  EXPECT_TRUE(AcGetValR(watched, kReal.c_str(), &value));
  EXPECT_EQ(value, 5);
  EXPECT_EQ(g_cancelSeen, 1) << "the change in the left call, once";
  SetC(watched, 6);
  EXPECT_EQ(g_cancelSeen, 2) << "the next change";
  EXPECT_TRUE(pthread_equal(g_cancelSeenOn.load(), pthread_self()));
  EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0);
  AcRelease(request);
  AcRelease(watched);
}

const LeftRow kLeftRows[] = {
    {"AcBaseNumberOfVariablesRaises", &kMethodRows[2], false},
    {"AcBaseNumberOfVariablesCancelled", &kMethodRows[2], true},
    {"AFBASENUMBEROFVARIABLESRaises", &kMethodRows[3], false},
    {"AFBASENUMBEROFVARIABLESCancelled", &kMethodRows[3], true},
};

INSTANTIATE_TEST_SUITE_P(Forms, ChangeInALeftCall, ::testing::ValuesIn(kLeftRows),
                         [](const ::testing::TestParamInfo<LeftRow>& info) { return std::string(info.param.name); });

}  // namespace
