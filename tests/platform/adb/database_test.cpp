// Databases, tops, records, reference counts and the class registration.

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/adb_fixture.h"

namespace {

using namespace acptest;
using AdbComInterfaces::CLSID_AdbManager;
using AdbComInterfaces::IID_IAdbManager;
using AdbComInterfaces::IID_IAdbNotifier;
using AdbComInterfaces::IID_IAdbRecord;
using AdbComInterfaces::IID_IAdbTop;
using AdbComInterfaces::IAdbNotifier;
using adbtest::Iface;

class DatabaseTest : public AdbTest {};

// Both tops serve the same data. RootRecord through either returns the same object pointer, so
// that record holds exactly two references: one from r1 and one from r2. Both tops also count as
// live objects.
TEST_F(DatabaseTest, CreateMakesDatabaseWithRootAndOpenGivesNewTopOnSameData) {
  Ptr<IAdbManager> m(NewManager());
  ASSERT_TRUE(m);
  Ptr<IAdbTop> created;
  ASSERT_EQ(m->CreateDatabase(Bstr("plant.adb"), created.Out()), S_OK);
  ASSERT_TRUE(created);
  EXPECT_TRUE(adbtest::Database("plant.adb").hasRoot);

  Ptr<IAdbTop> opened;
  ASSERT_EQ(m->OpenDatabase(Bstr("plant.adb"), 0, opened.Out()), S_OK);
  ASSERT_TRUE(opened);
  // OpenDatabase hands out a new top object, not the one CreateDatabase returned.
  EXPECT_NE(opened.Get(), created.Get());

  Ptr<IAdbRecord> r1, r2;
  ASSERT_EQ(created->RootRecord(r1.Out()), S_OK);
  ASSERT_EQ(opened->RootRecord(r2.Out()), S_OK);
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1.Get(), r2.Get()) << "one live object per record";
  EXPECT_EQ(adbtest::RefCount(r1.Get()), 2);
  EXPECT_EQ(adbtest::LiveCounts().tops.objects, 2);
}

TEST_F(DatabaseTest, OpenOfUnknownNameFailsWithErrorInfoOrAnswersNoTopWhenAsked) {
  Ptr<IAdbManager> m(NewManager());
  Ptr<IAdbTop> top;
  // When the flag argument is 1, an unknown name fails with ADB_E_NO_DATABASE and leaves the out
  // pointer null. The error info names the database and gives IAdbManager as its source interface.
  EXPECT_EQ(m->OpenDatabase(Bstr("missing"), 1, top.Out()), adbtest::ADB_E_NO_DATABASE);
  EXPECT_FALSE(top);
  GUID iid{};
  EXPECT_NE(TakeErrorDescription(&iid).find("missing"), std::string::npos);
  EXPECT_EQ(iid, IID_IAdbManager);

  // With this mode on, flag 0 turns the same unknown name into S_OK with a null top. top is still
  // null from the failed call, so EXPECT_FALSE checks that the second call left it null.
  adbtest::SetOpenUnknownAnswersNoTop(true);
  EXPECT_EQ(m->OpenDatabase(Bstr("missing"), 0, top.Out()), S_OK);
  EXPECT_FALSE(top);

  // The test expects exactly the two OpenDatabase calls above at manager slot 7, in call order.
  // Each carries its flag as a VT_BOOL value, and the first one records its failing HRESULT.
  auto calls = adbtest::CallsOf(Iface::Manager, 7);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].value.vt, VT_BOOL);
  EXPECT_EQ(calls[0].value.i, 1);
  EXPECT_EQ(calls[1].value.i, 0);
  EXPECT_EQ(calls[0].hr, adbtest::ADB_E_NO_DATABASE);
}

TEST_F(DatabaseTest, CreateWithoutRootModeGivesNullRootRecord) {
  // This must be set before NewDatabase, so the database is made with no root. RootRecord then
  // still answers S_OK, but with a null record.
  adbtest::SetCreateWithoutRoot(true);
  Ptr<IAdbTop> top(NewDatabase("bare"));
  ASSERT_TRUE(top);
  Ptr<IAdbRecord> root;
  EXPECT_EQ(top->RootRecord(root.Out()), S_OK);
  EXPECT_FALSE(root);
  EXPECT_FALSE(adbtest::Database("bare").hasRoot);
}

