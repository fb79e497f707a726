// Keyed-array access.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "api_test_util.h"
#include "core/array_methods.h"

using namespace apitest;
using adbtest::Iface;

namespace {

// Further attributes, one per keyed array of a test that needs several.
constexpr char kAttrC[] = "0e4a6c28-3b1d-4f79-a2c5-8d6e0f1b3a44";
constexpr char kAttrD[] = "7f2b9d41-5c6e-4a08-b3d7-1e9f2a4c6b55";
constexpr char kAttrE[] = "a1c3e5f7-9b2d-4e6f-8a0c-2d4f6b8e0a66";
constexpr char kAttrF[] = "b5d7f9a1-3c5e-4f70-9b1d-3e5a7c9f1b77";

// A key or value of one letter, held so that a pointer to it can be passed.
struct Typed {
  char letter = ' ';
  int i = 0;
  double r = 0;
  unsigned char b = 0;
  std::string c;
  AcRecord* f = nullptr;
  const void* ptr() const {
    switch (letter) {
      case 'i': return &i;
      case 'r': return &r;
      case 'b': return &b;
      case 'c': return c.c_str();
      case 'f': return f;
      default: return &i;  // a blank key letter: the pointer is not read
    }
  }
};

class ArrayTest : public ApiTest {
 protected:
  void TearDown() override {
    for (AcRecord* r : keys_) AcRelease(r);
    ApiTest::TearDown();
  }

  // Three distinct keys of a letter (a blank letter: elements without ID).
  std::vector<Typed> Keys(char letter) {
    std::vector<Typed> keys;
    for (int k = 0; k < 3; ++k) {
      Typed t;
      t.letter = letter;
      t.i = 10 + k;
      t.r = 0.5 + k;
      t.b = static_cast<unsigned char>(k == 1);
      t.c = "key" + std::to_string(k);
      if (letter == 'f') {
        t.f = AcTopCreateRecord(top_, kBlockClass);
        keys_.push_back(t.f);
      }
      keys.push_back(t);
    }
    return keys;
  }

  // The last collection call's method GUID and arguments.
  adbtest::Call LastArrayCall() {
    auto calls = Logged(Iface::Record, 14);
    return calls.empty() ? adbtest::Call{} : calls.back();
  }

  // The element's ID at a location read back by the key letter's own reader.
  std::string IdAt(const std::string& a, char letter, int location) {
    switch (letter) {
      case 'i': {
        int v = -1;
        return AcArrayIDAtLocationI(record_, a.c_str(), location, &v) ? std::to_string(v) : "none";
      }
      case 'r': {
        double v = -1;
        return AcArrayIDAtLocationR(record_, a.c_str(), location, &v) ? std::to_string(v) : "none";
      }
      case 'b': {
        bool v = false;
        return AcArrayIDAtLocationB(record_, a.c_str(), location, &v) ? std::to_string(v) : "none";
      }
      case 'c': {
        char v[16];
        return AcArrayIDAtLocationC(record_, a.c_str(), location, v, 16) > 0 ? std::string(v) : "none";
      }
      case 'f': {
        AcRecord* v = AcArrayIDAtLocationRef(record_, a.c_str(), location);
        std::string s = v ? AcGuid(v) : "none";
        AcRelease(v);
        return s;
      }
      default: {
        int v = -1;
        return AcArrayIDAtLocationI(record_, a.c_str(), location, &v) ? std::to_string(v) : "none";
      }
    }
  }
  std::string Show(const Typed& t) {
    switch (t.letter) {
      case 'i': return std::to_string(t.i);
      case 'r': return std::to_string(t.r);
      case 'b': return std::to_string(t.b != 0);
      case 'c': return t.c;
      case 'f': return AcGuid(t.f);
      default: return "none";
    }
  }

