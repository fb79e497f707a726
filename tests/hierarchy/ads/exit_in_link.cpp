// The program exits from a callback delivered inside a link operation, which holds the
// link's lock, while a callback on a second thread waits for that lock (it calls the
// link): the exit does not wait for the second callback, and the program ends with
// the status it asked for. A wait there would last for ever: an alarm ends the
// program then, and the test fails.
//
//   main: KXHIER_ARRAYFILC appends to the owner's array; the change's callback runs on
//         main at the end of the append, the link's lock held: it starts a thread that
//         changes a second record, waits until that change's callback has begun, and
//         calls exit(0);
//   the thread: the second record's callback calls KXHIER_GETACHANDLE and waits for
//         the link's lock.
#include <unistd.h>

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "api/c/acp_c.h"
#include "hierarchy/kxhier_ads.h"
#include "platform/com/com.h"

// What the program made: it ends with them, held here. These have external linkage: a
// compiler may drop a variable of its own unit that is written and never read, and the
// leak checker would then find what it held lost.
AcTop* g_top = nullptr;
AcRecord* g_owner = nullptr;
AcRecord* g_second = nullptr;
AcNotifyRequest* g_exitingRequest = nullptr;
AcNotifyRequest* g_waitingRequest = nullptr;

namespace {

constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";
constexpr const char* kTexts = "acc*7a2b4c6d-8e0f-4a1b-9c3d-5e7f9a1b3c5d";
constexpr const char* kReal = "r*0f3a7c1e-6d52-4b89-a1e4-3c9b7d2e5f10";

std::mutex g_m;
std::condition_variable g_cv;
bool g_waiting = false;  // the second callback has begun

// On the thread: signals its start, then calls the link, whose lock main holds.
void WaitingCallback(AcNotificationHolder* batch) {
  AcRelease(batch);
  {
    std::lock_guard<std::mutex> g(g_m);  // notified under the lock: the exit destroys the condition
    g_waiting = true;
    g_cv.notify_all();
  }
  const int64_t none = 0;
  (void)KXHIER_GETACHANDLE(&none);
}

// On main, inside KXHIER_ARRAYFILC.
void ExitingCallback(AcNotificationHolder* batch) {
  AcRelease(batch);
  std::thread([] {
    CoInitialize(nullptr);
    const double value = 2.5;
    AcSetVal(g_second, kReal, &value);
  }).detach();
  std::unique_lock<std::mutex> lk(g_m);
  g_cv.wait(lk, [] { return g_waiting; });
  lk.unlock();
  std::exit(0);
}

int Fail(const char* what) {
  std::fprintf(stderr, "exit_in_link: %s\n", what);
  return 1;
}

}  // namespace

int main() {
  alarm(20);  // a wait at the exit that lasts for ever ends the program by the alarm
  CoInitialize(nullptr);
  AcManager* manager = AcGetManager();
  if (!manager) return Fail("no manager");
  g_top = AcMgrCreateDatabase(manager, "exit");
  AcRelease(manager);
  if (!g_top) return Fail("no database");
  g_owner = AcTopCreateRecord(g_top, kBlockClass);
  g_second = AcTopCreateRecord(g_top, kBlockClass);
  if (!g_owner || !g_second) return Fail("no records");
  g_exitingRequest = CreateNotifyHandler(g_top, ExitingCallback);
  g_waitingRequest = CreateNotifyHandler(g_top, WaitingCallback);
  if (!g_exitingRequest || !g_waitingRequest) return Fail("no requests");
  AcAddNotify(g_exitingRequest, g_owner, "owner");
  AcAddNotify(g_waitingRequest, g_second, "second");
  const int64_t top = reinterpret_cast<int64_t>(g_top), guard = 1;
  const int64_t owner = reinterpret_cast<int64_t>(g_owner);
  KXHIER_ARRAYFILC(&top, &guard, &owner, "T", "v", kTexts, 1, 1, static_cast<int64_t>(std::strlen(kTexts)));
  return Fail("the append's callback did not exit");
}
