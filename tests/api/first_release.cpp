// The process's first callback releases its batch (AcRelease) while one allocation
// is refused: the release never raises, also when it is the first use of what it
// locks. A program of its own, so that nothing was delivered before; argument 1
// "calling" delivers on the calling thread, "other" on the database's thread.
#include <atomic>
#include <cstdio>
#include <cstring>

#include "api/c/acp_c.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "tests/support/refused_allocation.h"

namespace {

std::atomic<int> g_seen{0};

void Callback(AcNotificationHolder* batch) {
  acptest::RefuseAllocation(1);
  AcRelease(batch);
  acptest::StopRefusing();
  ++g_seen;
}

int Fail(const char* what) {
  std::fprintf(stderr, "first_release: %s\n", what);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return Fail("usage: first_release calling|other");
  CoInitialize(nullptr);
  AcManager* manager = AcGetManager();
  AcTop* top = manager ? AcMgrCreateDatabase(manager, "first") : nullptr;
  AcRecord* record = top ? AcTopCreateRecord(top, "9D89EB47-491E-46D2-972E-6F78C9F34042") : nullptr;
  AcNotifyRequest* request = record ? CreateNotifyHandler(top, Callback) : nullptr;
  if (!request) return Fail("no request");
  AcAddNotify(request, record, "first");
  adbtest::SetDeliveryOnOtherThread(std::strcmp(argv[1], "other") == 0);
  const double v = 1.5;
  AcSetVal(record, "r*5b1c8f2e-0a7d-4e33-9c41-2f6e8d0b7a11", &v);
  adbtest::WaitForDeliveries();
  if (g_seen != 1) return Fail("no callback");
  AcRelease(request);
  AcRelease(record);
  AcRelease(top);
  AcRelease(manager);
  return 0;
}
