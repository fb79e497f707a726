// Economics equipment records: the rows that tell the family apart (the fewest and
// the most members, look-alike names, GUIDs with leading zeros), the object layout,
// views across classes of the family, assignment from Create and the inherited method.
// Every class is also walked by the registry test.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "records/economics/econ_bpip_to_dcp.h"
#include "records/economics/econ_ddc_to_dgc.h"
#include "records/economics/econ_dhe_to_dstk.h"
#include "records/economics/econ_ds_to_dwts.h"
#include "records/economics/econ_eac_to_ecp.h"
#include "records/economics/econ_ecr_to_ectw.h"
#include "records/economics/econ_ek_to_epak.h"
#include "records/economics/econ_erd_to_ewts.h"
#include "tests/records/columns_data/records_test_util.h"

namespace {

// The method GUID that the inherited AddUtility sends as the first text of its remote call.
constexpr const char* kAddUtility = "2d6d0d24-3953-4a16-8231-9c2d9f5ba68d";

// An object is the project equipment part followed by its own members, nothing else.
template <class X>
constexpr bool OwnMembersFollowTheBase(int own) {
  // Holds only if every own member has the size of AcpReal and the class adds no other field or
  // padding, so each count also fixes how many own members exist.
  return sizeof(X) == sizeof(AcpProjectEquipment) + own * sizeof(AcpReal);
}
// Own members start at 35, so 68 of them run 35 to 102, matching the bpippipe pins; 13 run 35 to
// 47 for AcpEcon_c, and 56 run 35 to 90 for the roller.
static_assert(OwnMembersFollowTheBase<AcpEcon_bpippipe>(68));
static_assert(OwnMembersFollowTheBase<AcpEcon_df__metal_trap>(1));
static_assert(OwnMembersFollowTheBase<AcpEcon_em__roller>(56));
static_assert(OwnMembersFollowTheBase<AcpEcon_c>(13));

// One own member of a class: its position among the own members (from 1), the GUID
// it must be bound to and how to reach it on an object of the class.
struct Pin {
  int position;
  const char* guid;
  // Returns the member inside the given object, so the caller can check that the member belongs to
  // that object and not to a copy source.
  const AcpVariableBase& (*member)(const AcpBaseRecord& object);
};
// Position is pasted into the member name, so it must be a literal, and the static_cast assumes
// the object really is an X.
#define ECON_PIN(X, position, guid)                                                                    \
  Pin {                                                                                                \
    position, guid, [](const AcpBaseRecord& o) -> const AcpVariableBase& {                             \
      return static_cast<const X&>(o).Attr##position;                                                  \
    }                                                                                                  \
  }

// The ways to make an object of the class, each on the same record when one is given.
struct Makers {
  // Heap-allocates a copy of the Create result, so the copy's members must rebind to the new
  // object.
  AcpBaseRecord* (*create)(IAdbTop* top);
  AcpBaseRecord* (*fromRecord)(IAdbRecord* record);
  AcpBaseRecord* (*viewOfBlock)(const AcpBlock& block);
  // Returns the shared static Empty, which is not heap-owned and so must never go into an Obj.
  AcpBaseRecord* (*empty)();
};
template <class X>
Makers MakersOf() {
  return {[](IAdbTop* t) -> AcpBaseRecord* { return new X(X::Create(t)); },
          [](IAdbRecord* r) -> AcpBaseRecord* { return new X(r, true); },
          [](const AcpBlock& b) -> AcpBaseRecord* { return new X(b); },
          []() -> AcpBaseRecord* { return &X::Empty; }};
}

// One class of the family with its class GUID, four ways to build it and the members pinned to
// GUIDs.
struct Row {
  const char* name;
  const char* classGuid;
  Makers make;
  std::vector<Pin> pins;  // positions counted over the whole object: own members start at 35
};

// The class GUIDs and member GUIDs as the family description gives them.
const Row kRows[] = {
    {"AcpEcon_bpippipe", "311771AE-43ED-4317-A34D-28F09AF9DC45", MakersOf<AcpEcon_bpippipe>(),
     {ECON_PIN(AcpEcon_bpippipe, 35, "02c827ca-5095-43fd-80be-aaea25ea391d"),
      ECON_PIN(AcpEcon_bpippipe, 102, "0982b9c8-f33f-4348-9755-fb64747b75a0")}},
    {"AcpEcon_c", "CA63DAD5-7577-43B9-B01F-D10EE2F70E8C", MakersOf<AcpEcon_c>(),
     {ECON_PIN(AcpEcon_c, 35, "1a782f66-5dce-4073-ba8c-8786dacfb26c"),
      ECON_PIN(AcpEcon_c, 47, "7807b590-d1dd-4355-af41-dd82e369cbca")}},
    {"AcpEcon_dag_anchor_rev", "09D3E736-9849-4409-9BE4-A4CAB6A36407", MakersOf<AcpEcon_dag_anchor_rev>(),
     {ECON_PIN(AcpEcon_dag_anchor_rev, 35, "e676b479-6778-4e7e-ba1c-6ef0b5677d33"),
      ECON_PIN(AcpEcon_dag_anchor_rev, 36, "4a262899-7af6-4c67-8855-705b27bb928f"),
      ECON_PIN(AcpEcon_dag_anchor_rev, 37, "bcf895e3-15bf-477b-a719-a238013799ea")}},
    {"AcpEcon_dag_san_port", "16FEF698-08B9-4D4D-B185-CB21B86FE154", MakersOf<AcpEcon_dag_san_port>(),
     {ECON_PIN(AcpEcon_dag_san_port, 35, "0f549ca6-7d3a-422c-975e-2892ab0e62f5"),
      ECON_PIN(AcpEcon_dag_san_port, 36, "d70f05f7-e53b-47e3-ac0b-0546c22f43cf")}},
    {"AcpEcon_dcp_pulp_stock", "8612DDB0-E08A-419F-809E-D677DC9E0553", MakersOf<AcpEcon_dcp_pulp_stock>(), {}},
    {"AcpEcon_dag_pulp_stock", "89AB2EF9-37B4-43BB-A4B7-72F9249E2799", MakersOf<AcpEcon_dag_pulp_stock>(), {}},
    {"AcpEcon_df__metal_trap", "3D619F97-9CE3-4033-B7C3-FA8AAB914B56", MakersOf<AcpEcon_df__metal_trap>(),
     {ECON_PIN(AcpEcon_df__metal_trap, 35, "b0801db4-8b90-4502-9a8a-039668e63b48")}},
    {"AcpEcon_dddtpacked", "FF7BF855-E32C-47DB-B809-8D47625374F8", MakersOf<AcpEcon_dddtpacked>(),
     {ECON_PIN(AcpEcon_dddtpacked, 35, "8b254054-dfa0-4a02-996a-dbed6ecf4201"),
      ECON_PIN(AcpEcon_dddtpacked, 76, "b92661c9-0475-4bcb-a31c-7762ce9209df")}},
    {"AcpEcon_df__filter", "095504C0-5B09-4167-B739-0CF2C4CC442D", MakersOf<AcpEcon_df__filter>(), {}},
    {"AcpEcon_dhe_stm_he_mod", "", MakersOf<AcpEcon_dhe_stm_he_mod>(),
     {ECON_PIN(AcpEcon_dhe_stm_he_mod, 35, "1f11bfe2-3148-4cf2-ab85-6de3973402ec"),
      ECON_PIN(AcpEcon_dhe_stm_he_mod, 36, "f45af6ad-c071-432a-827e-e49267e93c9e"),
      ECON_PIN(AcpEcon_dhe_stm_he_mod, 37, "94d798da-85b5-435b-a39c-324331c0df25")}},
    {"AcpEcon_dhe_plate_fin", "", MakersOf<AcpEcon_dhe_plate_fin>(),
     {ECON_PIN(AcpEcon_dhe_plate_fin, 99, "d3045a3e-9103-4610-977d-24d135012b02")}},
    {"AcpEcon_dstkstack", "774374E6-614A-40B3-A5A3-D33644800D84", MakersOf<AcpEcon_dstkstack>(), {}},
    {"AcpEcon_dtw_tower", "F1D797F8-0B1F-4C64-9A63-8F8E93B7C5FE", MakersOf<AcpEcon_dtw_tower>(),
     {ECON_PIN(AcpEcon_dtw_tower, 97, "cb0e9226-9724-4241-a983-4f87de07c48b")}},
    {"AcpEcon_dvs_shaker", "", MakersOf<AcpEcon_dvs_shaker>(),
     {ECON_PIN(AcpEcon_dvs_shaker, 35, "45e69a44-c5a7-4585-9be5-997aedb0e407"),
      ECON_PIN(AcpEcon_dvs_shaker, 38, "8af94adf-efd5-4579-8f19-e7197a138392")}},
    {"AcpEcon_eco_s_vibratry", "AA80C639-03E7-4E41-89AD-A50C5860EA96", MakersOf<AcpEcon_eco_s_vibratry>(),
     {ECON_PIN(AcpEcon_eco_s_vibratry, 35, "15262817-0627-4d78-9e43-a5b0fb45a4d2"),
      ECON_PIN(AcpEcon_eco_s_vibratry, 44, "4a703987-1666-4d2e-855e-e1edd71ca4fe")}},
    {"AcpEcon_eag_anchor", "C33F1E38-729F-4A89-98B4-1CF05EF590A2", MakersOf<AcpEcon_eag_anchor>(),
     {ECON_PIN(AcpEcon_eag_anchor, 36, "0ca345d9-fddb-47e9-8ed0-f520d8a4229b")}},
    {"AcpEcon_ec__barometric", "B0DCC3F6-1544-4205-A704-D353C034758E", MakersOf<AcpEcon_ec__barometric>(), {}},
    {"AcpEcon_ecr_s_impact", "0378DEEB-935B-48C5-BB5D-BAFACE40550C", MakersOf<AcpEcon_ecr_s_impact>(), {}},
    {"AcpEcon_ecr_cone", "", MakersOf<AcpEcon_ecr_cone>(),
     {ECON_PIN(AcpEcon_ecr_cone, 40, "085c3d4c-6dcb-4aec-9676-4e33936645ae")}},
    {"AcpEcon_ecr_bradford", "", MakersOf<AcpEcon_ecr_bradford>(),
     {ECON_PIN(AcpEcon_ecr_bradford, 36, "0021be14-05cd-450e-97a7-0729a981d1c6")}},
    {"AcpEcon_em__roller", "88DCF42E-705B-4EE6-823C-910F6E715703", MakersOf<AcpEcon_em__roller>(),
     {ECON_PIN(AcpEcon_em__roller, 51, "001c7cb6-bcb9-40dc-a9fa-946fa914db62"),
      ECON_PIN(AcpEcon_em__roller, 90, "ccb1f05e-5210-48b3-95f2-8533b701cf87")}},
    {"AcpEcon_ek__stationary", "0CF3A414-4093-45C0-8EEF-F22AF8F80235", MakersOf<AcpEcon_ek__stationary>(),
     {ECON_PIN(AcpEcon_ek__stationary, 38, "038135a2-818e-4f93-ba87-4357bb235565")}},
    {"AcpEcon_emx_port_prop", "", MakersOf<AcpEcon_emx_port_prop>(),
     {ECON_PIN(AcpEcon_emx_port_prop, 36, "8b981694-90bf-48cf-ba2b-213723e2a0b1")}},
    {"AcpEcon_es__belt", "09725D14-7DB7-48D2-AE41-9CA2F2CE4C9A", MakersOf<AcpEcon_es__belt>(), {}},
    {"AcpEcon_estbboiler", "08995B8F-AA06-4EF1-9DB6-A6C66539484F", MakersOf<AcpEcon_estbboiler>(), {}},
    {"AcpEcon_es__beam_scale", "", MakersOf<AcpEcon_es__beam_scale>(),
     {ECON_PIN(AcpEcon_es__beam_scale, 35, "0f5d5791-444e-4621-b500-d8f1bfb6f71d")}},
};

using EconomicsTest = rectest::RecordsTest;

using Obj = std::unique_ptr<AcpBaseRecord>;

// Rows without pins check nothing here.
void ExpectPinned(const Row& row, const AcpBaseRecord& object, const char* how) {
  for (const Pin& pin : row.pins) {
    SCOPED_TRACE(std::string(how) + ", member " + std::to_string(pin.position));
    const AcpVariableBase& m = pin.member(object);
    // The member must point back to the object it is read from; a member left bound to the source
    // of a copy would fail this.
    EXPECT_EQ(m.Owner(), &object);
    EXPECT_STREQ(m.AttributeGuid(), pin.guid);
  }
}

TEST_F(EconomicsTest, TellingRowsSendTheirGuidsAsWritten) {
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    Obj created(row.make.create(top_));
    IAdbRecord* rec = created->Record();
    ASSERT_NE(rec, nullptr);
    // Rows with an empty class GUID skip the class check and test only their pins.
    if (*row.classGuid) {
      EXPECT_EQ(adbtest::RecordClass(rec), row.classGuid);  // upper case, leading zeros kept
    }
    ExpectPinned(row, *created, "Create");
    {
      // The record-built object and the block view both share rec, so the pins are checked on
      // objects made without Create.
      Obj byRecord(row.make.fromRecord(rec));
      ExpectPinned(row, *byRecord, "constructor from a record");
      AcpBlock block(rec, true);
      Obj view(row.make.viewOfBlock(block));
      EXPECT_EQ(view->Record(), rec);
      ExpectPinned(row, *view, "view of a block");
    }
    // Dereferenced directly rather than wrapped in an Obj, because Empty is static.
    ExpectPinned(row, *row.make.empty(), "Empty");
    // A write through a member reaches the record under the member's GUID, lower case.
    for (const Pin& pin : row.pins) {
      // Pins hold const base references; the cast assumes each member is an AcpReal, as the size
      // checks imply. Pin 102, for example, writes 102.5.
      AcpReal& m = const_cast<AcpReal&>(static_cast<const AcpReal&>(pin.member(*created)));
      m = pin.position + 0.5;
      acptest::Var stored;
      // Reads the record directly under the pin's GUID, so the value must have gone to the record
      // and not stayed in the member.
      ASSERT_TRUE(adbtest::StoredValue(rec, pin.guid, stored.Out())) << pin.guid;
      EXPECT_EQ(stored.Get().vt, VT_R8);
      EXPECT_EQ(stored.Get().dblVal, pin.position + 0.5);
    }
  }
}

