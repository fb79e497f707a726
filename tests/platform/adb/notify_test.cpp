// Change notifications: registration, watches, holding, batches, delivery threads,
// crafted batches.

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/com/com_callbacks.h"
#include "tests/support/adb_fixture.h"
#include "tests/support/array_protocol.h"
#include "tests/support/cancelled_thread.h"
#include "tests/support/finishes_in_time.h"
#include "tests/support/refused_allocation.h"

namespace {

using namespace acptest;
using AdbComInterfaces::AdbChangeType;
using AdbComInterfaces::IAdbChange;
using AdbComInterfaces::IAdbNotification;
using AdbComInterfaces::IAdbNotificationHolder;
using AdbComInterfaces::IAdbNotifier;
using AdbComInterfaces::IID_IAdbNotification;
using AdbComInterfaces::IID_IAdbNotifier;
using adbtest::Iface;

constexpr const char* kNotifyAttr = "149049bb-db00-453c-9f0a-ce5f829dfa6a";
constexpr const char* kNotifyClass = "C207F388-5BE1-4AA2-AD7C-357A0731FA7F";
constexpr const char* kNotifyDelete = "29F5B8E6-0D25-438A-A737-25C677293C63";
using namespace acptest::array_protocol;

struct Seen {
  std::string record;  // GUID, "" for none
  std::string name, description, tag;
  GUID guid{};
  AdbChangeType type{};
  int location = -1;
  bool hasChange = false;
};
struct Batch {
  int count = 0;
  std::vector<Seen> items;
  std::thread::id thread;
};

std::mutex g_lock;
std::vector<Batch> g_batches;

std::vector<Batch> Take() {
  adbtest::WaitForDeliveries();
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<Batch> out;
  out.swap(g_batches);
  return out;
}

// Reads everything of the batch, as a client would, and releases it.
void Callback(IAdbNotificationHolder* holder) {
  Batch b;
  b.thread = std::this_thread::get_id();
  holder->Count(&b.count);
  SAFEARRAY* sa = nullptr;
  holder->Notifications(&sa);
  LONG lb = 0, ub = -1;
  SafeArrayGetLBound(sa, 1, &lb);
  SafeArrayGetUBound(sa, 1, &ub);
  for (LONG i = lb; i <= ub; ++i) {
    IUnknown* item = nullptr;
    SafeArrayGetElement(sa, &i, &item);
    IAdbNotification* n = nullptr;
    item->QueryInterface(IID_IAdbNotification, reinterpret_cast<void**>(&n));
    item->Release();
    Seen s;
    IAdbRecord* r = nullptr;
    n->Record(&r);
    if (r) {
      BSTR g = nullptr;
      r->Guid(&g);
      s.record = ComNarrowFromWide(g, SysStringLen(g));
      SysFreeString(g);
      r->Release();
    }
    VARIANT tag;
    n->Tag(&tag);
    if (tag.vt == VT_BSTR) s.tag = ComNarrowFromWide(tag.bstrVal, SysStringLen(tag.bstrVal));
    if (tag.vt == VT_I4) s.tag = "#" + std::to_string(tag.lVal);
    VariantClear(&tag);
    IAdbChange* c = nullptr;
    n->Change(&c);
    if (c) {
      s.hasChange = true;
      BSTR t = nullptr;
      c->VariableName(&t);
      s.name = ComNarrowFromWide(t, SysStringLen(t));
      SysFreeString(t);
      c->Description(&t);
      s.description = ComNarrowFromWide(t, SysStringLen(t));
      SysFreeString(t);
      c->VariableGuid(&s.guid);
      c->Type(&s.type);
      c->Location(&s.location);
      c->Release();
    }
    n->Release();
    b.items.push_back(s);
  }
  SafeArrayDestroy(sa);
  holder->Release();
  std::lock_guard<std::mutex> g(g_lock);
  g_batches.push_back(std::move(b));
}

class NotifyTest : public AdbTest {
 protected:
  void SetUp() override {
    AdbTest::SetUp();
    Take();
    top_.Reset(NewDatabase("notify"));
    ASSERT_TRUE(top_);
    notifier_ = top_.As<IAdbNotifier>(IID_IAdbNotifier);
    ASSERT_TRUE(notifier_);
    ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), rec_.Out()), S_OK);
    ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), other_.Out()), S_OK);
    ASSERT_EQ(notifier_->Register(Callback, cookie_.Out()), S_OK);
    guid_ = adbtest::RecordGuid(rec_.Get());
  }
  void TearDown() override {
    if (cookie_.Get()) notifier_->Unregister(cookie_);
    Take();
    rec_.Reset();
    other_.Reset();
    notifier_.Reset();
    top_.Reset();
    cookie_.Out();
    AdbTest::TearDown();
  }
  void Watch(IAdbRecord* r, const char* tag, BSTR cookie = nullptr) {
    int result = -1;
    ASSERT_EQ(notifier_->AddNotify(cookie ? cookie : cookie_.Get(), r, Var::Text(tag), &result), S_OK);
    EXPECT_EQ(result, 0);
  }
  void RegisterGated(struct Gate& gate, Bstr& cookie);
  HRESULT PathCall(IAdbRecord* r, const char* method, std::initializer_list<Var> args) {
    VarArray path = VarArray::Texts({kNotifyAttr, method});
    VarArray a(args);
    Var out;
    return r->CallMethodPath(path, a, out.Out());
  }

  Ptr<IAdbTop> top_;
  Ptr<IAdbNotifier> notifier_;
  Ptr<IAdbRecord> rec_, other_;
  Bstr cookie_;
  std::string guid_;
};

TEST_F(NotifyTest, RegistrationGivesCookieAndUnregisterEndsIt) {
  EXPECT_EQ(adbtest::Cookies(), std::vector<std::string>{cookie_.Narrow()});
  EXPECT_EQ(notifier_->Unregister(Bstr("no such cookie")), E_INVALIDARG);
  EXPECT_EQ(notifier_->Register(nullptr, Bstr().Out()), E_POINTER);
  ASSERT_EQ(notifier_->Unregister(cookie_), S_OK);
  EXPECT_TRUE(adbtest::Cookies().empty());
  EXPECT_EQ(notifier_->Unregister(cookie_), E_INVALIDARG);
  cookie_.Out();
}

TEST_F(NotifyTest, AddNotifyRefusesUnknownCookiesAndForeignRecords) {
  int result = 0;
  EXPECT_EQ(notifier_->AddNotify(Bstr("x"), rec_.Get(), Var::Text("t"), &result), E_INVALIDARG);
  EXPECT_EQ(notifier_->AddNotify(cookie_, nullptr, Var::Text("t"), &result), E_INVALIDARG);
  auto calls = adbtest::CallsOf(Iface::Notifier, 11);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].objects.at(0).text, guid_);
  EXPECT_EQ(calls[0].value.text, "t");
  // Records that are no records of the top's database: of another database, and of
  // the database of the same name that the top's database replaced.
  Ptr<IAdbTop> other(NewDatabase("other"));
  Ptr<IAdbRecord> foreign;
  ASSERT_EQ(other->CreateRecord(Bstr(kNotifyClass), foreign.Out()), S_OK);
  Ptr<IAdbTop> replacing(NewDatabase("notify"));
  Ptr<IAdbNotifier> replacingNotifier = replacing.As<IAdbNotifier>(IID_IAdbNotifier);
  Bstr replacingCookie;
  ASSERT_EQ(replacingNotifier->Register(Callback, replacingCookie.Out()), S_OK);
  struct Row {
    const char* name;
    IAdbNotifier* notifier;
    BSTR cookie;
    IAdbRecord* record;
  } rows[] = {
      {"another database's", notifier_.Get(), cookie_.Get(), foreign.Get()},
      {"the replaced database's", replacingNotifier.Get(), replacingCookie.Get(), rec_.Get()},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    result = -1;
    EXPECT_EQ(row.notifier->AddNotify(row.cookie, row.record, Var::Text("t"), &result), E_INVALIDARG);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(TakeErrorDescription(), "not a record of this database");
    EXPECT_EQ(adbtest::TableSizes().watches, 0u);
  }
  ASSERT_EQ(foreign->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(replacingNotifier->Unregister(replacingCookie), S_OK);
}

TEST_F(NotifyTest, EachKindOfChangeOnAWatchedRecordIsDeliveredAtOnce) {
  Watch(rec_.Get(), "tag-1");
  struct Row {
    std::function<HRESULT()> change;
    AdbChangeType type;
    int location;
    const char* description;
  } rows[] = {
      {[&] { return rec_->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()); }, AdbComInterfaces::AdbChangeValue, 0,
       "SetValue"},
      {[&] {
         VarArray p = VarArray::Texts({kNotifyAttr, "Input"});
         return rec_->SetValuePath(p, Var::R8(1.0).Get());
       },
       AdbComInterfaces::AdbChangeValue, 0, "SetValuePath"},
      {[&] { return PathCall(rec_.Get(), kAppend, {Var::I4(1), Var::I4(10)}); },
       AdbComInterfaces::AdbChangeCollection, 0, "Append"},
      {[&] { return PathCall(rec_.Get(), kAppend, {Var::I4(2), Var::I4(20)}); },
       AdbComInterfaces::AdbChangeCollection, 1, "Append"},
      {[&] { return PathCall(rec_.Get(), kInsertBefore, {Var::I4(1), Var::I4(3), Var::I4(30)}); },
       AdbComInterfaces::AdbChangeCollection, 1, "InsertBeforeLocation"},
      {[&] { return PathCall(rec_.Get(), kSetValueAtLocation, {Var::I4(2), Var::I4(5)}); },
       AdbComInterfaces::AdbChangeCollection, 2, "SetValueAtLocation"},
      {[&] { return PathCall(rec_.Get(), kRemoveAtLocation, {Var::I4(2)}); },
       AdbComInterfaces::AdbChangeCollection, 2, "RemoveAtLocation"},
      {[&] { return PathCall(rec_.Get(), kClear, {Var::Bool(1)}); }, AdbComInterfaces::AdbChangeCollection, 0,
       "Clear"},
  };
  GUID attr{};
  ASSERT_EQ(CLSIDFromString(reinterpret_cast<LPCOLESTR>(u"{149049BB-DB00-453C-9F0A-CE5F829DFA6A}"), &attr), S_OK);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.description);
    ASSERT_EQ(row.change(), S_OK);
    auto batches = Take();
    ASSERT_EQ(batches.size(), 1u);
    ASSERT_EQ(batches[0].count, 1);
    ASSERT_EQ(batches[0].items.size(), 1u);
    const Seen& s = batches[0].items[0];
    EXPECT_EQ(s.record, guid_);
    EXPECT_EQ(s.tag, "tag-1");
    EXPECT_EQ(s.name, kNotifyAttr);
    EXPECT_EQ(s.guid, attr);
    EXPECT_EQ(s.type, row.type);
    EXPECT_EQ(s.location, row.location);
    EXPECT_EQ(s.description, row.description);
    EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  }
  // Reads, failing calls and changes of unwatched records say nothing.
  EXPECT_EQ(PathCall(rec_.Get(), kLength, {}), S_OK);
  EXPECT_EQ(PathCall(rec_.Get(), kRemoveAtLocation, {Var::I4(7)}), DISP_E_BADINDEX);
  adbtest::FailNextCall(E_FAIL);
  EXPECT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), E_FAIL);
  ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), S_OK);
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, DeleteIsNotifiedAndTheRecordReadsAsNone) {
  Watch(rec_.Get(), "d");
  Var r;
  ASSERT_EQ(rec_->CallMethod(Bstr(kNotifyDelete), nullptr, r.Out()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  const Seen& s = batches[0].items.at(0);
  EXPECT_EQ(s.type, AdbComInterfaces::AdbChangeDelete);
  EXPECT_EQ(s.description, "Delete");
  EXPECT_EQ(s.record, "");
  EXPECT_EQ(s.guid, GUID_NULL);
}

// A registration keeps watches only of records that can still change: deleting a
// watched record ends its watch once the delete is delivered, and a record gone with
// its database takes its watch with it.
TEST_F(NotifyTest, WatchesEndWithTheirRecords) {
  Watch(rec_.Get(), "a");
  Watch(other_.Get(), "b");
  EXPECT_EQ(adbtest::TableSizes().watches, 2u);
  Var r;
  ASSERT_EQ(rec_->CallMethod(Bstr(kNotifyDelete), nullptr, r.Out()), S_OK);
  EXPECT_EQ(adbtest::TableSizes().watches, 1u);
  ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].items.at(0).description, "Delete");
  EXPECT_EQ(batches[1].items.at(0).tag, "b");

  {  // watched under a registration of its own database's top, which goes first
    Ptr<IAdbTop> passing(NewDatabase("passing"));
    Ptr<IAdbNotifier> passingNotifier = passing.As<IAdbNotifier>(IID_IAdbNotifier);
    Bstr passingCookie;
    ASSERT_EQ(passingNotifier->Register(Callback, passingCookie.Out()), S_OK);
    Ptr<IAdbRecord> gone;
    ASSERT_EQ(passing->CreateRecord(Bstr(kNotifyClass), gone.Out()), S_OK);
    int result = -1;
    ASSERT_EQ(passingNotifier->AddNotify(passingCookie, gone.Get(), Var::Text("c"), &result), S_OK);
    EXPECT_EQ(adbtest::TableSizes().watches, 2u);
  }
  const size_t records = adbtest::TableSizes().records;
  Ptr<IAdbTop> replacing(NewDatabase("passing"));  // the old database and its records go
  EXPECT_LT(adbtest::TableSizes().records, records);
  EXPECT_EQ(adbtest::TableSizes().watches, 1u) << "other_";
  Ptr<IAdbRecord> third;
  ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), third.Out()), S_OK);
  Watch(third.Get(), "d");
  EXPECT_EQ(adbtest::TableSizes().watches, 2u) << "other_ and third";
}

