// Fuzz entry for the text arguments and text results of the Fortran-callable
// class-method wrappers (and of their C forms): any wrapper that takes or gives
// text, called through the wrapper registry with outside texts as its arguments,
// an outside text as the database's answer, and result fields of any length.
//
// Input: bytes 0-1 choose the wrapper among those with text, byte 2 the length of
// the Fortran result field, byte 3 the C buffer length and which form runs; the
// rest is split at '\n' into the answer text and then one text per argument. Result
// buffers are heap blocks of exactly their length, so a write past one is caught.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "api/c/acp_c.h"
#include "platform/adb/adb_control.h"
#include "platform/com/com.h"
#include "tools/recgen/acp_registry.h"
#include "tools/recgen/acp_wrapper_registry.h"

namespace {

using acp_registry::Type;
using acp_wrappers::Wrapper;

constexpr const char* kBlockClass = "9D89EB47-491E-46D2-972E-6F78C9F34042";

bool TakesOrGivesText(const Wrapper& w) {
  if (w.result == Type::String) return true;
  for (int i = 0; i < w.argc; ++i)
    if (w.args[i].type == Type::String) return true;
  return false;
}

// One database for the whole run, made afresh now and then.
struct Session {
  AcTop* top = nullptr;
  AcRecord* self = nullptr;
  AcRecord* other = nullptr;
  std::vector<const Wrapper*> wrappers;
  int runs = 0;
  Session() {
    CoInitialize(nullptr);
    for (const Wrapper* w : acp_wrappers::AllWrappers())
      if (TakesOrGivesText(*w)) wrappers.push_back(w);
    Open();
  }
  void Open() {
    AcManager* manager = AcGetManager();
    top = AcMgrCreateDatabase(manager, "fuzz");
    AcRelease(manager);
    self = AcTopCreateRecord(top, kBlockClass);
    other = AcTopCreateRecord(top, kBlockClass);
  }
  void Next() {
    if (++runs % 4096 != 0) return;
    AcRelease(other);
    AcRelease(self);
    AcRelease(top);
    adbtest::Reset();
    Open();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Session session;
  session.Next();
  if (size < 4 || session.wrappers.empty()) return 0;
  const Wrapper& w = *session.wrappers[(data[0] | data[1] << 8) % session.wrappers.size()];
  const size_t fortranLength = data[2] % 64;
  const int cLength = data[3] % 64;
  const bool fortran = (data[3] & 0x80) != 0;

  // The texts: answer first, then one per argument; a NUL ends a text early, as it
  // would for the caller's character variable read through the registry.
  std::vector<std::string> texts(11);
  size_t t = 0;
  for (size_t i = 4; i < size; ++i) {
    if (data[i] == '\n') {
      if (++t == texts.size()) break;
      continue;
    }
    texts[t].push_back(static_cast<char>(data[i]));
  }
  for (std::string& s : texts) s = s.c_str();

  adbtest::ClearMethodAnswers();
  {
    VARIANT answer;
    VariantInit(&answer);
    answer.vt = VT_BSTR;
    answer.bstrVal = ComBstrFromNarrow(texts[0].c_str());
    adbtest::SetMethodAnswer(w.guid, answer);
    VariantClear(&answer);
  }

  size_t bufferSize = fortran ? fortranLength : static_cast<size_t>(cLength);
  std::unique_ptr<char[]> buffer(new char[bufferSize ? bufferSize : 1]);
  acp_wrappers::WrapCall call;
  call.buffer = buffer.get();
  call.bufferLength = cLength ? cLength : 1;
  call.fortranLength = fortranLength;
  if (!fortran && cLength == 0) call.buffer = nullptr;  // a C size query
  for (int i = 0; i < 10; ++i) {
    call.args[i].text = texts[i + 1].c_str();
    call.args[i].handle = session.other;
    call.args[i].i = static_cast<int>(size);
    call.args[i].d = 1.5;
  }
  acp_wrappers::WrapAnswer out;
  try {
    (fortran ? w.callF : w.callC)(session.self, call, out);
  } catch (const _com_error&) {
    // Only the C form lets a database error out (wrapping a returned record).
    if (fortran) __builtin_trap();
  }
  if (w.result == Type::Record) AcRelease(static_cast<AcRecord*>(out.handle));
  return 0;
}
