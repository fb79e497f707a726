// The class-method wrappers, both forms of every one, driven by the generated
// wrapper registry: bad first handles, the arguments as the database receives
// them, bad record arguments, every result kind, text-buffer rules, and errors
// while a returned record is wrapped. Beside them, the other operations that wrap
// an answered record (collection values and IDs, the reference fetch) leave the
// floating-point status as the wrappers do.

#include <gtest/gtest.h>

#include <algorithm>
#include <cfenv>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "api/acp_wrappers.h"
#include "collections/acp_array.h"
#include "collections/acp_reference.h"
#include "records/data/balances.h"
#include "records/flowsheet/components.h"
#include "records/flowsheet/flowsheet.h"
#include "tests/api/api_test_util.h"
#include "tests/support/array_protocol.h"
#include "tools/recgen/acp_registry.h"
#include "tools/recgen/acp_wrapper_registry.h"

extern "C" int WrappersFromC(AcRecord* record);

namespace {

using acp_registry::Type;
using acp_wrappers::AllWrappers;
using acp_wrappers::WrapAnswer;
using acp_wrappers::WrapCall;
using acp_wrappers::Wrapper;
using acptest::Var;

constexpr int kMissingInteger = 99999999;
constexpr double kMissingReal = 1e38;
constexpr char kUnwritten = '#';

// A record handle that owns no proxy: a byte copy of a live record handle (its
// virtual-table pointer, kind tag and proxy field, in this order) with the proxy
// field cleared. Never released.
class NoProxyHandle {
 public:
  explicit NoProxyHandle(const AcRecord* live) {
    std::memcpy(bytes_, live, sizeof bytes_);
    std::memset(bytes_ + 2 * sizeof(void*), 0, sizeof(void*));
  }
  void* get() { return bytes_; }

 private:
  alignas(void*) unsigned char bytes_[3 * sizeof(void*)];
};

// Argument texts: two trailing blanks, which only the Fortran-callable form trims.
const char* const kTexts[] = {"a0  ", "a1  ", "a2  ", "a3  ", "a4  ", "a5  ", "a6  ", "a7  ", "a8  ", "a9  "};

std::string Trimmed(const char* s) {
  std::string t(s);
  while (!t.empty() && t.back() == ' ') t.pop_back();
  return t;
}

// The values of one call: distinct per position; `flag` decides the flags (a
// Fortran logical with a nonzero second byte, so that only its first byte decides)
// and `record` every record argument. A text result goes into buffer, which is
// filled with kUnwritten first: cLength for the C form, fortranLength for the other.
WrapCall Values(bool flag, void* record, char* buffer, int cLength, size_t fortranLength) {
  WrapCall c;
  std::memset(buffer, kUnwritten, std::max(static_cast<size_t>(cLength), fortranLength));
  c.buffer = buffer;
  c.bufferLength = cLength;
  c.fortranLength = fortranLength;
  for (int i = 0; i < 10; ++i) {
    acp_wrappers::WrapArg& a = c.args[i];
    a.text = kTexts[i];
    a.i = -100 - i;
    a.d = i + 0.25;
    a.b = flag;
    a.logical = flag ? 0x0201 : 0x0200;
    a.handle = record;
  }
  return c;
}

class WrappersTest : public apitest::ApiTest {
 protected:
  void SetUp() override {
    apitest::ApiTest::SetUp();
    other_ = AcTopCreateRecord(top_, apitest::kBlockClass);
    ASSERT_NE(other_, nullptr);
    adbtest::ClearCalls();
  }
  void TearDown() override {
    AcRelease(other_);
    apitest::ApiTest::TearDown();
  }

  static std::vector<adbtest::Call> MethodCalls() { return adbtest::CallsOf(adbtest::Iface::Record, 13); }