// Records watched by three registrations, watched in another order than the
// registrations were made and ended in any order (deleted, gone with their
// database, their registration gone): every change reaches each registration that
// still watches its record once, in the order of the registrations, and what ends
// leaves no watch behind.
TEST_F(NotifyTest, WatchesOfSeveralRegistrationsEndInAnyOrder) {
  Bstr second, third;
  ASSERT_EQ(notifier_->Register(Callback, second.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, third.Out()), S_OK);
  Ptr<IAdbRecord> more[3];
  for (auto& r : more) ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), r.Out()), S_OK);
  IAdbRecord* records[] = {rec_.Get(), other_.Get(), more[0].Get(), more[1].Get(), more[2].Get()};
  for (IAdbRecord* r : records) {
    Watch(r, "3", third);
    Watch(r, "1");
    Watch(r, "2", second);
  }
  EXPECT_EQ(adbtest::TableSizes().watches, 15u);
  // The tags of the batches of one change of r, in the order they came.
  auto tagsOfAChange = [&](IAdbRecord* r) {
    EXPECT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
    std::string tags;
    for (const Batch& b : Take()) tags += b.items.at(0).tag;
    return tags;
  };
  for (IAdbRecord* r : records) EXPECT_EQ(tagsOfAChange(r), "123");

  Var out;
  ASSERT_EQ(other_->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK);  // a record in the middle of the lists
  EXPECT_EQ(Take().size(), 3u);
  ASSERT_EQ(notifier_->Unregister(second), S_OK);
  ASSERT_EQ(rec_->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK);  // the first
  EXPECT_EQ(Take().size(), 2u);
  EXPECT_EQ(adbtest::TableSizes().watches, 6u);
  for (auto& r : more) EXPECT_EQ(tagsOfAChange(r.Get()), "13");
  Watch(more[1].Get(), "one");  // watching again replaces the tag
  EXPECT_EQ(tagsOfAChange(more[1].Get()), "one3");
  ASSERT_EQ(more[2]->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK);  // the last
  Take();
  EXPECT_EQ(adbtest::TableSizes().watches, 4u);
  ASSERT_EQ(notifier_->Unregister(third), S_OK);
  EXPECT_EQ(tagsOfAChange(more[0].Get()), "1");
  EXPECT_EQ(adbtest::TableSizes().watches, 2u);
}

// What a change, a watch and an ending look at is the watches of the records they
// concern: the same with 10 records watched as with 2,000, and none for a change of
// a record that nothing watches.
TEST_F(NotifyTest, AChangeOrAWatchLooksOnlyAtItsRecordsWatches) {
  Bstr second;
  ASSERT_EQ(notifier_->Register(Callback, second.Out()), S_OK);
  Watch(rec_.Get(), "2", second);
  Watch(rec_.Get(), "1");
  std::vector<std::vector<size_t>> visits;
  for (int watched : {10, 2000}) {
    SCOPED_TRACE(watched);
    std::vector<Ptr<IAdbRecord>> records(static_cast<size_t>(watched));
    for (auto& r : records) {
      ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), r.Out()), S_OK);
      Watch(r.Get(), "many");
    }
    Ptr<IAdbRecord> fresh;
    ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), fresh.Out()), S_OK);
    Var out;
    const std::function<void()> steps[] = {
        [&] { ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); },  // watched by none
        [&] { ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); },    // by both
        [&] { ASSERT_EQ(records[0]->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); },
        [&] { Watch(rec_.Get(), "1"); },  // again
        [&] { Watch(fresh.Get(), "new"); },
        [&] { ASSERT_EQ(records[1]->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK); },
        [&] { Watch(records[records.size() / 2].Get(), "again"); },
        [&] { ASSERT_EQ(fresh->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK); },
    };
    std::vector<size_t> row;
    for (const auto& step : steps) {
      const size_t before = adbtest::WatchesVisited();
      step();
      row.push_back(adbtest::WatchesVisited() - before);
      EXPECT_LE(row.back(), 3u) << "step " << row.size();
    }
    EXPECT_EQ(row.front(), 0u);
    visits.push_back(row);
    for (auto& r : records) {
      if (!adbtest::RecordDeleted(r.Get())) {
        ASSERT_EQ(r->CallMethod(Bstr(kNotifyDelete), nullptr, out.Out()), S_OK);
      }
    }
    records.clear();
    Take();
    EXPECT_EQ(adbtest::TableSizes().watches, 2u);
  }
  EXPECT_EQ(visits[0], visits[1]);
  const size_t before = adbtest::WatchesVisited();
  ASSERT_EQ(notifier_->Unregister(second), S_OK);
  EXPECT_LE(adbtest::WatchesVisited() - before, 2u);
}

// Many registrations watching one record: a new registration's watch of it looks at
// a few of their watches (they are in the order of the registrations), not at each;
// and the top that goes with all of them ends them allocating nothing (its
// destructor), whichever allocation is refused.
TEST_F(NotifyTest, ManyRegistrationsOfOneRecord) {
  std::vector<size_t> visits;
  for (int count : {10, 2000}) {
    SCOPED_TRACE(count);
    Ptr<IAdbTop> second(NewDatabase("many"));
    Ptr<IAdbNotifier> n2 = second.As<IAdbNotifier>(IID_IAdbNotifier);
    Ptr<IAdbRecord> r;
    ASSERT_EQ(second->CreateRecord(Bstr(kNotifyClass), r.Out()), S_OK);
    std::vector<Bstr> cookies(static_cast<size_t>(count) + 1);
    for (Bstr& c : cookies) ASSERT_EQ(n2->Register(Callback, c.Out()), S_OK);
    int result = 0;
    for (int i = 0; i < count; ++i) ASSERT_EQ(n2->AddNotify(cookies[i], r.Get(), Var::Text("w"), &result), S_OK);
    const size_t before = adbtest::WatchesVisited();
    ASSERT_EQ(n2->AddNotify(cookies.back(), r.Get(), Var::Text("last"), &result), S_OK);
    visits.push_back(adbtest::WatchesVisited() - before);
    EXPECT_LE(visits.back(), 12u);
    n2.Reset();
    r.Reset();
    acptest::RefuseAllocation(1);
    second.Reset();  // the top goes with its registrations
    acptest::StopRefusing();
    EXPECT_EQ(adbtest::Cookies().size(), 1u);
    EXPECT_EQ(adbtest::TableSizes().watches, 0u);
  }
}

// Unregister ends a registration allocating nothing (a request's destructor calls
// it), whatever its cookie's length: every allocation refused, it still ends it.
TEST_F(NotifyTest, UnregisterAllocatesNothing) {
  adbtest::SetNextCookie("a cookie longer than a short text's room");
  Bstr cookie;
  ASSERT_EQ(notifier_->Register(Callback, cookie.Out()), S_OK);
  Watch(rec_.Get(), "w", cookie);
  adbtest::SetRecording(false);  // the log's entries allocate
  acptest::RefuseAllocation(1);
  HRESULT hr = E_FAIL;
  try {
    hr = notifier_->Unregister(cookie);
  } catch (const std::bad_alloc&) {
  }
  EXPECT_FALSE(acptest::StopRefusing());
  adbtest::SetRecording(true);
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(adbtest::Cookies().size(), 1u);
  EXPECT_EQ(adbtest::TableSizes().watches, 0u);
}

// A callback that lets go of everything behind its own change: it ends its own
// registration, and releases the notifier, the record that changed (its last
// reference, which made the change) and the top. The registration after it on the
// same record is then ended with the top, on either delivery path: its batch is
// released undelivered and nothing is left.
std::atomic<int> g_enders{0}, g_counted{0};
struct Owned {
  IAdbNotifier* notifier = nullptr;
  IAdbRecord* record = nullptr;
  IAdbTop* top = nullptr;
  BSTR cookie = nullptr;
} g_owned;
void LetGoOfEverything(IAdbNotificationHolder* holder) {
  holder->Release();
  ++g_enders;
  Owned o = std::exchange(g_owned, Owned());
  if (!o.notifier) return;
  EXPECT_EQ(o.notifier->Unregister(o.cookie), S_OK);
  SysFreeString(o.cookie);
  o.notifier->Release();
  o.record->Release();
  o.top->Release();
}
void CountOnly(IAdbNotificationHolder* holder) {
  holder->Release();
  ++g_counted;
}

TEST_F(NotifyTest, ACallbackLetsGoOfItsRegistrationRecordAndTop) {
  for (bool otherThread : {false, true}) {
    SCOPED_TRACE(otherThread ? "on the database's thread" : "on the calling thread");
    g_enders = 0;
    g_counted = 0;
    Ptr<IAdbTop> second(NewDatabase("let go"));
    Ptr<IAdbNotifier> n2 = second.As<IAdbNotifier>(IID_IAdbNotifier);
    Ptr<IAdbRecord> r;
    ASSERT_EQ(second->CreateRecord(Bstr(kNotifyClass), r.Out()), S_OK);
    Bstr first, after;
    ASSERT_EQ(n2->Register(LetGoOfEverything, first.Out()), S_OK);
    ASSERT_EQ(n2->Register(CountOnly, after.Out()), S_OK);
    int result = 0;
    ASSERT_EQ(n2->AddNotify(first, r.Get(), Var::Text("a"), &result), S_OK);
    ASSERT_EQ(n2->AddNotify(after, r.Get(), Var::Text("b"), &result), S_OK);
    IAdbRecord* record = r.Detach();
    g_owned = Owned{n2.Detach(), record, second.Detach(), SysAllocString(first.Get())};
    adbtest::SetDeliveryOnOtherThread(otherThread);
    EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
    adbtest::WaitForDeliveries();
    adbtest::SetDeliveryOnOtherThread(false);
    EXPECT_EQ(g_enders, 1);
    EXPECT_EQ(g_counted, 0) << "a callback after its top went";
    EXPECT_EQ(adbtest::Cookies().size(), 1u);
    const adbtest::Counts live = adbtest::LiveCounts();
    EXPECT_EQ(live.holders.objects, 0);
    EXPECT_EQ(live.notifications.objects, 0);
    EXPECT_EQ(adbtest::TableSizes().watches, 0u);
  }
}

// Unregister waits for its registration's callback running on another thread; a
// change held meanwhile for a record it watched is not queued for it (nothing is
// left behind when it goes).
std::atomic<bool> g_inCallback{false}, g_letGo{false};
void WaitToBeLetGo(IAdbNotificationHolder* holder) {
  g_inCallback = true;
  while (!g_letGo) std::this_thread::yield();
  holder->Release();
}

TEST_F(NotifyTest, AChangeHeldWhileUnregisterWaitsIsNotQueuedForIt) {
  g_inCallback = false;
  g_letGo = false;
  Bstr waiting;
  ASSERT_EQ(notifier_->Register(WaitToBeLetGo, waiting.Out()), S_OK);
  Watch(rec_.Get(), "w", waiting);
  adbtest::SetDeliveryOnOtherThread(true);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  while (!g_inCallback) std::this_thread::yield();
  std::thread unregistering([&] { EXPECT_EQ(notifier_->Unregister(waiting), S_OK); });
  while (adbtest::Cookies().size() != 1) std::this_thread::yield();
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
  EXPECT_EQ(adbtest::TableSizes().queued, 0u);
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  g_letGo = true;
  unregistering.join();
  adbtest::WaitForDeliveries();
  adbtest::SetDeliveryOnOtherThread(false);
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
  EXPECT_EQ(adbtest::TableSizes().watches, 0u);
}

// Changes held for a registration make their room as the queue grows, twice as
// large each time: 4,096 held changes take a few blocks, not one each.
TEST_F(NotifyTest, HeldChangesGrowTheirQueueGeometrically) {
  constexpr int kHeld = 4096;
  Watch(rec_.Get(), "h");
  adbtest::SetRecording(false);  // the log's entries take blocks of their own
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  acptest::CountAllocations(1024);  // a queue's block of 128 and more: the notifications are smaller
  for (int i = 0; i < kHeld; ++i) rec_->SetValue(Bstr(kNotifyAttr), Var::I4(i).Get());
  const long blocks = acptest::StopCounting();
  adbtest::SetRecording(true);
  EXPECT_EQ(adbtest::TableSizes().queued, static_cast<size_t>(kHeld));
  EXPECT_LE(blocks, 12) << "4,096 held changes took " << blocks << " blocks of at least 1 KiB";
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, kHeld);
}

TEST_F(NotifyTest, AccessNameNamesTheChangeAndWatchingAgainReplacesTheTag) {
  adbtest::SetAccessName(kNotifyAttr, "FLOWSHEET");
  Watch(rec_.Get(), "first");
  Watch(rec_.Get(), "second");
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  ASSERT_EQ(batches[0].items.size(), 1u);
  EXPECT_EQ(batches[0].items[0].name, "FLOWSHEET");
  EXPECT_EQ(batches[0].items[0].tag, "second");
}

// A callback that changes the record it was told of: the registrations after it in
// the batch list are told of the change that called it first, then of its own, and
// so is it (once its callback has returned).
IAdbRecord* g_changed = nullptr;
int g_changerCalls = 0;
void ChangeOnce(IAdbNotificationHolder* holder) {
  holder->Release();
  if (++g_changerCalls != 1) return;
  VarArray path = VarArray::Texts({kNotifyAttr, kAppend});
  VarArray args({Var::I4(1), Var::I4(10)});
  Var out;
  g_changed->CallMethodPath(path, args, out.Out());
}

TEST_F(NotifyTest, AChangeMadeInACallbackReachesEveryRegistrationAfterTheOneThatCalledIt) {
  // The changer registers first, so that its batch comes before the recorder's.
  ASSERT_EQ(notifier_->Unregister(cookie_), S_OK);
  Bstr changer;
  ASSERT_EQ(notifier_->Register(ChangeOnce, changer.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, cookie_.Out()), S_OK);
  Watch(rec_.Get(), "changer", changer);
  Watch(rec_.Get(), "recorder");
  g_changed = rec_.Get();
  g_changerCalls = 0;
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[0].items.at(0).description, "SetValue");
  EXPECT_EQ(batches[1].items.at(0).description, "Append");
  EXPECT_EQ(g_changerCalls, 2);
  g_changed = nullptr;
  ASSERT_EQ(notifier_->Unregister(changer), S_OK);
}

// The changes each registration was told of, in order, by its tag.
std::vector<std::string> ToldTo(const std::vector<Batch>& batches, const std::string& tag) {
  std::vector<std::string> told;
  for (const Batch& b : batches)
    for (const Seen& s : b.items)
      if (s.tag == tag) told.push_back(s.description);
  return told;
}

// The length of a keyed array as one told of these changes keeps it.
size_t Mirror(const std::vector<std::string>& told, size_t start) {
  for (const std::string& d : told) start = d == "Clear" ? 0 : start + 1;
  return start;
}

// The first registration's callback, told of the Clear, starts a thread that makes
// an Append and joins it. Both registrations are told of the Clear first, then of
// the Append, as the database made them, and both mirrors end at its length: the
// Append waits behind the Clear for the second registration, and is delivered after
// the first callback has returned.
IAdbRecord* g_appendedTo = nullptr;
void AppendOnAThreadOnce(IAdbNotificationHolder* holder) {
  Callback(holder);
  IAdbRecord* rec = std::exchange(g_appendedTo, nullptr);
  if (!rec) return;
  std::thread appending([rec] {
    VarArray path = VarArray::Texts({kNotifyAttr, kAppend});
    VarArray args({Var::I4(7), Var::I4(70)});
    Var out;
    EXPECT_EQ(rec->CallMethodPath(path, args, out.Out()), S_OK);
  });
  appending.join();
}

