/*
 * Replaces the global operator new and delete so that a sweep can refuse exactly the n-th
 * allocation the library makes on the arming thread, and so live bytes can be measured. Reset
 * disarms and records the executable segments of the library and of the run-time libraries with
 * dl_iterate_phdr. Each operator new passes its return address to Refuse. Refuse rejects other
 * threads and nested calls, then classifies the caller. A caller in a run-time library is resolved
 * by walking the stack to the first frame outside the run-time. Only allocations judged to be the
 * library's advance g_counted, and reaching g_failAt sets g_struck.
 */
#include "tests/support/alloc_failures.h"

#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <unwind.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tests/support/plain_allocate.h"

namespace {

// Where a piece of code lies: in the library, in the run-time libraries it calls
// to allocate for it, or anywhere else.
enum class Region { Library, Runtime, Other };

// Covers the half-open address interval [low, high).
struct Range {
  uintptr_t low;
  uintptr_t high;
  Region region;
};

// The executable segments of every loaded object, taken when a sweep resets (the
// objects a sweep needs are loaded by then).
std::vector<Range>& Ranges() {
  static std::vector<Range> ranges;
  return ranges;
}

bool StartsWith(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

Region RegionOfObject(const char* path) {
  const char* slash = std::strrchr(path, '/');
  const char* name = slash ? slash + 1 : path;
  if (StartsWith(name, "libacp.so")) return Region::Library;
  static const char* const runtime[] = {"libstdc++", "libc.so", "libc++", "libgcc_s", "libm.so",
                                         "libasan",   "libubsan", "libclang_rt", "ld-linux"};
  for (const char* prefix : runtime)
    if (StartsWith(name, prefix)) return Region::Runtime;
  return Region::Other;
}

int AddObject(dl_phdr_info* info, size_t, void* data) {
  auto* ranges = static_cast<std::vector<Range>*>(data);
  Region region = RegionOfObject(info->dlpi_name ? info->dlpi_name : "");
  // Objects outside both lists are not stored; RegionOf answers Other for any address not found in
  // a range.
  if (region == Region::Other) return 0;
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& h = info->dlpi_phdr[i];
    // Only loadable executable segments are kept. dlpi_addr is the object's load offset, added to
    // the segment's address.
    if (h.p_type != PT_LOAD || !(h.p_flags & PF_X)) continue;
    uintptr_t low = info->dlpi_addr + h.p_vaddr;
    ranges->push_back({low, low + h.p_memsz, region});
  }
  return 0;
}

void TakeRanges() {
  std::vector<Range> ranges;
  dl_iterate_phdr(AddObject, &ranges);
  // Builds into a local vector and then swaps, so Ranges() is replaced as a whole.
  Ranges().swap(ranges);
}

Region RegionOf(uintptr_t pc) {
  for (const Range& r : Ranges())
    if (pc >= r.low && pc < r.high) return r.region;
  return Region::Other;
}

struct Frames {
  static constexpr int kMax = 32;
  uintptr_t pc[kMax];
  int n = 0;
};

_Unwind_Reason_Code Collect(_Unwind_Context* context, void* data) {
  auto* frames = static_cast<Frames*>(data);
  // The walk stops at 32 frames. A caller deeper than that is never found, so the allocation is
  // not treated as the library's.
  if (frames->n == Frames::kMax) return _URC_END_OF_STACK;
  frames->pc[frames->n++] = _Unwind_GetIP(context);
  return _URC_NO_REASON;
}

// Whether the allocation whose caller returns to `caller` is the library's: the
// caller lies in the library, or in the run-time called from the library.
bool ForTheLibrary(uintptr_t caller) {
  Region region = RegionOf(caller);
  // Library answers true and Other answers false. Only Runtime needs the stack walk.
  if (region != Region::Runtime) return region == Region::Library;
  Frames frames;
  _Unwind_Backtrace(Collect, &frames);
  // First skips the frames inside operator new and the unwinder up to caller, then skips run-time
  // frames; the first frame after them decides. For example, with frames [new, string code in
  // libstdc++, libstdc++, libacp], the walk lands on libacp and answers true.
  int i = 0;
  while (i < frames.n && frames.pc[i] != caller) ++i;
  while (i < frames.n && RegionOf(frames.pc[i]) == Region::Runtime) ++i;
  return i < frames.n && RegionOf(frames.pc[i]) == Region::Library;
}

// Only g_armed is read from every thread. The other globals are written by Arm and used only by
// Refuse on g_thread.
std::atomic<bool> g_armed{false};
pthread_t g_thread;
long long g_counted = 0;
long long g_failAt = 0;
bool g_struck = false;
// The backtrace and the range lookup may allocate themselves. This flag passes those nested
// allocations through uncounted instead of recursing.
thread_local bool t_deciding = false;

// Whether this allocation is the one to refuse.
bool Refuse(void* caller) {
  if (!g_armed.load(std::memory_order_acquire) || t_deciding || !pthread_equal(pthread_self(), g_thread))
    return false;
  t_deciding = true;
  bool mine = ForTheLibrary(reinterpret_cast<uintptr_t>(caller));
  t_deciding = false;
  if (!mine) return false;
  // Counts only the library's allocations. Arm(3) refuses the third one; later allocations only
  // push the counter past g_failAt.
  if (++g_counted != g_failAt) return false;
  g_struck = true;
  return true;
}

// Bytes held by everything the replaced allocation functions handed out and that
// was not given back yet, everyone's, on every thread.
std::atomic<long long> g_liveBytes{0};

void* Allocate(size_t size, size_t alignment, bool nothrow, void* caller) {
  if (Refuse(caller)) {
    if (nothrow) return nullptr;
    throw std::bad_alloc();
  }
  void* p = acptest::PlainAllocate(size, alignment, nothrow);
  // Uses malloc_usable_size, which may exceed the requested size. Release subtracts the same
  // measure, so the two balance.
  if (p) g_liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

void Release(void* p) {
  if (p) g_liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

// The replaced global allocation functions. Each passes the address its caller
// returns to, which tells whose allocation it is.
#define ACP_CALLER __builtin_return_address(0)
// noinline keeps __builtin_return_address(0) pointing at the code that called operator new rather
// than into an inlined copy.
__attribute__((noinline)) void* operator new(size_t n) { return Allocate(n, 0, false, ACP_CALLER); }
__attribute__((noinline)) void* operator new[](size_t n) { return Allocate(n, 0, false, ACP_CALLER); }
__attribute__((noinline)) void* operator new(size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true, ACP_CALLER);
}
__attribute__((noinline)) void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, 0, true, ACP_CALLER);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false, ACP_CALLER);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a) {
  return Allocate(n, static_cast<size_t>(a), false, ACP_CALLER);
}
__attribute__((noinline)) void* operator new(size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true, ACP_CALLER);
}
__attribute__((noinline)) void* operator new[](size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<size_t>(a), true, ACP_CALLER);
}
#undef ACP_CALLER
// Every delete form ignores size and alignment and goes to Release.
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { Release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Release(p); }