  // Checks the one logged method call against the values of Values(flag, ...).
  void ExpectSent(const Wrapper& w, bool fortran, bool flag, const char* recordGuid) {
    std::vector<adbtest::Call> calls = MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    const adbtest::Call& call = calls[0];
    ASSERT_FALSE(call.texts.empty());
    EXPECT_EQ(call.texts[0], w.guid);
    EXPECT_EQ(call.self, AcGuid(record_));
    ASSERT_EQ(call.args.size(), static_cast<size_t>(w.argc));
    for (int i = 0; i < w.argc; ++i) {
      SCOPED_TRACE("argument " + std::to_string(i) + ": " + call.args[i].Describe());
      const adbtest::Value& v = call.args[i];
      switch (w.args[i].type) {
        case Type::String:
          EXPECT_EQ(v.vt, VT_BSTR);
          EXPECT_EQ(v.text, fortran ? Trimmed(kTexts[i]) : std::string(kTexts[i]));
          break;
        case Type::Int:
          EXPECT_EQ(v.vt, VT_I4);
          EXPECT_EQ(v.i, -100 - i);
          break;
        case Type::Double:
          EXPECT_EQ(v.vt, VT_R8);
          EXPECT_EQ(v.r, i + 0.25);
          break;
        case Type::Bool:
          EXPECT_EQ(v.vt, VT_BOOL);
          EXPECT_EQ(v.i, flag ? 1 : 0);
          break;
        case Type::Record:
          EXPECT_EQ(v.vt, VT_DISPATCH);
          if (recordGuid) {
            EXPECT_EQ(v.text, recordGuid);
          } else {
            EXPECT_TRUE(v.null);
          }
          break;
        default:
          ADD_FAILURE() << "argument type the wrappers do not carry";
      }
    }
  }

  // Calls one form on record_ with Values(flag, recordArg) and checks what the
  // database received (recordGuid null: no record); a returned handle is released.
  void CallAndExpectSent(const Wrapper& w, bool fortran, bool flag, void* recordArg, const char* recordGuid) {
    char buffer[8];
    WrapCall c = Values(flag, recordArg, buffer, 8, 8);
    WrapAnswer out;
    adbtest::ClearCalls();
    (fortran ? w.callF : w.callC)(record_, c, out);
    ExpectSent(w, fortran, flag, recordGuid);
    AcRelease(static_cast<AcRecord*>(out.handle));
  }

  AcRecord* other_ = nullptr;
};

std::string Label(const Wrapper& w, bool fortran) { return fortran ? w.fName : w.cName; }

// A bad first handle: nothing is read or called; the answer is the bad-handle
// result, a C buffer is left as it was and a Fortran result is all blanks.
TEST_F(WrappersTest, BadFirstHandleAnswersWithoutCallingTheDatabase) {
  NoProxyHandle noProxy(record_);
  void* const bad[] = {nullptr, manager_, top_, noProxy.get()};
  for (const Wrapper* w : AllWrappers()) {
    for (void* handle : bad) {
      for (bool fortran : {false, true}) {
        SCOPED_TRACE(Label(*w, fortran) + " on handle " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
        char buffer[8];
        WrapCall c = Values(true, other_, buffer, 8, 8);
        WrapAnswer out;
        out.i = out.count = 7;
        out.d = 7;
        out.f = 7;
        out.b = true;
        out.handle = &out;
        (fortran ? w->callF : w->callC)(handle, c, out);
        EXPECT_TRUE(MethodCalls().empty());
        switch (w->result) {
          case Type::Int:
            EXPECT_EQ(fortran ? out.f : out.i, kMissingInteger);
            break;
          case Type::Double:
            EXPECT_EQ(out.d, kMissingReal);
            break;
          case Type::Bool:
            if (fortran) {
              EXPECT_EQ(out.f, 0);
            } else {
              EXPECT_FALSE(out.b);
            }
            break;
          case Type::String:
            if (fortran) {
              EXPECT_EQ(std::string(buffer, 8), std::string(8, ' '));
            } else {
              EXPECT_EQ(out.count, 0);
              EXPECT_EQ(std::string(buffer, 8), std::string(8, kUnwritten));
            }
            break;
          case Type::Record:
            EXPECT_EQ(out.handle, nullptr);
            break;
          default:
            break;
        }
      }
    }
  }
}

// Valid handles: every argument reaches the database in order with its type, the
// flags as 1 or 0, texts (Fortran: trimmed of trailing blanks) and records.
TEST_F(WrappersTest, ArgumentsReachTheDatabaseInOrder) {
  for (const Wrapper* w : AllWrappers()) {
    for (bool fortran : {false, true}) {
      for (bool flag : {true, false}) {
        SCOPED_TRACE(Label(*w, fortran) + (flag ? " flags true" : " flags false"));
        CallAndExpectSent(*w, fortran, flag, other_, AcGuid(other_));
      }
    }
  }
}

// Any record handle serves as the first handle, whatever the method's class.
TEST_F(WrappersTest, AnyRecordServesAsFirstHandle) {
  AcRecord* root = AcTopTopRecord(top_);
  ASSERT_NE(root, nullptr);
  char buffer[8];
  WrapCall c = Values(true, nullptr, buffer, 8, 8);
  for (const Wrapper* w : AllWrappers()) {
    SCOPED_TRACE(w->cName);
    adbtest::ClearCalls();
    WrapAnswer out;
    w->callC(root, c, out);
    std::vector<adbtest::Call> calls = MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].self, AcGuid(root));
    AcRelease(static_cast<AcRecord*>(out.handle));
  }
  AcRelease(root);
}