TEST_F(NotifyTest, EveryRegistrationSeesAChangeMadeOnAnotherThreadInTheDatabasesOrder) {
  ASSERT_EQ(notifier_->Unregister(cookie_), S_OK);
  Bstr first;
  ASSERT_EQ(notifier_->Register(AppendOnAThreadOnce, first.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, cookie_.Out()), S_OK);
  Watch(rec_.Get(), "s1", first);
  Watch(rec_.Get(), "s2");
  adbtest::AppendElement(rec_.Get(), kNotifyAttr, Var::I4(1).Get(), Var::I4(10).Get());
  g_appendedTo = rec_.Get();
  ASSERT_EQ(PathCall(rec_.Get(), kClear, {Var::Bool(0)}), S_OK);
  const auto batches = Take();
  const std::vector<std::string> order{"Clear", "Append"};
  EXPECT_EQ(ToldTo(batches, "s1"), order);
  EXPECT_EQ(ToldTo(batches, "s2"), order);
  EXPECT_EQ(Mirror(ToldTo(batches, "s2"), 1), adbtest::Collection(rec_.Get(), kNotifyAttr).size());
  // The clear is this thread's to tell; the append, made by another thread while
  // this one was telling, goes to the database's own thread (the appending thread
  // returned at once: the callback was joining it).
  ASSERT_EQ(batches.size(), 4u);
  for (const Batch& b : batches) {
    EXPECT_EQ(b.thread == std::this_thread::get_id(), b.items.at(0).description == "Clear");
  }
  ASSERT_EQ(notifier_->Unregister(first), S_OK);
}

// One thread clears a keyed array while another appends to it: two registrations
// are told of the changes in one order, and each mirror ends at the database's
// length.
TEST_F(NotifyTest, TwoThreadsChangingOneRecordLeaveEveryRegistrationTheSameOrder) {
  Bstr second;
  ASSERT_EQ(notifier_->Register(Callback, second.Out()), S_OK);
  Watch(rec_.Get(), "a");
  Watch(rec_.Get(), "b", second);
  constexpr int kEach = 200;
  std::thread clearing([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(PathCall(rec_.Get(), kClear, {Var::Bool(0)}), S_OK);
  });
  std::thread appending([&] {
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(PathCall(rec_.Get(), kAppend, {Var::I4(1), Var::I4(10)}), S_OK);
  });
  clearing.join();
  appending.join();
  const auto batches = Take();
  const auto a = ToldTo(batches, "a");
  EXPECT_EQ(a.size(), 2u * kEach);
  EXPECT_EQ(a, ToldTo(batches, "b"));
  EXPECT_EQ(Mirror(a, 0), adbtest::Collection(rec_.Get(), kNotifyAttr).size());
  ASSERT_EQ(notifier_->Unregister(second), S_OK);
}

// A call that tells a registration its own change, or the changes held for it at the
// last pop, returns while another thread goes on changing a record that the
// registration watches: it tells what was queued up to its own batch, and the
// writer's later changes go to the database's own thread. The callbacks on other
// threads wait until the call has returned, so the writer, which may not run ahead
// of them without limit, is held at the bound of the queue meanwhile and cannot
// finish. Every change is told once, the call's own on its thread.
struct WriterRace {
  std::mutex m;
  std::condition_variable changed;
  std::thread::id caller;
  long written = 0;   // the writer's changes made
  long told = 0;      // the writer's changes told
  bool go = false;    // the writer may start
  bool done = false;  // the writer has made all its changes
  bool returned = false;  // the call measured has returned
};
WriterRace* g_race = nullptr;

void RaceCallback(IAdbNotificationHolder* holder) {
  Callback(holder);
  long writers = 0;
  {
    std::lock_guard<std::mutex> g(g_lock);
    for (const Seen& s : g_batches.back().items) writers += s.tag == "w";
  }
  WriterRace& r = *g_race;
  std::unique_lock<std::mutex> lk(r.m);
  r.told += writers;
  r.go = true;
  r.changed.notify_all();
  if (std::this_thread::get_id() == r.caller) {
    // Returns once the writer has queued a change after this batch.
    r.changed.wait(lk, [&] { return r.written > r.told || r.done; });
  } else {
    r.changed.wait(lk, [&] { return r.returned; });
  }
}

TEST_F(NotifyTest, ACallTellsTheChangesQueuedUpToItsOwnWhileAnotherThreadGoesOnWriting) {
  struct Row {
    const char* name;
    bool pop;  // the call measured: the last pop of a hold (or a change of its own)
  };
  const Row rows[] = {{"a change", false}, {"the last pop", true}};
  constexpr long kWrites = 1000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WriterRace race;
    race.caller = std::this_thread::get_id();
    g_race = &race;
    Bstr cookie;
    ASSERT_EQ(notifier_->Register(RaceCallback, cookie.Out()), S_OK);
    Watch(rec_.Get(), "main", cookie);
    Watch(other_.Get(), "w", cookie);
    if (row.pop) {
      ASSERT_EQ(notifier_->PushHold(), S_OK);
      race.go = true;
    }
    IAdbRecord* written = other_.Get();
    const bool pop = row.pop;
    std::thread writer([&race, written, pop] {
      {
        std::unique_lock<std::mutex> lk(race.m);
        race.changed.wait(lk, [&] { return race.go; });
      }
      for (long i = 0; i < kWrites; ++i) {
        EXPECT_EQ(written->SetValue(Bstr(kNotifyAttr), Var::I4(static_cast<int>(i)).Get()), S_OK);
        std::unique_lock<std::mutex> lk(race.m);
        ++race.written;
        race.changed.notify_all();
        // Under the hold, one change only: the rest are written once the pop tells it
        // (else all could be held before the pop begins, and none written after it).
        if (pop && i == 0) race.changed.wait(lk, [&] { return race.told > 0; });
      }
      std::lock_guard<std::mutex> g(race.m);
      race.done = true;
      race.changed.notify_all();
    });
    if (row.pop) {
      {
        std::unique_lock<std::mutex> lk(race.m);
        race.changed.wait(lk, [&] { return race.written > 0; });  // held
      }
      EXPECT_EQ(notifier_->PopHold(), S_OK);
    } else {
      EXPECT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(-1).Get()), S_OK);
    }
    long writtenAtReturn = 0;
    {
      std::lock_guard<std::mutex> g(race.m);
      writtenAtReturn = race.written;
      race.returned = true;
      race.changed.notify_all();
    }
    writer.join();
    EXPECT_LT(writtenAtReturn, kWrites);
    const auto batches = Take();
    EXPECT_EQ(race.told, kWrites);
    std::map<std::string, long> told;
    for (const Batch& b : batches) {
      for (const Seen& s : b.items) ++told[s.tag];
      if (b.items.at(0).tag == "main") {
        EXPECT_EQ(b.thread, std::this_thread::get_id());
      }
    }
    EXPECT_EQ(told["w"], kWrites);
    EXPECT_EQ(told["main"], row.pop ? 0 : 1);
    ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
    g_race = nullptr;
  }
}

// A gate that a callback waits at, and what a test waits for around it.
struct Gate {
  std::mutex m;
  std::condition_variable changed;
  int entered = 0;     // callbacks that reached the gate
  bool open = false;
  long steps = 0;      // what the test's threads have done, each a step
  std::thread::id counted;  // the callbacks that reach the gate on this thread are counted apart
  long enteredOnCounted = 0;
  void Enter() {
    std::unique_lock<std::mutex> lk(m);
    ++entered;
    if (std::this_thread::get_id() == counted) ++enteredOnCounted;
    changed.notify_all();
    changed.wait(lk, [&] { return open; });
  }
  void Open() {
    std::lock_guard<std::mutex> g(m);
    open = true;
    changed.notify_all();
  }
  void Step() {
    std::lock_guard<std::mutex> g(m);
    ++steps;
    changed.notify_all();
  }
  template <class Pred>
  void WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lk(m);
    changed.wait(lk, [&] { return pred(*this); });
  }
};
Gate* g_gate = nullptr;
IAdbRecord* g_derived = nullptr;  // the record a callback changes once per change it is told

// Told of a change of a writer's record ("w", "x"), sets the derived record ("d");
// the first callback waits at the gate first, after the test's other threads have
// made g_gate->steps changes meanwhile.
void DerivingCallback(IAdbNotificationHolder* holder) {
  Callback(holder);
  std::string tag;
  {
    std::lock_guard<std::mutex> g(g_lock);
    tag = g_batches.back().items.at(0).tag;
  }
  if (tag == "w") {
    {
      std::lock_guard<std::mutex> g(g_gate->m);
      ++g_gate->entered;
      g_gate->changed.notify_all();
    }
    g_gate->WaitFor([](Gate& gate) { return gate.open; });
  }
  if (tag != "d") g_derived->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get());
}

// A callback that changes a record its own request watches, on the thread that made
// the change: its batch is told after it on that thread when it follows the call's
// share at once, and by the database's own thread when other threads' batches wait
// between (the call's cost stays its own: one callback, however many others queue).
TEST_F(NotifyTest, ACallbacksOwnChangeIsToldAfterItWithoutWideningItsThreadsShare) {
  struct Row {
    long othersWrites;   // changes another thread makes while the callback runs
    long toldOnCaller;   // callbacks that the changing call runs on its thread
  } rows[] = {{0, 2}, {3, 1}, {40, 1}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.othersWrites);
    Gate gate;
    g_gate = &gate;
    Ptr<IAdbRecord> written;
    ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), written.Out()), S_OK);
    g_derived = other_.Get();
    Bstr cookie;
    ASSERT_EQ(notifier_->Register(DerivingCallback, cookie.Out()), S_OK);
    Watch(rec_.Get(), "w", cookie);
    Watch(written.Get(), "x", cookie);
    Watch(other_.Get(), "d", cookie);
    IAdbRecord* w = written.Get();
    std::thread other([&gate, w, n = row.othersWrites] {
      gate.WaitFor([](Gate& g) { return g.entered > 0; });
      for (long i = 0; i < n; ++i) EXPECT_EQ(w->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
      gate.Open();
    });
    ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
    std::size_t onCaller = 0;
    {
      std::lock_guard<std::mutex> g(g_lock);
      for (const Batch& b : g_batches) onCaller += b.thread == std::this_thread::get_id();
    }
    other.join();
    EXPECT_EQ(onCaller, static_cast<std::size_t>(row.toldOnCaller));
    // Every change told once, in the order made: the call's own, the other thread's,
    // then the derived ones, the callback's first.
    std::vector<std::string> expected{"w"};
    expected.insert(expected.end(), static_cast<std::size_t>(row.othersWrites), "x");
    expected.insert(expected.end(), static_cast<std::size_t>(row.othersWrites) + 1, "d");
    std::vector<std::string> told;
    for (const Batch& b : Take()) told.push_back(b.items.at(0).tag);
    EXPECT_EQ(told, expected);
    ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
    g_gate = nullptr;
    g_derived = nullptr;
  }
}

// A callback on the database's own thread waits at a gate: the queue does not drain.
void GatedCallback(IAdbNotificationHolder* holder) {
  holder->Release();
  g_gate->Enter();
}

// A request whose callback waits at the gate, watching both of the fixture's records.
void NotifyTest::RegisterGated(Gate& gate, Bstr& cookie) {
  g_gate = &gate;
  ASSERT_EQ(notifier_->Register(GatedCallback, cookie.Out()), S_OK);
  Watch(rec_.Get(), "a", cookie);
  Watch(other_.Get(), "b", cookie);
}

// Two writers of one request's queue while its callback waits: each may have its share
// of the bound waiting (256 over the writers with batches waiting), whatever the
// other has queued, and waits at its own share for its own batches.
TEST_F(NotifyTest, AWriterAtTheBoundWaitsForItsOwnBatchesNotForAnothersWriters) {
  Gate gate;
  Bstr cookie;
  ASSERT_NO_FATAL_FAILURE(RegisterGated(gate, cookie));
  adbtest::SetDeliveryOnOtherThread(true);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(0).Get()), S_OK);
  gate.WaitFor([](Gate& g) { return g.entered > 0; });
  constexpr long kFirst = 200;  // below the bound of one writer alone
  for (long i = 0; i < kFirst; ++i) ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  // The second writer has 128 of its own before it waits (the first writer's 200
  // wait before them).
  constexpr long kSecond = 150;
  IAdbRecord* second = other_.Get();
  std::thread writer([&gate, second] {
    for (long i = 0; i < kSecond; ++i) {
      EXPECT_EQ(second->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
      gate.Step();
    }
  });
  adbtest::WaitUntilWritersWait(1);
  long made = 0;
  {
    std::lock_guard<std::mutex> g(gate.m);
    made = gate.steps;
  }
  EXPECT_EQ(made, 128);
  gate.Open();
  writer.join();
  adbtest::WaitForDeliveries();
  std::lock_guard<std::mutex> g(gate.m);
  EXPECT_EQ(gate.entered, 1 + kFirst + kSecond);
  g_gate = nullptr;
}

// Told on the changing thread: a call of its own on the batch before it lets it go.
std::atomic<long> g_returned{0};
void ReadingCallback(IAdbNotificationHolder* holder) {
  int count = 0;
  EXPECT_EQ(holder->Count(&count), S_OK);
  holder->Release();
  ++g_returned;
}