  std::vector<AcRecord*> keys_;
};

// Every key letter, including a blank for elements without ID, through every
// operation that takes or answers a key.
TEST_F(ArrayTest, EveryKeyLetter) {
  for (char letter : {' ', 'i', 'r', 'b', 'c', 'f'}) {
    SCOPED_TRACE(std::string("key letter '") + letter + "'");
    std::string a = "a" + std::string(1, letter) + "r*" + kAttrA;
    AcArrayClear(record_, a.c_str(), 1);
    std::vector<Typed> keys = Keys(letter);
    const double values[] = {1.5, 2.5, 3.5};
    for (int k = 0; k < 3; ++k) AcArrayAppend(record_, a.c_str(), keys[k].ptr(), &values[k]);
    EXPECT_EQ(AcArrayLength(record_, a.c_str()), 3);

    auto elements = adbtest::Collection(Db(record_), kAttrA);
    ASSERT_EQ(elements.size(), 3u);
    VARTYPE expected = letter == ' '   ? VT_EMPTY
                       : letter == 'i' ? VT_I4
                       : letter == 'r' ? VT_R8
                       : letter == 'b' ? VT_BOOL
                       : letter == 'c' ? VT_BSTR
                                       : VT_DISPATCH;
    for (const auto& e : elements) EXPECT_EQ(e.id.vt, expected);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(IdAt(a, letter, k), Show(keys[k]));

    if (letter != ' ') {
      EXPECT_EQ(AcArrayFindID(record_, a.c_str(), keys[1].ptr()), 1);
      double v = 0;
      EXPECT_TRUE(AcArrayValueAtR(record_, a.c_str(), keys[1].ptr(), &v));
      EXPECT_EQ(v, 2.5);
      double nine = 9.5;
      AcArraySetValueAt(record_, a.c_str(), keys[0].ptr(), &nine);
      EXPECT_TRUE(AcArrayValueAtLocationR(record_, a.c_str(), 0, &v));
      EXPECT_EQ(v, 9.5);
      // Location 2 takes key 0's ID (b keys: false again).
      AcArraySetID(record_, a.c_str(), 2, keys[0].ptr());
      EXPECT_EQ(IdAt(a, letter, 2), Show(keys[0]));
      AcArrayRemoveAt(record_, a.c_str(), keys[1].ptr());
      EXPECT_EQ(AcArrayLength(record_, a.c_str()), 2);
      EXPECT_EQ(AcArrayFindID(record_, a.c_str(), keys[1].ptr()), -1);
    } else {
      // A blank key letter sends an empty key whatever the pointer holds; what an
      // empty key finds is the database's answer (here: the first element).
      adbtest::ClearCalls();
      AcArrayRemoveAt(record_, a.c_str(), keys[1].ptr());
      EXPECT_EQ(LastArrayCall().args.at(0).vt, VT_EMPTY);
      AcArrayFindID(record_, a.c_str(), keys[1].ptr());
      EXPECT_EQ(LastArrayCall().args.at(0).vt, VT_EMPTY);
      EXPECT_EQ(AcArrayLength(record_, a.c_str()), 2);
    }
    double first = 0.25;
    AcArrayInsertBeforeLocation(record_, a.c_str(), 0, keys[2].ptr(), &first);
    double v = 0;
    EXPECT_TRUE(AcArrayValueAtLocationR(record_, a.c_str(), 0, &v));
    EXPECT_EQ(v, 0.25);
    EXPECT_EQ(IdAt(a, letter, 0), Show(keys[2]));
    AcArrayRemoveAtLocation(record_, a.c_str(), 0);
    EXPECT_EQ(AcArrayLength(record_, a.c_str()), 2);
    AcArrayClear(record_, a.c_str(), 0);
    EXPECT_EQ(AcArrayLength(record_, a.c_str()), 0);
  }
}

// Every value letter, read back by each reader: only the matching one answers.
TEST_F(ArrayTest, EveryValueLetter) {
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  int key = 7;
  for (char letter : {'i', 'r', 'b', 'c', 'f'}) {
    SCOPED_TRACE(std::string("value letter ") + letter);
    std::string a = "ai" + std::string(1, letter) + "*" + kAttrA;
    AcArrayClear(record_, a.c_str(), 1);
    Typed value;
    value.letter = letter;
    value.i = 42;
    value.r = 2.5;
    value.b = 1;
    value.c = "text";
    value.f = target;
    AcArrayAppend(record_, a.c_str(), &key, value.ptr());
    EXPECT_EQ(AcArrayFindValue(record_, a.c_str(), value.ptr()), 0);

    int gi = -1;
    double gr = -1;
    bool gb = false;
    char gc[8] = "keep";
    EXPECT_EQ(AcArrayValueAtI(record_, a.c_str(), &key, &gi), letter == 'i');
    EXPECT_EQ(AcArrayValueAtR(record_, a.c_str(), &key, &gr), letter == 'r');
    EXPECT_EQ(AcArrayValueAtB(record_, a.c_str(), &key, &gb), letter == 'b');
    EXPECT_EQ(AcArrayValueAtC(record_, a.c_str(), &key, gc, 8), letter == 'c' ? 4 : 0);
    AcRecord* ref = AcArrayValueAtRef(record_, a.c_str(), &key);
    EXPECT_EQ(ref != nullptr, letter == 'f');
    AcRelease(ref);
    EXPECT_EQ(gi, letter == 'i' ? 42 : -1);
    EXPECT_EQ(gr, letter == 'r' ? 2.5 : -1);
    EXPECT_EQ(gb, letter == 'b');
    EXPECT_STREQ(gc, letter == 'c' ? "text" : "keep");

    gi = -1;
    gr = -1;
    gb = false;
    std::strcpy(gc, "keep");
    EXPECT_EQ(AcArrayValueAtLocationI(record_, a.c_str(), 0, &gi), letter == 'i');
    EXPECT_EQ(AcArrayValueAtLocationR(record_, a.c_str(), 0, &gr), letter == 'r');
    EXPECT_EQ(AcArrayValueAtLocationB(record_, a.c_str(), 0, &gb), letter == 'b');
    EXPECT_EQ(AcArrayValueAtLocationC(record_, a.c_str(), 0, gc, 8), letter == 'c' ? 4 : 0);
    ref = AcArrayValueAtLocationRef(record_, a.c_str(), 0);
    EXPECT_EQ(ref != nullptr, letter == 'f');
    AcRelease(ref);

    // A null value pointer stores an empty value.
    AcArraySetValueAtLocation(record_, a.c_str(), 0, nullptr);
    EXPECT_EQ(adbtest::Collection(Db(record_), kAttrA).at(0).value.vt, VT_EMPTY);
    AcArrayClear(record_, a.c_str(), 1);
  }
  AcRelease(target);
}

// What goes to the database: the path, the argument order, empty keys, the flag.
TEST_F(ArrayTest, WhatIsSent) {
  int key = 3;
  double value = 1.5;
  std::string a = "air*" + std::string(kAttrA);
  struct Row {
    std::string address;
    const void* key;
    VARTYPE keySent;
  } rows[] = {
      {a, &key, VT_I4},
      {a, nullptr, VT_EMPTY},
      {"a r*" + std::string(kAttrA), &key, VT_EMPTY},
      {"axr*" + std::string(kAttrA), &key, VT_EMPTY},
  };
  for (const Row& row : rows) {
    adbtest::ClearCalls();
    AcArrayInsertBeforeLocation(record_, row.address.c_str(), 0, row.key, &value);
    adbtest::Call call = LastArrayCall();
    ASSERT_EQ(call.path.size(), 2u);
    EXPECT_EQ(call.path[0].text, kAttrA);
    EXPECT_EQ(call.path[1].text, AcpArrayMethod::InsertBeforeLocation);
    ASSERT_EQ(call.args.size(), 3u);
    EXPECT_EQ(call.args[0].vt, VT_I4);
    EXPECT_EQ(call.args[1].vt, row.keySent) << row.address;
    EXPECT_EQ(call.args[2].vt, VT_R8);
  }
  adbtest::ClearCalls();
  AcArrayLength(record_, a.c_str());
  EXPECT_EQ(LastArrayCall().path[1].text, AcpArrayMethod::Length);
  EXPECT_TRUE(LastArrayCall().args.empty());

  // Only the flag's low byte goes out as the boolean.
  for (auto [flag, sent] : {std::pair{1, 1}, {0, 0}, {256, 0}, {257, 1}}) {
    adbtest::ClearCalls();
    AcArrayClear(record_, a.c_str(), flag);
    adbtest::Call call = LastArrayCall();
    EXPECT_EQ(call.path[1].text, "BBE3897E-F50A-4331-BAD3-C1137E7AA813");
    ASSERT_EQ(call.args.size(), 1u);
    EXPECT_EQ(call.args[0].vt, VT_BOOL);
    EXPECT_EQ(call.args[0].i & 0xff, sent) << flag;
  }
}

// Answers of another type: -1 for the finds, 0 for the length, false for reads.
TEST_F(ArrayTest, AnswersOfAnotherType) {
  std::string a = "air*" + std::string(kAttrA);
  int key = 1;
  VARIANT text;
  VariantInit(&text);
  text.vt = VT_BSTR;
  text.bstrVal = SysAllocString(reinterpret_cast<const OLECHAR*>(u"7"));
  adbtest::SetMethodAnswer(AcpArrayMethod::FindID, text);
  adbtest::SetMethodAnswer(AcpArrayMethod::FindValue, text);
  adbtest::SetMethodAnswer(AcpArrayMethod::Length, text);
  VariantClear(&text);
  EXPECT_EQ(AcArrayFindID(record_, a.c_str(), &key), -1);
  double value = 1;
  EXPECT_EQ(AcArrayFindValue(record_, a.c_str(), &value), -1);
  EXPECT_EQ(AcArrayLength(record_, a.c_str()), 0);
  adbtest::ClearMethodAnswers();

  // A database error (no such ID) reads as missing.
  double v = -3;
  EXPECT_FALSE(AcArrayValueAtR(record_, a.c_str(), &key, &v));
  EXPECT_EQ(v, -3);
  adbtest::FailMethod(AcpArrayMethod::Length, E_FAIL);
  EXPECT_EQ(AcArrayLength(record_, a.c_str()), 0);
}

TEST_F(ArrayTest, TextReadsFollowTheCopyRule) {
  std::string a = "aic*" + std::string(kAttrA);
  int key = 1;
  AcArrayAppend(record_, a.c_str(), &key, "abcdefghi");
  EXPECT_EQ(AcArrayValueAtC(record_, a.c_str(), &key, nullptr, 0), 9);
  EXPECT_EQ(AcArrayValueAtLocationC(record_, a.c_str(), 0, nullptr, 0), 9);
  char buffer[8];
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(AcArrayValueAtC(record_, a.c_str(), &key, buffer, 5), 4);
  EXPECT_STREQ(buffer, "abcd");
  EXPECT_EQ(buffer[5], '#');
  std::memset(buffer, '#', sizeof buffer);
  EXPECT_EQ(AcArrayValueAtLocationC(record_, a.c_str(), 0, buffer, 0), 0);
  EXPECT_EQ(buffer[0], '#');
  // Text IDs.
  std::string t = "acr*" + std::string(kAttrB);
  double r = 1;
  AcArrayAppend(record_, t.c_str(), "alpha", &r);
  EXPECT_EQ(AcArrayIDAtLocationC(record_, t.c_str(), 0, buffer, 3), 2);
  EXPECT_STREQ(buffer, "al");
}

TEST_F(ArrayTest, EveryRefReadIsANewHandle) {
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  std::string a = "aff*" + std::string(kAttrA);
  AcArrayAppend(record_, a.c_str(), target, target);
  long refs = adbtest::RefCount(Db(target));
  AcRecord* got[4] = {AcArrayValueAtRef(record_, a.c_str(), target), AcArrayValueAtRef(record_, a.c_str(), target),
                      AcArrayValueAtLocationRef(record_, a.c_str(), 0), AcArrayIDAtLocationRef(record_, a.c_str(), 0)};
  for (AcRecord* g : got) {
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(Db(g), Db(target));
  }
  EXPECT_NE(got[0], got[1]);
  EXPECT_EQ(adbtest::RefCount(Db(target)), refs + 4);
  for (AcRecord* g : got) AcRelease(g);
  EXPECT_EQ(adbtest::RefCount(Db(target)), refs);
  AcRelease(target);
}

// A text that cannot be made (a text key or value, either text of the path): the
// function calls nothing and answers as for a missing value, or has no effect; it
// never lets the failure out. Only a Ref read may raise, from wrapping the record
// it read, after its call. Each row fails the first, second, ... BSTR allocation
// until the call answers as when nothing fails.
TEST_F(ArrayTest, ATextThatCannotBeMadeAnswersAsMissing) {
  const std::string ints = Addr("aii"), bools = Addr("abb", kAttrB), texts = Addr("acc", kAttrC),
                    refs = Addr("aff", kAttrD), reals = Addr("arr", kAttrE), label = Addr("c", kAttrF);
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  const std::string targetGuid = AcGuid(target);
  // Each array is keyed by the type of its values.
  const int i5 = 5, i42 = 42;
  const bool yes = true;
  const double r05 = 0.5, r25 = 2.5;
  AcArrayAppend(record_, ints.c_str(), &i5, &i42);
  AcArrayAppend(record_, bools.c_str(), &yes, &yes);
  AcArrayAppend(record_, reals.c_str(), &r05, &r25);
  AcArrayAppend(record_, refs.c_str(), target, target);
  AcSetVal(record_, label.c_str(), "before");

  // What the writes change: the text array, laid anew before each, and the label.
  auto layTexts = [&] {
    AcArrayClear(record_, texts.c_str(), 1);
    AcArrayAppend(record_, texts.c_str(), "k", "v");
  };
  layTexts();
  auto textsNow = [&] {
    int n = AcArrayLength(record_, texts.c_str());
    std::string out = std::to_string(n);
    for (int at = 0; at < n; ++at) {
      char id[8] = "", value[8] = "";
      AcArrayIDAtLocationC(record_, texts.c_str(), at, id, 8);
      AcArrayValueAtLocationC(record_, texts.c_str(), at, value, 8);
      out += std::string(" ") + id + "=" + value;
    }
    return out;
  };
  auto labelNow = [&] {
    char b[8] = "";
    AcGetValC(record_, label.c_str(), b, 8);
    return std::string(b);
  };
  auto handle = [](AcRecord* h) {
    std::string guid = h ? AcGuid(h) : "null";
    AcRelease(h);
    return guid;
  };
  // A read's answer with its out value, which the read may have written.
  int iv;
  bool bv;
  double rv;
  char cv[8];
  auto Said = [](bool ok, auto v) { return std::to_string(ok) + " " + std::to_string(v); };
  auto Int = [&](bool ok) { return Said(ok, iv); };
  auto Bool = [&](bool ok) { return Said(ok, bv); };
  auto Real = [&](bool ok) { return Said(ok, rv); };
  auto Text = [&](int n) { return std::to_string(n) + " " + cv; };
  struct Row {
    const char* what;
    int texts;                          // made by the function before its call: text arguments, then the path's two
    std::function<void()> lay;          // before each run, without failures (null: nothing)
    std::function<void()> call;         // the call; a read sets got to what it answered
    std::function<std::string()> look;  // after a write, without failures: what it changed (null for a read)
    std::string answered, missing;
  };
  const std::string okR = Said(true, 2.5), missR = Said(false, -7.0);
  std::string got;
  const Row rows[] = {
      {"ValueAtI", 2, nullptr, [&] { got = Int(AcArrayValueAtI(record_, ints.c_str(), &i5, &iv)); }, nullptr, "1 42",
       "0 -7"},
      {"ValueAtB", 2, nullptr, [&] { got = Bool(AcArrayValueAtB(record_, bools.c_str(), &yes, &bv)); }, nullptr, "1 1",
       "0 0"},
      {"ValueAtR", 2, nullptr, [&] { got = Real(AcArrayValueAtR(record_, reals.c_str(), &r05, &rv)); }, nullptr, okR,
       missR},
      {"ValueAtC", 3, nullptr, [&] { got = Text(AcArrayValueAtC(record_, texts.c_str(), "k", cv, 8)); }, nullptr, "1 v",
       "0 keep"},
      {"ValueAtRef", 2, nullptr, [&] { got = handle(AcArrayValueAtRef(record_, refs.c_str(), target)); }, nullptr,
       targetGuid, "null"},
      {"ValueAtLocationI", 2, nullptr, [&] { got = Int(AcArrayValueAtLocationI(record_, ints.c_str(), 0, &iv)); },
       nullptr, "1 42", "0 -7"},
      {"ValueAtLocationB", 2, nullptr, [&] { got = Bool(AcArrayValueAtLocationB(record_, bools.c_str(), 0, &bv)); },
       nullptr, "1 1", "0 0"},
      {"ValueAtLocationR", 2, nullptr, [&] { got = Real(AcArrayValueAtLocationR(record_, reals.c_str(), 0, &rv)); },
       nullptr, okR, missR},
      {"ValueAtLocationC", 2, nullptr, [&] { got = Text(AcArrayValueAtLocationC(record_, texts.c_str(), 0, cv, 8)); },
       nullptr, "1 v", "0 keep"},
      {"ValueAtLocationRef", 2, nullptr, [&] { got = handle(AcArrayValueAtLocationRef(record_, refs.c_str(), 0)); },
       nullptr, targetGuid, "null"},
      {"IDAtLocationI", 2, nullptr, [&] { got = Int(AcArrayIDAtLocationI(record_, ints.c_str(), 0, &iv)); }, nullptr,
       "1 5", "0 -7"},
      {"IDAtLocationB", 2, nullptr, [&] { got = Bool(AcArrayIDAtLocationB(record_, bools.c_str(), 0, &bv)); }, nullptr,
       "1 1", "0 0"},
      {"IDAtLocationR", 2, nullptr, [&] { got = Real(AcArrayIDAtLocationR(record_, reals.c_str(), 0, &rv)); }, nullptr,
       Said(true, 0.5), missR},
      {"IDAtLocationC", 2, nullptr, [&] { got = Text(AcArrayIDAtLocationC(record_, texts.c_str(), 0, cv, 8)); },
       nullptr, "1 k", "0 keep"},
      {"IDAtLocationRef", 2, nullptr, [&] { got = handle(AcArrayIDAtLocationRef(record_, refs.c_str(), 0)); }, nullptr,
       targetGuid, "null"},
      {"Length", 2, nullptr, [&] { got = std::to_string(AcArrayLength(record_, texts.c_str())); }, nullptr, "1", "0"},
      {"FindID", 3, nullptr, [&] { got = std::to_string(AcArrayFindID(record_, texts.c_str(), "k")); }, nullptr, "0",
       "-1"},
      {"FindValue", 3, nullptr, [&] { got = std::to_string(AcArrayFindValue(record_, texts.c_str(), "v")); }, nullptr,
       "0", "-1"},
      {"Append", 4, layTexts, [&] { AcArrayAppend(record_, texts.c_str(), "k2", "v2"); }, textsNow, "2 k=v k2=v2",
       "1 k=v"},
      {"InsertBeforeLocation", 4, layTexts, [&] { AcArrayInsertBeforeLocation(record_, texts.c_str(), 0, "k0", "v0"); },
       textsNow, "2 k0=v0 k=v", "1 k=v"},
      {"SetValueAt", 4, layTexts, [&] { AcArraySetValueAt(record_, texts.c_str(), "k", "w"); }, textsNow, "1 k=w",
       "1 k=v"},
      {"SetValueAtLocation", 3, layTexts, [&] { AcArraySetValueAtLocation(record_, texts.c_str(), 0, "w"); }, textsNow,
       "1 k=w", "1 k=v"},
      {"RemoveAtLocation", 2, layTexts, [&] { AcArrayRemoveAtLocation(record_, texts.c_str(), 0); }, textsNow, "0",
       "1 k=v"},
      {"RemoveAt", 3, layTexts, [&] { AcArrayRemoveAt(record_, texts.c_str(), "k"); }, textsNow, "0", "1 k=v"},
      {"SetID", 3, layTexts, [&] { AcArraySetID(record_, texts.c_str(), 0, "j"); }, textsNow, "1 j=v", "1 k=v"},
      {"Clear", 2, layTexts, [&] { AcArrayClear(record_, texts.c_str(), 1); }, textsNow, "0", "1 k=v"},
      // The scalar write keeps the same rule: it writes nothing, not an empty value.
      {"AcSetVal text", 1, [&] { AcSetVal(record_, label.c_str(), "before"); },
       [&] { AcSetVal(record_, label.c_str(), "after"); }, labelNow, "after", "before"},
  };
  for (const Row& row : rows) {
    for (int after = 0;; ++after) {
      SCOPED_TRACE(std::string(row.what) + ", texts fail after " + std::to_string(after));
      ASSERT_LT(after, 16) << "never answered as when nothing fails";
      if (row.lay) row.lay();
      iv = -7;
      bv = false;
      rv = -7;
      std::strcpy(cv, "keep");
      const long bstrs = ComLiveBstrCount();
      got.clear();
      bool raised = false;
      ComFailBstrAllocationsAfter(after);
      try {
        row.call();
      } catch (const _com_error& e) {
        EXPECT_EQ(e.Error(), E_OUTOFMEMORY);
        raised = true;
      } catch (...) {
        ADD_FAILURE() << "an exception other than the COM error escaped";
        raised = true;
      }
      ComFailBstrAllocationsAfter(-1);
      acptest::TakeErrorDescription();
      EXPECT_EQ(ComLiveBstrCount(), bstrs);
      if (row.look) got = row.look();
      if (raised) {
        // Only from wrapping the record a Ref read answered, after every text of its own.
        EXPECT_EQ(row.answered, targetGuid) << "raised";
        EXPECT_GE(after, row.texts) << "raised";
        continue;
      }
      if (got == row.answered) {
        EXPECT_GE(after, row.texts) << "answered although a text of its own could not be made";
        break;
      }
      EXPECT_EQ(got, row.missing);
    }
  }
  AcRelease(target);
}

}  // namespace
