// The Fortran-callable layer called as a Fortran caller calls it: texts without a
// terminator in buffers of exactly their length, hidden lengths after the explicit
// arguments, and the extra argument where a key or value is not text.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "api/fortran/acp_fortran.h"
#include "api_test_util.h"
#include "core/array_methods.h"

using namespace apitest;
using adbtest::Iface;

namespace {

// A Fortran character variable: exactly its length (none at all for an empty one),
// no terminator.
struct FText {
  // Owns a heap block of exactly n bytes with no room for a terminator, so a callee that reads
  // beyond the hidden length leaves the allocation. For an empty text, new char[0] still gives a
  // distinct pointer, but none of its bytes may be read.
  std::unique_ptr<char[]> p;
  // The character count that is passed as the hidden length. Tests pass it directly where a
  // function takes a size, and through len() where it takes a trailing AfSlot.
  size_t n;
  // Copies the bytes of s, including any embedded NUL or trailing blanks, so that a test controls
  // exactly what the callee sees up to the hidden length.
  explicit FText(const std::string& s) : p(new char[s.size()]), n(s.size()) {
    std::memcpy(p.get(), s.data(), s.size());
  }
  const char* get() const { return p.get(); }
  // Returns the length as an AfSlot, the type of the trailing positions that may hold either a
  // hidden length or the extra argument.
  AfSlot len() const { return n; }
};

// Fixture for calls made the Fortran way. It reuses the record_, top_ and manager_ objects from
// ApiTest, turns the record into a handle variable, and logs database calls by interface and slot
// through the adbtest helpers.
class FortranCallableTest : public ApiTest {
 protected:
  void SetUp() override {
    ApiTest::SetUp();
    // A Fortran handle variable holds the record pointer's bits. Functions take its address
    // (&rec_), so they can check the handle without changing the variable.
    rec_ = reinterpret_cast<AfHandle>(record_);
    // No missing values that match the values used below.
    int32_t mi = 123456;
    double mr = 1.25e300;
    // Must run before any write. With 123456 and 1.25e300 as the missing values, none of the
    // values written in these tests is turned into an empty write. Tests that need other missing
    // values call AFSETMISSING again themselves.
    AFSETMISSING(&mi, &mr);
  }
  // The extra argument is the address of a zeroed int64_t. It fills the trailing position that
  // Fortran callers pass when a key or value is not text, and which no hidden length occupies.
  AfSlot Extra() { return reinterpret_cast<AfSlot>(&extra_); }
  // Slot 14 on the Record interface logs array-method calls. A default Call with no args is
  // returned when none was logged, so a following args.at() throws out_of_range and the test fails
  // instead of reading past the vector.
  adbtest::Call LastArrayCall() {
    // Logged returns every logged call for that interface and slot since the last ClearCalls,
    // oldest first, so back() is the most recent one.
    auto calls = Logged(Iface::Record, 14);
    return calls.empty() ? adbtest::Call{} : calls.back();
  }

  AfHandle rec_ = 0;
  // Stays 0 for the whole test. The functions under test only need its address to sit in the right
  // position.
  int64_t extra_ = 0;
};

// The same attribute is named three ways: bare, padded with trailing blanks, and with a NUL
// followed by junk. Each write must reach slot 12 with the attribute g alone, and a read of that
// attribute must give back 3.5.
TEST_F(FortranCallableTest, TextInputsAreCutAtNulAndTrimmed) {
  std::string g = kAttrA;
  // std::string(const char*, 5) keeps the embedded NUL. The bytes "\0zz  " therefore sit inside
  // the hidden length and must be ignored from the NUL on.
  FText plain("r*" + g), padded("r*" + g + "      "), nul("r*" + g + std::string("\0zz  ", 5));
  double v = 3.5;
  for (const FText* a : {&plain, &padded, &nul}) {
    // Clears the call log on each pass, so the size check below counts only this address form's
    // write.
    adbtest::ClearCalls();
    // Letter r has no text value, so the trailing order is the extra argument first and then the
    // address length.
    AFSETVAL(&rec_, a->get(), &v, Extra(), a->len());
    auto calls = Logged(Iface::Record, 12);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].texts.at(0), g);
    double out = 0;
    // AFGETVALR takes no extra argument. Its only hidden length is the address length, passed here
    // as the raw size.
    EXPECT_EQ(AFGETVALR(&rec_, a->get(), &out, a->n), 1);
    EXPECT_EQ(out, 3.5);
  }
  // Lengths of 0 and 1 read nothing beyond them.
  FText empty(""), one("r");
  double out = 4;
  // The empty variable's pointer addresses no bytes. A return of 0 together with an unchanged out
  // shows nothing was looked up.
  EXPECT_EQ(AFGETVALR(&rec_, empty.get(), &out, 0), 0);
  // A length of 1 covers "r" but never reaches a star, so the address names nothing and out keeps
  // its sentinel value 4.
  EXPECT_EQ(AFGETVALR(&rec_, one.get(), &out, 1), 0);
  EXPECT_EQ(out, 4);
}

// Letter c: the address's length is the first trailing position, the value's the
// second; any other letter: the extra argument first.
TEST_F(FortranCallableTest, SetValFindsItsLengthsByTheLetter) {
  // Letter c means both trailing positions are hidden lengths: the address length (with three
  // blanks) first, then the value length of 7.
  FText ac("c*" + std::string(kAttrA) + "   "), value("text   ");
  AFSETVAL(&rec_, ac.get(), value.get(), ac.len(), value.len());
  char out[10];
  // The stored value is "text", with trailing blanks cut on write. The answer is therefore 4, and
  // the 10-byte variable is filled with the four letters followed by six blanks.
  EXPECT_EQ(AFGETVALC(&rec_, ac.get(), out, ac.n, sizeof out), 4);
  EXPECT_EQ(std::string(out, sizeof out), "text      ");

  FText ai("i*" + std::string(kAttrA));
  int32_t i = -5;
  // With letter i, the extra argument comes before the address length, the same as with r.
  AFSETVAL(&rec_, ai.get(), &i, Extra(), ai.len());
  int64_t gi = 0;
  // AFGETVALI writes a 64-bit integer even though an int32_t was written.
  EXPECT_EQ(AFGETVALI(&rec_, ai.get(), &gi, ai.n), 1);
  EXPECT_EQ(gi, -5) << "sign-extended to 64 bits";

  // Letters that write nothing, and a second character that is not a star.
  double r = 1;
  // "x*" has an unknown letter, "rr*" has a second character that is not a star, and " *" has a
  // blank letter. None of the three may log a slot-12 write.
  for (const char* bad : {"x*", "rr*", " *"}) {
    FText a(std::string(bad) + kAttrA);
    adbtest::ClearCalls();
    AFSETVAL(&rec_, a.get(), &r, Extra(), a.len());
    EXPECT_TRUE(Logged(Iface::Record, 12).empty()) << bad;
  }
}