// A writer at the bound of one request's queue waits once the batches it delivers
// itself are told, never inside one of their callbacks: a call that such a callback
// makes (here, reading its batch) returns at once, so the other requests' callbacks
// this thread owns do not wait behind a queue that another thread delivers.
TEST_F(NotifyTest, AWriterAtTheBoundWaitsAfterTheCallbacksItDeliversNotInsideThem) {
  Gate gate;
  g_gate = &gate;
  g_returned = 0;
  Bstr gated, reading;
  ASSERT_EQ(notifier_->Register(GatedCallback, gated.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(ReadingCallback, reading.Out()), S_OK);
  Watch(other_.Get(), "o", gated);
  Watch(rec_.Get(), "g", gated);
  Watch(rec_.Get(), "r", reading);
  // A worker owns the gated request's queue: its callback waits at the gate.
  IAdbRecord* other = other_.Get();
  std::thread worker([other] { EXPECT_EQ(other->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); });
  gate.WaitFor([](Gate& g) { return g.entered > 0; });
  // This thread's changes wait there; the reading request's are told here, one a call.
  constexpr long kChanges = 257;  // the last one above the bound of one writer
  long toldWhenWaiting = -1;
  std::thread opener([&gate, &toldWhenWaiting] {
    adbtest::WaitUntilWritersWait(1);
    toldWhenWaiting = g_returned.load();
    gate.Open();
  });
  for (long i = 0; i < kChanges; ++i) ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
  opener.join();
  worker.join();
  EXPECT_EQ(toldWhenWaiting, kChanges);
  adbtest::WaitForDeliveries();
  EXPECT_EQ(g_returned.load(), kChanges);
  {
    std::lock_guard<std::mutex> g(gate.m);
    EXPECT_EQ(gate.entered, 1 + kChanges);
  }
  ASSERT_EQ(notifier_->Unregister(gated), S_OK);
  ASSERT_EQ(notifier_->Unregister(reading), S_OK);
  g_gate = nullptr;
}

// A thread whose batches are left to a delivery thread that cannot be started (the
// system's thread limit, no memory) delivers them itself: a worker's callback waits
// while another writer's changes land behind it, and the worker, once its callback
// has returned, tells them on its own thread before its call returns, unless the
// writer waits at the bound: then the writer takes them over, and the worker's call
// tells nothing of what others write. Every change is told once.
TEST_F(NotifyTest, BatchesThatNoDeliveryThreadCanTakeAreToldByTheThreadHandingThemOver) {
  struct Row {
    int failedStarts;  // -1: every start
    long changes;      // changes made while the worker's callback waits
    long toldByWorker;  // of them, those that the worker's call tells
  } rows[] = {{1, 1, 1}, {-1, 100, 100}, {-1, 400, 0}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.changes);
    FinishesInTime([&] {
      Gate gate;
      g_gate = &gate;
      Bstr cookie;
      if (notifier_->Register(GatedCallback, cookie.Out()) != S_OK) return false;
      Watch(rec_.Get(), "t", cookie);
      adbtest::FailDeliveryThreadStarts(row.failedStarts);
      IAdbRecord* rec = rec_.Get();
      std::thread worker([rec] { rec->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()); });
      gate.WaitFor([](Gate& g) { return g.entered > 0; });
      {
        std::lock_guard<std::mutex> g(gate.m);
        gate.counted = worker.get_id();
      }
      bool changed = true;
      const long n = row.changes;
      std::thread writer([&gate, &changed, rec, n] {
        for (long i = 0; i < n; ++i) changed = rec->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()) == S_OK && changed;
        gate.Step();
      });
      if (n > static_cast<long>(256)) adbtest::WaitUntilWritersWait(1);
      if (n <= static_cast<long>(256)) gate.WaitFor([](Gate& g) { return g.steps > 0; });
      gate.Open();
      worker.join();
      writer.join();
      long toldByWorker = 0;
      {
        std::lock_guard<std::mutex> g(gate.m);
        toldByWorker = gate.enteredOnCounted;
      }
      // Changes made next are told as ever.
      for (int i = 0; i < 5; ++i) changed = rec->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()) == S_OK && changed;
      adbtest::WaitForDeliveries();
      std::lock_guard<std::mutex> g(gate.m);
      return changed && toldByWorker == row.toldByWorker && gate.entered == 1 + n + 5;
    });
  }
}

// The tests' wait for deliveries waits for a batch that another thread is to deliver:
// a worker's callback, told of its own change, is still running when this thread's
// change lands behind it, and goes on only once this thread waits. Both are told
// when the wait returns.
struct WorkerHandshake {
  std::mutex m;
  std::condition_variable changed;
  bool entered = false;
  bool mainChanged = false;
};
WorkerHandshake* g_worker = nullptr;

void WorkerCallback(IAdbNotificationHolder* holder) {
  Callback(holder);
  WorkerHandshake& w = *g_worker;
  {
    std::unique_lock<std::mutex> lk(w.m);
    if (w.entered) return;  // the second batch
    w.entered = true;
    w.changed.notify_all();
    w.changed.wait(lk, [&] { return w.mainChanged; });
  }
  adbtest::WaitUntilAThreadWaitsForDeliveries();
}

TEST_F(NotifyTest, TheTestsWaitWaitsForABatchThatAnotherThreadDelivers) {
  FinishesInTime([this] {
    WorkerHandshake w;
    g_worker = &w;
    Bstr cookie;
    if (notifier_->Register(WorkerCallback, cookie.Out()) != S_OK) return false;
    Watch(rec_.Get(), "t", cookie);
    IAdbRecord* rec = rec_.Get();
    std::thread worker([rec] { rec->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()); });
    {
      std::unique_lock<std::mutex> lk(w.m);
      w.changed.wait(lk, [&] { return w.entered; });
    }
    const bool changed = rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()) == S_OK;  // returns at once
    {
      std::lock_guard<std::mutex> g(w.m);
      w.mainChanged = true;
      w.changed.notify_all();
    }
    adbtest::WaitForDeliveries();
    std::size_t told = 0;
    {
      std::lock_guard<std::mutex> g(g_lock);
      told = g_batches.size();
    }
    worker.join();
    notifier_->Unregister(cookie);
    g_worker = nullptr;
    return changed && told == 2;
  });
}

// A writer that holds a lock of its own around its changes, and notes it for the
// database, runs ahead of the bound of a queue whose callback waits for that lock on
// the database's own thread: the callback cannot go on before the writer lets the
// lock go, so a wait for it would last for ever. Every change is told once after.
struct LockedWriter {
  std::mutex lock;  // the writer's own, taken by the callback
  std::mutex m;
  std::condition_variable changed;
  bool entered = false;
  long told = 0;
};
LockedWriter* g_locked = nullptr;

void TakesTheWritersLock(IAdbNotificationHolder* holder) {
  LockedWriter& w = *g_locked;
  {
    std::lock_guard<std::mutex> g(w.m);
    w.entered = true;
    w.changed.notify_all();
  }
  std::lock_guard<std::mutex> g(w.lock);
  int n = 0;
  holder->Count(&n);
  holder->Release();
  std::lock_guard<std::mutex> g2(w.m);
  w.told += n;
}

TEST_F(NotifyTest, AWriterHoldingAClientLockIsNotHeldAtTheBound) {
  FinishesInTime([this] {
    LockedWriter w;
    g_locked = &w;
    Bstr cookie;
    if (notifier_->Register(TakesTheWritersLock, cookie.Out()) != S_OK) return false;
    Watch(rec_.Get(), "t", cookie);
    adbtest::SetDeliveryOnOtherThread(true);
    constexpr long kChanges = 3 * 256;
    bool changed = true;
    {
      std::lock_guard<std::mutex> g(w.lock);
      ComClientLockNote noted;
      changed = rec_->SetValue(Bstr(kNotifyAttr), Var::I4(0).Get()) == S_OK;
      {
        std::unique_lock<std::mutex> lk(w.m);
        w.changed.wait(lk, [&] { return w.entered; });
      }
      for (long i = 1; i < kChanges; ++i) {
        changed = rec_->SetValue(Bstr(kNotifyAttr), Var::I4(static_cast<int>(i)).Get()) == S_OK && changed;
      }
    }
    adbtest::WaitForDeliveries();
    notifier_->Unregister(cookie);
    std::lock_guard<std::mutex> g(w.m);
    return changed && w.told == kChanges;
  });
}

// A request whose callback, told of a change of "r0", starts a thread that makes one
// change to "rx", a record the request watches too, and joins it; other threads
// write records of their own that it watches ("o"). A thread started so is counted
// as a writer of its own, for its life only: a later one, on the stack of one that
// has ended or on a stack never used before, inherits no count, so its one change
// never waits at the bound for the batches queued behind the callback joining it.
struct JoinedWriters {
  IAdbRecord* rx = nullptr;
  bool freshStacks = false;
  // Stacks taken in turn, so that threads started close together never share one.
  static constexpr std::size_t kStacks = 32;
  static constexpr std::size_t kStackBytes = 1 << 20;
  std::vector<std::unique_ptr<char[]>> stacks;
  std::size_t nextStack = 0;
  std::atomic<long> r0Told{0}, rxTold{0}, othersTold{0};
  std::atomic<bool> started{true};  // every thread started and changed rx
};
JoinedWriters* g_joined = nullptr;

// The tag of a batch's first notification.
std::string FirstTag(IAdbNotificationHolder* holder) {
  SAFEARRAY* sa = nullptr;
  std::string tag;
  if (holder->Notifications(&sa) != S_OK) return tag;
  LONG first = 0;
  IUnknown* item = nullptr;
  if (SafeArrayGetElement(sa, &first, &item) == S_OK) {
    IAdbNotification* n = nullptr;
    item->QueryInterface(IID_IAdbNotification, reinterpret_cast<void**>(&n));
    item->Release();
    VARIANT v;
    n->Tag(&v);
    if (v.vt == VT_BSTR) tag = ComNarrowFromWide(v.bstrVal, SysStringLen(v.bstrVal));
    VariantClear(&v);
    n->Release();
  }
  SafeArrayDestroy(sa);
  return tag;
}

void* ChangeRx(void* rx) {
  if (static_cast<IAdbRecord*>(rx)->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()) != S_OK) {
    g_joined->started = false;
  }
  return nullptr;
}

void JoinsAWriter(IAdbNotificationHolder* holder) {
  JoinedWriters& j = *g_joined;
  const std::string tag = FirstTag(holder);
  holder->Release();
  if (tag == "rx") ++j.rxTold;
  if (tag == "o") ++j.othersTold;
  if (tag != "r0") return;
  ++j.r0Told;
  if (!j.freshStacks) {
    std::thread([&j] { ChangeRx(j.rx); }).join();
    return;
  }
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstack(&attr, j.stacks[j.nextStack++ % JoinedWriters::kStacks].get(), JoinedWriters::kStackBytes);
  pthread_t thread;
  if (pthread_create(&thread, &attr, ChangeRx, j.rx) == 0) {
    pthread_join(thread, nullptr);
  } else {
    j.started = false;
  }
  pthread_attr_destroy(&attr);
}

TEST_F(NotifyTest, ACallbackJoiningAThreadThatMakesOneChangeEndsHoweverManyWrite) {
  // Made by this thread back to back: with a writer's count outliving its thread, the
  // pattern hung from some 140 changes on (some 40 on fresh stacks).
  constexpr long kChanges = 500;
  for (const bool fresh : {false, true}) {
    for (const int others : {0, 4, 16}) {
      SCOPED_TRACE(std::string(fresh ? "fresh" : "reused") + " stacks, " + std::to_string(others) + " other writers");
      FinishesInTime([&] {
        JoinedWriters j;
        j.rx = other_.Get();
        j.freshStacks = fresh;
        if (fresh) {
          for (std::size_t i = 0; i < JoinedWriters::kStacks; ++i) {
            j.stacks.emplace_back(new char[JoinedWriters::kStackBytes]);  // not written ahead
          }
        }
        g_joined = &j;
        Bstr cookie;
        if (notifier_->Register(JoinsAWriter, cookie.Out()) != S_OK) return false;
        Watch(rec_.Get(), "r0", cookie);
        Watch(other_.Get(), "rx", cookie);
        std::vector<Ptr<IAdbRecord>> records(static_cast<std::size_t>(others));
        for (Ptr<IAdbRecord>& r : records) {
          if (top_->CreateRecord(Bstr(kNotifyClass), r.Out()) != S_OK) return false;
          Watch(r.Get(), "o", cookie);
        }
        std::atomic<bool> stop{false};
        std::atomic<long> othersMade{0};
        std::vector<std::thread> writers;
        for (Ptr<IAdbRecord>& r : records) {
          IAdbRecord* own = r.Get();
          writers.emplace_back([own, &stop, &othersMade] {
            while (!stop.load()) {
              if (own->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()) == S_OK) ++othersMade;
            }
          });
        }
        bool changed = true;
        for (long i = 0; i < kChanges; ++i) {
          changed = rec_->SetValue(Bstr(kNotifyAttr), Var::I4(static_cast<int>(i)).Get()) == S_OK && changed;
        }
        stop = true;
        for (std::thread& w : writers) w.join();
        // Every change made so far told, and so every callback told of r0 returned:
        // the changes of rx that their threads made are told next.
        adbtest::WaitForDeliveries();
        adbtest::WaitForDeliveries();
        const bool ok = changed && j.started && notifier_->Unregister(cookie) == S_OK;
        g_joined = nullptr;
        return ok && j.r0Told == kChanges && j.rxTold == kChanges && j.othersTold == othersMade;
      });
    }
  }
}

// Sixteen threads each write a record of their own that one request watches, its
// callback slower than they (1 ms): each is counted apart and waits for its own
// batches only, so over a fixed number of callbacks each makes about as many changes
// as another, however the threads are scheduled, and every change is told once. The
// count starts once the queue has turned over (the writers that came first may have
// had larger shares waiting than the sixteenth: 256 × (1 + 1/2 + … + 1/16) at most).
struct FairWriters {
  static constexpr std::size_t kWriters = 16;
  static constexpr long kTurnOver = 1024;  // callbacks before the count starts
  static constexpr long kRounds = 640;     // callbacks counted
  std::atomic<long> made[kWriters] = {};
  long madeAtStart[kWriters] = {};  // written by the callback at kTurnOver, read after the writers stop
  std::map<std::string, long> told;  // under g_lock
  std::atomic<long> rounds{0};
  std::atomic<bool> stop{false};
};
FairWriters* g_fair = nullptr;

void SlowCallback(IAdbNotificationHolder* holder) {
  FairWriters& f = *g_fair;
  const std::string tag = FirstTag(holder);
  holder->Release();
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard<std::mutex> g(g_lock);
    ++f.told[tag];
  }
  const long round = ++f.rounds;
  if (round == FairWriters::kTurnOver) {
    std::lock_guard<std::mutex> g(g_lock);
    for (std::size_t k = 0; k < FairWriters::kWriters; ++k) f.madeAtStart[k] = f.made[k].load();
  }
  if (round >= FairWriters::kTurnOver + FairWriters::kRounds) f.stop = true;
}

