// Helpers of the Fortran-callable layer: text arguments, blank-padded outputs,
// handle variables, the caller's missing values and values by type letter.
// Internal to the library; the Fortran-callable class-method wrappers use them too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>

#include "api/fortran/acp_fortran.h"
#include "core/astring.h"
#include "platform/thread_cancel.h"

// Every Fortran-callable function runs its body through AfGuard: no exception
// ever leaves into Fortran code, which cannot catch it. A function that throws
// answers its failure value (0, a null handle, or nothing); a database error's
// description is put back where COM keeps it for the thread (GetErrorInfo). The
// unwind of the thread's cancellation is no error: it goes on through the guard
// (which is not noexcept for that reason), and the thread ends as cancelled.
// AfKeepError is called only inside a handler, once the exception is known to be
// another one.
void AfKeepError() noexcept;

template <class R, class F>
R AfGuard(R fail, F&& body) {
  try {
    return body();
  } catch (...) {
    acp_thread::PassCancellation();
    AfKeepError();
    return fail;
  }
}

template <class F>
void AfGuard(F&& body) {
  try {
    body();
  } catch (...) {
    acp_thread::PassCancellation();
    AfKeepError();
  }
}

// A hidden length: 0 or less, as a signed 64-bit number, is 0.
inline size_t AfLength(size_t hidden) { return static_cast<int64_t>(hidden) <= 0 ? 0 : hidden; }

// A text read's body run through AfGuard into the caller's variable of the hidden
// length: a body that raises (memory refused while the address or the key is
// copied, before the variable is reached, or while the text is read) answers 0 with
// the variable all blanks, as every failed read does. A body that answers leaves the
// variable to it: a malformed address answers with nothing written.
template <class F>
int64_t AfTextRead(char* variable, size_t length, F&& body) {
  bool answered = false;
  const int64_t n = AfGuard(int64_t{0}, [&]() -> int64_t {
    const int64_t r = body();
    answered = true;
    return r;
  });
  if (!answered && variable) std::memset(variable, ' ', AfLength(length));
  return n;
}

// A Fortran text argument copied with its hidden length, terminated, cut at its
// first NUL and stripped of trailing blanks. A null argument gives the empty text.
class AfText {
 public:
  AfText(const char* text, size_t length);
  const char* c_str() const { return text_.c_str(); }
  size_t size() const { return text_.size(); }
  char operator[](size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

 private:
  std::string text_;
};

// The handle held in a 64-bit handle variable (null for a null variable).
void* AfHandleOf(const AfHandle* variable);
// A handle as the 64-bit result of a function.
int64_t AfResult(const void* handle);

// Fills a Fortran text result with blanks, then copies text into it up to its NUL
// or the result's length, without a NUL.
void AfPutText(char* result, size_t resultLength, const char* text);

// A text output in an argument: fills the variable with blanks, lets read fill a
// buffer by the copy rule (read(buffer, length) answers the characters copied) and
// moves them into the variable without a NUL; answers their number, at most the
// variable's length. A variable of length 0 asks read for the full length (null
// buffer) and writes nothing.
//
// The buffer is sized by the text, never by the variable. The first read goes into
// kAfTextScratch bytes on the stack (fewer for a shorter variable): a text that
// leaves room there is whole. A text that fills it, in a variable that takes more,
// is asked its length and read again into a buffer that holds it and one character
// more, at most one byte longer than the variable; and again into one at least
// twice as large while a text grown meanwhile fills that. The characters moved
// come from one read, whole or cut at the variable's length, as a single read into
// a buffer one byte longer than the variable gives them.
inline constexpr size_t kAfTextScratch = 256;
template <class Read>
int64_t AfTextOut(char* variable, size_t length, Read read);

// Explicit arguments read from their references (a null reference reads as 0):
// integers as 32 bits, reals as 64 bits, logicals by their first byte.
inline int32_t AfReadInt(const int32_t* value) { return value ? *value : 0; }
inline double AfReadReal(const double* value) { return value ? *value : 0.0; }
inline bool AfReadLogical(const void* value) { return value && *static_cast<const unsigned char*>(value) != 0; }

// A text result: fills the result with blanks and copies the text's narrow form
// into it up to the result's length, without a NUL.
void AfPutTextResult(char* result, size_t resultLength, AString text);

// The caller's missing values set by AFSETMISSING.
bool AfMissingIntegerIs(int32_t value);
bool AfMissingRealIs(double value);

// The letters that name a kind of value: b, c, f, i, r.
inline bool AfIsValueLetter(char letter) {
  return letter == 'b' || letter == 'c' || letter == 'f' || letter == 'i' || letter == 'r';
}

// A value read by a C function stored in the caller's variable, widened (a
// logical as 1 or 0); nothing for a null variable.
template <class Wide, class Narrow>
void AfStore(Wide* variable, Narrow v) {
  if (variable) *variable = static_cast<Wide>(v);
}

// The letter at position pos of an address whose length is not yet known (the
// convention of acp_fortran.h): bytes 0 to pos are read in order, and none past the
// first that shows the address malformed, which answers NUL. That is a null
// address; a byte before the letter that no address holds there (a NUL, or a first
// byte other than a when the letter lies after it: an array address); or a byte
// that lies past every trailing position where the address's length may be
// (`lengths`, each taken as a hidden length, the extra argument's position too,
// which holds 0 when the argument is left out or passed as 0).
char AfLetterAt(const char* address, size_t pos, std::initializer_list<AfSlot> lengths);

// Where a key or value may be text, the letter that names it decides where the
// address's hidden length is: when the letter is c the caller passed a text, and
// the length is in ifText; otherwise the caller passed the extra argument in
// ifText (never read: null, 0 or any address alike) and the length is in
// otherwise. The letter lies at a fixed position pos of the address (0 for
// AFSETVAL's value, 1 for a key, 2 for an array value) and is read, before the
// length is known, as AfLetterAt reads it, ifText and otherwise being where the
// length may be. When that shows the address malformed, the letter is a NUL, or
// the length the letter picks (0 for a hidden length of 0 or less) does not reach
// past pos: letter NUL, and the function answers as for a malformed address
// (nothing written, no call, 0 or -1) without reading more.
struct AfDecided {
  char letter;
  size_t length;
};
AfDecided AfDecide(const char* address, size_t pos, AfSlot ifText, AfSlot otherwise);

// A Fortran key or value argument turned into the pointer the C functions take.
class AfValue {
 public:
  enum Missing { KeepAll, RealMissingIsEmpty, BothMissingAreEmpty };
  // letter: c text (textLength is its hidden length), f handle variable, i 32-bit
  // integer, b first byte, r double; another letter or a null argument gives a
  // null pointer (an empty value). With RealMissingIsEmpty a real equal to the
  // caller's missing real gives null; with BothMissingAreEmpty an integer equal to
  // the missing integer too.
  AfValue(char letter, const void* argument, size_t textLength, Missing missing = KeepAll);
  const void* get() const { return pointer_; }

