// The call log and failure injection.

#include <cstdlib>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>

#include "tests/support/adb_fixture.h"
#include "tests/support/expect_refused.h"
#include "tests/support/refused_allocation.h"

namespace {

using namespace acptest;
using adbtest::Iface;

constexpr const char* kLoggedAttr = "149049bb-db00-453c-9f0a-ce5f829dfa6a";
constexpr const char* kLoggedClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
constexpr const char* kLength = "9C5CDE8A-02AC-4CA7-8E30-7FF416471742";
constexpr const char* kLoggedMethod = "ce12e4e3-e63c-464e-9784-feadfc5e3bfa";

// Whether the database recorded from the moment it loaded, before any test reset it.
const bool kRecordingAtLoad = adbtest::Recording();

// A call made with the n-th allocation of its thread refused: its answer (E_UNEXPECTED
// when it raised), whether it raised, and whether the refusal struck.
struct Refused {
  HRESULT hr = E_UNEXPECTED;
  bool raised = false;
  bool struck = false;
};

template <class Call>
Refused CallRefusing(long n, const Call& call) {
  Refused r;
  acptest::RefuseAllocation(n);
  try {
    r.hr = call();
  } catch (...) {
    r.raised = true;
  }
  r.struck = acptest::StopRefusing();
  return r;
}

// A program records only when its environment asks (the suite runs once more with
// ACP_STANDIN_RECORD=1, filtered to this test).

TEST(RecordingAtLoad, FollowsTheEnvironment) {
  const char* asked = std::getenv("ACP_STANDIN_RECORD");
  EXPECT_EQ(kRecordingAtLoad, asked && std::string(asked) == "1");
}

class LogFailureTest : public AdbTest {
 protected:
  void SetUp() override {
    AdbTest::SetUp();
    top_.Reset(NewDatabase("log"));
    ASSERT_TRUE(top_);
    ASSERT_EQ(top_->CreateRecord(Bstr(kLoggedClass), rec_.Out()), S_OK);
    adbtest::ClearCalls();
  }
  void TearDown() override {
    rec_.Reset();
    top_.Reset();
    AdbTest::TearDown();
  }
  Ptr<IAdbTop> top_;
  Ptr<IAdbRecord> rec_;
};

TEST_F(LogFailureTest, CallsAreLoggedWithTextsAsSentAndArgumentsDecoded) {
  Var out;
  VarArray args{Var::I4(3), Var::R8(1.5), Var::Bool(1), Var::Text("x"), Var::Dispatch(rec_.Get()), Var()};
  ASSERT_EQ(rec_->CallMethod(Bstr("CE12E4E3-e63c-464e-9784-FEADFC5E3BFA"), args, out.Out()), S_OK);
  VarArray none;
  ASSERT_EQ(rec_->CallMethod(Bstr(kLoggedMethod), none, out.Out()), S_OK);
  ASSERT_EQ(rec_->CallMethod(Bstr(kLoggedMethod), nullptr, out.Out()), S_OK);
  ASSERT_EQ(rec_->SetValue(nullptr, Var::Text("v").Get()), S_OK);

  auto calls = adbtest::Calls();
  ASSERT_EQ(calls.size(), 4u);
  const adbtest::Call& c = calls[0];
  EXPECT_EQ(c.iface, Iface::Record);
  EXPECT_EQ(c.slot, 13);
  EXPECT_EQ(c.name, "CallMethod");
  EXPECT_EQ(c.self, adbtest::RecordGuid(rec_.Get()));
  EXPECT_EQ(c.texts.at(0), "CE12E4E3-e63c-464e-9784-FEADFC5E3BFA");
  ASSERT_EQ(c.args.size(), 6u);
  EXPECT_EQ(c.args[0].Describe(), "I4 3");
  EXPECT_EQ(c.args[1].Describe(), "R8 1.5");
  EXPECT_EQ(c.args[2].Describe(), "BOOL 1");
  EXPECT_EQ(c.args[3].Describe(), "BSTR \"x\"");
  EXPECT_EQ(c.args[4].Describe(), "DISPATCH " + adbtest::RecordGuid(rec_.Get()));
  EXPECT_EQ(c.args[5].Describe(), "EMPTY");
  EXPECT_FALSE(calls[1].argsNull);
  EXPECT_TRUE(calls[1].args.empty());
  EXPECT_TRUE(calls[2].argsNull);
  EXPECT_TRUE(calls[3].textNull.at(0));
  EXPECT_EQ(calls[3].value.text, "v");
  EXPECT_NE(calls[0].Describe().find("CallMethod[13]"), std::string::npos);

  EXPECT_EQ(adbtest::CallsOf(Iface::Record, 12).size(), 1u);
  EXPECT_EQ(adbtest::CallsOf(Iface::Top).size(), 0u);
}

// A call made while recording is off leaves nothing; reading the record then fails
// loudly rather than answer an empty log, and what was recorded before stays.
TEST_F(LogFailureTest, RecordingOffRecordsNothingAndReadingTheLogThrows) {
  Var out;
  ASSERT_EQ(rec_->CallMethod(Bstr(kLoggedMethod), nullptr, out.Out()), S_OK);
  ASSERT_TRUE(adbtest::Recording());
  ASSERT_EQ(adbtest::RecordedEntries(), 1u);

  adbtest::SetRecording(false);
  EXPECT_FALSE(adbtest::Recording());
  ASSERT_EQ(rec_->CallMethod(Bstr(kLoggedMethod), nullptr, out.Out()), S_OK);
  ASSERT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::Text("v").Get()), S_OK);
  EXPECT_EQ(adbtest::RecordedEntries(), 1u);
  for (auto read : {+[] { adbtest::Calls(); }, +[] { adbtest::CallsOf(Iface::Record); }}) {
    try {
      read();
      ADD_FAILURE() << "reading the log while recording is off did not throw";
    } catch (const std::logic_error& e) {
      EXPECT_NE(std::string(e.what()).find("recording is off"), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("ACP_STANDIN_RECORD=1"), std::string::npos) << e.what();
    }
  }

  adbtest::SetRecording(true);
  auto calls = adbtest::Calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].name, "CallMethod");
  adbtest::SetRecording(false);
  adbtest::Reset();
  EXPECT_TRUE(adbtest::Recording()) << "a reset starts recording";
  EXPECT_EQ(adbtest::RecordedEntries(), 0u);
  EXPECT_TRUE(adbtest::Calls().empty());
}

