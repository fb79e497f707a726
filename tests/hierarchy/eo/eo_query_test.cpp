// The EO status query, objectives, the reload of ports, the solver settings and
// the tasks of a container.
#include <gmock/gmock.h>

#include "tests/hierarchy/eo/eo_fixture.h"
#include "tests/hierarchy/eo/eo_flow.h"
#include "tests/hierarchy/eo/eo_renewal.h"

namespace eotest {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class QueryTest : public EoTest {};

TEST_F(QueryTest, AnAutomaticQueryOnlyPostsChangesAndAsksTheMessageBuffer) {
  int64_t a = AddBlock(top, "A", 1);
  int64_t s = AddBlock(top, "S", 15);
  int64_t f = AddBlock(top, "F", 8);
  SetState(a, 5);
  SetState(s, 3);
  SetState(f, 6);
  SetSetting(top, 18, 1);
  kxHier_QueryEOStatus(0, 0);
  EXPECT_THAT(Flow(), ElementsAre("status A 5", "mbufeo " + std::to_string(a), "mbufeo " + std::to_string(s),
                                  "status F 6", "mbufeo " + std::to_string(f)));
  EXPECT_EQ(Calls("DMS_MBUFEO")[1].ints, (std::vector<int64_t>{s, 15, 1}));
  EXPECT_EQ(StatusEntries()[0].cntr, "");
  EXPECT_EQ(Lookups("smeo_queryivar_c"), 0u);
}

TEST_F(QueryTest, AManualQueryAsksTheEOLibraryForTheContainerAndEachBlock) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(sub, 20);
  for (auto [word, value] : std::vector<std::pair<int64_t, int64_t>>{
           {18, 1818}, {11, 1111}, {14, 1414}, {15, 1}, {23, 1}, {24, 1}})
    SetSetting(sub, word, value);
  int64_t b = AddBlock(sub, "B", 1);
  int64_t manual = 1;
  KXHIER_QUERYEOSTATUS_F(&sub, &manual);
  EXPECT_THAT(FlowOf({"smeo_"}),
              ElementsAre("smeo_querycon_c", "smeo_queryspgr_c", "smeo_queryobj_c", "smeo_queryivar_c",
                          "smeo_queryport_c", "smeo_queryalias_c", "smeo_queryspgr_c", "smeo_queryivar_c",
                          "smeo_queryport_c"));
  auto spgr = Calls("smeo_queryspgr_c");
  EXPECT_EQ(spgr[0].ints, (std::vector<int64_t>{20, 1111, -1}));
  EXPECT_EQ(spgr[1].ints, (std::vector<int64_t>{20, b, 1}));
  EXPECT_EQ(spgr[1].texts[0], "SUB");
  EXPECT_EQ(Calls("smeo_queryivar_c")[0].ints, (std::vector<int64_t>{20, sub, -1}));
  EXPECT_EQ(Calls("smeo_querycon_c")[0].ints, (std::vector<int64_t>{20, 1818}));
}

TEST_F(QueryTest, UtilitiesAreReportedForEveryContainerQueried) {
  int64_t sub = AddCntr(top, "SUB");
  int64_t u = AddBlock(top, "U1", 9);
  SetState(u, 5);
  kxHier_QueryEOStatus(0, 1);
  auto entries = StatusEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].cntr, "SUB");
  EXPECT_EQ(entries[1].cntr, "");
  EXPECT_EQ(entries[0].type, 9);
  // Only the variables are asked for utilities.
  EXPECT_THAT(FlowOf({"smeo_"}), ElementsAre("smeo_queryivar_c", "smeo_queryivar_c"));
  (void)sub;
}

TEST_F(QueryTest, HeadersThatNameNothingArePassedOver) {
  int64_t gone = AddBlock(top, "GONE", 1);
  int64_t kept = AddBlock(top, "KEPT", 1);
  SetState(kept, 5);
  DMS_ATFREE(&gone);
  kxHier_QueryEOStatus(0, 1);
  EXPECT_THAT(FlowOf({"status", "mbufeo"}), ElementsAre("status KEPT 5", "mbufeo " + std::to_string(kept)));
  EXPECT_EQ(CountOf("smeo_queryspgr_c"), 1u);
  kxHier_QueryEOStatus(gone, 1);  // not a container: nothing to walk
  kxBlkHdr_ReloadEOObjects(gone, 5);
}