TEST_F(NotifyTest, WritersAtTheBoundEachMakeAboutAsManyChanges) {
  FairWriters fair;
  g_fair = &fair;
  Bstr cookie;
  ASSERT_EQ(notifier_->Register(SlowCallback, cookie.Out()), S_OK);
  std::vector<Ptr<IAdbRecord>> records(FairWriters::kWriters);
  for (std::size_t k = 0; k < records.size(); ++k) {
    ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), records[k].Out()), S_OK);
    Watch(records[k].Get(), std::to_string(k).c_str(), cookie);
  }
  std::vector<std::thread> writers;
  for (std::size_t k = 0; k < records.size(); ++k) {
    writers.emplace_back([&, k] {
      while (!fair.stop.load()) {
        EXPECT_EQ(records[k]->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
        ++fair.made[k];
      }
    });
  }
  for (std::thread& w : writers) w.join();
  adbtest::WaitForDeliveries();
  ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
  g_fair = nullptr;
  std::lock_guard<std::mutex> g(g_lock);
  std::vector<long> counted;
  for (std::size_t k = 0; k < records.size(); ++k) {
    EXPECT_EQ(fair.told[std::to_string(k)], fair.made[k].load()) << k;
    counted.push_back(fair.made[k].load() - fair.madeAtStart[k]);
  }
  const auto [fewest, most] = std::minmax_element(counted.begin(), counted.end());
  EXPECT_GE(*fewest * 4, *most) << "fewest " << *fewest << ", most " << *most;
}

// Requests each stalled by a worker whose change to a record of the request's own is
// being told (its callback waits at the request's gate), all watching the record one
// writer changes in a loop: the writer's batches wait in each of them. The callbacks
// count what each request is told, by the request's number in the tag.
struct StalledRequests {
  std::vector<std::unique_ptr<Gate>> gates;  // by request
  std::mutex m;
  std::condition_variable changed;
  std::vector<long> told;  // by request: the writer's batches told
  long started = 0;        // the writer's changes begun
};
StalledRequests* g_stalled = nullptr;

void StalledCallback(IAdbNotificationHolder* holder) {
  StalledRequests& s = *g_stalled;
  const std::string tag = FirstTag(holder);  // "o<k>": the worker's change; "x<k>": the writer's
  holder->Release();
  const std::size_t k = static_cast<std::size_t>(std::stoi(tag.substr(1)));
  if (tag[0] == 'o') {
    s.gates[k]->Enter();
    return;
  }
  std::lock_guard<std::mutex> g(s.m);
  ++s.told[k];
  s.changed.notify_all();
}

// However many requests watch the record a writer changes, its batches waiting in
// each stay within its share and one more: the requests stalled, the writer waits
// once it has 257 of its own in each, and the requests but the last are let go one
// after another (each told all the writer's changes, the writer waiting again):
// the last holds 257 still. (A writer that waited only for the queue where it had
// the most of its own gained one past its share in each queue it did not wait for:
// 258 for two requests, 261 for five.)
TEST_F(NotifyTest, AWritersBatchesStayWithinItsShareInEveryRequestThatWatchesItsRecord) {
  for (const std::size_t requests : {std::size_t{2}, std::size_t{3}, std::size_t{5}}) {
    SCOPED_TRACE(std::to_string(requests) + " requests");
    StalledRequests s;
    s.told.assign(requests, 0);
    g_stalled = &s;
    std::vector<Bstr> cookies(requests);
    std::vector<Ptr<IAdbRecord>> own(requests);
    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < requests; ++k) {
      s.gates.push_back(std::make_unique<Gate>());
      ASSERT_EQ(notifier_->Register(StalledCallback, cookies[k].Out()), S_OK);
      ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), own[k].Out()), S_OK);
      Watch(own[k].Get(), ("o" + std::to_string(k)).c_str(), cookies[k]);
      Watch(rec_.Get(), ("x" + std::to_string(k)).c_str(), cookies[k]);
      IAdbRecord* r = own[k].Get();
      workers.emplace_back([r] { EXPECT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); });
      s.gates[k]->WaitFor([](Gate& g) { return g.entered > 0; });
    }
    std::atomic<bool> stop{false};
    IAdbRecord* record = rec_.Get();
    std::thread writer([&s, &stop, record] {
      while (!stop.load()) {
        {
          std::lock_guard<std::mutex> g(s.m);
          ++s.started;
        }
        EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
      }
    });
    adbtest::WaitUntilWritersWait(1);
    const std::size_t last = requests - 1;
    for (std::size_t k = 0; k < last; ++k) {
      s.gates[k]->Open();
      {
        std::unique_lock<std::mutex> lk(s.m);
        s.changed.wait(lk, [&] {
          for (std::size_t j = 0; j <= k; ++j) {
            if (s.told[j] != s.started) return false;
          }
          return true;
        });
      }
      adbtest::WaitUntilWritersWait(1);
    }
    long waitingInLast = 0;
    {
      std::lock_guard<std::mutex> g(s.m);
      waitingInLast = s.started - s.told[last];
    }
    EXPECT_EQ(waitingInLast, 257);
    stop = true;
    s.gates[last]->Open();
    writer.join();
    for (std::thread& w : workers) w.join();
    adbtest::WaitForDeliveries();
    {
      std::lock_guard<std::mutex> g(s.m);
      for (std::size_t k = 0; k < requests; ++k) EXPECT_EQ(s.told[k], s.started) << k;
    }
    for (Bstr& c : cookies) ASSERT_EQ(notifier_->Unregister(c), S_OK);
    g_stalled = nullptr;
  }
}

// A writer whose every outermost call makes several changes of the record that one or
// three requests watch (a rule's action at the start of each call makes `nested` more)
// while the callbacks are let go one at a time, once it has first waited at the bound.
// The wait at the end of a call counts every batch the call queued past the writer's
// share, so each call starts with at most its share of its own in each queue (256,
// writing alone), and a queue holds at most that share and the batches of one call,
// however many calls it makes; every change is told once. (A wait that ended once half
// the share was taken would let each call of 201 changes leave about 70 more: the
// queue would grow without limit.)
struct PacedRequests {
  std::mutex m;
  std::condition_variable changed;
  long permits = 0;  // callbacks that may go on (but the writer's own)
  bool done = false;
  bool writerDone = false;
  long entered = 0;        // the workers' callbacks begun
  std::vector<long> told;  // by request: the writer's batches told
};
PacedRequests* g_paced = nullptr;
thread_local bool t_pacedWriter = false;  // the thread is the writer
thread_local bool t_inRuleAction = false;

void PacedCallback(IAdbNotificationHolder* holder) {
  PacedRequests& p = *g_paced;
  const std::string tag = FirstTag(holder);  // "o<k>": a worker's change; "x<k>": the writer's
  holder->Release();
  std::unique_lock<std::mutex> lk(p.m);
  if (tag[0] == 'o') {
    ++p.entered;
    p.changed.notify_all();
  }
  // A queue the writer found empty is its own to tell, at the end of its call.
  if (!t_pacedWriter) {
    p.changed.wait(lk, [&] { return p.permits > 0 || p.done; });
    if (p.permits > 0) --p.permits;
  }
  if (tag[0] == 'x') ++p.told[static_cast<std::size_t>(std::stoi(tag.substr(1)))];
  p.changed.notify_all();
}

TEST_F(NotifyTest, AWriterWhoseCallsEachMakeSeveralChangesStartsEachCallWithinItsShare) {
  struct Row {
    std::size_t requests;
    long nested;  // changes the rule's action makes inside each of the writer's calls
  } rows[] = {{1, 4}, {3, 4}, {1, 200}, {3, 200}, {1, 600}};
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.requests) + " requests, " + std::to_string(row.nested) + " nested changes");
    PacedRequests p;
    p.told.assign(row.requests, 0);
    g_paced = &p;
    std::vector<Bstr> cookies(row.requests);
    std::vector<Ptr<IAdbRecord>> own(row.requests);
    for (std::size_t k = 0; k < row.requests; ++k) {
      ASSERT_EQ(notifier_->Register(PacedCallback, cookies[k].Out()), S_OK);
      ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), own[k].Out()), S_OK);
      Watch(own[k].Get(), ("o" + std::to_string(k)).c_str(), cookies[k]);
      Watch(rec_.Get(), ("x" + std::to_string(k)).c_str(), cookies[k]);
    }
    // Each request's queue is a worker's, whose callback waits for the first callback
    // let go, and then leaves the rest to the delivery thread.
    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < row.requests; ++k) {
      IAdbRecord* r = own[k].Get();
      workers.emplace_back([r] { EXPECT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); });
    }
    {
      std::unique_lock<std::mutex> lk(p.m);
      p.changed.wait(lk, [&] { return p.entered == static_cast<long>(row.requests); });
    }
    IAdbRecord* record = rec_.Get();
    // In all the queues: as each of the writer's calls starts (the database locked,
    // nothing taken out meanwhile), and the most once a call has queued its batches.
    std::vector<std::size_t> atStart;
    std::size_t most = 0;
    adbtest::ActAtSlot(Iface::Record, 12, [&] {
      if (!t_pacedWriter || t_inRuleAction) return;
      t_inRuleAction = true;
      atStart.push_back(adbtest::TableSizes().queued);
      for (long i = 0; i < row.nested; ++i) EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), S_OK);
      most = std::max(most, adbtest::TableSizes().queued + row.requests);  // and the call's own change
      t_inRuleAction = false;
    });
    const long calls = 8 + 4 * 256 / (1 + row.nested);  // the bound met several times
    std::thread writer([&] {
      t_pacedWriter = true;
      for (long i = 0; i < calls; ++i) EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
      std::lock_guard<std::mutex> g(p.m);
      p.writerDone = true;
      p.changed.notify_all();
    });
    adbtest::WaitUntilWritersWait(1);
    {
      std::unique_lock<std::mutex> lk(p.m);
      while (!p.writerDone) {
        ++p.permits;
        p.changed.notify_all();
        p.changed.wait(lk, [&] { return p.permits == 0 || p.writerDone; });
      }
      p.done = true;
      p.changed.notify_all();
    }
    writer.join();
    adbtest::ClearFailures();
    for (std::thread& w : workers) w.join();
    adbtest::WaitForDeliveries();
    const std::size_t shares = 256 * row.requests;
    const std::size_t oneCall = static_cast<std::size_t>(1 + row.nested) * row.requests;
    ASSERT_EQ(atStart.size(), static_cast<std::size_t>(calls));
    EXPECT_LE(*std::max_element(atStart.begin(), atStart.end()), shares);
    EXPECT_GT(most, shares);  // the bound was met
    EXPECT_LE(most, shares + oneCall);
    {
      std::lock_guard<std::mutex> g(p.m);
      for (std::size_t k = 0; k < row.requests; ++k) EXPECT_EQ(p.told[k], calls * (1 + row.nested)) << k;
    }
    for (Bstr& c : cookies) ASSERT_EQ(notifier_->Unregister(c), S_OK);
    g_paced = nullptr;
  }
}

// One or three writers whose every outermost call makes `changes` changes of the
// record that one or two requests watch (a rule's action at the start of each call
// makes all but the call's own), every batch told on the database's own thread, as the
// mode that asks for it does. A call that finds a queue unowned claims it and hands it
// to that thread at its end: the writer's first call, and, when it writes alone, each
// call that follows its wait for the queues to drain (after every second call). The
// first callback waits until every writer waits at the bound. The batches are counted
// from outside: each writer's changes made, and each request's callbacks, which tell
// the changes in the order made (the database is locked from a call's start to its
// end, so one call's changes follow one another, and nothing is taken out of a queue
// meanwhile). At the start of each call a writer has at most its share of 256 of its
// own waiting in each queue, at its end (its high-water mark) at most that and the
// call's changes; all writers' batches in a queue stay under 256 × (1 + 1/2 + … + 1/n)
// + 2n, and c − 1 more for each writer whose calls make c changes; every change is
// told once.
struct CountedWriters {
  static constexpr std::size_t kMaxRequests = 2;
  static constexpr std::size_t kMaxWriters = 3;
  std::size_t requests = 0;
  long changes = 0;                // a call's
  std::vector<std::size_t> order;  // the writer of each change, in the order made (room for all)
  // Under the database's lock (the writers' rule action):
  long madeAll = 0;
  long made[kMaxWriters] = {};
  long mostAtStart[kMaxWriters] = {};  // the most of its own waiting in a queue as a call starts
  long mostAtEnd[kMaxWriters] = {};    // and as it ends
  long mostInAQueue = 0;               // all writers' batches waiting in one queue, the most
  // By the callbacks (one at a time for each request):
  std::atomic<long> next[kMaxRequests] = {};
  std::atomic<long> told[kMaxRequests][kMaxWriters] = {};
  std::atomic<long> entered[kMaxRequests] = {};  // counted after the two above
  std::atomic<bool> gated{false};
  Gate gate;
};
CountedWriters* g_writersCounted = nullptr;
thread_local int t_countedWriter = -1;  // the writer the thread is, -1: none

template <std::size_t R>
void CountedCallback(IAdbNotificationHolder* holder) {
  CountedWriters& c = *g_writersCounted;
  // Counted before any call of the database: the writer's count in its rule action,
  // with the database locked, waits for a batch taken out to reach this point.
  const long k = c.next[R].fetch_add(1);
  ++c.told[R][c.order[static_cast<std::size_t>(k)]];
  c.entered[R].fetch_add(1);
  if (!c.gated.exchange(true)) c.gate.Enter();
  holder->Release();
}
constexpr AdbComInterfaces::AdbNotifyCallback kCountedCallbacks[CountedWriters::kMaxRequests] = {
    CountedCallback<0>, CountedCallback<1>};

