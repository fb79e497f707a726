// A program that links the COM subset alone creates the database through the class
// table: the library it names was built with the program.
#include <cstdio>

#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"

int main() {
  if (FAILED(CoInitialize(nullptr))) return 1;
  IUnknown* manager = nullptr;
  const HRESULT hr = CoCreateInstance(AdbComInterfaces::CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                      reinterpret_cast<void**>(&manager));
  std::printf("com_only: CoCreateInstance of the database manager: 0x%08lx\n", static_cast<unsigned long>(hr));
  if (manager) manager->Release();
  CoUninitialize();
  return hr == S_OK ? 0 : 1;
}