// A record argument whose handle is not a valid record handle goes to the
// database as no record, even when a caller has bound the class's static Empty
// to a record.
TEST_F(WrappersTest, BadRecordArgumentsAreSentAsNoRecord) {
  // Bind the Empty of every record-argument class to a record.
  std::vector<const acp_registry::Class*> bound;
  for (const Wrapper* w : AllWrappers()) {
    for (int i = 0; i < w->argc; ++i) {
      if (w->args[i].type != Type::Record) continue;
      for (const acp_registry::Class* k : acp_registry::AllClasses()) {
        if (std::string(k->name) != w->args[i].cls) continue;
        bool seen = false;
        for (const acp_registry::Class* b : bound) seen = seen || b == k;
        if (seen) break;
        std::unique_ptr<AcpBaseRecord> some(k->fromRecord(ConvertToAcpBaseRecord(other_)->Record(), true));
        k->assign(*k->empty(), *some);
        bound.push_back(k);
      }
    }
  }
  ASSERT_FALSE(bound.empty());
  NoProxyHandle noProxy(record_);
  for (const Wrapper* w : AllWrappers()) {
    bool takesRecord = false;
    for (int i = 0; i < w->argc; ++i) takesRecord = takesRecord || w->args[i].type == Type::Record;
    if (!takesRecord) continue;
    for (void* badArg : {static_cast<void*>(nullptr), static_cast<void*>(top_), noProxy.get()}) {
      for (bool fortran : {false, true}) {
        SCOPED_TRACE(Label(*w, fortran));
        CallAndExpectSent(*w, fortran, true, badArg, nullptr);
      }
    }
  }
  // Unbind them again, as they were made: on no record, holding the zero GUID text.
  for (const acp_registry::Class* k : bound) {
    std::unique_ptr<AcpBaseRecord> none(k->fromTopGuid(nullptr, "00000000-0000-0000-0000-000000000000"));
    k->assign(*k->empty(), *none);
    EXPECT_EQ(k->empty()->Record(), nullptr);
  }
}

