// BSTR: the byte-length prefix, the 16-bit terminator, embedded NULs and the
// live count.

#include <cstring>
#include <string_view>

#include "tests/platform/com/com_test_util.h"

namespace {

using namespace std::string_view_literals;
using comtest::BstrText;
using comtest::LeakCheckedTest;
using comtest::W;

// The length prefix as stored in the four bytes in front of the text.
uint32_t Prefix(BSTR b) {
  uint32_t n;
  std::memcpy(&n, reinterpret_cast<const char*>(b) - 4, 4);
  return n;
}

struct Text {
  const char* name;
  std::u16string_view text;
};

std::ostream& operator<<(std::ostream& os, const Text& t) { return os << t.name; }

const Text kTexts[] = {
    {"Empty", u""},
    {"Ascii", u"abc"},
    {"LeadingNul", u"\0abc"sv},
    {"EmbeddedNuls", u"a\0b\0\0c"sv},
    {"TrailingNul", u"abc\0"sv},
    {"OnlyNuls", u"\0\0\0"sv},
    {"NonAscii", u"\u00E9t\u00E9 \u20AC"},
    {"SurrogatePair", u"x\U0001F600y"},
    {"LoneSurrogate", u"\xD800"},
};

class BstrLengths : public LeakCheckedTest, public ::testing::WithParamInterface<Text> {};

TEST_P(BstrLengths, CountEveryCodeUnitIncludingNuls) {
  const std::u16string_view t = GetParam().text;
  BSTR b = SysAllocStringLen(W(t.data()), static_cast<UINT>(t.size()));
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), t.size());
  EXPECT_EQ(SysStringByteLen(b), 2 * t.size());
  EXPECT_EQ(Prefix(b), 2 * t.size()) << "the prefix holds the length in bytes";
  EXPECT_EQ(b[t.size()], 0) << "a 16-bit terminator follows the text";
  EXPECT_EQ(BstrText(b), t);

  // A copy made from the byte length is exact, NULs included.
  BSTR c = SysAllocStringByteLen(reinterpret_cast<const char*>(b), SysStringByteLen(b));
  ASSERT_NE(c, nullptr);
  EXPECT_NE(c, b);
  EXPECT_EQ(BstrText(c), t);
  SysFreeString(c);

  // SysAllocString stops at the first NUL.
  BSTR z = SysAllocString(b);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(BstrText(z), t.substr(0, t.find(u'\0')));
  SysFreeString(z);
  SysFreeString(b);
}

INSTANTIATE_TEST_SUITE_P(Table, BstrLengths, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

class BstrTest : public LeakCheckedTest {};

TEST_F(BstrTest, OddByteLengthsKeepEveryByteAndATerminator) {
  struct Row {
    std::string_view bytes;
    UINT chars;
  };
  const Row rows[] = {{"a"sv, 0}, {"abc"sv, 1}, {"a\0b\0c"sv, 2}, {"\0"sv, 0}, {""sv, 0}};
  for (const Row& r : rows) {
    BSTR b = SysAllocStringByteLen(r.bytes.data(), static_cast<UINT>(r.bytes.size()));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringByteLen(b), r.bytes.size());
    EXPECT_EQ(SysStringLen(b), r.chars) << "an odd byte counts as no character";
    EXPECT_EQ(std::memcmp(b, r.bytes.data(), r.bytes.size()), 0);
    // Two zero bytes follow the text, whatever the parity of its length.
    const auto* raw = reinterpret_cast<const unsigned char*>(b);
    EXPECT_EQ(raw[r.bytes.size()], 0);
    EXPECT_EQ(raw[r.bytes.size() + 1], 0);
    SysFreeString(b);
  }
}

TEST_F(BstrTest, NullSourcesGiveZeroFilledText) {
  BSTR b = SysAllocStringLen(nullptr, 4);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(SysStringLen(b), 4u);
  for (UINT k = 0; k <= 4; ++k) EXPECT_EQ(b[k], 0);
  SysFreeString(b);

  BSTR c = SysAllocStringByteLen(nullptr, 3);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(SysStringByteLen(c), 3u);
  SysFreeString(c);

  EXPECT_EQ(SysAllocString(nullptr), nullptr);
}

TEST_F(BstrTest, NullBstrIsTheEmptyText) {
  EXPECT_EQ(SysStringLen(nullptr), 0u);
  EXPECT_EQ(SysStringByteLen(nullptr), 0u);
  SysFreeString(nullptr);  // allowed, and no count changes
}

TEST_F(BstrTest, ImpossibleLengthsAreRefused) {
  const long before = ComLiveBstrCount();
  EXPECT_EQ(SysAllocStringLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(SysAllocStringLen(nullptr, 0x80000000u), nullptr);
  EXPECT_EQ(SysAllocStringByteLen(nullptr, 0xFFFFFFFFu), nullptr);
  EXPECT_EQ(ComLiveBstrCount(), before);
}

TEST_F(BstrTest, ReallocationMayReadTheOldText) {
  BSTR b = SysAllocString(W(u"hello world"));
  ASSERT_NE(b, nullptr);
  // The new text is the tail of the old one: it is copied before the old goes.
  ASSERT_TRUE(SysReAllocStringLen(&b, b + 6, 5));
  EXPECT_EQ(BstrText(b), u"world");
  ASSERT_TRUE(SysReAllocStringLen(&b, nullptr, 2));
  EXPECT_EQ(SysStringLen(b), 2u);
  EXPECT_FALSE(SysReAllocStringLen(nullptr, W(u"x"), 1));
  SysFreeString(b);

  BSTR fresh = nullptr;  // a null BSTR may be reallocated too
  ASSERT_TRUE(SysReAllocStringLen(&fresh, W(u"ab"), 2));
  EXPECT_EQ(BstrText(fresh), u"ab");
  SysFreeString(fresh);
}

TEST_F(BstrTest, LiveCountFollowsAllocationsAndFrees) {
  const long before = ComLiveBstrCount();
  BSTR a = SysAllocString(W(u"a"));
  BSTR b = SysAllocStringLen(W(u"bc"), 2);
  BSTR c = SysAllocStringByteLen("d", 1);
  BSTR d = ComBstrFromNarrow("e");
  EXPECT_EQ(ComLiveBstrCount(), before + 4);
  SysReAllocStringLen(&a, W(u"aa"), 2);  // one freed, one made
  EXPECT_EQ(ComLiveBstrCount(), before + 4);
  SysFreeString(a);
  SysFreeString(b);
  SysFreeString(c);
  SysFreeString(d);
  EXPECT_EQ(ComLiveBstrCount(), before);
}

}  // namespace
