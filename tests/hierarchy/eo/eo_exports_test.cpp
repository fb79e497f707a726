// Which EO names the library exports: the engine's entry points are found by
// name, the internal operations are not (and are still in the library).
#include <dlfcn.h>

#include "tests/hierarchy/eo/eo_fixture.h"

namespace eotest {
namespace {

// Finds the shared object that holds kxBlkHdr_MarkAction and takes a second handle on it with
// RTLD_NOLOAD, so nothing new is loaded. It then looks the name up there and drops the handle
// again. It answers null both when the name is not exported and when no handle could be got.
void* Exported(const char* name) {
  Dl_info info{};
  EXPECT_NE(dladdr(reinterpret_cast<void*>(&kxBlkHdr_MarkAction), &info), 0);
  void* lib = dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD);
  EXPECT_NE(lib, nullptr);
  void* sym = lib != nullptr ? dlsym(lib, name) : nullptr;
  if (lib != nullptr) dlclose(lib);
  return sym;
}

// Both the mixed-case names and the upper-case _F forms listed here must resolve through dlsym.
TEST(EoExports, EntryPointsAreExportedUnderTheirNames) {
  for (const char* name :
       {"kxBlkHdr_MarkAction", "KXBLKHDR_MARKACTION_F", "kxGlb_setProcModeEOSync",
        "kxHier_CntrGetFrame", "KXHIER_CNTRGETFRAME_F", "kxHier_CntrSetFrame",
        "KXHIER_CNTRSETFRAME_F", "kxHier_FrameGetCntr", "kxHier_UnclashBlkName",
        "kxHier_UnclashStreamName", "kxHier_UnclashRelBlkName", "kxHier_UnclashRelStreamName",
        "kxHier_UnclashGlobalObjName", "kxHier_ResetSync", "KXHIER_RESETSYNC_F",
        "KXBLKHDR_EXTERNAL_FEED", "KXBLKHDR_IS_SPAWN_BLK", "KXHIER_CLEARFLAGS", "KXHIER_CLEAROBJV",
        "kxHier_CntrEOUpdate", "kxHier_CntrEOUpdateMan", "KXHIER_CNTREOUPDATE_F",
        "KXHIER_CNTREOUPDATEMAN_F", "kxGlb_delete", "KXGLB_DELETE_F", "kxHier_QueryEOStatus",
        "KXHIER_QUERYEOSTATUS_F", "kxHier_CreateObjective", "kxHier_CreateObjectiveMan",
        "KXHIER_CREATEOBJECTIVE_F", "KXHIER_CREATEOBJECTIVEMAN_F", "kxHier_UpdateObjv",
        "kxBlkHdr_ReloadEOObjects", "kxHier_UpdateSolverSettings"})
    EXPECT_NE(Exported(name), nullptr) << name;
}

TEST(EoExports, InternalOperationsStayHidden) {
  for (const char* name :
       {"kxBlkHdr_EOStepFlags", "kxHier_SelectPass", "kxHier_InsertByPass", "kxHier_CheckProcTables",
        "kxHier_EODeleteBlk", "kxBlkHdr_EOStepStatus", "kxGlb_EOStatus", "KXBLKHDR_EO_VARIANT",
        "KXBLKHDR_EO_EXCLUDED", "KXBLKHDR_MSG_COUNT", "KXBLKHDR_MSG_LINE", "KXHIER_CLEARPORTFLAGS",
        "kxHier_EOUpdate", "kxHier_ReprocessConn", "kxHier_GetEOSim", "kxHier_SyncGlobalDataBlks",
        "kxHier_AddTasks", "kxGlb_addEO", "kxGlb_resetEO"}) {
    // A hidden name must fail dlsym yet still be found by InternalSymbol, which tells a hidden
    // operation apart from one gone from the library.
    EXPECT_EQ(Exported(name), nullptr) << name;
    EXPECT_NE(InternalSymbol(name), nullptr) << name;
  }
}

}  // namespace
}  // namespace eotest
