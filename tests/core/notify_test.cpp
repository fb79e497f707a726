// Change notifications: registration, batches held and released, crafted batches,
// and the reference counts of the wrappers.
#include <gtest/gtest.h>

#include <pthread.h>

#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/members.h"
#include "core/notify.h"
#include "tests/core/core_test_util.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/stack_object.h"

namespace {

using adbtest::Iface;
using coretest::CoreTest;
using coretest::Var;

// The class of the watched records and the attribute whose writes raise changes; kNotifyFail is
// the HRESULT injected into failing calls.
constexpr const char* kNotifyClass = "4B4B4B4B-1111-4222-8333-444455556666";
constexpr const char* kNotifyAttr = "40000000-0000-4000-8000-0000000000cd";
constexpr HRESULT kNotifyFail = static_cast<HRESULT>(0x80047777);


// What the callback received: batches with the reference the database handed over.
std::mutex g_mutex;
// Holds each delivered batch with the reference the callback received. The callback adds none, so
// whoever takes a batch must Release it. The mutex guards both vectors because deliveries can come
// from the database's own thread.
std::vector<IAdbNotificationHolder*> g_batches;
std::vector<std::thread::id> g_threads;

// Records the batch and the delivering thread under the lock, then returns without taking a
// reference of its own.
void Callback(IAdbNotificationHolder* holder) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_batches.push_back(holder);
  g_threads.push_back(std::this_thread::get_id());
}

// Swaps the batches out under the lock and drops the thread ids, so each batch is handed over
// once; the caller then owns their references.
std::vector<IAdbNotificationHolder*> TakeBatches() {
  std::lock_guard<std::mutex> lock(g_mutex);
  std::vector<IAdbNotificationHolder*> out;
  out.swap(g_batches);
  g_threads.clear();
  return out;
}