TEST_F(FortranCallableTest, MissingValuesBecomeEmptyWrites) {
  // Replaces the fixture's missing values for this test, so that -999 and -1.0 count as missing.
  int32_t mi = -999;
  double mr = -1.0;
  AFSETMISSING(&mi, &mr);
  FText ai("i*" + std::string(kAttrA)), ar("r*" + std::string(kAttrB));
  struct Row {
    const FText* address;
    const void* value;
    VARTYPE sent;
  };
  // -998 differs from the missing integer by one and must still be sent as I4.
  int32_t iMissing = -999, iOther = -998;
  // rOther differs from -1.0 only in the seventh decimal. Seeing it sent as R8 shows that the
  // comparison is exact, with no tolerance. A NaN value compares unequal to -1.0 and is sent as
  // R8.
  double rMissing = -1.0, rOther = -1.0000001, nan = std::nan("");
  // Each row pairs an address, a value, and the variant type the write must carry. VT_EMPTY means
  // the value matched the missing value and was sent as an empty write.
  const Row rows[] = {{&ai, &iMissing, VT_EMPTY}, {&ai, &iOther, VT_I4},   {&ar, &rMissing, VT_EMPTY},
                      {&ar, &rOther, VT_R8},      {&ar, &nan, VT_R8}};
  for (const Row& row : rows) {
    adbtest::ClearCalls();
    AFSETVAL(&rec_, row.address->get(), row.value, Extra(), row.address->len());
    auto calls = Logged(Iface::Record, 12);
    ASSERT_EQ(calls.size(), 1u);
    // The logged call's value.vt is the variant type that reached the database for this row.
    EXPECT_EQ(calls[0].value.vt, row.sent);
  }
  // A NaN missing real never equals anything.
  double nanMissing = std::nan("");
  // With a NaN missing real, no real can compare equal to it, not even a NaN value.
  AFSETMISSING(&mi, &nanMissing);
  adbtest::ClearCalls();
  AFSETVAL(&rec_, ar.get(), &nan, Extra(), ar.len());
  // at(0) throws, and so fails the test, if the write was not logged at all.
  EXPECT_EQ(Logged(Iface::Record, 12).at(0).value.vt, VT_R8);
}

TEST_F(FortranCallableTest, TextOutputsAreBlankPadded) {
  FText ac("c*" + std::string(kAttrA));
  // Stores "abcd" through the C interface, so the reads below see four characters whatever the
  // Fortran write path does.
  AcSetVal(record_, (std::string("c*") + kAttrA).c_str(), "abcd");
  struct Row {
    size_t length;
    int64_t answer;
    std::string after;
  } rows[] = {{0, 4, "########"}, {1, 1, "a#######"}, {4, 4, "abcd####"}, {6, 4, "abcd  ##"}};
  for (const Row& row : rows) {
    char out[8];
    // The 8-byte buffer is refilled on each pass, so bytes the call must not touch show as '#'.
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(AFGETVALC(&rec_, ac.get(), out, ac.n, row.length), row.answer) << row.length;
    EXPECT_EQ(std::string(out, sizeof out), row.after) << row.length;
  }
  // Not text: blanks, 0.
  char out[6];
  std::memset(out, '#', sizeof out);
  FText ar("r*" + std::string(kAttrB));
  // A real read as text blanks the 4 requested bytes, answers 0, and leaves bytes 5 and 6 as '#'.
  EXPECT_EQ(AFGETVALC(&rec_, ar.get(), out, ar.n, 4), 0);
  EXPECT_EQ(std::string(out, 6), "    ##");

  char guid[40];
  AfHandle none = 0;
  // AFGUID takes the output first, then its length, then the handle variable. For a handle of 0,
  // all 40 bytes become blanks.
  AFGUID(guid, sizeof guid, &none);
  EXPECT_EQ(std::string(guid, 40), std::string(40, ' '));
  AFGUID(guid, sizeof guid, &rec_);
  // A GUID fills 36 characters. The remaining 4 bytes of the 40-byte variable are blanks.
  EXPECT_EQ(std::string(guid, 36), AcGuid(record_));
  EXPECT_EQ(std::string(guid + 36, 4), "    ");
}

// Functions whose key decides: the fourth character must be a star, another key
// letter makes no call (reads) or sends an empty key (writes).
TEST_F(FortranCallableTest, KeyDecidedFunctionsAndMalformedAddresses) {
  int32_t key = 3;
  // bad has its star at the third position instead of the fourth. axr has key letter x. anr has a
  // blank key letter.
  FText air("air*" + std::string(kAttrA)), bad("ai*" + std::string(kAttrA)), axr("axr*" + std::string(kAttrA)),
      anr("a r*" + std::string(kAttrA));
  double value = 2.5;
  // Appends key 3 with value 2.5, so a correct address would find the key at location 0 with that
  // value.
  AcArrayAppend(record_, (std::string("air*") + kAttrA).c_str(), &key, &value);

  adbtest::ClearCalls();
  int64_t iout = 9;
  double rout = 9;
  // Each of these calls has a malformed address or an unusable key letter. Finds answer -1, reads
  // answer 0, and writes do nothing.
  EXPECT_EQ(AFARRAYFINDID(&rec_, bad.get(), &key, Extra(), bad.len()), -1);
  EXPECT_EQ(AFARRAYFINDID(&rec_, axr.get(), &key, Extra(), axr.len()), -1);
  EXPECT_EQ(AFARRAYVALUEATR(&rec_, &rout, bad.get(), &key, Extra(), bad.len()), 0);
  EXPECT_EQ(AFARRAYVALUEATI(&rec_, &iout, axr.get(), &key, Extra(), axr.len()), 0);
  EXPECT_EQ(AFARRAYVALUEATREF(&rec_, anr.get(), &key, Extra(), anr.len()), 0);
  EXPECT_EQ(AFARRAYFINDVALUE(&rec_, bad.get(), &value, Extra(), bad.len()), -1);
  AFARRAYREMOVEAT(&rec_, bad.get(), &key, Extra(), bad.len());
  AFARRAYSETID(&rec_, bad.get(), &key, &key, Extra(), bad.len());
  AFARRAYSETVALUEATLOCATION(&rec_, bad.get(), &key, &value, Extra(), bad.len());
  // No call of any kind reached the array-method slot, and the read outputs still hold their
  // sentinel 9.
  EXPECT_TRUE(Logged(Iface::Record, 14).empty());
  EXPECT_EQ(iout, 9);
  EXPECT_EQ(rout, 9);

  // The key appended above is found at location 0, the first element.
  EXPECT_EQ(AFARRAYFINDID(&rec_, air.get(), &key, Extra(), air.len()), 0);
  EXPECT_EQ(AFARRAYVALUEATR(&rec_, &rout, air.get(), &key, Extra(), air.len()), 1);
  EXPECT_EQ(rout, 2.5);

  // Writes with a key letter that is not one of b, c, f, i, r send an empty key.
  adbtest::ClearCalls();
  // REMOVEAT sends the key as its first argument. With a blank key letter, that argument is empty.
  AFARRAYREMOVEAT(&rec_, anr.get(), &key, Extra(), anr.len());
  EXPECT_EQ(LastArrayCall().args.at(0).vt, VT_EMPTY);
  int32_t loc = 0;
  // SETID sends the location first and the key second, so it is argument 1 that is checked for the
  // key letter x.
  AFARRAYSETID(&rec_, axr.get(), &loc, &key, Extra(), axr.len());
  EXPECT_EQ(LastArrayCall().args.at(1).vt, VT_EMPTY);
  FText aix("aix*" + std::string(kAttrA));
  // Here the key letter is i and the third letter, the value's, is x. SETVALUEATLOCATION sends the
  // location and then the value, and it is the value, argument 1, that goes out empty.
  AFARRAYSETVALUEATLOCATION(&rec_, aix.get(), &loc, &value, Extra(), aix.len());
  EXPECT_EQ(LastArrayCall().args.at(1).vt, VT_EMPTY);

  // Flags 0, 1 and 256 must send 0, 1 and 1. Because 256 & 0xff is 0, a sent 1 shows that a
  // nonzero flag becomes 1 rather than being cut to its low byte.
  for (auto [flag, sent] : {std::pair{0, 0}, {1, 1}, {256, 1}}) {
    int32_t f = flag;
    adbtest::ClearCalls();
    // AFARRAYCLEAR takes no extra argument. Its hidden length is the raw address size.
    AFARRAYCLEAR(&rec_, air.get(), &f, air.n);
    EXPECT_EQ(LastArrayCall().args.at(0).i & 0xff, sent) << flag;
  }
}