// Memory that runs out while a call is logged: the entry is dropped (none of it
// stays in the log) and counted, the call answers as it always does, raises
// nothing and leaves no count changed, and every read of the log refuses until the
// log is emptied. Each allocation of the entry refused in turn, for each part an
// entry has: the call itself, texts, a value, a path, arguments and an interface.
TEST_F(LogFailureTest, AnEntryThatCannotBeMadeIsDroppedAndCounted) {
  Ptr<IAdbManager> manager(NewManager());
  ASSERT_TRUE(manager);
  Ptr<AdbComInterfaces::IAdbNotifier> notifier =
      top_.As<AdbComInterfaces::IAdbNotifier>(AdbComInterfaces::IID_IAdbNotifier);
  Bstr cookie;
  ASSERT_EQ(notifier->Register([](AdbComInterfaces::IAdbNotificationHolder* h) { h->Release(); }, cookie.Out()),
            S_OK);
  const Bstr name("log"), attr(kLoggedAttr), method(kLoggedMethod);
  const Var value = Var::Text("a text too long to be held in place"), tag = Var::I4(7);
  const VarArray path = VarArray::Texts({kLoggedAttr}), methodPath = VarArray::Texts({kLoggedAttr, kLength});
  const VarArray args{Var::I4(3), Var::Text("an argument too long to be held in place")};
  Var out;
  Bstr guid;
  int result = 0;
  struct Site {
    const char* name;
    std::function<HRESULT()> call;
  };
  const Site sites[] = {
      {"OpenDatabase",
       [&] {
         Ptr<IAdbTop> top;
         return manager->OpenDatabase(name, VARIANT_TRUE, top.Out());
       }},
      {"SetValue", [&] { return rec_->SetValue(attr, value); }},
      {"GetValuePath", [&] { return rec_->GetValuePath(path, out.Out()); }},
      {"CallMethod", [&] { return rec_->CallMethod(method, args, out.Out()); }},
      {"CallMethodPath", [&] { return rec_->CallMethodPath(methodPath, args, out.Out()); }},
      {"AddNotify", [&] { return notifier->AddNotify(cookie, rec_.Get(), tag, &result); }},
      {"Guid", [&] { return rec_->Guid(guid.Out()); }},
  };
  const std::function<void()> reads[] = {[] { adbtest::Calls(); }, [] { adbtest::CallsOf(Iface::Record); }};
  for (const Site& site : sites) {
    SCOPED_TRACE(site.name);
    const HRESULT answer = site.call();
    int dropped = 0;
    for (long n = 1;; ++n) {
      adbtest::ClearCalls();
      const LiveSnapshot before = TakeSnapshot();
      const auto [hr, raised, struck] = CallRefusing(n, site.call);
      if (adbtest::DroppedEntries() == 0) {
        // Struck after the entry was made, or not at all: every allocation of the
        // entry was refused once.
        EXPECT_EQ(adbtest::RecordedEntries(), 1u) << "allocation " << n << " refused";
        break;
      }
      ++dropped;
      EXPECT_TRUE(struck);
      EXPECT_FALSE(raised) << "allocation " << n << " refused";
      EXPECT_EQ(hr, answer) << "allocation " << n << " refused";
      EXPECT_EQ(adbtest::DroppedEntries(), 1u);
      EXPECT_EQ(adbtest::RecordedEntries(), 0u);
      EXPECT_EQ(CompareSnapshots(before, TakeSnapshot()), "") << "allocation " << n << " refused";
      acptest::ExpectEachRefuses(reads, {"could not be logged"}, "a log that misses a call was read");
    }
    EXPECT_GT(dropped, 0) << "no allocation of the entry was refused";
  }
  // Each way of emptying the log forgets what was dropped.
  const std::function<void()> empties[] = {[] { adbtest::ClearCalls(); }, [] { adbtest::Reset(); }};
  for (const auto& empty : empties) {
    acptest::RefuseAllocation(1);
    EXPECT_EQ(rec_->Guid(guid.Out()), S_OK);
    ASSERT_TRUE(acptest::StopRefusing());
    ASSERT_EQ(adbtest::DroppedEntries(), 1u);
    empty();
    EXPECT_EQ(adbtest::DroppedEntries(), 0u);
    EXPECT_NO_THROW(adbtest::Calls());
  }
}

