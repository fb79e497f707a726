// Conversions between values and VARIANTs, and the missing-value sentinels.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>
#include <type_traits>

#include "core/acp_core.h"
#include "tests/core/core_test_util.h"
#include "tests/support/stack_object.h"

namespace {

using coretest::CoreTest;
using coretest::Var;

// Adds nothing; the tests use CoreTest's NewRecord and Refs.
class ValuesTest : public CoreTest {};

// A COM object that is not a database record.
using Stranger = acptest::StackObject<IDispatch>;

// These sentinels are also what the VARIANT reads below answer when the type does not match.
TEST_F(ValuesTest, SentinelsOfTheMemberTypes) {
  EXPECT_EQ(AcpInteger::missing(), 99999999);
  EXPECT_EQ(AcpReal::missing(), 1e38);
  EXPECT_EQ(AcpIOQualReal::missing(), 1e38);
  EXPECT_FALSE(AcpBool::missing());
  EXPECT_EQ(AcpString::missing(), nullptr);
}

// Each row converts into a VARIANT whose vt was set to VT_I2 and checks only the resulting vt:
// null text still gives VT_BSTR, AcpNoId gives VT_EMPTY, and both null-record forms give
// VT_DISPATCH.
TEST_F(ValuesTest, ScalarsToVariant) {
  struct Row {
    const char* label;
    void (*convert)(VARIANT&);
    VARTYPE vt;
  };
  const Row rows[] = {
      {"int", [](VARIANT& d) { AcpVariableBase::ValueToVariant(-42, d); }, VT_I4},
      {"double", [](VARIANT& d) { AcpVariableBase::ValueToVariant(2.5, d); }, VT_R8},
      {"true is 1", [](VARIANT& d) { AcpVariableBase::ValueToVariant(true, d); }, VT_BOOL},
      {"false is 0", [](VARIANT& d) { AcpVariableBase::ValueToVariant(false, d); }, VT_BOOL},
      {"text", [](VARIANT& d) { AcpVariableBase::ValueToVariant("abc", d); }, VT_BSTR},
      {"null text",
       [](VARIANT& d) { AcpVariableBase::ValueToVariant(static_cast<const char*>(nullptr), d); }, VT_BSTR},
      {"AString", [](VARIANT& d) { AcpVariableBase::ValueToVariant(AString("xyz"), d); }, VT_BSTR},
      {"AString without text", [](VARIANT& d) { AcpVariableBase::ValueToVariant(AString(), d); }, VT_BSTR},
      {"no id", [](VARIANT& d) { AcpVariableBase::ValueToVariant(AcpNoId(), d); }, VT_EMPTY},
      {"unbound proxy",
       [](VARIANT& d) { AcpVariableBase::ValueToVariant(AcpBaseRecord(static_cast<IAdbRecord*>(nullptr), true), d); },
       VT_DISPATCH},
      {"null record pointer", [](VARIANT& d) { AcpVariableBase::RecordToVariant(nullptr, d); }, VT_DISPATCH},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    Var d;
    d.get().vt = VT_I2;  // overwritten without being cleared
    r.convert(d.get());
    EXPECT_EQ(d.get().vt, r.vt);
  }
  // One Var is reused for four conversions; I4, R8 and BOOL hold no allocation, so overwriting
  // them frees nothing.
  Var d;
  AcpVariableBase::ValueToVariant(-42, d.get());
  EXPECT_EQ(d.get().lVal, -42);
  AcpVariableBase::ValueToVariant(2.5, d.get());
  EXPECT_EQ(d.get().dblVal, 2.5);
  AcpVariableBase::ValueToVariant(true, d.get());
  // true is stored as 1, not as VARIANT_TRUE (-1).
  EXPECT_EQ(d.get().boolVal, 1);
  AcpVariableBase::ValueToVariant(false, d.get());
  EXPECT_EQ(d.get().boolVal, 0);
}

// A null const char* and an AString without text both give a null BSTR, while AString("") gives a
// non-null BSTR of length 0, so empty and missing stay distinct.
TEST_F(ValuesTest, TextsToVariant) {
  {
    Var d;
    AcpVariableBase::ValueToVariant("abc", d.get());
    EXPECT_EQ(coretest::Narrow(d.get().bstrVal), "abc");
  }
  {
    Var d;
    AcpVariableBase::ValueToVariant(static_cast<const char*>(nullptr), d.get());
    EXPECT_EQ(d.get().bstrVal, nullptr);
  }
  {
    AString s("shared");
    Var d;
    AcpVariableBase::ValueToVariant(s, d.get());
    // A new copy, not the string's own text.
    EXPECT_NE(d.get().bstrVal, s.WValue());
    EXPECT_EQ(coretest::Narrow(d.get().bstrVal), "shared");
  }
  {
    Var d;
    AcpVariableBase::ValueToVariant(AString(""), d.get());
    ASSERT_NE(d.get().bstrVal, nullptr);
    EXPECT_EQ(SysStringLen(d.get().bstrVal), 0u);
  }
  {
    Var d;
    AcpVariableBase::ValueToVariant(AString(), d.get());
    EXPECT_EQ(d.get().bstrVal, nullptr);
  }
}

TEST_F(ValuesTest, RecordsToVariantAddAReference) {
  IAdbRecord* rec = NewRecord();
  {
    AcpBaseRecord proxy(rec, false);
    // Counts are taken with the proxy alive, so each conversion must add exactly one reference
    // that is gone again once its Var goes out of scope.
    const long before = Refs(rec);
    {
      Var d;
      // Converting the proxy and passing its address to RecordToVariant give the same pointer and
      // the same extra reference.
      AcpVariableBase::ValueToVariant(proxy, d.get());
      EXPECT_EQ(d.get().vt, VT_DISPATCH);
      EXPECT_EQ(d.get().pdispVal, rec);
      EXPECT_EQ(Refs(rec), before + 1);
    }
    EXPECT_EQ(Refs(rec), before);
    {
      Var d;
      AcpVariableBase::RecordToVariant(&proxy, d.get());
      EXPECT_EQ(d.get().pdispVal, rec);
      EXPECT_EQ(Refs(rec), before + 1);
    }
    EXPECT_EQ(Refs(rec), before);
  }
  // A proxy over a null record still gives VT_DISPATCH, with a null pdispVal.
  Var d;
  AcpVariableBase::ValueToVariant(AcpBaseRecord(static_cast<IAdbRecord*>(nullptr), false), d.get());
  EXPECT_EQ(d.get().vt, VT_DISPATCH);
  EXPECT_EQ(d.get().pdispVal, nullptr);
}

// What each scalar read makes of each kind of VARIANT: no conversion between types.
TEST_F(ValuesTest, VariantToScalarsWithoutCoercion) {
  struct Row {
    const char* label;
    VARIANT v;
    int asInt;
    double asReal;
    bool asBool;
  };
  // M and R are the integer and real sentinels; a read that does not match the type answers them,
  // and so does a matching VARIANT that stores the sentinel.
  const int M = 99999999;
  const double R = 1e38;
  // Integers are read only from VT_I4, reals only from VT_R8, and bools only from a non-zero
  // VT_BOOL; BSTR "12" is not parsed.
  Row rows[] = {
      {"empty", coretest::Empty(), M, R, false},
      {"null", coretest::Null(), M, R, false},
      {"I4 1", coretest::I4(1), 1, R, false},
      {"I4 stored sentinel", coretest::I4(99999999), M, R, false},
      {"I4 -5", coretest::I4(-5), -5, R, false},
      {"R8 3.5", coretest::R8(3.5), M, 3.5, false},
      {"R8 stored sentinel", coretest::R8(1e38), M, R, false},
      {"BOOL -1", coretest::Bool(-1), M, R, true},
      {"BOOL 1", coretest::Bool(1), M, R, true},
      {"BOOL 0", coretest::Bool(0), M, R, false},
      {"BSTR number", coretest::Text("12"), M, R, false},
      {"I2", coretest::Typed(VT_I2), M, R, false},
      {"R4", coretest::Typed(VT_R4), M, R, false},
  };
  // Indexes 11 and 12 are the I2 and R4 rows and must follow the table's order; real values are
  // filled in to show they are still not converted.
  rows[11].v.iVal = 3;
  rows[12].v.fltVal = 2.0f;
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    int i = 0;
    double d = 0;
    // b starts opposite to the expected answer, and i and d start at 0, which no row expects, so
    // each check proves the read wrote its output.
    bool b = !r.asBool;
    EXPECT_EQ(AcpVariableBase::VariantToValue(r.v, i), r.asInt);
    EXPECT_EQ(i, r.asInt);
    EXPECT_EQ(AcpVariableBase::VariantToValue(r.v, d), r.asReal);
    EXPECT_EQ(d, r.asReal);
    EXPECT_EQ(AcpVariableBase::VariantToValue(r.v, b), r.asBool);
    EXPECT_EQ(b, r.asBool);
    AcpNoId id;
    // The AcpNoId form only hands back a reference to its own argument.
    EXPECT_EQ(&AcpVariableBase::VariantToValue(r.v, id), &id);
    // Frees the BSTR of the text row.
    VariantClear(&r.v);
  }
}