// Two classes with similar names must differ in class GUID, size (10 against 16 own members) and
// the GUID of their first own member.
TEST_F(EconomicsTest, ClassesOfOneTypeNameAreUnrelated) {
  AcpEcon_dcp_pulp_stock pump = AcpEcon_dcp_pulp_stock::Create(top_);
  AcpEcon_dag_pulp_stock agitator = AcpEcon_dag_pulp_stock::Create(top_);
  EXPECT_EQ(adbtest::RecordClass(pump.Record()), "8612DDB0-E08A-419F-809E-D677DC9E0553");
  EXPECT_EQ(adbtest::RecordClass(agitator.Record()), "89AB2EF9-37B4-43BB-A4B7-72F9249E2799");
  static_assert(OwnMembersFollowTheBase<AcpEcon_dcp_pulp_stock>(10));
  static_assert(OwnMembersFollowTheBase<AcpEcon_dag_pulp_stock>(16));
  EXPECT_STRNE(pump.Attr35.AttributeGuid(), agitator.Attr35.AttributeGuid());
}

// A view of one economics class as another, through their common base, addresses the
// view's attribute GUIDs on the other's record; the record keeps its class.
TEST_F(EconomicsTest, ViewAcrossTheFamilyAddressesTheViewsGuids) {
  AcpEcon_dcp_pulp_stock pump = AcpEcon_dcp_pulp_stock::Create(top_);
  IAdbRecord* rec = pump.Record();
  const long base = adbtest::RefCount(rec);
  {
    // Built through the common base, so the view takes the pump's record without any class check.
    AcpEcon_dag_pulp_stock view(static_cast<const AcpProjectEquipment&>(pump));
    EXPECT_EQ(view.Record(), rec);
    // The view adds exactly one reference to the record and releases it at the end of the scope.
    EXPECT_EQ(adbtest::RefCount(rec), base + 1);
    EXPECT_STREQ(view.Guid(), pump.Guid());
    view.Attr35 = 2.5;
    acptest::Var stored;
    // The write lands under the view's own attribute GUID on the pump's record.
    ASSERT_TRUE(adbtest::StoredValue(rec, "fcc833a5-8952-4ca0-acbe-344d8f225f9a", stored.Out()));
    EXPECT_EQ(stored.Get().dblVal, 2.5);
    EXPECT_EQ(static_cast<double>(pump.Attr35), 1e38);  // the pump's first member is another attribute
  }
  // Back to the starting count, and the record still carries the pump's class.
  EXPECT_EQ(adbtest::RefCount(rec), base);
  EXPECT_EQ(adbtest::RecordClass(rec), "8612DDB0-E08A-419F-809E-D677DC9E0553");
}

