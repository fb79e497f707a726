// Shared text: one reference-counted holder of a BSTR and of its narrow form,
// shared by every copy of an AString and of a record proxy's GUID.
#pragma once

#include <atomic>
#include <cstdint>

#include "core/acp_export.h"
#include "platform/com/com.h"

// The holder behind a shared text. The narrow form is made on the first request
// and kept; it is published atomically so that copies on several threads may
// ask for it at once.
struct AcpSharedTextData {
  BSTR wide;                  // the text; null when the holder holds no text
  std::atomic<char*> narrow;  // narrow form, null until first asked for
  std::atomic<uint32_t> count;
};

// A reference to shared text. It may refer to no holder, and then holds no text.
class ACP_EXPORT AcpSharedText {
 public:
  AcpSharedText() noexcept : data_(nullptr) {}
  // From narrow text (ANSI code page). Null gives no text; "" an empty but present text.
  explicit AcpSharedText(const char* narrow);
  AcpSharedText(const AcpSharedText& other) noexcept;
  AcpSharedText(AcpSharedText&& other) noexcept : data_(other.data_) { other.data_ = nullptr; }
  ~AcpSharedText();
  AcpSharedText& operator=(const AcpSharedText& other) noexcept;
  AcpSharedText& operator=(AcpSharedText&& other) noexcept;

  // A copy of wide text up to its first NUL; null gives no text.
  static AcpSharedText FromWide(const OLECHAR* wide);
  // Takes over a BSTR (freed with the last reference); null gives no text.
  static AcpSharedText Attach(BSTR wide);
  // Takes over a BSTR whole, NULs and all, and sets wide to null; null gives no
  // text. When no holder can be made, raises _com_error(E_OUTOFMEMORY) before
  // taking anything: wide is still the caller's.
  static AcpSharedText Adopt(BSTR& wide);

  bool HasText() const noexcept { return data_ && data_->wide; }
  // The BSTR itself, borrowed; null when there is no text.
  BSTR Wide() const noexcept { return data_ ? data_->wide : nullptr; }
  // The narrow form, made once per holder and kept; null when there is no text.
  const char* Narrow() const;
  // Drops this reference; the text is then absent.
  void Reset() noexcept;
  // Number of references to the holder (0 without one); for tests.
  uint32_t UseCount() const noexcept;

 private:
  explicit AcpSharedText(AcpSharedTextData* data) noexcept : data_(data) {}
  static AcpSharedTextData* NewData(BSTR wide);
  AcpSharedTextData* data_;
};