TEST_F(ValuesTest, VariantToAString) {
  struct Row {
    const char* label;
    VARIANT v;
    const char* expected;
  };
  // Empty text reads as "", while a null BSTR, VT_EMPTY or a non-text read as null.
  Row rows[] = {
      {"text", coretest::Text("hello"), "hello"},
      {"empty text", coretest::Text(""), ""},
      {"null BSTR", coretest::Typed(VT_BSTR), nullptr},
      {"empty", coretest::Empty(), nullptr},
      {"I4", coretest::I4(3), nullptr},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    // CValue is called once so out already holds a narrow text before the read; the checks then
    // show that neither text survives.
    AString out("previous");
    out.CValue();
    AString result = AcpVariableBase::VariantToValue(r.v, out);
    if (r.expected) {
      EXPECT_STREQ(out.CValue(), r.expected);
      EXPECT_STREQ(result.CValue(), r.expected);
      // The answer is a copy of out: same shared text, its own narrow copy.
      EXPECT_EQ(result.WValue(), out.WValue());
      EXPECT_NE(result.CValue(), out.CValue());
    } else {
      EXPECT_EQ(out.CValue(), nullptr);
      EXPECT_EQ(result.CValue(), nullptr);
    }
    // The VARIANT is neither cleared nor released.
    if (r.v.vt == VT_BSTR && r.v.bstrVal) {
      EXPECT_EQ(coretest::Narrow(r.v.bstrVal), r.expected);
    }
    VariantClear(&r.v);
  }
}