// Every result kind, as the database answers it and when it answers nothing; a text
// result also when the answer is a null BSTR, which every text wrapper copies as the
// empty text (C) or blanks (Fortran), whether or not its method tells no text from
// the empty text.
TEST_F(WrappersTest, ResultsOfEveryKind) {
  IAdbRecord* answerRecord = ConvertToAcpBaseRecord(other_)->Record();
  const std::string text = "h\xc3\xa9llo";  // six bytes in the narrow (UTF-8) form
  for (const Wrapper* w : AllWrappers()) {
    if (w->result == Type::Void) continue;
    for (int form = 0; form < (w->result == Type::String ? 3 : 2); ++form) {
      const bool answered = form == 0;
      for (bool fortran : {false, true}) {
        SCOPED_TRACE(Label(*w, fortran) + (answered ? " answered" : form == 1 ? " no answer" : " null BSTR"));
        Var answer = form == 2 ? Var::NullText() : Var();
        if (answered) {
          switch (w->result) {
            case Type::Int: answer = Var::I4(-5); break;
            case Type::Double: answer = Var::R8(2.5); break;
            case Type::Bool: answer = Var::Bool(-1); break;
            case Type::String: answer = Var::Text(text); break;
            case Type::Record: answer = Var::Dispatch(answerRecord); break;
            default: break;
          }
        }
        adbtest::SetMethodAnswer(w->guid, answer);
        char buffer[12];
        WrapCall c = Values(true, nullptr, buffer, 12, 10);
        WrapAnswer out;
        (fortran ? w->callF : w->callC)(record_, c, out);
        switch (w->result) {
          case Type::Int:
            EXPECT_EQ(fortran ? out.f : out.i, answered ? -5 : kMissingInteger);
            break;
          case Type::Double:
            EXPECT_EQ(out.d, answered ? 2.5 : kMissingReal);
            break;
          case Type::Bool:
            if (fortran) {
              EXPECT_EQ(out.f, answered ? 1 : 0);
            } else {
              EXPECT_EQ(out.b, answered);
            }
            break;
          case Type::String: {
            std::string expected = answered ? text : "";
            if (fortran) {
              EXPECT_EQ(std::string(buffer, 10), expected + std::string(10 - expected.size(), ' '));
              EXPECT_EQ(std::string(buffer + 10, 2), std::string(2, kUnwritten));
            } else {
              EXPECT_EQ(out.count, static_cast<int>(expected.size()));
              EXPECT_STREQ(buffer, expected.c_str());
            }
            break;
          }
          case Type::Record: {
            AcRecord* h = static_cast<AcRecord*>(out.handle);
            ASSERT_NE(h, nullptr);  // a new handle also when there is no record
            EXPECT_STREQ(AcGuid(h), answered ? AcGuid(other_) : "");
            EXPECT_EQ(ConvertToAcpBaseRecord(h)->Record(), answered ? answerRecord : nullptr);
            AcRelease(h);
            break;
          }
          default:
            break;
        }
        adbtest::ClearMethodAnswers();
      }
    }
  }
}

// The C text copy rule: the length of the narrow form, a null buffer for the full
// length, at most length - 1 bytes and a NUL, nothing written for a length below 1.
TEST_F(WrappersTest, CTextResultCopyRule) {
  const std::string type = "ColumnType";  // 10 characters
  adbtest::SetMethodAnswer("3458a085-2781-4d09-af89-24c171c35d42", Var::Text(type));
  char buffer[16];
  struct Case {
    bool nullBuffer;
    int length;
    int count;
    std::string written;  // the buffer's first bytes afterwards
  };
  const Case cases[] = {
      {true, 16, 10, "################"},
      {false, 4, 3, std::string("Col") + '\0' + "############"},
      {false, 1, 0, std::string(1, '\0') + "###############"},
      {false, 0, 0, "################"},
      {false, -3, 0, "################"},
      {false, 16, 10, type + '\0' + "#####"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.length);
    std::memset(buffer, kUnwritten, sizeof buffer);
    EXPECT_EQ(AcBaseObjectType(record_, k.nullBuffer ? nullptr : buffer, k.length), k.count);
    EXPECT_EQ(std::string(buffer, 16), k.written);
  }
  // A multibyte text: the count and the copy are of its narrow form.
  adbtest::SetMethodAnswer("3458a085-2781-4d09-af89-24c171c35d42", Var::Text("\xc3\xa9t\xc3\xa9"));
  EXPECT_EQ(AcBaseObjectType(record_, nullptr, 0), 5);
  std::memset(buffer, kUnwritten, sizeof buffer);
  EXPECT_EQ(AcBaseObjectType(record_, buffer, 16), 5);
  EXPECT_STREQ(buffer, "\xc3\xa9t\xc3\xa9");
}