// The typed variants make no call when the key letter does not fit them; the
// generic forms pick the variant by the key letter.
TEST_F(FortranCallableTest, AppendVariantsAndGenericForms) {
  int32_t ikey = 4;
  double value = 1.5;
  FText aic("aic*" + std::string(kAttrA)), acr("acr*" + std::string(kAttrA)), air("air*" + std::string(kAttrA)),
      afr("afr*" + std::string(kAttrA)), anr("a r*" + std::string(kAttrA)), axr("axr*" + std::string(kAttrA));
  // The padding in "val  " and "k1 " must be trimmed, so a text key arrives as "k1".
  FText text("val  "), key("k1 ");
  // The record itself serves as a record key for the RECID and record-key rows.
  AfHandle other = reinterpret_cast<AfHandle>(record_);

  struct Row {
    const char* what;
    std::function<void()> call;
    const char* method;  // null: no call
    VARTYPE keySent, valueSent;
  } rows[] = {
      {"NUMID with key letter c", [&] { AFARRAYAPPENDNUMID(&rec_, acr.get(), &ikey, &value, Extra(), acr.len()); },
       nullptr, VT_EMPTY, VT_EMPTY},
      {"CHID with key letter i",
       [&] { AFARRAYAPPENDCHID(&rec_, air.get(), key.get(), &value, Extra(), air.len(), key.len()); }, nullptr,
       VT_EMPTY, VT_EMPTY},
      {"RECID with key letter i", [&] { AFARRAYAPPENDRECID(&rec_, air.get(), &other, &value, Extra(), air.len()); },
       nullptr, VT_EMPTY, VT_EMPTY},
      {"NOID with any key letter", [&] { AFARRAYAPPENDNOID(&rec_, air.get(), &value, Extra(), air.len()); },
       AcpArrayMethod::Append, VT_EMPTY, VT_R8},
      {"NUMID", [&] { AFARRAYAPPENDNUMID(&rec_, air.get(), &ikey, &value, Extra(), air.len()); },
       AcpArrayMethod::Append, VT_I4, VT_R8},
      {"NUMID text value",
       [&] { AFARRAYAPPENDNUMID(&rec_, aic.get(), &ikey, text.get(), aic.len(), text.len()); },
       AcpArrayMethod::Append, VT_I4, VT_BSTR},
      {"RECID", [&] { AFARRAYAPPENDRECID(&rec_, afr.get(), &other, &value, Extra(), afr.len()); },
       AcpArrayMethod::Append, VT_DISPATCH, VT_R8},
      {"CHID", [&] { AFARRAYAPPENDCHID(&rec_, acr.get(), key.get(), &value, Extra(), acr.len(), key.len()); },
       AcpArrayMethod::Append, VT_BSTR, VT_R8},
      {"SETVALUEATNUMID", [&] { AFARRAYSETVALUEATNUMID(&rec_, air.get(), &ikey, &value, Extra(), air.len()); },
       AcpArrayMethod::SetValueAt, VT_I4, VT_R8},
      {"SETVALUEATCHID",
       [&] { AFARRAYSETVALUEATCHID(&rec_, acr.get(), key.get(), &value, Extra(), acr.len(), key.len()); },
       AcpArrayMethod::SetValueAt, VT_BSTR, VT_R8},
      {"generic, blank key",
       [&] {
         // For the generic append, the key letter picks the variant. With a numeric or blank key,
         // the trailing order is: key extra, value slot, value extra, address length.
         AFARRAYAPPEND(&rec_, anr.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), anr.len());
       },
       AcpArrayMethod::Append, VT_EMPTY, VT_R8},
      {"generic, integer key",
       [&] {
         // Key letter i picks the integer-key variant, and the key goes out as I4.
         AFARRAYAPPEND(&rec_, air.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), air.len());
       },
       AcpArrayMethod::Append, VT_I4, VT_R8},
      {"generic, record key",
       [&] {
         // Key letter f picks the record-key variant, and the handle variable other goes out as a
         // DISPATCH.
         AFARRAYAPPEND(&rec_, afr.get(), &other, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), afr.len());
       },
       AcpArrayMethod::Append, VT_DISPATCH, VT_R8},
      {"generic, text key and text value",
       [&] {
         FText acc("acc*" + std::string(kAttrA));
         // With a text key and a text value, no extra arguments are passed. The three trailing
         // positions hold the address length, the key length and the value length, in that order.
         AFARRAYAPPEND(&rec_, acc.get(), key.get(), reinterpret_cast<AfSlot>(text.get()), acc.len(), key.len(),
                       text.len());
       },
       AcpArrayMethod::Append, VT_BSTR, VT_BSTR},
      {"generic, text key and real value",
       [&] {
         // With a text key and a real value, the value slot directly follows the key. The trailing
         // positions then hold the value's extra argument, the address length and the key length.
         AFARRAYAPPEND(&rec_, acr.get(), key.get(), reinterpret_cast<AfSlot>(&value), Extra(), acr.len(), key.len());
       },
       AcpArrayMethod::Append, VT_BSTR, VT_R8},
      {"generic, another key letter",
       [&] {
         // Key letter x matches no variant, so the generic append makes no call.
         AFARRAYAPPEND(&rec_, axr.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), axr.len());
       },
       nullptr, VT_EMPTY, VT_EMPTY},
      {"generic set-value, blank key",
       [&] {
         // Unlike the append, the generic set-value form makes no call for a blank key, because
         // setting a value needs a key.
         AFARRAYSETVALUEAT(&rec_, anr.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), anr.len());
       },
       nullptr, VT_EMPTY, VT_EMPTY},
      {"generic set-value, integer key",
       [&] {
         AFARRAYSETVALUEAT(&rec_, air.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), air.len());
       },
       AcpArrayMethod::SetValueAt, VT_I4, VT_R8},
  };
  // For each row, the log is cleared before the call, so at most this row's call is on slot 14
  // afterwards.
  for (const Row& row : rows) {
    adbtest::ClearCalls();
    row.call();
    auto calls = Logged(Iface::Record, 14);
    if (!row.method) {
      EXPECT_TRUE(calls.empty()) << row.what;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u) << row.what;
    // path.at(1) names the array method that was invoked, and path.at(0) names the attribute.
    EXPECT_EQ(calls[0].path.at(1).text, row.method) << row.what;
    ASSERT_EQ(calls[0].args.size(), 2u) << row.what;
    EXPECT_EQ(calls[0].args[0].vt, row.keySent) << row.what;
    EXPECT_EQ(calls[0].args[1].vt, row.valueSent) << row.what;
    // A text key must arrive trimmed: "k1 " becomes "k1".
    if (row.keySent == VT_BSTR) {
      EXPECT_EQ(calls[0].args[0].text, "k1") << row.what;
    }
  }
}

// Array writes compare reals with the missing real, never integers.
TEST_F(FortranCallableTest, ArrayWritesCompareOnlyReals) {
  int32_t mi = 7;
  double mr = -1.0;
  // The missing integer 7 is equal to the key below. Only the real -1.0 should turn a value into
  // an empty write.
  AFSETMISSING(&mi, &mr);
  int32_t key = 7;
  FText air("air*" + std::string(kAttrA)), aii("aii*" + std::string(kAttrA));
  adbtest::ClearCalls();
  // The key is 7, which equals the missing integer, and the value is -1.0, the missing real. The
  // key must go out as I4 and the value as empty.
  AFARRAYAPPENDNUMID(&rec_, air.get(), &key, &mr, Extra(), air.len());
  // Integer value letter: 7 equals the missing integer but is sent as I4 7, because only reals are
  // compared.
  AFARRAYAPPENDNUMID(&rec_, aii.get(), &key, &mi, Extra(), aii.len());
  auto calls = Logged(Iface::Record, 14);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].args[0].vt, VT_I4) << "keys are never compared";
  EXPECT_EQ(calls[0].args[1].vt, VT_EMPTY);
  EXPECT_EQ(calls[1].args[1].vt, VT_I4);
  EXPECT_EQ(calls[1].args[1].i, 7);
}

