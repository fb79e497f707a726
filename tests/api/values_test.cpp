// Attribute address strings and single-value access.
#include <cstring>
#include <memory>
#include <string>

#include "api_test_util.h"

using namespace apitest;
using adbtest::Iface;

namespace {

// An exact-size heap copy of a text, so that a read past its terminator is caught
// by the address sanitizer.
struct Exact {
  std::unique_ptr<char[]> p;
  explicit Exact(const char* s) {
    if (!s) return;
    size_t n = std::strlen(s) + 1;
    p.reset(new char[n]);
    std::memcpy(p.get(), s, n);
  }
  const char* get() const { return p.get(); }
};

class ValueTest : public ApiTest {
 protected:
  // The attribute text of the last value read (slot 10) as sent.
  std::string LastReadAttribute() {
    auto calls = Logged(Iface::Record, 10);
    return calls.empty() ? "<no call>" : calls.back().texts.at(0);
  }
  std::string LastWriteAttribute() {
    auto calls = Logged(Iface::Record, 12);
    return calls.empty() ? "<no call>" : calls.back().texts.at(0);
  }
  adbtest::Value LastWritten() {
    auto calls = Logged(Iface::Record, 12);
    return calls.empty() ? adbtest::Value{} : calls.back().value;
  }
};

// Where the GUID starts: after the first star among the first four characters,
// else at the sixth; short or malformed addresses give an empty GUID and are never
// read past their end.
TEST_F(ValueTest, AddressStringsFindTheGuid) {
  const std::string g = kAttrA;
  struct Row {
    const char* address;
    std::string guid;
  };
  std::string a1 = "r*" + g, a2 = "air*" + g, a3 = "*" + g, a4 = "rrrrX" + g, a5 = "ab*" + g, a6 = "abcd*" + g;
  const Row rows[] = {
      {a1.c_str(), g},  {a2.c_str(), g}, {a3.c_str(), g}, {a4.c_str(), g}, {a5.c_str(), g},
      {a6.c_str(), g},  // star as fifth character: taken as the star
      {nullptr, ""},    {"", ""},         {"r", ""},        {"r*", ""},       {"abcd", ""},
      {"abcde", ""},    {"abcdef", "f"},
  };
  for (const Row& row : rows) {
    Exact address(row.address);
    adbtest::ClearCalls();
    double v = 0;
    AcGetValR(record_, address.get(), &v);
    EXPECT_EQ(LastReadAttribute(), row.guid) << (row.address ? row.address : "(null)");
    double one = 1;
    AcSetVal(record_, address.get(), &one);
    EXPECT_EQ(LastWriteAttribute(), row.guid) << (row.address ? row.address : "(null)");
  }
}

// Each letter writes its VARIANT type, and only the matching read answers it.
TEST_F(ValueTest, EveryLetterRoundTripsAndOtherReadsRefuse) {
  AcRecord* other = AcTopCreateRecord(top_, kBlockClass);
  int i = 42;
  double r = 2.5;
  bool b = true;
  const char* c = "text";
  struct Row {
    char letter;
    const void* value;
    VARTYPE vt;
  } rows[] = {{'i', &i, VT_I4}, {'r', &r, VT_R8}, {'b', &b, VT_BOOL}, {'c', c, VT_BSTR}, {'f', other, VT_DISPATCH}};
  for (const Row& row : rows) {
    std::string a = Addr(std::string(1, row.letter));
    adbtest::ClearCalls();
    AcSetVal(record_, a.c_str(), row.value);
    EXPECT_EQ(LastWritten().vt, row.vt) << row.letter;

    int gi = -1;
    double gr = -1;
    bool gb = false;
    char gc[16] = "untouched";
    bool okI = AcGetValI(record_, a.c_str(), &gi);
    bool okR = AcGetValR(record_, a.c_str(), &gr);
    bool okB = AcGetValB(record_, a.c_str(), &gb);
    int nC = AcGetValC(record_, a.c_str(), gc, sizeof gc);
    AcRecord* ref = AcGetValRef(record_, a.c_str());
    EXPECT_EQ(okI, row.letter == 'i') << row.letter;
    EXPECT_EQ(gi, okI ? 42 : -1) << row.letter;
    EXPECT_EQ(okR, row.letter == 'r') << row.letter;
    EXPECT_EQ(gr, okR ? 2.5 : -1) << row.letter;
    EXPECT_EQ(okB, row.letter == 'b') << row.letter;
    EXPECT_EQ(gb, okB) << row.letter;
    EXPECT_EQ(nC, row.letter == 'c' ? 4 : 0) << row.letter;
    EXPECT_STREQ(gc, row.letter == 'c' ? "text" : "untouched") << row.letter;
    EXPECT_EQ(ref != nullptr, row.letter == 'f') << row.letter;
    if (ref) {
      EXPECT_STREQ(AcGuid(ref), AcGuid(other));
    }
    AcRelease(ref);
  }
  AcRelease(other);
}

TEST_F(ValueTest, BooleanByteIsSentUnchangedAndReadAsOneOrZero) {
  std::string a = Addr("b");
  for (unsigned char byte : {0, 1, 2, 255}) {
    adbtest::ClearCalls();
    AcSetVal(record_, a.c_str(), &byte);
    EXPECT_EQ(LastWritten().vt, VT_BOOL);
    EXPECT_EQ(LastWritten().i & 0xff, byte);
    unsigned char out = 77;
    ASSERT_TRUE(AcGetValB(record_, a.c_str(), reinterpret_cast<bool*>(&out)));
    EXPECT_EQ(out, byte != 0 ? 1 : 0);
  }
  // A true stored by someone else as -1 reads as 1.
  VARIANT t;
  VariantInit(&t);
  t.vt = VT_BOOL;
  t.boolVal = VARIANT_TRUE;
  adbtest::SetStoredValue(Db(record_), kAttrA, t);
  unsigned char out = 77;
  ASSERT_TRUE(AcGetValB(record_, a.c_str(), reinterpret_cast<bool*>(&out)));
  EXPECT_EQ(out, 1);
}

// A null value, an unknown letter, and a letter f with something that is not a
// record handle all clear the attribute.
TEST_F(ValueTest, EmptyWritesClear) {
  double r = 3.0;
  struct Row {
    std::string address;
    const void* value;
    VARTYPE sent;
  } rows[] = {
      {Addr("r"), nullptr, VT_EMPTY},
      {Addr("x"), &r, VT_EMPTY},
      {Addr(" "), &r, VT_EMPTY},
      {Addr("f"), top_, VT_DISPATCH},
      {Addr("f"), nullptr, VT_EMPTY},
  };
  for (const Row& row : rows) {
    AcSetVal(record_, Addr("r").c_str(), &r);
    adbtest::ClearCalls();
    AcSetVal(record_, row.address.c_str(), row.value);
    adbtest::Value sent = LastWritten();
    EXPECT_EQ(sent.vt, row.sent) << row.address;
    if (sent.vt == VT_DISPATCH) {
      EXPECT_TRUE(sent.null);
    }
    VARIANT stored;
    EXPECT_FALSE(adbtest::StoredValue(Db(record_), kAttrA, &stored)) << row.address;
    VariantClear(&stored);
  }
}

// The copy rule: null buffer asks the length; otherwise at most length - 1
// characters and a NUL; a length below 1 writes nothing.
TEST_F(ValueTest, TextCopiesAtEveryBufferLength) {
  const char* nine = "abcdefghi";
  AcSetVal(record_, Addr("c").c_str(), nine);
  struct Row {
    bool nullBuffer;
    int length;
    int answer;
    const char* text;  // what the buffer holds after (null: untouched)
  } rows[] = {
      {true, 0, 9, nullptr},  {true, 50, 9, nullptr}, {false, -1, 0, nullptr}, {false, 0, 0, nullptr},
      {false, 1, 0, ""},      {false, 5, 4, "abcd"},  {false, 9, 8, "abcdefgh"}, {false, 10, 9, "abcdefghi"},
      {false, 20, 9, "abcdefghi"},
  };
  for (const Row& row : rows) {
    char buffer[32];
    std::memset(buffer, '#', sizeof buffer);
    int n = AcGetValC(record_, Addr("c").c_str(), row.nullBuffer ? nullptr : buffer, row.length);
    EXPECT_EQ(n, row.answer) << row.length;
    if (row.text) {
      EXPECT_STREQ(buffer, row.text) << row.length;
      size_t used = std::strlen(row.text) + 1;
      for (size_t k = used; k < sizeof buffer; ++k) ASSERT_EQ(buffer[k], '#') << "written past the copy";
    } else {
      for (char ch : buffer) ASSERT_EQ(ch, '#') << "buffer touched at length " << row.length;
    }
  }
  // Not text: 0, untouched.
  double r = 1;
  AcSetVal(record_, Addr("r").c_str(), &r);
  char buffer[8] = "keep";
  EXPECT_EQ(AcGetValC(record_, Addr("c").c_str(), buffer, 8), 0);
  EXPECT_EQ(AcGetValC(record_, Addr("c").c_str(), nullptr, 0), 0);
  EXPECT_STREQ(buffer, "keep");
  // An empty text.
  AcSetVal(record_, Addr("c").c_str(), "");
  buffer[0] = 'x';
  EXPECT_EQ(AcGetValC(record_, Addr("c").c_str(), buffer, 8), 0);
  EXPECT_STREQ(buffer, "");
}

TEST_F(ValueTest, DatabaseErrorsReadAsMissing) {
  double r = 4;
  AcSetVal(record_, Addr("r").c_str(), &r);
  adbtest::FailSlot(Iface::Record, 10, E_FAIL);
  double out = -1;
  EXPECT_FALSE(AcGetValR(record_, Addr("r").c_str(), &out));
  EXPECT_EQ(out, -1);
  adbtest::FailSlot(Iface::Record, 12, E_FAIL);
  AcSetVal(record_, Addr("r").c_str(), &r);  // swallowed
}

TEST_F(ValueTest, AuxiliaryTextIsFreed) {
  adbtest::SetUnitText(kAttrA, "kg/hr");
  double r = 4, out = 0;
  AcSetVal(record_, Addr("r").c_str(), &r);
  for (int k = 0; k < 3; ++k) EXPECT_TRUE(AcGetValR(record_, Addr("r").c_str(), &out));
}

TEST_F(ValueTest, EveryReferenceReadIsANewHandleWithItsOwnReference) {
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  AcSetVal(record_, Addr("f").c_str(), target);
  long refs = adbtest::RefCount(Db(target));
  AcRecord* r1 = AcGetValRef(record_, Addr("f").c_str());
  AcRecord* r2 = AcGetValRef(record_, Addr("f").c_str());
  ASSERT_NE(r1, nullptr);
  ASSERT_NE(r2, nullptr);
  EXPECT_NE(r1, r2);
  EXPECT_EQ(Db(r1), Db(target));
  EXPECT_EQ(adbtest::RefCount(Db(target)), refs + 2);
  AcRelease(r1);
  EXPECT_EQ(adbtest::RefCount(Db(target)), refs + 1);
  AcRelease(r2);
  EXPECT_EQ(adbtest::RefCount(Db(target)), refs);
  // A reference to a deleted record reads as none.
  AcDelete(target);
  EXPECT_EQ(AcGetValRef(record_, Addr("f").c_str()), nullptr);
  AcRelease(target);
}

// A record read through a reference that another thread deletes before the read
// has wrapped it gives no GUID: it reads as no record, in the single read and in
// the keyed-array reads alike. Any other failure of the GUID still raises.
TEST_F(ValueTest, ARecordDeletedWhileItIsWrappedReadsAsNone) {
  AcRecord* target = AcTopCreateRecord(top_, kBlockClass);
  AcSetVal(record_, Addr("f").c_str(), target);
  const std::string array = Addr("a f", kAttrB);
  AcArrayAppend(record_, array.c_str(), nullptr, target);
  const int key = 3;
  const std::string byKey = Addr("aif", "0c6e2b8d-4f1a-4e97-b3d5-8a2c9e7f1b34");
  AcArrayAppend(record_, byKey.c_str(), &key, target);
  const std::string asKey = Addr("afi", "7e3a9c1f-2b6d-4a58-9e07-c4d1b8f3a265");
  AcArrayAppend(record_, asKey.c_str(), target, &key);
  struct Row {
    const char* label;
    std::function<AcRecord*()> read;
  };
  const Row rows[] = {
      {"AcGetValRef", [&] { return AcGetValRef(record_, Addr("f").c_str()); }},
      {"AcArrayValueAtLocationRef", [&] { return AcArrayValueAtLocationRef(record_, array.c_str(), 0); }},
      {"AcArrayValueAtRef", [&] { return AcArrayValueAtRef(record_, byKey.c_str(), &key); }},
      {"AcArrayIDAtLocationRef", [&] { return AcArrayIDAtLocationRef(record_, asKey.c_str(), 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    AcRecord* read = row.read();
    ASSERT_NE(read, nullptr);
    AcRelease(read);
    adbtest::FailSlot(adbtest::Iface::Record, 15, adbtest::ADB_E_RECORD_DELETED, "deleted", 1);
    AcRecord* gone = reinterpret_cast<AcRecord*>(1);
    EXPECT_NO_THROW(gone = row.read());
    EXPECT_EQ(gone, nullptr);
    adbtest::FailSlot(adbtest::Iface::Record, 15, E_FAIL, "refused", 1);
    EXPECT_THROW(row.read(), _com_error);
    adbtest::ClearFailures();
  }
  AcRelease(target);
}

}  // namespace