TEST_F(NotifyTest, AWritersCallsThatClaimAQueueForTheDeliveryThreadStayWithinTheirShare) {
  constexpr long kShare = 256;
  struct Row {
    long changes;
    std::size_t requests;
    std::size_t writers;
  };
  std::vector<Row> rows;
  for (long changes : {1L, 5L, 50L, 300L, 1000L}) {  // 0, 4, 49, 299 and 999 nested in a call
    for (std::size_t requests : {std::size_t{1}, std::size_t{2}}) {
      for (std::size_t writers : {std::size_t{1}, std::size_t{3}}) rows.push_back({changes, requests, writers});
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.changes) + " changes a call, " + std::to_string(row.requests) + " requests, " +
                 std::to_string(row.writers) + " writers");
    CountedWriters c;
    c.requests = row.requests;
    c.changes = row.changes;
    // Enough calls to go past the bound twice over, three at least.
    const long calls = std::max(3L, 2 * (kShare + row.changes) / row.changes);
    c.order.assign(static_cast<std::size_t>(calls * row.changes) * row.writers, 0);
    g_writersCounted = &c;
    std::vector<Bstr> cookies(row.requests);
    for (std::size_t r = 0; r < row.requests; ++r) {
      ASSERT_EQ(notifier_->Register(kCountedCallbacks[r], cookies[r].Out()), S_OK);
      Watch(rec_.Get(), "x", cookies[r]);
    }
    adbtest::SetDeliveryOnOtherThread(true);
    IAdbRecord* record = rec_.Get();
    thread_local bool inAction = false;
    adbtest::ActAtSlot(Iface::Record, 12, [&c, record] {
      if (t_countedWriter < 0 || inAction) return;
      inAction = true;
      const auto w = static_cast<std::size_t>(t_countedWriter);
      // A batch taken out of its queue counts as waiting here until its callback has
      // it: one more than the database counts. Where that could raise a most, the
      // count waits until every batch taken out has reached its callback, as the
      // database's own count of what waits tells (none is taken out meanwhile: the
      // database is locked).
      bool raises = false;
      for (std::size_t r = 0; r < c.requests; ++r) {
        const long own = c.made[w] - c.told[r][w].load();
        raises = raises || own > c.mostAtStart[w] || own + c.changes > c.mostAtEnd[w] ||
                 c.madeAll - c.entered[r].load() + c.changes > c.mostInAQueue;
      }
      const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (raises) {
        long entered = 0;
        for (std::size_t r = 0; r < c.requests; ++r) entered += c.entered[r].load();
        const long waiting = c.madeAll * static_cast<long>(c.requests) - entered;
        if (waiting == static_cast<long>(adbtest::TableSizes().queued)) break;
        if (std::chrono::steady_clock::now() > giveUp) {
          ADD_FAILURE() << "the callbacks counted " << waiting << " waiting, the database "
                        << adbtest::TableSizes().queued;
          break;
        }
        std::this_thread::yield();
      }
      for (std::size_t r = 0; r < c.requests; ++r) {
        c.mostAtStart[w] = std::max(c.mostAtStart[w], c.made[w] - c.told[r][w].load());
      }
      for (long i = 0; i < c.changes; ++i) c.order[static_cast<std::size_t>(c.madeAll + i)] = w;
      c.made[w] += c.changes;
      c.madeAll += c.changes;
      for (long i = 1; i < c.changes; ++i) EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), S_OK);
      // The call's own change (counted above) is made next, and nothing is taken out
      // before the call ends: these are the counts at its end.
      for (std::size_t r = 0; r < c.requests; ++r) {
        c.mostAtEnd[w] = std::max(c.mostAtEnd[w], c.made[w] - c.told[r][w].load());
        c.mostInAQueue = std::max(c.mostInAQueue, c.madeAll - c.entered[r].load());
      }
      inAction = false;
    });
    std::vector<std::thread> writers;
    for (std::size_t w = 0; w < row.writers; ++w) {
      writers.emplace_back([&c, record, w, calls] {
        t_countedWriter = static_cast<int>(w);
        for (long i = 0; i < calls; ++i) {
          EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
          bool open = false;
          {
            std::lock_guard<std::mutex> g(c.gate.m);
            open = c.gate.open;
          }
          if (open && i % 2 == 1) adbtest::WaitForDeliveries();
        }
        t_countedWriter = -1;
      });
    }
    adbtest::WaitUntilWritersWait(static_cast<int>(row.writers));
    c.gate.Open();
    for (std::thread& t : writers) t.join();
    adbtest::WaitForDeliveries();
    adbtest::ClearFailures();
    adbtest::SetDeliveryOnOtherThread(false);
    double harmonic = 0;
    for (std::size_t k = 1; k <= row.writers; ++k) harmonic += 1.0 / static_cast<double>(k);
    const auto n = static_cast<long>(row.writers);
    const double inAQueue = kShare * harmonic + 2.0 * n + static_cast<double>(n * (row.changes - 1));
    long mostOfAWriter = 0;
    for (std::size_t w = 0; w < row.writers; ++w) {
      SCOPED_TRACE("writer " + std::to_string(w));
      EXPECT_LE(c.mostAtStart[w], kShare);
      EXPECT_LE(c.mostAtEnd[w], kShare + row.changes);
      mostOfAWriter = std::max(mostOfAWriter, c.mostAtEnd[w]);
      EXPECT_EQ(c.made[w], calls * row.changes);
      for (std::size_t r = 0; r < row.requests; ++r) EXPECT_EQ(c.told[r][w].load(), c.made[w]) << "request " << r;
    }
    EXPECT_GT(mostOfAWriter, kShare / n);  // the bound was met
    EXPECT_LT(static_cast<double>(c.mostInAQueue), inAQueue);
    for (Bstr& cookie : cookies) ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
    g_writersCounted = nullptr;
  }
}

// A writer whose calls each make 300 changes (a rule's action makes 299 inside each)
// and claim the queue for the database's own thread, as the mode that delivers every
// batch there has them, waits at the bound for the batches it handed over; it waits for
// no thread that is not running and not for a request that goes: with no delivery
// thread to be started, the writers tell the batches themselves (one writer, or two
// taking turns, one held at the bound); with the callbacks held up, releasing the
// request ends the writer's wait before the callback running returns. Every change
// that stays watched is told once.
thread_local bool t_claimingWriter = false;

TEST_F(NotifyTest, AWriterHeldAtTheBoundOfAQueueItClaimedWaitsForNoThreadNotRunningNorForAReleasedRequest) {
  constexpr long kNested = 299;
  constexpr long kCalls = 4;
  IAdbRecord* record = rec_.Get();
  auto nested = [record] {
    thread_local bool inAction = false;
    if (!t_claimingWriter || inAction) return;
    inAction = true;
    for (long i = 0; i < kNested; ++i) EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), S_OK);
    inAction = false;
  };
  auto write = [record] {
    t_claimingWriter = true;
    bool changed = true;
    for (long i = 0; i < kCalls; ++i) {
      changed = record->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()) == S_OK && changed;
    }
    t_claimingWriter = false;
    return changed;
  };
  for (int writers : {1, 2}) {
    SCOPED_TRACE(std::to_string(writers) + " writers, no delivery thread");
    FinishesInTime([&] {
      g_counted = 0;
      Bstr cookie;
      if (notifier_->Register(CountOnly, cookie.Out()) != S_OK) return false;
      Watch(rec_.Get(), "t", cookie);
      adbtest::SetDeliveryOnOtherThread(true);
      adbtest::FailDeliveryThreadStarts(-1);
      adbtest::ActAtSlot(Iface::Record, 12, nested);
      std::atomic<bool> changed{true};
      std::vector<std::thread> threads;
      for (int w = 0; w < writers; ++w) {
        threads.emplace_back([&] {
          if (!write()) changed = false;
        });
      }
      for (std::thread& t : threads) t.join();
      adbtest::WaitForDeliveries();
      return changed && g_counted == writers * kCalls * (1 + kNested);
    });
  }
  SCOPED_TRACE("the request released while the writer waits");
  FinishesInTime([&] {
    Gate gate;
    Bstr cookie;
    RegisterGated(gate, cookie);
    adbtest::SetDeliveryOnOtherThread(true);
    adbtest::ActAtSlot(Iface::Record, 12, nested);
    std::atomic<bool> changed{false};
    std::thread writer([&] { changed = write(); });
    adbtest::WaitUntilWritersWait(1);
    // The writer may reach its bound before the delivery thread takes its first
    // batch: the request is released once that batch's callback waits at the gate.
    gate.WaitFor([](Gate& g) { return g.entered > 0; });
    HRESULT released = E_FAIL;
    std::thread releaser([&] { released = notifier_->Unregister(cookie); });
    writer.join();  // not held up by the callback waiting at the gate
    gate.Open();
    releaser.join();
    std::lock_guard<std::mutex> g(gate.m);
    return changed && released == S_OK && gate.entered == 1;  // nothing told once the request went
  });
}

// A request stalled while many threads, eight at a time, each change its record once
// and end: its writers' table grows with them, and gives its room back once they are
// told, though the request's records are not changed again. The tables' sizes count
// the notifications waiting meanwhile.
TEST_F(NotifyTest, ARequestsWritersTableGivesItsRoomBackOnceItsBacklogIsTold) {
  Gate gate;
  Bstr cookie;
  ASSERT_NO_FATAL_FAILURE(RegisterGated(gate, cookie));
  IAdbRecord* other = other_.Get();
  std::thread worker([other] { EXPECT_EQ(other->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK); });
  gate.WaitFor([](Gate& g) { return g.entered > 0; });
  const std::size_t placesBefore = adbtest::TableSizes().writerPlaces;
  constexpr std::size_t kThreads = 400;
  constexpr std::size_t kAtOnce = 8;
  IAdbRecord* record = rec_.Get();
  for (std::size_t started = 0; started < kThreads; started += kAtOnce) {
    std::vector<std::thread> threads;
    for (std::size_t k = 0; k < kAtOnce; ++k) {
      threads.emplace_back([record] { EXPECT_EQ(record->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK); });
    }
    for (std::thread& t : threads) t.join();
  }
  const adbtest::Tables stalled = adbtest::TableSizes();
  EXPECT_EQ(stalled.queued, kThreads);  // each thread's one change, waiting
  EXPECT_GE(stalled.writerPlaces, 2 * kThreads);
  gate.Open();
  worker.join();
  adbtest::WaitForDeliveries();
  const adbtest::Tables told = adbtest::TableSizes();
  EXPECT_EQ(told.queued, 0u);
  EXPECT_LE(told.writerPlaces, placesBefore);
  {
    std::lock_guard<std::mutex> g(gate.m);
    EXPECT_EQ(gate.entered, static_cast<int>(1 + kThreads));
  }
  ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
  g_gate = nullptr;
}

// A caller let in at the start of a call that names a registration by its cookie
// ends that registration and frees the text of the cookie it sent: the call found
// the registration before it let anyone in and holds it to its end; it answers as if
// the registration had ended just after it, and leaves no watch.
TEST_F(NotifyTest, ARegistrationEndedByACallerLetInAtItsCallIsHeldToTheCallsEnd) {
  struct Row {
    const char* name;
    int slot;
    std::function<HRESULT(BSTR)> call;
  } rows[] = {
      {"AddNotify", 11,
       [&](BSTR c) {
         int result = -1;
         return notifier_->AddNotify(c, rec_.Get(), Var::Text("t").Get(), &result);
       }},
      {"Unregister", 10, [&](BSTR c) { return notifier_->Unregister(c); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Bstr registered;
    ASSERT_EQ(notifier_->Register(Callback, registered.Out()), S_OK);
    BSTR sent = SysAllocStringLen(registered.Get(), SysStringLen(registered.Get()));
    adbtest::ActAtSlot(Iface::Notifier, row.slot, [&] {
      EXPECT_EQ(notifier_->Unregister(registered), S_OK);
      SysFreeString(sent);
    }, 1);
    EXPECT_EQ(row.call(sent), S_OK);
    EXPECT_EQ(adbtest::Cookies(), std::vector<std::string>{cookie_.Narrow()});
    EXPECT_EQ(adbtest::TableSizes().watches, 0u);
  }
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, HeldChangesGoOutAsOneBatchAtTheLastPop) {
  Watch(rec_.Get(), "a");
  Watch(other_.Get(), "b");
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  EXPECT_EQ(adbtest::HoldDepth(top_.Get()), 2);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
  ASSERT_EQ(PathCall(rec_.Get(), kAppend, {Var(), Var::I4(1)}), S_OK);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 3);
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, 3);
  ASSERT_EQ(batches[0].items.size(), 3u);
  EXPECT_EQ(batches[0].items[0].tag, "a");
  EXPECT_EQ(batches[0].items[1].tag, "b");
  EXPECT_EQ(batches[0].items[2].description, "Append");
  EXPECT_EQ(notifier_->PopHold(), S_FALSE);
  EXPECT_EQ(adbtest::HoldDepth(top_.Get()), 0);
}

TEST_F(NotifyTest, HoldIsPerTopAndUnregisterDropsQueuedNotifications) {
  Ptr<IAdbManager> m(NewManager());
  Ptr<IAdbTop> second;
  ASSERT_EQ(m->OpenDatabase(Bstr("notify"), 0, second.Out()), S_OK);
  Ptr<IAdbNotifier> n2 = second.As<IAdbNotifier>(IID_IAdbNotifier);
  Bstr cookie2;
  ASSERT_EQ(n2->Register(Callback, cookie2.Out()), S_OK);
  Watch(rec_.Get(), "one");
  int result = 0;
  ASSERT_EQ(n2->AddNotify(cookie2, rec_.Get(), Var::Text("two"), &result), S_OK);
  EXPECT_EQ(notifier_->AddNotify(cookie2, rec_.Get(), Var::Text("x"), &result), E_INVALIDARG)
      << "a cookie of another top";

  ASSERT_EQ(n2->PushHold(), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].items.at(0).tag, "one");
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 1) << "the second top's one waits";
  ASSERT_EQ(n2->Unregister(cookie2), S_OK);
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
  ASSERT_EQ(n2->PopHold(), S_OK);
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, ReleasingTheTopEndsItsRegistrations) {
  Ptr<IAdbTop> second(NewDatabase("other"));
  Ptr<IAdbRecord> r;
  ASSERT_EQ(second->CreateRecord(Bstr(kNotifyClass), r.Out()), S_OK);
  {
    Ptr<IAdbNotifier> n2 = second.As<IAdbNotifier>(IID_IAdbNotifier);
    Bstr c;
    ASSERT_EQ(n2->Register(Callback, c.Out()), S_OK);
    int result = 0;
    ASSERT_EQ(n2->AddNotify(c, r.Get(), Var::Text("z"), &result), S_OK);
    ASSERT_EQ(n2->PushHold(), S_OK);
    ASSERT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  }
  EXPECT_EQ(adbtest::Cookies().size(), 2u);
  second.Reset();
  EXPECT_EQ(adbtest::Cookies().size(), 1u);
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
  ASSERT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
  EXPECT_TRUE(Take().empty());
}

TEST_F(NotifyTest, DeliveryOnTheDatabasesOwnThread) {
  Watch(rec_.Get(), "t");
  adbtest::SetDeliveryOnOtherThread(true);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(i).Get()), S_OK);
  auto batches = Take();
  ASSERT_EQ(batches.size(), 5u);
  for (const Batch& b : batches) {
    EXPECT_NE(b.thread, std::this_thread::get_id());
    EXPECT_EQ(b.thread, batches[0].thread);
    EXPECT_EQ(b.items.at(0).tag, "t");
  }
  // Held changes go out on that thread too.
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(9).Get()), S_OK);
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_NE(batches[0].thread, std::this_thread::get_id());
}

// Switches of recording made by the test's thread, each counted once it is made;
// and the deliveries whose reads of the batch ran with recording on throughout.
std::atomic<int> g_switches{0};
std::atomic<int> g_readWhileRecording{0};

// Callback, noting whether recording stayed on while it read the batch: on before
// and after, with no switch counted in between. A switch off and on again inside
// the window would have counted the switch off before the second check, and a switch
// off counted later leaves recording off at the second check.
void CallbackNotingRecording(IAdbNotificationHolder* holder) {
  const int switches = g_switches.load();
  const bool onBefore = adbtest::Recording();
  Callback(holder);
  if (onBefore && adbtest::Recording() && g_switches.load() == switches) ++g_readWhileRecording;
}