namespace acptest {

void AllocFailures::Reset() {
  // Disarms before TakeRanges, so the range vector's allocations and the database reset are never
  // counted or refused.
  g_armed.store(false, std::memory_order_release);
  TakeRanges();
  // Uses an AdbFailures only for its database reset, honouring keepDatabases_.
  AdbFailures counts(keepDatabases_);
  counts.Reset();
  before_ = TakeSnapshot();
}

void AllocFailures::Arm(int n) {
  g_counted = 0;
  g_failAt = n;
  g_struck = false;
  g_thread = pthread_self();
  // Stored last with release, after the counters and thread are set, for the acquire load in
  // Refuse.
  g_armed.store(true, std::memory_order_release);
}

// A run refuses at most one allocation.
int AllocFailures::Refusals() const { return g_struck ? 1 : 0; }

void AllocFailures::Disarm() {
  // Disarms first, so the allocations made by AdbFailures::Disarm are not refused.
  g_armed.store(false, std::memory_order_release);
  AdbFailures counts(keepDatabases_);
  counts.Disarm();
}

std::string AllocFailures::Leaks() { return CompareSnapshots(before_, TakeSnapshot()); }

long long AllocFailures::Counted() { return g_counted; }

long long AllocFailures::LiveBytes() { return g_liveBytes.load(std::memory_order_relaxed); }

}  // namespace acptest