TEST_F(DatabaseTest, PurgeReconnectRenameAreCountedAndKeepData) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  Ptr<IAdbRecord> rec;
  ASSERT_EQ(top->CreateRecord(Bstr("9D89EB47-491E-46D2-972E-6F78C9F34042"), rec.Out()), S_OK);
  // Purging twice checks that purges are counted, not just flagged. None of these calls removes
  // records, so the count stays at two.
  EXPECT_EQ(top->PurgeCache(), S_OK);
  EXPECT_EQ(top->PurgeCache(), S_OK);
  EXPECT_EQ(top->Reconnect(), S_OK);
  EXPECT_EQ(top->Rename(Bstr("other name")), S_OK);
  adbtest::DatabaseInfo info = adbtest::Database("d");
  EXPECT_EQ(info.purges, 2);
  EXPECT_EQ(info.reconnects, 1);
  EXPECT_EQ(info.renames, 1);
  EXPECT_EQ(info.lastRename, "other name");
  EXPECT_EQ(info.records, 2u);  // root and the new record
}

TEST_F(DatabaseTest, RecordsGetFreshLowerCaseGuidsAndKeepClassAsSent) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  const char* cls = "9D89EB47-491E-46D2-972E-6F78C9F34042";
  Ptr<IAdbRecord> a, b;
  ASSERT_EQ(top->CreateRecord(Bstr(cls), a.Out()), S_OK);
  ASSERT_EQ(top->CreateRecord(Bstr(cls), b.Out()), S_OK);
  Bstr ga, gb;
  ASSERT_EQ(a->Guid(ga.Out()), S_OK);
  ASSERT_EQ(b->Guid(gb.Out()), S_OK);
  // A GUID in hyphenated text form without braces is 36 characters long.
  EXPECT_EQ(SysStringLen(ga), 36u);
  EXPECT_NE(ga.Narrow(), gb.Narrow());
  EXPECT_EQ(ga.Narrow(), adbtest::RecordGuid(a.Get()));
  // Only the hex letters A to F are checked. Digits and hyphens pass either way, so this proves
  // the text is lower case.
  for (char c : ga.Narrow()) EXPECT_FALSE(c >= 'A' && c <= 'F') << ga.Narrow();
  EXPECT_EQ(adbtest::RecordClass(a.Get()), cls);
  // Both CreateRecord calls are recorded at top slot 7. The first one's first text is the class
  // exactly as sent, in upper case.
  auto calls = adbtest::CallsOf(Iface::Top, 7);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].texts.at(0), cls);
}

TEST_F(DatabaseTest, RefusedClassesAnswerNoRecordWhateverTheCase) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  // The refusal is registered in lower case but matched against upper-case text, so class matching
  // ignores case. A refused CreateRecord still answers S_OK, only with a null record, while a
  // different class still gets one.
  adbtest::RefuseClass("abcdef01-0000-0000-0000-000000000000");
  Ptr<IAdbRecord> rec;
  EXPECT_EQ(top->CreateRecord(Bstr("ABCDEF01-0000-0000-0000-000000000000"), rec.Out()), S_OK);
  EXPECT_FALSE(rec);
  EXPECT_EQ(top->CreateRecord(Bstr("ABCDEF02-0000-0000-0000-000000000000"), rec.Out()), S_OK);
  EXPECT_TRUE(rec);
}

TEST_F(DatabaseTest, ReferenceCountsAreRealAndObjectsGoAtZero) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  // A raw pointer is used so the counts returned by AddRef and Release can be checked directly.
  // The test owns the single reference that CreateRecord returns.
  IAdbRecord* rec = nullptr;
  ASSERT_EQ(top->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), &rec), S_OK);
  EXPECT_EQ(adbtest::RefCount(rec), 1);
  EXPECT_EQ(rec->AddRef(), 2u);
  EXPECT_EQ(adbtest::RefCount(rec), 2);
  EXPECT_EQ(rec->Release(), 1u);
  EXPECT_EQ(adbtest::LiveCounts().records.objects, 1);
  // After this Release, rec points at a freed object and must not be used again.
  EXPECT_EQ(rec->Release(), 0u);
  EXPECT_EQ(adbtest::LiveCounts().records.objects, 0);
  // The database still lists two records, the root and the new one, after their objects are gone.
  EXPECT_EQ(adbtest::Database("d").records, 2u) << "the data outlives its objects";
}