TEST_F(LogFailureTest, FailNextCallFailsOnceWithErrorInfoAndChangesNothing) {
  adbtest::FailNextCall(E_ACCESSDENIED, "locked");
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), E_ACCESSDENIED);
  GUID iid{};
  EXPECT_EQ(TakeErrorDescription(&iid), "locked");
  EXPECT_EQ(iid, AdbComInterfaces::IID_IAdbRecord);
  Var v;
  EXPECT_FALSE(adbtest::StoredValue(rec_.Get(), kLoggedAttr, v.Out()));
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), S_OK);
  auto calls = adbtest::Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].hr, E_ACCESSDENIED);
  EXPECT_EQ(calls[1].hr, S_OK);
}

TEST_F(LogFailureTest, FailNthCallLetsTheCallsBeforeItThroughAndIsThenUsedUp) {
  adbtest::FailNthCall(3, E_ACCESSDENIED, "third");
  EXPECT_EQ(adbtest::PendingFailures(), 1u);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), S_OK);
  EXPECT_EQ(top_->PurgeCache(), S_OK);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(2).Get()), E_ACCESSDENIED);
  EXPECT_EQ(TakeErrorDescription(), "third");
  EXPECT_EQ(adbtest::PendingFailures(), 0u);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(3).Get()), S_OK);
  // Calls of other rules' kinds do not count down a rule they do not match.
  adbtest::FailSlot(Iface::Top, 9, E_FAIL, "slot", 1);
  adbtest::FailNthCall(1, DISP_E_OVERFLOW);
  EXPECT_EQ(top_->PurgeCache(), E_FAIL);
  EXPECT_EQ(adbtest::PendingFailures(), 1u);
  EXPECT_EQ(top_->PurgeCache(), DISP_E_OVERFLOW);
  EXPECT_EQ(adbtest::PendingFailures(), 0u);
}

TEST_F(LogFailureTest, FailingCallsSetTheirOutValuesToNothing) {
  ASSERT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), S_OK);
  adbtest::FailSlot(Iface::Any, -1, E_FAIL);
  Var v = Var::I4(5);
  BSTR aux = reinterpret_cast<BSTR>(0x1);
  EXPECT_EQ(rec_->GetValue(Bstr(kLoggedAttr), &aux, v.Out()), E_FAIL);
  EXPECT_EQ(aux, nullptr);
  EXPECT_EQ(v.Type(), VT_EMPTY);
  Ptr<IAdbRecord> r;
  EXPECT_EQ(top_->RootRecord(r.Out()), E_FAIL);
  EXPECT_FALSE(r);
  EXPECT_EQ(top_->CreateRecord(Bstr(kLoggedClass), r.Out()), E_FAIL);
  EXPECT_FALSE(r);
  Bstr g;
  EXPECT_EQ(rec_->Guid(g.Out()), E_FAIL);
  EXPECT_EQ(g.Get(), nullptr);
  adbtest::ClearFailures();
  EXPECT_EQ(rec_->Guid(g.Out()), S_OK);
}