// Fortran text results and arguments at their edges: short results, negative
// hidden lengths, a NUL inside an argument, all-blank and leading blanks.
TEST_F(WrappersTest, FortranTextEdges) {
  const char* const objectType = "3458a085-2781-4d09-af89-24c171c35d42";
  const char* const canCast = "5ff7aee2-5679-46eb-a8e6-e205b961539e";
  adbtest::SetMethodAnswer(objectType, Var::Text("Block"));
  AfHandle h = acp_wrappers::HandleVariable(record_);
  char result[20];
  AFBASEOBJECTTYPE(result, 3, &h);
  EXPECT_EQ(std::string(result, 3), "Blo");
  std::memset(result, kUnwritten, sizeof result);
  AFBASEOBJECTTYPE(result, static_cast<size_t>(-5), &h);  // a negative length: nothing written
  EXPECT_EQ(std::string(result, 20), std::string(20, kUnwritten));

  struct Case {
    std::string chars;
    size_t length;
    std::string sent;
  };
  const Case cases[] = {
      {"ABC   ", 6, "ABC"},
      {"      ", 6, ""},
      {std::string("A\0BC", 4), 4, "A"},
      {"  AB  ", 6, "  AB"},
      {"ABCDEF", 3, "ABC"},
      {"ABCDEF", static_cast<size_t>(-1), ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.sent);
    adbtest::ClearCalls();
    AFBASECANCASTTO(&h, k.chars.data(), k.length);
    std::vector<adbtest::Call> calls = MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts[0], canCast);
    ASSERT_EQ(calls[0].args.size(), 1u);
    EXPECT_EQ(calls[0].args[0].text, k.sent);
  }
  // The logical by its first byte: 1 and 255 are true, 0 false.
  const char* const savePull = "0617f15e-5d0b-4d9b-b43b-e14ff917af5e";
  for (unsigned char first : {1, 255, 0}) {
    unsigned char logical[4] = {first, 7, 7, 7};
    adbtest::ClearCalls();
    AFBASESETSAVEPULLDATA(&h, logical);
    std::vector<adbtest::Call> calls = MethodCalls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts[0], savePull);
    EXPECT_EQ(calls[0].args.at(0).i, first ? 1 : 0);
  }
}

// The returned record refusing its GUID: the C form lets the error pass, the
// Fortran-callable form answers 0; nothing is left behind either way.
TEST_F(WrappersTest, ErrorWhileWrappingTheResult) {
  const char* const getConverter = "d2894120-d2bd-4414-bcbc-28bb7824608f";
  adbtest::SetMethodAnswer(getConverter, Var::Dispatch(ConvertToAcpBaseRecord(other_)->Record()));
  adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
  EXPECT_THROW(AcBaseGetConverterByName(record_, "a", "b"), _com_error);
  adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
  AfHandle h = acp_wrappers::HandleVariable(record_);
  EXPECT_EQ(AFBASEGETCONVERTERBYNAME(&h, "a", "b", 1, 1), 0);
  adbtest::ClearFailures();
  // Without the failure both succeed.
  AcRecord* c = AcBaseGetConverterByName(record_, "a", "b");
  EXPECT_STREQ(AcGuid(c), AcGuid(other_));
  AcRelease(c);
}

