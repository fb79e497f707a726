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
#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#endif

namespace acp_thread {

#ifdef ACP_THREAD_CANCEL_ASAN
// Code that reads or clears the shadow itself: not instrumented by the address
// sanitizer (the shadow has no shadow of its own), nor by the checks of undefined
// behaviour or, under clang, a fuzzer's coverage of each comparison, which would make
// the scan below many times as slow.
#if defined(__clang__)
#define ACP_THREAD_CANCEL_RAW __attribute__((no_sanitize("address", "undefined", "coverage")))
#else
#define ACP_THREAD_CANCEL_RAW __attribute__((no_sanitize("address", "undefined")))
#endif

// AddressSanitizer sees a C++ throw but not the unwind of a cancellation: the frames
// that the unwind ended keep the poison of their guard zones, and the sanitizer's
// own code that the rethrow runs takes its locals there for bad accesses. Below the
// caller the thread's stack holds only ended frames; those that returned or that a
// C++ throw ended are clear already, so poison there is what an unwind left, and
// ClearEndedFrames() clears it. (Builds with the sanitizer only.)
//
// It is called on hot paths (every HoldCancellation), so it costs little when there
// is nothing to clear: the stack's low end is looked up once per thread (a thread's
// stack never moves, and the lookup reads /proc/self/maps on the main thread), and
// the region is cleared only when its shadow holds a byte other than zero. Reading
// the shadow writes nothing and so allocates no page; clearing a region whose shadow
// is all zero would leave it as it is, so the skip changes nothing.

// Where the shadow of the byte at `at` lies.
ACP_THREAD_CANCEL_RAW inline std::uintptr_t ShadowOf(const void* at) {
  std::size_t scale = 0;
  std::size_t offset = 0;
  __asan_get_shadow_mapping(&scale, &offset);
  return (reinterpret_cast<std::uintptr_t>(at) >> scale) + offset;
}

// The low end of the calling thread's stack; null while it cannot be looked up (the
// next call tries again). The first lookup on a thread also maps the stack's shadow
// for reading in one call where the kernel can (a new thread's shadow is all fresh
// pages, each a page fault when first read); that changes no byte, and a kernel
// that cannot leaves the faults to the reads.
inline char* StackLow() {
  thread_local char* low = nullptr;
  if (!low) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
    void* at = nullptr;
    std::size_t size = 0;
    if (pthread_attr_getstack(&attr, &at, &size) == 0) low = static_cast<char*>(at);
    pthread_attr_destroy(&attr);
#ifdef MADV_POPULATE_READ
    if (low) {
      const std::uintptr_t page = 4096;  // a larger page only makes the call fail
      const std::uintptr_t first = ShadowOf(low) & ~(page - 1);
      const std::uintptr_t end = ShadowOf(low + size);
      if (first < end) madvise(reinterpret_cast<void*>(first), end - first, MADV_POPULATE_READ);
    }
#endif
  }
  return low;
}

// Whether any shadow byte of [from, to) (from < to) is other than zero, that is
// whether any of it is poisoned (a granule only partly inside counts whole). Reads
// the shadow only, from the top down (the frames nearest the caller first).
ACP_THREAD_CANCEL_RAW inline bool HoldsPoison(const char* from, const char* to) {
  const std::uintptr_t begin = ShadowOf(from);
  std::uintptr_t at = ShadowOf(to - 1) + 1;
  // Bytes down to a vector's alignment, runs of 4 KiB (read 64 bytes at a time and
  // tested once a run), vectors, then the bytes left.
  using Vec = std::uint64_t __attribute__((vector_size(16)));
  constexpr std::uintptr_t kRun = 4096;
  for (; at > begin && at % sizeof(Vec) != 0; --at)
    if (*reinterpret_cast<const unsigned char*>(at - 1) != 0) return true;
  while (at - begin >= kRun) {
    at -= kRun;
    const auto* v = reinterpret_cast<const Vec*>(at);
    Vec a = v[0], b = v[1], c = v[2], d = v[3];
    for (std::size_t k = 4; k < kRun / sizeof(Vec); k += 4) {
      a |= v[k];
      b |= v[k + 1];
      c |= v[k + 2];
      d |= v[k + 3];
    }
    a |= b | c | d;
    if ((a[0] | a[1]) != 0) return true;
  }
  for (; at - begin >= sizeof(Vec); at -= sizeof(Vec)) {
    const Vec a = *reinterpret_cast<const Vec*>(at - sizeof(Vec));
    if ((a[0] | a[1]) != 0) return true;
  }
  for (; at > begin; --at)
    if (*reinterpret_cast<const unsigned char*>(at - 1) != 0) return true;
  return false;
}

// Clears the shadow of [the stack's low end, top), as one region, where top is the
// caller's frame address: the caller's own frame is cleared each time (it may have
// been made during the unwind, over the poison of ended frames, and its guard zones
// poisoned again by its prologue), the rest only when its shadow holds poison. Never
// inlined, so that the rest is what lies below the caller's stack pointer at the call
// (this call's canonical frame address); the shadow left is the same either way.
ACP_THREAD_CANCEL_RAW __attribute__((noinline)) inline void ClearBelow(char* top) {
  char* from = StackLow();
  if (!from || from >= top) return;
  char* split = static_cast<char*>(__builtin_dwarf_cfa());
  if (split <= from || split > top) split = top;
  if (HoldsPoison(from, split))
    __asan_unpoison_memory_region(from, static_cast<std::size_t>(top - from));
  else if (split < top)
    __asan_unpoison_memory_region(split, static_cast<std::size_t>(top - split));
}

// Clears the poison that ended frames left below the caller's frame address.
inline void ClearEndedFrames() { ClearBelow(static_cast<char*>(__builtin_frame_address(0))); }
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