// A caller that the database lets in at the start of a record's call (a rule's
// action), or a method function that the call runs, may let go of the last
// reference to the record, the one the call came in through: the call still ends
// on a live object (the address sanitizer sees any use of a freed one), and the
// object goes once the call has ended.
constexpr const char* kAttr = "5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11";
constexpr const char* kMethod = "7d1f3a52-96c4-4e0b-8a2d-3c5e6f708192";
constexpr const char* kAppend = "3f9cb685-35d7-4328-b775-09bd12a7a1ae";

// Each row pairs a record slot with a call that enters that slot. In rule mode, ActAtSlot releases
// the record's only reference when that slot is entered. In method-function mode, the release
// happens inside the function that CallMethod (slot 13) or CallMethodPath (slot 14) runs.
TEST_F(DatabaseTest, ARecordWhoseLastReferenceGoesDuringItsCallLivesToTheCallsEnd) {
  struct Row {
    int slot;
    void (*call)(IAdbRecord* r);
  };
  const Row rows[] = {
      {7, [](IAdbRecord* r) { Var v; r->GetValuePath(VarArray::Texts({kAttr}), v.Out()); }},
      {9, [](IAdbRecord* r) { r->SetValuePath(VarArray::Texts({kAttr}), Var::I4(1).Get()); }},
      {10, [](IAdbRecord* r) { Var v; r->GetValue(Bstr(kAttr), nullptr, v.Out()); }},
      {11, [](IAdbRecord* r) { Ptr<IAdbRecord> ref; r->GetReference(Bstr(kAttr), ref.Out()); }},
      {12, [](IAdbRecord* r) { r->SetValue(Bstr(kAttr), Var::I4(2).Get()); }},
      {13, [](IAdbRecord* r) { Var v; VarArray none; r->CallMethod(Bstr(kMethod), none, v.Out()); }},
      {14,
       [](IAdbRecord* r) {
         Var v;
         VarArray args({Var::Text("K"), Var::I4(3)});
         r->CallMethodPath(VarArray::Texts({kAttr, kAppend}), args, v.Out());
       }},
      {15, [](IAdbRecord* r) { Bstr g; r->Guid(g.Out()); }},
  };
  Ptr<IAdbTop> top(NewDatabase("d"));
  for (bool byFunction : {false, true}) {
    for (const Row& row : rows) {
      // Only the rows for CallMethod and CallMethodPath run a method function, so the other rows
      // are skipped in that mode.
      if (byFunction && row.slot != 13 && row.slot != 14) continue;
      SCOPED_TRACE(testing::Message() << "slot " << row.slot << (byFunction ? ", method function" : ", rule"));
      IAdbRecord* rec = nullptr;
      // The raw pointer is the record's only holder, so the Release done during the call drops the
      // last reference.
      ASSERT_EQ(top->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), &rec), S_OK);
      if (byFunction) {
        // Slot 13 calls kMethod directly, while slot 14 reaches kAppend through the kAttr path, so
        // the function is registered under whichever name that row's call invokes.
        const char* method = row.slot == 13 ? kMethod : kAppend;
        adbtest::SetMethodFunction(method, [rec](const adbtest::MethodCall&, VARIANT*) {
          rec->Release();
          return S_OK;
        });
      } else {
        adbtest::ActAtSlot(Iface::Record, row.slot, [rec] { rec->Release(); }, 1);
      }
      // Return values are ignored. What is checked is that the object outlives the release inside
      // the call and is gone right after it.
      row.call(rec);
      EXPECT_EQ(adbtest::PendingFailures(), 0u);
      adbtest::ClearMethodAnswers();
      // No live record objects means the release made during the call took effect once the call
      // returned.
      EXPECT_EQ(adbtest::LiveCounts().records.objects, 0) << "the object went with the call's end";
    }
  }
}