TEST_F(EconomicsTest, AssignmentFromCreateKeepsOnlyTheTargetsReference) {
  // Starts bound to no record, so the assignment below is the only source of a record.
  AcpEcon_c a(static_cast<IAdbRecord*>(nullptr), true);
  a = AcpEcon_c::Create(top_);  // the temporary is gone after this line
  IAdbRecord* rec = a.Record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(adbtest::RecordClass(rec), "CA63DAD5-7577-43B9-B01F-D10EE2F70E8C");
  // A count of 1 shows that the temporary's reference was released and only a's remains.
  EXPECT_EQ(adbtest::RefCount(rec), 1);
  // The members stay with a and are not taken over from the temporary.
  EXPECT_EQ(a.Attr47.Owner(), &a);
  a.Attr47 = 7.0;
  EXPECT_EQ(static_cast<double>(a.Attr47), 7.0);
  {
    AcpEcon_c b(a);
    AcpEcon_c c = AcpEcon_c::Create(top_);
    // c gives up the record it created and takes b's, so rec is now held by a, b and c: 3.
    c = b;
    EXPECT_EQ(adbtest::RefCount(rec), 3);
  }
  // Both b and c released their references when they went out of scope.
  EXPECT_EQ(adbtest::RefCount(rec), 1);
  EXPECT_EQ(static_cast<double>(a.Attr47), 7.0);
}

