// What a test's replaced global allocation functions do when they do not refuse:
// the allocation itself, at the alignment asked for, failing as the standard
// forms fail.
#pragma once

#include <cstddef>
#include <cstdlib>
#include <new>

namespace acptest {

inline void* PlainAllocate(std::size_t size, std::size_t alignment, bool nothrow) {
  if (size == 0) size = 1;
  void* p = nullptr;
  if (alignment <= alignof(std::max_align_t)) {
    p = std::malloc(size);
  } else if (posix_memalign(&p, alignment, size) != 0) {
    p = nullptr;
  }
  if (!p && !nothrow) throw std::bad_alloc();
  return p;
}

}  // namespace acptest
