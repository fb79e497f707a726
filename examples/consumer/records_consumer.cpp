// A C++ user of the typed record classes: makes a database on the stand-in, a block
// record, writes and reads a member, and views the block as its base class.
#include <cstdio>

#include "core/acp_base_record.h"
#include "platform/com/com.h"
#include "records/flowsheet/blocks.h"

int main() {
  CoInitialize(nullptr);
  int failures = 0;
  {
    IAdbManager* manager = AcpFactory::Manager();
    IAdbTop* top = nullptr;
    BSTR name = ComBstrFromNarrow("consumer");
    HRESULT hr = manager ? manager->CreateDatabase(name, &top) : E_FAIL;
    SysFreeString(name);
    if (manager) manager->Release();
    if (FAILED(hr) || !top) {
      std::puts("records: no database");
      return 1;
    }
    {
      AcpBlock block = AcpBlock::Create(top);
      block.Attr1 = 298.15;
      double t = block.Attr1;
      AcpBase base(block);
      failures += t != 298.15;
      failures += base.Record() != block.Record() || base.Record() == nullptr;
      std::printf("records: block %s, Attr1 %g: %s\n", block.Guid(), t, failures ? "FAILED" : "ok");
    }
    top->Release();
  }
  CoUninitialize();
  return failures != 0;
}
