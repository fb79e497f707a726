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
#include "platform/thread_cancel.h"

namespace acptest {

// Clears the poison from the calling thread's whole stack when the thread ends (with
// the address sanitizer; nothing without it). The unwind of a cancellation leaves
// the guard zones of the frames it ended poisoned (the sanitizer sees a C++ throw, not
// this unwind), and the sanitizer's own end of the thread, which runs after the
// thread's objects are destroyed, takes its locals there: where depends only on the
// frames' layout. Called on a thread that may be cancelled, before anything else.
inline void ClearStackAtThreadEnd() {
#ifdef ACP_THREAD_CANCEL_ASAN
  struct Clearer {
    ~Clearer() {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
      void* low = nullptr;
      std::size_t size = 0;
      if (pthread_attr_getstack(&attr, &low, &size) == 0) __asan_unpoison_memory_region(low, size);
      pthread_attr_destroy(&attr);
    }
  };
  // Destroyed after the thread's start function has returned or been unwound, once
  // every frame below the start is ended.
  thread_local Clearer clearer;
  static_cast<void>(&clearer);
#endif
}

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

// What a thread that ends with pthread_exit gives it (EndThisThread).
inline int g_threadExitValue = 0;

// Ends the calling thread: cancelled (it waits in WaitForCancellation), or with
// pthread_exit(&g_threadExitValue).
[[noreturn]] inline void EndThisThread(bool cancelled) {
  if (cancelled) {
    pthread_cancel(pthread_self());
    WaitForCancellation();
  }
  pthread_exit(&g_threadExitValue);
}

namespace detail {

// The body of a thread of its own, COM started.
struct Body {
  std::function<void()> call;
  static void* Run(void* arg) {
    ClearStackAtThreadEnd();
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
