// The class-method wrappers against the same remote method called on the C++
// proxy, as ratios within one run on the stand-in database as a program gets it
// (recording nothing).
//
// AcpFlowsheet::AddBlock(block, name) (a record and a text argument, no result):
// through the proxy, through the C wrapper AcFlowsheetAddBlock and through its
// Fortran-callable twin AFFLOWSHEETADDBLOCK (the name as a character argument with
// trailing blanks). AcpTopRecord::GetBlockGuid(name) (a text argument and a text
// result): through the proxy, AcTopRecordGetBlockGuid into a caller's buffer and
// AFTOPRECORDGETBLOCKGUID into a blank-padded result. The database answers both
// methods (AddBlock with nothing, GetBlockGuid with a 36-character text).
//
// Targets: a C wrapper at most 1.1 times the proxy call, a Fortran-callable twin
// at most 1.2 times. The ratios are timed with the two cases interleaved
// (ratio_report.h): read them, not ratios of the times printed above them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "api/acp_wrappers.h"
#include "bench/ratio_report.h"
#include "platform/adb/adb_control.h"
#include "records/flowsheet/blocks.h"
#include "records/flowsheet/flowsheet.h"

namespace {

constexpr const char* kSheetClass = "B0B0B0B0-1111-4222-8333-444455556601";
constexpr const char* kBlockClass = "B0B0B0B0-1111-4222-8333-444455556602";
constexpr const char kName[] = "B1      ";  // a Fortran name: two letters, six blanks

struct Bench {
  AcManager* manager = nullptr;
  AcTop* top = nullptr;
  AcRecord* sheet = nullptr;
  AcRecord* block = nullptr;
  AcRecord* root = nullptr;
  AfHandle fSheet = 0, fBlock = 0, fRoot = 0;
  // The same records as C++ proxies.
  std::unique_ptr<AcpFlowsheet> sheetProxy;
  std::unique_ptr<AcpBlock> blockProxy;
  std::unique_ptr<AcpTopRecord> rootProxy;

  Bench() {
    CoInitialize(nullptr);
    manager = AcGetManager();
    top = manager ? AcMgrCreateDatabase(manager, "bench") : nullptr;
    if (!top) Fail("no database");
    sheet = AcTopCreateRecord(top, kSheetClass);
    block = AcTopCreateRecord(top, kBlockClass);
    root = AcTopTopRecord(top);
    if (!sheet || !block || !root) Fail("no records");
    fSheet = Var(sheet);
    fBlock = Var(block);
    fRoot = Var(root);
    sheetProxy = std::make_unique<AcpFlowsheet>(ConvertToAcpBaseRecord(sheet)->Record(), true);
    blockProxy = std::make_unique<AcpBlock>(ConvertToAcpBaseRecord(block)->Record(), true);
    rootProxy = std::make_unique<AcpTopRecord>(ConvertToAcpBaseRecord(root)->Record(), true);
    // GetBlockGuid answers a GUID text.
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_BSTR;
    v.bstrVal = ComBstrFromNarrow("6f1d3c2b-9a8e-4d7f-b6c5-a4e3d2c1b0a9");
    adbtest::SetMethodAnswer(MethodGuid(), v);
    VariantClear(&v);
    char buffer[64];
    if (AcTopRecordGetBlockGuid(root, "B1", buffer, sizeof buffer) != 36) Fail("GetBlockGuid answers no GUID");
  }
  ~Bench() {
    rootProxy.reset();
    blockProxy.reset();
    sheetProxy.reset();
    AcRelease(root);
    AcRelease(block);
    AcRelease(sheet);
    AcRelease(top);
    AcRelease(manager);
    CoUninitialize();
  }
  static AfHandle Var(AcRecord* h) { return static_cast<AfHandle>(reinterpret_cast<intptr_t>(h)); }
  // The method GUID of AcpTopRecord::GetBlockGuid, as the stub sends it.
  static const char* MethodGuid() { return "9ada1716-4cda-4e72-9d95-8befb3bc4b30"; }
  [[noreturn]] static void Fail(const char* what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
  }
};

Bench& Shared() {
  static Bench b;
  return b;
}

// ---- AddBlock: a record and a text argument ---------------------------------

void ProxyAddBlock(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) b.sheetProxy->AddBlock(*b.blockProxy, "B1");
}

void CAddBlock(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) AcFlowsheetAddBlock(b.sheet, b.block, "B1");
}

void FortranAddBlock(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) AFFLOWSHEETADDBLOCK(&b.fSheet, &b.fBlock, kName, sizeof kName - 1);
}

// ---- GetBlockGuid: a text argument and a text result --------------------------

void ProxyGetBlockGuid(int64_t n) {
  Bench& b = Shared();
  for (int64_t i = 0; i < n; ++i) {
    AString guid = b.rootProxy->GetBlockGuid("B1");
    const char* text = guid.CValue();
    benchmark::DoNotOptimize(text);
  }
}

void CGetBlockGuid(int64_t n) {
  Bench& b = Shared();
  char buffer[64];
  for (int64_t i = 0; i < n; ++i) benchmark::DoNotOptimize(AcTopRecordGetBlockGuid(b.root, "B1", buffer, sizeof buffer));
}

void FortranGetBlockGuid(int64_t n) {
  Bench& b = Shared();
  char result[40];
  for (int64_t i = 0; i < n; ++i) {
    AFTOPRECORDGETBLOCKGUID(result, sizeof result, &b.fRoot, kName, sizeof kName - 1);
    benchmark::DoNotOptimize(result[0]);
  }
}

constexpr Case kCases[] = {
    {"BM_ProxyAddBlock", ProxyAddBlock},
    {"BM_AcFlowsheetAddBlock", CAddBlock},
    {"BM_AfFlowsheetAddBlock", FortranAddBlock},
    {"BM_ProxyGetBlockGuid", ProxyGetBlockGuid},
    {"BM_AcTopRecordGetBlockGuid", CGetBlockGuid},
    {"BM_AfTopRecordGetBlockGuid", FortranGetBlockGuid},
};

constexpr Ratio kRatios[] = {
    {"AcFlowsheetAddBlock / AcpFlowsheet::AddBlock", "BM_AcFlowsheetAddBlock", "BM_ProxyAddBlock", 1.1},
    {"AFFLOWSHEETADDBLOCK / AcpFlowsheet::AddBlock", "BM_AfFlowsheetAddBlock", "BM_ProxyAddBlock", 1.2},
    {"AcTopRecordGetBlockGuid / AcpTopRecord::GetBlockGuid", "BM_AcTopRecordGetBlockGuid", "BM_ProxyGetBlockGuid",
     1.1},
    {"AFTOPRECORDGETBLOCKGUID / AcpTopRecord::GetBlockGuid", "BM_AfTopRecordGetBlockGuid", "BM_ProxyGetBlockGuid",
     1.2},
};

}  // namespace

int main(int argc, char** argv) {
  return RunWithRatios(argc, argv, [] { Shared(); }, kCases, kRatios);
}