// A top that offers no notifier.
class PlainTop final : public acptest::StackObject<IAdbTop> {
 public:
  PlainTop() : StackObject(AdbComInterfaces::IID_IAdbTop) {}
  // Every method answers E_NOTIMPL with null outputs; the test needs only that the request finds
  // no notifier on this top.
  HRESULT STDMETHODCALLTYPE CreateRecord(BSTR, IAdbRecord** r) override {
    *r = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE RootRecord(IAdbRecord** r) override {
    *r = nullptr;
    return E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PurgeCache() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reconnect() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Rename(BSTR) override { return E_NOTIMPL; }
};

// A batch whose notification array holds elements of a type it names itself.
class ArrayHolder final : public acptest::StackObject<IAdbNotificationHolder> {
 public:
  // Count answers n_ whatever the array holds. Each call to Notifications builds a fresh vector of
  // n_ elements of type vt_, none of them an interface.
  ArrayHolder(VARTYPE vt, int n) : StackObject(AdbComInterfaces::IID_IAdbNotificationHolder), vt_(vt), n_(n) {}
  HRESULT STDMETHODCALLTYPE Count(int* count) override {
    *count = n_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE Reserved8() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Notifications(SAFEARRAY** out) override {
    SAFEARRAY* sa = SafeArrayCreateVector(vt_, 0, static_cast<ULONG>(n_));
    for (LONG i = 0; i < n_; ++i) {
      if (vt_ == VT_I4) {
        // Plain integers, one per index, that a reader must not take for pointers.
        int x = 0x41414141 + i;
        SafeArrayPutElement(sa, &i, &x);
      } else if (vt_ == VT_BSTR) {
        BSTR b = ComBstrFromNarrow("not a notification");
        // SafeArrayPutElement copies the BSTR, so the local one is freed at once.
        SafeArrayPutElement(sa, &i, b);
        SysFreeString(b);
      } else if (vt_ == VT_VARIANT) {
        // Odd indices get a text and even ones an integer; the Var clears its own VARIANT, since
        // the array holds a copy.
        Var v(i % 2 ? coretest::Text("text") : coretest::I4(i));
        SafeArrayPutElement(sa, &i, v.p());
      }
    }
    *out = sa;
    return S_OK;
  }

 private:
  VARTYPE vt_;
  int n_;
};

class NotifyTest : public CoreTest {
 protected:
  void SetUp() override {
    CoreTest::SetUp();
    // Starts each test with the shared vectors empty.
    TakeBatches();
  }
  void TearDown() override {
    // Waits for deliveries still under way, so their batches are in the vector before it is
    // released; otherwise the fixture's holder count would still see them alive.
    adbtest::WaitForDeliveries();
    for (IAdbNotificationHolder* h : TakeBatches()) h->Release();
    CoreTest::TearDown();
  }

  // Writes an R8 to the watched attribute, which makes the database deliver a change to any
  // registration watching the record.
  void Write(AcpBaseRecord& r, double v) {
    Var value(coretest::R8(v));
    r.SetValue(kNotifyAttr, value.get());
  }
};

// The cookie the database answers is sent back as it came, whole: a BSTR is
// counted, and a cookie may hold NULs. The registration ends once, with it.
TEST_F(NotifyTest, RequestRegistersAndUnregistersWithTheCookieAsGiven) {
  // Rows either keep the cookie the database makes or script the next one: with a NUL inside, with
  // a NUL first, or empty. The strings are built with explicit lengths so the NULs survive.
  const struct Row {
    const char* what;
    bool scripted;
    std::string cookie;
  } rows[] = {
      {"the database's own", false, ""},
      {"a NUL inside", true, std::string("ck\0tail", 7)},
      {"a NUL first", true, std::string("\0ck", 3)},
      {"empty", true, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    adbtest::ClearCalls();
    if (row.scripted) adbtest::SetNextCookie(row.cookie);
    std::string cookie;
    {
      // Creating the request registers once. Cookies() lists the live registrations, so exactly
      // one must exist, and it must be the scripted one when a row scripts it.
      AcpNotifyRequest request(top_, Callback);
      ASSERT_NE(request.Notifier(), nullptr);
      ASSERT_EQ(adbtest::Cookies().size(), 1u);
      cookie = adbtest::Cookies()[0];
      if (row.scripted) { EXPECT_EQ(cookie, row.cookie); }
      AcpBaseRecord record(top_, kNotifyClass);
      request.AddNotify(&record, AString("t"));
      // Slot 11 is the notifier's add-watch call. Its text is the cookie, compared whole, so a cut
      // at a NUL would fail.
      auto adds = adbtest::CallsOf(Iface::Notifier, 11);
      ASSERT_EQ(adds.size(), 1u);
      EXPECT_EQ(adds[0].texts.at(0), cookie);
      Write(record, 2.5);  // the watch took: a batch comes
      auto batches = TakeBatches();
      EXPECT_EQ(batches.size(), 1u);
      for (IAdbNotificationHolder* h : batches) h->Release();
    }
    // Leaving the scope destroyed the request: no registration is left, and slot 10, the
    // unregistration, ran once with the same cookie.
    EXPECT_TRUE(adbtest::Cookies().empty());
    auto unregisters = adbtest::CallsOf(Iface::Notifier, 10);
    ASSERT_EQ(unregisters.size(), 1u);
    EXPECT_EQ(unregisters[0].texts.at(0), cookie);
  }
}

// Copies share one registration: it ends once, with the last copy, whichever
// order copies and assignments come and go in (the notifier's count is checked at
// teardown).
TEST_F(NotifyTest, CopiesShareOneRegistrationEndedByTheLastCopy) {
  {
    // first lives on the heap so it can be destroyed while its copies are still in use.
    auto* first = new AcpNotifyRequest(top_, Callback);
    AcpNotifyRequest copy(*first);
    AcpNotifyRequest other(top_, Callback);
    EXPECT_EQ(copy.Notifier(), first->Notifier());
    EXPECT_EQ(adbtest::Cookies().size(), 2u);
    other = copy;  // other's own registration ends here
    EXPECT_EQ(adbtest::Cookies().size(), 1u);
    const AcpNotifyRequest& same = other;
    // Self-assignment through a reference must keep the shared registration and the live count.
    other = same;
    // copy and first already share one registration, so this assignment keeps it.
    copy = *first;
    delete first;
    EXPECT_EQ(adbtest::Cookies().size(), 1u) << "copies still hold the registration";
    AcpBaseRecord record(top_, kNotifyClass);
    copy.AddNotify(&record, AString("shared"));
    Write(record, 1.0);
    adbtest::WaitForDeliveries();
    auto batches = TakeBatches();
    EXPECT_EQ(batches.size(), 1u);
    for (IAdbNotificationHolder* h : batches) h->Release();
  }
  EXPECT_TRUE(adbtest::Cookies().empty());
  // Two unregistrations are expected: other's own at the assignment, and the shared one when the
  // last copy left the scope.
  EXPECT_EQ(adbtest::CallsOf(Iface::Notifier, 10).size(), 2u) << "each registration ends exactly once";
}

TEST_F(NotifyTest, AChangeReachesTheCallbackWithEverythingItNames) {
  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord record(top_, kNotifyClass);
  request.AddNotify(&record, AString("watch-1"));
  // The tag travels as the call's BSTR value, and the cookie as its text.
  auto adds = adbtest::CallsOf(Iface::Notifier, 11);
  ASSERT_EQ(adds.size(), 1u);
  EXPECT_EQ(adds[0].value.Describe(), "BSTR \"watch-1\"");
  EXPECT_EQ(adds[0].texts.at(0), adbtest::Cookies().at(0));

  Write(record, 1.5);
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  {
    // The wrapper takes its own reference to the batch (see WrappersHoldExactlyOneReferenceEach),
    // which is why the callback's can be released right away.
    AcpNotificationHolder holder(batches[0]);
    batches[0]->Release();  // the callback's reference, handed on to the wrapper
    EXPECT_EQ(holder.NotificationCount(), 1);
    // Notifications returns a null-terminated array of wrappers, built on the first call and
    // returned as is afterwards.
    AcpNotification** list = holder.Notifications();
    ASSERT_NE(list, nullptr);
    ASSERT_NE(list[0], nullptr);
    EXPECT_EQ(list[1], nullptr);
    EXPECT_EQ(holder.Notifications(), list);  // built once

    AcpNotification& n = *list[0];
    EXPECT_STREQ(n.Tag().CValue(), "watch-1");
    // Record returns a new AcpBaseRecord over the changed record, which the caller deletes.
    AcpBaseRecord* changed = n.Record();
    ASSERT_NE(changed, nullptr);
    EXPECT_EQ(changed->Record(), record.Record());
    EXPECT_STREQ(changed->Guid(), record.Guid());
    delete changed;

    AcpChange& c = n.Change();
    // VariableName gives the GUID as written, while VariableGuid answers it braced and
    // upper-cased.
    EXPECT_STREQ(c.VariableName().CValue(), kNotifyAttr);
    AString guid = c.VariableGuid();
    EXPECT_STREQ(guid.CValue(), "{40000000-0000-4000-8000-0000000000CD}");
    EXPECT_EQ(c.Type(), AdbComInterfaces::AdbChangeValue);
    EXPECT_EQ(c.Location(), 0);
    EXPECT_STREQ(c.Description().CValue(), "SetValue");
  }
}

TEST_F(NotifyTest, HeldChangesComeAsOneBatchAtTheLastPop) {
  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord a(top_, kNotifyClass);
  AcpBaseRecord b(top_, kNotifyClass);
  request.AddNotify(&a, AString("A"));
  request.AddNotify(&b, AString("B"));
  // Holds nest: two pushes give depth 2. The first pop delivers nothing, and only the last pop
  // delivers every held change as one batch, in write order.
  request.PushHoldNotifies();
  request.PushHoldNotifies();
  EXPECT_EQ(adbtest::HoldDepth(request.Notifier()), 2);
  Write(a, 1.0);
  Write(b, 2.0);
  Write(a, 3.0);
  request.PopHoldNotifies();
  EXPECT_TRUE(TakeBatches().empty());
  request.PopHoldNotifies();
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  EXPECT_EQ(holder.NotificationCount(), 3);
  std::vector<std::string> tags;
  for (AcpNotification** p = holder.Notifications(); *p; ++p) tags.push_back((*p)->Tag().CValue());
  EXPECT_EQ(tags, (std::vector<std::string>{"A", "B", "A"}));
}

TEST_F(NotifyTest, CraftedBatchesWithNumberTagsMissingChangesAndNoRecord) {
  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord record(top_, kNotifyClass);
  adbtest::CraftedNotification withRecord;
  withRecord.record = record.Record();
  // A tag given as a number reaches Tag() as its decimal text, "17".
  withRecord.tagIsText = false;
  withRecord.tagNumber = 17;
  withRecord.name = "Pressure";
  // A lower-case GUID comes back braced and upper-cased, 38 characters with the braces.
  withRecord.guid = "0a0b0c0d-1e2f-4a5b-8c9d-aabbccddeeff";
  withRecord.type = AdbComInterfaces::AdbChangeCollection;
  withRecord.location = 4;
  withRecord.description = "Append";
  adbtest::CraftedNotification bare;
  bare.tagText = "bare";
  // bare carries no change and no record, to show what both wrappers answer without them.
  bare.hasChange = false;
  ASSERT_TRUE(adbtest::InjectBatch("", {withRecord, bare}));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  AcpNotification** list = holder.Notifications();
  ASSERT_NE(list[0], nullptr);
  ASSERT_NE(list[1], nullptr);
  EXPECT_EQ(list[2], nullptr);

  EXPECT_STREQ(list[0]->Tag().CValue(), "17");
  AcpChange& c = list[0]->Change();
  EXPECT_STREQ(c.VariableName().CValue(), "Pressure");
  EXPECT_STREQ(c.VariableGuid().CValue(), "{0A0B0C0D-1E2F-4A5B-8C9D-AABBCCDDEEFF}");
  EXPECT_EQ(strlen(c.VariableGuid().CValue()), 38u);
  EXPECT_EQ(c.Type(), AdbComInterfaces::AdbChangeCollection);
  EXPECT_EQ(c.Location(), 4);
  EXPECT_STREQ(c.Description().CValue(), "Append");

  // A notification without a change answers empty values instead of failing.
  AcpChange& none = list[1]->Change();
  EXPECT_EQ(none.Interface(), nullptr);
  EXPECT_STREQ(none.VariableName().CValue(), "");
  EXPECT_STREQ(none.VariableGuid().CValue(), "");
  EXPECT_STREQ(none.Description().CValue(), "");
  EXPECT_EQ(none.Location(), 0);
  EXPECT_EQ(static_cast<int>(none.Type()), 0);
  // No record: an unbound proxy.
  AcpBaseRecord* r = list[1]->Record();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Record(), nullptr);
  delete r;
}

TEST_F(NotifyTest, CountComesFromTheDatabaseAndTheArrayFromItsElements) {
  AcpNotifyRequest request(top_, Callback);
  adbtest::CraftedNotification one;
  one.tagText = "x";
  // The batch reports a count of nine but stores three elements. NotificationCount passes the
  // reported count on, while the array follows the elements and ends after three.
  ASSERT_TRUE(adbtest::InjectBatch("", {one, one, one}, 9));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  EXPECT_EQ(holder.NotificationCount(), 9);
  int n = 0;
  for (AcpNotification** p = holder.Notifications(); *p; ++p) ++n;
  EXPECT_EQ(n, 3);
}

TEST_F(NotifyTest, EmptyBatch) {
  AcpNotifyRequest request(top_, Callback);
  // A batch of no notifications still gives a non-null array, holding only its terminator.
  ASSERT_TRUE(adbtest::InjectBatch("", {}));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  AcpNotification** list = holder.Notifications();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list[0], nullptr);
}

TEST_F(NotifyTest, HolderWithoutBatch) {
  // A holder without a batch answers zero and no array on every call; a notification without an
  // interface has a change wrapper without one too.
  AcpNotificationHolder holder(nullptr);
  EXPECT_EQ(holder.NotificationCount(), 0);
  EXPECT_EQ(holder.Notifications(), nullptr);
  EXPECT_EQ(holder.Notifications(), nullptr);
  AcpNotification n(nullptr);
  EXPECT_EQ(n.Interface(), nullptr);
  EXPECT_EQ(n.Change().Interface(), nullptr);
}

TEST_F(NotifyTest, WrappersHoldExactlyOneReferenceEach) {
  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord record(top_, kNotifyClass);
  adbtest::CraftedNotification one;
  one.record = record.Record();
  one.tagText = "t";
  ASSERT_TRUE(adbtest::InjectBatch("", {one}));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  IAdbNotificationHolder* batch = batches[0];
  // The batch arrives with the one reference the callback kept.
  EXPECT_EQ(Refs(batch), 1);
  {
    AcpNotificationHolder h1(batch);
    // Each holder wrapper holds one reference: h1 makes 2, and the copy h2 and the assigned h3
    // make 4.
    EXPECT_EQ(Refs(batch), 2);
    AcpNotification* n = h1.Notifications()[0];
    IAdbNotification* ni = n->Interface();
    IAdbChange* ci = n->Change().Interface();
    // The baselines are taken after h1 built its array, so they include h1's own notification and
    // change wrappers.
    const long nBase = Refs(ni);
    const long cBase = Refs(ci);
    {
      AcpNotificationHolder h2(h1);
      AcpNotificationHolder h3(nullptr);
      h3 = h2;
      EXPECT_EQ(Refs(batch), 4);
      AcpNotificationHolder& alias = h3;
      AcpNotification** before = h3.Notifications();
      h3 = alias;  // self-assignment keeps the built array
      EXPECT_EQ(h3.Notifications(), before);
      EXPECT_EQ(Refs(batch), 4);
      // h3's array holds its own notification and change wrappers.
      EXPECT_EQ(Refs(ni), nBase + 1);
      EXPECT_EQ(Refs(ci), cBase + 1);

      // Copying a notification wrapper adds one reference to the notification and one to its
      // change, through the copied change wrapper.
      AcpNotification copy(*n);
      EXPECT_EQ(Refs(ni), nBase + 2);
      EXPECT_EQ(Refs(ci), cBase + 2);
      AcpNotification other(nullptr);
      other = copy;
      EXPECT_EQ(Refs(ni), nBase + 3);
      EXPECT_EQ(Refs(ci), cBase + 3);
      AcpNotification& nAlias = other;
      AcpChange* changeBefore = &other.Change();
      // Self-assignment keeps the same change wrapper and adds no reference.
      other = nAlias;
      EXPECT_EQ(&other.Change(), changeBefore);
      EXPECT_EQ(Refs(ni), nBase + 3);

      // Three change wrappers add three references, so cBase + 3 becomes cBase + 6. Assigning an
      // empty one to c3 then drops c3's reference, leaving cBase + 5.
      AcpChange c1(ci);
      AcpChange c2(c1);
      AcpChange c3(nullptr);
      c3 = c2;
      EXPECT_EQ(Refs(ci), cBase + 6);
      AcpChange& cAlias = c3;
      c3 = cAlias;
      EXPECT_EQ(Refs(ci), cBase + 6);
      c3 = AcpChange(nullptr);
      EXPECT_EQ(Refs(ci), cBase + 5);
    }
    // Leaving the scope returned every reference taken inside it.
    EXPECT_EQ(Refs(batch), 2);
    EXPECT_EQ(Refs(ni), nBase);
    EXPECT_EQ(Refs(ci), cBase);
  }
  // With h1 gone only the callback's reference remains, and it is released here.
  EXPECT_EQ(Refs(batch), 1);
  batch->Release();
  // Every notification and change is gone (checked at teardown).
}

TEST_F(NotifyTest, TopWithoutNotifierGivesARequestThatDoesNothing) {
  PlainTop plain;
  {
    // With no notifier the request's calls do nothing and raise nothing.
    AcpNotifyRequest request(&plain, Callback);
    EXPECT_EQ(request.Notifier(), nullptr);
    AcpBaseRecord record(top_, kNotifyClass);
    EXPECT_NO_THROW(request.AddNotify(&record, AString("t")));
    EXPECT_NO_THROW(request.PushHoldNotifies());
    EXPECT_NO_THROW(request.PopHoldNotifies());
  }
  // The request gave back every reference it took on the top.
  EXPECT_EQ(plain.refs, 1u);
  // No notifier call of any kind was logged.
  EXPECT_TRUE(adbtest::CallsOf(Iface::Notifier).empty());
}

TEST_F(NotifyTest, DatabaseErrorsRaise) {
  // A failing registration (slot 9) throws from the constructor and leaves no live cookie.
  adbtest::FailSlot(Iface::Notifier, 9, kNotifyFail, "no registrations", 1);
  EXPECT_THROW(AcpNotifyRequest(top_, Callback), _com_error);
  EXPECT_TRUE(adbtest::Cookies().empty());

  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord record(top_, kNotifyClass);
  struct Row {
    const char* label;
    int slot;
    std::function<void()> call;
  };
  // Hold, release and add-watch calls raise _com_error carrying the notifier's IID.
  const Row rows[] = {
      {"push", 7, [&] { request.PushHoldNotifies(); }},
      {"pop", 8, [&] { request.PopHoldNotifies(); }},
      {"add", 11, [&] { request.AddNotify(&record, AString("t")); }},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    adbtest::FailSlot(Iface::Notifier, r.slot, kNotifyFail, "refused", 1);
    coretest::ExpectRaised(r.call, kNotifyFail, AdbComInterfaces::IID_IAdbNotifier);
  }

  adbtest::CraftedNotification one;
  one.tagText = "t";
  ASSERT_TRUE(adbtest::InjectBatch("", {one}));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  // Every wrapper read lets a database failure out as _com_error. Failures are cleared after each
  // row, so the next row's array build succeeds.
  const struct {
    const char* label;
    Iface iface;
    int slot;
    std::function<void()> call;
  } wrapperRows[] = {
      {"count", Iface::Holder, 7, [&] { holder.NotificationCount(); }},
      {"notifications", Iface::Holder, 9, [&] { holder.Notifications(); }},
      {"tag", Iface::Notification, 10, [&] { holder.Notifications()[0]->Tag(); }},
      {"record", Iface::Notification, 8, [&] { delete holder.Notifications()[0]->Record(); }},
      {"name", Iface::Change, 7, [&] { holder.Notifications()[0]->Change().VariableName(); }},
      {"guid", Iface::Change, 8, [&] { holder.Notifications()[0]->Change().VariableGuid(); }},
      {"type", Iface::Change, 9, [&] { holder.Notifications()[0]->Change().Type(); }},
      {"location", Iface::Change, 10, [&] { holder.Notifications()[0]->Change().Location(); }},
      {"description", Iface::Change, 11, [&] { holder.Notifications()[0]->Change().Description(); }},
  };
  for (const auto& r : wrapperRows) {
    SCOPED_TRACE(r.label);
    adbtest::FailSlot(r.iface, r.slot, kNotifyFail, "refused", 1);
    EXPECT_THROW(r.call(), _com_error);
    adbtest::ClearFailures();
  }
}

TEST_F(NotifyTest, NotificationWhoseChangeCallFailsRaisesFromTheConstructor) {
  AcpNotifyRequest request(top_, Callback);
  adbtest::CraftedNotification one;
  one.tagText = "t";
  ASSERT_TRUE(adbtest::InjectBatch("", {one}));
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  // Slot 9 of the notification is the change lookup made while the array is built, and its failure
  // propagates out of Notifications.
  adbtest::FailSlot(Iface::Notification, 9, kNotifyFail, "no change", 1);
  EXPECT_THROW(holder.Notifications(), _com_error);
  // Nothing was kept: the next call builds the array.
  AcpNotification** list = holder.Notifications();
  ASSERT_NE(list, nullptr);
  EXPECT_NE(list[0], nullptr);
}

TEST_F(NotifyTest, FailingUnregistrationDoesNotThrowFromTheDestructor) {
  {
    AcpNotifyRequest request(top_, Callback);
    // The destructor's unregistration is made to fail, yet leaving the scope must not throw.
    adbtest::FailSlot(Iface::Notifier, 10, kNotifyFail, "still busy", 1);
  }
  // The notifier was released all the same (checked at teardown), and the error
  // information left by the failing call was dropped.
  SUCCEED();
}

// The database may make an unregistration wait for a delivery in progress: a
// cancellation point, where the request's destructor and its assignment (noexcept)
// end a registration and no unwind may start. The thread's cancellation, pending
// there, is held off: the registration ends, and the next cancellation point after
// it ends the thread.
TEST_F(NotifyTest, ACancellationPendingWhereARegistrationEndsWaitsForTheNextCancellationPoint) {
  const struct Row {
    const char* how;
    // Takes the request by reference so the destroying row can null it, which makes the later
    // delete a no-op.
    void (*end)(AcpNotifyRequest*& request, IAdbTop* top);
  } rows[] = {
      {"the last copy destroyed", [](AcpNotifyRequest*& request, IAdbTop*) { delete std::exchange(request, nullptr); }},
      {"the last copy given another registration",
       [](AcpNotifyRequest*& request, IAdbTop* top) {
         // other has its own registration. Assigning it ends the request's original one; other's
         // destruction then leaves the registration the request now shares.
         AcpNotifyRequest other(top, Callback);
         *request = other;
       }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.how);
    auto* request = new AcpNotifyRequest(top_, Callback);
    const std::string cookie = adbtest::Cookies().at(0);
    adbtest::ClearCalls();
    // Runs pthread_testcancel inside the next unregistration call, making that call a cancellation
    // point.
    adbtest::ActAtSlot(Iface::Notifier, 10, [] { pthread_testcancel(); }, 1);
    IAdbTop* top = top_;
    // The result must be PTHREAD_CANCELED: the pending cancel ended the body only at the explicit
    // pthread_testcancel, after the unregistration had completed with S_OK.
    void* result = acptest::EndedInside([&] {
      pthread_cancel(pthread_self());  // pending until the next cancellation point
      row.end(request, top);
      pthread_testcancel();
    });
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(adbtest::PendingFailures(), 0u) << "the unregistration was a cancellation point";
    auto unregisters = adbtest::CallsOf(Iface::Notifier, 10);
    ASSERT_EQ(unregisters.size(), 1u);
    EXPECT_EQ(unregisters[0].texts.at(0), cookie);
    EXPECT_EQ(unregisters[0].hr, S_OK) << "the registration ended";
    // For the first row request is already null. For the second it still holds other's
    // registration, which ends here.
    delete request;
    EXPECT_TRUE(adbtest::Cookies().empty());
  }
}

TEST_F(NotifyTest, BatchesFromTheDatabasesThread) {
  // Deliveries come from another thread, so the thread ids are read under the lock only after
  // waiting for them.
  adbtest::SetDeliveryOnOtherThread(true);
  AcpNotifyRequest request(top_, Callback);
  AcpBaseRecord record(top_, kNotifyClass);
  request.AddNotify(&record, AString("far"));
  Write(record, 4.0);
  adbtest::WaitForDeliveries();
  std::vector<std::thread::id> threads;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    threads = g_threads;
  }
  auto batches = TakeBatches();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(threads[0], std::this_thread::get_id());
  AcpNotificationHolder holder(batches[0]);
  batches[0]->Release();
  EXPECT_STREQ(holder.Notifications()[0]->Tag().CValue(), "far");
}

// Elements that are not interfaces become notifications without an interface;
// nothing is read as a pointer that is not one, and nothing is read past the data.
TEST_F(NotifyTest, BatchElementsThatAreNotInterfacesGiveEmptyNotifications) {
  struct Row {
    const char* label;
    VARTYPE vt;
    int n;
  };
  // Each row is a batch whose elements are not interfaces. Every element must still get a wrapper,
  // with null notification and change interfaces, and the list must end right after n.
  const Row rows[] = {{"texts", VT_BSTR, 2}, {"integers", VT_I4, 3}, {"variants", VT_VARIANT, 2}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    ArrayHolder batch(r.vt, r.n);
    {
      AcpNotificationHolder holder(&batch);
      AcpNotification** list = holder.Notifications();
      ASSERT_NE(list, nullptr);
      for (int i = 0; i < r.n; ++i) {
        ASSERT_NE(list[i], nullptr) << i;
        EXPECT_EQ(list[i]->Interface(), nullptr) << i;
        EXPECT_EQ(list[i]->Change().Interface(), nullptr) << i;
      }
      EXPECT_EQ(list[r.n], nullptr);
    }
    // The holder wrapper released the reference it took on the batch.
    EXPECT_EQ(batch.refs, 1u);
  }
}

}  // namespace
