// Client locks and the program's exit, for servers that call their clients back
// (com_callbacks.h).

#include "platform/com/com_callbacks.h"

#include <atomic>
#include <cstdlib>

namespace {

// Client locks the thread holds. Constant-initialized and without a destructor: a
// thread's first note makes no registration for its end.
constinit thread_local unsigned t_clientLocks = 0;

std::atomic<bool> g_exiting{false};

void MarkExiting() { g_exiting.store(true); }

// The end of the thread that loaded the runtime. When the program returns from main
// or calls exit there, the thread's own objects go first, before any exit hook runs:
// the hook registered here then is the newest, so it runs before every other one and
// before the destructors of the statics. When the thread ends otherwise (a main
// thread that calls pthread_exit, a thread that loaded the runtime later), the hook
// only marks the exit when it comes.
struct LoadingThreadEnd {
  bool watched = false;
  ~LoadingThreadEnd() {
    if (watched) std::atexit(MarkExiting);  // nothing marked when it cannot be registered
  }
};
thread_local LoadingThreadEnd t_loadingThreadEnd;

// When the runtime loads, on the loading thread.
[[maybe_unused]] const bool g_watching = [] {
  t_loadingThreadEnd.watched = true;
  return true;
}();

}  // namespace

void ComClientLockTaken() noexcept { ++t_clientLocks; }

void ComClientLockReleased() noexcept {
  if (t_clientLocks > 0) --t_clientLocks;
}

bool ComThreadHoldsClientLock() noexcept { return t_clientLocks > 0; }

bool ComProgramExiting() noexcept { return g_exiting.load(); }
