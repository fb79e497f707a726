// Fuzz entry for the text arguments of the database link's Fortran-callable
// functions: the key escape (KXHIER_ADSFMTNAM), which rewrites a caller's field in
// place, and the keyed-array routines (KXHIER_ARRAYFILC, KXHIER_ARRAYFIL0,
// KXHIER_ARRAYGTF) with their keys, values, array strings and class GUIDs.
//
// Input: byte 0 chooses the function, byte 1 the field length given to the escape
// (signed), byte 2 how many bytes of each text its hidden length leaves out; the
// rest is split at '\n' into the texts in argument order. Every text lies in a heap
// block of exactly its hidden length, with no terminator, so that a read or a write
// past it is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "hierarchy/kxhier_ads.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"

namespace {

constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";

// One database for the whole run, made afresh now and then so that what the
// routines append does not pile up.
struct Session {
  AcTop* top = nullptr;
  AcRecord* owner = nullptr;
  int runs = 0;
  Session() {
    CoInitialize(nullptr);
    Open();
  }
  void Open() {
    AcManager* manager = AcGetManager();
    top = AcMgrCreateDatabase(manager, "fuzz");
    AcRelease(manager);
    owner = AcTopCreateRecord(top, kBlockClass);
  }
  void Next() {
    if (++runs % 1024 != 0) return;
    AcRelease(owner);
    AcRelease(top);
    adbtest::Reset();
    Open();
  }
};

// A character argument: exactly its hidden length of bytes on the heap.
struct Text {
  std::unique_ptr<char[]> bytes;
  int64_t hidden = 0;
  Text(const std::string& s, size_t cut) {
    hidden = static_cast<int64_t>(cut < s.size() ? s.size() - cut : 0);
    bytes.reset(new char[hidden ? hidden : 1]);
    std::memcpy(bytes.get(), s.data(), static_cast<size_t>(hidden));
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  session.Next();
  if (size < 3) return 0;
  const int op = data[0] % 4;
  const int64_t fieldLength = static_cast<int8_t>(data[1]);
  const size_t cut = data[2] % 4;

  std::vector<std::string> parts(4);
  size_t p = 0;
  for (size_t i = 3; i < size; ++i) {
    if (data[i] == '\n' && p + 1 < parts.size()) {
      ++p;
      continue;
    }
    parts[p].push_back(static_cast<char>(data[i]));
  }
  Text a(parts[0], cut), b(parts[1], cut), c(parts[2], cut), d(parts[3], cut);

  const int64_t top = reinterpret_cast<int64_t>(session.top), guard = 1;
  const int64_t owner = reinterpret_cast<int64_t>(session.owner);
  switch (op) {
    case 0: {
      int64_t length = fieldLength;
      KXHIER_ADSFMTNAM(a.bytes.get(), &length, a.hidden);
      break;
    }
    case 1:
      KXHIER_ARRAYFILC(&top, &guard, &owner, a.bytes.get(), b.bytes.get(), c.bytes.get(), a.hidden, b.hidden,
                       c.hidden);
      break;
    case 2: {
      // The value is read as the array string's letter says (a logical's first
      // byte, an integer, a real or a handle variable): a valid handle serves all.
      int64_t value[2] = {owner, 0};
      KXHIER_ARRAYFIL0(&top, &guard, &owner, a.bytes.get(), value, c.bytes.get(), a.hidden, c.hidden);
      break;
    }
    default: {
      int64_t record = 0;
      KXHIER_ARRAYGTF(&top, &guard, &owner, a.bytes.get(), &record, c.bytes.get(), d.bytes.get(), a.hidden,
                      c.hidden, d.hidden);
      if (record > 0) AcRelease(reinterpret_cast<AcRecord*>(record));
      break;
    }
  }
  return 0;
}