TEST_F(LogFailureTest, SlotRulesMatchInterfaceAndSlotAndCountDown) {
  struct Row {
    Iface iface;
    int slot;
    bool setValueFails;  // record slot 12
    bool purgeFails;     // top slot 9
  } rows[] = {
      {Iface::Record, 12, true, false},
      {Iface::Top, 9, false, true},
      {Iface::Any, 12, true, false},
      {Iface::Any, 9, false, true},
      {Iface::Record, -1, true, false},
      {Iface::Manager, 12, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(adbtest::IfaceName(row.iface)) + " " + std::to_string(row.slot));
    adbtest::FailSlot(row.iface, row.slot, DISP_E_OVERFLOW, "slot rule");
    EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()) == DISP_E_OVERFLOW, row.setValueFails);
    EXPECT_EQ(top_->PurgeCache() == DISP_E_OVERFLOW, row.purgeFails);
    adbtest::ClearFailures();
  }
  adbtest::FailSlot(Iface::Record, 12, E_FAIL, "twice", 2);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), E_FAIL);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), E_FAIL);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), S_OK);
}

TEST_F(LogFailureTest, MethodRulesMatchRecordAndPathMethodsWithoutRegardToCase) {
  adbtest::FailMethod("9c5cde8a-02ac-4ca7-8e30-7ff416471742", E_ABORT, "no length", 1);
  adbtest::FailMethod(kLoggedMethod, E_ABORT, "no reading");
  VarArray path = VarArray::Texts({kLoggedAttr, kLength});
  VarArray none;
  Var out;
  EXPECT_EQ(rec_->CallMethodPath(path, none, out.Out()), E_ABORT);
  EXPECT_EQ(TakeErrorDescription(), "no length");
  EXPECT_EQ(rec_->CallMethodPath(path, none, out.Out()), S_OK) << "used up";
  EXPECT_EQ(rec_->CallMethod(Bstr("CE12E4E3-E63C-464E-9784-FEADFC5E3BFA"), none, out.Out()), E_ABORT);
  EXPECT_EQ(rec_->CallMethod(Bstr("00000000-0000-0000-0000-000000000001"), none, out.Out()), S_OK);
  EXPECT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::I4(1).Get()), S_OK) << "method rules leave other slots alone";
}

TEST_F(LogFailureTest, NotifierCallsFailAndAreLoggedAsNotifierCalls) {
  Ptr<AdbComInterfaces::IAdbNotifier> n = top_.As<AdbComInterfaces::IAdbNotifier>(AdbComInterfaces::IID_IAdbNotifier);
  adbtest::FailSlot(Iface::Notifier, 7, E_FAIL, "no hold", 1);
  EXPECT_EQ(n->PushHold(), E_FAIL);
  EXPECT_EQ(adbtest::HoldDepth(n.Get()), 0);
  EXPECT_EQ(adbtest::CallsOf(Iface::Notifier, 7).size(), 1u);
  EXPECT_EQ(adbtest::CallsOf(Iface::Top, 7).size(), 0u) << "notifier calls are logged as such";
}

// A rule's action or a method function that raises std::bad_alloc of its own.
[[noreturn]] void RaiseBadAlloc() { throw std::bad_alloc(); }

