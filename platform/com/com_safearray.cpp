// One-dimensional SAFEARRAYs. The element type is kept in a hidden header in
// front of the descriptor; the elements are zero-filled on creation. Elements of
// type VARIANT, BSTR and interface pointer are owned by the array: putting one in
// stores a copy (or a new reference), getting one out hands out a copy, and
// destroying the array frees or releases them.

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#include "platform/com/com_internal.h"

namespace {

// Arrays made by SafeArrayCreateVector and not yet destroyed, as read by ComLiveSafeArrayCount.
std::atomic<long> g_liveArrays{0};

constexpr uint32_t kMagic = 0x53414631;  // "SAF1"

// Callers only see the sa member. BlockOf steps back by its offset to reach vt and the mutex.
// magic is set on creation and zeroed on destruction.
struct ArrayBlock {
  uint32_t magic;
  VARTYPE vt;
  std::mutex lock;  // guards cLocks
  SAFEARRAY sa;
};

// Answers null for a null pointer or a header without the mark. Callers turn that into
// E_INVALIDARG, or 0 in SafeArrayGetDim.
ArrayBlock* BlockOf(SAFEARRAY* sa) {
  if (!sa) return nullptr;
  auto* block = reinterpret_cast<ArrayBlock*>(reinterpret_cast<char*>(sa) - offsetof(ArrayBlock, sa));
  return block->magic == kMagic ? block : nullptr;
}

// Offset of the element at *index, or -1 when the index is out of bounds.
long long ElementOffset(const SAFEARRAY* sa, const LONG* index) {
  // Computed in long long so subtracting two LONGs cannot overflow. For example, with lower bound
  // 5 and 3 elements, index 7 gives rel 2 and offset 2*cbElements. Index 8 gives rel 3 and index 4
  // gives rel -1, both out of bounds.
  long long rel = static_cast<long long>(*index) - sa->rgsabound[0].lLbound;
  if (rel < 0 || rel >= static_cast<long long>(sa->rgsabound[0].cElements)) return -1;
  return rel * sa->cbElements;
}

// Frees what the elements own and zero-fills them.
void ClearElements(ArrayBlock* b) {
  // Types that own nothing are only zeroed. Afterwards every slot holds zero bits again, meaning
  // null BSTRs and null pointers.
  SAFEARRAY* sa = &b->sa;
  ULONG n = sa->rgsabound[0].cElements;
  switch (b->vt) {
    case VT_VARIANT: {
      auto* v = static_cast<VARIANT*>(sa->pvData);
      for (ULONG i = 0; i < n; ++i) VariantClear(&v[i]);
      break;
    }
    case VT_BSTR: {
      auto* s = static_cast<BSTR*>(sa->pvData);
      for (ULONG i = 0; i < n; ++i) SysFreeString(s[i]);
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* p = static_cast<IUnknown**>(sa->pvData);
      for (ULONG i = 0; i < n; ++i) com_detail::ReleaseIf(p[i]);
      break;
    }
    default:
      break;
  }
  std::memset(sa->pvData, 0, static_cast<size_t>(n) * sa->cbElements);
}

}  // namespace

namespace com_detail {

// Pointer-sized entries depend on the build, 8 bytes on a 64-bit one. Zero makes
// SafeArrayCreateVector refuse the type.
ULONG ElementSize(VARTYPE vt) {
  switch (vt) {
    case VT_I1:
    case VT_UI1:
      return 1;
    case VT_I2:
    case VT_UI2:
    case VT_BOOL:
      return 2;
    case VT_I4:
    case VT_UI4:
    case VT_INT:
    case VT_UINT:
    case VT_R4:
    case VT_ERROR:
      return 4;
    case VT_I8:
    case VT_UI8:
    case VT_R8:
    case VT_CY:
    case VT_DATE:
      return 8;
    case VT_BSTR:
    case VT_UNKNOWN:
    case VT_DISPATCH:
      return sizeof(void*);
    case VT_DECIMAL:
      return 16;
    case VT_VARIANT:
      return sizeof(VARIANT);
    default:
      return 0;
  }
}

}  // namespace com_detail

