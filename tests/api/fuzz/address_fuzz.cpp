// Fuzz entry for the outside texts of the flat interfaces: attribute address
// strings handed to the C functions (NUL-terminated) and to the Fortran-callable
// functions (exactly their hidden length, no terminator), keys and values by type
// letter, and text results into callers' buffers of any length.
//
// Input: byte 0 chooses the operation, byte 1 the length of the address (the rest
// is the key or value text), byte 2 a caller's buffer length. Every text is copied
// into a heap buffer of exactly its size (a Fortran address at least up to its
// deciding letters) so that a read past it is caught.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "api/fortran/acp_fortran.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"

namespace {

// One database for the whole run, made afresh now and then so that the stored
// values of all the attribute texts tried do not pile up.
struct Session {
  AcTop* top = nullptr;
  int runs = 0;
  Session() {
    CoInitialize(nullptr);
    Open();
  }
  void Open() {
    AcManager* manager = AcGetManager();
    top = AcMgrCreateDatabase(manager, "fuzz");
    AcRelease(manager);
  }
  void Next() {
    if (++runs % 4096 != 0) return;
    AcRelease(top);
    adbtest::Reset();
    Open();
  }
};

// An exact-size copy: with a terminator for the C functions, without for Fortran.
// A Fortran address holds its deciding letters at their fixed positions, however
// short its hidden length (the calling convention): the copy of a shorter one is
// padded with NULs up to letters bytes, a letter that is not c, as the layout
// chosen below takes it.
std::unique_ptr<char[]> Copy(const std::string& s, bool terminated, size_t letters = 1) {
  size_t n = std::max(s.size() + (terminated ? 1 : 0), letters);
  std::unique_ptr<char[]> p(new char[n]());
  std::memcpy(p.get(), s.data(), s.size());
  return p;
}

// A key or value for the letter at pos of the address: text for c, the record
// handle for f (a caller never passes anything else there), else 8 bytes.
struct Value {
  std::unique_ptr<char[]> text;
  unsigned char bytes[8] = {};
  AfHandle handle = 0;
  const void* Pointer(char letter, AcRecord* record) {
    if (letter == 'c') return text.get();
    if (letter == 'f') return record;
    return bytes;
  }
  const void* FortranPointer(char letter, AcRecord* record) {
    if (letter == 'c') return text.get();
    if (letter == 'f') {
      handle = reinterpret_cast<AfHandle>(record);
      return &handle;
    }
    return bytes;
  }
};

char LetterAt(const std::string& s, size_t pos) { return pos < s.size() ? s[pos] : '\0'; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  session.Next();
  if (size < 3 || !session.top) return 0;
  const int op = data[0] % 8;
  size_t addressLength = data[1];
  const int bufferLength = static_cast<int>(data[2] % 48) - 2;  // -2 .. 45
  data += 3;
  size -= 3;
  if (addressLength > size) addressLength = size;
  std::string address(reinterpret_cast<const char*>(data), addressLength);
  std::string rest(reinterpret_cast<const char*>(data) + addressLength, size - addressLength);

  AcRecord* record = AcTopCreateRecord(session.top, "9D89EB47-491E-46D2-972E-6F78C9F34042");
  if (!record) return 0;
  AfHandle rec = reinterpret_cast<AfHandle>(record);
  int64_t extra = 0;
  const AfSlot x = reinterpret_cast<AfSlot>(&extra);

  Value v;
  v.text = Copy(rest, op < 4);  // C texts are terminated, Fortran texts are not
  std::memcpy(v.bytes, rest.data(), rest.size() < 8 ? rest.size() : 8);

  std::vector<char> out(static_cast<size_t>(bufferLength > 0 ? bufferLength : 1), '#');
  char* buffer = bufferLength >= 0 ? out.data() : nullptr;
  const int length = bufferLength >= 0 ? bufferLength : 0;

  switch (op) {
    case 0: {  // C writes, then every read of one address
      auto a = Copy(address, true);
      AcSetVal(record, a.get(), v.Pointer(LetterAt(address, 0), record));
      int i;
      bool b;
      double r;
      AcGetValI(record, a.get(), &i);
      AcGetValB(record, a.get(), &b);
      AcGetValR(record, a.get(), &r);
      AcGetValC(record, a.get(), buffer, length);
      AcRelease(AcGetValRef(record, a.get()));
      break;
    }
    case 1: {  // C keyed arrays: keys by the second letter, values by the third
      auto a = Copy(address, true);
      const void* key = v.Pointer(LetterAt(address, 1), record);
      Value value;
      std::memcpy(value.bytes, v.bytes, 8);
      value.text = Copy(rest, true);
      const void* val = value.Pointer(LetterAt(address, 2), record);
      AcArrayAppend(record, a.get(), key, val);
      AcArrayInsertBeforeLocation(record, a.get(), 0, key, val);
      AcArrayLength(record, a.get());
      AcArrayFindID(record, a.get(), key);
      AcArrayFindValue(record, a.get(), val);
      AcArrayValueAtC(record, a.get(), key, buffer, length);
      AcArrayIDAtLocationC(record, a.get(), 0, buffer, length);
      AcRelease(AcArrayValueAtRef(record, a.get(), key));
      AcArraySetID(record, a.get(), 0, key);
      AcArrayRemoveAt(record, a.get(), key);
      AcArrayClear(record, a.get(), static_cast<int>(rest.size()) * 255);
      break;
    }
    case 2:
    case 3: {  // C texts of any length through the value copy rule
      std::string c = "c*" + address;
      auto a = Copy(c, true);
      AcSetVal(record, a.get(), v.text.get());
      AcGetValC(record, a.get(), buffer, length);
      break;
    }
    case 4: {  // Fortran value write and reads
      auto a = Copy(address, false);
      char letter = LetterAt(address, 0);
      const void* value = v.FortranPointer(letter, record);
      if (letter == 'c')
        AFSETVAL(&rec, a.get(), value, address.size(), rest.size());
      else
        AFSETVAL(&rec, a.get(), value, x, address.size());
      int64_t i;
      double r;
      AFGETVALI(&rec, a.get(), &i, address.size());
      AFGETVALR(&rec, a.get(), &r, address.size());
      AFGETVALC(&rec, a.get(), buffer, address.size(), static_cast<size_t>(length));
      int64_t h = AFGETVALREF(&rec, a.get(), address.size());
      AFRELEASE(&h);
      AFCLEARVAL(&rec, a.get(), address.size());
      break;
    }
    case 5: {  // Fortran functions whose key decides
      auto a = Copy(address, false, 2);
      char letter = LetterAt(address, 1);
      const void* key = v.FortranPointer(letter, record);
      const AfSlot s1 = letter == 'c' ? address.size() : x;
      const AfSlot s2 = letter == 'c' ? rest.size() : address.size();
      AFARRAYFINDID(&rec, a.get(), key, s1, s2);
      AFARRAYVALUEATC(&rec, a.get(), key, buffer, s1, s2, static_cast<AfSlot>(length));
      int64_t h = AFARRAYVALUEATREF(&rec, a.get(), key, s1, s2);
      AFRELEASE(&h);
      AFARRAYREMOVEAT(&rec, a.get(), key, s1, s2);
      break;
    }
    case 6: {  // Fortran writes whose value decides, and the generic append
      auto a = Copy(address, false, 3);
      char valueLetter = LetterAt(address, 2);
      const void* value = v.FortranPointer(valueLetter, record);
      const AfSlot s1 = valueLetter == 'c' ? address.size() : x;
      const AfSlot s2 = valueLetter == 'c' ? rest.size() : address.size();
      int32_t location = 0;
      AFARRAYSETVALUEATLOCATION(&rec, a.get(), &location, value, s1, s2);
      AFARRAYAPPENDNOID(&rec, a.get(), value, s1, s2);
      AFARRAYFINDVALUE(&rec, a.get(), value, s1, s2);
      char keyLetter = LetterAt(address, 1);
      if (keyLetter != 'c' && keyLetter != 'f' && valueLetter != 'c') {
        // handle, address, key, extra, value, extra, len(address)
        AFARRAYAPPEND(&rec, a.get(), v.bytes, x, reinterpret_cast<AfSlot>(value), x, address.size());
      }
      break;
    }
    case 7: {  // Fortran text keys with the CHID variant (text key, text value)
      auto a = Copy(address, false);
      size_t half = rest.size() / 2;
      auto key = Copy(rest.substr(0, half), false);
      auto val = Copy(rest.substr(half), false);
      if (LetterAt(address, 2) == 'c')
        AFARRAYAPPENDCHID(&rec, a.get(), key.get(), val.get(), address.size(), half, rest.size() - half);
      int32_t location = 0;
      AFARRAYIDATLOCATIONC(&rec, a.get(), &location, buffer, address.size(), static_cast<size_t>(length));
      break;
    }
  }
  AcDelete(record);
  AcRelease(record);
  return 0;
}
