// Small COM helpers of the record core: scoped owners of interface references,
// BSTRs, VARIANTs and SAFEARRAYs, the raising of a failing HRESULT, and the
// building of the VARIANT arrays that the database takes. Internal to the library.
#pragma once

#include <cfenv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/adb_api/adb_interfaces.h"

namespace acp_detail {

// A BSTR made from narrow text (ANSI code page); null for null text.
// Raises _com_error(E_OUTOFMEMORY) when no memory can be had.
BSTR BstrFromNarrow(const char* s);

// What the database answers a call on a record that was deleted.
inline constexpr HRESULT kRecordDeleted = static_cast<HRESULT>(0x80040201);

// Raises _com_error for a failing HRESULT with the error information that the
// failing interface left on the thread.
[[noreturn]] void RaiseError(HRESULT hr, IUnknown* source, const IID& iid);

// Clears the floating-point exception status (_clearfp). Reading the status is far
// cheaper than clearing it, so the clearing is skipped when no flag is set.
inline void ClearFloatingPointStatus() {
  if (std::fetestexcept(FE_ALL_EXCEPT)) _clearfp();
}

// Clears the floating-point exception status when the scope ends, however it ends.
struct ClearFpAtExit {
  ~ClearFpAtExit() { ClearFloatingPointStatus(); }
};

// A proxy of record class T on a record that a database call answered (null: a T
// bound to no record), taking a reference of its own when addRef is true and
// adopting the caller's otherwise. Building it asks the record for its GUID; the
// floating-point status is cleared after that, however the building ends, so that
// an operation answering a record leaves the status as every database call does.
template <class T>
T WrapAnsweredRecord(AdbComInterfaces::IAdbRecord* record, bool addRef) {
  ClearFpAtExit clearFp;
  return T(record, addRef);
}

// As WrapAnsweredRecord, for a record a read answered: a record that another thread
// deleted after the read answered it gives no GUID and is wrapped as no record (an
// adopted reference is released); any other failure raises.
template <class T>
T WrapReadRecord(AdbComInterfaces::IAdbRecord* record, bool addRef) {
  try {
    return WrapAnsweredRecord<T>(record, addRef);
  } catch (const _com_error& e) {
    if (e.Error() != kRecordDeleted) throw;
  }
  return WrapAnsweredRecord<T>(static_cast<AdbComInterfaces::IAdbRecord*>(nullptr), false);
}

// Copies text into a fixed field, cut to the field's size less one and always
// terminated; null text gives the empty text.
template <size_t N>
void CopyBounded(char (&field)[N], const char* text) {
  size_t n = text ? std::strlen(text) : 0;
  if (n > N - 1) n = N - 1;
  if (n) std::memcpy(field, text, n);
  field[n] = '\0';
}

// Takes and drops the error information that a failed call may have left on the thread.
void DropErrorInfo();

// The owner of one interface reference: released when the owner goes, unless it was
// handed over first. A reference the library receives is held in one from the
// moment it arrives until it is handed to its next owner, so that a failure on the
// way (a raised error, memory that ran out) loses nothing.
//
//   ComRef<IAdbRecord> record;
//   HRESULT hr = top->RootRecord(record.out());
//   ...
//   return record.release();
template <class T>
class ComRef {
 public:
  ComRef() = default;
  // Takes over the caller's reference (null: owns nothing).
  explicit ComRef(T* p) noexcept : p_(p) {}
  // Takes a reference of its own on p (null: owns nothing).
  static ComRef AddRefTo(T* p) noexcept {
    if (p) p->AddRef();
    return ComRef(p);
  }
  ~ComRef() { reset(); }
  ComRef(const ComRef&) = delete;
  ComRef& operator=(const ComRef&) = delete;
  ComRef(ComRef&& other) noexcept : p_(other.release()) {}
  ComRef& operator=(ComRef&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }

  T* get() const noexcept { return p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  // For an out parameter: releases what is held and hands out the empty slot.
  T** out() noexcept {
    reset();
    return &p_;
  }
  // Hands the reference over; the owner is left empty.
  T* release() noexcept { return std::exchange(p_, nullptr); }
  // Releases what is held and takes over p.
  void reset(T* p = nullptr) noexcept {
    T* old = std::exchange(p_, p);
    if (old) old->Release();
  }

 private:
  T* p_ = nullptr;
};

class BstrHolder {
 public:
  BstrHolder() = default;
  explicit BstrHolder(BSTR b) : b_(b) {}
  explicit BstrHolder(const char* narrow) : b_(BstrFromNarrow(narrow)) {}
  ~BstrHolder() { SysFreeString(b_); }
  BstrHolder(const BstrHolder&) = delete;
  BstrHolder& operator=(const BstrHolder&) = delete;
  BSTR get() const { return b_; }
  BSTR* out() { return &b_; }
  BSTR release() {
    BSTR b = b_;
    b_ = nullptr;
    return b;
  }

