// AString and the shared text beneath it.
#include <gtest/gtest.h>

#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/astring.h"
#include "tests/core/core_test_util.h"

namespace {

using coretest::CoreTest;
using coretest::Var;

class AStringTest : public CoreTest {};

// Gives the wide text's length as its BSTR length, and 0 for no text, so the rows without text can
// expect 0.
size_t WideLen(const unsigned short* w) { return w ? SysStringLen(const_cast<BSTR>(w)) : 0; }

TEST_F(AStringTest, ConstructionTellsNoTextFromEmptyText) {
  struct Row {
    const char* label;
    AString (*make)();
    bool hasText;
    const char* narrow;
    size_t wideLen;
  };
  // Each row builds one AString; the loop below checks whether it has text, its wide length and
  // its narrow form. Only "empty text" has text of length 0, which is how no text is told apart
  // from empty text.
  const Row rows[] = {
      {"default", [] { return AString(); }, false, nullptr, 0},
      {"nullptr", [] { return AString(nullptr); }, false, nullptr, 0},
      {"null char*", [] { return AString(static_cast<const char*>(nullptr)); }, false, nullptr, 0},
      {"empty text", [] { return AString(""); }, true, "", 0},
      {"ascii", [] { return AString("abc"); }, true, "abc", 3},
      {"two-byte letters", [] { return AString("\xc3\xa4\xc3\xb6"); }, true, "\xc3\xa4\xc3\xb6", 2},
      {"VARIANT with text",
       [] {
         Var v(coretest::Text("from variant"));
         return AString(v.p());
       },
       true, "from variant", 12},
      {"VARIANT with null BSTR",
       [] {
         // A BSTR VARIANT whose pointer is null counts as no text, the same as an I4 VARIANT or a
         // null VARIANT pointer.
         Var v(coretest::Typed(VT_BSTR));
         return AString(v.p());
       },
       false, nullptr, 0},
      {"VARIANT with I4",
       [] {
         Var v(coretest::I4(5));
         return AString(v.p());
       },
       false, nullptr, 0},
      {"null VARIANT", [] { return AString(static_cast<VARIANT*>(nullptr)); }, false, nullptr, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    AString s = r.make();
    EXPECT_EQ(s.WValue() != nullptr, r.hasText);
    EXPECT_EQ(WideLen(s.WValue()), r.wideLen);
    if (r.narrow) {
      ASSERT_NE(s.CValue(), nullptr);
      EXPECT_STREQ(s.CValue(), r.narrow);
      // The char* conversion must give the same text as CValue.
      EXPECT_STREQ(static_cast<char*>(s), r.narrow);
    } else {
      EXPECT_EQ(s.CValue(), nullptr);
    }
  }
}

TEST_F(AStringTest, TextFromVariantIsACopy) {
  Var v(coretest::Text("abc"));
  AString s(v.p());
  // The wide text is a new allocation, so clearing the VARIANT afterwards must leave s readable.
  EXPECT_NE(s.WValue(), v.get().bstrVal);
  VariantClear(v.p());
  EXPECT_STREQ(s.CValue(), "abc");
}

TEST_F(AStringTest, CopiesShareWideTextButOwnTheirNarrowCopy) {
  AString a("shared");
  AString b(a);
  EXPECT_EQ(a.WValue(), b.WValue());
  char* na = a.CValue();
  char* nb = b.CValue();
  // Both copies share one wide pointer, but each asks for its own narrow buffer.
  EXPECT_NE(na, nb);
  EXPECT_STREQ(na, nb);
  // A copy of a string that already has its narrow copy makes its own.
  AString c(a);
  EXPECT_NE(c.CValue(), na);
  EXPECT_STREQ(c.CValue(), "shared");
  // Writing through the narrow copy changes neither the wide text nor the copies.
  na[0] = 'S';
  EXPECT_STREQ(b.CValue(), "shared");
  AString d(a);
  EXPECT_STREQ(d.CValue(), "Shared");
  EXPECT_EQ(coretest::Narrow(d.WValue()), "shared");
}

TEST_F(AStringTest, CValueIsMadeOnceAndKept) {
  AString s("keep");
  // The narrow form is made on the first call; later calls give the same pointer.
  char* first = s.CValue();
  EXPECT_EQ(s.CValue(), first);
}

TEST_F(AStringTest, AssignmentReturnsTheSourceAndSharesItsText) {
  AString a("one");
  AString b("two");
  a.CValue();
  const AString& r = (a = b);
  // Assignment answers a reference to the source b, not to a.
  EXPECT_EQ(&r, &b);
  EXPECT_EQ(a.WValue(), b.WValue());
  EXPECT_STREQ(a.CValue(), "two");
  // The source's narrow copy, if any, is copied with it.
  AString c("three");
  char* cn = c.CValue();
  a = c;
  EXPECT_STREQ(a.CValue(), "three");
  // The source's narrow buffer is copied into a new buffer, not shared by pointer.
  EXPECT_NE(a.CValue(), cn);
}

TEST_F(AStringTest, SelfAssignmentChangesNothing) {
  AString a("self");
  char* n = a.CValue();
  unsigned short* w = a.WValue();
  AString& alias = a;
  const AString& r = (a = alias);
  EXPECT_EQ(&r, &a);
  // Assigning a to itself must keep both the narrow and the wide pointer.
  EXPECT_EQ(a.CValue(), n);
  EXPECT_EQ(a.WValue(), w);
  EXPECT_STREQ(n, "self");
}

TEST_F(AStringTest, AssignmentFromVariant) {
  struct Row {
    const char* label;
    VARIANT value;
    bool useNullPointer;
    const char* expected;
  };
  Row rows[] = {
      {"text", coretest::Text("new text"), false, "new text"},
      {"empty text", coretest::Text(""), false, ""},
      {"null BSTR", coretest::Typed(VT_BSTR), false, nullptr},
      {"I4", coretest::I4(7), false, nullptr},
      {"R8", coretest::R8(1.5), false, nullptr},
      {"null pointer", coretest::Empty(), true, nullptr},
  };
  for (Row& r : rows) {
    SCOPED_TRACE(r.label);
    AString s("old");
    s.CValue();
    const VARIANT* arg = r.useNullPointer ? nullptr : &r.value;
    // Assignment answers the VARIANT pointer it was given. A null pointer, a null BSTR and any
    // non-text type all drop the old text.
    EXPECT_EQ(s = arg, arg);
    if (r.expected) {
      ASSERT_NE(s.CValue(), nullptr);
      EXPECT_STREQ(s.CValue(), r.expected);
    } else {
      EXPECT_EQ(s.CValue(), nullptr);
      EXPECT_EQ(s.WValue(), nullptr);
    }
    // The Text rows own a BSTR, so each is cleared once its row is done.
    VariantClear(&r.value);
  }
}

TEST_F(AStringTest, InitDropsTheText) {
  AString s("gone");
  AString keep(s);
  s.CValue();
  s.Init();
  EXPECT_EQ(s.CValue(), nullptr);
  EXPECT_EQ(s.WValue(), nullptr);
  // Init drops only this object's hold on the text; the copy keep still reads it.
  EXPECT_STREQ(keep.CValue(), "gone");
}

TEST_F(AStringTest, InitBeforeConstructionMakesUsableStorage) {
  alignas(AString) unsigned char storage[sizeof(AString)];
  // The fill bytes stand for garbage, so InitBeforeConstruction alone must leave a state without
  // text before the assignment below.
  std::memset(storage, 0xA5, sizeof storage);
  auto* s = reinterpret_cast<AString*>(storage);
  s->InitBeforeConstruction();
  EXPECT_EQ(s->CValue(), nullptr);
  AString src("later");
  *s = src;
  EXPECT_STREQ(s->CValue(), "later");
  // No constructor ran on this storage, so the destructor is called by hand to release the
  // assigned text.
  s->~AString();
}

TEST_F(AStringTest, CopiesOnManyThreadsAgreeOnTheNarrowText) {
  // The narrow form is made once per shared text, by whichever copy asks first.
  const std::string expected = "text shared across threads \xc3\xa9";
  // In each of 20 rounds, 8 threads copy one origin at the same time and ask for its narrow form;
  // every thread must see the same text.
  for (int round = 0; round < 20; ++round) {
    AString origin(expected.c_str());
    std::vector<std::thread> threads;
    std::vector<std::string> seen(8);
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&origin, &seen, t] {
        AString copy(origin);
        seen[t] = copy.CValue();
      });
    }
    for (auto& th : threads) th.join();
    for (const std::string& s : seen) EXPECT_EQ(s, expected);
  }
}