// Memory that runs out in the database's own code is answered, as any COM method
// answers it: E_OUTOFMEMORY with error info, the out values empty, nothing kept, and
// the log's entry saying so; never std::bad_alloc through the interface. One
// refused allocation at every n, until a call meets none. What a caller that the
// database lets in raises (a rule's action, a method function) still passes as it
// is, std::bad_alloc too.
TEST_F(LogFailureTest, MemoryThatRunsOutInTheDatabasesOwnCodeIsAnsweredNotRaised) {
  ASSERT_EQ(rec_->SetValue(Bstr(kLoggedAttr), Var::Text("a text longer than a short text's room").Get()), S_OK);
  VarArray append = VarArray::Texts({kLoggedAttr, "3F9CB685-35D7-4328-B775-09BD12A7A1AE"});
  VarArray valueAt = VarArray::Texts({kLoggedAttr, "26963576-2743-4DB7-8E48-1FD1949371B4"});
  VarArray element{Var::Text("an ID longer than a short text's room"), Var::R8(2.5)};
  VarArray id{Var::Text("an ID longer than a short text's room")};
  ASSERT_EQ(rec_->CallMethodPath(append, element, Var().Out()), S_OK);
  VarArray path = VarArray::Texts({kLoggedAttr});
  Bstr attr(kLoggedAttr);
  // An array that holds a record whose object is not alive: reading it makes one.
  Bstr records("0f4a51c2-6a43-4a7e-9b0d-3c2f5e8d1a67");
  {
    Ptr<IAdbRecord> held;
    ASSERT_EQ(top_->CreateRecord(Bstr(kLoggedClass), held.Out()), S_OK);
    VarArray one{Var::Dispatch(held.Get())};
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ARRAY | VT_VARIANT;
    v.parray = one.Get();
    ASSERT_EQ(rec_->SetValue(records, v), S_OK);
  }
  VarArray synchronizer{Var::Text("a"), Var::Text("b")};
  Bstr synchronizerMethod("0C6EBA8B-F31B-45B7-8202-167C88E8869C");
  Var out;
  Bstr aux, text;
  Ptr<IAdbRecord> record;
  Ptr<IAdbTop> top;
  Ptr<IAdbManager> manager(NewManager());
  ASSERT_TRUE(manager);
  Bstr cls(kLoggedClass), name("log");
  Var longer = Var::Text("another text longer than the room");
  auto emptyOut = [&] { return out.Type() == VT_EMPTY; };
  const struct {
    const char* name;
    std::function<HRESULT()> call;
    std::function<bool()> empty;
  } sites[] = {
      {"GetValue", [&] { return rec_->GetValue(attr, aux.Out(), out.Out()); },
       [&] { return emptyOut() && !aux.Get(); }},
      {"GetValuePath", [&] { return rec_->GetValuePath(path, out.Out()); }, emptyOut},
      {"GetValue of records", [&] { return rec_->GetValue(records, nullptr, out.Out()); }, emptyOut},
      {"Synchronizer", [&] { return rec_->CallMethod(synchronizerMethod, synchronizer, out.Out()); }, emptyOut},
      {"ValueAt", [&] { return rec_->CallMethodPath(valueAt, id, out.Out()); }, emptyOut},
      {"GetReference", [&] { return rec_->GetReference(attr, record.Out()); }, [&] { return !record; }},
      {"Guid", [&] { return rec_->Guid(text.Out()); }, [&] { return !text.Get(); }},
      {"SetValue", [&] { return rec_->SetValue(attr, longer); },
       [] { return true; }},
      {"Append", [&] { return rec_->CallMethodPath(append, element, out.Out()); }, emptyOut},
      {"CreateRecord", [&] { return top_->CreateRecord(cls, record.Out()); }, [&] { return !record; }},
      {"OpenDatabase", [&] { return manager->OpenDatabase(name, VARIANT_FALSE, top.Out()); },
       [&] { return !top; }},
      {"CreateDatabase", [&] { return manager->CreateDatabase(name, top.Out()); }, [&] { return !top; }},
  };
  for (const auto& site : sites) {
    SCOPED_TRACE(site.name);
    int refused = 0;
    for (long n = 1;; ++n) {
      adbtest::ClearCalls();
      out.Out();
      aux.Out();
      text.Out();
      record.Reset();
      top.Reset();
      const LiveSnapshot before = TakeSnapshot();
      const adbtest::DatabaseInfo database = adbtest::Database("log");
      const auto [hr, raised, struck] = CallRefusing(n, site.call);
      ASSERT_FALSE(raised) << "allocation " << n << " refused";
      if (!struck) {
        EXPECT_EQ(hr, S_OK);
        break;
      }
      if (adbtest::DroppedEntries() > 0) continue;  // the log's own allocation: the call went on
      if (hr == S_OK) continue;                    // an allocation the call does without
      ++refused;
      EXPECT_EQ(hr, E_OUTOFMEMORY) << "allocation " << n << " refused";
      EXPECT_EQ(TakeErrorDescription(), "out of memory");
      EXPECT_TRUE(site.empty()) << "allocation " << n << " refused";
      const auto calls = adbtest::Calls();
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].hr, E_OUTOFMEMORY);
      EXPECT_EQ(CompareSnapshots(before, TakeSnapshot()), "") << "allocation " << n << " refused";
      EXPECT_EQ(adbtest::Database("log").records, database.records) << "allocation " << n << " refused";
      EXPECT_EQ(adbtest::Database("log").hasRoot, database.hasRoot) << "allocation " << n << " refused";
    }
    EXPECT_GT(refused, 0) << "no allocation of the database's own was refused";
  }
  out.Out();
  record.Reset();
  top.Reset();

  // A caller let in raises std::bad_alloc: it leaves the method as the caller's.
  adbtest::ActAtSlot(Iface::Record, 10, RaiseBadAlloc, 1);
  EXPECT_THROW(rec_->GetValue(attr, nullptr, out.Out()), std::bad_alloc);
  adbtest::SetMethodFunction(kLoggedMethod, [](const adbtest::MethodCall&, VARIANT*) -> HRESULT { RaiseBadAlloc(); });
  VarArray none;
  EXPECT_THROW(rec_->CallMethod(Bstr(kLoggedMethod), none, out.Out()), std::bad_alloc);
  adbtest::ClearMethodAnswers();
  // Through a nested call: the action of the outer call calls the database, whose
  // own action raises. The exception is the outer caller's as well.
  IAdbRecord* rec = rec_.Get();
  adbtest::ActAtSlot(Iface::Record, 15, RaiseBadAlloc, 1);
  adbtest::ActAtSlot(
      Iface::Record, 10,
      [rec] {
        BSTR g = nullptr;
        rec->Guid(&g);
        SysFreeString(g);
      },
      1);
  EXPECT_THROW(rec_->GetValue(attr, nullptr, out.Out()), std::bad_alloc);
  EXPECT_EQ(adbtest::PendingFailures(), 0u);
}

