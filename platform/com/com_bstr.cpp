// BSTR: a 4-byte byte-length prefix, the UTF-16 text (embedded NULs allowed)
// and a 16-bit terminator. The pointer handed out points at the text.

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/com/com.h"

namespace {

std::atomic<long> g_liveBstrs{0};
// Allocations this thread may still make before they fail (-1: no limit).
thread_local long t_bstrAllocationsLeft = -1;
// Whether only the one allocation at the limit fails (the limit is lifted by it).
thread_local bool t_bstrFailOnce = false;
// Allocations this thread has refused under either switch.
thread_local long t_bstrAllocationsRefused = 0;

// Allocates room for byteLen bytes of text plus the terminator; the text is
// copied from src when given, else zero-filled.
BSTR AllocBytes(const void* src, UINT byteLen) {
  // Prefix, text, a 16-bit terminator and one pad byte for odd byte lengths.
  if (byteLen > UINT_MAX - 16) return nullptr;
  if (t_bstrAllocationsLeft == 0) {
    ++t_bstrAllocationsRefused;
    if (t_bstrFailOnce) t_bstrAllocationsLeft = -1;
    return nullptr;
  }
  if (t_bstrAllocationsLeft > 0) --t_bstrAllocationsLeft;
  size_t total = sizeof(uint32_t) + static_cast<size_t>(byteLen) + 3;
  auto* block = static_cast<unsigned char*>(std::malloc(total));
  if (!block) return nullptr;
  uint32_t prefix = byteLen;
  std::memcpy(block, &prefix, sizeof prefix);
  unsigned char* text = block + sizeof(uint32_t);
  if (src) {
    std::memcpy(text, src, byteLen);
  } else {
    std::memset(text, 0, byteLen);
  }
  text[byteLen] = 0;
  text[byteLen + 1] = 0;
  text[byteLen + 2] = 0;
  g_liveBstrs.fetch_add(1, std::memory_order_relaxed);
  return reinterpret_cast<BSTR>(text);
}

unsigned char* BlockOf(BSTR s) { return reinterpret_cast<unsigned char*>(s) - sizeof(uint32_t); }

}  // namespace

extern "C" {

void ComFailBstrAllocationsAfter(long n) {
  t_bstrAllocationsLeft = n < 0 ? -1 : n;
  t_bstrFailOnce = false;
}

void ComFailOneBstrAllocationAfter(long n) {
  t_bstrAllocationsLeft = n < 0 ? -1 : n;
  t_bstrFailOnce = true;
}

long ComRefusedBstrAllocations(void) { return t_bstrAllocationsRefused; }

BSTR SysAllocString(const OLECHAR* s) {
  if (!s) return nullptr;
  size_t n = ComWideLen(s);
  if (n > (UINT_MAX - 16) / 2) return nullptr;
  return SysAllocStringLen(s, static_cast<UINT>(n));
}

BSTR SysAllocStringLen(const OLECHAR* s, UINT len) {
  if (len > (UINT_MAX - 16) / 2) return nullptr;
  return AllocBytes(s, len * 2);
}

BSTR SysAllocStringByteLen(const char* s, UINT len) { return AllocBytes(s, len); }

void SysFreeString(BSTR s) {
  if (!s) return;
  g_liveBstrs.fetch_sub(1, std::memory_order_relaxed);
  std::free(BlockOf(s));
}

UINT SysStringByteLen(BSTR s) {
  if (!s) return 0;
  uint32_t prefix;
  std::memcpy(&prefix, BlockOf(s), sizeof prefix);
  return prefix;
}

UINT SysStringLen(BSTR s) { return SysStringByteLen(s) / 2; }

int SysReAllocStringLen(BSTR* s, const OLECHAR* src, UINT len) {
  if (!s) return 0;
  // The new text may lie inside the old string: copy before freeing.
  BSTR fresh = SysAllocStringLen(src, len);
  if (!fresh) return 0;
  SysFreeString(*s);
  *s = fresh;
  return 1;
}

long ComLiveBstrCount(void) { return g_liveBstrs.load(std::memory_order_relaxed); }

}  // extern "C"
