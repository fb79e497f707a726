// VARIANT: clearing, deep copies and the coercions of VariantChangeType.

#include <clocale>
#include <cstdlib>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include "tests/platform/com/com_test_util.h"

namespace {

using namespace std::string_view_literals;
using comtest::BstrText;
using comtest::CountedObject;
using comtest::LeakCheckedTest;
using comtest::MakeBstr;
using comtest::Show;

// A value to build a VARIANT from, or to expect in one.
struct Val {
  // Selects which of i, d and text Build writes and Differs compares.
  VARTYPE vt;
  // Holds every integer width and VT_BOOL. VT_UI8 values are held by bit pattern, so -1 stands for
  // the largest VT_UI8.
  long long i = 0;
  double d = 0;
  std::u16string_view text = {};
  bool nullText = false;  // VT_BSTR holding a null BSTR
};

Val I4(long long v) { return {VT_I4, v}; }
Val Typed(VARTYPE vt, long long v) { return {vt, v}; }
Val R8(double v) { return {VT_R8, 0, v}; }
Val R4(double v) { return {VT_R4, 0, v}; }
// Takes an int, so values other than VARIANT_TRUE and VARIANT_FALSE, such as 1, can be built.
Val Bool(int v) { return {VT_BOOL, v}; }
Val Str(std::u16string_view s) { return {VT_BSTR, 0, 0, s}; }
Val NullStr() { return {VT_BSTR, 0, 0, {}, true}; }
Val Empty() { return {VT_EMPTY}; }
Val Null() { return {VT_NULL}; }

// Only the types listed in the switch get a payload. Any other type, such as VT_EMPTY, VT_NULL or
// an unknown code, keeps the zeroed union from VariantInit. A VT_BSTR result owns its string, so
// the caller has to clear it.
VARIANT Build(const Val& x) {
  VARIANT v;
  VariantInit(&v);
  v.vt = x.vt;
  switch (x.vt) {
    case VT_I1: v.cVal = static_cast<char>(x.i); break;
    case VT_UI1: v.bVal = static_cast<BYTE>(x.i); break;
    case VT_I2: v.iVal = static_cast<SHORT>(x.i); break;
    case VT_UI2: v.uiVal = static_cast<USHORT>(x.i); break;
    case VT_I4: case VT_INT: case VT_ERROR: v.lVal = static_cast<LONG>(x.i); break;
    case VT_UI4: case VT_UINT: v.ulVal = static_cast<ULONG>(x.i); break;
    case VT_I8: v.llVal = x.i; break;
    case VT_UI8: v.ullVal = static_cast<ULONGLONG>(x.i); break;
    case VT_R4: v.fltVal = static_cast<float>(x.d); break;
    case VT_R8: v.dblVal = x.d; break;
    case VT_BOOL: v.boolVal = static_cast<VARIANT_BOOL>(x.i); break;
    case VT_BSTR: v.bstrVal = x.nullText ? nullptr : MakeBstr(std::u16string(x.text)); break;
    default: break;
  }
  return v;
}

// Equal values, or both not a number.
template <class T>
bool SameReal(T a, T b) {
  // NaN never compares equal to itself, so the isnan test lets a NaN match a NaN expectation. A
  // negative zero still matches a positive one.
  return a == b || (std::isnan(a) && std::isnan(b));
}

// Compares v with the expectation; answers a description of the difference.
std::string Differs(const VARIANT& v, const Val& x) {
  // The type is checked first; a wrong type is reported without looking at the value.
  if (v.vt != x.vt) return "type " + std::to_string(v.vt) + " instead of " + std::to_string(x.vt);
  long long got = 0;
  switch (x.vt) {
    // Read through signed char so that a negative VT_I1 compares as negative even where char is
    // unsigned.
    case VT_I1: got = static_cast<signed char>(v.cVal); break;
    case VT_UI1: got = v.bVal; break;
    case VT_I2: got = v.iVal; break;
    case VT_UI2: got = v.uiVal; break;
    case VT_I4: case VT_INT: got = v.lVal; break;
    case VT_UI4: case VT_UINT: got = v.ulVal; break;
    case VT_I8: got = v.llVal; break;
    // Compared by bit pattern, matching how Val holds VT_UI8 values.
    case VT_UI8: got = static_cast<long long>(v.ullVal); break;
    // The raw value is compared, so VARIANT_TRUE has to be exactly -1.
    case VT_BOOL: got = v.boolVal; break;
    case VT_R4:
      return SameReal(v.fltVal, static_cast<float>(x.d)) ? "" : "value " + std::to_string(v.fltVal);
    case VT_R8:
      return SameReal(v.dblVal, x.d) ? "" : "value " + std::to_string(v.dblVal);
    case VT_BSTR:
      // A null BSTR matches only an expectation built with NullStr.
      if (!v.bstrVal) return x.nullText ? "" : "null BSTR";
      return BstrText(v.bstrVal) == x.text ? "" : "text \"" + Show(BstrText(v.bstrVal)) + "\"";
    // Any other type, including VT_EMPTY, VT_NULL and VT_ERROR, matches on its type alone.
    default:
      return "";
  }
  return got == x.i ? "" : "value " + std::to_string(got);
}

struct Conversion {
  const char* name;
  Val from;
  VARTYPE to;
  USHORT flags;
  HRESULT hr;
  // Failing rows leave this as {}, whose vt is 0; ToSeparateDestination and InPlace read it only
  // when hr is a success.
  Val expect;  // read only on success
};

std::ostream& operator<<(std::ostream& os, const Conversion& c) { return os << c.name; }

// Yields a fraction that needs more digits than text conversion keeps, so R8ThirdToText sees it
// cut to 15 digits.
const double kThird = 1.0 / 3.0;

// Numbers far outside a double's range, written without an exponent.
const std::u16string kTinyText = u"0." + std::u16string(400, u'0') + u"1";
// 1 followed by 400 zeros, that is 1e400; kTinyText is 1e-401. Both have no exponent field, so the
// digits alone put them outside the double range.
const std::u16string kHugeText = u"1" + std::u16string(400, u'0');

// Expected number formats: at most 15 significant digits, as in 1.23456789012346E+17, and an
// exponent with a sign and at least two digits. Negative zero prints as 0. Booleans print as -1
// and 0 unless VARIANT_ALPHABOOL is given, and any nonzero value counts as true. Text rounds half
// to even, so "2.5" gives 2 and "3.5" gives 4. Tiny values become 0, while huge values and
// narrowing that does not fit give DISP_E_OVERFLOW. Text that is not a number gives
// DISP_E_TYPEMISMATCH.
const Conversion kConversions[] = {
    // Numbers and booleans to text: one fixed format whatever the locale.
    {"I4ToText", I4(42), VT_BSTR, 0, S_OK, Str(u"42")},
    {"NegativeI4ToText", I4(-7), VT_BSTR, 0, S_OK, Str(u"-7")},
    {"MinI4ToText", I4(INT32_MIN), VT_BSTR, 0, S_OK, Str(u"-2147483648")},
    {"I2ToText", Typed(VT_I2, -300), VT_BSTR, 0, S_OK, Str(u"-300")},
    {"I1ToText", Typed(VT_I1, -128), VT_BSTR, 0, S_OK, Str(u"-128")},
    {"UI1ToText", Typed(VT_UI1, 255), VT_BSTR, 0, S_OK, Str(u"255")},
    {"UI4ToText", Typed(VT_UI4, 4294967295LL), VT_BSTR, 0, S_OK, Str(u"4294967295")},
    {"I8ToText", Typed(VT_I8, INT64_MIN), VT_BSTR, 0, S_OK, Str(u"-9223372036854775808")},
    {"UI8ToText", Typed(VT_UI8, -1), VT_BSTR, 0, S_OK, Str(u"18446744073709551615")},
    {"IntToText", Typed(VT_INT, 12), VT_BSTR, 0, S_OK, Str(u"12")},
    {"R8ToText", R8(3.5), VT_BSTR, 0, S_OK, Str(u"3.5")},
    {"R8TenthToText", R8(0.1), VT_BSTR, 0, S_OK, Str(u"0.1")},
    {"R8ThirdToText", R8(kThird), VT_BSTR, 0, S_OK, Str(u"0.333333333333333")},
    {"R8MissingToText", R8(1e38), VT_BSTR, 0, S_OK, Str(u"1E+38")},
    {"R8SmallToText", R8(-2.5e-7), VT_BSTR, 0, S_OK, Str(u"-2.5E-07")},
    {"R8LargeToText", R8(123456789012345678.0), VT_BSTR, 0, S_OK, Str(u"1.23456789012346E+17")},
    {"R8WholeToText", R8(100.0), VT_BSTR, 0, S_OK, Str(u"100")},
    {"R8NegativeZeroToText", R8(-0.0), VT_BSTR, 0, S_OK, Str(u"0")},
    {"R4ToText", R4(0.1), VT_BSTR, 0, S_OK, Str(u"0.1")},
    {"TrueToText", Bool(VARIANT_TRUE), VT_BSTR, 0, S_OK, Str(u"-1")},
    {"FalseToText", Bool(VARIANT_FALSE), VT_BSTR, 0, S_OK, Str(u"0")},
    {"OneAsBoolToText", Bool(1), VT_BSTR, 0, S_OK, Str(u"-1")},
    {"TrueToAlphaText", Bool(VARIANT_TRUE), VT_BSTR, VARIANT_ALPHABOOL, S_OK, Str(u"True")},
    {"FalseToAlphaText", Bool(VARIANT_FALSE), VT_BSTR, VARIANT_ALPHABOOL, S_OK, Str(u"False")},
    {"EmptyToText", Empty(), VT_BSTR, 0, S_OK, Str(u"")},
    {"NullToText", Null(), VT_BSTR, 0, DISP_E_TYPEMISMATCH, {}},

    // Text to numbers and booleans.
    {"TextToI4", Str(u"42"), VT_I4, 0, S_OK, I4(42)},
    {"PaddedTextToI4", Str(u"  -17 "), VT_I4, 0, S_OK, I4(-17)},
    {"SignedTextToI4", Str(u"+5"), VT_I4, 0, S_OK, I4(5)},
    {"FractionTextRoundsToEven", Str(u"2.5"), VT_I4, 0, S_OK, I4(2)},
    {"FractionTextRoundsUp", Str(u"3.5"), VT_I4, 0, S_OK, I4(4)},
    {"ExponentTextToI4", Str(u"1e3"), VT_I4, 0, S_OK, I4(1000)},
    {"TextAboveI4", Str(u"2147483648"), VT_I4, 0, DISP_E_OVERFLOW, {}},
    {"TextAboveI8", Str(u"99999999999999999999"), VT_I8, 0, DISP_E_OVERFLOW, {}},
    {"TextToMaxUI8", Str(u"18446744073709551615"), VT_UI8, 0, S_OK, Typed(VT_UI8, -1)},
    {"NegativeTextToUI4", Str(u"-1"), VT_UI4, 0, DISP_E_OVERFLOW, {}},
    {"TextToR8", Str(u"3.25"), VT_R8, 0, S_OK, R8(3.25)},
    {"ExponentTextToR8", Str(u"1E+38"), VT_R8, 0, S_OK, R8(1e38)},
    {"LeadingPointTextToR8", Str(u".5"), VT_R8, 0, S_OK, R8(0.5)},
    {"HugeTextToR8", Str(u"1e400"), VT_R8, 0, DISP_E_OVERFLOW, {}},
    {"TinyTextToR8", Str(u"1e-400"), VT_R8, 0, S_OK, R8(0)},
    {"TinyTextWithoutExponentToR8", Str(kTinyText), VT_R8, 0, S_OK, R8(0)},
    {"TinyTextWithPositiveExponentToR8", Str(u"0.00000000001e-320"), VT_R8, 0, S_OK, R8(0)},
    {"HugeTextWithNegativeExponentToR8", Str(u"1000e-20000000000000000000"), VT_R8, 0, S_OK, R8(0)},
    {"HugeTextWithoutExponentToR8", Str(kHugeText), VT_R8, 0, DISP_E_OVERFLOW, {}},
    {"HugeMantissaSmallExponentToR8", Str(u"12345e305"), VT_R8, 0, DISP_E_OVERFLOW, {}},
    {"LongIntegerTextToR8", Str(u"123456789012345678901234"), VT_R8, 0, S_OK, R8(123456789012345678901234.0)},
    {"TextToR4", Str(u"0.25"), VT_R4, 0, S_OK, R4(0.25)},
    {"WordToI4", Str(u"abc"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"EmptyTextToI4", Str(u""), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"NullBstrToI4", NullStr(), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"CommaDecimalTextToR8", Str(u"1,5"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
    {"NanTextToR8", Str(u"nan"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
    {"HexTextToI4", Str(u"0x10"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"TrailingJunkToI4", Str(u"12a"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"LoneExponentToR8", Str(u"1e"), VT_R8, 0, DISP_E_TYPEMISMATCH, {}},
    {"EmbeddedNulToI4", Str(u"4\0002"sv), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"FullWidthDigitsToI4", Str(u"\uFF14\uFF12"), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"TrueTextToBool", Str(u"True"), VT_BOOL, 0, S_OK, Bool(VARIANT_TRUE)},
    {"UpperFalseTextToBool", Str(u"FALSE"), VT_BOOL, 0, S_OK, Bool(VARIANT_FALSE)},
    {"NumberTextToBool", Str(u"2"), VT_BOOL, 0, S_OK, Bool(VARIANT_TRUE)},
    {"ZeroTextToBool", Str(u"0"), VT_BOOL, 0, S_OK, Bool(VARIANT_FALSE)},
    {"WordToBool", Str(u"yes"), VT_BOOL, 0, DISP_E_TYPEMISMATCH, {}},

    // Between numbers: widening, narrowing with overflow, rounding half to even.
    {"I2ToI4", Typed(VT_I2, -5), VT_I4, 0, S_OK, I4(-5)},
    {"I4ToR8", I4(5), VT_R8, 0, S_OK, R8(5)},
    {"I4ToI8", I4(-9), VT_I8, 0, S_OK, Typed(VT_I8, -9)},
    {"UI4ToI4Overflow", Typed(VT_UI4, 4294967295LL), VT_I4, 0, DISP_E_OVERFLOW, {}},
    {"I4ToI2Overflow", I4(70000), VT_I2, 0, DISP_E_OVERFLOW, {}},
    {"I4ToI2Fits", I4(-32768), VT_I2, 0, S_OK, Typed(VT_I2, -32768)},
    {"NegativeI4ToUI1", I4(-1), VT_UI1, 0, DISP_E_OVERFLOW, {}},
    {"I4ToUI1Fits", I4(255), VT_UI1, 0, S_OK, Typed(VT_UI1, 255)},
    {"I8ToI4Overflow", Typed(VT_I8, 1LL << 40), VT_I4, 0, DISP_E_OVERFLOW, {}},
    {"R8ToI4HalfDown", R8(2.5), VT_I4, 0, S_OK, I4(2)},
    {"R8ToI4HalfUp", R8(-1.5), VT_I4, 0, S_OK, I4(-2)},
    {"R8ToI4Nearest", R8(2.6), VT_I4, 0, S_OK, I4(3)},
    {"R8ToI4Overflow", R8(1e10), VT_I4, 0, DISP_E_OVERFLOW, {}},
    {"NanToI4", R8(std::numeric_limits<double>::quiet_NaN()), VT_I4, 0, DISP_E_OVERFLOW, {}},
    {"R8ToR4Overflow", R8(1e39), VT_R4, 0, DISP_E_OVERFLOW, {}},
    {"R8ToR4", R8(0.5), VT_R4, 0, S_OK, R4(0.5)},
    {"R4ToR8", R4(0.25), VT_R8, 0, S_OK, R8(0.25)},
    {"R8ToUI8", R8(1e19), VT_UI8, 0, S_OK, Typed(VT_UI8, static_cast<long long>(10000000000000000000ULL))},
    {"R8ToI8Overflow", R8(1e19), VT_I8, 0, DISP_E_OVERFLOW, {}},

    // Booleans and emptiness.
    {"TrueToI4", Bool(VARIANT_TRUE), VT_I4, 0, S_OK, I4(-1)},
    {"TrueToR8", Bool(VARIANT_TRUE), VT_R8, 0, S_OK, R8(-1)},
    {"ZeroToBool", I4(0), VT_BOOL, 0, S_OK, Bool(VARIANT_FALSE)},
    {"SevenToBool", I4(7), VT_BOOL, 0, S_OK, Bool(VARIANT_TRUE)},
    {"FractionToBool", R8(0.25), VT_BOOL, 0, S_OK, Bool(VARIANT_TRUE)},
    {"EmptyToI4", Empty(), VT_I4, 0, S_OK, I4(0)},
    {"EmptyToR8", Empty(), VT_R8, 0, S_OK, R8(0)},
    {"EmptyToBool", Empty(), VT_BOOL, 0, S_OK, Bool(VARIANT_FALSE)},
    {"I4ToEmpty", I4(3), VT_EMPTY, 0, S_OK, Empty()},
    {"NullToI4", Null(), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"NullToNull", Null(), VT_NULL, 0, S_OK, Null()},

    // Types that do not coerce here, and targets that are no type.
    {"ErrorToI4", Typed(VT_ERROR, 5), VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
    {"UnknownTypeToText", Typed(0x0FFF, 5), VT_BSTR, 0, DISP_E_BADVARTYPE, {}},
    {"BareVariantTypeToText", Typed(VT_VARIANT, 5), VT_BSTR, 0, DISP_E_BADVARTYPE, {}},
    {"I4ToDispatch", I4(1), VT_DISPATCH, 0, DISP_E_TYPEMISMATCH, {}},
    {"I4ToVariant", I4(1), VT_VARIANT, 0, DISP_E_BADVARTYPE, {}},
    {"I4ToUnusedCode", I4(1), 15, 0, DISP_E_BADVARTYPE, {}},
    {"I4ToByRef", I4(1), VT_BYREF | VT_I4, 0, DISP_E_BADVARTYPE, {}},
    {"I4ToArray", I4(1), VT_ARRAY | VT_I4, 0, DISP_E_TYPEMISMATCH, {}},
};

class ChangeType : public LeakCheckedTest, public ::testing::WithParamInterface<Conversion> {};

TEST_P(ChangeType, ToSeparateDestination) {
  const Conversion& c = GetParam();
  VARIANT src = Build(c.from);
  // The destination starts out owning a BSTR, so a success has to replace it and a failure has to
  // leave it exactly as it was.
  VARIANT dest = Build(Str(u"previous"));
  HRESULT hr = VariantChangeType(&dest, &src, c.flags, c.to);
  EXPECT_EQ(hr, c.hr);
  if (SUCCEEDED(c.hr)) {
    EXPECT_EQ(Differs(dest, c.expect), "");
  } else {
    EXPECT_EQ(Differs(dest, Str(u"previous")), "") << "a failed coercion must leave the destination alone";
  }
  EXPECT_EQ(Differs(src, c.from), "") << "the source must stay as it was";
  VariantClear(&src);
  VariantClear(&dest);
}

TEST_P(ChangeType, InPlace) {
  const Conversion& c = GetParam();
  VARIANT v = Build(c.from);
  // Source and destination are the same VARIANT. On failure it must still hold the source type and
  // value, so nothing may be cleared before the coercion is known to succeed.
  HRESULT hr = VariantChangeType(&v, &v, c.flags, c.to);
  EXPECT_EQ(hr, c.hr);
  EXPECT_EQ(Differs(v, SUCCEEDED(c.hr) ? c.expect : c.from), "");
  VariantClear(&v);
}

INSTANTIATE_TEST_SUITE_P(Table, ChangeType, ::testing::ValuesIn(kConversions),
                         [](const auto& info) { return std::string(info.param.name); });

class VariantTest : public LeakCheckedTest {};

// Switches the C locale to one with a decimal comma for the life of the object,
// from the installed locales or from the one compiled for the tests.
class CommaLocale {
 public:
  // Tries the installed comma-decimal locales first, then, if the build defines
  // COM_TEST_LOCALE_DIR, loads de_DE.UTF-8 from that directory through LOCPATH.
  CommaLocale() {
    const char* names[] = {"de_DE.UTF-8", "de_DE.utf8", "fr_FR.UTF-8", "fr_FR.utf8"};
    for (const char* n : names) {
      if (std::setlocale(LC_ALL, n)) {
        active_ = true;
        return;
      }
    }
#ifdef COM_TEST_LOCALE_DIR
    // The 1 overwrites any LOCPATH already set; usedPath_ tells the destructor to remove it again.
    setenv("LOCPATH", COM_TEST_LOCALE_DIR, 1);
    usedPath_ = true;
    active_ = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
#endif
  }
  ~CommaLocale() {
    // Resets every category to the "C" locale, and removes LOCPATH only if the constructor set it.
    std::setlocale(LC_ALL, "C");
    if (usedPath_) unsetenv("LOCPATH");
  }
  bool active() const { return active_; }

 private:
  bool active_ = false;
  bool usedPath_ = false;
};

TEST_F(VariantTest, TextFormatIgnoresTheCLocale) {
  CommaLocale locale;
  if (!locale.active()) GTEST_SKIP() << "no locale with a decimal comma available";
  // Confirms that the locale really uses a comma before the rows rely on it.
  ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  struct Row {
    Val from;
    VARTYPE to;
    Val expect;
  };
  // Checks both directions, number to text and text to number. "3.5" to VT_I4 gives 4 by the
  // half-to-even rule.
  const Row rows[] = {
      {R8(3.5), VT_BSTR, Str(u"3.5")},
      {R8(-1234567.25), VT_BSTR, Str(u"-1234567.25")},
      {R8(1e38), VT_BSTR, Str(u"1E+38")},
      {R4(0.5), VT_BSTR, Str(u"0.5")},
      {I4(1234567), VT_BSTR, Str(u"1234567")},
      {Str(u"3.5"), VT_R8, R8(3.5)},
      {Str(u"2.5e2"), VT_R8, R8(250)},
      {Str(u"3.5"), VT_I4, I4(4)},
  };
  for (const Row& r : rows) {
    VARIANT v = Build(r.from);
    EXPECT_EQ(VariantChangeType(&v, &v, 0, r.to), S_OK);
    EXPECT_EQ(Differs(v, r.expect), "");
    VariantClear(&v);
  }
  VARIANT comma = Build(Str(u"3,5"));
  EXPECT_EQ(VariantChangeType(&comma, &comma, 0, VT_R8), DISP_E_TYPEMISMATCH) << "the comma stays foreign";
  VariantClear(&comma);
}

TEST_F(VariantTest, ClearFreesOwnedValuesAndEmpties) {
  CountedObject obj;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_DISPATCH;
  v.pdispVal = &obj;
  // The VARIANT gets its own reference, 1 to 2, and clearing it gives that reference back.
  obj.AddRef();
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(obj.Refs(), 1u);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_UNKNOWN;
  // A null interface pointer is cleared without any call on it.
  v.punkVal = nullptr;  // a null interface is allowed
  EXPECT_EQ(VariantClear(&v), S_OK);

  v = Build(Str(u"text"));
  EXPECT_EQ(VariantClear(&v), S_OK);
  EXPECT_EQ(v.vt, VT_EMPTY);

  v.vt = VT_ARRAY | VT_VARIANT;
  // Clearing a VARIANT that holds an array destroys the array.
  v.parray = SafeArrayCreateVector(VT_VARIANT, 0, 3);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST_F(VariantTest, ClearRefusesUnknownTypesAndLockedArrays) {
  VARIANT v;
  VariantInit(&v);
  v.vt = 0x0FFF;
  // A refused clear leaves the VARIANT untouched, unknown type included.
  EXPECT_EQ(VariantClear(&v), DISP_E_BADVARTYPE);
  EXPECT_EQ(v.vt, 0x0FFF);
  EXPECT_EQ(VariantClear(nullptr), E_INVALIDARG);

  v.vt = VT_ARRAY | VT_I4;
  v.parray = SafeArrayCreateVector(VT_I4, 0, 1);
  void* data = nullptr;
  ASSERT_EQ(SafeArrayAccessData(v.parray, &data), S_OK);
  // The lock makes the clear fail; after the unlock the same clear succeeds and destroys the
  // array.
  EXPECT_EQ(VariantClear(&v), DISP_E_ARRAYISLOCKED);
  EXPECT_EQ(v.vt, VT_ARRAY | VT_I4) << "a locked array stays in the VARIANT";
  SafeArrayUnaccessData(v.parray);
  EXPECT_EQ(VariantClear(&v), S_OK);
}

TEST_F(VariantTest, CopyIsDeep) {
  // Text with embedded NULs and an odd byte length survives the copy exactly.
  VARIANT src;
  VariantInit(&src);
  src.vt = VT_BSTR;
  // Five bytes, which is not a whole number of OLECHARs; the copy must keep that odd byte length.
  src.bstrVal = SysAllocStringByteLen("a\0b\0c", 5);
  VARIANT dest = Build(Str(u"old"));  // the old contents are freed by the copy
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(SysStringByteLen(dest.bstrVal), 5u);
  // Compares raw bytes, so the embedded NULs are checked too.
  EXPECT_EQ(std::memcmp(dest.bstrVal, src.bstrVal, 5), 0);
  VariantClear(&src);
  VariantClear(&dest);

  // A null BSTR copies as a null BSTR.
  src.vt = VT_BSTR;
  src.bstrVal = nullptr;
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(dest.vt, VT_BSTR);
  EXPECT_EQ(dest.bstrVal, nullptr);

  // Interfaces gain a reference per copy and lose it on clear.
  CountedObject obj;
  src.vt = VT_UNKNOWN;
  // src borrows obj without a reference and is never cleared, so only dest's references show in
  // the count.
  src.punkVal = &obj;
  ASSERT_EQ(VariantCopy(&dest, &src), S_OK);
  EXPECT_EQ(obj.Refs(), 2u);
  // A copy onto itself must not release the reference before taking it, and it must not add a
  // second one.
  ASSERT_EQ(VariantCopy(&dest, &dest), S_OK) << "copying onto itself changes nothing";
  EXPECT_EQ(obj.Refs(), 2u);
  VariantClear(&dest);
  EXPECT_EQ(obj.Refs(), 1u);

  // Arrays are copied element by element.
  VARIANT arr;
  VariantInit(&arr);
  arr.vt = VT_ARRAY | VT_UNKNOWN;
  arr.parray = SafeArrayCreateVector(VT_UNKNOWN, 0, 2);
  LONG i = 0;
  // The put adds a reference, 1 to 2. The array copy adds one more, 2 to 3, and the two clears
  // bring it back to 1.
  SafeArrayPutElement(arr.parray, &i, static_cast<IUnknown*>(&obj));
  EXPECT_EQ(obj.Refs(), 2u);
  ASSERT_EQ(VariantCopy(&dest, &arr), S_OK);
  EXPECT_NE(dest.parray, arr.parray);
  EXPECT_EQ(obj.Refs(), 3u);
  VariantClear(&arr);
  VariantClear(&dest);
  EXPECT_EQ(obj.Refs(), 1u);
}

TEST_F(VariantTest, CopyRefusesUnknownTypes) {
  // dest holds 9 and must keep it. src has an unknown type and is never cleared, since a clear
  // would also refuse it.
  VARIANT src, dest = Build(I4(9));
  VariantInit(&src);
  src.vt = 0x0FFF;
  EXPECT_EQ(VariantCopy(&dest, &src), DISP_E_BADVARTYPE);
  EXPECT_EQ(Differs(dest, I4(9)), "");
}

TEST_F(VariantTest, InterfaceCoercionsGoThroughQueryInterface) {
  CountedObject obj;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_UNKNOWN;
  v.punkVal = &obj;
  // v gets its own reference, 1 to 2. The in-place change below must end at 2: it takes an
  // IDispatch reference and releases the old IUnknown one.
  obj.AddRef();
  ASSERT_EQ(VariantChangeType(&v, &v, 0, VT_DISPATCH), S_OK);
  EXPECT_EQ(v.vt, VT_DISPATCH);
  EXPECT_EQ(v.pdispVal, static_cast<IDispatch*>(&obj));
  EXPECT_EQ(obj.Refs(), 2u);
  VARIANT u;
  VariantInit(&u);
  // u receives its own reference, 2 to 3.
  ASSERT_EQ(VariantChangeType(&u, &v, 0, VT_UNKNOWN), S_OK);
  EXPECT_EQ(obj.Refs(), 3u);
  VariantClear(&u);
  VariantClear(&v);
  EXPECT_EQ(obj.Refs(), 1u);

  // An object without IDispatch cannot become VT_DISPATCH; nothing changes.
  CountedObject plain(false);
  v.vt = VT_UNKNOWN;
  v.punkVal = &plain;
  plain.AddRef();
  // The failed coercion leaves v's type, pointer and reference, 2, as they were.
  EXPECT_EQ(VariantChangeType(&v, &v, 0, VT_DISPATCH), E_NOINTERFACE);
  EXPECT_EQ(v.vt, VT_UNKNOWN);
  EXPECT_EQ(plain.Refs(), 2u);
  VariantClear(&v);
  EXPECT_EQ(plain.Refs(), 1u);

  // An object is not a number or a text here.
  v.vt = VT_DISPATCH;
  // v borrows obj without a reference and is not cleared. The failed coercions must leave the
  // count at 1 and u empty.
  v.pdispVal = &obj;
  EXPECT_EQ(VariantChangeType(&u, &v, 0, VT_BSTR), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(VariantChangeType(&u, &v, 0, VT_I4), DISP_E_TYPEMISMATCH);
  EXPECT_EQ(obj.Refs(), 1u);
}

TEST_F(VariantTest, ChangeTypeFollowsByRef) {
  LONG n = 12;
  VARIANT v;
  VariantInit(&v);
  v.vt = VT_BYREF | VT_I4;
  // The VARIANT points at n; the coercion reads the VT_I4 value through that pointer.
  v.byref = &n;
  VARIANT out;
  VariantInit(&out);
  ASSERT_EQ(VariantChangeType(&out, &v, 0, VT_BSTR), S_OK);
  EXPECT_EQ(BstrText(out.bstrVal), u"12");
  VariantClear(&out);
  VariantClear(&v);  // a reference owns nothing
  EXPECT_EQ(n, 12);
}

TEST_F(VariantTest, ChangeTypeToSameTypeCopies) {
  VARIANT src = Build(Str(u"same"));
  VARIANT dest;
  VariantInit(&dest);
  // Even with the same target type the result is a new BSTR, not the source's pointer.
  ASSERT_EQ(VariantChangeType(&dest, &src, 0, VT_BSTR), S_OK);
  EXPECT_NE(dest.bstrVal, src.bstrVal);
  EXPECT_EQ(BstrText(dest.bstrVal), u"same");
  VariantClear(&src);
  VariantClear(&dest);
}

TEST_F(VariantTest, NullArgumentsAreRefused) {
  // A VT_I4 owns nothing, so v needs no clear after these refusals.
  VARIANT v = Build(I4(1));
  EXPECT_EQ(VariantChangeType(nullptr, &v, 0, VT_BSTR), E_INVALIDARG);
  EXPECT_EQ(VariantChangeType(&v, nullptr, 0, VT_BSTR), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(nullptr, &v), E_INVALIDARG);
  EXPECT_EQ(VariantCopy(&v, nullptr), E_INVALIDARG);
}

}  // namespace
