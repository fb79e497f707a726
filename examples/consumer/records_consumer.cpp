// A C++ user of the typed record classes and collections: makes a database on the
// stand-in with a flowsheet and a block, writes and reads a member, files the block
// in the flowsheet's collection and the flowsheet in the root record, and views the
// block as its base class. The pieces between "readme:" lines are the README's C++
// samples (tests/readme/ checks that they are the same).
// readme: records
#include "platform/com/com.h"              // CoInitialize, CoUninitialize (platform/com/com_init.h)
#include "records/flowsheet/blocks.h"      // AcpBlock (generated into build/generated)
#include "records/flowsheet/flowsheet.h"   // AcpTopRecord, AcpFlowsheet

// readme: end
#include <cstdio>
#include <cstring>

namespace {

int SameRecord(AcpBaseRecord& a, AcpBaseRecord& b) {
  return a.Record() != nullptr && std::strcmp(a.Guid(), b.Guid()) == 0;
}

int Run() {
  // readme: records
  IAdbManager* manager = AcpFactory::Manager();          // a new manager, owned by the caller
  IAdbTop* top = nullptr;
  BSTR name = ComBstrFromNarrow("case1");
  HRESULT hr = manager ? manager->CreateDatabase(name, &top) : E_FAIL;  // the database's own interface
  SysFreeString(name);
  if (manager) manager->Release();
  if (FAILED(hr) || !top) return 1;

  AcpTopRecord root = AcpTopRecord::Create(top);         // the database's root record
  AcpFlowsheet sheet = AcpFlowsheet::Create(top);        // a new record of the flowsheet's class GUID
  AcpBlock block = AcpBlock::Create(top);
  sheet.AddBlock(block, "B1");                           // any remote method, by GUID; the stand-in files nothing
  block.Attr1 = 298.15;                                  // a typed attribute, written at once
  double t = block.Attr1;                                // and read at the moment of use
  if (t == AcpMissingReal) puts("missing");              // refused reads answer the sentinel
  // readme: end

  // readme: collections
  AcpArray<AString, AcpBlock>& blocks = sheet.Blocks;    // a collection attribute of the record
  blocks.Append("B1", block);                            // one call of the collection protocol
  int n = blocks.Length();                               // 99999999 when the database gives no integer
  AcpBlock b1 = blocks.ValueAt("B1");                    // a new proxy; bound to no record when absent
  root.Flowsheet = sheet;                                // stores a reference to sheet's record
  AcpFlowsheet owner = root.Flowsheet;                   // AcpReference<AcpFlowsheet>: fetches the record
  top->Release();                                        // each proxy holds its own record
  // readme: end

  AcpBase base(block);
  int failures = (t != 298.15) + (n != 1) + !SameRecord(b1, block) + !SameRecord(owner, sheet) +
                 !SameRecord(base, block);
  std::printf("records: block %s, Attr1 %g, %d block filed: %s\n", block.Guid(), t, n, failures ? "FAILED" : "ok");
  return failures;
}

}  // namespace

int main() {
  // readme: start
  CoInitialize(nullptr);                                 // on every thread, before its first call
  int failures = Run();                                  // the calls below
  CoUninitialize();                                      // after its last
  // readme: end
  return failures != 0;
}