// Memory for texts running out (every BSTR allocation fails from a given one on):
// a C form raises nothing but the COM error E_OUTOFMEMORY, and only when it has a
// text argument or a text or record result (at once when its first text argument
// cannot be made); a Fortran-callable form never raises. No text is left behind.
TEST_F(WrappersTest, TextMemoryRunningOutRaisesOnlyTheComErrorFromTheCForms) {
  for (const Wrapper* w : AllWrappers()) {
    bool textArgument = false;
    for (int i = 0; i < w->argc; ++i) textArgument = textArgument || w->args[i].type == Type::String;
    const bool mayRaise = textArgument || w->result == Type::String || w->result == Type::Record;
    Var answer;
    switch (w->result) {
      case Type::Int: answer = Var::I4(5); break;
      case Type::Double: answer = Var::R8(2.5); break;
      case Type::Bool: answer = Var::Bool(1); break;
      case Type::String: answer = Var::Text("ok"); break;
      case Type::Record: answer = Var::Dispatch(Db(other_)); break;
      default: break;
    }
    adbtest::SetMethodAnswer(w->guid, answer);
    for (bool fortran : {false, true}) {
      for (long after = 0; after < 10; ++after) {
        SCOPED_TRACE(Label(*w, fortran) + ", texts fail after " + std::to_string(after));
        char buffer[12];
        WrapCall c = Values(true, other_, buffer, 12, 10);
        WrapAnswer out;
        const long bstrs = ComLiveBstrCount();
        HRESULT raised = S_OK;
        bool otherException = false;
        ComFailBstrAllocationsAfter(after);
        try {
          (fortran ? w->callF : w->callC)(record_, c, out);
        } catch (const _com_error& e) {
          raised = e.Error();
        } catch (...) {
          otherException = true;
        }
        ComFailBstrAllocationsAfter(-1);
        AcRelease(static_cast<AcRecord*>(out.handle));
        acptest::TakeErrorDescription();
        EXPECT_FALSE(otherException);
        if (fortran || !mayRaise) {
          EXPECT_EQ(raised, S_OK);
        } else if (after == 0 && textArgument) {
          EXPECT_EQ(raised, E_OUTOFMEMORY);
        } else if (raised != S_OK) {
          EXPECT_EQ(raised, E_OUTOFMEMORY);
        }
        EXPECT_EQ(ComLiveBstrCount(), bstrs);
      }
    }
    adbtest::ClearMethodAnswers();
  }
}

// The batch that KeepBatch was handed last (the test releases it).
AcNotificationHolder* g_keptBatch = nullptr;
void KeepBatch(AcNotificationHolder* batch) { g_keptBatch = batch; }

