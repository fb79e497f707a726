// The Fortran-callable keyed-array functions. Each adapts its arguments and calls
// the C function of the same name; where a key or value may be text, the letter
// that names it says where the hidden lengths are (see acp_fortran.h).
#include "api/c/ac_handles.h"
#include "api/c/acp_c.h"
#include "api/fortran/af_internal.h"

namespace {

AcRecord* RecordOf(const AfHandle* variable) { return static_cast<AcRecord*>(AfHandleOf(variable)); }

int32_t LocationOf(const int32_t* location) { return location ? *location : 0; }

// An array address copied and trimmed, with the star as its fourth character.
bool WellFormed(const AfText& address) { return address[3] == '*'; }

// A key argument by the key letter of the address (keys are never compared with
// the caller's missing values).
AfValue KeyOf(const AfText& address, const void* key, size_t keyLength) {
  return AfValue(address[1], key, keyLength, AfValue::KeepAll);
}

// A value written by the value letter: a real equal to the caller's missing real
// is sent as no value.
AfValue WrittenValueOf(const AfText& address, const void* value, size_t valueLength) {
  return AfValue(address[2], value, valueLength, AfValue::RealMissingIsEmpty);
}

// The two trailing positions of a function whose key decides: c: len(address),
// len(key); otherwise extra (not read), len(address). A NUL letter: the address is
// malformed (too short for its key letter, or shown malformed before it).
struct KeyedLengths {
  char letter;
  size_t address;
  size_t key;
  KeyedLengths(const char* text, AfSlot s1, AfSlot s2) {
    AfDecided decided = AfDecide(text, 1, s1, s2);
    letter = decided.letter;
    address = decided.length;
    key = letter == 'c' ? static_cast<size_t>(s2) : 0;
  }
};

// The typed variants: the value letter decides, the key kind is fixed by the name.
enum class KeyKind { None, Number, Record, Text };

bool KeyFits(KeyKind kind, char letter) {
  switch (kind) {
    case KeyKind::None: return true;
    case KeyKind::Number: return letter == 'b' || letter == 'i' || letter == 'r';
    case KeyKind::Record: return letter == 'f';
    case KeyKind::Text: return letter == 'c';
  }
  return false;
}

using ArrayWrite = void (*)(AcRecord*, const char*, const void*, const void*);

// NOID, NUMID, RECID: (c) len(address), len(value); (else) extra, len(address).
void TypedWrite(ArrayWrite write, KeyKind kind, const AfHandle* record, const char* address, const void* key,
                const void* value, AfSlot s1, AfSlot s2) {
  AfDecided decided = AfDecide(address, 2, s1, s2);
  if (decided.letter == '\0') return;
  AfText text(address, decided.length);
  if (!WellFormed(text) || !KeyFits(kind, text[1])) return;
  size_t valueLength = decided.letter == 'c' ? static_cast<size_t>(s2) : 0;
  AfValue v = WrittenValueOf(text, value, valueLength);
  AfValue k = kind == KeyKind::None ? AfValue('\0', nullptr, 0) : KeyOf(text, key, 0);
  write(RecordOf(record), text.c_str(), k.get(), v.get());
}

// CHID: (c value) len(address), len(key), len(value); (else) extra, len(address), len(key).
void TextKeyWrite(ArrayWrite write, const AfHandle* record, const char* address, const void* key,
                  const void* value, AfSlot s1, AfSlot s2, AfSlot s3) {
  AfDecided decided = AfDecide(address, 2, s1, s2);
  if (decided.letter == '\0') return;
  bool textValue = decided.letter == 'c';
  size_t keyLength = textValue ? static_cast<size_t>(s2) : static_cast<size_t>(s3);
  size_t valueLength = textValue ? static_cast<size_t>(s3) : 0;
  AfTextKeyWrite args(address, decided.length, key, keyLength, value, valueLength);
  if (args.WellFormed()) write(RecordOf(record), args.address(), args.key(), args.value());
}

const void* SlotPointer(AfSlot slot) { return reinterpret_cast<const void*>(slot); }

// A logical read by key writes only the first byte of the caller's variable; other
// reads widen the value into the whole variable.
using ::AfStore;
void AfStore(void* variable, bool v) {
  if (variable) *static_cast<unsigned char*>(variable) = v ? 1 : 0;
}

template <class Narrow>
using LocationRead = bool (*)(AcRecord*, const char*, int, Narrow*);
using LocationTextRead = int (*)(AcRecord*, const char*, int, char*, int);

// A typed value or ID at a location: 1 and the value stored, or 0.
template <class Narrow, class Wide>
int64_t ReadAtLocation(LocationRead<Narrow> read, const AfHandle* record, const char* address,
                       const int32_t* location, Wide* variable, size_t addressLength) {
  AfText text(address, addressLength);
  Narrow v{};
  if (!read(RecordOf(record), text.c_str(), LocationOf(location), &v)) return 0;
  AfStore(variable, v);
  return 1;
}

// A text value or ID at a location into a blank-padded variable.
int64_t TextAtLocation(LocationTextRead read, const AfHandle* record, const char* address, const int32_t* location,
                       char* variable, size_t addressLength, size_t variableLength) {
  AfText text(address, addressLength);
  AcRecord* handle = RecordOf(record);
  int32_t at = LocationOf(location);
  return AfTextOut(variable, variableLength,
                   [&](char* buffer, int length) { return read(handle, text.c_str(), at, buffer, length); });
}

// A keyed read whose key letter decides where the lengths are: use(address, key)
// runs on the copied address and key, or refused is answered when the address is
// malformed or its key letter names no kind of key.
template <class Result, class Use>
Result Keyed(const char* address, const void* key, AfSlot s1, AfSlot s2, Result refused, Use use) {
  KeyedLengths lengths(address, s1, s2);
  if (lengths.letter == '\0') return refused;
  AfText text(address, lengths.address);
  if (!WellFormed(text) || !AfIsValueLetter(text[1])) return refused;
  AfValue k = KeyOf(text, key, lengths.key);
  return use(text.c_str(), k.get());
}

// A keyed write whose key letter decides where the lengths are: use(address, key)
// runs on the copied address and key (empty for a letter that names no kind of
// key); nothing is done when the address is malformed.
template <class Use>
void KeyedWrite(const char* address, const void* key, AfSlot s1, AfSlot s2, Use use) {
  KeyedLengths lengths(address, s1, s2);
  if (lengths.letter == '\0') return;
  AfText text(address, lengths.address);
  if (!WellFormed(text)) return;
  AfValue k = KeyOf(text, key, lengths.key);
  use(text.c_str(), k.get());
}

template <class Narrow>
using KeyRead = bool (*)(AcRecord*, const char*, const void*, Narrow*);

// A typed value by key: 1 and the value stored, or 0.
template <class Narrow, class Wide>
int64_t ReadAtKey(KeyRead<Narrow> read, const AfHandle* record, Wide* variable, const char* address,
                  const void* key, AfSlot s1, AfSlot s2) {
  return Keyed(address, key, s1, s2, int64_t{0}, [&](const char* text, const void* k) -> int64_t {
    Narrow v{};
    if (!read(RecordOf(record), text, k, &v)) return 0;
    AfStore(variable, v);
    return 1;
  });
}

// The key letter of a generic append or set-value, at its fixed position: it
// chooses the variant, whose value letter then says where the address's length is
// (the variant answers an address too short for either letter as malformed). Until
// the variant is known, the length may be in any of the last three positions.
char GenericKeyLetter(const char* address, AfSlot s4, AfSlot s5, AfSlot s6) {
  return AfLetterAt(address, 1, {s4, s5, s6});
}

}  // namespace

