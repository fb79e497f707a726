// Helpers shared by the sources of the COM subset; not part of its interface.
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/com/com.h"

namespace com_detail {

// Size in bytes of one element of the given type, 0 for a type that cannot be an element.
ULONG ElementSize(VARTYPE vt);

// True for a base type (no flag bits) that a VARIANT may hold by value.
bool IsValidScalarType(VARTYPE vt);

// Checks the type field of a VARIANT that is about to be cleared or copied.
bool IsValidVariantType(VARTYPE vt);

// Loads the in-process server that the class tables name for clsid, unless it was
// loaded before (com_class_table.cpp states the rules), and answers its class-object
// entry (null when it exports none, or is not loaded): the caller then asks the
// registry again, and the entry when the registry has no factory. Throws nothing but
// the unwind of the thread's cancellation (the tables are read through cancellation
// points), which it lets go on holding nothing.
ComServerGetClassObjectFn LoadClassServer(REFCLSID clsid);

// Mixes all 16 bytes, each half through a full avalanche before they are combined, so
// that no simple pattern of ids (one part cancelling another) falls into one bucket.
struct ClsidHash {
  static uint64_t Mix(uint64_t x) noexcept {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    return x ^ (x >> 31);
  }
  size_t operator()(const CLSID& c) const noexcept {
    static_assert(sizeof(CLSID) == 16);
    unsigned char bytes[16];
    std::memcpy(bytes, &c, sizeof bytes);
    uint64_t a, b;
    std::memcpy(&a, bytes, sizeof a);
    std::memcpy(&b, bytes + 8, sizeof b);
    return static_cast<size_t>(Mix(Mix(a) + b + 0x9E3779B97F4A7C15ull));
  }
};

// Reference counting for interface pointers that may be null.
inline void AddRefIf(IUnknown* p) {
  if (p) p->AddRef();
}
inline void ReleaseIf(IUnknown* p) {
  if (p) p->Release();
}

}  // namespace com_detail