// The same for a database's top: a caller let in at the start of one of its calls
// may let go of the last reference to it (a link that closes releases its top), and
// the call still ends on a live object.
TEST_F(DatabaseTest, ATopWhoseLastReferenceGoesDuringItsCallLivesToTheCallsEnd) {
  struct Row {
    Iface iface;
    int slot;
    void (*call)(IAdbTop* t);
  };
  // Top slots 7 to 11 are reached through the five top calls below, and notifier slot 7 through
  // PushHold.
  const Row rows[] = {
      {Iface::Top, 7,
       [](IAdbTop* t) {
         Ptr<IAdbRecord> r;
         t->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), r.Out());
       }},
      {Iface::Top, 8, [](IAdbTop* t) { Ptr<IAdbRecord> r; t->RootRecord(r.Out()); }},
      {Iface::Top, 9, [](IAdbTop* t) { t->PurgeCache(); }},
      {Iface::Top, 10, [](IAdbTop* t) { t->Reconnect(); }},
      {Iface::Top, 11, [](IAdbTop* t) { t->Rename(Bstr("renamed")); }},
      {Iface::Notifier, 7,
       [](IAdbTop* t) {
         // QueryInterface adds a reference, so the top briefly has two holders: the raw pointer
         // and n.
         IAdbNotifier* n = nullptr;
         ASSERT_EQ(t->QueryInterface(IID_IAdbNotifier, reinterpret_cast<void**>(&n)), S_OK);
         n->Release();  // the top's own reference is the last one
         n->PushHold();
       }},
  };
  int n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << adbtest::IfaceName(row.iface) << " slot " << row.slot);
    // Each row uses its own database name, so no row replaces another's database. The raw top's
    // one reference is dropped by the slot action, never by the test.
    IAdbTop* top = NewDatabase("t" + std::to_string(++n));
    adbtest::ActAtSlot(row.iface, row.slot, [top] { top->Release(); }, 1);
    row.call(top);
    EXPECT_EQ(adbtest::PendingFailures(), 0u);
    EXPECT_EQ(adbtest::LiveCounts().tops.objects, 0) << "the object went with the call's end";
  }
}

// Deleting takes a record off its database whatever its place among the others: the
// rest stay listed and keep their data; a deleted record still held answers as
// deleted, and its data goes with the last reference to it.
TEST_F(DatabaseTest, RecordsDeletedInAnyOrderLeaveTheOthersAndGoWithTheirLastHolder) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  // This is measured right after NewDatabase, so base counts only the root record.
  const size_t base = adbtest::TableSizes().records;  // the root
  constexpr int kCount = 5;
  std::vector<Ptr<IAdbRecord>> recs(kCount);
  for (int i = 0; i < kCount; ++i) {
    ASSERT_EQ(top->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), recs[i].Out()), S_OK);
    // Each record stores its own index, so later reads can tell whether the right data survived.
    ASSERT_EQ(recs[i]->SetValue(Bstr("149049bb-db00-453c-9f0a-ce5f829dfa6a"), Var::I4(i).Get()), S_OK);
  }
  ASSERT_EQ(adbtest::TableSizes().records, base + kCount);
  std::vector<bool> deleted(kCount, false);
  size_t listed = adbtest::Database("d").records;
  // The order 2, 0, 4, 1 deletes from the middle, the first place and the last place. Record 3 is
  // never deleted.
  for (int which : {2, 0, 4, 1}) {
    SCOPED_TRACE(which);
    Var out;
    // The method called here deletes the record: afterwards the database lists one record fewer.
    ASSERT_EQ(recs[which]->CallMethod(Bstr("29F5B8E6-0D25-438A-A737-25C677293C63"), nullptr, out.Out()), S_OK);
    deleted[which] = true;
    EXPECT_EQ(adbtest::Database("d").records, --listed);
    for (int i = 0; i < kCount; ++i) {
      Var v;
      HRESULT hr = recs[i]->GetValue(Bstr("149049bb-db00-453c-9f0a-ce5f829dfa6a"), nullptr, v.Out());
      if (deleted[i]) {
        EXPECT_EQ(hr, adbtest::ADB_E_RECORD_DELETED) << i;
        // This takes the error info that the failing GetValue left, so it does not carry over to
        // later checks.
        TakeErrorDescription();
      } else {
        EXPECT_EQ(hr, S_OK) << i;
        EXPECT_EQ(v.Get().lVal, i);
      }
    }
  }
  // All four deleted records are still held in recs, so the table keeps every row.
  EXPECT_EQ(adbtest::TableSizes().records, base + kCount) << "deleted records still held keep their data";
  recs[2].Reset();
  recs[0].Reset();
  // Resetting the last holders of deleted records 2 and 0 drops their data. Records 4 and 1 are
  // still held.
  EXPECT_EQ(adbtest::TableSizes().records, base + kCount - 2);
  // Clearing the vector releases the rest. Deleted records 4 and 1 lose their data, while record 3
  // stays alongside the root.
  recs.clear();
  EXPECT_EQ(adbtest::TableSizes().records, base + 1) << "the record never deleted stays in its database";
  // The remaining two are the root and record 3.
  EXPECT_EQ(adbtest::Database("d").records, 2u);
}