TEST_F(ValuesTest, VariantToBufferCutsAndTerminates) {
  struct Row {
    const char* label;
    VARIANT v;
    int size;
    std::string expected;  // what the buffer holds (up to its NUL)
  };
  // size counts the NUL, so at most size - 1 bytes are copied: "abcdef" with size 4 leaves "abc",
  // a NUL at buffer[3], and 'Z' from buffer[4] on.
  Row rows[] = {
      {"fits", coretest::Text("abc"), 8, "abc"},
      {"exact fit", coretest::Text("abc"), 4, "abc"},
      {"cut to size - 1", coretest::Text("abcdef"), 4, "abc"},
      {"size 1 stores only the NUL", coretest::Text("abcdef"), 1, ""},
      {"empty text", coretest::Text(""), 8, ""},
      {"null BSTR", coretest::Typed(VT_BSTR), 8, ""},
      {"not a text", coretest::I4(12), 8, ""},
      {"empty", coretest::Empty(), 8, ""},
      {"cut counts bytes", coretest::Text("\xc3\xa4\xc3\xb6x"), 4, "\xc3\xa4\xc3"},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    char buffer[16];
    // The 'Z' fill shows any byte written at or past size.
    std::memset(buffer, 'Z', sizeof buffer);
    EXPECT_EQ(AcpVariableBase::VariantToValue(r.v, buffer, r.size), buffer);
    EXPECT_EQ(std::string(buffer), r.expected);
    // Nothing is written past the size.
    for (int i = r.size; i < static_cast<int>(sizeof buffer); ++i) EXPECT_EQ(buffer[i], 'Z') << i;
    VariantClear(&r.v);
  }
}

// A buffer with no room for even the NUL gets nothing written and answers null:
// handing the unterminated buffer back would invite a read past its end.
TEST_F(ValuesTest, VariantToBufferBelowSizeOneWritesNothingAndAnswersNull) {
  Var text(coretest::Text("abc"));
  Var number(coretest::I4(5));
  // A text and a non-text VARIANT are both tried, so neither path writes into a buffer below size
  // 1.
  for (VARIANT* v : {text.p(), number.p()}) {
    for (int size : {0, -1, -100}) {
      SCOPED_TRACE(size);
      char buffer[4] = {'Z', 'Z', 'Z', 'Z'};
      EXPECT_EQ(AcpVariableBase::VariantToValue(*v, buffer, size), nullptr);
      for (char c : buffer) EXPECT_EQ(c, 'Z');
    }
  }
  // A null buffer answers null even with a valid size.
  EXPECT_EQ(AcpVariableBase::VariantToValue(text.get(), nullptr, 8), nullptr);
}