// The callbacks on the database's own thread call the database (each call reads the
// recording switch) while the test's thread switches recording on and off: the
// delivery thread records the reads of the batches delivered while it was on, and
// none of the others.
TEST_F(NotifyTest, RecordingSwitchedWhileTheDatabasesThreadDelivers) {
  Bstr cookie;
  ASSERT_EQ(notifier_->Register(CallbackNotingRecording, cookie.Out()), S_OK);
  Watch(rec_.Get(), "t", cookie);
  adbtest::SetDeliveryOnOtherThread(true);
  g_switches = 0;
  g_readWhileRecording = 0;
  auto switchRecording = [](bool on) {
    adbtest::SetRecording(on);
    ++g_switches;
  };
  constexpr int kChanges = 200;
  for (int i = 0; i < kChanges; ++i) {
    switchRecording(i % 2 == 0);
    ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(i).Get()), S_OK);
  }
  // And one change delivered with recording on from start to end.
  switchRecording(true);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(kChanges).Get()), S_OK);
  auto batches = Take();
  EXPECT_EQ(batches.size(), static_cast<size_t>(kChanges + 1));
  const size_t counts = adbtest::CallsOf(Iface::Holder, 7).size();
  ASSERT_GE(g_readWhileRecording.load(), 1);
  EXPECT_GE(counts, static_cast<size_t>(g_readWhileRecording.load()))
      << "a batch read while recording stayed on left no Count call in the log";
  EXPECT_LE(counts, static_cast<size_t>(kChanges + 1));
  ASSERT_EQ(notifier_->Unregister(cookie), S_OK);
}

TEST_F(NotifyTest, CraftedBatchesReachTheRegistrationAsMade) {
  adbtest::CraftedNotification a;
  a.record = other_.Get();
  a.tagText = "crafted";
  a.name = "NAME";
  a.guid = "{0C6EBA8B-F31B-45B7-8202-167C88E8869C}";
  a.type = AdbComInterfaces::AdbChangeCreate;
  a.location = 42;
  a.description = "made up";
  adbtest::CraftedNotification b;
  b.tagIsText = false;
  b.tagNumber = 77;
  b.hasChange = false;
  ASSERT_TRUE(adbtest::InjectBatch("", {a, b}, 5));
  auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, 5) << "the count can lie";
  ASSERT_EQ(batches[0].items.size(), 2u);
  const Seen& s = batches[0].items[0];
  EXPECT_EQ(s.record, adbtest::RecordGuid(other_.Get()));
  EXPECT_EQ(s.tag, "crafted");
  EXPECT_EQ(s.name, "NAME");
  EXPECT_EQ(s.guid.Data1, 0x0C6EBA8Bu);
  EXPECT_EQ(s.type, AdbComInterfaces::AdbChangeCreate);
  EXPECT_EQ(s.location, 42);
  EXPECT_EQ(s.description, "made up");
  EXPECT_EQ(batches[0].items[1].tag, "#77");
  EXPECT_FALSE(batches[0].items[1].hasChange);
  EXPECT_EQ(batches[0].items[1].record, "");

  EXPECT_FALSE(adbtest::InjectBatch("unknown", {a}));
  ASSERT_TRUE(adbtest::InjectBatch(cookie_.Narrow(), {}));
  batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].count, 0);
}

TEST_F(NotifyTest, ACallbackThatThrowsDoesNotReachTheChangingCall) {
  Bstr c;
  ASSERT_EQ(notifier_->Register(
                [](IAdbNotificationHolder* h) {
                  h->Release();
                  throw std::runtime_error("callback failed");
                },
                c.Out()),
            S_OK);
  int result = 0;
  ASSERT_EQ(notifier_->AddNotify(c, rec_.Get(), Var::Text("x"), &result), S_OK);
  for (bool other : {false, true}) {
    adbtest::SetDeliveryOnOtherThread(other);
    EXPECT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
    adbtest::WaitForDeliveries();
  }
  ASSERT_EQ(notifier_->Unregister(c), S_OK);
}


// A callback that ends the database's delivery thread on the batch it is given
// while g_endMode is set (after the test lets it go on): the thread ends itself
// (pthread_exit), waits for its cancellation, asks for its own cancellation and
// returns, or returns after the test asked for the cancellation while it ran (no
// cancellation point in the callback after the request in either). Otherwise it
// counts the batch.
enum EndMode { kCounts, kExits, kCancelled, kCancelsItselfAndReturns, kReturnsCancelled };
std::atomic<int> g_endMode{kCounts};
std::atomic<bool> g_endEntered{false}, g_endGo{false};
std::atomic<pthread_t> g_endThread{};
std::atomic<int> g_endCounted{0};
void EndingCallback(IAdbNotificationHolder* holder) {
  holder->Release();
  const int mode = g_endMode.exchange(kCounts);
  if (mode == kCounts) {
    ++g_endCounted;
    return;
  }
  g_endThread = pthread_self();
  g_endEntered = true;
  while (!g_endGo) std::this_thread::yield();
  if (mode == kExits) pthread_exit(nullptr);
  if (mode == kCancelsItselfAndReturns) {
    pthread_cancel(pthread_self());
    return;
  }
  if (mode == kCancelled) acptest::WaitForCancellation();
}

// A callback that ends the delivery thread (pthread_exit, or its cancellation, acted
// on in the callback or asked for there and acted on after it returned) with a batch
// queued behind it: that thread counts itself busy no more and a new one delivers
// the queue, so that waiting for the deliveries ends and the next batches come.
TEST_F(NotifyTest, ACallbackThatEndsTheDeliveryThreadLeavesTheQueueToANewOne) {
  const struct {
    EndMode mode;
    const char* name;
  } rows[] = {
      {kExits, "pthread_exit"},
      {kCancelled, "cancelled in the callback"},
      {kCancelsItselfAndReturns, "the callback asks for its cancellation and returns"},
      {kReturnsCancelled, "cancelled by another thread while the callback runs, which returns"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const int mode = row.mode;
    FinishesInTime([this, mode] {
      Bstr cookie;
      if (notifier_->Register(EndingCallback, cookie.Out()) != S_OK) return false;
      Watch(rec_.Get(), "t", cookie);
      adbtest::SetDeliveryOnOtherThread(true);
      g_endMode = mode;
      rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get());  // ends the thread
      while (!g_endEntered) std::this_thread::yield();
      rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get());  // queued behind it
      if (mode == kReturnsCancelled) pthread_cancel(g_endThread);
      g_endGo = true;
      if (mode == kCancelled) pthread_cancel(g_endThread);
      adbtest::WaitForDeliveries();
      const bool queued = g_endCounted == 1;
      rec_->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get());
      adbtest::WaitForDeliveries();
      const bool next = g_endCounted == 2;
      notifier_->Unregister(cookie);
      return queued && next && adbtest::LiveCounts().holders.objects == 0;
    });
  }
}

// A callback that ends its thread (pthread_exit, or its own cancellation acted on at
// a cancellation point in it) while the database delivers what a call left that a
// caller let in raised from: on a thread of its own, a rule's action at PurgeCache
// changes a record that two registrations watch, and raises. The first callback ends
// the thread out of the call, as at the end of a call that returns, the program goes
// on, and the second registration is told once, on the delivery thread. (In a child
// process: delivering inside the method's handler would end the program.)
std::atomic<int> g_exits{0};
std::atomic<bool> g_cancelsItself{false};
void EndsItsThread(IAdbNotificationHolder* holder) {
  holder->Release();
  ++g_exits;
  if (!g_cancelsItself) pthread_exit(&g_exits);
  pthread_cancel(pthread_self());
  pthread_testcancel();
}

TEST_F(NotifyTest, ACallbackMayEndItsThreadAfterACallThatRaised) {
  const struct {
    bool cancelsItself;
    void* ended;  // what the thread ends with
    const char* name;
  } rows[] = {
      {false, &g_exits, "pthread_exit"},
      {true, PTHREAD_CANCELED, "its own cancellation"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    g_cancelsItself = row.cancelsItself;
    void* const expected = row.ended;
    FinishesInTime([this, expected] {
      Bstr first, second;
      if (notifier_->Register(EndsItsThread, first.Out()) != S_OK) return false;
      if (notifier_->Register(Callback, second.Out()) != S_OK) return false;
      Watch(rec_.Get(), "first", first);
      Watch(rec_.Get(), "second", second);
      IAdbRecord* rec = rec_.Get();
      adbtest::ActAtSlot(
          Iface::Top, 9,
          [rec] {
            rec->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get());
            throw std::runtime_error("the action raises");
          },
          1);
      IAdbTop* top = top_.Get();
      std::thread::id worker;
      bool raised = false;
      void* ended = acptest::EndedInside([&] {
        worker = std::this_thread::get_id();
        try {
          top->PurgeCache();
        } catch (const std::runtime_error&) {
          raised = true;  // the callback did not end the thread
        }
      });
      const auto batches = Take();
      const bool told = batches.size() == 1 && batches[0].items.size() == 1 &&
                        batches[0].items[0].tag == "second" && batches[0].thread != worker;
      notifier_->Unregister(first);
      notifier_->Unregister(second);
      return ended == expected && !raised && g_exits == 1 && told && adbtest::PendingFailures() == 0 &&
             adbtest::LiveCounts().holders.objects == 0;
    });
  }
}

// After a callback ended its calling thread, the delivery thread delivers the rest.
// A callback there that changes a record another registration watches is not
// interrupted by that batch, as on a calling thread: the batch is told after the
// callback returned, once.
std::atomic<int> g_endsOnce{0};
std::atomic<bool> g_inChanger{false}, g_toldInside{false};
IAdbRecord* g_anotherRecord = nullptr;
void EndsItsThreadOnce(IAdbNotificationHolder* holder) {
  holder->Release();
  if (g_endsOnce++ == 0) pthread_exit(nullptr);
}
void ChangesAnother(IAdbNotificationHolder* holder) {
  holder->Release();
  g_inChanger = true;
  g_anotherRecord->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get());
  g_inChanger = false;
}
void NotesWhereTold(IAdbNotificationHolder* holder) {
  if (g_inChanger) g_toldInside = true;
  Callback(holder);
}

TEST_F(NotifyTest, ACallbackOnTheDeliveryThreadIsToldItsOwnChangesAfterItReturns) {
  Ptr<IAdbRecord> other;
  ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), other.Out()), S_OK);
  Bstr first, second, third;
  ASSERT_EQ(notifier_->Register(EndsItsThreadOnce, first.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(ChangesAnother, second.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(NotesWhereTold, third.Out()), S_OK);
  Watch(rec_.Get(), "first", first);
  Watch(rec_.Get(), "second", second);
  Watch(other.Get(), "third", third);
  g_anotherRecord = other.Get();
  IAdbRecord* rec = rec_.Get();
  acptest::EndedInside([rec] { rec->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()); });
  const auto batches = Take();
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].items.at(0).tag, "third");
  EXPECT_FALSE(g_toldInside);
  EXPECT_EQ(g_endsOnce, 1);
  g_anotherRecord = nullptr;
  ASSERT_EQ(notifier_->Unregister(first), S_OK);
  ASSERT_EQ(notifier_->Unregister(second), S_OK);
  ASSERT_EQ(notifier_->Unregister(third), S_OK);
}

// A change made in a frame of its own, gone before the caller waits for its
// cancellation: AddressSanitizer does not see the cancellation's unwind end the
// frames below a handler, and a frame with guarded locals would keep their poison.
__attribute__((noinline)) void ChangeNested(IAdbRecord* rec) { rec->SetValue(Bstr(kNotifyAttr), Var::I4(7).Get()); }

// The batches on this thread so far, without waiting for the delivery thread.
size_t BatchesSoFar() {
  std::lock_guard<std::mutex> g(g_lock);
  return g_batches.size();
}

std::thread::id g_callingThread;
__attribute__((noinline)) void NoteCallingThread() { g_callingThread = std::this_thread::get_id(); }

// A call that an exception or the thread's cancellation leaves delivers the batch of
// a change made by a call nested in it on its own thread, before the exception
// leaves the database (the method's handler), as a call that ends normally would.
// The next change is delivered once, on the calling thread.
TEST_F(NotifyTest, ACallLeftByAnExceptionOrACancellationDeliversItsBatchesBeforeItLeaves) {
  constexpr const char* kMethod = "7d1f3a52-55c4-4f0e-9d7b-8b3e2a6c4f10";
  Watch(rec_.Get(), "t");
  IAdbRecord* rec = rec_.Get();
  static std::atomic<size_t> seenAtTheEnd{0};
  auto changeThen = [rec](void (*end)()) {
    adbtest::SetMethodFunction(kMethod, [rec, end](const adbtest::MethodCall&, VARIANT*) -> HRESULT {
      NoteCallingThread();
      ChangeNested(rec);  // its batch waits for this call's end
      end();
      return S_OK;
    });
  };
  auto call = [rec] {
    VarArray none({});
    Var out;
    return rec->CallMethod(Bstr(kMethod), none, out.Out());
  };
  for (const bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "cancelled" : "raises");
    seenAtTheEnd = 0;
    if (cancelled) {
      changeThen(acptest::WaitForCancellation);
      EXPECT_EQ(acptest::CancelledInside([&] { call(); }), PTHREAD_CANCELED);
      seenAtTheEnd = BatchesSoFar();  // the thread has ended
    } else {
      changeThen([] { throw std::runtime_error("the method raises"); });
      try {
        call();
        ADD_FAILURE() << "the method's exception leaves the call";
      } catch (const std::runtime_error&) {
        seenAtTheEnd = BatchesSoFar();
      }
    }
    adbtest::ClearMethodAnswers();
    EXPECT_EQ(seenAtTheEnd, 1u) << "delivered before the exception left the database";
    auto batches = Take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].items.at(0).description, "SetValue");
    EXPECT_EQ(batches[0].thread, g_callingThread) << "on the thread that made the change";
    EXPECT_EQ(adbtest::LiveCounts().holders.objects, 0);
    ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(8).Get()), S_OK);
    batches = Take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  }
}

// Every method of every interface of the database, left by an exception that a
// rule's action raises at its start after a nested change of a watched record:
// the change's batch reaches its callback on this thread before the exception
// leaves the method.
IAdbNotificationHolder* g_kept = nullptr;
void Keep(IAdbNotificationHolder* holder) {
  if (g_kept) g_kept->Release();
  g_kept = holder;
}

