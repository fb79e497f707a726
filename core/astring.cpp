/*
 * AString keeps its wide text in a heap-held AcpSharedText and, beside it, its own malloc'd narrow
 * copy. Each constructor allocates the text object and raises _com_error(E_OUTOFMEMORY) when that
 * fails. CValue makes the narrow copy on first use from the shared text's narrow form. Assignments
 * and Init free that copy, so the next CValue makes it again from the new text.
 */
#include "core/astring.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

AcpSharedText* NewText(AcpSharedText&& t) {
  auto* p = new (std::nothrow) AcpSharedText(std::move(t));
  if (!p) throw _com_error(E_OUTOFMEMORY);
  return p;
}

AcpSharedText TextOfVariant(const VARIANT* v) {
  if (v && v->vt == VT_BSTR && v->bstrVal) return AcpSharedText::FromWide(v->bstrVal);
  return AcpSharedText();
}

char* CopyNarrow(const char* s) {
  if (!s) return nullptr;
  size_t n = std::strlen(s);
  auto* p = static_cast<char*>(std::malloc(n + 1));
  if (!p) throw _com_error(E_OUTOFMEMORY);
  std::memcpy(p, s, n + 1);
  return p;
}

}  // namespace

AString::AString() : text_(NewText(AcpSharedText())), narrow_(nullptr) {}

AString::AString(std::nullptr_t) : AString() {}

AString::AString(const char* s) : text_(NewText(AcpSharedText(s))), narrow_(nullptr) {}

AString::AString(VARIANT* v) : text_(NewText(TextOfVariant(v))), narrow_(nullptr) {}

// The destructor does not run when a constructor throws, so the text allocated above is deleted
// here before the error goes on.
AString::AString(const AString& other) : text_(NewText(AcpSharedText(*other.text_))), narrow_(nullptr) {
  try {
    narrow_ = CopyNarrow(other.narrow_);
  } catch (...) {
    delete text_;
    throw;
  }
}

AString::~AString() {
  FreeNarrow();
  delete text_;
}

void AString::FreeNarrow() {
  std::free(narrow_);
  narrow_ = nullptr;
}

const AString& AString::operator=(const AString& other) {
  if (&other == this) return other;
  // The narrow copy is made before anything is freed, so a failed copy leaves this string as it
  // was.
  char* narrow = CopyNarrow(other.narrow_);
  FreeNarrow();
  *text_ = *other.text_;
  narrow_ = narrow;
  return other;
}

const VARIANT* AString::operator=(const VARIANT* v) {
  AcpSharedText t = TextOfVariant(v);
  FreeNarrow();
  *text_ = std::move(t);
  return v;
}

char* AString::CValue() {
  if (narrow_) return narrow_;
  if (!text_->HasText()) return nullptr;
  const char* cached = text_->Narrow();
  // The shared text can answer no narrow form even when it holds text; CValue then answers null
  // and keeps no copy.
  if (!cached) return nullptr;
  narrow_ = CopyNarrow(cached);
  return narrow_;
}

unsigned short* AString::WValue() const { return text_->Wide(); }

void AString::Init() {
  text_->Reset();
  FreeNarrow();
}

void AString::InitBeforeConstruction() {
  text_ = NewText(AcpSharedText());
  narrow_ = nullptr;
}
