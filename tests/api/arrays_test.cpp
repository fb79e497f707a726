// Keyed-array access.
#include <cstring>
#include <string>
#include <vector>

#include "api_test_util.h"
#include "core/array_methods.h"

using namespace apitest;
using adbtest::Iface;

namespace {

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

}  // namespace