// Every operation that wraps a record the database answered: both forms of every
// wrapper with a record result, the record-valued ValueAt and ValueAtLocation and
// the record-keyed IDAtLocation of a collection, the reference fetch, and the flat
// interface's record reads of a value and of keyed-array elements, its top's root
// record and new records (both forms) and a notification's record. The
// record raises floating-point flags while it gives its GUID; the status is clear
// when the operation returns, also when the record refuses its GUID (the COM error
// then leaves the C++ operations and the C forms; the Fortran-callable forms answer 0).
TEST_F(WrappersTest, RecordAnswersLeaveTheFloatingPointStatusClear) {
  namespace proto = acptest::array_protocol;
  AcpBaseRecord* owner = ConvertToAcpBaseRecord(record_);
  IAdbRecord* answered = Db(other_);
  const std::string answeredGuid = AcGuid(other_);
  AcpArray<AcpComponent, AcpMaterialBalance> balances(owner, apitest::kAttrA);
  AcpComponent key(answered, true);
  AcpReference<AcpFlowsheet> reference(owner, apitest::kAttrB);
  AcpFlowsheet sheet(answered, true);
  reference = sheet;
  for (const char* m : {proto::kValueAt, proto::kValueAtLocation, proto::kIDAtLocation})
    adbtest::SetMethodAnswer(m, Var::Dispatch(answered));

  // An operation: it answers the GUID of the record it gave ("" for none).
  struct Row {
    std::string label;
    bool raises;  // the COM error of the GUID read leaves it
    std::function<std::string()> call;
    std::string expected = {};  // the GUID given; empty: the answered record's
  };
  std::vector<Row> rows = {
      {"AcpArray::ValueAt", true, [&] { return std::string(balances.ValueAt(key).Guid()); }},
      {"AcpArray::ValueAtLocation", true, [&] { return std::string(balances.ValueAtLocation(0).Guid()); }},
      {"AcpArray::IDAtLocation", true, [&] { return std::string(balances.IDAtLocation(0).Guid()); }},
      {"AcpReference::operator T", true, [&] { return std::string(static_cast<AcpFlowsheet>(reference).Guid()); }},
  };
  // The flat interface's reads of a record value, in both forms.
  const std::string refAddress = apitest::Addr("f", apitest::kAttrB), byKey = apitest::Addr("acf"),
                    byLocation = apitest::Addr("a f"), idAt = apitest::Addr("aff");
  auto guidOf = [](AcRecord* h) {
    std::string guid = h ? AcGuid(h) : "";
    AcRelease(h);
    return guid;
  };
  auto guidOfF = [&guidOf](int64_t h) { return guidOf(reinterpret_cast<AcRecord*>(h)); };
  AfHandle h = acp_wrappers::HandleVariable(record_);
  const int32_t first = 0;
  auto len = [](const std::string& text) { return static_cast<AfSlot>(text.size()); };
  const std::vector<Row> flat = {
      {"AcGetValRef", true, [&] { return guidOf(AcGetValRef(record_, refAddress.c_str())); }},
      {"AcArrayValueAtRef", true, [&] { return guidOf(AcArrayValueAtRef(record_, byKey.c_str(), "k")); }},
      {"AcArrayValueAtLocationRef", true,
       [&] { return guidOf(AcArrayValueAtLocationRef(record_, byLocation.c_str(), 0)); }},
      {"AcArrayIDAtLocationRef", true, [&] { return guidOf(AcArrayIDAtLocationRef(record_, idAt.c_str(), 0)); }},
      {"AFGETVALREF", false, [&] { return guidOfF(AFGETVALREF(&h, refAddress.c_str(), refAddress.size())); }},
      {"AFARRAYVALUEATREF", false,
       [&] { return guidOfF(AFARRAYVALUEATREF(&h, byKey.c_str(), "k", len(byKey), 1)); }},
      {"AFARRAYVALUEATLOCATIONREF", false,
       [&] { return guidOfF(AFARRAYVALUEATLOCATIONREF(&h, byLocation.c_str(), &first, byLocation.size())); }},
      {"AFARRAYIDATLOCATIONREF", false,
       [&] { return guidOfF(AFARRAYIDATLOCATIONREF(&h, idAt.c_str(), &first, idAt.size())); }},
  };
  rows.insert(rows.end(), flat.begin(), flat.end());
  // The top's root record and new records, and a notification's record.
  AcRecord* root = AcTopTopRecord(top_);
  const std::string rootGuid = AcGuid(root);
  AcRelease(root);
  const std::string made = "a new record";
  auto madeOf = [&made](const std::string& guid) { return guid.empty() ? guid : made; };
  AfHandle topVariable = static_cast<AfHandle>(reinterpret_cast<intptr_t>(top_));
  const std::string blockClass = apitest::kBlockClass;
  g_keptBatch = nullptr;
  AcNotifyRequest* request = CreateNotifyHandler(top_, KeepBatch);
  AcAddNotify(request, other_, "watched");
  const std::string real = apitest::Addr("r", apitest::kAttrB);
  const double value = 2.5;
  AcSetVal(other_, real.c_str(), &value);
  adbtest::WaitForDeliveries();
  ASSERT_NE(g_keptBatch, nullptr);
  const std::vector<Row> answering = {
      {"AcTopTopRecord", true, [&] { return guidOf(AcTopTopRecord(top_)); }, rootGuid},
      {"AFTOPTOPRECORD", false, [&] { return guidOfF(AFTOPTOPRECORD(&topVariable)); }, rootGuid},
      {"AcTopCreateRecord", true, [&] { return madeOf(guidOf(AcTopCreateRecord(top_, apitest::kBlockClass))); },
       made},
      {"AFTOPCREATERECORD", false,
       [&] { return madeOf(guidOfF(AFTOPCREATERECORD(&topVariable, blockClass.c_str(), blockClass.size()))); },
       made},
      {"AcChangeRecordAt", true, [&] { return guidOf(AcChangeRecordAt(g_keptBatch, 0)); }},
  };
  rows.insert(rows.end(), answering.begin(), answering.end());
  for (const Wrapper* w : AllWrappers()) {
    if (w->result != Type::Record) continue;
    adbtest::SetMethodAnswer(w->guid, Var::Dispatch(answered));
    for (bool fortran : {false, true}) {
      rows.push_back({Label(*w, fortran), !fortran, [this, w, fortran] {
                        char buffer[8];
                        WrapCall c = Values(true, other_, buffer, 8, 8);
                        WrapAnswer out;
                        (fortran ? w->callF : w->callC)(record_, c, out);
                        AcRecord* h = static_cast<AcRecord*>(out.handle);
                        std::string guid = h ? AcGuid(h) : "";
                        AcRelease(h);
                        return guid;
                      }});
    }
  }
  ASSERT_EQ(rows.size(), 4u + 8u + 5u + 24u);  // and 12 wrappers with a record result, two forms each
  for (bool refused : {false, true}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(r.label + (refused ? ", GUID refused" : ", GUID given"));
      adbtest::ClearCalls();
      if (refused) adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "no GUID", 1);
      adbtest::RaiseFloatingPoint(FE_INVALID | FE_INEXACT, adbtest::Iface::Record, 15);
      std::feclearexcept(FE_ALL_EXCEPT);
      std::string guid;
      bool raised = false;
      try {
        guid = r.call();
      } catch (const _com_error&) {
        raised = true;
      }
      const int flags = std::fetestexcept(FE_ALL_EXCEPT);
      adbtest::RaiseFloatingPoint(0);
      adbtest::ClearFailures();
      EXPECT_FALSE(Logged(adbtest::Iface::Record, 15).empty());  // the flags were raised
      EXPECT_EQ(flags, 0) << "floating-point status left set";
      EXPECT_EQ(raised, refused && r.raises);
      EXPECT_EQ(guid, refused ? "" : r.expected.empty() ? answeredGuid : r.expected);
    }
  }
  AcRelease(g_keptBatch);
  AcRelease(request);
}

// The handle of a Fortran-callable function with a text result comes after the
// result buffer and its length; the C form's buffer comes last.
TEST_F(WrappersTest, TextResultArgumentPositions) {
  const char* const fullPath = "flowsheet full path";
  for (const Wrapper* w : AllWrappers()) {
    if (std::string(w->cName) != "AcFlowsheetFullPath") continue;
    adbtest::SetMethodAnswer(w->guid, Var::Text(fullPath));
  }
  char c[32];
  EXPECT_EQ(AcFlowsheetFullPath(record_, "x", c, 32), 19);
  EXPECT_STREQ(c, fullPath);
  AfHandle h = acp_wrappers::HandleVariable(record_);
  char f[24];
  AFFLOWSHEETFULLPATH(f, 24, &h, "x", 1);
  EXPECT_EQ(std::string(f, 24), std::string(fullPath) + "     ");
}

// The header as C sees it: a C caller gets the same answers.
TEST_F(WrappersTest, CallableFromC) {
  EXPECT_EQ(WrappersFromC(record_), 0);
  std::vector<adbtest::Call> calls = MethodCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].args.at(1).text, "B1");
}

}  // namespace