AfTextKeyWrite::AfTextKeyWrite(const char* address, size_t addressLength, const void* key, size_t keyLength,
                               const void* value, size_t valueLength)
    : address_(address, addressLength),
      key_(WellFormed() ? KeyOf(address_, key, keyLength) : AfValue('\0', nullptr, 0)),
      value_(WellFormed() ? WrittenValueOf(address_, value, valueLength) : AfValue('\0', nullptr, 0)) {}

extern "C" {

// ---- Without a deciding letter ----------------------------------------------

int64_t AFARRAYVALUEATLOCATIONI(const AfHandle* record, const char* address, const int32_t* location,
                                int64_t* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayValueAtLocationI, record, address, location, value, addressLength);
  });
}

int64_t AFARRAYVALUEATLOCATIONB(const AfHandle* record, const char* address, const int32_t* location,
                                int64_t* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayValueAtLocationB, record, address, location, value, addressLength);
  });
}

int64_t AFARRAYVALUEATLOCATIONR(const AfHandle* record, const char* address, const int32_t* location,
                                double* value, size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayValueAtLocationR, record, address, location, value, addressLength);
  });
}

int64_t AFARRAYVALUEATLOCATIONC(const AfHandle* record, const char* address, const int32_t* location, char* value,
                                size_t addressLength, size_t valueLength) {
  return AfTextRead(value, valueLength, [&]() -> int64_t {
    return TextAtLocation(AcArrayValueAtLocationC, record, address, location, value, addressLength, valueLength);
  });
}

