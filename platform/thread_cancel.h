// Catch-alls and the cancellation of a thread.
//
// pthread_cancel (and pthread_exit) end a thread by unwinding its stack with an
// exception of the C library's own (abi::__forced_unwind of <cxxabi.h>), so that
// destructors run and locks are let go. A catch (...) sees it like any other
// exception; a handler that ends without rethrowing it ends the program ("FATAL:
// exception not rethrown"), and so does a noexcept function that it reaches. A
// cancellation is no error to answer: every catch-all that goes on after it
// (answers, or raises another exception) calls PassCancellation() first, and no
// function between a cancellation point and such a handler is noexcept. A catch-all
// that only cleans up and rethrows lets it pass as it is.
//
// Header only, and it includes nothing but the C++ runtime's and the C library's own
// headers: the library and the stand-ins (COM, the database), which never include one
// another's internal headers, share it. Not installed.
#pragma once

#include <pthread.h>

#include <exception>

#if defined(__SANITIZE_ADDRESS__)
#define ACP_THREAD_CANCEL_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ACP_THREAD_CANCEL_ASAN 1
#endif
#endif

#ifdef ACP_THREAD_CANCEL_ASAN
#include <sanitizer/asan_interface.h>

#include <cstddef>
#endif

namespace acp_thread {

#ifdef ACP_THREAD_CANCEL_ASAN
// AddressSanitizer sees a C++ throw but not the unwind of a cancellation: the frames
// that the unwind ended keep the poison of their guard zones, and the sanitizer's
// own code that the rethrow runs takes its locals there for bad accesses. Clears the
// thread's stack below the caller, which holds only ended frames. (Builds with the
// sanitizer only.)
inline void ClearEndedFrames() {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return;
  void* low = nullptr;
  std::size_t size = 0;
  const int got = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  char* from = static_cast<char*>(low);
  char* here = static_cast<char*>(__builtin_frame_address(0));
  if (got == 0 && from < here) __asan_unpoison_memory_region(from, static_cast<std::size_t>(here - from));
}
#endif

// Rethrows the exception being handled when it is the unwind of a thread's
// cancellation, so that the unwind goes on; returns for a C++ exception. Only inside
// a handler. The unwind is no C++ exception (the runtime cannot hold it, so
// std::current_exception() answers null for it, as for any exception of another
// language, which is rethrown too); a typed catch of abi::__forced_unwind would bind
// a reference to no object.
inline void PassCancellation() {
  if (std::current_exception()) return;
#ifdef ACP_THREAD_CANCEL_ASAN
  ClearEndedFrames();
#endif
  throw;
}

// Holds the calling thread's cancellation off for its scope and puts the thread's
// own setting back after (neither is a cancellation point); a request made meanwhile
// waits for the next cancellation point after it. A destructor makes a call that can
// be a cancellation point (a database call, close(), a join) only under one: an
// unwind that starts inside a destructor ends the program. Everywhere else such a
// call is made on the normal path, where the cancellation may end the thread. (With
// the address sanitizer the ended frames' poison is cleared first: the scope may run
// during the unwind of a cancellation.)
class HoldCancellation {
 public:
  HoldCancellation() noexcept {
#ifdef ACP_THREAD_CANCEL_ASAN
    ClearEndedFrames();
#endif
    pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, &state_);
  }
  ~HoldCancellation() { pthread_setcancelstate(state_, nullptr); }
  HoldCancellation(const HoldCancellation&) = delete;
  HoldCancellation& operator=(const HoldCancellation&) = delete;

 private:
  int state_ = PTHREAD_CANCEL_ENABLE;
};

}  // namespace acp_thread
