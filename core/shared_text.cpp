/*
 * Implements the reference-counted holder behind AcpSharedText. Every constructing path hands a
 * BSTR to NewData, which starts the count at 1. Copies add a reference, and Reset drops one;
 * whoever drops the last reference frees the BSTR, the cached narrow form and the holder. Narrow
 * builds the narrow form lazily and publishes it with a compare-exchange, so concurrent readers
 * all end up using one buffer. Allocation failures leave as _com_error(E_OUTOFMEMORY).
 */
#include "core/shared_text.h"

#include <cstring>
#include <new>
#include <string>
#include <utility>

#include "core/com_support.h"

// On failure it frees the BSTR it was handed before raising, so a caller passing ownership leaks
// nothing; Adopt passes null here so that nothing of the caller's is taken yet.
AcpSharedTextData* AcpSharedText::NewData(BSTR wide) {
  auto* d = new (std::nothrow) AcpSharedTextData;
  if (!d) {
    SysFreeString(wide);
    throw _com_error(E_OUTOFMEMORY);
  }
  d->wide = wide;
  d->narrow.store(nullptr, std::memory_order_relaxed);
  d->count.store(1, std::memory_order_relaxed);
  return d;
}

AcpSharedText::AcpSharedText(const char* narrow) : data_(nullptr) {
  if (!narrow) return;
  data_ = NewData(acp_detail::BstrFromNarrow(narrow));
}

AcpSharedText AcpSharedText::FromWide(const OLECHAR* wide) {
  if (!wide) return AcpSharedText();
  size_t n = ComWideLen(wide);
  // Longer texts are refused as out of memory before the length is narrowed to UINT for
  // SysAllocStringLen.
  if (n > 0x7FFFFFF0u) throw _com_error(E_OUTOFMEMORY);
  BSTR b = SysAllocStringLen(wide, static_cast<UINT>(n));
  if (!b) throw _com_error(E_OUTOFMEMORY);
  return AcpSharedText(NewData(b));
}

AcpSharedText AcpSharedText::Attach(BSTR wide) {
  if (!wide) return AcpSharedText();
  return AcpSharedText(NewData(wide));
}

AcpSharedText AcpSharedText::Adopt(BSTR& wide) {
  if (!wide) return AcpSharedText();
  // The holder exists before the caller's BSTR is touched; std::exchange then moves ownership and
  // nulls the caller's variable in one step.
  AcpSharedTextData* d = NewData(nullptr);  // raises with nothing taken yet
  d->wide = std::exchange(wide, nullptr);
  return AcpSharedText(d);
}

AcpSharedText::AcpSharedText(const AcpSharedText& other) noexcept : data_(other.data_) {
  if (data_) data_->count.fetch_add(1, std::memory_order_relaxed);
}

AcpSharedText::~AcpSharedText() { Reset(); }

void AcpSharedText::Reset() noexcept {
  AcpSharedTextData* d = data_;
  data_ = nullptr;
  if (!d) return;
  // The acq_rel decrement makes the thread that frees see every other thread's writes, including a
  // narrow form published through the holder.
  if (d->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    SysFreeString(d->wide);
    delete[] d->narrow.load(std::memory_order_acquire);
    delete d;
  }
}

AcpSharedText& AcpSharedText::operator=(const AcpSharedText& other) noexcept {
  // Take the new reference before dropping the old one: safe on self-assignment.
  AcpSharedTextData* d = other.data_;
  if (d) d->count.fetch_add(1, std::memory_order_relaxed);
  Reset();
  data_ = d;
  return *this;
}

AcpSharedText& AcpSharedText::operator=(AcpSharedText&& other) noexcept {
  // Without this check a self-move would drop the only reference held here and leave the text
  // absent.
  if (this != &other) {
    Reset();
    data_ = other.data_;
    other.data_ = nullptr;
  }
  return *this;
}

const char* AcpSharedText::Narrow() const {
  if (!HasText()) return nullptr;
  // The fast path returns the published buffer; otherwise the form is built in a new[] buffer,
  // which Reset later frees with delete[].
  char* cached = data_->narrow.load(std::memory_order_acquire);
  if (cached) return cached;
  std::string text;
  try {
    text = ComNarrowFromWide(data_->wide);
  } catch (const std::bad_alloc&) {
    // A bad_alloc from the conversion becomes the same COM error as the allocation below, so
    // callers see one error type.
    throw _com_error(E_OUTOFMEMORY);
  }
  auto* made = new (std::nothrow) char[text.size() + 1];
  if (!made) throw _com_error(E_OUTOFMEMORY);
  std::memcpy(made, text.c_str(), text.size() + 1);
  // Publish the first narrow form made; a thread that lost the race uses the winner's.
  char* expected = nullptr;
  if (data_->narrow.compare_exchange_strong(expected, made, std::memory_order_acq_rel,
                                            std::memory_order_acquire)) {
    return made;
  }
  delete[] made;
  return expected;
}

uint32_t AcpSharedText::UseCount() const noexcept {
  return data_ ? data_->count.load(std::memory_order_relaxed) : 0;
}