int64_t AFARRAYVALUEATLOCATIONREF(const AfHandle* record, const char* address, const int32_t* location,
                                  size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    AfText text(address, addressLength);
    return AfResult(AcArrayValueAtLocationRef(RecordOf(record), text.c_str(), LocationOf(location)));
  });
}

int64_t AFARRAYIDATLOCATIONI(const AfHandle* record, const char* address, const int32_t* location, int64_t* id,
                             size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayIDAtLocationI, record, address, location, id, addressLength);
  });
}

int64_t AFARRAYIDATLOCATIONB(const AfHandle* record, const char* address, const int32_t* location, int64_t* id,
                             size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayIDAtLocationB, record, address, location, id, addressLength);
  });
}

int64_t AFARRAYIDATLOCATIONR(const AfHandle* record, const char* address, const int32_t* location, double* id,
                             size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtLocation(AcArrayIDAtLocationR, record, address, location, id, addressLength);
  });
}

int64_t AFARRAYIDATLOCATIONC(const AfHandle* record, const char* address, const int32_t* location, char* id,
                             size_t addressLength, size_t idLength) {
  return AfTextRead(id, idLength, [&]() -> int64_t {
    return TextAtLocation(AcArrayIDAtLocationC, record, address, location, id, addressLength, idLength);
  });
}

int64_t AFARRAYIDATLOCATIONREF(const AfHandle* record, const char* address, const int32_t* location,
                               size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    AfText text(address, addressLength);
    return AfResult(AcArrayIDAtLocationRef(RecordOf(record), text.c_str(), LocationOf(location)));
  });
}

int64_t AFARRAYLENGTH(const AfHandle* record, const char* address, size_t addressLength) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    AfText text(address, addressLength);
    return AcArrayLength(RecordOf(record), text.c_str());
  });
}

void AFARRAYREMOVEATLOCATION(const AfHandle* record, const char* address, const int32_t* location,
                             size_t addressLength) {
  AfGuard([&] {
    AfText text(address, addressLength);
    AcArrayRemoveAtLocation(RecordOf(record), text.c_str(), LocationOf(location));
  });
}

void AFARRAYCLEAR(const AfHandle* record, const char* address, const int32_t* flag, size_t addressLength) {
  AfGuard([&] {
    AfText text(address, addressLength);
    AcArrayClear(RecordOf(record), text.c_str(), flag && *flag != 0 ? 1 : 0);
  });
}

// ---- The key decides ----------------------------------------------------------