TEST_F(ValuesTest, VariantToRecordInterface) {
  IAdbRecord* rec = NewRecord();
  Stranger stranger;
  struct Row {
    const char* label;
    VARTYPE vt;
    IUnknown* object;
    bool viaPointer;  // answer of the IAdbRecord*& form
    bool viaProxy;    // answer of the AcpBaseRecord& form
  };
  // The pointer form accepts a record in VT_DISPATCH or VT_UNKNOWN, while the proxy form accepts
  // only VT_DISPATCH; null pointers, a non-record object and non-interface types give null.
  const Row rows[] = {
      {"dispatch record", VT_DISPATCH, rec, true, true},
      {"unknown record", VT_UNKNOWN, rec, true, false},
      {"dispatch null", VT_DISPATCH, nullptr, false, false},
      {"unknown null", VT_UNKNOWN, nullptr, false, false},
      {"dispatch stranger", VT_DISPATCH, &stranger, false, false},
      {"unknown stranger", VT_UNKNOWN, &stranger, false, false},
      {"not an interface", VT_I4, nullptr, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    // The VARIANT borrows rec or stranger without a reference of its own, so it is never cleared.
    VARIANT v;
    VariantInit(&v);
    v.vt = r.vt;
    v.punkVal = r.object;
    const long before = Refs(rec);
    // A non-null marker, so a null answer shows that out was overwritten.
    IAdbRecord* out = reinterpret_cast<IAdbRecord*>(0x1);
    IAdbRecord* answer = AcpVariableBase::VariantToValue(v, out);
    EXPECT_EQ(answer, out);
    EXPECT_EQ(answer, r.viaPointer ? rec : nullptr);
    // A non-null answer carries one new reference the caller must release.
    if (answer) {
      EXPECT_EQ(Refs(rec), before + 1);
      answer->Release();
    }
    AcpBaseRecord proxy(static_cast<IAdbRecord*>(nullptr), false);
    IAdbRecord* viaProxy = AcpVariableBase::VariantToValue(v, proxy);
    EXPECT_EQ(viaProxy, r.viaProxy ? rec : nullptr);
    EXPECT_EQ(proxy.Record(), nullptr);  // the proxy is not changed
    if (viaProxy) viaProxy->Release();
    EXPECT_EQ(Refs(rec), before);
    // Whatever the conversion does with the non-record object, its count ends each row where it
    // started.
    EXPECT_EQ(stranger.refs, 1u);
  }
  rec->Release();
}

}  // namespace

namespace {

// The layouts that callers and the generated classes rely on.
static_assert(sizeof(AcpVariableBase) == 64 + sizeof(void*), "attribute GUID field, then the owner pointer");
static_assert(sizeof(AcpReal) == sizeof(AcpVariableBase) && sizeof(AcpInteger) == sizeof(AcpVariableBase) &&
                  sizeof(AcpBool) == sizeof(AcpVariableBase) && sizeof(AcpString) == sizeof(AcpVariableBase),
              "typed members add no fields");
static_assert(sizeof(AcpIOQualReal) == sizeof(AcpVariableBase) + sizeof(void*), "plus the qualifier pointer");
static_assert(sizeof(AcpBaseRecord) == sizeof(void*) * 3 + 64, "vtable, GUID text, narrow copy, record");
static_assert(std::is_empty_v<AcpNoId> && std::is_empty_v<AcpNullRecord>, "tag types carry no data");
static_assert(std::is_empty_v<AcpFactory>, "the factory has no data");
static_assert(!std::is_polymorphic_v<AcpVariableBase> && !std::is_polymorphic_v<AString>, "no virtual functions");
static_assert(std::has_virtual_destructor_v<AcpBaseRecord>, "the proxy's one virtual function");

// Only that the tag types' assignments compile and can be called; there is nothing to check, hence
// SUCCEED.
TEST(TagTypesTest, AssignmentsExistAndDoNothing) {
  AcpNoId a, b;
  a = b;
  a = AcpNoId();
  AcpFactory f, g;
  f = g;
  f = AcpFactory();
  AcpNullRecord n, m;
  n = m;
  SUCCEED();
}

}  // namespace
