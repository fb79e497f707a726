// Narrow (UTF-8) and wide (UTF-16) text: well-formed input round-trips,
// ill-formed input is replaced, and nothing is read past the given length.

#include <memory>
#include <string_view>

#include "tests/platform/com/com_test_util.h"

namespace {

using namespace std::string_view_literals;
using comtest::BstrText;
using comtest::LeakCheckedTest;
using comtest::Show;
using comtest::W;

// Each ill-formed part of the input is expected to turn into exactly one of these.
constexpr char16_t R = 0xFFFD;  // the replacement character

// One conversion row: narrow bytes in, expected UTF-16 out. wellFormed picks which round-trip
// check applies.
struct NarrowCase {
  const char* name;
  std::string_view in;
  std::u16string out;
  bool wellFormed;
};

// Lets GoogleTest print a parameter by its row name.
std::ostream& operator<<(std::ostream& os, const NarrowCase& c) { return os << c.name; }

// A sequence that is cut short becomes a single R, as in CutThreeByteAtEnd, where two bytes give
// one R. A byte that cannot start or continue a valid sequence at its position becomes an R of its
// own, as in the overlong and surrogate rows, where each byte gives one R.
const NarrowCase kNarrow[] = {
    {"Empty", ""sv, u"", true},
    {"Ascii", "Hello"sv, u"Hello", true},
    {"TwoBytes", "\xC3\xA9"sv, u"\u00E9", true},
    {"ThreeBytes", "\xE2\x82\xAC"sv, u"\u20AC", true},
    {"FourBytes", "\xF0\x9F\x98\x80"sv, u"\U0001F600", true},
    {"HighestCodePoint", "\xF4\x8F\xBF\xBF"sv, u"\U0010FFFF", true},
    {"LastBeforeSurrogates", "\xED\x9F\xBF"sv, u"\uD7FF", true},
    {"EmbeddedNul", "a\0b"sv, std::u16string(u"a\0b"sv), true},
    {"LoneContinuation", "\x80"sv, {R}, false},
    {"ContinuationsAfterText", "a\x80\xBF"sv, {u'a', R, R}, false},
    {"OverlongSlash", "\xC0\xAF"sv, {R, R}, false},
    {"OverlongThreeBytes", "\xE0\x80\xAF"sv, {R, R, R}, false},
    {"OverlongFourBytes", "\xF0\x8F\xBF\xBF"sv, {R, R, R, R}, false},
    {"EncodedHighSurrogate", "\xED\xA0\x80"sv, {R, R, R}, false},
    {"EncodedLowSurrogate", "\xED\xBF\xBF"sv, {R, R, R}, false},
    {"AboveHighestCodePoint", "\xF4\x90\x80\x80"sv, {R, R, R, R}, false},
    {"ByteF5", "\xF5\x80"sv, {R, R}, false},
    {"ByteFF", "\xFF"sv, {R}, false},
    {"CutTwoByteAtEnd", "a\xC3"sv, {u'a', R}, false},
    {"CutThreeByteAtEnd", "a\xE2\x82"sv, {u'a', R}, false},
    {"CutFourByteAtEnd", "\xF0\x9F\x98"sv, {R}, false},
    {"CutSequenceBeforeAscii", "\xE2\x82z"sv, {R, u'z'}, false},
    {"CutSequenceBeforeSequence", "\xE2\xC3\xA9"sv, {R, u'\u00E9'}, false},
    {"ExtraContinuationAfterSequence", "\xF0\x9F\x98\x80\x80"sv, u"\U0001F600\xFFFD", false},
};

class NarrowToWide : public LeakCheckedTest, public ::testing::WithParamInterface<NarrowCase> {};

TEST_P(NarrowToWide, ReplacesEachIllFormedPart) {
  const NarrowCase& c = GetParam();
  // An exact-size heap copy without terminator: reading past it is caught by
  // the address sanitizer.
  std::unique_ptr<char[]> exact(new char[c.in.size() ? c.in.size() : 1]);
  // Only the bytes are copied, with no terminator, so the converter has to stop at the given
  // length. For empty input one byte is allocated and none is copied.
  std::copy(c.in.begin(), c.in.end(), exact.get());
  std::u16string got = ComWideFromNarrow(exact.get(), c.in.size());
  EXPECT_EQ(got, c.out) << Show(got);

  if (c.wellFormed) {
    EXPECT_EQ(ComNarrowFromWide(W(got.data()), got.size()), c.in) << "well-formed text round-trips";
  } else {
    // Once replaced, the text is well formed and stays as it is.
    std::string narrow = ComNarrowFromWide(W(got.data()), got.size());
    // Replaced text has to survive a round trip: after converting to narrow and back, each R is
    // still an R.
    EXPECT_EQ(ComWideFromNarrow(narrow.data(), narrow.size()), got);
  }
}

// The generator uses each row's name as the test name, so names must be unique and valid as
// GoogleTest identifiers.
INSTANTIATE_TEST_SUITE_P(Table, NarrowToWide, ::testing::ValuesIn(kNarrow),
                         [](const auto& info) { return std::string(info.param.name); });

struct WideCase {
  const char* name;
  std::u16string in;
  std::string_view out;
};

std::ostream& operator<<(std::ostream& os, const WideCase& c) { return os << c.name; }

// An unpaired surrogate becomes one replacement. A valid pair after it is still converted, as in
// TwoHighs, where the first high is replaced and the pair that follows converts normally.
const WideCase kWide[] = {
    {"Ascii", u"abc", "abc"sv},
    {"Latin", u"\u00E9", "\xC3\xA9"sv},
    {"LastOfBasicPlane", u"\uFFFF", "\xEF\xBF\xBF"sv},
    {"Pair", u"\U0001F600", "\xF0\x9F\x98\x80"sv},
    {"EmbeddedNul", std::u16string(u"a\0b"sv), "a\0b"sv},
    {"LoneHigh", {0xD800}, "\xEF\xBF\xBD"sv},
    {"LoneLow", {0xDC00}, "\xEF\xBF\xBD"sv},
    {"HighBeforeAscii", {0xD83D, u'A'}, "\xEF\xBF\xBD" "A"sv},
    {"TwoHighs", {0xD83D, 0xD83D, 0xDE00}, "\xEF\xBF\xBD\xF0\x9F\x98\x80"sv},
    {"Reversed", {0xDE00, 0xD83D}, "\xEF\xBF\xBD\xEF\xBF\xBD"sv},
    {"HighAtEnd", {u'x', 0xDBFF}, "x\xEF\xBF\xBD"sv},
};

class WideToNarrow : public LeakCheckedTest, public ::testing::WithParamInterface<WideCase> {};

TEST_P(WideToNarrow, ReplacesUnpairedSurrogates) {
  const WideCase& c = GetParam();
  // A heap copy without a terminator, so reading past the given length is caught by the address
  // sanitizer.
  std::unique_ptr<OLECHAR[]> exact(new OLECHAR[c.in.size()]);
  std::copy(c.in.begin(), c.in.end(), exact.get());
  EXPECT_EQ(ComNarrowFromWide(exact.get(), c.in.size()), c.out);
}

INSTANTIATE_TEST_SUITE_P(Table, WideToNarrow, ::testing::ValuesIn(kWide),
                         [](const auto& info) { return std::string(info.param.name); });

class TextTest : public LeakCheckedTest {};

TEST_F(TextTest, LengthCutsInsideASequence) {
  // The length ends inside a sequence or a pair: the part is replaced and the
  // units beyond the length are not looked at.
  std::unique_ptr<char[]> euro(new char[2]{'\xE2', '\x82'});
  // Two bytes of a three-byte sequence become one R.
  EXPECT_EQ(ComWideFromNarrow(euro.get(), 2), std::u16string(1, R));
  EXPECT_EQ(ComWideFromNarrow("abc", 1), u"a");
  EXPECT_EQ(ComWideFromNarrow("abc", 0), u"");

  std::unique_ptr<OLECHAR[]> high(new OLECHAR[1]{0xD83D});
  EXPECT_EQ(ComNarrowFromWide(high.get(), 1), "\xEF\xBF\xBD");
  const OLECHAR pair[] = {0xD83D, 0xDE00, 0};
  // A length of 1 ends the input between the two halves of the pair, so the high half is unpaired
  // and the low half is never read.
  EXPECT_EQ(ComNarrowFromWide(pair, 1), "\xEF\xBF\xBD");
  EXPECT_EQ(ComNarrowFromWide(pair, 2), "\xF0\x9F\x98\x80");
}

TEST_F(TextTest, TerminatedFormsStopAtTheFirstNul) {
  // The forms without a length stop at the first NUL, so "cd" is never converted.
  EXPECT_EQ(ComWideFromNarrow("ab\0cd"), u"ab");
  EXPECT_EQ(ComNarrowFromWide(W(u"ab\0cd")), "ab");
  EXPECT_EQ(ComWideLen(W(u"abc")), 3u);
  EXPECT_EQ(ComWideLen(W(u"")), 0u);
}

TEST_F(TextTest, NullInputGivesNoText) {
  EXPECT_EQ(ComWideFromNarrow(nullptr), u"");
  EXPECT_EQ(ComWideFromNarrow(nullptr, 5), u"");
  EXPECT_EQ(ComNarrowFromWide(nullptr), "");
  EXPECT_EQ(ComNarrowFromWide(nullptr, 5), "");
  EXPECT_EQ(ComWideLen(nullptr), 0u);
  // A null input gives a null BSTR. The rows below expect an empty input to give a non-null, empty
  // BSTR.
  EXPECT_EQ(ComBstrFromNarrow(nullptr), nullptr);
}

TEST_F(TextTest, BstrFromNarrowConvertsAndReplaces) {
  struct Row {
    const char* in;
    std::u16string out;
  };
  const Row rows[] = {
      {"", u""},
      {"plain", u"plain"},
      {"caf\xC3\xA9", u"caf\u00E9"},
      {"bad\xFFtail", {u'b', u'a', u'd', R, u't', u'a', u'i', u'l'}},
      {"\xF0\x9F\x98\x80", u"\U0001F600"},
  };
  // Each BSTR is freed before the next row, so every row starts without one.
  for (const Row& r : rows) {
    BSTR b = ComBstrFromNarrow(r.in);
    ASSERT_NE(b, nullptr) << r.in;
    EXPECT_EQ(BstrText(b), r.out) << r.in;
    SysFreeString(b);
  }
}

}  // namespace