TEST_F(NotifyTest, EveryMethodLeftByAnExceptionDeliversTheBatchesOfItsNestedCalls) {
  Watch(rec_.Get(), "t");
  // A batch of a second registration, with its notification and change, to call.
  Bstr keeping;
  ASSERT_EQ(notifier_->Register(Keep, keeping.Out()), S_OK);
  Watch(other_.Get(), "k", keeping);
  ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  adbtest::WaitForDeliveries();
  ASSERT_TRUE(g_kept);
  Ptr<IAdbNotificationHolder> holder(std::exchange(g_kept, nullptr));
  SAFEARRAY* sa = nullptr;
  ASSERT_EQ(holder->Notifications(&sa), S_OK);
  LONG at = 0;
  IUnknown* item = nullptr;
  SafeArrayGetElement(sa, &at, &item);
  SafeArrayDestroy(sa);
  Ptr<IAdbNotification> notification;
  item->QueryInterface(IID_IAdbNotification, reinterpret_cast<void**>(notification.Out()));
  item->Release();
  Ptr<IAdbChange> change;
  ASSERT_EQ(notification->Change(change.Out()), S_OK);
  Ptr<AdbComInterfaces::IAdbManager> manager(NewManager());
  ASSERT_TRUE(manager);
  Take();

  IAdbRecord* rec = rec_.Get();
  IAdbTop* top = top_.Get();
  IAdbNotifier* notifier = notifier_.Get();
  const std::string cookie = keeping.Narrow();
  using Call = std::function<void()>;
  const struct Row {
    Iface iface;
    int slot;
    Call call;
  } rows[] = {
      {Iface::Manager, 7, [&] { Ptr<IAdbTop> t; manager->OpenDatabase(Bstr("notify"), VARIANT_FALSE, t.Out()); }},
      {Iface::Manager, 8, [&] { Ptr<IAdbTop> t; manager->CreateDatabase(Bstr("other"), t.Out()); }},
      {Iface::Top, 7, [&] { Ptr<IAdbRecord> r; top->CreateRecord(Bstr(kNotifyClass), r.Out()); }},
      {Iface::Top, 8, [&] { Ptr<IAdbRecord> r; top->RootRecord(r.Out()); }},
      {Iface::Top, 9, [&] { top->PurgeCache(); }},
      {Iface::Top, 10, [&] { top->Reconnect(); }},
      {Iface::Top, 11, [&] { top->Rename(Bstr("notify")); }},
      {Iface::Notifier, 7, [&] { notifier->PushHold(); }},
      {Iface::Notifier, 8, [&] { notifier->PopHold(); }},
      {Iface::Notifier, 9, [&] { Bstr c; notifier->Register(Callback, c.Out()); }},
      {Iface::Notifier, 10, [&] { notifier->Unregister(Bstr("none")); }},
      {Iface::Notifier, 11, [&] { int r = 0; notifier->AddNotify(Bstr(cookie), rec, Var::Text("x").Get(), &r); }},
      {Iface::Record, 7, [&] { VarArray p = VarArray::Texts({kNotifyAttr}); Var v; rec->GetValuePath(p, v.Out()); }},
      {Iface::Record, 8, [&] { rec->Reserved8(); }},
      {Iface::Record, 9, [&] { VarArray p = VarArray::Texts({kNotifyAttr}); rec->SetValuePath(p, Var::I4(2).Get()); }},
      {Iface::Record, 10, [&] { Var v; rec->GetValue(Bstr(kNotifyAttr), nullptr, v.Out()); }},
      {Iface::Record, 11, [&] { Ptr<IAdbRecord> r; rec->GetReference(Bstr(kNotifyAttr), r.Out()); }},
      {Iface::Record, 12, [&] { rec->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()); }},
      {Iface::Record, 13, [&] { VarArray none({}); Var v; rec->CallMethod(Bstr(kNotifyClass), none, v.Out()); }},
      {Iface::Record, 14, [&] { PathCall(rec, kAppend, {Var::I4(1), Var::I4(1)}); }},
      {Iface::Record, 15, [&] { Bstr g; rec->Guid(g.Out()); }},
      {Iface::Change, 7, [&] { Bstr t; change->VariableName(t.Out()); }},
      {Iface::Change, 8, [&] { GUID g; change->VariableGuid(&g); }},
      {Iface::Change, 9, [&] { AdbChangeType t; change->Type(&t); }},
      {Iface::Change, 10, [&] { int l = 0; change->Location(&l); }},
      {Iface::Change, 11, [&] { Bstr t; change->Description(t.Out()); }},
      {Iface::Notification, 7, [&] { notification->Reserved7(); }},
      {Iface::Notification, 8, [&] { Ptr<IAdbRecord> r; notification->Record(r.Out()); }},
      {Iface::Notification, 9, [&] { Ptr<IAdbChange> c; notification->Change(c.Out()); }},
      {Iface::Notification, 10, [&] { Var t; notification->Tag(t.Out()); }},
      {Iface::Holder, 7, [&] { int n = 0; holder->Count(&n); }},
      {Iface::Holder, 8, [&] { holder->Reserved8(); }},
      {Iface::Holder, 9, [&] { SAFEARRAY* a = nullptr; holder->Notifications(&a); SafeArrayDestroy(a); }},
  };
  int value = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(adbtest::IfaceName(row.iface)) + " slot " + std::to_string(row.slot));
    adbtest::ActAtSlot(
        row.iface, row.slot,
        [rec, v = ++value] {
          rec->SetValue(Bstr(kNotifyAttr), Var::I4(v).Get());
          throw std::runtime_error("the action raises");
        },
        1);
    size_t seen = 0;
    try {
      row.call();
      ADD_FAILURE() << "the action's exception leaves the call";
    } catch (const std::runtime_error&) {
      seen = BatchesSoFar();
    }
    EXPECT_EQ(adbtest::PendingFailures(), 0u) << "the action ran";
    EXPECT_EQ(seen, 1u);
    auto batches = Take();
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].thread, std::this_thread::get_id());
  }
  ASSERT_EQ(notifier_->Unregister(keeping), S_OK);
}

}  // namespace

namespace {
// The tags of each batch taken, in the order of delivery: "b2,b" for a batch of two.
std::vector<std::string> TagsOfBatches() {
  std::vector<std::string> out;
  for (const Batch& b : Take()) {
    std::string tags;
    for (const Seen& s : b.items) tags += (tags.empty() ? "" : ",") + s.tag;
    out.push_back(tags);
  }
  return out;
}
}  // namespace

// Four registrations of one top hold batches, two of them started in the reverse of
// their order; a change that all four watch, its n-th allocation refused at each n,
// either reaches all four or none: the held batches are as before it, and the last
// pop delivers them in the order of the registrations.
TEST_F(NotifyTest, AHeldChangeThatRunsOutOfMemoryLeavesEveryHeldBatchAsItWas) {
  Ptr<IAdbRecord> third;
  ASSERT_EQ(top_->CreateRecord(Bstr(kNotifyClass), third.Out()), S_OK);
  Bstr b, c, d;
  ASSERT_EQ(notifier_->Register(Callback, b.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, c.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, d.Out()), S_OK);
  Watch(rec_.Get(), "a");
  Watch(rec_.Get(), "b", b);
  Watch(rec_.Get(), "c", c);
  Watch(rec_.Get(), "d", d);
  Watch(other_.Get(), "d2", d);
  Watch(third.Get(), "b2", b);
  adbtest::SetRecording(false);  // the log's entries allocate
  bool refused = true;
  for (long n = 1; refused && n < 200; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(notifier_->PushHold(), S_OK);
    ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);  // d holds first
    ASSERT_EQ(third->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);   // then b, before it
    Bstr attr(kNotifyAttr);
    Var value = Var::I4(static_cast<int>(n));
    acptest::RefuseAllocation(n);
    const HRESULT hr = rec_->SetValue(attr, value.Get());
    refused = acptest::StopRefusing();
    ASSERT_EQ(notifier_->PopHold(), S_OK);
    const std::vector<std::string> all{"a", "b2,b", "c", "d2,d"}, none{"b2", "d2"};
    EXPECT_EQ(TagsOfBatches(), SUCCEEDED(hr) ? all : none);
    EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
    EXPECT_EQ(adbtest::TableSizes().queued, 0u);
  }
  adbtest::SetRecording(true);
  EXPECT_FALSE(refused);
}

// A registration that holds a batch ended while the others of its top hold theirs,
// first, last or between: the others' batches go out at the pop, in their order.
TEST_F(NotifyTest, ARegistrationEndedWhileHoldingLeavesTheOthersTheirOrder) {
  for (int ended = 0; ended < 4; ++ended) {
    SCOPED_TRACE(ended);
    Bstr cookies[4];
    const char* tags[4] = {"a", "b", "c", "d"};
    for (Bstr& c : cookies) ASSERT_EQ(notifier_->Register(Callback, c.Out()), S_OK);
    for (int i = 3; i >= 0; --i) Watch(i % 2 ? rec_.Get() : other_.Get(), tags[i], cookies[i]);
    ASSERT_EQ(notifier_->PushHold(), S_OK);
    ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);    // b and d hold
    ASSERT_EQ(other_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);  // a and c, between them
    ASSERT_EQ(notifier_->Unregister(cookies[ended]), S_OK);
    EXPECT_TRUE(Take().empty());
    ASSERT_EQ(notifier_->PopHold(), S_OK);
    std::vector<std::string> expected;
    for (int i = 0; i < 4; ++i) {
      if (i != ended) expected.push_back(tags[i]);
    }
    EXPECT_EQ(TagsOfBatches(), expected);
    for (int i = 0; i < 4; ++i) {
      if (i != ended) {
        ASSERT_EQ(notifier_->Unregister(cookies[i]), S_OK);
      }
    }
    EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
  }
}

// A caller let in at the start of a change pops the last hold: the held batch goes
// out first and the change, no longer held, after it in a batch of its own; one let
// in that pushes a hold holds the change.
TEST_F(NotifyTest, AHoldPoppedOrPushedByACallerLetInAtAChange) {
  Watch(rec_.Get(), "a");
  ASSERT_EQ(notifier_->PushHold(), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get()), S_OK);
  adbtest::ActAtSlot(Iface::Record, 12, [&] { EXPECT_EQ(notifier_->PopHold(), S_OK); }, 1);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(3).Get()), S_OK);
  EXPECT_EQ(TagsOfBatches(), (std::vector<std::string>{"a,a", "a"}));
  adbtest::ActAtSlot(Iface::Record, 12, [&] { EXPECT_EQ(notifier_->PushHold(), S_OK); }, 1);
  ASSERT_EQ(rec_->SetValue(Bstr(kNotifyAttr), Var::I4(4).Get()), S_OK);
  EXPECT_TRUE(Take().empty());
  ASSERT_EQ(notifier_->PopHold(), S_OK);
  EXPECT_EQ(TagsOfBatches(), std::vector<std::string>{"a"});
  EXPECT_EQ(adbtest::HoldDepth(top_.Get()), 0);
}

// Two threads each push, change and pop on one top, their changes on records that
// several registrations watch: every change reaches every registration watching it,
// once, and nothing stays held.
TEST_F(NotifyTest, TwoThreadsHoldingOnOneTop) {
  Bstr b, c;
  ASSERT_EQ(notifier_->Register(Callback, b.Out()), S_OK);
  ASSERT_EQ(notifier_->Register(Callback, c.Out()), S_OK);
  Watch(rec_.Get(), "a");
  Watch(other_.Get(), "b", b);
  Watch(rec_.Get(), "c", c);
  Watch(other_.Get(), "c", c);
  constexpr int kEach = 100;
  auto run = [&](IAdbRecord* r) {
    for (int i = 0; i < kEach; ++i) {
      ASSERT_EQ(notifier_->PushHold(), S_OK);
      ASSERT_EQ(r->SetValue(Bstr(kNotifyAttr), Var::I4(i).Get()), S_OK);
      ASSERT_EQ(notifier_->PopHold(), S_OK);
    }
  };
  std::thread one(run, rec_.Get());
  run(other_.Get());
  one.join();
  std::map<std::string, int> told;
  for (const Batch& batch : Take()) {
    for (const Seen& s : batch.items) ++told[s.tag];
  }
  EXPECT_EQ(told, (std::map<std::string, int>{{"a", kEach}, {"b", kEach}, {"c", 2 * kEach}}));
  EXPECT_EQ(adbtest::HoldDepth(top_.Get()), 0);
  EXPECT_EQ(adbtest::TableSizes().queued, 0u);
  EXPECT_EQ(adbtest::LiveCounts().notifications.objects, 0);
}

// The program's end while batches are held, and while a callback runs on the
// database's thread about to call the database: exit called by a caller let in into a
// change (the database's lock held) ends the program without waiting for that
// callback, and exit called outside any call waits for it; another top's batch
// stays held. (In a child process.)
std::atomic<bool> g_exitEntered{false}, g_exitGo{false};
void CallsTheDatabaseWhenLet(IAdbNotificationHolder* holder) {
  g_exitEntered = true;
  while (!g_exitGo) std::this_thread::yield();
  int n = 0;
  holder->Count(&n);
  holder->Release();
}

TEST_F(NotifyTest, TheProgramEndsWithHeldBatchesAndACallbackRunning) {
  for (bool insideACall : {true, false}) {
    SCOPED_TRACE(insideACall);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto body = [&] {
      alarm(20);
      Bstr running, holding;
      Ptr<IAdbTop> second(NewDatabase("held at exit"));
      Ptr<IAdbNotifier> n2 = second.As<IAdbNotifier>(IID_IAdbNotifier);
      Ptr<IAdbRecord> r;
      int result = 0;
      if (second->CreateRecord(Bstr(kNotifyClass), r.Out()) != S_OK ||
          notifier_->Register(CallsTheDatabaseWhenLet, running.Out()) != S_OK ||
          n2->Register(Callback, holding.Out()) != S_OK ||
          n2->AddNotify(holding, r.Get(), Var::Text("h").Get(), &result) != S_OK || n2->PushHold() != S_OK ||
          r->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get()) != S_OK) {
        std::exit(1);
      }
      Watch(rec_.Get(), "t", running);
      adbtest::SetDeliveryOnOtherThread(true);
      rec_->SetValue(Bstr(kNotifyAttr), Var::I4(1).Get());
      while (!g_exitEntered) std::this_thread::yield();
      if (!insideACall) {
        g_exitGo = true;
        std::exit(0);
      }
      adbtest::ActAtSlot(Iface::Record, 12, [] {
        g_exitGo = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the callback waits for the lock
        std::exit(0);
      }, 1);
      rec_->SetValue(Bstr(kNotifyAttr), Var::I4(2).Get());
      std::exit(1);
    };
    EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
  }
}
