// Long runs on the stand-in database as a program gets it (recording off): each
// database-facing family of calls repeated many times leaves the stand-in's own
// sizes where they were. What is compared: entries recorded, the live objects and
// references of the database, live BSTRs, SAFEARRAYs and error-info objects, and
// the database's tables (record data, values, collections and their elements,
// registrations and watches, ...). Deterministic: sizes, not timing.
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <sstream>
#include <string>

#include "api/acp_wrappers.h"
#include "api/fortran/acp_fortran.h"
#include "collections/acp_array.h"
#include "records/flowsheet/heat_transfer.h"
#include "tests/api/api_test_util.h"

namespace {

using namespace apitest;

// Each family is run this many times between the two snapshots, so any per-call leak would show as
// a growth of thousands in some size.
constexpr int kRepeats = 10000;
constexpr int kWarmUp = 8;  // first uses make what later ones reuse (a collection, a cached proxy)

// Everything the stand-ins keep that could grow with the number of calls.
struct Sizes {
  std::size_t recorded = 0;
  adbtest::Counts live;
  adbtest::Tables tables;
  std::size_t databaseRecords = 0;  // records listed in the test's database
  long bstrs = 0, arrays = 0, errorInfos = 0;

  // Takes a snapshot of every size. It waits for pending deliveries first, so notifications still
  // in flight are not counted as queued in one snapshot and drained in the next.
  static Sizes Now() {
    adbtest::WaitForDeliveries();
    Sizes s;
    s.recorded = adbtest::RecordedEntries();
    s.live = adbtest::LiveCounts();
    s.tables = adbtest::TableSizes();
    // Counts the records listed in the "flat" database, so records that are made and deleted but
    // stay listed would show up here.
    s.databaseRecords = adbtest::Database("flat").records;
    s.bstrs = ComLiveBstrCount();
    s.arrays = ComLiveSafeArrayCount();
    s.errorInfos = ComLiveErrorInfoCount();
    return s;
  }

  // One line per size, for comparing and for the failure message.
  std::string Describe() const {
    // Sizes are compared as this text rather than field by field, so a failing comparison prints
    // every size before and after, side by side.
    std::ostringstream o;
    auto pair = [&](const char* what, const adbtest::Live& l) {
      o << what << " " << l.objects << "/" << l.references << "\n";
    };
    o << "recorded entries " << recorded << "\n";
    pair("record objects/references", live.records);
    pair("tops", live.tops);
    pair("managers", live.managers);
    pair("holders", live.holders);
    pair("notifications", live.notifications);
    pair("changes", live.changes);
    const adbtest::Tables& t = tables;
    o << "databases " << t.databases << "\nrecord data " << t.records << "\nvalues " << t.values
      << "\ncollections " << t.collections << "\nelements " << t.elements << "\nregistrations " << t.registrations
      << "\nwatches " << t.watches << "\nqueued " << t.queued << "\nobjects " << t.objects << "\nrules " << t.rules
      << "\nanswers " << t.answers << "\nsettings " << t.settings << "\nrecords in the database "
      << databaseRecords << "\nBSTRs " << bstrs << "\nSAFEARRAYs " << arrays << "\nerror infos " << errorInfos
      << "\n";
    return o.str();
  }
};

int g_batches = 0;
// Notification callback shared by the fixture's requests. It counts each batch and releases it;
// keeping the batch would raise the holders count on every delivery.
void Count(AcNotificationHolder* batch) {
  ++g_batches;
  AcRelease(batch);
}

class StandInSizesTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // target_ is the record that the references family stores, and the record added to sheet_ by
    // the class-method family.
    target_ = AcTopCreateRecord(top_, kBlockClass);
    sheet_ = AcTopCreateRecord(top_, kBlockClass);
    ASSERT_NE(target_, nullptr);
    ASSERT_NE(sheet_, nullptr);
    // A single request that lives for the whole test, so the standing family can add a watch each
    // iteration without making a new request.
    standing_ = CreateNotifyHandler(top_, Count);
    ASSERT_NE(standing_, nullptr);
    // array_ is optional so it can be built here, after ApiTest::SetUp, bound to record_ at
    // kAttrB. TearDown resets it before ApiTest::TearDown runs.
    array_.emplace();
    array_->Initialize(ConvertToAcpBaseRecord(record_), kAttrB);
  }
  void TearDown() override {
    array_.reset();
    AcRelease(standing_);
    AcRelease(sheet_);
    AcRelease(target_);
    ApiTest::TearDown();
  }
  // Turns a record pointer into the integer handle that the Fortran-callable functions take, going
  // through intptr_t.
  AfHandle F(AcRecord* h) const { return static_cast<AfHandle>(reinterpret_cast<intptr_t>(h)); }

  AcRecord* target_ = nullptr;
  AcRecord* sheet_ = nullptr;
  AcNotifyRequest* standing_ = nullptr;
  std::optional<AcpArray<AString, double>> array_;
  // Passed as the AfSlot argument of AFSETVAL in the Fortran family.
  int32_t extra_ = 0;
};

