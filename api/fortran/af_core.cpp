// The Fortran-callable core: COM start-up, handles, the manager and database
// calls, the caller's missing values and single-value access. Every function
// adapts its arguments and calls the C function of the same name.
#include <algorithm>
#include <atomic>

#include "api/c/ac_handles.h"
#include "api/c/acp_c.h"
#include "api/fortran/af_internal.h"
#include "core/acp_base_record.h"

// ---- Helpers --------------------------------------------------------------

void AfKeepError() noexcept {
  // Rethrows the exception being handled, so this must run only inside a catch handler, as
  // AfGuard's is. A _com_error has its error info handed to COM for this thread, where
  // GetErrorInfo finds it; any other exception is swallowed.
  try {
    throw;
  } catch (const _com_error& e) {
    // _com_error::ErrorInfo returns an added reference and SetErrorInfo takes its own, so the
    // Release below balances the first; a null info clears the thread's error info.
    IErrorInfo* info = e.ErrorInfo();
    SetErrorInfo(0, info);
    if (info) info->Release();
  } catch (...) {
  }
}

// reach is the largest hidden length among the candidates. For example, lengths 40 and 0 give
// reach 40, so at most bytes 0 to 39 are read.
char AfLetterAt(const char* address, size_t pos, std::initializer_list<AfSlot> lengths) {
  if (!address) return '\0';
  size_t reach = 0;  // the longest the address may be
  for (AfSlot length : lengths) reach = std::max(reach, AfLength(length));
  for (size_t k = 0;; ++k) {
    // Past every length the address may have, no byte is read; when all lengths are 0 or less,
    // reach is 0 and nothing is read at all.
    if (k >= reach) return '\0';
    const char byte = address[k];
    if (k == pos) return byte;
    // Checked after the pos test, so for pos 0 any first byte is returned; for pos 1 or 2 a first
    // byte other than 'a' ends the walk with NUL.
    if (byte == '\0' || (k == 0 && byte != 'a')) return '\0';
  }
}

AfDecided AfDecide(const char* address, size_t pos, AfSlot ifText, AfSlot otherwise) {
  // The letter comes first: it alone says which position holds the length.
  const char letter = AfLetterAt(address, pos, {ifText, otherwise});
  if (letter == '\0') return {'\0', 0};
  // Only now is the true length known. For example, letter 'c' takes ifText, and 'r' takes
  // otherwise.
  const size_t length = AfLength(letter == 'c' ? ifText : otherwise);
  // The letter must lie inside the length the letter itself picked. For example, pos 0 with a
  // chosen length of 0 is malformed.
  if (pos >= length) return {'\0', 0};
  return {letter, length};
}

AfText::AfText(const char* text, size_t length) {
  // A hidden length that is negative as a signed 64-bit number counts as 0, giving the empty text.
  length = AfLength(length);
  if (!text) return;
  size_t n = 0;
  while (n < length && text[n] != '\0') ++n;  // cut at the first NUL
  while (n > 0 && text[n - 1] == ' ') --n;    // trailing blanks
  text_.assign(text, n);
}

void* AfHandleOf(const AfHandle* variable) {
  // The 64-bit variable round-trips through intptr_t; AfResult below is its inverse.
  return variable ? reinterpret_cast<void*>(static_cast<intptr_t>(*variable)) : nullptr;
}

int64_t AfResult(const void* handle) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(handle)); }

void AfPutText(char* result, size_t resultLength, const char* text) {
  resultLength = AfLength(resultLength);
  if (!result || resultLength == 0) return;
  // Blanks first, so every byte of the result is defined even for a null or short text. For
  // example, "ab" into length 5 gives "ab" and three blanks.
  std::memset(result, ' ', resultLength);
  if (!text) return;
  for (size_t i = 0; i < resultLength && text[i] != '\0'; ++i) result[i] = text[i];
}

void AfPutTextResult(char* result, size_t resultLength, AString text) {
  // text is held by value until this returns, so the pointer from CValue stays valid during the
  // copy.
  AfPutText(result, resultLength, text.CValue());
}