int64_t AFARRAYVALUEATI(const AfHandle* record, int64_t* value, const char* address, const void* key, AfSlot s1,
                        AfSlot s2) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtKey(AcArrayValueAtI, record, value, address, key, s1, s2);
  });
}

int64_t AFARRAYVALUEATB(const AfHandle* record, void* value, const char* address, const void* key, AfSlot s1,
                        AfSlot s2) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtKey(AcArrayValueAtB, record, value, address, key, s1, s2);
  });
}

int64_t AFARRAYVALUEATR(const AfHandle* record, double* value, const char* address, const void* key, AfSlot s1,
                        AfSlot s2) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return ReadAtKey(AcArrayValueAtR, record, value, address, key, s1, s2);
  });
}

int64_t AFARRAYVALUEATC(const AfHandle* record, const char* address, const void* key, char* value, AfSlot s1,
                        AfSlot s2, AfSlot s3) {
  return AfTextRead(value, static_cast<size_t>(s3), [&]() -> int64_t {
    return Keyed(address, key, s1, s2, int64_t{0}, [&](const char* text, const void* k) {
      AcRecord* handle = RecordOf(record);
      return AfTextOut(value, static_cast<size_t>(s3),
                       [&](char* buffer, int length) { return AcArrayValueAtC(handle, text, k, buffer, length); });
    });
  });
}

int64_t AFARRAYVALUEATREF(const AfHandle* record, const char* address, const void* key, AfSlot s1, AfSlot s2) {
  return AfGuard(int64_t{0}, [&]() -> int64_t {
    return Keyed(address, key, s1, s2, int64_t{0}, [&](const char* text, const void* k) {
      return AfResult(AcArrayValueAtRef(RecordOf(record), text, k));
    });
  });
}

int64_t AFARRAYFINDID(const AfHandle* record, const char* address, const void* key, AfSlot s1, AfSlot s2) {
  return AfGuard(int64_t{-1}, [&]() -> int64_t {
    return Keyed(address, key, s1, s2, int64_t{-1}, [&](const char* text, const void* k) -> int64_t {
      return AcArrayFindID(RecordOf(record), text, k);
    });
  });
}

int64_t AFARRAYFINDVALUE(const AfHandle* record, const char* address, const void* value, AfSlot s1, AfSlot s2) {
  return AfGuard(int64_t{-1}, [&]() -> int64_t {
    AfDecided decided = AfDecide(address, 2, s1, s2);
    if (decided.letter == '\0') return -1;
    AfText text(address, decided.length);
    if (!WellFormed(text) || !AfIsValueLetter(text[2])) return -1;
    // A value looked for is not a value written: it is never compared with the missing real.
    AfValue v(text[2], value, decided.letter == 'c' ? static_cast<size_t>(s2) : 0, AfValue::KeepAll);
    return AcArrayFindValue(RecordOf(record), text.c_str(), v.get());
  });
}

void AFARRAYREMOVEAT(const AfHandle* record, const char* address, const void* key, AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    KeyedWrite(address, key, s1, s2,
               [&](const char* text, const void* k) { AcArrayRemoveAt(RecordOf(record), text, k); });
  });
}

void AFARRAYSETID(const AfHandle* record, const char* address, const int32_t* location, const void* key, AfSlot s1,
                  AfSlot s2) {
  AfGuard([&] {
    KeyedWrite(address, key, s1, s2,
               [&](const char* text, const void* k) { AcArraySetID(RecordOf(record), text, LocationOf(location), k); });
  });
}

void AFARRAYSETVALUEATLOCATION(const AfHandle* record, const char* address, const int32_t* location,
                               const void* value, AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    AfDecided decided = AfDecide(address, 2, s1, s2);
    if (decided.letter == '\0') return;
    AfText text(address, decided.length);
    if (!WellFormed(text)) return;
    AfValue v = WrittenValueOf(text, value, decided.letter == 'c' ? static_cast<size_t>(s2) : 0);
    AcArraySetValueAtLocation(RecordOf(record), text.c_str(), LocationOf(location), v.get());
  });
}