TEST_F(AStringTest, SharedTextCountsItsReferences) {
  AcpSharedText none;
  EXPECT_FALSE(none.HasText());
  // A default shared text holds nothing and counts 0 users.
  EXPECT_EQ(none.UseCount(), 0u);
  EXPECT_EQ(none.Narrow(), nullptr);

  AcpSharedText a("abc");
  EXPECT_EQ(a.UseCount(), 1u);
  {
    AcpSharedText b(a);
    AcpSharedText c;
    c = b;
    // a, b and c share one count of 3, and the self-assignment below leaves it at 3.
    EXPECT_EQ(a.UseCount(), 3u);
    EXPECT_EQ(c.Wide(), a.Wide());
    AcpSharedText& alias = c;
    c = alias;
    EXPECT_EQ(a.UseCount(), 3u);
  }
  // Leaving the scope drops b and c, so the count is back to 1.
  EXPECT_EQ(a.UseCount(), 1u);
  const char* n1 = a.Narrow();
  EXPECT_EQ(a.Narrow(), n1);
  EXPECT_STREQ(n1, "abc");
}

TEST_F(AStringTest, SharedTextFromWideStopsAtTheFirstNul) {
  const OLECHAR text[] = {'a', 'b', 0, 'c', 0};
  AcpSharedText t = AcpSharedText::FromWide(text);
  // FromWide stops at the first NUL, so the text is "ab" with length 2. Attach is given a
  // SysAllocString copy, which also ends there.
  EXPECT_EQ(SysStringLen(t.Wide()), 2u);
  EXPECT_STREQ(t.Narrow(), "ab");
  EXPECT_FALSE(AcpSharedText::FromWide(nullptr).HasText());
  AcpSharedText attached = AcpSharedText::Attach(SysAllocString(text));
  EXPECT_STREQ(attached.Narrow(), "ab");
}

}  // namespace
