// A call run on a thread of its own and cancelled (pthread_cancel) while it waits at
// a cancellation point, or ending the thread itself (pthread_exit): the tests of
// calls that a thread's cancellation must pass.
#pragma once

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <utility>

#include "platform/com/com.h"

namespace acptest {

// Calls that reached WaitForCancellation.
inline std::atomic<int> g_cancellationWaits{0};

// Waits until the thread is cancelled, in pthread_testcancel: a cancellation point
// that ThreadSanitizer does not wrap, so that it sees the locks let go during the
// unwind (it misses them after a cancellation inside a call it wraps, usleep's).
[[noreturn]] inline void WaitForCancellation() {
  ++g_cancellationWaits;
  for (;;) {
    pthread_testcancel();
    std::this_thread::yield();
  }
}

namespace detail {

// The body of a thread of its own, COM started.
struct Body {
  std::function<void()> call;
  static void* Run(void* arg) {
    CoInitialize(nullptr);
    static_cast<Body*>(arg)->call();
    CoUninitialize();
    return nullptr;
  }
};

}  // namespace detail

// Runs call on a thread of its own, COM started (never the test's thread: gtest's
// own handlers would meet the unwind), and answers how the thread ended: the value
// it gave pthread_exit (PTHREAD_CANCELED when it was cancelled), or null when it
// returned or could not start.
inline void* EndedInside(std::function<void()> call) {
  detail::Body body{std::move(call)};
  pthread_t thread;
  if (pthread_create(&thread, nullptr, detail::Body::Run, &body) != 0) return nullptr;
  void* result = nullptr;
  pthread_join(thread, &result);
  return result;
}

// Runs call as EndedInside does and cancels the thread once it waits in
// WaitForCancellation; answers how the thread ended.
inline void* CancelledInside(std::function<void()> call) {
  detail::Body body{std::move(call)};
  const int before = g_cancellationWaits;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, detail::Body::Run, &body) != 0) return nullptr;
  // Cancelled anyway after 20 s: a call that never reaches the point then fails the test.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (g_cancellationWaits == before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  pthread_cancel(thread);
  void* result = nullptr;
  pthread_join(thread, &result);
  return result;
}

}  // namespace acptest