 private:
  BSTR b_ = nullptr;
};

// The BSTR of an [in] argument, made from narrow text (null for null text) and
// valid while the holder lives. The callee only reads an [in] BSTR, for the length
// of the call, and neither frees nor keeps it; so text of at most kShort plain
// ASCII characters (every GUID text) is laid out here as a BSTR is (the byte-length
// prefix, the text, a 16-bit terminator) with no allocation, and only longer or
// other text is allocated (BstrFromNarrow, which raises when memory runs out).
// Never pass get() where the callee takes ownership or may reallocate.
class BstrArgument {
 public:
  static constexpr size_t kShort = 63;

  explicit BstrArgument(const char* narrow) {
    if (!narrow) return;
    const size_t n = strnlen(narrow, kShort + 1);
    uint64_t high = 0;  // the bytes' high bits, eight at a time
    if (n <= kShort) {
      // Eight bytes at a time where it can, so that the compiler widens them together.
      const auto* p = reinterpret_cast<const unsigned char*>(narrow);
      size_t i = 0;
      for (; i + 8 <= n; i += 8) {
        uint64_t eight;
        std::memcpy(&eight, p + i, sizeof eight);
        high |= eight;
        for (size_t k = 0; k < 8; ++k) local_.text[i + k] = p[i + k];
      }
      for (; i < n; ++i) {
        high |= p[i];
        local_.text[i] = p[i];
      }
    }
    if (n <= kShort && !(high & 0x8080808080808080u)) {
      local_.bytes = static_cast<uint32_t>(n * sizeof(OLECHAR));
      local_.text[n] = 0;
      b_ = local_.text;
    } else {
      allocated_ = BstrFromNarrow(narrow);
      b_ = allocated_;
    }
  }
  ~BstrArgument() { SysFreeString(allocated_); }
  BstrArgument(const BstrArgument&) = delete;
  BstrArgument& operator=(const BstrArgument&) = delete;
  BSTR get() const { return b_; }

 private:
  struct Local {
    uint32_t bytes;  // the text's length in bytes, as a BSTR's prefix
    OLECHAR text[kShort + 1];
  };
  static_assert(offsetof(Local, text) == sizeof(uint32_t), "the prefix sits right before the text");
  Local local_;
  BSTR allocated_ = nullptr;
  BSTR b_ = nullptr;
};

class VariantHolder {
 public:
  VariantHolder() { VariantInit(&v_); }
  ~VariantHolder() {
    if (v_.vt != VT_EMPTY) VariantClear(&v_);  // an empty one holds nothing to clear
  }
  VariantHolder(const VariantHolder&) = delete;
  VariantHolder& operator=(const VariantHolder&) = delete;
  VARIANT& get() { return v_; }
  VARIANT* out() { return &v_; }
  // Hands the value over; the holder is left empty.
  VARIANT release() {
    VARIANT v = v_;
    VariantInit(&v_);
    return v;
  }

 private:
  VARIANT v_;
};

class SafeArrayHolder {
 public:
  SafeArrayHolder() = default;
  explicit SafeArrayHolder(SAFEARRAY* sa) : sa_(sa) {}
  ~SafeArrayHolder() {
    if (sa_) SafeArrayDestroy(sa_);
  }
  SafeArrayHolder(const SafeArrayHolder&) = delete;
  SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;
  SAFEARRAY* get() const { return sa_; }
  SAFEARRAY** out() { return &sa_; }

 private:
  SAFEARRAY* sa_ = nullptr;
};

// A one-dimensional VT_VARIANT array, lower bound 0, holding copies of the n
// VARIANTs at values (n = 0 gives an empty array; values is then not read).
// Raises _com_error when the array or a copy cannot be made.
SAFEARRAY* MakeVariantArray(int n, const VARIANT* values);

// A two-element path array of texts.
SAFEARRAY* MakeTextPath(const char* first, const char* second);

}  // namespace acp_detail