extern "C" {

// A failure at any step answers null with nothing left allocated. calloc gets at least one byte,
// so an empty array still has a data pointer. For example, VT_I4 with count 10 allocates 40 zeroed
// bytes.
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG count) {
  ULONG size = com_detail::ElementSize(vt);
  if (size == 0) return nullptr;
  // Keeps count*size at or below SIZE_MAX/2, so the multiplication below cannot overflow.
  if (count > (SIZE_MAX / 2) / size) return nullptr;
  size_t bytes = static_cast<size_t>(count) * size;
  void* data = std::calloc(bytes ? bytes : 1, 1);
  if (!data) return nullptr;
  void* raw = std::malloc(sizeof(ArrayBlock));
  if (!raw) {
    std::free(data);
    return nullptr;
  }
  // Placement new constructs the mutex inside the malloc'd storage. SafeArrayDestroy runs the
  // destructor before freeing it.
  auto* b = new (raw) ArrayBlock();
  b->magic = kMagic;
  b->vt = vt;
  SAFEARRAY* sa = &b->sa;
  sa->cDims = 1;
  sa->fFeatures = FADF_HAVEVARTYPE;
  if (vt == VT_VARIANT) sa->fFeatures |= FADF_VARIANT;
  if (vt == VT_BSTR) sa->fFeatures |= FADF_BSTR;
  if (vt == VT_UNKNOWN) sa->fFeatures |= FADF_UNKNOWN;
  if (vt == VT_DISPATCH) sa->fFeatures |= FADF_DISPATCH;
  sa->cbElements = size;
  sa->cLocks = 0;
  sa->pvData = data;
  sa->rgsabound[0].cElements = count;
  sa->rgsabound[0].lLbound = lowerBound;
  g_liveArrays.fetch_add(1, std::memory_order_relaxed);
  return sa;
}

// Null answers S_OK. An array with any outstanding SafeArrayAccessData answers
// DISP_E_ARRAYISLOCKED and stays intact. Otherwise owned elements go first, then the data, then
// the header.
HRESULT SafeArrayDestroy(SAFEARRAY* sa) {
  if (!sa) return S_OK;
  ArrayBlock* b = BlockOf(sa);
  if (!b) return E_INVALIDARG;
  {
    std::lock_guard<std::mutex> g(b->lock);
    if (sa->cLocks != 0) return DISP_E_ARRAYISLOCKED;
    sa->cLocks = 1;  // nobody may lock it while its elements go
  }
  ClearElements(b);
  std::free(sa->pvData);
  b->magic = 0;
  b->~ArrayBlock();
  std::free(b);
  g_liveArrays.fetch_sub(1, std::memory_order_relaxed);
  return S_OK;
}

// Out-of-bounds indexes answer DISP_E_BADINDEX. For plain types, in points at a value of the
// element type and cbElements bytes are copied from it.
HRESULT SafeArrayPutElement(SAFEARRAY* sa, const LONG* index, void* in) {
  ArrayBlock* b = BlockOf(sa);
  if (!b || !index) return E_INVALIDARG;
  long long off = ElementOffset(sa, index);
  if (off < 0) return DISP_E_BADINDEX;
  char* slot = static_cast<char*>(sa->pvData) + off;
  switch (b->vt) {
    case VT_VARIANT:
      if (!in) return E_INVALIDARG;
      return VariantCopy(reinterpret_cast<VARIANT*>(slot), static_cast<const VARIANT*>(in));
    case VT_BSTR: {
      // The argument is the BSTR itself.
      BSTR src = static_cast<BSTR>(in);
      // The copy is made before the old string is freed, so running out of memory leaves the slot
      // unchanged. A null source stores null.
      BSTR copy = nullptr;
      if (src) {
        copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (!copy) return E_OUTOFMEMORY;
      }
      BSTR* dst = reinterpret_cast<BSTR*>(slot);
      SysFreeString(*dst);
      *dst = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // The argument is the interface pointer itself.
      auto* p = static_cast<IUnknown*>(in);
      // The new pointer gets its reference before the old one is released, so storing the pointer
      // already held never drops it to zero.
      com_detail::AddRefIf(p);
      IUnknown** dst = reinterpret_cast<IUnknown**>(slot);
      IUnknown* old = *dst;
      *dst = p;
      com_detail::ReleaseIf(old);
      return S_OK;
    }
    default:
      if (!in) return E_INVALIDARG;
      std::memcpy(slot, in, sa->cbElements);
      return S_OK;
  }
}

// The caller owns what it receives: a VARIANT copy, a new BSTR to free, or a pointer with a
// reference to release. Plain types copy cbElements bytes into out.
HRESULT SafeArrayGetElement(SAFEARRAY* sa, const LONG* index, void* out) {
  ArrayBlock* b = BlockOf(sa);
  if (!b || !index || !out) return E_INVALIDARG;
  long long off = ElementOffset(sa, index);
  if (off < 0) return DISP_E_BADINDEX;
  char* slot = static_cast<char*>(sa->pvData) + off;
  switch (b->vt) {
    case VT_VARIANT: {
      // The destination is taken as uninitialized: it receives a copy.
      auto* dst = static_cast<VARIANT*>(out);
      VariantInit(dst);
      return VariantCopy(dst, reinterpret_cast<const VARIANT*>(slot));
    }
    case VT_BSTR: {
      BSTR src = *reinterpret_cast<BSTR*>(slot);
      BSTR copy = nullptr;
      if (src) {
        copy = SysAllocStringByteLen(reinterpret_cast<const char*>(src), SysStringByteLen(src));
        if (!copy) return E_OUTOFMEMORY;
      }
      *static_cast<BSTR*>(out) = copy;
      return S_OK;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      IUnknown* p = *reinterpret_cast<IUnknown**>(slot);
      com_detail::AddRefIf(p);
      *static_cast<IUnknown**>(out) = p;
      return S_OK;
    }
    default:
      std::memcpy(out, slot, sa->cbElements);
      return S_OK;
  }
}

