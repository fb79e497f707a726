/*
 * Replaces the process's global operator new and delete so that allocations made on one thread can
 * be counted and one of them refused. RefuseAllocation resets the count and sets the target and
 * thread, then sets the armed flag last. Every operator new form goes through Allocate, which
 * counts only while armed and only on that thread, and passes every other allocation to
 * PlainAllocate. Every delete form uses std::free, which matches the malloc and posix_memalign
 * blocks that PlainAllocate answers.
 */
#include "tests/support/refused_allocation.h"

#include <pthread.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "tests/support/plain_allocate.h"

namespace {

// The flag is stored with release after the other globals are set, so a thread that loads it as
// armed with acquire also sees the new thread and target.
std::atomic<bool> g_armed{false};
pthread_t g_thread;
long g_counted = 0;
long g_failAt = 0;  // 0: none refused
bool g_struck = false;
size_t g_fromBytes = 0;
long g_sized = 0;  // allocations of at least g_fromBytes

void* Allocate(size_t size, size_t alignment, bool nothrow) {
  if (g_armed.load(std::memory_order_acquire) && pthread_equal(pthread_self(), g_thread)) {
    // The bool adds 0 or 1: with g_fromBytes 4096, a 5000-byte block adds 1 and a 16-byte one adds
    // 0, while with 0 every allocation adds 1.
    g_sized += size >= g_fromBytes;
    // The count is raised before the compare, so the first allocation after arming is number 1.
    // With g_failAt 3 only the third is refused, since the count then grows past it, and a target
    // of 0 is never met.
    if (++g_counted == g_failAt) {
      g_struck = true;
      if (nothrow) return nullptr;
      throw std::bad_alloc();
    }
  }
  return acptest::PlainAllocate(size, alignment, nothrow);
}

}  // namespace

// An alignment of 0 sends the request to PlainAllocate's malloc branch.
__attribute__((noinline)) void* operator new(size_t n) { return Allocate(n, 0, false); }
__attribute__((noinline)) void* operator new[](size_t n) { return Allocate(n, 0, false); }
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n, 0, true); }
__attribute__((noinline)) void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true);
}
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t, std::align_val_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  std::free(p);
}

namespace acptest {

void RefuseAllocation(long n) {
  g_counted = 0;
  g_failAt = n;
  g_struck = false;
  g_thread = pthread_self();
  g_armed.store(true, std::memory_order_release);
}

// g_struck is left as it was, so the answer says whether the n-th allocation was reached.
bool StopRefusing() {
  g_armed.store(false, std::memory_order_release);
  return g_struck;
}

void CountAllocations(size_t fromBytes) {
  g_fromBytes = fromBytes;
  g_sized = 0;
  RefuseAllocation(0);
}

long StopCounting() {
  StopRefusing();
  return g_sized;
}

}  // namespace acptest
