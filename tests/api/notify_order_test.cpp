// A request and the callbacks of its changes: none after the request is gone (its
// destructor or AcRelease returned), also for batches already made, and each
// request sees its changes in the order they were made, also a change made in a
// call that raises.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>

#include "api/acp_wrappers.h"
#include "api_test_util.h"
#include "core/notify.h"

using namespace apitest;
using acptest::Bstr;
using acptest::Ptr;
using AdbComInterfaces::IAdbNotificationHolder;

namespace {

const std::string kOrderReal = Addr("r");
const std::string kOrderArray = Addr("air", kAttrB);

// What a request's tag names: a context of the caller's on the heap.
struct Context {
  std::atomic<int> seen{0};
  std::atomic<bool> hold{false};     // the first callback waits for go
  std::atomic<bool> entered{false};  // the first callback is waiting
  std::atomic<bool> go{false};
  std::atomic<bool> finished{false};  // the first callback returned
};

std::string Named(const Context* context) {
  char text[32];
  std::snprintf(text, sizeof text, "%p", static_cast<const void*>(context));
  return text;
}

// Reads the context the batch's tag names and counts the batch in it.
void ContextCallback(IAdbNotificationHolder* batch) {
  Context* context = nullptr;
  {
    AcpNotificationHolder holder(batch);
    batch->Release();  // the reference handed over; the wrapper keeps its own
    AcpNotification** items = holder.Notifications();
    if (!items || !items[0]) return;
    context = reinterpret_cast<Context*>(std::strtoull(items[0]->Tag().CValue(), nullptr, 16));
  }
  const bool first = ++context->seen == 1;
  if (first && context->hold) {
    context->entered = true;
    while (!context->go) std::this_thread::yield();
    for (int i = 0; i < 1000; ++i) std::this_thread::yield();
    context->finished = true;
  }
}

class NotifyRequestEnd : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    manager_.Reset(NewManager());
    ASSERT_TRUE(manager_);
    ASSERT_EQ(manager_->OpenDatabase(Bstr("flat"), VARIANT_FALSE, top_db_.Out()), S_OK);
    watched_ = AcTopCreateRecord(top_, kBlockClass);
    ASSERT_TRUE(watched_);
  }
  void TearDown() override {
    AcRelease(watched_);
    top_db_.Reset();
    manager_.Reset();
    ApiTest::TearDown();
  }
  Ptr<AdbComInterfaces::IAdbManager> manager_;
  Ptr<AdbComInterfaces::IAdbTop> top_db_;
  AcRecord* watched_ = nullptr;
};

// A function holds a request whose tag names a heap context and calls a class
// method whose database method changes the watched record, then raises. The
// callback reaches the context before the exception leaves the call, while the
// request and the context are still there, and never after they are gone.
TEST_F(NotifyRequestEnd, AChangeInACallThatRaisesReachesTheRequestBeforeItGoes) {
  AcRecord* watched = watched_;
  adbtest::SetMethodFunction(kNumberOfVariables, [watched](const adbtest::MethodCall&, VARIANT*) -> HRESULT {
    const double v = 4.5;
    AcSetVal(watched, kOrderReal.c_str(), &v);
    throw std::runtime_error("the method raises");
  });
  int seenWhenGone = -1;
  auto holdsARequest = [&] {
    auto context = std::make_unique<Context>();
    AcpNotifyRequest request(top_db_.Get(), ContextCallback);
    request.AddNotify(ConvertToAcpBaseRecord(watched_), AString(Named(context.get()).c_str()));
    struct Gone {
      int& seen;
      Context& context;
      ~Gone() { seen = context.seen; }
    } gone{seenWhenGone, *context};
    AcBaseNumberOfVariables(record_);
  };
  EXPECT_THROW(holdsARequest(), std::runtime_error);
  adbtest::WaitForDeliveries();  // nothing is left to deliver
  adbtest::ClearMethodAnswers();
  EXPECT_EQ(seenWhenGone, 1);
}

// With delivery on the database's thread: a request destroyed while its callback
// runs there waits for that callback, and the batch queued behind it never reaches
// the callback (the context is freed right after).
TEST_F(NotifyRequestEnd, ARequestDestroyedWaitsForItsRunningCallbackAndDropsItsQueuedBatches) {
  adbtest::SetDeliveryOnOtherThread(true);
  auto context = std::make_unique<Context>();
  context->hold = true;
  auto* request = new AcpNotifyRequest(top_db_.Get(), ContextCallback);
  request->AddNotify(ConvertToAcpBaseRecord(watched_), AString(Named(context.get()).c_str()));
  double v = 1;
  AcSetVal(watched_, kOrderReal.c_str(), &v);  // its callback waits for go
  while (!context->entered) std::this_thread::yield();
  v = 2;
  AcSetVal(watched_, kOrderReal.c_str(), &v);  // queued behind it
  std::atomic<bool> unregistering{false};
  adbtest::ActAtSlot(adbtest::Iface::Notifier, 10, [&] { unregistering = true; }, 1);
  bool finishedWhenGone = false;
  std::thread ending([&] {
    delete request;
    finishedWhenGone = context->finished;
  });
  while (!unregistering) std::this_thread::yield();
  context->go = true;
  ending.join();
  EXPECT_TRUE(finishedWhenGone) << "the destructor waited for the running callback";
  adbtest::WaitForDeliveries();
  EXPECT_EQ(context->seen, 1) << "the queued batch reached no callback";
  context.reset();
  adbtest::WaitForDeliveries();
}

// A subscriber that keeps a keyed array's length from its callbacks (Append +1,
// Clear 0), as a client of a collection would. The Clear is made in a call that
// raises, the Append right after the catch: the subscriber sees them in that order
// and ends at the length the database holds.
std::atomic<int> g_length{-1};
void LengthCallback(AcNotificationHolder* batch) {
  for (int i = 0; i < AcNotifcationCount(batch); ++i) {
    const char* what = AcChangeDescriptionAt(batch, i);
    if (what && std::strcmp(what, "Append") == 0) ++g_length;
    if (what && std::strcmp(what, "Clear") == 0) g_length = 0;
  }
  AcRelease(batch);
}

TEST_F(NotifyRequestEnd, ARequestSeesAChangeInACallThatRaisesBeforeTheChangesAfterIt) {
  AcNotifyRequest* request = CreateNotifyHandler(top_, LengthCallback);
  ASSERT_TRUE(request);
  AcAddNotify(request, watched_, "length");
  AcRecord* watched = watched_;
  adbtest::SetMethodFunction(kNumberOfVariables, [watched](const adbtest::MethodCall&, VARIANT*) -> HRESULT {
    AcArrayClear(watched, kOrderArray.c_str(), 0);
    throw std::runtime_error("the method raises");
  });
  for (int run = 0; run < 10; ++run) {
    SCOPED_TRACE(run);
    g_length = -1;
    try {
      AcBaseNumberOfVariables(record_);
      ADD_FAILURE() << "the method's exception leaves the call";
    } catch (const std::runtime_error&) {
    }
    const int key = run;
    const double value = run;
    AcArrayAppend(watched_, kOrderArray.c_str(), &key, &value);
    adbtest::WaitForDeliveries();
    EXPECT_EQ(AcArrayLength(watched_, kOrderArray.c_str()), 1);
    EXPECT_EQ(g_length, 1);
  }
  adbtest::ClearMethodAnswers();
  AcRelease(request);
}

}  // namespace