TEST_F(DatabaseTest, QueryInterfaceAnswersTheDeclaredInterfacesOnly) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  Ptr<IAdbRecord> rec;
  ASSERT_EQ(top->RootRecord(rec.Out()), S_OK);
  struct Row {
    const IID* iid;
    bool record;
    bool top;
  } rows[] = {
      {&IID_IUnknown, true, true},     {&IID_IDispatch, true, true},      {&IID_IAdbRecord, true, false},
      {&IID_IAdbTop, false, true},     {&IID_IAdbNotifier, false, true},  {&IID_IAdbManager, false, false},
      {&IID_IClassFactory, false, false},
  };
  for (const Row& row : rows) {
    void* p = nullptr;
    // Any pointer QueryInterface hands back carries a reference, which is released at once so the
    // counts checked later stay exact.
    EXPECT_EQ(rec->QueryInterface(*row.iid, &p) == S_OK, row.record);
    if (p) static_cast<IUnknown*>(p)->Release();
    p = nullptr;
    EXPECT_EQ(top->QueryInterface(*row.iid, &p) == S_OK, row.top);
    if (p) static_cast<IUnknown*>(p)->Release();
  }
  // The late-bound slots are not offered.
  UINT count = 7;
  EXPECT_EQ(rec->GetTypeInfoCount(&count), E_NOTIMPL);
  EXPECT_EQ(top->Invoke(0, IID_IUnknown, 0, 0, nullptr, nullptr, nullptr, nullptr), E_NOTIMPL);
  // The notifier is the top itself: same reference count.
  Ptr<IAdbNotifier> n = top.As<IAdbNotifier>(IID_IAdbNotifier);
  ASSERT_TRUE(n);
  // The top holds one reference through top and one through n. Since both are the same object, its
  // count is 2.
  EXPECT_EQ(adbtest::RefCount(top.Get()), 2);
  // No PushHold has been called, so the hold depth is still zero.
  EXPECT_EQ(adbtest::HoldDepth(n.Get()), 0);
}

TEST_F(DatabaseTest, RevokedClassCannotBeCreatedAndResetRegistersItAgain) {
  ASSERT_TRUE(adbtest::ClassRegistered());
  adbtest::RevokeClass();
  EXPECT_FALSE(adbtest::ClassRegistered());
  void* p = nullptr;
  // Once the class is revoked, CoCreateInstance answers REGDB_E_CLASSNOTREG until adbtest::Reset
  // registers it again.
  EXPECT_EQ(CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &p),
            REGDB_E_CLASSNOTREG);
  adbtest::Reset();
  EXPECT_TRUE(adbtest::ClassRegistered());
  Ptr<IAdbManager> m(NewManager());
  EXPECT_TRUE(m);
}