TEST_F(FortranCallableTest, HandlesAndResults) {
  AfHandle top = reinterpret_cast<AfHandle>(top_);
  AfHandle mgr = reinterpret_cast<AfHandle>(manager_);
  // A top handle gives back the same top as the C function does. A record handle gives 0.
  EXPECT_EQ(AFGETTOP(&top), reinterpret_cast<int64_t>(AcGetTop(top_)));
  EXPECT_EQ(AFGETTOP(&rec_), 0);
  FText name("flat   ");
  int32_t flag = 7;
  // The padded name "flat   " is passed with its full length of 7. Flag 7 reaches the manager's
  // slot 7 as 1, the value checked just below.
  int64_t opened = AFMGROPENDATABASE(&mgr, name.get(), &flag, name.n);
  ASSERT_NE(opened, 0);
  EXPECT_EQ(Logged(Iface::Manager, 7).at(0).value.i, 1);
  char conn[8];
  // The connection string is the trimmed name "flat", blank-padded to the variable's 8 bytes.
  AFTOPCONNECTIONSTRING(conn, sizeof conn, &opened);
  EXPECT_EQ(std::string(conn, 8), "flat    ");
  AFRELEASE(&opened);
  EXPECT_NE(opened, 0) << "the variable is left as it was";
  // Opening a database through a top handle instead of a manager handle answers 0.
  EXPECT_EQ(AFMGROPENDATABASE(&top, name.get(), &flag, name.n), 0);

  FText cls(std::string(kBlockClass) + "  ");
  // The class name is padded with two blanks and must reach Top slot 7 trimmed.
  int64_t r = AFTOPCREATERECORD(&top, cls.get(), cls.n);
  ASSERT_NE(r, 0);
  EXPECT_EQ(Logged(Iface::Top, 7).at(0).texts.at(0), kBlockClass);
  int64_t root = AFTOPTOPRECORD(&top);
  EXPECT_NE(root, 0);
  // AFDELETE removes the record but leaves the handle variable in place, so it is still released
  // afterwards.
  AFDELETE(&r);
  AFRELEASE(&r);
  AFRELEASE(&root);
  AfHandle none = 0;
  // A handle of 0 and a null variable pointer are both given to AFRELEASE. The test only requires
  // that these calls return.
  AFRELEASE(&none);
  AFRELEASE(nullptr);
}