TEST_F(QueryTest, ObjectivesAreCreatedWhereTheModeOrTheCallerAsks) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(sub, 20);
  kxHier_CntrSetFrame(top, 10);
  SetSetting(top, 14, 5);
  SetSetting(sub, 14, 7);
  ASSERT_EQ(kxHier_CntrSetMode(sub, 1), 0);
  EXPECT_EQ(kxHier_CreateObjective(0), 0);
  auto created = Calls("smeo_createobj_c");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].ints, (std::vector<int64_t>{20, 7}));
  EXPECT_EQ(created[0].texts[0], "SUB");

  vxeo::TraceClear();
  int64_t manual = 1;
  EXPECT_EQ(KXHIER_CREATEOBJECTIVEMAN_F(&top, &manual), 0);
  EXPECT_EQ(CountOf("smeo_createobj_c"), 2u);
  EXPECT_EQ(KXHIER_CREATEOBJECTIVE_F(&sub), 0);
  EXPECT_EQ(kxHier_CreateObjectiveMan(AddBlock(top, "B", 1), 1), 2);
}

TEST_F(QueryTest, UpdateObjectiveAnswersTheEOLibrary) {
  int64_t sub = AddCntr(top, "SUB");
  EXPECT_EQ(kxHier_UpdateObjv(0), 2);  // no top-container default
  EXPECT_EQ(kxHier_UpdateObjv(sub), 0);  // no objective
  EXPECT_EQ(CountOf("smeo_updateobj_c"), 0u);
  SetSetting(sub, 14, 9);
  vxsib::SetKeyedAnswer("smeo_updateobj_c", 9, 42);
  EXPECT_EQ(kxHier_UpdateObjv(sub), 42);
  vxeo_hide_function("vxsync", "smeo_updateobj_c");
  EXPECT_EQ(kxHier_UpdateObjv(sub), 0);
}

TEST_F(QueryTest, ReloadWalksBlocksThenSubContainersThenPorts) {
  int64_t sub = AddCntr(top, "SUB");
  kxHier_CntrSetFrame(top, 10);
  kxHier_CntrSetFrame(sub, 20);
  int64_t b1 = AddBlock(top, "B1", 1);
  AddBlock(top, "S1", 15);
  int64_t b2 = AddBlock(sub, "B2", 1);
  SetSetting(top, 23, 1);
  kxBlkHdr_ReloadEOObjects(0, 0);
  EXPECT_THAT(Flow(), IsEmpty());
  kxBlkHdr_ReloadEOObjects(0, 5);
  auto ports = Calls("smeo_initport_c");
  ASSERT_EQ(ports.size(), 3u);
  EXPECT_EQ(ports[0].ints, (std::vector<int64_t>{10, b1, 1}));
  EXPECT_EQ(ports[1].ints, (std::vector<int64_t>{20, b2, 1}));
  EXPECT_EQ(ports[1].texts[0], "SUB");
  EXPECT_EQ(ports[2].ints, (std::vector<int64_t>{10, top, -1}));

  vxeo::TraceClear();
  kxBlkHdr_ReloadEOObjects(b2, 3);
  ASSERT_EQ(CountOf("smeo_initport_c"), 1u);
  EXPECT_EQ(Calls("smeo_initport_c")[0].ints, (std::vector<int64_t>{3, b2, 1}));
}