// ---- Typed append and set-value variants --------------------------------------

void AFARRAYAPPENDNOID(const AfHandle* record, const char* address, const void* value, AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    TypedWrite(AcArrayAppend, KeyKind::None, record, address, nullptr, value, s1, s2);
  });
}

void AFARRAYAPPENDNUMID(const AfHandle* record, const char* address, const void* key, const void* value, AfSlot s1,
                        AfSlot s2) {
  AfGuard([&] {
    TypedWrite(AcArrayAppend, KeyKind::Number, record, address, key, value, s1, s2);
  });
}

void AFARRAYAPPENDRECID(const AfHandle* record, const char* address, const void* key, const void* value, AfSlot s1,
                        AfSlot s2) {
  AfGuard([&] {
    TypedWrite(AcArrayAppend, KeyKind::Record, record, address, key, value, s1, s2);
  });
}

void AFARRAYAPPENDCHID(const AfHandle* record, const char* address, const void* key, const void* value, AfSlot s1,
                       AfSlot s2, AfSlot s3) {
  AfGuard([&] {
    TextKeyWrite(AcArrayAppend, record, address, key, value, s1, s2, s3);
  });
}

void AFARRAYSETVALUEATNUMID(const AfHandle* record, const char* address, const void* key, const void* value,
                            AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    TypedWrite(AcArraySetValueAt, KeyKind::Number, record, address, key, value, s1, s2);
  });
}

void AFARRAYSETVALUEATRECID(const AfHandle* record, const char* address, const void* key, const void* value,
                            AfSlot s1, AfSlot s2) {
  AfGuard([&] {
    TypedWrite(AcArraySetValueAt, KeyKind::Record, record, address, key, value, s1, s2);
  });
}

void AFARRAYSETVALUEATCHID(const AfHandle* record, const char* address, const void* key, const void* value,
                           AfSlot s1, AfSlot s2, AfSlot s3) {
  AfGuard([&] {
    TextKeyWrite(AcArraySetValueAt, record, address, key, value, s1, s2, s3);
  });
}

// ---- Generic forms: the key letter chooses the variant ------------------------
// With a text key the arguments are exactly the CHID variant's. Otherwise an extra
// argument (a3, not read) stands between the key and the value, and the variant's
// value and trailing positions follow it.

void AFARRAYAPPEND(const AfHandle* record, const char* address, const void* key, AfSlot a3, AfSlot s4, AfSlot s5,
                   AfSlot s6) {
  AfGuard([&] {
    switch (GenericKeyLetter(address, s4, s5, s6)) {
      case ' ': AFARRAYAPPENDNOID(record, address, SlotPointer(s4), s5, s6); break;
      case 'b':
      case 'i':
      case 'r': AFARRAYAPPENDNUMID(record, address, key, SlotPointer(s4), s5, s6); break;
      case 'c': AFARRAYAPPENDCHID(record, address, key, SlotPointer(a3), s4, s5, s6); break;
      case 'f': AFARRAYAPPENDRECID(record, address, key, SlotPointer(s4), s5, s6); break;
      default: break;
    }
  });
}

void AFARRAYSETVALUEAT(const AfHandle* record, const char* address, const void* key, AfSlot a3, AfSlot s4,
                       AfSlot s5, AfSlot s6) {
  AfGuard([&] {
    switch (GenericKeyLetter(address, s4, s5, s6)) {
      case 'b':
      case 'i':
      case 'r': AFARRAYSETVALUEATNUMID(record, address, key, SlotPointer(s4), s5, s6); break;
      case 'c': AFARRAYSETVALUEATCHID(record, address, key, SlotPointer(a3), s4, s5, s6); break;
      case 'f': AFARRAYSETVALUEATRECID(record, address, key, SlotPointer(s4), s5, s6); break;
      default: break;
    }
  });
}

}  // extern "C"