// The class and its four ancestors are one run-time type chain, and an object goes
// whole through a pointer to any of them.
TEST_F(EconomicsTest, RunTimeTypeAndDeletionThroughAnAncestor) {
  AcpBase* object = new AcpEcon_ec__barometric(top_);
  IAdbRecord* rec = object->Record();
  ASSERT_NE(rec, nullptr);
  // typeid through an AcpBase pointer gives the derived class, so the hierarchy is polymorphic.
  EXPECT_EQ(typeid(*object), typeid(AcpEcon_ec__barometric));
  EXPECT_NE(dynamic_cast<AcpProjectEquipment*>(object), nullptr);
  EXPECT_NE(dynamic_cast<AcpBlock*>(object), nullptr);
  EXPECT_EQ(dynamic_cast<AcpEcon_c*>(object), nullptr);
  acptest::Ptr<IAdbRecord> keep(rec);
  // The extra reference keeps the record alive after delete, so its count can still be read.
  rec->AddRef();
  const long base = adbtest::RefCount(rec);
  delete object;
  // Deleting through the base pointer drops exactly one reference, which shows that the derived
  // object's destruction reached the record.
  EXPECT_EQ(adbtest::RefCount(rec), base - 1);
}

TEST_F(EconomicsTest, InheritedMethodRunsOnAnEconomicsObject) {
  AcpEcon_dstkstack stack = AcpEcon_dstkstack::Create(top_);
  adbtest::ClearCalls();
  stack.AddUtility(AString("steam"), 1.5);
  // Slot 13 of the record interface is the remote-method call, so exactly one such call must be
  // logged.
  std::vector<adbtest::Call> calls = adbtest::CallsOf(adbtest::Iface::Record, 13);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_FALSE(calls[0].texts.empty());
  EXPECT_EQ(calls[0].texts[0], kAddUtility);
  // The call is sent on the stack's own record, identified by that record's GUID.
  EXPECT_EQ(calls[0].self, adbtest::RecordGuid(stack.Record()));
}

