// Failure sweep over the hierarchy's database link: one database call after
// another fails, then one allocation of the library's own after another, then one
// BSTR after another, while the engine opens the link, syncs, reconnects and
// purges, looks up the records of blocks, streams and containers, fills keyed
// arrays and closes the link. No exception ever leaves these Fortran-callable
// functions: a database error or memory that ran out gives a null handle or no
// effect, and nothing is lost.

#include <gtest/gtest.h>

#include <cstring>

#include "api/acp_wrappers.h"
#include "tests/hierarchy/ads/ads_fixture.h"
#include "tests/support/alloc_failures.h"
#include "tests/support/failure_sweep.h"

namespace {

using acptest::Fp;
using acptest::SweepRun;

constexpr const char* kLinkTexts = "acc*7a2b4c6d-8e0f-4a1b-9c3d-5e7f9a1b3c5d";
constexpr const char* kLinkReals = "acr*3e5f7a9b-1c3d-4e5f-8a7b-9c1d3e5f7a9b";
constexpr const char* kRecords = "acf*5d0e3c1a-9b7f-4e26-8a41-2c6f0b9d3e75";
constexpr const char* kRecordClass = "6f1d2e3c-4b5a-4978-8695-a4b3c2d1e0f9";

int64_t L(const char* text) { return static_cast<int64_t>(std::strlen(text)); }

class LinkSweep : public adstest::LinkTest {
 protected:
  // A record handle the link answered: its GUID when a record came back; released.
  static std::string Taken(int64_t handle) {
    if (!handle) return "";
    auto* record = reinterpret_cast<AcRecord*>(handle);
    std::string guid = AcGuid(record);
    AcRelease(record);
    return guid;
  }
};

TEST_F(LinkSweep, OpenSyncLookUpsArraysAndClose) {
  acptest::AdbFailures failures(/*keepDatabases=*/true);
  acptest::AllocFailures allocations(/*keepDatabases=*/true);
  acptest::BstrFailures texts(/*keepDatabases=*/true);
  acptest::RunUnderEachSource({&failures, &allocations, &texts}, [&](SweepRun& run) {
    // Reading output switched off, so that the open's switch shows.
    AcRecord* uiRoot = AcTopTopRecord(ui_);
    AcTopRecordSetReadingOutput(uiRoot, false);
    AcRelease(uiRoot);
    run.Arm();
    const int64_t open = 1;
    int64_t top = 0;
    int syncIns = adbtest::Database("case1").syncIns;
    bool struck = run.Swallows("open", [&] { top = KXHIER_GETADSTOP(&open); }, Fp::Any);
    if (!struck) { EXPECT_NE(top, 0) << "open"; }
    if (top == 0) {
      // A refused open keeps nothing: the link is closed, and the next call opens it.
      const int64_t ask = 0;
      EXPECT_EQ(KXHIER_GETADSTOP(&ask), 0) << "a refused open leaves the link closed";
      syncIns = adbtest::Database("case1").syncIns;
      top = KXHIER_GETADSTOP(&open);
      EXPECT_NE(top, 0) << "the next call opens";
    }
    // The link answered is synced in and reading output.
    EXPECT_EQ(adbtest::Database("case1").syncIns, syncIns + 1) << "the open syncs in once";
    EXPECT_EQ(adbtest::Database("case1").readingOutput, 1) << "the open marks reading output";
    run.Swallows("sync in", [] { KXHIER_SYNCIN(); }, Fp::Any);
    run.Swallows("sync out", [] { KXHIER_SYNCOUT(); }, Fp::Any);
    run.Swallows("reconnect", [] { KXHIER_ADSRECONNECT(); }, Fp::Any);
    run.Swallows("purge", [] { KXHIER_ADSTOPPURGECACHE(); }, Fp::Any);

    // Look-ups: the record, or no handle once a call has failed on the way (a
    // renewal's fetch of the root record that failed leaves the root held before).
    struct Row {
      const char* what;
      int64_t header;
      AcRecord* record;
    } rows[] = {{"block", hB1_, b1_}, {"stream", hS1_, s1_}, {"type 34", hCTL_, ctl_}, {"inner block", hB2_, b2_}};
    for (const Row& r : rows) {
      int64_t h = 0;
      run.Swallows(r.what, [&] { h = KXHIER_GETACHANDLE(&r.header); }, Fp::Any);
      std::string guid = Taken(h);
      if (!guid.empty()) {
        EXPECT_EQ(guid, AcGuid(r.record)) << r.what;
      } else {
        EXPECT_TRUE(run.Fired()) << r.what;
      }
    }
    AcRecord* fsc = nullptr;
    run.Swallows("container flowsheet", [&] { fsc = KXHIER_GetContainerFSCHandle(h1Cntr_); }, Fp::Any);
    AcRelease(fsc);
    AcRecord* profile = nullptr;
    run.Swallows("time profile", [&] { profile = KXHIER_GetContainerTimeProfHandle(hB1_); }, Fp::Any);
    AcRelease(profile);

    // Keyed arrays on a record of the user-interface side.
    const int64_t ui = reinterpret_cast<int64_t>(ui_), guard = 1, owner = reinterpret_cast<int64_t>(b1_);
    run.Swallows("fill text", [&] { KXHIER_ARRAYFILC(&ui, &guard, &owner, "NAME", "v", kLinkTexts, 4, 1, L(kLinkTexts)); },
                 Fp::Any);
    const double t = 300.5;
    run.Swallows("fill real", [&] { KXHIER_ARRAYFIL0(&ui, &guard, &owner, "T", &t, kLinkReals, 1, L(kLinkReals)); }, Fp::Any);
    // Again: the keys are there now, and each value is written by key.
    run.Swallows("fill text again",
                 [&] { KXHIER_ARRAYFILC(&ui, &guard, &owner, "NAME", "w", kLinkTexts, 4, 1, L(kLinkTexts)); }, Fp::Any);
    const double t2 = 301.5;
    run.Swallows("fill real again", [&] { KXHIER_ARRAYFIL0(&ui, &guard, &owner, "T", &t2, kLinkReals, 1, L(kLinkReals)); },
                 Fp::Any);
    int64_t made = 0;
    run.Swallows("get or make", [&] {
      KXHIER_ARRAYGTF(&ui, &guard, &owner, "K1", &made, kRecords, kRecordClass, 2, L(kRecords), L(kRecordClass));
    }, Fp::Any);
    Taken(made);

    // The top, also one the look-ups opened on demand after a failed open, is
    // the caller's once the link is closed.
    const int64_t held = 0;
    if (int64_t now = KXHIER_GETADSTOP(&held)) top = now;
    run.Swallows("close", [] { KXHIER_CLOSEADS(); }, Fp::Any);
    AcRelease(reinterpret_cast<AcTop*>(top));
  });
}

}  // namespace