// Every Fortran-callable function given a handle variable holding 0 or a handle of
// another kind answers as its C twin does for a bad handle (0, -1 for the finds,
// blanks for texts), leaves its outputs alone and reaches no database.
TEST_F(FortranCallableTest, BadHandlesAnswerWithoutACall) {
  FText ar("r*" + std::string(kAttrA)), ac("c*" + std::string(kAttrA)), air("air*" + std::string(kAttrA)),
      acc("acc*" + std::string(kAttrA)), name("flat"), cls(kBlockClass), key("k1");
  int32_t loc = 0, flag = 1, ikey = 3;
  double value = 2.5;
  // Used as the record-key argument in the RECID row, so that only the handle under test is bad.
  AfHandle good = rec_;
  // Outputs start at a sentinel that a bad handle must leave as it is.
  auto I = [](int64_t r, int64_t v) { return std::to_string(r) + "/" + std::to_string(v); };
  // The sentinel -7, or '#' bytes, that a row expects back shows the output was left alone.
  auto T = [](int64_t r, const char* b, size_t n) { return std::to_string(r) + "/" + std::string(b, n); };
  struct Row {
    const char* name;
    int kind;  // the tag the function expects
    std::function<std::string(AfHandle*)> call;
    std::string bad;
  };
  // Each row gives the function's result, together with its output where it has one, as a string,
  // and the string a bad handle must give. Functions with no result give "-".
  const Row rows[] = {
      {"AFGETTOP", AcTopTag, [&](AfHandle* h) { return std::to_string(AFGETTOP(h)); }, "0"},
      {"AFMGROPENDATABASE", AcManagerTag,
       [&](AfHandle* h) { return std::to_string(AFMGROPENDATABASE(h, name.get(), &flag, name.n)); }, "0"},
      {"AFMGRCREATEDATABASE", AcManagerTag,
       [&](AfHandle* h) { return std::to_string(AFMGRCREATEDATABASE(h, name.get(), name.n)); }, "0"},
      {"AFTOPCREATERECORD", AcTopTag,
       [&](AfHandle* h) { return std::to_string(AFTOPCREATERECORD(h, cls.get(), cls.n)); }, "0"},
      {"AFTOPTOPRECORD", AcTopTag, [&](AfHandle* h) { return std::to_string(AFTOPTOPRECORD(h)); }, "0"},
      {"AFTOPPURGECACHE", AcTopTag, [&](AfHandle* h) { AFTOPPURGECACHE(h); return std::string("-"); }, "-"},
      {"AFTOPRECONNECT", AcTopTag, [&](AfHandle* h) { AFTOPRECONNECT(h); return std::string("-"); }, "-"},
      {"AFTOPRENAME", AcTopTag, [&](AfHandle* h) { AFTOPRENAME(h, name.get(), name.n); return std::string("-"); }, "-"},
      {"AFTOPCONNECTIONSTRING", AcTopTag,
       [&](AfHandle* h) { char b[6] = "#####"; AFTOPCONNECTIONSTRING(b, 5, h); return std::string(b, 6); },
       std::string("     ") + '\0'},
      {"AFGUID", AcRecordTag,
       [&](AfHandle* h) { char b[6] = "#####"; AFGUID(b, 5, h); return std::string(b, 6); },
       std::string("     ") + '\0'},
      {"AFDELETE", AcRecordTag, [&](AfHandle* h) { AFDELETE(h); return std::string("-"); }, "-"},
      {"AFGETVALI", AcRecordTag, [&](AfHandle* h) { int64_t v = -7; return I(AFGETVALI(h, ar.get(), &v, ar.n), v); }, "0/-7"},
      {"AFGETVALB", AcRecordTag, [&](AfHandle* h) { int64_t v = -7; return I(AFGETVALB(h, ar.get(), &v, ar.n), v); }, "0/-7"},
      {"AFGETVALR", AcRecordTag,
       [&](AfHandle* h) { double v = -7; return I(AFGETVALR(h, ar.get(), &v, ar.n), static_cast<int64_t>(v)); }, "0/-7"},
      {"AFGETVALC", AcRecordTag,
       [&](AfHandle* h) { char b[4] = {'#', '#', '#', '#'}; return T(AFGETVALC(h, ac.get(), b, ac.n, 3), b, 4); },
       "0/   #"},
      {"AFGETVALREF", AcRecordTag, [&](AfHandle* h) { return std::to_string(AFGETVALREF(h, ar.get(), ar.n)); }, "0"},
      {"AFSETVAL", AcRecordTag,
       [&](AfHandle* h) { AFSETVAL(h, ar.get(), &value, Extra(), ar.len()); return std::string("-"); }, "-"},
      {"AFCLEARVAL", AcRecordTag, [&](AfHandle* h) { AFCLEARVAL(h, ar.get(), ar.n); return std::string("-"); }, "-"},
      {"AFARRAYVALUEATLOCATIONI", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYVALUEATLOCATIONI(h, air.get(), &loc, &v, air.n), v); }, "0/-7"},
      {"AFARRAYVALUEATLOCATIONB", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYVALUEATLOCATIONB(h, air.get(), &loc, &v, air.n), v); }, "0/-7"},
      {"AFARRAYVALUEATLOCATIONR", AcRecordTag,
       [&](AfHandle* h) {
         double v = -7;
         return I(AFARRAYVALUEATLOCATIONR(h, air.get(), &loc, &v, air.n), static_cast<int64_t>(v));
       },
       "0/-7"},
      {"AFARRAYVALUEATLOCATIONC", AcRecordTag,
       [&](AfHandle* h) {
         char b[4] = {'#', '#', '#', '#'};
         return T(AFARRAYVALUEATLOCATIONC(h, acc.get(), &loc, b, acc.n, 3), b, 4);
       },
       "0/   #"},
      {"AFARRAYVALUEATLOCATIONREF", AcRecordTag,
       [&](AfHandle* h) { return std::to_string(AFARRAYVALUEATLOCATIONREF(h, air.get(), &loc, air.n)); }, "0"},
      {"AFARRAYIDATLOCATIONI", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYIDATLOCATIONI(h, air.get(), &loc, &v, air.n), v); }, "0/-7"},
      {"AFARRAYIDATLOCATIONB", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYIDATLOCATIONB(h, air.get(), &loc, &v, air.n), v); }, "0/-7"},
      {"AFARRAYIDATLOCATIONR", AcRecordTag,
       [&](AfHandle* h) {
         double v = -7;
         return I(AFARRAYIDATLOCATIONR(h, air.get(), &loc, &v, air.n), static_cast<int64_t>(v));
       },
       "0/-7"},
      {"AFARRAYIDATLOCATIONC", AcRecordTag,
       [&](AfHandle* h) {
         char b[4] = {'#', '#', '#', '#'};
         return T(AFARRAYIDATLOCATIONC(h, acc.get(), &loc, b, acc.n, 3), b, 4);
       },
       "0/   #"},
      {"AFARRAYIDATLOCATIONREF", AcRecordTag,
       [&](AfHandle* h) { return std::to_string(AFARRAYIDATLOCATIONREF(h, air.get(), &loc, air.n)); }, "0"},
      {"AFARRAYLENGTH", AcRecordTag, [&](AfHandle* h) { return std::to_string(AFARRAYLENGTH(h, air.get(), air.n)); }, "0"},
      {"AFARRAYREMOVEATLOCATION", AcRecordTag,
       [&](AfHandle* h) { AFARRAYREMOVEATLOCATION(h, air.get(), &loc, air.n); return std::string("-"); }, "-"},
      {"AFARRAYCLEAR", AcRecordTag,
       [&](AfHandle* h) { AFARRAYCLEAR(h, air.get(), &flag, air.n); return std::string("-"); }, "-"},
      {"AFARRAYVALUEATI", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYVALUEATI(h, &v, air.get(), &ikey, Extra(), air.len()), v); },
       "0/-7"},
      {"AFARRAYVALUEATB", AcRecordTag,
       [&](AfHandle* h) { int64_t v = -7; return I(AFARRAYVALUEATB(h, &v, air.get(), &ikey, Extra(), air.len()), v); },
       "0/-7"},
      {"AFARRAYVALUEATR", AcRecordTag,
       [&](AfHandle* h) {
         double v = -7;
         return I(AFARRAYVALUEATR(h, &v, air.get(), &ikey, Extra(), air.len()), static_cast<int64_t>(v));
       },
       "0/-7"},
      {"AFARRAYVALUEATC", AcRecordTag,
       [&](AfHandle* h) {
         char b[4] = {'#', '#', '#', '#'};
         return T(AFARRAYVALUEATC(h, acc.get(), key.get(), b, acc.len(), key.len(), 3), b, 4);
       },
       "0/   #"},
      {"AFARRAYVALUEATREF", AcRecordTag,
       [&](AfHandle* h) { return std::to_string(AFARRAYVALUEATREF(h, acc.get(), key.get(), acc.len(), key.len())); },
       "0"},
      {"AFARRAYFINDID", AcRecordTag,
       [&](AfHandle* h) { return std::to_string(AFARRAYFINDID(h, air.get(), &ikey, Extra(), air.len())); }, "-1"},
      {"AFARRAYFINDVALUE", AcRecordTag,
       [&](AfHandle* h) { return std::to_string(AFARRAYFINDVALUE(h, air.get(), &value, Extra(), air.len())); }, "-1"},
      {"AFARRAYREMOVEAT", AcRecordTag,
       [&](AfHandle* h) { AFARRAYREMOVEAT(h, air.get(), &ikey, Extra(), air.len()); return std::string("-"); }, "-"},
      {"AFARRAYSETID", AcRecordTag,
       [&](AfHandle* h) { AFARRAYSETID(h, air.get(), &loc, &ikey, Extra(), air.len()); return std::string("-"); }, "-"},
      {"AFARRAYSETVALUEATLOCATION", AcRecordTag,
       [&](AfHandle* h) {
         AFARRAYSETVALUEATLOCATION(h, air.get(), &loc, &value, Extra(), air.len());
         return std::string("-");
       },
       "-"},
      {"AFARRAYAPPENDNOID", AcRecordTag,
       [&](AfHandle* h) { AFARRAYAPPENDNOID(h, air.get(), &value, Extra(), air.len()); return std::string("-"); }, "-"},
      {"AFARRAYAPPENDNUMID", AcRecordTag,
       [&](AfHandle* h) { AFARRAYAPPENDNUMID(h, air.get(), &ikey, &value, Extra(), air.len()); return std::string("-"); },
       "-"},
      {"AFARRAYAPPENDCHID", AcRecordTag,
       [&](AfHandle* h) {
         FText acr("acr*" + std::string(kAttrA));
         AFARRAYAPPENDCHID(h, acr.get(), key.get(), &value, Extra(), acr.len(), key.len());
         return std::string("-");
       },
       "-"},
      {"AFARRAYAPPENDRECID", AcRecordTag,
       [&](AfHandle* h) {
         FText afr("afr*" + std::string(kAttrA));
         AFARRAYAPPENDRECID(h, afr.get(), &good, &value, Extra(), afr.len());
         return std::string("-");
       },
       "-"},
      {"AFARRAYSETVALUEATNUMID", AcRecordTag,
       [&](AfHandle* h) {
         AFARRAYSETVALUEATNUMID(h, air.get(), &ikey, &value, Extra(), air.len());
         return std::string("-");
       },
       "-"},
      {"AFARRAYAPPEND", AcRecordTag,
       [&](AfHandle* h) {
         AFARRAYAPPEND(h, air.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), air.len());
         return std::string("-");
       },
       "-"},
      {"AFARRAYSETVALUEAT", AcRecordTag,
       [&](AfHandle* h) {
         AFARRAYSETVALUEAT(h, air.get(), &ikey, Extra(), reinterpret_cast<AfSlot>(&value), Extra(), air.len());
         return std::string("-");
       },
       "-"},
  };
  // The four kinds of handle variable: 0, manager, top and record. Each row is run with every kind
  // except the one its function expects.
  struct Kind {
    const char* name;
    int tag;
    AfHandle handle;
  } kinds[] = {{"0", 0, 0},
               {"manager", AcManagerTag, reinterpret_cast<AfHandle>(manager_)},
               {"top", AcTopTag, reinterpret_cast<AfHandle>(top_)},
               {"record", AcRecordTag, rec_}};
  for (const Row& row : rows) {
    for (const Kind& k : kinds) {
      // Skips the only kind the function accepts, so each row runs three times.
      if (k.tag == row.kind) continue;
      // The call gets a copy, so the check below can compare it with the original handle.
      AfHandle h = k.handle;
      adbtest::ClearCalls();
      EXPECT_EQ(row.call(&h), row.bad) << row.name << " given a " << k.name << " handle";
      // Calls() covers every interface. The bad handle must not reach any database method at all.
      EXPECT_TRUE(adbtest::Calls().empty()) << row.name << " given a " << k.name << " handle called the database";
      EXPECT_EQ(h, k.handle) << row.name << " changed the handle variable";
    }
  }
}