 private:
  std::string text_;
  int32_t integer_ = 0;
  const void* pointer_ = nullptr;
};

// The arguments of a keyed-array write under a text key, converted once for
// AFARRAYAPPENDCHID, AFARRAYSETVALUEATCHID and the hierarchy's keyed arrays: the
// address copied and trimmed, the key as text, the value by the address's value
// letter (a text with valueLength; a real equal to the caller's missing real as no
// value). Well-formed only for an address whose key letter is c and whose fourth
// character is the star; for a malformed one neither key nor value is read.
class AfTextKeyWrite {
 public:
  AfTextKeyWrite(const char* address, size_t addressLength, const void* key, size_t keyLength, const void* value,
                 size_t valueLength);
  bool WellFormed() const { return address_[1] == 'c' && address_[3] == '*'; }
  const char* address() const { return address_.c_str(); }
  const void* key() const { return key_.get(); }
  const void* value() const { return value_.get(); }

 private:
  AfText address_;
  AfValue key_;
  AfValue value_;
};

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

template <class Read>
int64_t AfTextOut(char* variable, size_t length, Read read) {
  length = AfLength(length);
  if (length == 0 || !variable) return read(static_cast<char*>(nullptr), 0);
  std::memset(variable, ' ', length);
  // The most characters a read may move: the variable's length, within the copy
  // rule's int (the buffer's length is one more).
  const size_t most = std::min(length, static_cast<size_t>(INT_MAX) - 1);
  char scratch[kAfTextScratch];
  std::unique_ptr<char[]> grown;
  char* buffer = scratch;
  size_t room = std::min(most, sizeof scratch - 1);  // the characters the buffer holds
  for (;;) {
    const int n = read(buffer, static_cast<int>(room + 1));
    // Short of a full buffer the text is whole; a full one of the variable's length
    // holds what the variable takes.
    if (n <= 0 || static_cast<size_t>(n) < room || room == most) {
      if (n > 0) std::memcpy(variable, buffer, std::min(static_cast<size_t>(n), room));
      return n;
    }
    // The text may be longer. At least twice the last room, so that a text that
    // grows at every call still ends at the variable's length.
    const int asked = read(static_cast<char*>(nullptr), 0);
    const size_t wanted = asked > 0 ? static_cast<size_t>(asked) + 1 : 0;
    room = std::min(most, std::max(wanted, 2 * room));
    grown.reset(new char[room + 1]);
    buffer = grown.get();
  }
}