// Each success must be matched by SafeArrayUnaccessData. While the count is above zero,
// SafeArrayDestroy refuses to free the data this returns.
HRESULT SafeArrayAccessData(SAFEARRAY* sa, void** data) {
  ArrayBlock* b = BlockOf(sa);
  if (!b || !data) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(b->lock);
  // The count stops at its maximum instead of wrapping to 0, which would let SafeArrayDestroy free
  // data still in use.
  if (sa->cLocks == 0xFFFFFFFFu) return E_UNEXPECTED;
  ++sa->cLocks;
  *data = sa->pvData;
  return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* sa) {
  ArrayBlock* b = BlockOf(sa);
  if (!b) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(b->lock);
  // An unlock without a matching access answers E_UNEXPECTED and leaves the count at 0.
  if (sa->cLocks == 0) return E_UNEXPECTED;
  --sa->cLocks;
  return S_OK;
}

HRESULT SafeArrayGetLBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
  if (!BlockOf(sa) || !bound) return E_INVALIDARG;
  // Every array here is created with one dimension, so any other dim is out of range.
  if (dim != 1) return DISP_E_BADINDEX;
  *bound = sa->rgsabound[0].lLbound;
  return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* sa, UINT dim, LONG* bound) {
  if (!BlockOf(sa) || !bound) return E_INVALIDARG;
  if (dim != 1) return DISP_E_BADINDEX;
  // For example, lower bound 0 with 0 elements gives -1. Lower bound 0x7FFFFFFF with 2 elements
  // gives 0x80000000, above INT32_MAX, so the call answers DISP_E_OVERFLOW.
  long long ub = static_cast<long long>(sa->rgsabound[0].lLbound) + sa->rgsabound[0].cElements - 1;
  if (ub > INT32_MAX) return DISP_E_OVERFLOW;
  *bound = static_cast<LONG>(ub);
  return S_OK;
}

// 1 for any array this file recognises, since creation sets cDims to 1; 0 otherwise.
UINT SafeArrayGetDim(SAFEARRAY* sa) { return BlockOf(sa) ? sa->cDims : 0; }

HRESULT SafeArrayGetVartype(SAFEARRAY* sa, VARTYPE* vt) {
  ArrayBlock* b = BlockOf(sa);
  if (!b || !vt) return E_INVALIDARG;
  *vt = b->vt;
  return S_OK;
}

// A null source gives a null copy and S_OK. The copy has the same type and bounds, with owned
// elements duplicated. If a copy fails part way, destroying the partial array frees only what was
// copied, because the rest is still zero.
HRESULT SafeArrayCopy(SAFEARRAY* sa, SAFEARRAY** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  if (!sa) return S_OK;
  ArrayBlock* b = BlockOf(sa);
  if (!b) return E_INVALIDARG;
  SAFEARRAY* copy = SafeArrayCreateVector(b->vt, sa->rgsabound[0].lLbound, sa->rgsabound[0].cElements);
  if (!copy) return E_OUTOFMEMORY;
  ULONG n = sa->rgsabound[0].cElements;
  switch (b->vt) {
    case VT_VARIANT: {
      auto* src = static_cast<VARIANT*>(sa->pvData);
      auto* dst = static_cast<VARIANT*>(copy->pvData);
      for (ULONG i = 0; i < n; ++i) {
        HRESULT hr = VariantCopy(&dst[i], &src[i]);
        if (FAILED(hr)) {
          SafeArrayDestroy(copy);
          return hr;
        }
      }
      break;
    }
    case VT_BSTR: {
      auto* src = static_cast<BSTR*>(sa->pvData);
      auto* dst = static_cast<BSTR*>(copy->pvData);
      for (ULONG i = 0; i < n; ++i) {
        // A null string stays as the zero the new array already holds.
        if (!src[i]) continue;
        dst[i] = SysAllocStringByteLen(reinterpret_cast<const char*>(src[i]), SysStringByteLen(src[i]));
        if (!dst[i]) {
          SafeArrayDestroy(copy);
          return E_OUTOFMEMORY;
        }
      }
      break;
    }
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      auto* src = static_cast<IUnknown**>(sa->pvData);
      auto* dst = static_cast<IUnknown**>(copy->pvData);
      for (ULONG i = 0; i < n; ++i) {
        dst[i] = src[i];
        com_detail::AddRefIf(dst[i]);
      }
      break;
    }
    default:
      std::memcpy(copy->pvData, sa->pvData, static_cast<size_t>(n) * sa->cbElements);
      break;
  }
  *out = copy;
  return S_OK;
}

// A relaxed load, so it may lag creations or destructions running on other threads.
long ComLiveSafeArrayCount(void) { return g_liveArrays.load(std::memory_order_relaxed); }

}  // extern "C"