// Only memory that runs out reads as memory: any other exception of the database's
// own code (a thread that cannot start, a lock that fails, a length out of range, also
// one that new[] raises as a kind of std::bad_alloc) is
// answered with E_FAIL and the exception's text, in the answer, the error info and
// the log alike, with the out values empty and nothing kept.
TEST_F(LogFailureTest, OnlyMemoryThatRunsOutIsAnsweredAsMemory) {
  const struct {
    const char* name;
    std::exception_ptr raised;
    HRESULT hr;
    const char* description;
  } rows[] = {
      {"bad_alloc", std::make_exception_ptr(std::bad_alloc()), E_OUTOFMEMORY, "out of memory"},
      {"system_error",
       std::make_exception_ptr(std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                                 "no delivery thread")),
       E_FAIL, ""},
      {"length_error", std::make_exception_ptr(std::length_error("the array is too long")), E_FAIL,
       "the array is too long"},
      // What new[] raises for a length it cannot take: a std::bad_alloc by its type,
      // but no memory that ran out.
      {"bad_array_new_length", std::make_exception_ptr(std::bad_array_new_length()), E_FAIL, ""},
  };
  Bstr attr(kLoggedAttr), cls(kLoggedClass);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string expected = row.description;
    if (expected.empty()) {
      try {
        std::rethrow_exception(row.raised);
      } catch (const std::exception& e) {
        expected = e.what();
      }
    }
    adbtest::ClearCalls();
    const LiveSnapshot before = TakeSnapshot();
    const size_t records = adbtest::Database("log").records;
    Ptr<IAdbRecord> record;
    adbtest::RaiseAtSlot(Iface::Top, 7, row.raised);
    EXPECT_EQ(top_->CreateRecord(cls, record.Out()), row.hr);
    EXPECT_EQ(TakeErrorDescription(), expected);
    EXPECT_FALSE(record);
    const auto calls = adbtest::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].hr, row.hr);
    EXPECT_EQ(adbtest::Database("log").records, records);
    EXPECT_EQ(CompareSnapshots(before, TakeSnapshot()), "");
    // A value written: nothing kept.
    adbtest::RaiseAtSlot(Iface::Record, 12, row.raised);
    EXPECT_EQ(rec_->SetValue(attr, Var::I4(7).Get()), row.hr);
    EXPECT_EQ(TakeErrorDescription(), expected);
    Var out;
    EXPECT_EQ(rec_->GetValue(attr, nullptr, out.Out()), S_OK);
    EXPECT_EQ(out.Type(), VT_EMPTY);
  }
  EXPECT_EQ(adbtest::PendingFailures(), 0u);
}

}  // namespace
