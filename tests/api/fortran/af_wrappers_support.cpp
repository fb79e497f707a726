// What the Fortran caller of the class-method wrappers needs from the stand-in
// database: scripted text answers, the arguments of the last method call as one
// line, and the references held on records.
#include <cstring>
#include <string>
#include <vector>

#include "platform/adb/adb_control.h"
#include "platform/com/com.h"

namespace {

// The program reads the stand-in's call log: it records from the start, as a test
// reset makes it do.
const bool kRecording = (adbtest::SetRecording(true), true);

}  // namespace

extern "C" {

// Every later call of the method answers the text (both arguments NUL-terminated).
void afw_answer_text(const char* methodGuid, const char* text) {
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BSTR;
  v.bstrVal = ComBstrFromNarrow(text);
  adbtest::SetMethodAnswer(methodGuid, v);
  VariantClear(&v);
}

// The arguments of the last record-method call, "|"-separated: a text as itself,
// I4 and R8 values, BOOL 1 or 0, rec or none for a record; blank-padded into line.
void afw_last_args(char* line, size_t length) {
  std::vector<adbtest::Call> calls = adbtest::CallsOf(adbtest::Iface::Record, 13);
  std::string out;
  if (!calls.empty()) {
    for (const adbtest::Value& v : calls.back().args) {
      if (!out.empty()) out += "|";
      switch (v.vt) {
        case VT_BSTR: out += v.text; break;
        case VT_I4: out += "I4 " + std::to_string(v.i); break;
        case VT_R8: out += "R8 " + std::to_string(v.r); break;
        case VT_BOOL: out += "BOOL " + std::to_string(v.i); break;
        case VT_DISPATCH: out += v.null ? "none" : "rec"; break;
        default: out += "?"; break;
      }
    }
  }
  std::memset(line, ' ', length);
  std::memcpy(line, out.data(), out.size() < length ? out.size() : length);
}

// The number of record-method calls logged so far.
int32_t afw_method_calls() { return static_cast<int32_t>(adbtest::CallsOf(adbtest::Iface::Record, 13).size()); }

// The references held on the database's live records.
int64_t afw_record_references() { return adbtest::LiveCounts().records.references; }

}