// Binding again changes nothing.
struct Rebind : AcpEcon_df__metal_trap {
  using AcpEcon_df__metal_trap::AcpEcon_df__metal_trap;
  // Runs the binding a second time on an object that is already bound.
  void Again() { Initialize(); }
};

TEST_F(EconomicsTest, BindingAgainChangesNothing) {
  Rebind r(top_);
  r.Attr35 = 3.0;
  // Rebinding after a write must keep each member's owner and GUID and leave the written 3.0
  // readable.
  r.Again();
  EXPECT_EQ(r.Attr35.Owner(), &r);
  EXPECT_STREQ(r.Attr35.AttributeGuid(), "b0801db4-8b90-4502-9a8a-039668e63b48");
  EXPECT_EQ(r.Attr14.Owner(), &r);
  EXPECT_EQ(static_cast<double>(r.Attr35), 3.0);
  EXPECT_EQ(AcpEcon_df__metal_trap::Empty.Record(), nullptr);
  // Empty has no record and an empty GUID, yet its members are still bound to their attribute
  // GUIDs.
  EXPECT_STREQ(AcpEcon_df__metal_trap::Empty.Guid(), "");
  EXPECT_STREQ(AcpEcon_df__metal_trap::Empty.Attr35.AttributeGuid(), "b0801db4-8b90-4502-9a8a-039668e63b48");
}

}  // namespace