namespace {

// The caller's missing values: absent until the first AFSETMISSING.
std::atomic<bool> g_integerSet{false};
// Each value is stored before its flag with release, and read after the flag with acquire, so a
// reader that sees the flag set also sees the value stored before it.
std::atomic<int32_t> g_integer{0};
std::atomic<bool> g_realSet{false};
std::atomic<double> g_real{0.0};

AcRecord* RecordOf(const AfHandle* variable) { return static_cast<AcRecord*>(AfHandleOf(variable)); }
AcTop* TopOf(const AfHandle* variable) { return static_cast<AcTop*>(AfHandleOf(variable)); }

// A typed single value: 1 and the value stored, or 0.
template <class Narrow, class Wide>
int64_t ReadValue(bool (*read)(AcRecord*, const char*, Narrow*), const AfHandle* record, const char* address,
                  Wide* variable, size_t addressLength) {
  AfText text(address, addressLength);
  // Zero-initialised; on a failed read the caller's variable is left untouched and 0 is answered.
  Narrow v{};
  if (!read(RecordOf(record), text.c_str(), &v)) return 0;
  // Widened to the caller's type, for example a Narrow bool into an int64_t as 1 or 0.
  AfStore(variable, v);
  return 1;
}

}  // namespace

bool AfMissingIntegerIs(int32_t value) {
  // Until the first AFSETMISSING the flag is false, so no integer counts as missing.
  return g_integerSet.load(std::memory_order_acquire) && g_integer.load(std::memory_order_relaxed) == value;
}

bool AfMissingRealIs(double value) {
  // Ordered comparison: a NaN never equals.
  return g_realSet.load(std::memory_order_acquire) && g_real.load(std::memory_order_relaxed) == value;
}

AfValue::AfValue(char letter, const void* argument, size_t textLength, Missing missing) {
  if (!argument) return;
  switch (letter) {
    case 'c':
      // text_ owns the trimmed copy, and pointer_ points into it for this object's lifetime.
      text_ = AfText(static_cast<const char*>(argument), textLength).c_str();
      pointer_ = text_.c_str();
      break;
    case 'f':
      // The variable holds the record handle; the C function tests it.
      pointer_ = AfHandleOf(static_cast<const AfHandle*>(argument));
      break;
    case 'i':
      // Copies 4 bytes rather than dereferencing, so the caller's argument need not be aligned for
      // int32_t.
      std::memcpy(&integer_, argument, sizeof integer_);
      // Only BothMissingAreEmpty maps the missing integer to a null pointer; RealMissingIsEmpty
      // keeps it.
      if (missing == BothMissingAreEmpty && AfMissingIntegerIs(integer_)) break;
      pointer_ = &integer_;
      break;
    case 'b':
      // Points at the caller's own storage, not a copy; the C function reads its first byte.
      pointer_ = argument;
      break;
    case 'r': {
      double real;
      std::memcpy(&real, argument, sizeof real);
      // The real is copied only for the comparison; pointer_ still points at the caller's double.
      if (missing != KeepAll && AfMissingRealIs(real)) break;
      pointer_ = argument;
      break;
    }
    default:
      break;
  }
}

// ---- Exported functions ---------------------------------------------------
// Each body runs through AfGuard (af_internal.h).