// A database error never leaves into the Fortran caller: the function answers its
// failure value, and the error's description is where COM keeps it for the thread.
TEST_F(FortranCallableTest, DatabaseErrorsStopAtTheBoundary) {
  AfHandle manager = reinterpret_cast<AfHandle>(manager_);
  AfHandle top = reinterpret_cast<AfHandle>(top_);
  FText nowhere("nowhere"), third("third"), cls(kBlockClass), name("renamed");
  int32_t flag = 0;
  struct Row {
    const char* what;
    Iface iface;
    // Each row injects a failure into one slot (or relies on opening a database that does not
    // exist) and calls the function with otherwise valid arguments.
    int slot;  // 0: no failure injected (the call fails by itself)
    std::function<int64_t()> call;
  };
  const Row rows[] = {
      {"AFMGROPENDATABASE", Iface::Manager, 0,
       [&] { return AFMGROPENDATABASE(&manager, nowhere.get(), &flag, nowhere.n); }},
      {"AFMGRCREATEDATABASE", Iface::Manager, 8, [&] { return AFMGRCREATEDATABASE(&manager, third.get(), third.n); }},
      {"AFTOPCREATERECORD", Iface::Top, 7, [&] { return AFTOPCREATERECORD(&top, cls.get(), cls.n); }},
      {"AFTOPTOPRECORD", Iface::Top, 8, [&] { return AFTOPTOPRECORD(&top); }},
      {"AFTOPPURGECACHE", Iface::Top, 9, [&] { AFTOPPURGECACHE(&top); return int64_t{0}; }},
      {"AFTOPRECONNECT", Iface::Top, 10, [&] { AFTOPRECONNECT(&top); return int64_t{0}; }},
      {"AFTOPRENAME", Iface::Top, 11, [&] { AFTOPRENAME(&top, name.get(), name.n); return int64_t{0}; }},
  };
  for (const Row& r : rows) {
    // Clears the thread's error object. A row's error object can then only come from that row's
    // call.
    SetErrorInfo(0, nullptr);
    // Makes the named interface slot return E_FAIL with this description, until ClearFailures.
    if (r.slot != 0) adbtest::FailSlot(r.iface, r.slot, E_FAIL, std::string("refused by ") + r.what);
    int64_t got = -1;
    // got starts at -1, so the check below fails if the call returned nothing or threw.
    EXPECT_NO_THROW(got = r.call()) << r.what;
    EXPECT_EQ(got, 0) << r.what;
    // Removes the injected failure before the next row.
    adbtest::ClearFailures();
    IErrorInfo* info = nullptr;
    // GetErrorInfo answers S_FALSE when the thread has no error object. S_OK therefore shows the
    // function left the database error's description there.
    EXPECT_EQ(GetErrorInfo(0, &info), S_OK) << r.what;
    // GetErrorInfo hands over a reference to the error object, which must be released.
    if (info) info->Release();
  }
  // A record whose deletion the database refuses.
  AcRecord* doomed = AcTopCreateRecord(top_, kBlockClass);
  AfHandle h = reinterpret_cast<AfHandle>(doomed);
  // Only the next database call fails, which here is the deletion.
  adbtest::FailNextCall(E_FAIL, "not deleted");
  EXPECT_NO_THROW(AFDELETE(&h));
  // The C handle is still owned by the test, whether or not the deletion happened.
  AcRelease(doomed);
  // The C interface raises as documented.
  adbtest::FailSlot(Iface::Top, 8, E_FAIL);
  // The C twin of AFTOPTOPRECORD raises a _com_error for the same failure that the Fortran form
  // turns into 0.
  EXPECT_THROW(AcTopTopRecord(top_), _com_error);
  adbtest::ClearFailures();
  // Leaves no error object on the thread for later tests.
  SetErrorInfo(0, nullptr);
}

// A hidden length of 0 or less (negative as a 64-bit number) is 0: nothing is read
// or written through it.
TEST_F(FortranCallableTest, NegativeHiddenLengthsAreZero) {
  FText ar("r*" + std::string(kAttrA)), ac("c*" + std::string(kAttrA)), text("abc");
  double v = 2.5;
  AFSETVAL(&rec_, ar.get(), &v, Extra(), ar.len());
  // size_t(-1) and INT64_MIN are negative when read as 64-bit signed numbers. 0 is checked with
  // them.
  for (size_t negative : {static_cast<size_t>(-1), static_cast<size_t>(INT64_MIN), size_t{0}}) {
    // Stores the six-character "stored" on every pass, so the text read below always has a full
    // length of 6.
    AcSetVal(record_, Addr("c").c_str(), "stored");
    char out[8];
    std::memset(out, '#', sizeof out);
    // Neither output function may write a byte through a length of 0 or less, so the 8-byte buffer
    // keeps all its '#'.
    AFGUID(out, negative, &rec_);
    AFTOPCONNECTIONSTRING(out, negative, reinterpret_cast<const AfHandle*>(&top_));
    EXPECT_EQ(std::string(out, 8), "########");
    // A text read into a variable of no length answers the full length.
    EXPECT_EQ(AFGETVALC(&rec_, ac.get(), out, ac.n, negative), 6);
    EXPECT_EQ(std::string(out, 8), "########");
    // An address of no length names nothing.
    double got = -1;
    EXPECT_EQ(AFGETVALR(&rec_, ar.get(), &got, negative), 0);
    EXPECT_EQ(got, -1);
    adbtest::ClearCalls();
    // Of these three writes, only the last reaches the database. The first two have an address
    // length of 0 or less, and the last has a text value of no length.
    AFSETVAL(&rec_, ar.get(), &v, Extra(), negative);
    AFSETVAL(&rec_, ac.get(), text.get(), negative, text.len());
    AFSETVAL(&rec_, ac.get(), text.get(), ac.len(), negative);  // an empty text value
    auto writes = Logged(Iface::Record, 12);
    ASSERT_EQ(writes.size(), 1u);
    // A value length of 0 or less sends an empty text, not a skipped write.
    EXPECT_EQ(writes[0].value.text, "");
  }
}

// Every function whose address letter says where the hidden lengths are, called as
// a Fortran caller calls it: call(address, length, extra) puts the address's
// length, and the extra argument when the layout has one, where the address's
// letters say. Each call reaches the database once on slot and sends what sent
// describes; an address too short for its letters is answered with malformed.
struct LayoutRow {
  const char* what;
  std::string letters;  // the address before the star
  bool extra;           // the layout has an extra argument
  int slot;             // 12: a value written; 14: an array method
  std::string sent;     // the value written, or the array method's arguments
  int64_t malformed;    // the answer to a malformed address (0 without a result)
  // Receives the address pointer, the address length and the extra argument, and places them where
  // the function's layout needs them. The result is returned as int64_t, with 0 for functions that
  // have none.
  std::function<int64_t(const char*, AfSlot length, AfSlot extra)> call;
  // AFARRAYAPPEND and AFARRAYSETVALUEAT: the key letter is read before the variant
  // it chooses says which of three trailing positions holds the address's length.
  bool generic = false;
};

