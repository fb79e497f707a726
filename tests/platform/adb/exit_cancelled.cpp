// At exit the database stops its delivery thread, joining it: a cancellation point.
// A program that calls exit on a thread with a cancellation pending while that thread
// runs ends with the status it asked for (0 here), not by std::terminate. A program of
// its own: a test framework's own clean-up at exit would meet the cancellation first.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "platform/adb/adb_control.h"
#include "platform/adb_api/adb_interfaces.h"
#include "platform/com/com.h"

using namespace AdbComInterfaces;

namespace {

void Release(IAdbNotificationHolder* holder) { holder->Release(); }

int Fail(const char* what) {
  std::fprintf(stderr, "exit_cancelled: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  CoInitialize(nullptr);
  adbtest::CreateDatabase("exit");
  IAdbManager* manager = nullptr;
  if (CoCreateInstance(CLSID_AdbManager, nullptr, CLSCTX_INPROC_SERVER, IID_IAdbManager,
                       reinterpret_cast<void**>(&manager)) != S_OK)
    return Fail("no manager");
  BSTR name = ComBstrFromNarrow("exit");
  IAdbTop* top = nullptr;
  if (manager->OpenDatabase(name, 0, &top) != S_OK || !top) return Fail("no top");
  IAdbNotifier* notifier = nullptr;
  if (top->QueryInterface(IID_IAdbNotifier, reinterpret_cast<void**>(&notifier)) != S_OK) return Fail("no notifier");
  BSTR cookie = nullptr;
  IAdbRecord* record = nullptr;
  BSTR cls = ComBstrFromNarrow("C207F388-5BE1-4AA2-AD7C-357A0731FA7F");
  BSTR attr = ComBstrFromNarrow("149049bb-db00-453c-9f0a-ce5f829dfa6a");
  VARIANT tag, value;
  VariantInit(&tag);
  VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = 1;
  int result = 0;
  if (notifier->Register(Release, &cookie) != S_OK || top->CreateRecord(cls, &record) != S_OK || !record ||
      notifier->AddNotify(cookie, record, tag, &result) != S_OK)
    return Fail("no watch");
  adbtest::SetDeliveryOnOtherThread(true);
  if (record->SetValue(attr, value) != S_OK) return Fail("no change");  // starts the delivery thread
  adbtest::WaitForDeliveries();
  notifier->Unregister(cookie);
  SysFreeString(cookie);
  SysFreeString(attr);
  SysFreeString(cls);
  SysFreeString(name);
  record->Release();
  notifier->Release();
  top->Release();
  manager->Release();
  pthread_cancel(pthread_self());  // pending: nothing below is a cancellation point before exit's
  std::exit(0);
}