TEST_F(StandInSizesTest, RepeatedFamiliesLeaveTheStandInsSizesWhereTheyWere) {
  // The configuration every program gets: nothing recorded.
  adbtest::ClearCalls();
  // With recording off, the recorded-entry count must stay at zero; the check after the loop
  // confirms this.
  adbtest::SetRecording(false);
  const std::string r = Addr("r"), c = Addr("c", kAttrB), f = Addr("f"), a = Addr("acr", kAttrB);
  struct Family {
    const char* name;
    // Takes the iteration index, which the families use as the value they write, so successive
    // calls store different values.
    std::function<void(int)> once;
  };
  const Family families[] = {
      {"flat C number and text",
       [&](int i) {
         double d = i, out = 0;
         AcSetVal(record_, r.c_str(), &d);
         EXPECT_TRUE(AcGetValR(record_, r.c_str(), &out));
         // Alternating "odd" and "even" means each text write changes the stored value.
         AcSetVal(record_, c.c_str(), i % 2 ? "odd" : "even");
         char text[16];
         EXPECT_GT(AcGetValC(record_, c.c_str(), text, sizeof text), 0);
       }},
      {"records made and deleted",
       [&](int) {
         AcRecord* made = AcTopCreateRecord(top_, kBlockClass);
         AcDelete(made);
         AcRelease(made);
       }},
      {"keyed arrays",
       [&](int i) {
         double v = i;
         AcArrayAppend(record_, a.c_str(), "K", &v);
         // A length of exactly 1 shows that the previous iteration's RemoveAt left no "K" entry
         // behind.
         EXPECT_EQ(AcArrayLength(record_, a.c_str()), 1);
         AcArrayRemoveAt(record_, a.c_str(), "K");
       }},
      {"references",
       [&](int) {
         AcSetVal(record_, f.c_str(), target_);
         AcRecord* got = AcGetValRef(record_, f.c_str());
         EXPECT_NE(got, nullptr);
         AcRelease(got);
       }},
      {"a notification request made, watching, fired and released",
       [&](int i) {
         AcNotifyRequest* request = CreateNotifyHandler(top_, Count);
         AcAddNotify(request, record_, "t");
         double d = i;
         AcSetVal(record_, r.c_str(), &d);
         AcRelease(request);
       }},
      {"a standing notification request over records made, watched and deleted",
       [&](int i) {
         AcRecord* made = AcTopCreateRecord(top_, kBlockClass);
         // The watch is placed on a record that is deleted in the same iteration, so watches that
         // outlive their record would grow the watches table.
         AcAddNotify(standing_, made, "t");
         double d = i;
         AcSetVal(made, r.c_str(), &d);
         AcDelete(made);
         AcRelease(made);
       }},
      {"Fortran-callable reads and writes",
       [&](int i) {
         const AfHandle h = F(record_);
         double d = i, out = 0;
         // The string lengths are passed as trailing arguments rather than relying on a
         // terminator, so r.data() is given together with r.size().
         AFSETVAL(&h, r.data(), &d, reinterpret_cast<AfSlot>(&extra_), r.size());
         EXPECT_EQ(AFGETVALR(&h, r.data(), &out, r.size()), 1);
         // The text is eight characters, padded with blanks, and its length 8 is passed
         // explicitly.
         AFSETVAL(&h, c.data(), "text    ", c.size(), 8);
         char text[12];
         AFGETVALC(&h, c.data(), text, c.size(), sizeof text);
       }},
      {"typed proxies",
       [&](int i) {
         // A proxy is built and destroyed on each call, so anything it leaves behind accumulates
         // across the repeats.
         AcpAirCooler cooler(ConvertToAcpBaseRecord(record_)->Record(), true);
         cooler.Attr40 = i;
         EXPECT_EQ(static_cast<double>(cooler.Attr40), i);
       }},
      {"collections ValueAt, Append and RemoveAt",
       [&](int i) {
         AString key("METHANE");
         array_->Append(key, i);
         EXPECT_EQ(array_->ValueAt(key), i);
         array_->RemoveAt(key);
       }},
      {"a class-method wrapper", [&](int) { AcFlowsheetAddBlock(sheet_, target_, "B1"); }},
      {"the database opened and closed",
       [&](int) {
         AcTop* again = AcMgrOpenDatabase(manager_, "flat", false);
         EXPECT_NE(again, nullptr);
         AcRelease(again);
       }},
  };
  for (const Family& family : families) {
    SCOPED_TRACE(family.name);
    // Warm-up calls run before the first snapshot, so one-time creations are not counted as
    // growth.
    for (int i = 0; i < kWarmUp; ++i) family.once(i);
    const Sizes before = Sizes::Now();
    // The loop stops at the first recorded failure, so a broken family does not report ten
    // thousand failures.
    for (int i = 0; i < kRepeats && !HasFailure(); ++i) family.once(i);
    EXPECT_EQ(Sizes::Now().Describe(), before.Describe());
  }
  EXPECT_EQ(adbtest::RecordedEntries(), 0u);
  // Without at least one batch delivered, the notification families would show no growth
  // trivially, so this guards against a test that passes vacuously.
  EXPECT_GT(g_batches, 0) << "the notification families reached their callbacks";
}

}  // namespace
