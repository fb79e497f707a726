// Record references: storing, clearing and fetching through AcpReference<T>, with
// reference counts back where they were on every path.
#include <gtest/gtest.h>

#include <string>

#include "collections/acp_reference.h"
#include "records/flowsheet/flowsheet.h"
#include "tests/collections/collection_test_util.h"

namespace {

using colltest::CollectionTest;

constexpr HRESULT kReferenceFail = static_cast<HRESULT>(0x80047778);

class ReferenceTest : public CollectionTest {
 protected:
  // The value the database saw in the last SetValue.
  std::string LastStored() {
    auto calls = adbtest::CallsOf(adbtest::Iface::Record, 12);
    if (calls.empty()) return "<no SetValue>";
    EXPECT_EQ(calls.back().texts, (std::vector<std::string>{kAttr}));
    return calls.back().value.Describe();
  }
};

TEST_F(ReferenceTest, StoresClearsAndFetches) {
  AcpReference<AcpFlowsheet> ref(owner_, kAttr);
  AcpFlowsheet sheet(Adopt(NewRecord()), true);
  const long refs = Refs(sheet.Record());
  AcpFlowsheet& back = (ref = sheet);
  EXPECT_EQ(&back, &sheet);
  EXPECT_EQ(LastStored(), "DISPATCH " + std::string(sheet.Guid()));
  EXPECT_EQ(Refs(sheet.Record()), refs);
  {
    AcpFlowsheet first = ref;
    AcpFlowsheet second = ref;
    EXPECT_EQ(first.Record(), sheet.Record());
    EXPECT_STREQ(first.Guid(), sheet.Guid());
    EXPECT_EQ(Refs(sheet.Record()), refs + 2);  // each fetch holds one reference of its own
    { AcpFlowsheet gone = first; }
    EXPECT_EQ(second.Record(), sheet.Record());
  }
  EXPECT_EQ(Refs(sheet.Record()), refs);
  AcpNullRecord none;
  AcpNullRecord& cleared = (ref = none);
  EXPECT_EQ(&cleared, &none);
  EXPECT_EQ(LastStored(), "DISPATCH null");
  AcpFlowsheet fetched = ref;
  EXPECT_EQ(fetched.Record(), nullptr);
  EXPECT_STREQ(fetched.Guid(), "");
  // A proxy bound to no record stores the same null reference.
  ref = sheet;
  ref = AcpFlowsheet::Empty;
  EXPECT_EQ(LastStored(), "DISPATCH null");
}

TEST_F(ReferenceTest, CopiesAddressTheSameAttributeAndChainedAssignmentsStoreTwice) {
  AcpFlowsheet sheet(Adopt(NewRecord()), true);
  const char* other = "0a1b2c3d-0000-4000-8000-000000000001";
  AcpReference<AcpFlowsheet> a(owner_, kAttr), b(owner_, other);
  a = b = sheet;  // b's assignment yields the proxy, which a then stores
  EXPECT_EQ(static_cast<AcpFlowsheet>(a).Record(), sheet.Record());
  EXPECT_EQ(static_cast<AcpFlowsheet>(b).Record(), sheet.Record());
  AcpReference<AcpFlowsheet> copy(b);
  AcpReference<AcpFlowsheet> assigned;
  assigned = a;
  AcpNullRecord none;
  copy = none;
  EXPECT_EQ(static_cast<AcpFlowsheet>(b).Record(), nullptr);
  EXPECT_EQ(static_cast<AcpFlowsheet>(assigned).Record(), sheet.Record());
  static_assert(sizeof(AcpReference<AcpFlowsheet>) == sizeof(AcpVariableBase));
}

// An owner bound to no record, a member that was never bound, and a failing
// database: nothing is stored, the fetch gives a T bound to no record, and the
// first two make no call at all.
TEST_F(ReferenceTest, UnboundOwnerNoOwnerAndDatabaseErrors) {
  AcpBaseRecord unbound(static_cast<IAdbRecord*>(nullptr), false);
  AcpFlowsheet sheet(Adopt(NewRecord()), true);
  const long refs = Refs(sheet.Record());
  AcpReference<AcpFlowsheet> onUnbound(&unbound, kAttr);
  AcpReference<AcpFlowsheet> neverBound;
  AcpNullRecord none;
  for (AcpReference<AcpFlowsheet>* r : {&onUnbound, &neverBound}) {
    adbtest::ClearCalls();
    *r = sheet;
    *r = none;
    AcpFlowsheet f = *r;
    EXPECT_EQ(f.Record(), nullptr);
    EXPECT_TRUE(adbtest::CallsOf(adbtest::Iface::Record).empty());
  }
  AcpReference<AcpFlowsheet> failing(owner_, kAttr);
  adbtest::FailSlot(adbtest::Iface::Record, 12, kReferenceFail);
  failing = sheet;
  failing = none;
  adbtest::ClearFailures();
  adbtest::FailSlot(adbtest::Iface::Record, 11, kReferenceFail);
  AcpFlowsheet f = failing;
  EXPECT_EQ(f.Record(), nullptr);
  adbtest::ClearFailures();
  EXPECT_EQ(Refs(sheet.Record()), refs);
}

// A fetched record that refuses its GUID: the error leaves the conversion and the
// reference the database handed over is released, not lost. One deleted meanwhile
// gives no GUID and reads as none.
TEST_F(ReferenceTest, AFetchedRecordThatRefusesItsGuidIsReleased) {
  AcpFlowsheet sheet(Adopt(NewRecord()), true);
  AcpReference<AcpFlowsheet> ref(owner_, kAttr);
  ref = sheet;
  const long refs = Refs(sheet.Record());
  adbtest::FailSlot(adbtest::Iface::Record, 15, kReferenceFail, "no GUID", 1);
  coretest::ExpectRaised([&] { AcpFlowsheet f = ref; }, kReferenceFail, AdbComInterfaces::IID_IAdbRecord, "no GUID");
  EXPECT_EQ(Refs(sheet.Record()), refs);
  // A record that another thread deleted after the fetch answered it reads as none.
  adbtest::FailSlot(adbtest::Iface::Record, 15, adbtest::ADB_E_RECORD_DELETED, "deleted", 1);
  const IAdbRecord* fetched = sheet.Record();
  EXPECT_NO_THROW({
    AcpFlowsheet f = ref;
    fetched = f.Record();
  });
  EXPECT_EQ(fetched, nullptr);
  EXPECT_EQ(Refs(sheet.Record()), refs);
}

TEST_F(ReferenceTest, AGuidTextLongerThanTheFieldIsCutTo63Characters) {
  const std::string longGuid(80, 'b');
  AcpReference<AcpFlowsheet> ref(owner_, longGuid.c_str());
  AcpNullRecord none;
  ref = none;
  EXPECT_EQ(adbtest::CallsOf(adbtest::Iface::Record, 12).back().texts[0], longGuid.substr(0, 63));
}

static_assert(AcpReferenceProvided<AcpFlowsheet>::value);
static_assert(AcpReferenceProvided<AcpKXConSepResult>::value);
static_assert(!AcpReferenceProvided<AcpTopRecord>::value);

}  // namespace
