// AString: the text type of the class library. The text is kept in the wide form
// that the database uses and shared between copies; the narrow form is made when
// a caller asks for it.
#pragma once

#include <cstddef>

#include "core/acp_export.h"
#include "core/shared_text.h"

// Two states: no text (CValue and WValue answer null) and an empty text (a present
// text of length 0: CValue answers ""). Copies share the wide text; each copy has
// its own narrow copy.
class ACP_EXPORT AString {
 public:
  AString();
  AString(std::nullptr_t);
  // From narrow text (ANSI code page); null gives no text.
  AString(const char* s);
  // A copy of the BSTR that v holds; a null BSTR or any other type gives no text.
  AString(VARIANT* v);
  AString(const AString& other);
  ~AString();

  // Self-assignment changes nothing. Returns the source.
  const AString& operator=(const AString& other);
  // The new text is a copy of v's BSTR (no text for a null v, a null BSTR or another type). Returns v.
  const VARIANT* operator=(const VARIANT* v);

  // The narrow text, made once and kept by this string; null when there is no text.
  // Valid until the string is destroyed, assigned or Init is called.
  char* CValue();
  // The wide text (the BSTR itself, borrowed); null when there is no text.
  unsigned short* WValue() const;
  operator char*() { return CValue(); }

  // Releases the text and the narrow copy: the string then holds no text.
  void Init();
  // For memory on which no constructor has run: a fresh reference holding no text,
  // no narrow copy, nothing released.
  void InitBeforeConstruction();

 private:
  void FreeNarrow();
  AcpSharedText* text_;  // always present after construction
  char* narrow_;         // this string's own narrow copy, or null
};