// An argument's address in a trailing position.
AfSlot Slot(const void* argument) { return reinterpret_cast<AfSlot>(argument); }

// Adds the shared arguments used by every row: the integer key 3, location 0, value 2.5, the
// record as its own key or value, the text key "k1", the text value "val", and an 8-byte text
// output.
class FortranLayoutTest : public FortranCallableTest {
 protected:
  // The rows are rebuilt on each call. Their lambdas capture the fixture by reference and read its
  // fields when they run.
  std::vector<LayoutRow> Rows() {
    using A = const char*;
    // How a record argument is described in the log: "DISPATCH " followed by the record's GUID.
    const std::string self = "DISPATCH " + std::string(AcGuid(record_));
    return {
        // The value letter, first: AFSETVAL.
        {"AFSETVAL r", "r", true, 12, "R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFSETVAL(&rec_, a, &value_, x, n); return 0; }},
        {"AFSETVAL f", "f", true, 12, self, 0,
         [&](A a, AfSlot n, AfSlot x) { AFSETVAL(&rec_, a, &self_, x, n); return 0; }},
        {"AFSETVAL c", "c", false, 12, "BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) { AFSETVAL(&rec_, a, text_.get(), n, text_.len()); return 0; }},
        // The key letter, second.
        {"AFARRAYVALUEATI", "aii", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { int64_t v = 0; return AFARRAYVALUEATI(&rec_, &v, a, &ikey_, x, n); }},
        {"AFARRAYVALUEATB", "aib", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { int64_t v = 0; return AFARRAYVALUEATB(&rec_, &v, a, &ikey_, x, n); }},
        {"AFARRAYVALUEATR", "air", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { double v = 0; return AFARRAYVALUEATR(&rec_, &v, a, &ikey_, x, n); }},
        {"AFARRAYVALUEATC", "aic", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { return AFARRAYVALUEATC(&rec_, a, &ikey_, out_, x, n, sizeof out_); }},
        {"AFARRAYVALUEATC text key", "acc", false, 14, "BSTR \"k1\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           return AFARRAYVALUEATC(&rec_, a, key_.get(), out_, n, key_.len(), sizeof out_);
         }},
        {"AFARRAYVALUEATREF", "aif", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) {
           int64_t h = AFARRAYVALUEATREF(&rec_, a, &ikey_, x, n);
           // Releases any record the lookup returned, so that no reference is left behind on the
           // record.
           AFRELEASE(&h);
           return h;
         }},
        {"AFARRAYFINDID", "air", true, 14, "I4 3", -1,
         [&](A a, AfSlot n, AfSlot x) { return AFARRAYFINDID(&rec_, a, &ikey_, x, n); }},
        {"AFARRAYFINDID text key", "acr", false, 14, "BSTR \"k1\"", -1,
         [&](A a, AfSlot n, AfSlot) { return AFARRAYFINDID(&rec_, a, key_.get(), n, key_.len()); }},
        {"AFARRAYREMOVEAT", "air", true, 14, "I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYREMOVEAT(&rec_, a, &ikey_, x, n); return 0; }},
        {"AFARRAYSETID", "air", true, 14, "I4 0, I4 3", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETID(&rec_, a, &location_, &ikey_, x, n); return 0; }},
        // The value letter, third.
        {"AFARRAYFINDVALUE", "air", true, 14, "R8 2.5", -1,
         [&](A a, AfSlot n, AfSlot x) { return AFARRAYFINDVALUE(&rec_, a, &value_, x, n); }},
        {"AFARRAYFINDVALUE text", "aic", false, 14, "BSTR \"val\"", -1,
         [&](A a, AfSlot n, AfSlot) { return AFARRAYFINDVALUE(&rec_, a, text_.get(), n, text_.len()); }},
        {"AFARRAYSETVALUEATLOCATION", "air", true, 14, "I4 0, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETVALUEATLOCATION(&rec_, a, &location_, &value_, x, n); return 0; }},
        {"AFARRAYSETVALUEATLOCATION text", "aic", false, 14, "I4 0, BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           AFARRAYSETVALUEATLOCATION(&rec_, a, &location_, text_.get(), n, text_.len()); return 0;
         }},
        {"AFARRAYAPPENDNOID", "a r", true, 14, "EMPTY, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPENDNOID(&rec_, a, &value_, x, n); return 0; }},
        {"AFARRAYAPPENDNUMID", "air", true, 14, "I4 3, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPENDNUMID(&rec_, a, &ikey_, &value_, x, n); return 0; }},
        {"AFARRAYAPPENDNUMID text", "aic", false, 14, "I4 3, BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           AFARRAYAPPENDNUMID(&rec_, a, &ikey_, text_.get(), n, text_.len()); return 0;
         }},
        {"AFARRAYAPPENDRECID", "afr", true, 14, self + ", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPENDRECID(&rec_, a, &self_, &value_, x, n); return 0; }},
        {"AFARRAYAPPENDCHID", "acr", true, 14, "BSTR \"k1\", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) {
           AFARRAYAPPENDCHID(&rec_, a, key_.get(), &value_, x, n, key_.len());
           return 0;
         }},
        {"AFARRAYAPPENDCHID text", "acc", false, 14, "BSTR \"k1\", BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           AFARRAYAPPENDCHID(&rec_, a, key_.get(), text_.get(), n, key_.len(), text_.len()); return 0;
         }},
        {"AFARRAYSETVALUEATNUMID", "air", true, 14, "I4 3, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETVALUEATNUMID(&rec_, a, &ikey_, &value_, x, n); return 0; }},
        {"AFARRAYSETVALUEATRECID", "afr", true, 14, self + ", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETVALUEATRECID(&rec_, a, &self_, &value_, x, n); return 0; }},
        {"AFARRAYSETVALUEATCHID", "acr", true, 14, "BSTR \"k1\", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) {
           AFARRAYSETVALUEATCHID(&rec_, a, key_.get(), &value_, x, n, key_.len());
           return 0;
         }},
        {"AFARRAYSETVALUEATCHID text", "acc", false, 14, "BSTR \"k1\", BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           AFARRAYSETVALUEATCHID(&rec_, a, key_.get(), text_.get(), n, key_.len(), text_.len()); return 0;
         }},
        // The generic forms: the key letter, then the chosen variant's value letter.
        {"AFARRAYAPPEND blank key", "a r", true, 14, "EMPTY, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPEND(&rec_, a, &ikey_, x, Slot(&value_), x, n); return 0; }, true},
        {"AFARRAYAPPEND", "air", true, 14, "I4 3, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPEND(&rec_, a, &ikey_, x, Slot(&value_), x, n); return 0; }, true},
        {"AFARRAYAPPEND text value", "aic", true, 14, "I4 3, BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot x) {
           AFARRAYAPPEND(&rec_, a, &ikey_, x, Slot(text_.get()), n, text_.len());
           return 0;
         }, true},
        {"AFARRAYAPPEND record key", "afr", true, 14, self + ", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYAPPEND(&rec_, a, &self_, x, Slot(&value_), x, n); return 0; }, true},
        {"AFARRAYAPPEND text key", "acr", true, 14, "BSTR \"k1\", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) {
           AFARRAYAPPEND(&rec_, a, key_.get(), Slot(&value_), x, n, key_.len());
           return 0;
         }, true},
        {"AFARRAYAPPEND text key and value", "acc", false, 14, "BSTR \"k1\", BSTR \"val\"", 0,
         [&](A a, AfSlot n, AfSlot) {
           AFARRAYAPPEND(&rec_, a, key_.get(), Slot(text_.get()), n, key_.len(), text_.len()); return 0;
         }, true},
        {"AFARRAYSETVALUEAT", "air", true, 14, "I4 3, R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETVALUEAT(&rec_, a, &ikey_, x, Slot(&value_), x, n); return 0; }, true},
        {"AFARRAYSETVALUEAT record key", "afr", true, 14, self + ", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) { AFARRAYSETVALUEAT(&rec_, a, &self_, x, Slot(&value_), x, n); return 0; }, true},
        {"AFARRAYSETVALUEAT text key", "acr", true, 14, "BSTR \"k1\", R8 2.5", 0,
         [&](A a, AfSlot n, AfSlot x) {
           AFARRAYSETVALUEAT(&rec_, a, key_.get(), Slot(&value_), x, n, key_.len());
           return 0;
         }, true},
    };
  }

  // What one call sent: the value written, or the array method's arguments.
  static std::string Sent(const adbtest::Call& call) {
    // A value write carries no args, so its one value is described. An array call's arguments are
    // joined with ", ": AFARRAYSETID sends location 0 and key 3 as "I4 0, I4 3".
    if (!call.hasArgs) return call.value.Describe();
    std::string sent;
    for (const adbtest::Value& v : call.args) sent += (sent.empty() ? "" : ", ") + v.Describe();
    return sent;
  }

  int32_t ikey_ = 3;
  int32_t location_ = 0;
  double value_ = 2.5;
  // Set in SetUp only after the base SetUp has filled rec_. It is 0 until then.
  AfHandle self_ = 0;
  FText key_{"k1 "};
  FText text_{"val  "};
  // Text output for the AFARRAYVALUEATC rows. The malformed-address tests fill it with '#' and
  // require it unchanged.
  char out_[8] = {};

  void SetUp() override {
    FortranCallableTest::SetUp();
    // This must follow the base SetUp, because rec_ is only assigned there.
    self_ = rec_;
  }
};

// The letter alone says where the address's length is: address variables of any
// length (4096 characters and more too) reach the database, and the extra argument
// is never read, whatever it holds: null (an absent optional argument), 0 passed by
// value, small numbers, a variable's address or an address that cannot be read.
TEST_F(FortranLayoutTest, TheLetterAloneDecidesTheLayout) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A page mapped with no access, so that any read through this address as the extra argument
  // would fault.
  void* unreadable = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  // The extras cover null, small numbers, the address of a real variable, an unreadable page, and
  // all bits set. A correct call never reads any of them.
  const AfSlot extras[] = {0, 1, 4095, 4096, Extra(), reinterpret_cast<AfSlot>(unreadable), ~AfSlot{0}};
  for (const LayoutRow& row : Rows()) {
    const std::string address = row.letters + "*" + kAttrA;
    // The address is padded with blanks to its own size, to 4096 characters, and to 100000
    // characters. Each hidden length must still lead to the trimmed attribute.
    for (size_t length : {address.size(), size_t{4096}, size_t{100000}}) {
      // The blanks fill the variable exactly to length.
      FText padded(address + std::string(length - address.size(), ' '));
      for (AfSlot extra : extras) {
        SCOPED_TRACE(std::string(row.what) + ", address of " + std::to_string(length) + ", extra " +
                     std::to_string(extra));
        adbtest::ClearCalls();
        row.call(padded.get(), padded.len(), extra);
        auto calls = Logged(Iface::Record, row.slot);
        EXPECT_EQ(calls.size(), 1u);
        if (calls.size() == 1u) {
          // A value write logs the attribute as its first text. An array call logs it as the first
          // path element.
          EXPECT_EQ(row.slot == 12 ? calls[0].texts.at(0) : calls[0].path.at(0).text, kAttrA);
          EXPECT_EQ(Sent(calls[0]), row.sent);
        }
        // Rows without an extra argument ignore it, so one pass per length is enough.
        if (!row.extra) break;
      }
    }
  }
  munmap(unreadable, page);
}

// The letters lie at fixed positions of the address and are read before its length
// is known; nothing more is read when that length is too short to reach past them
// (or to the star): the address is malformed, answered without a call.
TEST_F(FortranLayoutTest, AddressesTooShortForTheirLettersAreMalformed) {
  for (const LayoutRow& row : Rows()) {
    FText address(row.letters + "*" + kAttrA);
    // The all-ones value is the length -1. The loop adds every length from 0 up to the letter
    // count, none of which reaches the star.
    std::vector<AfSlot> lengths{~AfSlot{0}};  // -1, a length of 0 or less: none
    // For "air" the lengths are 0 to 3. Length 3 covers the letters but not the star at index 3.
    for (AfSlot n = 0; n <= row.letters.size(); ++n) lengths.push_back(n);
    for (AfSlot length : lengths) {
      SCOPED_TRACE(std::string(row.what) + ", length " + std::to_string(static_cast<int64_t>(length)));
      adbtest::ClearCalls();
      std::memset(out_, '#', sizeof out_);
      // A malformed address answers without a call. For the finds this answer is -1, and for the
      // others 0.
      EXPECT_EQ(row.call(address.get(), length, Extra()), row.malformed);
      EXPECT_TRUE(adbtest::Calls().empty());
      // No row may write its text output for a malformed address.
      EXPECT_EQ(std::string(out_, sizeof out_), std::string(sizeof out_, '#'));
    }
  }
}

// Addresses that end before their star, each in a heap block of exactly its size,
// so that a read past one is caught: the bytes up to the letter are read before the
// address's length is known, so each call must stop at what already shows the
// address malformed. Whatever the other arguments hold, that is a byte before the
// letter that no address holds there (a blank or a NUL where an array address has
// its a, a NUL after it). Where the extra argument is left out (null) and the
// address's length can only be in its own trailing position, it is also the first
// letters of an address, shorter than the letter's position.
TEST_F(FortranLayoutTest, AddressesEndingBeforeTheirLettersAreReadNoFurther) {
  struct Form {
    std::string bytes;
    AfSlot extra;
  };
  for (const LayoutRow& row : Rows()) {
    std::vector<Form> forms;
    // For three-letter rows, the forms are blanks or NULs of lengths 1 and 2. One-letter rows get
    // no form here.
    for (size_t n = 1; n < row.letters.size(); ++n) {
      forms.push_back({std::string(n, ' '), Extra()});
      forms.push_back({std::string(n, '\0'), Extra()});
    }
    // 'a' followed by a NUL where the key letter would be.
    if (row.letters.size() == 3) forms.push_back({std::string("a\0", 2), Extra()});
    if (row.extra && !row.generic)
      for (size_t n = 0; n < row.letters.size(); ++n) forms.push_back({row.letters.substr(0, n), 0});
    for (const Form& form : forms) {
      std::string shown;
      for (char ch : form.bytes) shown += ch == '\0' ? std::string("\\0") : std::string(1, ch);
      SCOPED_TRACE(std::string(row.what) + ", address \"" + shown + "\", extra " + std::to_string(form.extra));
      // The block holds exactly the form's bytes, and an empty form gets a zero-size block.
      std::unique_ptr<char[]> address(new char[form.bytes.size()]);
      std::memcpy(address.get(), form.bytes.data(), form.bytes.size());
      adbtest::ClearCalls();
      std::memset(out_, '#', sizeof out_);
      // The hidden length equals the block size, so the function is told exactly how far it may
      // read.
      EXPECT_EQ(row.call(address.get(), form.bytes.size(), form.extra), row.malformed);
      EXPECT_TRUE(adbtest::Calls().empty());
      EXPECT_EQ(std::string(out_, sizeof out_), std::string(sizeof out_, '#'));
    }
  }
}

}  // namespace