TEST_F(DatabaseTest, FailedCreationAnswersTheGivenHresult) {
  // While a failing HRESULT is set, creation returns that code and leaves the out pointer null.
  // Setting S_OK lets creation succeed again.
  adbtest::FailCreation(E_OUTOFMEMORY);
  void* p = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &p), E_OUTOFMEMORY);
  EXPECT_EQ(p, nullptr);
  adbtest::FailCreation(S_OK);
  Ptr<IAdbManager> m(NewManager());
  EXPECT_TRUE(m);
}

TEST_F(DatabaseTest, CreationNeedsComOnTheCallingThread) {
  HRESULT hr = S_OK;
  // The new thread never initializes COM, so creation there gets CO_E_NOTINITIALIZED. hr is
  // written inside the thread and read only after join.
  std::thread t([&] {
    void* p = nullptr;
    hr = CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager, &p);
  });
  t.join();
  EXPECT_EQ(hr, CO_E_NOTINITIALIZED);
}

TEST_F(DatabaseTest, CreateReplacesDatabaseOfSameNameButOldTopKeepsItsData) {
  Ptr<IAdbTop> first(NewDatabase("d"));
  Ptr<IAdbRecord> oldRoot;
  ASSERT_EQ(first->RootRecord(oldRoot.Out()), S_OK);
  // A second create under the same name makes a new database with a different root. The first top
  // still returns its old root object.
  Ptr<IAdbTop> second(NewDatabase("d"));
  Ptr<IAdbRecord> newRoot;
  ASSERT_EQ(second->RootRecord(newRoot.Out()), S_OK);
  EXPECT_NE(adbtest::RecordGuid(oldRoot.Get()), adbtest::RecordGuid(newRoot.Get()));
  Ptr<IAdbRecord> again;
  ASSERT_EQ(first->RootRecord(again.Out()), S_OK);
  EXPECT_EQ(again.Get(), oldRoot.Get());
}

TEST_F(DatabaseTest, RootRecordThroughControlHasItsOwnReference) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  // The root comes out with a single reference because no top has handed it out. An unknown name
  // gives a null pointer.
  Ptr<IAdbRecord> root(adbtest::RootRecord("d"));
  ASSERT_TRUE(root);
  EXPECT_EQ(adbtest::RefCount(root.Get()), 1);
  EXPECT_EQ(adbtest::RootRecord("nope"), nullptr);
}

// References handed out and released on several threads at once, while the last
// reference of the record's object comes and goes.
TEST_F(DatabaseTest, ObjectsSurviveConcurrentUseFromSeveralThreads) {
  Ptr<IAdbTop> top(NewDatabase("d"));
  Ptr<IAdbRecord> holder;
  ASSERT_EQ(top->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), holder.Out()), S_OK);
  {
    // When this block ends, target is released. The record's object then lives only while some
    // thread holds a reference from GetReference, so it is made and freed again and again.
    Ptr<IAdbRecord> target;
    ASSERT_EQ(top->CreateRecord(Bstr("C207F388-5BE1-4AA2-AD7C-357A0731FA7F"), target.Out()), S_OK);
    VARIANT v;
    VariantInit(&v);
    // The VARIANT borrows target's pointer without AddRef and is never cleared, so target's own
    // reference stays balanced.
    v.vt = VT_DISPATCH;
    v.pdispVal = target.Get();
    ASSERT_EQ(holder->SetValue(Bstr("149049bb-db00-453c-9f0a-ce5f829dfa6a"), v), S_OK);
  }
  adbtest::SetRecording(false);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Bstr attr("149049bb-db00-453c-9f0a-ce5f829dfa6a");
      // The last digit is the thread's index, 0 to 3, so each thread writes its own attribute on
      // the shared record.
      Bstr own("00000000-0000-0000-0000-00000000000" + std::to_string(t));
      for (int i = 0; i < 2000; ++i) {
        IAdbRecord* r = nullptr;
        // Failures are counted atomically and checked only after every thread has joined.
        if (holder->GetReference(attr, &r) != S_OK || !r) {
          ++failures;
          continue;
        }
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_I4;
        v.lVal = i;
        if (r->SetValue(own, v) != S_OK) ++failures;
        r->Release();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  // Once the threads end, only holder's object is live. target's object went with its last
  // reference.
  EXPECT_EQ(adbtest::LiveCounts().records.objects, 1);
}

}  // namespace