extern "C" {

int32_t AFINITIALIZE(void) {
  // CoInitialize's HRESULT is passed back as is; E_FAIL is answered only when something throws.
  return AfGuard(static_cast<int32_t>(E_FAIL), [] { return static_cast<int32_t>(CoInitialize(nullptr)); });
}

void AFUNINITIALIZE(void) { AfGuard([] { CoUninitialize(); }); }

void AFTESTNOTNULL(void) {}

int64_t AFGETMANAGER(void) { return AfGuard(int64_t{0}, [] { return AfResult(AcGetManager()); }); }

void AFRELEASE(const AfHandle* handle) { AfGuard([&] { AcRelease(AfHandleOf(handle)); }); }

int64_t AFGETTOP(const AfHandle* top) {
  return AfGuard(int64_t{0}, [&] { return AfResult(AcGetTop(TopOf(top))); });
}

int64_t AFMGROPENDATABASE(const AfHandle* manager, const char* name, const int32_t* openFlag, size_t nameLength) {
  return AfGuard(int64_t{0}, [&] {
    AfText text(name, nameLength);
    // A null flag reads as false, and any nonzero value as true.
    bool flag = openFlag && *openFlag != 0;
    return AfResult(AcMgrOpenDatabase(static_cast<AcManager*>(AfHandleOf(manager)), text.c_str(), flag));
  });
}

int64_t AFMGRCREATEDATABASE(const AfHandle* manager, const char* name, size_t nameLength) {
  return AfGuard(int64_t{0}, [&] {
    AfText text(name, nameLength);
    return AfResult(AcMgrCreateDatabase(static_cast<AcManager*>(AfHandleOf(manager)), text.c_str()));
  });
}

int64_t AFTOPCREATERECORD(const AfHandle* top, const char* classGuid, size_t classGuidLength) {
  return AfGuard(int64_t{0}, [&] {
    AfText text(classGuid, classGuidLength);
    return AfResult(AcTopCreateRecord(TopOf(top), text.c_str()));
  });
}

int64_t AFTOPTOPRECORD(const AfHandle* top) {
  return AfGuard(int64_t{0}, [&] { return AfResult(AcTopTopRecord(TopOf(top))); });
}

void AFTOPPURGECACHE(const AfHandle* top) { AfGuard([&] { AcTopPurgeCache(TopOf(top)); }); }

void AFTOPRECONNECT(const AfHandle* top) { AfGuard([&] { AcTopReconnect(TopOf(top)); }); }

void AFTOPRENAME(const AfHandle* top, const char* name, size_t nameLength) {
  AfGuard([&] {
    AfText text(name, nameLength);
    AcTopRename(TopOf(top), text.c_str());
  });
}

void AFTOPCONNECTIONSTRING(char* result, size_t resultLength, const AfHandle* top) {
  AfGuard([&] { AfPutText(result, resultLength, AcTopConnectionString(TopOf(top))); });
}

void AFGUID(char* result, size_t resultLength, const AfHandle* record) {
  AfGuard([&] { AfPutText(result, resultLength, AcGuid(RecordOf(record))); });
}

int64_t AFDELETE(const AfHandle* record) {
  // Maps the C function's bool to 1 or 0; a throw also answers 0.
  return AfGuard(int64_t{0}, [&] { return AcDeleteRecord(RecordOf(record)) ? int64_t{1} : int64_t{0}; });
}

int64_t AFGETVALI(const AfHandle* record, const char* address, int64_t* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&] { return ReadValue(AcGetValI, record, address, value, addressLength); });
}

int64_t AFGETVALB(const AfHandle* record, const char* address, int64_t* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&] { return ReadValue(AcGetValB, record, address, value, addressLength); });
}

int64_t AFGETVALR(const AfHandle* record, const char* address, double* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&] { return ReadValue(AcGetValR, record, address, value, addressLength); });
}

int64_t AFGETVALC(const AfHandle* record, const char* address, char* value, size_t addressLength,
                  size_t valueLength) {
  // The address is trimmed and the handle found once, outside the read callback, because AfTextOut
  // may call that callback several times while it grows its buffer.
  return AfTextRead(value, valueLength, [&] {
    AfText text(address, addressLength);
    AcRecord* handle = RecordOf(record);
    return AfTextOut(value, valueLength,
                     [&](char* buffer, int length) { return AcGetValC(handle, text.c_str(), buffer, length); });
  });
}

int64_t AFGETVALREF(const AfHandle* record, const char* address, size_t addressLength) {
  return AfGuard(int64_t{0}, [&] {
    AfText text(address, addressLength);
    return AfResult(AcGetValRef(RecordOf(record), text.c_str()));
  });
}

// A null pointer leaves that missing value as it was; once set, a value can be replaced but not
// unset.
void AFSETMISSING(const int32_t* missingInteger, const double* missingReal) {
  if (missingInteger) {
    g_integer.store(*missingInteger, std::memory_order_relaxed);
    g_integerSet.store(true, std::memory_order_release);
  }
  if (missingReal) {
    g_real.store(*missingReal, std::memory_order_relaxed);
    g_realSet.store(true, std::memory_order_release);
  }
}

void AFSETVAL(const AfHandle* record, const char* address, const void* value, AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    // The value letter (first character) says where the address's length is.
    AfDecided decided = AfDecide(address, 0, s1, s2);
    if (!AfIsValueLetter(decided.letter)) return;
    AfText text(address, decided.length);
    // The star must be the second character; a shorter text gives NUL here and is refused with no
    // call made.
    if (text[1] != '*') return;
    AfValue v(decided.letter, value, static_cast<size_t>(s2), AfValue::BothMissingAreEmpty);
    // A null pointer from AfValue, such as for a missing integer or real, reaches AcSetVal just as
    // AFCLEARVAL's explicit null does.
    AcSetVal(RecordOf(record), text.c_str(), v.get());
  });
}

void AFCLEARVAL(const AfHandle* record, const char* address, size_t addressLength) {
  AfGuard([&] {
    AfText text(address, addressLength);
    AcSetVal(RecordOf(record), text.c_str(), nullptr);
  });
}

}  // extern "C"