TEST_F(QueryTest, SolverSettingsAndTasks) {
  kxHier_CntrSetFrame(top, 10);
  vxsib::SetKeyedAnswer("smeo_ineoconv_cb", 10, 8);
  EXPECT_EQ(kxHier_UpdateSolverSettings(0), 8);
  EXPECT_EQ(Calls("smeo_ineoconv_cb")[0].ints, (std::vector<int64_t>{0, 10}));
  vxeo_hide_function("vxsync", "smeo_ineoconv_cb");
  EXPECT_EQ(kxHier_UpdateSolverSettings(0), 0);

  using TasksFn = void (*)(int64_t);
  TasksFn tasks = Internal<TasksFn>("kxHier_AddTasks");
  tasks(0);
  tasks(top);  // ProcMode 0
  EXPECT_EQ(CountOf("smeo_addtasks"), 0u);
  kxHier_CntrSetProcMode(top, 1);
  tasks(top);
  ASSERT_EQ(CountOf("smeo_addtasks"), 1u);
  EXPECT_EQ(Calls("smeo_addtasks")[0].ints, (std::vector<int64_t>{top, 10}));
}

TEST_F(QueryTest, TheOutermostUpdateEndsWithTheQuery) {
  int64_t b = AddBlock(top, "B", 1);
  SetState(b, 6);
  kxHier_CntrSetProcMode(top, 1);
  EXPECT_EQ(kxHier_CntrEOUpdateMan(0, 0, 1, 1), 0);
  EXPECT_THAT(FlowOf({"smeo_ineoconv_cb", "status", "smeo_queryspgr_c", "smeo_show", "event22"}),
              ElementsAre("smeo_ineoconv_cb", "status B 6", "smeo_queryspgr_c", "smeo_show_problems", "event22"));
}

// The manual status query asks of each block of a type, one after the other, its
// status entry (a block with a change to make), the message buffer's query and the
// EO library's three (spec groups, variables, ports); the reload of a container's
// ports reloads each unit-operation block likewise. A block the engine renews
// inside such a call, its own or an earlier block's, is asked for the rest, and
// posted, by the header that names it then, as one renewed before; one only
// detached inside an earlier block's call is passed over, as one detached before.
// (Once a block renewed inside its own smeo_queryspgr_c got no smeo_queryivar_c or
// smeo_queryport_c, and B2 renewed inside B1's call neither its status entry nor
// its queries, nor its reload.)
TEST_F(RenewalTest, ABlockRenewedInsideTheQueryOrTheReloadIsAskedAsOneRenewedBefore) {
  const struct {
    const char* what;
    const char* renewed;
    const char* function;  // B1's, inside which it is renewed
    bool reload;
  } rows[] = {
      {"the query, B1 inside its own smeo_queryspgr_c", "B1", "smeo_queryspgr_c", false},
      {"the query, B2 inside B1's smeo_queryport_c", "B2", "smeo_queryport_c", false},
      {"the reload, B2 inside B1's smeo_initport_c", "B2", "smeo_initport_c", true},
  };
  for (const auto& row : rows)
  for (const int64_t type : {int64_t{1}, hier::kTypeStream}) {
    // The reload takes unit-operation blocks alone.
    if (row.reload && type != 1) continue;
    SCOPED_TRACE(std::string(row.what) + ", blocks of type " + std::to_string(type));
    // B1 detached in its own call is left out: its first calls went out, and no
    // header names it for the rest, where one detached before is passed over whole.
    const bool own = std::string(row.renewed) == "B1";
    ExpectInsideAsBefore(
        [&] {
          const int64_t c = AddCntr(top, "C");
          kxHier_CntrSetFrame(c, 20);
          const int64_t b1 = AddBlock(c, "B1", type), b2 = AddBlock(c, "B2", type);
          SetState(b1, 5);
          SetState(b2, 6);
          RenewalScene s;
          s.cntr = c;
          s.name = row.renewed;
          s.type = type;
          s.header = own ? b1 : b2;
          s.operation = [c, reload = row.reload](int64_t) {
            if (reload)
              kxBlkHdr_ReloadEOObjects(c, 5);
            else
              kxHier_QueryEOStatus(c, 1);
            return int64_t{0};
          };
          return s;
        },
        row.function, own ? Renewals() : RenewalsAndADetach());
  }
}

}  // namespace
}  // namespace eotest
